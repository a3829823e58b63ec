// git on a mounted view: an unchanged tree's attributes (inode numbers,
// times, sizes) hold still between two stats, so that a warm git status
// trusts its index and opens no file of the work tree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "tests/cmd/lensmount/lensmount_actor.h"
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

// git as a project uses it, on a tree of DIRS directories of 30 files
// written in: commits with edits, removals and new files, a branch and a
// merge, git gc and git fsck; the same commands in a plain directory beside
// the mount. The commits' names hold their trees, so equal logs are equal
// trees at every commit; fsck reads every object back.
const char *const GIT_WORK_SCRIPT =
    "set -e; cd \"$TOP\"; git init -q -b main; "
    "for d in $(seq 1 $DIRS); do mkdir d$d; for f in $(seq 1 30); do echo \"$d/$f\" > d$d/f$f.c; done; done; "
    "git add -A; git commit -qm one; "
    "for d in $(seq 1 $DIRS); do echo edited >> d$d/f1.c; echo new > d$d/n.c; done; rm d2/f2.c d3/f3.c; "
    "git add -A; git commit -qm two; "
    "git checkout -q -b topic; for d in 1 2 3 4 5; do echo topic >> d$d/f7.c; done; git mv d6 d6moved; "
    "git commit -qam three; "
    "git checkout -q main; for d in $((DIRS - 3)) $((DIRS - 2)) $((DIRS - 1)); do echo main >> d$d/f9.c; done; "
    "git rm -q d$DIRS/f1.c; "
    "git commit -qam four; "
    "git merge -q --no-edit topic; "
    "git gc -q --prune=now; git fsck --full --strict --no-progress; "
    "git status --porcelain; git log --format='%H %T %s' --topo-order; git count-objects -v | grep -E '^(count|in-pack|packs)'; "
    "ls .git | grep -c lock || true";

TEST(LensMountGit, EditsABranchAMergeGcAndFsckAsInAPlainDirectory)
{
    SKIP_WITHOUT_FUSE();
    MountedView m;
    // Fixed names and dates: the same commands make the same commits.
    const std::vector<std::string> same = {
        "GIT_AUTHOR_NAME=t",  "GIT_AUTHOR_EMAIL=t@t",  "GIT_AUTHOR_DATE=1765300000 +0000",
        "GIT_COMMITTER_NAME=t", "GIT_COMMITTER_EMAIL=t@t", "GIT_COMMITTER_DATE=1765300000 +0000",
        "GIT_CONFIG_NOSYSTEM=1", "HOME=" + m.root()};
    std::string outs[2];
    for (int side = 0; side < 2; side++) {
        const std::string top = side == 0 ? m.root() + "/plain-git" : m.a() + "/git";
        ASSERT_EQ(0, mkdir(top.c_str(), 0755)) << top;
        std::vector<std::string> env = same;
        env.push_back("TOP=" + top);
        // 34 directories (1,020 files: a tree of over a thousand, as real
        // work) in make test, 40 (1,200) in make soak.
        env.push_back("DIRS=" + std::to_string(difftest::env_num("VLM_GIT_DIRS", 34)));
        const vlmtest::RunResult r = vlmtest::run_program({"/bin/sh", "-c", GIT_WORK_SCRIPT}, env);
        ASSERT_EQ(0, r.status) << (side == 0 ? "in the plain directory" : "in the mount") << ":\n"
                               << r.out << r.err << m.err();
        EXPECT_EQ("", r.err) << "fsck and the rest say nothing on standard error";
        outs[side] = r.out;
    }
    EXPECT_NE(std::string::npos, outs[0].find(" Merge branch 'topic'\n")) << outs[0];
    EXPECT_EQ(outs[0], outs[1]) << "the same commits (and so trees), objects and status as in the plain directory";
    EXPECT_EQ(0, m.sh("rm -rf git").status) << "no name left behind";
    EXPECT_EQ(0, m.unmount()) << m.err();
}

} // namespace
