// The view database: one engine database "view_db" in the view storage
// directory (the process's current directory), with its state file and the
// config-record file of the storage pool.
//
// Every function returns a status:
//   0                             success
//   TBS_ST_NOT_FOUND              not found (never reported)
//   TBS_ST_LENSD_ERROR            internal or engine failure (reported)
//   TBS_ST_VIEWDB_NEEDS_RECOVERY  writes refused by the state
//   TBS_ST_VIEWDB_NEEDS_REFORMAT  wrong schema or waiting for a reload
//   TBS_ST_EEXIST                 exists
//   TBS_ST_EINVAL                 bad argument
//   TBS_ST_ENAMETOOLONG           buffer too small
//   TBS_ST_ENOTEMPTY              still referenced
//   TBS_ST_ESTALE                 stale view dbid
// Engine codes never reach the callers.
//
// Record functions run only inside a transaction (db_trans_start ..
// db_trans_end or db_trans_abort); those that change records need a write
// transaction. Outside one they fail a PFM_ASSERT and the process aborts.
//
// A view dbid is an engine record address with the top bit set (negative as
// a 32-bit integer).
#pragma once

#include <stdint.h>

#include "lib/tbs/tbs_fstat.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"
#include "lib/tbs/tbs_xdr.h"
#include "lib/view/server/db/tessel_state.h"
#include "lib/view/view_ws_types.h"
#include "runtime/ct/dbtype.h"

// --- Open, initialise, close ------------------------------------------------------

extern DB_TASK view_db_task;           // every engine call of the view database
extern int db_open;                    // the engine database is open
extern tbs_status_t db_open_fail_st;   // status of the last db_open_db (0 after db_close_db)
extern int cur_db_schema_version;      // the schema an open accepted (12 but in the older dumpers), else -1
extern int db_cr_file_fd;              // the open config-record file, -1 when closed

// Built-in load scopes that db_init_db makes.
extern const tbs_oid_t AUTOMATIC_LOAD_SCOPE_OID;       // "Automatic"
extern const tbs_oid_t OVERRIDE_HIDDEN_LOAD_SCOPE_OID; // "Override-Hidden"

// Reports an engine call that failed (operation in capitals, e.g. "D_KEYFIND";
// object the record, set, field or file, "" for transaction calls). The status
// names the cause where the engine knows it: TBS_ST_ENOSPC (no space) for a
// file system or log that is full, TBS_ST_EIO (I/O error) or TBS_ST_EROFS
// (read-only file system) for a read or write the system refused so;
// TBS_ST_LENSD_ERROR otherwise.
tbs_status_t tessel_err(const char *operation, const char *object, int engine_status);

// Makes sure the directory "db" exists (created 0700: the owner's alone).
[[nodiscard]] tbs_status_t db_mkdb_dir(void);
// Creates "db" when missing, copies the product's dictionary (mode 0640) and
// schema file into it and records `schema` as the database's schema.
[[nodiscard]] tbs_status_t db_init_schema(int schema);
// Writes db/view_db_schema_version as decimal text without a newline: 0; the
// status of the errno of a failed open; TBS_ST_ERROR for a failed write or
// close.
[[nodiscard]] tbs_status_t db_set_schema_version(int schema);
// Reads the schema number: 0; the open's errno status; TBS_ST_ERROR without a
// number.
[[nodiscard]] tbs_status_t db_read_schema(int *schema);
// The schemas a program opens: from low to high; any other is refused with
// "Wrong DB schema version <found>, should be <expected>", as a warning for
// the one schema `warned` (-1: none), else as an error.
struct db_schema_accept_t {
    int low;
    int high;
    int expected;
    int warned;
};
constexpr db_schema_accept_t DB_SCHEMA_ACCEPT_12{12, 12, 12, -1};

// Opens the database with a page cache of `pages` (VLM_VIEW_CACHE_SIZE_EV
// overrides, clamped to 64..32766; halved down to 64 while memory runs short)
// and the config-record file, when its schema is one `accept` names; the schema
// found is left in cur_db_schema_version. Returns 0,
// TBS_ST_VIEWDB_NEEDS_REFORMAT for another schema (its message unless quiet) or
// another failure; the status stays in db_open_fail_st. On an open database
// only reopens a closed config-record file.
[[nodiscard]] tbs_status_t db_open_db(int quiet, int pages, const db_schema_accept_t &accept = DB_SCHEMA_ACCEPT_12);
// Fills the open, empty database with its initial records and empties the
// config-record file.
[[nodiscard]] tbs_status_t db_init_db(void);
// Syncs (state 'm' becomes 'i') and closes the database, the state file and
// the config-record file. Every step runs; TBS_ST_LENSD_ERROR when any failed.
[[nodiscard]] tbs_status_t db_close_db(void);
// Modification time in seconds of "view_db.state".
[[nodiscard]] tbs_status_t db_get_mtime(int32_t *seconds);

// --- Dump files and the reload ----------------------------------------------------

