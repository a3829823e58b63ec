// Settings from the environment, path lists, and dictionary and file names.
#include "tests/runtime/ct/ct_test_util.h"

using cttest::EnvGuard;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// The tests of initenv put this list in place before their own EnvGuard, so settings of the
// machine that runs them cannot change the result. A null value stands for a variable that is not
// set.
const std::initializer_list<std::pair<const char *, const char *>> kClean = {
    {"DBDPATH", nullptr}, {"DBFPATH", nullptr}, {"DBWDIR", nullptr}, {"CTBPATH", nullptr},
    {"DBUSERID", nullptr}, {"DBLOG", nullptr}, {"DBTAF", nullptr}, {"LATCHD", nullptr}};

TEST(CtEnv, TakesEveryVariable)
{
    EnvGuard clean(kClean);
    EnvGuard env({{"DBDPATH", "d1;d2"}, {"DBFPATH", "f1;f2;"}, {"DBWDIR", "db"}, {"CTBPATH", "c:"},
                  {"DBUSERID", "user_7"}, {"DBLOG", "logs/"}, {"DBTAF", "/var/tmp/"}, {"LATCHD", "lm"}});
    cttest::OwnTask t;
    // initenv takes no task argument and fills the current task, so t has to be entered before it.
    ASSERT_EQ(db_enter(-2, t), S_OKAY);
    ASSERT_EQ(initenv(), S_OKAY);
    EXPECT_STREQ(db_global.dbdpath, "d1;d2");
    EXPECT_STREQ(db_global.dbfpath, "f1;f2;");
    // The working directory gets the '/' it lacks, but CTBPATH is kept as given: "c:" stays "c:"
    // here, while the same text passed to dt_ctbpath becomes "c:/" in the next test.
    EXPECT_STREQ(db_global.dbwdir, "db/");
    EXPECT_STREQ(db_global.ctbpath, "c:");
    EXPECT_STREQ(db_global.dbuserid, "user_7");
    EXPECT_STREQ(db_global.dblog, "logs/");
    // DBTAF ends in '/', so it is taken as a directory and gives three names, one for each default
    // file name.
    EXPECT_STREQ(db_global.dbtaf, "/var/tmp/quarry.taf");
    EXPECT_STREQ(db_global.dbtjf, "/var/tmp/quarry.tjf");
    EXPECT_STREQ(db_global.dbtcf, "/var/tmp/quarry.tcf");
    EXPECT_STREQ(db_global.dblmfile, "lm");
}

TEST(CtEnv, DefaultsAndCallsWin)
{
    EnvGuard clean(kClean);
    EnvGuard env({{"DBWDIR", "other"}, {"CTBPATH", "envctb"}});
    cttest::OwnTask t;
    // These calls come before initenv, which must leave alone what they have set: "other" and
    // "envctb" from the environment lose.
    ASSERT_EQ(dt_dbwdir("db", t), S_OKAY);
    ASSERT_EQ(dt_ctbpath("c:", t), S_OKAY);
    ASSERT_EQ(dt_dbdpath("dd", t), S_OKAY);
    // With 0 here a missing DBUSERID is no error and the id becomes "quarry"; with 1 the same
    // environment gives S_USERID, as the third row of Refusals shows.
    db_global.db_lockmgr = 0;
    ASSERT_EQ(initenv(), S_OKAY);
    EXPECT_STREQ(db_global.dbwdir, "db/");
    EXPECT_STREQ(db_global.ctbpath, "c:/");
    EXPECT_STREQ(db_global.dbdpath, "dd");
    EXPECT_STREQ(db_global.dbuserid, "quarry");
    EXPECT_STREQ(db_global.dbtaf, "quarry.taf");
    EXPECT_STREQ(db_global.dbtjf, "quarry.tjf");
    EXPECT_STREQ(db_global.dbtcf, "quarry.tcf");
    EXPECT_STREQ(db_global.dblmfile, "latchd");
    EXPECT_STREQ(db_global.dblog, "");
}

TEST(CtEnv, Refusals)
{
    EnvGuard clean(kClean);
    // The rows differ in the rule they break. The '-' and the two-byte UTF-8 letter give the same
    // status under different message numbers, and "/var/tmp" is refused only for its missing last
    // '/', since "/var/tmp/" is accepted above.
    struct Case {
        const char *var, *value;
        int lockmgr;
        int code;
        const char *msg;
    } cases[] = {
        {"DBUSERID", "a-b", 0, S_BADUSERID, "QXDBM0477E"},
        {"DBUSERID", "caf\xc3\xa9", 0, S_BADUSERID, "QXDBM0478E"},
        {"DBUSERID", nullptr, 1, S_USERID, "QXDBM0476E"},
        {"DBTAF", "/var/tmp", 0, S_NAMELEN, "QXDBM0480E"},
    };
    for (const Case &c : cases) {
        // This guard lives for one pass of the loop, so the next row starts again from the clean
        // environment.
        EnvGuard env({{c.var, c.value}});
        cttest::OwnTask t;
        ASSERT_EQ(db_enter(-2, t), S_OKAY);
        db_global.db_lockmgr = c.lockmgr;
        // Googletest allows one stderr capture at a time, so each row must collect its own before
        // the next begins.
        CaptureStderr();
        EXPECT_EQ(initenv(), c.code) << c.var;
        EXPECT_NE(GetCapturedStderr().find(c.msg), std::string::npos) << c.var;
    }
    std::string longpath(1100, 'x');
    EnvGuard env({{"DBWDIR", longpath.c_str()}});
    cttest::OwnTask t;
    db_enter(-2, t);
    CaptureStderr();
    EXPECT_EQ(initenv(), S_NAMELEN);
    EXPECT_NE(GetCapturedStderr().find("QXDBM0474E"), std::string::npos);
}

