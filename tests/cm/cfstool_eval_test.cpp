// Rule evaluation against a repository: testbin/cfstool opens a replica served
// by the repository test double (found through the registry and broker
// records the double writes) and walks a spec's rules for one element. Each
// case gives the rules, the element and the caller's flags, and expects the
// outcome of every rule tried and exactly the repository calls it needed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/cm/cm_test.h"
#include "tests/support/repotestd.h"
#include "tests/support/testutil.h"

namespace {

using namespace cmtest;

// Runs the cfstool program once for each case and compares the lines it prints, its closing status
// and the calls logged by the repository server. The small string functions compose the replica
// and the spec as text, the Case tables hold the expectations, and run_case starts a server,
// writes the spec, runs the tool and checks the outcome. In an expected line the number after
// "match" is the result kind, and the last one is the version or link chosen, or 0. The lists of
// calls are compared exactly, so an extra, missing or reordered call fails a case.
const std::string REPLICA = "11111111.22223333.4444.55:55:55:55:55:55";
// A repository other than FAMILY, for the bound rule and the record entry that must not apply to
// the replica.
const std::string OTHER_VOB = "99999999.bbbbcccc.dddd.ee:ee:ee:ee:ee:ee";
const std::string OTHER_VIEW = "87654321.9abcdef0.1234.56:78:9a:bc:de:f0";

// n goes into the last two bytes, high byte first: oid(33) ends in 00:21 and oid(120) in 00:78.
// Numbers up to 65535 keep the fixed width.
std::string oid(int n)
{
    char buf[64];
    snprintf(buf, sizeof buf, "00000000.00000000.0000.00:00:00:00:%02x:%02x", n >> 8, n & 0xff);
    return buf;
}

// Types 100-120; file element 10 (type text_file) with versions 30-32 on
// main (mtimes 1000, 2000, 3000; 31 labelled REL1) and 33 on dev (2500);
// directory element 11 (type directory) checked out by VIEW at version 41;
// directory element 12, not checked out; link 50. File element 10 is
// checked out, but by another view.
std::string fixture()
{
    std::string f = "replica alpha uuid=" + REPLICA + " family=" + FAMILY + " tag=/vobs/alpha stg=stg\n";
    // The mtypes 13, 14 and 20 are those of element types, branch types and label types. The
    // eltype, type and labels fields further down refer to these objects by number.
    const struct {
        int dbid;
        int mtype;
        const char *name;
    } objs[] = {{100, 13, "text_file"}, {101, 13, "directory"}, {110, 14, "main"}, {111, 14, "dev"}, {120, 20, "REL1"}};
    for (const auto &o : objs)
        f += "obj " + std::to_string(o.dbid) + " mtype=" + std::to_string(o.mtype) + " oid=" + oid(o.dbid) +
             " name=" + o.name + "\n";
    f += "elem 10 mtype=5 oid=" + oid(10) + " main=20 eltype=100\n";
    f += "elem 11 mtype=2 oid=" + oid(11) + " main=21 eltype=101\n";
    f += "elem 12 mtype=2 oid=" + oid(12) + " main=23 eltype=101\n";
    f += "branch 20 oid=" + oid(20) + " elem=10 type=110\n";
    f += "branch 21 oid=" + oid(21) + " elem=11 type=110\n";
    f += "branch 22 oid=" + oid(22) + " elem=10 type=111 parent=20\n";
    f += "branch 23 oid=" + oid(23) + " elem=12 type=110\n";
    // The times on main lie 1000 apart, so a limit between two of them singles out one version:
    // 2500 gives 31, 1500 gives 30, and 500 gives none.
    f += "ver 30 oid=" + oid(30) + " branch=20 num=0 mtime=1000\n";
    f += "ver 31 oid=" + oid(31) + " branch=20 num=1 mtime=2000 labels=120\n";
    f += "ver 32 oid=" + oid(32) + " branch=20 num=2 mtime=3000\n";
    f += "ver 33 oid=" + oid(33) + " branch=22 num=0 mtime=2500\n";
    f += "ver 40 oid=" + oid(40) + " branch=21 num=0 mtype=8 mtime=1000\n";
    f += "ver 41 oid=" + oid(41) + " branch=21 num=1 mtype=8 mtime=5000\n";
    f += "ver 42 oid=" + oid(42) + " branch=23 num=0 mtype=8 mtime=1000\n";
    f += "slink 50 oid=" + oid(50) + " text=target\n";
    f += "ckout 11 branch=21 ver=41 view=" + VIEW + "\n";
    f += "ckout 10 branch=20 ver=32 view=" + OTHER_VIEW + "\n";
    return f;
}

// Rules of the cases.
std::string any(int n, const std::string &sel, const std::string &nums = PLAIN, const std::string &texts = NO_TEXTS)
{
    // The unbound "*" keeps the path out of the decision, so the outcome depends on the selector,
    // the numbers and the texts.
    return elem(n, "*", NUL_OID, 0, nums, texts, sel);
}
// NONE and ERROR count as matches, with the result kinds 4 and 5, which makes them fit to end a
// walk. CKOUT carries an empty value, written "0:".
const std::string NONE = "14", ERROR = "15", CKOUT = "5 0:";
// Strings in a spec are preceded by their length: version("branch:main:last") gives "1
// 16:branch:main:last".
std::string version(const std::string &text) { return "1 " + std::to_string(text.size()) + ":" + text; }
// Writes a -config selector followed by the entries of its record. They are numbered from 1
// because the line with 0 in that place ends them: for rule 1 the first starts "1 0 1 7:src/a.c"
// and the last line is "1 0 0". That line has no newline, like the other selectors passed to elem.
std::string config(int n, const std::vector<std::string> &entries)
{
    std::string s = "7 4:crec\n";
    int seq = 0;
    for (const std::string &e : entries)
        s += std::to_string(n) + " 0 " + std::to_string(++seq) + " " + e + "\n";
    return s + std::to_string(n) + " 0 0";
}

// count has to equal the number of rules in the rules text. out holds one line for each rule
// tried, up to the first match or failure, so it can have fewer lines than there are rules.
struct Case {
    const char *name;
    std::string rules;
    int count;
    std::vector<std::string> element; // DBID MTYPE PATH [flags]
    std::string out;                  // everything before "status"
    std::vector<int> procs;           // repository calls after contact and registration
    // The last two members have defaults and are mostly left out. A row that sets format has to
    // give fixture_extra as well, as an empty string if need be.
    std::string fixture_extra = "";
    int format = 12;
};

class CfstoolEval : public ::testing::Test {
protected:
    // Directories and server are new for each case, so no log line or injected fault of an earlier
    // case can reach a later one.
    void run_case(const Case &c)
    {
        SCOPED_TRACE(c.name);
        // Declared before repo and so destroyed after it, which keeps the directories in place for
        // as long as the server object exists.
        vlmtest::TempDir dir, host;
        // The name has to agree with stg=stg in the replica line of the fixture.
        ASSERT_EQ(0, mkdir((dir / "stg").c_str(), 0755));
        ASSERT_EQ(0, mkdir((host / "log").c_str(), 0755));
        // Server and tool get the same host data directory, since the tool finds the replica
        // through the records the server writes there.
        const std::vector<std::string> env{"VLM_HOSTDATA_DIR=" + host.path()};
        vlmtest::RepoTestd repo(dir.path(), fixture() + c.fixture_extra, env);
        vlmtest::write_file(dir / "spec", spec(c.format, c.count, c.rules));
        std::vector<std::string> args{vlmtest::tool_path("cfstool"), "eval", dir / "spec", REPLICA};
        args.insert(args.end(), c.element.begin(), c.element.end());
        const auto r = vlmtest::run_program(args, env);
        EXPECT_FALSE(r.signaled) << r.err;
        // UndefinedBehaviorSanitizer reports with these words and by default lets the program go
        // on, so the exit alone would not show it.
        EXPECT_EQ(std::string::npos, r.err.find("runtime error")) << r.err;
        // Searched from the end, because a failed rule prints "status " in its own line before the
        // closing one; a forward search would cut the output there.
        const size_t end = r.out.rfind("status ");
        ASSERT_NE(std::string::npos, end) << r.out << r.err;
        EXPECT_EQ(c.out, r.out.substr(0, end)) << r.err;
        // A failed evaluation ends the walk with its status.
        const size_t failed = c.out.rfind(": status ");
        // ": status " is 9 characters long, so from "rule 1 kind 1 info 0x700: status 1001" the
        // text "1001" and its newline remain, and the closing line has to repeat them.
        const std::string status = failed == std::string::npos ? "0\n" : c.out.substr(failed + 9);
        EXPECT_EQ("status " + status, r.out.substr(end)) << r.err;
        // The log holds the open (contact, registration), then what the rules asked.
        std::vector<int> procs;
        for (const std::string &line : repo.log_lines()) {
            int seq = 0, proc = 0;
            // Calls 1 and 58 are the contact and the registration made by the open, and leaving
            // them out lets a case with no calls of its own expect an empty list. Lines without
            // both a sequence number and a proc are passed over.
            if (sscanf(line.c_str(), "%d proc=%d", &seq, &proc) == 2 && proc != 1 && proc != 58)
                procs.push_back(proc);
        }
        EXPECT_EQ(c.procs, procs) << repo.log();
        // repo ends with this function, so its log is saved for tests that look at the fields of a
        // request. A case that expects no calls leaves the earlier log in place.
        if (!c.procs.empty())
            last_log = repo.log();
    }
    std::string last_log;
};

} // namespace

