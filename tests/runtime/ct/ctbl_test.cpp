// Field comparison by type, and the country table's collation.
#include <cmath>

#include "tests/runtime/ct/ct_test_util.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Builds a field table entry by hand, so that fldcmp can be tested without a dictionary.
// Dimensions not given stay 0, and dims must hold no more values than fd_dim has room for.
FIELD_ENTRY fld(char type, int len, std::initializer_list<int> dims = {}, uint16_t flags = 0)
{
    FIELD_ENTRY f{};
    f.fd_key = NOKEY;
    f.fd_type = type;
    f.fd_len = static_cast<int16_t>(len);
    int i = 0;
    for (int d : dims)
        f.fd_dim[i++] = static_cast<int16_t>(d);
    f.fd_flags = flags;
    return f;
}

// Reduces a comparison to -1, 0 or 1, because the engine's comparators may return a plain
// difference: -4 gives 0 - 1 = -1.
int sign(int v) { return (v > 0) - (v < 0); }

// T is named at each call so that the operands have the field's width; an untyped -1 would be a
// four-byte int behind a SHORTINT entry.
template <typename T> int cmp(const FIELD_ENTRY &f, T a, T b) { return sign(fldcmp(&f, &a, &b)); }

class CtCompare : public testing::Test {
protected:
    // fldcmp takes no task argument, so the engine is entered with task_ before the tests call it
    // directly.
    void SetUp() override
    {
        task_ = cttest::new_task();
        db_enter(-2, &task_);
    }
    void TearDown() override
    {
        // Also takes no task, so it has to run while task_ still exists.
        ctbl_free();
        cttest::end_task(&task_);
    }
    DB_TASK task_{};
};

TEST_F(CtCompare, ScalarTypes)
{
    EXPECT_EQ(cmp<int16_t>(fld(SHORTINT, 2), -1, 1), -1);
    // The same 16 bits read unsigned are 65535, which is above 1.
    EXPECT_EQ(cmp<int16_t>(fld(SHORTINT, 2, {}, UNSIGNEDFLD), -1, 1), 1);
    EXPECT_EQ(cmp<int32_t>(fld(REGINT, 4), 7, 7), 0);
    EXPECT_EQ(cmp<int32_t>(fld(LONGINT, 4), INT32_MIN, INT32_MAX), -1);
    EXPECT_EQ(cmp<int32_t>(fld(LONGINT, 4, {}, UNSIGNEDFLD), INT32_MIN, INT32_MAX), 1);
    EXPECT_EQ(cmp<float>(fld(FLOAT, 4), 1.5f, -2.0f), 1);
    // The difference is about -1e-300, which would become 0 if it were cut to an int; the result
    // has to come from comparing the values.
    EXPECT_EQ(cmp<double>(fld(DOUBLE, 8), 1e-300, 2e-300), -1);
    // As a signed char 0xE9 is -23, below 'a' (97); with UNSIGNEDFLD it is 233, above it.
    EXPECT_EQ(cmp<char>(fld(CHARACTER, 1), static_cast<char>(0xE9), 'a'), -1);
    EXPECT_EQ(cmp<char>(fld(CHARACTER, 1, {}, UNSIGNEDFLD), static_cast<char>(0xE9), 'a'), 1);
    // Addresses: file number first, then the slot unsigned.
    EXPECT_EQ(cmp<int32_t>(fld(DBADDR, 4), make_dba(1, 5), make_dba(2, 1)), -1);
    // Slot 0x800000 has the top bit of 24 set; taken as signed it would be negative and sort
    // before 2.
    EXPECT_EQ(cmp<int32_t>(fld(DBADDR, 4), make_dba(3, 0x800000), make_dba(3, 2)), 1);
    int32_t a = make_dba(4, 1), b = make_dba(1, 9);
    // The raw result is the difference of the file numbers, 4 - 1 = 3; slots 1 and 9 play no part
    // once the files differ.
    EXPECT_EQ(ADDRcmp(&a, &b), 3);
    int16_t x = 5, y = 9;
    EXPECT_EQ(SHORTcmp(&x, &y), -4);
}

