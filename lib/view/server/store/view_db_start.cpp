// The view database at start-up, and its dump, load and recovery: made when
// the view asks for a new one, opened when it is idle, rebuilt from a dump
// when a crash left it modified or when it has an older schema, left closed
// while it waits for a load. Every reload ends with two consistency passes:
// view-private inodes against their containers in ".s", then names whose
// object is gone.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "lib/ks/file/fileutl.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/pfm.h"
#include "lib/ks/proc/rt.h"
#include "lib/tbs/tbs_product.h"
#include "lib/view/server/db/tessel_db.h"
#include "lib/view/server/core/store_hooks.h"
#include "lib/view/server/store/view_store.h"
#include "lib/view/server/core/view_state.h"
#include "lib/view/view_msg.h"

namespace {

constexpr const char *NEW_DB = ".new_db";
constexpr const char *POOL = ".s";
constexpr const char *LOST_FOUND = "lost+found";
constexpr int DB_PAGES = 512;
constexpr int DB_SCHEMA = 12;
constexpr int PATH_BUF = 1024;
constexpr int INODE_BATCH = 10;
constexpr uint32_t INVENTORY_BATCH = 8192;
constexpr size_t CONTAINER_BUCKETS = 127;

bool exit_handler_set = false;

// Whether the engine database is open: a dump closes it, a reload leaves it open.
int db_is_up() { return db_open != 0 && cur_db_schema_version == DB_SCHEMA; }

// Beside the state file while a recovery (start-up, retried, or procedure
// 39) is under way: made before the dump, removed when the reload and its
// passes have finished. A start that finds it finishes the recovery; without
// it a dumped database ('d') was dumped on request and waits for a load.
constexpr const char *RECOVERING = DB_RECOVERING_FILE;
// Seconds before the first retry of a failed recovery; each further failure
// doubles the wait, up to RETRY_MAX_SECONDS (never below the first wait).
constexpr const char *RETRY_EV = "VLM_VIEW_RECOVERY_RETRY";
constexpr int RETRY_DEFAULT_SECONDS = 60;
constexpr int RETRY_MAX_SECONDS = 3600;

rt_event *retry_handle = nullptr;
int retry_failures = 0;
// The message that told the operator what the failed recovery means, -1
// when none has: each is told once, another when the failure changes.
int operator_told = -1;
// The last dump step's dumper stopped at a record it could not read: the
// database is damaged and is not served as if it were whole.
bool dumper_found_damage = false;

// The storage directory's path for messages.
const char *view_path()
{
    static char cwd[PATH_BUF];
    if (lensd.view_home != nullptr)
        return lensd.view_home;
    return getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
}

void say(int type, int index, auto... args) { imsg_print(type, &_view_view_msg_table, index, args...); }
void tbs_say(int type, int index, auto... args) { imsg_print(type, &_tbs_cmsg_tbs_msg_table, index, args...); }

void no_memory(int line) { tbs_log_int_error("view", &_view_view_msg_table, VIEW_MSG_NO_MEMORY, __FILE__, line, nullptr); }

// Closes without a word what a failed step left open.
void close_quietly() { (void)db_close_db(); }

// The build-session holds of derived objects do not outlive a server.
void drop_build_sessions()
{
    (void)view_db_rm_build_session(0);
    say(IMSG_OUT, VIEW_MSG_DB_INITIALIZED);
}

void on_exit_close(int, void *) { (void)view_db_close(); }

// The containers that inodes name, by file-system inode number.
struct container_table_t {
    struct entry_t {
        uint64_t ino;
        int32_t dbid;
    };
    std::array<std::vector<entry_t>, CONTAINER_BUCKETS> buckets;

