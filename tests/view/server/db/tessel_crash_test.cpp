// A process killed with SIGKILL while it changes the view database: the next
// open finds every committed transaction whole and nothing of the one that
// was cut off, and the state file still says 'm' for the start-up recovery
// to act on. The writer is this test program run again as a child.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <random>
#include <string>

#include "tests/view/server/db/view_db_fixture.h"

using viewdbtest::records_of;
using viewdbtest::uuid_n;

namespace {

constexpr int PER_TRANS = 40;

// Repository names long enough for a byte-string chain of three pieces.
std::string name_for(uint32_t n) { return "host:/vobs/" + std::to_string(n) + "/" + std::string(600, 'a' + n % 26); }

// The writer's side: opens the database in VLM_DB_CRASH_DIR and commits
// transactions of PER_TRANS repository records, one line on standard output
// after each; with VLM_DB_CRASH_PAUSE=k it stops half-way through its k-th
// transaction, says "mid" and waits to be killed.
int writer_main(const char *dir)
{
    if (chdir(dir) != 0 || db_state_file_open() != 0 || db_open_db(0, 512) != 0)
        return 2;
    const char *pause_env = getenv("VLM_DB_CRASH_PAUSE");
    int pause_at = pause_env != nullptr ? atoi(pause_env) : -1;
    int32_t count = 0;
    if (db_trans_start(0) != 0)
        return 3;
    count = (int32_t)records_of(DB_VOB).size();
    if (db_trans_end(0) != 0)
        return 3;
    for (int t = 0;; ++t) {
        if (db_trans_start(1) != 0)
            return 3;
        for (int j = 0; j < PER_TRANS; ++j) {
            if (t == pause_at && j == PER_TRANS / 2) {
                printf("mid\n");
                fflush(stdout);
                for (;;)
                    pause();
            }
            uint32_t n = (uint32_t)(count + j);
            tbs_uuid_t u = uuid_n(n);
            int32_t dbid = 0;
            if (db_vob_create(&u, name_for(n).c_str(), &dbid) != 0)
                return 4;
        }
        if (db_trans_end(1) != 0)
            return 5;
        count += PER_TRANS;
        printf("committed %d\n", count);
        fflush(stdout);
    }
}

// A running writer with a pipe from its standard output.
struct Writer {
    pid_t pid = -1;
    FILE *out = nullptr;

    Writer(const std::string &dir, int pause_at)
    {
        int p[2];
        if (pipe(p) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            dup2(p[1], 1);
            close(p[0]);
            close(p[1]);
            setenv("VLM_DB_CRASH_DIR", dir.c_str(), 1);
            if (pause_at >= 0)
                setenv("VLM_DB_CRASH_PAUSE", std::to_string(pause_at).c_str(), 1);
            std::string self = vlmtest::self_exe();
            execl(self.c_str(), self.c_str(), "--gtest_filter=ChildOnlyDbCrash.Writer", (char *)nullptr);
            _exit(127);
        }
        close(p[1]);
        out = fdopen(p[0], "r");
    }
    // The next line of the writer's output that starts with `prefix` ("" when
    // the output ended first).
    std::string wait_for(const std::string &prefix)
    {
        char line[256];
        while (fgets(line, sizeof line, out) != nullptr)
            if (std::string(line).rfind(prefix, 0) == 0)
                return line;
        return "";
    }
    // Kills it; true when SIGKILL ended it.
    bool kill_now()
    {
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        fclose(out);
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }
};

class DbCrash : public viewdbtest::ViewDbTest {
protected:
    // Reopens after a writer died; the records present must be whole
    // transactions with readable names. Returns their number.
    int reopen_and_check()
    {
        EXPECT_EQ(db_state_file_open(), 0);
        EXPECT_EQ(db_state_get(), db_state_t::modified) << "the state still says the database was being changed";
        EXPECT_EQ(vlmtest::read_file(path("view_db.state")), "m\n");
        EXPECT_EQ(db_open_db(0, 512), 0);
        EXPECT_EQ(db_trans_start(0), 0);
        int n = (int)records_of(DB_VOB).size();
        EXPECT_EQ(n % PER_TRANS, 0) << n << " records: a transaction was cut";
        for (int i = 0; i < n; ++i) {
            tbs_uuid_t u = uuid_n((uint32_t)i);
            char buf[1024];
            if (db_vob_read(&u, sizeof buf, buf, nullptr) != 0 || name_for((uint32_t)i) != buf) {
                ADD_FAILURE() << "record " << i << " lost or damaged";
                break;
            }
        }
        EXPECT_EQ(db_trans_end(0), 0);
        EXPECT_EQ(db_close_db(), 0);
        return n;
    }
};

} // namespace

TEST(ChildOnlyDbCrash, Writer)
{
    const char *dir = getenv("VLM_DB_CRASH_DIR");
    if (dir == nullptr)
        GTEST_SKIP() << "run by DbCrash tests";
    fflush(stdout);
    _exit(writer_main(dir));
}

TEST_F(DbCrash, KilledInsideAWriteTransaction)
{
    create_db();
    ASSERT_EQ(db_close_db(), 0);
    ASSERT_EQ(db_state_file_close(), 0);

    // Killed half-way through its third transaction: two are there, whole.
    Writer w(view_.path(), 2);
    ASSERT_EQ(w.wait_for("mid"), "mid\n");
    ASSERT_TRUE(w.kill_now());
    EXPECT_EQ(reopen_and_check(), 2 * PER_TRANS);
}

TEST_F(DbCrash, KilledAtRandomMomentsWhileCommitting)
{
    create_db();
    ASSERT_EQ(db_close_db(), 0);
    ASSERT_EQ(db_state_file_close(), 0);
    std::mt19937 rng(12345);
    int before = 0;
    for (int round = 0; round < 6; ++round) {
        Writer w(view_.path(), -1);
        ASSERT_NE(w.wait_for("committed"), "") << "round " << round;
        struct timespec d = {0, (long)(rng() % 40) * 1000000L};
        nanosleep(&d, nullptr);
        ASSERT_TRUE(w.kill_now());
        int now = reopen_and_check();
        EXPECT_GT(now, before) << "round " << round;
        before = now;
        ASSERT_EQ(db_state_file_close(), 0);
        // The state stays 'm' for every round: the next writer starts from it.
        vlmtest::write_file(path("view_db.state"), "m\n");
    }
}
