// Tasks and the open and close of databases.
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
        DB_TASK x = cttest::new_task();
        ASSERT_EQ(dt_dbwdir(dir_.path().c_str(), &x), S_OKAY);
        CaptureStderr();
        EXPECT_EQ(dt_open("adb", "x", &x), S_USERID);
        GetCapturedStderr();
        setenv("DBUSERID", "tester", 1);
        CaptureStderr();
        EXPECT_EQ(dt_open("adb", "x", &x), S_NOFILE);
        EXPECT_NE(GetCapturedStderr().find("QXDBM0100E"), std::string::npos);
        EXPECT_EQ(db_global.dbopen, 0);
        cttest::end_task(&x);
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
    DB_TASK other = cttest::new_task();
    ASSERT_EQ(dt_dbwdir(dir_.path().c_str(), &other), S_OKAY);
    ASSERT_EQ(dt_open("adb", "o", &task_), S_OKAY);
    EXPECT_STREQ(db_global.dbuserid, "quarry");
    CaptureStderr();
    EXPECT_EQ(dt_open("bdb", "o", &other), S_DUPUSERID);
    EXPECT_NE(GetCapturedStderr().find("QXDBM0094E *** db_QUARRY database error -921 - DBUSERID is already being used"),
              std::string::npos);
    EXPECT_EQ(db_global.dbopen, 0);
    EXPECT_EQ(db_global.no_of_dbs, 0);
    {
        cttest::EnvGuard other_id{{"DBUSERID", "second"}};
        DB_TASK third = cttest::new_task();
        ASSERT_EQ(dt_dbwdir(dir_.path().c_str(), &third), S_OKAY);
        EXPECT_EQ(dt_open("bdb", "o", &third), S_OKAY) << "another user id may open";
        cttest::end_task(&third);
    }
    ASSERT_EQ(dt_close(&task_), S_OKAY);
    EXPECT_EQ(dt_open("bdb", "o", &other), S_OKAY) << "free again once the first task closed";
    cttest::end_task(&other);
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

} // namespace
