// The process's CPU time in clock ticks for per-call statistics, without a
// system call for every reading.
//
// A server that notes its CPU time at the start and end of every call pays
// two system calls a call for a figure that moves once per tick (10 ms at
// 100 Hz). The monotonic clock is read in user space (vDSO), and the
// process's CPU time cannot grow faster than the wall time times its
// threads (the caller's and those the thread library started; never more
// than the machine's CPUs); so after one exact reading the tick count stays
// put until enough wall time has passed for the CPU time to reach the next
// tick boundary, and only then is the kernel asked again. The answers are the
// ticks of the exact CPU time at each reading, as a reading every time
// would give them.
#include <pthread.h>
#include <stdint.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "lib/ks/cred/sysutl.h"
#include "lib/ks/proc/vlthread.h"

namespace {

constexpr int64_t NS_PER_S = 1000000000;

struct cpu_reading_t {
    bool valid = false;
    int64_t mono_ns = 0;  // the monotonic clock at the exact reading
    int64_t cpu_ns = 0;   // the process's CPU time then
    int64_t next_ns = 0;  // the CPU time at which the tick count moves on
    clock_t ticks = 0;    // the tick count then
};

// Per thread, so that threads need no lock; the bound holds whichever
// thread reads.
thread_local cpu_reading_t reading;

int64_t ns_of(const timespec &ts) { return (int64_t)ts.tv_sec * NS_PER_S + ts.tv_nsec; }

// A forked child starts its CPU time again: its first reading is exact.
void forget_in_child() { reading.valid = false; }

struct constants_t {
    int64_t hz;
    int64_t cpus;
    constants_t()
    {
        const long h = sysconf(_SC_CLK_TCK);
        hz = h > 0 ? h : 100;
        // Configured, not online: CPUs brought online later still bound it.
        const long n = sysconf(_SC_NPROCESSORS_CONF);
        cpus = n > 0 ? n : 1024;
        (void)pthread_atfork(nullptr, nullptr, forget_in_child);
    }
};

const constants_t &constants()
{
    static const constants_t c;
    return c;
}

} // namespace

clock_t sysutl_process_cpu_ticks(void)
{
    const constants_t &c = constants();
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        reading.valid = false;
    } else if (reading.valid) {
        const int64_t elapsed = ns_of(now) - reading.mono_ns;
        // The most CPU time the process can have used since the reading.
        const int64_t threads = std::min<int64_t>(1 + vlthread_started_running(), c.cpus);
        if (elapsed >= 0 && elapsed < (reading.next_ns - reading.cpu_ns) / threads)
            return reading.ticks;
    }
    timespec cpu{};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu) != 0) {
        reading.valid = false;
        return reading.ticks;
    }
    const int64_t cpu_ns = ns_of(cpu);
    // ticks = floor(cpu_ns * hz / 1e9), split so that nothing overflows.
    const int64_t ticks = cpu_ns / NS_PER_S * c.hz + cpu_ns % NS_PER_S * c.hz / NS_PER_S;
    const int64_t next = ticks + 1;
    reading.valid = true;
    reading.mono_ns = ns_of(now);
    reading.cpu_ns = cpu_ns;
    // The first nanosecond of tick `next`: ceil(next * 1e9 / hz).
    reading.next_ns = next / c.hz * NS_PER_S + (next % c.hz * NS_PER_S + c.hz - 1) / c.hz;
    reading.ticks = (clock_t)ticks;
    return reading.ticks;
}
