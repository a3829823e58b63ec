// The ks per-thread block.
#include "lib/ks/mem/ks_tls.h"

#include <string.h>

static void (*const ks_tls_dtors[])(ks_tls_t *) = {
    date_token_tls_destructor,
    imsg_cat_str_tls_destructor,
    imsg_app_name_tls_destructor,
    sysutl_tls_destructor,
    nullptr,
};

VLM_TLS_DEFINE(ks, ks_tls_t, ks_tls_dtors)

char *ks_tls_area_buf(char **member, int size)
{
    // The member must belong to the calling thread's block, since the memory comes from that
    // block's area. Later calls return the same buffer, contents kept, whatever size they pass.
    if (*member == nullptr) {
        ks_tls_t *tls = ks_tls_get();
        auto *p = static_cast<char *>(stg_alloc_nr(tls->area, size));
        if (p == nullptr) pfm_panic(__FILE__, __LINE__);
        memset(p, 0, (size_t)size);
        *member = p;
    }
    return *member;
}
