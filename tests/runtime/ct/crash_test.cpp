// Crash safety of commits: bin/ctcrash commits numbered transactions that
// spill into the overflow log and is killed (strace fault injection) at each
// of its writes in turn; a second process then opens the database and checks
// that every page carries one transaction whole and that the counter is the
// last acknowledged transaction or the one after it. A kill in the middle of
// that recovery must converge on the next open.
//
// CT_CRASH_LONG=1 sweeps more transactions and kills the recovery of every
// state that needs one (minutes; not part of CI).
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <signal.h>
#include <thread>

#include "tests/runtime/ct/ct_test_util.h"

namespace fs = std::filesystem;

namespace {

const char *kDb = R"(database crash 512
file cr.d data
file cr.k key
record counter cr.d
field id int unique cr.k
field n int
record blob cr.d
field slot int unique cr.k
field txn int
field fill char[440]
record mark cr.d
field seq int unique cr.k
field txn int
)";

bool long_mode()
{
    const char *e = std::getenv("CT_CRASH_LONG");
    return e && *e == '1';
}

const char *kStrace = "/usr/bin/strace";

bool have_strace()
{
    return vlmtest::run_program({kStrace, "-qq", "-o", "/dev/null", "/bin/true"}).status == 0;
}

// The system calls that write: page writes, the commit's gathered log
// writes, and the acknowledgements.
const char *const kWrites[] = {"pwrite64", "pwritev", "write"};

// Leak checking ptraces the process, which strace already does, and would
// triple the time of every short run.
const std::vector<std::string> kEnv = {"ASAN_OPTIONS=detect_leaks=0"};

// Runs argv under strace, tracing syscall into trace_out (when given) and
// killing the process on entry to its n-th call (when n > 0).
vlmtest::RunResult run_traced(const std::string &syscall, int n, const std::vector<std::string> &argv,
                              const std::string &trace_out = "/dev/null")
{
    std::vector<std::string> cmd = {kStrace, "--seccomp-bpf", "-qq", "-o", trace_out, "-e", "trace=" + syscall};
    if (n > 0) {
        cmd.push_back("-e");
        cmd.push_back("inject=" + syscall + ":signal=KILL:when=" + std::to_string(n));
    }
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    return vlmtest::run_program(cmd, kEnv);
}

int last_ack(const std::string &out)
{
    int ack = 0;
    for (size_t pos = 0; (pos = out.find("ack ", pos)) != std::string::npos; pos += 4)
        ack = std::atoi(out.c_str() + pos + 4);
    return ack;
}

// Names in the activity file's five entries.
std::vector<std::string> taf_names(const std::string &dir)
{
    std::string b = cttest::bytes_of(dir + "/quarry.taf");
    std::vector<std::string> names;
    for (int i = 0; i < 5 && b.size() >= 5146; ++i) {
        std::string n(b.c_str() + 6 + 1028 * i + 2);
        if (!n.empty())
            names.push_back(n);
    }
    return names;
}

void copy_dir(const std::string &from, const std::string &to)
{
    fs::remove_all(to);
    fs::copy(from, to);
}

// Runs job(i, worker) for i in [0, count) on a few threads.
void parallel_for(int count, const std::function<void(int, int)> &job)
{
    unsigned hw = std::thread::hardware_concurrency();
    int workers = static_cast<int>(hw >= 8 ? 4 : hw >= 2 ? 2 : 1);
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    for (int w = 0; w < workers; ++w)
        pool.emplace_back([&, w] {
            for (int i; (i = next++) < count;)
                job(i, w);
        });
    for (std::thread &t : pool)
        t.join();
}

class CtCrash : public testing::Test {
protected:
    void SetUp() override
    {
        if (!have_strace())
            GTEST_SKIP() << "strace cannot run here";
        tpl_ = dir_ / "tpl";
        fs::create_directory(tpl_);
        cttest::make_dict(tpl_, "crash", kDb);
        vlmtest::RunResult r = vlmtest::run_program({driver_, "init", tpl_, std::to_string(blobs_)}, kEnv);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }

    // Calls of syscall a clean run of argv (on a copy of from) makes.
    int count_calls(const std::string &syscall, const std::string &from, std::vector<std::string> argv)
    {
        std::string work = dir_ / "count", trace = dir_ / "count.trace";
        copy_dir(from, work);
        for (std::string &a : argv)
            if (a == "@")
                a = work;
        vlmtest::RunResult r = run_traced(syscall, 0, argv, trace);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        std::string t = cttest::bytes_of(trace);
        return static_cast<int>(std::count(t.begin(), t.end(), '\n'));
    }

