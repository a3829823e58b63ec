// Name lookup against the view server on loopback, with the repository test
// double as its repository: cached lookups (procedure 107, AUTH_UNIX, one
// client calling in turn over UDP and over TCP) against bin/lensd beside the
// NULL procedure of bin/rpctestd in the same run, in alternating batches;
// and the repository calls
// one uncached lookup costs, counted from the double's request log over
// 1,000 names (the periodic validation calls 83, 19 and 28 apart).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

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
constexpr const char *NULL_OID = "00000000.00000000.0000.00:00:00:00:00:00";
constexpr uint32_t TESTD_PROG = 0x20000101;
constexpr int BATCH = 2000;
constexpr int NAMES = 1000;

rpcload_server_t lensd, testd;
pid_t repo_pid = -1;
int repo_port = 0;
benchview_t site;
view_fhandle_t root_fh{};

std::string oid(int n)
{
    char buf[64];
    snprintf(buf, sizeof buf, "00000000.00000000.0000.00:00:00:%02x:%02x:%02x", (n >> 16) & 0xff, (n >> 8) & 0xff,
             n & 0xff);
    return buf;
}

std::string repo_log() { return site.dir + "/requests.log"; }

void stop_servers()
{
    rpcload_stop(&lensd);
    rpcload_stop(&testd);
    if (repo_pid > 0) {
        kill(repo_pid, SIGKILL);
        waitpid(repo_pid, nullptr, 0);
        repo_pid = -1;
    }
    benchview_remove(site);
}

bool write_text(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    const bool ok = fputs(text.c_str(), f) >= 0;
    return fclose(f) == 0 && ok;
}

// The root directory (element 100, version 102) with NAMES + 1 file
// elements, each with one version on main; the view's object is 5.
std::string fixture()
{
    std::string f = std::string("replica a uuid=") + REPLICA + " family=" + FAMILY +
                    " tag=/vobs/a stg=stg root=100\nobj 3 mtype=14 oid=" + oid(3) + " name=main\nview 5 uuid=" +
                    BENCH_UUID + "\n";
    f += "elem 100 mtype=2 oid=" + oid(100) + " main=101 mode=755\nbranch 101 oid=" + oid(101) +
         " elem=100 type=3\nver 102 oid=" + oid(102) + " branch=101 num=0 mtype=3 mode=755\n";
    for (int i = 0; i <= NAMES; i++) {
        const int e = 1000 + 4 * i;
        f += "elem " + std::to_string(e) + " mtype=5 oid=" + oid(e) + " main=" + std::to_string(e + 1) + "\n";
        f += "branch " + std::to_string(e + 1) + " oid=" + oid(e + 1) + " elem=" + std::to_string(e) + " type=3\n";
        f += "ver " + std::to_string(e + 2) + " oid=" + oid(e + 2) + " branch=" + std::to_string(e + 1) +
             " num=0 mtype=8 mtime=1000 size=10\n";
        f += "entry 102 file_" + std::to_string(i) + ".c " + std::to_string(e) + "\n";
    }
    return f;
}

// CHECKEDOUT, then the latest version on main, for every element.
std::string compiled_spec()
{
    const std::string sel = "branch:main:last";
    return std::string("12\n") + BENCH_UUID + "\n2\n1 1 1:* " + NULL_OID + " 0 0 0 0 0 0 0 0 0 0: 0: 0: 5 0:\n" +
           "2 1 1:* " + NULL_OID + " 0 0 0 0 0 0 0 0 0 0: 0: 0: 1 " + std::to_string(sel.size()) + ":" + sel + "\n";
}

bool start_repo()
{
    if (mkdir((site.dir + "/stg").c_str(), 0755) != 0 || !write_text(site.dir + "/fixture", fixture())) return false;
    int p[2];
    if (pipe(p) != 0) return false;
    const std::string prog = rpcload_bin_dir() + "/repotestd";
    const std::string fx = site.dir + "/fixture", log = repo_log();
    repo_pid = fork();
    if (repo_pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(p[1], 1);
        close(p[0]);
        execl(prog.c_str(), "repotestd", "-f", fx.c_str(), "-l", log.c_str(), (char *)nullptr);
        _exit(127);
    }
    close(p[1]);
    char line[64] = "";
    FILE *in = fdopen(p[0], "r");
    const bool ok = in != nullptr && fgets(line, sizeof line, in) != nullptr && sscanf(line, "tcp %d", &repo_port) == 1;
    if (in != nullptr) fclose(in);
    return ok;
}

