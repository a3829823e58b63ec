// Peers that would make a server hold memory or wait for them, against a
// real rpctestd on loopback: records held to their procedure's size as soon
// as the call header is in, a budget for the bytes all connections hold in
// records not yet whole, and replies that a socket does not take queued and
// sent from the event loop, in order and byte for byte as without the queue.
#include <gtest/gtest.h>
#include <sys/fsuid.h>

#include <memory>

#include "tests/rpc/rpcwire.h"
#include "tests/support/clocks.h"

using namespace rpcw;

namespace {

bytes echo_args(size_t n, uint8_t fill)
{
    bytes b;
    put_opaque(b, bytes(n, fill));
    return b;
}

// Sends what the peer takes until all is sent or the connection fails;
// the bytes sent.
size_t send_while_open(int fd, const bytes &b, size_t from = 0, size_t to = SIZE_MAX)
{
    if (to > b.size()) to = b.size();
    size_t off = from;
    while (off < to) {
        const ssize_t n = send(fd, b.data() + off, to - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += (size_t)n;
    }
    return off - from;
}

// One record as it came on the wire, fragment headers included, appended
// to out; false at end of file, error or time-out.
bool read_raw_record(int fd, bytes &out, int timeout_ms = 120000)
{
    for (;;) {
        uint8_t h[4];
        if (!read_exact(fd, h, 4, timeout_ms)) return false;
        const uint32_t hdr = (uint32_t)h[0] << 24 | (uint32_t)h[1] << 16 | (uint32_t)h[2] << 8 | h[3];
        const size_t len = hdr & 0x7fffffffu, at = out.size();
        out.insert(out.end(), h, h + 4);
        out.resize(at + 4 + len);
        if (len > 0 && !read_exact(fd, out.data() + at + 4, len, timeout_ms)) return false;
        if (hdr & 0x80000000u) return true;
    }
}

// A connection whose receive buffer is as small as the kernel allows, so
// that replies it does not read soon fill the server's socket.
int narrow_connect(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const sockaddr_in sin = loopback(port);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) != 0)
        throw std::runtime_error("connect failed");
    return fd;
}

} // namespace

