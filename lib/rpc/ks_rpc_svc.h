// The RPC runtime's server side for programs: transports, their creators,
// program registration, request dispatch and replies. Message encodings are
// libtirpc's (XDR, call and reply headers); the runtime's own records carry
// the ks_ prefix so that they never meet libtirpc's server names.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <rpc/rpc_msg.h>
#include <stdint.h>

#include "lib/ks/proc/ks_fdset.h"
#include "lib/rpc/ks_svc.h"

// Transport status (xp_stat).
enum ks_xprt_stat_t {
    KS_XPRT_DIED = 0,     // destroy the transport
    KS_XPRT_MOREREQS = 1, // another request is already buffered
    KS_XPRT_IDLE = 2,
};

// Netconfig semantics of a transport (xp_type).
#define KS_NC_TPI_CLTS 1
#define KS_NC_TPI_COTS 2
#define KS_NC_TPI_COTS_ORD 3
#define KS_NC_TPI_RAW 4

// Transport control requests (xp_control).
#define KS_SVCGET_CONNMAXREC 3 // int *: listener's maximum record size for new connections
#define KS_SVCSET_CONNMAXREC 4 // int *
#define KS_SVCGET_XP_CLONE 5   // ks_svcxprt_t **: per-request copy of a datagram transport
#define KS_SVCGET_IS_CLONE 6   // none: TRUE for a clone
#define KS_SVCGET_CLONE_MSG 7  // struct rpc_msg **: the clone's decoded call
#define KS_SVCGET_CALLER_OWNER 8 // ks_svc_owner_t *: who owns the caller's socket (ks_svc_caller_owner)

// The answer to KS_SVCGET_CALLER_OWNER: err 0 and the uid, or an errno value.
struct ks_svc_owner_t {
    int err;
    uid_t uid;
};

// The largest descriptor a transport can have.
#define KS_SVC_MAX_FD (KS_FD_SETSIZE - 1)

struct ks_xp_ops_t {
    bool_t (*xp_recv)(ks_svcxprt_t *xprt, struct rpc_msg *msg);
    enum ks_xprt_stat_t (*xp_stat)(ks_svcxprt_t *xprt);
    bool_t (*xp_getargs)(ks_svcxprt_t *xprt, xdrproc_t xdr_args, void *args);
    bool_t (*xp_reply)(ks_svcxprt_t *xprt, struct rpc_msg *msg);
    XDR *(*xp_reply_get_xdrs)(ks_svcxprt_t *xprt);
    bool_t (*xp_reply_finish)(ks_svcxprt_t *xprt, struct rpc_msg *msg);
    bool_t (*xp_freeargs)(ks_svcxprt_t *xprt, xdrproc_t xdr_args, void *args);
    void (*xp_destroy)(ks_svcxprt_t *xprt);
};

struct ks_xp_ops2_t {
    bool_t (*xp_control)(ks_svcxprt_t *xprt, unsigned request, void *arg);
};

// A server transport: one per listening socket, connection or datagram
// socket. Owned by the runtime; freed by its xp_destroy.
struct ks_svcxprt_t {
    int xp_fd;                    // the socket; -1 once the transport must not close it
    uint16_t xp_port;             // 0xFFFF listener, 0 connection, else the bound port
    const ks_xp_ops_t *xp_ops;
    int xp_addrlen;               // 16 when xp_raddr is valid
    struct sockaddr_in xp_raddr;  // IPv4 peer of a connection or of the last datagram
    const ks_xp_ops2_t *xp_ops2;
    char *xp_tp;                  // netconfig device name (owned) or null
    char *xp_netid;               // network id (owned) or null
    struct netbuf xp_ltaddr;      // the socket's own address (buffer owned)
    struct netbuf xp_rtaddr;      // the peer's address (buffer owned)
    struct opaque_auth xp_verf;   // verifier sent with every reply
    void *xp_p1;
    void *xp_p2;
    void *xp_p3;
    int xp_type;                  // KS_NC_TPI_CLTS or KS_NC_TPI_COTS_ORD
    int xp_streaming;             // 1 while a streamed reply is open
    struct rpc_msg *xp_stream_msg; // reply header kept for a streamed reply
};

