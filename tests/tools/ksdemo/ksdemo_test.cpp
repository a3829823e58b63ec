// The demonstration program driven as a real process: signals and exit
// handlers, assertions, the daemon log and trace switches.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/testutil.h"

namespace {

// A pattern language small enough to read: '#' matches one digit, every other
// character itself.
bool shape_at(const std::string &text, size_t at, const std::string &shape)
{
    // Text beyond the shape is ignored, so this tests a prefix starting at the given offset. A
    // text too short for the shape is a mismatch, which also keeps text[at + i] in range.
    if (at + shape.size() > text.size()) return false;
    for (size_t i = 0; i < shape.size(); i++) {
        char c = text[at + i];
        // The conditional yields true on a mismatch: for '#' when the character is no digit,
        // otherwise when the two characters differ.
        if (shape[i] == '#' ? !(c >= '0' && c <= '9') : c != shape[i]) return false;
    }
    return true;
}

// Splits text into lines (without their newlines).
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        // A last line without a newline runs to the end of the text, and pos then passes the size
        // and ends the loop. "a\nb" and "a\nb\n" both give two lines.
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return out;
}

using vlmtest::tool_path;
using vlmtest::run_program;

// Environment every run gets: no trace switches from the caller.
std::vector<std::string> env(std::vector<std::string> extra = {})
{
    // The blanks come first and a test's own settings follow, so the trace cases count on the
    // later entry for a name taking effect.
    std::vector<std::string> e = {"TRACE_VERBOSITY=", "TRACE_SUBSYS=", "PRINT_SUBSYS=", "PRINT_SUBSYS_OK=",
                                  "VLM_ISO_DATE_FMT=", "TZ=UTC"};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
}

TEST(Ksdemo, SigtermEndsWithStatusFourAfterExitHandlersNewestFirst)
{
    vlmtest::TempDir dir;
    std::string out = dir / "out";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The redirected descriptor survives the exec, so the program's output lands in a file
        // that the parent can read while the child runs.
        freopen(out.c_str(), "w", stdout);
        std::string prog = tool_path("ksdemo");
        // execl passes on the environment of the test process itself; the list from env() plays no
        // part here.
        execl(prog.c_str(), "ksdemo", "--wait", (char *)nullptr);
        // Reached when the exec fails. _exit skips the exit handlers and stdio buffers that the
        // fork copied from the test process.
        _exit(127);
    }
    // Waits up to 500 times 10 ms, about 5 seconds. A signal sent before the program reports that
    // it is waiting could arrive before it is ready for it.
    for (int i = 0; i < 500 && vlmtest::read_file(out).find("waiting") == std::string::npos; i++) usleep(10000);
    ASSERT_NE(vlmtest::read_file(out).find("waiting for a signal"), std::string::npos);
    kill(pid, SIGTERM);
    int st = 0;
    waitpid(pid, &st, 0);
    // Death by the signal itself would fail here; the program has to catch SIGTERM and exit
    // normally.
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 4);
    // Comparing the whole file fixes the order of the handlers and rules out further output.
    EXPECT_EQ(vlmtest::read_file(out), "waiting for a signal\n"
                                       "exit handler second ran (status 4)\n"
                                       "exit handler first ran (status 4)\n");
}

TEST(Ksdemo, FailedAssertionPrintsLineAndAborts)
{
    auto r = run_program({tool_path("ksdemo"), "--assert"}, env());
    // 134 is 128 + 6, the shell's way of writing death by SIGABRT.
    EXPECT_EQ(r.status, 134);
    const std::string want = "ksdemo: Error: PFM_ASSERT:(two == 3) failed: 'tools/ksdemo/ksdemo.cpp':";
    ASSERT_EQ(r.err.compare(0, want.size(), want), 0) << r.err;
    // Steps over the source line number, so that edits moving the assertion in ksdemo.cpp do not
    // break the test. At least one digit and then a bare newline must remain.
    size_t i = want.size();
    while (i < r.err.size() && r.err[i] >= '0' && r.err[i] <= '9') i++;
    EXPECT_GT(i, want.size());
    EXPECT_EQ(r.err.substr(i), "\n");
}

