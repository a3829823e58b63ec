// Loaded views in the lookup engine, in-process against the repository
// double: which version a loaded name selects in each freeze state, and
// what an automatic view records when its lookups reach an object. The
// loaded-object records are made through the database layer, as a load
// would leave them.
#include <gtest/gtest.h>

#include <string>

#include "lib/view/server/db/tessel_db.h"
#include "lib/view/server/db/view_kind.h"
#include "tests/view/server/lookup/lookup_site.h"

namespace lookuptest {
namespace {

// d/f: element 120, versions 122 (loaded) and 123 (what the spec selects).
constexpr int F_ELEM = 120, F_OLD = 122, F_NEW = 123, D_ELEM = 110;

class LookupFrz : public OpsSite {
protected:
    void TearDown() override
    {
        view_is_automaticview = 0;
        (void)view_frz_init();
        OpsSite::TearDown();
    }

    // Starts the view (replica_extra on the replica's line of the double).
    void start_view(const std::string &replica_extra = "")
    {
        ASSERT_EQ(0, chdir(view.path().c_str()));
        lensd.view_workspace = 1;
        vlmtest::write_file(view / ".compiled_spec", cmtest::spec(12, 3, default_rules()));
        vlmtest::write_file(view / ".new_db", "");
        int created = 0;
        ASSERT_EQ(0, view_db_init_int(&created));
        ASSERT_EQ(0, view_cm_init()) << cap.err;
        vobtest::LookupSite::start(replica_records(), "root=100 " + replica_extra);
        ASSERT_EQ(0, vob_validate(vob));
        ASSERT_EQ(0, view_frz_init());
        strcpy(vob->tag, "vobs/a");
        cap.start();
    }

    // Drops what the replica's caches hold, so the next lookup resolves afresh.
    static void flush()
    {
        const tbs_uuid_t u = uuid_of(UUID_A);
        vob_flush_vob_uuid(&u);
    }

    void set_state(view_frz_state_t s)
    {
        ASSERT_EQ(0, view_frz_set_freeze_state(&ctx, s, nullptr));
        flush();
    }

    // The record of d/f as a load of version ver would leave it.
    static db_frz_wso_info_t f_record(int ver, const tbs_oid_t &scope = AUTOMATIC_LOAD_SCOPE_OID,
                                      uint32_t visited = 0, int elem = F_ELEM)
    {
        db_frz_wso_info_t info{};
        info.replica_uuid = uuid_of(UUID_A);
        info.dir_elem_oid = oid_of(D_ELEM);
        strcpy(info.item_name, "f");
        strcpy(info.dir_pname, "vobs/a/d");
        info.elem_oid = oid_of(elem);
        info.ver_oid = oid_of(ver);
        info.rule = 3;
        info.ftype = 1;
        info.load_scope_oid = scope;
        info.last_visited = visited;
        return info;
    }

    static void put(const char *dir, const char *leaf, const db_frz_wso_info_t &info)
    {
        ASSERT_EQ(0, db_trans_start(1));
        const tbs_status_t st = db_frz_ws_set_info(dir, leaf, &info);
        if (st != 0)
            db_trans_abort(1);
        ASSERT_EQ(0, st);
        ASSERT_EQ(0, db_trans_end(1));
    }

    // The record under a workspace key: 0 or 1002.
    tbs_status_t get(const char *dir, const char *leaf, db_frz_wso_info_t *info)
    {
        view_frz_ws_key_t key;
        EXPECT_EQ(0, view_frz_ws_mk_key(&ctx, dir, leaf, &key));
        return view_frz_ws_get_info(&ctx, &key, info);
    }

