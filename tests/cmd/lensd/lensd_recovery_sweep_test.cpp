// The start-up recovery of a real lensd, stopped at each of its steps: a
// populated view left in state 'r' is started under strace, which kills the
// server (SIGKILL) or asks it to stop (SIGTERM) on entry to one of the calls
// the recovery makes in its main thread (writes, syncs, renames, removals,
// directory changes, opens and the wait for the dumper), from the opening of
// the state file to the end of the recovery in a clean start. The next start must finish
// what was begun and serve every name the view had: the dump of its
// database afterwards is the dump of the view before. A SIGTERM stops the
// server within the bound only at a point the next start resumes from.
//
// The sweep in `make test` takes a sample of the points; VLM_FULL_RECOVERY_SWEEP=1
// runs every one.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "tests/cmd/lensd/lensd_lookup_fixture.h"
#include "tests/support/fault_inject.h"

namespace fs = std::filesystem;
using namespace lensdtest;

namespace {

const char *const kStrace = "/usr/bin/strace";
const char *const kCalls = "write,pwrite64,pwritev,fsync,fdatasync,ftruncate,rename,renameat,renameat2,unlink,"
                           "unlinkat,rmdir,mkdir,openat,wait4";
constexpr int kSampled = 6; // points of each kind in the sampled sweep

bool full_sweep() { return getenv("VLM_FULL_RECOVERY_SWEEP") != nullptr; }


// Where a server of the site's view recorded its ports (any of its
// processes): false until one did.
bool recorded_ports(const Site &site, int *udp, int *tcp)
{
    for (const std::string &f : names_in(site.hostdata() + "/locbroker", VIEW_UUID)) {
        std::istringstream in(vlmtest::read_file(site.hostdata() + "/locbroker/" + f));
        *udp = *tcp = 0;
        for (std::string line; std::getline(in, line);) {
            unsigned prog, vers, port;
            long pid;
            char proto[8];
            if (sscanf(line.c_str(), "%u %u %7s %u %ld", &prog, &vers, proto, &port, &pid) == 5)
                (strcmp(proto, "tcp") == 0 ? *tcp : *udp) = (int)port;
        }
        if (*udp != 0 && *tcp != 0) return true;
    }
    return false;
}

// Whether the process is in a group stop: one of its threads other than
// the traced main thread is stopped ('T'; the traced thread shows 't' at
// every call strace looks at).
bool group_stopped(pid_t pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const std::string &tid : names_in(tasks)) {
        if (tid == std::to_string(pid)) continue;
        const std::string stat = vlmtest::read_file(tasks + "/" + tid + "/stat");
        const size_t paren = stat.rfind(')');
        if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T') return true;
    }
    return false;
}

// Waits for pid to end: its wait status, or -1 after ms milliseconds.
int wait_for_end(pid_t pid, int ms)
{
    const int64_t deadline = rpcw::now_ms() + ms;
    for (;;) {
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid) return st;
        if (rpcw::now_ms() > deadline) return -1;
        usleep(20000);
    }
}

// A populated view (private files in the root and in a directory, a
// white-out, a checked-out copy) left in state 'r', its dump, and the calls
// a clean start makes while it recovers the database. The tests of the
// suite share them: each start begins from the view as it was (restore).
class RecoverySweep : public testing::Test {
protected:
    void SetUp() override
    {
        if (!vlmtest::have_strace()) GTEST_SKIP() << "strace cannot run here";
        if (ready_) {
            // Made by an earlier test of the suite; a server a failed one
            // left running goes first.
            try {
                v_->stop();
            } catch (const std::exception &) {
                // Killed with its Lensd at the next start.
            }
            return;
        }
        work_ = std::make_unique<vlmtest::TempDir>();
        points_.clear();
        v_ = std::make_unique<LookupView>("", spec::standard());
        v_->build_db([](vlmtest::ViewDbBuilder &b, int32_t, int32_t root) {
            for (int i = 0; i < 30; i++) b.file(root, "file" + std::to_string(i) + ".c", 0644, (uint64_t)i);
            const int32_t dir = b.directory(root, "pdir");
            for (int i = 0; i < 10; i++) b.file(dir, "inner" + std::to_string(i), 0600, 7);
            b.whiteout(root, "w");
            b.checked_out_copy(root, "co", 0644, 11);
        });
        before_ = db_dump(*v_);
        ASSERT_NE(std::string::npos, before_.find("file29.c")) << before_;
        vlmtest::write_file(view() + "/view_db.state", "r\n");
        v_->keep();

        const std::string trace = *work_ / "clean.trace";
        const Run clean = traced_start(trace, "");
        ASSERT_TRUE(clean.served) << clean.output;
        std::istringstream in(vlmtest::read_file(trace));
        bool inside = false;
        std::map<std::string, int> seen;
        for (std::string line; std::getline(in, line);) {
            const std::string call = line.substr(0, line.find('('));
            const int nth = ++seen[call];
            // From the state file's opening to the end of the recovery; the
            // messages' writes are left out (a stop there is a stop at the
            // call after them).
            if (!inside) {
                inside = line.find("\"view_db.state\"") != std::string::npos;
                continue;
            }
            if (line.find("Db initialized") != std::string::npos) break;
            if (line.rfind("write(1,", 0) != 0 && line.rfind("write(2,", 0) != 0) points_.push_back({call, nth, line});
        }
        ASSERT_GT(points_.size(), 20u) << vlmtest::read_file(trace);
        ready_ = true;
    }
    static void TearDownTestSuite()
    {
        ready_ = false;
        v_.reset();
        work_.reset();
    }

