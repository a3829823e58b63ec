// Message catalogues of the repository library.
#include "lib/vob/vob_msg.h"

#include <stdint.h>

// The position of a text is its promote_msg_index value, so texts and enumerators must be added,
// removed and moved together. PROMOTE_MSG_NOT_A_VIEW is 1 and picks "%s is not a view". The
// conversions in a text are a contract with the callers that pass the arguments. The option list
// is several literals without commas between them, so it counts as one entry.
static const char *const promote_texts[] = {
    "usage:%s <view_path>\n",
    "%s is not a view\n",
    "View %s, on host: %s\n",
    "Exiting, status = %d\n",
    "can't create a socket\n",
    "can't register depotd service\n",
    "unable to free arguments.\n",
    "Pathname for DO copy must be view_relative: %s\n",
    "Unable to get VOB tag registry information for replica uuid \"%s\": %s\n",
    "%s is not a VOB\n",
    "Destination path %s for DO copy must exist\n",
    "Overwrite of destination DO %s disallowed\n",
    "Error copying %s to %s\n",
    "----------calls--c/s--rt/call\n",
    "%-10s %4d %5.2f %4.3f %3.0f%%\n",
    "Totals     %4d %5.2f       %3.0f%%\n",
    "Destination path %s for DO copy must stay within its storage pool\n",
    "  -d            stay in the foreground; messages and statistics on the terminal, not in the log promote_log\n"
    "  -lb_tcp FD    a listening TCP socket handed over; without it hoistd listens on the\n"
    "                addresses VLM_LISTEN_ADDRESSES names (127.0.0.1 when unset)\n"
    "  -Ver, -Version, -VerAll\n"
    "                print the version banners and exit\n",
    "Unknown option -%c\n",
    "No view storage directory given\n",
    "Unexpected argument after the view storage directory: %s\n",
};
// Runs parallel to the texts: the message at index i carries number i + 1, so
// PROMOTE_MSG_STRAY_ARG, index 20, has number 21.
static const uint16_t promote_numbers[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21};
// Compares counts only: a forgotten text stops the build, but two swapped texts still compile and
// print under each other's index.
static_assert(sizeof promote_texts / sizeof promote_texts[0] == PROMOTE_MSG_COUNT, "one text per index");

static const char *const map_texts[] = {
    "Versioned object base not found: \"%s\".\n",
    "Not a versioned object base: \"%s\".\n",
    "Replica id missing for VOB: \"%s\".\n",
    "Trouble interpreting versioned object base file: \"%s\".\n",
};
// Numbers start again at 1 in each catalogue, so a number identifies a message only together with
// its domain.
static const uint16_t map_numbers[] = {1, 2, 3, 4};
static_assert(sizeof map_texts / sizeof map_texts[0] == MAP_MSG_COUNT, "one text per index");

// The header's extern declaration, included above, gives this const table external linkage;
// without it a namespace-scope const would be private to this file.
const imsg_msg_table_t _promote_vob_msg_table =
    imsg_catalogue("vob_lib", "promote", 1, promote_texts, promote_numbers);
const imsg_msg_table_t _map_vob_msg_table = imsg_catalogue("vob_lib", "vob/map", 2, map_texts, map_numbers);

// The statistics row takes its call count as a long (%4ld), the totals line as an int (%4d);
// callers must pass exactly those types. The header and the row both begin with a 35-character
// column so that they line up.
static const char *const vobrpc_texts[] = {
    "Unable to get VOB object registry information for VOB \"%s\".\n",
    "Unable to get VOB tag registry information for VOB \"%s:%s\".\n",
    "cannot contact locbroker\n",
    "Unable to get cellard address\n",
    "start_op_group: group already in progress\n",
    "stop_op_group_next: no group in progress\n",
    "do_oid_update_ref: transaction group in progress\n",
    "construct_cltxt_prep_suf: transaction group in progress\n",
    "construct_cltxt_pname: transaction group in progress\n",
    "ver_construct_cltxt_cleanup: transaction group in progress\n",
    "Unable to map the local credentials to the remote credentials: %s\n",
    "Unmappable identities ignored in rolemap %s vob %s (%s:%s)\n",
    "%-35scalls-cpu/call-rt/call--%%rt\n",
    "%-35s %4ld  %7.3f %7.3f %3.0f%%\n",
    "Totals for %5.1fsecs %4d  %7.3f %7.3f %3.0f%%, load %3.0f%%, miss-cpu %7.3f \n",
};
static const uint16_t vobrpc_numbers[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
static_assert(sizeof vobrpc_texts / sizeof vobrpc_texts[0] == VOBRPC_MSG_COUNT, "one text per index");

const imsg_msg_table_t _vobrpc_vob_msg_table = imsg_catalogue("vob_lib", "vob/rpc", 3, vobrpc_texts, vobrpc_numbers);

// The retry trace takes its delay in milliseconds as a long, after an int retry number.
static const char *const tsop_texts[] = {
    "Unable to contact VLFS server for VOB \"%s:%s\".\n",
    "Unable to get local host's platform information.\n",
    "Unable to create file \"%s\": %s.\n",
    "Unable to access \"%s\": %s.\n",
    "Unable to transfer a file: %s.\n",
    "use_vlfs %s:%s: %d\n",
    "probe %s:%s: %s\n",
    "xfer %s \"%s\": busy, retry %d after %ld ms\n",
    "xfer %s \"%s\": status %d after %d retries\n",
};
static const uint16_t tsop_numbers[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
static_assert(sizeof tsop_texts / sizeof tsop_texts[0] == TSOP_MSG_COUNT, "one text per index");

const imsg_msg_table_t _tsop_vob_msg_table = imsg_catalogue("vob_lib", "vob/tsop", 4, tsop_texts, tsop_numbers);