    // The dbid already entered for ino, or 0 after entering it for dbid.
    // Throws std::bad_alloc.
    int32_t enter(uint64_t ino, int32_t dbid)
    {
        std::vector<entry_t> &b = buckets[ino % CONTAINER_BUCKETS];
        for (const entry_t &e : b)
            if (e.ino == ino)
                return e.dbid;
        b.push_back({ino, dbid});
        return 0;
    }
    bool has(uint64_t ino) const
    {
        for (const entry_t &e : buckets[ino % CONTAINER_BUCKETS])
            if (e.ino == ino)
                return true;
        return false;
    }
};

constexpr bool is_private_file_mtype(int32_t mtype)
{
    return mtype == VOB_MTYPE_VIEW_PRIVATE || mtype == VOB_MTYPE_VIEW_DO || mtype == VOB_MTYPE_VIEW_SHARED_DO || mtype == VOB_MTYPE_VIEW_BUILT || mtype == VOB_MTYPE_VIEW_UNSHAREABLE_DO;
}

// "Removed" of pass 1: the inode goes, a file's container into lost+found.
void fsck_remove(int32_t dbid, int type, const char *oid_text, const char *container)
{
    say(IMSG_WARNING, VIEW_MSG_FSCK_INODE_REMOVED, oid_text);
    char moved[PATH_BUF] = "";
    const tbs_status_t st = view_db_inode_delete(nullptr, dbid, type, sizeof moved, moved);
    if (st != 0)
        tbs_say(IMSG_WARNING, TBS_MSG_REMOVE, oid_text, tbs_strerror(st));
    else if (moved[0] != '\0')
        say(IMSG_WARNING, VIEW_MSG_FSCK_MOVED, container, moved);
}

// One inode of pass 1's first phase: 0, or the status that ends the pass.
tbs_status_t fsck_inode(int32_t dbid, container_table_t *table, bool *table_ok)
{
    tbs_oid_t oid{};
    tbs_fstat_db_t fs{};
    int32_t mtype = 0;
    char text[DB_INODE_TEXT_BUF];
    tbs_status_t st = db_inode_read(dbid, nullptr, &oid, &fs, &mtype, nullptr);
    if (st == 0)
        st = db_inode_read_text(dbid, text, sizeof text);
    if (st != 0)
        return st;
    char oid_text[TBS_UUID_STR_LEN];
    tbs_oid_to_str(&oid, oid_text);
    const int type = (int)fs.type;
    switch (type) {
    case TBS_FTYPE_REG:
    case TBS_FTYPE_BLK:
    case TBS_FTYPE_CHR:
    case TBS_FTYPE_FIFO: {
        if (fs.nlink == 0) {
            fsck_remove(dbid, type, oid_text, text);
            return 0;
        }
        if (!is_private_file_mtype(mtype) || text[0] == '\0')
            return 0;
        // Walked beneath the pool: a name leading out of it is refused and
        // the inode kept like any other failure to look.
        struct stat64 sb{};
        if (view_storage_stat(text, &sb) != 0) {
            if (errno == ENOENT) {
                say(IMSG_WARNING, VIEW_MSG_FSCK_MISSING_CLTXT, text, oid_text);
                fsck_remove(dbid, type, oid_text, text);
            }
            return 0; // any other failure to look keeps the inode
        }
        if (!*table_ok)
            return 0;
        try {
            const int32_t first = table->enter((uint64_t)sb.st_ino, dbid);
            if (first != 0)
                say(IMSG_WARNING, VIEW_MSG_FSCK_CLTXT_SHARED, text, (unsigned long)(uint32_t)dbid,
                    (unsigned long)(uint32_t)first);
        } catch (const std::bad_alloc &) {
            no_memory(__LINE__);
            *table_ok = false;
            for (auto &b : table->buckets)
                std::vector<container_table_t::entry_t>().swap(b);
        }
        return 0;
    }
    case TBS_FTYPE_DIR:
        if (text[0] != '\0' && view_storage_remove_dir(text) == 0) {
            if ((st = db_inode_write_text(dbid, "")) != 0)
                return st;
            text[0] = '\0';
        }
        if (mtype == VOB_MTYPE_DIR_ELEM || mtype == VOB_MTYPE_TREE_ELEM) {
            st = db_dir_empty(dbid);
            if (st == TBS_ST_ENOTEMPTY)
                return 0;
            if (st != 0)
                return st;
            char moved[PATH_BUF] = "";
            if ((st = view_db_inode_delete(nullptr, dbid, type, sizeof moved, moved)) != 0)
                tbs_say(IMSG_WARNING, TBS_MSG_REMOVE, oid_text, tbs_strerror(st));
            return 0;
        }
        if (is_private_file_mtype(mtype) && fs.nlink < 2)
            fsck_remove(dbid, type, oid_text, text);
        return 0;
    case TBS_FTYPE_LNK:
        if (fs.nlink == 0)
            fsck_remove(dbid, type, oid_text, text);
        return 0;
    default:
        fsck_remove(dbid, type, oid_text, text);
        return 0;
    }
}

// Pass 1's second phase: every file in a subdirectory of ".s" that no inode
// names goes to lost+found. TBS_ST_LENSD_ERROR when ".s" cannot be read.
tbs_status_t fsck_orphans(const container_table_t &table)
{
    DIR *pool = opendir(POOL);
    if (pool == nullptr) {
        tbs_say(IMSG_ERROR, TBS_MSG_OPEN_DIR, POOL, strerror(errno));
        return TBS_ST_LENSD_ERROR;
    }
    // The subdirectories first: moving files changes none of them.
    std::vector<std::string> subdirs;
    for (;;) {
        errno = 0;
        const dirent *d = readdir(pool);
        if (d == nullptr) {
            if (errno != 0)
                tbs_say(IMSG_ERROR, TBS_MSG_READ_DIR, POOL, strerror(errno));
            break;
        }
        if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0 || strcmp(d->d_name, LOST_FOUND) == 0)
            continue;
        struct stat64 sb{};
        const std::string path = std::string(POOL) + "/" + d->d_name;
        if (fileutl_stat(path.c_str(), 0, &sb) != 0) {
            tbs_say(IMSG_ERROR, TBS_MSG_ACCESS, path.c_str(), strerror(errno));
            continue;
        }
        if (S_ISDIR(sb.st_mode))
            subdirs.emplace_back(d->d_name);
    }
    closedir(pool);

