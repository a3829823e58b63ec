// The name cache in-process: which build sessions an answer serves, the
// not-found answers anchored on the repository's own object, the CLOCK
// sweep at the byte limit, and the invalidations that remove entries with
// their objects, events, sessions and reloads.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/platform/svrstats.h"
#include "lib/view/server/db/view_clock.h"
#include "lib/view/server/lookup/lookup.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/view_server.h"
#include "tests/view/server/lookup/vob_entry_site.h"

namespace {

using vobtest::oid_text;

tbs_oid_t oid_n(uint32_t n)
{
    tbs_oid_t o{};
    o.time_low = n;
    o.node[5] = 2;
    return o;
}

// A repository entry that is never opened: the name cache needs none of its connection.
class NameCache : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An object leaving the object cache takes its names through the engine's hooks.
        lookup_register_store_hooks();
        cache_reset_all();
        lensd.view_cache_size = 512000;
        ASSERT_EQ(0, cache_init());
        memset(&vob, 0, sizeof vob);
        vob.replica_uuid.time_low = 0xabc;
        vob.gen = 7;
        view_time = {1000, 0};
        saved_tab = vob_state.vob_tab;
        vob_state.vob_tab = &vob; // listed and flushed with the open entries
        dir = make(10, 3);
    }
    void TearDown() override
    {
        for (cache_obj *o : held)
            obj_free(o);
        held.clear();
        cache_reset_all();
        vob_state.vob_tab = saved_tab;
    }

    // A referenced object of the entry, released at tear-down.
    cache_obj *make(int32_t dbid, uint32_t mtype)
    {
        const tbs_oid_t o = oid_n((uint32_t)dbid);
        cache_obj *obj = obj_alloc(&vob, dbid, &o, mtype, vob.gen);
        held.push_back(obj);
        return obj;
    }

    view_call_ctx *session(uint32_t id, tbs_timeval_t ref_time = {0, 0}, uint32_t flags = 0)
    {
        recs.push_back(std::make_unique<bldr_rec_t>());
        bldr_rec_t *r = recs.back().get();
        r->id = id;
        r->ref_time = ref_time;
        r->flags = flags;
        ctxs.push_back(std::make_unique<view_call_ctx>());
        ctxs.back()->bld_rec = r;
        return ctxs.back().get();
    }

    // Adds and releases an answer: the entry stays cached unreferenced.
    lookup_nep *add(view_call_ctx *ctx, const char *name, cache_obj *target, view_name_state_t state = 0,
                    int32_t rule = 1, int time_valid = 0)
    {
        const tbs_timeval_t t = ctx != nullptr && ctx->bld_rec != nullptr ? ctx->bld_rec->ref_time : view_time;
        lookup_nep *nep = lookup_add_nep(ctx, dir, name, target, state, rule, time_valid, &t);
        EXPECT_NE(nullptr, nep);
        if (nep != nullptr)
            lookup_nep_free(nep);
        return nep;
    }

    // Whether a look-up in the session finds the name, and what it selects.
    cache_obj *find(view_call_ctx *ctx, const char *name, int extended = 0)
    {
        lookup_nep *nep = lookup_cached_nep(ctx, dir, name, extended);
        if (nep == nullptr)
            return nullptr;
        cache_obj *target = nep->ver;
        lookup_nep_free(nep);
        return target;
    }

    vob_entry vob;
    vob_entry *saved_tab = nullptr;
    cache_obj *dir = nullptr;
    std::vector<cache_obj *> held;
    std::vector<std::unique_ptr<bldr_rec_t>> recs;
    std::vector<std::unique_ptr<view_call_ctx>> ctxs;
};