    // Opens the database in a new process; its counter, or -1 with the failure in *err.
    int verify(const std::string &dir, std::string *err)
    {
        vlmtest::RunResult r = vlmtest::run_program({driver_, "verify", dir}, kEnv);
        *err = r.err;
        size_t pos = r.out.find("counter ");
        if (r.status != 0 || pos == std::string::npos) {
            *err = "verify: status " + std::to_string(r.status) + "\n" + r.out + r.err;
            return -1;
        }
        return std::atoi(r.out.c_str() + pos + 8);
    }

    void fail(const std::string &what)
    {
        std::lock_guard<std::mutex> g(mu_);
        failures_.push_back(what);
    }

    // Kills the driver at the n-th call of syscall and checks the database it left.
    void kill_once(const std::string &syscall, int n, int txns, int worker)
    {
        std::string work = dir_ / ("work" + std::to_string(worker));
        std::string at = syscall + " " + std::to_string(n) + ": ";
        copy_dir(tpl_, work);
        vlmtest::RunResult r = run_traced(syscall, n, {driver_, "run", work, "1", std::to_string(txns)});
        if (!r.signaled || r.status != 128 + SIGKILL)
            return fail(at + "not killed: status " + std::to_string(r.status) + "\n" + r.out + r.err);
        int ack = last_ack(r.out);
        bool entry = !taf_names(work).empty();
        if (entry) {
            std::lock_guard<std::mutex> g(mu_);
            std::string state = dir_ / ("state" + std::to_string(n));
            copy_dir(work, state);
            states_.push_back(state);
        }
        std::string err;
        int c = verify(work, &err);
        if (c != ack && c != ack + 1)
            return fail(at + "ack " + std::to_string(ack) + ", counter " + std::to_string(c) + "\n" + err);
        bool noted = err.find("Auto-recovery of " + work + "/quarry.log") != std::string::npos;
        if (noted != entry)
            return fail(at + (entry ? "no auto-recovery note:\n" : "an auto-recovery without an entry:\n") + err);
        if (!taf_names(work).empty())
            return fail(at + "the entry outlived its recovery");
        recoveries_ += entry;
    }

    // Kills the recovery of a saved state at each of its writes; every next
    // open must end in the committed state that a plain open reaches.
    void sweep_recovery(const std::string &state)
    {
        std::string err, plain = dir_ / "plain";
        copy_dir(state, plain);
        int want = verify(plain, &err);
        ASSERT_GE(want, 0) << err;
        for (const char *sc : kWrites) {
            int calls = count_calls(sc, state, {driver_, "verify", "@"});
            parallel_for(calls, [&](int i, int worker) {
                std::string work = dir_ / ("rec" + std::to_string(worker));
                std::string at = std::string("recovery killed at ") + sc + " " + std::to_string(i + 1) + ": ";
                copy_dir(state, work);
                vlmtest::RunResult r = run_traced(sc, i + 1, {driver_, "verify", work});
                if (!r.signaled)
                    return fail(at + "not killed\n" + r.out + r.err);
                std::string e;
                int c = verify(work, &e);
                if (c != want)
                    fail(at + "counter " + std::to_string(c) + ", want " + std::to_string(want) + "\n" + e);
            });
        }
    }

    void report()
    {
        for (const std::string &f : failures_)
            ADD_FAILURE() << f;
        failures_.clear();
    }

    vlmtest::TempDir dir_;
    std::string tpl_;
    std::string driver_ = vlmtest::program_path("ctcrash");
    int blobs_ = long_mode() ? 24 : 12;
    std::mutex mu_;
    std::vector<std::string> failures_, states_;
    std::atomic<int> recoveries_{0};
};

// Every write of the driver in turn: page writes into the log and the
// database files, the activity-file updates, and the acknowledgements.
TEST_F(CtCrash, KillAtEveryWriteRecovers)
{
    int txns = long_mode() ? 5 : 2;
    std::vector<std::string> run = {driver_, "run", "@", "1", std::to_string(txns)};
    int kills = 0;
    for (const char *sc : kWrites) {
        int calls = count_calls(sc, tpl_, run);
        ASSERT_GT(calls, 0) << sc;
        parallel_for(calls, [&](int i, int worker) { kill_once(sc, i + 1, txns, worker); });
        kills += calls;
    }
    report();
    // A commit writes neighbouring pages of a file in one gathered write,
    // so a transaction of this driver makes some 25 writes.
    EXPECT_GT(kills, 20 * txns);
    EXPECT_GT(recoveries_, 10) << "too few kills fell after the activity-file entry";
    ASSERT_FALSE(states_.empty());
    std::sort(states_.begin(), states_.end(), [](const std::string &a, const std::string &b) {
        return std::atoi(a.c_str() + a.rfind("state") + 5) < std::atoi(b.c_str() + b.rfind("state") + 5);
    });
    // The first state after an entry holds every page of its transaction to replay.
    if (!long_mode())
        states_.resize(1);
    for (const std::string &s : states_)
        sweep_recovery(s);
    report();
}

} // namespace
