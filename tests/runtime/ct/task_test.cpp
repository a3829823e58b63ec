// Task contexts, entry check, option bits, error reporting and lists.
#include <cerrno>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "tests/runtime/ct/ct_test_util.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// Calls the runtime the way a client would and checks what each call leaves behind: its return
// value, db_status, the exact text on stderr or stdout, and the fields of db_global. A call that
// names a task makes that task current, and db_global then shows its state, so tests read or set
// those fields right after such a call. A test of printed text starts the capture just before the
// call and collects it afterwards. The two variables here carry the last report from the handler
// below to the test that installs it.
int seen_code;
std::string seen_text;
// Each call overwrites the previous report. The text goes into a string, so it can be compared
// after the reporter has returned.
void handler(int code, const char *text)
{
    seen_code = code;
    seen_text = text;
}

TEST(CtTask, NullHandlePrintsGoldenLine)
{
    // The handle has an address but holds a null pointer. This differs from passing a null handle,
    // which dt_set_dberr accepts in a later test.
    DB_TASK empty{nullptr, 0};
    CaptureStderr();
    int st = dt_on_opt(IGNORECASE, &empty);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(st, S_INVPTR);
    EXPECT_EQ(db_status, S_INVPTR);
    EXPECT_EQ(err, "QXDBM0272E *** db_QUARRY database error -49 - invalid pointer\n");
}

TEST(CtTask, ReportingLetterDetailAndStatus)
{
    db_enter(-2, nullptr);
    // The message number is printed as four digits, so 7 becomes 0007 and 12345 % 10000 becomes
    // 2345. A non-empty detail is a format: "x/%s" with "f1" adds ": x/f1" to the line. S_DEBUG is
    // printed but yields S_OKAY, while S_NOTFOUND prints nothing and is still returned and stored.
    struct Case {
        int code, msg;
        const char *detail;
        const char *line;
        int status;
    } cases[] = {
        {S_RECOVERY, 498, "", "QXDBM0498I *** db_QUARRY database error -918 - auto-recovery in process\n", S_RECOVERY},
        {S_NOCR, 324, "", "QXDBM0324E *** db_QUARRY database error -7 - no current record\n", S_NOCR},
        {S_DEBUG, 7, "", "QXDBM0007E *** db_QUARRY database error -916 - debug check interrupt\n", S_OKAY},
        {S_NOFILE, 8, "x/%s", "QXDBM0008E *** db_QUARRY database error -905 - error opening file: x/f1\n", S_NOFILE},
        {S_LMERR, 12345 % 10000, "", "QXDBM2345E *** db_QUARRY database error -926 - problem in shared memory lock manager\n", S_LMERR},
        {S_NOTFOUND, 1, "", "", S_NOTFOUND},
    };
    for (const Case &c : cases) {
        // A known nonzero value, so that a change made to errno while printing would show.
        errno = EACCES;
        CaptureStderr();
        int st = dberr_code(c.code, c.msg, c.detail, "f1");
        EXPECT_EQ(GetCapturedStderr(), c.line) << c.code;
        EXPECT_EQ(st, c.status);
        EXPECT_EQ(db_status, c.status);
        EXPECT_EQ(errno, EACCES) << "errno kept";
    }
    CaptureStderr();
    dbautorec();
    EXPECT_EQ(GetCapturedStderr(), "QXDBM0498I *** db_QUARRY database error -918 - auto-recovery in process\n");
}

// A write that failed says why and where: a full file system (or a short
// write) as no space, anything else as a write error, with the file's name
// and the system's text; errno is left as the failure set it.
TEST(CtTask, WriteFailuresNameTheirCauseAndFile)
{
    db_enter(-2, nullptr);
    // A full disk and an exhausted quota both count as no space, and EIO stands for the other
    // causes.
    struct Case {
        int err;
        bool short_write;
        int status;
        const char *line;
    } cases[] = {
        {EIO, false, S_BADWRITE,
         "QXDBM0370E *** db_QUARRY database error -919 - error writing to a database/overflow file: db/quarry.log: "
         "Input/output error\n"},
        {ENOSPC, false, S_NOSPACE,
         "QXDBM0370E *** db_QUARRY database error -900 - no more space on file: db/quarry.log: No space left on "
         "device\n"},
        {EDQUOT, false, S_NOSPACE,
         "QXDBM0370E *** db_QUARRY database error -900 - no more space on file: db/quarry.log: Disk quota exceeded\n"},
        {0, true, S_NOSPACE,
         "QXDBM0370E *** db_QUARRY database error -900 - no more space on file: db/quarry.log: No space left on "
         "device\n"},
    };
    for (const Case &c : cases) {
        errno = c.err;
        CaptureStderr();
        const int st = dberr_write(370, "db/quarry.log", c.short_write);
        EXPECT_EQ(GetCapturedStderr(), c.line) << c.err;
        EXPECT_EQ(st, c.status);
        EXPECT_EQ(db_status, c.status);
        // The short write starts with errno 0, so the reporter has to supply ENOSPC itself; that
        // also gives the line its system text.
        EXPECT_EQ(errno, c.short_write ? ENOSPC : c.err);
    }
}

