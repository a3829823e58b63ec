// Hosts, socket addresses, descriptors, the descriptor limit, RPC client
// creators, the umask state, file sync and the NFS directory flush.
//
// Tests named ChildOnly* run only inside a child process started by a parent test.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/fsuid.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "lib/rpc/ks_tirpc.h"

#include "lib/ks/cred/sysutl.h"
#include "lib/rpc/sysutl_clnt.h"
#include "lib/rpc/ks_clnt.h"
#include "tests/ks/cred/cred_child.h"
#include "tests/rpc/rpcwire.h"
#include "tests/support/testutil.h"

namespace {

// The port is given in host order and stored in network order, so tests can write 2049 and compare
// against htons(2049). The text must be a valid dotted address, because inet_pton's result is not
// looked at and a bad text would leave 0.0.0.0. The memset also clears the padding, so two
// addresses built alike are alike byte for byte.
struct sockaddr_in v4(const char *addr, uint16_t port)
{
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr, &a.sin_addr);
    return a;
}

// The IPv6 counterpart of v4. Flow information and scope id stay zero from the memset; a test that
// needs another value sets the field on the returned copy.
struct sockaddr_in6 v6(const char *addr, uint16_t port)
{
    struct sockaddr_in6 a;
    memset(&a, 0, sizeof a);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, addr, &a.sin6_addr);
    return a;
}

// The two overloads follow the constness of the argument, so a test can pass the address of any
// socket address type and get a read-only or a writable view without a cast of its own.
const struct sockaddr *sa(const void *p) { return static_cast<const struct sockaddr *>(p); }
struct sockaddr *sa(void *p) { return static_cast<struct sockaddr *>(p); }

// The std::string is built from the returned text while buf still exists, so the result stays
// valid after the function returns.
std::string to_str(const void *a)
{
    char buf[300];
    return sysutl_sockaddr_to_str(sa(a), sizeof buf, buf);
}

using credtest::is_child;

// Gives exactly 0 or 1, so the result can be compared with the on/off value a test has set. The
// descriptor must be open: for a closed one fcntl returns -1, whose bits include FD_CLOEXEC, and
// the answer would be 1.
int cloexec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// F_GETFD changes nothing and fails on a number that names no open descriptor, so this can be
// asked of any number, including one just closed.
bool fd_open(int fd) { return fcntl(fd, F_GETFD) >= 0; }

// A listening TCP socket on 127.0.0.1 and its address.
int tcp_listener(struct sockaddr_in *addr)
{
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    *addr = v4("127.0.0.1", 0);
    socklen_t len = sizeof *addr;
    // Port 0 lets the kernel choose a free port, and getsockname writes the chosen one back into
    // addr, so the caller can connect to it at once. The backlog lets a connect from the same
    // thread complete before anyone calls accept; the tests below connect first and accept
    // afterwards.
    if (bind(l, sa(addr), sizeof *addr) != 0 || listen(l, 8) != 0 || getsockname(l, sa(addr), &len) != 0) return -1;
    return l;
}

// Whether numeric look-ups of the family pass AI_ADDRCONFIG on this host.
bool addrconfig_ok(const char *numeric)
{
    struct addrinfo hints, *list = nullptr;
    memset(&hints, 0, sizeof hints);
    // AI_NUMERICHOST keeps the look-up away from name services, so only the address family
    // decides. With AI_ADDRCONFIG a family is answered only if the host has an address of it
    // configured, and loopback addresses do not count.
    hints.ai_flags = AI_NUMERICHOST | AI_ADDRCONFIG;
    if (getaddrinfo(numeric, nullptr, &hints, &list) != 0) return false;
    freeaddrinfo(list);
    return true;
}

// Holds an environment variable for one scope. The destructor removes the variable instead of
// putting an earlier value back, so after the scope it is unset whatever it held before.
struct EnvGuard {
    std::string name;
    EnvGuard(const char *n, const char *value) : name(n) { setenv(n, value, 1); }
    ~EnvGuard() { unsetenv(name.c_str()); }
};

} // namespace

// --- Socket addresses -------------------------------------------------------------------

