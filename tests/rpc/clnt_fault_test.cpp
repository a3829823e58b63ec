// The runtime's clients against scripted peers on loopback: the calls' bytes
// on the wire, retransmission and time-outs of the datagram client, stale
// replies, closed connections, batched calls and late replies on streams.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/rpc/ks_clnt_tli.h"
#include "tests/rpc/rpcwire.h"
#include "tests/support/clocks.h"

using namespace rpcw;

namespace {

constexpr uint32_t FAULT_PROG = 0x20003333;
constexpr uint32_t TVERS = 2;

// Accepted SUCCESS reply to xid carrying one word of results.
bytes word_reply(uint32_t xid, uint32_t value)
{
    bytes r;
    for (uint32_t w : {xid, 1u, 0u, 0u, 0u, 0u, value}) put32(r, w);
    return r;
}

// A listener on loopback whose one connection a scripted peer serves.
class TcpPeer {
public:
    explicit TcpPeer(std::function<void(int fd)> script)
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin = loopback(0);
        socklen_t len = sizeof sin;
        bind(listener_, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
        listen(listener_, 4);
        getsockname(listener_, reinterpret_cast<sockaddr *>(&sin), &len);
        port_ = ntohs(sin.sin_port);
        thread_ = std::thread([this, script] {
            const int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            script(fd);
            close(fd);
        });
    }
    ~TcpPeer()
    {
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }
    TcpPeer(const TcpPeer &) = delete;
    TcpPeer &operator=(const TcpPeer &) = delete;
    int port() const { return port_; }

private:
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

CLIENT *tcp_client(int port)
{
    sockaddr_in sin = loopback(port);
    int sock = -1;
    return ks_clnttcp_create_sockaddr(reinterpret_cast<sockaddr *>(&sin), FAULT_PROG, TVERS, &sock, 0, 0);
}

// A bound UDP socket standing for a server, and a client to it.
struct UdpPeer {
    int fd = udp_socket();
    int port = 0;
    UdpPeer()
    {
        sockaddr_in sin = loopback(0);
        socklen_t len = sizeof sin;
        bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
        getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
        port = ntohs(sin.sin_port);
    }
    ~UdpPeer() { close(fd); }
    CLIENT *client(struct timeval wait)
    {
        sockaddr_in sin = loopback(port);
        int sock = -1;
        return ks_clntudp_create_sockaddr(reinterpret_cast<sockaddr *>(&sin), FAULT_PROG, TVERS, wait, &sock);
    }
    // The next datagram and its sender; false when none came in time.
    bool recv(bytes &out, sockaddr_in *from, int timeout_ms)
    {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, timeout_ms) <= 0) return false;
        out.resize(65536);
        socklen_t len = sizeof *from;
        const ssize_t n = recvfrom(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr *>(from), &len);
        if (n < 0) return false;
        out.resize((size_t)n);
        return true;
    }
    void send_to(const sockaddr_in &to, const bytes &b)
    {
        sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    }
};

// Times (ms after start, as the peer read them: never before they were sent)
// at which datagrams reached a silent peer, and the status and duration of
// the call.
struct silent_run {
    std::vector<int64_t> arrivals;
    enum clnt_stat status;
    int64_t took_ms;
};

// Every datagram the call sent is counted: the peer listens until the call
// has returned and then takes what is left in its socket.
silent_run call_silent_peer(struct timeval retry, struct timeval total)
{
    UdpPeer peer;
    CLIENT *cl = peer.client(retry);
    silent_run r{};
    std::atomic<bool> returned{false};
    const int64_t start = now_ms();
    std::thread listener([&] {
        bytes b;
        sockaddr_in from;
        for (;;) {
            const bool last = returned.load();
            if (peer.recv(b, &from, last ? 0 : 50))
                r.arrivals.push_back(now_ms() - start);
            else if (last)
                break;
        }
    });
    r.status = ks_clnt_call(cl, 0, xdr_nothing(), nullptr, xdr_nothing(), nullptr, total);
    r.took_ms = now_ms() - start;
    returned = true;
    listener.join();
    ks_clnt_destroy(cl);
    return r;
}

// A one-shot signal between a test and its peer thread.
struct Signal {
    std::promise<void> p;
    std::future<void> f = p.get_future();
    void raise() { p.set_value(); }
    // Waits for it; false after a generous 30 s (something hangs).
    bool wait() { return f.wait_for(std::chrono::seconds(30)) == std::future_status::ready; }
};

} // namespace

