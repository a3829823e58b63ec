// The lock-manager file and the lock manager working on it: the file's
// bytes, login and (re)initialisation, a dead mutex holder, a full user
// table, the initialisation guard, and the granting rules, driven with
// several users of one process so that each rule is looked at alone.
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <sys/mman.h>
#include <sys/stat.h>
#include <utmpx.h>

#include "runtime/ct/lmtab.h"
#include "tests/runtime/ct/ct_share_util.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace fs = std::filesystem;

namespace {

using cttest::Child;
using cttest::TX_ITEM;
using Clock = std::chrono::steady_clock;

int32_t i32(const std::string &s, size_t off) { return cttest::le32(s, off); }

class CtLockFile : public testing::Test {
protected:
    void SetUp() override { cttest::init_tx(dir_.path()); }
    void TearDown() override
    {
        for (DB_TASK &t : tasks_)
            cttest::end_task(&t);
    }

    // Opens a task of user in shared mode (quietly); its status.
    int open(DB_TASK *t, const char *user, int32_t maxusers = 0, int32_t queue_len = 0)
    {
        if (t->v == nullptr && dt_opentask(t) != S_OKAY)
            return db_status;
        t->v->lm_maxusers = maxusers;
        t->v->lm_queue_len = queue_len;
        CaptureStdout();
        int st = cttest::open_shared(t, dir_.path(), "tx", user);
        out_ = GetCapturedStdout();
        return st;
    }

    // A process "kim" that adds item 7 and dies in its commit after the
    // activity-file entry; its exit status.
    int kill_committing_kim() { return cttest::kill_committing(dir_.path(), "kim", 7, "seven"); }

    // A process "kim" that takes the lock-manager mutex, says "holding" and
    // waits there (to be killed).
    Child hold_mutex()
    {
        return Child([this](Child &c) {
            DB_TASK t{};
            if (open(&t, "kim") != S_OKAY || shm_lock(0) != S_OKAY)
                return 10;
            c.say("holding");
            c.next(600000);
            return 0;
        });
    }

    std::string latchd() const { return dir_ / "latchd"; }
    std::string file() const { return cttest::bytes_of(latchd()); }
    void poke(size_t off, int32_t v)
    {
        int fd = ::open(latchd().c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, &v, 4, static_cast<off_t>(off)), 4);
        ::close(fd);
    }

    vlmtest::TempDir dir_;
    cttest::EnvGuard env_{{"DBUSERID", nullptr}, {"LATCHD", nullptr}, {"DBTAF", nullptr}};
    DB_TASK tasks_[4]{};
    std::string out_; // standard output of the latest open
};

