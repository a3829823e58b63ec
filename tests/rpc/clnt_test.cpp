// The runtime's clients against a real rpctestd process over loopback TCP
// and UDP: results, remote errors, control requests, a handle shared by
// threads, and the error texts.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/rpc/ks_clnt_tli.h"
#include "lib/rpc/sysutl_clnt.h"
#include "tests/rpc/rpcwire.h"
#include "tests/support/foreign_net.h"

using namespace rpcw;

namespace {

struct echo_t {
    char *data;
    u_int len;
};

bool_t xdr_echo(XDR *xdrs, echo_t *e) { return xdr_bytes(xdrs, &e->data, &e->len, 1u << 20); }

const struct timeval TEN_S = {10, 0};

// A client of rpctestd over TCP or UDP on loopback (the client owns its socket).
CLIENT *client_of(const Server &srv, bool udp, uint32_t vers = 1, uint32_t prog = PROG)
{
    sockaddr_in sin = loopback(udp ? srv.udp() : srv.tcp());
    int sock = -1;
    const struct timeval wait = {1, 0};
    return udp ? ks_clntudp_create_sockaddr(reinterpret_cast<sockaddr *>(&sin), prog, vers, wait, &sock)
               : ks_clnttcp_create_sockaddr(reinterpret_cast<sockaddr *>(&sin), prog, vers, &sock, 0, 0);
}

// Echoes n bytes of a pattern; "" when the reply matches, else what went wrong.
std::string echo(CLIENT *cl, size_t n, char seed)
{
    std::string out(n, '\0');
    for (size_t i = 0; i < n; i++) out[i] = (char)(seed + i * 7);
    echo_t arg{out.data(), (u_int)n};
    echo_t res{nullptr, 0};
    const enum clnt_stat st = ks_clnt_call(cl, 1, (xdrproc_t)xdr_echo, &arg, (xdrproc_t)xdr_echo, &res, TEN_S);
    std::string why;
    if (st != RPC_SUCCESS)
        why = ks_clnt_sperrno(st);
    else if (res.len != n || (n > 0 && memcmp(res.data, out.data(), n) != 0))
        why = "echo differs";
    ks_clnt_freeres(cl, (xdrproc_t)xdr_echo, &res);
    return why;
}

} // namespace

TEST(RpcClntCall, ResultsAndRemoteErrorsOnBothTransports)
{
    Server srv;
    for (bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "udp" : "tcp");
        CLIENT *cl = client_of(srv, udp);
        ASSERT_NE(cl, nullptr) << ks_clnt_spcreateerror("create");
        EXPECT_EQ(ks_clnt_call(cl, 0, xdr_nothing(), nullptr, xdr_nothing(), nullptr, TEN_S), RPC_SUCCESS);
        // Sizes around the 8800-byte datagram and 8192-byte stream buffers:
        // over TCP large ones go out and come back in several fragments.
        for (size_t n : {0ul, 1ul, 3ul, 4000ul, 8000ul}) EXPECT_EQ(echo(cl, n, (char)n), "") << n;
        if (!udp) {
            for (size_t n : {8192ul, 100000ul, 1000000ul}) EXPECT_EQ(echo(cl, n, 'a'), "") << n;
        }

        // A datagram too large for the send buffer is an encoding failure, not a send.
        if (udp) {
            std::string big(9000, 'x');
            echo_t arg{big.data(), (u_int)big.size()};
            EXPECT_EQ(ks_clnt_call(cl, 1, (xdrproc_t)xdr_echo, &arg, xdr_nothing(), nullptr, TEN_S),
                      RPC_CANTENCODEARGS);
        }

        EXPECT_EQ(ks_clnt_call(cl, 99, xdr_nothing(), nullptr, xdr_nothing(), nullptr, TEN_S), RPC_PROCUNAVAIL);
        ks_rpc_err_t err;
        ks_clnt_geterr(cl, &err);
        EXPECT_EQ(err.re_status, RPC_PROCUNAVAIL);
        EXPECT_STREQ(ks_clnt_sperror(cl, "call"), "call: RPC: Procedure unavailable");

        // Procedure 2 replies with n zero bytes: more than the argument room is fine.
        u_int n = 5000;
        echo_t res{nullptr, 0};
        ASSERT_EQ(ks_clnt_call(cl, 2, (xdrproc_t)xdr_u_int, &n, (xdrproc_t)xdr_echo, &res, TEN_S), RPC_SUCCESS);
        EXPECT_EQ(res.len, 5000u);
        EXPECT_TRUE(ks_clnt_freeres(cl, (xdrproc_t)xdr_echo, &res));
        EXPECT_EQ(res.data, nullptr);
        ks_clnt_destroy(cl);

        // Version 2 is not served (1 and 3 are), program + 1 not at all.
        cl = client_of(srv, udp, 2);
        ASSERT_NE(cl, nullptr);
        EXPECT_EQ(ks_clnt_call(cl, 0, xdr_nothing(), nullptr, xdr_nothing(), nullptr, TEN_S), RPC_PROGVERSMISMATCH);
        ks_clnt_geterr(cl, &err);
        EXPECT_EQ(err.re_vers.low, 1u);
        EXPECT_EQ(err.re_vers.high, 3u);
        EXPECT_STREQ(ks_clnt_sperror(cl, "v2"), "v2: RPC: Program/version mismatch; low version = 1, high version = 3");
        // The same handle switched to version 3 and to another program.
        uint32_t v = 3;
        ASSERT_EQ(ks_clnt_control(cl, KS_CLSET_VERS, &v), 1);
        EXPECT_EQ(ks_clnt_call(cl, 0, xdr_nothing(), nullptr, xdr_nothing(), nullptr, TEN_S), RPC_SUCCESS);
        uint32_t p = PROG + 1;
        ASSERT_EQ(ks_clnt_control(cl, KS_CLSET_PROG, &p), 1);
        EXPECT_EQ(ks_clnt_call(cl, 0, xdr_nothing(), nullptr, xdr_nothing(), nullptr, TEN_S), RPC_PROGUNAVAIL);
        ks_clnt_destroy(cl);
    }
}

