// Namespace changes against the view server on loopback, with the
// repository test double as its repository: creates (procedure 110),
// removes (111) and renames (114) of view-private files in the repository's
// root directory (listed once first, as a client's tools do), AUTH_UNIX as
// a user the view lets write, beside the NULL procedure of
// testbin/rpctestd in the same run, in alternating batches of 2,000 calls a
// connection; the local file system's open/unlink/rename of the same counts
// as context; the same changes through a second server whose cache is
// 32 MiB (`lensd -c 33554432`, as the listing and load benchmarks run it)
// beside the first, in the same turns; and the repository requests a
// change costs, counted from the double's request log (the periodic
// validation calls 83, 19 and 28 apart).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/bench_view.h"
#include "bench/rpc_load.h"
#include "lib/view/view_xdr.h"

namespace {

constexpr const char *BENCH_UUID = "7f8a9bac.bdcedfe0.f102.13:24:35:46:57:68";
// The second view, whose server runs with the large cache.
constexpr const char *BIG_CACHE_UUID = "7f8a9bac.bdcedfe0.f102.13:24:35:46:57:69";
constexpr const char *REPLICA = "11111111.22223333.4444.55:55:55:55:55:55";
constexpr const char *BIG_CACHE_REPLICA = "11111111.22223333.4444.55:55:55:55:55:56";
constexpr const char *FAMILY = "aaaaaaaa.bbbbcccc.dddd.ee:ee:ee:ee:ee:ee";
constexpr uint32_t TESTD_PROG = 0x20000101;
constexpr int BATCH = 2000;
constexpr int REPO_NAMES = 100; // repository files beside the private ones
// The caller: not root (whose claim lensd honours only from a reserved
// port), so the view and its root directory are open to everybody.
constexpr uint32_t BENCH_UID = 4321;

// Private names: a letter and ten digits, so that a call's name is
// rewritten in place.
constexpr size_t NAME_LEN = 11;

// Private names in use: those made by the create series wait for the
// remove series, the rename series' names move on one by one.
struct names_t {
    uint32_t next = 1;
    std::deque<uint32_t> created; // 'c' names
    std::deque<uint32_t> renamed; // 'r' names
};

// A view with its server and the repository double, the root directory's
// handle and the private names in use.
struct ns_view_t {
    const char *uuid, *replica;
    rpcload_server_t lensd, repo;
    benchview_t site;
    view_fhandle_t root_fh{};
    names_t names;
};

ns_view_t main_view{BENCH_UUID, REPLICA, {}, {}, {}, {}, {}}, big_cache_view{BIG_CACHE_UUID, BIG_CACHE_REPLICA, {}, {}, {}, {}, {}};
rpcload_server_t testd;
uint32_t next_id = 1;

std::string repo_log(const ns_view_t &v) { return v.site.dir + "/requests.log"; }

void stop_servers()
{
    for (ns_view_t *v : {&main_view, &big_cache_view}) {
        rpcload_stop(&v->lensd);
        rpcload_stop(&v->repo);
        benchview_remove(v->site);
    }
    rpcload_stop(&testd);
}

std::string name_of(char letter, uint32_t n)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%c%010u", letter, n);
    return buf;
}

view_hdr_req_t header(const ns_view_t &v) { return benchview_header(v.uuid, &next_id); }

std::vector<uint8_t> view_call(uint32_t proc, const std::vector<uint8_t> &args)
{
    return rpcload_unix_call(next_id++, VIEW_PROGRAM, VIEW_VERSION, proc, BENCH_UID, args);
}

std::vector<uint8_t> create_call(const ns_view_t &v, const std::string &name)
{
    return view_call(110, benchview_create_args(header(v), v.root_fh, name));
}

std::vector<uint8_t> remove_call(const ns_view_t &v, const std::string &name)
{
    return view_call(111, benchview_remove_args(header(v), v.root_fh, name));
}