TEST(SvcHostile, RecordsAreHeldToTheirProcedureSize)
{
    // Every call but the echo may come in 1000 bytes; the echo in 1 MiB.
    Server srv({"-m", "1048576", "-l", "1000"});
    struct row {
        const char *what;
        uint32_t proc;
        size_t args;  // echo payload bytes (procedure 1) or padding after a NULL call
        size_t frag;  // fragment size, 0 for one fragment
        bool served;
    } rows[] = {
        {"a NULL call within its size", 0, 0, 0, true},
        {"a NULL call announced past its size", 0, 2000, 0, false},
        {"an echo of 500 KiB", 1, 500 * 1024, 0, true},
        {"an echo split into fragments shorter than its call header", 1, 3000, 8, true},
        {"a NULL call past its size in small fragments", 0, 2000, 8, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const int fd = tcp_connect(srv.tcp());
        const bytes body = r.proc == 1 ? call_msg(9, PROG, 1, 1, FL_NONE, {}, echo_args(r.args, 0x5a))
                                       : call_msg(9, PROG, 1, 0, FL_NONE, {}, bytes(r.args, 0));
        const bytes rec = record(body, r.frag);
        if (r.served) {
            send_all(fd, rec);
            bytes rep;
            ASSERT_TRUE(read_record(fd, rep, 10000));
            EXPECT_EQ(parse_reply(rep).xid, 9u);
        } else if (r.frag == 0) {
            // Only the announcement and the call header go out: the server
            // closes the connection on them, not after the rest.
            EXPECT_EQ(send_while_open(fd, rec, 0, 4 + 24), 4u + 24);
            EXPECT_TRUE(peer_closed(fd, 10000));
        } else {
            // Fragment by fragment, the record passes its size on the way.
            (void)send_while_open(fd, rec);
            EXPECT_TRUE(peer_closed(fd, 10000));
        }
        close(fd);
    }
    EXPECT_TRUE(srv.alive());
}

TEST(SvcHostile, RecordsNotYetWholeShareOneBudget)
{
    // Records of up to 4 MiB; all connections together may hold 6 MiB, so
    // of three 3 MiB records that arrive together at most one can be held.
    // Each comes from its own peer address, whose share (4 MiB) it fits.
    vlmtest::TempDir dir;
    const std::string err = dir / "stderr";
    Server srv({"-m", "4194304", "-b", "6291456"}, err);
    auto echo_record = [](uint32_t xid) { return record(call_msg(xid, PROG, 1, 1, FL_NONE, {}, echo_args(3u << 20, 1))); };
    const bytes recs[] = {echo_record(1), echo_record(2), echo_record(3)};
    int fds[3];
    for (int i = 0; i < 3; i++) {
        fds[i] = tcp_connect_from(srv.tcp(), ("127.0.0." + std::to_string(i + 1)).c_str());
        ASSERT_GE(fds[i], 0);
    }
    for (int i = 0; i < 3; i++) (void)send_while_open(fds[i], recs[i], 0, recs[i].size() - 100);
    // The server reads all it was sent; two of the three are closed on the way.
    bool closed[3] = {false, false, false};
    int n_closed = 0;
    const int64_t deadline = now_ms() + 10000;
    while (n_closed < 2 && now_ms() < deadline) {
        pollfd p[3];
        for (int i = 0; i < 3; i++) p[i] = {closed[i] ? -1 : fds[i], POLLIN, 0};
        if (poll(p, 3, 100) <= 0) continue;
        for (int i = 0; i < 3; i++) {
            uint8_t byte;
            if (p[i].revents != 0 && recv(fds[i], &byte, 1, MSG_DONTWAIT) <= 0) {
                closed[i] = true;
                n_closed++;
            }
        }
    }
    ASSERT_EQ(n_closed, 2);
    // The one held completes and is answered.
    for (int i = 0; i < 3; i++) {
        if (!closed[i]) {
            ASSERT_EQ(send_while_open(fds[i], recs[i], recs[i].size() - 100), 100u);
            bytes rep;
            ASSERT_TRUE(read_record(fds[i], rep, 10000));
            EXPECT_EQ(parse_reply(rep).xid, (uint32_t)i + 1);
        }
        close(fds[i]);
    }
    // A record decoded gives its buffer back: another such record fits again.
    const int fd = tcp_connect(srv.tcp());
    send_all(fd, echo_record(4));
    bytes rep;
    ASSERT_TRUE(read_record(fd, rep, 10000));
    EXPECT_EQ(parse_reply(rep).xid, 4u);
    close(fd);
    EXPECT_TRUE(srv.alive());
    // A run of closings is told once.
    EXPECT_EQ(vlmtest::count_of(vlmtest::read_file(err), "would pass 6291456 bytes"), 1u) << vlmtest::read_file(err);
}

TEST(SvcHostile, QueuedRepliesAreTheBytesOfWaitedRepliesInOrder)
{
    // The same pipelined calls to a server that waits for its peer and to
    // one that queues: a client that reads only after sending them all
    // gets the same byte stream from both.
    bytes calls;
    for (uint32_t i = 0; i < 64; i++) {
        const bytes msg = i % 4 == 3 ? call_msg(100 + i, PROG, 1, 4, FL_NONE, {}, u32_args({3, 20000 + i}))
                                     : call_msg(100 + i, PROG, 1, 2, FL_NONE, {}, u32_args({40000 + 1000 * i}));
        const bytes rec = record(msg);
        calls.insert(calls.end(), rec.begin(), rec.end());
    }
    std::vector<bytes> streams;
    for (const char *queue : {"0", "16777216"}) {
        SCOPED_TRACE(queue);
        Server srv({"-m", "65536", "-q", queue});
        const int fd = narrow_connect(srv.tcp());
        send_all(fd, calls);
        bytes all;
        for (int i = 0; i < 64; i++) ASSERT_TRUE(read_raw_record(fd, all)) << "reply " << i;
        close(fd);
        streams.push_back(std::move(all));
        EXPECT_TRUE(srv.alive());
    }
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_GT(streams[0].size(), 2000000u);
    EXPECT_EQ(streams[0].size(), streams[1].size());
    EXPECT_TRUE(streams[0] == streams[1]);
    // And they are the 64 replies, in the order asked.
    size_t off = 0;
    for (uint32_t i = 0; i < 64 && off < streams[1].size(); i++) {
        size_t at = off;
        bool last = false;
        while (!last && at + 4 <= streams[1].size()) {
            const uint32_t h = get32(streams[1], at);
            last = (h & 0x80000000u) != 0;
            at += 4 + (h & 0x7fffffffu);
        }
        EXPECT_EQ(get32(streams[1], off + 4), 100 + i);
        off = at;
    }
    EXPECT_EQ(off, streams[1].size());
}

TEST(SvcHostile, ClientsThatStopReadingAreClosedOnceTheirQueuesAreFullAndHoldUpNobody)
{
    // Eight clients each ask for a 64 MiB streamed reply and never read it:
    // past what the kernels buffer, 1 MiB waits in each one's queue and the
    // next block closes it. Another client is answered without waiting for
    // them (a server that waits 2 s for each would take 16 s).
    Server srv({"-m", "65536", "-q", "1048576"});
    std::vector<int> lazy;
    for (uint32_t i = 0; i < 8; i++) {
        lazy.push_back(tcp_connect(srv.tcp()));
        send_all(lazy.back(), record(call_msg(3 + i, PROG, 1, 4, FL_NONE, {}, u32_args({1024, 65536}))));
    }
    const reply_t r = tcp_call(srv.tcp(), call_msg(20, PROG, 1, 0), 10000);
    EXPECT_EQ(r.xid, 20u);
    for (int fd : lazy) {
        EXPECT_TRUE(peer_closed(fd, 20000)); // after what the kernels had buffered
        close(fd);
    }
    EXPECT_EQ(tcp_call(srv.tcp(), call_msg(21, PROG, 1, 0), 10000).xid, 21u);
    EXPECT_TRUE(srv.alive());
}

TEST(SvcHostile, QueuesOfAllConnectionsShareOneBudget)
{
    // Each of 8 clients asks for 8 MiB and reads nothing yet; each may
    // queue 10 MiB, all together 12 MiB: whatever the kernels buffer (up to
    // 4 MiB a socket here), the first client's reply fits and later ones
    // pass the budget and are closed; those within it are answered in full
    // once they read.
    vlmtest::TempDir dir;
    const std::string err = dir / "stderr";
    Server srv({"-m", "65536", "-q", "10485760", "-Q", "12582912"}, err);
    std::vector<int> fds;
    for (uint32_t i = 0; i < 8; i++) {
        const int fd = narrow_connect(srv.tcp());
        send_all(fd, record(call_msg(10 + i, PROG, 1, 4, FL_NONE, {}, u32_args({128, 65536}))));
        fds.push_back(fd);
        // This one's reply is queued before the next client asks.
        EXPECT_EQ(tcp_call(srv.tcp(), call_msg(50 + i, PROG, 1, 0), 10000).xid, 50 + i);
    }
    int whole = 0, closed = 0;
    for (int fd : fds) {
        bytes rep;
        if (read_record(fd, rep, 10000)) {
            EXPECT_GE(rep.size(), 128u * 65536);
            whole++;
        } else {
            closed++;
        }
        close(fd);
    }
    EXPECT_GT(whole, 0);
    EXPECT_GT(closed, 0);
    EXPECT_TRUE(srv.alive());
    EXPECT_EQ(vlmtest::count_of(vlmtest::read_file(err),
                                "the queued reply bytes of all connections would pass 12582912"),
              1u)
        << vlmtest::read_file(err);
}

namespace {

// A NULL call on an open connection: true when answered.
bool null_call(int fd, uint32_t xid)
{
    send_all(fd, record(call_msg(xid, PROG, 1, 0)));
    bytes rep;
    return read_record(fd, rep, 10000) && parse_reply(rep).xid == xid;
}

// The CPU time the server's loop spends on `calls` NULL calls made in turn
// on one connection, in nanoseconds.
long long cpu_of_calls(pid_t pid, int fd, int calls)
{
    const long long t0 = main_thread_cpu_ns(pid);
    for (int i = 0; i < calls; i++)
        if (!null_call(fd, 1000 + (uint32_t)i)) throw std::runtime_error("a NULL call went unanswered");
    return main_thread_cpu_ns(pid) - t0;
}

// Waits until the server has at least n descriptors open (it has accepted
// the connections made); false after 60 s.
bool server_holds(pid_t pid, int n)
{
    for (int i = 0; i < 6000; i++) {
        if (fds_of(pid) >= n) return true;
        usleep(10000);
    }
    return false;
}

// Whether the connection is still open: no end of file and no reset is
// waiting on it.
bool still_open(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

} // namespace

TEST(SvcHostile, IdleConnectionsLeaveTheCostOfACallAlone)
{
    // A call's cost is counted as the server loop's CPU time (in the kernel
    // too), so the machine's load does not enter it: 2,000 NULL calls with no
    // other connection open, then with 4,000 idle ones held. A wait that
    // scans every descriptor pays for each of them on every call.
    constexpr int HELD = 4000, CALLS = 2000;
    if (!raise_fd_limit(HELD + 256)) GTEST_SKIP() << "the descriptor limit is below " << HELD + 256;
    Server srv({"-m", "65536", "-q", "1048576", "-c", "10000", "-P", "10000"});
    const int fd = tcp_connect(srv.tcp());
    (void)cpu_of_calls(srv.pid(), fd, 200); // warm
    const long long bare = cpu_of_calls(srv.pid(), fd, CALLS);
    const int before = fds_of(srv.pid());
    std::vector<int> idle;
    for (int i = 0; i < HELD; i++) {
        const int c = tcp_connect_from(srv.tcp(), "127.0.0.1");
        ASSERT_GE(c, 0) << "connection " << i;
        idle.push_back(c);
        if (i % 64 == 63) {
            ASSERT_TRUE(server_holds(srv.pid(), before + i + 1)) << "not accepted: " << i;
        }
    }
    ASSERT_TRUE(server_holds(srv.pid(), before + HELD));
    const long long held = cpu_of_calls(srv.pid(), fd, CALLS);
    ASSERT_GT(bare, 0);
    const double ratio = (double)held / (double)bare;
    fprintf(stderr, "server CPU for %d NULL calls: %.1f ms bare, %.1f ms with %d idle connections (%.2fx)\n", CALLS,
            bare / 1e6, held / 1e6, HELD, ratio);
    EXPECT_LT(ratio, 3.0);
    for (int c : idle) EXPECT_TRUE(still_open(c)); // none was closed for it
    for (int c : idle) close(c);
    close(fd);
    EXPECT_TRUE(srv.alive());
}

TEST(SvcHostile, SilentConnectionsAreClosedOnTheLoopsClock)
{
    // Connections silent for 600 s of the loop's clock are closed; one that
    // called 300 s ago is not, whatever its age.
    vlmtest::ClockFile clock; // the server's loop clock (-k)
    Server srv({"-t", "0", "-i", "600", "-k", clock.path()});
    const int a = tcp_connect(srv.tcp()), b = tcp_connect(srv.tcp()), c = tcp_connect(srv.tcp());
    for (int fd : {a, b, c}) ASSERT_TRUE(null_call(fd, 1)); // accepted at 1000
    clock.set(1400);
    const int d = tcp_connect(srv.tcp());
    ASSERT_TRUE(null_call(d, 2)); // wakes the loop: nothing is due yet
    ASSERT_TRUE(null_call(b, 3));
    for (int fd : {a, b, c, d}) EXPECT_TRUE(still_open(fd));
    clock.set(1700);
    ASSERT_TRUE(null_call(d, 4)); // wakes the loop: a and c are due
    EXPECT_TRUE(peer_closed(a, 10000));
    EXPECT_TRUE(peer_closed(c, 10000));
    EXPECT_TRUE(null_call(b, 5)) << "silent for 300 s only";
    clock.set(2400); // b and d are due now (the loop may see it before the next call)
    const int e = tcp_connect(srv.tcp());
    ASSERT_TRUE(null_call(e, 6));
    EXPECT_TRUE(peer_closed(b, 10000));
    EXPECT_TRUE(null_call(e, 7));
    for (int fd : {a, b, c, d, e}) close(fd);
    EXPECT_TRUE(srv.alive());
}

TEST(SvcHostile, PastTheHighWaterMarkTheLeastRecentlyActiveIsClosed)
{
    // Six connections at most. Root's connection from a reserved port is the
    // least recently active throughout but never the one closed.
    Server srv({"-c", "6", "-P", "100"});
    const int root = tcp_connect_reserved(srv.tcp());
    ASSERT_TRUE(null_call(root, 1));
    int c[7];
    for (int i = 0; i < 5; i++) {
        c[i] = tcp_connect(srv.tcp());
        ASSERT_TRUE(null_call(c[i], 10 + (uint32_t)i));
    }
    ASSERT_TRUE(null_call(c[0], 20)); // c[1] is now the least recently active but root
    c[5] = tcp_connect(srv.tcp());
    ASSERT_TRUE(null_call(c[5], 21));
    EXPECT_TRUE(peer_closed(c[1], 10000));
    c[6] = tcp_connect(srv.tcp());
    ASSERT_TRUE(null_call(c[6], 22));
    EXPECT_TRUE(peer_closed(c[2], 10000));
    for (int i : {0, 3, 4, 5, 6}) EXPECT_TRUE(null_call(c[i], 30 + (uint32_t)i)) << "connection " << i;
    EXPECT_TRUE(null_call(root, 40));
    for (int fd : c) close(fd);
    close(root);
    EXPECT_TRUE(srv.alive());
}

TEST(SvcHostile, ConnectionsOfOnePeerAreBounded)
{
    // Three connections a peer, and every loopback address is one peer (a
    // local user may send from any of them): the fourth closes the least
    // recently active of them, whichever address it came from, and leaves
    // another peer's alone (this host's own address, where it has one).
    const std::string own = own_address();
    Server srv({"-c", "1000", "-P", "3"});
    int a[4];
    const char *from[] = {"127.0.0.1", "127.0.0.2", "127.3.4.5", "127.0.0.9"};
    for (int i = 0; i < 3; i++) {
        a[i] = tcp_connect_from(srv.tcp(), from[i]);
        ASSERT_GE(a[i], 0);
        ASSERT_TRUE(null_call(a[i], 1));
    }
    std::vector<int> b;
    for (int i = 0; i < 3 && !own.empty(); i++) {
        b.push_back(tcp_connect_from(srv.tcp(), own.c_str()));
        ASSERT_GE(b.back(), 0);
        ASSERT_TRUE(null_call(b.back(), 2));
    }
    ASSERT_TRUE(null_call(a[0], 3)); // a[1] is now the least recently active
    a[3] = tcp_connect_from(srv.tcp(), from[3]);
    ASSERT_TRUE(null_call(a[3], 3));
    EXPECT_TRUE(peer_closed(a[1], 10000));
    for (int i : {0, 2, 3}) EXPECT_TRUE(null_call(a[i], 4)) << "a " << i;
    for (int fd : b) EXPECT_TRUE(null_call(fd, 5)) << "another peer's";
    for (int fd : a) close(fd);
    for (int fd : b) close(fd);
    EXPECT_TRUE(srv.alive());
}

TEST(SvcHostile, PastTheHighWaterMarkThePeerHoldingTheMostGivesAConnectionAndNoCallIsCut)
{
    // Six connections at most, five a peer. Loopback holds four, of which
    // the least recently active is part way through a call and the next has
    // a reply queued; this host's own address holds two, quieter than all.
    // Past the mark, loopback gives its least recently active connection
    // with no call in progress.
    const std::string own = own_address();
    if (own.empty()) GTEST_SKIP() << "this host has no address but loopback";
    Server srv({"-m", "65536", "-c", "6", "-P", "5", "-q", "10485760"});
    std::vector<int> quiet;
    for (int i = 0; i < 2; i++) {
        quiet.push_back(tcp_connect_from(srv.tcp(), own.c_str()));
        ASSERT_GE(quiet.back(), 0);
        ASSERT_TRUE(null_call(quiet.back(), 1));
    }
    const int paused = tcp_connect_from(srv.tcp(), "127.0.0.2");
    const int unread = narrow_connect(srv.tcp());
    const int idle = tcp_connect_from(srv.tcp(), "127.0.0.3");
    const int busy = tcp_connect(srv.tcp());
    for (int fd : {paused, unread, idle, busy}) {
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(null_call(fd, 2));
    }
    // 8 MiB of reply the narrow connection does not read (more than the
    // kernels buffer): the rest waits in the server's queue. And half a
    // call on paused.
    send_all(unread, record(call_msg(3, PROG, 1, 4, FL_NONE, {}, u32_args({128, 65536}))));
    const bytes half = record(call_msg(4, PROG, 1, 1, FL_NONE, {}, echo_args(1000, 1)));
    ASSERT_EQ(send_while_open(paused, half, 0, half.size() / 2), half.size() / 2);
    ASSERT_TRUE(null_call(busy, 5));
    ASSERT_TRUE(null_call(busy, 6)); // the queue and the half record are in, before the next connection
    const int fresh = tcp_connect_from(srv.tcp(), "127.0.0.4");
    ASSERT_GE(fresh, 0);
    ASSERT_TRUE(null_call(fresh, 7));
    EXPECT_TRUE(peer_closed(idle, 10000));
    // The paused call completes, the queued reply comes whole.
    ASSERT_EQ(send_while_open(paused, half, half.size() / 2), half.size() - half.size() / 2);
    bytes rep;
    ASSERT_TRUE(read_record(paused, rep, 10000));
    EXPECT_EQ(4u, parse_reply(rep).xid);
    rep.clear();
    ASSERT_TRUE(read_record(unread, rep, 10000));
    EXPECT_EQ(3u, parse_reply(rep).xid);
    for (int fd : quiet) EXPECT_TRUE(null_call(fd, 8)) << "the quieter peer's";
    EXPECT_TRUE(null_call(busy, 9));
    for (int fd : quiet) close(fd);
    for (int fd : {paused, unread, idle, busy, fresh}) close(fd);
    EXPECT_TRUE(srv.alive());
}

namespace {

// A loopback connection whose socket belongs to uid, as one that user's
// process makes: a new socket takes its owner from the creating thread's
// file-system uid, which is the thread's own, so the test stays root.
int tcp_connect_as(uid_t uid, int port)
{
    (void)setfsuid(uid);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    (void)setfsuid(0);
    const sockaddr_in sin = loopback(port);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) != 0)
        throw std::runtime_error("connect failed");
    return fd;
}

} // namespace

