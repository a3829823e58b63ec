// Caller identity of RPC requests end to end: a server in this process, run
// by the RPC runtime's dispatch, answers hand-built calls over real UDP and
// TCP on loopback with what credutl makes of their caller, including the
// caller address the runtime reports for the request being served.
#include <arpa/inet.h>
#include <errno.h>
#include <grp.h>
#include <sys/fsuid.h>
#include <sys/select.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "lib/rpc/credutl_rpc.h"
#include "lib/rpc/sysutl_clnt.h"
#include "lib/ks/cred/credutl.h"
#include "lib/ks/cred/credutl_int.h"
#include "lib/ks/cred/sysutl.h"
#include "lib/rpc/ks_rpc_int.h"
#include "lib/rpc/ks_tirpc.h"
#include "tests/rpc/rpcwire.h"
#include "tests/support/foreign_net.h"
#include "tests/support/testutil.h"

using namespace rpcw;

namespace {

constexpr uint32_t WHO_PROG = 0x20000c71;
constexpr uint32_t WHO_VERS = 1;
constexpr uint32_t PROC_WHOAMI = 1;      // replies with the identity text
constexpr uint32_t PROC_WHOAMI_SLOW = 2; // the same after 150 ms
constexpr uint32_t PROC_RECORD = 3;      // keeps the identity text, sends no reply

// --- the server ----------------------------------------------------------------------

std::mutex recorded_lock;
std::condition_variable recorded_cv;
std::vector<std::string> recorded;

std::string addr_text(const struct sockaddr *sa)
{
    if (sa == nullptr) return "none";
    char buf[INET6_ADDRSTRLEN] = "?";
    if (sa->sa_family == AF_INET) {
        const auto *s4 = reinterpret_cast<const sockaddr_in *>(sa);
        inet_ntop(AF_INET, &s4->sin_addr, buf, sizeof buf);
        return std::string(buf) + ":" + std::to_string(ntohs(s4->sin_port));
    }
    if (sa->sa_family == AF_INET6) {
        const auto *s6 = reinterpret_cast<const sockaddr_in6 *>(sa);
        inet_ntop(AF_INET6, &s6->sin6_addr, buf, sizeof buf);
        return "[" + std::string(buf) + "]:" + std::to_string(ntohs(s6->sin6_port));
    }
    return "family" + std::to_string(sa->sa_family);
}

std::string sid_text(const credutl_sid_t &s)
{
    char buf[CREDUTL_SID_STR_LEN];
    return credutl_sid_to_str(&s, buf);
}

// What credutl makes of the request's caller, as one line of text.
std::string identity(const ks_svc_req_t *req, ks_svcxprt_t *xprt)
{
    char d[256], h[256];
    credutl_whole_credentials_t w;
    const int rc = credutl_crack_whole_rpc_auth(req, &w, sizeof d, d, sizeof h, h);
    std::string groups;
    for (int i = 0; i < w.count; i++) groups += (i > 0 ? "," : "") + sid_text(w.groups[i]);
    std::string text = "rc=" + std::to_string(rc) + " user=" + sid_text(w.user) + " group=" + sid_text(w.group) +
                       " groups=" + groups;
    credutl_free_whole_credentials(&w);
    credutl_client_t client = {CREDUTL_AUTH_FAMILY_ONC, const_cast<ks_svc_req_t *>(req)};
    int priv = -1;
    (void)credutl_client_is_privileged(&client, &priv);
    return text + " priv=" + std::to_string(priv) + " domain=" + d + " host=" + h +
           " caller=" + addr_text(ks_svc_caller_addr(xprt));
}

bool_t xdr_text(XDR *xdrs, char **text) { return xdr_string(xdrs, text, 4096); }

void dispatch(ks_svc_req_t *req, ks_svcxprt_t *xprt)
{
    try {
        if (req->rq_proc == 0) {
            (void)ks_svc_sendreply(xprt, (xdrproc_t)(void (*)(void))xdr_void, nullptr);
            return;
        }
        if (req->rq_proc == PROC_WHOAMI_SLOW) usleep(150000);
        std::string text = identity(req, xprt);
        if (req->rq_proc == PROC_RECORD) {
            std::lock_guard<std::mutex> g(recorded_lock);
            recorded.push_back(text);
            recorded_cv.notify_all();
            return;
        }
        char *p = text.data();
        (void)ks_svc_sendreply(xprt, (xdrproc_t)xdr_text, &p);
    } catch (...) {
        (void)ks_svcerr_systemerr(xprt);
    }
}

// Serves WHO_PROG on the given transports in a thread of its own, selecting on
// ks_svc_fdset, until destroyed.
class WhoServer {
public:
    WhoServer()
    {
        EXPECT_TRUE(ks_svc_register(nullptr, WHO_PROG, WHO_VERS, dispatch, 0));
        thread_ = std::thread([this] {
            while (!stop_) {
                ks_fdset_t set;
                vlthread_rwlock_rdlock(&ks_svc_fd_lock);
                set = ks_svc_fdset;
                const int maxfd = ks_svc_maxfd;
                vlthread_rwlock_unlock(&ks_svc_fd_lock);
                struct timeval tv = {0, 20000};
                if (select(maxfd + 1, ks_fdset_sel(&set), nullptr, nullptr, &tv) > 0) ks_svc_getreqset(&set);
            }
        });
    }
    ~WhoServer()
    {
        stop_ = true;
        thread_.join();
        ks_svc_unregister(WHO_PROG, WHO_VERS);
    }
    WhoServer(const WhoServer &) = delete;
    WhoServer &operator=(const WhoServer &) = delete;

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// --- sockets -------------------------------------------------------------------------

struct Addr {
    sockaddr_storage ss{};
    socklen_t len = 0;
    const sockaddr *sa() const { return reinterpret_cast<const sockaddr *>(&ss); }
};

Addr make_addr(const char *text, int port = 0)
{
    Addr a;
    if (strchr(text, ':') != nullptr) {
        auto *s6 = reinterpret_cast<sockaddr_in6 *>(&a.ss);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons((uint16_t)port);
        if (inet_pton(AF_INET6, text, &s6->sin6_addr) != 1) throw std::runtime_error("bad address");
        a.len = sizeof(sockaddr_in6);
    } else {
        auto *s4 = reinterpret_cast<sockaddr_in *>(&a.ss);
        s4->sin_family = AF_INET;
        s4->sin_port = htons((uint16_t)port);
        if (inet_pton(AF_INET, text, &s4->sin_addr) != 1) throw std::runtime_error("bad address");
        a.len = sizeof(sockaddr_in);
    }
    return a;
}

Addr local_of(int fd)
{
    Addr a;
    a.len = sizeof a.ss;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a.ss), &a.len);
    return a;
}