typedef void (*ks_svc_dispatch_t)(ks_svc_req_t *req, ks_svcxprt_t *xprt);
// Handler of an added credential flavour: AUTH_OK, or the reason to refuse.
typedef enum auth_stat (*ks_svc_auth_t)(ks_svc_req_t *req, struct rpc_msg *msg);

// --- registration (svc.cpp) ---------------------------------------------------------

// Enters the transport at its descriptor and in ks_svc_fdset: TRUE, or FALSE
// when the descriptor is above KS_SVC_MAX_FD or the table cannot be made.
int ks_xprt_register(ks_svcxprt_t *xprt);
// Removes the transport when it is the one registered at its descriptor, and
// detaches it from a worker that holds it.
void ks_xprt_unregister(ks_svcxprt_t *xprt);
// Adds a program and version served on every transport. Never talks to
// rpcbind: a non-zero protocol gives FALSE. TRUE when new or already there
// with the same dispatch routine; FALSE for another routine or no memory.
bool_t ks_svc_register(ks_svcxprt_t *xprt, uint32_t prog, uint32_t vers, ks_svc_dispatch_t dispatch, int protocol);
// Removes the pair; nothing when it is not registered.
void ks_svc_unregister(uint32_t prog, uint32_t vers);
// Adds a credential flavour: 1 when built in (0, 1, 2) or already there, 0
// added, -1 out of memory.
int ks_svc_auth_reg(int flavour, ks_svc_auth_t handler);

// --- serving ----------------------------------------------------------------------

// Serves every transport whose bit is set (normally the ready part of ks_svc_fdset).
void ks_svc_getreqset(ks_fdset_t *readfds);
// Serves descriptors 0 to 31 given as one mask.
void ks_svc_getreq(int mask);
// Serves the ready entries of a poll array, stopping after `count` of them.
void ks_svc_getreq_poll(struct pollfd *pfds, int count);
// Serves one ready transport.
void ks_svc_getreq_common(ks_svcxprt_t *xprt);
// Sends the queued reply bytes of the connections whose bit is set (the
// writable part of ks_svc_wrfdset), as much as each socket takes now, and
// takes a connection out of ks_svc_wrfdset once its queue is empty. A
// connection whose socket fails is destroyed. Returns how many were.
int ks_svc_sendset(ks_fdset_t *ready);

// The largest record a call of (prog, vers, proc) may come in; 0 for the
// maximum record size.
typedef unsigned (*ks_svc_record_limit_t)(uint32_t prog, uint32_t vers, uint32_t proc);
// Non-blocking connections made afterwards read each record's call header
// (its first 24 bytes) as soon as it has arrived, and hold the record to
// the size the hook gives for its program, version and procedure: a record
// announced larger kills its connection before more of it is kept. A record
// that does not start with a call header is held to those 24 bytes. NULL,
// the default: every record may reach the maximum record size.
void ks_svc_set_record_limit(ks_svc_record_limit_t limit);

// The caller of the request being served on xprt: the peer of a connection,
// the sender of the datagram being served. Valid until the transport
// receives its next request or is destroyed. NULL when unknown (a listener,
// no datagram received yet, an address too short for its family).
const struct sockaddr *ks_svc_caller_addr(const ks_svcxprt_t *xprt);
// The uid owning the socket of the request's caller when the caller is on
// this host (loopback or one of its addresses), as the kernel's socket
// table tells it: learnt once per connection, as it is accepted, and once
// per datagram, when first asked. 0 with *uid set; an errno value when it is
// not known: ENOENT for a caller on another host or whose socket has gone,
// another value when the kernel cannot tell.
int ks_svc_caller_owner(ks_svcxprt_t *xprt, uid_t *uid);

// --- replies (each FALSE when the reply could not be sent) -----------------------------

