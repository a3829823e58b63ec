// Child processes: results of normal exits, killed children and failed
// execs, listener ticks, the relayed output of a front end, the shell
// information, pipes, closing descriptors and the editor command.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/ks/imsg.h"
#include "lib/ks/sysutl_invoke.h"
#include "tests/support/testutil.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Runs fn in a forked child and returns its exit status (fn's result).
template <class F>
int in_child(F fn)
{
    // Environment changes, closed descriptors and cached state inside fn end with the forked child
    // and never reach the test process.
    pid_t pid = fork();
    // _exit runs no exit handlers and flushes no inherited stdio buffers. A gtest failure recorded
    // in the child would not reach the parent, so fn reports through its result, of which only the
    // low 8 bits survive.
    if (pid == 0) _exit(fn());
    int st = 0;
    waitpid(pid, &st, 0);
    // A child killed by signal 9 gives 137. Results of fn should stay below 128 to be told apart
    // from that.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// waitpid gives 0 while some child still runs and a pid when it reaps a finished one. Only -1 with
// ECHILD proves that every child was already waited for.
bool no_children_left()
{
    errno = 0;
    return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

TEST(SysutlInvoke, ResultsOfTheFamily)
{
    struct {
        const char *what;
        int flag;
        std::vector<std::string> argv; // flag 0: argv[0] is the command line
        // 254 is the highest status that comes with err 0. A plain exit 255 and a failed exec give
        // the same pair, 255 and -1, so only the message separates them. A signal gives -1 in
        // both.
        int result, err;
        // Null leaves stderr unchecked; it does not demand that nothing was printed.
        const char *message;
    } cases[] = {
        {"exit 3", 0, {"exit 3"}, 3, 0, nullptr},
        {"exit 0", 0, {"true"}, 0, 0, nullptr},
        {"exit 254", 1, {"/bin/sh", "-c", "exit 254"}, 254, 0, nullptr},
        {"exit 255", 0, {"exit 255"}, 255, -1, nullptr},
        {"kill -9", 0, {"kill -9 $$"}, -1, -1, "Error: Child process aborted with signal 9"},
        {"SIGTERM", 1, {"/bin/sh", "-c", "kill -TERM $$"}, -1, -1, "Child process aborted with signal 15"},
        {"missing", 1, {"/no/such/program_i7"}, 255, -1, "Can't exec \"/no/such/program_i7\": No such file or directory"},
    };
    for (auto &c : cases) {
        std::vector<char *> argv;
        // The pointers borrow from the strings in c.argv, which outlive the call. The null added
        // after the loop ends the list, as exec requires.
        for (auto &a : c.argv) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        // No case expects 77, so a call that forgets to store err fails even where 0 is expected.
        int err = 77;
        // gtest captures by redirecting descriptor 2, so text written by a child process is caught
        // along with this process's own.
        CaptureStderr();
        int r = c.flag ? sysutl_invokev_redirect(argv[0], argv.data(), &err) : sysutl_system_redirect(argv[0], &err);
        std::string text = GetCapturedStderr();
        EXPECT_EQ(r, c.result) << c.what;
        EXPECT_EQ(err, c.err) << c.what;
        if (c.message != nullptr) {
            EXPECT_NE(text.find(c.message), std::string::npos) << c.what << ": " << text;
        }
    }
    EXPECT_TRUE(no_children_left());
}

// The tests read seen without taking m, so they must do it only after the invoking call has
// returned.
struct Events {
    std::mutex m;
    std::vector<std::pair<int, long>> seen;
};

// data is the pointer stored in the listener. Events are appended in order of arrival, which is
// why front and back can be checked as start and end.
void record(int event, void *data, long arg)
{
    auto *e = static_cast<Events *>(data);
    std::lock_guard<std::mutex> g(e->m);
    e->seen.emplace_back(event, arg);
}

TEST(SysutlInvoke, ListenerTicksWhileTheChildRuns)
{
    Events ev;
    sysutl_listener_t l{record, &ev, 500};
    int err = 9;
    // With a tick every 500 ms, 2.2 s lies between the fourth tick at 2.0 s and a fifth at 2.5 s,
    // so a little delay cannot add one.
    int r = sysutl_system_redirect_with_listener("sleep 2.2; exit 4", &l, &err);
    EXPECT_EQ(r, 4);
    EXPECT_EQ(err, 0);
    // This has to stop the test on failure, because front and back of an empty vector are
    // undefined.
    ASSERT_GE(ev.seen.size(), 2u);
    EXPECT_EQ(ev.seen.front(), std::make_pair(SYSUTL_LISTEN_START, 0L));
    EXPECT_EQ(ev.seen.back(), std::make_pair(SYSUTL_LISTEN_END, 0L));
    int ticks = 0;
    // Skips the start and end events, so whatever lies between them must be a tick.
    for (size_t i = 1; i + 1 < ev.seen.size(); i++) {
        EXPECT_EQ(ev.seen[i].first, SYSUTL_LISTEN_TICK);
        ticks++;
    }
    // Ticks at 0.5, 1.0, 1.5 and 2.0 s; a slow machine may lose the last.
    EXPECT_GE(ticks, 3);
    EXPECT_LE(ticks, 4);

    // The end event carries the error result; a callback of NULL is no listener.
    ev.seen.clear();
    CaptureStderr();
    r = sysutl_system_redirect_with_listener("kill -KILL $$", &l, &err);
    GetCapturedStderr();
    EXPECT_EQ(r, -1);
    EXPECT_EQ(ev.seen.back(), std::make_pair(SYSUTL_LISTEN_END, -1L));
    sysutl_listener_t none{nullptr, nullptr, 10};
    EXPECT_EQ(sysutl_system_redirect_with_listener("exit 2", &none, &err), 2);
    EXPECT_TRUE(no_children_left());
}

struct Captured {
    std::string out, err;
};

// Output may arrive in several pieces, so each is appended. The text must end with a null, since
// no length comes with it.
void cap_out(void *info, const char *text) { static_cast<Captured *>(info)->out += text; }
void cap_err(void *info, const char *text) { static_cast<Captured *>(info)->err += text; }

TEST(SysutlInvoke, FrontEndGetsTheChildOutputAsMessages)
{
    Captured cap;
    // Both callbacks get the same cap, but each fills its own member, so a stream sent to the
    // wrong callback shows up in the checks.
    imsg_redirect_output(cap_out, &cap, cap_err, &cap);
    ASSERT_EQ(imsg_in_gui(), 1);
    Events ev;
    sysutl_listener_t l{record, &ev, 100};
    int err = 0;
    // The 0.35 s pause leaves room for three ticks at 100 ms, of which two are demanded below.
    int r = sysutl_system_redirect_with_listener("echo to-out; sleep 0.35; echo to-err >&2; exit 5", &l, &err);
    // The redirect holds the address of a local, so it is taken off before cap goes out of scope.
    imsg_redirect_output(nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(r, 5);
    EXPECT_EQ(err, 0);
    EXPECT_NE(cap.out.find("to-out\n"), std::string::npos) << cap.out;
    EXPECT_EQ(cap.out.find("to-err"), std::string::npos);
    EXPECT_NE(cap.err.find("to-err\n"), std::string::npos) << cap.err;
    int ticks = 0;
    for (auto &e : ev.seen) ticks += e.first == SYSUTL_LISTEN_TICK;
    EXPECT_GE(ticks, 2); // the relay ticks on its select time-outs
    EXPECT_TRUE(no_children_left());
}

TEST(SysutlInvoke, ShellInformation)
{
    // Unset SHELL, in a child so that this process's cache stays empty.
    EXPECT_EQ(in_child([] {
                  // The child returns 1 for a wrong status and 2 for wrong strings, so the failing
                  // step shows in the exit code.
                  unsetenv("SHELL");
                  char *p, *n, *o;
                  if (sysutl_get_shell_info(&p, &n, &o, 0) != 0) return 1;
                  return strcmp(p, "/bin/sh") == 0 && strcmp(n, "sh") == 0 && strcmp(o, "-c") == 0 ? 0 : 2;
              }),
              0);
    EXPECT_EQ(in_child([] {
                  // A SHELL value this long makes the call return 1, yet it still fills in /bin/sh
                  // and sh, so the caller has a usable shell either way.
                  setenv("SHELL", std::string(1500, 'x').c_str(), 1);
                  char *p, *n;
                  if (sysutl_get_shell_info(&p, &n, nullptr, 0) != 1) return 1;
                  return strcmp(p, "/bin/sh") == 0 && strcmp(n, "sh") == 0 ? 0 : 2;
              }),
              0);
    // This must be the first look-up made in the test process itself: its answer is kept, and an
    // earlier one would make ksh unreachable here.
    setenv("SHELL", "/usr/bin/ksh", 1);
    char *p = nullptr, *n = nullptr, *o = nullptr;
    EXPECT_EQ(sysutl_get_shell_info(&p, &n, &o, 0), 0);
    EXPECT_STREQ(p, "/usr/bin/ksh");
    EXPECT_STREQ(n, "ksh");
    EXPECT_STREQ(o, "-c");
    // Later calls return what the first found, whatever their argument.
    setenv("SHELL", "/bin/bash", 1);
    EXPECT_EQ(sysutl_get_shell_info(&p, &n, nullptr, 1), 0);
    EXPECT_STREQ(p, "/usr/bin/ksh");
}

// Pass only open descriptors: fcntl returns -1 for a closed one, which has the flag's bit set and
// would read as 1.
int cloexec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(SysutlInvoke, PipesAndClosingDescriptors)
{
    int fds[2];
    // The first argument picks the end that stays open across exec: 1 leaves fds[1] inheritable, 0
    // leaves fds[0]. The other end is marked close-on-exec.
    ASSERT_EQ(sysutl_pipe(1, fds), 0);
    EXPECT_EQ(cloexec(fds[0]), 1);
    EXPECT_EQ(cloexec(fds[1]), 0);
    EXPECT_EQ(sysutl_pipe_close(fds[0]), 0);
    EXPECT_EQ(sysutl_pipe_close(fds[1]), 0);
    // The second close fails only because nothing has opened a descriptor in between that could
    // reuse the number.
    EXPECT_EQ(sysutl_pipe_close(fds[1]), 1);
    ASSERT_EQ(sysutl_pipe(0, fds), 0);
    EXPECT_EQ(cloexec(fds[0]), 0);
    EXPECT_EQ(cloexec(fds[1]), 1);
    close(fds[0]);
    close(fds[1]);

    // Only 0 to 2 stay open, high descriptors included; both ways of closing.
    for (int use_closefrom : {1, 0}) {
        // Runs in a child because closing everything from 3 up would also take descriptors the
        // test process still uses.
        EXPECT_EQ(in_child([use_closefrom] {
                      int p[2];
                      if (pipe(p) != 0) return 10;
                      // The copies leave wide gaps in the numbering, so closing cannot stop at the
                      // first unused number. Descriptor 1500 needs a limit above that, or the
                      // child ends with 11.
                      if (dup2(p[0], 1500) < 0 || dup2(p[1], 40) < 0) return 11;
                      if (use_closefrom)
                          sysutl_close_fds(3);
                      else
                          read_proc_self_fd(3);
                      DIR *d = opendir("/proc/self/fd");
                      if (d == nullptr) return 12;
                      int bad = 0, std_open = 0;
                      struct dirent *e;
                      while ((e = readdir(d)) != nullptr) {
                          if (e->d_name[0] == '.') continue;
                          int fd = atoi(e->d_name);
                          // Listing the directory opens a descriptor of its own, which appears in
                          // the listing and must not count as left open.
                          if (fd == dirfd(d)) continue;
                          if (fd <= 2)
                              std_open++;
                          else
                              bad++;
                      }
                      closedir(d);
                      return bad == 0 && std_open == 3 ? 0 : 1;
                  }),
                  0)
            << "closefrom " << use_closefrom;
    }
}

TEST(SysutlInvoke, EditorCommandQuotesTheFileName)
{
    // The formatting call is given no size, so the buffer must have this full size.
    char buf[SYSUTL_EDIT_CMD_SIZE];
    sysutl_format_edit_cmd(buf, "ed", "/tmp/x");
    EXPECT_STREQ(buf, "cd /tmp; ed /tmp/x");
    sysutl_format_edit_cmd(buf, "vi", "/tmp/a b");
    EXPECT_STREQ(buf, "cd /tmp; vi '/tmp/a b'");
    // A quote cannot be escaped inside single quotes, so the quoting is closed, an escaped quote
    // is added and the quoting reopened.
    sysutl_format_edit_cmd(buf, "vi", "it's");
    EXPECT_STREQ(buf, "cd /tmp; vi 'it'\\''s'");

    // Names full of shell syntax reach the editor as one argument and run nothing.
    vlmtest::TempDir t;
    // Each name below carries a command that would create this file, so its existence betrays a
    // name run by the shell.
    const std::string marker = t / "ran";
    const std::string names[] = {
        t / "x; touch " + marker, t / "$(touch " + marker + ")", t / "`touch " + marker + "`",
        t / "q'; touch " + marker + "; '", t / "a|touch " + marker,
    };
    const std::string args = t / "args";
    // The editor text goes into the command unquoted, so its redirection works. printf repeats its
    // format for each argument, so a name split into two would leave two lines in args.
    const std::string editor = "printf '%s\\n' >" + args;
    for (const auto &name : names) {
        sysutl_format_edit_cmd(buf, editor.c_str(), name.c_str());
        int err = 0;
        EXPECT_EQ(sysutl_system_redirect(buf, &err), 0) << buf;
        EXPECT_NE(access(marker.c_str(), F_OK), 0) << "command ran for " << name;
        EXPECT_EQ(vlmtest::read_file(args), name + "\n");
    }
}

} // namespace
