// Listings: a directory's entries read from the server (readdir-plus) and
// handed to the kernel, the lookups they answer (and the lookup as a
// whole), a directory's opens, and the synthetic tree that the
// repositories' tags in the registry make above their roots.
#pragma once

#include "lib/view/mount/vm_nodes.h"

namespace vm {

// The repositories registered on this host's registry: tag, host and
// storage (their storages not opened).
std::vector<repo_t> registered_repositories();
// The root and one directory per component of each tag; a tag's last
// component is its repository's root. Tags that are not absolute, or name
// "." or ".." or the root itself, or lie below another tag, are left out.
void build_tree(vmount_t *m) VLM_EXCLUDES(mount_mu);
// Answers req with the entries of ino, a directory of the mount's own tree,
// after off: ".", "..", its children (offsets 1, 2, 3 ...). false, req not
// answered, when ino is none of them.
bool list_synthetic(fuse_req_t req, vmount_t *m, fuse_ino_t ino, size_t size, off_t off, bool plus)
    VLM_EXCLUDES(mount_mu);
// Records d, a directory ino opened by the kernel, till close_listing (or
// the unmount), with whether the kernel may keep its listing
// (listing_kept).
open_dir_t *open_listing(vmount_t *m, uint64_t ino, bool *cache, bool *keep) VLM_EXCLUDES(mount_mu);
// Forgets d, ino's open directory: released, or an open the kernel never
// took.
void close_listing(vmount_t *m, uint64_t ino, open_dir_t *d) VLM_EXCLUDES(mount_mu);
// Whether the kernel may keep what it lists of directory n (nullptr: none
// known), as an opendir tells it: *cache whether it may keep a listing at
// all (the mount's own directories, and those whose attributes the server
// calls cacheable, whose modification time then tells it of a change),
// *keep whether it may keep the one it has: not once the names its last
// listing from the start brought have outlived their lifetime, as the
// kernel would then ask each with a lookup of its own where a listing anew
// brings them all in one call.
void listing_kept(const vmount_t &m, const node_t *n, bool *cache, bool *keep) VLM_REQUIRES(mount_mu);
// Fills buf_data (size bytes) with d's entries of directory ino after off,
// fetched from the server as needed: 0 with *out the bytes used, or the
// errno. The request is answered by the caller once d is let go: the
// kernel may release d as soon as it has the answer.
int fill_listing(fuse_req_t req, call_t &c, fuse_ino_t ino, size_t size, off_t off, open_dir_t *d, bool plus,
                 char *buf_data, size_t *out) VLM_EXCLUDES(mount_mu, d->mu);

// Answers a lookup of name in directory parent (dir, resolved; one of the
// view's own) from the listing the mount keeps of it for this caller. A
// directory with none gets one (one call then answers its other names
// too) when a second name in it is looked up within a name's lifetime and
// no change was made through the mount between, or at the first, when
// this lookup had to fetch the directory's handle (it was met only in a
// listing: a program walks the tree). True with e filled and counted as
// the kernel's reference; false when the server is to be asked (no
// listing, a name it lacks or lists without attributes, a file written
// here).
bool lookup_in_listing(call_t &c, uint64_t parent, const target_t &dir, const char *name, fuse_entry_param *e)
    VLM_EXCLUDES(mount_mu);
// The kernel's lookup of name in parent answered without the server:
// ESTALE for a directory forgotten; a name absent a moment ago and not
// changed here since, as the kernel would have kept the answer; a name of
// the mount's own tree (counted as the kernel's reference), or one absent
// from it. 0 with *e; -1 when the server is to be asked (look_up); or the
// errno.
int lookup_known(vmount_t *m, uint64_t parent, const char *name, fuse_entry_param *e) VLM_EXCLUDES(mount_mu);
// Looks name up in parent for c's caller: from the listing kept of it
// (lookup_in_listing), else from the server; a name the server says is
// absent is kept so (note_absent). 0 with *e (counted as the kernel's
// reference; an absent name's without a number), or the errno (ENOENT in a
// directory found removed).
int look_up(call_t &c, uint64_t parent, const char *name, fuse_entry_param *e) VLM_EXCLUDES(mount_mu);

} // namespace vm