bool_t ks_svc_sendreply(ks_svcxprt_t *xprt, xdrproc_t xdr_results, void *results);
bool_t ks_svc_getargs(ks_svcxprt_t *xprt, xdrproc_t xdr_args, void *args);
bool_t ks_svc_freeargs(ks_svcxprt_t *xprt, xdrproc_t xdr_args, void *args);
// Streamed reply (connection transports): start with the header and first
// results (xdr_void for none), encode more into ks_svc_sendreply_get_xdrs,
// end with ks_svc_sendreply_finish (also after a failed start).
bool_t ks_svc_sendreply_start(ks_svcxprt_t *xprt, xdrproc_t xdr_results, void *results);
XDR *ks_svc_sendreply_get_xdrs(ks_svcxprt_t *xprt);
bool_t ks_svc_sendreply_finish(ks_svcxprt_t *xprt, xdrproc_t xdr_results, void *results);
bool_t ks_svcerr_noprog(ks_svcxprt_t *xprt);
bool_t ks_svcerr_progvers(ks_svcxprt_t *xprt, uint32_t low, uint32_t high);
bool_t ks_svcerr_noproc(ks_svcxprt_t *xprt);
bool_t ks_svcerr_decode(ks_svcxprt_t *xprt);
bool_t ks_svcerr_systemerr(ks_svcxprt_t *xprt);
bool_t ks_svcerr_auth(ks_svcxprt_t *xprt, enum auth_stat why);
bool_t ks_svcerr_weakauth(ks_svcxprt_t *xprt);

// --- transports ----------------------------------------------------------------------

// Listener on a bound, listening stream socket; null on failure (socket left open).
ks_svcxprt_t *ks_svc_vc_create(int fd, unsigned sendsize, unsigned recvsize);
// Connection on an already connected stream socket; null on failure (socket left open).
ks_svcxprt_t *ks_svc_fd_create(int fd, unsigned sendsize, unsigned recvsize);
ks_svcxprt_t *ks_svcfd_create(int fd, unsigned sendsize, unsigned recvsize);
// Datagram transport on a bound datagram socket; null on failure.
ks_svcxprt_t *ks_svc_dg_create(int fd, unsigned sendsize, unsigned recvsize);
// Destroys connections among the descriptors of fds that have been idle
// longer than timeout seconds (0: the least recently active one); blocking
// connections only with clean_blocking. TRUE when one was destroyed. Times
// are the event loop's clock. (The runtime keeps its own rules besides:
// KS_RPC_SET_IDLE_CLOSE and those after it.)
bool_t __ks_svc_clean_idle(ks_fdset_t *fds, int timeout, bool_t clean_blocking);
// Destroys the non-blocking connections whose record began arriving 35 s ago
// or more and is still not whole (a peer that trickles or stops mid-record;
// a peer that sends on is given up at its next read as well), and the
// connections whose queued reply bytes have not moved for 35 s (a peer that
// stopped reading). Returns how many; *next_ms (when not NULL) gets the
// milliseconds until the next such deadline, or -1 when none is pending.
// Cheap while none is pending.
int __ks_svc_clean_stalled(int *next_ms);

// Called in the loop's thread after the idle rule (KS_RPC_SET_IDLE_CLOSE)
// closed connections, so that a program that counts its clients counts
// again (null: none).
void ks_svc_set_closed_hook(void (*hook)(void));

// A bind request for ks_svc_tli_create.
struct ks_t_bind_t {
    struct netbuf addr;
    unsigned qlen;
};

// The transport for a socket (fd) or a new socket for the netconfig entry
// (fd -1); binds and listens an unbound socket. Null after a warning.
ks_svcxprt_t *ks_svc_tli_create(int fd, const struct netconfig *nconf, const ks_t_bind_t *bindaddr, unsigned sendsize,
                                unsigned recvsize);
// Classic creators over IPv4 (fd -1 opens the socket): TCP listener or
// connection, UDP with the given or 8800-byte buffers. The transport's port
// is its local port. Null after a warning.
ks_svcxprt_t *ks_svctcp_create(int fd, unsigned sendsize, unsigned recvsize);
ks_svcxprt_t *ks_svcudp_bufcreate(int fd, unsigned sendsize, unsigned recvsize);
ks_svcxprt_t *ks_svcudp_create(int fd);

// Makes the worker pool's wake-up pipe and registers its read end (once).
void ks_mk_update_select_pipe(void);
