// The portmapper's GETPORT query, and the local portmapper's address.
#include <arpa/inet.h>
#include <string.h>

#include "lib/rpc/ks_clnt_int.h"

// Asks the portmapper on the given host for the port of a program, version and protocol, and fills
// in the loopback address of the local portmapper. A result of 0 means failure, with the reason
// left in the client creation error.
unsigned short ks_pmap_getport(struct sockaddr_in *address, unsigned long prog, unsigned long vers,
                               unsigned protocol)
{
    unsigned short port = 0;
    int sock = -1;
    address->sin_port = htons(PMAPPORT);
    CLIENT *cl = ks_clntudp_bufcreate(address, PMAPPROG, PMAPVERS, {5, 0}, &sock, 400, 400);
    if (cl != nullptr) {
        struct pmap parms;
        parms.pm_prog = prog;
        parms.pm_vers = vers;
        parms.pm_prot = protocol;
        parms.pm_port = 0;
        unsigned long answer = 0;
        const struct timeval total = {60, 0};
        if (ks_clnt_call(cl, PMAPPROC_GETPORT, (xdrproc_t)xdr_pmap, &parms, (xdrproc_t)xdr_u_long, &answer,
                         total) != RPC_SUCCESS) {
            ks_rpc_err_t err;
            ks_clnt_geterr(cl, &err);
            __ks_createerr_set_call(RPC_PMAPFAILURE, &err);
        } else if (answer == 0 || answer > 0xffff) {
            __ks_createerr_set(RPC_PROGNOTREGISTERED, 0);
        } else {
            port = (unsigned short)answer;
        }
        ks_clnt_destroy(cl);
    }
    // The caller's port field is cleared on success too; the port found is only in the return
    // value.
    address->sin_port = 0;
    return port;
}

int ks_get_myaddress(struct sockaddr_in *addr)
{
    memset(addr, 0, sizeof *addr);
    addr->sin_family = AF_INET;
    addr->sin_port = htons(PMAPPORT);
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return 0;
}
