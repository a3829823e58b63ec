// The event loop, driven for real: each test forks a child that runs its own
// loop as a small server process and reports what happened on a pipe; the
// parent only reads, signals and checks. The parent starts no loop; the
// process framework may have started in it (it starts on first use, and
// other tests of the program use it), and then the child is forked the
// framework's way, which starts the framework's signal thread in it again.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "lib/ks/proc/pfm.h"
#include "lib/ks/proc/rt.h"
#include "lib/ks/proc/vlthread.h"
#include "lib/rpc/rt_workers.h"
#include "lib/rpc/ks_svc.h"

namespace {

// A clock a child gives its loop and moves by hand: monotonic and wall time
// apart, each monotonic reading a microsecond after the last while it ticks
// (so an event due now comes due at the next turn, as on a running clock).
std::atomic<long long> hand_mono_us{1000LL * 1000000};
std::atomic<long long> hand_wall_us{1700000000LL * 1000000};
std::atomic<bool> hand_ticks{true};

void to_tv(long long us, struct timeval *out)
{
    out->tv_sec = (time_t)(us / 1000000);
    out->tv_usec = (suseconds_t)(us % 1000000);
}

const date_clock_t hand_clock = {
    [](const date_clock_t *, struct timeval *out) { to_tv(hand_ticks.load() ? ++hand_mono_us : hand_mono_us.load(), out); },
    [](const date_clock_t *, struct timeval *out) { to_tv(hand_wall_us.load(), out); },
    [](const date_clock_t *, long) {},
    nullptr,
};

// Moves both parts of the hand clock.
void hand_advance(long long us)
{
    hand_mono_us += us;
    hand_wall_us += us;
}

long long now_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// Child side: one line of the report.
void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(buf, sizeof buf - 1, fmt, ap);
    va_end(ap);
    buf[n] = '\n';
    (void)!write(1, buf, (size_t)n + 1);
}

// A forked server process whose standard output and error come back on a pipe.
// Whether the process framework has started in this process: it keeps the
// asynchronous signals blocked in every thread, its signal thread takes them.
bool framework_started()
{
    sigset_t mask;
    sigemptyset(&mask);
    return pthread_sigmask(SIG_BLOCK, nullptr, &mask) == 0 && sigismember(&mask, SIGHUP) == 1;
}

struct Child {
    pid_t pid = -1;
    int fd = -1;
    std::string out;
    int status = -1;

    explicit Child(const std::function<int()> &body)
    {
        int p[2];
        if (pipe(p) != 0) abort();
        fflush(nullptr);
        pid = framework_started() ? vlthread_fork(2) : fork();
        if (pid == 0) {
            close(p[0]);
            dup2(p[1], 1);
            dup2(p[1], 2);
            close(p[1]);
            int rc = 1;
            try {
                rc = body();
            } catch (...) {
                say("exception");
            }
            fflush(nullptr);
            _exit(rc);
        }
        close(p[1]);
        fd = p[0];
    }

    // Reads until `marker` has been seen (true), or until end of output or
    // the time-out (false; *eof tells which).
    bool read_until(const std::string &marker, int timeout_ms = 20000, bool *eof = nullptr)
    {
        if (eof != nullptr) *eof = false;
        const long long end = now_us() + (long long)timeout_ms * 1000;
        while (marker.empty() || out.find(marker) == std::string::npos) {
            const long long left = (end - now_us()) / 1000;
            if (left <= 0) return false;
            struct pollfd pfd = {fd, POLLIN, 0};
            if (poll(&pfd, 1, (int)left) <= 0) continue;
            char buf[4096];
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) {
                if (eof != nullptr) *eof = true;
                return false;
            }
            out.append(buf, (size_t)n);
        }
        return true;
    }

    // Reads everything and reaps the child (killed when it outlives the time-out).
    void finish(int timeout_ms = 120000)
    {
        bool eof = false;
        read_until("", timeout_ms, &eof);
        if (!eof) kill(pid, SIGKILL);
        close(fd);
        int st = 0;
        waitpid(pid, &st, 0);
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
};