// The first dump file; continuations add "." and their number (1, 2, ...).
#define DB_DUMP_FILE "view_db.dump_file"
// What a dumper adds to a dump file's name while it writes it: the files get
// their own names only once the whole dump is written.
#define DB_DUMP_TEMP_SUFFIX ".tmp"
// Left by a dumper that passed over records it could not read, or that
// stopped at one: their number in decimal. While it is there the dump (if
// any) is not the whole database.
#define DB_DUMP_SKIPPED_FILE "view_db.dump_skipped"
// Present while a reload is under way: from before "db" is made afresh until
// the loaded database is synced. While it is there the dump files have not
// been loaded and "db" (when there is one) is incomplete.
#define DB_LOADING_FILE "view_db.loading"
// The state file (tessel_state.h), beside the database.
#define DB_STATE_FILE "view_db.state"
// The mark of a recovery under way (a dump and a load the server makes by
// itself), beside the state file.
#define DB_RECOVERING_FILE "view_db.recovering"
// The database a reload replaces, kept until the reload is done: the
// generation counters of the new database's repository records start above
// those of every database kept beside "db" (this one, and those requested
// dumps keep), so that they never go back (an inode's own generation is
// drawn at random, so a file handle an earlier database gave out validates
// against an object of the new one only by a one in 2^32 chance).
#define DB_REPLACED_DIR "db.replaced"
// Dump version of schema 12, and the size at which a dumper starts the next file.
constexpr int DB_DUMP_VERSION = 7;
constexpr long DB_DUMP_SPLIT_SIZE = 0x40000000;

// Runs the dumper of the database's schema ("lensexport_<schema>" in the
// product's server directory), closes the database, moves "db" aside to the
// first free of "db.dumped", "db.dumped.1", ... (its name into name, of `size`
// bytes) and records state 'd'. Returns 0; TBS_ST_OK_WITH_EXCEPTION when the
// dumper passed over records it could not read (the moved directory then holds
// what the dump lacks and must be kept); TBS_ST_ERROR when the dumper is
// missing or not executable; TBS_ST_LENSD_ERROR when it failed (killed, or an
// exit code other than 0: nothing is moved) or a step after it failed. Found
// with no "db" but a dump file (a dump whose move was done but not recorded),
// or with dump files a reload has not finished (db_dump_pending), it records
// 'd' and leaves name empty: a dump is never written over dump files that wait
// for their load. The dumper's output goes to this process's error output, at
// most DB_DUMPER_OUTPUT_MAX bytes of it.
[[nodiscard]] tbs_status_t db_dump_db(char *name, size_t size);
constexpr size_t DB_DUMPER_OUTPUT_MAX = 64 * 1024;
// Whether the dumper that db_dump_db ran last stopped at a record it could
// not read (said in the log): the database is damaged, not only its dump.
bool db_dump_unreadable(void);
// Whether dump files wait for their load whatever the state says: a reload
// was cut off (DB_LOADING_FILE), or "db" is gone while a whole dump is
// there (a dump without its "Eof" line is cut, not one that waits).
// The state file need not be open.
bool db_dump_pending(void);
// A marker file in the current directory: made (empty) and synced with its
// directory, or removed with the directory synced, so that the next start sees
// what was recorded whatever stopped the process. 0, or TBS_ST_LENSD_ERROR
// after the message naming the file and the cause.
[[nodiscard]] tbs_status_t db_marker_make(const char *name);
[[nodiscard]] tbs_status_t db_marker_remove(const char *name);
bool db_marker_present(const char *name);
// Takes the group's and others' bits from what of the storage directory
// holds the database's names and modes, where the server owns it: "db",
// the databases kept beside it, and the dump files (made so by an earlier
// version). What cannot be changed is said and left.
void db_keep_private(void);
// Makes `moved` (a database db_dump_db moved aside, or "db") the database a
// reload replaces: renamed DB_REPLACED_DIR, in place of one an earlier reload
// left. 0 (also when `moved` is not there), or TBS_ST_LENSD_ERROR after the
// message.
[[nodiscard]] tbs_status_t db_set_aside(const char *moved);
// Rebuilds the database from the dump files into a new schema-12 "db" and
// records state 'i'; the database stays open. A "db" a cut-off load left is
// removed; a whole one (a load with force) is set aside (db_set_aside). Every
// repository record starts its generation above the highest of "db" and of
// every database kept beside it (DB_REPLACED_DIR, "db.dumped", "db.dumped.<n>"),
// each read where it can be: one that cannot is said, and so is a load that
// read none, whose records start at the view time. Once loaded,
// DB_REPLACED_DIR is removed. Returns 0 (the dump files are removed unless a
// record was passed over), TBS_ST_ENOENT when there is no dump file,
// TBS_ST_ERROR for a bad header line, or the status of the failure that
// stopped the load (the state and the dump files stay as they were).
[[nodiscard]] tbs_status_t db_load_db(void);

