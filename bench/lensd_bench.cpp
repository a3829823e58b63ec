// Calls per second against the view server on loopback, beside the RPC
// runtime's bare test server in the same run: the NULL procedure and
// contact (procedure 1, AUTH_UNIX, decoded, dispatched, cached and
// answered) against bin/lensd on a sample view, and the NULL procedure
// against bin/rpctestd, each over UDP and TCP with one client calling in
// turn. items_per_second is the call rate; the ratio of lensd's contact
// rate to rpctestd's NULL rate is the dispatcher's cost.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench/rpc_load.h"
#include "lib/platform/rgy.h"
#include "lib/view/view_xdr.h"

namespace {

constexpr const char *BENCH_UUID = "5e6f7a8b.9cadbecf.d0e1.f2:03:14:25:36:47";
constexpr uint32_t TESTD_PROG = 0x20000101;
constexpr int CALLS = 2000;

rpcload_server_t lensd, testd;
std::string workdir;

void stop_servers()
{
    rpcload_stop(&lensd);
    rpcload_stop(&testd);
    if (!workdir.empty()) {
        const std::string cmd = "rm -rf '" + workdir + "'";
        if (system(cmd.c_str()) != 0) {
            // left behind in the temporary directory
        }
    }
}

int bound(int type, int *port)
{
    const int fd = socket(AF_INET, type, 0);
    sockaddr_in sin = rpcload_loopback(0);
    socklen_t len = sizeof sin;
    if (fd < 0 || bind(fd, (sockaddr *)&sin, sizeof sin) != 0 || (type == SOCK_STREAM && listen(fd, 16) != 0) ||
        getsockname(fd, (sockaddr *)&sin, &len) != 0)
        return -1;
    *port = ntohs(sin.sin_port);
    return fd;
}

// A sample view in a temporary directory, its registry record, and lensd on
// it with handed-over sockets.
bool start_lensd()
{
    char tmpl[] = "/tmp/lensd_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    workdir = tmpl;
    const std::string hd = workdir + "/hd", view = workdir + "/v";
    mkdir(hd.c_str(), 0755);
    mkdir((workdir + "/home").c_str(), 0755);
    mkdir(view.c_str(), 0755);
    mkdir((view + "/.s").c_str(), 0755);
    setenv("VLM_HOSTDATA_DIR", hd.c_str(), 1);
    setenv("VELLUMHOME", (workdir + "/home").c_str(), 1);
    char host[256] = "localhost";
    gethostname(host, sizeof host);
    FILE *f = fopen((view + "/.view").c_str(), "w");
    if (f == nullptr) return false;
    fprintf(f, "sample view\n%s\n%s\n", BENCH_UUID, host);
    fclose(f);
    tbs_uuid_t u{};
    if (tbs_str_to_uuid(BENCH_UUID, &u) != 0) return false;
    const char *lines[] = {view.c_str(), host, nullptr};
    if (rgy_put_record(RGY_CLASS_VIEW_OBJECT, &u, lines) != 0) return false;

    const int ufd = bound(SOCK_DGRAM, &lensd.udp), tfd = bound(SOCK_STREAM, &lensd.tcp);
    if (ufd < 0 || tfd < 0) return false;
    const std::string prog = rpcload_bin_dir() + "/lensd";
    lensd.pid = fork();
    if (lensd.pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        const std::string u_s = std::to_string(ufd), t_s = std::to_string(tfd);
        execl(prog.c_str(), "lensd", "-lb_udp", u_s.c_str(), "-lb_tcp", t_s.c_str(), "-d", view.c_str(),
              (char *)nullptr);
        _exit(127);
    }
    close(ufd);
    close(tfd);
    return lensd.pid > 0;
}

void put32(std::vector<uint8_t> &b, uint32_t v)
{
    b.push_back((uint8_t)(v >> 24));
    b.push_back((uint8_t)(v >> 16));
    b.push_back((uint8_t)(v >> 8));
    b.push_back((uint8_t)v);
}

// A call message; for contact, the offset of the view header's request id.
std::vector<uint8_t> call_msg(uint32_t prog, uint32_t vers, uint32_t proc, size_t *hdr_xid_at)
{
    if (proc == 0) return rpcload_null_call(prog, vers, 1);
    std::vector<uint8_t> b;
    for (uint32_t w : {1u, 0u, 2u, prog, vers, proc}) put32(b, w);
    // AUTH_UNIX as root from "localhost", no groups.
    std::vector<uint8_t> cred;
    put32(cred, 1);
    put32(cred, 9);
    for (char ch : std::string("localhost\0\0\0", 12)) cred.push_back((uint8_t)ch);
    for (uint32_t w : {0u, 0u, 0u}) put32(cred, w);
    put32(b, 1);
    put32(b, (uint32_t)cred.size());
    b.insert(b.end(), cred.begin(), cred.end());
    put32(b, 0);
    put32(b, 0);
    view_contact_req_t req{};
    req.hdr.time = (uint32_t)time(nullptr);
    tbs_str_to_uuid(BENCH_UUID, &req.hdr.view_uuid);
    req.version = 10;
    std::vector<uint8_t> args(256);
    XDR x;
    xdrmem_create(&x, (char *)args.data(), (u_int)args.size(), XDR_ENCODE);
    xdr_view_contact_req_t(&x, &req);
    args.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    *hdr_xid_at = b.size() + 4;
    b.insert(b.end(), args.begin(), args.end());
    return b;
}

// Gives every call a fresh RPC id and, for contact, a fresh view request
// id at `at`, so that the duplicate-request cache never answers in the
// stub's place.
struct stamp_t {
    size_t at;
    uint32_t *seq;
    void operator()(uint8_t *call) const
    {
        const uint32_t v = htonl(++*seq);
        memcpy(call, &v, 4);
        if (at != 0) memcpy(call + at, &v, 4);
    }
};

bool ensure_servers()
{
    static const bool ok = [] {
        signal(SIGPIPE, SIG_IGN);
        atexit(stop_servers);
        if (!start_lensd() || !rpcload_start_rpctestd(&testd)) return false;
        // Wait for lensd to answer.
        const std::vector<uint8_t> ping = call_msg(VIEW_PROGRAM, VIEW_VERSION, 0, nullptr);
        uint32_t seq = 0;
        for (int i = 0; i < 100; i++) {
            if (rpcload_udp_calls(lensd.udp, ping, 1, stamp_t{0, &seq}) == 1) return true;
            usleep(50000);
        }
        return false;
    }();
    return ok;
}

// args: server (0 lensd, 1 rpctestd), procedure (0 NULL, 1 contact), transport (0 TCP, 1 UDP).
void BM_Calls(benchmark::State &state)
{
    if (!ensure_servers()) {
        state.SkipWithError("servers did not start");
        return;
    }
    const bool is_lensd = state.range(0) == 0;
    const uint32_t proc = (uint32_t)state.range(1);
    const bool udp = state.range(2) == 1;
    if (!is_lensd && proc != 0) {
        state.SkipWithError("rpctestd serves no contact");
        return;
    }
    const rpcload_server_t &srv = is_lensd ? lensd : testd;
    size_t at = 0;
    const std::vector<uint8_t> body =
        is_lensd ? call_msg(VIEW_PROGRAM, VIEW_VERSION, proc, &at) : call_msg(TESTD_PROG, 1, 0, &at);
    static uint32_t seq = 1;
    int64_t total = 0;
    for (auto _ : state) {
        const int n = udp ? rpcload_udp_calls(srv.udp, body, CALLS, stamp_t{at, &seq})
                          : rpcload_tcp_calls(srv.tcp, body, CALLS, stamp_t{at, &seq});
        if (n != CALLS) state.SkipWithError("calls went unanswered");
        total += n;
    }
    state.SetItemsProcessed(total);
    state.SetLabel(std::string(is_lensd ? "lensd " : "rpctestd ") + (proc == 0 ? "NULL" : "contact") +
                   (udp ? " udp" : " tcp"));
}

} // namespace

BENCHMARK(BM_Calls)
    ->ArgNames({"lensd0_testd1", "proc", "udp"})
    ->Args({0, 0, 0})
    ->Args({0, 0, 1})
    ->Args({0, 1, 0})
    ->Args({0, 1, 1})
    ->Args({1, 0, 0})
    ->Args({1, 0, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
