// Tasks, and the opening and closing of databases: the fixed open sequence
// (environment, dictionaries, renames, lock tables, cache, activity-file
// recovery, overflow log, key files) and the close that undoes it, for all
// databases or one of several (renumbering the task-wide tables behind it).
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <sys/stat.h>

#include "runtime/ct/dbxtrn.h"

namespace {

// Counts of the task-wide tables, kept so a failed open can put them back.
struct Counts {
    int16_t size_ft, size_rt, size_fd, size_st, size_mt, size_srt, size_kt, no_of_dbs, page_size;
    int32_t no_of_keys, lp_size, fp_size, curr_db, set_db, curr_rec, dbopen;
};

Counts save_counts()
{
    const TASK &t = db_global;
    // The values follow the order of the fields in Counts; a field added there needs its value at
    // the same place here.
    return Counts{t.size_ft, t.size_rt, t.size_fd, t.size_st, t.size_mt, t.size_srt, t.size_kt, t.no_of_dbs,
                  t.page_size, t.no_of_keys, t.lp_size, t.fp_size, t.curr_db, t.set_db, t.curr_rec, t.dbopen};
}

// Restores the counts but not dbopen, which dopen sets itself afterwards.
void put_counts(const Counts &c)
{
    TASK &t = db_global;
    t.size_ft = c.size_ft;
    t.size_rt = c.size_rt;
    t.size_fd = c.size_fd;
    t.size_st = c.size_st;
    t.size_mt = c.size_mt;
    t.size_srt = c.size_srt;
    t.size_kt = c.size_kt;
    t.no_of_dbs = c.no_of_dbs;
    t.page_size = c.page_size;
    t.no_of_keys = c.no_of_keys;
    t.lp_size = c.lp_size;
    t.fp_size = c.fp_size;
    t.curr_db = c.curr_db;
    t.set_db = c.set_db;
    t.curr_rec = c.curr_rec;
    // The table pointers are worked out again from curr_db instead of being saved, because grow
    // moves db_table and rn_table to new memory.
    if (t.curr_db >= 0 && t.curr_db < t.no_of_dbs && t.db_table) {
        t.curr_db_table = &t.db_table[t.curr_db];
        t.curr_rn_table = &t.rn_table[t.curr_db];
    } else {
        t.curr_db_table = nullptr;
        t.curr_rn_table = nullptr;
    }
}

// Closes the files of [first, last) of the file table; the first failure wins.
int close_files(int first, int last)
{
    int st = S_OKAY;
    if (db_global.file_table == nullptr)
        return st;
    for (int f = first; f < last; ++f) {
        int r = dio_close(f);
        // A failure is remembered but the loop goes on, so one bad file does not keep the others
        // open.
        if (st == S_OKAY)
            st = r;
    }
    return st;
}

// Grows a table of T from old_cnt to new_cnt entries (zero-filled), keeping old entries.
template <typename T> int grow(T **table, int new_cnt, int old_cnt, int msg)
{
    void *p = *table;
    // The new table is allocated before the old one is touched, so running out of memory leaves
    // the old one usable. On success the entries have moved, and pointers into the old table are
    // no longer valid.
    void *fresh = d_calloc(static_cast<size_t>(new_cnt), sizeof(T));
    if (!fresh)
        return dberr_code(S_NOMEMORY, msg);
    if (p && old_cnt > 0)
        std::memcpy(fresh, p, sizeof(T) * static_cast<size_t>(old_cnt < new_cnt ? old_cnt : new_cnt));
    std::free(p);
    *table = static_cast<T *>(fresh);
    return S_OKAY;
}

// Removes entries [first, first + n) of a table of count entries.
template <typename T> int cut(T **table, int first, int n, int count)
{
    // Tables that were never built, such as timestamps or locks, are null and are skipped as a
    // success, so termfree can pass them without testing.
    if (*table == nullptr || n <= 0)
        return S_OKAY;
    void *p = *table;
    // free_table takes the last index, not a count: first 4 with n 3 removes entries 4 to 6.
    int st = free_table(&p, first, first + n - 1, count, sizeof(T));
    *table = static_cast<T *>(p);
    return st;
}

// Frees the file lists inside the descriptors, not the descriptors; it must run before the table
// is cut or freed, or the list pointers are lost.
void free_descr(LOCK_DESCR **d, int first, int last)
{
    if (*d == nullptr)
        return;
    for (int i = first; i < last; ++i)
        d_free(&(*d)[i].fl_list);
}

// Lists file f in a descriptor once.
void add_file(LOCK_DESCR &d, int16_t f)
{
    // Several keys can share a key file, and a record type can be both owner and member. The list
    // does not grow here, so the caller must have made it long enough.
    for (int i = 0; i < d.fl_cnt; ++i)
        if (d.fl_list[i] == f)
            return;
    d.fl_list[d.fl_cnt++] = f;
}

int make_packets()
{
    TASK &t = db_global;
    // Sized for the case that every open file is in one packet: 10 files need 48 bytes to lock and
    // 26 to free.
    t.lp_size = 4 * t.size_ft + 8;
    t.fp_size = 2 * t.size_ft + 6;
    char *lp = static_cast<char *>(d_calloc(1, static_cast<size_t>(t.lp_size)));
    char *fp = static_cast<char *>(d_calloc(1, static_cast<size_t>(t.fp_size)));
    if (!lp || !fp) {
        d_free(&lp);
        d_free(&fp);
        return dberr_code(S_NOMEMORY, 105);
    }
    d_free(&t.lock_pkt);
    d_free(&t.free_pkt);
    t.lock_pkt = lp;
    t.free_pkt = fp;
    return S_OKAY;
}

// Recovers every log named in the activity file (one-user modes).
int recover_from_taf(bool version_test)
{
    if (taf_open() != S_OKAY || taf_access(0) != S_OKAY)
        return db_status;
    if (taf_release() != S_OKAY)
        return db_status;
    for (auto &name : taf_files) {
        // taf_files has a fixed set of slots, and an empty name is an unused one.
        if (name[0] == '\0')
            continue;
        if (version_test && db_global.taf_version == 0x2EAF) {
            dberr_code(S_NOLOCKMGR, 98, "Roll forward recovery needed may be needed");
            return db_status;
        }
        char log[FILENMLEN];
        // dt_recover gets a copy, so it does not work on a string inside the table being walked.
        std::strcpy(log, name);
        if (dt_recover(log, &Quarrytask) != S_OKAY)
            return db_status;
    }
    return db_status = S_OKAY;
}

// Resets the task after a close of all databases.
void reset_closed()
{
    // Puts back the starting values of an unopened task. Paths, user id and file names are left
    // alone, so a later initenv finds them filled and keeps them.
    TASK &t = db_global;
    t.curr_rec = 0;
    t.cr_time = 0;
    t.curr_db = t.set_db = -1;
    t.curr_db_table = nullptr;
    t.curr_rn_table = nullptr;
    t.no_of_dbs = 0;
    t.lock_tries = 1;
    t.db_lockmgr = 1;
    t.session_active = 0;
    t.cache_ovfl = 0;
    t.ov_header_written = 0;
    t.ov_setup_done = 0;
    t.size_ft = t.size_rt = t.size_fd = t.size_st = t.size_mt = t.size_srt = t.size_kt = 0;
    t.no_of_keys = 0;
    t.page_size = 0;
    t.lp_size = t.fp_size = 0;
    t.dbopen = 0;
}

} // namespace

