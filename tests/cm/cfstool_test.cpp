// The config-spec library through its test driver testbin/cfstool, run as a
// process: golden compiled specs of formats 9 to 12 dumped and formatted
// byte for byte, the pseudo-rules and buffer bounds of formatting, identity
// and load rules, and a table of broken files, each refused with its
// messages and no spec (and nothing the sanitizers object to).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/tbs/tbs_status.h"
#include "tests/cm/cm_test.h"
#include "tests/support/testutil.h"

namespace {

using namespace cmtest;

// Each golden format has three files here under one base name, such as f12: f12.compiled_spec is
// the input, f12.dump the expected dump and f12.format the expected rule texts.
const std::string GOLDEN = VLM_CM_GOLDEN_DIR;

// Splits at newlines and drops them, so a final newline adds no empty line and its absence goes
// unnoticed. Empty text gives an empty vector, which callers must rule out before they use the
// first element.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

class Cfstool : public ::testing::Test {
protected:
    // The log directory has to stand before the first run, because error_log() reads from it. A
    // failed ASSERT here keeps the test body from running.
    void SetUp() override { ASSERT_EQ(0, mkdir((host / "log").c_str(), 0755)); }

    // Dates in one zone and one style, internal errors logged under host.
    vlmtest::RunResult run(std::vector<std::string> args, std::vector<std::string> env = {})
    {
        // Both vectors are taken by value, so the program path and the fixed settings are added to
        // copies and a caller can reuse its own.
        args.insert(args.begin(), vlmtest::tool_path("cfstool"));
        env.push_back("TZ=UTC");
        env.push_back("VLM_ISO_DATE_FMT=1");
        env.push_back("VLM_HOSTDATA_DIR=" + host.path());
        return vlmtest::run_program(args, env);
    }
    // Returns the full path, ready to be an argument. Calling it again with the same name reuses
    // that path, as the table of broken files does for each row.
    std::string file(const std::string &name, const std::string &contents)
    {
        vlmtest::write_file(dir / name, contents);
        return dir / name;
    }
    // All runs of one test share the host directory, so a test can look at the log once, after its
    // loop.
    std::string error_log() { return vlmtest::read_file(host / "log/error_log"); }

    vlmtest::TempDir dir, host;
};

// The sanitizers report on standard error, and an undefined behaviour report need not end the
// process, so the exit status alone would not show it. These are EXPECTs: the caller goes on and
// its own checks still report.
void expect_clean(const vlmtest::RunResult &r)
{
    EXPECT_FALSE(r.signaled) << r.err;
    for (const char *bad : {"runtime error", "AddressSanitizer", "LeakSanitizer"})
        EXPECT_EQ(std::string::npos, r.err.find(bad)) << r.err;
}

} // namespace

TEST_F(Cfstool, GoldenDumpsOfEveryFormat)
{
    for (const char *name : {"f9", "f10", "f11", "f12"}) {
        SCOPED_TRACE(name);
        const auto r = run({"dump", GOLDEN + "/" + name + ".compiled_spec"});
        expect_clean(r);
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ("", r.err);
        // The first line names the spec's storage area, which differs from run to run.
        std::vector<std::string> got = lines_of(r.out), want = lines_of(vlmtest::read_file(GOLDEN + "/" + name + ".dump"));
        // Both vectors must have a first line before got[0] is read and the first elements are
        // erased; either would be undefined on an empty vector.
        ASSERT_FALSE(got.empty());
        ASSERT_FALSE(want.empty());
        // rfind with position 0 can match only at the very start, so a result of 0 means the line
        // begins with this prefix.
        EXPECT_EQ(0u, got[0].rfind("area: 0x", 0)) << got[0];
        got.erase(got.begin());
        want.erase(want.begin());
        EXPECT_EQ(want, got);
        // Every line of the output ends with its newline.
        EXPECT_EQ('\n', r.out.back());
    }
}