TEST(RpcClntCall, ControlRequests)
{
    Server srv;
    for (bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "udp" : "tcp");
        CLIENT *cl = client_of(srv, udp);
        ASSERT_NE(cl, nullptr);
        struct timeval tv = {7, 250000};
        EXPECT_EQ(ks_clnt_control(cl, KS_CLSET_TIMEOUT, &tv), 1);
        struct timeval got = {0, 0};
        EXPECT_EQ(ks_clnt_control(cl, KS_CLGET_TIMEOUT, &got), 1);
        EXPECT_EQ(got.tv_sec, 7);
        EXPECT_EQ(got.tv_usec, 250000);
        for (struct timeval bad : {timeval{-2, 0}, timeval{100000001, 0}, timeval{0, 1000001}, timeval{0, -2}})
            EXPECT_EQ(ks_clnt_control(cl, KS_CLSET_TIMEOUT, &bad), 0) << bad.tv_sec << "." << bad.tv_usec;
        struct timeval retry = {0, 500000};
        EXPECT_EQ(ks_clnt_control(cl, KS_CLSET_RETRY_TIMEOUT, &retry), udp ? 1 : 0) << "datagram only";

        int fd = -1;
        EXPECT_EQ(ks_clnt_control(cl, KS_CLGET_FD, &fd), 1);
        sockaddr_in peer{};
        EXPECT_EQ(ks_clnt_control(cl, KS_CLGET_SERVER_ADDR, &peer), 1);
        EXPECT_EQ(ntohs(peer.sin_port), udp ? srv.udp() : srv.tcp());
        struct netbuf nb{};
        EXPECT_EQ(ks_clnt_control(cl, KS_CLGET_SVC_ADDR, &nb), 1);
        EXPECT_EQ(nb.len, sizeof(sockaddr_in));

        // The transaction id of the next call is the one set.
        uint32_t xid = 0x1000;
        EXPECT_EQ(ks_clnt_control(cl, KS_CLSET_XID, &xid), 1);
        EXPECT_EQ(ks_clnt_call(cl, 0, xdr_nothing(), nullptr, xdr_nothing(), nullptr, TEN_S), RPC_SUCCESS);
        uint32_t used = 0;
        EXPECT_EQ(ks_clnt_control(cl, KS_CLGET_XID, &used), 1);
        EXPECT_EQ(used, 0x1000u);
        uint32_t vers = 0, prog = 0;
        EXPECT_EQ(ks_clnt_control(cl, KS_CLGET_VERS, &vers), 1);
        EXPECT_EQ(ks_clnt_control(cl, KS_CLGET_PROG, &prog), 1);
        EXPECT_EQ(vers, 1u);
        EXPECT_EQ(prog, PROG);

        // A datagram client takes a new server address of at most 256 bytes.
        std::vector<char> big(257, 0);
        struct netbuf too_big{257, 257, big.data()};
        EXPECT_EQ(ks_clnt_control(cl, KS_CLSET_SVC_ADDR, &too_big), 0);
        struct netbuf same{sizeof peer, sizeof peer, &peer};
        EXPECT_EQ(ks_clnt_control(cl, KS_CLSET_SVC_ADDR, &same), udp ? 1 : 0);

        EXPECT_EQ(ks_clnt_control(cl, KS_CLGET_FD, nullptr), 0) << "a null argument is refused";
        EXPECT_EQ(ks_clnt_control(cl, 999, &fd), 0) << "an unknown request is refused";
        EXPECT_EQ(ks_clnt_control(cl, KS_CLSET_FD_NCLOSE, nullptr), 1);
        ks_clnt_destroy(cl);
        EXPECT_NE(fcntl(fd, F_GETFD), -1) << "told not to, destroy leaves the socket open";
        close(fd);
    }
}

