// Tasks and the open and close of databases.
#include <functional>

#include "tests/runtime/ct/ct_test_util.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

const char *kA = R"(database adb 512
file a.d data
file a.k key
record arec a.d
field an int unique a.k
set aset last arec
member arec
)";

const char *kB = R"(database bdb 512
file b.d data
file b.k key
record brec b.d
field bn int unique b.k
field bs char[8] dup b.k
)";

class CtOpen : public testing::Test {
protected:
    void SetUp() override
    {
        cttest::make_dict(dir_.path(), "adb", kA);
        cttest::make_dict(dir_.path(), "bdb", kB);
        task_ = cttest::new_task();
        ASSERT_EQ(dt_dbwdir(dir_.path().c_str(), &task_), S_OKAY);
    }
    void TearDown() override { cttest::end_task(&task_); }
    vlmtest::TempDir dir_;
    DB_TASK task_{};
};

TEST_F(CtOpen, ModesAndRefusals)
{
    CaptureStderr();
    EXPECT_EQ(dt_open("adb", "q", &task_), S_BADTYPE);
    EXPECT_NE(GetCapturedStderr().find("QXDBM0093E *** db_QUARRY database error -11"), std::string::npos);
    CaptureStderr();
    EXPECT_EQ(dt_iopen("adb", &task_), S_DBOPEN);
    EXPECT_NE(GetCapturedStderr().find("QXDBM0091E"), std::string::npos);
    // A missing dictionary leaves the task closed with no database.
    CaptureStderr();
    EXPECT_EQ(dt_open("nosuch", "o", &task_), S_INVDB);
    GetCapturedStderr();
    EXPECT_EQ(db_global.dbopen, 0);
    EXPECT_EQ(db_global.no_of_dbs, 0);
    // The modes that work through the lock manager need a user id, and files
    // that exist, since the lock manager knows a file by its identity.
    {
        std::string lm = dir_ / "latchd";
        cttest::EnvGuard env{{"DBUSERID", nullptr}, {"LATCHD", lm.c_str()}};
        cttest::OwnTask x;
        ASSERT_EQ(dt_dbwdir(dir_.path().c_str(), x), S_OKAY);
        CaptureStderr();
        EXPECT_EQ(dt_open("adb", "x", x), S_USERID);
        GetCapturedStderr();
        setenv("DBUSERID", "tester", 1);
        CaptureStderr();
        EXPECT_EQ(dt_open("adb", "x", x), S_NOFILE);
        EXPECT_NE(GetCapturedStderr().find("QXDBM0100E"), std::string::npos);
        EXPECT_EQ(db_global.dbopen, 0);
        cttest::end_task(x);
    }
    // 'c' opens without recovery.
    ASSERT_EQ(dt_open("adb", "c", &task_), S_OKAY);
    EXPECT_EQ(db_global.dbopen, 2);
    EXPECT_EQ(db_global.dbopen_mode[0], 'x');
    EXPECT_EQ(db_global.db_lockmgr, 0);
    CaptureStderr();
    EXPECT_EQ(dt_closetask(&task_), S_DBCLOSE);
    EXPECT_NE(GetCapturedStderr().find("QXDBM0276E"), std::string::npos);
    ASSERT_EQ(dt_close(&task_), S_OKAY);
    EXPECT_EQ(dt_close(&task_), S_OKAY) << "nothing open: 0";
    ASSERT_EQ(dt_closetask(&task_), S_OKAY);
    EXPECT_EQ(task_.v, nullptr);
    CaptureStderr();
    EXPECT_EQ(dt_closetask(&task_), S_INVPTR);
    GetCapturedStderr();
}