TEST_F(CfstoolEval, PatternsAndFilters)
{
    // The number after the family is the length of the repository's path with its closing slash:
    // 12 for "/vobs/alpha/", 11 for "/vobs/beta/".
    const std::string bound_star = elem(1, "/vobs/alpha/*", FAMILY, 12, PLAIN, NO_TEXTS, NONE);
    const std::string other_vob = elem(1, "/vobs/beta/*", OTHER_VOB, 11, PLAIN, NO_TEXTS, NONE);
    // Takes whatever falls through rule 1. Its kind 5 differs from the 4 of rule 1, so the output
    // shows which of them decided.
    const std::string error2 = elem(2, "...", NUL_OID, 0, PLAIN, NO_TEXTS, ERROR);
    // The first number limits a rule to files and the second to directories.
    const std::string file_dir = any(1, NONE, "1 0 0 0 0 0 0 0") + any(2, ERROR, "0 1 0 0 0 0 0 0");
    const std::string dir_only = any(1, ERROR, "0 1 0 0 0 0 0 0") + any(2, NONE);
    const std::string dots = elem(1, ".../a.c", NUL_OID, 0, PLAIN, NO_TEXTS, NONE) + error2;
    const std::string dots_bound = elem(1, "/vobs/alpha/.../a.c", FAMILY, 12, PLAIN, NO_TEXTS, NONE) + error2;
    // A walk stops at the first match, so rule 2 is printed just where rule 1 did not match. Scope
    // and file or directory filters are decided without the repository. A -type filter, the third
    // number, has to look up the element's type and costs calls 34 and 32 whether it matches or
    // not. A link is passed over by NONE but taken by a version selector, with its own number 50
    // as the result.
    const Case cases[] = {
        {"unbound * matches the root", any(1, NONE), 1, {"11", "2", ""},
         "rule 1 kind 1 info 0x300: match 4 0 0 0 0 0 0 0\n", {}},
        {"bound * skips the root", bound_star + error2, 2, {"11", "2", ""},
         "rule 1 kind 1 info 0x302: no match 0 0 0 0 0 0 0 0\nrule 2 kind 1 info 0x300: match 5 0 0 0 0 0 0 0\n", {}},
        {"bound * covers what is in the root", bound_star + error2, 2, {"11", "2", "d"},
         "rule 1 kind 1 info 0x302: match 4 0 0 0 0 0 0 0\n", {}},
        {"bound to another repository", other_vob + error2, 2, {"10", "5", "a.c"},
         "rule 1 kind 1 info 0x302: no match 0 0 0 0 0 0 0 0\nrule 2 kind 1 info 0x300: match 5 0 0 0 0 0 0 0\n", {}},
        {"unbound pattern at any depth", elem(1, "src/*.c", NUL_OID, 0, PLAIN, NO_TEXTS, NONE), 1,
         {"10", "5", "lib/src/a.c"}, "rule 1 kind 1 info 0x302: match 4 0 0 0 0 0 0 0\n", {}},
        {"file-only rule, file", file_dir, 2, {"10", "5", "a"}, "rule 1 kind 1 info 0x300: match 4 0 0 0 0 0 0 0\n", {}},
        {"file-only rule, directory", file_dir, 2, {"11", "2", "d"},
         "rule 1 kind 1 info 0x300: no match 0 0 0 0 0 0 0 0\nrule 2 kind 1 info 0x300: match 5 0 0 0 0 0 0 0\n", {}},
        {"directory-only rule, file", dir_only, 2, {"10", "5", "a"},
         "rule 1 kind 1 info 0x300: no match 0 0 0 0 0 0 0 0\nrule 2 kind 1 info 0x300: match 4 0 0 0 0 0 0 0\n", {}},
        {"\"...\" prefix, at the top", dots, 2, {"10", "5", "a.c"}, "rule 1 kind 1 info 0x302: match 4 0 0 0 0 0 0 0\n", {}},
        {"\"...\" prefix, deep", dots, 2, {"10", "5", "x/y/a.c"},
         "rule 1 kind 1 info 0x302: match 4 0 0 0 0 0 0 0\n", {}},
        {"\"...\" prefix, another name", dots, 2, {"10", "5", "x/ba.c"},
         "rule 1 kind 1 info 0x302: no match 0 0 0 0 0 0 0 0\nrule 2 kind 1 info 0x300: match 5 0 0 0 0 0 0 0\n", {}},
        {"bound \"...\" below the root", dots_bound, 2, {"10", "5", "x/a.c"},
         "rule 1 kind 1 info 0x302: match 4 0 0 0 0 0 0 0\n", {}},
        {"a link selects itself", any(1, NONE) + any(2, version("branch:main:last")), 2, {"50", "7", "l"},
         "rule 1 kind 1 info 0x300: no match 0 0 0 0 0 0 0 0\nrule 2 kind 1 info 0x300: match 1 0 0 0 0 0 0 50\n", {}},
        {"-type same", any(1, NONE, "0 0 1 0 0 0 0 0", "9:text_file 0: 0:") + any(2, ERROR), 2, {"10", "5", "a"},
         "rule 1 kind 1 info 0x300: match 4 0 0 0 0 0 0 0\n", {34, 32}},
        {"-type other", any(1, NONE, "0 0 1 0 0 0 0 0", "9:text_file 0: 0:") + any(2, ERROR), 2, {"11", "2", "d"},
         "rule 1 kind 1 info 0x300: no match 0 0 0 0 0 0 0 0\nrule 2 kind 1 info 0x300: match 5 0 0 0 0 0 0 0\n",
         {34, 32}},
    };
    for (const Case &c : cases)
        run_case(c);
}

