// System calls a request costs the view server: `lensd` traced with
// `strace -f -c` while one client makes 1,000 calls of one kind over one TCP
// connection, for each kind: the NULL procedure, a cached lookup (107), the
// container procedures 98 (examining one file) and 25 (a new file each
// call), and the namespace changes create (110, with a container path),
// remove (111) and rename (114) of view-private files in a repository
// directory. `lensd` runs as the view's owner with the repository test
// double as its repository, and the client claims to be the owner
// (AUTH_UNIX, group 0, which the server may not give away). The counts do
// not depend on the machine's load: this is the row that decides. Each
// kind's label lists its calls per request by system call. The same calls
// are counted again with `perf stat` (the raw_syscalls:sys_enter
// tracepoint), which does not slow the server down, and a third time for
// the bytes lensd writes (wchar and write_bytes of /proc/PID/io).
//
// Run alone: build/release/bench/bench_syscalls (strace and perf must be
// installed; the benchmark runs as root, as it hands the view to another
// user).
#include <arpa/inet.h>
#include <errno.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/bench_view.h"
#include "bench/rpc_load.h"
#include "lib/view/view_xdr.h"
#include "tests/support/fault_inject.h"

namespace {

constexpr const char *BENCH_UUID = "3c4d5e6f.708192a3.b4c5.d6:e7:f8:09:1a:2b";
constexpr const char *REPLICA = "11111111.22223333.4444.55:55:55:55:55:55";
constexpr const char *FAMILY = "aaaaaaaa.bbbbcccc.dddd.ee:ee:ee:ee:ee:ee";
constexpr int CALLS = 1000;
constexpr int WARM = 100; // untraced calls of a kind first
// The view's owner, whom lensd becomes and the client claims to be.
constexpr uint32_t OWNER = 4321;
constexpr const char *CACHED_NAME = "file_0.c";
constexpr const char *EXAMINED = ".s/00002/examined";

rpcload_server_t lensd, repo;
benchview_t site;
view_fhandle_t root_fh{};
uint32_t next_id = 1;
int conn = -1; // the client's one TCP connection

void stop_servers()
{
    if (conn >= 0) close(conn);
    rpcload_stop(&lensd);
    rpcload_stop(&repo);
    benchview_remove(site);
}

view_hdr_req_t header() { return benchview_header(BENCH_UUID, &next_id); }

std::vector<uint8_t> view_call(uint32_t proc, const std::vector<uint8_t> &args)
{
    return rpcload_unix_call(next_id++, VIEW_PROGRAM, VIEW_VERSION, proc, OWNER, args);
}

size_t hdr_xid_offset() { return benchview_hdr_xid_offset(110, OWNER); }

// Names: a letter and ten digits, so that a call's name is rewritten in place.
std::string name_of(char letter, uint32_t n)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%c%010u", letter, n);
    return buf;
}

std::vector<uint8_t> create_call(const std::string &name)
{
    return view_call(110, benchview_create_args(header(), root_fh, name));
}

std::vector<uint8_t> remove_call(const std::string &name)
{
    return view_call(111, benchview_remove_args(header(), root_fh, name));
}

std::vector<uint8_t> rename_call(const std::string &from, const std::string &to)
{
    return view_call(114, benchview_rename_args(header(), root_fh, from, to));
}

std::vector<uint8_t> lookup_call(const std::string &name)
{
    return view_call(107, benchview_lookup_args(header(), root_fh, name));
}

std::vector<uint8_t> container_create_call(const char *path)
{
    return view_call(25, benchview_container_create_args(header(), path));
}

std::vector<uint8_t> container_fstat_call(const char *path)
{
    return view_call(98, benchview_container_path_args(header(), path));
}

std::vector<uint8_t> null_call()
{
    return rpcload_unix_call(next_id++, VIEW_PROGRAM, VIEW_VERSION, 0, OWNER, {});
}

// Where text first stands in a call; 0 when it does not.
size_t offset_of(const std::vector<uint8_t> &call, const std::string &text)
{
    const auto it = std::search(call.begin(), call.end(), text.begin(), text.end());
    return it == call.end() ? 0 : (size_t)(it - call.begin());
}

