// Child processes: results of normal exits, killed children and failed
// execs, listener ticks, the relayed output of a front end, the shell
// information, pipes, closing descriptors, the editor command and the editor
// loop. Editor-loop runs that answer prompts run in a fresh process of this
// program (its main answers to SYSUTL_EDIT_TEST_CHILD) with a standard input
// of their own.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/ks/file/fileutl.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/msg/imsg_list.h"
#include "lib/ks/msg/imsg_prompt.h"
#include "lib/ks/proc/pfm.h"
#include "lib/ks/proc/sysutl_invoke.h"
#include "tests/support/testutil.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Runs commands through the sysutl calls and judges them from outside: by return value and error
// value, captured standard error, recorded listener events and leftover children. The editor tests
// go a longer way round: run_edit starts this program again with a prepared environment and input
// file, child_mode connects the order string with edit_child_main, and the scripted editor and the
// apply callback append to one log, which the parent compares along with exit status and error
// text. Closing descriptors and the first shell lookups happen in forked children, so that the
// test process keeps its own state.
extern char **environ;

namespace {

// Runs fn in a forked child and returns its exit status (fn's result).
template <class F>
int in_child(F fn)
{
    pid_t pid = fork();
    // _exit leaves out the exit handlers and stdio flushing the child inherited from the test
    // process. Only the low 8 bits of fn's result get through, so it must stay within 0 to 255.
    if (pid == 0) _exit(fn());
    int st = 0;
    waitpid(pid, &st, 0);
    // A child ended by a signal gives 128 plus its number, for example 137 for signal 9, so a
    // crash cannot pass for the 0 the tests expect.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// waitpid(-1) fails with ECHILD only when no child exists in any state. A running child makes it
// return 0 and an ended but unreaped one its pid, so both count as left over.
bool no_children_left()
{
    errno = 0;
    return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// Rows with flag 1 pass an argument vector, rows with flag 0 a shell command line. They pin one
// convention for both: a status of 0 to 254 is the result with error 0, a status of 255 looks the
// same as a failed exec (255 with error -1), and death by a signal gives -1 for both values.
TEST(SysutlInvoke, ResultsOfTheFamily)
{
    struct {
        const char *what;
        int flag;
        std::vector<std::string> argv; // flag 0: argv[0] is the command line
        int result, err;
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
        // The pointers lead into the strings of c.argv, which stay unchanged until the call is
        // over; the vector needs the closing null pointer like any exec argument list.
        for (auto &a : c.argv) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        // 77 is not an expected value in any row, so a call that forgets to set the error fails
        // the check.
        int err = 77;
        // gtest redirects descriptor 2 itself, so text written by the child is caught too. Only
        // one capture may be active, hence each pass ends its own before the next begins.
        CaptureStderr();
        int r = c.flag ? sysutl_invokev_redirect(argv[0], argv.data(), &err) : sysutl_system_redirect(argv[0], &err);
        std::string text = GetCapturedStderr();
        EXPECT_EQ(r, c.result) << c.what;
        EXPECT_EQ(err, c.err) << c.what;
        if (c.message != nullptr) {
            EXPECT_NE(text.find(c.message), std::string::npos) << c.what << ": " << text;
        }
    }
    // The calls must have reaped their children themselves, including the killed ones and the one
    // whose exec failed.
    EXPECT_TRUE(no_children_left());
}

// Events in order of arrival, as pairs of event and argument. The mutex covers the callback only;
// the tests read the vector without it, after the listening call has returned.
struct Events {
    std::mutex m;
    std::vector<std::pair<int, long>> seen;
};

// Gets the Events object through the listener's data pointer. The lock allows for a caller on
// another thread than the test's.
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
    // The child lives 2.2 s: past the fourth tick at 2.0 s, but ending before a fifth would be due
    // at 2.5 s.
    int r = sysutl_system_redirect_with_listener("sleep 2.2; exit 4", &l, &err);
    EXPECT_EQ(r, 4);
    EXPECT_EQ(err, 0);
    // A fatal check, because front() and back() below need a filled vector and would otherwise mix
    // up start and end.
    ASSERT_GE(ev.seen.size(), 2u);
    EXPECT_EQ(ev.seen.front(), std::make_pair(SYSUTL_LISTEN_START, 0L));
    EXPECT_EQ(ev.seen.back(), std::make_pair(SYSUTL_LISTEN_END, 0L));
    int ticks = 0;
    // Leaves out the first and last event. With six events, i runs from 1 to 4, which makes four
    // ticks.
    for (size_t i = 1; i + 1 < ev.seen.size(); i++) {
        EXPECT_EQ(ev.seen[i].first, SYSUTL_LISTEN_TICK);
        ticks++;
    }
    // Ticks at 0.5, 1.0, 1.5 and 2.0 s; a slow machine may lose the last.
    EXPECT_GE(ticks, 3);
    EXPECT_LE(ticks, 4);

    // The end event carries the error result; a callback of NULL is no listener.
    ev.seen.clear();
    // The capture only keeps the expected abort message out of the test's output; its text is
    // dropped.
    CaptureStderr();
    r = sysutl_system_redirect_with_listener("kill -KILL $$", &l, &err);
    GetCapturedStderr();
    EXPECT_EQ(r, -1);
    EXPECT_EQ(ev.seen.back(), std::make_pair(SYSUTL_LISTEN_END, -1L));
    sysutl_listener_t none{nullptr, nullptr, 10};
    EXPECT_EQ(sysutl_system_redirect_with_listener("exit 2", &none, &err), 2);
    EXPECT_TRUE(no_children_left());
}

// Text is appended, so the checks do not depend on how the output is split over calls.
struct Captured {
    std::string out, err;
};

void cap_out(void *info, const char *text) { static_cast<Captured *>(info)->out += text; }
void cap_err(void *info, const char *text) { static_cast<Captured *>(info)->err += text; }

TEST(SysutlInvoke, FrontEndGetsTheChildOutputAsMessages)
{
    Captured cap;
    // From here until the reset below, messages go to the two callbacks instead of the standard
    // streams, and imsg_in_gui() reports 1.
    imsg_redirect_output(cap_out, &cap, cap_err, &cap);
    ASSERT_EQ(imsg_in_gui(), 1);
    Events ev;
    sysutl_listener_t l{record, &ev, 100};
    int err = 0;
    int r = sysutl_system_redirect_with_listener("echo to-out; sleep 0.35; echo to-err >&2; exit 5", &l, &err);
    // Taken back before any check, because the callbacks hold a pointer to cap, which dies with
    // this test.
    imsg_redirect_output(nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(r, 5);
    EXPECT_EQ(err, 0);
    EXPECT_NE(cap.out.find("to-out\n"), std::string::npos) << cap.out;
    // The two streams must stay apart: the child's standard error may not turn up in the output
    // callback.
    EXPECT_EQ(cap.out.find("to-err"), std::string::npos);
    EXPECT_NE(cap.err.find("to-err\n"), std::string::npos) << cap.err;
    int ticks = 0;
    for (auto &e : ev.seen) ticks += e.first == SYSUTL_LISTEN_TICK;
    // The child is silent for 350 ms between its two lines, room for three intervals of 100 ms;
    // asking for two leaves some slack.
    EXPECT_GE(ticks, 2); // the relay ticks on its select time-outs
    EXPECT_TRUE(no_children_left());
}

// The first lookup settles the answer for a process. Therefore both fallback cases run in
// children, and only then does this process make its own first call.
TEST(SysutlInvoke, ShellInformation)
{
    // Unset SHELL, in a child so that this process's cache stays empty.
    EXPECT_EQ(in_child([] {
                  unsetenv("SHELL");
                  char *p, *n, *o;
                  // Exit status 1 stands for a wrong return value and 2 for wrong strings, so a
                  // failure shows which half went wrong.
                  if (sysutl_get_shell_info(&p, &n, &o, 0) != 0) return 1;
                  return strcmp(p, "/bin/sh") == 0 && strcmp(n, "sh") == 0 && strcmp(o, "-c") == 0 ? 0 : 2;
              }),
              0);
    EXPECT_EQ(in_child([] {
                  // A value of 1500 characters is expected to be refused with 1, yet the pointers
                  // must still be set, to the same /bin/sh fallback as with SHELL unset.
                  setenv("SHELL", std::string(1500, 'x').c_str(), 1);
                  char *p, *n;
                  if (sysutl_get_shell_info(&p, &n, nullptr, 0) != 1) return 1;
                  return strcmp(p, "/bin/sh") == 0 && strcmp(n, "sh") == 0 ? 0 : 2;
              }),
              0);
    setenv("SHELL", "/usr/bin/ksh", 1);
    char *p = nullptr, *n = nullptr, *o = nullptr;
    EXPECT_EQ(sysutl_get_shell_info(&p, &n, &o, 0), 0);
    EXPECT_STREQ(p, "/usr/bin/ksh");
    // The name is the last component of the path: "/usr/bin/ksh" gives "ksh".
    EXPECT_STREQ(n, "ksh");
    EXPECT_STREQ(o, "-c");
    // Later calls return what the first found, whatever their argument.
    setenv("SHELL", "/bin/bash", 1);
    EXPECT_EQ(sysutl_get_shell_info(&p, &n, nullptr, 1), 0);
    EXPECT_STREQ(p, "/usr/bin/ksh");
}

// The descriptor must be open: on a closed one fcntl returns -1, whose bits are all set, and the
// result would be 1.
int cloexec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(SysutlInvoke, PipesAndClosingDescriptors)
{
    int fds[2];
    // The first argument picks the end that gets close-on-exec: 1 marks the read end, 0 the write
    // end. The unmarked end is the one a program started by exec still has.
    ASSERT_EQ(sysutl_pipe(1, fds), 0);
    EXPECT_EQ(cloexec(fds[0]), 1);
    EXPECT_EQ(cloexec(fds[1]), 0);
    EXPECT_EQ(sysutl_pipe_close(fds[0]), 0);
    EXPECT_EQ(sysutl_pipe_close(fds[1]), 0);
    // Closing the same number again must report 1. This relies on nothing having opened a
    // descriptor in between, as the number could then be in use again.
    EXPECT_EQ(sysutl_pipe_close(fds[1]), 1);
    ASSERT_EQ(sysutl_pipe(0, fds), 0);
    EXPECT_EQ(cloexec(fds[0]), 0);
    EXPECT_EQ(cloexec(fds[1]), 1);
    close(fds[0]);
    close(fds[1]);

    // Only 0 to 2 stay open, high descriptors included; both ways of closing.
    for (int use_closefrom : {1, 0}) {
        // Done in a child, because it closes descriptors that the test process still needs.
        EXPECT_EQ(in_child([use_closefrom] {
                      int p[2];
                      if (pipe(p) != 0) return 10;
                      // Makes a gap between the low numbers, 40 and 1500, so that closing must not
                      // stop at the first unused number. The limit on open files has to be above
                      // 1500, otherwise dup2 fails and the child returns 11.
                      if (dup2(p[0], 1500) < 0 || dup2(p[1], 40) < 0) return 11;
                      if (use_closefrom)
                          sysutl_close_fds(3);
                      else
                          read_proc_self_fd(3);
                      // Opened only after the closing, so the listing shows what survived. The
                      // directory stream has a descriptor of its own, which the loop skips.
                      DIR *d = opendir("/proc/self/fd");
                      if (d == nullptr) return 12;
                      int bad = 0, std_open = 0;
                      struct dirent *e;
                      while ((e = readdir(d)) != nullptr) {
                          if (e->d_name[0] == '.') continue;
                          int fd = atoi(e->d_name);
                          if (fd == dirfd(d)) continue;
                          if (fd <= 2)
                              std_open++;
                          else
                              bad++;
                      }
                      closedir(d);
                      // Counting the standard descriptors as well catches a closing call that
                      // starts too low.
                      return bad == 0 && std_open == 3 ? 0 : 1;
                  }),
                  0)
            << "closefrom " << use_closefrom;
    }
}

TEST(SysutlInvoke, EditorCommandQuotesTheFileName)
{
    char buf[SYSUTL_EDIT_CMD_SIZE];
    sysutl_format_edit_cmd(buf, "ed", "/tmp/x");
    EXPECT_STREQ(buf, "cd /tmp; ed /tmp/x");
    sysutl_format_edit_cmd(buf, "vi", "/tmp/a b");
    EXPECT_STREQ(buf, "cd /tmp; vi '/tmp/a b'");
    sysutl_format_edit_cmd(buf, "vi", "it's");
    // A single quote cannot stand inside single quotes, so the quoting ends, an escaped quote
    // follows and quoting begins again: it's becomes 'it'\''s'.
    EXPECT_STREQ(buf, "cd /tmp; vi 'it'\\''s'");

    // Names full of shell syntax reach the editor as one argument and run nothing.
    vlmtest::TempDir t;
    // This file appears only if the shell runs a command hidden in one of the names.
    const std::string marker = t / "ran";
    // One name for each way out of an argument: a separator, both forms of command substitution, a
    // quote that would end the quoting, and a pipe.
    const std::string names[] = {
        t / "x; touch " + marker, t / "$(touch " + marker + ")", t / "`touch " + marker + "`",
        t / "q'; touch " + marker + "; '", t / "a|touch " + marker,
    };
    const std::string args = t / "args";
    // printf plays the editor. The file name is put after this text, and the shell accepts a
    // redirection before the arguments, so the name lands in the args file. printf repeats its
    // format, so a name split in two would give two lines.
    const std::string editor = "printf '%s\\n' >" + args;
    for (const auto &name : names) {
        sysutl_format_edit_cmd(buf, editor.c_str(), name.c_str());
        int err = 0;
        EXPECT_EQ(sysutl_system_redirect(buf, &err), 0) << buf;
        EXPECT_NE(access(marker.c_str(), F_OK), 0) << "command ran for " << name;
        EXPECT_EQ(vlmtest::read_file(args), name + "\n");
    }
}

// --- Editor loop -----------------------------------------------------------------

constexpr const char *EDIT_CHILD_ENV = "SYSUTL_EDIT_TEST_CHILD";

void log_line(const std::string &line)
{
    // Opened in append mode and closed for each line, so that lines from the editor script,
    // another process, and from the callback stay in the order of events. run_edit sets the
    // variable.
    const char *log = getenv("SYSUTL_EDIT_TEST_LOG");
    FILE *f = fopen(log, "a");
    if (f == nullptr) return;
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
}

// Fails (5) its first SYSUTL_EDIT_TEST_FAILS calls; logs each call with the
// text it was given.
int apply_counting(void *arg, const char *file)
{
    // The counter belongs to the caller and comes through arg, so the count also shows that the
    // loop passes this pointer on unchanged.
    int *calls = static_cast<int *>(arg);
    ++*calls;
    std::string text = vlmtest::read_file(file);
    // Keeps one call on one log line: the text "start\nedited\n" is logged as "apply
    // start|edited|".
    for (auto &ch : text)
        if (ch == '\n') ch = '|';
    log_line("apply " + text);
    // With SYSUTL_EDIT_TEST_FAILS=2, calls one and two return 5 and the third returns 0. The
    // variable must be set whenever this callback is used.
    return *calls <= atoi(getenv("SYSUTL_EDIT_TEST_FAILS")) ? 5 : 0;
}

// The raise leaves through the edit loop to the scope in edit_child_main; the return is there only
// for the signature.
int apply_raising(void *, const char *) { pfm_raise(7); return 0; }

// Child: "<mode> <confirm default> <again default>" with the file in
// SYSUTL_EDIT_TEST_FILE; prompts are asked when their default is not 0.
int edit_child_main(const char *order)
{
    char mode[32];
    int confirm = 0, again = 0;
    // The width 31 leaves room for the terminator in mode. Results from 100 up mean that the
    // child's own set-up or check failed; the edit calls are expected to give 0, 1 or 5.
    if (sscanf(order, "%31s %d %d", mode, &confirm, &again) != 3) return 100;
    // A null question switches a prompt off. In loop mode the number is also the default answer:
    // the tests expect 4 to be shown as "[yes]" and 8 as "[no]".
    const char *confirm_q = confirm != 0 ? "Apply the changes?" : nullptr;
    const char *again_q = again != 0 ? "Edit again?" : nullptr;
    int calls = 0;
    if (strcmp(mode, "loop") == 0)
        return sysutl_edit_and_apply_until_ok(getenv("SYSUTL_EDIT_TEST_FILE"), "ks/edtest", confirm_q, confirm,
                                              again_q, again, &calls, apply_counting);

    // Frees the list on each of the return paths below, the early error returns included.
    struct OwnList {
        imsg_list_t l;
        OwnList() { imsg_list_create(&l); }
        ~OwnList() { imsg_list_destroy(&l); }
    } own;
    imsg_list_t &list = own.l;
    imsg_list_add_str(&list, "# view config\n");
    // Long enough to run well past the 1000-byte file limit that list-full sets.
    imsg_list_add_str(&list, std::string(3000, 'x').append("\n").c_str());
    if (strcmp(mode, "list-notmp") == 0) {
        // The process temporary directory is chosen, then goes away.
        const std::string dir = getenv("TMPDIR");
        char name[1024];
        FILE *f = fileutl_tmpfile_ext(nullptr, nullptr, nullptr, name, sizeof name);
        if (f == nullptr) return 101;
        fclose(f);
        // The directory must be empty, or the rmdir below fails.
        unlink(name);
        if (rmdir(dir.c_str()) != 0) return 102;
    } else if (strcmp(mode, "list-full") == 0) {
        // Writing past the file size limit normally kills the process with this signal. Ignored,
        // the write fails with EFBIG instead, the "File too large" the test looks for.
        signal(SIGXFSZ, SIG_IGN);
        // The limit counts for standard error as well, since run_edit sends that to a file; the
        // messages of this mode have to stay under 1000 bytes.
        struct rlimit rl = {1000, 1000};
        if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return 103;
    } else if (strcmp(mode, "list-raise") == 0) {
        pfm_cleanup_rec_t rec;
        // Stays -1 if the raise passes through the call, because the assignment is then never
        // reached.
        int r = -1;
        const int raised = pfm_cleanup_scope(&rec, 0, [&] {
            r = sysutl_edit_content_from_imsg_list_and_apply_until_ok(&list, nullptr, confirm_q, again_q, nullptr,
                                                                      apply_raising);
        });
        if (raised != 0) pfm_enable();
        // 70 needs both: the raise arrived with its number 7, and the edit call did not return.
        return raised == 7 && r == -1 ? 70 : 104;
    }
    // This call takes no default answers, so in the list modes the two numbers of the order only
    // switch the prompts on or off.
    return sysutl_edit_content_from_imsg_list_and_apply_until_ok(&list, nullptr, confirm_q, again_q, &calls,
                                                                 apply_counting);
}

// A result of -1 means that no child was started; an ended child gives 0 or more.
struct EditRun {
    int result = -1;
    std::string err, log;
};

// Runs edit_child_main(order) in a fresh process with input as its standard
// input; env replaces the editor variables of this process.
EditRun run_edit(const vlmtest::TempDir &t, const std::string &order, const std::string &input,
                 const std::vector<std::string> &env)
{
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return {};
    // readlink does not terminate the string, which is why one byte of the buffer was held back.
    self[n] = '\0';
    std::vector<std::string> strings;
    for (char **e = environ; *e != nullptr; e++) {
        const std::string v = *e;
        bool editor = false;
        // A match at position 0 only, so this tests for a prefix. Dropping these variables keeps
        // the tester's own editor choice and message settings out of the run.
        for (const char *name : {"WINEDITOR=", "VISUAL=", "EDITOR=", "PRINT_SUBSYS="})
            editor |= v.rfind(name, 0) == 0;
        if (!editor) strings.push_back(v);
    }
    strings.push_back(std::string(EDIT_CHILD_ENV) + "=" + order);
    strings.push_back("SYSUTL_EDIT_TEST_LOG=" + (t / "log"));
    strings.push_back("SYSUTL_EDIT_TEST_FILE=" + (t / "text"));
    for (const auto &e : env) strings.push_back(e);
    std::vector<char *> envp;
    // The pointers lead into the strings, so this comes after the last push_back: growing the
    // vector would move them.
    for (auto &v : strings) envp.push_back(v.data());
    envp.push_back(nullptr);
    // The log is only ever appended to, so lines from an earlier run in the same directory would
    // be counted again.
    unlink((t / "log").c_str());
    vlmtest::write_file(t / "in", input);
    const std::string in = t / "in", err = t / "err";
    const pid_t pid = fork();
    if (pid == 0) {
        const int fi = open(in.c_str(), O_RDONLY), fe = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fi < 0 || fe < 0) _exit(126);
        // With a file as standard input, the prompts meet end of input once the prepared answers
        // are used up.
        dup2(fi, 0);
        dup2(fe, 2);
        char *argv[] = {self, nullptr};
        // A new program image rather than a bare fork: the child starts with fresh stdio buffers
        // and without anything the test process has cached. 126 and 127 mark a failure before or
        // at this step.
        execve(self, argv, envp.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EditRun r;
    r.result = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.err = vlmtest::read_file(err);
    r.log = vlmtest::read_file(t / "log");
    return r;
}

// An editor that logs its name and file and adds a line; exits with $EDIT_EXIT.
std::string make_editor(const vlmtest::TempDir &t, const std::string &name)
{
    const std::string path = t / name;
    // The added line makes the number of edits visible in the text, the name tells which editor
    // was chosen, and the logged directory shows the effect of the "cd /tmp" in the command.
    vlmtest::write_file(path, "#!/bin/sh\n"
                              "echo \"edit " + name + " $1 in $(pwd)\" >> \"$SYSUTL_EDIT_TEST_LOG\"\n"
                              "echo edited >> \"$1\"\n"
                              "exit ${EDIT_EXIT:-0}\n");
    chmod(path.c_str(), 0755);
    return path;
}

size_t occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    // Goes on one character after a match, so overlapping matches count too.
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

TEST(SysutlEditLoop, EditsAgainUntilTheTextIsAccepted)
{
    vlmtest::TempDir t;
    const std::string ed = make_editor(t, "ed");
    vlmtest::write_file(t / "text", "start\n");
    // Two failed applies, each answered yes: three editor runs, then 0.
    EditRun r = run_edit(t, "loop 0 4", "y\nyes\n", {"EDITOR=" + ed, "SYSUTL_EDIT_TEST_FAILS=2"});
    EXPECT_EQ(r.result, 0);
    const std::string file = t / "text";
    // Comparing the whole log checks the order as well: each apply follows an edit, and a failed
    // round keeps the text edited so far.
    EXPECT_EQ(r.log, "edit ed " + file + " in /tmp\napply start|edited|\n"
                     "edit ed " + file + " in /tmp\napply start|edited|edited|\n"
                     "edit ed " + file + " in /tmp\napply start|edited|edited|edited|\n");
    EXPECT_EQ(occurrences(r.err, "Edit again? [yes] "), 2u) << r.err;
}

// The results tell who ended the loop: 5 is apply's own result when there is no further edit, 1
// means the text was not applied, 0 that apply accepted it. An editor status of 3 only warns and
// apply still runs, while 255 counts as an editor that could not run, although the log shows it
// did.
TEST(SysutlEditLoop, UserAndEditorEndTheLoop)
{
    vlmtest::TempDir t;
    const std::string ed = make_editor(t, "ed");
    struct {
        const char *what, *order, *input;
        std::vector<std::string> env;
        int result, edits, applies;
        const char *message; // expected on standard error
    } cases[] = {
        {"again answered no: apply's result", "loop 0 4", "n\n", {"SYSUTL_EDIT_TEST_FAILS=9"}, 5, 1, 1, "Edit again? [yes] "},
        {"no again prompt: apply's result", "loop 0 0", "", {"SYSUTL_EDIT_TEST_FAILS=9"}, 5, 1, 1, nullptr},
        {"again at end of input: its default", "loop 0 8", "", {"SYSUTL_EDIT_TEST_FAILS=9"}, 5, 1, 1, "Edit again? [no] "},
        {"confirm answered no", "loop 4 4", "no\n", {"SYSUTL_EDIT_TEST_FAILS=0"}, 1, 1, 0, "Apply the changes? [yes] "},
        {"confirm answered abort", "loop 4 4", "ab\n", {"SYSUTL_EDIT_TEST_FAILS=0"}, 1, 1, 0, nullptr},
        {"confirm default yes", "loop 4 4", "\n", {"SYSUTL_EDIT_TEST_FAILS=0"}, 0, 1, 1, nullptr},
        {"confirm, fail, edit again, confirm", "loop 4 4", "y\ny\ny\n", {"SYSUTL_EDIT_TEST_FAILS=1"}, 0, 2, 2, nullptr},
        {"editor exit status is a warning", "loop 0 0", "", {"SYSUTL_EDIT_TEST_FAILS=0", "EDIT_EXIT=3"}, 0, 1, 1,
         "Warning: Running editor \"ED\" resulted in exit status: 3.\n"},
        {"editor exit 255 cannot run", "loop 4 4", "", {"SYSUTL_EDIT_TEST_FAILS=0", "EDIT_EXIT=255"}, 1, 1, 0,
         "noname/ks/edtest: Error: Can't exec \"cd /tmp; ED TEXT\": -1\n"},
    };
    for (auto &c : cases) {
        // The editor adds to the file, so every row starts from a new copy.
        vlmtest::write_file(t / "text", "start\n");
        std::vector<std::string> env = c.env;
        env.push_back("EDITOR=" + ed);
        // With this variable set, the last row expects its message to carry the prefix
        // "noname/ks/edtest: ".
        env.push_back("PRINT_SUBSYS=1");
        EditRun r = run_edit(t, c.order, c.input, env);
        EXPECT_EQ(r.result, c.result) << c.what << "\n" << r.err;
        EXPECT_EQ((int)occurrences(r.log, "edit ed "), c.edits) << c.what << "\n" << r.log;
        EXPECT_EQ((int)occurrences(r.log, "apply "), c.applies) << c.what << "\n" << r.log;
        if (c.message != nullptr) {
            std::string want = c.message;
            // Puts the real paths in place of ED and TEXT. The search goes on behind the inserted
            // path, since a path containing the placeholder would otherwise be replaced without
            // end.
            for (auto [from, to] : {std::pair<std::string, std::string>{"ED", ed}, {"TEXT", t / "text"}})
                for (size_t p = want.find(from); p != std::string::npos; p = want.find(from, p + to.size()))
                    want.replace(p, from.size(), to);
            EXPECT_NE(r.err.find(want), std::string::npos) << c.what << "\n" << r.err;
        }
    }
}

TEST(SysutlEditLoop, AnEditorThatCannotRunEndsTheLoop)
{
    vlmtest::TempDir t;
    vlmtest::write_file(t / "text", "start\n");
    // The editor variable is a command line of the user's: this one kills its shell.
    EditRun r = run_edit(t, "loop 4 4", "", {"EDITOR=kill -KILL $$;", "SYSUTL_EDIT_TEST_FAILS=0"});
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.log, ""); // apply never ran
    EXPECT_NE(r.err.find("Error: Child process aborted with signal 9\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Error: Can't exec \"cd /tmp; kill -KILL $$; " + (t / "text") + "\": -1\n"),
              std::string::npos)
        << r.err;
}

TEST(SysutlEditLoop, EditorIsTheFirstVariableSet)
{
    vlmtest::TempDir t;
    for (const char *name : {"wined", "visual", "editor"}) make_editor(t, name);
    make_editor(t, "vi");
    const std::string a = t / "wined", b = t / "visual", c = t / "editor";
    // The test's directory stands first in this value, ahead of directories that may hold an
    // installed vi.
    const std::string path = "PATH=" + t.path() + ":" + (getenv("PATH") != nullptr ? getenv("PATH") : "/bin:/usr/bin");
    struct {
        std::vector<std::string> env;
        const char *runs;
    } cases[] = {
        {{"WINEDITOR=" + a, "VISUAL=" + b, "EDITOR=" + c}, "edit wined "},
        {{"VISUAL=" + b, "EDITOR=" + c}, "edit visual "},
        {{"EDITOR=" + c}, "edit editor "},
        {{path}, "edit vi "}, // none set: "vi", found on the path
    };
    for (auto &cs : cases) {
        std::vector<std::string> env = cs.env;
        env.push_back("SYSUTL_EDIT_TEST_FAILS=0");
        EditRun r = run_edit(t, "loop 0 0", "", env);
        EXPECT_EQ(r.result, 0) << cs.runs << r.err;
        // Tests that the log starts with this text. The space at its end matters: without it,
        // "edit vi" would also match "edit visual".
        EXPECT_EQ(r.log.rfind(cs.runs, 0), 0u) << cs.runs << ": " << r.log;
    }
}

TEST(SysutlEditLoop, MessageListIsEditedInATemporaryFile)
{
    vlmtest::TempDir t;
    const std::string ed = make_editor(t, "ed");
    ASSERT_EQ(mkdir((t / "tmp").c_str(), 0700), 0);
    const std::string tmpdir = "TMPDIR=" + (t / "tmp");
    // The list text as apply_counting logs it, with newlines turned into bars.
    const std::string text = "# view config|" + std::string(3000, 'x') + "|";

    // Both defaults are yes: empty answers confirm and edit again.
    EditRun r = run_edit(t, "list 1 1", "\n\n\n", {"EDITOR=" + ed, tmpdir, "SYSUTL_EDIT_TEST_FAILS=1"});
    EXPECT_EQ(r.result, 0) << r.err;
    EXPECT_NE(r.err.find("Apply the changes? [yes] "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Edit again? [yes] "), std::string::npos) << r.err;
    // A match may be followed by more text, so this holds whether the second round shows one added
    // line or two. It proves that both applies got the long text whole.
    EXPECT_EQ(occurrences(r.log, "apply " + text + "edited|"), 2u) << r.log;
    EXPECT_EQ(occurrences(r.log, "edit ed " + (t / "tmp/")), 2u) << r.log;
    DIR *d = opendir((t / "tmp").c_str());
    ASSERT_NE(d, nullptr);
    int left = 0;
    while (struct dirent *e = readdir(d)) left += e->d_name[0] != '.';
    closedir(d);
    EXPECT_EQ(left, 0); // the temporary file is gone

    // A raise from apply removes the file and goes on to the caller's scope.
    r = run_edit(t, "list-raise 0 0", "", {"EDITOR=" + ed, tmpdir});
    // 70 is the child's own mark for a raise that came through with its number.
    EXPECT_EQ(r.result, 70) << r.err;
    EXPECT_EQ(occurrences(r.log, "edit ed "), 1u);
    d = opendir((t / "tmp").c_str());
    ASSERT_NE(d, nullptr);
    left = 0;
    while (struct dirent *e = readdir(d)) left += e->d_name[0] != '.';
    closedir(d);
    EXPECT_EQ(left, 0);
}

TEST(SysutlEditLoop, MessageListThatCannotBeWrittenIsNotEdited)
{
    vlmtest::TempDir t;
    const std::string ed = make_editor(t, "ed");
    ASSERT_EQ(mkdir((t / "tmp").c_str(), 0700), 0);
    const std::string tmpdir = "TMPDIR=" + (t / "tmp");

    // The child removes the directory itself. The empty log shows that neither the editor nor
    // apply was started.
    EditRun r = run_edit(t, "list-notmp 1 1", "", {"EDITOR=" + ed, tmpdir, "SYSUTL_EDIT_TEST_FAILS=0"});
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.log, "");
    EXPECT_NE(r.err.find("Error: Unable to create temporary file: No such file or directory.\n"), std::string::npos)
        << r.err;

    // A file that took only part of the text would hand a cut copy to apply.
    ASSERT_EQ(mkdir((t / "tmp").c_str(), 0700), 0);
    r = run_edit(t, "list-full 1 1", "", {"EDITOR=" + ed, tmpdir, "SYSUTL_EDIT_TEST_FAILS=0"});
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.log, "");
    EXPECT_NE(r.err.find("Error: Unable to create temporary file: File too large.\n"), std::string::npos) << r.err;
    // rmdir succeeds only on an empty directory, so this also proves that the partly written file
    // was removed.
    EXPECT_EQ(rmdir((t / "tmp").c_str()), 0); // nothing left in it
}

// A file-scope object, so its constructor has run before main looks for the variable.
const vlmtest::ChildMain child_mode(EDIT_CHILD_ENV, edit_child_main);

} // namespace