// A socket of the address's family bound to it; -1 when that fails.
int bound_socket(const Addr &a, int type)
{
    const int fd = socket(a.ss.ss_family, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (bind(fd, a.sa(), a.len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The text of a WHOAMI reply.
std::string reply_text(const bytes &msg)
{
    const reply_t r = parse_reply(msg);
    if (r.reply_stat != 0 || r.accept_stat != 0) return "refused";
    const uint32_t n = get32(r.results, 0);
    if (4 + n > r.results.size()) return "short";
    return std::string(r.results.begin() + 4, r.results.begin() + 4 + n);
}

std::string udp_call(int fd, const Addr &server, const bytes &msg)
{
    if (sendto(fd, msg.data(), msg.size(), 0, server.sa(), server.len) != (ssize_t)msg.size()) return "send failed";
    bytes rep;
    if (!udp_recv(fd, rep, 10000)) return "no reply";
    return reply_text(rep);
}

std::string tcp_call_on(int fd, const bytes &msg)
{
    send_all(fd, record(msg));
    bytes rep;
    if (!read_record(fd, rep, 10000)) return "no reply";
    return reply_text(rep);
}

// --- the calls -----------------------------------------------------------------------

struct Case {
    const char *what;
    uint32_t flavor;
    uint32_t uid, gid;
    std::vector<uint32_t> gids;
    std::string machname;
    std::string expect; // the identity text before " caller="
};

// The identities of the calls from root's sockets: a uid 0 claim is root
// only from a reserved port, and root speaks for another user only from one.
std::vector<Case> cases(bool reserved)
{
    const std::string me = std::string(credutl_get_domain()) + "/" + sysutl_myhostname();
    const std::string my_domain = me.substr(0, me.find('/'));
    return {
        {"AUTH_NONE", FL_NONE, 0, 0, {}, "",
         "rc=2 user=NOBODY group=NOBODY groups= priv=0 domain= host="},
        {"AUTH_UNIX gids in order", FL_UNIX, 1000, 100, {100, 7, 5, 100}, "dom.example/client1",
         reserved ? "rc=0 user=UNIX:UID-1000 group=UNIX:GID-100 groups=UNIX:GID-100,UNIX:GID-7,UNIX:GID-5,UNIX:GID-100 "
                    "priv=0 domain=dom.example host=client1"
                  : "rc=0 user=NOBODY group=NOBODY groups= priv=0 domain=dom.example host=client1"},
        {"root claiming another host", FL_UNIX, 0, 0, {1, 2}, "x/otherhost",
         reserved ? "rc=0 user=UNIX:UID-0 group=UNIX:GID-0 groups=UNIX:GID-1,UNIX:GID-2 priv=1 domain=x host=otherhost"
                  : "rc=0 user=NOBODY group=NOBODY groups= priv=0 domain=x host=otherhost"},
        {"root claiming this host", FL_UNIX, 0, 3, {}, me,
         (reserved ? "rc=0 user=UNIX:UID-0 group=UNIX:GID-3 groups= priv=1 domain="
                   : "rc=0 user=NOBODY group=NOBODY groups= priv=0 domain=") +
             my_domain + " host=" + sysutl_myhostname()},
    };
}

bytes call_of(const Case &c, uint32_t xid, uint32_t proc = PROC_WHOAMI)
{
    return call_msg(xid, WHO_PROG, WHO_VERS, proc, c.flavor,
                    c.flavor == FL_UNIX ? authunix_body(c.machname, c.uid, c.gid, c.gids) : bytes{});
}

// The loopback addresses to serve on: 127.0.0.1, and ::1 when this host has it.
std::vector<std::string> loopbacks()
{
    std::vector<std::string> v = {"127.0.0.1"};
    const int fd = bound_socket(make_addr("::1"), SOCK_DGRAM);
    if (fd >= 0) {
        v.push_back("::1");
        close(fd);
    }
    return v;
}

using vlmtest::foreign_address;

// UDP and TCP transports of the runtime on 127.0.0.1 (their sockets in *ufd, *tfd).
void serve_on_loopback4(int *ufd, int *tfd)
{
    *ufd = bound_socket(make_addr("127.0.0.1"), SOCK_DGRAM);
    *tfd = bound_socket(make_addr("127.0.0.1"), SOCK_STREAM);
    ASSERT_GE(*ufd, 0);
    ASSERT_GE(*tfd, 0);
    ASSERT_EQ(listen(*tfd, 8), 0);
    ASSERT_NE(ks_svc_dg_create(*ufd, 0, 0), nullptr);
    ASSERT_NE(ks_svc_vc_create(*tfd, 0, 0), nullptr);
}

} // namespace

TEST(CredutlRpcLoopback, CallerIdentityOverUdpAndTcp)
{
    WhoServer server;
    for (const std::string &lo : loopbacks()) {
        SCOPED_TRACE(lo);
        const int ufd = bound_socket(make_addr(lo.c_str()), SOCK_DGRAM);
        const int tfd = bound_socket(make_addr(lo.c_str()), SOCK_STREAM);
        ASSERT_GE(ufd, 0);
        ASSERT_GE(tfd, 0);
        ASSERT_EQ(listen(tfd, 8), 0);
        ks_svcxprt_t *udp = ks_svc_dg_create(ufd, 0, 0);
        ks_svcxprt_t *tcp = ks_svc_vc_create(tfd, 0, 0);
        ASSERT_NE(udp, nullptr);
        ASSERT_NE(tcp, nullptr);
        EXPECT_EQ(ks_svc_caller_addr(tcp), nullptr) << "a listener has no caller";
        const Addr uaddr = local_of(ufd), taddr = local_of(tfd);

        // UDP from three sockets in turn (on IPv4 from two source addresses,
        // and from a reserved port): each answer names the sender of the
        // datagram being served.
        const bool v4 = lo[0] != ':';
        const int family = v4 ? AF_INET : AF_INET6;
        const int c1 = bound_socket(make_addr(lo.c_str()), SOCK_DGRAM);
        const int c2 = bound_socket(make_addr(v4 ? "127.0.0.2" : lo.c_str()), SOCK_DGRAM);
        const int c3 = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(c1, 0);
        ASSERT_GE(c2, 0);
        ASSERT_TRUE(bind_reserved(c3, family)) << "binding a reserved port needs root";
        uint32_t xid = 1;
        for (int from : {c1, c2, c3}) {
            for (const Case &c : cases(from == c3)) {
                const std::string got = udp_call(from, uaddr, call_of(c, xid++));
                EXPECT_EQ(got, c.expect + " caller=" + addr_text(local_of(from).sa())) << "UDP " << c.what;
            }
        }
        close(c1);
        close(c2);
        close(c3);

        // TCP: every call on one connection names its peer; so does a second
        // connection, which comes from a reserved port.
        for (int conn = 0; conn < 2; conn++) {
            const int cfd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (conn == 1) {
                ASSERT_TRUE(bind_reserved(cfd, family));
            }
            ASSERT_EQ(connect(cfd, taddr.sa(), taddr.len), 0);
            const std::string peer = addr_text(local_of(cfd).sa());
            for (const Case &c : cases(conn == 1))
                EXPECT_EQ(tcp_call_on(cfd, call_of(c, xid++)), c.expect + " caller=" + peer) << "TCP " << c.what;
            close(cfd);
        }
    }
}

// The same identities asked through the runtime's own clients, made by the
// base library's creators, with libtirpc's AUTH_UNIX authenticator in place
// of AUTH_NONE; root's clients bind a reserved port, so root's claims hold.
TEST(CredutlRpcLoopback, CallerIdentityThroughTheRuntimesClients)
{
    WhoServer server;
    int ufd = -1, tfd = -1;
    ASSERT_NO_FATAL_FAILURE(serve_on_loopback4(&ufd, &tfd));
    for (bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "udp" : "tcp");
        const Addr to = local_of(udp ? ufd : tfd);
        // Run as root, the clients leave from a reserved port: their uid 0 claims count.
        for (const Case &c : cases(geteuid() == 0)) {
            int sock = -1;
            CLIENT *cl = udp ? sysutl_clntudp_create(to.sa(), WHO_PROG, WHO_VERS, {1, 0}, &sock)
                             : sysutl_clnttcp_create(to.sa(), WHO_PROG, WHO_VERS, &sock, 0, 0);
            ASSERT_NE(cl, nullptr);
            AUTH *unix_auth = nullptr;
            if (c.flavor == FL_UNIX) {
                std::vector<gid_t> gids(c.gids.begin(), c.gids.end());
                unix_auth = authunix_create(const_cast<char *>(c.machname.c_str()), c.uid, c.gid, (int)gids.size(),
                                            gids.data());
                ASSERT_NE(unix_auth, nullptr);
                cl->cl_auth = unix_auth;
            }
            char *text = nullptr;
            const enum clnt_stat st =
                ks_clnt_call(cl, PROC_WHOAMI, reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void)),
                             nullptr, (xdrproc_t)xdr_text, &text, {10, 0});
            EXPECT_EQ(st, RPC_SUCCESS) << c.what;
            // An unconnected datagram socket is bound to the wildcard address:
            // its calls come from loopback.
            const int port = ntohs(reinterpret_cast<const sockaddr_in *>(local_of(sock).sa())->sin_port);
            EXPECT_EQ(std::string(text != nullptr ? text : ""),
                      c.expect + " caller=" + addr_text(make_addr("127.0.0.1", port).sa()))
                << c.what;
            ks_clnt_freeres(cl, (xdrproc_t)xdr_text, &text);
            ks_clnt_destroy(cl);
            if (unix_auth != nullptr) auth_destroy(unix_auth);
        }
    }
}

