// Handles the server calls stale (1087) under an open directory: a version
// gone from the repository is revalidated through its element and the
// directory goes on; an object another client replaced answers ESTALE, never
// another object that took its name; one another client removed holds no
// name, as a removed directory anywhere. Names another client made meanwhile.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "tests/cmd/lensmount/lensmount_fixture.h"

namespace {

using mounttest::MountedView;

// The names of an open directory (read through a copy of fd), or the
// errno of the failed read.
std::set<std::string> names_in(int fd, int *err)
{
    *err = 0;
    std::set<std::string> names;
    DIR *d = fdopendir(dup(fd));
    if (d == nullptr) {
        *err = errno;
        return names;
    }
    rewinddir(d);
    errno = 0;
    while (const struct dirent *e = readdir(d))
        names.insert(e->d_name);
    *err = errno;
    closedir(d);
    return names;
}

// The mount again, caching no name and no attributes: every operation on
// an open directory reaches the server with the handle the mount holds.
void remount_uncached(MountedView &m)
{
    ASSERT_EQ(0, m.unmount());
    m.mount({"-o", "entry_timeout=0,attr_timeout=0"});
}

// The records of directory d (element 300) in /vobs/a, whose versions each
// hold README; the last of them is the one selected.
std::string d_records(int versions)
{
    lensdtest::Repo r;
    r.dir(300, versions).entry(102, "d", 300);
    for (int v = 0; v < versions; v++)
        r.entry(302 + v, "README", 110);
    return r.text;
}

TEST(LensMountStale, AnOpenDirectoryWhoseVersionLeftTheRepositoryIsRevalidated)
{
    SKIP_WITHOUT_FUSE();
    MountedView m(false, d_records(2));
    remount_uncached(m);
    const int dfd = open((m.a() + "/d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_LE(0, dfd) << strerror(errno) << m.err() << m.sh("ls -a").out << m.view().srv().output();
    struct stat before {};
    ASSERT_EQ(0, fstat(dfd, &before));

    // The selected version (303) leaves the repository: the mount's handle
    // of d is stale, its element selects 302.
    m.view().stop();
    m.view().reload(mounttest::records(true, d_records(1)));
    m.view().start(m.env());
    struct stat after {};
    EXPECT_EQ(0, fstat(dfd, &after)) << strerror(errno) << m.err();
    EXPECT_EQ(before.st_ino, after.st_ino);
    const int f = openat(dfd, "README", O_RDONLY | O_CLOEXEC);
    EXPECT_LE(0, f) << strerror(errno) << m.err();
    if (f >= 0) {
        char buf[256] = {};
        EXPECT_EQ((ssize_t)strlen(mounttest::README_TEXT), read(f, buf, sizeof buf - 1));
        EXPECT_STREQ(mounttest::README_TEXT, buf);
        close(f);
    }
    int err = 0;
    EXPECT_EQ((std::set<std::string>{".", "..", "README"}), names_in(dfd, &err));
    EXPECT_EQ(0, err) << strerror(err);
    close(dfd);
    EXPECT_EQ(0, m.unmount()) << m.err();
}

TEST(LensMountStale, AnOpenDirectoryAnotherClientRemovedAnswersEstale)
{
    using namespace lensdtest;
    SKIP_WITHOUT_FUSE();
    MountedView m;
    remount_uncached(m);
    ASSERT_EQ(0, mkdir((m.a() + "/pd").c_str(), 0755)) << strerror(errno) << m.err();
    const int dfd = open((m.a() + "/pd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_LE(0, dfd) << strerror(errno) << m.err();

    // Another client of the view removes pd and makes a new pd, with a file.
    const Answer root = m.view().root();
    ASSERT_EQ(0, root.status);
    ASSERT_EQ(0, ns_rmdir(m.view().cl(), TCP, root.file, "pd").status);
    const Answer pd = ns_mkdir(m.view().cl(), TCP, root.file, "pd", set_attr(TBS_FTYPE_DIR, 0755));
    ASSERT_EQ(0, pd.status);
    ASSERT_EQ(0, ns_create(m.view().cl(), TCP, pd.file, "intruder", set_attr(TBS_FTYPE_REG, 0644), 0).status);

    // The open directory is the removed one: no revalidation brings it back.
    struct stat st {};
    EXPECT_EQ(-1, fstat(dfd, &st));
    EXPECT_EQ(ESTALE, errno) << strerror(errno);
    EXPECT_EQ(-1, fstatat(dfd, "intruder", &st, 0));
    EXPECT_EQ(ESTALE, errno) << strerror(errno);
    int err = 0;
    const std::set<std::string> names = names_in(dfd, &err);
    EXPECT_EQ(0u, names.count("intruder"));
    EXPECT_EQ(ESTALE, err) << strerror(err);
    close(dfd);

    // By its name the new directory is found, and the mount goes on.
    EXPECT_EQ(0, stat((m.a() + "/pd/intruder").c_str(), &st)) << strerror(errno) << m.err();
    EXPECT_EQ(mounttest::README_TEXT, vlmtest::read_file(m.a() + "/README"));
    EXPECT_EQ(0, m.unmount()) << m.err();
}

// An open directory another client removed, its name taken by nothing, is
// a removed directory: it shows no links, a name in it is not there
// (ENOENT), and it lists empty, as a removed directory still open does on a
// local file system.
TEST(LensMountStale, AnOpenDirectoryAnotherClientRemovedHoldsNoName)
{
    using namespace lensdtest;
    SKIP_WITHOUT_FUSE();
    MountedView m;
    remount_uncached(m);
    ASSERT_EQ(0, mkdir((m.a() + "/gone").c_str(), 0755)) << strerror(errno) << m.err();
    const int dfd = open((m.a() + "/gone").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_LE(0, dfd) << strerror(errno) << m.err();
    const Answer root = m.view().root();
    ASSERT_EQ(0, root.status);
    ASSERT_EQ(0, ns_rmdir(m.view().cl(), TCP, root.file, "gone").status);

    struct stat st {};
    EXPECT_EQ(0, fstat(dfd, &st)) << strerror(errno);
    EXPECT_EQ(0u, st.st_nlink);
    EXPECT_EQ(-1, fstatat(dfd, "x", &st, 0));
    EXPECT_EQ(ENOENT, errno) << strerror(errno);
    EXPECT_EQ(-1, openat(dfd, "x", O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(ENOENT, errno) << strerror(errno);
    int err = 0;
    const std::set<std::string> names = names_in(dfd, &err);
    EXPECT_EQ(0, err) << strerror(err);
    EXPECT_TRUE(names.empty());
    close(dfd);
    EXPECT_EQ(-1, stat((m.a() + "/gone").c_str(), &st));
    EXPECT_EQ(ENOENT, errno) << strerror(errno);
    EXPECT_EQ(0, m.unmount()) << m.err();
}

// A name the kernel keeps as absent, which another client made since, is
// opened by an open with O_CREAT (and no O_EXCL) as the file there,
// truncated with O_TRUNC: not EEXIST.
TEST(LensMountStale, ACreateOfANameAnotherClientMadeSinceItWasFoundAbsentOpensIt)
{
    using namespace lensdtest;
    SKIP_WITHOUT_FUSE();
    MountedView m;
    ASSERT_EQ(0, m.unmount());
    m.mount({"-o", "entry_timeout=3600"}); // the absent name outlives the test
    const std::string path = m.a() + "/late";
    struct stat st {};
    ASSERT_EQ(-1, stat(path.c_str(), &st));
    ASSERT_EQ(ENOENT, errno);
    const Answer root = m.view().root();
    ASSERT_EQ(0, root.status);
    const Answer made = ns_create(m.view().cl(), TCP, root.file, "late", set_attr(TBS_FTYPE_REG, 0644));
    ASSERT_EQ(0, made.status);

    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_LE(0, fd) << strerror(errno) << m.err();
    EXPECT_EQ(4, write(fd, "mine", 4));
    EXPECT_EQ(0, close(fd)) << strerror(errno);
    EXPECT_EQ("mine", vlmtest::read_file(path));
    EXPECT_EQ(0, m.unmount()) << m.err();
}

} // namespace
