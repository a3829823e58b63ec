// Recovery by dump and reload, killed at each step: a child process runs the
// recovery of a database in state 'r' (db_dump_db, which runs the real
// lensexport_12 and moves "db" aside; the moved directory set aside as the
// database the reload replaces unless the dump passed over records;
// db_load_db, which reads it and removes it) and is killed (strace fault
// injection) on entry to each of its writes, renames, removals and syncs in
// turn. Running the recovery once more must then succeed and give back the
// database the dump was made from, whole. The same calls failed with EIO
// instead: a recovery that says it succeeded left that database whole; one
// that failed left state 'r' or 'd' with the dump kept, and the next one
// succeeds. `make test` runs every call but the writes and a fixed sixth of
// the writes, and kills only where the call before changed something;
// VLM_FULL_RELOAD_SWEEP=1 runs every call.
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "tests/support/fault_inject.h"
#include "tests/view/server/dump_fixture.h"

namespace fs = std::filesystem;
using namespace dumptest;

namespace {

const char *kCalls = "write,pwrite64,pwritev,fsync,fdatasync,ftruncate,rename,renameat,renameat2,unlink,unlinkat,"
                     "rmdir,mkdir";
const std::vector<std::string> &kEnv = vlmtest::traced_env();
// The name the traced recovery removes (there is none) as it starts.
const char *const kRecoveryStarts = "recovery-starts";

// The recovery as the server's start-up runs it for state 'r', in VLM_RELOAD_DIR:
// exit 0 when the database was rebuilt.
int recover(const char *dir)
{
    if (chdir(dir) != 0 || db_state_file_open() != 0)
        return 2;
    if (db_state_get() != db_state_t::dumped) {
        char moved[1024] = {};
        tbs_status_t st = db_dump_db(moved, sizeof moved);
        if (st != 0 && st != TBS_ST_OK_WITH_EXCEPTION)
            return 3;
        if (st == 0 && moved[0] != '\0')
            (void)db_set_aside(moved); // not set aside, it stays as a kept dump
    }
    if (db_load_db() != 0)
        return 4;
    return db_close_db() == 0 ? 0 : 5;
}

void parallel_for(int count, const std::function<void(int)> &job)
{
    vlmtest::parallel_for(count, [&](int i, int) { job(i); });
}

class ReloadRunner : public DumpTest {
protected:
    std::vector<std::string> recover_argv() const
    {
        return {vlmtest::self_exe(), "--gtest_filter=ChildOnlyReload.Recover"};
    }
    // Runs the recovery in dir: alone (traced false), or under strace tracing
    // kCalls into trace and, when nth > 0, applying fault (an strace inject
    // action) to the nth call of syscall; strace counts each call apart.
    vlmtest::RunResult run_recover(const std::string &dir, bool traced, const std::string &trace = "/dev/null",
                                   const std::string &syscall = "", int nth = 0, const char *fault = "signal=KILL")
    {
        std::vector<std::string> cmd;
        if (traced)
            cmd = vlmtest::strace_argv(kCalls, trace, syscall, nth, fault);
        for (const std::string &a : recover_argv())
            cmd.push_back(a);
        std::vector<std::string> env = kEnv;
        env.push_back("VLM_RELOAD_DIR=" + dir);
        return vlmtest::run_program(cmd, env);
    }
};

} // namespace

TEST(ChildOnlyReload, Recover)
{
    const char *dir = getenv("VLM_RELOAD_DIR");
    if (dir == nullptr)
        GTEST_SKIP() << "run by ReloadCrash";
    // Messages in one write each, so the kills fall on the steps that matter.
    static char err_buf[1 << 16];
    setvbuf(stderr, err_buf, _IOLBF, sizeof err_buf);
    // Marks where the recovery starts in a trace: what the program does
    // before (the test framework's set-up of every test of the program, the
    // sanitizers' own checks) is no step of it.
    unlink((std::string(dir) + "/" + kRecoveryStarts).c_str());
    int status = recover(dir);
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}

