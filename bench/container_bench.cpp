// Container procedures against the view server on loopback, beside the
// NULL procedure of testbin/rpctestd in the same run: procedure 25 making a new
// file container each call and procedure 98 examining one, one client over
// TCP calling in turn (AUTH_UNIX as the view's owner), in alternating batches whose
// order turns each round, so that all see the same load on this shared
// machine.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/bench_view.h"
#include "bench/rpc_load.h"
#include "lib/view/view_xdr.h"

namespace {

constexpr const char *BENCH_UUID = "7f8091a2.b3c4d5e6.f708.19:2a:3b:4c:5d:6e";
constexpr uint32_t TESTD_PROG = 0x20000101;
constexpr int BATCH = 2000;
// The name procedure 25 makes: the counter's 8 hex digits replace the zeros.
constexpr const char *NEW_NAME = ".s/00001/c00000000";
constexpr const char *EXAMINED = ".s/00002/examined";
// The view's owner, whom lensd becomes and the client claims to be: a root
// claim counts only from a reserved port, which these clients do not use.
constexpr uint32_t OWNER = 4321;

rpcload_server_t lensd, testd;
benchview_t site;

void stop_servers()
{
    rpcload_stop(&lensd);
    rpcload_stop(&testd);
    benchview_remove(site);
}

uint32_t next_id = 1;

view_hdr_req_t header() { return benchview_header(BENCH_UUID, &next_id); }

size_t hdr_xid_offset() { return benchview_hdr_xid_offset(25, OWNER); }

std::vector<uint8_t> create_call(const char *path)
{
    return rpcload_unix_call(next_id++, VIEW_PROGRAM, VIEW_VERSION, 25, OWNER,
                             benchview_container_create_args(header(), path));
}

std::vector<uint8_t> fstat_call(const char *path)
{
    return rpcload_unix_call(next_id++, VIEW_PROGRAM, VIEW_VERSION, 98, OWNER,
                             benchview_container_path_args(header(), path));
}

// One TCP call's reply status in the view header (after the record marker,
// the accepted-reply header and the header's first word), or -1.
int status_of(const std::vector<uint8_t> &call)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in sin = rpcload_loopback(lensd.tcp);
    int st = -1;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) == 0) {
        const std::vector<uint8_t> rec = rpcload_record(call);
        uint8_t buf[512];
        size_t got = 0;
        if (write(fd, rec.data(), rec.size()) == (ssize_t)rec.size()) {
            pollfd pfd{fd, POLLIN, 0};
            ssize_t n;
            while (got < 36 && poll(&pfd, 1, 2000) == 1 && (n = read(fd, buf + got, sizeof buf - got)) > 0)
                got += (size_t)n;
        }
        // marker, xid, REPLY, MSG_ACCEPTED, verifier (2 words), SUCCESS, header word, status
        if (got >= 36 && buf[27] == 0) {
            uint32_t v;
            memcpy(&v, buf + 32, 4);
            st = (int)ntohl(v);
        }
    }
    close(fd);
    return st;
}

bool start_lensd()
{
    if (!benchview_make("container_bench", BENCH_UUID, &site) || !benchview_new_db(site, "")) return false;
    // lensd, started as root, becomes the storage directory's owner; the
    // broker records and the log are written as that user.
    const std::string own = "chown -R " + std::to_string(OWNER) + ":" + std::to_string(OWNER) + " '" + site.view + "'";
    if (system(own.c_str()) != 0 || chmod(site.dir.c_str(), 0755) != 0) return false;
    for (const char *d : {"/locbroker", "/log"})
        if (mkdir((site.hostdata + d).c_str(), 01777) != 0 || chmod((site.hostdata + d).c_str(), 01777) != 0)
            return false;
    if (!benchview_start_lensd(&lensd, {"-d", site.view})) return false;
    int st = -1;
    if (bench::wait_for(100, [&] { return (st = status_of(create_call(EXAMINED))) == 0; })) return true;
    fprintf(stderr, "lensd answered procedure 25 with %d\n", st);
    return false;
}

bool ensure_servers()
{
    static const bool ok = [] {
        signal(SIGPIPE, SIG_IGN);
        atexit(stop_servers);
        return start_lensd() && rpcload_start_rpctestd(&testd) && status_of(fstat_call(EXAMINED)) == 0;
    }();
    return ok;
}

// A fresh RPC id and view-header id for every call and, for procedure 25,
// a fresh container name from the same counter.
struct stamp_t {
    size_t hdr_at;
    size_t name_at; // 0: no name to change
    uint32_t *seq;
    void operator()(uint8_t *call) const
    {
        const uint32_t v = htonl(++*seq);
        memcpy(call, &v, 4);
        memcpy(call + hdr_at, &v, 4);
        if (name_at != 0) {
            char hex[9];
            snprintf(hex, sizeof hex, "%08x", *seq);
            memcpy(call + name_at, hex, 8);
        }
    }
};

size_t count_entries(const std::string &dir)
{
    size_t n = 0;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return 0;
    while (const dirent *e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

void BM_Containers(benchmark::State &state)
{
    if (!ensure_servers()) {
        state.SkipWithError("servers did not start");
        return;
    }
    std::vector<uint8_t> create = create_call(NEW_NAME);
    const std::string zeros = "c00000000";
    const auto at = std::search(create.begin(), create.end(), zeros.begin(), zeros.end());
    struct series_t {
        const rpcload_server_t *srv;
        std::vector<uint8_t> body;
        size_t hdr_at, name_at;
    } series[3] = {{&lensd, create, hdr_xid_offset(), (size_t)(at - create.begin()) + 1},
                   {&lensd, fstat_call(EXAMINED), hdr_xid_offset(), 0},
                   {&testd, rpcload_null_call(TESTD_PROG, 1, 1), 0, 0}};
    static uint32_t seq = 0x10000;
    const size_t before = count_entries(site.view + "/.s/00001");
    double secs[3] = {0, 0, 0};
    int64_t rounds = 0;
    const auto batch = [&](int kind) {
        const series_t &x = series[kind];
        return (x.hdr_at != 0 ? rpcload_tcp_calls(x.srv->tcp, x.body, BATCH, stamp_t{x.hdr_at, x.name_at, &seq})
                              : rpcload_tcp_calls(x.srv->tcp, x.body, BATCH, rpcload_stamp_t{0, &seq})) == BATCH;
    };
    if (!bench::take_turns(state, 3, secs, batch, "calls went unanswered", &rounds)) return;
    const double calls = (double)rounds * BATCH;
    // Every create made its container (a refused one answers too).
    if (count_entries(site.view + "/.s/00001") - before != (size_t)calls)
        state.SkipWithError("not every create made a container");
    state.counters["creates_per_s"] = bench::ratio(calls, secs[0]);
    state.counters["fstats_per_s"] = bench::ratio(calls, secs[1]);
    state.counters["rpctestd_nulls_per_s"] = bench::ratio(calls, secs[2]);
    state.counters["create_ratio"] = bench::ratio(secs[2], secs[0]);
    state.counters["fstat_ratio"] = bench::ratio(secs[2], secs[1]);
    state.SetLabel("tcp");
}

} // namespace

BENCHMARK(BM_Containers)->Iterations(20)->Unit(benchmark::kMillisecond);
