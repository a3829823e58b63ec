// Status codes: the numbering, the conversions to and from errno values, and
// the texts of the tbs catalogue.
//
// A status is a signed 32-bit int: 0 success; below 1000 (negatives too) a
// plain errno value of the host (-1 reads as EIO); 1001-1050 the product's own
// codes; 1051-1089 errno values mirrored into the product range (only the 22
// mirror codes exist; TBS_ST_CANCELED, 1046, mirrors ECANCELED); 1101-1113 and
// 100001-100015, 100022, 100023 further product codes. The numbers travel in
// protocol replies and never change; the errno side is named by symbolic
// values, whatever numbers the host gives them.
//
// Catalogues of the library "tbs_lib" (domain "tbs"), each with a set of its
// own so that their message numbers cannot collide in a catalogue file:
//   set 1 (TBS_CMSG_MSG_SET): _tbs_cmsg_tbs_msg_table, the status texts and
//         the shared texts, 178 entries (this module);
//   set 2 (TBS_TBS_MSG_SET): _tbs_tbs_msg_table, the file-type names and the
//         product-information texts (the file-status module).
#pragma once

#include <stdint.h>

struct imsg_msg_table_t;

typedef int32_t tbs_status_t;

// The status codes by name, one name per number. The enumerators convert to
// tbs_status_t without casts and compile exactly as the numbers they stand
// for. The comments abridge the catalogue texts.
enum tbs_status_code : tbs_status_t {
    TBS_ST_OK = 0,

    // The product's own codes.
    TBS_ST_ERROR = 1001,                       // error detected by Vellum subsystem
    TBS_ST_NOT_FOUND = 1002,                   // Vellum object not found
    TBS_ST_NOT_OBJECT = 1003,                  // not a Vellum object
    TBS_ST_TIMEOUT = 1004,                     // timed out trying to communicate with remote server
    TBS_ST_NO_SUCH_OBJECT = 1005,              // reference to non-existent Vellum object
    TBS_ST_VERSION_MISMATCH = 1007,            // incompatible versions of software and/or databases
    TBS_ST_LENSD_ERROR = 1008,                 // unknown error in lensd
    TBS_ST_VOB_ERROR = 1009,                   // unknown error in VOB
    TBS_ST_VOBDB_ERROR = 1010,                 // unknown error in VOB database
    TBS_ST_VERFS_ERROR = 1011,                 // unknown error in VERFS file system
    TBS_ST_NO_CONFIG_SPEC = 1012,              // no configuration specification set
    TBS_ST_DIR_NOT_SELECTED = 1013,            // directory not selected in configuration specification
    TBS_ST_NO_VERSION_SELECTED = 1014,         // no version selected in configuration specification
    TBS_ST_CLEARTEXT_FAILED = 1015,            // view cleartext fetch failure
    TBS_ST_VOB_UNKNOWN = 1016,                 // VOB unknown to lensd
    TBS_ST_VOB_RECREATED = 1017,               // VOB has been renamed or recreated
    TBS_ST_VIEW_RECREATED = 1018,              // view has been renamed or recreated
    TBS_ST_VOBDB_NEEDS_RECOVERY = 1019,        // VOB database needs recovery
    TBS_ST_VOBDB_LOCKED = 1020,                // VOB database is locked
    TBS_ST_VIEWDB_NEEDS_RECOVERY = 1022,       // view database needs recovery
    TBS_ST_VIEWDB_NEEDS_REFORMAT = 1023,       // view database needs reformatting
    TBS_ST_VOBDB_NEEDS_REFORMAT = 1024,        // VOB database needs reformatting
    TBS_ST_CONFIG_SPEC_ERROR = 1025,           // error in configuration specification
    TBS_ST_REGISTRY_MODIFIED = 1026,           // registry has been modified
    TBS_ST_REPLAY_DONE = 1027,                 // replay of VOB operation already done
    TBS_ST_REPLAY_NO_INPUT = 1028,             // unable to replay VOB operation: missing input
    TBS_ST_NOT_REGISTRY_SERVER = 1029,         // specified host is not a registry server
    TBS_ST_DB_TIMEOUT = 1031,                  // database timed out
    TBS_ST_NEEDS_VIEW = 1032,                  // operation requires a view
    TBS_ST_OK_WITH_EXCEPTION = 1033,           // success, with exception
    TBS_ST_CONTAINER_MODIFIED = 1034,          // error (container modified by another process)
    TBS_ST_REPLAY_RETRYABLE = 1035,            // error (retryable during Mirrorset replay)
    TBS_ST_VIEW_STORAGE_UNAVAILABLE = 1036,    // view storage directory or control files unavailable
    TBS_ST_VIEW_UNAVAILABLE = 1037,            // view contact error - view unavailable
    TBS_ST_CHECKOUTS_PREVENT = 1038,           // checkouts prevent the operation completing
    TBS_ST_DENIED = 1039,                      // the requested operation is denied
    TBS_ST_LOCKS_PREVENT = 1040,               // object locks prevent the operation completing
    TBS_ST_NOT_MASTER = 1041,                  // not the master of the object
    TBS_ST_FEATURE_LEVEL_LOW = 1043,           // feature level of the VOB family not high enough
    TBS_ST_NO_IP_CONNECTIVITY = 1044,          // replica marked as not having IP connectivity
    TBS_ST_STRM_OBJECT = 1045,                 // object is a STRM object
    TBS_ST_CANCELED = 1046,                    // operation canceled while in progress; mirrors ECANCELED
    TBS_ST_MASTERSHIP_TRANSFERRED = 1047,      // mastership has transferred to the requesting replica
    TBS_ST_NOT_LAST_VERSION = 1048,            // object is not the last version on the branch
    TBS_ST_XID_STALE = 1049,                   // RPC XID stale - older than last seen on transport address
    TBS_ST_FS_OP_FAILED = 1050,                // database updated but a file system operation failed