void log_cb(void *data) { say("%s", static_cast<const char *>(data)); }

void shutdown_cb(void *data)
{
    say("%s", static_cast<const char *>(data));
    rt_shutdown();
}

// A hand-clock run: hand_start gives the loop the hand clock and marks second
// 0; hand_run then moves the clock one second at every turn, by an event due
// now that reschedules itself, for `steps` seconds, and stops the loop. The
// first turn also steps the wall clock by `wall_step_s` (the monotonic time
// stays). The loop never waits: its first event is always due.
long long hand_base_us = 0;
int hand_steps_left = 0;
long long hand_wall_step_s = 0;

void hand_start()
{
    rt_set_clock(&hand_clock);
    hand_base_us = hand_mono_us.load();
}

void hand_driver(void *)
{
    if (hand_wall_step_s != 0) {
        hand_wall_us += hand_wall_step_s * 1000000;
        hand_wall_step_s = 0;
    }
    if (hand_steps_left-- == 0) {
        rt_shutdown();
        return;
    }
    hand_advance(1000000);
    rt_sched(hand_driver, nullptr, 0);
}

void hand_run(int steps, long long wall_step_s = 0)
{
    hand_steps_left = steps;
    hand_wall_step_s = wall_step_s;
    rt_sched(hand_driver, nullptr, 0);
    rt_run();
}

// Logs the timer's name and the second of the hand-clock run it fired at.
void at_cb(void *data)
{
    say("%s at %lld", static_cast<const char *>(data), (hand_mono_us.load() - hand_base_us) / 1000000);
}

// The wall time of the hand clock plus seconds.
struct timeval hand_wall_plus(int seconds)
{
    struct timeval tv;
    to_tv(hand_wall_us.load() + (long long)seconds * 1000000, &tv);
    return tv;
}

struct timeval tv_plus_ms(const struct timeval &t, int ms)
{
    struct timeval r = t;
    r.tv_usec += ms * 1000;
    r.tv_sec += r.tv_usec / 1000000;
    r.tv_usec %= 1000000;
    return r;
}

} // namespace

TEST(Rt, TimersFireInTimeOrderThenSchedulingOrder)
{
    Child c([] {
        struct timeval now;
        gettimeofday(&now, nullptr);
        const struct timeval t1 = tv_plus_ms(now, 100), t2 = tv_plus_ms(now, 200);
        rt_sched_abs(log_cb, (void *)"b1", &t2);
        rt_sched_abs(log_cb, (void *)"b2", &t2);
        rt_sched_abs(log_cb, (void *)"b3", &t2);
        rt_sched_abs(log_cb, (void *)"a", &t1);
        rt_sched(log_cb, (void *)"s1", 1); // two events in the same second
        rt_sched(log_cb, (void *)"s2", 1);
        const struct timeval rel = {0, 300000};
        rt_sched_rel(log_cb, (void *)"r", &rel);
        rt_sched(shutdown_cb, (void *)"stop", 2);
        rt_sched(log_cb, (void *)"never", 3);
        rt_run();
        say("returned");
        return 0;
    });
    c.finish();
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.out, "a\nb1\nb2\nb3\nr\ns1\ns2\nstop\nreturned\n");
}

TEST(Rt, EventDueNowWaitsOneTurn)
{
    Child c([] {
        int p[2];
        if (pipe(p) != 0) return 2;
        (void)!write(p[1], "x", 1);
        hand_ticks.store(false); // the clock stands still
        rt_set_clock(&hand_clock);
        // Due exactly at the clock's reading: the loop first makes a
        // zero-timeout wait, in which the ready pipe is served.
        rt_sched(shutdown_cb, (void *)"event", 0);
        rt_handle_fd(
            RT_READ,
            [](int fd, void *) {
                char ch;
                (void)!read(fd, &ch, 1);
                say("pipe");
                hand_mono_us++; // now the event is overdue
            },
            p[0], nullptr);
        rt_run();
        return 0;
    });
    c.finish();
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.out, "pipe\nevent\n");
}

