// Name lookup against the view server on loopback, with the repository test
// double as its repository: cached lookups (procedure 107, AUTH_UNIX, one
// client calling in turn over UDP and over TCP) against bin/lensd beside the
// NULL procedure of testbin/rpctestd in the same run, in alternating batches;
// the same lookups with and without 8,000 idle connections of four users
// held against lensd; and the repository calls
// one uncached lookup costs, counted from the double's request log over
// 1,000 names (the periodic validation calls 83, 19 and 28 apart).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_view.h"
#include "bench/rpc_load.h"
#include "lib/view/view_xdr.h"

namespace {

constexpr const char *BENCH_UUID = "6e7f8a9b.acbdcedf.e0f1.02:13:24:35:46:57";
constexpr const char *REPLICA = "11111111.22223333.4444.55:55:55:55:55:55";
constexpr const char *FAMILY = "aaaaaaaa.bbbbcccc.dddd.ee:ee:ee:ee:ee:ee";
constexpr uint32_t TESTD_PROG = 0x20000101;
constexpr int BATCH = 2000;
constexpr int NAMES = 1000;

rpcload_server_t lensd, testd, repo;
benchview_t site;
view_fhandle_t root_fh{};

std::string repo_log() { return site.dir + "/requests.log"; }

void stop_servers()
{
    rpcload_stop(&lensd);
    rpcload_stop(&testd);
    rpcload_stop(&repo);
    benchview_remove(site);
}

// The root directory (element 100, version 102) with file_0.c to
// file_<NAMES>.c (NAMES + 1 files); the view's object is 5.
std::string fixture()
{
    std::vector<std::string> names;
    for (int i = 0; i <= NAMES; i++) names.push_back("file_" + std::to_string(i) + ".c");
    return benchview_flat_fixture(REPLICA, FAMILY, BENCH_UUID, names);
}

bool start_repo()
{
    return mkdir((site.dir + "/stg").c_str(), 0755) == 0 && bench::write_text(site.dir + "/fixture", fixture()) &&
           rpcload_start_repotestd(site.dir + "/fixture", repo_log(), &repo);
}

uint32_t next_id = 1;

view_hdr_req_t header() { return benchview_header(BENCH_UUID, &next_id); }

size_t hdr_xid_offset() { return benchview_hdr_xid_offset(107, 0); }

std::vector<uint8_t> lookup_call(const char *name)
{
    return rpcload_unix_call(next_id++, VIEW_PROGRAM, VIEW_VERSION, 107, 0,
                             benchview_lookup_args(header(), root_fh, name));
}

// The status of one lookup.
int lookup_status(const char *name)
{
    return rpcload_reply_status(rpcload_udp_call(lensd.udp, lookup_call(name)));
}

bool get_root()
{
    return benchview_replica_root(
        header(), REPLICA, site.dir + "/stg",
        [](uint32_t proc, const std::vector<uint8_t> &args) {
            return rpcload_udp_call(lensd.udp, rpcload_unix_call(next_id++, VIEW_PROGRAM, VIEW_VERSION, proc, 0, args));
        },
        &root_fh);
}

bool start_lensd()
{
    return benchview_make("lookup_bench", BENCH_UUID, &site) &&
           benchview_new_db(site, benchview_spec_main_latest(BENCH_UUID)) && start_repo() &&
           benchview_start_lensd(&lensd, {"-d", site.view}) && bench::wait_for(100, get_root);
}

bool ensure_servers()
{
    static const bool ok = [] {
        signal(SIGPIPE, SIG_IGN);
        atexit(stop_servers);
        return start_lensd() && rpcload_start_rpctestd(&testd) && lookup_status("file_0.c") == 0;
    }();
    return ok;
}

// A contact call (procedure 1) to lensd.
std::vector<uint8_t> contact_call()
{
    view_contact_req_t req{};
    req.hdr = header();
    req.version = 10;
    return rpcload_unix_call(next_id++, VIEW_PROGRAM, VIEW_VERSION, 1, 0,
                             rpcload_encode(xdr_view_contact_req_t, &req));
}

// The CPU time lensd's loop thread has run, in nanoseconds; -1 when unknown.
long long lensd_cpu_ns()
{
    const std::string path = "/proc/" + std::to_string(lensd.pid) + "/task/" + std::to_string(lensd.pid) + "/schedstat";
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) return -1;
    long long ns = -1;
    if (fscanf(f, "%lld", &ns) != 1) ns = -1;
    fclose(f);
    return ns;
}

