// Loading a snapshot view over TCP, with the repository test double as its
// repository: procedure 92 for each of 10,000 files of one repository
// directory, beside the NULL procedure of testbin/rpctestd in the same run, in
// alternating batches of 2,000 calls a connection, as bench_lookup runs.
// First the names' first load (no record, no copy: OVERWRITE/EMPTY with a
// container path), then loads of the unchanged copies (the client's copy
// information as the first load answered it: NONE/SAME_VERSION), each name
// once in an update session. The repository requests a load costs are
// counted from the double's request log.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/bench_view.h"
#include "bench/rpc_load.h"
#include "lib/view/view_ws_xdr.h"
#include "lib/view/view_xdr.h"

namespace {

constexpr const char *BENCH_UUID = "9bacbdce.dfe0f102.1324.35:46:57:68:79:8a";
constexpr const char *REPLICA = "11111111.22223333.4444.55:55:55:55:55:55";
constexpr const char *FAMILY = "aaaaaaaa.bbbbcccc.dddd.ee:ee:ee:ee:ee:ee";
constexpr uint32_t TESTD_PROG = 0x20000101;
constexpr int BATCH = 2000;
constexpr int NAMES = 10000;
static_assert(NAMES % BATCH == 0, "a pass over the names is whole batches");
// The caller: not root (whose claim lensd honours only from a reserved
// port); the view and its repository directory are open to everybody.
constexpr uint32_t BENCH_UID = 4321;
// Versions may be loaded.
constexpr uint32_t LOAD_FLAGS = 0x2;
constexpr const char *DIR_PNAME = "vobs/a";
// lensd's cache budget: its object and name shares hold the 10,000 names'
// elements, versions and entries (the default of 512,000 bytes holds about
// 650 objects, so that every load would go to the repository again).
constexpr unsigned CACHE_BYTES = 33554432;

rpcload_server_t lensd, testd, repo;
benchview_t site;
view_fhandle_t root_fh{};
uint32_t next_id = 1;
uint32_t seq = 0x10000;
uint32_t bld_session = 0; // the update client's build session

// Each name's copy as its first load answered it: the client's copy
// information of the later loads.
std::vector<tbs_fstat_db_t> copies(NAMES);
int first_loaded = 0; // names loaded so far, in order

std::string repo_log() { return site.dir + "/requests.log"; }

void stop_servers()
{
    rpcload_stop(&lensd);
    rpcload_stop(&testd);
    rpcload_stop(&repo);
    benchview_remove(site);
}

std::string name_of(int i) { return "file_" + std::to_string(i) + ".c"; }

view_hdr_req_t header()
{
    view_hdr_req_t h = benchview_header(BENCH_UUID, &next_id);
    h.bhandle.build_session = bld_session;
    return h;
}

std::vector<uint8_t> view_call(uint32_t proc, const std::vector<uint8_t> &args)
{
    return rpcload_unix_call(next_id++, VIEW_PROGRAM, VIEW_VERSION, proc, BENCH_UID, args);
}

// The results of a successful reply (after the accepted-reply header)
// decoded into *out; false when the call was not accepted or the results
// did not decode. The record is the caller's to free with XDR_FREE.
template <typename T> bool decode_reply(const std::vector<uint8_t> &reply, bool_t (*fn)(XDR *, T *), T *out)
{
    // xid, REPLY, MSG_ACCEPTED, verifier (flavor, length 0), SUCCESS
    if (reply.size() < 24 || reply[11] != 0 || reply[23] != 0) return false;
    XDR x;
    xdrmem_create(&x, (char *)reply.data() + 24, (u_int)(reply.size() - 24), XDR_DECODE);
    const bool ok = fn(&x, out);
    xdr_destroy(&x);
    return ok;
}

// One call over TCP decoded into *out (freed by the caller): false when
// none came or it did not decode.
template <typename T> bool tcp_reply(uint32_t proc, const std::vector<uint8_t> &args, bool_t (*fn)(XDR *, T *), T *out)
{
    const std::vector<uint8_t> rec = rpcload_record(view_call(proc, args));
    bool ok = false;
    rpcload_tcp_exchange(
        lensd.tcp, 1, [&](int) -> const std::vector<uint8_t> & { return rec; },
        [&](int, const std::vector<uint8_t> &reply) { return ok = decode_reply(reply, fn, out); });
    return ok;
}

// The root directory (element 100, version 102, open to everybody) with
// file_0.c to file_<NAMES - 1>.c, each a file element of the copying type
// manager's element type (50) whose one version has a 10-byte container
// in the source pool and its cleartext in the cleartext pool; the view's
// object is 5.
std::string fixture()
{
    std::vector<std::string> names;
    for (int i = 0; i < NAMES; i++) names.push_back(name_of(i));
    std::istringstream flat(benchview_flat_fixture(REPLICA, FAMILY, BENCH_UUID, names));
    std::string f;
    bool replica_seen = false;
    for (std::string l; std::getline(flat, l);) {
        int dbid = 0;
        if (l.rfind("elem ", 0) == 0 && sscanf(l.c_str(), "elem %d", &dbid) == 1 && dbid != 100)
            l += " eltype=50";
        else if (l.rfind("ver ", 0) == 0 && sscanf(l.c_str(), "ver %d", &dbid) == 1 && dbid != 102)
            l += " data=src/v" + std::to_string(dbid);
        else if (l.find("mode=755") != std::string::npos)
            l.replace(l.find("mode=755"), 8, "mode=777");
        f += l + "\n";
        if (!replica_seen && l.rfind("replica ", 0) == 0) {
            replica_seen = true;
            f += "pool src kind=source\npool ct kind=cleartext\nobj 50 mtype=13 oid=" + benchview_oid(50) +
                 " mgr=cp_mgr text=1\n";
        }
    }
    return f;
}

bool make_repo()
{
    const std::string stg = site.dir + "/stg";
    for (const std::string &d : {stg, stg + "/src", stg + "/ct"})
        if (mkdir(d.c_str(), 0755) != 0) return false;
    // Each version's cleartext is already in the pool, as earlier views of
    // the repository leave them: a first load names it (one 55 call) rather
    // than have the type manager run, a process a name (bench_cltxt's).
    for (int i = 0; i < NAMES; i++) {
        const std::string ver = std::to_string(1000 + 4 * i + 2);
        if (!bench::write_text(stg + "/src/v" + ver, "0123456789") ||
            !bench::write_text(stg + "/ct/V" + ver, "0123456789"))
            return false;
    }
    return bench::write_text(site.dir + "/fixture", fixture()) &&
           rpcload_start_repotestd(site.dir + "/fixture", repo_log(), &repo);
}

// A snapshot view (appended to the view definition before lensd starts)
// whose config spec loads the repository's root, and a home for lensd
// whose type manager builds the cleartexts a first load transfers.
bool make_view()
{
    if (!benchview_make("wsload_bench", BENCH_UUID, &site) || chmod(site.view.c_str(), 0777) != 0 ||
        !benchview_new_db(site, benchview_spec_main_latest(BENCH_UUID, {"/vobs/a"})) || !benchview_mgr_home(site))
        return false;
    const std::string path = site.view + "/.view";
    FILE *f = fopen(path.c_str(), "a");
    if (f == nullptr) return false;
    const bool ok = fputs("-snapshot\n", f) >= 0;
    return fclose(f) == 0 && ok;
}

bool get_root()
{
    return benchview_replica_root(
        header(), REPLICA, site.dir + "/stg",
        [](uint32_t proc, const std::vector<uint8_t> &args) { return rpcload_udp_call(lensd.udp, view_call(proc, args)); },
        &root_fh);
}

// Procedure 46 with flag 0x2, as an update client opens its build session
// (loads evaluate the config spec afresh): the session's id, 0 on failure.
uint32_t open_bld_session()
{
    view_bld_session_flags_req_t req{};
    req.hdr = header();
    req.flags = 0x2;
    view_bld_session_reply_t rep{};
    const bool ok = tcp_reply(46, rpcload_encode(xdr_view_bld_session_flags_req_t, &req),
                              xdr_view_bld_session_reply_t, &rep) &&
                    rep.hdr.status == 0;
    return ok ? rep.id : 0;
}

// Begins (72) or ends (73, successfully) the update session under the
// build session: true when lensd agreed.
bool load_session(bool begin)
{
    if (begin) {
        view_ws_begin_load_session_req_t req{};
        req.hdr = header();
        req.flags = 0x2;
        req.user = const_cast<char *>("bench");
        req.process = const_cast<char *>("wsload_bench");
        view_ws_begin_load_session_reply_t rep{};
        return tcp_reply(72, rpcload_encode(xdr_view_ws_begin_load_session_req_t, &req),
                         xdr_view_ws_begin_load_session_reply_t, &rep) &&
               rep.hdr.status == 0 && !rep.busy;
    }
    view_ws_end_load_session_req_t req{};
    req.hdr = header();
    req.success = TRUE;
    view_ws_end_load_session_reply_t rep{};
    return tcp_reply(73, rpcload_encode(xdr_view_ws_end_load_session_req_t, &req),
                     xdr_view_ws_end_load_session_reply_t, &rep) &&
           rep.hdr.status == 0;
}

// The 92 call loading name i, record-marked: without copy information for
// the first load, else with the copy its first load made.
std::vector<uint8_t> load_record(int i, bool with_copy)
{
    const std::string leaf = name_of(i);
    view_ws_wso_info_t copy{};
    copy.fstat = copies[(size_t)i];
    view_ws_load_one_object_req_t req{};
    req.hdr = header();
    req.dir = root_fh;
    req.dir_pname = const_cast<char *>(DIR_PNAME);
    req.leaf = const_cast<char *>(leaf.c_str());
    req.load_flags = LOAD_FLAGS;
    req.load_time = (uint32_t)time(nullptr);
    req.wso_info = with_copy ? &copy : nullptr;
    return rpcload_record(view_call(92, rpcload_encode(xdr_view_ws_load_one_object_req_t, &req)));
}

// What a load answered, when it was not what the benchmark expects.
std::string unexpected;

// Whether a 92 reply is a successful load with the action and name state
// given; the attributes it answers go to *attrs when that is not null.
bool load_answer(const std::vector<uint8_t> &reply, view_ws_wso_upd_action_t action, view_ws_name_state_t state,
                 tbs_fstat_db_t *attrs)
{
    view_ws_load_one_object_reply_t rep{};
    bool ok = decode_reply(reply, xdr_view_ws_load_one_object_reply_t, &rep);
    if (ok) {
        ok = rep.hdr.status == 0 && rep.info.action == action && rep.info.name_state == state &&
             (action != VIEW_WS_WSO_UPD_ACTION_OVERWRITE || rep.info.text[0] != '\0');
        if (!ok && unexpected.empty())
            unexpected = "status " + std::to_string(rep.hdr.status) + " action " + std::to_string(rep.info.action) +
                         " state " + std::to_string(rep.info.name_state) + " flags " +
                         std::to_string(rep.info.flags) + " text \"" + rep.info.text + "\"";
        if (ok && attrs != nullptr) *attrs = rep.info.fstat;
    } else if (unexpected.empty()) {
        unexpected = "a reply that did not decode";
    }
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_view_ws_load_one_object_reply_t), reinterpret_cast<char *>(&rep));
    return ok;
}

