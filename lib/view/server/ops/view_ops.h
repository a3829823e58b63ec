// The view operations: the request semantics the stubs call (lookup and
// attributes, namespace changes, identity, snapshot loads and evaluation,
// setwork lists, config specs and config records, build sessions and the
// access info) over the store (store/view_store.h) and the lookup engine.
// The stubs include this header, so it includes neither of those: the
// operations' sources include them themselves.
#pragma once

#include "lib/tbs/tbs_fstat.h"
#include "lib/view/server/core/view_state.h"

struct vob_entry;
struct db_frz_wso_info_t;

// --- Setwork and hyperlink lists --------------------------------------------------------------
// Two lists of the repositories that may hold state of this view (setwork
// records, hyperlinks), kept as marks on the view database's records. Clients
// add repositories and get a cookie; a clean-up with the cookie prunes the list
// (asking each repository) once no other client's work is outstanding; an
// outstanding cookie lapses 305 s after it was given
// (VLM_TEST_LENSD_SETWORK_SECONDS shortens that). Set and clean-up need WRITE
// access to the view; every refusal, TBS_ST_EROFS and
// TBS_ST_VIEWDB_NEEDS_RECOVERY come without a message, other failures after
// "view_<list>_<op> failed: <status>".

// Adds the replicas not yet listed (their marks set) and gives a new cookie. 0;
// TBS_ST_EACCES; TBS_ST_LENSD_ERROR without memory; or vob_find's or the mark's
// status (the replicas before the failing one stay added; *cookie 0).
tbs_status_t view_setwork_set_vobs(view_call_ctx *ctx, const tbs_uuid_t *vobs, u_int count, int32_t *cookie);
tbs_status_t view_hlink_set_vobs(view_call_ctx *ctx, const tbs_uuid_t *vobs, u_int count, int32_t *cookie);
// Ends the work of cookie. While other cookies are outstanding: 0, nothing else
// done. Otherwise each listed repository is asked whether it still holds state
// for the view (not asked when the view has no object there) and those that do
// not lose their marks and leave the list. 0; TBS_ST_EACCES; or the first
// failure (the list is read again on next use). A setwork repository whose
// storage path changed (TBS_ST_ESTALE) leaves the list with its mark kept; in
// the hyperlink list that is a failure.
tbs_status_t view_setwork_cleanup(view_call_ctx *ctx, int32_t cookie);
tbs_status_t view_hlink_cleanup(view_call_ctx *ctx, int32_t cookie);
// The list as the view database holds it now (read again on every call):
// the server's own array (valid until the next list call) and its size.
// 0, or the inventory's status (*vobs NULL, *count 0).
tbs_status_t view_setwork_get_vobs(view_call_ctx *ctx, const tbs_uuid_t **vobs, u_int *count);
tbs_status_t view_hlink_get_vobs(view_call_ctx *ctx, const tbs_uuid_t **vobs, u_int *count);

// --- Repository records and the event log (view_vob_ops.cpp) ------------------------------

// Procedure 33: WRITE access, then the repository's entry is made.
tbs_status_t view_ops_vob_create(view_call_ctx *ctx, const tbs_uuid_t *replica_uuid, const char *host,
                                 const char *path);
// Procedure 50: READ access; host and path of the entry, else of the view
// database's record; TBS_ST_ENAMETOOLONG when a buffer is too small.
tbs_status_t view_ops_vob_get_path(view_call_ctx *ctx, const tbs_uuid_t *replica_uuid, int host_size, char *host,
                                   int path_size, char *path);
// Procedure 45: WRITE access; the view database records the repository of
// the handle's object.
tbs_status_t view_ops_vob_save_path(view_call_ctx *ctx, view_fhandle_t *fh);
// Procedure 51: WRITE access; the replica's entry is disposed when present
// and its view-database record deleted (view_db_vob_delete's status).
tbs_status_t view_ops_vob_rm_path(view_call_ctx *ctx, const tbs_uuid_t *replica_uuid);
// Procedure 52: WRITE access; the replica's caches are flushed, then the
// name is taken out of the view's directory (view_db_recover_object: its
// status, a moved container's path into path, "" on any failure).
tbs_status_t view_ops_vob_recover_object(view_call_ctx *ctx, const tbs_uuid_t *replica_uuid, const tbs_oid_t *dir_oid,
                                         const char *name, int path_size, char *path);
// Procedure 32: the replica's entry is found and validated, then up to max of
// its event records below bound (0: no bound), newest first, into records;
// *kind is 2. TBS_ST_VOB_UNKNOWN for an unknown replica, else the open's or
// validation's status (*count 0).
tbs_status_t view_ops_events_get_vob(view_call_ctx *ctx, const tbs_uuid_t *replica_uuid, uint32_t bound, u_int max,
                                     u_int *kind, u_int *count, view_event_t *records);
// Procedure 57: READ access, then the packed inventory entries after cursor
// into buf of size bytes (view_inventory). 0, TBS_ST_EACCES,
// TBS_ST_ENAMETOOLONG when not one entry fits, or the database's status with
// *bytes 0.
tbs_status_t view_ops_inventory(view_call_ctx *ctx, uint32_t cursor, const tbs_uuid_t *replica_uuid,
                                const tbs_oid_t *dir_oid, uint32_t flags, uint32_t size, char *buf,
                                uint32_t *next_cursor, uint32_t *bytes, int *end);
// Procedure 62: TBS_ST_EINVAL for a count below 1, then READ access, then up to
// count replica uuids of the repository records after cursor, selected by flags
// (view_inventory_vobs). 0, TBS_ST_EINVAL, TBS_ST_EACCES, or the database's
// status with *returned 0.
tbs_status_t view_ops_inventory_vobs(view_call_ctx *ctx, uint32_t cursor, uint32_t flags, int count, tbs_uuid_t *uuids,
                                     int *returned, uint32_t *next_cursor, int *end);
// Procedure 90: WRITE access, then the view moves from one replica to another
// (view_reparent_vob). 0; TBS_ST_EACCES; TBS_ST_EEXIST when the new replica has
// a record already; TBS_ST_NOT_FOUND without a record of the old one; else the
// failing step's status.
tbs_status_t view_ops_reparent_vob(view_call_ctx *ctx, const tbs_uuid_t *old_uuid, const tbs_uuid_t *new_uuid);

// --- View-private storage pool (view_storage_ops.cpp) ---------------------------------------
// WRITE access to the view (fstat: READ), else TBS_ST_EACCES; then the path is
// walked from the pool without following a link (view_storage_*_container).

