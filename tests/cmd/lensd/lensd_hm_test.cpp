// Extended (history-mode) names over loopback: lensd with the repository
// test double. Names inside elements, branches and directory versions in
// lookup mode 2, their caching, extended parents through ".." on the
// element side and procedure 15, and handles of every repository kind with
// and without the element-side bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/cmd/lensd/lensd_lookup_fixture.h"

using namespace lensdtest;

namespace {

constexpr uint32_t MODE_EXTENDED = 2;
const char *const HM_OTHER_VIEW = "0a1b2c3d.4e5f6071.8293.a4:b5:c6:d7:e8:00";

using vlmtest::has;

std::string obj(int dbid, int mtype, const std::string &name)
{
    return "obj " + std::to_string(dbid) + " mtype=" + std::to_string(mtype) + " oid=" + oid_text(dbid) +
           " name=" + name;
}

std::string ver(int dbid, int branch, int num, const std::string &extra = "")
{
    return "ver " + std::to_string(dbid) + " oid=" + oid_text(dbid) + " branch=" + std::to_string(branch) +
           (num >= 0 ? " num=" + std::to_string(num) : "") + " mtype=8 mode=644 mtime=" +
           std::to_string(1000 * (dbid % 10 + 1)) + (extra.empty() ? "" : " " + extra);
}

std::string branch(int dbid, int elem, int type, int parent = 0)
{
    return "branch " + std::to_string(dbid) + " oid=" + oid_text(dbid) + " elem=" + std::to_string(elem) +
           " type=" + std::to_string(type) + (parent != 0 ? " parent=" + std::to_string(parent) : "");
}

// Branch types main (3) and dev (4); label types REL1 (6) and dev (7);
// the checked-out name CHECKEDOUT (well-known object 10).
// f (120): main 121 with versions 0-3 (122-125; 123 labelled REL1, 124
// labelled dev), sub-branch dev 127 with version 0 (128).
// g (130): main 131 with 132 (0) and 133 (checked out here), dev 134 with
// 135 (0) and 136 (checked out to another view).
// d (110): versions 112 and 113 (selected); b (150) in both, old (140) only in 112.
std::string hm_records()
{
    Repo r;
    r.line(obj(4, 14, "dev")).line(obj(6, 20, "REL1")).line(obj(7, 20, "dev"));
    r.line(obj(9, 17, "CHECKEDOUT")).line("wk 10 9");
    r.line("elem 120 mtype=5 oid=" + oid_text(120) + " main=121 mode=644").line(branch(121, 120, 3));
    r.line(ver(122, 121, 0)).line(ver(123, 121, 1, "labels=6")).line(ver(124, 121, 2, "labels=7"));
    r.line(ver(125, 121, 3)).line(branch(127, 120, 4, 121)).line(ver(128, 127, 0)).entry(102, "f", 120);
    r.line("elem 130 mtype=5 oid=" + oid_text(130) + " main=131 mode=644").line(branch(131, 130, 3));
    r.line(ver(132, 131, 0)).line(ver(133, 131, -1)).line(branch(134, 130, 4, 131));
    r.line(ver(135, 134, 0)).line(ver(136, 134, -1)).entry(102, "g", 130);
    r.line("ckout 130 branch=131 ver=133 view=" + std::string(VIEW_UUID));
    r.line("ckout 130 branch=134 ver=136 view=" + std::string(HM_OTHER_VIEW));
    r.dir(110, 2).entry(102, "d", 110);
    r.file(140).entry(112, "old", 140);
    r.file(150).entry(112, "b", 150).entry(113, "b", 150);
    return r.text;
}

class LensdHm : public ::testing::Test {
protected:
    void SetUp() override
    {
        v = std::make_unique<LookupView>(hm_records(), spec::standard());
        v->start();
        const Answer r = v->root();
        ASSERT_EQ(0, r.status) << v->srv().output();
        root = r.file;
    }
    // The repository procedures asked since line `from` of its log; event
    // checks (83) and group ends (52) come and go with timing.
    std::vector<int> calls_since(size_t from) const
    {
        std::vector<int> out;
        for (const int p : v->procs_since(from))
            if (p != 83 && p != 52)
                out.push_back(p);
        return out;
    }
    Answer look(const view_fhandle_t &dir, const std::string &name, const std::string &residual = "")
    {
        return lookup(v->cl(), TCP, dir, name, MODE_EXTENDED, residual);
    }
    // The handle of an extended path from the root directory, which must resolve whole.
    view_fhandle_t at(const std::string &first, const std::string &residual = "")
    {
        const Answer a = look(root, first, residual);
        EXPECT_EQ(0, a.status) << first << "/" << residual << "\n" << v->srv().output();
        EXPECT_EQ(residual.size(), a.consumed) << first << "/" << residual;
        EXPECT_NE(0u, a.file.flags & FH_ELEM_SIDE) << first << "/" << residual;
        return a.file;
    }
    std::unique_ptr<LookupView> v;
    view_fhandle_t root{};
};

} // namespace

