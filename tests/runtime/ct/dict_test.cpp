// Dictionary format (as testbin/ctdict writes it) and loading into the task tables.
#include <sys/stat.h>

#include "tests/runtime/ct/ct_test_util.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Little-endian byte builder for hand-derived expectations.
struct Bytes {
    // The expected image grows here. Each method appends and returns the object, so a chain of
    // calls reads in file order.
    std::string s;
    Bytes &raw(const std::string &t)
    {
        s += t;
        return *this;
    }
    // Low byte first, in two's complement: 256 becomes 00 01 and -1 becomes FF FF.
    Bytes &i16(int v)
    {
        s.push_back(static_cast<char>(v & 0xFF));
        s.push_back(static_cast<char>((v >> 8) & 0xFF));
        return *this;
    }
    Bytes &c(char v)
    {
        s.push_back(v);
        return *this;
    }
    // Pads with zero bytes to a fixed width. The name must not be longer than the width, because
    // the subtraction is unsigned and would wrap.
    Bytes &name(const std::string &n, size_t width)
    {
        s += n;
        s.append(width - n.size(), '\0');
        return *this;
    }
};

// Small enough to lay out by hand, yet it fills every table of the format: two files, two records
// (the system record counts), four fields with the compound key, one set, one member, one sort
// field and two compound key parts. These are the counts in the header of the golden test.
const char *kTiny = R"(# a small database
database tiny 256
file tiny.d data
file tiny.k key
system sys tiny.d
record item tiny.d timestamped
field code short unique tiny.k
field name char[6]
field when int
compound ck dup tiny.k when name:desc
set items asc sys
member item sort when
)";

TEST(CtDict, WriterGoldenBytes)
{
    vlmtest::TempDir dir;
    std::string out = cttest::make_dict(dir.path(), "tiny", kTiny);
    Bytes e;
    e.raw(std::string("V3.00\x1a", 6)).i16(256).i16(2).i16(2).i16(4).i16(1).i16(1).i16(1).i16(2);
    // files: name, descriptor, status, type, slots, slot size, page size, flags
    e.name("tiny.d", 1026).i16(-1).c('c').c('d').i16(6).i16(38).i16(256).i16(0);
    // A file entry takes 1038 bytes, 1026 for the name and 12 for the rest. Twelve slots of 20
    // bytes use 240 of the 256 in a page.
    e.name("tiny.k", 1026).i16(-1).c('c').c('k').i16(12).i16(20).i16(256).i16(0);
    // records: file, slot length, data offset, first field, fields, flags
    e.i16(0).i16(18).i16(18).i16(0).i16(-1).i16(0);
    // The member pointer at 14 takes 12 bytes, so the data starts at 26. The fields add 2 + 6 + 4
    // bytes, which makes the slot 38 long. The system record above has no fields and carries -1 as
    // their number.
    e.i16(0).i16(38).i16(26).i16(0).i16(4).i16(0x11);
    // fields: key, type, length, dims, key file, key number, offset, record, flags
    e.c('u').c('s').i16(2).i16(0).i16(0).i16(0).i16(1).i16(0).i16(26).i16(1).i16(0);
    e.c('n').c('c').i16(6).i16(6).i16(0).i16(0).i16(0).i16(0).i16(28).i16(1).i16(0x10);
    e.c('n').c('i').i16(4).i16(0).i16(0).i16(0).i16(0).i16(0).i16(34).i16(1).i16(0x11);
    // A compound key has no bytes of its own in the record, so its offset is 0. Its length of 10
    // is the sum of its parts, 4 for "when" and 6 for "name", and it is key number 1 after "code".
    e.c('d').c('k').i16(10).i16(0).i16(0).i16(0).i16(1).i16(1).i16(0).i16(1).i16(0);
    // set: order, unused, owner, set pointer, first member, members, flags
    e.c('a').c('\0').i16(0).i16(6).i16(0).i16(1).i16(0);
    // member: record, member pointer, first sort, sorts
    e.i16(1).i16(14).i16(0).i16(1);
    // sort: field, set
    e.i16(2).i16(0);
    // keys: compound field, component, offset, order
    e.i16(3).i16(2).i16(0).i16('a');
    // "name" follows the four bytes of "when" inside the key, hence offset 4, and 'd' records its
    // descending order.
    e.i16(3).i16(1).i16(4).i16('d');
    std::string got = cttest::bytes_of(out);
    // The sizes must agree first, since the loop indexes both strings by the length of one.
    // Comparing byte by byte makes a failure name the offset.
    ASSERT_EQ(got.size(), e.s.size());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(static_cast<unsigned char>(got[i]), static_cast<unsigned char>(e.s[i])) << "byte " << i;
}

