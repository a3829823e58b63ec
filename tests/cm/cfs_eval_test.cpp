// Rule evaluation in-process, for what needs no repository: the rule
// cursors and their information masks, pattern compilation (once per rule,
// traced), the filters in front of the selectors, internal errors, the rule
// information and a remembered rule's result. The repository side is driven
// through cfstool in cfstool_eval_test.cpp.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "lib/cm/cfs.h"
#include "lib/ks/msg/imsg.h"
#include "tests/cm/cm_test.h"
#include "tests/support/hostdata_fixture.h"
#include "tests/support/testutil.h"

namespace {

using namespace cmtest;


// Evaluates single rules by calling the library with a null repository handle, so no result here
// can come from a replica's data. load writes a compiled spec as text and reads it into cfs; eval
// fills in the arguments the tests do not vary and evaluates one rule by its number. SetUp makes
// the log directory and starts the capture, because the tests look for messages both in the
// captured output and in the error log. A test loads one spec, which TearDown frees.
class CfsEval : public vlmtest::FreshHostDataTest {
protected:
    void SetUp() override
    {
        FreshHostDataTest::SetUp();
        // A skip or fatal failure in the base SetUp returns from that function and not from this
        // one, so it has to be checked before host is used.
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_EQ(0, mkdir((host / "log").c_str(), 0755));
        cap.start();
    }
    void TearDown() override
    {
        // Switched off here as well, because a failed ASSERT in the pattern test returns before
        // that test's own reset, and the setting would carry over to the next test.
        imsg_set_trace_verbosity(0);
        Captured::stop();
        (void)cfs_free(&cfs);
    }
    // Loads a format-12 spec of these rules.
    void load(int count, const std::string &rules)
    {
        vlmtest::write_file(dir / "spec", spec(12, count, rules));
        ASSERT_EQ(0, cfs_load_compiled((dir / "spec").c_str(), &cfs)) << cap.err;
    }
    // Evaluates rule n for an element of the FAMILY repository, no repository at hand.
    int eval(uint32_t n, const char *pname, vob_dbid_t elem = 10, int mtype = 5, int *matched = nullptr,
             cfs_eval_info_t *info = nullptr)
    {
        // Outputs the caller left null go to these locals and are dropped, so a test that wants
        // just the status can write eval(1, "a").
        int m;
        cfs_eval_info_t i;
        tbs_oid_t family;
        EXPECT_EQ(0, tbs_str_to_oid(FAMILY.c_str(), &family));
        return cfs_eval_rule(cfs, n, nullptr, &family, pname, elem, mtype, 0, 0, tbs_timeval_t{0, 0},
                             matched != nullptr ? matched : &m, info != nullptr ? info : &i);
    }
    int count(const std::string &text, const std::string &what) { return (int)vlmtest::count_of(text, what); }
    vlmtest::TempDir dir;
    cfs_t *cfs = nullptr;
    Captured cap;
};

} // namespace

