// The view database's open, initialisation and close: the "db" directory and
// its schema files, the engine task, the config-record file, the initial
// records of a new database, and the report of failed engine calls.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "lib/ks/file/fileutl.h"
#include "lib/ks/mem/strutl.h"
#include "lib/ks/proc/date.h"
#include "lib/ks/proc/ks_product.h"
#include "lib/platform/fileutl_cp.h"
#include "lib/tbs/tbs_fstat.h"
#include "lib/tbs/tbs_product.h"
#include "lib/view/server/db/tessel_int.h"
#include "lib/view/server/db/tessel_schema_10.h"

DB_TASK view_db_task{};
int db_open = 0;
tbs_status_t db_open_fail_st = 0;
int cur_db_schema_version = -1;
int db_cr_file_fd = -1;

const tbs_oid_t AUTOMATIC_LOAD_SCOPE_OID = {0x7435cff0, 0x95a8, 0x11e3, 0, 0, {0, 0, 0, 0, 0, 0}};
const tbs_oid_t OVERRIDE_HIDDEN_LOAD_SCOPE_OID = {0x84e1d1c9, 0xe421, 0x11e4, 0, 0, {0, 0, 0, 0, 0, 0}};

namespace {

constexpr size_t PATH_SIZE = 1024;
constexpr int MIN_PAGES = 64;
constexpr int MAX_PAGES = 32766;
// Pages of the page cache that go to the overflow log's index pages.
constexpr int INDEX_PAGES = 4;
// Flags of the schema-file copies: replace, synced, source's mode, atomic.
constexpr int SCHEMA_COPY_FLAGS = FILEUTL_CP_REPLACE | FILEUTL_CP_SYNC | FILEUTL_CP_KEEP_MODE | FILEUTL_CP_ATOMIC;
static_assert(SCHEMA_COPY_FLAGS == 0x2205);

const char *const CR_FILE_PATH = DB_STG_DIR "/" DB_CR_FILE;

void tbs_error(int index, const char *name, int err)
{
    imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, index, name, imsg_strerror(err));
}

// Reads the schema number file at path; the messages and statuses of
// db_read_schema.
tbs_status_t read_schema(int *schema, const char *path = DB_SCHEMA_PATH)
{
    FILE *f = fopen(path, "re");
    if (f == nullptr) {
        int err = errno;
        tbs_error(TBS_MSG_OPEN_FILE, path, err);
        return tbs_errno2status(err);
    }
    errno = 0;
    tbs_status_t st = 0;
    if (fscanf(f, "%d", schema) != 1) {
        if (errno != 0)
            tbs_error(TBS_MSG_READ_FILE, path, errno);
        else
            imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_READ_FILE, path, tbs_strerror(TBS_ST_ERROR));
        st = TBS_ST_ERROR;
    }
    if (fclose(f) != 0 && st == 0) {
        tbs_error(TBS_MSG_CLOSE_FILE, path, errno);
        st = TBS_ST_ERROR;
    }
    return st;
}

// The page count after VLM_VIEW_CACHE_SIZE_EV: one decimal integer replaces
// the caller's value, clamped to 64..32766; any other text leaves it.
int cache_pages(int pages)
{
    const char *ev = getenv("VLM_VIEW_CACHE_SIZE_EV");
    int n;
    char extra;
    if (ev == nullptr || sscanf(ev, "%d %c", &n, &extra) != 1)
        return pages;
    return n < MIN_PAGES ? MIN_PAGES : n > MAX_PAGES ? MAX_PAGES : n;
}