// A fresh file, byte for byte at this platform's pthread sizes (40-byte
// mutex, 48-byte condition): header, user entries, activity-file entry,
// file entries, request queue and bitmaps. A second login finds the file
// valid and only adds its user.
TEST_F(CtLockFile, FreshFileAndASecondLogin)
{
    if (sizeof(pthread_mutex_t) != 40 || sizeof(pthread_cond_t) != 48)
        GTEST_SKIP() << "pthread sizes of another platform";
    cttest::HandDbClock clock(1000000);
    LM_SIZES s = lm_sizes(128, 128, 128);
    EXPECT_EQ(s.usertab, 240);
    EXPECT_EQ(s.taftab, 240 + 128 * 1144);
    EXPECT_EQ(s.filetab, s.taftab + 128 * 36);
    EXPECT_EQ(s.req_queue, s.filetab + 128 * 44);
    EXPECT_EQ(s.btmap, s.req_queue + 128 * 12);
    EXPECT_EQ(s.length, 168688);

    ASSERT_EQ(open(&tasks_[0], "ann"), S_OKAY);
    EXPECT_NE(out_.find("Rollforward recovery"), std::string::npos) << "a fresh file: roll the journal forward";
    std::string f = file();
    ASSERT_EQ(f.size(), 168688u);
    int32_t boot = 0;
    ASSERT_TRUE(boot_time_read(&boot));
    int pid = getpid();
    struct {
        size_t off;
        int32_t want;
        const char *what;
    } header[] = {{0, 2, "version"},       {4, boot, "boot_time"},   {184, -pid, "holder_pid"},
                  {188, 1, "update_count"}, {192, 300, "chkpoint_inv"}, {196, 128, "maxusers"},
                  {200, 1, "users_used"},   {204, 128, "maxusers copy"}, {208, 1, "taf_used"},
                  {212, 128, "queue_len"},  {216, 0, "free_head"},    {220, 16, "userbytes"},
                  {224, 16, "filebytes"},   {228, 10240, "bitmaplen"}, {232, 128, "maxfiles"},
                  {236, 3, "files_used"}};
    for (auto &h : header)
        EXPECT_EQ(i32(f, h.off), h.want) << h.what;
    int32_t stamp = i32(f, 8);
    // User 0: name, pid, bitmap offsets, time-out, activity-file chain, status, peer, log name.
    EXPECT_STREQ(f.c_str() + 240, "ann");
    EXPECT_EQ(i32(f, 256), pid);
    EXPECT_EQ(i32(f, 260), 0);
    EXPECT_EQ(i32(f, 264), 16);
    EXPECT_EQ(i32(f, 268), 32);
    EXPECT_EQ(i32(f, 272), 0) << "pending";
    EXPECT_EQ(i32(f, 276), 0) << "waiting";
    EXPECT_EQ(i32(f, 280), 10);
    EXPECT_EQ(i32(f, 284), 1000000 + 20) << "deadline: 20 s on the engine's clock";
    EXPECT_EQ(i32(f, 288), 0);
    EXPECT_EQ(i32(f, 292), -1);
    EXPECT_EQ(i32(f, 296), 1);
    EXPECT_EQ(i32(f, 300), -1);
    EXPECT_EQ(f[240 + 112], '\0');
    EXPECT_EQ(i32(f, 240 + 1144 + 16), -1) << "user 1 free";
    EXPECT_EQ(i32(f, 240 + 1144 + 260 - 240), 3 * 16) << "user 1's open map";
    // Activity-file entry 0: the file's identity and stamp, user 0, clean and idle.
    struct stat taf;
    ASSERT_EQ(::stat((dir_ / "quarry.taf").c_str(), &taf), 0);
    size_t t0 = static_cast<size_t>(s.taftab);
    EXPECT_EQ(static_cast<uint32_t>(i32(f, t0)), static_cast<uint32_t>(taf.st_ino));
    EXPECT_EQ(i32(f, t0 + 8), static_cast<int32_t>(taf.st_dev));
    EXPECT_EQ(i32(f, t0 + 20), 0) << "users";
    EXPECT_EQ(i32(f, t0 + 24), 0) << "lock_count";
    EXPECT_EQ(i32(f, t0 + 28), 0) << "rec_state";
    EXPECT_EQ(i32(f, t0 + 32), 1) << "chkpt_state";
    // File entries 0..2: identity, free, their bitmaps, empty queues; 3 free.
    const char *dbfiles[] = {"tx.d", "tx.k", "tx.n"};
    for (int i = 0; i < 3; ++i) {
        size_t e = static_cast<size_t>(s.filetab) + 44 * i;
        struct stat sb;
        ASSERT_EQ(::stat((dir_ / dbfiles[i]).c_str(), &sb), 0);
        EXPECT_EQ(static_cast<uint32_t>(i32(f, e)), static_cast<uint32_t>(sb.st_ino)) << i;
        EXPECT_EQ(i32(f, e + 12), 'f');
        EXPECT_EQ(i32(f, e + 16), 128 * 48 + 32 * i);
        EXPECT_EQ(i32(f, e + 20), 128 * 48 + 32 * i + 16);
        EXPECT_EQ(i32(f, e + 24), -1);
        EXPECT_EQ(i32(f, e + 28), -1);
        EXPECT_EQ(i32(f, e + 40), -1);
        EXPECT_EQ(static_cast<unsigned char>(f[static_cast<size_t>(s.btmap) + 128 * 48 + 32 * i]), 0x80)
            << "user 0 has file " << i << " open";
    }
    EXPECT_EQ(i32(f, static_cast<size_t>(s.filetab) + 44 * 3 + 12), 'f');
    EXPECT_EQ(static_cast<unsigned char>(f[static_cast<size_t>(s.btmap)]), 0xE0) << "files 0..2 open for user 0";
    // Request queue: every entry free, chained in order.
    size_t q = static_cast<size_t>(s.req_queue);
    EXPECT_EQ(f[q], 'f');
    EXPECT_EQ(i32(f, q + 4), -1);
    EXPECT_EQ(i32(f, q + 8), 1);
    EXPECT_EQ(i32(f, q + 12 * 127 + 8), -1);

    ASSERT_EQ(open(&tasks_[1], "ben"), S_OKAY);
    EXPECT_EQ(out_.find("Rollforward recovery"), std::string::npos) << "a second opener recovers nothing";
    f = file();
    EXPECT_EQ(i32(f, 8), stamp) << "not initialised again";
    EXPECT_EQ(i32(f, 200), 2);
    EXPECT_STREQ(f.c_str() + 240 + 1144, "ben");
    EXPECT_EQ(i32(f, t0 + 20), 1) << "ben heads the chain";
    EXPECT_EQ(i32(f, 240 + 1144 + 52), 0) << "then ann";
}

// The boot time comes from the utmpx boot record, or where the host keeps
// none (as in most containers) from the kernel's "btime", so a login works.
TEST(CtBootTime, UtmpxRecordElseKernel)
{
    int32_t want = -1;
    setutxent();
    for (struct utmpx *u; (u = getutxent()) != nullptr;)
        if (u->ut_type == BOOT_TIME)
            want = static_cast<int32_t>(u->ut_tv.tv_sec);
    endutxent();
    if (want <= 0) {
        std::string stat = cttest::bytes_of("/proc/stat");
        size_t at = stat.find("\nbtime ");
        ASSERT_NE(at, std::string::npos);
        want = static_cast<int32_t>(std::atoll(stat.c_str() + at + 7));
    }
    int32_t boot = 0;
    ASSERT_TRUE(boot_time_read(&boot));
    EXPECT_EQ(boot, want);
    EXPECT_GT(boot, 0);
}

