// The portmapper and rpcbind clients against a real rpcbind on loopback
// (started by the test when none runs), with rpctestd as the program found,
// registered and called; rpcinfo and libtirpc's own clnt_create check what
// the registrations look like from outside.
#include <dirent.h>
#include <gtest/gtest.h>

#include "lib/rpc/ks_clnt_tli.h"
#include "lib/rpc/ks_tirpc.h"
#include "tests/rpc/rpcbind_local.h"
#include "tests/rpc/rpcwire.h"

using namespace rpcw;

namespace {

constexpr uint32_t REGISTERED_PROG = 0x20004444;  // entered for rpctestd by the test
constexpr uint32_t UNREG = 0x20004445;  // never registered

vlmtest::RunResult rpcinfo_p() { return vlmtest::run_program({"/usr/sbin/rpcinfo", "-p", "127.0.0.1"}); }

// rpcinfo -p lines for a program: "<prog> <vers> <proto> <port>" each.
std::vector<std::string> listed(uint32_t prog)
{
    std::vector<std::string> out;
    const std::string text = rpcinfo_p().out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        unsigned long p, v, port;
        char proto[16];
        if (sscanf(line.c_str(), "%lu %lu %15s %lu", &p, &v, proto, &port) == 4 && p == prog)
            out.push_back(std::to_string(v) + " " + proto + " " + std::to_string(port));
    }
    return out;
}

// Registers rpctestd's ports for REGISTERED_PROG versions 1 and 3 through the runtime,
// and removes them again at the end.
class Registration {
public:
    explicit Registration(const Server &srv)
    {
        for (const char *netid : {"tcp", "udp"}) {
            struct netconfig *nc = getnetconfigent(netid);
            sockaddr_in sin = loopback(netid[0] == 't' ? srv.tcp() : srv.udp());
            struct netbuf nb{sizeof sin, sizeof sin, &sin};
            for (uint32_t v : {1u, 3u}) {
                (void)ks_rpcb_unset(REGISTERED_PROG, v, nc);
                ok_ = ok_ && ks_rpcb_set(REGISTERED_PROG, v, nc, &nb);
            }
            freenetconfigent(nc);
        }
    }
    ~Registration()
    {
        for (uint32_t v : {1u, 3u}) (void)ks_rpcb_unset(REGISTERED_PROG, v, nullptr);
    }
    Registration(const Registration &) = delete;
    Registration &operator=(const Registration &) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_ = true;
};

#define NEED_RPCBIND(rpcb)                                                                                          \
    if (access("/usr/sbin/rpcbind", X_OK) != 0) GTEST_SKIP() << "rpcbind is not installed (package rpcbind)";      \
    LocalRpcbind rpcb;                                                                                             \
    if (!rpcb.ok()) GTEST_SKIP() << "no rpcbind answers on 127.0.0.1 and `rpcbind -i -w -f` could not be started"

} // namespace

// NULL and GETPORT of rpcbind itself over both transports: the classic
// creators ask the portmapper for the port when it is 0.
TEST(RpcbClnt, NullAndGetportOfRpcbindItself)
{
    NEED_RPCBIND(rpcb);
    for (bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "udp" : "tcp");
        sockaddr_in sin = loopback(0);
        EXPECT_EQ(ks_pmap_getport(&sin, PMAPPROG, PMAPVERS, udp ? IPPROTO_UDP : IPPROTO_TCP), PMAPPORT);
        EXPECT_EQ(sin.sin_port, 0) << "the address is given back as it came";
        int sock = -1;
        CLIENT *cl = udp ? ks_clntudp_create(&sin, PMAPPROG, PMAPVERS, {1, 0}, &sock)
                         : ks_clnttcp_create(&sin, PMAPPROG, PMAPVERS, &sock, 0, 0);
        ASSERT_NE(cl, nullptr) << ks_clnt_spcreateerror("create");
        EXPECT_EQ(ntohs(sin.sin_port), PMAPPORT) << "the port found is stored in the address";
        EXPECT_EQ(ks_clnt_call(cl, 0, xdr_nothing(), nullptr, xdr_nothing(), nullptr, {10, 0}), RPC_SUCCESS);
        struct pmap q{RPCBPROG, RPCBVERS4, (unsigned long)(udp ? IPPROTO_UDP : IPPROTO_TCP), 0};
        unsigned long port = 0;
        EXPECT_EQ(ks_clnt_call(cl, PMAPPROC_GETPORT, (xdrproc_t)xdr_pmap, &q, (xdrproc_t)xdr_u_long, &port, {10, 0}),
                  RPC_SUCCESS);
        EXPECT_EQ(port, (unsigned long)PMAPPORT);
        ks_clnt_destroy(cl);
        EXPECT_EQ(fcntl(sock, F_GETFD), -1) << "the creator's socket goes with the client";
    }
}

