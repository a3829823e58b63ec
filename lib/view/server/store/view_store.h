// The view's store: the view database's start-up, close and reset, its
// objects and names, its records of the repositories the view touches,
// the event log, loaded objects, freeze state and load sessions, the
// access checks, the view-private storage pool and the stranded-container
// scrubber. The lookup engine above calls these; they keep its caches in
// step, and reach its repository table, only through the hooks it
// registers (core/store_hooks.h).
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <exception>

#include "lib/cm/cfs.h"
#include "lib/tbs/tbs_fstat.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"
#include "lib/view/server/db/view_privileged.h"
#include "lib/view/server/tables/tables.h"
#include "lib/view/view_ws_types.h"
#include "lib/view/view_xdr.h"

struct vob_entry;
struct cache_obj;
struct db_frz_wso_info_t;
struct view_call_ctx;
struct view_ws_wso_upd_info_t;

// --- View database start-up ---------------------------------------------------------------

// Brings the view database up at start-up: creates it (empty state with
// .new_db, or 'n'), opens it ('i'), or leaves it closed (empty state, 'd'
// dumped on request). A database left modified ('m', 'r') is dumped and
// reloaded; a recovery that was cut off (its mark "view_db.recovering" is
// there) is finished. A failed recovery is reported and the server runs on (0):
// read-only when the database is whole, else refusing what needs it, and the
// recovery is retried on a timer (VLM_VIEW_RECOVERY_RETRY seconds, doubling).
// One of another schema is reformatted through its dumper;
// TBS_ST_VIEWDB_NEEDS_REFORMAT when that fails. *created is 1 only when a
// database was made.
[[nodiscard]] tbs_status_t view_db_init(void *ignored, int *created);
// The same without the exit handler.
[[nodiscard]] tbs_status_t view_db_init_int(int *created);
// Closes and opens again through view_db_init_int (also after a close that
// failed): 0, or the close's failure, else the open's.
[[nodiscard]] tbs_status_t view_db_reset(void);
// Closes the database ("Db closed" on success): db_close_db's status.
[[nodiscard]] tbs_status_t view_db_close(void);
// Whether the database is open and usable.
int view_db_is_open(void);
// Whether the view has a database that is not open (a failed recovery, or a
// dump waiting for its load): requests that need it are refused with
// TBS_ST_VIEWDB_NEEDS_RECOVERY.
int view_db_unavailable(void);
// Starts a transaction of the view database: db_trans_start's status,
// TBS_ST_VIEWDB_NEEDS_RECOVERY while the database is not open.
[[nodiscard]] tbs_status_t view_db_trans_start(int write);
// Ends a read transaction: st when it failed, else the end's status.
[[nodiscard]] tbs_status_t view_db_read_end(tbs_status_t st);
// Commits a write transaction when st is 0, else abandons it and returns st.
// After a commit the containers of the inodes it deleted are removed.
[[nodiscard]] tbs_status_t view_db_write_end(tbs_status_t st);
// A transaction of the view database held for a scope, so that no early
// return or exception leaves one open (with signals held). start() begins
// it and returns the start's status; end(st) ends it as the hand-paired
// calls do and returns their status, which the caller must report: a write
// commits when st is 0 and else is abandoned (view_db_write_end), a read
// ends (view_db_read_end). PLAIN uses the database's own calls instead
// (db_trans_start; db_trans_end, or db_trans_abort for a failed write), for
// work that queues no container removals. Left unended, the end of the scope
// abandons it as a failed body would, with no delivery point while an
// exception passes. step(st) passes a step's status through and remembers
// the first failure: end() never commits a transaction with a failed step,
// it abandons it and answers that step's status even when given 0. A call
// that failed in the engine needs no step(): the engine itself refuses the
// commit of a transaction with a failed call, at either level. One guard may
// run several transactions one after another; starting one while
// another is open is a fault of the caller.
class view_db_trans {
public:
    enum level_t { VIEW, PLAIN };
    explicit view_db_trans(level_t level = VIEW) : level_(level), exceptions_(std::uncaught_exceptions()) {}
    ~view_db_trans() noexcept(false);
    view_db_trans(const view_db_trans &) = delete;
    view_db_trans &operator=(const view_db_trans &) = delete;

    tbs_status_t start(int write);
    tbs_status_t step(tbs_status_t st)
    {
        if (failed_ == 0)
            failed_ = st;
        return st;
    }
    tbs_status_t end(tbs_status_t st);

private:
    level_t level_;
    int exceptions_;
    int write_ = 0;
    bool open_ = false;
    tbs_status_t failed_ = 0; // the first failed step of the open transaction
};
// The modification time of the state file in seconds: db_get_mtime's status.
[[nodiscard]] tbs_status_t view_db_get_mtime(time_t *time);
// Dumps the database and moves it aside: 0 also when the dump passed over
// records (the moved database then stays); TBS_ST_EEXIST when dumped already,
// TBS_ST_DIR_NOT_SELECTED without force for a current schema,
// TBS_ST_LENSD_ERROR, or the dump's status.
[[nodiscard]] tbs_status_t view_dump(int force);
// Reloads the dump files and runs both consistency passes: 0; TBS_ST_ENOENT
// without force unless the state is 'd'; else the first failure.
[[nodiscard]] tbs_status_t view_load(int force);
// Recovers the database by its state: a modified one is synced, an idle one
// rebuilt only with force (else TBS_ST_DIR_NOT_SELECTED), a damaged one dumped
// and reloaded. 0, TBS_ST_DIR_NOT_SELECTED, TBS_ST_LENSD_ERROR or the failing
// step's status.
[[nodiscard]] tbs_status_t view_recover(int force);
// The consistency passes after a reload, each in its own write transaction:
// view-private inodes against the containers in ".s" (orphan containers to
// ".s/lost+found"), then names without an object. 0 or the first failure.
[[nodiscard]] tbs_status_t fsck_pass_1(void);
[[nodiscard]] tbs_status_t fsck_pass_2(void);

// --- Repository records ---------------------------------------------------------------------