TEST(CtTask, HandlerSilencesPrinting)
{
    ASSERT_EQ(dt_set_dberr(handler, nullptr), S_OKAY);
    // Both streams are captured because dberr_code prints to stderr and dberr to stdout when no
    // handler is set.
    CaptureStderr();
    CaptureStdout();
    int st = dberr_code(S_NOCR, 324);
    int st2 = dberr(S_NOLOCKMGR);
    std::string out = GetCapturedStdout();
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(out, "");
    EXPECT_EQ(st, S_NOCR);
    EXPECT_EQ(st2, S_NOLOCKMGR);
    EXPECT_EQ(seen_code, S_NOLOCKMGR);
    // Reported again because dberr has overwritten the first report. The handler gets the bare
    // text, without prefix or message number.
    dberr_code(S_NOCR, 324);
    EXPECT_EQ(seen_code, S_NOCR);
    EXPECT_EQ(seen_text, "no current record");
    // Later tests expect printed lines, so the handler has to be removed here.
    EXPECT_EQ(dt_set_dberr(nullptr, nullptr), S_OKAY);
}

TEST(CtTask, OlderReporterAndNotices)
{
    db_enter(-2, nullptr);
    CaptureStdout();
    dberr(S_NOLOCKMGR);
    // The second argument picks the letter: 0 gives E, 1 gives W and 2 gives I. A newline is added
    // after the text, so a format ending in its own leaves a blank line.
    dbout_code(550, 1, "Bad deleted rec (%ld)\n", 5L);
    dbout_code(12, 2, "note");
    dbout_code(13, 0, "bad");
    EXPECT_EQ(GetCapturedStdout(), "\n*** db_QUARRY database error -920 - no lock manager is installed\n"
                                   "QXDBM0550W Bad deleted rec (5)\n\n"
                                   "QXDBM0012I note\n"
                                   "QXDBM0013E bad\n");
    // The three notices leave the status set by dberr alone.
    EXPECT_EQ(db_status, S_NOLOCKMGR);
    EXPECT_STREQ(dberr_text(S_READONLY), "database opened read-only");
    EXPECT_STREQ(dberr_text(-50), "invalid internal ID");
    EXPECT_STREQ(dberr_text(-926), "problem in shared memory lock manager");
}

TEST(CtTask, DefaultsAndEntryWithoutDatabase)
{
    cttest::OwnTask t;
    ASSERT_EQ(db_enter(-2, t), S_OKAY);
    // 3 is DCHAINUSE | TRLOGGING, the bits the next test finds in a task whose other options were
    // not touched.
    EXPECT_EQ(db_global.db_opts, 3);
    EXPECT_EQ(db_global.max_open_files, 8);
    EXPECT_EQ(db_global.max_desc, 19);
    EXPECT_EQ(db_global.curr_db, -1);
    EXPECT_EQ(db_global.taf_fd, -1);
    EXPECT_EQ(db_global.tjf_fd, -1);
    EXPECT_EQ(db_global.taf_delay_ms, 10);
    EXPECT_EQ(db_global.taf_tries, 50);
    EXPECT_EQ(db_global.db_timeout, 10);
    EXPECT_EQ(db_global.db_lockmgr, 1);
    CaptureStderr();
    // Entry with -2 succeeds without a database, but -1 demands an open one.
    EXPECT_EQ(db_enter(-1, t), S_DBOPEN);
    EXPECT_EQ(GetCapturedStderr(), "QXDBM0496E *** db_QUARRY database error -1 - database not opened\n");
    CaptureStderr();
    EXPECT_EQ(dt_timeout(5, t), S_DBOPEN);
    EXPECT_NE(GetCapturedStderr().find("QXDBM0090E"), std::string::npos);
}

