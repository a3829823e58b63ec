// Minimal forms of the journal and lock-manager entry points that the engine
// calls. They describe an engine with the journal off and no lock manager,
// which is the only state reachable before those modules exist; each
// definition here is removed when its module lands.
#include "runtime/ct/dbxtrn.h"

// Journal off: nothing is recorded, and a log written without the journal
// (transaction id 0) counts as committed.
int tjf_journal(int, int32_t, const char *, int, int) { return S_OKAY; }
int tjf_journal_pg(int, int32_t, const char *, int, int, int) { return S_OKAY; }
int tjf_journal_rec(int32_t, const char *, const char *, int, int) { return S_OKAY; }
int tjf_journal_rec_ndba(const char *, const char *, int, int) { return S_OKAY; }
int d_trlog(int, int32_t, const char *, int) { return S_OKAY; }
int d_trmark() { return S_OKAY; }
int d_trbound() { return S_OKAY; }
void d_tron() { trlog_flag = 1; }
void d_troff() { trlog_flag = 0; }
int tjf_set_checkpoint_limit(int32_t limit)
{
    db_global.tjf_limit = limit;
    return S_OKAY;
}
int tjf_init()
{
    db_global.tjf_limit = 0x10000000;
    return S_OKAY;
}
int tjf_close() { return S_OKAY; }
int tjf_roll_forward(int) { return S_OKAY; }
int tjf_begin()
{
    db_global.tjf_tid = 0;
    return S_OKAY;
}
int tjf_save_files() { return S_OKAY; }
int tjf_commit() { return S_OKAY; }
int tjf_abort() { return S_OKAY; }
// A log that names a journal transaction cannot be judged without the journal.
int tjf_recover_commit(int32_t tid)
{
    if (tid == 0)
        return S_OKAY;
    return dberr_code(S_TJFERR, 0, "no journal to tell whether transaction %ld committed", static_cast<long>(tid));
}

// No lock manager: the shared mode cannot be entered.
int lmc_settime(int) { return S_NOLOCKMGR; }
int lmc_login(const char *, const char *) { return S_NOLOCKMGR; }
int lmc_logout() { return S_OKAY; }
int lmc_dbopen(char *, int, char *, int) { return S_NOLOCKMGR; }
int lmc_dbclose(char *, int) { return S_OKAY; }
int lmc_recovered(const char *) { return S_OKAY; }
int lmc_recovery_failed(const char *) { return S_OKAY; }
int lmc_free(char *, int) { return S_OKAY; }
int lmc_trcommit(const char *) { return S_OKAY; }
int lmc_trend() { return S_OKAY; }
int lmc_checkpoint() { return S_OKAY; }
int upgrade_i_locks() { return S_OKAY; }
int send_lock() { return S_OKAY; }
void reset_locks() {}