// Makes the record of the entry's replica when it has none ("host:path").
[[nodiscard]] tbs_status_t view_db_vob_create(vob_entry *entry);
// The same inside the caller's write transaction: 0, TBS_ST_ENAMETOOLONG for a
// "host:path" of 1024 bytes or more, or db_vob_create's status (entry->db_dbid
// is set; the caller restores it when it abandons the transaction).
[[nodiscard]] tbs_status_t view_db_vob_ensure(vob_entry *entry);
// Rewrites the record's "host:path".
[[nodiscard]] tbs_status_t view_db_vob_update(vob_entry *entry);
// Host and path of a replica's record (either buffer may be NULL): 0,
// TBS_ST_NOT_FOUND or TBS_ST_VIEWDB_NEEDS_RECOVERY silently,
// TBS_ST_ENAMETOOLONG when a part does not fit, TBS_ST_LENSD_ERROR for a bad
// record.
[[nodiscard]] tbs_status_t view_db_vob_read(const tbs_uuid_t *replica_uuid, char *host, int host_size, char *path, int path_size,
                              int32_t *dbid);
// Moves records made under a repository's oid to its replica uuid: 0 or
// TBS_ST_NOT_FOUND.
[[nodiscard]] tbs_status_t view_db_change_vob_oid(const tbs_uuid_t *old_id, const tbs_uuid_t *new_id);
// Sets (on 1) or clears the record's setwork or hyperlink mark, each its own
// bit, in a write transaction of its own, making the record first when there is
// none. 0, or the status (the entry keeps no dbid of an abandoned record),
// reported unless TBS_ST_NOT_FOUND, TBS_ST_VIEWDB_NEEDS_RECOVERY or
// TBS_ST_EROFS.
[[nodiscard]] tbs_status_t view_db_vob_set_setwork(vob_entry *entry, int on);
[[nodiscard]] tbs_status_t view_db_vob_set_hlink(vob_entry *entry, int on);
// Up to count replica uuids of the view's repository records after cursor
// (0: from the first), selected by flags (0 all, 1 setwork mark, 2
// hyperlink mark), into uuids; *next_cursor resumes, *end is 1 after the
// last record. TBS_ST_EINVAL for a count of 0 or less, or the database's status
// (reported unless TBS_ST_VIEWDB_NEEDS_RECOVERY) with *returned 0.
[[nodiscard]] tbs_status_t view_inventory_vobs(uint32_t cursor, uint32_t flags, int count, tbs_uuid_t *uuids,
                                               int *returned, uint32_t *next_cursor, int *end);
// Forgets a repository: its inodes must all be cover directories no name uses;
// each is removed (in a transaction of its own), then the record. 0;
// TBS_ST_ENOTEMPTY when another inode is left (nothing removed) or the record
// still counts objects; TBS_ST_NOT_FOUND without a record; else the database's
// status (reported unless TBS_ST_EROFS, TBS_ST_VIEWDB_NEEDS_RECOVERY,
// TBS_ST_NOT_FOUND or 93).
[[nodiscard]] tbs_status_t view_db_vob_delete(const tbs_uuid_t *replica_uuid);
// Takes name out of the view's directory of oid dir_oid in the replica: the
// name goes, its inode is deleted, a file's container moved into
// ".s/lost+found" with its new path into path (path_size bytes; "" when none
// moved or on failure); an object named elsewhere too only loses this name
// (nothing moved). 0; TBS_ST_NOT_FOUND when the record, directory or name is
// unknown; TBS_ST_ENOTEMPTY for a directory with names; else the status
// (reported unless TBS_ST_EROFS, TBS_ST_VIEWDB_NEEDS_RECOVERY, TBS_ST_ENOTEMPTY
// or TBS_ST_NOT_FOUND).
[[nodiscard]] tbs_status_t view_db_recover_object(const tbs_uuid_t *replica_uuid, const tbs_oid_t *dir_oid, const char *name,
                                    int path_size, char *path);
// Inventory entries after cursor (0: from the start) of the replica (null:
// every one) and directory oid (null: every directory), selected by flags, into
// buf of size bytes; *next_cursor, *bytes used and *end (1 after the last). 0,
// TBS_ST_ENAMETOOLONG when not even one entry fits, or the database's status
// (reported unless TBS_ST_VIEWDB_NEEDS_RECOVERY) with *bytes 0.
[[nodiscard]] tbs_status_t view_inventory(uint32_t cursor, const tbs_uuid_t *replica_uuid, const tbs_oid_t *dir_oid,
                                          uint32_t flags, uint32_t size, char *buf, uint32_t *next_cursor,
                                          uint32_t *bytes, int *end);
// In one write transaction: each derived object named in the old replica's
// directories is printed; a built one (21), or a winked-in one (22) with a
// container, becomes view-private (19) and its config record loses the
// replica's reference; a winked-in one without a container loses its name and
// inode. 0, or the status with nothing changed (reported unless TBS_ST_EROFS,
// TBS_ST_VIEWDB_NEEDS_RECOVERY, TBS_ST_NOT_FOUND or 93).
[[nodiscard]] tbs_status_t view_db_vob_delete_dos(const tbs_uuid_t *old_uuid);
// Switches the view from one replica of a repository to another: the old
// replica's derived objects (view_db_vob_delete_dos), then its record takes the
// new uuid; each step printed. 0; TBS_ST_EEXIST when the view has a record of
// the new replica already (nothing changed); TBS_ST_NOT_FOUND without a record
// of the old one; else the failing step's status, the steps before it kept.
// Every cache is emptied once the objects changed.
[[nodiscard]] tbs_status_t view_reparent_vob(const tbs_uuid_t *old_uuid, const tbs_uuid_t *new_uuid);

// --- View event log ---------------------------------------------------------------------------

// Event codes of the view's own changes (repository events keep their
// operation number, 0-134).
#define VIEW_EVENT_RESET 0x4000u        // the ring was reset: anything cached may be stale
#define VIEW_EVENT_NAME_REMOVED 0x4001u // a name went (remove, rename, rmdir)
#define VIEW_EVENT_OID_CHANGED 0x4002u
#define VIEW_EVENT_CHANGED 0x4003u      // an object or directory changed
#define VIEW_EVENT_INVALIDATED 0x4004u

// Forgets the entry's events: no repository event seen, the ring holding
// only a reset marker under a new serial; the validity timer is cancelled
// so the next use reads the repository's events again. Never fails.
void view_event_reset_list(vob_entry *entry);
// Appends a record under a new serial (elem_oid NULL: the null oid); the
// same change as the newest record only takes the new serial. The oldest
// record goes when the ring is full. A NULL entry logs nothing; never fails.
void view_events_log(vob_entry *entry, const tbs_oid_t *obj_oid, const tbs_oid_t *elem_oid, uint32_t mtype,
                     uint32_t code);
