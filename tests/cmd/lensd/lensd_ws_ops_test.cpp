// The workspace operations beside loading over TCP: records put into the
// view database while no server runs (as a load leaves them), then
// procedures 75, 78, 79, 82 and 99 from an update session's owner and from
// callers that may not change loaded objects; what they left is read back
// from the database once the server stopped.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "lib/view/server/db/tessel_db.h"
#include "tests/cmd/lensd/lensd_ws_client.h"

using namespace lensdtest;

namespace {

// A loaded file of the replica: element oid_num(elem), version elem + 2,
// under directory element dir_elem; checksum 7, time 1000, rule 3.
db_frz_wso_info_t ws_ops_loaded(int elem, int dir_elem, int32_t ftype = 1)
{
    db_frz_wso_info_t info{};
    info.replica_uuid = uuid_of(LOOKUP_REPLICA);
    info.dir_elem_oid = oid_num(dir_elem);
    info.elem_oid = oid_num(elem);
    info.ver_oid = oid_num(elem + 2);
    info.load_scope_oid = AUTOMATIC_LOAD_SCOPE_OID;
    info.ftype = ftype;
    info.mtime = 1000;
    info.attr = 7;
    info.rule = 3;
    return info;
}

// Every record by "dir|leaf", read while no server runs.
std::map<std::string, db_frz_wso_info_t> ws_ops_records(LookupView &v,
                                                        const std::vector<std::pair<std::string, std::string>> &keys)
{
    std::map<std::string, db_frz_wso_info_t> out;
    v.build_db([&](vlmtest::ViewDbBuilder &, int32_t, int32_t) {
        for (const auto &[dir, leaf] : keys) {
            int32_t dba = 0;
            db_frz_wso_info_t info{};
            if (db_frz_ws_lookup(dir.c_str(), leaf.c_str(), &dba) == 0 && db_frz_ws_get_info(dba, &info) == 0)
                out[dir + "|" + leaf] = info;
        }
    });
    return out;
}

// A snapshot view with load rules and the records fill puts in, started.
void start_loaded(LookupView &v, const std::function<void()> &fill)
{
    make_ws_view(v.site());
    v.build_db([&](vlmtest::ViewDbBuilder &, int32_t, int32_t) { fill(); });
    v.start();
}

} // namespace