// Two tasks under one user id: the second open fails while the first has a
// database open (the id is known only after the environment is read).
TEST_F(CtOpen, SecondTaskWithSameUserIdIsRefused)
{
    cttest::EnvGuard env{{"DBUSERID", nullptr}};
    cttest::OwnTask other;
    ASSERT_EQ(dt_dbwdir(dir_.path().c_str(), other), S_OKAY);
    ASSERT_EQ(dt_open("adb", "o", &task_), S_OKAY);
    EXPECT_STREQ(db_global.dbuserid, "quarry");
    CaptureStderr();
    EXPECT_EQ(dt_open("bdb", "o", other), S_DUPUSERID);
    EXPECT_NE(GetCapturedStderr().find("QXDBM0094E *** db_QUARRY database error -921 - DBUSERID is already being used"),
              std::string::npos);
    EXPECT_EQ(db_global.dbopen, 0);
    EXPECT_EQ(db_global.no_of_dbs, 0);
    {
        cttest::EnvGuard other_id{{"DBUSERID", "second"}};
        cttest::OwnTask third;
        ASSERT_EQ(dt_dbwdir(dir_.path().c_str(), third), S_OKAY);
        EXPECT_EQ(dt_open("bdb", "o", third), S_OKAY) << "another user id may open";
        cttest::end_task(third);
    }
    ASSERT_EQ(dt_close(&task_), S_OKAY);
    EXPECT_EQ(dt_open("bdb", "o", other), S_OKAY) << "free again once the first task closed";
    cttest::end_task(other);
}

TEST_F(CtOpen, ClosingOneOfTwoRenumbers)
{
    ASSERT_EQ(dt_open("adb;bdb", "o", &task_), S_OKAY);
    ASSERT_EQ(dt_initialize(&task_, 0), S_OKAY);
    ASSERT_EQ(dt_initialize(&task_, 1), S_OKAY);
    for (int i = 1; i <= 50; ++i) {
        struct {
            int32_t n;
            char s[8];
        } b{i, "x"};
        ASSERT_EQ(dt_fillnew(10000, &b, &task_, 1), S_OKAY);
        ASSERT_EQ(dt_fillnew(10000, &i, &task_, 0), S_OKAY);
    }
    EXPECT_EQ(db_global.size_ft, 4);
    ASSERT_EQ(dt_iclose(&task_, 0), S_OKAY);
    EXPECT_EQ(db_global.no_of_dbs, 1);
    EXPECT_EQ(db_global.size_ft, 2);
    EXPECT_EQ(db_global.size_st, 0);
    EXPECT_STREQ(db_global.db_table[0].db_name, "bdb");
    // b is database 0 now, with its own numbers.
    int v = 37;
    ASSERT_EQ(dt_keyfind(0, &v, &task_, 0), S_OKAY);
    int32_t got[3] = {};
    ASSERT_EQ(dt_recread(got, &task_, 0), S_OKAY);
    EXPECT_EQ(got[0], 37);
    ASSERT_EQ(dt_keyfind(1, "x", &task_, 0), S_OKAY);
    // Adding a back, then closing the only database by number closes all.
    ASSERT_EQ(dt_iopen("adb", &task_), S_OKAY);
    ASSERT_EQ(dt_keyfind(0, &v, &task_, 1), S_OKAY);
    // An incremental open that fails leaves the open databases as they were.
    CaptureStderr();
    EXPECT_EQ(dt_iopen("nosuch", &task_), S_INVDB);
    GetCapturedStderr();
    EXPECT_EQ(db_global.no_of_dbs, 2);
    EXPECT_EQ(db_global.size_ft, 4);
    ASSERT_EQ(dt_keyfind(0, &v, &task_, 1), S_OKAY);
    ASSERT_EQ(dt_keyfind(0, &v, &task_, 0), S_OKAY);
    ASSERT_EQ(dt_iclose(&task_, 1), S_OKAY);
    ASSERT_EQ(dt_iclose(&task_, 0), S_OKAY);
    EXPECT_EQ(db_global.dbopen, 0);
    EXPECT_EQ(db_global.no_of_dbs, 0);
    EXPECT_EQ(db_global.curr_db, -1);
}