TEST(SvcHostile, ALocalUserCanNeitherEvictAnotherUsersConnectionsNorCrowdThemOut)
{
    // Six connections at most, four a peer. One local user keeps an idle
    // connection; another holds its four and keeps pinging them, opening
    // more all the while. Each user is a peer of its own: the honest user's
    // new connections are served at once, the attacker gives its own past
    // its bound and past the high-water mark, and the idle connection is
    // answered afterwards without reconnecting.
    if (geteuid() != 0) GTEST_SKIP() << "making sockets of other users needs root";
    constexpr uid_t HONEST = 65534, ATTACKER = 4242;
    vlmtest::TempDir dir;
    const std::string err = dir / "stderr";
    Server srv({"-c", "6", "-P", "4"}, err);
    const int kept = tcp_connect_as(HONEST, srv.tcp());
    ASSERT_TRUE(null_call(kept, 1));
    std::vector<int> attack; // open ones, least recently active first
    auto ping_all = [&](uint32_t xid) {
        for (int fd : attack) ASSERT_TRUE(null_call(fd, xid));
    };
    // Gives up the attacker's least recently active connection, which the
    // server is to have closed.
    auto expect_first_closed = [&](uint32_t round) {
        EXPECT_TRUE(peer_closed(attack.front(), 10000)) << "round " << round;
        close(attack.front());
        attack.erase(attack.begin());
    };
    for (uint32_t i = 0; i < 4; i++) {
        attack.push_back(tcp_connect_as(ATTACKER, srv.tcp()));
        ping_all(10 + i);
    }
    const int fresh = tcp_connect_as(HONEST, srv.tcp());
    ASSERT_TRUE(null_call(fresh, 2));
    ping_all(20); // none of the attacker's was closed for it
    // Each further connection of the attacker passes its bound and closes
    // one of its own.
    for (uint32_t round = 0; round < 20; round++) {
        attack.push_back(tcp_connect_as(ATTACKER, srv.tcp()));
        ASSERT_TRUE(null_call(attack.back(), 100 + round));
        expect_first_closed(round);
        if (HasFailure()) break;
        ping_all(200 + round);
    }
    // With the attacker at its bound, the honest user's next connection
    // passes the high-water mark: the attacker, holding the most, gives one.
    const int another = tcp_connect_as(HONEST, srv.tcp());
    EXPECT_TRUE(null_call(another, 3));
    expect_first_closed(20);
    EXPECT_TRUE(null_call(kept, 4)) << "the idle connection was closed";
    EXPECT_TRUE(null_call(fresh, 5));
    for (int fd : attack) close(fd);
    for (int fd : {kept, fresh, another}) close(fd);
    EXPECT_TRUE(srv.alive());
    const std::string log = vlmtest::read_file(err);
    EXPECT_NE(log.find("local uid 4242"), std::string::npos) << log;
    EXPECT_EQ(log.find("local uid 65534"), std::string::npos) << log;
}

