// File utilities.
#pragma once

#include <sys/stat.h>

// stat64 (follow non-zero) or lstat64 of path; 0, or -1 with errno and the
// record's link count set to 0.
int fileutl_stat(const char *path, int follow, struct stat64 *st);
