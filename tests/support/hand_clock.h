// The loop's clock moved by hand, for tests that drive ages and deadlines
// without waiting: monotonic time is what the test sets, wall time is real.
#pragma once

#include <sys/time.h>

#include "lib/ks/proc/date.h"
#include "lib/ks/proc/rt.h"

namespace vlmtest {

// Gives the event loop (rt_get_clock) the hand clock at `start` for the
// object's life; one at a time.
class HandClock {
public:
    explicit HandClock(struct timeval start = {})
    {
        now_ = date_tv_norm(start);
        rt_set_clock(&clock_);
    }
    explicit HandClock(long long seconds) : HandClock(timeval{(time_t)seconds, 0}) {}
    ~HandClock() { rt_set_clock(nullptr); }
    HandClock(const HandClock &) = delete;
    HandClock &operator=(const HandClock &) = delete;

    void set(struct timeval tv) { now_ = date_tv_norm(tv); }
    void set(long long seconds) { now_ = {(time_t)seconds, 0}; }
    void advance(long long seconds) { now_.tv_sec += seconds; }
    void advance_ms(long long ms) { now_ = date_tv_add_ms(now_, ms); }
    struct timeval now() const { return now_; }

private:
    static inline struct timeval now_{};
    static void mono(const date_clock_t *, struct timeval *out) { *out = now_; }
    static void wall(const date_clock_t *, struct timeval *out) { date_get_timeval(out); }
    static void sleep(const date_clock_t *, long) {}
    static constexpr date_clock_t clock_ = {mono, wall, sleep, nullptr};
};

} // namespace vlmtest