// ---------------------------------------------------------------- tasks

int dt_opentask(DB_TASK *task)
{
    db_enter(-2, nullptr);
    auto *ctx = static_cast<TASK *>(d_alloc(sizeof(TASK)));
    if (!ctx)
        return dberr_code(S_NOMEMORY, 273);
    taskinit(ctx);
    // A longer table is built beside the old one and swapped in when nothing can fail any more;
    // after an error the old table and count are still valid.
    auto **tab = static_cast<TASK **>(d_alloc(sizeof(TASK *) * static_cast<size_t>(task_count + 1)));
    if (!tab) {
        d_free(&ctx);
        return dberr_code(S_NOMEMORY, 274);
    }
    if (task_count)
        std::memcpy(tab, Db_task_table, sizeof(TASK *) * static_cast<size_t>(task_count));
    tab[task_count] = ctx;
    d_free(&Db_task_table);
    Db_task_table = tab;
    ++task_count;
    // The caller's handle is filled in last, so a failed call does not leave it naming a freed
    // context.
    task->v = ctx;
    return db_status = S_OKAY;
}

int dt_closetask(DB_TASK *task)
{
    db_enter(-2, nullptr);
    if (task == nullptr || task->v == nullptr)
        return dberr_code(S_INVPTR, 275);
    bool active = Quarrytask.v == task->v;
    // The active task's live state is in db_global; the context it points to may be older, so its
    // dbopen cannot be relied on.
    const TASK &state = active ? db_global : *task->v;
    if (state.dbopen != 0)
        return dberr_code(S_DBCLOSE, 276);
    // Closing the active task frees what its live state owns, resets that state and falls back to
    // the built-in task.
    if (active) {
        ctbl_free();
        (void)dt_renclean(nullptr); // always S_OKAY for the active task
        taskinit(&db_global);
        Quarrytask.v = Orgtask.v;
    } else {
        // Freed in place: switching to the task would lose the built-in
        // task's state when that is the active one.
        d_free(&task->v->country_tbl);
        ren_free(&task->v->ren_list);
    }
    // The slot is found before the context is freed, since it is recognised by the pointer in
    // task->v.
    int idx = -1;
    for (int i = 0; i < task_count; ++i)
        if (Db_task_table[i] == task->v)
            idx = i;
    d_free(&task->v);
    // The table shrinks in place: no allocation can fail and leave it
    // naming the freed context.
    if (idx >= 0) {
        for (int i = idx; i + 1 < task_count; ++i)
            Db_task_table[i] = Db_task_table[i + 1];
        if (--task_count == 0)
            d_free(&Db_task_table);
    }
    return db_status = S_OKAY;
}

// -921 when another task of the process has a database open under this task's user id.
int dupid_check()
{
    for (int i = 0; i < task_count; ++i) {
        const TASK *o = Db_task_table[i];
        // This task's own entry is skipped, or a task would clash with its own user id.
        if (o == Quarrytask.v || o == nullptr)
            continue;
        if (o->dbopen != 0 && std::strcmp(o->dbuserid, db_global.dbuserid) == 0)
            return dberr_code(S_DUPUSERID, 94);
    }
    return db_status = S_OKAY;
}

// ---------------------------------------------------------------- open

int dt_open(const char *names, const char *mode, DB_TASK *task)
{
    if (db_enter(-2, task) != S_OKAY)
        return db_status;
    return dopen(names, mode, 0);
}

// Adds databases to those already open; dopen refuses it when none are.
int dt_iopen(const char *names, DB_TASK *task)
{
    if (db_enter(-2, task) != S_OKAY)
        return db_status;
    return dopen(names, nullptr, 1);
}

