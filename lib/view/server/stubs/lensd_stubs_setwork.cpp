// Stubs of the setwork and hyperlink list procedures 58, 63, 64, 65, 66 and
// 67. A list read goes out as a copy the reply owns: the duplicate-request
// cache keeps the reply record after the call, and the list itself may
// change or move before a retransmission is answered from it.
#include <string.h>

#include "lib/ks/mem/stg.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/stubs/view_stubs.h"

namespace {

// The list into the reply as a heap copy: the operation's status,
// TBS_ST_ENAMETOOLONG for a list longer than one reply carries, or the copy's
// allocation failure.
tbs_status_t copy_out(tbs_status_t st, const tbs_uuid_t *vobs, u_int count, view_setwork_get_vobs_reply_t *reply)
{
    reply->num_vobs = 0;
    reply->vobs = nullptr;
    if (st != 0 || count == 0)
        return st;
    if (count > VIEW_SETWORK_MAX_VOBS)
        return TBS_ST_ENAMETOOLONG;
    void *p = nullptr;
    if ((st = view_reply_buf_alloc(count, sizeof(tbs_uuid_t), 0, VIEW_REPLY_BUF_MAX, &p)) != 0)
        return st;
    memcpy(p, vobs, count * sizeof(tbs_uuid_t));
    reply->vobs = static_cast<tbs_uuid_t *>(p);
    reply->num_vobs = count;
    return 0;
}

} // namespace

int view_setwork_get_vobs_disp(view_null_req_t *req, view_setwork_get_vobs_reply_t *reply, view_call_ctx *ctx,
                               ks_svc_req_t *rqstp)
{
    const tbs_uuid_t *vobs = nullptr;
    u_int count = 0;
    const tbs_status_t st = view_setwork_get_vobs(ctx, &vobs, &count);
    reply->hdr.status = copy_out(st, vobs, count, reply);
    return 1;
}

int view_hlink_get_vobs_disp(view_null_req_t *req, view_setwork_get_vobs_reply_t *reply, view_call_ctx *ctx,
                             ks_svc_req_t *rqstp)
{
    const tbs_uuid_t *vobs = nullptr;
    u_int count = 0;
    const tbs_status_t st = view_hlink_get_vobs(ctx, &vobs, &count);
    reply->hdr.status = copy_out(st, vobs, count, reply);
    return 1;
}

void view_setwork_get_vobs_des(view_setwork_get_vobs_reply_t *reply, int flag)
{
    if (flag != 0)
        view_reply_drop_array(reply->vobs, reply->num_vobs);
}

int view_setwork_set_vobs_disp(view_setwork_set_vobs_req_t *req, view_setwork_set_vobs_reply_t *reply,
                               view_call_ctx *ctx, ks_svc_req_t *rqstp)
{
    reply->hdr.status = view_setwork_set_vobs(ctx, req->vobs, req->num_vobs, &reply->cookie);
    return 1;
}

int view_hlink_set_vobs_disp(view_setwork_set_vobs_req_t *req, view_setwork_set_vobs_reply_t *reply,
                             view_call_ctx *ctx, ks_svc_req_t *rqstp)
{
    reply->hdr.status = view_hlink_set_vobs(ctx, req->vobs, req->num_vobs, &reply->cookie);
    return 1;
}

int view_setwork_cleanup_disp(view_setwork_cleanup_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                              ks_svc_req_t *rqstp)
{
    reply->hdr.status = view_setwork_cleanup(ctx, req->cookie);
    return 1;
}

int view_hlink_cleanup_disp(view_setwork_cleanup_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                            ks_svc_req_t *rqstp)
{
    reply->hdr.status = view_hlink_cleanup(ctx, req->cookie);
    return 1;
}
