// Message output, logs and trace switches.
#include "lib/ks/msg/imsg.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lib/ks/mem/stg.h"
#include "lib/ks/msg/imsg_int.h"
#include "tests/support/testutil.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Fixture for the tests that expect the "prog" prefix. SetUp goes through code that reads the
// trace switches, so a test that sets those switches itself can't use it.
class Imsg : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The threadsafe style runs each death test in a freshly executed child, so switches that
        // are read once start out unread there.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // The prefix keeps just the last path component: "/usr/bin/prog" shows up as "prog: " in
        // the expected texts.
        imsg_set_app_name("/usr/bin/prog");
    }
};

TEST_F(Imsg, PrefixesByType)
{
    CaptureStderr();
    // The second argument has two forms. With an index such as 1 it is a message table; with -1 it
    // is the format string itself, and the values follow the index.
    imsg_print(IMSG_ERROR, &_stg_ks_msg_table, 1);
    imsg_print(IMSG_WARNING, "%d apples\n", -1, 3);
    imsg_print(IMSG_ERROR_CONT, "continued\n", -1);
    EXPECT_EQ(GetCapturedStderr(), "prog: Error: No more memory available.\nprog: Warning: 3 apples\ncontinued\n");
    CaptureStdout();
    imsg_print(IMSG_OUT, &_stg_ks_msg_table, 1);
    imsg_print(IMSG_OUT_PLAIN, "plain\n", -1);
    EXPECT_EQ(GetCapturedStdout(), "No more memory available.\nplain\n");
}

// The switches are read when message output starts, so these run before it.
TEST(ImsgSwitches, SubsystemAndOkPrefixes)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A death test matches standard error alone, so dup2 sends standard output there too. The
    // third message has a raw format and hence no table to name a subsystem, which is why its
    // prefix stays "prog: Error: " with the switch on.
    EXPECT_EXIT(
        {
            setenv("PRINT_SUBSYS_OK", "1", 1);
            dup2(2, 1);
            imsg_set_app_name("prog");
            imsg_print(IMSG_OUT, &_stg_ks_msg_table, 1);
            imsg_print(IMSG_OUT_PLAIN, &_stg_ks_msg_table, 1);
            imsg_print(IMSG_ERROR, "raw %s\n", -1, "format");
            exit(0);
        },
        ::testing::ExitedWithCode(0),
        "prog/ks/stg: Ok: No more memory available\\.\nprog/ks/stg: No more memory available\\.\nprog: Error: raw "
        "format\n$");
    EXPECT_EXIT(
        {
            setenv("PRINT_SUBSYS", "yes", 1);
            imsg_set_app_name("/usr/bin/prog");
            imsg_print(IMSG_ERROR, &_stg_ks_msg_table, 1);
            exit(0);
        },
        ::testing::ExitedWithCode(0), "^prog/ks/stg: Error: No more memory available\\.\n$");
}

TEST_F(Imsg, BadTypeAndIndex)
{
    CaptureStderr();
    // An unknown type is reported first and the text is still printed after it. The line number in
    // the report isn't pinned, so the check is split around it.
    imsg_print(12, "text\n", -1);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(err.rfind("prog: Error: Unknown message type 12 in file lib/ks/msg/imsg.cpp at line ", 0), 0u) << err;
    EXPECT_NE(err.find("\nSystem message: text\n"), std::string::npos) << err;

    CaptureStderr();
    // Index 14 lies outside this table. What follows "tbl " is left unmatched, and the number is
    // checked separately.
    imsg_print(IMSG_ERROR, &_stg_ks_msg_table, 14);
    err = GetCapturedStderr();
    EXPECT_EQ(err.rfind("prog: Error: IMSG Internal error (vsprintf) - tbl ", 0), 0u) << err;
    EXPECT_NE(err.find(", num 14.\nprog: Error: "), std::string::npos) << err;
}

TEST_F(Imsg, LongMessageIsPrintedWhole)
{
    std::string big(40000, 'q');
    CaptureStdout();
    imsg_print(IMSG_OUT, "%s\n", -1, big.c_str());
    EXPECT_EQ(GetCapturedStdout(), big + "\n");
}

TEST_F(Imsg, StylesDroppedOffTerminal)
{
    vlmtest::TempDir d;
    FILE *f = fopen((d / "x").c_str(), "w");
    // The literals are split because a hex escape takes in every hex digit that follows: "\x011B"
    // would be read as one escape. A plain file is no terminal, so both style sequences vanish,
    // while the lone \x01 before "y" is kept.
    ASSERT_EQ(imsg_fputs("\x01\x01" "1BX\x01\x01" "0B \x01y", f), 0);
    fclose(f);
    EXPECT_EQ(vlmtest::read_file(d / "x"), "X \x01y");
}