TEST(SysutlAddr, FamiliesSizesAndPorts)
{
    auto a4 = v4("10.0.0.1", 2049);
    auto a6 = v6("::1", 80);
    struct sockaddr_un un;
    memset(&un, 0, sizeof un);
    un.sun_family = AF_UNIX;

    // The size depends on the family alone: 16 bytes for IPv4, the full sockaddr_in6 for IPv6, and
    // 0 for a family that is not an internet one. The port calls and the copy below report the
    // same unsupported family by returning 1.
    EXPECT_EQ(sysutl_sockaddr_size(sa(&a4)), 16);
    EXPECT_EQ(sysutl_sockaddr_size(sa(&a6)), (int)sizeof(struct sockaddr_in6));
    EXPECT_EQ(sysutl_sockaddr_size(sa(&un)), 0);

    uint16_t port = 0;
    EXPECT_EQ(sysutl_sockaddr_get_port(sa(&a4), &port), 0);
    EXPECT_EQ(port, htons(2049)) << "ports stay in network order";
    EXPECT_EQ(sysutl_sockaddr_set_port(sa(&a6), htons(8080)), 0);
    EXPECT_EQ(ntohs(a6.sin6_port), 8080);
    EXPECT_EQ(sysutl_sockaddr_set_port(sa(&un), 1), 1);
    EXPECT_EQ(sysutl_sockaddr_get_port(sa(&un), &port), 1);

    struct sockaddr_storage st;
    // The storage starts with a non-zero pattern, so the equality below can only come from bytes
    // the copy has written, not from memory that was already zero.
    memset(&st, 0x5a, sizeof st);
    EXPECT_EQ(sysutl_copy_sockaddr(sa(&st), sa(&a4)), 0);
    EXPECT_EQ(sysutl_sockaddr_equal(sa(&st), sa(&a4)), 1);
    EXPECT_EQ(sysutl_copy_sockaddr(sa(&st), sa(&un)), 1);

    // Same host, other port: the full comparison says different and the host comparison says
    // equal. Addresses of two families never match here, and an AF_UNIX address does not even
    // equal itself, since the comparison knows only the internet families.
    auto b4 = v4("10.0.0.1", 7);
    EXPECT_EQ(sysutl_sockaddr_equal(sa(&a4), sa(&b4)), 0);
    EXPECT_EQ(sysutl_sockaddr_host_equal(sa(&a4), sa(&b4)), 1) << "ports ignored";
    auto c4 = v4("10.0.0.2", 2049);
    EXPECT_EQ(sysutl_sockaddr_host_equal(sa(&a4), sa(&c4)), 0);
    EXPECT_EQ(sysutl_sockaddr_host_equal(sa(&a4), sa(&a6)), 0);
    EXPECT_EQ(sysutl_sockaddr_equal(sa(&un), sa(&un)), 0);

    struct sockaddr_storage any;
    // The same storage is used for three initialisations without being cleared in between, so each
    // must write the address and the port itself. A port left over from the pattern would show up
    // after the colon instead of 0.
    memset(&any, 0x5a, sizeof any);
    ASSERT_EQ(sysutl_sockaddr_any_init(AF_INET6, sa(&any)), 0);
    EXPECT_EQ(to_str(&any), "[::]:0");
    ASSERT_EQ(sysutl_sockaddr_loopback_init(AF_INET, sa(&any)), 0);
    EXPECT_EQ(to_str(&any), "[127.0.0.1]:0");
    ASSERT_EQ(sysutl_sockaddr_loopback_init(AF_INET6, sa(&any)), 0);
    EXPECT_EQ(to_str(&any), "[::1]:0");
    EXPECT_EQ(sysutl_sockaddr_any_init(AF_UNIX, sa(&any)), 1);

    // The numbers are 1 for IPv4, 2 for IPv6 and 0 for none, and they index ks_addrfamily_names,
    // whose entry 0 is a null pointer. Code that prints a family name has to handle 0 before using
    // the entry as text.
    EXPECT_EQ(sysutl_sa_family_to_ks_addrfamily(AF_INET), 1);
    EXPECT_EQ(sysutl_sa_family_to_ks_addrfamily(AF_INET6), 2);
    EXPECT_EQ(sysutl_sa_family_to_ks_addrfamily(AF_UNIX), 0);
    EXPECT_EQ(sysutl_ks_addrfamily_to_sa_family(2), AF_INET6);
    EXPECT_EQ(sysutl_ks_addrfamily_to_sa_family(7), 0);
    EXPECT_EQ(ks_addrfamily_names[0], nullptr);
    EXPECT_STREQ(ks_addrfamily_names[1], "IPv4");
    EXPECT_STREQ(ks_addrfamily_names[2], "IPv6");
}

TEST(SysutlAddr, V4MappedAndTexts)
{
    auto m = v6("::ffff:10.0.0.1", 0);
    // Without the ffff group this is not a mapped address, yet sysutl_get_v4mapped_addr still
    // hands out its last four bytes, 10 to 1. That call refuses an IPv4 address but does not check
    // the mapped prefix; a caller that cares must ask sysutl_is_addr_v4mapped first.
    auto n = v6("::10.0.0.1", 0);
    EXPECT_EQ(sysutl_is_addr_v4mapped(sa(&m)), 1);
    EXPECT_EQ(sysutl_is_addr_v4mapped(sa(&n)), 0);
    uint8_t last[4];
    ASSERT_EQ(sysutl_get_v4mapped_addr(sa(&n), last), 0);
    EXPECT_EQ(last[0], 10);
    EXPECT_EQ(last[3], 1);
    auto a4 = v4("10.0.0.1", 0);
    EXPECT_EQ(sysutl_get_v4mapped_addr(sa(&a4), last), 1);

    // The target starts as a complete address of another kind, so the test shows that all sixteen
    // address bytes are replaced while port and flow information survive. A caller that starts
    // from an empty sockaddr_in6 must therefore set the port itself.
    auto target = v6("fe80::1", 1234);
    target.sin6_flowinfo = 77;
    ASSERT_EQ(sysutl_set_ipv4_as_ipv6mapped(sa(&a4), sa(&target)), 0);
    EXPECT_EQ(sysutl_is_addr_v4mapped(sa(&target)), 1);
    EXPECT_EQ(ntohs(target.sin6_port), 1234) << "port untouched";
    EXPECT_EQ(target.sin6_flowinfo, 77u);
    EXPECT_EQ(to_str(&target), "[::ffff:10.0.0.1]:1234");

    auto nfs = v4("10.0.0.1", 2049);
    EXPECT_EQ(to_str(&nfs), "[10.0.0.1]:2049");
    char small[8];
    // The text is cut to fit: eight bytes hold the seven characters "[10.0.0" and the terminating
    // null.
    EXPECT_STREQ(sysutl_sockaddr_to_str(sa(&nfs), sizeof small, small), "[10.0.0");
    struct sockaddr_un un;
    memset(&un, 0, sizeof un);
    un.sun_family = AF_UNIX;
    EXPECT_EQ(to_str(&un), "<unresolvable address>");

    char host[64] = "untouched", serv[16];
    // For a family it cannot print the call returns 1 and leaves the host buffer as it was, so a
    // caller must not read the buffer without checking the result.
    EXPECT_EQ(sysutl_host_numeric(sa(&un), sizeof host, host, sizeof serv, serv), 1);
    EXPECT_STREQ(host, "untouched");
    EXPECT_EQ(sysutl_host_numeric(sa(&nfs), sizeof host, host, sizeof serv, serv), 0);
    EXPECT_STREQ(host, "10.0.0.1");
    EXPECT_STREQ(serv, "2049");
    char tiny[4];
    EXPECT_EQ(sysutl_host_numeric(sa(&nfs), sizeof tiny, tiny, sizeof serv, serv), 1) << "host buffer too small";
    EXPECT_STREQ(tiny, "<un");

    // The fields are the buffer's capacity, the length in use and the pointer, so the netbuf
    // describes the IPv4 address in place and nfs must outlive it.
    struct netbuf nb = {sizeof nfs, sizeof nfs, &nfs};
    char buf[64];
    EXPECT_STREQ(sysutl_netbuf_to_str(&nb, sizeof buf, buf), "[10.0.0.1]:2049");
}