    for (const std::string &sub : subdirs) {
        const std::string path = std::string(POOL) + "/" + sub;
        DIR *dir = opendir(path.c_str());
        if (dir == nullptr) {
            tbs_say(IMSG_ERROR, TBS_MSG_OPEN_DIR, path.c_str(), strerror(errno));
            continue;
        }
        std::vector<std::string> orphans;
        for (;;) {
            errno = 0;
            const dirent *d = readdir(dir);
            if (d == nullptr) {
                if (errno != 0)
                    tbs_say(IMSG_ERROR, TBS_MSG_READ_DIR, path.c_str(), strerror(errno));
                break;
            }
            if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0)
                continue;
            if (table.has((uint64_t)d->d_ino))
                continue;
            // Some file systems list other numbers than stat gives: only the
            // file's own inode number makes it an orphan.
            struct stat64 sb{};
            if (fstatat64(dirfd(dir), d->d_name, &sb, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT)
                    tbs_say(IMSG_ERROR, TBS_MSG_ACCESS, (path + "/" + d->d_name).c_str(), strerror(errno));
                continue;
            }
            if (!table.has((uint64_t)sb.st_ino))
                orphans.emplace_back(d->d_name);
        }
        closedir(dir);
        for (const std::string &leaf : orphans) {
            const std::string from = path + "/" + leaf;
            char moved[PATH_BUF];
            // A file gone meanwhile is passed over; other failures were reported.
            if (view_storage_move_to_lost_found(from.c_str(), moved, sizeof moved) == 0)
                say(IMSG_WARNING, VIEW_MSG_FSCK_MOVED, from.c_str(), moved);
        }
    }
    return 0;
}

} // namespace

