// The mount when things go wrong: its server killed in the middle of a
// tar x and started again, lensmount told to stop with a file open in the
// mount, and a mount whose daemon died taken over by a new one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "tests/cmd/lensmount/lensmount_fixture.h"

namespace {

using mounttest::MountedView;
using mounttest::waits_on_fuse;

// A tar of many small files, so that its extraction is under way when the
// server is killed.
void make_tarball(MountedView &m)
{
    const vlmtest::RunResult r =
        m.sh("mkdir -p \"$SITE/many\" && cd \"$SITE/many\" && for i in $(seq 400); do echo $i > f$i; done && "
             "tar cf \"$SITE/many.tar\" -C \"$SITE\" many");
    ASSERT_EQ(0, r.status) << r.err;
}

TEST(LensMountFaults, ServerKilledDuringTarThenStartedAgain)
{
    SKIP_WITHOUT_FUSE();
    MountedView m;
    make_tarball(m);
    // tar runs as a child; lensd is killed once tar has made its first files.
    std::vector<std::string> e = m.env();
    e.push_back("SITE=" + m.view().site().root());
    int out = -1;
    const pid_t tar = vlmtest::start_program(
        {"/bin/sh", "-c", "cd \"$0\" && exec tar xf \"$SITE/many.tar\"", m.a() + "/src"}, e,
        m.view().site().root() + "/tar.err", &out);
    close(out);
    for (int i = 0; i < 2000 && access((m.a() + "/src/many/f20").c_str(), F_OK) != 0; i++)
        usleep(5000);
    kill(m.view().srv().pid(), SIGKILL);
    int st = 0;
    ASSERT_EQ(tar, waitpid(tar, &st, 0)); // no hang: every call fails at once
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) != 0)
        << "tar should fail: " << vlmtest::read_file(m.view().site().root() + "/tar.err");
    // Without a server a call fails at once, with EIO.
    EXPECT_EQ(-1, open((m.a() + "/src/new").c_str(), O_WRONLY | O_CREAT, 0644));
    EXPECT_EQ(EIO, errno);

    // The server again: the same mount works, and tar finishes the job.
    m.view().srv().wait_exit(10000);
    m.view().start(m.env());
    const vlmtest::RunResult r = m.sh("cd src && tar xf \"$SITE/many.tar\" && cat many/f400 && ls many | wc -l");
    EXPECT_EQ(0, r.status) << r.out << r.err << m.err();
    EXPECT_EQ("400\n400\n", r.out);
    EXPECT_EQ(0, m.unmount()) << m.err();
}

// A caller whose call the server does not answer (lensd stopped, the
// time-out far off) is let go when a signal interrupts it: the interrupt
// ends the call in progress, and the mount goes on once the server does.
TEST(LensMountFaults, ACallerKilledWhileTheServerIsStoppedIsLetGo)
{
    SKIP_WITHOUT_FUSE();
    MountedView m;
    ASSERT_EQ(0, m.unmount());
    m.mount({"-o", "timeout=3600"});
    const pid_t lensd = m.view().srv().pid();
    ASSERT_EQ(0, kill(lensd, SIGSTOP));
    int out = -1;
    const pid_t cat = vlmtest::start_program({"/bin/cat", m.a() + "/src/no_such_name"}, {}, "", &out);
    close(out);
    bool waiting = false;
    for (int i = 0; i < 2000 && !(waiting = waits_on_fuse(cat)); i++)
        usleep(5000);
    EXPECT_TRUE(waiting) << vlmtest::read_file("/proc/" + std::to_string(cat) + "/wchan");
    kill(cat, SIGKILL);
    int st = 0;
    EXPECT_EQ(cat, waitpid(cat, &st, 0)); // would wait for the time-out without the interrupt
    EXPECT_TRUE(WIFSIGNALED(st));
    ASSERT_EQ(0, kill(lensd, SIGCONT));
    EXPECT_EQ(mounttest::HELLO_TEXT, vlmtest::read_file(m.a() + "/src/hello.c")) << m.err();
    EXPECT_EQ(0, m.unmount()) << m.err();
}

