// The containers of a mounted view's files: the one place where the mount
// opens files in a storage directory (the view's, or a repository's).
//
// A storage directory belongs to its owner, who may change anything in it
// at any time, while the mount may run as root for every user. So a
// container is opened beneath a descriptor of its storage, with no symbolic
// link followed at any step and no way up, with the file-system identity of
// the storage's owner (the kernel then refuses what the owner could not
// reach; a repository's container, only read, with the caller's), without
// waiting (a fifo), and kept only when it is a regular file.
// The names come from the view's server and are checked here, not trusted.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "lib/tbs/tbs_uuid.h"

// A storage directory: its descriptor and its owner, whose identity its
// containers are opened with.
struct vmc_storage_t {
    int fd = -1;
    uid_t uid = 0;
    gid_t gid = 0;
    // A repository's: its containers are only read, as the caller (vmc_open).
    bool repository = false;
};

// The caller an open is made for (a process of the mount's), with its groups.
struct vmc_caller_t {
    uid_t uid = 0;
    gid_t gid = 0;
    int ngroups = 0;
    const gid_t *groups = nullptr;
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

// Whether s, opened from path, is the directory path names now: false when
// s was never opened, when its directory was removed (a restore's rm -rf:
// a new directory there may even get its inode number), or when another
// directory stands at path. Nothing at path (yet) keeps s.
bool vmc_storage_current(const vmc_storage_t &s, const char *path);

// The view uuid the definition file .view beneath s names (opened as
// vmc_open opens a container: as s's owner, no link followed, a regular
// file): 0 with *uuid, or the errno (EIO for a file that names none).
int vmc_storage_view_uuid(const vmc_storage_t &s, tbs_uuid_t *uuid);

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
// else the system's errno (EACCES: the owner, or the caller, may not;
// ENOSPC ...). EIO too for a repository's container opened for writing or
// to be made.
int vmc_open(const vmc_storage_t &s, const char *rel, int flags, mode_t mode, int *fd,
             const vmc_caller_t *caller = nullptr);

// Opens a new container of s without a name (to hold the data of a file
// removed before it was opened, as a local file system's removed file
// holds it), for the access mode of flags (O_WRONLY or O_RDWR), made as
// the storage's owner with mode 0600: 0 with *fd (close-on-exec), or the
// errno (EIO for a repository's storage).
int vmc_open_unnamed(const vmc_storage_t &s, int flags, int *fd);