// Splits the ';'-separated names and appends one db_table and one rn_table entry for each, behind
// the databases already open.
int initdbt(const char *names)
{
    TASK &t = db_global;
    int count = 1;
    for (const char *p = names; *p; ++p)
        if (*p == ';')
            ++count;
    int old = t.no_of_dbs;
    int total = old + count;
    if (grow(&t.db_table, total, old, 153) != S_OKAY || grow(&t.rn_table, total, old, 153) != S_OKAY)
        return db_status;
    // The count is raised before the entries are filled; if a name is refused, dopen's undo covers
    // the new entries and put_counts restores the count.
    t.no_of_dbs = static_cast<int16_t>(total);
    const char *p = names;
    for (int n = old; n < total; ++n) {
        size_t len = std::strcspn(p, ";");
        if (len >= FILENMLEN)
            return db_status = S_NAMELEN;
        char name[FILENMLEN];
        std::memcpy(name, p, len);
        name[len] = '\0';
        p += len;
        if (*p == ';')
            ++p;
        DB_ENTRY &db = t.db_table[n];
        std::memset(&db, 0, sizeof db);
        char *sep = std::strrchr(name, '/');
        if (!sep)
            sep = std::strrchr(name, ':');
        // The name is split behind its last separator: "dir/db" gives the path "dir/" and the name
        // "db". A bare name leaves db_path empty.
        if (sep) {
            if (std::strlen(sep + 1) >= DBNMLEN)
                return dberr_code(S_NAMELEN, 95);
            size_t dl = static_cast<size_t>(sep - name) + 1;
            if (dl >= 1010)
                return dberr_code(S_NAMELEN, 96);
            std::strcpy(db.db_name, sep + 1);
            std::memcpy(db.db_path, name, dl);
            db.db_path[dl] = '\0';
        } else {
            if (len >= DBNMLEN)
                return dberr_code(S_NAMELEN, 95);
            std::strcpy(db.db_name, name);
        }
    }
    return db_status = S_OKAY;
}

// Builds, for each record type, set and key, the list of files that a lock on it has to cover.
// Just the databases added by this open are processed; earlier descriptors keep their lists and
// lock state.
int bld_lock_tables()
{
    TASK &t = db_global;
    // The first new database's offset equals the number of entries that existed before: with 5
    // files open it is 5, so 5 entries are kept and the new ones start at index 5.
    int old_ft = old_no_of_dbs < t.no_of_dbs ? t.db_table[old_no_of_dbs].ft_offset : t.size_ft;
    int old_rt = old_no_of_dbs < t.no_of_dbs ? t.db_table[old_no_of_dbs].rt_offset : t.size_rt;
    int old_st = old_no_of_dbs < t.no_of_dbs ? t.db_table[old_no_of_dbs].st_offset : t.size_st;
    int old_key = old_no_of_dbs < t.no_of_dbs ? t.db_table[old_no_of_dbs].key_offset : t.no_of_keys;
    if (grow(&t.app_locks, t.size_ft, old_ft, 153) || grow(&t.excl_locks, t.size_ft, old_ft, 153) ||
        grow(&t.kept_locks, t.size_ft, old_ft, 153))
        return db_status;
    if (t.size_rt > 0) {
        if (grow(&t.rec_locks, t.size_rt, old_rt, 102) != S_OKAY)
            return db_status;
        for (int r = old_rt; r < t.size_rt; ++r) {
            const RECORD_ENTRY &re = t.record_table[r];
            LOCK_DESCR &d = t.rec_locks[r];
            // Room for the data file and one key file per field, the most that add_file can store.
            int n = 1 + (re.rt_fdtot > 0 ? re.rt_fdtot : 0);
            d.fl_list = static_cast<int16_t *>(d_calloc(static_cast<size_t>(n), sizeof(int16_t)));
            if (!d.fl_list)
                return dberr_code(S_NOMEMORY, 102);
            add_file(d, re.rt_file);
            for (int f = re.rt_fields; f < re.rt_fields + re.rt_fdtot; ++f)
                if (t.field_table[f].fd_key != NOKEY)
                    add_file(d, t.field_table[f].fd_keyfile);
        }
    }
    if (t.size_st > 0) {
        if (grow(&t.set_locks, t.size_st, old_st, 103) != S_OKAY)
            return db_status;
        for (int s = old_st; s < t.size_st; ++s) {
            const SET_ENTRY &se = t.set_table[s];
            LOCK_DESCR &d = t.set_locks[s];
            // One place for the owner's file and one for each member's, enough even when they all
            // differ.
            d.fl_list = static_cast<int16_t *>(d_calloc(static_cast<size_t>(se.st_memtot + 1), sizeof(int16_t)));
            if (!d.fl_list)
                return dberr_code(S_NOMEMORY, 103);
            add_file(d, t.record_table[se.st_own_rt].rt_file);
            for (int m = se.st_members; m < se.st_members + se.st_memtot; ++m)
                add_file(d, t.record_table[t.member_table[m].mt_record].rt_file);
        }
    }
    if (t.no_of_keys > 0) {
        if (grow(&t.key_locks, t.no_of_keys, old_key, 104) != S_OKAY)
            return db_status;
        for (int f = 0; f < t.size_fd; ++f) {
            const FIELD_ENTRY &fe = t.field_table[f];
            // The scan covers the fields of every open database, so keys numbered below old_key
            // are skipped; their descriptors already have a list.
            if (fe.fd_key == NOKEY || fe.fd_keyno < old_key)
                continue;
            LOCK_DESCR &d = t.key_locks[fe.fd_keyno];
            d.fl_list = static_cast<int16_t *>(d_calloc(1, sizeof(int16_t)));
            if (!d.fl_list)
                return dberr_code(S_NOMEMORY, 104);
            add_file(d, fe.fd_keyfile);
        }
    }
    // The packets are sized by the file count, which has just grown.
    return make_packets();
}

