// Lock requests of tasks: the short path of the modes without shared locks,
// the file requests that record, set and key locks make, keep and exclusive
// locks across commits, refusals, the record lock bit, and cached pages
// dropped when another process wrote the file.
#include "runtime/ct/lmtab.h"
#include "tests/runtime/ct/ct_share_util.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

using cttest::Child;

const char *kLk = R"(database lk 512
file l.d data
file l.k key
file l.s data static
record own l.d
field oid int unique l.k
field oname char[20]
record mem l.d
field mid int
record fixed l.s static
field fv int
set omset last own
member mem
)";
constexpr int OWN = 10000, MEM = 10001, FIXED = 10002, OMSET = 20000;
constexpr int F_OID = 0, F_ONAME = 1, F_MID = 1000;
constexpr int KEY_OID = 30000; // the field's index in the field table

struct Own {
    int32_t oid;
    char oname[20];
};

class CtLock : public testing::Test {
protected:
    void SetUp() override
    {
        cttest::make_dict(dir_.path(), "lk", kLk);
        task_ = cttest::new_task();
        ASSERT_EQ(dt_dbwdir(dir_.path().c_str(), &task_), S_OKAY);
        ASSERT_EQ(dt_open("lk", "o", &task_), S_OKAY);
        ASSERT_EQ(dt_initialize(&task_, 0), S_OKAY);
        ASSERT_EQ(dt_trbegin("own", &task_), S_OKAY);
        Own o{1, "a"};
        ASSERT_EQ(dt_fillnew(OWN, &o, &task_, 0), S_OKAY);
        ASSERT_EQ(dt_trend(&task_), S_OKAY);
        cttest::end_task(&task_);
    }
    void TearDown() override { cttest::end_task(&task_); }

    int open(DB_TASK *t, const char *user, const char *mode = "s")
    {
        return cttest::open_shared(t, dir_.path(), "lk", user, mode);
    }

    // Lock state of the task's file f in the lock manager: its letter and
    // whether this task holds it.
    std::string file_state(int f)
    {
        EXPECT_EQ(shm_lock(0), S_OKAY);
        int lf = db_global.lmc_fileids[f];
        std::string s(1, static_cast<char>(filetab[lf].state));
        if (holds(db_global.lm_userno, lf))
            s += '*';
        EXPECT_EQ(shm_unlock(), S_OKAY);
        return s;
    }

    // The pending request packet as "<lm file>:<type> ...".
    static std::string packet()
    {
        std::string s;
        for (int i = 0; i < get16(db_global.lock_pkt + 4); ++i)
            s += std::to_string(get16(db_global.lock_pkt + 6 + 4 * i)) + ":" +
                 static_cast<char>(get16(db_global.lock_pkt + 8 + 4 * i)) + " ";
        return s;
    }

    static char stat_of(int rec)
    {
        char c = '?';
        EXPECT_EQ(dt_reclstat(rec, &c, nullptr, 0), S_OKAY);
        return c;
    }

    vlmtest::TempDir dir_;
    cttest::EnvGuard env_{{"DBUSERID", nullptr}, {"LATCHD", nullptr}, {"DBTAF", nullptr}};
    DB_TASK task_{};
};

// Without the shared mode every lock call succeeds at once and nothing is
// locked.
TEST_F(CtLock, ModesWithoutSharedLocksTakeTheShortPath)
{
    for (const char *mode : {"o", "x"}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(open(&task_, "ann", mode), S_OKAY);
        for (char type : {'r', 'w', 'x', 'i', 'k', 'q'}) {
            EXPECT_EQ(dt_reclock(OWN, type, &task_, 0), S_OKAY) << type;
            EXPECT_EQ(stat_of(OWN), 'f');
        }
        EXPECT_EQ(dt_setlock(OMSET, 'r', &task_, 0), S_OKAY);
        EXPECT_EQ(dt_recfree(OWN, &task_, 0), S_OKAY);
        EXPECT_EQ(dt_freeall(&task_), S_OKAY);
        cttest::end_task(&task_);
    }
}

// Item locks become file requests: items sharing a file in one packet ask
// once with the stronger type; a second item over a locked file asks
// nothing, and the file goes only when its last item lock does.
TEST_F(CtLock, ItemLocksShareFileLocks)
{
    ASSERT_EQ(open(&task_, "ann"), S_OKAY);
    ASSERT_EQ(dt_trbegin("t", &task_), S_OKAY);
    LOCK_REQUEST both[] = {{OWN, 'r'}, {KEY_OID, 'w'}};
    ASSERT_EQ(dt_lock(2, both, &task_, 0), S_OKAY);
    int d = db_global.lmc_fileids[0], k = db_global.lmc_fileids[1];
    EXPECT_EQ(packet(), std::to_string(d) + ":r " + std::to_string(k) + ":w ");
    EXPECT_EQ(file_state(0), "r*");
    EXPECT_EQ(file_state(1), "w*");
    EXPECT_EQ(db_global.app_locks[0], 1);
    EXPECT_EQ(db_global.app_locks[1], -1);
    ASSERT_EQ(dt_trabort(&task_), S_OKAY);
    EXPECT_EQ(file_state(0), "f");
    EXPECT_EQ(file_state(1), "f");
    EXPECT_EQ(stat_of(OWN), 'f');

    ASSERT_EQ(dt_reclock(MEM, 'r', &task_, 0), S_OKAY);
    ASSERT_EQ(dt_setlock(OMSET, 'r', &task_, 0), S_OKAY);
    EXPECT_EQ(packet(), "") << "the set's file is read-locked already";
    EXPECT_EQ(db_global.app_locks[0], 2);
    ASSERT_EQ(dt_recfree(MEM, &task_, 0), S_OKAY);
    EXPECT_EQ(file_state(0), "r*");
    ASSERT_EQ(dt_setfree(OMSET, &task_, 0), S_OKAY);
    EXPECT_EQ(file_state(0), "f");
}

