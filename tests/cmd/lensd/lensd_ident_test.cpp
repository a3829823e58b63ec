// Cleartexts, readlink, identity and meta-type changes and invalidation over
// TCP against lensd and the repository test double: what each answers for
// view-private objects, repository versions, links and derived objects, the
// repository calls it costs, a winked-in derived object the repository
// forgot, the object found again by its old handle after a new oid, the
// refusals (read-only view included), and what each invalidation kind makes
// the view ask the repository again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "tests/cmd/lensd/lensd_lookup_fixture.h"

using namespace lensdtest;

namespace {

constexpr uint32_t FLAG = 0x80000000u; // a view-private object's flag in its mode word
constexpr uint32_t IDENTITY_CHANGED = 0x4002, INVALIDATED = 0x4004;
constexpr int ELTYPE = 50, FILE_ELEM = 200, FILE_VER = 202, LINK = 300, LONG_LINK = 301, DERIVED = 500, WINKED = 600;
constexpr int OTHER_POLICY = 0x302;
// A second repository that the view never opens.
constexpr const char *UNOPENED_REPLICA = "11111111.22223333.4444.66:66:66:66:66:66";

// Root (100, version 102): file "f" (element 200, version 202, its data
// src/c202, its element type's manager cp_mgr), file "g" (210), the
// repository link "rl" (300); the derived object 500 of meta type 9 with
// a data container, and 600 (meta type 6, a version of f's element) to wink
// in; a rolemap; replica b, never opened.
std::string ident_records(bool with_winked = true)
{
    Repo r;
    r.line("pool src kind=source").line("pool ct kind=cleartext");
    r.line("obj " + std::to_string(ELTYPE) + " mtype=13 oid=" + oid_text(ELTYPE) + " mgr=cp_mgr text=1");
    r.line("elem 200 mtype=5 oid=" + oid_text(FILE_ELEM) + " main=201 eltype=50 mode=644");
    r.line("branch 201 oid=" + oid_text(201) + " elem=200 type=3");
    r.line("ver 202 oid=" + oid_text(FILE_VER) + " branch=201 num=0 mtype=8 data=src/c202 mode=644 mtime=1000");
    r.entry(102, "f", FILE_ELEM);
    r.file(210).entry(102, "g", 210);
    r.line("slink 300 oid=" + oid_text(LINK) + " text=../some/target").entry(102, "rl", LINK);
    r.line("slink 301 oid=" + oid_text(LONG_LINK) + " text=" + std::string(1500, 'x')).entry(102, "long", LONG_LINK);
    r.line("obj 500 mtype=9 oid=" + oid_text(DERIVED) + " data=src/do500 mode=444 size=7 mtime=1234");
    if (with_winked) {
        r.line("obj 600 mtype=6 oid=" + oid_text(WINKED) + " elem=200 mode=444 size=7 mtime=1234");
        r.line("do oid=" + oid_text(WINKED) + " refs=1");
    }
    r.line("rolemap oid=" + oid_text(ROLEMAP) + " policy=" + oid_text(POLICY) + " time=5000.25 pairs=5/4321/6");
    r.line(std::string("replica b uuid=") + UNOPENED_REPLICA + " family=" + REPO_FAMILY + " tag=/vobs/b stg=stg root=100");
    return r.text;
}

using vlmtest::has;

view_set_attr_t ident_plain_file(uint32_t mode = 0644) { return set_attr(TBS_FTYPE_REG, mode); }

// The view over ident_records() with lensd's home a copy of the build tree's
// (links) holding the type manager cp_mgr, so that versions' cleartexts are
// built by copying their data; the storage holds the pools and data.
class LensdIdent : public ::testing::Test {
protected:
    void SetUp() override
    {
        v = std::make_unique<LookupView>(ident_records(), spec::standard());
        const std::string stg = v->stg();
        for (const char *d : {"/src", "/ct"})
            ASSERT_EQ(0, mkdir((stg + d).c_str(), 0755));
        vlmtest::write_file(stg + "/src/c202", "version 202\n");
        vlmtest::write_file(stg + "/src/do500", "derived");
        home = make_mgr_home(v->site().root());
        ASSERT_FALSE(home.empty());
        start();
    }
    void start(std::vector<std::string> env = {})
    {
        env.push_back("VELLUMHOME=" + home);
        v->start(env);
        const Answer r = v->root();
        ASSERT_EQ(0, r.status) << v->srv().output();
        root = r.file;
    }
    void restart(const std::vector<std::string> &env = {})
    {
        v->stop();
        start(env);
    }
    Client &cl() { return v->cl(); }
    Answer look(const std::string &name) { return lookup(cl(), TCP, root, name); }
    // The handle of a new view-private file in the root.
    view_fhandle_t private_file(const std::string &name)
    {
        const Answer a = ns_create(cl(), TCP, root, name, ident_plain_file());
        EXPECT_EQ(0, a.status) << name << v->srv().output();
        return a.file;
    }
    Answer newest_event()
    {
        Answer a = events_get_vob(cl(), TCP, uuid_of(LOOKUP_REPLICA), 0, 1);
        EXPECT_EQ(0, a.status);
        EXPECT_EQ(1u, a.events.size());
        return a;
    }