std::vector<uint8_t> rename_call(const ns_view_t &v, const std::string &from, const std::string &to)
{
    return view_call(114, benchview_rename_args(header(v), v.root_fh, from, to));
}

std::vector<uint8_t> lookup_call(const ns_view_t &v, const std::string &name)
{
    return view_call(107, benchview_lookup_args(header(v), v.root_fh, name));
}

// The first directory read (procedure 10) of the root: the status. A
// client's tools list a directory before they change it, and the listing
// leaves the repository's names in the directory cache.
int list_root(const ns_view_t &v)
{
    view_readdir_req_t req{};
    req.hdr = header(v);
    req.dir = v.root_fh;
    req.size = 4096;
    return rpcload_reply_status(
        rpcload_udp_call(v.lensd.udp, view_call(10, rpcload_encode(xdr_view_readdir_req_t, &req))));
}

// Where text first stands in a call; 0 when it does not.
size_t offset_of(const std::vector<uint8_t> &call, const std::string &text)
{
    const auto it = std::search(call.begin(), call.end(), text.begin(), text.end());
    return it == call.end() ? 0 : (size_t)(it - call.begin());
}

// The per-call hook of the three series: a fresh RPC and request id, and
// the names of the call written in place.
struct ns_stamp_t {
    size_t hdr_xid_at;
    size_t name_at;  // 0: none
    size_t name2_at; // rename's target
    int kind;        // 0 create, 1 remove, 2 rename
    uint32_t *seq;
    names_t *names;
    void operator()(uint8_t *call) const
    {
        const uint32_t v = htonl(++*seq);
        memcpy(call, &v, 4);
        memcpy(call + hdr_xid_at, &v, 4);
        auto put = [&](size_t at, char letter, uint32_t n) {
            const std::string s = name_of(letter, n);
            memcpy(call + at, s.data(), NAME_LEN);
        };
        if (kind == 0) {
            names->created.push_back(names->next);
            put(name_at, 'c', names->next++);
        } else if (kind == 1) {
            put(name_at, 'c', names->created.front());
            names->created.pop_front();
        } else {
            put(name_at, 'r', names->renamed.front());
            names->renamed.pop_front();
            names->renamed.push_back(names->next);
            put(name2_at, 'r', names->next++);
        }
    }
};

// The view header's request id sits after the call header, the AUTH_UNIX
// credentials, the verifier and the request time.
size_t hdr_xid_offset() { return benchview_hdr_xid_offset(110, BENCH_UID); }

// A series' pre-encoded call, its hook and its server.
struct series_t {
    std::vector<uint8_t> body;
    ns_stamp_t stamp;
    const rpcload_server_t *lensd;
};

uint32_t seq = 0x10000;

series_t make_series(ns_view_t &v, int kind)
{
    const std::string a = name_of('c', 0), b = name_of('r', 0), c = name_of('s', 0);
    series_t s;
    s.body = kind == 0 ? create_call(v, a) : kind == 1 ? remove_call(v, a) : rename_call(v, b, c);
    s.stamp = {hdr_xid_offset(), offset_of(s.body, kind == 2 ? b : a), kind == 2 ? offset_of(s.body, c) : 0, kind,
               &seq, &v.names};
    s.lensd = &v.lensd;
    return s;
}

// count calls of one series over one connection (TCP) or socket (UDP).
bool run_series(const series_t &s, bool udp, int count)
{
    return (udp ? rpcload_udp_calls(s.lensd->udp, s.body, count, s.stamp)
                : rpcload_tcp_calls(s.lensd->tcp, s.body, count, s.stamp)) == count;
}

// The fixture: the root directory, writable by all, with REPO_NAMES
// repository files.
std::string fixture(const ns_view_t &v)
{
    std::vector<std::string> files;
    for (int i = 0; i < REPO_NAMES; i++) files.push_back("file_" + std::to_string(i) + ".c");
    return benchview_open_root(benchview_flat_fixture(v.replica, FAMILY, v.uuid, files));
}