// --- Look-ups ----------------------------------------------------------------------

TEST(SysutlHost, IpVersionAndTwoStepLookup)
{
    if (!addrconfig_ok("10.1.2.3")) GTEST_SKIP() << "this host has no IPv4 address besides loopback";
    const bool v6 = addrconfig_ok("::1");
    struct addrinfo *list = nullptr;
    ASSERT_EQ(sysutl_host_addr_numeric("10.1.2.3", &list), 0);
    EXPECT_EQ(list->ai_family, AF_INET);
    freeaddrinfo(list);
    // list still holds the pointer freed just before, so the null check that follows proves that a
    // failed look-up overwrites it. A caller may then test the list without keeping the return
    // code.
    EXPECT_NE(sysutl_host_addr_numeric("localhost", &list), 0) << "names are not numeric";
    EXPECT_EQ(list, nullptr);

    ASSERT_EQ(sysutl_host_addr("localhost", nullptr, 0, &list), 0) << "a name goes to the second step";
    freeaddrinfo(list);
    EXPECT_NE(sysutl_host_addr("no-such-host.invalid", nullptr, 0, &list), 0);

    // Values 4 and 6 restrict the family: a numeric address of the other family is refused. The
    // rest must not get in the way: "5" and "word" still accept an IPv4 address and the empty
    // value still accepts ::1. Refused cases carry family 0, as there is no list to look at.
    struct {
        const char *value;
        const char *host;
        int family; // expected family of every answer, 0: any
        bool ok;
    } cases[] = {
        {"4", "::1", 0, false},           {"6", "10.1.2.3", 0, false}, {"4", "10.1.2.3", AF_INET, true},
        {"4x", "10.1.2.3", AF_INET, true}, {"6", "::1", AF_INET6, true}, {"5", "10.1.2.3", AF_INET, true},
        {"", "::1", AF_INET6, true},       {"word", "10.1.2.3", AF_INET, true},
    };
    for (const auto &c : cases) {
        // On a host where ::1 does not pass, only the IPv6 cases that should succeed are left out.
        // The case of value 4 with ::1 still runs, since it must fail on every host.
        if (!v6 && strchr(c.host, ':') != nullptr && c.ok) continue;
        EnvGuard env("VLM_IP_VERSION", c.value);
        int rc = sysutl_host_addr(c.host, nullptr, 0, &list);
        EXPECT_EQ(rc == 0, c.ok) << c.value << " " << c.host;
        if (rc == 0) {
            for (struct addrinfo *ai = list; ai != nullptr; ai = ai->ai_next)
                if (c.family != 0) {
                    EXPECT_EQ(ai->ai_family, c.family) << c.value << " " << c.host;
                }
            freeaddrinfo(list);
        }
    }
    // The service's port comes back in the addresses.
    ASSERT_EQ(sysutl_host_addr("127.0.0.1", "2049", SOCK_STREAM, &list), 0);
    EXPECT_EQ(ntohs(reinterpret_cast<struct sockaddr_in *>(list->ai_addr)->sin_port), 2049);
    freeaddrinfo(list);
}

TEST(SysutlHost, NameIdAndCanonicalName)
{
    const char *name = sysutl_myhostname();
    ASSERT_NE(name, nullptr);
    EXPECT_GT(strlen(name), 0u);
    EXPECT_EQ(sysutl_myhostname(), name) << "read once, kept";

    // The id is the host's first IPv4 address as the bytes lie in memory.
    struct addrinfo hints, *list = nullptr;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    if (getaddrinfo(name, nullptr, &hints, &list) == 0) {
        uint32_t expect;
        memcpy(&expect, &reinterpret_cast<struct sockaddr_in *>(list->ai_addr)->sin_addr, 4);
        freeaddrinfo(list);
        EXPECT_EQ(sysutl_myhostid(), expect);
    }

    char buf[256];
    EXPECT_EQ(sysutl_host_canonical("localhost", buf), 0);
    EXPECT_GT(strlen(buf), 0u);
    // On failure the buffer still receives a printable text, so it can go into a message, but only
    // the return value 1 tells that text from a real name.
    EXPECT_EQ(sysutl_host_canonical("no-such-host.invalid", buf), 1);
    EXPECT_STREQ(buf, "<unresolvable canonical name>");

    uint32_t a = sysutl_sock_port_uniquifier();
    // The pause lets time pass between the two calls; the value is expected to differ after two
    // milliseconds.
    usleep(2000);
    EXPECT_NE(sysutl_sock_port_uniquifier(), a);
}

// --- Descriptors -----------------------------------------------------------------------