// A task whose open failed has no database: every call that needs one
// answers "database not opened" and touches nothing, the engine's own key
// calls included (they once read a field table that was not there), and a
// handle whose context is gone answers "invalid pointer". The sanitizers
// see no access.
TEST_F(CtOpen, CallsOnATaskWhoseOpenFailedAnswerAStatus)
{
    CaptureStderr();
    ASSERT_EQ(dt_open("nosuch", "o", &task_), S_INVDB);
    GetCapturedStderr();
    char buf[512] = {};
    int32_t dba = 0x01000001, count = 0;
    uint32_t ts = 0;
    int type = 0;
    char lock = 0;
    LOCK_REQUEST req{10000, 'r'};
    DB_FILESTATS stats{};
    struct Call {
        const char *name;
        std::function<int(DB_TASK *)> call;
    };
    const Call calls[] = {
        {"dt_initialize", [](DB_TASK *t) { return dt_initialize(t, 0); }},
        {"dt_initfile", [](DB_TASK *t) { return dt_initfile(0, t, 0); }},
        {"dt_timeout", [](DB_TASK *t) { return dt_timeout(5, t); }},
        {"dt_settjfsize", [](DB_TASK *t) { return dt_settjfsize(0, t); }},
        {"dt_getdbfilestats", [&](DB_TASK *t) { return dt_getdbfilestats("a.d", &stats, t, 0); }},
        {"dt_trbegin", [](DB_TASK *t) { return dt_trbegin("x", t); }},
        {"dt_checkpoint", [](DB_TASK *t) { return dt_checkpoint(t); }},
        {"dt_lock", [&](DB_TASK *t) { return dt_lock(1, &req, t, 0); }},
        {"dt_reclock", [](DB_TASK *t) { return dt_reclock(10000, 'r', t, 0); }},
        {"dt_keylstat", [&](DB_TASK *t) { return dt_keylstat(0, &lock, t, 0); }},
        {"dt_freeall", [](DB_TASK *t) { return dt_freeall(t); }},
        {"dt_rlbtst", [](DB_TASK *t) { return dt_rlbtst(t, 0); }},
        {"dt_crget", [&](DB_TASK *t) { return dt_crget(&dba, t, 0); }},
        {"dt_crset", [&](DB_TASK *t) { return dt_crset(&dba, t, 0); }},
        {"dt_crtype", [&](DB_TASK *t) { return dt_crtype(&type, t, 0); }},
        {"dt_crread", [&](DB_TASK *t) { return dt_crread(0, buf, t, 0); }},
        {"dt_recread", [&](DB_TASK *t) { return dt_recread(buf, t, 0); }},
        {"dt_recwrite", [&](DB_TASK *t) { return dt_recwrite(buf, t, 0); }},
        {"dt_fillnew", [&](DB_TASK *t) { return dt_fillnew(10000, buf, t, 0); }},
        {"dt_setkey", [&](DB_TASK *t) { return dt_setkey(0, buf, t, 0); }},
        {"dt_makenew", [](DB_TASK *t) { return dt_makenew(10000, t, 0); }},
        {"dt_delete", [](DB_TASK *t) { return dt_delete(t, 0); }},
        {"dt_recfrst", [](DB_TASK *t) { return dt_recfrst(10000, t, 0); }},
        {"dt_recnext", [](DB_TASK *t) { return dt_recnext(t, 0); }},
        {"dt_keyfind", [&](DB_TASK *t) { return dt_keyfind(0, buf, t, 0); }},
        {"dt_keyfrst", [](DB_TASK *t) { return dt_keyfrst(0, t, 0); }},
        {"dt_keynext", [](DB_TASK *t) { return dt_keynext(0, t, 0); }},
        {"dt_keyprev", [](DB_TASK *t) { return dt_keyprev(0, t, 0); }},
        {"dt_keystore", [](DB_TASK *t) { return dt_keystore(0, t, 0); }},
        {"dt_keydel", [](DB_TASK *t) { return dt_keydel(0, t, 0); }},
        {"dt_curkey", [](DB_TASK *t) { return dt_curkey(t, 0); }},
        {"dt_connect", [](DB_TASK *t) { return dt_connect(20000, t, 0); }},
        {"dt_disdel", [](DB_TASK *t) { return dt_disdel(t, 0); }},
        {"dt_findfm", [](DB_TASK *t) { return dt_findfm(20000, t, 0); }},
        {"dt_members", [&](DB_TASK *t) { return dt_members(20000, &count, t, 0); }},
        {"dt_csoset", [&](DB_TASK *t) { return dt_csoset(20000, &dba, t, 0); }},
        {"dt_csoread", [&](DB_TASK *t) { return dt_csoread(20000, 0, buf, t, 0); }},
        {"dt_setor", [](DB_TASK *t) { return dt_setor(20000, t, 0); }},
        {"dt_utscr", [&](DB_TASK *t) { return dt_utscr(&ts, t, 0); }},
    };
    for (const Call &c : calls) {
        CaptureStderr();
        EXPECT_EQ(c.call(&task_), S_DBOPEN) << c.name;
        const bool quiet = std::string(c.name) == "dt_getdbfilestats"; // answers without a report
        EXPECT_EQ(GetCapturedStderr().find("database error -1 - database not opened") != std::string::npos, !quiet)
            << c.name;
        EXPECT_EQ(db_global.dbopen, 0) << c.name;
    }
    // The engine's own key and page calls, on the task made active above.
    ASSERT_EQ(db_enter(-2, &task_), S_OKAY);
    struct Inner {
        const char *name;
        std::function<int()> call;
    } inner[] = {
        {"key_init", [] { return key_init(0); }},
        {"key_insert", [&] { return key_insert(0, buf, 1); }},
        {"key_delete", [&] { return key_delete(0, buf, 1); }},
        {"key_locpos", [&] { return key_locpos(buf, &dba); }},
        {"key_scan", [&] { return key_scan(KEYNEXT, &dba); }},
        {"key_boundary", [&] { return key_boundary(KEYFRST, &dba); }},
    };
    for (const Inner &c : inner) {
        CaptureStderr();
        EXPECT_EQ(c.call(), S_DBOPEN) << c.name;
        GetCapturedStderr();
    }
    ASSERT_EQ(dt_closetask(&task_), S_OKAY);
    for (const Call &c : calls) {
        CaptureStderr();
        EXPECT_EQ(c.call(&task_), S_INVPTR) << c.name;
        GetCapturedStderr();
    }
}

