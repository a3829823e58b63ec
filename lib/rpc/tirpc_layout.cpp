// The runtime's server records mirror libtirpc's field for field, so decoded
// data can be handed over as it is.
#include <stddef.h>

#include "lib/rpc/ks_svc.h"
#include "lib/rpc/ks_tirpc.h"

// Emits no run-time code: the build stops when a compared size, offset or constant on the
// runtime's side differs from its libtirpc counterpart. Records are checked by size and field
// offset, status and control numbers by value. A change to either side's declarations has to keep
// these equalities.
static_assert(sizeof(ks_authunix_parms_t) == sizeof(struct authunix_parms) &&
                  offsetof(ks_authunix_parms_t, aup_machname) == offsetof(struct authunix_parms, aup_machname) &&
                  offsetof(ks_authunix_parms_t, aup_uid) == offsetof(struct authunix_parms, aup_uid) &&
                  offsetof(ks_authunix_parms_t, aup_gid) == offsetof(struct authunix_parms, aup_gid) &&
                  offsetof(ks_authunix_parms_t, aup_len) == offsetof(struct authunix_parms, aup_len) &&
                  offsetof(ks_authunix_parms_t, aup_gids) == offsetof(struct authunix_parms, aup_gids),
              "AUTH_UNIX parameters layout");
// The credential structure sits inside the request by value, so its size helps fix where
// rq_clntcred and rq_xprt fall.
static_assert(sizeof(ks_opaque_auth_t) == sizeof(struct opaque_auth) &&
                  offsetof(ks_svc_req_t, rq_cred) == offsetof(struct svc_req, rq_cred) &&
                  offsetof(ks_svc_req_t, rq_clntcred) == offsetof(struct svc_req, rq_clntcred) &&
                  offsetof(ks_svc_req_t, rq_xprt) == offsetof(struct svc_req, rq_xprt),
              "request record layout");
// Client-creation errors are stored under the RPC_ names and may be read under the KS_RPC_ ones,
// so both must carry the same number.
static_assert(KS_RPC_SYSTEMERROR == RPC_SYSTEMERROR && KS_RPC_UNKNOWNHOST == RPC_UNKNOWNHOST &&
                  KS_RPC_PMAPFAILURE == RPC_PMAPFAILURE && KS_RPC_PROGNOTREGISTERED == RPC_PROGNOTREGISTERED &&
                  KS_RPC_UNKNOWNPROTO == RPC_UNKNOWNPROTO && KS_RPC_UNKNOWNADDR == RPC_UNKNOWNADDR,
              "RPC status numbering");
// The request number tells a control call how to read its untyped argument; a mismatch would make
// it treat the pointer as another type.
static_assert(KS_CLSET_TIMEOUT == CLSET_TIMEOUT && KS_CLGET_SERVER_ADDR == CLGET_SERVER_ADDR &&
                  KS_CLSET_RETRY_TIMEOUT == CLSET_RETRY_TIMEOUT && KS_CLGET_FD == CLGET_FD &&
                  KS_CLGET_SVC_ADDR == CLGET_SVC_ADDR && KS_CLSET_FD_CLOSE == CLSET_FD_CLOSE &&
                  KS_CLSET_FD_NCLOSE == CLSET_FD_NCLOSE && KS_CLGET_XID == CLGET_XID && KS_CLSET_XID == CLSET_XID &&
                  KS_CLSET_VERS == CLSET_VERS && KS_CLSET_PROG == CLSET_PROG && KS_CLSET_SVC_ADDR == CLSET_SVC_ADDR,
              "client control numbering");
