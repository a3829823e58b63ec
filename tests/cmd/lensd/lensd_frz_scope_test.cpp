// Loaded objects and load scopes over TCP: records put into the view
// database while no server runs (as a load leaves them), then the
// procedures that list, find and page them, and load scopes made, kept
// over a restart and deleted with their records; the unvisited list of an
// automatic view filtered by pathnames above, at and below its load root.
#include <gtest/gtest.h>

#include <string.h>

#include <set>

#include "lib/view/server/db/tessel_db.h"
#include "tests/cmd/lensd/lensd_ws_fixture.h"

using namespace lensdtest;

namespace {

// A loaded file of the replica: element oid_num(elem), version elem + 2,
// under directory element dir_elem, visited by no load session (a new
// database's counter, the session it compares with, is 1).
db_frz_wso_info_t frz_scope_loaded(int elem, int dir_elem, const tbs_oid_t &scope = AUTOMATIC_LOAD_SCOPE_OID)
{
    db_frz_wso_info_t info{};
    info.replica_uuid = uuid_of(LOOKUP_REPLICA);
    info.dir_elem_oid = oid_num(dir_elem);
    info.elem_oid = oid_num(elem);
    info.ver_oid = oid_num(elem + 2);
    info.load_scope_oid = scope;
    info.ftype = 1;
    info.mtime = 1000;
    info.rule = 3;
    info.last_visited = 0;
    return info;
}

const tbs_oid_t SCOPE = oid_num(900);

} // namespace

// A snapshot view with five records: two files and a directory in the root
// directory, a second name of the first file in that directory, and one
// hidden.
TEST(LensdFrzScope, LoadedObjectsAreListedFoundAndPaged)
{
    LookupView v("", spec::standard());
    make_ws_view(v.site());
    v.build_db([](vlmtest::ViewDbBuilder &, int32_t, int32_t) {
        put("vobs/a", "a.c", frz_scope_loaded(200, 100));
        put("vobs/a", "b.c", frz_scope_loaded(210, 100));
        db_frz_wso_info_t sub = frz_scope_loaded(220, 100);
        sub.ftype = 2;
        put("vobs/a", "sub", sub);
        put("vobs/a/sub", "copy.c", frz_scope_loaded(200, 220));
        put("vobs/a", "h.c", frz_scope_loaded(230, 100, OVERRIDE_HIDDEN_LOAD_SCOPE_OID));
    });
    v.start();
    Client &cl = v.cl();

    ScopeAnswer a = frz_get_num_frozen(cl);
    ASSERT_EQ(0, a.status) << v.srv().output();
    EXPECT_EQ(5u, a.value);
    struct {
        const char *dir, *leaf;
        uint32_t frozen;
    } const frozen[] = {{"vobs/a", "a.c", 1}, {"vobs/a/sub", "copy.c", 1}, {"vobs/a", "zz.c", 0}, {"vobs", "a.c", 0}};
    for (const auto &f : frozen) {
        a = ws_is_frozen_object(cl, f.dir, f.leaf);
        EXPECT_EQ(0, a.status);
        EXPECT_EQ(f.frozen, a.value) << f.dir << "/" << f.leaf;
    }

    const tbs_uuid_t replica = uuid_of(LOOKUP_REPLICA);
    a = ws_get_obj_scopes(cl, replica, oid_num(200));
    ASSERT_EQ(0, a.status);
    EXPECT_EQ((std::set<std::string>{"/vobs/a/a.c", "/vobs/a/sub/copy.c"}), as_set(a.pnames));
    EXPECT_EQ(1u, ws_get_obj_scopes(cl, replica, oid_num(200), 1).pnames.size());
    EXPECT_TRUE(ws_get_obj_scopes(cl, replica, oid_num(230)).pnames.empty()) << "hidden";

    a = ws_get_scope_aliases(cl, {"vobs/a/a.c", "vobs/a/b.c", "vobs/none"});
    ASSERT_EQ(0, a.status);
    EXPECT_EQ((std::vector<std::string>{"/vobs/a/sub/copy.c"}), a.pnames);

    // No session visited anything: the four names outside "Override-Hidden",
    // paged by 2, and filtered by a pathname.
    EXPECT_EQ(TBS_ST_ERROR, ws_get_unvisited_wsos(cl, 0, 0).status);
    for (const bool v9plus : {false, true}) {
        std::set<std::string> seen;
        uint32_t cursor = 0;
        for (int page = 0; page < 5; page++) {
            a = ws_get_unvisited_wsos(cl, cursor, 2, {}, v9plus);
            ASSERT_EQ(0, a.status) << v.srv().output();
            EXPECT_LE(a.pnames.size(), 2u);
            for (size_t i = 0; i < a.pnames.size(); i++) {
                seen.insert(a.pnames[i]);
                if (v9plus) {
                    const tbs_oid_t want = oid_num(a.pnames[i] == "vobs/a/sub|copy.c" ? 220 : 100);
                    EXPECT_TRUE(tbs_oid_eq(&want, &a.dir_elems[i])) << a.pnames[i];
                } else {
                    EXPECT_TRUE(tbs_oid_eq(&TBS_OID_NULL, &a.dir_elems[i])) << "the older form has none";
                }
            }
            if (a.pnames.empty() && a.cursor == 0) break;
            cursor = a.cursor;
        }
        EXPECT_EQ((std::set<std::string>{"vobs/a|a.c", "vobs/a|b.c", "vobs/a|sub", "vobs/a/sub|copy.c"}), seen)
            << v9plus;
    }
    a = ws_get_unvisited_wsos(cl, 0, 10, {"/vobs/a/sub"});
    ASSERT_EQ(0, a.status);
    EXPECT_EQ((std::set<std::string>{"vobs/a|sub", "vobs/a/sub|copy.c"}), as_set(a.pnames)) << "at or below";

    // The root directory's loaded names, one entry a call.
    const Answer root = v.root();
    ASSERT_EQ(0, root.status) << v.srv().output();
    std::vector<std::string> names;
    uint32_t cursor = 0;
    for (int i = 0; i < 5; i++) {
        a = frz_readdir(cl, root.file, cursor, 1);
        ASSERT_EQ(0, a.status) << v.srv().output();
        names.insert(names.end(), a.pnames.begin(), a.pnames.end());
        cursor = a.cursor;
        if (a.end != 0) break;
    }
    EXPECT_EQ((std::set<std::string>{"a.c", "b.c", "sub"}), as_set(names));
    EXPECT_EQ(3u, names.size());
    a = frz_readdir(cl, root.file, 0, 10);
    EXPECT_EQ(3u, a.pnames.size());
    EXPECT_NE(0, a.end);
    EXPECT_EQ(TBS_ST_EINVAL, frz_readdir(cl, root.file, 0, 0x40000000).status) << "more than a reply can carry";
}

