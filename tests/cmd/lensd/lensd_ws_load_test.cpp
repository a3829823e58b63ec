// Loading a snapshot view over TCP against lensd and the repository test
// double: update sessions that load the names of a repository directory,
// what each answers for a copy left alone, touched, resized or hijacked, a
// new version selected, the cleartext built or only named, joining another
// client's session, and what the loaded-object procedures list afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "lib/view/server/db/tessel_db.h"
#include "tests/cmd/lensd/lensd_ws_fixture.h"

using namespace lensdtest;

namespace {

constexpr uint32_t NONE = 0, OVERWRITE = 1;
constexpr uint32_t EMPTY = 2, SAME_VERSION = 5, VER_MODIFIED = 6, OLD_VERSION = 7;
constexpr uint32_t WS_LOAD = 0x2; // versions may be loaded

bool ws_load_exists(const std::string &path)
{
    struct stat sb;
    return stat(path.c_str(), &sb) == 0;
}

// The text a load answered as a container path, read from the storage.
std::string ws_load_text_of(WsView &w, const LoadAnswer &a) { return vlmtest::read_file(w.v.stg() + "/" + a.text); }

// The copy a client keeps after a load: the answer's type, size and time.
view_ws_wso_info_t copy_of(const LoadAnswer &a, int32_t newer = 0, uint64_t grow = 0, uint32_t cksum = 0)
{
    return ws_copy(a.fstat.type, a.fstat.size + grow, a.fstat.mtime.tv_sec + newer, cksum);
}

LoadAnswer load(WsView &w, LoadRequest r, const view_ws_wso_info_t *copy = nullptr)
{
    if (copy != nullptr) {
        r.has_copy = true;
        r.copy = *copy;
    }
    return ws_load(w.cl(), r);
}

// The directory src itself, loaded from the repository root.
LoadRequest src_dir(WsView &w, uint32_t session)
{
    LoadRequest r;
    r.dir = w.root;
    r.dir_pname = "vobs/a";
    r.leaf = "src";
    r.session = session;
    return r;
}

// A full update loading src and its files (not the checked-out one); the
// answers by leaf.
std::map<std::string, LoadAnswer> first_update(WsView &w)
{
    std::map<std::string, LoadAnswer> out;
    const uint32_t s = w.begin();
    EXPECT_NE(0u, s) << w.v.srv().output();
    out["src"] = load(w, src_dir(w, s));
    for (const auto &f : wsfix::files())
        if (f.second != wsfix::CO) out[f.first] = load(w, w.in_src(f.first, s));
    EXPECT_EQ(0, end_load_session(w.cl(), true, s)) << w.v.srv().output();
    return out;
}

} // namespace

// The fixture as the view sees it before anything is loaded: the names of
// src resolve to the versions the spec selects, the link reads its text and
// a version's cleartext holds its data.
TEST(LensdWsLoad, FixtureResolvesThroughTheView)
{
    WsView w;
    w.start();
    struct {
        const char *name;
        int ver;
    } const names[] = {{"a.c", wsfix::A + 4}, {"b.c", wsfix::B + 2}, {"bvz.c", wsfix::BVZ + 3}};
    for (const auto &n : names) {
        const Answer a = lookup(w.cl(), TCP, w.src, n.name);
        ASSERT_EQ(0, a.status) << n.name << w.v.srv().output();
        EXPECT_TRUE(same_oid(oid_num(n.ver), a.vstat.obj_oid)) << n.name;
    }
    const Answer ln = lookup(w.cl(), TCP, w.src, "ln");
    ASSERT_EQ(0, ln.status);
    EXPECT_EQ(wsfix::LINK_TEXT, readlink(w.cl(), TCP, ln.file).text);
    const Answer a = lookup(w.cl(), TCP, w.src, "a.c");
    const Answer text = cltxt(w.cl(), TCP, a.file, true);
    ASSERT_EQ(0, text.status) << w.v.srv().output();
    EXPECT_EQ(wsfix::bytes(wsfix::A + 4), vlmtest::read_file(w.v.stg() + "/" + text.path));
}