// --- State file and transactions -------------------------------------------------

enum : int {
    DB_TRANS_NULL = 0,  // no transaction
    DB_TRANS_WRITE = 1, // an engine transaction is open
    DB_TRANS_READ = 2,  // a read: no engine call is made for it
};

extern int tessel_db_trans_state;

// The state as last read or written (tessel_state.h).
db_state_t db_state_get(void);
// The letter the state was read as: what names an `unknown` state in a message.
char db_state_read_letter(void);
// Opens "view_db.state" when needed (creating it empty) and reads the state.
[[nodiscard]] tbs_status_t db_state_file_open(void);
// Makes one of the transitions of tessel_state.h and records it: the letter and
// a newline at the start of the file, flushed and synced. TBS_ST_LENSD_ERROR
// after the message naming the file when it cannot be written (the state stays
// as it was), or after an internal error for a transition that is not allowed.
[[nodiscard]] tbs_status_t db_state_change(db_state_t state);
// Closes the state file and cancels the idle sync.
[[nodiscard]] tbs_status_t db_state_file_close(void);
// When modified: syncs the database files and records idle.
[[nodiscard]] tbs_status_t db_state_purify(void);
// What the database waits for before it is synced and recorded idle (by
// db_state_purify or the idle timer): work its commits left to finish,
// which a crash must find the database still modified for. NULL: nothing.
void db_state_set_idle_wait(void (*wait)(void));
// The idle-sync timer (scheduled 10 s after a change to modified).
void db_state_idle_callback(void *unused);
// Starts a transaction (write 1, read 0). Asynchronous signals stay deferred
// until the transaction ends. TBS_ST_VIEWDB_NEEDS_RECOVERY for a write in the
// empty, dumped or recovery state; TBS_ST_VIEWDB_NEEDS_REFORMAT or
// TBS_ST_LENSD_ERROR when the database is not open.
[[nodiscard]] tbs_status_t db_trans_start(int write);
// Commits (write) or ends (read) the open transaction; TBS_ST_LENSD_ERROR when
// the commit failed and was abandoned.
[[nodiscard]] tbs_status_t db_trans_end(int write);
// Abandons the open transaction; always 0.
tbs_status_t db_trans_abort(int write);
// A number that changes whenever the database may change (a write
// transaction's start, an open, an initialisation or a close): what was read
// outside a transaction under one stamp still holds while the stamp is the
// same.
uint64_t db_change_stamp(void);

// --- Byte strings and the name hash ----------------------------------------------

// Stores len (not 0) bytes as a new chain owned by the record at engine
// address `owner`; the head's address goes to *head. `owner` is current after.
[[nodiscard]] tbs_status_t db_bytes_create(int32_t owner, const char *bytes, int len, int32_t *head);
// Copies the n bytes of the chain at `head`, owned by `owner`, into buf.
// TBS_ST_LENSD_ERROR (TBS_ST_EIO for a piece of a foreign type) when the chain
// does not hold exactly n bytes or is not the owner's.
[[nodiscard]] tbs_status_t db_bytes_read(int32_t owner, int32_t head, char *buf, int n);
// Compares n bytes with the chain at `head` whose owner is the current
// record: *result as memcmp(bytes, chain). Equal leaves the owner current.
[[nodiscard]] tbs_status_t db_bytes_cmp(int32_t head, const char *bytes, int n, int *result);
// Deletes the chain at `head` (0: nothing); the currency is kept.
[[nodiscard]] tbs_status_t db_bytes_delete(int32_t head);
// The 32-bit name hash of the directory, workspace and load-scope keys.
uint32_t db_hash_name(const char *name);

// --- Repository records ----------------------------------------------------------

[[nodiscard]] tbs_status_t db_vob_lookup(const tbs_uuid_t *replica_uuid, int32_t *dbid);
// Makes the record of a new replica; TBS_ST_EEXIST when it has one. Its
// generation counter starts at the view time in seconds, or at gen_floor when
// that is later: every inode made in it raises it by one.
[[nodiscard]] tbs_status_t db_vob_create(const tbs_uuid_t *replica_uuid, const char *name, int32_t *dbid,
                                         int32_t gen_floor = INT32_MIN);
// Forgets a replica; TBS_ST_ENOTEMPTY while inodes refer to it.
[[nodiscard]] tbs_status_t db_vob_delete(const tbs_uuid_t *replica_uuid);
// Replaces the name text; TBS_ST_ESTALE when dbid names no repository record.
[[nodiscard]] tbs_status_t db_vob_update(int32_t dbid, const char *name);
// The name text (into buf of `size` bytes, NUL-terminated; TBS_ST_ENAMETOOLONG
// when it does not fit) and the dbid; either output may be NULL.
[[nodiscard]] tbs_status_t db_vob_read(const tbs_uuid_t *replica_uuid, int size, char *buf, int32_t *dbid);
[[nodiscard]] tbs_status_t db_vob_set_setwork_flag(int32_t dbid, int on);
[[nodiscard]] tbs_status_t db_vob_set_hlink_flag(int32_t dbid, int on);
// Lists replica uuids in record order after position `resume` (0: from the
// start): selector 0 all, bit 0 those with the setwork flag, bit 1 those with
// the hyperlink flag. At most `count` per call; *next is the position to
// resume from, *end 1 when the scan reached the last record.
[[nodiscard]] tbs_status_t db_inventory_vobs(uint32_t resume, int selector, int count, tbs_uuid_t *uuids, int *n,
                               uint32_t *next, int *end);

