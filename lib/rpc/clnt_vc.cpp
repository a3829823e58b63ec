// Stream client: each call is one record-marked record on a connected
// socket; replies are read until the one with the call's transaction id.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "lib/ks/proc/date.h"
#include "lib/ks/proc/rt.h"
#include "lib/rpc/ks_clnt_int.h"
#include "lib/rpc/ks_xdrrec.h"

namespace {

struct ct_data {
    int ct_fd;
    bool ct_closeit;
    bool ct_blocking;       // the socket blocks: a read of a socket the handle owns waits in recv
    int64_t ct_rcvtimeo_us; // its SO_RCVTIMEO as this handle last set it: -1 never set, 0 for ever
    struct timeval ct_wait; // how long a whole call may take: its send and its reply
    bool ct_waitset;        // ct_wait set by KS_CLSET_TIMEOUT: calls' time-outs do not change it
    int64_t ct_deadline_us; // the call's end on the loop's clock; -1: none
    int64_t ct_send_by_us;  // when the call's send must be done; -1: none
    struct netbuf ct_addr;  // buffer owned
    ks_rpc_err_t ct_error;
    char ct_mcall[KS_MCALL_MSG_SIZE]; // pre-encoded call header; its xid is the last one used
    uint32_t ct_mpos;
    XDR ct_xdrs;
};

// Transaction ids of stream clients start from one process-wide counter.
std::atomic<uint32_t> vc_xid_counter{0};

// A stream's default receive buffer: a reply of up to this size is
// usually taken by one read.
constexpr unsigned VC_RECVSIZE_DEFAULT = 65536;
// How far a blocking read's own time-out (SO_RCVTIMEO) may be off the
// call's deadline before it is set again: setting it is a system call, and
// each call's first read starts a little after its deadline was taken.
constexpr int64_t RCVTIMEO_SLACK_US = 5000;
// On a driven clock (tests), a read waits in slices this long and then
// looks at the clock again.
constexpr int64_t DRIVEN_SLICE_US = 5000;

ct_data *ct_of(CLIENT *cl) { return static_cast<ct_data *>(cl->cl_private); }

// Gives the socket the receive time-out want_us (0: none), unless it has
// one within RCVTIMEO_SLACK_US of it; false (errno set) when it cannot.
bool set_rcvtimeo(ct_data *ct, int64_t want_us)
{
    const int64_t have = ct->ct_rcvtimeo_us;
    if (have == want_us || (have > 0 && want_us > 0 && std::llabs(have - want_us) <= RCVTIMEO_SLACK_US)) return true;
    struct timeval tv = {(time_t)(want_us / 1000000), (suseconds_t)(want_us % 1000000)};
    if (setsockopt(ct->ct_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
    ct->ct_rcvtimeo_us = want_us;
    return true;
}

// Read callback: bytes of the reply as they come, until the call's
// deadline. A socket the handle owns is read by a blocking recv bounded by
// its receive time-out, so that a read waits without a poll before it;
// another (its owner's settings left alone) is polled first. Past the
// deadline only bytes already there are taken. Failures are recorded in
// ct_error and end the read (-1).
int read_vc(void *handle, char *buf, int len)
{
    auto *ct = static_cast<ct_data *>(handle);
    const bool driven = rt_get_clock() != &date_system_clock;
    for (;;) {
        int64_t left = -1; // for ever
        if (ct->ct_deadline_us >= 0) {
            left = ct->ct_deadline_us - __ks_clnt_now_us();
            if (left < 0) left = 0;
        }
        ssize_t n;
        if (left == 0) {
            n = recv(ct->ct_fd, buf, (size_t)len, MSG_DONTWAIT);
        } else if (ct->ct_blocking && ct->ct_closeit) {
            const int64_t wait = driven && (left < 0 || left > DRIVEN_SLICE_US) ? DRIVEN_SLICE_US : left;
            if (!set_rcvtimeo(ct, wait < 0 ? 0 : wait)) {
                ct->ct_error.re_status = RPC_CANTRECV;
                ct->ct_error.re_errno = errno;
                return -1;
            }
            n = recv(ct->ct_fd, buf, (size_t)len, 0);
        } else {
            struct pollfd fd = {ct->ct_fd, POLLIN, 0};
            const int ready = __ks_clnt_poll_until(&fd, ct->ct_deadline_us);
            if (ready == 0 || (ready < 0 && errno == EINTR)) continue; // the deadline is looked at again
            if (ready < 0) {
                ct->ct_error.re_status = RPC_CANTRECV;
                ct->ct_error.re_errno = errno;
                return -1;
            }
            n = recv(ct->ct_fd, buf, (size_t)len, MSG_DONTWAIT);
        }
        if (n > 0) return (int)n;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (left != 0) continue; // a slice or the receive time-out ended: the deadline decides
            ct->ct_error.re_status = RPC_TIMEDOUT;
            return -1;
        }
        ct->ct_error.re_status = RPC_CANTRECV;
        ct->ct_error.re_errno = n == 0 ? ECONNRESET : errno;
        return -1;
    }
}

// Write callback: all bytes, each buffer in one send when the socket takes
// it, waiting for room no later than the call's send deadline; otherwise a
// recorded RPC_TIMEDOUT or RPC_CANTSEND. A closed peer gives EPIPE, never
// SIGPIPE.
int write_vc(void *handle, const char *buf, int len)
{
    auto *ct = static_cast<ct_data *>(handle);
    for (int done = 0; done < len;) {
        const ssize_t n = send(ct->ct_fd, buf + done, (size_t)(len - done), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            done += (int)n;
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            struct pollfd fd = {ct->ct_fd, POLLOUT, 0};
            const int ready = __ks_clnt_poll_until(&fd, ct->ct_send_by_us);
            if (ready > 0 || (ready < 0 && errno == EINTR)) continue;
            if (ready == 0) {
                ct->ct_error.re_status = RPC_TIMEDOUT;
                return -1;
            }
        }
        ct->ct_error.re_status = RPC_CANTSEND;
        ct->ct_error.re_errno = errno;
        return -1;
    }
    return len;
}

// The status of a call whose input stream failed: the read's failure, else
// (a record that breaks the framing: a fragment over the maximum or of no
// bytes) RPC_CANTRECV with EPROTO. The stream stays broken, so that the
// connection is not used again.
enum clnt_stat stream_failed(ct_data *ct)
{
    if (ct->ct_error.re_status == RPC_SUCCESS) {
        ct->ct_error.re_status = RPC_CANTRECV;
        ct->ct_error.re_errno = EPROTO;
    }
    return ct->ct_error.re_status;
}

// Reads the rest of the reply's record, within the call's deadline, once
// the call has taken what it needs: what a server leaves of a record (a
// fragment that announces more than it sends) then fails this call rather
// than the next one on the connection, which another caller may make. st:
// the call's status so far, kept when the record ends well; otherwise the
// results decoded are freed and the stream's failure is the status.
enum clnt_stat finish_reply(ct_data *ct, enum clnt_stat st, xdrproc_t xres, void *res)
{
    const ks_rpc_err_t before = ct->ct_error;
    ct->ct_error.re_status = RPC_SUCCESS;
    (void)ks_xdrrec_eof(&ct->ct_xdrs);
    if (!ks_xdrrec_broken(&ct->ct_xdrs)) {
        ct->ct_error = before;
        return st;
    }
    if (st == RPC_SUCCESS && xres != nullptr) xdr_free(xres, res);
    return stream_failed(ct);
}

// One call (the handle's lock held): sends the record (or keeps a batched one
// back) and reads records until the reply with the call's transaction id,
// and that reply's record to its end; the status, also left in ct_error.
enum clnt_stat vc_call_locked(CLIENT *cl, uint32_t proc, xdrproc_t xargs, void *args, xdrproc_t xres, void *res,
                              struct timeval timeout)
{
    ct_data *ct = ct_of(cl);
    XDR *xdrs = &ct->ct_xdrs;
    if (!ct->ct_waitset && !__ks_time_not_ok(&timeout)) ct->ct_wait = timeout;
    const bool shipnow = !(xres == nullptr && timeout.tv_sec == 0 && timeout.tv_usec == 0);
    // One deadline for the whole call, so that a peer that trickles its
    // reply (or stale ones) cannot hold it longer. A call that waits for no
    // reply (a zero wait) still sends its record whole, as it always did.
    const int wait_ms = __ks_timeval_ms(&ct->ct_wait);
    ct->ct_deadline_us = wait_ms < 0 ? -1 : __ks_clnt_now_us() + (int64_t)wait_ms * 1000;
    ct->ct_send_by_us = wait_ms > 0 ? ct->ct_deadline_us : -1;

    // A reply that came too late leaves the connection in step; anything
    // else that broke the stream leaves it unusable.
    if (ks_xdrrec_broken(xdrs) && !ks_xdrrec_resume(xdrs)) {
        ct->ct_error.re_status = RPC_CANTSEND;
        ct->ct_error.re_errno = EPIPE;
        return RPC_CANTSEND;
    }
    int refreshes = 2;
    char verf_body[MAX_AUTH_BYTES];
    for (;;) {
        ct->ct_error.re_status = RPC_SUCCESS;
        const uint32_t xid = __ks_callhdr_word(ct->ct_mcall, 0) - 1;
        __ks_callhdr_set_word(ct->ct_mcall, 0, xid);
        xdrs->x_op = XDR_ENCODE;
        if (!XDR_PUTBYTES(xdrs, ct->ct_mcall, ct->ct_mpos) || !xdr_u_int32_t(xdrs, &proc) ||
            !AUTH_MARSHALL(cl->cl_auth, xdrs) || !xargs(xdrs, args)) {
            if (ct->ct_error.re_status == RPC_SUCCESS) ct->ct_error.re_status = RPC_CANTENCODEARGS;
            ks_xdrrec_discard_output(xdrs);
            return ct->ct_error.re_status;
        }
        if (!ks_xdrrec_endofrecord(xdrs, shipnow ? TRUE : FALSE)) return ct->ct_error.re_status = RPC_CANTSEND;
        if (!shipnow) return RPC_SUCCESS;
        if (timeout.tv_sec == 0 && timeout.tv_usec == 0) return ct->ct_error.re_status = RPC_TIMEDOUT;

        // Replies until the one to this call; others are stale.
        struct rpc_msg reply;
        xdrs->x_op = XDR_DECODE;
        for (;;) {
            memset(&reply, 0, sizeof reply);
            reply.acpted_rply.ar_verf.oa_base = verf_body; // decoded in place
            reply.acpted_rply.ar_results.where = nullptr;
            reply.acpted_rply.ar_results.proc = (xdrproc_t)(void (*)(void))xdr_void;
            if (!ks_xdrrec_skiprecord(xdrs)) return stream_failed(ct);
            if (!xdr_replymsg(xdrs, &reply)) {
                if (ct->ct_error.re_status == RPC_SUCCESS && !ks_xdrrec_broken(xdrs)) continue; // not a reply
                return stream_failed(ct);
            }
            if (reply.rm_xid == xid) break;
        }
        _seterr_reply(&reply, reinterpret_cast<struct rpc_err *>(&ct->ct_error));
        if (ct->ct_error.re_status == RPC_SUCCESS) {
            if (!AUTH_VALIDATE(cl->cl_auth, &reply.acpted_rply.ar_verf)) {
                ct->ct_error.re_status = RPC_AUTHERROR;
                ct->ct_error.re_why = AUTH_INVALIDRESP;
            } else if (!xres(xdrs, res)) {
                if (ks_xdrrec_broken(xdrs)) return stream_failed(ct);
                if (ct->ct_error.re_status == RPC_SUCCESS) ct->ct_error.re_status = RPC_CANTDECODERES;
            }
            return finish_reply(ct, ct->ct_error.re_status, xres, res);
        }
        if (refreshes-- <= 0 || !AUTH_REFRESH(cl->cl_auth, &reply))
            return finish_reply(ct, ct->ct_error.re_status, nullptr, nullptr);
    }
}

enum clnt_stat vc_call(CLIENT *cl, uint32_t proc, xdrproc_t xargs, void *args, xdrproc_t xres, void *res,
                       struct timeval timeout)
{
    return __ks_clnt_locked(cl, [&] { return vc_call_locked(cl, proc, xargs, args, xres, res, timeout); });
}

void vc_abort(CLIENT *) {}

void vc_geterr(CLIENT *cl, ks_rpc_err_t *err)
{
    __ks_clnt_locked(cl, [&] { *err = ct_of(cl)->ct_error; });
}

bool_t vc_control_locked(CLIENT *cl, unsigned request, void *info)
{
    ct_data *ct = ct_of(cl);
    bool handled;
    const bool_t done = __ks_clnt_control_common(request, info, ct->ct_fd, &ct->ct_closeit, ct->ct_mcall, &handled);
    if (handled || info == nullptr) return done;
    switch (request) {
    case KS_CLSET_TIMEOUT:
        if (__ks_time_not_ok(static_cast<struct timeval *>(info))) return FALSE;
        ct->ct_wait = *static_cast<struct timeval *>(info);
        ct->ct_waitset = true;
        return TRUE;
    case KS_CLGET_TIMEOUT:
        *static_cast<struct timeval *>(info) = ct->ct_wait;
        return TRUE;
    case KS_CLGET_SERVER_ADDR:
        memcpy(info, ct->ct_addr.buf, ct->ct_addr.len);
        return TRUE;
    case KS_CLGET_SVC_ADDR:
        *static_cast<struct netbuf *>(info) = ct->ct_addr;
        return TRUE;
    case KS_CLGET_XID:
        *static_cast<uint32_t *>(info) = __ks_callhdr_word(ct->ct_mcall, 0);
        return TRUE;
    case KS_CLSET_XID: // the next call steps it down once
        __ks_callhdr_set_word(ct->ct_mcall, 0, *static_cast<uint32_t *>(info) + 1);
        return TRUE;
    default:
        return FALSE;
    }
}

bool_t vc_control(CLIENT *cl, unsigned request, void *info)
{
    return __ks_clnt_locked(cl, [&] { return vc_control_locked(cl, request, info); });
}

void vc_destroy(CLIENT *cl)
{
    {
        vlthread_locked held(&cl->cl_lock);
        ct_data *ct = ct_of(cl);
        if (ct->ct_closeit && ct->ct_fd != -1) close(ct->ct_fd);
        XDR_DESTROY(&ct->ct_xdrs);
        free(ct->ct_addr.buf);
        free(ct);
    }
    __ks_clnt_free(cl);
}

constexpr ks_clnt_ops_t vc_ops = {vc_call, vc_abort, vc_geterr, __ks_clnt_freeres, vc_destroy, vc_control};

} // namespace

CLIENT *ks_clnt_vc_create(int fd, const struct netbuf *raddr, uint32_t prog, uint32_t vers, unsigned sendsz,
                          unsigned recvsz)
{
    auto *cl = static_cast<CLIENT *>(calloc(1, sizeof(CLIENT)));
    auto *ct = static_cast<ct_data *>(calloc(1, sizeof(ct_data)));
    if (cl == nullptr || ct == nullptr) {
        ks_warnx("ks_clnt_vc_create: out of memory");
        __ks_createerr_set(RPC_SYSTEMERROR, errno);
        free(cl);
        free(ct);
        return nullptr;
    }
    auto fail = [&](int stat, int err) -> CLIENT * {
        __ks_createerr_set(stat, err);
        free(ct->ct_addr.buf);
        free(ct);
        free(cl);
        return nullptr;
    };
    if (raddr == nullptr || raddr->buf == nullptr) return fail(RPC_UNKNOWNADDR, 0);

    struct sockaddr_storage peer;
    socklen_t plen = sizeof peer;
    if (getpeername(fd, reinterpret_cast<struct sockaddr *>(&peer), &plen) < 0) {
        if (errno != ENOTCONN) return fail(RPC_SYSTEMERROR, errno);
        if (ks_clnt_connect(fd, static_cast<const struct sockaddr *>(raddr->buf), raddr->len) < 0)
            return fail(RPC_SYSTEMERROR, errno);
    }
    __ks_rpc_sockinfo si;
    if (!__ks_rpc_fd2sockinfo(fd, &si)) return fail(RPC_SYSTEMERROR, errno);

    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return fail(RPC_SYSTEMERROR, errno);
    ct->ct_fd = fd;
    ct->ct_closeit = false;
    ct->ct_blocking = (flags & O_NONBLOCK) == 0;
    ct->ct_rcvtimeo_us = -1;
    ct->ct_wait = {0, 0};
    ct->ct_waitset = false;
    ct->ct_deadline_us = ct->ct_send_by_us = -1;
    ct->ct_addr.buf = malloc(raddr->len);
    if (ct->ct_addr.buf == nullptr) return fail(RPC_SYSTEMERROR, errno);
    memcpy(ct->ct_addr.buf, raddr->buf, raddr->len);
    ct->ct_addr.len = ct->ct_addr.maxlen = raddr->len;

    struct timeval now;
    date_get_timeval(&now);
    const uint32_t xid = (++vc_xid_counter) ^ (uint32_t)getpid() ^ (uint32_t)now.tv_sec ^ (uint32_t)now.tv_usec;
    ct->ct_mpos = __ks_clnt_encode_callhdr(ct->ct_mcall, xid, prog, vers);

    if (!ks_xdrrec_create(&ct->ct_xdrs, __ks_rpc_get_t_size(si.si_af, si.si_proto, (int)sendsz),
                          recvsz == 0 ? VC_RECVSIZE_DEFAULT : __ks_rpc_get_t_size(si.si_af, si.si_proto, (int)recvsz),
                          ct, read_vc, write_vc))
        return fail(RPC_SYSTEMERROR, ENOMEM);
    __ks_clnt_init(cl, &vc_ops, ct);
    return cl;
}
