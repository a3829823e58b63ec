// Lock requests of a task open in shared mode. Applications lock record
// types, set types and key fields; each such lock covers the database files
// the item touches, and per-file counts make sure a file lock is asked of
// the lock manager once and given back when the last item lock on it goes.
// A newly granted file lock checks the task's cached pages of the file
// against the file's write stamp and drops them when another process wrote
// the file meanwhile. In the other open modes every call succeeds at once.
//
// Also the record lock bit, and the calls through which the engine reaches
// the lock manager of the lock-manager file in the same process.
#include <cctype>
#include <cstdio>
#include <initializer_list>
#include <cstring>

#include "runtime/ct/lmtab.h"

// Turns item locks into file locks and keeps the task's bookkeeping of both. A lock call goes from
// dt_lock through find_descr and process_lock, which queue file requests in lock_pkt, to
// lock_files, which sends them, checks the cached pages and only then raises the per-file counts.
// Freeing runs the other way through free_item and free_files. The request packet, the free packet
// and the reply buffer are shared by these paths, so a packet has to be cleared, filled and sent
// before another path starts one. The lmc_ functions at the end pass the task's user number to the
// lock manager.
char *lock_reply_p;
// Bytes allocated at lock_reply_p; lock_reply_room replaces the buffer only when this is too
// small, so it grows and does not shrink.
int32_t lock_reply_size;
// Outcome of the latest lock-bit call that got as far as the bit itself. Calls that return early,
// for want of a current record or a file lock, leave the earlier value in place.
int rlb_last;