// --- Config records --------------------------------------------------------------

// Stores config record cr for the n derived objects do_oids[i] of replicas
// replica_uuids[i], with m sub-object oids. sync: fsync the config-record file
// before the record exists; allow_missing: derived objects need no inode.
[[nodiscard]] tbs_status_t db_cr_create(const tbs_oid_t *do_oids, const tbs_uuid_t *replica_uuids, int n,
                          const tbs_oid_t *subobject_oids, int m, const tbs_cr_compressed_t *cr, int sync,
                          int allow_missing);
// The config record of the first of the n oids that has one (release with
// db_cr_free).
[[nodiscard]] tbs_status_t db_cr_get(const tbs_oid_t *do_oids, int n, tbs_cr_compressed_t **cr);
// Reads the config record whose DB_CR is the current record (at the low word
// of its offset in a database of an older schema, which kept 32-bit offsets);
// TBS_ST_LENSD_ERROR when its bytes cannot be read or fail their checksum.
[[nodiscard]] tbs_status_t db_cr_read(tbs_cr_compressed_t **cr);
void db_cr_free(tbs_cr_compressed_t *cr);
// Records that a repository replica refers to the config record of the oids;
// TBS_ST_EEXIST when it does already.
[[nodiscard]] tbs_status_t db_cr_add_vob_ref(const tbs_oid_t *do_oids, int n, const tbs_uuid_t *replica_uuid);
// Removes that reference; the last one going frees the config record.
[[nodiscard]] tbs_status_t db_cr_rm_vob_ref(const tbs_oid_t *do_oids, int n, const tbs_uuid_t *replica_uuid);
// Drops the view's reference through one derived object (0 when it has no
// config record), or with a session parks it until the session ends.
[[nodiscard]] tbs_status_t db_cr_rm_ref(const tbs_oid_t *do_oid, int32_t session);
// Ends the holds of a build session (0: of every session).
[[nodiscard]] tbs_status_t db_cr_rm_build_session(int32_t session);
// Frees the config record whose DB_CR is the current record, its space and
// the references it holds.
[[nodiscard]] tbs_status_t db_cr_discon(void);

// --- Inodes ----------------------------------------------------------------------

// Inode texts are read into buffers of this size (a container pathname or a
// symbolic link's text).
constexpr int DB_INODE_TEXT_BUF = 1024;

// Makes the inode of object oid of the repository vob_dbid with the file status
// fstat (its link count, times and sizes as given) and meta type; raises the
// repository's inode count and generation counter and, when the oid has a
// derived object, its config record's reference count. The inode's own
// generation is drawn at random (neither 0 nor all ones). The view dbid and
// generation into the outputs that are not NULL. TBS_ST_EEXIST when the
// repository has an inode of that oid; the errno status when no random word
// can be had.
[[nodiscard]] tbs_status_t db_inode_create(int32_t vob_dbid, const tbs_oid_t *oid, const tbs_fstat_db_t *fstat, int32_t mtype,
                             int32_t *dbid, int32_t *gen);
// Reads an inode; every output may be NULL. The file status's inode number
// is the view dbid; *vob_dbid is the repository's dbid (0x80000000 for a
// stranded inode). TBS_ST_ESTALE when dbid names no live inode.
[[nodiscard]] tbs_status_t db_inode_read(int32_t dbid, int32_t *gen, tbs_oid_t *oid, tbs_fstat_db_t *fstat, int32_t *mtype,
                           int32_t *vob_dbid);
// The inode of (repository, oid); TBS_ST_NOT_FOUND (not reported) when there is
// none or vob_dbid is 0.
[[nodiscard]] tbs_status_t db_inode_lookup(int32_t vob_dbid, const tbs_oid_t *oid, int32_t *dbid);
// Replaces the inode's file status.
[[nodiscard]] tbs_status_t db_inode_rewrite(int32_t dbid, const tbs_fstat_db_t *fstat);
// Gives the inode meta type mtype, the event time view_time and, when oid is
// not NULL, that oid, moving its config-record reference (dropped through
// build session `session`, 0 for none) to the new oid's.
[[nodiscard]] tbs_status_t db_inode_set_oid(int32_t dbid, const tbs_oid_t *oid, int32_t mtype, int32_t session);
// The inode's text into buf of `size` bytes, NUL-terminated;
// TBS_ST_ENAMETOOLONG unless the text is shorter than size - 1.
[[nodiscard]] tbs_status_t db_inode_read_text(int32_t dbid, char *buf, int size);
// Replaces the inode's text.
[[nodiscard]] tbs_status_t db_inode_write_text(int32_t dbid, const char *text);
// Deletes the inode, its directory and that directory's names (not the
// inodes they name), its chains and its references; names of the inode stay
// in their directories without a target.
[[nodiscard]] tbs_status_t db_inode_delete(int32_t dbid, int32_t session);