// One call over UDP and its results (after the accepted-reply header),
// or an empty vector.
std::vector<uint8_t> udp_call(int port, const std::vector<uint8_t> &msg)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in sin = rpcload_loopback(port);
    std::vector<uint8_t> out;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) == 0) {
        uint8_t buf[8192];
        for (int tries = 0; tries < 20 && out.empty(); tries++) {
            if (send(fd, msg.data(), msg.size(), 0) != (ssize_t)msg.size()) break;
            pollfd pfd{fd, POLLIN, 0};
            if (poll(&pfd, 1, 1000) != 1) continue;
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            // xid, REPLY, MSG_ACCEPTED, verifier (flavor, length 0), SUCCESS
            if (n >= 24 && buf[11] == 0 && buf[23] == 0) out.assign(buf + 24, buf + n);
        }
    }
    close(fd);
    return out;
}

uint32_t next_id = 1;

view_hdr_req_t header()
{
    view_hdr_req_t h{};
    h.time = (uint32_t)time(nullptr);
    h.xid = next_id++;
    tbs_str_to_uuid(BENCH_UUID, &h.view_uuid);
    return h;
}

// The view header's request id sits after the call header, the AUTH_UNIX
// credentials, the verifier and the request time.
size_t hdr_xid_offset() { return rpcload_unix_call(1, VIEW_PROGRAM, VIEW_VERSION, 107, 0, {}).size() + 4; }

std::vector<uint8_t> lookup_call(const char *name)
{
    view_lookup_req_t req{};
    req.hdr = header();
    req.dir = root_fh;
    req.name = const_cast<char *>(name);
    req.residual = const_cast<char *>("");
    return rpcload_unix_call(next_id++, VIEW_PROGRAM, VIEW_VERSION, 107, 0, rpcload_encode(xdr_view_lookup_req_t, &req));
}

// The status of one lookup.
int lookup_status(const char *name)
{
    const std::vector<uint8_t> res = udp_call(lensd.udp, lookup_call(name));
    if (res.size() < 8) return -1;
    uint32_t st;
    memcpy(&st, res.data() + 4, 4);
    return (int)ntohl(st);
}

bool get_root()
{
    view_replica_root_req_t req{};
    req.hdr = header();
    tbs_str_to_uuid(REPLICA, &req.replica_uuid);
    char host[256] = "localhost";
    gethostname(host, sizeof host);
    const std::string stg = site.dir + "/stg";
    req.host = host;
    req.host_path = const_cast<char *>(stg.c_str());
    req.residual = const_cast<char *>("");
    const std::vector<uint8_t> res = udp_call(
        lensd.udp, rpcload_unix_call(next_id++, VIEW_PROGRAM, VIEW_VERSION, 105, 0,
                                     rpcload_encode(xdr_view_replica_root_req_t, &req)));
    if (res.empty()) return false;
    view_getattr_reply_t rep{};
    XDR x;
    xdrmem_create(&x, (char *)res.data(), (u_int)res.size(), XDR_DECODE);
    const bool ok = xdr_view_getattr_reply_t(&x, &rep) && rep.hdr.status == 0;
    xdr_destroy(&x);
    root_fh = rep.file;
    return ok;
}

