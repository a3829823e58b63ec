// rpcinfo, the system's own ONC RPC client, against an rpctestd process.
// rpcinfo looks the program up at the local rpcbind even when given the
// port, so the test enters the server's ports there for the duration (the
// runtime itself never registers with rpcbind), starting a private rpcbind
// when none runs.
#include <gtest/gtest.h>
#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>

#include "tests/rpc/rpcwire.h"

using namespace rpcw;

// libtirpc's portmapper client keeps address buffers it never frees.
extern "C" const char *__lsan_default_suppressions() { return "leak:__rpc_uaddr2taddr_af\n"; }

namespace {

constexpr uint32_t UNKNOWN_PROG = PROG + 1;

bool rpcbind_answers()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in sin = loopback(111);
    const bool ok = connect(fd, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) == 0;
    close(fd);
    return ok;
}

// The local rpcbind, started here when none runs; stopped again at the end.
class Rpcbind {
public:
    Rpcbind()
    {
        if (rpcbind_answers()) return;
        for (const char *path : {"/usr/sbin/rpcbind", "/sbin/rpcbind"}) {
            if (access(path, X_OK) != 0) continue;
            pid_ = fork();
            if (pid_ == 0) {
                execl(path, "rpcbind", "-f", (char *)nullptr);
                _exit(127);
            }
            for (int i = 0; i < 100 && !rpcbind_answers(); i++) usleep(50000);
            return;
        }
    }
    ~Rpcbind()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ok() const { return rpcbind_answers(); }

private:
    pid_t pid_ = -1;
};

// Enters prog versions 1 and 3 at the given ports; removed again at the end.
class Mapping {
public:
    Mapping(uint32_t prog, int tcp, int udp) : prog_(prog)
    {
        for (u_long v : {1ul, 3ul}) {
            pmap_unset(prog_, v);
            ok_ = ok_ && pmap_set(prog_, v, IPPROTO_TCP, (u_short)tcp) && pmap_set(prog_, v, IPPROTO_UDP, (u_short)udp);
        }
    }
    ~Mapping()
    {
        for (u_long v : {1ul, 3ul}) pmap_unset(prog_, v);
    }
    bool ok() const { return ok_; }

private:
    uint32_t prog_;
    bool ok_ = true;
};

vlmtest::RunResult rpcinfo(const char *proto, int port, uint32_t prog)
{
    return vlmtest::run_program({"/usr/sbin/rpcinfo", "-n", std::to_string(port), proto, "127.0.0.1", std::to_string(prog)});
}

} // namespace

TEST(Rpcinfo, ReportsBothVersionsAndUnknownProgram)
{
    if (access("/usr/sbin/rpcinfo", X_OK) != 0) GTEST_SKIP() << "rpcinfo (package rpcbind) is not installed";
    Rpcbind rpcb;
    if (!rpcb.ok()) GTEST_SKIP() << "no rpcbind on 127.0.0.1 and none could be started";
    Server srv;
    Mapping known(PROG, srv.tcp(), srv.udp());
    Mapping unknown(UNKNOWN_PROG, srv.tcp(), srv.udp()); // entered at rpcbind, not served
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