TEST_F(NameCache, AnswersAreFoundByDirectoryNameAndExtendedBitAndHoldTheirReferences)
{
    cache_obj *ver = make(20, 8), *other_dir = make(11, 3);
    const uint32_t dir_refs = dir->ref_cnt, ver_refs = ver->ref_cnt;
    lookup_nep *nep = lookup_add_nep(nullptr, dir, "a", ver, 0x2000, 3, 0, &view_time);
    ASSERT_NE(nullptr, nep);
    EXPECT_EQ(dir_refs + 1, dir->ref_cnt); // for the entry's life
    EXPECT_EQ(ver_refs + 1, ver->ref_cnt); // for the caller's reference
    EXPECT_EQ(1u, lookup_cache.name_cache_stats.count);
    EXPECT_EQ(1u + NEP_CHARGE_EXTRA, lookup_cache.name_cache_stats.size);
    EXPECT_EQ(NEP_TIME_VALID | NEP_REFERENCED, nep->flags); // no build session: valid for all
    lookup_nep_free(nep);
    EXPECT_EQ(ver_refs, ver->ref_cnt);

    EXPECT_EQ(ver, find(nullptr, "a"));
    EXPECT_EQ(nullptr, find(nullptr, "a", 1));
    EXPECT_EQ(nullptr, find(nullptr, "b"));
    EXPECT_EQ(nullptr, lookup_cached_nep(nullptr, other_dir, "a", 0));
    EXPECT_EQ(4u, lookup_cache.name_cache_stats.requests);
    EXPECT_EQ(1u, lookup_cache.name_cache_stats.hits);
    EXPECT_EQ(0u, lookup_cache.name_cache_stats.bh_misses);

    // The same answer again is the same entry; another state is another entry.
    EXPECT_EQ(nep, add(nullptr, "a", ver, 0x2000, 3));
    EXPECT_NE(nep, add(nullptr, "a", ver, 0x2040, 3));
    EXPECT_EQ(2u, lookup_cache.name_cache_stats.count);
    lookup_nep_flush_name(nullptr, dir, "a");
    EXPECT_EQ(0u, lookup_cache.name_cache_stats.count);
    EXPECT_EQ(0u, lookup_cache.name_cache_stats.size);
    EXPECT_EQ(dir_refs, dir->ref_cnt);
    EXPECT_EQ(nullptr, ver->parent_list);
}

TEST_F(NameCache, AnAnswerServesOnlyTheBuildSessionsItWasComputedFor)
{
    cache_obj *ver = make(20, 8);
    view_call_ctx *s5 = session(5, {900, 0}), *s6 = session(6, {900, 0}), *s7 = session(7, {900, 0});
    lookup_nep *nep = add(s5, "a", ver);
    EXPECT_EQ(ver, find(s5, "a"));
    EXPECT_EQ(0, nep->flags & NEP_TIME_VALID);

    // Another session misses, counted as a build-session miss, until it resolves the name itself.
    EXPECT_EQ(nullptr, find(s6, "a"));
    EXPECT_EQ(1u, lookup_cache.name_cache_stats.bh_misses);
    EXPECT_EQ(nep, add(s6, "a", ver));
    EXPECT_EQ(5, nep->session[0]);
    EXPECT_EQ(6, nep->session[1]);
    EXPECT_EQ(ver, find(s6, "a"));
    // Stored again for a session it already serves: the same entry, no slot spent.
    EXPECT_EQ(nep, add(s5, "a", ver));
    EXPECT_EQ(5, nep->session[0]);
    EXPECT_EQ(6, nep->session[1]);

    // A third session finds both slots taken: it gets an entry of its own.
    lookup_nep *third = add(s7, "a", ver);
    EXPECT_NE(nep, third);
    EXPECT_EQ(7, third->session[0]);
    EXPECT_EQ(2u, lookup_cache.name_cache_stats.count);

    // The statistics pairs report the name cache (keys 0 to 8).
    uint32_t *v = svrstats_vector_alloc(4);
    ASSERT_NE(nullptr, v);
    int index = 0;
    ASSERT_EQ(0, cache_get_stats(&index, &v, 1));
    const uint32_t want[9] = {2, 2 * (1 + NEP_CHARGE_EXTRA), lookup_cache.name_max, 3, 2, 3, 2, 1, 1};
    for (uint32_t k = 0; k < 9; k++) {
        EXPECT_EQ(k, v[2 * k]);
        EXPECT_EQ(want[k], v[2 * k + 1]) << "key " << k;
    }
    svrstats_vector_free(v);

    // Ending session 5 frees its slot; ending 7 removes the entry only it had seen.
    lookup_flush_build_session(5);
    EXPECT_EQ(-1, nep->session[0]);
    EXPECT_EQ(nullptr, find(s5, "a"));
    lookup_flush_build_session(7);
    EXPECT_EQ(1u, lookup_cache.name_cache_stats.count);
    lookup_flush_build_session(6);
    EXPECT_EQ(0u, lookup_cache.name_cache_stats.count);
    EXPECT_EQ(0u, lookup_cache.name_cache_stats.flushes); // session ends count no flush

    // The default session's answer is valid whatever the session.
    add(nullptr, "b", ver);
    EXPECT_EQ(ver, find(session(6, {1100, 0}), "b"));
    lookup_flush_build_session(6);
    EXPECT_EQ(1u, lookup_cache.name_cache_stats.count);
}

