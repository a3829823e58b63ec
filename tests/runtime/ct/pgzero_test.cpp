// Fresh data and key files, and slot and page allocation through page zero.
#include <ctime>
#include <sys/stat.h>

#include "tests/runtime/ct/ct_test_util.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// File numbers follow the order of the file lines: pz.d0 is 0, pz.k is 1 and pz.sys is 2. The
// tests pass these numbers to the dio_ calls and use them as indexes into pgzero and file_table,
// so reordering the schema breaks them. Pages are 256 bytes, which is the unit of the offsets
// below.
const char *kPageZeroDb = R"(database pz 256
file pz.d0 data
file pz.k key
file pz.sys data
record item pz.d0
field n int unique pz.k
system sys pz.sys timestamped
set all last sys
member item
)";

class CtPageZero : public testing::Test {
protected:
    void SetUp() override
    {
        cttest::make_dict(dir_.path(), "pz", kPageZeroDb);
        task_ = cttest::new_task();
        ASSERT_EQ(dt_dbwdir(dir_.path().c_str(), &task_), S_OKAY);
        ASSERT_EQ(cttest::open_dbs("pz", &task_), S_OKAY);
    }
    void TearDown() override
    {
        cttest::close_dbs(&task_);
        cttest::end_task(&task_);
    }
    // Looks the name up in the open file table, so the database must be open. It shows the file
    // itself, so pages changed in memory appear only after a flush.
    std::string bytes(int f) const { return cttest::bytes_of(db_global.file_table[f].ft_name); }
    vlmtest::TempDir dir_;
    DB_TASK task_{};
};

// Expected page 0 with the creation time taken from the file.
std::string page_zero(int32_t chain, int32_t next, int32_t counter, int32_t created)
{
    // Whatever is not set here must be zero in the file, including bytes 16 to 19.
    std::string p(256, '\0');
    put32(p.data(), chain);
    put32(p.data() + 4, next);
    put32(p.data() + 8, counter);
    put32(p.data() + 12, created);
    // The text has 22 characters; the 23rd byte copied is its terminating zero.
    std::memcpy(p.data() + 20, "db_QUARRY Version 3.20", 23);
    return p;
}

TEST_F(CtPageZero, FreshFilesGolden)
{
    // The clock is read on both sides of the call because the creation time can't be known
    // beforehand. The value found in the file is checked against this range and then put into the
    // expected page.
    auto before = static_cast<int32_t>(time(nullptr));
    ASSERT_EQ(dt_initialize(&task_, 0), S_OKAY);
    auto after = static_cast<int32_t>(time(nullptr));

    // Data file without the system record: page 0 only, next free slot 1.
    std::string d0 = bytes(0);
    ASSERT_EQ(d0.size(), 256u);
    int32_t created = cttest::le32(d0, 12);
    EXPECT_GE(created, before);
    EXPECT_LE(created, after);
    EXPECT_EQ(d0, page_zero(0, 1, 1, created));

    // Key file: page 0 (chain -1, next free page 2) and the empty root.
    std::string k = bytes(1);
    ASSERT_EQ(k.size(), 512u);
    EXPECT_EQ(k.substr(0, 256), page_zero(-1, 2, 0, cttest::le32(k, 12)));
    // An empty root holds its timestamp at byte 0 and -1 at byte 6, with zeros everywhere else.
    std::string root(256, '\0');
    put32(root.data(), cttest::le32(k, 256));
    put32(root.data() + 6, -1);
    EXPECT_EQ(k.substr(256), root);
    EXPECT_GE(cttest::le32(k, 256), before);

    // Data file with the timestamped system record in slot 1.
    std::string s = bytes(2);
    ASSERT_EQ(s.size(), 512u);
    // The system record already occupies slot 1, so the next free slot is 2, where the plain data
    // file has 1.
    EXPECT_EQ(s.substr(0, 256), page_zero(0, 2, 1, cttest::le32(s, 12)));
    std::string p1(256, '\0');
    put32(p1.data(), cttest::le32(s, 256));
    put16(p1.data() + 4, 1);              // the system record type's index
    put32(p1.data() + 6, make_dba(2, 1)); // its own address: file 2, slot 1
    put32(p1.data() + 10, 1);
    put32(p1.data() + 14, 1);
    EXPECT_EQ(s.substr(256), p1);

    // The values held in memory must agree with the next and counter fields just checked on disk.
    EXPECT_EQ(dio_pznext(0), 1);
    EXPECT_EQ(dio_pznext(1), 2);
    EXPECT_EQ(dio_pznext(2), 2);
    EXPECT_EQ(dio_pzgetts(0), 1u);
}

