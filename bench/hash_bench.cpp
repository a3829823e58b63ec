// Hash tables: insert and look up 1e6 integer keys, beside std::unordered_map.
#include <benchmark/benchmark.h>

#include <random>
#include <unordered_map>
#include <vector>

#include "lib/ks/mem/hash.h"

namespace {

constexpr int kKeys = 1000000;

// Only a is written and read by the loops; b just makes the stored value larger.
struct Val {
    long a;
    long b;
};

const std::vector<int> &keys()
{
    // Built once from a fixed seed, so each benchmark and each run gets the same keys. They spread
    // over the whole int range, negatives included, and a few repeat: about 116 pairs are expected
    // among 1e6 draws from 2^32.
    static const std::vector<int> k = [] {
        std::vector<int> v(kKeys);
        std::mt19937 rng(42);
        for (auto &x : v) x = (int)rng();
        return v;
    }();
    return k;
}

// Inserts then finds kKeys integer keys in a table made with the given size.
void hash_insert_lookup(benchmark::State &state, int initial_size, bool dynamic)
{
    const auto &k = keys();
    for (auto _ : state) {
        // Creating and deleting the table are inside the timed loop, so their cost is part of the
        // result.
        hash_table_t *t = hash_int_create(initial_size, sizeof(Val));
        if (dynamic) hash_set_dynamic(t, 2);
        void *d;
        for (int i = 0; i < kKeys; i++) {
            hash_int_enter(t, k[i], nullptr, &d);
            static_cast<Val *>(d)->a = i;
        }
        long sum = 0;
        for (int i = 0; i < kKeys; i++)
            if (hash_int_lookup(t, k[i], nullptr, &d)) sum += static_cast<Val *>(d)->a;
        // Keeps the compiler from discarding the sum and the lookups with it.
        benchmark::DoNotOptimize(sum);
        hash_delete_ht(&t);
    }
    // Times 2, as each key is inserted once and looked up once: 2e6 items an iteration.
    state.SetItemsProcessed(state.iterations() * kKeys * 2);
}

// The same with std::unordered_map, reserved up front or not.
void map_insert_lookup(benchmark::State &state, bool reserve)
{
    const auto &k = keys();
    for (auto _ : state) {
        // Destroyed at the end of each iteration, so teardown is timed here as well.
        std::unordered_map<int, Val> m;
        if (reserve) m.reserve(kKeys);
        // A repeated key overwrites a, so the map ends with slightly fewer than kKeys entries.
        for (int i = 0; i < kKeys; i++) m[k[i]].a = i;
        long sum = 0;
        for (int i = 0; i < kKeys; i++) {
            auto it = m.find(k[i]);
            if (it != m.end()) sum += it->second.a;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kKeys * 2);
}

// Starts at 1000 for 1e6 keys, so it measures the table with hash_set_dynamic applied.
void BM_hash_int_insert_lookup_1M(benchmark::State &state) { hash_insert_lookup(state, 1000, true); }
BENCHMARK(BM_hash_int_insert_lookup_1M)->Unit(benchmark::kMillisecond);

void BM_unordered_map_insert_lookup_1M(benchmark::State &state) { map_insert_lookup(state, false); }
BENCHMARK(BM_unordered_map_insert_lookup_1M)->Unit(benchmark::kMillisecond);

// The same with the table sized for the keys up front.
void BM_hash_int_presized_insert_lookup_1M(benchmark::State &state) { hash_insert_lookup(state, kKeys, false); }
BENCHMARK(BM_hash_int_presized_insert_lookup_1M)->Unit(benchmark::kMillisecond);

void BM_unordered_map_reserved_insert_lookup_1M(benchmark::State &state) { map_insert_lookup(state, true); }
BENCHMARK(BM_unordered_map_reserved_insert_lookup_1M)->Unit(benchmark::kMillisecond);

} // namespace
