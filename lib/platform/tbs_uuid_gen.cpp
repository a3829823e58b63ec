// Random (version 4) uuids from getrandom.
#include "lib/platform/tbs_uuid_gen.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/random.h>

tbs_status_t tbs_uuid_gen(tbs_uuid_t *out)
{
    uint8_t b[16];
    size_t got = 0;
    while (got < sizeof b) {
        const ssize_t n = getrandom(b + got, sizeof b - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return tbs_errno2status(errno);
        }
        got += (size_t)n;
    }
    tbs_uuid_t u;
    u.time_low = (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
    u.time_mid = (uint16_t)(b[4] << 8 | b[5]);
    u.time_hi_and_version = (uint16_t)(((b[6] & 0x0f) | 0x40) << 8 | b[7]);
    u.clock_seq_hi = (uint8_t)((b[8] & 0x3f) | 0x80);
    u.clock_seq_low = b[9];
    memcpy(u.node, b + 10, sizeof u.node);
    *out = u;
    return 0;
}