// The step of the set-up that failed, "" when all went well.
std::string setup_failure = "not started";

bool ensure_servers()
{
    static const bool ok = [] {
        signal(SIGPIPE, SIG_IGN);
        atexit(stop_servers);
        const auto step = [](const char *what, bool done) {
            if (!done) setup_failure = what;
            return done;
        };
        if (!step("the view", make_view()) || !step("the repository double", make_repo()) ||
            !step("lensd", benchview_start_lensd(&lensd, {"-c", std::to_string(CACHE_BYTES), "-d", site.view}) &&
                               bench::wait_for(100, get_root)) ||
            !step("the build session", (bld_session = open_bld_session()) != 0) ||
            !step("rpctestd", rpcload_start_rpctestd(&testd)))
            return false;
        setup_failure.clear();
        return true;
    }();
    return ok;
}

// BATCH loads over one connection, of names from `from` on (wrapping), each
// answered OVERWRITE/EMPTY (first loads, whose copies are kept) or
// NONE/SAME_VERSION; the seconds spent making the calls are added to *off.
bool load_batch(int from, bool first, double *off)
{
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::vector<uint8_t>> calls;
    calls.reserve(BATCH);
    for (int k = 0; k < BATCH; k++) calls.push_back(load_record((from + k) % NAMES, !first));
    *off += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const auto action = first ? VIEW_WS_WSO_UPD_ACTION_OVERWRITE : VIEW_WS_WSO_UPD_ACTION_NONE;
    const auto state = first ? VIEW_WS_NAME_STATE_EMPTY : VIEW_WS_NAME_STATE_SAME_VERSION;
    return rpcload_tcp_exchange(
               lensd.tcp, BATCH, [&](int k) -> const std::vector<uint8_t> & { return calls[(size_t)k]; },
               [&](int k, const std::vector<uint8_t> &reply) {
                   return load_answer(reply, action, state, first ? &copies[(size_t)((from + k) % NAMES)] : nullptr);
               }) == BATCH;
}