// View-private inodes against their containers: inodes without links or
// without their container go (a container into lost+found), then files in
// the pool that no inode names go to lost+found. 0 or the status that ended
// the pass.
tbs_status_t fsck_pass_1(void)
{
    container_table_t *table = new (std::nothrow) container_table_t;
    bool table_ok = table != nullptr;
    if (!table_ok)
        no_memory(__LINE__);
    container_table_t empty_table;

    tbs_status_t st = db_trans_start(1);
    if (st != 0) {
        delete table;
        return st;
    }
    int32_t vob_dbid = VIEW_DB_INODE_OFFSET;
    tbs_oid_t resume = TBS_OID_NULL;
    for (;;) {
        int32_t dbids[INODE_BATCH];
        int n = 0;
        if ((st = db_inode_inventory(vob_dbid, &resume, dbids, INODE_BATCH, &n, 0)) != 0 || n == 0)
            break;
        // Resume after the last inode of the batch, read before any of them goes.
        if ((st = db_inode_read(dbids[n - 1], nullptr, &resume, nullptr, nullptr, &vob_dbid)) != 0)
            break;
        for (int i = 0; i < n && st == 0; i++)
            st = fsck_inode(dbids[i], table_ok ? table : &empty_table, &table_ok);
        if (st != 0)
            break;
    }
    // Containers moved aside go back should the pass not commit; the
    // removals it made are done before the pool is looked at.
    if ((st = view_db_write_end(st)) == 0 && table_ok) {
        view_storage_removals_wait();
        st = fsck_orphans(*table);
    }
    delete table;
    return st;
}

// Names that refer to no object and are no white-out go, their directory
// shrinking by the name's length + 43. 0 or the first failure.
tbs_status_t fsck_pass_2(void)
{
    std::vector<char> buf(INVENTORY_BATCH);
    view_db_trans trans(view_db_trans::PLAIN);
    tbs_status_t st = trans.start(1);
    if (st != 0)
        return st;
    uint32_t offset = 0;
    int end = 0;
    while (st == 0 && !end) {
        uint32_t next = 0, bytes = 0;
        if ((st = db_inventory(offset, nullptr, nullptr, 0, INVENTORY_BATCH, buf.data(), &next, &bytes, &end)) != 0)
            break;
        for (uint32_t at = 0; st == 0 && at + DB_INVENTORY_HEADER <= bytes;) {
            db_inventory_rec_t rec;
            memcpy(&rec, buf.data() + at, sizeof rec);
            const uint32_t size = db_inventory_rec_size(rec.name_len);
            if (size == 0 || at + size > bytes)
                break;
            const char *name = buf.data() + at + DB_INVENTORY_HEADER;
            at += size;
            if (!tbs_oid_eq(&rec.obj_oid, &TBS_OID_NULL) ||
                (rec.flags & DB_NAME_WHITEOUT_BITS) != 0)
                continue;
            int32_t vob = 0, dir = 0, gone = 0;
            tbs_fstat_db_t fs{};
            if ((st = db_vob_lookup(&rec.replica_uuid, &vob)) != 0 || (st = db_inode_lookup(vob, &rec.dir_oid, &dir)) != 0 ||
                (st = db_inode_read(dir, nullptr, nullptr, &fs, nullptr, nullptr)) != 0 ||
                (st = db_dir_entry_delete(dir, name, 0, &gone)) != 0)
                break;
            const uint64_t drop = (uint64_t)rec.name_len + DB_DIR_ENTRY_SIZE_EXTRA;
            fs.size = (uint64_t)fs.size > drop ? (uint64_t)fs.size - drop : 0;
            st = db_inode_rewrite(dir, &fs);
        }
        offset = next;
    }
    return trans.end(st);
}

