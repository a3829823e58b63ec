// Name resolution in-process against the repository double and a real view
// database: versions the spec selects and what they cost, cached answers
// (found and not found), view-private names and white-outs, checkouts the
// view and the repository disagree on, stale view objects, and a rule that
// needs a path nobody can give.
#include <algorithm>
#include <vector>

#include "tests/view/server/lookup/lookup_site.h"

using namespace lookuptest;

namespace {

class LookupName : public LookupSite {
protected:
    // The procedures logged after line `from`, those in `procs` only.
    std::vector<int> procs_since(size_t from, std::initializer_list<int> procs) const
    {
        std::vector<int> out;
        const std::vector<std::string> lines = repo->log_lines();
        for (size_t i = from; i < lines.size(); i++) {
            const size_t at = lines[i].find(" proc=");
            const int p = atoi(lines[i].c_str() + at + 6);
            if (std::find(procs.begin(), procs.end(), p) != procs.end())
                out.push_back(p);
        }
        return out;
    }
};

TEST_F(LookupName, SelectsVersionsThroughTheSpecAndAnswersAgainFromTheCache)
{
    start();
    held r(root());
    ASSERT_NE(nullptr, r.get());
    EXPECT_EQ(103, r->dbid) << "the newest root version";
    EXPECT_EQ(3u, r->mtype);

    tbs_status_t st = -1;
    held d(name(r.get(), "d", &st));
    ASSERT_EQ(0, st);
    EXPECT_EQ(112, d->dbid);

    const size_t before = log_size();
    view_name_state_t state = 0;
    held f(name(d.get(), "f", &st, &state));
    ASSERT_EQ(0, st);
    EXPECT_EQ(123, f->dbid);
    EXPECT_EQ(8u, f->mtype);
    EXPECT_NE(0u, state & VIEW_NAME_STATE_IN_VOB);
    // The name, its element, the version selector, the version; the group's
    // end rides on the last call.
    EXPECT_EQ((std::vector<int>{16, 71, 47, 71}), procs_since(before, {16, 47, 52, 71}));

    const size_t cached = log_size();
    for (int i = 0; i < 2; i++) {
        held again(name(d.get(), "f", &st));
        EXPECT_EQ(f.get(), again.get());
        held dd(name(r.get(), "d", &st));
        EXPECT_EQ(d.get(), dd.get());
    }
    EXPECT_EQ(cached, log_size()) << "cached answers ask nobody";

    // ".." of the root is the root; of d, the root.
    int tv = 0;
    held up(lookup_dot_dot(&ctx, r.get(), 1, 0, &tv, &st));
    EXPECT_EQ(0, st);
    EXPECT_EQ(r.get(), up.get());
    held up2(lookup_dot_dot(&ctx, d.get(), 1, 0, &tv, &st));
    EXPECT_EQ(r.get(), up2.get());

    for (const char *bad : {"", ".", ".."}) {
        cache_obj *o = name(d.get(), bad, &st);
        EXPECT_EQ(nullptr, o);
        EXPECT_EQ(TBS_ST_EINVAL, st) << '"' << bad << '"';
    }
}

TEST_F(LookupName, AGroupOpenPastItsDeadlineIsEndedAndOpenedAgainBetweenRules)
{
    start(default_rules(), 3, "fault proc=16 delay=50 count=2\n"); // d, then f
    held d(walk({"d"}));
    ASSERT_NE(nullptr, d.get());
    const uint32_t groups = group_trans_state.group_trans_count, restarted = group_trans_state.group_trans_restarted_count;
    const size_t before = log_size();
    tbs_status_t st = 0;
    held f(name(d.get(), "f", &st));
    ASSERT_EQ(0, st);
    EXPECT_EQ(123, f->dbid);
    EXPECT_EQ(1u, group_trans_state.group_trans_restarted_count - restarted);
    EXPECT_EQ(2u, group_trans_state.group_trans_count - groups);
    EXPECT_EQ((std::vector<int>{16, 71, 52, 47, 71}), procs_since(before, {16, 47, 52, 71}))
        << "the slow name look-up outlived the group: it ends before the first rule";
}

TEST_F(LookupName, AnswersOfASessionThatAsksForThemAreItsOwn)
{
    start();
    held d(walk({"d"}));
    ASSERT_NE(nullptr, d.get());
    bldr_rec_t a{}, b{};
    a.id = 7;
    a.flags = 0x4;
    b.id = 8;
    b.flags = 0x4;
    tbs_status_t st = 0;
    int tv = -1;
    view_name_state_t state = 0;

    ctx.bld_rec = &a;
    held fa(lookup_name(&ctx, d.get(), "f", &state, &tv, &st));
    ASSERT_EQ(0, st);
    EXPECT_EQ(0, tv) << "bound to session 7";
    const size_t after_a = calls(16);
    held fa2(lookup_name(&ctx, d.get(), "f", &state, &tv, &st));
    EXPECT_EQ(after_a, calls(16));

    ctx.bld_rec = &b;
    const uint32_t misses = lookup_cache.name_cache_stats.bh_misses;
    held fb(lookup_name(&ctx, d.get(), "f", &state, &tv, &st));
    ASSERT_EQ(0, st);
    EXPECT_EQ(fa.get(), fb.get());
    EXPECT_LT(after_a, calls(16)) << "session 8 resolves the name again";
    EXPECT_LT(misses, lookup_cache.name_cache_stats.bh_misses);

    // Without a session the answer holds for everybody.
    ctx.bld_rec = &bldr_state.bldr_default_bld_rec;
    held g(lookup_name(&ctx, d.get(), "none1", &state, &tv, &st));
    EXPECT_EQ(1, tv);
}

TEST_F(LookupName, AWhiteOutMadeOverACachedNotFoundReplacesIt)
{
    build_db([](vlmtest::ViewDbBuilder &, int32_t, int32_t) {});
    start();
    held d(walk({"d"}));
    ASSERT_NE(nullptr, d.get());
    tbs_status_t st = 0;
    const tbs_timeval_t t{0, 0};

    // A rule's plain "not found", then a white-out made over it: a name
    // without an object caches nothing, and no stale answer is left.
    lookup_nep *nep = lookup_add_nep(&ctx, d.get(), "ghost", nullptr, 0, 3, 1, &t);
    ASSERT_NE(nullptr, nep);
    EXPECT_EQ(VIEW_NAME_STATE_NOT_FOUND, nep->state);
    lookup_nep_free(nep);
    ASSERT_EQ(0, view_db_link(&ctx, d.get(), "ghost", nullptr,
                              VIEW_NAME_STATE_IN_VIEW_DB | VIEW_NAME_STATE_NO_OBJ | VIEW_NAME_STATE_WHITEOUT));
    view_name_state_t state = 0;
    EXPECT_EQ(nullptr, name(d.get(), "ghost", &st, &state));
    EXPECT_EQ(TBS_ST_ENOENT, st);
    EXPECT_NE(0u, state & VIEW_NAME_STATE_WHITEOUT);
}

TEST_F(LookupName, NamesThatSelectNothingAreCachedAsNotFound)
{
    build_db([](vlmtest::ViewDbBuilder &b, int32_t d, int32_t) { b.whiteout(d, "wo"); });
    start();
    held d(walk({"d"}));
    ASSERT_NE(nullptr, d.get());
    struct {
        const char *name;
        view_name_state_t bit;
    } cases[] = {
        {"none1", VIEW_NAME_STATE_NONE},           // a -none rule on its path
        {"wo", VIEW_NAME_STATE_WHITEOUT},          // a white-out hides the repository's name
        {"nothing", VIEW_NAME_STATE_NOT_FOUND},    // no name anywhere
    };
    for (const auto &c : cases) {
        for (int round = 0; round < 2; round++) {
            const size_t before = log_size();
            tbs_status_t st = 0;
            view_name_state_t state = 0;
            EXPECT_EQ(nullptr, name(d.get(), c.name, &st, &state));
            EXPECT_EQ(TBS_ST_ENOENT, st) << c.name;
            EXPECT_NE(0u, state & c.bit) << c.name << " state " << std::hex << state;
            if (round == 1) {
                EXPECT_EQ(before, log_size()) << c.name << ": the second answer comes from the cache";
            }
        }
    }
}

TEST_F(LookupName, WithoutAConfigSpecRepositoryNamesGive1012)
{
    start("");
    tbs_status_t st = 0;
    int tv = 0;
    EXPECT_EQ(nullptr, lookup_root(&ctx, vob, 0, &tv, &st));
    EXPECT_EQ(TBS_ST_NO_CONFIG_SPEC, st);
    // The root element itself needs no spec; a name under it does.
    cache_obj *elem = lookup_root(&ctx, vob, 1, &tv, &st);
    ASSERT_NE(nullptr, elem);
    EXPECT_EQ(100, elem->dbid);
    obj_free(elem);
    cache_obj *d112 = locate_dbid(vob, 112, 1, &st);
    ASSERT_NE(nullptr, d112);
    EXPECT_EQ(nullptr, name(d112, "f", &st));
    EXPECT_EQ(TBS_ST_NO_CONFIG_SPEC, st);
    obj_free(d112);
}

TEST_F(LookupName, ViewPrivateNamesResolveToTheViewsObjects)
{
    int32_t priv = 0, sub = 0;
    build_db([&](vlmtest::ViewDbBuilder &b, int32_t d, int32_t) {
        priv = b.file(d, "priv");
        sub = b.directory(d, "sub");
        b.file(sub, "inner");
    });
    start();
    held d(walk({"d"}));
    ASSERT_NE(nullptr, d.get());
    tbs_status_t st = 0;
    view_name_state_t state = 0;
    held p(name(d.get(), "priv", &st, &state));
    ASSERT_EQ(0, st);
    EXPECT_EQ(priv, p->dbid);
    EXPECT_EQ(19u, p->mtype);
    EXPECT_NE(0u, state & VIEW_NAME_STATE_VIEW_OBJ);
    view_fhandle_t fh{};
    EXPECT_NE(0u, makehandle(p.get(), 0, &fh) & 0x2) << "a view-database object's handle";

    held s(name(d.get(), "sub", &st));
    ASSERT_EQ(0, st);
    held in(name(s.get(), "inner", &st));
    ASSERT_EQ(0, st);
    EXPECT_EQ(19u, in->mtype);
    // Its path goes through the view database's parent records.
    char path[LOOKUP_PATH_MAX];
    lookup_nep *nep = lookup_parent(&ctx, in.get(), path, sizeof path, 0, 0, &st);
    ASSERT_NE(nullptr, nep) << st;
    EXPECT_STREQ("d/sub/inner", path);
    lookup_nep_free(nep);
}

TEST_F(LookupName, CheckoutsAreReconciledWithTheRepository)
{
    int32_t d_cover = 0, copy = 0;
    build_db([&](vlmtest::ViewDbBuilder &b, int32_t d, int32_t) {
        d_cover = d;
        copy = b.checked_out_copy(d, "co");
        b.checkout_mark(d, "gone");
    });
    start();
    imsg_set_trace_subsys("view");
    imsg_set_trace_verbosity(1);
    { // the engine's references go before the server stops
        held d(walk({"d"}));
        ASSERT_NE(nullptr, d.get());
        tbs_status_t st = 0;

        // Checked out here with its copy: the copy.
        held co(name(d.get(), "co", &st));
        ASSERT_EQ(0, st);
        EXPECT_EQ(copy, co->dbid);

        // Checked out here, unknown to the view: the mark is recorded; the
        // CHECKEDOUT rule selects a copy the view does not have.
        EXPECT_EQ(nullptr, name(d.get(), "new", &st));
        EXPECT_EQ(TBS_ST_ENOENT, st);
        EXPECT_NE(std::string::npos, cap.out.find("Checkout of ")) << cap.out;

        // Marked, no longer checked out: the mark goes and the version shows.
        held gone(name(d.get(), "gone", &st));
        ASSERT_EQ(0, st);
        EXPECT_EQ(172, gone->dbid);
        EXPECT_NE(std::string::npos, cap.out.find("Uncheckout of ")) << cap.out;
    }

    // What the server left in the database.
    vob_tab_reset();
    cache_reset_all();
    ASSERT_EQ(0, view_db_close());
    ASSERT_EQ(0, chdir(old_cwd));
    vlmtest::ViewDbBuilder b(view.path(), host.path());
    int32_t target = 0;
    uint32_t flags = 0;
    ASSERT_TRUE(b.entry(d_cover, "new", &target, &flags));
    EXPECT_EQ(0, target);
    EXPECT_NE(0u, flags & vlmtest::ViewDbBuilder::CHECKEDOUT);
    EXPECT_FALSE(b.entry(d_cover, "gone", &target, &flags));
    ASSERT_TRUE(b.entry(d_cover, "co", &target, &flags));
    EXPECT_EQ(copy, target);
}

TEST_F(LookupName, AStaleViewObjectIsPurgedAndTheRepositoryNameResolved)
{
    int32_t d_cover = 0;
    build_db([&](vlmtest::ViewDbBuilder &b, int32_t d, int32_t) {
        d_cover = d;
        // An inode of another replica under "f": this view's entry cannot have it.
        const int32_t other = b.vob(uuid_of(vobtest::UUID_B), "elsewhere", "/nowhere");
        b.cover(other, oid_of(999), 3);
        b.file(d, "f");
    });
    start();
    held d(walk({"d"}));
    ASSERT_NE(nullptr, d.get());
    tbs_status_t st = 0;
    held f(name(d.get(), "f", &st));
    ASSERT_EQ(0, st);
    EXPECT_EQ(123, f->dbid);
    EXPECT_NE(std::string::npos, cap.err.find("Vob stale 0x")) << cap.err;
    EXPECT_NE(std::string::npos, cap.err.find("Purging")) << cap.err;

    int32_t target = 0;
    view_name_state_t state = 0;
    EXPECT_EQ(TBS_ST_NOT_FOUND, view_db_lookup(d.get(), "f", &target, &state)) << "the entry is gone";
}

TEST_F(LookupName, ARuleNeedingThePathOfAnUnselectedDirectoryEndsTheMatch)
{
    start();
    tbs_status_t st = 0;
    held old_root(locate_dbid(vob, 102, 1, &st)); // version 0 of the root: not the view's
    ASSERT_NE(nullptr, old_root.get());
    EXPECT_EQ(nullptr, name(old_root.get(), "d", &st));
    EXPECT_EQ(TBS_ST_DIR_NOT_SELECTED, st);
    EXPECT_NE(std::string::npos, cap.err.find("view_cm_gpath of ")) << cap.err;
}

} // namespace