bool get_root(ns_view_t &v)
{
    return benchview_replica_root(
        header(v), v.replica, v.site.dir + "/stg",
        [&v](uint32_t proc, const std::vector<uint8_t> &args) {
            return rpcload_udp_call(v.lensd.udp, view_call(proc, args));
        },
        &v.root_fh);
}

// A status check outside the timed batches: the last created name is there,
// the last removed one and the last renamed-from one are not.
bool names_hold(const ns_view_t &v, uint32_t last_removed, uint32_t last_rename_from)
{
    auto st = [&v](const std::string &n) {
        return rpcload_reply_status(rpcload_udp_call(v.lensd.udp, lookup_call(v, n)));
    };
    const names_t &names = v.names;
    return (names.created.empty() || st(name_of('c', names.created.back())) == 0) &&
           (last_removed == 0 || st(name_of('c', last_removed)) == TBS_ST_ENOENT) &&
           (names.renamed.empty() || st(name_of('r', names.renamed.back())) == 0) &&
           (last_rename_from == 0 || st(name_of('r', last_rename_from)) == TBS_ST_ENOENT);
}

// Makes the view under /tmp/<prefix>.XXXXXX with its repository double and
// starts its server, with the cache size given unless it is ""; a batch of
// names waits for removes and one moves by renames.
bool start_view(ns_view_t &v, const char *prefix, const std::string &cache_size)
{
    // This process keeps the registry in the host-data directory it met
    // first: a second view's servers are given that one too.
    const char *shared = getenv("VLM_HOSTDATA_DIR");
    const std::string hostdata = shared != nullptr ? shared : "";
    if (!benchview_make(prefix, v.uuid, &v.site) || chmod(v.site.view.c_str(), 0777) != 0 ||
        (!hostdata.empty() && setenv("VLM_HOSTDATA_DIR", hostdata.c_str(), 1) != 0) ||
        !benchview_new_db(v.site, benchview_spec_main_latest(v.uuid)) ||
        mkdir((v.site.dir + "/stg").c_str(), 0755) != 0 || !bench::write_text(v.site.dir + "/fixture", fixture(v)) ||
        !rpcload_start_repotestd(v.site.dir + "/fixture", repo_log(v), &v.repo)) {
        fprintf(stderr, "%s: the view or its repository double not made\n", prefix);
        return false;
    }
    const bool started = cache_size.empty() ? benchview_start_lensd(&v.lensd, {"-d", v.site.view})
                                            : benchview_start_lensd(&v.lensd, {"-d", "-c", cache_size, v.site.view});
    if (!started || !bench::wait_for(100, [&v] { return get_root(v); }) || list_root(v) != 0) {
        fprintf(stderr, "%s: lensd did not answer\n", prefix);
        return false;
    }
    for (int i = 0; i < BATCH; i++) {
        v.names.renamed.push_back(v.names.next);
        const int st = rpcload_reply_status(rpcload_udp_call(v.lensd.udp, create_call(v, name_of('r', v.names.next++))));
        if (st != 0) {
            fprintf(stderr, "%s: a create answered %d\n", prefix, st);
            return false;
        }
    }
    return run_series(make_series(v, 0), false, BATCH) && names_hold(v, 0, 0);
}

bool ensure_servers()
{
    static const bool ok = [] {
        signal(SIGPIPE, SIG_IGN);
        atexit(stop_servers);
        return start_view(main_view, "nsops_bench", "") && rpcload_start_rpctestd(&testd);
    }();
    return ok;
}

bool ensure_big_cache_server()
{
    static const bool ok = ensure_servers() && start_view(big_cache_view, "nsops_bench_c", "33554432");
    return ok;
}