// A full update loads src; the next session finds one copy 2 s newer and
// another with a new size, the rest untouched (85 agrees), and lists the
// name it did not visit; a new spec then selects a newer version of an
// untouched file, which a lookup answers only once it is loaded.
TEST(LensdWsLoad, EndToEndUpdatesOfADirectory)
{
    WsView w({}, spec::ws_load({{"a.c", "branch:main:1"}}));
    w.start();
    ASSERT_EQ(0, set_config_spec(w.cl(), TCP, SPEC_TEXT, spec::ws_load({{"a.c", "branch:main:1"}})))
        << w.v.srv().output();
    ASSERT_EQ(2u, frz_get_freeze_state(w.cl()).state);
    const tbs_uuid_t replica = uuid_of(LOOKUP_REPLICA);

    std::map<std::string, LoadAnswer> first = first_update(w);
    const std::map<std::string, int> selected{{"a.c", wsfix::A + 3}, {"b.c", wsfix::B + 2}, {"c.c", wsfix::C + 2},
                                              {"d.c", wsfix::D + 2}, {"bvz.c", wsfix::BVZ + 3}};
    for (const auto &[leaf, ver] : selected) {
        SCOPED_TRACE(leaf);
        const LoadAnswer &a = first[leaf];
        ASSERT_EQ(0, a.status) << w.v.srv().output();
        EXPECT_EQ(OVERWRITE, a.action);
        EXPECT_EQ(EMPTY, a.name_state);
        EXPECT_TRUE(tbs_uuid_eq(&replica, &a.text_loc));
        EXPECT_TRUE(same_oid(oid_num(ver), a.new_ver));
        EXPECT_TRUE(same_oid(TBS_OID_NULL, a.prev_ver));
        EXPECT_EQ(wsfix::bytes(ver), ws_load_text_of(w, a)) << a.text;
        EXPECT_EQ(wsfix::bytes(ver).size(), (size_t)a.fstat.size);
        EXPECT_EQ((uint32_t)ver, a.file.obj_dbid);
    }
    EXPECT_EQ(0, first["src"].status);
    EXPECT_EQ(OVERWRITE, first["src"].action);
    EXPECT_EQ(EMPTY, first["src"].name_state);
    EXPECT_EQ("", first["src"].text) << "a directory has no text";
    EXPECT_EQ(1u, frz_get_freeze_state(w.cl()).state) << "after the full update";
    EXPECT_EQ(selected.size() + 1, frz_get_num_frozen(w.cl()).value);

    // b.c touched 2 s later, c.c given another size; d.c is not visited.
    const uint32_t s = w.begin(0);
    ASSERT_NE(0u, s);
    std::map<std::string, view_ws_wso_info_t> copies;
    EXPECT_EQ(0, load(w, src_dir(w, s)).status);
    for (const auto &[leaf, ver] : selected) copies[leaf] = copy_of(first[leaf]);
    copies["b.c"] = copy_of(first["b.c"], 2);
    copies["c.c"] = copy_of(first["c.c"], 0, 1);
    for (const auto &[leaf, ver] : selected) {
        if (leaf == "d.c") continue;
        SCOPED_TRACE(leaf);
        const LoadAnswer a = load(w, w.in_src(leaf, s), &copies[leaf]);
        ASSERT_EQ(0, a.status) << w.v.srv().output();
        EXPECT_TRUE(same_oid(oid_num(ver), a.prev_ver));
        EXPECT_TRUE(same_oid(oid_num(ver), a.new_ver));
        EXPECT_EQ(NONE, a.action);
        if (leaf == "b.c" || leaf == "c.c") {
            EXPECT_EQ(VER_MODIFIED, a.name_state);
            EXPECT_EQ(VIEW_WS_WSO_UPD_MODIFIED_WSO, a.flags & VIEW_WS_WSO_UPD_MODIFIED_WSO);
        } else {
            EXPECT_EQ(SAME_VERSION, a.name_state);
            EXPECT_EQ(0u, a.flags & VIEW_WS_WSO_UPD_MODIFIED_WSO);
            EXPECT_EQ("", a.text) << "nothing to transfer";
        }
    }
    // 85 tells the two changes apart: the time (flag 4), the size (flag 2).
    struct {
        const char *leaf;
        int32_t modified;
        uint32_t flags;
    } const mods[] = {{"b.c", 1, 0x24}, {"c.c", 1, 0x22}, {"a.c", 0, 0x20}};
    for (const auto &m : mods) {
        const ModAnswer mod = ws_is_modified(w.cl(), std::string("vobs/a/src/") + m.leaf, &copies[m.leaf]);
        ASSERT_EQ(0, mod.status) << m.leaf << w.v.srv().output();
        EXPECT_EQ(m.modified, mod.modified) << m.leaf;
        EXPECT_EQ(m.flags, mod.flags) << m.leaf;
    }
    ScopeAnswer unvisited = ws_get_unvisited_wsos(w.cl(), 0, 100);
    ASSERT_EQ(0, unvisited.status) << w.v.srv().output();
    EXPECT_EQ((std::vector<std::string>{"vobs/a/src|d.c"}), unvisited.pnames);
    ASSERT_EQ(0, end_load_session(w.cl(), true, s));

    // A new spec selects a.c's latest version; the view still answers the
    // loaded one until it is loaded.
    ASSERT_EQ(0, set_config_spec(w.cl(), TCP, SPEC_TEXT, spec::ws_load())) << w.v.srv().output();
    ASSERT_EQ(2u, frz_get_freeze_state(w.cl()).state);
    const Answer looked = lookup(w.cl(), TCP, w.src, "a.c");
    ASSERT_EQ(0, looked.status) << w.v.srv().output();
    EXPECT_TRUE(same_oid(oid_num(wsfix::A + 3), looked.vstat.obj_oid)) << "the loaded version";
    const uint32_t s3 = w.begin();
    ASSERT_NE(0u, s3);
    const LoadAnswer a = load(w, w.in_src("a.c", s3), &copies["a.c"]);
    ASSERT_EQ(0, a.status) << w.v.srv().output();
    EXPECT_EQ(OVERWRITE, a.action);
    EXPECT_EQ(OLD_VERSION, a.name_state);
    EXPECT_TRUE(same_oid(oid_num(wsfix::A + 3), a.prev_ver));
    EXPECT_TRUE(same_oid(oid_num(wsfix::A + 4), a.new_ver));
    EXPECT_EQ(wsfix::bytes(wsfix::A + 4), ws_load_text_of(w, a)) << a.text;
    ASSERT_EQ(0, end_load_session(w.cl(), true, s3));
    EXPECT_TRUE(same_oid(oid_num(wsfix::A + 4), lookup(w.cl(), TCP, w.src, "a.c").vstat.obj_oid));
}

