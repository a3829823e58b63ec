// The server runtime in process: registration rules, settings, the
// transport table's limits, transport creation, streamed-reply state, idle
// clean-up, and the transport and address helpers.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <thread>
#include <vector>

#include "lib/rpc/ks_rpc_int.h"
#include "tests/rpc/rpcwire.h"
#include "tests/support/testutil.h"

using namespace rpcw;

namespace {

void void_reply(ks_svc_req_t *, ks_svcxprt_t *xprt)
{
    (void)ks_svc_sendreply(xprt, (xdrproc_t)(void (*)(void))xdr_void, nullptr);
}
void other_routine(ks_svc_req_t *, ks_svcxprt_t *) {}

// Destroys the transport it was called for, before and instead of replying.
void self_destroy(ks_svc_req_t *, ks_svcxprt_t *xprt) { xprt->xp_ops->xp_destroy(xprt); }

ks_fdset_t only(int fd)
{
    ks_fdset_t s;
    ks_fdset_zero(&s);
    ks_fdset_set(fd, &s);
    return s;
}

// Serves whatever is ready on the runtime's descriptors for a moment.
void pump(int rounds = 5)
{
    for (int i = 0; i < rounds; i++) {
        ks_fdset_t set = ks_svc_fdset;
        struct timeval tv = {0, 20000};
        if (select(ks_svc_maxfd + 1, ks_fdset_sel(&set), nullptr, nullptr, &tv) > 0) ks_svc_getreqset(&set);
    }
}

uint16_t local_port(int fd)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                          : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
}

} // namespace

TEST(SvcCore, RegistrationRules)
{
    const uint32_t prog = 0x20000999;
    EXPECT_TRUE(ks_svc_register(nullptr, prog, 1, void_reply, 0));
    EXPECT_TRUE(ks_svc_register(nullptr, prog, 1, void_reply, 0));     // same routine again
    EXPECT_FALSE(ks_svc_register(nullptr, prog, 1, other_routine, 0)); // another routine
    EXPECT_FALSE(ks_svc_register(nullptr, prog, 2, void_reply, 17));   // never via rpcbind
    ks_svc_unregister(prog, 7);                                        // not registered: nothing
    ks_svc_unregister(prog, 1);
    EXPECT_TRUE(ks_svc_register(nullptr, prog, 1, other_routine, 0)); // the locks were left free
    ks_svc_unregister(prog, 1);
    EXPECT_EQ(ks_svc_auth_reg(1, nullptr), 1);
    EXPECT_EQ(ks_svc_auth_reg(300, nullptr), 0);
    EXPECT_EQ(ks_svc_auth_reg(300, nullptr), 1);
}

// The pool starts once a process: this runs in a process of its own.
void control_settings()
{
    int v = 2;
    EXPECT_FALSE(ks_rpc_control(KS_RPC_SET_MT_MODE, &v));
    v = 0;
    EXPECT_FALSE(ks_rpc_control(KS_RPC_SET_MAX_THREADS, &v));
    EXPECT_FALSE(ks_rpc_control(KS_RPC_SET_MAXREC, &v));
    EXPECT_FALSE(ks_rpc_control(6, &v));
    v = 1000;
    EXPECT_TRUE(ks_rpc_control(KS_RPC_SET_MAXREC, &v));
    v = 0;
    EXPECT_TRUE(ks_rpc_control(KS_RPC_GET_MAXREC, &v));
    EXPECT_EQ(v, 1000);
    __ks_svc_maxrec = 0; // back to blocking connections for the other tests
    // Single-threaded: the pool start only marks itself started.
    EXPECT_EQ(ks_svc_setup_threads(), 1);
    EXPECT_EQ(ks_svc_setup_threads(), 0);
    EXPECT_EQ(ks_svc_pipe_write_fd, -1);
}

TEST(SvcCore, ControlSettings)
{
    if (!vlmtest::ran_in_own_process())
        control_settings();
}

