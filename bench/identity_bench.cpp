// Cleartext names and link texts against the view server on loopback, with
// the repository test double as its repository: procedure 17 on a
// view-private file, 29 on a view-private link and 12 on a repository
// version whose cleartext is kept (one repository call, 55, a call), each
// beside the NULL procedure of testbin/rpctestd in the same run, in alternating
// batches of 2,000 calls a connection, as bench_lookup runs. And one
// validation catching up on 999 repository events beside the same batches
// of procedure 83 read by a bare client through the repository client
// library: the validation's time, its requests of 83 and any others,
// counted from the double's request log.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/bench_view.h"
#include "bench/rpc_load.h"
#include "lib/view/view_xdr.h"
#include "lib/vob/vob_client.h"
#include "lib/vob/vob_cltxt.h"
#include "lib/vob/vob_proto.h"

namespace {

constexpr const char *BENCH_UUID = "8a9bacbd.cedfe0f1.0213.24:35:46:57:68:79";
constexpr const char *REPLICA = "11111111.22223333.4444.55:55:55:55:55:55";
constexpr const char *FAMILY = "aaaaaaaa.bbbbcccc.dddd.ee:ee:ee:ee:ee:ee";
constexpr uint32_t TESTD_PROG = 0x20000101;
constexpr int BATCH = 2000;
constexpr int NAMES = 1000;   // repository files in the root
constexpr int EVENTS = 999;   // events a validation catches up on
constexpr int CLTXT_VER = 902; // the version whose cleartext is kept
// The caller: not root (whose claim lensd honours only from a reserved
// port), so the view and its root directory are open to everybody.
constexpr uint32_t BENCH_UID = 4321;

rpcload_server_t lensd, testd, repo;
benchview_t site;
view_fhandle_t root_fh{}, file_fh{}, link_fh{}, ver_fh{};
uint32_t next_id = 1;
uint32_t seq = 0x10000;
std::string fixture_text;
uint32_t last_event = 1; // the fixture's newest event
int reloads = 0;         // the double's reloads asked for
vob_vob_h_t *bare = nullptr;
credutl_whole_credentials_t creds{};

std::string repo_log() { return site.dir + "/requests.log"; }

void stop_servers()
{
    if (bare != nullptr) (void)vob_ob_destroy_handle(&bare);
    rpcload_stop(&lensd);
    rpcload_stop(&testd);
    rpcload_stop(&repo);
    benchview_remove(site);
}

view_hdr_req_t header() { return benchview_header(BENCH_UUID, &next_id); }

std::vector<uint8_t> view_call(uint32_t proc, const std::vector<uint8_t> &args)
{
    return rpcload_unix_call(next_id++, VIEW_PROGRAM, VIEW_VERSION, proc, BENCH_UID, args);
}

size_t hdr_xid_offset() { return benchview_hdr_xid_offset(12, BENCH_UID); }

// The reply of one call over UDP decoded into *out: false when none came
// or it did not decode. What the reply holds on the heap is left to the
// process (a handful of set-up calls).
template <typename T> bool udp_reply(uint32_t proc, const std::vector<uint8_t> &args, bool_t (*fn)(XDR *, T *), T *out)
{
    const std::vector<uint8_t> res = rpcload_udp_call(lensd.udp, view_call(proc, args));
    if (res.empty()) return false;
    XDR x;
    xdrmem_create(&x, (char *)res.data(), (u_int)res.size(), XDR_DECODE);
    const bool ok = fn(&x, out);
    xdr_destroy(&x);
    return ok;
}

// The root directory (element 100, version 102), writable by all, with
// NAMES repository files and "cl.c" (element 900), whose version 902 has
// data and a cleartext already made in the pool "ct"; the view's object
// is 5; one event, so that the first validation has a position.
std::string fixture()
{
    std::vector<std::string> names;
    for (int i = 0; i < NAMES; i++) names.push_back("file_" + std::to_string(i) + ".c");
    std::string f = benchview_flat_fixture(REPLICA, FAMILY, BENCH_UUID, names);
    for (size_t at = f.find("mode=755"); at != std::string::npos; at = f.find("mode=755", at))
        f.replace(at, 8, "mode=777");
    const auto oid = benchview_oid;
    f += "pool src kind=source\npool ct kind=cleartext\nobj 50 mtype=13 oid=" + oid(50) + " mgr=cp_mgr text=1\n";
    f += "elem 900 mtype=5 oid=" + oid(900) + " main=901 eltype=50\nbranch 901 oid=" + oid(901) +
         " elem=900 type=3\nver 902 oid=" + oid(902) + " branch=901 num=0 mtype=8 size=10 data=src/c902\n";
    f += "entry 102 cl.c 900\n";
    f += "event 1 op=13 oid=" + oid(1002) + " obj=1002 elem=1000 mtype=8 kind=1\n";
    return f;
}

// How many lines of the double's log read "reload gen=...".
int reload_lines()
{
    std::ifstream in(repo_log());
    int n = 0;
    for (std::string l; std::getline(in, l);)
        if (l.rfind("reload gen=", 0) == 0) n++;
    return n;
}

// Adds EVENTS check-ins (one per repository file, in turn) to the fixture
// and has the double read it again: false when it did not.
bool add_events()
{
    const auto oid = benchview_oid;
    for (int i = 0; i < EVENTS; i++) {
        const int e = 1000 + 4 * (i % NAMES);
        fixture_text += "event " + std::to_string(++last_event) + " op=13 oid=" + oid(e + 2) +
                        " obj=" + std::to_string(e + 2) + " elem=" + std::to_string(e) + " mtype=8 kind=1\n";
    }
    if (!bench::write_text(site.dir + "/fixture", fixture_text) || kill(repo.pid, SIGHUP) != 0) return false;
    reloads++;
    return bench::wait_for(200, [] { return reload_lines() >= reloads; });
}

bool make_site()
{
    fixture_text = fixture();
    const std::string stg = site.dir + "/stg";
    for (const std::string &d : {stg, stg + "/src", stg + "/ct"})
        if (mkdir(d.c_str(), 0755) != 0) return false;
    return bench::write_text(stg + "/src/c902", "0123456789") && bench::write_text(stg + "/ct/V902", "0123456789") &&
           bench::write_text(site.dir + "/fixture", fixture_text) &&
           rpcload_start_repotestd(site.dir + "/fixture", repo_log(), &repo);
}

bool get_root()
{
    return benchview_replica_root(
        header(), REPLICA, site.dir + "/stg",
        [](uint32_t proc, const std::vector<uint8_t> &args) { return rpcload_udp_call(lensd.udp, view_call(proc, args)); },
        &root_fh);
}

// The view-private file "priv.c", the view-private link "priv.lnk" and the
// version of "cl.c": their handles.
bool make_objects()
{
    view_create_req_t c{};
    c.hdr = header();
    c.dir = root_fh;
    c.name = const_cast<char *>("priv.c");
    c.sattr.mask = VIEW_SATTR_TYPE | VIEW_SATTR_MODE;
    c.sattr.type = 1;
    c.sattr.mode = 0644;
    view_create_reply_t cr{};
    if (!udp_reply(110, rpcload_encode(xdr_view_create_req_t, &c), xdr_view_create_reply_t, &cr) || cr.hdr.status != 0)
        return false;
    file_fh = cr.file;
    view_symlink_req_t s{};
    s.hdr = header();
    s.dir = root_fh;
    s.name = const_cast<char *>("priv.lnk");
    s.text = const_cast<char *>("../some/where/else");
    s.sattr.mask = VIEW_SATTR_MODE;
    s.sattr.mode = 0777;
    view_symlink_reply_t sr{};
    if (!udp_reply(116, rpcload_encode(xdr_view_symlink_req_t, &s), xdr_view_symlink_reply_t, &sr) ||
        sr.hdr.status != 0)
        return false;
    link_fh = sr.file;
    view_lookup_req_t l{};
    l.hdr = header();
    l.dir = root_fh;
    l.name = const_cast<char *>("cl.c");
    l.residual = const_cast<char *>("");
    view_lookup_reply_t lr{};
    if (!udp_reply(107, rpcload_encode(xdr_view_lookup_req_t, &l), xdr_view_lookup_reply_t, &lr) || lr.hdr.status != 0)
        return false;
    ver_fh = lr.file;
    return true;
}

// A text call (12, 17 or 29) on a handle.
std::vector<uint8_t> text_call(uint32_t proc, const view_fhandle_t &fh)
{
    view_readlink_req_t req{};
    req.hdr = header();
    req.file = fh;
    req.limit = 1024;
    return view_call(proc, rpcload_encode(xdr_view_readlink_req_t, &req));
}

// The text one call of the series answers, "" unless with status 0.
std::string text_answer(uint32_t proc, const view_fhandle_t &fh)
{
    view_readlink_req_t req{};
    req.hdr = header();
    req.file = fh;
    req.limit = 1024;
    const std::vector<uint8_t> args = rpcload_encode(xdr_view_readlink_req_t, &req);
    if (proc == 29) {
        view_readlink_reply_t r{};
        return udp_reply(proc, args, xdr_view_readlink_reply_t, &r) && r.hdr.status == 0 && r.text != nullptr
                   ? std::string(r.text)
                   : "";
    }
    view_cltxt_reply_t r{};
    return udp_reply(proc, args, xdr_view_cltxt_reply_t, &r) && r.hdr.status == 0 && r.path != nullptr
               ? std::string(r.path)
               : "";
}

// The step of the set-up that failed, "" when all went well.
std::string setup_failure = "not started";

bool ensure_servers()
{
    static const bool ok = [] {
        signal(SIGPIPE, SIG_IGN);
        atexit(stop_servers);
        // A validity window of 1 s, so that each round of events finds it over.
        setenv("VLM_TEST_LENSD_VOB_SECONDS", "150,60,1", 1);
        const auto step = [](const char *what, bool done) {
            if (!done) setup_failure = what;
            return done;
        };
        if (!step("the view", benchview_make("identity_bench", BENCH_UUID, &site) &&
                                  chmod(site.view.c_str(), 0777) == 0 &&
                                  benchview_new_db(site, benchview_spec_main_latest(BENCH_UUID))) ||
            !step("the repository double", make_site()) ||
            !step("lensd", benchview_start_lensd(&lensd, {"-d", site.view}) && bench::wait_for(100, get_root)) ||
            !step("the file, link and version handles", make_objects()) ||
            !step("rpctestd", rpcload_start_rpctestd(&testd)))
            return false;
        tbs_uuid_t u{};
        tbs_oid_t family{};
        tbs_str_to_uuid(REPLICA, &u);
        tbs_str_to_oid(FAMILY, &family);
        if (!step("the bare client's handle", vob_ob_register_replica(&u, &family, nullptr, nullptr, 0, &bare) == 0 &&
                                                  credutl_get_whole_credentials(&creds) == 0))
            return false;
        setup_failure.clear();
        return true;
    }();
    return ok;
}

// The series a benchmark argument names.
struct series_t {
    const char *name;
    uint32_t proc;
    const view_fhandle_t *fh;
    const char *answer_part; // what the answer must hold
};
const series_t SERIES[] = {
    {"17 view-private file", 17, &file_fh, ".s/"},
    {"29 view-private link", 29, &link_fh, "../some/where/else"},
    {"12 kept cleartext", 12, &ver_fh, "ct/V902"},
};

bool holds(const std::string &s, const std::string &part) { return s.find(part) != std::string::npos; }

// The double's request log's length in bytes.
off_t log_end()
{
    struct stat sb {};
    return stat(repo_log().c_str(), &sb) == 0 ? sb.st_size : 0;
}

// Requests in the double's log after byte `from`, by procedure.
std::map<int, int64_t> log_calls_from(off_t from)
{
    std::map<int, int64_t> by_proc;
    std::ifstream in(repo_log());
    in.seekg(from);
    for (std::string l; std::getline(in, l);) {
        int n = 0, proc = 0;
        if (sscanf(l.c_str(), "%d proc=%d", &n, &proc) == 2) by_proc[proc]++;
    }
    return by_proc;
}

// count cleartext preparations of the kept version (procedure 55) by the
// bare client, through the repository client library as lensd calls it.
bool bare_cltxt(int count)
{
    tbs_oid_t o{};
    tbs_str_to_oid(benchview_oid(CLTXT_VER).c_str(), &o);
    char path[1025];
    for (int i = 0; i < count; i++)
        if (vob_ver_construct_cltxt(bare, CLTXT_VER, &o, 900, &creds, 0, sizeof path, path) != 0) return false;
    return true;
}

// One series against NULL calls to rpctestd, in alternating batches of
// BATCH calls a connection whose order turns each round. The answer is
// checked before and after (the batches read only the replies' length),
// and the repository requests the series made are counted from the log.
// The kept cleartext's series also takes turns with the bare client's
// BATCH preparations (55) of it: the repository's share of each call.
// arg: the series (0 to 2).
void BM_Text(benchmark::State &state)
{
    if (!ensure_servers()) {
        state.SkipWithError(("set-up failed: " + setup_failure).c_str());
        return;
    }
    const series_t &s = SERIES[state.range(0)];
    if (!holds(text_answer(s.proc, *s.fh), s.answer_part)) {
        state.SkipWithError("the call's answer is not the one expected");
        return;
    }
    const bool with_bare = s.proc == 12;
    const std::vector<uint8_t> ours = text_call(s.proc, *s.fh), null_call = rpcload_null_call(TESTD_PROG, 1, 1);
    const size_t xid_at = hdr_xid_offset();
    double secs[3] = {0, 0, 0};
    int64_t rounds = 0;
    std::map<int, int64_t> by_proc;
    // Reading the log is not the series' time: it is taken off again.
    double log_secs = 0;
    const auto log_at = [&] {
        const auto t0 = std::chrono::steady_clock::now();
        const off_t at = log_end();
        log_secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return at;
    };
    const auto batch = [&](int kind) {
        if (kind == 1) return rpcload_tcp_calls(testd.tcp, null_call, BATCH, rpcload_stamp_t{0, &seq}) == BATCH;
        if (kind == 2) return bare_cltxt(BATCH);
        const off_t from = log_at();
        const bool ok = rpcload_tcp_calls(lensd.tcp, ours, BATCH, rpcload_stamp_t{xid_at, &seq}) == BATCH;
        const auto t0 = std::chrono::steady_clock::now();
        for (const auto &[proc, n] : log_calls_from(from)) by_proc[proc] += n;
        log_secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return ok;
    };
    if (!bench::take_turns(state, with_bare ? 3 : 2, secs, batch, "calls went unanswered", &rounds)) return;
    secs[0] -= log_secs;
    if (!holds(text_answer(s.proc, *s.fh), s.answer_part)) {
        state.SkipWithError("the call's answer changed");
        return;
    }
    int64_t validation = 0;
    const int64_t calls = benchview_nonvalidation_calls(by_proc, &validation);
    const double n = (double)rounds * BATCH;
    state.counters["calls_per_s"] = bench::ratio(n, secs[0]);
    state.counters["rpctestd_nulls_per_s"] = bench::ratio(n, secs[1]);
    state.counters["ratio"] = bench::ratio(secs[1], secs[0]);
    if (with_bare) state.counters["bare_55_ratio"] = bench::ratio(secs[1], secs[2]);
    state.counters["repo_calls_per_call"] = bench::ratio((double)calls, n);
    const auto p55 = by_proc.find(55);
    state.counters["proc55_per_call"] = bench::ratio(p55 == by_proc.end() ? 0.0 : (double)p55->second, n);
    state.SetLabel(std::string(s.name) + "; repository " + benchview_proc_label(by_proc));
}

// One getattr of the root, which validates the repository entry: its
// seconds, or -1 when it failed.
double validate_once()
{
    view_getattr_req_t req{};
    req.hdr = header();
    req.file = root_fh;
    const std::vector<uint8_t> call = view_call(108, rpcload_encode(xdr_view_getattr_req_t, &req));
    const auto t0 = std::chrono::steady_clock::now();
    const int st = rpcload_reply_status(rpcload_udp_call(lensd.udp, call));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return st == 0 ? secs : -1;
}

// The bare client: batches of 50 events after `after` until an empty one,
// as the validation reads them; its seconds (-1 on failure) and calls.
double read_bare(uint32_t after, int *calls)
{
    vob_event_t events[50];
    *calls = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int count = 50; count > 0; ++*calls) {
        if (vob_ob_what_changed(bare, VOB_EVENTS_AFTER, after, 50, events, &count) != 0) return -1;
        if (count > 0) after = events[count - 1].event_num;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Each iteration: EVENTS new events, the validity window over, then the
// validation and the bare client's reads in turn (the order turning).
void BM_CatchUp(benchmark::State &state)
{
    if (!ensure_servers()) {
        state.SkipWithError(("set-up failed: " + setup_failure).c_str());
        return;
    }
    // The entry's position is the newest event before the round.
    if (validate_once() < 0) {
        state.SkipWithError("the first validation failed");
        return;
    }
    double ours = 0, anchor = 0;
    std::vector<double> ratios; // per round: one validation is a few milliseconds, which a busy machine can double
    int64_t rounds = 0, bare_calls = 0;
    std::map<int, int64_t> by_proc;
    for (auto _ : state) {
        state.PauseTiming();
        const uint32_t after = last_event;
        const bool added = add_events();
        usleep(1100000); // the validity window ends
        state.ResumeTiming();
        if (!added) {
            state.SkipWithError("the double did not read the new events");
            return;
        }
        double round_secs[2] = {0, 0};
        for (int k = 0; k < 2; k++) {
            if ((rounds + k) % 2 == 0) {
                const off_t from = log_end();
                const double t = validate_once();
                if (t < 0) {
                    state.SkipWithError("a validation failed");
                    return;
                }
                ours += t;
                round_secs[0] = t;
                for (const auto &[proc, n] : log_calls_from(from)) by_proc[proc] += n;
            } else {
                int calls = 0;
                const double t = read_bare(after, &calls);
                if (t < 0) {
                    state.SkipWithError("the bare client's read failed");
                    return;
                }
                anchor += t;
                round_secs[1] = t;
                bare_calls += calls;
            }
        }
        ratios.push_back(round_secs[1] / round_secs[0]);
        rounds++;
    }
    const double r = (double)rounds;
    state.counters["validation_ms"] = ours * 1000.0 / r;
    state.counters["bare_83_ms"] = anchor * 1000.0 / r;
    state.counters["ratio"] = bench::ratio(anchor, ours);
    state.counters["ratio_median"] = bench::median(ratios);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
    state.counters["proc83_per_validation"] = (double)by_proc[83] / r;
    state.counters["bare_83_per_round"] = (double)bare_calls / r;
    int64_t others = 0;
    for (const auto &[proc, n] : by_proc)
        if (proc != 83) others += n;
    state.counters["other_repo_calls_per_validation"] = (double)others / r;
    state.SetLabel(std::to_string(EVENTS) + " events; repository " + benchview_proc_label(by_proc));
}

} // namespace

BENCHMARK(BM_Text)->ArgName("series")->DenseRange(0, 2)->Iterations(20)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_CatchUp)->Iterations(15)->Unit(benchmark::kMillisecond);