TEST(CtDict, WriterRefusesBadInput)
{
    vlmtest::TempDir dir;
    const char *bad[] = {
        "database x 256\nfile a data\nrecord r b\n",                       // unknown file
        "database x 256\nfile a data\nrecord r a\nfield f int unique a\n", // key in a data file
        "database x 256\nfile a data\nrecord r a\nfield f widget\n",       // unknown type
        "database toolongname12 256\nfile a data\nrecord r a\n",           // name > 11
        "database x 256\nfile a data\nfile k key\nrecord r a\nfield f char[300] unique k\n", // key > 256
    };
    // Each text must stop the writer with status 1 and a message under its own name; the last one
    // asks for a key of 300 bytes where 256 is the limit.
    for (const char *text : bad) {
        std::string src = dir / "bad.txt";
        vlmtest::write_file(src, text);
        auto r = vlmtest::run_program({vlmtest::tool_path("ctdict"), src, dir / "bad.dbd"});
        EXPECT_EQ(r.status, 1) << text;
        EXPECT_NE(r.err.find("ctdict:"), std::string::npos);
    }
}

// With a third argument the writer also records the description's schema
// number, as decimal text without a newline; without a version statement
// there is nothing to record.
TEST(CtDict, WriterVersionFile)
{
    vlmtest::TempDir dir;
    std::string src = dir / "v.txt";
    vlmtest::write_file(src, std::string(kTiny) + "version 12\n");
    auto r = vlmtest::run_program({vlmtest::tool_path("ctdict"), src, dir / "v.dbd", dir / "v.version"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(vlmtest::read_file(dir / "v.version"), "12");
    // The version statement goes to its own file only: the dictionary is byte for byte the one
    // written without it.
    EXPECT_EQ(vlmtest::read_file(dir / "v.dbd"), cttest::bytes_of(cttest::make_dict(dir.path(), "tiny", kTiny)));

    // The same text without the statement fails only because a version file is asked for;
    // make_dict accepts it above.
    vlmtest::write_file(src, kTiny);
    r = vlmtest::run_program({vlmtest::tool_path("ctdict"), src, dir / "w.dbd", dir / "w.version"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("needs a version statement"), std::string::npos);
}

// Opened first, this database sets the offsets of the next one: 3 files, 2 records, 3 fields, 1
// set, 1 member and 2 keys, but no compound key parts.
const char *kFirst = R"(database one 512
file one.d0 data
file one.d1 data
file one.k key
record alpha one.d0
field a1 int unique one.k
field a2 char[8] dup one.k
record beta one.d1
field b1 short
set ab last alpha
member beta
)";

// The system record is declared between gamma and delta, so it is record 1 of this database and
// delta is record 2. The compound key names g2 before g1, against their order in the record, so
// that a mix-up of the two orders would show.
const char *kSecond = R"(database two 1024
file two.d0 data
file two.d1 data
file two.d2 data
file two.k key
record gamma two.d0
field g1 dba
field g2 int unique two.k
compound gk dup two.k g2 g1
system sys two.d2 timestamped
record delta two.d1 timestamped
field d1 int
set s1 first sys
member gamma
set s2 first sys timestamped
member delta
set s3 last gamma
member delta
)";

// Gives each test a task whose working directory holds the dictionaries "one" and "two"; the tests
// open what they need themselves.
class CtDictLoad : public testing::Test {
protected:
    void SetUp() override
    {
        cttest::make_dict(dir_.path(), "one", kFirst);
        cttest::make_dict(dir_.path(), "two", kSecond);
        task_ = cttest::new_task();
        ASSERT_EQ(dt_dbwdir(dir_.path().c_str(), &task_), S_OKAY);
    }
    void TearDown() override { cttest::end_task(&task_); }
    vlmtest::TempDir dir_;
    DB_TASK task_{};
};

TEST_F(CtDictLoad, TwoDatabasesAreRebased)
{
    ASSERT_EQ(cttest::open_dbs("one;two", &task_), S_OKAY);
    // The later db_enter calls name the same task, so this reference also shows what they change.
    TASK &t = db_global;
    ASSERT_EQ(t.no_of_dbs, 2);
    const DB_ENTRY &one = t.db_table[0], &two = t.db_table[1];
    EXPECT_EQ(t.size_ft, 7);
    EXPECT_EQ(t.size_rt, 5);
    EXPECT_EQ(two.ft_offset, 3);
    EXPECT_EQ(two.rt_offset, 2);
    EXPECT_EQ(two.fd_offset, 3);
    EXPECT_EQ(two.st_offset, 1);
    EXPECT_EQ(two.mt_offset, 1);
    // The first database has no compound key, so the second one's parts start at 0, while its keys
    // start at 2 after a1 and a2.
    EXPECT_EQ(two.kt_offset, 0);
    EXPECT_EQ(one.key_offset, 0);
    EXPECT_EQ(two.key_offset, 2);
    EXPECT_EQ(t.no_of_keys, 4);
    // One page size serves the whole task, the larger of 512 and 1024.
    EXPECT_EQ(t.page_size, 1024);
    // gamma (task record 2) lives in two.d0 (task file 3); its fields name it task-wide.
    EXPECT_EQ(t.record_table[2].rt_file, 3);
    EXPECT_EQ(t.record_table[2].rt_fields, 3);
    EXPECT_EQ(t.field_table[3].fd_rec, 2);
    // two.k is file 3 of its database, and 3 files come before it: 3 + 3 = 6. The key number moves
    // the same way, 0 + 2 = 2.
    EXPECT_EQ(t.field_table[4].fd_keyfile, 6);
    EXPECT_EQ(t.field_table[4].fd_keyno, 2);
    EXPECT_EQ(t.field_table[5].fd_type, COMKEY);
    EXPECT_EQ(t.field_table[5].fd_keyno, 3);
    // For a compound key this is the index of its first part in key_table, whose entries follow in
    // the order of the declaration: g2 (field 4), then g1 (field 3).
    EXPECT_EQ(t.field_table[5].fd_ptr, 0);
    EXPECT_EQ(t.key_table[0].kt_key, 5);
    EXPECT_EQ(t.key_table[0].kt_field, 4);
    EXPECT_EQ(t.key_table[1].kt_field, 3);
    // Sets: s1 (task set 1) is owned by the system record (task record 3).
    EXPECT_EQ(t.set_table[1].st_own_rt, 3);
    EXPECT_EQ(t.set_table[1].st_members, 1);
    EXPECT_EQ(t.member_table[1].mt_record, 2);
    EXPECT_EQ(t.member_table[3].mt_record, 4);
    // Files were completed with the working directory.
    EXPECT_EQ(std::string(t.file_table[4].ft_name), dir_.path() + "/two.d1");
    EXPECT_EQ(t.file_table[4].ft_status, CLOSED);
    EXPECT_EQ(t.file_table[4].ft_desc, -1);
    // A mark and not a count: the second database declares two records as timestamped.
    EXPECT_EQ(t.db_tsrecs, 1);
    EXPECT_EQ(t.db_tssets, 1);
    EXPECT_NE(t.co_time, nullptr);
    EXPECT_NE(t.cs_time, nullptr);

    // The first database of the open is current and default.
    EXPECT_EQ(t.curr_db, 0);
    EXPECT_EQ(t.set_db, 0);
    EXPECT_EQ(t.curr_rec, 0);
    // The second database's system record is in its file 2, slot 1, and owns s1, s2.
    int32_t sys = make_dba(2, 1);
    // The address uses the file number within the database, 2, and not the task-wide 5.
    EXPECT_EQ(two.sysdba, sys);
    EXPECT_EQ(t.curr_own[1], sys);
    EXPECT_EQ(t.curr_own[2], sys);
    // s3 is owned by gamma, an ordinary record, so it has no owner until one is made current.
    EXPECT_EQ(t.curr_own[3], 0);
    // Entering database 1 brings in its own current record, which starts at its system record; the
    // first database has none and started at 0.
    ASSERT_EQ(db_enter(1, &task_), S_OKAY);
    EXPECT_EQ(t.curr_rec, sys);

    CaptureStderr();
    // Two databases are open, so 0 and 1 are valid and 2 is the first number past them.
    EXPECT_EQ(db_enter(2, &task_), S_INVDB);
    EXPECT_EQ(GetCapturedStderr(), "QXDBM0497E *** db_QUARRY database error -4 - invalid database\n");
}

TEST_F(CtDictLoad, NumberChecks)
{
    ASSERT_EQ(cttest::open_dbs("one;two", &task_), S_OKAY);
    // The numbers checked below are relative to the database entered, and the results are
    // task-wide. For example, 10002 is record 2 of this database, and its offset of 2 makes that
    // task record 4.
    ASSERT_EQ(db_enter(1, &task_), S_OKAY);
    int rn, fn, sn;
    RECORD_ENTRY *rp;
    FIELD_ENTRY *fp;
    SET_ENTRY *sp;
    EXPECT_EQ(nrec_check(10002, &rn, &rp), S_OKAY);
    EXPECT_EQ(rn, 4);
    EXPECT_EQ(rp, &db_global.record_table[4]);
    // Sets count from 20000: 20002 is set 2, and the offset of 1 makes it 3.
    EXPECT_EQ(nset_check(20002, &sn, &sp), S_OKAY);
    EXPECT_EQ(sn, 3);
    EXPECT_EQ(nfld_check(2, &rn, &fn, &rp, &fp), S_OKAY); // gamma's compound key
    EXPECT_EQ(fn, 5);
    EXPECT_EQ(fp->fd_type, COMKEY);
    // A field number is the record times 1000 plus the field's place in that record. 2000 is the
    // first field of delta: 3 within the database, and 6 with the offset of 3.
    EXPECT_EQ(nfld_check(2000, &rn, &fn, &rp, &fp), S_OKAY);
    EXPECT_EQ(fn, 6);
    CaptureStderr();
    EXPECT_EQ(nrec_check(9999, &rn, &rp), S_INVREC);
    // The database has three records, so this asks for 10003, the first number past the last one.
    // 9999 above tests the other end of the range.
    EXPECT_EQ(nrec_check(10000 + db_global.db_table[1].Size_rt, &rn, &rp), S_INVREC);
    EXPECT_EQ(nset_check(20003, &sn, &sp), S_INVSET);
    EXPECT_EQ(nset_check(19999, &sn, &sp), S_INVSET);
    EXPECT_EQ(nfld_check(3 * 1000 + 0, &rn, &fn, &rp, &fp), S_INVFLD);        // no record 3
    EXPECT_EQ(nfld_check(2 * 1000 + db_global.db_table[1].Size_fd, &rn, &fn, &rp, &fp), S_INVFLD);
    // One capture holds the reports of all six refusals, so each search shows only that its kind
    // of report occurred.
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("QXDBM0402E *** db_QUARRY database error -3 - invalid record"), std::string::npos);
    EXPECT_NE(err.find("QXDBM0400E *** db_QUARRY database error -2 - invalid set"), std::string::npos);
    EXPECT_NE(err.find("QXDBM0401E *** db_QUARRY database error -5 - invalid field name"), std::string::npos);
}

