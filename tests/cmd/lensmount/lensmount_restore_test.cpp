// The operator's chapter under a live mount: a view restored from its
// back-up (its storage removed and unpacked anew) is followed by the mount,
// which opens its files in the directory there now; a view retired and
// made again under the same tag is another view, whose mount answers
// ESTALE and says why, until it is mounted again.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/cmd/lensmount/lensmount_fixture.h"

namespace {

using mounttest::MountedView;
using vlmtest::has;

// Runs a command of the chapter (sh -c) with the site's environment.
void run(const MountedView &m, const std::string &script)
{
    const vlmtest::RunResult r = vlmtest::run_program({"/bin/sh", "-c", "set -e; " + script}, m.env());
    ASSERT_EQ(0, r.status) << script << "\n" << r.out << r.err;
}

// The view's storage and registry records, as the chapter's back-up and
// restore name them.
struct Places {
    std::string parent, name, hostdata;
    explicit Places(MountedView &m) : hostdata(m.view().site().hostdata())
    {
        const std::string view = m.view().site().view();
        parent = view.substr(0, view.rfind('/'));
        name = view.substr(view.rfind('/') + 1);
    }
    std::string view() const { return parent + "/" + name; }
    std::string records() const
    {
        return std::string("rgy/view_object/") + lensdtest::VIEW_UUID + " rgy/view_tag/" + lensdtest::VIEW_UUID;
    }
};

TEST(LensMountRestore, TheChaptersRestoreUnderALiveMountIsFollowed)
{
    SKIP_WITHOUT_FUSE();
    MountedView m;
    const Places p(m);
    ASSERT_EQ(0, m.sh("echo before the back-up > kept && mkdir d && echo in d > d/f").status) << m.err();

    // The back-up, with the server stopped.
    m.view().stop();
    run(m, "tar -C " + p.parent + " -czpf " + m.root() + "/backup.tar.gz " + p.name + " && tar -C " + p.hostdata +
               " -czpf " + m.root() + "/rgy.tar.gz " + p.records());
    m.view().start(m.env());
    ASSERT_EQ(0, m.sh("echo after the back-up > lost").status) << m.err();

    // The restore: stopped, removed, unpacked, started.
    m.view().stop();
    run(m, "rm -rf " + p.view() + " && tar -C " + p.parent + " -xzpf " + m.root() + "/backup.tar.gz && tar -C " +
               p.hostdata + " -xzpf " + m.root() + "/rgy.tar.gz");
    m.view().start(m.env());

    // What the back-up held reads back, through names the mount knew and
    // looked up anew; a new file is made, written and read.
    EXPECT_EQ("before the back-up\n", vlmtest::read_file(m.a() + "/kept")) << m.err();
    EXPECT_EQ("in d\n", vlmtest::read_file(m.a() + "/d/f")) << m.err();
    const vlmtest::RunResult made = m.sh("echo after the restore > new && cat new && ls");
    EXPECT_EQ(0, made.status) << made.err << m.err();
    EXPECT_TRUE(has(made.out, "after the restore\n")) << made.out;
    EXPECT_TRUE(has(made.out, "kept\n")) << made.out;
    EXPECT_FALSE(has(made.out, "lost\n")) << made.out;
    // Its container is in the restored pool, not in the directory removed.
    EXPECT_EQ(0, vlmtest::run_program({"/bin/grep", "-rq", "after the restore", p.view() + "/.s"}).status);
    EXPECT_TRUE(has(m.err(), "the storage " + p.view() + " of the view of mount test_view was replaced (a restore "
                             "from a back-up): its files are opened in the directory there now")) << m.err();
    EXPECT_EQ(0, m.unmount()) << m.err();
}

TEST(LensMountRestore, AViewRetiredAndMadeAgainAnswersEstaleAndSaysWhy)
{
    SKIP_WITHOUT_FUSE();
    MountedView m;
    const Places p(m);
    ASSERT_EQ(0, m.sh("echo of the old view > kept").status) << m.err();

    // Retired as the chapter removes a view, and made again: the same tag
    // and storage, a new uuid, its own server.
    m.view().stop();
    run(m, "rm -rf " + p.view() + " && cd " + p.hostdata + " && rm -f " + p.records());
    const vlmtest::RunResult made = vlmtest::run_program(
        {"/bin/sh", std::string(VLM_SOURCE_DIR) + "/scripts/mkview.sh", p.view(), "test_view"}, m.env());
    ASSERT_EQ(0, made.status) << made.err;
    lensdtest::Lensd::Options o{{"-d"}, "", {}, {"VELLUMHOME=" + std::string(VLM_BIN_DIR) + "/.."}, false, ""};
    lensdtest::Lensd remade(m.view().site(), o);
    // The chapter's wait for a server that answers its view's contact.
    bool answers = false;
    for (int i = 0; i < 600 && !answers && remade.alive(); i++) {
        answers = vlmtest::run_program({vlmtest::tool_path("viewwalk"), "test_view", "check"}, m.env()).status == 0;
        if (!answers)
            usleep(100000);
    }
    ASSERT_TRUE(answers) << remade.output()
                         << vlmtest::run_program({vlmtest::tool_path("viewwalk"), "test_view", "check"}, m.env()).out;

    // Every object of the old view is gone: the mount answers ESTALE, says
    // why, and its own directories above the repositories still list.
    struct stat st {};
    EXPECT_NE(0, stat((m.a() + "/README").c_str(), &st));
    EXPECT_EQ(ESTALE, errno);
    // The open answers ESTALE when the kernel asks about the directory
    // again (its attributes timed out), else the listing does.
    DIR *d = opendir(m.a().c_str());
    int listing_errno = errno;
    bool listed = false;
    if (d != nullptr) {
        errno = 0;
        listed = readdir(d) != nullptr;
        listing_errno = errno;
    }
    EXPECT_FALSE(listed);
    EXPECT_EQ(ESTALE, listing_errno);
    if (d != nullptr)
        closedir(d);
    EXPECT_TRUE(mounttest::live_mount(m.mnt()));
    EXPECT_TRUE(has(m.err(), "the tag test_view names another view now (one retired and made again): the view "
                             "mounted, uuid " + std::string(lensdtest::VIEW_UUID) + ", is gone, and every call "
                             "answers ESTALE; unmount it and mount the tag again")) << m.err();

    // Mounted again, the tag's view is the new one.
    EXPECT_EQ(0, m.unmount()) << m.err();
    m.mount();
    EXPECT_TRUE(has(m.err(), "view test_view mounted on")) << m.err();
    EXPECT_EQ(0, m.unmount()) << m.err();
}

} // namespace
