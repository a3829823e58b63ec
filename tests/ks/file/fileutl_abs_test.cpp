// Absolute paths and mount points: fileutl_abspn against realpath -P over
// links and bind mounts, the link limit, messages and errno values, the
// automounter's prefix, and the mount-point queries.
//
// Tests named ChildOnly* run only inside a private mount namespace that
// their parent test starts with unshare(1).
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/ks/file/fileutl_paths.h"
#include "tests/ks/file/fileutl_fixture.h"
#include "tests/support/testutil.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

using filetest::in_child;
using filetest::real;
using filetest::run_in_namespace;

// realpath -P of the program, as the reference.
std::string realpath_p(const std::string &p)
{
    auto r = vlmtest::run_program({"/usr/bin/realpath", "-P", p});
    // A failed run returns the error text in angle brackets, which no absolute path can equal, so
    // a broken reference shows up as a mismatch.
    if (r.status != 0) return "<" + r.err + ">";
    return r.out.substr(0, r.out.find('\n'));
}

// Runs fileutl_abspn with the given size limit and returns its text, or "<fail>" for a nonzero
// result. errno is cleared first, so what lands in err was set during this call; on success err
// gets 0 whatever errno holds.
std::string abspn(const std::string &p, int *err = nullptr, size_t size = 1024)
{
    std::vector<char> buf(size + 1, '#');
    errno = 0;
    int r = fileutl_abspn(p.c_str(), buf.data(), size);
    if (err != nullptr) *err = r == 0 ? 0 : errno;
    return r == 0 ? std::string(buf.data()) : "<fail>";
}

// Builds one small tree of directories and links per test. Tests may change the working directory,
// which belongs to the whole process, so SetUp records it and TearDown goes back before t is
// destroyed.
class FileutlAbs : public testing::Test {
protected:
    void SetUp() override
    {
        // The tests spell expected results as root plus a suffix, so root itself must already be
        // resolved; a link in the temporary path would make correct answers look wrong.
        root = real(t.path());
        ASSERT_EQ(mkdir((root + "/d").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root + "/d/e").c_str(), 0755), 0);
        vlmtest::write_file(root + "/d/e/f", "x");
        // The links differ in kind: ld is relative, lf absolute, le passes through another link,
        // up climbs with "..". lef chains three: le/f, then ld/e/f, then d/e/f.
        ASSERT_EQ(symlink("d", (root + "/ld").c_str()), 0);
        ASSERT_EQ(symlink((root + "/d/e/f").c_str(), (root + "/lf").c_str()), 0);
        ASSERT_EQ(symlink("ld/e", (root + "/le").c_str()), 0);
        ASSERT_EQ(symlink("../e/f", (root + "/d/e/up").c_str()), 0);
        ASSERT_EQ(symlink("le/f", (root + "/lef").c_str()), 0);
        ASSERT_EQ(getcwd(cwd, sizeof cwd), cwd);
    }
    void TearDown() override { EXPECT_EQ(chdir(cwd), 0); }
    vlmtest::TempDir t;
    std::string root;
    char cwd[4096];
};

TEST_F(FileutlAbs, EqualsRealpathOverLinks)
{
    const std::vector<std::string> names = {
        "d", "d/e", "d/e/f", "ld", "ld/e", "ld/e/f", "lf", "le", "le/f", "d/e/up", "lef", "d/e/../e/f",
        "ld/../d/e", "./ld/./e/", "d//e//f",
    };
    for (const auto &n : names) {
        EXPECT_EQ(abspn(root + "/" + n), realpath_p(root + "/" + n)) << n;
    }
    // The kernel keeps the resolved directory, root/d, not the name ld used to reach it. "e" must
    // therefore give root/d/e, and "../lf" starts from root and ends at root/d/e/f.
    ASSERT_EQ(chdir((root + "/ld").c_str()), 0); // relative names from a directory reached by a link
    for (const auto &n : {"e", "e/f", "../lf", "../le/f", "."}) EXPECT_EQ(abspn(n), realpath_p(n)) << n;
    EXPECT_EQ(abspn("/"), "/");
}

