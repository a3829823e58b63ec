// Name lookup over loopback: lensd on a view whose config spec has
// CHECKEDOUT, -none and version-selector rules, with the repository test
// double as its repository and view-private objects put into its database
// before it starts. Roots and "..", selected versions and the repository
// calls they cost, -none and missing specs, view-private files, white-outs,
// checkouts recorded and dropped, residual paths, stale handles and
// revalidation, and the protocol-8 refusal on a repository enforcing ACLs.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tests/cmd/lensd/lensd_lookup_fixture.h"

using namespace lensdtest;

namespace {

// Root (100, version 102) holds file f (120: versions 122, 123), directory d
// (110, version 112) and the names of the cases below.
std::string lookup_records(bool revision5 = true)
{
    Repo r;
    if (revision5)
        r.line("revision accept=5 offer=5");
    r.file(120, 2).entry(102, "f", 120);
    r.dir(110).entry(102, "d", 110);
    // d holds file b (170) and directory s (180, version 182).
    r.file(170).entry(112, "b", 170);
    r.dir(180).entry(112, "s", 180);
    r.file(190).entry(102, "z.none", 190);
    r.file(195).entry(102, "w", 195);
    // Checked out here with the view's copy; checked out, not yet recorded;
    // recorded but no longer checked out; a checked-out directory (versions 212, 213).
    r.file(130, 2).entry(102, "co", 130).checkout(130, 133);
    r.file(140, 2).entry(102, "newco", 140).checkout(140, 143);
    r.file(150).entry(102, "unco", 150);
    r.dir(210, 2).entry(102, "cd", 210).checkout(210, 212);
    return r.text;
}

using vlmtest::has;

class LensdLookup : public ::testing::Test {
protected:
    void SetUp() override
    {
        v = std::make_unique<LookupView>(lookup_records(), spec::standard());
        v->build_db([this](vlmtest::ViewDbBuilder &b, int32_t, int32_t root) {
            root_cover = root;
            b.file(root, "priv.c", 0644, 3);
            b.whiteout(root, "w");
            b.checked_out_copy(root, "co", 0644, 11);
            b.checkout_mark(root, "unco");
        });
        v->start();
        const Answer r = v->root();
        ASSERT_EQ(0, r.status) << v->srv().output();
        root = r.file;
    }
    Answer look(const view_fhandle_t &dir, const std::string &name, const std::string &residual = "",
                uint32_t mode = 0)
    {
        return lookup(v->cl(), TCP, dir, name, mode, residual);
    }
    std::unique_ptr<LookupView> v;
    view_fhandle_t root{};
    int32_t root_cover = 0;
};

} // namespace

TEST_F(LensdLookup, RootDotDotAndASelectedVersionWithItsRepositoryCalls)
{
    // The root: its handle, a directory's attributes and the last-view-update time.
    Answer r = v->root();
    ASSERT_EQ(0, r.status);
    EXPECT_EQ(102u, r.file.obj_dbid);
    EXPECT_EQ(100u, r.file.elem_dbid);
    EXPECT_EQ(2u, (unsigned)r.vstat.fstat.type);
    EXPECT_EQ(3u, r.vstat.mtype);
    EXPECT_TRUE(r.lvut.tv_sec != 0 || r.lvut.tv_usec != 0);
    const Answer up = look(root, "..");
    ASSERT_EQ(0, up.status);
    EXPECT_EQ(102u, up.file.obj_dbid) << "the root is its own parent";

    // f under the unbound version-selector rule: the last version on main.
    size_t from = v->log_size();
    const Answer f = look(root, "f");
    ASSERT_EQ(0, f.status) << v->srv().output();
    EXPECT_EQ(123u, f.file.obj_dbid);
    EXPECT_EQ(120u, f.file.elem_dbid);
    EXPECT_EQ(8u, f.vstat.mtype);
    EXPECT_EQ(1u, (unsigned)f.vstat.fstat.type);
    EXPECT_TRUE(f.cacheable);
    std::vector<int> groups;
    EXPECT_EQ((std::vector<int>{16, 71, 47, 71}), v->procs_since(from, &groups)) << v->repo().log();
    EXPECT_EQ((std::vector<int>{1, 1, 1, 2}), groups) << v->repo().log();
    // The same lookup again asks the repository nothing.
    from = v->log_size();
    const Answer again = look(root, "f");
    EXPECT_EQ(0, again.status);
    EXPECT_EQ(123u, again.file.obj_dbid);
    EXPECT_EQ(std::vector<int>{}, v->procs_since(from)) << v->repo().log();
    EXPECT_FALSE(has(v->repo().log(), " proc=52 "));
    EXPECT_FALSE(has(v->repo().log(), " proc=78 ")) << "a revision-5 repository is asked no ACL questions";

    // The same answers in the older and v9plus forms.
    EXPECT_EQ(123u, lookup(v->cl(), UDP, root, "f", 0, "", V8).file.obj_dbid);
    const Answer ga = getattr(v->cl(), UDP, f.file, V9PLUS);
    EXPECT_EQ(0, ga.status);
    EXPECT_EQ(f.vstat.fstat.size, ga.vstat.fstat.size);
    const Answer gx = lookup_ext(v->cl(), TCP, root, "f", 1);
    EXPECT_EQ(0, gx.status);
    EXPECT_EQ(123u, gx.file.obj_dbid);
    EXPECT_EQ(3u, gx.rule);
}