// Makes a file (type 1) or directory (type 2), with unique retrying "path.1",
// ...: 0 with *created (stg_free; NULL on any failure); TBS_ST_EACCES,
// TBS_ST_EEXIST, TBS_ST_EINVAL, TBS_ST_ENOMEM, or the creation's status.
tbs_status_t view_ops_storage_create_container(view_call_ctx *ctx, const char *path, int unique, uint32_t type,
                                               uint32_t mode, char **created);
// Removes a file or link, or a directory with its tree: 0; TBS_ST_EACCES;
// TBS_ST_ENOTEMPTY when a tree could not all go; TBS_ST_EINVAL for another
// type; else the errno's status.
tbs_status_t view_ops_storage_remove_container(view_call_ctx *ctx, const char *path);
// Renames from to an absent to (TBS_ST_EEXIST when it exists).
tbs_status_t view_ops_storage_rename_container(view_call_ctx *ctx, const char *from, const char *to);
// Renames over an existing to of the same type (else TBS_ST_EINVAL).
tbs_status_t view_ops_storage_replace_container(view_call_ctx *ctx, const char *from, const char *to);
// Sets owner, group and exactly the (client) mode.
tbs_status_t view_ops_storage_protect_container(view_call_ctx *ctx, const char *path, uint32_t mode);
// The status of the object itself, with permission bits only in the mode.
tbs_status_t view_ops_storage_fstat_container(view_call_ctx *ctx, const char *path, tbs_fstat_db_t *fstat);

// --- Directory reads (view_readdir_ops.cpp) -------------------------------------------------

// Procedures 10, 14 and 135: the handle located, READ access to the directory,
// then the entries after cookie packed into buffer (size bytes; the buffer
// holds size + 1), *next_cookie, *bytes used, *eof. 135 refuses an element-side
// handle with TBS_ST_EINVAL before the access check. TBS_ST_EINVAL when not one
// entry due fits; else the handle's, the access check's or the cache's failure.
tbs_status_t view_ops_readdir(view_call_ctx *ctx, view_fhandle_t *dir, uint32_t cookie, uint32_t size,
                              uint32_t *next_cookie, uint32_t *bytes, int *eof, char *buffer);
tbs_status_t view_ops_readdir_ext(view_call_ctx *ctx, view_fhandle_t *dir, uint32_t cookie, const char *name,
                                  uint32_t flags, uint32_t size, uint32_t *next_cookie, uint32_t *bytes, int *eof,
                                  char *buffer);
tbs_status_t view_ops_readdir_plus(view_call_ctx *ctx, view_fhandle_t *dir, uint32_t cookie, const char *name,
                                   uint32_t flags, uint32_t size, uint32_t *next_cookie, uint32_t *bytes, int *eof,
                                   char *buffer);

// --- The view database, statistics and exit (view_server_ops.cpp) --------------------------

// Procedures 39, 40 and 41 with the request's force flag: WRITE access
// (TBS_ST_EACCES), then view_recover, view_dump or view_load (the refusal or
// failing step's status).
tbs_status_t view_ops_recover(view_call_ctx *ctx, int force);
tbs_status_t view_ops_dump(view_call_ctx *ctx, int force);
tbs_status_t view_ops_load(view_call_ctx *ctx, int force);
// The statistics procedures: a fresh statistics vector of room words in *vector
// (svrstats_vector_free) holding the caches' 47 (short_form: 40) (key, value)
// pairs, *words the words used. 0, or TBS_ST_LENSD_ERROR (no memory: *vector
// NULL).
tbs_status_t view_ops_cache_get_stats(unsigned room, int short_form, uint32_t **vector, u_int *words);
// Applies words / 2 (key, value) pairs to the cache sizes (key 0 a new total,
// key 1 prints them): TBS_ST_EINVAL for an odd word count; TBS_ST_EACCES unless
// the caller is privileged or the view's owner; else 0 or TBS_ST_ERROR.
tbs_status_t view_ops_cache_set_values(view_call_ctx *ctx, u_int words, const uint32_t *pairs);
// Whether the caller may stop the server: a normal server asks for WRITE
// access to the view; a temporary one, with no view access to check,
// accepts only root and the view's owner. 0 or TBS_ST_EACCES.
tbs_status_t view_ops_exit_allowed(view_call_ctx *ctx);

// --- Snapshot workspace objects ---------------------------------------------------------------
// The loader decides, name by name, what a snapshot view's client does with
// its copy, and keeps the loaded-object record of each.

// Whether the client's copy (wso; NULL: none known) differs from the loaded
// record rec: *modified, *cksum_needed, and *flags ORed with 1 checked
// out, 2 size, 4 time, 8 type, 0x10 checksum differ (the caller clears them). A
// repository the registry knows but the view does not counts as modified (as a
// checkout does: not for a directory copy). 0; TBS_ST_ERROR after an internal
// error for a record of an unhandled type; else a repository or registry
// failure, after a message.
tbs_status_t view_ws_is_modified_wso(view_call_ctx *ctx, const db_frz_wso_info_t *rec, const view_ws_wso_info_t *wso,
                                     int *modified, int *cksum_needed, view_ws_is_mod_wso_flags_t *flags);
// Procedure 85 for a workspace pathname: without a record not modified, flag
// word 0x40; otherwise the record's checksum and the check above. Every
// successful answer has 0x20 in *flags. 0, TBS_ST_ENAMETOOLONG, or the failure.
tbs_status_t view_ws_is_modified_wso_ext(view_call_ctx *ctx, const char *pname, const view_ws_wso_info_t *wso,
                                         int *cksum_needed, int *modified, view_ws_cksum_t *cksum,
                                         view_ws_is_mod_wso_flags_t *flags);
// How the modified check finds a repository's entry: vob_find (tests
// replace it).
extern vob_entry *(*view_ws_vob_find)(const tbs_uuid_t *replica_uuid, tbs_status_t *status);