TEST_F(CfstoolEval, CheckedOutSelections)
{
    const std::string rules = any(1, CKOUT) + any(2, NONE);
    const std::string no_then_none =
        "rule 1 kind 1 info 0x700: no match 0 0 0 0 0 0 0 0\nrule 2 kind 1 info 0x300: match 4 0 0 0 0 0 0 0\n";
    // For a file the caller's flag gives the answer, with kind 2, no version and no call. For a
    // directory the repository is asked with call 67, and the result is the checked-out version,
    // 41, with kind 1. -frozen makes the rule fail for both before anything is asked. When the
    // query fails, the walk ends and rule 2 is not tried.
    const Case cases[] = {
        {"file checked out in the view", rules, 2, {"10", "5", "a", "-checkedout"},
         "rule 1 kind 1 info 0x700: match 2 0 1 0 0 0 0 0\n", {}},
        {"file not checked out in the view", rules, 2, {"10", "5", "a"}, no_then_none, {}},
        {"file checked out, frozen", rules, 2, {"10", "5", "a", "-checkedout", "-frozen"}, no_then_none, {}},
        {"directory checked out by the view", rules, 2, {"11", "2", "d"},
         "rule 1 kind 1 info 0x700: match 1 0 1 0 0 0 0 41\n", {67}},
        {"directory not checked out", rules, 2, {"12", "2", "e"}, no_then_none, {67}},
        {"directory checked out, frozen", rules, 2, {"11", "2", "d", "-frozen"}, no_then_none, {}},
        {"checkout query fails", rules, 2, {"11", "2", "d"}, "rule 1 kind 1 info 0x700: status 1001\n", {67},
         "fault proc=67 status=1001\n"},
    };
    for (const Case &c : cases)
        run_case(c);
}

