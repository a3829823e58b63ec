// Fault injection with strace for the crash tests: a program run under
// strace that is killed on entry to the n-th call of a system call, or that
// sees that call fail with an error instead of being made; and a small pool
// of threads to run the many short cases of a sweep side by side.
#pragma once

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/testutil.h"

namespace vlmtest {

inline constexpr const char *STRACE = "/usr/bin/strace";

// Inject actions: the process killed on entry to the call, or the call
// failing with EIO without being made.
inline constexpr const char *FAULT_KILL = "signal=KILL";
inline constexpr const char *FAULT_EIO = "error=EIO";

// Leak checking ptraces the process, which strace already does, and would
// triple the time of every short run.
inline const std::vector<std::string> &traced_env()
{
    static const std::vector<std::string> env = {"ASAN_OPTIONS=detect_leaks=0"};
    return env;
}

// Whether strace can trace a program here (a container may forbid ptrace).
inline bool have_strace()
{
    return run_program({STRACE, "-qq", "-o", "/dev/null", "/bin/true"}).status == 0;
}

// The strace command line that runs a program (appended by the caller)
// tracing the calls in `trace` (a comma-separated list) into trace_out and,
// when nth > 0, applying fault to the nth call of syscall (strace counts
// each system call apart, from 1). extra goes before the program (such as
// "-y" to show what each descriptor is).
inline std::vector<std::string> strace_argv(const std::string &trace, const std::string &trace_out,
                                            const std::string &syscall = "", int nth = 0,
                                            const std::string &fault = FAULT_KILL,
                                            const std::vector<std::string> &extra = {})
{
    std::vector<std::string> cmd = {STRACE, "--seccomp-bpf", "-qq", "-o", trace_out, "-e", "trace=" + trace};
    if (nth > 0) {
        cmd.push_back("-e");
        cmd.push_back("inject=" + syscall + ":" + fault + ":when=" + std::to_string(nth));
    }
    cmd.insert(cmd.end(), extra.begin(), extra.end());
    return cmd;
}

// A sweep's fixed sample of its points 0 to total - 1: about `count` of them
// spread evenly (every ceil(total / count)-th, from an offset the seed
// picks: the same points on every run of a seed), and every point keep
// names. A count of total or more takes every point.
inline std::vector<int> sample_points(int total, int count, unsigned seed, const std::function<bool(int)> &keep = {})
{
    std::vector<int> out;
    const int stride = count > 0 ? (total + count - 1) / count : 1;
    const int first = stride > 0 ? (int)((seed * 7919u) % (unsigned)stride) : 0;
    for (int i = 0; i < total; i++)
        if ((i >= first && (i - first) % stride == 0) || (keep && keep(i)))
            out.push_back(i);
    return out;
}

// Runs job(i, worker) for i in [0, count) on a few threads (four where the
// process may run on eight cores or more, two where on two or more: a run
// pinned to two cores gets two, where the machine's count would give four).
inline void parallel_for(int count, const std::function<void(int, int)> &job)
{
    cpu_set_t cpus;
    const int hw = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus)
                                                                 : (int)std::thread::hardware_concurrency();
    const int workers = hw >= 8 ? 4 : hw >= 2 ? 2 : 1;
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    for (int w = 0; w < workers; ++w)
        pool.emplace_back([&, w] {
            for (int i; (i = next++) < count;)
                job(i, w);
        });
    for (std::thread &t : pool)
        t.join();
}

// strace attached to a running process for a scope: options (such as "-f",
// "-c", "-o", file) go before "-p pid". attached() is true once strace said
// so on its standard error (within 30 s); said() holds what it said. stop()
// (or the destructor) ends the trace with SIGINT and waits for strace, so
// that its output is complete.
class StraceAttached {
public:
    StraceAttached(pid_t pid, const std::vector<std::string> &options)
    {
        int err[2];
        if (pipe(err) != 0)
            return;
        std::vector<std::string> args = {"strace"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back("-p");
        args.push_back(std::to_string(pid));
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        tracer_ = fork();
        if (tracer_ == 0) {
            dup2(err[1], 2);
            close(err[0]);
            close(err[1]);
            unblock_signals(); // else the tracer could not be stopped
            execvp("strace", argv.data());
            _exit(127);
        }
        close(err[1]);
        char buf[256];
        pollfd pfd{err[0], POLLIN, 0};
        while (tracer_ > 0 && !attached() && poll(&pfd, 1, 30000) == 1) {
            const ssize_t n = read(err[0], buf, sizeof buf);
            if (n <= 0)
                break;
            said_.append(buf, (size_t)n);
        }
        close(err[0]);
    }
    ~StraceAttached() { stop(); }
    StraceAttached(const StraceAttached &) = delete;
    StraceAttached &operator=(const StraceAttached &) = delete;

    bool attached() const { return said_.find("attached") != std::string::npos; }
    const std::string &said() const { return said_; }
    void stop()
    {
        if (tracer_ <= 0)
            return;
        kill(tracer_, SIGINT);
        waitpid(tracer_, nullptr, 0);
        tracer_ = -1;
    }

private:
    pid_t tracer_ = -1;
    std::string said_;
};

} // namespace vlmtest
