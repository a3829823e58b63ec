// Records and fields: creation, rewrite, deletion and the record-type scan,
// with their key entries checked again in a new process.
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

#include "tests/runtime/ct/ct_test_util.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

const char *kRecordDb = R"(database rdb 1024
file r.d data
file r.k key
file r.sys data
record item r.d
field id int unique r.k
field grp int dup r.k
field name char[16] unique r.k
field note char[24]
record tag r.d
field label char[8] unique r.k
system sys r.sys
set items last sys
member item
)";

constexpr int ITEM = 10000, TAG = 10001;
constexpr int F_ID = 0, F_GRP = 1, F_NAME = 2, F_LABEL = 1000;

struct RecordItem {
    int32_t id;
    int32_t grp;
    char name[16];
    char note[24];
};
static_assert(sizeof(RecordItem) == 48);

RecordItem make_item(int i, bool rewritten)
{
    RecordItem it{};
    it.id = i;
    it.grp = rewritten ? (i * 7) % 41 : i % 37;
    std::snprintf(it.name, sizeof it.name, rewritten ? "m%05d" : "n%05d", i);
    std::snprintf(it.note, sizeof it.note, "note %d", i);
    return it;
}

constexpr int N = 10000;

class CtRecords : public testing::Test {
protected:
    void SetUp() override
    {
        cttest::make_dict(dir_.path(), "rdb", kRecordDb);
        ASSERT_NO_FATAL_FAILURE(open());
    }
    void open()
    {
        task_ = cttest::new_task();
        ASSERT_EQ(dt_dbwdir(dir_.path().c_str(), &task_), S_OKAY);
        ASSERT_EQ(dt_open("rdb", "o", &task_), S_OKAY);
    }
    void TearDown() override { cttest::end_task(&task_); }
    void create() { ASSERT_EQ(dt_initialize(&task_, 0), S_OKAY); }
    int32_t add(int i)
    {
        RecordItem it = make_item(i, false);
        EXPECT_EQ(dt_fillnew(ITEM, &it, &task_, 0), S_OKAY);
        int32_t dba = 0;
        EXPECT_EQ(dt_crget(&dba, &task_, 0), S_OKAY);
        return dba;
    }
    vlmtest::TempDir dir_;
    DB_TASK task_{};
};

