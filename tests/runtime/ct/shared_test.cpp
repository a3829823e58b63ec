// One database shared by real processes through the lock-manager file:
// readers share, writers wait and time out, deadlocking upgrades and a full
// request queue are answered at once, processes killed holding locks lose
// them, a killed committer's log is replayed by a live process or by the
// next first opener, and the journal rolls committed work forward.
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>

#include "runtime/ct/lmtab.h"
#include "tests/runtime/ct/ct_share_util.h"

namespace fs = std::filesystem;

namespace {

using cttest::Child;
using Item = cttest::TxItem;
using Note = cttest::TxNote;
using cttest::TX_ITEM; using cttest::TX_NOTE; using cttest::TX_F_ID;

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

Item item(int id, const char *v)
{
    Item it{};
    it.id = id;
    std::snprintf(it.v, sizeof it.v, "%s", v);
    return it;
}

class CtShared : public testing::Test {
protected:
    void SetUp() override { cttest::init_tx(dir_.path()); }
    void TearDown() override { cttest::end_task(&task_); }

    int open(DB_TASK *t, const char *user) { return cttest::open_shared(t, dir_.path(), "tx", user); }

    // Reads item id through a read lock; its text, or "?<status>".
    static std::string read_item(DB_TASK *t, int id)
    {
        int st = dt_reclock(TX_ITEM, 'r', t, 0);
        if (st != S_OKAY)
            return "?lock " + std::to_string(st);
        Item it{};
        st = dt_keyfind(TX_F_ID, &id, t, 0);
        if (st == S_OKAY)
            st = dt_recread(&it, t, 0);
        (void)dt_recfree(TX_ITEM, t, 0); // the read's status is the answer
        return st == S_OKAY ? std::string(it.v) : "?" + std::to_string(st);
    }

    // A child that takes lock type on the items, says "locked", frees them
    // when told and ends when told again.
    Child reader(const char *user, char type = 'r')
    {
        return Child([this, user, type](Child &c) {
            DB_TASK t{};
            if (open(&t, user) != S_OKAY || dt_reclock(TX_ITEM, type, &t, 0) != S_OKAY)
                return 10;
            c.say("locked");
            c.next(60000);
            if (dt_recfree(TX_ITEM, &t, 0) != S_OKAY)
                return 11;
            c.say("freed");
            c.next(60000);
            cttest::end_task(&t);
            return 0;
        });
    }

    // A child that says "asking", asks for a write lock on the items in a
    // transaction, says "w <status>" and ends.
    Child writer(const char *user)
    {
        return Child([this, user](Child &c) {
            DB_TASK t{};
            if (open(&t, user) != S_OKAY || dt_trbegin("w", &t) != S_OKAY)
                return 10;
            c.say("asking");
            int st = dt_reclock(TX_ITEM, 'w', &t, 0);
            c.say("w " + std::to_string(st));
            (void)dt_trabort(&t); // the child ends; its locks go with it
            cttest::end_task(&t);
            return 0;
        });
    }

    // This process's user asks the lock manager itself for a read lock on
    // the notes' file; the reply's status (the reply in lock_reply_p), or
    // -100 when the call failed.
    static int ask_for_notes()
    {
        char req[12] = {};
        put16(req + 4, 1);
        put16(req + 6, db_global.lmc_fileids[2]);
        put16(req + 8, 'r');
        if (lmc_lock(req, sizeof req, lock_reply_p, lock_reply_size) != S_OKAY)
            return -100;
        return get16(lock_reply_p);
    }

    // Waits up to 2 s until not one more request-queue entry is free.
    static bool await_full_queue()
    {
        for (int i = 0; i < 200; ++i) {
            EXPECT_EQ(shm_lock(0), S_OKAY);
            int free = room_q(1);
            EXPECT_EQ(shm_unlock(), S_OKAY);
            if (!free)
                return true;
            usleep(10000);
        }
        return false;
    }

