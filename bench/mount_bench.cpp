// A user's day through a mounted view beside the limits of a FUSE mount:
// one deterministic source tree (4,500 files in some 300 directories,
// sizes like a source tree's), made once as a tar file, is unpacked,
// listed, put under git, built and removed
//   - in a plain directory (context),
//   - through the floor: a FUSE file system that answers every request
//     from memory (bench/fuse_floor.h, libfuse's low-level API, its
//     single-threaded loop, one request read and one reply written a
//     request), forked from this program,
//   - through a bindfs mount of a plain directory: the anchor, Debian's
//     bindfs run as its users run it, `bindfs SRC MNT` with its defaults
//     (single-threaded, libfuse's high-level API),
//   - through `lensmount VIEW-TAG MNT` with its defaults, bin/lensd serving
//     the view (its default cache) and testbin/repotestd its repository; the
//     tree goes into a view-private directory of the repository's root.
//     VLM_BENCH_LENSMOUNT_OPTIONS, when set, is given to lensmount as -o
//     (other lifetimes, or "debug" to see the requests).
// The sides take turns, the order turning each round, so that all see the
// same load. A round of a side: `tar x`, `find`, `ls -lR`, `stat` of every
// file (xargs), `git init` (untimed), `git add -A`, `git commit` (untimed),
// `git status` once untimed and once timed (warm), then on a fresh mount of
// the same tree (bindfs and lensmount unmounted and mounted again) once
// more (cold), `make -j4` (a copy of each .c and .cpp file made by cp, as a
// build's steps), a large file written and read back with `dd` (1 GiB, or
// VLM_BENCH_MOUNT_BIG_MIB), and `rm -rf`; every command a new process as a
// user runs it, its output checked.
//
// Three loads, each its own benchmark (BM_Mount/quiet, /loaded, /heavy;
// --benchmark_filter picks): quiet adds nothing to what the machine runs;
// loaded adds, for the whole of its rounds, two busy processes on every
// core and two writers, each writing a 256 MiB file into this benchmark's
// scratch directory (the disk of the mounts' sources), syncing it,
// removing it and starting again; heavy adds four busy processes on every
// core and the same two writers. The load average is printed with each.
//
// Reported per load, as Markdown tables to paste: per operation and side
// the median wall time, the per-round ratios of lensmount to bindfs and
// to the floor and of the floor to bindfs (median and range), the CPU of
// command, daemon and lensd against bindfs's; the view calls (lensd's
// statistics, SIGHUP before and after) a file (for `rm -rf`, a name it
// removes: git's objects and make's outputs double the tree); the CPU and the system
// calls of lensmount and of lensd a view call, and the floor's requests,
// its CPU and system calls a request. System calls are counted with
// `perf stat` (raw_syscalls:sys_enter, every FUSE daemon and lensd alike,
// without stopping them); without perf those columns say so.
// Five rounds, or VLM_BENCH_MOUNT_ROUNDS.
// Skips with a message where /dev/fuse, bindfs or bin/lensmount is missing
// (the sides that can run still run). Every mount is unmounted and every
// process stopped on every path, SIGINT and SIGTERM included.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/bench_view.h"
#include "bench/fuse_floor.h"
#include "bench/rpc_load.h"

