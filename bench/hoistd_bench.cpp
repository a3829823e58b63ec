// Copy throughput of the promote server on loopback beside cp of the same
// file in the same run: a sample view holding 4 KiB, 1 MiB and 256 MiB
// files (read once first, so the page cache is warm), a repository storage
// registered for a replica, and bin/hoistd serving the view. Each iteration
// empties the two destinations, then copies the file with /bin/cp (a new
// process, as a user runs it) and through one copy request to hoistd, in
// turns so that neither always goes first. The benchmark's time is hoistd's;
// the counters give both rates and cp's time over hoistd's ("ratio", above
// 1 when hoistd is faster).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/bench_view.h"
#include "bench/rpc_load.h"
#include "lib/promote/xdr_promote.h"

extern char **environ;

namespace {

constexpr const char *BENCH_UUID = "6a7b8c9d.aebfc0d1.e2f3.04:15:26:37:48:59";
constexpr const char *REPLICA = "7b8c9dae.bfc0d1e2.f304.15:26:37:48:59:6a";
constexpr size_t SIZES[] = {4u << 10, 1u << 20, 256u << 20};

benchview_t site;
rpcload_server_t hoistd;
std::string vob;
int conn = -1;
uint32_t xid = 1;

void stop_all()
{
    if (conn >= 0) close(conn);
    rpcload_stop(&hoistd);
    benchview_remove(site);
}

std::string src_name(size_t size) { return std::string("do/f").append(std::to_string(size)); }

// A file of size bytes of varied data, read back once to warm the cache.
bool make_source(const std::string &path, size_t size)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    std::vector<uint32_t> block(1 << 18);
    uint32_t x = 2463534242u;
    for (size_t done = 0; done < size;) {
        for (uint32_t &v : block) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            v = x;
        }
        const size_t n = std::min(size - done, block.size() * 4);
        if (write(fd, block.data(), n) != (ssize_t)n) return false;
        done += n;
    }
    close(fd);
    std::vector<char> buf(1 << 20);
    const int in = open(path.c_str(), O_RDONLY);
    while (read(in, buf.data(), buf.size()) > 0) {
    }
    close(in);
    return true;
}

bool empty_file(const std::string &path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// The view with its files, the repository storage and its tag record, and
// hoistd on a handed-over socket; a connection to it (from a privileged port
// when root, so that the caller counts as root).
bool start()
{
    if (!benchview_make("hoistd_bench", BENCH_UUID, &site)) return false;
    mkdir((site.view + "/do").c_str(), 0755);
    vob = site.dir + "/vob";
    mkdir(vob.c_str(), 0755);
    FILE *f = fopen((vob + "/replica_uuid").c_str(), "w");
    if (f == nullptr) return false;
    fprintf(f, "%s\n", REPLICA);
    fclose(f);
    tbs_uuid_t r{};
    tbs_str_to_uuid(REPLICA, &r);
    const char *tag[] = {vob.c_str(), "", nullptr};
    if (rgy_put_record(RGY_CLASS_VOB_TAG, &r, tag) != 0) return false;
    for (size_t size : SIZES)
        if (!make_source(site.view + "/" + src_name(size), size)) return false;

    const int tfd = rpcload_bound(SOCK_STREAM, &hoistd.tcp);
    if (tfd < 0) return false;
    hoistd.pid = rpcload_spawn("hoistd", {"-lb_tcp", std::to_string(tfd), "-d", site.view}, {tfd});
    if (hoistd.pid < 0) return false;
    for (int i = 0; i < 100 && conn < 0; i++) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        bool bound = geteuid() != 0;
        for (int p = 1023; !bound && p >= 600; p--) {
            const sockaddr_in local = rpcload_loopback(p);
            bound = bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) == 0;
        }
        const sockaddr_in sin = rpcload_loopback(hoistd.tcp);
        if (bound && connect(fd, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) == 0) {
            conn = fd;
        } else {
            close(fd);
            usleep(50000);
        }
    }
    return conn >= 0;
}

