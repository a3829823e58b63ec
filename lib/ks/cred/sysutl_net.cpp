// Hosts, socket addresses and descriptors: the host id and domain, address
// look-ups under VLM_IP_VERSION, IPv4/IPv6 socket-address helpers and their
// texts, socket flags, the move of new descriptors above the stdio range and
// the process descriptor limit.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <rpc/types.h> // struct netbuf (libtirpc)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "lib/ks/cred/sysutl.h"
#include "lib/ks/mem/strutl.h"
#include "lib/ks/proc/date.h"
#include "lib/ks/proc/evutl.h"
#include "lib/ks/proc/pfm.h"

// Looks up hosts, handles IPv4 and IPv6 socket addresses and manages descriptors for the library.
// Host look-ups go through one getaddrinfo wrapper that applies the configured family, and helpers
// such as sysutl_copy_sockaddr refuse families other than the two. The owner of a peer's socket is
// found by asking the kernel over a netlink socket kept for each thread. That socket and accepted
// connections pass through sysutl_move_new_fd, which tries to lift them above the stdio range.
// This mutex guards the cached host id, the recorded descriptor limit and the first store of the
// domain name.
vlthread_mutex_t sysutl_crit = VLTHREAD_MUTEX_INITIALIZER;

const char *const ks_addrfamily_names[3] = {nullptr, "IPv4", "IPv6"};

namespace {

// 0 means not worked out yet, so after a failed look-up the next sysutl_myhostid call tries again.
uint32_t host_id = 0;
int proc_fds_limit = 0;
char *host_domain = nullptr; // heap, never freed once found

const char *const UNRESOLVABLE_NUMERIC = "<unresolvable numeric address>";

// The address family that VLM_IP_VERSION selects (read on every look-up).
int ip_version_family(void)
{
    char buf[256];
    if (getenv_safe("VLM_IP_VERSION", buf, sizeof buf, nullptr) == nullptr) return AF_UNSPEC;
    switch (atoi(buf)) {
    case 4:
        return AF_INET;
    case 6:
        return AF_INET6;
    default:
        return AF_UNSPEC;
    }
}

bool handled(const struct sockaddr *a) { return a != nullptr && (a->sa_family == AF_INET || a->sa_family == AF_INET6); }

socklen_t sa_len(const struct sockaddr *a)
{
    return a->sa_family == AF_INET ? (socklen_t)sizeof(struct sockaddr_in) : (socklen_t)sizeof(struct sockaddr_in6);
}

int lookup(const char *host, const char *service, int socktype, int flags, struct addrinfo **out)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = ip_version_family();
    hints.ai_socktype = socktype;
    hints.ai_flags = flags;
    *out = nullptr;
    return getaddrinfo(host, service, &hints, out);
}

int numeric_step(const char *host, const char *service, int socktype, struct addrinfo **out)
{
    // The numeric flags keep getaddrinfo away from the resolver, so a host name fails here at once
    // instead of waiting on a name server.
    int rc = lookup(host, service, socktype, AI_NUMERICHOST | AI_NUMERICSERV | AI_ADDRCONFIG, out);
    // A success without a usable address is turned into EAI_FAIL, so callers may read
    // (*out)->ai_addr whenever the result is 0.
    if (rc == 0 && (*out == nullptr || (*out)->ai_addr == nullptr)) {
        if (*out != nullptr) freeaddrinfo(*out);
        *out = nullptr;
        return EAI_FAIL;
    }
    if (rc != 0) *out = nullptr;
    return rc;
}

unsigned char onesperbyte[256];
struct ones_init {
    ones_init()
    {
        for (int i = 0; i < 256; i++) onesperbyte[i] = (unsigned char)__builtin_popcount((unsigned)i);
    }
} ones_init_once;

} // namespace

