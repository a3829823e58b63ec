// Stubs of the container procedures of the view-private storage pool. The
// credentials written inside the create and protect requests are not used:
// a container's group comes from the authenticated caller.
#include "lib/ks/mem/stg.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/stubs/view_stubs.h"

namespace {

// Passes the pathnames and settings of each container request to the matching storage operation
// and returns 1 with the outcome in hdr.status. A null pathname reaches the operation as an empty
// string. Create also receives a path from its operation, which the reply holds until
// view_create_container_des frees it.
const char *text(const char *s) { return s != nullptr ? s : ""; }

} // namespace

int view_create_container_disp(view_create_container_req_t *req, view_create_container_reply_t *reply,
                               view_call_ctx *ctx, ks_svc_req_t *rqstp)
{
    // The operation sets reply->path itself, so no buffer is prepared here. The request's unique
    // field counts as true for any non-zero value.
    reply->hdr.status =
        view_ops_storage_create_container(ctx, text(req->path), req->unique != 0, req->type, req->mode, &reply->path);
    return 1;
}

void view_create_container_des(view_create_container_reply_t *reply, int flag)
{
    // With a zero flag the path stays in the reply, still allocated.
    if (flag == 0)
        return;
    stg_free(reply->path);
    reply->path = nullptr;
}

int view_remove_container_disp(view_remove_container_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                               ks_svc_req_t *rqstp)
{
    reply->hdr.status = view_ops_storage_remove_container(ctx, text(req->path));
    return 1;
}

int view_rename_container_disp(view_rename_container_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                               ks_svc_req_t *rqstp)
{
    reply->hdr.status = view_ops_storage_rename_container(ctx, text(req->old_path), text(req->new_path));
    return 1;
}

// Takes the same old and new pathnames as rename; only the operation called differs.
int view_replace_container_disp(view_replace_container_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                                ks_svc_req_t *rqstp)
{
    reply->hdr.status = view_ops_storage_replace_container(ctx, text(req->old_path), text(req->new_path));
    return 1;
}

int view_protect_container_disp(view_protect_container_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                                ks_svc_req_t *rqstp)
{
    reply->hdr.status = view_ops_storage_protect_container(ctx, text(req->path), req->mode);
    return 1;
}

// Reuses the remove request, since a pathname is all it needs; the operation writes its result in
// place in the reply.
int view_fstat_container_disp(view_remove_container_req_t *req, view_fstat_container_reply_t *reply,
                              view_call_ctx *ctx, ks_svc_req_t *rqstp)
{
    reply->hdr.status = view_ops_storage_fstat_container(ctx, text(req->path), &reply->fstat);
    return 1;
}