// Every way to schedule, with the clock moved across the due time one second
// a turn: each timer fires once, in the turn that reaches its due time, and
// a cancelled or moved one never.
TEST(Rt, ClockMovedAcrossTimersFiresEachOnce)
{
    Child c([] {
        static rt_event own;
        hand_start();
        rt_sched(at_cb, (void *)"sched", 10);
        const struct timeval rel = {10, 0};
        rt_sched_rel(at_cb, (void *)"rel", &rel);
        const struct timeval abs = hand_wall_plus(10);
        rt_sched_abs(at_cb, (void *)"abs", &abs);
        rt_sched_int(at_cb, (void *)"int", 10, &own, sizeof own);
        rt_resched(rt_sched(at_cb, (void *)"resched", 40), 10);
        rt_unsched(rt_sched(at_cb, (void *)"cancelled", 5));
        rt_sched(at_cb, (void *)"later", 11);
        hand_run(60);
        say("end at %lld", (hand_mono_us.load() - hand_base_us) / 1000000);
        return 0;
    });
    c.finish();
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.out, "sched at 10\nrel at 10\nabs at 10\nint at 10\nresched at 10\nlater at 11\nend at 60\n");
}

// The wall clock stepped back or forward an hour (the monotonic time going
// on as before) moves no timer, not even one asked for at a wall time before
// the step: nothing fires early, nothing late.
TEST(Rt, WallClockStepMovesNoTimer)
{
    for (const long long step : {-3600LL, 3600LL, -86400LL * 365}) {
        SCOPED_TRACE(step);
        Child c([step] {
            hand_start();
            rt_sched(at_cb, (void *)"sched", 10);
            const struct timeval rel = {15, 0};
            rt_sched_rel(at_cb, (void *)"rel", &rel);
            const struct timeval abs = hand_wall_plus(20);
            rt_sched_abs(at_cb, (void *)"abs", &abs);
            hand_run(30, step);
            return 0;
        });
        c.finish();
        EXPECT_EQ(c.status, 0);
        EXPECT_EQ(c.out, "sched at 10\nrel at 15\nabs at 20\n");
    }
}

// Equal wall times keep their order even when the thread is preempted
// between the readings of the two clocks: a reading taken across a pause
// (here 5 ms after each wall reading of the first schedule call) does not
// move the wall-to-monotonic offset the earlier call took.
TEST(Rt, EqualWallTimesKeepTheirOrderAcrossAPreemptedReading)
{
    Child c([] {
        static std::atomic<int> pauses{0};
        static const date_clock_t pausing = {
            hand_clock.mono,
            [](const date_clock_t *, struct timeval *out) {
                to_tv(hand_wall_us.load(), out);
                if (pauses > 0) {
                    pauses--;
                    hand_advance(5000);
                }
            },
            hand_clock.sleep_ms,
            nullptr,
        };
        hand_start();
        rt_set_clock(&pausing);
        const struct timeval abs = hand_wall_plus(5);
        rt_sched_abs(at_cb, (void *)"b1", &abs);
        pauses = 1;
        rt_sched_abs(at_cb, (void *)"b2", &abs);
        rt_sched_abs(at_cb, (void *)"b3", &abs);
        hand_run(10);
        return 0;
    });
    c.finish();
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.out, "b1 at 5\nb2 at 5\nb3 at 5\n");
}