    // d/f looked up afresh: the selected version's dbid (0 when none), its state.
    int32_t lookup_f(view_name_state_t *state, tbs_status_t *st)
    {
        flush();
        held d(walk({"d"}));
        if (!d)
            return -1;
        held f(name(d.get(), "f", st, state));
        return f ? f->dbid : 0;
    }
};

// Which version d/f answers: a view without load rules (state 0), and any
// view in an update that asks for fresh evaluation, follow the config
// spec; a loaded snapshot view answers the loaded version whatever the
// config spec says, also once a new one wants a full update (state 2).
TEST_F(LookupFrz, ASnapshotViewAnswersTheLoadedVersionOnceLoaded)
{
    start_view();
    if (HasFatalFailure())
        return;
    put("vobs/a/d", "f", f_record(F_OLD));
    const struct {
        view_frz_state_t state;
        uint32_t bld_flags;
        int32_t want;
        bool loaded;
    } cases[] = {
        {VIEW_FRZ_STATE_NO_LOAD_RULES, 0, F_NEW, false},
        {VIEW_FRZ_STATE_LOADED, 0, F_OLD, true},
        {VIEW_FRZ_STATE_NEEDS_FULL_UPDATE, 0, F_OLD, true},
        {VIEW_FRZ_STATE_LOADED, BLD_NO_FREEZE, F_NEW, false},
        {VIEW_FRZ_STATE_LOADED, BLD_FROZEN, F_OLD, true},
    };
    bldr_rec_t bld = bldr_state.bldr_default_bld_rec;
    ctx.bld_rec = &bld;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "state " << c.state << " flags " << c.bld_flags);
        set_state(c.state);
        bld.flags = c.bld_flags;
        view_name_state_t state = 0;
        tbs_status_t st = -1;
        EXPECT_EQ(c.want, lookup_f(&state, &st));
        EXPECT_EQ(0, st);
        EXPECT_EQ(c.loaded, (state & VIEW_NAME_STATE_LOADED) != 0) << std::hex << state;
    }
    ctx.bld_rec = &bldr_state.bldr_default_bld_rec;
    // Nothing is recorded outside automatic views.
    db_frz_wso_info_t info{};
    EXPECT_EQ(TBS_ST_NOT_FOUND, get("vobs/a/d", "e", &info));
}

// A record whose element the repository no longer has: not found, marked
// as a loaded answer of a missing object.
TEST_F(LookupFrz, ALoadedObjectWhoseElementIsGoneIsNotFound)
{
    start_view();
    if (HasFatalFailure())
        return;
    put("vobs/a/d", "f", f_record(F_OLD, AUTOMATIC_LOAD_SCOPE_OID, 0, 999));
    set_state(VIEW_FRZ_STATE_LOADED);
    view_name_state_t state = 0;
    tbs_status_t st = 0;
    EXPECT_EQ(0, lookup_f(&state, &st));
    EXPECT_EQ(TBS_ST_ENOENT, st);
    constexpr view_name_state_t want = VIEW_NAME_STATE_LOADED | 0x20000u | VIEW_NAME_STATE_NONE;
    EXPECT_EQ(want, state & want) << std::hex << state;
}

// An automatic view being updated evaluates afresh what the running
// update has not visited yet, and keeps the loaded version of what it has.
TEST_F(LookupFrz, AnAutomaticUpdateKeepsOnlyWhatItVisited)
{
    view_is_automaticview = 1;
    start_view();
    if (HasFatalFailure())
        return;
    set_state(VIEW_FRZ_STATE_LOADED);
    put("vobs/a/d", "f", f_record(F_OLD));
    uint32_t session = 0;
    int busy = -1;
    ASSERT_EQ(0, view_frz_begin_load_session(&ctx, 0, "u", "p", &session, &busy));
    ASSERT_EQ(0, busy);
    ASSERT_GT(session, 0u);

    view_name_state_t state = 0;
    tbs_status_t st = -1;
    EXPECT_EQ(F_NEW, lookup_f(&state, &st)) << "visited by an earlier session";
    EXPECT_EQ(0, st);

    // Visited by this session (the record rewritten to the old version keeps its visit).
    view_frz_ws_key_t key;
    ASSERT_EQ(0, view_frz_ws_mk_key(&ctx, "vobs/a/d", "f", &key));
    db_frz_wso_info_t rec = f_record(F_OLD);
    ASSERT_EQ(0, view_frz_ws_visited_wso(&ctx, &key, &rec, 0, 0));
    put("vobs/a/d", "f", f_record(F_OLD));
    EXPECT_EQ(F_OLD, lookup_f(&state, &st)) << "visited by the running session";
    EXPECT_EQ(0, st);
    EXPECT_NE(0u, state & VIEW_NAME_STATE_LOADED);
    EXPECT_EQ(0, view_ops_frz_end_load_session(&ctx, 1));
}

