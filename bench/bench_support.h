// Shared by the benchmark programs: scratch directories, files, waits,
// timing loops and their figures, and libraries loaded at run time (SQLite
// as its users link it, without a build-time dependency).
#pragma once

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char **environ;

namespace bench {

// A fresh directory under /tmp; "" when none can be made.
inline std::string fresh_dir()
{
    char tmpl[] = "/tmp/vlmbench.XXXXXX";
    return mkdtemp(tmpl) ? tmpl : "";
}

inline void remove_dir(const std::string &dir)
{
    std::error_code ec;
    if (!dir.empty())
        std::filesystem::remove_all(dir, ec);
}

// Writes text as the whole file at path: false when it could not be
// written or closed.
inline bool write_text(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    const bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

// The build tree (the parent of this benchmark's directory), which serves
// as the installation's VELLUMHOME; "" if unknown.
inline std::string build_home()
{
    char self[4096];
    ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0)
        return "";
    self[len] = '\0';
    return std::filesystem::path(self).parent_path().parent_path().string();
}

// Runs program with the argument vector argv, standard input and output from
// and to the given files ("" to leave them); the child's CPU seconds, or -1
// when it could not start or did not exit with 0.
inline double run_child(const std::string &program, const std::vector<std::string> &argv, const std::string &in = "",
                        const std::string &out = "")
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!in.empty())
        posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    if (!out.empty())
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return -1;
    int status = 0;
    struct rusage ru {};
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec * 1e-6 + (double)ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec * 1e-6;
}

// Asks ready() up to tries times, 50 ms apart: true as soon as it says so.
template <typename Ready> bool wait_for(int tries, Ready ready)
{
    for (int i = 0; i < tries; i++) {
        if (ready()) return true;
        usleep(50000);
    }
    return false;
}

// a / b, or 0 when b is not positive (nothing was timed).
inline double ratio(double a, double b) { return b > 0 ? a / b : 0; }

// Bytes a process has written, from /proc/PID/io: handed to write calls
// (wchar: files and sockets alike) and dirtied in the page cache of its files
// (write_bytes); false (and zeros) when the file cannot be read.
struct io_t {
    double wchar = 0, write_bytes = 0;
};
inline bool io_of(pid_t pid, io_t *io)
{
    *io = io_t{};
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    bool w = false, b = false;
    for (std::string key; in >> key;) {
        double v = 0;
        in >> v;
        if (key == "wchar:") w = true, io->wchar = v;
        if (key == "write_bytes:") b = true, io->write_bytes = v;
    }
    return pid > 0 && w && b;
}

// Counts with `perf stat` (the raw_syscalls:sys_enter tracepoint) the
// system calls each of pids enters while run() runs, its threads and those
// they make included; the processes are neither slowed nor stopped, so
// wall times stay as without a counter. One perf process a pid, each made
// ready (its control fifos in dir, which exists) before any counting starts
// and ended after it stops. The counts in *counts (in the order of pids),
// or false with *why set when perf failed or run() said false.
template <typename Run>
bool perf_syscalls(const std::vector<pid_t> &pids, const std::string &dir, Run run, std::vector<long> *counts,
                   std::string *why)
{
    struct counter_t {
        pid_t perf = -1;
        int ctl = -1, ack = -1;
        std::string out;
    };
    std::vector<counter_t> cs(pids.size());
    bool ok = true;
    const auto command = [](const counter_t &c, const char *cmd) {
        char buf[16];
        return write(c.ctl, cmd, strlen(cmd)) == (ssize_t)strlen(cmd) && read(c.ack, buf, sizeof buf) > 0;
    };
    for (size_t i = 0; i < pids.size() && ok; i++) {
        const std::string base = dir + "/perf." + std::to_string(pids[i]), ctl = base + ".ctl", ack = base + ".ack";
        cs[i].out = base + ".out";
        unlink(ctl.c_str());
        unlink(ack.c_str());
        unlink(cs[i].out.c_str());
        if (mkfifo(ctl.c_str(), 0600) != 0 || mkfifo(ack.c_str(), 0600) != 0) {
            *why = "no fifos for perf";
            ok = false;
            break;
        }
        const std::string pid = std::to_string(pids[i]), control = "fifo:" + ctl + "," + ack;
        cs[i].perf = fork();
        if (cs[i].perf == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            execlp("perf", "perf", "stat", "-x", ",", "-o", cs[i].out.c_str(), "-e", "raw_syscalls:sys_enter", "-D",
                   "-1", "--control", control.c_str(), "-p", pid.c_str(), (char *)nullptr);
            _exit(127);
        }
        // perf opens the fifos once it is ready; enable and disable are acknowledged.
        cs[i].ctl = open(ctl.c_str(), O_WRONLY);
        cs[i].ack = open(ack.c_str(), O_RDONLY);
        if (cs[i].ctl < 0 || cs[i].ack < 0) {
            *why = "perf did not start";
            ok = false;
        }
    }
    for (size_t i = 0; i < cs.size() && ok; i++)
        if (!command(cs[i], "enable\n")) {
            *why = "perf did not start counting";
            ok = false;
        }
    if (ok && !run()) {
        *why = "the counted work failed";
        ok = false;
    }
    for (size_t i = 0; i < cs.size() && ok; i++)
        if (!command(cs[i], "disable\n")) {
            *why = "perf did not stop counting";
            ok = false;
        }
    counts->assign(pids.size(), -1);
    for (size_t i = 0; i < cs.size(); i++) {
        if (cs[i].ctl >= 0) close(cs[i].ctl);
        if (cs[i].ack >= 0) close(cs[i].ack);
        if (cs[i].perf > 0) {
            kill(cs[i].perf, SIGINT);
            waitpid(cs[i].perf, nullptr, 0);
        }
        // "<count>,,raw_syscalls:sys_enter,..."
        std::ifstream in(cs[i].out);
        for (std::string line; ok && std::getline(in, line);)
            if (line.find("raw_syscalls:sys_enter") != std::string::npos) (*counts)[i] = atol(line.c_str());
        if (ok && (*counts)[i] < 0) {
            *why = "no perf count";
            ok = false;
        }
    }
    return ok;
}

