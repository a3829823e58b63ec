// The name table of a repository entry: which label and branch types the
// installed config spec names, built against the repository double, and
// which events it makes relevant.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "tests/view/server/lookup/lookup_site.h"

namespace {

using lookuptest::NO_TEXTS;
using lookuptest::NUL_OID;
using lookuptest::PLAIN;

// An element rule of "*" selecting by a version text.
std::string by_text(int n, const std::string &text)
{
    return cmtest::elem(n, "*", NUL_OID, 0, PLAIN, NO_TEXTS, "1 " + std::to_string(text.size()) + ":" + text);
}

// Label types REL1 (dbid 20), REL2 (21, version-map information 77),
// branch types br (30) beside the fixture's main (3).
const std::string TYPES = "obj 20 mtype=20 oid=" + vobtest::oid_text(20) + " name=REL1\n" +
                          "obj 21 mtype=20 oid=" + vobtest::oid_text(21) + " name=REL2 vermap=77\n" +
                          "obj 30 mtype=14 oid=" + vobtest::oid_text(30) + " name=br\n";

using Record = std::tuple<int, vob_dbid_t, std::string>;

class VobNameTable : public lookuptest::LookupSite {
protected:
    std::vector<Record> table() const
    {
        std::vector<Record> out;
        for (const vob_name_rec *r = vob->names; r != nullptr; r = r->next)
            out.emplace_back(r->kind, r->dbid, r->name);
        return out;
    }

    // The names the entry asked the double to resolve (39) from the from-th
    // request on, in order, each with the meta type asked ("20:REL1").
    std::vector<std::string> resolved(size_t from = 0) const
    {
        std::vector<std::string> out;
        const std::vector<std::string> lines = requests(39);
        for (size_t i = from; i < lines.size(); i++) {
            const std::string &l = lines[i];
            const size_t m = l.find(" mtype="), n = l.find(" name=");
            if (m == std::string::npos || n == std::string::npos)
                continue;
            out.push_back(l.substr(m + 7, l.find(' ', m + 1) - m - 7) + ":" +
                          l.substr(n + 6, l.find(' ', n + 1) - n - 6));
        }
        return out;
    }

    // The double's fixture again with more lines (faults), read by a SIGHUP.
    void reload_with(const std::string &lines)
    {
        vlmtest::write_file(repo->fixture_path(), lookuptest::replica_fixture() + TYPES + lines);
        repo->signal(SIGHUP);
        ASSERT_TRUE(repo->wait_log("reload gen=" + std::to_string(++reloads)));
    }

    int reloads = 0;
};

TEST_F(VobNameTable, NewEntryNamesTheSpecsTypesWithBackstopsAndUnknowns)
{
    start(by_text(1, "/main/br/REL1 -mkbranch x") + by_text(2, "REL2") + by_text(3, "nothing") +
              by_text(4, "main/LATEST"),
          4, TYPES);
    // Newest first; "main" is looked up once; REL2's version map adds its backstop first.
    EXPECT_EQ((std::vector<Record>{{VOB_NAME_UNKNOWN, 0, "LATEST"},
                                   {VOB_NAME_UNKNOWN, 0, "nothing"},
                                   {VOB_NAME_LABEL, 21, "REL2"},
                                   {VOB_NAME_LABEL, 77, "BACKSTOP.REL2"},
                                   {VOB_NAME_BRANCH, 3, "main"},
                                   {VOB_NAME_BRANCH, 30, "br"},
                                   {VOB_NAME_LABEL, 20, "REL1"}}),
              table());
    EXPECT_EQ(VOB_RELEVANT_ALL, vob->relevance);
    EXPECT_EQ((std::vector<std::string>{"20:REL1", "20:br", "14:br", "20:main", "14:main", "20:REL2", "20:nothing",
                                        "14:nothing", "20:LATEST", "14:LATEST"}),
              resolved());
    EXPECT_EQ(2u, calls(66)) << "version maps of the label types only";

    // A rescan starts from an empty table and asks again (the old records freed).
    scan_config_spec(vob);
    EXPECT_EQ(7u, table().size());
    EXPECT_EQ(10u, resolved(10).size());
}

TEST_F(VobNameTable, SelectorsSplitIntoComponentsFromTheRight)
{
    const struct {
        const char *text;
        std::vector<std::string> names; // in the order asked
    } cases[] = {
        {"REL1", {"REL1"}},
        {"/main/br/REL1", {"REL1", "br", "main"}},
        {".../br/REL1", {"REL1", "br"}},
        {"./REL1", {"REL1"}},
        {"/", {}},
        {"main/", {"main"}},
        {"br/LATEST\tx y", {"LATEST", "br"}},
    };
    start(by_text(1, "REL1"), 1, TYPES);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        reinstall(by_text(1, c.text), 1);
        vob_names_free(vob);
        const size_t mark = requests(39).size();
        scan_config_spec(vob);
        std::vector<std::string> asked;
        for (const std::string &r : resolved(mark))
            if (asked.empty() || asked.back() != r.substr(3))
                asked.push_back(r.substr(3));
        EXPECT_EQ(c.names, asked);
        EXPECT_EQ(VOB_RELEVANT_ALL, vob->relevance);
    }
}

