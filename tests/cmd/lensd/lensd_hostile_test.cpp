// lensd against hostile peers, one row each: a peer floods the server its
// own way (and checks what the row is about), and then the server's
// resident size must have grown by no more than the row's budget, another
// client's NULL call must be answered, and the server must still stop
// cleanly. A new kind of peer is one more row and one function that floods.
#include <gtest/gtest.h>

#include <limits.h>
#include <poll.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/cmd/lensd/lensd_client.h"

using namespace lensdtest;

namespace {

constexpr long MIB_IN_KIB = 1024;
// How long another client's NULL call may wait: generous, for a loaded
// machine; a server that waits for its hostile peers takes far longer.
constexpr int NULL_CALL_MS = 10000;

// The server under attack, and the sockets its hostile peers keep open
// until the checks are done.
struct Target {
    Site site;
    std::unique_ptr<DrivenClock> clock; // the server's timers' clock, when the row drives it
    std::unique_ptr<Lensd> server;
    Lensd &srv;
    std::vector<int> held;

    // The view made ready by prepare (when given), then its server in debug
    // mode (with a driven clock, and a descriptor limit when not 0); freed
    // blocks go back at once, so that what stays resident is what lensd
    // keeps.
    Target(const std::function<void(Site &)> &prepare, bool driven_clock, int nofile)
        : clock(driven_clock ? std::make_unique<DrivenClock>(site.root()) : nullptr),
          server(start(site, prepare, clock.get(), nofile)), srv(*server)
    {
        if (!srv.find_ports()) throw std::runtime_error("lensd did not start: " + srv.output());
    }
    ~Target()
    {
        for (int fd : held) close(fd);
    }
    static std::unique_ptr<Lensd> start(Site &site, const std::function<void(Site &)> &prepare,
                                        const DrivenClock *clock, int nofile)
    {
        if (prepare) prepare(site);
        Lensd::Options o{{"-d"}, "", {}, {}, false, ""};
        o.env = {vlmtest::asan_without_quarantine()};
        if (clock != nullptr) o.env.push_back(clock->env());
        o.nofile = nofile;
        return std::make_unique<Lensd>(site, o);
    }
    // A TCP connection from another loopback address (another peer), kept
    // open until the row ends.
    int connect_from(const char *source)
    {
        const int fd = rpcw::tcp_connect_from(srv.tcp(), source);
        if (fd < 0) throw std::runtime_error(std::string("connect from ") + source + " failed");
        held.push_back(fd);
        return fd;
    }
    // A TCP connection kept open until the row ends.
    int connect_tcp(int rcvbuf = 0)
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error("socket failed");
        held.push_back(fd);
        if (rcvbuf > 0) (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        const sockaddr_in sin = rpcw::loopback(srv.tcp());
        if (connect(fd, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) != 0)
            throw std::runtime_error("connect failed");
        return fd;
    }
};

// Sends what the peer takes, until all is sent or the connection fails
// (the server closing it is an answer, not an error); the bytes sent.
size_t send_while_open(int fd, const uint8_t *p, size_t n)
{
    size_t off = 0;
    while (off < n) {
        const ssize_t r = send(fd, p + off, n - off, MSG_NOSIGNAL);
        if (r <= 0) break;
        off += (size_t)r;
    }
    return off;
}

// The start of a record that announces `announced` bytes for a call of
// procedure proc: its fragment header and the call header, no credentials.
bytes record_start(uint32_t proc, uint32_t announced)
{
    bytes b;
    rpcw::put32(b, 0x80000000u | announced);
    const bytes call = rpcw::call_msg(7, VIEW_PROGRAM, VIEW_VERSION, proc);
    b.insert(b.end(), call.begin(), call.end());
    return b;
}

// 20 connections, each announcing a 15 MiB record of procedure proc and
// sending all of it but the last KiB, then falling silent.
void half_sent_records(Target &t, uint32_t proc)
{
    constexpr uint32_t ANNOUNCED = 15u << 20;
    const bytes filler(1u << 20, 0);
    for (int i = 0; i < 20; i++) {
        const int fd = t.connect_tcp();
        const bytes head = record_start(proc, ANNOUNCED);
        if (send_while_open(fd, head.data(), head.size()) < head.size()) continue;
        size_t left = ANNOUNCED - (head.size() - 4) - 1024;
        while (left > 0) {
            const size_t n = left < filler.size() ? left : filler.size();
            if (send_while_open(fd, filler.data(), n) < n) break;
            left -= n;
        }
    }
}

// Records of a procedure whose requests are small, announced at 15 MiB:
// each connection is closed on its call header.
void oversized_small_records(Target &t) { half_sent_records(t, 1); }

// Records of the config-spec store, which may be that large: the bytes
// they hold together stay within one peer address's share of the budget.
void oversized_spec_records(Target &t) { half_sent_records(t, 95); }

// Waits until lensd has at least n descriptors open (it accepted the
// connections made); false after 60 s.
bool lensd_holds(Target &t, int n)
{
    for (int i = 0; i < 6000; i++) {
        if (rpcw::fds_of(t.srv.pid()) >= n) return true;
        usleep(10000);
    }
    return false;
}

// Connections from a loopback address that send nothing, accepted 64 at a
// time (the listener's queue is short), up to `most` of them kept by lensd.
// The count of lensd's descriptors may hold one it had open for a moment
// (a file, a repository connection): a few are let go.
std::vector<int> idle_connections(Target &t, const char *source, int n, int most = INT_MAX)
{
    constexpr int SLACK = 4;
    std::vector<int> fds;
    const int base = rpcw::fds_of(t.srv.pid());
    for (int i = 0; i < n; i++) {
        fds.push_back(t.connect_from(source));
        if ((i % 64 == 63 || i == n - 1) && !lensd_holds(t, base + std::min(i + 1, most) - SLACK))
            throw std::runtime_error("lensd did not accept the connections");
    }
    return fds;
}

// The CPU time lensd's loop spends on `calls` NULL calls of one client, in
// nanoseconds: the count of the work a call costs, whatever the machine's load.
long long cpu_of_calls(Target &t, Client &cl, int calls)
{
    const long long t0 = rpcw::main_thread_cpu_ns(t.srv.pid());
    for (int i = 0; i < calls; i++)
        if (!cl.ping()) throw std::runtime_error("a NULL call went unanswered");
    return rpcw::main_thread_cpu_ns(t.srv.pid()) - t0;
}

// Whether the connection is still open: no end of file or reset waits on it.
bool still_open(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

constexpr int IDLE_HELD = 3500; // under the bound of loopback, one peer (3,584)

// 4,000 connections from four addresses that send nothing: a call costs
// lensd about what it cost before they came (counted as its CPU time).
void idle_connections_held(Target &t)
{
    if (!rpcw::raise_fd_limit(IDLE_HELD + 256)) GTEST_SKIP() << "the descriptor limit is below " << IDLE_HELD + 256;
    constexpr int CALLS = 2000;
    Client cl(t.srv.udp(), t.srv.tcp());
    (void)cpu_of_calls(t, cl, 200); // warm
    const long long bare = cpu_of_calls(t, cl, CALLS);
    std::vector<int> idle;
    for (const char *source : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
        const std::vector<int> more = idle_connections(t, source, IDLE_HELD / 4);
        idle.insert(idle.end(), more.begin(), more.end());
    }
    const long long held = cpu_of_calls(t, cl, CALLS);
    ASSERT_GT(bare, 0);
    const double ratio = (double)held / (double)bare;
    fprintf(stderr, "lensd CPU for %d NULL calls: %.1f ms bare, %.1f ms with %d idle connections (%.2fx)\n", CALLS,
            bare / 1e6, held / 1e6, IDLE_HELD, ratio);
    EXPECT_LT(ratio, 3.0);
    int open = 0;
    for (int fd : idle) open += still_open(fd);
    EXPECT_EQ(IDLE_HELD, open) << "within the bounds nothing is closed";
}

// With a descriptor limit of 2,048 the high-water mark is 1,792 (an eighth
// kept for the server's own files) and one peer may hold a quarter of it:
// of 480 connections from one address, the 32 made first are closed.
constexpr int BOUND_NOFILE = 2048;
void one_address_past_its_bound(Target &t)
{
    constexpr int bound = (BOUND_NOFILE - BOUND_NOFILE / 8) / 4, extra = 32;
    const std::vector<int> fds = idle_connections(t, "127.0.0.2", bound + extra, bound);
    for (int i = 0; i < extra; i++) EXPECT_TRUE(rpcw::peer_closed(fds[i], 10000)) << "connection " << i;
    int open = 0;
    for (int i = extra; i < bound + extra; i++) open += still_open(fds[i]);
    EXPECT_EQ(bound, open);
    // Every loopback address is the same peer: another one's connections
    // close the next oldest of the first's.
    const std::vector<int> other = idle_connections(t, "127.0.0.3", extra, 0);
    for (int i = extra; i < 2 * extra; i++) EXPECT_TRUE(rpcw::peer_closed(fds[i], 10000)) << "connection " << i;
    for (int fd : other) EXPECT_TRUE(still_open(fd));
}

// Connections silent for 700 s of lensd's clock are closed; at 300 s they
// are not, and a client that keeps calling keeps its connection.
void silent_connections(Target &t)
{
    Client cl(t.srv.udp(), t.srv.tcp());
    ASSERT_TRUE(cl.ping());
    const std::vector<int> fds = idle_connections(t, "127.0.0.2", 20);
    // A call on a connection made after them is answered only once lensd has
    // accepted it, and so (the listener's queue is first in, first out) all
    // of them, stamped with the clock as it stands: one accepted after the
    // clock moved would be silent 300 seconds less.
    ASSERT_EQ(0u, rpcw::tcp_call(t.srv.tcp(), rpcw::call_msg(3, VIEW_PROGRAM, VIEW_VERSION, 0)).accept_stat);
    t.clock->advance(cl, 300);
    for (int fd : fds) EXPECT_TRUE(still_open(fd));
    t.clock->advance(cl, 400);
    for (int fd : fds) EXPECT_TRUE(rpcw::peer_closed(fd, 10000));
    EXPECT_TRUE(cl.ping());
}

// Four addresses each hold a 16 MiB config-spec record short of its last
// KiB, which fills the budget of records being received (64 MiB); then root
// stores a 100 KiB config spec from a reserved port and is answered.
void budget_held_by_four_peers(Target &t)
{
    constexpr uint32_t ANNOUNCED = 16u << 20;
    const bytes filler(1u << 20, 0);
    for (const char *source : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
        const int fd = t.connect_from(source);
        const bytes head = record_start(95, ANNOUNCED);
        ASSERT_EQ(head.size(), send_while_open(fd, head.data(), head.size()));
        size_t left = ANNOUNCED - (head.size() - 4) - 1024;
        while (left > 0) {
            const size_t n = left < filler.size() ? left : filler.size();
            ASSERT_EQ(n, send_while_open(fd, filler.data(), n)) << "a peer within its share was closed";
            left -= n;
        }
    }
    Client cl(t.srv.udp(), t.srv.tcp()); // root, from a reserved port
    ASSERT_TRUE(cl.ping());
    std::string spec;
    while (spec.size() < 100 * 1024) spec += "# a comment line of a long config spec, kept as it was given\n";
    view_set_config_spec_req_t req{};
    req.hdr = cl.hdr();
    req.spec = spec.data();
    req.compiled = const_cast<char *>("");
    std::vector<uint8_t> args(spec.size() + 4096);
    XDR x;
    xdrmem_create(&x, (char *)args.data(), (u_int)args.size(), XDR_ENCODE);
    ASSERT_TRUE(xdr_view_set_config_spec_req_t(&x, &req));
    args.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    const rpcw::reply_t r = cl.call_raw(TCP, 95, args); // a connection closed throws
    EXPECT_EQ(0u, r.accept_stat) << "root's record was not served";
}

// 300 frozen-directory reads asking for the most entries a reply carries,
// from an ordinary user with a forged handle, each a new request that the
// duplicate-request cache keeps.
void frozen_reads_with_forged_handles(Target &t)
{
    Client cl(t.srv.udp(), t.srv.tcp());
    cl.uid = cl.gid = STRANGER;
    cl.reserved = false;
    for (int i = 0; i < 300; i++) {
        view_frz_readdir_req_t req{};
        req.hdr = cl.hdr();
        req.dir.obj_dbid = req.dir.elem_dbid = 0x8000f000u + (uint32_t)i;
        req.dir.vob_uuid = uuid_of(OTHER_UUID);
        req.max_entries = VIEW_FRZ_READDIR_MAX;
        const rpcw::reply_t r =
            cl.call_raw(UDP, 128, encode(xdr_view_frz_readdir_req_t, &req));
        ASSERT_EQ(0u, r.accept_stat) << "call " << i;
    }
}

// 8 callers that each ask for the view's 1 MiB config spec 4 times without
// reading a byte of the answers: more than the sockets between them hold.
void callers_that_never_read(Target &t)
{
    for (int c = 0; c < 8; c++) {
        const int fd = t.connect_tcp(4096);
        bytes calls;
        for (uint32_t i = 0; i < 4; i++) {
            view_get_config_spec_req_t req{};
            req.hdr.time = (uint32_t)time(nullptr);
            req.hdr.xid = (uint32_t)(c * 100) + i;
            req.hdr.view_uuid = uuid_of(VIEW_UUID);
            req.compiled = 0;
            const bytes rec = rpcw::record(rpcw::call_msg(100 + i, VIEW_PROGRAM, VIEW_VERSION, 94, rpcw::FL_UNIX,
                                                          rpcw::authunix_body("localhost", STRANGER, STRANGER, {}),
                                                          encode(xdr_view_get_config_spec_req_t, &req)));
            calls.insert(calls.end(), rec.begin(), rec.end());
        }
        rpcw::send_all(fd, calls);
    }
}

// 3,000 build sessions opened by one caller that closes none: past its
// bound (1,000 at once) each opening is refused, and none waits.
void build_session_flood(Target &t)
{
    Client cl(t.srv.udp(), t.srv.tcp());
    int refused = 0;
    for (int i = 0; i < 3000; i++) {
        view_bld_session_flags_req_t req{};
        req.hdr = cl.hdr();
        view_bld_session_reply_t rep{};
        const rpcw::reply_t r =
            cl.call(TCP, 46, xdr_view_bld_session_flags_req_t, &req, xdr_view_bld_session_reply_t, &rep);
        ASSERT_EQ(0u, r.accept_stat) << "call " << i;
        refused += rep.hdr.status == TBS_ST_ENOMEM;
    }
    EXPECT_EQ(2000, refused);
}

// 5,000 requests whose arguments do not decode, each from another loopback
// address (a local user may send from any of 127.0.0.0/8): the log gets
// one line for them all in the window, as from one address.
void undecodable_from_many_loopback_addresses(Target &t)
{
    constexpr int ADDRESSES = 5000;
    int answered = 0;
    for (int i = 0; i < ADDRESSES; i++) {
        const int fd = rpcw::udp_socket();
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x7f010000u | (uint32_t)((1 + i / 250) << 8) | (uint32_t)(1 + i % 250));
        if (bind(fd, reinterpret_cast<const sockaddr *>(&from), sizeof from) != 0) {
            close(fd);
            ADD_FAILURE() << "cannot bind a loopback address";
            return;
        }
        rpcw::udp_send(fd, t.srv.udp(),
                       rpcw::call_msg(100 + (uint32_t)i, VIEW_PROGRAM, VIEW_VERSION, 107, rpcw::FL_UNIX,
                                      rpcw::authunix_body("localhost", STRANGER, STRANGER, {}), bytes{0, 0, 0, 1}));
        bytes reply;
        answered += rpcw::udp_recv(fd, reply, NULL_CALL_MS) && rpcw::parse_reply(reply).accept_stat == 4;
        close(fd);
    }
    EXPECT_EQ(ADDRESSES, answered) << "each answered GARBAGE_ARGS";
}

// On a view its group and others may write, ten claimed uids open build
// sessions on connections from unreserved ports, a thousand each: they
// share one host's bound whatever uids they claim, and the view's owner
// (root) from a reserved port still gets a session.
void build_sessions_under_claimed_uids(Target &t)
{
    int opened = 0;
    for (uint32_t uid = 6001; uid <= 6010; uid++) {
        Client cl(t.srv.udp(), t.srv.tcp());
        cl.uid = cl.gid = uid;
        cl.reserved = false;
        cl.socket_owner = uid; // a local claim holds for the socket's owner alone
        for (int i = 0; i < 1000; i++) {
            view_bld_session_flags_req_t req{};
            req.hdr = cl.hdr();
            view_bld_session_reply_t rep{};
            const rpcw::reply_t r =
                cl.call(TCP, 46, xdr_view_bld_session_flags_req_t, &req, xdr_view_bld_session_reply_t, &rep);
            ASSERT_EQ(0u, r.accept_stat) << "uid " << uid << " call " << i;
            opened += rep.hdr.status == 0;
        }
    }
    EXPECT_EQ(2000, opened) << "one host's bound";
    Client owner(t.srv.udp(), t.srv.tcp());
    view_bld_session_flags_req_t req{};
    req.hdr = owner.hdr();
    view_bld_session_reply_t rep{};
    ASSERT_EQ(0u, owner.call(TCP, 46, xdr_view_bld_session_flags_req_t, &req, xdr_view_bld_session_reply_t, &rep)
                      .accept_stat);
    EXPECT_EQ(0, rep.hdr.status) << "the owner still gets a session";
}

struct AttackRow {
    const char *name;
    std::function<void(Target &)> attack;
    long growth_kib;                                 // resident growth allowed
    std::function<void(const std::string &output)> check; // more about the server's output, or empty
    std::function<void(Site &)> prepare;             // the view before the server starts, or empty
    bool driven_clock = false;                       // the server's timers run on a clock the row drives
    int nofile = 0;                                  // the server's descriptor limit, when not 0
};

void PrintTo(const AttackRow &r, std::ostream *os) { *os << r.name; }

// Budgets: what the server may keep by design (the budget of records not yet
// whole, of queued replies: 64 MiB each) and 16 MiB more; each flood makes a
// server without the bounds keep several times that.
const AttackRow ATTACK_ROWS[] = {
    {"frozen-directory reads the duplicate-request cache keeps", frozen_reads_with_forged_handles, 16 * MIB_IN_KIB,
     {}, {}},
    {"records of small requests announced at 15 MiB on 20 connections", oversized_small_records, 16 * MIB_IN_KIB,
     {}, {}},
    {"half-sent 15 MiB config-spec records on 20 connections", oversized_spec_records, (16 + 16) * MIB_IN_KIB,
     [](const std::string &out) {
         EXPECT_EQ(1u, count_of(out, "would have passed its share of the budget")) << out;
     },
     {}},
    {"16 MiB config-spec records held by four addresses", budget_held_by_four_peers, (64 + 16) * MIB_IN_KIB, {}, {}},
    {"callers that never read their replies", callers_that_never_read, (64 + 16) * MIB_IN_KIB, {},
     [](Site &site) { vlmtest::write_file(site.view() + "/config_spec", std::string(1u << 20, '#') + "\n"); }},
    {"build sessions opened without end", build_session_flood, 16 * MIB_IN_KIB, {}, {}},
    {"undecodable requests from 5,000 loopback addresses", undecodable_from_many_loopback_addresses,
     16 * MIB_IN_KIB,
     [](const std::string &out) {
         EXPECT_EQ(1u, count_of(out, "unable to decode arguments")) << out;
         EXPECT_EQ(1u, count_of(out, "(4999 more like this (undecodable request) from loopback suppressed)")) << out;
     },
     {}},
    {"build sessions under ten claimed uids", build_sessions_under_claimed_uids, 16 * MIB_IN_KIB, {},
     [](Site &site) {
         if (chmod(site.view().c_str(), 0777) != 0) throw std::runtime_error("cannot open the view to all");
     }},
    // What each connection keeps (its transport and record buffers) is by design.
    {"3,500 idle connections from four loopback addresses", idle_connections_held, 16 * MIB_IN_KIB + IDLE_HELD * 32L, {}, {}},
    {"connections from one address past its bound", one_address_past_its_bound, 16 * MIB_IN_KIB + 512 * 32L,
     [](const std::string &out) {
         EXPECT_EQ(1u, count_of(out, "its peer address had more connections open than its bound")) << out;
     },
     {}, false, BOUND_NOFILE},
    {"connections that fall silent", silent_connections, 16 * MIB_IN_KIB, {}, {}, true},
};

class LensdHostile : public ::testing::TestWithParam<AttackRow> {};

TEST_P(LensdHostile, StaysWithinItsMemoryAndServesOthers)
{
    const AttackRow &row = GetParam();
    auto t = std::make_unique<Target>(row.prepare, row.driven_clock, row.nofile);
    ASSERT_EQ(0u, rpcw::tcp_call(t->srv.tcp(), rpcw::call_msg(1, VIEW_PROGRAM, VIEW_VERSION, 0)).accept_stat);
    const long before = vlmtest::rss_kib(t->srv.pid());
    ASSERT_GT(before, 0);

    row.attack(*t);

    const int64_t t0 = rpcw::now_ms();
    const rpcw::reply_t r = rpcw::tcp_call(t->srv.tcp(), rpcw::call_msg(2, VIEW_PROGRAM, VIEW_VERSION, 0), NULL_CALL_MS);
    EXPECT_EQ(0u, r.accept_stat);
    const int64_t waited = rpcw::now_ms() - t0;
    const long after = vlmtest::rss_kib(t->srv.pid());
    fprintf(stderr, "%s: VmRSS %ld KiB before, %ld KiB after; a NULL call waited %lld ms\n", row.name, before, after,
            (long long)waited);
    EXPECT_LE(after - before, row.growth_kib) << "lensd grew by " << (after - before) << " KiB";
    ASSERT_TRUE(t->srv.alive()) << t->srv.output();

    kill(t->srv.pid(), SIGTERM);
    EXPECT_EQ(0, t->srv.wait_exit(30000)) << t->srv.output();
    if (row.check) row.check(t->srv.output());
}

INSTANTIATE_TEST_SUITE_P(Rows, LensdHostile, ::testing::ValuesIn(ATTACK_ROWS), [](const auto &info) {
    std::string n;
    for (const char *p = info.param.name; *p != '\0'; p++) n += isalnum((unsigned char)*p) ? *p : '_';
    return n;
});

} // namespace