// 10k records: rewrite all, delete half, close; a new process finds each by
// every key and counts the type scan. A duplicate creation changes nothing.
TEST_F(CtRecords, TenThousandRecordsSurviveReopen)
{
    create();
    for (int i = 0; i < N; ++i)
        add(i);
    for (int i = 0; i < N; ++i) {
        ASSERT_EQ(dt_keyfind(F_ID, &i, &task_, 0), S_OKAY) << i;
        RecordItem it = make_item(i, true);
        ASSERT_EQ(dt_recwrite(&it, &task_, 0), S_OKAY) << i;
    }
    for (int i = 0; i < N; i += 2) {
        ASSERT_EQ(dt_keyfind(F_ID, &i, &task_, 0), S_OKAY);
        ASSERT_EQ(dt_delete(&task_, 0), S_OKAY) << i;
        int32_t dba;
        EXPECT_EQ(dt_crget(&dba, &task_, 0), S_NOCR);
    }
    // A duplicate creation: 3, and page zero of both files unchanged.
    ASSERT_EQ(dt_isyncfiles(&task_, 0), S_OKAY);
    std::string d0 = cttest::bytes_of(dir_ / "r.d").substr(0, 1024), k0 = cttest::bytes_of(dir_ / "r.k").substr(0, 1024);
    RecordItem dup = make_item(7, true);
    dup.grp = 1;
    std::strcpy(dup.name, "fresh");
    EXPECT_EQ(dt_fillnew(ITEM, &dup, &task_, 0), S_DUPLICATE);
    dup = make_item(8, false);
    std::strcpy(dup.name, "m00009");
    EXPECT_EQ(dt_fillnew(ITEM, &dup, &task_, 0), S_DUPLICATE) << "the second unique key is checked too";
    ASSERT_EQ(dt_isyncfiles(&task_, 0), S_OKAY);
    EXPECT_EQ(cttest::bytes_of(dir_ / "r.d").substr(0, 1024), d0);
    EXPECT_EQ(cttest::bytes_of(dir_ / "r.k").substr(0, 1024), k0);
    ASSERT_EQ(dt_close(&task_), S_OKAY);

    vlmtest::RunResult r = cttest::run_child("CtRecords.ChildFindsEverything", {"CT_REC_DIR=" + dir_.path()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

TEST_F(CtRecords, ChildFindsEverything)
{
    const char *dir = std::getenv("CT_REC_DIR");
    if (!dir)
        GTEST_SKIP() << "run by CtRecords.TenThousandRecordsSurviveReopen";
    cttest::end_task(&task_);
    task_ = cttest::new_task();
    ASSERT_EQ(dt_dbwdir(dir, &task_), S_OKAY);
    ASSERT_EQ(dt_open("rdb", "o", &task_), S_OKAY);
    std::vector<int> per_grp(41);
    for (int i = 0; i < N; ++i) {
        if (i % 2 == 0) {
            ASSERT_EQ(dt_keyfind(F_ID, &i, &task_, 0), S_NOTFOUND) << i;
            char old[16];
            std::snprintf(old, sizeof old, "n%05d", i);
            ASSERT_EQ(dt_keyfind(F_NAME, old, &task_, 0), S_NOTFOUND);
            continue;
        }
        RecordItem want = make_item(i, true), got{};
        ++per_grp[static_cast<size_t>(want.grp)];
        ASSERT_EQ(dt_keyfind(F_ID, &i, &task_, 0), S_OKAY) << i;
        int32_t by_id, by_name;
        ASSERT_EQ(dt_crget(&by_id, &task_, 0), S_OKAY);
        ASSERT_EQ(dt_recread(&got, &task_, 0), S_OKAY);
        ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << i;
        ASSERT_EQ(dt_keyfind(F_NAME, want.name, &task_, 0), S_OKAY) << want.name;
        ASSERT_EQ(dt_crget(&by_name, &task_, 0), S_OKAY);
        ASSERT_EQ(by_name, by_id);
    }
    for (int g = 0; g < 41; ++g) {
        int count = 0;
        int st = dt_keyfind(F_GRP, &g, &task_, 0);
        while (st == S_OKAY) {
            int32_t v;
            ASSERT_EQ(dt_crread(F_GRP, &v, &task_, 0), S_OKAY);
            if (v != g)
                break;
            ++count;
            st = dt_keynext(F_GRP, &task_, 0);
        }
        ASSERT_EQ(count, per_grp[static_cast<size_t>(g)]) << "group " << g;
    }
    int count = 0;
    for (int st = dt_recfrst(ITEM, &task_, 0); st == S_OKAY; st = dt_recnext(&task_, 0))
        ++count;
    EXPECT_EQ(count, N / 2);
    EXPECT_EQ(dt_recnext(&task_, 0), S_NOTFOUND) << "the end stays the end";
    EXPECT_EQ(dt_recfrst(TAG, &task_, 0), S_NOTFOUND);
}

TEST_F(CtRecords, FieldWritesKeepKeysInStep)
{
    create();
    int32_t a = add(1), b = add(2);
    ASSERT_EQ(dt_crset(&a, &task_, 0), S_OKAY);
    // The value it already holds: nothing to do.
    EXPECT_EQ(dt_crwrite(F_NAME, "n00001", &task_, 0), S_OKAY);
    // Another record's value: 3 and nothing changes.
    EXPECT_EQ(dt_crwrite(F_NAME, "n00002", &task_, 0), S_DUPLICATE);
    char name[16];
    ASSERT_EQ(dt_crread(F_NAME, name, &task_, 0), S_OKAY);
    EXPECT_STREQ(name, "n00001");
    // A new value moves the key entry.
    EXPECT_EQ(dt_crwrite(F_NAME, "zz", &task_, 0), S_OKAY);
    EXPECT_EQ(dt_keyfind(F_NAME, "n00001", &task_, 0), S_NOTFOUND);
    ASSERT_EQ(dt_keyfind(F_NAME, "zz", &task_, 0), S_OKAY);
    int32_t cr;
    ASSERT_EQ(dt_crget(&cr, &task_, 0), S_OKAY);
    EXPECT_EQ(cr, a);
    // Same characters up to the NUL, other bytes after it: stored bytes change, the key does not.
    RecordItem it{};
    ASSERT_EQ(dt_crset(&b, &task_, 0), S_OKAY);
    ASSERT_EQ(dt_recread(&it, &task_, 0), S_OKAY);
    std::memcpy(it.name, "n00002\0junk", 11);
    ASSERT_EQ(dt_recwrite(&it, &task_, 0), S_OKAY);
    ASSERT_EQ(dt_crwrite(F_NAME, "n00002", &task_, 0), S_OKAY);
    ASSERT_EQ(dt_recread(&it, &task_, 0), S_OKAY);
    EXPECT_EQ(std::memcmp(it.name, "n00002\0\0\0\0\0", 11), 0);
    ASSERT_EQ(dt_keyfind(F_NAME, "n00002", &task_, 0), S_OKAY);
    // Writing a field of another record type, and reading through a deleted record.
    EXPECT_EQ(dt_crwrite(F_LABEL, "x", &task_, 0), S_INVFLD);
    ASSERT_EQ(dt_crset(&b, &task_, 0), S_OKAY);
    ASSERT_EQ(dt_delete(&task_, 0), S_OKAY);
    db_global.curr_rec = b;
    EXPECT_EQ(dt_recread(&it, &task_, 0), S_DELETED);
    EXPECT_EQ(dt_crset(&b, &task_, 0), S_INVADDR);
    EXPECT_EQ(dt_crget(&cr, &task_, 0), S_NOCR);
}

TEST_F(CtRecords, CreationAndDeletionRefusals)
{
    create();
    // dt_makenew needs every key value; a missing unique key is -10 (397).
    CaptureStderr();
    EXPECT_EQ(dt_makenew(ITEM, &task_, 0), S_KEYREQD);
    EXPECT_NE(GetCapturedStderr().find("QXDBM0397E"), std::string::npos);
    int id = 5, grp = 3;
    ASSERT_EQ(dt_setkey(F_ID, &id, &task_, 0), S_OKAY);
    ASSERT_EQ(dt_setkey(F_NAME, "made", &task_, 0), S_OKAY);
    CaptureStderr();
    EXPECT_EQ(dt_makenew(ITEM, &task_, 0), S_KEYREQD);
    EXPECT_NE(GetCapturedStderr().find("QXDBM0398E"), std::string::npos) << "a duplicates key is needed too";
    ASSERT_EQ(dt_setkey(F_GRP, &grp, &task_, 0), S_OKAY);
    ASSERT_EQ(dt_makenew(ITEM, &task_, 0), S_OKAY);
    RecordItem it{};
    ASSERT_EQ(dt_recread(&it, &task_, 0), S_OKAY);
    EXPECT_EQ(it.id, 5);
    EXPECT_EQ(it.grp, 3);
    EXPECT_STREQ(it.name, "made");
    EXPECT_EQ(dt_makenew(ITEM, &task_, 0), S_DUPLICATE);
    int32_t made;
    ASSERT_EQ(dt_crget(&made, &task_, 0), S_OKAY);

    // An owner with members cannot be deleted; neither can the system record.
    int32_t sys = db_global.curr_db_table->sysdba;
    ASSERT_EQ(dt_connect(20000, &task_, 0), S_OKAY);
    ASSERT_EQ(dt_crset(&sys, &task_, 0), S_OKAY);
    CaptureStderr();
    EXPECT_EQ(dt_delete(&task_, 0), S_DELSYS);
    EXPECT_NE(GetCapturedStderr().find("QXDBM0080E"), std::string::npos);
    ASSERT_EQ(dt_crset(&made, &task_, 0), S_OKAY);
    CaptureStderr();
    EXPECT_EQ(dt_delete(&task_, 0), S_ISMEM);
    EXPECT_NE(GetCapturedStderr().find("QXDBM0082E"), std::string::npos);

    // A record type without records: 2 and the current record stays.
    EXPECT_EQ(dt_recfrst(TAG, &task_, 0), S_NOTFOUND);
    int32_t cr;
    ASSERT_EQ(dt_crget(&cr, &task_, 0), S_OKAY);
    EXPECT_EQ(cr, made);
    CaptureStderr();
    EXPECT_EQ(dt_recnext(&task_, 0), S_NOTYPE);
    GetCapturedStderr();
    // Record-type scans skip the other type sharing the file.
    ASSERT_EQ(dt_fillnew(TAG, "t1\0\0\0\0\0", &task_, 0), S_OKAY);
    add(6);
    ASSERT_EQ(dt_recfrst(ITEM, &task_, 0), S_OKAY);
    ASSERT_EQ(dt_recnext(&task_, 0), S_OKAY);
    EXPECT_EQ(dt_recnext(&task_, 0), S_NOTFOUND);
    EXPECT_EQ(dt_recnext(&task_, 0), S_NOTFOUND);
}

TEST_F(CtRecords, AddressCheckAnswersWithoutAReport)
{
    create();
    const int32_t a = add(1);
    ASSERT_EQ(dt_crset(&a, &task_, 0), S_OKAY);
    // Past the file's used slots, in a file the database lacks, slot 0: -6
    // without a word, where taking them as the current record reports them.
    const int32_t past = a + 1000, no_file = (int32_t)0x7f000001, zero = 0;
    for (const int32_t dba : {past, no_file, zero}) {
        SCOPED_TRACE(dba);
        CaptureStderr();
        EXPECT_EQ(dt_dbacheck(&dba, &task_, 0), S_INVADDR);
        EXPECT_EQ("", GetCapturedStderr());
        CaptureStderr();
        EXPECT_EQ(dt_crset(&dba, &task_, 0), S_INVADDR);
        EXPECT_NE(GetCapturedStderr().find("invalid db_address"), std::string::npos);
    }
    EXPECT_EQ(dt_dbacheck(&a, &task_, 0), S_OKAY);
    int32_t cr = 0;
    ASSERT_EQ(dt_crget(&cr, &task_, 0), S_OKAY);
    EXPECT_EQ(cr, a) << "a check leaves the current record";
}

// A record whose page cannot be read does not become current: the current
// record stays the one before.
TEST_F(CtRecords, UnreadableRecordLeavesTheCurrentOne)
{
    create();
    int32_t first = add(1), last = 0;
    for (int i = 2; i <= 60; ++i)
        last = add(i);
    cttest::end_task(&task_);
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_EQ(dt_crset(&first, &task_, 0), S_OKAY);
    ASSERT_EQ(db_enter(0, &task_), S_OKAY);
    FILE_ENTRY &fe = db_global.file_table[0];
    ASSERT_STREQ(std::strrchr(fe.ft_name, '/'), "/r.d");
    ASSERT_EQ(fe.ft_status, OPEN);
    // The data file's descriptor can no longer be read: the page of the
    // last record, not in the cache since the reopen, cannot come in.
    int wo = ::open(fe.ft_name, O_WRONLY);
    ASSERT_GE(wo, 0);
    ASSERT_EQ(::dup2(wo, fe.ft_desc), fe.ft_desc);
    ::close(wo);
    CaptureStderr();
    EXPECT_LT(dt_crset(&last, &task_, 0), 0);
    GetCapturedStderr();
    int32_t cr = 0;
    ASSERT_EQ(dt_crget(&cr, &task_, 0), S_OKAY);
    EXPECT_EQ(cr, first);
}

// A field number past its record type's fields names no field, not the
// field of the type that follows.
TEST_F(CtRecords, FieldNumberPastItsRecordTypeIsRefused)
{
    create();
    struct {
        char label[8];
    } tag = {"abc"};
    ASSERT_EQ(dt_fillnew(TAG, &tag, &task_, 0), S_OKAY);
    const int past = F_ID + 4; // item has four fields; the fifth is tag's label
    CaptureStderr();
    EXPECT_EQ(dt_keyfind(past, "abc", &task_, 0), S_INVFLD);
    EXPECT_EQ(dt_keyfind(F_LABEL + 1, "abc", &task_, 0), S_INVFLD);
    GetCapturedStderr();
    EXPECT_EQ(dt_keyfind(F_LABEL, "abc", &task_, 0), S_OKAY);
}

} // namespace