TEST_F(CtCompare, ArraysStringsAndCharacterArrays)
{
    int32_t ia[3] = {1, 2, 3}, ib[3] = {1, 2, 4};
    FIELD_ENTRY arr = fld(REGINT, 12, {3});
    EXPECT_LT(fldcmp(&arr, ia, ib), 0);
    EXPECT_EQ(fldcmp(&arr, ia, ia), 0);

    FIELD_ENTRY s10 = fld(CHARACTER, 10, {10});
    char a[10] = "abXdef", b[10] = "abYdef";
    EXPECT_LT(fldcmp(&s10, a, b), 0);
    char c[10] = "ab\0zzz", d[10] = "ab\0qqq";
    EXPECT_EQ(fldcmp(&s10, c, d), 0) << "bytes after a NUL never count";
    FIELD_ENTRY s3 = fld(CHARACTER, 3, {3});
    EXPECT_EQ(fldcmp(&s3, "abcX", "abcY"), 0) << "only the field length counts";
    // Two dimensions make this a character array and not a string. As strings both values would
    // end at their first byte and be equal; here the last byte decides, 128 against 127.
    FIELD_ENTRY blk = fld(CHARACTER, 4, {1, 4});
    unsigned char p[4] = {0, 1, 2, 0x80}, q[4] = {0, 1, 2, 0x7F};
    EXPECT_GT(fldcmp(&blk, p, q), 0) << "character arrays compare unsigned past NULs";
}

TEST_F(CtCompare, GroupsAndCompoundKeys)
{
    // A task field table: group g (two elements of {short s; int i}), then a
    // compound key k over (i descending-agnostic order: i then s).
    FIELD_ENTRY table[4];
    table[0] = fld(GROUPED, 16, {2});
    table[0].fd_ptr = 10;
    table[1] = fld(SHORTINT, 2, {}, STRUCTFLD);
    table[1].fd_ptr = 10;
    // Two padding bytes follow the short, so the int lies at 14 - 10 = 4 within an element,
    // matching El below. One element takes 8 bytes and the group 16.
    table[2] = fld(REGINT, 4, {}, STRUCTFLD);
    table[2].fd_ptr = 14;
    table[3] = fld(COMKEY, 6);
    // For a compound key this is the index of its first entry in keys, not a record offset. The
    // entries put field 2 (i) at key offset 0 and field 1 (s) at offset 4, 6 bytes in all.
    table[3].fd_ptr = 0;
    KEY_ENTRY keys[2] = {{3, 2, 0, 'a'}, {3, 1, 4, 'a'}};
    // fldcmp is handed a single entry and finds group members and key parts through these global
    // tables, so they must be in place before the first comparison.
    db_global.field_table = table;
    db_global.size_fd = 4;
    db_global.key_table = keys;
    db_global.size_kt = 2;

    struct El {
        int16_t s;
        int16_t pad;
        int32_t i;
    };
    El g1[2] = {{1, 0, 5}, {2, 0, 7}}, g2[2] = {{1, 0, 5}, {2, 0, 8}}, g3[2] = {{0, 0, 9}, {9, 0, 9}};
    EXPECT_LT(fldcmp(&table[0], g1, g2), 0) << "second element decides";
    EXPECT_GT(fldcmp(&table[0], g1, g3), 0) << "first member first";
    EXPECT_EQ(fldcmp(&table[0], g1, g1), 0);

    // The key is packed, without El's padding, so its parts are copied in bytewise.
    unsigned char k1[6], k2[6];
    int32_t i1 = 4, i2 = 4;
    int16_t s1 = 1, s2 = 2;
    std::memcpy(k1, &i1, 4);
    std::memcpy(k1 + 4, &s1, 2);
    std::memcpy(k2, &i2, 4);
    std::memcpy(k2 + 4, &s2, 2);
    EXPECT_LT(fldcmp(&table[3], k1, k2), 0);
    // Now i decides, 4 against 3, although s alone (1 against 2) would give the opposite order.
    i2 = 3;
    std::memcpy(k2, &i2, 4);
    EXPECT_GT(fldcmp(&table[3], k1, k2), 0);
    // The tables are locals of this test and TearDown ends the task after they are gone, so the
    // engine must not keep pointers to them. The checks above are EXPECTs, which let a failing
    // test still get here.
    db_global.field_table = nullptr;
    db_global.key_table = nullptr;
    db_global.size_fd = db_global.size_kt = 0;
}