TEST_F(CfstoolEval, VersionSelectorsAndTimes)
{
    const std::string last = version("branch:main:last");
    // A rule with its own time (the fifth number): 1500.
    const std::string own_time = any(1, last, "0 0 0 0 1500 0 0 0");
    // The seventh number of a result is 1 when the caller's limit changed the outcome: 2500 turns
    // 32 into 31, and 500 leaves nothing, so it is set even without a match. At 9000.5 the newest
    // version is chosen anyway and it stays 0, as it does when the rule's own time of 1500
    // replaces the limit and gives 30. A failed call 47 comes out as status 1025, not as the 1001
    // that the server returned.
    const Case cases[] = {
        {"no limit", any(1, last), 1, {"10", "5", "a"}, "rule 1 kind 1 info 0x300: match 1 0 0 0 0 0 0 32\n", {47}},
        {"caller's limit decides", any(1, last), 1, {"10", "5", "a", "-limit", "2500.0"},
         "rule 1 kind 1 info 0x300: match 1 0 0 0 0 0 1 31\n", {47}},
        {"caller's limit after every version", any(1, last), 1, {"10", "5", "a", "-limit", "9000.5"},
         "rule 1 kind 1 info 0x300: match 1 0 0 0 0 0 0 32\n", {47}},
        {"the rule's own time beats the limit", own_time, 1, {"10", "5", "a", "-limit", "2500.0"},
         "rule 1 kind 1 info 0x300: match 1 0 0 0 0 0 0 30\n", {47}},
        {"nothing before the limit", any(1, last) + any(2, NONE), 2, {"10", "5", "a", "-limit", "500.0"},
         "rule 1 kind 1 info 0x300: no match 0 0 0 0 0 0 1 0\nrule 2 kind 1 info 0x300: match 4 0 0 0 0 0 0 0\n",
         {47}},
        {"label", any(1, version("label:REL1")), 1, {"10", "5", "a"},
         "rule 1 kind 1 info 0x300: match 1 0 0 0 0 0 0 31\n", {47}},
        {"no such branch", any(1, version("branch:dev:last")) + any(2, NONE), 2, {"11", "2", "d"},
         "rule 1 kind 1 info 0x300: no match 0 0 0 0 0 0 0 0\nrule 2 kind 1 info 0x300: match 4 0 0 0 0 0 0 0\n",
         {47}},
        {"repository fails", any(1, last), 1, {"10", "5", "a"}, "rule 1 kind 1 info 0x300: status 1025\n", {47},
         "fault proc=47 status=1001\n"},
    };
    for (const Case &c : cases)
        run_case(c);
}