bool start_lensd()
{
    if (!benchview_make("lookup_bench", BENCH_UUID, &site)) return false;
    // The view database's dictionary comes from the build tree.
    setenv("VELLUMHOME", (rpcload_bin_dir() + "/..").c_str(), 1);
    if (!write_text(site.view + "/.new_db", "") || !write_text(site.view + "/.compiled_spec", compiled_spec()) ||
        !start_repo())
        return false;
    const int ufd = rpcload_bound(SOCK_DGRAM, &lensd.udp), tfd = rpcload_bound(SOCK_STREAM, &lensd.tcp);
    if (ufd < 0 || tfd < 0) return false;
    lensd.pid = rpcload_spawn("lensd", {"-lb_udp", std::to_string(ufd), "-lb_tcp", std::to_string(tfd), "-d", site.view},
                              {ufd, tfd});
    if (lensd.pid <= 0) return false;
    for (int i = 0; i < 100; i++) {
        if (get_root()) return true;
        usleep(50000);
    }
    return false;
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

// Cached lookups of one name against lensd, NULL calls to rpctestd and, to
// tell the dispatcher's share from the lookup's, contact calls to lensd: in
// alternating batches of BATCH calls whose order turns each round, so that
// all see the same load on this shared machine. arg: transport (0 TCP, 1 UDP).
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
        double secs;
    } series[3] = {{&lensd, lookup_call("file_0.c"), hdr_xid_offset(), 0},
                   {&testd, rpcload_null_call(TESTD_PROG, 1, 1), 0, 0},
                   {&lensd, contact_call(), hdr_xid_offset(), 0}};
    static uint32_t seq = 0x10000;
    int64_t rounds = 0;
    for (auto _ : state) {
        for (int k = 0; k < 3; k++) {
            series_t &x = series[(rounds + k) % 3];
            const auto t0 = std::chrono::steady_clock::now();
            const int n = udp ? rpcload_udp_calls(x.srv->udp, x.body, BATCH, rpcload_stamp_t{x.stamp_at, &seq})
                              : rpcload_tcp_calls(x.srv->tcp, x.body, BATCH, rpcload_stamp_t{x.stamp_at, &seq});
            x.secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (n != BATCH) state.SkipWithError("calls went unanswered");
        }
        rounds++;
    }
    const double calls = (double)rounds * BATCH;
    auto rate = [&](const series_t &x) { return x.secs > 0 ? calls / x.secs : 0; };
    state.counters["lookups_per_s"] = rate(series[0]);
    state.counters["rpctestd_nulls_per_s"] = rate(series[1]);
    state.counters["contacts_per_s"] = rate(series[2]);
    state.counters["ratio"] = series[0].secs > 0 ? series[1].secs / series[0].secs : 0;
    state.counters["contact_ratio"] = series[2].secs > 0 ? series[1].secs / series[2].secs : 0;
    state.SetLabel(udp ? "udp" : "tcp");
}

// Repository requests per uncached lookup of NAMES fresh names, by procedure.
void BM_UncachedLookupRepositoryCalls(benchmark::State &state)
{
    if (!ensure_servers()) {
        state.SkipWithError("servers did not start");
        return;
    }
    auto lines = [] {
        std::vector<std::string> out;
        std::ifstream in(repo_log());
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    };
    static int next_name = 1;
    std::map<int, int64_t> by_proc;
    int64_t looked_up = 0;
    for (auto _ : state) {
        const size_t from = lines().size();
        for (int i = 0; i < NAMES && next_name <= NAMES; i++, next_name++) {
            const std::string name = "file_" + std::to_string(next_name) + ".c";
            if (lookup_status(name.c_str()) != 0) state.SkipWithError("a lookup failed");
            looked_up++;
        }
        const std::vector<std::string> after = lines();
        for (size_t i = from; i < after.size(); i++) {
            int seq = 0, proc = 0;
            if (sscanf(after[i].c_str(), "%d proc=%d", &seq, &proc) == 2) by_proc[proc]++;
        }
    }
    int64_t calls = 0, validation = 0;
    for (const auto &[proc, n] : by_proc) (proc == 83 || proc == 19 || proc == 28 ? validation : calls) += n;
    const double per = looked_up > 0 ? (double)calls / (double)looked_up : 0;
    state.counters["repo_calls_per_lookup"] = per;
    state.counters["proc52"] = (double)by_proc[52];
    state.counters["validation_calls"] = (double)validation;
    state.counters["names"] = (double)looked_up;
    std::string label;
    for (const auto &[proc, n] : by_proc) label += std::to_string(proc) + ":" + std::to_string(n) + " ";
    state.SetLabel(label);
}

} // namespace

BENCHMARK(BM_CachedLookup)->ArgName("udp")->Arg(0)->Arg(1)->Iterations(40)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_UncachedLookupRepositoryCalls)->Iterations(1)->Unit(benchmark::kMillisecond);