// A record hidden with its scope comes back into "Automatic" the first
// time a lookup meets it: found by its name, or by its element under
// another name.
TEST_F(LookupFrz, AnOverrideHiddenRecordMovesIntoAutomatic)
{
    view_is_automaticview = 1;
    start_view();
    if (HasFatalFailure())
        return;
    set_state(VIEW_FRZ_STATE_LOADED);
    for (const bool same_name : {true, false}) {
        SCOPED_TRACE(same_name ? "same name" : "by element");
        db_frz_wso_info_t hidden = f_record(F_OLD, OVERRIDE_HIDDEN_LOAD_SCOPE_OID);
        const char *dir = "vobs/a/d";
        if (!same_name) {
            ASSERT_EQ(0, db_trans_start(1));
            ASSERT_EQ(0, db_frz_ws_set_info("vobs/a/d", "f", nullptr));
            ASSERT_EQ(0, db_trans_end(1));
            dir = "vobs/a/old";
            hidden.dir_elem_oid = oid_of(777);
            strcpy(hidden.dir_pname, dir);
        }
        put(dir, "f", hidden);
        view_name_state_t state = 0;
        tbs_status_t st = -1;
        EXPECT_EQ(F_OLD, lookup_f(&state, &st));
        EXPECT_EQ(0, st);
        EXPECT_NE(0u, state & VIEW_NAME_STATE_LOADED);
        db_frz_wso_info_t now{};
        ASSERT_EQ(0, get("vobs/a/d", "f", &now));
        EXPECT_TRUE(tbs_oid_eq(&now.load_scope_oid, &AUTOMATIC_LOAD_SCOPE_OID));
        EXPECT_TRUE(tbs_oid_eq(&now.ver_oid, &hidden.ver_oid));
    }
}

// With no session, an automatic view's lookups record what they reach:
// the repository root (its scope named after the tag made with it) and
// each name below, the view loaded from then on.
TEST_F(LookupFrz, DemandFetchRecordsTheRootWithItsScopeAndNamesBelow)
{
    view_is_automaticview = 1;
    start_view();
    if (HasFatalFailure())
        return;
    view_frz_load_scope_info_t si;
    EXPECT_EQ(TBS_ST_NOT_FOUND, view_frz_get_load_scope(&ctx, nullptr, "vobs/a", nullptr, &si));
    view_name_state_t state = 0;
    tbs_status_t st = -1;
    EXPECT_EQ(F_NEW, lookup_f(&state, &st));
    EXPECT_EQ(0, st);
    EXPECT_NE(0u, state & VIEW_NAME_STATE_LOADED);

    view_frz_state_t fs = VIEW_FRZ_STATE_NO_LOAD_RULES;
    ASSERT_EQ(0, view_frz_get_freeze_state(&ctx, &fs));
    EXPECT_EQ(VIEW_FRZ_STATE_LOADED, fs);
    ASSERT_EQ(0, view_frz_get_load_scope(&ctx, nullptr, "vobs/a", nullptr, &si));
    EXPECT_FALSE(tbs_oid_eq(&si.load_scope_oid, &AUTOMATIC_LOAD_SCOPE_OID));

    db_frz_wso_info_t rec{};
    ASSERT_EQ(0, get("vobs/a", "", &rec)) << "the root";
    const tbs_oid_t root_ver = oid_of(103), f_new = oid_of(F_NEW);
    EXPECT_TRUE(tbs_oid_eq(&rec.ver_oid, &root_ver));
    ASSERT_EQ(0, get("vobs/a", "d", &rec));
    ASSERT_EQ(0, get("vobs/a/d", "f", &rec));
    EXPECT_TRUE(tbs_oid_eq(&rec.ver_oid, &f_new));
    EXPECT_TRUE(tbs_oid_eq(&rec.load_scope_oid, &AUTOMATIC_LOAD_SCOPE_OID));
    EXPECT_EQ(3, rec.rule);

    // The object carries its scope; the cached answer is a loaded one now.
    held f(walk({"d", "f"}));
    ASSERT_TRUE(f);
    tbs_oid_t scope{};
    int32_t visited = -1;
    EXPECT_EQ(0, lookup_frz_auto_info(f.get(), &scope, &visited));
    EXPECT_TRUE(tbs_oid_eq(&scope, &AUTOMATIC_LOAD_SCOPE_OID));
    view_is_automaticview = 0;
    EXPECT_EQ(0, lookup_frz_auto_info(f.get(), &scope, &visited));
    EXPECT_TRUE(tbs_oid_eq(&scope, &TBS_OID_NULL));
    EXPECT_EQ(0, visited);
    view_is_automaticview = 1;

    // The view-relative path of a directory: tag, then its path below the root.
    char buf[64];
    int at_root = -1;
    held d(walk({"d"}));
    lookup_nep *nep = lookup_view_rel_pname(&ctx, d.get(), buf, sizeof buf, &at_root, &st);
    ASSERT_NE(nullptr, nep) << st;
    lookup_nep_free(nep);
    EXPECT_STREQ("vobs/a/d", buf);
    EXPECT_EQ(0, at_root);
    EXPECT_EQ(nullptr, lookup_view_rel_pname(&ctx, d.get(), buf, 8, &at_root, &st));
    EXPECT_EQ(TBS_ST_ERROR, st) << "a buffer too small";
    view_is_automaticview = 0;
    EXPECT_EQ(nullptr, lookup_view_rel_pname(&ctx, d.get(), buf, sizeof buf, &at_root, &st));
    EXPECT_EQ(TBS_ST_EINVAL, st) << "outside automatic views";
    view_is_automaticview = 1;
}

