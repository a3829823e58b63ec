// Product information and the internal-error and access-failure logs.
//
// The host-data and installation directories are fixed per process: CTest
// runs every test in a process of its own, and a second such test in one run
// of this program is skipped.
#include "lib/tbs/tbs_product.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "lib/ks/file/fileutl.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/msg/imsg_int.h"
#include "lib/ks/proc/ks_product.h"
#include "lib/tbs/tbs_status.h"
#include "lib/verfs/tbs_product_comp.h"
#include "tests/support/hostdata_fixture.h"
#include "tests/support/testutil.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// The message takes one string, and the tests pass a different word each time, so that an entry
// can be traced to the call that made it.
constexpr int kInvalidArgs = 38; // "Invalid input arguments to "%s".\n"

// Gives each test an empty installation directory beside the host-data directory of the base
// fixture, and points the library at it before the test body makes its first call.
class TbsProduct : public vlmtest::FreshHostDataTest {
protected:
    void SetUp() override
    {
        vlmtest::FreshHostDataTest::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function, so it has to
        // be looked for here before the rest of the set-up goes on.
        if (IsSkipped() || HasFatalFailure()) return;
        setenv("VELLUMHOME", install.path().c_str(), 1);
        setenv("NORVIK_NO_VERFS", "TRUE", 1);
        // The tests put files into this directory or expect logs in it, and write_file throws when
        // it cannot create its file.
        mkdir((host / "log").c_str(), 0755);
        // This name starts the prefix of logged messages: with the caller's "view" it gives
        // "lensd/view: ".
        imsg_set_app_name("lensd");
    }
    vlmtest::TempDir install;
};

TEST_F(TbsProduct, InternalErrorIsLogged)
{
    std::string log = host / "log/error_log";
    // Text already in the log shows whether the new entry is appended or replaces the file.
    vlmtest::write_file(log, "earlier entry\n");
    CaptureStderr();
    // Standard error gets only a short notice that names the log; the source file, line and
    // message text go into the log itself.
    tbs_log_int_error("view", &_tbs_cmsg_tbs_msg_table, kInvalidArgs, "lib/view/server/x.cpp", 42, nullptr, "foo");
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("INTERNAL ERROR"), std::string::npos) << err;
    EXPECT_NE(err.find("detected and logged in \"" + log + "\"."), std::string::npos) << err;
    EXPECT_EQ(err.find("Internal Error detected in"), std::string::npos) << "the details go to the log only";

    std::string text = vlmtest::read_file(log);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(text.rfind("earlier entry\n", 0), 0u) << "appended";
    size_t sep = text.find("*******************************************************************");
    size_t at = text.find("Internal Error detected in \"lib/view/server/x.cpp\" line 42\n");
    size_t msg = text.find("Invalid input arguments to \"foo\".\n");
    // All three must be found before their order is compared: npos is the largest size_t, so a
    // missing message would otherwise pass as coming last.
    ASSERT_NE(sep, std::string::npos) << text;
    ASSERT_NE(at, std::string::npos) << text;
    ASSERT_NE(msg, std::string::npos) << text;
    EXPECT_LT(sep, at);
    EXPECT_LT(at, msg);
    EXPECT_NE(text.find("lensd/view: Error: Invalid input"), std::string::npos) << text;

    // With a stream out the log stays started until the caller ends it.
    FILE *stream = nullptr;
    CaptureStderr();
    tbs_log_int_error("view", &_tbs_cmsg_tbs_msg_table, kInvalidArgs, "lib/view/y.cpp", 7, &stream, "bar");
    ASSERT_NE(stream, nullptr);
    // While the log is started, imsg_print writes to it and not to standard error. After
    // imsg_end_log the same call goes to standard error again, so each of the two lines must turn
    // up in one place and be absent from the other.
    imsg_print(IMSG_ERROR, "more detail\n", -1);
    imsg_end_log();
    imsg_print(IMSG_ERROR, "after the log\n", -1);
    err = GetCapturedStderr();
    EXPECT_EQ(err.find("more detail"), std::string::npos);
    EXPECT_NE(err.find("after the log"), std::string::npos);
    text = vlmtest::read_file(log);
    EXPECT_NE(text.find("more detail\n"), std::string::npos);
    EXPECT_EQ(text.find("after the log"), std::string::npos);
}

TEST_F(TbsProduct, LinkInPlaceOfTheErrorLogIsNotFollowed)
{
    // The link appears between the check for one and the open.
    static std::string target;
    target = host / "target";
    vlmtest::write_file(target, "untouched\n");
    // Called with the log's path just before it is opened. The lambda captures nothing and reaches
    // the link's target through the static string. No error_log may exist yet, since symlink does
    // not replace an existing file.
    imsg_log_open_seam = [](const char *path) { (void)symlink(target.c_str(), path); };
    CaptureStderr();
    tbs_log_int_error("view", &_tbs_cmsg_tbs_msg_table, kInvalidArgs, "lib/view/x.cpp", 9, nullptr, "baz");
    // The hook is global: left in place, it would plant a link at later log opens in this process
    // too.
    imsg_log_open_seam = nullptr;
    std::string err = GetCapturedStderr();
    // Once the link is refused, the details that normally go only to the log are written to
    // standard error, so the report is not lost, and the link's target keeps its contents.
    EXPECT_NE(err.find("pathname must not be a symbolic link"), std::string::npos) << err;
    EXPECT_EQ(vlmtest::read_file(target), "untouched\n");
    EXPECT_NE(err.find("Internal Error detected in \"lib/view/x.cpp\" line 9"), std::string::npos) << err;
    EXPECT_NE(err.find("Invalid input arguments to \"baz\""), std::string::npos) << err;
}

