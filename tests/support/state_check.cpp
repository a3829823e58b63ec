// The per-test check of process-wide state (state_check.h).
#include "tests/support/state_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

// Turns process-wide state into text and compares the text taken at a test's start with the text
// taken at its end. The readers at the top are plain functions that process_probes pairs with
// names. StateChecked hands those pairs, followed by the program's own, to a listener that
// googletest calls around each test. Readings match by position, so the probe list stays fixed
// once the listener is made.
extern char **environ;

namespace vlmtest {

namespace {

std::string working_directory()
{
    char buf[4096];
    // A failed getcwd gives a fixed text, so a test that deletes its working directory still shows
    // up as a change.
    return getcwd(buf, sizeof buf) ? std::string(buf) : std::string("(unreadable)");
}

std::string umask_text()
{
    // umask can be read only by setting it, so 022 is in force until the next call puts the old
    // value back.
    mode_t m = umask(022);
    umask(m);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m));
    return buf;
}

std::string environment()
{
    std::vector<std::string> vars;
    for (char **e = environ; e && *e; ++e)
        vars.emplace_back(*e);
    // Sorted so that a variable unset and set again, which may move in environ, does not count as
    // a change.
    std::sort(vars.begin(), vars.end());
    std::string s;
    for (const std::string &v : vars)
        s += v + "\n";
    return s;
}

std::string signal_dispositions()
{
    std::string s;
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction sa {};
        if (sig == SIGKILL || sig == SIGSTOP || sigaction(sig, nullptr, &sa) != 0)
            continue;
        // The handler's two forms may share storage; SA_SIGINFO tells which one is valid.
        const void *h = sa.sa_flags & SA_SIGINFO ? reinterpret_cast<const void *>(sa.sa_sigaction)
                                                 : reinterpret_cast<const void *>(sa.sa_handler);
        char buf[64];
        std::snprintf(buf, sizeof buf, "%d:%p/%x\n", sig, h, static_cast<unsigned>(sa.sa_flags));
        s += buf;
    }
    sigset_t mask;
    sigemptyset(&mask);
    // With a null set nothing is blocked: the call only copies out the calling thread's mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    s += "blocked:";
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&mask, sig) == 1)
            s += " " + std::to_string(sig);
    return s;
}

class StateListener : public testing::EmptyTestEventListener {
public:
    explicit StateListener(std::vector<StateProbe> probes) : probes_(std::move(probes)) {}

    void OnTestStart(const testing::TestInfo &) override
    {
        before_.clear();
        for (const StateProbe &p : probes_)
            before_.push_back(p.read());
    }
    // Runs before the result printer's end (end events go to the listeners
    // in reverse order), so the failure is the test's own.
    void OnTestEnd(const testing::TestInfo &) override
    {
        for (size_t i = 0; i < probes_.size() && i < before_.size(); ++i) {
            std::string after = probes_[i].read();
            if (after != before_[i])
                ADD_FAILURE() << "the test left " << probes_[i].name << " changed\nbefore: " << before_[i]
                              << "\nafter:  " << after;
        }
    }

private:
    std::vector<StateProbe> probes_;
    std::vector<std::string> before_;
};

} // namespace

std::vector<StateProbe> process_probes()
{
    return {
        {"the working directory", working_directory},
        {"the umask", umask_text},
        {"the environment", environment},
        {"the signal dispositions or mask", signal_dispositions},
    };
}

StateChecked::StateChecked(std::vector<StateProbe> own)
{
    std::vector<StateProbe> probes = process_probes();
    for (StateProbe &p : own)
        probes.push_back(std::move(p));
    // The framework owns an appended listener and deletes it.
    testing::UnitTest::GetInstance()->listeners().Append(new StateListener(std::move(probes)));
}

} // namespace vlmtest