namespace {

bool shared() { return db_global.dbopen == 1; }
bool in_transaction() { return db_global.db_txid[0] != '\0'; }
bool lock_manager() { return db_global.db_lockmgr != 0; }

// A zero type counts as 'f', so a zero-filled descriptor reads as free without being set up first.
char type_of(const LOCK_DESCR &d) { return d.fl_type ? static_cast<char>(d.fl_type) : 'f'; }

// Number of entries in the lock request packet, and the entries.
int16_t req_count() { return get16(db_global.lock_pkt + 4); }
// The count sits at byte 4 and the entries start at byte 6, four bytes each: the lock manager's
// file id, then the type as a 16-bit value. Entry 2 is therefore at byte 14.
char *req_entry(int i) { return db_global.lock_pkt + 6 + 4 * i; }
void clear_requests() { put16(db_global.lock_pkt + 4, 0); }

// Reports a failing lock-manager call at place msg and returns its code.
int lm_failed(int r, int msg) { return dberr_code(r, msg); }

// The descriptor of an item of a lock packet; S_OKAY or the item's error.
int find_descr(int32_t item, LOCK_DESCR **d)
{
    TASK &t = db_global;
    const DB_ENTRY *db = t.curr_db_table;
    // The unsigned comparison sends negative items into this branch as well. An item of -1 becomes
    // 4294967295, less 30000 is 4294937295, which lies beyond any field count, so it ends as
    // S_INVFLD and does not index a table.
    if (static_cast<uint32_t>(item) >= 30000) {
        uint32_t f = static_cast<uint32_t>(item) - 30000;
        if (f >= static_cast<uint32_t>(db->Size_fd))
            return dberr_code(S_INVFLD, 109);
        const FIELD_ENTRY &fe = t.field_table[db->fd_offset + static_cast<int>(f)];
        if (fe.fd_key == NOKEY)
            return dberr_code(S_NOTKEY, 107);
        *d = &t.key_locks[fe.fd_keyno];
    } else if (item >= 20000) {
        int s = item - 20000;
        if (s >= db->Size_st)
            return dberr_code(S_INVSET, 110);
        *d = &t.set_locks[db->st_offset + s];
    } else if (item >= 10000) {
        int r = item - 10000;
        if (r >= db->Size_rt)
            return dberr_code(S_INVREC, 111);
        // Static records have no lock of their own to hand out, so a request for one is an error
        // here, while dt_reclstat reports them as 's'.
        if (t.record_table[db->rt_offset + r].rt_flags & STATIC_REC)
            return dberr_code(S_STATIC, 112);
        *d = &t.rec_locks[db->rt_offset + r];
    } else {
        return dberr_code(S_INVNUM, 113);
    }
    return S_OKAY;
}

// Appends without looking for an earlier entry of the same file; ask_for does that search first.
void add_request(int file, char type)
{
    int n = req_count();
    char *e = req_entry(n);
    put16(e, db_global.lmc_fileids[file]);
    put16(e + 2, type);
    put16(db_global.lock_pkt + 4, static_cast<int16_t>(n + 1));
}

// Adds (file, type) to the lock request packet when the lock manager must
// be asked; an entry for the file already there is raised instead.
void ask_for(int file, char type)
{
    TASK &t = db_global;
    int16_t id = t.lmc_fileids[file];
    int n = req_count();
    for (int i = 0; i < n; ++i) {
        char *e = req_entry(i);
        if (get16(e) != id)
            continue;
        char have = static_cast<char>(get16(e + 2));
        // An entry is only ever raised. A waiting 'r' takes whatever comes, 'x' replaces anything,
        // and 'i' gives way to 'w'; a 'w' followed by 'r' stays 'w'. One packet thus carries one
        // entry per file even when several items share it.
        if (have == 'r' || type == 'x' || (have == 'i' && type == 'w'))
            put16(e + 2, type);
        return;
    }
    if (t.excl_locks[file] != 0)
        return;
    // app_locks holds a positive number of read locks, 0 for none, -1 for a write lock and -2 for
    // an 'i' lock. With 2 readers a further 'r' needs no request but a 'w' does; at -2 only 'w' or
    // 'x' goes beyond what is held, at -1 only 'x'.
    int32_t lc = t.app_locks[file];
    bool need = lc == 0 || (lc > 0 && (type == 'w' || type == 'i' || type == 'x')) ||
                (lc == -2 && (type == 'w' || type == 'x')) || (lc == -1 && type == 'x');
    if (need)
        add_request(file, type);
}

// The task's file whose lock-manager number is id, or -1.
int file_of_id(int16_t id)
{
    TASK &t = db_global;
    for (int f = 0; f < t.size_ft; ++f)
        if (t.lmc_fileids[f] == id)
            return f;
    return -1;
}

// Sends a one-file free request.
int free_one(int file)
{
    put16(db_global.free_pkt + 6, db_global.lmc_fileids[file]);
    return send_free(1);
}

// A single-file lock of type on file; 0, 5 when refused, or an error.
int lock_one(int file, char type)
{
    // This overwrites the request packet, so nothing queued there may still be waiting to be sent.
    // The per-file counts are left alone, which is what lets step_back see afterwards what the
    // task held before.
    TASK &t = db_global;
    clear_requests();
    put16(req_entry(0), t.lmc_fileids[file]);
    put16(req_entry(0) + 2, type);
    put16(t.lock_pkt + 4, 1);
    put16(lock_reply_p, 0);
    if (send_lock() != S_OKAY)
        return db_status;
    return get16(lock_reply_p) == 0 ? S_OKAY : S_UNAVAIL;
}

// After the short 'R' lock: back to a read lock, or free the file.
int step_back(int file)
{
    // The counts were not touched by the 'R' lock, so a positive count means that item read locks
    // still rely on the file and it must not be freed. A refusal of the 'r' request is not passed
    // on as an error.
    if (db_global.app_locks[file] > 0) {
        int st = lock_one(file, 'r');
        return st == S_UNAVAIL ? S_OKAY : st;
    }
    return free_one(file);
}

// The current record's file for the lock-bit calls; S_OKAY or the error.
int rlb_file(int msg_nocr, int msg_file, int *file)
{
    TASK &t = db_global;
    if (t.curr_rec == 0)
        return dberr_code(S_NOCR, msg_nocr);
    // dba_file gives a number within the current database; adding ft_offset turns it into the
    // task-wide index that app_locks and excl_locks use.
    int f = dba_file(t.curr_rec);
    if (f >= t.curr_db_table->Size_ft)
        return dberr_code(S_SYSERR, msg_file);
    *file = t.curr_db_table->ft_offset + f;
    return S_OKAY;
}

// Resets every descriptor's type after a failed request.
void restore(const LOCK_REQUEST *packet, int n)
{
    // process_lock sets fl_type before the lock manager has answered, so a refusal has to put back
    // the type saved in fl_prev.
    for (int i = 0; i < n; ++i) {
        LOCK_DESCR *d = nullptr;
        if (find_descr(packet[i].item, &d) == S_OKAY)
            d->fl_type = d->fl_prev;
    }
}

} // namespace

