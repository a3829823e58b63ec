// The view server's message catalogue.
#include "lib/view/view_msg.h"

#include <stdint.h>

// Holds the printf formats of the view library and ties them to one catalogue that the rest of the
// code passes to imsg_print together with a VIEW_MSG index. The position in this array is that
// index, so a new text goes in at the place of its VIEW_MSG constant, and moving a text changes
// what existing calls print. The conversions are a contract with the callers: the "isn't a view"
// text, for example, takes two strings, the directory and the reason.
static const char *const view_texts[] = {
    "%s isn't a view: %s\n",
    "invalid view definition file %s: %s\n",
    "invalid view definition file %s: unexpected end-of-file.\n",
    "Unexpected option '%s' in the config file, ignored.\n",
    "Unable to get view tag registry information for view \"%s\": %s\n",
    "Unable to get view object registry information for view \"%s\": %s\n",
    "Unable to malloc storage.\n",
    "Invalid view uuid: %s\n",
    "usage:%s [-c cachesize] <view directory> [-u viewuuid]\n",
    "Unable to determine operating system credentials.\n",
    "Using identity and group list from operating system: %s\n",
    "Unable to check ownership and protections of view storage root \"%s\": %s.\n",
    "Protections on view storage directory \"%s\" are incorrect:\n%s",
    "Temporary server starting for unusable view at '%s'\n",
    "Using %d bytes of cache\n",
    "Using view %s, on host: %s\n",
    "exiting, status = %d\n",
    "Unable to get view object registry information for view uuid %s: %s\n",
    "EV overrides ai store delay (now %d sec).\n",
    "already running as pid %ld\n",
    "socket: unknown socket type\n",
    "can't register lensd service\n",
    "can't create RPC service transport\n",
    "UDP receive buffer set to %d bytes.\n",
    "Setting view timeout to the default %ld seconds\n",
    "error getting view timeout EV (%s), using %ld seconds\n",
    "Disabling idle handling: this server will not exit when idle.\n",
    "Ignoring requested view idle timeout (%d); minimum timeout is %d seconds.\n",
    "Setting view timeout to %ld seconds\n",
    "storage_init failed\n",
    "Invalid build handle session=%ld\n",
    "view_bld_session_flags: required sleeps %d\n",
    "unable to decode arguments for \"%s\".\n",
    "unable to send reply for \"%s\".\n",
    "unable to free arguments for \"%s\".\n",
    "dispatching %d - %s\n",
    "                    calls-cpu/call-rt/call--%%rt\n",
    "%-20s %4d  %7.3f %7.3f %3.0f%%\n",
    "Totals for %5.1fsecs %4d  %7.3f %7.3f %3.0f%%, load %3.0f%%, miss-cpu %7.3f \n",
    "sbrk = %lX\n",
    "build session sleeps = %d delta = %d time delta = %d seconds\n",
    "Exit server request from %s.\n",
    "%-*s %s (%s)\n",
    "%-*s %s \"%s\" (%s)\n",
    "Not yet served here: %s; starting without it.\n",
};

// Runs parallel to view_texts: the text at index i has number i + 1, so index 0 is message 1 and
// index 44 is message 45. Adding a text means adding a number here as well.
static const uint16_t view_numbers[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                        16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30,
                                        31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45};

// Stops the build when a text is added or removed without changing VIEW_MSG_COUNT. It compares
// counts only, so the order of the texts has to be kept by hand.
static_assert(sizeof view_texts / sizeof view_texts[0] == VIEW_MSG_COUNT, "one text per index");

// Both arrays have static storage, so they last as long as the program and can be used by any
// message printed through this table.
const imsg_msg_table_t _view_view_msg_table = imsg_catalogue("view_lib", "view", 1, view_texts, view_numbers);
