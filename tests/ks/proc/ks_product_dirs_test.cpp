// Product directories, interface switches and library start-up.
//
// The directories and switches are read once per process: CTest runs every
// test in a process of its own, and the cases that need several readings
// run each in a child process.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "lib/ks/file/fileutl.h"
#include "lib/ks/proc/evutl.h"
#include "lib/ks/proc/ks_product.h"
#include "lib/tbs/tbs_product.h"
#include "tests/support/testutil.h"

namespace {

bool fixed_hostdata_present()
{
    for (const char *d : hostdata_dirs)
        if (fileutl_exists(d, 0)) return true;
    return false;
}

class KsProduct : public ::testing::Test {
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        unsetenv("VELLUMHOME");
        unsetenv("NORVIKHOME");
    }
};

TEST_F(KsProduct, DefaultInstallationDirectory)
{
    EXPECT_EXIT(
        {
            char buf[1024];
            bool ok = strcmp(tbs_product_server_dir(buf, "lensexport_12"), "/opt/kestrel/vellum/etc/lensexport_12") == 0;
            ok &= strcmp(tbs_product_common_dir(buf, nullptr), "/opt/kestrel/common") == 0;
            ok &= strcmp(tbs_product_common_dir(buf, "x"), "/opt/kestrel/common/x") == 0;
            ok &= strcmp(ks_product_tool_dir_quoted(buf, "vellumprompt"), "/opt/kestrel/vellum/bin/vellumprompt") == 0;
            ok &= strcmp(tbs_product_ui_uid_dir(buf, nullptr), "/opt/kestrel/vellum/lib/X11/uid") == 0;
            ok &= strcmp(tbs_product_utils_dir(buf, "u"), "/opt/kestrel/vellum/etc/utils/u") == 0;
            ok &= strcmp(tbs_product_ui_config_dir(buf, nullptr), "/opt/kestrel/vellum/config/ui") == 0;
            // Fixed after the first use.
            setenv("VELLUMHOME", "/elsewhere", 1);
            ok &= strcmp(tbs_product_dir(buf, nullptr), "/opt/kestrel/vellum") == 0;
            exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(KsProduct, InstallationDirectoryFromEnvironment)
{
    EXPECT_EXIT(
        {
            setenv("VELLUMHOME", "", 1);
            setenv("NORVIKHOME", "/norvik", 1);
            char buf[1024];
            exit(strcmp(ks_product_tool_dir(buf, nullptr), "/bin") == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            setenv("NORVIKHOME", "/norvik/", 1);
            char buf[1024];
            bool ok = strcmp(tbs_product_library_dir(buf, "libx.so"), "/norvik//lib/libx.so") == 0;
            ok &= strcmp(tbs_product_common_dir(buf, nullptr), "/common") == 0;
            exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            setenv("VELLUMHOME", "rel/inst", 1);
            char buf[1024];
            char cwd[1024];
            if (getcwd(cwd, sizeof cwd) == nullptr) exit(2);
            std::string want = std::string(cwd) + "/rel/common/c";
            exit(tbs_product_common_dir(buf, "c") == want ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // Results are cut at 1023 characters.
    EXPECT_EXIT(
        {
            std::string longdir(1100, 'd');
            setenv("VELLUMHOME", ("/" + longdir).c_str(), 1);
            char buf[1024];
            exit(strlen(tbs_product_config_dir(buf, "x")) == 1023 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(KsProduct, HostDataDirectory)
{
    if (fixed_hostdata_present()) GTEST_SKIP() << "a fixed host-data directory exists here";
    vlmtest::TempDir host;
    setenv("VLM_HOSTDATA_DIR", host.path().c_str(), 1);
    char buf[1024];
    const std::string h = host.path();
    EXPECT_EQ(std::string(ks_hostdata_dir(buf, nullptr, nullptr)), h);
    EXPECT_EQ(std::string(ks_hostdata_dir(buf, nullptr, "log")), h + "/log");
    EXPECT_EQ(std::string(ks_hostdata_dir(buf, "a", "b")), h + "/a/b");
    EXPECT_EQ(std::string(tbs_product_logfile_pn(buf)), h + "/log/error_log");
    EXPECT_EQ(std::string(tbs_product_log_dir(buf, "view_log")), h + "/log/view_log");
    EXPECT_EQ(std::string(tbs_product_cache_dir(buf, nullptr)), h + "/cache");
    EXPECT_EQ(std::string(tbs_product_rgy_dir(buf, nullptr)), h + "/rgy");
    EXPECT_EQ(std::string(tbs_product_host_config_dir(buf, "automount_prefix")), h + "/config/automount_prefix");
    EXPECT_EQ(std::string(ks_host_config_dir(buf, nullptr)), h + "/config");
    EXPECT_EQ(std::string(tbs_product_host_priv_dir(buf, nullptr)), h);
    // Fixed for the life of the process.
    setenv("VLM_HOSTDATA_DIR", "/tmp", 1);
    EXPECT_EQ(std::string(ks_hostdata_dir(buf, nullptr, nullptr)), h);
}

TEST_F(KsProduct, NoHostDataDirectoryEndsTheProcess)
{
    if (fixed_hostdata_present()) GTEST_SKIP() << "a fixed host-data directory exists here";
    // The three specified messages, then a line on the variable that names
    // the directory elsewhere: what it names, or that it is not set.
    const std::string three =
        "^[^\n]*Error: [^\n]*This product is not installed correctly\\.[^\n]*\n"
        "[^\n]*Error: Can't find host data directory, tried: \"/var/adm/kestrel/vellum\"\\.\n"
        "[^\n]*Error: Can't find host data directory, tried: \"/var/adm/norvik\"\\.\n";
    EXPECT_EXIT(
        {
            setenv("VLM_HOSTDATA_DIR", "/nonexistent/hostdata", 1);
            char buf[1024];
            ks_hostdata_dir(buf, nullptr, nullptr);
            exit(0);
        },
        ::testing::ExitedWithCode(2),
        three + "VLM_HOSTDATA_DIR is set to \"/nonexistent/hostdata\", which does not exist: make that directory, "
                "or set VLM_HOSTDATA_DIR to one that exists\\.\n$");
    EXPECT_EXIT(
        {
            unsetenv("VLM_HOSTDATA_DIR");
            char buf[1024];
            tbs_product_log_dir(buf, nullptr);
            exit(0);
        },
        ::testing::ExitedWithCode(2),
        three + "VLM_HOSTDATA_DIR is not set: the host-data directory is missing\\. Make it as root with lensmkhostdata "
                "/var/adm/kestrel/vellum, or set VLM_HOSTDATA_DIR to an existing directory[^\n]*\n$");
}

// A relative VELLUMHOME or VLM_HOSTDATA_DIR names a directory from where the
// process started, not from where it is at the first use: the servers change
// into the view's storage directory before they look.
TEST_F(KsProduct, RelativeDirectoriesAreTakenFromTheStartDirectory)
{
    if (fixed_hostdata_present()) GTEST_SKIP() << "a fixed host-data directory exists here";
    vlmtest::TempDir top;
    const std::string t = top.path();
    ASSERT_EQ(0, mkdir((t + "/inst").c_str(), 0755));
    ASSERT_EQ(0, mkdir((t + "/hd").c_str(), 0755));
    ASSERT_EQ(0, mkdir((t + "/elsewhere").c_str(), 0755));
    // A child started in the temporary directory, as a person's command is:
    // the death test's re-run would start where the test runner did.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const std::string self = vlmtest::self_exe();
        if (chdir(t.c_str()) != 0) _exit(126);
        setenv("VLM_TEST_PRODUCT_CHILD", "1", 1);
        setenv("VELLUMHOME", "inst/../inst", 1);
        setenv("VLM_HOSTDATA_DIR", "./hd", 1);
        execl(self.c_str(), self.c_str(), (char *)nullptr);
        _exit(127);
    }
    int st = 0;
    ASSERT_EQ(pid, waitpid(pid, &st, 0));
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(0, WEXITSTATUS(st)) << "1: installation directory, 2: host-data directory, 3: common directory";
}

// The child of the case above, run before main: started in the directory
// that holds inst/ and hd/, it moves away before its first use of either.
int relative_directories_child()
{
    char start[1024];
    if (getcwd(start, sizeof start) == nullptr || chdir("elsewhere") != 0) return 125;
    char buf[1024];
    if (std::string(start) + "/inst/etc/lensexport_12" != tbs_product_server_dir(buf, "lensexport_12")) return 1;
    if (std::string(start) + "/hd/log/view_log" != tbs_product_log_dir(buf, "view_log")) return 2;
    if (std::string(start) + "/common" != tbs_product_common_dir(buf, nullptr)) return 3;
    return 0;
}

[[maybe_unused]] const int child_ran = getenv("VLM_TEST_PRODUCT_CHILD") != nullptr ? (_exit(relative_directories_child()), 0) : 0;

// Each case: the variables to set, then the expected readings of force-gui,
// web-gui, quill-dynamic, web-vellumprompt and no-bold.
struct switch_case {
    const char *force, *web, *quill, *prompt, *nobold; // NULL: unset
    int want[5];
};

TEST_F(KsProduct, InterfaceSwitches)
{
    const switch_case cases[] = {
        {"0", "", "yes", "-1", "", {0, 0, 1, 1, 1}},
        {"2", nullptr, "0x", "007", "0", {1, 0, 0, 1, 0}},
        {nullptr, "1", "00", "no", "yes", {0, 1, 0, 1, 1}},
        {"", "0", nullptr, nullptr, nullptr, {0, 0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        int want = 0;
        for (int i = 0; i < 5; i++) want |= c.want[i] << i;
        auto child = [&c] {
            const char *names[] = {"NORVIK_FORCE_GUI", "NORVIK_WEB_GUI", "NORVIK_QUILL_DYNAMIC",
                                   "NORVIK_WEB_VELLUMPROMPT", "NORVIK_NO_BOLD"};
            const char *values[] = {c.force, c.web, c.quill, c.prompt, c.nobold};
            for (int i = 0; i < 5; i++) {
                if (values[i] == nullptr) unsetenv(names[i]);
                else setenv(names[i], values[i], 1);
            }
            exit(ks_force_gui() | ks_web_gui() << 1 | ks_quill_dynamic() << 2 | ks_web_vellumprompt() << 3 |
                 ks_no_bold() << 4);
        };
        EXPECT_EXIT(child(), ::testing::ExitedWithCode(want), "") << (c.force ? c.force : "(unset)");
    }
}

TEST_F(KsProduct, SwitchSettersReachTheEnvironmentOnly)
{
    unsetenv("NORVIK_FORCE_GUI");
    EXPECT_EQ(ks_force_gui(), 0);
    EXPECT_EQ(ks_set_force_gui(1), 0);
    EXPECT_STREQ(getenv("NORVIK_FORCE_GUI"), "1");
    EXPECT_EQ(ks_force_gui(), 0) << "the kept reading does not change";
    EXPECT_EQ(ks_set_force_gui(0), 0);
    EXPECT_STREQ(getenv("NORVIK_FORCE_GUI"), "");
    // A reader that has not read yet sees the new value.
    EXPECT_EQ(ks_set_web_gui(1), 0);
    EXPECT_EQ(ks_web_gui(), 1);
    EXPECT_EQ(ks_set_quill_dynamic(1), 0);
    EXPECT_EQ(ks_set_web_vellumprompt(0), 0);
    EXPECT_EQ(ks_quill_dynamic(), 1);
    EXPECT_EQ(ks_web_vellumprompt(), 0);
}

TEST_F(KsProduct, SystemInitOnce)
{
    EXPECT_EXIT(
        {
            int first = ks_system_init();
            int second = ks_system_init();
            exit(first == 1 && second == 0 && ks_connected() == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
