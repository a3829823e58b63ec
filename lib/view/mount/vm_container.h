// The containers of a mounted view's files: the one place where the mount
// opens files in a storage directory (the view's, or a repository's).
//
// A storage directory belongs to its owner, who may change anything in it
// at any time, while the mount may run as root for every user. So a
// container is opened beneath a descriptor of its storage, with no symbolic
// link followed at any step and no way up, with the file-system identity of
// the storage's owner (the kernel then refuses what the owner could not
// reach), without waiting (a fifo), and kept only when it is a regular file.
// The names come from the view's server and are checked here, not trusted.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

// A storage directory: its descriptor and its owner, whose identity its
// containers are opened with.
struct vmc_storage_t {
    int fd = -1;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Opens the storage directory path (a registered name: links in it are
// followed) into *s, its owner from the descriptor: 0, or the errno
// (ENOTDIR for a file that is no directory). With owner, the directory
// reached must be that user's (EPERM else): a user's registry record was
// believed for a storage of that user's, and a link swapped into the path
// since would lead to another's, whose identity the containers would then
// be opened with.
int vmc_storage_open(const char *path, const uid_t *owner, vmc_storage_t *s);

// Closes what vmc_storage_open opened; a storage never opened is left alone.
void vmc_storage_close(vmc_storage_t *s);

// Whether rel can name a container beneath a storage: not empty, relative,
// and without a component that is exactly "..". Such a name may still
// pass through a link, which the opens below refuse.
bool vmc_path_ok(const char *rel);

// Opens container rel of s for the access mode of flags (O_ACCMODE); with
// O_CREAT in flags the container is made new (O_EXCL) with mode, else it
// must exist. Other bits of flags are ignored. 0 with *fd (close-on-exec);
// ENOENT when there is no such container; EIO when rel is no
// container of s (a name vmc_path_ok refuses, a link or a file in its way,
// anything but a regular file there, a file already there for O_CREAT);
// else the system's errno (EACCES: the owner may not, ENOSPC ...).
int vmc_open(const vmc_storage_t &s, const char *rel, int flags, mode_t mode, int *fd);

// The mount's side: which container holds a node's data (the server names
// it), and the opens and cuts of it for the operations.
struct fuse_file_info;
struct vmount_t;
struct view_client_cred_t;

namespace vm {

class call_t;

// Where a file's data is: a container beneath a storage, the view's or a
// repository's.
struct container_t {
    const vmc_storage_t *stg = nullptr;
    std::string rel; // beneath stg, as the server named it
};

// Keeps rel (beneath the view's storage) as the container of view-private
// ino for c's identity.
void keep_container(call_t &c, uint64_t ino, const std::string &rel);
// The container of ino's data and whether it is view-private: true with
// *where, else false with *err. A view-private file's container is asked
// for once by each identity (it stays the file's for its life): with
// cached, the answer to an earlier ask by the same one is used, and *cached
// says whether it was. The name is the server's, checked only when opened.
// as: asked with that identity instead of the call's, and the answer kept
// for nobody.
bool container_of(call_t &c, uint64_t ino, container_t *where, bool *view_private, int *err, bool *cached = nullptr,
                  const view_client_cred_t *as = nullptr);
// The container of ino for a caller who is to write it, and does not read
// it: container_of, and where the server refuses it (it gives a container
// to those who may read it), asked as the mount itself and kept for nobody.
bool container_to_write(call_t &c, uint64_t ino, container_t *where, bool *view_private, int *err,
                        bool *cached = nullptr);
// Whether ino is a regular file whose size, as the server has it, is 0.
bool never_written(vmount_t *m, uint64_t ino);
// Records fd, ino's container opened by c's caller, as fi's open file.
void keep_open(call_t &c, uint64_t ino, int fd, bool writable, struct fuse_file_info *fi);
// Opens ino's container (flags as vmc_open's) for fi and records it: 0 or
// the errno (EIO for a container that is not there).
int open_container(call_t &c, uint64_t ino, const container_t &where, int flags, struct fuse_file_info *fi);
// Sets ino's container, open for writing as fd, to size once the server
// has taken that size; when it cannot be cut, the server is given back the
// size the container has. 0, or the cut's errno.
int cut_container(call_t &c, uint64_t ino, int fd, off_t size);

} // namespace vm