    std::unique_ptr<LookupView> v;
    std::string home;
    view_fhandle_t root{};
};

} // namespace

// Procedures 12 and 17: a view-private file's container, without the
// repository; a repository version's cleartext built (55, 54) and then only
// named (73); a repository derived object's data container (49).
TEST_F(LensdIdent, CleartextsOfPrivateFilesVersionsAndDerivedObjects)
{
    const Answer made = ns_create(cl(), TCP, root, "priv.c", ident_plain_file(), 1024);
    ASSERT_EQ(0, made.status) << v->srv().output();
    ASSERT_EQ(0, create_container(cl(), TCP, made.path).status);
    for (bool construct : {true, false}) {
        SCOPED_TRACE(construct ? "12" : "17");
        const size_t from = v->log_size();
        const Answer a = cltxt(cl(), TCP, made.file, construct);
        ASSERT_EQ(0, a.status) << v->srv().output();
        EXPECT_EQ(".s/" + made.path.substr(made.path.find('/') + 1), a.path) << made.path;
        EXPECT_EQ(a.path.size(), a.path_length);
        EXPECT_FALSE(a.in_vob);
        EXPECT_EQ(std::vector<int>{}, v->procs_since(from)) << v->repo().log();
    }

    // A view-private directory has no container.
    const Answer dir = ns_mkdir(cl(), TCP, root, "pd", set_attr(TBS_FTYPE_DIR, 0755));
    ASSERT_EQ(0, dir.status);
    size_t from = v->log_size();
    EXPECT_EQ(TBS_ST_CLEARTEXT_FAILED, cltxt(cl(), TCP, dir.file, true).status);
    EXPECT_EQ(TBS_ST_CLEARTEXT_FAILED, cltxt(cl(), TCP, dir.file, false).status);
    EXPECT_EQ(std::vector<int>{}, v->procs_since(from)) << v->repo().log();

    const Answer f = look("f");
    ASSERT_EQ(0, f.status) << v->srv().output();
    ASSERT_EQ(8u, f.vstat.mtype);
    from = v->log_size();
    const Answer built = cltxt(cl(), TCP, f.file, true);
    ASSERT_EQ(0, built.status) << v->srv().output() << v->repo().log();
    std::vector<int> procs = v->procs_since(from);
    EXPECT_EQ(1, count_of(procs, 55)) << v->repo().log();
    EXPECT_EQ(1, count_of(procs, 54)) << v->repo().log();
    EXPECT_TRUE(built.in_vob);
    EXPECT_EQ(built.path.size(), built.path_length);
    EXPECT_EQ("version 202\n", vlmtest::read_file(v->stg() + "/" + built.path)) << built.path;

    from = v->log_size();
    const Answer named = cltxt(cl(), TCP, f.file, false);
    ASSERT_EQ(0, named.status) << v->srv().output();
    EXPECT_EQ(std::vector<int>{73}, v->procs_since(from)) << v->repo().log();
    EXPECT_EQ(built.path, named.path);
    EXPECT_TRUE(named.in_vob);

    const Answer d = find_oid(cl(), TCP, uuid_of(LOOKUP_REPLICA), oid_num(DERIVED));
    ASSERT_EQ(0, d.status) << v->srv().output();
    ASSERT_EQ(9u, d.vstat.mtype);
    from = v->log_size();
    const Answer data = cltxt(cl(), TCP, d.file, true);
    ASSERT_EQ(0, data.status) << v->srv().output() << v->repo().log();
    procs = v->procs_since(from);
    EXPECT_EQ(1, count_of(procs, 49)) << v->repo().log();
    EXPECT_EQ(0, count_of(procs, 55)) << "a derived object of meta type 9 is no version";
    EXPECT_EQ("src/do500", data.path);
    EXPECT_TRUE(data.in_vob);

    // A buffer too small for the path is refused, not cut.
    EXPECT_NE(0, cltxt(cl(), TCP, f.file, false, 3).status);
}