// What the loader hands the classification of one object.
struct view_ws_eval_args_t {
    const db_frz_wso_info_t *old_info; // the record loaded before; NULL when none
    db_frz_wso_info_t *new_info;       // the record to store; time, checksum and flag 0x2 adjusted here
    const view_ws_wso_info_t *wso;     // the client's copy; NULL when not given
    view_ws_load_flags_t load_flags;
    uint32_t lookup_flags;             // 0x20 checked out, 0x10000 checkout ignored, 0x2000 asked version
    uint32_t load_time;                // seconds
    view_fhandle_t *fh;                // the object classified (a link loaded as a copy: its target)
    const view_vstat_t *attrs;         // its attributes
    int link_target_given;             // the request named a link target
    int want_fh;                       // a handle is answered (always so through the protocol)
};
// Classifies one object being loaded into *upd (flags, action, attributes, name
// state, identities, text location and text; the record's checksum), adjusting
// args->new_info as the answer requires, and fetches or names the text to
// transfer. Stores nothing. 0; TBS_ST_ERROR after an internal error; else a
// repository, cleartext or link failure after its message.
tbs_status_t view_ws_eval_wso(view_call_ctx *ctx, const view_ws_eval_args_t *args, view_ws_wso_upd_info_t *upd);

// Loads one name (procedures 92 and 125): leaf under the directory of dir_fh,
// whose pathname relative to the view root is dir_pname, resolved through the
// config spec (or the requested version ver_oid; NULL or null: none),
// classified against the record loaded before and the client's copy wso (NULL:
// none), and its record written when it changed and stamped visited. scope_oid
// (NULL or null: none) is the load scope an automatic view's full load takes.
// *upd and *fh answer (no handle for an answer with AUTOMATIC_ECLIPSED);
// DISALLOWED_OBJ and NEED_SLINK_RESOLVE store nothing. TBS_ST_ERROR after an
// error message (load flag 0x20 under a build session without frozen lookups,
// or with a version that changed); TBS_ST_LENSD_ERROR when an automatic view
// stored nothing and has no record; else the failing step's status (nothing
// stored before the classification).
tbs_status_t view_ws_load_one_object(view_call_ctx *ctx, const tbs_oid_t *scope_oid, view_fhandle_t *dir_fh,
                                     const char *dir_pname, const char *leaf, view_ws_load_flags_t load_flags,
                                     uint32_t load_time, const view_ws_wso_info_t *wso, const tbs_oid_t *ver_oid,
                                     view_ws_wso_upd_info_t *upd, view_fhandle_t *fh);
// The same for a symbolic link (procedures 93 and 126) whose target is
// target_name under target_dir_fh; a view that does not keep links as links
// loads the target's copy. TBS_ST_ERROR after an error message when the name is
// not a symbolic link.
tbs_status_t view_ws_load_one_slink(view_call_ctx *ctx, const tbs_oid_t *scope_oid, view_fhandle_t *dir_fh,
                                    const char *dir_pname, const char *leaf, view_fhandle_t *target_dir_fh,
                                    const char *target_name, view_ws_load_flags_t load_flags, uint32_t load_time,
                                    const view_ws_wso_info_t *wso, const tbs_oid_t *ver_oid,
                                    view_ws_wso_upd_info_t *upd, view_fhandle_t *fh);
// Resolves leaf ("" the directory itself) under dir_fh for loading: the
// object's handle, attributes, rule and lookup flags (name-state bits: 0x20
// checked out, 0x10000 checkout ignored; 0x2000 and rule 0 when ver_oid
// (NULL or null: none) named another version, which is then answered). An
// element-side directory resolves by the plain lookup with rule 0. READ_ACLS
// on the object. TBS_ST_NO_VERSION_SELECTED, TBS_ST_ENOENT and TBS_ST_EACCES
// silently; other failures after "Unable to lookup ... for update".
tbs_status_t view_frz_load_lookup(view_call_ctx *ctx, view_fhandle_t *dir_fh, const char *leaf,
                                  const tbs_oid_t *ver_oid, view_fhandle_t *fh, view_vstat_t *attrs,
                                  uint32_t *lookup_flags, int32_t *rule);
// Drops leaf ("": a load root) under the directory of dir_fh, in every
// version of its element, from the name and directory caches, so that the
// next lookup reads the record loaded now. A handle that no longer
// resolves has nothing cached; never fails.
void view_frz_invalidate_name(view_call_ctx *ctx, view_fhandle_t *dir_fh, const char *leaf);
// A checked-out directory loaded by rule: when the update session began
// from "needs full update", the element's other records (at most 128) with
// a rule other than -2 and 0 get rule 0, each write counted. 0, or the
// failure after two messages.
tbs_status_t view_frz_checkedout_dir_hack(view_call_ctx *ctx, const db_frz_wso_info_t *old_info);
// May the caller change loaded objects now: WRITE on the view
// (TBS_ST_EACCES), then the session's starter in state 3, any caller of an
// automatic view, or the joined client; else TBS_ST_ERROR after a message.
tbs_status_t view_frz_ok_to_reload(view_call_ctx *ctx);
// Flushes every cached object of the record's element from the object cache
// of its replica's entry: 0, or TBS_ST_ERROR after a message when there is no
// entry.
tbs_status_t view_frz_ws_invalidate(view_call_ctx *ctx, const db_frz_wso_info_t *info);

// Procedure 75: WRITE on the view (TBS_ST_EACCES); then, for mask bit 0 the
// checksum and bit 1 the modification time of the record of dir_pname/leaf are
// set, the record written only when a value differs. No record, or neither bit:
// 0. Else TBS_ST_ENAMETOOLONG for a key that does not fit, or the database's
// status.
tbs_status_t view_ws_upd_wso_attrs(view_call_ctx *ctx, const char *dir_pname, const char *leaf,
                                   view_ws_wso_attr_mask_t mask, view_ws_cksum_t cksum, uint32_t time);
// Procedure 78: mask bit 0 marks the record of pname for reload (rule -2),
// bit 1 marks its copy modified (flag 0x2); written only when that changes it.
// Mask 0 or no record: 0. Else view_frz_ok_to_reload's refusal,
// TBS_ST_ENAMETOOLONG, or the database's status.
tbs_status_t view_ws_invalidate_object(view_call_ctx *ctx, const char *pname, view_ws_invalidate_events_t mask);
// Procedures 79 and 99: removes the record of pname (none: 0); a webview's
// object also leaves the object cache. A caller that may not change loaded
// objects gets TBS_ST_ERROR from 79 and TBS_ST_NOT_FOUND from 99; 79 also
// answers any later TBS_ST_NOT_FOUND as TBS_ST_ERROR. Else TBS_ST_ENAMETOOLONG
// or the database's status (a webview's object of a repository without an entry
// has nothing cached to flush).
tbs_status_t view_ws_unload_one_object(view_call_ctx *ctx, const char *pname);
tbs_status_t view_ws_unload_one_object_ext(view_call_ctx *ctx, const char *pname);
// Procedure 82: moves the record of from_dir/from_leaf (a directory with its
// loaded subtree) to to_dir/to_leaf, under the element of to_dir's record,
// replacing a record already under that name; in an automatic view objects that
// change scope are invalidated in the caches. TBS_ST_ERROR after an internal
// error when to_dir has no record; else view_frz_ok_to_reload's refusal,
// TBS_ST_ENAMETOOLONG, TBS_ST_NOT_FOUND (automatic view: no record to move), or
// the failed step's status.
tbs_status_t view_ws_rename_object(view_call_ctx *ctx, const char *from_dir, const char *from_leaf,
                                   const char *to_dir, const char *to_leaf);