// A file that does not belong to this boot, or is damaged, is laid out
// afresh by the next login (whose open is then told to roll the journal
// forward); a valid file is kept.
TEST_F(CtLockFile, InvalidHeaderIsInitialisedAfresh)
{
    ASSERT_EQ(open(&tasks_[0], "ann"), S_OKAY);
    cttest::end_task(&tasks_[0]);
    struct Case {
        const char *what;
        size_t off;
        int32_t value;
        bool fresh;
    } cases[] = {
        {"valid", 0, 2, false},
        {"another boot", 4, 12345, true},
        {"another version", 0, 1, true},
        {"version stamp invalid", 8, -1, true},
        {"cut short", 0, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string(c.what) == "cut short")
            ::truncate(latchd().c_str(), 100);
        else
            ASSERT_NO_FATAL_FAILURE(poke(c.off, c.value));
        ASSERT_EQ(open(&tasks_[0], "ann"), S_OKAY);
        EXPECT_EQ(out_.find("Rollforward recovery") != std::string::npos, c.fresh) << out_;
        EXPECT_EQ(i32(file(), 0), 2);
        EXPECT_EQ(file().size(), static_cast<size_t>(lm_sizes(128, 128, 128).length));
        cttest::end_task(&tasks_[0]);
    }
}

// A login with other table sizes adopts the file's while another process
// lives, and lays the file out with its own otherwise.
TEST_F(CtLockFile, OtherSizesAdoptedOrLaidOut)
{
    ASSERT_EQ(open(&tasks_[0], "ann"), S_OKAY);
    Child b([this](Child &c) {
        DB_TASK t{};
        if (open(&t, "ben", 8, 16) != S_OKAY)
            return 10;
        c.say(std::to_string(db_global.lm_maxusers) + " " + std::to_string(db_global.lm_queue_len));
        cttest::end_task(&t);
        return 0;
    });
    EXPECT_EQ(b.next(), "128 128") << "the file's sizes while ann lives";
    EXPECT_EQ(b.wait(), 0);
    cttest::end_task(&tasks_[0]);
    ASSERT_EQ(open(&tasks_[1], "cy", 8, 16), S_OKAY);
    EXPECT_EQ(file().size(), static_cast<size_t>(lm_sizes(8, 128, 16).length));
    EXPECT_EQ(i32(file(), 196), 8);
    EXPECT_EQ(i32(file(), LM_LAYOUT.holder_pid + 28), 16);
}

// Kills c and waits until it is a zombie: dead, its robust mutexes handed
// on, yet still shown in /proc while nobody reaps it.
bool kill_unreaped(Child &c)
{
    ::kill(c.pid(), SIGKILL);
    std::string stat = "/proc/" + std::to_string(c.pid()) + "/stat";
    for (int i = 0; i < 500; ++i) {
        std::string s = cttest::bytes_of(stat);
        size_t paren = s.rfind(')');
        if (paren != std::string::npos && paren + 2 < s.size() && s[paren + 2] == 'Z')
            return true;
        ::usleep(10000);
    }
    return false;
}