// Creates, removes and renames against lensd and NULL calls to rpctestd in
// alternating batches of BATCH calls a connection whose order turns each
// round, so that all see the same load on this shared machine. arg:
// transport (0 TCP, 1 UDP).
void BM_NsOps(benchmark::State &state)
{
    if (!ensure_servers()) {
        state.SkipWithError("servers did not start");
        return;
    }
    const bool udp = state.range(0) == 1;
    ns_view_t &v = main_view;
    const series_t series[3] = {make_series(v, 0), make_series(v, 1), make_series(v, 2)};
    const std::vector<uint8_t> null_call = rpcload_null_call(TESTD_PROG, 1, 1);
    double secs[4] = {0, 0, 0, 0};
    int64_t rounds = 0;
    uint32_t last_removed = 0, last_from = 0;
    const auto batch = [&](int kind) {
        if (kind == 3)
            return (udp ? rpcload_udp_calls(testd.udp, null_call, BATCH, rpcload_stamp_t{0, &seq})
                        : rpcload_tcp_calls(testd.tcp, null_call, BATCH, rpcload_stamp_t{0, &seq})) == BATCH;
        if (kind == 1) last_removed = v.names.created[BATCH - 1];
        if (kind == 2) last_from = v.names.renamed[BATCH - 1];
        return run_series(series[kind], udp, BATCH);
    };
    bool held = true;
    if (!bench::take_turns(state, 4, secs, batch, "calls went unanswered", &rounds,
                           [&] { held = held && names_hold(v, last_removed, last_from); }))
        return;
    if (!held) {
        state.SkipWithError("a change did not take");
        return;
    }
    const double calls = (double)rounds * BATCH;
    state.counters["creates_per_s"] = bench::ratio(calls, secs[0]);
    state.counters["removes_per_s"] = bench::ratio(calls, secs[1]);
    state.counters["renames_per_s"] = bench::ratio(calls, secs[2]);
    state.counters["rpctestd_nulls_per_s"] = bench::ratio(calls, secs[3]);
    state.counters["create_ratio"] = bench::ratio(secs[3], secs[0]);
    state.counters["remove_ratio"] = bench::ratio(secs[3], secs[1]);
    state.counters["rename_ratio"] = bench::ratio(secs[3], secs[2]);
    state.SetLabel(udp ? "udp" : "tcp");
}

// The same changes through the server with the default cache and through
// one with a 32 MiB cache, over TCP, in alternating batches whose order
// turns each round: each kind's rate, and the large cache's rate over the
// default's (above 1: the large cache is faster). Each round's changes
// leave BATCH names more in each view.
void BM_NsOpsCacheSize(benchmark::State &state)
{
    if (!ensure_big_cache_server()) {
        state.SkipWithError("servers did not start");
        return;
    }
    ns_view_t *views[2] = {&main_view, &big_cache_view};
    std::vector<series_t> series;
    for (ns_view_t *v : views)
        for (int kind = 0; kind < 3; kind++) series.push_back(make_series(*v, kind));
    double secs[6] = {0, 0, 0, 0, 0, 0};
    int64_t rounds = 0;
    uint32_t last_removed[2] = {0, 0}, last_from[2] = {0, 0};
    const auto batch = [&](int k) {
        ns_view_t &v = *views[k / 3];
        if (k % 3 == 1) last_removed[k / 3] = v.names.created[BATCH - 1];
        if (k % 3 == 2) last_from[k / 3] = v.names.renamed[BATCH - 1];
        return run_series(series[(size_t)k], false, BATCH);
    };
    bool held = true;
    if (!bench::take_turns(state, 6, secs, batch, "calls went unanswered", &rounds, [&] {
            for (int i = 0; i < 2; i++) held = held && names_hold(*views[i], last_removed[i], last_from[i]);
        }))
        return;
    if (!held) {
        state.SkipWithError("a change did not take");
        return;
    }
    const double calls = (double)rounds * BATCH;
    const char *kinds[3] = {"creates", "removes", "renames"};
    for (int kind = 0; kind < 3; kind++) {
        state.counters[std::string(kinds[kind]) + "_per_s"] = bench::ratio(calls, secs[kind]);
        state.counters[std::string(kinds[kind]) + "_per_s_c32m"] = bench::ratio(calls, secs[3 + kind]);
        state.counters[std::string(kinds[kind]) + "_c32m_ratio"] = bench::ratio(secs[kind], secs[3 + kind]);
    }
    state.SetLabel("tcp");
}

