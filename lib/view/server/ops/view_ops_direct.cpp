// The operations the store or the lookup engine answers as they stand: each
// forwards to its one call, so that the stubs reach nothing under ops/.
#include "lib/view/server/ops/view_ops_direct.h"

#include "lib/ks/cred/credutl.h"
#include "lib/view/server/core/view_state.h"
#include "lib/view/server/lookup/lookup.h"
#include "lib/view/server/lookup/readdir_cache.h"
#include "lib/view/server/store/view_store.h"

tbs_status_t view_ops_cache_get_stats(int *index, uint32_t **vector, int short_form)
{
    return cache_get_stats(index, vector, short_form);
}

tbs_status_t view_ops_cache_set_values(int count, const uint32_t *pairs) { return cache_set_values(count, pairs); }

tbs_status_t view_ops_exit_allowed(view_call_ctx *ctx)
{
    if (!lensd.lensd_zombie)
        return acl_check_view_mod(ctx, ACL_CHECK_WRITE);
    // Not the user a temporary server runs as, which for a root-started one is nobody.
    const int uid = credutl_sid_to_uid(&ctx->creds.user);
    if (acl_is_privileged_creds(&ctx->creds) || (uid >= 0 && uid == lensd.view_owner_uid))
        return 0;
    return TBS_ST_EACCES;
}

tbs_status_t view_ops_vob_create(view_call_ctx *ctx, const tbs_uuid_t *replica_uuid, const char *host, const char *path)
{
    return view_vob_create(ctx, replica_uuid, host, path);
}

tbs_status_t view_ops_vob_get_path(view_call_ctx *ctx, const tbs_uuid_t *replica_uuid, int host_size, char *host,
                                   int path_size, char *path)
{
    return view_vob_get_path(ctx, replica_uuid, host_size, host, path_size, path);
}

tbs_status_t view_ops_vob_save_path(view_call_ctx *ctx, view_fhandle_t *fh) { return view_vob_save_path(ctx, fh); }

tbs_status_t view_ops_vob_rm_path(view_call_ctx *ctx, const tbs_uuid_t *replica_uuid)
{
    return view_vob_rm_path(ctx, replica_uuid);
}

tbs_status_t view_ops_vob_recover_object(view_call_ctx *ctx, const tbs_uuid_t *replica_uuid, const tbs_oid_t *dir_oid,
                                         const char *name, int path_size, char *path)
{
    return view_vob_recover_object(ctx, replica_uuid, dir_oid, name, path_size, path);
}

tbs_status_t view_ops_events_get_vob(view_call_ctx *ctx, const tbs_uuid_t *replica_uuid, uint32_t bound, u_int max,
                                     u_int *kind, u_int *count, view_event_t *records)
{
    return view_events_get_vob(ctx, replica_uuid, bound, max, kind, count, records);
}

tbs_status_t view_ops_inventory(view_call_ctx *ctx, uint32_t cursor, const tbs_uuid_t *replica_uuid,
                                const tbs_oid_t *dir_oid, uint32_t flags, uint32_t size, char *buf,
                                uint32_t *next_cursor, uint32_t *bytes, int *end)
{
    return view_inventory(ctx, cursor, replica_uuid, dir_oid, flags, size, buf, next_cursor, bytes, end);
}

tbs_status_t view_ops_inventory_vobs(view_call_ctx *ctx, uint32_t cursor, uint32_t flags, int count, tbs_uuid_t *uuids,
                                     int *returned, uint32_t *next_cursor, int *end)
{
    return view_inventory_vobs(ctx, cursor, flags, count, uuids, returned, next_cursor, end);
}

tbs_status_t view_ops_reparent_vob(view_call_ctx *ctx, const tbs_uuid_t *old_uuid, const tbs_uuid_t *new_uuid)
{
    return view_reparent_vob(ctx, old_uuid, new_uuid);
}

