// The loader of snapshot and automatic views in-process, against the
// repository double over loopback and a real view database: the refusals
// before anything is resolved, what is never stored, the version guard of
// load flag 0x20, the rewrite flags, the automatic view's scopes and
// carried flags, and the checked-out directory repair.
#include <string.h>

#include <string>

#include "lib/view/server/db/tessel_db.h"
#include "tests/view/server/lookup/lookup_site.h"

using namespace lookuptest;

namespace {

bool same(const tbs_oid_t &oid, int n)
{
    const tbs_oid_t want = oid_of(n);
    return tbs_oid_eq(&oid, &want);
}

constexpr view_ws_load_flags_t LOAD_VERSIONS = 0x2, NO_REWRITE = 0x10, SAME_VERSION = 0x20, RULE_ONLY = 0x400;

class WsLoad : public OpsSite {
protected:
    void SetUp() override
    {
        OpsSite::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        lensd.view_workspace = 1;
        view_is_automaticview = 0;
        view_ws_uses_slinks = 0;
        // The update client's build session evaluates the spec afresh.
        owner.id = 11;
        owner.flags = BLD_NO_FREEZE;
    }
    void TearDown() override
    {
        view_is_automaticview = 0;
        view_ws_uses_slinks = 0;
        (void)view_frz_init();
        OpsSite::TearDown();
    }

    // The replica with its link "sl" (230, "f"), a plain file "g" (element
    // 240, version 242) and a directory "cod" checked out to the view
    // (element 150, version 152) in d; a session begun by owner unless none
    // is wanted (automatic views load without one).
    void start_site(bool session = true)
    {
        start(default_rules(), 3,
              "slink 230 oid=" + oid_text(230) + " text=f\nentry 112 sl 230\n" + elem_line(240, 5, "644") +
                  ver_line(242, 241, 0, 8, "644") + "entry 112 g 240\n" + elem_line(150, 2) +
                  ver_line(152, 151, 0, 3) + "entry 112 cod 150\nckout 150 branch=151 ver=152 view=" + cmtest::VIEW +
                  "\n");
        ASSERT_EQ(0, view_frz_init());
        ctx.bld_rec = &owner;
        if (session) {
            int busy = 1;
            ASSERT_EQ(0, view_frz_begin_load_session(&ctx, VIEW_FRZ_SESS_FULL_UPDATE, "u", "p", nullptr, &busy))
                << cap.err;
            ASSERT_EQ(0, busy);
        }
        cache_obj *dir = keep(walk({"d"}));
        ASSERT_NE(nullptr, dir);
        (void)makehandle(dir, 0, &d_fh);
    }

    // Loads d/leaf (a link's target: target under d).
    tbs_status_t load(const char *leaf, view_ws_load_flags_t flags, const tbs_oid_t *ver = nullptr,
                      const tbs_oid_t *scope = nullptr, const char *target = nullptr)
    {
        upd = view_ws_wso_upd_info_t{};
        fh = view_fhandle_t{};
        if (target != nullptr)
            return view_ws_load_one_slink(&ctx, scope, &d_fh, "d", leaf, &d_fh, target, flags, 1700000000, nullptr,
                                          ver, &upd, &fh);
        return view_ws_load_one_object(&ctx, scope, &d_fh, "d", leaf, flags, 1700000000, nullptr, ver, &upd, &fh);
    }

    // The record of d/leaf: 0 or 1002.
    tbs_status_t record(const char *leaf, db_frz_wso_info_t *info)
    {
        view_frz_ws_key_t key;
        EXPECT_EQ(0, view_frz_ws_mk_key(&ctx, "d", leaf, &key));
        return view_frz_ws_get_info(&ctx, &key, info);
    }

    // Stores a record of version elem + 2 of element elem under dir/leaf.
    void put(const char *dir, const char *leaf, int elem, int32_t rule, int ftype)
    {
        db_frz_wso_info_t info{};
        info.replica_uuid = uuid_of(UUID_A);
        info.dir_elem_oid = oid_of(110);
        info.elem_oid = oid_of(elem);
        info.ver_oid = oid_of(elem + 2);
        info.ftype = ftype;
        info.rule = rule;
        strcpy(info.dir_pname, dir);
        strcpy(info.item_name, leaf);
        view_frz_ws_key_t key;
        ASSERT_EQ(0, view_frz_ws_mk_key(&ctx, dir, leaf, &key));
        ASSERT_EQ(0, view_frz_ws_set_info(&ctx, &key, &info));
    }

