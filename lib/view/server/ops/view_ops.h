// View operations the server core and the lookup engine call: the view
// database's start-up, close and reset, its records of the repositories the
// view touches, and the installed config spec.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include "lib/cm/cfs.h"
#include "lib/tbs/tbs_fstat.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"
#include "lib/view/view_xdr.h"

struct vob_entry;
struct cache_obj;
struct view_call_ctx;

// --- View database start-up ---------------------------------------------------------------

// Brings the view database up at start-up: creates it (empty state with
// .new_db, or 'n'), opens it ('i'), or leaves it closed (empty state, 'd').
// A database left modified ('m', 'r') is dumped and reloaded; a failed
// recovery is reported and the server runs on without writes (0). One of
// another schema is reformatted through its dumper; 1023 when that fails.
// *created is 1 only when a database was made.
tbs_status_t view_db_init(void *ignored, int *created);
// The same without the exit handler.
tbs_status_t view_db_init_int(int *created);
// Closes and opens again through view_db_init_int.
tbs_status_t view_db_reset(void);
// Closes the database ("Db closed" on success): db_close_db's status.
tbs_status_t view_db_close(void);
// Whether the database is open and usable.
int view_db_is_open(void);
// The modification time of the state file in seconds: db_get_mtime's status.
tbs_status_t view_db_get_mtime(time_t *time);
// Dumps the database and moves it aside (WRITE access to the view): 0 also
// when the dump passed over records (the moved database then stays); 1063,
// 1067 when dumped already, 1013 without force for a current schema, 1008,
// or the dump's status.
tbs_status_t view_dump(view_call_ctx *ctx, int force);
// Reloads the dump files and runs both consistency passes (WRITE access):
// 0; 1063; 1052 without force unless the state is 'd'; else the first failure.
tbs_status_t view_load(view_call_ctx *ctx, int force);
// Recovers the database by its state (WRITE access): a modified one is
// synced, an idle one rebuilt only with force (else 1013), a damaged one
// dumped and reloaded. 0, 1063, 1013, 1008 or the failing step's status.
tbs_status_t view_recover(view_call_ctx *ctx, int force);
// The consistency passes after a reload, each in its own write transaction:
// view-private inodes against the containers in ".s" (orphan containers to
// ".s/lost+found"), then names without an object. 0 or the first failure.
tbs_status_t fsck_pass_1(void);
tbs_status_t fsck_pass_2(void);

// --- Repository records ---------------------------------------------------------------------

// Makes the record of the entry's replica when it has none ("host:path").
tbs_status_t view_db_vob_create(vob_entry *entry);
// The same inside the caller's write transaction: 0, 1084 for a "host:path"
// of 1024 bytes or more, or db_vob_create's status (entry->db_dbid is set;
// the caller restores it when it abandons the transaction).
tbs_status_t view_db_vob_ensure(vob_entry *entry);
// Rewrites the record's "host:path".
tbs_status_t view_db_vob_update(vob_entry *entry);
// Host and path of a replica's record (either buffer may be NULL): 0, 1002
// or 1022 silently, 1084 when a part does not fit, 1008 for a bad record.
tbs_status_t view_db_vob_read(const tbs_uuid_t *replica_uuid, char *host, int host_size, char *path, int path_size,
                              int32_t *dbid);
// Moves records made under a repository's oid to its replica uuid: 0 or 1002.
tbs_status_t view_db_change_vob_oid(const tbs_uuid_t *old_id, const tbs_uuid_t *new_id);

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
// Procedure 32: up to max records of the replica whose serial is below
// bound (0: no bound), newest first, into records (room for max); *kind is
// 2. The entry is found and validated first: 1016 for an unknown replica,
// else the open's or validation's status (*count 0).
tbs_status_t view_events_get_vob(view_call_ctx *ctx, const tbs_uuid_t *replica_uuid, uint32_t bound, u_int max,
                                 u_int *kind, u_int *count, view_event_t *records);

// --- Config spec ------------------------------------------------------------------------------

extern cfs_t *cfs_handle;
extern int view_cm_cfs_version;
extern tbs_timeval_t cfs_set_time;