TEST(SysutlFd, DupForStdioKeepsFlags)
{
    for (int on : {0, 1}) {
        int fd = open("/dev/null", O_RDONLY);
        ASSERT_GE(fd, 0);
        // Starting below 256 makes sure that a move has to happen. The loop then does it once with
        // close-on-exec off and once with it on, because a duplicate does not inherit that flag by
        // itself and the function has to carry it over.
        ASSERT_LT(fd, 256);
        ASSERT_EQ(sysutl_set_cloexec_file(fd, on), 0);
        int moved = sysutl_dup_for_stdio(fd);
        EXPECT_GE(moved, 256);
        EXPECT_EQ(cloexec(moved), on);
        EXPECT_FALSE(fd_open(fd)) << "the original is closed";
        close(moved);
    }
    // No free descriptor at 256 or above: the descriptor stays where it is.
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    struct rlimit low = old;
    // A soft limit of 256 makes 255 the highest number the kernel hands out, so no duplicate at
    // 256 or above can be had. Only the soft limit is lowered; the hard one stays, so the old
    // value can be put back without privilege.
    low.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    int fd = open("/dev/null", O_RDONLY);
    EXPECT_EQ(sysutl_dup_for_stdio(fd), fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    close(fd);
    EXPECT_EQ(sysutl_dup_for_stdio(-1), -1);
}

TEST(SysutlFd, AcceptMovesAboveStdioRangeWithCloseOnExec)
{
    struct sockaddr_in addr;
    int l = tcp_listener(&addr);
    ASSERT_GE(l, 0);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(c, sa(&addr), sizeof addr), 0);
    struct sockaddr_in peer;
    socklen_t len = sizeof peer;
    int a = sysutl_accept(l, sa(&peer), &len);
    ASSERT_GE(a, 256);
    EXPECT_EQ(cloexec(a), 1);
    EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    // One byte sent through the client and read from the moved descriptor shows that it still is
    // the accepted connection, not merely an open number.
    ASSERT_EQ(write(c, "x", 1), 1);
    char ch;
    EXPECT_EQ(read(a, &ch, 1), 1);
    close(a);

    // With every descriptor up to 255 in use the accepted one is kept as it is.
    std::vector<int> fillers;
    for (int fd = 0; fd < 256; fd++) {
        if (fd_open(fd)) continue;
        // F_DUPFD returns the lowest free number not below fd. As fd itself was just found free,
        // the result must be fd, and after the loop 0 to 255 are taken without a gap. Each filler
        // is a duplicate of c, so no further connection comes into being.
        int d = fcntl(c, F_DUPFD, fd);
        ASSERT_EQ(d, fd);
        fillers.push_back(d);
    }
    int c2 = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(c2, 256);
    ASSERT_EQ(connect(c2, sa(&addr), sizeof addr), 0);
    len = sizeof peer;
    int a2 = sysutl_accept(l, sa(&peer), &len);
    EXPECT_GE(a2, 256);
    EXPECT_EQ(cloexec(a2), 1);
    for (int d : fillers) close(d);
    close(a2);
    close(c2);
    close(c);
    close(l);

    // A failed accept passes -1 through.
    EXPECT_EQ(sysutl_accept(-1, nullptr, nullptr), -1);
}

TEST(SysutlFd, TheOwnerOfALoopbackConnectionsFarEndIsItsSocketsUid)
{
    // A socket takes its owner from the creating thread's file-system uid:
    // as root the client's is another user's, as anyone else one's own.
    const uid_t owner = geteuid() == 0 ? 4242 : geteuid();
    struct sockaddr_in addr;
    const int l = tcp_listener(&addr);
    ASSERT_GE(l, 0);
    // The file-system uid is changed for this thread only and put back right after the socket
    // call, so the client socket alone gets the other owner and all later steps run with the usual
    // rights. No account with that number has to exist.
    if (geteuid() == 0) (void)setfsuid(owner);
    const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (geteuid() == 0) (void)setfsuid(0);
    ASSERT_EQ(connect(c, sa(&addr), sizeof addr), 0);
    const int a = accept(l, nullptr, nullptr);
    ASSERT_GE(a, 0);
    struct sockaddr_storage peer, local;
    socklen_t plen = sizeof peer, llen = sizeof local;
    ASSERT_EQ(getpeername(a, reinterpret_cast<struct sockaddr *>(&peer), &plen), 0);
    ASSERT_EQ(getsockname(a, reinterpret_cast<struct sockaddr *>(&local), &llen), 0);
    const auto *p = reinterpret_cast<const struct sockaddr *>(&peer);
    const auto *s = reinterpret_cast<const struct sockaddr *>(&local);
    uid_t uid = 1;
    ASSERT_EQ(sysutl_tcp_peer_owner(p, s, &uid), 0);
    EXPECT_EQ(uid, owner);
    // The same ends as IPv4-mapped addresses, as a dual-stack listener sees them.
    struct sockaddr_in6 p6{}, s6{};
    ASSERT_EQ(sysutl_set_ipv4_as_ipv6mapped(p, reinterpret_cast<struct sockaddr *>(&p6)), 0);
    ASSERT_EQ(sysutl_set_ipv4_as_ipv6mapped(s, reinterpret_cast<struct sockaddr *>(&s6)), 0);
    // The mapping call writes the address but leaves the port alone, so both ports are copied by
    // hand. They are already in network order and need no conversion.
    p6.sin6_port = reinterpret_cast<const struct sockaddr_in *>(p)->sin_port;
    s6.sin6_port = reinterpret_cast<const struct sockaddr_in *>(s)->sin_port;
    uid = 1;
    EXPECT_EQ(sysutl_tcp_peer_owner(reinterpret_cast<struct sockaddr *>(&p6), reinterpret_cast<struct sockaddr *>(&s6), &uid), 0);
    EXPECT_EQ(uid, owner);
    // Ends swapped name the accepted socket, the server's.
    uid = 1;
    EXPECT_EQ(sysutl_tcp_peer_owner(s, p, &uid), 0);
    EXPECT_EQ(uid, geteuid());
    // No such connection: another port, or the client closed first and the
    // server after it (its socket waits in time-wait, which has no owner).
    struct sockaddr_in other = *reinterpret_cast<const struct sockaddr_in *>(&peer);
    // Flipping the lowest bit always gives a neighbouring port that differs: 40000 becomes 40001,
    // and 40001 becomes 40000.
    other.sin_port = htons((uint16_t)(ntohs(other.sin_port) ^ 1));
    EXPECT_EQ(sysutl_tcp_peer_owner(sa(&other), s, &uid), ENOENT);
    close(c);
    char byte;
    // Reading 0 bytes proves that the client's close has arrived before the server side closes.
    // That order makes the client the side that goes into time-wait.
    EXPECT_EQ(read(a, &byte, 1), 0);
    close(a);
    int r = 0;
    // The closing handshake finishes in the kernel after close has returned, so the look-up is
    // repeated every millisecond for up to 5000 rounds, about five seconds, until it no longer
    // finds an owner.
    for (int i = 0; i < 5000 && (r = sysutl_tcp_peer_owner(p, s, &uid)) == 0; i++) usleep(1000); // the FIN's way
    EXPECT_EQ(r, ENOENT);
    close(l);
    // Not an internet socket address.
    struct sockaddr_un un{};
    un.sun_family = AF_UNIX;
    EXPECT_EQ(sysutl_tcp_peer_owner(reinterpret_cast<struct sockaddr *>(&un), s, &uid), EAFNOSUPPORT);
}

