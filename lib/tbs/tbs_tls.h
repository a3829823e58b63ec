// The tbs per-thread block: the status-code text.
#pragma once

#include "lib/ks/mem/stg.h"
#include "lib/ks/mem/tls_impl.h"

#define TBS_TLS_STATUS_TEXT_LEN 512

struct tbs_tls_t {
    stg_area_t area;   // the block's own storage area
    char *status_text; // area, 512 bytes, filled by tbs_strerror
};

VLM_TLS_DECLARE(tbs, tbs_tls_t)