// A limit too small for a cleartext's pathname is the caller's: refused
// (1084) whether the cleartext is to be built or only named, with no
// internal error; the cleartext is then there for a call with room.
TEST_F(LensdIdent, ALimitTooSmallForACleartextsPathIsRefused)
{
    const Answer f = look("f");
    ASSERT_EQ(0, f.status) << v->srv().output();
    EXPECT_EQ(TBS_ST_ENAMETOOLONG, cltxt(cl(), TCP, f.file, true, 3).status) << "not built yet";
    EXPECT_EQ(TBS_ST_ENAMETOOLONG, cltxt(cl(), TCP, f.file, false, 3).status);
    EXPECT_EQ(TBS_ST_ENAMETOOLONG, cltxt(cl(), TCP, f.file, true, 3).status) << "built";
    const Answer built = cltxt(cl(), TCP, f.file, true);
    ASSERT_EQ(0, built.status) << v->srv().output();
    EXPECT_EQ("version 202\n", vlmtest::read_file(v->stg() + "/" + built.path)) << built.path;
    EXPECT_EQ("", vlmtest::read_file(v->site().hostdata() + "/log/error_log"));
}

// A winked-in derived object (meta type 22, no container of its own) that
// the repository no longer knows: "Vob stale", 1087, and out of the view's
// database.
TEST_F(LensdIdent, AWinkedInDerivedObjectTheRepositoryForgotIsFlushed)
{
    const Answer d = find_oid(cl(), TCP, uuid_of(LOOKUP_REPLICA), oid_num(WINKED));
    ASSERT_EQ(0, d.status) << v->srv().output();
    ASSERT_EQ(0, ns_wink(cl(), TCP, d.file, root, "winked").status) << v->srv().output();
    ASSERT_EQ(22u, look("winked").vstat.mtype);
    v->stop();
    ASSERT_TRUE(has(db_dump(*v), oid_text(WINKED))) << "the winked-in object is in the database";
    // Found again from the database while the repository still knows it,
    // and kept in the cache; then the repository forgets it.
    start();
    const Answer w = look("winked");
    ASSERT_EQ(0, w.status) << v->srv().output();
    ASSERT_EQ(22u, w.vstat.mtype);
    v->reload(ident_records(false));
    const Answer a = cltxt(cl(), TCP, w.file, true);
    EXPECT_EQ(TBS_ST_ESTALE, a.status) << v->srv().output();
    EXPECT_TRUE(std::regex_search(v->srv().output(), std::regex("Vob stale [^\n]*: Flushing"))) << v->srv().output();
    EXPECT_EQ(TBS_ST_ENOENT, look("winked").status) << "the name leads nowhere now";
    EXPECT_EQ(TBS_ST_ESTALE, cltxt(cl(), TCP, w.file, true).status);
    v->stop();
    EXPECT_EQ(0, v->last_exit()) << v->last_output();
    const std::string dump = db_dump(*v);
    EXPECT_FALSE(has(dump, oid_text(WINKED))) << dump;
}