// 'k' keeps a write lock past the commit as a read lock; an exclusive lock
// stays exclusive without it; both step down or go as asked.
TEST_F(CtLock, KeepAndExclusiveLocksOutliveTheCommit)
{
    ASSERT_EQ(open(&task_, "ann"), S_OKAY);
    ASSERT_EQ(dt_reclock(MEM, 'x', &task_, 0), S_OKAY);
    ASSERT_EQ(dt_trbegin("t", &task_), S_OKAY);
    ASSERT_EQ(dt_reclock(OWN, 'w', &task_, 0), S_OKAY);
    ASSERT_EQ(dt_reclock(OWN, 'k', &task_, 0), S_OKAY);
    Own o{2, "b"};
    ASSERT_EQ(dt_fillnew(OWN, &o, &task_, 0), S_OKAY);
    ASSERT_EQ(dt_trend(&task_), S_OKAY);
    EXPECT_EQ(stat_of(OWN), 'r');
    EXPECT_EQ(stat_of(MEM), 'x');
    EXPECT_EQ(file_state(1), "r*") << "the key file stepped down to read";
    EXPECT_EQ(file_state(0), "x*");
    ASSERT_EQ(dt_recfree(MEM, &task_, 0), S_OKAY);
    EXPECT_EQ(file_state(0), "r*") << "the exclusive lock steps down to the kept read lock";
    ASSERT_EQ(dt_recfree(OWN, &task_, 0), S_OKAY);
    EXPECT_EQ(file_state(0), "f");
    EXPECT_EQ(file_state(1), "f");
}

// Refusals: each leaves the item as it was and says where it came from.
TEST_F(CtLock, Refusals)
{
    ASSERT_EQ(open(&task_, "ann"), S_OKAY);
    auto lock = [&](int item, char type) {
        LOCK_REQUEST one{item, type};
        return dt_lock(1, &one, &task_, 0);
    };
    struct Case {
        const char *what;
        bool in_tx;
        std::function<int()> call;
        int status;
        const char *msg;
    } cases[] = {
        {"write outside a transaction", false, [&] { return lock(OWN, 'w'); }, S_NOTRANS, "QXDBM0117E"},
        {"intent outside a transaction", false, [&] { return lock(OWN, 'i'); }, S_NOTRANS, "QXDBM0120E"},
        {"keep outside a transaction", false, [&] { return lock(OWN, 'k'); }, S_NOTRANS, "QXDBM0114E"},
        {"keep of an unlocked item", true, [&] { return lock(OWN, 'k'); }, S_NOTLOCKED, "QXDBM0115E"},
        {"no such letter", false, [&] { return lock(OWN, 'q'); }, S_BADTYPE, "QXDBM0122E"},
        {"below the record numbers", false, [&] { return lock(9999, 'r'); }, S_INVNUM, "QXDBM0113E"},
        {"set beyond the database", false, [&] { return lock(OMSET + 1, 'r'); }, S_INVSET, "QXDBM0110E"},
        {"record beyond the database", false, [&] { return lock(OWN + 3, 'r'); }, S_INVREC, "QXDBM0111E"},
        {"static record type", false, [&] { return lock(FIXED, 'r'); }, S_STATIC, "QXDBM0112E"},
        {"key lock of a field that is no key", false, [&] { return dt_keylock(F_MID, 'r', &task_, 0); }, S_NOTKEY,
         "QXDBM0107E"},
        {"free of an unlocked item", false, [&] { return dt_recfree(OWN, &task_, 0); }, S_NOTLOCKED, "QXDBM0129E"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.in_tx) {
            ASSERT_EQ(dt_trbegin("t", &task_), S_OKAY);
        }
        CaptureStderr();
        EXPECT_EQ(c.call(), c.status);
        EXPECT_NE(GetCapturedStderr().find(c.msg), std::string::npos);
        EXPECT_EQ(stat_of(OWN), 'f');
        if (c.in_tx) {
            ASSERT_EQ(dt_trabort(&task_), S_OKAY);
        }
    }
    // Twice the same lock, and freeing inside a transaction.
    ASSERT_EQ(dt_reclock(OWN, 'r', &task_, 0), S_OKAY);
    CaptureStderr();
    EXPECT_EQ(dt_reclock(OWN, 'r', &task_, 0), S_NOTFREE);
    EXPECT_NE(GetCapturedStderr().find("QXDBM0116E"), std::string::npos);
    EXPECT_EQ(stat_of(OWN), 'r');
    ASSERT_EQ(dt_trbegin("t", &task_), S_OKAY);
    CaptureStderr();
    EXPECT_EQ(dt_recfree(OWN, &task_, 0), S_TRFREE);
    EXPECT_EQ(dt_freeall(&task_), S_TRFREE);
    GetCapturedStderr();
    ASSERT_EQ(dt_trabort(&task_), S_OKAY);
    char c = '?';
    EXPECT_EQ(dt_reclstat(FIXED, &c, &task_, 0), S_OKAY);
    EXPECT_EQ(c, 's');
}

