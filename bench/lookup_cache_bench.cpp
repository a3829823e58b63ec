// The object cache beside std::unordered_map on the same keys: hits
// (obj_get and its release, on a released record, which the hit takes off
// the release list and the release puts back at its end, and on a record
// held elsewhere) against find, and misses at a full budget
// (obj_alloc ejecting the record released longest ago, then its release)
// against insert+erase. A record is 136 bytes of budget; the map holds a
// pointer per key. The misses also check that a stream of released records
// never takes the cache past its limit by more than one record.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include "lib/view/server/lookup/lookup.h"
#include "lib/view/server/view_server.h"

namespace {

constexpr unsigned kBudget = 4000000;
// Records the budget holds: 40% goes to the directory cache, 272 of each
// 472-byte unit to objects.
constexpr uint32_t kRecords = (kBudget - kBudget / 100 * 40) / 472 * 2;

tbs_oid_t oid_n(uint32_t n)
{
    tbs_oid_t o{};
    o.time_low = n;
    o.node[5] = 1;
    return o;
}

// A cache of kBudget filled with released records of dbids 1..n; n.
uint32_t fill_cache()
{
    cache_reset_all();
    lensd.view_cache_size = kBudget;
    (void)cache_init();
    const uint32_t n = lookup_cache.obj_cache_max / CACHE_OBJ_CHARGE;
    for (uint32_t d = 1; d <= n; d++) {
        const tbs_oid_t o = oid_n(d);
        obj_free(obj_alloc(nullptr, (int32_t)d, &o, 3, 0));
    }
    return n;
}

// Records the worst size of the cache in a run against its limit; false
// (and the run marked) when it passed the limit by more than one record.
bool within_budget(benchmark::State &state, uint32_t worst)
{
    state.counters["over_limit_bytes"] = (double)worst - (double)lookup_cache.obj_cache_max;
    if (worst <= lookup_cache.obj_cache_max + CACHE_OBJ_CHARGE)
        return true;
    state.SkipWithError("the cache passed its limit by more than one record");
    return false;
}

// The look-up order: the cached keys shuffled.
std::vector<int32_t> shuffled(uint32_t n)
{
    std::vector<int32_t> k(n);
    for (uint32_t i = 0; i < n; i++)
        k[i] = (int32_t)(i + 1);
    std::mt19937 rng(7);
    std::shuffle(k.begin(), k.end(), rng);
    return k;
}

// Looks the cached keys up in a shuffled order, releasing each record found.
void get_and_release(benchmark::State &state, uint32_t n)
{
    const std::vector<int32_t> keys = shuffled(n);
    size_t i = 0;
    for (auto _ : state) {
        cache_obj *o = obj_get(nullptr, keys[i]);
        benchmark::DoNotOptimize(o);
        obj_free(o);
        if (++i == keys.size())
            i = 0;
    }
}

void BM_ObjGetHit(benchmark::State &state)
{
    get_and_release(state, fill_cache());
    cache_reset_all();
}
BENCHMARK(BM_ObjGetHit);

// Hits on records that something else holds (as name-cache entries hold
// their targets): the release list is not touched.
void BM_ObjGetHitHeld(benchmark::State &state)
{
    const uint32_t n = fill_cache();
    std::vector<cache_obj *> held;
    for (uint32_t d = 1; d <= n; d++)
        held.push_back(obj_get(nullptr, (int32_t)d));
    get_and_release(state, n);
    for (cache_obj *o : held)
        obj_free(o);
    cache_reset_all();
}
BENCHMARK(BM_ObjGetHitHeld);

void BM_UnorderedMapFind(benchmark::State &state)
{
    const uint32_t n = kRecords;
    std::unordered_map<int32_t, void *> map;
    std::vector<char> recs(n * 136);
    for (uint32_t d = 1; d <= n; d++)
        map.emplace((int32_t)d, &recs[(d - 1) * 136]);
    const std::vector<int32_t> keys = shuffled(n);
    size_t i = 0;
    for (auto _ : state) {
        auto it = map.find(keys[i]);
        benchmark::DoNotOptimize(it->second);
        if (++i == keys.size())
            i = 0;
    }
}
BENCHMARK(BM_UnorderedMapFind);

// Not a target's anchor but the measure of what a hit must do beyond a find:
// the same find, then a count taken and given back in a separately made
// record of the cache's size and alignment, as a map that hands out
// counted records would be used.
void BM_UnorderedMapFindAndCount(benchmark::State &state)
{
    struct alignas(64) counted_rec {
        uint32_t refs;
        char rest[188];
    };
    const uint32_t n = kRecords;
    std::unordered_map<int32_t, counted_rec *> map;
    std::vector<std::unique_ptr<counted_rec>> recs;
    for (uint32_t d = 1; d <= n; d++) {
        recs.push_back(std::make_unique<counted_rec>());
        map.emplace((int32_t)d, recs.back().get());
    }
    const std::vector<int32_t> keys = shuffled(n);
    size_t i = 0;
    for (auto _ : state) {
        counted_rec *r = map.find(keys[i])->second;
        r->refs++;
        benchmark::DoNotOptimize(r);
        r->refs--;
        benchmark::ClobberMemory();
        if (++i == keys.size())
            i = 0;
    }
}
BENCHMARK(BM_UnorderedMapFindAndCount);

void BM_ObjAllocFullBudget(benchmark::State &state)
{
    const uint32_t n = fill_cache();
    int32_t next = (int32_t)n + 1;
    uint32_t worst = 0;
    for (auto _ : state) {
        const tbs_oid_t o = oid_n((uint32_t)next);
        cache_obj *rec = obj_alloc(nullptr, next++, &o, 3, 0);
        benchmark::DoNotOptimize(rec);
        obj_free(rec);
        if (lookup_cache.obj_cache_stats.size > worst)
            worst = lookup_cache.obj_cache_stats.size;
    }
    (void)within_budget(state, worst);
    cache_reset_all();
}
BENCHMARK(BM_ObjAllocFullBudget);

void BM_UnorderedMapInsertErase(benchmark::State &state)
{
    const uint32_t n = kRecords;
    std::unordered_map<int32_t, void *> map;
    static char rec[136];
    for (uint32_t d = 1; d <= n; d++)
        map.emplace((int32_t)d, rec);
    int32_t next = (int32_t)n + 1, oldest = 1;
    for (auto _ : state) {
        map.emplace(next++, rec);
        map.erase(oldest++);
    }
}
BENCHMARK(BM_UnorderedMapInsertErase);

// Ten budgets' worth of records, each released at once: the size stays
// within one record of the limit throughout.
void BM_TenBudgetsOfReleasedRecords(benchmark::State &state)
{
    for (auto _ : state) {
        const uint32_t n = fill_cache();
        uint32_t worst = 0;
        for (uint32_t d = n + 1; d <= 11 * n; d++) {
            const tbs_oid_t o = oid_n(d);
            obj_free(obj_alloc(nullptr, (int32_t)d, &o, 3, 0));
            if (lookup_cache.obj_cache_stats.size > worst)
                worst = lookup_cache.obj_cache_stats.size;
        }
        if (!within_budget(state, worst))
            break;
    }
    cache_reset_all();
}
BENCHMARK(BM_TenBudgetsOfReleasedRecords)->Iterations(3);

} // namespace