    // Rewrites d/leaf's record through the database, as an earlier load
    // would have left it.
    template <typename Fn> void change_record(const char *leaf, Fn fn)
    {
        db_frz_wso_info_t info{};
        ASSERT_EQ(0, record(leaf, &info));
        fn(info);
        view_frz_ws_key_t key;
        ASSERT_EQ(0, view_frz_ws_mk_key(&ctx, "d", leaf, &key));
        ASSERT_EQ(0, view_frz_ws_set_info(&ctx, &key, &info));
    }

    bldr_rec_t owner{};
    view_fhandle_t d_fh{};
    view_ws_wso_upd_info_t upd{};
    view_fhandle_t fh{};
};

// A version that must not change is refused under a build session whose
// lookups ignore the loaded versions, before anything is resolved.
TEST_F(WsLoad, SameVersionNeedsFrozenLookups)
{
    start_site();
    const size_t asked = log_size();
    EXPECT_EQ(TBS_ST_ERROR, load("f", LOAD_VERSIONS | SAME_VERSION));
    EXPECT_NE(std::string::npos, cap.err.find("frozen lookups required.")) << cap.err;
    EXPECT_EQ(asked, log_size()); // nothing resolved
    db_frz_wso_info_t info{};
    EXPECT_EQ(TBS_ST_NOT_FOUND, record("f", &info));
    // The same session loads without the flag; a session with frozen
    // lookups loads with it.
    owner.flags = 0;
    EXPECT_EQ(0, load("f", LOAD_VERSIONS | SAME_VERSION)) << cap.err;
    owner.flags = BLD_NO_FREEZE;
    EXPECT_EQ(0, load("f", LOAD_VERSIONS)) << cap.err;
    EXPECT_EQ(0, record("f", &info));
}

// Loads answered without a record: what may not be loaded stays unrecorded
// and changes nothing that was recorded.
TEST_F(WsLoad, WhatIsNotLoadedIsNotStored)
{
    start_site();
    struct {
        const char *what;
        const char *leaf;
        view_ws_load_flags_t flags;
        view_ws_name_state_t state;
        view_ws_wso_upd_flags_t upd_flags; // set in the answer
    } const cases[] = {
        {"a file without 0x2", "f", 0, VIEW_WS_NAME_STATE_DISALLOWED_OBJ, 0},
        {"a directory without 0x2", "e", 0, VIEW_WS_NAME_STATE_DISALLOWED_OBJ, 0},
        {"a link without its target", "sl", LOAD_VERSIONS, VIEW_WS_NAME_STATE_DISALLOWED_OBJ,
         VIEW_WS_WSO_UPD_NEED_SLINK_RESOLVE | VIEW_WS_WSO_UPD_ISA_VOB_SLINK},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(0, load(c.leaf, c.flags)) << cap.err;
        EXPECT_EQ(c.state, upd.name_state);
        EXPECT_EQ(c.upd_flags, upd.flags & c.upd_flags);
        db_frz_wso_info_t info{};
        EXPECT_EQ(TBS_ST_NOT_FOUND, record(c.leaf, &info));
    }
    uint32_t n = 99;
    EXPECT_EQ(0, view_frz_get_num_frozen(&ctx, &n));
    EXPECT_EQ(0u, n);
}

// The link form for a name that is no link is refused, nothing stored.
TEST_F(WsLoad, LinkFormOfAFileIsRefused)
{
    start_site();
    EXPECT_EQ(TBS_ST_ERROR, load("f", LOAD_VERSIONS, nullptr, nullptr, "f"));
    EXPECT_NE(std::string::npos, cap.err.find("Disagreement about slink-ness \"d\" \"f\".")) << cap.err;
    db_frz_wso_info_t info{};
    EXPECT_EQ(TBS_ST_NOT_FOUND, record("f", &info));
    // A link with its target loads as the target's copy.
    EXPECT_EQ(0, load("sl", LOAD_VERSIONS, nullptr, nullptr, "f")) << cap.err;
    EXPECT_EQ(VIEW_WS_WSO_UPD_ISA_VOB_SLINK, upd.flags & VIEW_WS_WSO_UPD_ISA_VOB_SLINK);
    ASSERT_EQ(0, record("sl", &info));
    EXPECT_TRUE(same(info.slink_ver_oid, 123));
    EXPECT_EQ(1u, info.flags & 0x1);
}

// A requested version replaces the selected one (rule 0); under load flag
// 0x20 a version other than the recorded one is refused and the record
// stays.
TEST_F(WsLoad, RequestedVersionAndTheVersionGuard)
{
    owner.flags = 0; // the guard's flag needs frozen lookups
    start_site();
    ASSERT_EQ(0, load("f", LOAD_VERSIONS)) << cap.err;
    db_frz_wso_info_t info{};
    ASSERT_EQ(0, record("f", &info));
    EXPECT_TRUE(same(info.ver_oid, 123));
    EXPECT_EQ(3, info.rule);

    const tbs_oid_t older = oid_of(122);
    EXPECT_EQ(TBS_ST_ERROR, load("f", LOAD_VERSIONS | SAME_VERSION, &older));
    EXPECT_NE(std::string::npos, cap.err.find("nver_upd but ver changed.")) << cap.err;
    ASSERT_EQ(0, record("f", &info));
    EXPECT_TRUE(same(info.ver_oid, 123));

    EXPECT_EQ(0, load("f", LOAD_VERSIONS, &older)) << cap.err;
    EXPECT_TRUE(tbs_oid_eq(&upd.new_ver_oid, &older));
    ASSERT_EQ(0, record("f", &info));
    EXPECT_TRUE(tbs_oid_eq(&info.ver_oid, &older));
    EXPECT_EQ(0, info.rule);

    // A requested version the repository does not have fails with its message.
    const tbs_oid_t unknown = oid_of(999);
    EXPECT_NE(0, load("f", LOAD_VERSIONS, &unknown));
    EXPECT_NE(std::string::npos, cap.err.find("for update")) << cap.err;
}

// Load flag 0x10 keeps a changed record; with 0x400 a change of the rule
// alone is written.
TEST_F(WsLoad, RewriteFlags)
{
    start_site();
    ASSERT_EQ(0, load("f", LOAD_VERSIONS)) << cap.err;
    change_record("f", [](db_frz_wso_info_t &r) { r.rule = 7; });
    db_frz_wso_info_t info{};
    EXPECT_EQ(0, load("f", LOAD_VERSIONS | NO_REWRITE)) << cap.err;
    ASSERT_EQ(0, record("f", &info));
    EXPECT_EQ(7, info.rule);
    EXPECT_EQ(0, load("f", LOAD_VERSIONS | NO_REWRITE | RULE_ONLY)) << cap.err;
    ASSERT_EQ(0, record("f", &info));
    EXPECT_EQ(3, info.rule);
}

// A name whose record is written leaves the name cache, so the next
// lookup reads what was loaded.
TEST_F(WsLoad, WrittenNameLeavesTheNameCache)
{
    start_site();
    cache_obj *dir = keep(walk({"d"}));
    ASSERT_NE(nullptr, dir);
    tbs_status_t st = 0;
    keep(name(dir, "f", &st));
    ASSERT_EQ(0, st);
    lookup_nep *cached = lookup_cached_nep(&ctx, dir, "f", 0);
    ASSERT_NE(nullptr, cached);
    lookup_nep_free(cached);
    ASSERT_EQ(0, load("f", LOAD_VERSIONS)) << cap.err;
    cached = lookup_cached_nep(&ctx, dir, "f", 0);
    EXPECT_EQ(nullptr, cached);
    if (cached != nullptr)
        lookup_nep_free(cached);
}

// Automatic views: a name loaded into a scope is not taken over by the
// automatic scope (nothing stored, no handle); a record that carries the
// kept-generation and directory-read flags answers for them on a full load.
TEST_F(WsLoad, AutomaticScopesAndCarriedFlags)
{
    view_is_automaticview = 1;
    start_site(false);
    const tbs_oid_t scope = oid_of(0x777);
    view_frz_load_scope_info_t si;
    ASSERT_EQ(0, view_frz_mk_load_scope_info(&ctx, &scope, "/vobs/a", 0, 0, nullptr, &si));
    ASSERT_EQ(0, view_frz_set_load_scope(&ctx, &scope, "/vobs/a", nullptr, &si));

    ASSERT_EQ(0, load("f", LOAD_VERSIONS, nullptr, &scope)) << cap.err;
    db_frz_wso_info_t info{};
    ASSERT_EQ(0, record("f", &info));
    EXPECT_TRUE(tbs_oid_eq(&info.load_scope_oid, &scope));

    EXPECT_EQ(0, load("f", LOAD_VERSIONS, nullptr, &AUTOMATIC_LOAD_SCOPE_OID)) << cap.err;
    EXPECT_EQ(VIEW_WS_WSO_UPD_AUTOMATIC_ECLIPSED, upd.flags & VIEW_WS_WSO_UPD_AUTOMATIC_ECLIPSED);
    EXPECT_EQ(0u, fh.obj_dbid);
    db_frz_wso_info_t after{};
    ASSERT_EQ(0, record("f", &after));
    EXPECT_TRUE(tbs_oid_eq(&after.load_scope_oid, &scope));
    EXPECT_EQ(info.last_visited, after.last_visited);

    // In the automatic scope, flags 0x8 (kept generation) and 0x4 (read).
    ASSERT_EQ(0, load("g", LOAD_VERSIONS, nullptr, &AUTOMATIC_LOAD_SCOPE_OID)) << cap.err;
    change_record("g", [](db_frz_wso_info_t &r) { r.flags |= 0xc; });
    EXPECT_EQ(0, load("g", LOAD_VERSIONS)) << cap.err;
    EXPECT_EQ(VIEW_WS_WSO_UPD_SURGICAL_UPDATED | VIEW_WS_WSO_UPD_DIRECTORY_READDIRED,
              upd.flags & (VIEW_WS_WSO_UPD_SURGICAL_UPDATED | VIEW_WS_WSO_UPD_DIRECTORY_READDIRED));
    ASSERT_EQ(0, record("g", &info));
    EXPECT_EQ(0x4u, info.flags & 0xc);
    EXPECT_TRUE(tbs_oid_eq(&info.load_scope_oid, &AUTOMATIC_LOAD_SCOPE_OID));
}

// An automatic view that stores nothing for a name without a record has no
// generation to answer: 1008.
TEST_F(WsLoad, AutomaticViewWithNothingStoredNeedsARecord)
{
    view_is_automaticview = 1;
    start_site(false);
    EXPECT_EQ(TBS_ST_LENSD_ERROR, load("f", LOAD_VERSIONS | NO_REWRITE)) << cap.err;
    db_frz_wso_info_t info{};
    EXPECT_EQ(TBS_ST_NOT_FOUND, record("f", &info));
}

// The checked-out directory repair: after an update begun from "needs full
// update", the element's other records loaded by a rule get rule 0; from
// another state nothing changes.
TEST_F(WsLoad, CheckedOutDirectoryRepair)
{
    struct rec_t {
        const char *dir, *leaf;
        uint32_t elem;
        int32_t rule;
    } const recs[] = {
        {"a", "x", 110, 3}, {"b", "x", 110, -2}, {"c", "x", 110, 0}, {"e", "x", 110, 5}, {"a", "y", 200, 3},
    };
    for (int before : {1, 2}) {
        SCOPED_TRACE("began from " + std::to_string(before));
        if (before == 1) {
            start(default_rules(), 3);
        } else {
            ASSERT_EQ(0, view_frz_end_load_session_ext(&ctx, VIEW_FRZ_END_FORCED, 0));
        }
        ASSERT_EQ(0, view_frz_init());
        ctx.bld_rec = &owner;
        for (const rec_t &r : recs) {
            db_frz_wso_info_t info{};
            info.replica_uuid = uuid_of(UUID_A);
            info.dir_elem_oid = oid_of(100);
            info.elem_oid = oid_of(r.elem);
            info.ver_oid = oid_of(r.elem + 2);
            info.ftype = 2;
            info.rule = r.rule;
            strcpy(info.dir_pname, r.dir);
            strcpy(info.item_name, r.leaf);
            view_frz_ws_key_t key;
            ASSERT_EQ(0, view_frz_ws_mk_key(&ctx, r.dir, r.leaf, &key));
            ASSERT_EQ(0, view_frz_ws_set_info(&ctx, &key, &info));
        }
        ASSERT_EQ(0, view_frz_set_freeze_state(&ctx, (view_frz_state_t)before, nullptr));
        int busy = 1;
        ASSERT_EQ(0, view_frz_begin_load_session(&ctx, VIEW_FRZ_SESS_FULL_UPDATE, "u", "p", nullptr, &busy));
        db_frz_wso_info_t old{};
        view_frz_ws_key_t key;
        ASSERT_EQ(0, view_frz_ws_mk_key(&ctx, "a", "x", &key));
        ASSERT_EQ(0, view_frz_ws_get_info(&ctx, &key, &old));
        EXPECT_EQ(0, view_frz_checkedout_dir_hack(&ctx, &old)) << cap.err;
        for (const rec_t &r : recs) {
            SCOPED_TRACE(std::string(r.dir) + "/" + r.leaf);
            db_frz_wso_info_t info{};
            ASSERT_EQ(0, view_frz_ws_mk_key(&ctx, r.dir, r.leaf, &key));
            ASSERT_EQ(0, view_frz_ws_get_info(&ctx, &key, &info));
            const bool repaired = before == 2 && r.elem == 110 && r.rule != -2;
            EXPECT_EQ(repaired ? 0 : r.rule, info.rule);
        }
    }
}

} // namespace

