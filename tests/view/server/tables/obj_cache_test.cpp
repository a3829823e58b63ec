// The object cache and the cache budget in-process: how one total is split,
// references and reclaims, ejection from the least-recently-released end,
// the order of flushes (an element takes its versions, a cover what it
// covers), index rebuilds and the statistics pairs.
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <map>
#include <random>
#include <vector>

#include "lib/platform/svrstats.h"
#include "lib/view/server/lookup/lookup.h"
#include "lib/view/server/view_server.h"

namespace {

tbs_oid_t oid_n(uint32_t n)
{
    tbs_oid_t o{};
    o.time_low = n;
    o.node[5] = 1;
    return o;
}

class Cache : public ::testing::Test {
protected:
    void SetUp() override { init(512000); }
    void TearDown() override { cache_reset_all(); }
    void init(unsigned total)
    {
        cache_reset_all();
        lensd.view_cache_size = total;
        ASSERT_EQ(0, cache_init());
    }
    cache_obj *make(int32_t dbid, uint32_t mtype, vob_entry *vob = nullptr)
    {
        const tbs_oid_t o = oid_n((uint32_t)dbid);
        return obj_alloc(vob, dbid, &o, mtype, 0);
    }
};

TEST_F(Cache, OneTotalIsSplitAmongTheCaches)
{
    const struct {
        unsigned total;
        unsigned effective, readdir, units;
    } cases[] = {
        {100000, 512000, 204800, 650},   // raised to the floor
        {512000, 512000, 204800, 650},
        {1000000, 1000000, 400000, 1271},
        {4000000000u, 4000000000u, 1600000000u, 5084745}, // the product does not overflow
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.total);
        init(c.total);
        EXPECT_EQ(c.effective, lensd.view_cache_size);
        EXPECT_EQ(c.readdir, lookup_cache.readdir_max);
        EXPECT_EQ(c.units * 272, lookup_cache.obj_cache_max);
        EXPECT_EQ(c.units * 2, lookup_cache.obj_hash_size);
        EXPECT_EQ(c.units * 144, lookup_cache.fstat_max);
        EXPECT_EQ(c.units * 56, lookup_cache.name_max);
    }
}

TEST_F(Cache, ReleasedRecordsAreReclaimedOrEjectedOldestFirst)
{
    const uint32_t fit = lookup_cache.obj_cache_max / CACHE_OBJ_CHARGE; // 1300 records
    std::vector<cache_obj *> held;
    for (uint32_t i = 1; i <= fit; i++)
        held.push_back(make((int32_t)i, 3));
    EXPECT_EQ(fit * CACHE_OBJ_CHARGE, lookup_cache.obj_cache_stats.size);
    for (cache_obj *o : held)
        obj_free(o); // released in dbid order: 1 is the oldest

    // A released record stays findable; taking it back is a reclaim.
    cache_obj *again = obj_get(nullptr, 5);
    ASSERT_EQ(held[4], again);
    EXPECT_EQ(1u, lookup_cache.obj_cache_stats.reclaims);
    EXPECT_EQ(1u, lookup_cache.obj_cache_stats.hits);
    obj_free(again); // now the newest released

    // The budget is full: one more record may pass it by one record...
    cache_obj *extra = make((int32_t)fit + 1, 3);
    EXPECT_EQ(0u, lookup_cache.obj_cache_stats.ejects);
    // ...and the next ejects the oldest released, record 1, then 2.
    cache_obj *extra2 = make((int32_t)fit + 2, 3);
    EXPECT_EQ(1u, lookup_cache.obj_cache_stats.ejects);
    EXPECT_EQ(nullptr, obj_get(nullptr, 1));
    cache_obj *two = obj_get(nullptr, 2);
    EXPECT_NE(nullptr, two);
    obj_free(two);
    cache_obj *extra3 = make((int32_t)fit + 3, 3);
    EXPECT_EQ(nullptr, obj_get(nullptr, 3)) << "2 was taken back, so 3 was the oldest";
    cache_obj *five = obj_get(nullptr, 5);
    EXPECT_NE(nullptr, five) << "5 was released last of the first ones";
    obj_free(five);
    for (cache_obj *o : {extra, extra2, extra3})
        obj_free(o);
    EXPECT_LE(lookup_cache.obj_cache_stats.size, lookup_cache.obj_cache_max + CACHE_OBJ_CHARGE);
}

