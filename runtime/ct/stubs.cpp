// Minimal forms of the overflow log, journal, activity file, open/close and
// lock-manager entry points that the page cache and file layer call. They
// describe an engine with no transaction active and the journal off, which is
// the only state reachable before those modules exist; each definition here
// is removed when its module lands.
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

// Closes every database file of the task, keeping the databases open.
int dt_closeall(DB_TASK *task)
{
    if (db_enter(-2, task) != S_OKAY)
        return db_status;
    int st = S_OKAY;
    for (int f = 0; f < db_global.size_ft; ++f) {
        int r = dio_close(f);
        if (st == S_OKAY)
            st = r;
    }
    return db_status = st;
}

// No lock manager: the shared mode cannot be entered.
int lmc_settime(int) { return S_NOLOCKMGR; }