    // errno values mirrored into the product range (tbs_errno2status, tbs_status2errno).
    TBS_ST_EPERM = 1051,
    TBS_ST_ENOENT = 1052,
    TBS_ST_EIO = 1055,
    TBS_ST_ENXIO = 1056,
    TBS_ST_ENOMEM = 1062,
    TBS_ST_EACCES = 1063,
    TBS_ST_EEXIST = 1067,
    TBS_ST_EXDEV = 1068,
    TBS_ST_ENODEV = 1069,
    TBS_ST_ENOTDIR = 1070,
    TBS_ST_EISDIR = 1071,
    TBS_ST_EINVAL = 1072,
    TBS_ST_EFBIG = 1077,
    TBS_ST_ENOSPC = 1078,
    TBS_ST_EROFS = 1080,
    TBS_ST_EMLINK = 1081,
    TBS_ST_ELOOP = 1083,
    TBS_ST_ENAMETOOLONG = 1084,
    TBS_ST_ENOTEMPTY = 1085,
    TBS_ST_ESTALE = 1087,
    TBS_ST_EBUSY = 1088,
    TBS_ST_EPFNOSUPPORT = 1089,

    // The synchronization management server, RPC and ACL limits.
    TBS_ST_SYNCMGR_ERROR = 1101,               // error detected by synchronization management server
    TBS_ST_SYNCMGR_NOMEM = 1102,               // its memory exhausted
    TBS_ST_SYNCMGR_INTERNAL = 1103,            // internal error in it
    TBS_ST_SYNCMGR_BAD_ARG = 1104,             // internal error: an invalid function argument
    TBS_ST_SYNCMGR_DB_ERROR = 1105,            // error detected by its database subsystem
    TBS_ST_SYNCMGR_DB_NOT_FOUND = 1106,        // a required object missing from its database
    TBS_ST_SYNCMGR_DB_NOSPC = 1107,            // no more space for its syncmgrdb directory
    TBS_ST_SYNCMGR_INACTIVE = 1108,            // synchronization management server is not active
    TBS_ST_SYNCMGR_SHUTDOWN = 1109,            // it is shutting down
    TBS_ST_SYNCMGR_EXPORT_LIMIT = 1110,        // it has reached its limit of export jobs
    TBS_ST_REPLY_TOO_BIG = 1111,               // RPC reply too big for UDP transport
    TBS_ST_ACL_ERROR = 1112,                   // ACL too long, pool misconfigured for ACLs, or unknown user/group
    TBS_ST_ACL_TOO_BIG = 1113,                 // ACL too long to send in RPC over UDP transport

    // Change-management codes.
    TBS_ST_LOGIN_FAILED = 100001,              // cannot login to the server
    TBS_ST_SESSION_EXPIRED = 100002,           // unable to process request: session expired
    TBS_ST_CSPEC_NEEDS_SYNC = 100003,          // config spec needs to be synchronized with the stream
    TBS_ST_ACTIVITY_EXISTS = 100004,           // activity already exists
    TBS_ST_STREAM_EXISTS = 100005,             // stream already exists
    TBS_ST_MUST_MERGE = 100006,                // must merge the latest version before checkin
    TBS_ST_CLIENT_TOO_OLD = 100007,            // client is too old for this server
    TBS_ST_CLIENT_TOO_NEW = 100008,            // client is too new for this server
    TBS_ST_CHECKOUT_NOT_LATEST = 100009,       // checkout version is not LATEST on the branch
    TBS_ST_VERSION_DISCORDANCE = 100010,       // version discordance detected
    TBS_ST_VOB_REFORMATTED = 100011,           // VOB was reformatted; client version tree data invalid
    TBS_ST_DELIVER_LIST_INVALID = 100012,      // list of activities to deliver is invalid
    TBS_ST_STREAM_CHANGE_INVALID = 100013,     // proposed configuration change to the stream invalid
    TBS_ST_DELIVER_IN_PROGRESS = 100014,       // Deliver in progress
    TBS_ST_DELIVER_FROM_INTEGRATION = 100015,  // deliver from project integration stream not allowed
    TBS_ST_SERVER_BUSY = 100022,               // server too busy to perform the operation
    TBS_ST_ENCODE_CHAR = 100023,               // unable to encode character
};

