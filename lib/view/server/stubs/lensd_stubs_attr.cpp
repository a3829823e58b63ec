// Stubs of the attribute, property and owner procedures.
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/stubs/view_stubs.h"

// Each stub passes the decoded request to one view operation and stores the result in the reply
// header. It returns 1 whatever that result is, so a failed operation is reported through
// hdr.status and not through the return value. The protocol-8 form of setattr runs the same
// operation as the current one and then converts the attributes.
int view_setattr_disp(view_setattr_req_t *req, view_dir_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp)
{
    reply->hdr.status = view_setattr(ctx, &req->file, &req->sattr, &reply->vstat);
    return 1;
}

int view_setattr_v8_disp(view_setattr_req_t *req, view_dir_v8_reply_t *reply, view_call_ctx *ctx,
                         ks_svc_req_t *rqstp)
{
    // Set before the operation runs, because the operation receives this ctx.
    ctx->rpc_level = VIEW_RPC_LEVEL_V8;
    // Zeroed because the conversion below also runs when the operation fails.
    view_vstat_t vstat{};
    reply->hdr.status = view_setattr(ctx, &req->file, &req->sattr, &vstat);
    view_vstat_to_v8(vstat, &reply->vstat);
    return 1;
}

int view_getprop_disp(view_getprop_req_t *req, view_getprop_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp)
{
    // Starts at 0 so that a failure which leaves it unset does not send an indeterminate value.
    int value = 0;
    reply->hdr.status = view_getprop(ctx, (int)req->prop, &value);
    reply->value = (uint32_t)value;
    return 1;
}

int view_setprop_disp(view_setprop_req_t *req, view_setprop_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp)
{
    reply->hdr.status = view_setprop(ctx, (int)req->prop, (int)req->value);
    return 1;
}

int view_getown_sid_disp(view_null_req_t *req, view_getown_sid_reply_t *reply, view_call_ctx *ctx,
                         ks_svc_req_t *rqstp)
{
    reply->hdr.status = view_getown_sid(ctx, &reply->owner);
    return 1;
}

int view_eacl_rolemap_disp(view_eacl_rolemap_req_t *req, view_eacl_rolemap_reply_t *reply, view_call_ctx *ctx,
                           ks_svc_req_t *rqstp)
{
    // The operation takes the cursor by pointer, so it works on the reply's copy and the request
    // keeps its own.
    reply->cursor = req->cursor;
    reply->acl.pos = 0;
    reply->hdr.status = view_eacl_rolemap(ctx, &req->vob_uuid, &req->obj_oid, &reply->cursor, &reply->acl.acl,
                                          &reply->acl_time, &reply->policy_oid);
    return 1;
}

void view_eacl_rolemap_des(view_eacl_rolemap_reply_t *reply, int flag)
{
    if (flag == 0)
        return;
    tbs_sid_acl_free(&reply->acl.acl);
}