TEST_F(CtPageZero, FreedSlotsComeBackInOrder)
{
    ASSERT_EQ(dt_initialize(&task_, 0), S_OKAY);
    // The dio_ calls take no task argument and work on the current task's state, so the task is
    // entered first.
    ASSERT_EQ(db_enter(-1, &task_), S_OKAY);
    int32_t s;
    for (int i = 1; i <= 8; ++i) {
        ASSERT_EQ(dio_pzalloc(0, &s), S_OKAY);
        ASSERT_EQ(s, i);
        char *slot;
        ASSERT_EQ(dio_read(make_dba(0, s), &slot, PGHOLD), S_OKAY);
        // A slot starts with a two-byte record type, followed by its own four-byte address.
        // Deletion reuses both: the type is complemented and the address gives way to the chain
        // link.
        put32(slot + 2, make_dba(0, s));
        ASSERT_EQ(dio_write(make_dba(0, s), nullptr, PGFREE), S_OKAY);
    }
    ASSERT_EQ(dio_pzdel(0, 3), S_OKAY);
    ASSERT_EQ(dio_pzdel(0, 5), S_OKAY);
    EXPECT_EQ(db_global.pgzero[0].pz_dchain, 3);
    // The checks below read the file, so the changed pages must be written out first.
    ASSERT_EQ(dio_flush(), S_OKAY);
    std::string f = bytes(0);
    int32_t Z = db_global.file_table[0].ft_slsize;
    // Slots start after a four-byte page header and count from 1, so slot n lies at 256 + 4 + (n -
    // 1) * Z. This holds only while the slot fits on page 1.
    size_t s3 = 256 + 4 + 2 * static_cast<size_t>(Z), s5 = 256 + 4 + 4 * static_cast<size_t>(Z);
    EXPECT_EQ(cttest::le32(f, 0), 3) << "page zero's chain head";
    EXPECT_EQ(cttest::le16(f, s3), static_cast<int16_t>(~0));
    EXPECT_EQ(cttest::le32(f, s3 + 2), 5) << "slot 3 links to slot 5";
    EXPECT_EQ(cttest::le32(f, s5 + 2), 0);
    CaptureStderr();
    EXPECT_EQ(dio_pzdel(0, 3), S_SYSERR) << "already deleted";
    EXPECT_NE(GetCapturedStderr().find("QXDBM0076E"), std::string::npos);

    // Allocation hands the slots out; the new records then make them live.
    for (int want : {3, 5, 9}) {
        ASSERT_EQ(dio_pzalloc(0, &s), S_OKAY);
        EXPECT_EQ(s, want);
        char *slot;
        ASSERT_EQ(dio_read(make_dba(0, s), &slot, PGHOLD), S_OKAY);
        // Slots 3 and 5 still carry the deleted mark, ~0, until a record type is written over it.
        put16(slot, 0);
        put32(slot + 2, make_dba(0, s));
        ASSERT_EQ(dio_write(make_dba(0, s), nullptr, PGFREE), S_OKAY);
    }

    // Without reuse, a freed slot stays on the chain and the file grows.
    ASSERT_EQ(dt_off_opt(DCHAINUSE, &task_), S_OKAY);
    ASSERT_EQ(dio_pzdel(0, 4), S_OKAY);
    ASSERT_EQ(dio_pzalloc(0, &s), S_OKAY);
    EXPECT_EQ(s, 10);
    EXPECT_EQ(db_global.pgzero[0].pz_dchain, 4);
}

TEST_F(CtPageZero, AbortForgetsAndRereads)
{
    ASSERT_EQ(dt_initialize(&task_, 0), S_OKAY);
    ASSERT_EQ(db_enter(-1, &task_), S_OKAY);
    int32_t s;
    ASSERT_EQ(dio_pzalloc(0, &s), S_OKAY);
    ASSERT_EQ(dio_pzalloc(0, &s), S_OKAY);
    // Two allocations moved the next slot from 1 to 3 in memory only; the file still says 1, which
    // is why slot 1 is handed out again after the clear.
    EXPECT_EQ(db_global.pgzero[0].pz_next, 3);
    dio_pzclr();
    EXPECT_EQ(db_global.pgzero[0].pz_next, 0) << "not loaded";
    ASSERT_EQ(dio_pzalloc(0, &s), S_OKAY);
    EXPECT_EQ(s, 1) << "page zero read again from the file";
    // The system record type is timestamped, so the task counts timestamps.
    EXPECT_EQ(dio_pzgetts(2), 1u);
    // Reading the counter leaves it at 1, while this call advances it, returns the new value and
    // marks page zero as modified.
    EXPECT_EQ(dio_pzsetts(2), 2u);
    EXPECT_EQ(db_global.pgzero[2].pz_modified, 1);
}

