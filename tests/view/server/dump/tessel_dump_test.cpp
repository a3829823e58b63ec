// lensexport_12 run as the server runs it, on databases made here: the dump
// of a new database byte for byte, the command line, a round trip through
// db_load_db that dumps the same again, and dumps split into numbered files.
#include <sys/stat.h>
#include <time.h>

#include <fstream>
#include <sstream>

#include "lib/ks/cred/credutl.h"
#include "lib/view/server/db/view_clock.h"
#include "tests/view/server/dump_fixture.h"

using namespace dumptest;
using viewdbtest::oid_n;
using viewdbtest::uuid_n;

namespace {

// Where the last record of a dump file starts (names here hold no keyword
// after a newline).
size_t last_record_start(const std::string &f)
{
    // Stays 0 when no keyword is found. The Ver line and Eof are not in the list, so a file with
    // nothing else also gives 0.
    size_t best = 0;
    for (const char *k : {"\nVob ", "\nInode ", "\nName ", "\nCr ", "\nLoadScope ", "\nExtWso ", "\nFreeze"}) {
        // The last place of each keyword is taken and the largest wins. The position is that of
        // the newline, so the record starts one further; "\nFreeze" has no blank after it and so
        // matches both Freeze lines.
        size_t p = f.rfind(k);
        if (p != std::string::npos && p + 1 > best)
            best = p + 1;
    }
    return best;
}

TEST_F(DumpTest, NewDatabaseGivesItsFreezeRecordsAndEof)
{
    create_db();
    tbs_timeval_t gen_time{};
    // db_init_db stored a time the test cannot foresee, so it is read back in a read transaction
    // while the database is still open and put into the expected FreezeGN line in hex.
    ASSERT_EQ(in_trans(0, [&] { return db_frz_ws_get_gen(nullptr, &gen_time, nullptr); }), 0);
    ASSERT_EQ(db_close_db(), 0);
    uint32_t before = (uint32_t)time(nullptr);
    vlmtest::RunResult r = run_dumper();
    uint32_t after = (uint32_t)time(nullptr);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string dump = vlmtest::read_file(path("view_db.dump_file"));
    uint32_t start = start_time_of(dump);
    EXPECT_GE(start, before);
    EXPECT_LE(start, after);
    // The whole dump is compared, so an extra line, another order or a different blank fails. The
    // number before each scope name is its length: 9 for Automatic, 15 for Override-Hidden.
    EXPECT_EQ(dump, "Ver 7 0 " + hex(start) +
                        "\n"
                        "FreezeState 0 1\n"
                        "FreezeGN 1 " +
                        hex((uint32_t)gen_time.tv_sec) + " " + hex((uint32_t)gen_time.tv_usec) +
                        " 0\n"
                        "LoadScope 7435cff0.95a811e3.0000.00:00:00:00:00:00 9:Automatic "
                        "00000000.00000000.0000.00:00:00:00:00:00 0 1\n"
                        "LoadScope 84e1d1c9.e42111e4.0000.00:00:00:00:00:00 15:Override-Hidden "
                        "00000000.00000000.0000.00:00:00:00:00:00 0 1\n"
                        "Eof\n");
    EXPECT_EQ(vlmtest::read_file(path("view_db.state")), "i\n") << "the dumper changes no state";
    EXPECT_EQ(access(path("view_db.dump_skipped").c_str(), F_OK), -1);
}

TEST_F(DumpTest, BannersUsageAndAnOlderSchema)
{
    for (const char *arg : {"-Ver", "-version", "-VerAll"}) {
        vlmtest::RunResult r = vlmtest::run_program({dumper(), arg});
        EXPECT_EQ(r.status, 0) << arg;
        EXPECT_EQ(r.out.rfind("lensexport_12", 0), 0u) << r.out;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << "one banner";
    }
    // A usage error names what is wrong, then gives the usage.
    const std::pair<std::vector<std::string>, std::string> bad[] = {
        {{dumper()}, "No view storage directory given"},
        {{dumper(), "-d", view_.path()}, "Unknown option -d"},
        {{dumper(), view_.path(), "extra"}, "Unexpected argument after the view storage directory: extra"}};
    for (const auto &[argv, what] : bad) {
        vlmtest::RunResult r = vlmtest::run_program(argv);
        EXPECT_EQ(r.status, 2);
        // The newline after the text makes sure the message ends there, with nothing added to what
        // is wrong.
        EXPECT_THAT(r.err, testing::HasSubstr("Error: " + what + "\n"));
        EXPECT_THAT(r.err, testing::HasSubstr("usage:" + dumper() + " <view directory>"));
    }
    create_db();
    ASSERT_EQ(db_close_db(), 0);
    // The database itself was made as schema 12 and only its version is set to 11, so it is the
    // version that makes the dumper refuse it.
    ASSERT_EQ(db_set_schema_version(11), 0);
    vlmtest::RunResult r = run_dumper();
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, testing::HasSubstr("Wrong DB schema version 11, should be 12"));
    r = vlmtest::run_program({dumper(), path("no-such-view")});
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, testing::HasSubstr("Unable to open file"));
}