TEST_F(TbsProduct, AccessFailureGoesToTheAccessLogOnly)
{
    CaptureStderr();
    CaptureStdout();
    // Unlike an internal error, an access failure prints no notice at all; the entry in access_log
    // is its only trace, and it comes without the row of asterisks that heads an error_log entry.
    tbs_log_access_failure("view", &_tbs_cmsg_tbs_msg_table, kInvalidArgs, "who");
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(GetCapturedStderr(), "");
    std::string text = vlmtest::read_file(host / "log/access_log");
    EXPECT_NE(text.find("Invalid input arguments to \"who\"."), std::string::npos) << text;
    EXPECT_EQ(text.find("****"), std::string::npos) << "no header";
}

TEST_F(TbsProduct, ComponentsAndFixedAnswers)
{
    mkdir((install / "etc").c_str(), 0755);
    mkdir((install / "bin").c_str(), 0755);
    // Empty files are enough, because what counts is that a component's files are there. depotd
    // alone does not make the repository component; that answer changes only after the three
    // further servers are added below.
    vlmtest::write_file(install / "etc/lensd", "");
    vlmtest::write_file(install / "bin/relaytool", "");
    vlmtest::write_file(install / "etc/depotd", "");
    EXPECT_EQ(tbs_product_comp_test(0x1800), 0x1800u);
    // The same query gives 0 now and the component's bit once locbroker_server is written, so the
    // answer must follow the directory's present state and not an earlier look.
    EXPECT_EQ(tbs_product_comp_test(TBS_COMP_LENSD), 0u) << "needs the broker";
    // The result is the part of the requested bits that is installed: a missing component is left
    // out without spoiling the others.
    EXPECT_EQ(tbs_product_comp_test(TBS_COMP_RELAYTOOL | TBS_COMP_WAYFINDER), (unsigned)TBS_COMP_RELAYTOOL);
    vlmtest::write_file(install / "etc/locbroker_server", "");
    EXPECT_EQ(tbs_product_comp_test(TBS_COMP_LENSD), (unsigned)TBS_COMP_LENSD);
    EXPECT_EQ(tbs_product_comp_test(TBS_COMP_LOCBROKER | TBS_COMP_LENSD | TBS_COMP_REPOSITORY),
              (unsigned)(TBS_COMP_LOCBROKER | TBS_COMP_LENSD));
    for (const char *f : {"cellard", "ledgerd", "latchd"}) vlmtest::write_file(install / (std::string("etc/") + f), "");
    EXPECT_EQ(tbs_product_comp_test(TBS_COMP_REPOSITORY), (unsigned)TBS_COMP_REPOSITORY);
    EXPECT_EQ(tbs_product_comp_test(TBS_COMP_VERFS), 0u);

    EXPECT_STREQ(tbs_product_name(), "Vellum");
    EXPECT_STREQ(tbs_product_version(), "9.0.0.4");
    EXPECT_EQ(tbs_product_view_interop(), 0);
    EXPECT_EQ(tbs_product_use_native(), 1);
    const char *c = tbs_product_copyright_info();
    // Comparing two char pointers compares addresses: repeated calls must return the same string,
    // not just equal text.
    EXPECT_EQ(c, tbs_product_copyright_info());
    EXPECT_NE(std::string(c).find(std::string(__DATE__).substr(7)), std::string::npos) << c;
    EXPECT_EQ(tbs_product_supplemental_info(), tbs_product_supplemental_info());
}

TEST_F(TbsProduct, TestFixListing)
{
    CaptureStdout();
    tbs_product_list_hotfixes();
    tbs_product_list_monitor();
    EXPECT_EQ(GetCapturedStdout(), "") << "no directories, nothing printed";

    std::string fixes = install / "install/testfix";
    // An existing but empty directory must print nothing either: the heading appears only when
    // there is an entry to list.
    std::filesystem::create_directories(fixes);
    CaptureStdout();
    tbs_product_list_hotfixes();
    EXPECT_EQ(GetCapturedStdout(), "");
    // The names probe the filter on leading dots: "..old" is left out, while ".old" with its
    // single dot is listed like "fix1". The entries are searched for one by one, so their order
    // does not matter.
    for (const char *n : {"..old", ".old", "fix1"}) vlmtest::write_file(fixes + "/" + n, "");
    CaptureStdout();
    tbs_product_list_hotfixes();
    std::string out = GetCapturedStdout();
    EXPECT_EQ(out.rfind("Testfixes detected:\n", 0), 0u) << out;
    EXPECT_NE(out.find("\t.old\n"), std::string::npos);
    EXPECT_NE(out.find("\tfix1\n"), std::string::npos);
    EXPECT_EQ(out.find("..old"), std::string::npos);
}

} // namespace