// The test hook's clock: the seconds in a file, a reading that is no number
// (or a file caught empty) keeping the last good one; a path that names no
// file is refused and leaves the clock as it was.
TEST(Rt, ClockFileDrivesTheTimers)
{
    char dir[] = "/tmp/rt_clock_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    static std::string path;
    path = std::string(dir) + "/clock";
    Child c([] {
        static const char *const steps[] = {"1005\n", "not a number\n", "", "-3\n", "1009\n", "1010\n", "1011\n"};
        static size_t next = 0;
        static void (*put)(const char *) = [](const char *text) {
            FILE *f = fopen(path.c_str(), "w");
            if (f == nullptr) abort();
            fputs(text, f);
            fclose(f);
        };
        put("1000\n");
        say("set %d", rt_set_clock_file(path.c_str()));
        say("missing %d", rt_set_clock_file((path + ".none").c_str()));
        say("unset %d", rt_set_clock_file(nullptr));
        rt_sched(log_cb, (void *)"timer", 10);
        static rt_callback_t driver = [](void *) {
            if (next == sizeof steps / sizeof steps[0]) {
                rt_shutdown();
                return;
            }
            put(steps[next]);
            say("wrote %.*s", (int)strcspn(steps[next], "\n"), steps[next]);
            next++;
            rt_sched(driver, nullptr, 0);
        };
        rt_sched(driver, nullptr, 0);
        rt_run();
        return 0;
    });
    c.finish();
    unlink(path.c_str());
    rmdir(dir);
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.out, "set 0\nmissing 1\nunset 0\nwrote 1005\nwrote not a number\nwrote \nwrote -3\nwrote 1009\n"
                     "wrote 1010\ntimer\nwrote 1011\n");
}

TEST(Rt, UnschedAndResched)
{
    Child c([] {
        static rt_event *fired = nullptr;
        rt_event *e = rt_sched(log_cb, (void *)"cancelled", 0);
        say("unsched %d", rt_unsched(e));
        say("again %d", rt_unsched(e));
        say("resched cancelled %s", rt_resched(e, 0) == nullptr ? "null" : "handle");

        rt_event *later = rt_sched(log_cb, (void *)"moved", 30);
        rt_event *moved = rt_resched(later, 0);
        say("resched %s", moved != nullptr ? "handle" : "null");
        if (moved != later) say("old %d", rt_unsched(later));

        fired = rt_sched(
            [](void *) {
                // Cancelling the event whose callback runs: already fired.
                say("self %d", rt_unsched(fired));
            },
            nullptr, 0);
        rt_sched(
            [](void *) {
                say("after %d", rt_unsched(fired));
                say("resched fired %s", rt_resched(fired, 1) == nullptr ? "null" : "handle");
                rt_shutdown();
            },
            nullptr, 1);
        rt_run();
        return 0;
    });
    c.finish();
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.out,
              "unsched 1\nagain 0\nresched cancelled null\nresched handle\nmoved\nself 0\nafter 0\n"
              "resched fired null\n");
}

// Cancels from another thread race the loop firing the same events: each
// event either fires or is cancelled, never both, and the pool stays sound.
TEST(Rt, CancelFromAnotherThreadRacesTheLoop)
{
    Child c([] {
        static std::atomic<int> fired_count{0};
        static std::atomic<bool> done{false};
        static rt_event keepalive;
        constexpr int N = 20000;
        static rt_callback_t tick = [](void *) {
            if (!done.load())
                rt_sched_int(tick, nullptr, 0, &keepalive, sizeof keepalive);
            else
                rt_shutdown();
        };
        rt_sched_int(tick, nullptr, 0, &keepalive, sizeof keepalive);
        int cancelled = 0;
        std::thread t([&] {
            for (int i = 0; i < N; i++) {
                rt_event *e = rt_sched([](void *) { fired_count.fetch_add(1); }, nullptr, 0);
                if (i % 3 == 0) std::this_thread::yield();
                cancelled += rt_unsched(e);
            }
            // Let the last events fire before stopping.
            rt_sched([](void *) { done.store(true); }, nullptr, 0);
        });
        rt_run();
        t.join();
        say("total %d", fired_count.load() + cancelled);
        say("both %s", fired_count.load() > 0 && cancelled > 0 ? "yes" : "no");
        return 0;
    });
    c.finish(60000);
    EXPECT_EQ(c.status, 0);
    EXPECT_NE(c.out.find("total 20000\n"), std::string::npos) << c.out;
}