TEST_F(DumpTest, RoundTripDumpsTheSameAgain)
{
    create_db();
    build_fixture();
    ASSERT_EQ(db_close_db(), 0);
    vlmtest::RunResult r = run_dumper();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "") << "nothing passed over";
    std::string first = vlmtest::read_file(path("view_db.dump_file"));
    EXPECT_THAT(first, testing::HasSubstr(" 100:" + std::string(100, 'n') + " " + id_text(oid_n(5)) + " 0 0\n"));

    // The fields that need care, byte for byte.
    EXPECT_THAT(first, testing::HasSubstr("Vob " + id_text(uuid_n(1)) + " " + std::to_string(VOB1_NAME.size()) + ":" +
                                          VOB1_NAME + " 1 0\n"));
    // The last Vob line is followed directly by an Inode line, which fixes the order of the two
    // kinds of record.
    EXPECT_THAT(first, testing::HasSubstr(" 0 1\nInode"));
    EXPECT_THAT(first, testing::HasSubstr(" " + sid_text(big_sid(1)) + " " + sid_text(big_sid(2)) + " 140000000 "));
    EXPECT_THAT(first, testing::HasSubstr(" 8:new\nline " + id_text(oid_n(3)) + " 0 0\n"));
    EXPECT_THAT(first, testing::HasSubstr(" 7:gone me " + id_text(TBS_OID_NULL) + " 1 1\n"));
    // The parent's line names oid_n(6), the object of "sub". Both lines are looked up whole, and
    // their positions are then compared.
    size_t sub = first.find("Cr 2 3:sub 1 " + id_text(uuid_n(1)) + " " + id_text(oid_n(6)) + " 0 0\n");
    size_t parent = first.find("Cr 1 6:parent 1 " + id_text(uuid_n(1)) + " " + id_text(oid_n(5)) + " 1 " +
                               id_text(oid_n(6)) + " 1 " + id_text(uuid_n(2)) + "\n");
    ASSERT_NE(sub, std::string::npos) << first;
    ASSERT_NE(parent, std::string::npos) << first;
    EXPECT_LT(sub, parent) << "a config record follows those of its sub-objects";
    EXPECT_THAT(first, testing::HasSubstr("FreezeState 1 5\nFreezeGN 3 3e8 2 1\n"));

    reload();
    r = run_dumper();
    ASSERT_EQ(r.status, 0) << r.err;
    std::string second = vlmtest::read_file(path("view_db.dump_file"));
    // The second dump comes from a database loaded from the first, so a field lost or changed on
    // the way shows as a difference. Only the start time may differ.
    EXPECT_EQ(without_start_time(second), without_start_time(first));
}

TEST_F(DumpTest, RecordsPassedOverKeepTheOldDatabase)
{
    create_db();
    build_fixture();
    // Damage one name: its text's chain goes.
    ASSERT_EQ(in_trans(1,
                       [&]() -> tbs_status_t {
                           for (int32_t dba : viewdbtest::records_of(DB_DIR_ENT)) {
                               db_dir_ent_t ent = viewdbtest::read_rec<db_dir_ent_t>(dba);
                               // The fixture's one name of 100 characters is chosen by its length.
                               // Its text is deleted while the entry stays and still points to it,
                               // so the dumper meets a name it cannot read.
                               if (ent.name_len == 100)
                                   return db_bytes_delete(ent.bytes_dba);
                           }
                           return TBS_ST_NOT_FOUND;
                       }),
              0);
    ASSERT_EQ(db_close_db(), 0);
    vlmtest::RunResult r = run_dumper();
    EXPECT_EQ(r.status, 0) << "the rest is dumped";
    EXPECT_NE(r.err, "") << "the damaged record is reported";
    EXPECT_EQ(vlmtest::read_file(path("view_db.dump_skipped")), "1\n");
    EXPECT_THAT(vlmtest::read_file(path("view_db.dump_file")), testing::Not(testing::HasSubstr(std::string(100, 'n'))));

    // The dump step tells its caller, so the moved database is not removed.
    ASSERT_EQ(db_state_file_open(), 0);
    // The state is set to recovery before db_dump_db is called, which itself leaves the state at
    // d; the load further down starts from there.
    ASSERT_EQ(db_state_change(db_state_t::recovery), 0);
    char moved[1024];
    tbs_status_t st = 0;
    std::string err = vlmtest::stderr_of([&] { st = db_dump_db(moved, sizeof moved); });
    // This status is neither 0 nor a failure: a dump was made, but records are not in it. The
    // caller can tell from it that the old database, now db.dumped, still holds something the dump
    // lacks.
    EXPECT_EQ(st, TBS_ST_OK_WITH_EXCEPTION) << err;
    EXPECT_STREQ(moved, "db.dumped");
    EXPECT_EQ(vlmtest::read_file(path("view_db.state")), "d\n");
    // What was dumped loads; the next dump, passing over nothing, leaves no count.
    tbs_status_t loaded = 0;
    err = vlmtest::stderr_of([&] { loaded = db_load_db(); });
    ASSERT_EQ(loaded, 0) << err;
    ASSERT_EQ(db_close_db(), 0);
    ASSERT_EQ(run_dumper().status, 0);
    // The earlier run left a count of 1. It must be gone now, or this complete dump would look
    // like one with a record passed over.
    EXPECT_EQ(access(path("view_db.dump_skipped").c_str(), F_OK), -1);
}

