// What POSIX programs rely on, through the mount: who owns what is made,
// who may touch it, times, link counts, renames and removals, name limits,
// repositories as separate file systems, a file removed while open.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <functional>

#include "tests/cmd/lensmount/lensmount_fixture.h"

namespace {

using mounttest::as_ids;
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

// A directory of root's below the mount's src, of mode (whatever the
// umask): its path, "" when it could not be made.
std::string roots_dir(MountedView &m, const std::string &name, mode_t mode)
{
    const std::string d = m.a() + "/src/" + name;
    return mkdir(d.c_str(), mode) == 0 && chmod(d.c_str(), mode) == 0 ? d : "";
}

TEST(LensMountPosix, OwnersModesAndRefusalsBetweenUsers)
{
    SKIP_WITHOUT_FUSE();
    SKIP_WITHOUT_ROOT();
    MountedView m(true);
    const std::string shared = roots_dir(m, "shared", 0777);
    ASSERT_NE("", shared) << strerror(errno) << m.err();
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

// A chmod made while another holds the file open for writing is held by
// the mount until the file's size goes to the server; a user's open for
// writing meanwhile is decided by the mode as chmod left it, as on a local
// file system: opened to the owner's group, or closed to it.
TEST(LensMountPosix, AnOpenForWritingSeesAChmodHeldWhileTheFileIsWritten)
{
    SKIP_WITHOUT_FUSE();
    SKIP_WITHOUT_ROOT();
    MountedView m(true);
    const std::string d = roots_dir(m, "held", 0777);
    ASSERT_NE("", d) << strerror(errno) << m.err();
    struct row_t {
        const char *what;
        mode_t before, after;
        int want; // Bob's open for writing, in Alice's group
    };
    const row_t rows[] = {
        {"a chmod that lets the group write", 0755, 0660, 0},
        {"a chmod that stops the group writing", 0660, 0640, EACCES},
    };
    int i = 0;
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        const std::string f = d + "/f" + std::to_string(i++);
        ASSERT_EQ(0, make_file(f, 0644));
        ASSERT_EQ(0, chown(f.c_str(), ALICE, ALICE)) << strerror(errno);
        ASSERT_EQ(0, chmod(f.c_str(), r.before)) << strerror(errno);
        const int fd = open(f.c_str(), O_WRONLY | O_APPEND);
        ASSERT_LE(0, fd) << strerror(errno) << m.err();
        ASSERT_EQ(1, write(fd, "r", 1));
        ASSERT_EQ(0, chmod(f.c_str(), r.after)) << strerror(errno) << m.err();
        EXPECT_EQ(r.want, as_ids(BOB, BOB, {BOB, ALICE}, [&] {
                      const int bfd = open(f.c_str(), O_WRONLY | O_APPEND);
                      if (bfd < 0)
                          return errno;
                      const int e = write(bfd, "b", 1) == 1 ? 0 : errno;
                      const int closed = err_of(close(bfd));
                      return e != 0 ? e : closed;
                  })) << m.err();
        EXPECT_EQ(0, close(fd)) << strerror(errno) << m.err();
        struct stat st {};
        ASSERT_EQ(0, stat(f.c_str(), &st)) << strerror(errno);
        EXPECT_EQ(r.after, st.st_mode & 07777);
        EXPECT_EQ(r.want == 0 ? "x\nrb" : "x\nr", vlmtest::read_file(f));
    }
    EXPECT_EQ(0, m.unmount()) << m.err();
}

// A view as lensmkview makes it (storage 0755) is its owner's alone: other
// users may read it and change nothing, even in a directory of mode 1777.
// lensmkview --shared, run while its server runs, lets them work in it at
// their next call, and run again without --shared ends that as soon; the
// server was never restarted, and the storage stays 0755.
TEST(LensMountPosix, SharingAViewTakesOneStepAndNoRestart)
{
    SKIP_WITHOUT_FUSE();
    SKIP_WITHOUT_ROOT();
    MountedView m;
    ASSERT_EQ(0, chmod(m.root().c_str(), 0755)); // the way to the mount point
    const std::string d = roots_dir(m, "open", 01777);
    ASSERT_NE("", d) << strerror(errno) << m.err();
    const pid_t lensd = m.view().srv().pid();
    auto make = [&](uid_t who, const std::string &n) { return as_user(who, [&] { return make_file(d + "/" + n, 0644); }); };

    EXPECT_EQ(EACCES, make(ALICE, "before")) << "an unshared view";
    ASSERT_NO_THROW(m.share(true));
    EXPECT_EQ(0, make(ALICE, "alices")) << m.err();
    EXPECT_EQ(0, make(BOB, "bobs"));
    EXPECT_EQ(EPERM, as_user(BOB, [&] { return err_of(unlink((d + "/alices").c_str())); })) << "the sticky bit holds";
    struct stat st {};
    ASSERT_EQ(0, stat((d + "/alices").c_str(), &st));
    EXPECT_EQ(ALICE, st.st_uid);
    ASSERT_EQ(0, stat(m.view().site().view().c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 07777) << "the storage stays its owner's";
    EXPECT_NE(std::string::npos, vlmtest::read_file(m.view().site().view() + "/.view").find("-vmode 0777\n"));

    ASSERT_NO_THROW(m.share(false));
    EXPECT_EQ(EACCES, make(ALICE, "after")) << "no longer shared";
    EXPECT_EQ(0, as_user(ALICE, [&] { return open((d + "/alices").c_str(), O_RDONLY) < 0 ? errno : 0; }))
        << "reading stays";
    EXPECT_EQ(lensd, m.view().srv().pid());
    EXPECT_TRUE(m.view().srv().alive());
}

// What a local file system does where users meet, as pjdfstest asks it: a
// write by anybody but root clears the set-user and set-group bits (the
// latter only with group execute, or for a writer not of the file's
// group); write permission alone, by the group's
// or others' bits, is enough to write; a directory renamed onto one that
// is not empty is refused as not empty; what is made in a directory with
// its set-group bit takes the directory's group; and a directory its owner
// may read but not search lists its names.
TEST(LensMountPosix, WhatLocalFileSystemsDoWhereUsersMeet)
{
    SKIP_WITHOUT_FUSE();
    SKIP_WITHOUT_ROOT();
    MountedView m(true);
    const std::string d = roots_dir(m, "meet", 0777);
    ASSERT_NE("", d) << strerror(errno) << m.err();
    auto p = [&](const std::string &n) { return d + "/" + n; };
    // Alice's file of mode `mode`, made by root.
    auto alices = [&](const std::string &n, mode_t mode) {
        return make_file(p(n), 0644) == 0 && chown(p(n).c_str(), ALICE, ALICE) == 0 && chmod(p(n).c_str(), mode) == 0;
    };
    auto mode_of = [&](const std::string &n) {
        struct stat st {};
        return stat(p(n).c_str(), &st) == 0 ? st.st_mode & 07777 : 010000u;
    };
    // One byte written through a descriptor of its own, or a truncation.
    auto write_one = [&](const std::string &n) {
        const int fd = open(p(n).c_str(), O_WRONLY);
        if (fd < 0)
            return errno;
        const int e = write(fd, "w", 1) == 1 ? 0 : errno;
        const int closed = err_of(close(fd));
        return e != 0 ? e : closed;
    };
    auto cut = [&](const std::string &n) { return err_of(truncate(p(n).c_str(), 0)); };
    auto map_one = [&](const std::string &n) {
        const int fd = open(p(n).c_str(), O_RDWR);
        if (fd < 0)
            return errno;
        void *at = mmap(nullptr, 1, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        int e = at == MAP_FAILED ? errno : 0;
        if (e == 0) {
            *static_cast<char *>(at) = 'm';
            e = err_of(msync(at, 1, MS_SYNC));
            munmap(at, 1);
        }
        const int closed = err_of(close(fd));
        return e != 0 ? e : closed;
    };
    enum how_t { WRITES, CUTS, MAPS };

    const struct {
        const char *what;
        mode_t mode;
        uid_t who;
        how_t how;
        mode_t after;
        bool in_her_group = false; // bob, with alice's group among his
    } setid[] = {
        {"bob writes alice's set-user file", 04777, BOB, WRITES, 0777},
        {"bob writes her set-group file", 02777, BOB, WRITES, 0777},
        {"bob writes a file with both", 06777, BOB, WRITES, 0777},
        {"bob cuts a file with both", 06777, BOB, CUTS, 0777},
        {"alice writes her own", 06755, ALICE, WRITES, 0755},
        {"set-group without group execute stays for her group", 02767, BOB, WRITES, 02767, true},
        {"set-group without group execute goes for another group", 02767, BOB, WRITES, 0767},
        {"root writes: both stay", 06777, 0, WRITES, 06777},
        {"alice's mapping writes her own: both stay", 06755, ALICE, MAPS, 06755},
        {"bob's mapping writes alice's: both stay", 06777, BOB, MAPS, 06777},
    };
    for (size_t i = 0; i < std::size(setid); i++) {
        const auto &r = setid[i];
        const std::string n = "setid" + std::to_string(i);
        ASSERT_TRUE(alices(n, r.mode)) << r.what << ": " << strerror(errno) << m.err();
        auto change = [&] { return r.how == CUTS ? cut(n) : r.how == MAPS ? map_one(n) : write_one(n); };
        const int e = r.who == 0 ? change() : r.in_her_group ? as_ids(r.who, r.who, {ALICE}, change) : as_user(r.who, change);
        EXPECT_EQ(0, e) << r.what << ": " << strerror(e) << m.err();
        EXPECT_EQ(r.after, mode_of(n)) << r.what;
    }

    // Write permission without read, by the group's bits (Bob in Alice's
    // group) and by the others' bits (a third user).
    ASSERT_TRUE(alices("group_writes", 0727));
    ASSERT_TRUE(alices("others_write", 0772));
    EXPECT_EQ(0, as_ids(BOB, BOB, {ALICE}, [&] { return write_one("group_writes"); })) << m.err();
    EXPECT_EQ(EACCES, as_ids(BOB, BOB, {ALICE}, [&] { return open(p("group_writes").c_str(), O_RDWR) < 0 ? errno : 0; }));
    EXPECT_EQ(0, as_user(7777, [&] { return write_one("others_write"); })) << m.err();
    struct stat st {};
    ASSERT_EQ(0, stat(p("group_writes").c_str(), &st));
    EXPECT_EQ(2, st.st_size); // "x" with "w" over it, and nothing lost
    EXPECT_EQ(0, as_ids(BOB, BOB, {ALICE}, [&] { return err_of(truncate(p("group_writes").c_str(), 1)); }))
        << "a cut by its name" << m.err();
    EXPECT_EQ("w", vlmtest::read_file(p("group_writes")));
    EXPECT_EQ("w\n", vlmtest::read_file(p("others_write")));

    // Alice's directory with its set-group bit: what Bob makes in it takes
    // her group, and a directory the bit too.
    ASSERT_EQ(0, as_user(ALICE, [&] { return err_of(mkdir(p("setgid").c_str(), 0777)); }));
    ASSERT_EQ(0, chmod(p("setgid").c_str(), 02777));
    ASSERT_EQ(0, as_user(BOB, [&] {
                  const int e = make_file(p("setgid/bobs"), 0644);
                  return e != 0 ? e : err_of(mkdir(p("setgid/bobs_dir").c_str(), 0755));
              }));
    ASSERT_EQ(0, stat(p("setgid/bobs").c_str(), &st));
    EXPECT_EQ(BOB, st.st_uid);
    EXPECT_EQ(ALICE, st.st_gid);
    ASSERT_EQ(0, stat(p("setgid/bobs_dir").c_str(), &st));
    EXPECT_EQ(ALICE, st.st_gid);
    EXPECT_EQ(02750u, st.st_mode & 07777);

    // A directory onto one that holds a name.
    ASSERT_EQ(0, mkdir(p("from").c_str(), 0755));
    ASSERT_EQ(0, mkdir(p("full").c_str(), 0755));
    ASSERT_EQ(0, make_file(p("full/kept"), 0644));
    EXPECT_EQ(-1, rename(p("from").c_str(), p("full").c_str()));
    EXPECT_EQ(ENOTEMPTY, errno);
    EXPECT_EQ(0, access(p("from").c_str(), F_OK));
    EXPECT_EQ(0, access(p("full/kept").c_str(), F_OK));

    // A directory Alice may read and not search: its names, and no more.
    ASSERT_EQ(0, as_user(ALICE, [&] {
                  int e = err_of(mkdir(p("unsearchable").c_str(), 0755));
                  for (const char *n : {"one", "two"})
                      if (e == 0)
                          e = make_file(p("unsearchable/") + n, 0644);
                  return e != 0 ? e : err_of(chmod(p("unsearchable").c_str(), 0644));
              }));
    EXPECT_EQ(0, as_user(ALICE, [&] {
                  DIR *dir = opendir(p("unsearchable").c_str());
                  if (dir == nullptr)
                      return errno;
                  int seen = 0;
                  while (const dirent *e = readdir(dir))
                      seen += strcmp(e->d_name, "one") == 0 || strcmp(e->d_name, "two") == 0;
                  closedir(dir);
                  return seen == 2 ? 0 : 100 + seen;
              }))
        << "the names are listed" << m.err();
    EXPECT_EQ(EACCES, as_user(ALICE, [&] {
                  struct stat s {};
                  return err_of(stat(p("unsearchable/one").c_str(), &s));
              }));
}

// A descriptor keeps what it was opened for, as on a local file system,
// whatever becomes of its file meanwhile: Bob's descriptor open for writing
// writes, cuts and closes after Alice took his right away; a file removed
// while open takes a cut and new times, and shows no link left, to whoever
// holds it, while another process writes it.
TEST(LensMountPosix, ADescriptorKeepsWhatItWasOpenedFor)
{
    SKIP_WITHOUT_FUSE();
    SKIP_WITHOUT_ROOT();
    MountedView m(true);
    const std::string d = roots_dir(m, "held", 0777);
    ASSERT_NE("", d) << strerror(errno) << m.err();
    const std::string bobs_right = d + "/alices", gone = d + "/gone";
    ASSERT_EQ(0, as_user(ALICE, [&] {
                  const int e = make_file(bobs_right, 0666);
                  return e != 0 ? e : err_of(chmod(bobs_right.c_str(), 0666));
              }));
    // Bob opens it, Alice takes his right away, Bob writes, cuts and closes.
    int ready[2], go[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(go));
    const pid_t bob = fork();
    if (bob == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(BOB, BOB, BOB) != 0 || setresuid(BOB, BOB, BOB) != 0)
            _exit(200);
        const int fd = open(bobs_right.c_str(), O_WRONLY);
        char c = fd < 0 ? 'n' : 'y';
        if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1 || fd < 0)
            _exit(201);
        int e = pwrite(fd, "bob was here\n", 13, 0) == 13 ? 0 : errno;
        if (e == 0)
            e = err_of(ftruncate(fd, 9));
        const int closed = err_of(close(fd));
        _exit(e != 0 ? e : closed);
    }
    char c = 0;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    EXPECT_EQ('y', c);
    EXPECT_EQ(0, as_user(ALICE, [&] { return err_of(chmod(bobs_right.c_str(), 0600)); }));
    ASSERT_EQ(1, write(go[1], "g", 1));
    int status = 0;
    ASSERT_EQ(bob, waitpid(bob, &status, 0));
    for (int p : {ready[0], ready[1], go[0], go[1]})
        close(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << m.err();
    EXPECT_EQ("bob was h", vlmtest::read_file(bobs_right));

    // Bob cuts Alice's file he removed while open.
    ASSERT_EQ(0, as_user(ALICE, [&] {
                  const int e = make_file(gone, 0666, "0123456789");
                  return e != 0 ? e : err_of(chmod(gone.c_str(), 0666));
              }));
    EXPECT_EQ(0, as_user(BOB, [&] {
                  const int fd = open(gone.c_str(), O_RDWR);
                  if (fd < 0)
                      return errno;
                  int e = err_of(unlink(gone.c_str()));
                  if (e == 0)
                      e = err_of(ftruncate(fd, 4));
                  struct stat s {};
                  if (e == 0)
                      e = fstat(fd, &s) != 0 ? errno : s.st_size != 4 ? 101 : s.st_nlink != 0 ? 102 : 0;
                  const int closed = err_of(close(fd));
                  return e != 0 ? e : closed;
              }))
        << m.err();

    // Root dates the file it removed while open, after a cut.
    ASSERT_EQ(0, make_file(gone, 0644, "0123456789"));
    const int fd = open(gone.c_str(), O_RDWR);
    ASSERT_LE(0, fd) << strerror(errno);
    ASSERT_EQ(0, unlink(gone.c_str()));
    const struct timespec times[2] = {{1600000000, 0}, {1650000000, 0}};
    EXPECT_EQ(0, ftruncate(fd, 4)) << strerror(errno);
    EXPECT_EQ(0, futimens(fd, times)) << strerror(errno);
    struct stat st {};
    ASSERT_EQ(0, fstat(fd, &st));
    EXPECT_EQ(4, st.st_size);
    EXPECT_EQ(0u, st.st_nlink);
    EXPECT_EQ(1650000000, st.st_mtim.tv_sec);
    EXPECT_EQ(0, close(fd));

    // Removed by another process while this one writes it.
    ASSERT_EQ(0, make_file(gone, 0644));
    const int w = open(gone.c_str(), O_WRONLY);
    ASSERT_LE(0, w);
    ASSERT_EQ(3, write(w, "abc", 3));
    ASSERT_EQ(0, as_user(BOB, [&] { return err_of(unlink(gone.c_str())); }));
    ASSERT_EQ(0, fstat(w, &st));
    EXPECT_EQ(0u, st.st_nlink);
    EXPECT_EQ(0, close(w));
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

    // A time the protocol cannot carry (32-bit seconds) is clamped to its
    // range, without its fraction at the bounds, never wrapped: set on a
    // closed file (straight to the server) and through an open one (kept).
    const struct {
        time_t set, want;
        long ns, want_ns;
    } clamped[] = {
        {2222222222, INT32_MAX, 7000, 0},    // 2040
        {4294967296, INT32_MAX, 0, 0},       // 2106-02-07 06:28:16
        {INT32_MAX, INT32_MAX, 5000, 0},     // a bound: no fraction
        {INT32_MAX - 1, INT32_MAX - 1, 5000, 5000},
        {-2222222222, INT32_MIN, 9000, 0},   // 1899
        {(time_t)INT32_MIN, INT32_MIN, 0, 0}, // 1901-12-13 20:45:52
        {-1, -1, 0, 0},
    };
    ASSERT_EQ(0, make_file(p("far"), 0644)) << m.err();
    for (const auto &c : clamped) {
        for (bool open_for_writing : {false, true}) {
            const int wfd = open_for_writing ? open(p("far").c_str(), O_WRONLY) : -1;
            const struct timespec both[2] = {{c.set, c.ns}, {c.set, c.ns}};
            ASSERT_EQ(0, utimensat(AT_FDCWD, p("far").c_str(), both, 0)) << c.set << ": " << strerror(errno);
            ASSERT_EQ(0, stat(p("far").c_str(), &st));
            EXPECT_EQ(c.want, st.st_mtim.tv_sec) << c.set << (open_for_writing ? " open" : "");
            EXPECT_EQ(c.want, st.st_atim.tv_sec) << c.set << (open_for_writing ? " open" : "");
            EXPECT_EQ(c.want_ns, st.st_mtim.tv_nsec) << c.set;
            if (wfd >= 0) {
                EXPECT_EQ(0, close(wfd));
            }
        }
    }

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

    // A link's text is kept up to 1,022 bytes, the longest the server gives
    // back; a longer one is refused, and nothing is made.
    const std::string longest_text(1022, 't');
    ASSERT_EQ(0, symlink(longest_text.c_str(), p("far-link").c_str())) << strerror(errno);
    char text[2048] = {};
    EXPECT_EQ(1022, readlink(p("far-link").c_str(), text, sizeof text)) << strerror(errno);
    EXPECT_EQ(longest_text, std::string(text));
    for (size_t n : {1023u, 1024u, 4095u}) {
        EXPECT_EQ(-1, symlink(std::string(n, 't').c_str(), p("too-far").c_str())) << n;
        EXPECT_EQ(ENAMETOOLONG, errno) << n;
        EXPECT_EQ(-1, lstat(p("too-far").c_str(), &st)) << n << ": nothing made";
    }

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
    ASSERT_EQ(0, stat(p("far").c_str(), &st));
    EXPECT_EQ(-1, st.st_mtim.tv_sec);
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
