// RPC clients: the client handle and its operations, client creation for
// socket addresses, and the error printers. Callers need no other RPC header:
// XDR routines and the RPC status numbering (enum clnt_stat) come from the
// XDR headers included here.
//
// A client made on a socket that the creator opened (*sockp was -1) owns it
// and closes it when destroyed; a socket the caller passed in stays the
// caller's unless told otherwise (ks_clnt_control(KS_CLSET_FD_CLOSE)).
//
// Every operation on one handle is serialised by the handle's own mutex, so
// a handle may be shared between threads; different handles run in parallel.
#pragma once

#include <rpc/clnt_stat.h>
#include <rpc/xdr.h>
#include <stdint.h>

// libtirpc's own client header comes first under another name for its handle,
// so that the runtime's CLIENT below and any later RPC header stand together.
#define CLIENT __ks_tirpc_CLIENT
#include <rpc/clnt.h>
#undef CLIENT

#include <sys/socket.h>
#include <sys/time.h>

#include "lib/ks/proc/vlthread.h"

// RPC status values of creation failures (libtirpc numbering; enum clnt_stat
// names them all).
#define KS_RPC_SUCCESS 0
#define KS_RPC_SYSTEMERROR 12
#define KS_RPC_UNKNOWNHOST 13
#define KS_RPC_PMAPFAILURE 14
#define KS_RPC_PROGNOTREGISTERED 15
#define KS_RPC_UNKNOWNPROTO 17
#define KS_RPC_UNKNOWNADDR 19

// Client control requests (ks_clnt_control); the argument type follows.
#define KS_CLSET_TIMEOUT 1       // struct timeval *: stream call time-out / datagram total time-out
#define KS_CLGET_TIMEOUT 2       // struct timeval *
#define KS_CLGET_SERVER_ADDR 3   // buffer: the server's address
#define KS_CLSET_RETRY_TIMEOUT 4 // struct timeval *: the datagram retry wait
#define KS_CLGET_RETRY_TIMEOUT 5 // struct timeval *
#define KS_CLGET_FD 6            // int *: the client's socket
#define KS_CLGET_SVC_ADDR 7      // struct netbuf *: the server's address (not to be freed)
#define KS_CLSET_FD_CLOSE 8      // no argument: destroying the client closes its socket
#define KS_CLSET_FD_NCLOSE 9     // no argument: destroying the client leaves its socket open
#define KS_CLGET_XID 10          // uint32_t *: transaction id of the previous call
#define KS_CLSET_XID 11          // uint32_t *: transaction id of the next call
#define KS_CLGET_VERS 12         // uint32_t *
#define KS_CLSET_VERS 13         // uint32_t *
#define KS_CLGET_PROG 14         // uint32_t *
#define KS_CLSET_PROG 15         // uint32_t *
#define KS_CLSET_SVC_ADDR 16     // struct netbuf *: datagram only, a new server address (at most 256 bytes)

// The error of a client's last call (the classic rpc_err record).
struct ks_rpc_err_t {
    enum clnt_stat re_status;
    union {
        int RE_errno;    // system error number (RPC_CANTSEND, RPC_CANTRECV, RPC_SYSTEMERROR)
        int RE_why;      // authentication failure reason (RPC_AUTHERROR)
        struct {
            uint32_t low;
            uint32_t high;
        } RE_vers;       // versions the server offers (RPC_PROGVERSMISMATCH, RPC_VERSMISMATCH)
        struct {
            int32_t s1;
            int32_t s2;
        } RE_lb;
    } ru;
};
// re_errno, re_why, re_vers and re_lb name the union's members (macros of
// libtirpc's client header, included above).

struct __auth; // the client's authenticator (libtirpc's AUTH)
struct ks_client_t;
typedef ks_client_t CLIENT;

// Operations of a client handle.
struct ks_clnt_ops_t {
    enum clnt_stat (*cl_call)(CLIENT *client, uint32_t proc, xdrproc_t xargs, void *args, xdrproc_t xres,
                              void *res, struct timeval timeout);
    void (*cl_abort)(CLIENT *client);
    void (*cl_geterr)(CLIENT *client, ks_rpc_err_t *err);
    bool_t (*cl_freeres)(CLIENT *client, xdrproc_t xres, void *res);
    void (*cl_destroy)(CLIENT *client);
    bool_t (*cl_control)(CLIENT *client, unsigned request, void *arg);
};

// A client handle.
struct ks_client_t {
    struct __auth *cl_auth;     // AUTH_NONE unless the caller puts its own (which it then destroys)
    const ks_clnt_ops_t *cl_ops;
    void *cl_private;           // the transport's own record
    char *cl_netid;             // network id; owned unless empty
    char *cl_tp;                // device name; owned unless empty
    vlthread_mutex_t cl_lock;   // no-raise; serialises every operation on the handle
};

