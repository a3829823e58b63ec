// Crash safety of commits: testbin/ctcrash commits numbered transactions that
// spill into the overflow log and is killed (strace fault injection) at each
// of its writes in turn; a second process then opens the database and checks
// that every page carries one transaction whole, that the key files match the
// records, and that the counter is the last acknowledged transaction or the
// one after it. A kill in the middle of that recovery must converge on the
// next open. The same sweep fails each write with EIO instead: the failure
// must reach the driver as a failed call, and the database must hold the
// last committed state.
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
file tg.k key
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
record tag cr.d
field tag int unique tg.k
field idx int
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

// Inject actions: the process killed on entry to the call, or the call
// failing with EIO without being made.
const char *const kKill = "signal=KILL";
const char *const kEio = "error=EIO";

// Runs argv under strace, tracing syscall (a comma-separated list) into
// trace_out (when given) and applying fault to its n-th call (when n > 0).
vlmtest::RunResult run_traced(const std::string &syscall, int n, const std::vector<std::string> &argv,
                              const std::string &trace_out = "/dev/null", const char *fault = kKill)
{
    std::vector<std::string> cmd = {kStrace, "--seccomp-bpf", "-qq", "-o", trace_out, "-e", "trace=" + syscall};
    if (n > 0) {
        cmd.push_back("-e");
        cmd.push_back("inject=" + syscall + ":" + fault + ":when=" + std::to_string(n));
    }
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    return vlmtest::run_program(cmd, kEnv);
}