// The calls of both kinds and what they cost: wall seconds a kind, and
// the double's requests during the loads by procedure.
struct turns_t {
    double secs[2] = {0, 0};
    int64_t rounds = 0;
    std::map<int, int64_t> by_proc;
    // By pass over the names (NAMES / BATCH load batches each): the loads'
    // seconds and the double's requests apart from validation.
    std::vector<double> pass_secs;
    std::vector<int64_t> pass_calls;
};

// Reports a run's figures; with passes, also the ratio of the first pass
// over the names and of the later ones, against the run's NULL batches.
void report(benchmark::State &state, const turns_t &t, const char *what, bool passes)
{
    int64_t validation = 0;
    const int64_t calls = benchview_nonvalidation_calls(t.by_proc, &validation);
    const double n = (double)t.rounds * BATCH;
    state.counters["loads_per_s"] = bench::ratio(n, t.secs[0]);
    state.counters["rpctestd_nulls_per_s"] = bench::ratio(n, t.secs[1]);
    state.counters["ratio"] = bench::ratio(t.secs[1], t.secs[0]);
    state.counters["repo_calls_per_load"] = bench::ratio((double)calls, n);
    state.counters["validation_calls"] = (double)validation;
    if (passes && t.rounds > 0 && t.pass_secs.size() > 1) {
        const double null_pass = t.secs[1] / (double)t.rounds * (NAMES / BATCH);
        double later = 0;
        int64_t later_calls = 0;
        for (size_t p = 1; p < t.pass_secs.size(); p++) {
            later += t.pass_secs[p];
            later_calls += t.pass_calls[p];
        }
        const double later_passes = (double)(t.pass_secs.size() - 1);
        state.counters["ratio_first_pass"] = bench::ratio(null_pass, t.pass_secs[0]);
        state.counters["ratio_later_passes"] = bench::ratio(null_pass * later_passes, later);
        state.counters["loads_per_s_first_pass"] = bench::ratio(NAMES, t.pass_secs[0]);
        state.counters["loads_per_s_later"] = bench::ratio(later_passes * NAMES, later);
        state.counters["repo_calls_per_load_first_pass"] = (double)t.pass_calls[0] / NAMES;
        state.counters["repo_calls_per_load_later"] = (double)later_calls / (later_passes * NAMES);
    }
    state.SetLabel(std::string(what) + "; repository " + benchview_proc_label(t.by_proc));
}

