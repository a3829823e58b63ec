// Status codes: the numbering, the conversions to and from errno values, and
// the texts of the tbs catalogue.
//
// A status is a signed 32-bit int: 0 success; below 1000 (negatives too) a
// plain errno value of the host (-1 reads as EIO); 1001-1050 the product's
// own codes; 1051-1089 errno values mirrored into the product range (only the
// 22 mirror codes exist; 1046 mirrors ECANCELED); 1101-1113 and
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

#define TBS_ST_OK 0
#define TBS_ST_ERROR 1001     // "error detected by Vellum subsystem"
#define TBS_ST_NOT_FOUND 1002 // "Vellum object not found"

#define TBS_CMSG_MSG_SET 1
#define TBS_TBS_MSG_SET 2

// Number of texts in _tbs_cmsg_tbs_msg_table.
#define TBS_CMSG_MSG_COUNT 178
// Index of "Unrecognized status "%d" (from a newer server?)".
#define TBS_CMSG_UNRECOGNIZED_STATUS 108

// The mirror code of an errno value; any value without one (0 included) gives 1001.
tbs_status_t tbs_errno2status(int err);

// The errno value of a status: 0 for 0; the errno of a mirror code; fixed
// answers for a few product codes (1012, 1014 ENOENT; 1013, 1016, 1017
// ESTALE; 1020, 1022 EROFS; 1023, 1024, 1025, 1031 and -1 EIO; 1102 ENOMEM;
// 1104 EINVAL; 1107 ENOSPC); any other value below 1000 unchanged; EIO for
// every other code.
int tbs_status2errno(tbs_status_t status);

// The text of a status: the catalogue text of a product code, the host's text
// of an errno value (or the number), else "Unrecognized status "%d" (from a
// newer server?)". Never NULL; owned by the calling thread and valid until its
// next tbs_strerror or imsg_strerror.
const char *tbs_strerror(tbs_status_t status);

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
