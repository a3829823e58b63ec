// What POSIX programs rely on, through the mount: who owns what is made,
// who may touch it, times, link counts, renames and removals, name limits,
// repositories as separate file systems, a file removed while open.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "tests/cmd/lensmount/lensmount_fixture.h"

namespace {

using mounttest::as_user;
using mounttest::MountedView;

using mounttest::ALICE;
using mounttest::BOB;
using mounttest::err_of;

int make_file(const std::string &path, mode_t mode, const std::string &text = "x\n")
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    if (fd < 0)
        return errno;
    const bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    return close(fd) == 0 && ok ? 0 : EIO;
}

TEST(LensMountPosix, OwnersModesAndRefusalsBetweenUsers)
{
    SKIP_WITHOUT_FUSE();
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as two other users takes root";
    MountedView m(true);
    const std::string shared = m.a() + "/src/shared";
    ASSERT_EQ(0, mkdir(shared.c_str(), 0777)) << strerror(errno) << m.err();
    ASSERT_EQ(0, chmod(shared.c_str(), 0777)); // whatever the umask
    // Files a user makes are that user's, with the mode the umask leaves.
    ASSERT_EQ(0, as_user(ALICE, [&] { return make_file(shared + "/alice", 0666); }));
    ASSERT_EQ(0, as_user(ALICE, [&] { return err_of(mkdir((shared + "/alices").c_str(), 0777)); }));
    struct stat st {};
    ASSERT_EQ(0, stat((shared + "/alice").c_str(), &st));
    EXPECT_EQ(ALICE, st.st_uid);
    EXPECT_EQ(ALICE, st.st_gid);
    EXPECT_EQ(0640u, st.st_mode & 07777);
    ASSERT_EQ(0, stat((shared + "/alices").c_str(), &st));
    EXPECT_EQ(ALICE, st.st_uid);
    EXPECT_EQ(0750u, st.st_mode & 07777);

    struct {
        const char *what;
        uid_t who;
        std::function<int()> fn;
        int err;
    } rows[] = {
        {"bob reads alice's 0640 file", BOB, [&] { return open((shared + "/alice").c_str(), O_RDONLY) < 0 ? errno : 0; },
         EACCES},
        {"bob writes it", BOB, [&] { return open((shared + "/alice").c_str(), O_WRONLY) < 0 ? errno : 0; }, EACCES},
        {"bob makes a file in alice's 0750 directory", BOB, [&] { return make_file(shared + "/alices/b", 0644); },
         EACCES},
        {"bob chmods alice's file", BOB, [&] { return err_of(chmod((shared + "/alice").c_str(), 0666)); }, EPERM},
        {"bob gives himself alice's file", BOB,
         [&] { return err_of(chown((shared + "/alice").c_str(), BOB, BOB)); }, EPERM},
        {"alice reads her file", ALICE, [&] { return open((shared + "/alice").c_str(), O_RDONLY) < 0 ? errno : 0; }, 0},
        {"alice makes a file in her directory", ALICE, [&] { return make_file(shared + "/alices/a", 0644); }, 0},
        {"bob removes alice's file from the 0777 directory", BOB,
         [&] { return err_of(unlink((shared + "/alice").c_str())); }, 0},
        {"alice writes into a version", ALICE,
         [&] { return open((m.a() + "/README").c_str(), O_WRONLY) < 0 ? errno : 0; }, EACCES},
    };
    for (const auto &r : rows)
        EXPECT_EQ(r.err, as_user(r.who, r.fn)) << r.what << "\n" << m.err();
    // Root may write nothing into a version either.
    EXPECT_EQ(-1, open((m.a() + "/README").c_str(), O_WRONLY));
    EXPECT_EQ(EROFS, errno);
}

