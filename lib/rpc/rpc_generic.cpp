// Transport and address helpers: socket kinds and network ids, buffer sizes,
// netconfig walks, universal addresses, the descriptor-table size, warnings,
// find-first-set and anonymous-port binding.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "lib/rpc/ks_rpc_int.h"

namespace {

// Translates between the ways a transport is named: a socket descriptor, a netconfig entry, a
// network id, a semantics value and a universal address. One constant table ties network ids to
// address family and protocol, another ties type names to the filters of a netconfig walk. A walk
// is opened with __ks_rpc_setconf, stepped with __ks_rpc_getconf until it gives null, and closed
// with __ks_rpc_endconf, which frees its handle. The remaining helpers stand alone: buffer sizes,
// descriptor limits, warnings on stderr and binding.
constexpr unsigned KS_RPC_MAXSIZE = 262144;

// The network ids the runtime can open sockets for.
struct netid_row {
    const char *netid;
    int af;
    int proto;
};
constexpr netid_row na_cvt[] = {
    {"udp", AF_INET, IPPROTO_UDP},
    {"tcp", AF_INET, IPPROTO_TCP},
    {"udp6", AF_INET6, IPPROTO_UDP},
    {"tcp6", AF_INET6, IPPROTO_TCP},
};

// Network types of the netconfig walks.
enum nettype_t {
    // The result for an unknown type name; __ks_rpc_setconf turns it into a null handle, so no
    // walk carries it.
    NT_NONE = 0,
    NT_NETPATH = 1,
    NT_VISIBLE = 2,
    NT_CIRCUIT_V = 3,
    NT_DATAGRAM_V = 4,
    NT_CIRCUIT_N = 5,
    NT_DATAGRAM_N = 6,
    NT_TCP = 7,
    NT_UDP = 8,
};

struct nettype_row {
    const char *name;
    nettype_t type;
};
constexpr nettype_row nettypes[] = {
    {"netpath", NT_NETPATH},       {"visible", NT_VISIBLE},       {"circuit_v", NT_CIRCUIT_V},
    {"datagram_v", NT_DATAGRAM_V}, {"circuit_n", NT_CIRCUIT_N}, {"datagram_n", NT_DATAGRAM_N},
    {"tcp", NT_TCP},               {"udp", NT_UDP},
};

// A null or empty name means the netpath walk, not an error. Names are compared without regard to
// case.
nettype_t getnettype(const char *nettype)
{
    if (nettype == nullptr || nettype[0] == '\0') return NT_NETPATH;
    for (const auto &r : nettypes)
        if (strcasecmp(nettype, r.name) == 0) return r.type;
    return NT_NONE;
}

// An open netconfig walk.
struct conf_handle {
    nettype_t type;
    void *handle; // from setnetconfig or setnetpath
    // Tells which library family the handle belongs to. Stepping and closing must use the same
    // family that opened it.
    bool netpath;
};

bool is_inet_family(const char *fmly) { return strcmp(fmly, NC_INET) == 0 || strcmp(fmly, NC_INET6) == 0; }

} // namespace

// Size 0 picks a default by protocol. A negative size, or one above KS_RPC_MAXSIZE, becomes that
// maximum: 5000 stays 5000, while 300000 and -1 both give 262144.
unsigned __ks_rpc_get_t_size(int family, int protocol, int size)
{
    (void)family;
    if (size == 0) {
        switch (protocol) {
        case IPPROTO_TCP:
            return 8192;
        case IPPROTO_UDP:
            return 8800;
        default:
            return 9000;
        }
    }
    if (size < 0 || (unsigned)size > KS_RPC_MAXSIZE) return KS_RPC_MAXSIZE;
    return (unsigned)size;
}

unsigned __ks_rpc_get_a_size(int family)
{
    switch (family) {
    case AF_INET:
        return sizeof(struct sockaddr_in);
    case AF_INET6:
        return sizeof(struct sockaddr_in6);
    default:
        return 1024;
    }
}