TEST_F(CtCompare, CountryTableCollation)
{
    FIELD_ENTRY s = fld(CHARACTER, 8, {8});
    // '{' sorts between 'a' and 'b'; 0xE6 sorts as "ae" with sub-sort 1.
    ASSERT_EQ(dt_mapchar('{', '{', "a", 1, &task_), S_OKAY);
    ASSERT_EQ(dt_mapchar(0xE6, 0xE6, "ae", 1, &task_), S_OKAY);
    const char *lig = "\xE6x";
    // Sort characters are compared over the whole string first, and sub-sorts only break a tie.
    // "{z" and "az" both sort as "az", so sub-sort 1 against 0 puts "{z" later; lig sorts as
    // "aex", after "adx" and before "afx" whatever its sub-sort.
    struct Case {
        const char *a, *b;
        int expect;
    } cases[] = {
        {"a", "{", -1},   {"{", "b", -1},  {"{z", "az", 1}, {"abc", "abc", 0}, {"ab", "abc", -1},
        {"abc", "ab", 1}, {"", "a", -1},   {"a", "", 1},    {"", "", 0},
        {lig, "aex", 1},  {"aex", lig, -1}, {lig, "afx", -1}, {lig, "adx", 1},
    };
    for (const Case &c : cases) {
        // The zero fill supplies the terminating NUL, since only the characters are copied; a case
        // may have at most 7 of them.
        char a[8] = {}, b[8] = {};
        std::memcpy(a, c.a, std::strlen(c.a));
        std::memcpy(b, c.b, std::strlen(c.b));
        EXPECT_EQ(sign(fldcmp(&s, a, b)), c.expect) << c.a << " vs " << c.b;
    }
    CaptureStderr();
    EXPECT_EQ(dt_mapchar('x', 'x', "abc", 0, &task_), S_INVSORT);
    EXPECT_NE(GetCapturedStderr().find("QXDBM0391E"), std::string::npos);
}

TEST_F(CtCompare, IgnoreCaseFoldsLetters)
{
    FIELD_ENTRY s = fld(CHARACTER, 8, {8});
    char a[8] = "Hello", b[8] = "hELLO", c[8] = "help";
    EXPECT_NE(fldcmp(&s, a, b), 0);
    ASSERT_EQ(dt_on_opt(IGNORECASE, &task_), S_OKAY);
    EXPECT_EQ(fldcmp(&s, a, b), 0);
    // With case folded the first three letters match and the fourth decides, 'l' before 'p'.
    EXPECT_LT(fldcmp(&s, a, c), 0);
}

// The quarry.ctb file, read at open time from the country-table directory.
class CtCountryFile : public testing::Test {
protected:
    void SetUp() override
    {
        task_ = cttest::new_task();
        ASSERT_EQ(dt_ctbpath(dir_.path().c_str(), &task_), S_OKAY);
    }
    void TearDown() override
    {
        ctbl_free();
        cttest::end_task(&task_);
    }
    // Replaces the country file and reads it afresh, returning ctb_init's status. The old table
    // and the IGNORECASE option, which an "ignorecase" line turns on, are cleared first so that
    // one load does not colour the next.
    int load(const std::string &text)
    {
        vlmtest::write_file(dir_ / "quarry.ctb", text);
        ctbl_free();
        db_global.db_opts &= ~IGNORECASE;
        return ctb_init();
    }
    // Four bytes per character: the output character, two sort characters and the sub-sort. Valid
    // only while a table exists; c is the unsigned code, such as 0xE6.
    const unsigned char *entry(int c) const { return db_global.country_tbl + 4 * c; }
    vlmtest::TempDir dir_;
    DB_TASK task_{};
};

