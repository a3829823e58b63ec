// File copy: a stand-in of our own for the product line's copy service,
// working on two descriptors the caller has opened (and checked).
#pragma once

// Copies the whole of from (a regular file, read from offset 0) into to at
// its offset 0, in the kernel where it can (copy_file_range), else through a
// buffer. 0, or -1 with errno; after a failure to may hold part of the data,
// and the caller decides what becomes of it.
int fileutl_cp_fd(int from, int to);
