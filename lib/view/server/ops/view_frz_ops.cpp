// The freeze-state, update-session and load-scope procedures of snapshot and
// automatic views, and the test whether a caller may change loaded objects:
// each checks its caller and the request's rules here, then reads or
// changes the load state through the store, resolving handles and keeping
// the caches in step through the lookup engine.
#include <string.h>

#include "lib/ks/mem/stg.h"
#include "lib/ks/msg/imsg.h"
#include "lib/view/server/core/view_state.h"
#include "lib/view/server/db/tessel_db.h"
#include "lib/view/server/db/view_kind.h"
#include "lib/view/server/lookup/lookup.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/store/view_store.h"
#include "lib/view/view_msg.h"

// --- Freeze state and update sessions ------------------------------------------------------------

tbs_status_t view_ops_frz_create_db(view_call_ctx *ctx)
{
    // The records live in the view database already: the request only
    // tells a writer from a reader.
    return acl_check_view_mod(ctx, ACL_CHECK_WRITE);
}

tbs_status_t view_ops_frz_get_scopes(view_call_ctx *ctx, char ***pnames, uint32_t *count)
{
    return view_frz_get_scopes(ctx, pnames, count);
}

void view_ops_frz_free_scopes(view_call_ctx *, char **pnames, uint32_t count)
{
    if (pnames == nullptr)
        return;
    for (uint32_t i = 0; i < count; i++)
        stg_free(pnames[i]);
    stg_free(pnames);
}

tbs_status_t view_ops_frz_get_freeze_state(view_call_ctx *ctx, view_frz_state_t *state)
{
    return view_frz_get_freeze_state(ctx, state);
}

tbs_status_t view_ops_frz_get_reload_info(view_call_ctx *, view_frz_reload_info_t *info)
{
    // The reply owns copies: the store's texts go with the next session.
    const view_frz_reload_rec_t rec = view_frz_reload_rec();
    info->start_time = (uint32_t)rec.start_time;
    info->end_time = (uint32_t)rec.end_time;
    info->user = stg_strdup(rec.user != nullptr ? rec.user : "");
    info->process = stg_strdup(rec.process != nullptr ? rec.process : "");
    return 0;
}

void view_ops_frz_free_reload_info(view_call_ctx *, view_frz_reload_info_t *info)
{
    stg_free(info->user);
    stg_free(info->process);
    info->user = info->process = nullptr;
}

tbs_status_t view_ops_frz_begin_load_session(view_call_ctx *ctx, uint32_t client_flags, const char *user,
                                             const char *process, uint32_t *session, int *busy)
{
    view_ws_trace_called("view_ws_begin_reload_session");
    *busy = 0;
    const uint32_t flags = client_flags & VIEW_FRZ_SESS_CLIENT_FLAGS;
    // Only an automatic view keeps a generation to resume.
    if ((flags & VIEW_FRZ_SESS_RESUME) != 0 && !view_is_automaticview) {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_FRZ_NO_RESUME);
        return TBS_ST_ERROR;
    }
    const tbs_status_t st = acl_check_view_mod(ctx, ACL_CHECK_WRITE);
    if (st != 0)
        return st;
    // Only a snapshot view has copies to load.
    if (lensd.view_workspace == 0) {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_FRZ_NOT_SNAPSHOT);
        return TBS_ST_ERROR;
    }
    return view_frz_begin_load_session(ctx, flags, user, process, session, busy);
}

tbs_status_t view_ops_frz_end_load_session(view_call_ctx *ctx, int success)
{
    view_ws_trace_called("view_ws_end_reload_session");
    // The starter may end the session: by its build session, or without one
    // as the same user; a caller without a build session also as the
    // view's owner or root.
    const view_frz_caller_t who = view_frz_caller(ctx);
    const bool may_end = who.in_build_session
                             ? who.starter
                             : who.starter_user || credutl_sid_eq(&ctx->creds.user, &lensd.view_sid_creds.user) != 0 ||
                                   acl_is_privileged_creds(&ctx->creds) != 0;
    return view_frz_end_load_session(ctx, may_end ? VIEW_FRZ_END_MAY_END : 0, success);
}

tbs_status_t view_ops_frz_ok_to_set_spec(view_call_ctx *ctx, int *refuse)
{
    *refuse = 0;
    const tbs_status_t st = acl_check_view_mod(ctx, ACL_CHECK_WRITE);
    return st != 0 ? st : view_frz_ok_to_set_spec(ctx, refuse);
}

tbs_status_t view_ops_frz_get_gen(view_call_ctx *ctx, uint32_t *session, uint32_t *generation, tbs_timeval_t *time,
                                  view_frz_state_t *previous)
{
    return view_frz_get_gen(ctx, session, generation, time, previous);
}