// --- Freeze state and update sessions (view_frz_ops.cpp) ------------------------------------
//
// A procedure that only reads what the store keeps (the freeze state, the
// generation, the load-rule pathnames, the count of loaded objects, an
// element's pathnames, the load scopes) checks no caller and has no rule of
// its own: its operation is the store's read, which the lookup engine and
// the store also use, so it stays below them and the operation calls it.

// Procedure 68: WRITE on the view (TBS_ST_EACCES), then nothing.
tbs_status_t view_ops_frz_create_db(view_call_ctx *ctx);
// The load-rule pathnames of the compiled spec (pnames NULL: only counted),
// freed by view_ops_frz_free_scopes. TBS_ST_ENAMETOOLONG, or the load's or
// walk's status.
tbs_status_t view_ops_frz_get_scopes(view_call_ctx *ctx, char ***pnames, uint32_t *count);
void view_ops_frz_free_scopes(view_call_ctx *ctx, char **pnames, uint32_t count);
// The freeze state: 0 or the database's status.
tbs_status_t view_ops_frz_get_freeze_state(view_call_ctx *ctx, view_frz_state_t *state);
// The update session's times, user and process (heap copies the reply owns,
// "" when none), freed by view_ops_frz_free_reload_info. 0.
tbs_status_t view_ops_frz_get_reload_info(view_call_ctx *ctx, view_frz_reload_info_t *info);
void view_ops_frz_free_reload_info(view_call_ctx *ctx, view_frz_reload_info_t *info);
// Begins, joins or nests into an update session with the bits of
// client_flags a client may give (the others are dropped): *busy 1 when
// refused, *session (may be NULL) its number. TBS_ST_ERROR after a message for
// a request the view's kind refuses, TBS_ST_EACCES without WRITE, else a
// database status.
tbs_status_t view_ops_frz_begin_load_session(view_call_ctx *ctx, uint32_t client_flags, const char *user,
                                             const char *process, uint32_t *session, int *busy);
// Ends the caller's part of the update session (success: it completed);
// TBS_ST_ERROR after "wrong view state" for a caller that may not.
tbs_status_t view_ops_frz_end_load_session(view_call_ctx *ctx, int success);
// Whether setting a config spec must be refused now (*refuse); WRITE on the
// view. 0, TBS_ST_EACCES or the state's read status.
tbs_status_t view_ops_frz_ok_to_set_spec(view_call_ctx *ctx, int *refuse);
// Session number, generation, its time and the previous state (each may be
// NULL); TBS_ST_LENSD_ERROR when the stored counter is behind the session's.
tbs_status_t view_ops_frz_get_gen(view_call_ctx *ctx, uint32_t *session, uint32_t *generation, tbs_timeval_t *time,
                                  view_frz_state_t *previous);

// --- Loaded objects and load scopes (view_frz_ops.cpp) --------------------------------------

// Frees a pathname list of the calls below.
void view_ops_frz_ws_free_scopes(char **list, uint32_t count);
// The next batch (at most limit; 0 is TBS_ST_ERROR) of records the running
// session did not visit, below one of pnames when given; *cursor 0 starts a
// walk. Freed by view_ops_frz_ws_free_unvisited_wsos.
tbs_status_t view_ops_frz_ws_get_unvisited_wsos(view_call_ctx *ctx, uint32_t *cursor, const char *const *pnames,
                                                u_int npnames, uint32_t limit, view_ws_unvisited_wso_t ***list,
                                                int *count);
void view_ops_frz_ws_free_unvisited_wsos(view_ws_unvisited_wso_t **list, int count);
// The pathnames of the other records of each pathname's element, in one
// list; the first failure frees it: TBS_ST_ENAMETOOLONG without a message
// for a pathname no record can hold, else the read's status.
tbs_status_t view_ops_frz_ws_get_scope_aliases(view_call_ctx *ctx, const char *const *pnames, u_int npnames,
                                               char ***list, uint32_t *count);
// The number of loaded-object records.
tbs_status_t view_ops_frz_get_num_frozen(view_call_ctx *ctx, uint32_t *count);
// Pathnames of the element's records in a replica (at most limit; ~0: no limit).
tbs_status_t view_ops_frz_ws_get_obj_scopes(view_call_ctx *ctx, const tbs_uuid_t *replica_uuid,
                                            const tbs_oid_t *elem_oid, uint32_t limit, char ***list, uint32_t *count);
// *frozen 1 when dir_pname/leaf (NULL: empty) has a record, else 0: 0, or
// TBS_ST_ENAMETOOLONG for a text that does not fit, or the database's status.
tbs_status_t view_ops_frz_ws_is_frozen_object(view_call_ctx *ctx, const char *dir_pname, const char *leaf, int *frozen);
// The names loaded in the directory of dir_fh after position, at most max:
// *entries a heap array (stg_free, NULL for none); *next, *eof. The
// handle's or the read's failure, with no array handed out.
tbs_status_t view_ops_frz_readdir(view_call_ctx *ctx, view_fhandle_t *dir_fh, uint32_t position, uint32_t max,
                                  uint32_t *next, uint32_t *count, int *eof, view_dirent_t **entries);
// Procedure 129: WRITE on the view (TBS_ST_EACCES) first, since load scopes
// decide what an automatic view keeps; then with info the scope is created or
// its flags rewritten, without it deleted with its records. 0, or the failure
// with nothing changed.
tbs_status_t view_ops_frz_set_load_scope(view_call_ctx *ctx, const tbs_oid_t *oid, const char *name,
                                         const tbs_uuid_t *uuid, const view_frz_load_scope_info_t *info);
// Every load scope but "Override-Hidden" (NULL when none), freed by
// view_ops_frz_free_load_scopes.
tbs_status_t view_ops_frz_get_load_scopes(view_call_ctx *ctx, view_frz_load_scope_info_t **list, int *count);
void view_ops_frz_free_load_scopes(view_frz_load_scope_info_t *list);

