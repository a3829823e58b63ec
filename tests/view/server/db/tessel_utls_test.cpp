// The state file and the transaction discipline, driven through the real
// event loop: the state's bytes through a database's life, the idle sync
// (shortened, and once at its real 10 s on a hand clock), refused writes, a
// failing sync, deferred signals and broken discipline.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "lib/ks/proc/pfm.h"
#include "lib/ks/proc/rt.h"
#include "tests/support/clocks.h"
#include "tests/view/server/db/view_db_fixture.h"

using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

double now_s()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

// A repeating loop timer that runs fn every period_ms until fn returns false.
struct Ticker {
    std::function<bool()> fn;
    int period_ms;
    rt_event *ev = nullptr;

    static void fire(void *self)
    {
        auto *t = static_cast<Ticker *>(self);
        t->ev = nullptr;
        if (t->fn())
            t->start();
    }
    void start()
    {
        struct timeval d = {period_ms / 1000, (period_ms % 1000) * 1000};
        ev = rt_sched_rel(fire, this, &d);
    }
    ~Ticker()
    {
        if (ev != nullptr)
            rt_unsched(ev);
    }
};

// Runs the event loop until something calls rt_shutdown or limit_s pass;
// true when it was stopped by something else than the limit.
bool run_loop(double limit_s)
{
    bool limit_hit = false;
    Ticker limit{[&] {
                     limit_hit = true;
                     rt_shutdown();
                     return false;
                 },
                 (int)(limit_s * 1000)};
    limit.start();
    rt_run();
    return !limit_hit;
}

// Moves a hand clock on by step_ms whenever the loop would wait, for the
// object's life: a pipe that always has a byte to read ends every wait at
// once, so timers come due in their order and no real time passes.
class LoopDrivesClock {
public:
    LoopDrivesClock(vlmtest::HandClock &clock, int step_ms) : clock_(clock), step_ms_(step_ms)
    {
        if (pipe2(fds_, O_CLOEXEC) != 0 || write(fds_[1], "x", 1) != 1 ||
            rt_handle_fd(RT_READ, step, fds_[0], this) != 1)
            throw std::runtime_error("cannot set up the clock's pipe");
    }
    ~LoopDrivesClock()
    {
        rt_unhandle_fd(RT_READ, fds_[0]);
        close(fds_[0]);
        close(fds_[1]);
    }
    LoopDrivesClock(const LoopDrivesClock &) = delete;
    LoopDrivesClock &operator=(const LoopDrivesClock &) = delete;

private:
    static void step(int, void *self)
    {
        auto *d = static_cast<LoopDrivesClock *>(self);
        d->clock_.advance_ms(d->step_ms_);
    }
    vlmtest::HandClock &clock_;
    int step_ms_;
    int fds_[2] = {-1, -1};
};

class DbState : public viewdbtest::ViewDbTest {
protected:
    std::string state_bytes() { return vlmtest::read_file(path("view_db.state")); }

    // One write transaction that adds a record.
    void write_once()
    {
        db_dir_t dir{0};
        ASSERT_EQ(in_trans(1, [&] { return dt_fillnew(DB_DIR, &dir, &view_db_task, VDB) == S_OKAY ? 0 : TBS_ST_LENSD_ERROR; }), 0);
    }

    // The engine's descriptor of one of the database's files.
    int engine_fd(const std::string &leaf)
    {
        DIR *d = opendir("/proc/self/fd");
        int found = -1;
        while (struct dirent *e = readdir(d)) {
            char target[PATH_MAX];
            std::string link = std::string("/proc/self/fd/") + e->d_name;
            ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0)
                continue;
            target[n] = '\0';
            if (std::string(target) == path("db/" + leaf))
                found = atoi(e->d_name);
        }
        closedir(d);
        return found;
    }
};

} // namespace

TEST_F(DbState, StateBytesThroughADatabasesLife)
{
    db_state_idle_ms = 300;
    ASSERT_EQ(db_state_file_open(), 0);
    EXPECT_EQ(state_bytes(), "");
    EXPECT_EQ(db_state_get(), db_state_t::empty);
    create_db();
    EXPECT_EQ(state_bytes(), "m\n");
    ASSERT_EQ(db_state_purify(), 0);
    EXPECT_EQ(state_bytes(), "i\n");

    // The first write transaction marks the database before it changes it.
    ASSERT_EQ(db_trans_start(1), 0);
    EXPECT_EQ(state_bytes(), "m\n");
    ASSERT_EQ(db_trans_end(1), 0);

    // Writes every 100 ms keep it 'm' through four idle periods; the sync
    // comes one to two periods after the last of them.
    int writes = 0;
    double last_write = 0, idle_at = 0;
    std::string seen;
    Ticker writer{[&] {
                      if (state_bytes() != "m\n")
                          seen += "not m at write " + std::to_string(writes) + "; ";
                      write_once();
                      last_write = now_s();
                      return ++writes < 12;
                  },
                  100};
    Ticker watcher{[&] {
                       if (writes == 12 && state_bytes() == "i\n") {
                           idle_at = now_s();
                           rt_shutdown();
                           return false;
                       }
                       return true;
                   },
                   20};
    writer.start();
    watcher.start();
    EXPECT_TRUE(run_loop(10));
    EXPECT_EQ(seen, "");
    EXPECT_EQ(writes, 12);
    EXPECT_GE(idle_at - last_write, 0.25);
    EXPECT_LE(idle_at - last_write, 1.5);
    EXPECT_EQ(db_state_get(), db_state_t::idle);

    // The state is read back by a new open of the file.
    ASSERT_EQ(db_state_file_close(), 0);
    vlmtest::write_file(path("view_db.state"), "r\n");
    ASSERT_EQ(db_state_file_open(), 0);
    EXPECT_EQ(db_state_get(), db_state_t::recovery);
}