    std::string view() { return v_->site().view(); }

    // The view's storage directory as it was before any start.
    void restore() { v_->restore(); }

    struct Run {
        int status = -1;     // wait status, -1 when it had to be stopped
        bool served = false; // it recorded its ports (the start was over)
        std::string output;
    };

    // Runs lensd on the view, traced into trace; inject is an strace inject
    // action ("" for none). With term, the injected signal is SIGSTOP, and
    // once the server has stopped there it is sent SIGTERM (to the process,
    // as a user would: strace's own signals go to the traced thread, which
    // keeps them blocked) and continued. A server that ends its start-up
    // (its "Using view" line) is stopped with procedure 2; one that ends by
    // itself is waited for (60 s at most).
    Run traced_start(const std::string &trace, const std::string &inject, bool term = false)
    {
        restore();
        const std::string out = *work_ / "traced.out";
        std::vector<std::string> cmd{"/bin/sh", "-c", "exec \"$0\" \"$@\" >\"" + out + "\" 2>&1", kStrace,
                                     "-qq", "-s", "48", "-o", trace, "-e", std::string("trace=") + kCalls};
        if (!inject.empty()) cmd.insert(cmd.end(), {"-e", "inject=" + inject});
        cmd.insert(cmd.end(), {vlmtest::program_path("lensd"), "-d", view()});
        std::vector<std::string> env = v_->site().env();
        env.push_back("ASAN_OPTIONS=detect_leaks=0"); // leak checking ptraces, which strace already does
        int pipe_out = -1;
        const pid_t pid = vlmtest::start_program(cmd, env, "", &pipe_out);
        close(pipe_out);
        Run r;
        const int64_t deadline = rpcw::now_ms() + 60000;
        int udp = 0, tcp = 0;
        bool termed = false;
        while (rpcw::now_ms() < deadline) {
            if (term && !termed) {
                const pid_t server = atoi(vlmtest::read_file("/proc/" + std::to_string(pid) + "/task/" +
                                                             std::to_string(pid) + "/children")
                                              .c_str());
                if (server > 0 && group_stopped(server)) {
                    kill(server, SIGTERM);
                    kill(server, SIGCONT);
                    termed = true;
                }
            }
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                r.status = st;
                r.output = vlmtest::read_file(out);
                return r;
            }
            // The line that ends the start-up, printed once the database is ready.
            if (vlmtest::read_file(out).find("Using view ") != std::string::npos &&
                recorded_ports(v_->site(), &udp, &tcp)) {
                r.served = true;
                break;
            }
            usleep(20000);
        }
        if (r.served) {
            try {
                Client cl(udp, tcp);
                (void)cl.null_call(TCP, 2);
            } catch (const std::exception &) {
                // It ended meanwhile; waited for below.
            }
        }
        r.status = wait_for_end(pid, 30000);
        if (r.status == -1) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        r.output = vlmtest::read_file(out);
        return r;
    }

    struct Point {
        std::string call;
        int nth;
        std::string line;
    };
    std::string inject_at(const Point &p, const char *sig) const
    {
        return p.call + ":signal=" + sig + ":when=" + std::to_string(p.nth);
    }

    // The next start after a stopped one: empty when it finished the
    // recovery and serves every name the view had.
    std::string next_start_whole()
    {
        v_->start();
        const std::string out = v_->srv().output();
        const int root = v_->root().status;
        v_->stop();
        if (root != 0) return "the root answers " + std::to_string(root) + "\n" + out;
        if (out.find("Recovery failed") != std::string::npos) return "the next start failed\n" + out;
        if (out.find("waits for its load") != std::string::npos) return "a recovery's dump waits for a load\n" + out;
        const std::string after = db_dump(*v_);
        if (after != before_) return "the database differs after the next start:\n" + after + "\n" + out;
        if (!names_in(view(), "view_db.recovering").empty()) return "the recovery mark stays\n" + out;
        return "";
    }

    // Stops the start at point p with signal sig, then starts again.
    std::string check(const Point &p, const char *sig)
    {
        const bool term = std::string(sig) == "TERM";
        const Run stopped = traced_start("/dev/null", inject_at(p, term ? "STOP" : sig), term);
        if (std::string(sig) == "KILL" && !(WIFSIGNALED(stopped.status) && WTERMSIG(stopped.status) == SIGKILL))
            return "not killed there\n" + stopped.output;
        if (term && (stopped.status == -1 || stopped.served))
            return "SIGTERM did not stop the server\n" + stopped.output;
        return next_start_whole();
    }

    void sweep(const char *sig)
    {
        const size_t n = points_.size();
        const size_t step = full_sweep() ? 1 : std::max<size_t>(1, n / kSampled);
        for (size_t i = step / 2; i < n; i += step) {
            const std::string failed = check(points_[i], sig);
            EXPECT_EQ("", failed) << "SIG" << sig << " at " << points_[i].line;
        }
    }

    // The index of the first point whose line holds text, from `from` on.
    size_t point_with(const std::string &text, size_t from = 0) const
    {
        for (size_t i = from; i < points_.size(); i++)
            if (points_[i].line.find(text) != std::string::npos) return i;
        return points_.size();
    }

    static inline bool ready_ = false; // the members below are made
    static inline std::unique_ptr<vlmtest::TempDir> work_;
    static inline std::unique_ptr<LookupView> v_;
    static inline std::string before_;
    static inline std::vector<Point> points_;
};

} // namespace