// Makes the task and opens the engine database of directory dir in one-user
// mode, retrying with half the cache while memory runs short; `options`
// (dt_on_opt bits) are set before the open. Failures are reported.
tbs_status_t open_engine(DB_TASK *task, const char *dir, int pages, int options = 0)
{
    int st = dt_opentask(task);
    if (st != S_OKAY)
        return tessel_err("D_OPENTASK", DB_NAME, st);
    tbs_status_t result = db_chk(dt_dbwdir(dir, task), "D_DBWDIR", DB_NAME);
    if (result == 0 && options != 0)
        result = db_chk(dt_on_opt(options, task), "D_ON_OPT", DB_NAME);
    while (result == 0) {
        st = d_setpages(pages - INDEX_PAGES, INDEX_PAGES);
        if (st != S_OKAY) {
            result = tessel_err("D_SETPAGES", DB_NAME, st);
            break;
        }
        st = dt_open(DB_NAME, "o", task);
        if (st == S_OKAY)
            return 0;
        if (st != S_NOMEMORY || (pages >> 1) < MIN_PAGES) {
            result = tessel_err("D_OPEN", DB_NAME, st);
            break;
        }
        pages >>= 1;
    }
    // The next open starts over with a task of its own.
    (void)dt_closetask(task); // nothing is open: it only frees
    return result;
}

// Copies one schema file of the product into "db".
tbs_status_t copy_schema_file(const char *server_dir, const char *name, const char *to)
{
    char from[PATH_SIZE];
    if (strutl_concat(from, sizeof from, 3, server_dir, "/", name) != 0) {
        tbs_log_int_error(TESSEL_SUBSYS, &_tbs_cmsg_tbs_msg_table, TBS_MSG_BUFFER_SMALL, __FILE__, __LINE__, nullptr);
        return TBS_ST_LENSD_ERROR;
    }
    if (fileutl_cp(from, to, SCHEMA_COPY_FLAGS) != 0) {
        const int err = errno;
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_COPY, from, to, imsg_strerror(err));
        if (err == ENOENT)
            ks_product_dir_explain(); // most often a first start without VELLUMHOME
        return TBS_ST_LENSD_ERROR;
    }
    return 0;
}

tbs_status_t load_scope_create(const tbs_oid_t *oid, const char *name)
{
    db_load_scope_t ls{};
    ls.uuid = TBS_UUID_NULL;
    ls.oid = *oid;
    ls.name_ovfl = 0;
    ls.name_hash = (int32_t)db_hash_name(name);
    ls.word = 0;
    ls.flags = 1;
    ls.name_len = (uint16_t)strlen(name);
    memcpy(ls.name, name, ls.name_len);
    return db_chk(dt_fillnew(DB_LOAD_SCOPE, &ls, &view_db_task, VDB), "D_FILLNEW", "DB_LOAD_SCOPE");
}

// Creates a record and connects it to a set owned by the system record.
tbs_status_t system_member_create(int rectype, const void *rec, const char *rec_name, int set, const char *set_name)
{
    tbs_status_t st = db_chk(dt_fillnew(rectype, rec, &view_db_task, VDB), "D_FILLNEW", rec_name);
    if (st == 0)
        st = db_chk(dt_connect(set, &view_db_task, VDB), "D_CONNECT", set_name);
    return st;
}

tbs_status_t initial_records()
{
    db_cr_free_t free_space{db_u64_make(0x7FFFFFFFFFFFFFFFull), db_u64_make(0)};
    tbs_status_t st = db_chk(dt_fillnew(DB_CR_FREE, &free_space, &view_db_task, VDB), "D_FILLNEW", "DB_CR_FREE");
    if (st != 0)
        return st;
    db_ws_frz_state_t state{0, 1};
    st = system_member_create(DB_WS_FRZ_STATE, &state, "DB_WS_FRZ_STATE", WS_FRZ_STATES, "WS_FRZ_STATES");
    if (st == 0)
        st = load_scope_create(&AUTOMATIC_LOAD_SCOPE_OID, "Automatic");
    if (st == 0)
        st = load_scope_create(&OVERRIDE_HIDDEN_LOAD_SCOPE_OID, "Override-Hidden");
    if (st != 0)
        return st;
    struct timeval now;
    date_get_timeval(&now);
    db_ws_frz_gn_t gn{1, {(int32_t)now.tv_sec, (int32_t)now.tv_usec}, 0};
    return system_member_create(DB_WS_FRZ_GN, &gn, "DB_WS_FRZ_GN", WS_FRZ_GNS, "WS_FRZ_GNS");
}

} // namespace

