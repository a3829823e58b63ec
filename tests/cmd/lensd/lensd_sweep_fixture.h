// The sweeps that kill lensd, or fail one of its calls with EIO, at each
// system call of a script of requests (strace fault injection), and look at
// the view from the outside after a restart. A clean traced run gives the
// points: each traced call between the marker sent before the script's
// first step and the one sent after its last. A faulted run starts lensd
// under strace with the point's fault, runs the script up to the first step
// not acknowledged, and ends lensd (by the fault, or killed) before the
// test restarts it and checks.
//
// In `make test` a deterministic sample of the points runs; the environment
// chooses others:
//   VLM_NS_SWEEP=full                     every point (minutes)
//   VLM_NS_SWEEP_SEED=N                   another sample (default 1)
//   VLM_NS_SWEEP_POINT=kill:pwrite64:57   one point, as a failure names it
//   VLM_NS_SWEEP_LIST=1                   list the points instead of running them
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cmd/lensd/lensd_lookup_fixture.h"
#include "tests/support/fault_inject.h"

namespace lensdtest::sweep {

// The calls a point may fall on; "write" covers messages and replies too.
constexpr const char *TRACED = "write,pwrite64,pwritev,fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat,"
                               "openat,openat2";

// One injection: fault on the nth call of syscall (counted from lensd's
// start), which a clean run makes during script step op.
struct Point {
    bool kill = true;
    std::string syscall;
    int nth = 0;
    int op = -1;
    std::string line; // the call in the clean run
    std::string name() const { return std::string(kill ? "kill" : "eio") + ":" + syscall + ":" + std::to_string(nth); }
};

// The marker the client sends before step i (and with i = the number of
// steps after the last): a container path whose walk shows in the trace.
inline std::string marker(size_t i) { return "sweep-step-" + std::to_string(i); }

// Procedure 98 on a path whose walk names the marker in the trace.
inline void send_marker(Client &cl, size_t i)
{
    view_remove_container_req_t req{};
    req.hdr = cl.hdr();
    const std::string path = ".s/" + marker(i) + "/x";
    req.path = const_cast<char *>(path.c_str());
    view_fstat_container_reply_t rep{};
    (void)cl.call(TCP, 98, xdr_view_remove_container_req_t, &req, xdr_view_fstat_container_reply_t, &rep);
}

// Whether a traced write goes to a socket (a reply) or to lensd's own
// output (a message): failing those tells nothing about the view.
inline bool talk(const std::string &line)
{
    return line.rfind("write(", 0) == 0 &&
           (line.find("<socket:") != std::string::npos || line.find("<TCP") != std::string::npos ||
            line.find("<UDP") != std::string::npos || line.find("lensd_out") != std::string::npos);
}

// Whether a traced write is one of lensd's own messages.
inline bool message(const std::string &line)
{
    return line.rfind("write(", 0) == 0 && line.find("lensd_out") != std::string::npos;
}

// The points of a clean run's trace of a script of `steps` steps: each
// traced call between the first step's marker and the end marker, but opens
// that create nothing (and the markers themselves); EIO points leave out
// replies and messages. With one_per_message, a run of message writes (a
// message written a piece at a time) gives a kill point at its first write
// only.
inline std::vector<Point> points_of(const std::string &trace, bool kill, int steps, bool one_per_message = false)
{
    std::vector<Point> out;
    std::map<std::string, int> counts;
    int op = -1;
    bool in_message = false;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);) {
        const size_t paren = line.find('(');
        if (paren == std::string::npos || line[0] == '+' || line[0] == '-')
            continue;
        const std::string sc = line.substr(0, paren);
        const int nth = ++counts[sc];
        if (sc == "openat" || sc == "openat2") { // a walk beneath a directory is one openat2
            for (int i = steps; i >= 0; i--)
                if (line.find("\"" + marker((size_t)i) + "\"") != std::string::npos) {
                    op = i;
                    break;
                }
            if (line.find("O_CREAT") == std::string::npos)
                continue;
        }
        const bool repeated = one_per_message && in_message && message(line);
        in_message = message(line);
        if (op < 0 || op >= steps || (!kill && talk(line)) || repeated)
            continue;
        out.push_back(Point{kill, sc, nth, op, line});
    }
    return out;
}