uint32_t sysutl_myhostid(void)
{
    // The lock is held across the look-up, so concurrent first callers wait for one answer.
    // Nothing called below may take sysutl_crit again.
    vlthread_locked lock(&sysutl_crit);
    if (host_id != 0) return host_id;
    const char *name = sysutl_myhostname();
    struct addrinfo *list = nullptr;
    if (sysutl_host_addr(name, nullptr, 0, &list) != 0) return 0;
    uint32_t id = 0;
    bool found = false;
    for (struct addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addr != nullptr) {
            memcpy(&id, &reinterpret_cast<struct sockaddr_in *>(ai->ai_addr)->sin_addr, 4);
            found = true;
            break;
        }
    }
    if (!found && list->ai_family == AF_INET6 && list->ai_addr != nullptr)
        memcpy(&id, reinterpret_cast<struct sockaddr_in6 *>(list->ai_addr)->sin6_addr.s6_addr + 12, 4);
    freeaddrinfo(list);
    host_id = id;
    return id;
}

int sysutl_host_addr(const char *host, const char *service, int socktype, struct addrinfo **out)
{
    if (numeric_step(host, service, socktype, out) == 0) return 0;
    int rc = lookup(host, service, socktype, AI_ADDRCONFIG, out);
    if (rc != 0) {
        *out = nullptr;
        return rc;
    }
    if (*out == nullptr || (*out)->ai_addr == nullptr) {
        if (*out != nullptr) freeaddrinfo(*out);
        *out = nullptr;
        return EAI_FAIL;
    }
    return 0;
}

int sysutl_host_addr_numeric(const char *host, struct addrinfo **out) { return numeric_step(host, nullptr, 0, out); }

// buf must hold 256 bytes. It gets a printable text either way: the canonical name, or a
// placeholder with a return of 1. When the answer carries no canonical name, hostname itself is
// used.
int sysutl_host_canonical(const char *hostname, char *buf)
{
    PFM_ASSERT(hostname != NULL);
    struct addrinfo *list = nullptr;
    int rc = lookup(hostname, nullptr, SOCK_STREAM, AI_CANONNAME, &list);
    if (rc != 0 || list == nullptr || list->ai_addr == nullptr) {
        if (rc == 0 && list != nullptr) freeaddrinfo(list);
        strutl_cpy_buf(buf, "<unresolvable canonical name>", 256);
        return 1;
    }
    strutl_cpy_buf(buf, list->ai_canonname != nullptr ? list->ai_canonname : hostname, 256);
    freeaddrinfo(list);
    return 0;
}

int sysutl_copy_sockaddr(struct sockaddr *dst, const struct sockaddr *src)
{
    if (!handled(src)) return 1;
    memcpy(dst, src, sa_len(src));
    return 0;
}

// Compares the whole structure, so port, IPv4 padding, and IPv6 flow label and scope id count too;
// sysutl_sockaddr_host_equal looks at the address bytes only.
int sysutl_sockaddr_equal(const struct sockaddr *a, const struct sockaddr *b)
{
    if (!handled(a) || !handled(b) || a->sa_family != b->sa_family) return 0;
    return memcmp(a, b, sa_len(a)) == 0 ? 1 : 0;
}

int sysutl_sockaddr_host_equal(const struct sockaddr *a, const struct sockaddr *b)
{
    if (!handled(a) || !handled(b) || a->sa_family != b->sa_family) return 0;
    if (a->sa_family == AF_INET)
        return memcmp(&reinterpret_cast<const struct sockaddr_in *>(a)->sin_addr,
                      &reinterpret_cast<const struct sockaddr_in *>(b)->sin_addr, 4) == 0;
    return memcmp(&reinterpret_cast<const struct sockaddr_in6 *>(a)->sin6_addr,
                  &reinterpret_cast<const struct sockaddr_in6 *>(b)->sin6_addr, 16) == 0;
}

int sysutl_sockaddr_size(const struct sockaddr *a) { return handled(a) ? (int)sa_len(a) : 0; }

// The port is stored as given, so the caller passes it in network byte order;
// sysutl_sockaddr_get_port hands it back the same way.
int sysutl_sockaddr_set_port(struct sockaddr *a, uint16_t port)
{
    if (!handled(a)) return 1;
    if (a->sa_family == AF_INET)
        reinterpret_cast<struct sockaddr_in *>(a)->sin_port = port;
    else
        reinterpret_cast<struct sockaddr_in6 *>(a)->sin6_port = port;
    return 0;
}

int sysutl_sockaddr_get_port(const struct sockaddr *a, uint16_t *port)
{
    if (!handled(a)) return 1;
    *port = a->sa_family == AF_INET ? reinterpret_cast<const struct sockaddr_in *>(a)->sin_port
                                    : reinterpret_cast<const struct sockaddr_in6 *>(a)->sin6_port;
    return 0;
}