TEST_F(CtDictLoad, IncrementalOpenSelectsTheNewDatabase)
{
    ASSERT_EQ(cttest::open_dbs("one", &task_), S_OKAY);
    EXPECT_EQ(db_global.curr_own[0], 0);
    // These addresses name no stored record. They are marks that show whether currency survives
    // when the tables grow for the second database.
    db_global.curr_own[0] = make_dba(0, 9);
    db_global.curr_rec = make_dba(0, 4);
    // The third argument adds the database to those already open, so the offsets come out as when
    // both are opened together.
    ASSERT_EQ(cttest::open_dbs("two", &task_, true), S_OKAY);
    EXPECT_EQ(db_global.set_db, 1);
    EXPECT_EQ(db_global.curr_rec, make_dba(2, 1));
    EXPECT_EQ(db_global.curr_own[0], make_dba(0, 9)); // kept over the growth
    EXPECT_EQ(db_global.db_table[1].rt_offset, 2);
    EXPECT_EQ(db_global.field_table[4].fd_keyno, 2);
    // Going back to the first database restores the current record it had before the second was
    // opened.
    ASSERT_EQ(db_enter(0, &task_), S_OKAY);
    EXPECT_EQ(db_global.curr_rec, make_dba(0, 4));
}

// A table without entries is a null pointer and not an empty block, so code must look at the count
// before it follows one of these.
TEST_F(CtDictLoad, NoSetsNoCurrencyTables)
{
    cttest::make_dict(dir_.path(), "plain", "database plain 256\nfile p.d data\nrecord r p.d\nfield f int\n");
    ASSERT_EQ(cttest::open_dbs("plain", &task_), S_OKAY);
    EXPECT_EQ(db_global.curr_own, nullptr);
    EXPECT_EQ(db_global.curr_mem, nullptr);
    EXPECT_EQ(db_global.set_table, nullptr);
    EXPECT_EQ(db_global.key_table, nullptr);
    EXPECT_EQ(db_global.curr_rec, 0);
}

