// What the mount costs the server, counted in lensd's statistics: a file
// written, chmodded, chowned and timed while open goes to the server in one
// setattr at close, with everything a program sees unchanged, at once and
// after a remount; what the server may refuse still goes at the call.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>

#include "tests/cmd/lensmount/lensmount_fixture.h"
#include "tests/support/clocks.h"

namespace {

using mounttest::as_user;
using mounttest::MountedView;

using mounttest::ALICE;
using mounttest::BOB;
using mounttest::err_of;

// lensd's calls by procedure since the last count: the rows of the
// statistics it prints on SIGHUP (each print counts from the one before).
std::map<std::string, int> calls_since(MountedView &m)
{
    auto &srv = m.view().srv();
    const size_t printed = vlmtest::count_of(srv.output(), "Totals for");
    if (kill(srv.pid(), SIGHUP) != 0)
        throw std::runtime_error("lensd is not running");
    std::string out;
    for (int i = 0; i < 500 && vlmtest::count_of(out = srv.output(), "Totals for") <= printed; i++)
        usleep(20000);
    const size_t totals = out.rfind("Totals for");
    const size_t header = out.rfind("calls-cpu/call", totals);
    if (totals == std::string::npos || header == std::string::npos || totals < printed)
        throw std::runtime_error("lensd printed no statistics: " + out);
    std::map<std::string, int> calls;
    std::istringstream rows(out.substr(header, totals - header));
    const std::regex row("([a-z_0-9]+) +([0-9]+) +[0-9.]+ +[0-9.]+ +[0-9]+%");
    std::smatch mt;
    for (std::string line; std::getline(rows, line);)
        if (std::regex_search(line, mt, row))
            calls[mt[1]] += std::stoi(mt[2]);
    return calls;
}

struct timespec at(time_t sec) { return {sec, 0}; }

TEST(LensMountCalls, ChangesWhileOpenGoInOneSetattrAndShowAtOnce)
{
    SKIP_WITHOUT_FUSE();
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a file away takes root";
    MountedView m;
    const std::string path = m.a() + "/src/made", again = m.a() + "/src/retimed";
    const std::string text = "written, then given away and dated\n";
    calls_since(m);

    // As tar makes a file: create, write, chown, chmod, utimens, close. The
    // chown gives the file away, which takes rights: the server has it
    // (after what was written) before the call returns.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_LE(0, fd) << strerror(errno) << m.err();
    ASSERT_EQ((ssize_t)text.size(), write(fd, text.data(), text.size()));
    ASSERT_EQ(0, fchown(fd, ALICE, BOB)) << strerror(errno);
    auto calls = calls_since(m);
    EXPECT_EQ(1, calls["create"]);
    EXPECT_EQ(2, calls["setattr"]) << "the give-away was held";
    ASSERT_EQ(0, fchmod(fd, 0640)) << strerror(errno);
    const struct timespec times[2] = {at(1700000000), at(1600000000)};
    ASSERT_EQ(0, futimens(fd, times)) << strerror(errno);
    const auto shows_all = [&](const char *when) {
        struct stat st {};
        ASSERT_EQ(0, stat(path.c_str(), &st)) << when << ": " << strerror(errno);
        EXPECT_EQ((off_t)text.size(), st.st_size) << when;
        EXPECT_EQ(0100640u, st.st_mode) << when;
        EXPECT_EQ(ALICE, st.st_uid) << when;
        EXPECT_EQ(BOB, st.st_gid) << when;
        EXPECT_EQ(1700000000, st.st_atim.tv_sec) << when;
        EXPECT_EQ(1600000000, st.st_mtim.tv_sec) << when;
    };
    shows_all("while open");
    ASSERT_EQ(0, close(fd)) << strerror(errno);
    calls = calls_since(m);
    EXPECT_EQ(1, calls["setattr"]) << "the changes were not sent as one";
    EXPECT_EQ(0, calls["getattr"]) << "the attributes of a file being written were asked of the server";
    shows_all("after close");
    // Read again: the container the create named serves, no call for it.
    EXPECT_EQ(text, vlmtest::read_file(path));
    EXPECT_EQ(0, calls_since(m)["cltxt"]);

    // A write after utimens sets the time anew.
    const int fd2 = open(again.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_LE(0, fd2) << strerror(errno);
    ASSERT_EQ(1, write(fd2, "a", 1));
    ASSERT_EQ(0, futimens(fd2, times));
    ASSERT_EQ(1, write(fd2, "b", 1));
    ASSERT_EQ(0, close(fd2));
    struct stat st {};
    ASSERT_EQ(0, stat(again.c_str(), &st));
    EXPECT_GT(st.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(2, st.st_size);
    EXPECT_EQ(1700000000, st.st_atim.tv_sec);
    const time_t written = st.st_mtim.tv_sec;

    // What the server keeps: the same after a remount.
    ASSERT_EQ(0, m.unmount());
    m.mount();
    shows_all("after a remount");
    ASSERT_EQ(0, stat(again.c_str(), &st));
    EXPECT_EQ(written, st.st_mtim.tv_sec);
    EXPECT_EQ(2, st.st_size);
}

TEST(LensMountCalls, FilesMadeInADirectoryMadeHereCostACreateAndASetattrEach)
{
    SKIP_WITHOUT_FUSE();
    MountedView m;
    const std::string dir = m.a() + "/src/made";
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755)) << strerror(errno) << m.err();
    calls_since(m);
    // Each create changes the directory, whose attributes the kernel then
    // forgets and needs for the next path walk: the create's answer has them.
    // The kernel's lookup of each new name is answered from the mkdir: the
    // directory was empty, and its names changed since are the mount's own.
    for (int i = 0; i < 5; i++)
        vlmtest::write_file(dir + "/f" + std::to_string(i), "file " + std::to_string(i) + "\n");
    ASSERT_EQ(0, mkdir((dir + "/sub").c_str(), 0755)) << strerror(errno);
    vlmtest::write_file(dir + "/sub/f", "below\n");
    auto calls = calls_since(m);
    EXPECT_EQ(0, calls["lookup"]);
    EXPECT_EQ(6, calls["create"]);
    EXPECT_EQ(6, calls["setattr"]);
    EXPECT_EQ(0, calls["getattr"]);
    // A name removed, renamed away and onto is asked of the server again, and
    // what it holds shows: the names changed here are not taken as absent.
    ASSERT_EQ(0, unlink((dir + "/f0").c_str()));
    ASSERT_EQ(0, rename((dir + "/f1").c_str(), (dir + "/f0").c_str()));
    ASSERT_EQ(0, rename((dir + "/f2").c_str(), (dir + "/sub/f2").c_str()));
    struct stat st {};
    EXPECT_EQ(-1, stat((dir + "/f1").c_str(), &st));
    EXPECT_EQ("file 1\n", vlmtest::read_file(dir + "/f0"));
    EXPECT_EQ("file 2\n", vlmtest::read_file(dir + "/sub/f2"));
    const int fd = open((dir + "/f0").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    EXPECT_EQ(-1, fd);
    EXPECT_EQ(EEXIST, errno);
    // The directory as the server has it.
    ASSERT_EQ(0, m.unmount());
    m.mount();
    ASSERT_EQ(0, stat((dir + "/f4").c_str(), &st));
    EXPECT_EQ(7, st.st_size);
    EXPECT_EQ("file 3\n", vlmtest::read_file(dir + "/f3"));
}

TEST(LensMountCalls, WhatTheServerMayRefuseGoesAtTheCall)
{
    SKIP_WITHOUT_FUSE();
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as two other users takes root";
    MountedView m(true);
    const std::string dir = m.a() + "/src/shared", path = dir + "/alices";
    ASSERT_EQ(0, mkdir(dir.c_str(), 0777)) << strerror(errno) << m.err();
    ASSERT_EQ(0, chmod(dir.c_str(), 0777));
    calls_since(m);
    // Alice writes her file and, while it is open, dates it (held: her own
    // file), opens it to all (sent at once, what was held before it: the
    // view's permissions decide a mode) and tries to give it to Bob (refused
    // at the call).
    ASSERT_EQ(0, as_user(ALICE, [&] {
                  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
                  if (fd < 0)
                      return errno;
                  const struct timespec times[2] = {at(1500000000), at(1500000000)};
                  int e = write(fd, "x", 1) == 1 ? 0 : EIO;
                  if (e == 0)
                      e = err_of(futimens(fd, times));
                  if (e == 0)
                      e = err_of(fchmod(fd, 0666));
                  if (e == 0)
                      e = fchown(fd, BOB, (gid_t)-1) == 0 ? 250 : errno == EPERM ? 0 : errno;
                  const int closed = err_of(close(fd));
                  return e != 0 ? e : closed;
              }));
    auto calls = calls_since(m);
    EXPECT_EQ(2, calls["setattr"]) << "what was held, then the mode";
    struct stat st {};
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(ALICE, st.st_uid);
    EXPECT_EQ(0100666u, st.st_mode);
    EXPECT_EQ(1500000000, st.st_mtim.tv_sec);
    EXPECT_EQ(1, st.st_size);

    // Bob, writing Alice's file, may not date or give it away: refused at
    // the call, and nothing held.
    ASSERT_EQ(0, as_user(BOB, [&] {
                  const int fd = open(path.c_str(), O_WRONLY);
                  if (fd < 0)
                      return errno;
                  const struct timespec times[2] = {at(1400000000), at(1400000000)};
                  int e = futimens(fd, times) == 0 ? 251 : errno == EPERM ? 0 : errno;
                  if (e == 0)
                      e = fchmod(fd, 0666) == 0 ? 252 : errno == EPERM ? 0 : errno;
                  if (e == 0)
                      e = fchown(fd, BOB, BOB) == 0 ? 253 : errno == EPERM ? 0 : errno;
                  const int closed = err_of(close(fd));
                  return e != 0 ? e : closed;
              }));
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(ALICE, st.st_uid);
    EXPECT_EQ(0100666u, st.st_mode);
    EXPECT_EQ(1500000000, st.st_mtim.tv_sec);
}

TEST(LensMountCalls, ALinkOntoANameFoundAbsentCostsOneCall)
{
    SKIP_WITHOUT_FUSE();
    MountedView m;
    // As git stores an object: a temporary file, linked to its name (which
    // git found absent first), removed.
    const std::string tmp = m.a() + "/src/tmp_obj", obj = m.a() + "/src/obj";
    vlmtest::write_file(tmp, "blob\n");
    calls_since(m);
    struct stat st {};
    ASSERT_EQ(-1, stat(obj.c_str(), &st));
    ASSERT_EQ(0, link(tmp.c_str(), obj.c_str())) << strerror(errno) << m.err();
    auto calls = calls_since(m);
    EXPECT_EQ(1, calls["lookup"]) << "the kernel's lookup before the link was not answered from the first";
    EXPECT_EQ(1, calls["link"]);
    EXPECT_EQ(0, calls["getattr"]);
    ASSERT_EQ(0, stat(obj.c_str(), &st));
    EXPECT_EQ(2u, st.st_nlink);
    EXPECT_EQ(5, st.st_size);
    ASSERT_EQ(0, unlink(tmp.c_str()));
    ASSERT_EQ(0, stat(obj.c_str(), &st));
    EXPECT_EQ(1u, st.st_nlink);
    EXPECT_EQ("blob\n", vlmtest::read_file(obj));
}

TEST(LensMountCalls, NamesMetInAListingFollowRenamesAndRemovals)
{
    SKIP_WITHOUT_FUSE();
    MountedView m;
    const std::string dir = m.a() + "/src/listed";
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755)) << strerror(errno) << m.err();
    for (const char *n : {"a", "b", "c"})
        vlmtest::write_file(dir + "/" + n, std::string("was ") + n + "\n");
    // A fresh mount knows the names from the listing only, with no handles.
    ASSERT_EQ(0, m.unmount());
    m.mount();
    const vlmtest::RunResult r = m.sh("ls -l src/listed >/dev/null && mv src/listed/a src/listed/moved && "
                                      "rm src/listed/b && echo new > src/listed/b && "
                                      "mv src/listed/c src/listed/b2 && cat src/listed/moved src/listed/b src/listed/b2");
    EXPECT_EQ(0, r.status) << r.err << m.err();
    EXPECT_EQ("was a\nnew\nwas c\n", r.out);
}

} // namespace

