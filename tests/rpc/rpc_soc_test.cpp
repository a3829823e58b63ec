// Client creation for socket addresses, over real loopback sockets. A tiny
// responder answers the NULL procedure with hand-built ONC RPC replies, so a
// made client is shown to reach its server.
#include "lib/rpc/ks_tirpc.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "lib/rpc/ks_clnt.h"
#include "tests/rpc/rpcwire.h"

using rpcw::open_fds;

namespace {

// The number lies in 0x20000000-0x3fffffff, the range ONC RPC leaves to local use, so it cannot
// collide with an assigned service.
constexpr unsigned long SOC_PROG = 0x20001234;
constexpr unsigned long SOC_VERS = 3;

using rpcw::xdr_nothing;

// F_GETFD changes nothing and fails on a closed descriptor. The kernel hands out the lowest free
// number again, so a "closed" answer only means something if nothing else was opened since the
// close.
bool fd_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Port and address are stored in network byte order. Port 0 is a valid argument: bound_socket
// passes it so that bind picks a free port.
struct sockaddr_in loopback4(int port)
{
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A bound loopback socket of the given type; its port in *port.
int bound_socket(int family, int type, int *port)
{
    const int fd = socket(family, type, 0);
    if (fd < 0) return -1;
    // sockaddr_storage is large enough and suitably aligned for both families; len carries the
    // size of the one actually filled in, which bind checks.
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    socklen_t len;
    if (family == AF_INET6) {
        auto *a6 = reinterpret_cast<sockaddr_in6 *>(&ss);
        a6->sin6_family = AF_INET6;
        a6->sin6_addr = in6addr_loopback;
        len = sizeof *a6;
    } else {
        auto a4 = loopback4(0);
        memcpy(&ss, &a4, sizeof a4);
        len = sizeof a4;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
        close(fd);
        return -1;
    }
    // Once listening, the kernel completes handshakes from the backlog by itself, so a client can
    // connect before, or even without, an accept. CallersSocketStaysTheCallers depends on this, as
    // it runs no server thread.
    if (type == SOCK_STREAM) listen(fd, 4);
    // The bind was to port 0, so the chosen port is known only by asking the socket for its name
    // afterwards.
    getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    *port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                     : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    return fd;
}

// Reads a big-endian word: bytes 80 00 00 18 give 0x80000018. The cast on p[0] keeps a top byte of
// 0x80 or more from being shifted into the sign bit of an int.
uint32_t word(const unsigned char *p) { return ((uint32_t)p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }

void put_word(std::vector<unsigned char> &v, uint32_t w)
{
    // The shifts run 24, 16, 8, 0, so the most significant byte goes out first, the order XDR
    // uses.
    for (int s = 24; s >= 0; s -= 8) v.push_back((unsigned char)(w >> s));
}

// The call header every NULL call of this client carries after its xid.
void expect_null_call(const unsigned char *call, size_t len)
{
    // 40 bytes are ten words: the xid and the nine compared below. A fatal assertion here leaves
    // only this helper; the caller carries on.
    ASSERT_EQ(len, 40u);
    const uint32_t golden[9] = {0 /* CALL */, 2 /* RPC version */, (uint32_t)SOC_PROG, (uint32_t)SOC_VERS, 0 /* NULL proc */,
                                0 /* AUTH_NONE */, 0, 0 /* verifier AUTH_NONE */, 0};
    // The offset of 4 skips the xid, which the client chooses and which therefore has no fixed
    // expected value.
    for (int i = 0; i < 9; i++) EXPECT_EQ(word(call + 4 + 4 * i), golden[i]) << i;
}

// Accepted, successful reply with no results to xid.
std::vector<unsigned char> null_reply(uint32_t xid)
{
    // Six words make 24 bytes. serve_tcp_once writes that length into its record mark by hand, so
    // a change in the number of words must be made there too.
    std::vector<unsigned char> r;
    put_word(r, xid);
    put_word(r, 1); // REPLY
    put_word(r, 0); // MSG_ACCEPTED
    put_word(r, 0); // verifier AUTH_NONE
    put_word(r, 0);
    put_word(r, 0); // SUCCESS
    return r;
}

bool read_full(int fd, unsigned char *buf, size_t n)
{
    // TCP may deliver a record in pieces, so reads repeat until n bytes are in. End of stream and
    // a read error both give false.
    size_t got = 0;
    while (got < n) {
        const ssize_t r = read(fd, buf + got, n - got);
        if (r <= 0) return false;
        got += (size_t)r;
    }
    return true;
}

// Serves one record-marked NULL call on the listener.
void serve_tcp_once(int listener, std::string *err)
{
    const int c = accept(listener, nullptr, nullptr);
    if (c < 0) {
        *err = "accept";
        return;
    }
    unsigned char mark[4], call[64];
    if (!read_full(c, mark, 4)) {
        *err = "mark";
        close(c);
        return;
    }
    const uint32_t m = word(mark);
    // The top bit of a record mark flags the last fragment and the low 31 bits hold its length:
    // 0x80000028 is a final fragment of 40 bytes.
    const size_t len = m & 0x7fffffffu;
    // The order of the tests matters: the length is held against the buffer before read_full
    // writes into it. A call split over several fragments is refused.
    if (!(m & 0x80000000u) || len > sizeof call || !read_full(c, call, len)) {
        *err = "record";
        close(c);
        return;
    }
    // A mismatch is noted but the reply still goes out, so the client's call can finish and the
    // test reports the text in err. A later mismatch overwrites an earlier one.
    if (len != 40) *err = "call length " + std::to_string(len);
    for (int i = 1; i < 10; i++) {
        // Entry 0 only fills the place of the xid; the loop starts at 1.
        const uint32_t want[10] = {0, 0, 2, (uint32_t)SOC_PROG, (uint32_t)SOC_VERS, 0, 0, 0, 0, 0};
        if (word(call + 4 * i) != want[i]) *err = "call word " + std::to_string(i);
    }
    unsigned char markout[4] = {0x80, 0, 0, 24}; // last fragment, 24 bytes
    // The reply repeats the call's xid, by which an RPC client matches replies to calls.
    const auto body = null_reply(word(call));
    (void)!write(c, markout, sizeof markout);
    (void)!write(c, body.data(), body.size());
    close(c);
}

} // namespace

TEST(RpcClnt, UnsupportedFamiliesAndPorts)
{
    struct sockaddr_storage un;
    memset(&un, 0, sizeof un);
    un.ss_family = AF_UNIX;
    int sock = -1;
    EXPECT_EQ(ks_clnttcp_create_sockaddr(reinterpret_cast<sockaddr *>(&un), SOC_PROG, SOC_VERS, &sock, 0, 0), nullptr);
    EXPECT_EQ(ks_rpc_get_createerr()->cf_stat, KS_RPC_UNKNOWNADDR);
    // The family is refused without a failed system call, so no errno is recorded, unlike the IPv6
    // case below, which reports EINVAL.
    EXPECT_EQ(ks_rpc_get_createerr()->cf_errno, 0);
    EXPECT_EQ(sock, -1);
    const struct timeval wait = {1, 0};
    EXPECT_EQ(ks_clntudp_create_sockaddr(reinterpret_cast<sockaddr *>(&un), SOC_PROG, SOC_VERS, wait, &sock), nullptr);
    EXPECT_EQ(ks_rpc_get_createerr()->cf_stat, KS_RPC_UNKNOWNADDR);

    // IPv6 has no portmapper query: port 0 is refused.
    struct sockaddr_in6 a6;
    // Clearing the structure also leaves sin6_port at 0, which is the case under test.
    memset(&a6, 0, sizeof a6);
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_loopback;
    EXPECT_EQ(ks_clnttcp_create_sockaddr(reinterpret_cast<sockaddr *>(&a6), SOC_PROG, SOC_VERS, &sock, 0, 0), nullptr);
    EXPECT_EQ(ks_rpc_get_createerr()->cf_stat, KS_RPC_SYSTEMERROR);
    EXPECT_EQ(ks_rpc_get_createerr()->cf_errno, EINVAL);
    EXPECT_EQ(sock, -1);
}

TEST(RpcClnt, TcpClientOwnsTheSocketItMade)
{
    int port = 0;
    const int listener = bound_socket(AF_INET, SOCK_STREAM, &port);
    ASSERT_GE(listener, 0);
    std::string err;
    std::thread server(serve_tcp_once, listener, &err);
    auto addr = loopback4(port);
    // A descriptor of -1 asks the creator to make and connect its own socket and to hand the
    // number back here.
    int sock = -1;
    CLIENT *cl = ks_clnttcp_create_sockaddr(reinterpret_cast<sockaddr *>(&addr), SOC_PROG, SOC_VERS, &sock, 0, 0);
    ASSERT_NE(cl, nullptr) << ks_rpc_get_createerr()->cf_stat;
    ASSERT_GE(sock, 0);
    int fd = -2;
    ASSERT_EQ(ks_clnt_control(cl, KS_CLGET_FD, &fd), 1);
    EXPECT_EQ(fd, sock);
    EXPECT_EQ(fcntl(sock, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

    struct timeval tmo = {5, 0};
    EXPECT_EQ(ks_clnt_call(cl, 0, xdr_nothing(), nullptr, xdr_nothing(), nullptr, tmo), RPC_SUCCESS);
    // The server thread writes err without a lock; joining first makes it safe to read.
    server.join();
    EXPECT_EQ(err, "");
    ks_clnt_destroy(cl);
    EXPECT_FALSE(fd_open(sock)); // closed with the client
    close(listener);
}

TEST(RpcClnt, CallersSocketStaysTheCallers)
{
    int port = 0;
    const int listener = bound_socket(AF_INET, SOCK_STREAM, &port);
    ASSERT_GE(listener, 0);
    auto addr = loopback4(port);
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    // The socket is connected before the creator sees it, and the same connection serves both
    // clients made below.
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    int sock = s;
    CLIENT *cl = ks_clnttcp_create_sockaddr(reinterpret_cast<sockaddr *>(&addr), SOC_PROG, SOC_VERS, &sock, 0, 0);
    ASSERT_NE(cl, nullptr);
    EXPECT_EQ(sock, s);
    ks_clnt_destroy(cl);
    EXPECT_TRUE(fd_open(s));
    // Told to, the client closes the caller's socket too.
    cl = ks_clnttcp_create_sockaddr(reinterpret_cast<sockaddr *>(&addr), SOC_PROG, SOC_VERS, &sock, 0, 0);
    ASSERT_NE(cl, nullptr);
    EXPECT_EQ(ks_clnt_control(cl, KS_CLSET_FD_CLOSE, nullptr), 1);
    ks_clnt_destroy(cl);
    EXPECT_FALSE(fd_open(s));
    close(listener);
}

TEST(RpcClnt, RefusedConnectionClosesTheSocketItMade)
{
    int port = 0;
    const int probe = bound_socket(AF_INET, SOCK_STREAM, &port);
    ASSERT_GE(probe, 0);
    close(probe); // nothing listens on port now
    auto addr = loopback4(port);
    // Counted after the probe is closed, so that any difference at the end comes from the failed
    // creation.
    const int before = open_fds();
    int sock = -1;
    EXPECT_EQ(ks_clnttcp_create_sockaddr(reinterpret_cast<sockaddr *>(&addr), SOC_PROG, SOC_VERS, &sock, 0, 0), nullptr);
    EXPECT_EQ(ks_rpc_get_createerr()->cf_stat, KS_RPC_SYSTEMERROR);
    EXPECT_EQ(ks_rpc_get_createerr()->cf_errno, ECONNREFUSED);
    EXPECT_EQ(sock, -1);
    EXPECT_EQ(open_fds(), before);
}

TEST(RpcClnt, UdpClientCallsAndKeepsItsRetryWait)
{
    int port = 0;
    const int srv = bound_socket(AF_INET, SOCK_DGRAM, &port);
    ASSERT_GE(srv, 0);
    std::string err;
    std::thread server([&] {
        unsigned char call[128];
        struct sockaddr_storage from;
        socklen_t flen = sizeof from;
        // The wait is limited to 5000 ms so that the join below returns even if no datagram
        // arrives.
        struct pollfd pfd = {srv, POLLIN, 0};
        if (poll(&pfd, 1, 5000) != 1) {
            err = "no datagram";
            return;
        }
        const ssize_t n = recvfrom(srv, call, sizeof call, 0, reinterpret_cast<sockaddr *>(&from), &flen);
        if (n != 40) err = "length " + std::to_string(n);
        else expect_null_call(call, (size_t)n);
        const auto r = null_reply(word(call));
        // A datagram is a whole message, so the reply goes out without the record mark that TCP
        // needs.
        sendto(srv, r.data(), r.size(), 0, reinterpret_cast<sockaddr *>(&from), flen);
    });
    auto addr = loopback4(port);
    // 2.5 seconds has a part in each field, so a client that dropped the microseconds would be
    // noticed.
    const struct timeval wait = {2, 500000};
    int sock = -1;
    CLIENT *cl = ks_clntudp_create_sockaddr(reinterpret_cast<sockaddr *>(&addr), SOC_PROG, SOC_VERS, wait, &sock);
    ASSERT_NE(cl, nullptr) << ks_rpc_get_createerr()->cf_stat;
    ASSERT_GE(sock, 0);
    struct timeval got = {0, 0};
    ASSERT_EQ(ks_clnt_control(cl, KS_CLGET_RETRY_TIMEOUT, &got), 1);
    EXPECT_EQ(got.tv_sec, 2);
    EXPECT_EQ(got.tv_usec, 500000);
    struct timeval tmo = {5, 0};
    EXPECT_EQ(ks_clnt_call(cl, 0, xdr_nothing(), nullptr, xdr_nothing(), nullptr, tmo), RPC_SUCCESS);
    server.join();
    EXPECT_EQ(err, "");
    ks_clnt_destroy(cl);
    EXPECT_FALSE(fd_open(sock));
    close(srv);
}

TEST(RpcClnt, TcpOverIpv6)
{
    int port = 0;
    const int listener = bound_socket(AF_INET6, SOCK_STREAM, &port);
    // bound_socket gives -1 when either socket or bind fails, as on a host without IPv6. The skip
    // comes before the thread starts, so nothing is left to join.
    if (listener < 0) GTEST_SKIP() << "no IPv6 loopback";
    std::string err;
    std::thread server(serve_tcp_once, listener, &err);
    struct sockaddr_in6 a6;
    memset(&a6, 0, sizeof a6);
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_loopback;
    // The port must be set explicitly, since a zero port is refused for IPv6.
    a6.sin6_port = htons((uint16_t)port);
    int sock = -1;
    CLIENT *cl = ks_clnttcp_create_sockaddr(reinterpret_cast<sockaddr *>(&a6), SOC_PROG, SOC_VERS, &sock, 0, 0);
    ASSERT_NE(cl, nullptr) << ks_rpc_get_createerr()->cf_stat;
    struct timeval tmo = {5, 0};
    EXPECT_EQ(ks_clnt_call(cl, 0, xdr_nothing(), nullptr, xdr_nothing(), nullptr, tmo), RPC_SUCCESS);
    server.join();
    EXPECT_EQ(err, "");
    ks_clnt_destroy(cl);
    EXPECT_FALSE(fd_open(sock));
    close(listener);
}