tbs_status_t tessel_err(const char *operation, const char *object, int engine_status)
{
    int err = errno;
    if (err != ENOENT)
        imsg_print(IMSG_ERROR, &_tessel_db_view_msg_table, TESSEL_MSG_INTERNAL, operation, object, engine_status,
                   imsg_strerror(err));
    else if (strcmp(object, DB_NAME) != 0)
        imsg_print(IMSG_ERROR, &_tessel_db_view_msg_table, TESSEL_MSG_NO_COMPONENT, object, operation);
    else
        imsg_print(IMSG_ERROR, &_tessel_db_view_msg_table, TESSEL_MSG_NO_DB, operation);
    errno = err;
    if (engine_status == S_NOSPACE)
        return tbs_errno2status(ENOSPC);
    if ((engine_status == S_BADWRITE || engine_status == S_BADREAD) && (err == EIO || err == EROFS))
        return tbs_errno2status(err);
    return TBS_ST_LENSD_ERROR;
}

tbs_status_t db_mkdb_dir(void)
{
    if (access(DB_DIR_NAME, F_OK) == 0)
        return 0;
    if (errno != ENOENT) {
        tbs_error(TBS_MSG_ACCESS, DB_DIR_NAME, errno);
        return TBS_ST_LENSD_ERROR;
    }
    if (mkdir(DB_DIR_NAME, 0700) != 0) {
        tbs_error(TBS_MSG_MKDIR, DB_DIR_NAME, errno);
        return TBS_ST_LENSD_ERROR;
    }
    return 0;
}

tbs_status_t db_init_schema(int schema)
{
    if (db_mkdb_dir() != 0)
        return TBS_ST_LENSD_ERROR;
    char server_dir[PATH_SIZE];
    tbs_product_server_dir(server_dir, nullptr);
    // The product directory comes back cut at the buffer's size.
    if (strlen(server_dir) >= PATH_SIZE - 1) {
        tbs_log_int_error(TESSEL_SUBSYS, &_tbs_cmsg_tbs_msg_table, TBS_MSG_BUFFER_SMALL, __FILE__, __LINE__, nullptr);
        return TBS_ST_LENSD_ERROR;
    }
    if (copy_schema_file(server_dir, DB_SCHEMA_FILE, DB_SCHEMA_PATH) != 0 ||
        copy_schema_file(server_dir, DB_DICT_FILE, DB_DICT_PATH) != 0)
        return TBS_ST_LENSD_ERROR;
    struct stat64 st;
    if (fileutl_stat(DB_DICT_PATH, 0, &st) != 0) {
        tbs_error(TBS_MSG_ACCESS, DB_DICT_PATH, errno);
        return TBS_ST_LENSD_ERROR;
    }
    if (chmod(DB_DICT_PATH, 0640) != 0) {
        tbs_error(TBS_MSG_CHMOD, DB_DICT_PATH, errno);
        return TBS_ST_LENSD_ERROR;
    }
    return db_set_schema_version(schema) == 0 ? 0 : TBS_ST_LENSD_ERROR;
}

tbs_status_t db_set_schema_version(int schema)
{
    FILE *f = fopen(DB_SCHEMA_PATH, "we");
    if (f == nullptr) {
        int err = errno;
        tbs_error(TBS_MSG_OPEN_FILE, DB_SCHEMA_PATH, err);
        return tbs_errno2status(err);
    }
    if (fprintf(f, "%d", schema) < 0 || fflush(f) != 0) {
        tbs_error(TBS_MSG_WRITE_FILE, DB_SCHEMA_PATH, errno);
        fclose(f);
        return TBS_ST_ERROR;
    }
    if (fclose(f) != 0) {
        tbs_error(TBS_MSG_CLOSE_FILE, DB_SCHEMA_PATH, errno);
        return TBS_ST_ERROR;
    }
    return 0;
}

tbs_status_t db_read_schema(int *schema) { return read_schema(schema); }

