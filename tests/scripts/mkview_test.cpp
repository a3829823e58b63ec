// scripts/mkview.sh and scripts/mkhostdata.sh as a user runs them: a view is
// made whole or not at all, and what stops it is said.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/testutil.h"

namespace {

using vlmtest::has;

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
    // The host data made by mkhostdata, a shared sticky directory, and a
    // directory of the other user's (the trap) that a link may point to.
    void shared_site()
    {
        ASSERT_EQ(0, mkdir(hd.c_str(), 0755));
        ASSERT_EQ(0, vlmtest::run_program({"/bin/sh", VLM_SOURCE_DIR "/scripts/mkhostdata.sh", hd}).status);
        ASSERT_EQ(0, mkdir(shared.c_str(), 01777));
        ASSERT_EQ(0, chmod(shared.c_str(), 01777));
        ASSERT_EQ(0, mkdir(trap.c_str(), 0777));
        ASSERT_EQ(0, chown(trap.c_str(), OTHER, OTHER));
    }
    // A shell command run as the other user.
    static vlmtest::RunResult as_other(const std::string &command)
    {
        return vlmtest::run_program({"/usr/bin/setpriv", "--reuid=" + std::to_string(OTHER),
                                     "--regid=" + std::to_string(OTHER), "--clear-groups", "/bin/sh", "-c", command});
    }
    static constexpr uid_t USER = 5631, OTHER = 5632;
    vlmtest::TempDir t;
    const std::string hd = t.path() + "/hd", home = t.path() + "/home", shared = t.path() + "/shared",
                      trap = t.path() + "/trap";
};

// The issue's case: root made a view by hand, so the registry's directories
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