    vlmtest::TempDir dir_;
    cttest::EnvGuard env_{{"DBUSERID", nullptr}, {"LATCHD", nullptr}, {"DBTAF", nullptr}};
    DB_TASK task_{};
};

// Two readers hold the items at once; a writer waits until both have left.
TEST_F(CtShared, ReadersShareAndAWriterWaitsForAll)
{
    Child a = reader("ann");
    ASSERT_EQ(a.next(), "locked");
    Child b = reader("ben");
    ASSERT_EQ(b.next(), "locked") << "a second reader is not kept waiting";
    Child w = writer("wes");
    ASSERT_EQ(w.next(), "asking");
    EXPECT_EQ(w.next(800), "") << "granted while two readers hold the items";
    a.tell("free");
    ASSERT_EQ(a.next(), "freed");
    EXPECT_EQ(w.next(800), "") << "granted while a reader holds the items";
    b.tell("free");
    ASSERT_EQ(b.next(), "freed");
    EXPECT_EQ(w.next(5000), "w 0");
    a.tell("end");
    b.tell("end");
    EXPECT_EQ(w.wait(), 0);
    EXPECT_EQ(a.wait(), 0);
    EXPECT_EQ(b.wait(), 0);
}

// A write request that cannot be granted within the task's time-out returns
// "unavailable", leaves the item as it was, and the lock manager says why.
TEST_F(CtShared, BlockedWriterTimesOut)
{
    Child a = reader("ann");
    ASSERT_EQ(a.next(), "locked");
    std::string err = dir_ / "w.err";
    Child w([this, err](Child &c) {
        if (!std::freopen(err.c_str(), "w", stderr))
            return 9;
        DB_TASK t{};
        if (open(&t, "wes") != S_OKAY || dt_timeout(2, &t) != S_OKAY || dt_trbegin("w", &t) != S_OKAY)
            return 10;
        auto t0 = Clock::now();
        int st = dt_reclock(TX_ITEM, 'w', &t, 0);
        double took = since(t0);
        char type = '?';
        (void)dt_reclstat(TX_ITEM, &type, &t, 0); // the type said shows a failure
        c.say("w " + std::to_string(st) + " " + type + " " + std::to_string(static_cast<int>(took)));
        (void)dt_trabort(&t); // the child ends; its locks go with it
        cttest::end_task(&t);
        return 0;
    });
    std::string said = w.next(15000);
    int pid = w.pid();
    EXPECT_EQ(w.wait(), 0);
    // Two seconds of time-out, looked at once a second: over 2 s, well short
    // of the default 10.
    ASSERT_EQ(said.substr(0, 6), "w 5 f ") << said;
    int took = std::atoi(said.c_str() + 6);
    EXPECT_GE(took, 2);
    EXPECT_LE(took, 7);
    EXPECT_NE(cttest::bytes_of(err).find("QXDBM0656E *** db_QUARRY database error -926 - problem in shared memory "
                                         "lock manager: Process " +
                                         std::to_string(pid) + " timed out waiting for lock."),
              std::string::npos)
        << cttest::bytes_of(err);
    a.tell("free");
    a.tell("end");
    EXPECT_EQ(a.wait(), 0);
}

// A reader that closes its database lets a waiting writer in at once.
TEST_F(CtShared, ClosingAReaderServesAWaitingWriter)
{
    ASSERT_EQ(open(&task_, "ann"), S_OKAY);
    ASSERT_EQ(dt_reclock(TX_ITEM, 'r', &task_, 0), S_OKAY);
    Child w = writer("wes");
    ASSERT_EQ(w.next(), "asking");
    EXPECT_EQ(w.next(300), "");
    auto t0 = Clock::now();
    cttest::end_task(&task_);
    EXPECT_EQ(w.next(5000), "w 0");
    EXPECT_LT(since(t0), 1.5) << "served by a later wake-up, not by the close";
    EXPECT_EQ(w.wait(), 0);
}

// Two readers that both ask to write would wait for each other: the second
// is refused at once, and once it leaves the first is served.
TEST_F(CtShared, UpgradeDeadlockIsRefusedAtOnce)
{
    auto upgrader = [this](const char *user) {
        return Child([this, user](Child &c) {
            DB_TASK t{};
            if (open(&t, user) != S_OKAY || dt_trbegin("u", &t) != S_OKAY || dt_reclock(TX_ITEM, 'r', &t, 0) != S_OKAY)
                return 10;
            c.say("reading");
            c.next(60000);
            auto t0 = Clock::now();
            int st = dt_reclock(TX_ITEM, 'w', &t, 0);
            c.say("w " + std::to_string(st) + " after " + std::to_string(static_cast<int>(since(t0) * 1000)));
            c.next(60000);
            (void)dt_trabort(&t); // the child ends; its locks go with it
            c.say("left");
            c.next(60000);
            cttest::end_task(&t);
            return 0;
        });
    };
    Child a = upgrader("ann");
    Child b = upgrader("ben");
    ASSERT_EQ(a.next(), "reading");
    ASSERT_EQ(b.next(), "reading");
    a.tell("upgrade");
    EXPECT_EQ(a.next(800), "") << "granted beside another reader";
    b.tell("upgrade");
    std::string refused = b.next(5000);
    ASSERT_EQ(refused.substr(0, 10), "w 5 after ") << refused;
    EXPECT_LT(std::atoi(refused.c_str() + 10), 1000) << "the refusal waits";
    b.tell("leave");
    ASSERT_EQ(b.next(), "left");
    EXPECT_EQ(a.next(5000).substr(0, 4), "w 0 ");
    a.tell("leave");
    ASSERT_EQ(a.next(), "left");
    a.tell("end");
    b.tell("end");
    EXPECT_EQ(a.wait(), 0);
    EXPECT_EQ(b.wait(), 0);
}

// With every request-queue entry taken, a request is answered "queue full"
// without being queued; the engine asks again each second until it fits.
TEST_F(CtShared, FullRequestQueue)
{
    task_ = cttest::new_task();
    task_.v->lm_queue_len = 2; // the file's first user sizes it
    ASSERT_EQ(open(&task_, "ann"), S_OKAY);
    ASSERT_EQ(dt_trbegin("hold", &task_), S_OKAY);
    ASSERT_EQ(dt_reclock(TX_ITEM, 'w', &task_, 0), S_OKAY);
    // Two files (items and their keys) wait behind the write lock: the queue is full.
    Child b([this](Child &c) {
        DB_TASK t{};
        if (open(&t, "ben") != S_OKAY)
            return 10;
        c.say("asking");
        int st = dt_reclock(TX_ITEM, 'r', &t, 0);
        c.say("r " + std::to_string(st));
        cttest::end_task(&t);
        return 0;
    });
    ASSERT_EQ(b.next(), "asking");
    ASSERT_TRUE(await_full_queue());
    // A request of one more file: refused as full, nothing queued.
    EXPECT_EQ(ask_for_notes(), -4);
    // Through the engine: it waits for room instead of failing.
    Child c([this](Child &ch) {
        DB_TASK t{};
        if (open(&t, "cy") != S_OKAY)
            return 10;
        ch.say("asking");
        int st = dt_reclock(TX_NOTE, 'r', &t, 0);
        ch.say("note " + std::to_string(st));
        cttest::end_task(&t);
        return 0;
    });
    ASSERT_EQ(c.next(), "asking");
    EXPECT_EQ(c.next(2500), "") << "served while the queue is full";
    ASSERT_EQ(dt_trabort(&task_), S_OKAY);
    EXPECT_EQ(b.next(5000), "r 0");
    EXPECT_EQ(c.next(5000), "note 0");
    EXPECT_EQ(b.wait(), 0);
    EXPECT_EQ(c.wait(), 0);
}

// A waiter killed while its requests fill the queue: the next request
// finds the dead process, takes its entries back and is served instead of
// being told "queue full" until someone else happens to look.
TEST_F(CtShared, DeadWaitersGiveTheirQueueEntriesBack)
{
    task_ = cttest::new_task();
    task_.v->lm_queue_len = 2;
    ASSERT_EQ(open(&task_, "ann"), S_OKAY);
    ASSERT_EQ(dt_trbegin("hold", &task_), S_OKAY);
    ASSERT_EQ(dt_reclock(TX_ITEM, 'w', &task_, 0), S_OKAY);
    Child b([this](Child &c) {
        DB_TASK t{};
        if (open(&t, "ben") != S_OKAY || dt_timeout(60, &t) != S_OKAY)
            return 10;
        c.say("asking");
        (void)dt_reclock(TX_ITEM, 'r', &t, 0); // waits until killed
        return 0;
    });
    ASSERT_EQ(b.next(), "asking");
    ASSERT_TRUE(await_full_queue());
    b.kill9();
    EXPECT_EQ(ask_for_notes(), 0);
    char fr[8] = {};
    put16(fr + 4, 1);
    put16(fr + 6, db_global.lmc_fileids[2]);
    ASSERT_EQ(lmc_free(fr, sizeof fr), S_OKAY);
    ASSERT_EQ(dt_trabort(&task_), S_OKAY);
}

// A process killed while holding a write lock: a waiting process notices
// within a sleep slice, takes the lock, and sees nothing the dead one wrote.
TEST_F(CtShared, KilledHolderLosesItsLocks)
{
    Child k([this](Child &c) {
        DB_TASK t{};
        if (open(&t, "kim") != S_OKAY || dt_trbegin("k", &t) != S_OKAY || dt_reclock(TX_ITEM, 'w', &t, 0) != S_OKAY)
            return 10;
        Item it = item(1, "uncommitted");
        if (dt_fillnew(TX_ITEM, &it, &t, 0) != S_OKAY)
            return 11;
        c.say("holding");
        c.next(600000);
        return 0;
    });
    ASSERT_EQ(k.next(), "holding");
    Child w([this](Child &c) {
        DB_TASK t{};
        if (open(&t, "wes") != S_OKAY)
            return 10;
        c.say("asking");
        auto t0 = Clock::now();
        std::string got = read_item(&t, 1);
        c.say(got + " after " + std::to_string(static_cast<int>(since(t0))));
        cttest::end_task(&t);
        return 0;
    });
    ASSERT_EQ(w.next(), "asking");
    EXPECT_EQ(w.next(500), "");
    k.kill9();
    std::string said = w.next(8000);
    ASSERT_EQ(said.substr(0, 9), "?2 after ") << said;
    EXPECT_LE(std::atoi(said.c_str() + 9), 6) << "noticed late";
    EXPECT_EQ(w.wait(), 0);
}

// A process killed in its commit after the activity-file entry: a live
// process waiting for its locks replays its log and then reads the work.
TEST_F(CtShared, KilledCommittersLogIsReplayedByALiveProcess)
{
    ASSERT_EQ(open(&task_, "pat"), S_OKAY);
    Child k([this](Child &c) {
        DB_TASK t{};
        if (open(&t, "kim") != S_OKAY || dt_trbegin("k", &t) != S_OKAY || dt_reclock(TX_ITEM, 'w', &t, 0) != S_OKAY)
            return 10;
        for (int i = 1; i <= 6; ++i) {
            Item it = item(i, i == 6 ? "six" : "one of many");
            if (dt_fillnew(TX_ITEM, &it, &t, 0) != S_OKAY)
                return 11;
        }
        if (dt_trend(&t) != S_OKAY)
            return 12;
        c.say("committed");
        if (dt_trbegin("k2", &t) != S_OKAY || dt_reclock(TX_ITEM, 'w', &t, 0) != S_OKAY)
            return 13;
        int six = 6;
        Item it = item(6, "seven");
        if (dt_keyfind(TX_F_ID, &six, &t, 0) != S_OKAY || dt_recwrite(&it, &t, 0) != S_OKAY)
            return 14;
        cttest::die_at_commit_point(&t);
        (void)dt_trend(&t); // meant to die inside; 15 says it returned
        return 15;
    });
    EXPECT_EQ(k.wait(), 128 + SIGKILL);
    std::string log = dir_ / "kim.log";
    ASSERT_TRUE(fs::exists(log));
    auto t0 = Clock::now();
    testing::internal::CaptureStderr();
    std::string got = read_item(&task_, 6);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, "seven");
    EXPECT_LT(since(t0), 9.0) << "waited for its time-out instead";
    EXPECT_NE(err.find("Auto-recovery of " + log), std::string::npos) << err;
    std::string taf = cttest::bytes_of(dir_ / "quarry.taf");
    EXPECT_EQ(taf.find("kim.log"), std::string::npos) << "the entry outlived its replay";
    // The dead user is gone from the lock manager.
    ASSERT_EQ(shm_lock(0), S_OKAY);
    for (int u = 0; u < lm_hdr->users_used; ++u)
        EXPECT_NE(usertab[u].pid, k.pid());
    EXPECT_EQ(shm_unlock(), S_OKAY);
}