TEST(SvcHostile, OnePeerHoldsAShareOfTheRecordBudgetAndRootIsNeverStarved)
{
    // Records of up to 4 MiB, 8 MiB for all: a peer address may hold 4 MiB
    // (the larger of a quarter of the budget and one record). 3 MiB echoes
    // sent but for their last 100 bytes.
    vlmtest::TempDir dir;
    const std::string err = dir / "stderr";
    Server srv({"-m", "4194304", "-b", "8388608"}, err);
    auto echo_record = [](uint32_t xid) { return record(call_msg(xid, PROG, 1, 1, FL_NONE, {}, echo_args(3u << 20, 1))); };
    const bytes rec = echo_record(1);
    auto hold = [&](int fd) { return send_while_open(fd, rec, 0, rec.size() - 100); };
    // One peer's two records would pass its share: one connection is closed.
    int p[2];
    for (int &fd : p) {
        fd = tcp_connect_from(srv.tcp(), "127.0.0.2");
        ASSERT_GE(fd, 0);
    }
    for (int fd : p) (void)hold(fd);
    int closed = -1;
    for (int i = 0; i < 100 && closed < 0; i++) {
        for (int k = 0; k < 2 && closed < 0; k++) {
            if (peer_closed(p[k], 100)) closed = k;
        }
    }
    ASSERT_GE(closed, 0) << "one peer held both records";
    EXPECT_FALSE(peer_closed(p[1 - closed], 200));
    const int p1 = p[1 - closed];
    // Another peer fills the budget with the first.
    const int q = tcp_connect_from(srv.tcp(), "127.0.0.3");
    ASSERT_GE(q, 0);
    ASSERT_EQ(hold(q), rec.size() - 100);
    // Root on this host from a reserved port is not refused for it.
    const int root = tcp_connect_reserved(srv.tcp());
    send_all(root, echo_record(2));
    bytes rep;
    ASSERT_TRUE(read_record(root, rep, 10000)) << "root's record was refused";
    EXPECT_EQ(parse_reply(rep).xid, 2u);
    // The records held complete and are answered.
    for (int fd : {p1, q}) {
        ASSERT_EQ(send_while_open(fd, rec, rec.size() - 100), 100u);
        ASSERT_TRUE(read_record(fd, rep, 10000));
        EXPECT_EQ(parse_reply(rep).xid, 1u);
    }
    for (int fd : {p[0], p[1], q, root}) close(fd);
    EXPECT_TRUE(srv.alive());
    EXPECT_EQ(vlmtest::count_of(vlmtest::read_file(err), "would have passed its share of the budget"), 1u)
        << vlmtest::read_file(err);
}