TEST_F(CtCountryFile, ChangesCollationOrder)
{
    // The first line ends in CR LF and the second in LF; both forms are accepted.
    ASSERT_EQ(load("z,Z,0,a\r\n\xE6,\xE6,5,ae\n"), S_OKAY);
    ASSERT_TRUE(db_global.ctbl_activ);
    EXPECT_EQ(entry('z')[0], 'Z');
    EXPECT_EQ(entry('z')[1], 'a');
    EXPECT_EQ(entry(0xE6)[1], 'a');
    EXPECT_EQ(entry(0xE6)[2], 'e');
    EXPECT_EQ(entry(0xE6)[3], 5);
    FIELD_ENTRY s = fld(CHARACTER, 4, {4});
    char a[4] = "zz", b[4] = "ab";
    EXPECT_LT(fldcmp(&s, a, b), 0) << "z now sorts with a";
    ctbl_free();
    EXPECT_GT(fldcmp(&s, a, b), 0) << "byte order without a table";
}

TEST_F(CtCountryFile, LineRules)
{
    // A missing file is not an error and makes no table.
    EXPECT_EQ(ctb_init(), S_OKAY);
    EXPECT_FALSE(db_global.ctbl_activ);
    // An empty first line ends the reading.
    ASSERT_EQ(load("\nz,Z,0,a\n"), S_OKAY);
    EXPECT_FALSE(db_global.ctbl_activ);
    // A line of more than 19 characters continues as a line of its own.
    ASSERT_EQ(load("q,Q,1,b" + std::string(12, ' ') + "r,R,2,c\n"), S_OKAY);
    // The 7 characters of the first entry and 12 spaces make exactly 19, so the next piece starts
    // at "r,R,2,c".
    EXPECT_EQ(entry('q')[1], 'b');
    EXPECT_EQ(entry('r')[1], 'c');
    EXPECT_EQ(entry('r')[3], 2);
    // 0xFF ends a line as LF does; the sub-sort keeps its low byte.
    ASSERT_EQ(load(std::string("s,S,258,d\xFFt,T,3,e\n")), S_OKAY);
    // 258 is 0x102, whose low byte is 2.
    EXPECT_EQ(entry('s')[3], 2);
    EXPECT_EQ(entry('t')[1], 'e');
    // ignorecase, then a line for 'b': the line wins; the other order folds 'b'.
    ASSERT_EQ(load("ignorecase\nb,b,0,x\n"), S_OKAY);
    EXPECT_EQ(entry('b')[1], 'x');
    // No line names 'c', so its upper-case sort character comes from ignorecase alone.
    EXPECT_EQ(entry('c')[1], 'C');
    EXPECT_TRUE(db_global.db_opts & IGNORECASE);
    ASSERT_EQ(load("b,b,0,x\nignorecase\n"), S_OKAY);
    EXPECT_EQ(entry('b')[1], 'B');
    // A sort string of three characters, or a line missing values, is refused;
    // earlier lines stay applied.
    CaptureStderr();
    EXPECT_EQ(load("u,U,0,k\nv,V,0,abc\n"), S_INVSORT);
    // This line stops after the sub-sort, with no sort string.
    EXPECT_EQ(load("w,W,0\n"), S_INVSORT);
    EXPECT_NE(GetCapturedStderr().find("QXDBM0391E"), std::string::npos);
}

TEST_F(CtCountryFile, ReadAtOpenChangesKeyOrderOfStrings)
{
    // The file has to exist before open_dbs, because the open is what reads it.
    vlmtest::write_file(dir_ / "quarry.ctb", "ignorecase\n");
    cttest::make_dict(dir_.path(), "cdb", "database cdb 256\nfile c.d data\nrecord r c.d\nfield n char[8]\n");
    ASSERT_EQ(dt_dbwdir(dir_.path().c_str(), &task_), S_OKAY);
    ASSERT_EQ(cttest::open_dbs("cdb", &task_), S_OKAY);
    EXPECT_TRUE(db_global.db_opts & IGNORECASE);
    // Refers into the open database's field table, so it must not be used after close_dbs.
    const FIELD_ENTRY &n = db_global.field_table[0];
    char a[8] = "ABC", b[8] = "abc";
    EXPECT_EQ(fldcmp(&n, a, b), 0);
    // Closed here and not left to TearDown, whose own ctbl_free would hide whether the close drops
    // the table.
    cttest::close_dbs(&task_);
    EXPECT_FALSE(db_global.ctbl_activ);
}

} // namespace