// The view's status word of a TCP reply (after the accepted-reply header
// and the header's request id), or -1 for none.
int view_status(const std::vector<uint8_t> &reply)
{
    // xid, REPLY, MSG_ACCEPTED, verifier (2 words), SUCCESS, header xid, status
    if (reply.size() < 32 || reply[11] != 0 || reply[23] != 0) return -1;
    uint32_t v;
    memcpy(&v, reply.data() + 28, 4);
    return (int)ntohl(v);
}

// A kind of call: its encoded body, and what each call writes into it.
struct kind_t {
    const char *name;
    std::vector<uint8_t> body;
    std::function<void(uint8_t *)> stamp;
    bool view_reply; // the reply carries a view status (not the NULL procedure)
};

// n calls of the kind in turn over the client's connection: true when all
// were answered, with status 0 where the reply carries one.
bool run(const kind_t &k, int n)
{
    std::vector<uint8_t> rec = rpcload_record(k.body), reply;
    for (int i = 0; i < n; i++) {
        k.stamp(rec.data() + 4);
        if (write(conn, rec.data(), rec.size()) != (ssize_t)rec.size()) return false;
        if (!rpcload_tcp_reply(conn, &reply)) return false;
        if (k.view_reply ? view_status(reply) != 0 : reply.size() < 24) return false;
    }
    return true;
}

uint32_t seq = 0x10000;

// Writes a fresh RPC id and view-header id into a call.
void stamp_ids(uint8_t *call, size_t hdr_at)
{
    const uint32_t v = htonl(++seq);
    memcpy(call, &v, 4);
    if (hdr_at != 0) memcpy(call + hdr_at, &v, 4);
}

// The names the change kinds use: created ones wait for removes, the
// renamed ones move on one by one.
std::deque<uint32_t> created, renamed;
uint32_t next_name = 1;

std::vector<kind_t> make_kinds()
{
    const size_t hdr = hdr_xid_offset();
    std::vector<kind_t> kinds;
    kinds.push_back({"NULL", null_call(), [](uint8_t *c) { stamp_ids(c, 0); }, false});
    kinds.push_back({"lookup (107), cached", lookup_call(CACHED_NAME), [hdr](uint8_t *c) { stamp_ids(c, hdr); }, true});
    kinds.push_back(
        {"container 98", container_fstat_call(EXAMINED), [hdr](uint8_t *c) { stamp_ids(c, hdr); }, true});
    {
        std::vector<uint8_t> body = container_create_call(".s/00001/c00000000");
        const size_t at = offset_of(body, "c00000000") + 1;
        kinds.push_back({"container 25", body,
                         [hdr, at](uint8_t *c) {
                             stamp_ids(c, hdr);
                             char hex[9];
                             snprintf(hex, sizeof hex, "%08x", seq);
                             memcpy(c + at, hex, 8);
                         },
                         true});
    }
    {
        std::vector<uint8_t> body = create_call(name_of('c', 0));
        const size_t at = offset_of(body, name_of('c', 0));
        kinds.push_back({"create (110)", body,
                         [hdr, at](uint8_t *c) {
                             stamp_ids(c, hdr);
                             created.push_back(next_name);
                             memcpy(c + at, name_of('c', next_name++).data(), 11);
                         },
                         true});
    }
    {
        std::vector<uint8_t> body = remove_call(name_of('c', 0));
        const size_t at = offset_of(body, name_of('c', 0));
        kinds.push_back({"remove (111)", body,
                         [hdr, at](uint8_t *c) {
                             stamp_ids(c, hdr);
                             memcpy(c + at, name_of('c', created.front()).data(), 11);
                             created.pop_front();
                         },
                         true});
    }
    {
        std::vector<uint8_t> body = rename_call(name_of('r', 0), name_of('s', 0));
        const size_t from = offset_of(body, name_of('r', 0)), to = offset_of(body, name_of('s', 0));
        kinds.push_back({"rename (114)", body,
                         [hdr, from, to](uint8_t *c) {
                             stamp_ids(c, hdr);
                             memcpy(c + from, name_of('r', renamed.front()).data(), 11);
                             renamed.pop_front();
                             renamed.push_back(next_name);
                             memcpy(c + to, name_of('r', next_name++).data(), 11);
                         },
                         true});
    }
    return kinds;
}

