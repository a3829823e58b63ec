// Going up in-process against the repository double: roots, parents found
// through the repository when nothing is cached, path-pattern rules three
// levels down, global paths, unselected versions, the extended lookup's
// "." and "..", and revalidation after the repository changed.
#include <signal.h>

#include "tests/view/server/lookup/lookup_site.h"

using namespace lookuptest;

namespace {

class LookupParent : public LookupSite {
protected:
    lookup_nep *parent(cache_obj *obj, char *path, tbs_status_t *st, int strict = 0)
    {
        return lookup_parent(&ctx, obj, path, LOOKUP_PATH_MAX, strict, 0, st);
    }
};

TEST_F(LookupParent, RootsAreSelectedOnceAndKindsAreChecked)
{
    start();
    tbs_status_t st = -1;
    int tv = 0;
    view_name_state_t state = 0;
    held r(lookup_root_ext(&ctx, 1, vob, 0, &tv, &state, &st));
    ASSERT_EQ(0, st);
    EXPECT_EQ(103, r->dbid);
    EXPECT_EQ(1, tv);
    const size_t before = log_size();
    held again(lookup_root_ext(&ctx, 1, vob, 2, &tv, &state, &st));
    EXPECT_EQ(r.get(), again.get());
    EXPECT_EQ(before, log_size()) << "the root selection is cached under the repository's own object";

    held elem(lookup_root_ext(&ctx, 1, vob, 1, &tv, &state, &st));
    ASSERT_EQ(0, st);
    EXPECT_EQ(100, elem->dbid);
    EXPECT_EQ(nullptr, lookup_root_ext(&ctx, 1, vob, 3, &tv, &state, &st));
    EXPECT_EQ(TBS_ST_EINVAL, st);

    // The root's path is empty, and its parent entry lives under the repository's own object.
    char path[LOOKUP_PATH_MAX];
    lookup_nep *nep = parent(r.get(), path, &st);
    ASSERT_NE(nullptr, nep);
    EXPECT_STREQ("", path);
    EXPECT_EQ(1u, nep->dir->mtype);
    EXPECT_STREQ("", nep->name);
    lookup_nep_free(nep);
}

TEST_F(LookupParent, ParentsComeFromTheRepositoryWhenNothingIsCached)
{
    start();
    tbs_status_t st = 0;
    held x_elem(locate_dbid(vob, 210, 0, &st));
    ASSERT_NE(nullptr, x_elem.get());
    char path[LOOKUP_PATH_MAX];
    lookup_nep *nep = parent(x_elem.get(), path, &st);
    ASSERT_NE(nullptr, nep) << st;
    EXPECT_STREQ("d/e/x", path);
    EXPECT_STREQ("x", nep->name);
    EXPECT_EQ(212, nep->ver->dbid) << "the version the view selects";
    EXPECT_EQ(202, nep->dir->dbid);
    lookup_nep_free(nep);
    EXPECT_EQ(3u, calls(37)) << "x, e and d asked for their parent directories";
    EXPECT_EQ(3u, calls(18)) << "and their names there";

    // The version's path and its global path name, now from the cache.
    const size_t before = log_size();
    held x(locate_dbid(vob, 212, 1, &st));
    ASSERT_NE(nullptr, x.get());
    nep = parent(x.get(), path, &st, 1);
    ASSERT_NE(nullptr, nep);
    EXPECT_STREQ("d/e/x", path);
    lookup_nep_free(nep);
    char gpath[LOOKUP_PATH_MAX], ext[LOOKUP_PATH_MAX];
    ASSERT_EQ(0, lookup_gpath(&ctx, x.get(), 0, sizeof gpath, gpath, sizeof ext, ext));
    EXPECT_STREQ("/d/e/x", gpath);
    EXPECT_STREQ("", ext);
    EXPECT_EQ(before, log_size());

    // Too small a buffer, and sizes of 0.
    nep = lookup_parent(&ctx, x.get(), path, 5, 0, 0, &st);
    EXPECT_EQ(nullptr, nep);
    EXPECT_EQ(TBS_ST_ENAMETOOLONG, st);
    EXPECT_EQ(TBS_ST_EINVAL, lookup_gpath(&ctx, x.get(), 0, 0, gpath, sizeof ext, ext));
}

TEST_F(LookupParent, AVersionTheViewDoesNotSelectHasNoParent)
{
    start();
    held f(walk({"d", "f"}));
    ASSERT_NE(nullptr, f.get());
    EXPECT_EQ(123, f->dbid);
    tbs_status_t st = 0;
    held old(locate_dbid(vob, 122, 1, &st));
    ASSERT_NE(nullptr, old.get());
    char path[LOOKUP_PATH_MAX];
    EXPECT_EQ(nullptr, parent(old.get(), path, &st));
    EXPECT_EQ(TBS_ST_DIR_NOT_SELECTED, st);
    // Only an extended name reaches it: through its branch and element.
    char gpath[LOOKUP_PATH_MAX], ext[LOOKUP_PATH_MAX];
    EXPECT_EQ(0, lookup_gpath(&ctx, old.get(), 0, sizeof gpath, gpath, sizeof ext, ext));
    EXPECT_STREQ("/d/f", gpath);
    EXPECT_STREQ("/main/0", ext);
}

// A name without an object caches its answer on the repository's own
// object; a handle naming that object (a client may send one) asks for its
// parent. Such names, and a name that is cached but denied, are no way up:
// the request is answered, the server stays up.
TEST_F(LookupParent, NamesThatShowNoObjectAreNoWayUp)
{
    start();
    held d(walk({"d"}));
    ASSERT_NE(nullptr, d.get());
    tbs_status_t st = 0;
    held own(vob_get_vob_obj(vob, &st));
    ASSERT_NE(nullptr, own.get());
    const tbs_timeval_t t{0, 0};
    lookup_nep *ghost = lookup_add_nep(&ctx, d.get(), "ghost", nullptr, 0, 3, 1, &t);
    ASSERT_NE(nullptr, ghost);
    ASSERT_EQ(own.get(), ghost->ver);
    lookup_nep_free(ghost);

    char path[LOOKUP_PATH_MAX];
    EXPECT_EQ(nullptr, parent(own.get(), path, &st));
    EXPECT_EQ(TBS_ST_DIR_NOT_SELECTED, st);
    char gpath[LOOKUP_PATH_MAX], ext[LOOKUP_PATH_MAX];
    EXPECT_NE(0, lookup_gpath(&ctx, own.get(), 0, sizeof gpath, gpath, sizeof ext, ext));

    // A denied name of an element that has its real one too: the real one is the way up.
    held x_elem(locate_dbid(vob, 210, 0, &st));
    ASSERT_NE(nullptr, x_elem.get());
    lookup_nep *denied = lookup_add_nep(&ctx, d.get(), "denied", x_elem.get(), VIEW_NAME_STATE_DENIED, 3, 1, &t);
    ASSERT_NE(nullptr, denied);
    lookup_nep_free(denied);
    lookup_nep *nep = parent(x_elem.get(), path, &st);
    ASSERT_NE(nullptr, nep) << st;
    EXPECT_STREQ("d/e/x", path);
    EXPECT_STREQ("x", nep->name);
    lookup_nep_free(nep);
}

TEST_F(LookupParent, PathRulesSelectThreeLevelsDown)
{
    struct {
        const char *what, *pattern;
        std::string oid;
        int prefix;
    } cases[] = {
        {"unbound", "d/e/x", NUL_OID, 0},
        {"unbound wildcard", "d/*/x", NUL_OID, 0},
        {"bound wildcard", "/vobs/a/d/e/?", vobtest::FAMILY, 8},
    };
    start();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new spec empties every cache.
        reinstall(cmtest::elem(1, c.pattern, c.oid, c.prefix, PLAIN, NO_TEXTS, NONE) +
                      cmtest::elem(2, "*", NUL_OID, 0, PLAIN, NO_TEXTS, LAST),
                  2);
        const size_t before37 = calls(37);
        tbs_status_t st = 0;
        // e's version straight from its handle: the path must come from the repository.
        held e(locate_dbid(vob, 202, 1, &st));
        ASSERT_NE(nullptr, e.get()) << st;
        view_name_state_t state = 0;
        EXPECT_EQ(nullptr, name(e.get(), "x", &st, &state));
        EXPECT_EQ(TBS_ST_ENOENT, st);
        EXPECT_NE(0u, state & VIEW_NAME_STATE_NONE);
        EXPECT_LT(before37, calls(37));
        // The rule does not reach a name elsewhere.
        held d(walk({"d"}));
        ASSERT_NE(nullptr, d.get());
        held f(name(d.get(), "f", &st));
        EXPECT_EQ(0, st);
    }
}