// A process killed while it holds the file's mutex, and a write lock on the
// items: whoever takes the mutex next, be it a lock call, a waiter for the
// mutex, a lock waiter waking from its sleep or a login, takes it over at
// once, logs the dead process out (though /proc still shows it, unreaped)
// and goes on; its write lock goes to the survivor and the file is kept.
TEST_F(CtLockFile, DeadMutexHolderIsTakenOver)
{
    enum Where { ASKS_AFTER, WAITS_FOR_MUTEX, SLEEPS_IN_LOCK_WAIT, LOGS_IN_AFTER };
    struct Case {
        const char *what;
        Where where;
        bool timed_lock;
        int timeout; // the survivor's lock time-out; a quarter of it is its sleep slice
        double within; // seconds from the death to its answer
    } cases[] = {
        {"asks after the death", ASKS_AFTER, true, 40, 1.5},
        {"asks after the death, no timed lock", ASKS_AFTER, false, 40, 1.5},
        {"waits for the mutex", WAITS_FOR_MUTEX, true, 40, 1.5},
        {"waits for the mutex, no timed lock", WAITS_FOR_MUTEX, false, 40, 2.5},
        {"sleeps in a lock wait", SLEEPS_IN_LOCK_WAIT, true, 4, 2.5},
        {"a login takes the mutex first", LOGS_IN_AFTER, true, 40, 1.5},
    };
    int32_t stamp = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Child k([this](Child &ch) {
            DB_TASK t{};
            if (open(&t, "kim") != S_OKAY || dt_trbegin("k", &t) != S_OKAY || dt_reclock(TX_ITEM, 'w', &t, 0) != S_OKAY)
                return 10;
            ch.say("locked");
            ch.next(600000);
            if (shm_lock(0) != S_OKAY)
                return 11;
            ch.say("holding");
            ch.next(600000);
            return 0;
        });
        ASSERT_EQ(k.next(), "locked");
        if (stamp == 0)
            stamp = i32(file(), 8);
        std::string out = dir_ / "wes.out";
        Child w([this, &c, out](Child &ch) {
            if (!std::freopen(out.c_str(), "w", stdout))
                return 9;
            DB_TASK t{};
            if (open(&t, "wes") != S_OKAY || dt_timeout(c.timeout, &t) != S_OKAY)
                return 10;
            if (!c.timed_lock)
                timedlock_func = nullptr;
            ch.say("open");
            ch.next(600000);
            ch.say("asking");
            auto t0 = Clock::now();
            int st = dt_reclock(TX_ITEM, 'r', &t, 0);
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
            std::fflush(stdout);
            ch.say("r " + std::to_string(st) + " " + std::to_string(ms));
            ch.next(600000);
            cttest::end_task(&t);
            return 0;
        });
        ASSERT_EQ(w.next(), "open");
        if (c.where == SLEEPS_IN_LOCK_WAIT) {
            w.tell("ask");
            ASSERT_EQ(w.next(), "asking");
            ::usleep(300000); // asleep on its condition, the mutex free
        }
        k.tell("take the mutex");
        ASSERT_EQ(k.next(), "holding");
        if (c.where == WAITS_FOR_MUTEX) {
            w.tell("ask");
            ASSERT_EQ(w.next(), "asking");
            ::usleep(300000); // in its wait for the mutex
        }
        ASSERT_TRUE(kill_unreaped(k));
        auto t0 = Clock::now();
        if (c.where == LOGS_IN_AFTER) {
            ASSERT_EQ(open(&tasks_[0], "ann"), S_OKAY);
            EXPECT_LT(Clock::now() - t0, std::chrono::duration<double>(c.within)) << "the login waited";
            EXPECT_NE(out_.find("QXDBM0619W Process " + std::to_string(k.pid()) + " died holding"),
                      std::string::npos)
                << out_;
        }
        if (c.where == ASKS_AFTER || c.where == LOGS_IN_AFTER) {
            w.tell("ask");
            ASSERT_EQ(w.next(), "asking");
        }
        std::string said = w.next(c.within * 1000 + 5000);
        double took = std::chrono::duration<double>(Clock::now() - t0).count();
        ASSERT_EQ(said.substr(0, 4), "r 0 ") << "the dead holder's write lock was not given up: " << said;
        EXPECT_LT(took, c.within) << said;
        if (c.where != LOGS_IN_AFTER) {
            std::string said_out = cttest::bytes_of(out);
            EXPECT_NE(said_out.find("QXDBM0619W Process " + std::to_string(k.pid()) + " died holding"),
                      std::string::npos)
                << said_out;
        }
        // A new login finds the file as it was, without the dead process.
        if (c.where != LOGS_IN_AFTER) {
            ASSERT_EQ(open(&tasks_[0], "ann"), S_OKAY);
            EXPECT_EQ(out_.find("QXDBM0619W"), std::string::npos) << "taken over twice";
        }
        EXPECT_EQ(out_.find("Rollforward recovery"), std::string::npos) << "laid out afresh";
        EXPECT_EQ(i32(file(), 8), stamp) << "laid out afresh";
        EXPECT_EQ(dt_reclock(TX_ITEM, 'r', &tasks_[0], 0), S_OKAY);
        ASSERT_EQ(shm_lock(0), S_OKAY);
        for (int u = 0; u < lm_hdr->users_used; ++u)
            EXPECT_NE(usertab[u].pid, k.pid()) << "the dead process is still logged in";
        ASSERT_EQ(shm_unlock(), S_OKAY);
        cttest::end_task(&tasks_[0]);
        w.tell("end");
        EXPECT_EQ(w.wait(), 0);
        EXPECT_EQ(k.wait(), 128 + SIGKILL);
    }
}

// A file laid out by an older build, whose mutex is not robust: a process
// that dies holding it still gets found out. Lock calls of others fail after
// one wait; the next login finds the holder dead and starts afresh, after
// which the old users' calls are refused.
TEST_F(CtLockFile, DeadHolderOfANonRobustMutex)
{
    ASSERT_EQ(open(&tasks_[0], "ann"), S_OKAY);
    {
        pthread_mutexattr_t a;
        ASSERT_EQ(pthread_mutexattr_init(&a), 0);
        ASSERT_EQ(pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED), 0);
        ASSERT_EQ(pthread_mutex_init(&lm_hdr->mutex, &a), 0);
        pthread_mutexattr_destroy(&a);
    }
    Child k = hold_mutex();
    ASSERT_EQ(k.next(), "holding");
    k.kill9();
    CaptureStderr();
    auto t0 = Clock::now();
    EXPECT_EQ(dt_reclock(TX_ITEM, 'r', &tasks_[0], 0), S_SYSERR);
    double took = std::chrono::duration<double>(Clock::now() - t0).count();
    std::string err = GetCapturedStderr();
    EXPECT_GE(took, 1.5);
    EXPECT_LT(took, 6);
    EXPECT_NE(err.find("pid " + std::to_string(k.pid()) + " stranded lock"), std::string::npos) << err;
    ASSERT_EQ(open(&tasks_[1], "ben"), S_OKAY);
    EXPECT_NE(i32(file(), 8), -1);
    EXPECT_NE(out_.find("Rollforward recovery"), std::string::npos) << "laid out afresh";
    EXPECT_EQ(dt_reclock(TX_ITEM, 'r', &tasks_[1], 0), S_OKAY);
    CaptureStderr();
    EXPECT_EQ(dt_reclock(TX_ITEM, 'r', &tasks_[0], 0), S_SYSERR) << "ann's file is gone";
    EXPECT_NE(GetCapturedStderr().find("QXDBM0608E"), std::string::npos);
    // Laid out afresh, the mutex is robust: the next dead holder is taken over.
    ASSERT_EQ(dt_recfree(TX_ITEM, &tasks_[1], 0), S_OKAY);
    Child k2 = hold_mutex();
    ASSERT_EQ(k2.next(), "holding");
    k2.kill9();
    CaptureStdout();
    t0 = Clock::now();
    EXPECT_EQ(dt_reclock(TX_ITEM, 'r', &tasks_[1], 0), S_OKAY);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 1.0);
    EXPECT_NE(GetCapturedStdout().find("QXDBM0619W"), std::string::npos);
}