TEST(Rt, DescriptorHandlersOncePerReadiness)
{
    Child c([] {
        static int p1[2], p2[2];
        static int calls1 = 0;
        if (pipe(p1) != 0 || pipe(p2) != 0) return 2;
        static ks_fdset_t set;
        ks_fdset_zero(&set);
        ks_fdset_set(p1[0], &set);
        ks_fdset_set(p2[0], &set);
        // The single-descriptor handler takes p1 before the set handler sees it.
        rt_handle_fd(
            RT_READ,
            [](int fd, void *) {
                char ch;
                (void)!read(fd, &ch, 1);
                say("fd %c", ch);
                if (++calls1 == 2) rt_sched(shutdown_cb, (void *)"stop", 0);
            },
            p1[0], nullptr);
        rt_handle_fd_set(
            RT_READ,
            [](ks_fdset_t *ready, void *) {
                say("set p1=%d p2=%d", ks_fdset_isset(p1[0], ready), ks_fdset_isset(p2[0], ready));
                char ch;
                if (ks_fdset_isset(p2[0], ready)) (void)!read(p2[0], &ch, 1);
            },
            &set, nullptr);
        (void)!write(p1[1], "a", 1);
        (void)!write(p2[1], "z", 1);
        const struct timeval at = {0, 100000};
        rt_sched_rel([](void *) { (void)!write(p1[1], "b", 1); }, nullptr, &at);
        rt_sched(shutdown_cb, (void *)"gave up", 20);
        rt_run();
        say("calls %d", calls1);
        const int u1 = rt_unhandle_fd(RT_READ, p1[0]);
        const int u2 = rt_unhandle_fd(RT_READ, p1[0]);
        const int u3 = rt_unhandle_fd_set(RT_READ, &set);
        say("unhandle %d %d %d", u1, u2, u3);
        return 0;
    });
    c.finish();
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.out, "fd a\nset p1=0 p2=1\nfd b\nstop\ncalls 2\nunhandle 1 0 1\n");
}

// A registered set is read at every wait: a descriptor closed and its
// number taken by a new pipe between two waits is watched again once its
// owner says so (rt_fd_renew), and a regular file in the set is ready at
// every wait, as select has it.
TEST(Rt, SetDescriptorsReusedAndPlainFiles)
{
    Child c([] {
        static ks_fdset_t set;
        static int p[2];
        static int file = -1;
        if (pipe(p) != 0) return 2;
        ks_fdset_zero(&set);
        ks_fdset_set(p[0], &set);
        rt_handle_fd_set(
            RT_READ,
            [](ks_fdset_t *ready, void *) {
                if (file >= 0 && ks_fdset_isset(file, ready)) {
                    say("file ready");
                    ks_fdset_clr(file, &set);
                    close(file);
                    file = -1;
                }
                if (!ks_fdset_isset(p[0], ready)) return;
                char ch = 0;
                (void)!read(p[0], &ch, 1);
                say("read %c", ch);
                if (ch == 'a') {
                    // The pipe goes and a new one takes its numbers before the next wait.
                    const int old = p[0];
                    close(p[0]);
                    close(p[1]);
                    if (pipe(p) != 0) return;
                    say("reused %d", p[0] == old);
                    ks_fdset_clr(old, &set);
                    ks_fdset_set(p[0], &set);
                    rt_fd_renew(p[0]);
                    (void)!write(p[1], "b", 1);
                } else {
                    rt_sched(shutdown_cb, (void *)"stop", 0);
                }
            },
            &set, nullptr);
        char path[] = "/tmp/rt_test_plain_XXXXXX";
        file = mkstemp(path);
        if (file < 0) return 2;
        unlink(path);
        ks_fdset_set(file, &set);
        (void)!write(p[1], "a", 1);
        rt_sched(shutdown_cb, (void *)"gave up", 10);
        rt_run();
        return 0;
    });
    c.finish();
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.out, "file ready\nread a\nreused 1\nread b\nstop\n");
}