TEST_F(NameCache, ATimeValidAnswerIsNotReusedOnceItsTargetChangedAfterTheSessionsReferenceTime)
{
    cache_obj *ver = make(20, 8); // event time 1000
    view_call_ctx *early = session(5, {900, 0}), *late = session(6, {1100, 0}), *exact = session(8, {1000, 0});
    add(session(9, {1100, 0}), "a", ver, 0, 1, 1);
    EXPECT_EQ(ver, find(late, "a"));
    EXPECT_EQ(ver, find(exact, "a"));
    EXPECT_EQ(nullptr, find(early, "a"));
    EXPECT_EQ(1u, lookup_cache.name_cache_stats.bh_misses);

    // A session that sees no view-private names uses an answer only when
    // its loaded bit and the entry's loaded state differ.
    view_call_ctx *plain = session(10, {1100, 0}, 0x4), *loaded = session(11, {1100, 0}, 0x6);
    EXPECT_EQ(nullptr, find(plain, "a"));
    EXPECT_EQ(ver, find(loaded, "a"));

    // An event on the target makes it newer than the late session too.
    ver->event_time = {1200, 0};
    EXPECT_EQ(nullptr, find(late, "a"));
}

TEST_F(NameCache, AViewObjectAnswerIsHiddenFromSessionsThatSeeNoViewPrivateNames)
{
    cache_obj *priv = make(-5, 19);
    lookup_nep *nep = add(session(5), "p", priv, VIEW_NAME_STATE_VIEW_OBJ);
    EXPECT_EQ(0, nep->flags & NEP_TIME_VALID);
    EXPECT_EQ(priv, find(session(6), "p")); // whatever the session
    EXPECT_EQ(nullptr, find(session(6, {0, 0}, 0x4), "p"));
    EXPECT_EQ(nep, add(session(6), "p", priv, VIEW_NAME_STATE_VIEW_OBJ));
    EXPECT_EQ(-1, nep->session[1]); // referenced and returned as it is
}

TEST_F(NameCache, NotFoundAnswersPointAtTheRepositorysOwnObjectUntilTheyAreDroppedTogether)
{
    cache_obj *ver = make(20, 8);
    lookup_nep *nf = add(nullptr, "gone", nullptr);
    ASSERT_NE(nullptr, vob.vob_obj);
    EXPECT_EQ(vob.vob_obj, nf->ver);
    EXPECT_EQ(1, vob.vob_obj->dbid);
    EXPECT_EQ(1u, vob.vob_obj->mtype);
    EXPECT_EQ(0, memcmp(&vob.vob_obj->oid, &vob.replica_uuid, sizeof vob.replica_uuid));
    EXPECT_EQ(VIEW_NAME_STATE_NOT_FOUND, nf->state);
    // A not-visible state is kept as given.
    EXPECT_EQ(VIEW_NAME_STATE_NONE, add(nullptr, "none", nullptr, VIEW_NAME_STATE_NONE)->state);
    add(nullptr, "a", ver);
    EXPECT_EQ(vob.vob_obj, find(nullptr, "gone"));

    testing::internal::CaptureStdout();
    print_lookup_cache();
    const std::string out = testing::internal::GetCapturedStdout();
    const size_t enoent = out.find("ENOENT Name Cache \n");
    ASSERT_NE(std::string::npos, enoent);
    EXPECT_EQ(0u, out.find("========================================\nName Cache \n"));
    EXPECT_NE(std::string::npos, out.find(" a  ")); // the plain listing has all three
    EXPECT_NE(std::string::npos, out.find(" gone", enoent));
    EXPECT_NE(std::string::npos, out.find(" none", enoent));
    EXPECT_EQ(std::string::npos, out.find(" a  ", enoent)); // the not-found listing has only these

    lookup_invalidate_not_found(&vob);
    EXPECT_EQ(nullptr, find(nullptr, "gone"));
    EXPECT_EQ(nullptr, find(nullptr, "none"));
    EXPECT_EQ(ver, find(nullptr, "a"));
    EXPECT_EQ(1u, lookup_cache.name_cache_stats.count);
}