// A key position made on a database that has since closed is gone with it:
// the position calls refuse, where they once read the freed positions.
TEST_F(CtOpen, KeyContextGoesWithItsDatabase)
{
    ASSERT_EQ(dt_open("adb", "o", &task_), S_OKAY);
    ASSERT_EQ(dt_initialize(&task_, 0), S_OKAY);
    for (int32_t i = 1; i <= 3; ++i)
        ASSERT_EQ(dt_fillnew(10000, &i, &task_, 0), S_OKAY);
    int32_t dba = 0;
    ASSERT_EQ(key_init(0), S_OKAY);
    ASSERT_EQ(key_boundary(KEYFRST, &dba), S_OKAY);
    ASSERT_EQ(dt_close(&task_), S_OKAY);
    CaptureStderr();
    EXPECT_EQ(key_scan(KEYNEXT, &dba), S_DBOPEN);
    EXPECT_EQ(key_boundary(KEYLAST, &dba), S_DBOPEN);
    GetCapturedStderr();
    // With another database open and no key_init since, no working key file.
    ASSERT_EQ(dt_open("bdb", "o", &task_), S_OKAY);
    CaptureStderr();
    EXPECT_EQ(key_scan(KEYNEXT, &dba), S_NOWORK);
    GetCapturedStderr();
}

} // namespace
