// scripts/mkview.sh and scripts/mkhostdata.sh as a user runs them: a view is
// made whole or not at all, and what stops it is said.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/testutil.h"

namespace {

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The names in dir, "." and ".." aside.
std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> out;
    const vlmtest::RunResult r = vlmtest::run_program({"/bin/ls", "-A", dir});
    std::string name;
    for (char c : r.out) {
        if (c != '\n') {
            name += c;
        } else if (!name.empty()) {
            out.push_back(name);
            name.clear();
        }
    }
    return out;
}

// scripts/mkview.sh run as uid (0: root) with the host-data directory hd.
vlmtest::RunResult mkview(uid_t uid, const std::string &hd, const std::vector<std::string> &args)
{
    std::vector<std::string> argv;
    if (uid != 0)
        argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                "--clear-groups"};
    argv.insert(argv.end(), {"/usr/bin/env", "VLM_HOSTDATA_DIR=" + hd, "/bin/sh", VLM_SOURCE_DIR "/scripts/mkview.sh"});
    argv.insert(argv.end(), args.begin(), args.end());
    return vlmtest::run_program(argv);
}

class MkView : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to act as users";
        if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv to run commands as other users";
        ASSERT_EQ(0, chmod(t.path().c_str(), 0755));
        ASSERT_EQ(0, mkdir(home.c_str(), 0755));
        ASSERT_EQ(0, chown(home.c_str(), USER, USER));
    }
    static constexpr uid_t USER = 5631, OTHER = 5632;
    vlmtest::TempDir t;
    const std::string hd = t.path() + "/hd", home = t.path() + "/home";
};

// The case: root made a view by hand, so the registry's directories
// are root's; a user's mkview stops before making anything, and says why
// and what to do.
TEST_F(MkView, ARegistryTheUserCannotWriteStopsItBeforeAnythingIsMade)
{
    ASSERT_EQ(0, mkdir(hd.c_str(), 0755));
    ASSERT_EQ(0, mkview(0, hd, {t.path() + "/roots_view", "roots_view"}).status);
    const vlmtest::RunResult r = mkview(USER, hd, {home + "/mine", "mine"});
    EXPECT_EQ(2, r.status) << r.err;
    EXPECT_TRUE(has(r.err, hd + "/rgy/view_object is not writable by uid 5631")) << r.err;
    EXPECT_TRUE(has(r.err, "scripts/mkhostdata.sh")) << r.err;
    EXPECT_FALSE(exists(home + "/mine")) << "no half-made storage directory";
    EXPECT_EQ(1u, names_in(hd + "/rgy/view_object").size());

    // Once root has run mkhostdata.sh, the same command works.
    const vlmtest::RunResult setup =
        vlmtest::run_program({"/bin/sh", VLM_SOURCE_DIR "/scripts/mkhostdata.sh", hd});
    ASSERT_EQ(0, setup.status) << setup.err;
    const vlmtest::RunResult again = mkview(USER, hd, {home + "/mine", "mine"});
    EXPECT_EQ(0, again.status) << again.err;
    EXPECT_TRUE(exists(home + "/mine/.view"));
    EXPECT_EQ(2u, names_in(hd + "/rgy/view_object").size());
}

// A failure after the registry records are written (the storage directory
// exists but is not the user's to write in) undoes them: nothing is left,
// and an existing directory keeps what it held.
TEST_F(MkView, AFailureOnTheWayUndoesWhatItMade)
{
    ASSERT_EQ(0, mkdir(hd.c_str(), 0755));
    ASSERT_EQ(0, vlmtest::run_program({"/bin/sh", VLM_SOURCE_DIR "/scripts/mkhostdata.sh", hd}).status);
    const std::string theirs = t.path() + "/theirs";
    ASSERT_EQ(0, mkdir(theirs.c_str(), 0755));
    ASSERT_EQ(0, mkdir((theirs + "/.s").c_str(), 0755));
    vlmtest::write_file(theirs + "/.new_db", "");
    const vlmtest::RunResult r = mkview(USER, hd, {theirs, "theirs"});
    EXPECT_EQ(2, r.status) << r.err;
    EXPECT_TRUE(has(r.err, "nothing made")) << r.err;
    EXPECT_EQ(std::vector<std::string>{}, names_in(hd + "/rgy/view_object"));
    EXPECT_EQ(std::vector<std::string>{}, names_in(hd + "/rgy/view_tag"));
    EXPECT_EQ((std::vector<std::string>{".new_db", ".s"}), names_in(theirs));

    // A uuid another user registered is not taken over.
    const std::string shared = t.path() + "/shared";
    ASSERT_EQ(0, mkdir(shared.c_str(), 0755));
    ASSERT_EQ(0, chmod(shared.c_str(), 01777));
    const vlmtest::RunResult made =
        mkview(OTHER, hd, {shared + "/others", "others", "0a1b2c3d.4e5f6071.8293.a4:b5:c6:d7:e8:f9"});
    ASSERT_EQ(0, made.status) << made.err;
    const vlmtest::RunResult taken = mkview(USER, hd, {home + "/copy", "copy", "0a1b2c3d.4e5f6071.8293.a4:b5:c6:d7:e8:f9"});
    EXPECT_EQ(2, taken.status);
    EXPECT_TRUE(has(taken.err, "registered by another user")) << taken.err;
    EXPECT_FALSE(exists(home + "/copy"));
}