TEST(LensMountFaults, StopsOnSigtermWithAFileOpen)
{
    SKIP_WITHOUT_FUSE();
    MountedView m;
    const int fd = open((m.a() + "/README").c_str(), O_RDONLY);
    ASSERT_LE(0, fd) << strerror(errno) << m.err();
    EXPECT_EQ(0, m.unmount()) << m.err(); // SIGTERM, exit 0
    EXPECT_FALSE(mounttest::mounted(m.mnt()));
    char c = 0;
    EXPECT_EQ(-1, read(fd, &c, 1)); // the mount is gone from under the descriptor
    close(fd);
}

TEST(LensMountFaults, StaleMountIsClearedAtStart)
{
    SKIP_WITHOUT_FUSE();
    MountedView m;
    // The daemon dies without unmounting: the mount point is stale.
    kill(m.pid(), SIGKILL);
    waitpid(m.pid(), nullptr, 0);
    m.forget_pid();
    struct stat st {};
    ASSERT_EQ(-1, stat(m.a().c_str(), &st));
    ASSERT_EQ(ENOTCONN, errno);
    m.mount(); // the new lensmount takes the point over
    EXPECT_EQ(mounttest::README_TEXT, vlmtest::read_file(m.a() + "/README"));
    EXPECT_NE(std::string::npos, m.err().find("a stale mount, unmounted")) << m.err();
    EXPECT_EQ(0, m.unmount()) << m.err();
}

// Bytes written to files left open when lensmount is killed never reached
// the server: after the mount is taken over, growing such a file shows
// zeros where they were, whichever way it grows.
TEST(LensMountFaults, BytesNeverKeptShowAsZerosWhenTheFileGrows)
{
    SKIP_WITHOUT_FUSE();
    MountedView m;
    const std::string d = m.a() + "/src/";
    const std::string lost(12000, 'x');
    const struct {
        const char *name;
        std::function<int(const std::string &)> grow; // to 12,001 bytes
    } cases[] = {
        {"by-name", [](const std::string &p) { return truncate(p.c_str(), 12001); }},
        {"by-descriptor",
         [](const std::string &p) {
             const int fd = open(p.c_str(), O_WRONLY);
             const int r = fd >= 0 ? ftruncate(fd, 12001) : -1;
             return fd >= 0 && close(fd) == 0 ? r : -1;
         }},
        {"written-past-the-end",
         [](const std::string &p) {
             const int fd = open(p.c_str(), O_WRONLY);
             const int r = fd >= 0 && pwrite(fd, "", 1, 12000) == 1 ? 0 : -1;
             return fd >= 0 && close(fd) == 0 ? r : -1;
         }},
    };
    std::vector<int> open_fds;
    for (const auto &c : cases) {
        const int fd = open((d + c.name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_LE(0, fd) << strerror(errno) << m.err();
        ASSERT_EQ((ssize_t)lost.size(), write(fd, lost.data(), lost.size()));
        open_fds.push_back(fd);
    }
    kill(m.pid(), SIGKILL);
    waitpid(m.pid(), nullptr, 0);
    m.forget_pid();
    for (int fd : open_fds)
        close(fd); // fails: the mount is gone
    m.mount();
    for (const auto &c : cases) {
        struct stat st {};
        ASSERT_EQ(0, stat((d + c.name).c_str(), &st)) << c.name;
        EXPECT_EQ(0, st.st_size) << c.name << ": never closed nor synced";
        ASSERT_EQ(0, c.grow(d + c.name)) << c.name << ": " << strerror(errno) << m.err();
        const std::string now = vlmtest::read_file(d + c.name);
        EXPECT_EQ(12001u, now.size()) << c.name;
        EXPECT_EQ(0, std::count(now.begin(), now.end(), 'x')) << c.name << ": old bytes shown";
    }
    EXPECT_EQ(0, m.unmount()) << m.err();
}

} // namespace