// Over loopback any local user may send from any address, so a claim is
// held to the user owning the caller's socket: a process of another user (a
// child that takes a uid with no name) is believed as itself, and is nobody
// when it claims another user or root, over UDP (from a socket bound to the
// wildcard and one bound to another loopback address) and over TCP.
TEST(CredutlRpcLoopback, ALocalCallerIsBelievedOnlyAsTheOwnerOfItsSocket)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run a process as another user";
    WhoServer server;
    int ufd = -1, tfd = -1;
    ASSERT_NO_FATAL_FAILURE(serve_on_loopback4(&ufd, &tfd));
    const Addr uaddr = local_of(ufd), taddr = local_of(tfd);
    constexpr uid_t USER = 40123, OTHER = 40124;
    const struct {
        uint32_t uid;
        const char *expect;
    } claims[] = {
        {USER, "rc=0 user=UNIX:UID-40123 group=UNIX:GID-40123 groups= priv=0 domain=d host=h"},
        {OTHER, "rc=0 user=NOBODY group=NOBODY groups= priv=0 domain=d host=h"},
        {0, "rc=0 user=NOBODY group=NOBODY groups= priv=0 domain=d host=h"},
    };
    // The calls are made before the fork; the child only sends them and
    // hands back the answers, one a line.
    std::vector<bytes> calls;
    for (const auto &c : claims)
        calls.push_back(call_of(Case{"", FL_UNIX, c.uid, USER, {}, "d/h", ""}, 7000 + (uint32_t)calls.size()));
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(out[0]);
        if (setgroups(0, nullptr) != 0 || setgid(USER) != 0 || setuid(USER) != 0) _exit(2);
        std::string lines;
        for (const bytes &call : calls) {
            const int any = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const int other = bound_socket(make_addr("127.0.0.2"), SOCK_DGRAM);
            const int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            lines += udp_call(any, uaddr, call) + "\n";
            lines += udp_call(other, uaddr, call) + "\n";
            lines += (connect(tcp, taddr.sa(), taddr.len) == 0 ? tcp_call_on(tcp, call) : "connect failed") + "\n";
            close(any);
            close(other);
            close(tcp);
        }
        const bool sent = write(out[1], lines.data(), lines.size()) == (ssize_t)lines.size();
        _exit(sent ? 0 : 3);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, (size_t)n);
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed: " << status;
    std::vector<std::string> got;
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        got.push_back(text.substr(at, nl - at));
    ASSERT_EQ(got.size(), 3 * std::size(claims)) << text;
    const char *const via[] = {"UDP from the wildcard", "UDP from 127.0.0.2", "TCP"};
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i].substr(0, got[i].find(" caller=")), claims[i / 3].expect)
            << via[i % 3] << ", claiming uid " << claims[i / 3].uid;
}