TEST(SvcCore, DescriptorLimitOfTheTable)
{
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_max < KS_FD_SETSIZE + 1) GTEST_SKIP() << "descriptor limit below 16385";
    rl.rlim_cur = KS_FD_SETSIZE + 1;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(dup2(sv[0], KS_FD_SETSIZE - 1), KS_FD_SETSIZE - 1);
    ASSERT_EQ(dup2(sv[0], KS_FD_SETSIZE), KS_FD_SETSIZE);
    ks_svcxprt_t *hi = ks_svc_fd_create(KS_FD_SETSIZE, 0, 0);
    EXPECT_EQ(hi, nullptr);
    EXPECT_NE(fcntl(KS_FD_SETSIZE, F_GETFD), -1); // the caller's socket is left open
    ks_svcxprt_t *top = ks_svc_fd_create(KS_FD_SETSIZE - 1, 0, 0);
    ASSERT_NE(top, nullptr);
    EXPECT_TRUE(ks_fdset_isset(KS_FD_SETSIZE - 1, &ks_svc_fdset));
    EXPECT_EQ(ks_svc_maxfd, KS_FD_SETSIZE - 1);
    top->xp_ops->xp_destroy(top);
    EXPECT_FALSE(ks_fdset_isset(KS_FD_SETSIZE - 1, &ks_svc_fdset));
    EXPECT_LT(ks_svc_maxfd, KS_FD_SETSIZE - 1);
    close(KS_FD_SETSIZE);
    close(sv[0]);
    close(sv[1]);
}

TEST(SvcCore, CompatibilityCreators)
{
    ks_svcxprt_t *tcp = ks_svctcp_create(-1, 0, 0);
    ASSERT_NE(tcp, nullptr);
    EXPECT_NE(tcp->xp_port, 0);
    EXPECT_EQ(tcp->xp_port, local_port(tcp->xp_fd));
    EXPECT_EQ(tcp->xp_type, KS_NC_TPI_COTS_ORD);
    EXPECT_STREQ(tcp->xp_netid, "tcp");
    int cur = 0;
    ASSERT_TRUE(tcp->xp_ops2->xp_control(tcp, KS_SVCGET_CONNMAXREC, &cur));
    ks_svcxprt_t *udp = ks_svcudp_create(-1);
    ASSERT_NE(udp, nullptr);
    EXPECT_EQ(udp->xp_type, KS_NC_TPI_CLTS);
    EXPECT_STREQ(udp->xp_netid, "udp");
    EXPECT_EQ(udp->xp_port, local_port(udp->xp_fd));
    EXPECT_FALSE(udp->xp_ops2->xp_control(udp, KS_SVCGET_IS_CLONE, nullptr));

    // A socket handed over bound and listening keeps its address.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin = loopback(0);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
    ASSERT_EQ(listen(fd, 5), 0);
    const uint16_t port = local_port(fd);
    ks_svcxprt_t *given = ks_svctcp_create(fd, 0, 0);
    ASSERT_NE(given, nullptr);
    EXPECT_EQ(given->xp_port, port);

    // A connected stream socket becomes a connection, not a listener.
    const int c = tcp_connect(port);
    ks_svcxprt_t *conn = ks_svc_tli_create(c, nullptr, nullptr, 0, 0);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->xp_port, 0);
    EXPECT_FALSE(conn->xp_ops2->xp_control(conn, KS_SVCGET_CONNMAXREC, &cur));

    testing::internal::CaptureStderr();
    EXPECT_EQ(ks_svc_tli_create(-1, nullptr, nullptr, 0, 0), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ks_svc_tli_create: invalid netconfig\n");

    for (ks_svcxprt_t *x : {tcp, udp, given, conn}) x->xp_ops->xp_destroy(x);
}

TEST(SvcCore, DispatchRoutineMayDestroyItsTransport)
{
    const uint32_t prog = 0x20000998;
    ASSERT_TRUE(ks_svc_register(nullptr, prog, 1, self_destroy, 0));
    ks_svcxprt_t *lst = ks_svctcp_create(-1, 0, 0);
    ASSERT_NE(lst, nullptr);
    const int fd = tcp_connect(lst->xp_port);
    // Two calls at once: the second must not be read from the destroyed transport.
    bytes both = record(call_msg(1, prog, 1, 0));
    const bytes second = record(call_msg(2, prog, 1, 0));
    both.insert(both.end(), second.begin(), second.end());
    send_all(fd, both);
    pump();
    EXPECT_TRUE(peer_closed(fd, 2000));
    close(fd);
    lst->xp_ops->xp_destroy(lst);
    ks_svc_unregister(prog, 1);
}

