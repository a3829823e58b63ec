// Event loop: scheduling and firing 100k timers.
#include <benchmark/benchmark.h>

#include "lib/ks/proc/date.h"
#include "lib/ks/proc/rt.h"

namespace {

constexpr int kTimers = 100000;
long fired = 0;

void count_cb(void *) { fired++; }
void stop_cb(void *) { rt_shutdown(); }

// Every timer is already due: the loop fires one per turn with no wait, so
// this measures the scheduling and dispatch overhead alone.
void BM_rt_schedule_and_fire_overdue_100k(benchmark::State &state)
{
    for (auto _ : state) {
        struct timeval due;
        date_get_timeval(&due);
        due.tv_sec -= 1;
        for (int i = 0; i < kTimers; i++) rt_sched_abs(count_cb, nullptr, &due);
        rt_sched_abs(stop_cb, nullptr, &due);
        rt_run();
    }
    state.SetItemsProcessed(state.iterations() * kTimers);
}
BENCHMARK(BM_rt_schedule_and_fire_overdue_100k)->Unit(benchmark::kMillisecond);

// Timers 0 seconds from now, as servers schedule follow-ups: the loop may
// make zero-timeout waits until each is past due.
void BM_rt_sched_now_and_fire_100k(benchmark::State &state)
{
    for (auto _ : state) {
        for (int i = 0; i < kTimers; i++) rt_sched(count_cb, nullptr, 0);
        rt_sched(stop_cb, nullptr, 0);
        rt_run();
    }
    state.SetItemsProcessed(state.iterations() * kTimers);
}
BENCHMARK(BM_rt_sched_now_and_fire_100k)->Unit(benchmark::kMillisecond);

// Timers spread over the future in random order, cancelled before they fire.
// The timer list is kept sorted, so an insertion in the middle walks it: this
// grows with the square of the count, hence the smaller count.
void BM_rt_sched_unsched_10k_spread(benchmark::State &state)
{
    constexpr int kSpread = 10000;
    static rt_event *handles[kSpread];
    for (auto _ : state) {
        unsigned seed = 1;
        for (int i = 0; i < kSpread; i++) {
            seed = seed * 1103515245u + 12345u;
            handles[i] = rt_sched(count_cb, nullptr, 1000 + (int)((seed >> 16) % 1000));
        }
        for (int i = 0; i < kSpread; i++) rt_unsched(handles[i]);
    }
    state.SetItemsProcessed(state.iterations() * kSpread);
}
BENCHMARK(BM_rt_sched_unsched_10k_spread)->Unit(benchmark::kMillisecond);

} // namespace