// An automatic view's load scopes: made, kept over a restart, refused
// without WRITE, and deleted with their records; "Automatic" is only emptied.
TEST(LensdFrzScope, LoadScopesOfAnAutomaticView)
{
    LookupView v("", spec::standard());
    make_ws_view(v.site(), WsKind{true, -1});
    v.start();
    Client &cl = v.cl();
    ScopeAnswer a = frz_get_load_scopes(cl);
    ASSERT_EQ(0, a.status) << v.srv().output();
    EXPECT_EQ((std::vector<std::string>{"Automatic"}), a.pnames);

    view_frz_load_scope_info_t info{};
    info.load_scope_oid = SCOPE;
    strcpy(info.name, "/vobs/a");
    info.flags = 5;
    cl.uid = cl.gid = STRANGER;
    EXPECT_EQ(TBS_ST_EACCES, frz_set_load_scope(cl, TBS_OID_NULL, "/vobs/a", &info)) << "no WRITE on the view";
    cl.uid = cl.gid = 0;
    EXPECT_EQ((std::vector<std::string>{"Automatic"}), frz_get_load_scopes(cl).pnames);
    ASSERT_EQ(0, frz_set_load_scope(cl, TBS_OID_NULL, "/vobs/a", &info)) << v.srv().output();
    a = frz_get_load_scopes(cl);
    EXPECT_EQ((std::set<std::string>{"Automatic", "/vobs/a"}), as_set(a.pnames));

    // Records of both scopes, put in while the server is down; a restart keeps all.
    v.stop(); // cl goes with the server
    v.build_db([](vlmtest::ViewDbBuilder &, int32_t, int32_t) {
        put("vobs/a", "a.c", frz_scope_loaded(200, 100, SCOPE));
        put("vobs/a", "b.c", frz_scope_loaded(210, 100, SCOPE));
        put("vobs/a", "auto.c", frz_scope_loaded(240, 100));
    });
    v.start();
    a = frz_get_load_scopes(v.cl());
    ASSERT_EQ(0, a.status);
    ASSERT_EQ((std::set<std::string>{"Automatic", "/vobs/a"}), as_set(a.pnames));
    for (const view_frz_load_scope_info_t &s : a.scopes)
        if (std::string(s.name) == "/vobs/a") {
            EXPECT_TRUE(tbs_oid_eq(&s.load_scope_oid, &SCOPE));
            EXPECT_EQ(5u, s.flags);
        }
    EXPECT_EQ(3u, frz_get_num_frozen(v.cl()).value);

    v.cl().uid = v.cl().gid = STRANGER;
    EXPECT_EQ(TBS_ST_EACCES, frz_set_load_scope(v.cl(), SCOPE, ""));
    v.cl().uid = v.cl().gid = 0;
    EXPECT_EQ(3u, frz_get_num_frozen(v.cl()).value);
    // Deleted by oid after the restart (no repository entry is open): the
    // scope and its records go together.
    ASSERT_EQ(0, frz_set_load_scope(v.cl(), SCOPE, "")) << v.srv().output();
    EXPECT_EQ((std::vector<std::string>{"Automatic"}), frz_get_load_scopes(v.cl()).pnames);
    EXPECT_EQ(1u, frz_get_num_frozen(v.cl()).value);
    EXPECT_EQ(0u, ws_is_frozen_object(v.cl(), "vobs/a", "a.c").value);
    EXPECT_EQ(TBS_ST_NOT_FOUND, frz_set_load_scope(v.cl(), SCOPE, ""));

    // "Automatic" by name: emptied, kept.
    ASSERT_EQ(0, frz_set_load_scope(v.cl(), TBS_OID_NULL, "Automatic"));
    EXPECT_EQ((std::vector<std::string>{"Automatic"}), frz_get_load_scopes(v.cl()).pnames);
    EXPECT_EQ(0u, frz_get_num_frozen(v.cl()).value);
}