TEST(Rt, HandlerRemovingAnotherDuringDispatch)
{
    Child c([] {
        static int pa[2], pb[2], pc[2];
        if (pipe(pa) != 0 || pipe(pb) != 0 || pipe(pc) != 0) return 2;
        auto drain_and_say = [](int fd, const char *name) {
            char ch;
            (void)!read(fd, &ch, 1);
            say("%s", name);
        };
        static void (*drain)(int, const char *) = drain_and_say;
        // New handlers go to the front: the list is a, b, c.
        rt_handle_fd(
            RT_READ,
            [](int fd, void *) {
                drain(fd, "c");
                rt_sched(shutdown_cb, (void *)"stop", 0);
            },
            pc[0], nullptr);
        rt_handle_fd(RT_READ, [](int fd, void *) { drain(fd, "b"); }, pb[0], nullptr);
        rt_handle_fd(
            RT_READ,
            [](int fd, void *) {
                drain(fd, "a");
                say("removed %d", rt_unhandle_fd(RT_READ, pb[0]));
            },
            pa[0], nullptr);
        (void)!write(pa[1], "1", 1);
        (void)!write(pb[1], "1", 1);
        (void)!write(pc[1], "1", 1);
        // The same descriptor may be watched for reading and for writing.
        say("write %d", rt_handle_fd(RT_WRITE, [](int, void *) {}, pa[0], nullptr));
        const int k5 = rt_handle_fd(5, [](int, void *) {}, pa[0], nullptr);
        say("kind5 %d %d", k5, rt_unhandle_fd(5, pa[0]));
        say("unwrite %d", rt_unhandle_fd(4, pa[0]));
        rt_sched(shutdown_cb, (void *)"gave up", 20);
        rt_run();
        return 0;
    });
    c.finish();
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.out, "write 1\nkind5 1 1\nunwrite 1\na\nremoved 1\nc\nstop\n");
}

TEST(Rt, DescriptorLimits)
{
    Child c([] {
        struct rlimit rl;
        getrlimit(RLIMIT_NOFILE, &rl);
        if (rl.rlim_max < 16384 + 1) {
            say("skip");
            return 0;
        }
        if (rl.rlim_cur < 16384 + 1) {
            rl.rlim_cur = 16384 + 1;
            if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
                say("skip");
                return 0;
            }
        }
        int p[2];
        if (pipe(p) != 0 || dup2(p[0], 16383) != 16383) return 2;
        say("validate %d", rt_fd_validate_max_fd(16383));
        say("handle %d", rt_handle_fd(
                             RT_READ,
                             [](int fd, void *) {
                                 char ch;
                                 (void)!read(fd, &ch, 1);
                                 say("read on %d", fd);
                                 rt_shutdown();
                             },
                             16383, nullptr));
        (void)!write(p[1], "x", 1);
        rt_run();
        fflush(nullptr);
        say("refused %d", rt_handle_fd(RT_READ, [](int, void *) {}, 16384, nullptr));
        fflush(nullptr);
        say("invalid %d", rt_fd_validate_max_fd(16384));
        fflush(nullptr);
        return 0;
    });
    c.finish();
    EXPECT_EQ(c.status, 0);
    if (c.out == "skip\n") GTEST_SKIP() << "descriptor limit below 16385";
    EXPECT_NE(c.out.find("validate 1\nhandle 1\nread on 16383\n"), std::string::npos) << c.out;
    EXPECT_NE(c.out.find("Error: File descriptor (16384) too large for rt\nrefused 0\n"), std::string::npos) << c.out;
    EXPECT_NE(c.out.find("Error: File descriptor (16384) too large for rt\ninvalid 0\n"), std::string::npos) << c.out;
}

