// Directory listing through the view server beside `ls -f`: one repository
// directory of 10,000 names (testbin/repotestd as the repository), `lensd` with
// a cache large enough to hold the directory's record, procedure 10 over TCP
// from cookie 0 to eof with 8 KiB buffers; beside it `ls -f` of a local
// directory of the same names, run as a new process with its output to
// /dev/null, the two alternating in one run. Cold: the first listing after
// the server starts, with the repository calls it made (from the double's
// request log); warm: listings of the cached directory.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

constexpr const char *BENCH_UUID = "7e8f9a0b.acbdcedf.e0f1.02:13:24:35:46:58";
constexpr const char *REPLICA = "11111111.22223333.4444.55:55:55:55:55:56";
constexpr const char *FAMILY = "aaaaaaaa.bbbbcccc.dddd.ee:ee:ee:ee:ee:ef";
constexpr int NAMES = 10000;
constexpr uint32_t BUF_SIZE = 8192;
// The view cache: its directory share (40%) holds the directory's record
// many times over.
constexpr const char *CACHE_BYTES = "33554432";

rpcload_server_t lensd, repo;
benchview_t site;
view_fhandle_t root_fh{};
int tcp_fd = -1;
uint32_t next_id = 1;

std::string name_of(int i)
{
    char buf[32];
    snprintf(buf, sizeof buf, "file_%05d.c", i);
    return buf;
}

std::string repo_log() { return site.dir + "/requests.log"; }
std::string local_dir() { return site.dir + "/local"; }

void close_tcp()
{
    if (tcp_fd >= 0) close(tcp_fd);
    tcp_fd = -1;
}

void stop_lensd()
{
    close_tcp();
    rpcload_stop(&lensd);
}

void stop_servers()
{
    stop_lensd();
    rpcload_stop(&repo);
    benchview_remove(site);
}

// The root directory (element 100, version 102) holding NAMES files; the
// view's object is 5.
std::string fixture()
{
    std::vector<std::string> names;
    for (int i = 0; i < NAMES; i++) names.push_back(name_of(i));
    return benchview_flat_fixture(REPLICA, FAMILY, BENCH_UUID, names);
}

bool start_repo()
{
    return mkdir((site.dir + "/stg").c_str(), 0755) == 0 && bench::write_text(site.dir + "/fixture", fixture()) &&
           rpcload_start_repotestd(site.dir + "/fixture", repo_log(), &repo);
}