TEST(CtTask, SwitchKeepsTasksApart)
{
    cttest::OwnTask a;
    cttest::OwnTask b;
    ASSERT_EQ(dt_on_opt(SYNCFILES, a), S_OKAY);
    // Written straight into db_global, so it reaches a's own memory only when the call on b
    // switches tasks.
    db_global.curr_rec = 0x01000005;
    std::strcpy(db_global.dbuserid, "alice");
    ASSERT_EQ(dt_off_opt(TRLOGGING, b), S_OKAY);
    db_global.curr_rec = 7;
    EXPECT_EQ(Quarrytask.v, b->v);
    ASSERT_EQ(db_enter(-2, a), S_OKAY);
    EXPECT_EQ(db_global.db_opts, DCHAINUSE | TRLOGGING | SYNCFILES);
    EXPECT_EQ(db_global.curr_rec, 0x01000005);
    EXPECT_STREQ(db_global.dbuserid, "alice");
    ASSERT_EQ(db_enter(-2, b), S_OKAY);
    EXPECT_EQ(db_global.db_opts, DCHAINUSE);
    EXPECT_EQ(db_global.curr_rec, 7);
    EXPECT_STREQ(db_global.dbuserid, "");
    // The inactive task's memory holds its state as of the switch.
    EXPECT_EQ(a->v->curr_rec, 0x01000005);
}

// A task closed while another is active (here the built-in task) takes its
// rename list with it, and leaves the task table naming only open tasks.
TEST(CtTask, ClosingAnInactiveTaskFreesItsRenameList)
{
    cttest::OwnTask a;
    cttest::OwnTask b;
    const int before = task_count;
    ASSERT_EQ(dt_renfile("somedb", 0, "elsewhere.d", a), S_OKAY);
    // This call makes b current, so a, which owns the rename list, becomes inactive.
    ASSERT_EQ(dt_renclean(b), S_OKAY);
    ASSERT_EQ(dt_closetask(b), S_OKAY);
    ASSERT_EQ(Quarrytask.v, Orgtask.v) << "the built-in task took over";
    ASSERT_EQ(dt_closetask(a), S_OKAY);
    EXPECT_EQ(task_count, before - 2);
#if defined(__SANITIZE_ADDRESS__)
    // The recoverable check reports leaks without ending the process, so a leak fails just this
    // expectation.
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "memory of the closed task leaked";
#endif
}

TEST(CtTask, IgnoreCaseTouchesOnlyLetters)
{
    cttest::OwnTask t;
    ASSERT_EQ(dt_on_opt(IGNORECASE, t), S_OKAY);
    ASSERT_TRUE(db_global.ctbl_activ);
    const unsigned char *ct = db_global.country_tbl;
    for (int c = 0; c < 256; ++c) {
        // Each character has four bytes in the table, the second being its replacement: for 'b'
        // (98), byte 393 holds 98 - 97 + 65 = 66, 'B'. Zero means no mapping.
        int expect = c >= 'a' && c <= 'z' ? c - 'a' + 'A' : 0;
        ASSERT_EQ(ct[4 * c + 1], expect) << c;
        ASSERT_EQ(ct[4 * c], 0);
        ASSERT_EQ(ct[4 * c + 2], 0);
        ASSERT_EQ(ct[4 * c + 3], 0);
    }
    // A mapping made while the option is on must survive turning it off, which resets the
    // lowercase letters to themselves rather than to zero.
    ASSERT_EQ(dt_mapchar('#', '#', "Z", 3, t), S_OKAY);
    ASSERT_EQ(dt_off_opt(IGNORECASE, t), S_OKAY);
    EXPECT_EQ(db_global.db_opts & IGNORECASE, 0);
    for (int c = 'a'; c <= 'z'; ++c)
        EXPECT_EQ(ct[4 * c + 1], c);
    EXPECT_EQ(ct[4 * 'A' + 1], 0);
    EXPECT_EQ(ct[4 * '#' + 1], 'Z');
    EXPECT_EQ(ct[4 * '#' + 3], 3);
    ctbl_free();
}

TEST(CtTask, Lists)
{
    // A zeroed list is a valid empty one.
    llist ll{};
    int a = 1, b = 2, c = 3;
    EXPECT_FALSE(ll_access(&ll));
    EXPECT_EQ(ll_first(&ll), nullptr);
    ASSERT_EQ(ll_append(&ll, &b), S_OKAY);
    ASSERT_EQ(ll_append(&ll, &c), S_OKAY);
    ASSERT_EQ(ll_prepend(&ll, &a), S_OKAY);
    EXPECT_TRUE(ll_access(&ll));
    std::vector<int> seen;
    // ll_next gets only the list, so the position is kept inside it and a second walk would
    // disturb this one. Each result points to the stored pointer, hence the double dereference.
    for (void **d = ll_first(&ll); d; d = ll_next(&ll))
        seen.push_back(*static_cast<int *>(*d));
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    // The items are local variables, so freeing the list must leave them alone.
    ll_free(&ll);
    EXPECT_EQ(ll.head, nullptr);
    EXPECT_FALSE(ll_access(&ll));
}

} // namespace
