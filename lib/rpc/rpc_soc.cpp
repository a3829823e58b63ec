// Client creation for socket addresses.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <unistd.h>

#include "lib/ks/vlthread.h"
#include "lib/rpc/clnt_tirpc_shim.h"
#include "lib/rpc/ks_clnt.h"

// Buffer size of the UDP clients.
#define KS_UDP_BUFSIZE 8800

// Serialises the IPv4 creators (never held across the portmapper query).
vlthread_mutex_t ks_rpcsoc_lock = VLTHREAD_MUTEX_INITIALIZER_NORAISE;

static thread_local ks_rpc_createerr_t ks_rpc_createerr;

ks_rpc_createerr_t *ks_rpc_get_createerr(void) { return &ks_rpc_createerr; }

namespace {

void set_createerr(int stat, int err)
{
    ks_rpc_createerr.cf_stat = stat;
    ks_rpc_createerr.cf_errno = err;
}

void take_transport_createerr() { __ks_tirpc_get_createerr(&ks_rpc_createerr); }

// Binds a socket made here to an anonymous port of its family.
void bind_anonymous(int fd, int family)
{
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    ss.ss_family = (sa_family_t)family;
    const socklen_t len = family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
    (void)bind(fd, reinterpret_cast<struct sockaddr *>(&ss), len);
}

struct create_args_t {
    bool tcp;
    unsigned long prog;
    unsigned long vers;
    unsigned sendsize;
    unsigned recvsize;
    const struct timeval *wait; // UDP retry wait
};

// Opens the socket when *sockp is -1; false after recording the failure.
bool open_socket(int family, const create_args_t &a, int *sockp, bool *made)
{
    *made = false;
    if (*sockp != -1) return true;
    const int fd = socket(family, (a.tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC,
                          a.tcp ? IPPROTO_TCP : IPPROTO_UDP);
    if (fd < 0) {
        set_createerr(KS_RPC_SYSTEMERROR, errno);
        return false;
    }
    bind_anonymous(fd, family);
    *sockp = fd;
    *made = true;
    return true;
}

// Makes the client on fd and finishes it: the socket made here belongs to
// the client, a stream socket gets TCP_NODELAY, a datagram client its retry
// wait. On failure a socket made here is closed and *sockp given back -1.
CLIENT *finish_client(int fd, bool made, int *sockp, const struct sockaddr *addr, socklen_t len,
                      const create_args_t &a)
{
    CLIENT *cl = a.tcp ? __ks_tirpc_clnt_vc_create(fd, addr, len, a.prog, a.vers, a.sendsize, a.recvsize)
                       : __ks_tirpc_clnt_dg_create(fd, addr, len, a.prog, a.vers, KS_UDP_BUFSIZE, KS_UDP_BUFSIZE);
    if (cl == nullptr) {
        take_transport_createerr();
        if (made) {
            close(fd);
            *sockp = -1;
        }
        return nullptr;
    }
    if (a.tcp) {
        const int on = 1;
        (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    } else {
        struct timeval wait = *a.wait;
        (void)__ks_tirpc_clnt_control(cl, 4 /* set the retry wait */, &wait);
    }
    if (made) __ks_tirpc_clnt_control(cl, KS_CLSET_FD_CLOSE, nullptr);
    return cl;
}

CLIENT *create_inet(const struct sockaddr_in *addr, const create_args_t &a, int *sockp)
{
    // The port the portmapper gives is kept in a copy: the caller's address is read-only.
    struct sockaddr_in sin = *addr;
    vlthread_mutex_lock(&ks_rpcsoc_lock);
    bool made = false;
    if (!open_socket(AF_INET, a, sockp, &made)) {
        vlthread_mutex_unlock(&ks_rpcsoc_lock);
        return nullptr;
    }
    const int fd = *sockp;
    if (sin.sin_port == 0) {
        vlthread_mutex_unlock(&ks_rpcsoc_lock);
        const unsigned short port = __ks_tirpc_pmap_getport(&sin, a.prog, a.vers, a.tcp ? IPPROTO_TCP : IPPROTO_UDP);
        if (port == 0) {
            take_transport_createerr();
            if (made) {
                close(fd);
                *sockp = -1;
            }
            return nullptr;
        }
        sin.sin_port = htons(port);
        vlthread_mutex_lock(&ks_rpcsoc_lock);
    }
    CLIENT *cl = finish_client(fd, made, sockp, reinterpret_cast<const struct sockaddr *>(&sin), sizeof sin, a);
    vlthread_mutex_unlock(&ks_rpcsoc_lock);
    return cl;
}

CLIENT *create_inet6(const struct sockaddr_in6 *addr, const create_args_t &a, int *sockp)
{
    if (addr->sin6_port == 0) { // no portmapper query for IPv6
        set_createerr(KS_RPC_SYSTEMERROR, EINVAL);
        return nullptr;
    }
    bool made = false;
    if (!open_socket(AF_INET6, a, sockp, &made)) return nullptr;
    return finish_client(*sockp, made, sockp, reinterpret_cast<const struct sockaddr *>(addr), sizeof *addr, a);
}

CLIENT *create_sockaddr(const struct sockaddr *addr, const create_args_t &a, int *sockp)
{
    if (addr != nullptr && addr->sa_family == AF_INET)
        return create_inet(reinterpret_cast<const struct sockaddr_in *>(addr), a, sockp);
    if (addr != nullptr && addr->sa_family == AF_INET6)
        return create_inet6(reinterpret_cast<const struct sockaddr_in6 *>(addr), a, sockp);
    set_createerr(KS_RPC_UNKNOWNADDR, 0);
    return nullptr;
}

} // namespace

CLIENT *ks_clnttcp_create_sockaddr(const struct sockaddr *addr, unsigned long prog, unsigned long vers, int *sockp,
                                   unsigned sendsize, unsigned recvsize)
{
    const create_args_t a{true, prog, vers, sendsize, recvsize, nullptr};
    return create_sockaddr(addr, a, sockp);
}

CLIENT *ks_clntudp_create_sockaddr(const struct sockaddr *addr, unsigned long prog, unsigned long vers,
                                   struct timeval wait, int *sockp)
{
    const create_args_t a{false, prog, vers, KS_UDP_BUFSIZE, KS_UDP_BUFSIZE, &wait};
    return create_sockaddr(addr, a, sockp);
}

int ks_clnt_control(CLIENT *client, unsigned request, void *arg)
{
    return __ks_tirpc_clnt_control(client, request, arg);
}

void ks_clnt_destroy(CLIENT *client) { __ks_tirpc_clnt_destroy(client); }
