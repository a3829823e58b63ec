// Helpers shared by the credential modules (not for other callers).
#pragma once

#include <stddef.h>

// The first "/" or "\" of text, stepping over whole multibyte characters; NULL when none.
const char *credutl_find_sep(const char *text);
// a, b and c joined into out of size bytes; 0, or 1 when cut.
int credutl_join3(char *out, size_t size, const char *a, const char *b, const char *c);
// Whole seconds from stamp to now (one less when now's microseconds are below stamp's).
struct timeval;
long credutl_elapsed_seconds(const struct timeval *now, const struct timeval *stamp);