// Once a handed-over log is replayed, the dead committer's write locks go
// and the processes waiting for them are served at once, not at the end of
// their time-out.
TEST_F(CtShared, ReplayOfAHandedLogServesWaiters)
{
    ASSERT_EQ(open(&task_, "pat"), S_OKAY);
    // Long sleep slices: the waiter would not look again for 10 s.
    Child w([this](Child &c) {
        DB_TASK t{};
        if (open(&t, "wes") != S_OKAY || dt_timeout(40, &t) != S_OKAY)
            return 10;
        c.say("open");
        c.next(60000);
        c.say("asking");
        c.say(read_item(&t, 5));
        cttest::end_task(&t);
        return 0;
    });
    ASSERT_EQ(w.next(), "open");
    ASSERT_EQ(cttest::kill_committing(dir_.path(), "kim", 5, "five"), 128 + SIGKILL);
    w.tell("ask");
    ASSERT_EQ(w.next(), "asking");
    EXPECT_EQ(w.next(300), "");
    ASSERT_EQ(shm_lock(0), S_OKAY);
    clean_dead_users();
    ASSERT_EQ(shm_unlock(), S_OKAY);
    ASSERT_EQ(ask_for_notes(), -5);
    EXPECT_STREQ(lock_reply_p + 12, "kim.log");
    auto t0 = Clock::now();
    testing::internal::CaptureStderr();
    recover_handed_log("kim.log");
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(lmc_recovered("kim.log"), S_OKAY);
    EXPECT_EQ(w.next(5000), "five");
    EXPECT_LT(since(t0), 3.0);
    EXPECT_EQ(w.wait(), 0);
}

