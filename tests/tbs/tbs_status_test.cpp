// Status codes: numbering, errno conversions and texts.
#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>

#include <string>

#include "lib/ks/msg/imsg.h"
#include "lib/tbs/tbs_status.h"

namespace {

// Checks the status module against two hand-written tables: status_rows pairs product codes with
// their texts and catalogue positions, and mirror_rows pairs codes with the errno values they
// convert to and from. Some tests walk a table and compare it with the catalogue record,
// tbs_strerror, tbs_errno2status and tbs_status2errno, while others list boundary cases of their
// own. The helpers has_text and is_mirror search the same two tables, so the tests of names and of
// unrecognized codes are only as complete as those rows. The tables are constant, and no test
// relies on an earlier one having run.
struct status_row_t {
    tbs_status_t code;
    const char *text;
    int index;  // in the tbs catalogue
    int number; // catalogue message number
};

// Every product code with a text of its own.
const status_row_t status_rows[] = {
    {1001, "error detected by Vellum subsystem", 10, 11},
    {1002, "Vellum object not found", 11, 12},
    {1003, "not a Vellum object", 12, 13},
    {1004, "timed out trying to communicate with Vellum remote server", 13, 14},
    {1005, "reference to non-existent Vellum object", 14, 15},
    {1007, "incompatible versions of Vellum software and/or databases", 55, 56},
    {1008, "unknown error in lensd", 56, 57},
    {1009, "unknown error in VOB", 57, 58},
    {1010, "unknown error in VOB database", 58, 59},
    {1011, "unknown error in VERFS file system", 59, 60},
    {1012, "no configuration specification set", 60, 61},
    {1013, "directory not selected in configuration specification", 61, 62},
    {1014, "no version selected in configuration specification", 53, 54},
    {1015, "view cleartext fetch failure", 62, 63},
    {1016, "VOB unknown to lensd", 63, 64},
    {1017, "VOB has been renamed or recreated", 64, 65},
    {1018, "view has been renamed or recreated", 65, 66},
    {1019, "VOB database needs recovery", 66, 67},
    {1020, "VOB database is locked", 67, 68},
    {1022, "view database needs recovery", 79, 80},
    {1023, "view database needs reformatting", 80, 81},
    {1024, "VOB database needs reformatting", 81, 82},
    {1025, "error in configuration specification", 95, 97},
    {1026, "registry has been modified", 102, 104},
    {1027, "replay of VOB operation already done", 103, 105},
    {1028, "unable to replay VOB operation because of missing input", 104, 106},
    {1029, "specified host is not a registry server", 105, 107},
    {1031, "database timed out", 107, 109},
    {1032, "operation requires a view", 109, 111},
    {1033, "success, with exception", 115, 120},
    {1034, "error detected by Vellum subsystem (container modified by another process)", 119, 124},
    {1035, "error detected by Vellum subsystem (retryable during Mirrorset replay)", 120, 125},
    {1036, "view storage directory or control files unavailable --\nadditional information may be present in the view server host's view log", 121, 126},
    {1037, "view contact error - view unavailable", 122, 127},
    {1038, "checkouts prevent the operation completing", 123, 128},
    {1039, "the requested operation is denied", 124, 129},
    {1040, "object locks prevent the operation completing", 125, 130},
    {1041, "not the master of the object", 126, 131},
    {1043, "The feature level of the VOB family is not high enough to permit this operation.\n", 131, 136},
    {1044, "The replica that you are trying to connect to has been marked as not having IP connectivity.", 136, 142},
    {1045, "object is a STRM object", 141, 150},
    {1046, "the operation was canceled while in progress", 166, 176},
    {1047, "object mastership has transferred to the requesting replica", 167, 177},
    {1048, "object is not the last version on the branch", 170, 180},
    {1049, "RPC XID stale - older than last seen on transport address", 173, 184},
    {1050, "database updated but a file system operation failed", 177, 189},
    {1101, "error detected by synchronization management server", 143, 153},
    {1102, "synchronization management server memory exhausted", 144, 154},
    {1103, "internal error in synchronization management server", 145, 155},
    {1104, "internal error in synchronization management server due to an invalid function argument", 152, 162},
    {1105, "error detected by synchronization management server's database subsystem", 146, 156},
    {1106, "could not find a required object in the synchronization management server's database", 147, 157},
    {1107, "error in synchronization management server database: no more space in the filesystem holding its syncmgrdb directory", 148, 158},
    {1108, "synchronization management server is not active", 149, 159},
    {1109, "synchronization management server is shutting down", 150, 160},
    {1110, "synchronization management server has reached the limit of export jobs that it can activate", 151, 161},
    {1111, "RPC reply too big for UDP transport", 174, 186},
    {1112, "Access control list too long, storage pool file system misconfigured for ACLs, or unknown user/group in ACL", 175, 187},
    {1113, "Access control list too long to send in RPC over UDP transport", 176, 188},
    {100001, "cannot login to the server", 163, 173},
    {100002, "unable to process request: session expired", 165, 175},
    {100003, "config spec needs to be synchronized with the stream", 153, 163},
    {100004, "activity already exists", 156, 166},
    {100005, "stream already exists", 160, 170},
    {100006, "must merge the latest version into the checkout before checking it in", 154, 164},
    {100007, "client is too old for this server. Please upgrade client software", 158, 168},
    {100008, "client is too new for this server. Please revert client software", 159, 169},
    {100009, "checkout version is not LATEST on the branch", 155, 165},
    {100010, "version discordance detected", 164, 174},
    {100011, "VOB was reformatted. Client version tree data is invalid", 157, 167},
    {100012, "unable to start deliver - the list of activities to deliver is invalid", 161, 171},
    {100013, "the proposed configuration change to the stream is invalid", 162, 172},
    {100014, "Deliver in progress", 168, 178},
    {100015, "Deliver from project integration stream not allowed", 169, 179},
    {100022, "server too busy to perform the operation", 171, 182},
    {100023, "unable to encode character", 172, 183},
};

// A pair that must hold in both directions: the errno value gives the code, and the code gives the
// same errno value back.
struct mirror_row_t {
    tbs_status_t code;
    int err;
};

// Codes from 1051 to 1089 take their text from strerror, and numbers in that range without a row
// here, such as 1053, fall back to EIO. The last row, 1046, lies outside the range: it converts to
// and from ECANCELED like the others but has a catalogue text in status_rows. A new row also needs
// a name in NamesKeepTheirNumbers, which compares the table sizes.
const mirror_row_t mirror_rows[] = {
    {1051, EPERM},  {1052, ENOENT}, {1055, EIO},    {1056, ENXIO},        {1062, ENOMEM},       {1063, EACCES},
    {1067, EEXIST}, {1068, EXDEV},  {1069, ENODEV}, {1070, ENOTDIR},      {1071, EISDIR},       {1072, EINVAL},
    {1077, EFBIG},  {1078, ENOSPC}, {1080, EROFS},  {1081, EMLINK},       {1083, ELOOP},        {1084, ENAMETOOLONG},
    {1085, ENOTEMPTY}, {1087, ESTALE}, {1088, EBUSY}, {1089, EPFNOSUPPORT}, {1046, ECANCELED},
};

// Tells whether a code borrows its text from errno. 1046 is excluded in spite of its row, because
// tbs_strerror gives it the catalogue text. So 1052 yields true, while 1046 and 1053 yield false.
bool is_mirror(tbs_status_t code)
{
    for (const auto &m : mirror_rows)
        if (m.code == code && code != 1046) return true;
    return false;
}

// Searches the expected table, not the library, so a text missing from the library cannot hide
// itself by also changing what the tests expect. 1046 counts as having a text.
bool has_text(tbs_status_t code)
{
    for (const auto &r : status_rows)
        if (r.code == code) return true;
    return false;
}

// Builds the expected fallback text, so 2000 becomes: Unrecognized status "2000" (from a newer
// server?). The wording must stay equal to the catalogue text at index 108, which has %d in place
// of the number.
std::string unrecognized(tbs_status_t code)
{
    return "Unrecognized status \"" + std::to_string(code) + "\" (from a newer server?)";
}

} // namespace