// Installs .compiled_spec at start-up: 0, 1012 without one, or the failure.
tbs_status_t view_cm_init(void);
// Installs .compiled_spec as it is (procedures 30 and 84): WRITE access to
// the view (ctx may be null: no check, no freeze step), the freeze state's
// consent, then load, cache flush, database reset and the freeze step with
// flags. 0; 1012 silently without the file; else the failure, printed, with
// the spec in force before (its time and version) still in force.
tbs_status_t view_cm_set_spec(view_call_ctx *ctx, uint32_t flags);
// Stores both texts (procedure 95) and installs them: WRITE access (1063),
// backups of the existing files as .bak, each text through a synced
// temporary file renamed over its file, then view_cm_set_spec's install.
// On success the backups go; on any failure the backups are put back the
// same way (and stay), the old spec stays in force, and the first failure's
// status is returned (1084 for a path that does not fit).
tbs_status_t view_cm_set_config_spec(view_call_ctx *ctx, const char *text, const char *compiled, uint32_t flags);
// The text of config_spec and, when compiled_wanted and compiled is given,
// of .compiled_spec, in heap buffers the caller frees (stg_free). READ
// access (1063); a failed read gives the system error's status with
// nothing returned.
tbs_status_t view_cm_get_config_spec(view_call_ctx *ctx, char **text, int compiled_wanted, char **compiled);
// The text of rule `rule` of the installed spec into buf of size bytes
// (rule 0 is "VIEW *"; -2 and -3 their pseudo-texts), *length its length.
// READ access (1063); 1012 without a spec; 1001 for a rule the spec does
// not have; 1084 when the text does not fit; else cfs_format_rule's status.
tbs_status_t view_spec_rule_format(view_call_ctx *ctx, int rule, int follow, int selector_only, int size,
                                   uint32_t *length, char *buf);
// Releases the installed spec (exit and tests).
void view_cm_release(void);
// The identity version of the installed spec (0 when it has no identity
// rule): 0, or 1012 when no spec is installed. ctx may be null.
tbs_status_t view_cm_get_cfs_version(view_call_ctx *ctx, int *version);

// --- Freeze state ----------------------------------------------------------------------------
// Snapshot and automatic views keep a freeze (load) state; this server does
// not serve them yet, so these allow and do nothing.

// Whether setting a config spec must be refused now: 0 with *refuse 0.
tbs_status_t view_frz_ok_to_set_spec(view_call_ctx *ctx, int *refuse);
// What a newly set spec makes a snapshot view reload (flags from the
// request): 0.
tbs_status_t view_frz_spec_set(view_call_ctx *ctx, uint32_t flags);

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

// 1 when the caller counts as root (uid 0 under the caller-identity rule).
int acl_is_privileged_creds(const credutl_whole_credentials_t *creds);
// The caller's right to an access kind on the view itself: 0 or 1063.
tbs_status_t acl_check_view_mod(view_call_ctx *ctx, int kind);
// Permission bits of one object's attributes: 0, 1063, 1051 or 1070.
tbs_status_t acl_check_rights(view_call_ctx *ctx, const view_vstat_t *attrs, int kind, int need_dir);
// The full check of a cached object; fills *attrs on success and *denial
// (0x100000 when an ACL or the repository's access rule said no).
tbs_status_t acl_check_ext(view_call_ctx *ctx, cache_obj *obj, int attr_option, view_vstat_t *attrs,
                           view_name_state_t *denial, int kind, int need_dir);
tbs_status_t acl_check(view_call_ctx *ctx, cache_obj *obj, int attr_option, view_vstat_t *attrs, int kind,
                       int need_dir);
tbs_status_t acl_check_attr(view_call_ctx *ctx, const view_vstat_t *current, view_set_attr_t *set);
tbs_status_t dir_write_check(view_call_ctx *ctx, cache_obj *dir, view_vstat_t *dir_attrs,
                             const view_vstat_t *entry_attrs, const tbs_timeval_t *client_dir_time, int *unchanged);
// 0, 1007 (a protocol-8 call on an ACL-enforcing repository) or a cache status.
tbs_status_t acl_rpc_level_allowed(view_call_ctx *ctx, vob_entry *vob);
// Texts for messages, each valid until the next call of the same builder.
const char *view_oid2str(vob_entry *vob, const tbs_oid_t *oid);
const char *view_dbid2str(vob_entry *vob, long dbid);
const char *view_fh2str(const view_fhandle_t *fh);
tbs_status_t view_gen_oid(vob_entry *vob, tbs_oid_t *oid);