namespace {
// The whole structure is cleared first, so the port is 0 and two results of the same kind compare
// equal in sysutl_sockaddr_equal.
int sockaddr_init(int family, struct sockaddr *a, bool loopback)
{
    if (family == AF_INET) {
        auto *s = reinterpret_cast<struct sockaddr_in *>(a);
        memset(s, 0, sizeof *s);
        s->sin_family = AF_INET;
        s->sin_addr.s_addr = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
        return 0;
    }
    if (family == AF_INET6) {
        auto *s = reinterpret_cast<struct sockaddr_in6 *>(a);
        memset(s, 0, sizeof *s);
        s->sin6_family = AF_INET6;
        s->sin6_addr = loopback ? in6addr_loopback : in6addr_any;
        return 0;
    }
    return 1;
}
} // namespace

int sysutl_sockaddr_any_init(int family, struct sockaddr *a) { return sockaddr_init(family, a, false); }

int sysutl_sockaddr_loopback_init(int family, struct sockaddr *a) { return sockaddr_init(family, a, true); }

int sysutl_is_addr_v4mapped(const struct sockaddr *a6)
{
    if (a6 == nullptr || a6->sa_family != AF_INET6) return 0;
    const uint8_t *b = reinterpret_cast<const struct sockaddr_in6 *>(a6)->sin6_addr.s6_addr;
    for (int i = 0; i < 10; i++)
        if (b[i] != 0) return 0;
    return b[10] == 0xff && b[11] == 0xff ? 1 : 0;
}

// Takes the last four bytes of whatever IPv6 address it is given; test with
// sysutl_is_addr_v4mapped first if they have to be an IPv4 address.
int sysutl_get_v4mapped_addr(const struct sockaddr *a6, uint8_t out[4])
{
    if (a6 == nullptr || a6->sa_family != AF_INET6) return 1;
    memcpy(out, reinterpret_cast<const struct sockaddr_in6 *>(a6)->sin6_addr.s6_addr + 12, 4);
    return 0;
}

// Writes only the address and family; port, flow label and scope id in a6 stay as they were, so
// the caller fills or clears them. a4 is read as IPv4 without a check.
int sysutl_set_ipv4_as_ipv6mapped(const struct sockaddr *a4, struct sockaddr *a6)
{
    auto *s6 = reinterpret_cast<struct sockaddr_in6 *>(a6);
    uint8_t *b = s6->sin6_addr.s6_addr;
    memset(b, 0, 10);
    b[10] = 0xff;
    b[11] = 0xff;
    memcpy(b + 12, &reinterpret_cast<const struct sockaddr_in *>(a4)->sin_addr, 4);
    s6->sin6_family = AF_INET6;
    return 0;
}

int sysutl_sa_family_to_ks_addrfamily(int family)
{
    return family == AF_INET ? KS_ADDRFAMILY_IPV4 : (family == AF_INET6 ? KS_ADDRFAMILY_IPV6 : KS_ADDRFAMILY_NONE);
}

int sysutl_ks_addrfamily_to_sa_family(int code)
{
    return code == KS_ADDRFAMILY_IPV4 ? AF_INET : (code == KS_ADDRFAMILY_IPV6 ? AF_INET6 : 0);
}

namespace {
int name_info(const struct sockaddr *a, size_t host_size, char *host, size_t serv_size, char *serv, int flags)
{
    if (!handled(a)) return 1;
    int rc = getnameinfo(a, sa_len(a), host, (socklen_t)host_size, serv, (socklen_t)serv_size, flags);
    if (rc != 0) {
        // Only host gets the placeholder; serv is not filled in, so callers look at the return
        // value before reading it.
        if (host != nullptr) strutl_cpy_buf(host, UNRESOLVABLE_NUMERIC, host_size);
        return 1;
    }
    return 0;
}
} // namespace

int sysutl_host_numeric(const struct sockaddr *a, size_t host_size, char *host, size_t serv_size, char *serv)
{
    return name_info(a, host_size, host, serv_size, serv, NI_NUMERICHOST | NI_NUMERICSERV);
}

