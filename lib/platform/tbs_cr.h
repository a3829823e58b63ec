// The product line's conversion of config records into their compressed form
// (tbs_cr_compressed_t, a record of the shared wire types). How builds
// compress their records is not this system's business: the stand-in
// conversion keeps the bytes as they are.
#pragma once

#include <stdint.h>

#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_xdr.h"

// Converts a config record read from a dump {type word, length, bytes} into a
// newly allocated compressed record in *out. Any type word is accepted.
// Returns TBS_ST_OK, or TBS_ST_SYNCMGR_NOMEM when memory runs out (nothing
// allocated).
tbs_status_t tbs_cr_vx_to_cr_compressed(int32_t type, uint32_t len, const char *bytes, tbs_cr_compressed_t **out);

// Frees a record made by tbs_cr_vx_to_cr_compressed (NULL is ignored).
void tbs_cr_free_compressed_stg(tbs_cr_compressed_t *cr);