// A failure after the registry records are written (the user's own view
// directory, registered anew after a move, which the user cannot write in)
// undoes them: nothing is left, and the directory keeps what it held.
TEST_F(MkView, AFailureOnTheWayUndoesWhatItMade)
{
    ASSERT_EQ(0, mkdir(hd.c_str(), 0755));
    ASSERT_EQ(0, vlmtest::run_program({"/bin/sh", VLM_SOURCE_DIR "/scripts/mkhostdata.sh", hd}).status);
    const std::string uuid = "0a1b2c3d.4e5f6071.8293.a4:b5:c6:d7:e8:01";
    const std::string theirs = home + "/moved";
    ASSERT_EQ(0, mkdir(theirs.c_str(), 0755));
    ASSERT_EQ(0, mkdir((theirs + "/.s").c_str(), 0755));
    vlmtest::write_file(theirs + "/.new_db", "");
    vlmtest::write_file(theirs + "/.view", "sample view\n" + uuid + "\nhost\n");
    ASSERT_EQ(0, vlmtest::run_program({"/bin/chown", "-R", std::to_string(USER) + ":" + std::to_string(USER), theirs}).status);
    ASSERT_EQ(0, chmod(theirs.c_str(), 0555));
    const vlmtest::RunResult r = mkview(USER, hd, {theirs, "theirs", uuid});
    EXPECT_EQ(2, r.status) << r.err;
    EXPECT_TRUE(has(r.err, "nothing made")) << r.err;
    EXPECT_EQ(std::vector<std::string>{}, names_in(hd + "/rgy/view_object"));
    EXPECT_EQ(std::vector<std::string>{}, names_in(hd + "/rgy/view_tag"));
    EXPECT_EQ((std::vector<std::string>{".new_db", ".s", ".view"}), names_in(theirs));

    // A uuid another user registered is not taken over.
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

// --shared writes the view's own mode into .view, the storage staying its
// owner's 0755; run again on the view (its uuid given) it shares the view or
// ends that, and the view keeps its other settings.
TEST_F(MkView, SharingAViewIsItsModeInTheDefinition)
{
    ASSERT_EQ(0, mkdir(hd.c_str(), 0755));
    ASSERT_EQ(0, vlmtest::run_program({"/bin/sh", VLM_SOURCE_DIR "/scripts/mkhostdata.sh", hd}).status);
    const std::string view = home + "/shared_view";
    const vlmtest::RunResult made = mkview(USER, hd, {"--shared", view, "shared_view"});
    ASSERT_EQ(0, made.status) << made.err;
    const std::string uuid = made.out.substr(0, made.out.find('\n'));
    const std::string def = view + "/.view";
    auto settings = [&] {
        const std::string t = vlmtest::read_file(def);
        size_t at = 0;
        for (int i = 0; i < 3 && at != std::string::npos; i++)
            at = t.find('\n', at) + 1;
        return t.substr(at);
    };
    EXPECT_EQ("-vmode 0777\n", settings());
    struct stat st {};
    ASSERT_EQ(0, stat(view.c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 07777);
    ASSERT_EQ(0, stat(def.c_str(), &st));
    EXPECT_EQ(0444u, st.st_mode & 07777);

    // A setting the server wrote stays through both.
    ASSERT_EQ(0, chmod(def.c_str(), 0644));
    vlmtest::write_file(def, vlmtest::read_file(def) + "-readonly\n");
    const vlmtest::RunResult unshared = mkview(USER, hd, {view, "shared_view", uuid});
    ASSERT_EQ(0, unshared.status) << unshared.err;
    EXPECT_EQ("-readonly\n", settings());
    const vlmtest::RunResult again = mkview(USER, hd, {"--shared", view, "shared_view", uuid});
    ASSERT_EQ(0, again.status) << again.err;
    EXPECT_EQ("-readonly\n-vmode 0777\n", settings());
    EXPECT_TRUE(has(mkview(USER, hd, {"--help"}).out, "[--shared]"));
}

// Run again on an existing view, a tag or uuid that is not the view's own is
// refused, the message naming the view's tag and uuid, and the view keeps
// its tag and records; the directory alone (with or without --shared) takes
// the view's own tag and uuid and shares it or ends that.
TEST_F(MkView, AnExistingViewKeepsItsOwnTagAndUuid)
{
    ASSERT_NO_FATAL_FAILURE(shared_site());
    const std::string view = home + "/h2a_view";
    const vlmtest::RunResult made = mkview(USER, hd, {view, "h2a_view"});
    ASSERT_EQ(0, made.status) << made.err;
    const std::string uuid = made.out.substr(0, made.out.find('\n'));
    const std::string other_uuid = "0a1b2c3d.4e5f6071.8293.a4:b5:c6:d7:e8:f9";
    const std::string own = view + " is the storage of view " + uuid + " (tag h2a_view)";
    const std::string tag_record = hd + "/rgy/view_tag/" + uuid;
    const struct {
        std::vector<std::string> args;
        std::string said;
    } refused[] = {
        {{"--shared", view, "h2a_typo", uuid}, own + ": the tag given, h2a_typo, is not its own"},
        {{"--shared", view, "h2a_typo"}, own + ": the tag given, h2a_typo, is not its own"},
        {{view, "h2a_view", other_uuid}, own + ": the uuid given, " + other_uuid + ", is not its own"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.said);
        const vlmtest::RunResult r = mkview(USER, hd, c.args);
        EXPECT_EQ(2, r.status) << r.err;
        EXPECT_TRUE(has(r.err, c.said)) << r.err;
        EXPECT_EQ("h2a_view\n", vlmtest::read_file(tag_record));
        EXPECT_EQ(1u, names_in(hd + "/rgy/view_tag").size());
        EXPECT_FALSE(has(vlmtest::read_file(view + "/.view"), "-vmode"));
    }
    const vlmtest::RunResult shared_alone = mkview(USER, hd, {"--shared", view});
    ASSERT_EQ(0, shared_alone.status) << shared_alone.err;
    EXPECT_EQ(uuid + "\n", shared_alone.out);
    EXPECT_TRUE(has(vlmtest::read_file(view + "/.view"), "\n-vmode 0777\n"));
    EXPECT_EQ("h2a_view\n", vlmtest::read_file(tag_record));
    const vlmtest::RunResult unshared = mkview(USER, hd, {view});
    ASSERT_EQ(0, unshared.status) << unshared.err;
    EXPECT_FALSE(has(vlmtest::read_file(view + "/.view"), "-vmode"));
    EXPECT_EQ(1u, names_in(hd + "/rgy/view_object").size());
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

// A tag is one path component that reads as no option: a path, "." or "..",
// a leading "-" or nothing is refused, naming the rule, and nothing is made.
TEST_F(MkView, ATagIsOnePathComponent)
{
    ASSERT_NO_FATAL_FAILURE(shared_site());
    for (const char *tag : {"../../etc/cron.d", "a/b", "..", ".", "-o", "/", ""}) {
        SCOPED_TRACE(std::string("tag \"") + tag + "\"");
        const vlmtest::RunResult r = mkview(USER, hd, {home + "/v", tag});
        EXPECT_EQ(2, r.status) << r.err;
        EXPECT_TRUE(has(r.err, "a tag is one path component")) << r.err;
        EXPECT_FALSE(exists(home + "/v"));
        EXPECT_EQ(std::vector<std::string>{}, names_in(hd + "/rgy/view_tag"));
    }
    const vlmtest::RunResult made = mkview(USER, hd, {home + "/v", "my.view-2"});
    EXPECT_EQ(0, made.status) << made.err;
}

// Another user's records naming a view's tag, made after the view's,
// neither take the tag nor stop its owner registering the moved view anew:
// the owner's record of the tag is kept as it is (written again, it would
// count as made after the other's). The other user's mkview of the tag is
// refused.
TEST_F(MkView, ALaterRecordNamingATagNeitherTakesItNorStopsItsOwner)
{
    shared_site();
    const std::string first = mkview(USER, hd, {home + "/proj", "proj"}).out;
    ASSERT_FALSE(first.empty());
    const std::string uuid = first.substr(0, first.find('\n'));
    const std::string planted = "0badc0de.00000000.0000.00:00:00:00:00:02", fake = shared + "/fake";
    const vlmtest::RunResult plant =
        as_other("mkdir " + fake + " && printf '%s\\n%s\\n' " + fake + " \"$(hostname)\" > " + hd + "/rgy/view_object/" +
                 planted + " && echo proj > " + hd + "/rgy/view_tag/" + planted);
    ASSERT_EQ(0, plant.status) << plant.err;
    struct stat before {};
    ASSERT_EQ(0, stat((hd + "/rgy/view_tag/" + uuid).c_str(), &before));

    ASSERT_EQ(0, vlmtest::run_program({"/bin/mv", home + "/proj", home + "/proj2"}).status);
    const vlmtest::RunResult moved = mkview(USER, hd, {home + "/proj2", "proj", uuid});
    EXPECT_EQ(0, moved.status) << moved.err;
    EXPECT_EQ(home + "/proj2\n", vlmtest::read_file(hd + "/rgy/view_object/" + uuid).substr(0, home.size() + 7));
    struct stat after {};
    ASSERT_EQ(0, stat((hd + "/rgy/view_tag/" + uuid).c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino) << "the tag record kept";
    EXPECT_EQ(before.st_ctim.tv_nsec, after.st_ctim.tv_nsec) << "the tag record kept";

    const vlmtest::RunResult refused = as_other("VLM_HOSTDATA_DIR=" + hd + " sh " VLM_SOURCE_DIR "/scripts/mkview.sh " +
                                                shared + "/mine proj");
    EXPECT_EQ(2, refused.status);
    EXPECT_TRUE(has(refused.err, "the tag proj is taken by view ")) << refused.err;
    EXPECT_FALSE(exists(shared + "/mine"));
}

// The view's storage directory is made new: whatever another user put at its
// path in a shared directory (a link to a directory of theirs, a dangling
// link, a directory, a file), or a directory that is not this view's, is
// refused with a message and nothing is made, and nothing lands in the
// other user's directory. A new path gets a directory of the user who ran
// it.
TEST_F(MkView, APathAlreadyThereIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(shared_site());
    const struct {
        const char *name;
        std::string plant; // run as the other user
        const char *said;
    } cases[] = {
        {"link", "ln -s " + trap + " " + shared + "/link", "is a symbolic link"},
        {"dangling", "ln -s " + trap + "/none " + shared + "/dangling", "is a symbolic link"},
        {"dir", "mkdir " + shared + "/dir", "exists: the view's storage directory is made new"},
        {"file", "touch " + shared + "/file", "exists: the view's storage directory is made new"},
    };
    for (const uid_t who : {uid_t(0), USER}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " as uid " + std::to_string(who));
            const std::string path = shared + "/" + c.name;
            (void)as_other("rm -rf " + path);
            ASSERT_EQ(0, as_other(c.plant).status);
            const vlmtest::RunResult r = mkview(who, hd, {path, std::string("v_") + c.name});
            EXPECT_EQ(2, r.status) << r.err;
            EXPECT_TRUE(has(r.err, path + " " + c.said)) << r.err;
            EXPECT_EQ(std::vector<std::string>{}, names_in(trap));
            EXPECT_EQ(std::vector<std::string>{}, names_in(hd + "/rgy/view_object"));
        }
    }
    // Root's own directory that is no view of the uuid given is not taken either.
    const std::string plain = t.path() + "/plain";
    ASSERT_EQ(0, mkdir(plain.c_str(), 0755));
    const vlmtest::RunResult r = mkview(0, hd, {plain, "plain", "0a1b2c3d.4e5f6071.8293.a4:b5:c6:d7:e8:f9"});
    EXPECT_EQ(2, r.status);
    EXPECT_TRUE(has(r.err, plain + " exists")) << r.err;

    // A new path: the directory is the user's, made by this run.
    for (const uid_t who : {uid_t(0), USER}) {
        const std::string path = shared + "/new" + std::to_string(who);
        const vlmtest::RunResult made = mkview(who, hd, {path, "new" + std::to_string(who)});
        ASSERT_EQ(0, made.status) << made.err;
        struct stat st;
        ASSERT_EQ(0, lstat(path.c_str(), &st));
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(who, st.st_uid);
    }
}

// The directories on the way to a new view's are not another user's: a
// link or a directory planted in a shared directory is refused, naming it,
// and nothing lands where it points; a link only root could have made (in a
// directory no one else may change) is followed, and missing parents are
// made by the run.
TEST_F(MkView, AParentAnotherUserCouldHavePutThereIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(shared_site());
    const std::string open = t.path() + "/open", real = t.path() + "/real";
    ASSERT_EQ(0, mkdir(open.c_str(), 0777));
    ASSERT_EQ(0, chmod(open.c_str(), 0777));
    ASSERT_EQ(0, mkdir(real.c_str(), 0755));
    ASSERT_EQ(0, as_other("ln -s " + trap + " " + shared + "/plink && mkdir " + shared + "/pdir").status);
    ASSERT_EQ(0, symlink(real.c_str(), (open + "/rootlink").c_str()));
    const struct {
        uid_t who;
        std::string path;
        std::string said;
    } refused[] = {
        {0, shared + "/plink/v", shared + "/plink is a symbolic link of uid 5632 in " + shared + ", which others may change"},
        {USER, shared + "/plink/a/v", shared + "/plink is a symbolic link of uid 5632"},
        {0, shared + "/pdir/v", shared + "/pdir is a directory of uid 5632"},
        {0, open + "/rootlink/v", open + "/rootlink is a symbolic link of uid 0 in " + open + ", which others may change"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.path + " as uid " + std::to_string(c.who));
        const vlmtest::RunResult r = mkview(c.who, hd, {c.path, "v" + std::to_string(c.who)});
        EXPECT_EQ(2, r.status) << r.err;
        EXPECT_TRUE(has(r.err, c.said)) << r.err;
        EXPECT_EQ(std::vector<std::string>{}, names_in(trap));
        EXPECT_EQ(std::vector<std::string>{}, names_in(shared + "/pdir"));
        EXPECT_EQ(std::vector<std::string>{}, names_in(real));
        EXPECT_EQ(std::vector<std::string>{}, names_in(hd + "/rgy/view_object"));
    }
    // Root's link in root's own directory is followed; the missing parents
    // are made, root's.
    const std::string rootlink = t.path() + "/srv";
    ASSERT_EQ(0, symlink(real.c_str(), rootlink.c_str()));
    const vlmtest::RunResult made = mkview(0, hd, {rootlink + "/views/v", "v"});
    ASSERT_EQ(0, made.status) << made.err;
    struct stat st;
    ASSERT_EQ(0, lstat((real + "/views").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_TRUE(exists(real + "/views/v/.view"));
}

// The host-data directory is chosen by the programs' rule: the first of
// /var/adm/kestrel/vellum and /var/adm/norvik that exists comes before
// VLM_HOSTDATA_DIR. Run in a mount namespace of its own, where /var is a
// fresh file system that the test sets up: lensmkview needs no variable
// once the fixed directory exists, and with the variable naming another
// directory every program (lensmkview, lensview, lensd) takes the fixed
// one and says so, naming the variable and both directories.
TEST(HostDataRule, EveryProgramChoosesTheFixedDirectoryFirstAndSaysSo)
{
    if (getenv("VLM_NS_CHILD") == nullptr) {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
        bool refused = false;
        const std::string out = vlmtest::run_test_in_mount_namespace(
            "HostDataRule.EveryProgramChoosesTheFixedDirectoryFirstAndSaysSo", {"VLM_NS_CHILD=1"}, &refused);
        if (refused) GTEST_SKIP() << out;
        EXPECT_EQ("", out);
        return;
    }
    ASSERT_EQ(0, mount("tmpfs", "/var", "tmpfs", 0, "mode=0755")) << strerror(errno);
    const std::string fixed = "/var/adm/kestrel/vellum";
    ASSERT_EQ(0, vlmtest::run_program({"/bin/mkdir", "-p", fixed}).status);
    ASSERT_EQ(0, vlmtest::run_program({"/bin/sh", VLM_SOURCE_DIR "/scripts/mkhostdata.sh", fixed}).status);
    vlmtest::TempDir t;
    const std::string other = t / "other";
    ASSERT_EQ(0, mkdir(other.c_str(), 0755));
    const std::string home = std::string("VELLUMHOME=") + VLM_BIN_DIR "/..";

    // No variable: the fixed directory.
    const vlmtest::RunResult plain =
        vlmtest::run_program({"/usr/bin/env", "-u", "VLM_HOSTDATA_DIR", "/bin/sh", VLM_SOURCE_DIR "/scripts/mkview.sh",
                              t / "plain", "plain_view"});
    ASSERT_EQ(0, plain.status) << plain.err;
    EXPECT_EQ("", plain.err);
    const std::string plain_uuid = plain.out.substr(0, plain.out.find('\n'));
    EXPECT_EQ(0, access((fixed + "/rgy/view_tag/" + plain_uuid).c_str(), F_OK));

    // The variable naming another directory: the fixed one still, and said.
    const std::vector<std::string> env = {"VLM_HOSTDATA_DIR=" + other, home};
    const std::string said = "VLM_HOSTDATA_DIR is set to \"" + other + "\", which is not used: the host-data directory is \"" + fixed + "\"";
    const vlmtest::RunResult made =
        vlmtest::run_program({"/bin/sh", VLM_SOURCE_DIR "/scripts/mkview.sh", t / "view", "my_view"}, env);
    ASSERT_EQ(0, made.status) << made.err;
    EXPECT_TRUE(has(made.err, said)) << made.err;
    const std::string uuid = made.out.substr(0, made.out.find('\n'));
    EXPECT_EQ(0, access((fixed + "/rgy/view_object/" + uuid).c_str(), F_OK));
    EXPECT_EQ(std::vector<std::string>{}, names_in(other));

    int out = -1;
    const pid_t lensd = vlmtest::start_program({vlmtest::program_path("lensd"), "-d", t / "view"}, env, t / "lensd.err", &out);
    vlmtest::RunResult check;
    for (int i = 0; i < 500 && check.status != 0; i++, usleep(20000))
        check = vlmtest::run_program({vlmtest::program_path("lensview"), "my_view", "check"}, env);
    const vlmtest::RunResult stop = vlmtest::run_program({vlmtest::program_path("lensview"), "my_view", "exit"}, env);
    if (stop.status != 0) kill(lensd, SIGTERM);
    const std::string first = vlmtest::read_lines(out, 100000); // to its end: the server has gone
    close(out);
    int st = 0;
    waitpid(lensd, &st, 0);
    const std::string lensd_said = first + vlmtest::read_file(t / "lensd.err");
    EXPECT_EQ(0, check.status) << check.err << lensd_said;
    EXPECT_TRUE(has(check.err, said)) << check.err;
    EXPECT_EQ(0, stop.status) << stop.err;
    EXPECT_TRUE(has(lensd_said, said)) << lensd_said;
    EXPECT_FALSE(has(lensd_said, "Temporary server")) << lensd_said;

    // The set-up script says which directory the programs will take.
    const vlmtest::RunResult setup = vlmtest::run_program({"/bin/sh", VLM_SOURCE_DIR "/scripts/mkhostdata.sh", other}, env);
    EXPECT_EQ(0, setup.status) << setup.err;
    EXPECT_TRUE(has(setup.err, "the programs use " + fixed + ", which exists and comes before VLM_HOSTDATA_DIR, not " + other)) << setup.err;
}

// A shared directory of the host-data directory that every user may write
// but that lacks its sticky bit is said by lensd and by the set-up script,
// which puts it right; once right, neither says anything.
TEST_F(MkView, ASharedDirectoryWithoutItsStickyBitIsWarnedOf)
{
    ASSERT_EQ(0, vlmtest::run_program({"/bin/sh", VLM_SOURCE_DIR "/scripts/mkhostdata.sh", hd}).status);
    ASSERT_EQ(0, chmod((hd + "/rgy/view_tag").c_str(), 0777));
    const std::vector<std::string> env = {"VLM_HOSTDATA_DIR=" + hd};
    const std::string lensd_says = hd + "/rgy/view_tag is writable by every user but lacks its sticky bit (mode 0777)";
    const auto lensd = [&] { return vlmtest::run_program({vlmtest::program_path("lensd"), "-d", t.path() + "/none"}, env); };
    const vlmtest::RunResult before = lensd();
    EXPECT_TRUE(has(before.out + before.err, lensd_says)) << before.out << before.err;
    const vlmtest::RunResult fixed = vlmtest::run_program({"/bin/sh", VLM_SOURCE_DIR "/scripts/mkhostdata.sh", hd}, env);
    ASSERT_EQ(0, fixed.status) << fixed.err;
    EXPECT_TRUE(has(fixed.err, hd + "/rgy/view_tag was writable by every user without its sticky bit (mode 777)")) << fixed.err;
    struct stat st;
    ASSERT_EQ(0, stat((hd + "/rgy/view_tag").c_str(), &st));
    EXPECT_EQ(01777u, st.st_mode & 07777);
    const vlmtest::RunResult after = lensd();
    EXPECT_FALSE(has(after.out + after.err, "sticky")) << after.out << after.err;
    const vlmtest::RunResult again = vlmtest::run_program({"/bin/sh", VLM_SOURCE_DIR "/scripts/mkhostdata.sh", hd}, env);
    EXPECT_EQ("", again.err);
}

// mkhostdata.sh: root's directory with shared parts; run again it puts
// modes right, moves aside a log of root's name and a link in place of the
// rotation's directory that another user made, and refuses a directory of
// another user's.
TEST_F(MkView, HostDataForSeveralUsers)
{
    const vlmtest::RunResult first = vlmtest::run_program({"/bin/sh", VLM_SOURCE_DIR "/scripts/mkhostdata.sh", hd});
    ASSERT_EQ(0, first.status) << first.err;
    const struct {
        const char *path;
        unsigned mode;
    } want[] = {{"", 0755},          {"/rgy", 0755},       {"/rgy/view_object", 01777}, {"/rgy/view_tag", 01777},
                {"/rgy/vob_object", 0755}, {"/rgy/vob_tag", 0755}, {"/locbroker", 01777},   {"/log", 01777},
                {"/log/view_log", 0644},   {"/log/error_log", 0644}, {"/log/promote_log", 0644},
                {"/log/old", 0755}};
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
    // A user's link in place of the rotation's directory, to one of theirs.
    ASSERT_EQ(0, rmdir((hd + "/log/old").c_str()));
    ASSERT_EQ(0, mkdir((hd + "/loot").c_str(), 0755));
    ASSERT_EQ(0, symlink((hd + "/loot").c_str(), (hd + "/log/old").c_str()));
    ASSERT_EQ(0, lchown((hd + "/log/old").c_str(), USER, USER));
    const vlmtest::RunResult again = vlmtest::run_program({"/bin/sh", VLM_SOURCE_DIR "/scripts/mkhostdata.sh", hd});
    ASSERT_EQ(0, again.status) << again.err;
    EXPECT_TRUE(has(again.err, "/log/view_log was not root's: moved aside")) << again.err;
    EXPECT_TRUE(has(again.err, "/log/old was not root's: moved aside")) << again.err;
    struct stat st;
    ASSERT_EQ(0, lstat((hd + "/log/old").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0u, st.st_uid);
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
