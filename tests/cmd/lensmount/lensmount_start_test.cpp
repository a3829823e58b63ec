// What stands in the way of a mount, told apart before anything is mounted:
// by a message that says which and by the exit status (a boot unit's log
// and its state say which), the mount point a directory, and a live mount
// of the same view left as it is.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/cmd/lensmount/lensmount_fixture.h"
#include "tests/support/clocks.h"

namespace {

using mounttest::MountedView;
using vlmtest::has;

// How many mounts /proc/self/mountinfo shows at path.
int mounts_at(const std::string &path)
{
    std::ifstream in("/proc/self/mountinfo");
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string id, parent, dev, root, point;
        words >> id >> parent >> dev >> root >> point;
        n += point == path;
    }
    return n;
}

// lensmount (in the background, as a unit or mount(8) runs it) on point
// for tag, with env; whatever it mounted over a mount already there is
// taken away again. Its status, standard error in *err.
int lensmount(const std::string &tag, const std::string &point, const std::vector<std::string> &env, std::string *err,
              int mounts_before = 0)
{
    const vlmtest::RunResult r = vlmtest::run_program({vlmtest::program_path("lensmount"), tag, point}, env);
    *err = r.err;
    while (mounts_at(point) > mounts_before && umount2(point.c_str(), MNT_DETACH) == 0) {
    }
    return r.status;
}

TEST(LensMountStart, WhatStandsInTheWayIsToldApart)
{
    SKIP_WITHOUT_FUSE();
    MountedView m;
    const std::vector<std::string> env = m.env();
    const std::string spare = m.root() + "/spare", file = m.root() + "/file";
    ASSERT_EQ(0, mkdir(spare.c_str(), 0755));
    vlmtest::write_file(file, "a file\n");
    std::string err;

    // A live mount of the view is left as it is: no second daemon on it.
    EXPECT_EQ(9, lensmount("test_view", m.mnt(), env, &err, 1)) << err;
    EXPECT_TRUE(has(err, "view test_view is mounted on " + m.mnt() + " already: that mount is left as it is")) << err;
    EXPECT_EQ(1, mounts_at(m.mnt()));
    // Named by another path too (a link to it).
    ASSERT_EQ(0, symlink(m.mnt().c_str(), (m.root() + "/link").c_str()));
    EXPECT_EQ(9, lensmount("test_view", m.root() + "/link", env, &err, 1)) << err;
    EXPECT_EQ(1, mounts_at(m.mnt()));
    EXPECT_EQ(mounttest::README_TEXT, vlmtest::read_file(m.a() + "/README")) << m.err();

    const struct {
        const char *what;
        std::string tag, point;
        int status;
        std::string said;
    } cases[] = {
        {"a regular file", "test_view", file, 8, file + " is not a directory"},
        {"no such directory", "test_view", m.root() + "/none", 8, m.root() + "/none: No such file or directory"},
        {"an unknown tag", "no_such_view", spare, 3, "no view is registered under the tag no_such_view on this host"},
        {"a path for a tag", "../test_view", spare, 2, "\"../test_view\" is not a view tag"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.status, lensmount(c.tag, c.point, env, &err)) << err;
        EXPECT_TRUE(has(err, c.said)) << err;
        EXPECT_EQ(0, mounts_at(c.point));
    }
    EXPECT_EQ("a file\n", vlmtest::read_file(file));

    // The server stopped (SIGSTOP): it takes the connection but does not
    // answer; the contact's time-out passes on the mount's clock.
    vlmtest::ClockFile clock(m.root() + "/clock");
    const pid_t lensd = m.view().srv().pid();
    ASSERT_EQ(0, kill(lensd, SIGSTOP));
    std::vector<std::string> clocked = env;
    clocked.push_back("VLM_TEST_LENSMOUNT_CLOCK=" + clock.path());
    int out = -1;
    const pid_t pid = vlmtest::start_program({vlmtest::program_path("lensmount"), "-o", "timeout=5", "test_view", spare},
                                             clocked, m.root() + "/stopped.err", &out);
    close(out);
    int st = 0;
    for (int i = 0; i < 3000 && waitpid(pid, &st, WNOHANG) == 0; i++) {
        clock.advance(1);
        usleep(2000);
    }
    ASSERT_EQ(0, kill(lensd, SIGCONT));
    err = vlmtest::read_file(m.root() + "/stopped.err");
    ASSERT_TRUE(WIFEXITED(st)) << err;
    EXPECT_EQ(7, WEXITSTATUS(st)) << err;
    EXPECT_TRUE(has(err, "the server of view test_view (pid " + std::to_string(lensd) +
                             ") runs but does not answer within 5 seconds")) << err;
    while (mounts_at(spare) > 0 && umount2(spare.c_str(), MNT_DETACH) == 0) {
    }

    // The server not running.
    EXPECT_EQ(0, m.unmount()) << m.err();
    m.view().stop();
    EXPECT_EQ(5, lensmount("test_view", spare, env, &err)) << err;
    EXPECT_TRUE(has(err, "view test_view is registered (storage " + m.view().site().view() +
                             "), but its server is not running")) << err;
    EXPECT_EQ(0, mounts_at(spare));
}

// A mount that is made says so on its first line, with the version that
// serves it.
TEST(LensMountStart, TheStartUpLineNamesTheVersion)
{
    SKIP_WITHOUT_FUSE();
    MountedView m;
    const vlmtest::RunResult v = vlmtest::run_program({vlmtest::program_path("lensmount"), "--version"});
    ASSERT_EQ(0, v.status) << v.err;
    ASSERT_EQ(0u, v.out.find("lensmount ")) << v.out;
    const std::string version = v.out.substr(0, v.out.find('\n'));
    EXPECT_TRUE(has(m.err(), version + ": view test_view mounted on " + m.mnt() + "\n")) << m.err();
}

} // namespace