int lock_reply_room(int files)
{
    // Room for 8 bytes per file and a fixed part that also has to hold the log name which
    // send_lock reads from byte 12. For 10 files this gives 1112 bytes.
    int32_t need = 8 * files + 1032;
    if (lock_reply_size >= need)
        return S_OKAY;
    // The new buffer is obtained before the old one is released, so a failed allocation leaves the
    // old one usable. The old contents are not carried over, and pointers into the old buffer end
    // here.
    char *p = static_cast<char *>(d_calloc(1, static_cast<size_t>(need)));
    if (!p)
        return dberr_code(S_NOMEMORY, 99);
    d_free(&lock_reply_p);
    lock_reply_p = p;
    lock_reply_size = need;
    return S_OKAY;
}

int send_free(int n)
{
    TASK &t = db_global;
    if (n == 0)
        return S_OKAY;
    // The packet is 6 bytes of head and 2 per file id, so 3 files make 12 bytes. The caller has
    // already stored the ids from byte 6 on; only the count is filled in here.
    if (6 + 2 * n > t.fp_size)
        return dberr_code(S_SYSERR, 137);
    put16(t.free_pkt + 4, static_cast<int16_t>(n));
    int r = lmc_free(t.free_pkt, 6 + 2 * n);
    return r != S_OKAY ? dberr_code(r, 512) : S_OKAY;
}

void recover_handed_log(const char *log)
{
    // The list of names is compared only after the activity file has been accessed and released
    // without error. The log is added only when it is not listed yet, so it does not appear twice.
    bool ok = taf_access(0) == S_OKAY && taf_release() == S_OKAY;
    bool listed = false;
    for (auto &name : taf_files)
        listed = listed || std::strcmp(name, log) == 0;
    if (ok && !listed)
        ok = taf_add(log) == S_OKAY;
    if (ok)
        ok = recover(log, &Quarrytask) == S_OKAY;
    // There is no error return: send_lock reports the log as recovered as soon as this function
    // comes back, so it may come back only after a successful replay. The streams are flushed
    // first because abort need not do it.
    if (!ok) {
        dbout_code(548, 0, "*** db_QUARRY auto-recovery of '%s' failed, exiting", log);
        std::fflush(stdout);
        std::fflush(stderr);
        std::abort();
    }
}

// Checks whether the item may move from its present type to the asked one, notes the old type in
// fl_prev and queues its files. Nothing is sent here, which lets dt_lock collect several items
// into one packet. The counts stay unchanged until lock_files has the grant.
int process_lock(LOCK_DESCR *d, char type)
{
    char p = type_of(*d);
    d->fl_prev = p;
    bool tx = in_transaction();
    switch (type) {
    case 'r':
        if (p != 'f')
            return dberr_code(S_NOTFREE, 116);
        break;
    case 'w':
        if (!tx)
            return dberr_code(S_NOTRANS, 117);
        if (p != 'f' && p != 'i' && p != 'r')
            return dberr_code(S_NOTFREE, 118);
        break;
    case 'x':
        if (p != 'f' && p != 'r')
            return dberr_code(S_NOTFREE, 119);
        break;
    case 'i':
        if (!tx)
            return dberr_code(S_NOTRANS, 120);
        if (p != 'f' && p != 'r')
            return dberr_code(S_NOTFREE, 121);
        break;
    case 'k':
        if (!tx)
            return dberr_code(S_NOTRANS, 114);
        if (p == 'f')
            return dberr_code(S_NOTLOCKED, 115);
        // Keeping changes neither the type nor the file locks; it marks the item and counts it on
        // each of its files, so that reset_locks later turns it into a read lock. An exclusive
        // item is left unmarked, since reset_locks leaves 'x' in place anyway.
        if (p != 'x') {
            d->fl_kept = 1;
            for (int i = 0; i < d->fl_cnt; ++i)
                ++db_global.kept_locks[d->fl_list[i]];
        }
        return db_status = S_OKAY;
    default:
        return dberr_code(S_BADTYPE, 122);
    }
    d->fl_type = type;
    for (int i = 0; i < d->fl_cnt; ++i)
        ask_for(d->fl_list[i], type);
    return db_status = S_OKAY;
}