// The pool starts once a process: this runs in a process of its own.
void worker_threads_see_their_own_caller()
{
    // Each datagram is read into a clone served by its own worker while the
    // others are read: a caller must not be taken from a later datagram.
    int on = 1, four = 4;
    ASSERT_TRUE(ks_rpc_control(KS_RPC_SET_MT_MODE, &on));
    ASSERT_TRUE(ks_rpc_control(KS_RPC_SET_MAX_THREADS, &four));
    ASSERT_EQ(ks_svc_setup_threads(), 1);
    WhoServer server;
    int ufd = -1, tfd = -1;
    ASSERT_NO_FATAL_FAILURE(serve_on_loopback4(&ufd, &tfd));
    const Addr uaddr = local_of(ufd), taddr = local_of(tfd);

    std::vector<std::thread> clients;
    std::vector<std::string> got(8), want(8);
    for (int i = 0; i < 8; i++) {
        clients.emplace_back([&, i] {
            // Each client's socket is the claimed user's (a socket takes the
            // creating thread's file-system uid), so that the claim holds.
            Case c{"worker", FL_UNIX, (uint32_t)(2000 + i), 100, {}, "d/h", ""};
            struct FsUid {
                explicit FsUid(uid_t u) { (void)setfsuid(u); }
                ~FsUid() { (void)setfsuid(0); }
                FsUid(const FsUid &) = delete;
                FsUid &operator=(const FsUid &) = delete;
            } as(2000 + (uid_t)i);
            const std::string who = "rc=0 user=UNIX:UID-" + std::to_string(2000 + i) +
                                    " group=UNIX:GID-100 groups= priv=0 domain=d host=h caller=";
            if (i % 2 == 0) {
                const std::string src = "127.0.0." + std::to_string(1 + i / 2);
                const int fd = bound_socket(make_addr(src.c_str()), SOCK_DGRAM);
                want[i] = who + addr_text(local_of(fd).sa());
                got[i] = udp_call(fd, uaddr, call_of(c, 500 + (uint32_t)i, PROC_WHOAMI_SLOW));
                close(fd);
            } else {
                const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (connect(fd, taddr.sa(), taddr.len) != 0) {
                    got[i] = "connect failed";
                } else {
                    want[i] = who + addr_text(local_of(fd).sa());
                    got[i] = tcp_call_on(fd, call_of(c, 500 + (uint32_t)i, PROC_WHOAMI_SLOW));
                }
                close(fd);
            }
        });
    }
    for (auto &t : clients) t.join();
    for (int i = 0; i < 8; i++) EXPECT_EQ(got[i], want[i]) << "client " << i;
}