// The local file system's open(O_CREAT | O_EXCL) + close, unlink and rename
// of BATCH files a round in one directory, in the same turns: context.
void BM_LocalOps(benchmark::State &state)
{
    const std::string dir = bench::fresh_dir();
    if (dir.empty()) {
        state.SkipWithError("no scratch directory");
        return;
    }
    uint32_t next = 1;
    std::deque<uint32_t> created, renamed;
    auto path = [&](char letter, uint32_t n) { return dir + "/" + name_of(letter, n); };
    bool ok = true;
    for (int i = 0; i < BATCH; i++) {
        renamed.push_back(next);
        const int fd = open(path('r', next++).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
        ok = ok && fd >= 0 && close(fd) == 0;
    }
    for (int i = 0; i < BATCH; i++) {
        created.push_back(next);
        const int fd = open(path('c', next++).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
        ok = ok && fd >= 0 && close(fd) == 0;
    }
    double secs[3] = {0, 0, 0};
    int64_t rounds = 0;
    const auto batch = [&](int kind) {
        for (int i = 0; i < BATCH; i++) {
            if (kind == 0) {
                created.push_back(next);
                const int fd = open(path('c', next++).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
                if (fd < 0 || close(fd) != 0) return false;
            } else if (kind == 1) {
                const uint32_t n = created.front();
                created.pop_front();
                if (unlink(path('c', n).c_str()) != 0) return false;
            } else {
                const uint32_t n = renamed.front();
                renamed.pop_front();
                renamed.push_back(next);
                if (rename(path('r', n).c_str(), path('r', next++).c_str()) != 0) return false;
            }
        }
        return true;
    };
    if (ok && bench::take_turns(state, 3, secs, batch, "a local change failed", &rounds)) {
        const double calls = (double)rounds * BATCH;
        state.counters["creates_per_s"] = bench::ratio(calls, secs[0]);
        state.counters["removes_per_s"] = bench::ratio(calls, secs[1]);
        state.counters["renames_per_s"] = bench::ratio(calls, secs[2]);
    } else if (!ok) {
        state.SkipWithError("the local files could not be made");
    }
    bench::remove_dir(dir);
}

// Repository requests of BATCH creates, removes and renames each (the
// validation calls 83, 19 and 28 counted apart), by procedure.
void BM_NsOpsRepositoryCalls(benchmark::State &state)
{
    if (!ensure_servers()) {
        state.SkipWithError("servers did not start");
        return;
    }
    std::map<int, int64_t> by_proc;
    int64_t changes = 0;
    for (auto _ : state) {
        size_t from = 0, to = 0;
        benchview_repo_calls_since(repo_log(main_view), SIZE_MAX, &from);
        for (int kind = 0; kind < 3; kind++)
            if (!run_series(make_series(main_view, kind), false, BATCH)) {
                state.SkipWithError("calls went unanswered");
                return;
            }
        changes += 3 * BATCH;
        for (const auto &[proc, n] : benchview_repo_calls_since(repo_log(main_view), from, &to)) by_proc[proc] += n;
    }
    int64_t validation = 0;
    const int64_t calls = benchview_nonvalidation_calls(by_proc, &validation);
    state.counters["repo_calls_per_change"] = changes > 0 ? (double)calls / (double)changes : 0;
    state.counters["validation_calls"] = (double)validation;
    state.counters["changes"] = (double)changes;
    state.SetLabel(benchview_proc_label(by_proc));
}

} // namespace

BENCHMARK(BM_NsOps)->ArgName("udp")->Arg(0)->Arg(1)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NsOpsCacheSize)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LocalOps)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NsOpsRepositoryCalls)->Iterations(1)->Unit(benchmark::kMillisecond);