TEST_F(Imsg, Formatting)
{
    char *out = nullptr;
    // The buffer starts at 10 bytes and may grow to 100, so 30 characters and their NUL fit. The
    // caller frees the result.
    EXPECT_EQ(imsg_dynamic_len_snprintf(&out, 10, 100, "%s", -1, std::string(30, 'a').c_str()), 30);
    EXPECT_EQ(std::string(out), std::string(30, 'a'));
    free(out);
    // Here 31 bytes are needed and the limit is 20: the call returns -1 and sets the pointer to
    // null, so there is nothing to free.
    EXPECT_EQ(imsg_dynamic_len_snprintf(&out, 10, 20, "%s", -1, std::string(30, 'a').c_str()), -1);
    EXPECT_EQ(out, nullptr);
    // A limit below the starting size fails even for a one-character text.
    EXPECT_EQ(imsg_dynamic_len_snprintf(&out, 10, 5, "x", -1), -1);

    char buf[64];
    // As with snprintf, the result is the full length, 26, although 8 bytes hold just seven
    // characters and the NUL.
    EXPECT_EQ(imsg_snprintf(buf, 8, &_stg_ks_msg_table, 1), 26);
    EXPECT_STREQ(buf, "No more");
    // The count covers the message text without its prefix: 1 for "5". Below, 5 bytes can't hold
    // even the prefix, and the result is -1.
    EXPECT_EQ(imsg_snprintf_type(buf, sizeof buf, IMSG_ERROR, "%d", -1, 5), 1);
    EXPECT_STREQ(buf, "prog: Error: 5");
    EXPECT_EQ(imsg_snprintf_type(buf, 5, IMSG_ERROR, "%d", -1, 5), -1);
    EXPECT_STREQ(imsg_strerror(ENOENT), "No such file or directory");
    EXPECT_STREQ(imsg_strerror(100000), "100000");
    EXPECT_STREQ(imsg_get_app_name(), "prog");
}

std::string seen_by_proc;
void front_end(void *info, const char *text)
{
    // The info pointer is the one registered with the procedure, so the "out:" and "err:" tags
    // show which of the two registrations was called.
    seen_by_proc += static_cast<const char *>(info);
    seen_by_proc += text;
}

TEST_F(Imsg, FrontEndProcedureGetsItsOwnCopy)
{
    seen_by_proc.clear();
    imsg_redirect_output(front_end, const_cast<char *>("out:"), front_end, const_cast<char *>("err:"));
    EXPECT_EQ(imsg_in_gui(), 1);
    CaptureStderr();
    imsg_print(IMSG_OUT, "a\n", -1);
    imsg_print(IMSG_ERROR, "b\n", -1);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(seen_by_proc, "out:a\nerr:prog: Error: b\n");
    // The redirection outlives the test. Without putting the default procedures back, later tests
    // would capture nothing.
    imsg_redirect_output(imsg_append_proc_default, nullptr, imsg_append_proc_default, nullptr);
    EXPECT_EQ(imsg_in_gui(), 0);
}

