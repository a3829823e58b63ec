// The workspace operations beside loading, in-process over a real view
// database: marking and updating a loaded record (written only when it
// changes), unloading (who is refused with what), moving a directory with
// its subtree, and an automatic view's invalidation when a move changes
// scope. Records are made as a load leaves them; the note of a directory
// read is in view_ws_readdired_test.cpp.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "lib/ks/msg/imsg.h"
#include "lib/view/server/db/tessel_db.h"
#include "lib/view/server/db/view_kind.h"
#include "tests/support/testutil.h"
#include "tests/view/server/view_ops_fixture.h"

namespace viewdbtest {
namespace {

// One load rule, so that a session may begin.
const char COMPILED_SPEC[] = "12\n00000000.00000000.0000.00:00:00:00:00:01\n2\n"
                             "1 1 1:* 00000000.00000000.0000.00:00:00:00:00:00 0 0 0 0 0 0 0 0 0 0: 0: 0: 5 0:\n"
                             "2 11 0: 00000000.00000000.0000.00:00:00:00:00:00 0 0 6:/vobs/a 0:\n";

class WsOps : public ViewOpsDbTest {
protected:
    void SetUp() override
    {
        ViewOpsDbTest::SetUp();
        lensd.view_workspace = 1;
        view_is_automaticview = 0;
        ASSERT_EQ(0, view_frz_init());
        owner.id = 11;
        other.id = 12;
        vlmtest::write_file(".compiled_spec", COMPILED_SPEC);
    }
    void TearDown() override
    {
        if (vob_state.vob_tab == &vob)
            vob_state.vob_tab = vob.next;
        imsg_set_trace_verbosity(0);
        view_is_automaticview = 0;
        lensd.view_is_webview = 0;
        lensd.view_workspace = 0;
        (void)view_frz_init();
        ViewOpsDbTest::TearDown();
    }

    // An update session begun by owner: owner may change loaded objects.
    void begin()
    {
        int busy = 1;
        ASSERT_EQ(0, view_frz_begin_load_session(as(&owner), VIEW_FRZ_SESS_FULL_UPDATE, "u", "p", nullptr, &busy));
        ASSERT_EQ(0, busy);
    }
    void put(const char *dir, const char *leaf, const db_frz_wso_info_t &info)
    {
        ASSERT_EQ(0, in_trans(1, [&] { return db_frz_ws_set_info(dir, leaf, &info); }));
    }
    // The record of dir/leaf: 0 or the read's status.
    tbs_status_t get(const char *dir, const char *leaf, db_frz_wso_info_t *info)
    {
        view_frz_ws_key_t key;
        EXPECT_EQ(0, view_frz_ws_mk_key(&ctx, dir, leaf, &key));
        return view_frz_ws_get_info(&ctx, &key, info);
    }
    bool loaded(const char *dir, const char *leaf)
    {
        db_frz_wso_info_t info;
        return get(dir, leaf, &info) == 0;
    }
    // Runs fn and counts the record writes it makes (the writer's trace).
    template <class F> int writes(F fn)
    {
        static const char subsystems[] = "view/ws";
        imsg_set_trace_verbosity(1);
        imsg_set_trace_subsys(subsystems);
        const std::string err = vlmtest::stderr_of(fn);
        imsg_set_trace_verbosity(0);
        int n = 0;
        for (size_t at = err.find("freezing WSO at"); at != std::string::npos; at = err.find("freezing WSO at", at + 1))
            n++;
        return n;
    }
    // A directory record of element elem under directory element dir_elem.
    static db_frz_wso_info_t dir_rec(uint32_t n, const tbs_oid_t &dir_elem, const tbs_oid_t &scope)
    {
        db_frz_wso_info_t info = wso_info(n);
        info.ftype = 2;
        info.dir_elem_oid = dir_elem;
        info.load_scope_oid = scope;
        return info;
    }