TEST_F(CfsEval, CursorsSkipLoadRulesAndSayWhatEachRuleNeeds)
{
    // Load rules 2 and 8 (kind 11) stand between the others so that cfs_next_rule has to step over
    // them. The path list of a load rule is closed by "0:", so rule 2 holds one path and rule 8
    // none.
    load(9, elem(1, "*", NUL_OID, 0, PLAIN, NO_TEXTS, "1 1:x") +                          // unbound "*"
                "2 11 0: " + NUL_OID + " 0 0 2:/a 0:\n" +                                  // load rule
                elem(3, "/vobs/p/*", FAMILY, 8, PLAIN, NO_TEXTS, "14") +                   // bound "*"
                elem(4, "...", NUL_OID, 0, PLAIN, NO_TEXTS, "5 0:") +                      // "..."
                elem(5, "...", NUL_OID, 0, PLAIN, NO_TEXTS, "7 1:c\n5 0 0") +              // -config wants the path
                elem(6, "src/*.c", NUL_OID, 0, PLAIN, NO_TEXTS, "15") +                    // a pattern
                "7 7 0: " + NUL_OID + " 0 3:now 5\n" +                                      // time rule
                "8 11 0: " + NUL_OID + " 0 1 0:\n" +                                          // load rule
                "9 14 0: " + NUL_OID + " 0\n");                                             // end strm
    // Bit 0x2 says that the path is needed: for the bound scope of rule 3, the pattern of rule 6
    // and the -config selector of rule 5. The unbound "*" and "..." match without it. The
    // checked-out selector of rule 4 adds 0x400 to the usual 0x300, and the rules that select no
    // element have an empty mask.
    const struct {
        uint32_t rule;
        int kind;
        uint32_t info;
    } want[] = {{1, 1, 0x300}, {3, 1, 0x302}, {4, 1, 0x700}, {5, 1, 0x2}, {6, 1, 0x302}, {7, 7, 0}, {9, 14, 0}};
    uint32_t cursor = 0, rule = 0, info = 0;
    int kind = 0;
    for (const auto &w : want) {
        ASSERT_EQ(0, cfs_next_rule(cfs, &cursor, &rule, &kind, &info));
        EXPECT_EQ(w.rule, rule);
        // The cursor is the number of the rule just returned, and the next call goes on from
        // there: after rule 1 it is 1, and the call passes over 2 and returns 3.
        EXPECT_EQ(w.rule, cursor);
        EXPECT_EQ(w.kind, kind);
        EXPECT_EQ(w.info, info) << "rule " << rule;
    }
    // The end of the rules is a success with rule 0, not an error. The cursor goes back to 0 with
    // it, so the scope walk below can start with the same variable.
    ASSERT_EQ(0, cfs_next_rule(cfs, &cursor, &rule, &kind, &info));
    EXPECT_EQ(0u, rule);
    EXPECT_EQ(0u, cursor);
    EXPECT_EQ(0, kind);

    list_t *pnames = nullptr;
    ASSERT_EQ(0, cfs_next_scope_rule(cfs, &cursor, &rule, &pnames));
    EXPECT_EQ(2u, rule);
    EXPECT_EQ(1, list_length(pnames));
    ASSERT_EQ(0, cfs_next_scope_rule(cfs, &cursor, &rule, &pnames));
    EXPECT_EQ(8u, rule);
    EXPECT_EQ(0, list_length(pnames)); // "0:" alone: an empty list
    ASSERT_EQ(0, cfs_next_scope_rule(cfs, &cursor, &rule, &pnames));
    EXPECT_EQ(0u, rule);
    // A null list marks the end, which keeps it apart from the empty list of rule 8.
    EXPECT_EQ(nullptr, pnames);
}

TEST_F(CfsEval, SpecWithoutRulesEndsEveryCursorAtOnce)
{
    load(0, "");
    // The starting values of 9 show that the outputs are written even when there is nothing to
    // return.
    uint32_t cursor = 0, rule = 9, info = 9;
    int kind = 9;
    EXPECT_EQ(0, cfs_next_rule(cfs, &cursor, &rule, &kind, &info));
    EXPECT_EQ(0u, cursor);
    EXPECT_EQ(0u, rule);
    EXPECT_EQ(0, kind);
    // Any non-null value will do, since the test does not follow the pointer; it has to come back
    // null.
    list_t *pnames = reinterpret_cast<list_t *>(&cursor);
    EXPECT_EQ(0, cfs_next_scope_rule(cfs, &cursor, &rule, &pnames));
    EXPECT_EQ(nullptr, pnames);
    EXPECT_EQ(TBS_ST_NOT_FOUND, cfs_get_identity(cfs, 0, nullptr, 0, nullptr, nullptr));
}

