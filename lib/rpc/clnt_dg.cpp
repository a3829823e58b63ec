// Datagram client: each call is one datagram, sent again with growing waits
// until its reply arrives or the total time-out has passed.
#include <arpa/inet.h>
#include <stddef.h>
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "lib/ks/proc/date.h"
#include "lib/rpc/ks_clnt_int.h"

namespace {

// Sends RPC calls over a datagram socket and matches replies to them by transaction id.
// ks_clnt_dg_create puts the descriptor, the peer address, the time-outs and both message buffers
// into one cu_data block and encodes the fixed part of the call header once. Each call then
// appends its procedure, credentials and arguments to that part and polls for the reply between
// transmissions. Calls, control requests, error reads and destruction take the handle's lock,
// because they share the buffers, the id and cu_error.
struct cu_data {
    int cu_fd;
    bool cu_closeit;
    char cu_raddr[KS_CLNT_ADDR_MAX];
    uint32_t cu_rlen;
    struct timeval cu_wait;  // retry wait
    struct timeval cu_total; // total time-out; seconds -1: the call's own
    ks_rpc_err_t cu_error;
    XDR cu_outxdrs;
    uint32_t cu_xdrpos; // length of the pre-encoded call header
    uint32_t cu_sendsz;
    char *cu_outbuf;
    uint32_t cu_recvsz;
    struct pollfd cu_pfd;
    char cu_inbuf[1]; // cu_recvsz bytes, then the output buffer of cu_sendsz bytes
};

cu_data *cu_of(CLIENT *cl) { return static_cast<cu_data *>(cl->cl_private); }

// Encodes the call after the pre-encoded header with the next transaction
// id; the datagram's length, or 0 when the arguments do not encode.
unsigned encode_call(CLIENT *cl, cu_data *cu, uint32_t proc, xdrproc_t xargs, void *args)
{
    XDR *xdrs = &cu->cu_outxdrs;
    xdrs->x_op = XDR_ENCODE;
    // Rewinding to the end of the fixed header overwrites the previous call's procedure,
    // credentials and arguments. The id steps up once per encoding, not per transmission, so a
    // late answer to an earlier copy of the same datagram still matches.
    XDR_SETPOS(xdrs, cu->cu_xdrpos);
    __ks_callhdr_set_word(cu->cu_outbuf, 0, __ks_callhdr_word(cu->cu_outbuf, 0) + 1);
    if (!xdr_u_int32_t(xdrs, &proc) || !AUTH_MARSHALL(cl->cl_auth, xdrs) || !xargs(xdrs, args)) return 0;
    return XDR_GETPOS(xdrs);
}

// One call (the handle's lock held): sends the datagram, sends it again after
// each growing wait until the waits pass the total time-out, and decodes the
// reply with the call's transaction id; the status, also left in cu_error.
enum clnt_stat dg_call_locked(CLIENT *cl, uint32_t proc, xdrproc_t xargs, void *args, xdrproc_t xres, void *res,
                              struct timeval utimeout)
{
    cu_data *cu = cu_of(cl);
    // Seconds of -1 in cu_total mean that no total was set through dg_control, and only then does
    // the caller's utimeout count.
    const struct timeval total = cu->cu_total.tv_sec == -1 ? utimeout : cu->cu_total;
    const int64_t total_us = date_tv_to_us(total);
    struct timeval retrans = cu->cu_wait;
    int64_t waited_us = 0;
    int refreshes = 2;