// --- View database objects and names --------------------------------------------------------

// View-database dbids have the top bit set.
#define VIEW_DB_INODE_OFFSET ((int32_t)0x80000000)

cache_obj *create_cover_inode(cache_obj *obj, tbs_status_t *status);
// Makes a view-private object of type attrs->type under a name: a name that
// exists with an object goes first; the directory's cover inode is made;
// the new inode gets the attributes the mask selects (else mode 0777,
// don't-care SIDs, the view time), a new directory its empty directory, a
// file-like object a container name of the pool unless text is given (a
// link's text; "" for a derived object winked in). Returns the new cached
// object (referenced), or NULL with *status: 1084 (a text of 1024 bytes or
// more), 1015 (no container name), or the status of a failed step,
// reported unless 1080 or 1022.
cache_obj *view_db_create(view_call_ctx *ctx, cache_obj *dir, const char *name, const tbs_oid_t *oid,
                          const view_set_attr_t *attrs, view_name_state_t state, int derived, const char *text,
                          tbs_status_t *status);
tbs_status_t view_db_link(view_call_ctx *ctx, cache_obj *dir, const char *name, cache_obj *target,
                          view_name_state_t state);
tbs_status_t view_db_unlink(view_call_ctx *ctx, cache_obj *dir, const char *name, view_name_state_t state);
tbs_status_t view_db_state_set(view_call_ctx *ctx, cache_obj *dir, const char *name, view_name_state_t state);
// Target dbid (0 for an entry without object) and name state: 0, 1002 or a status.
tbs_status_t view_db_lookup(cache_obj *dir, const char *name, int32_t *dbid, view_name_state_t *state);
// Each output may be NULL.
tbs_status_t view_db_dbid2oid(int32_t dbid, int32_t *gen, tbs_oid_t *oid, tbs_fstat_db_t *fstat, int32_t *mtype,
                              int32_t *vob_dbid);
tbs_status_t view_db_oid2dbid(int32_t vob_dbid, const tbs_oid_t *oid, int32_t *dbid, int32_t *gen,
                              tbs_fstat_db_t *fstat, int32_t *mtype);