// --- Directories -----------------------------------------------------------------

// Name-state flags of the view protocol.
constexpr uint32_t DB_NAME_IN_VIEW_DB = 0x1000; // always set in results
constexpr uint32_t DB_NAME_WHITEOUT = 0x800;    // stored
constexpr uint32_t DB_NAME_NO_OBJECT = 0x400;   // the name refers to no inode
constexpr uint32_t DB_NAME_WHITEOUT2 = 0x20;    // stored: the white-out option's bit
// Both stored white-out bits: a white-out has the first, and the second too
// when made with the option.
constexpr uint32_t DB_NAME_WHITEOUT_BITS = DB_NAME_WHITEOUT | DB_NAME_WHITEOUT2;
// A cookie is an entry's position plus this; smaller ones mean the start.
constexpr uint32_t DB_DIR_COOKIE_BASE = 0x40000000;
// What each name adds to its directory's size.
constexpr uint64_t DB_DIR_ENTRY_SIZE_EXTRA = 43;
// The size of a view-private directory without names.
constexpr uint64_t DB_DIR_SIZE_INITIAL = 89;

// Readdir record header; the name and its NUL follow, the record padded to
// a multiple of 4 bytes.
struct db_readdir_rec_t {
    int32_t dbid;  // the inode the name refers to, 0 for a white-out
    int32_t mtype; // its meta type, 0 for a white-out
    uint32_t cookie;
    uint32_t flags;
    uint16_t name_len;
    char name[2];
};
static_assert(sizeof(db_readdir_rec_t) == 20);
constexpr int DB_READDIR_HEADER = 18;
constexpr uint32_t db_readdir_rec_size(uint32_t name_len) { return (name_len + 22) / 4 * 4; }

// Makes the directory record of the directory inode dbid.
[[nodiscard]] tbs_status_t db_dir_create(int32_t dbid);
// The inode the name refers to (0 for a white-out) and, when flags is not
// NULL, its name-state flags; TBS_ST_NOT_FOUND (not reported) when absent.
[[nodiscard]] tbs_status_t db_dir_entry_lookup(int32_t dir, const char *name, int32_t *dbid, uint32_t *flags);
// Enters a name referring to dbid (0: a white-out) with the stored bits of
// flags, or connects an existing white-out of that name to dbid; its cookie
// into *cookie. TBS_ST_EEXIST when the name refers to an inode already.
[[nodiscard]] tbs_status_t db_dir_entry_create(int32_t dir, const char *name, int32_t dbid, uint32_t flags, uint32_t *cookie);
// Enters a name and keeps the books: the directory's size grows by the name's
// length + 43, a subdirectory raises the directory's link count, the target's
// link count grows and, unless keep_times, the target's change time and the
// directory's times move (db_fix_dir_modtime with vob_time, NULL for a
// view-private directory). dir_fstat and fstat receive the new statuses; cookie
// may be NULL. TBS_ST_ENAMETOOLONG for a name of 256 bytes or more,
// TBS_ST_EINVAL for "".
[[nodiscard]] tbs_status_t db_link(int32_t dir, const char *name, int32_t dbid, uint32_t flags, tbs_fstat_db_t *dir_fstat,
                     tbs_fstat_db_t *fstat, int keep_times, const tbs_timeval_t *vob_time, uint32_t *cookie);
// Stores the white-out bits of flags for a name.
[[nodiscard]] tbs_status_t db_dir_entry_state_set(int32_t dir, const char *name, uint32_t flags);
// Removes a name, or with keep_name only cuts it from its inode (it stays,
// referring to nothing); the inode it referred to into *dbid (0 for none).
[[nodiscard]] tbs_status_t db_dir_entry_delete(int32_t dir, const char *name, int keep_name, int32_t *dbid);
// Lists the entries after cookie into buf (records of db_readdir_rec_t): *bytes
// written, *eof 1 after the last entry. TBS_ST_ENAMETOOLONG when not even the
// next record fits (a record must be smaller than the space left).
[[nodiscard]] tbs_status_t db_readdir(int32_t dir, uint32_t cookie, char *buf, uint32_t size, uint32_t *bytes, int *eof);
// 0 when the directory has no entries, TBS_ST_ENOTEMPTY when it has some.
[[nodiscard]] tbs_status_t db_dir_empty(int32_t dir);
// The directory that holds the object's first name and that name (name holds
// 254 bytes); TBS_ST_NOT_FOUND when it has none, TBS_ST_ENAMETOOLONG for a name
// of 254 bytes or more.
[[nodiscard]] tbs_status_t db_find_parent(int32_t dbid, int32_t *parent, char *name);
// A directory's new modification time: view_time, unless the repository's
// clock (vob_time) is ahead of it; then the later of *mtime and vob_time,
// plus 1 us.
void db_fix_dir_modtime(const tbs_timeval_t *vob_time, tbs_timeval_t *mtime);