TEST_F(LensdLookup, NoneRulesPrivateFilesAndWhiteOuts)
{
    EXPECT_EQ(TBS_ST_ENOENT, look(root, "z.none").status);
    const size_t from = v->log_size();
    EXPECT_EQ(TBS_ST_ENOENT, look(root, "z.none").status);
    EXPECT_EQ(std::vector<int>{}, v->procs_since(from)) << v->repo().log();

    const Answer p = look(root, "priv.c");
    ASSERT_EQ(0, p.status) << v->srv().output();
    EXPECT_EQ(FH_VIEW_OBJ, p.file.flags & FH_VIEW_OBJ);
    EXPECT_EQ(19u, p.vstat.mtype);
    EXPECT_EQ(3u, (uint64_t)p.vstat.fstat.size);

    EXPECT_EQ(TBS_ST_ENOENT, look(root, "w").status) << "the white-out hides the repository's name";
    EXPECT_EQ(TBS_ST_ENOENT, look(root, "nowhere").status);
}

TEST_F(LensdLookup, CheckoutsResolveToTheCopyAreRecordedAndDropped)
{
    // Checkouts recorded and dropped are told with "view" tracing at level 1.
    v->stop();
    v->start({"TRACE_VERBOSITY=1", "TRACE_SUBSYS=view"});
    root = v->root().file;
    const Answer co = look(root, "co");
    ASSERT_EQ(0, co.status) << v->srv().output();
    EXPECT_EQ(FH_VIEW_OBJ, co.file.flags & FH_VIEW_OBJ);
    EXPECT_EQ(11u, (uint64_t)co.vstat.fstat.size);

    (void)look(root, "newco");
    (void)look(root, "unco");
    // A checked-out directory selects the version the checkout names.
    const Answer cd = look(root, "cd");
    ASSERT_EQ(0, cd.status);
    EXPECT_EQ(212u, cd.file.obj_dbid);

    v->stop();
    EXPECT_TRUE(has(v->last_output(), "Checkout of")) << v->last_output();
    EXPECT_TRUE(has(v->last_output(), "Uncheckout of")) << v->last_output();
    int32_t dbid = -1;
    uint32_t flags = 0;
    ASSERT_TRUE(v->db_entry(root_cover, "newco", &dbid, &flags));
    EXPECT_EQ(0x20u, flags & 0x20u);
    EXPECT_FALSE(v->db_entry(root_cover, "unco", &dbid, &flags));
}

TEST_F(LensdLookup, ResidualPathsAndModes)
{
    // "d" then "b/c", where b is a file: b, with "b/" consumed.
    Answer a = look(root, "d", "b/c");
    ASSERT_EQ(0, a.status) << v->srv().output();
    EXPECT_EQ(170u, a.file.elem_dbid);
    EXPECT_EQ(2u, a.consumed);
    // From d: "s" then "../../y" stops after the second "..", at d's parent.
    const Answer d = look(root, "d");
    ASSERT_EQ(0, d.status);
    a = look(d.file, "s", "../../y");
    ASSERT_EQ(0, a.status);
    EXPECT_EQ(102u, a.file.obj_dbid);
    EXPECT_EQ(6u, a.consumed);
    // A residual component too long for a name that a "/" ends stops the walk before it.
    a = look(root, "d", std::string(300, 'x') + "/b");
    ASSERT_EQ(0, a.status);
    EXPECT_EQ(110u, a.file.elem_dbid);
    EXPECT_EQ(0u, a.consumed);

    EXPECT_EQ(TBS_ST_EINVAL, look(root, "f", "", 3).status);
    EXPECT_EQ(TBS_ST_EINVAL, look(root, ".", "", 3).status);

    // The root through a residual path: "." is the root itself; what does
    // not resolve to the end is 1072.
    Answer r = v->root(0, ".");
    ASSERT_EQ(0, r.status);
    EXPECT_EQ(102u, r.file.obj_dbid);
    r = v->root(0, "d/b");
    ASSERT_EQ(0, r.status);
    EXPECT_EQ(170u, r.file.elem_dbid);
    EXPECT_EQ(TBS_ST_EINVAL, v->root(0, "d/b/c").status);
    EXPECT_EQ(TBS_ST_EINVAL, v->root(7).status);
}