tbs_status_t view_ops_readdir(view_call_ctx *ctx, view_fhandle_t *dir, uint32_t cookie, uint32_t size,
                              uint32_t *next_cookie, uint32_t *bytes, int *eof, char *buffer)
{
    return view_readdir(ctx, dir, cookie, size, next_cookie, bytes, eof, buffer);
}

tbs_status_t view_ops_readdir_ext(view_call_ctx *ctx, view_fhandle_t *dir, uint32_t cookie, const char *name,
                                  uint32_t flags, uint32_t size, uint32_t *next_cookie, uint32_t *bytes, int *eof,
                                  char *buffer)
{
    return view_readdir_ext(ctx, dir, cookie, name, flags, size, next_cookie, bytes, eof, buffer);
}

tbs_status_t view_ops_readdir_plus(view_call_ctx *ctx, view_fhandle_t *dir, uint32_t cookie, const char *name,
                                   uint32_t flags, uint32_t size, uint32_t *next_cookie, uint32_t *bytes, int *eof,
                                   char *buffer)
{
    return view_readdir_plus(ctx, dir, cookie, name, flags, size, next_cookie, bytes, eof, buffer);
}

tbs_status_t view_ops_recover(view_call_ctx *ctx, int force) { return view_recover(ctx, force); }
tbs_status_t view_ops_dump(view_call_ctx *ctx, int force) { return view_dump(ctx, force); }
tbs_status_t view_ops_load(view_call_ctx *ctx, int force) { return view_load(ctx, force); }

tbs_status_t view_ops_frz_create_db(view_call_ctx *ctx) { return view_frz_create_db(ctx); }

tbs_status_t view_ops_frz_get_scopes(view_call_ctx *ctx, char ***pnames, uint32_t *count)
{
    return view_frz_get_scopes(ctx, pnames, count);
}

void view_ops_frz_free_scopes(view_call_ctx *ctx, char **pnames, uint32_t count)
{
    view_frz_free_scopes(ctx, pnames, count);
}

tbs_status_t view_ops_frz_get_freeze_state(view_call_ctx *ctx, view_frz_state_t *state)
{
    return view_frz_get_freeze_state(ctx, state);
}

tbs_status_t view_ops_frz_get_reload_info(view_call_ctx *ctx, view_frz_reload_info_t *info)
{
    return view_frz_get_reload_info(ctx, info);
}

void view_ops_frz_free_reload_info(view_call_ctx *ctx, view_frz_reload_info_t *info)
{
    view_frz_free_reload_info(ctx, info);
}

tbs_status_t view_ops_frz_begin_load_session(view_call_ctx *ctx, uint32_t client_flags, const char *user,
                                             const char *process, uint32_t *session, int *busy)
{
    view_ws_trace_called("view_ws_begin_reload_session");
    return view_frz_begin_load_session(ctx, client_flags & VIEW_FRZ_SESS_CLIENT_FLAGS, user, process, session, busy);
}

tbs_status_t view_ops_frz_end_load_session(view_call_ctx *ctx, int success)
{
    view_ws_trace_called("view_ws_end_reload_session");
    return view_frz_end_load_session(ctx, success);
}

tbs_status_t view_ops_frz_ok_to_set_spec(view_call_ctx *ctx, int *refuse)
{
    return view_frz_ok_to_set_spec(ctx, refuse);
}

tbs_status_t view_ops_frz_get_gen(view_call_ctx *ctx, uint32_t *session, uint32_t *generation, tbs_timeval_t *time,
                                  view_frz_state_t *previous)
{
    return view_frz_get_gen(ctx, session, generation, time, previous);
}

void view_ops_frz_ws_free_scopes(char **list, uint32_t count) { view_frz_ws_free_scopes(list, count); }