// A checkpoint asked for runs once the locks have drained: a user without
// locks asking meanwhile is held back even for free files, then runs the
// checkpoint itself and is served.
TEST_F(CtShared, CheckpointRunsWhenLocksDrain)
{
    ASSERT_EQ(open(&task_, "ann"), S_OKAY);
    ASSERT_EQ(dt_on_opt(TRJOURNAL, &task_), S_OKAY);
    for (int i = 1; i <= 2; ++i) {
        ASSERT_EQ(dt_trbegin("j", &task_), S_OKAY);
        ASSERT_EQ(dt_reclock(TX_ITEM, 'w', &task_, 0), S_OKAY);
        Item it = item(i, "journaled");
        ASSERT_EQ(dt_fillnew(TX_ITEM, &it, &task_, 0), S_OKAY);
        ASSERT_EQ(dt_trend(&task_), S_OKAY);
    }
    auto jlength = [this] { return cttest::le32(cttest::bytes_of(dir_ / "quarry.tjf"), 8); };
    ASSERT_GT(jlength(), 28);
    ASSERT_EQ(dt_reclock(TX_NOTE, 'r', &task_, 0), S_OKAY);
    ASSERT_EQ(dt_checkpoint(&task_), S_OKAY);
    Child b([this](Child &c) {
        DB_TASK t{};
        if (open(&t, "ben") != S_OKAY)
            return 10;
        c.say("asking");
        std::string got = read_item(&t, 2);
        c.say(got);
        cttest::end_task(&t);
        return 0;
    });
    ASSERT_EQ(b.next(), "asking");
    EXPECT_EQ(b.next(1000), "") << "served before the checkpoint";
    EXPECT_GT(jlength(), 28);
    ASSERT_EQ(dt_recfree(TX_NOTE, &task_, 0), S_OKAY);
    EXPECT_EQ(b.next(5000), "journaled");
    EXPECT_EQ(b.wait(), 0);
    EXPECT_EQ(jlength(), 28) << "the checkpoint emptied the journal";
    EXPECT_EQ(cttest::le32(cttest::bytes_of(dir_ / "quarry.tcf"), 8), 12);
    ASSERT_EQ(shm_lock(0), S_OKAY);
    EXPECT_EQ(taftab[0].chkpt_state, 1);
    ASSERT_EQ(shm_unlock(), S_OKAY);
}