// The switches are read once, at the first trace question (setting the
// application name asks one), so these run without the fixture.
TEST(ImsgTraceSwitches, Table)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // " 3junk" counts as 3, so level 3 is traced and level 4 isn't. Subsystem names are separated
    // by colons and must match whole: neither "ks" nor "vie" does.
    EXPECT_EXIT(
        {
            setenv("TRACE_VERBOSITY", " 3junk", 1);
            setenv("TRACE_SUBSYS", "ks/stg:view", 1);
            int ok = imsg_should_trace("ks/stg", 3) == 1 && imsg_should_trace("ks/stg", 4) == 0 &&
                     imsg_should_trace("ks", 1) == 0 && imsg_should_trace("view", 1) == 1 &&
                     imsg_should_trace("vie", 1) == 0 && imsg_get_desired_verbosity() == 3;
            exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            setenv("TRACE_VERBOSITY", "5", 1);
            setenv("TRACE_SUBSYS", "ks/*", 1);
            exit(imsg_should_trace("ks/stg", 1) == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // With no verbosity set the level is 0, so even "*" traces nothing at level 1.
    EXPECT_EXIT(
        {
            unsetenv("TRACE_VERBOSITY");
            setenv("TRACE_SUBSYS", "*", 1);
            exit(imsg_should_trace("any", 1) == 0 && imsg_get_desired_verbosity() == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Imsg, LogFiles)
{
    vlmtest::TempDir d;
    std::string path = d / "error_log";
    FILE *f = imsg_start_log(path.c_str(), 0, 0);
    ASSERT_NE(f, stderr);
    imsg_start_log(path.c_str(), 0, 0);
    imsg_print(IMSG_ERROR, &_stg_ks_msg_table, 1);
    imsg_end_log(); // one end ends both starts
    imsg_end_log(); // nothing in progress
    CaptureStderr();
    imsg_print(IMSG_ERROR, "after\n", -1);
    EXPECT_EQ(GetCapturedStderr(), "prog: Error: after\n");
    imsg_start_log_file(path.c_str(), 0);
    imsg_end_log_file();
    std::string text = vlmtest::read_file(path);
    // The message appears once despite the two starts, and with its subsystem, which the terminal
    // form shows only on request.
    EXPECT_EQ(text.rfind("prog/ks/stg: Error: No more memory available.\n\n****", 0), 0u) << text;
    EXPECT_NE(text.find("\", pid " + std::to_string(getpid()) + ", user \""), std::string::npos) << text;

    // A link planted after the check and before the open is not followed:
    // the log goes to standard error and the link's target stays as it was.
    const std::string before = vlmtest::read_file(path);
    // The hook is a plain function pointer, so its lambda can't capture; the target has to be
    // static to be reachable.
    static std::string target;
    target = path;
    imsg_log_open_seam = [](const char *p) { (void)symlink(target.c_str(), p); };
    std::string link = d / "link";
    CaptureStderr();
    FILE *g = imsg_start_log(link.c_str(), 0, 1);
    // The hook is global and would plant a link at the next log open if left set.
    imsg_log_open_seam = nullptr;
    EXPECT_EQ(g, stderr);
    imsg_end_log();
    EXPECT_NE(GetCapturedStderr().find("pathname must not be a symbolic link"), std::string::npos);
    EXPECT_EQ(vlmtest::read_file(path), before);
}

// A log's name that is another name of a file (a hard link made in a log
// directory several users share, to a file of the server's user) is not
// opened, by the daemon log nor by a log written message by message: the
// file keeps its bytes and its mode.
TEST_F(Imsg, ALogNameThatIsAHardLinkIsNotWrittenThrough)
{
    vlmtest::TempDir d;
    const std::string secret = d / "secret";
    vlmtest::write_file(secret, "untouched\n");
    // The mode is set explicitly so that a change of permissions through the link would show, as
    // well as a write.
    ASSERT_EQ(0, chmod(secret.c_str(), 0600));
    for (const bool daemon : {true, false}) {
        SCOPED_TRACE(daemon ? "daemon log" : "message log");
        const std::string log = d / (daemon ? "view_log" : "error_log");
        ASSERT_EQ(0, link(secret.c_str(), log.c_str()));
        CaptureStderr();
        if (daemon) {
            EXPECT_NE(imsg_init_daemon(log.c_str()), 0);
        } else {
            // The two kinds of log refuse differently: the daemon log returns nonzero, while this
            // one falls back to standard error.
            FILE *f = imsg_start_log(log.c_str(), 0, 1);
            EXPECT_EQ(f, stderr);
            imsg_print(IMSG_ERROR, "into the log\n", -1);
            imsg_end_log();
        }
        EXPECT_NE(GetCapturedStderr().find("it has 2 names"), std::string::npos);
        EXPECT_EQ(vlmtest::read_file(secret), "untouched\n");
        struct stat st;
        ASSERT_EQ(0, stat(secret.c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 07777);
        // Removing the link brings the file back to one name, so the second pass again sees 2
        // names and not 3.
        ASSERT_EQ(0, unlink(log.c_str()));
    }
}

TEST_F(Imsg, DaemonLogLinkPlantedBeforeTheOpenIsRefused)
{
    vlmtest::TempDir d;
    const std::string target = d / "target", log = d / "view_log";
    vlmtest::write_file(target, "untouched\n");
    static std::string planted;
    planted = target;
    imsg_log_open_seam = [](const char *p) { (void)symlink(planted.c_str(), p); };
    CaptureStderr();
    // The name doesn't exist until the hook runs, so the refusal has to come from the open itself.
    EXPECT_NE(imsg_init_daemon(log.c_str()), 0);
    imsg_log_open_seam = nullptr;
    EXPECT_NE(GetCapturedStderr().find("pathname must not be a symbolic link"), std::string::npos);
    EXPECT_EQ(vlmtest::read_file(target), "untouched\n");
}

} // namespace