// A long random run of makes, look-ups, releases and flushes against a
// model list of released records: every eject takes exactly the record the
// model released longest ago, however often records were taken back in
// between (which leaves gaps in the release list to be skipped and squeezed).
TEST_F(Cache, EjectsFollowTheReleaseOrderThroughAnyMixOfReclaimsAndFlushes)
{
    const uint32_t fit = lookup_cache.obj_cache_max / CACHE_OBJ_CHARGE;
    std::mt19937 rng(25);
    std::list<int32_t> released; // the model: oldest first
    std::map<int32_t, std::vector<cache_obj *>> held;
    std::vector<int32_t> present;
    int32_t next = 1;
    auto forget = [&](int32_t d) { present.erase(std::find(present.begin(), present.end(), d)); };
    auto release = [&](int32_t d) {
        std::vector<cache_obj *> &refs = held[d];
        obj_free(refs.back());
        refs.pop_back();
        if (refs.empty()) {
            held.erase(d);
            released.push_back(d);
        }
    };
    for (int step = 0; step < 40000; step++) {
        const unsigned op = rng() % 16;
        if (op < 3 || present.empty()) {
            // A new record ejects released ones, oldest first, while the size passes the limit.
            std::vector<int32_t> gone;
            uint32_t size = (uint32_t)present.size() * CACHE_OBJ_CHARGE;
            while (size > lookup_cache.obj_cache_max && !released.empty()) {
                gone.push_back(released.front());
                forget(released.front());
                released.pop_front();
                size -= CACHE_OBJ_CHARGE;
            }
            held[next].push_back(make(next, 3));
            present.push_back(next++);
            for (int32_t d : gone)
                ASSERT_EQ(nullptr, obj_get(nullptr, d)) << "record " << d << " at step " << step;
        } else if (op < 7) {
            const int32_t d = present[rng() % present.size()];
            cache_obj *o = obj_get(nullptr, d);
            ASSERT_NE(nullptr, o) << "record " << d << " at step " << step;
            if (!held.count(d))
                released.remove(d);
            held[d].push_back(o);
        } else if (op < 15) {
            if (!held.empty()) {
                auto it = held.begin();
                std::advance(it, rng() % held.size());
                release(it->first);
            }
        } else if (!released.empty()) {
            // Flush a released record from anywhere in the list.
            auto it = released.begin();
            std::advance(it, rng() % released.size());
            const int32_t d = *it;
            released.erase(it);
            forget(d);
            obj_flush(obj_get(nullptr, d));
        }
        ASSERT_EQ(present.size(), lookup_cache.obj_cache_stats.count) << "at step " << step;
    }
    EXPECT_GT(lookup_cache.obj_cache_stats.ejects, 1000u);
    EXPECT_GT(next, (int32_t)fit * 4) << "the budget was filled several times over";
    while (!held.empty())
        release(held.begin()->first);
}

TEST_F(Cache, ReferencedRecordsPassTheBudgetWithoutBound)
{
    const uint32_t fit = lookup_cache.obj_cache_max / CACHE_OBJ_CHARGE;
    std::vector<cache_obj *> held;
    for (uint32_t i = 1; i <= fit + 10; i++)
        held.push_back(make((int32_t)i, 3));
    EXPECT_EQ((fit + 10) * CACHE_OBJ_CHARGE, lookup_cache.obj_cache_stats.size);
    EXPECT_EQ(0u, lookup_cache.obj_cache_stats.ejects);
    for (cache_obj *o : held)
        obj_free(o);
}

TEST_F(Cache, AnElementFlushesItsVersionsAndACoverWhatItCovers)
{
    cache_obj *elem = make(10, 2);
    cache_obj *v1 = make(11, 3), *v2 = make(12, 3), *br = make(13, 11);
    for (cache_obj *d : {v1, v2, br})
        obj_set_elem(d, elem);
    EXPECT_EQ(elem, obj_2elem(v1));
    EXPECT_EQ(elem, obj_2elem(br));
    EXPECT_EQ(4u, elem->ref_cnt); // the caller's and three dependents'
    for (cache_obj *d : {v1, v2, br})
        obj_free(d);
    obj_free(elem);
    const uint32_t before = lookup_cache.obj_cache_stats.flushes;
    obj_flush(elem);
    EXPECT_EQ(0u, lookup_cache.obj_cache_stats.count);
    EXPECT_EQ(before + 7, lookup_cache.obj_cache_stats.flushes); // three dependents counted twice, the element once
    for (int32_t d : {10, 11, 12, 13})
        EXPECT_EQ(nullptr, obj_get(nullptr, d));

    // A cover (a view-database object) flushes the repository object it covers.
    cache_obj *ver = make(20, 3);
    cache_obj *cover = make(-20, 3);
    obj_set_cover(ver, cover);
    EXPECT_EQ(cover, obj_2view_obj(ver));
    obj_free(cover);
    obj_free(ver);
    obj_flush(cover);
    EXPECT_EQ(0u, lookup_cache.obj_cache_stats.count);

    // Flushing a version drops its hold on the element, which is then released.
    elem = make(30, 5);
    v1 = make(31, 3);
    obj_set_elem(v1, elem);
    obj_free(elem);
    EXPECT_EQ(1u, elem->ref_cnt);
    obj_free(v1);
    obj_flush(v1);
    EXPECT_EQ(0u, elem->ref_cnt);
    cache_obj *back = obj_get(nullptr, 30);
    EXPECT_EQ(elem, back);
    obj_free(back);
}