TEST_F(FileutlAbs, NamesThatDoNotExistAreOnlyMadeAbsolute)
{
    ASSERT_EQ(chdir((root + "/d").c_str()), 0);
    // Dots are left in place here: with no existing object to resolve, only the working directory
    // is put in front, and a name already absolute comes back unchanged.
    EXPECT_EQ(abspn("no/such/../x"), root + "/d/no/such/../x");
    EXPECT_EQ(abspn("/no/such/./x"), "/no/such/./x");
    ASSERT_EQ(symlink("missing", (root + "/dangling").c_str()), 0);
    // The link itself exists, so it is followed once; its target does not, so the answer is the
    // target's name made absolute.
    EXPECT_EQ(abspn(root + "/dangling"), root + "/missing");
    int err = 0;
    EXPECT_EQ(abspn(std::string(1100, 'n'), &err), "<fail>");
    EXPECT_EQ(err, ENAMETOOLONG);
    // The same short size fails with a different errno by kind of object: ENAMETOOLONG for a file,
    // ERANGE for a directory. A caller looking for "buffer too small" has to accept both.
    EXPECT_EQ(abspn(root + "/d/e/f", &err, 5), "<fail>");
    EXPECT_EQ(err, ENAMETOOLONG);
    EXPECT_EQ(abspn(root + "/d/e", &err, 5), "<fail>"); // a directory path that does not fit
    EXPECT_EQ(err, ERANGE);
}

TEST_F(FileutlAbs, TwentyLinksAreFollowedTheTwentyFirstIsALoop)
{
    // c0 -> c1 -> ... -> c20 -> d/e/f: following c0 takes 21 links.
    for (int i = 0; i <= 20; i++) {
        // The last link holds an absolute path to the file, the others just the next name, so i =
        // 0 gives c0 -> "c1".
        const std::string target = i == 20 ? root + "/d/e/f" : std::string("c").append(std::to_string(i + 1));
        ASSERT_EQ(symlink(target.c_str(), (root + "/c" + std::to_string(i)).c_str()), 0);
    }
    int err = 0;
    // Starting at c1 uses c1 to c20, exactly 20 links, which is the most that is accepted; c0 adds
    // one more and must give ELOOP.
    EXPECT_EQ(abspn(root + "/c1", &err), root + "/d/e/f");
    EXPECT_EQ(err, 0);
    EXPECT_EQ(abspn(root + "/c0", &err), "<fail>");
    EXPECT_EQ(err, ELOOP);
}