TEST_F(LensdHm, NamesInElementsBranchesAndDirectoryVersions)
{
    // From a directory: element name, branch type, version number.
    EXPECT_EQ(125u, at("f", "main/3").obj_dbid);
    EXPECT_EQ(120u, at("f", "main/3").elem_dbid);
    EXPECT_EQ(128u, at("f", "dev/0").obj_dbid);
    EXPECT_EQ(140u, at("d", "main/0/old").obj_dbid) << "an entry as it was in an older directory version";
    const Answer part = look(root, "d", "main/1/old");
    EXPECT_EQ(0, part.status);
    EXPECT_EQ(113u, part.file.obj_dbid);
    EXPECT_EQ(7u, part.consumed) << "the newer version has no \"old\"";

    const view_fhandle_t f = at("f"), main = at("f", "main"), dev = at("f", "dev");
    const view_fhandle_t g_main = at("g", "main"), g_dev = at("g", "dev");
    EXPECT_EQ(120u, f.obj_dbid);
    const struct {
        const char *what;
        view_fhandle_t dir;
        const char *name;
        int status;
        uint32_t dbid;
    } cases[] = {
        {"element: branch type", f, "main", 0, 121},
        {"element: a branch type before a label of that name", f, "dev", 0, 127},
        {"element: a label", f, "REL1", 0, 123},
        {"element: nothing", f, "nothing", TBS_ST_ENOENT, 0},
        {"branch: number", main, "3", 0, 125},
        {"branch: number 0", main, "0", 0, 122},
        {"branch: no such number", main, "9", TBS_ST_ENOENT, 0},
        {"branch: a number no version can carry", main, "99999999999", TBS_ST_ENOENT, 0},
        {"branch: label", main, "REL1", 0, 123},
        {"branch: a label before a branch type of that name", main, "dev", 0, 124},
        {"branch: the label on another branch is not tried as a branch type", dev, "dev", TBS_ST_ENOENT, 0},
        {"branch: sub-branch's version", dev, "0", 0, 128},
        {"branch: checked out here", g_main, "CHECKEDOUT", 0, 133},
        {"branch: checked-out version by dbid", g_main, "CHECKEDOUT.133", 0, 133},
        {"branch: a version checked out on another branch", g_main, "CHECKEDOUT.136", TBS_ST_ENOENT, 0},
        {"branch: a version not checked out", g_main, "CHECKEDOUT.132", TBS_ST_ENOENT, 0},
        {"branch: a dbid nothing has", g_main, "CHECKEDOUT.999999", TBS_ST_ENOENT, 0},
        {"branch: a dbid of the view database's half", g_main, "CHECKEDOUT.4294967295", TBS_ST_ENOENT, 0},
        {"branch: not checked out to this view here", g_dev, "CHECKEDOUT", TBS_ST_ENOENT, 0},
        {"branch: the other view's checkout by dbid", g_dev, "CHECKEDOUT.136", 0, 136},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Answer a = look(c.dir, c.name);
        EXPECT_EQ(c.status, a.status);
        if (c.status == 0) {
            EXPECT_EQ(c.dbid, a.file.obj_dbid);
            EXPECT_NE(0u, a.file.flags & FH_ELEM_SIDE);
        }
    }
    EXPECT_TRUE(v->srv().alive());
    EXPECT_FALSE(has(v->srv().output(), "Internal error")) << v->srv().output();
}

TEST_F(LensdHm, NamesAreCachedFoundOrNot)
{
    const view_fhandle_t f = at("f"), main = at("f", "main");
    // Unknown names: one round of repository calls, then the name cache.
    const std::pair<view_fhandle_t, std::vector<int>> unknown[] = {{f, {39, 13}}, {main, {39, 39, 27, 32}}};
    for (const auto &[dir, calls] : unknown) {
        size_t from = v->log_size();
        EXPECT_EQ(TBS_ST_ENOENT, look(dir, "nothing").status);
        EXPECT_EQ(calls, calls_since(from)) << v->repo().log();
        from = v->log_size();
        EXPECT_EQ(TBS_ST_ENOENT, look(dir, "nothing").status);
        EXPECT_EQ(std::vector<int>{}, calls_since(from)) << v->repo().log();
    }
    // Found names too.
    size_t from = v->log_size();
    EXPECT_EQ(124u, look(main, "dev").file.obj_dbid);
    EXPECT_FALSE(calls_since(from).empty());
    from = v->log_size();
    EXPECT_EQ(124u, look(main, "dev").file.obj_dbid);
    EXPECT_EQ(std::vector<int>{}, calls_since(from)) << v->repo().log();
}

