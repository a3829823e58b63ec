// lensexport_11 and lensexport_10 run as the server runs them: the schemas
// each accepts and refuses, the command line, and the dumps of databases of
// schemas 11 and 10; and all three dumpers on a damaged page.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "lib/ks/cred/credutl.h"
#include "lib/view/server/db/tessel_schema_11.h"
#include "tests/view/server/dump_fixture.h"

using namespace dumptest;
namespace fs = std::filesystem;

namespace {

std::string program(const std::string &name) { return vlmtest::program_path(name); }

// The blank comes first in U, O and counted, so a dump line is built by joining its fields without
// separators.
std::string U(uint32_t n) { return " " + id_text(uuid_n(n)); }
std::string O(uint32_t n) { return " " + id_text(oid_n(n)); }
// The length goes before the text: "sub" becomes " 3:sub" and an empty text " 0:". This lets a
// text hold blanks, colons or newlines, as several fixture names do.
std::string counted(const std::string &s) { return " " + std::to_string(s.size()) + ":" + s; }
const std::string NULL_UUID = " " + id_text(TBS_UUID_NULL);
const std::string NULL_OID = " " + id_text(TBS_OID_NULL);
// The name of the fixture's scope 40, as long as a scope name may be.
const std::string LONGEST_SCOPE = "my scope: a" + std::string(1012, 'm');

// What a dump of the fixture writer's database of schema 11 or 10 holds
// after its Ver line, written out from the fixture's content (not from a
// dumper's output), so a slip in either shows.
std::string fixture_lines(int schema)
{
    std::string d;
    d += "Vob" + U(1) + counted("host a:/vobs/with:colon\nand blank") + " 1 0\n";
    d += "Vob" + U(2) + counted("host b:" + std::string(300, 'v')) + " 0 1\n";
    // The fixture writer runs as the same user as this test, so owner and group are worked out
    // from the process's own ids; a constant text would match on one account only.
    const std::string me = " " + sid_text(credutl_uid_to_sid((int)getuid())) + " " +
                           sid_text(credutl_gid_to_sid((int)getgid()));
    // Four pairs with their first numbers in hex: 64, c8, 12c and 190 are 100, 200, 300 and 400.
    // Different values in each place reveal times written in the wrong order.
    const std::string times = " 64 1 c8 2 12c 3 190 4";
    // The directories' sizes are those the view database layer keeps as
    // names are entered.
    d += "Inode" + U(1) + O(1) + " 2 2 1ed" + me + " 15b" + times + counted("") + "\n";
    d += "Inode" + U(1) + O(2) + " 13 2 1ed" + me + " 87" + times + counted("") + "\n";
    // The size is hex 140000000, which is 5 GiB, so a dumper that kept 32 bits would write
    // 40000000 here. The owner and group are the large test SIDs, not those of the running user.
    d += "Inode" + U(1) + O(3) + " 13 1 1a4 " + sid_text(big_sid(1)) + " " + sid_text(big_sid(2)) + " 140000000" +
         times + counted("00001/" + std::string(140, 'f')) + "\n";
    d += "Inode" + U(1) + O(4) + " 7 5 1ff" + me + " 17" + times + counted("link target with blanks") + "\n";
    d += "Inode" + U(1) + O(5) + " 15 1 1a4" + me + " a" + times + counted("00001/five") + "\n";
    d += "Inode" + U(1) + O(6) + " 15 1 1a4" + me + " 14" + times + counted("") + "\n";
    const std::string root = U(1) + O(1);
    d += "Name" + root + counted("sub dir") + O(2) + " 0 0\n";
    d += "Name" + root + counted("new\nline") + O(3) + " 0 0\n";
    d += "Name" + root + counted("colon:name") + O(4) + " 0 0\n";
    d += "Name" + root + counted(std::string(100, 'n')) + O(5) + " 0 0\n";
    // A name without an object: it has the null oid and ends in 1 1, where the names with an
    // object end in 0 0.
    d += "Name" + root + counted("gone me") + NULL_OID + " 1 1\n";
    d += "Name" + U(1) + O(2) + counted("d o") + O(6) + " 0 0\n";
    // The record "sub" comes before "parent", which refers to its object O(6); the order of these
    // two lines is part of what is compared.
    d += "Cr 2" + counted("sub") + " 1" + U(1) + O(6) + " 0 0\n";
    d += "Cr 1" + counted("parent") + " 1" + U(1) + O(5) + " 1" + O(6) + " 1" + U(2) + "\n";
    d += "FreezeState 1 5\n";
    const std::string link = U(2) + O(50) + O(51);
    const std::string no_link = NULL_UUID + NULL_OID + NULL_OID;
    const std::string item2 = counted(std::string(200, 'i'));
    // Schema 10 ends here: it has no FreezeGN or LoadScope lines, and its objects are Wso lines,
    // without the scope id after the item name and without the last number of an ExtWso line.
    if (schema == 10) {
        // The size is hex 123456789, above 4 GiB. The schema 11 line for the same object holds
        // 23456789, its low 32 bits, so the two branches cannot share this text. The fffffff9
        // further on is -7 written as 32 bits.
        d += "Wso" + U(1) + O(101) + counted(std::string(300, 'p')) + O(201) + O(301) + counted("item one") + link +
             " 123456789 1 3e8 7 9 fffffff9 3\n";
        d += "Wso" + U(1) + O(102) + counted("top dir") + O(202) + O(302) + item2 + no_link +
             " 0 1 3e8 7 0 fffffff9 3\n";
        return d;
    }
    d += "FreezeGN 3 3e8 2 1\n";
    d += "LoadScope " + id_text(AUTOMATIC_LOAD_SCOPE_OID) + counted("Automatic") + NULL_UUID + " 0 1\n";
    d += "LoadScope " + id_text(OVERRIDE_HIDDEN_LOAD_SCOPE_OID) + counted("Override-Hidden") + NULL_UUID + " 0 1\n";
    // The name is 11 characters and 1012 more, so its count is written as 1023.
    // DamagedSchema11ScopeLengthIsPassedOver finds this scope again by that length.
    d += "LoadScope" + O(40) + counted(LONGEST_SCOPE) + U(41) + " 7 3\n";
    d += "LoadScope" + O(42) + counted(std::string(300, 's')) + NULL_UUID + " 0 1\n";
    d += "ExtWso" + U(1) + O(101) + counted(std::string(300, 'p')) + O(201) + O(301) + counted("item one") + O(40) +
         link + " 23456789 1 3e8 7 9 fffffff9 3 4\n";
    // The second object is in the Automatic scope and has no link, so the null replica and two
    // null oids take the link's place; the number of fields stays the same.
    d += "ExtWso" + U(1) + O(102) + counted("top dir") + O(202) + O(302) + item2 + " " +
         id_text(AUTOMATIC_LOAD_SCOPE_OID) + no_link + " 0 1 3e8 7 0 fffffff9 3 4\n";
    return d;
}

// Splits a dump's first line (the Ver line) from the rest.
std::pair<std::string, std::string> ver_and_rest(const std::string &dump)
{
    // The newline stays with the first part, so tests compare the whole Ver line. With no newline
    // at all, npos + 1 wraps to 0: the first part is empty and the rest is the entire text.
    size_t nl = dump.find('\n');
    return {dump.substr(0, nl + 1), dump.substr(nl + 1)};
}

// Adds to DumpTest what the older schemas need. create_db makes schema 12 only, so a separate
// program writes the older databases into the view directory; after that each dumper runs on them
// as a process of its own.
class OldDumpTest : public DumpTest {
protected:
    // The fixture writer's database of the schema in the view directory.
    void write_fixture(int schema)
    {
        // The writer takes the schema number as text and the view directory as its target. The
        // content is the one fixture_lines spells out, so a change to the writer's data needs the
        // same change there.
        vlmtest::RunResult r =
            vlmtest::run_program({vlmtest::tool_path("viewdbfix"), "-s", std::to_string(schema), view_.path()});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    vlmtest::RunResult dump_with(const std::string &name, const std::vector<std::string> &env = {})
    {
        // env holds settings such as VLM_TEST_DUMP_SPLIT_BYTES for this run only; left out, the
        // dump is not told to split.
        return vlmtest::run_program({program(name), view_.path()}, env);
    }
    // Every file of the last dump, in order.
    std::vector<std::string> dump_files()
    {
        std::vector<std::string> files;
        // File 0 has no number in its name and the later ones end in .1, .2 and so on. The first
        // name not found ends the list, so a gap in the numbers shows up as too few files.
        for (int n = 0;; ++n) {
            std::string name = n == 0 ? "view_db.dump_file" : "view_db.dump_file." + std::to_string(n);
            if (access(path(name).c_str(), F_OK) != 0)
                return files;
            files.push_back(vlmtest::read_file(path(name)));
        }
    }
};

TEST_F(OldDumpTest, Schema11GoldenDump)
{
    write_fixture(11);
    // The dumper writes its own start time, which cannot be known beforehand. The clock is read on
    // both sides of the run, and the time in the Ver line must lie between the two.
    uint32_t before = (uint32_t)time(nullptr);
    vlmtest::RunResult r = dump_with("lensexport_11");
    uint32_t after = (uint32_t)time(nullptr);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "") << "nothing passed over";
    auto [ver, rest] = ver_and_rest(vlmtest::read_file(path("view_db.dump_file")));
    uint32_t start = start_time_of(ver);
    EXPECT_GE(start, before);
    EXPECT_LE(start, after);
    // The start time is taken from this same line, so the comparison checks version 6, file number
    // 0 and the form of the line; the range checks above cover the time itself.
    EXPECT_EQ(ver, "Ver 6 0 " + hex(start) + "\n");
    EXPECT_EQ(rest, fixture_lines(11) + "Eof\n");
    EXPECT_EQ(vlmtest::read_file(path("view_db.state")), "i\n") << "the dumper changes no state";
    EXPECT_EQ(vlmtest::read_file(path("db/view_db_schema_version")), "11");
    // The count file exists only when a record was passed over, so a complete dump must leave
    // none.
    EXPECT_EQ(access(path("view_db.dump_skipped").c_str(), F_OK), -1);
}

// Both programs read schema 10 alike: version 5, the freeze state alone,
// Wso lines; the object over 4 GiB keeps size bits 32 to 55.
TEST_F(OldDumpTest, Schema10GoldenDumpFromBothPrograms)
{
    // Written once for both programs: the second run then also shows that the first left a
    // database that can still be dumped.
    write_fixture(10);
    std::string first;
    for (const char *name : {"lensexport_11", "lensexport_10"}) {
        vlmtest::RunResult r = dump_with(name);
        ASSERT_EQ(r.status, 0) << name << r.err;
        EXPECT_EQ(r.err, "") << name;
        std::string dump = vlmtest::read_file(path("view_db.dump_file"));
        auto [ver, rest] = ver_and_rest(dump);
        EXPECT_EQ(ver, "Ver 5 0 " + hex(start_time_of(ver)) + "\n") << name;
        EXPECT_EQ(rest, fixture_lines(10) + "Eof\n") << name;
        // The first program's dump is kept and the second compared with it. The start time is
        // taken out of both, since the runs may fall in different seconds.
        if (first.empty())
            first = without_start_time(dump);
        else
            EXPECT_EQ(without_start_time(dump), first) << "the two programs write the same";
    }
}

// Split after every line that may split (Vob, Inode, Name, Cr, LoadScope,
// ExtWso, Wso): each continuation starts with the Ver line of its dump
// version, number and the same start time; only the last holds Eof.
TEST_F(OldDumpTest, SplitDumpsKeepTheirVersionInEveryFile)
{
    struct Case {
        int schema;
        const char *program;
        int version;
    };
    for (const Case &c : {Case{11, "lensexport_11", 6}, Case{10, "lensexport_10", 5}}) {
        SCOPED_TRACE(c.program);
        // The second case needs an empty view: the database and .s of the first are removed, and
        // .s is made again as SetUp made it, before the writer runs for the other schema.
        ASSERT_EQ(system(("rm -rf '" + path("db") + "' '" + path(".s") + "'").c_str()), 0);
        ASSERT_EQ(mkdir(path(".s").c_str(), 0777), 0);
        write_fixture(c.schema);
        // A limit of one byte is already passed by the Ver line, so each line after which a split
        // is allowed ends its file.
        vlmtest::RunResult r = dump_with(c.program, {"VLM_TEST_DUMP_SPLIT_BYTES=1"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> files = dump_files();
        const std::string whole = fixture_lines(c.schema) + "Eof\n";
        size_t splitting = 0;
        // Lines are counted by a newline, the keyword and a blank, so "Wso " does not match inside
        // an ExtWso line. The Freeze lines are not in the list: no split follows them, and they
        // share a file with the next line that splits.
        for (const char *k : {"Vob ", "Inode ", "Name ", "Cr ", "LoadScope ", "ExtWso ", "Wso "})
            for (size_t p = whole.find(std::string("\n") + k); p != std::string::npos;
                 p = whole.find(std::string("\n") + k, p + 1))
                ++splitting;
        ++splitting; // the first line, a Vob line
        // The file after the last split holds just Eof, hence the one more. Schema 11 has 2 Vob, 6
        // Inode, 6 Name, 2 Cr, 4 LoadScope and 2 ExtWso lines, 22 in all, so 23 files; schema 10
        // has 18 such lines and 19 files.
        ASSERT_EQ(files.size(), splitting + 1) << "one file after each splitting line";
        // Each later file must repeat the start time of file 0, which marks the files as parts of
        // one dump.
        uint32_t start = start_time_of(files[0]);
        std::string joined;
        for (size_t n = 0; n < files.size(); ++n) {
            auto [ver, rest] = ver_and_rest(files[n]);
            EXPECT_EQ(ver, "Ver " + std::to_string(c.version) + " " + std::to_string(n) + " " + hex(start) + "\n");
            bool last = n + 1 == files.size();
            EXPECT_EQ(rest.find("Eof\n") != std::string::npos, last) << n;
            joined += rest;
        }
        EXPECT_EQ(joined, whole) << "the same lines, in the same order";
        // Written out in full, since the last split leaves nothing but the Ver line and Eof for
        // this file.
        EXPECT_EQ(files.back(), "Ver " + std::to_string(c.version) + " " + std::to_string(files.size() - 1) + " " +
                                    hex(start) + "\nEof\n");
        // dump_files counts whatever numbered files it finds. The first case makes 23 and the
        // second 19, so numbers 19 to 22 left in place could be taken for part of the second dump.
        for (size_t n = 0; n < files.size(); ++n)
            unlink(path(n == 0 ? "view_db.dump_file" : "view_db.dump_file." + std::to_string(n)).c_str());
    }
}

// A schema-11 load scope whose stored name length no text can have is
// damaged: reported, counted and passed over; the rest is dumped.
TEST_F(OldDumpTest, DamagedSchema11ScopeLengthIsPassedOver)
{
    write_fixture(11);
    ASSERT_EQ(db_state_file_open(), 0);
    // The last argument has the open take schema 11 where the tests' own databases are schema 12.
    // The version is checked next, because the records are then read with the db11 layouts.
    ASSERT_EQ(db_open_db(0, 512, db_schema_accept_t{11, 11, 11, -1}), 0);
    EXPECT_EQ(cur_db_schema_version, 11);
    ASSERT_EQ(in_trans(1,
                       [&]() -> tbs_status_t {
                           // records_of collects all addresses before the loop starts. read_rec
                           // moves the database's current record, which a walk still under way
                           // would depend on.
                           for (int32_t dba : viewdbtest::records_of(db11::DB_LOAD_SCOPE)) {
                               auto s = viewdbtest::read_rec<db11::db_load_scope_t>(dba);
                               // The scope is picked by its length of 1023; the others are 9, 15
                               // and 300 characters long.
                               if (s.name_len != LONGEST_SCOPE.size())
                                   continue;
                               // Only the length changes, to 4294967280; the text stays stored. So
                               // "my scope" absent from the dump shows that the record was passed
                               // over, not that its name was gone.
                               s.name_len = 0xFFFFFFF0u;
                               // dt_recwrite names no address: it writes to the current record,
                               // which read_rec has just set to dba. Nothing may move the current
                               // record between the two calls.
                               return dt_recwrite(&s, &view_db_task, VDB) == S_OKAY ? 0 : TBS_ST_LENSD_ERROR;
                           }
                           // Reached when no scope has the length. The status makes in_trans abort
                           // and the assertion fail, so the test cannot go on with an undamaged
                           // database.
                           return TBS_ST_NOT_FOUND;
                       }),
              0);
    // The database is closed before the dumper, another process, opens the same files.
    ASSERT_EQ(db_close_db(), 0);
    vlmtest::RunResult r = dump_with("lensexport_11");
    // One unreadable record does not make the run fail: the status stays 0, and the message and
    // the count file tell that the dump lacks something.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err, "") << "the damaged record is reported";
    EXPECT_EQ(vlmtest::read_file(path("view_db.dump_skipped")), "1\n");
    std::string dump = vlmtest::read_file(path("view_db.dump_file"));
    EXPECT_THAT(dump, testing::Not(testing::HasSubstr("my scope")));
    // The 300-character scope is still there, so passing over one scope does not end the walk
    // through the others.
    EXPECT_THAT(dump, testing::HasSubstr(counted(std::string(300, 's'))));
    EXPECT_THAT(dump, testing::EndsWith("Eof\n"));
}

TEST_F(DumpTest, OlderDumpersBannersAndUsage)
{
    for (const char *name : {"lensexport_11", "lensexport_10"}) {
        // Three spellings in different letter case; each must print a single line that starts with
        // the program's own name and a blank.
        for (const char *arg : {"-Ver", "-VERSION", "-verall"}) {
            vlmtest::RunResult r = vlmtest::run_program({program(name), arg});
            EXPECT_EQ(r.status, 0) << name << " " << arg;
            EXPECT_EQ(r.out.rfind(std::string(name) + " ", 0), 0u) << r.out;
            EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << "one banner";
        }
        // No argument, an option in place of the directory, and one argument too many. Each ends
        // with status 2 and the usage text, which repeats the path the program was started by.
        std::vector<std::vector<std::string>> bad = {
            {program(name)}, {program(name), "-d", view_.path()}, {program(name), view_.path(), "extra"}};
        for (const auto &argv : bad) {
            vlmtest::RunResult r = vlmtest::run_program(argv);
            EXPECT_EQ(r.status, 2) << name;
            EXPECT_THAT(r.err, testing::HasSubstr("usage:" + program(name) + " <view directory>"));
        }
        // The command line is right here but the directory does not exist: the status is 2 again,
        // so the message is what tells this from a usage error.
        vlmtest::RunResult r = vlmtest::run_program({program(name), path("no-such-view")});
        EXPECT_EQ(r.status, 2);
        EXPECT_THAT(r.err, testing::HasSubstr("Unable to open file"));
    }
}

// Each program refuses the schemas it does not read, before writing any dump.
TEST_F(DumpTest, OlderDumpersRefuseOtherSchemas)
{
    // One database made as schema 12 serves all the cases. It is closed first, and then each case
    // sets just the version number before its run.
    create_db();
    ASSERT_EQ(db_close_db(), 0);
    struct Case {
        const char *program;
        int schema;
        const char *text;
        bool warning;
    };
    const Case cases[] = {
        {"lensexport_11", 12, "Wrong DB schema version 12, should be 11", false},
        {"lensexport_11", 9, "Wrong DB schema version 9, should be 11", false},
        {"lensexport_10", 11, "Wrong DB schema version 11, should be 10", false},
        {"lensexport_10", 12, "Wrong DB schema version 12, should be 10", false},
        {"lensexport_10", 9, "Wrong DB schema version 9, should be 10", true},
        {"lensexport_12", 10, "Wrong DB schema version 10, should be 12", false},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(db_set_schema_version(c.schema), 0);
        vlmtest::RunResult r = vlmtest::run_program({program(c.program), view_.path()});
        EXPECT_EQ(r.status, 2) << c.program << " on " << c.schema;
        EXPECT_THAT(r.err, testing::HasSubstr(c.text)) << c.program;
        // Schema 9 given to lensexport_10 is the one case reported as a warning; it still ends
        // with status 2 and without a dump, like the errors.
        EXPECT_THAT(r.err, testing::HasSubstr(c.warning ? "Warning" : "Error")) << c.program << " " << r.err;
        EXPECT_EQ(access(path("view_db.dump_file").c_str(), F_OK), -1) << c.program;
    }
}

} // namespace

namespace {

// The older schemas kept 32-bit config-record offsets: whatever the word
// above them holds, the record is read at the low word.
TEST_F(OldDumpTest, OlderConfigRecordsAreReadAtTheLowOffsetWord)
{
    write_fixture(11);
    ASSERT_EQ(db_state_file_open(), 0);
    // This open accepts schema 11 as well; the config records are then changed through db_cr_t,
    // and the addresses are again collected before any record is read.
    ASSERT_EQ(db_open_db(0, 512, db_schema_accept_t{10, 11, 11, -1}), 0);
    ASSERT_EQ(in_trans(1,
                       [&]() -> tbs_status_t {
                           std::vector<int32_t> crs = viewdbtest::records_of(DB_CR);
                           for (int32_t dba : crs) {
                               auto cr = viewdbtest::read_rec<db_cr_t>(dba);
                               // Just the high word changes. The low word still leads to the
                               // config record, so a reader that joined the two words would look
                               // far beyond it.
                               cr.offset.high = 0xdeadbeef;
                               if (dt_recwrite(&cr, &view_db_task, VDB) != S_OKAY)
                                   return TBS_ST_LENSD_ERROR;
                           }
                           // The fixture has exactly two config records, "sub" and "parent". Any
                           // other number aborts the transaction, so the test cannot pass with a
                           // record left unchanged.
                           return crs.size() == 2 ? 0 : TBS_ST_NOT_FOUND;
                       }),
              0);
    ASSERT_EQ(db_close_db(), 0);
    vlmtest::RunResult r = dump_with("lensexport_11");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The whole dump must equal that of the unchanged fixture, so both config records were read in
    // full from the low word.
    EXPECT_EQ(ver_and_rest(vlmtest::read_file(path("view_db.dump_file"))).second, fixture_lines(11) + "Eof\n");
}

} // namespace

namespace {

// A page of a database file overwritten with 0x01 bytes: every dumper ends
// non-zero well within a generous bound (a run that loops is killed after
// 30 s), with a few lines that name the damaged file and its own name for
// its own failures, leaves the database's files as they were and no dump
// file, and counts what it could not read beside where the dump would be.
struct DamageCase {
    const char *program;
    int schema;
};

class DamagedPage : public OldDumpTest, public testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedPage, DumperEndsNonZeroNamingTheFile)
{
    const DamageCase c = GetParam();
    // Schema 12 is built in this process and must be closed before its files are copied; the older
    // schemas come from the fixture writer, which has ended by then.
    if (c.schema == 12) {
        create_db();
        build_fixture();
        ASSERT_EQ(db_close_db(), 0);
    } else {
        write_fixture(c.schema);
    }
    vlmtest::TempDir keep;
    // Each damage starts from this undamaged copy, so the four do not add up and a failure belongs
    // to one of them alone.
    fs::copy(path("db"), keep / "db", fs::copy_options::recursive);

    constexpr long PAGE = 16384;
    struct Damage {
        const char *what;
        const char *file;
        long offset, length;
    };
    // Page 0 of each file is damaged apart from the first page with records, which starts at byte
    // 16384. Three of the cases overwrite the first 4096 bytes, a quarter of the page; the
    // short-record case overwrites all of it.
    const Damage damages[] = {
        {"page 0 of the long-record file", "view_db.d01", 0, 4096},
        {"the first page of long records", "view_db.d01", PAGE, 4096},
        {"the first page of short records", "view_db.d02", PAGE, PAGE},
        {"page 0 of the short-record file", "view_db.d02", 0, 4096},
    };
    for (const Damage &d : damages) {
        SCOPED_TRACE(std::string(c.program) + " on schema " + std::to_string(c.schema) + ", " + d.what);
        std::error_code ec;
        fs::remove_all(path("db"), ec);
        fs::copy(keep / "db", path("db"), fs::copy_options::recursive);
        unlink(path("view_db.dump_file").c_str());
        {
            // Mode r+ changes bytes in place and keeps the file's length, where w would empty it.
            // The block closes the file before the dumper starts.
            FILE *f = fopen(path("db/" + std::string(d.file)).c_str(), "r+");
            ASSERT_NE(f, nullptr);
            ASSERT_EQ(fseek(f, d.offset, SEEK_SET), 0);
            const std::string ones((size_t)d.length, '\x01');
            ASSERT_EQ(fwrite(ones.data(), 1, ones.size(), f), ones.size());
            ASSERT_EQ(fclose(f), 0);
        }
        // Taken after the damage, so the later comparison sees only what the dumper did. A file
        // that is not in the map counts as size 0, so a new file with content fails as well.
        std::map<std::string, uintmax_t> sizes;
        for (const auto &e : fs::directory_iterator(path("db")))
            sizes[e.path().filename()] = fs::file_size(e.path());

        vlmtest::RunResult r =
            vlmtest::run_program({"/usr/bin/timeout", "-s", "KILL", "30", program(c.program), view_.path()});
        EXPECT_EQ(r.status, 2) << "137 is the bound's kill\n" << r.err.substr(0, 2000);
        // Bounds both streams together, so a dumper that reports the same damaged page over and
        // over fails here.
        EXPECT_LT(r.out.size() + r.err.size(), 4096u) << r.err.substr(0, 2000);
        EXPECT_THAT(r.err, testing::HasSubstr(d.file));
        EXPECT_THAT(r.err, testing::HasSubstr("damaged"));
        EXPECT_THAT(r.err, testing::Not(testing::HasSubstr("unknown error in lensd")));
        if (r.err.find("unknown error") != std::string::npos) {
            EXPECT_THAT(r.err, testing::HasSubstr(std::string("unknown error in ") + c.program));
        }
        for (const auto &e : fs::directory_iterator(path("db")))
            EXPECT_EQ(fs::file_size(e.path()), sizes[e.path().filename()]) << e.path() << " was written";
        // The names are compared by how they start, so numbered files and temporary ones left
        // behind are found too.
        for (const auto &e : fs::directory_iterator(view_.path()))
            EXPECT_NE(e.path().filename().string().rfind("view_db.dump_file", 0), 0u) << e.path() << " is left";
        // At least one, not an exact number: how many records are lost differs with the page and
        // the schema.
        EXPECT_GE(atoi(vlmtest::read_file(path("view_db.dump_skipped")).c_str()), 1) << "the count of unread records";
    }
}

INSTANTIATE_TEST_SUITE_P(Dumpers, DamagedPage,
                         testing::Values(DamageCase{"lensexport_12", 12}, DamageCase{"lensexport_11", 11},
                                         DamageCase{"lensexport_11", 10}, DamageCase{"lensexport_10", 10}),
                         [](const testing::TestParamInfo<DamageCase> &i) {
                             // The first 11 characters, "lensexport_", are cut off, which gives
                             // names such as 11_schema10. Test names must differ and hold just
                             // letters, digits and underscores; program and schema together keep
                             // the two runs of lensexport_11 apart.
                             return std::string(i.param.program).substr(11) + "_schema" +
                                    std::to_string(i.param.schema);
                         });

} // namespace