// Procedures 75, 78 and 82 need WRITE on the view; 79 and 99 refuse a
// caller that may not change loaded objects with 1001 and 1002; the owner
// of the running session unloads, marks and updates.
TEST(LensdWsOps, WhoMayChangeLoadedRecords)
{
    LookupView v("", spec::with_load({"/vobs/a"}));
    start_loaded(v, [] {
        put("vobs/a", "f.c", ws_ops_loaded(200, 100));
        put("vobs/a", "g.c", ws_ops_loaded(210, 100));
        put("vobs/a", "h.c", ws_ops_loaded(220, 100));
    });
    Client &cl = v.cl();

    cl.uid = cl.gid = STRANGER;
    EXPECT_EQ(TBS_ST_EACCES, ws_upd_wso_attrs(cl, "vobs/a", "f.c", 0x3, 99, 5000)) << "no WRITE on the view";
    EXPECT_EQ(TBS_ST_EACCES, ws_invalidate_object(cl, "vobs/a/f.c", 0x1));
    EXPECT_EQ(TBS_ST_EACCES, ws_rename_object(cl, "vobs/a", "f.c", "vobs/a", "f2.c"));
    EXPECT_EQ(TBS_ST_ERROR, ws_unload_one_object(cl, "vobs/a/f.c"));
    EXPECT_EQ(TBS_ST_NOT_FOUND, ws_unload_one_object(cl, "vobs/a/f.c", 0, true));
    cl.uid = cl.gid = 0;

    // No session running: nobody may unload.
    EXPECT_EQ(TBS_ST_ERROR, ws_unload_one_object(cl, "vobs/a/f.c"));
    EXPECT_EQ(TBS_ST_NOT_FOUND, ws_unload_one_object(cl, "vobs/a/f.c", 0, true));
    EXPECT_EQ(TBS_ST_ERROR, ws_invalidate_object(cl, "vobs/a/f.c", 0x1));

    const uint32_t owner = open_bld_session(cl), other = open_bld_session(cl);
    ASSERT_NE(0u, owner);
    ASSERT_NE(0u, other);
    WsAnswer a = begin_load_session(cl, 0x2, "alice", "update", owner);
    ASSERT_EQ(0, a.status) << v.srv().output();
    ASSERT_EQ(0u, a.busy);
    for (const uint32_t refused : {other, 0u}) {
        EXPECT_EQ(TBS_ST_ERROR, ws_unload_one_object(cl, "vobs/a/f.c", refused)) << refused;
        EXPECT_EQ(TBS_ST_NOT_FOUND, ws_unload_one_object(cl, "vobs/a/f.c", refused, true)) << refused;
    }
    EXPECT_EQ(1u, ws_is_frozen_object(cl, "vobs/a", "f.c").value);

    EXPECT_EQ(0, ws_unload_one_object(cl, "vobs/a/f.c", owner));
    EXPECT_EQ(0, ws_unload_one_object(cl, "vobs/a/g.c", owner, true));
    EXPECT_EQ(0, ws_unload_one_object(cl, "vobs/a/g.c", owner, true)) << "already unloaded";
    EXPECT_EQ(0u, ws_is_frozen_object(cl, "vobs/a", "f.c").value);
    EXPECT_EQ(0u, ws_is_frozen_object(cl, "vobs/a", "g.c").value);
    EXPECT_EQ(0, ws_invalidate_object(cl, "vobs/a/h.c", 0x3, owner));
    EXPECT_EQ(0, ws_upd_wso_attrs(cl, "vobs/a", "h.c", 0x3, 99, 5000, owner));
    EXPECT_EQ(0, end_load_session(cl, true, owner));
    v.stop();

    auto r = ws_ops_records(v, {{"vobs/a", "f.c"}, {"vobs/a", "g.c"}, {"vobs/a", "h.c"}});
    EXPECT_EQ(0u, r.count("vobs/a|f.c"));
    EXPECT_EQ(0u, r.count("vobs/a|g.c"));
    ASSERT_EQ(1u, r.count("vobs/a|h.c"));
    const db_frz_wso_info_t &h = r["vobs/a|h.c"];
    EXPECT_EQ(-2, h.rule) << "marked for reload";
    EXPECT_EQ(0x2u, h.flags) << "marked modified";
    EXPECT_EQ(99u, h.attr);
    EXPECT_EQ(5000, h.mtime);
}