// Flags of 0 ask for names, so this may wait on a resolver; an address without a name comes back
// in numeric form.
int sysutl_host_name(const struct sockaddr *a, size_t host_size, char *host, size_t serv_size, char *serv)
{
    return name_info(a, host_size, host, serv_size, serv, 0);
}

char *sysutl_sockaddr_to_str(const struct sockaddr *a, size_t size, char *buf)
{
    char host[256], serv[256];
    if (!handled(a) || sysutl_host_numeric(a, sizeof host, host, sizeof serv, serv) != 0)
        strutl_cpy_buf(buf, "<unresolvable address>", size);
    else
        strutl_snprintf(buf, size, "[%s]:%s", host, serv);
    return buf;
}

char *sysutl_netbuf_to_str(const struct netbuf *nb, size_t size, char *buf)
{
    // The length is checked twice: first that the family can be read at all, then that the buffer
    // covers the structure this family needs. A short buffer is printed as unresolvable.
    const struct sockaddr *a = nb != nullptr && nb->len >= sizeof(sa_family_t)
                                   ? static_cast<const struct sockaddr *>(nb->buf) : nullptr;
    if (a != nullptr && handled(a) && nb->len < (unsigned)sa_len(a)) a = nullptr;
    return sysutl_sockaddr_to_str(a, size, buf);
}

int sysutl_set_socket_nonblocking(int fd, int on)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return 1;
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) < 0 ? 1 : 0;
}

int sysutl_set_socket_interrupting(int fd)
{
    int on = 1;
    // The owner is set before signals are switched on, so that the first SIGIO already has a
    // process to go to.
    if (fcntl(fd, F_SETOWN, getpid()) < 0) return 1;
    return ioctl(fd, FIOASYNC, &on) < 0 ? 1 : 0;
}

int sysutl_clear_socket_interrupting(int fd)
{
    int off = 0;
    if (fcntl(fd, F_SETOWN, 0) < 0) return 1;
    return ioctl(fd, FIOASYNC, &off) < 0 ? 1 : 0;
}

int sysutl_socket_bytes_ready(int fd, int *count) { return ioctl(fd, FIONREAD, count) < 0 ? 1 : 0; }

int sysutl_dup_for_stdio(int fd)
{
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0) return flags;
    // F_DUPFD gives the lowest free descriptor from the limit upward and clears close-on-exec,
    // which is why the old flags are set again on the new one.
    int nfd = fcntl(fd, F_DUPFD, SYSUTL_FD_STDIO_LIMIT);
    // When no descriptor can be had above the range, the old one stays in use in its low place,
    // and this does not count as a failure.
    if (nfd < 0) return fd;
    if (fcntl(nfd, F_SETFD, flags) < 0) {
        close(nfd);
        return -1;
    }
    close(fd);
    return nfd;
}

int sysutl_accept(int sock, struct sockaddr *addr, socklen_t *addrlen)
{
    // Connections are descriptors the library opens for itself: they must not
    // leak into child processes.
    // A failed move reports a failed accept.
    return sysutl_move_new_fd(accept4(sock, addr, addrlen, SOCK_CLOEXEC));
}

namespace {

// One end of a connection as the socket diagnostics name it: the family,
// the address (IPv4 in its first word; an IPv4-mapped IPv6 address as IPv4)
// and the port, both in network order. False for another family.
bool diag_end(const struct sockaddr *a, int *family, uint32_t addr[4], uint16_t *port)
{
    memset(addr, 0, 16);
    if (a->sa_family == AF_INET) {
        const auto *in = reinterpret_cast<const struct sockaddr_in *>(a);
        *family = AF_INET;
        memcpy(addr, &in->sin_addr, 4);
        *port = in->sin_port;
        return true;
    }
    if (a->sa_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const struct sockaddr_in6 *>(a);
        *port = in6->sin6_port;
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            *family = AF_INET;
            memcpy(addr, in6->sin6_addr.s6_addr + 12, 4);
        } else {
            *family = AF_INET6;
            memcpy(addr, in6->sin6_addr.s6_addr, 16);
        }
        return true;
    }
    return false;
}

