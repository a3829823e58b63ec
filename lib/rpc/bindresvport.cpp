// Binding of the sockets that client creators make: a reserved port for
// root, so that a server may believe a uid-0 claim that comes from one.
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/rpc/ks_clnt_int.h"

namespace {

// The reserved ports a client takes, below the well-known ones.
constexpr int RESV_FIRST = 600;
constexpr int RESV_LAST = 1023;

} // namespace

int ks_clnt_bind_socket(int fd)
{
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    memset(&ss, 0, sizeof ss);
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&ss), &len) < 0) return -1;
    const sa_family_t family = ss.ss_family;
    if (geteuid() == 0 && (family == AF_INET || family == AF_INET6)) {
        memset(&ss, 0, sizeof ss);
        ss.ss_family = family;
        const int count = RESV_LAST - RESV_FIRST + 1;
        const int start = (int)((unsigned)getpid() % (unsigned)count);
        for (int i = 0; i < count; i++) {
            const uint16_t port = htons((uint16_t)(RESV_FIRST + (start + i) % count));
            if (family == AF_INET)
                reinterpret_cast<struct sockaddr_in *>(&ss)->sin_port = port;
            else
                reinterpret_cast<struct sockaddr_in6 *>(&ss)->sin6_port = port;
            if (ks_bindresvport_sa(fd, reinterpret_cast<struct sockaddr *>(&ss)) == 0) return 0;
            if (errno != EADDRINUSE && errno != EACCES) return -1;
            if (errno == EACCES) break; // root without the capability: no reserved port for us
        }
        // Every reserved port is taken: an anonymous one still lets the call go out.
    }
    return ks_bindresvport_sa(fd, nullptr);
}