// Pins the identity of the catalogue record: library, domain, set and size. Valid indexes run from
// 0 to 177, which is why the loop below stops before 178 and starts at 1 to have a predecessor to
// compare with.
TEST(TbsStatus, CatalogueRecord)
{
    EXPECT_STREQ(_tbs_cmsg_tbs_msg_table.library, "tbs_lib");
    EXPECT_STREQ(_tbs_cmsg_tbs_msg_table.domain, "tbs");
    EXPECT_EQ(imsg_msg_set(&_tbs_cmsg_tbs_msg_table), 1);
    EXPECT_EQ(imsg_msg_count(&_tbs_cmsg_tbs_msg_table), 178);
    // The file-type catalogue of the same library and domain has a set of its own.
    EXPECT_NE(TBS_TBS_MSG_SET, TBS_CMSG_MSG_SET);
    // Message numbers only grow with the index, so no two share a number.
    for (int i = 1; i < 178; i++)
        EXPECT_LT(_tbs_cmsg_tbs_msg_table.numbers[i - 1], _tbs_cmsg_tbs_msg_table.numbers[i]) << i;
}

// Index and message number are checked separately because they drift apart: index 81 has number
// 82, index 95 has number 97, and index 177 has number 189. Neither can be computed from the other
// by a fixed offset.
TEST(TbsStatus, EveryStatusTextByteForByte)
{
    // Guards the table itself. A row deleted by accident would otherwise just shrink the loop
    // below, and has_text would start to treat that code as unknown.
    ASSERT_EQ(std::size(status_rows), 76u);
    for (const auto &r : status_rows) {
        SCOPED_TRACE(r.code);
        EXPECT_STREQ(tbs_strerror(r.code), r.text);
        // The catalogue entry and the tbs_strerror result must both equal the row, so a code that
        // is wired to a neighbouring index fails even if the catalogue is right. Trailing
        // newlines, as in 1043, belong to the text.
        EXPECT_STREQ(_tbs_cmsg_tbs_msg_table.texts[r.index], r.text);
        EXPECT_EQ(_tbs_cmsg_tbs_msg_table.numbers[r.index], r.number);
    }
}

