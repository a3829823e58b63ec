// The process CPU ticks read around every call: exact at each reading, and
// the kernel asked only when the count may have moved. clock_gettime is
// replaced in this test program, so that the clocks can be driven.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <sys/times.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "lib/ks/cred/sysutl.h"
#include "lib/ks/proc/vlthread.h"

namespace {

// When driven, the monotonic clock and the process CPU time are these; the
// CPU time readings are counted either way.
bool driven = false;
int64_t fake_mono_ns = 0;
int64_t fake_cpu_ns = 0;
int cpu_reads = 0;

timespec ts_of(int64_t ns) { return timespec{(time_t)(ns / 1000000000), (long)(ns % 1000000000)}; }

constexpr int64_t MS = 1000000;

int64_t hz() { return sysconf(_SC_CLK_TCK); }
int64_t cpus() { return sysconf(_SC_NPROCESSORS_CONF); }
// The threads that may burn CPU between two readings, as the bound counts them.
int64_t threads() { return std::min<int64_t>(1 + vlthread_started_running(), cpus()); }
int64_t tick_ns() { return 1000000000 / hz(); }

} // namespace

extern "C" int clock_gettime(clockid_t id, struct timespec *ts)
{
    if (id == CLOCK_PROCESS_CPUTIME_ID)
        cpu_reads++;
    if (driven && id == CLOCK_MONOTONIC) {
        *ts = ts_of(fake_mono_ns);
        return 0;
    }
    if (driven && id == CLOCK_PROCESS_CPUTIME_ID) {
        *ts = ts_of(fake_cpu_ns);
        return 0;
    }
    return (int)syscall(SYS_clock_gettime, id, ts);
}

