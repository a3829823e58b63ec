// Character stepping shared by the string modules.
#pragma once

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

// True when the locale has characters of more than one byte.
static inline bool strutl_multibyte(void) { return MB_CUR_MAX > 1; }

// Byte length of the character at p: mbrlen's length, 1 for an invalid or
// incomplete sequence and for NUL. ASCII bytes never start a longer
// character, so they skip the conversion call (the path-name fast path).
static inline int strutl_step(const char *p, bool mb)
{
    if (!mb || (unsigned char)*p < 0x80) return 1;
    mbstate_t st;
    memset(&st, 0, sizeof st);
    size_t n = mbrlen(p, MB_CUR_MAX, &st);
    return (n == (size_t)-1 || n == (size_t)-2 || n == 0) ? 1 : (int)n;
}

// Offset within set of the character c (n bytes) when set holds it, else -1.
static inline int strutl_char_in_set(const char *c, int n, const char *set, bool mb)
{
    for (const char *q = set; *q != '\0';) {
        int m = strutl_step(q, mb);
        if (m == n && memcmp(q, c, (size_t)n) == 0) return (int)(q - set);
        q += m;
    }
    return -1;
}