TEST_F(CfsEval, PatternsCompileOnceAndMatchAtAnyDepthUnlessBound)
{
    load(6, elem(1, "src/*.c", NUL_OID, 0, PLAIN, NO_TEXTS, "14") +
                elem(2, "/vobs/p/src/*.c", FAMILY, 8, PLAIN, NO_TEXTS, "14") +
                elem(3, "...", NUL_OID, 0, PLAIN, NO_TEXTS, "14") +
                elem(4, ".../x.c", NUL_OID, 0, PLAIN, NO_TEXTS, "14") +
                elem(5, "/vobs/p/lib/a\\.h", FAMILY, 8, PLAIN, NO_TEXTS, "14") +
                elem(6, "...*.h", NUL_OID, 0, PLAIN, NO_TEXTS, "14"));
    // Tracing has to be on before the first evaluation, because a pattern is compiled when its
    // rule is first evaluated and not by the load.
    imsg_set_trace_subsys("cm/cfs");
    imsg_set_trace_verbosity(2);
    // Rule 4 wants a whole path component: "a/b/x.c" matches and "a/bx.c" does not. In rule 6 the
    // dots in front of the "*" are plain text, so "x/...a.h" matches and "x/a.h" does not.
    const struct {
        uint32_t rule;
        const char *pname;
        int matched;
    } cases[] = {
        {1, "src/a.c", 1}, {1, "x/y/src/b.c", 1}, {1, "src/a.h", 0}, {1, "src/a.c/", 1},
        {2, "src/a.c", 1}, {2, "x/src/a.c", 0},
        {3, "", 1},        {3, "any/thing", 1},
        {4, "x.c", 1},     {4, "a/b/x.c", 1}, {4, "a/bx.c", 0},
        {5, "lib/a.h", 1}, {5, "lib/a.hh", 0}, {5, "x/lib/a.h", 0},
        {6, "x/...a.h", 1}, {6, "...a.h", 1}, {6, "x/a.h", 0},
    };
    // A pattern compiled again in a later round would leave a second compile trace. The counts of
    // match traces below are multiples of 3 because of these rounds.
    for (int round = 0; round < 3; round++)
        for (const auto &c : cases) {
            SCOPED_TRACE(std::to_string(c.rule) + " " + c.pname);
            int matched = -1;
            cfs_eval_info_t info;
            ASSERT_EQ(0, eval(c.rule, c.pname, 10, 5, &matched, &info));
            EXPECT_EQ(c.matched, matched);
            // Selector 14 gives CFS_RESULT_NOT_FOUND, which still counts as a match; kind 0 means
            // that the rule did not apply.
            EXPECT_EQ(c.matched ? (uint32_t)CFS_RESULT_NOT_FOUND : 0u, info.kind);
        }
    imsg_set_trace_verbosity(0);
    // One compile trace per compiled rule, whatever followed; "..." needs none.
    EXPECT_EQ(1, count(cap.err, "compiled pattern \".../src/*.c\" for rule 1\n")) << cap.err;
    EXPECT_EQ(1, count(cap.err, "compiled pattern \"src/*.c\" for rule 2\n"));
    EXPECT_EQ(1, count(cap.err, "compiled pattern \".../x.c\" for rule 4\n"));
    EXPECT_EQ(1, count(cap.err, "compiled pattern \"lib/a\\.h\" for rule 5\n"));
    // "..." and then another character is not yet the prefix: it gets one.
    EXPECT_EQ(1, count(cap.err, "compiled pattern \".../...*.h\" for rule 6\n"));
    EXPECT_EQ(5, count(cap.err, "compiled pattern"));
    EXPECT_EQ(3, count(cap.err, "\"" + FAMILY + " x/y/src/b.c\": match rule 1\n"));
    EXPECT_EQ(3, count(cap.err, "\"" + FAMILY + " src/a.h\": no match rule 1\n"));
    EXPECT_EQ(3 * 2, count(cap.err, "applied rule 3\n"));
    // Of the 17 cases 11 match: 3 of rule 1, 1 of rule 2, 2 of rule 3, 2 of rule 4, 1 of rule 5
    // and 2 of rule 6.
    EXPECT_EQ(3 * 11, count(cap.err, "applied rule"));
    EXPECT_EQ(1u, cfs->rules[1]->wild);
    EXPECT_EQ(0u, cfs->rules[5]->wild); // a plain name, compared as such
}