TEST(RpcClntCall, OneHandleSharedByThreads)
{
    Server srv;
    for (bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "udp" : "tcp");
        CLIENT *cl = client_of(srv, udp);
        ASSERT_NE(cl, nullptr);
        std::atomic<int> bad{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; t++)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 100; i++)
                    if (echo(cl, 16 + (size_t)(i * 37 + t) % 3000, (char)t) != "") bad++;
            });
        for (auto &th : threads) th.join();
        EXPECT_EQ(bad.load(), 0) << "every call got its own reply";
        ks_clnt_destroy(cl);
    }
}

TEST(RpcClntCall, TransportIndependentCreators)
{
    Server srv;
    for (const char *netid : {"tcp", "udp"}) {
        SCOPED_TRACE(netid);
        struct netconfig *nc = getnetconfigent(netid);
        ASSERT_NE(nc, nullptr);
        sockaddr_in sin = loopback(netid[0] == 't' ? srv.tcp() : srv.udp());
        struct netbuf nb{sizeof sin, sizeof sin, &sin};
        CLIENT *cl = ks_clnt_tli_create(-1, nc, &nb, PROG, 3, 0, 0);
        ASSERT_NE(cl, nullptr) << ks_clnt_spcreateerror("tli");
        EXPECT_STREQ(cl->cl_netid, netid);
        EXPECT_EQ(ks_rpc_nullproc(cl), cl);
        int fd = -1;
        ks_clnt_control(cl, KS_CLGET_FD, &fd);
        EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        ks_clnt_destroy(cl);
        EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the socket made here goes with the client";

        // A caller's socket of the other family is refused; no entry needed.
        const int s6 = socket(AF_INET6, netid[0] == 't' ? SOCK_STREAM : SOCK_DGRAM, 0);
        if (s6 >= 0) {
            EXPECT_EQ(ks_clnt_tli_create(s6, nullptr, &nb, PROG, 3, 0, 0), nullptr);
            EXPECT_EQ(ks_rpc_get_createerr()->cf_stat, RPC_UNKNOWNHOST);
            EXPECT_NE(fcntl(s6, F_GETFD), -1) << "the caller's socket stays open";
            close(s6);
        }
        freenetconfigent(nc);
    }
    EXPECT_EQ(ks_clnt_tli_create(-1, nullptr, nullptr, PROG, 1, 0, 0), nullptr);
    EXPECT_EQ(ks_rpc_get_createerr()->cf_stat, RPC_UNKNOWNPROTO);
}

// Run as root, the clients' own sockets leave from a reserved port, so that
// a server may believe their uid-0 claims; others from an anonymous one.
TEST(RpcClntCall, RootClientsBindAReservedPort)
{
    Server srv;
    for (bool udp : {false, true}) {
        if (geteuid() == 0 && udp) // tests beside this one may hold every reserved port for a while
            (void)wait_reserved_port_free(SOCK_DGRAM);
        CLIENT *cl = client_of(srv, udp);
        ASSERT_NE(cl, nullptr);
        int fd = -1;
        ks_clnt_control(cl, KS_CLGET_FD, &fd);
        sockaddr_in local{};
        socklen_t len = sizeof local;
        ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len), 0);
        const int port = ntohs(local.sin_port);
        if (geteuid() == 0) {
            EXPECT_GE(port, 600) << (udp ? "udp" : "tcp");
            if (udp && port >= 1024 && !reserved_port_free(SOCK_DGRAM)) {
                ks_clnt_destroy(cl);
                GTEST_SKIP() << "every reserved port is held by the tests beside this one";
            }
            EXPECT_LT(port, 1024) << (udp ? "udp" : "tcp");
        } else {
            EXPECT_GE(port, 1024) << (udp ? "udp" : "tcp");
        }
        EXPECT_EQ(ks_clnt_call(cl, 0, xdr_nothing(), nullptr, xdr_nothing(), nullptr, TEN_S), RPC_SUCCESS);
        ks_clnt_destroy(cl);
    }
}