// Why the calling thread's last client creation failed.
struct ks_rpc_createerr_t {
    int cf_stat;          // RPC status
    int cf_errno;         // system error number, when the status carries one (else 0)
    ks_rpc_err_t cf_error; // detail: the failed call of a portmapper or rpcbind query
};

// The calling thread's creation-error record.
ks_rpc_createerr_t *ks_rpc_get_createerr(void);

// A TCP client for prog/vers at addr. *sockp -1: a socket is made (bound to
// an anonymous port, a reserved one when run as root; closed by the client's
// destruction) and its descriptor stored in *sockp; else the caller's
// (connected or connectable) socket is used. An IPv4 port of 0 is asked of
// the portmapper; an IPv6 port of 0 fails (KS_RPC_SYSTEMERROR, EINVAL);
// another family fails with KS_RPC_UNKNOWNADDR. NULL on failure, reason in
// ks_rpc_get_createerr(); a socket made here is closed, the caller's is not.
CLIENT *ks_clnttcp_create_sockaddr(const struct sockaddr *addr, unsigned long prog, unsigned long vers, int *sockp,
                                   unsigned sendsize, unsigned recvsize);
// As ks_clnttcp_create_sockaddr over UDP, with 8800-byte buffers and `wait`
// as the retry interval.
CLIENT *ks_clntudp_create_sockaddr(const struct sockaddr *addr, unsigned long prog, unsigned long vers,
                                   struct timeval wait, int *sockp);

// Binds a socket that a client creator made: as root to a reserved port
// (600-1023) so that servers may believe a uid-0 claim, else (or when every
// reserved port is taken) to an anonymous port. A TCP socket takes a free
// port first, else one whose connections linger in TIME_WAIT, and is marked
// reusable (SO_REUSEADDR); a connection whose addresses and ports another has
// is then refused by connect (EADDRNOTAVAIL; ks_clnt_connect moves on).
// 0, or -1 with errno set.
int ks_clnt_bind_socket(int fd);

// Connects a client's socket to addr (EINTR retried). When a root TCP socket
// on a reserved port meets a connection with the same addresses and ports
// there (EADDRNOTAVAIL), a new socket of its family, type, protocol, file
// status flags and close-on-exec (no other option) takes its place under
// the same number, bound and shared as ks_clnt_bind_socket does, on each
// later reserved port in turn until one connects; when none does, on an
// anonymous port. 0, or -1 with errno set (EINPROGRESS for a non-blocking
// socket); fd stays open, perhaps a new socket.
int ks_clnt_connect(int fd, const struct sockaddr *addr, socklen_t len);

// Calls procedure proc: encodes args with xargs, waits for the reply and
// decodes it into res with xres. The status also stays in the client's last
// error (ks_clnt_geterr). On a stream the time-out (or KS_CLSET_TIMEOUT's)
// bounds the whole call on the loop's clock, its send and its whole reply
// (RPC_TIMEDOUT); a zero one sends and does not wait for a reply.
inline enum clnt_stat ks_clnt_call(CLIENT *client, uint32_t proc, xdrproc_t xargs, void *args, xdrproc_t xres,
                                   void *res, struct timeval timeout)
{
    return client->cl_ops->cl_call(client, proc, xargs, args, xres, res, timeout);
}
// Copies the client's last error.
inline void ks_clnt_geterr(CLIENT *client, ks_rpc_err_t *err) { client->cl_ops->cl_geterr(client, err); }
// Frees what a call decoded into res.
inline bool_t ks_clnt_freeres(CLIENT *client, xdrproc_t xres, void *res)
{
    return client->cl_ops->cl_freeres(client, xres, res);
}
// A control request (KS_CL...): 1 done, 0 refused.
inline int ks_clnt_control(CLIENT *client, unsigned request, void *arg)
{
    return client->cl_ops->cl_control(client, request, arg) ? 1 : 0;
}
// Destroys a client (closing its socket when it owns it).
inline void ks_clnt_destroy(CLIENT *client) { client->cl_ops->cl_destroy(client); }

// Error texts in the classic form. The s-forms return a per-thread buffer
// valid until the next such call in the thread; the p-forms print to
// standard error.
// "RPC: ..." for a status.
const char *ks_clnt_sperrno(enum clnt_stat stat);
// "text: RPC: ...[; detail]" for the client's last error, with a newline.
char *ks_clnt_sperror(CLIENT *client, const char *text);
void ks_clnt_perror(CLIENT *client, const char *text);
// "text: RPC: ...[ - detail]" for the thread's last creation failure, with a newline.
char *ks_clnt_spcreateerror(const char *text);
void ks_clnt_pcreateerror(const char *text);
