// Client creation beyond socket addresses: the client transports themselves,
// the classic IPv4 creators, transport-independent creation through the
// netconfig database, one-shot calls, and the portmapper and rpcbind
// clients. Creators return NULL and leave the reason in the calling thread's
// creation-error record (ks_rpc_get_createerr).
#pragma once

#include <netconfig.h>
#include <netinet/in.h>

#include "lib/rpc/ks_clnt.h"

struct rp__list; // libtirpc's rpcbind registration list (rpcblist, rpc/rpcb_prot.h)

// --- client transports -------------------------------------------------------

// A stream client on fd, connected to raddr first when it has no peer yet.
// The socket stays open at destroy unless KS_CLSET_FD_CLOSE. Buffer sizes of
// 0 take the transport's default.
CLIENT *ks_clnt_vc_create(int fd, const struct netbuf *raddr, uint32_t prog, uint32_t vers, unsigned sendsz,
                          unsigned recvsz);
// A datagram client on fd sending to raddr (made non-blocking); as above.
CLIENT *ks_clnt_dg_create(int fd, const struct netbuf *raddr, uint32_t prog, uint32_t vers, unsigned sendsz,
                          unsigned recvsz);

// --- classic IPv4 creators --------------------------------------------------------

// Port 0 in *raddr is asked of the portmapper and stored there. *sockp as for
// ks_clnttcp_create_sockaddr.
CLIENT *ks_clnttcp_create(struct sockaddr_in *raddr, unsigned long prog, unsigned long vers, int *sockp,
                          unsigned sendsz, unsigned recvsz);
CLIENT *ks_clntudp_bufcreate(struct sockaddr_in *raddr, unsigned long prog, unsigned long vers, struct timeval wait,
                             int *sockp, unsigned sendsz, unsigned recvsz);
CLIENT *ks_clntudp_create(struct sockaddr_in *raddr, unsigned long prog, unsigned long vers, struct timeval wait,
                          int *sockp);

// Client metering: the hooks are called with (program, version, client) for
// clients made by the creators above (TCP: after every attempt, NULL for a
// failed one; UDP: for made clients only).
typedef void (*ks_clnt_meter_hook_t)(unsigned long prog, unsigned long vers, CLIENT *client);
void ks_client_metering_enable(ks_clnt_meter_hook_t tcp_hook, ks_clnt_meter_hook_t udp_hook);
void ks_client_metering_disable(void);

// --- transport-independent creation -------------------------------------------

// A client over the netconfig entry (or the kind of fd when nconf is NULL);
// fd -1 opens and binds a socket that the client then owns.
CLIENT *ks_clnt_tli_create(int fd, const struct netconfig *nconf, const struct netbuf *svcaddr, uint32_t prog,
                           uint32_t vers, unsigned sendsz, unsigned recvsz);
// A client to prog/vers on host over the entry, its address found through
// the host's rpcbind (or portmapper).
CLIENT *ks_clnt_tp_create(const char *host, uint32_t prog, uint32_t vers, const struct netconfig *nconf);
// The first client that one of the network type's entries yields ("netpath",
// "visible", "circuit_v", "datagram_v", "circuit_n", "datagram_n", "tcp",
// "udp"; NULL or "" is "netpath").
CLIENT *ks_clnt_create(const char *host, uint32_t prog, uint32_t vers, const char *nettype);
// As ks_clnt_create for the highest version in [vers_low, vers_high] that the
// server offers; the version used is stored in *vers_out.
CLIENT *ks_clnt_create_vers(const char *host, uint32_t prog, uint32_t *vers_out, uint32_t vers_low,
                            uint32_t vers_high, const char *nettype);
// The client when its NULL procedure answers within 25 s, else NULL.
CLIENT *ks_rpc_nullproc(CLIENT *client);

// --- one-shot calls -------------------------------------------------------------

// One call through a client kept per thread for the same host, program,
// version and network type; 25 s total time-out.
enum clnt_stat ks_rpc_call(const char *host, uint32_t prog, uint32_t vers, uint32_t proc, xdrproc_t xargs,
                           const void *args, xdrproc_t xres, void *res, const char *nettype);
// ks_rpc_call over "udp"; the status as an int.
int ks_callrpc(const char *host, unsigned long prog, unsigned long vers, unsigned long proc, xdrproc_t xargs,
               const void *args, xdrproc_t xres, void *res);

// --- portmapper -------------------------------------------------------------------

// The port (host order) of prog/vers/protocol (IPPROTO_TCP or IPPROTO_UDP) at
// the portmapper of address's host; 0 with the reason in the creation-error
// record (KS_RPC_PMAPFAILURE with the call's error, KS_RPC_PROGNOTREGISTERED).
unsigned short ks_pmap_getport(struct sockaddr_in *address, unsigned long prog, unsigned long vers,
                               unsigned protocol);
// 127.0.0.1 port 111; 0.
int ks_get_myaddress(struct sockaddr_in *addr);

// --- rpcbind ------------------------------------------------------------------------

// Registers prog/vers at address over the entry with the local rpcbind; TRUE when accepted.
bool_t ks_rpcb_set(uint32_t prog, uint32_t vers, const struct netconfig *nconf, const struct netbuf *address);
// Removes the registration (every transport when nconf is NULL); TRUE when removed.
bool_t ks_rpcb_unset(uint32_t prog, uint32_t vers, const struct netconfig *nconf);
// The address of prog/vers over the entry on host, copied into *address
// (which must have room: KS failure RPC_FAILED otherwise). TRUE when found.
bool_t ks_rpcb_getaddr(uint32_t prog, uint32_t vers, const struct netconfig *nconf, struct netbuf *address,
                       const char *host);
// The registrations at host's rpcbind, freed with xdr_rpcblist_ptr in
// XDR_FREE mode (or ks_rpcb_freemaps); NULL when none or on failure.
struct rp__list *ks_rpcb_getmaps(const struct netconfig *nconf, const char *host);
void ks_rpcb_freemaps(struct rp__list *list);
// An indirect call through host's rpcbind; *addr_out (may be NULL) receives
// the server's address, to be freed with ks_netbuf_free.
enum clnt_stat ks_rpcb_rmtcall(const struct netconfig *nconf, const char *host, uint32_t prog, uint32_t vers,
                               uint32_t proc, xdrproc_t xargs, void *args, xdrproc_t xres, void *res,
                               struct timeval tout, struct netbuf **addr_out);
// The host's time (the local time for a NULL or empty host); TRUE when known.
bool_t ks_rpcb_gettime(const char *host, time_t *timep);
// Address conversions by the local rpcbind; results are the caller's (free,
// ks_netbuf_free).
char *ks_rpcb_taddr2uaddr(const struct netconfig *nconf, const struct netbuf *address);
struct netbuf *ks_rpcb_uaddr2taddr(const struct netconfig *nconf, const char *uaddr);
// The address of prog/vers over the entry on host (the caller frees it with
// ks_netbuf_free), or NULL.
struct netbuf *__ks_rpcb_findaddr(uint32_t prog, uint32_t vers, const struct netconfig *nconf, const char *host);
// Frees a netbuf made by the runtime and its buffer.
void ks_netbuf_free(struct netbuf *nb);
