// File utilities.
#include "lib/ks/file/fileutl.h"

// Wraps both status calls so that st_nlink reads 0 after a failure.
int fileutl_stat(const char *path, int follow, struct stat64 *st)
{
    int r = follow ? stat64(path, st) : lstat64(path, st);
    if (r != 0) st->st_nlink = 0;
    return r;
}