// The protocol is inferred from the socket's type and is 0 for AF_UNIX. The output is written only
// after every query has succeeded, so a FALSE return leaves it untouched.
bool_t __ks_rpc_fd2sockinfo(int fd, __ks_rpc_sockinfo *sip)
{
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&ss), &len) < 0) return FALSE;
    int type;
    socklen_t tlen = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) < 0) return FALSE;
    int proto;
    if (ss.ss_family == AF_UNIX)
        proto = 0;
    else if (type == SOCK_STREAM)
        proto = IPPROTO_TCP;
    else if (type == SOCK_DGRAM)
        proto = IPPROTO_UDP;
    else
        return FALSE;
    sip->si_af = ss.ss_family;
    sip->si_proto = proto;
    sip->si_socktype = type;
    // This is the length the kernel reported for the bound address, whereas
    // __ks_rpc_nconf2sockinfo stores the size of the family's structure.
    sip->si_alen = (int)len;
    return TRUE;
}

bool_t __ks_rpc_nconf2sockinfo(const struct netconfig *nconf, __ks_rpc_sockinfo *sip)
{
    if (nconf == nullptr || nconf->nc_netid == nullptr) return FALSE;
    for (const auto &r : na_cvt) {
        if (strcmp(r.netid, nconf->nc_netid) != 0) continue;
        // The table gives family and protocol, but the socket type comes from the entry's own
        // semantics; unknown semantics fail the whole conversion.
        const int type = __ks_rpc_seman2socktype((int)nconf->nc_semantics);
        if (type == -1) return FALSE;
        sip->si_af = r.af;
        sip->si_proto = r.proto;
        sip->si_socktype = type;
        sip->si_alen = (int)__ks_rpc_get_a_size(r.af);
        return TRUE;
    }
    return FALSE;
}

// The caller owns the descriptor. -1 stands both for an entry that cannot be converted and for a
// failed socket call.
int __ks_rpc_nconf2fd(const struct netconfig *nconf)
{
    __ks_rpc_sockinfo si;
    if (!__ks_rpc_nconf2sockinfo(nconf, &si)) return -1;
    return socket(si.si_af, si.si_socktype, si.si_proto);
}

// netid may be null when only the yes or no matters. The string handed out belongs to the constant
// table and must not be freed. An AF_UNIX socket matches no row.
bool_t __ks_rpc_sockinfo2netid(const __ks_rpc_sockinfo *sip, const char **netid)
{
    for (const auto &r : na_cvt)
        if (r.af == sip->si_af && r.proto == sip->si_proto) {
            if (netid != nullptr) *netid = r.netid;
            return TRUE;
        }
    return FALSE;
}

int __ks_rpc_seman2socktype(int semantics)
{
    switch (semantics) {
    case NC_TPI_CLTS:
        return SOCK_DGRAM;
    case NC_TPI_COTS:
    case NC_TPI_COTS_ORD:
        return SOCK_STREAM;
    case NC_TPI_RAW:
        return SOCK_RAW;
    default:
        return -1;
    }
}

// Not an exact inverse of __ks_rpc_seman2socktype: NC_TPI_COTS becomes SOCK_STREAM, which comes
// back as NC_TPI_COTS_ORD.
int __ks_rpc_socktype2seman(int socktype)
{
    switch (socktype) {
    case SOCK_DGRAM:
        return NC_TPI_CLTS;
    case SOCK_STREAM:
        return NC_TPI_COTS_ORD;
    case SOCK_RAW:
        return NC_TPI_RAW;
    default:
        return -1;
    }
}

// Bound means a nonzero port, whatever the address is. A failed query and any family other than
// the two IP ones count as not bound.
bool_t __ks_rpc_sockisbound(int fd)
{
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&ss), &len) < 0) return FALSE;
    switch (ss.ss_family) {
    case AF_INET:
        return reinterpret_cast<struct sockaddr_in *>(&ss)->sin_port != 0 ? TRUE : FALSE;
    case AF_INET6:
        return reinterpret_cast<struct sockaddr_in6 *>(&ss)->sin6_port != 0 ? TRUE : FALSE;
    default:
        return FALSE;
    }
}