// --- Config spec ------------------------------------------------------------------------------

// Installs .compiled_spec at start-up: 0, TBS_ST_NO_CONFIG_SPEC without one, or
// the failure.
tbs_status_t view_cm_init(void);
// Installs .compiled_spec as it is (procedures 30 and 84): WRITE access to the
// view (ctx may be null: no check, no freeze step), the freeze state's consent,
// then load, cache flush, database reset and the freeze step with flags. 0;
// TBS_ST_NO_CONFIG_SPEC silently without the file; else the failure, printed,
// with the spec in force before (its time and version) still in force.
tbs_status_t view_cm_set_spec(view_call_ctx *ctx, uint32_t flags);
// Stores both texts (procedure 95) and installs them: WRITE access
// (TBS_ST_EACCES), backups of the existing files as .bak, each text through a
// synced temporary file renamed over its file, then view_cm_set_spec's install.
// On success the backups go; on any failure the backups are put back the same
// way (and stay), the old spec stays in force, and the first failure's status
// is returned (TBS_ST_ENAMETOOLONG for a path that does not fit).
tbs_status_t view_cm_set_config_spec(view_call_ctx *ctx, const char *text, const char *compiled, uint32_t flags);
// The text of config_spec and, when compiled_wanted and compiled is given,
// of .compiled_spec, in heap buffers the caller frees (stg_free). READ
// access (TBS_ST_EACCES); a failed read gives the system error's status with
// nothing returned.
tbs_status_t view_cm_get_config_spec(view_call_ctx *ctx, char **text, int compiled_wanted, char **compiled);
// The text of rule `rule` of the installed spec into buf of size bytes
// (rule 0 is "VIEW *"; -2 and -3 their pseudo-texts), *length its length. READ
// access (TBS_ST_EACCES); TBS_ST_NO_CONFIG_SPEC without a spec; TBS_ST_ERROR
// for a rule the spec does not have; TBS_ST_ENAMETOOLONG when the text does not
// fit; else cfs_format_rule's status.
tbs_status_t view_spec_rule_format(view_call_ctx *ctx, int rule, int follow, int selector_only, int size,
                                   uint32_t *length, char *buf);
// Releases the installed spec (exit and tests).
void view_cm_release(void);
// The identity version of the installed spec (0 when it has no identity rule):
// 0, or TBS_ST_NO_CONFIG_SPEC when no spec is installed. ctx may be null.
tbs_status_t view_cm_get_cfs_version(view_call_ctx *ctx, int *version);

// --- Config records and derived objects ---------------------------------------------------
// Each runs in one view-database transaction of its own; failures other than
// the quiet statuses named print one message.

// Saves the config record of the count derived objects do_oids (do_vobs[i] the
// replica of each) with count2 further ids, and adds one repository reference
// per distinct replica of do_vobs. WRITE access. 0; TBS_ST_EACCES;
// TBS_ST_EINVAL for no record or no derived object; TBS_ST_EEXIST (unreported)
// when one of them has a record already; or the database's status (reported
// unless TBS_ST_EROFS, TBS_ST_VIEWDB_NEEDS_RECOVERY).
tbs_status_t view_cr_save(view_call_ctx *ctx, const tbs_oid_t *do_oids, const tbs_uuid_t *do_vobs, int count,
                          int count2, const tbs_uuid_t *vobs, const tbs_cr_compressed_t *cr);
// The config record of the first of the count derived objects that has one,
// owned by the caller (view_cr_free). READ access. 0; TBS_ST_EACCES;
// TBS_ST_NOT_FOUND (unknown, unreported); TBS_ST_LENSD_ERROR for a record that
// fails its checksum; or the status.
tbs_status_t view_cr_get(view_call_ctx *ctx, const tbs_oid_t *do_oids, int count, tbs_cr_compressed_t **cr);
void view_cr_free(tbs_cr_compressed_t *cr);
// Adds or removes the reference of one replica on the config record of the
// derived objects; the last reference, derived object and hold going frees the
// record. WRITE access. 0; TBS_ST_EACCES; TBS_ST_NOT_FOUND; TBS_ST_EEXIST (add:
// exists); or the status.
tbs_status_t view_cr_add_vob_ref(view_call_ctx *ctx, const tbs_oid_t *do_oids, int count,
                                 const tbs_uuid_t *replica_uuid);
tbs_status_t view_cr_rm_vob_ref(view_call_ctx *ctx, const tbs_oid_t *do_oids, int count,
                                const tbs_uuid_t *replica_uuid);
// Makes the derived objects (view dbids) unshareable (meta type 26): each must
// be of meta type 21, 22, 23 or 26, else TBS_ST_EINVAL and nothing changes; one
// transaction for all, so any failure changes none. After the commit each
// former 21 or 22 drops the view's references on its repository's derived
// object by its link count (a failed drop is only reported). WRITE access. 0;
// TBS_ST_EACCES; TBS_ST_EINVAL; TBS_ST_ESTALE for an unknown dbid; or the
// status.
tbs_status_t view_db_dos_to_unshareable(view_call_ctx *ctx, const uint32_t *dbids, int count);
// Up to min(count, 32) derived objects of the replica whose inodes have
// meta type kind, in record order after cursor: oids, view dbids, link
// counts; *next continues, *end 1 after the last. 0 or the status (every
// failure reported).
tbs_status_t view_db_get_dos(uint32_t cursor, int kind, const tbs_uuid_t *replica_uuid, int count, tbs_oid_t *oids,
                             uint32_t *dbids, uint32_t *link_counts, int *returned, uint32_t *next, int *end);
// found[i] 1 when the view database holds a derived object of oids[i], else
// 0: 0 or the status (unreported).
tbs_status_t view_db_dos_found(const tbs_oid_t *oids, int count, int32_t *found);

// --- Lookup, getattr, revalidate and root ----------------------------------------------------

// Lookup modes of view_lookup.
#define VIEW_LOOKUP_MODE_CM 0       // by config spec
#define VIEW_LOOKUP_MODE_ELEM 1     // the element
#define VIEW_LOOKUP_MODE_EXTENDED 2 // names inside element, branch and version directories

// Attributes of a handle's object, a fresh handle and the repository's
// last-view-update time; the load-scope oid and last-visited session when
// asked (either may be NULL). TBS_ST_ESTALE for a stale handle or an object its
// repository no longer has (flushed at once).
tbs_status_t view_getattr(view_call_ctx *ctx, view_fhandle_t *fh, view_fhandle_t *fh_out, view_vstat_t *vstat,
                          tbs_timeval_t *lvut, tbs_oid_t *scope_oid, int32_t *last_visited);