// --- Inventory and repair ----------------------------------------------------------

// Inventory record header; the name and its NUL follow, the record padded
// to a multiple of 4 bytes.
struct db_inventory_rec_t {
    uint32_t cursor;         // engine address (scan mode) or name hash (directory mode)
    tbs_uuid_t replica_uuid; // of the entry's directory
    tbs_oid_t dir_oid;
    uint32_t flags;     // name-state flags
    tbs_oid_t obj_oid;  // null for a white-out
    uint32_t name_len;
    char name[4];
};
static_assert(sizeof(db_inventory_rec_t) == 64);
constexpr int DB_INVENTORY_HEADER = 60;
constexpr uint32_t db_inventory_rec_size(uint32_t name_len) { return (name_len + 64) / 4 * 4; }
// Selection bits of db_inventory (0 takes every entry).
constexpr int DB_INV_WHITEOUT2 = 1;  // entries with the second white-out bit
constexpr int DB_INV_DERIVED = 2;    // names of meta types 6, 9, 21, 22, 26
constexpr int DB_INV_OTHERS = 4;     // all other entries

// One batch of inventory records after cursor `offset`: with a replica uuid
// and an oid, the entries of that directory in name-hash order; otherwise
// every name (of the replica's directories, of directories with that oid)
// in record order. *next the cursor to resume from, *bytes written, *end 1
// after the last. TBS_ST_ENAMETOOLONG when not even the next record fits.
[[nodiscard]] tbs_status_t db_inventory(uint32_t offset, const tbs_uuid_t *replica_uuid, const tbs_oid_t *oid, int flags,
                          uint32_t size, char *buf, uint32_t *next, uint32_t *bytes, int *end);
// Up to count inode dbids in (repository, oid) order after (vob_dbid,
// resume_oid); with same_repository, only the repository's (0: the stranded
// inodes).
[[nodiscard]] tbs_status_t db_inode_inventory(int32_t vob_dbid, const tbs_oid_t *resume_oid, int32_t *dbids, int count, int *n,
                                int same_repository);
// Marks an inode stranded: no repository, removal allowed after the time.
[[nodiscard]] tbs_status_t db_mark_inode_stranded(int32_t dbid, int32_t seconds, int32_t microseconds);
// Frees the config records that no inode, config record or repository refers
// to any more.
[[nodiscard]] tbs_status_t db_fsck_crs(void);
// In a transaction of its own: the repository record of old_uuid and every
// derived-object and repository-reference record of it take new_uuid.
// TBS_ST_NOT_FOUND when the view has no such repository.
[[nodiscard]] tbs_status_t db_change_vob_oid(const tbs_uuid_t *old_uuid, const tbs_uuid_t *new_uuid);
// The same for the repository record alone.
[[nodiscard]] tbs_status_t db_reparent_replica_uuid(const tbs_uuid_t *old_uuid, const tbs_uuid_t *new_uuid);
// A batch of at most max derived objects of the replica whose inodes have
// meta type mtype, after cursor `offset`: oids, inode dbids and link counts.
[[nodiscard]] tbs_status_t db_get_dos(uint32_t offset, int32_t mtype, const tbs_uuid_t *replica_uuid, int max, tbs_oid_t *oids,
                        int32_t *dbids, uint32_t *link_counts, int *n, uint32_t *next, int *end);
// found[i] 1 when the view holds a derived object of oids[i], else 0.
[[nodiscard]] tbs_status_t db_dos_found(const tbs_oid_t *oids, int count, int *found);

// --- Loaded objects of snapshot and automatic views ------------------------------

// A loaded object as the view operations and the loader exchange it.
struct db_frz_wso_info_t {
    uint32_t flags; // 0-255
    tbs_oid_t dir_elem_oid;
    char item_name[256];
    tbs_oid_t elem_oid;
    tbs_oid_t ver_oid;
    int32_t rule;
    char dir_pname[1024];
    tbs_uuid_t replica_uuid;
    tbs_uuid_t slink_replica_uuid; // the three slink ids all null: no link record
    tbs_oid_t slink_elem_oid;
    tbs_oid_t slink_ver_oid;
    uint64_t size; // below 2^56
    int32_t mtime;
    uint32_t attr;
    int32_t ftype;
    uint32_t last_visited;
    uint32_t last_modified_gn;
    tbs_oid_t load_scope_oid;
};

