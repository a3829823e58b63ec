// Hash tables: prime sizes, growth, reuse of removed cells, scans, dumps and
// a million integer keys.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/ks/mem/hash.h"

namespace {

// Payload kept in a cell. It repeats the key beside the value, and the tests read back only the
// value.
struct Val {
    int key;
    int value;
};

// Enters the key or finds it, then overwrites the payload in both cases, so entering a key twice
// leaves the later value. The result is that of hash_int_enter: 0 when the entry is new, 1 when
// the key was already there.
int enter(hash_table_t *t, int key, int value)
{
    hash_key_word_t *k = nullptr;
    void *d = nullptr;
    const int was = hash_int_enter(t, key, &k, &d);
    static_cast<Val *>(d)->key = key;
    static_cast<Val *>(d)->value = value;
    return was;
}

std::string capture_stdout(const std::function<void()> &f)
{
    testing::internal::CaptureStdout();
    f();
    // Text still in stdio's buffer has to reach the captured descriptor before the capture is
    // read.
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

} // namespace

TEST(Hash, PrimeSizesAndBucketCap)
{
    const unsigned want[30] = {1,       2,       3,        7,        17,       31,       61,        127,
                               257,     509,     1021,     2053,     4093,     8191,     16381,     32771,
                               65537,   131071,  262147,   524287,   1048573,  2097143,  4194301,   8388617,
                               16777213, 33554467, 67108859, 134217757, 268435459, 536870909};
    for (int i = 0; i < 30; i++) EXPECT_EQ(hash_prime_sizes[i], want[i]) << i;

    // A hint is rounded up to the first listed prime that is not smaller: 127 stays 127, while 128
    // needs 257. Creation stops at 1048573, so the larger primes in the list are not reached,
    // whatever the hint.
    const struct {
        unsigned hint;
        unsigned buckets;
    } cases[] = {{0, 1},       {1, 1},       {2, 2},       {4, 7},       {100, 127},        {127, 127},
                 {128, 257},   {257, 257},   {258, 509},   {1048572, 1048573}, {1048573, 1048573},
                 {1048574, 1048573}, {300000000, 1048573}, {4000000000u, 1048573}};
    for (const auto &c : cases) {
        hash_table_t *t = hash_int_create(c.hint, 8);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->bucket_count, c.buckets) << c.hint;
        EXPECT_EQ(t->key_kind, HASH_KEY_INT);
        EXPECT_EQ(t->copy_keys, 1);
        EXPECT_EQ(hash_get_key_bytes(t), 0u);
        // Deletion takes the address of the caller's pointer and clears it.
        hash_delete_ht(&t);
        EXPECT_EQ(t, nullptr);
    }
    hash_table_t *none = nullptr;
    hash_delete_ht(&none); // nothing to do
}

TEST(Hash, EnterLookupFree)
{
    hash_table_t *t = hash_int_create(16, sizeof(Val));
    hash_key_word_t *k1, *k2;
    void *d1, *d2;
    EXPECT_EQ(hash_int_enter(t, 42, &k1, &d1), 0);
    EXPECT_EQ(*k1, 42);
    static_cast<Val *>(d1)->value = 7;
    // Entering a key again returns 1 and hands back the same key and data addresses, so the 7
    // stored through d1 must still be there.
    EXPECT_EQ(hash_int_enter(t, 42, &k2, &d2), 1);
    EXPECT_EQ(d1, d2);
    EXPECT_EQ(k1, k2);
    EXPECT_EQ(static_cast<Val *>(d2)->value, 7);

    // Keys 4 and 5 hash alike (the low two bits are dropped) but are told apart.
    const hash_key_word_t four = 4, five = 5;
    EXPECT_EQ(hash_int_hash_key_fn(&four), hash_int_hash_key_fn(&five));
    // The comparison returns 1 for equal keys and 0 for different ones, the reverse of strcmp.
    EXPECT_EQ(hash_int_compare_keys_fn(&four, &five), 0);
    EXPECT_EQ(hash_int_compare_keys_fn(&four, &four), 1);
    enter(t, 4, 40);
    enter(t, 5, 50);
    enter(t, -8, -80);
    for (int key : {4, 5, -8}) {
        ASSERT_EQ(hash_int_lookup(t, key, &k1, &d1), 1) << key;
        EXPECT_EQ(static_cast<Val *>(d1)->value, key * 10);
    }
    // Key 6 also hashes to 1 (6 >> 2), like 4 and 5, so this miss is decided by comparing keys and
    // not by finding an empty bucket. A miss sets both output pointers to null.
    EXPECT_EQ(hash_int_lookup(t, 6, &k1, &d1), 0);
    EXPECT_EQ(k1, nullptr);
    EXPECT_EQ(d1, nullptr);
    // 42, 4, 5 and -8: the second entry of 42 did not add a cell.
    EXPECT_EQ(t->cell_count, 4u);

    // A removed entry stays readable; its cell is the next one made, data and all.
    ASSERT_EQ(hash_int_free(t, 5, &k1, &d1), 1);
    EXPECT_EQ(*k1, 5);
    EXPECT_EQ(static_cast<Val *>(d1)->value, 50);
    EXPECT_EQ(hash_int_free(t, 5, &k2, &d2), 0);
    EXPECT_EQ(d2, nullptr);
    EXPECT_EQ(t->cell_count, 3u);
    EXPECT_EQ(hash_int_lookup(t, 4, &k2, &d2), 1); // its chain neighbour survived
    EXPECT_EQ(hash_int_enter(t, 1000, &k2, &d2), 0);
    EXPECT_EQ(d2, d1);
    EXPECT_EQ(*k2, 1000);
    // Entering does not clear a reused cell. A caller that needs fresh data must write it whenever
    // enter returns 0.
    EXPECT_EQ(static_cast<Val *>(d2)->value, 50);
    hash_delete_ht(&t);
}