TEST_F(LookupParent, ExtendedLookupOfDotDotAndTheRuleBehindAName)
{
    start();
    held r(root());
    held d(walk({"d"}));
    ASSERT_NE(nullptr, d.get());
    view_fhandle_t fh{};
    view_vstat_t attrs{};
    view_name_state_t state = 0;
    int32_t rule = -9, visited = -1;
    tbs_oid_t branch{}, scope{};
    char mkbranch[64] = "x";

    ASSERT_EQ(0, lookup_ext(&ctx, r.get(), "d", &fh, &attrs, &state, &rule, &branch, mkbranch, sizeof mkbranch, &scope,
                            &visited));
    EXPECT_EQ(3, rule) << "the version-selector rule";
    const tbs_oid_t main_branch = oid_of(111);
    EXPECT_TRUE(tbs_oid_eq(&main_branch, &branch));
    EXPECT_STREQ("", mkbranch);
    EXPECT_EQ(0, visited);
    EXPECT_EQ(112, (int32_t)fh.obj_dbid);

    struct {
        cache_obj *dir;
        const char *name;
        int32_t want;
    } cases[] = {
        {d.get(), ".", 112},
        {d.get(), "..", 103},
        {r.get(), "..", 103},
        {r.get(), ".", 103},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(0, lookup_ext(&ctx, c.dir, c.name, &fh, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                                nullptr))
            << c.name;
        EXPECT_EQ(c.want, (int32_t)fh.obj_dbid) << c.dir->dbid << " " << c.name;
    }
    EXPECT_EQ(TBS_ST_ENOENT, lookup_ext(&ctx, d.get(), "none1", &fh, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                               nullptr));
}