    unsigned outlen = encode_call(cl, cu, proc, xargs, args);
    if (outlen == 0) return cu->cu_error.re_status = RPC_CANTENCODEARGS;
    for (;;) {
        // send
        const ssize_t sent = sendto(cu->cu_fd, cu->cu_outbuf, outlen, 0,
                                    reinterpret_cast<struct sockaddr *>(cu->cu_raddr), cu->cu_rlen);
        if (sent != (ssize_t)outlen) {
            cu->cu_error.re_errno = sent < 0 ? errno : EMSGSIZE;
            return cu->cu_error.re_status = RPC_CANTSEND;
        }
        // A zero total makes the call one-way: it is sent once and reported as RPC_TIMEDOUT
        // without a wait. A reply that comes later is dropped by the next call's id check.
        if (total.tv_sec == 0 && total.tv_usec == 0) return cu->cu_error.re_status = RPC_TIMEDOUT;

        // wait for the reply to this transmission
        const uint32_t xid = __ks_callhdr_word(cu->cu_outbuf, 0);
        // The end of the wait is a fixed point in time, so stray datagrams and interruptions do
        // not lengthen it.
        const int64_t wait_end = __ks_clnt_now_us() + date_tv_to_us(retrans);
        int64_t intr_start = -1;
        ssize_t inlen = -1;
        for (;;) {
            const int n = __ks_clnt_poll_until(&cu->cu_pfd, wait_end);
            if (n == 0) break; // this wait is over
            if (n < 0) {
                if (errno == EBADF) {
                    cu->cu_error.re_errno = EBADF;
                    return cu->cu_error.re_status = RPC_CANTRECV;
                }
                if (errno == EINTR) {
                    const int64_t t = __ks_clnt_now_us();
                    if (intr_start < 0) intr_start = t;
                    if (t - intr_start > total_us) return cu->cu_error.re_status = RPC_TIMEDOUT;
                }
                continue;
            }
            // POLLERR is let through on purpose of the recv below, which returns the socket's
            // pending error as errno.
            if ((cu->cu_pfd.revents & POLLNVAL) != 0 || cu->cu_pfd.revents == 0) {
                cu->cu_error.re_errno = EBADF;
                return cu->cu_error.re_status = RPC_CANTRECV;
            }
            do {
                inlen = recv(cu->cu_fd, cu->cu_inbuf, cu->cu_recvsz, 0);
            } while (inlen < 0 && errno == EINTR);
            if (inlen < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
                cu->cu_error.re_errno = errno;
                return cu->cu_error.re_status = RPC_CANTRECV;
            }
            // Too short or another call's: not ours, wait out the rest.
            if (inlen < 4 || __ks_callhdr_word(cu->cu_inbuf, 0) != xid) {
                // Back to -1, or the test after the loop would take the foreign datagram for a
                // reply if the wait ran out now.
                inlen = -1;
                continue;
            }
            break;
        }
        if (inlen < 0) {
            // Counts the planned waits, and the last one is not cut to fit. With a first wait of
            // 15 seconds and a total of 60, the waits are 15, 30 and 30, so the call gives up
            // after 75 seconds. Doubling stops once a wait has reached 30 seconds.
            waited_us += date_tv_to_us(retrans);
            if (retrans.tv_sec < 30) retrans = date_tv_add(retrans, retrans);
            if (total_us < 0 || waited_us < total_us) continue; // a negative total waits for ever
            return cu->cu_error.re_status = RPC_TIMEDOUT;
        }

        // decode
        XDR reply_xdrs;
        xdrmem_create(&reply_xdrs, cu->cu_inbuf, (u_int)inlen, XDR_DECODE);
        char verf_body[MAX_AUTH_BYTES];
        struct rpc_msg reply;
        memset(&reply, 0, sizeof reply);
        // With a buffer supplied, the decoder fills it instead of allocating a verifier body that
        // each return below would have to free. The results are decoded by the same xdr_replymsg
        // call, straight into res.
        reply.acpted_rply.ar_verf.oa_base = verf_body;
        reply.acpted_rply.ar_results.where = static_cast<caddr_t>(res);
        reply.acpted_rply.ar_results.proc = xres;
        const bool decoded = xdr_replymsg(&reply_xdrs, &reply);
        XDR_DESTROY(&reply_xdrs);
        if (!decoded) return cu->cu_error.re_status = RPC_CANTDECODERES;
        // The cast needs ks_rpc_err_t to keep the layout of struct rpc_err, as _seterr_reply
        // writes through it.
        if (reply.rm_reply.rp_stat == MSG_ACCEPTED && reply.acpted_rply.ar_stat == SUCCESS)
            cu->cu_error.re_status = RPC_SUCCESS;
        else
            _seterr_reply(&reply, reinterpret_cast<struct rpc_err *>(&cu->cu_error));
        if (cu->cu_error.re_status == RPC_SUCCESS) {
            // The verifier is checked after decoding, so res may already be filled when this turns
            // the status into RPC_AUTHERROR.
            if (!AUTH_VALIDATE(cl->cl_auth, &reply.acpted_rply.ar_verf)) {
                cu->cu_error.re_status = RPC_AUTHERROR;
                cu->cu_error.re_why = AUTH_INVALIDRESP;
            }
            return cu->cu_error.re_status;
        }
        // At most two refreshes, hence three encodings per call. The new credentials need a new
        // encoding, whose new id also shuts out late replies to the refused one. waited_us and
        // retrans carry over, so a refresh does not restart the total.
        if (cu->cu_error.re_status == RPC_AUTHERROR && refreshes-- > 0 && AUTH_REFRESH(cl->cl_auth, &reply)) {
            outlen = encode_call(cl, cu, proc, xargs, args);
            if (outlen == 0) return cu->cu_error.re_status = RPC_CANTENCODEARGS;
            continue;
        }
        return cu->cu_error.re_status;
    }
}

enum clnt_stat dg_call(CLIENT *cl, uint32_t proc, xdrproc_t xargs, void *args, xdrproc_t xres, void *res,
                       struct timeval timeout)
{
    // The lock is held through all waits and retransmissions, so a second call on the same handle,
    // or a dg_control, waits until this one ends.
    return __ks_clnt_locked(cl, [&] { return dg_call_locked(cl, proc, xargs, args, xres, res, timeout); });
}

// Nothing to do: dg_call returns only when its call is over, so none is left pending.
void dg_abort(CLIENT *) {}

void dg_geterr(CLIENT *cl, ks_rpc_err_t *err)
{
    // This is the handle's latest error; another thread's call made in between replaces it.
    __ks_clnt_locked(cl, [&] { *err = cu_of(cl)->cu_error; });
}

bool_t dg_control_locked(CLIENT *cl, unsigned request, void *info)
{
    cu_data *cu = cu_of(cl);
    bool handled;
    const bool_t done = __ks_clnt_control_common(request, info, cu->cu_fd, &cu->cu_closeit, cu->cu_outbuf, &handled);
    // The cases below read or write through info, so a null one must not get past this point.
    if (handled || info == nullptr) return done;
    auto *tv = static_cast<struct timeval *>(info);
    switch (request) {
    case KS_CLSET_TIMEOUT:
        if (__ks_time_not_ok(tv)) return FALSE;
        // From now on this total overrides the time-out passed with each call.
        cu->cu_total = *tv;
        return TRUE;
    case KS_CLGET_TIMEOUT:
        *tv = cu->cu_total;
        return TRUE;
    case KS_CLSET_RETRY_TIMEOUT:
        if (__ks_time_not_ok(tv)) return FALSE;
        // Applies from the next call on; dg_call_locked doubles a copy, so this value stays as the
        // first wait.
        cu->cu_wait = *tv;
        return TRUE;
    case KS_CLGET_RETRY_TIMEOUT:
        *tv = cu->cu_wait;
        return TRUE;
    case KS_CLGET_SERVER_ADDR:
        // The caller's buffer must have room for cu_rlen bytes, which can be as many as
        // KS_CLNT_ADDR_MAX.
        memcpy(info, cu->cu_raddr, cu->cu_rlen);
        return TRUE;
    case KS_CLGET_SVC_ADDR: {
        auto *nb = static_cast<struct netbuf *>(info);
        // Hands out a pointer into the handle, not a copy: it changes with KS_CLSET_SVC_ADDR and
        // dies with dg_destroy.
        nb->buf = cu->cu_raddr;
        nb->len = cu->cu_rlen;
        nb->maxlen = KS_CLNT_ADDR_MAX;
        return TRUE;
    }
    case KS_CLSET_SVC_ADDR: {
        const auto *nb = static_cast<const struct netbuf *>(info);
        if (nb->len > KS_CLNT_ADDR_MAX || nb->buf == nullptr) return FALSE;
        memcpy(cu->cu_raddr, nb->buf, nb->len);
        cu->cu_rlen = nb->len;
        return TRUE;
    }
    // Gives the id of the last encoded call. Right after the id is set to 100 this reads 99, and
    // it reads 100 once the next call is encoded.
    case KS_CLGET_XID:
        *static_cast<uint32_t *>(info) = __ks_callhdr_word(cu->cu_outbuf, 0);
        return TRUE;
    case KS_CLSET_XID: // the next call steps it up once
        __ks_callhdr_set_word(cu->cu_outbuf, 0, *static_cast<uint32_t *>(info) - 1);
        return TRUE;
    default:
        return FALSE;
    }
}

bool_t dg_control(CLIENT *cl, unsigned request, void *info)
{
    return __ks_clnt_locked(cl, [&] { return dg_control_locked(cl, request, info); });
}

void dg_destroy(CLIENT *cl)
{
    {
        // The inner block ends the lock's scope before __ks_clnt_free releases the handle that
        // contains the lock.
        vlthread_locked held(&cl->cl_lock);
        cu_data *cu = cu_of(cl);
        if (cu->cu_closeit) close(cu->cu_fd);
        XDR_DESTROY(&cu->cu_outxdrs);
        free(cu);
    }
    __ks_clnt_free(cl);
}

constexpr ks_clnt_ops_t dg_ops = {dg_call, dg_abort, dg_geterr, __ks_clnt_freeres, dg_destroy, dg_control};

} // namespace