TEST(CredutlRpcLoopback, WorkerThreadsSeeTheirOwnCaller)
{
    if (!vlmtest::ran_in_own_process())
        worker_threads_see_their_own_caller();
}

// The server's socket lives in a private network namespace whose loopback
// also carries a documentation address; the server itself runs here, where
// that address is not one of this host's. A client bound to it sends to
// 127.0.0.1 in that namespace and is a caller from another host. Only
// datagrams are used and the procedure sends no reply, so nothing is ever
// sent to that address, and nothing leaves the private namespace.
TEST(CredutlRpcLoopback, RootFromAForeignSourceIsNobody)
{
    const std::string foreign_text = foreign_address();
    if (foreign_text.empty()) GTEST_SKIP() << "every documentation address is near one of this host's";
    const char *foreign = foreign_text.c_str();
    ASSERT_EQ(credutl_addr_is_local(make_addr(foreign).sa()), 0) << foreign << " is an address of this host";

    int server_fd = -1, foreign_fd = -1, local_fd = -1;
    std::string setup_error;
    std::thread ns([&] {
        // Only this thread enters the new namespace; its sockets stay there.
        setup_error = vlmtest::enter_foreign_loopback(foreign);
        if (!setup_error.empty())
            return;
        server_fd = bound_socket(make_addr("127.0.0.1"), SOCK_DGRAM);
        // A reserved port, so that only the foreign address makes root nobody.
        foreign_fd = bound_socket(make_addr(foreign, 1023), SOCK_DGRAM);
        local_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (local_fd >= 0 && !bind_reserved(local_fd)) {
            close(local_fd);
            local_fd = -1;
        }
    });
    ns.join();
    if (!setup_error.empty())
        GTEST_SKIP() << "no private network namespace (" << setup_error
                     << "); the rule is covered by CredutlRpc.RootOnlyFromALocalAddress";
    ASSERT_GE(server_fd, 0);
    ASSERT_GE(foreign_fd, 0);
    ASSERT_GE(local_fd, 0);

    ASSERT_NE(ks_svc_dg_create(server_fd, 0, 0), nullptr);
    WhoServer server;
    const Addr to = local_of(server_fd);
    const std::string me = std::string(credutl_get_domain()) + "/" + sysutl_myhostname();
    const std::string foreign_caller = addr_text(local_of(foreign_fd).sa());
    const std::string local_caller = addr_text(local_of(local_fd).sa());

    struct Sent {
        int fd;
        Case c;
        std::string expect;
    };
    const std::vector<Sent> sent = {
        {foreign_fd, {"", FL_UNIX, 0, 0, {1, 2}, me, ""},
         "rc=0 user=NOBODY group=NOBODY groups= priv=0 domain=" + me.substr(0, me.find('/')) +
             " host=" + sysutl_myhostname() + " caller=" + foreign_caller},
        {foreign_fd, {"", FL_UNIX, 0, 0, {}, "x/otherhost", ""},
         "rc=0 user=NOBODY group=NOBODY groups= priv=0 domain=x host=otherhost caller=" + foreign_caller},
        // An ordinary user from a host VLM_TRUSTED_HOSTS does not name: nobody too.
        {foreign_fd, {"", FL_UNIX, 1000, 100, {7}, "x/otherhost", ""},
         "rc=0 user=NOBODY group=NOBODY groups= priv=0 domain=x host=otherhost caller=" + foreign_caller},
        {local_fd, {"", FL_UNIX, 0, 0, {1, 2}, me, ""},
         "rc=0 user=UNIX:UID-0 group=UNIX:GID-0 groups=UNIX:GID-1,UNIX:GID-2 priv=1 domain=" +
             me.substr(0, me.find('/')) + " host=" + sysutl_myhostname() + " caller=" + local_caller},
    };
    for (size_t i = 0; i < sent.size(); i++) {
        const bytes msg = call_of(sent[i].c, 900 + (uint32_t)i, PROC_RECORD);
        ASSERT_EQ(sendto(sent[i].fd, msg.data(), msg.size(), 0, to.sa(), to.len), (ssize_t)msg.size());
        // One at a time, so that the records come in the order sent.
        std::unique_lock<std::mutex> g(recorded_lock);
        ASSERT_TRUE(recorded_cv.wait_for(g, std::chrono::seconds(10), [&] { return recorded.size() > i; }))
            << "call " << i << " was not served";
        EXPECT_EQ(recorded[i], sent[i].expect) << "call " << i;
    }
    close(foreign_fd);
    close(local_fd);
}