TEST_F(NameCache, TheSweepGivesASecondChanceAndNeverFreesAReferencedEntry)
{
    cache_obj *ver = make(20, 8);
    lookup_cache.name_max = 10 * (2 + NEP_CHARGE_EXTRA); // ten two-character names
    std::vector<lookup_nep *> neps;
    for (int i = 0; i < 10; i++) {
        const std::string name = "n" + std::to_string(i);
        neps.push_back(lookup_add_nep(nullptr, dir, name.c_str(), ver, 0, 1, 0, &view_time));
    }
    // Every entry referenced: nothing can go, and the new entry is still made.
    lookup_nep *extra = lookup_add_nep(nullptr, dir, "xx", ver, 0, 1, 0, &view_time);
    ASSERT_NE(nullptr, extra);
    EXPECT_EQ(11u, lookup_cache.name_cache_stats.count);
    EXPECT_EQ(0u, lookup_cache.name_cache_stats.ejects);

    // Released but recently used: the first pass only takes the second chance away.
    for (lookup_nep *n : neps)
        lookup_nep_free(n);
    lookup_nep_free(extra);
    lookup_nep *kept = lookup_add_nep(nullptr, dir, "k0", ver, 0, 1, 0, &view_time); // held through the sweep
    ASSERT_NE(nullptr, kept);
    EXPECT_GT(lookup_cache.name_cache_stats.ejects, 0u);
    EXPECT_LT(lookup_cache.name_cache_stats.size - 2 - NEP_CHARGE_EXTRA, lookup_cache.name_max);
    EXPECT_EQ(lookup_cache.name_cache_stats.ejects + lookup_cache.name_cache_stats.count, 12u);
    EXPECT_EQ(0u, lookup_cache.name_cache_stats.flushes);
    // A referenced entry survives any number of sweeps.
    for (int i = 0; i < 30; i++) {
        const std::string name = "m" + std::to_string(i);
        add(nullptr, name.c_str(), ver);
    }
    EXPECT_EQ(kept, lookup_cached_nep(nullptr, dir, "k0", 0));
    lookup_nep_free(kept);
    lookup_nep_free(kept);
}

TEST_F(NameCache, ASweepThatFreedNothingResumesOnceAnEntryIsReleased)
{
    cache_obj *ver = make(20, 8);
    lookup_cache.name_max = 10 * (2 + NEP_CHARGE_EXTRA);
    std::vector<lookup_nep *> held_neps;
    for (int i = 0; i < 12; i++) {
        const std::string name = "h" + std::to_string(i % 10) + (i < 10 ? "" : "x");
        held_neps.push_back(lookup_add_nep(nullptr, dir, name.c_str(), ver, 0, 1, 0, &view_time));
        ASSERT_NE(nullptr, held_neps.back());
    }
    EXPECT_EQ(0u, lookup_cache.name_cache_stats.ejects); // all held: the cache runs over
    // One released entry is what the next sweep frees, the others staying.
    lookup_nep_free(held_neps[3]);
    lookup_nep *more = lookup_add_nep(nullptr, dir, "n1", ver, 0, 1, 0, &view_time);
    ASSERT_NE(nullptr, more);
    held_neps[3] = more;
    EXPECT_EQ(1u, lookup_cache.name_cache_stats.ejects);
    EXPECT_EQ(nullptr, find(nullptr, "h3"));
    EXPECT_EQ(12u, lookup_cache.name_cache_stats.count);
    for (lookup_nep *n : held_neps)
        lookup_nep_free(n);
    // All released: the sweeps bring the cache back under its limit (the
    // newest entry aside, made after its sweep).
    for (int i = 0; i < 3; i++)
        add(nullptr, ("z" + std::to_string(i)).c_str(), ver);
    EXPECT_LT(lookup_cache.name_cache_stats.size - (2 + NEP_CHARGE_EXTRA), lookup_cache.name_max);
    EXPECT_GT(lookup_cache.name_cache_stats.ejects, 1u);
}