// An address of a socket diagnostics reply in the form diag_end gives: an
// IPv6 socket's IPv4-mapped address as IPv4.
void diag_reply_addr(uint8_t family, const uint32_t in[4], uint32_t out[4])
{
    memcpy(out, in, 16);
    if (family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(reinterpret_cast<const struct in6_addr *>(in))) {
        // In a mapped address the IPv4 part is the last of the four words, so it moves to the
        // first, where diag_end puts it.
        out[0] = in[3];
        out[1] = out[2] = out[3] = 0;
    }
}

} // namespace

namespace {

// The netlink socket a thread asks the socket diagnostics through, kept for
// the thread's life (a datagram server asks once a request): made anew in a
// child process, which must not read its parent's answers.
struct diag_socket_t {
    int fd = -1;
    pid_t pid = 0;
    ~diag_socket_t()
    {
        if (fd >= 0) close(fd);
    }
    // The socket, or -1 with errno set.
    int get()
    {
        const pid_t me = getpid();
        if (fd >= 0 && pid == me) return fd;
        // Closes the child's copy alone; the parent's socket goes on working.
        if (fd >= 0) close(fd);
        // Above the stdio range, as the library's own descriptors are.
        fd = sysutl_move_new_fd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
        pid = me;
        return fd;
    }
    void drop()
    {
        if (fd >= 0) close(fd);
        fd = -1;
    }
};
thread_local diag_socket_t diag_socket;

// The uid owning the socket of protocol (TCP or UDP) whose own end is mine
// and whose far end is theirs (theirs all zeros: none). The kernel's exact
// look-up takes a TCP socket's ends as its own and far ones, a UDP
// socket's the other way round (the datagram that would reach it: from the
// far end to its own). 0 with *uid set, or an errno value.
int diag_owner(int protocol, const struct sockaddr *mine, const struct sockaddr *theirs, uid_t *uid)
{
    struct {
        struct nlmsghdr nh;
        struct inet_diag_req_v2 req;
    } ask{};
    int family = 0, far_family = 0;
    uint32_t own_addr[4], far_addr[4];
    uint16_t own_port = 0, far_port = 0;
    if (!diag_end(mine, &family, own_addr, &own_port) || !diag_end(theirs, &far_family, far_addr, &far_port) ||
        family != far_family)
        return EAFNOSUPPORT;
    const bool tcp = protocol == IPPROTO_TCP;
    // With an own port of 40000 and a far port of 111, a TCP request has 40000 in idiag_sport and
    // 111 in idiag_dport; for UDP the two change places.
    memcpy(tcp ? ask.req.id.idiag_src : ask.req.id.idiag_dst, own_addr, 16);
    memcpy(tcp ? ask.req.id.idiag_dst : ask.req.id.idiag_src, far_addr, 16);
    (tcp ? ask.req.id.idiag_sport : ask.req.id.idiag_dport) = own_port;
    (tcp ? ask.req.id.idiag_dport : ask.req.id.idiag_sport) = far_port;
    // Shared by all threads; the number has to differ from those of earlier asks on the same
    // socket, because the reply loop below tells old answers by it.
    static std::atomic<uint32_t> seq{0};
    ask.nh.nlmsg_len = sizeof ask;
    ask.nh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.nh.nlmsg_flags = NLM_F_REQUEST;
    ask.nh.nlmsg_seq = ++seq;
    ask.req.sdiag_family = (uint8_t)family;
    ask.req.sdiag_protocol = (uint8_t)protocol;
    ask.req.idiag_states = ~0u;
    ask.req.id.idiag_cookie[0] = ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    const int fd = diag_socket.get();
    if (fd < 0) return errno;
    struct sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<struct sockaddr *>(&kernel), sizeof kernel) < 0) {
        const int err = errno;
        diag_socket.drop();
        return err;
    }
    // The kernel answers an exact request before sendto returns: the reply
    // is read without waiting, so that a caller never blocks here. Answers
    // to earlier asks that were not read (none are expected) are passed over.
    for (;;) {
        alignas(struct nlmsghdr) char buf[1024];
        ssize_t n;
        do {
            n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            // An empty queue means that no reply came, which is reported as no such socket and
            // leaves the netlink socket in use; other errors drop it, so that the next ask opens a
            // new one.
            const int err = errno == EAGAIN || errno == EWOULDBLOCK ? ENOENT : errno;
            if (err != ENOENT) diag_socket.drop();
            return err;
        }
        const auto *nh = reinterpret_cast<const struct nlmsghdr *>(buf);
        if (!NLMSG_OK(nh, (size_t)n)) return ENOENT;
        if (nh->nlmsg_seq != ask.nh.nlmsg_seq) continue;
        if (nh->nlmsg_type == NLMSG_ERROR && nh->nlmsg_len >= NLMSG_LENGTH(sizeof(struct nlmsgerr))) {
            // The kernel sends negative errno values: -2 becomes 2, ENOENT. An error of 0 is a
            // bare acknowledgement and names no socket.
            const int e = -static_cast<const struct nlmsgerr *>(NLMSG_DATA(nh))->error;
            return e > 0 ? e : ENOENT;
        }
        if (nh->nlmsg_type != SOCK_DIAG_BY_FAMILY || nh->nlmsg_len < NLMSG_LENGTH(sizeof(struct inet_diag_msg)))
            return ENOENT;
        // Only the socket asked for: a TCP look-up may fall back to a
        // listener, which has other ports, and a connection in time-wait has
        // no owner any more (the kernel says 0). A UDP socket that takes the
        // datagram unconnected shows no far end.
        const auto *m = static_cast<const struct inet_diag_msg *>(NLMSG_DATA(nh));
        uint32_t src[4], dst[4];
        diag_reply_addr(m->idiag_family, m->id.idiag_src, src);
        diag_reply_addr(m->idiag_family, m->id.idiag_dst, dst);
        static const uint32_t none[4] = {0, 0, 0, 0};
        // A UDP socket bound to all addresses reports zeros as its own, so that is accepted along
        // with the right port; TCP needs the exact address.
        const bool own_end = m->id.idiag_sport == own_port &&
                             (memcmp(src, own_addr, 16) == 0 || (!tcp && memcmp(src, none, 16) == 0));
        const bool far_end = tcp ? m->id.idiag_dport == far_port && memcmp(dst, far_addr, 16) == 0
                                 : (m->id.idiag_dport == far_port && memcmp(dst, far_addr, 16) == 0) ||
                                       (m->id.idiag_dport == 0 && memcmp(dst, none, 16) == 0);
        if (!own_end || !far_end || (tcp && (m->idiag_state == TCP_LISTEN || m->idiag_state == TCP_TIME_WAIT)))
            return ENOENT;
        *uid = (uid_t)m->idiag_uid;
        return 0;
    }
}

} // namespace