// The loaded object (its engine address) of a workspace pathname: directory
// pathname and item name, compared exactly. TBS_ST_NOT_FOUND (not reported)
// when none.
[[nodiscard]] tbs_status_t db_frz_ws_lookup(const char *dir_pname, const char *item_name, int32_t *dba);
// Fills a whole record from the loaded object at dba; TBS_ST_ENAMETOOLONG for a
// stored name that does not fit it.
[[nodiscard]] tbs_status_t db_frz_ws_get_info(int32_t dba, db_frz_wso_info_t *info);
// Creates or rewrites the loaded object of a workspace pathname from info (its
// directory, name and last visit stay once made); with info NULL removes it (in
// an automatic view one visited after the current generation moves to
// "Override-Hidden" instead: TBS_ST_OK_WITH_EXCEPTION). TBS_ST_NOT_FOUND when
// there is nothing to remove, TBS_ST_ERROR for flags above 255, TBS_ST_EFBIG
// for a size of 2^56 or more.
[[nodiscard]] tbs_status_t db_frz_ws_set_info(const char *dir_pname, const char *item_name, const db_frz_wso_info_t *info);
// Adds info as a loaded object of its own, beside any other of the same
// workspace pathname (the reload of a dump: a name may hold a visible and a
// hidden object), its last visit included. TBS_ST_ERROR for flags above 255,
// TBS_ST_EFBIG for a size of 2^56 or more, else the database's status.
[[nodiscard]] tbs_status_t db_frz_ws_add_info(const char *dir_pname, const char *item_name, const db_frz_wso_info_t *info);
// The loaded object of a freeze key: replica, directory element, item name.
[[nodiscard]] tbs_status_t db_frz_lookup(const tbs_uuid_t *replica_uuid, const tbs_oid_t *dir_elem_oid, const char *item_name,
                           int32_t *dba);
// Fills flags, dir_elem_oid, item_name, elem_oid, ver_oid and rule; clears
// the other fields.
[[nodiscard]] tbs_status_t db_frz_get_info(int32_t dba, db_frz_wso_info_t *info);

// The directory record of a pathname; TBS_ST_NOT_FOUND when none.
[[nodiscard]] tbs_status_t db_frz_ws_dir_lookup(const char *pname, int32_t *dir_dba);
// Finds or makes the directory record of a pathname and counts one more
// reference to it.
[[nodiscard]] tbs_status_t db_frz_ws_dir_create(const char *pname, int32_t *dir_dba);
// A directory record's pathname into pname (1024 bytes); TBS_ST_ENAMETOOLONG
// for one of 1023 bytes or more.
[[nodiscard]] tbs_status_t db_frz_ws_dir_get_info(int32_t dir_dba, char *pname);
// Counts one reference less, deleting the record with its last one.
[[nodiscard]] tbs_status_t db_frz_ws_dir_delete(int32_t dir_dba);
// Deletes a loaded object with its link record, name chain and directory
// reference; in an automatic view, one last visited after a non-zero
// session moves to "Override-Hidden" instead (TBS_ST_OK_WITH_EXCEPTION).
[[nodiscard]] tbs_status_t db_frz_wso_delete(int32_t dba, uint32_t session);

// --- Freeze state, generation and load sessions ----------------------------------

// The view's load state and the number of the last load session begun.
[[nodiscard]] tbs_status_t db_frz_ws_get_state(int32_t *state, uint32_t *counter);
// Stores the state and, unless it is DB_FRZ_KEEP_COUNTER, the counter; the
// previous state into *old_state (may be NULL).
constexpr uint32_t DB_FRZ_KEEP_COUNTER = 0xFFFFFFFFu;
[[nodiscard]] tbs_status_t db_frz_ws_set_state(int32_t state, uint32_t counter, int32_t *old_state);
// The generation, its time and kind.
[[nodiscard]] tbs_status_t db_frz_ws_get_gen(uint32_t *number, tbs_timeval_t *time, int32_t *kind);
// Rewrites the generation record; a time of {0, 0} (or NULL) keeps the
// stored time.
[[nodiscard]] tbs_status_t db_frz_ws_set_gen(uint32_t number, const tbs_timeval_t *time, int32_t kind);
// Begins a load session and hands out its number (session may be NULL). In
// an automatic view keep continues the current generation and skip_gen
// leaves the generation record alone; time stamps the new generation ({0, 0}
// or NULL keeps the stored time).
[[nodiscard]] tbs_status_t db_frz_ws_begin_load_session(int keep, int skip_gen, const tbs_timeval_t *time, uint32_t *session);
// Ends a load session; nothing to do.
[[nodiscard]] tbs_status_t db_frz_ws_end_load_session(void);
// Stamps the loaded object of a workspace pathname as visited by the running
// session; changed (automatic views) records the generation of a change and
// mark sets flag bit 8. TBS_ST_NOT_FOUND when there is no such object.
[[nodiscard]] tbs_status_t db_frz_ws_visited_wso(const char *dir_pname, const char *item_name, int changed, int mark);
// The next batch (at most max) of loaded objects that the running session did
// not visit, outside "Override-Hidden", and with paths (npaths pathnames
// starting with "/") only those at or below one of them. *cursor: 0 starts a
// walk, the value handed back continues it; an empty list with cursor 0 ends
// it. The list is a growable array freed with db_frz_ws_free_unvisited_wsos.
// TBS_ST_ERROR for a cursor that does not match the walk or max 0.
[[nodiscard]] tbs_status_t db_frz_ws_get_unvisited_wsos(uint32_t *cursor, const char *const *paths, int npaths, int max,
                                          view_ws_unvisited_wso_t ***list, int *count);