// A mutex left unrecoverable (taken from a dead holder and given up without
// being made consistent) fails the lock calls; the next login lays the file
// out afresh instead of failing for good.
TEST_F(CtLockFile, UnrecoverableMutexIsLaidOutAfresh)
{
    ASSERT_EQ(open(&tasks_[0], "ann"), S_OKAY);
    Child k = hold_mutex();
    ASSERT_EQ(k.next(), "holding");
    k.kill9();
    ASSERT_EQ(pthread_mutex_lock(&lm_hdr->mutex), EOWNERDEAD);
    ASSERT_EQ(pthread_mutex_unlock(&lm_hdr->mutex), 0);
    CaptureStderr();
    EXPECT_EQ(dt_reclock(TX_ITEM, 'r', &tasks_[0], 0), S_SYSERR);
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("QXDBM0643E"), std::string::npos) << err;
    ASSERT_EQ(open(&tasks_[1], "ben"), S_OKAY);
    EXPECT_NE(out_.find("Rollforward recovery"), std::string::npos) << "laid out afresh";
    EXPECT_EQ(dt_reclock(TX_ITEM, 'r', &tasks_[1], 0), S_OKAY);
}

// The file laid out afresh by another login while this process holds its
// mutex: the unlock fails, and the C library's list of held robust mutexes
// still names the mutex in this mapping. The mapping stays after logout, so
// the next robust lock does not write through that entry into whatever
// comes to those addresses.
TEST_F(CtLockFile, MutexLaidOutAfreshUnderItsHolder)
{
    Child k([this](Child &) {
        DB_TASK t{};
        if (open(&t, "kim") != S_OKAY || shm_lock(0) != S_OKAY)
            return 10;
        pthread_mutexattr_t a;
        pthread_mutexattr_init(&a);
        pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
        pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
        pthread_mutex_init(&lm_hdr->mutex, &a);
        pthread_mutexattr_destroy(&a);
        CaptureStderr();
        int st = shm_unlock();
        std::string err = GetCapturedStderr();
        if (st != S_SYSERR || err.find("QXDBM0618E") == std::string::npos)
            return 11;
        void *old = db_global.lm_base;
        auto len = static_cast<size_t>(db_global.lm_len);
        if (shm_close_latchd() != S_OKAY)
            return 12;
        // Inaccessible memory where the mapping was, should it be gone.
        ::mmap(old, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        pthread_mutexattr_init(&a);
        pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
        pthread_mutex_t m;
        pthread_mutex_init(&m, &a);
        pthread_mutexattr_destroy(&a);
        if (pthread_mutex_lock(&m) != 0 || pthread_mutex_unlock(&m) != 0)
            return 13;
        return 0;
    });
    EXPECT_EQ(k.wait(), 0);
}

// A full user table: a login first logs out the entries of dead processes
// and only then reports the table full.
TEST_F(CtLockFile, FullUserTable)
{
    ASSERT_EQ(open(&tasks_[0], "ann", 2), S_OKAY);
    auto holder = [this](const char *user) {
        return Child([this, user](Child &c) {
            DB_TASK t{};
            if (open(&t, user, 2) != S_OKAY)
                return 10;
            c.say("in");
            c.next(600000);
            return 0;
        });
    };
    {
        Child b = holder("ben");
        ASSERT_EQ(b.next(), "in");
        CaptureStderr();
        EXPECT_NE(open(&tasks_[1], "cy", 2), S_OKAY);
        std::string err = GetCapturedStderr();
        EXPECT_NE(err.find("QXDBM0569E"), std::string::npos) << err;
        EXPECT_NE(err.find("User table full (maxusers = 2)"), std::string::npos) << err;
        EXPECT_NE(err.find("QXDBM0555E"), std::string::npos) << err;
        cttest::end_task(&tasks_[1]);
        b.kill9();
    }
    CaptureStderr();
    EXPECT_EQ(open(&tasks_[1], "cy", 2), S_OKAY);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(err.find("QXDBM0568E"), std::string::npos) << err;
}

// A process logging in by record under the name of a committer that died
// takes its entry over and is asked to replay its own log first.
TEST_F(CtLockFile, AlternativeLoginTakesOverADeadCommittersEntry)
{
    ASSERT_EQ(open(&tasks_[0], "pat"), S_OKAY);
    ASSERT_EQ(kill_committing_kim(), 128 + SIGKILL);
    ASSERT_EQ(shm_lock(0), S_OKAY);
    clean_dead_users();
    int kim = -1;
    for (int u = 0; u < lm_hdr->users_used; ++u)
        if (streq(usertab[u].name, "kim"))
            kim = u;
    ASSERT_GE(kim, 0);
    EXPECT_EQ(usertab[kim].status, LM_DEAD_LOG);
    EXPECT_STREQ(usertab[kim].log_name, "kim.log");
    LM_TAF taf = taftab[usertab[kim].taf_slot];
    EXPECT_EQ(taf.rec_state, 3);
    ASSERT_EQ(shm_unlock(), S_OKAY);

    LM_LOGIN rec{};
    rec.pid = getpid();
    std::strcpy(rec.name, "kim");
    rec.ino_lo = static_cast<int32_t>(taf.file_ino[0]);
    rec.ino_hi = static_cast<int32_t>(taf.file_ino[1]);
    rec.dev = taf.file_dev;
    rec.stamp = taf.taf_stamp;
    char rep[4] = {};
    ASSERT_EQ(l_login(&rec, rep), S_OKAY);
    EXPECT_EQ(get16(rep), 0);
    EXPECT_EQ(get16(rep + 2), kim);
    EXPECT_EQ(usertab[kim].status, LM_OWN_LOG);
    EXPECT_EQ(usertab[kim].pid, getpid());
    char req[12] = {};
    put16(req + 4, 1);
    put16(req + 6, 2);
    put16(req + 8, 'r');
    char lrep[1100] = {};
    ASSERT_EQ(l_lock(kim, req, lrep), S_OKAY);
    EXPECT_EQ(get16(lrep), -5);
    EXPECT_STREQ(lrep + 12, "kim.log");
    CaptureStderr();
    ASSERT_EQ(recover("kim.log", &tasks_[0]), S_OKAY);
    GetCapturedStderr();
    ASSERT_EQ(l_recovered(kim), S_OKAY);
    EXPECT_EQ(usertab[kim].status, LM_ACTIVE);
    EXPECT_EQ(usertab[kim].log_name[0], '\0');
    ASSERT_EQ(l_closeuser(kim), S_OKAY);
    int seven = 7;
    cttest::TxItem got{};
    ASSERT_EQ(dt_reclock(TX_ITEM, 'r', &tasks_[0], 0), S_OKAY) << "the dead committer's locks are gone";
    ASSERT_EQ(dt_keyfind(cttest::TX_F_ID, &seven, &tasks_[0], 0), S_OKAY);
    ASSERT_EQ(dt_recread(&got, &tasks_[0], 0), S_OKAY);
    EXPECT_STREQ(got.v, "seven");
}

// The periodic pass logs out the users of vanished processes.
TEST_F(CtLockFile, PeriodicPassLogsOutVanishedProcesses)
{
    ASSERT_EQ(open(&tasks_[0], "pat"), S_OKAY);
    Child k([this](Child &c) {
        DB_TASK t{};
        if (open(&t, "kim") != S_OKAY)
            return 10;
        c.say("in");
        c.next(600000);
        return 0;
    });
    ASSERT_EQ(k.next(), "in");
    k.kill9();
    auto kims = [] {
        EXPECT_EQ(shm_lock(0), S_OKAY);
        int n = 0;
        for (int u = 0; u < lm_hdr->users_used; ++u)
            n += streq(usertab[u].name, "kim");
        EXPECT_EQ(shm_unlock(), S_OKAY);
        return n;
    };
    EXPECT_EQ(kims(), 1);
    ASSERT_EQ(tim(), S_OKAY);
    EXPECT_EQ(kims(), 0);
}

// A process replaying a dead committer's log that dies before it is done
// puts the log back: the next user that asks gets it.
TEST_F(CtLockFile, ReplayerDyingPutsTheLogBack)
{
    ASSERT_EQ(open(&tasks_[0], "pat"), S_OKAY);
    Child s([this](Child &c) {
        DB_TASK t{};
        if (open(&t, "sam") != S_OKAY)
            return 10;
        c.say("in");
        c.next(600000);
        char req[12] = {}, rep[1100] = {};
        put16(req + 4, 1);
        put16(req + 6, 0);
        put16(req + 8, 'r');
        if (l_lock(db_global.lm_userno, req, rep) != S_OKAY)
            return 11;
        c.say(std::to_string(get16(rep)) + " " + (rep + 12));
        c.next(600000);
        return 0;
    });
    ASSERT_EQ(s.next(), "in");
    ASSERT_EQ(kill_committing_kim(), 128 + SIGKILL);
    ASSERT_EQ(shm_lock(0), S_OKAY);
    clean_dead_users();
    ASSERT_EQ(shm_unlock(), S_OKAY);
    s.tell("ask");
    EXPECT_EQ(s.next(), "-5 kim.log") << "sam is handed the log";
    s.kill9();
    char req[12] = {}, rep[1100] = {};
    put16(req + 4, 1);
    put16(req + 6, 2);
    put16(req + 8, 'r');
    ASSERT_EQ(shm_lock(0), S_OKAY);
    clean_dead_users();
    ASSERT_EQ(shm_unlock(), S_OKAY);
    ASSERT_EQ(l_lock(db_global.lm_userno, req, rep), S_OKAY);
    EXPECT_EQ(get16(rep), -5);
    EXPECT_STREQ(rep + 12, "kim.log") << "the log came back for the next user";
    CaptureStderr();
    ASSERT_EQ(recover("kim.log", &tasks_[0]), S_OKAY);
    GetCapturedStderr();
    ASSERT_EQ(l_recovered(db_global.lm_userno), S_OKAY);
    EXPECT_EQ(dt_reclock(TX_ITEM, 'r', &tasks_[0], 0), S_OKAY);
}

// Where no timed mutex lock exists, the auxiliary mutex and condition wait
// for the mutex in its place.
TEST_F(CtLockFile, MutexWithoutTimedLock)
{
    TIMEDLOCK_FUNC saved = timedlock_func;
    ASSERT_EQ(open(&tasks_[0], "pat"), S_OKAY);
    timedlock_func = nullptr;
    Child h([this](Child &c) {
        DB_TASK t{};
        if (open(&t, "hal") != S_OKAY || shm_lock(0) != S_OKAY)
            return 10;
        c.say("holding");
        usleep(600000);
        return shm_unlock() == S_OKAY ? 0 : 11;
    });
    ASSERT_EQ(h.next(), "holding");
    auto t0 = Clock::now();
    EXPECT_EQ(shm_lock(0), S_OKAY);
    double took = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_EQ(shm_unlock(), S_OKAY);
    EXPECT_GT(took, 0.1);
    EXPECT_LT(took, 1.9) << "woken by the release, not by the wait's end";
    EXPECT_EQ(h.wait(), 0);
    timedlock_func = saved;
}

// Initialisation is guarded by a record lock on "<file>.lck": a second
// initialiser waits once and gives up while the first holds it.
TEST_F(CtLockFile, InitialisationGuard)
{
    setenv("LATCHD", latchd().c_str(), 1);
    cttest::OwnTask t;
    ASSERT_EQ(db_enter(-2, t), S_OKAY);
    vpathcpy(db_global.dblmfile, latchd().c_str(), FILENMLEN);
    lmc_pid = getpid();
    int saved = INIT_TIME;
    INIT_TIME = 1;
    std::string lck = latchd() + ".lck";
    Child h([lck](Child &c) {
        int fd = ::open(lck.c_str(), O_RDWR | O_CREAT, 0666);
        struct flock fl{};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (fd < 0 || ::fcntl(fd, F_SETLK, &fl) != 0)
            return 10;
        c.say("locked");
        c.next(600000);
        return 0;
    });
    ASSERT_EQ(h.next(), "locked");
    int fd = -1;
    CaptureStderr();
    auto t0 = Clock::now();
    EXPECT_EQ(lock_lockkeep_file(&fd, 3), 0);
    double took = std::chrono::duration<double>(Clock::now() - t0).count();
    std::string err = GetCapturedStderr();
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 3);
    EXPECT_NE(err.find("QXDBM0559E"), std::string::npos) << err;
    h.kill9();
    EXPECT_EQ(lock_lockkeep_file(&fd, 3), 1);
    EXPECT_EQ(unlock_lockkeep_file(fd), S_OKAY);
    INIT_TIME = saved;
    cttest::end_task(t);
}