// The hijacked-file modes: a.c, loaded once, is loaded again with copies
// whose time and checksum differ from its record's (checksum set by 75).
// S: SAME_VERSION, M: VER_MODIFIED with MODIFIED_WSO, C: SAME_VERSION with
// NEED_CKSUM_CHK.
TEST(LensdWsLoad, HijackedFileModes)
{
    struct Row {
        int32_t newer;
        uint32_t copy_cksum, record_cksum;
        char want[3]; // modes 0, 1, 2
    } const rows[] = {
        {1, 0, 0, {'S', 'S', 'S'}}, // exactly 1 s is no change
        {2, 0, 0, {'M', 'M', 'S'}}, // mode 2 compares no times
        {0, 9, 0, {'S', 'S', 'S'}}, // a record without checksum
        {0, 8, 7, {'S', 'S', 'M'}}, // mode 1 tests checksums only after a time difference
        {2, 7, 7, {'M', 'S', 'S'}}, // equal checksums
        {2, 8, 7, {'M', 'M', 'M'}},
        {2, 0, 7, {'M', 'C', 'C'}}, // the client has no checksum
        {0, 0, 7, {'S', 'S', 'C'}},
    };
    for (int mode = 0; mode < 3; mode++) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        WsView w(WsKind{false, mode});
        w.start();
        const LoadAnswer first = first_update(w)["a.c"];
        ASSERT_EQ(0, first.status) << w.v.srv().output();
        EXPECT_EQ(mode == 0 ? 0u : VIEW_WS_WSO_UPD_NEED_CKSUM_ATTR_UPD,
                  first.flags & VIEW_WS_WSO_UPD_NEED_CKSUM_ATTR_UPD);
        const uint32_t s = w.begin(0);
        ASSERT_NE(0u, s);
        for (const Row &r : rows) {
            SCOPED_TRACE("row newer " + std::to_string(r.newer) + " copy " + std::to_string(r.copy_cksum) +
                         " record " + std::to_string(r.record_cksum));
            ASSERT_EQ(0, ws_upd_wso_attrs(w.cl(), "vobs/a/src", "a.c", 0x1, r.record_cksum, 0))
                << w.v.srv().output();
            const view_ws_wso_info_t copy = copy_of(first, r.newer, 0, r.copy_cksum);
            const LoadAnswer a = load(w, w.in_src("a.c", s), &copy);
            ASSERT_EQ(0, a.status) << w.v.srv().output();
            const char want = r.want[mode];
            EXPECT_EQ(NONE, a.action);
            EXPECT_EQ(want == 'M' ? VER_MODIFIED : SAME_VERSION, a.name_state) << want;
            EXPECT_EQ(want == 'M' ? VIEW_WS_WSO_UPD_MODIFIED_WSO : 0u, a.flags & VIEW_WS_WSO_UPD_MODIFIED_WSO);
            EXPECT_EQ(want == 'C' ? VIEW_WS_WSO_UPD_NEED_CKSUM_CHK : 0u, a.flags & VIEW_WS_WSO_UPD_NEED_CKSUM_CHK);
            EXPECT_EQ(r.record_cksum, a.prev_cksum);
            EXPECT_EQ(mode == 0 ? 0u : VIEW_WS_WSO_UPD_NEED_CKSUM_ATTR_UPD,
                      a.flags & VIEW_WS_WSO_UPD_NEED_CKSUM_ATTR_UPD);
        }
        EXPECT_EQ(0, end_load_session(w.cl(), true, s));
    }
}