TEST(SvcCore, StreamedReplyState)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ks_svcxprt_t *x = ks_svc_fd_create(sv[0], 0, 0);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(ks_svc_sendreply_get_xdrs(x), nullptr);
    EXPECT_FALSE(ks_svc_sendreply_finish(x, nullptr, nullptr));
    ASSERT_TRUE(ks_svc_sendreply_start(x, nullptr, nullptr));
    XDR *xdrs = ks_svc_sendreply_get_xdrs(x);
    ASSERT_NE(xdrs, nullptr);
    for (u_int i = 0; i < 3; i++) ASSERT_TRUE(xdr_u_int(xdrs, &i));
    u_int last = 99;
    ASSERT_TRUE(ks_svc_sendreply_finish(x, (xdrproc_t)xdr_u_int, &last));
    EXPECT_EQ(ks_svc_sendreply_get_xdrs(x), nullptr);
    bytes rep;
    int frags = 0;
    ASSERT_TRUE(read_record(sv[1], rep, 2000, &frags));
    EXPECT_EQ(frags, 1);
    const reply_t r = parse_reply(rep);
    ASSERT_EQ(r.accept_stat, 0u);
    const bytes want = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 99};
    EXPECT_EQ(r.results, want);
    x->xp_ops->xp_destroy(x);
    close(sv[1]);
}

TEST(SvcCore, IdleCleanup)
{
    ASSERT_EQ(__ks_svc_maxrec, 0); // blocking connections
    // The transports of this test alone: the table is the process's.
    const ks_fdset_t before = ks_svc_fdset;
    auto mine = [&before] {
        ks_fdset_t m = ks_svc_fdset;
        for (int fd = 0; fd <= ks_svc_maxfd; fd++)
            if (ks_fdset_isset(fd, &before)) ks_fdset_clr(fd, &m);
        return m;
    };
    ks_svcxprt_t *lst = ks_svctcp_create(-1, 0, 0);
    ASSERT_NE(lst, nullptr);
    int clients[3];
    for (int &c : clients) {
        c = tcp_connect(lst->xp_port);
        ks_fdset_t ready = only(lst->xp_fd);
        ks_svc_getreqset(&ready); // accepts it
        usleep(2000);
    }
    ks_fdset_t all = mine();
    int conns = 0;
    for (int fd = 0; fd <= ks_svc_maxfd; fd++)
        if (ks_fdset_isset(fd, &all) && fd != lst->xp_fd) conns++;
    ASSERT_EQ(conns, 3);
    // The connections are blocking: left alone without the flag.
    EXPECT_FALSE(__ks_svc_clean_idle(&all, 0, FALSE));
    // Timeout 0 destroys exactly one, the least recently active: the first.
    EXPECT_TRUE(__ks_svc_clean_idle(&all, 0, TRUE));
    EXPECT_TRUE(peer_closed(clients[0], 1000));
    EXPECT_FALSE(peer_closed(clients[1], 100));
    EXPECT_TRUE(ks_fdset_isset(lst->xp_fd, &ks_svc_fdset)); // listeners are never touched
    // A long timeout spares the recent ones.
    all = mine();
    EXPECT_FALSE(__ks_svc_clean_idle(&all, 1000, TRUE));
    for (int c : clients) close(c);
    pump();
    lst->xp_ops->xp_destroy(lst);
}

// Connections block again at the end of the scope (the record-size setting
// is the process's), as the other tests expect, however the scope ends.
struct BlockingAtEnd {
    ~BlockingAtEnd() { __ks_svc_maxrec = 0; }
};