// Many names in one directory, half of them not found (one target for all):
// entries leave the middle, the head and the tail of both lists, which keep
// exactly the others, each entry's back link pointing at the link to it.
TEST_F(NameCache, NamesLeaveLongDirectoryAndTargetListsInAnyOrder)
{
    cache_obj *ver = make(20, 8);
    lookup_cache.name_max = 1u << 30;
    constexpr int N = 600;
    const auto name = [](int i) { return "n" + std::to_string(i); };
    for (int i = 0; i < N; i++)
        add(nullptr, name(i).c_str(), i % 2 == 0 ? nullptr : ver);
    cache_obj *not_found = vob.vob_obj;
    ASSERT_NE(nullptr, not_found);
    std::vector<bool> kept(N, true);
    const auto drop = [&](int i) {
        lookup_nep_flush_name(nullptr, dir, name(i).c_str());
        kept[(size_t)i] = false;
    };
    drop(N - 1); // the first of the directory's list (newest first)
    drop(0);     // the last
    drop(N - 2); // the first of the not-found target's
    for (int i = 3; i < N - 2; i += 3)
        drop(i);
    const auto check = [&](lookup_nep *head, lookup_nep *lookup_nep::*next, lookup_nep **lookup_nep::*prev,
                           int parity) {
        std::vector<bool> seen(N, false);
        lookup_nep **link = &head;
        int count = 0;
        for (lookup_nep *nep = head; nep != nullptr; nep = nep->*next) {
            const int i = atoi(nep->name + 1);
            EXPECT_TRUE(kept[(size_t)i]) << nep->name << " is still listed";
            EXPECT_FALSE(seen[(size_t)i]) << nep->name << " is listed twice";
            seen[(size_t)i] = true;
            if (link != &head) {
                EXPECT_EQ(link, nep->*prev) << nep->name;
            }
            link = &(nep->*next);
            count++;
        }
        for (int i = 0; i < N; i++)
            if (kept[(size_t)i] && (parity < 0 || i % 2 == parity)) {
                EXPECT_TRUE(seen[(size_t)i]) << name(i) << " is missing";
            }
        return count;
    };
    const int in_dir = check(dir->name_list, &lookup_nep::dir_next, &lookup_nep::dir_prev_link, -1);
    EXPECT_EQ(&dir->name_list, dir->name_list->dir_prev_link);
    EXPECT_EQ(&not_found->parent_list, not_found->parent_list->ver_prev_link);
    EXPECT_EQ(&ver->parent_list, ver->parent_list->ver_prev_link);
    const int nf = check(not_found->parent_list, &lookup_nep::ver_next, &lookup_nep::ver_prev_link, 0);
    const int found = check(ver->parent_list, &lookup_nep::ver_next, &lookup_nep::ver_prev_link, 1);
    EXPECT_EQ((int)lookup_cache.name_cache_stats.count, in_dir);
    EXPECT_EQ(in_dir, nf + found);
    // The survivors go with their directory's names.
    lookup_flush_names2obj(dir, 0);
    EXPECT_EQ(nullptr, dir->name_list);
    EXPECT_EQ(nullptr, not_found->parent_list);
    EXPECT_EQ(nullptr, ver->parent_list);
    EXPECT_EQ(0u, lookup_cache.name_cache_stats.count);
    EXPECT_EQ(0u, lookup_cache.name_cache_stats.size);
}