// The call's bytes, transaction ids from KS_CLSET_XID, and the stream's
// record marking.
TEST(RpcClntWire, CallBytesOnBothTransports)
{
    const bytes golden_body = {
        0x00, 0x00, 0x10, 0x00,                         // xid
        0x00, 0x00, 0x00, 0x00,                         // CALL
        0x00, 0x00, 0x00, 0x02,                         // RPC version 2
        0x20, 0x00, 0x33, 0x33, 0x00, 0x00, 0x00, 0x02, // program, version
        0x00, 0x00, 0x00, 0x07,                         // procedure 7
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // credentials AUTH_NONE, empty
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // verifier AUTH_NONE, empty
        0x00, 0x00, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o', 0, 0, 0, // string "hello"
    };
    const char *text = "hello";
    bytes seen_tcp;
    {
        TcpPeer peer([&](int fd) {
            bytes rec(4 + golden_body.size());
            if (!read_exact(fd, rec.data(), rec.size(), 5000)) return;
            seen_tcp = rec;
            send_all(fd, record(word_reply(0x1000, 42)));
        });
        CLIENT *cl = tcp_client(peer.port());
        ASSERT_NE(cl, nullptr);
        uint32_t xid = 0x1000;
        ASSERT_EQ(ks_clnt_control(cl, KS_CLSET_XID, &xid), 1);
        uint32_t res = 0;
        EXPECT_EQ(ks_clnt_call(cl, 7, (xdrproc_t)xdr_wrapstring, &text, (xdrproc_t)xdr_u_int32_t, &res, {5, 0}),
                  RPC_SUCCESS);
        EXPECT_EQ(res, 42u);
        ks_clnt_destroy(cl);
    }
    bytes want_tcp = {0x80, 0x00, 0x00, (uint8_t)golden_body.size()};
    want_tcp.insert(want_tcp.end(), golden_body.begin(), golden_body.end());
    EXPECT_EQ(seen_tcp, want_tcp);

    UdpPeer peer;
    CLIENT *cl = peer.client({1, 0});
    ASSERT_NE(cl, nullptr);
    uint32_t xid = 0x1000;
    ASSERT_EQ(ks_clnt_control(cl, KS_CLSET_XID, &xid), 1);
    bytes seen_udp;
    std::thread server([&] {
        sockaddr_in from;
        if (!peer.recv(seen_udp, &from, 5000)) return;
        peer.send_to(from, word_reply(0x1000, 43));
    });
    uint32_t res = 0;
    EXPECT_EQ(ks_clnt_call(cl, 7, (xdrproc_t)xdr_wrapstring, &text, (xdrproc_t)xdr_u_int32_t, &res, {5, 0}),
              RPC_SUCCESS);
    server.join();
    EXPECT_EQ(res, 43u);
    EXPECT_EQ(seen_udp, golden_body);
    ks_clnt_destroy(cl);
}

// A silent peer with a shortened retry wait of 150 ms and a total of 250 ms:
// sends at 0 and 150 ms (the wait then doubles to 300 ms), and the time-out
// comes when the waits add up past the total, at 450 ms. A loaded machine
// may make all of it late, so the times are checked for never being early,
// and the sends are counted: a wait that did not double would send a third.
TEST(RpcClntTimeout, SilentDatagramPeerShortWaits)
{
    const silent_run r = call_silent_peer({0, 150000}, {0, 250000});
    EXPECT_EQ(r.status, RPC_TIMEDOUT);
    ASSERT_EQ(r.arrivals.size(), 2u);
    EXPECT_GE(r.arrivals[1], 145);
    EXPECT_GE(r.took_ms, 445);
    EXPECT_LT(r.took_ms, 30000) << "did not hang";
}

