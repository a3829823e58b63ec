// The sysutl message catalogue, shared by the user, host, child-process and
// umask modules. Slots this library does not print are empty.
#include "lib/ks/cred/sysutl.h"
#include "lib/ks/msg/imsg.h"

// Builds the message table that the sysutl modules hand to imsg_print together with an index into
// it. The position of a text is the contract: sysutl_ids.cpp prints with 6, 7, 40 and 41, so a
// text may be reworded but not moved, and its conversions have to match the arguments passed with
// it. The numbers array runs in parallel, and imsg_catalogue joins the two into the exported
// table.
static const char *const sysutl_texts[] = {
    "Can't exec \"%s\": %s\n",                                            // 0
    "Unable to change process signal mask: %s\n",                         // 1
    "Unable to change signal set: %s\n",                                  // 2
    "Wait for child process failed: %s\n",                                // 3
    "Child process exited unexpectedly.\n",                               // 4
    "Child process aborted with signal %d\n",                             // 5
    "Unknown user name: \"%s\".",                                         // 6
    "Unknown group name: \"%s\".",                                        // 7
    "%lu more bytes of output from \"%s\" were not logged\n",            // 8
    "", "", "", "", "", "", "", "", "", "", "", "", "", "", "",           // 9-23
    "sysutl_socket returned %d\n",                                        // 24
    "Connect failed.\n",                                                  // 25
    "clnttcp_create returned NULL.\n",                                    // 26
    "sysutl_socket returned %d\n",                                        // 27
    "",                                                                   // 28
    "clntudp_create returned NULL.\n",                                    // 29
    "Running editor \"%s\" resulted in exit status: %d.\n",               // 30
    "Unable to create temporary file: %s.\n",                             // 31
    "", "", "", "",                                                       // 32-35
    "Unable to prepare or create thread to wait for child: %s\n",         // 36
    "Unable to wait for thread to check child process: %s\n",             // 37
    "Internal error: improper use of sysutl_get_umask()\n",               // 38
    "Internal error: improper use of sysutl_set_umask()\n",               // 39
    "Vellum configured to use getgrouplist() but it is not available\n",  // 40
    "getgrouplist() failure: ngroups=%d required=%d\n",                   // 41
};
// Entry i holds i + 1, so index 6 has number 7 and the last text, index 41, has number 42. Both
// arrays have 42 entries, the empty slots included; a new text goes at the end together with a new
// number, so that the pairs stay aligned.
static const uint16_t sysutl_numbers[] = {
    1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
    22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42,
};
const imsg_msg_table_t _sysutl_ks_msg_table =
    imsg_catalogue("ks_lib", "ks/sysutl", 14, sysutl_texts, sysutl_numbers);