#define TBS_CMSG_MSG_SET 1
#define TBS_TBS_MSG_SET 2

// Number of texts in _tbs_cmsg_tbs_msg_table.
#define TBS_CMSG_MSG_COUNT 178
// Index of "Unrecognized status "%d" (from a newer server?)".
#define TBS_CMSG_UNRECOGNIZED_STATUS 108

// The mirror code of an errno value; any value without one (0 included)
// gives TBS_ST_ERROR.
tbs_status_t tbs_errno2status(int err);

// The errno value of a status: 0 for TBS_ST_OK; the errno of a mirror code;
// fixed answers for a few product codes:
//   ENOENT  TBS_ST_NO_CONFIG_SPEC, TBS_ST_NO_VERSION_SELECTED
//   ESTALE  TBS_ST_DIR_NOT_SELECTED, TBS_ST_VOB_UNKNOWN, TBS_ST_VOB_RECREATED
//   EROFS   TBS_ST_VOBDB_LOCKED, TBS_ST_VIEWDB_NEEDS_RECOVERY
//   EIO     TBS_ST_VIEWDB_NEEDS_REFORMAT, TBS_ST_VOBDB_NEEDS_REFORMAT,
//           TBS_ST_CONFIG_SPEC_ERROR, TBS_ST_DB_TIMEOUT, and -1
//   ENOMEM  TBS_ST_SYNCMGR_NOMEM
//   EINVAL  TBS_ST_SYNCMGR_BAD_ARG
//   ENOSPC  TBS_ST_SYNCMGR_DB_NOSPC
// any other value below 1000 unchanged; EIO for every other code.
int tbs_status2errno(tbs_status_t status);

// The text of a status: the catalogue text of a product code, the host's text
// of an errno value (or the number), else "Unrecognized status "%d" (from a
// newer server?)". Never NULL; owned by the calling thread and valid until its
// next tbs_strerror or imsg_strerror.
const char *tbs_strerror(tbs_status_t status);
// Names the program whose own unexpected failures (TBS_ST_LENSD_ERROR) this
// process prints: tbs_strerror(TBS_ST_LENSD_ERROR) then reads "unknown error in
// <name>", where the catalogue names lensd. Set once at start by programs other
// than lensd that report their own failures (the dumpers); name must outlive
// its use.
void tbs_set_own_error_name(const char *name);

extern const imsg_msg_table_t _tbs_cmsg_tbs_msg_table;

// Indexes of the shared texts of _tbs_cmsg_tbs_msg_table that callers print.
enum {
    TBS_MSG_OPEN_FILE = 18,    // "Unable to open file "%s": %s.\n"
    TBS_MSG_CLOSE_FILE = 19,   // "Unable to close file "%s": %s.\n"
    TBS_MSG_READ_FILE = 20,    // "Unable to read file "%s": %s.\n"
    TBS_MSG_WRITE_FILE = 21,   // "Unable to write file "%s": %s.\n"
    TBS_MSG_UNLINK_FILE = 22,  // "Unable to unlink file "%s": %s.\n"
    TBS_MSG_REMOVE = 23,       // "Unable to remove "%s": %s.\n"
    TBS_MSG_COPY = 24,         // "Unable to copy "%s" to "%s": %s.\n"
    TBS_MSG_ACCESS = 25,       // "Unable to access "%s": %s.\n"
    TBS_MSG_MKDIR = 26,        // "Unable to create directory "%s": %s.\n"
    TBS_MSG_UNEXPECTED = 35,   // "Unexpected error.\n"
    TBS_MSG_NOT_IMPLEMENTED = 37, // "Not yet implemented.\n"
    TBS_MSG_BUFFER_SMALL = 45, // "String buffer too small.\n"
    TBS_MSG_OP_FAILED = 46,
    TBS_MSG_OP_FAILED_ARG = 47,
    TBS_MSG_RENAME = 49,
    TBS_MSG_CHMOD = 50, // "Unable to change permissions of "%s": %s.\n"
    TBS_MSG_LINK_FILE = 51, // "Unable to link file "%s": %s.\n"
    TBS_MSG_OPEN_DIR = 73,  // "Unable to open directory "%s": %s.\n"
    TBS_MSG_READ_DIR = 75,  // "Unable to read directory "%s": %s.\n"
    TBS_MSG_CHDIR = 92,
    TBS_MSG_CREATE_FILE = 93, // "Unable to create file "%s": %s.\n"
    TBS_MSG_TEMPFILE = 127,
    TBS_MSG_WRONG_HOST = 134,
    TBS_MSG_SOFT_MOUNT = 135,
};
