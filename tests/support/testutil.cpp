#include "tests/support/testutil.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace vlmtest {

TempDir::TempDir()
{
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vlmtest.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    path_ = buf.data();
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ExecArgs::ExecArgs(const std::vector<std::string> &argv, const std::vector<std::string> &env) : argv_(argv)
{
    for (char **e = environ; *e; ++e)
        envs_.emplace_back(*e);
    for (const auto &kv : env) {
        auto eq = kv.find('=');
        std::string name = kv.substr(0, eq);
        std::erase_if(envs_, [&](const std::string &s) { return s.compare(0, name.size() + 1, name + "=") == 0; });
        envs_.push_back(kv);
    }
    for (const auto &a : argv_)
        cargv_.push_back(const_cast<char *>(a.c_str()));
    cargv_.push_back(nullptr);
    for (const auto &e : envs_)
        cenv_.push_back(const_cast<char *>(e.c_str()));
    cenv_.push_back(nullptr);
}

void ExecArgs::exec() const
{
    // A program starts with no signal blocked, whatever the test's process
    // blocks (the process framework, once a library call started it in the
    // test, blocks every asynchronous signal for the process's life): a
    // server started with SIGTERM blocked would never stop.
    unblock_signals();
    execve(cargv_[0], cargv_.data(), cenv_.data());
    _exit(127);
}

void unblock_signals()
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

RunResult run_program(const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
    int outp[2], errp[2];
    if (pipe2(outp, O_CLOEXEC) != 0 || pipe2(errp, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const ExecArgs args(argv, env);

    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(outp[1], 1);
        dup2(errp[1], 2);
        args.exec();
    }
    close(outp[1]);
    close(errp[1]);
    RunResult r;
    pollfd fds[2] = {{outp[0], POLLIN, 0}, {errp[0], POLLIN, 0}};
    int open_count = 2;
    char buf[4096];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(st)) {
        r.status = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        r.signaled = true;
        r.status = 128 + WTERMSIG(st);
    }
    return r;
}

pid_t start_program(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                    const std::string &err_path, int *out, bool ends_with_test)
{
    int outp[2];
    if (pipe2(outp, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const ExecArgs args(argv, env);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (ends_with_test && (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent))
            _exit(127); // the test ended before the signal was asked for
        dup2(outp[1], 1);
        if (!err_path.empty()) {
            const int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (e >= 0)
                dup2(e, 2);
        }
        args.exec();
    }
    close(outp[1]);
    *out = outp[0];
    return pid;
}

std::string read_lines(int fd, int lines)
{
    std::string text;
    char c;
    while (lines > 0 && read(fd, &c, 1) == 1) {
        text += c;
        if (c == '\n')
            lines--;
    }
    return text;
}

std::string program_path(const std::string &name)
{
    return std::string(VLM_BIN_DIR) + "/" + name;
}

std::string tool_path(const std::string &name)
{
    return std::string(VLM_TESTBIN_DIR) + "/" + name;
}

time_t precise_time()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}

std::string self_exe()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string run_test_in_mount_namespace(const std::string &test, const std::vector<std::string> &env,
                                        bool *refused)
{
    *refused = false;
    std::string why;
    for (const char *flags : {"-m", "-mr"}) {
        RunResult r = run_program({"/usr/bin/unshare", flags, self_exe(), "--gtest_filter=" + test}, env);
        if (r.status == 0 && r.out.find("[  PASSED  ] 1 test") != std::string::npos)
            return "";
        if (r.err.find("unshare failed") != std::string::npos || r.err.find("unshare:") == 0) {
            why += std::string("unshare ") + flags + ": " + r.err;
            continue;
        }
        return r.out + r.err;
    }
    *refused = true;
    return why;
}

namespace {

// The framework keeps a test's results to itself. A test run again alone in
// a child process is this process's test too: its body is not to run here,
// and what the child found is its outcome, a pass shown as a pass. The
// results are reached through a pointer to their member, taken in an
// explicit instantiation (where access is not checked).
struct result_parts_tag {
    using type = std::vector<testing::TestPartResult> testing::TestResult::*;
    friend type result_parts(result_parts_tag);
};
template <typename Tag, typename Tag::type member> struct result_parts_of {
    friend typename Tag::type result_parts(Tag) { return member; }
};
template struct result_parts_of<result_parts_tag, &testing::TestResult::test_part_results_>;

// The mark of a test that passed alone in a child process: a skip that
// keeps its body from running here, taken away again as the test ends.
constexpr const char *RAN_ALONE_MARK = "passed alone in a child process";

std::vector<testing::TestPartResult> &parts_of(const testing::TestInfo &test)
{
    return const_cast<testing::TestResult *>(test.result())->*result_parts(result_parts_tag{});
}

// Takes the mark away before the result is printed (the end of a test is
// told to the listeners last added first).
class RanAloneListener : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo &test) override
    {
        std::erase_if(parts_of(test), [](const testing::TestPartResult &p) {
            return p.type() == testing::TestPartResult::kSkip && std::string_view(p.message()) == RAN_ALONE_MARK;
        });
    }
};

} // namespace

bool ran_in_own_process()
{
    testing::UnitTest &unit = *testing::UnitTest::GetInstance();
    if (unit.test_to_run_count() <= 1 && GTEST_FLAG_GET(repeat) == 1)
        return false;
    const testing::TestInfo &test = *unit.current_test_info();
    const std::string name = std::string(test.test_suite_name()) + "." + test.name();
    const RunResult r = run_program({self_exe(), "--gtest_filter=" + name, "--gtest_repeat=1"});
    using testing::TestPartResult;
    const auto record = [](TestPartResult::Type type, const std::string &text) {
        testing::internal::AssertHelper(type, __FILE__, __LINE__, text.c_str()) = testing::Message();
    };
    if (r.status == 0 && has(r.out, "[  SKIPPED ] 1 test")) {
        record(TestPartResult::kSkip, "skipped alone in a child process:\n" + r.out);
    } else if (r.status == 0 && has(r.out, "[  PASSED  ] 1 test")) {
        static RanAloneListener *const listener = [&unit] {
            auto *l = new RanAloneListener;
            unit.listeners().Append(l); // owned by the framework
            return l;
        }();
        (void)listener;
        // Added as the framework would, but not reported: nothing is shown
        // of it, and the body does not run.
        parts_of(test).emplace_back(TestPartResult::kSkip, __FILE__, __LINE__, RAN_ALONE_MARK);
    } else {
        record(TestPartResult::kFatalFailure, "failed alone in a child process (status " + std::to_string(r.status) +
                                                  "):\n" + r.out + r.err);
    }
    return true;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string stderr_of(const std::function<void()> &fn)
{
    TempDir dir;
    const std::string path = dir / "stderr";
    fflush(stderr);
    const int saved = dup(2);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, 2);
    close(fd);
    fn();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    return read_file(path);
}

long rss_kib(pid_t pid)
{
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
    return -1;
}

std::string asan_without_quarantine()
{
    const char *asan = getenv("ASAN_OPTIONS");
    return std::string("ASAN_OPTIONS=") + (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") +
           "quarantine_size_mb=0";
}

void write_file(const std::string &path, const std::string &contents)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::runtime_error("cannot write " + path);
    out << contents;
    if (!out)
        throw std::runtime_error("write failed " + path);
}

} // namespace vlmtest
