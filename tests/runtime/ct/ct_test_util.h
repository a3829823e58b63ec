// Helpers for the engine tests: dictionaries written by testbin/ctdict, tasks, and
// the open and close of databases in one-user mode.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "runtime/ct/dbxtrn.h"
#include "tests/support/env_guard.h"
#include "tests/support/fault_inject.h"
#include "tests/support/state_check.h"
#include "tests/support/testutil.h"

namespace cttest {

// Writes description text next to the dictionary and runs ctdict on it;
// returns the path of <dir>/<name>.dbd.
inline std::string make_dict(const std::string &dir, const std::string &name, const std::string &text)
{
    std::string src = dir + "/" + name + ".txt";
    std::string out = dir + "/" + name + ".dbd";
    vlmtest::write_file(src, text);
    vlmtest::RunResult r = vlmtest::run_program({vlmtest::tool_path("ctdict"), src, out});
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
}

// The engine's process-wide state that a test must give back: the tasks
// made by dt_opentask, the built-in task's database and settings, the
// caches and their sizes, the clock and the test switches.
inline std::string engine_state()
{
    const TASK &g = db_global;
    std::string builtin = "another task active";
    if (Quarrytask.v == Orgtask.v) {
        // Untouched until the engine's first call, then made with the defaults.
        const bool as_made = !db_glob_init || (g.dbopen == 0 && g.db_opts == DEFAULT_OPTS && g.error_func == nullptr &&
                                               !g.ctbl_activ && g.ren_list.head == nullptr);
        builtin = as_made ? "built-in task active, as made"
                          : "built-in task active: open " + std::to_string(g.dbopen) + " options " +
                                std::to_string(g.db_opts) + " handler " + (g.error_func ? "set" : "none") +
                                " country table " + std::to_string(g.ctbl_activ) + " renames " +
                                (g.ren_list.head ? "some" : "none");
    }
    return "tasks " + std::to_string(task_count) + "; " + builtin + "; caches " + (Dbpg_table ? "made" : "none") +
           " of " + std::to_string(db_pgtab_sz) + "/" + std::to_string(ix_pgtab_sz) + " pages; clock " +
           (db_clock == &db_system_clock ? "system" : "driven") + "; cache callback " +
           (cache_callback_p ? "set" : "none") + "; switches " + std::to_string(db_txtest) + "/" +
           std::to_string(dio_pzjoin) + "/" + std::to_string(taf_delay);
}

// Every engine test gives back the engine's state and the process's.
inline const vlmtest::StateChecked engine_state_checked({{"the engine's state", engine_state}});

// A fresh engine task.
inline DB_TASK new_task()
{
    DB_TASK t{};
    EXPECT_EQ(dt_opentask(&t), S_OKAY);
    return t;
}

// Opens the ';'-separated databases in one-user mode (no lock manager),
// adding to those already open when incremental. Returns the engine status.
inline int open_dbs(const char *names, DB_TASK *task, bool incremental = false)
{
    return incremental ? dt_iopen(names, task) : dt_open(names, "o", task);
}

// Writes the task's pages and closes its databases.
inline void close_dbs(DB_TASK *task)
{
    if (task->v != nullptr)
        (void)dt_close(task); // teardown: a test that cares checks its close itself
}

// Closes and frees a task.
inline void end_task(DB_TASK *task)
{
    if (task->v == nullptr)
        return;
    (void)dt_close(task);     // teardown: the task ends closed whatever it says
    (void)dt_closetask(task); // teardown: fails only for a task still open
}

// A task of the scope's own: made at once, and ended when the scope ends
// (its databases closed, its context freed) however the test left it.
class OwnTask {
public:
    OwnTask() : t_(new_task()) {}
    ~OwnTask() { end_task(&t_); }
    OwnTask(const OwnTask &) = delete;
    OwnTask &operator=(const OwnTask &) = delete;
    operator DB_TASK *() { return &t_; }
    DB_TASK *operator->() { return &t_; }

private:
    DB_TASK t_;
};

// The cache sizes (d_setpages) of one scope: set() sets them, and the end
// of the scope puts back those it found. Sizes change only while no cache
// exists, so the scope's tasks end before it does (a fixture's TearDown, or
// tasks declared after it).
class CacheSizes {
public:
    CacheSizes() : saved_db_(db_pgtab_sz), saved_ix_(ix_pgtab_sz) {}
    ~CacheSizes()
    {
        if (Dbpg_table == nullptr) {
            db_pgtab_sz = saved_db_;
            ix_pgtab_sz = saved_ix_;
        }
    }
    CacheSizes(const CacheSizes &) = delete;
    CacheSizes &operator=(const CacheSizes &) = delete;
    // d_setpages's status.
    int set(int dbpgs, int ixpgs) { return d_setpages(dbpgs, ixpgs); }

private:
    int saved_db_, saved_ix_;
};

using vlmtest::EnvGuard;

inline std::string bytes_of(const std::string &path) { return vlmtest::read_file(path); }

// Runs one test of this same test program in a new process (fork and exec of
// /proc/self/exe with a gtest filter), with extra environment entries; the
// child test reads its instructions from the environment.
inline vlmtest::RunResult run_child(const std::string &test, const std::vector<std::string> &env)
{
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return vlmtest::RunResult{};
    self[n] = '\0';
    return vlmtest::run_program({self, "--gtest_filter=" + test}, env);
}

// Programs under strace (the shared helpers of tests/support/fault_inject.h).
using vlmtest::have_strace;
inline const std::vector<std::string> &kEnv = vlmtest::traced_env();
inline const char *const kKill = vlmtest::FAULT_KILL;
inline const char *const kEio = vlmtest::FAULT_EIO;

// Runs argv under strace, tracing syscall (a comma-separated list) into
// trace_out (when given) and applying fault to its n-th call (when n > 0);
// extra strace options (such as -y) go before the program.
inline vlmtest::RunResult run_traced(const std::string &syscall, int n, const std::vector<std::string> &argv,
                                     const std::string &trace_out = "/dev/null", const char *fault = kKill,
                                     const std::vector<std::string> &options = {},
                                     const std::vector<std::string> &env = {})
{
    std::vector<std::string> cmd = vlmtest::strace_argv(syscall, trace_out, syscall, n, fault, options);
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    std::vector<std::string> all = kEnv;
    all.insert(all.end(), env.begin(), env.end());
    return vlmtest::run_program(cmd, all);
}

// The transaction and recovery tests' database <name>: keyed items, two to a
// 512-byte data page (<p>.d, keys in <p>.k), and unkeyed notes filling a page
// each (<p>.n).
inline std::string tx_schema(const std::string &name, const std::string &p)
{
    return "database " + name + " 512\nfile " + p + ".d data\nfile " + p + ".k key\nfile " + p +
           ".n data\nrecord item " + p + ".d\nfield id int unique " + p + ".k\nfield v char[200]\n"
           "record note " + p + ".n\nfield seq int\nfield text char[480]\n";
}
constexpr int TX_ITEM = 10000, TX_NOTE = 10001, TX_F_ID = 0;
struct TxItem {
    int32_t id;
    char v[200];
};
struct TxNote {
    int32_t seq;
    char text[480];
};

inline int32_t le32(const std::string &s, size_t off)
{
    int32_t v;
    std::memcpy(&v, s.data() + off, 4);
    return v;
}

inline int16_t le16(const std::string &s, size_t off)
{
    int16_t v;
    std::memcpy(&v, s.data() + off, 2);
    return v;
}

// The engine's clock moved by hand for the object's life, one at a time:
// page stamps and the lock manager's deadlines read its seconds, and a
// sleep of a lock wait moves it on by its length at once and times out.
class HandDbClock {
public:
    explicit HandDbClock(int32_t start)
    {
        seconds_ = start;
        db_clock = &clock_;
    }
    ~HandDbClock() { db_clock = &db_system_clock; }
    HandDbClock(const HandDbClock &) = delete;
    HandDbClock &operator=(const HandDbClock &) = delete;

    int32_t now() const { return seconds_; }
    void advance(int32_t seconds) { seconds_ += seconds; }

private:
    static inline int32_t seconds_ = 0;
    static constexpr DB_CLOCK clock_ = {
        [] { return seconds_; },
        [](int seconds) {
            seconds_ += seconds;
            return timespec{0, 0}; // long past
        },
    };
};

} // namespace cttest