// Cached lookups of one name against lensd, NULL calls to rpctestd and, to
// tell the dispatcher's share from the lookup's, contact calls to lensd: in
// alternating batches of BATCH calls whose order turns each round, so that
// all see the same load on this shared machine; lensd_cpu_us_per_lookup is
// the CPU time of lensd's loop thread a lookup (kernel included, from its
// schedstat). arg: transport (0 TCP, 1 UDP).
void BM_CachedLookup(benchmark::State &state)
{
    if (!ensure_servers()) {
        state.SkipWithError("servers did not start");
        return;
    }
    const bool udp = state.range(0) == 1;
    struct series_t {
        const rpcload_server_t *srv;
        std::vector<uint8_t> body;
        size_t stamp_at;
    } series[3] = {{&lensd, lookup_call("file_0.c"), hdr_xid_offset()},
                   {&testd, rpcload_null_call(TESTD_PROG, 1, 1), 0},
                   {&lensd, contact_call(), hdr_xid_offset()}};
    static uint32_t seq = 0x10000;
    double secs[3] = {0, 0, 0};
    int64_t rounds = 0;
    long long lookup_cpu_ns = 0;
    const auto batch = [&](int kind) {
        const series_t &x = series[kind];
        const long long cpu0 = kind == 0 ? lensd_cpu_ns() : 0;
        const bool ok =
            (udp ? rpcload_udp_calls(x.srv->udp, x.body, BATCH, rpcload_stamp_t{x.stamp_at, &seq})
                 : rpcload_tcp_calls(x.srv->tcp, x.body, BATCH, rpcload_stamp_t{x.stamp_at, &seq})) == BATCH;
        if (kind == 0) lookup_cpu_ns += lensd_cpu_ns() - cpu0;
        return ok;
    };
    if (!bench::take_turns(state, 3, secs, batch, "calls went unanswered", &rounds)) return;
    const double calls = (double)rounds * BATCH;
    state.counters["lensd_cpu_us_per_lookup"] = bench::ratio((double)lookup_cpu_ns / 1000, calls);
    state.counters["lookups_per_s"] = bench::ratio(calls, secs[0]);
    state.counters["rpctestd_nulls_per_s"] = bench::ratio(calls, secs[1]);
    state.counters["contacts_per_s"] = bench::ratio(calls, secs[2]);
    state.counters["ratio"] = bench::ratio(secs[1], secs[0]);
    state.counters["contact_ratio"] = bench::ratio(secs[1], secs[2]);
    state.SetLabel(udp ? "udp" : "tcp");
}

// Connections held open against lensd that send nothing, and batches of
// cached lookups beside them. lensd takes the local user owning a loopback
// connection's socket as its peer and lets one peer hold at most a quarter
// of its high-water mark (3,584 at the descriptors it sets itself), so the
// sockets are made as four users (their file-system uid, which the kernel
// gives the socket), 2,000 each, from eight loopback addresses.
constexpr int IDLE_HELD = 8000;
constexpr int IDLE_BATCH = 4000;
constexpr int IDLE_UIDS = 4;
constexpr uid_t IDLE_UID_BASE = 61000;

// What lensd opens and closes for a moment of its own (its repository
// connections, files) may be in one count and not the next.
constexpr int FDS_SLACK = 4;