TEST_F(LookupParent, RevalidationFollowsTheRepositorysNewSelection)
{
    start();
    held r(root());
    held d(walk({"d"}));
    ASSERT_NE(nullptr, d.get());
    tbs_status_t st = 0;
    held same(lookup_revalidate(&ctx, d.get(), &st));
    EXPECT_EQ(d.get(), same.get()) << "the cached entry still names it";

    // A new version of d in the repository; the name is resolved again.
    vlmtest::write_file(repo->fixture_path(), replica_fixture() + ver_line(113, 111, 1, 3));
    repo->signal(SIGHUP);
    ASSERT_TRUE(repo->wait_log("reload gen="));
    lookup_nep_flush_name(&ctx, r.get(), "d");
    held now(lookup_revalidate(&ctx, d.get(), &st));
    ASSERT_EQ(0, st);
    ASSERT_NE(nullptr, now.get());
    EXPECT_EQ(113, now->dbid);
    // The element side: the element's name selects the same version.
    held elem(locate_dbid(vob, 110, 0, &st));
    held via_elem(lookup_revalidate(&ctx, elem.get(), &st));
    EXPECT_EQ(now.get(), via_elem.get());
    // Anything else is its own answer.
    held f_elem(locate_dbid(vob, 120, 0, &st));
    held f_same(lookup_revalidate(&ctx, f_elem.get(), &st));
    EXPECT_EQ(f_elem.get(), f_same.get());
}

} // namespace