TEST_F(FileutlAbs, DirAbspnMessagesAndErrors)
{
    char out[1024];
    EXPECT_EQ(dir_abspn("/", out, sizeof out), 0);
    EXPECT_STREQ(out, "/");
    EXPECT_EQ(dir_abspn((root + "/le").c_str(), out, sizeof out), 0);
    EXPECT_EQ(std::string(out), root + "/d/e");

    // gtest allows one stderr capture at a time, so each CaptureStderr needs its GetCapturedStderr
    // before the next begins. errno is checked ahead of that, since fetching the text may change
    // it.
    CaptureStderr();
    errno = 0;
    EXPECT_EQ(dir_abspn((root + "/d/e/f").c_str(), out, sizeof out), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_NE(GetCapturedStderr().find("Error: " + root + "/d/e/f: Not a directory"), std::string::npos);
    CaptureStderr();
    EXPECT_EQ(dir_abspn((root + "/none").c_str(), out, sizeof out), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_NE(GetCapturedStderr().find("Operation stat, " + root + "/none: No such file or directory"),
              std::string::npos);
    EXPECT_EQ(dir_abspn(std::string(2100, 'a').c_str(), out, sizeof out), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);

    ASSERT_EQ(chdir((root + "/d").c_str()), 0);
    EXPECT_EQ(fileutl_getcwd(out, sizeof out), 0);
    EXPECT_EQ(std::string(out), root + "/d");
}

// The lookup finds a directory entry by the identity in st, not by name, and writes "/" plus the
// name in front of what the buffer already holds. Paths are thus built from the end backwards,
// with pos as the index of the first used byte.
TEST_F(FileutlAbs, LookupObjectByReaddir)
{
    struct stat64 st;
    ASSERT_EQ(stat64((root + "/d/e").c_str(), &st), 0);
    for (int use_lstat : {0, 1}) {
        char out[32];
        int pos = sizeof out - 1;
        out[pos] = '\0';
        // The terminator sits at index 31 and 'x' at 30. Adding "/e" takes two bytes, so the text
        // then starts at index 28 and reads "/ex".
        out[--pos] = 'x';
        ASSERT_EQ(lookup_obj_by_readdir((root + "/d").c_str(), &st, out, &pos, use_lstat), 0);
        EXPECT_STREQ(out + pos, "/ex");
        // Only index 0 is free in front of pos 1, while "/e" needs two bytes, hence ERANGE.
        pos = 1; // no room in front
        EXPECT_EQ(lookup_obj_by_readdir((root + "/d").c_str(), &st, out, &pos, use_lstat), -1);
        EXPECT_EQ(errno, ERANGE);
    }
    char out[8];
    int pos = 7;
    CaptureStderr();
    EXPECT_EQ(lookup_obj_by_readdir((root + "/nodir").c_str(), &st, out, &pos, 0), -1);
    EXPECT_NE(GetCapturedStderr().find("Operation fileutl_opendir, " + root + "/nodir"), std::string::npos);
}

TEST_F(FileutlAbs, AutomountPrefixIsStripped)
{
    // The prefix is read once per process: the test runs in a process of
    // its own, and each configuration in a child that has not read it.
    if (vlmtest::ran_in_own_process())
        return;
    const std::string pfx = root + "/tmp_mnt";
    ASSERT_EQ(mkdir(pfx.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((pfx + "/home").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((pfx + "/home/u").c_str(), 0755), 0);
    // This name begins with the same characters as the prefix but is a different directory. It
    // must come back whole, which shows that the prefix is matched by whole components.
    ASSERT_EQ(mkdir((root + "/tmp_mntx").c_str(), 0755), 0);
    // The file has to exist before the first child asks for the directory, as a process keeps what
    // it read. Only the first line counts.
    vlmtest::write_file(filetest::program_host_data.dir / "config/automount_prefix", pfx + "\nignored\n");
    struct {
        std::string cwd, want;
    } cases[] = {{pfx + "/home/u", "/home/u"}, {root + "/tmp_mntx", root + "/tmp_mntx"}, {pfx, "/"}};
    for (auto &c : cases) {
        // The child inherits the parent's memory, so the parent must not call
        // fileutl_getcwd_noauto itself, or every child would start with the prefix already read.
        pid_t pid = fork();
        if (pid == 0) {
            char out[1024];
            // Exit status 2 means the setup or the call failed, 1 a wrong text. _exit skips
            // destructors and exit handlers, which belong to the parent.
            if (chdir(c.cwd.c_str()) != 0 || fileutl_getcwd_noauto(out, sizeof out) != 0) _exit(2);
            _exit(c.want == out ? 0 : 1);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << c.cwd;
    }
    // This file lies in the program's host data, outside the fixture's tree, so it is removed by
    // hand.
    unlink((filetest::program_host_data.dir / "config/automount_prefix").c_str());
}

TEST_F(FileutlAbs, MountPointQueriesOnLocalFileSystems)
{
    // The mount point holding a path, as findmnt(8) sees it.
    for (const std::string &p : {root + "/d/e/f", std::string("/"), std::string("/usr/bin")}) {
        auto r = vlmtest::run_program({"/usr/bin/findmnt", "-n", "-o", "TARGET", "-T", p});
        ASSERT_EQ(r.status, 0);
        char out[1024];
        ASSERT_EQ(fileutl_mount_pname(p.c_str(), out, sizeof out), 0);
        // findmnt -n prints no header, just the target and a newline, so the newline is added
        // before comparing.
        EXPECT_EQ(std::string(out) + "\n", r.out) << p;
        EXPECT_EQ(fileutl_is_softmnt(p.c_str()), 0);
    }
    EXPECT_EQ(fileutl_is_mount_point("/"), 1);
    EXPECT_EQ(fileutl_is_mount_point((root + "/d").c_str()), 0);
    char small[2];
    // "/proc" needs six bytes with its terminator and cannot fit in two. A path held by "/" would
    // not do here, because "/" does fit.
    EXPECT_EQ(fileutl_mount_pname("/proc/self", small, sizeof small), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(FileutlAbsNs, BindMountsInAPrivateNamespace)
{
    vlmtest::TempDir t;
    bool refused = false;
    // The child test is chosen by this string, so renaming ChildOnlyBind means changing it here
    // too. Any text returned counts as a failure, unless the namespace was refused, which skips
    // the test.
    std::string out = run_in_namespace("FileutlAbsNs.ChildOnlyBind", real(t.path()), &refused);
    if (refused) GTEST_SKIP() << "private mount namespace refused, bind mounts not tested: " << out;
    EXPECT_EQ(out, "");
}

TEST(FileutlAbsNs, ChildOnlyBind)
{
    if (!in_child()) GTEST_SKIP() << "runs inside BindMountsInAPrivateNamespace";
    // This must stay behind the in_child() check: getenv gives null for an unset variable, and a
    // std::string cannot be built from null.
    const std::string root = getenv("VLM_NS_DIR");
    for (const char *d : {"/src", "/src/sub", "/bind", "/over"}) ASSERT_EQ(mkdir((root + d).c_str(), 0755), 0);
    vlmtest::write_file(root + "/src/sub/f", "x");
    // The link dangles until the bind mount below puts sub under bind; it is resolved only after
    // that.
    ASSERT_EQ(symlink((root + "/bind/sub").c_str(), (root + "/lb").c_str()), 0);
    // After this, src and bind show the same files with the same device and inode numbers, so
    // identity alone cannot tell the two paths apart. The answers must name bind, the way the path
    // was reached.
    ASSERT_EQ(mount((root + "/src").c_str(), (root + "/bind").c_str(), nullptr, MS_BIND, nullptr), 0)
        << strerror(errno);
    for (std::string n : {"/bind", "/bind/sub", "/bind/sub/f", "/lb", "/lb/f", "/bind/sub/../sub/f"})
        EXPECT_EQ(abspn(root + n), realpath_p(root + n)) << n;
    ASSERT_EQ(chdir((root + "/bind/sub").c_str()), 0);
    EXPECT_EQ(abspn("f"), root + "/bind/sub/f");
    char out[1024];
    EXPECT_EQ(fileutl_getcwd(out, sizeof out), 0);
    EXPECT_EQ(std::string(out), root + "/bind/sub");

    EXPECT_EQ(fileutl_is_mount_point((root + "/bind").c_str()), 1);
    EXPECT_EQ(fileutl_is_mount_point((root + "/bind/").c_str()), 0); // text for text
    // The link is resolved before the mount is looked up: lb/f is bind/sub/f, which lies on the
    // mount at bind.
    ASSERT_EQ(fileutl_mount_pname((root + "/lb/f").c_str(), out, sizeof out), 0);
    EXPECT_EQ(std::string(out), root + "/bind");
    // Two mounts on one point: the later one is in use.
    ASSERT_EQ(mount("tmpfs", (root + "/over").c_str(), "tmpfs", 0, "size=64k"), 0);
    ASSERT_EQ(mount("tmpfs", (root + "/over").c_str(), "tmpfs", 0, "size=64k"), 0);
    // x was never created, so the query must also answer for a missing name under a mount.
    ASSERT_EQ(fileutl_mount_pname((root + "/over/x").c_str(), out, sizeof out), 0);
    EXPECT_EQ(std::string(out), root + "/over");
    EXPECT_EQ(fileutl_is_softmnt((root + "/over").c_str()), 0);
}

} // namespace