// As view_getattr, through a locate that re-resolves a version whose dbid
// went stale; no last-view-update time.
tbs_status_t view_revalidate(view_call_ctx *ctx, view_fhandle_t *fh, view_fhandle_t *fh_out, view_vstat_t *vstat);
// The object of an oid in a replica (READ access to the view): 0,
// TBS_ST_NOT_FOUND or a status.
tbs_status_t view_find_oid(view_call_ctx *ctx, const tbs_uuid_t *replica_uuid, const tbs_oid_t *oid,
                           view_fhandle_t *fh_out, view_vstat_t *vstat);
// One name under a directory handle, then as much of the residual path
// (NULL or "" for none) as resolves: the last object resolved, the
// characters of the residual path consumed, whether the client may cache
// the answer, the denial word (masked to 0x1f03ff, set whatever the
// status) and the last-view-update time. TBS_ST_EINVAL for a bad mode.
tbs_status_t view_lookup(view_call_ctx *ctx, view_fhandle_t *dir_fh, const char *name, int mode, const char *residual,
                         view_fhandle_t *fh_out, view_vstat_t *vstat, uint32_t *consumed, int *cacheable,
                         view_name_state_t *denial, tbs_timeval_t *lvut);
// One name with the rule that selected it (lookup_ext's outputs); TBS_ST_EINVAL
// on an element-side handle.
tbs_status_t view_lookup_ext(view_call_ctx *ctx, view_fhandle_t *dir_fh, const char *name, view_fhandle_t *fh_out,
                             view_vstat_t *vstat, view_name_state_t *state, int32_t *rule, tbs_oid_t *branch_oid,
                             char *mkbranch, int mkbranch_size, tbs_oid_t *scope_oid, int32_t *last_visited);
// The object's path in the view and its extended path (READ access to the view).
tbs_status_t view_gpath(view_call_ctx *ctx, view_fhandle_t *fh, int extended, int path_size, char *path,
                        int ext_size, char *ext_path);
// The root of a replica in this view (kind 0 and 2 through the config
// spec, 1 the root element), then the residual path from it, which must resolve
// to its end (else TBS_ST_EINVAL; a name that is not there TBS_ST_ENOENT). tag
// is required in an automatic view.
tbs_status_t view_replica_root_ext(view_call_ctx *ctx, const tbs_uuid_t *replica_uuid, const char *host,
                                   const char *host_path, const char *residual, const char *tag, int kind,
                                   view_fhandle_t *fh_out, view_vstat_t *vstat, view_name_state_t *denial,
                                   int *cacheable, tbs_timeval_t *lvut);

// --- Attributes, properties and owner ---------------------------------------------------------

// The view properties of view_getprop and view_setprop, by their protocol numbers.
enum : int {
    PROP_READ_ONLY = 1,
    PROP_SNAPSHOT = 2,
    PROP_WS_PTIME = 3,
    PROP_NSHAREABLE_DOS = 4,
    PROP_WS_SLINKS = 5,
    PROP_WS_HARDLINKS = 6,
    PROP_HIJACKED_MODE = 9,
    PROP_SUMVIEW = 10,
    PROP_WEBVIEW = 11,
    PROP_CFS_VERSION = 12,
    PROP_CONSTANT = 13,
    PROP_AUTOMATIC = 14,
};

// Changes the attributes of a view-private object and answers the new ones:
// TBS_ST_EROFS in a read-only view, on the element side or for a repository
// object; else the status of the handle, rights, attribute read or
// database step. On success view event 0x4003 is logged.
tbs_status_t view_setattr(view_call_ctx *ctx, view_fhandle_t *fh, view_set_attr_t *attrs, view_vstat_t *vstat);
// A numbered view property into *value (written only on success): 0,
// TBS_ST_EINVAL for a code without a property, or the failure of reading .view
// (4) or the installed spec's version (12). Checks no access.
tbs_status_t view_getprop(view_call_ctx *ctx, int code, int *value);
// Sets property 1 (read-only), 3 (snapshot file times) or 4 (non-shareable
// derived objects), WRITE access to the view: 0; the access status;
// TBS_ST_ERROR when .view could not be rewritten (the running server keeps its
// old setting); TBS_ST_EINVAL for any other code. Read-only set to its current
// value leaves .view alone.
tbs_status_t view_setprop(view_call_ctx *ctx, int code, int value);
// The view owner as plain credentials (uid, gid, groups): 0.
tbs_status_t view_getown(view_call_ctx *ctx, credutl_credentials_t *creds);
// The view owner's SID credentials: 0.
tbs_status_t view_getown_sid(view_call_ctx *ctx, credutl_sid_credentials_t *creds);
// The effective ACL a rolemap gives in a replica, as the view's ACL cache holds
// it (fetched when not cached): a copy into *acl (NULL on failure), its time
// stamp and the policy oid kept with it; cursor->acl_time takes the stamp. A
// cursor whose position word is set asks for exactly the version of its stamp:
// TBS_ST_ESTALE when the cached one differs. Else the status of finding the
// replica, of the cache or of the copy.
tbs_status_t view_eacl_rolemap(view_call_ctx *ctx, const tbs_uuid_t *replica_uuid, const tbs_oid_t *rolemap_oid,
                               view_eacl_cursor_t *cursor, tbs_sid_acl_h *acl, tbs_timeval_t *acl_time,
                               tbs_oid_t *policy_oid);

// --- Namespace changes -------------------------------------------------------------------------
// Names are added, removed and renamed in view directories only; the repository
// is never changed. A directory handle on the element side is TBS_ST_EROFS; a
// name "", ".", ".." or with a "/" is TBS_ST_EINVAL. client_dir_time (may be
// NULL) is the directory's modification time as the client caches it;
// *unchanged tells whether it still equalled the directory's before the change.
// A failed database step returns its status with the directory unchanged. View
// events: 0x4003 for each changed directory, 0x4001 for a removed or replaced
// object.