// The default 15 s retry wait with a 25 s total: sends at 0 s and 15 s, then
// RPC_TIMEDOUT at 45 s (the second wait is 30 s). The waits are on the
// loop's clock, moved here by hand in half seconds: each step is taken once
// the waiting call has read the clock twice after it, so that whatever the
// new time made it do (send again, give up) is done and seen at that time.
TEST(RpcClntTimeout, SilentDatagramPeerDefaultWait)
{
    vlmtest::HandClock clock(1000);
    UdpPeer peer;
    sockaddr_in sin = loopback(peer.port);
    // ks_clnt_tli_create leaves the default retry wait.
    struct netconfig *nc = getnetconfigent("udp");
    ASSERT_NE(nc, nullptr);
    struct netbuf nb{sizeof sin, sizeof sin, &sin};
    CLIENT *cl = ks_clnt_tli_create(-1, nc, &nb, FAULT_PROG, TVERS, 0, 0);
    freenetconfigent(nc);
    ASSERT_NE(cl, nullptr);
    struct timeval retry{};
    ks_clnt_control(cl, KS_CLGET_RETRY_TIMEOUT, &retry);
    EXPECT_EQ(retry.tv_sec, 15);

    std::atomic<bool> returned{false};
    enum clnt_stat st = RPC_SUCCESS;
    const unsigned long base = clock.reads();
    std::thread caller([&] {
        st = ks_clnt_call(cl, 0, xdr_nothing(), nullptr, xdr_nothing(), nullptr, {25, 0});
        returned = true;
    });
    // Datagrams in the peer's socket, taken as arrived at the clock's time.
    std::vector<int64_t> arrivals;
    auto take_arrivals = [&](int64_t at_ms) {
        bytes b;
        sockaddr_in from;
        while (peer.recv(b, &from, 0)) arrivals.push_back(at_ms);
    };
    // The first send comes before the call's first reading of the clock
    // after it; the clock stands still until then.
    while (clock.reads() < base + 2 && !returned) std::this_thread::yield();
    int64_t elapsed_ms = 0, returned_ms = -1;
    for (; elapsed_ms <= 90000; elapsed_ms += 500) {
        if (elapsed_ms > 0) {
            clock.advance_ms(500);
            const unsigned long seen = clock.reads();
            while (clock.reads() < seen + 2 && !returned) std::this_thread::yield();
        }
        take_arrivals(elapsed_ms);
        if (returned) {
            returned_ms = elapsed_ms;
            break;
        }
    }
    caller.join();
    ks_clnt_destroy(cl);
    EXPECT_EQ(st, RPC_TIMEDOUT);
    EXPECT_EQ(arrivals, (std::vector<int64_t>{0, 15000}));
    EXPECT_EQ(returned_ms, 45000);
}

// A zero total sends once and returns without the retry wait, which is an
// hour here: a call that waited for it would not return within the bound.
TEST(RpcClntTimeout, ZeroTotalSendsOnceAndReturns)
{
    const silent_run r = call_silent_peer({3600, 0}, {0, 0});
    EXPECT_EQ(r.status, RPC_TIMEDOUT);
    EXPECT_EQ(r.arrivals.size(), 1u);
    EXPECT_LT(r.took_ms, 30000) << "waited for the retry";
}

// Datagrams that are too short or answer another call are passed over; the
// wait for the right one is not lengthened by them. The retry wait is an
// hour and the total 30 s: only the reply to the one send can succeed.
TEST(RpcClntStale, DatagramRepliesOfOtherCallsAreSkipped)
{
    UdpPeer peer;
    CLIENT *cl = peer.client({3600, 0});
    ASSERT_NE(cl, nullptr);
    std::thread server([&] {
        bytes call;
        sockaddr_in from;
        if (!peer.recv(call, &from, 5000)) return;
        const uint32_t xid = get32(call, 0);
        peer.send_to(from, bytes{0, 1});
        peer.send_to(from, word_reply(xid + 1, 7));
        peer.send_to(from, word_reply(xid - 1, 8));
        peer.send_to(from, word_reply(xid, 42));
    });
    uint32_t res = 0;
    EXPECT_EQ(ks_clnt_call(cl, 1, xdr_nothing(), nullptr, (xdrproc_t)xdr_u_int32_t, &res, {30, 0}), RPC_SUCCESS)
        << "answered without a retransmission";
    EXPECT_EQ(res, 42u);
    server.join();
    ks_clnt_destroy(cl);
}

TEST(RpcClntStale, StreamRepliesOfOtherCallsAreSkipped)
{
    TcpPeer peer([](int fd) {
        bytes call;
        if (!read_record(fd, call, 5000)) return;
        const uint32_t xid = get32(call, 0);
        send_all(fd, record(word_reply(xid + 5, 7)));
        send_all(fd, record(bytes{1, 2, 3, 4, 5, 6, 7, 8})); // not a reply at all
        send_all(fd, record(word_reply(xid, 42), 12));       // in fragments
    });
    CLIENT *cl = tcp_client(peer.port());
    ASSERT_NE(cl, nullptr);
    uint32_t res = 0;
    EXPECT_EQ(ks_clnt_call(cl, 1, xdr_nothing(), nullptr, (xdrproc_t)xdr_u_int32_t, &res, {5, 0}), RPC_SUCCESS);
    EXPECT_EQ(res, 42u);
    ks_clnt_destroy(cl);
}