TEST_F(LensdLookup, GenerationsStaleHandlesAndRevalidation)
{
    const Answer f = look(root, "f");
    ASSERT_EQ(0, f.status);
    view_fhandle_t fh = f.file;
    fh.gen = 0;
    Answer a = getattr(v->cl(), TCP, fh);
    ASSERT_EQ(0, a.status);
    EXPECT_EQ(f.file.gen, a.file.gen) << "generation 0 takes the object's";
    fh.gen = f.file.gen + 1;
    EXPECT_EQ(TBS_ST_ESTALE, getattr(v->cl(), TCP, fh).status);

    // d has one version; a second becomes the selected one.
    Repo more;
    more.line("ver 114 oid=" + oid_text(114) + " branch=111 num=1 mtype=3 mtime=5000 mode=755");
    more.entry(114, "b", 170);
    v->reload(lookup_records() + more.text);
    v->stop();
    v->start();
    root = v->root().file;
    const Answer d = look(root, "d");
    ASSERT_EQ(0, d.status);
    EXPECT_EQ(114u, d.file.obj_dbid);

    // The selected version leaves the repository while lensd is down.
    v->stop();
    v->reload(lookup_records());
    v->start();
    EXPECT_EQ(TBS_ST_ESTALE, getattr(v->cl(), TCP, d.file).status);
    const Answer re = revalidate(v->cl(), TCP, d.file);
    ASSERT_EQ(0, re.status) << v->srv().output();
    EXPECT_EQ(112u, re.file.obj_dbid);
    EXPECT_EQ(112u, revalidate(v->cl(), TCP, d.file, V8).file.obj_dbid);
}

TEST(LensdLookupSpec, AViewWithoutACompiledSpecAnswers1012)
{
    LookupView v(lookup_records(), "");
    v.start();
    EXPECT_EQ(TBS_ST_NO_CONFIG_SPEC, v.root().status);
}

TEST(LensdLookupAcl, ProtocolEightIsRefusedOnARepositoryEnforcingAcls)
{
    LookupView v(lookup_records(false), spec::standard(), "acl_mtypes=2");
    v.start();
    const Answer r = v.root(1);
    ASSERT_EQ(0, r.status) << v.srv().output();
    EXPECT_EQ(0, getattr(v.cl(), TCP, r.file).status);
    EXPECT_EQ(TBS_ST_VERSION_MISMATCH, getattr(v.cl(), TCP, r.file, V8).status);
}

namespace {

// d1 (400, version 402) / d2 (410, version 412) / f.c (420: versions 422,
// 423, 424) and x1 (430: 432, 433); the spec selects version 0 of *.c files
// in d1/d2 by a bound pattern and version 1 of x* files in any d2 by an
// unbound one, the last version elsewhere.
std::string deep_records()
{
    Repo r;
    r.dir(400).entry(102, "d1", 400);
    r.dir(410).entry(402, "d2", 410);
    r.file(420, 3).entry(412, "f.c", 420);
    r.file(430, 2).entry(412, "x1", 430);
    return r.text;
}

std::string deep_spec()
{
    return spec::compiled({spec::elem(1, "*", spec::CHECKEDOUT),
                           spec::elem(2, "/vobs/a/d1/d2/*.c", spec::version("branch:main:0"), REPO_FAMILY, 8),
                           spec::elem(3, "d2/x*", spec::version("branch:main:1")),
                           spec::elem(4, "*", spec::version("branch:main:last"))});
}

} // namespace