// Walks the database once per thread to learn two network ids, then looks the wanted one up afresh
// on each call. The entry returned is the caller's, to be released with freenetconfigent. Names
// must be exactly "tcp" or "udp" in lower case, unlike in getnettype; others give null.
struct netconfig *__ks_rpc_getconfip(const char *nettype)
{
    // The network ids of the IPv4 "tcp" and "udp" entries, found once per thread.
    thread_local bool looked = false;
    thread_local std::string netid_tcp, netid_udp;
    if (!looked) {
        void *h = setnetconfig();
        if (h == nullptr) {
            ks_warnx("rpc: failed to open " NETCONFIG);
            return nullptr;
        }
        // Set only once the database has opened, so a failed open is tried again on the next call.
        looked = true;
        struct netconfig *nc;
        while ((nc = getnetconfig(h)) != nullptr) {
            if (strcmp(nc->nc_protofmly, NC_INET) != 0) continue;
            // The ids are copied into strings because the entries go away with endnetconfig. If
            // several entries match, the last one wins.
            if (strcmp(nc->nc_proto, NC_TCP) == 0)
                netid_tcp = nc->nc_netid;
            else if (strcmp(nc->nc_proto, NC_UDP) == 0)
                netid_udp = nc->nc_netid;
        }
        endnetconfig(h);
    }
    const std::string *netid = nullptr;
    if (nettype != nullptr && strcmp(nettype, "tcp") == 0)
        netid = &netid_tcp;
    else if (nettype != nullptr && strcmp(nettype, "udp") == 0)
        netid = &netid_udp;
    if (netid == nullptr || netid->empty()) return nullptr;
    return getnetconfigent(netid->c_str());
}

void *__ks_rpc_setconf(const char *nettype)
{
    const nettype_t type = getnettype(nettype);
    if (type == NT_NONE) return nullptr;
    auto *h = static_cast<conf_handle *>(calloc(1, sizeof(conf_handle)));
    if (h == nullptr) return nullptr;
    h->type = type;
    // These three types follow the NETPATH selection; the others, "tcp" and "udp" included, walk
    // the whole database.
    h->netpath = type == NT_NETPATH || type == NT_CIRCUIT_N || type == NT_DATAGRAM_N;
    h->handle = h->netpath ? setnetpath() : setnetconfig();
    if (h->handle == nullptr) {
        ks_warnx("rpc: failed to open " NETCONFIG);
        free(h);
        return nullptr;
    }
    return h;
}

// Returns the next entry that passes the handle's filter, or null at the end. The entry belongs to
// the walk: it must not be freed, nor used after __ks_rpc_endconf.
struct netconfig *__ks_rpc_getconf(void *vhandle)
{
    auto *h = static_cast<conf_handle *>(vhandle);
    if (h == nullptr) return nullptr;
    for (;;) {
        struct netconfig *nc = h->netpath ? getnetpath(h->handle) : getnetconfig(h->handle);
        if (nc == nullptr) return nullptr;
        // Raw and unknown semantics are dropped for every type, netpath included. After this,
        // anything that is not NC_TPI_CLTS is a connection transport, which the circuit flag
        // relies on.
        if (nc->nc_semantics != NC_TPI_CLTS && nc->nc_semantics != NC_TPI_COTS &&
            nc->nc_semantics != NC_TPI_COTS_ORD)
            continue;
        const bool visible = (nc->nc_flag & NC_VISIBLE) != 0;
        const bool circuit = nc->nc_semantics != NC_TPI_CLTS;
        switch (h->type) {
        case NT_NETPATH:
            return nc;
        case NT_VISIBLE:
            if (visible) return nc;
            break;
        case NT_CIRCUIT_V:
            if (visible && circuit) return nc;
            break;
        case NT_DATAGRAM_V:
            if (visible && !circuit) return nc;
            break;
        case NT_CIRCUIT_N:
            if (circuit) return nc;
            break;
        case NT_DATAGRAM_N:
            if (!circuit) return nc;
            break;
        case NT_TCP:
            // Both IP families pass, so a "tcp" walk can yield an IPv4 and an IPv6 entry.
            if (circuit && is_inet_family(nc->nc_protofmly) && strcmp(nc->nc_proto, NC_TCP) == 0) return nc;
            break;
        case NT_UDP:
            if (!circuit && is_inet_family(nc->nc_protofmly) && strcmp(nc->nc_proto, NC_UDP) == 0) return nc;
            break;
        default:
            return nullptr;
        }
    }
}

void __ks_rpc_endconf(void *vhandle)
{
    auto *h = static_cast<conf_handle *>(vhandle);
    if (h == nullptr) return;
    if (h->netpath)
        endnetpath(h->handle);
    else
        endnetconfig(h->handle);
    free(h);
}

// Goes from descriptor to socket info to network id to database entry, and gives null as soon as
// one step fails. The caller releases the entry with freenetconfigent.
struct netconfig *__ks_rpcgettp(int fd)
{
    __ks_rpc_sockinfo si;
    const char *netid;
    if (!__ks_rpc_fd2sockinfo(fd, &si) || !__ks_rpc_sockinfo2netid(&si, &netid)) return nullptr;
    return getnetconfigent(netid);
}

