// Shared fixtures for the test suite: temporary directories and child processes.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace vlmtest {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    // Path of a name inside the directory.
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Result of running a program to completion.
struct RunResult {
    int status = -1;       // exit status, or 128 + signal number when killed
    bool signaled = false; // true when ended by a signal
    std::string out;       // captured standard output
    std::string err;       // captured standard error
};

// An argument vector and the current environment with extra entries
// ("NAME=value", replacing any of the same name), built before a fork so
// that the child of a threaded test allocates nothing: another thread may
// hold the allocator's lock at the fork, and the child would wait on it
// for ever.
// In a child about to run a program: unblocks every signal (the test's
// process may block some for its life). Async-signal-safe.
void unblock_signals();

class ExecArgs {
public:
    ExecArgs(const std::vector<std::string> &argv, const std::vector<std::string> &env);
    // In the child: runs argv[0] (a path), or ends the child with 127.
    [[noreturn]] void exec() const;

private:
    std::vector<std::string> argv_;
    std::vector<std::string> envs_;
    std::vector<char *> cargv_, cenv_;
};

// Runs argv[0] (a path) with the given arguments and extra environment
// entries ("NAME=value", added to the current environment), feeding no input,
// and waits for it. Output of any size is captured without deadlock.
RunResult run_program(const std::vector<std::string> &argv,
                      const std::vector<std::string> &env = {});

// Starts argv[0] (a path) with the extra environment entries, its standard
// output on a pipe whose read end goes to *out (the caller closes it), its
// standard error into err_path (inherited when empty), and returns its pid.
// With ends_with_test, it is sent SIGTERM should the test's process end
// first, however it ends (a daemon that must not outlive it: a mount).
pid_t start_program(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                    const std::string &err_path, int *out, bool ends_with_test = false);

// Reads from fd up to and including the `lines`-th newline, or to its end.
std::string read_lines(int fd, int lines);

// Path of a program built by this tree and installed with it (bin/<name>).
std::string program_path(const std::string &name);

// Path of a test server, test driver or build tool of this tree
// (testbin/<name>), which an installation does not get.
std::string tool_path(const std::string &name);

// The wall clock's seconds from the precise clock. time() reads the
// kernel's coarse clock, which can still show the last second a moment
// after another process's precise reading showed the next: an upper bound
// on a time a server took is read with this (a lower bound with time()).
time_t precise_time();

// Path of the running test executable (to run one of its tests again in a
// child process with a gtest filter).
std::string self_exe();

// A test program's child mode, declared at namespace scope of the test file
// that needs it: when the environment holds `env`, the program runs
// fn(its value) as its whole main instead of its tests (the test program's
// main, in test_main.cpp, looks for each one before it runs any test).
// Several files of one program may each declare their own.
struct ChildMain {
    ChildMain(const char *env, int (*fn)(const char *value));
};

// Runs the test `test` of the running executable again under `unshare -m`
// (a private mount namespace), or `unshare -mr` where plain -m is refused,
// with the extra environment entries. Returns "" when the test passed, else
// its output; when neither namespace could be made, *refused is set and the
// reasons are returned.
std::string run_test_in_mount_namespace(const std::string &test, const std::vector<std::string> &env,
                                        bool *refused);

// For a test of state a process sets up once and keeps (a worker pool
// started, the process framework, a directory chosen at first use, a
// descriptor kept open): false when this process runs that test alone, once
// (the caller goes on), else true once the test has been run again alone
// in a child process of the program, its outcome recorded here as the
// child's (a pass as a pass, a skip as a skip, a failure as a fatal failure
// with the child's output), and the caller returns at once: called first in
// SetUp, or in the test's body. The child ends as any run of the program
// does, so what its test made goes with it.
bool ran_in_own_process();

// Whether text holds what.
inline bool has(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

// text with every from replaced by to, left to right.
inline std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// How often what occurs in text, overlapping occurrences included.
inline size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string &path);

// What the process writes to standard error while fn runs.
std::string stderr_of(const std::function<void()> &fn);

// Writes a whole file, replacing it; throws on failure.
void write_file(const std::string &path, const std::string &contents);

// A process's resident size in KiB (VmRSS of /proc/<pid>/status); -1 when
// it cannot be read.
long rss_kib(pid_t pid);

// The environment entry that makes a sanitizer build release freed blocks
// at once (no quarantine), added to the ASAN_OPTIONS in effect: what stays
// resident in a process started with it is what the process keeps.
std::string asan_without_quarantine();

} // namespace vlmtest