// A tag names one view: mkview refuses a tag another view has, whoever
// registered it, and makes nothing; the same uuid and tag again register a
// directory anew (a view moved).
TEST_F(MkView, ATakenTagIsRefused)
{
    ASSERT_EQ(0, mkdir(hd.c_str(), 0755));
    ASSERT_EQ(0, vlmtest::run_program({"/bin/sh", VLM_SOURCE_DIR "/scripts/mkhostdata.sh", hd}).status);
    const std::string first = mkview(USER, hd, {home + "/proj", "proj"}).out;
    ASSERT_FALSE(first.empty());
    const std::string uuid = first.substr(0, first.find('\n'));
    const std::string shared = t.path() + "/shared";
    ASSERT_EQ(0, mkdir(shared.c_str(), 0755));
    ASSERT_EQ(0, chmod(shared.c_str(), 01777));
    for (const uid_t who : {USER, OTHER}) {
        const vlmtest::RunResult r = mkview(who, hd, {shared + "/proj" + std::to_string(who), "proj"});
        EXPECT_EQ(2, r.status) << who;
        EXPECT_TRUE(has(r.err, "the tag proj is taken by view " + uuid + " (storage " + home + "/proj)")) << r.err;
        EXPECT_FALSE(exists(shared + "/proj" + std::to_string(who)));
    }
    EXPECT_EQ(1u, names_in(hd + "/rgy/view_tag").size());
    const vlmtest::RunResult other_tag = mkview(OTHER, hd, {shared + "/other", "other"});
    EXPECT_EQ(0, other_tag.status) << other_tag.err;

    // Moved: the same uuid and tag register the new directory.
    ASSERT_EQ(0, vlmtest::run_program({"/bin/mv", home + "/proj", home + "/proj2"}).status);
    const vlmtest::RunResult moved = mkview(USER, hd, {home + "/proj2", "proj", uuid});
    EXPECT_EQ(0, moved.status) << moved.err;
    EXPECT_EQ(home + "/proj2\n", vlmtest::read_file(hd + "/rgy/view_object/" + uuid).substr(0, home.size() + 7));
}

// mkhostdata.sh: root's directory with shared parts; run again it puts
// modes right, moves aside a log of root's name that another user made, and
// refuses a directory of another user's.
TEST_F(MkView, HostDataForSeveralUsers)
{
    const vlmtest::RunResult first = vlmtest::run_program({"/bin/sh", VLM_SOURCE_DIR "/scripts/mkhostdata.sh", hd});
    ASSERT_EQ(0, first.status) << first.err;
    const struct {
        const char *path;
        unsigned mode;
    } want[] = {{"", 0755},          {"/rgy", 0755},       {"/rgy/view_object", 01777}, {"/rgy/view_tag", 01777},
                {"/rgy/vob_object", 0755}, {"/rgy/vob_tag", 0755}, {"/locbroker", 01777},   {"/log", 01777},
                {"/log/view_log", 0644},   {"/log/error_log", 0644}, {"/log/promote_log", 0644}};
    for (const auto &w : want) {
        struct stat st;
        ASSERT_EQ(0, lstat((hd + w.path).c_str(), &st)) << w.path;
        EXPECT_EQ(w.mode, st.st_mode & 07777) << w.path;
        EXPECT_EQ(0u, st.st_uid) << w.path;
    }
    ASSERT_EQ(0, chmod((hd + "/locbroker").c_str(), 0755));
    ASSERT_EQ(0, unlink((hd + "/log/view_log").c_str()));
    vlmtest::write_file(hd + "/log/view_log", "a user's\n");
    ASSERT_EQ(0, chown((hd + "/log/view_log").c_str(), USER, USER));
    const vlmtest::RunResult again = vlmtest::run_program({"/bin/sh", VLM_SOURCE_DIR "/scripts/mkhostdata.sh", hd});
    ASSERT_EQ(0, again.status) << again.err;
    EXPECT_TRUE(has(again.err, "/log/view_log was not root's: moved aside")) << again.err;
    struct stat st;
    ASSERT_EQ(0, stat((hd + "/log/view_log").c_str(), &st));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(0, st.st_size);
    ASSERT_EQ(0, stat((hd + "/locbroker").c_str(), &st));
    EXPECT_EQ(01777u, st.st_mode & 07777);

    ASSERT_EQ(0, chown((hd + "/log").c_str(), USER, USER));
    const vlmtest::RunResult refused = vlmtest::run_program({"/bin/sh", VLM_SOURCE_DIR "/scripts/mkhostdata.sh", hd});
    EXPECT_EQ(2, refused.status);
    EXPECT_TRUE(has(refused.err, hd + "/log belongs to uid 5631, not root")) << refused.err;
    const vlmtest::RunResult user = vlmtest::run_program(
        {"/usr/bin/setpriv", "--reuid=5631", "--regid=5631", "--clear-groups", "/bin/sh",
         VLM_SOURCE_DIR "/scripts/mkhostdata.sh", hd});
    EXPECT_EQ(2, user.status);
    EXPECT_TRUE(has(user.err, "run as root")) << user.err;
}

} // namespace