int dt_lock(int count, const LOCK_REQUEST *packet, DB_TASK *task, int dbn)
{
    if (db_enter(dbn, task) != S_OKAY)
        return db_status;
    if (!shared())
        return db_status = S_OKAY;
    clear_requests();
    int st = S_OKAY;
    int done = 0;
    // The step runs once more after a failing item, so done includes that item and restore covers
    // it too. With a failure at index 1, done is 2.
    for (; done < count && st == S_OKAY; ++done) {
        LOCK_DESCR *d = nullptr;
        if ((st = find_descr(packet[done].item, &d)) == S_OKAY)
            st = process_lock(d, packet[done].type);
    }
    if (st == S_OKAY && (st = lock_files(count, packet)) == S_OKAY)
        return db_status = S_OKAY;
    restore(packet, done);
    return db_status = st;
}

int dt_reclock(int rec, char type, DB_TASK *task, int dbn)
{
    if (db_enter(dbn, task) != S_OKAY || nrec_check(rec, nullptr, nullptr) != S_OKAY)
        return db_status;
    LOCK_REQUEST one{rec, type};
    return dt_lock(1, &one, nullptr, dbn);
}

int dt_setlock(int set, char type, DB_TASK *task, int dbn)
{
    if (db_enter(dbn, task) != S_OKAY || nset_check(set, nullptr, nullptr) != S_OKAY)
        return db_status;
    LOCK_REQUEST one{set, type};
    return dt_lock(1, &one, nullptr, dbn);
}

int dt_keylock(int field, char type, DB_TASK *task, int dbn)
{
    int fn;
    FIELD_ENTRY *fp;
    if (db_enter(dbn, task) != S_OKAY || nfld_check(field, nullptr, &fn, nullptr, &fp) != S_OKAY)
        return db_status;
    if (fp->fd_key == NOKEY)
        return dberr_code(S_NOTKEY, 107);
    // Items number fields within their database, while fn is a task-wide index. With fd_offset 40
    // and fn 45 the item is 30005, and find_descr adds the 40 again to reach entry 45.
    LOCK_REQUEST one{30000 + fn - db_global.curr_db_table->fd_offset, type};
    return dt_lock(1, &one, nullptr, dbn);
}

int lock_files(int count, const LOCK_REQUEST *packet)
{
    TASK &t = db_global;
    // When every file is already held strongly enough no request goes out, and these zeros stand
    // in for the reply: status granted, no newly granted files to validate.
    put16(lock_reply_p, 0);
    put16(lock_reply_p + 8, 0);
    if (req_count() > 0 && send_lock() != S_OKAY)
        return db_status;
    int16_t rs = get16(lock_reply_p);
    if (rs == -2 || rs == -3)
        return db_status = S_UNAVAIL;
    if (rs != 0)
        return dberr_code(S_SYSERR, 125);
    // This has to come before the counts change, because validate_cache tells a newly locked file
    // from one already held by its counts still being zero.
    if (validate_cache() != S_OKAY)
        return db_status;
    for (int i = 0; i < count; ++i) {
        char type = packet[i].type;
        if (type == 'k')
            continue;
        LOCK_DESCR *d = nullptr;
        if (find_descr(packet[i].item, &d) != S_OKAY)
            return db_status;
        for (int j = 0; j < d->fl_cnt; ++j) {
            int f = d->fl_list[j];
            int32_t &lc = t.app_locks[f];
            switch (type) {
            // Readers are counted only while no 'w' or 'i' is held, since those overwrite the
            // count with -1 or -2. A lock of 'x' is counted separately, and an item that held 'r'
            // gives up its place among the readers: from 1 reader and 0 exclusive to 0 and 1.
            case 'r':
                if (lc >= 0)
                    ++lc;
                break;
            case 'w':
                lc = -1;
                break;
            case 'i':
                if (lc >= 0)
                    lc = -2;
                break;
            case 'x':
                ++t.excl_locks[f];
                if (d->fl_prev == 'r')
                    --lc;
                break;
            }
        }
    }
    // A positive number means that the lock manager listed files in this reply; only then is
    // tjf_start needed. Its S_TJFERR result also makes the task ask for a checkpoint before the
    // error is returned.
    if (get16(lock_reply_p + 8) > 0) {
        int st = tjf_start();
        if (st == S_TJFERR)
            lmc_checkpoint();
        if (st != S_OKAY)
            return db_status = st;
    }
    return db_status = S_OKAY;
}