// Load batches (kind 0) of the names from *cursor on, first loads or not,
// and NULL batches to rpctestd (kind 1), alternating, the order turning
// each round; end_round follows each round, untimed.
template <typename EndRound>
bool take_turns(benchmark::State &state, bool first, int *cursor, turns_t *t, EndRound end_round)
{
    const std::vector<uint8_t> null_call = rpcload_null_call(TESTD_PROG, 1, 1);
    // Making the calls and reading the log is not the loads' time: taken off.
    double off = 0;
    int64_t loads_done = 0;
    const auto batch = [&](int kind) {
        if (kind == 1) return rpcload_tcp_calls(testd.tcp, null_call, BATCH, rpcload_stamp_t{0, &seq}) == BATCH;
        const auto t0 = std::chrono::steady_clock::now();
        size_t from = 0, to = 0;
        benchview_repo_calls_since(repo_log(), SIZE_MAX, &from);
        off += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const auto t_load = std::chrono::steady_clock::now();
        double encode = 0;
        const bool ok = load_batch(*cursor, first, &encode);
        const auto t1 = std::chrono::steady_clock::now();
        off += encode;
        const size_t pass = (size_t)(loads_done / NAMES);
        loads_done += BATCH;
        if (t->pass_secs.size() <= pass) {
            t->pass_secs.push_back(0);
            t->pass_calls.push_back(0);
        }
        t->pass_secs[pass] += std::chrono::duration<double>(t1 - t_load).count() - encode;
        int64_t validation = 0;
        const std::map<int, int64_t> batch_calls = benchview_repo_calls_since(repo_log(), from, &to);
        t->pass_calls[pass] += benchview_nonvalidation_calls(batch_calls, &validation);
        for (const auto &[proc, n] : batch_calls) t->by_proc[proc] += n;
        *cursor = (*cursor + BATCH) % NAMES;
        off += std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
        return ok;
    };
    const bool ok = bench::take_turns(state, 2, t->secs, batch, "a batch failed (see standard error)", &t->rounds,
                                      end_round);
    t->secs[0] -= off;
    if (!ok && !unexpected.empty()) fprintf(stderr, "wsload_bench: a load answered %s\n", unexpected.c_str());
    return ok;
}

