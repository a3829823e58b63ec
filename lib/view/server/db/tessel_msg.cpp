// The view database's message catalogue (library "view_lib", domain
// "view/tessel").
#include "lib/view/server/db/tessel_int.h"

// Builds the message table that the view database code prints from, pairing each text with a
// number at the same position. Callers pick a text by its TESSEL_MSG_ index, so the order here
// must follow those constants. The arguments at each call must also fit the text's conversions:
// tessel_err, for instance, passes two strings, an int and a string for the first one.
static const char *const tessel_texts[] = {
    "Internal VIEW DB error, operation '%s' on object '%s' failed: %d (errno=%s)\n",
    "could not locate view database component '%s' (op '%s')\n",
    "could not locate view database component (op '%s')\n",
    "Wrong DB schema version %d, should be %d\n",
    "Unexpected DB state '%c'\n",
    "Unable to malloc storage.\n",
    "db_bytes_create failed: %s\n",
    "Unexpected record type(%d) for view dbid 0x%lx\n",
    "db_bytes_inconsistent_owner (0x%lx) for dba 0x%lx\n",
    "db_bytes came up short for dba 0x%lx\n",
    "db_bytes came up with extra for dba 0x%lx\n",
    "db_bytes_read failed: %s\n",
    "db_bytes_cmp failed: %s\n",
    "db_bytes_delete failed: %s\n",
    "db_vob_find of %s, failed: %s\n",
    "db_vob_create of %s at %s, failed: %s\n",
    "db_vob_delete of %s, failed: %s\n",
    "db_vob_update of dbid 0x%lx with %s, failed: %s\n",
    "db_vob_read of %s, failed: %s\n",
    "db_vob_set_setwork_flags failed: %s\n",
    "db_vob_set_hlink_flags failed: %s\n",
    "db_inventory at offset 0x%lx failed: %s\n",
    "Not enough space %ld for cr %ld\n",
    "db_cr_create write into %s at 0x%08lx:0x%08lx for %ld failed:%s\n",
    "db_cr_add_ref to %s failed: %s\n",
    "db_cr_create of %s failed: %s\n",
    "db_cr_get read from %s at 0x%08lx:0x%08lx for %ld failed:%s\n",
    "db_cr_get of dba 0x%lx failed: CRC error 0x%lx was 0x%lx\n",
    "db_cr_read of dba 0x%lx failed: %s\n",
    "db_cr_get of %s failed: %s\n",
    "db_cr_add_vob_ref to %s failed: %s\n",
    "db_cr_rm_vob_ref from %s failed: %s\n",
    "db_cr_rm_ref from %s failed: %s\n",
    "db_cr_rm_build_session of %x failed: %s\n",
    "db_cr_discon of dba 0x%lx failed: %s\n",
};

// Numbers run one ahead of the array index: index 0 has number 1 and index 34 has number 35. A new
// text needs a new entry here as well.
static const uint16_t tessel_numbers[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18,
                                          19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35};

// This stops the build when a text is added or dropped without changing TESSEL_MSG_COUNT; it does
// not notice two texts that changed places.
static_assert(sizeof tessel_texts / sizeof tessel_texts[0] == TESSEL_MSG_COUNT, "one text per index");

const imsg_msg_table_t _tessel_db_view_msg_table =
    imsg_catalogue("view_lib", "view/tessel", 2, tessel_texts, tessel_numbers);
