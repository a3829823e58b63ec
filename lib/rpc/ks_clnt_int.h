// Internals shared by the client side of the RPC runtime. Not for use
// outside lib/rpc.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <stddef.h>
#include <string.h>

#include <type_traits>

#include "lib/rpc/ks_rpc_int.h"
#include "lib/rpc/ks_tirpc.h"
#include "lib/rpc/ks_clnt_tli.h"

// libtirpc's rpc_err and the runtime's record are one layout, so libtirpc's
// reply-to-error mapping fills the runtime's record.
static_assert(sizeof(ks_rpc_err_t) == sizeof(struct rpc_err) &&
                  offsetof(ks_rpc_err_t, ru) == offsetof(struct rpc_err, ru),
              "rpc_err layout");

// Largest server address of a datagram client.
#define KS_CLNT_ADDR_MAX 256
// The classic call-header room (xid, direction, RPC version, program, version).
#define KS_MCALL_MSG_SIZE 24

// The AUTH_NONE authenticator that every client starts with (never destroyed).
struct __auth *__ks_clnt_authnone(void);

// FALSE when a time-out is outside the accepted range (seconds -1 to
// 100000000, microseconds -1 to 1000000).
bool __ks_time_not_ok(const struct timeval *t);

// Records a creation failure in the calling thread's record.
void __ks_createerr_set(int stat, int err);
// As __ks_createerr_set for a failed query call, with the call's error.
void __ks_createerr_set_call(int stat, const ks_rpc_err_t *call_err);

// Fills the common part of a new handle: AUTH_NONE, operations, private
// record, empty network id and device name, the no-raise mutex.
void __ks_clnt_init(CLIENT *cl, const ks_clnt_ops_t *ops, void *priv);
// Gives the client copies of the entry's network id and device name (empty
// strings without an entry); false when out of memory.
bool __ks_clnt_set_netid(CLIENT *cl, const struct netconfig *nconf);
// Frees the handle's own strings, destroys its mutex and frees it.
void __ks_clnt_free(CLIENT *cl);

// Encodes the call header (xid, CALL, RPC version 2, prog, vers) into buf
// (KS_MCALL_MSG_SIZE bytes); its length.
unsigned __ks_clnt_encode_callhdr(char *buf, uint32_t xid, uint32_t prog, uint32_t vers);

// Words of a pre-encoded call header: 0 xid, 3 program, 4 version.
inline uint32_t __ks_callhdr_word(const char *hdr, int index)
{
    uint32_t v;
    memcpy(&v, hdr + 4 * index, 4);
    return ntohl(v);
}
inline void __ks_callhdr_set_word(char *hdr, int index, uint32_t value)
{
    const uint32_t v = htonl(value);
    memcpy(hdr + 4 * index, &v, 4);
}

// The control requests both transports answer alike: closing the socket at
// destroy, the socket, the program and version of the call header. Sets
// *handled when the request is one of them; the answer.
bool_t __ks_clnt_control_common(unsigned request, void *info, int fd, bool *closeit, char *callhdr, bool *handled);

// Runs f() under the handle's lock: every operation of a handle is serialised.
template <class F> auto __ks_clnt_locked(CLIENT *cl, F f)
{
    vlthread_locked held(&cl->cl_lock);
    return f();
}

// The freeres operation: runs the result routine in free mode under the lock.
bool_t __ks_clnt_freeres(CLIENT *cl, xdrproc_t xres, void *res);

// Milliseconds of a wait for poll: -1 (forever) for a negative one.
int __ks_timeval_ms(const struct timeval *t);

// Now, in microseconds, on the loop's clock (rt_get_clock): a call's waits
// are measured on it, so that a test that drives that clock moves them.
int64_t __ks_clnt_now_us(void);
// Waits for pfd's events until deadline_us (a __ks_clnt_now_us reading; a
// negative one waits for ever): poll's answer, 0 once the deadline has
// passed, -1 with errno (EINTR included). On a clock other than the
// process's, whose time poll cannot see pass, the wait goes in short slices
// that read the clock again.
int __ks_clnt_poll_until(struct pollfd *pfd, int64_t deadline_us);

// Sets close-on-exec on a descriptor the runtime opened.
void __ks_set_cloexec(int fd);
