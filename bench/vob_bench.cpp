// Repository calls per second against the repository test double on
// loopback: vob_branch_get_ver (one version looked up) and
// vob_nsdir_next_entries (100 directory entries a call), beside NULL calls
// through the same handle's client in the same run. The replica is opened
// as lensd opens one (registry, broker, contact, registration); the double
// keeps no request log. The three kinds take turns in batches of 200 calls,
// the order rotating every turn, so that all see the same machine; the
// counters are each kind's calls per second over its own time, and the
// ratios of the two wrappers' rates to the NULL rate.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "bench/rpc_load.h"
#include "lib/vob/vob_client.h"

namespace {

constexpr const char *UUID = "5e6f7a8b.9cadbecf.d0e1.f2:03:14:25:36:48";
constexpr const char *FAMILY = "aaaaaaaa.bbbbcccc.dddd.ee:ee:ee:ee:ee:ee";
constexpr int BATCH = 200;
constexpr int ENTRIES = 100;

struct site_t {
    std::string dir;
    pid_t pid = -1;
    vob_vob_h_t *handle = nullptr;
    bool ok = false;
};

std::string oid(int n)
{
    char buf[64];
    snprintf(buf, sizeof buf, "00000000.00000000.0000.00:00:00:00:%02x:%02x", n >> 8, n & 0xff);
    return buf;
}

void stop_site(site_t *s)
{
    if (s->handle != nullptr)
        (void)vob_ob_destroy_handle(&s->handle);
    if (s->pid > 0) {
        kill(s->pid, SIGKILL);
        waitpid(s->pid, nullptr, 0);
        s->pid = -1;
    }
    if (!s->dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(s->dir, ec);
    }
}

// A host-data directory, the double on a replica with a branch of versions
// and a directory version of ENTRIES entries, and the replica opened.
site_t *site()
{
    static site_t s;
    static bool made = false;
    if (made)
        return &s;
    made = true;
    char tmpl[] = "/tmp/vob_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return &s;
    s.dir = tmpl;
    const std::string host = s.dir + "/hostdata";
    if (mkdir(host.c_str(), 0755) != 0 || mkdir((s.dir + "/stg").c_str(), 0755) != 0)
        return &s;
    setenv("VLM_HOSTDATA_DIR", host.c_str(), 1);
    std::string f = std::string("replica bench uuid=") + UUID + " family=" + FAMILY + " tag=/vobs/bench stg=stg\n";
    f += "elem 10 mtype=2 oid=" + oid(10) + " main=11\nbranch 11 oid=" + oid(11) + " elem=10 type=3\n";
    for (int num = 0; num < 20; num++)
        f += "ver " + std::to_string(100 + num) + " oid=" + oid(100 + num) + " branch=11 num=" + std::to_string(num) + "\n";
    for (int i = 0; i < ENTRIES; i++)
        f += "entry 50 file_" + std::to_string(i) + ".c " + std::to_string(1000 + i) + "\n";
    FILE *out = fopen((s.dir + "/fixture").c_str(), "w");
    if (out == nullptr)
        return &s;
    fputs(f.c_str(), out);
    fclose(out);

    int p[2];
    if (pipe(p) != 0)
        return &s;
    const std::string prog = rpcload_bin_dir() + "/repotestd";
    const std::string fixture = s.dir + "/fixture";
    s.pid = fork();
    if (s.pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(p[1], 1);
        close(p[0]);
        execl(prog.c_str(), "repotestd", "-f", fixture.c_str(), (char *)nullptr);
        _exit(127);
    }
    close(p[1]);
    char line[64] = "";
    FILE *in = fdopen(p[0], "r");
    const bool started = in != nullptr && fgets(line, sizeof line, in) != nullptr && strncmp(line, "tcp ", 4) == 0;
    if (in != nullptr)
        fclose(in);
    if (!started)
        return &s;
    tbs_uuid_t u{};
    tbs_oid_t family{};
    tbs_str_to_uuid(UUID, &u);
    tbs_str_to_oid(FAMILY, &family);
    s.ok = vob_ob_register_replica(&u, &family, nullptr, nullptr, 0, &s.handle) == 0;
    atexit([] { stop_site(&s); });
    return &s;
}

bool null_call(vob_vob_h_t *h)
{
    const auto xvoid = (xdrproc_t)(void (*)(void))xdr_void;
    return ks_clnt_call(h->clnt, 0, xvoid, nullptr, xvoid, nullptr, vobrpc_timeout) == RPC_SUCCESS;
}

bool get_ver(vob_vob_h_t *h, int i)
{
    vob_dbid_t ver = 0;
    return vob_branch_get_ver(h, 11, i % 20, &ver) == 0 && ver == (vob_dbid_t)(100 + i % 20);
}

bool next_entries(vob_vob_h_t *h)
{
    static char names[4096];
    static vob_nsdir_entry_t entries[ENTRIES];
    int count = 0, end = 0;
    return vob_nsdir_next_entries(h, 50, 2, names, sizeof names, entries, ENTRIES, &count, &end) == 0 &&
           count == ENTRIES && end == 1;
}

void BM_VobCalls(benchmark::State &state)
{
    site_t *s = site();
    if (!s->ok) {
        state.SkipWithError("the repository test double did not start or the replica did not open");
        return;
    }
    using clock = std::chrono::steady_clock;
    double seconds[3] = {0, 0, 0};
    long calls[3] = {0, 0, 0};
    int turn = 0;
    for (auto _ : state) {
        for (int k = 0; k < 3; k++) {
            const int kind = (k + turn) % 3;
            const auto t0 = clock::now();
            for (int i = 0; i < BATCH; i++) {
                const bool ok = kind == 0 ? null_call(s->handle) : kind == 1 ? get_ver(s->handle, i) : next_entries(s->handle);
                if (!ok) {
                    state.SkipWithError("a call failed");
                    return;
                }
            }
            seconds[kind] += std::chrono::duration<double>(clock::now() - t0).count();
            calls[kind] += BATCH;
        }
        turn++;
    }
    const double null_rate = (double)calls[0] / seconds[0];
    const double ver_rate = (double)calls[1] / seconds[1];
    const double dir_rate = (double)calls[2] / seconds[2];
    state.counters["null/s"] = null_rate;
    state.counters["get_ver/s"] = ver_rate;
    state.counters["next_entries/s"] = dir_rate;
    state.counters["get_ver:null"] = ver_rate / null_rate;
    state.counters["next_entries:null"] = dir_rate / null_rate;
}
BENCHMARK(BM_VobCalls)->Iterations(10)->Repetitions(5)->Unit(benchmark::kMillisecond);

} // namespace