// Up to max of the entry's records whose serial is below bound (0: no
// bound), newest first, into records (room for max); *count how many.
void view_events_read(const vob_entry *entry, uint32_t bound, u_int max, u_int *count, view_event_t *records);

// --- Loaded objects and load scopes -------------------------------------------------------------
// The records of objects loaded into a snapshot or automatic view, found by
// workspace key or by freeze key, and the load scopes of automatic views.
// Each call runs its own database transaction; a failed write leaves the
// database unchanged. Statuses: 0; TBS_ST_NOT_FOUND not found (silent where
// named); TBS_ST_LENSD_ERROR database error; TBS_ST_VIEWDB_NEEDS_RECOVERY the
// database needs recovery (silent); TBS_ST_ENAMETOOLONG a name or pathname too
// long (silent: they come from requests); TBS_ST_ERROR an internal error.

struct db_frz_wso_info_t;
struct view_frz_load_scope_info_t;
struct view_ws_unvisited_wso_t;
struct view_dirent_t;

// Workspace key: directory pathname relative to the view root and leaf.
struct view_frz_ws_key_t {
    char dir_pname[1024];
    char item_name[256];
};
// Freeze key: replica, element of the directory holding the name (at a
// repository root the repository's own id) and leaf.
struct view_frz_key_t {
    tbs_uuid_t replica_uuid;
    tbs_oid_t dir_elem_oid;
    char item_name[256];
};

// Fills a workspace key (NULL directory or leaf: empty): 0, or
// TBS_ST_ENAMETOOLONG for a text that does not fit.
[[nodiscard]] tbs_status_t view_frz_ws_mk_key(view_call_ctx *ctx, const char *dir_pname, const char *leaf, view_frz_ws_key_t *key);
// Fills a freeze key: 0, or TBS_ST_ENAMETOOLONG for a leaf that does not fit.
[[nodiscard]] tbs_status_t view_frz_mk_key(view_call_ctx *ctx, const tbs_uuid_t *replica_uuid, const tbs_oid_t *dir_elem_oid,
                             const char *leaf, view_frz_key_t *key);
// The key of a workspace pathname (NULL: empty): the whole pathname with an
// empty leaf when a record is stored so (a load root), else split at its last
// "/" (an empty or "." directory part: the leaf becomes the directory). 0,
// TBS_ST_ENAMETOOLONG for a pathname of 1024 characters or more, or the failed
// read.
[[nodiscard]] tbs_status_t view_frz_ws_mk_key_pname(view_call_ctx *ctx, const char *pname, view_frz_ws_key_t *key);
// The record of a workspace key or of a freeze key (identity fields only for
// view_frz_get_info): 0, TBS_ST_NOT_FOUND silently, or the failure after a
// message.
[[nodiscard]] tbs_status_t view_frz_ws_get_info(view_call_ctx *ctx, const view_frz_ws_key_t *key, db_frz_wso_info_t *info);
[[nodiscard]] tbs_status_t view_frz_ws_get_info_by_frz_key(view_call_ctx *ctx, const view_frz_key_t *key, db_frz_wso_info_t *info);
[[nodiscard]] tbs_status_t view_frz_get_info(view_call_ctx *ctx, const view_frz_key_t *key, db_frz_wso_info_t *info);
// Creates or rewrites the record of a key, or with info NULL removes it (an
// automatic view's record changed after the generation is hidden instead,
// which counts as success). 0, TBS_ST_NOT_FOUND silently when there is nothing
// to remove, or the failure after a message.
[[nodiscard]] tbs_status_t view_frz_ws_set_info(view_call_ctx *ctx, const view_frz_ws_key_t *key, const db_frz_wso_info_t *info);
// Moves a record (a directory with its loaded subtree) to another key in the
// directory element new_dir_elem_oid. With replace, a record at the new key
// goes in the same transaction, and names loaded below the new key refuse
// the move (TBS_ST_ENOTEMPTY, no message). *oids (NULL when none; free with
// view_frz_free_wsos_obj_oid) lists the versions that changed scope. 0,
// TBS_ST_ENAMETOOLONG for a new name too long to list, TBS_ST_ENOTEMPTY, or the
// failure after a message.
[[nodiscard]] tbs_status_t view_frz_ws_rename(view_call_ctx *ctx, const view_frz_ws_key_t *from, const view_frz_ws_key_t *to,
                                const tbs_oid_t *new_dir_elem_oid, bool replace, tbs_oid_t **oids, int *count);
void view_frz_free_wsos_obj_oid(tbs_oid_t *oids);
// *frozen 1 when a record exists under the key, else 0 (TBS_ST_NOT_FOUND
// answers 0).
[[nodiscard]] tbs_status_t view_frz_ws_is_frozen_object(view_call_ctx *ctx, const view_frz_ws_key_t *key, int *frozen);
// Stamps the record of the key as visited by the running session (nothing
// when info is NULL); in an automatic view gen_flag records a change in this
// generation and keep_flag marks it kept. 0, TBS_ST_ERROR after an internal
// error when there is no record, TBS_ST_VIEWDB_NEEDS_RECOVERY silently, or the
// failure after a message.
[[nodiscard]] tbs_status_t view_frz_ws_visited_wso(view_call_ctx *ctx, const view_frz_ws_key_t *key, const db_frz_wso_info_t *info,
                                     int gen_flag, int keep_flag);
// The next batch (at most limit; 0: none) of records the running session
// did not visit, outside "Override-Hidden", and with pathnames only those at
// or below one of them. *cursor 0 starts a walk; the value handed back goes
// on. Free the list with view_frz_ws_free_unvisited_wsos.
[[nodiscard]] tbs_status_t view_frz_ws_get_unvisited_wsos(view_call_ctx *ctx, uint32_t *cursor, const char *const *pnames,
                                            u_int npnames, uint32_t limit, view_ws_unvisited_wso_t ***list,
                                            int *count);
void view_frz_ws_free_unvisited_wsos(view_ws_unvisited_wso_t **list, int count);
// The number of records.
[[nodiscard]] tbs_status_t view_frz_get_num_frozen(view_call_ctx *ctx, uint32_t *count);
// Pathnames ("/" + view-relative pathname, heap texts) of the element's
// records in a replica outside "Override-Hidden", then, unless links are
// kept as links, of links loaded as copies of it; at most limit (~0: no
// limit). Free with view_frz_ws_free_scopes.
[[nodiscard]] tbs_status_t view_frz_ws_get_obj_scopes(view_call_ctx *ctx, const tbs_uuid_t *replica_uuid, const tbs_oid_t *elem_oid,
                                        uint32_t limit, char ***list, uint32_t *count);
