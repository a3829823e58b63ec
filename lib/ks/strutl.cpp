// String utilities: multibyte primitives and bounded copies.
#include "lib/ks/strutl.h"

#include <stdlib.h>
#include <string.h>

int strutl_mblen(const char *s, size_t max)
{
    int n = mblen(s, max);
    // An invalid or cut-off sequence counts as one byte, so a scan can still advance.
    if (n < 0) return *s != '\0' ? 1 : 0;
    return n;
}

int strutl_cpy_buf(char *dst, const char *src, size_t size)
{
    if (size == 0) return 1;
    size_t len = strlen(src);
    // The NUL needs a byte too: with size 4, "abc" fits and "abcd" is cut.
    if (len < size) {
        memcpy(dst, src, len + 1);
        return 0;
    }
    memcpy(dst, src, size - 1);
    dst[size - 1] = '\0';
    return 1;
}