// The fixture: the root directory, writable by all, with repository files.
std::string fixture()
{
    std::vector<std::string> files;
    for (int i = 0; i < 100; i++) files.push_back("file_" + std::to_string(i) + ".c");
    std::string f = benchview_flat_fixture(REPLICA, FAMILY, BENCH_UUID, files);
    for (size_t at = f.find("mode=755"); at != std::string::npos; at = f.find("mode=755", at))
        f.replace(at, 8, "mode=777");
    return f;
}

bool connect_client()
{
    conn = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in sin = rpcload_loopback(lensd.tcp);
    const int on = 1;
    return conn >= 0 && connect(conn, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) == 0 &&
           setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

std::vector<kind_t> *kinds = nullptr;

// Says which step of the set-up failed: false.
bool failed(const char *step)
{
    fprintf(stderr, "set-up failed: %s\n", step);
    return false;
}

bool ensure_servers()
{
    static const bool ok = [] {
        signal(SIGPIPE, SIG_IGN);
        atexit(stop_servers);
        if (!benchview_make("syscalls_bench", BENCH_UUID, &site) ||
            !benchview_new_db(site, benchview_spec_main_latest(BENCH_UUID)) ||
            mkdir((site.dir + "/stg").c_str(), 0755) != 0 || !bench::write_text(site.dir + "/fixture", fixture()) ||
            !rpcload_start_repotestd(site.dir + "/fixture", site.dir + "/requests.log", &repo))
            return failed("the view and the repository double");
        // lensd, started as root, becomes the storage directory's owner.
        const std::string own =
            "chown -R " + std::to_string(OWNER) + ":" + std::to_string(OWNER) + " '" + site.view + "'";
        if (system(own.c_str()) != 0 || chmod(site.dir.c_str(), 0755) != 0) return failed("chown");
        for (const char *d : {"/locbroker", "/log"})
            if ((mkdir((site.hostdata + d).c_str(), 01777) != 0 && errno != EEXIST) ||
                chmod((site.hostdata + d).c_str(), 01777) != 0)
                return failed("host data");
        const auto get_root = [] {
            return benchview_replica_root(
                header(), REPLICA, site.dir + "/stg",
                [](uint32_t proc, const std::vector<uint8_t> &args) {
                    return rpcload_udp_call(lensd.udp, view_call(proc, args));
                },
                &root_fh);
        };
        if (!benchview_start_lensd(&lensd, {"-d", site.view}) || !bench::wait_for(100, get_root))
            return failed("lensd and the repository's root");
        // The client lists the directory first, as a client's tools do, and
        // looks the cached name up once; the examined container exists.
        view_readdir_req_t rd{};
        rd.hdr = header();
        rd.dir = root_fh;
        rd.size = 4096;
        int st = rpcload_reply_status(
            rpcload_udp_call(lensd.udp, view_call(10, rpcload_encode(xdr_view_readdir_req_t, &rd))));
        if (st != 0) return failed(("listing: " + std::to_string(st)).c_str());
        if ((st = rpcload_reply_status(rpcload_udp_call(lensd.udp, lookup_call(CACHED_NAME)))) != 0)
            return failed(("lookup: " + std::to_string(st)).c_str());
        if ((st = rpcload_reply_status(rpcload_udp_call(lensd.udp, container_create_call(EXAMINED)))) != 0)
            return failed(("container: " + std::to_string(st)).c_str());
        // Names for the renames to move.
        for (int i = 0; i < CALLS + WARM; i++) {
            renamed.push_back(next_name);
            if ((st = rpcload_reply_status(rpcload_udp_call(lensd.udp, create_call(name_of('r', next_name++))))) != 0)
                return failed(("create: " + std::to_string(st)).c_str());
        }
        if (!connect_client()) return failed("connect");
        static std::vector<kind_t> made = make_kinds();
        kinds = &made;
        return true;
    }();
    return ok;
}

// One system call's line of strace's summary: its name and count.
struct count_t {
    std::string name;
    long calls;
};

// The rows of a `strace -c` summary file, "total" apart.
bool read_summary(const std::string &path, std::vector<count_t> *rows, long *total)
{
    std::ifstream in(path);
    *total = -1;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string x; words >> x;) w.push_back(x);
        // % time, seconds, usecs/call, calls, [errors,] name
        if (w.size() < 5 || w.size() > 6 || w[0].find_first_not_of("0123456789.") != std::string::npos ||
            w[3].find_first_not_of("0123456789") != std::string::npos)
            continue;
        const long n = atol(w[3].c_str());
        if (w.back() == "total")
            *total = n;
        else
            rows->push_back({w.back(), n});
    }
    return *total >= 0;
}