tbs_status_t db_gen_high(const char *dir, int32_t *high)
{
    // The view's own database is closed: the engine's caches are free for
    // this one.
    PFM_ASSERT(!db_open);
    char schema_path[PATH_SIZE];
    if ((size_t)snprintf(schema_path, sizeof schema_path, "%s/%s", dir, DB_SCHEMA_FILE) >= sizeof schema_path)
        return TBS_ST_ENAMETOOLONG;
    int schema = 0;
    tbs_status_t st = read_schema(&schema, schema_path);
    // Repository records are laid out alike in every schema from 10 on.
    if (st == 0 && (schema < db10::DB_SCHEMA_VERSION || schema > DB_SCHEMA_VERSION)) {
        imsg_print(IMSG_ERROR, &_tessel_db_view_msg_table, TESSEL_MSG_WRONG_SCHEMA, schema, DB_SCHEMA_VERSION);
        st = TBS_ST_VIEWDB_NEEDS_REFORMAT;
    }
    DB_TASK task{};
    // Read only: nothing of that database changes, not even its activity file.
    if (st == 0)
        st = open_engine(&task, dir, MIN_PAGES, READONLY);
    if (st != 0)
        return st;
    int32_t top = INT32_MIN;
    int found = dt_recfrst(DB_VOB, &task, VDB);
    for (; found == S_OKAY; found = dt_recnext(&task, VDB)) {
        int32_t gen = 0;
        if (const int read = dt_crread(VOB_GEN_NUM, &gen, &task, VDB); read != S_OKAY) {
            st = tessel_err("D_CRREAD", "VOB_GEN_NUM", read);
            break;
        }
        top = std::max(top, gen);
    }
    if (st == 0 && found != S_NOTFOUND)
        st = tessel_err("D_RECNEXT", "DB_VOB", found);
    (void)dt_close(&task);     // nothing was changed: nothing to lose
    (void)dt_closetask(&task); // closed above: it only frees
    if (st == 0)
        *high = top;
    return st;
}

tbs_status_t db_open_db(int quiet, int pages, const db_schema_accept_t &accept)
{
    pages = cache_pages(pages);
    tbs_status_t st = 0;
    if (!db_open) {
        int schema = 0;
        st = read_schema(&schema);
        if (st == 0 && (schema < accept.low || schema > accept.high)) {
            if (!quiet)
                imsg_print(schema == accept.warned ? IMSG_WARNING : IMSG_ERROR, &_tessel_db_view_msg_table,
                           TESSEL_MSG_WRONG_SCHEMA, schema, accept.expected);
            st = TBS_ST_VIEWDB_NEEDS_REFORMAT;
        }
        if (st == 0) {
            cur_db_schema_version = schema;
            st = open_engine(&view_db_task, DB_DIR_NAME, pages);
        }
        if (st == 0) {
            if (getenv("VELLUM_ZFS_OPTIMIZATION") != nullptr) {
                // A file system that keeps its own intent log: no overflow
                // log, every changed file synced at commit instead.
                (void)dt_off_opt(TRLOGGING, &view_db_task); // fails only for IGNORECASE
                (void)dt_on_opt(SYNCFILES, &view_db_task); // fails only for IGNORECASE
            }
            db_open = 1;
            db_change_count++;
        }
    }
    if (st == 0 && db_cr_file_fd == -1) {
        db_cr_file_fd = open(CR_FILE_PATH, O_RDWR | O_CREAT | O_CLOEXEC, 0700);
        if (db_cr_file_fd < 0) {
            db_cr_file_fd = -1;
            tbs_error(TBS_MSG_OPEN_FILE, CR_FILE_PATH, errno);
            st = TBS_ST_LENSD_ERROR;
        }
    }
    db_open_fail_st = st;
    return st;
}

tbs_status_t db_init_db(void)
{
    db_change_count++;
    tbs_status_t st = db_chk(dt_initialize(&view_db_task, VDB), "D_INIT", DB_NAME);
    if (st == 0)
        st = initial_records();
    if (st != 0)
        return st;
    // Close and reopen so that the new files are complete on disk.
    st = db_chk(dt_close(&view_db_task), "D_CLOSE", DB_NAME);
    if (st == 0)
        st = db_chk(dt_dbwdir(DB_DIR_NAME, &view_db_task), "D_DBWDIR", DB_NAME);
    if (st == 0)
        st = db_chk(dt_open(DB_NAME, "o", &view_db_task), "D_OPEN", DB_NAME);
    if (st != 0)
        return st;
    if (ftruncate(db_cr_file_fd, 0) != 0) {
        tbs_error(TBS_MSG_CREATE_FILE, DB_CR_FILE, errno);
        return TBS_ST_LENSD_ERROR;
    }
    return 0;
}

