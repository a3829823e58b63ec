// String utilities: bounded formatting.
#include <stdio.h>

#include "lib/ks/strutl.h"

int strutl_vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
    if (size == 0) {
        va_list cp;
        // Formatting consumes a va_list, so the measuring pass works on a copy and leaves args
        // usable.
        va_copy(cp, args);
        int n = vsnprintf(nullptr, 0, fmt, cp);
        va_end(cp);
        return n;
    }
    int n = vsnprintf(buf, size, fmt, args);
    // Ends the text at the smaller of size - 1 and n, a negative n counting as 0: with size 8, n =
    // 20 gives index 7, n = 3 index 3, n = -1 an empty string.
    buf[size - 1 < (size_t)(n < 0 ? 0 : n) ? size - 1 : (size_t)(n < 0 ? 0 : n)] = '\0';
    return n;
}

int strutl_snprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = strutl_vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}