// Copies the scope id from the known address when both are link-local or both site-local, since
// such an IPv6 address is ambiguous without its interface. The result is 1 on every path, so it
// does not tell whether anything changed.
int __ks_rpc_fixup_addr(struct netbuf *newaddr, const struct netbuf *known)
{
    if (newaddr == nullptr || known == nullptr || newaddr->len < sizeof(struct sockaddr_in6) ||
        known->len < sizeof(struct sockaddr_in6))
        return 1;
    auto *n6 = static_cast<struct sockaddr_in6 *>(newaddr->buf);
    const auto *k6 = static_cast<const struct sockaddr_in6 *>(known->buf);
    if (n6->sin6_family != AF_INET6 || k6->sin6_family != AF_INET6) return 1;
    if ((IN6_IS_ADDR_LINKLOCAL(&n6->sin6_addr) && IN6_IS_ADDR_LINKLOCAL(&k6->sin6_addr)) ||
        (IN6_IS_ADDR_SITELOCAL(&n6->sin6_addr) && IN6_IS_ADDR_SITELOCAL(&k6->sin6_addr)))
        n6->sin6_scope_id = k6->sin6_scope_id;
    return 1;
}

// Writes the host, then the port as two decimal bytes, high byte first: port 2049 is 8 * 256 + 1
// and gives the suffix ".8.1". An IPv6 scope id is not part of the text. The caller frees the
// string.
char *ks_taddr2uaddr(const struct netconfig *nconf, const struct netbuf *addr)
{
    if (nconf == nullptr || addr == nullptr || addr->buf == nullptr) return nullptr;
    char host[INET6_ADDRSTRLEN];
    unsigned port;
    if (strcmp(nconf->nc_protofmly, NC_INET) == 0) {
        if (addr->len < sizeof(struct sockaddr_in)) return nullptr;
        const auto *sin = static_cast<const struct sockaddr_in *>(addr->buf);
        if (inet_ntop(AF_INET, &sin->sin_addr, host, sizeof host) == nullptr) return nullptr;
        port = ntohs(sin->sin_port);
    } else if (strcmp(nconf->nc_protofmly, NC_INET6) == 0) {
        if (addr->len < sizeof(struct sockaddr_in6)) return nullptr;
        const auto *sin6 = static_cast<const struct sockaddr_in6 *>(addr->buf);
        if (inet_ntop(AF_INET6, &sin6->sin6_addr, host, sizeof host) == nullptr) return nullptr;
        port = ntohs(sin6->sin6_port);
    } else {
        return nullptr;
    }
    char text[INET6_ADDRSTRLEN + 16];
    snprintf(text, sizeof text, "%s.%u.%u", host, (port >> 8) & 0xff, port & 0xff);
    return strdup(text);
}

// Parses from the end, since the host part may hold dots itself: the last two numbers are the port
// and everything before them is the host. On success the caller owns two allocations, the netbuf
// and its buf.
struct netbuf *ks_uaddr2taddr(const struct netconfig *nconf, const char *uaddr)
{
    if (nconf == nullptr || uaddr == nullptr) return nullptr;
    const char *lo = strrchr(uaddr, '.');
    if (lo == nullptr || lo == uaddr) return nullptr;
    const char *hi = lo - 1;
    while (hi > uaddr && *hi != '.') hi--;
    if (*hi != '.') return nullptr;
    char *end;
    const unsigned long p_lo = strtoul(lo + 1, &end, 10);
    // The low byte must have digits, run to the end of the string and fit in 8 bits.
    if (*end != '\0' || end == lo + 1 || p_lo > 255) return nullptr;
    const unsigned long p_hi = strtoul(hi + 1, &end, 10);
    // The high byte must stop exactly at the last dot. With a tail of ".8.1" the two values 8 and
    // 1 then join to (8 << 8) | 1 = 2049.
    if (end != lo || end == hi + 1 || p_hi > 255) return nullptr;
    const std::string host(uaddr, (size_t)(hi - uaddr));
    const uint16_t port = htons((uint16_t)((p_hi << 8) | p_lo));