TEST_F(NameCache, FlushingAnObjectRemovesTheNamesThatSelectItAndThoseThatLiveInIt)
{
    const tbs_oid_t o21 = oid_n(21), o30 = oid_n(30);
    cache_obj *ver = obj_alloc(&vob, 21, &o21, 8, 7); // unreferenced once its name is cached
    add(nullptr, "a", ver);
    add(nullptr, "b", ver);
    obj_free(ver);
    cache_obj *sub = obj_alloc(&vob, 30, &o30, 3, 7);
    add(nullptr, "sub", sub);
    lookup_nep *inner = lookup_add_nep(nullptr, sub, "x", nullptr, 0, 1, 0, &view_time);
    lookup_nep_free(inner);
    obj_free(sub);
    EXPECT_EQ(4u, lookup_cache.name_cache_stats.count);

    obj_flush(ver);
    EXPECT_EQ(nullptr, find(nullptr, "a"));
    EXPECT_EQ(2u, lookup_cache.name_cache_stats.count);
    EXPECT_EQ(2u, lookup_cache.name_cache_stats.flushes);

    // The subdirectory is pinned by its own names; flushing it takes them and its entry in dir.
    cache_obj *again = obj_get(&vob, 30);
    ASSERT_EQ(sub, again);
    obj_flush(again);
    EXPECT_EQ(0u, lookup_cache.name_cache_stats.count);
    EXPECT_EQ(nullptr, dir->name_list);

    // Emptying everything leaves the name cache empty (it asserts so).
    add(nullptr, "c", make(22, 8));
    add(nullptr, "gone", nullptr);
    for (cache_obj *o : held)
        obj_free(o);
    held.clear();
    cache_flush();
    EXPECT_EQ(nullptr, vob.vob_obj);
    EXPECT_EQ(0u, lookup_cache.name_cache_stats.count);
    EXPECT_EQ(0u, lookup_cache.name_cache_stats.size);
}

TEST_F(NameCache, RepositoryEventsAndReloadsDropTheirNames)
{
    cache_obj *elem = make(40, 5);
    const tbs_oid_t o41 = oid_n(41), o42 = oid_n(42);
    cache_obj *v1 = obj_alloc(&vob, 41, &o41, 8, 7), *v2 = obj_alloc(&vob, 42, &o42, 8, 7);
    obj_set_elem(v1, elem);
    obj_set_elem(v2, elem);
    held.push_back(v1);
    held.push_back(v2);
    add(nullptr, "f", v1);
    add(nullptr, "f", v2, VIEW_NAME_STATE_EXTENDED);
    add(nullptr, "g", make(50, 8), 0, -2);
    add(nullptr, "h", make(51, 8));
    view_time = {2000, 0};

    // Only extended names: the plain "f" stays.
    lookup_event_flush_names2elem(&vob, 40, 1);
    EXPECT_EQ(v1, find(nullptr, "f"));
    EXPECT_EQ(nullptr, find(nullptr, "f", 1));
    EXPECT_EQ(2000, v1->event_time.tv_sec);
    EXPECT_EQ(2000, elem->event_time.tv_sec);
    EXPECT_EQ(2000, vob.lvut.tv_sec);
    lookup_event_flush_names2elem(&vob, 40, 0);
    EXPECT_EQ(nullptr, find(nullptr, "f"));

    // Uncached objects only stamp the repository.
    const uint32_t stamped = lookup_cache.lvut_stats[2];
    lookup_event_flush_dir(&vob, 999, 0);
    lookup_event_flush_names2obj(&vob, 999, 0);
    lookup_event_flush_names2elem(&vob, 999, 0);
    EXPECT_EQ(stamped + 3, lookup_cache.lvut_stats[2]);

    lookup_frz_invalidate_post_reload();
    EXPECT_EQ(nullptr, find(nullptr, "g"));
    EXPECT_NE(nullptr, find(nullptr, "h"));
    lookup_event_flush_dir(&vob, dir->dbid, 0);
    EXPECT_EQ(0u, lookup_cache.name_cache_stats.count);
}

// Names of an object in its parents, against the repository double: the
// caller must be able to search the parent (a repository's own object stands
// for its root element there).
class ParentNames : public vobtest::LookupSite {
protected:
    static constexpr int OWNER = 4321, STRANGER = 4322;

    void SetUp() override
    {
        LookupSite::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        lensd.view_sid_creds = credutl_sid_credentials_t{};
        lensd.view_sid_creds.user = credutl_uid_to_sid(1);
        lensd.view_mode = 0777; // the view lets everyone in; the directories decide
    }
    void TearDown() override
    {
        for (cache_obj *o : held)
            obj_free(o);
        held.clear();
        LookupSite::TearDown();
    }