TEST_F(Cache, FlushingByRolemapSurvivesAFlushThatTakesTheRecordBeforeIt)
{
    // An element of rolemap Y and its version of rolemap X in one chain, the
    // version first: flushing the element takes the version with it, so the
    // walk must not go on from the version.
    vob_entry vob{};
    vob.name = const_cast<char *>("host:/vob");
    const tbs_oid_t x = oid_n(900), y = oid_n(901);
    const int32_t e_dbid = 7, v_dbid = 7 + (int32_t)lookup_cache.obj_hash_size;
    const tbs_oid_t eo = oid_n(1), vo = oid_n(2);
    cache_obj *elem = obj_alloc_rmap(&vob, e_dbid, &eo, 2, &y, 0);
    cache_obj *ver = obj_alloc_rmap(&vob, v_dbid, &vo, 3, &x, 0);
    obj_set_elem(ver, elem);
    obj_free(ver);
    obj_free(elem);
    cache_flush_vob_rmap_oid(&vob, &y);
    EXPECT_EQ(0u, lookup_cache.obj_cache_stats.count);
    EXPECT_EQ(0u, vob.obj_count);
    EXPECT_EQ(1u, lookup_cache.lvut_stats[3]);
}

TEST_F(Cache, IndexRebuildKeepsRecordsWithinItsBounds)
{
    std::vector<cache_obj *> held;
    for (int32_t i = 1; i <= 10; i++)
        held.push_back(make(i, 3));
    held.push_back(make(-1, 19));
    ASSERT_EQ(0, cache_reset_ht(1));
    EXPECT_EQ(11u, lookup_cache.obj_hash_size) << "never fewer buckets than records";
    ASSERT_EQ(0, cache_reset_ht(3000000));
    EXPECT_EQ(2097152u, lookup_cache.obj_hash_size);
    ASSERT_EQ(0, cache_reset_ht(7));
    EXPECT_EQ(11u, lookup_cache.obj_hash_size);
    for (cache_obj *o : held) {
        cache_obj *found = obj_get(nullptr, o->dbid);
        EXPECT_EQ(o, found);
        const tbs_oid_t oid = o->oid;
        cache_obj *by_oid = obj_get_by_oid(nullptr, &oid, 0);
        EXPECT_EQ(o, by_oid);
        obj_free(found);
        obj_free(by_oid);
        obj_free(o);
    }
}

TEST_F(Cache, StatisticsPairsGrowAVectorAndATotalThatCannotBeStoredChangesNothing)
{
    cache_obj *o = make(1, 3);
    obj_free(o);
    uint32_t *v = svrstats_vector_alloc(4);
    ASSERT_NE(nullptr, v);
    v[0] = 99;
    v[1] = 98;
    int index = 2;
    ASSERT_EQ(0, cache_get_stats(&index, &v, 0));
    EXPECT_EQ(96, index);
    EXPECT_EQ(99u, v[0]);
    for (uint32_t k = 0; k < 47; k++)
        EXPECT_EQ(k, v[2 + 2 * k]);
    EXPECT_EQ(1u, v[2 + 2 * 23 + 1]);   // records
    EXPECT_EQ(136u, v[2 + 2 * 24 + 1]); // bytes
    index = 0;
    ASSERT_EQ(0, cache_get_stats(&index, &v, 1));
    EXPECT_EQ(80, index);
    svrstats_vector_free(v);

    // Without a definition file to write the new total, it is refused.
    const uint32_t obj_max = lookup_cache.obj_cache_max;
    const uint32_t pairs[] = {0, 2000000};
    EXPECT_EQ(TBS_ST_ERROR, cache_set_values(1, pairs));
    EXPECT_EQ(obj_max, lookup_cache.obj_cache_max);
    EXPECT_EQ(512000u, lensd.view_cache_size);
}

} // namespace