TEST_F(Cfstool, GoldenRulesInFullAndSelectorForm)
{
    for (const char *name : {"f9", "f10", "f11", "f12"}) {
        for (const std::string &line : lines_of(vlmtest::read_file(GOLDEN + "/" + name + ".format"))) {
            // "<rule> full|selector <text>"
            const size_t a = line.find(' '), b = line.find(' ', a + 1);
            // One check covers both spaces: if the first is missing, a is npos, a + 1 wraps to 0,
            // and the second search finds nothing either.
            ASSERT_NE(std::string::npos, b) << line;
            // For a line such as "13 full load -nocopy /a /b", a is 2 and b is 7, so the rule is
            // "13", the form is the 4 characters "full", and the text is all that follows position
            // 7, spaces included.
            const std::string rule = line.substr(0, a), form = line.substr(a + 1, b - a - 1);
            SCOPED_TRACE(std::string(name) + " " + line);
            std::vector<std::string> args{"format", GOLDEN + "/" + name + ".compiled_spec", rule};
            if (form == "selector")
                args.push_back("-selector");
            const auto r = run(args);
            EXPECT_EQ(0, r.status) << r.err;
            EXPECT_EQ("text: " + line.substr(b + 1) + "\nstatus 0\n", r.out);
        }
    }
}

TEST_F(Cfstool, PseudoRulesAndBufferBounds)
{
    const std::string f12 = GOLDEN + "/f12.compiled_spec";
    // rule 13 is "load -nocopy /a /b": 18 characters and the NUL.
    const struct {
        std::vector<std::string> args;
        std::string out;
        // Only zero or not zero matters in this field, since the tool exits with 1 for each
        // failure here. The number itself is checked through the text in out.
        int status;
        // The two kinds of rule fail differently on a short buffer. CHECKEDOUT needs 10 characters
        // and the NUL, so 11 fits and 10 gives status 1084 with nothing logged; a real rule that
        // does not fit gives 1001 and a logged internal error.
        bool logged; // an internal error is logged
    } cases[] = {
        {{"-3"}, "text: CHECKEDOUT\nstatus 0\n", 0, false},
        {{"-2"}, "text: <rule info unavailable>\nstatus 0\n", 0, false},
        {{"-2", "-selector", "-follow"}, "text: <rule info unavailable>\nstatus 0\n", 0, false},
        {{"-3", "-size", "11"}, "text: CHECKEDOUT\nstatus 0\n", 0, false},
        {{"-3", "-size", "10"}, "status 1084\n", TBS_ST_ENAMETOOLONG, false},
        {{"-2", "-size", "0"}, "status 1084\n", TBS_ST_ENAMETOOLONG, false},
        {{"13", "-size", "19"}, "text: load -nocopy /a /b\nstatus 0\n", 0, false},
        {{"13", "-size", "18"}, "status 1001\n", TBS_ST_ERROR, true},
        {{"13", "-follow"}, "text: load -nocopy /a /b\nstatus 0\n", 0, false},
        {{"0"}, "status 1001\n", TBS_ST_ERROR, true},
        {{"18"}, "status 1001\n", TBS_ST_ERROR, true},
        {{"-1"}, "status 1001\n", TBS_ST_ERROR, true},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args{"format", f12};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args[0] + (c.args.size() > 2 ? " " + c.args[2] : ""));
        const auto r = run(args);
        expect_clean(r);
        EXPECT_EQ(c.out, r.out);
        EXPECT_EQ(c.status == 0 ? 0 : 1, r.status);
        // Compares in both directions: a logged row must show the internal error, and the other
        // rows must not.
        EXPECT_EQ(c.logged, r.err.find("INTERNAL ERROR") != std::string::npos) << r.err;
    }
    EXPECT_NE(std::string::npos, error_log().find("String buffer too small.")) << error_log();
}

TEST_F(Cfstool, IdentityAndLoadRules)
{
    auto r = run({"identity", GOLDEN + "/f12.compiled_spec"});
    EXPECT_EQ("kind: kind\nid: id-one\nversion: 3\nstatus 0\n", r.out);
    // A format 11 spec has no identity to give: the tool answers with a status and exit 1, but
    // prints no message.
    r = run({"identity", GOLDEN + "/f11.compiled_spec"});
    EXPECT_EQ("status 1002\n", r.out);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.err);

    // A load rule without paths is still listed, with nothing after its colon. A spec without load
    // rules is no error and gives the status line alone.
    r = run({"scope", GOLDEN + "/f12.compiled_spec"});
    EXPECT_EQ("rule 13: /a /b\nrule 14:\nstatus 0\n", r.out);
    r = run({"scope", GOLDEN + "/f11.compiled_spec"});
    EXPECT_EQ("status 0\n", r.out);
}