// Once a commit is durable, a failure in settling its locks afterwards is
// reported but does not fail the commit: a caller that took it for failed
// would try to undo what the files already hold.
TEST_F(CtShared, FailureAfterTheCommitKeepsItCommitted)
{
    ASSERT_EQ(open(&task_, "ann"), S_OKAY);
    ASSERT_EQ(dt_trbegin("t", &task_), S_OKAY);
    ASSERT_EQ(dt_reclock(TX_ITEM, 'w', &task_, 0), S_OKAY);
    Item it = item(1, "kept");
    ASSERT_EQ(dt_fillnew(TX_ITEM, &it, &task_, 0), S_OKAY);
    // The packet that gives the files back cannot hold them: the locks
    // cannot be settled, which only the step after the commit finds.
    const int32_t fp = db_global.fp_size;
    db_global.fp_size = 0;
    testing::internal::CaptureStderr();
    int st = dt_trend(&task_);
    db_global.fp_size = fp;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(st, S_OKAY);
    EXPECT_EQ(db_status, S_OKAY);
    EXPECT_NE(err.find("QXDBM0137E"), std::string::npos) << err;
    EXPECT_NE(err.find("transaction committed"), std::string::npos) << err;
    EXPECT_EQ(db_global.db_txid[0], '\0');
    // The close gives back what the lock manager still holds for the task.
    ASSERT_EQ(dt_close(&task_), S_OKAY);
    ASSERT_EQ(open(&task_, "ann"), S_OKAY);
    EXPECT_EQ(read_item(&task_, 1), "kept");
}