TEST(CtEnv, SettingCallsCheckLengthAndOpenState)
{
    cttest::OwnTask t;
    // The limits count the '/' that has to be added: 1024 characters without one would need 1025.
    std::string p1021(1021, 'p'), w1024(1024, 'w'), c1024(1024, 'c');
    CaptureStderr();
    EXPECT_EQ(dt_dbdpath(p1021.c_str(), t), S_NAMELEN);
    EXPECT_EQ(dt_dbwdir(w1024.c_str(), t), S_NAMELEN);
    EXPECT_EQ(dt_ctbpath(c1024.c_str(), t), S_NAMELEN); // still needs its '/'
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("QXDBM0164E"), std::string::npos);
    EXPECT_NE(err.find("QXDBM0166E"), std::string::npos);
    EXPECT_NE(err.find("QXDBM0353E"), std::string::npos);
    // The length is still 1024, but the path now ends in '/', so nothing is added and it fits.
    c1024.back() = '/';
    EXPECT_EQ(dt_ctbpath(c1024.c_str(), t), S_OKAY);
    // The open state is set by hand, without a database. "x" is short enough for all three calls,
    // so only that state can refuse it. It goes back to 0 before the task ends.
    db_global.dbopen = 2;
    CaptureStderr();
    EXPECT_EQ(dt_dbwdir("x", t), S_DBOPEN);
    EXPECT_EQ(dt_dbdpath("x", t), S_DBOPEN);
    EXPECT_EQ(dt_ctbpath("x", t), S_DBOPEN);
    err = GetCapturedStderr();
    EXPECT_NE(err.find("QXDBM0165E"), std::string::npos);
    EXPECT_NE(err.find("QXDBM0163E"), std::string::npos);
    EXPECT_NE(err.find("QXDBM0352E"), std::string::npos);
    db_global.dbopen = 0;
}

TEST(CtEnv, PathListElements)
{
    // An index past an unterminated list gives its last element ("a;b", 2 gives "b/"), whereas a
    // closing ';' ends the list ("a;b;", 2 gives null). An empty element in the middle is null but
    // keeps its place, so "c" in "a;;c" is still number 2.
    struct Case {
        const char *list;
        int n;
        const char *expect; // null: no element
    } cases[] = {
        {"a;b", 0, "a/"}, {"a;b", 1, "b/"}, {"a;b", 2, "b/"},  {"a;b;", 1, "b/"},
        {"a;b;", 2, nullptr}, {"", 0, nullptr}, {"x/", 0, "x/"}, {"a;;c", 1, nullptr},
        {"a;;c", 2, "c/"},
    };
    for (const Case &c : cases) {
        char *e = get_element(c.list, c.n);
        if (c.expect)
            EXPECT_STREQ(e, c.expect) << c.list << " " << c.n;
        else
            EXPECT_EQ(e, nullptr) << c.list << " " << c.n;
    }
    EXPECT_EQ(get_element(nullptr, 0), nullptr);
}

