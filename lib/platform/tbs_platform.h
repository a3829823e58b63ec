// Local platform query: a stand-in of our own for the product line's
// platform service. This machine is always "Linux".
#pragma once

#include <stddef.h>

// The local platform's name into name (size bytes): 1, or 0 (failure, name
// untouched) when it does not fit.
int tbs_platform_info(size_t size, char *name);