// First user since the lock-manager file was initialised. Logs the activity
// file still names are settled first, while the journal that tells whether
// they committed is intact: a commit stopped after its entry is replayed
// whole (or dropped when its journal transaction never committed). Then the
// journal rolls forward and the activity file is emptied.
int roll_forward_check()
{
    TASK &t = db_global;
    int st = recover_from_taf(false);
    if (st == S_OKAY)
        st = tjf_roll_forward(1);
    // Each step runs after the one before it succeeded, so the activity file is emptied only once
    // recovery and roll forward have both worked.
    if (st == S_OKAY && (st = taf_open()) == S_OKAY && (st = taf_access(0)) == S_OKAY && (st = taf_release()) == S_OKAY) {
        for (auto &name : taf_files) {
            if (name[0] == '\0')
                continue;
            char log[FILENMLEN];
            std::strcpy(log, name);
            if ((st = taf_del(log)) != S_OKAY)
                break;
        }
    }
    // The lock manager is told the outcome either way, as this process took on the recovery for
    // it.
    if (t.db_lockmgr) {
        if (st == S_OKAY) {
            int r = lmc_recovered("");
            if (r != S_OKAY)
                st = dberr_code(r, 502);
        } else {
            int r = lmc_recovery_failed("");
            // Reported but not stored in st, so the caller still gets the failure that stopped the
            // recovery.
            if (r != S_OKAY)
                dberr_code(r, 503);
        }
    }
    // The reports above overwrite db_status, so the result is stored again.
    return db_status = st;
}

// Logs in to the lock manager if needed, registers the files added by this open, does the recovery
// the reply asks for, and stores the file ids it hands out.
int initses()
{
    TASK &t = db_global;
    // Remembers whether this call logged in. A failed incremental open must not log out the
    // session that the databases already open depend on.
    bool logged_here = false;
    if (!t.session_active) {
        int st = lmc_login(t.dblmfile, t.dbuserid);
        if (st != S_OKAY)
            return dberr_code(st, 504);
        logged_here = true;
        t.db_timeout = 10;
    }
    int first = old_no_of_dbs < t.no_of_dbs ? t.db_table[old_no_of_dbs].ft_offset : t.size_ft;
    int nnew = t.size_ft - first;
    // The request has an 8-byte header and 12 bytes per file; the reply has 1032 bytes followed by
    // a 2-byte id per file. Two new files give 32 and 1036.
    int reqlen = 8 + 12 * nnew;
    int replen = 2 * nnew + 1032;
    char *req = static_cast<char *>(d_calloc(1, static_cast<size_t>(reqlen)));
    char *rep = static_cast<char *>(d_calloc(1, static_cast<size_t>(replen)));
    // Shared way out for failures: frees both buffers, undoes a login made here, and stores st
    // last because those calls may change db_status.
    auto fail = [&](int st) {
        d_free(&req);
        d_free(&rep);
        if (logged_here)
            lmc_logout();
        return db_status = st;
    };
    // The reply room for locks is sized for all open files, not just the new ones, since a later
    // request can name any of them.
    if (!req || !rep || lock_reply_room(t.size_ft) != S_OKAY)
        return fail(dberr_code(S_NOMEMORY, 99));
    put16(req + 4, static_cast<int16_t>(nnew));
    put16(req + 6, t.dbopen_mode[0]);
    for (int i = 0; i < nnew; ++i) {
        struct stat sb;
        if (::stat(t.file_table[first + i].ft_name, &sb) != 0)
            return fail(dberr_code(S_NOFILE, 100, "%s", t.file_table[first + i].ft_name));
        auto ino = static_cast<uint64_t>(sb.st_ino);
        // A file is identified by its inode, in two halves, and its device, so the same file
        // reached by two paths is still recognised as one.
        put32(req + 8 + 12 * i, static_cast<int32_t>(ino & 0xFFFFFFFF));
        put32(req + 12 + 12 * i, static_cast<int32_t>(ino >> 32));
        put32(req + 16 + 12 * i, static_cast<int32_t>(sb.st_dev));
    }
    // Repeats the same request until the reply no longer asks for a log to be recovered first.
    for (;;) {
        int st = lmc_dbopen(req, reqlen, rep, replen);
        if (st != S_OKAY)
            return fail(dberr_code(st, 505));
        int16_t rs = get16(rep);
        // The reply names a log to be recovered. Once that is done and acknowledged, the open is
        // tried again.
        if (rs == -5) {
            char log[FILENMLEN];
            vpathcpy(log, rep + 2, sizeof log);
            recover_handed_log(log);
            if ((st = lmc_recovered(log)) != S_OKAY)
                return fail(st);
            continue;
        }
        // Any other refusal is returned as S_UNAVAIL without a report.
        if (rs != 0) {
            t.dbopen = 0;
            return fail(S_UNAVAIL);
        }
        int16_t instruction = get16(rep + 1028);
        // 0 asks for the full roll forward and 1 for recovery of the logs in the activity file;
        // with another value the open just goes on.
        if (instruction == 0) {
            if ((st = roll_forward_check()) != S_OKAY)
                return fail(st);
        } else if (instruction == 1) {
            if ((st = recover_from_taf(false)) != S_OKAY) {
                lmc_recovery_failed("");
                return fail(st);
            }
            if ((st = lmc_recovered("")) != S_OKAY)
                return fail(dberr_code(st, 501));
        }
        break;
    }
    for (int i = 0; i < nnew; ++i) {
        int16_t id = get16(rep + 1032 + 2 * i);
        // An id that an earlier open file already has means the same file would be open twice in
        // this task, which is refused.
        for (int f = 0; f < first; ++f)
            if (t.lmc_fileids[f] == id)
                return fail(dberr_code(S_DBCLOSE, 101));
        t.lmc_fileids[first + i] = id;
    }
    d_free(&req);
    d_free(&rep);
    t.session_active = 1;
    return db_status = S_OKAY;
}