TEST(CtEnv, DictionaryAndFileNames)
{
    cttest::OwnTask t;
    db_enter(-2, t);
    char out[FILENMLEN], el[FILENMLEN + 2];
    // No working directory is set yet, so the name only gains ".dbd". After dt_dbwdir below, "db/"
    // is put before every result, even before a name that starts with '/'.
    ASSERT_EQ(con_dbd(out, "view_db", nullptr), S_OKAY);
    EXPECT_STREQ(out, "view_db.dbd");
    std::strcpy(el, "dicts");
    ASSERT_EQ(con_dbd(out, "view_db", el), S_OKAY);
    EXPECT_STREQ(out, "dicts/view_db.dbd");
    ASSERT_EQ(dt_dbwdir("db", t), S_OKAY);
    ASSERT_EQ(con_dbd(out, "view_db", nullptr), S_OKAY);
    EXPECT_STREQ(out, "db/view_db.dbd");
    ASSERT_EQ(con_dbd(out, "/x/y", nullptr), S_OKAY);
    EXPECT_STREQ(out, "db//x/y.dbd");

    // Files: the database's directory, then the file-path element, then the working directory.
    ASSERT_EQ(con_dbf(out, "v.d01", "dir/name", nullptr), S_OKAY);
    EXPECT_STREQ(out, "db/dir/v.d01");
    // Only the directory part of the third argument counts, and ':' ends it as '/' does:
    // "dir:name" gives "dir:".
    ASSERT_EQ(con_dbf(out, "v.d01", "dir:name", nullptr), S_OKAY);
    EXPECT_STREQ(out, "db/dir:v.d01");
    std::strcpy(el, "fp");
    ASSERT_EQ(con_dbf(out, "v.d01", "name", el), S_OKAY);
    EXPECT_STREQ(out, "db/fp/v.d01");
    std::strcpy(el, "fp/");
    // A directory in the third argument wins over the path element "fp/"; in the call after this
    // one, a directory in the file name itself wins over both.
    ASSERT_EQ(con_dbf(out, "v.d01", "/abs/name", el), S_OKAY);
    EXPECT_STREQ(out, "db//abs/v.d01");
    ASSERT_EQ(con_dbf(out, "/f/v.d01", "dir/name", el), S_OKAY);
    EXPECT_STREQ(out, "db//f/v.d01");

    // "e/" with 1020 characters and ".dbd" makes 1026, before "db/" is counted. The second refusal
    // reaches 1026 with "db/": 3 + 1019 + 4.
    std::string longname(1020, 'n');
    std::strcpy(el, "e");
    EXPECT_EQ(con_dbd(out, longname.c_str(), el), S_NAMELEN);
    CaptureStderr();
    EXPECT_EQ(con_dbd(out, std::string(1019, 'n').c_str(), nullptr), S_NAMELEN);
    EXPECT_NE(GetCapturedStderr().find("QXDBM0350E"), std::string::npos);

    char nm[FILENMLEN] = "quarry.log";
    ASSERT_EQ(prefix_dbwdir(nm), S_OKAY);
    EXPECT_STREQ(nm, "db/quarry.log");
    EXPECT_STREQ(strip_dbwdir(nm), "quarry.log");
    char small[4];
    // Four bytes hold "abc" and its terminator. "abcd" needs five, so the copy reports failure and
    // leaves the earlier text in place.
    EXPECT_EQ(vpathcpy(small, "abc", sizeof small), 0);
    EXPECT_NE(vpathcpy(small, "abcd", sizeof small), 0);
    EXPECT_STREQ(small, "abc");
}

TEST(CtEnvDeathTest, StripOutsideWorkingDirectoryAborts)
{
    // The statement runs in a child process, so neither the abort nor the task made there touches
    // the other tests.
    EXPECT_DEATH(
        {
            cttest::OwnTask t;
            (void)dt_dbwdir("db", t); // the strip below is what must die
            strip_dbwdir("elsewhere/x");
        },
        "QXDBM0351E");
}

TEST(CtEnv, RenameList)
{
    vlmtest::TempDir dir;
    std::string d = dir.path();
    cttest::make_dict(d, "rdb", "database rdb 512\nfile rdb.d01 data\nfile rdb.k01 key\n"
                                "record r rdb.d01\nfield id int unique rdb.k01\n");
    cttest::OwnTask t;
    ASSERT_EQ(dt_dbwdir(d.c_str(), t), S_OKAY);
    // Files are numbered from 0 in the order of the dictionary, so 1 is rdb.k01. The new name is
    // completed with the working directory at the open, just like an unchanged one.
    ASSERT_EQ(dt_renfile("rdb", 1, "keys.new", t), S_OKAY);
    ASSERT_EQ(dt_renfile("rdb", 1, "keys.k", t), S_OKAY); // replaces the first
    // An entry for a database that is not being opened does not disturb the open of "rdb".
    ASSERT_EQ(dt_renfile("other", 0, "o", t), S_OKAY);
    ASSERT_EQ(cttest::open_dbs("rdb", t), S_OKAY);
    EXPECT_EQ(std::string(db_global.file_table[0].ft_name), d + "/rdb.d01");
    EXPECT_EQ(std::string(db_global.file_table[1].ft_name), d + "/keys.k");
    // Refused while open, without a report and with the status kept.
    EXPECT_EQ(dt_renfile("rdb", 0, "x", t), S_DBOPEN);
    EXPECT_EQ(db_status, S_OKAY);
    cttest::close_dbs(t);

    // The list accepts any such number; that "rdb" has only files 0 and 1 is noticed when it is
    // opened.
    ASSERT_EQ(dt_renfile("rdb", 7, "bad", t), S_OKAY);
    CaptureStderr();
    EXPECT_EQ(cttest::open_dbs("rdb", t), S_RENAME);
    EXPECT_NE(GetCapturedStderr().find("QXDBM0317E"), std::string::npos);
    ASSERT_EQ(dt_renclean(t), S_OKAY);
    EXPECT_EQ(db_global.ren_list.head, nullptr);
}

} // namespace
