// Recovery by dump and reload, killed at each step: a child process runs the
// recovery of a database in state 'r' (db_dump_db, which runs the real
// lensexport_12 and moves "db" aside; the moved directory removed unless the
// dump passed over records; db_load_db) and is killed (strace fault
// injection) on entry to each of its writes, renames, removals and syncs in
// turn. Running the recovery once more must then succeed and give back the
// database the dump was made from, whole.
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "tests/view/server/dump_fixture.h"

namespace fs = std::filesystem;
using namespace dumptest;

namespace {

const char *kStrace = "/usr/bin/strace";
const char *kCalls = "write,pwrite64,pwritev,fsync,fdatasync,ftruncate,rename,renameat,renameat2,unlink,unlinkat,"
                     "rmdir,mkdir";
// Leak checking ptraces the process, which strace already does.
const std::vector<std::string> kEnv = {"ASAN_OPTIONS=detect_leaks=0"};

bool have_strace()
{
    return vlmtest::run_program({kStrace, "-qq", "-o", "/dev/null", "/bin/true"}).status == 0;
}

// The recovery as the server's start-up runs it for state 'r', in VLM_RELOAD_DIR:
// exit 0 when the database was rebuilt.
int recover(const char *dir)
{
    if (chdir(dir) != 0 || db_state_file_open() != 0)
        return 2;
    if (db_state[0] != 'd') {
        char moved[1024] = {};
        tbs_status_t st = db_dump_db(moved, sizeof moved);
        if (st != 0 && st != 1033)
            return 3;
        std::error_code ec;
        if (st == 0 && moved[0] != '\0')
            fs::remove_all(moved, ec);
    }
    if (db_load_db() != 0)
        return 4;
    return db_close_db() == 0 ? 0 : 5;
}

void parallel_for(int count, const std::function<void(int)> &job)
{
    unsigned hw = std::thread::hardware_concurrency();
    int workers = hw >= 8 ? 4 : hw >= 2 ? 2 : 1;
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    for (int w = 0; w < workers; ++w)
        pool.emplace_back([&] {
            for (int i; (i = next++) < count;)
                job(i);
        });
    for (std::thread &t : pool)
        t.join();
}

class ReloadCrash : public DumpTest {
protected:
    std::vector<std::string> recover_argv() const
    {
        return {vlmtest::self_exe(), "--gtest_filter=ChildOnlyReload.Recover"};
    }
    vlmtest::RunResult run_recover(const std::string &dir, int kill_at, const std::string &trace = "/dev/null")
    {
        std::vector<std::string> cmd;
        if (kill_at >= 0) {
            cmd = {kStrace, "--seccomp-bpf", "-qq", "-o", trace, "-e", std::string("trace=") + kCalls};
            if (kill_at > 0) {
                cmd.push_back("-e");
                cmd.push_back(std::string("inject=") + kCalls + ":signal=KILL:when=" + std::to_string(kill_at));
            }
        }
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
    int status = recover(dir);
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}

TEST_F(ReloadCrash, KilledAtEachStepRecoversTheWholeDatabase)
{
    if (!have_strace())
        GTEST_SKIP() << "strace cannot run here";
    create_db();
    build_fixture();
    ASSERT_EQ(db_close_db(), 0);
    ASSERT_EQ(run_dumper().status, 0);
    const std::string want = without_start_time(vlmtest::read_file(path("view_db.dump_file")));
    ASSERT_EQ(unlink(path("view_db.dump_file").c_str()), 0);
    ASSERT_EQ(db_state_file_open(), 0);
    ASSERT_EQ(db_state_change('r'), 0);
    ASSERT_EQ(db_state_file_close(), 0);

    vlmtest::TempDir work;
    auto copy_of = [&](const std::string &name) {
        std::string to = work / name;
        fs::copy(view_.path(), to, fs::copy_options::recursive);
        return to;
    };
    std::string counted = copy_of("count"), trace = work / "count.trace";
    vlmtest::RunResult clean = run_recover(counted, 0, trace);
    ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
    std::string t = vlmtest::read_file(trace);
    int calls = (int)std::count(t.begin(), t.end(), '\n');
    ASSERT_GT(calls, 10) << t;

    std::mutex mu;
    std::vector<std::string> failures;
    parallel_for(calls, [&](int i) {
        std::string dir = copy_of("k" + std::to_string(i + 1));
        auto fail = [&](const std::string &what) {
            std::lock_guard<std::mutex> g(mu);
            failures.push_back("killed at call " + std::to_string(i + 1) + ": " + what);
        };
        vlmtest::RunResult killed = run_recover(dir, i + 1);
        if (!killed.signaled && killed.status != 0)
            return fail("status " + std::to_string(killed.status) + "\n" + killed.err);
        vlmtest::RunResult again = run_recover(dir, -1);
        if (again.status != 0)
            return fail("recovery afterwards: status " + std::to_string(again.status) + "\n" + again.err);
        if (vlmtest::read_file(dir + "/view_db.state") != "i\n")
            return fail("state " + vlmtest::read_file(dir + "/view_db.state"));
        vlmtest::RunResult d = vlmtest::run_program({dumper(), dir});
        std::string got = without_start_time(vlmtest::read_file(dir + "/view_db.dump_file"));
        if (d.status != 0 || got != want)
            return fail("the database differs:\n" + got);
        std::error_code ec;
        fs::remove_all(dir, ec);
    });
    for (const std::string &f : failures)
        ADD_FAILURE() << f;
}
