// The limit on lines clients cause: the host an address stands for, the
// bound on every host's lines together in a window, and the counts told
// when lines are written again.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdio.h>

#include <string>

#include "lib/ks/proc/date.h"
#include "lib/ks/proc/rt.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/msg/imsg_client_lines.h"
#include "tests/support/clocks.h"

namespace {

sockaddr_storage address(const char *text)
{
    sockaddr_storage ss{};
    auto *v4 = reinterpret_cast<sockaddr_in *>(&ss);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    if (inet_pton(AF_INET, text, &v4->sin_addr) == 1)
        v4->sin_family = AF_INET;
    else if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1)
        v6->sin6_family = AF_INET6;
    return ss;
}

const sockaddr *as_sa(const sockaddr_storage &ss) { return reinterpret_cast<const sockaddr *>(&ss); }

// IPv4 address number n of 10.0.0.0/8 (no traffic is sent: the gate only reads it).
sockaddr_storage ten_net(unsigned n)
{
    sockaddr_storage ss{};
    auto *v4 = reinterpret_cast<sockaddr_in *>(&ss);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(0x0a000000u | (n & 0xffffffu));
    return ss;
}

sockaddr_storage loopback_net(unsigned n)
{
    sockaddr_storage ss = ten_net(n);
    reinterpret_cast<sockaddr_in *>(&ss)->sin_addr.s_addr = htonl(0x7f000000u | (n & 0xffffffu));
    return ss;
}

// A clean gate on the hand clock at second t for the test's length: earlier
// windows and counts forgotten (what they had to tell goes to the test's
// standard error).
struct FreshGate {
    explicit FreshGate(long long t) : clock((imsg_client_lines_flush(), t))
    {
        imsg_client_lines.window = 60;
        imsg_client_lines.per_window = 100;
    }
    void advance(long long seconds) { clock.advance(seconds); }
    vlmtest::HandClock clock;
};

} // namespace

TEST(LensdClientLines, TheHostAnAddressStandsFor)
{
    const struct {
        const char *address, *host;
    } cases[] = {
        {"127.0.0.1", "loopback"},
        {"127.254.3.9", "loopback"},
        {"::1", "loopback"},
        {"::ffff:127.0.0.2", "loopback"},
        {"10.1.2.3", "10.1.2.3"},
        {"::ffff:10.0.0.1", "10.0.0.1"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff::1", "2001:db8:1:2::/64"},
    };
    for (const auto &c : cases) {
        const sockaddr_storage ss = address(c.address);
        EXPECT_EQ(c.host, imsg_peer_host(as_sa(ss))) << c.address;
    }
    EXPECT_EQ("unknown", imsg_peer_host(nullptr));
}

// 20,000 bad requests from as many loopback addresses are one host's: one
// line in the window, and the count of the rest told with the next one.
TEST(LensdClientLines, EveryLoopbackAddressIsOneHost)
{
    FreshGate gate(100000);
    int written = 0;
    for (unsigned i = 0; i < 20000; i++) {
        const sockaddr_storage ss = loopback_net(i + 1);
        written += imsg_client_line_ok("undecodable request", as_sa(ss));
    }
    EXPECT_EQ(1, written);
    gate.advance(60);
    testing::internal::CaptureStderr();
    const sockaddr_storage ss = loopback_net(7);
    EXPECT_TRUE(imsg_client_line_ok("undecodable request", as_sa(ss)));
    fflush(stderr);
    const std::string told = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, told.find("(19999 more like this (undecodable request) from loopback suppressed)"))
        << told;
    imsg_client_lines_flush();
}

// 20,000 hosts each sending one bad request in a window: at most the bound
// on every host's lines is written, and when the next window starts the
// count of the others is told with its first line.
TEST(LensdClientLines, ManyHostsShareOneBoundInAWindow)
{
    FreshGate gate(200000);
    int written = 0;
    for (unsigned i = 0; i < 20000; i++) {
        const sockaddr_storage ss = ten_net(i + 1);
        written += imsg_client_line_ok("undecodable request", as_sa(ss));
    }
    EXPECT_EQ(100, written);
    // A host held back starts no window: its next line is asked about again.
    gate.advance(60);
    testing::internal::CaptureStderr();
    const sockaddr_storage last = ten_net(20000);
    EXPECT_TRUE(imsg_client_line_ok("undecodable request", as_sa(last)));
    fflush(stderr);
    const std::string told = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, told.find("(19900 more lines caused by clients suppressed)")) << told;
    imsg_client_lines_flush();
}

// While a request is served, a caller's text in a line shows its control
// characters, C1 controls and invalid bytes escaped (valid UTF-8 and the
// message's own newlines kept); outside a request lines are as written.
TEST(LensdClientLines, ACallersTextIsShownEscapedWhileItsRequestIsServed)
{
    FreshGate gate(300000);
    const sockaddr_storage caller = ten_net(5);
    const struct {
        const char *text, *shown;
    } cases[] = {
        {"a\nlensd: Error: forged", "a\\x0alensd: Error: forged"},
        {"\x1b[2J\r\t\x7f", "\\x1b[2J\\x0d\\x09\\x7f"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
        {"\xc2\x9b" "1m \xff \xc3 \xed\xa0\x80", "\\xc2\\x9b1m \\xff \\xc3 \\xed\\xa0\\x80"},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStderr();
        imsg_client_lines_serving(true, as_sa(caller));
        imsg_print(IMSG_ERROR, "name %s\nits own %d lines\n", -1, c.text, 2);
        imsg_client_lines_serving(false, nullptr);
        imsg_print(IMSG_ERROR, "after %s\n", -1, "a\tb");
        fflush(stderr);
        const std::string told = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, told.find(std::string("name ") + c.shown + "\nits own 2 lines\n")) << told;
        EXPECT_NE(std::string::npos, told.find("after a\tb\n")) << told;
        imsg_client_lines_flush();
    }
    // A value's width and precision hold as written (a precision bounds what is read).
    testing::internal::CaptureStderr();
    imsg_client_lines_serving(true, as_sa(caller));
    imsg_print(IMSG_ERROR, "[%.4s] [%-4s] [%*d]\n", -1, "ab\ncdef", "x", 3, 7);
    imsg_client_lines_serving(false, nullptr);
    fflush(stderr);
    const std::string told = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, told.find("[ab\\x0ac] [x   ] [  7]\n")) << told;
    imsg_client_lines_flush();
}
