// Clocks a test drives, so that ages and deadlines pass without waiting:
// the loop's clock of this process moved by hand, and a server's loop clock
// read from a file. Monotonic time is what the test sets; wall time is real.
#pragma once

#include <stdio.h>
#include <sys/time.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>

#include "lib/ks/proc/date.h"
#include "lib/ks/proc/rt.h"
#include "tests/support/testutil.h"

namespace vlmtest {

// Gives the event loop (rt_get_clock) the hand clock at `start` for the
// object's life; one at a time.
class HandClock {
public:
    explicit HandClock(struct timeval start = {})
    {
        set(start);
        rt_set_clock(&clock_);
    }
    explicit HandClock(long long seconds) : HandClock(timeval{(time_t)seconds, 0}) {}
    ~HandClock() { rt_set_clock(nullptr); }
    HandClock(const HandClock &) = delete;
    HandClock &operator=(const HandClock &) = delete;

    void set(struct timeval tv) { now_us_ = date_tv_to_us(date_tv_norm(tv)); }
    void set(long long seconds) { now_us_ = seconds * 1000000; }
    void advance(long long seconds) { now_us_ += seconds * 1000000; }
    void advance_ms(long long ms) { now_us_ += ms * 1000; }
    struct timeval now() const { return as_tv(now_us_); }
    // Readings of its monotonic time so far: a test that moved the time
    // waits for two more to know that a thread waiting on the clock has
    // seen it and acted on it.
    unsigned long reads() const { return reads_; }

private:
    // Atomic: read by the threads that wait on the clock.
    static inline std::atomic<long long> now_us_{0};
    static inline std::atomic<unsigned long> reads_{0};
    static struct timeval as_tv(long long us)
    {
        return date_tv_norm({(time_t)(us / 1000000), (suseconds_t)(us % 1000000)});
    }
    static void mono(const date_clock_t *, struct timeval *out)
    {
        *out = as_tv(now_us_);
        reads_++;
    }
    static void wall(const date_clock_t *, struct timeval *out) { date_get_timeval(out); }
    static void sleep(const date_clock_t *, long) {}
    static constexpr date_clock_t clock_ = {mono, wall, sleep, nullptr};
};

// The clock file of a server (its -k option, or a VLM_TEST_*_CLOCK
// variable): the seconds of its loop's monotonic time, which stand still
// until the test sets them. Replaced whole (a rename), so that the server
// never reads half a number.
class ClockFile {
public:
    // In a temporary directory of its own, or at path.
    ClockFile() : dir_(std::in_place), path_(*dir_ / "clock") { write(); }
    explicit ClockFile(std::string path) : path_(std::move(path)) { write(); }

    const std::string &path() const { return path_; }
    long long seconds() const { return seconds_; }
    void set(long long seconds)
    {
        seconds_ = seconds;
        write();
    }
    void advance(long long seconds) { set(seconds_ + seconds); }

private:
    void write() const
    {
        write_file(path_ + ".new", std::to_string(seconds_) + "\n");
        if (rename((path_ + ".new").c_str(), path_.c_str()) != 0)
            throw std::runtime_error("cannot write the clock file " + path_);
    }
    std::optional<TempDir> dir_;
    std::string path_;
    long long seconds_ = 1000;
};

} // namespace vlmtest