// A point named as VLM_NS_SWEEP_POINT gives it ("kill:pwrite64:57").
inline bool parse_point(const std::string &text, Point *p)
{
    const size_t a = text.find(':'), b = text.rfind(':');
    if (a == std::string::npos || b == a)
        return false;
    const std::string fault = text.substr(0, a);
    if (fault != "kill" && fault != "eio")
        return false;
    p->kill = fault == "kill";
    p->syscall = text.substr(a + 1, b - a - 1);
    p->nth = atoi(text.c_str() + b + 1);
    return p->nth > 0;
}

// The lensd that strace started (strace's only child); 0 when none.
inline pid_t traced_child(pid_t tracer)
{
    const std::string kids =
        vlmtest::read_file("/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) + "/children");
    return (pid_t)atol(kids.c_str());
}

// Whether a process runs (exists and is no zombie), without reaping it.
inline bool running(pid_t pid)
{
    if (pid <= 0)
        return false;
    const std::string stat = vlmtest::read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// Starts lensd of the view under its wrapper (a tracer, whose process is
// not lensd's, so no port record names it) on sockets handed over to it,
// with the environment a traced program gets and env.
inline void launch_wrapped(LookupView &v, const std::vector<std::string> &env = {})
{
    std::vector<std::string> e = vlmtest::traced_env();
    e.insert(e.end(), env.begin(), env.end());
    int udp_port = 0, tcp_port = 0;
    // Handed over: the test closes its copies once lensd runs.
    struct fd_guard {
        int fd;
        ~fd_guard() { close(fd); }
    } ufd{bound_socket(SOCK_DGRAM, &udp_port)}, tfd{bound_socket(SOCK_STREAM, &tcp_port)};
    v.launch(e, {"-lb_udp", std::to_string(ufd.fd), "-lb_tcp", std::to_string(tfd.fd)}, udp_port, tcp_port);
}

// Starts lensd of the view under strace, tracing into trace_file with the
// point's fault (none: the clean run), on sockets handed over to it; env
// goes to lensd.
inline void launch_traced(LookupView &v, const std::string &trace_file, const Point *p,
                          const std::vector<std::string> &env = {})
{
    v.wrapper = vlmtest::strace_argv(TRACED, trace_file, p ? p->syscall : "", p ? p->nth : 0,
                                     p && !p->kill ? vlmtest::FAULT_EIO : vlmtest::FAULT_KILL, {"-y"});
    launch_wrapped(v, env);
}

// Ends a faulted run once the script stopped at a step that answered status
// (-1: no answer) and is described by step: a step without an answer met
// the kill, or a failure that stops the server, and ends by itself; one
// that answered leaves a server that check_running looks at before it is
// killed. Says in the result what went wrong (empty: nothing): lensd not
// killed at a kill point, ending on its own after a failed call (but past
// the commit's point of no return), a fault never injected. lensd is not
// restarted; the wrapper is cleared for that.
inline std::string end_faulted(LookupView &v, const Point &p, int status, const std::string &step,
                               const std::string &trace_file, const std::function<void(const std::string &)> &check_running)
{
    std::string failure;
    auto fail = [&](const std::string &what) { failure += what + "\n"; };
    const pid_t lensd = traced_child(v.srv().pid());
    int code = status == -1 ? v.srv().wait_exit(30000) : -1;
    if (code == -1 && running(lensd)) {
        if (status == -1)
            fail("lensd neither answered nor ended (" + step + ")");
        else
            check_running("lensd still running after " + step);
        kill(lensd, SIGKILL);
        code = v.srv().wait_exit(30000);
    }
    if (p.kill && code != 128 + SIGKILL)
        fail("lensd was not killed at the point (" + step + "): strace ended with " + std::to_string(code));
    // A write that fails past the commit's point of no return stops the
    // server, which the next start recovers from like from a kill; any
    // other end of its own is a fault.
    const std::string out = v.srv().output();
    if (!p.kill && code != 128 + SIGKILL && out.find("error during commit, exiting") == std::string::npos)
        fail("lensd ended on its own after the failed call (" + step + "): " + std::to_string(code) + "\n" + out);
    const std::string t = vlmtest::read_file(trace_file);
    const std::string injected = p.kill ? "+++ killed by SIGKILL" : "(INJECTED)";
    if (t.find(injected) == std::string::npos)
        fail("the fault was never injected (" + step + ")");
    v.wrapper.clear();
    return failure;
}

// Every sampled point in `make test` (sample: SAMPLE of them, spread
// evenly), all with VLM_NS_SWEEP=full or when not sampled.
constexpr size_t SAMPLE = 8;

// Runs the points (sampled unless the environment says otherwise, or unless
// sample is false) side by side: run_one gives a point's failures (empty:
// none), step_of names the step a point falls in. Each failure is reported
// with the way to run its point alone.
inline void run_points(std::vector<Point> points, const std::string &test, bool sample,
                       const std::function<std::string(const Point &)> &run_one,
                       const std::function<std::string(int)> &step_of)
{
    ASSERT_FALSE(points.empty());
    const size_t total = points.size();
    const char *one = getenv("VLM_NS_SWEEP_POINT");
    const char *mode = getenv("VLM_NS_SWEEP");
    const bool full = mode != nullptr && std::string(mode) == "full";
    if (one != nullptr && *one != '\0') {
        Point p;
        ASSERT_TRUE(parse_point(one, &p)) << "VLM_NS_SWEEP_POINT=" << one;
        points = {p};
    } else if (sample && !full) {
        const char *seed_text = getenv("VLM_NS_SWEEP_SEED");
        const unsigned seed = seed_text != nullptr ? (unsigned)atoi(seed_text) : 1u;
        std::vector<Point> chosen;
        for (int i : vlmtest::sample_points((int)total, (int)SAMPLE, seed))
            chosen.push_back(points[(size_t)i]);
        points = chosen;
    }
    printf("%s: %zu of %zu points\n", test.c_str(), points.size(), total);
    fflush(stdout); // seen even when the run is cut off
    if (getenv("VLM_NS_SWEEP_LIST")) {
        for (const Point &p : points)
            printf("%s step %d %s\n", p.name().c_str(), p.op, p.line.substr(0, 100).c_str());
        return;
    }
    const std::string suite = ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name();
    std::mutex mu;
    std::vector<std::string> failures;
    vlmtest::parallel_for((int)points.size(), [&](int i, int) {
        const Point &p = points[(size_t)i];
        const std::string outcome = run_one(p);
        if (outcome.empty())
            return;
        std::lock_guard<std::mutex> g(mu);
        failures.push_back(p.name() + (p.op >= 0 ? " (step " + step_of(p.op) + ": " + p.line.substr(0, 120) + ")" : "") +
                           "\n" + outcome + "to run it alone: VLM_NS_SWEEP_POINT=" + p.name() + " --gtest_filter=" + suite + "." +
                           test);
    });
    printf("%s: %zu of %zu failed\n", test.c_str(), failures.size(), points.size());
    for (const std::string &f : failures)
        ADD_FAILURE() << f;
}


// A sweep of one script: SetUp records the clean run's trace once a
// process (skipped where strace cannot run), sweep() runs the script
// faulted at each point. run runs the script (faulted at *p, or clean for
// nullptr) and gives its trace, its failures in *outcome; steps counts the
// script's steps; step names one.
template <std::string (*run)(const Point *p, std::string *outcome), int steps, std::string (*step)(int)>
class ScriptSweep : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!vlmtest::have_strace())
            GTEST_SKIP() << "strace cannot run here";
        static std::once_flag once;
        static std::string trace, outcome;
        std::call_once(once, [] { trace = run(nullptr, &outcome); });
        ASSERT_EQ("", outcome) << "the clean run";
        trace_ = trace;
    }
    // sample false: every point, also in `make test`.
    void sweep(bool kill, const char *test, bool sample = true)
    {
        run_points(
            points_of(trace_, kill, steps, true), test, sample,
            [](const Point &p) {
                std::string outcome;
                (void)run(&p, &outcome);
                return outcome;
            },
            step);
    }
    std::string trace_;
};

} // namespace lensdtest::sweep
