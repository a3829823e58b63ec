// The base catalogue of the ks library ("ks_lib", domain "ks"): the texts
// that modules without a catalogue of their own print. Places that nothing
// prints stay empty so that every index and message number keeps its place.
#include <stdint.h>

#include "lib/ks/msg/imsg.h"

// Builds the ks library's message catalogue from two parallel arrays, the texts and their message
// numbers. The same index in both belongs to one message, so both must keep the same length, now
// 49. Index and number differ, and the distance between them grows along the table.
extern const imsg_msg_table_t _ks_ks_msg_table;

// Most texts are printf formats, so the count, order and types of the conversions are a contract
// with the code that prints them: text 48 takes five strings. In text 8 an octal escape ends after
// three digits, so "\0011B" is byte 1, then "1" and "B", the end of a four-byte style sequence.
static const char *const ks_texts[] = {
    /*  0 */ "%s\n",
    /*  1 */ "\n",
    /*  2 */ "Operation %s: %s\n",
    /*  3 */ "Operation %s, %s: %s\n",
    /*  4 */ "Unable to open %s: %s\n",
    /*  5 */ "%s: %s\n",
    /*  6 */ "Unexpected error.\n",
    /*  7 */ "%s",
    /*  8 */ "\001\0011BThis product is not installed correctly.\001\0010B\n",
    /*  9 */ "Can't find host data directory, tried: \"%s\".\n",
    /* 10 */ "",
    /* 11 */ "",
    /* 12 */ "",
    /* 13 */ "",
    /* 14 */ "",
    /* 15 */ "Unable to allocate storage.\n",
    /* 16 */ "",
    /* 17 */ "",
    /* 18 */ "",
    /* 19 */ "",
    /* 20 */ "",
    /* 21 */ "",
    /* 22 */ "",
    /* 23 */ "Out of memory",
    /* 24 */ "",
    /* 25 */ "",
    /* 26 */ "Internal error: fileutl_make_unique_pn: bad suffix control value '%d'\n",
    /* 27 */ "The application will exit ... ",
    /* 28 */ "",
    /* 29 */ "",
    /* 30 */ "",
    /* 31 */ "",
    /* 32 */ "",
    /* 33 */ "File \"%s\" changed size during read.\n",
    /* 34 */ "",
    /* 35 */ "",
    /* 36 */ "",
    /* 37 */ "",
    /* 38 */ "",
    /* 39 */ "",
    /* 40 */ "",
    /* 41 */ "",
    /* 42 */ "File \"%s\" is larger than 2GB and cannot be handled by Vellum.\n",
    /* 43 */ "%s is set to \"%s\", which does not exist: make that directory, or set %s to one that exists.\n",
    /* 44 */ "%s is not set: the host-data directory is missing. Make it as root with lensmkhostdata "
             "/var/adm/kestrel/vellum, or set %s to an existing directory to keep the host data elsewhere.\n",
    /* 45 */ "%s: see the log %s\n",
    /* 46 */ "%s is not set, so the installation was looked for in \"%s\": set %s to the installation "
             "directory, the one that holds bin/ and etc/.\n",
    /* 47 */ "The installation directory \"%s\" comes from %s: set it to the installation directory, the one "
             "that holds bin/ and etc/.\n",
    /* 48 */ "%s is set to \"%s\", which is not used: the host-data directory is \"%s\", which exists and comes "
             "first. Keep the host's data there and unset %s, or remove \"%s\".\n",
};
// Numbers start at 2 and skip 28, 29 and 46 to 50: index 25 is message 27, index 26 is 30, and
// index 42 is 51. A new text needs its number at the same place here.
static const uint16_t ks_numbers[] = {
    2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23,
    24, 25, 26, 27, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 51, 52, 53, 54, 55, 56, 57,
};
// The extern declaration above gives this const object external linkage; on its own it would be
// private to this source file.
const imsg_msg_table_t _ks_ks_msg_table = imsg_catalogue("ks_lib", "ks", 1, ks_texts, ks_numbers);