// An automatic view whose root request and lookups recorded its load root
// vobs/a, vobs/a/src and vobs/a/src/a.c: once an update session has begun,
// none of them is visited, and a filter lists every record at or below it,
// whether it names a record or a directory above the load root, with or
// without its leading "/", by whole components only.
TEST(LensdFrzScope, UnvisitedFiltersReachEveryRecordBelowThem)
{
    WsView w(WsKind{true, -1});
    w.start();
    ASSERT_EQ(0, lookup(w.cl(), TCP, w.src, "a.c").status) << w.v.srv().output();
    const std::set<std::string> all{"vobs/a|", "vobs/a|src", "vobs/a/src|a.c"};
    const std::set<std::string> src{"vobs/a|src", "vobs/a/src|a.c"};
    const std::set<std::string> none;
    ASSERT_NE(0u, w.begin());

    struct {
        std::vector<std::string> filter;
        std::set<std::string> want;
    } const cases[] = {
        {{"/vobs"}, all},
        {{"vobs"}, all},
        {{"/"}, all},
        {{"/vobs/a"}, all},
        {{"vobs/a"}, all},
        {{"/vobs/a/"}, all},
        {{"/vobs/a/src"}, src},
        {{"vobs/a/src"}, src},
        {{"/vobs/a/src/a.c", "/vobs/a/src/zz.c"}, std::set<std::string>{"vobs/a/src|a.c"}},
        {{"vobs/a/src/a.c"}, std::set<std::string>{"vobs/a/src|a.c"}},
        {{"/vobs/a/sr"}, none},
        {{"/vob"}, none},
        {{"/vobs/b", "/other"}, none},
    };
    for (const bool v9plus : {true, false})
        for (const auto &c : cases) {
            std::set<std::string> seen;
            uint32_t cursor = 0;
            for (int call = 0; call < 5; call++) {
                const ScopeAnswer a = ws_get_unvisited_wsos(w.cl(), cursor, 100, c.filter, v9plus);
                ASSERT_EQ(0, a.status) << c.filter[0] << w.v.srv().output();
                seen.insert(a.pnames.begin(), a.pnames.end());
                if (a.pnames.empty() && a.cursor == 0) break;
                cursor = a.cursor;
            }
            EXPECT_EQ(c.want, seen) << c.filter[0] << (v9plus ? " (133)" : " (77)");
        }
}

// Procedure 130 leaves "Override-Hidden" out; a record loaded into it is
// found by its name: 83 answers it loaded while 81 lists it nowhere, and a
// lookup brings it back into "Automatic", where 81 lists it.
TEST(LensdFrzScope, AHiddenRecordIsFoundByItsName)
{
    using namespace wsfix;
    WsView w(WsKind{true, -1});
    w.start();
    const uint32_t s = w.begin();
    ASSERT_NE(0u, s);
    LoadRequest r = w.in_src("d.c", s);
    r.v9plus = true;
    r.scope = OVERRIDE_HIDDEN_LOAD_SCOPE_OID;
    ASSERT_EQ(0, ws_load(w.cl(), r).status) << w.v.srv().output();
    ASSERT_EQ(0, end_load_session(w.cl(), true, s));

    const ScopeAnswer scopes = frz_get_load_scopes(w.cl());
    ASSERT_EQ(0, scopes.status);
    EXPECT_EQ((std::set<std::string>{"Automatic", "vobs/a"}), as_set(scopes.pnames));
    EXPECT_EQ(1u, ws_is_frozen_object(w.cl(), "vobs/a/src", "d.c").value);
    EXPECT_TRUE(ws_get_obj_scopes(w.cl(), uuid_of(LOOKUP_REPLICA), oid_num(D)).pnames.empty());

    const Answer a = lookup_ext(w.cl(), TCP, w.src, "d.c", 0, 256, V9PLUS);
    ASSERT_EQ(0, a.status) << w.v.srv().output();
    EXPECT_TRUE(tbs_oid_eq(&AUTOMATIC_LOAD_SCOPE_OID, &a.load_scope_oid));
    EXPECT_EQ((std::vector<std::string>{"/vobs/a/src/d.c"}),
              ws_get_obj_scopes(w.cl(), uuid_of(LOOKUP_REPLICA), oid_num(D)).pnames);
}