// Loading a directory checked out to the view stores nothing for it; in an
// update begun from "needs full update" the element's records loaded by a
// rule are set to be reloaded by rule 0.
TEST_F(WsLoad, CheckedOutDirectoryLoad)
{
    start_site(false);
    ASSERT_EQ(0, view_frz_set_freeze_state(&ctx, VIEW_FRZ_STATE_NEEDS_FULL_UPDATE, nullptr));
    int busy = 1;
    ASSERT_EQ(0, view_frz_begin_load_session(&ctx, VIEW_FRZ_SESS_FULL_UPDATE, "u", "p", nullptr, &busy));
    put("d", "cod", 150, 3, 2);
    put("alias", "cod", 150, 3, 2);
    put("d", "g", 240, 3, 1);
    ASSERT_EQ(0, load("cod", LOAD_VERSIONS)) << cap.err;
    EXPECT_EQ(VIEW_WS_NAME_STATE_CHECKEDOUT, upd.name_state);
    EXPECT_EQ(VIEW_WS_WSO_UPD_CHECKEDOUT, upd.flags & (VIEW_WS_WSO_UPD_CHECKEDOUT | VIEW_WS_WSO_UPD_CHECKOUT_IGNORED));
    db_frz_wso_info_t info{};
    ASSERT_EQ(0, record("cod", &info));
    EXPECT_EQ(0, info.rule);
    view_frz_ws_key_t key;
    ASSERT_EQ(0, view_frz_ws_mk_key(&ctx, "alias", "cod", &key));
    ASSERT_EQ(0, view_frz_ws_get_info(&ctx, &key, &info));
    EXPECT_EQ(0, info.rule);
    ASSERT_EQ(0, record("g", &info));
    EXPECT_EQ(3, info.rule);
}

// A load in a build session that evaluates the spec afresh takes the
// version the spec selects, also after a lookup outside the session cached
// the loaded one.
TEST_F(WsLoad, FreshLoadIgnoresACachedLoadedAnswer)
{
    start_site();
    ASSERT_EQ(0, load("f", LOAD_VERSIONS)) << cap.err;
    change_record("f", [](db_frz_wso_info_t &r) { r.ver_oid = oid_of(122); });
    ctx.bld_rec = &bldr_state.bldr_default_bld_rec;
    cache_obj *dir = keep(walk({"d"}));
    ASSERT_NE(nullptr, dir);
    tbs_status_t st = 0;
    cache_obj *looked = keep(name(dir, "f", &st));
    ASSERT_EQ(0, st);
    ASSERT_EQ(122, looked->dbid) << "the loaded version";

    ctx.bld_rec = &owner;
    ASSERT_EQ(0, load("f", LOAD_VERSIONS)) << cap.err;
    EXPECT_TRUE(same(upd.new_ver_oid, 123));
    EXPECT_TRUE(same(upd.prev_ver_oid, 122));
    EXPECT_EQ(VIEW_WS_NAME_STATE_OLD_VERSION, upd.name_state);
}