// The numbers (1-based, as strace counts them) of the calls of syscall in a
// trace that fall after the note `from` on standard error and before the
// note `to` (the end of the trace when empty).
std::vector<int> calls_between(const std::string &trace, const std::string &syscall, const std::string &from,
                               const std::string &to = "")
{
    std::vector<int> calls;
    const std::string call = syscall + "(";
    auto note = [](const std::string &text) { return "write(2, \"" + text + "\\n\""; };
    int count = 0;
    bool inside = false;
    for (size_t pos = 0; pos < trace.size();) {
        size_t end = trace.find('\n', pos);
        std::string line = trace.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? trace.size() : end + 1;
        if (line.compare(0, call.size(), call) == 0) {
            ++count;
            if (inside)
                calls.push_back(count);
        } else if (line.compare(0, note(from).size(), note(from)) == 0) {
            inside = true;
        } else if (!to.empty() && line.compare(0, note(to).size(), note(to)) == 0) {
            inside = false;
        }
    }
    return calls;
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

    // Runs job(syscall, n, worker) for every call n (from 1) of each write
    // system call that a clean run of argv on the template makes; how many.
    int each_write(const std::vector<std::string> &argv, const std::function<void(const char *, int, int)> &job)
    {
        int total = 0;
        for (const char *sc : kWrites) {
            const int calls = count_calls(sc, tpl_, argv);
            EXPECT_GT(calls, 0) << sc;
            parallel_for(calls, [&](int i, int worker) { job(sc, i + 1, worker); });
            total += calls;
        }
        return total;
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

    // Fails the driver's n-th call of syscall with EIO. The driver must report
    // it: a failed call (the transaction abandoned: the last acknowledged
    // state), a lost acknowledgement (the transaction committed), or a stop
    // at the commit point (the next open completes the commit when its entry
    // was written). Never an acknowledgement of a transaction that a failed
    // write has touched.
    void fail_write_once(const std::string &syscall, int n, int txns, int worker)
    {
        std::string work = dir_ / ("work" + std::to_string(worker));
        std::string at = syscall + " " + std::to_string(n) + " failed: ";
        copy_dir(tpl_, work);
        vlmtest::RunResult r =
            run_traced(syscall, n, {driver_, "run", work, "1", std::to_string(txns)}, "/dev/null", kEio);
        int ack = last_ack(r.out), lo = ack, hi = ack;
        bool reported = r.out.find("fail ") != std::string::npos || r.out.find("bad ") != std::string::npos;
        if (r.signaled && r.status == 128 + SIGABRT)
            hi = ack + 1; // committed when the activity-file entry was written
        else if (!r.signaled && r.status == 3)
            lo = hi = ack + 1;
        else if (r.signaled || r.status != 1 || !reported)
            return fail(at + "not reported: status " + std::to_string(r.status) + "\n" + r.out + r.err);
        std::string err;
        int c = verify(work, &err);
        if (c < lo || c > hi)
            return fail(at + "ack " + std::to_string(ack) + ", counter " + std::to_string(c) + "\n" + r.out + err);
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
    std::string driver_ = vlmtest::tool_path("ctcrash");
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
    const int kills = each_write(run, [&](const char *sc, int n, int worker) { kill_once(sc, n, txns, worker); });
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

// The same write points failed with EIO: every write of a transaction (one
// transaction has them all; more in long mode) and of the close after it.
TEST_F(CtCrash, FailedWriteAtEveryPointFailsTheTransaction)
{
    int txns = long_mode() ? 3 : 1;
    std::vector<std::string> run = {driver_, "run", "@", "1", std::to_string(txns)};
    const int failed =
        each_write(run, [&](const char *sc, int n, int worker) { fail_write_once(sc, n, txns, worker); });
    report();
    EXPECT_GT(failed, 20 * txns);
}

// A key deletion whose page fetch must first write a modified page out
// (every cached page is modified, the cache is small): a failed write there
// fails the record write and the transaction, and nothing of it is kept,
// least of all the old key beside the record's new value.
TEST_F(CtCrash, FailedWriteInKeyDeletionFailsTheTransaction)
{
    std::string work = dir_ / "rekey", trace = dir_ / "rekey.trace";
    copy_dir(tpl_, work);
    vlmtest::RunResult clean = run_traced("write,pwrite64", 0, {driver_, "run", work, "1", "1", "notes"}, trace);
    ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
    // The record's page, the leaf probed for the new value and the leaf the
    // deletion descends to, each fetched in place of a modified page.
    std::vector<int> calls = calls_between(cttest::bytes_of(trace), "pwrite64", "rekey 1", "rekeyed 1");
    ASSERT_GE(calls.size(), 3u) << cttest::bytes_of(trace);
    for (int n : calls) {
        copy_dir(tpl_, work);
        vlmtest::RunResult r = run_traced("pwrite64", n, {driver_, "run", work, "1", "1"}, "/dev/null", kEio);
        EXPECT_EQ(r.status, 1) << "pwrite64 " << n << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find("fail 1 rekey"), std::string::npos) << "pwrite64 " << n << "\n" << r.out;
        EXPECT_EQ(last_ack(r.out), 0) << r.out;
        std::string err;
        EXPECT_EQ(verify(work, &err), 0) << "pwrite64 " << n << "\n" << err;
    }
}

// The close writes what the cache still holds (the database was made
// without a transaction): a failed write there fails the close.
TEST_F(CtCrash, FailedWriteAtCloseFailsTheClose)
{
    std::string work = dir_ / "close", trace = dir_ / "close.trace";
    auto fresh = [&] {
        fs::remove_all(work);
        fs::create_directory(work);
        fs::copy_file(tpl_ + "/crash.dbd", work + "/crash.dbd");
    };
    fresh();
    std::vector<std::string> init = {driver_, "init", work, std::to_string(blobs_), "notes"};
    vlmtest::RunResult clean = run_traced("write,pwrite64,pwritev", 0, init, trace);
    ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
    int failed = 0;
    for (const char *sc : {"pwrite64", "pwritev"})
        for (int n : calls_between(cttest::bytes_of(trace), sc, "closing")) {
            fresh();
            vlmtest::RunResult r =
                run_traced(sc, n, {driver_, "init", work, std::to_string(blobs_)}, "/dev/null", kEio);
            EXPECT_EQ(r.status, 1) << sc << " " << n << "\n" << r.out << r.err;
            EXPECT_NE(r.out.find("bad init close"), std::string::npos) << sc << " " << n << "\n" << r.out;
            ++failed;
        }
    // The data pages in gathered writes, then the page zeros.
    EXPECT_GE(failed, 3) << cttest::bytes_of(trace);
}

} // namespace