// Procedure 82 over another loaded name: a file or an empty directory
// there is replaced in the move; a name with names loaded below it refuses
// the move with 1085 and nothing changes (its subtree would stay under an
// object that is not it, or merge with the one moved in).
TEST(LensdWsOps, RenameOverALoadedNameReplacesOnlyWhatHoldsNothing)
{
    LookupView v("", spec::with_load({"/vobs/a"}));
    start_loaded(v, [] {
        put("vobs/a", "t", ws_ops_loaded(210, 100, 2));
        put("vobs/a/t", "d", ws_ops_loaded(220, 210, 2));
        put("vobs/a/t/d", "x.c", ws_ops_loaded(230, 220));
        put("vobs/a/t", "e", ws_ops_loaded(260, 210, 2));
        put("vobs/a/t/e", "z.c", ws_ops_loaded(270, 260));
        put("vobs/a/t", "f.c", ws_ops_loaded(280, 210));
        put("vobs/a/t", "g.c", ws_ops_loaded(290, 210));
        put("vobs/a/t", "empty", ws_ops_loaded(300, 210, 2));
    });
    Client &cl = v.cl();
    const uint32_t owner = open_bld_session(cl);
    ASSERT_NE(0u, owner);
    ASSERT_EQ(0, begin_load_session(cl, 0x2, "alice", "update", owner).status) << v.srv().output();
    const uint32_t count = frz_get_num_frozen(cl).value;
    ASSERT_EQ(8u, count);

    struct {
        const char *what, *from_dir, *from_leaf, *to_dir, *to_leaf;
        int status;
    } const cases[] = {
        {"a file onto a directory with names", "vobs/a/t", "f.c", "vobs/a/t", "d", TBS_ST_ENOTEMPTY},
        {"a directory onto a directory with names", "vobs/a/t", "e", "vobs/a/t", "d", TBS_ST_ENOTEMPTY},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.status, ws_rename_object(cl, c.from_dir, c.from_leaf, c.to_dir, c.to_leaf, owner)) << c.what;
        EXPECT_EQ(count, frz_get_num_frozen(cl).value) << c.what;
        for (const char *leaf : {"d", "e", "f.c"})
            EXPECT_EQ(1u, ws_is_frozen_object(cl, "vobs/a/t", leaf).value) << c.what << ": " << leaf;
        EXPECT_EQ(1u, ws_is_frozen_object(cl, "vobs/a/t/d", "x.c").value) << c.what;
        EXPECT_EQ(1u, ws_is_frozen_object(cl, "vobs/a/t/e", "z.c").value) << c.what;
    }
    EXPECT_EQ(std::string::npos, v.srv().output().find("rename")) << "a refusal, not a failure: " << v.srv().output();

    // A file onto a file, a directory onto an empty directory: replaced.
    ASSERT_EQ(0, ws_rename_object(cl, "vobs/a/t", "g.c", "vobs/a/t", "f.c", owner)) << v.srv().output();
    ASSERT_EQ(0, ws_rename_object(cl, "vobs/a/t", "e", "vobs/a/t", "empty", owner)) << v.srv().output();
    EXPECT_EQ(count - 2, frz_get_num_frozen(cl).value);
    EXPECT_EQ(0u, ws_is_frozen_object(cl, "vobs/a/t", "g.c").value);
    EXPECT_EQ(1u, ws_is_frozen_object(cl, "vobs/a/t/empty", "z.c").value);
    EXPECT_EQ(0, end_load_session(cl, true, owner));
    v.stop();
    auto r = ws_ops_records(v, {{"vobs/a/t", "f.c"}, {"vobs/a/t", "empty"}});
    ASSERT_EQ(2u, r.size());
    const tbs_oid_t g = oid_num(290), e = oid_num(260);
    EXPECT_TRUE(tbs_oid_eq(&g, &r["vobs/a/t|f.c"].elem_oid)) << "g.c's record under f.c";
    EXPECT_TRUE(tbs_oid_eq(&e, &r["vobs/a/t|empty"].elem_oid)) << "e's record under empty";
}

// Procedure 82 moves a directory with its loaded subtree, kept over a
// restart; a destination directory that is not loaded is refused and
// nothing moves.
TEST(LensdWsOps, RenameMovesADirectoryWithItsSubtree)
{
    LookupView v("", spec::with_load({"/vobs/a"}));
    start_loaded(v, [] {
        put("vobs/a", "d", ws_ops_loaded(220, 100, 2));
        put("vobs/a/d", "x.c", ws_ops_loaded(230, 220));
        put("vobs/a/d", "sub", ws_ops_loaded(240, 220, 2));
        put("vobs/a/d/sub", "y.c", ws_ops_loaded(250, 240));
        put("vobs/a", "e", ws_ops_loaded(260, 100, 2));
    });
    Client &cl = v.cl();
    const uint32_t owner = open_bld_session(cl);
    ASSERT_NE(0u, owner);
    ASSERT_EQ(0, begin_load_session(cl, 0x2, "alice", "update", owner).status) << v.srv().output();

    EXPECT_EQ(TBS_ST_ERROR, ws_rename_object(cl, "vobs/a", "d", "vobs/none", "d", owner)) << "destination not loaded";
    EXPECT_EQ(1u, ws_is_frozen_object(cl, "vobs/a", "d").value);
    EXPECT_EQ(TBS_ST_ERROR, ws_rename_object(cl, "vobs/a", "d", "vobs/a/e", "d2")) << "no build session";

    ASSERT_EQ(0, ws_rename_object(cl, "vobs/a", "d", "vobs/a/e", "d2", owner)) << v.srv().output();
    struct {
        const char *dir, *leaf;
        uint32_t frozen;
    } const after[] = {{"vobs/a", "d", 0},         {"vobs/a/d", "x.c", 0},    {"vobs/a/d/sub", "y.c", 0},
                       {"vobs/a/e", "d2", 1},      {"vobs/a/e/d2", "x.c", 1}, {"vobs/a/e/d2", "sub", 1},
                       {"vobs/a/e/d2/sub", "y.c", 1}};
    for (const auto &f : after) EXPECT_EQ(f.frozen, ws_is_frozen_object(cl, f.dir, f.leaf).value) << f.dir << "/" << f.leaf;
    ScopeAnswer s = ws_get_obj_scopes(cl, uuid_of(LOOKUP_REPLICA), oid_num(250));
    ASSERT_EQ(0, s.status);
    EXPECT_EQ((std::vector<std::string>{"/vobs/a/e/d2/sub/y.c"}), s.pnames);
    EXPECT_EQ(0, end_load_session(cl, true, owner));
    v.stop();

    auto r = ws_ops_records(v, {{"vobs/a/e", "d2"}, {"vobs/a/e/d2", "x.c"}});
    ASSERT_EQ(2u, r.size());
    const tbs_oid_t e = oid_num(260), d = oid_num(220);
    EXPECT_TRUE(tbs_oid_eq(&e, &r["vobs/a/e|d2"].dir_elem_oid)) << "under the destination's element";
    EXPECT_TRUE(tbs_oid_eq(&d, &r["vobs/a/e/d2|x.c"].dir_elem_oid)) << "the contents keep their directory";
    v.start();
    EXPECT_EQ(1u, ws_is_frozen_object(v.cl(), "vobs/a/e/d2/sub", "y.c").value);
    EXPECT_EQ(5u, frz_get_num_frozen(v.cl()).value);
}