// Sends the lock request packet and acts on what the lock manager asks
// first: a checkpoint, the replay of a dead committer's log, or patience
// while its request queue is full. The caller reads the reply's status.
int send_lock()
{
    TASK &t = db_global;
    int n = req_count();
    if (n == 0)
        return db_status = S_OKAY;
    int size = 4 * n + 8;
    if (size > t.lp_size)
        return dberr_code(S_SYSERR, 126);
    // Each of the three special answers means that the request was not decided yet, so the same
    // packet is sent again once the demand is met. The packet must stay untouched by the work in
    // between.
    for (;;) {
        int r = lmc_lock(t.lock_pkt, size, lock_reply_p, lock_reply_size);
        if (r != S_OKAY)
            return lm_failed(r, 508);
        int16_t rs = get16(lock_reply_p);
        if (rs == -7) {
            int st = tjf_chkpoint();
            // The lock manager is told of the failed checkpoint before leaving. Should that report
            // fail too, it is only printed, and the checkpoint's own error is the one returned.
            if (st != S_OKAY) {
                r = lmc_recovery_failed("");
                if (r != S_OKAY)
                    lm_failed(r, 510);
                return db_status = st;
            }
            if ((r = lmc_recovered("")) != S_OKAY)
                return lm_failed(r, 511);
            continue;
        }
        if (rs == -5) {
            char log[FILENMLEN];
            vpathcpy(log, lock_reply_p + 12, sizeof log);
            recover_handed_log(log);
            if ((r = lmc_recovered(log)) != S_OKAY)
                return lm_failed(r, 509);
            continue;
        }
        if (rs == -4) {
            quarry_sleep(t.lock_tries > 0 ? t.lock_tries : 1, 0);
            continue;
        }
        return db_status = S_OKAY;
    }
}

int validate_cache()
{
    // Reads the reply's file list: the count at byte 8, then from byte 12 entries of 8 bytes with
    // the file id and, 4 bytes in, the write stamp. An id that belongs to none of the task's files
    // ends in S_SYSERR.
    TASK &t = db_global;
    int n = get16(lock_reply_p + 8);
    if (n <= 0)
        return db_status = S_OKAY;
    auto update = static_cast<uint32_t>(get32(lock_reply_p + 4));
    dio_clrfile_cond_prep();
    for (int i = 0; i < n; ++i) {
        const char *e = lock_reply_p + 12 + 8 * i;
        int f = file_of_id(get16(e));
        if (f < 0)
            return dberr_code(S_SYSERR, 123);
        // A file the task already holds needs no comparison of stamps, it only takes over the new
        // update count. One it did not hold may have been written meanwhile, so its cached pages
        // are kept or dropped according to its stamp.
        if (t.app_locks[f] != 0 || t.excl_locks[f] != 0)
            dio_upgrade_fdtm(f, update);
        else if (dio_clrfile_cond(f, static_cast<uint32_t>(get32(e + 4)), update) != S_OKAY)
            return db_status;
    }
    return db_status = S_OKAY;
}

// Turns all of the task's 'i' locks into write locks with a single request. File counts and item
// types change only after the grant, so a refusal with S_UNAVAIL leaves every 'i' lock as it was.
int upgrade_i_locks()
{
    TASK &t = db_global;
    if (!shared())
        return db_status = S_OKAY;
    clear_requests();
    int n = 0;
    for (int f = 0; f < t.size_ft; ++f)
        if (t.app_locks[f] == -2) {
            put16(req_entry(n), t.lmc_fileids[f]);
            put16(req_entry(n) + 2, 'w');
            ++n;
        }
    if (n == 0)
        return db_status = S_OKAY;
    put16(t.lock_pkt + 4, static_cast<int16_t>(n));
    put16(lock_reply_p, 0);
    if (send_lock() != S_OKAY)
        return db_status;
    int16_t rs = get16(lock_reply_p);
    if (rs == -2 || rs == -3)
        return db_status = S_UNAVAIL;
    if (rs != 0)
        return dberr_code(S_SYSERR, 124);
    if (validate_cache() != S_OKAY)
        return db_status;
    for (int f = 0; f < t.size_ft; ++f)
        if (t.app_locks[f] == -2)
            t.app_locks[f] = -1;
    for (LOCK_DESCR *d : {t.rec_locks, t.set_locks, t.key_locks}) {
        int cnt = d == t.rec_locks ? t.size_rt : d == t.set_locks ? t.size_st : t.no_of_keys;
        for (int i = 0; d && i < cnt; ++i)
            if (d[i].fl_type == 'i')
                d[i].fl_type = 'w';
    }
    return db_status = S_OKAY;
}