// A registration made with ks_rpcb_set is what rpcinfo lists and what
// libtirpc's own clnt_create and the runtime's creators find; unset removes it.
TEST(RpcbClnt, SetIsSeenByRpcinfoAndLibtirpcAndUnsetRemovesIt)
{
    if (access("/usr/sbin/rpcinfo", X_OK) != 0) GTEST_SKIP() << "rpcinfo (package rpcbind) is not installed";
    NEED_RPCBIND(rpcb);
    Server srv({"-p", std::to_string(REGISTERED_PROG)});
    {
        Registration reg(srv);
        ASSERT_TRUE(reg.ok()) << ks_clnt_spcreateerror("ks_rpcb_set");
        std::vector<std::string> lines = listed(REGISTERED_PROG);
        std::sort(lines.begin(), lines.end());
        const std::vector<std::string> want = {
            "1 tcp " + std::to_string(srv.tcp()), "1 udp " + std::to_string(srv.udp()),
            "3 tcp " + std::to_string(srv.tcp()), "3 udp " + std::to_string(srv.udp())};
        EXPECT_EQ(lines, want) << rpcinfo_p().out;

        for (const char *nettype : {"tcp", "udp"}) {
            SCOPED_TRACE(nettype);
            __ks_tirpc_CLIENT *theirs = clnt_create("127.0.0.1", REGISTERED_PROG, 3, nettype);
            ASSERT_NE(theirs, nullptr) << clnt_spcreateerror("clnt_create");
            struct timeval tv = {10, 0};
            EXPECT_EQ(clnt_call(theirs, 0, xdr_nothing(), nullptr, xdr_nothing(), nullptr, tv),
                      RPC_SUCCESS);
            clnt_destroy(theirs);

            CLIENT *ours = ks_clnt_create("127.0.0.1", REGISTERED_PROG, 3, nettype);
            ASSERT_NE(ours, nullptr) << ks_clnt_spcreateerror("ks_clnt_create");
            EXPECT_STREQ(ours->cl_netid, nettype);
            EXPECT_EQ(ks_clnt_call(ours, 0, xdr_nothing(), nullptr, xdr_nothing(), nullptr, {10, 0}), RPC_SUCCESS);
            ks_clnt_destroy(ours);

            // The classic creators with port 0 go through the portmapper.
            sockaddr_in sin = loopback(0);
            int sock = -1;
            CLIENT *classic = nettype[0] == 't' ? ks_clnttcp_create(&sin, REGISTERED_PROG, 1, &sock, 0, 0)
                                                : ks_clntudp_create(&sin, REGISTERED_PROG, 1, {1, 0}, &sock);
            ASSERT_NE(classic, nullptr) << ks_clnt_spcreateerror("classic");
            EXPECT_EQ(ntohs(sin.sin_port), nettype[0] == 't' ? srv.tcp() : srv.udp());
            ks_clnt_destroy(classic);

            // The address itself, and a netbuf with too little room.
            struct netconfig *nc = getnetconfigent(nettype);
            sockaddr_in found{};
            struct netbuf nb{sizeof found, 0, &found};
            EXPECT_TRUE(ks_rpcb_getaddr(REGISTERED_PROG, 3, nc, &nb, "127.0.0.1"));
            EXPECT_EQ(ntohs(found.sin_port), nettype[0] == 't' ? srv.tcp() : srv.udp());
            struct netbuf tiny{4, 0, &found};
            EXPECT_FALSE(ks_rpcb_getaddr(REGISTERED_PROG, 3, nc, &tiny, "127.0.0.1"));
            EXPECT_EQ(ks_rpc_get_createerr()->cf_stat, RPC_FAILED);
            freenetconfigent(nc);
        }

        // The highest version in range that the server offers (it serves 1 and 3).
        uint32_t vers = 0;
        CLIENT *cl = ks_clnt_create_vers("127.0.0.1", REGISTERED_PROG, &vers, 1, 3, "tcp");
        ASSERT_NE(cl, nullptr) << ks_clnt_spcreateerror("create_vers");
        EXPECT_EQ(vers, 3u);
        ks_clnt_destroy(cl);

        // The listing holds the registrations.
        struct netconfig *nc = getnetconfigent("tcp");
        rpcblist_ptr maps = ks_rpcb_getmaps(nc, "127.0.0.1");
        int seen = 0;
        for (rpcblist_ptr m = maps; m != nullptr; m = m->rpcb_next) seen += m->rpcb_map.r_prog == REGISTERED_PROG;
        EXPECT_EQ(seen, 4);
        ks_rpcb_freemaps(maps);
        freenetconfigent(nc);
    }
    EXPECT_TRUE(listed(REGISTERED_PROG).empty()) << rpcinfo_p().out;
    EXPECT_EQ(ks_clnt_create("127.0.0.1", REGISTERED_PROG, 3, "tcp"), nullptr);
}