// The owner of a datagram's sender: the socket bound to its address and
// port, unconnected (bound to the wildcard or to another loopback address)
// or connected to the receiver; none once that socket is closed, or for a
// port no socket holds.
TEST(SysutlFd, TheOwnerOfADatagramsSenderIsItsSocketsUid)
{
    const uid_t owner = geteuid() == 0 ? 4243 : geteuid();
    struct sockaddr_in server = v4("127.0.0.1", 0);
    socklen_t len = sizeof server;
    const int srv = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(0, bind(srv, sa(&server), sizeof server));
    ASSERT_EQ(0, getsockname(srv, sa(&server), &len));
    for (const char *how : {"wildcard", "127.0.0.2", "connected"}) {
        SCOPED_TRACE(how);
        if (geteuid() == 0) (void)setfsuid(owner);
        const int c = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (geteuid() == 0) (void)setfsuid(0);
        ASSERT_GE(c, 0);
        if (strcmp(how, "127.0.0.2") == 0) {
            const struct sockaddr_in other = v4("127.0.0.2", 0);
            ASSERT_EQ(0, bind(c, sa(&other), sizeof other));
        } else if (strcmp(how, "connected") == 0) {
            ASSERT_EQ(0, connect(c, sa(&server), sizeof server));
        }
        ASSERT_EQ(1, sendto(c, "x", 1, 0, sa(&server), sizeof server));
        char byte;
        struct sockaddr_in from{};
        socklen_t flen = sizeof from;
        ASSERT_EQ(1, recvfrom(srv, &byte, 1, 0, sa(&from), &flen));
        uid_t uid = 1;
        EXPECT_EQ(0, sysutl_udp_peer_owner(sa(&from), sa(&server), &uid));
        EXPECT_EQ(owner, uid);
        close(c);
        // A datagram socket has no time-wait, so its entry is gone as soon as close returns and no
        // polling is needed, unlike for TCP above.
        EXPECT_EQ(ENOENT, sysutl_udp_peer_owner(sa(&from), sa(&server), &uid)) << "its socket is gone";
    }
    close(srv);
}