int free_files(LOCK_DESCR *d)
{
    TASK &t = db_global;
    // A file leaving its exclusive lock gets its changed pages first; when
    // they cannot be written the lock stays, so no other process reads the
    // file without them.
    for (int i = 0; i < d->fl_cnt; ++i) {
        int f = d->fl_list[i];
        // The last exclusive lock is about to go and no read lock remains beneath it. The flush
        // takes no file argument, so one call does for the whole item and the search stops.
        if (t.excl_locks[f] == 1 && t.app_locks[f] <= 0) {
            if (dio_flush() != S_OKAY)
                return db_status;
            break;
        }
    }
    clear_requests();
    int nfree = 0;
    for (int i = 0; i < d->fl_cnt; ++i) {
        int f = d->fl_list[i];
        bool key_file = t.file_table[f].ft_type == KEY;
        // A file goes into the free packet only when its last holder leaves. With 2 readers the
        // count drops to 1 and nothing is sent; with 1 reader and no exclusive lock the file is
        // freed, and for a key file key_reset runs as well.
        if (type_of(*d) == 'r' && t.app_locks[f] > 0) {
            if (--t.app_locks[f] == 0 && t.excl_locks[f] == 0) {
                put16(t.free_pkt + 6 + 2 * nfree++, t.lmc_fileids[f]);
                if (key_file)
                    key_reset(f);
            }
        } else if (t.excl_locks[f] > 0 && --t.excl_locks[f] == 0) {
            // With 1 exclusive lock and 2 readers the exclusive count reaches 0 while the readers
            // remain, so the file is asked for again as 'r' and not freed.
            if (t.app_locks[f] <= 0) {
                put16(t.free_pkt + 6 + 2 * nfree++, t.lmc_fileids[f]);
                if (key_file)
                    key_reset(f);
            } else {
                add_request(f, 'r'); // the file steps down to read
            }
        }
        if (d->fl_kept) {
            if (--t.kept_locks[f] < 0)
                return dberr_code(S_LOCKDB, 134);
        }
    }
    d->fl_kept = 0;
    // The steps down to read travel in the request packet and the complete releases in the free
    // packet; either may be empty, in which case its sender returns at once.
    if (send_lock() != S_OKAY || send_free(nfree) != S_OKAY)
        return db_status;
    return db_status = S_OKAY;
}

void reset_locks()
{
    TASK &t = db_global;
    for (LOCK_DESCR *d : {t.rec_locks, t.set_locks, t.key_locks}) {
        int n = d == t.rec_locks ? t.size_rt : d == t.set_locks ? t.size_st : t.no_of_keys;
        for (int i = 0; d && i < n; ++i) {
            // Only the descriptors change here; the file locks are dealt with separately, as
            // dt_freeall does through free_dblocks beforehand. Kept items end as 'r', exclusive
            // ones stay 'x' and the rest become free.
            if (d[i].fl_kept) {
                d[i].fl_type = 'r';
                d[i].fl_kept = 0;
            } else if (type_of(d[i]) != 'x') {
                d[i].fl_type = 'f';
            }
        }
    }
}

namespace {

// Frees one item's lock: the common part of the three free calls.
int free_item(LOCK_DESCR *d, int msg_tx, int msg_free)
{
    if (!shared())
        return db_status = S_OKAY;
    // Locks cannot be given back one by one inside a transaction. The type turns to 'f' only after
    // free_files succeeds, because free_files reads the type to choose which count to lower.
    if (in_transaction())
        return dberr_code(S_TRFREE, msg_tx);
    if (type_of(*d) == 'f')
        return dberr_code(S_NOTLOCKED, msg_free);
    if (free_files(d) != S_OKAY)
        return db_status;
    d->fl_type = 'f';
    return db_status = S_OKAY;
}

} // namespace

int dt_recfree(int rec, DB_TASK *task, int dbn)
{
    int rn;
    if (db_enter(dbn, task) != S_OKAY || nrec_check(rec, &rn, nullptr) != S_OKAY)
        return db_status;
    LOCK_DESCR *d = shared() ? &db_global.rec_locks[rn] : nullptr;
    return d ? free_item(d, 128, 129) : (db_status = S_OKAY);
}

int dt_setfree(int set, DB_TASK *task, int dbn)
{
    int sn;
    if (db_enter(dbn, task) != S_OKAY || nset_check(set, &sn, nullptr) != S_OKAY)
        return db_status;
    LOCK_DESCR *d = shared() ? &db_global.set_locks[sn] : nullptr;
    return d ? free_item(d, 130, 131) : (db_status = S_OKAY);
}