// An unregistered program: RPC_PROGNOTREGISTERED from every path, and no
// descriptor left behind.
TEST(RpcbClnt, UnregisteredProgramLeaksNothing)
{
    NEED_RPCBIND(rpcb);
    // The first calls make the process-wide netconfig state; count after them.
    (void)ks_clnt_create("127.0.0.1", UNREG, 1, "tcp");
    const int before = open_fds();
    for (const char *nettype : {"tcp", "udp", "netpath"}) {
        EXPECT_EQ(ks_clnt_create("127.0.0.1", UNREG, 1, nettype), nullptr) << nettype;
        EXPECT_EQ(ks_rpc_get_createerr()->cf_stat, RPC_PROGNOTREGISTERED) << nettype;
        EXPECT_STREQ(ks_clnt_spcreateerror("x"), "x: RPC: Program not registered");
    }
    for (bool udp : {false, true}) {
        sockaddr_in sin = loopback(0);
        int sock = -1;
        EXPECT_EQ(udp ? ks_clntudp_create(&sin, UNREG, 1, {1, 0}, &sock) : ks_clnttcp_create(&sin, UNREG, 1, &sock, 0, 0),
                  nullptr);
        EXPECT_EQ(ks_rpc_get_createerr()->cf_stat, RPC_PROGNOTREGISTERED);
        EXPECT_EQ(sock, -1);
        sockaddr_in sa = loopback(0);
        EXPECT_EQ(ks_clnttcp_create_sockaddr(reinterpret_cast<sockaddr *>(&sa), UNREG, 1, &sock, 0, 0), nullptr);
        EXPECT_EQ(ks_rpc_get_createerr()->cf_stat, RPC_PROGNOTREGISTERED);
    }
    EXPECT_EQ(open_fds(), before);
}

// With both metering hooks set: a failed TCP creation calls the TCP hook with
// no client, a failed UDP creation calls neither, and the portmapper query's
// own UDP client is seen by the UDP hook.
TEST(RpcbClnt, MeteringHooks)
{
    NEED_RPCBIND(rpcb);
    static std::vector<std::string> seen;
    seen.clear();
    ks_client_metering_enable([](unsigned long prog, unsigned long, CLIENT *cl) {
        seen.push_back("tcp " + std::to_string(prog) + (cl != nullptr ? " made" : " failed"));
    }, [](unsigned long prog, unsigned long, CLIENT *cl) {
        seen.push_back("udp " + std::to_string(prog) + (cl != nullptr ? " made" : " failed"));
    });
    sockaddr_in sin = loopback(0);
    int sock = -1;
    EXPECT_EQ(ks_clnttcp_create(&sin, UNREG, 1, &sock, 0, 0), nullptr);
    sock = -1;
    EXPECT_EQ(ks_clntudp_create(&sin, UNREG, 1, {1, 0}, &sock), nullptr);
    ks_client_metering_disable();
    const std::string pm = std::to_string(PMAPPROG), un = std::to_string(UNREG);
    EXPECT_EQ(seen, (std::vector<std::string>{"udp " + pm + " made", "tcp " + un + " failed", "udp " + pm + " made"}));
}

// Universal addresses through the local rpcbind, and the host's time. (The
// indirect call is not tried: rpcbind forwards none unless started with -r.)
TEST(RpcbClnt, ConversionsAndTime)
{
    NEED_RPCBIND(rpcb);
    struct netconfig *nc = getnetconfigent("udp");
    ASSERT_NE(nc, nullptr);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(2049);
    inet_pton(AF_INET, "10.1.2.3", &a.sin_addr);
    struct netbuf nb{sizeof a, sizeof a, &a};
    char *uaddr = ks_rpcb_taddr2uaddr(nc, &nb);
    ASSERT_NE(uaddr, nullptr) << ks_clnt_spcreateerror("taddr2uaddr");
    EXPECT_STREQ(uaddr, "10.1.2.3.8.1");
    struct netbuf *back = ks_rpcb_uaddr2taddr(nc, uaddr);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->len, sizeof a);
    EXPECT_EQ(memcmp(back->buf, &a, 8), 0) << "family, port and address";
    free(uaddr);
    xdr_free((xdrproc_t)xdr_netbuf, back);
    free(back);

    time_t t = 0;
    EXPECT_TRUE(ks_rpcb_gettime("", &t));
    EXPECT_LE(std::abs((long)(t - time(nullptr))), 1);
    EXPECT_TRUE(ks_rpcb_gettime("127.0.0.1", &t)) << ks_clnt_spcreateerror("gettime");
    EXPECT_LE(std::abs((long)(t - time(nullptr))), 2);

    freenetconfigent(nc);
}

#undef NEED_RPCBIND