TEST_F(LensdHm, ExtendedParentsAndGlobalPaths)
{
    const struct {
        const char *first, *residual;
        uint32_t parent;
    } ups[] = {
        {"f", "dev", 121}, // a sub-branch: its parent branch
        {"f", "main", 120}, // a main branch: its element
        {"f", "", 102},     // an element: the directory version holding it
        {"d", "main/1", 111}, // a directory version: its branch (a file version is no directory: 1070)
    };
    for (const auto &u : ups) {
        SCOPED_TRACE(std::string(u.first) + "/" + u.residual);
        const Answer a = look(at(u.first, u.residual), "..");
        EXPECT_EQ(0, a.status) << v->srv().output();
        EXPECT_EQ(u.parent, a.file.obj_dbid);
        EXPECT_NE(0u, a.file.flags & FH_ELEM_SIDE);
    }

    // A version the view does not select is named through its branch and element.
    struct {
        const char *first, *residual, *path, *ext;
    } const paths[] = {
        {"f", "main/1", "/f", "/main/1"},
        {"f", "dev/0", "/f", "/main/dev/0"},
        {"f", "main", "/f", "/main"},
        {"g", "main/CHECKEDOUT", "/g", "/main/CHECKEDOUT.133"},
    };
    for (const auto &p : paths) {
        SCOPED_TRACE(std::string(p.first) + "/" + p.residual);
        const Answer a = gpath(v->cl(), TCP, at(p.first, p.residual));
        EXPECT_EQ(0, a.status) << v->srv().output();
        EXPECT_EQ(p.path, a.path);
        EXPECT_EQ(p.ext, a.ext_path);
    }

    // An element no selected directory version holds: a fresh server finds
    // it through the version of its directory that catalogs it.
    const view_fhandle_t old = at("d", "main/0/old");
    v->stop();
    v->start();
    size_t from = v->log_size();
    const Answer up = look(old, "..");
    ASSERT_EQ(0, up.status) << v->srv().output();
    EXPECT_EQ(112u, up.file.obj_dbid);
    const std::vector<int> calls = v->procs_since(from);
    EXPECT_NE(calls.end(), std::find(calls.begin(), calls.end(), 85)) << v->repo().log();
    EXPECT_FALSE(has(v->srv().output(), "Internal error")) << v->srv().output();
    v->stop();
    v->start();
    const Answer gp = gpath(v->cl(), TCP, old);
    EXPECT_EQ(0, gp.status) << v->srv().output();
    EXPECT_EQ("/d", gp.path);
    EXPECT_EQ("/main/0/old", gp.ext_path);
}

// With the root unselected, a global path walks up to the root element,
// which the repository enters in no directory: in a build session whose
// reference time comes before every version, and under a client's spec
// that selects a branch the root lacks. Every handle gets a status, and
// nothing is an internal error.
TEST_F(LensdHm, GlobalPathsWithTheRootUnselectedAnswerAStatus)
{
    const std::pair<const char *, view_fhandle_t> handles[] = {
        {"f/dev/0", at("f", "dev/0")}, {"f", at("f")}, {"d", at("d")}, {"root element", at(".")}, {"root", root},
    };
    auto global_paths = [&](uint32_t session) {
        for (const auto &[what, fh] : handles) {
            for (int extended : {0, 1}) {
                SCOPED_TRACE(std::string(what) + (extended ? " extended" : "") + " session " +
                             std::to_string(session));
                view_gpath_req_t req{};
                req.hdr = v->cl().hdr(VIEW_UUID, session);
                req.file = fh;
                req.extended = extended;
                req.path_limit = req.ext_path_limit = 1024;
                const Answer a = detail::exchange(v->cl(), TCP, 15, xdr_view_gpath_req_t, &req,
                                                  xdr_view_gpath_reply_t, [](const view_gpath_reply_t &, Answer &) {});
                EXPECT_EQ(TBS_ST_NOT_FOUND, a.status) << v->srv().output();
            }
        }
    };
    view_bld_session_flags_req_t req{};
    req.hdr = v->cl().hdr();
    req.ref_time.tv_sec = 5;
    view_bld_session_reply_t rep{};
    v->cl().call(TCP, 46, xdr_view_bld_session_flags_req_t, &req, xdr_view_bld_session_reply_t, &rep);
    ASSERT_EQ(0, rep.hdr.status);
    global_paths(rep.id);

    ASSERT_EQ(0, set_config_spec(v->cl(), TCP, "element * .../dev/LATEST\n",
                                 spec::compiled({spec::elem(1, "*", spec::version("branch:dev:last"))})))
        << v->srv().output();
    global_paths(0);
    EXPECT_TRUE(v->srv().alive());
    v->stop();
    EXPECT_EQ("", vlmtest::read_file(v->site().hostdata() + "/log/error_log")) << "no internal error";
}