TEST(Hash, StringKeysPointAtTheCallersTextsAndSurviveGrowth)
{
    hash_table_t *t = hash_str_create(3, sizeof(Val));
    (void)hash_set_dynamic(t, 2);
    // The list is completed before any key is entered. The table keeps the address of each text,
    // and a later push_back could reallocate the vector and move the strings, leaving those keys
    // dangling.
    std::vector<std::string> names;
    for (int i = 0; i < 500; i++)
        names.push_back("name" + std::to_string(i));
    for (int i = 0; i < 500; i++) {
        hash_key_word_t *k = nullptr;
        void *d = nullptr;
        ASSERT_EQ(hash_str_enter(t, names[(size_t)i].c_str(), &k, &d), 0);
        EXPECT_EQ(reinterpret_cast<const char *>(*k), names[(size_t)i].c_str()) << "the key is not copied";
        static_cast<Val *>(d)->value = i;
    }
    EXPECT_GT(t->bucket_count, 3u);
    // Another text of the same characters finds the entry.
    for (int i = 0; i < 500; i += 7) {
        // This copy lives for one pass of the loop only. That is harmless because enter finds the
        // existing entry and returns 1, so no new cell is made to point at it.
        const std::string same = "name" + std::to_string(i);
        void *d = nullptr;
        ASSERT_EQ(hash_str_lookup(t, same.c_str(), nullptr, &d), 1) << same;
        EXPECT_EQ(static_cast<Val *>(d)->value, i);
        EXPECT_EQ(hash_str_enter(t, same.c_str(), nullptr, &d), 1);
    }
    EXPECT_EQ(hash_str_lookup(t, "name500", nullptr, nullptr), 0);
    EXPECT_EQ(hash_str_lookup(t, "", nullptr, nullptr), 0);
    // Callers that don't need the removed key and data may pass null for both outputs.
    ASSERT_EQ(hash_str_free(t, "name42", nullptr, nullptr), 1);
    EXPECT_EQ(hash_str_free(t, "name42", nullptr, nullptr), 0);
    EXPECT_EQ(hash_str_lookup(t, "name42", nullptr, nullptr), 0);
    EXPECT_EQ(hash_str_lookup(t, "name43", nullptr, nullptr), 1);
    EXPECT_EQ(t->cell_count, 499u);
    hash_delete_ht(&t);
}

TEST(Hash, DynamicGrowthPoints)
{
    hash_table_t *t = hash_int_create(100, sizeof(Val));
    ASSERT_EQ(t->bucket_count, 127u);
    // The return value is the new limit, factor times buckets: 2 x 127 = 254.
    EXPECT_EQ(hash_set_dynamic(t, 2), 254u);
    // Exactly 254 entries reach the limit without passing it, so the table must not grow yet.
    for (int i = 0; i < 254; i++) enter(t, i, i);
    EXPECT_EQ(t->bucket_count, 127u);
    enter(t, 254, 254); // the 255th entry
    EXPECT_EQ(t->bucket_count, 257u);
    // The limit is worked out again after each growth, here 2 x 257 = 514. The next step therefore
    // comes with the 515th entry, key 514.
    EXPECT_EQ(t->growth_limit, 514u);
    for (int i = 255; i < 514; i++) enter(t, i, i);
    EXPECT_EQ(t->bucket_count, 257u);
    enter(t, 514, 514); // the count passes 514
    EXPECT_EQ(t->bucket_count, 509u);
    // Every entry is still found after the moves.
    for (int i = 0; i <= 514; i++) {
        void *d;
        ASSERT_EQ(hash_int_lookup(t, i, nullptr, &d), 1) << i;
        EXPECT_EQ(static_cast<Val *>(d)->value, i);
    }
    // Growth stops at 1048573 buckets; factor 0 stops it altogether.
    EXPECT_EQ(hash_set_dynamic(t, 0), 0u);
    for (int i = 515; i < 5000; i++) enter(t, i, i);
    EXPECT_EQ(t->bucket_count, 509u);
    hash_delete_ht(&t);

    // hash_resize moves one step up the prime list even when the table is empty and no growth
    // factor was set. At the largest permitted size it leaves the table as it is.
    hash_table_t *big = hash_int_create(1048573, 0);
    hash_resize(big);
    EXPECT_EQ(big->bucket_count, 1048573u);
    hash_delete_ht(&big);
    hash_table_t *small = hash_int_create(7, 0);
    hash_resize(small);
    EXPECT_EQ(small->bucket_count, 17u);
    hash_delete_ht(&small);
}

