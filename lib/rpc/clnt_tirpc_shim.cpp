// Bridge to libtirpc's client transports and the portmapper query.
#include "lib/rpc/clnt_tirpc_shim.h"

#include <rpc/rpc.h>
#include <rpc/auth_unix.h>
#include <rpc/pmap_clnt.h>
#include <stddef.h>

#include "lib/rpc/ks_svc.h"

// The runtime's records mirror the ONC RPC ones field for field, so decoded
// data can be handed over as it is.
static_assert(sizeof(ks_authunix_parms_t) == sizeof(struct authunix_parms) &&
                  offsetof(ks_authunix_parms_t, aup_machname) == offsetof(struct authunix_parms, aup_machname) &&
                  offsetof(ks_authunix_parms_t, aup_uid) == offsetof(struct authunix_parms, aup_uid) &&
                  offsetof(ks_authunix_parms_t, aup_gid) == offsetof(struct authunix_parms, aup_gid) &&
                  offsetof(ks_authunix_parms_t, aup_len) == offsetof(struct authunix_parms, aup_len) &&
                  offsetof(ks_authunix_parms_t, aup_gids) == offsetof(struct authunix_parms, aup_gids),
              "AUTH_UNIX parameters layout");
// Checks the size of the credential and where the request's fields lie, as the same memory is read
// through both sets of types.
static_assert(sizeof(ks_opaque_auth_t) == sizeof(struct opaque_auth) &&
                  offsetof(ks_svc_req_t, rq_cred) == offsetof(struct svc_req, rq_cred) &&
                  offsetof(ks_svc_req_t, rq_clntcred) == offsetof(struct svc_req, rq_clntcred) &&
                  offsetof(ks_svc_req_t, rq_xprt) == offsetof(struct svc_req, rq_xprt),
              "request record layout");
// Equal numbers let a status pass between the two sides by a plain cast, as
// __ks_tirpc_get_createerr does.
static_assert(KS_RPC_SYSTEMERROR == RPC_SYSTEMERROR && KS_RPC_UNKNOWNHOST == RPC_UNKNOWNHOST &&
                  KS_RPC_PMAPFAILURE == RPC_PMAPFAILURE && KS_RPC_PROGNOTREGISTERED == RPC_PROGNOTREGISTERED &&
                  KS_RPC_UNKNOWNPROTO == RPC_UNKNOWNPROTO && KS_RPC_UNKNOWNADDR == RPC_UNKNOWNADDR,
              "RPC status numbering");
// Control requests are passed to libtirpc without translation, so their numbers must agree.
static_assert(KS_CLSET_FD_CLOSE == CLSET_FD_CLOSE && KS_CLGET_FD == CLGET_FD &&
                  KS_CLGET_RETRY_TIMEOUT == CLGET_RETRY_TIMEOUT,
              "client control numbering");

// Wraps the caller's address without copying it. The result must not outlive addr or have its
// buffer freed; the const is dropped only because netbuf has no const form.
static struct netbuf make_netbuf(const struct sockaddr *addr, socklen_t len)
{
    struct netbuf nb;
    nb.maxlen = len;
    nb.len = len;
    nb.buf = const_cast<struct sockaddr *>(addr);
    return nb;
}

CLIENT *__ks_tirpc_clnt_vc_create(int fd, const struct sockaddr *addr, socklen_t len, unsigned long prog,
                                  unsigned long vers, unsigned sendsize, unsigned recvsize)
{
    // A netbuf on the stack is enough, since libtirpc copies the address into its client.
    struct netbuf nb = make_netbuf(addr, len);
    return clnt_vc_create(fd, &nb, (rpcprog_t)prog, (rpcvers_t)vers, sendsize, recvsize);
}

CLIENT *__ks_tirpc_clnt_dg_create(int fd, const struct sockaddr *addr, socklen_t len, unsigned long prog,
                                  unsigned long vers, unsigned sendsize, unsigned recvsize)
{
    struct netbuf nb = make_netbuf(addr, len);
    return clnt_dg_create(fd, &nb, (rpcprog_t)prog, (rpcvers_t)vers, sendsize, recvsize);
}

// Reduces libtirpc's bool_t to exactly 1 or 0. What arg must point to depends on the request.
int __ks_tirpc_clnt_control(CLIENT *client, unsigned request, void *arg)
{
    return clnt_control(client, request, static_cast<char *>(arg)) ? 1 : 0;
}

void __ks_tirpc_clnt_destroy(CLIENT *client) { clnt_destroy(client); }

// addr is not const because pmap_getport writes the port field for its query; a caller must not
// count on the port it had there.
unsigned short __ks_tirpc_pmap_getport(struct sockaddr_in *addr, unsigned long prog, unsigned long vers,
                                       unsigned protocol)
{
    return pmap_getport(addr, prog, vers, protocol);
}

// Must run on the thread whose creation failed, before that thread tries another, as libtirpc
// keeps this record per thread. The cf_error part of out is not written.
void __ks_tirpc_get_createerr(ks_rpc_createerr_t *out)
{
    const auto *ce = __rpc_createerr(); // rpc_createerr is a macro of that call
    out->cf_stat = (int)ce->cf_stat;
    // The errno is taken only for a system error; for other statuses it is reported as 0.
    out->cf_errno = ce->cf_stat == RPC_SYSTEMERROR ? ce->cf_error.re_errno : 0;
}
