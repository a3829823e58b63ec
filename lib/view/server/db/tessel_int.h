// Shared inside the view database: its catalogue, fixed names, the
// transaction assertions and small helpers over engine calls.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/pfm.h"
#include "lib/view/server/db/tessel_db.h"
#include "lib/view/server/db/tessel_schema.h"
#include "runtime/ct/ct.h"

extern const imsg_msg_table_t _tessel_db_view_msg_table;

enum tessel_msg_index {
    TESSEL_MSG_INTERNAL = 0,
    TESSEL_MSG_NO_COMPONENT,
    TESSEL_MSG_NO_DB,
    TESSEL_MSG_WRONG_SCHEMA,
    TESSEL_MSG_UNEXPECTED_STATE,
    TESSEL_MSG_NO_MEMORY,
    TESSEL_MSG_BYTES_CREATE,
    TESSEL_MSG_UNEXPECTED_TYPE,
    TESSEL_MSG_BYTES_OWNER,
    TESSEL_MSG_BYTES_SHORT,
    TESSEL_MSG_BYTES_EXTRA,
    TESSEL_MSG_BYTES_READ,
    TESSEL_MSG_BYTES_CMP,
    TESSEL_MSG_BYTES_DELETE,
    TESSEL_MSG_VOB_FIND,
    TESSEL_MSG_VOB_CREATE,
    TESSEL_MSG_VOB_DELETE,
    TESSEL_MSG_VOB_UPDATE,
    TESSEL_MSG_VOB_READ,
    TESSEL_MSG_VOB_SETWORK,
    TESSEL_MSG_VOB_HLINK,
    TESSEL_MSG_INVENTORY,
    TESSEL_MSG_CR_NO_SPACE,
    TESSEL_MSG_CR_WRITE,
    TESSEL_MSG_CR_ADD_REF,
    TESSEL_MSG_CR_CREATE,
    TESSEL_MSG_CR_READ_FILE,
    TESSEL_MSG_CR_CRC,
    TESSEL_MSG_CR_READ,
    TESSEL_MSG_CR_GET,
    TESSEL_MSG_CR_ADD_VOB_REF,
    TESSEL_MSG_CR_RM_VOB_REF,
    TESSEL_MSG_CR_RM_REF,
    TESSEL_MSG_CR_RM_SESSION,
    TESSEL_MSG_CR_DISCON,
    // Inodes.
    TESSEL_MSG_VOB_ADD_REF,
    TESSEL_MSG_VOB_RM_REF,
    TESSEL_MSG_INODE_DUPLICATE,
    TESSEL_MSG_INODE_CREATE,
    TESSEL_MSG_INODE_READ,
    TESSEL_MSG_INODE_LOOKUP,
    TESSEL_MSG_INODE_REWRITE,
    TESSEL_MSG_INODE_SET_OID,
    TESSEL_MSG_INODE_WRITE_TEXT,
    TESSEL_MSG_DIR_DELETE,
    TESSEL_MSG_INODE_DELETE,
    // Directories.
    TESSEL_MSG_DIR_LOOKUP,
    TESSEL_MSG_DIR_ENTRY_LOOKUP,
    TESSEL_MSG_DIR_CREATE,
    TESSEL_MSG_DIR_ENTRY_CREATE,
    TESSEL_MSG_LINK,
    TESSEL_MSG_DIR_ENTRY_STATE_SET,
    TESSEL_MSG_DIR_ENTRY_DELETE,
    TESSEL_MSG_DIR_STRING_READ,
    TESSEL_MSG_READDIR,
    TESSEL_MSG_DIR_EMPTY,
    TESSEL_MSG_INODE_FIND_PARENT,
    TESSEL_MSG_FIND_PARENT,
    TESSEL_MSG_FUTURISTIC_VOB,
    // Inventory and repair.
    TESSEL_MSG_VOB_GET_UUID,
    TESSEL_MSG_MARK_STRANDED,
    TESSEL_MSG_FSCK_CRS,
    TESSEL_MSG_CHANGE_VOB_OID,
    TESSEL_MSG_GET_DOS,
    TESSEL_MSG_DOS_FOUND,
    // Loaded objects, load sessions and load scopes.
    TESSEL_MSG_OP_OF_PATH,
    TESSEL_MSG_OP_OF_PATH_TO,
    TESSEL_MSG_OP_OF_FRZ_KEY,
    TESSEL_MSG_OP_OF_REPLICA_OBJ,
    TESSEL_MSG_LOAD_STATE,
    TESSEL_MSG_OP_OF_DBA,
    TESSEL_MSG_ILLEGAL_VALUE,
    TESSEL_MSG_CURSOR_MISMATCH,
    // Dump and reload.
    TESSEL_MSG_DECODE,
    TESSEL_MSG_FILE_MISMATCH,
    TESSEL_MSG_DUMPING,
    TESSEL_MSG_EXITED,
    TESSEL_MSG_LOADING,
    TESSEL_MSG_LOAD_VOB,
    TESSEL_MSG_INVALID_MODE,
    TESSEL_MSG_SETUID_STRIPPED,
    TESSEL_MSG_SETGID_STRIPPED,
    TESSEL_MSG_INVALID_MTYPE,
    TESSEL_MSG_INVALID_FTYPE,
    TESSEL_MSG_NO_VOB,
    TESSEL_MSG_LOAD_INODE,
    TESSEL_MSG_NO_DIR,
    TESSEL_MSG_NO_OBJECT,
    TESSEL_MSG_LOAD_NAME,
    TESSEL_MSG_LOAD_CR,
    TESSEL_MSG_LOAD_SETWORK,
    TESSEL_MSG_LOAD_FRZ_STATE,
    TESSEL_MSG_LOAD_FRZ_GN,
    TESSEL_MSG_LOAD_SCOPE,
    TESSEL_MSG_LOAD_WSO,
    TESSEL_MSG_DUMP_SKIPPED,
    TESSEL_MSG_DAMAGED_LENGTH,
    TESSEL_MSG_DUMP_CUT,
    TESSEL_MSG_DUMP_UNREADABLE,
    TESSEL_MSG_STATE_REFUSED,
    TESSEL_MSG_GEN_UNREADABLE,
    TESSEL_MSG_GEN_UNKNOWN,
    TESSEL_MSG_COUNT
};