// The local directory of the same names, for `ls -f`.
bool make_local_dir()
{
    if (mkdir(local_dir().c_str(), 0755) != 0) return false;
    for (int i = 0; i < NAMES; i++) {
        const int fd = open((local_dir() + "/" + name_of(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0) return false;
        close(fd);
    }
    return true;
}

view_hdr_req_t header() { return benchview_header(BENCH_UUID, &next_id); }

// Reads one record-marked reply (all its fragments) from fd.
bool read_record(int fd, std::vector<uint8_t> *out)
{
    out->clear();
    for (bool last = false; !last;) {
        uint8_t mark[4];
        size_t got = 0;
        while (got < 4) {
            const ssize_t n = read(fd, mark + got, 4 - got);
            if (n <= 0) return false;
            got += (size_t)n;
        }
        uint32_t m;
        memcpy(&m, mark, 4);
        m = ntohl(m);
        last = (m & 0x80000000u) != 0;
        const size_t len = m & 0x7fffffffu, at = out->size();
        out->resize(at + len);
        for (got = 0; got < len;) {
            const ssize_t n = read(fd, out->data() + at + got, len - got);
            if (n <= 0) return false;
            got += (size_t)n;
        }
    }
    return true;
}

// One call over the kept TCP connection: the results after an accepted
// reply's header, or an empty vector.
std::vector<uint8_t> tcp_call(uint32_t proc, const std::vector<uint8_t> &args)
{
    if (tcp_fd < 0) {
        tcp_fd = socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in sin = rpcload_loopback(lensd.tcp);
        if (connect(tcp_fd, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) != 0) {
            close_tcp();
            return {};
        }
        const int on = 1;
        setsockopt(tcp_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    const std::vector<uint8_t> rec =
        rpcload_record(rpcload_unix_call(next_id++, VIEW_PROGRAM, VIEW_VERSION, proc, 0, args));
    std::vector<uint8_t> rep;
    if (write(tcp_fd, rec.data(), rec.size()) != (ssize_t)rec.size() || !read_record(tcp_fd, &rep)) {
        close_tcp();
        return {};
    }
    // xid, REPLY, MSG_ACCEPTED, verifier (flavor, length 0), SUCCESS
    if (rep.size() < 24 || rep[11] != 0 || rep[23] != 0) return {};
    return std::vector<uint8_t>(rep.begin() + 24, rep.end());
}

bool get_root() { return benchview_replica_root(header(), REPLICA, site.dir + "/stg", tcp_call, &root_fh); }

// What one listing took.
struct listing_t {
    bool ok = false;
    int calls = 0;
    int entries = 0;
    double secs = 0;
};

// Procedure 10 from cookie 0 to eof, each read from the last cookie
// decoded, into one client buffer of BUF_SIZE bytes.
listing_t list_root()
{
    listing_t l;
    std::vector<char> buf(BUF_SIZE);
    uint32_t cookie = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (;;) {
        view_readdir_req_t req{};
        req.hdr = header();
        req.dir = root_fh;
        req.cookie = cookie;
        req.size = BUF_SIZE;
        const std::vector<uint8_t> res = tcp_call(10, rpcload_encode(xdr_view_readdir_req_t, &req));
        l.calls++;
        if (res.empty()) return l;
        view_readdir_reply_t rep{};
        rep.size = BUF_SIZE;
        rep.buffer = buf.data();
        rep.cursor = cookie;
        XDR x;
        xdrmem_create(&x, (char *)res.data(), (u_int)res.size(), XDR_DECODE);
        const bool ok = xdr_view_readdir_reply_t(&x, &rep) && rep.hdr.status == 0;
        xdr_destroy(&x);
        if (!ok) return l;
        for (size_t off = 0; off < rep.used;) {
            view_readdir_ent_t e;
            const char *name;
            size_t name_len;
            const size_t len = view_readdir_unpack(buf.data() + off, rep.used - off, &e, &name, &name_len);
            if (len == 0) return l;
            off += len;
            l.entries++;
        }
        if (rep.eof) break;
        if (rep.used == 0 || rep.cursor == cookie) return l;
        cookie = rep.cursor;
    }
    l.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    l.ok = l.entries == NAMES + 2; // with "." and ".."
    return l;
}

// `ls -f` of the local directory as a new process, its output to /dev/null:
// the seconds it took, or -1.
double ls_f()
{
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execl("/bin/ls", "ls", "-f", local_dir().c_str(), (char *)nullptr);
        _exit(127);
    }
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool start_lensd()
{
    return benchview_start_lensd(&lensd, {"-c", CACHE_BYTES, site.view}) && bench::wait_for(200, get_root);
}

bool ensure_site()
{
    static const bool ok = [] {
        signal(SIGPIPE, SIG_IGN);
        atexit(stop_servers);
        return benchview_make("readdir_bench", BENCH_UUID, &site) &&
               benchview_new_db(site, benchview_spec_main_latest(BENCH_UUID)) && start_repo() && make_local_dir() &&
               ls_f() > 0;
    }();
    return ok;
}

// Requests in the double's log, by procedure, from line `from` on.
std::map<int, int64_t> repo_calls_since(size_t from, size_t *lines)
{
    return benchview_repo_calls_since(repo_log(), from, lines);
}

double median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Each iteration starts a new server and lists the directory once, `ls -f`
// before or after it in turn; the repository calls of each listing.
void BM_ListingCold(benchmark::State &state)
{
    if (!ensure_site()) {
        state.SkipWithError("site not made");
        return;
    }
    std::vector<double> lens, lss;
    std::map<int, int64_t> calls;
    int64_t runs = 0, rpcs = 0;
    for (auto _ : state) {
        stop_lensd();
        if (!start_lensd()) {
            state.SkipWithError("lensd did not start");
            return;
        }
        size_t from = 0;
        repo_calls_since(SIZE_MAX, &from);
        const bool ls_first = runs % 2 == 1;
        if (ls_first) lss.push_back(ls_f());
        const listing_t l = list_root();
        if (!ls_first) lss.push_back(ls_f());
        if (!l.ok) {
            state.SkipWithError("the listing failed");
            return;
        }
        lens.push_back(l.secs);
        rpcs += l.calls;
        size_t to = 0;
        for (const auto &[proc, n] : repo_calls_since(from, &to)) calls[proc] += n;
        runs++;
    }
    stop_lensd();
    const double per = runs > 0 ? 1.0 / (double)runs : 0;
    state.counters["listing_ms"] = median(lens) * 1e3;
    state.counters["ls_f_ms"] = median(lss) * 1e3;
    state.counters["ratio"] = bench::ratio(median(lens), median(lss));
    state.counters["reads"] = (double)rpcs * per;
    int64_t others = 0;
    for (const auto &[proc, n] : calls)
        if (proc != 17) others += n;
    state.counters["proc17"] = (double)calls[17] * per;
    state.counters["other_repo_calls"] = (double)others * per;
    state.SetLabel(benchview_proc_label(calls));
}

// One server; after a first listing, listings and `ls -f` alternate, the
// order turning each round.
void BM_ListingWarm(benchmark::State &state)
{
    if (!ensure_site()) {
        state.SkipWithError("site not made");
        return;
    }
    if (lensd.pid <= 0 && !start_lensd()) {
        state.SkipWithError("lensd did not start");
        return;
    }
    if (!list_root().ok) {
        state.SkipWithError("the first listing failed");
        return;
    }
    size_t from = 0;
    repo_calls_since(SIZE_MAX, &from);
    std::vector<double> lens, lss;
    int64_t runs = 0, rpcs = 0;
    for (auto _ : state) {
        const bool ls_first = runs % 2 == 1;
        if (ls_first) lss.push_back(ls_f());
        const listing_t l = list_root();
        if (!ls_first) lss.push_back(ls_f());
        if (!l.ok) {
            state.SkipWithError("a listing failed");
            return;
        }
        lens.push_back(l.secs);
        rpcs += l.calls;
        runs++;
    }
    size_t to = 0;
    int64_t repo = 0;
    for (const auto &[proc, n] : repo_calls_since(from, &to)) repo += n;
    state.counters["listing_ms"] = median(lens) * 1e3;
    state.counters["ls_f_ms"] = median(lss) * 1e3;
    state.counters["ratio"] = bench::ratio(median(lens), median(lss));
    state.counters["reads"] = runs > 0 ? (double)rpcs / (double)runs : 0;
    state.counters["repo_calls"] = (double)repo;
}

} // namespace

BENCHMARK(BM_ListingCold)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListingWarm)->Iterations(40)->Unit(benchmark::kMillisecond);