// The reload killed as it opens the dump: the dump files wait, "db" is gone,
// and the next start loads them instead of waiting for a load request.
TEST_F(RecoverySweep, KilledWhenTheReloadBeginsIsResumedAtTheNextStart)
{
    const size_t at = point_with("\"view_db.dump_file\", O_RDONLY");
    ASSERT_LT(at, points_.size());
    const Run killed = traced_start("/dev/null", inject_at(points_[at], "KILL"));
    ASSERT_TRUE(WIFSIGNALED(killed.status)) << killed.output;
    ASSERT_EQ("d\n", vlmtest::read_file(view() + "/view_db.state"));
    v_->start();
    const std::string out = v_->srv().output();
    EXPECT_NE(std::string::npos, out.find("Recovery resumed for DB " + view())) << out;
    v_->stop();
    EXPECT_EQ("", next_start_whole());
}

// The hand repair of a view whose reload was cut off while it filled the
// new "db" (state 'd' set to 'r', the recovery's mark removed) loads the
// waiting dump: it is never dumped over with what the cut-off load had put
// in "db".
TEST_F(RecoverySweep, StateSetByHandAfterACutOffReloadLoadsTheWaitingDump)
{
    const size_t open_dump = point_with("\"view_db.dump_file\", O_RDONLY");
    const size_t at = point_with("pwrite64(", open_dump);
    ASSERT_LT(at, points_.size());
    const Run killed = traced_start("/dev/null", inject_at(points_[at], "KILL"));
    ASSERT_TRUE(WIFSIGNALED(killed.status)) << killed.output;
    ASSERT_EQ("d\n", vlmtest::read_file(view() + "/view_db.state"));
    ASSERT_TRUE(fs::exists(view() + "/db")) << "cut off with a part-loaded db";
    vlmtest::write_file(view() + "/view_db.state", "r\n");
    unlink((view() + "/view_db.recovering").c_str());
    EXPECT_EQ("", next_start_whole());
}

// A SIGTERM while the dumper runs stops the server once the dump step is
// over; its log says the recovery was cut short and will be resumed (before,
// it said only "exiting, status = 0"), and the next start resumes it.
TEST_F(RecoverySweep, StoppedWithSigtermDuringTheDumpSaysTheRecoveryWillBeResumed)
{
    const size_t at = point_with("wait4(");
    ASSERT_LT(at, points_.size());
    const Run stopped = traced_start("/dev/null", inject_at(points_[at], "STOP"), true);
    ASSERT_FALSE(stopped.served) << stopped.output;
    const std::string note = "Recovery of DB " + view() +
                             " was cut short by a stop: the next start of the view server resumes it\n";
    const size_t said = stopped.output.find(note);
    EXPECT_NE(std::string::npos, said) << stopped.output;
    EXPECT_LT(said, stopped.output.find("exiting, status = 0")) << stopped.output;
    v_->start();
    const std::string out = v_->srv().output();
    EXPECT_NE(std::string::npos, out.find("Recovery resumed for DB " + view())) << out;
    EXPECT_EQ(std::string::npos, out.find("cut short")) << out;
    v_->stop();
    EXPECT_EQ("", next_start_whole());
}

TEST_F(RecoverySweep, KilledAtEachStepTheNextStartEndsWithEveryName) { sweep("KILL"); }

TEST_F(RecoverySweep, StoppedWithSigtermAtEachStepTheNextStartEndsWithEveryName) { sweep("TERM"); }