// Subsystem of the view database's internal-error reports.
#define TESSEL_SUBSYS "view/tessel"

// Fixed names, relative to the view storage directory.
#define DB_NAME "view_db"
#define DB_DIR_NAME "db"
#define DB_SCHEMA_FILE "view_db_schema_version"
#define DB_DICT_FILE "view_db.dbd"
#define DB_SCHEMA_PATH DB_DIR_NAME "/" DB_SCHEMA_FILE
#define DB_DICT_PATH DB_DIR_NAME "/" DB_DICT_FILE
#define DB_STG_DIR ".s"
#define DB_CR_FILE "view_db.crs_file"

// The view database is the only database of its task.
constexpr int VDB = -1;

// The highest VOB_GEN_NUM of the repository records of the database in
// directory dir (of schema 10 to 12), opened read-only while the view's own
// database is closed: INT32_MIN when it has none. Its failures are reported;
// TBS_ST_VIEWDB_NEEDS_REFORMAT for another schema.
tbs_status_t db_gen_high(const char *dir, int32_t *high);

// Milliseconds from a change to 'm' to the idle-sync timer (10 s; tests
// shorten it).
extern int db_state_idle_ms;

// Record functions check the transaction on entry.
#define DB_ASSERT_TRANS() PFM_ASSERT(tessel_db_trans_state != DB_TRANS_NULL)
#define DB_ASSERT_WRITE() PFM_ASSERT(tessel_db_trans_state == DB_TRANS_WRITE)

// View dbids and engine addresses.
constexpr uint32_t DB_DBID_BIT = 0x80000000u;
inline int32_t db_dbid_of(int32_t dba) { return (int32_t)((uint32_t)dba | DB_DBID_BIT); }
inline int32_t db_dba_of(int32_t dbid) { return (int32_t)((uint32_t)dbid & ~DB_DBID_BIT); }

