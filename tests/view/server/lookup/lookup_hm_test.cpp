// Extended names in-process against the repository double: the name
// helpers and their buffers, objects no extended name lives in, the name
// cache in front of the repository, and excluded directories.
#include <string.h>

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
    EXPECT_EQ(1002, lookup_vob_wk2name(vob, 11, buf, sizeof buf));
    EXPECT_EQ(1084, lookup_vob_wk2name(vob, 10, buf, 5));

    EXPECT_EQ(0, lookup_vob_ver2name(vob, 123, buf, sizeof buf));
    EXPECT_STREQ("1", buf);
    EXPECT_EQ(1002, lookup_vob_ver2name(vob, 124, buf, sizeof buf)) << "a checked-out version has no number";
    const size_t before = log_size();
    EXPECT_EQ(1084, lookup_vob_ver2name(vob, 123, buf, 10));
    EXPECT_EQ(before, log_size()) << "too small for any number: nothing asked";

    EXPECT_EQ(0, lookup_vob_checkout2name(vob, 124, buf, sizeof buf));
    EXPECT_STREQ("CHECKEDOUT.124", buf);
    EXPECT_EQ(0, lookup_vob_checkout2name(vob, 0, buf, sizeof buf));
    EXPECT_STREQ("CHECKEDOUT", buf);
    // The name fits, the dbid does not: 1084 and the buffer keeps the name alone.
    EXPECT_EQ(1084, lookup_vob_checkout2name(vob, 124, buf, 12));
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
        {file_ver.get(), "x", 1070}, {vob_obj.get(), "x", 1072},         {elem.get(), "", 1072},
        {elem.get(), "a/b", 1072},   {elem.get(), long_name.c_str(), 1084},
    };
    before = log_size();
    for (const auto &r : refused) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(nullptr, lookup_hm_name(&ctx, r.dir, r.name, &st));
        EXPECT_EQ(r.want, st);
    }
    EXPECT_EQ(before, log_size()) << "nothing asked of the repository";
    EXPECT_EQ(nullptr, lookup_hm_parent_nep(&ctx, vob_obj.get(), nullptr, 0, nullptr, 0, &st));
    EXPECT_EQ(1072, st);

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
    EXPECT_EQ(1002, st);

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

} // namespace
