// Compressed config records: the form in which a config record reaches the
// view server and is stored by it, and the product line's conversion into
// that form. How builds compress their records is not this system's
// business: the stand-in conversion keeps the bytes as they are.
#pragma once

#include <stdint.h>

#include "lib/tbs/tbs_status.h"

// A compressed config record; records and their bytes come from stg_malloc.
struct tbs_cr_compressed_t {
    int32_t cr_type;  // type word
    uint32_t cr_len;  // number of bytes
    char *cr_bytes;   // the bytes (NULL when cr_len is 0)
};

// Converts a config record read from a dump {type word, length, bytes} into a
// newly allocated compressed record in *out. Any type word is accepted.
// Returns 0, or 1102 when memory runs out (nothing allocated).
tbs_status_t tbs_cr_vx_to_cr_compressed(int32_t type, uint32_t len, const char *bytes, tbs_cr_compressed_t **out);

// Frees a record made by tbs_cr_vx_to_cr_compressed (NULL is ignored).
void tbs_cr_free_compressed_stg(tbs_cr_compressed_t *cr);
