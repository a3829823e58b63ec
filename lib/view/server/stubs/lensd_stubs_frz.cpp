// Stubs of the freeze-state and update-session procedures of snapshot and
// automatic views: 68-74, 127 and 134.
#include "lib/ks/mem/stg.h"
#include "lib/ks/msg/imsg.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/stubs/view_stubs.h"

// These stubs create the freeze database, report freeze state, scopes, reload information and
// generation, and open and close load sessions. Simple results are written by the operation into
// the reply or into locals that are copied there afterwards. The scope list and the reload
// information own memory, which the matching destructors give back through the operations' own
// free functions. A caller learns of a failure from the status in the reply header.
int view_ws_create_db_disp(view_ws_create_db_req_t *, view_ws_create_db_reply_t *reply, view_call_ctx *ctx,
                           ks_svc_req_t *)
{
    reply->hdr.status = view_ops_frz_create_db(ctx);
    return 1;
}

int view_frz_get_scopes_disp(view_null_req_t *, view_frz_get_scopes_reply_t *reply, view_call_ctx *ctx,
                             ks_svc_req_t *)
{
    char **pnames = nullptr;
    uint32_t count = 0;
    reply->hdr.status = view_ops_frz_get_scopes(ctx, &pnames, &count);
    // Whatever the operation left behind on failure is freed here, and the reply then gets a null
    // list with a count of 0. The later destructor run therefore does not see the released list
    // again.
    if (reply->hdr.status != 0) {
        view_ops_frz_free_scopes(ctx, pnames, count);
        pnames = nullptr;
        count = 0;
    }
    // From here the reply owns the list, and its destructor frees it.
    reply->pnames = pnames;
    reply->num_pnames = count;
    return 1;
}

void view_frz_get_scopes_des(view_frz_get_scopes_reply_t *reply, int flag)
{
    if (flag == 0)
        return;
    // A destructor is given no call context, so null is passed where the stub passes ctx. The
    // count must still match the list at this point, which is why it is reset only afterwards.
    view_ops_frz_free_scopes(nullptr, reply->pnames, reply->num_pnames);
    reply->pnames = nullptr;
    reply->num_pnames = 0;
}

int view_frz_get_freeze_state_disp(view_null_req_t *, view_frz_get_freeze_state_reply_t *reply, view_call_ctx *ctx,
                                   ks_svc_req_t *)
{
    reply->hdr.status = view_ops_frz_get_freeze_state(ctx, &reply->state);
    return 1;
}

int view_frz_get_reload_info_disp(view_null_req_t *, view_frz_get_reload_info_reply_t *reply, view_call_ctx *ctx,
                                  ks_svc_req_t *)
{
    reply->hdr.status = view_ops_frz_get_reload_info(ctx, &reply->info);
    return 1;
}

void view_frz_get_reload_info_des(view_frz_get_reload_info_reply_t *reply, int flag)
{
    // As with the scopes, null stands in for the call context.
    if (flag != 0)
        view_ops_frz_free_reload_info(nullptr, &reply->info);
}

int view_ws_begin_load_session_disp(view_ws_begin_load_session_req_t *req, view_ws_begin_load_session_reply_t *reply,
                                    view_call_ctx *ctx, ks_svc_req_t *)
{
    int busy = 0;
    // Null takes the place of the session output, because this reply form has no field for it.
    reply->hdr.status = view_ops_frz_begin_load_session(ctx, req->flags, req->user, req->process, nullptr, &busy);
    reply->busy = busy;
    return 1;
}

int view_ws_begin_load_session_v9plus_disp(view_ws_begin_load_session_v9plus_req_t *req,
                                           view_ws_begin_load_session_v9plus_reply_t *reply, view_call_ctx *ctx,
                                           ks_svc_req_t *)
{
    int busy = 0;
    // Starts at 0, so a failed begin that sets no session number sends 0.
    uint32_t session = 0;
    reply->hdr.status = view_ops_frz_begin_load_session(ctx, req->flags, req->user, req->process, &session, &busy);
    reply->busy = busy;
    reply->session = session;
    return 1;
}

int view_ws_end_load_session_disp(view_ws_end_load_session_req_t *req, view_ws_end_load_session_reply_t *reply,
                                  view_call_ctx *ctx, ks_svc_req_t *)
{
    // Reduces the flag to exactly 0 or 1: a success value of 5 reaches the operation as 1.
    reply->hdr.status = view_ops_frz_end_load_session(ctx, req->success ? 1 : 0);
    return 1;
}

int view_frz_ok_to_set_spec_disp(view_null_req_t *, view_frz_ok_to_set_spec_reply_t *reply, view_call_ctx *ctx,
                                 ks_svc_req_t *)
{
    // A nonzero value means the spec may not be set. It is separate from the status, which tells
    // whether the question could be answered.
    int refuse = 0;
    reply->hdr.status = view_ops_frz_ok_to_set_spec(ctx, &refuse);
    reply->refuse = refuse;
    return 1;
}

int view_frz_get_gen_disp(view_frz_get_gen_req_t *, view_frz_get_gen_reply_t *reply, view_call_ctx *ctx,
                          ks_svc_req_t *)
{
    // Given a valid state beforehand, so the kind sent back is defined even if the operation fails
    // without setting it.
    view_frz_state_t previous = VIEW_FRZ_STATE_NO_LOAD_RULES;
    reply->hdr.status = view_ops_frz_get_gen(ctx, &reply->session, &reply->generation, &reply->time, &previous);
    reply->kind = (uint32_t)previous;
    return 1;
}