// The common open: all databases afresh, or (incremental) added to those open.
int dopen(const char *names, const char *mode, int incremental)
{
    ++db_epoch;
    TASK &t = db_global;
    char letter = mode ? mode[0] : 'x';
    bool first_open = false;
    if (t.dbopen) {
        if (incremental) {
            // Adding databases changes the task-wide tables, which an active transaction is still
            // using.
            if (t.db_txid[0])
                return dberr_code(S_TRACTIVE, 92);
            letter = 'x';
            // Closes the entry behind the last database file, because the first file of the new
            // database takes over that index.
            dio_close(t.size_ft);
        } else if (dt_iclose(nullptr, -1) != S_OKAY) {
            // The databases are closed, but pages they held did not reach
            // their files: that loss is the caller's to hear of.
            return db_status;
        }
    }
    if (!t.dbopen) {
        if (incremental)
            return dberr_code(S_DBOPEN, 91);
        // Without a mode the open is exclusive, and db_lockmgr keeps the value it already has.
        if (mode == nullptr) {
            t.dbopen_mode[0] = 'x';
        } else {
            switch (letter) {
            case 's':
            case 'x':
                t.db_lockmgr = 1;
                t.dbopen_mode[0] = letter;
                break;
            // These modes run without the lock manager and are stored as exclusive; the letter
            // itself is kept because 'c' also skips recovery further down.
            case 'o':
            case 'n':
            case 't':
            case 'c':
                t.db_lockmgr = 0;
                t.dbopen_mode[0] = 'x';
                break;
            default:
                return dberr_code(S_BADTYPE, 93);
            }
        }
        first_open = true;
        if (initenv() != S_OKAY)
            return db_status;
        tjf_init();
        t.db_checkpoint_needed = 0;
        if (ctb_init() != S_OKAY) {
            ctbl_free();
            return db_status;
        }
    }
    // The user id is known only now (the environment supplies it on a first open).
    if (dupid_check() != S_OKAY) {
        if (first_open)
            ctbl_free();
        return db_status;
    }

    // Taken before initdbt changes any count, and used below both for the undo and as the number
    // of old entries.
    Counts before = save_counts();
    // Marks where the new databases begin; renfiles, bld_lock_tables and initses work from this
    // index on.
    old_no_of_dbs = t.no_of_dbs;
    // These flags and log_ready record which stages were reached, so the undo releases just what
    // was built.
    bool keys_opened = false, cache_ready = false;
    // The order matters: inittab needs the database entries, and renfiles needs the file table
    // that inittab fills. After a failure the later stages are skipped.
    int st = initdbt(names);
    if (st == S_OKAY)
        st = inittab();
    if (st == S_OKAY)
        st = renfiles();
    if (st == S_OKAY && t.db_lockmgr)
        st = grow(&t.lmc_fileids, t.size_ft, before.size_ft, 153);
    if (st == S_OKAY) {
        // dbopen becomes 1 for shared access with lock tables and 2 for exclusive access;
        // free_dblocks has work to do in the first case alone.
        if (t.dbopen_mode[0] == 's' && t.db_lockmgr) {
            st = bld_lock_tables();
            t.dbopen = 1;
        } else {
            t.dbopen = 2;
        }
    }
    if (st == S_OKAY && (st = dio_init()) == S_OKAY)
        cache_ready = true;
    if (st == S_OKAY && !incremental)
        st = taf_open();
    // Recovery comes before the overflow log is set up and the key files are opened, so both start
    // from files that have been settled.
    if (st == S_OKAY) {
        if (t.db_lockmgr)
            st = initses();
        else if (letter != 'c')
            st = recover_from_taf(true);
    }
    bool log_ready = false;
    if (st == S_OKAY && (st = o_setup()) == S_OKAY)
        log_ready = true;
    if (st == S_OKAY) {
        keys_opened = true;
        st = key_open();
    }
    if (st == S_OKAY)
        return db_status = S_OKAY;

    // Undo what this call built; the task is left as it was before.
    taf_close();
    t.dbopen = 0;
    if (incremental) {
        close_files(before.size_ft, t.size_ft + 1);
        // Databases are removed from the last one down, so termfree finds none behind them to
        // renumber. The count drops after each call because termfree refuses an index at or beyond
        // it.
        for (int n = t.no_of_dbs - 1; n >= old_no_of_dbs; --n) {
            if (log_ready)
                o_free(n);
            if (keys_opened)
                key_close(n);
            if (cache_ready)
                dio_iclose(n);
            termfree(n);
            t.no_of_dbs = static_cast<int16_t>(n);
        }
    } else {
        close_files(0, t.size_ft + 1);
        if (log_ready)
            o_free(-1);
        if (keys_opened)
            key_close(-1);
        dio_iclose(-1);
        dio_free();
        termfree(-1);
        ctbl_free();
    }
    put_counts(before);
    // put_counts leaves dbopen out, so it is set here; after a failed incremental open the earlier
    // databases are open as before.
    t.dbopen = before.dbopen;
    return db_status = st;
}

// ---------------------------------------------------------------- close

int termses(int dbn)
{
    TASK &t = db_global;
    if (!t.session_active)
        return db_status = S_OKAY;
    // Covers all files unless dbn names one database; 4 files make a packet of 14 bytes.
    int first = 0, n = t.size_ft;
    if (dbn >= 0 && dbn < t.no_of_dbs) {
        first = t.db_table[dbn].ft_offset;
        n = t.db_table[dbn].Size_ft;
    }
    char *pkt = static_cast<char *>(d_calloc(1, static_cast<size_t>(6 + 2 * n)));
    if (!pkt)
        return dberr_code(S_NOMEMORY, 106);
    put16(pkt + 4, static_cast<int16_t>(n));
    for (int i = 0; i < n; ++i)
        put16(pkt + 6 + 2 * i, t.lmc_fileids ? t.lmc_fileids[first + i] : 0);
    int st = lmc_dbclose(pkt, 6 + 2 * n);
    d_free(&pkt);
    // Reported, but the logout below still takes place, and the first failure remains the result.
    if (st != S_OKAY)
        dberr_code(st, 507);
    if (dbn < 0) {
        if (int r = lmc_logout(); r != S_OKAY && st == S_OKAY)
            st = r;
        t.session_active = 0;
    }
    return db_status = st;
}

