// Peers that stall a single-threaded server whose replies wait for their
// peer (the reply queue off, as rpctestd runs by default): each is given up
// after 35 s, and the other clients are served. With the queue on, a peer
// that stops reading holds up nobody (svc_hostile_test.cpp).
#include <gtest/gtest.h>

#include "tests/rpc/rpcwire.h"

using namespace rpcw;

TEST(SvcStall, HalfSentRecordIsDroppedAfter35s)
{
    Server srv;
    const int stalled = tcp_connect(srv.tcp());
    const bytes rec = record(call_msg(1, PROG, 1, 0));
    const int64_t start = now_ms();
    send_all(stalled, bytes(rec.begin(), rec.begin() + 10)); // a header and part of the call
    usleep(200000);
    // Another client is answered once the stalled record has been given up.
    const reply_t r = tcp_call(srv.tcp(), call_msg(2, PROG, 1, 0), 60000);
    EXPECT_EQ(r.xid, 2u);
    EXPECT_TRUE(peer_closed(stalled, 5000));
    const int64_t took = now_ms() - start;
    EXPECT_GE(took, 34000);
    EXPECT_LT(took, 45000);
    close(stalled);
}

TEST(SvcStall, ClientThatStopsReadingIsDroppedAfter35s)
{
    Server srv;
    const int lazy = tcp_connect(srv.tcp());
    // A streamed reply of 64 MiB that the client never reads.
    bytes args;
    put32(args, 1024);
    put32(args, 65536);
    const int64_t start = now_ms();
    send_all(lazy, record(call_msg(3, PROG, 1, 4, FL_NONE, {}, args)));
    usleep(200000);
    const reply_t r = tcp_call(srv.tcp(), call_msg(4, PROG, 1, 0), 60000);
    EXPECT_EQ(r.xid, 4u);
    const int64_t took = now_ms() - start;
    EXPECT_GE(took, 34000);
    EXPECT_LT(took, 45000);
    EXPECT_TRUE(srv.alive());
    EXPECT_TRUE(peer_closed(lazy, 20000)); // after what the kernels had buffered
    close(lazy);
}