// ---------------------------------------------------------------- granting rules

// Three users of this one process share the items' files (0 and 1) and the
// notes' file (2); requests go straight to the lock manager with a short
// time-out, so a request that must wait comes back -3 (at once: the lock
// manager runs on a hand clock, whose sleeps time out at once).
class CtGrant : public CtLockFile {
protected:
    void SetUp() override
    {
        CtLockFile::SetUp();
        const char *users[] = {"ann", "ben", "cy"};
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(open(&tasks_[i], users[i]), S_OKAY);
            user_[i] = db_global.lm_userno; // the active task's, as opened
            ASSERT_EQ(l_settime(user_[i], 1), S_OKAY);
        }
    }

    // Asks for lock type on the files for user i; the reply's status.
    int ask(int i, std::initializer_list<int> files, char type)
    {
        char req[64] = {};
        put16(req + 4, static_cast<int16_t>(files.size()));
        int n = 0;
        for (int f : files) {
            put16(req + 6 + 4 * n, static_cast<int16_t>(f));
            put16(req + 8 + 4 * n, type);
            ++n;
        }
        char rep[2048] = {};
        put16(rep, 99);
        CaptureStderr();
        EXPECT_EQ(l_lock(user_[i], req, rep), S_OKAY);
        err_ = GetCapturedStderr();
        return get16(rep);
    }
    void release(int i, std::initializer_list<int> files)
    {
        char req[64] = {};
        put16(req + 4, static_cast<int16_t>(files.size()));
        int n = 0;
        for (int f : files)
            put16(req + 6 + 2 * n++, static_cast<int16_t>(f));
        EXPECT_EQ(l_freelock(user_[i], req), S_OKAY);
    }
    // State letter of file f and its holders as a string of user indexes.
    std::string state(int f)
    {
        EXPECT_EQ(shm_lock(0), S_OKAY);
        std::string s(1, static_cast<char>(filetab[f].state));
        for (int i = 0; i < 3; ++i)
            if (holds(user_[i], f))
                s += static_cast<char>('0' + i);
        EXPECT_EQ(shm_unlock(), S_OKAY);
        return s;
    }

    cttest::HandDbClock clock_{1000000};
    int user_[3] = {};
    std::string err_;
};

