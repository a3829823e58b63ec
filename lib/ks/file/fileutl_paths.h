// Absolute paths and mount points; host-qualified path names (host:path)
// and their translation to and from local names.
//
// Unless said otherwise the operations return 0, or -1 with errno:
// ENAMETOOLONG for a path that does not fit a working buffer or the result,
// ERANGE when a built directory path no longer fits the caller's buffer,
// EINVAL for a size of 0 or a name without ":".
#pragma once

#include <stddef.h>
#include <sys/stat.h>

#include <string>

#include "lib/ks/proc/vlthread.h"

// --- Absolute paths and mount points ---------------------------------------------

// Guards the one-time read of the automounter's prefix.
extern vlthread_mutex_t fileutl_autoprefix_crit;

// Physical absolute path of name: a directory resolved whole, a file as its
// physical directory plus its leaf, a symbolic link followed to what it
// designates (ELOOP past 20 links), a name that does not exist only made
// absolute against the current directory (nothing folded).
int fileutl_abspn(const char *name, char *out, size_t size);
// Physical absolute path of a directory; messages for a directory that cannot
// be examined (ENOTDIR for one that is not a directory).
int dir_abspn(const char *dir, char *out, size_t size);
// Finds the entry of dir that is the object (by the entry's inode number, or
// with use_lstat by lstat's device and inode) and places "/" and its name in
// front of the text built at the end of out, whose start is *pos.
int lookup_obj_by_readdir(const char *dir, const struct stat64 *obj, char *out, int *pos, int use_lstat);
// The current directory: getcwd(3), else dir_abspn of ".".
int fileutl_getcwd(char *out, size_t size);
// dir_abspn of "." without the automounter's prefix in front.
int fileutl_getcwd_noauto(char *out, size_t size);
// The automounter's prefix: the first line of the host configuration file
// "automount_prefix", else "/tmp_mnt"; read once per process.
const char *fileutl_automount_prefix(void);
// Mount point of the file system that holds name ("/" when no entry does).
int fileutl_mount_pname(const char *name, char *out, size_t size);
// 1 when path is, text for text, the mount point of a mount-table entry.
int fileutl_is_mount_point(const char *path);
// 1 when name lies on a remote (host:path) mount with the option "soft"
// (the whole option; "softreval" is not soft); else 0.
int fileutl_is_softmnt(const char *name);

// One mount-table entry, copied out of the cache.
struct fileutl_mount_info_t {
    std::string special; // mounted resource (host:path for a remote mount)
    std::string dir;     // mount point
    std::string type;
    std::string opts;
};
// The entry whose mount point holds abs_path the longest way: the mount
// point is abs_path or a leading run of its components ("/" holds only "/"
// itself). Of equally long ones the last wins, as the last mount made on a
// point is the one in use. 1 found, 0 none, -1 with errno when the table
// cannot be read.
int fileutl_longest_mount(const char *abs_path, fileutl_mount_info_t *info);
// 1 when the comma-separated option text holds option as a whole option.
int fileutl_has_whole_option(const char *opts, const char *option);

// --- Host-qualified path names -------------------------------------------------

// host:path of a local file: an NFS mount gives the server and its exported
// path, a local or bind mount this host and the source path.
int fileutl_where(const char *path, char *out, size_t size);
// The host part alone (out is emptied first).
int fileutl_path_host(const char *path, char *out, size_t size);
int fileutl_where_int(const char *path, char *out, size_t size, int host_only);
// A local path for host:path: the mount table, then the heuristics.
int fileutl_unwhere(const char *global, char *out, size_t size);
int mtab_unwhere(const char *global, char *out, size_t size);
// The path itself, the automounter's host maps and the home directory; every
// candidate is accepted only when it translates back to the name asked for.
int heuristic_unwhere(const char *global, char *out, size_t size);
// As heuristic_unwhere with the prefixes of VLM_GPATH_HINTS tried first,
// preferring names that other hosts can use too.
int global_heuristic_unwhere(const char *global, char *out, size_t size);
// *same = 1 when the file is stored on host (NULL: this host); 0, or -1.
int fileutl_path_host_cmp(const char *path, const char *host, int *same);
// Host, path on the host and a local name usable across hosts, each cut to
// its buffer and always terminated: 0; 1 when the location has no host part;
// -1 when it cannot be found (all three outputs empty).
int fileutl_path_locate(const char *path, char *host, size_t host_size, char *host_path, size_t host_path_size,
                        char *local, size_t local_size);
// Host of the file (empty for this host) and its mount: 0, or -1 when the
// path cannot be made absolute.
int fileutl_get_location(const char *path, char *host, size_t host_size, char *mount, size_t mount_size);
// Sets *out to 0; 0.
int fileutl_get_local_path(const void *anything, int *out);