TEST(Hash, ScansBucketOrderAndInsertionOrder)
{
    hash_table_t *t = hash_set_order(hash_int_create(17, sizeof(Val)));
    std::vector<int> keys;
    // The fixed seed gives the same keys on every run.
    std::mt19937 rng(7);
    for (int i = 0; i < 200; i++) {
        const int k = (int)(rng() % 100000);
        // A repeated key would be entered once but listed twice in keys, and the comparison with
        // the scan would then fail.
        if (std::find(keys.begin(), keys.end(), k) != keys.end()) continue;
        keys.push_back(k);
        enter(t, k, i);
    }
    // Factor 1 puts the limit at 17, far below the entries already present. Setting it moves
    // nothing by itself; the next new key triggers the growth. That key is above 99999, so it
    // cannot repeat an earlier one.
    hash_set_dynamic(t, 1); // grows on the next insertion, order kept
    keys.push_back(123456789);
    enter(t, 123456789, 0);
    EXPECT_GT(t->bucket_count, 17u);
    // Remove every third entry.
    std::vector<int> kept;
    for (size_t i = 0; i < keys.size(); i++) {
        if (i % 3 == 0)
            EXPECT_EQ(hash_int_free(t, keys[i], nullptr, nullptr), 1);
        else
            kept.push_back(keys[i]);
    }
    std::vector<int> in_order;
    // A null cursor starts a scan. When the scan runs out, the cursor is null again, which is why
    // the same variable can serve the scans that follow.
    hash_cursor_t *cur = nullptr;
    hash_key_word_t *k;
    void *d;
    while (hash_int_next_in_order(t, &cur, &k, &d)) in_order.push_back((int)*k);
    EXPECT_EQ(cur, nullptr);
    EXPECT_EQ(k, nullptr);
    EXPECT_EQ(in_order, kept);

    // Bucket by bucket: the same entries, bucket indices never going back.
    std::vector<int> by_bucket;
    unsigned last_bucket = 0;
    hash_cell_t *cell;
    while (hash_next(t, &cur, &cell)) {
        // The cell keeps its full hash value, so its bucket is the remainder by the current bucket
        // count, also after a growth.
        const unsigned b = cell->hval % t->bucket_count;
        EXPECT_GE(b, last_bucket);
        last_bucket = b;
        by_bucket.push_back((int)cell->key);
    }
    // Bucket order has no relation to insertion order, so both lists are sorted and only their
    // contents are compared.
    std::sort(by_bucket.begin(), by_bucket.end());
    std::vector<int> sorted = kept;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(by_bucket, sorted);

    // A scan left early is ended with hash_term_scan.
    ASSERT_EQ(hash_int_next(t, &cur, &k, &d), 1);
    EXPECT_NE(cur, nullptr);
    hash_term_scan(&cur);
    EXPECT_EQ(cur, nullptr);

    // Emptying an ordered table clears its order list.
    for (int key : kept) hash_int_free(t, key, nullptr, nullptr);
    EXPECT_EQ(t->first_cell, nullptr);
    EXPECT_EQ(t->last_cell, nullptr);
    EXPECT_EQ(hash_int_next_in_order(t, &cur, &k, &d), 0);
    hash_delete_ht(&t);
}

