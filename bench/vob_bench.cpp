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

#include <string>

#include "bench/bench_support.h"
#include "bench/rpc_load.h"
#include "lib/vob/vob_client.h"

namespace {

constexpr const char *UUID = "5e6f7a8b.9cadbecf.d0e1.f2:03:14:25:36:48";
constexpr const char *FAMILY = "aaaaaaaa.bbbbcccc.dddd.ee:ee:ee:ee:ee:ee";
constexpr int BATCH = 200;
constexpr int ENTRIES = 100;

struct site_t {
    std::string dir;
    rpcload_server_t repo;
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
    rpcload_stop(&s->repo);
    bench::remove_dir(s->dir);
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
    s.dir = bench::fresh_dir();
    if (s.dir.empty())
        return &s;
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
    const std::string fixture = s.dir + "/fixture";
    if (!bench::write_text(fixture, f) || !rpcload_start_repotestd(fixture, "", &s.repo))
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
    double seconds[3] = {0, 0, 0};
    int64_t rounds = 0;
    const auto batch = [&](int kind) {
        for (int i = 0; i < BATCH; i++) {
            const bool ok = kind == 0   ? null_call(s->handle)
                            : kind == 1 ? get_ver(s->handle, i)
                                        : next_entries(s->handle);
            if (!ok)
                return false;
        }
        return true;
    };
    if (!bench::take_turns(state, 3, seconds, batch, "a call failed", &rounds))
        return;
    const double calls = (double)rounds * BATCH;
    const double null_rate = calls / seconds[0];
    const double ver_rate = calls / seconds[1];
    const double dir_rate = calls / seconds[2];
    state.counters["null/s"] = null_rate;
    state.counters["get_ver/s"] = ver_rate;
    state.counters["next_entries/s"] = dir_rate;
    state.counters["get_ver:null"] = ver_rate / null_rate;
    state.counters["next_entries:null"] = dir_rate / null_rate;
}
BENCHMARK(BM_VobCalls)->Iterations(10)->Repetitions(5)->Unit(benchmark::kMillisecond);

} // namespace