// Root's TCP clients still leave from a reserved port when every one of them
// lingers in TIME_WAIT, as on a busy host where root's clients closed their
// connections within the last minute; otherwise root's calls would go out
// from an anonymous port and be taken as nobody's. In a network namespace of
// its own, so that the tests beside it keep their ports.
TEST(RpcClntCall, RootTcpClientsReuseReservedPortsLingeringInTimeWait)
{
    if (geteuid() != 0) GTEST_SKIP() << "only root binds reserved ports";
    EXPECT_EXIT(
        {
            const std::string why = vlmtest::enter_foreign_loopback("10.254.254.1");
            if (!why.empty()) {
                fprintf(stderr, "no network namespace: %s\n", why.c_str());
                _exit(0);
            }
            auto listener = [] {
                const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in sin = loopback(0);
                socklen_t len = sizeof sin;
                if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sin), len) != 0 || listen(fd, 8) != 0 ||
                    getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len) != 0)
                    _exit(3);
                return std::make_pair(fd, sin);
            };
            // Connects a client socket made as a creator makes one; its local port.
            auto connect_from_reserved = [](const std::pair<int, sockaddr_in> &to, int *fd_out) {
                const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (fd < 0 || ks_clnt_bind_socket(fd) != 0) _exit(4);
                if (connect(fd, reinterpret_cast<const sockaddr *>(&to.second), sizeof to.second) != 0) {
                    fprintf(stderr, "connect: %s\n", strerror(errno));
                    _exit(5);
                }
                sockaddr_in local{};
                socklen_t len = sizeof local;
                (void)getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len);
                *fd_out = fd;
                return (int)ntohs(local.sin_port);
            };
            const auto a = listener();
            const auto b = listener();
            // Every reserved port in turn, the client closing first.
            for (int i = 600; i < 1024; i++) {
                int fd = -1;
                const int port = connect_from_reserved(a, &fd);
                if (port >= 1024) {
                    fprintf(stderr, "client %d left from port %d while reserved ones were free\n", i - 600, port);
                    _exit(6);
                }
                const int served = accept(a.first, nullptr, nullptr);
                close(fd);
                if (served >= 0) close(served);
            }
            // Two at once to one server: the second must not take the
            // first one's port, where connect would refuse it.
            for (int i = 0; i < 2; i++) {
                int fd = -1;
                const int port = connect_from_reserved(b, &fd);
                if (port >= 1024) {
                    fprintf(stderr, "with every reserved port in TIME_WAIT a client left from port %d\n", port);
                    _exit(7);
                }
            }
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

namespace {

// A client of rpctestd at `to` made as one creator makes it.
struct creator_t {
    const char *name;
    CLIENT *(*make)(const sockaddr_in &to);
};

CLIENT *by_clnttcp(const sockaddr_in &to)
{
    int sock = -1;
    return ks_clnttcp_create_sockaddr(reinterpret_cast<const sockaddr *>(&to), PROG, 1, &sock, 0, 0);
}

CLIENT *by_sysutl(const sockaddr_in &to)
{
    int sock = -1;
    return sysutl_clnttcp_create(reinterpret_cast<const sockaddr *>(&to), PROG, 1, &sock, 0, 0);
}

// A non-blocking socket of the caller's, bound and connected by hand: the
// socket that takes its place must stay non-blocking.
CLIENT *by_hand_nonblocking(const sockaddr_in &to)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || ks_clnt_bind_socket(fd) != 0) return nullptr;
    if (ks_clnt_connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
        fprintf(stderr, "ks_clnt_connect: %s\n", strerror(errno));
        close(fd);
        return nullptr;
    }
    if ((fcntl(fd, F_GETFL) & O_NONBLOCK) == 0) {
        fprintf(stderr, "the socket in the caller's one's place blocks\n");
        close(fd);
        return nullptr;
    }
    pollfd pfd{fd, POLLOUT, 0};
    int err = -1;
    socklen_t len = sizeof err;
    if (poll(&pfd, 1, 10000) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        fprintf(stderr, "no connection: %s\n", strerror(err < 0 ? ETIMEDOUT : err));
        close(fd);
        return nullptr;
    }
    (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK); // the client's reads wait themselves
    sockaddr_in copy = to;
    struct netbuf nb{sizeof copy, sizeof copy, &copy};
    CLIENT *cl = ks_clnt_vc_create(fd, &nb, PROG, 1, 0, 0);
    if (cl == nullptr)
        close(fd);
    else
        ks_clnt_control(cl, KS_CLSET_FD_CLOSE, nullptr);
    return cl;
}

