// The config-spec builder in-process: config-record tables and their
// buckets, option order and duplicates, quoted strings, numbering rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/cm/cfs.h"
#include "lib/ks/msg/imsg.h"
#include "tests/cm/cm_test.h"

namespace {

using cmtest::Captured;


// Calls the config-spec builder functions directly, with no spec file read, and looks into the
// rules, lists and tables they return. SetUp creates the two storage areas before it hands them to
// cfs_build_init, then starts capturing output; TearDown ends the capture before it deletes the
// areas. cfs_parse_info_p is state shared with the builder: while it is null, duplicate options
// pass silently, and once it is set they are reported and counted through it.
class CfsBuild : public ::testing::Test {
protected:
    void SetUp() override
    {
        keep = stg_create_area(1024);
        scratch = stg_create_area(1024);
        cfs_build_init(keep, scratch);
        cap.start();
    }
    void TearDown() override
    {
        Captured::stop();
        // The duplicate-option test points this global at one of its locals, which is gone by now;
        // left set, the next test would build its rules with a dangling pointer.
        cfs_parse_info_p = nullptr;
        stg_delete_area(&scratch);
        stg_delete_area(&keep);
    }
    cfs_rule_t *config_rule()
    {
        return cfs_build_elem_rule("...", cfs_build_sel1(CFS_SEL_CONFIG, "x"), nullptr, nullptr);
    }
    stg_area_t keep = STG_AREA_NULL, scratch = STG_AREA_NULL;
    Captured cap;
};

// Byte 5 is the one part in which these ids differ, so reading ver_oid.node[5] back tells which
// entry was stored.
tbs_oid_t oid_n(uint8_t n)
{
    tbs_oid_t o{};
    o.node[5] = n;
    return o;
}

} // namespace

TEST_F(CfsBuild, ConfigTableBucketsFollowTheEntryCount)
{
    // The counts sit on both sides of the growth points. The table keeps its size while there are
    // fewer than twice as many entries as buckets: 5 entries fit 3 buckets, 6 = 2 * 3 move to 11,
    // 22 = 2 * 11 to 127 and 254 = 2 * 127 to 511.
    const struct {
        int entries;
        uint32_t buckets;
    } cases[] = {{0, 3}, {5, 3}, {6, 11}, {21, 11}, {22, 127}, {253, 127}, {254, 511}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.entries);
        cfs_rule_t *rule = config_rule();
        ASSERT_NE(nullptr, rule);
        for (int i = 0; i < c.entries; i++)
            ASSERT_NE(nullptr, cfs_build_config_obj(rule, ("p" + std::to_string(i)).c_str(), &TBS_OID_NULL, &TBS_OID_NULL));
        // cr_count changes meaning: it counts the added entries until cfs_build_config_ht runs and
        // holds the number of buckets afterwards.
        EXPECT_EQ((uint32_t)c.entries, rule->u.elem.cr_count);
        ASSERT_EQ(0, cfs_build_config_ht(rule));
        EXPECT_EQ(c.buckets, rule->u.elem.cr_count);
        int seen = 0;
        // An entry in the wrong bucket fails the hash check, and a lost or doubled one makes the
        // total differ from c.entries.
        for (uint32_t b = 0; b < c.buckets; b++)
            for (const cfs_config_obj_t *o = rule->u.elem.cr_buckets[b]; o != nullptr; o = o->next) {
                EXPECT_EQ(b, cfs_build_string_hash(o->pname, c.buckets));
                seen++;
            }
        EXPECT_EQ(c.entries, seen);
    }
}

TEST_F(CfsBuild, StringHashAndBucketOrder)
{
    EXPECT_EQ(10u, cfs_build_string_hash("abc", 11));
    EXPECT_EQ(0u, cfs_build_string_hash("", 3));
    // Entries of one name stay in the order they were added, so the first
    // added is found first; other names in the bucket keep their places too.
    cfs_rule_t *rule = config_rule();
    const tbs_oid_t v1 = oid_n(1), v2 = oid_n(2), v3 = oid_n(3);
    ASSERT_NE(nullptr, cfs_build_config_obj(rule, "abc", &TBS_OID_NULL, &v1));
    // Added between the two "abc" entries, so their order has to survive an unrelated entry in the
    // middle.
    ASSERT_NE(nullptr, cfs_build_config_obj(rule, "x", &TBS_OID_NULL, &v3));
    ASSERT_NE(nullptr, cfs_build_config_obj(rule, "abc", &TBS_OID_NULL, &v2));
    ASSERT_EQ(0, cfs_build_config_ht(rule));
    ASSERT_EQ(3u, rule->u.elem.cr_count);
    std::vector<uint8_t> order;
    // With 3 buckets "x" may share this one, so the name filter leaves just the versions of "abc",
    // expected as 1 and then 2.
    for (const cfs_config_obj_t *o = rule->u.elem.cr_buckets[cfs_build_string_hash("abc", 3)]; o != nullptr; o = o->next)
        if (std::string(o->pname) == "abc")
            order.push_back(o->ver_oid.node[5]);
    EXPECT_EQ((std::vector<uint8_t>{1, 2}), order);
}