// The cleartext is built or only named: load flag 0x800 always names it,
// 0x1000 names it on the same-version path only, and a version 0 of a
// branch (BVZ_SELECTED) is named unless 0x200 is given. A named text that
// does not exist yet answers CLTXT_NOT_FETCHED and is not built.
TEST(LensdWsLoad, CleartextBuiltOrOnlyNamed)
{
    WsView w;
    w.start();
    ASSERT_EQ(0, set_config_spec(w.cl(), TCP, SPEC_TEXT, spec::ws_load())) << w.v.srv().output();
    struct Row {
        const char *step, *leaf;
        int ver;
        uint32_t flags;
        uint32_t state;
        bool built;
    } const rows[] = {
        {"first", "a.c", wsfix::A + 4, WS_LOAD, EMPTY, true},
        {"first", "b.c", wsfix::B + 2, WS_LOAD | 0x800, EMPTY, false},
        {"first", "c.c", wsfix::C + 2, WS_LOAD | 0x1000, EMPTY, true},
        {"first", "d.c", wsfix::D + 2, WS_LOAD | 0x200, EMPTY, true},
        {"first", "bvz.c", wsfix::BVZ + 3, WS_LOAD, EMPTY, true},
        {"same", "b.c", wsfix::B + 2, WS_LOAD | 0x1000, SAME_VERSION, false},
        {"same", "b.c", wsfix::B + 2, WS_LOAD | 0x800 | 0x1000, SAME_VERSION, false},
        {"same", "b.c", wsfix::B + 2, WS_LOAD, SAME_VERSION, true},
    };
    uint32_t s = 0;
    std::map<std::string, LoadAnswer> first;
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.step) + " " + r.leaf + " flags " + std::to_string(r.flags));
        if (r.step == std::string("first") && s == 0) s = w.begin();
        if (r.step == std::string("same") && r.leaf == std::string("b.c") && r.flags == (WS_LOAD | 0x1000)) {
            ASSERT_EQ(0, end_load_session(w.cl(), true, s));
            s = w.begin(0);
        }
        ASSERT_NE(0u, s);
        LoadRequest req = w.in_src(r.leaf, s);
        req.flags = r.flags;
        const LoadAnswer a = load(w, req);
        ASSERT_EQ(0, a.status) << w.v.srv().output();
        if (r.state == EMPTY) first[r.leaf] = a;
        EXPECT_EQ(OVERWRITE, a.action);
        EXPECT_EQ(r.state, a.name_state);
        ASSERT_NE("", a.text);
        EXPECT_EQ(r.built ? 0u : VIEW_WS_WSO_UPD_CLTXT_NOT_FETCHED, a.flags & VIEW_WS_WSO_UPD_CLTXT_NOT_FETCHED);
        if (r.built) {
            EXPECT_EQ(wsfix::bytes(r.ver), ws_load_text_of(w, a)) << a.text;
        } else {
            EXPECT_FALSE(ws_load_exists(w.v.stg() + "/" + a.text)) << a.text;
        }
    }
    ASSERT_EQ(0, end_load_session(w.cl(), true, s));

    // A new spec selects version 0 of bvz.c's branch dev; loads with flag
    // 0x10 store nothing, so each finds the old version loaded.
    ASSERT_EQ(0, set_config_spec(w.cl(), TCP, SPEC_TEXT, spec::ws_load({{"bvz.c", "branch:dev:last"}})));
    s = w.begin();
    ASSERT_NE(0u, s);
    const view_ws_wso_info_t copy = copy_of(first["bvz.c"]);
    struct {
        uint32_t flags;
        bool built;
    } const bvz[] = {{WS_LOAD | 0x10, false}, {WS_LOAD | 0x10 | 0x200, true}};
    for (const auto &b : bvz) {
        SCOPED_TRACE("bvz flags " + std::to_string(b.flags));
        LoadRequest req = w.in_src("bvz.c", s);
        req.flags = b.flags;
        const LoadAnswer a = load(w, req, &copy);
        ASSERT_EQ(0, a.status) << w.v.srv().output();
        EXPECT_EQ(OVERWRITE, a.action);
        EXPECT_EQ(OLD_VERSION, a.name_state);
        EXPECT_EQ(VIEW_WS_WSO_UPD_BVZ_SELECTED, a.flags & VIEW_WS_WSO_UPD_BVZ_SELECTED);
        EXPECT_TRUE(same_oid(oid_num(wsfix::BVZ + 3), a.prev_ver));
        EXPECT_TRUE(same_oid(oid_num(wsfix::BVZ_DEV_VER), a.new_ver));
        EXPECT_EQ(b.built ? 0u : VIEW_WS_WSO_UPD_CLTXT_NOT_FETCHED, a.flags & VIEW_WS_WSO_UPD_CLTXT_NOT_FETCHED);
        if (b.built) {
            EXPECT_EQ(wsfix::bytes(wsfix::BVZ_DEV_VER), ws_load_text_of(w, a)) << a.text;
        } else {
            EXPECT_FALSE(ws_load_exists(w.v.stg() + "/" + a.text)) << a.text;
        }
    }
    EXPECT_EQ(0, end_load_session(w.cl(), true, s));
}