TEST_F(LensdHm, HandlesOfEveryRepositoryKindOnBothSidesAnswerStatuses)
{
    const struct {
        const char *kind;
        view_fhandle_t fh;
    } kinds[] = {
        {"element", at("f")},
        {"branch", at("f", "main")},
        {"sub-branch", at("f", "dev")},
        {"file version", at("f", "main/1")},
        {"checked-out version", at("g", "main/CHECKEDOUT")},
        {"directory element", at("d")},
        {"directory version", at("d", "main/0")},
    };
    std::string seen;
    for (const auto &k : kinds) {
        for (const uint32_t side : {0u, FH_ELEM_SIDE}) {
            view_fhandle_t fh = k.fh;
            fh.flags = (fh.flags & ~FH_ELEM_SIDE) | side;
            Client &cl = v->cl();
            const std::vector<std::pair<std::string, int>> answers{
                {"15", gpath(cl, TCP, fh).status},
                {"15 extended", gpath(cl, TCP, fh, 1).status},
                {"106", revalidate(cl, TCP, fh).status},
                {"108", getattr(cl, TCP, fh).status},
                {"107 mode 0", lookup(cl, TCP, fh, "main").status},
                {"107 mode 1", lookup(cl, TCP, fh, "b", 1).status},
                {"107 mode 2", lookup(cl, TCP, fh, "main", 2, "1").status},
                {"107 mode 2 ..", lookup(cl, TCP, fh, "..", 2).status},
                {"107 mode 2 label", lookup(cl, TCP, fh, "REL1", 2).status},
                {"121", lookup_ext(cl, TCP, fh, "b", 1).status},
            };
            for (const auto &[proc, st] : answers) {
                seen += std::string(k.kind) + (side ? " (element side) " : " ") + proc + ": " +
                        std::to_string(st) + "\n";
                EXPECT_NE(-1, st) << k.kind << " side " << side << " to " << proc;
            }
            ASSERT_TRUE(v->srv().alive()) << seen << v->srv().output();
        }
    }
    EXPECT_EQ(0, lookup(v->cl(), TCP, root, "f").status) << seen;
    EXPECT_FALSE(has(v->srv().output(), "Internal error")) << seen << v->srv().output();
    EXPECT_FALSE(has(v->srv().output(), "PFM_ASSERT")) << v->srv().output();
}

TEST(LensdHmViewDirectory, AViewPrivateDirectoryNamesRepositoryObjectsOnly)
{
    // pdir holds "elem", a name of the view database for file element 150
    // (its cover), the view-private file "x" and a white-out "gone".
    LookupView v(hm_records(), spec::standard());
    v.build_db([](vlmtest::ViewDbBuilder &b, int32_t vob, int32_t root) {
        const int32_t pdir = b.directory(root, "pdir");
        b.name(pdir, "elem", b.cover(vob, oid_num(150), 5));
        b.file(pdir, "x", 0600, 1);
        b.whiteout(pdir, "gone");
    });
    v.start();
    const Answer root = v.root();
    ASSERT_EQ(0, root.status) << v.srv().output();
    const Answer pdir = lookup(v.cl(), TCP, root.file, "pdir");
    ASSERT_EQ(0, pdir.status) << v.srv().output();
    const Answer elem = lookup(v.cl(), TCP, pdir.file, "elem", MODE_EXTENDED);
    ASSERT_EQ(0, elem.status) << v.srv().output();
    EXPECT_EQ(150u, elem.file.obj_dbid);
    EXPECT_NE(0u, elem.file.flags & FH_ELEM_SIDE);
    EXPECT_EQ(TBS_ST_ENOENT, lookup(v.cl(), TCP, pdir.file, "x", MODE_EXTENDED).status) << "a view-private object";
    EXPECT_EQ(TBS_ST_ENOENT, lookup(v.cl(), TCP, pdir.file, "gone", MODE_EXTENDED).status) << "a name without object";
    EXPECT_EQ(TBS_ST_ENOENT, lookup(v.cl(), TCP, pdir.file, "nothing", MODE_EXTENDED).status);
    // The element's extended names go on from there; a view-private object has no extended parent.
    EXPECT_EQ(151u, lookup(v.cl(), TCP, elem.file, "main").file.obj_dbid);
    const Answer x = lookup(v.cl(), TCP, pdir.file, "x");
    ASSERT_EQ(0, x.status);
    view_fhandle_t x_elem = x.file;
    x_elem.flags |= FH_ELEM_SIDE;
    EXPECT_NE(-1, lookup(v.cl(), TCP, x_elem, "..", MODE_EXTENDED).status);
    EXPECT_TRUE(v.srv().alive()) << v.srv().output();
    EXPECT_FALSE(has(v.srv().output(), "Internal error")) << v.srv().output();
}

