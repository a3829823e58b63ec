// Core runtime costs: inhibit/enable, vlthread mutexes, area and heap allocation.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <stdlib.h>

#include "lib/ks/mem/stg.h"
#include "lib/ks/proc/pfm.h"
#include "lib/ks/proc/vlthread.h"

// Times the runtime's primitives in single-threaded loops, with pthread mutexes and malloc/free as
// the yardstick for the lock and allocation rows. Setup and final cleanup sit outside the state
// loop, so they go untimed. Allocation is measured in two shapes: blocks piled up and released
// 3000 at a time, and one block freed at once.
static void BM_pfm_inhibit_enable(benchmark::State &state)
{
    pfm_init();
    for (auto _ : state) {
        pfm_inhibit();
        pfm_enable();
    }
}
BENCHMARK(BM_pfm_inhibit_enable);

static void BM_vlthread_mutex_raise(benchmark::State &state)
{
    // Static, so it lasts across the repeated calls the library may make to settle the iteration
    // count; each pass leaves it unlocked.
    static vlthread_mutex_t m = VLTHREAD_MUTEX_INITIALIZER;
    pfm_init();
    for (auto _ : state) {
        vlthread_mutex_lock(&m);
        vlthread_mutex_unlock(&m);
    }
}
BENCHMARK(BM_vlthread_mutex_raise);

static void BM_pthread_mutex(benchmark::State &state)
{
    static pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    for (auto _ : state) {
        pthread_mutex_lock(&m);
        pthread_mutex_unlock(&m);
    }
}
BENCHMARK(BM_pthread_mutex);

// Many small blocks released together: the area is emptied (keeping its
// first chunk) and the heap blocks are freed one by one, both timed.
enum { BATCH = 3000 };

static void BM_stg_alloc_area(benchmark::State &state)
{
    stg_area_t a = stg_create_area(102400);
    long n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(stg_alloc(a, 32));
        if (++n == BATCH) {
            stg_free_area(a, 1);
            n = 0;
        }
    }
    stg_delete_area(&a);
}
BENCHMARK(BM_stg_alloc_area);

static void BM_malloc_batch(benchmark::State &state)
{
    static void *blocks[BATCH];
    long n = 0;
    for (auto _ : state) {
        blocks[n] = malloc(32);
        benchmark::DoNotOptimize(blocks[n]);
        // Starting over at BATCH keeps the index within 0 to 2999.
        if (++n == BATCH) {
            for (long i = 0; i < n; i++) free(blocks[i]);
            n = 0;
        }
    }
    // Frees the unfinished batch: after 7000 iterations two batches are gone and blocks 0 to 999
    // remain.
    for (long i = 0; i < n; i++) free(blocks[i]);
}
BENCHMARK(BM_malloc_batch);

static void BM_stg_malloc_free(benchmark::State &state)
{
    for (auto _ : state) {
        void *p = stg_malloc(64);
        benchmark::DoNotOptimize(p);
        stg_free(p);
    }
}
BENCHMARK(BM_stg_malloc_free);

static void BM_malloc_free(benchmark::State &state)
{
    for (auto _ : state) {
        void *p = malloc(64);
        // Makes the pointer observable, since a compiler may otherwise drop an unused malloc and
        // free pair.
        benchmark::DoNotOptimize(p);
        free(p);
    }
}
BENCHMARK(BM_malloc_free);