// Without a session a client gets 1001 and nothing is stored; a client in
// its own build session joins the owner's with the owner's id as user text
// and loads; another id is busy.
TEST(LensdWsLoad, JoinedClientLoads)
{
    WsView w;
    w.start();
    ASSERT_EQ(0, set_config_spec(w.cl(), TCP, SPEC_TEXT, spec::ws_load())) << w.v.srv().output();
    EXPECT_EQ(TBS_ST_ERROR, load(w, w.in_src("a.c", 0)).status);
    EXPECT_EQ(TBS_ST_ERROR, load(w, w.in_src("a.c", open_bld_session(w.cl()))).status);
    EXPECT_EQ(0u, frz_get_num_frozen(w.cl()).value);

    const uint32_t owner = w.begin();
    ASSERT_NE(0u, owner);
    const uint32_t joiner = open_bld_session(w.cl()), other = open_bld_session(w.cl());
    EXPECT_EQ(TBS_ST_ERROR, load(w, w.in_src("a.c", joiner)).status) << "not joined yet";
    WsAnswer j = begin_load_session(w.cl(), 0x4, std::to_string(owner), "join", joiner);
    ASSERT_EQ(0, j.status);
    EXPECT_EQ(0u, j.busy);
    j = begin_load_session(w.cl(), 0x4, std::to_string(owner + 1000), "join", other);
    EXPECT_EQ(0, j.status);
    EXPECT_EQ(1u, j.busy);

    LoadRequest r = w.in_src("a.c", joiner);
    r.v9plus = true; // 125 in a snapshot view: attributes without owners
    const LoadAnswer a = load(w, r);
    ASSERT_EQ(0, a.status) << w.v.srv().output();
    EXPECT_EQ(EMPTY, a.name_state);
    EXPECT_EQ(0, load(w, w.in_src("b.c", owner)).status);
    EXPECT_EQ(TBS_ST_ERROR, load(w, w.in_src("c.c", other)).status);
    EXPECT_EQ(0, end_load_session(w.cl(), true, owner));
    EXPECT_EQ(1u, ws_is_frozen_object(w.cl(), "vobs/a/src", "a.c").value);
    EXPECT_EQ(1u, ws_is_frozen_object(w.cl(), "vobs/a/src", "b.c").value);
    EXPECT_EQ(0u, ws_is_frozen_object(w.cl(), "vobs/a/src", "c.c").value);
}