// A peer that closes: RPC_CANTRECV with ECONNRESET; the next call on the
// handle fails to send (EPIPE) instead of raising SIGPIPE.
TEST(RpcClntStream, ClosedConnection)
{
    struct sigaction dfl{}, old{};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &old);
    TcpPeer peer([](int fd) {
        bytes call;
        (void)read_record(fd, call, 5000);
    });
    CLIENT *cl = tcp_client(peer.port());
    ASSERT_NE(cl, nullptr);
    EXPECT_EQ(ks_clnt_call(cl, 1, xdr_nothing(), nullptr, xdr_nothing(), nullptr, {5, 0}), RPC_CANTRECV);
    ks_rpc_err_t err;
    ks_clnt_geterr(cl, &err);
    EXPECT_EQ(err.re_errno, ECONNRESET);
    EXPECT_STREQ(ks_clnt_sperror(cl, "x"), "x: RPC: Unable to receive; errno = Connection reset by peer");
    usleep(50000);
    const enum clnt_stat again = ks_clnt_call(cl, 1, xdr_nothing(), nullptr, xdr_nothing(), nullptr, {5, 0});
    EXPECT_TRUE(again == RPC_CANTSEND || again == RPC_CANTRECV) << again;
    ks_clnt_destroy(cl);
    sigaction(SIGPIPE, &old, nullptr);
}

// A call with no result routine and a zero time-out is kept back and goes
// out in front of the next call.
TEST(RpcClntStream, BatchedCallGoesOutWithTheNext)
{
    std::vector<uint32_t> procs;
    bool early = false;
    Signal batched, looked;
    TcpPeer peer([&](int fd) {
        bytes call;
        // Once the batched call has returned, a call sent at once would be
        // in the socket already (loopback delivers at the send).
        early = !batched.wait() || read_record(fd, call, 100);
        looked.raise();
        if (early) return;
        for (int i = 0; i < 2; i++) {
            if (!read_record(fd, call, 5000)) return;
            procs.push_back(get32(call, 20));
        }
        send_all(fd, record(word_reply(get32(call, 0), 9)));
    });
    CLIENT *cl = tcp_client(peer.port());
    ASSERT_NE(cl, nullptr);
    EXPECT_EQ(ks_clnt_call(cl, 5, xdr_nothing(), nullptr, nullptr, nullptr, {0, 0}), RPC_SUCCESS);
    batched.raise();
    ASSERT_TRUE(looked.wait());
    uint32_t res = 0;
    EXPECT_EQ(ks_clnt_call(cl, 6, xdr_nothing(), nullptr, (xdrproc_t)xdr_u_int32_t, &res, {5, 0}), RPC_SUCCESS);
    EXPECT_EQ(res, 9u);
    ks_clnt_destroy(cl);
    EXPECT_FALSE(early) << "the batched call was sent at once";
    EXPECT_EQ(procs, (std::vector<uint32_t>{5, 6}));
}

// A reply that comes after its call timed out is skipped by the next call on
// the same connection; one cut off in the middle leaves the handle unusable.
TEST(RpcClntStream, LateRepliesAndCutReplies)
{
    Signal timed_out, finished;
    TcpPeer peer([&](int fd) {
        bytes call;
        if (!read_record(fd, call, 5000)) return;
        const uint32_t first = get32(call, 0);
        if (!timed_out.wait()) return; // the reply comes after the call's time-out
        send_all(fd, record(word_reply(first, 1)));
        if (!read_record(fd, call, 5000)) return;
        send_all(fd, record(word_reply(get32(call, 0), 2)));
        // The third call gets half a reply.
        if (!read_record(fd, call, 5000)) return;
        bytes half = record(word_reply(get32(call, 0), 3));
        half.resize(10);
        send_all(fd, half);
        (void)finished.wait(); // the connection stays open until the test is done
    });
    CLIENT *cl = tcp_client(peer.port());
    ASSERT_NE(cl, nullptr);
    uint32_t res = 0;
    EXPECT_EQ(ks_clnt_call(cl, 1, xdr_nothing(), nullptr, (xdrproc_t)xdr_u_int32_t, &res, {0, 200000}),
              RPC_TIMEDOUT);
    timed_out.raise();
    EXPECT_EQ(ks_clnt_call(cl, 1, xdr_nothing(), nullptr, (xdrproc_t)xdr_u_int32_t, &res, {5, 0}), RPC_SUCCESS);
    EXPECT_EQ(res, 2u) << "the late reply to the first call was skipped";
    EXPECT_EQ(ks_clnt_call(cl, 1, xdr_nothing(), nullptr, (xdrproc_t)xdr_u_int32_t, &res, {0, 200000}),
              RPC_TIMEDOUT);
    EXPECT_EQ(ks_clnt_call(cl, 1, xdr_nothing(), nullptr, (xdrproc_t)xdr_u_int32_t, &res, {0, 200000}),
              RPC_CANTSEND)
        << "a connection out of step is not used again";
    finished.raise();
    ks_clnt_destroy(cl);
}