// The median (the mean of the middle two for an even count), 0 for none.
inline double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Nothing to do (the default end of a round).
struct nothing_t {
    void operator()() const {}
};

// Runs `kinds` kinds of work in turn each iteration, the order turning every
// round so that all see the same load on this shared machine; run(kind)
// does one kind's share and says whether it succeeded, and its wall seconds
// are added to secs[kind]; end_round() follows each whole round, untimed.
// False (the benchmark skipped with `failure`) at the first failed share;
// *rounds is the count of whole rounds either way.
template <typename Run, typename EndRound = nothing_t>
bool take_turns(benchmark::State &state, int kinds, double *secs, Run run, const char *failure, int64_t *rounds,
                EndRound end_round = {})
{
    *rounds = 0;
    for (auto _ : state) {
        for (int k = 0; k < kinds; k++) {
            const int kind = (int)((*rounds + k) % kinds);
            const auto t0 = std::chrono::steady_clock::now();
            const bool ok = run(kind);
            secs[kind] += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (!ok) {
                state.SkipWithError(failure);
                return false;
            }
        }
        end_round();
        ++*rounds;
    }
    return true;
}

// Runs ours and the anchor in turn each iteration (the machine's load
// drifts), each returning its seconds or -1 on failure, and reports the
// medians in objects per second under ours_name and anchor_name, and the
// median, least and greatest of the per-iteration ratios anchor / ours
// (above 1: ours is faster). Iteration time is ours (manual time).
template <typename Ours, typename Anchor>
void paired(benchmark::State &state, int objects, const char *ours_name, const char *anchor_name, Ours ours,
            Anchor anchor)
{
    std::vector<double> a, b, ratios;
    for (auto _ : state) {
        const double x = ours(), y = anchor();
        if (x < 0 || y < 0)
            return state.SkipWithError("a run failed");
        a.push_back(x);
        b.push_back(y);
        ratios.push_back(y / x);
        state.SetIterationTime(x);
    }
    state.counters[ours_name] = objects / median(a);
    state.counters[anchor_name] = objects / median(b);
    state.counters["ratio"] = median(ratios);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
}

template <typename Fn> bool load_sym(void *lib, Fn &fn, const char *name)
{
    fn = reinterpret_cast<Fn>(dlsym(lib, name));
    return fn != nullptr;
}

// A library's entry points, loaded once.
template <typename L> L &loaded()
{
    static L l;
    return l;
}

// The SQLite calls the benchmarks make, from "libsqlite3.so.0"; ok is false
// when the library or one of them is missing.
struct SqliteLib {
    void *lib = nullptr;
    int (*open)(const char *, void **) = nullptr;
    int (*exec)(void *, const char *, void *, void *, char **) = nullptr;
    int (*prepare)(void *, const char *, int, void **, const char **) = nullptr;
    int (*bind_text)(void *, int, const char *, int, void (*)(void *)) = nullptr;
    int (*bind_blob)(void *, int, const void *, int, void (*)(void *)) = nullptr;
    int (*bind_int64)(void *, int, long long) = nullptr;
    int (*step)(void *) = nullptr;
    int (*reset)(void *) = nullptr;
    const void *(*column_blob)(void *, int) = nullptr;
    int (*column_bytes)(void *, int) = nullptr;
    long long (*column_int64)(void *, int) = nullptr;
    long long (*last_insert_rowid)(void *) = nullptr;
    int (*finalize)(void *) = nullptr;
    int (*close)(void *) = nullptr;
    bool ok = false;

    SqliteLib()
    {
        lib = dlopen("libsqlite3.so.0", RTLD_NOW);
        ok = lib && load_sym(lib, open, "sqlite3_open") && load_sym(lib, exec, "sqlite3_exec") &&
             load_sym(lib, prepare, "sqlite3_prepare_v2") && load_sym(lib, bind_text, "sqlite3_bind_text") &&
             load_sym(lib, bind_blob, "sqlite3_bind_blob") && load_sym(lib, bind_int64, "sqlite3_bind_int64") &&
             load_sym(lib, step, "sqlite3_step") && load_sym(lib, reset, "sqlite3_reset") &&
             load_sym(lib, column_blob, "sqlite3_column_blob") && load_sym(lib, column_bytes, "sqlite3_column_bytes") &&
             load_sym(lib, column_int64, "sqlite3_column_int64") &&
             load_sym(lib, last_insert_rowid, "sqlite3_last_insert_rowid") &&
             load_sym(lib, finalize, "sqlite3_finalize") && load_sym(lib, close, "sqlite3_close");
    }
};

constexpr int SQLITE_ROW = 100, SQLITE_DONE = 101;
inline const auto SQLITE_STATIC = static_cast<void (*)(void *)>(nullptr);

} // namespace bench
