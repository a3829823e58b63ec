// What lensd leaves when a late step fails: the serve step, after the server
// took the lock and registered its transports, when the view's storage
// cannot be opened; the exit step, when the database cannot be closed
// whole. The failures of the earlier steps (the command line, the storage
// directory, the owner's identity, the view's definition and lock) are
// driven by lensd_startup_test.cpp, lensd_test.cpp and lensd_hosts_test.cpp.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lib/tbs/tbs_status.h"
#include "tests/cmd/lensd/lensd_client.h"
#include "tests/support/fault_inject.h"

using namespace lensdtest;

namespace {

// The server undoes what the failed start did: it exits 1 saying why in the
// log, with the start's status on the exiting line, tells the terminal where
// the log is (it never served), leaves no broker record that would send
// clients to its closed ports, and gives the lock back (an empty .pid: a
// killed server leaves its pid there).
TEST(LensdSteps, AStartWhoseStorageCannotOpenLeavesNoRecordAndGivesTheLockBack)
{
    Site site;
    // A view still to be made whose file pool is a plain file.
    vlmtest::write_file(site.view() + "/.new_db", "");
    ASSERT_EQ(0, rmdir((site.view() + "/.s").c_str()));
    vlmtest::write_file(site.view() + "/.s", "not a directory");

    Lensd srv(site, {{}, "", {}, {}, true, ""}); // daemon mode, sockets handed over
    const std::string record = srv.record_file();
    EXPECT_EQ(1, srv.wait_exit(20000)) << srv.output();

    const std::string log = vlmtest::read_file(site.view_log());
    EXPECT_NE(std::string::npos, log.find("storage_init failed")) << log;
    EXPECT_NE(std::string::npos, log.find("exiting, status = " + std::to_string(TBS_ST_LENSD_ERROR))) << log;
    EXPECT_EQ(std::string::npos, log.find("Using view")) << log;
    EXPECT_EQ(std::string::npos, log.find("Temporary server")) << log;
    EXPECT_NE(std::string::npos, srv.output().find("lensd: see the log " + site.view_log() + "\n")) << srv.output();

    struct stat st {};
    EXPECT_NE(0, stat(record.c_str(), &st)) << "a broker record is left: " << vlmtest::read_file(record);
    ASSERT_EQ(0, stat((site.view() + "/.pid").c_str(), &st)) << "the lock was taken";
    EXPECT_EQ("", vlmtest::read_file(site.view() + "/.pid"));
}

// A server that stopped in order but whose database's state file fails to
// close is not reported as a clean stop: the exit step says the error and
// the close's status, and lensd exits 1.
TEST(LensdSteps, AStateFileThatFailsToCloseMakesTheExitFail)
{
    if (!vlmtest::have_strace()) GTEST_SKIP() << "strace cannot run here";
    Site site;
    const std::string state = site.view() + "/view_db.state";
    Lensd::Options o{{"-d"}, "", {}, vlmtest::traced_env(), true, ""};
    // The state file is closed once, when the database closes.
    o.wrapper = {vlmtest::STRACE, "-qq", "-o", "/dev/null", "-P", state, "-e", "trace=close",
                 "-e", "inject=close:error=EIO:when=1"};
    Lensd srv(site, o);
    ASSERT_TRUE(srv.wait_for("Using view", 20000)) << srv.output();
    Client cl(srv.udp(), srv.tcp());
    EXPECT_EQ(0, cl.null_call(TCP, 2));
    EXPECT_EQ(1, srv.wait_exit(20000)) << srv.output();
    const std::string out = srv.output();
    EXPECT_NE(std::string::npos, out.find("Unable to write file \"view_db.state\": Input/output error")) << out;
    EXPECT_NE(std::string::npos, out.find("exiting, status = " + std::to_string(TBS_ST_LENSD_ERROR))) << out;
}

} // namespace
