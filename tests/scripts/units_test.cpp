// The systemd units an installation holds, checked by systemd's own
// `systemd-analyze verify` for an instance on a view directory, in the
// build tree and in a tree installed elsewhere (where they name that
// tree's programs). Skipped where the tool is missing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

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

} // namespace