void db_frz_ws_free_unvisited_wsos(view_ws_unvisited_wso_t **list, int count);
// The number of loaded objects.
[[nodiscard]] tbs_status_t db_frz_ws_get_num_frozen(uint32_t *count);

// --- Load scopes -------------------------------------------------------------------

// Finds a scope by oid (and name and uuid, when given) or by name (and
// uuid); NULL, a null value or "" means not given. TBS_ST_NOT_FOUND when none.
[[nodiscard]] tbs_status_t db_frz_ws_get_load_scope_info(const tbs_oid_t *oid, const char *name, const tbs_uuid_t *uuid,
                                           view_frz_load_scope_info_t *info);
// Creates the scope that info describes or rewrites its flags word; with info
// NULL deletes the scope found. TBS_ST_EINVAL when info names another oid or
// name than the arguments.
[[nodiscard]] tbs_status_t db_frz_ws_set_load_scope_info(const tbs_oid_t *oid, const char *name, const tbs_uuid_t *uuid,
                                           const view_frz_load_scope_info_t *info);
// Every scope but "Override-Hidden", as a growable array (NULL when none).
[[nodiscard]] tbs_status_t db_frz_get_load_scopes(view_frz_load_scope_info_t **list, int *count);
void db_frz_free_load_scopes(view_frz_load_scope_info_t *list);
// The loaded objects of a scope, in one heap block (NULL when none).
[[nodiscard]] tbs_status_t db_frz_get_load_scope_wsos(const tbs_oid_t *oid, db_frz_wso_info_t **records, int *count);
void db_frz_free_wsos(db_frz_wso_info_t *records);
// Deletes a scope's loaded objects as db_frz_wso_delete(dba, generation) does.
[[nodiscard]] tbs_status_t db_frz_delete_load_scope_wsos(const tbs_oid_t *oid, uint32_t generation);
// Moves every loaded object below a directory element into scope_oid,
// appending each one's version oid to *oids (a growable array made when
// NULL; *count grows).
[[nodiscard]] tbs_status_t db_frz_remark_dir_load_scope(const tbs_oid_t *dir_elem_oid, const tbs_oid_t *scope_oid,
                                          tbs_oid_t **oids, int *count);

// --- Workspace renames, aliases and directory listing ------------------------------

// Moves the loaded object (old_dir, old_leaf) to (new_dir, new_leaf) in the
// directory element new_dir_elem_oid and rewrites the directory pathnames at
// and below old_dir/old_leaf. In an automatic view a moved directory's
// contents join the new parent's scope: *oids (always set; NULL when none)
// lists their versions, freed with db_frz_free_wsos_obj_oid.
[[nodiscard]] tbs_status_t db_frz_ws_rename(const char *old_dir, const char *old_leaf, const char *new_dir, const char *new_leaf,
                              const tbs_oid_t *new_dir_elem_oid, tbs_oid_t **oids, int *count);
void db_frz_free_wsos_obj_oid(tbs_oid_t *oids);
// Appends to *paths (a growable array of heap strings, made when NULL) the
// view pathnames at which the element is loaded (want_hidden 0: outside
// "Override-Hidden", 1: inside it) and then, unless links are kept as links,
// those of loaded links to it, until *count reaches max. paths NULL only
// counts.
[[nodiscard]] tbs_status_t db_frz_ws_get_obj_scopes(const tbs_uuid_t *replica_uuid, const tbs_oid_t *elem_oid, int want_hidden,
                                      uint32_t max, char ***paths, uint32_t *count);
// The same, passing over the loaded object exclude_dba.
[[nodiscard]] tbs_status_t db_frz_ws_get_obj_scopes_int(const tbs_uuid_t *replica_uuid, const tbs_oid_t *elem_oid,
                                          int want_hidden, int32_t exclude_dba, uint32_t max, char ***paths,
                                          uint32_t *count);
// Appends the other pathnames of the element loaded at a workspace pathname.
[[nodiscard]] tbs_status_t db_frz_ws_get_aliases(const char *dir_pname, const char *item_name, char ***paths, uint32_t *count);
// Lists the item names loaded under a directory element, at most max per
// call, resuming after cookie (0 to start; *next_cookie continues).
[[nodiscard]] tbs_status_t db_frz_readdir(const tbs_oid_t *dir_elem_oid, uint32_t cookie, uint32_t max, uint32_t *next_cookie,
                            uint32_t *count, int *eof, view_dirent_t *entries);