namespace {

// What follows the loading of the dump files: both passes and the release
// of config records nothing holds any more. The first failure ends it.
tbs_status_t finish_reload()
{
    tbs_status_t st = fsck_pass_1();
    if (st == 0)
        st = fsck_pass_2();
    view_db_trans trans(view_db_trans::PLAIN);
    if (st == 0 && (st = trans.start(1)) == 0)
        st = trans.end(db_fsck_crs());
    return st;
}

// The dump files into a new database, then finish_reload.
tbs_status_t reload()
{
    tbs_status_t st = db_load_db();
    return st != 0 ? st : finish_reload();
}

// Runs one step of a recovery with asynchronous signals deferred: a SIGTERM
// ends the process only between steps, where the next start resumes (a
// step's end may therefore not return).
tbs_status_t deferring_signals(tbs_status_t (*step)(void *), void *arg)
{
    pfm_inhibited hold;
    return step(arg);
}

// The dump step: the dumper's run and the move of "db" aside. After a whole
// dump the moved directory becomes the database the reload replaces, which
// the reload reads for its generations and then removes; it stays under its
// own name (named in the dump's warning) when the dump passed over records.
tbs_status_t dump_step(void *)
{
    char moved[PATH_BUF] = "";
    const tbs_status_t st = db_dump_db(moved, sizeof moved);
    dumper_found_damage = st != 0 && db_dump_unreadable();
    // Not set aside (said), it stays as a kept dump, which the reload reads too.
    if (st == 0 && moved[0] != '\0')
        (void)db_set_aside(moved);
    return st;
}

tbs_status_t reload_step(void *) { return reload(); }
tbs_status_t finish_step(void *) { return finish_reload(); }

// Brings the database from the state read last to a reloaded one: a
// modified database is synced first, an idle or new one is rebuilt only
// with force (else TBS_ST_DIR_NOT_SELECTED), a damaged one is dumped first.
// The recovery mark is made before anything moves and removed once the reload
// has finished, so a start after any interruption finishes what was begun.
tbs_status_t recovery_step(int force)
{
    // A stop ends the process between the steps (the raise passes through
    // here); the log says so, as the next start resumes what was begun.
    struct cut_short_note_t {
        int exceptions = std::uncaught_exceptions();
        ~cut_short_note_t()
        {
            if (std::uncaught_exceptions() > exceptions)
                pfm_end_in_destructor(exceptions,
                                      [] { say(IMSG_WARNING, VIEW_MSG_DB_RECOVERY_CUT_SHORT, view_path()); });
        }
    } note;
    tbs_status_t st = 0;
    switch (db_state_get()) {
    case db_state_t::modified:
        if ((st = db_state_purify()) != 0)
            return st;
        [[fallthrough]];
    case db_state_t::idle:
    case db_state_t::created:
        if (!force)
            return TBS_ST_DIR_NOT_SELECTED;
        [[fallthrough]];
    case db_state_t::empty:
    case db_state_t::recovery:
        if ((st = db_marker_make(RECOVERING)) != 0)
            return st;
        st = deferring_signals(dump_step, nullptr);
        if (st != 0 && st != TBS_ST_OK_WITH_EXCEPTION)
            return st;
        [[fallthrough]];
    case db_state_t::dumped:
        if ((st = db_marker_make(RECOVERING)) != 0)
            return st;
        if ((st = deferring_signals(reload_step, nullptr)) != 0)
            return st;
        // Left behind, the mark only makes the next start run the passes again.
        (void)db_marker_remove(RECOVERING);
        return 0;
    case db_state_t::unknown:
        break;
    }
    tbs_log_int_error("view", &_view_view_msg_table, VIEW_MSG_DB_BAD_STATE, "lib/view/server/view_db", 2907, nullptr,
                      db_state_read_letter());
    return TBS_ST_LENSD_ERROR;
}

int retry_first_seconds()
{
    const char *ev = getenv(RETRY_EV);
    const long n = ev != nullptr ? strtol(ev, nullptr, 10) : 0;
    return n > 0 && n <= RETRY_MAX_SECONDS ? (int)n : RETRY_DEFAULT_SECONDS;
}

// The wait before the next retry, after `failures` failed recoveries.
int retry_seconds(int failures)
{
    const int first = retry_first_seconds();
    long wait = first;
    for (int i = 1; i < failures && wait < RETRY_MAX_SECONDS; i++)
        wait *= 2;
    return (int)(wait > RETRY_MAX_SECONDS && first < RETRY_MAX_SECONDS ? RETRY_MAX_SECONDS : wait);
}

void retry_recovery(void *);

// After a failed recovery: the database is served read-only when it is
// there whole (the state 'r' refuses every write), else left closed, and
// every request that needs it is refused (view_db_unavailable); a database
// its dumper could not read whole is damaged and stays closed too. The
// recovery is retried on a timer, so that mending the cause (freeing space,
// restoring the damaged files) is enough. What this means is told once per
// process.
void recovery_failed()
{
    say(IMSG_ERROR, VIEW_MSG_DB_RECOVERY_FAILED, view_path());
    bool readable = false;
    if (!dumper_found_damage && db_state_file_open() == 0 && db_state_get() != db_state_t::dumped &&
        !db_dump_pending()) {
        // A failure after the load (a pass) leaves a whole database: 'r'
        // keeps it from changes until the retry rebuilds it.
        if (db_state_get() == db_state_t::recovery || db_state_change(db_state_t::recovery) == 0)
            readable = db_is_up() || db_open_db(0, DB_PAGES) == 0;
    }
    if (!readable && db_open)
        close_quietly();
    if (retry_handle == nullptr) {
        retry_failures++;
        const int wait = retry_seconds(retry_failures);
        retry_handle = rt_sched(retry_recovery, nullptr, wait);
        const int meaning = readable              ? VIEW_MSG_DB_RECOVERY_READ_ONLY
                            : dumper_found_damage ? VIEW_MSG_DB_RECOVERY_DAMAGED
                                                  : VIEW_MSG_DB_RECOVERY_UNAVAILABLE;
        if (operator_told != meaning) {
            operator_told = meaning;
            say(IMSG_ERROR, meaning, wait);
        }
    }
}

// After a successful recovery step: the database open, the build-session
// holds dropped, the retries over. A database that does not open is no
// recovery: its status, closed, nothing said and the retries as they were.
tbs_status_t recovery_succeeded()
{
    const tbs_status_t st = db_open_db(0, DB_PAGES);
    if (st != 0 && st != TBS_ST_VIEWDB_NEEDS_REFORMAT) {
        close_quietly();
        return st;
    }
    say(IMSG_WARNING, VIEW_MSG_DB_RECOVERY_SUCCEEDED, view_path());
    if (retry_handle != nullptr) {
        rt_unsched(retry_handle);
        retry_handle = nullptr;
    }
    retry_failures = 0;
    operator_told = -1;
    dumper_found_damage = false;
    drop_build_sessions();
    return 0;
}

// The timer of a failed recovery: runs it again unless it is no longer due
// (a load or recover request succeeded meanwhile, or a dump made on request
// waits for its load).
void retry_recovery(void *)
{
    retry_handle = nullptr;
    if (db_state_file_open() != 0) {
        recovery_failed();
        return;
    }
    const db_state_t state = db_state_get();
    const bool resume = state == db_state_t::dumped && db_marker_present(RECOVERING);
    if (state != db_state_t::recovery && !resume && !db_dump_pending())
        return;
    if (state != db_state_t::recovery && state != db_state_t::dumped && db_state_change(db_state_t::recovery) != 0) {
        recovery_failed();
        return;
    }
    store_upkeep().all_stale(); // the objects it holds name the database being rebuilt
    // A database that does not reopen is retried as a failed recovery is.
    if (recovery_step(0) != 0 || recovery_succeeded() != 0)
        recovery_failed();
}

} // namespace

