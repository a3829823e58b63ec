// The operations the store answers as they stand: the freeze state,
// loaded objects and load scopes. Each is the stub's one call below the
// protocol edge, so the stubs include nothing of the store or the lookup
// engine. The contracts are those of the functions each calls (named with
// each), restated here in short; a view_ops_ name stays apart from the
// store's view_ name.
#pragma once

#include <stdint.h>

#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"
#include "lib/view/view_ws_types.h"
#include "lib/view/view_xdr.h"

struct view_call_ctx;

// --- Freeze state and update sessions (view_frz_*) -----------------------------------------------

// Procedure 68: WRITE on the view (1063), then nothing.
tbs_status_t view_ops_frz_create_db(view_call_ctx *ctx);
// The load-rule pathnames of the compiled spec (pnames NULL: only counted),
// freed by view_ops_frz_free_scopes. 1084, or the load's or walk's status.
tbs_status_t view_ops_frz_get_scopes(view_call_ctx *ctx, char ***pnames, uint32_t *count);
void view_ops_frz_free_scopes(view_call_ctx *ctx, char **pnames, uint32_t count);
// The freeze state: 0 or the database's status.
tbs_status_t view_ops_frz_get_freeze_state(view_call_ctx *ctx, view_frz_state_t *state);
// The update session's times, user and process, freed by
// view_ops_frz_free_reload_info. 0.
tbs_status_t view_ops_frz_get_reload_info(view_call_ctx *ctx, view_frz_reload_info_t *info);
void view_ops_frz_free_reload_info(view_call_ctx *ctx, view_frz_reload_info_t *info);
// Begins, joins or nests into an update session with the bits of
// client_flags a client may give (the others are dropped): *busy 1 when
// refused, *session (may be NULL) its number. 1001 after a message for a
// request the view's kind refuses, 1063 without WRITE, else a database status.
tbs_status_t view_ops_frz_begin_load_session(view_call_ctx *ctx, uint32_t client_flags, const char *user,
                                             const char *process, uint32_t *session, int *busy);
// Ends the caller's part of the update session (success: it completed);
// 1001 after "wrong view state" for a caller that may not.
tbs_status_t view_ops_frz_end_load_session(view_call_ctx *ctx, int success);
// Whether setting a config spec must be refused now (*refuse); WRITE on the
// view. 0, 1063 or the state's read status.
tbs_status_t view_ops_frz_ok_to_set_spec(view_call_ctx *ctx, int *refuse);
// Session number, generation, its time and the previous state (each may be
// NULL); 1008 when the stored counter is behind the session's.
tbs_status_t view_ops_frz_get_gen(view_call_ctx *ctx, uint32_t *session, uint32_t *generation, tbs_timeval_t *time,
                                  view_frz_state_t *previous);

// --- Loaded objects and load scopes (view_frz_ws_*, view_frz_*) ---------------------------------

// Frees a pathname list of the calls below.
void view_ops_frz_ws_free_scopes(char **list, uint32_t count);
// The next batch (at most limit; 0 is 1001) of records the running session
// did not visit, below one of pnames when given; *cursor 0 starts a walk.
// Freed by view_ops_frz_ws_free_unvisited_wsos.
tbs_status_t view_ops_frz_ws_get_unvisited_wsos(view_call_ctx *ctx, uint32_t *cursor, const char *const *pnames,
                                                u_int npnames, uint32_t limit, view_ws_unvisited_wso_t ***list,
                                                int *count);
void view_ops_frz_ws_free_unvisited_wsos(view_ws_unvisited_wso_t **list, int count);
// The pathnames of the other records of each pathname's element, in one
// list; the first failure frees it.
tbs_status_t view_ops_frz_ws_get_scope_aliases(view_call_ctx *ctx, const char *const *pnames, u_int npnames,
                                               char ***list, uint32_t *count);
// The number of loaded-object records.
tbs_status_t view_ops_frz_get_num_frozen(view_call_ctx *ctx, uint32_t *count);
// Pathnames of the element's records in a replica (at most limit; ~0: no limit).
tbs_status_t view_ops_frz_ws_get_obj_scopes(view_call_ctx *ctx, const tbs_uuid_t *replica_uuid,
                                            const tbs_oid_t *elem_oid, uint32_t limit, char ***list, uint32_t *count);
// *frozen 1 when dir_pname/leaf (NULL: empty) has a record, else 0: 0, or
// 1084 for a text that does not fit, or the database's status.
tbs_status_t view_ops_frz_ws_is_frozen_object(view_call_ctx *ctx, const char *dir_pname, const char *leaf, int *frozen);
// The names loaded in the directory of dir_fh after position, at most max:
// *entries a heap array (stg_free, NULL for none); *next, *eof. The
// handle's or the read's failure, with no array handed out.
tbs_status_t view_ops_frz_readdir(view_call_ctx *ctx, view_fhandle_t *dir_fh, uint32_t position, uint32_t max,
                                  uint32_t *next, uint32_t *count, int *eof, view_dirent_t **entries);
// Procedure 129: WRITE on the view (1063) first, since load scopes decide
// what an automatic view keeps; then with info the scope is created or its
// flags rewritten, without it deleted with its records. 0, or the failure
// with nothing changed.
tbs_status_t view_ops_frz_set_load_scope(view_call_ctx *ctx, const tbs_oid_t *oid, const char *name,
                                         const tbs_uuid_t *uuid, const view_frz_load_scope_info_t *info);
// Every load scope but "Override-Hidden" (NULL when none), freed by
// view_ops_frz_free_load_scopes.
tbs_status_t view_ops_frz_get_load_scopes(view_call_ctx *ctx, view_frz_load_scope_info_t **list, int *count);
void view_ops_frz_free_load_scopes(view_frz_load_scope_info_t *list);