TEST(LensdLookupPaths, PathPatternsSelectThreeLevelsDownAfterARestart)
{
    LookupView v(deep_records(), deep_spec());
    v.start();
    Answer a = v.root(0, "d1/d2");
    ASSERT_EQ(0, a.status) << v.srv().output();
    const view_fhandle_t d2 = a.file;
    EXPECT_EQ(412u, d2.obj_dbid);

    // A new server knows nothing of d2's path: it asks the repository for
    // the parents (37) and the names in them (18).
    v.stop();
    v.start();
    size_t from = v.log_size();
    a = lookup(v.cl(), TCP, d2, "f.c");
    ASSERT_EQ(0, a.status) << v.srv().output();
    EXPECT_EQ(422u, a.file.obj_dbid) << "the bound pattern's version 0";
    std::vector<int> procs = v.procs_since(from);
    EXPECT_NE(procs.end(), std::find(procs.begin(), procs.end(), 37)) << v.repo().log();
    EXPECT_NE(procs.end(), std::find(procs.begin(), procs.end(), 18)) << v.repo().log();
    a = lookup(v.cl(), TCP, d2, "x1");
    ASSERT_EQ(0, a.status);
    EXPECT_EQ(433u, a.file.obj_dbid) << "the unbound pattern's version 1";

    // With 50 ms a call, the operation group's time runs out mid-resolution:
    // it is closed (52) and a new one opened.
    v.stop();
    v.reload(deep_records() + "fault proc=37 delay=50\nfault proc=18 delay=50\n");
    v.start();
    from = v.log_size();
    a = lookup(v.cl(), TCP, d2, "f.c");
    ASSERT_EQ(0, a.status) << v.srv().output();
    EXPECT_EQ(422u, a.file.obj_dbid);
    std::vector<int> groups;
    procs = v.procs_since(from, &groups);
    const auto stop_at = std::find(procs.begin(), procs.end(), 52);
    ASSERT_NE(procs.end(), stop_at) << v.repo().log();
    EXPECT_NE(procs.end(), stop_at + 1) << "calls go on after the group's end: " << v.repo().log();
    EXPECT_NE(groups.end(), std::find(groups.begin() + (stop_at - procs.begin()) + 1, groups.end(), 1))
        << "a new group starts: " << v.repo().log();
}

namespace {

// Key -> value of the cache statistics (procedure 122).
std::map<uint32_t, uint32_t> cache_stats(Client &cl)
{
    view_null_req_t req{};
    req.hdr = cl.hdr();
    view_statistics_reply_t rep{};
    cl.call(TCP, 122, xdr_view_null_req_t, &req, xdr_view_statistics_reply_t, &rep);
    std::map<uint32_t, uint32_t> out;
    for (u_int i = 0; i + 1 < rep.num_entries; i += 2)
        out[rep.entries[i]] = rep.entries[i + 1];
    xdr_free((xdrproc_t)xdr_view_statistics_reply_t, (char *)&rep);
    return out;
}

} // namespace

TEST(LensdLookupSessions, NamesOfASessionAreItsOwn)
{
    Repo r;
    for (int i = 0; i < 5; i++)
        r.file(500 + 10 * i).entry(102, "s" + std::to_string(i), 500 + 10 * i);
    LookupView v(r.text, spec::standard());
    v.start();
    const Answer root = v.root();
    ASSERT_EQ(0, root.status) << v.srv().output();
    const uint32_t a = open_bld_session(v.cl(), TCP, 0x4), b = open_bld_session(v.cl(), TCP, 0x4);
    ASSERT_NE(a, b);
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(0, lookup(v.cl(), TCP, root.file, "s" + std::to_string(i), 0, "", CURRENT, a).status);
    const std::map<uint32_t, uint32_t> before = cache_stats(v.cl());
    size_t from = v.log_size();
    // B looks up three of A's five names.
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(0, lookup(v.cl(), TCP, root.file, "s" + std::to_string(i), 0, "", CURRENT, b).status);
    const std::map<uint32_t, uint32_t> after_b = cache_stats(v.cl());
    EXPECT_GT(after_b.at(7), 0u) << "session B's misses since the last report";
    EXPECT_GT(after_b.at(8), before.at(8));
    EXPECT_NE(std::vector<int>{}, v.procs_since(from)) << "B resolved the names again";
    // Session A's own names are still cached for it.
    from = v.log_size();
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(0, lookup(v.cl(), TCP, root.file, "s" + std::to_string(i), 0, "", CURRENT, a).status);
    EXPECT_EQ(std::vector<int>{}, v.procs_since(from)) << v.repo().log();

    ASSERT_EQ(0, close_bld_session(v.cl(), a));
    EXPECT_EQ(after_b.at(0) - 2, cache_stats(v.cl()).at(0)) << "closing A dropped the two entries only A had";
}