// Procedure 29 on a view-private link and a repository link; a limit below
// the text's length is refused, and no limit reaches past 1024 bytes.
TEST_F(LensdIdent, ReadlinkOfPrivateAndRepositoryLinks)
{
    const Answer made = ns_symlink(cl(), TCP, root, "pl", "private/target", set_attr(TBS_FTYPE_LNK, 0777));
    ASSERT_EQ(0, made.status) << v->srv().output();
    const Answer rl = look("rl");
    ASSERT_EQ(0, rl.status) << v->srv().output();
    struct {
        const char *what;
        view_fhandle_t fh;
        std::string text;
    } const cases[] = {{"view-private", made.file, "private/target"}, {"repository", rl.file, "../some/target"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Answer a = readlink(cl(), TCP, c.fh);
        ASSERT_EQ(0, a.status) << v->srv().output();
        EXPECT_EQ(c.text, a.text);
        EXPECT_EQ(c.text.size(), a.path_length);
        EXPECT_NE(0, readlink(cl(), TCP, c.fh, 4).status) << "a limit too small is refused";
    }
    const Answer lng = look("long");
    ASSERT_EQ(0, lng.status);
    for (uint32_t limit : {1500u, 5000u, 0xffffffffu}) {
        const Answer a = readlink(cl(), TCP, lng.file, limit);
        EXPECT_EQ(TBS_ST_ENAMETOOLONG, a.status) << limit;
        EXPECT_EQ("", a.text);
    }
    EXPECT_EQ(0, readlink(cl(), TCP, rl.file).status) << "the server still answers";
}

// Procedure 118 (and 13): a new oid; the old handle finds the same object
// (same dbid) with it; 32 shows 0x4002 with the old oid; mode 1 on an
// object whose flag is already set changes only the oid; mode 2 clears it.
TEST_F(LensdIdent, ChangeOfOidKeepsTheHandleAndTheDbid)
{
    const view_fhandle_t file = private_file("c.txt");
    const Answer before = getattr(cl(), TCP, file);
    ASSERT_EQ(0, before.status);

    const Answer a = change_oid(cl(), TCP, file, 0);
    ASSERT_EQ(0, a.status) << v->srv().output();
    EXPECT_FALSE(same_oid(before.vstat.obj_oid, a.vstat.obj_oid)) << "a new oid";
    EXPECT_EQ(before.vstat.mtype, a.vstat.mtype);
    const Answer again = getattr(cl(), TCP, file);
    ASSERT_EQ(0, again.status) << "the old handle finds the object";
    EXPECT_EQ(before.file.obj_dbid, again.file.obj_dbid);
    EXPECT_TRUE(same_oid(a.vstat.obj_oid, again.vstat.obj_oid));
    const Answer by_name = look("c.txt");
    EXPECT_EQ(before.file.obj_dbid, by_name.file.obj_dbid);
    EXPECT_TRUE(same_oid(a.vstat.obj_oid, by_name.vstat.obj_oid));
    const Answer ev = newest_event();
    ASSERT_EQ(1u, ev.events.size());
    EXPECT_EQ(IDENTITY_CHANGED, ev.events[0].code);
    EXPECT_TRUE(same_oid(before.vstat.obj_oid, ev.events[0].obj_oid)) << "the old oid";
    EXPECT_EQ(before.vstat.mtype, ev.events[0].mtype);

    // Mode 1 sets the flag; again on a set flag only the oid changes.
    const Answer set = change_oid(cl(), TCP, file, 1);
    ASSERT_EQ(0, set.status);
    EXPECT_EQ(FLAG, set.vstat.fstat.mode & FLAG);
    const Answer twice = change_oid(cl(), TCP, file, 1);
    ASSERT_EQ(0, twice.status);
    EXPECT_FALSE(same_oid(set.vstat.obj_oid, twice.vstat.obj_oid));
    EXPECT_EQ(set.vstat.fstat.mode, twice.vstat.fstat.mode);
    EXPECT_EQ(set.vstat.fstat.size, twice.vstat.fstat.size);
    EXPECT_EQ(set.vstat.mtype, twice.vstat.mtype);

    // Mode 2 clears it, in protocol 8's form.
    const Answer cleared = change_oid(cl(), TCP, file, 2, V8);
    ASSERT_EQ(0, cleared.status);
    EXPECT_EQ(0u, cleared.vstat.fstat.mode & FLAG);
    EXPECT_FALSE(same_oid(twice.vstat.obj_oid, cleared.vstat.obj_oid));
    EXPECT_EQ(0u, getattr(cl(), TCP, file).vstat.fstat.mode & FLAG);
    EXPECT_EQ(before.file.obj_dbid, getattr(cl(), TCP, file).file.obj_dbid);
}

// Procedures 117/18 and 118/13: the refusals, and both changes in a
// read-only view.
TEST_F(LensdIdent, MetaTypeChangesAndTheirRefusals)
{
    const view_fhandle_t file = private_file("m.txt");
    const Answer to26 = change_mtype(cl(), TCP, file, 26);
    ASSERT_EQ(0, to26.status) << v->srv().output();
    EXPECT_EQ(26u, to26.vstat.mtype);
    const Answer to19 = change_mtype(cl(), TCP, file, 19, V8);
    ASSERT_EQ(0, to19.status) << v->srv().output();
    EXPECT_EQ(19u, to19.vstat.mtype);
    EXPECT_EQ(19u, getattr(cl(), TCP, file).vstat.mtype);

    const Answer d = find_oid(cl(), TCP, uuid_of(LOOKUP_REPLICA), oid_num(WINKED));
    ASSERT_EQ(0, d.status);
    ASSERT_EQ(0, ns_wink(cl(), TCP, d.file, root, "winked").status) << v->srv().output();
    const view_fhandle_t winked = look("winked").file;
    const view_fhandle_t version = look("f").file;

    struct {
        const char *what;
        view_fhandle_t fh;
        uint32_t mtype;
        int status;
    } const cases[] = {
        {"to a derived object", file, 22, TBS_ST_EINVAL},
        {"from a derived object", winked, 19, TBS_ST_EINVAL},
        {"to a repository meta type", file, 8, TBS_ST_EINVAL},
        {"of a repository version", version, 19, TBS_ST_EROFS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.status, change_mtype(cl(), TCP, c.fh, c.mtype).status);
        EXPECT_EQ(c.status, change_mtype(cl(), TCP, c.fh, c.mtype, V8).status);
    }
    EXPECT_EQ(22u, getattr(cl(), TCP, winked).vstat.mtype);
    EXPECT_EQ(19u, getattr(cl(), TCP, file).vstat.mtype);
    EXPECT_EQ(TBS_ST_EROFS, change_oid(cl(), TCP, version).status) << "a repository version keeps its oid";
    EXPECT_EQ(TBS_ST_EINVAL, change_oid(cl(), TCP, file, 3).status) << "no mode 3";

    // A new oid for the winked-in object: it becomes the view's own and
    // gives back its reference on the repository's derived object.
    const size_t from = v->log_size();
    const Answer own = change_oid(cl(), TCP, winked);
    ASSERT_EQ(0, own.status) << v->srv().output();
    EXPECT_NE(22u, own.vstat.mtype);
    EXPECT_FALSE(same_oid(oid_num(WINKED), own.vstat.obj_oid));
    const std::vector<std::string> lines = v->repo().log_lines();
    std::vector<std::string> refs;
    for (size_t i = from; i < lines.size(); i++)
        if (has(lines[i], " proc=9 "))
            refs.push_back(lines[i].substr(lines[i].find(" result=")));
    EXPECT_EQ(std::vector<std::string>{" result=0 change=-1 refs=1"}, refs) << v->repo().log();

    const tbs_oid_t oid = getattr(cl(), TCP, file).vstat.obj_oid;
    ASSERT_EQ(0, setprop(cl(), TCP, 1, 1));
    EXPECT_EQ(TBS_ST_EROFS, change_mtype(cl(), TCP, file, 26).status);
    EXPECT_EQ(TBS_ST_EROFS, change_oid(cl(), TCP, file).status);
    const Answer kept = getattr(cl(), TCP, file);
    EXPECT_EQ(19u, kept.vstat.mtype);
    EXPECT_TRUE(same_oid(oid, kept.vstat.obj_oid));
    ASSERT_EQ(0, setprop(cl(), TCP, 1, 0));
    EXPECT_EQ(0, change_mtype(cl(), TCP, file, 26).status);
}

// Procedure 19: each kind's effect seen as what the next calls ask the
// repository again, its trace line; kind 3 on a repository the view has not
// opened and kind 7.
TEST_F(LensdIdent, InvalidationKindsMakeTheViewAskAgain)
{
    restart({"TRACE_VERBOSITY=1", "TRACE_SUBSYS=view"});
    const tbs_uuid_t replica = uuid_of(LOOKUP_REPLICA);
    const view_fhandle_t f = look("f").file;
    (void)look("g");
    auto rolemap = [&] { return eacl_rolemap(cl(), TCP, replica, oid_num(ROLEMAP)).status; };
    // Everything cached: f, g, the negative name and the rolemap ask nothing.
    auto warm = [&] {
        EXPECT_EQ(0, look("f").status);
        EXPECT_EQ(0, look("g").status);
        EXPECT_EQ(TBS_ST_ENOENT, look("nowhere").status);
        EXPECT_EQ(0, rolemap());
        const size_t from = v->log_size();
        EXPECT_EQ(0, look("f").status);
        EXPECT_EQ(0, look("g").status);
        EXPECT_EQ(TBS_ST_ENOENT, look("nowhere").status);
        EXPECT_EQ(0, rolemap());
        EXPECT_EQ(std::vector<int>{}, v->procs_since(from)) << v->repo().log();
    };
    // What each call asks the repository.
    struct Asked {
        std::vector<int> f, g, nowhere, rolemap;
    };
    auto ask = [&] {
        Asked a;
        size_t from = v->log_size();
        EXPECT_EQ(0, look("f").status);
        a.f = v->procs_since(from);
        from = v->log_size();
        EXPECT_EQ(0, look("g").status);
        a.g = v->procs_since(from);
        from = v->log_size();
        EXPECT_EQ(TBS_ST_ENOENT, look("nowhere").status);
        a.nowhere = v->procs_since(from);
        from = v->log_size();
        EXPECT_EQ(0, rolemap());
        a.rolemap = v->procs_since(from);
        return a;
    };
    auto asks = [](const std::vector<int> &procs) { return !procs.empty(); };

    const std::string out0 = v->srv().output();
    const tbs_oid_t dir_elem = oid_num(100);
    struct {
        uint32_t kind;
        tbs_oid_t oid;
        std::string name;
        bool events;                 // the next call reads the repository's events again
        bool f, g, nowhere, rolemap; // asked again
        std::string trace;           // a regular expression
    } const cases[] = {
        {1, {}, "", true, true, true, true, true, "view_invalidate view\n"},
        {2, {}, "", true, true, true, true, true, "view_invalidate vob '[^']+'\n"},
        {3, oid_num(FILE_VER), "", true, true, false, true, false,
         "view_invalidate vob '[^']+' object '" + oid_text(FILE_VER) + "'\n"},
        {4, dir_elem, "f", true, true, false, false, false,
         "view_invalidate vob '[^']+' dir '" + oid_text(100) + "' leaf 'f'\n"},
        {5, oid_num(ROLEMAP), "", false, false, false, false, true,
         "view_invalidate vob '[^']+' rolemap '" + oid_text(ROLEMAP) + "'\n"},
        {6, oid_num(POLICY), "", false, false, false, false, true,
         "view_invalidate vob '[^']+' policy '" + oid_text(POLICY) + "'\n"},
        {6, oid_num(OTHER_POLICY), "", false, false, false, false, false,
         "view_invalidate vob '[^']+' policy '" + oid_text(OTHER_POLICY) + "'\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("kind " + std::to_string(c.kind) + " " + oid_str(c.oid));
        warm();
        const size_t out_from = v->srv().output().size();
        ASSERT_EQ(0, invalidate(cl(), TCP, c.kind, replica, c.oid, c.name)) << v->srv().output();
        const std::string said = v->srv().output().substr(out_from);
        EXPECT_TRUE(std::regex_search(said, std::regex(c.trace))) << said;
        const Asked a = ask();
        // Only the validation of the repository's events may come on a
        // name the kind does not drop.
        auto only_events = [](const std::vector<int> &p) {
            return std::all_of(p.begin(), p.end(), [](int n) { return n == 83 || n == 56; });
        };
        EXPECT_EQ(c.events, count_of(a.f, 83) == 1) << v->repo().log();
        EXPECT_EQ(c.f, asks(a.f) && !only_events(a.f)) << v->repo().log();
        EXPECT_EQ(c.g, asks(a.g) && !only_events(a.g)) << v->repo().log();
        EXPECT_EQ(c.nowhere, asks(a.nowhere) && !only_events(a.nowhere)) << v->repo().log();
        EXPECT_EQ(c.rolemap, count_of(a.rolemap, 81) == 1) << v->repo().log();
        if (c.kind == 3) {
            const Answer ev = newest_event();
            ASSERT_EQ(1u, ev.events.size());
            EXPECT_EQ(INVALIDATED, ev.events[0].code);
            EXPECT_TRUE(same_oid(c.oid, ev.events[0].obj_oid));
            EXPECT_TRUE(same_oid(TBS_OID_NULL, ev.events[0].elem_oid));
            EXPECT_EQ(0u, ev.events[0].mtype);
        }
    }
    EXPECT_EQ(0, getattr(cl(), TCP, f).status) << "handles outlive every kind";

    // Kind 3 on a repository the view has not opened: 0, nothing asked or
    // opened, no event; its trace names the replica uuid.
    warm();
    const uint32_t newest = newest_event().events.at(0).serial;
    size_t from = v->log_size();
    size_t out_from = v->srv().output().size();
    EXPECT_EQ(0, invalidate(cl(), TCP, 3, uuid_of(UNOPENED_REPLICA), oid_num(FILE_VER)));
    EXPECT_EQ(std::vector<int>{}, v->procs_since(from)) << v->repo().log();
    EXPECT_TRUE(has(v->srv().output().substr(out_from),
                    std::string("view_invalidate vob '") + UNOPENED_REPLICA + "' object '" + oid_text(FILE_VER) +
                        "'"))
        << v->srv().output().substr(out_from);
    EXPECT_EQ(newest, newest_event().events.at(0).serial);
    const Asked after = ask();
    EXPECT_TRUE(after.f.empty() && after.g.empty() && after.nowhere.empty() && after.rolemap.empty())
        << v->repo().log();

    // Kind 7: 1072, no trace line.
    from = v->log_size();
    out_from = v->srv().output().size();
    EXPECT_EQ(TBS_ST_EINVAL, invalidate(cl(), TCP, 7, replica, oid_num(FILE_VER)));
    EXPECT_FALSE(has(v->srv().output().substr(out_from), "view_invalidate")) << v->srv().output().substr(out_from);
    EXPECT_EQ(std::vector<int>{}, v->procs_since(from));
    EXPECT_NE(out0, v->srv().output());
}