// Before a root request has named the tag (a client going on with its
// handles after a restart) nothing is recorded: a record under a path
// without the tag would be one no later lookup finds.
TEST_F(LookupFrz, NoTagNoRecord)
{
    view_is_automaticview = 1;
    start_view();
    if (HasFatalFailure())
        return;
    vob->tag[0] = '\0';
    view_name_state_t state = 0;
    tbs_status_t st = -1;
    EXPECT_EQ(F_NEW, lookup_f(&state, &st));
    EXPECT_EQ(0, st);
    EXPECT_EQ(0u, state & VIEW_NAME_STATE_LOADED);
    uint32_t n = 99;
    ASSERT_EQ(0, view_frz_get_num_frozen(&ctx, &n));
    EXPECT_EQ(0u, n);
}

// A caller the repository refuses: nothing is recorded, and the cached
// name keeps the denial word.
TEST_F(LookupFrz, DemandFetchDeniedLeavesTheDenialWord)
{
    view_is_automaticview = 1;
    start_view("acl_mtypes=8 access=none");
    if (HasFatalFailure())
        return;
    held d(walk({"d"}));
    ASSERT_TRUE(d);
    view_name_state_t state = 0;
    tbs_status_t st = 0;
    held f(name(d.get(), "f", &st, &state));
    EXPECT_FALSE(f);
    EXPECT_EQ(TBS_ST_EACCES, st);
    db_frz_wso_info_t rec{};
    EXPECT_EQ(TBS_ST_NOT_FOUND, get("vobs/a/d", "f", &rec));
    lookup_nep *nep = lookup_cached_nep(&ctx, d.get(), "f", 0);
    ASSERT_NE(nullptr, nep);
    EXPECT_EQ(VIEW_NAME_STATE_DENIED, nep->state);
    lookup_nep_free(nep);
    // The cached denial answers again without a record being made.
    held again(name(d.get(), "f", &st, &state));
    EXPECT_FALSE(again);
    EXPECT_NE(0, st);
    EXPECT_EQ(TBS_ST_NOT_FOUND, get("vobs/a/d", "f", &rec));
}

} // namespace
} // namespace lookuptest
