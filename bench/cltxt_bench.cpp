// Cleartext construction beside cp: a version of 4 KiB, 1 MiB or 64 MiB
// built by a type manager that runs cp, (a) directly in storage, (b)
// formatted for text mode 1 (through a local plain cleartext) and (c)
// through the storage file server (source fetched, cleartext stored), each
// beside `cp` of the same file run as a process. The four kinds take turns,
// the order rotating every round, so that all see the same machine; each
// round's cleartexts are removed before the next. The counters are each
// kind's mean time and cp's time over it (above 1: faster than cp).
//
// Two replicas of the repository test double (no request log): one on this
// host, one on another host name, so that its storage goes through the
// file-server stand-in.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "bench/bench_support.h"
#include "bench/rpc_load.h"
#include "lib/vob/vob_client.h"
#include "lib/vob/vob_cltxt.h"

extern char **environ;

namespace {

constexpr const char *UUID_DIRECT = "5e6f7a8b.9cadbecf.d0e1.f2:03:14:25:36:51";
constexpr const char *UUID_VLFS = "5e6f7a8b.9cadbecf.d0e1.f2:03:14:25:36:52";
constexpr const char *FAMILY = "aaaaaaaa.bbbbcccc.dddd.ee:ee:ee:ee:ee:ee";
constexpr int SIZES[] = {4096, 1 << 20, 64 << 20};

struct site_t {
    std::string dir;
    rpcload_server_t repo;
    vob_vob_h_t *direct = nullptr;
    vob_vob_h_t *vlfs = nullptr;
    credutl_whole_credentials_t creds{};
    bool ok = false;
};

std::string oid(int n)
{
    char buf[64];
    snprintf(buf, sizeof buf, "00000000.00000000.0000.00:00:00:00:%02x:%02x", n >> 8, n & 0xff);
    return buf;
}

// size bytes of text lines of 64 bytes.
bool write_version(const std::string &path, int size)
{
    std::string line(63, 'x');
    line += '\n';
    std::string text;
    text.reserve((size_t)size);
    while ((int)text.size() < size)
        text += line;
    text.resize((size_t)size);
    return bench::write_text(path, text);
}

void stop_site(site_t *s)
{
    if (s->direct != nullptr)
        (void)vob_ob_destroy_handle(&s->direct);
    if (s->vlfs != nullptr)
        (void)vob_ob_destroy_handle(&s->vlfs);
    rpcload_stop(&s->repo);
    bench::remove_dir(s->dir);
}

// Version 30 + i holds SIZES[i] bytes in both replicas' storage.
std::string replica(const char *name, const char *uuid, const std::string &extra)
{
    std::string f = std::string("replica ") + name + " uuid=" + uuid + " family=" + FAMILY + " tag=/vobs/" + name +
                    " stg=" + name + extra + "\n";
    f += "pool src kind=source\npool ct kind=cleartext\n";
    f += "obj 50 mtype=13 oid=" + oid(50) + " mgr=cp_mgr text=1\n";
    for (int i = 0; i < 3; i++) {
        const std::string n = std::to_string(i);
        f += "elem 1" + n + " mtype=5 oid=" + oid(10 + i) + " main=2" + n + " eltype=50\n";
        f += "branch 2" + n + " oid=" + oid(20 + i) + " elem=1" + n + " type=90\n";
        f += "ver 3" + n + " oid=" + oid(30 + i) + " branch=2" + n + " num=1 mtype=8 data=src/c3" + n + "\n";
        // The formatted kind's own version, on the same data, so that it never finds the plain cleartext made.
        f += "ver 4" + n + " oid=" + oid(40 + i) + " branch=2" + n + " num=2 mtype=8 data=src/c3" + n + "\n";
    }
    return f;
}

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
    atexit([] { stop_site(&s); });
    const std::string host = s.dir + "/hostdata", home = s.dir + "/home", tmp = s.dir + "/tmp";
    for (const std::string &d : {host, home, home + "/lib", home + "/lib/mgrs", tmp, s.dir + "/direct",
                                 s.dir + "/direct/src", s.dir + "/direct/ct", s.dir + "/remote", s.dir + "/remote/src",
                                 s.dir + "/remote/ct"})
        if (mkdir(d.c_str(), 0755) != 0)
            return &s;
    setenv("VLM_HOSTDATA_DIR", host.c_str(), 1);
    setenv("VELLUMHOME", home.c_str(), 1);
    setenv("TMPDIR", tmp.c_str(), 1);
    const std::string mgr = home + "/lib/mgrs/cp_mgr";
    if (!bench::write_text(mgr, "#!/bin/sh\ncp \"$2\" \"$3\" || exit 1\nexit 102\n") || chmod(mgr.c_str(), 0755) != 0)
        return &s;
    for (int i = 0; i < 3; i++)
        for (const char *r : {"direct", "remote"})
            if (!write_version(s.dir + "/" + r + "/src/c3" + std::to_string(i), SIZES[i]))
                return &s;
    const std::string fixture = s.dir + "/fixture";
    if (!bench::write_text(fixture, replica("direct", UUID_DIRECT, "") +
                                 replica("remote", UUID_VLFS, " host=elsewhere.invalid")))
        return &s;
    if (!rpcload_start_repotestd(fixture, "", &s.repo))
        return &s;
    tbs_uuid_t u{};
    tbs_oid_t family{};
    tbs_str_to_oid(FAMILY, &family);
    tbs_str_to_uuid(UUID_DIRECT, &u);
    s.ok = vob_ob_register_replica(&u, &family, nullptr, nullptr, 0, &s.direct) == 0;
    tbs_str_to_uuid(UUID_VLFS, &u);
    s.ok = s.ok && vob_ob_register_replica(&u, &family, nullptr, nullptr, 0, &s.vlfs) == 0;
    s.ok = s.ok && credutl_get_whole_credentials(&s.creds) == 0;
    return &s;
}