// The close of a database in shared mode tells when the lock manager could
// not be told; the task is closed all the same.
TEST_F(CtShared, CloseReportsTheLockManagersFailure)
{
    ASSERT_EQ(open(&task_, "ann"), S_OKAY);
    // Another lock manager's memory in place of the one the task logged in
    // to: every call into it is refused.
    db_global.lm_version ^= 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(dt_close(&task_), S_SYSERR);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Shared memory version changed"), std::string::npos) << err;
    EXPECT_EQ(db_global.dbopen, 0);
    EXPECT_EQ(dt_close(&task_), S_OKAY);
}

// Freeing an exclusive lock writes the file's changed pages first; when
// they cannot be written the failure is returned and the lock kept, so that
// no other process reads the file without them.
TEST_F(CtShared, FreeingAnExclusiveLockKeepsItWhenItsPagesCannotBeWritten)
{
    ASSERT_EQ(open(&task_, "ann"), S_OKAY);
    ASSERT_EQ(dt_trbegin("t", &task_), S_OKAY);
    ASSERT_EQ(dt_reclock(TX_ITEM, 'w', &task_, 0), S_OKAY);
    Item it = item(1, "one");
    ASSERT_EQ(dt_fillnew(TX_ITEM, &it, &task_, 0), S_OKAY);
    ASSERT_EQ(dt_trend(&task_), S_OKAY);
    ASSERT_EQ(dt_reclock(TX_ITEM, 'x', &task_, 0), S_OKAY);
    // A changed page of the item file in the cache. No call changes a file
    // under an exclusive lock alone, so the page is changed as a write lock
    // would let it be.
    ASSERT_EQ(db_enter(0, &task_), S_OKAY);
    const int f = 0;
    ASSERT_STREQ(std::strrchr(db_global.file_table[f].ft_name, '/'), "/tx.d");
    ASSERT_EQ(db_global.excl_locks[f], 1);
    db_global.app_locks[f] = -1;
    dio_setdef(f);
    char *pg;
    ASSERT_EQ(dio_get(1, &pg, NOPGHOLD), S_OKAY);
    ASSERT_EQ(dio_touch(1), S_OKAY);
    db_global.app_locks[f] = 0;
    ASSERT_EQ(dio_open(f), S_OKAY);
    int ro = ::open(db_global.file_table[f].ft_name, O_RDONLY);
    ASSERT_GE(ro, 0);
    ASSERT_EQ(::dup2(ro, db_global.file_table[f].ft_desc), db_global.file_table[f].ft_desc);
    ::close(ro);
    testing::internal::CaptureStderr();
    EXPECT_EQ(dt_recfree(TX_ITEM, &task_, 0), S_BADWRITE);
    testing::internal::GetCapturedStderr();
    char type = 0;
    ASSERT_EQ(dt_reclstat(TX_ITEM, &type, &task_, 0), S_OKAY);
    EXPECT_EQ(type, 'x');
    EXPECT_EQ(db_global.excl_locks[f], 1);
    // Another process is still kept out.
    Child b([this](Child &c) {
        DB_TASK t{};
        if (open(&t, "ben") != S_OKAY || dt_timeout(1, &t) != S_OKAY)
            return 10;
        c.say(std::to_string(dt_reclock(TX_ITEM, 'r', &t, 0)));
        cttest::end_task(&t);
        return 0;
    });
    EXPECT_EQ(b.next(), std::to_string(S_UNAVAIL));
    EXPECT_EQ(b.wait(), 0);
    dio_clear();
}