    cache_obj *located(int32_t dbid)
    {
        tbs_status_t st = -1;
        cache_obj *o = locate_dbid(vob, dbid, 1, &st);
        EXPECT_EQ(0, st);
        if (o != nullptr)
            held.push_back(o);
        return o;
    }

    void add(view_call_ctx *ctx, cache_obj *dir, const char *name, cache_obj *target, view_name_state_t state = 0)
    {
        lookup_nep *nep = lookup_add_nep(ctx, dir, name, target, state, 1, 0, &view_time);
        ASSERT_NE(nullptr, nep);
        lookup_nep_free(nep);
    }

    // The name under which the caller finds obj, or "-" for none.
    std::string parent_name(int uid, cache_obj *obj, int strict = 0, uint32_t session_flags = 0)
    {
        bldr_rec_t rec{};
        rec.flags = session_flags;
        view_call_ctx ctx{};
        ctx.rpc_level = VIEW_RPC_LEVEL_CURRENT;
        ctx.bld_rec = &rec;
        ctx.creds.user = credutl_uid_to_sid(uid);
        ctx.creds.group = credutl_gid_to_sid(uid);
        lookup_nep *nep = lookup_cached_parent_nep(&ctx, obj, 0, strict);
        if (nep == nullptr)
            return "-";
        const std::string name = nep->name;
        lookup_nep_free(nep);
        return name;
    }

    std::vector<cache_obj *> held;
};

TEST_F(ParentNames, AParentNameIsUsedOnlyByCallersWhoMaySearchTheParent)
{
    const std::string own = " mode=700 uid=" + std::to_string(OWNER) + " gid=" + std::to_string(OWNER);
    start("obj 14 mtype=14 oid=" + oid_text(14) + " name=main\n" +                  //
          "elem 30 mtype=2 oid=" + oid_text(30) + " main=31" + own + "\n" +         //
          "branch 31 oid=" + oid_text(31) + " elem=30 type=14\n" +                  //
          "ver 33 oid=" + oid_text(33) + " branch=31 num=1 mtype=3" + own + "\n" +  //
          "elem 40 mtype=5 oid=" + oid_text(40) + " main=41\n" +                    //
          "branch 41 oid=" + oid_text(41) + " elem=40 type=14\n" +                  //
          "ver 42 oid=" + oid_text(42) + " branch=41 num=1 mtype=8\n" +             //
          "ver 43 oid=" + oid_text(43) + " branch=41 num=2 mtype=8\n",
          "root=30");
    cache_obj *dir = located(33), *file = located(42), *other = located(43);
    ASSERT_TRUE(dir != nullptr && file != nullptr && other != nullptr);
    tbs_status_t st = -1;
    cache_obj *vob_obj = vob_get_vob_obj(vob, &st);
    ASSERT_NE(nullptr, vob_obj);
    held.push_back(vob_obj);

    add(nullptr, dir, "f", file);
    add(nullptr, vob_obj, "", dir); // the root selection
    EXPECT_EQ("f", parent_name(OWNER, file));
    EXPECT_EQ("-", parent_name(STRANGER, file)); // mode 700 on the directory
    EXPECT_EQ("", parent_name(OWNER, dir));      // searched as the root element
    EXPECT_EQ("-", parent_name(STRANGER, dir));
    ASSERT_NE(nullptr, vob->root_elem_obj);

    // Version-selecting names, names of the object in itself, and view-object
    // answers where they do not count are passed over.
    add(nullptr, dir, "g@@", other, VIEW_NAME_STATE_VER_SELECT);
    add(nullptr, other, ".", other);
    EXPECT_EQ("-", parent_name(OWNER, other));
    add(nullptr, dir, "v", other, VIEW_NAME_STATE_VIEW_OBJ);
    EXPECT_EQ("-", parent_name(OWNER, other, 1));
    EXPECT_EQ("-", parent_name(OWNER, other, 0, 0x4));
    EXPECT_EQ("v", parent_name(OWNER, other));
}

} // namespace