// The kernel keeps an unchanged directory's listing: a second listing costs
// no call. A name made through the mount shows at once; one made by another
// client shows once the directory's attributes are asked again (at once on
// a mount that keeps none), as its modification time has moved.
TEST(LensMountCalls, AnUnchangedDirectoryIsListedOnceAndChangesShow)
{
    using namespace lensdtest;
    SKIP_WITHOUT_FUSE();
    MountedView m;
    ASSERT_EQ(0, m.unmount());
    m.mount({"-o", "attr_timeout=0"});
    ASSERT_EQ(0, m.sh("mkdir ld && touch ld/f1 ld/f2").status) << m.err();
    auto listings = [](const std::map<std::string, int> &calls) {
        auto n = [&](const char *p) { return calls.count(p) != 0 ? calls.at(p) : 0; };
        return n("readdir") + n("readdir_plus") + n("readdir_ext");
    };
    (void)calls_since(m);
    EXPECT_EQ("f1\nf2\n", m.sh("ls ld").out);
    EXPECT_EQ("f1\nf2\n", m.sh("ls ld").out);
    EXPECT_EQ(1, listings(calls_since(m)));

    ASSERT_EQ(0, m.sh("touch ld/f3").status) << m.err();
    EXPECT_EQ("f1\nf2\nf3\n", m.sh("ls ld").out);

    const Answer root = m.view().root();
    ASSERT_EQ(0, root.status);
    const Answer ld = lookup(m.view().cl(), TCP, root.file, "ld");
    ASSERT_EQ(0, ld.status);
    ASSERT_EQ(0, ns_create(m.view().cl(), TCP, ld.file, "f4", set_attr(TBS_FTYPE_REG, 0644), 0).status);
    EXPECT_EQ("f1\nf2\nf3\nf4\n", m.sh("ls ld").out);
    EXPECT_EQ(0, m.unmount()) << m.err();
}

