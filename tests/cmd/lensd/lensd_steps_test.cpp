// A start-up that fails after the server took the lock and registered its
// transports, when the view's storage cannot be opened: what it leaves
// behind. The failures of the earlier steps (the command line, the storage
// directory, the owner's identity, the view's definition and lock) are
// driven by lensd_startup_test.cpp, lensd_test.cpp and lensd_hosts_test.cpp.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lib/tbs/tbs_status.h"
#include "tests/cmd/lensd/lensd_client.h"

using namespace lensdtest;

// libtirpc's portmapper client keeps address buffers it never frees.
extern "C" const char *__lsan_default_suppressions() { return "leak:__rpc_uaddr2taddr_af\n"; }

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

} // namespace
