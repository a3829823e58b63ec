// One-shot calls through a client kept per thread.
#include <string.h>
#include <unistd.h>

#include "lib/rpc/ks_clnt_int.h"

namespace {

// The calling thread's client of its last call, kept for the next call to
// the same place.
struct rpc_call_private {
    // True while the fields below describe a client fit for reuse. When false, client may still be
    // set and is destroyed by the next call or at thread exit.
    bool valid;
    CLIENT *client;
    pid_t pid; // a child must not share its parent's socket
    uint32_t prog;
    uint32_t vers;
    char host[256];
    char nettype[32];

    ~rpc_call_private()
    {
        if (client != nullptr) ks_clnt_destroy(client);
    }
};

// One per thread, so it needs no lock.
thread_local rpc_call_private cache;

} // namespace

enum clnt_stat ks_rpc_call(const char *host, uint32_t prog, uint32_t vers, uint32_t proc, xdrproc_t xargs,
                           const void *args, xdrproc_t xres, void *res, const char *nettype)
{
    // Done before the comparison, so null, empty and "netpath" share one cached client.
    if (nettype == nullptr || nettype[0] == '\0') nettype = "netpath";
    if (host == nullptr) return RPC_UNKNOWNHOST;
    rpc_call_private &rcp = cache;
    // valid is tested first, as the other fields may be unset or out of date.
    if (!(rcp.valid && rcp.pid == getpid() && rcp.prog == prog && rcp.vers == vers &&
          strcmp(rcp.host, host) == 0 && strcmp(rcp.nettype, nettype) == 0)) {
        // Cleared before the old client goes, so a failed creation cannot leave a match behind.
        rcp.valid = false;
        if (rcp.client != nullptr) ks_clnt_destroy(rcp.client);
        rcp.client = ks_clnt_create(host, prog, vers, nettype);
        if (rcp.client == nullptr) return (enum clnt_stat)ks_rpc_get_createerr()->cf_stat;
        struct timeval retry = {5, 0};
        ks_clnt_control(rcp.client, KS_CLSET_RETRY_TIMEOUT, &retry);
        int fd;
        if (ks_clnt_control(rcp.client, KS_CLGET_FD, &fd)) __ks_set_cloexec(fd);
        rcp.pid = getpid();
        rcp.prog = prog;
        rcp.vers = vers;
        // A host of 255 characters still fits with its terminator. Longer names are not cut, which
        // could match another host; the call goes ahead but its client is not reused.
        if (strlen(host) < sizeof rcp.host && strlen(nettype) < sizeof rcp.nettype) {
            strcpy(rcp.host, host);
            strcpy(rcp.nettype, nettype);
            rcp.valid = true;
        }
    }
    const struct timeval total = {25, 0};
    const enum clnt_stat st = ks_clnt_call(rcp.client, proc, xargs, const_cast<void *>(args), xres, res, total);
    // After any failure the next call starts with a new client.
    if (st != RPC_SUCCESS) rcp.valid = false;
    return st;
}

int ks_callrpc(const char *host, unsigned long prog, unsigned long vers, unsigned long proc, xdrproc_t xargs,
               const void *args, xdrproc_t xres, void *res)
{
    return (int)ks_rpc_call(host, (uint32_t)prog, (uint32_t)vers, (uint32_t)proc, xargs, args, xres, res, "udp");
}
