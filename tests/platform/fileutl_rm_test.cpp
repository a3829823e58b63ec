// The file removal stand-in: single names and trees, never through a link.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "lib/platform/fileutl_rm.h"
#include "tests/support/testutil.h"

namespace {

// lstat looks at the name itself, so a link counts as existing even if its target is gone, and an
// intact target cannot hide a removed link.
bool exists(const std::string &p)
{
    struct stat st {};
    return lstat(p.c_str(), &st) == 0;
}

} // namespace

TEST(FileutlRm, TreeGoesButNothingALinkPointsAt)
{
    // The link targets live in a separate directory, so anything removed through a link is missing
    // from outside afterwards.
    vlmtest::TempDir t, outside;
    vlmtest::write_file(outside / "keep", "k");
    ASSERT_EQ(mkdir((outside / "dir").c_str(), 0755), 0);
    vlmtest::write_file(outside / "dir/inner", "i");

    const std::string top = t / "top";
    ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((top + "/a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((top + "/a/b").c_str(), 0755), 0);
    vlmtest::write_file(top + "/f", "1");
    vlmtest::write_file(top + "/a/b/g", "2");
    ASSERT_EQ(symlink((outside / "keep").c_str(), (top + "/to_file").c_str()), 0);
    // This link sits one level down, so it is met during the descent. Following it would delete
    // inner.
    ASSERT_EQ(symlink((outside / "dir").c_str(), (top + "/a/to_dir").c_str()), 0);
    // Opening a fifo for reading normally waits for a writer, so a removal that opened each entry
    // would hang here.
    ASSERT_EQ(mkfifo((top + "/a/fifo").c_str(), 0600), 0);

    ASSERT_EQ(fileutl_rm(top.c_str(), FILEUTL_RM_TREE), 0);
    EXPECT_FALSE(exists(top));
    EXPECT_EQ(vlmtest::read_file(outside / "keep"), "k");
    EXPECT_EQ(vlmtest::read_file(outside / "dir/inner"), "i");

    // A link named directly is removed itself, even one to a directory.
    ASSERT_EQ(symlink((outside / "dir").c_str(), (t / "link").c_str()), 0);
    ASSERT_EQ(fileutl_rm((t / "link").c_str(), FILEUTL_RM_TREE), 0);
    EXPECT_FALSE(exists(t / "link"));
    EXPECT_TRUE(exists(outside / "dir/inner"));
}

TEST(FileutlRm, SingleNamesAndRefusals)
{
    vlmtest::TempDir t;
    vlmtest::write_file(t / "f", "x");
    ASSERT_EQ(mkdir((t / "empty").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((t / "full").c_str(), 0755), 0);
    vlmtest::write_file(t / "full/x", "x");

    EXPECT_EQ(fileutl_rm((t / "f").c_str(), 0), 0);
    EXPECT_EQ(fileutl_rm((t / "empty").c_str(), 0), 0) << "an empty directory needs no tree flag";
    errno = 0;
    EXPECT_EQ(fileutl_rm((t / "full").c_str(), 0), 1);
    // POSIX allows either error for removing a directory that is not empty.
    EXPECT_TRUE(errno == ENOTEMPTY || errno == EEXIST) << errno;
    EXPECT_TRUE(exists(t / "full/x")) << "without the tree flag nothing below goes";
    errno = 0;
    // The tree flag does not turn a missing name into success.
    EXPECT_EQ(fileutl_rm((t / "missing").c_str(), FILEUTL_RM_TREE), 1);
    EXPECT_EQ(errno, ENOENT);

    // Relative to a directory descriptor.
    const int fd = open(t.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    // The name is resolved against fd, not the working directory. The descriptor remains the
    // caller's, which closes it afterwards.
    EXPECT_EQ(fileutl_rm_at(fd, "full", FILEUTL_RM_TREE), 0);
    close(fd);
    EXPECT_FALSE(exists(t / "full"));
}

// Run as an unprivileged user (a forked child drops root), since root reads
// every directory whatever its mode.
TEST(FileutlRm, UnreadableSubdirectoryFailsAfterTheRestGoes)
{
    vlmtest::TempDir t;
    // The child may run as another user and must be able to create top here.
    ASSERT_EQ(chmod(t.path().c_str(), 0777), 0);
    const std::string top = t / "top";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group goes first, because after setuid has given up root the process may no longer
        // change it. Without root to begin with, both calls are skipped.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(10);
        if (mkdir(top.c_str(), 0755) != 0 || mkdir((top + "/locked").c_str(), 0755) != 0)
            _exit(11);
        vlmtest::write_file(top + "/locked/x", "x");
        vlmtest::write_file(top + "/other", "o");
        // Done only after x is written, since mode 0 also shuts out the child itself.
        if (chmod((top + "/locked").c_str(), 0) != 0)
            _exit(12);
        errno = 0;
        // The error must be the one met at locked, not the "not empty" that removing top would
        // give.
        if (fileutl_rm(top.c_str(), FILEUTL_RM_TREE) != 1 || errno != EACCES)
            _exit(13);
        if (exists(top + "/other") || !exists(top + "/locked"))
            _exit(14);
        // With the mode restored, a second call finishes what the first left behind.
        if (chmod((top + "/locked").c_str(), 0755) != 0 || fileutl_rm(top.c_str(), FILEUTL_RM_TREE) != 0 ||
            exists(top))
            _exit(15);
        // Leaving by _exit runs no destructors, so the child's copy of t is not torn down while
        // the parent still holds the directory.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The exit status means something only if the child was not killed by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 no drop, 11-12 setup, 13 result, 14 what went, 15 after restoring";
}