// Descriptors lensd has open; -1 when they cannot be listed.
int lensd_fds()
{
    const std::string path = "/proc/" + std::to_string(lensd.pid) + "/fd";
    DIR *d = opendir(path.c_str());
    if (d == nullptr) return -1;
    int n = 0;
    while (const dirent *e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

// Waits until lensd's descriptors pass (up) or come down to (down) n; false after 60 s.
bool lensd_fds_reach(int n, bool up)
{
    for (int i = 0; i < 60000; i++) {
        const int have = lensd_fds();
        if (have < 0) return false;
        if (up ? have >= n : have <= n) return true;
        usleep(1000);
    }
    return false;
}

// Opens IDLE_HELD connections to lensd and waits until it has accepted them
// all, 64 at a time (its listener's queue is short).
bool hold_idle(std::vector<int> *fds)
{
    const int base = lensd_fds();
    for (int i = 0; i < IDLE_HELD; i++) {
        (void)setfsuid(IDLE_UID_BASE + (uid_t)(i % IDLE_UIDS));
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        (void)setfsuid(getuid());
        if (fd < 0) return false;
        fds->push_back(fd);
        sockaddr_in src{}, dst{};
        src.sin_family = dst.sin_family = AF_INET;
        src.sin_addr.s_addr = htonl(0x7f000102u + (uint32_t)(i % 8)); // 127.0.1.2 to 127.0.1.9
        dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        dst.sin_port = htons((uint16_t)lensd.tcp);
        if (bind(fd, (sockaddr *)&src, sizeof src) != 0 || connect(fd, (sockaddr *)&dst, sizeof dst) != 0)
            return false;
        if (i % 64 == 63 && !lensd_fds_reach(base + i + 1 - FDS_SLACK, true)) return false;
    }
    return lensd_fds_reach(base + IDLE_HELD - FDS_SLACK, true);
}

// Closes them and waits until lensd has closed its ends.
bool drop_idle(std::vector<int> *fds)
{
    const int base = lensd_fds() - (int)fds->size();
    for (int fd : *fds) close(fd);
    fds->clear();
    return lensd_fds_reach(base + FDS_SLACK, false);
}

// Cached lookups of one name without and with IDLE_HELD idle connections
// held against lensd, in batches of IDLE_BATCH, the connections made before
// and closed after each batch beside them (untimed), the order turning each
// round. The ratio is the time of a batch with them to the one without in
// the same round: its median, least and greatest over the rounds; cpu_ratio
// is the same of lensd's CPU time (its loop thread's, kernel included),
// which the load of the machine moves far less. arg: transport (0 TCP, 1 UDP).
void BM_CachedLookupIdleConnections(benchmark::State &state)
{
    if (!ensure_servers()) {
        state.SkipWithError("servers did not start");
        return;
    }
    if (geteuid() != 0) {
        state.SkipWithError("only root makes sockets as other users");
        return;
    }
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_max < (rlim_t)IDLE_HELD + 512) {
        state.SkipWithError("the descriptor limit is too low");
        return;
    }
    rl.rlim_cur = rl.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &rl);
    const bool udp = state.range(0) == 1;
    const std::vector<uint8_t> body = lookup_call("file_0.c");
    static uint32_t seq = 0x20000;
    const auto batch = [&] {
        const rpcload_stamp_t stamp{hdr_xid_offset(), &seq};
        return (udp ? rpcload_udp_calls(lensd.udp, body, IDLE_BATCH, stamp)
                    : rpcload_tcp_calls(lensd.tcp, body, IDLE_BATCH, stamp)) == IDLE_BATCH;
    };
    double secs[2] = {0, 0};
    int64_t rounds = 0;
    std::vector<int> idle;
    std::vector<double> ratios, cpu_ratios;
    for (auto _ : state) {
        double round_secs[2] = {0, 0};
        long long round_cpu[2] = {0, 0};
        for (int k = 0; k < 2; k++) {
            const int kind = (int)((rounds + k) % 2); // 1: with the idle connections
            if (kind == 1 && !hold_idle(&idle)) {
                state.SkipWithError("the idle connections could not be made");
                drop_idle(&idle);
                return;
            }
            const long long cpu0 = lensd_cpu_ns();
            const auto t0 = std::chrono::steady_clock::now();
            const bool ok = batch();
            round_secs[kind] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            round_cpu[kind] = lensd_cpu_ns() - cpu0;
            secs[kind] += round_secs[kind];
            if (kind == 1 && !drop_idle(&idle)) {
                state.SkipWithError("lensd did not close the idle connections");
                return;
            }
            if (!ok) {
                state.SkipWithError("calls went unanswered");
                return;
            }
        }
        ratios.push_back(bench::ratio(round_secs[1], round_secs[0]));
        cpu_ratios.push_back(bench::ratio((double)round_cpu[1], (double)round_cpu[0]));
        rounds++;
    }
    const double calls = (double)rounds * IDLE_BATCH;
    state.counters["lookups_per_s"] = bench::ratio(calls, secs[0]);
    state.counters["lookups_per_s_idle"] = bench::ratio(calls, secs[1]);
    state.counters["ratio"] = bench::median(ratios);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
    state.counters["cpu_ratio"] = bench::median(cpu_ratios);
    state.SetLabel(std::string(udp ? "udp" : "tcp") + ", " + std::to_string(IDLE_HELD) + " idle connections of " +
                   std::to_string(IDLE_UIDS) + " users");
}

// Repository requests per uncached lookup of NAMES fresh names, by procedure.
void BM_UncachedLookupRepositoryCalls(benchmark::State &state)
{
    if (!ensure_servers()) {
        state.SkipWithError("servers did not start");
        return;
    }
    static int next_name = 1;
    std::map<int, int64_t> by_proc;
    int64_t looked_up = 0;
    for (auto _ : state) {
        size_t from = 0, to = 0;
        benchview_repo_calls_since(repo_log(), SIZE_MAX, &from);
        for (int i = 0; i < NAMES && next_name <= NAMES; i++, next_name++) {
            const std::string name = "file_" + std::to_string(next_name) + ".c";
            if (lookup_status(name.c_str()) != 0) state.SkipWithError("a lookup failed");
            looked_up++;
        }
        for (const auto &[proc, n] : benchview_repo_calls_since(repo_log(), from, &to)) by_proc[proc] += n;
    }
    int64_t validation = 0;
    const int64_t calls = benchview_nonvalidation_calls(by_proc, &validation);
    const double per = looked_up > 0 ? (double)calls / (double)looked_up : 0;
    state.counters["repo_calls_per_lookup"] = per;
    state.counters["proc52"] = (double)by_proc[52];
    state.counters["validation_calls"] = (double)validation;
    state.counters["names"] = (double)looked_up;
    state.SetLabel(benchview_proc_label(by_proc));
}

} // namespace

BENCHMARK(BM_CachedLookup)->ArgName("udp")->Arg(0)->Arg(1)->Iterations(40)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_CachedLookupIdleConnections)->ArgName("udp")->Arg(0)->Arg(1)->Iterations(8)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_UncachedLookupRepositoryCalls)->Iterations(1)->Unit(benchmark::kMillisecond);
