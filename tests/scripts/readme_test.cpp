// The README's "Setting up a view by hand", run as written: its indented
// commands, taken from the README itself, in a temporary directory that
// stands for the top of the checkout (scripts/ and build/release/ lead to
// this tree's), with that directory in place of /var/tmp. A README whose
// commands stop working fails here.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "tests/support/testutil.h"

namespace {

// The indented lines of the README section under heading, up to the next
// heading of its level; "" when the heading is missing.
std::string commands_of(const std::string &readme, const std::string &heading)
{
    const size_t at = readme.find("\n" + heading + "\n");
    if (at == std::string::npos) return "";
    const size_t end = readme.find("\n## ", at + 1);
    std::istringstream in(readme.substr(at, end == std::string::npos ? std::string::npos : end - at));
    std::string line, out;
    while (std::getline(in, line))
        if (line.rfind("    ", 0) == 0) out += line.substr(4) + "\n";
    return out;
}

std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST(Readme, SettingUpAViewByHandWorksAsWritten)
{
    const std::string commands =
        commands_of(vlmtest::read_file(VLM_SOURCE_DIR "/README.md"), "## Setting up a view by hand");
    ASSERT_NE("", commands) << "the README has no commands under \"## Setting up a view by hand\"";

    vlmtest::TempDir t;
    const std::string top = t.path();
    ASSERT_EQ(0, symlink(VLM_SOURCE_DIR "/scripts", (top + "/scripts").c_str()));
    ASSERT_EQ(0, mkdir((top + "/build").c_str(), 0755));
    ASSERT_EQ(0, symlink(VLM_BIN_DIR "/..", (top + "/build/release").c_str()));
    const std::string script = top + "/steps.sh";
    vlmtest::write_file(script, "cd " + top + "\n" + replace_all(commands, "/var/tmp/", top + "/"));

    // The commands' own variables, not the test's, must be in force; the
    // bound only keeps a broken start (a wait that never ends) from hanging.
    const vlmtest::RunResult r = vlmtest::run_program(
        {"/usr/bin/env", "-u", "VELLUMHOME", "-u", "NORVIKHOME", "-u", "VLM_HOSTDATA_DIR", "/usr/bin/timeout", "120",
         "/bin/bash", "-e", script});
    const std::string log_path = top + "/vellum-hostdata/log/view_log";
    const std::string all = commands + "\n--- out\n" + r.out + "\n--- err\n" + r.err + "\n--- view_log\n" +
                            vlmtest::read_file(log_path);
    ASSERT_EQ(0, r.status) << all;
    EXPECT_TRUE(has(r.out, "the view's database is dumped\n")) << all;
    EXPECT_TRUE(has(r.out, "the view's database is loaded from its dump\n")) << all;

    // The last command stopped the server; it says so in its log.
    std::string log;
    for (int i = 0; i < 3000 && !has(log, "exiting, status = 0"); i++) {
        usleep(10000);
        log = vlmtest::read_file(log_path);
    }
    EXPECT_TRUE(has(log, "exiting, status = 0")) << all;
    EXPECT_TRUE(has(log, "Using view " + top + "/myview, on host: ")) << log;
    EXPECT_TRUE(has(log, "Dump succeeded for DB " + top + "/myview")) << log;
    EXPECT_TRUE(has(log, "Load succeeded for DB " + top + "/myview")) << log;
    EXPECT_TRUE(has(log, "Totals for")) << log; // SIGHUP's statistics
    EXPECT_FALSE(has(log, "Error:")) << log;
    EXPECT_FALSE(has(r.err, "Error:") || has(r.err, "Sanitizer")) << all;
}

} // namespace