// The one test at the real idle period, on a hand clock that the loop moves
// on whenever it would wait: writes 5 s apart keep the state 'm'; the sync
// comes 10 to 20 s after the last write.
TEST_F(DbState, IdleSyncAtItsRealTiming)
{
    vlmtest::HandClock clock(1000);
    const LoopDrivesClock drive(clock, 10);
    const auto now_s = [] { return rt_mono_ms() / 1000.0; };
    create_db();
    ASSERT_EQ(db_state_purify(), 0);
    double last_write = 0, idle_at = 0;
    bool second_done = false;
    std::string seen;
    Ticker writer{[&] {
                      if (state_bytes() != "m\n")
                          seen += "not m before the second write; ";
                      write_once();
                      last_write = now_s();
                      second_done = true;
                      return false;
                  },
                  5000};
    Ticker watcher{[&] {
                       if (state_bytes() == "i\n") {
                           idle_at = now_s();
                           rt_shutdown();
                           return false;
                       }
                       return true;
                   },
                   100};
    write_once();
    writer.start();
    watcher.start();
    ASSERT_TRUE(run_loop(40));
    EXPECT_TRUE(second_done);
    EXPECT_EQ(seen, "");
    EXPECT_GE(idle_at - last_write, 10 - 0.5);
    EXPECT_LE(idle_at - last_write, 20 + 0.5);
}

TEST_F(DbState, WritesRefusedUntilRecoveredReadsServed)
{
    create_db();
    for (const char *s : {"", "d\n", "r\n"}) {
        put_state(s);
        EXPECT_EQ(db_trans_start(1), TBS_ST_VIEWDB_NEEDS_RECOVERY) << s;
        EXPECT_EQ(pfm_inhibit_count(), 0) << "signals enabled again";
        ASSERT_EQ(db_trans_start(0), 0) << s;
        EXPECT_EQ(pfm_inhibit_count(), 1);
        EXPECT_EQ(db_trans_end(0), 0);
        EXPECT_EQ(pfm_inhibit_count(), 0);
    }
    EXPECT_EQ(state_bytes(), "r\n");

    // A state line that is only a newline, and the new-database state, are
    // not states a write may start in.
    for (const char *line : {"\n", "n\n"}) {
        ASSERT_EQ(db_state_file_close(), 0);
        vlmtest::write_file(path("view_db.state"), line);
        ASSERT_EQ(db_state_file_open(), 0);
        CaptureStderr();
        EXPECT_EQ(db_trans_start(1), TBS_ST_LENSD_ERROR);
        EXPECT_THAT(GetCapturedStderr(), HasSubstr("INTERNAL ERROR detected and logged"));
        EXPECT_THAT(vlmtest::read_file(host_.path() + "/log/error_log"),
                    HasSubstr(std::string("Unexpected DB state '") + line[0] + "'"));
        EXPECT_EQ(pfm_inhibit_count(), 0);
    }
}

// Each transition from the state file's letter: an allowed one is written
// and synced; a refused one is an internal error that leaves the file and
// the state as they were.
TEST_F(DbState, TransitionsAllowedAndRefused)
{
    using S = db_state_t;
    const struct {
        const char *line; // the state file before
        S to;
        bool allowed;
    } cases[] = {
        {"", S::created, true},      {"", S::modified, false},    {"i\n", S::created, false},
        {"n\n", S::modified, true},  {"i\n", S::modified, true},  {"r\n", S::modified, false},
        {"d\n", S::modified, false}, {"m\n", S::modified, false}, {"m\n", S::idle, true},
        {"d\n", S::idle, true},      {"x\n", S::idle, true},      {"m\n", S::recovery, true},
        {"", S::recovery, true},     {"r\n", S::recovery, false}, {"d\n", S::recovery, false},
        {"r\n", S::dumped, true},    {"x\n", S::dumped, true},    {"d\n", S::dumped, false},
        {"i\n", S::empty, false},    {"i\n", S::unknown, false},  {"x\n", S::modified, false},
    };
    for (const auto &c : cases) {
        const char to = db_state_letter(c.to);
        SCOPED_TRACE(std::string("from \"") + c.line + "\" to '" + (to != '\0' ? std::string(1, to) : "") + "'");
        put_state(c.line);
        const S before = db_state_get();
        EXPECT_EQ(db_state_allowed(before, c.to), c.allowed);
        CaptureStderr();
        const tbs_status_t st = db_state_change(c.to);
        const std::string err = GetCapturedStderr();
        if (c.allowed) {
            EXPECT_EQ(st, 0) << err;
            EXPECT_EQ(db_state_get(), c.to);
            EXPECT_EQ(state_bytes(), std::string(1, to) + "\n");
        } else {
            EXPECT_EQ(st, TBS_ST_LENSD_ERROR);
            EXPECT_THAT(err, HasSubstr("INTERNAL ERROR detected and logged"));
            EXPECT_EQ(db_state_get(), before);
            EXPECT_EQ(state_bytes(), c.line);
        }
    }
}