tbs_status_t view_ops_frz_ws_get_unvisited_wsos(view_call_ctx *ctx, uint32_t *cursor, const char *const *pnames,
                                                u_int npnames, uint32_t limit, view_ws_unvisited_wso_t ***list,
                                                int *count)
{
    return view_frz_ws_get_unvisited_wsos(ctx, cursor, pnames, npnames, limit, list, count);
}

void view_ops_frz_ws_free_unvisited_wsos(view_ws_unvisited_wso_t **list, int count)
{
    view_frz_ws_free_unvisited_wsos(list, count);
}

tbs_status_t view_ops_frz_ws_get_scope_aliases(view_call_ctx *ctx, const char *const *pnames, u_int npnames,
                                               char ***list, uint32_t *count)
{
    return view_frz_ws_get_scope_aliases(ctx, pnames, npnames, list, count);
}

tbs_status_t view_ops_frz_get_num_frozen(view_call_ctx *ctx, uint32_t *count)
{
    return view_frz_get_num_frozen(ctx, count);
}

tbs_status_t view_ops_frz_ws_get_obj_scopes(view_call_ctx *ctx, const tbs_uuid_t *replica_uuid,
                                            const tbs_oid_t *elem_oid, uint32_t limit, char ***list, uint32_t *count)
{
    return view_frz_ws_get_obj_scopes(ctx, replica_uuid, elem_oid, limit, list, count);
}

tbs_status_t view_ops_frz_ws_is_frozen_object(view_call_ctx *ctx, const char *dir_pname, const char *leaf, int *frozen)
{
    view_frz_ws_key_t key;
    const tbs_status_t st = view_frz_ws_mk_key(ctx, dir_pname, leaf, &key);
    if (st != 0)
        return st;
    return view_frz_ws_is_frozen_object(ctx, &key, frozen);
}

tbs_status_t view_ops_frz_readdir(view_call_ctx *ctx, view_fhandle_t *dir_fh, uint32_t position, uint32_t max,
                                  uint32_t *next, uint32_t *count, int *eof, view_dirent_t **entries)
{
    return view_frz_readdir(ctx, dir_fh, position, max, next, count, eof, entries);
}

tbs_status_t view_ops_frz_set_load_scope(view_call_ctx *ctx, const tbs_oid_t *oid, const char *name,
                                         const tbs_uuid_t *uuid, const view_frz_load_scope_info_t *info)
{
    const tbs_status_t st = acl_check_view_mod(ctx, ACL_CHECK_WRITE);
    if (st != 0)
        return st;
    return view_frz_set_load_scope(ctx, oid, name, uuid, info);
}

tbs_status_t view_ops_frz_get_load_scopes(view_call_ctx *ctx, view_frz_load_scope_info_t **list, int *count)
{
    return view_frz_get_load_scopes(ctx, list, count);
}

void view_ops_frz_free_load_scopes(view_frz_load_scope_info_t *list) { view_frz_free_load_scopes(list); }

tbs_status_t view_ops_storage_create_container(view_call_ctx *ctx, const char *path, int unique, uint32_t type,
                                               uint32_t mode, char **created)
{
    return view_storage_create_container(ctx, path, unique, type, mode, created);
}

tbs_status_t view_ops_storage_remove_container(view_call_ctx *ctx, const char *path)
{
    return view_storage_remove_container(ctx, path);
}

tbs_status_t view_ops_storage_rename_container(view_call_ctx *ctx, const char *from, const char *to)
{
    return view_storage_rename_container(ctx, from, to);
}

tbs_status_t view_ops_storage_replace_container(view_call_ctx *ctx, const char *from, const char *to)
{
    return view_storage_replace_container(ctx, from, to);
}

tbs_status_t view_ops_storage_protect_container(view_call_ctx *ctx, const char *path, uint32_t mode)
{
    return view_storage_protect_container(ctx, path, mode);
}

tbs_status_t view_ops_storage_fstat_container(view_call_ctx *ctx, const char *path, tbs_fstat_db_t *fstat)
{
    return view_storage_fstat_container(ctx, path, fstat);
}
