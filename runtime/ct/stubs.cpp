// Minimal forms of the overflow log, journal, activity file, transaction and
// lock-manager entry points that the engine calls. They describe an engine
// with no transaction active, the journal off, an activity file without
// entries and no lock manager, which is the only state reachable before those
// modules exist; each definition here is removed when its module lands.
#include "runtime/ct/dbxtrn.h"

// Overflow log: no page is ever in the log and nothing is written to it.
int o_search(int, int32_t, int32_t *addr)
{
    *addr = 0;
    return S_OKAY;
}
int o_write(PAGE_ENTRY *, LOOKUP_ENTRY *) { return dberr_code(S_TAFSYNC, 0, "no overflow log"); }
int32_t o_pages(int) { return 0; }
int o_fileinit(int) { return S_OKAY; }
int o_pzwrite(int) { return dberr_code(S_TAFSYNC, 0, "no overflow log"); }

// Journal off: nothing is recorded.
int tjf_journal(int, int32_t, const char *, int, int) { return S_OKAY; }
int tjf_journal_pg(int, int32_t, const char *, int, int, int) { return S_OKAY; }
int d_trlog(int, int32_t, const char *, int) { return S_OKAY; }
void d_tron() {}
void d_troff() {}
int tjf_set_checkpoint_limit(int32_t limit)
{
    db_global.tjf_limit = limit;
    return S_OKAY;
}

// Activity file not open: nothing to sync.
int taf_syncfiles() { return S_OKAY; }

// No lock manager: the shared mode cannot be entered.
int lmc_settime(int) { return S_NOLOCKMGR; }
int lmc_login(const char *, const char *) { return S_NOLOCKMGR; }
int lmc_logout() { return S_OKAY; }
int lmc_dbopen(char *, int, char *, int) { return S_NOLOCKMGR; }
int lmc_dbclose(char *, int) { return S_OKAY; }
int lmc_recovered(const char *) { return S_OKAY; }
int lmc_recovery_failed(const char *) { return S_OKAY; }
int lmc_free(char *, int) { return S_OKAY; }

int tjf_journal_rec(int32_t, const char *, const char *, int, int) { return S_OKAY; }
int tjf_journal_rec_ndba(const char *, const char *, int, int) { return S_OKAY; }
int tjf_init()
{
    db_global.tjf_limit = 0x10000000;
    return S_OKAY;
}
int tjf_close() { return S_OKAY; }
int tjf_roll_forward(int) { return S_OKAY; }

// Overflow log: nothing to set up while transactions cannot begin.
int o_setup() { return S_OKAY; }
int o_free(int) { return S_OKAY; }
int o_close() { return S_OKAY; }

// Activity file: no entries, so an open has no log to recover.
char taf_files[5][FILENMLEN];
int taf_open() { return S_OKAY; }
int taf_close() { return S_OKAY; }
int taf_access(int) { return S_OKAY; }
int taf_release() { return S_OKAY; }
int taf_add(const char *) { return S_OKAY; }
int taf_del(const char *) { return S_OKAY; }
int dt_recover(const char *, DB_TASK *) { return S_OKAY; }

// Transactions: none is ever made active, so a "transaction" groups nothing:
// its changes reach the files as they are made, and its end writes the
// pages it changed.
int dt_trbegin(const char *, DB_TASK *task)
{
    if (db_enter(-2, task) != S_OKAY)
        return db_status;
    if (!db_global.dbopen)
        return dberr_code(S_DBOPEN, 145);
    return db_status = S_OKAY;
}
int dt_trend(DB_TASK *task)
{
    if (db_enter(-2, task) != S_OKAY)
        return db_status;
    return db_global.dbopen ? dio_flush() : S_OKAY;
}
// Nothing to abandon.
int dt_trabort(DB_TASK *)
{
    db_global.db_txid[0] = '\0';
    return db_status = S_OKAY;
}
