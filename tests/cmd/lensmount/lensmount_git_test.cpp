// git on a mounted view: an unchanged tree's attributes (inode numbers,
// times, sizes) hold still between two stats, so that a warm git status
// trusts its index and opens no file of the work tree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "tests/cmd/lensmount/lensmount_fixture.h"

namespace {

using mounttest::MountedView;

// The files opened or read since the last look.
std::set<std::string> opened(mounttest::FileEvents &in)
{
    const std::vector<std::string> seen = in.take();
    return {seen.begin(), seen.end()};
}

std::string joined(const std::set<std::string> &names)
{
    std::string s;
    for (const std::string &n : names)
        s += n + "\n";
    return s;
}

TEST(LensMountGit, ASecondStatusOfAnUnchangedTreeOpensNoFile)
{
    SKIP_WITHOUT_FUSE();
    MountedView m;
    // The files' times lie well before the index is written, as after a tar
    // x: a file changed in the second its index entry was made would be
    // read again by git on any file system.
    const vlmtest::RunResult made = m.sh(
        "mkdir -p proj/a proj/b/c && cd proj && "
        "for f in x y a/x a/y b/z b/c/w; do echo \"file $f\" > $f; done && "
        "touch -d @1700000000 x y a/x a/y b/z b/c/w && git init -q && git add . && "
        "git -c user.name=t -c user.email=t@t commit -qm first && git status");
    ASSERT_EQ(0, made.status) << made.out << made.err << m.err();
    EXPECT_NE(std::string::npos, made.out.find("nothing to commit")) << made.out;

    const std::string proj = m.a() + "/proj";
    mounttest::FileEvents opens({proj, proj + "/a", proj + "/b", proj + "/b/c"}, IN_OPEN | IN_ACCESS);
    const vlmtest::RunResult again = m.sh("cd proj && git status");
    EXPECT_EQ(0, again.status) << again.err << m.err();
    EXPECT_NE(std::string::npos, again.out.find("nothing to commit")) << again.out;
    EXPECT_EQ("", joined(opened(opens))) << "opened by the second git status";

    // The watch sees what git does read: an edit of the same size is found
    // by its time, and the file is read to compare it.
    ASSERT_EQ(0, m.sh("cd proj && echo 'file b/c/W' > b/c/w").status);
    (void)opened(opens);
    const vlmtest::RunResult edited = m.sh("cd proj && git status --porcelain");
    EXPECT_EQ(" M b/c/w\n", edited.out) << edited.err;
    EXPECT_EQ(1u, opened(opens).count(proj + "/b/c/w"));
    EXPECT_EQ(0, m.unmount()) << m.err();
}

// A tree of 600 files (copied in) committed, changed and committed again:
// git's lock files are made, renamed over the index and made again while
// the server's name cache sweeps the objects' names.
TEST(LensMountGit, ACommitOfSixHundredFilesAndASecondOne)
{
    SKIP_WITHOUT_FUSE();
    MountedView m;
    const vlmtest::RunResult made = m.sh(
        "mkdir \"$SITE/tree\" && cd \"$SITE/tree\" && for d in $(seq 1 20); do mkdir d$d && "
        "for f in $(seq 1 30); do echo \"$d/$f\" > d$d/f$f.c; done; done && cd \"$MNT/vobs/a\" && "
        "cp -r \"$SITE/tree\" big && cd big && git init -q && "
        "git add -A && git -c user.name=t -c user.email=t@t commit -qm one && "
        "for d in $(seq 1 20); do echo changed >> d$d/f1.c; done && rm d1/f2.c && "
        "git add -A && git -c user.name=t -c user.email=t@t commit -qm two && "
        "git status --porcelain && git rev-list --count HEAD && ls .git");
    ASSERT_EQ(0, made.status) << made.out << made.err << m.err();
    EXPECT_EQ(0u, made.out.rfind("2\nCOMMIT_EDITMSG\n", 0)) << "clean, two commits:\n" << made.out;
    EXPECT_EQ(std::string::npos, made.out.find("index.lock")) << made.out;
    EXPECT_EQ(0, m.sh("rm -rf big").status) << "no name left behind";
    EXPECT_EQ(0, m.unmount()) << m.err();
}

} // namespace