// The lock bit of a record: set once (8 the second time), tested, cleared;
// each call takes the file's short 'R' lock and gives it back.
TEST_F(CtLock, RecordLockBit)
{
    ASSERT_EQ(open(&task_, "ann"), S_OKAY);
    int one = 1;
    ASSERT_EQ(dt_reclock(OWN, 'r', &task_, 0), S_OKAY);
    ASSERT_EQ(dt_keyfind(F_OID, &one, &task_, 0), S_OKAY);
    ASSERT_EQ(dt_recfree(OWN, &task_, 0), S_OKAY);
    EXPECT_EQ(dt_rlbset(&task_, 0), S_OKAY);
    EXPECT_EQ(file_state(0), "f") << "the 'R' lock was given back";
    EXPECT_EQ(dt_rlbset(&task_, 0), S_LOCKED);
    EXPECT_EQ(dt_rlbtst(&task_, 0), S_LOCKED);
    ASSERT_EQ(dt_reclock(OWN, 'r', &task_, 0), S_OKAY);
    EXPECT_EQ(dt_rlbclr(&task_, 0), S_OKAY);
    EXPECT_EQ(file_state(0), "r*") << "back to the read lock held before";
    EXPECT_EQ(dt_rlbtst(&task_, 0), S_UNLOCKED);
    CaptureStderr();
    ASSERT_EQ(dt_trbegin("t", &task_), S_OKAY);
    EXPECT_EQ(dt_rlbclr(&task_, 0), S_NOTLOCKED) << "inside a transaction a write lock is needed";
    EXPECT_NE(GetCapturedStderr().find("QXDBM0142E"), std::string::npos);
    ASSERT_EQ(dt_trabort(&task_), S_OKAY);
    // Under an exclusive lock of the file the bit changes without an 'R'
    // lock, which would give the exclusive lock back on stepping down.
    ASSERT_EQ(dt_reclock(MEM, 'x', &task_, 0), S_OKAY);
    EXPECT_EQ(dt_rlbset(&task_, 0), S_OKAY);
    EXPECT_EQ(dt_rlbclr(&task_, 0), S_OKAY);
    EXPECT_EQ(file_state(0), "x*");
    EXPECT_EQ(dt_rlbtst(&task_, 0), S_UNLOCKED);
}

// A lock granted after another process wrote the file drops this task's
// cached pages of it; granted when nobody wrote, it keeps them.
TEST_F(CtLock, CachedPagesFollowOtherWriters)
{
    ASSERT_EQ(open(&task_, "ann"), S_OKAY);
    auto name_of = [&](int id) {
        Own o{};
        EXPECT_EQ(dt_reclock(OWN, 'r', &task_, 0), S_OKAY);
        EXPECT_EQ(dt_keyfind(F_OID, &id, &task_, 0), S_OKAY);
        EXPECT_EQ(dt_recread(&o, &task_, 0), S_OKAY);
        EXPECT_EQ(dt_recfree(OWN, &task_, 0), S_OKAY);
        return std::string(o.oname);
    };
    EXPECT_EQ(name_of(1), "a");
    uint32_t acc0, red0, miss0, acc1, red1, miss1;
    ASSERT_EQ(d_getcachestats(&acc0, &red0, &miss0), S_OKAY);
    EXPECT_EQ(name_of(1), "a");
    ASSERT_EQ(d_getcachestats(&acc1, &red1, &miss1), S_OKAY);
    EXPECT_EQ(miss1, miss0) << "nobody wrote: the cached pages were kept";
    Child w([this](Child &) {
        DB_TASK t{};
        int one = 1;
        Own o{1, "rewritten"};
        if (open(&t, "wes") != S_OKAY || dt_trbegin("w", &t) != S_OKAY || dt_reclock(OWN, 'w', &t, 0) != S_OKAY ||
            dt_keyfind(F_OID, &one, &t, 0) != S_OKAY || dt_crwrite(F_ONAME, o.oname, &t, 0) != S_OKAY ||
            dt_trend(&t) != S_OKAY)
            return 10;
        cttest::end_task(&t);
        return 0;
    });
    ASSERT_EQ(w.wait(), 0);
    EXPECT_EQ(name_of(1), "rewritten");
}

} // namespace