TEST(SysutlFd, SocketFlagsAndPopcount)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(sysutl_set_socket_nonblocking(sv[0], 1), 0);
    EXPECT_TRUE(fcntl(sv[0], F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(sysutl_set_socket_nonblocking(sv[0], 0), 0);
    EXPECT_FALSE(fcntl(sv[0], F_GETFL) & O_NONBLOCK);
    ASSERT_EQ(write(sv[1], "hello", 5), 5);
    int n = -1;
    EXPECT_EQ(sysutl_socket_bytes_ready(sv[0], &n), 0);
    EXPECT_EQ(n, 5);
    EXPECT_EQ(sysutl_set_socket_interrupting(sv[0]), 0);
    // Signals for arriving data need both an owner and O_ASYNC, so the call has to set the two
    // together. Clearing is checked by O_ASYNC alone, which is enough to stop the signals.
    EXPECT_EQ(fcntl(sv[0], F_GETOWN), getpid());
    EXPECT_TRUE(fcntl(sv[0], F_GETFL) & O_ASYNC);
    EXPECT_EQ(sysutl_clear_socket_interrupting(sv[0]), 0);
    EXPECT_FALSE(fcntl(sv[0], F_GETFL) & O_ASYNC);
    EXPECT_EQ(sysutl_set_cloexec_file(sv[0], 1), 0);
    EXPECT_EQ(cloexec(sv[0]), 1);
    close(sv[0]);
    close(sv[1]);
    // Nothing is opened after the two closes, so sv[0] is still an invalid number here, and each
    // call has to report that by returning 1.
    EXPECT_EQ(sysutl_set_socket_nonblocking(sv[0], 1), 1);
    EXPECT_EQ(sysutl_socket_bytes_ready(sv[0], &n), 1);
    EXPECT_EQ(sysutl_set_socket_interrupting(sv[0]), 1);

    ks_fdset_t set;
    ks_fdset_zero(&set);
    // The members sit at the edges of 32-bit words and at the last number of a 16384-entry set.
    // The count takes descriptors below the given limit: 33 covers 0, 31 and 32 and gives 3, while
    // 32 leaves out descriptor 32 and gives 2.
    for (int fd : {0, 31, 32, 100, 16383}) ks_fdset_set(fd, &set);
    EXPECT_EQ(sysutl_fd_set_popcount(&set, 33), 3);
    EXPECT_EQ(sysutl_fd_set_popcount(&set, 32), 2);
    EXPECT_EQ(sysutl_fd_set_popcount(&set, 16384), 5);
    EXPECT_EQ(sysutl_fd_set_popcount(&set, 0), 0);
}

TEST(ChildOnlySysutl, DescriptorLimit)
{
    if (!is_child()) GTEST_SKIP() << "runs inside SysutlFd.DescriptorLimitUnderPrlimit";
    // The parent passes the expected limit in the environment and sets the starting limits through
    // prlimit. The skip above keeps this line from running where the variable is not set.
    const long expect = atol(getenv("VLM_I5_EXPECT"));
    struct rlimit before;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    // The call changes the process: it moves the soft limit to the value it returns. Started with
    // 256 and a large hard limit, it returns 16384, the soft limit reads 16384 afterwards, and
    // sysutl_get_proc_fds still reports the 256 found at first.
    EXPECT_EQ(sysutl_get_max_fds(), expect);
    struct rlimit after;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ((long)after.rlim_cur, expect);
    EXPECT_EQ(after.rlim_max, before.rlim_max) << "the hard limit is kept";
    int seen = 0;
    EXPECT_EQ(sysutl_get_proc_fds(&seen), 0);
    EXPECT_EQ(seen, (int)before.rlim_cur) << "the soft limit found by the pass";
}

TEST(SysutlFd, DescriptorLimitUnderPrlimit)
{
    if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit is not installed";
    struct rlimit cur;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &cur), 0);
    // Limits within the current hard limit (raising it may be refused even to root).
    const unsigned long hard = cur.rlim_max == RLIM_INFINITY ? 65536ul : (unsigned long)cur.rlim_max;
    std::vector<std::pair<std::string, std::string>> cases = {{"1024:1024", "1024"}};
    if (hard >= 16384) {
        cases.push_back({"256:" + std::to_string(hard), "16384"});
        cases.push_back({"16384:" + std::to_string(hard), "16384"});
    }
    // With a hard limit of 65536 the four cases start at 1024, 256, 16384 and 65536. The first
    // stays at 1024 because its hard limit is 1024 too, the second is raised to 16384, the third
    // is kept and the last is lowered to 16384.
    if (hard > 16384) cases.push_back({std::to_string(hard) + ":" + std::to_string(hard), "16384"});
    for (const auto &c : cases) {
        auto r = vlmtest::run_program({"/usr/bin/prlimit", "--nofile=" + c.first, vlmtest::self_exe(),
                                       "--gtest_filter=ChildOnlySysutl.DescriptorLimit"},
                                      {"VLM_I5_CHILD=1", "VLM_I5_EXPECT=" + c.second});
        EXPECT_EQ(r.status, 0) << c.first << "\n" << r.out << r.err;
        // Exit status 0 is not enough: a filter that matches nothing, or a child that skips its
        // test, also ends with 0. Only this line shows that the test really ran.
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    }
}

// --- RPC client creators -------------------------------------------------------------------

TEST(SysutlClnt, TcpClientConnectsAndOwnsItsSocket)
{
    struct sockaddr_in addr;
    int l = tcp_listener(&addr);
    ASSERT_GE(l, 0);
    int sock = -1;
    // A socket value of -1 asks the creator to open and connect a socket itself and to write its
    // number back. The client then owns that descriptor, so the caller must not close it;
    // destroying the client does.
    CLIENT *c = sysutl_clnttcp_create(sa(&addr), 390513, 4, &sock, 0, 0);
    ASSERT_NE(c, nullptr);
    EXPECT_GE(sock, 256);
    EXPECT_EQ(cloexec(sock), 1);
    int peer = accept(l, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    int fd = -1;
    EXPECT_EQ(ks_clnt_control(c, KS_CLGET_FD, &fd), 1);
    EXPECT_EQ(fd, sock);
    ks_clnt_destroy(c);
    EXPECT_FALSE(fd_open(sock)) << "destroying the client closes its socket";
    char ch;
    EXPECT_EQ(read(peer, &ch, 1), 0) << "the server side sees the close";
    close(peer);

    // Nothing listens: "Connect failed." and no descriptor is left behind
    // (the first message starts the message layer, which has descriptors of its own).
    close(l);
    sock = -1;
    EXPECT_EQ(sysutl_clnttcp_create(sa(&addr), 390513, 4, &sock, 0, 0), nullptr);
    EXPECT_EQ(sock, -1);
    int before = 0;
    // The count goes up to 1023 because client sockets are placed at 256 or above, where a count
    // of the low numbers alone would miss one left open.
    for (int fd2 = 0; fd2 < 1024; fd2++) before += fd_open(fd2);
    sock = -1;
    EXPECT_EQ(sysutl_clnttcp_create(sa(&addr), 390513, 4, &sock, 0, 0), nullptr);
    int after = 0;
    for (int fd2 = 0; fd2 < 1024; fd2++) after += fd_open(fd2);
    EXPECT_EQ(after, before);

    struct sockaddr_un un;
    memset(&un, 0, sizeof un);
    un.sun_family = AF_UNIX;
    EXPECT_EQ(sysutl_clnttcp_create(sa(&un), 1, 1, &sock, 0, 0), nullptr);
}

TEST(SysutlClnt, UdpClientOwnsItsSocket)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    auto addr = v4("127.0.0.1", 0);
    socklen_t len = sizeof addr;
    // The socket is bound only to give the client a real address. No datagram is exchanged, as the
    // test looks at ownership and at the retry time, which must come back as the one second passed
    // in.
    ASSERT_EQ(bind(s, sa(&addr), sizeof addr), 0);
    ASSERT_EQ(getsockname(s, sa(&addr), &len), 0);
    int sock = -1;
    struct timeval wait = {1, 0};
    CLIENT *c = sysutl_clntudp_create(sa(&addr), 390513, 4, wait, &sock);
    ASSERT_NE(c, nullptr);
    EXPECT_GE(sock, 256);
    EXPECT_EQ(cloexec(sock), 1);
    struct timeval got = {0, 0};
    EXPECT_EQ(ks_clnt_control(c, KS_CLGET_RETRY_TIMEOUT, &got), 1);
    EXPECT_EQ(got.tv_sec, 1);
    ks_clnt_destroy(c);
    EXPECT_FALSE(fd_open(sock));
    close(s);
}