void view_frz_ws_free_scopes(char **list, uint32_t count);
// Appends to *list (a list of view_frz_ws_get_obj_scopes's kind, grown in
// place; *count its length) the pathnames of the other records of pname's
// element (for a link loaded as a copy: of its target); a pathname without a
// record adds nothing. 0, or the failure (after a message unless
// TBS_ST_NOT_FOUND or TBS_ST_VIEWDB_NEEDS_RECOVERY); the list is the
// caller's to free either way.
[[nodiscard]] tbs_status_t view_frz_ws_add_scope_aliases(view_call_ctx *ctx, const char *pname, char ***list,
                                                         uint32_t *count);
// Automatic views: the element's first record in "Override-Hidden";
// TBS_ST_NOT_FOUND when none, and in any other view.
[[nodiscard]] tbs_status_t view_frz_ws_get_override_info(view_call_ctx *ctx, const tbs_uuid_t *replica_uuid,
                                           const tbs_oid_t *elem_oid, db_frz_wso_info_t *info);
// The names loaded in the directory element dir_elem_oid, after position
// (0: from the start), at most max: *entries a heap array (stg_free) of the
// *count entries found, NULL for none, no larger than what was found needs;
// *next the position to go on from, *eof 1 after the last.
// "Override-Hidden" names are left out. 0, or the read's failure after a
// message (TBS_ST_LENSD_ERROR after an internal error when the array cannot
// grow); on failure no array is handed out.
[[nodiscard]] tbs_status_t view_frz_readdir(view_call_ctx *ctx, const tbs_oid_t *dir_elem_oid, uint32_t position, uint32_t max,
                              uint32_t *next, uint32_t *count, int *eof, view_dirent_t **entries);
// One load scope by oid (NULL or null: by name) and uuid (may be NULL): 0,
// TBS_ST_NOT_FOUND or TBS_ST_VIEWDB_NEEDS_RECOVERY silently, or the failure
// after a message.
[[nodiscard]] tbs_status_t view_frz_get_load_scope(view_call_ctx *ctx, const tbs_oid_t *oid, const char *name,
                                     const tbs_uuid_t *uuid, view_frz_load_scope_info_t *info);
// Every load scope but "Override-Hidden" (NULL when none); free with
// db_frz_free_load_scopes. On failure nothing is handed out.
[[nodiscard]] tbs_status_t view_frz_get_load_scopes(view_call_ctx *ctx, view_frz_load_scope_info_t **list, int *count);
// Creates the scope of info (required) or rewrites its flags word: 0,
// TBS_ST_EINVAL when oid (NULL or null: by name) or name disagree with info, or
// the failure after a message.
[[nodiscard]] tbs_status_t view_frz_set_load_scope(view_call_ctx *ctx, const tbs_oid_t *oid, const char *name,
                                     const tbs_uuid_t *uuid, const view_frz_load_scope_info_t *info);
// Deletes the scope found by oid (NULL or null: by name; TBS_ST_NOT_FOUND when
// none) together with its records in one write transaction (an automatic
// view's record changed after the current generation moves to
// "Override-Hidden"); "Automatic" itself is never deleted, only emptied.
// *records (free with view_frz_free_wsos; NULL when none) and *count are the
// records the scope held, whose objects the caller drops from the caches. 0,
// or the failure with nothing changed and nothing handed out.
[[nodiscard]] tbs_status_t view_frz_delete_load_scope(view_call_ctx *ctx, const tbs_oid_t *oid, const char *name,
                                                      const tbs_uuid_t *uuid, db_frz_wso_info_t **records, int *count);
void view_frz_free_wsos(db_frz_wso_info_t *records);
// How view_frz_delete_load_scope removes a scope's records inside its write
// transaction: db_frz_delete_load_scope_wsos (tests replace it).
extern tbs_status_t (*view_frz_delete_load_scope_wsos)(const tbs_oid_t *oid, uint32_t generation);
// Fills a load-scope record (uuid NULL: the null uuid); oid, name and info
// are required. 0, or TBS_ST_ENAMETOOLONG for a name that does not fit.
[[nodiscard]] tbs_status_t view_frz_mk_load_scope_info(view_call_ctx *ctx, const tbs_oid_t *oid, const char *name,
                                         uint32_t flags, uint32_t word, const tbs_uuid_t *uuid,
                                         view_frz_load_scope_info_t *info);
// Records equal in everything loading compares (names, pathnames, visit and
// generation stamps left out); both absent are equal, one absent is not.
int view_frz_ws_is_eq_info(view_call_ctx *ctx, const db_frz_wso_info_t *a, const db_frz_wso_info_t *b);
// 1 when only the rule differs (identities equal): new_info becomes a copy
// of old_info with the new rule; else 0 and nothing changes.
int view_frz_ws_is_rule_only_change(view_call_ctx *ctx, const db_frz_wso_info_t *old_info,
                                    db_frz_wso_info_t *new_info);
// Builds the record of an object being loaded but for its directory's
// element, left null for the caller (leaf the name in the directory
// dir_pname, obj_fh and attrs the object; with a symbolic link, its
// target's directory handle (may be NULL), handle and attributes, whose
// size, time and type a view that does not keep links as links records,
// with flag 0x1). *loadable 0 (and 0 returned) for anything but a
// directory version, derived object, symbolic link or version. TBS_ST_ERROR
// after an internal error for a link target given to another meta type or
// given half, or an unexpected meta type of the attributes used;
// TBS_ST_ENAMETOOLONG for a leaf or pathname too long.
[[nodiscard]] tbs_status_t view_frz_ws_mk_info(view_call_ctx *ctx, int uses_links,
                                 const view_fhandle_t *obj_fh, const char *leaf, const view_vstat_t *attrs, int rule,
                                 const tbs_oid_t *scope_oid, const view_fhandle_t *target_dir_fh,
                                 const view_fhandle_t *target_fh, const view_vstat_t *target_attrs,
                                 const char *dir_pname, uint32_t cksum, int *loadable, db_frz_wso_info_t *info);