TEST(LensdHmOlderRevision, AnElementOutsideThePlainNamespaceIsFoundByItsDirectoryVersions)
{
    // A revision-5 repository lacks procedure 85: the first directory
    // version cataloguing the element comes from procedure 37's version mode.
    LookupView v(Repo().line("revision accept=5 offer=5").text + hm_records(), spec::standard());
    v.start();
    const Answer root = v.root();
    ASSERT_EQ(0, root.status) << v.srv().output();
    const Answer old = lookup(v.cl(), TCP, root.file, "d", MODE_EXTENDED, "main/0/old");
    ASSERT_EQ(0, old.status) << v.srv().output();
    ASSERT_EQ(140u, old.file.obj_dbid);
    v.stop();
    v.start();
    const size_t from = v.log_size();
    const Answer up = lookup(v.cl(), TCP, old.file, "..", MODE_EXTENDED);
    ASSERT_EQ(0, up.status) << v.srv().output();
    EXPECT_EQ(112u, up.file.obj_dbid);
    const std::vector<std::string> lines = v.repo().log_lines();
    bool version_mode = false;
    for (size_t i = from; i < lines.size(); i++) {
        EXPECT_FALSE(has(lines[i], " proc=85 ")) << lines[i];
        version_mode = version_mode || (has(lines[i], " proc=37 ") && has(lines[i], " obj=140 flag=1 "));
    }
    EXPECT_TRUE(version_mode) << v.repo().log();
}

TEST(LensdHmBrokenReplies, RepliesOfTheWrongKindAnswer1009AndAreNotCached)
{
    LookupView v(hm_records(), spec::standard());
    v.start();
    const Answer root = v.root();
    ASSERT_EQ(0, root.status) << v.srv().output();
    auto at = [&](const char *first, const char *rest) {
        const Answer a = lookup(v.cl(), TCP, root.file, first, MODE_EXTENDED, rest);
        EXPECT_EQ(0, a.status) << first << "/" << rest;
        return a.file;
    };
    const view_fhandle_t f = at("f", ""), main = at("f", "main"), dev = at("f", "dev"), g_main = at("g", "main"),
                         old = at("d", "main/0/old");
    v.stop();
    const struct {
        const char *fault;
        view_fhandle_t dir;
        const char *name;
    } cases[] = {
        {"proc=10 dbid=125", f, "main"},                   // a version for a branch
        {"proc=6 dbid=121", main, "3"},                    // a branch for a version
        {"proc=3 dbid=0", main, "REL1"},                   // no dbid
        {"proc=45 dbid=3000000000", g_main, "CHECKEDOUT"}, // the view database's half
        {"proc=85 dbid=122", old, ".."},                   // a file version for a directory version
        {"proc=32 textlen=0", dev, ".."},                  // an empty branch type name
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        v.reload(hm_records() + "fault " + c.fault + "\n");
        v.start();
        EXPECT_EQ(TBS_ST_VOB_ERROR, lookup(v.cl(), TCP, c.dir, c.name, MODE_EXTENDED).status) << v.srv().output();
        EXPECT_EQ(TBS_ST_VOB_ERROR, lookup(v.cl(), TCP, c.dir, c.name, MODE_EXTENDED).status) << "nothing was cached";
        ASSERT_TRUE(v.srv().alive()) << v.srv().output();
        EXPECT_TRUE(has(v.srv().output(), "Unexpected reply from repository")) << v.srv().output();
        v.stop();
    }
}