TEST_F(CtGrant, ReadersShareAWriterWaitsAndGivesBackWhatItGot)
{
    EXPECT_EQ(ask(0, {0}, 'r'), 0);
    EXPECT_EQ(ask(1, {0}, 'r'), 0);
    EXPECT_EQ(state(0), "r01");
    // File 2 is free, file 0 is read: the write request gets 2 and waits for 0.
    EXPECT_EQ(ask(2, {2, 0}, 'w'), -3);
    EXPECT_NE(err_.find("timed out waiting for lock."), std::string::npos) << err_;
    EXPECT_EQ(state(2), "f") << "what the timed-out request got is given back";
    EXPECT_EQ(state(0), "r01");
    release(0, {0});
    release(1, {0});
    EXPECT_EQ(ask(2, {2, 0}, 'w'), 0);
    EXPECT_EQ(state(0), "w2");
}

TEST_F(CtGrant, AReaderUpgradesAloneOnly)
{
    EXPECT_EQ(ask(0, {1}, 'r'), 0);
    EXPECT_EQ(ask(0, {1}, 'w'), 0) << "the only reader";
    EXPECT_EQ(state(1), "w0");
    release(0, {1});
    EXPECT_EQ(ask(0, {1}, 'r'), 0);
    EXPECT_EQ(ask(1, {1}, 'r'), 0);
    EXPECT_EQ(ask(0, {1}, 'w'), -3) << "another reader stays";
    EXPECT_EQ(state(1), "r01") << "the upgrade's read lock stays";
}

