// rpcinfo, the system's own ONC RPC client, against an rpctestd process.
// rpcinfo looks the program up at the local rpcbind even when given the
// port, so the test enters the server's ports there for the duration (the
// runtime itself never registers with rpcbind), starting a private rpcbind
// when none runs.
#include <gtest/gtest.h>
#include "lib/rpc/ks_tirpc.h"

#include "tests/rpc/rpcbind_local.h"
#include "tests/rpc/rpcwire.h"

using namespace rpcw;

namespace {

constexpr uint32_t UNKNOWN_PROG = PROG + 1;

vlmtest::RunResult rpcinfo(const char *proto, int port, uint32_t prog)
{
    return vlmtest::run_program({"/usr/sbin/rpcinfo", "-n", std::to_string(port), proto, "127.0.0.1", std::to_string(prog)});
}

} // namespace

TEST(Rpcinfo, ReportsBothVersionsAndUnknownProgram)
{
    if (access("/usr/sbin/rpcinfo", X_OK) != 0) GTEST_SKIP() << "rpcinfo (package rpcbind) is not installed";
    LocalRpcbind rpcb;
    if (!rpcb.ok()) GTEST_SKIP() << "no rpcbind on 127.0.0.1 and none could be started";
    Server srv;
    PortMapping known(PROG, {1ul, 3ul}, srv.tcp(), srv.udp());
    PortMapping unknown(UNKNOWN_PROG, {1ul, 3ul}, srv.tcp(), srv.udp()); // entered at rpcbind, not served
    ASSERT_TRUE(known.ok() && unknown.ok());

    const std::string p = std::to_string(PROG);
    for (const char *proto : {"-t", "-u"}) {
        SCOPED_TRACE(proto);
        const vlmtest::RunResult r = rpcinfo(proto, proto[1] == 't' ? srv.tcp() : srv.udp(), PROG);
        EXPECT_NE(r.out.find("program " + p + " version 1 ready and waiting"), std::string::npos) << r.out << r.err;
        EXPECT_NE(r.out.find("program " + p + " version 3 ready and waiting"), std::string::npos) << r.out << r.err;

        const vlmtest::RunResult u = rpcinfo(proto, proto[1] == 't' ? srv.tcp() : srv.udp(), UNKNOWN_PROG);
        EXPECT_NE(u.status, 0);
        EXPECT_NE(u.err.find("Program unavailable"), std::string::npos) << u.out << u.err;
        EXPECT_NE(u.out.find("is not available"), std::string::npos) << u.out << u.err;
    }
}