// The creators' clients make real calls: NULL, an echo and a remote error on
// both transports against the runtime's test server; as root they leave from
// a reserved port.
TEST(SysutlClnt, EndToEndAgainstTheTestServer)
{
    rpcw::Server srv;
    struct echo_t {
        char *data;
        u_int len;
    };
    // The lambda captures nothing, so the unary plus used below turns it into a plain function
    // pointer that can be passed as an xdrproc_t. Data longer than 65536 bytes is refused when
    // encoding and when decoding.
    const auto xdr_echo = [](XDR *x, echo_t *e) -> bool_t { return xdr_bytes(x, &e->data, &e->len, 65536); };
    const xdrproc_t nothing = reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void));
    for (bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "udp" : "tcp");
        auto addr = rpcw::loopback(udp ? srv.udp() : srv.tcp());
        int sock = -1;
        if (geteuid() == 0 && udp) // tests beside this one may hold every reserved port for a while
            (void)rpcw::wait_reserved_port_free(SOCK_DGRAM);
        CLIENT *c = udp ? sysutl_clntudp_create(sa(&addr), rpcw::PROG, 1, {1, 0}, &sock)
                        : sysutl_clnttcp_create(sa(&addr), rpcw::PROG, 1, &sock, 0, 0);
        ASSERT_NE(c, nullptr);
        const struct timeval tmo = {10, 0};
        EXPECT_EQ(ks_clnt_call(c, 0, nothing, nullptr, nothing, nullptr, tmo), RPC_SUCCESS);
        char text[] = "sysutl end to end";
        // A null data pointer in the result makes xdr_bytes allocate the buffer while decoding.
        // The test must therefore hand res to ks_clnt_freeres, and only after it has copied the
        // text out.
        echo_t arg{text, (u_int)strlen(text)}, res{nullptr, 0};
        ASSERT_EQ(ks_clnt_call(c, 1, (xdrproc_t)+xdr_echo, &arg, (xdrproc_t)+xdr_echo, &res, tmo), RPC_SUCCESS);
        EXPECT_EQ(std::string(res.data, res.len), text);
        ks_clnt_freeres(c, (xdrproc_t)+xdr_echo, &res);
        // The server answers this call but has no procedure 77, so the error comes from its reply.
        // That shows a remote refusal is told apart from a failed transport.
        EXPECT_EQ(ks_clnt_call(c, 77, nothing, nullptr, nothing, nullptr, tmo), RPC_PROCUNAVAIL);
        struct sockaddr_in local;
        socklen_t len = sizeof local;
        ASSERT_EQ(getsockname(sock, sa(&local), &len), 0);
        if (geteuid() == 0) {
            if (udp && ntohs(local.sin_port) >= 1024 && !rpcw::reserved_port_free(SOCK_DGRAM)) {
                // GTEST_SKIP returns from the test at once, so the client has to be destroyed
                // before it. TCP comes first in the loop and has been checked in full by then.
                ks_clnt_destroy(c);
                GTEST_SKIP() << "every reserved port is held by the tests beside this one";
            }
            EXPECT_LT(ntohs(local.sin_port), 1024);
        }
        ks_clnt_destroy(c);
        EXPECT_FALSE(fd_open(sock));
    }
}

// --- Umask, sync, NFS flush, platform ---------------------------------------------------------

TEST(SysutlUmask, StateBracketsAndInitialisation)
{
    // A fixed process umask makes the later values predictable. The two calls that follow must
    // come before anything in this process has initialised the umask state, since they expect to
    // be refused.
    umask(022);
    int m = -1;
    EXPECT_EQ(sysutl_get_umask(&m), 1) << "not known before sysutl_umask_init";
    EXPECT_EQ(sysutl_set_umask(0), 1);
    sysutl_umask_init();
    ASSERT_EQ(sysutl_get_umask(&m), 0);
    EXPECT_EQ(m, 022);
    EXPECT_EQ(umask(022), 022) << "reading it left the process umask alone";

    // A temporary umask holds off every other thread until it is put back.
    ASSERT_EQ(sysutl_set_umask(077), 0);
    EXPECT_EQ(sysutl_set_umask(070), 1) << "a second bracket in the first fails";
    std::atomic<int> other{-1};
    std::thread t([&] {
        int v = -1;
        sysutl_get_umask(&v);
        other = v;
    });
    usleep(100 * 1000);
    EXPECT_EQ(other.load(), -1) << "the other thread waits for the bracket";
    int inside = -1;
    EXPECT_EQ(sysutl_get_umask(&inside), 0) << "the holder may still read it";
    EXPECT_EQ(inside, 077);
    // The bracket has to end before the join: the other thread waits for it inside
    // sysutl_get_umask, so joining first would block forever. That thread then reads 022, not the
    // temporary 077.
    sysutl_restore_umask();
    t.join();
    EXPECT_EQ(other.load(), 022);
    mode_t now = umask(022);
    EXPECT_EQ(now, 022);

    // The mask stays 022, which already contains the bit of 002. The later call with 0777 returns
    // 1, and the process umask is read again to show that the refused value was not applied.
    EXPECT_EQ(sysutl_initialize_umask(1, 002), 0);
    EXPECT_EQ(sysutl_get_umask(&m), 0);
    EXPECT_EQ(m, 022);
    EXPECT_EQ(sysutl_initialize_umask(0, 0777), 1) << "only the first call acts";
    now = umask(022);
    EXPECT_EQ(now, 022);
}

