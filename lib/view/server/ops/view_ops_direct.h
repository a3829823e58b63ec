// The operations the store or the lookup engine answers as they stand:
// statistics and cache settings, repository records, the event log,
// directory reads, the database's recover, dump and load, the inventory,
// and the view-private storage pool. Each is the stub's one call below the
// protocol edge, so the stubs include nothing of the store or the lookup
// engine. The contracts
// are those of the functions each calls (named with each), restated here
// in short; a view_ops_ name stays apart from the store's view_ name.
#pragma once

#include <stdint.h>

#include "lib/tbs/tbs_fstat.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"
#include "lib/view/view_ws_types.h"
#include "lib/view/view_xdr.h"

struct view_call_ctx;

// --- Statistics and cache settings (cache_get_stats, cache_set_values) -----------------------

// Appends the caches' 47 (short_form: 40) (key, value) pairs at *index of a
// statistics vector, growing it: 0 or 1008.
tbs_status_t view_ops_cache_get_stats(int *index, uint32_t **vector, int short_form);
// Applies count (key, value) pairs to the cache sizes (key 0 a new total,
// key 1 prints them): 0 or 1001.
tbs_status_t view_ops_cache_set_values(int count, const uint32_t *pairs);

// --- Exit ------------------------------------------------------------------------------------

// Whether the caller may stop the server: a normal server asks for WRITE
// access to the view; a temporary one, with no view access to check,
// accepts only root and the view's owner. 0, 1063, or TBS_ST_EACCES.
tbs_status_t view_ops_exit_allowed(view_call_ctx *ctx);

// --- Repository records (view_vob_*, view_events_get_vob, view_inventory*, view_reparent_vob) ---

// Procedure 33: WRITE access, then the repository entry is made.
tbs_status_t view_ops_vob_create(view_call_ctx *ctx, const tbs_uuid_t *replica_uuid, const char *host,
                                 const char *path);
// Procedure 50: READ access; host and path of the entry, else of the view
// database's record; 1084 when a buffer is too small.
tbs_status_t view_ops_vob_get_path(view_call_ctx *ctx, const tbs_uuid_t *replica_uuid, int host_size, char *host,
                                   int path_size, char *path);
// Procedure 45: WRITE access; the repository of the handle's object is recorded.
tbs_status_t view_ops_vob_save_path(view_call_ctx *ctx, view_fhandle_t *fh);
// Procedure 51: WRITE access; the replica's entry goes and its record is deleted.
tbs_status_t view_ops_vob_rm_path(view_call_ctx *ctx, const tbs_uuid_t *replica_uuid);
// Procedure 52: WRITE access; the replica's caches are flushed, then the
// name is taken out of the directory (a moved container's path into path).
tbs_status_t view_ops_vob_recover_object(view_call_ctx *ctx, const tbs_uuid_t *replica_uuid, const tbs_oid_t *dir_oid,
                                         const char *name, int path_size, char *path);
// Procedure 32: up to max event records of the replica below bound (0: no
// bound), newest first, into records; 1016 for an unknown replica, else
// the entry's open or validation status (*count 0).
tbs_status_t view_ops_events_get_vob(view_call_ctx *ctx, const tbs_uuid_t *replica_uuid, uint32_t bound, u_int max,
                                     u_int *kind, u_int *count, view_event_t *records);
// Procedure 57: packed inventory entries after cursor into buf of size
// bytes; READ access. 0, 1063, 1084 when not one entry fits, or the
// database's status with *bytes 0.
tbs_status_t view_ops_inventory(view_call_ctx *ctx, uint32_t cursor, const tbs_uuid_t *replica_uuid,
                                const tbs_oid_t *dir_oid, uint32_t flags, uint32_t size, char *buf,
                                uint32_t *next_cursor, uint32_t *bytes, int *end);
// Procedure 62: up to count replica uuids of the repository records after
// cursor, selected by flags; READ access. 1072 for a count below 1, 1063,
// or the database's status with *returned 0.
tbs_status_t view_ops_inventory_vobs(view_call_ctx *ctx, uint32_t cursor, uint32_t flags, int count, tbs_uuid_t *uuids,
                                     int *returned, uint32_t *next_cursor, int *end);
// Procedure 90: the view moves from one replica to another (WRITE access).
// 0; 1063; 1067 when the new replica has a record already; 1002 without a
// record of the old one; else the failing step's status.
tbs_status_t view_ops_reparent_vob(view_call_ctx *ctx, const tbs_uuid_t *old_uuid, const tbs_uuid_t *new_uuid);

// --- Directory reads (view_readdir*) -------------------------------------------------------------

// Procedures 10, 14 and 135: the entries after cookie packed into buffer
// (size bytes; the buffer holds size + 1), *next_cookie, *bytes used, *eof.
// 1072 when not one entry due fits (135 also on an element-side handle);
// else the handle's, the access check's or the cache's failure.
tbs_status_t view_ops_readdir(view_call_ctx *ctx, view_fhandle_t *dir, uint32_t cookie, uint32_t size,
                              uint32_t *next_cookie, uint32_t *bytes, int *eof, char *buffer);
tbs_status_t view_ops_readdir_ext(view_call_ctx *ctx, view_fhandle_t *dir, uint32_t cookie, const char *name,
                                  uint32_t flags, uint32_t size, uint32_t *next_cookie, uint32_t *bytes, int *eof,
                                  char *buffer);
tbs_status_t view_ops_readdir_plus(view_call_ctx *ctx, view_fhandle_t *dir, uint32_t cookie, const char *name,
                                   uint32_t flags, uint32_t size, uint32_t *next_cookie, uint32_t *bytes, int *eof,
                                   char *buffer);

// --- The view database (view_recover, view_dump, view_load) ------------------------------------

// Procedures 39, 40 and 41 with the request's force flag, WRITE access
// each: 0, 1063, or the refusal or failing step's status.
tbs_status_t view_ops_recover(view_call_ctx *ctx, int force);
tbs_status_t view_ops_dump(view_call_ctx *ctx, int force);
tbs_status_t view_ops_load(view_call_ctx *ctx, int force);

// --- View-private storage pool (view_storage_*_container) ---------------------------------------
// Paths are walked from the pool without following a link.

// Makes a file (type 1) or directory (type 2), with unique retrying
// "path.1", ...: 0 with *created (stg_free); 1067, 1072, 1062, or the
// creation's status.
tbs_status_t view_ops_storage_create_container(view_call_ctx *ctx, const char *path, int unique, uint32_t type,
                                               uint32_t mode, char **created);
// Removes a file or link, or a directory with its tree: 0; 1085 when a
// tree could not all go; 1072 for another type; else the errno's status.
tbs_status_t view_ops_storage_remove_container(view_call_ctx *ctx, const char *path);
// Renames from to an absent to (1067 when it exists).
tbs_status_t view_ops_storage_rename_container(view_call_ctx *ctx, const char *from, const char *to);
// Renames over an existing to of the same type (else 1072).
tbs_status_t view_ops_storage_replace_container(view_call_ctx *ctx, const char *from, const char *to);
// Sets owner, group and exactly the (client) mode.
tbs_status_t view_ops_storage_protect_container(view_call_ctx *ctx, const char *path, uint32_t mode);
// The status of the object itself, with permission bits only in the mode.
tbs_status_t view_ops_storage_fstat_container(view_call_ctx *ctx, const char *path, tbs_fstat_db_t *fstat);
