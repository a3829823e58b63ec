// Transactions: begin, commit through the overflow log and the activity
// file, abort, and the journal checkpoint request.
//
// A logged commit flushes every changed page into the log, makes the log
// complete, enters it in the activity file (from here the transaction is
// committed), copies the pages into the database files and removes the entry.
// A process that dies in between leaves the entry, and the next open replays
// the log. Past the entry a failure stops the process, so a committed log is
// never left unapplied by a process that goes on running.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "runtime/ct/dbxtrn.h"

int db_txtest;

namespace {

void ask_checkpoint()
{
    if (db_global.db_checkpoint_needed) {
        db_global.db_checkpoint_needed = 0;
        lmc_checkpoint();
    }
}

// Commit steps of a logged transaction up to the activity-file entry.
int commit_logged()
{
    TASK &t = db_global;
    if (dio_flush() != S_OKAY) {
        std::fprintf(stderr, "Trend, dio_flush failed %s\n", t.db_txid);
        return db_status;
    }
    for (int f = 0; f < t.size_ft; ++f) {
        FILE_ENTRY &fe = t.file_table[f];
        if (!(fe.ft_flags & NEEDS_COMMIT))
            continue;
        if (dio_open(f) != S_OKAY || commit_file(f, fe.ft_desc) != S_OKAY)
            return db_status;
        fe.ft_flags &= static_cast<uint16_t>(~NEEDS_COMMIT);
    }
    if (o_flush() != S_OKAY) {
        std::fprintf(stderr, "Trend, o_flush failed %s\n", t.db_txid);
        return db_status;
    }
    if (tjf_save_files() != S_OKAY || upgrade_i_locks() != S_OKAY)
        return db_status;

    trcommit = 1;
    int r = lmc_trcommit(t.dblog);
    if (r != S_OKAY)
        return dberr_code(r, 513);
    if (taf_add(t.dblog) != S_OKAY)
        return dberr_code(db_status, 672, "Trend, taf_add failed %s\n", t.db_txid);
    if (tjf_commit() != S_OKAY)
        return dberr_code(db_status, 673, "Trend, tjf_commit failed %s\n", t.db_txid);
    if (db_txtest)
        dberr_code(S_DEBUG, 149);
    if (t.cache_ovfl && o_update() != S_OKAY)
        return dberr_code(db_status, 674, "Trend, o_update failed %s\n", t.db_txid);
    if (dio_flush() != S_OKAY)
        return dberr_code(db_status, 675, "Trend, dio_flush(2) failed %s\n", t.db_txid);
    if (taf_del(t.dblog) != S_OKAY)
        return dberr_code(db_status, 676);
    r = lmc_trend();
    if (r != S_OKAY)
        return dberr_code(r, 514);
    return db_status = S_OKAY;
}

// After the commit in shared mode: write locks step down to the kept read
// locks or are freed, and the lock descriptors start afresh.
int settle_locks()
{
    TASK &t = db_global;
    int nreq = 0, nfree = 0;
    for (int f = 0; f < t.size_ft; ++f) {
        int32_t keep = t.kept_locks[f];
        int16_t id = t.lmc_fileids ? t.lmc_fileids[f] : 0;
        if (t.excl_locks[f] != 0) {
            t.app_locks[f] = keep;
        } else if (t.app_locks[f] == -1) {
            t.app_locks[f] = keep;
            if (keep > 0) {
                put16(t.lock_pkt + 6 + 4 * nreq, id);
                put16(t.lock_pkt + 8 + 4 * nreq, 'r');
                ++nreq;
            } else {
                put16(t.free_pkt + 6 + 2 * nfree++, id);
            }
        } else if (t.app_locks[f] != 0) {
            t.app_locks[f] = keep;
            if (keep == 0)
                put16(t.free_pkt + 6 + 2 * nfree++, id);
        }
        t.kept_locks[f] = 0;
    }
    put16(t.lock_pkt + 4, static_cast<int16_t>(nreq));
    if (send_lock() != S_OKAY || send_free(nfree) != S_OKAY)
        return db_status;
    reset_locks();
    key_reset(t.size_ft);
    return db_status = S_OKAY;
}

} // namespace

// Begins a transaction named tid (its first 20 characters). Any failure
// leaves no transaction active.
int dt_trbegin(const char *tid, DB_TASK *task)
{
    if (db_enter(-2, task) != S_OKAY)
        return db_status;
    TASK &t = db_global;
    if (t.db_opts & READONLY)
        return dberr_code(S_READONLY, 144);
    if (!t.dbopen)
        return dberr_code(S_DBOPEN, 145);
    if (tid == nullptr || *tid == '\0')
        return dberr_code(S_TRANSID, 146);
    if (t.db_txid[0])
        return dberr_code(S_TRACTIVE, 147);
    if (dio_flush() != S_OKAY || taf_open() != S_OKAY || tjf_begin() != S_OKAY || o_init() != S_OKAY)
        return db_status;
    vpathcpy(t.db_txid, tid, TRIDLEN);
    t.tx_failed = 0;
    return db_status = S_OKAY;
}

