// Stand-in for the product line's file copy routines: by name, and between
// two descriptors the caller has opened (and checked).
#pragma once

// Flag bits of fileutl_cp.
#define FILEUTL_CP_REPLACE 0x0001   // an existing destination is replaced (else EEXIST)
#define FILEUTL_CP_SYNC 0x0004      // the copy is on disk before it takes the destination's name
#define FILEUTL_CP_KEEP_MODE 0x0200 // the copy gets the source's permission bits (else 0666 less the umask)
#define FILEUTL_CP_ATOMIC 0x2000    // the copy is made under a temporary name beside the destination
                                    // and renamed into place, so no half-written destination is seen

// Copies the regular file `from` to `to`. Returns 0 when `to` now holds a copy
// of `from`; else 1 with errno set, `to` left as it was and no temporary left.
int fileutl_cp(const char *from, const char *to, int flags);

// Copies the whole of from (a regular file, read from offset 0) into to at
// its offset 0, in the kernel where it can (copy_file_range), else through a
// buffer. 0, or -1 with errno; after a failure to may hold part of the data,
// and the caller decides what becomes of it.
int fileutl_cp_fd(int from, int to);
