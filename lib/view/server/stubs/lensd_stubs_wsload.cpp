// Stubs of the loader of snapshot and automatic views: one name (92, 125)
// or one symbolic link (93, 126). The protocol-9 forms pass the request's
// load scope; the older ones answer the first part of the update record.
// A null requested version means none; the client's copy information the
// request decoder allocated is freed here.
#include <stdlib.h>

#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/stubs/view_stubs.h"
#include "lib/view/view_ws_xdr.h"

namespace {

const tbs_oid_t *oid_or_none(const tbs_oid_t &oid) { return tbs_oid_eq(&oid, &TBS_OID_NULL) ? nullptr : &oid; }

void free_wso_info(view_ws_wso_info_p_t *p)
{
    free(*p);
    *p = nullptr;
}

// The older replies carry the update record without the automatic views'
// part; nothing but the status on failure.
void to_compat(tbs_status_t st, const view_ws_wso_upd_info_t &info, const view_fhandle_t &fh,
               view_ws_load_one_object_reply_t *reply)
{
    reply->hdr.status = st;
    if (st != 0)
        return;
    reply->info = info;
    reply->file = fh;
}

} // namespace

int view_ws_load_one_object_disp(view_ws_load_one_object_req_t *req, view_ws_load_one_object_reply_t *reply,
                                 view_call_ctx *ctx, ks_svc_req_t *)
{
    view_ws_wso_upd_info_t info{};
    view_fhandle_t fh{};
    const tbs_status_t st =
        view_ws_load_one_object(ctx, nullptr, &req->dir, req->dir_pname, req->leaf, req->load_flags, req->load_time,
                                req->wso_info, oid_or_none(req->ver_oid), &info, &fh);
    free_wso_info(&req->wso_info);
    to_compat(st, info, fh, reply);
    return 1;
}

int view_ws_load_one_object_v9plus_disp(view_ws_load_one_object_v9plus_req_t *req,
                                        view_ws_load_one_object_v9plus_reply_t *reply, view_call_ctx *ctx,
                                        ks_svc_req_t *)
{
    reply->hdr.status = view_ws_load_one_object(ctx, &req->load_scope_oid, &req->dir, req->dir_pname, req->leaf,
                                                req->load_flags, req->load_time, req->wso_info,
                                                oid_or_none(req->ver_oid), &reply->info, &reply->file);
    free_wso_info(&req->wso_info);
    return 1;
}

int view_ws_load_one_slink_disp(view_ws_load_one_slink_req_t *req, view_ws_load_one_object_reply_t *reply,
                                view_call_ctx *ctx, ks_svc_req_t *)
{
    view_ws_wso_upd_info_t info{};
    view_fhandle_t fh{};
    const tbs_status_t st = view_ws_load_one_slink(ctx, nullptr, &req->dir, req->dir_pname, req->leaf,
                                                   &req->target_dir, req->target_name, req->load_flags,
                                                   req->load_time, req->wso_info, oid_or_none(req->ver_oid), &info,
                                                   &fh);
    free_wso_info(&req->wso_info);
    to_compat(st, info, fh, reply);
    return 1;
}

int view_ws_load_one_slink_v9plus_disp(view_ws_load_one_slink_v9plus_req_t *req,
                                       view_ws_load_one_object_v9plus_reply_t *reply, view_call_ctx *ctx,
                                       ks_svc_req_t *)
{
    reply->hdr.status = view_ws_load_one_slink(ctx, &req->load_scope_oid, &req->dir, req->dir_pname, req->leaf,
                                               &req->target_dir, req->target_name, req->load_flags,
                                               req->load_time, req->wso_info, oid_or_none(req->ver_oid),
                                               &reply->info, &reply->file);
    free_wso_info(&req->wso_info);
    return 1;
}