TEST(Rt, DoubleRegistrationFailsAssertion)
{
    Child c([] {
        int p[2];
        if (pipe(p) != 0) return 2;
        rt_handle_fd(RT_READ, [](int, void *) {}, p[0], nullptr);
        rt_handle_fd(RT_READ, [](int, void *) {}, p[0], nullptr);
        say("not reached");
        return 0;
    });
    c.finish();
    EXPECT_EQ(c.status, 128 + SIGABRT);
    EXPECT_NE(c.out.find("PFM_ASSERT:(elem->fd != fd) failed: 'lib/ks/proc/rt.cpp':"), std::string::npos) << c.out;
    EXPECT_EQ(c.out.find("not reached"), std::string::npos);
}

// Whether the process's main thread is blocked in the loop's wait now.
bool blocked_in_wait(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task/%d/syscall", (int)pid, (int)pid);
    FILE *f = fopen(path, "r");
    if (f == nullptr) return false;
    long nr = -1;
    const bool got = fscanf(f, "%ld", &nr) == 1;
    fclose(f);
    return got && (nr == SYS_epoll_pwait2 || nr == SYS_epoll_wait || nr == SYS_epoll_pwait);
}

// A signal handler's event ends the wait of a loop whose only timer is an
// hour away: the callback runs at once, not when the timer is due.
TEST(Rt, SighupHandlerEndsTheWait)
{
    Child c([] {
        static rt_event hup_event;
        pfm_signal(SIGHUP, [](int) {
            // Runs in the signal-handler thread; nothing is allocated.
            rt_sched_int(
                [](void *) {
                    say("hup");
                    rt_shutdown();
                },
                nullptr, 0, &hup_event, sizeof hup_event);
        });
        rt_set_clock(&hand_clock); // stands still in real time: the wait is a real hour
        rt_sched(shutdown_cb, (void *)"gave up", 3600);
        rt_sched(log_cb, (void *)"ready", 0);
        rt_run();
        say("returned");
        return 0;
    });
    ASSERT_TRUE(c.read_until("ready\n"));
    // The signal comes while the loop is blocked in its wait (counted polls).
    bool waiting = false;
    for (int i = 0; i < 3000 && !waiting; i++) {
        waiting = blocked_in_wait(c.pid);
        if (!waiting) usleep(1000);
    }
    EXPECT_TRUE(waiting) << "the loop never waited";
    kill(c.pid, SIGHUP);
    EXPECT_TRUE(c.read_until("returned\n", 30000)) << "the wait did not end: " << c.out;
    c.finish();
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.out, "ready\nhup\nreturned\n");
}

TEST(Rt, WorkerThreadSettings)
{
    Child c([] {
        int n = -1;
        say("negative %d", rt_set_worker_threads(-1));
        int r = rt_get_worker_threads(&n);
        say("get %d %d", r, n);
        say("set %d", rt_set_worker_threads(3));
        n = -1;
        r = rt_get_worker_threads(&n);
        say("get %d %d", r, n);
        int fds = 0;
        for (int i = 0; i < KS_FD_SETSIZE; i++) fds += ks_fdset_isset(i, &ks_svc_fdset);
        say("pipe in set %d", fds);
        // The pool is started: changing the mode is refused now.
        say("again %d", rt_set_worker_threads(2));
        return 0;
    });
    c.finish();
    EXPECT_EQ(c.status, 0);
    EXPECT_NE(c.out.find("negative 1\nget 0 0\nset 0\nget 0 3\npipe in set 1\n"), std::string::npos) << c.out;
    EXPECT_NE(c.out.find("Error: Unable to set multithread mode\nagain 1\n"), std::string::npos) << c.out;
}

TEST(Rt, SingleThreadedWorkerSetting)
{
    Child c([] {
        int n = -1;
        say("set %d", rt_set_worker_threads(0));
        const int r = rt_get_worker_threads(&n);
        say("get %d %d", r, n);
        int fds = 0;
        for (int i = 0; i < KS_FD_SETSIZE; i++) fds += ks_fdset_isset(i, &ks_svc_fdset);
        say("fds %d", fds);
        return 0;
    });
    c.finish();
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.out, "set 0\nget 0 0\nfds 0\n");
}