TEST_F(DumpTest, SplitDumpSpansNumberedFilesAndLoadsBack)
{
    create_db();
    build_fixture();
    ASSERT_EQ(db_close_db(), 0);
    ASSERT_EQ(run_dumper().status, 0);
    // The unsplit dump is kept as the reference, both for the joined split files and for the dump
    // made after the reload.
    std::string whole = vlmtest::read_file(path("view_db.dump_file"));

    const long split = 700;
    vlmtest::RunResult r = run_dumper({"VLM_TEST_DUMP_SPLIT_BYTES=" + std::to_string(split)});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> files;
    for (int n = 0;; ++n) {
        std::string name = n == 0 ? "view_db.dump_file" : "view_db.dump_file." + std::to_string(n);
        if (access(path(name).c_str(), F_OK) != 0)
            break;
        files.push_back(vlmtest::read_file(path(name)));
        struct stat st {};
        ASSERT_EQ(0, stat(path(name).c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 07777) << name << ": every private name is in it";
    }
    // With at least three files there is a first, a middle and a last one, so the checks below
    // cover a continuation that is itself split again.
    ASSERT_GE(files.size(), 3u);
    uint32_t start = start_time_of(files[0]);
    std::string joined;
    for (size_t n = 0; n < files.size(); ++n) {
        const std::string &f = files[n];
        std::string ver = "Ver 7 " + std::to_string(n) + " " + hex(start) + "\n";
        ASSERT_EQ(f.rfind(ver, 0), 0u) << "file " << n << " starts with its Ver line";
        bool last = n + 1 == files.size();
        // The size is checked first, since f.size() - 4 would wrap for a shorter file and compare
        // would throw.
        EXPECT_EQ(f.size() >= 4 && f.compare(f.size() - 4, 4, "Eof\n") == 0, last) << n;
        if (!last) {
            // Split after the first line that brought the file to the size.
            EXPECT_GE((long)f.size(), split);
            // Together with the check above this fixes the place of the split. If a file has 650
            // bytes and a line of 100 follows, it ends at 750 with its last record starting at
            // 650; a further line would start at 750 and fail.
            EXPECT_LT((long)last_record_start(f), split) << "file " << n;
        }
        joined += f.substr(ver.size());
    }
    EXPECT_EQ(joined, whole.substr(whole.find('\n') + 1)) << "the same lines, in the same order";

    // What a stopped dumper left under the temporary names goes; only the
    // files of a whole dump get the dump's names.
    vlmtest::write_file(path("view_db.dump_file.tmp"), "Ver 7 0 1\n");
    // The left file gets a mode other than 0600 on purpose: if the dumper wrote into it instead of
    // making a new one, 0644 would show on the finished dump.
    ASSERT_EQ(0, chmod(path("view_db.dump_file.tmp").c_str(), 0644));
    vlmtest::write_file(path("view_db.dump_file.1.tmp"), "Ver 7 1 1\n");
    vlmtest::write_file(path("view_db.dump_file.2.tmp"), "Ver 7 2 1\n");
    r = run_dumper({"VLM_TEST_DUMP_SPLIT_BYTES=" + std::to_string(split)});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *stale : {"view_db.dump_file.tmp", "view_db.dump_file.1.tmp", "view_db.dump_file.2.tmp"})
        EXPECT_EQ(access(path(stale).c_str(), F_OK), -1) << stale;
    // The split size is the same as in the first run, so file 0 must hold the same lines, with
    // nothing of the stale text in it.
    EXPECT_EQ(without_start_time(vlmtest::read_file(path("view_db.dump_file"))), without_start_time(files[0]));
    struct stat st {};
    ASSERT_EQ(0, stat(path("view_db.dump_file").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777) << "not the mode a file left under its name had";

    reload();
    for (size_t n = 0; n < files.size(); ++n)
        EXPECT_EQ(access(path(n == 0 ? "view_db.dump_file" : "view_db.dump_file." + std::to_string(n)).c_str(), F_OK),
                  -1)
            << "removed after the load";
    // Dumped without a split size this time, so the result can be compared with the unsplit dump
    // from the start: splitting and loading back changed nothing.
    ASSERT_EQ(run_dumper().status, 0);
    EXPECT_EQ(without_start_time(vlmtest::read_file(path("view_db.dump_file"))), without_start_time(whole));
}

} // namespace