TEST(SysutlUmaskDeathTest, RestoreOutsideABracketAsserts)
{
    // In this style the child process starts the test program anew and runs only this test, so
    // threads and umask state left by other tests do not reach it. The death counts only if its
    // error output contains the text something_saved.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(sysutl_restore_umask(), "something_saved");
}

namespace {

// Names created in dir while f runs.
template <class F>
std::vector<std::string> created_in(const std::string &dir, F f)
{
    // The watch is set before f runs and the kernel queues the events, so a file that f creates
    // and removes again is still seen. Non-blocking mode ends the read loop once the queue is
    // empty. Only names created directly in dir are reported, not those in its subdirectories.
    int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    int w = inotify_add_watch(in, dir.c_str(), IN_CREATE);
    f();
    std::vector<std::string> names;
    char buf[8192] __attribute__((aligned(8)));
    ssize_t n;
    while ((n = read(in, buf, sizeof buf)) > 0) {
        for (char *p = buf; p < buf + n;) {
            auto *ev = reinterpret_cast<struct inotify_event *>(p);
            if (ev->len > 0) names.emplace_back(ev->name);
            // Records vary in length: a fixed header is followed by len bytes that hold the name
            // and its padding. Stepping by the header size alone would land inside the name.
            p += sizeof(struct inotify_event) + ev->len;
        }
    }
    inotify_rm_watch(in, w);
    close(in);
    return names;
}

// Counts lines, as ls writes one name per line when its output is not a terminal. The -A option is
// needed because the lock file's name starts with a dot and would otherwise be left out.
size_t entries(const std::string &dir)
{
    std::string out;
    auto r = vlmtest::run_program({"/bin/ls", "-A", dir});
    size_t n = 0;
    for (char ch : r.out) n += ch == '\n';
    return n;
}

} // namespace

TEST(SysutlNfs, FlushTouchesTheDirectory)
{
    vlmtest::TempDir dir;
    const std::string d = dir.path();
    mkdir((d + "/sub").c_str(), 0755);
    vlmtest::write_file(d + "/file", "x");
    const std::string lock_name =
        std::string(".nfs_lock_file.") + sysutl_myhostname() + "." + std::to_string(getpid());

    auto names = created_in(d + "/sub", [&] { sysutl_nfs_flush((d + "/sub").c_str()); });
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0], lock_name);
    EXPECT_EQ(entries(d + "/sub"), 0u) << "no lock file is left";

    names = created_in(d, [&] { sysutl_nfs_flush((d + "/file").c_str()); });
    EXPECT_TRUE(names.empty()) << "a regular file is left alone";

    // None of the three path parts exists, so the flush has to climb to d, the nearest directory
    // that does. More than one creation is accepted there as long as each bears the lock file's
    // name, and only sub and file may remain afterwards.
    names = created_in(d, [&] { sysutl_nfs_flush((d + "/not/yet/there").c_str()); });
    EXPECT_FALSE(names.empty()) << "a path not yet there flushes the directory that holds it";
    for (const auto &n : names) EXPECT_EQ(n, lock_name);
    EXPECT_EQ(entries(d), 2u);

    char cwd[1024];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The working directory belongs to the whole process, so it is put back below, before the
    // temporary directory goes away and other tests run.
    ASSERT_EQ(chdir((d + "/sub").c_str()), 0);
    names = created_in(d + "/sub", [&] { sysutl_nfs_flush(nullptr); });
    EXPECT_EQ(names.size(), 1u) << "NULL flushes the current directory";
    names = created_in(d + "/sub", [&] { sysutl_nfs_flush("."); });
    EXPECT_EQ(names.size(), 1u) << "a relative path is taken from the current directory";
    ASSERT_EQ(chdir(cwd), 0);

    EXPECT_EQ(sysutl_nfs_lock((d + "/missing").c_str()), -1);
    EXPECT_EQ(sysutl_nfs_lock((d + "/sub").c_str()), 0);
}

TEST(SysutlSync, SyncAndPlatformText)
{
    vlmtest::TempDir dir;
    FILE *f = fopen((dir / "f").c_str(), "w");
    ASSERT_NE(f, nullptr);
    // These four bytes wait in the stream's own buffer, and the file is still open when it is read
    // back through its name. The read finds them only if sysutl_fsync_fptr has flushed the stream
    // first; syncing the descriptor alone would not write them.
    fputs("data", f);
    EXPECT_EQ(sysutl_fsync_fptr(f), 0);
    EXPECT_EQ(vlmtest::read_file(dir / "f"), "data") << "flushed before the sync";
    EXPECT_EQ(sysutl_fsync(fileno(f)), 0);
    fclose(f);
    EXPECT_NE(sysutl_fsync(-1), 0);

    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    char buf[512];
    EXPECT_EQ(std::string(sysutl_platform_description(buf)),
              std::string(u.sysname) + " " + u.release + " (" + u.machine + ")");
}