// An engine call's result: 0 stays 0, anything else is reported through
// tessel_err and becomes its status.
inline tbs_status_t db_chk(int engine_status, const char *operation, const char *object)
{
    return engine_status == S_OKAY ? 0 : tessel_err(operation, object, engine_status);
}

// The current record's address.
tbs_status_t db_cur_dba(int32_t *dba);

// Syncs the current directory, so that a file made, renamed or removed there
// stays so. 0, or the errno.
int db_sync_cwd(void);

// Starts a record scan of rectype at the first record after the address
// `after` (0: at the first record; also when no live record is at `after`
// any more, so the caller skips addresses up to it). The engine's result.
int db_scan_from(int rectype, uint32_t after);

// Makes the record at dba current when it is a live record of rectype: 0;
// TBS_ST_ESTALE (stale, not reported) when the address names no slot of the
// database or holds no live record of that type; TBS_ST_LENSD_ERROR for another
// engine failure (reported).
tbs_status_t db_make_current(int32_t dba, int rectype);

// Logs "Unexpected record type" for the record at dba as an internal error;
// returns st.
tbs_status_t db_unexpected_type(int rectype, int32_t dba, tbs_status_t st);

// Prints one of the catalogue's messages as an error.
template <typename... Args> void db_msg(int index, Args... args)
{
    imsg_print(IMSG_ERROR, &_tessel_db_view_msg_table, index, args...);
}

// --- Texts kept as a 16-bit length, an inline area and an overflow chain ----------

// Copies the first min(len, size) bytes of text into the inline area; the
// area's bytes after them keep what they held.
void db_text_put_inline(char *area, int size, const char *text, size_t len);
// Stores the bytes of text beyond its inline area as a chain owned by the
// record at owner (current afterwards); *head 0 when the text fits inline.
tbs_status_t db_text_put_overflow(int32_t owner, int size, const char *text, size_t len, int32_t *head);
// Reads a stored text of len bytes into buf (len + 1 bytes), NUL-terminated.
tbs_status_t db_text_read(int32_t owner, const char *area, int size, size_t len, int32_t head, char *buf);
// Compares text with a stored one whose owner is the current record; *equal
// only when the lengths and every byte agree, and then the owner is current.
tbs_status_t db_text_equal(const char *area, int size, size_t stored_len, int32_t head, const char *text, size_t len,
                           bool *equal);

template <size_t N> void db_text_put_inline(char (&area)[N], const char *text, size_t len)
{
    db_text_put_inline(area, (int)N, text, len);
}
template <size_t N> tbs_status_t db_text_put_overflow(int32_t owner, const char (&)[N], const char *text, size_t len,
                                                      int32_t *head)
{
    return db_text_put_overflow(owner, (int)N, text, len, head);
}
template <size_t N>
tbs_status_t db_text_read(int32_t owner, const char (&area)[N], size_t len, int32_t head, char *buf)
{
    return db_text_read(owner, area, (int)N, len, head, buf);
}
template <size_t N>
tbs_status_t db_text_equal(const char (&area)[N], size_t stored_len, int32_t head, const char *text, size_t len,
                           bool *equal)
{
    return db_text_equal(area, (int)N, stored_len, head, text, len, equal);
}

// Forgets where directory listings stopped (the database is closing).
void db_readdir_forget(void);
// Moved on by db_change_stamp's events; tessel_open bumps it on open and close.
extern uint64_t db_change_count;

// --- Reference counts kept for other records --------------------------------------

// Adds 1 to VOB_REF_CNT and to VOB_GEN_NUM of the repository record at
// vob_dba; the raised generation into *gen. TBS_ST_ENOSPC when the generation
// is at its largest (the next would wrap to 0 or -1, which file handles take
// as "no generation"). Failures are reported.
tbs_status_t db_vob_add_ref(int32_t vob_dba, int32_t *gen);
// Takes 1 from VOB_REF_CNT of the repository record at vob_dba.
tbs_status_t db_vob_rm_ref(int32_t vob_dba);
// Counts one more reference on the config record of the derived object oid;
// *known false (nothing done) when the oid has no DB_DO, else the DB_DO is
// current and the current member of DO_OID_SET. Failures are reported.
tbs_status_t db_cr_add_ref(const tbs_oid_t *oid, bool *known);