int view_db_is_open(void) { return db_is_up(); }

int view_db_unavailable(void)
{
    return !db_is_up() && db_state_get() != db_state_t::empty && db_state_get() != db_state_t::created;
}

tbs_status_t view_db_init_int(int *created)
{
    *created = 0;
    tbs_status_t st = db_state_file_open();
    if (st != 0)
        return st;
    db_state_t state = db_state_get();
    if (state == db_state_t::empty) {
        if (access(NEW_DB, F_OK) != 0)
            return 0;
        if (unlink(NEW_DB) != 0) {
            tbs_say(IMSG_ERROR, TBS_MSG_REMOVE, NEW_DB, strerror(errno));
            return TBS_ST_LENSD_ERROR;
        }
        if ((st = db_state_change(db_state_t::created)) != 0)
            return st;
        state = db_state_t::created;
    }
    // A reload that was cut off leaves "db" incomplete whatever the state
    // was changed to since: it is recovered, never opened as it is.
    if ((state == db_state_t::idle || state == db_state_t::modified) && db_marker_present(DB_LOADING_FILE)) {
        if ((st = db_state_change(db_state_t::recovery)) != 0)
            return st;
        state = db_state_t::recovery;
    }
    switch (state) {
    case db_state_t::dumped:
        if (!db_marker_present(RECOVERING)) {
            // Dumped on request: it waits for an explicit load, said at every start.
            say(IMSG_WARNING, VIEW_MSG_DB_DUMP_WAITS, view_path(), view_path(), RECOVERING);
            return 0;
        }
        say(IMSG_WARNING, VIEW_MSG_DB_RECOVERY_RESUMED, view_path());
        if (recovery_step(0) != 0) {
            recovery_failed();
            return 0;
        }
        return recovery_succeeded();
    case db_state_t::created:
        if ((st = db_init_schema(DB_SCHEMA)) != 0 || (st = db_open_db(0, DB_PAGES)) != 0 ||
            (st = db_init_db()) != 0) {
            close_quietly();
            return st;
        }
        *created = 1;
        st = db_state_change(db_state_t::modified);
        say(IMSG_OUT, VIEW_MSG_DB_INITIALIZED);
        return st;
    case db_state_t::idle:
        st = db_open_db(0, DB_PAGES);
        if (st == TBS_ST_VIEWDB_NEEDS_REFORMAT) {
            say(IMSG_WARNING, VIEW_MSG_DB_REFORMATTING, view_path());
            if (recovery_step(1) != 0) {
                say(IMSG_ERROR, VIEW_MSG_DB_REFORMAT_FAILED, view_path());
                close_quietly();
                return TBS_ST_VIEWDB_NEEDS_REFORMAT;
            }
            st = db_open_db(0, DB_PAGES);
        }
        if (st != 0) {
            close_quietly();
            return st;
        }
        if (db_marker_present(RECOVERING)) {
            // The dump was loaded but the passes after it may not have run.
            say(IMSG_WARNING, VIEW_MSG_DB_RECOVERY_RESUMED, view_path());
            if (deferring_signals(finish_step, nullptr) != 0) {
                recovery_failed();
                return 0;
            }
            (void)db_marker_remove(RECOVERING); // left, the next start runs the passes again
            return recovery_succeeded();
        }
        drop_build_sessions();
        return 0;
    case db_state_t::modified:
        // Recorded first, so that a crash during the recovery repeats it.
        if ((st = db_state_change(db_state_t::recovery)) != 0)
            return st;
        [[fallthrough]];
    case db_state_t::recovery:
        say(IMSG_WARNING, VIEW_MSG_DB_RECOVERY_NEEDED, view_path());
        if (recovery_step(0) != 0) {
            recovery_failed();
            return 0; // the server runs on, read-only or refusing what needs the database
        }
        return recovery_succeeded();
    case db_state_t::empty: // handled above
    case db_state_t::unknown:
        break;
    }
    say(IMSG_ERROR, VIEW_MSG_DB_BAD_STATE, db_state_read_letter());
    return TBS_ST_LENSD_ERROR;
}