// Traces lensd while run() makes its calls: the summary's rows and total,
// or false when strace could not attach or the run failed.
template <typename Run> bool traced(Run run, std::vector<count_t> *rows, long *total, std::string *why)
{
    const std::string out = site.dir + "/strace.out";
    unlink(out.c_str());
    vlmtest::StraceAttached strace(lensd.pid, {"-f", "-c", "-o", out});
    bool ok = strace.attached();
    if (!ok) *why = "strace did not attach: " + strace.said();
    if (ok && !run()) {
        ok = false;
        *why = "calls failed";
    }
    strace.stop();
    if (ok && !read_summary(out, rows, total)) {
        ok = false;
        *why = "no strace summary";
    }
    return ok;
}

// Counts with `perf stat` the system calls lensd enters while run() makes
// its calls, tracing nothing else and stopping nothing, so that the wall
// time is as without a tracer: the count, or -1 when perf failed.
template <typename Run> long perf_counted(Run run, std::string *why)
{
    std::vector<long> counts;
    return bench::perf_syscalls({lensd.pid}, site.dir, run, &counts, why) ? counts[0] : -1;
}

// arg: the kind (0 NULL, 1 cached lookup, 2 container 98, 3 container 25,
// 4 create, 5 remove, 6 rename). The calls traced by strace (the row that
// decides, with its break-down by system call in the label), then as many
// counted by perf (syscalls_per_call_untraced): a traced server runs many
// times slower, so what depends on the time between calls (the occasional
// reading of the process's CPU time) shows as it does untraced only there.
// Each run follows WARM untraced calls.
void BM_SyscallsPerCall(benchmark::State &state)
{
    if (!ensure_servers()) {
        state.SkipWithError("servers did not start");
        return;
    }
    const kind_t &k = (*kinds)[(size_t)state.range(0)];
    std::vector<count_t> rows;
    long total = 0, counted = -1;
    std::string why;
    for (auto _ : state) {
        if (!run(k, WARM)) {
            state.SkipWithError("untraced calls failed");
            return;
        }
        if (!traced([&] { return run(k, CALLS); }, &rows, &total, &why)) {
            state.SkipWithError(why.c_str());
            return;
        }
        if (!run(k, WARM)) {
            state.SkipWithError("untraced calls failed");
            return;
        }
        counted = perf_counted([&] { return run(k, CALLS); }, &why);
        bench::io_t a, b;
        if (bench::io_of(lensd.pid, &a) && run(k, CALLS) && bench::io_of(lensd.pid, &b)) {
            state.counters["wchar_per_call"] = (b.wchar - a.wchar) / CALLS;
            state.counters["write_bytes_per_call"] = (b.write_bytes - a.write_bytes) / CALLS;
        }
    }
    std::sort(rows.begin(), rows.end(), [](const count_t &a, const count_t &b) { return a.calls > b.calls; });
    std::string label = k.name;
    label += ":";
    for (const count_t &r : rows) {
        char part[64];
        snprintf(part, sizeof part, " %s %.2f", r.name.c_str(), (double)r.calls / CALLS);
        label += part;
    }
    state.counters["syscalls_per_call"] = (double)total / CALLS;
    if (counted >= 0)
        state.counters["syscalls_per_call_untraced"] = (double)counted / CALLS;
    else
        label += " (perf: " + why + ")";
    state.SetLabel(label);
}

} // namespace

// The kinds that change nothing come first, so that the database's idle
// sync after the changes cannot fall inside their traces.
BENCHMARK(BM_SyscallsPerCall)->ArgName("kind")->DenseRange(0, 6)->Iterations(1)->Unit(benchmark::kMillisecond);