namespace {

// Drives the clocks from a fresh reading: the first call below reads.
struct DrivenClocks : ::testing::Test {
    void SetUp() override
    {
        driven = true;
        fake_mono_ns = 1000 * MS;
        fake_cpu_ns = 0;
        // Far on, so that whatever this thread read before is read again.
        fake_mono_ns += 1000000 * MS;
        (void)sysutl_process_cpu_ticks();
        cpu_reads = 0;
    }
    void TearDown() override { driven = false; }
};

TEST_F(DrivenClocks, TicksAreTheExactCpuTimeRoundedDown)
{
    const int64_t t = tick_ns();
    const struct {
        int64_t cpu_ns;
        clock_t ticks;
    } cases[] = {{0, 0}, {t - 1, 0}, {t, 1}, {7 * t + t / 2, 7}, {1000 * t - 1, 999}, {(int64_t)5e12, (clock_t)(5000 * hz())}};
    for (const auto &c : cases) {
        fake_cpu_ns = c.cpu_ns;
        fake_mono_ns += 1000000 * MS; // long enough for anything to change
        EXPECT_EQ(c.ticks, sysutl_process_cpu_ticks()) << c.cpu_ns << " ns";
    }
}

// Reads from the kernel with the CPU time 2 ms short of tick 3, then calls
// within 2 ms / threads of wall time, when the process cannot have reached
// it: none of them asks the kernel. The number of calls asked.
int calls_within_bound(int64_t bound_threads)
{
    const int64_t t = tick_ns();
    fake_cpu_ns = 3 * t - 2 * MS;
    fake_mono_ns += 1000000 * MS;
    EXPECT_EQ(2, sysutl_process_cpu_ticks());
    const int before = cpu_reads;
    const int64_t safe = 2 * MS / bound_threads;
    for (int i = 0; i < 100; i++) {
        fake_mono_ns += (safe - 1) / 100;
        EXPECT_EQ(2, sysutl_process_cpu_ticks());
    }
    return cpu_reads - before;
}

// Another thread may burn CPU too: the bound narrows while it runs.
TEST_F(DrivenClocks, EachRunningThreadNarrowsTheBound)
{
    if (cpus() < 2)
        GTEST_SKIP() << "one CPU: no thread runs beside the caller";
    const int64_t alone = threads();
    EXPECT_EQ(0, calls_within_bound(alone));
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    vlthread_t tid;
    ASSERT_EQ(0, vlthread_create(
                     &tid, nullptr,
                     [](void *p) -> void * {
                         char c;
                         (void)read(*static_cast<int *>(p), &c, 1);
                         return nullptr;
                     },
                     &fds[0]));
    EXPECT_EQ(alone + 1, threads());
    // What was safe alone is not now: the kernel is asked.
    EXPECT_GT(calls_within_bound(alone), 0);
    EXPECT_EQ(0, calls_within_bound(alone + 1));
    ASSERT_EQ(1, write(fds[1], "x", 1));
    ASSERT_EQ(0, vlthread_join(tid, nullptr));
    EXPECT_EQ(alone, threads()) << "the ended thread still counted";
    close(fds[0]);
    close(fds[1]);
}

TEST_F(DrivenClocks, KernelIsAskedOnlyWhenTheTickMayHaveMoved)
{
    // CPU time 2 ms short of the next tick: the process cannot get there
    // within 2 ms / threads of wall time.
    const int64_t t = tick_ns();
    fake_cpu_ns = 3 * t - 2 * MS;
    fake_mono_ns += 1000000 * MS;
    ASSERT_EQ(2, sysutl_process_cpu_ticks());
    ASSERT_EQ(1, cpu_reads);
    const int64_t safe = 2 * MS / threads();
    // Hundreds of calls within that time: no further reading, the same count.
    for (int i = 0; i < 500; i++) {
        fake_mono_ns += (safe - 1) / 500;
        EXPECT_EQ(2, sysutl_process_cpu_ticks());
    }
    EXPECT_EQ(1, cpu_reads);
    // Past it the kernel is asked, and what it says is answered at once,
    // even though the tick moved sooner than the bound allowed for.
    fake_mono_ns += safe;
    fake_cpu_ns = 3 * t;
    EXPECT_EQ(3, sysutl_process_cpu_ticks());
    EXPECT_EQ(2, cpu_reads);
    // A clock that went back is no reason to trust the last reading.
    fake_mono_ns -= 10 * MS;
    fake_cpu_ns = 4 * t;
    EXPECT_EQ(4, sysutl_process_cpu_ticks());
    EXPECT_EQ(3, cpu_reads);
}

TEST_F(DrivenClocks, ForkedChildReadsItsOwnCpuTime)
{
    fake_cpu_ns = 50 * tick_ns();
    fake_mono_ns += 1000000 * MS;
    ASSERT_EQ(50, sysutl_process_cpu_ticks());
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child's CPU time starts again; no time passes on its clock.
        fake_cpu_ns = 0;
        _exit(sysutl_process_cpu_ticks() == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child answered the parent's reading";
}

// With the real clocks: the count follows times() while the process burns
// CPU (the two round user and system time differently, by a tick at most),
// and asks the kernel far less often than it is called.
TEST(SysutlCpuTicks, FollowsTimesWhileBurningCpu)
{
    driven = false;
    const auto times_ticks = [] {
        tms t{};
        (void)times(&t);
        return (long)(t.tms_utime + t.tms_stime);
    };
    const long start = times_ticks();
    long calls = 0;
    cpu_reads = 0;
    clock_t last = sysutl_process_cpu_ticks();
    // Until times() has counted 20 ticks of CPU.
    while (times_ticks() - start < 20) {
        for (int i = 0; i < 1000; i++, calls++) {
            const clock_t now = sysutl_process_cpu_ticks();
            ASSERT_GE(now, last) << "went back";
            last = now;
        }
        const long exact = times_ticks();
        const long ours = (long)sysutl_process_cpu_ticks();
        calls++;
        EXPECT_LE(ours, exact + 1);
        EXPECT_GE(ours, exact - 2);
    }
    EXPECT_GE((long)sysutl_process_cpu_ticks() - start, 18);
    EXPECT_LT(cpu_reads, calls / 4) << cpu_reads << " readings in " << calls << " calls";
}

} // namespace