tbs_status_t view_db_init(void *ignored, int *created)
{
    db_state_set_idle_wait(view_storage_removals_wait);
    db_keep_private();
    const tbs_status_t st = view_db_init_int(created);
    if (st == 0)
        view_db_sched_scrubber();
    if (!exit_handler_set) {
        exit_handler_set = true;
        (void)pfm_on_exit(on_exit_close, nullptr);
    }
    return st;
}

tbs_status_t view_db_close(void)
{
    if (!db_open) {
        (void)db_state_file_close(); // nothing open to lose
        return 0;
    }
    const tbs_status_t st = db_close_db();
    if (st == 0)
        say(IMSG_OUT, VIEW_MSG_DB_CLOSED);
    return st;
}

tbs_status_t view_db_reset(void)
{
    // A close that failed leaves the database closed all the same: it is
    // opened again, so that the view goes on serving, and the close's
    // failure is the answer.
    const tbs_status_t closed = view_db_close();
    int created = 0;
    const tbs_status_t opened = view_db_init_int(&created);
    return closed != 0 ? closed : opened;
}

tbs_status_t view_db_get_mtime(time_t *time)
{
    int32_t seconds = 0;
    const tbs_status_t st = db_get_mtime(&seconds);
    if (st == 0)
        *time = seconds;
    return st;
}