TEST_F(CfsBuild, FirstOfTwoMkbranchOrTimeOptionsWins)
{
    list_t *opts = nullptr;
    opts = cfs_build_add_to_list(0, opts, cfs_build_elem_opt1(CFS_EOPT_MKBRANCH, "first"));
    opts = cfs_build_add_to_list(0, opts, cfs_build_elem_opt1(CFS_EOPT_TIME, "now"));
    opts = cfs_build_add_to_list(0, opts, cfs_build_elem_opt1(CFS_EOPT_MKBRANCH, "second"));
    opts = cfs_build_add_to_list(0, opts, cfs_build_elem_opt1(CFS_EOPT_TIME, "later"));
    opts = cfs_build_add_to_list(0, opts, cfs_build_elem_opt0(CFS_EOPT_EXTRA));
    list_t *scope = cfs_build_add_to_list(0, nullptr, cfs_build_opt1(CFS_OPT_ELTYPE, "text_file"));
    cfs_rule_t *rule = cfs_build_elem_rule("*", cfs_build_sel1(CFS_SEL_VERSION, "/main/LATEST"), scope, opts);
    ASSERT_NE(nullptr, rule);
    EXPECT_STREQ("first", rule->u.elem.brtype);
    EXPECT_EQ(1, rule->u.elem.mkbranch);
    EXPECT_STREQ("now", rule->u.elem.time_text);
    EXPECT_EQ(1, rule->u.elem.extra);
    EXPECT_STREQ("text_file", rule->u.elem.type_name);
    // Without parse information nothing is said.
    EXPECT_EQ("", cap.out + cap.err);

    // A text parser hears of both, with its line and file, and counts them.
    cfs_parse_info_t info{0, 7, 0, "spec.txt"};
    cfs_parse_info_p = &info;
    // The same option list is used again. Duplicates do not stop the rule from being built, and
    // errors rises from 0 to 2: one for the second mkbranch, one for the second time.
    rule = cfs_build_elem_rule("*", cfs_build_sel1(CFS_SEL_VERSION, "/main/LATEST"), nullptr, opts);
    ASSERT_NE(nullptr, rule);
    EXPECT_STREQ("first", rule->u.elem.brtype);
    EXPECT_EQ(2, info.errors);
    EXPECT_NE(std::string::npos, cap.err.find("Multiple mkbranch options near line 7, file \"spec.txt\".")) << cap.err;
    EXPECT_NE(std::string::npos, cap.err.find("Multiple time options near line 7, file \"spec.txt\".")) << cap.err;
}

TEST_F(CfsBuild, StringsListsAndRuleNumbering)
{
    // The last argument decides about the quotes: 1 strips the surrounding pair, so a string of
    // two quotes becomes empty, and 0 keeps them as text.
    EXPECT_STREQ("", cfs_build_string(1, "\"\"", 1));
    EXPECT_STREQ("ab", cfs_build_string(0, "\"ab\"", 1));
    EXPECT_STREQ("\"ab\"", cfs_build_string(1, "\"ab\"", 0));
    // A null item makes the list but adds nothing.
    list_t *list = cfs_build_add_to_list(1, nullptr, nullptr);
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(0, list_length(list));

    tbs_uuid_t view{};
    view.node[0] = 9;
    cfs_t *cfs = cfs_build_cfs(&view);
    ASSERT_NE(nullptr, cfs);
    EXPECT_EQ(0, memcmp(&view, &cfs->view_uuid, sizeof view));
    cfs_rule_t *a = cfs_build_strm_rule(), *b = cfs_build_end_strm_rule();
    list_append(cfs->build_list, a);
    list_append(cfs->build_list, b);
    // Both rules wait on build_list, and the refusal leaves them there for the next call.
    EXPECT_EQ(TBS_ST_ERROR, cfs_build_rules(cfs, 1)); // more rules than slots
    // Slot 0 stays null because rules are numbered from 1, so two rules need 3 slots; b lands in
    // slot 2 and gets num 2.
    ASSERT_EQ(0, cfs_build_rules(cfs, 3));
    EXPECT_EQ(nullptr, cfs->rules[0]);
    EXPECT_EQ(a, cfs->rules[1]);
    EXPECT_EQ(b, cfs->rules[2]);
    EXPECT_EQ(2u, b->num);
    EXPECT_EQ(nullptr, b->text);

    cfs_t *none = nullptr;
    EXPECT_EQ(0, cfs_free(&none));
    uint32_t cursor = 5;
    EXPECT_EQ(0, cfs_cursor_close(&cursor));
    EXPECT_EQ(0u, cursor);
}
