// The systemd units an installation holds, checked by systemd's own
// `systemd-analyze verify` for an instance on a view directory, in the
// build tree and in a tree installed elsewhere (where they name that
// tree's programs); skipped where the tool is missing. And hoistd's
// status on SIGTERM, which its unit counts a success.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/testutil.h"

namespace {

const char *const kAnalyze = "/usr/bin/systemd-analyze";

TEST(ServiceUnits, PassSystemdAnalyzeVerify)
{
    if (access(kAnalyze, X_OK) != 0) GTEST_SKIP() << kAnalyze << " is not installed";
    vlmtest::TempDir prefix;
    const vlmtest::RunResult installed =
        vlmtest::run_program({VLM_CMAKE, "--install", VLM_BIN_DIR "/..", "--prefix", prefix.path()});
    ASSERT_EQ(0, installed.status) << installed.err;
    for (const std::string &tree : {std::string(VLM_BIN_DIR "/.."), prefix.path()}) {
        SCOPED_TRACE(tree);
        const std::string dir = tree + "/lib/systemd/system/";
        // An instance on the view directory /srv/views/my_view, as systemd-escape --path names it.
        const vlmtest::RunResult r = vlmtest::run_program(
            {kAnalyze, "verify", dir + "lensd@srv-views-my_view.service", dir + "hoistd@srv-views-my_view.service"},
            {"SYSTEMD_LOG_COLOR=0"});
        EXPECT_EQ(0, r.status) << r.out << r.err;
        EXPECT_EQ("", r.out + r.err); // warnings (an unknown key, a missing program) are faults too
    }
    // What the units promise: hoistd's SIGTERM status 4 is a success; lensd
    // reloads with SIGHUP, which reopens its log.
    const std::string lensd = vlmtest::read_file(prefix / "lib/systemd/system/lensd@.service");
    const std::string hoistd = vlmtest::read_file(prefix / "lib/systemd/system/hoistd@.service");
    EXPECT_NE(std::string::npos, hoistd.find("\nSuccessExitStatus=4\n")) << hoistd;
    EXPECT_NE(std::string::npos, hoistd.find("\nExecStart=" + prefix.path() + "/bin/hoistd %f\n")) << hoistd;
    EXPECT_NE(std::string::npos, lensd.find("\nExecReload=/bin/kill -HUP $MAINPID\n")) << lensd;
    EXPECT_NE(std::string::npos, lensd.find("\nKillMode=mixed\n")) << lensd;
}

// The status the hoistd unit counts a success is the one hoistd ends with on
// the SIGTERM a service manager stops it with.
TEST(ServiceUnits, HoistdEndsWithTheStatusItsUnitCountsASuccess)
{
    vlmtest::TempDir t;
    const std::string hostdata = t / "hd", view = t / "view";
    ASSERT_EQ(0, mkdir(hostdata.c_str(), 0755));
    const std::vector<std::string> env = {"VLM_HOSTDATA_DIR=" + hostdata};
    ASSERT_EQ(0, vlmtest::run_program({"/bin/sh", VLM_SOURCE_DIR "/scripts/mkview.sh", view, "v"}, env).status);
    int out = -1;
    const pid_t pid = vlmtest::start_program({vlmtest::program_path("hoistd"), "-d", view}, env, t / "err", &out);
    const std::string first = vlmtest::read_lines(out, 1); // its greeting: it serves
    close(out);
    kill(pid, SIGTERM);
    int st = 0;
    ASSERT_EQ(pid, waitpid(pid, &st, 0));
    ASSERT_TRUE(WIFEXITED(st)) << first;
    EXPECT_EQ(4, WEXITSTATUS(st)) << first << vlmtest::read_file(t / "err");
    const std::string unit = vlmtest::read_file(VLM_BIN_DIR "/../lib/systemd/system/hoistd@.service");
    EXPECT_NE(std::string::npos, unit.find("\nSuccessExitStatus=" + std::to_string(WEXITSTATUS(st)) + "\n")) << unit;
}

} // namespace
