// Status codes: conversions and texts.
#include "lib/tbs/tbs_status.h"

#include <errno.h>
#include <stdio.h>

#include <algorithm>
#include <iterator>

#include "lib/ks/mem/stg.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/pfm.h"
#include "lib/tbs/tbs_tls.h"

// The whole tbs catalogue. Entries that nothing prints keep their places so
// that every index and message number stays where it is.
static const char *const tbs_cmsg_texts[] = {
    /*   0 */ "%s",
    /*   1 */ "\n",
    /*   2 */ "%s\n",
    /*   3 */ "\"%s\"",
    /*   4 */ " ",
    /*   5 */ ",",
    /*   6 */ ", ",
    /*   7 */ "\t",
    /*   8 */ "(",
    /*   9 */ ")",
    /*  10 */ "error detected by Vellum subsystem",
    /*  11 */ "Vellum object not found",
    /*  12 */ "not a Vellum object",
    /*  13 */ "timed out trying to communicate with Vellum remote server",
    /*  14 */ "reference to non-existent Vellum object",
    /*  15 */ "Option requires an argument (-%c).\n",
    /*  16 */ "Duplicate option (-%c).\n",
    /*  17 */ "Conflicting options (-%c and -%c).\n",
    /*  18 */ "Unable to open file \"%s\": %s.\n",
    /*  19 */ "Unable to close file \"%s\": %s.\n",
    /*  20 */ "Unable to read file \"%s\": %s.\n",
    /*  21 */ "Unable to write file \"%s\": %s.\n",
    /*  22 */ "Unable to unlink file \"%s\": %s.\n",
    /*  23 */ "Unable to remove \"%s\": %s.\n",
    /*  24 */ "Unable to copy \"%s\" to \"%s\": %s.\n",
    /*  25 */ "Unable to access \"%s\": %s.\n",
    /*  26 */ "Unable to create directory \"%s\": %s.\n",
    /*  27 */ "Unable to create symbolic link to \"%s\" at \"%s\": %s.\n",
    /*  28 */ "Unable to create pipe: %s.\n",
    /*  29 */ "Unable to exec command \"%s\": %s.\n",
    /*  30 */ "Unable to fork process: %s.\n",
    /*  31 */ "Error in select system call: %s.\n",
    /*  32 */ "Unable to read from pipe: %s.\n",
    /*  33 */ "\001\0011BINTERNAL ERROR\001\0010B detected and logged in \"%s\".\n",
    /*  34 */ "Internal Error detected in \"%s\" line %d\n",
    /*  35 */ "Unexpected error.\n",
    /*  36 */ "Unexpected error (\"%s\":%d).\n",
    /*  37 */ "Not yet implemented.\n",
    /*  38 */ "Invalid input arguments to \"%s\".\n",
    /*  39 */ "Unable to allocate storage.\n",
    /*  40 */ "Unable to create storage (stg) area.\n",
    /*  41 */ "Unable to create linked list.\n",
    /*  42 */ "Unable to allocate hash table.\n",
    /*  43 */ "Error deleting hash table.\n",
    /*  44 */ "Error deleting storage (stg) area.\n",
    /*  45 */ "String buffer too small.\n",
    /*  46 */ "Operation \"%s\" failed: %s.\n",
    /*  47 */ "Operation \"%s\" failed (\"%s\"): %s.\n",
    /*  48 */ "Expected configuration record format %d, found %d.\n",
    /*  49 */ "Unable to rename \"%s\" to \"%s\": %s.\n",
    /*  50 */ "Unable to change permissions of \"%s\": %s.\n",
    /*  51 */ "Unable to link file \"%s\": %s.\n",
    /*  52 */ "Operation \"%s\" on object (dbid %d) failed: %s.\n",
    /*  53 */ "no version selected in configuration specification",
    /*  54 */ "",
    /*  55 */ "incompatible versions of Vellum software and/or databases",
    /*  56 */ "unknown error in lensd",
    /*  57 */ "unknown error in VOB",
    /*  58 */ "unknown error in VOB database",
    /*  59 */ "unknown error in VERFS file system",
    /*  60 */ "no configuration specification set",
    /*  61 */ "directory not selected in configuration specification",
    /*  62 */ "view cleartext fetch failure",
    /*  63 */ "VOB unknown to lensd",
    /*  64 */ "VOB has been renamed or recreated",
    /*  65 */ "view has been renamed or recreated",
    /*  66 */ "VOB database needs recovery",
    /*  67 */ "VOB database is locked",
    /*  68 */ "Required command argument is missing.\n",
    /*  69 */ "Conflicting arguments given.\n",
    /*  70 */ "Too many arguments given.\n",
    /*  71 */ "Invalid date/time format: \"%s\".\n",
    /*  72 */ "Invalid wildcard syntax: \"%s\".\n",
    /*  73 */ "Unable to open directory \"%s\": %s.\n",
    /*  74 */ "Unable to close directory \"%s\": %s.\n",
    /*  75 */ "Unable to read directory \"%s\": %s.\n",
    /*  76 */ "",
    /*  77 */ "...",
    /*  78 */ "  ",
    /*  79 */ "view database needs recovery",
    /*  80 */ "view database needs reformatting",
    /*  81 */ "VOB database needs reformatting",
    /*  82 */ "Unrecognized command option: \"%s\".\n",
    /*  83 */ "Unable to get current directory: %s.\n",
    /*  84 */ "Option requires an argument (%s).\n",
    /*  85 */ "Duplicate option (%s).\n",
    /*  86 */ "Conflicting options (%s and %s).\n",
    /*  87 */ "Unable to determine host:pathname for local pathname \"%s\".\n",
    /*  88 */ "Unable to determine local pathname for \"%s:%s\".\n",
    /*  89 */ "Unable to open mount table: %s.\n",
    /*  90 */ "Unable to find name of host.\n",
    /*  91 */ "Unable to remove directory \"%s\": %s.\n",
    /*  92 */ "Unable to change directory to \"%s\": %s.\n",
    /*  93 */ "Unable to create file \"%s\": %s.\n",
    /*  94 */ ":",
    /*  95 */ "error in configuration specification",
    /*  96 */ "Comments for \"%s\":\n",
    /*  97 */ "Comment for all listed objects:\n",
    /*  98 */ "Invalid integer value: \"%s\".\n",
    /*  99 */ "Extra arguments: \"%s\"\n",
    /* 100 */ "Internal error: no code for known flag.\n",
    /* 101 */ "Comment text missing.\n",
    /* 102 */ "registry has been modified",
    /* 103 */ "replay of VOB operation already done",
    /* 104 */ "unable to replay VOB operation because of missing input",
    /* 105 */ "specified host is not a registry server",
    /* 106 */ "",
    /* 107 */ "database timed out",
    /* 108 */ "Unrecognized status \"%d\" (from a newer server?)",
    /* 109 */ "operation requires a view",
    /* 110 */ "Hostname too long (\"%s\")\n",
    /* 111 */ "Locale name too long (\"%s\")\n",
    /* 112 */ "Bad command line syntax -- %s\n",
    /* 113 */ "Bad command line syntax -- unknown type manager operation: \"%s\".\n",
    /* 114 */ "This program should only be indirectly invoked through vellumtool.\n",
    /* 115 */ "success, with exception",
    /* 116 */ "Unable to replace \"%s\" with \"%s\": %s.\n",
    /* 117 */ "Region \"%s\" not defined.\n",
    /* 118 */ "Region name too long (\"%s\")\n",
    /* 119 */ "error detected by Vellum subsystem (container modified by another process)",
    /* 120 */ "error detected by Vellum subsystem (retryable during Mirrorset replay)",
    /* 121 */ "view storage directory or control files unavailable --\nadditional information may be present in the view server host's view log",
    /* 122 */ "view contact error - view unavailable",
    /* 123 */ "checkouts prevent the operation completing",
    /* 124 */ "the requested operation is denied",
    /* 125 */ "object locks prevent the operation completing",
    /* 126 */ "not the master of the object",
    /* 127 */ "Unable to create tempfile: %s.\n",
    /* 128 */ "Unable to create temporary directory: %s.\n",
    /* 129 */ "",
    /* 130 */ "",
    /* 131 */ "The feature level of the VOB family is not high enough to permit this operation.\n",
    /* 132 */ "Copyright Omnicorp Kestrel %s. All Rights Reserved.",
    /* 133 */ "Use, duplication or disclosure is subject to the terms of the license agreement.",
    /* 134 */ "The %s_object registry for \"%s\" specifies incorrect hostname for server; expected hostname: %s actual hostname: %s. Use vellumtool unregister/register -%s to correct.\n",
    /* 135 */ "The pathname \"%s\" contains a nfs soft mount point. Use umount/mount to correct.\n",
    /* 136 */ "The replica that you are trying to connect to has been marked as not having IP connectivity.",
    /* 137 */ "Cannot access VOB containing replica \001\0011B\"%s\"\001\0010B: %s\n",
    /* 138 */ "(oid:%s)",
    /* 139 */ "(dbid:%lu)",
    /* 140 */ "File \"%s\" is greater than 2Gigabytes in length and too large for vellum.\n",
    /* 141 */ "object is a STRM object",
    /* 142 */ "Please contact Omnicorp Kestrel Customer Support for assistance.\n",
    /* 143 */ "error detected by synchronization management server",
    /* 144 */ "synchronization management server memory exhausted",
    /* 145 */ "internal error in synchronization management server",
    /* 146 */ "error detected by synchronization management server's database subsystem",
    /* 147 */ "could not find a required object in the synchronization management server's database",
    /* 148 */ "error in synchronization management server database: no more space in the filesystem holding its syncmgrdb directory",
    /* 149 */ "synchronization management server is not active",
    /* 150 */ "synchronization management server is shutting down",
    /* 151 */ "synchronization management server has reached the limit of export jobs that it can activate",
    /* 152 */ "internal error in synchronization management server due to an invalid function argument",
    /* 153 */ "config spec needs to be synchronized with the stream",
    /* 154 */ "must merge the latest version into the checkout before checking it in",
    /* 155 */ "checkout version is not LATEST on the branch",
    /* 156 */ "activity already exists",
    /* 157 */ "VOB was reformatted. Client version tree data is invalid",
    /* 158 */ "client is too old for this server. Please upgrade client software",
    /* 159 */ "client is too new for this server. Please revert client software",
    /* 160 */ "stream already exists",
    /* 161 */ "unable to start deliver - the list of activities to deliver is invalid",
    /* 162 */ "the proposed configuration change to the stream is invalid",
    /* 163 */ "cannot login to the server",
    /* 164 */ "version discordance detected",
    /* 165 */ "unable to process request: session expired",
    /* 166 */ "the operation was canceled while in progress",
    /* 167 */ "object mastership has transferred to the requesting replica",
    /* 168 */ "Deliver in progress",
    /* 169 */ "Deliver from project integration stream not allowed",
    /* 170 */ "object is not the last version on the branch",
    /* 171 */ "server too busy to perform the operation",
    /* 172 */ "unable to encode character",
    /* 173 */ "RPC XID stale - older than last seen on transport address",
    /* 174 */ "RPC reply too big for UDP transport",
    /* 175 */ "Access control list too long, storage pool file system misconfigured for ACLs, or unknown user/group in ACL",
    /* 176 */ "Access control list too long to send in RPC over UDP transport",
    /* 177 */ "database updated but a file system operation failed",
};