// The names are fixed to the numbers that travel in replies, and each names a
// code that has a text of its own or mirrors an errno value.
TEST(TbsStatus, NamesKeepTheirNumbers)
{
    // The numbers are written out as literals rather than taken from the other tables, so
    // renumbering a constant fails here even when the remaining tests use only its name.
    const struct {
        tbs_status_t named;
        tbs_status_t number;
    } names[] = {
        {TBS_ST_ERROR, 1001}, {TBS_ST_NOT_FOUND, 1002}, {TBS_ST_NOT_OBJECT, 1003}, {TBS_ST_TIMEOUT, 1004},
        {TBS_ST_NO_SUCH_OBJECT, 1005}, {TBS_ST_VERSION_MISMATCH, 1007}, {TBS_ST_LENSD_ERROR, 1008},
        {TBS_ST_VOB_ERROR, 1009}, {TBS_ST_VOBDB_ERROR, 1010}, {TBS_ST_VERFS_ERROR, 1011},
        {TBS_ST_NO_CONFIG_SPEC, 1012}, {TBS_ST_DIR_NOT_SELECTED, 1013}, {TBS_ST_NO_VERSION_SELECTED, 1014},
        {TBS_ST_CLEARTEXT_FAILED, 1015}, {TBS_ST_VOB_UNKNOWN, 1016}, {TBS_ST_VOB_RECREATED, 1017},
        {TBS_ST_VIEW_RECREATED, 1018}, {TBS_ST_VOBDB_NEEDS_RECOVERY, 1019}, {TBS_ST_VOBDB_LOCKED, 1020},
        {TBS_ST_VIEWDB_NEEDS_RECOVERY, 1022}, {TBS_ST_VIEWDB_NEEDS_REFORMAT, 1023},
        {TBS_ST_VOBDB_NEEDS_REFORMAT, 1024}, {TBS_ST_CONFIG_SPEC_ERROR, 1025}, {TBS_ST_REGISTRY_MODIFIED, 1026},
        {TBS_ST_REPLAY_DONE, 1027}, {TBS_ST_REPLAY_NO_INPUT, 1028}, {TBS_ST_NOT_REGISTRY_SERVER, 1029},
        {TBS_ST_DB_TIMEOUT, 1031}, {TBS_ST_NEEDS_VIEW, 1032}, {TBS_ST_OK_WITH_EXCEPTION, 1033},
        {TBS_ST_CONTAINER_MODIFIED, 1034}, {TBS_ST_REPLAY_RETRYABLE, 1035}, {TBS_ST_VIEW_STORAGE_UNAVAILABLE, 1036},
        {TBS_ST_VIEW_UNAVAILABLE, 1037}, {TBS_ST_CHECKOUTS_PREVENT, 1038}, {TBS_ST_DENIED, 1039},
        {TBS_ST_LOCKS_PREVENT, 1040}, {TBS_ST_NOT_MASTER, 1041}, {TBS_ST_FEATURE_LEVEL_LOW, 1043},
        {TBS_ST_NO_IP_CONNECTIVITY, 1044}, {TBS_ST_STRM_OBJECT, 1045}, {TBS_ST_CANCELED, 1046},
        {TBS_ST_MASTERSHIP_TRANSFERRED, 1047}, {TBS_ST_NOT_LAST_VERSION, 1048}, {TBS_ST_XID_STALE, 1049},
        {TBS_ST_FS_OP_FAILED, 1050}, {TBS_ST_EPERM, 1051}, {TBS_ST_ENOENT, 1052}, {TBS_ST_EIO, 1055},
        {TBS_ST_ENXIO, 1056}, {TBS_ST_ENOMEM, 1062}, {TBS_ST_EACCES, 1063}, {TBS_ST_EEXIST, 1067},
        {TBS_ST_EXDEV, 1068}, {TBS_ST_ENODEV, 1069}, {TBS_ST_ENOTDIR, 1070}, {TBS_ST_EISDIR, 1071},
        {TBS_ST_EINVAL, 1072}, {TBS_ST_EFBIG, 1077}, {TBS_ST_ENOSPC, 1078}, {TBS_ST_EROFS, 1080},
        {TBS_ST_EMLINK, 1081}, {TBS_ST_ELOOP, 1083}, {TBS_ST_ENAMETOOLONG, 1084}, {TBS_ST_ENOTEMPTY, 1085},
        {TBS_ST_ESTALE, 1087}, {TBS_ST_EBUSY, 1088}, {TBS_ST_EPFNOSUPPORT, 1089}, {TBS_ST_SYNCMGR_ERROR, 1101},
        {TBS_ST_SYNCMGR_NOMEM, 1102}, {TBS_ST_SYNCMGR_INTERNAL, 1103}, {TBS_ST_SYNCMGR_BAD_ARG, 1104},
        {TBS_ST_SYNCMGR_DB_ERROR, 1105}, {TBS_ST_SYNCMGR_DB_NOT_FOUND, 1106}, {TBS_ST_SYNCMGR_DB_NOSPC, 1107},
        {TBS_ST_SYNCMGR_INACTIVE, 1108}, {TBS_ST_SYNCMGR_SHUTDOWN, 1109}, {TBS_ST_SYNCMGR_EXPORT_LIMIT, 1110},
        {TBS_ST_REPLY_TOO_BIG, 1111}, {TBS_ST_ACL_ERROR, 1112}, {TBS_ST_ACL_TOO_BIG, 1113},
        {TBS_ST_LOGIN_FAILED, 100001}, {TBS_ST_SESSION_EXPIRED, 100002}, {TBS_ST_CSPEC_NEEDS_SYNC, 100003},
        {TBS_ST_ACTIVITY_EXISTS, 100004}, {TBS_ST_STREAM_EXISTS, 100005}, {TBS_ST_MUST_MERGE, 100006},
        {TBS_ST_CLIENT_TOO_OLD, 100007}, {TBS_ST_CLIENT_TOO_NEW, 100008}, {TBS_ST_CHECKOUT_NOT_LATEST, 100009},
        {TBS_ST_VERSION_DISCORDANCE, 100010}, {TBS_ST_VOB_REFORMATTED, 100011},
        {TBS_ST_DELIVER_LIST_INVALID, 100012}, {TBS_ST_STREAM_CHANGE_INVALID, 100013},
        {TBS_ST_DELIVER_IN_PROGRESS, 100014}, {TBS_ST_DELIVER_FROM_INTEGRATION, 100015},
        {TBS_ST_SERVER_BUSY, 100022}, {TBS_ST_ENCODE_CHAR, 100023},
    };
    // Zero is checked apart from the table because it has neither a catalogue text nor an errno
    // row, and would fail the has_text or is_mirror check in the loop.
    EXPECT_EQ(TBS_ST_OK, 0);
    // With 76 text rows and 23 errno rows the table needs 76 + 23 - 1 = 98 names, since 1046
    // appears in both. Adding a code to either table without naming it here stops the test at this
    // line.
    ASSERT_EQ(std::size(names), std::size(status_rows) + std::size(mirror_rows) - 1) << "1046 is both";
    for (const auto &n : names) {
        SCOPED_TRACE(n.number);
        EXPECT_EQ(n.named, n.number);
        // Ties each name back to the tables: 1002 passes through has_text, 1052 through is_mirror,
        // and 1046 through has_text because is_mirror leaves it out.
        EXPECT_TRUE(has_text(n.named) || is_mirror(n.named));
    }
}