int free_dblocks(int dbn)
{
    // File locks are kept just in shared mode, so in other modes there is nothing to give back.
    TASK &t = db_global;
    if (t.dbopen != 1 || t.app_locks == nullptr)
        return db_status = S_OKAY;
    int first = 0, last = t.size_ft;
    if (dbn >= 0 && dbn < t.no_of_dbs) {
        first = t.db_table[dbn].ft_offset;
        last = first + t.db_table[dbn].Size_ft;
    }
    int cnt = 0;
    for (int f = first; f < last; ++f) {
        if (t.app_locks[f] == 0)
            continue;
        t.app_locks[f] = 0;
        // The application's lock is dropped here, but a file that also has an exclusive lock is
        // left out of the packet sent to the lock manager.
        if (t.excl_locks && t.excl_locks[f] == 0) {
            // Checked before writing, so the packet cannot run past the size make_packets gave it.
            if (6 + 2 * (cnt + 1) > t.fp_size)
                return dberr_code(S_SYSERR, 137);
            put16(t.free_pkt + 6 + 2 * cnt, t.lmc_fileids ? t.lmc_fileids[f] : 0);
            ++cnt;
        }
    }
    if (send_free(cnt) != S_OKAY)
        return db_status;
    // Descriptors are reset when everything closes; for a single database termfree removes them
    // from the tables instead.
    if (dbn < 0) {
        for (LOCK_DESCR *d : {t.rec_locks, t.set_locks, t.key_locks}) {
            int n = d == t.rec_locks ? t.size_rt : d == t.set_locks ? t.size_st : t.no_of_keys;
            for (int i = 0; d && i < n; ++i) {
                d[i].fl_type = 0;
                d[i].fl_prev = 0;
                d[i].fl_kept = 0;
            }
        }
    }
    key_reset(t.size_ft);
    return db_status = S_OKAY;
}