TEST_F(CfsEval, FiltersInFrontOfTheSelector)
{
    load(4, elem(1, "*", NUL_OID, 0, "1 0 0 0 0 0 0 0", NO_TEXTS, "14") +  // file only
                elem(2, "*", NUL_OID, 0, "0 1 0 0 0 1 0 1", "0: 3:dev 0:", "15") + // directory only
                elem(3, "/vobs/p/*", FAMILY, 8, PLAIN, NO_TEXTS, "14") +
                elem(4, "*", NUL_OID, 0, PLAIN, NO_TEXTS, "14"));
    // Types 5 and 2 are a file and a directory element. The last column is the result kind: 4 from
    // selector 14, 5 from selector 15, and 0 when a filter stopped the rule. The error selector of
    // rule 2 is a result like the others, so the call itself still returns 0.
    const struct {
        uint32_t rule;
        const char *pname;
        vob_dbid_t elem;
        int mtype;
        int matched;
        uint32_t kind;
    } cases[] = {
        {1, "a", 10, 5, 1, 4}, {1, "a", 10, 2, 0, 0}, {2, "a", 10, 2, 1, 5}, {2, "a", 10, 5, 0, 0},
        {3, "", 10, 2, 0, 0},  {3, "a", 10, 2, 1, 4}, {4, "", 10, 2, 1, 4},  // a bound "*" skips the root
        {4, "a", 0, 5, 0, 0},                                               // no element
        {4, "a", 10, 7, 0, 0},                                              // a link only by a version selector
        {4, "a", 10, 3, 0, 0},                                              // not an element
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.rule) + " mtype " + std::to_string(c.mtype));
        int matched = -1;
        cfs_eval_info_t info;
        ASSERT_EQ(0, eval(c.rule, c.pname, c.elem, c.mtype, &matched, &info));
        EXPECT_EQ(c.matched, matched);
        EXPECT_EQ(c.kind, info.kind);
    }
    // The rule's flags come with the result: nocheckout, extra, an inherited branch type.
    int matched = 0;
    cfs_eval_info_t info;
    ASSERT_EQ(0, eval(2, "a", 10, 2, &matched, &info));
    // In rule 2 the sixth number sets nocheckout and the eighth sets extra. Its seventh number is
    // 0, so the last of the three ones comes from the branch type "dev".
    const cfs_eval_info_t want{5, 0, 0, 1, 1, 1, 0, 0};
    EXPECT_EQ(0, memcmp(&want, &info, sizeof info));
}

TEST_F(CfsEval, InternalErrorsAndPatternsThatDoNotCompile)
{
    // Rule 1 has a bracket that is not closed. The 1020 characters of rule 2 become 1024 once the
    // prefix is added.
    load(4, elem(1, "[abc", NUL_OID, 0, PLAIN, NO_TEXTS, "14") +
                elem(2, std::string(1020, 'a'), NUL_OID, 0, PLAIN, NO_TEXTS, "14") +
                elem(3, "*", NUL_OID, 0, PLAIN, NO_TEXTS, "5 3:abc") + // CHECKEDOUT with a value
                "4 13 0: " + NUL_OID + " 0\n");
    EXPECT_EQ(TBS_ST_CONFIG_SPEC_ERROR, eval(1, "a"));
    EXPECT_NE(std::string::npos, cap.err.find("Error: Invalid pattern: \".../[abc\".\n")) << cap.err;
    // ".../" makes the source longer than a pattern may be: refused, not cut.
    EXPECT_EQ(TBS_ST_CONFIG_SPEC_ERROR, eval(2, "a"));
    EXPECT_EQ(nullptr, cfs->rules[2]->compiled);
    EXPECT_EQ(TBS_ST_ERROR, eval(3, "a"));
    EXPECT_NE(std::string::npos, vlmtest::read_file(host / "log/error_log").find("Not yet implemented.")) << cap.err;
    // Starts at 1, so the 0 expected below must have been written by the call.
    int matched = 1;
    cfs_eval_info_t info;
    EXPECT_EQ(0, eval(4, "a", 10, 5, &matched, &info)); // not an element rule
    EXPECT_EQ(0, matched);
    // Rules are numbered from 1, so 0 and 5 lie just outside the four of this spec.
    EXPECT_EQ(TBS_ST_ERROR, eval(0, "a"));
    EXPECT_EQ(TBS_ST_ERROR, eval(5, "a"));
}