    bldr_rec_t owner{}, other{};
};

// Mask bit 0 marks the record for reload, bit 1 marks the copy modified;
// nothing is written when the record already says so.
TEST_F(WsOps, InvalidateMarksAndWritesOnlyAChange)
{
    begin();
    struct {
        uint32_t mask;
        int32_t rule;
        uint32_t flags;
        int32_t rule_after;
        uint32_t flags_after;
        int writes;
    } const cases[] = {
        {0x1, -7, 0x0, -2, 0x0, 1}, {0x1, -2, 0x0, -2, 0x0, 0}, {0x2, -7, 0x0, -7, 0x2, 1},
        {0x2, -7, 0x3, -7, 0x3, 0}, {0x3, -2, 0x1, -2, 0x3, 1}, {0x3, 5, 0x0, -2, 0x2, 1},
        {0x3, -2, 0x2, -2, 0x2, 0}, {0x4, 5, 0x0, 5, 0x0, 0},   {0x0, 5, 0x0, 5, 0x0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("mask " + std::to_string(c.mask) + " rule " + std::to_string(c.rule) + " flags " +
                     std::to_string(c.flags));
        db_frz_wso_info_t info = wso_info(1);
        info.rule = c.rule;
        info.flags = c.flags;
        put("vobs/a", "f.c", info);
        EXPECT_EQ(c.writes, writes([&] { EXPECT_EQ(0, view_ws_invalidate_object(as(&owner), "vobs/a/f.c", c.mask)); }));
        ASSERT_EQ(0, get("vobs/a", "f.c", &info));
        EXPECT_EQ(c.rule_after, info.rule);
        EXPECT_EQ(c.flags_after, info.flags);
        const tbs_oid_t ver = wso_info(1).ver_oid;
        EXPECT_TRUE(tbs_oid_eq(&ver, &info.ver_oid)) << "the rest of the record stays";
    }
    EXPECT_EQ(0, view_ws_invalidate_object(as(&owner), "vobs/a/none.c", 0x3)) << "no record";
    EXPECT_FALSE(loaded("vobs/a", "none.c"));

    // A caller that may not change loaded objects changes nothing; mask 0 asks nothing.
    db_frz_wso_info_t info = wso_info(1);
    put("vobs/a", "f.c", info);
    EXPECT_EQ(TBS_ST_ERROR, view_ws_invalidate_object(as(&other), "vobs/a/f.c", 0x3));
    EXPECT_EQ(0, view_ws_invalidate_object(as(&other), "vobs/a/f.c", 0));
    ASSERT_EQ(0, get("vobs/a", "f.c", &info));
    EXPECT_EQ(-7, info.rule);
    EXPECT_EQ(0u, info.flags);
    EXPECT_EQ(TBS_ST_ENAMETOOLONG, view_ws_invalidate_object(as(&owner), std::string(1024, 'p').c_str(), 0x1));
}

// Mask bit 0 sets the checksum, bit 1 the time; written only when a value
// differs; no record is success.
TEST_F(WsOps, UpdateAttributesByMask)
{
    struct {
        uint32_t mask;
        uint32_t cksum, time;
        uint32_t cksum_after;
        int32_t mtime_after;
        int writes;
    } const cases[] = {
        {0x1, 99, 5000, 99, 1000, 1}, {0x2, 99, 5000, 7, 5000, 1},   {0x3, 99, 5000, 99, 5000, 1},
        {0x3, 7, 1000, 7, 1000, 0},   {0x1, 7, 5000, 7, 1000, 0},    {0x2, 99, 1000, 7, 1000, 0},
        {0x0, 99, 5000, 7, 1000, 0},  {0x4, 99, 5000, 7, 1000, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("mask " + std::to_string(c.mask) + " cksum " + std::to_string(c.cksum) + " time " +
                     std::to_string(c.time));
        db_frz_wso_info_t info = wso_info(1); // checksum 7, time 1000
        put("vobs/a", "f.c", info);
        EXPECT_EQ(c.writes,
                  writes([&] { EXPECT_EQ(0, view_ws_upd_wso_attrs(&ctx, "vobs/a", "f.c", c.mask, c.cksum, c.time)); }));
        ASSERT_EQ(0, get("vobs/a", "f.c", &info));
        EXPECT_EQ(c.cksum_after, info.attr);
        EXPECT_EQ(c.mtime_after, info.mtime);
        EXPECT_EQ(-7, info.rule);
    }
    EXPECT_EQ(0, view_ws_upd_wso_attrs(&ctx, "vobs/a", "none.c", 0x3, 1, 2));

    // The view's writers only.
    db_frz_wso_info_t info = wso_info(1);
    put("vobs/a", "f.c", info);
    ctx.creds.user = credutl_uid_to_sid(5555);
    ctx.creds.group = credutl_gid_to_sid(5555);
    EXPECT_EQ(TBS_ST_EACCES, view_ws_upd_wso_attrs(&ctx, "vobs/a", "f.c", 0x3, 99, 5000));
    ctx.creds.user = credutl_uid_to_sid(0);
    ctx.creds.group = credutl_gid_to_sid(0);
    ASSERT_EQ(0, get("vobs/a", "f.c", &info));
    EXPECT_EQ(7u, info.attr);
    EXPECT_EQ(1000, info.mtime);
    EXPECT_FALSE(loaded("vobs/a", "none.c"));
    EXPECT_EQ(TBS_ST_ENAMETOOLONG, view_ws_upd_wso_attrs(&ctx, "vobs/a", std::string(256, 'l').c_str(), 0x3, 1, 2));
}

// Unloading removes the record (none is success). A caller that may not
// change loaded objects: 1001 from procedure 79, 1002 from 99.
TEST_F(WsOps, UnloadAndItsRefusals)
{
    put("vobs/a", "f.c", wso_info(1));
    EXPECT_EQ(TBS_ST_ERROR, view_ws_unload_one_object(as(&owner), "vobs/a/f.c")) << "no session";
    EXPECT_EQ(TBS_ST_NOT_FOUND, view_ws_unload_one_object_ext(as(&owner), "vobs/a/f.c")) << "no session";
    begin();
    for (bldr_rec_t *refused : {&other, (bldr_rec_t *)nullptr}) {
        EXPECT_EQ(TBS_ST_ERROR, view_ws_unload_one_object(as(refused), "vobs/a/f.c"));
        EXPECT_EQ(TBS_ST_NOT_FOUND, view_ws_unload_one_object_ext(as(refused), "vobs/a/f.c"));
    }
    EXPECT_TRUE(loaded("vobs/a", "f.c"));

    ASSERT_EQ(0, view_ws_unload_one_object(as(&owner), "vobs/a/f.c"));
    EXPECT_FALSE(loaded("vobs/a", "f.c"));
    EXPECT_EQ(0, view_ws_unload_one_object(as(&owner), "vobs/a/f.c")) << "already gone";
    put("vobs/a", "g.c", wso_info(2));
    ASSERT_EQ(0, view_ws_unload_one_object_ext(as(&owner), "vobs/a/g.c"));
    EXPECT_FALSE(loaded("vobs/a", "g.c"));
    EXPECT_EQ(0, view_ws_unload_one_object_ext(as(&owner), "vobs/a/g.c"));
    // A load root's record is found under its whole pathname.
    put("vobs/a", "", wso_info(3));
    ASSERT_EQ(0, view_ws_unload_one_object(as(&owner), "vobs/a"));
    EXPECT_FALSE(loaded("vobs/a", ""));
}

// A webview's object leaves the object cache with its record; a repository
// without an entry has nothing cached and the unload still succeeds.
TEST_F(WsOps, UnloadInAWebviewFlushesTheCachedObject)
{
    lensd.view_is_webview = 1;
    begin();
    put("vobs/a", "f.c", wso_info(1));
    put("vobs/a", "g.c", wso_info(2));
    EXPECT_EQ(0, view_ws_unload_one_object(as(&owner), "vobs/a/f.c")) << "no repository entry";
    EXPECT_FALSE(loaded("vobs/a", "f.c"));

    vob.next = vob_state.vob_tab;
    vob_state.vob_tab = &vob;
    cache_obj *elem = make({.n = 202}); // the element of record 2
    release(elem);
    const tbs_oid_t elem_oid = oid_n(202);
    ASSERT_EQ(0, view_ws_unload_one_object_ext(as(&owner), "vobs/a/g.c"));
    EXPECT_FALSE(loaded("vobs/a", "g.c"));
    cache_obj *still = obj_get_by_oid(&vob, &elem_oid, 0);
    EXPECT_EQ(nullptr, still);
    if (still != nullptr)
        obj_free(still);
}

// A directory moves with its loaded subtree under the element of the
// destination directory's record.
TEST_F(WsOps, RenameMovesADirectoryWithItsSubtree)
{
    begin();
    const tbs_oid_t top = oid_n(100);
    put("vobs", "a", dir_rec(1, top, AUTOMATIC_LOAD_SCOPE_OID)); // element oid_n(201)
    put("vobs/a", "d", dir_rec(2, oid_n(201), AUTOMATIC_LOAD_SCOPE_OID));
    put("vobs/a", "e", dir_rec(3, oid_n(201), AUTOMATIC_LOAD_SCOPE_OID)); // element oid_n(203)
    db_frz_wso_info_t sub = dir_rec(4, oid_n(202), AUTOMATIC_LOAD_SCOPE_OID);
    put("vobs/a/d", "sub", sub);
    db_frz_wso_info_t file = wso_info(5);
    file.dir_elem_oid = oid_n(204);
    put("vobs/a/d/sub", "x.c", file);

    ASSERT_EQ(0, view_ws_rename_object(as(&owner), "vobs/a", "d", "vobs/a/e", "d2"));
    EXPECT_FALSE(loaded("vobs/a", "d"));
    EXPECT_FALSE(loaded("vobs/a/d", "sub"));
    EXPECT_FALSE(loaded("vobs/a/d/sub", "x.c"));
    db_frz_wso_info_t moved{};
    ASSERT_EQ(0, get("vobs/a/e", "d2", &moved));
    const tbs_oid_t e_elem = oid_n(203);
    EXPECT_TRUE(tbs_oid_eq(&e_elem, &moved.dir_elem_oid)) << "under the destination's element";
    EXPECT_TRUE(loaded("vobs/a/e/d2", "sub"));
    EXPECT_TRUE(loaded("vobs/a/e/d2/sub", "x.c"));

    // A file renamed in place, then over another loaded name: the name
    // holds the moved record alone.
    put("vobs/a", "f.c", wso_info(6));
    ASSERT_EQ(0, view_ws_rename_object(as(&owner), "vobs/a", "f.c", "vobs/a", "g.c"));
    EXPECT_FALSE(loaded("vobs/a", "f.c"));
    EXPECT_TRUE(loaded("vobs/a", "g.c"));
    put("vobs/a", "h.c", wso_info(7));
    uint32_t before = 0, after = 0;
    ASSERT_EQ(0, view_frz_get_num_frozen(&ctx, &before));
    ASSERT_EQ(0, view_ws_rename_object(as(&owner), "vobs/a", "h.c", "vobs/a", "g.c"));
    ASSERT_EQ(0, view_frz_get_num_frozen(&ctx, &after));
    EXPECT_EQ(before - 1, after);
    EXPECT_FALSE(loaded("vobs/a", "h.c"));
    ASSERT_EQ(0, view_ws_unload_one_object(as(&owner), "vobs/a/g.c"));
    EXPECT_FALSE(loaded("vobs/a", "g.c")) << "no second record left under the name";
}

// The element a destination directory's record names: a link copy's
// target, else its own; the version when the element oid is null.
TEST_F(WsOps, RenameUnderTheDestinationsElement)
{
    begin();
    struct {
        const char *what;
        uint32_t flags;
        bool null_elem;
        uint32_t want;
    } const cases[] = {
        {"directory", 0x0, false, 410},
        {"directory without element", 0x0, true, 420},
        {"link copy of a directory", 0x1, false, 430},
        {"link copy without target element", 0x1, true, 440},
    };
    int i = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = "dst" + std::to_string(i++);
        db_frz_wso_info_t d = dir_rec(7, oid_n(100), AUTOMATIC_LOAD_SCOPE_OID);
        d.flags = c.flags;
        d.elem_oid = c.null_elem && c.flags == 0 ? TBS_OID_NULL : oid_n(410);
        d.ver_oid = oid_n(420);
        d.slink_replica_uuid = uuid_n(1);
        d.slink_elem_oid = c.null_elem ? TBS_OID_NULL : oid_n(430);
        d.slink_ver_oid = oid_n(440);
        put("vobs/a", dir.c_str(), d);
        put("vobs/a", "f.c", wso_info(8));
        ASSERT_EQ(0, view_ws_rename_object(as(&owner), "vobs/a", "f.c", ("vobs/a/" + dir).c_str(), "f.c"));
        db_frz_wso_info_t moved{};
        ASSERT_EQ(0, get(("vobs/a/" + dir).c_str(), "f.c", &moved));
        const tbs_oid_t want = oid_n(c.want);
        EXPECT_TRUE(tbs_oid_eq(&want, &moved.dir_elem_oid));
    }
}

// A destination directory without a record is refused (1001: the request
// named it, so it is no internal error); a caller that may not change
// loaded objects is refused; nothing moves.
TEST_F(WsOps, RenameRefusals)
{
    put("vobs/a", "f.c", wso_info(1));
    EXPECT_EQ(TBS_ST_ERROR, view_ws_rename_object(as(&owner), "vobs/a", "f.c", "vobs/a", "g.c")) << "no session";
    begin();
    EXPECT_EQ(TBS_ST_ERROR, view_ws_rename_object(as(&other), "vobs/a", "f.c", "vobs/a", "g.c"));
    const std::string err = vlmtest::stderr_of(
        [&] { EXPECT_EQ(TBS_ST_ERROR, view_ws_rename_object(as(&owner), "vobs/a", "f.c", "vobs/none", "f.c")); });
    EXPECT_EQ(std::string::npos, err.find("INTERNAL ERROR")) << err;
    EXPECT_EQ("", vlmtest::read_file(host_.path() + "/log/error_log"));
    EXPECT_TRUE(loaded("vobs/a", "f.c"));
    EXPECT_FALSE(loaded("vobs/none", "f.c"));
    EXPECT_FALSE(loaded("vobs/a", "g.c"));
    EXPECT_EQ(TBS_ST_ENAMETOOLONG, view_ws_rename_object(as(&owner), "vobs/a", "f.c", "vobs/a", std::string(256, 'l').c_str()));
}

// A record whose directory and leaf each fit but whose pathname
// ("/dir/leaf") passes 1023 bytes could never be listed: writing it, or
// moving a record (or a loaded directory's subtree) to such a name, is
// refused with 1084, nothing changes, and no internal error is logged.
TEST_F(WsOps, NamesTooLongToListAreRefusedWhereTheRecordIsMade)
{
    begin();
    const std::string long_dir = "vobs/a/" + std::string(990, 'd'); // 997 bytes
    const std::string leaf_ok(24, 'l'), leaf_over(30, 'l');          // 1 + 997 + 1 + 24 = 1023 fits
    view_frz_ws_key_t key;
    const std::string err = vlmtest::stderr_of([&] {
        ASSERT_EQ(0, view_frz_ws_mk_key(&ctx, long_dir.c_str(), leaf_over.c_str(), &key));
        const db_frz_wso_info_t info = wso_info(1);
        EXPECT_EQ(TBS_ST_ENAMETOOLONG, view_frz_ws_set_info(as(&owner), &key, &info));
        EXPECT_FALSE(loaded(long_dir.c_str(), leaf_over.c_str()));
        ASSERT_EQ(0, view_frz_ws_mk_key(&ctx, long_dir.c_str(), leaf_ok.c_str(), &key));
        EXPECT_EQ(0, view_frz_ws_set_info(as(&owner), &key, &info)) << "the longest that fits";
        EXPECT_TRUE(loaded(long_dir.c_str(), leaf_ok.c_str()));

        // Moves: a file to a name past the bound, a directory whose loaded
        // child would pass it under the new name.
        put(long_dir.c_str(), "", dir_rec(2, TBS_OID_NULL, TBS_OID_NULL));
        put("vobs/a", "f.c", wso_info(3));
        EXPECT_EQ(TBS_ST_ENAMETOOLONG, view_ws_rename_object(as(&owner), "vobs/a", "f.c", long_dir.c_str(), leaf_over.c_str()));
        EXPECT_TRUE(loaded("vobs/a", "f.c"));
        const std::string deeper(40, 'e');
        put("vobs/a", "sub", dir_rec(4, TBS_OID_NULL, TBS_OID_NULL));
        put("vobs/a/sub", deeper.c_str(), dir_rec(5, TBS_OID_NULL, TBS_OID_NULL));
        put(("vobs/a/sub/" + deeper).c_str(), "x.c", wso_info(6));
        EXPECT_EQ(TBS_ST_ENAMETOOLONG, view_ws_rename_object(as(&owner), "vobs/a", "sub", long_dir.c_str(), "s"));
        EXPECT_TRUE(loaded("vobs/a", "sub"));
        EXPECT_TRUE(loaded(("vobs/a/sub/" + deeper).c_str(), "x.c")) << "the failed move undid itself";

        // A directory whose new pathname fits, holding a file whose leaf
        // would not fit beside it ("/" + 999 + "/" + 30 bytes), and one
        // whose leaf does (22 bytes): the first move is refused, the second
        // made, and the moved file is listed by its whole pathname.
        put("vobs/a", "wide", dir_rec(7, TBS_OID_NULL, TBS_OID_NULL));
        put("vobs/a/wide", leaf_over.c_str(), wso_info(8));
        EXPECT_EQ(TBS_ST_ENAMETOOLONG, view_ws_rename_object(as(&owner), "vobs/a", "wide", long_dir.c_str(), "t"));
        EXPECT_TRUE(loaded("vobs/a", "wide"));
        EXPECT_TRUE(loaded("vobs/a/wide", leaf_over.c_str())) << "the failed move undid itself";
        EXPECT_FALSE(loaded((long_dir + "/t").c_str(), leaf_over.c_str()));
        put("vobs/a", "narrow", dir_rec(9, TBS_OID_NULL, TBS_OID_NULL));
        const db_frz_wso_info_t narrow_file = wso_info(10);
        const std::string narrow_leaf(22, 'n');
        put("vobs/a/narrow", narrow_leaf.c_str(), narrow_file);
        ASSERT_EQ(0, view_ws_rename_object(as(&owner), "vobs/a", "narrow", long_dir.c_str(), "t"));
        EXPECT_TRUE(loaded((long_dir + "/t").c_str(), narrow_leaf.c_str()));
        char **paths = nullptr;
        uint32_t count = 0;
        ASSERT_EQ(0, view_frz_ws_get_obj_scopes(&ctx, &narrow_file.replica_uuid, &narrow_file.elem_oid, ~0u, &paths,
                                                &count));
        ASSERT_EQ(1u, count);
        EXPECT_EQ("/" + long_dir + "/t/" + narrow_leaf, paths[0]);
        EXPECT_EQ(1023u, strlen(paths[0]));
        view_frz_ws_free_scopes(paths, count);
    });
    EXPECT_EQ(std::string::npos, err.find("INTERNAL ERROR")) << err;
    EXPECT_EQ(std::string::npos, err.find("String buffer too small")) << err;
    EXPECT_EQ("", vlmtest::read_file(host_.path() + "/log/error_log"));
}

// An automatic view: a move into a directory of another load scope drops
// the moved objects from the caches; a move within a scope keeps them.
TEST_F(WsOps, AutomaticViewInvalidatesWhatChangesScope)
{
    view_is_automaticview = 1;
    ASSERT_EQ(0, view_frz_init());
    const tbs_oid_t scope = oid_n(950);
    view_frz_load_scope_info_t si;
    ASSERT_EQ(0, view_frz_mk_load_scope_info(&ctx, &scope, "/vobs/b", 1, 0, nullptr, &si));
    ASSERT_EQ(0, view_frz_set_load_scope(&ctx, nullptr, "/vobs/b", nullptr, &si));
    vob.next = vob_state.vob_tab;
    vob_state.vob_tab = &vob;

    put("vobs", "a", dir_rec(1, oid_n(100), AUTOMATIC_LOAD_SCOPE_OID));  // element 201
    put("vobs", "b", dir_rec(2, oid_n(100), scope));                     // element 202
    put("vobs", "c", dir_rec(3, oid_n(100), AUTOMATIC_LOAD_SCOPE_OID));  // element 203
    put("vobs/a", "d", dir_rec(4, oid_n(201), AUTOMATIC_LOAD_SCOPE_OID)); // element 204, version 304
    db_frz_wso_info_t file = wso_info(5);                                 // version 305
    file.dir_elem_oid = oid_n(204);
    put("vobs/a/d", "x.c", file);

    const auto cached = [&](uint32_t n) {
        const tbs_oid_t oid = oid_n(n);
        cache_obj *o = obj_get_by_oid(&vob, &oid, 0);
        if (o != nullptr)
            obj_free(o);
        return o != nullptr;
    };
    for (uint32_t n : {304u, 305u})
        release(make({.n = (int)n}));
    ASSERT_TRUE(cached(304) && cached(305));

    // Within "Automatic": nothing leaves the caches.
    ASSERT_EQ(0, view_ws_rename_object(&ctx, "vobs/a", "d", "vobs/c", "d"));
    EXPECT_TRUE(cached(304));
    EXPECT_TRUE(cached(305));
    // Into the other scope: the directory and what moved with it.
    ASSERT_EQ(0, view_ws_rename_object(&ctx, "vobs/c", "d", "vobs/b", "d"));
    EXPECT_FALSE(cached(304));
    EXPECT_FALSE(cached(305));
    db_frz_wso_info_t moved{};
    ASSERT_EQ(0, get("vobs/b/d", "x.c", &moved));
    EXPECT_TRUE(tbs_oid_eq(&scope, &moved.load_scope_oid)) << "the contents joined the new scope";

    // The record to move must exist in an automatic view.
    EXPECT_EQ(TBS_ST_NOT_FOUND, view_ws_rename_object(&ctx, "vobs/a", "gone", "vobs/b", "gone"));
}

} // namespace
} // namespace viewdbtest