// Frees the tables of all databases for a negative dbn, or cuts one database out of the shared
// tables and renumbers whatever pointed behind it. It leaves no_of_dbs alone, which the caller
// adjusts afterwards.
int termfree(int dbn)
{
    TASK &t = db_global;
    if (dbn < 0) {
        d_free(&t.curr_own);
        d_free(&t.curr_mem);
        d_free(&t.co_time);
        d_free(&t.cm_time);
        d_free(&t.cs_time);
        d_free(&t.file_table);
        d_free(&t.record_table);
        d_free(&t.field_table);
        d_free(&t.set_table);
        d_free(&t.member_table);
        d_free(&t.sort_table);
        d_free(&t.key_table);
        // The file lists go before their tables, and the sizes must still be the old ones;
        // dt_iclose therefore calls reset_closed after this.
        free_descr(&t.rec_locks, 0, t.size_rt);
        free_descr(&t.set_locks, 0, t.size_st);
        free_descr(&t.key_locks, 0, t.no_of_keys);
        d_free(&t.rec_locks);
        d_free(&t.set_locks);
        d_free(&t.key_locks);
        d_free(&t.app_locks);
        d_free(&t.excl_locks);
        d_free(&t.kept_locks);
        d_free(&t.lmc_fileids);
        d_free(&t.lock_pkt);
        d_free(&t.free_pkt);
        d_free(&t.desc_map);
        d_free(&t.db_table);
        d_free(&t.rn_table);
        d_free(&t.pgzero);
        d_free(&t.fdtm);
        return db_status = S_OKAY;
    }
    if (dbn >= t.no_of_dbs)
        return dberr_code(S_SYSERR, 155);
    // A copy and not a reference, because db_table itself is cut below while these offsets and
    // sizes are still needed.
    const DB_ENTRY db = t.db_table[dbn];
    // Tables may not yet hold this database's entries when its open failed early.
    auto in = [](int off, int n, int size) { return off + n <= size ? n : (off < size ? size - off : 0); };
    // Clamps each range to what the table holds: offset 10 with 5 entries in a table of 12 gives
    // 2, and an offset at or past the end gives 0.
    int nft = in(db.ft_offset, db.Size_ft, t.size_ft);
    int nrt = in(db.rt_offset, db.Size_rt, t.size_rt);
    int nfd = in(db.fd_offset, db.Size_fd, t.size_fd);
    int nst = in(db.st_offset, db.Size_st, t.size_st);
    int nmt = in(db.mt_offset, db.Size_mt, t.size_mt);
    int nsrt = in(db.srt_offset, db.Size_srt, t.size_srt);
    int nkt = in(db.kt_offset, db.Size_kt, t.size_kt);
    // Its key fields, counted in the part of the field table it holds.
    int nkeys = 0;
    for (int f = db.fd_offset; f < db.fd_offset + nfd; ++f)
        if (t.field_table[f].fd_key != NOKEY)
            ++nkeys;
    // The open failed before these keys were added to the total, so none may be taken off it.
    if (db.key_offset + nkeys > t.no_of_keys)
        nkeys = 0;

    // The file table has one entry more than size_ft, and that entry must move down with the rest.
    int st = cut(&t.file_table, db.ft_offset, nft, t.size_ft + 1);
    if (st == S_OKAY)
        st = cut(&t.record_table, db.rt_offset, nrt, t.size_rt);
    if (st == S_OKAY)
        st = cut(&t.field_table, db.fd_offset, nfd, t.size_fd);
    if (st == S_OKAY)
        st = cut(&t.set_table, db.st_offset, nst, t.size_st);
    if (st == S_OKAY)
        st = cut(&t.member_table, db.mt_offset, nmt, t.size_mt);
    if (st == S_OKAY)
        st = cut(&t.sort_table, db.srt_offset, nsrt, t.size_srt);
    if (st == S_OKAY)
        st = cut(&t.key_table, db.kt_offset, nkt, t.size_kt);
    for (uint32_t **tab : {&t.co_time, &t.cm_time, &t.cs_time})
        if (st == S_OKAY)
            st = cut(tab, db.st_offset, nst, t.size_st);
    if (st == S_OKAY)
        st = cut(&t.curr_own, db.st_offset, nst, t.size_st);
    if (st == S_OKAY)
        st = cut(&t.curr_mem, db.st_offset, nst, t.size_st);
    for (int32_t **tab : {&t.app_locks, &t.excl_locks, &t.kept_locks})
        if (st == S_OKAY)
            st = cut(tab, db.ft_offset, nft, t.size_ft);
    if (st == S_OKAY)
        st = cut(&t.lmc_fileids, db.ft_offset, nft, t.size_ft);
    // Done before the descriptor tables are cut, which would drop the list pointers of the closed
    // database.
    free_descr(&t.rec_locks, db.rt_offset, db.rt_offset + nrt);
    free_descr(&t.set_locks, db.st_offset, db.st_offset + nst);
    free_descr(&t.key_locks, db.key_offset, db.key_offset + nkeys);
    if (st == S_OKAY)
        st = cut(&t.rec_locks, db.rt_offset, nrt, t.size_rt);
    if (st == S_OKAY)
        st = cut(&t.set_locks, db.st_offset, nst, t.size_st);
    if (st == S_OKAY)
        st = cut(&t.key_locks, db.key_offset, nkeys, t.no_of_keys);
    if (st != S_OKAY)
        return db_status = st;

    // The sizes shrink after the cuts, since cut needs the old counts to know how much lies behind
    // the gap.
    t.size_ft = static_cast<int16_t>(t.size_ft - nft);
    t.size_rt = static_cast<int16_t>(t.size_rt - nrt);
    t.size_fd = static_cast<int16_t>(t.size_fd - nfd);
    t.size_st = static_cast<int16_t>(t.size_st - nst);
    t.size_mt = static_cast<int16_t>(t.size_mt - nmt);
    t.size_srt = static_cast<int16_t>(t.size_srt - nsrt);
    t.size_kt = static_cast<int16_t>(t.size_kt - nkt);
    t.no_of_keys -= nkeys;

    // Renumber the entries of the databases behind the closed one.
    for (int r = db.rt_offset; r < t.size_rt; ++r) {
        // The entries have moved down but still hold old indexes: after closing a database with 3
        // files, a record that used file 7 uses file 4.
        t.record_table[r].rt_file = static_cast<int16_t>(t.record_table[r].rt_file - db.Size_ft);
        t.record_table[r].rt_fields = static_cast<int16_t>(t.record_table[r].rt_fields - db.Size_fd);
    }
    for (int f = db.fd_offset; f < t.size_fd; ++f) {
        FIELD_ENTRY &fe = t.field_table[f];
        fe.fd_rec = static_cast<int16_t>(fe.fd_rec - db.Size_rt);
        // Key file and key number mean something for key fields alone; changing them in other
        // fields would alter values that are not indexes.
        if (fe.fd_key != NOKEY) {
            fe.fd_keyfile = static_cast<int16_t>(fe.fd_keyfile - db.Size_ft);
            fe.fd_keyno = static_cast<int16_t>(fe.fd_keyno - nkeys);
            // For a compound key fd_ptr is an index into key_table, so it shifts by the key parts
            // removed.
            if (fe.fd_type == COMKEY)
                fe.fd_ptr = static_cast<int16_t>(fe.fd_ptr - db.Size_kt);
        }
    }
    for (int s = db.st_offset; s < t.size_st; ++s) {
        t.set_table[s].st_own_rt = static_cast<int16_t>(t.set_table[s].st_own_rt - db.Size_rt);
        t.set_table[s].st_members = static_cast<int16_t>(t.set_table[s].st_members - db.Size_mt);
    }
    for (int m = db.mt_offset; m < t.size_mt; ++m) {
        t.member_table[m].mt_record = static_cast<int16_t>(t.member_table[m].mt_record - db.Size_rt);
        t.member_table[m].mt_sort_fld = static_cast<int16_t>(t.member_table[m].mt_sort_fld - db.Size_srt);
    }
    for (int s = db.srt_offset; s < t.size_srt; ++s) {
        t.sort_table[s].se_fld = static_cast<int16_t>(t.sort_table[s].se_fld - db.Size_fd);
        t.sort_table[s].se_set = static_cast<int16_t>(t.sort_table[s].se_set - db.Size_st);
    }
    for (int k = db.kt_offset; k < t.size_kt; ++k) {
        t.key_table[k].kt_key = static_cast<int16_t>(t.key_table[k].kt_key - db.Size_fd);
        t.key_table[k].kt_field = static_cast<int16_t>(t.key_table[k].kt_field - db.Size_fd);
    }
    // The closed database's descriptors are already gone, so a file at or above ft_offset belongs
    // to a later database and moves down by its file count.
    for (LOCK_DESCR *d : {t.rec_locks, t.set_locks, t.key_locks}) {
        int n = d == t.rec_locks ? t.size_rt : d == t.set_locks ? t.size_st : t.no_of_keys;
        for (int i = 0; d && i < n; ++i)
            for (int j = 0; j < d[i].fl_cnt; ++j)
                if (d[i].fl_list[j] >= db.ft_offset)
                    d[i].fl_list[j] = static_cast<int16_t>(d[i].fl_list[j] - db.Size_ft);
    }
    if (t.desc_map)
        for (int i = 0; i <= t.max_desc; ++i) {
            // Open descriptors follow the new file numbers. With ft_offset 5 and 3 files closed, 6
            // becomes -1, 9 becomes 6 and 4 stays.
            int32_t &f = t.desc_map[i].file;
            if (f >= db.ft_offset && f < db.ft_offset + db.Size_ft)
                f = -1;
            else if (f >= db.ft_offset + db.Size_ft)
                f -= db.Size_ft;
        }
    // The later databases are still at their old places here, as db_table is cut just after this
    // loop.
    for (int n = dbn + 1; n < t.no_of_dbs; ++n) {
        DB_ENTRY &e = t.db_table[n];
        e.ft_offset = static_cast<int16_t>(e.ft_offset - db.Size_ft);
        e.rt_offset = static_cast<int16_t>(e.rt_offset - db.Size_rt);
        e.fd_offset = static_cast<int16_t>(e.fd_offset - db.Size_fd);
        e.st_offset = static_cast<int16_t>(e.st_offset - db.Size_st);
        e.mt_offset = static_cast<int16_t>(e.mt_offset - db.Size_mt);
        e.srt_offset = static_cast<int16_t>(e.srt_offset - db.Size_srt);
        e.kt_offset = static_cast<int16_t>(e.kt_offset - db.Size_kt);
        e.key_offset = static_cast<int16_t>(e.key_offset - nkeys);
    }
    // Keep the per-database entries of the tables that the current entries point into.
    if ((st = cut(&t.db_table, dbn, 1, t.no_of_dbs)) != S_OKAY || (st = cut(&t.rn_table, dbn, 1, t.no_of_dbs)) != S_OKAY)
        return db_status = st;
    // The page size is the largest among the remaining databases. The loop stops at no_of_dbs - 1
    // because the caller has not lowered the count yet.
    t.page_size = 0;
    for (int n = 0; n < t.no_of_dbs - 1; ++n)
        if (t.db_table[n].Page_size > t.page_size)
            t.page_size = t.db_table[n].Page_size;
    if (t.lock_pkt && make_packets() != S_OKAY)
        return db_status;
    return db_status = S_OKAY;
}

