// Unique id generation: a stand-in of our own for the product line's uuid
// service, and the random words that must not be guessed. Ids are random
// (version 4, RFC 4122 variant) from the kernel's generator, whose bytes are
// fetched many ids at a time and never shared with a forked child.
#pragma once

#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"

// A new uuid in *out: 0, or the errno status when the kernel gives no
// random bytes (*out then untouched). Thread-safe.
tbs_status_t tbs_uuid_gen(tbs_uuid_t *out);

// A random word in *out from the same source (one no caller can foresee):
// 0, or the errno status (*out then untouched). Thread-safe.
tbs_status_t tbs_random_u32(uint32_t *out);