// A reply whose record breaks the framing fails its own call, and the
// connection is not used again: a fragment announced over the record's
// maximum (0x7fffffff) or empty, in front of the reply or after a first
// fragment of it, and a record that announces more than its peer sends
// before it closes (its call used to succeed, leaving the next call on the
// connection, another caller's perhaps, to meet the rest). The peer's one
// connection sees the calls it answered, none after the fault.
TEST(RpcClntStream, AFramingFaultFailsItsOwnCallAndEndsTheConnection)
{
    const struct {
        const char *what;
        std::function<bytes(const bytes &reply)> framed;
        bool closes; // the peer shuts its side after the reply
        enum clnt_stat want;
        int want_errno;
    } rows[] = {
        {"a fragment of 0x7fffffff bytes",
         [](const bytes &r) {
             bytes b;
             put32(b, 0x7fffffffu);
             b.insert(b.end(), r.begin(), r.end());
             return b;
         },
         false, RPC_CANTRECV, EPROTO},
        {"an empty fragment", [](const bytes &) { return bytes{0, 0, 0, 0}; }, false, RPC_CANTRECV, EPROTO},
        {"a second fragment of 0x7fffffff bytes",
         [](const bytes &r) {
             bytes b;
             put32(b, (uint32_t)r.size()); // not the last
             b.insert(b.end(), r.begin(), r.end());
             put32(b, 0x7fffffffu | 0x80000000u);
             return b;
         },
         false, RPC_CANTRECV, EPROTO},
        {"a last fragment 100 bytes short",
         [](const bytes &r) {
             bytes b;
             put32(b, (uint32_t)(r.size() + 100) | 0x80000000u);
             b.insert(b.end(), r.begin(), r.end());
             return b;
         },
         true, RPC_CANTRECV, ECONNRESET},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        std::atomic<int> answered{0};
        Signal done;
        auto peer = std::make_unique<TcpPeer>([&](int fd) {
            bytes call;
            // The first call is answered well, the second with the fault.
            if (!read_record(fd, call, 5000)) return;
            send_all(fd, record(word_reply(get32(call, 0), 1)));
            answered++;
            if (!read_record(fd, call, 5000)) return;
            send_all(fd, row.framed(word_reply(get32(call, 0), 2)));
            answered++;
            if (row.closes) shutdown(fd, SHUT_WR);
            // Nothing more may come on this connection.
            if (read_record(fd, call, 5000)) answered++;
            (void)done.wait();
        });
        CLIENT *cl = tcp_client(peer->port());
        ASSERT_NE(cl, nullptr);
        uint32_t res = 0;
        EXPECT_EQ(ks_clnt_call(cl, 1, xdr_nothing(), nullptr, (xdrproc_t)xdr_u_int32_t, &res, {5, 0}), RPC_SUCCESS);
        EXPECT_EQ(res, 1u);
        res = 0;
        EXPECT_EQ(ks_clnt_call(cl, 1, xdr_nothing(), nullptr, (xdrproc_t)xdr_u_int32_t, &res, {5, 0}), row.want);
        ks_rpc_err_t err;
        ks_clnt_geterr(cl, &err);
        EXPECT_EQ(err.re_errno, row.want_errno);
        EXPECT_EQ(ks_clnt_call(cl, 1, xdr_nothing(), nullptr, (xdrproc_t)xdr_u_int32_t, &res, {5, 0}), RPC_CANTSEND)
            << "a connection whose framing broke is not used again";
        ks_clnt_destroy(cl); // ends the peer's wait for a third call
        done.raise();
        peer.reset();
        EXPECT_EQ(answered.load(), 2);
    }
}

