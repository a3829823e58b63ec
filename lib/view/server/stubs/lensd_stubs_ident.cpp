// Stubs of the identity, cleartext, link-text and invalidation procedures:
// 12 and 17 (cleartext built or only named, in the server's text mode), 29
// (link text), 19 (invalidate), 117 and 118 (meta type, oid) with their
// protocol-8 forms 18 and 13.
#include "lib/ks/mem/stg.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/stubs/view_stubs.h"

namespace {

// Procedures 12 and 17: the same operation, building the cleartext or not.
int cltxt(view_readlink_req_t *req, view_cltxt_reply_t *reply, view_call_ctx *ctx, int construct)
{
    // The limit goes in by address and is read again below, so this must precede the operation. If
    // no buffer can be had, that status is the answer and the operation is not called.
    if ((reply->hdr.status = view_reply_text_buf(&req->limit, &reply->path)) != 0)
        return 1;
    // Both outputs are required by the call, but only the first has a place in the reply;
    // constructed is dropped.
    int in_repository = 0, constructed = 0;
    // The text mode comes from the server's global state, not from the request, so both procedures
    // use the same mode.
    reply->hdr.status = view_get_cltxt(ctx, &req->file, (int)req->limit, construct, lensd.text_mode, &reply->length,
                                       reply->path, &in_repository, &constructed);
    reply->in_vob = in_repository;
    return 1;
}

} // namespace

int view_cltxt_disp(view_readlink_req_t *req, view_cltxt_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *)
{
    // Asks for the cleartext to be built if needed, so this call can do more than look up a path.
    return cltxt(req, reply, ctx, 1);
}

int view_cltxt_pname_disp(view_readlink_req_t *req, view_cltxt_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *)
{
    // Passes 0 for construct, so the path is only named.
    return cltxt(req, reply, ctx, 0);
}

void view_cltxt_des(view_cltxt_reply_t *reply, int flag)
{
    if (flag == 0)
        return;
    stg_free(reply->path);
    // Cleared so that a second run of the destructor does not free the path again.
    reply->path = nullptr;
}

int view_readlink_disp(view_readlink_req_t *req, view_readlink_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *)
{
    // Same order as for cleartext: the buffer comes first, and the limit is used as this call
    // leaves it.
    if ((reply->hdr.status = view_reply_text_buf(&req->limit, &reply->text)) != 0)
        return 1;
    reply->hdr.status = view_readlink(ctx, &req->file, (int)req->limit, &reply->length, reply->text);
    return 1;
}

void view_readlink_des(view_readlink_reply_t *reply, int flag)
{
    if (flag == 0)
        return;
    stg_free(reply->text);
    reply->text = nullptr;
}

int view_invalidate_disp(view_invalidate_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *)
{
    reply->hdr.status = view_invalidate(ctx, (int)req->kind, &req->replica_uuid, &req->oid, req->name);
    return 1;
}

int view_change_mtype_disp(view_change_mtype_req_t *req, view_dir_reply_t *reply, view_call_ctx *ctx,
                           ks_svc_req_t *)
{
    // The current form lets the operation fill the reply's attributes directly; the protocol-8
    // form below needs a local copy to convert.
    reply->hdr.status = view_change_mtype(ctx, &req->file, (int)req->mtype, &reply->vstat);
    return 1;
}

int view_change_mtype_v8_disp(view_change_mtype_req_t *req, view_dir_v8_reply_t *reply, view_call_ctx *ctx,
                              ks_svc_req_t *)
{
    // The operation is handed this ctx, so the level must be in place before the call.
    ctx->rpc_level = VIEW_RPC_LEVEL_V8;
    // Zeroed because the conversion is not conditional on success, and a failed change may leave
    // it unfilled.
    view_vstat_t vstat{};
    reply->hdr.status = view_change_mtype(ctx, &req->file, (int)req->mtype, &vstat);
    view_vstat_to_v8(vstat, &reply->vstat);
    return 1;
}

int view_change_oid_disp(view_change_oid_req_t *req, view_dir_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *)
{
    // The result goes straight into the reply, with no conversion step.
    reply->hdr.status = view_change_oid(ctx, &req->file, (int)req->mode, &reply->vstat);
    return 1;
}

int view_change_oid_v8_disp(view_change_oid_req_t *req, view_dir_v8_reply_t *reply, view_call_ctx *ctx,
                            ks_svc_req_t *)
{
    // Has to precede the call, as in the other protocol-8 form.
    ctx->rpc_level = VIEW_RPC_LEVEL_V8;
    view_vstat_t vstat{};
    reply->hdr.status = view_change_oid(ctx, &req->file, (int)req->mode, &vstat);
    // Runs whatever the status, so the reply's attributes are derived from the zeroed local if the
    // operation wrote nothing.
    view_vstat_to_v8(vstat, &reply->vstat);
    return 1;
}