// A kept listing serves for as long as the entries it brought live (on the
// mount's clock, which the test drives; the kernel's entries here outlive
// the test): past that, the kernel's names would each cost a lookup, so the
// directory is listed anew, its names' entries coming with it in one call.
TEST(LensMountCalls, AKeptListingIsAskedAnewOnceItsNamesLifetimeHasPassed)
{
    SKIP_WITHOUT_FUSE();
    MountedView m;
    ASSERT_EQ(0, m.unmount());
    vlmtest::ClockFile clock;
    m.mount({"-o", "entry_timeout=3600"}, {"VLM_TEST_LENSMOUNT_CLOCK=" + clock.path()});
    ASSERT_EQ(0, m.sh("mkdir ld && touch ld/f1 ld/f2").status) << m.err();
    (void)calls_since(m);
    EXPECT_EQ("f1\nf2\n", m.sh("ls ld").out);
    clock.advance(3599);
    EXPECT_EQ("f1\nf2\n", m.sh("ls ld").out);
    auto calls = calls_since(m);
    EXPECT_EQ(1, calls["readdir_plus"]);
    EXPECT_EQ(0, calls["lookup"]);
    clock.advance(2);
    EXPECT_EQ("f1\nf2\n", m.sh("ls ld").out);
    EXPECT_EQ("f1\nf2\n", m.sh("ls ld").out);
    calls = calls_since(m);
    EXPECT_EQ(1, calls["readdir_plus"]) << "a listing whose names have expired was kept";
    EXPECT_EQ(0, m.unmount()) << m.err();
}
