// A call the server never answers: the mount's time-out, on a clock the
// test drives, ends it with EIO instead of leaving the caller stuck in the
// kernel, and the mount goes on once the server does; a name such a call
// changed all the same shows at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/cmd/lensmount/lensmount_fixture.h"
#include "tests/support/clocks.h"

namespace {

using mounttest::ClockReads;
using mounttest::MountedView;
using mounttest::Stopped;

// The driven clock's time-out is an hour: a call measured on the wall clock
// would keep the caller waiting for that long.
TEST(LensMountTimeout, AnUnansweredCallFailsWithEioOnceTheClockPassesTheTimeout)
{
    SKIP_WITHOUT_FUSE();
    MountedView m;
    ASSERT_EQ(0, m.unmount());
    vlmtest::ClockFile clock;
    ClockReads reads(clock.path());
    // Nothing cached: every name and attribute is the server's to answer.
    m.mount({"-o", "timeout=3600,entry_timeout=0,attr_timeout=0"}, {"VLM_TEST_LENSMOUNT_CLOCK=" + clock.path()});
    ASSERT_EQ(mounttest::HELLO_TEXT, vlmtest::read_file(m.a() + "/src/hello.c")) << m.err();

    Stopped lensd(m.view().srv().pid());
    ASSERT_TRUE(lensd.ok());
    int out = -1;
    const std::string err_path = m.root() + "/cat.err";
    const pid_t cat = vlmtest::start_program({"/bin/cat", m.a() + "/src/hello.c"}, {}, err_path, &out);
    close(out);
    int st = 0;
    pid_t done = 0;
    // Whatever happens, cat ends before the mount does.
    struct Reaper {
        pid_t pid;
        const pid_t &done;
        ~Reaper()
        {
            if (done == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } reaper{cat, done};
    // Waits until the mount has read the clock `more` times again (a call
    // waiting on it reads it every few milliseconds): true; false when cat
    // ended first, or when nothing read the clock for minutes (a mount
    // waiting on another clock).
    auto await_reads = [&](unsigned long more) {
        const unsigned long want = reads.count(0) + more;
        for (int i = 0; i < 120000 && done == 0; i++) {
            if (reads.count(1) >= want)
                return true;
            done = waitpid(cat, &st, WNOHANG);
        }
        return false;
    };
    // The call is under way once the mount reads the clock.
    const bool read_clock = await_reads(2);
    ASSERT_EQ(0, done) << "failed at once";
    ASSERT_TRUE(read_clock) << "the call does not wait on the driven clock";
    // The mount's own upkeep reads the clock too: on a loaded machine cat may
    // still be starting, so wait (by state, not by time) until it sleeps in
    // the file system.
    bool waiting = false;
    for (int i = 0; i < 1000000 && done == 0 && !(waiting = mounttest::waits_on_fuse(cat)); i++) {
        done = waitpid(cat, &st, WNOHANG);
        sched_yield();
    }
    ASSERT_EQ(0, done) << "failed at once";
    ASSERT_TRUE(waiting) << vlmtest::read_file("/proc/" + std::to_string(cat) + "/wchan");
    // Short of the time-out the call goes on waiting.
    clock.advance(3599);
    await_reads(2);
    ASSERT_EQ(0, done) << "failed before its time-out";
    ASSERT_TRUE(mounttest::waits_on_fuse(cat));

    // Past it the call ends; each further call the request makes (the
    // caller's path has several names) is let pass its time-out too, until
    // cat has its answer.
    while (done == 0) {
        clock.advance(3601);
        if (!await_reads(2) && done == 0)
            break; // stuck
    }
    ASSERT_EQ(cat, done) << "the caller is stuck";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) != 0);
    EXPECT_NE(std::string::npos, vlmtest::read_file(err_path).find("Input/output error"))
        << vlmtest::read_file(err_path);

    // The server again: the same mount answers.
    lensd.resume();
    EXPECT_EQ(mounttest::HELLO_TEXT, vlmtest::read_file(m.a() + "/src/hello.c")) << m.err();
    EXPECT_EQ(0, m.unmount()) << m.err();
}

// A name made by a call that got no answer (its time-out passed while the
// server was stopped, and the server made it once it went on) shows through
// the mount at once, though the kernel had been told for an hour that the
// name was not there; a file made so opens, empty, though its creator never
// made its container.
TEST(LensMountTimeout, ANameMadeByACallThatGotNoAnswerShowsAtOnce)
{
    SKIP_WITHOUT_FUSE();
    MountedView m;
    ASSERT_EQ(0, m.unmount());
    vlmtest::ClockFile clock;
    mounttest::ClockReads reads(clock.path());
    m.mount({"-o", "timeout=3600,entry_timeout=3600,attr_timeout=3600"}, {"VLM_TEST_LENSMOUNT_CLOCK=" + clock.path()});
    const lensdtest::Answer root = m.view().root();
    ASSERT_EQ(0, root.status);
    const lensdtest::Answer src = lensdtest::lookup(m.view().cl(), lensdtest::TCP, root.file, "src");
    ASSERT_EQ(0, src.status);
    const struct {
        const char *program, *name;
        mode_t type;
    } rows[] = {{"/bin/mkdir", "late_dir", S_IFDIR}, {"/usr/bin/touch", "late_file", S_IFREG}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.program);
        const std::string late = m.a() + "/src/" + r.name;
        struct stat st {};
        ASSERT_EQ(-1, stat(late.c_str(), &st)); // not there, for an hour
        ASSERT_EQ(ENOENT, errno);

        Stopped lensd(m.view().srv().pid());
        ASSERT_TRUE(lensd.ok());
        int out = -1;
        const pid_t pid = vlmtest::start_program({r.program, late}, {}, m.root() + "/made.err", &out);
        close(out);
        int status = 0;
        pid_t done = 0;
        bool waiting = false;
        for (int i = 0; i < 1000000 && (done = waitpid(pid, &status, WNOHANG)) == 0 &&
                        !(waiting = mounttest::waits_on_fuse(pid));
             i++)
            sched_yield();
        ASSERT_TRUE(waiting) << "the program did not reach the mount";
        // The call is on its way once it waits for its answer, reading the
        // clock again and again: a time-out passed before it is sent would
        // leave the server nothing to make.
        ASSERT_TRUE(reads.reach(reads.count(0) + 3)) << "the call never waited for its answer";
        // Past its time-out, each read of the clock, until it has its answer.
        for (int i = 0; i < 100000 && (done = waitpid(pid, &status, WNOHANG)) == 0; i++) {
            clock.advance(3601);
            sched_yield();
        }
        ASSERT_EQ(pid, done) << "the program is stuck";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "no answer, yet success";

        // The server goes on and makes the name the call asked for.
        lensd.resume();
        bool made = false;
        for (int i = 0; i < 100000 && !made; i++)
            made = lensdtest::lookup(m.view().cl(), lensdtest::TCP, src.file, r.name).status == 0;
        ASSERT_TRUE(made) << "the server never made it: " << m.view().srv().output();
        EXPECT_EQ(0, stat(late.c_str(), &st)) << strerror(errno) << m.err();
        EXPECT_EQ(r.type, st.st_mode & S_IFMT);
        if (r.type == S_IFREG) {
            const int fd = open(late.c_str(), O_RDONLY);
            EXPECT_LE(0, fd) << strerror(errno) << m.err();
            char c = 0;
            EXPECT_EQ(0, read(fd, &c, 1)) << "empty";
            close(fd);
        }
    }
    EXPECT_EQ(0, m.unmount()) << m.err();
}

} // namespace