TEST_F(CtDictLoad, BadDictionaries)
{
    std::string good = cttest::bytes_of(dir_ / "one.dbd");
    std::string wrong = good;
    // Byte 5 is the last of the six-byte version tag. Changing it alone is enough to make the
    // dictionary incompatible.
    wrong[5] = 0x1B;
    vlmtest::write_file(dir_ / "v1b.dbd", wrong);
    // Cut five bytes into the second file entry: 22 bytes of header and 1038 for the first entry
    // come before. The next file ends inside the header itself.
    vlmtest::write_file(dir_ / "short.dbd", good.substr(0, 22 + 1038 + 5));
    vlmtest::write_file(dir_ / "hdr.dbd", good.substr(0, 10));
    struct Case {
        const char *name;
        int code;
        const char *line;
    } cases[] = {
        {"v1b", S_INCOMPAT, "QXDBM0457E *** db_QUARRY database error -21 - incompatible dictionary file"},
        {"missing", S_INVDB, "QXDBM0456E *** db_QUARRY database error -4 - invalid database"},
        {"short", S_BADREAD, "QXDBM0461E"},
        {"hdr", S_BADREAD, "QXDBM0461E"},
    };
    for (const Case &c : cases) {
        CaptureStderr();
        EXPECT_EQ(cttest::open_dbs(c.name, &task_), c.code) << c.name;
        EXPECT_NE(GetCapturedStderr().find(c.line), std::string::npos) << c.name;
        EXPECT_EQ(db_global.no_of_dbs, 0);
        // Closing after the failed open lets the next row start from the same state.
        cttest::close_dbs(&task_);
    }
}

TEST_F(CtDictLoad, DictionaryPathListPerDatabase)
{
    // Two databases from two dictionary directories, working directory unset.
    std::string d1 = dir_ / "d1", d2 = dir_ / "d2";
    ASSERT_EQ(mkdir(d1.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(d2.c_str(), 0755), 0);
    // The dictionaries are moved and not copied, so each can be found only through its own element
    // of the path list.
    std::rename((dir_ / "one.dbd").c_str(), (d1 + "/one.dbd").c_str());
    std::rename((dir_ / "two.dbd").c_str(), (d2 + "/two.dbd").c_str());
    // A new task is needed because the fixture's task already has a working directory.
    cttest::OwnTask t;
    // The list and the database names pair up by position: "one" is looked for in d1 and "two" in
    // d2.
    std::string list = d1 + ";" + d2;
    ASSERT_EQ(dt_dbdpath(list.c_str(), t), S_OKAY);
    ASSERT_EQ(cttest::open_dbs("one;two", t), S_OKAY);
    // Without a file path or working directory the file names stay as written.
    EXPECT_STREQ(db_global.file_table[0].ft_name, "one.d0");
    cttest::close_dbs(t);
}

} // namespace
