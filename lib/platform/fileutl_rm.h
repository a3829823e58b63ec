// Stand-in for the product line's file removal routine: one name, or a whole
// tree, without following symbolic links.
#pragma once

// Flag bits of fileutl_rm and fileutl_rm_at.
#define FILEUTL_RM_TREE 0x0002 // a directory goes with everything below it (else only when empty)

// Removes path: a file, symbolic link (the link itself, never its target) or
// other non-directory is unlinked; a directory is removed with rmdir, or with
// FILEUTL_RM_TREE with everything below it. No link is followed on the way
// down, so a tree never reaches outside itself. Returns 0 when path is gone;
// else 1 with errno (ENOENT when it was absent; for a tree, the first failure
// met, after everything else that could go has gone).
int fileutl_rm(const char *path, int flags);

// As fileutl_rm for name looked up in the directory dirfd (AT_FDCWD for the
// current directory), as unlinkat looks it up.
int fileutl_rm_at(int dirfd, const char *name, int flags);
