// The view database: one engine database "view_db" in the view storage
// directory (the process's current directory), with its state file and the
// config-record file of the storage pool.
//
// Every function returns a status: 0; 1002 not found (never reported);
// 1008 internal or engine failure (reported); 1022 writes refused by the
// state; 1023 wrong schema or waiting for a reload; 1067 exists; 1072 bad
// argument; 1084 buffer too small; 1085 still referenced; 1087 stale view
// dbid. Engine codes never reach the callers.
//
// Record functions run only inside a transaction (db_trans_start ..
// db_trans_end or db_trans_abort); those that change records need a write
// transaction. Outside one they fail a PFM_ASSERT and the process aborts.
//
// A view dbid is an engine record address with the top bit set (negative as
// a 32-bit integer).
#pragma once

#include <stdint.h>

#include "lib/platform/tbs_cr.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"
#include "runtime/ct/dbtype.h"

// --- Open, initialise, close ------------------------------------------------------

extern DB_TASK view_db_task;           // every engine call of the view database
extern int db_open;                    // the engine database is open
extern tbs_status_t db_open_fail_st;   // status of the last db_open_db (0 after db_close_db)
extern int cur_db_schema_version;      // 12 once an open passed the schema check, else -1
extern int db_cr_file_fd;              // the open config-record file, -1 when closed

// Built-in load scopes that db_init_db makes.
extern const tbs_oid_t AUTOMATIC_LOAD_SCOPE_OID;       // "Automatic"
extern const tbs_oid_t OVERRIDE_HIDDEN_LOAD_SCOPE_OID; // "Override-Hidden"

// Reports an engine call that failed (operation in capitals, e.g.
// "D_KEYFIND"; object the record, set, field or file, "" for transaction
// calls); always 1008.
tbs_status_t tessel_err(const char *operation, const char *object, int engine_status);

// Makes sure the directory "db" exists (created 0777 less the umask).
tbs_status_t db_mkdb_dir(void);
// Creates "db" when missing, copies the product's dictionary (mode 0640) and
// schema file into it and records `schema` as the database's schema.
tbs_status_t db_init_schema(int schema);
// Writes db/view_db_schema_version as decimal text without a newline: 0; the
// status of the errno of a failed open; 1001 for a failed write or close.
tbs_status_t db_set_schema_version(int schema);
// Reads the schema number: 0; the open's errno status; 1001 without a number.
tbs_status_t db_read_schema(int *schema);
// Opens the database with a page cache of `pages` (VLM_VIEW_CACHE_SIZE_EV
// overrides, clamped to 64..32766; halved down to 64 while memory runs short)
// and the config-record file. Returns 0, 1023 for another schema (its message
// unless quiet) or another failure; the status stays in db_open_fail_st. On
// an open database only reopens a closed config-record file.
tbs_status_t db_open_db(int quiet, int pages);
// Fills the open, empty database with its initial records and empties the
// config-record file.
tbs_status_t db_init_db(void);
// Syncs (state 'm' becomes 'i') and closes the database, the state file and
// the config-record file. Every step runs; 1008 when any failed.
tbs_status_t db_close_db(void);
// Modification time in seconds of "view_db.state".
tbs_status_t db_get_mtime(int32_t *seconds);

// --- State file and transactions -------------------------------------------------

enum : int {
    DB_TRANS_NULL = 0,  // no transaction
    DB_TRANS_WRITE = 1, // an engine transaction is open
    DB_TRANS_READ = 2,  // a read: no engine call is made for it
};

// The state line as last read or written: the state character ('\0' for the
// empty state, 'n', 'm', 'i', 'r' or 'd'), a newline, a NUL.
extern char db_state[3];
extern int tessel_db_trans_state;

// Opens "view_db.state" when needed (creating it empty) and reads the state.
tbs_status_t db_state_file_open(void);
// Writes a state character (0: the empty state, which writes nothing).
tbs_status_t db_state_change(char state);
// Closes the state file and cancels the idle sync.
tbs_status_t db_state_file_close(void);
// In state 'm': syncs the database files and writes 'i'.
tbs_status_t db_state_purify(void);
// The idle-sync timer (scheduled 10 s after a change to 'm').
void db_state_idle_callback(void *unused);
// Starts a transaction (write 1, read 0). Asynchronous signals stay deferred
// until the transaction ends. 1022 for a write in the empty state, 'd' or
// 'r'; 1023 or 1008 when the database is not open.
tbs_status_t db_trans_start(int write);
// Commits (write) or ends (read) the open transaction; 1008 when the commit
// failed and was abandoned.
tbs_status_t db_trans_end(int write);
// Abandons the open transaction; always 0.
tbs_status_t db_trans_abort(int write);