// Message numbers by position: entry i belongs to text i. The numbers have gaps, so an index
// cannot stand in for a number: index 86 has number 87, but index 87 has number 89 and the last
// index, 177, has number 189. A text added to the catalogue needs its number added at the same
// position here.
static const uint16_t tbs_cmsg_numbers[] = {
    1, 2, 3, 4, 5, 6, 7, 8, 9, 10,
    11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
    21, 22, 23, 24, 25, 26, 27, 28, 29, 30,
    31, 32, 33, 34, 35, 36, 37, 38, 39, 40,
    41, 42, 43, 44, 45, 46, 47, 48, 49, 50,
    51, 52, 53, 54, 55, 56, 57, 58, 59, 60,
    61, 62, 63, 64, 65, 66, 67, 68, 69, 70,
    71, 72, 73, 74, 75, 76, 77, 78, 79, 80,
    81, 82, 83, 84, 85, 86, 87, 89, 90, 91,
    92, 93, 94, 95, 96, 97, 98, 99, 100, 101,
    102, 103, 104, 105, 106, 107, 108, 109, 110, 111,
    112, 113, 117, 118, 119, 120, 121, 122, 123, 124,
    125, 126, 127, 128, 129, 130, 131, 132, 133, 134,
    135, 136, 137, 138, 140, 141, 142, 143, 144, 145,
    149, 150, 152, 153, 154, 155, 156, 157, 158, 159,
    160, 161, 162, 163, 164, 165, 166, 167, 168, 169,
    170, 171, 172, 173, 174, 175, 176, 177, 178, 179,
    180, 182, 183, 184, 186, 187, 188, 189,
};

