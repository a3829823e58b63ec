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
// The writes of the transactions after the first repeat its kinds of write:
// a third of them are swept (the first's and the close's all).
// CT_CRASH_LONG=1 sweeps every write of more transactions and kills the
// recovery of every state that needs one (minutes; not part of CI).
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <signal.h>
#include <sstream>
#include <thread>

#include "tests/runtime/ct/ct_test_util.h"
#include "tests/support/fault_inject.h"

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

// The same dictionary with pages of the given size.
std::string dict_with_pages(int page)
{
    std::string d = kDb;
    return d.replace(d.find("512"), 3, std::to_string(page));
}

bool long_mode()
{
    const char *e = std::getenv("CT_CRASH_LONG");
    return e && *e == '1';
}

// The system calls that write: page writes, the commit's gathered log
// writes, and the acknowledgements.
const char *const kWrites[] = {"pwrite64", "pwritev", "write"};

using cttest::have_strace;
using cttest::kEio;
using cttest::kEnv;
using cttest::kKill;
using cttest::run_traced;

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

using vlmtest::parallel_for;

class CtCrash : public testing::Test {
protected:
    void SetUp() override
    {
        if (!vlmtest::have_strace())
            GTEST_SKIP() << "strace cannot run here";
        tpl_ = dir_ / "tpl";
        fs::create_directory(tpl_);
        cttest::make_dict(tpl_, "crash", dict_);
        vlmtest::RunResult r = vlmtest::run_program({driver_, "init", tpl_, std::to_string(blobs_)}, kEnv);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }

    // Calls of syscall a clean run of argv (on a copy of from) makes; with
    // later_txns, the numbers of those after the first acknowledgement up to
    // the last (the later transactions').
    int count_calls(const std::string &syscall, const std::string &from, std::vector<std::string> argv,
                    std::pair<int, int> *later_txns = nullptr)
    {
        std::string work = dir_ / "count", trace = dir_ / "count.trace";
        copy_dir(from, work);
        for (std::string &a : argv)
            if (a == "@")
                a = work;
        const std::string traced = later_txns == nullptr || syscall == "write" ? syscall : syscall + ",write";
        vlmtest::RunResult r = run_traced(traced, 0, argv, trace);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        std::istringstream lines(cttest::bytes_of(trace));
        int calls = 0, first_ack = -1, last_ack = -1;
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("write(1, \"ack ", 0) == 0) {
                if (first_ack < 0)
                    first_ack = calls;
                last_ack = calls;
            }
            calls += line.rfind(syscall + "(", 0) == 0;
        }
        if (later_txns != nullptr)
            *later_txns = {first_ack + 1, last_ack};
        return calls;
    }

    // Runs job(syscall, n, worker) for the calls n (from 1) of each write
    // system call that a clean run of argv on the template makes: each one
    // but of the transactions after the first, which repeat its kinds of
    // write, a third (all of them in long mode). How many calls the run makes.
    int each_write(const std::vector<std::string> &argv, const std::function<void(const char *, int, int)> &job)
    {
        int total = 0;
        for (const char *sc : kWrites) {
            std::pair<int, int> later;
            const int calls = count_calls(sc, tpl_, argv, &later);
            EXPECT_GT(calls, 0) << sc;
            std::vector<int> swept;
            for (int n = 1; n <= calls; ++n)
                if (long_mode() || n <= later.first || n > later.second || (n - later.first) % 3 == 0)
                    swept.push_back(n);
            parallel_for(static_cast<int>(swept.size()),
                         [&](int i, int worker) { job(sc, swept[static_cast<size_t>(i)], worker); });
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
    std::string dict_ = kDb;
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
        ASSERT_NO_FATAL_FAILURE(sweep_recovery(s));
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

// The driver's database with 16 KiB pages: every record fits on the first
// data pages, so a commit changes a few bytes of pages that exist, and the
// copy of its log writes each such page only up to the end of its last
// changed 4 KiB block. A kill or a failed write between those partial page
// writes, the log's and the activity file's must still leave one
// transaction whole.
class CtCrashLargePages : public CtCrash {
protected:
    void SetUp() override
    {
        dict_ = dict_with_pages(16384);
        CtCrash::SetUp();
    }

    // Database-file writes of a clean traced run that end inside a page.
    int partial_page_writes(const std::vector<std::string> &argv)
    {
        std::string work = dir_ / "partial", trace = dir_ / "partial.trace";
        copy_dir(tpl_, work);
        std::vector<std::string> a = argv;
        for (std::string &x : a)
            if (x == "@")
                x = work;
        vlmtest::RunResult r = run_traced("pwritev", 0, a, trace, kKill, {"-y"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        std::istringstream lines(cttest::bytes_of(trace));
        int partial = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line.find(".d>") == std::string::npos && line.find(".k>") == std::string::npos)
                continue;
            const size_t eq = line.rfind("= ");
            if (eq != std::string::npos && std::atol(line.c_str() + eq + 2) % 16384 != 0)
                ++partial;
        }
        return partial;
    }
};

TEST_F(CtCrashLargePages, KillAtEveryWriteRecovers)
{
    const int txns = long_mode() ? 5 : 3;
    std::vector<std::string> run = {driver_, "run", "@", "1", std::to_string(txns)};
    EXPECT_GE(partial_page_writes(run), txns) << "no commit wrote part of a page";
    const int kills = each_write(run, [&](const char *sc, int n, int worker) { kill_once(sc, n, txns, worker); });
    report();
    EXPECT_GT(kills, 5 * txns);
    EXPECT_GT(recoveries_, txns) << "too few kills fell after the activity-file entry";
    ASSERT_FALSE(states_.empty());
    std::sort(states_.begin(), states_.end(), [](const std::string &a, const std::string &b) {
        return std::atoi(a.c_str() + a.rfind("state") + 5) < std::atoi(b.c_str() + b.rfind("state") + 5);
    });
    // The last state after an entry: its pages partly copied.
    ASSERT_NO_FATAL_FAILURE(sweep_recovery(states_.back()));
    report();
}

TEST_F(CtCrashLargePages, FailedWriteAtEveryPointFailsTheTransaction)
{
    const int txns = long_mode() ? 3 : 2;
    std::vector<std::string> run = {driver_, "run", "@", "1", std::to_string(txns)};
    const int failed =
        each_write(run, [&](const char *sc, int n, int worker) { fail_write_once(sc, n, txns, worker); });
    report();
    EXPECT_GT(failed, 5 * txns);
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

// Databases written by this engine and by the engine as it was before two
// changes that keep every stored format: appends at the right edge of a key
// file split so that the left node stays full, and a one-user commit writes
// its activity-file entry alone and its overflow log in one gathered write.
// Each engine must read, update, verify and recover what the other wrote.
// The files are testbin/ctcrash's database (30 blobs, so that the marks split
// the key file cr.k at its right edge within the driver's transactions).
//
// data/prev_engine holds such a database made by the earlier engine
// (ctcrash init 30, run 1 8, then run 9 killed after its activity-file entry
// was written). The earlier engine itself is built from this clone's history
// (the commit below) when the clone has it; the test skips otherwise.
const char *const kPrevCommit = "545e8b29456cf88a5355033f7c04f1885dd13a59";
constexpr int kCompatBlobs = 30;

class CtCompat : public testing::Test {
protected:
    // testbin/ctcrash of the earlier commit, built once into the build tree
    // beside testbin/; "" (and why, in *why) when this clone cannot give it.
    static std::string prev_driver(std::string *why, const char *commit = kPrevCommit)
    {
        std::string bin = vlmtest::tool_path("ctcrash");
        std::string out = bin.substr(0, bin.rfind('/')) + "/../compat/ctcrash-" + std::string(commit).substr(0, 12);
        if (fs::exists(out))
            return out;
        // Sources into a scratch directory, compiled in parallel, the program
        // moved into place whole (tests running at once may race to build it).
        const char *script = R"sh(set -e
src=$1; commit=$2; out=$3; cxx=$4
git -C "$src" cat-file -e "$commit^{commit}" 2>/dev/null || exit 3
mkdir -p "$(dirname "$out")"
tmp=$(mktemp -d "$out.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
git -C "$src" archive "$commit" runtime/ct tools/ctcrash | tar -x -C "$tmp"
cd "$tmp"
ls runtime/ct/*.cpp tools/ctcrash/*.cpp |
  xargs -P "$(nproc)" -I{} "$cxx" -std=c++20 -O0 -w -I. -c {} -o {}.o
"$cxx" -o ctcrash runtime/ct/*.o tools/ctcrash/*.o -lpthread -ldl
mv ctcrash "$out.$$"
mv "$out.$$" "$out"
)sh";
        vlmtest::RunResult r =
            vlmtest::run_program({"/bin/sh", "-c", script, "build", VLM_SOURCE_DIR, commit, out, VLM_CXX});
        if (r.status == 3) {
            *why = "the earlier engine's commit is not in this clone";
            return "";
        }
        if (r.status != 0 || !fs::exists(out)) {
            ADD_FAILURE() << "building the earlier engine failed: " << r.out << r.err;
            return "";
        }
        return out;
    }

    // Runs driver's transactions first .. first+count-1 on dir; all acknowledged.
    void run(const std::string &driver, const std::string &dir, int first, int count)
    {
        vlmtest::RunResult r = vlmtest::run_program(
            {driver, "run", dir, std::to_string(first), std::to_string(count)}, kEnv);
        ASSERT_EQ(r.status, 0) << driver << "\n" << r.out << r.err;
        ASSERT_EQ(last_ack(r.out), first + count - 1) << r.out;
    }

    // Opens dir with driver (recovering what needs it) and checks it holds
    // counter want; recovered tells whether a log was replayed.
    void verify(const std::string &driver, const std::string &dir, int want, bool recovered)
    {
        vlmtest::RunResult r = vlmtest::run_program({driver, "verify", dir}, kEnv);
        ASSERT_EQ(r.status, 0) << driver << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find("counter " + std::to_string(want)), std::string::npos) << driver << "\n" << r.out;
        EXPECT_EQ(r.err.find("Auto-recovery of " + dir + "/quarry.log") != std::string::npos, recovered)
            << driver << "\n" << r.err;
        EXPECT_TRUE(taf_names(dir).empty()) << "the entry outlived its recovery";
    }

    // Runs transaction txn with driver and kills it at its first database
    // write after the activity-file entry: the entry and a complete log stay
    // behind, and no page of the transaction is in the files yet.
    void kill_after_entry(const std::string &driver, const std::string &dir, int txn)
    {
        std::string probe = dir_ / "probe", trace = dir_ / "probe.trace";
        copy_dir(dir, probe);
        vlmtest::RunResult clean = run_traced("pwrite64,pwritev", 0, {driver, "run", probe, std::to_string(txn), "1"},
                                              trace, kKill, {"-y"});
        ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
        // The open rewrites the activity file; the commit's entry is its
        // second write there. The next pwritev is a database file's.
        std::istringstream lines(cttest::bytes_of(trace));
        int taf_writes = 0, pwritevs = 0, kill_at = 0;
        for (std::string line; std::getline(lines, line) && kill_at == 0;) {
            if (line.rfind("pwritev(", 0) == 0) {
                ++pwritevs;
                if (taf_writes == 2) {
                    EXPECT_EQ(line.find("/quarry.log>"), std::string::npos) << line;
                    kill_at = pwritevs;
                }
            } else if (line.find("/quarry.taf>") != std::string::npos) {
                ++taf_writes;
            }
        }
        ASSERT_GT(kill_at, 0) << cttest::bytes_of(trace);
        vlmtest::RunResult r = run_traced("pwritev", kill_at, {driver, "run", dir, std::to_string(txn), "1"});
        ASSERT_EQ(r.status, 128 + SIGKILL) << r.out << r.err;
        ASSERT_EQ(last_ack(r.out), 0) << r.out;
        ASSERT_EQ(taf_names(dir), std::vector<std::string>{"quarry.log"});
    }

    // A fresh database made by driver in dir.
    void init(const std::string &driver, const std::string &dir, const std::string &dict = kDb)
    {
        fs::create_directory(dir);
        cttest::make_dict(dir, "crash", dict);
        vlmtest::RunResult r = vlmtest::run_program({driver, "init", dir, std::to_string(kCompatBlobs)}, kEnv);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }

    vlmtest::TempDir dir_;
    std::string now_ = vlmtest::tool_path("ctcrash");
};

// The kept database of the earlier engine: this one replays its committed
// log, goes on committing into it (splitting cr.k at its right edge) and
// reads back what it holds.
TEST_F(CtCompat, EarlierFilesAreRecoveredAndUpdated)
{
    std::string db = dir_ / "db";
    copy_dir(std::string(VLM_CT_DATA) + "/prev_engine", db);
    ASSERT_EQ(taf_names(db), std::vector<std::string>{"quarry.log"}) << "the kept state carries a committed log";
    ASSERT_NO_FATAL_FAILURE(verify(now_, db, 9, true));
    ASSERT_NO_FATAL_FAILURE(run(now_, db, 10, 14));
    ASSERT_NO_FATAL_FAILURE(verify(now_, db, 23, false));
}

// Both engines in turn on one database, each starting from the other's
// files, and each replaying a log the other left committed.
TEST_F(CtCompat, EnginesTakeTurns)
{
    if (!have_strace())
        GTEST_SKIP() << "strace cannot run here";
    std::string why, prev = prev_driver(&why);
    if (prev.empty())
        GTEST_SKIP() << why;
    struct Turn {
        const char *what;
        std::string first, second;
    } turns[] = {{"this engine first", now_, prev}, {"the earlier engine first", prev, now_}};
    int n = 0;
    for (const Turn &t : turns) {
        SCOPED_TRACE(t.what);
        std::string db = dir_ / ("turn" + std::to_string(n++));
        ASSERT_NO_FATAL_FAILURE(init(t.first, db));
        ASSERT_NO_FATAL_FAILURE(run(t.first, db, 1, 8)); // the fourth mark splits cr.k
        ASSERT_NO_FATAL_FAILURE(verify(t.second, db, 8, false));
        ASSERT_NO_FATAL_FAILURE(run(t.second, db, 9, 8));
        ASSERT_NO_FATAL_FAILURE(verify(t.first, db, 16, false));
        ASSERT_NO_FATAL_FAILURE(kill_after_entry(t.first, db, 17));
        ASSERT_NO_FATAL_FAILURE(verify(t.second, db, 17, true));
        ASSERT_NO_FATAL_FAILURE(run(t.second, db, 18, 2));
        ASSERT_NO_FATAL_FAILURE(kill_after_entry(t.second, db, 20));
        ASSERT_NO_FATAL_FAILURE(verify(t.first, db, 20, true));
        ASSERT_NO_FATAL_FAILURE(run(t.first, db, 21, 3));
        ASSERT_NO_FATAL_FAILURE(verify(t.second, db, 23, false));
    }
}

// The engine before new pages were left to their commit's write, pages
// written only up to their last changed block, and the log's header and the
// activity entries written only where they change; the stored formats are
// the same.
const char *const kWholePagesCommit = "bf6f4b637b4381f4413322af53c5deb71c590c30";

// The database files as stored, the write times left out: the page stamps
// (bytes 0-3 of every page after page zero) and page zero's creation time
// (bytes 12-15). A file shorter than another reads as zeros past its end, as
// the engine reads it.
std::string stored_bytes(const std::string &path, int page)
{
    std::string b = cttest::bytes_of(path);
    for (size_t at = 0; at < b.size(); at += static_cast<size_t>(page)) {
        const size_t from = at == 0 ? 12 : at, to = std::min(b.size(), from + 4);
        for (size_t i = from; i < to; ++i)
            b[i] = '\0';
    }
    while (!b.empty() && b.back() == '\0')
        b.pop_back();
    return b;
}

// The same operations through both engines, with small pages and with pages
// of four blocks: the files hold the same bytes, and each engine verifies the
// other's files, goes on committing into them and leaves them verified by
// the other.
TEST_F(CtCompat, SameOperationsStoreTheSameBytes)
{
    std::string why, prev = prev_driver(&why, kWholePagesCommit);
    if (prev.empty())
        GTEST_SKIP() << why;
    for (int page : {512, 16384}) {
        SCOPED_TRACE("page " + std::to_string(page));
        const std::string dict = dict_with_pages(page);
        std::string mine = dir_ / ("mine" + std::to_string(page)), theirs = dir_ / ("theirs" + std::to_string(page));
        ASSERT_NO_FATAL_FAILURE(init(now_, mine, dict));
        ASSERT_NO_FATAL_FAILURE(init(prev, theirs, dict));
        ASSERT_NO_FATAL_FAILURE(run(now_, mine, 1, 8));
        ASSERT_NO_FATAL_FAILURE(run(prev, theirs, 1, 8));
        ASSERT_GT(stored_bytes(mine + "/cr.d", page).size(), static_cast<size_t>(page)) << "records past page zero";
        for (const char *f : {"cr.d", "cr.k", "tg.k"})
            EXPECT_TRUE(stored_bytes(mine + "/" + f, page) == stored_bytes(theirs + "/" + f, page)) << f;
        // The activity file, its creation stamp (bytes 2-5) left out.
        std::string taf_mine = cttest::bytes_of(mine + "/quarry.taf"), taf_theirs = cttest::bytes_of(theirs + "/quarry.taf");
        ASSERT_EQ(taf_mine.size(), 5146u);
        ASSERT_EQ(taf_theirs.size(), 5146u);
        EXPECT_TRUE(taf_mine.substr(0, 2) + taf_mine.substr(6) == taf_theirs.substr(0, 2) + taf_theirs.substr(6));
        ASSERT_NO_FATAL_FAILURE(verify(prev, mine, 8, false));
        ASSERT_NO_FATAL_FAILURE(verify(now_, theirs, 8, false));
        ASSERT_NO_FATAL_FAILURE(run(prev, mine, 9, 4));
        ASSERT_NO_FATAL_FAILURE(run(now_, theirs, 9, 4));
        ASSERT_NO_FATAL_FAILURE(verify(now_, mine, 12, false));
        ASSERT_NO_FATAL_FAILURE(verify(prev, theirs, 12, false));
        for (const char *f : {"cr.d", "cr.k", "tg.k"})
            EXPECT_TRUE(stored_bytes(mine + "/" + f, page) == stored_bytes(theirs + "/" + f, page)) << f;
    }
}

} // namespace