TEST(SvcHostile, OutOfDescriptorsTheNewestIsShedAndServingGoesOn)
{
    // A server with 64 descriptors whose connection rules would take more:
    // accept runs out, and each connection it cannot take is accepted with
    // the spare descriptor and closed, said once, without the listener
    // spinning the loop; datagram calls are answered meanwhile.
    vlmtest::TempDir dir;
    const std::string err = dir / "stderr";
    rlimit mine{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &mine));
    rlimit low = mine;
    low.rlim_cur = 64;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    std::unique_ptr<Server> srv;
    try {
        srv = std::make_unique<Server>(std::vector<std::string>{"-c", "1000", "-P", "1000"}, err);
    } catch (...) {
        (void)setrlimit(RLIMIT_NOFILE, &mine);
        throw;
    }
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &mine));
    std::vector<int> conns;
    for (int i = 0; i < 100; i++) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        const sockaddr_in sin = loopback(srv->tcp());
        (void)connect(fd, reinterpret_cast<const sockaddr *>(&sin), sizeof sin);
        conns.push_back(fd);
    }
    bool said = false;
    for (int i = 0; i < 1000 && !said; i++) {
        said = vlmtest::read_file(err).find("new connections are closed until descriptors are free") !=
               std::string::npos;
        if (!said) usleep(10000);
    }
    ASSERT_TRUE(said) << vlmtest::read_file(err);
    const int u = udp_socket();
    const long long cpu0 = main_thread_cpu_ns(srv->pid());
    const int64_t t0 = now_ms();
    for (uint32_t i = 0; i < 10; i++) {
        udp_send(u, srv->udp(), call_msg(100 + i, PROG, 1, 0));
        bytes rep;
        ASSERT_TRUE(udp_recv(u, rep, 10000));
        EXPECT_EQ(parse_reply(rep).xid, 100 + i);
        usleep(100000);
    }
    const double cpu_s = (double)(main_thread_cpu_ns(srv->pid()) - cpu0) / 1e9;
    const double wall_s = (double)(now_ms() - t0) / 1000.0;
    EXPECT_LT(cpu_s, 0.1 * wall_s) << cpu_s << " s of CPU in " << wall_s << " s";
    const std::string text = vlmtest::read_file(err);
    EXPECT_EQ(text.find("cannot accept a connection"), text.rfind("cannot accept a connection")) << text;
    close(u);
    for (int fd : conns) close(fd);
    EXPECT_TRUE(srv->alive());
}