namespace {

// A view database in state 'r', its expected dump, and the number of calls a
// clean recovery of it makes.
class ReloadCrash : public ReloadRunner {
protected:
    void SetUp() override
    {
        ReloadRunner::SetUp();
        if (!vlmtest::have_strace())
            GTEST_SKIP() << "strace cannot run here";
        create_db();
        build_fixture();
        ASSERT_EQ(db_close_db(), 0);
        ASSERT_EQ(run_dumper().status, 0);
        want_ = without_start_time(vlmtest::read_file(path("view_db.dump_file")));
        ASSERT_EQ(unlink(path("view_db.dump_file").c_str()), 0);
        ASSERT_EQ(db_state_file_open(), 0);
        ASSERT_EQ(db_state_change(db_state_t::recovery), 0);
        ASSERT_EQ(db_state_file_close(), 0);
        std::string counted = copy_of("count"), trace = work_ / "count.trace";
        vlmtest::RunResult clean = run_recover(counted, true, trace);
        ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
        std::string t = vlmtest::read_file(trace);
        for (size_t pos = 0, end; (end = t.find('\n', pos)) != std::string::npos; pos = end + 1) {
            trace_.push_back(t.substr(pos, end - pos));
            if (trace_.back().find(kRecoveryStarts) != std::string::npos)
                first_ = (int)trace_.size();
        }
        calls_ = (int)trace_.size();
        ASSERT_GT(first_, 0) << "no start marked in\n" << t;
        ASSERT_GT(calls_ - first_, 10) << t;
    }

    std::string copy_of(const std::string &name)
    {
        std::string to = work_ / name;
        fs::copy(view_.path(), to, fs::copy_options::recursive);
        return to;
    }

    // Empty when dir holds an idle database that dumps as the source did.
    std::string whole(const std::string &dir)
    {
        if (vlmtest::read_file(dir + "/view_db.state") != "i\n")
            return "state " + vlmtest::read_file(dir + "/view_db.state");
        vlmtest::RunResult d = vlmtest::run_program({dumper(), dir});
        std::string got = without_start_time(vlmtest::read_file(dir + "/view_db.dump_file"));
        if (d.status != 0 || got != want_)
            return "the database differs:\n" + got;
        return "";
    }

    // The calls a sweep runs, numbered from 1 in the whole trace, from the
    // recovery's first: every call but the writes (the syncs, truncations,
    // renames, removals and directory changes that are the recovery's steps)
    // and a fixed sample of one in six writes (the dump's lines, the load's
    // pages, the messages); every call with VLM_FULL_RELOAD_SWEEP=1. A kill
    // on entry to a call that follows a sync or a failed call leaves the files
    // as a kill on entry to that call does (a kill loses nothing a sync
    // keeps), so with kill such calls are left out but with the full sweep.
    std::vector<int> points(bool kill) const
    {
        const bool full = getenv("VLM_FULL_RELOAD_SWEEP") != nullptr;
        const int steps = calls_ - first_;
        std::vector<int> out = vlmtest::sample_points(steps, full ? steps : (steps + 5) / 6, 1, [&](int i) {
            const std::string &line = trace_[(size_t)(first_ + i)];
            return line.rfind("write(", 0) != 0 && line.rfind("pwrite64(", 0) != 0 && line.rfind("pwritev(", 0) != 0;
        });
        if (kill && !full)
            std::erase_if(out, [&](int i) { return i > 0 && changes_nothing(trace_[(size_t)(first_ + i - 1)]); });
        for (int &n : out)
            n += first_ + 1;
        return out;
    }

    // Whether a traced call left the files as they were to a process killed
    // after it: a sync, or a call that failed.
    static bool changes_nothing(const std::string &line)
    {
        return line.rfind("fsync(", 0) == 0 || line.rfind("fdatasync(", 0) == 0 ||
               line.find(") = -1 ") != std::string::npos;
    }

    // Runs check(call, fail) for each call of points(kill) on a few threads
    // and reports the failures.
    void sweep(bool kill, const std::function<void(int, const std::function<void(const std::string &)> &)> &check)
    {
        std::mutex mu;
        std::vector<std::string> failures;
        const std::vector<int> calls = points(kill);
        printf("%zu of %d calls\n", calls.size(), calls_ - first_);
        parallel_for((int)calls.size(), [&](int i) {
            const int n = calls[(size_t)i];
            check(n, [&](const std::string &what) {
                std::lock_guard<std::mutex> g(mu);
                failures.push_back("call " + std::to_string(n) + ": " + what);
            });
        });
        for (const std::string &f : failures)
            ADD_FAILURE() << f;
    }

    // Runs the recovery in dir with fault applied to the n-th of all the
    // calls of kCalls that a clean recovery makes.
    vlmtest::RunResult run_faulted(const std::string &dir, int n, const char *fault)
    {
        const std::string &line = trace_[(size_t)n - 1];
        std::string syscall = line.substr(0, line.find('('));
        int nth = 0;
        for (int i = 0; i < n; ++i)
            nth += trace_[(size_t)i].compare(0, syscall.size() + 1, syscall + "(") == 0;
        return run_recover(dir, true, "/dev/null", syscall, nth, fault);
    }