// A checked-out file is answered as an ignored checkout; a link is refused
// without a target (nothing stored), and loaded with one as a copy of its
// target.
TEST(LensdWsLoad, CheckedOutFileAndLink)
{
    WsView w;
    w.start();
    ASSERT_EQ(0, set_config_spec(w.cl(), TCP, SPEC_TEXT, spec::ws_load())) << w.v.srv().output();
    const uint32_t s = w.begin();
    ASSERT_NE(0u, s);
    const LoadAnswer co = load(w, w.in_src("co.c", s));
    ASSERT_EQ(0, co.status) << w.v.srv().output();
    EXPECT_EQ(NONE, co.action);
    EXPECT_EQ(VIEW_WS_WSO_UPD_CHECKEDOUT | VIEW_WS_WSO_UPD_CHECKOUT_IGNORED,
              co.flags & (VIEW_WS_WSO_UPD_CHECKEDOUT | VIEW_WS_WSO_UPD_CHECKOUT_IGNORED));

    LoadAnswer ln = load(w, w.in_src("ln", s));
    ASSERT_EQ(0, ln.status) << w.v.srv().output();
    EXPECT_EQ(VIEW_WS_WSO_UPD_NEED_SLINK_RESOLVE, ln.flags & VIEW_WS_WSO_UPD_NEED_SLINK_RESOLVE);
    EXPECT_EQ(0u, ws_is_frozen_object(w.cl(), "vobs/a/src", "ln").value);

    for (const bool v9plus : {false, true}) {
        SCOPED_TRACE(v9plus ? "126" : "93");
        LoadRequest r = w.in_src("ln", s);
        r.target_dir = w.src;
        r.target_name = wsfix::LINK_TEXT;
        r.v9plus = v9plus;
        ln = load(w, r);
        ASSERT_EQ(0, ln.status) << w.v.srv().output();
        EXPECT_EQ(VIEW_WS_WSO_UPD_ISA_VOB_SLINK, ln.flags & VIEW_WS_WSO_UPD_ISA_VOB_SLINK);
        EXPECT_TRUE(same_oid(oid_num(wsfix::A + 4), ln.new_ver)) << "the target's version";
        EXPECT_EQ((uint32_t)(wsfix::A + 4), ln.file.obj_dbid);
        EXPECT_EQ(v9plus ? SAME_VERSION : EMPTY, ln.name_state);
        if (!v9plus) {
            EXPECT_EQ(wsfix::bytes(wsfix::A + 4), ws_load_text_of(w, ln)) << ln.text;
        }
    }
    EXPECT_EQ(0, end_load_session(w.cl(), true, s));
    EXPECT_EQ(1u, ws_is_frozen_object(w.cl(), "vobs/a/src", "ln").value);
}

