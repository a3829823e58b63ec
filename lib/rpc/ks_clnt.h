// RPC client creation for socket addresses (IPv4 and IPv6), and the few
// operations on a client handle that callers need without the RPC headers.
// A client made on a socket that the creator opened (*sockp was -1) owns it
// and closes it when destroyed; a socket the caller passed in stays the
// caller's unless told otherwise (ks_clnt_control(KS_CLSET_FD_CLOSE)).
#pragma once

#include <stdint.h>
#include <sys/socket.h>
#include <sys/time.h>

// The client handle (the classic ONC RPC CLIENT); only pointers to it are used here.
typedef struct __rpc_client CLIENT;

// RPC status values of creation failures (libtirpc numbering).
#define KS_RPC_SUCCESS 0
#define KS_RPC_SYSTEMERROR 12
#define KS_RPC_UNKNOWNHOST 13
#define KS_RPC_PMAPFAILURE 14
#define KS_RPC_PROGNOTREGISTERED 15
#define KS_RPC_UNKNOWNPROTO 17
#define KS_RPC_UNKNOWNADDR 19

// Client control requests used without the RPC headers.
#define KS_CLSET_FD_CLOSE 8   // no argument: destroying the client closes its socket
#define KS_CLGET_FD 6         // int *: the client's socket
#define KS_CLGET_RETRY_TIMEOUT 5 // struct timeval *: the datagram retry wait

// Why the calling thread's last client creation failed.
struct ks_rpc_createerr_t {
    int cf_stat;  // RPC status
    int cf_errno; // system error number, when the status carries one (else 0)
};

// The calling thread's creation-error record.
ks_rpc_createerr_t *ks_rpc_get_createerr(void);

// A TCP client for prog/vers at addr. *sockp -1: a socket is made (bound to
// an anonymous port, closed by the client's destruction) and its descriptor
// stored in *sockp; else the caller's (connected or connectable) socket is
// used. An IPv4 port of 0 is asked of the portmapper and stored in addr; an
// IPv6 port of 0 fails (KS_RPC_SYSTEMERROR, EINVAL); another family fails
// with KS_RPC_UNKNOWNADDR. NULL on failure, reason in ks_rpc_get_createerr();
// a socket made here is closed, the caller's is not.
CLIENT *ks_clnttcp_create_sockaddr(const struct sockaddr *addr, unsigned long prog, unsigned long vers, int *sockp,
                                   unsigned sendsize, unsigned recvsize);
// As ks_clnttcp_create_sockaddr over UDP, with 8800-byte buffers and `wait`
// as the retry interval.
CLIENT *ks_clntudp_create_sockaddr(const struct sockaddr *addr, unsigned long prog, unsigned long vers,
                                   struct timeval wait, int *sockp);

// A control request on a client: 1 done, 0 refused.
int ks_clnt_control(CLIENT *client, unsigned request, void *arg);
// Destroys a client (closing its socket when it owns it).
void ks_clnt_destroy(CLIENT *client);