// Flags of a loaded object's record (db_frz_wso_info_t::flags).
constexpr uint32_t WSO_FLAG_LINK_COPY = 0x1; // a symbolic link loaded as a copy of its target
constexpr uint32_t WSO_FLAG_MODIFIED = 0x2;  // the copy was changed without a checkout
constexpr uint32_t WSO_FLAG_READDIRED = 0x4; // an automatic view's directory was read

// --- Freeze state and load sessions ---------------------------------------------------------
// Snapshot and automatic views keep a freeze (load) state (view_frz_state_t)
// and a load-session counter in the view database, and at most one running
// update session in memory. The caller is identified by its build session
// (id 0 when it has none).

// Begin flags a client may give (other bits are dropped by the stubs).
#define VIEW_FRZ_SESS_FORCE 0x1u       // end another client's running session
#define VIEW_FRZ_SESS_FULL_UPDATE 0x2u // the session updates the whole view
#define VIEW_FRZ_SESS_JOIN 0x4u        // join the session whose owner's build-session id is the user text
#define VIEW_FRZ_SESS_RESUME 0x10u     // resume (automatic views only)
#define VIEW_FRZ_SESS_CLIENT_FLAGS 0x17u
// End flags: the running session is ended by another client's forced begin;
// the caller passed the operation's test of who may end it.
#define VIEW_FRZ_END_FORCED 0x8u
#define VIEW_FRZ_END_MAY_END 0x20u

