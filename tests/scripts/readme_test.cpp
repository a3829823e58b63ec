// The README's "Setting up a view by hand", run as written: its indented
// commands, taken from the README itself, in a temporary directory that
// stands for the top of the checkout (scripts/ and build/release/ lead to
// this tree's), with that directory in place of /var/tmp. A README whose
// commands stop working fails here.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <vector>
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

using vlmtest::replace_all;

using vlmtest::has;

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

namespace {

// The indented blocks of the README section under heading, in order (a
// block ends at the first line that is not indented).
std::vector<std::string> blocks_of(const std::string &readme, const std::string &heading)
{
    std::vector<std::string> out;
    const size_t at = readme.find("\n" + heading + "\n");
    if (at == std::string::npos) return out;
    const size_t end = readme.find("\n## ", at + 1);
    std::istringstream in(readme.substr(at, end == std::string::npos ? std::string::npos : end - at));
    bool open = false;
    for (std::string line; std::getline(in, line);) {
        const bool code = line.rfind("    ", 0) == 0;
        if (code && !open) out.emplace_back();
        if (code) out.back() += line.substr(4) + "\n";
        open = code;
    }
    return out;
}

} // namespace

// "Setting up a host for several users", run as written: root makes the
// host-data directory, then one user makes a view, starts it, uses it and
// stops it, a second user does the same with a view of their own, and
// cannot remove or replace the first's records, write the first's log or
// take the first's uuid; a third user finds a log name taken by another
// and is told. Then the first removes the view.
TEST(Readme, SettingUpAHostForSeveralUsersWorksAsWritten)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to set up the host and act as users";
    const char *setpriv = "/usr/bin/setpriv";
    if (access(setpriv, X_OK) != 0) GTEST_SKIP() << "no setpriv to run commands as other users";
    const std::vector<std::string> blocks = blocks_of(vlmtest::read_file(VLM_SOURCE_DIR "/README.md"),
                                                      "## Setting up a host for several users");
    ASSERT_EQ(3u, blocks.size()) << "root's block, a user's block, the removal";

    vlmtest::TempDir t;
    const std::string top = t.path();
    ASSERT_EQ(0, chmod(top.c_str(), 0755));
    ASSERT_EQ(0, symlink(VLM_SOURCE_DIR "/scripts", (top + "/scripts").c_str()));
    ASSERT_EQ(0, mkdir((top + "/build").c_str(), 0755));
    ASSERT_EQ(0, symlink(VLM_BIN_DIR "/..", (top + "/build/release").c_str()));
    const std::string hd = top + "/vellum-shared";
    constexpr uid_t ALICE = 5611, BOB = 5612, CAROL = 5613;
    auto home = [&](uid_t uid) { return top + "/home-" + std::to_string(uid); };
    for (uid_t u : {ALICE, BOB, CAROL}) {
        ASSERT_EQ(0, mkdir(home(u).c_str(), 0755));
        ASSERT_EQ(0, chown(home(u).c_str(), u, u));
    }
    // Runs a script as uid (0: root), without the test's own settings.
    int n = 0;
    auto run_as = [&](uid_t uid, const std::string &text) {
        const std::string script = top + "/steps" + std::to_string(n++) + ".sh";
        vlmtest::write_file(script, "cd " + top + "\n" + replace_all(text, "/var/tmp/", top + "/"));
        chmod(script.c_str(), 0644);
        std::vector<std::string> argv;
        if (uid != 0)
            argv = {setpriv, "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups"};
        const std::vector<std::string> rest = {"/usr/bin/env", "-u", "VELLUMHOME", "-u", "NORVIKHOME", "-u",
                                               "VLM_HOSTDATA_DIR", "HOME=" + home(uid), "/usr/bin/timeout", "120",
                                               "/bin/bash", "-e", script};
        argv.insert(argv.end(), rest.begin(), rest.end());
        return vlmtest::run_program(argv);
    };
    auto shown = [](const vlmtest::RunResult &r) { return "--- out\n" + r.out + "--- err\n" + r.err; };

    const vlmtest::RunResult setup = run_as(0, blocks[0]);
    ASSERT_EQ(0, setup.status) << blocks[0] << shown(setup);
    struct stat st;
    ASSERT_EQ(0, stat((hd + "/rgy/view_object").c_str(), &st));
    EXPECT_EQ(01777u, st.st_mode & 07777);
    EXPECT_EQ(0u, st.st_uid);

    // Alice's view: made, started, used, stopped.
    const std::string keep_uuid = "echo \"$uuid\" > $HOME/uuid\n";
    const vlmtest::RunResult alice = run_as(ALICE, blocks[1] + keep_uuid);
    ASSERT_EQ(0, alice.status) << blocks[1] << shown(alice);
    EXPECT_TRUE(has(alice.out, "the view's database is dumped")) << shown(alice);
    std::string uuid = vlmtest::read_file(home(ALICE) + "/uuid");
    uuid.erase(uuid.find_last_not_of('\n') + 1);
    ASSERT_FALSE(uuid.empty());
    const std::string obj = hd + "/rgy/view_object/" + uuid, tag = hd + "/rgy/view_tag/" + uuid;
    const std::string alice_log = hd + "/log/view_log." + std::to_string(ALICE);
    ASSERT_EQ(0, stat(obj.c_str(), &st));
    EXPECT_EQ(ALICE, st.st_uid);
    EXPECT_TRUE(has(vlmtest::read_file(alice_log), "Using view " + home(ALICE) + "/alice_view")) << alice_log;
    EXPECT_FALSE(has(vlmtest::read_file(hd + "/log/view_log"), "alice_view")) << "root's log is root's";

    // Bob's view beside it, then Bob against Alice's records.
    const vlmtest::RunResult bob = run_as(BOB, replace_all(blocks[1], "alice_view", "bob_view"));
    ASSERT_EQ(0, bob.status) << shown(bob);
    EXPECT_TRUE(has(vlmtest::read_file(hd + "/log/view_log." + std::to_string(BOB)), "exiting, status = 0"));
    const std::string obj_text = vlmtest::read_file(obj), tag_text = vlmtest::read_file(tag),
                      log_text = vlmtest::read_file(alice_log);
    const struct {
        const char *what;
        std::string command;
    } attempts[] = {
        {"remove the records", "rm -f " + obj + " " + tag},
        {"write the object record", "printf '/tmp\\nhost\\n' > " + obj},
        {"write the tag record", "echo bobs > " + tag},
        {"rename a file over a record", "f=$(mktemp " + hd + "/rgy/view_object/.x.XXXXXX) && mv -f $f " + obj},
        {"write Alice's log", "echo forged >> " + alice_log},
        {"make a view with Alice's uuid",
         "VLM_HOSTDATA_DIR=" + hd + " scripts/mkview.sh $HOME/copy copy_view " + uuid},
    };
    for (const auto &a : attempts) {
        const vlmtest::RunResult r = run_as(BOB, a.command + "\n");
        EXPECT_NE(0, r.status) << a.what << shown(r);
    }
    EXPECT_EQ(obj_text, vlmtest::read_file(obj));
    EXPECT_EQ(tag_text, vlmtest::read_file(tag));
    EXPECT_EQ(log_text, vlmtest::read_file(alice_log));
    EXPECT_NE(0, access((home(BOB) + "/copy").c_str(), F_OK)) << "a refused mkview leaves nothing";

    // A log name another user took: the server writes only its own files, and says so.
    const std::string carol_log = hd + "/log/view_log." + std::to_string(CAROL);
    vlmtest::RunResult squat = run_as(BOB, "touch " + carol_log + " && chmod 666 " + carol_log + "\n");
    ASSERT_EQ(0, squat.status) << shown(squat);
    const vlmtest::RunResult carol = run_as(CAROL, replace_all(blocks[1], "alice_view", "carol_view"));
    EXPECT_NE(0, carol.status) << "the log it could not write holds no line" << shown(carol);
    EXPECT_TRUE(has(carol.err, "Unable to open log file \"" + hd + "/log/view_log." + std::to_string(CAROL) +
                                   "\": a file owned by uid " + std::to_string(BOB)))
        << shown(carol);
    EXPECT_EQ("", vlmtest::read_file(hd + "/log/view_log." + std::to_string(CAROL)));

    // Alice removes her view: nothing of it is left.
    const std::string exports = blocks[1].substr(0, blocks[1].find('\n') + 1); // the session's settings
    const vlmtest::RunResult gone = run_as(ALICE, exports + "uuid=" + uuid + "\n" + blocks[2]);
    ASSERT_EQ(0, gone.status) << blocks[2] << shown(gone);
    EXPECT_NE(0, access(obj.c_str(), F_OK));
    EXPECT_NE(0, access(tag.c_str(), F_OK));
    EXPECT_NE(0, access((home(ALICE) + "/alice_view").c_str(), F_OK));
}