namespace {

constexpr const char *BENCH_UUID = "71b0c1d2.e3f40516.2738.49:5a:6b:7c:8d:9e";
constexpr const char *REPLICA = "71b11111.22223333.4444.55:55:55:55:55:71";
constexpr const char *FAMILY = "71baaaaa.bbbbcccc.dddd.ee:ee:ee:ee:ee:71";
constexpr const char *VIEW_TAG = "bench_view"; // the tag benchview_make registers
constexpr const char *REPO_PATH = "/vobs/a";   // the fixture's repository tag
constexpr int FILES = 4500;
constexpr int DIRS = 300;
constexpr int MAX_DEPTH = 5;

enum side_e { PLAIN, FLOOR, BINDFS, LENS, NSIDES };
const char *const SIDE_NAMES[NSIDES] = {"plain", "floor", "bindfs", "lensmount"};

enum op_e { TAR_X, FIND, LS_LR, STAT, GIT_ADD, STATUS_WARM, STATUS_COLD, MAKE, WRITE_BIG, READ_BIG, RM_RF, NOPS };
const char *const OP_NAMES[NOPS] = {"`tar x`",         "`find`",        "`ls -lR`",           "`stat` of every file",
                                    "`git add -A`",    "warm `git status`", "cold `git status`", "`make -j4`",
                                    "large write",     "large read",    "`rm -rf`"};
const char *const OP_KEYS[NOPS] = {"tar_x",      "find",      "ls_lR", "stat",      "git_add", "status_warm",
                                   "status_cold", "make_j4", "write", "read", "rm_rf"};
// The most lensmount may take, as a multiple of bindfs's time.
constexpr double TARGETS[NOPS] = {2, 2, 1, 1, 2, 1.0, 1.5, 1, 1, 1, 2};

// The loads, by the benchmark's argument.
enum load_e { QUIET, LOADED, HEAVY, NLOADS };
const char *const LOAD_NAMES[NLOADS] = {"quiet", "loaded", "heavy"};
// Busy processes a core, and writers.
constexpr int BUSY_PER_CORE[NLOADS] = {0, 2, 4};
constexpr int WRITERS[NLOADS] = {0, 2, 2};
constexpr size_t WRITER_FILE = 256u << 20;

// ---------------------------------------------------------------- the tree

// A fixed 64-bit LCG: the same tree on every machine and library.
struct rng_t {
    uint64_t s;
    uint32_t next()
    {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        return (uint32_t)(s >> 33);
    }
    double unit() { return next() / 2147483648.0; } // [0, 1)
};

const char *const WORDS[] = {"buffer", "parse",  "node",   "index", "cache", "state", "table",  "entry",
                             "stream", "record", "handle", "lock",  "queue", "event", "config", "util",
                             "file",   "path",   "token",  "scan",  "map",   "list",  "tree",   "io",
                             "net",    "proto",  "store",  "log",   "test",  "core",  "view",   "item"};
constexpr uint32_t NWORDS = sizeof WORDS / sizeof WORDS[0];

struct ext_t {
    const char *ext;
    int weight;
    mode_t mode;
};
const ext_t EXTS[] = {{".c", 30, 0644},   {".h", 20, 0644},    {".cpp", 15, 0644}, {".py", 10, 0644}, {".md", 5, 0644},
                      {".txt", 5, 0644}, {".sh", 5, 0755},    {".json", 5, 0644}, {".mk", 5, 0644}};

// Text of exactly size bytes in lines of words, as source reads to zlib.
std::string file_text(rng_t &r, size_t size)
{
    std::string t;
    t.reserve(size + 80);
    while (t.size() < size) {
        t.append((r.next() % 4) * 4, ' ');
        for (uint32_t w = 2 + r.next() % 8; w > 0; w--) {
            t += WORDS[r.next() % NWORDS];
            t += "_(,;=+ "[r.next() % 7];
        }
        t += '\n';
    }
    t.resize(size);
    if (size > 0) t.back() = '\n';
    return t;
}

// A source tree's size: mostly log-uniform from 256 B to 32 KiB (median
// near 3 KiB), one file in a hundred from 64 KiB to 256 KiB.
size_t file_size(rng_t &r)
{
    if (r.next() % 100 == 0) return 65536 + r.next() % (196608 + 1);
    return (size_t)std::exp(std::log(256.0) + r.unit() * (std::log(32768.0) - std::log(256.0)));
}

// Writes the tree under root (which exists): DIRS directories (the root
// included) at most MAX_DEPTH deep, each new one under an earlier one, and
// FILES files, 3 to 27 a directory; false when a write failed. *entries:
// the directories and files made (the lines `find root` prints, less one).
bool make_tree(const std::string &root, int *entries)
{
    rng_t r{71};
    std::vector<std::string> dirs{""};
    std::vector<int> depth{0}, parent{0};
    std::set<std::string> taken;
    const char *const tops[] = {"src", "include", "lib", "tests", "docs", "tools", "scripts", "cmake"};
    for (int i = 1; i < DIRS; i++) {
        int p = i <= 8 ? 0 : (int)(r.next() % (uint32_t)i);
        while (depth[(size_t)p] >= MAX_DEPTH) p = parent[(size_t)p];
        std::string name = i <= 8 ? tops[i - 1] : WORDS[r.next() % NWORDS];
        std::string path = dirs[(size_t)p] + "/" + name;
        if (!taken.insert(path).second) taken.insert(path += "_" + std::to_string(i));
        if (mkdir((root + path).c_str(), 0755) != 0) return false;
        dirs.push_back(path);
        depth.push_back(depth[(size_t)p] + 1);
        parent.push_back(p);
    }
    int weights = 0;
    for (const ext_t &e : EXTS) weights += e.weight;
    int made = 0;
    for (size_t d = 0; made < FILES; d = (d + 1) % dirs.size()) {
        for (int n = 3 + (int)(r.next() % 25); n > 0 && made < FILES; n--, made++) {
            int pick = (int)(r.next() % (uint32_t)weights);
            const ext_t *e = EXTS;
            while (pick >= e->weight) pick -= (e++)->weight;
            const std::string path = root + dirs[d] + "/" + WORDS[r.next() % NWORDS] + "_" + std::to_string(made) + e->ext;
            if (!bench::write_text(path, file_text(r, file_size(r))) || chmod(path.c_str(), e->mode) != 0) return false;
        }
    }
    *entries = DIRS - 1 + FILES;
    return true;
}

// ---------------------------------------------------------------- processes

// The program name on PATH; "" when there is none.
std::string on_path(const char *name)
{
    std::stringstream path(getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin");
    for (std::string dir; std::getline(path, dir, ':');)
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
    return "";
}

// A process's CPU seconds so far, its threads included; 0 when unknown.
double cpu_of(pid_t pid)
{
    if (pid <= 0) return 0;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close_paren = text.rfind(')');
    if (close_paren == std::string::npos) return 0;
    std::istringstream fields(text.substr(close_paren + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; i++) {
        if (i == 14) utime = std::stoull(f);
        if (i == 15) stime = std::stoull(f);
    }
    return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

// Bytes a process has written (zeros when unknown).
bench::io_t io_of(pid_t pid)
{
    bench::io_t io;
    (void)bench::io_of(pid, &io); // unknown: zeros
    return io;
}

// The load average over the last minute, as /proc/loadavg says.
double load_average()
{
    std::ifstream in("/proc/loadavg");
    double one = 0;
    in >> one;
    return one;
}

// A FUSE mount this benchmark made: its daemon runs in the foreground.
struct mount_t {
    char point[512] = ""; // a fixed buffer: the signal handler reads it
    pid_t pid = -1;
    std::string program, name, log;
    std::vector<std::string> args; // the mount point last
};

rpcload_server_t lensd, repo;
benchview_t site;
mount_t floor_mount, bindfs_mount, lens_mount;
std::string fusermount;
// The floor's request count, in memory its process shares.
std::atomic<uint64_t> *floor_requests = nullptr;

// The load's processes (a fixed array: the signal handler reads it).
constexpr int MAX_LOAD = 1024;
pid_t load_pids[MAX_LOAD];
std::atomic<int> load_count{0};

bool is_mounted(const char *point)
{
    std::ifstream in("/proc/self/mounts");
    for (std::string dev, at, rest; in >> dev >> at && std::getline(in, rest);)
        if (at == point) return true;
    return false;
}

// Waits up to 20 s for m's mount: false when its daemon ended or the
// mount did not appear.
bool wait_mounted(const mount_t *m)
{
    return m->pid > 0 && bench::wait_for(400, [m] {
               return is_mounted(m->point) || waitpid(m->pid, nullptr, WNOHANG) == m->pid;
           }) && is_mounted(m->point);
}

// Starts the daemon program with args (its mount point last) and waits for
// the mount; false when it did not come.
bool mount_with(mount_t *m, const std::string &program, const std::string &name, const std::vector<std::string> &args,
                const std::string &log)
{
    m->program = program;
    m->name = name;
    m->args = args;
    m->log = log;
    snprintf(m->point, sizeof m->point, "%s", args.back().c_str());
    m->pid = rpcload_spawn_program(program, name, args, {}, log);
    return wait_mounted(m);
}

// The floor in a child process at point: false when it did not mount.
bool mount_floor(mount_t *m, const std::string &point)
{
    snprintf(m->point, sizeof m->point, "%s", point.c_str());
    m->pid = fork();
    if (m->pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        _exit(fuse_floor::floor_run(m->point, floor_requests));
    }
    return wait_mounted(m);
}

// Unmounts as a user does (fusermount3 -u; a lazy unmount where that is
// refused) and waits up to 10 s for the daemon to end, then kills it.
void unmount(mount_t *m)
{
    if (m->point[0] != '\0' && is_mounted(m->point) &&
        (fusermount.empty() || bench::run_child(fusermount, {"fusermount3", "-u", m->point}) < 0))
        (void)umount2(m->point, MNT_DETACH);
    if (m->pid > 0) {
        if (!bench::wait_for(200, [m] { return waitpid(m->pid, nullptr, WNOHANG) != 0; })) {
            kill(m->pid, SIGKILL);
            waitpid(m->pid, nullptr, 0);
        }
        m->pid = -1;
    }
}

// A fresh mount of what m mounted (its kernel caches and its daemon's
// gone): false when it did not come back.
bool remount(mount_t *m)
{
    unmount(m);
    return mount_with(m, m->program, m->name, m->args, m->log);
}

// Ends the load's processes.
void stop_load()
{
    const int n = load_count.exchange(0);
    for (int i = 0; i < n; i++) kill(load_pids[i], SIGKILL);
    for (int i = 0; i < n; i++) waitpid(load_pids[i], nullptr, 0);
}

// A process of the load, ended with this one at the latest.
bool start_load_process(void (*work)(const std::string &), const std::string &arg)
{
    const int i = load_count.load();
    if (i >= MAX_LOAD) return false;
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        work(arg);
        _exit(0);
    }
    load_pids[i] = pid;
    load_count = i + 1;
    return true;
}

void busy(const std::string &)
{
    for (uint64_t n = 0;; n++) asm volatile("" : "+r"(n));
}

// Writes a file of WRITER_FILE bytes at path, syncs and removes it, again
// and again.
void writer(const std::string &path)
{
    std::vector<char> block(1 << 20, 'w');
    for (;;) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) _exit(1);
        for (size_t done = 0; done < WRITER_FILE; done += block.size())
            if (write(fd, block.data(), block.size()) != (ssize_t)block.size()) _exit(1);
        (void)fsync(fd);
        close(fd);
        unlink(path.c_str());
    }
}

// The processes of a load: false when one could not be started.
bool start_load(int load)
{
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    for (long i = 0; i < BUSY_PER_CORE[load] * cores; i++)
        if (!start_load_process(busy, "")) return false;
    for (int i = 0; i < WRITERS[load]; i++)
        if (!start_load_process(writer, site.dir + "/load_writer." + std::to_string(i))) return false;
    return true;
}

void stop_all()
{
    stop_load();
    unmount(&lens_mount);
    unmount(&bindfs_mount);
    unmount(&floor_mount);
    rpcload_stop(&lensd);
    rpcload_stop(&repo);
    benchview_remove(site);
}

// On SIGINT or SIGTERM: the load ends and the mounts go (lazily, as only
// async-signal-safe calls may be made here); the daemons and servers end
// with this process (their parent-death signal).
void on_signal(int sig)
{
    for (int i = 0, n = load_count.load(); i < n; i++) kill(load_pids[i], SIGKILL);
    for (const mount_t *m : {&lens_mount, &bindfs_mount, &floor_mount})
        if (m->point[0] != '\0') (void)umount2(m->point, MNT_DETACH);
    _exit(128 + sig);
}

// ---------------------------------------------------------------- lensd's call counts

// lensd writes its statistics into its log on SIGHUP: a header, one row a
// procedure called since the last statistics ("name calls cpu/call
// real/call %real"), and a "Totals for" line. Without -d (as it runs here)
// it writes them on SIGHUP only, so each ask gets its own.
struct lensd_stats_t {
    std::string log;
    size_t at = 0; // where the next statistics begin
};
lensd_stats_t stats;

// Asks lensd for its statistics and waits up to 10 s for them: the calls by
// procedure since the last ask added to *by_proc (when not null); false when
// they did not come.
bool lensd_calls(std::map<std::string, int64_t> *by_proc)
{
    if (kill(lensd.pid, SIGHUP) != 0) return false;
    std::string text;
    size_t totals = std::string::npos;
    const bool came = bench::wait_for(200, [&] {
        std::ifstream in(stats.log);
        in.seekg((std::streamoff)stats.at);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        totals = text.find("Totals for");
        return totals != std::string::npos && text.find('\n', totals) != std::string::npos;
    });
    if (!came) return false;
    const size_t header = text.find("calls-cpu/call");
    std::istringstream rows(text.substr(0, totals));
    if (header != std::string::npos) rows.seekg((std::streamoff)text.find('\n', header) + 1);
    for (std::string line; by_proc != nullptr && header != std::string::npos && std::getline(rows, line);) {
        // The log puts "<time> lensd: Ok: " before each message.
        const size_t msg = line.find(": Ok: ");
        char name[64];
        int calls = 0;
        if (msg != std::string::npos && sscanf(line.c_str() + msg + 6, "%63s %d", name, &calls) == 2)
            (*by_proc)[name] += calls;
    }
    stats.at += text.find('\n', totals) + 1;
    return true;
}

// ---------------------------------------------------------------- the sides

struct side_t {
    std::string root; // the directory the rounds work in; "" when the side is off
    std::string why;  // why it is off
    mount_t *mount = nullptr;
};

struct run_t {
    side_t sides[NSIDES];
    std::string tar_file, scratch, makefile, file_list;
    std::vector<std::string> files; // the tree's files, relative to its top
    int entries = 0;
    // The names `rm -rf` removes (the plain side's round before it, counted
    // untimed): git's objects and make's outputs beside the tree's own.
    size_t removed = 0;
    size_t big_mib = 1024;
    std::string git, tar, find, ls, rm, xargs, make, dd;
    std::string why;
};
run_t run;

// The view's server and repository, then lensmount: the lensmount side's
// root, or "" with run.sides[LENS].why set.
std::string start_lens_side(const std::string &lensmount)
{
    side_t &s = run.sides[LENS];
    if (access(lensmount.c_str(), X_OK) != 0) {
        s.why = lensmount + " is not built";
        return "";
    }
    const std::string stg = site.dir + "/stg";
    if (mkdir(stg.c_str(), 0755) != 0 || mkdir((site.hostdata + "/log").c_str(), 0755) != 0 ||
        !benchview_new_db(site, benchview_spec_main_latest(BENCH_UUID)) ||
        !bench::write_text(site.dir + "/fixture",
                           benchview_open_root(benchview_flat_fixture(REPLICA, FAMILY, BENCH_UUID, {}))) ||
        !rpcload_start_repotestd(site.dir + "/fixture", "", &repo) || !benchview_start_lensd(&lensd, {site.view})) {
        s.why = "the view, its repository double or lensd could not be started";
        return "";
    }
    // The replica's root, asked for until lensd answers: the view meets its
    // repository, as a client's first call would make it.
    uint32_t next_id = 1;
    view_fhandle_t root{};
    const auto ask = [&](uint32_t proc, const std::vector<uint8_t> &args) {
        return rpcload_udp_call(lensd.udp, rpcload_unix_call(next_id++, VIEW_PROGRAM, VIEW_VERSION, proc, 0, args));
    };
    stats.log = site.hostdata + "/log/view_log";
    if (!bench::wait_for(200, [&] { return benchview_replica_root(benchview_header(BENCH_UUID, &next_id), REPLICA, stg, ask, &root); }) ||
        !lensd_calls(nullptr)) {
        s.why = "lensd did not answer, or wrote no statistics into " + stats.log;
        return "";
    }
    const std::string point = site.dir + "/lmnt";
    std::vector<std::string> args{"-f", VIEW_TAG, point};
    if (const char *o = getenv("VLM_BENCH_LENSMOUNT_OPTIONS"); o != nullptr && *o != '\0')
        args.insert(args.begin(), {"-o", o});
    if (mkdir(point.c_str(), 0755) != 0 ||
        !mount_with(&lens_mount, lensmount, "lensmount", args, site.dir + "/lensmount.out")) {
        s.why = "lensmount did not mount the view (see " + site.dir + "/lensmount.out)";
        return "";
    }
    s.mount = &lens_mount;
    return point + REPO_PATH;
}

// The anchor's side: bindfs of a plain directory.
std::string start_bindfs_side()
{
    side_t &s = run.sides[BINDFS];
    const std::string bindfs = on_path("bindfs");
    const std::string src = site.dir + "/bindfs_src", point = site.dir + "/bindfs_mnt";
    if (bindfs.empty()) {
        s.why = "bindfs is not installed";
        return "";
    }
    if (mkdir(src.c_str(), 0755) != 0 || mkdir(point.c_str(), 0755) != 0 ||
        !mount_with(&bindfs_mount, bindfs, "bindfs", {"-f", src, point}, site.dir + "/bindfs.out")) {
        s.why = "bindfs did not mount (see " + site.dir + "/bindfs.out)";
        return "";
    }
    s.mount = &bindfs_mount;
    return point;
}

// The floor's side: the memory file system.
std::string start_floor_side()
{
    side_t &s = run.sides[FLOOR];
    const std::string point = site.dir + "/floor_mnt";
    void *shared = mmap(nullptr, sizeof *floor_requests, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED || mkdir(point.c_str(), 0755) != 0) {
        s.why = "no memory or directory for the floor";
        return "";
    }
    floor_requests = new (shared) std::atomic<uint64_t>(0);
    if (!mount_floor(&floor_mount, point)) {
        s.why = "the floor did not mount";
        return "";
    }
    s.mount = &floor_mount;
    return point;
}

// A Makefile that copies every .c and .cpp file of the tree it runs in to
// a .o beside it, a process a file.
constexpr const char *MAKEFILE = "SRCS := $(shell find . -name '*.c' -o -name '*.cpp')\n"
                                 "OBJS := $(addsuffix .o,$(basename $(SRCS)))\n"
                                 "all: $(OBJS)\n"
                                 "%.o: %.c\n\t@cp $< $@\n"
                                 "%.o: %.cpp\n\t@cp $< $@\n";

bool start_run()
{
    signal(SIGPIPE, SIG_IGN);
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    atexit(stop_all);
    run.git = on_path("git");
    run.tar = on_path("tar");
    run.find = on_path("find");
    run.ls = on_path("ls");
    run.rm = on_path("rm");
    run.xargs = on_path("xargs");
    run.make = on_path("make");
    run.dd = on_path("dd");
    fusermount = on_path("fusermount3");
    if (run.git.empty() || run.tar.empty() || run.find.empty() || run.ls.empty() || run.rm.empty() ||
        run.xargs.empty() || run.make.empty() || run.dd.empty()) {
        run.why = "git, tar, find, ls, rm, xargs, make or dd is not installed";
        return false;
    }
    if (const char *v = getenv("VLM_BENCH_MOUNT_BIG_MIB"); v != nullptr && atoi(v) > 0) run.big_mib = (size_t)atoi(v);
    if (!benchview_make("mount_bench", BENCH_UUID, &site)) {
        run.why = "the scratch directory could not be made";
        return false;
    }
    // git as a user on a fresh machine runs it: no system or user settings
    // but a name.
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    for (const char *v : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) setenv(v, "bench", 1);
    for (const char *v : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) setenv(v, "bench@localhost", 1);
    const std::string tree = site.dir + "/tree";
    run.tar_file = site.dir + "/tree.tar";
    run.scratch = site.dir + "/out";
    run.makefile = site.dir + "/Makefile";
    run.file_list = site.dir + "/files";
    run.sides[PLAIN].root = site.dir + "/plain";
    if (mkdir(tree.c_str(), 0755) != 0 || mkdir(run.sides[PLAIN].root.c_str(), 0755) != 0 ||
        !make_tree(tree, &run.entries) || bench::run_child(run.tar, {"tar", "-c", "-f", run.tar_file, "-C", tree, "."}) < 0 ||
        !bench::write_text(run.makefile, MAKEFILE) ||
        bench::run_child(run.tar, {"tar", "-t", "-f", run.tar_file}, "", run.scratch) < 0) {
        run.why = "the tree could not be made";
        return false;
    }
    bench::remove_dir(tree);
    // The files, as the tar file lists them ("./src/a.c"; directories end in "/").
    std::ifstream listed(run.scratch);
    for (std::string l; std::getline(listed, l);)
        if (!l.empty() && l.back() != '/') run.files.push_back(l.substr(l.rfind("./", 0) == 0 ? 2 : 0));
    if (run.files.size() != (size_t)FILES) {
        run.why = "the tar file lists " + std::to_string(run.files.size()) + " files";
        return false;
    }
    const int fuse = open("/dev/fuse", O_RDWR);
    if (fuse < 0) {
        run.sides[FLOOR].why = run.sides[BINDFS].why = run.sides[LENS].why =
            std::string("/dev/fuse cannot be opened: ") + strerror(errno);
    } else {
        close(fuse);
        run.sides[FLOOR].root = start_floor_side();
        run.sides[BINDFS].root = start_bindfs_side();
        run.sides[LENS].root = start_lens_side(rpcload_bin_dir() + "/lensmount");
    }
    for (const side_t &s : run.sides)
        if (s.root.empty()) fprintf(stderr, "mount_bench: a side skipped: %s\n", s.why.c_str());
    return true;
}

// ---------------------------------------------------------------- the rounds

// The lines of a file; -1 when it cannot be read.
int line_count(const std::string &path)
{
    std::ifstream in(path);
    if (!in) return -1;
    int n = 0;
    for (std::string l; std::getline(in, l);) n++;
    return n;
}

bool file_has(const std::string &path, const std::string &text)
{
    std::ifstream in(path);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.find(text) != std::string::npos;
}

// What one timed command cost.
struct cost_t {
    double wall = 0, cmd_cpu = 0, daemon_cpu = 0, lensd_cpu = 0;
    bench::io_t daemon_io, lensd_io;  // bytes written during the command
    long daemon_sys = -1, lensd_sys = -1; // system calls entered (-1: not counted)
    uint64_t floor_reqs = 0;              // the floor's requests
    std::map<std::string, int64_t> calls; // view calls by procedure
};

// All the samples of the load being run: per side and operation, one cost
// a round.
std::vector<cost_t> samples[NSIDES][NOPS];
// Why system calls are not counted ("" while perf counts them).
std::string perf_why;

// Runs one command of a side, timed, with the CPU times, the system calls
// of the side's daemon (and lensd) and, on the lensmount side, the view
// calls it cost; false when it failed.
bool timed(int side, int op, const std::string &program, const std::vector<std::string> &argv,
           const std::string &out = "/dev/null")
{
    const bool lens = side == LENS;
    const mount_t *m = run.sides[side].mount;
    const pid_t daemon = m != nullptr ? m->pid : -1;
    if (lens && !lensd_calls(nullptr)) return false;
    cost_t c;
    bool ran = false;
    const auto work = [&] {
        ran = true;
        const double d0 = cpu_of(daemon), l0 = lens ? cpu_of(lensd.pid) : 0;
        const bench::io_t dio0 = io_of(daemon), lio0 = io_of(lens ? lensd.pid : -1);
        const uint64_t r0 = side == FLOOR ? floor_requests->load() : 0;
        const auto t0 = std::chrono::steady_clock::now();
        c.cmd_cpu = bench::run_child(program, argv, "", out);
        c.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        c.floor_reqs = side == FLOOR ? floor_requests->load() - r0 : 0;
        c.daemon_cpu = cpu_of(daemon) - d0;
        c.lensd_cpu = lens ? cpu_of(lensd.pid) - l0 : 0;
        const bench::io_t dio1 = io_of(daemon), lio1 = io_of(lens ? lensd.pid : -1);
        c.daemon_io = {dio1.wchar - dio0.wchar, dio1.write_bytes - dio0.write_bytes};
        c.lensd_io = {lio1.wchar - lio0.wchar, lio1.write_bytes - lio0.write_bytes};
        return c.cmd_cpu >= 0;
    };
    std::vector<pid_t> counted;
    if (daemon > 0) counted.push_back(daemon);
    if (lens) counted.push_back(lensd.pid);
    if (counted.empty() || !perf_why.empty()) {
        if (!work()) return false;
    } else {
        std::vector<long> counts;
        std::string why;
        if (bench::perf_syscalls(counted, site.dir, work, &counts, &why)) {
            c.daemon_sys = counts[0];
            c.lensd_sys = lens ? counts[1] : -1;
        } else if (ran && c.cmd_cpu < 0) {
            return false;
        } else {
            perf_why = why; // counted no more
            if (!ran && !work()) return false;
        }
    }
    if (lens && !lensd_calls(&c.calls)) return false;
    samples[side][op].push_back(std::move(c));
    return true;
}

// One round of a side in a new directory; false (with *why) at the first
// failure.
bool side_round(int side, const std::string &name, std::string *why)
{
    const std::string w = run.sides[side].root + "/" + name, out = run.scratch;
    const auto fail = [&](const char *what) {
        *why = std::string(SIDE_NAMES[side]) + ": " + what + " failed in " + w;
        return false;
    };
    const auto git = [&](std::initializer_list<const char *> args) {
        std::vector<std::string> argv{"git", "-C", w};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    };
    if (mkdir(w.c_str(), 0755) != 0) return fail("mkdir");
    if (!timed(side, TAR_X, run.tar, {"tar", "-x", "-f", run.tar_file, "-C", w})) return fail("tar x");
    if (!timed(side, FIND, run.find, {"find", w}, out) || line_count(out) != run.entries + 1) return fail("find");
    if (!timed(side, LS_LR, run.ls, {"ls", "-lR", w})) return fail("ls -lR");
    std::string list;
    for (const std::string &f : run.files) list += w + "/" + f + "\n";
    if (!bench::write_text(run.file_list, list) ||
        !timed(side, STAT, run.xargs, {"xargs", "-a", run.file_list, "-d", "\n", "stat", "-c", "%s"}, out) ||
        line_count(out) != FILES)
        return fail("stat");
    if (bench::run_child(run.git, git({"init", "-q"})) < 0) return fail("git init");
    if (!timed(side, GIT_ADD, run.git, git({"add", "-A"}))) return fail("git add");
    if (bench::run_child(run.git, git({"commit", "-q", "-m", "tree"})) < 0) return fail("git commit");
    // The first status after the commit refreshes the index; the second
    // is the warm one a user sees again and again.
    if (bench::run_child(run.git, git({"status", "--porcelain"}), "", out) < 0 || line_count(out) != 0)
        return fail("the first git status (or the tree is not clean)");
    if (!timed(side, STATUS_WARM, run.git, git({"status"}), out) || !file_has(out, "nothing to commit"))
        return fail("git status");
    // Cold: the first status on a fresh mount of the same tree (the plain
    // directory and the floor, whose tree lives in its daemon, have none).
    if (side == BINDFS || side == LENS) {
        if (!remount(run.sides[side].mount)) return fail("the mount again");
        if (!timed(side, STATUS_COLD, run.git, git({"status"}), out) || !file_has(out, "nothing to commit"))
            return fail("cold git status");
    }
    if (!timed(side, MAKE, run.make, {"make", "-s", "-j4", "-f", run.makefile, "-C", w})) return fail("make");
    const std::string big = w + "/big", count = "count=" + std::to_string(run.big_mib);
    if (!timed(side, WRITE_BIG, run.dd, {"dd", "if=/dev/zero", "of=" + big, "bs=1M", count, "status=none"}))
        return fail("the large write");
    if (!timed(side, READ_BIG, run.dd, {"dd", "if=" + big, "of=/dev/null", "bs=1M", "status=none"}))
        return fail("the large read");
    if (side == PLAIN) {
        std::error_code ec;
        size_t n = 1; // w itself
        for (auto it = std::filesystem::recursive_directory_iterator(w, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            n++;
        if (!ec) run.removed = n;
    }
    if (!timed(side, RM_RF, run.rm, {"rm", "-rf", w})) return fail("rm -rf");
    return true;
}

// ---------------------------------------------------------------- the figures

// The median over a side's rounds of f(cost); 0 when none.
template <typename F> double median_of(int side, int op, F f)
{
    std::vector<double> v;
    for (const cost_t &c : samples[side][op]) v.push_back(f(c));
    return bench::median(v);
}

// Per-round ratios f(a's cost) / f(b's cost): median, least, greatest; false
// when there is no pair.
template <typename F> bool ratios(int a, int b, int op, F f, double *med, double *lo, double *hi)
{
    std::vector<double> r;
    const auto &x = samples[a][op], &y = samples[b][op];
    for (size_t i = 0; i < x.size() && i < y.size(); i++) r.push_back(bench::ratio(f(x[i]), f(y[i])));
    if (r.empty()) return false;
    *med = bench::median(r);
    *lo = *std::min_element(r.begin(), r.end());
    *hi = *std::max_element(r.begin(), r.end());
    return true;
}

double wall_of(const cost_t &c) { return c.wall; }
double cpu_all(const cost_t &c) { return c.cmd_cpu + c.daemon_cpu + c.lensd_cpu; }

int64_t calls_of(const cost_t &c)
{
    int64_t n = 0;
    for (const auto &[proc, k] : c.calls) n += k;
    return n;
}

std::string fmt(const char *f, double v)
{
    char buf[64];
    snprintf(buf, sizeof buf, f, v);
    return buf;
}

// "median (least-greatest)" of a ratio, or "-".
template <typename F> std::string ratio_cell(int a, int b, int op, F f, double *med = nullptr)
{
    double m = 0, lo = 0, hi = 0;
    if (!ratios(a, b, op, f, &m, &lo, &hi)) return "-";
    if (med != nullptr) *med = m;
    return fmt("%.2f", m) + " (" + fmt("%.2f", lo) + "-" + fmt("%.2f", hi) + ")";
}

// The tables of a load on standard output, as Markdown, and the ratios to
// bindfs as counters.
void report(benchmark::State &state, int load, int64_t rounds, double load_before, double load_after)
{
    printf("\n### `bench_mount`, %s: %d files, %d directories, large file %zu MiB, %lld rounds, load average %.1f "
           "before and %.1f after\n\n",
           LOAD_NAMES[load], FILES, DIRS, run.big_mib, (long long)rounds, load_before, load_after);
    printf("| operation | plain | floor | bindfs | lensmount | lensmount / bindfs | lensmount / floor | floor / "
           "bindfs | CPU lensmount / bindfs | target |\n|---|---|---|---|---|---|---|---|---|---|\n");
    for (int op = 0; op < NOPS; op++) {
        std::string row = std::string("| ") + OP_NAMES[op];
        for (int side = 0; side < NSIDES; side++)
            row += samples[side][op].empty() ? " | -" : " | " + fmt("%.0f", median_of(side, op, wall_of) * 1e3);
        double med = 0;
        const std::string vs_bindfs = ratio_cell(LENS, BINDFS, op, wall_of, &med);
        row += " | " + vs_bindfs + " | " + ratio_cell(LENS, FLOOR, op, wall_of) + " | " +
               ratio_cell(FLOOR, BINDFS, op, wall_of) + " | " + ratio_cell(LENS, BINDFS, op, cpu_all) + " | " +
               fmt("%.1f", TARGETS[op]) + (vs_bindfs != "-" && med > TARGETS[op] ? ", missed" : "") + " |";
        printf("%s\n", row.c_str());
        if (vs_bindfs != "-") state.counters[std::string(OP_KEYS[op]) + "_x_bindfs"] = med;
    }
    printf("\nTimes are medians in ms; ratios per round, median (least-greatest).%s\n\n",
           perf_why.empty() ? "" : (" System calls not counted: " + perf_why + ".").c_str());
    printf("| operation | view calls | a file | lensmount CPU a call (us) | lensd CPU a call (us) | lensmount system "
           "calls a call | lensd system calls a call | floor requests | floor CPU a request (us) | floor system calls "
           "a request | bindfs system calls a floor request |\n|---|---|---|---|---|---|---|---|---|---|---|\n");
    const auto per = [](double a, double b) { return b > 0 ? a / b : 0; };
    for (int op = 0; op < NOPS; op++) {
        if (samples[LENS][op].empty() && samples[FLOOR][op].empty()) continue;
        std::string row = std::string("| ") + OP_NAMES[op];
        std::map<std::string, int64_t> total;
        for (const cost_t &c : samples[LENS][op])
            for (const auto &[proc, n] : c.calls) total[proc] += n;
        const double calls = median_of(LENS, op, [](const cost_t &c) { return (double)calls_of(c); });
        std::string procs;
        std::vector<std::pair<int64_t, std::string>> by;
        for (const auto &[proc, n] : total) by.emplace_back(-n, proc);
        std::sort(by.begin(), by.end());
        const size_t n_rounds = samples[LENS][op].size();
        for (const auto &[neg, proc] : by)
            procs += (procs.empty() ? ": " : ", ") + proc + " " + std::to_string(-neg / (int64_t)(n_rounds ? n_rounds : 1));
        const bool counted = !samples[LENS][op].empty() && samples[LENS][op][0].lensd_sys >= 0;
        // rm -rf removes more than the tree's files: per name removed.
        const double files = op == RM_RF && run.removed > 0 ? (double)run.removed : FILES;
        row += samples[LENS][op].empty() ? " | - | -" : " | " + fmt("%.0f", calls) + procs + " | " + fmt("%.2f", calls / files);
        row += calls <= 0 ? " | - | -"
                          : " | " + fmt("%.0f", median_of(LENS, op, [&](const cost_t &c) {
                                        return per(c.daemon_cpu, (double)calls_of(c)) * 1e6;
                                    })) +
                                " | " + fmt("%.0f", median_of(LENS, op, [&](const cost_t &c) {
                                        return per(c.lensd_cpu, (double)calls_of(c)) * 1e6;
                                    }));
        row += calls <= 0 || !counted
                   ? " | - | -"
                   : " | " + fmt("%.1f", median_of(LENS, op, [&](const cost_t &c) {
                         return per((double)c.daemon_sys, (double)calls_of(c));
                     })) + " | " + fmt("%.1f", median_of(LENS, op, [&](const cost_t &c) {
                         return per((double)c.lensd_sys, (double)calls_of(c));
                     }));
        const double reqs = median_of(FLOOR, op, [](const cost_t &c) { return (double)c.floor_reqs; });
        const bool floor_counted = !samples[FLOOR][op].empty() && samples[FLOOR][op][0].daemon_sys >= 0;
        row += reqs <= 0 ? " | - | - | -"
                         : " | " + fmt("%.0f", reqs) + " | " + fmt("%.1f", median_of(FLOOR, op, [&](const cost_t &c) {
                               return per(c.daemon_cpu, (double)c.floor_reqs) * 1e6;
                           })) + " | " +
                               (floor_counted ? fmt("%.2f", median_of(FLOOR, op, [&](const cost_t &c) {
                                   return per((double)c.daemon_sys, (double)c.floor_reqs);
                               }))
                                              : "-");
        // bindfs's system calls against the requests the floor took for the
        // same command in the same round (both have the same lifetimes).
        const bool bindfs_counted = !samples[BINDFS][op].empty() && samples[BINDFS][op][0].daemon_sys >= 0;
        std::vector<double> r;
        for (size_t i = 0; bindfs_counted && i < samples[BINDFS][op].size() && i < samples[FLOOR][op].size(); i++)
            r.push_back(per((double)samples[BINDFS][op][i].daemon_sys, (double)samples[FLOOR][op][i].floor_reqs));
        row += !r.empty() ? " | " + fmt("%.2f", bench::median(r)) + " |" : " | - |";
        printf("%s\n", row.c_str());
        if (calls > 0) state.counters[std::string(OP_KEYS[op]) + "_calls"] = calls;
    }
    printf("\nView calls and CPU and system calls a call are medians over the rounds; \"a file\" divides by the "
           "%d files (`rm -rf` by the %zu names it removes: the tree's, git's objects, make's outputs, the large "
           "file). The floor serves a request with one read of /dev/fuse and one reply written.\n",
           FILES, run.removed);
    fflush(stdout);
}

// The bytes `tar x` made each mount's daemon and lensd write (medians, KiB:
// wchar / write_bytes), on standard output.
void report_tar_bytes()
{
    printf("\n| `tar x` | daemon KiB (wchar / write_bytes) | lensd KiB (wchar / write_bytes) | lensd KiB an entry |\n"
           "|---|---|---|---|\n");
    for (int side = 0; side < NSIDES; side++) {
        const auto &v = samples[side][TAR_X];
        if (v.empty() || run.sides[side].mount == nullptr) continue;
        std::vector<double> dw, db, lw, lb;
        for (const cost_t &c : v) {
            dw.push_back(c.daemon_io.wchar / 1024);
            db.push_back(c.daemon_io.write_bytes / 1024);
            lw.push_back(c.lensd_io.wchar / 1024);
            lb.push_back(c.lensd_io.write_bytes / 1024);
        }
        printf("| %s | %.0f / %.0f | %.0f / %.0f | %.1f |\n", SIDE_NAMES[side], bench::median(dw), bench::median(db),
               bench::median(lw), bench::median(lb), bench::median(lw) / run.entries);
    }
    fflush(stdout);
}

// The last lines of a daemon's output, on standard error (the file goes
// with the scratch directory).
void tell_tail(const std::string &path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    for (size_t i = lines.size() > 20 ? lines.size() - 20 : 0; i < lines.size(); i++)
        fprintf(stderr, "  %s: %s\n", path.c_str(), lines[i].c_str());
}

// Every round of a load, each running side in turn (the order turning each
// round), the load's processes running throughout.
void BM_Mount(benchmark::State &state, int load)
{
    static const bool started = start_run();
    if (!started) {
        state.SkipWithError(run.why.c_str());
        return;
    }
    for (auto &side : samples)
        for (auto &op : side) op.clear();
    if (!start_load(load)) {
        stop_load();
        state.SkipWithError("the load could not be started");
        return;
    }
    const double load_before = load_average();
    int64_t rounds = 0;
    for (auto _ : state) {
        for (int k = 0; k < NSIDES; k++) {
            const int side = (int)((rounds + k) % NSIDES);
            const std::string name = std::string(LOAD_NAMES[load]) + "_w" + std::to_string(rounds);
            // A side that fails is left out from here on; the others go on.
            if (!run.sides[side].root.empty() && !side_round(side, name, &run.sides[side].why)) {
                fprintf(stderr, "mount_bench: %s\n", run.sides[side].why.c_str());
                if (side == LENS) tell_tail(site.dir + "/lensmount.out");
                run.sides[side].root.clear();
            }
        }
        rounds++;
    }
    const double load_after = load_average();
    stop_load();
    report(state, load, rounds, load_before, load_after);
    report_tar_bytes();
    std::string label = std::string(LOAD_NAMES[load]);
    for (const side_t &s : run.sides)
        if (s.root.empty()) label += "; skipped: " + s.why;
    state.SetLabel(label);
}

// Rounds: 5, or VLM_BENCH_MOUNT_ROUNDS (a quicker look; figures want 5 or more).
int rounds()
{
    const char *v = getenv("VLM_BENCH_MOUNT_ROUNDS");
    const int n = v != nullptr ? atoi(v) : 0;
    return n > 0 ? n : 5;
}

const bool registered = [] {
    for (int load = 0; load < NLOADS; load++)
        benchmark::RegisterBenchmark((std::string("BM_Mount/") + LOAD_NAMES[load]).c_str(), BM_Mount, load)
            ->Iterations(rounds())
            ->Unit(benchmark::kSecond)
            ->UseRealTime();
    return true;
}();

} // namespace
