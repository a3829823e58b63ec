// A user's day through a mounted view beside the physical limit of a FUSE
// mount: one deterministic source tree (4,500 files in some 300
// directories, sizes like a source tree's), made once as a tar file, is
// unpacked, listed and put under git
//   - in a plain directory (context),
//   - through a bindfs mount of a plain directory: the anchor, Debian's
//     bindfs run as its users run it, `bindfs SRC MNT` with its defaults
//     (single-threaded, libfuse's high-level API),
//   - through `lensmount VIEW-TAG MNT` with its defaults, bin/lensd serving
//     the view (its default cache) and testbin/repotestd its repository; the
//     tree goes into a view-private directory of the repository's root.
//     VLM_BENCH_LENSMOUNT_OPTIONS, when set, is given to lensmount as -o
//     (other lifetimes, or "debug" to see the requests).
// The three sides take turns, the order turning each round, so that all see
// the same load on this shared machine. A round of a side: `tar x`, `find`,
// `ls -lR`, `git init` (untimed), `git add -A`, `git commit` (untimed), `git
// status` once untimed and once timed (warm), `rm -rf`; every command a new
// process as a user runs it, its output checked. Reported at the end, per
// operation and side: least, median and greatest wall time, the median of
// the per-round ratios to bindfs with their range, the command's own CPU
// time, the CPU time of the mount's daemon and of lensd, and the view calls
// the operation cost (lensd's statistics, written on SIGHUP); and the bytes
// `tar x` made each mount's daemon and lensd write (/proc/PID/io).
// Six rounds, or VLM_BENCH_MOUNT_ROUNDS.
// Skips with a message where /dev/fuse, bindfs or bin/lensmount is missing
// (the sides that can run still run). Every mount is unmounted and every
// process stopped on every path, SIGINT and SIGTERM included.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

enum side_e { PLAIN, BINDFS, LENS, NSIDES };
const char *const SIDE_NAMES[NSIDES] = {"plain", "bindfs", "lensmount"};

enum op_e { TAR_X, FIND, LS_LR, GIT_ADD, GIT_STATUS, RM_RF, NOPS };
const char *const OP_NAMES[NOPS] = {"tar x", "find", "ls -lR", "git add -A", "git status (warm)", "rm -rf"};
const char *const OP_KEYS[NOPS] = {"tar_x", "find", "ls_lR", "git_add", "git_status", "rm_rf"};
// The most lensmount may take, as a multiple of bindfs's time; 0: no target.
constexpr double TARGETS[NOPS] = {2, 2, 2, 2, 1.5, 0};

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

// A FUSE mount this benchmark made: its daemon runs in the foreground.
struct mount_t {
    char point[512] = ""; // a fixed buffer: the signal handler reads it
    pid_t pid = -1;
};

rpcload_server_t lensd, repo;
benchview_t site;
mount_t bindfs_mount, lens_mount;
std::string fusermount;

bool is_mounted(const char *point)
{
    std::ifstream in("/proc/self/mounts");
    for (std::string dev, at, rest; in >> dev >> at && std::getline(in, rest);)
        if (at == point) return true;
    return false;
}

// Starts the daemon program with args (its mount point last) and waits for
// the mount; false when it ended or the mount did not appear in 20 s.
bool mount_with(mount_t *m, const std::string &program, const std::string &name, const std::vector<std::string> &args,
                const std::string &log)
{
    snprintf(m->point, sizeof m->point, "%s", args.back().c_str());
    m->pid = rpcload_spawn_program(program, name, args, {}, log);
    return m->pid > 0 && bench::wait_for(400, [m] {
               return is_mounted(m->point) || waitpid(m->pid, nullptr, WNOHANG) == m->pid;
           }) && is_mounted(m->point);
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

void stop_all()
{
    unmount(&lens_mount);
    unmount(&bindfs_mount);
    rpcload_stop(&lensd);
    rpcload_stop(&repo);
    benchview_remove(site);
}

// On SIGINT or SIGTERM: the mounts go (lazily, as only async-signal-safe
// calls may be made here), and the daemons and servers end with this
// process (their parent-death signal).
void on_signal(int sig)
{
    for (const mount_t *m : {&lens_mount, &bindfs_mount})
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
    const mount_t *mount = nullptr;
};

struct run_t {
    side_t sides[NSIDES];
    std::string tar_file, scratch;
    int entries = 0;
    std::string git, tar, find, ls, rm;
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
    fusermount = on_path("fusermount3");
    if (run.git.empty() || run.tar.empty() || run.find.empty() || run.ls.empty() || run.rm.empty()) {
        run.why = "git, tar, find, ls or rm is not installed";
        return false;
    }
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
    run.sides[PLAIN].root = site.dir + "/plain";
    if (mkdir(tree.c_str(), 0755) != 0 || mkdir(run.sides[PLAIN].root.c_str(), 0755) != 0 ||
        !make_tree(tree, &run.entries) || bench::run_child(run.tar, {"tar", "-c", "-f", run.tar_file, "-C", tree, "."}) < 0) {
        run.why = "the tree could not be made";
        return false;
    }
    bench::remove_dir(tree);
    const int fuse = open("/dev/fuse", O_RDWR);
    if (fuse < 0) {
        run.sides[BINDFS].why = run.sides[LENS].why = std::string("/dev/fuse cannot be opened: ") + strerror(errno);
    } else {
        close(fuse);
        run.sides[BINDFS].root = start_bindfs_side();
        run.sides[LENS].root = start_lens_side(rpcload_bin_dir() + "/lensmount");
    }
    for (const side_t &s : run.sides)
        if (s.root.empty()) fprintf(stderr, "mount_bench: a side skipped: %s\n", s.why.c_str());
    return true;
}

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
    bench::io_t daemon_io, lensd_io; // bytes written during the command
    std::map<std::string, int64_t> calls;
};

