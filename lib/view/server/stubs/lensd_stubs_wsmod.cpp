// Stub of the modified check of a snapshot view's loaded copy (85): whether
// the client's copy of a workspace pathname differs from what was loaded.
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/stubs/view_stubs.h"
#include "lib/view/view_ws_xdr.h"

int view_ws_is_modified_wso_ext_disp(view_ws_is_modified_wso_ext_req_t *req,
                                     view_ws_is_modified_wso_ext_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *)
{
    int cksum_needed = 0, modified = 0;
    view_ws_cksum_t cksum = 0;
    view_ws_is_mod_wso_flags_t flags = 0;
    reply->hdr.status =
        view_ws_is_modified_wso_ext(ctx, req->pname, req->wso_info, &cksum_needed, &modified, &cksum, &flags);
    if (reply->hdr.status == 0) {
        reply->cksum_needed = cksum_needed;
        reply->modified = modified;
        reply->cksum = cksum;
        reply->flags = flags;
    }
    return 1;
}