// Parent directory dbid and the object's name there (name: LOOKUP_NAME_MAX bytes).
tbs_status_t view_db_find_parent(cache_obj *obj, int32_t *parent_dbid, char *name);
// The view directory's names after cookie (below 0x40000000: from the
// first) as packed records of (name length + 22) & ~3 bytes: dbid, meta
// type, cookie, name state, u16 name length, name and NUL. *bytes used,
// *eof 1 after the last name; 1084 when not even one record fits size.
tbs_status_t view_db_readdir(cache_obj *dir, uint32_t cookie, char *buf, uint32_t size, uint32_t *bytes, int *eof);
// The object's container path (".s/..."; "" for none) into path of size
// bytes: 0, 1084 when it does not fit, or the read's status; reported
// unless 1022 or 1087.
tbs_status_t view_db_cltxt_name(cache_obj *obj, int size, char *path);
// A symbolic link's text into text of size bytes: 0, 1084 when it does not
// fit, or the read's status; reported unless 1022 or 1087.
tbs_status_t view_db_readlink(cache_obj *obj, int size, char *text);
// 0 when the directory has no names, 1085 when it has some, or a status.
tbs_status_t view_db_dir_empty(cache_obj *obj);
// Applies the attribute mask to the object's inode; the change time becomes
// the view time for mode, owner, group, size, modification or change time
// (mask 0x68e). 0, or the status, reported unless 1080 or 1022.
tbs_status_t view_db_setattr(cache_obj *obj, const view_set_attr_t *attrs);
// Gives a view-private object a new oid and the request's meta type; a
// file-like object without container gets one (leaf "cow"); the
// repository references move with the link count. The caller's reference
// is released and the object leaves the caches. 0, 1015, or the status,
// reported unless 1080 or 1022.
tbs_status_t view_db_choid(view_call_ctx *ctx, cache_obj *obj, const tbs_oid_t *new_oid);
tbs_status_t view_db_set_mtype(cache_obj *obj, int32_t mtype);
// Deletes a view-private object and flushes it; the caller's reference is released.
tbs_status_t view_db_delete(cache_obj *obj);
// Inside a write transaction: deletes an inode. A file-like object's
// container is removed, or with moved_path moved into ".s/lost+found" and
// its new path returned (empty when it could not be moved: it stays). A
// container the server may not remove strands the inode instead (kept,
// marked for the scrubber, which is scheduled): 0. A directory must be
// empty. 1008 when the inode cannot be deleted.
tbs_status_t view_db_inode_delete(view_call_ctx *ctx, int32_t dbid, int type, int moved_size, char *moved_path);
// Moves a file of the pool (path relative to the view storage directory)
// into ".s/lost+found" under its leaf, or under a fresh uuid in oid text
// when the leaf is taken there; the new path into moved_path (empty on
// failure). 0; 1002 when the file is gone; 1084 when the new path does
// not fit moved_size; 1063 after a message for a path not strictly below
// ".s" or through a link (nothing moves); else the status of a failed
// mkdir or rename, after its message.
tbs_status_t view_storage_move_to_lost_found(const char *path, char *moved_path, int moved_size);
// Removes a container of the private storage pool (a name relative to
// ".s", as the database holds it): 0 also when it is absent, 1063 (access
// refused, or a name not strictly below ".s" or through a link, after a
// message), 1084 for a path past 1024 bytes, else the errno's status.
tbs_status_t view_storage_remove(const char *container_path);
// Removes an empty directory of the pool: 0 (also when absent), 1 when not
// empty, -1 after a warning (errno EPERM or ELOOP for a name that leads out
// of the pool, ENAMETOOLONG for a path past 1024 bytes).
int view_storage_remove_dir(const char *name);
// lstat of a container of the pool (name relative to ".s"), walked as the
// removals are: 0, or -1 with errno (EPERM or ELOOP after a message for a
// name that leads out of the pool).
int view_storage_stat(const char *name, struct stat64 *sb);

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
// path, and a caller without WRITE (fstat: READ) on the view, gives 1063.
// A container made or protected belongs to the view's owner and to the
// authenticated caller's primary group; the mode loses set-user-id and
// sticky, and set-group-id beside group execute.

// Makes a file (type 1) or directory (type 2); with unique an existing name
// is retried as "path.1", "path.2", ...: 0 with the made path in *created
// (stg_free), 1067 when the name exists (not unique), 1072 for another type,
// 1062 without memory, else the creation's status.
tbs_status_t view_storage_create_container(view_call_ctx *ctx, const char *path, int unique, uint32_t type,
                                           uint32_t mode, char **created);
// Removes a file or link, or a directory with its tree: 0; 1085 when a tree
// could not all go; 1072 for another type; else the errno's status.
tbs_status_t view_storage_remove_container(view_call_ctx *ctx, const char *path);
// Renames from to an absent to (1067 when it exists), touching from's times first.
tbs_status_t view_storage_rename_container(view_call_ctx *ctx, const char *from, const char *to);
// As rename, over an existing to of the same type (else 1072), which is
// removed first; signals are held off throughout.
tbs_status_t view_storage_replace_container(view_call_ctx *ctx, const char *from, const char *to);
// Sets owner, group and exactly the (client) mode.
tbs_status_t view_storage_protect_container(view_call_ctx *ctx, const char *path, uint32_t mode);
// The status of the object itself, with permission bits only in the mode.
tbs_status_t view_storage_fstat_container(view_call_ctx *ctx, const char *path, tbs_fstat_db_t *fstat);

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

// --- Lookup, getattr, revalidate and root ----------------------------------------------------

// Lookup modes of view_lookup.
#define VIEW_LOOKUP_MODE_CM 0       // by config spec
#define VIEW_LOOKUP_MODE_ELEM 1     // the element
#define VIEW_LOOKUP_MODE_EXTENDED 2 // names inside element, branch and version directories