// --- Byte strings and the name hash ----------------------------------------------

// Stores len (not 0) bytes as a new chain owned by the record at engine
// address `owner`; the head's address goes to *head. `owner` is current after.
tbs_status_t db_bytes_create(int32_t owner, const char *bytes, int len, int32_t *head);
// Copies the n bytes of the chain at `head`, owned by `owner`, into buf.
// 1008 (1055 for a piece of a foreign type) when the chain does not hold
// exactly n bytes or is not the owner's.
tbs_status_t db_bytes_read(int32_t owner, int32_t head, char *buf, int n);
// Compares n bytes with the chain at `head` whose owner is the current
// record: *result as memcmp(bytes, chain). Equal leaves the owner current.
tbs_status_t db_bytes_cmp(int32_t head, const char *bytes, int n, int *result);
// Deletes the chain at `head` (0: nothing); the currency is kept.
tbs_status_t db_bytes_delete(int32_t head);
// The 32-bit name hash of the directory, workspace and load-scope keys.
uint32_t db_hash_name(const char *name);

// --- Repository records ----------------------------------------------------------

tbs_status_t db_vob_lookup(const tbs_uuid_t *replica_uuid, int32_t *dbid);
// Makes the record of a new replica; 1067 when it has one.
tbs_status_t db_vob_create(const tbs_uuid_t *replica_uuid, const char *name, int32_t *dbid);
// Forgets a replica; 1085 while inodes refer to it.
tbs_status_t db_vob_delete(const tbs_uuid_t *replica_uuid);
// Replaces the name text; 1087 when dbid names no repository record.
tbs_status_t db_vob_update(int32_t dbid, const char *name);
// The name text (into buf of `size` bytes, NUL-terminated; 1084 when it does
// not fit) and the dbid; either output may be NULL.
tbs_status_t db_vob_read(const tbs_uuid_t *replica_uuid, int size, char *buf, int32_t *dbid);
tbs_status_t db_vob_set_setwork_flag(int32_t dbid, int on);
tbs_status_t db_vob_set_hlink_flag(int32_t dbid, int on);
// Lists replica uuids in record order after position `resume` (0: from the
// start): selector 0 all, bit 0 those with the setwork flag, bit 1 those with
// the hyperlink flag. At most `count` per call; *next is the position to
// resume from, *end 1 when the scan reached the last record.
tbs_status_t db_inventory_vobs(uint32_t resume, int selector, int count, tbs_uuid_t *uuids, int *n,
                               uint32_t *next, int *end);

// --- Config records --------------------------------------------------------------

// Stores config record cr for the n derived objects do_oids[i] of replicas
// replica_uuids[i], with m sub-object oids. sync: fsync the config-record file
// before the record exists; allow_missing: derived objects need no inode.
tbs_status_t db_cr_create(const tbs_oid_t *do_oids, const tbs_uuid_t *replica_uuids, int n,
                          const tbs_oid_t *subobject_oids, int m, const tbs_cr_compressed_t *cr, int sync,
                          int allow_missing);
// The config record of the first of the n oids that has one (release with
// db_cr_free).
tbs_status_t db_cr_get(const tbs_oid_t *do_oids, int n, tbs_cr_compressed_t **cr);
// Reads the config record whose DB_CR is the current record; 1008 when its
// bytes cannot be read or fail their checksum.
tbs_status_t db_cr_read(tbs_cr_compressed_t **cr);
void db_cr_free(tbs_cr_compressed_t *cr);
// Records that a repository replica refers to the config record of the oids;
// 1067 when it does already.
tbs_status_t db_cr_add_vob_ref(const tbs_oid_t *do_oids, int n, const tbs_uuid_t *replica_uuid);
// Removes that reference; the last one going frees the config record.
tbs_status_t db_cr_rm_vob_ref(const tbs_oid_t *do_oids, int n, const tbs_uuid_t *replica_uuid);
// Drops the view's reference through one derived object (0 when it has no
// config record), or with a session parks it until the session ends.
tbs_status_t db_cr_rm_ref(const tbs_oid_t *do_oid, int32_t session);
// Ends the holds of a build session (0: of every session).
tbs_status_t db_cr_rm_build_session(int32_t session);
// Frees the config record whose DB_CR is the current record, its space and
// the references it holds.
tbs_status_t db_cr_discon(void);