TEST_F(CtGrant, IntentSharesWithReadersOnly)
{
    EXPECT_EQ(ask(0, {0}, 'i'), 0);
    EXPECT_EQ(ask(1, {0}, 'r'), 0) << "readers go on beside an intent";
    EXPECT_EQ(state(0), "i01");
    EXPECT_EQ(ask(2, {0}, 'i'), -3) << "one intent at a time";
    release(1, {0});
    EXPECT_EQ(ask(0, {0}, 'w'), 0) << "the intent holder, alone, writes";
    EXPECT_EQ(state(0), "w0");
}

TEST_F(CtGrant, ExclusiveOpenAndExclusiveLocksOnClose)
{
    EXPECT_EQ(ask(0, {2}, 'x'), 0);
    char close[8] = {};
    put16(close + 4, 1);
    put16(close + 6, 2);
    ASSERT_EQ(l_dbclose(user_[0], close), S_OKAY);
    EXPECT_EQ(state(2), "x0") << "closing does not give an exclusive lock back";
    ASSERT_EQ(shm_lock(0), S_OKAY);
    EXPECT_TRUE(is_bit_set(filetab[2].open_map, user_[0]));
    ASSERT_EQ(shm_unlock(), S_OKAY);
    // An exclusive open of a file another user has open is refused.
    struct stat sb;
    ASSERT_EQ(::stat((dir_ / "tx.d").c_str(), &sb), 0);
    char req[20] = {};
    put16(req + 4, 1);
    put16(req + 6, 'x');
    put32(req + 8, static_cast<int32_t>(sb.st_ino));
    put32(req + 12, static_cast<int32_t>(static_cast<uint64_t>(sb.st_ino) >> 32));
    put32(req + 16, static_cast<int32_t>(sb.st_dev));
    char rep[1040] = {};
    ASSERT_EQ(l_dbopen(user_[1], req, rep), S_OKAY);
    EXPECT_EQ(get16(rep), -2);
    // Leaving with the exclusive lock leaves an entry that keeps it.
    ASSERT_EQ(l_closeuser(user_[0]), S_OKAY);
    EXPECT_EQ(usertab[user_[0]].status, LM_DEAD_X);
    EXPECT_EQ(usertab[user_[0]].pid, -1);
    EXPECT_EQ(state(2), "x0");
    EXPECT_EQ(ask(1, {2}, 'r'), -3);
}

// A request meeting an activity-file entry in a state it cannot be in is
// answered as an error, never left to read as a grant.
TEST_F(CtGrant, UnexpectedRecoveryStateIsNoGrant)
{
    ASSERT_EQ(shm_lock(0), S_OKAY);
    taftab[usertab[user_[0]].taf_slot].rec_state = 1;
    ASSERT_EQ(shm_unlock(), S_OKAY);
    EXPECT_EQ(ask(0, {0}, 'r'), -1);
    EXPECT_NE(err_.find("QXDBM0657E"), std::string::npos) << err_;
    EXPECT_EQ(state(0), "f");
}

TEST_F(CtGrant, QueueOrderAndBits)
{
    ASSERT_EQ(shm_lock(0), S_OKAY);
    int32_t q = -1;
    auto add = [&](char type, int user, void (*ins)(int32_t *, int)) {
        int e = get_q();
        req_queue[e].type = type;
        req_queue[e].user = user;
        ins(&q, e);
    };
    add('i', 0, ins_tail);
    add('i', 1, ins_tail);
    add('r', 2, ins_tail); // in front of the trailing intents
    add('R', 3, ins_Record);
    add('R', 4, ins_Record); // behind the leading 'R'
    add('W', 5, ins_head);
    add('w', 6, ins_tail);
    std::string order;
    for (int e = q; e >= 0; e = req_queue[e].next)
        order += std::string(1, req_queue[e].type) + std::to_string(req_queue[e].user) + " ";
    EXPECT_EQ(order, "W5 R3 R4 r2 i0 i1 w6 ");
    for (int e = q, n; e >= 0; e = n) {
        n = req_queue[e].next;
        free_q(e);
    }
    EXPECT_TRUE(room_q(lm_hdr->queue_len));
    ASSERT_EQ(shm_unlock(), S_OKAY);
    char bits[9];
    cvt_bin(bits, 0xA5);
    EXPECT_STREQ(bits, "10100101");
    EXPECT_EQ(cvt_int("1234x"), 1234);
}

} // namespace
