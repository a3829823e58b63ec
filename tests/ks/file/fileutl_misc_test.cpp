// Files opened for reading on another user's behalf.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lib/ks/file/fileutl.h"
#include "tests/support/testutil.h"

// One directory owned by uid 4001 holds an entry for each outcome, and the table below pairs each
// path with the errno and reason text expected from fileutl_open_dir_owned.
TEST(FileutlOpenDirOwned, OnlyRegularFilesOfTheDirectorysOwnerOrRoot)
{
    if (geteuid() != 0) GTEST_SKIP() << "files of other owners need root";
    vlmtest::TempDir d;
    const std::string dir = d / "dir";
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    ASSERT_EQ(0, chown(dir.c_str(), 4001, 4001));
    // Returns the path so that the table can create its files while it is initialised. ASSERT
    // macros need a void function, so the chown is checked with EXPECT.
    auto file = [&](const char *name, uid_t owner) {
        const std::string p = dir + "/" + name;
        vlmtest::write_file(p, "text\n");
        EXPECT_EQ(0, chown(p.c_str(), owner, owner));
        return p;
    };
    const std::string secret = d / "secret";
    vlmtest::write_file(secret, "secret\n");
    // Root can read a 0600 file anyway, so the refusal of the link has to come from its being a
    // link, not from this mode.
    ASSERT_EQ(0, chmod(secret.c_str(), 0600));
    ASSERT_EQ(0, symlink(secret.c_str(), (dir + "/link").c_str()));
    ASSERT_EQ(0, mkfifo((dir + "/fifo").c_str(), 0644)); // opening it must not wait for a writer
    ASSERT_EQ(0, mkdir((dir + "/sub").c_str(), 0755));
    ASSERT_EQ(0, chown((dir + "/sub").c_str(), 4001, 4001));

    const struct {
        std::string path;
        int err; // 0: opened
        const char *why;
    } cases[] = {
        {file("owned", 4001), 0, nullptr},
        {file("by_root", 0), 0, nullptr},
        {file("foreign", 4002), EPERM, "not owned by the directory's owner"},
        {dir + "/link", ELOOP, "a symbolic link"},
        {dir + "/fifo", EINVAL, "not a regular file"},
        {dir + "/sub", EINVAL, "not a regular file"},
        {dir + "/missing", ENOENT, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        // The start value keeps the std::string built from why further down valid when the call
        // leaves the pointer alone.
        const char *why = "unset";
        errno = 0;
        const int fd = fileutl_open_dir_owned(c.path.c_str(), &why);
        if (c.err == 0) {
            ASSERT_GE(fd, 0);
            char buf[8] = {};
            // "text\n" is 5 bytes and the buffer holds 8, so a count of 5 means the whole file was
            // read from its start.
            EXPECT_EQ(5, read(fd, buf, sizeof buf));
            EXPECT_NE(0, fcntl(fd, F_GETFD) & FD_CLOEXEC);
            close(fd);
            continue;
        }
        EXPECT_EQ(-1, fd);
        EXPECT_EQ(c.err, errno);
        if (c.why != nullptr) {
            EXPECT_STREQ(c.why, why);
        }
        // The reason must not give away the name of the link's target.
        EXPECT_EQ(std::string(why).find("secret"), std::string::npos);
    }
}

// The descriptor guard closes on the way out and keeps the errno a failure
// set; a released descriptor stays open for its new owner.
TEST(FileutlFdGuard, ClosesKeepingErrnoAndReleaseHandsOn)
{
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        // errno is set after the guard is built, so only the destructor's close could change it
        // before the check.
        const fileutl_fd_guard held(fd);
        EXPECT_EQ(held.get(), fd);
        errno = ENOSPC;
    }
    EXPECT_EQ(errno, ENOSPC);
    // This comes after the errno check because fcntl on a closed descriptor sets errno itself.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);

    fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int kept;
    {
        fileutl_fd_guard held(fd);
        kept = held.release();
        // A second release yields -1: the guard is empty and its destructor has nothing to close.
        EXPECT_EQ(held.release(), -1);
    }
    EXPECT_EQ(kept, fd);
    EXPECT_NE(fcntl(fd, F_GETFD), -1);

    // reset closes what was held (errno kept) and guards the new one.
    const int second = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(second, 0);
    {
        fileutl_fd_guard held(fd);
        errno = EEXIST;
        held.reset(second);
        EXPECT_EQ(errno, EEXIST);
        // The old descriptor is closed by reset itself, while the guard is still in scope.
        EXPECT_EQ(fcntl(fd, F_GETFD), -1);
        EXPECT_EQ(held.get(), second);
    }
    EXPECT_EQ(fcntl(second, F_GETFD), -1);
}