// Saves the task's currency and puts it back when the scope ends.
class db_currency_guard {
public:
    db_currency_guard();
    ~db_currency_guard();
    db_currency_guard(const db_currency_guard &) = delete;
    db_currency_guard &operator=(const db_currency_guard &) = delete;
    tbs_status_t status() const { return st_; }

private:
    int32_t *buf_ = nullptr;
    tbs_status_t st_ = 0;
};

// Text form of an id for a message; the text lives as long as the
// full expression that made it.
struct db_id_text_t {
    char s[48];
};
inline db_id_text_t db_uuid_text(const tbs_uuid_t *id)
{
    db_id_text_t t;
    tbs_uuid_to_str(id, t.s);
    return t;
}
inline db_id_text_t db_oid_text(const tbs_oid_t *id)
{
    db_id_text_t t;
    tbs_oid_to_str(id, t.s);
    return t;
}

// --- Loaded objects, shared by their modules ---------------------------------------

// Messages of the base catalogue: "Operation "%s" failed: %s." and the form
// with an argument.
inline void db_op_failed(const char *op, tbs_status_t st)
{
    imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OP_FAILED, op, tbs_strerror(st));
}
inline void db_op_failed_arg(const char *op, const char *arg, tbs_status_t st)
{
    imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OP_FAILED_ARG, op, arg, tbs_strerror(st));
}
// Logs "String buffer too small." as an internal error; returns
// TBS_ST_ENAMETOOLONG.
tbs_status_t db_buffer_small(const char *file, int line);

// Value of WSO_WS_KEY: (directory record, item-name hash).
struct db_wso_ws_key_t {
    int32_t dir_dba;
    int32_t name_hash;
};
static_assert(sizeof(db_wso_ws_key_t) == 8);
// Value of WSO_FRZ_KEY: (directory element, item-name hash).
struct db_wso_frz_key_t {
    tbs_oid_t dir_elem_oid;
    int32_t name_hash;
};
static_assert(sizeof(db_wso_frz_key_t) == 20);

inline bool db_frz_is_hidden(const tbs_oid_t &scope) { return tbs_oid_eq(&scope, &OVERRIDE_HIDDEN_LOAD_SCOPE_OID); }
// The view pathname of a loaded object, "/" + dir_pname, then "/" + item_name
// when that is not empty, into buf of 1024 bytes; TBS_ST_ENAMETOOLONG (logged)
// when longer.
tbs_status_t db_frz_view_pname(const char *dir_pname, const char *item_name, char *buf);
// Appends a heap copy of text to a growable array of strings (made with
// room for 16 when *array is NULL); TBS_ST_ENOMEM when out of memory.
tbs_status_t db_frz_append_path(char ***array, uint32_t index, const char *text);

// The running load session and the position of the unvisited walk; one per
// server process.
struct db_reload_session_t {
    uint32_t session; // number of the running load session
    int done;         // the walk reached its end
    uint32_t total;   // records the walk examined: the cursor callers hold
    tbs_oid_t last_key;
    int32_t last_dba;
};
extern db_reload_session_t reload_session;
// A write transaction ended: committed, or abandoned (a failed commit
// included), which puts back the session a begin in it replaced.
void db_frz_trans_ended(bool committed);

// The optimised unvisited listing: looks only at the named pathnames.
// *done 0 (and no list) when it does not apply or met a loaded directory.
tbs_status_t db_frz_ws_opt_get_unvisited_wsos(const char *const *paths, int npaths, int max,
                                              view_ws_unvisited_wso_t ***list, int *count, int *done);
// db_frz_ws_get_load_scope_info, also handing out the raw record (when
// record is not NULL); the record found stays current.
tbs_status_t db_frz_ws_get_load_scope_info_int(const tbs_oid_t *oid, const char *name, const tbs_uuid_t *uuid,
                                               view_frz_load_scope_info_t *info, db_load_scope_t *record);
// The engine addresses of a scope's loaded objects as a growable array (NULL
// when none).
tbs_status_t db_frz_get_load_scope_wsos_dba(const tbs_oid_t *oid, int32_t **dbas, int *count);
