// The tbs per-thread block.
#include "lib/tbs/tbs_tls.h"

// The status text lives in the block's area; nothing to free one by one.
static void (*const tbs_tls_dtors[])(tbs_tls_t *) = {nullptr};

VLM_TLS_DEFINE(tbs, tbs_tls_t, tbs_tls_dtors)