tbs_status_t view_frz_ok_to_reload(view_call_ctx *ctx)
{
    tbs_status_t st = acl_check_view_mod(ctx, ACL_CHECK_WRITE);
    if (st != 0)
        return st;
    view_frz_state_t state = VIEW_FRZ_STATE_NO_LOAD_RULES;
    if ((st = view_frz_get_freeze_state(ctx, &state)) != 0)
        return st;
    const view_frz_caller_t who = view_frz_caller(ctx);
    if ((state == VIEW_FRZ_STATE_UPDATING && who.starter) || view_is_automaticview || who.joined)
        return 0;
    imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_FRZ_MODIFY_WRONG_STATE);
    return TBS_ST_ERROR;
}

// --- Loaded objects and load scopes --------------------------------------------------------------

void view_ops_frz_ws_free_scopes(char **list, uint32_t count) { view_frz_ws_free_scopes(list, count); }

tbs_status_t view_ops_frz_ws_get_unvisited_wsos(view_call_ctx *ctx, uint32_t *cursor, const char *const *pnames,
                                                u_int npnames, uint32_t limit, view_ws_unvisited_wso_t ***list,
                                                int *count)
{
    // A batch of nothing cannot move the walk on.
    if (limit == 0) {
        *list = nullptr;
        *count = 0;
        return TBS_ST_ERROR;
    }
    return view_frz_ws_get_unvisited_wsos(ctx, cursor, pnames, npnames, limit, list, count);
}

void view_ops_frz_ws_free_unvisited_wsos(view_ws_unvisited_wso_t **list, int count)
{
    view_frz_ws_free_unvisited_wsos(list, count);
}

tbs_status_t view_ops_frz_ws_get_scope_aliases(view_call_ctx *ctx, const char *const *pnames, u_int npnames,
                                               char ***list, uint32_t *count)
{
    *list = nullptr;
    *count = 0;
    tbs_status_t st = 0;
    for (u_int i = 0; st == 0 && i < npnames; ++i) {
        // A pathname no record can hold is refused quietly, before any read.
        const char *pname = pnames[i] != nullptr ? pnames[i] : "";
        st = strlen(pname) >= sizeof(view_frz_ws_key_t::dir_pname)
                 ? TBS_ST_ENAMETOOLONG
                 : view_frz_ws_add_scope_aliases(ctx, pname, list, count);
    }
    // The answer is whole or nothing.
    if (st != 0) {
        view_frz_ws_free_scopes(*list, *count);
        *list = nullptr;
        *count = 0;
    }
    return st;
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
    // Records name their directory by element: a version's handle reads its element's.
    tbs_status_t st = 0;
    const obj_held dir(locate_fhandle_elem(ctx, dir_fh, &st));
    if (!dir) {
        *next = position;
        *count = 0;
        *eof = 0;
        *entries = nullptr;
        return st;
    }
    return view_frz_readdir(ctx, &dir->oid, position, max, next, count, eof, entries);
}

tbs_status_t view_ops_frz_set_load_scope(view_call_ctx *ctx, const tbs_oid_t *oid, const char *name,
                                         const tbs_uuid_t *uuid, const view_frz_load_scope_info_t *info)
{
    // Load scopes decide what an automatic view keeps: the view's writers only.
    tbs_status_t st = acl_check_view_mod(ctx, ACL_CHECK_WRITE);
    if (st != 0)
        return st;
    if (info != nullptr)
        return view_frz_set_load_scope(ctx, oid, name, uuid, info);
    db_frz_wso_info_t *records = nullptr;
    int count = 0;
    if ((st = view_frz_delete_load_scope(ctx, oid, name, uuid, &records, &count)) != 0)
        return st;
    // The objects the records named leave the cache of a repository that
    // has an entry; one without an entry has nothing cached.
    for (int i = 0; i < count; ++i)
        if (vob_find_cached(&records[i].replica_uuid) != nullptr)
            (void)view_frz_ws_invalidate(ctx, &records[i]); // fails only without an entry
    view_frz_free_wsos(records);
    return 0;
}

tbs_status_t view_ops_frz_get_load_scopes(view_call_ctx *ctx, view_frz_load_scope_info_t **list, int *count)
{
    return view_frz_get_load_scopes(ctx, list, count);
}

void view_ops_frz_free_load_scopes(view_frz_load_scope_info_t *list) { db_frz_free_load_scopes(list); }

tbs_status_t view_frz_ws_invalidate(view_call_ctx *, const db_frz_wso_info_t *info)
{
    vob_entry *vob = vob_find_cached(&info->replica_uuid);
    if (vob == nullptr) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OP_FAILED, "view_frz_ws_invalidate_item",
                   tbs_strerror(TBS_ST_ERROR));
        return TBS_ST_ERROR;
    }
    // A record whose object is its own element names it by version oid.
    locate_invalidate_oid(vob, tbs_oid_eq(&info->elem_oid, &TBS_OID_NULL) ? &info->ver_oid : &info->elem_oid);
    return 0;
}
