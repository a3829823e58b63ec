// Command history and command stack: the marker file, lines of processes
// logging at once, the current command's limit, usage data, the stack and
// its text.
#include <regex>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/ks/msg/clp.h"
#include "lib/ks/msg/imsg.h"
#include "tests/support/hostdata_fixture.h"
#include "tests/support/testutil.h"

namespace {

constexpr const char *CHILD_ENV = "CLP_HISTORY_TEST_CHILD";

// Child: logs "<tag> 'i'" for i from 0 to count - 1 ("<tag> <count> <ready
// fd> <go fd>" in CHILD_ENV), after telling it is ready and waiting for go.
int child_main(const char *order)
{
    char tag[64];
    int n = 0, ready = -1, go = -1;
    if (sscanf(order, "%63s %d %d %d", tag, &n, &ready, &go) != 4) return 100;
    char c = 'r';
    if (write(ready, &c, 1) != 1 || read(go, &c, 1) != 1) return 101;
    for (int i = 0; i < n; i++) {
        std::string arg = std::to_string(i);
        char *argv[] = {arg.data(), nullptr};
        if (clp_log_cl_args(tag, 1, argv) != 0) return 1;
    }
    return 0;
}

class ClpHistory : public vlmtest::FreshHostDataTest {
protected:
    void SetUp() override
    {
        vlmtest::FreshHostDataTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_EQ(mkdir((host / "log").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((host / "config").c_str(), 0755), 0);
    }
    void mark() { vlmtest::write_file(host / "config/collect_history", ""); }
    std::string log() { return vlmtest::read_file(host / "log/vellum_history"); }
    bool log_exists() { return access((host / "log/vellum_history").c_str(), F_OK) == 0; }
};

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// The working directory as a regular expression that matches it alone.
std::string cwd_pattern()
{
    char buf[4096];
    std::string out;
    for (const char *p = getcwd(buf, sizeof buf) != nullptr ? buf : ""; *p != '\0'; p++) {
        if (strchr(".[]{}()*+?^$|\\", *p) != nullptr) out += '\\';
        out += *p;
    }
    return out;
}

TEST_F(ClpHistory, NothingIsWrittenWithoutTheMarker)
{
    char a[] = "-all", b[] = "x y";
    char *argv[] = {a, b};
    EXPECT_EQ(clp_log_cl_args("lsview", 2, argv), 0);
    EXPECT_FALSE(log_exists());
    EXPECT_STREQ(clp_get_command(), "lsview '-all' 'x y'");
}

TEST_F(ClpHistory, AHostWithoutHostDataKeepsNoHistoryAndGoesOn)
{
    // No host-data directory at all: logging returns 0 and the process goes on.
    ASSERT_EQ(setenv("VLM_HOSTDATA_DIR", (host / "missing").c_str(), 1), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(clp_log_cl_args("lsview", 0, nullptr), 0);
    EXPECT_EQ(clp_collectdatas("view", "v"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_STREQ(clp_get_command(), "lsview");
}

TEST_F(ClpHistory, TwoProcessesLoggingAtOnceGiveWholeLines)
{
    mark();
    // Both wait until both are ready, then log at the same time.
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t pids[2];
    const char *tags[2] = {"first", "second"};
    for (int i = 0; i < 2; i++) {
        const std::string order = std::string(CHILD_ENV) + "=" + tags[i] + " 100 " + std::to_string(ready[1]) + " " +
                                  std::to_string(go[0]);
        pids[i] = fork();
        ASSERT_GE(pids[i], 0);
        if (pids[i] == 0) {
            setenv("VLM_HOSTDATA_DIR", host.path().c_str(), 1);
            putenv(const_cast<char *>(order.c_str()));
            const std::string self = vlmtest::self_exe();
            execl(self.c_str(), self.c_str(), (char *)nullptr);
            _exit(127);
        }
    }
    char buf[2];
    ASSERT_EQ(read(ready[0], buf, 1), 1);
    ASSERT_EQ(read(ready[0], buf + 1, 1), 1);
    ASSERT_EQ(write(go[1], "gg", 2), 2);
    for (pid_t pid : pids) {
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    }
    for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);

    const std::vector<std::string> lines = lines_of(log());
    ASSERT_EQ(lines.size(), 200u);
    const std::regex line("[0-9]{4}(?::[0-9]{2}){5}\\.[0-9]{3} \\(uid=" + std::to_string(getuid()) +
                          "\\) \\(pid=([0-9]+)\\) (first|second) '([0-9]+)' in " + cwd_pattern() + " ");
    int next[2] = {0, 0};
    std::string pid[2];
    for (const auto &l : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        const int who = m[2] == "first" ? 0 : 1;
        if (pid[who].empty()) pid[who] = m[1];
        EXPECT_EQ(m[1], pid[who]) << l;
        EXPECT_EQ(m[3], std::to_string(next[who]++)) << l; // each process's lines in its order
    }
    EXPECT_EQ(next[0], 100);
    EXPECT_EQ(next[1], 100);
    EXPECT_NE(pid[0], pid[1]);
}

TEST_F(ClpHistory, CurrentCommandKeepsTheArgumentsThatFit)
{
    mark();
    std::vector<std::string> args;
    std::vector<char *> argv;
    for (int i = 0; i < 300; i++) args.push_back(std::string(9, 'a' + i % 26) + std::to_string(i % 10));
    for (auto &a : args) argv.push_back(a.data());
    EXPECT_EQ(clp_log_cl_args("cmd", 300, argv.data()), 0); // the close went well
    // "cmd" and 19 arguments of 13 characters make 250; a 20th would pass 256.
    std::string want = "cmd";
    for (int i = 0; i < 19; i++) want += " '" + args[(size_t)i] + "'";
    EXPECT_EQ(clp_get_command(), want);
    EXPECT_NE(log().find(") " + want + " in "), std::string::npos);

    // A name longer than 256 characters is cut, and no argument follows it.
    const std::string name(300, 'n');
    clp_log_cl_args(name.c_str(), 1, argv.data());
    EXPECT_EQ(clp_get_command(), name.substr(0, 256));

    // A thread of its own starts with no command.
    std::string other;
    std::thread([&] { other = clp_get_command(); }).join();
    EXPECT_EQ(other, "No command");
}

TEST_F(ClpHistory, ApplicationNameIsLoggedWhenTracingAsksForIt)
{
    mark();
    imsg_set_app_name("/usr/bin/quiet");
    EXPECT_FALSE(log_exists());
    imsg_set_trace_verbosity(1);
    imsg_set_trace_subsys("ks/imsg");
    imsg_set_app_name("/usr/bin/traced");
    imsg_set_trace_verbosity(0);
    EXPECT_NE(log().find(") traced in "), std::string::npos) << log();
}

TEST_F(ClpHistory, UsageDataFollowsTheMarkerAsFirstFound)
{
    mark();
    clp_collectdatai("checkouts", 0);
    clp_collectdatai("checkouts", 42);
    clp_collectdatas("view", "my_view");
    clp_collectdata_cleanup();
    const std::vector<std::string> lines = lines_of(log());
    ASSERT_EQ(lines.size(), 3u);
    const std::string stamp = "[0-9]{4}(?::[0-9]{2}){5}\\.[0-9]{3} ";
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(stamp + "checkouts 'checkouts': "))) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(stamp + "checkouts 'checkouts {19}42': "))) << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(stamp + "view 'my_view': "))) << lines[2];

    // The answer was kept: removing the marker is not noticed.
    unlink((host / "config/collect_history").c_str());
    clp_collectdatas("view", "again");
    EXPECT_EQ(lines_of(log()).size(), 4u);
    // Commands look for it every time.
    EXPECT_EQ(clp_log_cl_args("cmd", 0, nullptr), 0);
    EXPECT_EQ(lines_of(log()).size(), 4u);
}