int dt_keyfree(int field, DB_TASK *task, int dbn)
{
    FIELD_ENTRY *fp;
    if (db_enter(dbn, task) != S_OKAY || nfld_check(field, nullptr, nullptr, nullptr, &fp) != S_OKAY)
        return db_status;
    if (fp->fd_key == NOKEY)
        return dberr_code(S_NOTKEY, 127);
    LOCK_DESCR *d = shared() ? &db_global.key_locks[fp->fd_keyno] : nullptr;
    return d ? free_item(d, 132, 133) : (db_status = S_OKAY);
}

int dt_freeall(DB_TASK *task)
{
    if (db_enter(-2, task) != S_OKAY)
        return db_status;
    if (!db_global.dbopen)
        return dberr_code(S_DBOPEN, 135);
    if (!shared())
        return db_status = S_OKAY;
    if (in_transaction())
        return dberr_code(S_TRFREE, 136);
    if (free_dblocks(-1) != S_OKAY)
        return db_status;
    reset_locks();
    return db_status = S_OKAY;
}

int dt_reclstat(int rec, char *type, DB_TASK *task, int dbn)
{
    int rn;
    RECORD_ENTRY *rp;
    if (db_enter(dbn, task) != S_OKAY || nrec_check(rec, &rn, &rp) != S_OKAY)
        return db_status;
    if (!shared())
        *type = 'f';
    else if (rp->rt_flags & STATIC_REC)
        *type = 's';
    else
        *type = type_of(db_global.rec_locks[rn]);
    return db_status = S_OKAY;
}

int dt_setlstat(int set, char *type, DB_TASK *task, int dbn)
{
    int sn;
    if (db_enter(dbn, task) != S_OKAY || nset_check(set, &sn, nullptr) != S_OKAY)
        return db_status;
    *type = shared() ? type_of(db_global.set_locks[sn]) : 'f';
    return db_status = S_OKAY;
}

int dt_keylstat(int field, char *type, DB_TASK *task, int dbn)
{
    FIELD_ENTRY *fp;
    if (db_enter(dbn, task) != S_OKAY || nfld_check(field, nullptr, nullptr, nullptr, &fp) != S_OKAY)
        return db_status;
    if (fp->fd_key == NOKEY)
        return dberr_code(S_NOTKEY, 108);
    if (!shared())
        *type = 'f';
    else if (db_global.file_table[fp->fd_keyfile].ft_flags & STATIC)
        *type = 's';
    else
        *type = type_of(db_global.key_locks[fp->fd_keyno]);
    return db_status = S_OKAY;
}

int dt_rlbset(DB_TASK *task, int dbn)
{
    if (db_enter(dbn, task) != S_OKAY)
        return db_status;
    TASK &t = db_global;
    int file = -1; // set by rlb_file on success
    if (rlb_file(138, 139, &file) != S_OKAY)
        return db_status;
    bool took_r = false;
    // A task holding 'w', 'i' or 'x' on the file needs nothing more. Otherwise the 'R' lock covers
    // both the read and the write of the bit, so two processes cannot both find it clear and both
    // set it.
    if (shared() && t.app_locks[file] >= 0 && t.excl_locks[file] == 0) {
        int st = lock_one(file, 'R');
        if (st != S_OKAY)
            return db_status = st;
        took_r = true;
    }
    int16_t rid;
    int result = dio_rrlb(t.curr_rec, &rid);
    if (result == S_OKAY) {
        if (rid & RLBMASK)
            result = S_LOCKED;
        else
            result = dio_wrlb(t.curr_rec, static_cast<int16_t>(rid | RLBMASK));
    }
    // The file lock goes back even when the bit was already set or the access failed; an error
    // from stepping back shows only if there was none before it.
    if (took_r) {
        int st = step_back(file);
        if (st != S_OKAY && result == S_OKAY)
            result = st;
    }
    rlb_last = result;
    return db_status = result;
}