TEST_F(CfstoolEval, ConfigRecordsNoneErrorAndFlags)
{
    // The same path in another repository comes first: only this one's counts.
    const std::string cr = elem(1, "...", NUL_OID, 0, PLAIN, NO_TEXTS,
                                config(1, {"7:src/a.c " + OTHER_VOB + " " + oid(30), "7:src/a.c " + FAMILY + " " + oid(33),
                                           "0: " + FAMILY + " " + oid(40)}));
    // The sixth number is nocheckout and the eighth is extra. The branch type "dev" accounts for
    // the third 1 in the result, although the seventh number is 0.
    const std::string flags12 = any(1, NONE, "0 0 0 0 0 1 0 1", "0: 3:dev 0:");
    // A rule of format 11 has seven numbers. Without the eighth, extra stays 0, the fifth number
    // of the result.
    const std::string flags11 = elem(1, "*", NUL_OID, 0, "0 0 0 0 0 1 0", "0: 3:dev 0:", NONE);
    // A path found in the record costs call 38, which turns the recorded id into the version's
    // number: oid(33) becomes 33. The root is looked up under the empty path. A path that is not
    // in the record is settled without a call.
    const Case cases[] = {
        {"-config found", cr + any(2, NONE), 2, {"10", "5", "src/a.c"},
         "rule 1 kind 1 info 0x2: match 1 0 0 0 0 0 0 33\n", {38}},
        {"-config for the root", cr, 1, {"11", "2", ""}, "rule 1 kind 1 info 0x2: match 1 0 0 0 0 0 0 40\n", {38}},
        {"-config not found", cr + any(2, NONE), 2, {"10", "5", "src/b.c"},
         "rule 1 kind 1 info 0x2: no match 0 0 0 0 0 0 0 0\nrule 2 kind 1 info 0x300: match 4 0 0 0 0 0 0 0\n", {}},
        {"-none", any(1, NONE), 1, {"10", "5", "a"}, "rule 1 kind 1 info 0x300: match 4 0 0 0 0 0 0 0\n", {}},
        {"-error", any(1, ERROR), 1, {"10", "5", "a"}, "rule 1 kind 1 info 0x300: match 5 0 0 0 0 0 0 0\n", {}},
        {"flags of format 12", flags12, 1, {"10", "5", "a"}, "rule 1 kind 1 info 0x300: match 4 0 0 1 1 1 0 0\n", {}},
        {"flags of format 11", flags11, 1, {"10", "5", "a"}, "rule 1 kind 1 info 0x300: match 4 0 0 1 0 1 0 0\n", {},
         "", 11},
    };
    for (const Case &c : cases)
        run_case(c);
}

TEST_F(CfstoolEval, RequestsCarryTheTimeTheRuleResolvedAt)
{
    // The limit of 2500 is given as well, so the request shows which of the two times is sent: the
    // rule's 1500.
    run_case({"own time", any(1, version("branch:main:last"), "0 0 0 0 1500 0 0 0"), 1,
              {"10", "5", "a", "-limit", "2500.0"}, "rule 1 kind 1 info 0x300: match 1 0 0 0 0 0 0 30\n", {47}});
    EXPECT_NE(std::string::npos, last_log.find(" elem=10 time=1500")) << last_log;
    // The request carries whole seconds. The fraction of 2500.999999 is dropped and not rounded,
    // as 2501 would not be found in the log.
    run_case({"caller's limit", any(1, version("branch:main:last")), 1, {"10", "5", "a", "-limit", "2500.999999"},
              "rule 1 kind 1 info 0x300: match 1 0 0 0 0 0 1 31\n", {47}});
    EXPECT_NE(std::string::npos, last_log.find(" elem=10 time=2500")) << last_log;
}