TEST_F(CtPageZero, KeyPagesAndLimits)
{
    ASSERT_EQ(dt_initialize(&task_, 0), S_OKAY);
    ASSERT_EQ(db_enter(-1, &task_), S_OKAY);
    int32_t p;
    CaptureStderr();
    // Key pages are allocated only while their file is the working one; with file 0 set, a request
    // for file 1 is refused.
    dio_setdef(0);
    EXPECT_EQ(dio_pzalloc(1, &p), S_NOWORK);
    EXPECT_NE(GetCapturedStderr().find("QXDBM0069E"), std::string::npos);
    dio_setdef(1);
    ASSERT_EQ(dio_pzalloc(1, &p), S_OKAY);
    EXPECT_EQ(p, 2);
    ASSERT_EQ(dio_pzalloc(1, &p), S_OKAY);
    EXPECT_EQ(p, 3);
    // Key pages come back last freed first: freeing 2 and then 3 puts 3 at the head. An emptied
    // key chain ends in -1, where a data file's ends in 0.
    ASSERT_EQ(dio_pzdel(1, 2), S_OKAY);
    ASSERT_EQ(dio_pzdel(1, 3), S_OKAY);
    EXPECT_EQ(db_global.pgzero[1].pz_dchain, 3);
    ASSERT_EQ(dio_pzalloc(1, &p), S_OKAY);
    EXPECT_EQ(p, 3);
    ASSERT_EQ(dio_pzalloc(1, &p), S_OKAY);
    EXPECT_EQ(p, 2);
    EXPECT_EQ(db_global.pgzero[1].pz_dchain, -1);

    // The quotient is 8388607. That page would start at byte 2147483392 and end at 2147483648, one
    // past the largest signed 32-bit value. The chain is empty by now, so allocation has to use
    // this number.
    db_global.pgzero[1].pz_next = 2147483647 / 256;
    CaptureStderr();
    EXPECT_EQ(dio_pzalloc(1, &p), S_RECLIMIT);
    EXPECT_EQ(GetCapturedStderr(), "QXDBM0070E *** db_QUARRY database error -909 - file record limit exceeded\n");
    db_global.pgzero[0].pz_next = 16777214;
    CaptureStderr();
    EXPECT_EQ(dio_pzalloc(0, &p), S_RECLIMIT);
    EXPECT_NE(GetCapturedStderr().find("QXDBM0071E"), std::string::npos);
    // Drops the forged counters so that TearDown does not close the database with them.
    dio_pzclr();
}

TEST_F(CtPageZero, Refusals)
{
    db_global.dbopen = 1; // shared mode without a lock on any file
    CaptureStderr();
    EXPECT_EQ(dt_initialize(&task_, 0), S_EXCLUSIVE);
    EXPECT_EQ(dt_initfile(0, &task_, 0), S_EXCLUSIVE);
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("QXDBM0465E *** db_QUARRY database error -32 - exclusive access required"), std::string::npos);
    EXPECT_NE(err.find("QXDBM0468E"), std::string::npos);
    // With exclusive mode back, the refusal comes from the file number: the schema has files 0 to
    // 2, so 3 is the first one out of range.
    db_global.dbopen = 2;
    CaptureStderr();
    EXPECT_EQ(dt_initfile(3, &task_, 0), S_NOFILE);
    EXPECT_NE(GetCapturedStderr().find("QXDBM0467E"), std::string::npos);
    ASSERT_EQ(dt_on_opt(READONLY, &task_), S_OKAY);
    CaptureStderr();
    EXPECT_EQ(dt_initialize(&task_, 0), S_READONLY);
    EXPECT_EQ(dt_initfile(0, &task_, 0), S_READONLY);
    err = GetCapturedStderr();
    EXPECT_NE(err.find("QXDBM0464E *** db_QUARRY database error -939 - "), std::string::npos);
    EXPECT_NE(err.find("QXDBM0466E"), std::string::npos);
    EXPECT_EQ(dt_off_opt(READONLY, &task_), S_OKAY);
}

} // namespace