// Catches a text added or dropped by accident, which would shift the indexes after it. It looks at
// the texts alone, so the length of the number table has to be kept in step by hand.
static_assert(std::size(tbs_cmsg_texts) == TBS_CMSG_MSG_COUNT, "178 texts");

const imsg_msg_table_t _tbs_cmsg_tbs_msg_table =
    imsg_catalogue("tbs_lib", "tbs", TBS_CMSG_MSG_SET, tbs_cmsg_texts, tbs_cmsg_numbers);

namespace {

struct status_text_t {
    tbs_status_t code;
    int index; // in _tbs_cmsg_tbs_msg_table
};

// Every product code that has a text of its own, by code.
constexpr status_text_t tbs_status_texts[] = {
    {1001, 10},
    {1002, 11},
    {1003, 12},
    {1004, 13},
    {1005, 14},
    {1007, 55},
    {1008, 56},
    {1009, 57},
    {1010, 58},
    {1011, 59},
    {1012, 60},
    {1013, 61},
    {1014, 53},
    {1015, 62},
    {1016, 63},
    {1017, 64},
    {1018, 65},
    {1019, 66},
    {1020, 67},
    {1022, 79},
    {1023, 80},
    {1024, 81},
    {1025, 95},
    {1026, 102},
    {1027, 103},
    {1028, 104},
    {1029, 105},
    {1031, 107},
    {1032, 109},
    {1033, 115},
    {1034, 119},
    {1035, 120},
    {1036, 121},
    {1037, 122},
    {1038, 123},
    {1039, 124},
    {1040, 125},
    {1041, 126},
    {1043, 131},
    {1044, 136},
    {1045, 141},
    {1046, 166},
    {1047, 167},
    {1048, 170},
    {1049, 173},
    {1050, 177},
    {1101, 143},
    {1102, 144},
    {1103, 145},
    {1104, 152},
    {1105, 146},
    {1106, 147},
    {1107, 148},
    {1108, 149},
    {1109, 150},
    {1110, 151},
    {1111, 174},
    {1112, 175},
    {1113, 176},
    {100001, 163},
    {100002, 165},
    {100003, 153},
    {100004, 156},
    {100005, 160},
    {100006, 154},
    {100007, 158},
    {100008, 159},
    {100009, 155},
    {100010, 164},
    {100011, 157},
    {100012, 161},
    {100013, 162},
    {100014, 168},
    {100015, 169},
    {100022, 171},
    {100023, 172},
};

// Compares neighbouring rows at compile time. Because the test is >=, a repeated code fails as
// well as one out of order, so each code has exactly one text.
constexpr bool tbs_status_texts_sorted()
{
    for (size_t i = 1; i < std::size(tbs_status_texts); i++)
        if (tbs_status_texts[i - 1].code >= tbs_status_texts[i].code) return false;
    return true;
}
// A new row must go in at its place by code. Appended at the end out of order, it would stop the
// build here instead of making status_text_index miss entries at run time.
static_assert(tbs_status_texts_sorted(), "status texts are looked up by binary search");

// One row serves both directions: tbs_errno2status searches by err, and mirror_of_code searches by
// code.
struct mirror_t {
    tbs_status_t code;
    int err;
};

// The errno values mirrored into the product range. The classic values are
// 1050 plus their traditional number; the codes stay fixed whatever numbers
// the host uses.
constexpr mirror_t tbs_mirrors[] = {
    {1051, EPERM},  {1052, ENOENT},       {1055, EIO},       {1056, ENXIO},   {1062, ENOMEM},
    {1063, EACCES}, {1067, EEXIST},       {1068, EXDEV},     {1069, ENODEV},  {1070, ENOTDIR},
    {1071, EISDIR}, {1072, EINVAL},       {1077, EFBIG},     {1078, ENOSPC},  {1080, EROFS},
    {1081, EMLINK}, {1083, ELOOP},        {1084, ENAMETOOLONG}, {1085, ENOTEMPTY}, {1087, ESTALE},
    {1088, EBUSY},  {1089, EPFNOSUPPORT}, {1046, ECANCELED},
};

// Returns the row and not the errno, so that null can mean "no mirror". The row lies in a static
// table and stays valid for the life of the program.
const mirror_t *mirror_of_code(tbs_status_t code)
{
    // A linear scan, because this table is not sorted by code: 1046 stands last, after 1089, and a
    // binary search could miss it.
    for (const auto &m : tbs_mirrors)
        if (m.code == code) return &m;
    return nullptr;
}

// Turns a product code into a catalogue index, or -1 when the code has no text of its own. For
// example 1012 gives 60, "no configuration specification set".
int status_text_index(tbs_status_t code)
{
    // Finds the first row whose code is not below the one wanted, which need not be equal: 1006
    // has no row and lands on 1007.
    auto it = std::lower_bound(std::begin(tbs_status_texts), std::end(tbs_status_texts), code,
                               [](const status_text_t &e, tbs_status_t c) { return e.code < c; });
    // The end test has to come first. A code above the last row, such as 100024, yields the end
    // position, which must not be dereferenced.
    return (it != std::end(tbs_status_texts) && it->code == code) ? it->index : -1;
}

} // namespace

