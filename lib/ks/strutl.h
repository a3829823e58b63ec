// String utilities.
#pragma once

#include <stdarg.h>
#include <stddef.h>

// mblen of s; when mblen fails 1 for a non-NUL byte, else 0.
int strutl_mblen(const char *s, size_t max);
// Copies src into dst of size bytes: 0 when it fitted, 1 when cut to size - 1;
// size 0 writes nothing and gives 1.
int strutl_cpy_buf(char *dst, const char *src, size_t size);
// vsnprintf that always NUL-terminates within size (size 0 writes nothing);
// returns the length the whole text would have.
int strutl_snprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int strutl_vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
    __attribute__((format(printf, 3, 0)));