TEST(ClpCommandStack, RecordsTenNamesAndCountsTheRest)
{
    const char *names[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"};
    int counter = -1;
    EXPECT_STREQ(clp_get_cmd_stack(&counter), ""); // nothing pushed yet, but new to this caller
    EXPECT_EQ(clp_get_cmd_stack(&counter), nullptr);

    clp_push_cmd("a");
    clp_push_cmd("b");
    EXPECT_STREQ(clp_get_cmd_stack(&counter), "a:b:");
    EXPECT_EQ(clp_get_cmd_stack(&counter), nullptr);
    clp_pop_cmd();
    clp_pop_cmd();
    EXPECT_STREQ(clp_get_cmd_stack(&counter), "");

    for (const char *n : names) clp_push_cmd(n);
    EXPECT_STREQ(clp_get_cmd_stack(&counter), "a:b:c:d:e:f:g:h:i:j:");
    clp_pop_cmd(); // the eleventh push was not recorded: nothing changes
    EXPECT_EQ(clp_get_cmd_stack(&counter), nullptr);
    clp_pop_cmd();
    EXPECT_STREQ(clp_get_cmd_stack(&counter), "a:b:c:d:e:f:g:h:i:");
    for (int i = 0; i < 11; i++) clp_pop_cmd();
    EXPECT_STREQ(clp_get_cmd_stack(&counter), "");
    clp_push_cmd("z"); // the depth went below zero: pushes still record from the bottom
    EXPECT_STREQ(clp_get_cmd_stack(&counter), "z:");
    clp_pop_cmd();
}

TEST(ClpCommandStack, TextThatWouldReachItsLimitIsAnInternalError)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static const std::string name(30, 'n');
    EXPECT_EXIT(
        {
            for (int i = 0; i < 9; i++) clp_push_cmd(name.c_str()); // 9 x 31 = 279 characters
            int counter = -1;
            clp_get_cmd_stack(&counter);
            exit(0);
        },
        ::testing::KilledBySignal(SIGABRT),
        "PFM_ASSERT:\\(ptr < CLP_MAX_STACK_STRING\\) failed: 'lib/ks/msg/clp_history\\.cpp':[0-9]+");
    // Just below the limit is fine: 8 x 31 = 248.
    for (int i = 0; i < 8; i++) clp_push_cmd(name.c_str());
    int counter = -1;
    EXPECT_EQ(strlen(clp_get_cmd_stack(&counter)), 248u);
    for (int i = 0; i < 8; i++) clp_pop_cmd();
}

const vlmtest::ChildMain child_mode(CHILD_ENV, child_main);

} // namespace
