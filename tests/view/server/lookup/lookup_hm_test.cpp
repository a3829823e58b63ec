// Extended names in-process against the repository double: the name
// helpers and their buffers, objects no extended name lives in, the name
// cache in front of the repository, and excluded directories.
#include <string.h>
#include <unistd.h>

#include <string>

#include "tests/view/server/lookup/lookup_site.h"

using namespace lookuptest;

namespace {

// The checked-out name, a checked-out version 124 of f (element 120) without a number.
std::string extra()
{
    return "obj 9 mtype=17 oid=" + oid_text(9) + " name=CHECKEDOUT\nwk 10 9\nver 124 oid=" + oid_text(124) +
           " branch=121 mtype=8\n";
}

class LookupHm : public LookupSite {};

TEST_F(LookupHm, NameHelpersKeepToTheirBuffers)
{
    start(default_rules(), 3, extra());
    char buf[64];
    EXPECT_EQ(0, lookup_vob_wk2name(vob, 10, buf, sizeof buf));
    EXPECT_STREQ("CHECKEDOUT", buf);
    EXPECT_EQ(TBS_ST_NOT_FOUND, lookup_vob_wk2name(vob, 11, buf, sizeof buf));
    EXPECT_EQ(TBS_ST_ENAMETOOLONG, lookup_vob_wk2name(vob, 10, buf, 5));

    EXPECT_EQ(0, lookup_vob_ver2name(vob, 123, buf, sizeof buf));
    EXPECT_STREQ("1", buf);
    EXPECT_EQ(TBS_ST_NOT_FOUND, lookup_vob_ver2name(vob, 124, buf, sizeof buf)) << "a checked-out version has no number";
    const size_t before = log_size();
    EXPECT_EQ(TBS_ST_ENAMETOOLONG, lookup_vob_ver2name(vob, 123, buf, 10));
    EXPECT_EQ(before, log_size()) << "too small for any number: nothing asked";

    EXPECT_EQ(0, lookup_vob_checkout2name(vob, 124, buf, sizeof buf));
    EXPECT_STREQ("CHECKEDOUT.124", buf);
    EXPECT_EQ(0, lookup_vob_checkout2name(vob, 0, buf, sizeof buf));
    EXPECT_STREQ("CHECKEDOUT", buf);
    // The name fits, the dbid does not: 1084 and the buffer keeps the name alone.
    EXPECT_EQ(TBS_ST_ENAMETOOLONG, lookup_vob_checkout2name(vob, 124, buf, 12));
    EXPECT_STREQ("CHECKEDOUT", buf);
    EXPECT_EQ(0, lookup_vob_checkout2name(vob, 124, buf, 15));
    EXPECT_STREQ("CHECKEDOUT.124", buf);
}

TEST_F(LookupHm, KindsNamesAndTheCache)
{
    start(default_rules(), 3, extra());
    tbs_status_t st = -1;
    held elem(locate_dbid(vob, 120, 1, &st));
    ASSERT_NE(nullptr, elem.get()) << st;
    held main_branch(lookup_hm_name(&ctx, elem.get(), "main", &st));
    ASSERT_NE(nullptr, main_branch.get()) << st;
    EXPECT_EQ(121, main_branch->dbid);
    size_t before = log_size();
    held again(lookup_hm_name(&ctx, elem.get(), "main", &st));
    EXPECT_EQ(main_branch.get(), again.get());
    EXPECT_EQ(before, log_size());

    // Objects and names no extended name lives in.
    held file_ver(locate_dbid(vob, 122, 1, &st));
    ASSERT_NE(nullptr, file_ver.get());
    held vob_obj(vob_get_vob_obj(vob, &st));
    ASSERT_NE(nullptr, vob_obj.get());
    const std::string long_name(300, 'n');
    const struct {
        cache_obj *dir;
        const char *name;
        tbs_status_t want;
    } refused[] = {
        {file_ver.get(), "x", TBS_ST_ENOTDIR}, {vob_obj.get(), "x", TBS_ST_EINVAL},         {elem.get(), "", TBS_ST_EINVAL},
        {elem.get(), "a/b", TBS_ST_EINVAL},   {elem.get(), long_name.c_str(), TBS_ST_ENAMETOOLONG},
    };
    before = log_size();
    for (const auto &r : refused) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(nullptr, lookup_hm_name(&ctx, r.dir, r.name, &st));
        EXPECT_EQ(r.want, st);
    }
    EXPECT_EQ(before, log_size()) << "nothing asked of the repository";
    EXPECT_EQ(nullptr, lookup_hm_parent_nep(&ctx, vob_obj.get(), nullptr, 0, nullptr, 0, &st));
    EXPECT_EQ(TBS_ST_EINVAL, st);

