// Binding of the sockets that client creators make: a reserved port for
// root, so that a server may believe a uid-0 claim that comes from one.
#include <errno.h>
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

// Tries the reserved ports from `start` on. 0 when one is bound; -1 with
// errno EADDRINUSE when every one is taken, another errno when binding
// cannot work at all.
int bind_reserved(int fd, sa_family_t family, unsigned start)
{
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    ss.ss_family = family;
    for (unsigned i = 0; i < RESV_COUNT; i++) {
        const uint16_t port = htons((uint16_t)(RESV_FIRST + (start + i) % RESV_COUNT));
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
        if (bind_reserved(fd, family, start) == 0) {
            if (stream) set_reuse(fd);
            return 0;
        }
        if (stream && errno == EADDRINUSE) {
            set_reuse(fd);
            if (bind_reserved(fd, family, start) == 0) return 0;
        }
        // EACCES: root without the capability. EADDRINUSE: every reserved
        // port is taken. An anonymous port still lets the call go out.
    }
    return ks_bindresvport_sa(fd, nullptr);
}
