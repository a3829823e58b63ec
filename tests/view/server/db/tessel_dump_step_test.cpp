// The dump step of a reload (db_dump_db) with stand-in dumpers that fail,
// are killed, or pass over records. The stand-ins live in an installation of
// their own, so this program never runs the real dumper.
#include <sys/stat.h>

#include "tests/view/server/db/view_db_fixture.h"

namespace {

// An installation whose server directory holds the dictionary files and a
// stand-in lensexport_12 that does what VLM_FAKE_DUMPER says: "exit3", "kill"
// (SIGKILL to itself), "skip" (a dump that passed over two records), or a
// plain dump.
const std::string &fake_install()
{
    static vlmtest::TempDir dir;
    static bool made = false;
    if (!made) {
        std::string etc = dir.path() + "/etc";
        mkdir(etc.c_str(), 0777);
        for (const char *f : {"view_db.dbd", "view_db_schema_version"})
            symlink((std::string(VLM_BIN_DIR "/../etc/") + f).c_str(), (etc + "/" + f).c_str());
        vlmtest::write_file(etc + "/lensexport_12", "#!/bin/sh\n"
                                                    "cd \"$1\" || exit 9\n"
                                                    "case \"$VLM_FAKE_DUMPER\" in\n"
                                                    "exit3) exit 3 ;;\n"
                                                    "kill) kill -9 $$ ;;\n"
                                                    "skip) echo 2 > view_db.dump_skipped ;;\n"
                                                    "esac\n"
                                                    "printf 'Ver 7 0 10\\nEof\\n' > view_db.dump_file\n");
        chmod((etc + "/lensexport_12").c_str(), 0755);
        made = true;
    }
    return dir.path();
}

class DbDump : public viewdbtest::ViewDbTest {
protected:
    // Alone in its process: the installation directory is found once per
    // process, and the others' is the build tree.
    void SetUp() override
    {
        if (vlmtest::ran_in_own_process())
            return;
        fake_env_.set("VELLUMHOME", fake_install().c_str());
        ViewDbTest::SetUp();
        create_db();
        ASSERT_EQ(db_state_change(db_state_t::recovery), 0);
    }
    tbs_status_t dump(const char *mode)
    {
        fake_env_.set("VLM_FAKE_DUMPER", mode);
        tbs_status_t st = 0;
        err_ = vlmtest::stderr_of([&] { st = db_dump_db(name_, sizeof name_); });
        return st;
    }
    bool exists(const std::string &name) { return access(path(name).c_str(), F_OK) == 0; }
    std::string state() { return vlmtest::read_file(path("view_db.state")); }

    vlmtest::EnvGuard fake_env_;
    char name_[1024] = {};
    std::string err_;
};

TEST_F(DbDump, AFailedOrKilledDumperMovesNothing)
{
    for (const char *mode : {"exit3", "kill"}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(dump(mode), TBS_ST_LENSD_ERROR);
        EXPECT_THAT(err_, testing::HasSubstr("/etc/lensexport_12 exited with status"));
        EXPECT_TRUE(exists("db"));
        EXPECT_FALSE(exists("db.dumped"));
        EXPECT_EQ(state(), "r\n");
    }
}

TEST_F(DbDump, MovesTheDatabaseAsideUnderAFreeName)
{
    ASSERT_EQ(dump("ok"), 0) << err_;
    EXPECT_STREQ(name_, "db.dumped");
    EXPECT_THAT(err_, testing::HasSubstr("Dumping DB " + view_.path()));
    EXPECT_FALSE(exists("db"));
    EXPECT_TRUE(exists("db.dumped/view_db.dbd"));
    EXPECT_EQ(state(), "d\n");
    // The next dump's directory gets the next free name.
    ASSERT_EQ(db_init_schema(12), 0);
    put_state("r\n");
    ASSERT_EQ(dump("ok"), 0) << err_;
    EXPECT_STREQ(name_, "db.dumped.1");
}

TEST_F(DbDump, SkippedRecordsKeepTheMovedDatabase)
{
    EXPECT_EQ(dump("skip"), TBS_ST_OK_WITH_EXCEPTION);
    EXPECT_STREQ(name_, "db.dumped");
    EXPECT_THAT(err_, testing::HasSubstr("skipped 2 records; the old database is kept as db.dumped"));
    EXPECT_EQ(state(), "d\n");
    // A later dump that skips nothing does not inherit the count.
    ASSERT_EQ(db_init_schema(12), 0);
    put_state("r\n");
    EXPECT_EQ(dump("ok"), 0);
}

TEST_F(DbDump, AMoveNotYetRecordedIsTakenAsDumped)
{
    // Stopped between the move and the state change: no "db", state 'r'.
    ASSERT_EQ(dump("skip"), TBS_ST_OK_WITH_EXCEPTION);
    put_state("r\n");
    EXPECT_EQ(dump("ok"), TBS_ST_OK_WITH_EXCEPTION) << "the skip count of that dump still holds";
    EXPECT_STREQ(name_, "");
    EXPECT_EQ(state(), "d\n");
    EXPECT_FALSE(exists("db.dumped.1")) << "the dumper did not run again";
}

TEST_F(DbDump, MissingDumperChangesNothing)
{
    ASSERT_EQ(db_set_schema_version(99), 0);
    EXPECT_EQ(dump("ok"), TBS_ST_ERROR);
    EXPECT_THAT(err_, testing::HasSubstr("lensexport_99"));
    EXPECT_TRUE(exists("db"));
    EXPECT_EQ(state(), "r\n");
}

} // namespace