// The first load of every name, in one update session: one pass of
// NAMES / BATCH rounds, which only the benchmark's first run can make.
bool first_load(benchmark::State &state, turns_t *t)
{
    if (!load_session(true)) {
        state.SkipWithError("the update session did not begin");
        return false;
    }
    int cursor = 0;
    const bool ok = take_turns(state, true, &cursor, t, [] { first_loaded += BATCH; });
    if (!load_session(false) && ok) {
        state.SkipWithError("the update session did not end");
        return false;
    }
    return ok;
}

void BM_FirstLoad(benchmark::State &state)
{
    if (!ensure_servers()) {
        state.SkipWithError(("set-up failed: " + setup_failure).c_str());
        return;
    }
    if (first_loaded != 0) {
        state.SkipWithError("the names are loaded already");
        return;
    }
    turns_t t;
    if (first_load(state, &t)) report(state, t, "first load, OVERWRITE/EMPTY", false);
}

// Loads of unchanged copies, each name once in an update session: a new
// session begins (untimed) at each pass over the names.
void BM_UnchangedLoad(benchmark::State &state)
{
    if (!ensure_servers()) {
        state.SkipWithError(("set-up failed: " + setup_failure).c_str());
        return;
    }
    if (first_loaded == 0) {
        // Run alone: the first load, untimed here.
        double off = 0;
        if (!load_session(true)) {
            state.SkipWithError("the update session did not begin");
            return;
        }
        for (int from = 0; from < NAMES; from += BATCH)
            if (!load_batch(from, true, &off)) {
                state.SkipWithError(("a first load answered " + unexpected).c_str());
                return;
            }
        first_loaded = NAMES;
        if (!load_session(false)) {
            state.SkipWithError("the update session did not end");
            return;
        }
    }
    int cursor = 0;
    if (!load_session(true)) {
        state.SkipWithError("the update session did not begin");
        return;
    }
    bool session_ok = true;
    turns_t t;
    const bool ok = take_turns(state, false, &cursor, &t, [&] {
        if (cursor == 0) session_ok = session_ok && load_session(false) && load_session(true);
    });
    if (!load_session(false)) session_ok = false;
    if (ok && !session_ok) {
        state.SkipWithError("an update session did not end or begin");
        return;
    }
    if (ok) report(state, t, "unchanged, NONE/SAME_VERSION", true);
}

} // namespace

BENCHMARK(BM_FirstLoad)->Iterations(NAMES / BATCH)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_UnchangedLoad)->Iterations(20)->Unit(benchmark::kMillisecond);