TEST(SvcCore, RecordsPendingOnNonBlockingConnections)
{
    const BlockingAtEnd blocking;
    // The sweep of records that take too long tracks exactly the connections
    // holding part of a record: from their first byte until the record is whole.
    int maxrec = 1000;
    ASSERT_TRUE(ks_rpc_control(KS_RPC_SET_MAXREC, &maxrec));
    const uint32_t prog = 0x20000997;
    ASSERT_TRUE(ks_svc_register(nullptr, prog, 1, void_reply, 0));
    ks_svcxprt_t *lst = ks_svctcp_create(-1, 0, 0);
    ASSERT_NE(lst, nullptr);
    int next = 0;
    EXPECT_EQ(__ks_svc_clean_stalled(&next), 0);
    EXPECT_EQ(next, -1);

    const int part = tcp_connect(lst->xp_port), idle = tcp_connect(lst->xp_port);
    const bytes rec = record(call_msg(1, prog, 1, 0));
    send_all(part, bytes(rec.begin(), rec.begin() + 6));
    pump();
    EXPECT_EQ(__ks_svc_clean_stalled(&next), 0);
    EXPECT_GT(next, 30000);
    EXPECT_LE(next, 35000);

    // A whole record on another connection is answered; the pending one stays.
    send_all(idle, record(call_msg(2, prog, 1, 0)));
    pump();
    bytes rep;
    ASSERT_TRUE(read_record(idle, rep, 2000));
    EXPECT_EQ(__ks_svc_clean_stalled(&next), 0);
    EXPECT_GT(next, 0);

    // Its last bytes complete it: nothing is pending any more.
    send_all(part, bytes(rec.begin() + 6, rec.end()));
    pump();
    ASSERT_TRUE(read_record(part, rep, 2000));
    EXPECT_EQ(__ks_svc_clean_stalled(&next), 0);
    EXPECT_EQ(next, -1);
    EXPECT_FALSE(peer_closed(part, 100));

    // A connection closed mid-record leaves nothing pending behind it.
    send_all(idle, bytes(rec.begin(), rec.begin() + 6));
    pump();
    EXPECT_EQ(__ks_svc_clean_stalled(&next), 0);
    EXPECT_GT(next, 0);
    close(idle);
    pump();
    EXPECT_EQ(__ks_svc_clean_stalled(&next), 0);
    EXPECT_EQ(next, -1);
    close(part);
    pump();
    lst->xp_ops->xp_destroy(lst);
    ks_svc_unregister(prog, 1);
}

namespace {

// 4 MiB of opaque bytes.
bool_t xdr_big(XDR *xdrs, void *)
{
    static std::vector<char> data(4u << 20, 'q');
    char *p = data.data();
    u_int len = (u_int)data.size();
    return xdr_bytes(xdrs, &p, &len, ~0u);
}

void big_reply(ks_svc_req_t *, ks_svcxprt_t *xprt) { (void)ks_svc_sendreply(xprt, (xdrproc_t)xdr_big, nullptr); }

// Serves reads and sends queued replies for a moment.
void pump_both(int rounds = 5)
{
    for (int i = 0; i < rounds; i++) {
        ks_fdset_t rd = ks_svc_fdset, wr = ks_svc_wrfdset;
        struct timeval tv = {0, 20000};
        if (select(ks_svc_maxfd + 1, ks_fdset_sel(&rd), ks_fdset_sel(&wr), nullptr, &tv) > 0) {
            ks_svc_getreqset(&rd);
            (void)ks_svc_sendset(&wr);
        }
    }
}

} // namespace

TEST(SvcCore, QueuedReplyIsWatchedForWritingAndGivenATimeToMove)
{
    const BlockingAtEnd blocking;
    // With the reply queue on, a reply the client's socket cannot take is
    // queued: its connection enters ks_svc_wrfdset and the sweep's next
    // deadline is the queue's; once the client reads, the event loop's sends
    // empty the queue and both are gone.
    int maxrec = 65536, queue = 8 << 20;
    ASSERT_TRUE(ks_rpc_control(KS_RPC_SET_MAXREC, &maxrec));
    ASSERT_TRUE(ks_rpc_control(KS_RPC_SET_REPLY_QUEUE, &queue));
    const uint32_t prog = 0x20000996;
    ASSERT_TRUE(ks_svc_register(nullptr, prog, 1, big_reply, 0));
    ks_svcxprt_t *lst = ks_svctcp_create(-1, 0, 0);
    ASSERT_NE(lst, nullptr);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const sockaddr_in sin = loopback(lst->xp_port);
    ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr *>(&sin), sizeof sin), 0);
    send_all(fd, record(call_msg(1, prog, 1, 0)));
    pump_both();
    int conn = -1;
    for (int d = 0; d <= ks_svc_maxfd; d++)
        if (ks_fdset_isset(d, &ks_svc_fdset) && d != lst->xp_fd) conn = d;
    ASSERT_GE(conn, 0);
    EXPECT_TRUE(ks_fdset_isset(conn, &ks_svc_wrfdset)) << "4 MiB do not fit a 4 KiB window and the send buffer";
    int next = 0;
    EXPECT_EQ(__ks_svc_clean_stalled(&next), 0);
    EXPECT_GT(next, 30000);
    EXPECT_LE(next, 35000);

    // The client reads while the loop sends.
    bytes got;
    std::thread reader([&] { EXPECT_TRUE(read_record(fd, got, 10000)); });
    for (int i = 0; i < 500 && ks_fdset_isset(conn, &ks_svc_wrfdset); i++) pump_both(1);
    reader.join();
    EXPECT_FALSE(ks_fdset_isset(conn, &ks_svc_wrfdset));
    EXPECT_EQ(got.size(), 24u + 4 + (4u << 20));
    EXPECT_EQ(__ks_svc_clean_stalled(&next), 0);
    EXPECT_EQ(next, -1);

    close(fd);
    pump_both();
    lst->xp_ops->xp_destroy(lst);
    ks_svc_unregister(prog, 1);
    queue = 0;
    ASSERT_TRUE(ks_rpc_control(KS_RPC_SET_REPLY_QUEUE, &queue));
}