// What was loaded, as the loaded-object procedures list it: 80, 83, 81 and
// 76 (a link loaded as a copy of a.c is its alias), 77 paged by 2 and
// filtered by a path, and 128 paging src.
TEST(LensdWsLoad, LoadedObjectsAgreeWithTheLoads)
{
    WsView w;
    w.start();
    ASSERT_EQ(0, set_config_spec(w.cl(), TCP, SPEC_TEXT, spec::ws_load())) << w.v.srv().output();
    uint32_t s = w.begin();
    ASSERT_NE(0u, s);
    std::set<std::string> loaded{"vobs/a|src"};
    ASSERT_EQ(0, load(w, src_dir(w, s)).status) << w.v.srv().output();
    for (const auto &f : wsfix::files()) {
        if (f.second == wsfix::CO) continue;
        ASSERT_EQ(0, load(w, w.in_src(f.first, s)).status) << f.first << w.v.srv().output();
        loaded.insert("vobs/a/src|" + f.first);
    }
    LoadRequest r = w.in_src("ln", s);
    r.target_dir = w.src;
    r.target_name = wsfix::LINK_TEXT;
    ASSERT_EQ(0, load(w, r).status) << w.v.srv().output();
    loaded.insert("vobs/a/src|ln");
    ASSERT_EQ(0, end_load_session(w.cl(), true, s));

    EXPECT_EQ(loaded.size(), frz_get_num_frozen(w.cl()).value);
    for (const std::string &l : loaded) {
        const size_t bar = l.find('|');
        EXPECT_EQ(1u, ws_is_frozen_object(w.cl(), l.substr(0, bar), l.substr(bar + 1)).value) << l;
    }
    EXPECT_EQ(0u, ws_is_frozen_object(w.cl(), "vobs/a/src", "co.c").value);
    const ScopeAnswer at = ws_get_obj_scopes(w.cl(), uuid_of(LOOKUP_REPLICA), oid_num(wsfix::A));
    ASSERT_EQ(0, at.status) << w.v.srv().output();
    EXPECT_EQ((std::set<std::string>{"/vobs/a/src/a.c", "/vobs/a/src/ln"}), as_set(at.pnames));
    const ScopeAnswer aliases = ws_get_scope_aliases(w.cl(), {"vobs/a/src/a.c", "vobs/a/src/b.c"});
    ASSERT_EQ(0, aliases.status);
    EXPECT_EQ((std::vector<std::string>{"/vobs/a/src/ln"}), aliases.pnames);

    // A new session has visited nothing yet: all are listed, two a call.
    s = w.begin(0);
    ASSERT_NE(0u, s);
    std::set<std::string> seen;
    uint32_t cursor = 0;
    for (int page = 0; page < 10; page++) {
        const ScopeAnswer a = ws_get_unvisited_wsos(w.cl(), cursor, 2);
        ASSERT_EQ(0, a.status) << w.v.srv().output();
        EXPECT_LE(a.pnames.size(), 2u);
        seen.insert(a.pnames.begin(), a.pnames.end());
        if (a.pnames.empty() && a.cursor == 0) break;
        cursor = a.cursor;
    }
    EXPECT_EQ(loaded, seen);
    const ScopeAnswer one = ws_get_unvisited_wsos(w.cl(), 0, 10, {"/vobs/a/src/b.c"});
    ASSERT_EQ(0, one.status);
    EXPECT_EQ((std::vector<std::string>{"vobs/a/src|b.c"}), one.pnames);
    ASSERT_EQ(0, load(w, w.in_src("b.c", s)).status);
    EXPECT_EQ(0u, ws_get_unvisited_wsos(w.cl(), 0, 10, {"/vobs/a/src/b.c"}).pnames.size()) << "visited now";
    ASSERT_EQ(0, end_load_session(w.cl(), true, s));

    std::vector<std::string> names;
    cursor = 0;
    for (int i = 0; i < 10; i++) {
        const ScopeAnswer a = frz_readdir(w.cl(), w.src, cursor, 2);
        ASSERT_EQ(0, a.status) << w.v.srv().output();
        EXPECT_LE(a.pnames.size(), 2u);
        names.insert(names.end(), a.pnames.begin(), a.pnames.end());
        cursor = a.cursor;
        if (a.end != 0) break;
    }
    EXPECT_EQ((std::set<std::string>{"a.c", "b.c", "c.c", "d.c", "bvz.c", "ln"}), as_set(names));
    EXPECT_EQ(6u, names.size());
}

