// Socket-style client creators: the classic IPv4 ones, the socket-address
// ones for IPv4 and IPv6, and the client-metering hooks.
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <unistd.h>

#include "lib/rpc/ks_clnt_int.h"

// Buffer size of the UDP clients.
#define KS_UDP_BUFSIZE 8800

// Serialises the IPv4 creators' netconfig look-ups and guards the hooks;
// never held across the portmapper query nor while a hook runs.
vlthread_mutex_t ks_rpcsoc_lock = VLTHREAD_MUTEX_INITIALIZER_NORAISE;

namespace {

// Both hooks are read and written under ks_rpcsoc_lock. A null hook means that creations of that
// kind go unreported.
ks_clnt_meter_hook_t tcp_create_hook = nullptr;
ks_clnt_meter_hook_t udp_create_hook = nullptr;

// One request as the shared creation paths see it, so that TCP and UDP run through the same code
// and part only where the tcp flag is tested.
struct create_args_t {
    bool tcp;
    unsigned long prog;
    unsigned long vers;
    unsigned sendsize;
    unsigned recvsize;
    struct timeval wait; // UDP retry wait
};

// Copies the hook under the lock and calls it after the release, so a hook may itself change the
// hooks without waiting on a lock its own thread holds. The TCP hook also runs for a failed
// creation, with cl null; the UDP hook runs only when there is a client.
void call_hook(const create_args_t &a, CLIENT *cl)
{
    ks_clnt_meter_hook_t hook;
    {
        vlthread_locked held(&ks_rpcsoc_lock);
        hook = a.tcp ? tcp_create_hook : udp_create_hook;
    }
    if (hook != nullptr && (a.tcp || cl != nullptr)) hook(a.prog, a.vers, cl);
}

// Binds the socket: one made here as a client's own (a reserved port for
// root), the caller's to an anonymous port. A caller's socket that is
// already bound or connected refuses the bind (EINVAL), which is no failure.
void bind_socket(int fd, bool made)
{
    if (made)
        (void)ks_clnt_bind_socket(fd);
    else
        (void)ks_bindresvport_sa(fd, nullptr);
}

// The IPv4 path; *sin's port is filled in from the portmapper when 0.
CLIENT *create_inet(struct sockaddr_in *sin, const create_args_t &a, int *sockp)
{
    // Covers the look-up, the bind and the client's creation, with a gap for the portmapper query.
    vlthread_locked held(&ks_rpcsoc_lock);
    struct netconfig *nconf = __ks_rpc_getconfip(a.tcp ? "tcp" : "udp");
    if (nconf == nullptr) {
        held.unlock();
        __ks_createerr_set(RPC_UNKNOWNPROTO, 0);
        return nullptr;
    }
    // A value of -1 asks for a socket made here, and made then decides who closes fd on the
    // failure paths. Any other value is taken as the caller's descriptor, which a failure leaves
    // open.
    const bool made = *sockp == -1;
    int fd = *sockp;
    if (made) {
        fd = __ks_rpc_nconf2fd(nconf);
        if (fd < 0) {
            // Recorded before freenetconfigent runs, since that call could change errno.
            __ks_createerr_set(RPC_SYSTEMERROR, errno);
            freenetconfigent(nconf);
            return nullptr;
        }
        __ks_set_cloexec(fd);
    }
    if (sin->sin_port == 0) {
        held.unlock(); // the query makes clients of its own
        const unsigned short port = ks_pmap_getport(sin, a.prog, a.vers, a.tcp ? IPPROTO_TCP : IPPROTO_UDP);
        if (port == 0) {
            if (made) close(fd);
            freenetconfigent(nconf);
            return nullptr;
        }
        // The query answers in host order, while sin_port holds network order. The write goes
        // through sin, so a caller of ks_clnttcp_create finds the port in its own raddr
        // afterwards.
        sin->sin_port = htons(port);
        held.lock();
    }
    bind_socket(fd, made);
    struct netbuf nb;
    nb.buf = sin;
    nb.len = nb.maxlen = sizeof *sin;
    CLIENT *cl = ks_clnt_tli_create(fd, nconf, &nb, (uint32_t)a.prog, (uint32_t)a.vers, a.sendsize, a.recvsize);
    if (cl != nullptr) {
        // From here the client owns a socket made above: KS_CLSET_FD_CLOSE has it closed along
        // with the client, and *sockp merely reports the number. After a failure *sockp is still
        // -1.
        if (made) {
            ks_clnt_control(cl, KS_CLSET_FD_CLOSE, nullptr);
            *sockp = fd;
        }
    } else if (made) {
        close(fd);
    }
    freenetconfigent(nconf);
    held.unlock();
    if (cl != nullptr && !a.tcp) {
        struct timeval wait = a.wait;
        ks_clnt_control(cl, KS_CLSET_RETRY_TIMEOUT, &wait);
    }
    return cl;
}

// Calls the stream or datagram constructor directly instead of ks_clnt_tli_create, so the network
// id and TCP_NODELAY have to be set here as well. It runs without ks_rpcsoc_lock.
CLIENT *create_inet6(const struct sockaddr_in6 *sin6, const create_args_t &a, int *sockp)
{
    if (sin6->sin6_port == 0) { // no portmapper for IPv6
        __ks_createerr_set(RPC_SYSTEMERROR, EINVAL);
        return nullptr;
    }
    const bool made = *sockp == -1;
    int fd = *sockp;
    if (made) {
        // SOCK_CLOEXEC takes effect with the creation itself, so a program started from another
        // thread cannot inherit the socket in between.
        fd = socket(AF_INET6, (a.tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, a.tcp ? IPPROTO_TCP : IPPROTO_UDP);
        if (fd < 0) {
            __ks_createerr_set(RPC_SYSTEMERROR, errno);
            return nullptr;
        }
    }
    bind_socket(fd, made);
    struct netbuf nb;
    nb.buf = const_cast<struct sockaddr_in6 *>(sin6);
    nb.len = nb.maxlen = sizeof *sin6;
    CLIENT *cl = a.tcp ? ks_clnt_vc_create(fd, &nb, (uint32_t)a.prog, (uint32_t)a.vers, a.sendsize, a.recvsize)
                       : ks_clnt_dg_create(fd, &nb, (uint32_t)a.prog, (uint32_t)a.vers, a.sendsize, a.recvsize);
    if (cl == nullptr) {
        if (made) close(fd);
        return nullptr;
    }
    // A failed look-up does not end the creation by itself: the null entry is passed on, and the
    // answer of __ks_clnt_set_netid decides.
    struct netconfig *nconf = __ks_rpc_getconfip(a.tcp ? "tcp" : "udp");
    const bool named = __ks_clnt_set_netid(cl, nconf);
    if (nconf != nullptr) freenetconfigent(nconf);
    if (!named) {
        // The client does not own fd yet, because KS_CLSET_FD_CLOSE is set last; a socket made
        // here therefore needs its own close.
        ks_clnt_destroy(cl);
        if (made) close(fd);
        __ks_createerr_set(RPC_SYSTEMERROR, ENOMEM);
        return nullptr;
    }
    if (a.tcp) {
        const int on = 1;
        (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    } else {
        struct timeval wait = a.wait;
        ks_clnt_control(cl, KS_CLSET_RETRY_TIMEOUT, &wait);
    }
    if (made) {
        ks_clnt_control(cl, KS_CLSET_FD_CLOSE, nullptr);
        *sockp = fd;
    }
    return cl;
}

// Chooses the path by address family. A null address or another family returns before call_hook,
// so metering does not hear of it, whereas a failure inside either path does reach call_hook.
CLIENT *create_sockaddr(const struct sockaddr *addr, const create_args_t &a, int *sockp)
{
    CLIENT *cl = nullptr;
    if (addr != nullptr && addr->sa_family == AF_INET) {
        // The portmapper's port goes into a copy: the caller's address is read-only.
        struct sockaddr_in sin;
        // The address must be a whole sockaddr_in, since that many bytes are read whatever the
        // declared type.
        memcpy(&sin, addr, sizeof sin);
        cl = create_inet(&sin, a, sockp);
    } else if (addr != nullptr && addr->sa_family == AF_INET6) {
        cl = create_inet6(reinterpret_cast<const struct sockaddr_in6 *>(addr), a, sockp);
    } else {
        __ks_createerr_set(RPC_UNKNOWNADDR, 0);
        return nullptr;
    }
    call_hook(a, cl);
    return cl;
}

} // namespace

CLIENT *ks_clnttcp_create_sockaddr(const struct sockaddr *addr, unsigned long prog, unsigned long vers, int *sockp,
                                   unsigned sendsize, unsigned recvsize)
{
    // The zero wait is a filler: both paths read it for UDP alone.
    const create_args_t a{true, prog, vers, sendsize, recvsize, {0, 0}};
    return create_sockaddr(addr, a, sockp);
}

CLIENT *ks_clntudp_create_sockaddr(const struct sockaddr *addr, unsigned long prog, unsigned long vers,
                                   struct timeval wait, int *sockp)
{
    const create_args_t a{false, prog, vers, KS_UDP_BUFSIZE, KS_UDP_BUFSIZE, wait};
    return create_sockaddr(addr, a, sockp);
}

// When sin_port is 0 the port found is written back into *raddr, unlike in the socket-address
// form.
CLIENT *ks_clnttcp_create(struct sockaddr_in *raddr, unsigned long prog, unsigned long vers, int *sockp,
                          unsigned sendsz, unsigned recvsz)
{
    const create_args_t a{true, prog, vers, sendsz, recvsz, {0, 0}};
    CLIENT *cl = create_inet(raddr, a, sockp);
    call_hook(a, cl);
    return cl;
}

CLIENT *ks_clntudp_bufcreate(struct sockaddr_in *raddr, unsigned long prog, unsigned long vers, struct timeval wait,
                             int *sockp, unsigned sendsz, unsigned recvsz)
{
    const create_args_t a{false, prog, vers, sendsz, recvsz, wait};
    CLIENT *cl = create_inet(raddr, a, sockp);
    call_hook(a, cl);
    return cl;
}

// Leaves the hook to ks_clntudp_bufcreate; calling it here too would report the client twice.
CLIENT *ks_clntudp_create(struct sockaddr_in *raddr, unsigned long prog, unsigned long vers, struct timeval wait,
                          int *sockp)
{
    return ks_clntudp_bufcreate(raddr, prog, vers, wait, sockp, KS_UDP_BUFSIZE, KS_UDP_BUFSIZE);
}

// Both hooks change within one hold of the lock, so a creation never sees one old and one new.
void ks_client_metering_enable(ks_clnt_meter_hook_t tcp_hook, ks_clnt_meter_hook_t udp_hook)
{
    vlthread_locked held(&ks_rpcsoc_lock);
    tcp_create_hook = tcp_hook;
    udp_create_hook = udp_hook;
}

void ks_client_metering_disable(void) { ks_client_metering_enable(nullptr, nullptr); }