tbs_status_t view_dump(int force)
{
    tbs_status_t st = db_state_file_open();
    if (st != 0)
        return st;
    // Dump files that wait for their load are never written over.
    if (db_state_get() == db_state_t::dumped || db_dump_pending())
        return TBS_ST_EEXIST;
    if (!force) {
        int schema = 0;
        if (db_read_schema(&schema) != 0)
            return TBS_ST_LENSD_ERROR;
        if (schema == DB_SCHEMA)
            return TBS_ST_DIR_NOT_SELECTED;
    }
    char moved[PATH_BUF] = "";
    st = db_dump_db(moved, sizeof moved);
    // A dump that passed over records is still a dump: the moved database
    // stays, and the dump's warning names it.
    if (st != 0 && st != TBS_ST_OK_WITH_EXCEPTION)
        return st;
    say(IMSG_WARNING, VIEW_MSG_DB_DUMP_SUCCEEDED, view_path(), moved);
    if (moved[0] != '\0')
        say(IMSG_WARNING_CONT, VIEW_MSG_DB_DUMP_KEPT, view_path(), moved);
    return 0;
}

namespace {

// What a load or recovery does first: the caches emptied (the database is
// about to be rebuilt), the state file read. 0, or the read's failure.
tbs_status_t rebuild_begin(void)
{
    store_upkeep().all_stale();
    return db_state_file_open();
}

} // namespace

tbs_status_t view_load(int force)
{
    tbs_status_t st = rebuild_begin();
    if (st != 0)
        return st;
    if (!force && db_state_get() != db_state_t::dumped)
        return TBS_ST_ENOENT;
    if ((st = deferring_signals(reload_step, nullptr)) != 0)
        return st;
    // A load finishes a recovery that waited for one too.
    (void)db_marker_remove(RECOVERING);
    say(IMSG_WARNING, VIEW_MSG_DB_LOAD_SUCCEEDED, view_path());
    return 0;
}

tbs_status_t view_recover(int force)
{
    tbs_status_t st = rebuild_begin();
    if (st != 0)
        return st;
    st = recovery_step(force);
    // Cut off after the database was closed: served as after a failed
    // start-up recovery, and retried.
    if (st != 0 && !db_is_up())
        recovery_failed();
    return st;
}