int dt_rlbclr(DB_TASK *task, int dbn)
{
    if (db_enter(dbn, task) != S_OKAY)
        return db_status;
    TASK &t = db_global;
    int file = -1; // set by rlb_file on success
    if (rlb_file(140, 141, &file) != S_OKAY)
        return db_status;
    bool took_r = false;
    if (shared()) {
        // An exclusive lock already keeps others off the record; an 'R' on
        // top of it would give the file back when stepping down.
        if (!in_transaction() && t.excl_locks[file] == 0) {
            int st = lock_one(file, 'R');
            if (st != S_OKAY)
                return db_status = st;
            // Inside a transaction no 'R' lock is taken: the file must already be held by 'w', 'i'
            // or 'x', or the call ends with S_NOTLOCKED.
            took_r = true;
        } else if (in_transaction() && !(t.app_locks[file] < 0 || t.excl_locks[file] != 0)) {
            return dberr_code(S_NOTLOCKED, 142);
        }
    }
    int16_t rid;
    int st = dio_rrlb(t.curr_rec, &rid);
    if (st == S_OKAY)
        st = dio_wrlb(t.curr_rec, static_cast<int16_t>(rid & ~RLBMASK));
    if (st == S_OKAY)
        rlb_last = S_UNLOCKED;
    // The 'R' lock goes back whatever the outcome.
    if (took_r) {
        int r = step_back(file);
        if (st == S_OKAY)
            st = r;
    }
    return db_status = st;
}

int dt_rlbtst(DB_TASK *task, int dbn)
{
    if (db_enter(dbn, task) != S_OKAY)
        return db_status;
    int file;
    // The file number is not used afterwards; the call serves for its checks of the current
    // record. The bit is read without asking for any file lock, and the answer comes back as the
    // status, S_LOCKED or S_UNLOCKED.
    if (rlb_file(143, 141, &file) != S_OKAY)
        return db_status;
    int16_t rid;
    if (dio_rrlb(db_global.curr_rec, &rid) != S_OKAY)
        return db_status;
    rlb_last = (rid & RLBMASK) ? S_LOCKED : S_UNLOCKED;
    return db_status = rlb_last;
}

// ---------------------------------------------------------------- calls into the lock manager

namespace {

int32_t me() { return db_global.lm_userno; }

// A non-zero result of the called operation is printed and returned.
int checked(int r) { return r != S_OKAY ? dberr(r) : S_OKAY; }

} // namespace

int lmc_login(const char *lmfile, const char *user)
{
    if (!lock_manager())
        return S_OKAY;
    // The addresses are compared, not the texts: a caller may pass dblmfile itself, and then there
    // is nothing to copy onto itself.
    if (lmfile != db_global.dblmfile)
        vpathcpy(db_global.dblmfile, lmfile, sizeof db_global.dblmfile);
    int u = shm_login(user);
    if (u < 0)
        return dberr(S_SYSERR);
    db_global.lm_userno = u;
    return S_OKAY;
}

int lmc_logout()
{
    int st = checked(l_closeuser(me()));
    // The lock-manager file is closed even when closing the user failed, and a failure here
    // replaces the earlier status.
    int r = shm_close_latchd();
    if (r != S_OKAY)
        st = dberr(S_SYSERR);
    return st;
}

int lmc_dbopen(char *request, int, char *reply, int)
{
    return lock_manager() ? checked(l_dbopen(me(), request, reply)) : S_OKAY;
}

// The lengths are not passed on, so the count inside the packet is what tells the lock manager how
// many entries follow.
int lmc_lock(char *request, int, char *reply, int) { return checked(l_lock(me(), request, reply)); }

int lmc_free(char *packet, int) { return checked(l_freelock(me(), packet)); }

int lmc_dbclose(char *packet, int) { return lock_manager() ? checked(l_dbclose(me(), packet)) : S_OKAY; }

// The log name is ignored; the user number alone identifies what was recovered. That is why
// send_lock can pass an empty name after a checkpoint and the log's name after a replay.
int lmc_recovered(const char *) { return lock_manager() ? checked(l_recovered(me())) : S_OKAY; }

int lmc_recovery_failed(const char *) { return lock_manager() ? checked(l_recfail(me())) : S_OKAY; }

int lmc_trcommit(const char *log) { return lock_manager() ? checked(l_trcommit(me(), log)) : S_OKAY; }

int lmc_trend() { return lock_manager() ? checked(l_trend(me())) : S_OKAY; }

int lmc_settime(int seconds) { return lock_manager() ? checked(l_settime(me(), seconds)) : S_OKAY; }

int lmc_checkpoint() { return lock_manager() ? checked(l_force_chkpoint(me())) : S_OKAY; }