// Attributes of a handle's object, a fresh handle and the repository's
// last-view-update time; the load-scope oid and last-visited session when
// asked (either may be NULL). 1087 for a stale handle or an object its
// repository no longer has (flushed at once).
tbs_status_t view_getattr(view_call_ctx *ctx, view_fhandle_t *fh, view_fhandle_t *fh_out, view_vstat_t *vstat,
                          tbs_timeval_t *lvut, tbs_oid_t *scope_oid, int32_t *last_visited);
// As view_getattr, through a locate that re-resolves a version whose dbid
// went stale; no last-view-update time.
tbs_status_t view_revalidate(view_call_ctx *ctx, view_fhandle_t *fh, view_fhandle_t *fh_out, view_vstat_t *vstat);
// The object of an oid in a replica (READ access to the view): 0, 1002 or a status.
tbs_status_t view_find_oid(view_call_ctx *ctx, const tbs_uuid_t *replica_uuid, const tbs_oid_t *oid,
                           view_fhandle_t *fh_out, view_vstat_t *vstat);
// One name under a directory handle, then as much of the residual path
// (NULL or "" for none) as resolves: the last object resolved, the
// characters of the residual path consumed, whether the client may cache
// the answer, the denial word (masked to 0x1f03ff, set whatever the
// status) and the last-view-update time. 1072 for a bad mode.
tbs_status_t view_lookup(view_call_ctx *ctx, view_fhandle_t *dir_fh, const char *name, int mode, const char *residual,
                         view_fhandle_t *fh_out, view_vstat_t *vstat, uint32_t *consumed, int *cacheable,
                         view_name_state_t *denial, tbs_timeval_t *lvut);
// One name with the rule that selected it (lookup_ext's outputs); 1072 on an
// element-side handle.
tbs_status_t view_lookup_ext(view_call_ctx *ctx, view_fhandle_t *dir_fh, const char *name, view_fhandle_t *fh_out,
                             view_vstat_t *vstat, view_name_state_t *state, int32_t *rule, tbs_oid_t *branch_oid,
                             char *mkbranch, int mkbranch_size, tbs_oid_t *scope_oid, int32_t *last_visited);
// The object's path in the view and its extended path (READ access to the view).
tbs_status_t view_gpath(view_call_ctx *ctx, view_fhandle_t *fh, int extended, int path_size, char *path,
                        int ext_size, char *ext_path);
// The root of a replica in this view (kind 0 and 2 through the config spec,
// 1 the root element), then the residual path from it, which must resolve
// to its end (else 1072; a name that is not there 1052). tag is required in
// an automatic view.
tbs_status_t view_replica_root_ext(view_call_ctx *ctx, const tbs_uuid_t *replica_uuid, const char *host,
                                   const char *host_path, const char *residual, const char *tag, int kind,
                                   view_fhandle_t *fh_out, view_vstat_t *vstat, view_name_state_t *denial,
                                   int *cacheable, tbs_timeval_t *lvut);

// --- Attributes, properties and owner ---------------------------------------------------------

// Changes the attributes of a view-private object and answers the new ones:
// 1080 in a read-only view, on the element side or for a repository
// object; else the status of the handle, rights, attribute read or
// database step. On success view event 0x4003 is logged.
tbs_status_t view_setattr(view_call_ctx *ctx, view_fhandle_t *fh, view_set_attr_t *attrs, view_vstat_t *vstat);
// A numbered view property into *value (written only on success): 0, 1072
// for a code without a property, or the failure of reading .view (4) or
// the installed spec's version (12). Checks no access.
tbs_status_t view_getprop(view_call_ctx *ctx, int code, int *value);
// Sets property 1 (read-only), 3 (snapshot file times) or 4 (non-shareable
// derived objects), WRITE access to the view: 0; the access status; 1001
// when .view could not be rewritten (the running server keeps its old
// setting); 1072 for any other code. Read-only set to its current value
// leaves .view alone.
tbs_status_t view_setprop(view_call_ctx *ctx, int code, int value);
// The view owner as plain credentials (uid, gid, groups): 0.
tbs_status_t view_getown(view_call_ctx *ctx, credutl_credentials_t *creds);
// The view owner's SID credentials: 0.
tbs_status_t view_getown_sid(view_call_ctx *ctx, credutl_sid_credentials_t *creds);
// The effective ACL a rolemap gives in a replica, as the view's ACL cache
// holds it (fetched when not cached): a copy into *acl (NULL on failure),
// its time stamp and the policy oid kept with it; cursor->acl_time takes
// the stamp. A cursor whose position word is set asks for exactly the
// version of its stamp: 1087 when the cached one differs. Else the status
// of finding the replica, of the cache or of the copy.
tbs_status_t view_eacl_rolemap(view_call_ctx *ctx, const tbs_uuid_t *replica_uuid, const tbs_oid_t *rolemap_oid,
                               view_eacl_cursor_t *cursor, tbs_sid_acl_h *acl, tbs_timeval_t *acl_time,
                               tbs_oid_t *policy_oid);