// All the samples: per side and operation, one cost a round.
std::vector<cost_t> samples[NSIDES][NOPS];

// Runs one command of a side, timed, with the CPU times and (on the
// lensmount side) the view calls it cost; false when it failed.
bool timed(int side, int op, const std::string &program, const std::vector<std::string> &argv,
           const std::string &out = "/dev/null")
{
    const bool lens = side == LENS;
    const pid_t daemon = run.sides[side].mount != nullptr ? run.sides[side].mount->pid : -1;
    if (lens && !lensd_calls(nullptr)) return false;
    cost_t c;
    const double d0 = cpu_of(daemon), l0 = lens ? cpu_of(lensd.pid) : 0;
    const bench::io_t dio0 = io_of(daemon), lio0 = io_of(lens ? lensd.pid : -1);
    const auto t0 = std::chrono::steady_clock::now();
    c.cmd_cpu = bench::run_child(program, argv, "", out);
    c.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    c.daemon_cpu = cpu_of(daemon) - d0;
    c.lensd_cpu = lens ? cpu_of(lensd.pid) - l0 : 0;
    const bench::io_t dio1 = io_of(daemon), lio1 = io_of(lens ? lensd.pid : -1);
    c.daemon_io = {dio1.wchar - dio0.wchar, dio1.write_bytes - dio0.write_bytes};
    c.lensd_io = {lio1.wchar - lio0.wchar, lio1.write_bytes - lio0.write_bytes};
    if (c.cmd_cpu < 0 || (lens && !lensd_calls(&c.calls))) return false;
    samples[side][op].push_back(std::move(c));
    return true;
}

// One round of a side in a new directory w<round>; false (with *why) at the
// first failure.
bool side_round(int side, int64_t round, std::string *why)
{
    const std::string w = run.sides[side].root + "/w" + std::to_string(round), out = run.scratch;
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
    if (bench::run_child(run.git, git({"init", "-q"})) < 0) return fail("git init");
    if (!timed(side, GIT_ADD, run.git, git({"add", "-A"}))) return fail("git add");
    if (bench::run_child(run.git, git({"commit", "-q", "-m", "tree"})) < 0) return fail("git commit");
    // The first status after the commit refreshes the index; the second
    // is the warm one a user sees again and again.
    if (bench::run_child(run.git, git({"status", "--porcelain"}), "", out) < 0 || line_count(out) != 0)
        return fail("the first git status (or the tree is not clean)");
    if (!timed(side, GIT_STATUS, run.git, git({"status"}), out) || !file_has(out, "nothing to commit"))
        return fail("git status");
    if (!timed(side, RM_RF, run.rm, {"rm", "-rf", w})) return fail("rm -rf");
    return true;
}

double median_of(int side, int op, double cost_t::*field)
{
    std::vector<double> v;
    for (const cost_t &c : samples[side][op]) v.push_back(c.*field);
    return bench::median(v);
}

// Per-round ratios of a side's time to bindfs's: median, least, greatest.
void ratios(int side, int op, double *med, double *lo, double *hi)
{
    std::vector<double> r;
    const auto &a = samples[side][op], &b = samples[BINDFS][op];
    for (size_t i = 0; i < a.size() && i < b.size(); i++) r.push_back(bench::ratio(a[i].wall, b[i].wall));
    *med = bench::median(r);
    *lo = r.empty() ? 0 : *std::min_element(r.begin(), r.end());
    *hi = r.empty() ? 0 : *std::max_element(r.begin(), r.end());
}