// Returns null with the creation error set on failure, and leaves fd open then. The address is
// copied, so raddr need not outlive the call.
CLIENT *ks_clnt_dg_create(int fd, const struct netbuf *raddr, uint32_t prog, uint32_t vers, unsigned sendsz,
                          unsigned recvsz)
{
    if (raddr == nullptr || raddr->buf == nullptr) {
        __ks_createerr_set(RPC_UNKNOWNADDR, 0);
        return nullptr;
    }
    if (raddr->len > KS_CLNT_ADDR_MAX) {
        __ks_createerr_set(RPC_UNKNOWNADDR, 0);
        return nullptr;
    }
    __ks_rpc_sockinfo si;
    if (!__ks_rpc_fd2sockinfo(fd, &si)) {
        __ks_createerr_set(RPC_TLIERROR, 0);
        return nullptr;
    }
    sendsz = __ks_rpc_get_t_size(si.si_af, si.si_proto, (int)sendsz);
    recvsz = __ks_rpc_get_t_size(si.si_af, si.si_proto, (int)recvsz);
    if (sendsz == 0 || recvsz == 0) {
        __ks_createerr_set(RPC_TLIERROR, 0);
        return nullptr;
    }
    // Rounds up to whole four-byte XDR units, 1401 to 1404 for example, which also keeps the
    // output buffer behind the input buffer word-aligned.
    sendsz = (sendsz + 3) & ~3u;
    recvsz = (recvsz + 3) & ~3u;

    auto *cl = static_cast<CLIENT *>(calloc(1, sizeof(CLIENT)));
    // One allocation holds the structure and both buffers, so a single free releases them all.
    auto *cu = static_cast<cu_data *>(calloc(1, offsetof(cu_data, cu_inbuf) + recvsz + sendsz));
    if (cl == nullptr || cu == nullptr) {
        ks_warnx("ks_clnt_dg_create: out of memory");
        __ks_createerr_set(RPC_SYSTEMERROR, errno);
        free(cl);
        free(cu);
        return nullptr;
    }
    memcpy(cu->cu_raddr, raddr->buf, raddr->len);
    cu->cu_rlen = raddr->len;
    cu->cu_wait = {15, 0};
    cu->cu_total = {-1, -1};
    cu->cu_sendsz = sendsz;
    cu->cu_recvsz = recvsz;
    cu->cu_outbuf = cu->cu_inbuf + recvsz;

    struct timeval now;
    date_get_timeval(&now);
    // Mixing process id and time makes it unlikely that a late reply to another handle's call
    // matches one of this handle's ids.
    const uint32_t xid = (uint32_t)getpid() ^ (uint32_t)now.tv_sec ^ (uint32_t)now.tv_usec;
    xdrmem_create(&cu->cu_outxdrs, cu->cu_outbuf, sendsz, XDR_ENCODE);
    const unsigned hdr = __ks_clnt_encode_callhdr(cu->cu_outbuf, xid, prog, vers);
    if (hdr == 0 || hdr > sendsz) {
        __ks_createerr_set(RPC_CANTENCODEARGS, 0);
        XDR_DESTROY(&cu->cu_outxdrs);
        free(cu);
        free(cl);
        return nullptr;
    }
    cu->cu_xdrpos = hdr;

    // Non-blocking, so that a recv after a poll that promised data cannot hang past the wait. It
    // also means that a full send buffer fails the call with RPC_CANTSEND at once.
    int on = 1;
    (void)ioctl(fd, FIONBIO, &on);
    cu->cu_fd = fd;
    // The descriptor stays the caller's to close unless a control request changes this flag.
    cu->cu_closeit = false;
    cu->cu_pfd.fd = fd;
    cu->cu_pfd.events = POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND;
    __ks_clnt_init(cl, &dg_ops, cu);
    return cl;
}