// --- Namespace changes -------------------------------------------------------------------------
// Names are added, removed and renamed in view directories only; the
// repository is never changed. A directory handle on the element side is
// 1080; a name "", ".", ".." or with a "/" is 1072. client_dir_time (may
// be NULL) is the directory's modification time as the client caches it;
// *unchanged tells whether it still equalled the directory's before the
// change. A failed database step returns its status with the directory
// unchanged. View events: 0x4003 for each changed directory, 0x4001 for a
// removed or replaced object.

// A view-private file, device or fifo (attrs->type 1, 3, 4 or 6; else
// 1063) under a free name: the new handle and attributes, the directory's
// attributes and, when path_size is not 0, the container path (at most
// path_size characters into path of path_size + 1 bytes; 1084 when it is
// longer) and its length. 1008 after a message in a snapshot view; 1067
// when the name is taken; else the status of the access checks, the lookup
// or the database.
tbs_status_t view_create(view_call_ctx *ctx, view_fhandle_t *dir_fh, const char *name, view_set_attr_t *attrs,
                         uint32_t path_size, view_fhandle_t *fh_out, view_vstat_t *vstat, char *path,
                         uint32_t *path_length, view_vstat_t *dir_vstat, const tbs_timeval_t *client_dir_time,
                         int *unchanged);
// As view_create for a directory (the type is set here).
tbs_status_t view_mkdir(view_call_ctx *ctx, view_fhandle_t *dir_fh, const char *name, view_set_attr_t *attrs,
                        view_fhandle_t *fh_out, view_vstat_t *vstat, view_vstat_t *dir_vstat,
                        const tbs_timeval_t *client_dir_time, int *unchanged);
// As view_create for a symbolic link to text: its size is the text's
// length; a modification time of -1/-1 becomes the time of the request.
tbs_status_t view_symlink(view_call_ctx *ctx, view_fhandle_t *dir_fh, const char *name, view_set_attr_t *attrs,
                          const char *text, view_fhandle_t *fh_out, view_vstat_t *vstat, view_vstat_t *dir_vstat,
                          const tbs_timeval_t *client_dir_time, int *unchanged);
// A second name for the target (derived objects, symbolic links, versions,
// view-private objects): 1008 in a snapshot view; 1067 when the name is
// taken; 1068 for a target on the element side, in another repository or
// of another meta type; 1051 for a directory unless the caller is root.
tbs_status_t view_link(view_call_ctx *ctx, view_fhandle_t *target_fh, view_fhandle_t *dir_fh, const char *name,
                       view_vstat_t *dir_vstat, const tbs_timeval_t *client_dir_time, int *unchanged);
// Wink-in: as view_link without the protocol-level gate; a repository
// derived object (meta type 6 or 9) becomes the view's own object under its
// oid with its attributes (meta type 6 gains write bits where it has read
// bits). A directory is 1071 for root, 1051 for anybody else; an
// unexpected meta type 1072 after an internal error.
tbs_status_t view_wink(view_call_ctx *ctx, view_fhandle_t *target_fh, view_fhandle_t *dir_fh, const char *name,
                       view_vstat_t *dir_vstat, const tbs_timeval_t *client_dir_time, int *unchanged);
// Removes a name of the view database (1080 for any other): 1071 for a
// directory; the lookup's status when it is not there.
tbs_status_t view_remove(view_call_ctx *ctx, view_fhandle_t *dir_fh, const char *name, view_vstat_t *dir_vstat,
                         const tbs_timeval_t *client_dir_time, int *unchanged);
