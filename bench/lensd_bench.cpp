// Calls per second against the view server on loopback, beside the RPC
// runtime's bare test server in the same run: the NULL procedure and
// contact (procedure 1, AUTH_UNIX, decoded, dispatched, cached and
// answered) against bin/lensd on a sample view, and the NULL procedure
// against testbin/rpctestd, each over UDP and TCP with one client calling in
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

#include "bench/bench_view.h"
#include "bench/rpc_load.h"
#include "lib/view/view_xdr.h"

namespace {

constexpr const char *BENCH_UUID = "5e6f7a8b.9cadbecf.d0e1.f2:03:14:25:36:47";
constexpr uint32_t TESTD_PROG = 0x20000101;
constexpr int CALLS = 2000;

rpcload_server_t lensd, testd;
benchview_t site;

void stop_servers()
{
    rpcload_stop(&lensd);
    rpcload_stop(&testd);
    benchview_remove(site);
}

// A sample view in a temporary directory, its registry record, and lensd on
// it with handed-over sockets.
bool start_lensd()
{
    return benchview_make("lensd_bench", BENCH_UUID, &site) && benchview_start_lensd(&lensd, {"-d", site.view});
}

// A call message; for contact, the offset of the view header's request id.
std::vector<uint8_t> call_msg(uint32_t prog, uint32_t vers, uint32_t proc, size_t *hdr_xid_at)
{
    if (proc == 0) return rpcload_null_call(prog, vers, 1);
    view_contact_req_t req{};
    req.hdr.time = (uint32_t)time(nullptr);
    tbs_str_to_uuid(BENCH_UUID, &req.hdr.view_uuid);
    req.version = 10;
    // AUTH_UNIX as root from "localhost".
    const std::vector<uint8_t> b = rpcload_unix_call(1, prog, vers, proc, 0, {});
    *hdr_xid_at = b.size() + 4;
    return rpcload_unix_call(1, prog, vers, proc, 0, rpcload_encode(xdr_view_contact_req_t, &req));
}

bool ensure_servers()
{
    static const bool ok = [] {
        signal(SIGPIPE, SIG_IGN);
        atexit(stop_servers);
        if (!start_lensd() || !rpcload_start_rpctestd(&testd)) return false;
        // Wait for lensd to answer.
        const std::vector<uint8_t> ping = call_msg(VIEW_PROGRAM, VIEW_VERSION, 0, nullptr);
        uint32_t seq = 0;
        return bench::wait_for(100,
                               [&] { return rpcload_udp_calls(lensd.udp, ping, 1, rpcload_stamp_t{0, &seq}) == 1; });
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
        const int n = udp ? rpcload_udp_calls(srv.udp, body, CALLS, rpcload_stamp_t{at, &seq})
                          : rpcload_tcp_calls(srv.tcp, body, CALLS, rpcload_stamp_t{at, &seq});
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