// A state change with the state file closed is a failure, not a crash; a
// close with the file closed first cannot record 'i' either.
TEST_F(DbState, StateFileClosedUnderneath)
{
    CaptureStderr();
    EXPECT_EQ(db_state_change(db_state_t::idle), TBS_ST_LENSD_ERROR);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("Unable to write file \"view_db.state\""));
    create_db();
    ASSERT_EQ(db_state_file_close(), 0);
    CaptureStderr();
    EXPECT_EQ(db_close_db(), TBS_ST_LENSD_ERROR);
    GetCapturedStderr();
    EXPECT_EQ(state_bytes(), "m\n");
    EXPECT_EQ(db_open, 0);
}

TEST_F(DbState, ClosedDatabaseAnswers)
{
    create_db();
    // Dumped and closed: waiting for a reload.
    ASSERT_EQ(db_state_change(db_state_t::dumped), 0);
    ASSERT_EQ(db_close_db(), 0);
    ASSERT_EQ(db_state_file_open(), 0);
    EXPECT_EQ(db_trans_start(0), TBS_ST_VIEWDB_NEEDS_REFORMAT);
    EXPECT_EQ(db_trans_start(1), TBS_ST_VIEWDB_NEEDS_REFORMAT);
    // Closed in another state: a failure.
    ASSERT_EQ(db_state_change(db_state_t::idle), 0);
    EXPECT_EQ(db_trans_start(0), TBS_ST_LENSD_ERROR);
    EXPECT_EQ(pfm_inhibit_count(), 0);
}

TEST_F(DbState, FailedIdleSyncStopsTheLoopWithStateModified)
{
    db_state_idle_ms = 200;
    create_db();
    write_once();
    ASSERT_EQ(state_bytes(), "m\n");
    int fd = engine_fd("view_db.d02");
    ASSERT_GE(fd, 0);
    // fsync of a pipe fails: the engine's sync of that file fails.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int saved = dup(fd);
    ASSERT_EQ(dup2(p[1], fd), fd);
    CaptureStderr();
    bool stopped_itself = run_loop(10);
    std::string err = GetCapturedStderr();
    dup2(saved, fd);
    close(saved);
    close(p[0]);
    close(p[1]);
    EXPECT_TRUE(stopped_itself);
    EXPECT_THAT(err, HasSubstr("operation 'D_SYNCFILES' on object 'view_db' failed"));
    EXPECT_EQ(state_bytes(), "m\n");
    EXPECT_EQ(db_state_get(), db_state_t::modified);
}

TEST_F(DbState, AbortedWriteAlwaysSucceeds)
{
    create_db();
    write_once();
    int fd = engine_fd("view_db.d02");
    ASSERT_GE(fd, 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int saved = dup(fd);
    ASSERT_EQ(db_trans_start(1), 0);
    dup2(p[1], fd);
    CaptureStderr();
    EXPECT_EQ(db_trans_abort(1), 0);
    std::string err = GetCapturedStderr();
    dup2(saved, fd);
    close(saved);
    close(p[0]);
    close(p[1]);
    EXPECT_THAT(err, HasSubstr("'D_SYNCFILES'"));
    EXPECT_EQ(tessel_db_trans_state, DB_TRANS_NULL);
    EXPECT_EQ(pfm_inhibit_count(), 0);
}

using DbStateDeathTest = DbState;

// The calls die before they answer: their statuses are never seen.
TEST_F(DbStateDeathTest, BrokenDisciplineAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    create_db();
    char buf[8];
    int32_t head = 0;
    EXPECT_DEATH((void)db_bytes_read(1, 1, buf, 8),
                 "PFM_ASSERT:\\(tessel_db_trans_state != DB_TRANS_NULL\\) failed: 'lib/view/server/db/");
    EXPECT_DEATH(
        {
            (void)db_trans_start(0);
            (void)db_bytes_create(1, "abc", 3, &head);
        },
        "PFM_ASSERT:\\(tessel_db_trans_state == DB_TRANS_WRITE\\) failed");
    EXPECT_DEATH(
        {
            (void)db_trans_start(0);
            (void)db_trans_start(0);
        },
        "PFM_ASSERT:\\(tessel_db_trans_state == DB_TRANS_NULL\\) failed");
    EXPECT_DEATH(
        {
            (void)db_trans_start(0);
            (void)db_trans_end(1);
        },
        "PFM_ASSERT:\\(tessel_db_trans_state == DB_TRANS_WRITE\\) failed");
}