TEST(Ksdemo, TraceSwitches)
{
    // Output needs both a verbosity and a matching subsystem. The list is split at colons, "*"
    // matches the program, and the mere prefix "ks" does not.
    struct {
        std::vector<std::string> vars;
        int lines;
    } cases[] = {
        {{}, 0},
        {{"TRACE_SUBSYS=ksdemo"}, 0},
        {{"TRACE_VERBOSITY=2"}, 0},
        {{"TRACE_VERBOSITY=1", "TRACE_SUBSYS=ksdemo"}, 1},
        {{"TRACE_VERBOSITY=2", "TRACE_SUBSYS=other:ksdemo"}, 2},
        {{"TRACE_VERBOSITY=2", "TRACE_SUBSYS=*"}, 2},
        {{"TRACE_VERBOSITY=2", "TRACE_SUBSYS=ks"}, 0},
    };
    auto trace_lines = [](const std::string &err, const std::string &who) {
        int n = 0;
        for (const std::string &l : lines_of(err)) {
            const std::string head = ">>> ##:##:##.### (" + who + "): trace point at level ";
            // One character, the level digit, may follow the head. EXPECT is used because ASSERT
            // cannot return from a lambda that yields a value.
            EXPECT_TRUE(shape_at(l, 0, head) && l.size() == head.size() + 1) << l;
            n++;
        }
        return n;
    };
    for (auto &c : cases) {
        std::vector<std::string> vars = c.vars;
        // With this switch the name in parentheses is "ksdemo/ksdemo"; the run without it, after
        // the loop, expects plain "ksdemo".
        vars.push_back("PRINT_SUBSYS=1");
        auto r = run_program({tool_path("ksdemo"), "--trace"}, env(vars));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(trace_lines(r.err, "ksdemo/ksdemo"), c.lines) << r.err;
    }
    auto plain = run_program({tool_path("ksdemo"), "--trace"}, env({"TRACE_VERBOSITY=1", "TRACE_SUBSYS=ksdemo"}));
    EXPECT_EQ(trace_lines(plain.err, "ksdemo"), 1) << plain.err;
}

TEST(Ksdemo, DaemonLogLinesAndMode)
{
    vlmtest::TempDir dir;
    std::string log = dir / "view_log";
    auto r = run_program({tool_path("ksdemo"), "--daemon-log", log}, env());
    ASSERT_EQ(r.status, 0) << r.err;
    std::string text = vlmtest::read_file(log);
    std::vector<std::string> lines = lines_of(text);
    const std::string stamp = "####-##-##T##:##:##.######Z ";
    for (const std::string &l : lines) EXPECT_TRUE(shape_at(l, 0, stamp)) << l;
    std::vector<std::string> bodies;
    // A line shorter than the stamp is kept whole, since substr would throw for a start beyond its
    // end.
    for (const std::string &l : lines) bodies.push_back(l.size() > stamp.size() ? l.substr(stamp.size()) : l);
    // Each text must equal a complete line body, but the order of the lines is left open.
    for (const char *want : {"ksdemo: Ok: daemon log message number 1", "ksdemo: Error: something went wrong: nothing really",
                             "ksdemo: Ok: plain output line", "ksdemo: Error: plain error line",
                             "ksdemo: Ok: daemon log message number 2"})
        EXPECT_NE(std::find(bodies.begin(), bodies.end(), want), bodies.end()) << want << "\n" << text;
    struct stat st;
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(Ksdemo, DaemonCaptureLosesNothingWhenPipeFills)
{
    vlmtest::TempDir dir;
    std::string log = dir / "log";
    // A million bytes is far more than the 64 KiB a Linux pipe holds by default, so the writer has
    // to wait for the reader many times.
    auto r = run_program({tool_path("ksdemo"), "--daemon-log", log, "--flood", "1000000"}, env());
    ASSERT_EQ(r.status, 0) << r.err;
    std::string text = vlmtest::read_file(log);
    // 10000 numbered lines of 100 bytes, each once and in order
    size_t pos = 0;
    for (int i = 0; i < 10000; i++) {
        char num[16];
        snprintf(num, sizeof num, "Ok: %08d", i);
        size_t at = text.find(num, pos);
        ASSERT_NE(at, std::string::npos) << "line " << i << " lost";
        // The next search starts behind this match, so a number that turns up too early in the log
        // does not count.
        pos = at + 1;
    }
}

TEST(Ksdemo, DaemonLogRefusesSymbolicLink)
{
    vlmtest::TempDir dir;
    std::string target = dir / "target";
    std::string link = dir / "link";
    vlmtest::write_file(target, "");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    auto r = run_program({tool_path("ksdemo"), "--daemon-log", link}, env());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("pathname must not be a symbolic link"), std::string::npos) << r.err;
    // The target must still be empty: the refusal has to come before anything is written through
    // the link.
    EXPECT_EQ(vlmtest::read_file(target), "");
}

} // namespace
