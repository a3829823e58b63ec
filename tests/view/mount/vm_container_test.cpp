// The mount's containers, opened in a storage another user owns: real
// files, links, fifos and directories in a temporary directory, with files
// of root's outside the storage (and one inside) that no name from the
// server may reach.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/view/mount/vm_container.h"
#include "tests/support/testutil.h"

namespace {

// The storage's owner: a user who is not the test's.
constexpr uid_t STG_OWNER = 5555;

// A view's storage owned by STG_OWNER (when the test runs as root), with
// containers, links its owner planted (out of the storage, into it, through
// a directory), a fifo and a directory where containers would be; and
// root's files beside it.
struct OwnedStorage {
    vlmtest::TempDir d;
    std::string stg = d / "stg", outside = d / "outside";
    vmc_storage_t s;
    bool as_root = geteuid() == 0;

    OwnedStorage()
    {
        const std::string dir = stg + "/.s/00001";
        std::vector<std::string> owned = {stg, stg + "/.s", dir};
        for (const std::string &p : owned)
            mkdir(p.c_str(), 0755);
        mkdir(outside.c_str(), 0755);
        vlmtest::write_file(outside + "/secret", "root's only\n");
        chmod((outside + "/secret").c_str(), 0600);
        vlmtest::write_file(outside + "/victim", "root's data\n");
        for (const char *name : {"f", "a..b", "..y", "p...q"}) {
            vlmtest::write_file(dir + "/" + name, std::string("data of ") + name + "\n");
            owned.push_back(dir + "/" + name);
        }
        vlmtest::write_file(dir + "/root_only", "root's, in the storage\n");
        chmod((dir + "/root_only").c_str(), 0600);
        mkdir((dir + "/subdir").c_str(), 0755);
        owned.push_back(dir + "/subdir");
        if (symlink(outside.c_str(), (stg + "/.s/00002").c_str()) != 0 ||
            symlink((outside + "/secret").c_str(), (dir + "/to_secret").c_str()) != 0 ||
            symlink((outside + "/victim").c_str(), (dir + "/to_victim").c_str()) != 0 ||
            symlink((outside + "/made").c_str(), (dir + "/dangling").c_str()) != 0 ||
            symlink("f", (dir + "/to_f").c_str()) != 0 || mkfifo((dir + "/fifo").c_str(), 0666) != 0)
            throw std::runtime_error("cannot plant the storage");
        for (const char *name : {"00002", "00001/to_secret", "00001/to_victim", "00001/dangling", "00001/to_f",
                                 "00001/fifo"})
            owned.push_back(stg + "/.s/" + name);
        // Handed over one name at a time, never through a link.
        if (as_root)
            for (const std::string &p : owned)
                if (lchown(p.c_str(), STG_OWNER, STG_OWNER) != 0)
                    throw std::runtime_error("cannot hand " + p + " over");
        if (vmc_storage_open(stg.c_str(), nullptr, &s) != 0)
            throw std::runtime_error("cannot open the storage");
    }
    ~OwnedStorage() { vmc_storage_close(&s); }