TEST(TbsStatus, SharedTextsByIndex)
{
    // These entries are mostly templates and fragments that no status code owns; index 177 is the
    // exception, being the text of 1050 and the last entry. An octal escape takes at most three
    // digits, so \001\0011B means two bytes of value 1 followed by the characters 1 and B. Writing
    // the escape with fewer digits would change the bytes.
    const struct {
        int index;
        int number;
        const char *text;
    } cases[] = {
        {0, 1, "%s"},
        {3, 4, "\"%s\""},
        {33, 34, "\001\0011BINTERNAL ERROR\001\0010B detected and logged in \"%s\".\n"},
        {78, 79, "  "},
        {87, 89, "Unable to determine host:pathname for local pathname \"%s\".\n"},
        {108, 110, "Unrecognized status \"%d\" (from a newer server?)"},
        {137, 143, "Cannot access VOB containing replica \001\0011B\"%s\"\001\0010B: %s\n"},
        {142, 152, "Please contact Omnicorp Kestrel Customer Support for assistance.\n"},
        {177, 189, "database updated but a file system operation failed"},
    };
    // The texts are compared unformatted, so %s and %d must appear in the catalogue exactly as
    // written here.
    for (const auto &c : cases) {
        EXPECT_STREQ(_tbs_cmsg_tbs_msg_table.texts[c.index], c.text) << c.index;
        EXPECT_EQ(_tbs_cmsg_tbs_msg_table.numbers[c.index], c.number) << c.index;
    }
}