// Closes database dbn, or every database for -1 (and when it is the only
// one). A transaction still active is abandoned. The task always ends up
// closed; the result is the first failure of the abort or the pages' flush,
// of the files' syncs and closes, or of the lock manager's close, else 0.
int dt_iclose(DB_TASK *task, int dbn)
{
    if (db_enter(-2, task) != S_OKAY)
        return db_status;
    TASK &t = db_global;
    if (!t.dbopen)
        return db_status = S_OKAY;
    if (dbn >= 0 && db_enter(dbn, nullptr) != S_OKAY)
        return db_status;
    ++db_epoch;
    // What a failed flush or sync loses is gone once the cache is cleared.
    int st = t.db_txid[0] ? dt_trabort(nullptr) : dio_flush();
    dio_clear();
    int closed;
    // Closing the only open database takes the other branch, which sets dbn to -1 so that the
    // steps below treat it as a full close.
    if (t.no_of_dbs > 1 && dbn >= 0) {
        closed = close_files(t.db_table[dbn].ft_offset, t.db_table[dbn].ft_offset + t.db_table[dbn].Size_ft);
    } else {
        closed = close_files(0, t.size_ft + 1);
        if (t.ctbl_activ)
            ctbl_free();
        taf_close();
        dbn = -1;
    }
    if (st == S_OKAY)
        st = closed;
    tjf_close();
    // Locks are given back while the file ids, the free packet and the lock manager session still
    // exist; termses and termfree then take them away.
    if (int r = free_dblocks(dbn); r != S_OKAY && st == S_OKAY)
        st = r;
    o_free(dbn);
    key_close(dbn);
    dio_iclose(dbn);
    if (t.db_lockmgr) {
        if (int r = termses(dbn); r != S_OKAY && st == S_OKAY)
            st = r;
    }
    // Runs after the steps above, which still look up the database's files and offsets in these
    // tables.
    termfree(dbn);
    sk_free();
    if (dbn < 0) {
        dio_free();
        reset_closed();
    } else {
        --t.no_of_dbs;
        // Moves the saved database numbers over the gap: after closing database 1, a value of 2
        // becomes 1, 1 becomes 0 and 0 stays.
        for (int32_t *which : {&t.curr_db, &t.set_db}) {
            if (*which == dbn)
                *which = 0;
            else if (*which > dbn)
                --*which;
        }
        // termfree has cut these tables, so the old pointers may no longer be valid and are taken
        // afresh.
        t.curr_db_table = &t.db_table[t.curr_db];
        t.curr_rn_table = &t.rn_table[t.curr_db];
        // The current record goes back to the one kept for the database that is current now.
        t.curr_rec = t.curr_db_table->curr_dbt_rec;
    }
    // The cleanup calls change db_status, so the first failure is stored again before the task
    // state is copied.
    db_status = st;
    // A task other than the built-in one also gets the closed state written to its own context, so
    // that copy does not go on showing open databases.
    if (Quarrytask.v != Orgtask.v)
        *Quarrytask.v = db_global;
    return db_status;
}

int dt_close(DB_TASK *task)
{
    if (db_enter(-2, task) != S_OKAY)
        return db_status;
    if (db_global.dbopen)
        return dt_iclose(task, -1);
    return db_status = S_OKAY;
}

// Closes every file of the open databases, the overflow log and the activity
// file; the databases stay open and files reopen on their next use.
int dt_closeall(DB_TASK *task)
{
    if (db_enter(-2, task) != S_OKAY)
        return db_status;
    if (!db_global.dbopen)
        return db_status = S_OKAY;
    // Stops at size_ft, leaving out the extra entry behind the database files; the overflow log is
    // closed by o_close.
    int st = close_files(0, db_global.size_ft);
    int r = o_close();
    // Each close is carried out whatever the earlier ones returned, and the first failure is the
    // result.
    if (st == S_OKAY)
        st = r;
    r = taf_close();
    if (st == S_OKAY)
        st = r;
    return db_status = st;
}