TEST(LensMountPosix, TimesLinksRenamesAndLimits)
{
    SKIP_WITHOUT_FUSE();
    MountedView m;
    const std::string d = m.a() + "/src";
    auto p = [&](const std::string &n) { return d + "/" + n; };

    // Times: a write moves the modification time on; utimens sets both,
    // and they stay through a reopen and a remount.
    ASSERT_EQ(0, make_file(p("t"), 0644)) << m.err();
    const struct timespec set[2] = {{1700000000, 250000000}, {1700000100, 500000000}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, p("t").c_str(), set, 0));
    struct stat st {};
    ASSERT_EQ(0, stat(p("t").c_str(), &st));
    EXPECT_EQ(1700000000, st.st_atim.tv_sec);
    EXPECT_EQ(1700000100, st.st_mtim.tv_sec);
    EXPECT_EQ(500000000, st.st_mtim.tv_nsec);
    const int fd = open(p("t").c_str(), O_WRONLY | O_APPEND);
    ASSERT_LE(0, fd);
    ASSERT_EQ(2, write(fd, "y\n", 2));
    struct stat during {};
    ASSERT_EQ(0, fstat(fd, &during));
    ASSERT_EQ(0, close(fd));
    EXPECT_GT(during.st_mtim.tv_sec, 1700000100);
    EXPECT_EQ(4, during.st_size);

    // Link counts; a rename over an existing name; removal of a full directory.
    ASSERT_EQ(0, make_file(p("one"), 0644, "one\n"));
    ASSERT_EQ(0, link(p("one").c_str(), p("two").c_str())) << strerror(errno);
    ASSERT_EQ(0, stat(p("one").c_str(), &st));
    EXPECT_EQ(2u, st.st_nlink);
    ASSERT_EQ(0, make_file(p("three"), 0644, "three\n"));
    ASSERT_EQ(0, rename(p("three").c_str(), p("two").c_str())) << strerror(errno);
    EXPECT_EQ("three\n", vlmtest::read_file(p("two")));
    EXPECT_NE(0, access(p("three").c_str(), F_OK));
    ASSERT_EQ(0, stat(p("one").c_str(), &st));
    EXPECT_EQ(1u, st.st_nlink);
    EXPECT_EQ("one\n", vlmtest::read_file(p("one")));
    ASSERT_EQ(0, mkdir(p("full").c_str(), 0755));
    ASSERT_EQ(0, make_file(p("full/x"), 0644));
    EXPECT_EQ(-1, rmdir(p("full").c_str()));
    EXPECT_EQ(ENOTEMPTY, errno);

    // A name of NAME_MAX bytes is a name; one more byte is too long.
    const std::string longest(255, 'n');
    EXPECT_EQ(0, make_file(p(longest), 0644));
    EXPECT_EQ(ENAMETOOLONG, make_file(p(longest + "n"), 0644));
    EXPECT_EQ(-1, mkdir(p(longest + "n").c_str(), 0755));
    EXPECT_EQ(ENAMETOOLONG, errno);

    // Each repository is a file system of its own.
    EXPECT_EQ(-1, rename(p("one").c_str(), (m.mnt() + "/vobs/b/one").c_str()));
    EXPECT_EQ(EXDEV, errno);
    EXPECT_EQ(-1, link(p("one").c_str(), (m.mnt() + "/vobs/b/one").c_str()));
    EXPECT_EQ(EXDEV, errno);

    // A file removed while open keeps its data for the descriptor; its close
    // is no failure.
    ASSERT_EQ(0, make_file(p("open"), 0644, "kept\n"));
    const int ofd = open(p("open").c_str(), O_RDWR);
    ASSERT_LE(0, ofd);
    ASSERT_EQ(0, unlink(p("open").c_str())) << strerror(errno);
    EXPECT_NE(0, access(p("open").c_str(), F_OK));
    ASSERT_EQ(5, pwrite(ofd, "more\n", 5, 5));
    char buf[16] = {};
    EXPECT_EQ(10, pread(ofd, buf, sizeof buf, 0));
    EXPECT_STREQ("kept\nmore\n", buf);
    EXPECT_EQ(0, fstat(ofd, &st));
    EXPECT_EQ(0, close(ofd)) << strerror(errno);

    // Everything above as the server keeps it, after a remount.
    EXPECT_EQ(0, m.unmount()) << m.err();
    m.mount();
    ASSERT_EQ(0, stat(p("t").c_str(), &st));
    EXPECT_EQ(during.st_mtim.tv_sec, st.st_mtim.tv_sec);
    EXPECT_EQ(during.st_ino, st.st_ino); // the same number across mounts
    EXPECT_EQ("x\ny\n", vlmtest::read_file(p("t")));
    EXPECT_EQ("three\n", vlmtest::read_file(p("two")));
}

// A rename onto an existing directory, as local file systems answer it: a
// directory replaces an empty one; a non-empty one stays (ENOTEMPTY, or
// EEXIST, which POSIX allows too); a file is no directory's replacement,
// nor a directory a file's.
TEST(LensMountPosix, RenamesOntoDirectories)
{
    SKIP_WITHOUT_FUSE();
    MountedView m;
    const std::string d = m.a() + "/src";
    auto p = [&](const std::string &n) { return d + "/" + n; };
    struct case_t {
        const char *what;
        bool from_dir;
        const char *onto; // "empty", "full" (a directory) or "file"
        int err;          // 0, or the errno
    };
    const case_t cases[] = {
        {"a directory onto an empty one", true, "empty", 0},
        {"a directory onto a full one", true, "full", ENOTEMPTY},
        {"a file onto an empty directory", false, "empty", EISDIR},
        {"a directory onto a file", true, "file", ENOTDIR},
    };
    int n = 0;
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string from = p("from" + std::to_string(n)), to = p("to" + std::to_string(n++));
        if (c.from_dir) {
            ASSERT_EQ(0, mkdir(from.c_str(), 0755)) << strerror(errno) << m.err();
            ASSERT_EQ(0, make_file(from + "/inside", 0644, "moved\n"));
        } else {
            ASSERT_EQ(0, make_file(from, 0644, "moved\n"));
        }
        if (std::string(c.onto) == "file") {
            ASSERT_EQ(0, make_file(to, 0644, "stays\n"));
        } else {
            ASSERT_EQ(0, mkdir(to.c_str(), 0755)) << strerror(errno);
            if (std::string(c.onto) == "full") {
                ASSERT_EQ(0, make_file(to + "/kept", 0644, "stays\n"));
            }
        }
        const int rc = rename(from.c_str(), to.c_str());
        if (c.err == 0) {
            EXPECT_EQ(0, rc) << strerror(errno) << m.err();
            EXPECT_NE(0, access(from.c_str(), F_OK));
            EXPECT_EQ("moved\n", vlmtest::read_file(to + "/inside"));
            continue;
        }
        EXPECT_EQ(-1, rc);
        if (c.err == ENOTEMPTY) {
            EXPECT_TRUE(errno == ENOTEMPTY || errno == EEXIST) << strerror(errno);
        } else {
            EXPECT_EQ(c.err, errno) << strerror(errno);
        }
        EXPECT_EQ("moved\n", vlmtest::read_file(c.from_dir ? from + "/inside" : from));
        if (std::string(c.onto) != "empty") {
            EXPECT_EQ("stays\n", vlmtest::read_file(std::string(c.onto) == "file" ? to : to + "/kept"));
        }
    }
    // As programs ask for it.
    const vlmtest::RunResult r =
        m.sh("mkdir src/m1 src/m2 && echo x > src/m1/f && mv -T src/m1 src/m2 && cat src/m2/f && ! test -e src/m1");
    EXPECT_EQ(0, r.status) << r.err << m.err();
    EXPECT_EQ("x\n", r.out);
}

} // namespace
