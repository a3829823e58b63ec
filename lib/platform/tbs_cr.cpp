// Stand-in for the product line's config-record conversion.
#include "lib/platform/tbs_cr.h"

#include <string.h>

#include "lib/ks/mem/stg.h"

// Copies a config record into a heap record of its own, bytes unchanged, and frees such records. A
// zero length leaves cr_bytes null and never reads the source. The caller's pointer is set only
// once both allocations have succeeded.
tbs_status_t tbs_cr_vx_to_cr_compressed(int32_t type, uint32_t len, const char *bytes, tbs_cr_compressed_t **out)
{
    auto *cr = static_cast<tbs_cr_compressed_t *>(stg_malloc(sizeof(tbs_cr_compressed_t)));
    if (cr == nullptr) return TBS_ST_SYNCMGR_NOMEM;
    cr->cr_type = type;
    cr->cr_len = len;
    cr->cr_bytes = nullptr;
    if (len != 0) {
        cr->cr_bytes = static_cast<char *>(stg_malloc(len));
        if (cr->cr_bytes == nullptr) {
            stg_free(cr);
            return TBS_ST_SYNCMGR_NOMEM;
        }
        memcpy(cr->cr_bytes, bytes, len);
    }
    *out = cr;
    return TBS_ST_OK;
}

void tbs_cr_free_compressed_stg(tbs_cr_compressed_t *cr)
{
    if (cr == nullptr) return;
    stg_free(cr->cr_bytes);
    stg_free(cr);
}
