// A node's container: which container holds a file's data (the server
// names it, once per identity), its opens for the operations (a create's, an
// object's gone since its lookup), a file's close, and the container as the
// kernel's cache last saw it. The opening itself is vm_container's; a cut
// that follows the server's answer is vm_send's.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "lib/view/mount/vm_container.h"
#include "lib/view/mount/vm_mount.h"

struct fuse_file_info;
struct fuse_entry_param;
struct statvfs;
struct vmount_t;
struct view_client_cred_t;

namespace vm {

class call_t;
struct data_seen_t;
struct node_t;
struct target_t;
struct open_file_t;

// Where a file's data is: a container beneath a storage, the view's or a
// repository's.
struct container_t {
    const vmc_storage_t *stg = nullptr;
    std::string rel; // beneath stg, as the server named it
};

// Keeps rel (beneath the view's storage) as the container of view-private
// ino for c's identity.
void keep_container(call_t &c, uint64_t ino, const std::string &rel) VLM_EXCLUDES(mount_mu);
// Whether rel, a container's name the server gave, is a path beneath a
// storage; one that is not is logged (the call it answers is to fail).
bool container_path_ok(vmount_t *m, const char *rel) VLM_EXCLUDES(mount_mu);
// The container of ino's data and whether it is view-private: true with
// *where, else false with *err (EIO for a view-private one the answer puts
// in a repository's storage). A view-private file's container is asked
// for once by each identity (it stays the file's for its life): with
// cached, the answer to an earlier ask by the same one is used, and *cached
// says whether it was. The name is the server's, checked only when opened.
// as: asked with that identity instead of the call's, and the answer kept
// for nobody.
bool container_of(call_t &c, uint64_t ino, container_t *where, bool *view_private, int *err, bool *cached = nullptr,
                  const view_client_cred_t *as = nullptr) VLM_EXCLUDES(mount_mu);
// The container of t's object, whatever node it is, as container_of asks
// it (kept for nobody).
bool container_at(call_t &c, const target_t &t, container_t *where, bool *view_private, int *err)
    VLM_EXCLUDES(mount_mu);
// The container of ino for a caller who is to write it, and does not read
// it: container_of, and where the server refuses it (it gives a container
// to those who may read it), asked as the mount itself and kept for nobody.
bool container_to_write(call_t &c, uint64_t ino, container_t *where, bool *view_private, int *err,
                        bool *cached = nullptr) VLM_EXCLUDES(mount_mu);
// Whether ino is a regular file whose size, as the server has it, is 0.
bool never_written(vmount_t *m, uint64_t ino) VLM_EXCLUDES(mount_mu);
// The storage given stands for now: the one opened at the mount, or the
// directory that took its place at its registered name since (a view
// restored from its back-up), opened as at the mount and, for the view's,
// holding the view mounted. What is not followed is said in the log once.
const vmc_storage_t &storage_now(vmount_t *m, const vmc_storage_t &given) VLM_EXCLUDES(mount_mu);
// Opens where's container for c's caller (flags as vmc_open's) beneath its
// storage as it stands now: 0 with *fd, or vmc_open's errno (EIO for a
// repository's opened to be written).
int open_at(call_t &c, const container_t &where, int flags, int *fd) VLM_EXCLUDES(mount_mu);
// Whether c's caller may have one more container held open: 0, EMFILE
// when its uid holds its bound, ENFILE when the users together hold
// theirs. Root is bounded by the process alone.
int may_hold(call_t &c) VLM_EXCLUDES(mount_mu);
// Records fd, ino's container opened by c's caller, as fi's open file. A
// descriptor of the node's open for the same access to the same file
// serves it instead, and fd is closed: a node holds one a mode. Not own:
// fd is another object's container, read under ino's number (its name
// replaced since the kernel looked it up), and none of the node's.
void keep_open(call_t &c, uint64_t ino, int fd, bool writable, struct fuse_file_info *fi, bool own = true)
    VLM_EXCLUDES(mount_mu);
// Lets go of f's place among n's descriptors (n null: gone): whether its
// descriptor is no longer any open file's (nor kept), to be closed now.
bool let_go(vmount_t *m, const node_t *n, const open_file_t &f) VLM_REQUIRES(mount_mu);
// Undoes keep_open for fi, an open the kernel never took (no release
// comes for it): its descriptor closed.
void drop_open(vmount_t *m, struct fuse_file_info *fi) VLM_EXCLUDES(mount_mu);
// Opens ino's container (flags as vmc_open's) for fi and records it: 0 or
// the errno (EIO for a container that is not there).
int open_container(call_t &c, uint64_t ino, const container_t &where, int flags, struct fuse_file_info *fi)
    VLM_EXCLUDES(mount_mu);
// Whether st, a container's stat, shows it as s saw it.
bool data_as_seen(const data_seen_t &s, const struct stat &st);
// The kernel is to drop its cache of n's data, as st, n's container, is
// now: an open to come that finds it so keeps the cache.
void note_seen(const node_t *n, const struct stat &st) VLM_REQUIRES(mount_mu);
// Follows n's container through a change made here (before, after: its stat
// around the change, nullptr when unknown): as seen still when it was as
// seen before; else unknown, and the next open has the kernel drop its
// cache.
void note_own_change(const node_t *n, const struct stat *before, const struct stat *after) VLM_REQUIRES(mount_mu);
// note_own_change for ino, whose container fd was before (nullptr when
// unknown) a change made here just now; takes mu.
void note_changed(vmount_t *m, uint64_t ino, const struct stat *before, int fd) VLM_EXCLUDES(mount_mu);

// Opens ino for fi when its object is gone (the open's ESTALE), as a local
// file system opens a file removed after its name was looked up: a read
// opens what the name names now (ENOENT when removed); a write or
// truncation of a file removed through the mount takes a descriptor of the
// node's still open for the access, else a new container without a name;
// one removed by another client alone answers ESTALE, for the kernel to look
// the name up again. 0 with fi's open file recorded and *view_private, or
// the errno.
int open_gone(call_t &c, uint64_t ino, struct fuse_file_info *fi, bool *view_private) VLM_EXCLUDES(mount_mu);
// Whether ino is open for writing here.
bool written_here(vmount_t *m, uint64_t ino) VLM_EXCLUDES(mount_mu);
// Whether the kernel keeps its cache of ino's data at the open f just
// made (view_private: a view-private file's; before: it was written here
// as the open began): a version's data never changes; a file written here
// keeps it (its writes may be on their way); else it is dropped only when
// the container changed since the kernel last dropped it, but for the
// changes made here. *kept: ino keeps changes a close could not send.
bool keeps_cache(vmount_t *m, uint64_t ino, const open_file_t &f, bool view_private, bool direct_io, bool before,
                 bool *kept) VLM_EXCLUDES(mount_mu);
// Makes file name in parent with mode and opens its container for fi
// (create), within c's caller's share of the mount's descriptors (asked
// before the file is made, as the kernel's own EMFILE): 0 with *e its entry
// and fi's open file recorded, or the errno, with the name a failed open
// made taken back (unmake).
int create_file(call_t &c, uint64_t parent, const char *name, mode_t mode, struct fuse_file_info *fi,
                fuse_entry_param *e) VLM_EXCLUDES(mount_mu);
// The file system's numbers for statfs: those of the view's storage as
// opened at the mount (not of what stands at its name now), with the
// view's longest name. 0 or the errno.
int storage_stats(vmount_t *m, struct statvfs *sv);
// Lets go of f, ino's open file, at its release: its descriptor closed
// when no other open file holds it, or kept (kept_fd) when changes the
// server could not be reached for are left to send from it; a node no
// longer known to the kernel, with nothing open, goes.
void close_file(vmount_t *m, uint64_t ino, open_file_t *f) VLM_EXCLUDES(mount_mu);

} // namespace vm
