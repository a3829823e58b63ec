// The server runtime on the wire: a real rpctestd process driven over TCP
// and UDP on loopback with hand-built messages.
#include <gtest/gtest.h>

#include "tests/rpc/rpcwire.h"

using namespace rpcw;

// Each byte of the xid differs, so a reply that swapped its byte order would show in the first
// four bytes. The comparison covers the whole record of 24 bytes, six words, so a missing or extra
// word fails as well.
TEST(SvcWire, NullCallGoldenReplyBytes)
{
    Server srv;
    const int fd = tcp_connect(srv.tcp());
    send_all(fd, record(call_msg(0x01020304, PROG, 1, 0)));
    bytes rep;
    ASSERT_TRUE(read_record(fd, rep));
    close(fd);
    // xid, REPLY, MSG_ACCEPTED, verifier FL_NONE with no body, SUCCESS, no results.
    const bytes want = {1, 2, 3, 4, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(rep, want);
}

// Version 2 lies between the reported bounds 1 and 3 but is not served itself, so the mismatch
// must come from a lookup of the exact version and not from a range check. Version 3 is served, so
// with procedure 99 the error moves from the program to the procedure.
TEST(SvcWire, ProgramAndVersionErrors)
{
    Server srv;
    reply_t r = tcp_call(srv.tcp(), call_msg(1, PROG, 2, 0));
    EXPECT_EQ(r.reply_stat, 0u);
    EXPECT_EQ(r.accept_stat, 2u); // PROG_MISMATCH
    EXPECT_EQ(r.low, 1u);
    EXPECT_EQ(r.high, 3u);
    r = tcp_call(srv.tcp(), call_msg(2, PROG + 1, 1, 0));
    EXPECT_EQ(r.accept_stat, 1u); // PROG_UNAVAIL
    r = tcp_call(srv.tcp(), call_msg(3, PROG, 3, 99));
    EXPECT_EQ(r.accept_stat, 3u); // PROC_UNAVAIL
    EXPECT_EQ(r.xid, 3u);
}

// A refused credential must produce a denied reply with a reason, not silence or a closed
// connection. Procedure 5 returns what the server decoded, which lets the accepted rows be checked
// from the results.
TEST(SvcWire, CredentialChecks)
{
    Server srv;
    struct row {
        const char *what;
        uint32_t flavor;
        bytes cred;
        bool accepted;
        uint32_t why; // when denied
    };
    // One list on each side of the limit: 16 groups pass, 17 are refused. The machine name rows do
    // the same with 255 and 256 bytes.
    const std::vector<uint32_t> g16(16, 7), g17(17, 7);
    bytes truncated = authunix_body("host", 1, 2, {3, 4});
    // The cut takes off one word of four bytes, while the group count earlier in the body still
    // says two, so decoding runs out of data.
    truncated.resize(truncated.size() - 4); // the last group is missing
    const std::vector<row> rows = {
        {"FL_NONE", FL_NONE, {}, true, 0},
        {"FL_UNIX, 16 groups, 255-byte name", FL_UNIX, authunix_body(std::string(255, 'h'), 100, 200, g16), true,
         0},
        {"FL_SHORT", FL_SHORT, bytes(8, 0), false, 2},           // AUTH_REJECTEDCRED
        {"unknown flavour", 77, {}, false, 2},                        // AUTH_REJECTEDCRED
        {"17 groups", FL_UNIX, authunix_body("host", 1, 2, g17), false, 1}, // AUTH_BADCRED
        {"256-byte name", FL_UNIX, authunix_body(std::string(256, 'h'), 1, 2, {}), false, 1},
        {"body shorter than its fields", FL_UNIX, truncated, false, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const reply_t rep = tcp_call(srv.tcp(), call_msg(9, PROG, 1, 5, r.flavor, r.cred));
        if (r.accepted) {
            EXPECT_EQ(rep.reply_stat, 0u);
            EXPECT_EQ(rep.accept_stat, 0u);
            EXPECT_EQ(get32(rep.results, 0), r.flavor);
        } else {
            EXPECT_EQ(rep.reply_stat, 1u);  // MSG_DENIED
            EXPECT_EQ(rep.reject_stat, 1u); // AUTH_ERROR
            EXPECT_EQ(rep.auth_why, r.why);
        }
    }
    // The decoded FL_UNIX credentials reach the dispatcher.
    const reply_t rep = tcp_call(srv.tcp(), call_msg(10, PROG, 1, 5, FL_UNIX, authunix_body("box", 42, 43, {1, 2, 3})));
    ASSERT_EQ(rep.accept_stat, 0u);
    // The results are read as words: flavour at 0, then user 42, group 43, the number of groups
    // and the name length. The last two are both 3 because there are three groups and "box" has
    // three letters.
    EXPECT_EQ(get32(rep.results, 4), 42u);
    EXPECT_EQ(get32(rep.results, 8), 43u);
    EXPECT_EQ(get32(rep.results, 12), 3u);
    EXPECT_EQ(get32(rep.results, 16), 3u); // machine name length
}

TEST(SvcWire, TwoCallsInOneWriteAreBothAnswered)
{
    for (const char *maxrec : {"0", "4000"}) { // blocking and non-blocking connections
        SCOPED_TRACE(maxrec);
        Server srv({"-m", maxrec});
        const int fd = tcp_connect(srv.tcp());
        bytes both = record(call_msg(11, PROG, 1, 0));
        const bytes second = record(call_msg(12, PROG, 3, 0), 12); // in three fragments
        both.insert(both.end(), second.begin(), second.end());
        // With both records in one write, the second may already be in the server's buffer when
        // the first is served. A server that then waited for the socket to become readable again
        // would leave call 12 unanswered. The replies must also come in the order of the calls.
        send_all(fd, both);
        bytes rep;
        ASSERT_TRUE(read_record(fd, rep));
        EXPECT_EQ(parse_reply(rep).xid, 11u);
        ASSERT_TRUE(read_record(fd, rep));
        EXPECT_EQ(parse_reply(rep).xid, 12u);
        close(fd);
    }
}

TEST(SvcWire, FragmentedRecordOnNonBlockingConnectionIsServedWhenComplete)
{
    Server srv({"-m", "4000"});
    const int slow = tcp_connect(srv.tcp());
    const bytes rec = record(call_msg(21, PROG, 1, 0), 8);
    // The call alone is 40 bytes, so 20 bytes cannot complete the record, whatever the fragment
    // headers take.
    send_all(slow, bytes(rec.begin(), rec.begin() + 20)); // part of the record only
    // Others are served meanwhile: the server does not wait for the rest.
    EXPECT_EQ(tcp_call(srv.tcp(), call_msg(22, PROG, 1, 0)).xid, 22u);
    bytes rep;
    // Nothing may arrive here yet: neither an early answer to call 21 nor the reply to 22, which
    // belongs to the other connection.
    EXPECT_FALSE(read_record(slow, rep, 200));
    // The server must have kept the first 20 bytes for this connection while serving the other
    // one, or the rest would not decode.
    send_all(slow, bytes(rec.begin() + 20, rec.end()));
    ASSERT_TRUE(read_record(slow, rep));
    EXPECT_EQ(parse_reply(rep).xid, 21u);
    close(slow);
}

TEST(SvcWire, BadFramingClosesTheConnection)
{
    struct row {
        const char *what;
        const char *maxrec;
        bytes data;
    };
    bytes zero_frag;
    put32(zero_frag, 0); // a zero-length, non-final fragment
    bytes zero_last;
    // In a fragment header the top bit marks the last fragment and the other 31 bits give its
    // length, so this is a last fragment of length 0.
    put32(zero_last, 0x80000000u);
    bytes over;
    // Only the header is sent, so the server has to refuse the record on its announced length, one
    // above the maximum of 1000, without waiting for the body.
    put32(over, 0x80000000u | 1001); // announces 1001 bytes
    const bytes args_972(972, 0);
    const std::vector<row> rows = {
        {"zero-length fragment, non-blocking", "1000", zero_frag},
        {"zero-length last fragment, non-blocking", "1000", zero_last},
        {"zero-length fragment, blocking", "0", zero_frag},
        {"record over the maximum", "1000", over},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        Server srv({"-m", r.maxrec});
        const int fd = tcp_connect(srv.tcp());
        send_all(fd, r.data);
        EXPECT_TRUE(peer_closed(fd, 5000));
        close(fd);
        // The server goes on serving.
        EXPECT_EQ(tcp_call(srv.tcp(), call_msg(31, PROG, 1, 0)).accept_stat, 0u);
    }
    // A record of exactly the maximum is served.
    Server srv({"-m", "1000"});
    bytes echo_args;
    // The call header takes 40 bytes and the string's length word 4, which leaves 1000 - 44 = 956
    // bytes. That is a multiple of four, so no padding is added and the message is exactly 1000
    // bytes long.
    put_opaque(echo_args, bytes(1000 - 40 - 4, 'a'));
    const bytes msg = call_msg(32, PROG, 1, 1, FL_NONE, {}, echo_args);
    ASSERT_EQ(msg.size(), 1000u);
    const reply_t rep = tcp_call(srv.tcp(), msg);
    EXPECT_EQ(rep.accept_stat, 0u);
    EXPECT_EQ(get32(rep.results, 0), 956u);
}

TEST(SvcWire, StreamedReplyIsOneRecord)
{
    Server srv;
    const int fd = tcp_connect(srv.tcp());
    // Three items of 5000 bytes: more than one send buffer of 8192 bytes.
    send_all(fd, record(call_msg(41, PROG, 1, 4, FL_NONE, {}, u32_args({3, 5000}))));
    bytes rep;
    int frags = 0;
    ASSERT_TRUE(read_record(fd, rep, 10000, &frags));
    EXPECT_GT(frags, 1);
    const reply_t r = parse_reply(rep);
    ASSERT_EQ(r.accept_stat, 0u);
    // A count word, then for each item a length word and 5000 bytes: 4 + 3 * 5004 = 15016. The 0
    // is the padding, since 5000 is a multiple of four.
    ASSERT_EQ(r.results.size(), 4u + 3 * (4 + 5000 + 0));
    EXPECT_EQ(get32(r.results, 0), 3u);
    EXPECT_EQ(get32(r.results, 4), 5000u);
    // The connection is still in step: the next call is answered.
    send_all(fd, record(call_msg(42, PROG, 1, 0)));
    ASSERT_TRUE(read_record(fd, rep));
    EXPECT_EQ(parse_reply(rep).xid, 42u);
    close(fd);
}

TEST(SvcWire, DatagramsTooShortOrUndecodableGetNoReply)
{
    Server srv;
    const int fd = udp_socket();
    bytes rep;
    udp_send(fd, srv.udp(), bytes(15, 1));
    EXPECT_FALSE(udp_recv(fd, rep, 300));
    udp_send(fd, srv.udp(), bytes(16, 0xff)); // 16 bytes, not a call header
    EXPECT_FALSE(udp_recv(fd, rep, 300));
    udp_send(fd, srv.udp(), call_msg(51, PROG, 1, 0));
    ASSERT_TRUE(udp_recv(fd, rep, 5000));
    // The same socket is used throughout, so a late reply to one of the bad datagrams would be
    // read here and fail the xid check.
    EXPECT_EQ(parse_reply(rep).xid, 51u);
    EXPECT_EQ(parse_reply(rep).accept_stat, 0u);
    close(fd);
}

TEST(SvcWire, OversizedDatagramReplyIsNotSent)
{
    Server srv;
    const int fd = udp_socket();
    bytes rep;
    // The two sizes bracket the limit: a result of 9000 bytes does not go out, one of 8000 does.
    // The caller of the first sees only silence, so the test has to wait out its full second.
    udp_send(fd, srv.udp(), call_msg(61, PROG, 1, 2, FL_NONE, {}, u32_args({9000})));
    EXPECT_FALSE(udp_recv(fd, rep, 1000));
    // The server stays up and answers the next call, also a large one that fits.
    udp_send(fd, srv.udp(), call_msg(62, PROG, 1, 2, FL_NONE, {}, u32_args({8000})));
    ASSERT_TRUE(udp_recv(fd, rep, 5000));
    const reply_t r = parse_reply(rep);
    EXPECT_EQ(r.xid, 62u);
    EXPECT_EQ(get32(r.results, 0), 8000u);
    EXPECT_TRUE(srv.alive());
    close(fd);
}

TEST(SvcWire, DatagramErrorsAndCredentials)
{
    Server srv;
    const int fd = udp_socket();
    bytes rep;
    udp_send(fd, srv.udp(), call_msg(71, PROG, 2, 0));
    ASSERT_TRUE(udp_recv(fd, rep, 5000));
    reply_t r = parse_reply(rep);
    EXPECT_EQ(r.accept_stat, 2u);
    EXPECT_EQ(r.low, 1u);
    EXPECT_EQ(r.high, 3u);
    // Seventeen groups are refused over UDP with the same reason, 1, as over TCP in
    // CredentialChecks.
    udp_send(fd, srv.udp(), call_msg(72, PROG, 1, 5, FL_UNIX, authunix_body("h", 1, 2, std::vector<uint32_t>(17, 1))));
    ASSERT_TRUE(udp_recv(fd, rep, 5000));
    r = parse_reply(rep);
    EXPECT_EQ(r.reply_stat, 1u);
    EXPECT_EQ(r.auth_why, 1u);
    close(fd);
}