// A first opener that dies in its check: an opener polling behind it finds
// it dead and takes the check over.
TEST_F(CtShared, OpenerBehindADeadFirstOpenerGoesOn)
{
    Child k([this](Child &c) {
        DB_TASK t{};
        setenv("DBUSERID", "kim", 1);
        setenv("LATCHD", (dir_ / "latchd").c_str(), 1);
        if (dt_opentask(&t) != S_OKAY || dt_dbwdir(dir_.path().c_str(), &t) != S_OKAY || dt_open("tx", "c", &t) != S_OKAY)
            return 10;
        int user = shm_login("kim");
        if (user < 0)
            return 11;
        char req[8 + 3 * 12] = {}, rep[1040] = {};
        put16(req + 4, 3);
        put16(req + 6, 's');
        for (int i = 0; i < 3; ++i) {
            struct stat sb;
            if (::stat(db_global.file_table[i].ft_name, &sb) != 0)
                return 12;
            put32(req + 8 + 12 * i, static_cast<int32_t>(sb.st_ino));
            put32(req + 12 + 12 * i, static_cast<int32_t>(static_cast<uint64_t>(sb.st_ino) >> 32));
            put32(req + 16 + 12 * i, static_cast<int32_t>(sb.st_dev));
        }
        if (l_dbopen(user, req, rep) != S_OKAY)
            return 13;
        c.say("checking " + std::to_string(get16(rep + 1028)));
        c.next(600000);
        return 0;
    });
    ASSERT_EQ(k.next(), "checking 0");
    Child p([this](Child &c) {
        DB_TASK t{};
        auto t0 = Clock::now();
        int st = open(&t, "pat");
        c.say("open " + std::to_string(st) + " after " + std::to_string(static_cast<int>(since(t0))));
        cttest::end_task(&t);
        return 0;
    });
    EXPECT_EQ(p.next(1500), "") << "opened while another checks";
    k.kill9();
    std::string said = p.next(6000);
    EXPECT_EQ(said.substr(0, 13), "open 0 after ") << said;
    EXPECT_EQ(p.wait(), 0);
}

// The last process of a database killed after its activity-file entry: the
// next opener replays the log, told so by the lock manager (the file kept)
// or as the first opener after a reboot (the file made anew), where the
// journal's roll-forward alone would leave the commit out.
TEST_F(CtShared, NextFirstOpenerReplaysAKilledCommittersLog)
{
    for (bool reboot : {false, true}) {
        SCOPED_TRACE(reboot ? "after a reboot" : "same boot");
        SetUp();
        int id = reboot ? 2 : 1;
        ASSERT_EQ(cttest::kill_committing(dir_.path(), "kim", id, "committed"), 128 + SIGKILL);
        if (reboot)
            fs::remove(dir_ / "latchd");
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        ASSERT_EQ(open(&task_, "pat"), S_OKAY);
        std::string err = testing::internal::GetCapturedStderr();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(err.find("Auto-recovery of " + (dir_ / "kim.log")), std::string::npos) << err;
        EXPECT_EQ(out.find("Rollforward recovery") != std::string::npos, reboot) << out;
        EXPECT_EQ(read_item(&task_, id), "committed");
        cttest::end_task(&task_);
    }
}

} // namespace