// Runs over mirror_rows, including 1046, and checks each direction alone before the combined trip.
// Two rows sharing an errno value would fail, since one errno value can yield just one code.
TEST(TbsStatus, ErrnoRoundTrips)
{
    for (const auto &m : mirror_rows) {
        SCOPED_TRACE(m.code);
        EXPECT_EQ(tbs_errno2status(m.err), m.code);
        EXPECT_EQ(tbs_status2errno(m.code), m.err);
        EXPECT_EQ(tbs_status2errno(tbs_errno2status(m.err)), m.err);
    }
    // The classic values sit at 1050 plus their traditional number.
    EXPECT_EQ(tbs_errno2status(ENOENT), 1052);
    // On Linux EBUSY is 16, yet its code is 1088 and not 1066, so adding 1050 does not work for
    // each errno value and a mapping is needed.
    EXPECT_EQ(tbs_errno2status(EBUSY), 1088);
    // Zero does not turn into TBS_ST_OK. A caller must test for success before converting, or a
    // cleared errno is reported as the general error 1001.
    EXPECT_EQ(tbs_errno2status(0), 1001);
    // An errno value without a row also becomes 1001, and the original value is lost: converting
    // 1001 back gives EIO.
    EXPECT_EQ(tbs_errno2status(ESRCH), 1001);
    EXPECT_EQ(tbs_errno2status(EAGAIN), 1001);
}

