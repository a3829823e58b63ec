// View operations the server core and the lookup engine call: the view
// database's start-up, close and reset, its records of the repositories the
// view touches, and the installed config spec.
#pragma once

#include "lib/cm/cfs.h"
#include "lib/tbs/tbs_fstat.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"

struct vob_entry;

// --- View database start-up ---------------------------------------------------------------

// Brings the view database up at start-up: creates it (empty state with
// .new_db, or 'n'), opens it ('i'), or leaves it closed (empty state, 'd').
// A database that needs recovery or has another schema stays closed and the
// server runs without it. *created is 1 only when a database was made.
tbs_status_t view_db_init(void *ignored, int *created);
// The same without the exit handler.
tbs_status_t view_db_init_int(int *created);
// Closes and opens again through view_db_init_int.
tbs_status_t view_db_reset(void);
// Closes the database ("Db closed" on success): db_close_db's status.
tbs_status_t view_db_close(void);
// Whether the database is open and usable.
int view_db_is_open(void);

// --- Repository records ---------------------------------------------------------------------

// Makes the record of the entry's replica when it has none ("host:path").
tbs_status_t view_db_vob_create(vob_entry *entry);
// Rewrites the record's "host:path".
tbs_status_t view_db_vob_update(vob_entry *entry);
// Host and path of a replica's record (either buffer may be NULL): 0, 1002
// or 1022 silently, 1084 when a part does not fit, 1008 for a bad record.
tbs_status_t view_db_vob_read(const tbs_uuid_t *replica_uuid, char *host, int host_size, char *path, int path_size,
                              int32_t *dbid);
// Moves records made under a repository's oid to its replica uuid: 0 or 1002.
tbs_status_t view_db_change_vob_oid(const tbs_uuid_t *old_id, const tbs_uuid_t *new_id);

// --- Config spec ------------------------------------------------------------------------------

extern cfs_t *cfs_handle;
extern int view_cm_cfs_version;
extern tbs_timeval_t cfs_set_time;

// Installs .compiled_spec at start-up: 0, 1012 without one, or the failure.
tbs_status_t view_cm_init(void);
// Releases the installed spec (exit and tests).
void view_cm_release(void);