TEST_F(CfsEval, RuleInformationAndIdentity)
{
    // Longer than the 255 characters that cfs_rule_info hands back. The length written in front of
    // the text in the spec has to be 300 too.
    const std::string brtype(300, 'b');
    load(3, elem(1, "*", NUL_OID, 0, "0 0 0 0 0 1 1 1", "0: 300:" + brtype + " 0:", "14") +
                "2 9 0: " + NUL_OID + " 0 3:dev 0\n" + "3 12 0: " + NUL_OID + " 0 4:kind 2:id 1:x 7\n");
    cfs_rule_info_rec_t rec;
    ASSERT_EQ(0, cfs_rule_info(cfs, 1, &rec));
    EXPECT_EQ(1, rec.kind);
    EXPECT_EQ(1, rec.nocheckout);
    EXPECT_EQ(1, rec.extra);
    EXPECT_EQ(1, rec.mkbranch);
    EXPECT_EQ(std::string(255, 'b'), rec.brtype); // cut to the field
    // rec still holds the values of rule 1, so the zero and the empty string show that the call
    // clears what rule 2 does not set.
    ASSERT_EQ(0, cfs_rule_info(cfs, 2, &rec));
    EXPECT_EQ(9, rec.kind);
    EXPECT_EQ(0, rec.nocheckout);
    EXPECT_STREQ("", rec.brtype);
    EXPECT_EQ(TBS_ST_ERROR, cfs_rule_info(cfs, 0, &rec));
    EXPECT_EQ(TBS_ST_ERROR, cfs_rule_info(cfs, 4, &rec));
    EXPECT_EQ(TBS_ST_ERROR, cfs_rule_info(nullptr, 1, &rec));

    // id holds "id" and its terminator exactly, the smallest buffer that is accepted for it.
    char kind[8], id[3];
    int version = 0;
    ASSERT_EQ(0, cfs_get_identity(cfs, sizeof kind, kind, sizeof id, id, &version));
    EXPECT_STREQ("kind", kind);
    EXPECT_STREQ("id", id);
    EXPECT_EQ(7, version);
    // A null buffer of size 0 leaves that part out, and is not taken for a buffer that is too
    // small.
    EXPECT_EQ(0, cfs_get_identity(cfs, 0, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(TBS_ST_ERROR, cfs_get_identity(cfs, 4, kind, 0, nullptr, nullptr)); // "kind" needs 5
    EXPECT_NE(std::string::npos, vlmtest::read_file(host / "log/error_log").find("String buffer too small."));
}

TEST_F(CfsEval, RememberedRulesWithoutACheckout)
{
    load(2, elem(1, "*", NUL_OID, 0, "0 0 0 0 0 0 0 1", "0: 3:dev 0:", "1 1:x") + "2 13 0: " + NUL_OID + " 0\n");
    // 77 is the version passed in, and it comes back in the last field whenever the rule gives a
    // result. Rule 1 has extra set and a branch type, hence the ones in the fifth and sixth
    // fields; a link under the same rule gets neither.
    const struct {
        int rule;
        int mtype;
        tbs_status_t st;
        cfs_eval_info_t info;
    } cases[] = {
        {0, 5, 0, {1, 0, 0, 0, 0, 0, 0, 77}},   // none recorded: no flags
        {-2, 5, 0, {1, 0, 0, 1, 0, 0, 0, 77}},  // unknown: nocheckout
        {1, 5, 0, {1, 0, 0, 0, 1, 1, 0, 77}},   // the rule's own flags
        {1, 7, 0, {1, 0, 0, 0, 0, 0, 0, 77}},   // a link is its version
        {1, 3, 0, {0, 0, 0, 0, 0, 0, 0, 0}},    // nothing for others
        {2, 5, 0, {0, 0, 0, 0, 0, 0, 0, 0}},    // not an element rule
        {3, 5, TBS_ST_ERROR, {}},
        {-1, 5, TBS_ST_ERROR, {}},
        {-3, 5, TBS_ST_ERROR, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rule);
        int rule_out = 99;
        cfs_eval_info_t info;
        // A byte the call does not write stays 0xff and fails the comparison. This covers the
        // error rows too, which expect info to be cleared.
        memset(&info, 0xff, sizeof info);
        EXPECT_EQ(c.st, cfs_frz_matched_rule_ref_info(cfs, c.rule, nullptr, 10, c.mtype, 77, 0, 0, &rule_out, &info));
        // The rule number comes back in place of the 99 even when it is refused.
        EXPECT_EQ(c.rule, rule_out);
        EXPECT_EQ(0, memcmp(&c.info, &info, sizeof info));
    }
}