TEST(TbsStatus, StatusToErrno)
{
    // Apart from -1, which gives EIO, negative values pass through unchanged, as do those from 0
    // to 999. From 1000 upward a code needs a mapping, or it becomes EIO, as 1000, 2000 and
    // INT_MAX do. Several product codes share an errno value, for example 1013, 1016 and 1017 all
    // give ESTALE, so this direction cannot be reversed for them.
    const struct {
        tbs_status_t code;
        int err;
    } cases[] = {
        {0, 0},         {1053, EIO},    {-1, EIO},      {-7, -7},       {INT_MIN, INT_MIN}, {5, 5},
        {999, 999},     {1012, ENOENT}, {1014, ENOENT}, {1013, ESTALE}, {1016, ESTALE},     {1017, ESTALE},
        {1020, EROFS},  {1022, EROFS},  {1023, EIO},    {1024, EIO},    {1025, EIO},        {1031, EIO},
        {1102, ENOMEM}, {1104, EINVAL}, {1107, ENOSPC}, {1000, EIO},    {1002, EIO},        {1101, EIO},
        {100001, EIO},  {2000, EIO},    {INT_MAX, EIO},
    };
    for (const auto &c : cases) EXPECT_EQ(tbs_status2errno(c.code), c.err) << c.code;
}

// Small values are treated as errno values and use the host's text, with exceptions: 0 and values
// the host has no text for are printed as plain numbers, and -1 reads as EIO.
TEST(TbsStatus, ErrnoTextsForErrnoRange)
{
    EXPECT_STREQ(tbs_strerror(1052), strerror(ENOENT));
    EXPECT_STREQ(tbs_strerror(1053), strerror(EIO)); // in the mirror range, but no mirror
    EXPECT_STREQ(tbs_strerror(1055), strerror(EIO));
    EXPECT_STREQ(tbs_strerror(1089), strerror(EPFNOSUPPORT));
    EXPECT_STREQ(tbs_strerror(-1), strerror(EIO));
    EXPECT_STREQ(tbs_strerror(ENOENT), strerror(ENOENT));
    // Zero gives its digit, not the host's wording for errno 0, so the result is no success
    // message to show a user.
    EXPECT_STREQ(tbs_strerror(0), "0");
    EXPECT_STREQ(tbs_strerror(-7), "-7");
    EXPECT_STREQ(tbs_strerror(999), "999"); // no host text
    // Every code of the mirror range: a mirror's errno text, else EIO's.
    for (tbs_status_t c = 1051; c <= 1089; c++) {
        // The text is copied into a string because strerror may reuse its storage, and both the
        // loop below and tbs_strerror may call it again before the comparison.
        std::string want = strerror(EIO);
        for (const auto &m : mirror_rows)
            if (m.code == c) want = strerror(m.err);
        // Comparing with a std::string compares contents. With two plain char pointers EXPECT_EQ
        // would compare addresses instead.
        EXPECT_EQ(tbs_strerror(c), want) << c;
    }
}

TEST(TbsStatus, UnrecognizedStatusTexts)
{
    // Every code outside the known ranges that has no text names itself.
    for (tbs_status_t c = 1000; c <= 1200; c++) {
        // What remains are the gaps: 1000, 1006, 1021, 1030, 1042, 1090 to 1100 and 1114 to 1200.
        // The range 1051 to 1089 is skipped as a whole, since codes there without a mirror use the
        // text of EIO.
        if (has_text(c) || (c >= 1051 && c <= 1089)) continue;
        EXPECT_EQ(tbs_strerror(c), unrecognized(c)) << c;
    }
    // Values beside and between the high product codes: 100000 comes just before the first, 100016
    // and 100021 bound the gap between 100015 and 100022, and 100024 follows the last.
    for (tbs_status_t c : {2000, 100000, 100016, 100021, 100024, 1000000, INT_MAX})
        EXPECT_EQ(tbs_strerror(c), unrecognized(c)) << c;
    // 1090 is the first number past the errno range, so it must get the unrecognized text and not
    // that of EIO.
    EXPECT_FALSE(is_mirror(1090));
}

// A result is valid only until the next tbs_strerror call on the same thread, so a caller that
// needs two texts at once must copy the first.
TEST(TbsStatus, OneBufferPerThread)
{
    const char *a = tbs_strerror(1002);
    const char *b = tbs_strerror(2000);
    // Both arguments are char pointers, so this compares addresses: the fixed text of 1002 and the
    // formatted text of 2000 are returned in the same buffer.
    EXPECT_EQ(a, b);
    // Reading through the first pointer now gives the second text, which shows that the later call
    // overwrote it.
    EXPECT_EQ(std::string(a), unrecognized(2000));
}
