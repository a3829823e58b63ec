// Binding of the sockets that client creators make: a reserved port for
// root, so that a server may believe a uid-0 claim that comes from one.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "lib/rpc/ks_clnt_int.h"

namespace {

// The reserved ports a client takes, below the well-known ones.
constexpr int RESV_FIRST = 600;
constexpr int RESV_LAST = 1023;
constexpr unsigned RESV_COUNT = RESV_LAST - RESV_FIRST + 1;

void set_reuse(int fd)
{
    const int on = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

// Tries `count` reserved ports in turn from the one numbered *at (counted
// from RESV_FIRST, wrapping) and leaves *at at the one bound. 0 when one is
// bound; -1 with errno EADDRINUSE when every one tried is taken, another
// errno when binding cannot work at all.
int bind_reserved(int fd, sa_family_t family, unsigned *at, unsigned count)
{
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    ss.ss_family = family;
    for (const unsigned end = *at + count; *at != end; ++*at) {
        const uint16_t port = htons((uint16_t)(RESV_FIRST + *at % RESV_COUNT));
        if (family == AF_INET)
            reinterpret_cast<struct sockaddr_in *>(&ss)->sin_port = port;
        else
            reinterpret_cast<struct sockaddr_in6 *>(&ss)->sin6_port = port;
        if (ks_bindresvport_sa(fd, reinterpret_cast<struct sockaddr *>(&ss)) == 0) return 0;
        if (errno != EADDRINUSE) return -1;
    }
    errno = EADDRINUSE;
    return -1;
}

// Connects, again after an interruption (which a blocking connect then
// waits out). 0, or -1 with errno set.
int connect_once(int fd, const struct sockaddr *addr, socklen_t len)
{
    int rc;
    do {
        rc = connect(fd, addr, len);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

// Puts a new unbound socket of fd's family, type and protocol in fd's place
// under the same number, with fd's file status flags and close-on-exec.
// 0, or -1 with errno set and fd as it was.
int renew_socket(int fd, sa_family_t family)
{
    int type = 0, protocol = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) < 0) return -1;
    len = sizeof protocol;
    if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) < 0) return -1;
    const int status = fcntl(fd, F_GETFL);
    const int fdflags = fcntl(fd, F_GETFD);
    if (status < 0 || fdflags < 0) return -1;
    const int nfd = socket(family, type | SOCK_CLOEXEC, protocol);
    if (nfd < 0) return -1;
    const int rc = fcntl(nfd, F_SETFL, status) == 0 ? dup3(nfd, fd, (fdflags & FD_CLOEXEC) ? O_CLOEXEC : 0) : -1;
    const int err = errno;
    close(nfd);
    errno = err;
    return rc < 0 ? -1 : 0;
}

// Whether fd is root's TCP socket bound to a reserved port; if so, its
// family and the port's number counted from RESV_FIRST.
bool root_reserved_stream(int fd, sa_family_t *family, unsigned *at)
{
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    memset(&ss, 0, sizeof ss);
    int type = 0;
    socklen_t tlen = sizeof type;
    if (geteuid() != 0 || getsockname(fd, reinterpret_cast<struct sockaddr *>(&ss), &len) < 0 ||
        getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) < 0 || type != SOCK_STREAM)
        return false;
    int port;
    if (ss.ss_family == AF_INET)
        port = ntohs(reinterpret_cast<struct sockaddr_in *>(&ss)->sin_port);
    else if (ss.ss_family == AF_INET6)
        port = ntohs(reinterpret_cast<struct sockaddr_in6 *>(&ss)->sin6_port);
    else
        return false;
    if (port < RESV_FIRST || port > RESV_LAST) return false;
    *family = ss.ss_family;
    *at = (unsigned)(port - RESV_FIRST);
    return true;
}

} // namespace

int ks_clnt_bind_socket(int fd)
{
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    memset(&ss, 0, sizeof ss);
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&ss), &len) < 0) return -1;
    const sa_family_t family = ss.ss_family;
    if (geteuid() == 0 && (family == AF_INET || family == AF_INET6)) {
        // Each socket of a process starts further on, so that one sharing a
        // port (below) seldom meets the process's own connection to the same
        // server there, which connect would refuse.
        static std::atomic<unsigned> made{0};
        const unsigned start = ((unsigned)getpid() + made.fetch_add(1, std::memory_order_relaxed) * 61u) % RESV_COUNT;
        int type = 0;
        socklen_t tlen = sizeof type;
        const bool stream = getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) == 0 && type == SOCK_STREAM;
        // A TCP client that closes first holds its port in TIME_WAIT for a
        // minute, so a busy host's root clients can hold every reserved port
        // that way, and root's calls would then go out from an anonymous
        // port and be taken as nobody's. So a reserved TCP port is first
        // sought free and marked reusable once bound; only when none is free
        // is one shared with sockets so marked (the kernel still refuses a
        // connection whose addresses and ports another one has).
        unsigned at = start;
        if (bind_reserved(fd, family, &at, RESV_COUNT) == 0) {
            if (stream) set_reuse(fd);
            return 0;
        }
        if (stream && errno == EADDRINUSE) {
            set_reuse(fd);
            at = start;
            if (bind_reserved(fd, family, &at, RESV_COUNT) == 0) return 0;
        }
        // EACCES: root without the capability. EADDRINUSE: every reserved
        // port is taken. An anonymous port still lets the call go out.
    }
    return ks_bindresvport_sa(fd, nullptr);
}

int ks_clnt_connect(int fd, const struct sockaddr *addr, socklen_t len)
{
    if (connect_once(fd, addr, len) == 0) return 0;
    sa_family_t family;
    unsigned first;
    if (errno != EADDRNOTAVAIL || !root_reserved_stream(fd, &family, &first)) return -1;
    // Another connection from this shared port goes to the same server.
    // Every other reserved port in turn, each on a new socket since a bound
    // one cannot move; the bind passes over a port no socket may share.
    const unsigned end = first + RESV_COUNT;
    for (unsigned at = first + 1; at < end; at++) {
        if (renew_socket(fd, family) < 0) return -1;
        set_reuse(fd);
        if (bind_reserved(fd, family, &at, end - at) < 0) break;
        if (connect_once(fd, addr, len) == 0) return 0;
        if (errno != EADDRNOTAVAIL) return -1;
    }
    // None connects: as when every port is held, the call goes out from an
    // anonymous port, which connect picks.
    if (renew_socket(fd, family) < 0) return -1;
    return connect_once(fd, addr, len);
}