// A load root is stored under its whole pathname with an empty leaf: moved
// by procedure 82 into another loaded directory, everything loaded below it
// moves with it, and nothing stays under its old pathname.
TEST(LensdWsOps, RenameMovesALoadRootWithItsSubtree)
{
    LookupView v("", spec::with_load({"/vobs/a", "/vobs/b"}));
    start_loaded(v, [] {
        put("vobs/a", "", ws_ops_loaded(100, 100, 2));
        put("vobs/a", "d", ws_ops_loaded(220, 100, 2));
        put("vobs/a/d", "x.c", ws_ops_loaded(230, 220));
        put("vobs/a", "f.c", ws_ops_loaded(240, 100));
        put("vobs/ab", "", ws_ops_loaded(300, 300, 2));
        put("vobs/ab", "g.c", ws_ops_loaded(310, 300));
        put("vobs/b", "", ws_ops_loaded(400, 400, 2));
    });
    Client &cl = v.cl();
    const uint32_t owner = open_bld_session(cl);
    ASSERT_NE(0u, owner);
    ASSERT_EQ(0, begin_load_session(cl, 0x2, "alice", "update", owner).status) << v.srv().output();

    ASSERT_EQ(0, ws_rename_object(cl, "vobs/a", "", "vobs/b", "a", owner)) << v.srv().output();
    struct {
        const char *dir, *leaf;
        uint32_t frozen;
    } const after[] = {{"vobs/a", "", 0},      {"vobs/a", "d", 0},      {"vobs/a/d", "x.c", 0},
                       {"vobs/a", "f.c", 0},   {"vobs/b", "a", 1},      {"vobs/b/a", "d", 1},
                       {"vobs/b/a/d", "x.c", 1}, {"vobs/b/a", "f.c", 1}, {"vobs/ab", "g.c", 1}};
    for (const auto &f : after)
        EXPECT_EQ(f.frozen, ws_is_frozen_object(cl, f.dir, f.leaf).value) << f.dir << "/" << f.leaf;
    const ScopeAnswer s = ws_get_obj_scopes(cl, uuid_of(LOOKUP_REPLICA), oid_num(230));
    ASSERT_EQ(0, s.status);
    EXPECT_EQ((std::vector<std::string>{"/vobs/b/a/d/x.c"}), s.pnames);
    EXPECT_EQ(0, end_load_session(cl, true, owner));
    EXPECT_EQ(7u, frz_get_num_frozen(cl).value);
}