    // A version under its number in its branch; its checked-out sibling under the checked-out name.
    held v123(locate_dbid(vob, 123, 1, &st));
    lookup_nep *nep = lookup_hm_parent_nep(&ctx, v123.get(), nullptr, 0, nullptr, 0, &st);
    ASSERT_NE(nullptr, nep) << st;
    EXPECT_EQ(121, nep->dir->dbid);
    EXPECT_STREQ("1", nep->name);
    EXPECT_EQ(0x6000u, nep->state);
    lookup_nep_free(nep);
    held v124(locate_dbid(vob, 124, 1, &st));
    nep = lookup_hm_parent_nep(&ctx, v124.get(), nullptr, 0, nullptr, 0, &st);
    EXPECT_EQ(nullptr, nep) << "checked out to nobody: the repository has no checkout of it";
    EXPECT_EQ(TBS_ST_NOT_FOUND, st);

    // The element's cached parent is passed over when its directory's element is excluded.
    char path[LOOKUP_PATH_MAX];
    nep = lookup_hm_parent_nep(&ctx, elem.get(), path, sizeof path, nullptr, 0, &st);
    ASSERT_NE(nullptr, nep) << st;
    EXPECT_EQ(112, nep->dir->dbid);
    EXPECT_STREQ("f", nep->name);
    lookup_nep_free(nep);
    before = log_size();
    nep = lookup_hm_parent_nep(&ctx, elem.get(), path, sizeof path, nullptr, 0, &st);
    ASSERT_NE(nullptr, nep);
    lookup_nep_free(nep);
    EXPECT_EQ(before, log_size()) << "cached";
    const int32_t excluded[] = {110};
    nep = lookup_hm_parent_nep(&ctx, elem.get(), path, sizeof path, excluded, 1, &st);
    if (nep != nullptr)
        lookup_nep_free(nep);
    EXPECT_LT(before, log_size()) << "found afresh";
}


// What the repository enters in no directory: the root element, an element
// cut off from every directory. A global path walks up to them whenever the
// spec does not select the root, as a client's new spec may do; the
// repository's empty answer is a status for the request, never an internal
// error.
TEST_F(LookupHm, ObjectsNoDirectoryCataloguesAnswerAStatus)
{
    start(cmtest::elem(1, "*", NUL_OID, 0, PLAIN, NO_TEXTS, NONE), 1,
          elem_line(300, 5, "644") + ver_line(302, 301, 0, 8, "644"));
    tbs_status_t st = -1;
    char path[LOOKUP_PATH_MAX];
    for (int32_t dbid : {100, 110, 300}) {
        SCOPED_TRACE(dbid);
        held elem(locate_dbid(vob, dbid, 1, &st));
        ASSERT_NE(nullptr, elem.get()) << st;
        lookup_nep *nep = lookup_hm_parent_nep(&ctx, elem.get(), path, sizeof path, nullptr, 0, &st);
        if (dbid == 110) {
            ASSERT_NE(nullptr, nep) << st;
            EXPECT_EQ(102, nep->dir->dbid) << "entered in the root's version";
            lookup_nep_free(nep);
        } else {
            EXPECT_EQ(nullptr, nep);
            EXPECT_EQ(TBS_ST_NOT_FOUND, st);
        }
    }
    char gpath[LOOKUP_PATH_MAX], ext[LOOKUP_PATH_MAX];
    for (int32_t dbid : {100, 102, 110, 123, 302}) {
        held obj(locate_dbid(vob, dbid, 1, &st));
        ASSERT_NE(nullptr, obj.get()) << st;
        for (int extended : {0, 1}) {
            SCOPED_TRACE(std::to_string(dbid) + (extended ? " extended" : ""));
            EXPECT_EQ(TBS_ST_NOT_FOUND, lookup_gpath(&ctx, obj.get(), extended, sizeof gpath, gpath, sizeof ext, ext));
        }
    }
    EXPECT_NE(0, access((host / "log/error_log").c_str(), F_OK)) << vlmtest::read_file(host.path() + "/log/error_log");
}

} // namespace
