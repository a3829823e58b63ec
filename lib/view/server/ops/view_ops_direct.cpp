// The operations the store or the lookup engine answers as they stand: each
// forwards to its one call, so that the stubs reach nothing under ops/.
#include "lib/view/server/ops/view_ops_direct.h"

#include "lib/ks/cred/credutl.h"
#include "lib/view/server/core/view_state.h"
#include "lib/view/server/lookup/lookup.h"
#include "lib/view/server/lookup/readdir_cache.h"
#include "lib/view/server/store/view_store.h"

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
