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
std::string marker(size_t i);

// Procedure 98 on a path whose walk names the marker in the trace.
void send_marker(Client &cl, size_t i);

// Whether a traced write goes to a socket (a reply) or to lensd's own
// output (a message): failing those tells nothing about the view.
bool talk(const std::string &line);

// Whether a traced write is one of lensd's own messages.
bool message(const std::string &line);

// The points of a clean run's trace of a script of `steps` steps: each
// traced call between the first step's marker and the end marker, but opens
// that create nothing (and the markers themselves); EIO points leave out
// replies and messages. With one_per_message, a run of message writes (a
// message written a piece at a time) gives a kill point at its first write
// only.
std::vector<Point> points_of(const std::string &trace, bool kill, int steps, bool one_per_message = false);

// A point named as VLM_NS_SWEEP_POINT gives it ("kill:pwrite64:57").
bool parse_point(const std::string &text, Point *p);

// The lensd that strace started (strace's only child); 0 when none.
pid_t traced_child(pid_t tracer);

// Whether a process runs (exists and is no zombie), without reaping it.
bool running(pid_t pid);

// Starts lensd of the view under its wrapper (a tracer, whose process is
// not lensd's, so no port record names it) on sockets handed over to it,
// with the environment a traced program gets and env.
void launch_wrapped(LookupView &v, const std::vector<std::string> &env = {});

// Starts lensd of the view under strace, tracing into trace_file with the
// point's fault (none: the clean run), on sockets handed over to it; env
// goes to lensd.
void launch_traced(LookupView &v, const std::string &trace_file, const Point *p,
                   const std::vector<std::string> &env = {});

// Ends a faulted run once the script stopped at a step that answered status
// (-1: no answer) and is described by step: a step without an answer met
// the kill, or a failure that stops the server, and ends by itself; one
// that answered leaves a server that check_running looks at before it is
// killed. Says in the result what went wrong (empty: nothing): lensd not
// killed at a kill point, ending on its own after a failed call (but past
// the commit's point of no return), a fault never injected. lensd is not
// restarted; the wrapper is cleared for that.
std::string end_faulted(LookupView &v, const Point &p, int status, const std::string &step,
                        const std::string &trace_file, const std::function<void(const std::string &)> &check_running);

// Every sampled point in `make test` (sample: SAMPLE of them, spread
// evenly), all with VLM_NS_SWEEP=full or when not sampled.
constexpr size_t SAMPLE = 8;

// Runs the points (sampled unless the environment says otherwise, or unless
// sample is false) side by side: run_one gives a point's failures (empty:
// none), step_of names the step a point falls in. Each failure is reported
// with the way to run its point alone.
void run_points(std::vector<Point> points, const std::string &test, bool sample,
                const std::function<std::string(const Point &)> &run_one,
                const std::function<std::string(int)> &step_of);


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