// An automatic view: names loaded through 125 into a scope made by 129
// stay over a restart, after which deleting the scope removes its records
// with it; deleting "Automatic" keeps the scope and removes its records. A
// name loaded into "Override-Hidden" is listed by neither 81 nor 77.
TEST(LensdWsLoad, AutomaticScopeLoadedThrough125)
{
    WsView w(WsKind{true, -1});
    w.start();
    Client &cl = w.cl();
    const tbs_oid_t scope = oid_num(900);
    view_frz_load_scope_info_t info{};
    info.load_scope_oid = scope;
    strcpy(info.name, "/vobs/a/src");
    ASSERT_EQ(0, frz_set_load_scope(cl, TBS_OID_NULL, info.name, &info)) << w.v.srv().output();

    const uint32_t s = w.begin();
    ASSERT_NE(0u, s);
    for (const char *leaf : {"a.c", "b.c"}) {
        LoadRequest r = w.in_src(leaf, s);
        r.v9plus = true;
        r.scope = scope;
        const LoadAnswer a = load(w, r);
        ASSERT_EQ(0, a.status) << leaf << w.v.srv().output();
        EXPECT_TRUE(same_oid(oid_num(wsfix::SRC), a.dir_elem)) << leaf;
    }
    LoadRequest r = w.in_src("c.c", s);
    r.v9plus = true;
    r.scope = AUTOMATIC_LOAD_SCOPE_OID;
    ASSERT_EQ(0, load(w, r).status) << w.v.srv().output();
    r = w.in_src("d.c", s);
    r.v9plus = true;
    r.scope = OVERRIDE_HIDDEN_LOAD_SCOPE_OID;
    ASSERT_EQ(0, load(w, r).status) << w.v.srv().output();
    ASSERT_EQ(0, end_load_session(cl, true, s));
    EXPECT_LE(4u, frz_get_num_frozen(cl).value);

    // The hidden record is loaded but neither listed by 81 nor unvisited.
    EXPECT_EQ(1u, ws_is_frozen_object(cl, "vobs/a/src", "d.c").value);
    EXPECT_TRUE(ws_get_obj_scopes(cl, uuid_of(LOOKUP_REPLICA), oid_num(wsfix::D)).pnames.empty());
    EXPECT_EQ((std::vector<std::string>{"/vobs/a/src/c.c"}),
              ws_get_obj_scopes(cl, uuid_of(LOOKUP_REPLICA), oid_num(wsfix::C)).pnames);
    const uint32_t s2 = w.begin();
    ASSERT_NE(0u, s2);
    const ScopeAnswer unvisited = ws_get_unvisited_wsos(cl, 0, 100, {"/vobs/a/src"});
    ASSERT_EQ(0, unvisited.status) << w.v.srv().output();
    const std::set<std::string> listed = as_set(unvisited.pnames);
    EXPECT_EQ(1u, listed.count("vobs/a/src|c.c")) << unvisited.pnames.size();
    EXPECT_EQ(1u, listed.count("vobs/a/src|a.c"));
    EXPECT_EQ(0u, listed.count("vobs/a/src|d.c")) << "Override-Hidden is left out";
    ASSERT_EQ(0, end_load_session(cl, true, s2));
    EXPECT_EQ(0u, ws_is_frozen_object(cl, "vobs/a/src", "d.c").value) << "a full update ends Override-Hidden";
    const uint32_t before = frz_get_num_frozen(cl).value;

    w.restart();
    ScopeAnswer scopes = frz_get_load_scopes(w.cl());
    ASSERT_EQ(0, scopes.status);
    // The root request made the scope named after the tag.
    EXPECT_EQ((std::set<std::string>{"Automatic", "vobs/a", "/vobs/a/src"}), as_set(scopes.pnames));
    EXPECT_EQ(before, frz_get_num_frozen(w.cl()).value);
    ASSERT_EQ(0, frz_set_load_scope(w.cl(), scope, "")) << w.v.srv().output();
    EXPECT_EQ((std::set<std::string>{"Automatic", "vobs/a"}), as_set(frz_get_load_scopes(w.cl()).pnames));
    EXPECT_EQ(before - 2, frz_get_num_frozen(w.cl()).value);
    EXPECT_EQ(0u, ws_is_frozen_object(w.cl(), "vobs/a/src", "a.c").value);
    EXPECT_EQ(1u, ws_is_frozen_object(w.cl(), "vobs/a/src", "c.c").value);

    ASSERT_EQ(0, frz_set_load_scope(w.cl(), TBS_OID_NULL, "Automatic")) << w.v.srv().output();
    EXPECT_EQ((std::set<std::string>{"Automatic", "vobs/a"}), as_set(frz_get_load_scopes(w.cl()).pnames));
    EXPECT_EQ(0u, ws_is_frozen_object(w.cl(), "vobs/a/src", "c.c").value);
    EXPECT_GT(before - 2, frz_get_num_frozen(w.cl()).value);
}