// Prints "Operation "op" failed: <status text>." as an error.
void view_op_failed(const char *op, tbs_status_t st);
// Traces of snapshot and automatic views (subsystem "view/ws"): the text
// at the level given, and "NAME called" at level 3.
void view_ws_trace(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void view_ws_trace_called(const char *name);

// Start-up, once the view database is open: clears the update session and,
// in an automatic view, reads the generation record (read transaction).
// 0 or the read's status (start-up stops).
[[nodiscard]] tbs_status_t view_frz_init(void);
// The freeze state (cached once read). The first read of a server's life
// prints it, and a state 3 left by a stopped server goes back to 2 (an
// automatic view: to its previous state unless that is 2) with a warning.
// 0 or the database's status.
[[nodiscard]] tbs_status_t view_frz_get_freeze_state(view_call_ctx *ctx, view_frz_state_t *state);
// Writes the state (one write transaction, then the database is synced);
// *previous (may be NULL) the state before. 0 or the write's status (the
// cache keeps its old values).
[[nodiscard]] tbs_status_t view_frz_set_freeze_state(view_call_ctx *ctx, view_frz_state_t state, view_frz_state_t *previous);
// Begins (or joins, or in an automatic view nests into) an update session
// of a snapshot view, for a caller the operation let through (resume only
// in an automatic view): *busy 1 when refused. flags: VIEW_FRZ_SESS_*; user
// and process (NULL: "") are kept with the session; session (may be NULL)
// gets its number. 0 or a database status.
[[nodiscard]] tbs_status_t view_frz_begin_load_session(view_call_ctx *ctx, uint32_t flags, const char *user, const char *process,
                                         uint32_t *session, int *busy);
// Ends the caller's part of the update session (success: the update
// completed; in an automatic view an inner begin's end only counts down).
// A joined client ends only its part; anybody else ends the session with
// VIEW_FRZ_END_MAY_END or VIEW_FRZ_END_FORCED in flags. TBS_ST_ERROR after
// "wrong view state" otherwise or outside state 3.
[[nodiscard]] tbs_status_t view_frz_end_load_session(view_call_ctx *ctx, uint32_t flags, int success);
// The same without the automatic view's count of inner begins.
[[nodiscard]] tbs_status_t view_frz_end_load_session_ext(view_call_ctx *ctx, uint32_t flags, int success);
// Whether setting a config spec must be refused now (the caller's access
// is the operation's to check): *refuse 1 in state 3 and above, except an
// automatic view whose update began from state 2. 0 or the state's read
// status.
[[nodiscard]] tbs_status_t view_frz_ok_to_set_spec(view_call_ctx *ctx, int *refuse);
// A config spec was set (flags from the request; bit 0 keeps the state):
// a snapshot view with load rules, or not in state 0, goes to state 2; an
// automatic view then begins a full update. The load rules are those of the
// compiled spec at compiled (NULL: .compiled_spec), the one being installed.
// TBS_ST_ERROR when refused.
[[nodiscard]] tbs_status_t view_frz_spec_set(view_call_ctx *ctx, uint32_t flags, const char *compiled = nullptr);
// The running session's keep-generation and resume flags and nesting (each
// may be NULL): 0, TBS_ST_EINVAL outside state 3.
[[nodiscard]] tbs_status_t view_frz_get_reload_state(view_call_ctx *ctx, int *keep_generation, int *resume, uint32_t *nesting);
// Session number (the running session's, else the stored counter;
// TBS_ST_LENSD_ERROR when the counter is behind the session's), generation
// number, its time and the previous state; every output may be NULL.
[[nodiscard]] tbs_status_t view_frz_get_gen(view_call_ctx *ctx, uint32_t *session, uint32_t *generation, tbs_timeval_t *time,
                              view_frz_state_t *previous);
// A non-zero session rewrites the counter (state kept); a non-zero
// generation rewrites generation and time (time NULL: kept).
[[nodiscard]] tbs_status_t view_frz_set_gen(view_call_ctx *ctx, uint32_t session, uint32_t generation, const tbs_timeval_t *time);
// The load-rule pathnames of .compiled_spec: *pnames (NULL: only counted) a
// heap array of heap texts, each and the array freed with stg_free.
// TBS_ST_ENAMETOOLONG for a path that does not fit; else the load's or walk's
// status (printed).
[[nodiscard]] tbs_status_t view_frz_get_scopes(view_call_ctx *ctx, char ***pnames, uint32_t *count);
// The running (or last) update session's times, user and process as the
// store keeps them: the texts (NULL when none) are the store's, valid until
// the next session begins or the store is set up again.
struct view_frz_reload_rec_t {
    time_t start_time;
    time_t end_time;
    const char *user;
    const char *process;
};
view_frz_reload_rec_t view_frz_reload_rec(void);
// Counts one loaded-object record written or renamed by the running session.
void view_frz_count_written(void);
// The freeze state the running (or last) update session began from.
view_frz_state_t view_frz_get_state_before(view_call_ctx *ctx);
// What the running (or last) update session makes of a caller.
struct view_frz_caller_t {
    bool in_build_session; // the caller has a build session
    bool starter;          // its build session (none counts as id 0) is the starter's
    bool starter_user;     // it is the user who started the session
    bool joined;           // its build session is the joined client's
};
view_frz_caller_t view_frz_caller(const view_call_ctx *ctx);
// Whether the running (or last) update session names build session id as
// its starter's or its joiner's: such an id is not handed out again.
bool view_frz_names_build_session(uint32_t id);

// Identity parts of loaded-object records, kept for library clients (the
// server itself does not call them).
// Fills the identity part (flags, directory element oid, leaf, element and
// version oids, rule) of *info, the rest cleared, for a loadable meta type
// (3, 6, 7, 8): *loadable 1; any other: *loadable 0 and *info untouched.
// 0, or TBS_ST_ENAMETOOLONG for a leaf of 256 bytes or more.
[[nodiscard]] tbs_status_t view_frz_mk_info(view_call_ctx *ctx, uint32_t flags, const tbs_oid_t *dir_elem_oid, const char *leaf,
                              const tbs_oid_t *elem_oid, const tbs_oid_t *ver_oid, int32_t rule, int32_t mtype,
                              db_frz_wso_info_t *info, int *loadable);
// Whether two identity parts agree in rule, flags, element and version oid
// (the same record or both absent: 1; one absent: 0).
int view_frz_is_eq_info(view_call_ctx *ctx, const db_frz_wso_info_t *a, const db_frz_wso_info_t *b);
// Not provided: TBS_ST_ERROR after an error message.
[[nodiscard]] tbs_status_t view_frz_set_info(view_call_ctx *ctx);

// --- Access checks --------------------------------------------------------------------------

// Access kinds.
enum acl_kind_t : int {
    ACL_CHECK_NONE = 0,
    ACL_CHECK_EXECUTE = 1,
    ACL_CHECK_WRITE = 2,
    ACL_CHECK_READ = 3,
    ACL_CHECK_SEARCH = 4,
    ACL_CHECK_DIR_ADD = 5,
    ACL_CHECK_DIR_RM = 6,
    ACL_CHECK_READ_ACLS = 7,
    ACL_CHECK_READ_SEARCH = 8,
    ACL_CHECK_RD_SRCH_ACLS = 9,
};

// The caller's right to an access kind on the view itself: 0 or TBS_ST_EACCES.
[[nodiscard]] tbs_status_t acl_check_view_mod(view_call_ctx *ctx, int kind);
// Whether the caller is root or the view's owner, who may reach anything
// the view holds (a handle's generation 0 or all ones, "any", is theirs alone).
bool acl_is_root_or_owner(const view_call_ctx *ctx);
// Permission bits of one object's attributes: 0, TBS_ST_EACCES, TBS_ST_EPERM or
// TBS_ST_ENOTDIR.
[[nodiscard]] tbs_status_t acl_check_rights(view_call_ctx *ctx, const view_vstat_t *attrs, int kind, int need_dir);
// The full check of a cached object; fills *attrs on success and *denial
// (0x100000 when an ACL or the repository's access rule said no).
[[nodiscard]] tbs_status_t acl_check_ext(view_call_ctx *ctx, cache_obj *obj, int attr_option, view_vstat_t *attrs,
                           view_name_state_t *denial, int kind, int need_dir);
[[nodiscard]] tbs_status_t acl_check(view_call_ctx *ctx, cache_obj *obj, int attr_option, view_vstat_t *attrs, int kind,
                       int need_dir);
[[nodiscard]] tbs_status_t acl_check_attr(view_call_ctx *ctx, const view_vstat_t *current, view_set_attr_t *set);
[[nodiscard]] tbs_status_t dir_write_check(view_call_ctx *ctx, cache_obj *dir, view_vstat_t *dir_attrs,
                             const view_vstat_t *entry_attrs, const tbs_timeval_t *client_dir_time, int *unchanged);
// 0, TBS_ST_VERSION_MISMATCH (a protocol-8 call on an ACL-enforcing repository)
// or a cache status.
[[nodiscard]] tbs_status_t acl_rpc_level_allowed(view_call_ctx *ctx, vob_entry *vob);
// A new object id from vob's repository (view_oid.cpp); a failure is
// reported and mapped as vob_print_error does.
[[nodiscard]] tbs_status_t view_gen_oid(vob_entry *vob, tbs_oid_t *oid);

// --- View database objects and names --------------------------------------------------------

// View-database dbids have the top bit set.
#define VIEW_DB_INODE_OFFSET ((int32_t)0x80000000)

cache_obj *create_cover_inode(cache_obj *obj, tbs_status_t *status);
// The new inode of view_db_create_inode, and what its name entry stored.
struct view_db_made_t {
    vob_entry *vob;
    int32_t dbid, gen;
    uint32_t mtype;
    tbs_fstat_db_t fstat;
    view_name_state_t stored;
    uint32_t cookie; // the directory listing's entry
};
// The view database's part of view_db_create (lookup.h): in one transaction, a
// name that exists with an object goes first, the directory's cover inode is
// made, the new inode gets the attributes the mask selects (else mode 0777,
// don't-care SIDs, the view time), a new directory its empty directory, a
// file-like object a container name of the pool unless text is given (a link's
// text; "" for a derived object winked in), and name enters dir. 0 with *made,
// or TBS_ST_ENAMETOOLONG (a text of 1024 bytes or more),
// TBS_ST_CLEARTEXT_FAILED (no container name), or the status of a failed step,
// reported unless TBS_ST_EROFS or TBS_ST_VIEWDB_NEEDS_RECOVERY.
[[nodiscard]] tbs_status_t view_db_create_inode(view_call_ctx *ctx, cache_obj *dir, const char *name,
                                                const tbs_oid_t *oid, const view_set_attr_t *attrs,
                                                view_name_state_t state, int derived, const char *text,
                                                view_db_made_t *made);
// Enters name in dir for target (NULL: a white-out entry with the state's
// white-out bits); a name that exists with an object is removed in the same
// transaction. 0, or the status of the failed step (reported unless
// TBS_ST_EROFS or TBS_ST_VIEWDB_NEEDS_RECOVERY), with nothing changed.
[[nodiscard]] tbs_status_t view_db_link(view_call_ctx *ctx, cache_obj *dir, const char *name, cache_obj *target,
                          view_name_state_t state);
// Removes name from dir: the target loses a link and goes with its last (its
// container after the commit), a view-private directory only when empty. 0, or
// the status (reported unless TBS_ST_EROFS, TBS_ST_VIEWDB_NEEDS_RECOVERY or
// TBS_ST_ENOTEMPTY), with nothing changed.
[[nodiscard]] tbs_status_t view_db_unlink(view_call_ctx *ctx, cache_obj *dir, const char *name, view_name_state_t state);
// Moves source from from_name in from_dir to to_name in to_dir in one write
// transaction: an object under to_name (to_state says so) is removed, the new
// name entered, the old one removed, with the link counts, directory sizes and
// times; the source's repository reference stays as it is. 0, or the status of
// the failed step (reported unless TBS_ST_EROFS, TBS_ST_VIEWDB_NEEDS_RECOVERY
// or TBS_ST_ENOTEMPTY) with nothing changed.
[[nodiscard]] tbs_status_t view_db_rename(view_call_ctx *ctx, cache_obj *from_dir, const char *from_name,
                            view_name_state_t from_state, cache_obj *to_dir, const char *to_name,
                            view_name_state_t to_state, cache_obj *source);
[[nodiscard]] tbs_status_t view_db_state_set(view_call_ctx *ctx, cache_obj *dir, const char *name, view_name_state_t state);
// Target dbid (0 for an entry without object) and name state: 0,
// TBS_ST_NOT_FOUND or a status.
[[nodiscard]] tbs_status_t view_db_lookup(cache_obj *dir, const char *name, int32_t *dbid, view_name_state_t *state);
// Each output may be NULL.
[[nodiscard]] tbs_status_t view_db_dbid2oid(int32_t dbid, int32_t *gen, tbs_oid_t *oid, tbs_fstat_db_t *fstat, int32_t *mtype,
                              int32_t *vob_dbid);
[[nodiscard]] tbs_status_t view_db_oid2dbid(int32_t vob_dbid, const tbs_oid_t *oid, int32_t *dbid, int32_t *gen,
                              tbs_fstat_db_t *fstat, int32_t *mtype);
// Parent directory dbid and the object's name there (name: LOOKUP_NAME_MAX bytes).
[[nodiscard]] tbs_status_t view_db_find_parent(cache_obj *obj, int32_t *parent_dbid, char *name);
// The view directory's names after cookie (below 0x40000000: from the first) as
// packed records of (name length + 22) & ~3 bytes: dbid, meta type, cookie,
// name state, u16 name length, name and NUL. *bytes used, *eof 1 after the last
// name; TBS_ST_ENAMETOOLONG when not even one record fits size.
[[nodiscard]] tbs_status_t view_db_readdir(cache_obj *dir, uint32_t cookie, char *buf, uint32_t size, uint32_t *bytes, int *eof);
// The object's container path (".s/..."; "" for none) into path of size bytes:
// 0, TBS_ST_ENAMETOOLONG when it does not fit, or the read's status; reported
// unless TBS_ST_VIEWDB_NEEDS_RECOVERY or TBS_ST_ESTALE.
[[nodiscard]] tbs_status_t view_db_cltxt_name(cache_obj *obj, int size, char *path);
// A symbolic link's text into text of size bytes: 0, TBS_ST_ENAMETOOLONG when
// it does not fit, or the read's status; reported unless
// TBS_ST_VIEWDB_NEEDS_RECOVERY or TBS_ST_ESTALE.
[[nodiscard]] tbs_status_t view_db_readlink(cache_obj *obj, int size, char *text);
// 0 when the directory has no names, TBS_ST_ENOTEMPTY when it has some, or a
// status.
[[nodiscard]] tbs_status_t view_db_dir_empty(cache_obj *obj);
// Applies the attribute mask to the object's inode; the change time becomes the
// view time for mode, owner, group, size, modification or change time (mask
// 0x68e). 0, or the status, reported unless TBS_ST_EROFS or
// TBS_ST_VIEWDB_NEEDS_RECOVERY.
[[nodiscard]] tbs_status_t view_db_setattr(cache_obj *obj, const view_set_attr_t *attrs);
// Gives a view-private object a new oid and the request's meta type; a
// file-like object without container gets one (leaf "cow"); the repository
// references move with the link count. The caller's reference is released and
// the object leaves the caches. 0, TBS_ST_CLEARTEXT_FAILED, or the status,
// reported unless TBS_ST_EROFS or TBS_ST_VIEWDB_NEEDS_RECOVERY.
[[nodiscard]] tbs_status_t view_db_choid(view_call_ctx *ctx, cache_obj *obj, const tbs_oid_t *new_oid);
[[nodiscard]] tbs_status_t view_db_set_mtype(cache_obj *obj, int32_t mtype);
// Changes the view's reference count of a derived object in its repository by
// change: 0, TBS_ST_VOB_ERROR without an open repository, or the repository's
// status (reported).
[[nodiscard]] tbs_status_t view_db_update_do_ref(vob_entry *vob, const tbs_oid_t *oid, int change);
// Deletes a view-private object and flushes it; the caller's reference is released.
[[nodiscard]] tbs_status_t view_db_delete(cache_obj *obj);
// Inside a write transaction: deletes an inode. A file-like object's container
// is removed once view_db_write_end has committed the transaction (never when
// it fails), or with moved_path moved into ".s/lost+found" at once and its new
// path returned (empty when it could not be moved: it stays); view_db_write_end
// puts a moved one back when the transaction does not commit. A container the
// server may not remove strands the inode instead (kept, marked for the
// scrubber, which is scheduled): 0. A directory must be empty.
// TBS_ST_LENSD_ERROR when the inode cannot be deleted.
[[nodiscard]] tbs_status_t view_db_inode_delete(view_call_ctx *ctx, int32_t dbid, int type, int moved_size, char *moved_path);
// Moves a file of the pool (path relative to the view storage directory) into
// ".s/lost+found" under its leaf, or under a fresh uuid in oid text when the
// leaf is taken there; the new path into moved_path (empty on failure). 0;
// TBS_ST_NOT_FOUND when the file is gone; TBS_ST_ENAMETOOLONG when the new path
// does not fit moved_size; TBS_ST_EACCES after a message for a path not
// strictly below ".s" or through a link (nothing moves); else the status of a
// failed mkdir or rename, after its message.
[[nodiscard]] tbs_status_t view_storage_move_to_lost_found(const char *path, char *moved_path, int moved_size);
// Puts a container moved into lost+found back at path (both relative to the
// view storage directory, beneath ".s"), never over a file there. 0;
// TBS_ST_EACCES for a path out of the pool or through a link; else the status
// of the failed rename, after its message.
[[nodiscard]] tbs_status_t view_storage_put_back(const char *moved_path, const char *path);
// Removes a container of the private storage pool (a name relative to ".s", as
// the database holds it): 0 also when it is absent, TBS_ST_EACCES (access
// refused, or a name not strictly below ".s" or through a link, after a
// message), TBS_ST_ENAMETOOLONG for a path past 1024 bytes, else the errno's
// status.
[[nodiscard]] tbs_status_t view_storage_remove(const char *container_path);
// As view_storage_remove, off the loop thread: the name is resolved now
// and the container removed by the pool's remover thread, in order, at most
// 256 waiting (a removal past that waits for room). 0 once queued (or for
// an absent container); a name that cannot be resolved answers as
// view_storage_remove does. A removal the remover cannot make is reported
// at a later call, and the container stays for the next recovery.
[[nodiscard]] tbs_status_t view_storage_remove_later(const char *container_path);
// Whether removals wait or are being made.
bool view_storage_removals_pending(void);
// Waits until every queued removal is made and reports those that failed:
// the database waits for it before it is marked idle or closed.
void view_storage_removals_wait(void);
// Whether view_storage_remove could remove a container, asked before the
// removal is committed to: 0 (also when it is absent), TBS_ST_EACCES when the
// server may not (access refused; a name not strictly below ".s" or through a
// link, after a message), TBS_ST_ENAMETOOLONG for a path past 1024 bytes, else
// the errno's status. Nothing is removed.
[[nodiscard]] tbs_status_t view_storage_remove_check(const char *container_path);
// Removes an empty directory of the pool: 0 (also when absent), 1 when not
// empty, -1 after a warning (errno EPERM or ELOOP for a name that leads out
// of the pool, ENAMETOOLONG for a path past 1024 bytes).
int view_storage_remove_dir(const char *name);
// lstat of a container of the pool (name relative to ".s"), walked as the
// removals are: 0, or -1 with errno (EPERM or ELOOP after a message for a
// name that leads out of the pool).
int view_storage_stat(const char *name, struct stat64 *sb);
// Ends the holds of build session `session` (0: every session) on derived
// objects, freeing records nothing else keeps: 0 or the status (reported
// unless TBS_ST_EROFS, TBS_ST_VIEWDB_NEEDS_RECOVERY).
[[nodiscard]] tbs_status_t view_db_rm_build_session(uint32_t session);

// --- View-private storage pool ----------------------------------------------------------------

// Prepares the pool ".s" at start-up: its 57 hash subdirectories (existing
// ones accepted), the file system's name limit and the pool's descriptor,
// kept open for the server's life. 0, or -1 after a message.
int view_storage_init(void);
// The longest container name relative to ".s", its NUL included.
unsigned view_storage_max_leaf_len(void);
// A fresh container name (relative to ".s") for an object with dbid in the
// directory parent_oid (the object's own oid for a copy-on-write copy), into
// buf: 0 when nothing has that name yet; -1 with errno: ENAMETOOLONG (size
// of 20 or less, or a path past 1024 bytes), EEXIST (something, even a link,
// has the name), else lstat's error after a message. The container is not made.
int view_storage_create(const tbs_oid_t *parent_oid, const char *leaf, int32_t dbid, char *buf, size_t size);

// The clients' container operations. Paths are relative to the view storage
// directory and must lie strictly below ".s" (not ".s/view_db.crs_file");
// they are walked from the pool's descriptor following no link, the last
// component included (remove and fstat act on a link itself). Every other
// path gives TBS_ST_EACCES; the caller's access to the view is checked above. A
// container made or protected belongs to the view's owner and to the
// authenticated caller's primary group (ctx); the mode loses set-user-id
// and sticky, and set-group-id beside group execute.

// Makes a file (type 1) or directory (type 2); with unique an existing name is
// retried as "path.1", "path.2", ...: 0 with the made path in *created
// (stg_free), TBS_ST_EEXIST when the name exists (not unique), TBS_ST_EINVAL
// for another type, TBS_ST_ENOMEM without memory, else the creation's status.
[[nodiscard]] tbs_status_t view_storage_create_container(view_call_ctx *ctx, const char *path, int unique, uint32_t type,
                                           uint32_t mode, char **created);
// Removes a file or link, or a directory with its tree: 0; TBS_ST_ENOTEMPTY
// when a tree could not all go; TBS_ST_EINVAL for another type; else the
// errno's status.
[[nodiscard]] tbs_status_t view_storage_remove_container(const char *path);
// Renames from to an absent to (TBS_ST_EEXIST when it exists), touching from's
// times first.
[[nodiscard]] tbs_status_t view_storage_rename_container(const char *from, const char *to);
// As rename, over an existing to of the same type (else TBS_ST_EINVAL), which
// is removed first; signals are held off throughout.
[[nodiscard]] tbs_status_t view_storage_replace_container(const char *from, const char *to);
// Sets owner, group and exactly the (client) mode.
[[nodiscard]] tbs_status_t view_storage_protect_container(view_call_ctx *ctx, const char *path, uint32_t mode);
// The status of the object itself, with permission bits only in the mode.
[[nodiscard]] tbs_status_t view_storage_fstat_container(const char *path, tbs_fstat_db_t *fstat);

// --- Stranded-container scrubber -------------------------------------------------------------

// Schedules a scrubber run 60 s ahead (VLM_TEST_LENSD_SCRUB_SECONDS shortens
// it) unless one is pending. Called at start-up and for every inode
// stranded by a deletion.
void view_db_sched_scrubber(void);
// Cancels a pending run: 1 when one was pending, else 0.
int view_db_unsched_scrubber(void);
// The scrubber's timer: in a write transaction of its own, up to 1000
// stranded inodes after the last run's last oid lose their containers and
// go; one whose container is still refused stays until its deadline, then
// goes with a warning. Schedules the next run while work remains. Failures
// are reported ("Stranded container lookup failed.") and commit what was done.
void view_db_remove_stranded_containers_callback(void *unused);