tbs_status_t db_close_db(void)
{
    tbs_status_t result = 0;
    if (db_open) {
        if (db_state_purify() != 0)
            result = TBS_ST_LENSD_ERROR;
        if (db_state_file_close() != 0)
            result = TBS_ST_LENSD_ERROR;
        int st = dt_close(&view_db_task);
        if (st != S_OKAY)
            result = tessel_err("D_CLOSE", DB_NAME, st);
        st = dt_closetask(&view_db_task);
        if (st != S_OKAY)
            result = tessel_err("D_CLOSETASK", DB_NAME, st);
        db_open = 0;
        db_change_count++;
        db_readdir_forget();
    }
    if (db_cr_file_fd != -1) {
        if (close(db_cr_file_fd) != 0) {
            tbs_error(TBS_MSG_CLOSE_FILE, DB_CR_FILE, errno);
            result = TBS_ST_LENSD_ERROR;
        }
        db_cr_file_fd = -1;
    }
    db_open_fail_st = 0;
    return result;
}

tbs_status_t db_get_mtime(int32_t *seconds)
{
    tbs_fstat_db_t fs;
    int err = 0;
    if (tbs_get_fstat_db(DB_STATE_FILE, 1, &fs, &err) != 0) {
        tbs_error(TBS_MSG_ACCESS, DB_STATE_FILE, err);
        return tbs_errno2status(err);
    }
    *seconds = fs.mtime.tv_sec;
    return 0;
}

tbs_status_t db_cur_dba(int32_t *dba) { return db_chk(dt_crget(dba, &view_db_task, VDB), "D_CRGET", DB_NAME); }

int db_scan_from(int rectype, uint32_t after)
{
    if (after != 0) {
        int32_t dba = (int32_t)after;
        // A cursor comes from a client: one that names no slot, a deleted
        // one or a record of another kind is taken as gone, before the
        // engine would report it on its own.
        int st = dt_dbacheck(&dba, &view_db_task, VDB);
        if (st == S_OKAY)
            st = dt_crset(&dba, &view_db_task, VDB);
        int type = 0;
        if (st == S_OKAY)
            st = dt_crtype(&type, &view_db_task, VDB);
        if (st == S_OKAY && type != rectype)
            st = S_INVADDR;
        if (st == S_OKAY)
            st = dt_recset(rectype, &view_db_task, VDB);
        if (st == S_OKAY)
            return dt_recnext(&view_db_task, VDB);
        // The record there is gone: from the first again.
        if (st != S_INVADDR && st != S_DELETED)
            return st;
    }
    return dt_recfrst(rectype, &view_db_task, VDB);
}

tbs_status_t db_make_current(int32_t dba, int rectype)
{
    // A dbid a client made up names no slot: checked first, since the
    // engine reports such an address on its own.
    int st = dt_dbacheck(&dba, &view_db_task, VDB);
    if (st == S_INVADDR)
        return TBS_ST_ESTALE;
    if (st == S_OKAY)
        st = dt_crset(&dba, &view_db_task, VDB);
    int type = 0;
    if (st == S_OKAY)
        st = dt_crtype(&type, &view_db_task, VDB);
    // A deleted slot, or one reused by another kind of record.
    if (st == S_INVADDR || st == S_DELETED || (st == S_OKAY && type != rectype))
        return TBS_ST_ESTALE;
    return db_chk(st, "D_CRSET", DB_NAME);
}

db_currency_guard::db_currency_guard()
{
    int32_t size = 0;
    st_ = db_chk(dt_rdcurr(&buf_, &size, &view_db_task), "D_RDCURR", DB_NAME);
}

db_currency_guard::~db_currency_guard()
{
    if (buf_ != nullptr)
        (void)dt_wrcurr(buf_, &view_db_task); // always S_OKAY for a valid task
}