// Commits the active transaction. A transaction in which a call failed is
// refused with that call's status, as is a failure before the activity-file
// entry: the transaction stays active for the caller to abandon. Once
// committed, the result is S_OKAY whatever fails in tidying up after it.
int trend()
{
    TASK &t = db_global;
    db_status = S_OKAY;
    if (!t.db_txid[0])
        return dberr_code(S_TRNOTACT, 148);
    if (t.tx_failed != 0)
        return dberr_code(t.tx_failed, 679, "commit of transaction %s refused: a call in it failed", t.db_txid);
    ask_checkpoint();
    if (trlog_flag)
        d_trmark();
    if (t.db_opts & TRLOGGING) {
        if (commit_logged() != S_OKAY)
            return db_status;
    } else {
        // No log entry guards this copy: a failure leaves the files partly updated.
        if (t.cache_ovfl && o_update() != S_OKAY)
            return dberr_code(db_status, 677, "Trend, o_update failed %s\n", t.db_txid);
        if (dio_flush() != S_OKAY)
            return dberr_code(db_status, 678, "Trend, dio_flush(2) failed %s\n", t.db_txid);
    }
    trcommit = 0;
    if (trlog_flag)
        d_trbound();
    std::memset(t.db_txid, 0, sizeof t.db_txid);
    t.tx_failed = 0;
    // The transaction is committed: a failure to restart the log or to settle
    // the locks is reported where it happens, and must not make the caller
    // take the commit for failed (and try to undo it).
    int st = o_init();
    if (t.dbopen == 1 && settle_locks() != S_OKAY && st == S_OKAY)
        st = db_status;
    if (st != S_OKAY)
        std::fprintf(stderr, "Trend: transaction committed; status %d after the commit\n", st);
    return db_status = S_OKAY;
}

// Commits; a failure past the point of no return stops the process at once.
int dt_trend(DB_TASK *task)
{
    if (db_enter(-2, task) != S_OKAY)
        return db_status;
    int st = trend();
    if (st != S_OKAY && trcommit) {
        dberr_code(st, 549, "*** db_QUARRY error during commit, exiting");
        std::fflush(stdout);
        std::fflush(stderr);
        std::abort();
    }
    return db_status = st;
}

// Abandons the active transaction: nothing that existed before it reached a
// database file, so dropping the cached pages and the log undoes it; what it
// wrote past the files' pages is taken back. The transaction ends whatever
// happens; the first failure (marking the journal, putting a file back,
// freeing the locks) is returned, so that a caller never takes a file left
// changed, or a lock left held, for an abort that went through.
int dt_trabort(DB_TASK *task)
{
    if (db_enter(-2, task) != S_OKAY)
        return db_status;
    TASK &t = db_global;
    ask_checkpoint();
    db_status = S_OKAY;
    if (!t.db_txid[0])
        return dberr_code(S_TRNOTACT, 151);
    int st = tjf_abort();
    if (t.dbopen == 1) {
        for (int f = 0; f < t.size_ft; ++f)
            t.kept_locks[f] = 0;
        for (LOCK_DESCR *d : {t.rec_locks, t.set_locks, t.key_locks}) {
            int n = d == t.rec_locks ? t.size_rt : d == t.set_locks ? t.size_st : t.no_of_keys;
            for (int i = 0; d && i < n; ++i)
                d[i].fl_kept = 0;
        }
    }
    // Drop the cache first, so nothing of the transaction is written afterwards;
    // a file that cannot be put back is reported and the abort still completes.
    dio_clear();
    dio_ixclear();
    if (int r = o_restore(); r != S_OKAY && st == S_OKAY)
        st = r;
    std::memset(t.db_txid, 0, sizeof t.db_txid);
    t.tx_failed = 0;
    o_init();
    dio_pzclr();
    if (!t.dbopen) {
        int r = dberr_code(S_DBOPEN, 135);
        if (st == S_OKAY)
            st = r;
    } else if (t.dbopen == 1) {
        if (int r = free_dblocks(-1); r != S_OKAY && st == S_OKAY)
            st = r;
        reset_locks();
    }
    return db_status = st;
}

// Asks the lock manager for a journal checkpoint.
int dt_checkpoint(DB_TASK *task)
{
    if (db_enter(-2, task) != S_OKAY)
        return db_status;
    if (!db_global.dbopen)
        return dberr_code(S_DBOPEN, 152);
    int r = lmc_checkpoint();
    if (r != S_OKAY)
        return dberr_code(r, 515, "Checkpoint failed\n");
    return db_status = S_OKAY;
}
