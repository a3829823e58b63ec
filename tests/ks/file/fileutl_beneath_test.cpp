// Names opened beneath a directory: never out of it, never through a link.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lib/ks/file/fileutl.h"
#include "tests/support/testutil.h"

namespace {

// A directory tree with links at each depth, and a file outside it that
// every link leads to.
struct BeneathTree {
    vlmtest::TempDir d;
    std::string top = d / "top", outside = d / "outside";
    int fd = -1;
    BeneathTree()
    {
        mkdir(top.c_str(), 0755);
        mkdir((top + "/a").c_str(), 0755);
        mkdir((top + "/a/b").c_str(), 0755);
        vlmtest::write_file(top + "/a/b/f", "inside\n");
        mkdir(outside.c_str(), 0755);
        vlmtest::write_file(outside + "/f", "outside\n");
        if (symlink(outside.c_str(), (top + "/up").c_str()) != 0 ||            // first component
            symlink(outside.c_str(), (top + "/a/mid").c_str()) != 0 ||         // a later one
            symlink("b", (top + "/a/near").c_str()) != 0 ||                    // a link that stays inside
            symlink((outside + "/f").c_str(), (top + "/a/b/last").c_str()) != 0 ||
            symlink((outside + "/made").c_str(), (top + "/a/b/dangling").c_str()) != 0 ||
            mkfifo((top + "/a/b/fifo").c_str(), 0644) != 0)
            throw std::runtime_error("cannot build the tree");
        fd = open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    ~BeneathTree() { close(fd); }
};

// The text of the file fd, read whole; "" when it cannot be read.
std::string beneath_text(int fd)
{
    char buf[64];
    const ssize_t n = pread(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, (size_t)n) : "";
}

TEST(FileutlOpenBeneath, OpensInsideAndRefusesEveryLinkAndWayUp)
{
    BeneathTree t;
    ASSERT_LE(0, t.fd);
    struct Case {
        const char *path;
        int flags;
        int err; // 0: opens
    } cases[] = {
        {"a/b/f", O_RDONLY, 0},
        {"./a//b/./f", O_RDONLY, 0},
        {"/a/b/f", O_RDONLY, 0}, // a leading "/" is an empty component: still beneath
        {"", O_RDONLY | O_DIRECTORY, 0},
        {"a/b/fifo", O_RDONLY | O_NONBLOCK, 0}, // no wait for a writer
        {"a/../a/b/f", O_RDONLY, EPERM},
        {"..", O_RDONLY, EPERM},
        {"up/f", O_RDONLY, ELOOP},
        {"a/mid/f", O_RDONLY, ELOOP},
        {"a/near/f", O_RDONLY, ELOOP}, // even one that stays inside
        {"a/b/last", O_RDONLY, ELOOP},
        {"a/b/last", O_PATH | O_DIRECTORY, ELOOP},
        {"up", O_PATH | O_DIRECTORY, ELOOP},
        {"a/b/f/x", O_RDONLY, ENOTDIR},
        {"a/b/none", O_RDONLY, ENOENT},
        {"a/b/dangling", O_WRONLY | O_CREAT | O_EXCL, EEXIST},
        {"a/b/dangling", O_WRONLY | O_CREAT, ELOOP},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        errno = 0;
        const int fd = fileutl_open_beneath(t.fd, c.path, c.flags, 0600);
        if (c.err == 0) {
            EXPECT_LE(0, fd) << strerror(errno);
            if (fd >= 0) {
                EXPECT_TRUE((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
            }
        } else {
            EXPECT_EQ(-1, fd);
            EXPECT_EQ(c.err, errno) << strerror(errno);
        }
        if (fd >= 0) {
            if ((c.flags & O_DIRECTORY) == 0 && std::string(c.path).find("fifo") == std::string::npos) {
                EXPECT_EQ("inside\n", beneath_text(fd));
            }
            close(fd);
        }
    }
    struct stat st;
    EXPECT_NE(0, lstat((t.outside + "/made").c_str(), &st)) << "a create went through a link";
    EXPECT_EQ("outside\n", vlmtest::read_file(t.outside + "/f"));

    // Made beneath, with its mode.
    const int made = fileutl_open_beneath(t.fd, "a/b/new", O_WRONLY | O_CREAT | O_EXCL, 0640);
    ASSERT_LE(0, made) << strerror(errno);
    ASSERT_EQ(0, fstat(made, &st));
    EXPECT_EQ(0u, st.st_mode & 0777 & ~0640u) << "no more than the mode asked";
    close(made);
    EXPECT_EQ(0, lstat((t.top + "/a/b/new").c_str(), &st));
}

TEST(FileutlOpenBeneath, RefusesTheKernelsMagicLinks)
{
    // /proc/self/fd/N names any open file, wherever it is: a way out that
    // no name check sees.
    const int proc = open("/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_LE(0, proc);
    const int fd = fileutl_open_beneath(proc, "fd/0", O_RDONLY, 0);
    const int err = errno;
    EXPECT_EQ(-1, fd);
    EXPECT_EQ(ELOOP, err) << strerror(err);
    if (fd >= 0)
        close(fd);
    close(proc);
}

} // namespace