// Converts a host errno to the fixed product code, for example ENOENT to 1052. An errno without a
// mirror becomes TBS_ST_ERROR and its number is lost, so a caller that needs the exact errno must
// keep it separately.
tbs_status_t tbs_errno2status(int err)
{
    // Zero skips the search and also ends as TBS_ST_ERROR, not as success. Call this only once an
    // operation is known to have failed. If a platform gives two errno names the same number, the
    // earlier row wins.
    if (err != 0)
        for (const auto &m : tbs_mirrors)
            if (m.err == err) return m.code;
    return TBS_ST_ERROR;
}

// Converts a status to an errno in four steps: success, the mirrored codes, a hand-picked errno
// for some product codes, and a general rule for the rest. Several codes share one errno, so
// converting back with tbs_errno2status does not restore the original code.
int tbs_status2errno(tbs_status_t status)
{
    if (status == 0) return 0;
    // Mirrored codes convert exactly, so 1052 gives ENOENT again. This step also covers 1046,
    // which has a product text but stands for ECANCELED.
    if (const mirror_t *m = mirror_of_code(status)) return m->err;
    switch (status) {
    // With no configuration specification or no selected version, a caller that sees only the
    // errno finds the object absent. Converted back, ENOENT becomes 1052 and not either of these
    // codes.
    case TBS_ST_NO_CONFIG_SPEC:
    case TBS_ST_NO_VERSION_SELECTED:
        return ENOENT;
    // These three reach the caller as a stale handle; tbs_errno2status would turn ESTALE into
    // 1087.
    case TBS_ST_DIR_NOT_SELECTED:
    case TBS_ST_VOB_UNKNOWN:
    case TBS_ST_VOB_RECREATED:
        return ESTALE;
    // A locked VOB database and a view database awaiting recovery both look like a read-only file
    // system to callers that know only errno values.
    case TBS_ST_VOBDB_LOCKED:
    case TBS_ST_VIEWDB_NEEDS_RECOVERY:
        return EROFS;
    // -1 needs its own case: it is below 1000, and the final rule would otherwise hand it back as
    // if it were an errno.
    case -1:
    case TBS_ST_VIEWDB_NEEDS_REFORMAT:
    case TBS_ST_VOBDB_NEEDS_REFORMAT:
    case TBS_ST_CONFIG_SPEC_ERROR:
    case TBS_ST_DB_TIMEOUT:
        return EIO;
    // The synchronization codes with a close errno equivalent get it here; those not listed fall
    // through to EIO.
    case TBS_ST_SYNCMGR_NOMEM:
        return ENOMEM;
    case TBS_ST_SYNCMGR_BAD_ARG:
        return EINVAL;
    case TBS_ST_SYNCMGR_DB_NOSPC:
        return ENOSPC;
    default:
        break;
    }
    // Values below 1000 are taken to be errno values already and pass unchanged, so 13 stays 13. A
    // product code that nothing above handled becomes EIO, which keeps product numbers out of
    // errno.
    return status < 1000 ? status : EIO;
}

