// The AUTH_UNIX (AUTH_SYS) credential check and the call message set-up.
// Uses libc and libtirpc's codecs only.
#include <rpc/xdr.h>
#include <stddef.h>
#include <string.h>

#include "lib/rpc/ks_rpc_int.h"

namespace {

// The decoded credentials and the storage their pointers lead to.
struct authunix_area {
    struct authunix_parms parms;
    char machname[MAX_MACHINE_NAME + 1];
    gid_t gids[NGRPS];
};
static_assert(sizeof(authunix_area) <= KS_RQCRED_SIZE, "AUTH_UNIX area fits the request's credential area");
static_assert(sizeof(ks_authunix_parms_t) == sizeof(struct authunix_parms) &&
                  offsetof(ks_authunix_parms_t, aup_machname) == offsetof(struct authunix_parms, aup_machname) &&
                  offsetof(ks_authunix_parms_t, aup_gids) == offsetof(struct authunix_parms, aup_gids),
              "the runtime's AUTH_UNIX record is libtirpc's");
static_assert(KS_AUTHUNIX_MAX_MACHNAME == MAX_MACHINE_NAME && KS_AUTHUNIX_MAX_GIDS == NGRPS, "AUTH_UNIX limits");
static_assert(KS_MAX_AUTH_BYTES == MAX_AUTH_BYTES, "opaque authentication limit");

} // namespace

void __ks_svc_prepare_msg(struct rpc_msg *msg, ks_svc_cred_area_t *area)
{
    msg->rm_call.cb_cred.oa_base = area->cred_body;
    msg->rm_call.cb_verf.oa_base = area->verf_body;
}

enum auth_stat _ks_svcauth_unix(ks_svc_req_t *req, struct rpc_msg *msg)
{
    auto *area = static_cast<authunix_area *>(req->rq_clntcred);
    const struct opaque_auth &cred = msg->rm_call.cb_cred;
    if (cred.oa_length > MAX_AUTH_BYTES || cred.oa_base == nullptr) return AUTH_BADCRED;
    // The decoder writes into the area's own buffers: it allocates nothing and
    // refuses a name over 255 bytes or more than 16 groups.
    memset(&area->parms, 0, sizeof area->parms);
    area->parms.aup_machname = area->machname;
    area->parms.aup_gids = area->gids;
    XDR xdrs;
    xdrmem_create(&xdrs, cred.oa_base, cred.oa_length, XDR_DECODE);
    const bool ok = xdr_authunix_parms(&xdrs, &area->parms);
    if (xdrs.x_ops->x_destroy != nullptr) xdrs.x_ops->x_destroy(&xdrs);
    // What the fields need (stamp, name length, uid, gid, count, the gids,
    // the padded name) must fit the declared length.
    if (!ok || area->parms.aup_len > NGRPS ||
        (5 + (size_t)area->parms.aup_len) * 4 + ((strnlen(area->machname, MAX_MACHINE_NAME) + 3) & ~(size_t)3) >
            cred.oa_length) {
        memset(&area->parms, 0, sizeof area->parms);
        return AUTH_BADCRED;
    }
    return AUTH_OK;
}