TEST_F(VobNameTable, ConfigRecordsAndQueriesMakeEveryEventRelevant)
{
    const struct {
        const char *what;
        std::string rules;
        int count;
    } cases[] = {
        {"-config", by_text(1, "REL1") + cmtest::elem(2, "*", NUL_OID, 0, PLAIN, NO_TEXTS, "7 1:c\n2 0 0") +
                        by_text(3, "br"),
         3},
        {"a query", by_text(1, "REL1") + by_text(2, "{lbtype(REL2)}") + by_text(3, "br"), 3},
    };
    start(by_text(1, "REL1"), 1, TYPES);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        reinstall(c.rules, c.count);
        vob_names_free(vob);
        const size_t mark = requests(39).size();
        scan_config_spec(vob);
        EXPECT_EQ(0, vob->relevance);
        // The scan stops there: later rules are not looked at.
        EXPECT_EQ((std::vector<std::string>{"20:REL1"}), resolved(mark));
        const vob_event_t mklabel{0, 1, 1, 0, 0, 200, {}, 3, 200, {}, 99, 19};
        EXPECT_EQ(0, name_is_relevant(&mklabel, vob)) << "the table alone does not decide";
    }

    // No spec at all: nothing to analyse.
    cfs_t *spec = lensd.cfs_handle;
    lensd.cfs_handle = nullptr;
    scan_config_spec(vob);
    lensd.cfs_handle = spec;
    EXPECT_EQ(0, vob->relevance);
    EXPECT_TRUE(table().empty());
}

TEST_F(VobNameTable, LabelAndBranchEventsAreRelevantForNamedTypes)
{
    start(by_text(1, "/br/REL2"), 1, TYPES);
    const struct {
        int op;
        vob_dbid_t aux;
        int relevant;
    } cases[] = {
        {12, 0, 1},  // MKBRANCH of no type
        {12, 30, 1}, // of br
        {12, 3, 0},  // of main, which the spec does not name
        {19, 21, 1}, // MKLABEL REL2
        {19, 77, 1}, // its backstop
        {19, 20, 0}, // REL1 is not named
        {23, 21, 1}, // RMLABEL
        {23, 20, 0},
        {66, 30, 1}, // RENAME
        {66, 20, 0},
        {13, 20, 1}, // CHECKIN: not a label or branch event
        {20, 99, 1},
    };
    for (const auto &c : cases) {
        const vob_event_t ev{0, 1, 1, 0, 0, 200, {}, 3, 200, {}, c.aux, c.op};
        EXPECT_EQ(c.relevant, name_is_relevant(&ev, vob)) << "op " << c.op << " aux " << c.aux;
    }
}

TEST_F(VobNameTable, VersionMapAnswersAndRepositoryFailures)
{
    const struct {
        const char *fault;
        int relevance;
        std::vector<Record> records;
        const char *trace;
    } cases[] = {
        {"", VOB_RELEVANT_ALL, {{VOB_NAME_LABEL, 21, "REL2"}, {VOB_NAME_LABEL, 77, "BACKSTOP.REL2"}},
         "Adding backstop BACKSTOP.REL2 for REL2 to dbid table\n"},
        {"fault proc=66 status=1007 count=1\n", VOB_RELEVANT_ALL, {{VOB_NAME_LABEL, 21, "REL2"}},
         "XREV compat while looking up vermap info\n"},
        {"fault proc=66 status=1002 count=1\n", VOB_RELEVANT_ALL, {{VOB_NAME_LABEL, 21, "REL2"}},
         "REL2 is not a vermap\n"},
        {"fault proc=66 status=1009 count=1\n", VOB_RELEVANT_ALL & ~VOB_RELEVANT_LABELS, {},
         "Error: vob_vermap_get_info returned 1009\n"},
        // The repository failed to say whether it is a label type: labels stay relevant.
        {"fault proc=39 status=1009 count=1\n", VOB_RELEVANT_ALL & ~VOB_RELEVANT_LABELS,
         {{VOB_NAME_UNKNOWN, 0, "REL2"}}, nullptr},
        {"fault proc=39 status=1009 count=2\n", VOB_RELEVANT_ALL & ~(VOB_RELEVANT_LABELS | VOB_RELEVANT_BRANCHES),
         {{VOB_NAME_UNKNOWN, 0, "REL2"}}, nullptr},
    };
    start(by_text(1, "REL2"), 1, TYPES);
    imsg_set_trace_subsys("view");
    imsg_set_trace_verbosity(4);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        if (c.fault[0] != '\0') {
            vob_names_free(vob);
            reload_with(c.fault);
        }
        testing::internal::CaptureStdout();
        scan_config_spec(vob);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.relevance, vob->relevance);
        EXPECT_EQ(c.records, table());
        if (c.trace != nullptr) {
            EXPECT_NE(std::string::npos, out.find(c.trace)) << out;
        }
    }
}

TEST_F(VobNameTable, TraceDumpsTheTable)
{
    start(by_text(1, "/br/REL1"), 1, TYPES + "obj 40 mtype=20 oid=" + vobtest::oid_text(40) + " name=x\n");
    imsg_set_trace_subsys("view");
    imsg_set_trace_verbosity(4);
    testing::internal::CaptureStdout();
    scan_config_spec(vob);
    const vob_event_t ev{0, 1, 1, 0, 0, 200, {}, 3, 200, {}, 30, 12};
    EXPECT_EQ(1, name_is_relevant(&ev, vob));
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string rule(28, '=');
    EXPECT_NE(std::string::npos,
              out.find(rule + "\nThe dbid table (view " + std::to_string(getpid()) + ") for  vob " + vob->name + "\n" +
                       rule + "\n" + "      30  BRANCH  br\n" + "      20  LABEL   REL1\n" + rule + "\n"))
        << out;
    EXPECT_NE(std::string::npos, out.find("found 30 in table for br\n")) << out;
}

} // namespace