// The socket sought is the peer's, so peer is passed as its own end and local as the far one. An
// owner is found only when the peer's socket is on this host.
int sysutl_tcp_peer_owner(const struct sockaddr *peer, const struct sockaddr *local, uid_t *uid)
{
    return diag_owner(IPPROTO_TCP, peer, local, uid);
}

int sysutl_udp_peer_owner(const struct sockaddr *peer, const struct sockaddr *local, uid_t *uid)
{
    return diag_owner(IPPROTO_UDP, peer, local, uid);
}

int sysutl_move_new_fd(int fd)
{
    if (fd < 0 || fd >= SYSUTL_FD_STDIO_LIMIT - 1) return fd;
    int moved = sysutl_dup_for_stdio(fd);
    if (moved < 0) {
        // close may change errno, which should still tell why the move failed.
        int e = errno;
        close(fd);
        errno = e;
    }
    return moved;
}

int sysutl_fd_set_popcount(const ks_fdset_t *set, int nbits)
{
    if (nbits <= 0) return 0;
    // Counts whole 32-bit words: nbits of 33 gives (33 + 31) / 32 = 2 words, so bits set beyond
    // nbits in the last word count too and the caller has to keep them clear.
    int words = (nbits + 31) / 32;
    if (words > KS_FD_SET_WORDS) words = KS_FD_SET_WORDS;
    int n = 0;
    for (int w = 0; w < words; w++) {
        const uint32_t v = set->bits[w];
        n += onesperbyte[v & 0xff] + onesperbyte[(v >> 8) & 0xff] + onesperbyte[(v >> 16) & 0xff] +
             onesperbyte[v >> 24];
    }
    return n;
}