namespace {
// Replaces the name in the text for TBS_ST_LENSD_ERROR; while it is null the catalogue text is
// used.
const char *own_error_name = nullptr;
} // namespace

// Keeps the pointer and not a copy, so the string must outlive every later tbs_strerror call. The
// variable is shared by all threads without a lock; set it before other threads start asking for
// texts. Passing null brings back the catalogue text.
void tbs_set_own_error_name(const char *name) { own_error_name = name; }

// Finds the text for a status by trying the program's own error name, then the product texts, then
// the host's errno texts, and last a message that shows the number. Except for errno texts, the
// result lies in one buffer per thread that the next call on that thread overwrites. Two calls
// within one print statement can therefore show the same text twice; copy the first result if both
// are needed.
const char *tbs_strerror(tbs_status_t status)
{
    tbs_tls_t *tls = tbs_tls_get();
    // The buffer is allocated at a thread's first call and reused from then on, so repeated calls
    // do not use up more of the area.
    if (tls->status_text == nullptr) {
        tls->status_text = static_cast<char *>(stg_alloc(tls->area, TBS_TLS_STATUS_TEXT_LEN));
        // A failed allocation goes to PFM_PANIC, since this function has no way to report an error
        // and the code below writes to buf unchecked.
        if (tls->status_text == nullptr) PFM_PANIC();
    }
    char *buf = tls->status_text;
    // Must come before the table lookup, which would otherwise return the fixed text "unknown
    // error in lensd". With the name set to "abc" the result is "unknown error in abc".
    if (status == TBS_ST_LENSD_ERROR && own_error_name != nullptr) {
        snprintf(buf, TBS_TLS_STATUS_TEXT_LEN, "unknown error in %s", own_error_name);
        return buf;
    }

    const int index = status_text_index(status);
    if (index >= 0) {
        // No arguments are passed, so the texts that tbs_status_texts points to must contain no
        // conversions such as %s. A formatting failure gives an empty string and not the text left
        // from an earlier call.
        if (imsg_snprintf(buf, TBS_TLS_STATUS_TEXT_LEN, &_tbs_cmsg_tbs_msg_table, index) < 0) buf[0] = '\0';
        return buf;
    }
    // Takes in plain errno values, including zero and negative ones, and the mirrored range. 1046
    // lies outside that range but never gets here, because it has a text of its own.
    if (status < 1000 || (status >= TBS_ST_EPERM && status <= TBS_ST_EPFNOSUPPORT)) {
        int err = status;
        // A mirrored code is translated to the host's number first, so 1063 shows the text for
        // EACCES. -1 and codes in the range without a mirror have no errno of their own and show
        // the text for EIO; other values below 1000 are used directly.
        if (const mirror_t *m = mirror_of_code(status))
            err = m->err;
        else if (status == -1 || status >= TBS_ST_EPERM)
            err = EIO;
        // This pointer comes from imsg_strerror and not from the thread's buffer, so buf keeps
        // whatever an earlier call put there.
        return imsg_strerror(err);
    }
    // Reached by product codes that neither table knows. 2000, for example, gives: Unrecognized
    // status "2000" (from a newer server?). The cast makes the argument match the %d in the text.
    if (imsg_snprintf(buf, TBS_TLS_STATUS_TEXT_LEN, &_tbs_cmsg_tbs_msg_table, TBS_CMSG_UNRECOGNIZED_STATUS,
                      (int)status) < 0)
        buf[0] = '\0';
    return buf;
}
