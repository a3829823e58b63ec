// Server transport creation: the right transport for a socket or a
// netconfig entry, and the classic socket-style creators the servers use.
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/rpc/ks_rpc_int.h"

namespace {

// Turns a socket or a netconfig entry into a server transport. ks_svc_tli_create opens a socket if
// it gets -1, binds it where needed, and picks the creator by socket type and by whether the
// socket is connected. svc_com_create wraps it for a fixed netid: it opens and binds the socket
// first, so ks_svc_tli_create sees a descriptor it did not open. The function that opened a socket
// closes it on failure, and a descriptor passed in from outside is left to its owner.
constexpr int KS_SVC_LISTEN_QUEUE = 128;

// Keeps the old string when src is null or the copy fails; the old one is freed only once its
// replacement exists.
void replace_string(char **dst, const char *src)
{
    if (src == nullptr) return;
    char *copy = strdup(src);
    if (copy == nullptr) return;
    free(*dst);
    *dst = copy;
}

// The classic creators: IPv4 "tcp" or "udp".
ks_svcxprt_t *svc_com_create(int fd, unsigned sendsize, unsigned recvsize, const char *netid)
{
    struct netconfig *nconf = __ks_rpc_getconfip(netid);
    if (nconf == nullptr) {
        ks_warnx("Could not get %s transport", netid);
        return nullptr;
    }
    bool madefd = false;
    if (fd == -1) {
        fd = __ks_rpc_nconf2fd(nconf);
        if (fd == -1) {
            freenetconfigent(nconf);
            ks_warnx("svc%s_create: could not open connection", netid);
            return nullptr;
        }
        madefd = true;
    }
    // A socket that is bound already keeps its address (the bind fails).
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    (void)ks_bindresvport(fd, &sin);
    (void)listen(fd, KS_SVC_LISTEN_QUEUE); // harmless failure on a datagram socket
    ks_svcxprt_t *svc = ks_svc_tli_create(fd, nconf, nullptr, sendsize, recvsize);
    freenetconfigent(nconf);
    if (svc == nullptr) {
        if (madefd) close(fd);
        return nullptr;
    }
    // The length is checked before the address is read. xp_port is in host byte order, and for
    // families other than IPv4 and IPv6 it stays as the creator left it.
    if (svc->xp_ltaddr.buf != nullptr && svc->xp_ltaddr.len >= sizeof(struct sockaddr_in)) {
        const auto *local = static_cast<const struct sockaddr *>(svc->xp_ltaddr.buf);
        if (local->sa_family == AF_INET)
            svc->xp_port = ntohs(reinterpret_cast<const struct sockaddr_in *>(local)->sin_port);
        else if (local->sa_family == AF_INET6)
            svc->xp_port = ntohs(reinterpret_cast<const struct sockaddr_in6 *>(local)->sin6_port);
    }
    return svc;
}

} // namespace

ks_svcxprt_t *ks_svc_tli_create(int fd, const struct netconfig *nconf, const ks_t_bind_t *bindaddr, unsigned sendsize,
                                unsigned recvsize)
{
    __ks_rpc_sockinfo si;
    bool madefd = false;
    if (fd == -1) {
        if (nconf == nullptr) {
            ks_warnx("ks_svc_tli_create: invalid netconfig");
            return nullptr;
        }
        fd = __ks_rpc_nconf2fd(nconf);
        if (fd == -1) {
            ks_warnx("ks_svc_tli_create: could not open connection for %s", nconf->nc_netid);
            return nullptr;
        }
        (void)__ks_rpc_nconf2sockinfo(nconf, &si);
        madefd = true;
    } else if (!__ks_rpc_fd2sockinfo(fd, &si)) {
        ks_warnx("ks_svc_tli_create: could not get transport information");
        return nullptr;
    }

    // Declared ahead of the first goto, since C++ forbids a jump past an initialised variable into
    // its scope.
    ks_svcxprt_t *xprt = nullptr;
    // A caller's socket that is already bound keeps its address and skips listen as well, so
    // whoever bound it must have called listen too, as svc_com_create does.
    if (madefd || !__ks_rpc_sockisbound(fd)) {
        if (bindaddr == nullptr) {
            // If this fails, the fallback binds an all-zero address of the socket's family, which
            // for IPv4 and IPv6 means every local address and a port the system picks.
            if (ks_bindresvport_sa(fd, nullptr) < 0) {
                struct sockaddr_storage ss;
                memset(&ss, 0, sizeof ss);
                ss.ss_family = (sa_family_t)si.si_af;
                if (bind(fd, reinterpret_cast<struct sockaddr *>(&ss), (socklen_t)si.si_alen) < 0) {
                    ks_warnx("ks_svc_tli_create: could not bind to anonymous port");
                    goto freedata;
                }
            }
            (void)listen(fd, KS_SVC_LISTEN_QUEUE);
        } else {
            if (bind(fd, static_cast<struct sockaddr *>(bindaddr->addr.buf), (socklen_t)si.si_alen) < 0) {
                ks_warnx("ks_svc_tli_create: could not bind to requested address");
                goto freedata;
            }
            (void)listen(fd, (int)bindaddr->qlen);
        }
    }

    switch (si.si_socktype) {
    case SOCK_STREAM: {
        struct sockaddr_storage peer;
        socklen_t plen = sizeof peer;
        // getpeername succeeds only on a connected socket, which becomes a connection transport;
        // otherwise the socket is treated as a listener.
        if (getpeername(fd, reinterpret_cast<struct sockaddr *>(&peer), &plen) == 0)
            xprt = ks_svc_fd_create(fd, sendsize, recvsize);
        else
            xprt = ks_svc_vc_create(fd, sendsize, recvsize);
        break;
    }
    case SOCK_DGRAM:
        xprt = ks_svc_dg_create(fd, sendsize, recvsize);
        break;
    default:
        ks_warnx("ks_svc_tli_create: bad service type");
        goto freedata;
    }
    if (xprt == nullptr) goto freedata;
    xprt->xp_type = __ks_rpc_socktype2seman(si.si_socktype);
    // The entry's names replace those the creator set; without an entry the creator's stay.
    if (nconf != nullptr) {
        replace_string(&xprt->xp_netid, nconf->nc_netid);
        replace_string(&xprt->xp_tp, nconf->nc_device);
    }
    return xprt;

freedata:
    if (madefd) close(fd);
    return nullptr;
}

ks_svcxprt_t *ks_svctcp_create(int fd, unsigned sendsize, unsigned recvsize)
{
    return svc_com_create(fd, sendsize, recvsize, "tcp");
}

ks_svcxprt_t *ks_svcudp_bufcreate(int fd, unsigned sendsize, unsigned recvsize)
{
    return svc_com_create(fd, sendsize, recvsize, "udp");
}

ks_svcxprt_t *ks_svcudp_create(int fd) { return svc_com_create(fd, 8800, 8800, "udp"); }