long sysutl_get_max_fds(void)
{
    {
        vlthread_locked lock(&sysutl_crit);
        struct rlimit64 rl;
        if (getrlimit64(RLIMIT_NOFILE, &rl) == 0) {
            // Records the soft limit as found, before this call changes it; an unlimited or huge
            // value is stored as INT32_MAX.
            proc_fds_limit = rl.rlim_cur > (rlim64_t)INT32_MAX ? INT32_MAX : (int)rl.rlim_cur;
            if (rl.rlim_cur != SYSUTL_FD_TARGET_LIMIT) {
                // Moves the soft limit to the target, up or down, but not past the hard limit,
                // which an ordinary process cannot raise.
                rl.rlim_cur = rl.rlim_max < (rlim64_t)SYSUTL_FD_TARGET_LIMIT ? rl.rlim_max
                                                                            : (rlim64_t)SYSUTL_FD_TARGET_LIMIT;
                (void)setrlimit64(RLIMIT_NOFILE, &rl);
            }
        }
    }
    return sysconf(_SC_OPEN_MAX);
}

int sysutl_get_proc_fds(int *out)
{
    vlthread_locked lock(&sysutl_crit);
    *out = proc_fds_limit;
    return 0;
}

int sysutl_get_host_domain_name(char **domain)
{
    // Once set, the pointer is not replaced, so readers may skip the lock. The acquire load pairs
    // with the release store below and makes the text itself visible.
    char *d = __atomic_load_n(&host_domain, __ATOMIC_ACQUIRE);
    if (d != nullptr) {
        *domain = d;
        return 0;
    }
    char buf[256];
    if (getdomainname(buf, sizeof buf) != 0) return 1;
    buf[sizeof buf - 1] = '\0';
    // Linux reports an unset NIS domain as "(none)".
    if (buf[0] == '\0' || strcmp(buf, "(none)") == 0) return 1;
    vlthread_locked lock(&sysutl_crit);
    // Another thread may have stored its copy since the first test; the first one wins, so callers
    // share one pointer.
    if (host_domain == nullptr) {
        char *copy = strdup(buf);
        if (copy == nullptr) return 1;
        __atomic_store_n(&host_domain, copy, __ATOMIC_RELEASE);
    }
    *domain = host_domain;
    return 0;
}

uint32_t sysutl_sock_port_uniquifier(void)
{
    struct timeval tv;
    date_get_timeval(&tv);
    // Microseconds since the epoch cut to 32 bits, so values repeat after about 71.6 minutes: 5000
    // s and 7 us make 5000000007, which becomes 705032711.
    return (uint32_t)((uint64_t)tv.tv_sec * 1000000u + (uint64_t)tv.tv_usec);
}

int sysutl_parse_ipv4_list(const char *text, int allow_any, size_t max, std::vector<struct in_addr> *out,
                           const char **why)
{
    out->clear();
    const auto refuse = [&](const char *what) {
        *why = what;
        out->clear();
        return 1;
    };
    const std::string all = text != nullptr ? text : "";
    size_t from = 0;
    for (;;) {
        const size_t comma = all.find(',', from);
        std::string item = all.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        item.erase(0, item.find_first_not_of(" \t"));
        item.erase(item.find_last_not_of(" \t") + 1);
        struct in_addr a{};
        if (allow_any && item == "*") {
            a.s_addr = htonl(INADDR_ANY);
        } else if (item.empty() || inet_pton(AF_INET, item.c_str(), &a) != 1 || a.s_addr == htonl(INADDR_ANY)) {
            return refuse(item.empty() ? "an empty address" : "not an IPv4 address");
        }
        // Looking at the first entry is enough: once * is in the list, nothing else gets in.
        if (!out->empty() && (a.s_addr == htonl(INADDR_ANY) || out->front().s_addr == htonl(INADDR_ANY)))
            return refuse("* stands alone");
        for (const struct in_addr &b : *out)
            if (b.s_addr == a.s_addr)
                return refuse("an address named twice");
        if (out->size() == max) {
            // The text has to outlive this call, and a thread-local buffer keeps threads apart; it
            // is good until the thread's next refusal of this kind.
            static thread_local char more[64];
            snprintf(more, sizeof more, "more addresses than a server listens on (%zu)", max);
            return refuse(more);
        }
        out->push_back(a);
        if (comma == std::string::npos)
            return 0;
        from = comma + 1;
    }
}