// Every reserved port carries an open connection, most of them to the
// server the clients call, those in `others` to another server.
void clients_move_past_ports_connected_to_their_server(const std::set<int> &others)
{
    Server srv;
    const sockaddr_in to = loopback(srv.tcp());
    struct held_t {
        std::vector<int> fds;
        std::vector<CLIENT *> clients;
        ~held_t()
        {
            for (CLIENT *cl : clients) ks_clnt_destroy(cl);
            for (int fd : fds) close(fd);
        }
    } held;
    const int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    held.fds.push_back(other);
    sockaddr_in other_at = loopback(0);
    socklen_t len = sizeof other_at;
    ASSERT_EQ(bind(other, reinterpret_cast<sockaddr *>(&other_at), len), 0);
    ASSERT_EQ(listen(other, 8), 0);
    ASSERT_EQ(getsockname(other, reinterpret_cast<sockaddr *>(&other_at), &len), 0);
    for (int port = 600; port < 1024; port++) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        held.fds.push_back(fd);
        const int on = 1;
        ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0); // shared, as a client's is
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_port = htons((uint16_t)port);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from), 0) << port;
        const bool to_other = others.count(port) != 0;
        const sockaddr_in &peer = to_other ? other_at : to;
        ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr *>(&peer), sizeof peer), 0) << port;
        if (to_other) held.fds.push_back(accept(other, nullptr, nullptr));
    }

    const creator_t creators[] = {
        {"ks_clnttcp_create_sockaddr", by_clnttcp},
        {"sysutl_clnttcp_create", by_sysutl},
        {"a caller's non-blocking socket", by_hand_nonblocking},
    };
    ASSERT_EQ(others.size(), std::size(creators));
    // First each takes a port whose connection went elsewhere; once those
    // carry the first clients' connections, none is left and the calls go
    // out from anonymous ports.
    for (const bool reserved_left : {true, false}) {
        for (const creator_t &c : creators) {
            SCOPED_TRACE(std::string(c.name) + (reserved_left ? ", a reserved port left" : ", none left"));
            CLIENT *cl = c.make(to);
            ASSERT_NE(cl, nullptr) << ks_clnt_spcreateerror("create");
            held.clients.push_back(cl);
            int fd = -1;
            ASSERT_EQ(ks_clnt_control(cl, KS_CLGET_FD, &fd), 1);
            EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
            sockaddr_in local{};
            len = sizeof local;
            ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len), 0);
            const int port = ntohs(local.sin_port);
            if (reserved_left)
                EXPECT_TRUE(others.count(port) != 0) << "left from port " << port;
            else
                EXPECT_GE(port, 1024);
            EXPECT_EQ(ks_clnt_call(cl, 0, xdr_nothing(), nullptr, xdr_nothing(), nullptr, TEN_S), RPC_SUCCESS);
        }
    }
}

} // namespace

// A root TCP client that shares a reserved port where another connection
// to the very server it calls is open (another root client's, in this
// process or another) is refused by connect; it must move on to another
// reserved port, and to an anonymous one when none connects, rather than
// fail the call. In a network namespace of its own, so that the tests beside
// it keep their ports.
TEST(RpcClntCall, RootTcpClientsMovePastPortsConnectedToTheSameServer)
{
    if (geteuid() != 0) GTEST_SKIP() << "only root binds reserved ports";
    std::string why;
    std::thread([&] {
        why = vlmtest::enter_foreign_loopback("192.0.2.1");
        if (!why.empty()) return;
        try {
            clients_move_past_ports_connected_to_their_server({611, 845, 1023});
        } catch (const std::exception &e) {
            ADD_FAILURE() << e.what();
        }
    }).join();
    if (!why.empty()) GTEST_SKIP() << "no network namespace: " << why;
}