    // Root's files outside the storage are as they were, and nothing was made there.
    void outside_untouched() const
    {
        EXPECT_EQ("root's only\n", vlmtest::read_file(outside + "/secret"));
        EXPECT_EQ("root's data\n", vlmtest::read_file(outside + "/victim"));
        struct stat st;
        EXPECT_NE(0, lstat((outside + "/made").c_str(), &st)) << "a file was made outside the storage";
    }
};

// Container rel of s cut to size as the mount cuts one (opened for writing,
// then cut): 0 or the errno.
int cut_to(const vmc_storage_t &s, const char *rel, off_t size)
{
    int fd = -1;
    const int err = vmc_open(s, rel, O_WRONLY, 0, &fd);
    if (err != 0)
        return err;
    const int rc = ftruncate(fd, size) == 0 ? 0 : errno;
    close(fd);
    return rc;
}

// The whole text of the open file fd.
std::string text_of(int fd)
{
    char buf[256];
    const ssize_t n = pread(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, (size_t)n) : "";
}

// A storage named by its owner's record must still be the owner's when it
// is opened: a link the owner swapped in for the path since the registry
// believed it leads to another's directory, refused before any container
// is opened there with that other's identity.
TEST(VmContainer, AStorageMustBeItsRegisteredOwnersWhenOpened)
{
    OwnedStorage o;
    vmc_storage_t s;
    const uid_t owner = o.as_root ? STG_OWNER : geteuid();
    EXPECT_EQ(0, vmc_storage_open(o.stg.c_str(), &owner, &s));
    EXPECT_EQ(owner, s.uid);
    vmc_storage_close(&s);
    if (!o.as_root)
        GTEST_SKIP() << "a directory of another user's takes root to make";
    // The owner's path now leads to root's directory.
    const std::string swapped = o.d / "swapped";
    ASSERT_EQ(0, symlink(o.outside.c_str(), swapped.c_str()));
    EXPECT_EQ(EPERM, vmc_storage_open(swapped.c_str(), &owner, &s));
    EXPECT_EQ(-1, s.fd);
    EXPECT_EQ(0, vmc_storage_open(swapped.c_str(), nullptr, &s)) << "a keeper's record is taken as it stands";
    vmc_storage_close(&s);
}

TEST(VmContainer, NamesBeneathAStorageAreRelativeWithoutAWayUp)
{
    for (const char *ok : {"f", ".s/00001/f", ".s/00001/a..b", ".s/00001/..y", ".s/00001/p...q", "a/./b", "x.."})
        EXPECT_TRUE(vmc_path_ok(ok)) << ok;
    for (const char *bad : {"", "/etc/passwd", "..", "../stg/f", ".s/../../x", ".s/00001/..", "a/../b"})
        EXPECT_FALSE(vmc_path_ok(bad)) << bad;
    EXPECT_FALSE(vmc_path_ok(nullptr));
}

TEST(VmContainer, OpensOnlyRegularFilesBeneathTheStorageWithoutWaiting)
{
    OwnedStorage o;
    struct Case {
        const char *rel;
        int flags;
        int err;            // 0: opened
        const char *text;   // what it holds, when opened
    } cases[] = {
        {".s/00001/f", O_RDONLY, 0, "data of f\n"},
        {".s/00001/f", O_RDWR, 0, "data of f\n"},
        {".s/00001/a..b", O_WRONLY, 0, nullptr},  // ".." inside a name is a name
        {".s/00001/..y", O_RDONLY, 0, "data of ..y\n"},
        {".s/00001/p...q", O_RDONLY, 0, "data of p...q\n"},
        {".s/00002/secret", O_RDONLY, EIO, nullptr},  // a directory replaced by a link out
        {".s/00002/victim", O_WRONLY, EIO, nullptr},
        {".s/00001/to_secret", O_RDONLY, EIO, nullptr},
        {".s/00001/to_victim", O_WRONLY, EIO, nullptr},
        {".s/00001/to_f", O_RDONLY, EIO, nullptr},  // even a link that stays inside
        {"../outside/secret", O_RDONLY, EIO, nullptr},
        {"/etc/passwd", O_RDONLY, EIO, nullptr},
        {"", O_RDONLY, EIO, nullptr},
        {".s/00001/fifo", O_RDONLY, EIO, nullptr},  // no wait for a writer, and no fifo handed out
        {".s/00001/fifo", O_WRONLY, EIO, nullptr},  // no wait for a reader
        {".s/00001/subdir", O_RDONLY, EIO, nullptr},
        {".s/00001/subdir", O_WRONLY, EIO, nullptr},
        {".s/00001/f/x", O_RDONLY, EIO, nullptr},
        {".s/00001/none", O_RDONLY, ENOENT, nullptr},
        {".s/00003/none", O_RDONLY, ENOENT, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rel);
        int fd = -1;
        EXPECT_EQ(c.err, vmc_open(o.s, c.rel, c.flags, 0644, &fd));
        if (c.err != 0) {
            EXPECT_EQ(-1, fd);
            continue;
        }
        ASSERT_LE(0, fd);
        struct stat st;
        ASSERT_EQ(0, fstat(fd, &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(c.flags & O_ACCMODE, fcntl(fd, F_GETFL) & O_ACCMODE);
        EXPECT_EQ(0, fcntl(fd, F_GETFL) & O_NONBLOCK) << "opened without waiting, then kept as any file";
        EXPECT_TRUE((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
        if (c.text != nullptr) {
            EXPECT_EQ(c.text, text_of(fd));
        }
        close(fd);
    }
    o.outside_untouched();
}

TEST(VmContainer, MakesNewContainersOnlyAndCutsOnlyThoseBeneathTheStorage)
{
    OwnedStorage o;
    int fd = -1;
    ASSERT_EQ(0, vmc_open(o.s, ".s/00001/new", O_WRONLY | O_CREAT, 0644, &fd));
    ASSERT_EQ(3, write(fd, "new", 3));
    close(fd);
    EXPECT_EQ("new", vlmtest::read_file(o.stg + "/.s/00001/new"));
    // Something already there is not taken for the new file's container.
    for (const char *there : {".s/00001/f", ".s/00001/new", ".s/00001/dangling", ".s/00001/to_victim", ".s/00001/fifo",
                              ".s/00002/made", ".s/00001/subdir"}) {
        SCOPED_TRACE(there);
        EXPECT_EQ(EIO, vmc_open(o.s, there, O_WRONLY | O_CREAT, 0644, &fd));
    }
    EXPECT_EQ("data of f\n", vlmtest::read_file(o.stg + "/.s/00001/f"));
    EXPECT_EQ(ENOENT, vmc_open(o.s, ".s/00009/new", O_WRONLY | O_CREAT, 0644, &fd));

    EXPECT_EQ(0, cut_to(o.s, ".s/00001/f", 4));
    EXPECT_EQ("data", vlmtest::read_file(o.stg + "/.s/00001/f"));
    EXPECT_EQ(0, cut_to(o.s, ".s/00001/a..b", 0));
    EXPECT_EQ("", vlmtest::read_file(o.stg + "/.s/00001/a..b"));
    for (const char *bad : {".s/00001/to_victim", ".s/00002/victim", "../outside/victim", ".s/00001/fifo",
                            ".s/00001/subdir"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(EIO, cut_to(o.s, bad, 0));
    }
    EXPECT_EQ(ENOENT, cut_to(o.s, ".s/00001/none", 0));
    o.outside_untouched();
}

TEST(VmContainer, ActsAsTheStoragesOwnerAndThenAsRootAgain)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a storage of another user needs root";
    OwnedStorage o;
    std::vector<gid_t> before(256);
    before.resize((size_t)std::max(0, getgroups((int)before.size(), before.data())));
    // Root's own groups, none of the owner's.
    const std::vector<gid_t> groups = {0, 4242};
    ASSERT_EQ(0, setgroups(groups.size(), groups.data()));
    struct Restore {
        const std::vector<gid_t> &g;
        ~Restore() { (void)setgroups(g.size(), g.data()); }
    } restore{before};

    // root's file in the owner's storage: the owner cannot read it, so
    // neither can the mount on the owner's say-so.
    int fd = -1;
    EXPECT_EQ(EACCES, vmc_open(o.s, ".s/00001/root_only", O_RDONLY, 0, &fd));
    EXPECT_EQ(EACCES, cut_to(o.s, ".s/00001/root_only", 0));
    EXPECT_EQ("root's, in the storage\n", vlmtest::read_file(o.stg + "/.s/00001/root_only"));
    // A new container is the owner's.
    ASSERT_EQ(0, vmc_open(o.s, ".s/00001/made", O_WRONLY | O_CREAT, 0644, &fd));
    struct stat st;
    ASSERT_EQ(0, fstat(fd, &st));
    close(fd);
    EXPECT_EQ(STG_OWNER, st.st_uid);
    EXPECT_EQ(STG_OWNER, st.st_gid);

    // The thread is root again, with its groups.
    EXPECT_EQ(0, setfsuid((uid_t)-1));
    EXPECT_EQ(0, setfsgid((gid_t)-1));
    std::vector<gid_t> after(64);
    after.resize((size_t)getgroups((int)after.size(), after.data()));
    EXPECT_EQ(groups, after);
    EXPECT_EQ("root's, in the storage\n", vlmtest::read_file(o.stg + "/.s/00001/root_only"));
}

// A repository's storage of root's, with a file only root may read and one
// its group may: its containers are only read, and with the rights of the
// caller the mount opens them for (root's own alone let through for root).
TEST(VmContainer, ARepositorysContainersAreOnlyReadAndWithTheCallersRights)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "opening as another user needs root";
    vlmtest::TempDir d;
    const std::string stg = d / "repo";
    ASSERT_EQ(0, mkdir(stg.c_str(), 0755));
    ASSERT_EQ(0, chmod(stg.c_str(), 0755));
    const std::string root_only = "root's, in the repository\n", shared = "a version's text\n";
    vlmtest::write_file(stg + "/root_only", root_only);
    vlmtest::write_file(stg + "/group_only", "the group's\n");
    vlmtest::write_file(stg + "/public", shared);
    ASSERT_EQ(0, chmod((stg + "/root_only").c_str(), 0600));
    ASSERT_EQ(0, chown((stg + "/group_only").c_str(), 0, 4242));
    ASSERT_EQ(0, chmod((stg + "/group_only").c_str(), 0640));
    ASSERT_EQ(0, chmod((stg + "/public").c_str(), 0644));
    vmc_storage_t s;
    ASSERT_EQ(0, vmc_storage_open(stg.c_str(), nullptr, &s));
    s.repository = true;
    const gid_t member_groups[] = {4242};
    const vmc_caller_t user{STG_OWNER, STG_OWNER, 0, nullptr}, member{STG_OWNER, STG_OWNER, 1, member_groups},
        root{0, 0, 0, nullptr};
    struct Case {
        const char *what, *rel;
        int flags;
        const vmc_caller_t *caller;
        int err;
    } cases[] = {
        {"a user reads a version", "public", O_RDONLY, &user, 0},
        {"a user reads root's file", "root_only", O_RDONLY, &user, EACCES},
        {"a user reads the group's", "group_only", O_RDONLY, &user, EACCES},
        {"a member reads the group's", "group_only", O_RDONLY, &member, 0},
        {"root reads root's", "root_only", O_RDONLY, &root, 0},
        {"a user writes", "public", O_WRONLY, &user, EIO},
        {"root writes", "public", O_RDWR, &root, EIO},
        {"root makes a file", "made", O_WRONLY | O_CREAT, &root, EIO},
        {"a user makes a file", "made", O_RDONLY | O_CREAT, &user, EIO},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int fd = -1;
        EXPECT_EQ(c.err, vmc_open(s, c.rel, c.flags, 0644, &fd, c.caller));
        if (fd >= 0)
            close(fd);
        EXPECT_EQ(c.err == 0, fd >= 0);
    }
    EXPECT_EQ(root_only, vlmtest::read_file(stg + "/root_only"));
    EXPECT_EQ(shared, vlmtest::read_file(stg + "/public"));
    struct stat st;
    EXPECT_NE(0, lstat((stg + "/made").c_str(), &st)) << "a file was made in the repository's storage";
    // The thread is root again, with root's groups.
    EXPECT_EQ(0, setfsuid((uid_t)-1));
    EXPECT_EQ(0, setfsgid((gid_t)-1));
    EXPECT_EQ(root_only, vlmtest::read_file(stg + "/root_only"));
    vmc_storage_close(&s);
}

// A storage replaced at its name is told from one that stays, whatever
// inode number the new directory gets; and the view a storage holds is
// read from its definition beneath it, never through a link.
TEST(VmContainer, AStorageReplacedAtItsNameIsToldAndTheViewItHoldsRead)
{
    vlmtest::TempDir d;
    const std::string stg = d / "view", uuid = "0bad0bad.11112222.3333.44:44:44:44:44:44";
    const std::string def = "kept\n" + uuid + "\nhost\n";
    ASSERT_EQ(0, mkdir(stg.c_str(), 0755));
    vlmtest::write_file(stg + "/.view", def);
    vmc_storage_t s;
    ASSERT_EQ(0, vmc_storage_open(stg.c_str(), nullptr, &s));
    EXPECT_TRUE(vmc_storage_current(s, stg.c_str()));
    tbs_uuid_t got{}, want{};
    ASSERT_EQ(0, tbs_str_to_uuid(uuid.c_str(), &want));
    EXPECT_EQ(0, vmc_storage_view_uuid(s, &got));
    EXPECT_TRUE(tbs_uuid_eq(&got, &want));

    // Renamed away, and another directory at the name.
    ASSERT_EQ(0, rename(stg.c_str(), (stg + ".old").c_str()));
    EXPECT_TRUE(vmc_storage_current(s, stg.c_str())) << "nothing at the name yet";
    ASSERT_EQ(0, mkdir(stg.c_str(), 0755));
    EXPECT_FALSE(vmc_storage_current(s, stg.c_str()));
    // Its definition a link to the old one's, then a fifo: neither is read.
    vmc_storage_t other;
    ASSERT_EQ(0, vmc_storage_open(stg.c_str(), nullptr, &other));
    ASSERT_EQ(0, symlink((stg + ".old/.view").c_str(), (stg + "/.view").c_str()));
    EXPECT_EQ(EIO, vmc_storage_view_uuid(other, &got));
    ASSERT_EQ(0, unlink((stg + "/.view").c_str()));
    ASSERT_EQ(0, mkfifo((stg + "/.view").c_str(), 0644));
    EXPECT_EQ(EIO, vmc_storage_view_uuid(other, &got));
    ASSERT_EQ(0, unlink((stg + "/.view").c_str()));
    EXPECT_EQ(ENOENT, vmc_storage_view_uuid(other, &got));
    vlmtest::write_file(stg + "/.view", "no uuid on line 2\n\n\n");
    EXPECT_EQ(EIO, vmc_storage_view_uuid(other, &got));
    vmc_storage_close(&other);

    // Removed and made again, as a restore does: a new directory at the
    // name, even should it take the removed one's inode number.
    vmc_storage_t again;
    ASSERT_EQ(0, vlmtest::run_program({"/bin/rm", "-rf", stg}).status);
    ASSERT_EQ(0, rename((stg + ".old").c_str(), stg.c_str()));
    ASSERT_EQ(0, vmc_storage_open(stg.c_str(), nullptr, &again));
    EXPECT_TRUE(vmc_storage_current(again, stg.c_str()));
    ASSERT_EQ(0, vlmtest::run_program({"/bin/rm", "-rf", stg}).status);
    EXPECT_FALSE(vmc_storage_current(again, stg.c_str())) << "removed, nothing there";
    ASSERT_EQ(0, mkdir(stg.c_str(), 0755));
    EXPECT_FALSE(vmc_storage_current(again, stg.c_str())) << "removed, another there";
    vmc_storage_close(&again);
    vmc_storage_close(&s);
    const vmc_storage_t never;
    EXPECT_FALSE(vmc_storage_current(never, stg.c_str()));
}

} // namespace