TEST(Hash, MillionIntegerKeys)
{
    constexpr int N = 1000000;
    hash_table_t *t = hash_int_create(1000, sizeof(Val));
    hash_set_dynamic(t, 2);
    std::mt19937 rng(2024);
    std::vector<int> keys(N);
    // The conversion to int also yields negative keys, and draws may repeat. The reference map
    // tells which keys have been seen.
    for (int i = 0; i < N; i++) keys[i] = (int)rng();
    std::unordered_map<int, int> ref;
    ref.reserve(N);
    for (int i = 0; i < N; i++) {
        // This must be read before the map is updated below, or every key would look already
        // present.
        const bool had = ref.count(keys[i]) != 0;
        EXPECT_EQ(enter(t, keys[i], i), had ? 1 : 0);
        ref[keys[i]] = i;
    }
    EXPECT_EQ(t->cell_count, ref.size());
    // The preceding size, 262147, allows only 524294 entries, too few for the nearly one million
    // distinct keys.
    EXPECT_EQ(t->bucket_count, 524287u); // 2 x 524287 entries fit before the next step
    // Mismatches are counted and checked once, so a broken table gives one failure and not a flood
    // of messages. The lookup comes first in the condition, so d is not read after a miss.
    int mismatches = 0;
    for (const auto &kv : ref) {
        void *d;
        if (!hash_int_lookup(t, kv.first, nullptr, &d) || static_cast<Val *>(d)->value != kv.second) mismatches++;
    }
    EXPECT_EQ(mismatches, 0);
    size_t freed = 0;
    // Walking the map visits each distinct key once, so each removal must return 1 and the sum
    // equals the map's size.
    for (const auto &kv : ref) freed += (size_t)hash_int_free(t, kv.first, nullptr, nullptr);
    EXPECT_EQ(freed, ref.size());
    EXPECT_EQ(t->cell_count, 0u);
    hash_cursor_t *cur = nullptr;
    hash_cell_t *cell;
    EXPECT_EQ(hash_next(t, &cur, &cell), 0);
    hash_delete_ht(&t);
}

TEST(Hash, DumpStatsWithLongChains)
{
    // One bucket and 60 entries: a chain longer than the histogram.
    hash_table_t *t = hash_int_create(0, 4);
    // With a single bucket, all the entries share one chain whatever they hash to.
    for (int i = 0; i < 60; i++) enter(t, i * 100, i);
    hash_int_free(t, 0, nullptr, nullptr);
    const std::string out = capture_stdout([&] { hash_dump_stats(t); });
    // The removed cell is counted on the free list and not in the chain. No "#buckets with" lines
    // follow when a chain is this long.
    EXPECT_EQ(out,
              "-------------------------- Hash Table Statistics ------------------------------\n"
              "bucket 0: 59\n"
              "Number of entries on free list: 1\n"
              "\n"
              "number of buckets: 1\n"
              "number of cells: 59\n");
    hash_delete_ht(&t);

    hash_table_t *u = hash_int_create(7, 4);
    enter(u, 1, 1);  // bucket 0
    enter(u, 28, 1); // hval 7: bucket 0
    enter(u, 4, 1);  // hval 1: bucket 1
    const std::string s = capture_stdout([&] { hash_dump_stats(u); });
    // Empty buckets are not listed one by one, and the free list line is absent as nothing was
    // removed. The histogram adds up: 5 + 1 + 1 = 7 buckets, and 1 + 2 = 3 cells.
    EXPECT_EQ(s,
              "-------------------------- Hash Table Statistics ------------------------------\n"
              "bucket 0: 2\n"
              "bucket 1: 1\n"
              "\n"
              "number of buckets: 7\n"
              "number of cells: 3\n"
              "#buckets with 0 entries: 5\n"
              "#buckets with 1 entries: 1\n"
              "#buckets with 2 entries: 1\n");
    hash_delete_ht(&u);
}

TEST(Hash, DumpFormat)
{
    hash_table_t *t = hash_set_order(hash_int_create(3, 8));
    hash_set_dynamic(t, 4);
    // 9 >> 2 is 2, and 2 % 3 selects bucket 2.
    enter(t, 9, 0); // hval 2
    const std::string out = capture_stdout([&] { hash_dump(t); });
    char expect[1024];
    // Addresses differ from run to run, so the expected text is built from the live table and must
    // be finished before the table is deleted. The only cell is both first and last in order, and
    // its three links print as zero. In the dump, limit is the factor 4 and climit the entry count
    // it allows, 4 x 3 = 12.
    hash_cell_t *c = t->first_cell;
    snprintf(expect, sizeof expect,
             "-------------------------- Hash Table Dump ------------------------------------\n"
             "(hash) ht 0x%016lx: bkts=0x%016lx, #bkts=3, #cells=1, dbytes=8,\n"
             "       area=0x%016lx, keytype=HASH_KEY_INT, copyk=T\n"
             "       limit=4, climit=12, order=T, 1cell=0x%016lx, lcell=0x%016lx\n"
             "bucket 2:\n"
             "  cell 0x%016lx: key=9, hval=2, datap=0x%016lx, next=0x%016lx, order=0x%016lx, back=0x%016lx\n",
             (unsigned long)t, (unsigned long)t->buckets, (unsigned long)t->area, (unsigned long)c,
             (unsigned long)c, (unsigned long)c, (unsigned long)hash_cell_data(c), 0ul, 0ul, 0ul);
    EXPECT_EQ(out, expect);
    hash_delete_ht(&t);
}