namespace {

// Waits (yielding) until a thread waiting on the hand clock has read it
// twice more, or done is set: whatever the clock's time makes it do is
// then done.
void settle(const vlmtest::HandClock &clock, const std::atomic<bool> &done)
{
    const unsigned long seen = clock.reads();
    while (clock.reads() < seen + 2 && !done) std::this_thread::yield();
}

// Sixteen MiB of arguments: more than loopback's socket buffers hold.
bool_t xdr_big_args(XDR *xdrs, void *p)
{
    auto *v = static_cast<std::vector<char> *>(p);
    char *data = v->data();
    u_int len = (u_int)v->size();
    return xdr_bytes(xdrs, &data, &len, len);
}

} // namespace

// A peer that trickles its reply a byte at a time, 2 s of the loop's clock
// apart, holds a call no longer than its 5 s time-out: the call ends
// RPC_TIMEDOUT with most of the reply unsent (a time-out per read let
// every byte restart the wait), and the handle, cut mid-reply, is not used
// again.
TEST(RpcClntTimeout, TricklingStreamPeerIsHeldToTheCallsTimeOut)
{
    vlmtest::HandClock clock(1000);
    std::atomic<bool> returned{false};
    std::atomic<size_t> sent{0};
    size_t reply_len = 0;
    Signal finished;
    TcpPeer peer([&](int fd) {
        const int on = 1; // each byte a segment of its own, at once
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        bytes call;
        if (!read_record(fd, call, 5000)) return;
        const bytes reply = record(word_reply(get32(call, 0), 42));
        reply_len = reply.size();
        for (size_t i = 0; i < reply.size() && !returned; i++) {
            send_all(fd, bytes{reply[i]});
            sent++;
            settle(clock, returned); // the byte is taken and the client waits again
            clock.advance(2);
            settle(clock, returned);
        }
        (void)finished.wait();
    });
    CLIENT *cl = tcp_client(peer.port());
    ASSERT_NE(cl, nullptr);
    uint32_t res = 0;
    const enum clnt_stat st = ks_clnt_call(cl, 1, xdr_nothing(), nullptr, (xdrproc_t)xdr_u_int32_t, &res, {5, 0});
    returned = true;
    EXPECT_EQ(st, RPC_TIMEDOUT);
    EXPECT_LE(sent.load(), 4u) << "of " << reply_len << " bytes";
    EXPECT_EQ(ks_clnt_call(cl, 1, xdr_nothing(), nullptr, (xdrproc_t)xdr_u_int32_t, &res, {5, 0}), RPC_CANTSEND);
    finished.raise();
    ks_clnt_destroy(cl);
}

// A peer that never reads its calls holds the send of a large one no
// longer than the call's time-out: RPC_TIMEDOUT once the loop's clock has
// passed it (a blocking send waited for ever). Should the call not come
// back, the peer closes its end so that the test ends.
TEST(RpcClntTimeout, StreamPeerThatNeverReadsIsHeldToTheCallsTimeOut)
{
    vlmtest::HandClock clock(1000);
    std::atomic<bool> returned{false};
    Signal finished;
    TcpPeer peer([&](int) { (void)finished.wait(); });
    CLIENT *cl = tcp_client(peer.port());
    ASSERT_NE(cl, nullptr);
    std::vector<char> args(16 << 20, 'x');
    enum clnt_stat st = RPC_SUCCESS;
    std::thread caller([&] {
        st = ks_clnt_call(cl, 1, (xdrproc_t)xdr_big_args, &args, xdr_nothing(), nullptr, {5, 0});
        returned = true;
    });
    // The call fills the socket and waits, reading the clock; a send that
    // blocks never reads it (a real 20 s bound for that case alone).
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const auto wait_reads = [&](unsigned long n) {
        const unsigned long seen = clock.reads();
        while (clock.reads() < seen + n && !returned && std::chrono::steady_clock::now() < give_up)
            std::this_thread::yield();
    };
    wait_reads(2);
    clock.advance(6);
    wait_reads(2);
    while (!returned && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    finished.raise();
    caller.join();
    EXPECT_EQ(st, RPC_TIMEDOUT);
    ks_clnt_destroy(cl);
}