bool ensure_started()
{
    static const bool ok = [] {
        signal(SIGPIPE, SIG_IGN);
        atexit(stop_all);
        return start();
    }();
    return ok;
}

// One copy request: the reply's status, or -1 when there was none.
int copy_call(const std::string &src, const std::string &dest)
{
    promote_copy_do_req_t req{};
    req.hdr = promote_hdr_req_t{(uint32_t)time(nullptr), xid};
    req.src = const_cast<char *>(src.c_str());
    tbs_str_to_uuid(REPLICA, &req.replica_uuid);
    req.dest = const_cast<char *>(dest.c_str());
    const std::vector<uint8_t> body = rpcload_unix_call(xid++, PROMOTE_PROGRAM, PROMOTE_VERSION, PROMOTE_PROC_COPY_DO,
                                                        (uint32_t)geteuid(), rpcload_encode(xdr_promote_copy_do_req_t, &req));
    std::vector<uint8_t> rec(4);
    const uint32_t mark = htonl(0x80000000u | (uint32_t)body.size());
    memcpy(rec.data(), &mark, 4);
    rec.insert(rec.end(), body.begin(), body.end());
    if (write(conn, rec.data(), rec.size()) != (ssize_t)rec.size()) return -1;
    // The reply: record mark, xid, REPLY, accepted, verifier, SUCCESS, then request id and status.
    uint8_t buf[64];
    size_t got = 0;
    while (got < 36) {
        const ssize_t n = read(conn, buf + got, sizeof buf - got);
        if (n <= 0) return -1;
        got += (size_t)n;
    }
    uint32_t st;
    memcpy(&st, buf + 32, 4);
    return (int)ntohl(st);
}

bool run_cp(const std::string &src, const std::string &dest)
{
    const char *argv[] = {"cp", src.c_str(), dest.c_str(), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, "/bin/cp", nullptr, nullptr, const_cast<char **>(argv), environ) != 0) return false;
    int st = 0;
    return waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// arg: the file size in bytes.
void BM_CopyBesideCp(benchmark::State &state)
{
    if (!ensure_started()) {
        state.SkipWithError("hoistd did not start");
        return;
    }
    const size_t size = (size_t)state.range(0);
    const std::string src = src_name(size);
    const std::string dest_h = std::string("h").append(std::to_string(size));
    const std::string dest_c = vob + "/c" + std::to_string(size);
    double t_hoistd = 0, t_cp = 0;
    bool cp_first = false;
    for (auto _ : state) {
        if (!empty_file(vob + "/" + dest_h) || !empty_file(dest_c)) {
            state.SkipWithError("destinations cannot be emptied");
            break;
        }
        double h = 0, c = 0;
        for (int turn = 0; turn < 2; turn++) {
            const auto t0 = std::chrono::steady_clock::now();
            if ((turn == 0) == cp_first) {
                if (copy_call(src, dest_h) != 0) state.SkipWithError("copy request failed");
                h = seconds_since(t0);
            } else {
                if (!run_cp(site.view + "/" + src, dest_c)) state.SkipWithError("cp failed");
                c = seconds_since(t0);
            }
        }
        cp_first = !cp_first;
        state.SetIterationTime(h);
        t_hoistd += h;
        t_cp += c;
    }
    const double bytes = (double)size * (double)state.iterations();
    state.SetBytesProcessed((int64_t)bytes);
    state.counters["hoistd_MiBps"] = bytes / t_hoistd / (1 << 20);
    state.counters["cp_MiBps"] = bytes / t_cp / (1 << 20);
    state.counters["ratio"] = t_cp / t_hoistd;
}

} // namespace

BENCHMARK(BM_CopyBesideCp)
    ->ArgName("bytes")
    ->Arg(4 << 10)
    ->Arg(1 << 20)
    ->Arg(256 << 20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