// A view-private file, device or fifo (attrs->type 1, 3, 4 or 6; else
// TBS_ST_EACCES) under a free name: the new handle and attributes, the
// directory's attributes and, when path_size is not 0, the container path (at
// most path_size characters into path of path_size + 1 bytes;
// TBS_ST_ENAMETOOLONG when it is longer) and its length. TBS_ST_LENSD_ERROR
// after a message in a snapshot view; TBS_ST_EEXIST when the name is taken;
// else the status of the access checks, the lookup or the database.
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
// view-private objects): TBS_ST_LENSD_ERROR in a snapshot view; TBS_ST_EEXIST
// when the name is taken; TBS_ST_EXDEV for a target on the element side, in
// another repository or of another meta type; TBS_ST_EPERM for a directory
// unless the caller is root.
tbs_status_t view_link(view_call_ctx *ctx, view_fhandle_t *target_fh, view_fhandle_t *dir_fh, const char *name,
                       view_vstat_t *dir_vstat, const tbs_timeval_t *client_dir_time, int *unchanged);
// Wink-in: as view_link without the protocol-level gate; a repository derived
// object (meta type 6 or 9) becomes the view's own object under its oid with
// its attributes (meta type 6 gains write bits where it has read bits). A
// directory is TBS_ST_EISDIR for root, TBS_ST_EPERM for anybody else; an
// unexpected meta type TBS_ST_EINVAL after an internal error.
tbs_status_t view_wink(view_call_ctx *ctx, view_fhandle_t *target_fh, view_fhandle_t *dir_fh, const char *name,
                       view_vstat_t *dir_vstat, const tbs_timeval_t *client_dir_time, int *unchanged);
// Removes a name of the view database (TBS_ST_EROFS for any other):
// TBS_ST_EISDIR for a directory; the lookup's status when it is not there.
tbs_status_t view_remove(view_call_ctx *ctx, view_fhandle_t *dir_fh, const char *name, view_vstat_t *dir_vstat,
                         const tbs_timeval_t *client_dir_time, int *unchanged);
// Removes an empty view-private directory: TBS_ST_ENOTDIR for anything else,
// TBS_ST_EROFS for a repository directory, TBS_ST_ENOTEMPTY when it is not
// empty.
tbs_status_t view_rmdir(view_call_ctx *ctx, view_fhandle_t *dir_fh, const char *name, view_vstat_t *dir_vstat,
                        const tbs_timeval_t *client_dir_time, int *unchanged);
// Moves a name of the view database to to_name, replacing a file there:
// TBS_ST_LENSD_ERROR in a snapshot view; TBS_ST_EROFS for a name outside the
// view database; TBS_ST_EISDIR for a directory at to_name; 0 with nothing
// changed when to_name names the same object; TBS_ST_EXDEV across repositories;
// TBS_ST_EINVAL for a directory moved below itself; TBS_ST_ENOENT when the walk
// up from the to-directory loops.
tbs_status_t view_rename(view_call_ctx *ctx, view_fhandle_t *from_fh, const char *from_name, view_fhandle_t *to_fh,
                         const char *to_name, view_vstat_t *to_dir_vstat, const tbs_timeval_t *client_dir_time,
                         int *unchanged);
// Hides a name behind a white-out (state 0x800, 0x820 with flag): 0 also
// when it is one already (nothing is written).
tbs_status_t view_white_out(view_call_ctx *ctx, view_fhandle_t *dir_fh, const char *name, int flag);
// Takes the white-out of a name away: an entry without object goes whole, one
// over a live name loses its white-out bits. 0 also when the name has no entry;
// TBS_ST_EEXIST with nothing changed for an entry that is no white-out.
tbs_status_t view_unwhite_out(view_call_ctx *ctx, view_fhandle_t *dir_fh, const char *name);

// --- Identity, kind, cleartext, link text and invalidation ----------------------------------

// Gives a view-private object (meta type 19, 21, 22, 23 or 26) a new oid;
// mode 0 keeps the mode word's top-bit flag, 1 sets it, 2 clears it (with the
// new oid, in one deferred-signal step). The same handle then finds the object
// (same dbid, new oid), whose attributes go to *vstat; view event 0x4002 is
// logged with the old oid; a new oid the database or the repository refuses
// takes the flag back. TBS_ST_EROFS in a read-only view, on the element side or
// for any other object; TBS_ST_EINVAL for another mode; else the status of the
// handle, the rights, the oid or the database step.
tbs_status_t view_change_oid(view_call_ctx *ctx, view_fhandle_t *fh, int mode, view_vstat_t *vstat);
// Changes the meta type of a view-private object to 19, 21, 23 or 26 (else
// TBS_ST_EINVAL). With vstat (may be NULL) the new attributes are answered and
// view event 0x4003 logged. TBS_ST_EROFS in a read-only view, on the element
// side or for a repository object; TBS_ST_EINVAL for a derived object winked in
// (22); TBS_ST_LENSD_ERROR after an internal error for a meta type no object
// may have; else the status of the handle, the rights or the database step.
tbs_status_t view_change_mtype(view_call_ctx *ctx, view_fhandle_t *fh, int mtype, view_vstat_t *vstat);
// The container holding an object's readable data, at most size characters into
// path (size + 1 bytes), *length its length. A view-private object answers its
// ".s/..." container (*in_repository 0) without asking the repository; a
// derived object winked in without one (22) and a repository object ask it: a
// version's cleartext is built (construct 1: *constructed 1) or only named
// (construct 0) in text_mode, anything else names its data container;
// *in_repository 1. A winked-in derived object the repository no longer knows
// is deleted from the view (TBS_ST_ESTALE); TBS_ST_CLEARTEXT_FAILED for another
// view-private object without container; TBS_ST_ENAMETOOLONG for a pathname
// longer than size; else the status of the handle, the rights, the database or
// the reported repository call (TBS_ST_NOT_FOUND unreported).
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
// TBS_ST_EINVAL for another kind. Each known kind is traced at "view" level 1.
tbs_status_t view_invalidate(view_call_ctx *ctx, int kind, const tbs_uuid_t *replica_uuid, const tbs_oid_t *oid,
                             const char *name);

// --- Build sessions (view_bldr.cpp) ---------------------------------------------------------