TEST(SvcHelpers, SizesBitsAndAddresses)
{
    EXPECT_EQ(__ks_rpc_get_t_size(AF_INET, IPPROTO_TCP, 0), 8192u);
    EXPECT_EQ(__ks_rpc_get_t_size(AF_INET, IPPROTO_UDP, 0), 8800u);
    EXPECT_EQ(__ks_rpc_get_t_size(AF_INET, 0, 0), 9000u);
    EXPECT_EQ(__ks_rpc_get_t_size(AF_INET, IPPROTO_TCP, 300000), 262144u);
    EXPECT_EQ(__ks_rpc_get_a_size(AF_INET), sizeof(sockaddr_in));
    EXPECT_EQ(__ks_rpc_get_a_size(AF_UNIX), 1024u);
    EXPECT_EQ(ks_ffs(0), 0);
    EXPECT_EQ(ks_ffs(1), 1);
    EXPECT_EQ(ks_ffs(0x80000000u), 32);
    EXPECT_EQ(__ks_rpc_seman2socktype(KS_NC_TPI_COTS), SOCK_STREAM);
    EXPECT_EQ(__ks_rpc_socktype2seman(SOCK_STREAM), KS_NC_TPI_COTS_ORD);
    EXPECT_EQ(__ks_rpc_socktype2seman(SOCK_SEQPACKET), -1);

    struct netconfig *nc = __ks_rpc_getconfip("udp");
    ASSERT_NE(nc, nullptr);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(2049);
    inet_pton(AF_INET, "10.1.2.3", &sin.sin_addr);
    struct netbuf nb = {sizeof sin, sizeof sin, &sin};
    char *u = ks_taddr2uaddr(nc, &nb);
    ASSERT_NE(u, nullptr);
    EXPECT_STREQ(u, "10.1.2.3.8.1");
    struct netbuf *back = ks_uaddr2taddr(nc, u);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(memcmp(back->buf, &sin, sizeof sin), 0);
    free(back->buf);
    free(back);
    free(u);
    EXPECT_EQ(ks_uaddr2taddr(nc, "10.1.2.3.300.1"), nullptr);
    freenetconfigent(nc);
    EXPECT_EQ(__ks_rpc_getconfip("sctp"), nullptr);

    // A walk of visible datagram entries yields only those.
    void *h = __ks_rpc_setconf("datagram_v");
    ASSERT_NE(h, nullptr);
    int n = 0;
    while (struct netconfig *e = __ks_rpc_getconf(h)) {
        EXPECT_EQ(e->nc_semantics, (unsigned long)NC_TPI_CLTS);
        EXPECT_NE(e->nc_flag & NC_VISIBLE, 0u);
        n++;
    }
    EXPECT_GT(n, 0);
    __ks_rpc_endconf(h);
    EXPECT_EQ(__ks_rpc_setconf("bogus"), nullptr);

    // Anonymous binding of an unbound IPv6 socket.
    const int fd6 = socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd6 >= 0) {
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        if (bind(fd6, reinterpret_cast<sockaddr *>(&any), sizeof any) == 0) { // IPv6 is usable here
            close(fd6);
            const int g = socket(AF_INET6, SOCK_DGRAM, 0);
            EXPECT_FALSE(__ks_rpc_sockisbound(g));
            EXPECT_EQ(ks_bindresvport_sa(g, nullptr), 0);
            EXPECT_TRUE(__ks_rpc_sockisbound(g));
            close(g);
        } else {
            close(fd6);
        }
    }
}