// cp of the version's source into the cleartext pool, as a process.
bool run_cp(const site_t &s, int i)
{
    const std::string src = s.dir + "/direct/src/c3" + std::to_string(i);
    const std::string dst = s.dir + "/direct/ct/cp";
    char *argv[] = {const_cast<char *>("cp"), const_cast<char *>(src.c_str()), const_cast<char *>(dst.c_str()),
                    nullptr};
    pid_t pid = -1;
    int status = 0;
    return posix_spawn(&pid, "/bin/cp", nullptr, nullptr, argv, environ) == 0 && waitpid(pid, &status, 0) == pid &&
           WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One construction of kind 1 (direct), 2 (formatted, mode 1) or 3 (file server).
bool build(site_t &s, int kind, int i)
{
    vob_vob_h_t *h = kind == 3 ? s.vlfs : s.direct;
    const int ver = (kind == 2 ? 40 : 30) + i;
    const tbs_oid_t o = [&] {
        tbs_oid_t x{};
        tbs_str_to_oid(oid(ver).c_str(), &x);
        return x;
    }();
    char path[1024];
    return vob_ver_construct_cltxt(h, (vob_dbid_t)ver, &o, (vob_dbid_t)(10 + i), &s.creds, kind == 2 ? 1 : 0,
                                   sizeof path, path) == 0;
}

// The round's results go: the next round builds them again.
void clear_round(const site_t &s, int i)
{
    const std::string v = "/ct/V3" + std::to_string(i);
    const std::string f = "/ct/V4" + std::to_string(i) + ".insert_cr";
    for (const std::string &p : {s.dir + "/direct/ct/cp", s.dir + "/direct" + v, s.dir + "/direct" + f,
                                 s.dir + "/remote" + v})
        (void)unlink(p.c_str());
}

void BM_Cltxt(benchmark::State &state)
{
    site_t *s = site();
    if (!s->ok) {
        state.SkipWithError("the repository test double did not start or a replica did not open");
        return;
    }
    const int i = (int)state.range(0);
    double seconds[4] = {0, 0, 0, 0};
    int64_t rounds = 0;
    clear_round(*s, i);
    const auto one = [&](int kind) { return kind == 0 ? run_cp(*s, i) : build(*s, kind, i); };
    if (!bench::take_turns(state, 4, seconds, one, "a construction failed", &rounds, [&] { clear_round(*s, i); }))
        return;
    const char *names[] = {"cp_ms", "direct_ms", "formatted_ms", "vlfs_ms"};
    for (int k = 0; k < 4; k++)
        state.counters[names[k]] = seconds[k] * 1000.0 / (double)rounds;
    state.counters["direct:cp"] = seconds[0] / seconds[1];
    state.counters["formatted:cp"] = seconds[0] / seconds[2];
    state.counters["vlfs:cp"] = seconds[0] / seconds[3];
    state.SetLabel(std::to_string(SIZES[i]) + " bytes");
}
BENCHMARK(BM_Cltxt)->Arg(0)->Iterations(60)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cltxt)->Arg(1)->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cltxt)->Arg(2)->Iterations(8)->Unit(benchmark::kMillisecond);

} // namespace
