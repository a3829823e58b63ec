// Datagram server transport: one datagram is one call, one datagram one
// reply, decoded from and encoded into one buffer. For the worker pool it
// makes per-request clones that own their buffer and call message.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/ks/cred/sysutl.h"
#include "lib/rpc/credutl_rpc.h"
#include "lib/rpc/ks_rpc_int.h"

namespace {

// Serves RPC calls on a datagram socket through the tables dg_ops and dg_ops2. A request passes
// through dg_recv, dg_getargs and dg_reply in that order, because all three use one XDR stream
// over one buffer and encoding the reply overwrites the call. dg_recv leaves the sender's address
// and the transaction id in the transport, where dg_reply picks them up, so a transport holds one
// request at a time. dg_control hands out clones with their own buffer, stream and addresses on
// the same socket. Only the original is registered, and only its dg_destroy unregisters and
// closes.
constexpr socklen_t KS_ADDR_BUF = 256;
// Shortest datagram that can hold a call header's fixed words.
constexpr ssize_t KS_MIN_CALL = 4 * (ssize_t)sizeof(uint32_t);

// A clone's own call message and the bodies its credentials point to.
struct ks_svc_req_block {
    struct rpc_msg msg;
    char cred[KS_MAX_AUTH_BYTES];
    char verf[KS_MAX_AUTH_BYTES];
};

// Private record (xp_p2); the buffer is xp_p1.
struct svc_dg_data {
    // Size of xp_p1 in bytes; it limits both what dg_recv reads and what dg_reply can encode.
    unsigned su_iosz;
    uint32_t su_xid;
    XDR su_xdrs;
    // Storage behind xp_verf.oa_base, so a clone has to point its xp_verf at its own copy.
    char su_verfbody[KS_MAX_AUTH_BYTES];
    ks_svc_req_block *su_block; // clones only
    socklen_t su_rtcap;         // size of the remote-address buffer
    bool su_owner_asked;        // the owner of the datagram's sender was looked up: su_owner_err, su_owner_uid
    int su_owner_err;
    uid_t su_owner_uid;
};

svc_dg_data *su_of(ks_svcxprt_t *xprt) { return static_cast<svc_dg_data *>(xprt->xp_p2); }
char *buf_of(ks_svcxprt_t *xprt) { return static_cast<char *>(xprt->xp_p1); }

bool_t dg_recv(ks_svcxprt_t *xprt, struct rpc_msg *msg);
enum ks_xprt_stat_t dg_stat(ks_svcxprt_t *) { return KS_XPRT_IDLE; }
bool_t dg_getargs(ks_svcxprt_t *xprt, xdrproc_t xdr_args, void *args);
bool_t dg_reply(ks_svcxprt_t *xprt, struct rpc_msg *msg);
XDR *dg_reply_get_xdrs(ks_svcxprt_t *) { abort(); } // streamed replies are for connections
bool_t dg_reply_finish(ks_svcxprt_t *, struct rpc_msg *) { abort(); }
bool_t dg_freeargs(ks_svcxprt_t *xprt, xdrproc_t xdr_args, void *args);
void dg_destroy(ks_svcxprt_t *xprt);
bool_t dg_control(ks_svcxprt_t *xprt, unsigned request, void *arg);

const ks_xp_ops_t dg_ops = {
    dg_recv, dg_stat, dg_getargs, dg_reply, dg_reply_get_xdrs, dg_reply_finish, dg_freeargs, dg_destroy,
};
const ks_xp_ops2_t dg_ops2 = {dg_control};

// Also takes a half-built transport: free ignores null, so each pointer must be null or owned by
// this transport. The socket stays open.
void dg_free(ks_svcxprt_t *xprt)
{
    if (svc_dg_data *su = su_of(xprt); su != nullptr) {
        free(su->su_block);
        free(su);
    }
    free(xprt->xp_p1);
    free(xprt->xp_rtaddr.buf);
    free(xprt->xp_ltaddr.buf);
    free(xprt->xp_tp);
    free(xprt->xp_netid);
    free(xprt);
}

bool_t dg_recv(ks_svcxprt_t *xprt, struct rpc_msg *msg)
{
    svc_dg_data *su = su_of(xprt);
    // A null msg makes a clone decode into its own message, the one KS_SVCGET_CLONE_MSG returns;
    // the original has none and refuses.
    if (msg == nullptr) {
        if (su->su_block == nullptr) return FALSE;
        msg = &su->su_block->msg;
        // libtirpc's decoder writes the opaque bodies to oa_base when it is set and allocates
        // memory when it is null.
        msg->rm_call.cb_cred.oa_base = su->su_block->cred;
        msg->rm_call.cb_verf.oa_base = su->su_block->verf;
    }
    alignas(struct sockaddr_storage) char addr[KS_ADDR_BUF];
    socklen_t alen;
    ssize_t n;
    do {
        // recvfrom overwrites alen, so a retry has to restore the capacity first.
        alen = sizeof addr;
        n = recvfrom(xprt->xp_fd, buf_of(xprt), su->su_iosz, 0, reinterpret_cast<struct sockaddr *>(addr), &alen);
    } while (n < 0 && errno == EINTR);
    if (n < KS_MIN_CALL) return FALSE; // a failure, or too short to be a call: dropped
    if (alen > sizeof addr) alen = sizeof addr;
    // su_rtcap starts at 0, so the first datagram allocates and later ones do so only for a longer
    // address. The new buffer is obtained before the old one is freed, so a failure leaves the old
    // address intact.
    if (alen > su->su_rtcap) {
        void *nb = malloc(alen);
        if (nb == nullptr) return FALSE;
        free(xprt->xp_rtaddr.buf);
        xprt->xp_rtaddr.buf = nb;
        su->su_rtcap = alen;
    }
    memcpy(xprt->xp_rtaddr.buf, addr, alen);
    xprt->xp_rtaddr.len = alen;
    // The cached owner belongs to the previous sender.
    su->su_owner_asked = false;
    if (reinterpret_cast<struct sockaddr *>(addr)->sa_family == AF_INET) {
        memcpy(&xprt->xp_raddr, addr, sizeof(struct sockaddr_in));
        xprt->xp_addrlen = sizeof(struct sockaddr_in);
    }
    // Decoding stops at the datagram's end.
    xdrmem_create(&su->su_xdrs, buf_of(xprt), (u_int)n, XDR_DECODE);
    if (!xdr_callmsg(&su->su_xdrs, msg)) return FALSE;
    su->su_xid = msg->rm_xid;
    return TRUE;
}

bool_t dg_getargs(ks_svcxprt_t *xprt, xdrproc_t xdr_args, void *args)
{
    // The stream stands just past the call header, where dg_recv left it.
    return xdr_args(&su_of(xprt)->su_xdrs, args);
}

bool_t dg_freeargs(ks_svcxprt_t *, xdrproc_t xdr_args, void *args)
{
    // xdr_free runs the routine on a stream of its own, so this still works after dg_reply has
    // reused the buffer.
    xdr_free(xdr_args, args);
    return TRUE;
}

bool_t dg_reply(ks_svcxprt_t *xprt, struct rpc_msg *msg)
{
    svc_dg_data *su = su_of(xprt);
    XDR *xdrs = &su->su_xdrs;
    xdrmem_create(xdrs, buf_of(xprt), su->su_iosz, XDR_ENCODE);
    msg->rm_xid = su->su_xid;
    if (!xdr_replymsg(xdrs, msg)) return FALSE; // e.g. larger than the buffer: nothing is sent
    const u_int slen = XDR_GETPOS(xdrs);
    const ssize_t sent = sendto(xprt->xp_fd, buf_of(xprt), slen, 0,
                                static_cast<struct sockaddr *>(xprt->xp_rtaddr.buf), xprt->xp_rtaddr.len);
    return sent == (ssize_t)slen ? TRUE : FALSE;
}

// Destroying the original closes the descriptor its clones still use, so the clones have to be
// finished first.
void dg_destroy(ks_svcxprt_t *xprt)
{
    svc_dg_data *su = su_of(xprt);
    if (su->su_block == nullptr) { // a clone shares the socket: it neither unregisters nor closes
        ks_xprt_unregister(xprt);
        if (xprt->xp_fd != -1) close(xprt->xp_fd);
    }
    dg_free(xprt);
}

// Null in gives null out and is no error. Only a failed copy clears ok, and nothing here sets it,
// so one flag can gather several calls.
char *dup_or_null(const char *s, bool *ok)
{
    if (s == nullptr) return nullptr;
    char *d = strdup(s);
    if (d == nullptr) *ok = false;
    return d;
}

// Sets neither len nor maxlen: dg_clone's struct copy has already brought them over. With maxlen
// 256 and a 16-byte IPv4 address, 256 bytes are allocated and 16 copied.
bool copy_netbuf(struct netbuf *dst, const struct netbuf *src)
{
    dst->buf = nullptr;
    if (src->buf == nullptr) return true;
    dst->buf = malloc(src->maxlen > src->len ? src->maxlen : src->len);
    if (dst->buf == nullptr) return false;
    memcpy(dst->buf, src->buf, src->len);
    return true;
}

// A per-request copy with its own buffer, call message and address copies.
ks_svcxprt_t *dg_clone(ks_svcxprt_t *xprt)
{
    svc_dg_data *su = su_of(xprt);
    auto *nx = static_cast<ks_svcxprt_t *>(malloc(sizeof(ks_svcxprt_t)));
    auto *nsu = static_cast<svc_dg_data *>(malloc(sizeof(svc_dg_data)));
    if (nx == nullptr || nsu == nullptr) {
        free(nx);
        free(nsu);
        return nullptr;
    }
    *nsu = *su;
    // The struct copies carry the original's pointers. Each owned one is cleared before the next
    // step that can fail, or dg_free on the clone would free the original's memory.
    nsu->su_block = nullptr;
    *nx = *xprt;
    nx->xp_p1 = nullptr;
    nx->xp_p2 = nsu;
    nx->xp_tp = nx->xp_netid = nullptr;
    nx->xp_rtaddr.buf = nx->xp_ltaddr.buf = nullptr;
    nx->xp_verf.oa_base = nsu->su_verfbody;
    bool ok = true;
    nx->xp_p1 = malloc(su->su_iosz);
    if (nx->xp_p1 == nullptr) ok = false;
    nx->xp_tp = dup_or_null(xprt->xp_tp, &ok);
    nx->xp_netid = dup_or_null(xprt->xp_netid, &ok);
    if (!copy_netbuf(&nx->xp_rtaddr, &xprt->xp_rtaddr)) ok = false;
    if (!copy_netbuf(&nx->xp_ltaddr, &xprt->xp_ltaddr)) ok = false;
    // The old capacity holds for the new buffer too: dg_recv clamps it to 256, and copy_netbuf
    // allocates at least maxlen, which ks_svc_dg_create sets to 256.
    nsu->su_rtcap = nx->xp_rtaddr.buf != nullptr ? su->su_rtcap : 0;
    if (ok) {
        nsu->su_block = static_cast<ks_svc_req_block *>(calloc(1, sizeof(ks_svc_req_block)));
        if (nsu->su_block == nullptr) ok = false;
    }
    // Not dg_destroy: with su_block still null it would take this for the original and close the
    // shared socket.
    if (!ok) {
        dg_free(nx);
        return nullptr;
    }
    // The copied stream still points at the original's buffer. The datagram itself is not copied;
    // the clone receives its own.
    xdrmem_create(&nsu->su_xdrs, static_cast<char *>(nx->xp_p1), nsu->su_iosz, XDR_DECODE);
    return nx;
}

// The type arg must point to depends on the request. For KS_SVCGET_IS_CLONE the return value is
// the answer and arg is not used.
bool_t dg_control(ks_svcxprt_t *xprt, unsigned request, void *arg)
{
    svc_dg_data *su = su_of(xprt);
    switch (request) {
    case KS_SVCGET_XP_CLONE: {
        ks_svcxprt_t *nx = dg_clone(xprt);
        if (nx == nullptr) return FALSE;
        *static_cast<ks_svcxprt_t **>(arg) = nx;
        return TRUE;
    }
    case KS_SVCGET_CALLER_OWNER: {
        // The socket table is asked once per datagram, and only for a sender
        // on this host. A socket bound to every address asks with the
        // wildcard: the sender's socket is then found when it is not
        // connected (a connected one is not found, and its owner not known).
        if (!su->su_owner_asked) {
            // Set before the lookup, so a failed one is remembered as well. ENOENT stands when no
            // lookup is made, as for a remote sender.
            su->su_owner_asked = true;
            su->su_owner_err = ENOENT;
            const struct sockaddr *peer = ks_svc_caller_addr(xprt);
            if (peer != nullptr && xprt->xp_ltaddr.buf != nullptr && credutl_addr_is_local(peer))
                su->su_owner_err = sysutl_udp_peer_owner(
                    peer, static_cast<const struct sockaddr *>(xprt->xp_ltaddr.buf), &su->su_owner_uid);
        }
        *static_cast<ks_svc_owner_t *>(arg) = {su->su_owner_err, su->su_owner_uid};
        return TRUE;
    }
    case KS_SVCGET_IS_CLONE:
        return su->su_block != nullptr ? TRUE : FALSE;
    case KS_SVCGET_CLONE_MSG:
        if (su->su_block == nullptr) return FALSE;
        *static_cast<struct rpc_msg **>(arg) = &su->su_block->msg;
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace

// On failure the result is null and fd is still open, for the caller to close; on success
// dg_destroy closes it.
ks_svcxprt_t *ks_svc_dg_create(int fd, unsigned sendsize, unsigned recvsize)
{
    __ks_rpc_sockinfo si;
    if (!__ks_rpc_fd2sockinfo(fd, &si)) {
        ks_warnx("ks_svc_dg_create: %s", "could not get transport information");
        return nullptr;
    }
    sendsize = __ks_rpc_get_t_size(si.si_af, si.si_proto, (int)sendsize);
    recvsize = __ks_rpc_get_t_size(si.si_af, si.si_proto, (int)recvsize);
    if (sendsize == 0 || recvsize == 0) {
        ks_warnx("ks_svc_dg_create: %s", " transport does not support data transfer");
        return nullptr;
    }
    // One buffer serves both directions, so the larger size counts, rounded up to XDR's 4-byte
    // unit: 8801 becomes 8804, 8800 stays.
    const unsigned iosz = ((sendsize > recvsize ? sendsize : recvsize) + 3) & ~3u;
    auto *xprt = static_cast<ks_svcxprt_t *>(calloc(1, sizeof(ks_svcxprt_t)));
    auto *su = static_cast<svc_dg_data *>(calloc(1, sizeof(svc_dg_data)));
    char *buf = static_cast<char *>(malloc(iosz));
    // Attached before the null check so that dg_free can release whatever was allocated.
    if (xprt != nullptr) {
        xprt->xp_p1 = buf;
        xprt->xp_p2 = su;
    }
    bool ok = xprt != nullptr && su != nullptr && buf != nullptr;
    if (ok) {
        su->su_iosz = iosz;
        xdrmem_create(&su->su_xdrs, buf, iosz, XDR_DECODE);
        xprt->xp_fd = fd;
        xprt->xp_verf.oa_base = su->su_verfbody;
        xprt->xp_ops = &dg_ops;
        xprt->xp_ops2 = &dg_ops2;
        xprt->xp_type = KS_NC_TPI_CLTS;
        xprt->xp_rtaddr.maxlen = KS_ADDR_BUF;
        __ks_rpc_sockinfo dummy;
        const char *netid;
        if (__ks_rpc_fd2sockinfo(fd, &dummy) && __ks_rpc_sockinfo2netid(&dummy, &netid)) xprt->xp_netid = strdup(netid);
        alignas(struct sockaddr_storage) char ss[KS_ADDR_BUF];
        socklen_t len = sizeof ss;
        xprt->xp_ltaddr.buf = malloc(KS_ADDR_BUF);
        ok = xprt->xp_ltaddr.buf != nullptr && getsockname(fd, reinterpret_cast<struct sockaddr *>(ss), &len) == 0;
        if (ok) {
            if (len > KS_ADDR_BUF) len = KS_ADDR_BUF;
            memcpy(xprt->xp_ltaddr.buf, ss, len);
            xprt->xp_ltaddr.len = len;
            xprt->xp_ltaddr.maxlen = KS_ADDR_BUF;
            // Registered last, when the transport is complete, so no failure path here has to
            // unregister it.
            ok = ks_xprt_register(xprt) != 0;
        }
    }
    if (!ok) {
        ks_warnx("ks_svc_dg_create: %s", "out of memory");
        if (xprt != nullptr)
            dg_free(xprt);
        else {
            free(su);
            free(buf);
        }
        return nullptr;
    }
    return xprt;
}