// The figures as a table on standard output, and the ratios as counters.
void report(benchmark::State &state, int64_t rounds)
{
    printf("\nmount benchmark: %d files, %d directories, %lld rounds; times in ms (least / median / greatest)\n",
           FILES, DIRS, (long long)rounds);
    printf("%-18s %-10s %26s %22s %9s %9s %9s %s\n", "operation", "side", "wall", "x bindfs (range)", "cmd cpu",
           "fuse cpu", "lensd cpu", "view calls per operation");
    for (int op = 0; op < NOPS; op++) {
        for (int side = 0; side < NSIDES; side++) {
            const auto &v = samples[side][op];
            if (v.empty()) continue;
            std::vector<double> walls;
            for (const cost_t &c : v) walls.push_back(c.wall * 1e3);
            char wall[64], ratio[64] = "";
            snprintf(wall, sizeof wall, "%.0f / %.0f / %.0f", *std::min_element(walls.begin(), walls.end()),
                     bench::median(walls), *std::max_element(walls.begin(), walls.end()));
            double med = 0, lo = 0, hi = 0;
            if (side != BINDFS && !samples[BINDFS][op].empty()) {
                ratios(side, op, &med, &lo, &hi);
                snprintf(ratio, sizeof ratio, "%.2f (%.2f-%.2f)", med, lo, hi);
                state.counters[std::string(OP_KEYS[op]) + (side == LENS ? "_x_bindfs" : "_plain_x_bindfs")] = med;
            }
            std::string calls;
            std::map<std::string, int64_t> total;
            for (const cost_t &c : v)
                for (const auto &[proc, n] : c.calls) total[proc] += n;
            int64_t all = 0;
            for (const auto &[proc, n] : total) all += n;
            if (all > 0) {
                calls = std::to_string(all / (int64_t)v.size()) + ":";
                for (const auto &[proc, n] : total) calls += " " + proc + " " + std::to_string(n / (int64_t)v.size());
                state.counters[std::string(OP_KEYS[op]) + "_calls"] = (double)all / (double)v.size();
            }
            printf("%-18s %-10s %26s %22s %9.0f %9.0f %9.0f %s\n", side == 0 ? OP_NAMES[op] : "", SIDE_NAMES[side],
                   wall, ratio, median_of(side, op, &cost_t::cmd_cpu) * 1e3,
                   median_of(side, op, &cost_t::daemon_cpu) * 1e3, median_of(side, op, &cost_t::lensd_cpu) * 1e3,
                   calls.c_str());
            if (side == LENS && TARGETS[op] > 0 && med > TARGETS[op])
                printf("%-18s %-10s target missed: at most %.1fx bindfs\n", "", "", TARGETS[op]);
        }
    }
    fflush(stdout);
}

// The bytes `tar x` made the mount's daemon and lensd write (medians, KiB:
// wchar / write_bytes), on standard output.
void report_tar_bytes()
{
    printf("\n%-10s %24s %24s %10s\n", "tar x", "daemon KiB (wchar / wb)", "lensd KiB (wchar / wb)",
           "lensd/entry");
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
        printf("%-10s %11.0f / %10.0f %11.0f / %10.0f %9.1fK\n", SIDE_NAMES[side], bench::median(dw),
               bench::median(db), bench::median(lw), bench::median(lb), bench::median(lw) / run.entries);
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

// Every round, each running side in turn (the order turning each round).
void BM_Mount(benchmark::State &state)
{
    static const bool started = start_run();
    if (!started) {
        state.SkipWithError(run.why.c_str());
        return;
    }
    int64_t rounds = 0;
    for (auto _ : state) {
        for (int k = 0; k < NSIDES; k++) {
            const int side = (int)((rounds + k) % NSIDES);
            // A side that fails is left out from here on; the others go on.
            if (!run.sides[side].root.empty() && !side_round(side, rounds, &run.sides[side].why)) {
                fprintf(stderr, "mount_bench: %s\n", run.sides[side].why.c_str());
                if (side == LENS) tell_tail(site.dir + "/lensmount.out");
                run.sides[side].root.clear();
            }
        }
        rounds++;
    }
    report(state, rounds);
    report_tar_bytes();
    std::string label;
    for (const side_t &s : run.sides)
        if (s.root.empty()) label += (label.empty() ? "skipped: " : "; ") + s.why;
    state.SetLabel(label.empty() ? "bindfs defaults (single-threaded); lensmount defaults" : label);
}

// Rounds: 6, or VLM_BENCH_MOUNT_ROUNDS (a quicker look; figures want 5 or more).
int rounds()
{
    const char *v = getenv("VLM_BENCH_MOUNT_ROUNDS");
    const int n = v != nullptr ? atoi(v) : 0;
    return n > 0 ? n : 6;
}

} // namespace

BENCHMARK(BM_Mount)->Iterations(rounds())->Unit(benchmark::kSecond)->UseRealTime();