// Removes an empty view-private directory: 1070 for anything else, 1080 for
// a repository directory, 1085 when it is not empty.
tbs_status_t view_rmdir(view_call_ctx *ctx, view_fhandle_t *dir_fh, const char *name, view_vstat_t *dir_vstat,
                        const tbs_timeval_t *client_dir_time, int *unchanged);
// Moves a name of the view database to to_name, replacing a file there:
// 1008 in a snapshot view; 1080 for a name outside the view database; 1071
// for a directory at to_name; 0 with nothing changed when to_name names the
// same object; 1068 across repositories; 1072 for a directory moved below
// itself; 1052 when the walk up from the to-directory loops.
tbs_status_t view_rename(view_call_ctx *ctx, view_fhandle_t *from_fh, const char *from_name, view_fhandle_t *to_fh,
                         const char *to_name, view_vstat_t *to_dir_vstat, const tbs_timeval_t *client_dir_time,
                         int *unchanged);
// Hides a name behind a white-out (state 0x800, 0x820 with flag): 0 also
// when it is one already (nothing is written).
tbs_status_t view_white_out(view_call_ctx *ctx, view_fhandle_t *dir_fh, const char *name, int flag);
// Removes the view-database entry of a name: 0 also when there is none.
tbs_status_t view_unwhite_out(view_call_ctx *ctx, view_fhandle_t *dir_fh, const char *name);

// --- Identity, kind, cleartext, link text and invalidation ----------------------------------

// Gives a view-private object (meta type 19, 21, 22, 23 or 26) a new oid;
// mode 0 keeps the mode word's top-bit flag, 1 sets it, 2 clears it (with
// the new oid, in one deferred-signal step). The same handle then finds
// the object (same dbid, new oid), whose attributes go to *vstat; view
// event 0x4002 is logged with the old oid; a new oid the database or the
// repository refuses takes the flag back. 1080 in a read-only view, on the
// element side or for any other object; 1072 for another mode; else the
// status of the handle, the rights, the oid or the database step.
tbs_status_t view_change_oid(view_call_ctx *ctx, view_fhandle_t *fh, int mode, view_vstat_t *vstat);
// Changes the meta type of a view-private object to 19, 21, 23 or 26 (else
// 1072). With vstat (may be NULL) the new attributes are answered and view
// event 0x4003 logged. 1080 in a read-only view, on the element side or for
// a repository object; 1072 for a derived object winked in (22); 1008 after
// an internal error for a meta type no object may have; else the status of
// the handle, the rights or the database step.
tbs_status_t view_change_mtype(view_call_ctx *ctx, view_fhandle_t *fh, int mtype, view_vstat_t *vstat);
// The container holding an object's readable data, at most size characters
// into path (size + 1 bytes), *length its length. A view-private object
// answers its ".s/..." container (*in_repository 0) without asking the
// repository; a derived object winked in without one (22) and a repository
// object ask it: a version's cleartext is built (construct 1: *constructed
// 1) or only named (construct 0) in text_mode, anything else names its data
// container; *in_repository 1. A winked-in derived object the repository no
// longer knows is deleted from the view (1087); 1015 for another view-private
// object without container; else the status of the handle, the rights, the
// database or the reported repository call (1002 unreported).
tbs_status_t view_get_cltxt(view_call_ctx *ctx, view_fhandle_t *fh, int size, int construct, int text_mode,
                            uint32_t *length, char *path, int *in_repository, int *constructed);
// A symbolic link's text, at most size characters into text (size + 1
// bytes), *length its length: from the view database for a view-private
// object, else from the repository (failures reported). READ access to it.
tbs_status_t view_readlink(view_call_ctx *ctx, view_fhandle_t *fh, int size, uint32_t *length, char *text);
// A client's word that something changed behind the view's back (no access
// check): kind 1 every cache, 2 one replica's caches, 3 one object (event
// 0x4004), 4 one name under a directory oid, 5 a rolemap's ACLs, 6 a
// policy's ACLs. Kinds 3 to 6 act only on a replica whose entry is present
// (nothing is opened); 3 and 4 also make its next use read its events. 0, or
// 1072 for another kind. Each known kind is traced at "view" level 1.
tbs_status_t view_invalidate(view_call_ctx *ctx, int kind, const tbs_uuid_t *replica_uuid, const tbs_oid_t *oid,
                             const char *name);
