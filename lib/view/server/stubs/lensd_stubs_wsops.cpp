// Stubs of the workspace operations of snapshot views beside loading: a
// loaded record's checksum and time (75), marking it (78), unloading it
// (79, 99) and moving it (82). Each answers a status only.
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/stubs/view_stubs.h"

int view_ws_upd_wso_attrs_disp(view_ws_upd_wso_attrs_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                               ks_svc_req_t *)
{
    reply->hdr.status = view_ws_upd_wso_attrs(ctx, req->dir_pname, req->leaf, req->mask, req->cksum, req->time);
    return 1;
}

int view_ws_invalidate_object_disp(view_ws_invalidate_object_req_t *req, view_null_reply_t *reply,
                                   view_call_ctx *ctx, ks_svc_req_t *)
{
    reply->hdr.status = view_ws_invalidate_object(ctx, req->pname, req->events);
    return 1;
}

int view_ws_unload_one_object_disp(view_ws_unload_one_object_req_t *req, view_null_reply_t *reply,
                                   view_call_ctx *ctx, ks_svc_req_t *)
{
    reply->hdr.status = view_ws_unload_one_object(ctx, req->pname);
    return 1;
}

int view_ws_unload_one_object_ext_disp(view_ws_unload_one_object_ext_req_t *req, view_null_reply_t *reply,
                                       view_call_ctx *ctx, ks_svc_req_t *)
{
    // The request's unload flags and build session are carried, not used.
    reply->hdr.status = view_ws_unload_one_object_ext(ctx, req->pname);
    return 1;
}

int view_ws_rename_object_disp(view_ws_rename_object_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                               ks_svc_req_t *)
{
    reply->hdr.status = view_ws_rename_object(ctx, req->from_dir, req->from_leaf, req->to_dir, req->to_leaf);
    return 1;
}