    // Whether the n-th call of a clean recovery puts data into the database,
    // its config-record file or its state: a write or sync other than a
    // message, whose failure the recovery must never pass over.
    bool stores(int n) const
    {
        const std::string &line = trace_[(size_t)n - 1];
        if (line.rfind("write(1,", 0) == 0 || line.rfind("write(2,", 0) == 0)
            return false;
        for (const char *call : {"write(", "pwrite64(", "pwritev(", "fsync(", "fdatasync(", "ftruncate("})
            if (line.rfind(call, 0) == 0)
                return true;
        return false;
    }

    // Whether the n-th call only prints, sets the moved directory aside or
    // removes it (steps whose failures the recovery passes over).
    bool aside(int n) const
    {
        const std::string &line = trace_[(size_t)n - 1];
        return line.rfind("write(1,", 0) == 0 || line.rfind("write(2,", 0) == 0 || line.rfind("unlinkat(", 0) == 0 ||
               line.find("\"db.dumped\"") != std::string::npos;
    }

    vlmtest::TempDir work_;
    std::string want_;
    std::vector<std::string> trace_; // the calls of a clean recovery, one a line
    int calls_ = 0;
    int first_ = 0; // the recovery's first call is trace_[first_]
};

} // namespace

TEST_F(ReloadCrash, KilledAtEachStepRecoversTheWholeDatabase)
{
    sweep(true, [&](int n, const std::function<void(const std::string &)> &fail) {
        std::string dir = copy_of("k" + std::to_string(n));
        vlmtest::RunResult killed = run_faulted(dir, n, "signal=KILL");
        if (!killed.signaled)
            return fail("killed: status " + std::to_string(killed.status) + "\n" + killed.err);
        vlmtest::RunResult again = run_recover(dir, false);
        if (again.status != 0)
            return fail("killed: recovery afterwards: status " + std::to_string(again.status) + "\n" + again.err);
        if (std::string w = whole(dir); !w.empty())
            return fail("killed: " + w);
        std::error_code ec;
        fs::remove_all(dir, ec);
    });
}

// A recovery whose write or sync failed must fail; one that reports success
// past another failed call (a removal, a message) has rebuilt the database
// whole. A failed one leaves the state for the next recovery ('r', or 'd'
// with the dump files kept), which succeeds, or (when the last sync failed)
// the whole database in state 'i' with the dump still kept.
TEST_F(ReloadCrash, FailedCallAtEachStepIsReportedOrHarmless)
{
    sweep(false, [&](int n, const std::function<void(const std::string &)> &fail) {
        if (aside(n))
            return;
        std::string dir = copy_of("e" + std::to_string(n));
        vlmtest::RunResult r = run_faulted(dir, n, "error=EIO");
        // The recovery's own failures are 2 to 5; anything else stopped it
        // (a sanitizer's report on a damaged database, a signal).
        if (r.signaled || r.status == 1 || r.status > 5)
            return fail("EIO: stopped: status " + std::to_string(r.status) + "\n" + r.err);
        if (r.status == 0) {
            if (stores(n))
                return fail("EIO: reported success past a failed " + trace_[(size_t)n - 1] + "\n" + r.err);
            if (std::string w = whole(dir); !w.empty())
                return fail("EIO: reported success, but " + w + "\n" + r.err);
        } else if (std::string state = vlmtest::read_file(dir + "/view_db.state"); state == "i\n") {
            // Only the sync of the state file itself failed, after the load.
            if (std::string w = whole(dir); !w.empty())
                return fail("EIO: failed in state 'i', and " + w + "\n" + r.err);
            if (access((dir + "/view_db.dump_file").c_str(), F_OK) != 0)
                return fail("EIO: failed in state 'i' without the dump\n" + r.err);
        } else {
            if (state != "r\n" && state != "d\n")
                return fail("EIO: failed (status " + std::to_string(r.status) + ") in state " + state + "\n" + r.err);
            if (state == "d\n" && access((dir + "/view_db.dump_file").c_str(), F_OK) != 0)
                return fail("EIO: state 'd' without the dump\n" + r.err);
            vlmtest::RunResult again = run_recover(dir, false);
            if (again.status != 0)
                return fail("EIO: recovery afterwards: status " + std::to_string(again.status) + "\n" + again.err);
            if (std::string w = whole(dir); !w.empty())
                return fail("EIO: after the next recovery, " + w);
        }
        std::error_code ec;
        fs::remove_all(dir, ec);
    });
}