// The build sessions' default record, sleep count and bounds: one record,
// defined in view_bldr.cpp.
struct bldr_state_t {
    bldr_rec_t bldr_default_bld_rec{};
    int bldr_session_sleeps = 0;
    // Bounds on open sessions, overall and per opener's uid, and the seconds a
    // session may go unused before the next opening closes it. Set at start-up
    // (VLM_VIEW_BLD_SESSIONS, VLM_VIEW_BLD_SESSIONS_PER_USER,
    // VLM_VIEW_BLD_SESSION_IDLE may replace the defaults); tests may change them.
    // A build opens one session and a host runs a few builds at a time; these
    // leave room for thousands while no caller can make the table unbounded.
    unsigned bldr_max_sessions = 10000, bldr_max_user_sessions = 1000;
    long bldr_session_idle_limit = 24 * 3600;
    // A claimed uid proves nothing, so the sessions of callers other than
    // root and the view's owner from a reserved port are bounded per host
    // (every loopback address one) and per connection as well, and leave a
    // tenth of the table to those. An opening a bound would refuse first
    // closes the sessions under that bound unused for the pressure limit's
    // seconds (on the loop's clock). Callers from other hosts together hold
    // at most half of the rest of the table, however many addresses they
    // call from, so that callers on this host always find room.
    unsigned bldr_max_host_sessions = 2000, bldr_max_conn_sessions = 1000;
    long bldr_session_pressure_idle = 300;
};
extern bldr_state_t bldr_state;

// The open session whose id is the handle's first word (found in constant
// time and marked used on the loop's clock), else the default record; *status is set to 0.
bldr_rec_t *bldr_get_bld_rec(const view_bhandle_t *handle, int *status);
// Opens a session (WRITE access to the view), first closing sessions idle
// longer than the limit: 0 with its id; TBS_ST_ENOMEM past a bound on open
// sessions (after closing the sessions under it idle past the pressure limit);
// or the access status. An id is a time stamp no later than the clock, one not
// in use: past the clock the ids start again from a span below it, so a
// caller's rate never uses them up and the opening never waits.
// TBS_ST_SERVER_BUSY only with a clock that shows no span before it.
tbs_status_t view_bld_session_flags(view_call_ctx *ctx, const tbs_timeval_t *ref_time, uint32_t flags, uint32_t *id);
// Closes every session with the id (WRITE access): 0, TBS_ST_EINVAL for id 0,
// or the access status.
tbs_status_t view_bld_session_free(view_call_ctx *ctx, uint32_t id);
// The reference time of the request's session (READ access): 0 or a status.
tbs_status_t view_bld_get_ref_time(view_call_ctx *ctx, tbs_timeval_t *ref_time);
// Closes every session (tests and clean-up).
void bldr_reset(void);
// Reads the environment's bounds and idle limit over the defaults (start-up).
void bldr_init_limits(void);
// Open sessions, overall (the default record aside).
unsigned bldr_session_count(void);

// --- Access info (lensd_ai.cpp) ---------------------------------------------------------------

// Access kinds: the key of a record.
enum {
    AI_VIEW_CREATED = 0,
    AI_READ = 1,
    AI_WRITE = 2,        // view-private data
    AI_PROMOTED = 3,     // derived objects promoted
    AI_SPEC_CHANGED = 4, // config spec
    AI_WINKIN = 5,
    AI_DO_CREATED = 6,   // derived object built
    AI_KIND_COUNT = 7
};

// One access record: flag 0 an event, 1 a placeholder of a new database, 2
// a placeholder of an existing view that had none; host is the caller's
// numeric address text ("<>" when unknown), stg_malloc'd and owned.
struct view_raw_ai_t {
    int mode;
    int key;
    unsigned long flag;
    time_t time;
    credutl_sid_t user;
    credutl_sid_t group;
    char *host;
};

// The records in the order they were first made (a growable stg_malloc array).
struct view_raw_ai_vec_t {
    int count;
    int capacity;
    view_raw_ai_t *recs;
};

// The access records and the timer of their pending store: one record,
// defined in lensd_ai.cpp.
struct ai_state_t {
    view_raw_ai_vec_t view_raw_ai_vec{};
    rt_event *ai_upd_pstore_eventh = nullptr;
};
extern ai_state_t ai_state;

// The record of key, or NULL.
view_raw_ai_t *view_lookup_raw_access_info(view_raw_ai_vec_t *vec, int key);
// Finds or appends the record of key and sets every field (a NULL or empty
// host is stored as "<>"): 0, or TBS_ST_LENSD_ERROR when memory runs out.
tbs_status_t view_upd_raw_access_info(view_raw_ai_vec_t *vec, int mode, int key, unsigned long flag,
                                      const credutl_sid_t *user, const credutl_sid_t *group, time_t when,
                                      const char *host);
// Reads storage_dir/.access_info (versions 1 and 2) into an emptied vector;
// *convert = 1 when the file was not of the current version. 0 (also when there
// is no file), TBS_ST_ERROR after a message for a malformed file, or the errno
// of a failing read; the vector is empty after a failure.
tbs_status_t view_load_raw_access_info_vec(const char *storage_dir, view_raw_ai_vec_t *vec, int *convert);
// Writes the vector whole as storage_dir/.access_info, read-only: through a
// temporary file, synced and renamed in place, so that a failure (0 or the
// errno, after a message) leaves the old file as it was.
tbs_status_t view_store_raw_access_info_vec(const char *storage_dir, const view_raw_ai_vec_t *vec);
// Frees the host texts and the array; the vector is then empty.
void view_free_raw_access_info_vec(view_raw_ai_vec_t *vec);
// Records one event of a kind (kind 3 also records a read, kind 6 a write)
// and schedules the delayed store; a kind out of range is logged only.
void ai_upd_rec(int kind, const credutl_sid_t *user, const credutl_sid_t *group, time_t when, const char *host);
// Timer callback of the delayed store.
void ai_upd_pstore_cbk(void *data);
// Cancels a pending store and stores now when anything changed since the last store.
void ai_upd_pstore_shutdown(void);
// Loads the view's access info at start-up (counters reset) and schedules a
// rewrite of a file of an older version: 0, or the load's status.
tbs_status_t ai_load_access_info(void);
// Fills in missing records once the database is open (database_created: it
// was made just now) and then stores at once.
void ai_ensure_access_info_created(int database_created);
// Post hooks of the dispatch table: each records its kinds for the caller
// when the reply's status is 0.
void upd_ai_write_pvt_obj(void *req, void *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp, long seconds);
void upd_ai_setattr(void *req, void *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp, long seconds);
void upd_ai_setcs(void *req, void *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp, long seconds);
void upd_ai_create_do(void *req, void *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp, long seconds);
void upd_ai_winkin_do(void *req, void *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp, long seconds);
void upd_ai_promote(void *req, void *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp, long seconds);
void upd_ai_ws_load_one(void *req, void *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp, long seconds);
void upd_ai_ws_load_one_v9plus(void *req, void *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp, long seconds);
void upd_ai_ws_load_one_slink(void *req, void *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp, long seconds);
void upd_ai_ws_load_one_slink_v9plus(void *req, void *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp,
                                     long seconds);