    auto *nb = static_cast<struct netbuf *>(calloc(1, sizeof(struct netbuf)));
    if (nb == nullptr) return nullptr;
    if (strcmp(nconf->nc_protofmly, NC_INET) == 0) {
        auto *sin = static_cast<struct sockaddr_in *>(calloc(1, sizeof(struct sockaddr_in)));
        // inet_pton fills in the address alone; the other fields rely on calloc's zeros or are set
        // below.
        if (sin != nullptr && inet_pton(AF_INET, host.c_str(), &sin->sin_addr) == 1) {
            sin->sin_family = AF_INET;
            sin->sin_port = port;
            nb->buf = sin;
            nb->len = nb->maxlen = sizeof *sin;
            return nb;
        }
        free(sin);
    } else if (strcmp(nconf->nc_protofmly, NC_INET6) == 0) {
        auto *sin6 = static_cast<struct sockaddr_in6 *>(calloc(1, sizeof(struct sockaddr_in6)));
        if (sin6 != nullptr && inet_pton(AF_INET6, host.c_str(), &sin6->sin6_addr) == 1) {
            sin6->sin6_family = AF_INET6;
            sin6->sin6_port = port;
            nb->buf = sin6;
            nb->len = nb->maxlen = sizeof *sin6;
            return nb;
        }
        free(sin6);
    }
    // Reached for an unsupported family, a host that does not parse, or a failed address
    // allocation; the address itself is already freed.
    free(nb);
    return nullptr;
}

// Worked out on the first call and then fixed, so later changes of the limit are not seen. An
// unknown limit, or one too large for an int, gives 32.
int ks_rpc_dtablesize(void)
{
    static const int size = [] {
        const long n = sysconf(_SC_OPEN_MAX);
        return n > 0 && n < 0x7fffffff ? (int)n : 32;
    }();
    return size;
}

// Uses the hard limit, up to which the process may still raise its soft one. An unlimited value
// falls back to ks_rpc_dtablesize, and a larger one than an int holds is capped. This too is
// computed only once.
int __ks_rpc_dtbsize(void)
{
    static const int size = [] {
        struct rlimit rl;
        if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 32;
        if (rl.rlim_max == RLIM_INFINITY) return ks_rpc_dtablesize();
        return rl.rlim_max > 0x7fffffff ? 0x7fffffff : (int)rl.rlim_max;
    }();
    return size;
}

// Keeps errno across the output calls, so a caller can warn first and still report the original
// error.
void ks_warnx(const char *fmt, ...)
{
    const int saved = errno;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
    errno = saved;
}

void ks_warn(const char *fmt, ...)
{
    const int saved = errno;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    // Uses the errno saved on entry, because the print above may have changed it.
    fprintf(stderr, ":%s\n", strerror(saved));
    errno = saved;
}

// Counts bits from 1, with 0 for no bit set: 8 has three trailing zeros and gives 4. Zero needs
// its own case because __builtin_ctz is undefined for it.
int ks_ffs(uint32_t word) { return word == 0 ? 0 : __builtin_ctz(word) + 1; }

// Binds to the given address, or with null to the wildcard address and port 0 of the socket's own
// family, which lets the kernel choose the port. The port chosen is not returned; getsockname
// tells it.
int ks_bindresvport_sa(int sd, struct sockaddr *sa)
{
    struct sockaddr_storage ss;
    if (sa == nullptr) {
        memset(&ss, 0, sizeof ss);
        socklen_t len = sizeof ss;
        if (getsockname(sd, reinterpret_cast<struct sockaddr *>(&ss), &len) < 0) return -1;
        const sa_family_t family = ss.ss_family;
        // Only the family is kept. Without the clearing, an address or port the socket already has
        // would be passed to bind.
        memset(&ss, 0, sizeof ss);
        ss.ss_family = family;
        sa = reinterpret_cast<struct sockaddr *>(&ss);
    }
    socklen_t salen;
    // The length must match the family, as the storage behind sa may be larger than the address in
    // it.
    switch (sa->sa_family) {
    case AF_INET:
        salen = sizeof(struct sockaddr_in);
        break;
    case AF_INET6:
        salen = sizeof(struct sockaddr_in6);
        break;
    default:
        errno = EPFNOSUPPORT;
        return -1;
    }
    return bind(sd, sa, salen);
}

// A null sin is passed through, and the socket's own family then decides the address, so an IPv6
// socket works in that case too.
int ks_bindresvport(int sd, struct sockaddr_in *sin)
{
    return ks_bindresvport_sa(sd, reinterpret_cast<struct sockaddr *>(sin));
}
