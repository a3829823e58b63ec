// lensexport_11 and lensexport_10 run as the server runs them: the schemas
// each accepts and refuses, the command line, and the dumps of databases of
// schemas 11 and 10.
#include <fstream>
#include <sstream>

#include "tests/view/server/dump_fixture.h"

using namespace dumptest;

namespace {

std::string program(const std::string &name) { return vlmtest::program_path(name); }

TEST_F(DumpTest, OlderDumpersBannersAndUsage)
{
    for (const char *name : {"lensexport_11", "lensexport_10"}) {
        // The version request is accepted in mixed or upper case and with trailing letters, as
        // "-verall" shows.
        for (const char *arg : {"-Ver", "-VERSION", "-verall"}) {
            vlmtest::RunResult r = vlmtest::run_program({program(name), arg});
            EXPECT_EQ(r.status, 0) << name << " " << arg;
            // rfind from position 0 is a prefix test; the added space keeps a longer program name
            // from matching.
            EXPECT_EQ(r.out.rfind(std::string(name) + " ", 0), 0u) << r.out;
            EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << "one banner";
        }
        // No argument, then two cases of two arguments: the program takes exactly one, the view
        // directory.
        std::vector<std::vector<std::string>> bad = {
            {program(name)}, {program(name), "-d", view_.path()}, {program(name), view_.path(), "extra"}};
        for (const auto &argv : bad) {
            vlmtest::RunResult r = vlmtest::run_program(argv);
            EXPECT_EQ(r.status, 2) << name;
            EXPECT_THAT(r.err, testing::HasSubstr("usage:" + program(name) + " <view directory>"));
        }
        // A missing directory exits with 2 just as bad usage does, so only the message tells the
        // two apart.
        vlmtest::RunResult r = vlmtest::run_program({program(name), path("no-such-view")});
        EXPECT_EQ(r.status, 2);
        EXPECT_THAT(r.err, testing::HasSubstr("Unable to open file"));
    }
}

// Each program refuses the schemas it does not read, before writing any dump.
TEST_F(DumpTest, OlderDumpersRefuseOtherSchemas)
{
    create_db();
    ASSERT_EQ(db_close_db(), 0);
    struct Case {
        const char *program;
        int schema;
        const char *text;
        // Whether the refusal is worded as a warning instead of an error; the exit status is 2
        // either way.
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
        // Every case reuses the one closed database and overwrites the version the case before it
        // set. If setting it failed, the dumper would be run against the wrong schema, hence the
        // ASSERT.
        ASSERT_EQ(db_set_schema_version(c.schema), 0);
        vlmtest::RunResult r = vlmtest::run_program({program(c.program), view_.path()});
        EXPECT_EQ(r.status, 2) << c.program << " on " << c.schema;
        EXPECT_THAT(r.err, testing::HasSubstr(c.text)) << c.program;
        EXPECT_THAT(r.err, testing::HasSubstr(c.warning ? "Warning" : "Error")) << c.program << " " << r.err;
        // Nothing removes the dump file between cases, so one written by an earlier case would
        // fail the later ones too.
        EXPECT_EQ(access(path("view_db.dump_file").c_str(), F_OK), -1) << c.program;
    }
}

} // namespace
