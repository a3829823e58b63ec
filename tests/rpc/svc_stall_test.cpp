// Peers that stall a single-threaded server whose replies wait for their
// peer (the reply queue off, as rpctestd runs by default): each is given up
// after 35 s of the server's clock, and the other clients are served. With
// the queue on, a peer that stops reading holds up nobody
// (svc_hostile_test.cpp). The server's clock is a file the test moves.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <fstream>
#include <sstream>

#include "tests/rpc/rpcwire.h"
#include "tests/support/clocks.h"

using namespace rpcw;

namespace {

// The bytes the server has not read yet from the connection of client_fd to
// server_port (its receive queue in /proc/net/tcp); -1 when not found.
long server_unread(int server_port, int client_fd)
{
    sockaddr_in me{};
    socklen_t len = sizeof me;
    if (getsockname(client_fd, reinterpret_cast<sockaddr *>(&me), &len) != 0) return -1;
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line); // the heading
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string sl, local, remote, state, queues;
        f >> sl >> local >> remote >> state >> queues;
        const auto port_of = [](const std::string &a) { return std::stoi(a.substr(a.find(':') + 1), nullptr, 16); };
        if (port_of(local) != server_port || port_of(remote) != ntohs(me.sin_port)) continue;
        return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return -1;
}

// Waits, at most 30 s, until cond holds.
template <class F> bool eventually(F cond)
{
    const int64_t deadline = now_ms() + 30000;
    while (!cond()) {
        if (now_ms() > deadline) return false;
        usleep(10000);
    }
    return true;
}

// Another client's call, sent now; its reply is read later.
struct PendingCall {
    int fd;
    uint32_t xid;
    PendingCall(int port, uint32_t x) : fd(tcp_connect(port)), xid(x) { send_all(fd, record(call_msg(x, PROG, 1, 0))); }
    ~PendingCall() { close(fd); }
    // Whether nothing has come back within a short while (the server is
    // still held up).
    bool unanswered()
    {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 300) == 0;
    }
    bool answered()
    {
        bytes rep;
        return read_record(fd, rep, 30000) && parse_reply(rep).xid == xid;
    }
};

// The other client waits while the stalled peer is held: still at 34 s of
// the server's clock (started at 1000), answered at 36 s.
void expect_held_35s(vlmtest::ClockFile &clock, PendingCall &other)
{
    EXPECT_TRUE(other.unanswered());
    clock.set(1034);
    EXPECT_TRUE(other.unanswered());
    clock.set(1036);
    EXPECT_TRUE(other.answered());
}

} // namespace

TEST(SvcStall, HalfSentRecordIsDroppedAfter35s)
{
    vlmtest::ClockFile clock;
    Server srv({"-k", clock.path()});
    const int stalled = tcp_connect(srv.tcp());
    const bytes rec = record(call_msg(1, PROG, 1, 0));
    send_all(stalled, bytes(rec.begin(), rec.begin() + 10)); // a header and part of the call
    ASSERT_TRUE(eventually([&] { return server_unread(srv.tcp(), stalled) == 0; })) << "the server never read it";
    // Another client is answered once the stalled record has been given up,
    // and not before.
    PendingCall other(srv.tcp(), 2);
    expect_held_35s(clock, other);
    EXPECT_TRUE(peer_closed(stalled, 5000));
    close(stalled);
}

TEST(SvcStall, ClientThatStopsReadingIsDroppedAfter35s)
{
    vlmtest::ClockFile clock;
    Server srv({"-k", clock.path()});
    const int lazy = tcp_connect(srv.tcp());
    // A streamed reply of 64 MiB that the client never reads.
    bytes args;
    put32(args, 1024);
    put32(args, 65536);
    send_all(lazy, record(call_msg(3, PROG, 1, 4, FL_NONE, {}, args)));
    // Once its first bytes arrive, the reply's time runs from 1000.
    ASSERT_TRUE(eventually([&] {
        int n = 0;
        return ioctl(lazy, FIONREAD, &n) == 0 && n > 0;
    })) << "no reply began";
    PendingCall other(srv.tcp(), 4);
    expect_held_35s(clock, other);
    EXPECT_TRUE(srv.alive());
    EXPECT_TRUE(peer_closed(lazy, 20000)); // after what the kernels had buffered
    close(lazy);
}