TEST_F(Cfstool, LongestTextLoadsAndEmptySpecLoads)
{
    // The longest text that loads; one character more is refused in the table of broken files. The
    // second rule shows that reading goes on correctly right after the long text.
    const std::string longest(2044, 'y');
    const std::string path = file("long", spec(12, 2, "1 8 0: " + NUL_OID + " 0 2044:" + longest + "\n2 10 0: " +
                                                       NUL_OID + " 0 2:br\n"));
    // The formatted rule takes 9 characters for "end time ", 2044 for the text and one for the
    // NUL, 2054 in all, so the buffer is given ample room.
    auto r = run({"format", path, "1", "-size", "4096"});
    EXPECT_EQ("text: end time " + longest + "\nstatus 0\n", r.out) << r.err;
    r = run({"dump", file("empty", spec(11, 0, ""))});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("num_rules: 0\nstatus 0\n")) << r.out;
}

TEST_F(Cfstool, BrokenFilesAreRefusedWithNoSpec)
{
    const std::string N = NUL_OID;
    // The message quotes only the first 30 characters, "0" to "t". A varied start proves that the
    // quote comes from the beginning of the text; the 2009 letters z fill it up to 2045.
    const std::string long_text = "0123456789abcdefghijklmnopqrstuvwxyz" + std::string(2045 - 36, 'z');
    const std::string trouble = "cfstool: Error: Trouble loading compiled configuration specification.\n";
    // "@" stands for the file's path.
    const std::string read_err = trouble + "cfstool: Error: Unable to read file \"@\": ";
    // The system error text tells the read failures apart: "Invalid argument" for a malformed or
    // missing value, "Numerical result out of range" for a number outside its bounds, such as
    // prefix 4 on the 3-character pattern "...", and "No data available" for a file that ends
    // early. Rows with the trouble line alone were readable but held something unacceptable.
    const struct {
        const char *name;
        std::string contents; // empty: no file at all
        std::string err;      // standard error, exactly; "internal" for a logged internal error
    } cases[] = {
        {"missing", "", trouble + "cfstool: Error: Unable to open file \"@\": No such file or directory.\n"},
        {"format 8", spec(8, 0, ""), "cfstool: Error: Compiled config spec format (8) is older than software (12).\n"},
        {"format 13", spec(13, 0, ""),
         "cfstool: Error: Compiled config spec format (13) is newer than software (12).\n"},
        {"text of 2045", spec(12, 1, "1 8 0: " + N + " 0 2045:" + long_text + "\n"),
         "cfstool: Error: Config spec string \"0123456789abcdefghijklmnopqrst\"... exceeds limit of 2046 bytes.\n" +
             trouble},
        {"required text empty", spec(12, 1, "1 7 0: " + N + " 0 0: 5\n"), read_err + "Invalid argument.\n"},
        {"wrong rule number", spec(12, 2, "1 13 0: " + N + " 0\n3 13 0: " + N + " 0\n"), trouble},
        {"config sequence skips", spec(12, 1, "1 1 3:... " + N + " 0 0 0 0 0 0 0 0 0 0: 0: 0: 7 1:c\n1 0 1 1:a " +
                                                  FAMILY + " " + FAMILY + "\n1 0 3 1:b " + FAMILY + " " + FAMILY +
                                                  "\n1 0 0\n"),
         trouble},
        {"config header of another rule", spec(12, 1, "1 1 3:... " + N + " 0 0 0 0 0 0 0 0 0 0: 0: 0: 7 1:c\n2 0 0\n"),
         trouble},
        {"config header second field", spec(12, 1, "1 1 3:... " + N + " 0 0 0 0 0 0 0 0 0 0: 0: 0: 7 1:c\n1 5 0\n"),
         trouble},
        {"oid does not parse", spec(12, 1, "1 13 0: not-an-oid 0\n"), trouble},
        {"uuid does not parse", "12\nnot-a-uuid\n0\n", trouble},
        {"rule kind 5", spec(12, 1, "1 5 0: " + N + " 0\n"), "internal"},
        {"rule kind 15", spec(12, 1, "1 15 0: " + N + " 0\n"), "internal"},
        {"selector kind 3", spec(12, 1, "1 1 1:* " + N + " 0 0 0 0 0 0 0 0 0 0: 0: 0: 3\n"), "internal"},
        {"selector 2 in format 10",
         spec(10, 1, "1 1 1:* " + N + " 0 0 0 0 0 0 0 0 0: 0: 0: 2 12:/main/LATEST\n"), "internal"},
        {"negative length", spec(12, 1, "1 8 -5:abcde " + N + " 0 0:\n"), read_err + "Numerical result out of range.\n"},
        {"huge rule count", spec(12, 2000000000, "1 13 0: " + N + " 0\n"),
         read_err + "Numerical result out of range.\n"},
        {"negative rule count", spec(12, -1, ""), read_err + "Numerical result out of range.\n"},
        {"prefix beyond the pattern", spec(12, 1, "1 1 3:... " + N + " 4 0 0 0 0 0 0 0 0 0: 0: 0: 14\n"),
         read_err + "Numerical result out of range.\n"},
        {"file ends inside a rule", spec(12, 2, "1 13 0: " + N + " 0\n"), read_err + "No data available.\n"},
        {"file ends inside a text", spec(12, 1, "1 8 0: " + N + " 0 10:abc"), read_err + "No data available.\n"},
        {"number that is not one", spec(12, 1, "1 x 0: " + N + " 0\n"), read_err + "Invalid argument.\n"},
        {"length without its colon", spec(12, 1, "1 8 3abc " + N + " 0 0:\n"), read_err + "Invalid argument.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Nothing in this test creates "absent", so the row with empty contents meets a missing
        // file.
        const std::string path = c.contents.empty() ? dir / "absent" : file("spec", c.contents);
        const auto r = run({"load", path});
        expect_clean(r);
        EXPECT_EQ(1, r.status);
        // The status line must be the whole output, whatever the cause of the refusal.
        EXPECT_EQ("status 1001\n", r.out);
        if (c.err == "internal") {
            // Internal errors are matched in parts, not exactly, and the usual trouble line must
            // not appear with them.
            EXPECT_EQ(0u, r.err.find("cfstool: Error: ")) << r.err;
            EXPECT_NE(std::string::npos, r.err.find("INTERNAL ERROR detected and logged")) << r.err;
            EXPECT_EQ(std::string::npos, r.err.find("Trouble loading")) << r.err;
        } else {
            std::string want = c.err;
            // Each search starts again from the front, so the path put in must not itself contain
            // "@". Messages without the mark are compared as they are.
            for (size_t at; (at = want.find('@')) != std::string::npos;)
                want.replace(at, 1, path);
            EXPECT_EQ(want, r.err);
        }
    }
    EXPECT_NE(std::string::npos, error_log().find("Unexpected error.")) << error_log();
}

TEST_F(Cfstool, ReadFailureTracesWhereItStopped)
{
    const std::string path = file("spec", spec(12, 1, "1 8 -5:abcde " + NUL_OID + " 0 0:\n"));
    // Tracing is switched on for this run only; the byte position appears in the trace, not in the
    // ordinary messages checked above.
    const auto r = run({"load", path}, {"TRACE_VERBOSITY=1", "TRACE_SUBSYS=cm/cfs"});
    EXPECT_EQ(1, r.status);
    // The stream stands after the length's colon.
    const size_t at = std::string("12\n" + VIEW + "\n1\n1 8 -5:").size();
    // The position is 53: 3 bytes for the version line, 41 for the view line, 2 for the count line
    // and 7 for "1 8 -5:". The negative length is thus refused before any of "abcde" is read. The
    // match starts at "): ", which leaves the beginning of the trace line unchecked.
    EXPECT_NE(std::string::npos, r.err.find("): Error at byte " + std::to_string(at) + " of file.\n")) << r.err;
}
