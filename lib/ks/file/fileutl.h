// File utilities.
#pragma once

#include <sys/stat.h>

// stat64 (follow non-zero) or lstat64 of path; 0, or -1 with errno and the
// record's link count set to 0.
int fileutl_stat(const char *path, int follow, struct stat64 *st);

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include "lib/ks/mem/llist.h"

// --- Descriptor guard -----------------------------------------------------------

// A file descriptor closed when the scope ends, on every way out, a raise
// included; errno is kept across that close, so a failure's errno survives
// to the caller. release() hands the descriptor on (returned to a caller, or
// closed by hand where the result of close matters: a written file).
class fileutl_fd_guard {
public:
    fileutl_fd_guard() = default;
    explicit fileutl_fd_guard(int fd) : fd_(fd) {}
    ~fileutl_fd_guard() { drop(); }
    fileutl_fd_guard(const fileutl_fd_guard &) = delete;
    fileutl_fd_guard &operator=(const fileutl_fd_guard &) = delete;
    int get() const { return fd_; }
    // Closes the descriptor held (errno kept) and guards fd instead.
    void reset(int fd)
    {
        drop();
        fd_ = fd;
    }
    // The descriptor, no longer closed here; -1 when none was held.
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    void drop()
    {
        if (fd_ < 0)
            return;
        const int saved = errno;
        (void)close(fd_);
        errno = saved;
    }
    int fd_ = -1;
};

// --- Config-record checksum ----------------------------------------------------
// Not a textbook CRC-32: the reflected CRC-32 table with entry 0 replaced,
// shifted most-significant byte first, no inversions, and table index 0
// replaced by a rolling counter. Stored values depend on every bit of it.

// Checksum of len bytes (crc and counter from 0); stored in *result, which is returned.
uint32_t *fileutl_crc_buffer(const void *bytes, unsigned len, uint32_t *result);
// Continues a checksum from *counter and *crc (both 0 to start); returns crc.
uint32_t *fileutl_crc_buffer_step(const void *bytes, unsigned len, int *counter, uint32_t *crc);
// Checksum of fd from its position to end of file: 0 with *crc and *count,
// or -4 with *err the errno of the failing read (EINTR retried 5 times in a row).
int fileutl_crc_fd(int fd, uint32_t *crc, uint64_t *count, int *err);
// Checksum of the file at path: 0, or -4 with *err (open or read failure).
int fileutl_crc(const char *path, uint32_t *crc, int *err);

// --- Host names ---------------------------------------------------------------------

// 1 when equal byte for byte or after lower-casing; no look-up.
int fileutl_hostnames_equal(const char *a, const char *b);
// 1 when the two names name the same machine (by name, then by address).
int fileutl_hosts_equal(const char *a, const char *b);
// 1 when the name names this machine (its name or an alternate host name).
int fileutl_is_localhost(const char *name);
// Copies local_path into out when host names this machine (-1 when it does not fit).
int fileutl_pick_path(const char *host, const char *local_path, char *out, size_t size);
FILE *fileutl_set_alt_hostname(void);
char *fileutl_get_alt_hostname(FILE *stream, char *buf, int size);
int fileutl_end_alt_hostname(FILE *stream);

// --- Mount table --------------------------------------------------------------------

// One mount, as handed out; texts belong to the cache.
struct fileutl_mntent_t {
    char *mnt_special; // the mounted resource (a "verfs=" prefix removed)
    char *mnt_dir;     // mount point
    char *mnt_type;    // file-system type
    char *mnt_opts;    // comma-separated options
    long mnt_dev;      // device number of the mount point, -1 when unknown
};

struct fileutl_mnt_handle_t;

// A handle on a fresh-enough cache of the mount table, or NULL when it cannot be read.
fileutl_mnt_handle_t *fileutl_setmntent(void);
// The next entry, or NULL at the end.
fileutl_mntent_t *fileutl_getmntent(fileutl_mnt_handle_t *handle);
// First occurrence of text in the entry's options (plain substring search), or NULL.
char *fileutl_hasmntopt(const fileutl_mntent_t *entry, const char *text);
void fileutl_endmntent(fileutl_mnt_handle_t *handle);
// Drops the current cache: 0, or -1 while handles are open.
int fileutl_flushmntent(void);

// --- Path names, temporary files, directories and tree walks ------------------------
// Path buffers hold 1024 bytes (1023 characters) unless the caller passes a
// size; "/" is the only separator, and scanning steps over whole multibyte
// characters when the locale has them.

#include <sys/time.h>

#include "lib/ks/mem/stg.h"
#include "lib/ks/proc/vlthread.h"

struct list_t;
struct list_elem_t;

// --- Path names as text --------------------------------------------------------

// First "/" of name, or NULL.
char *fileutl_find_pname_sep_left(const char *name);
// The last character of name when it is "/", else NULL.
char *fileutl_match_trailing_sep(const char *name);
// 1 when len (-1: measured) is above 2 and name ends in "/."; else 0.
int fileutl_ends_with_slash_dot(const char *name, int len);
// Removes the trailing run of "/" (a name of only "/" stays); 0.
int fileutl_strip_pname_sep(char *name);
// Splits name into directory and leaf (runs of "/" count as one, trailing
// ones are ignored; "/" gives "/" and ""). 0, or 1 with errno ENAMETOOLONG
// when a part does not fit (the directory is written first).
int fileutl_strip_leaf(const char *name, size_t dir_size, char *dir, size_t leaf_size, char *leaf);
// Splits at the last "." of the leaf: a/b.c gives a/b and .c. 0, or 1 with ENAMETOOLONG.
int fileutl_strip_suffix(const char *name, size_t base_size, char *base, size_t suffix_size, char *suffix);
// host:path when a ":" not first has no "/" before it; else "" and the text. 0, or 1 with ENAMETOOLONG.
int fileutl_strip_hostname(const char *text, size_t host_size, char *host, size_t path_size, char *path);
// root "/" and the rest of an absolute name; sizes too small are broken invariants.
void fileutl_root_split(const char *name, char *root, size_t root_size, char *rest, size_t rest_size);
// 1 when byte for byte equal.
int fileutl_pname_equal(const char *a, const char *b);
// 1 when name is dir or lies below it (next byte NUL or "/").
int fileutl_pname_equal_or_parent(const char *dir, const char *name);
// Index of the first directory of the array that scopes name, or -1.
int fileutl_pname_scoped_by_list(const char *const *dirs, int count, const char *name);
// Component-wise prefix test: the rest of name after prefix and its
// separators, or NULL when prefix is not a leading run of components.
const char *is_pn_prefix(const char *prefix, const char *name);
// name with "." and ".." components folded into out; NULL when it does not fit.
char *fileutl_remove_embedded_dots(const char *name, char *out, size_t size);
// name relative to dir, with at most max_dotdot ".." steps; "." for equal
// names when dot is set; otherwise name (stripped of trailing "/" under strip). Returns out.
char *fileutl_make_rel_pn(char *out, size_t size, const char *name, const char *dir, int dot, int strip,
                          int max_dotdot);
// name made absolute against base; NULL when it does not fit or ".." leaves a relative base.
char *fileutl_make_abs_pn(char *out, size_t size, const char *name, const char *base);

// --- Names not yet in use, temporary files --------------------------------------

extern vlthread_mutex_t fileutl_name_crit;

// control 0: base + suffix + "." + date token; 1: first of base + suffix,
// then ".1" to ".998" that does not exist. 0, or 1.
int fileutl_make_unique_pn(const char *base, const char *suffix, int control, size_t size, char *out);
// The directory to make temporary entries in (preferred when usable, else the
// process temporary directory). 0, or 2 with ENAMETOOLONG.
int fileutl_get_tmpdir(const char *preferred, char *out, size_t size, size_t *len_out);
// A new file dir/prefixNNNNN[.suffix] opened "w+", or NULL with errno.
// Without name_out the name is removed at once.
FILE *fileutl_tmpfile_ext_opt(const char *dir, const char *prefix, const char *suffix, char *name_out,
                              size_t name_size, int binary, int mode);
FILE *fileutl_tmpfile_ext(const char *dir, const char *prefix, const char *suffix, char *name_out, size_t name_size);
FILE *fileutl_tmpfile_ext_binary(const char *dir, const char *prefix, const char *suffix, char *name_out,
                                 size_t name_size);
// A new directory dir/prefixNNNNN; 0, or 1 with errno.
int fileutl_tmpdir(const char *dir, const char *prefix, char *name_out, size_t name_size, int mode);

// --- Status, links, sizes ----------------------------------------------------------

// File-system figures; 48 bytes.
struct fileutl_statfs_t {
    uint32_t bsize;
    uint32_t frsize;
    uint64_t blocks;
    uint64_t bfree;
    uint64_t bavail;
    uint64_t files;
    uint64_t ffree;
};
static_assert(sizeof(fileutl_statfs_t) == 48, "file-system figures are 48 bytes");

// 1 when stat64 (follow) or lstat64 succeeds.
int fileutl_exists(const char *path, int follow);
// Opens a file of a directory for reading without following a final link
// and without waiting (a fifo), and keeps it only when it is a regular file
// owned by the directory's owner or by root: the descriptor (close-on-exec),
// or -1 with *why (when not NULL) a short reason naming no contents ("a
// symbolic link", "not a regular file", "not owned by the directory's
// owner", or the system's error text) and errno set (ELOOP, EINVAL, EPERM or
// the call's). For files read with privilege on a user's behalf.
int fileutl_open_dir_owned(const char *path, const char **why);
// statvfs64 of path; the first min(size, 48) bytes into rec. 0, or -1 with errno.
int fileutl_statfs(const char *path, void *rec, size_t size);
// Link text with a NUL; text length + 1, or -1 with errno (ENAMETOOLONG when
// the text needs size bytes or more).
int fileutl_readlink(const char *path, char *buf, size_t size);
// 0 when size, taken as unsigned, is at most 2147483647; else 1 after a
// message naming path (none for NULL or empty path).
int fileutl_chk_large_file_overflow(int64_t size, const char *path);

// --- Opening beneath a directory ---------------------------------------------------

// Opens path beneath the directory dirfd so that the name cannot leave it:
// empty and "." components are skipped, a ".." component fails with EPERM,
// and no symbolic link is followed at any step (ELOOP, for the last
// component and the ones before it alike). The components before the last
// must be directories; the last is opened with flags | O_NOFOLLOW |
// O_CLOEXEC and mode. A path without components opens "." of dirfd. The
// kernel resolves the name in one call (openat2, beneath dirfd, no links)
// where it has that call, else it is walked one component at a time; the
// answers are the same. The descriptor, or -1 with errno.
int fileutl_open_beneath(int dirfd, const char *path, int flags, unsigned mode);

// --- Directories ------------------------------------------------------------------

struct fileutl_dirent_t {
    uint64_t d_ino;
    uint16_t d_reclen; // name length + 14
    uint16_t d_namlen;
    char d_name[256];
};

struct fileutl_dir_t;

// A new handle, or NULL with errno.
fileutl_dir_t *fileutl_opendir(const char *path);
// Next entry in the handle's own record, or NULL (end, error, name of 256 bytes or more).
fileutl_dirent_t *fileutl_readdir(fileutl_dir_t *dir, int fold_case);
// Next entry into *entry: 0 with *result = entry; 0 with NULL at the end;
// the read error, or -8 for a name that does not fit, with NULL.
int fileutl_readdir_r(fileutl_dir_t *dir, int fold_case, fileutl_dirent_t *entry, fileutl_dirent_t **result);
// 0, or 1 when closing fails (the handle is kept).
int fileutl_closedir(fileutl_dir_t *dir);
// Every name (. and .. included) in an array in area: count, or -1 with errno.
// The array has a three-word header (capacity, element size, area) before
// its first element, where *names points.
int fileutl_read_whole_dir(const char *path, stg_area_t area, char ***names);

// --- Tree walks ------------------------------------------------------------------

#define FILEUTL_WALK_STOP_ON_ERROR 1
#define FILEUTL_WALK_DESCEND 2
#define FILEUTL_WALK_FOLLOW_ROOT 4
#define FILEUTL_WALK_FOLLOW_ALL 8
#define FILEUTL_WALK_QUIET 16

// Visitor flags and results.
#define FILEUTL_VISIT_PRE 1
#define FILEUTL_VISIT_POST 2
#define FILEUTL_VISIT_SKIP 1
#define FILEUTL_VISIT_STOP 2
#define FILEUTL_WALK_FAILED (-4)

struct fileutl_walk_ops_t {
    int (*stat)(const char *path, int follow, struct stat64 *st);
    fileutl_dir_t *(*opendir)(const char *path);
    int (*readdir_r)(fileutl_dir_t *dir, int fold_case, fileutl_dirent_t *entry, fileutl_dirent_t **result);
    int (*closedir)(fileutl_dir_t *dir);
};

// (data, full path, root, directory relative to root or NULL, leaf or NULL,
// status, phase 1 before / 2 after, depth) -> skip 1 | stop 2 | failure value.
typedef int (*fileutl_walk_callback_t)(void *data, const char *path, const char *root, const char *rel,
                                       const char *leaf, const struct stat64 *st, int phase, int depth);

struct fileutl_walk_visitor_t {
    fileutl_walk_visitor_t *next;
    int flags;
    fileutl_walk_callback_t callback;
    void *data;
};

extern vlthread_mutex_t fileutl_crit;

// Walks root with the library's operations: 0, or the OR of the failure values (-4).
int fileutl_walk_tree(const char *root, fileutl_walk_visitor_t *visitors, int flags);
int fileutl_walk_tree_any(const char *root, fileutl_walk_visitor_t *visitors, const fileutl_walk_ops_t *ops,
                          int flags);
// One directory level of a walk (the walk's own helper).
int fileutl_walk_recurse(const char *root, const char *rel, fileutl_walk_visitor_t *visitors,
                         const fileutl_walk_ops_t *ops, int flags, int depth);

// --- Lines, renames, locks, directories, patterns ----------------------------------

// One line within timeout: 0 (a line, end of file, or time-out), 1 on failure.
int fileutl_fgets_or_timeout(FILE *stream, const struct timeval *timeout, int size, char *buf, int *eof,
                             int *timed_out);
// rename(2): 0, or 1 with errno.
int fileutl_rename(const char *from, const char *to);
// Renames from to the first free name of from + suffix, then + ".1", ".2" ...,
// never replacing a name that appears meanwhile. 0 with errno 0, or 1 with errno.
int fileutl_rename_unique(const char *from, const char *suffix, size_t size, char *name_out);
// The same with sep (0: ".") before the number.
int fileutl_rename_unique_ext(const char *from, const char *suffix, char sep, size_t size, char *name_out);
// Exclusive record lock of the range without waiting (len 0: to end of file); 0 or errno.
int fileutl_lockfd(int fd, int64_t start, int64_t len);
int fileutl_unlockfd(int fd, int64_t start, int64_t len);
// Creates the missing directories above path (and path with make_leaf); 0, or 1 with errno.
int fileutl_mkpath(const char *path, int mode, int make_leaf);
// 1 when a pattern of the list matches the tail of name ("%" a wild run);
// *exact 1 for a whole-tail comparison.
int fileutl_patt_list_match(const list_t *patterns, const char *name, int *exact);
int fileutl_patt_list_matched_cell(const list_t *patterns, const char *name, list_elem_t **cursor, int *exact);

// --- Search paths and pattern resolution ---------------------------------------------
// A search path is a list of directories separated by ":", numbered from 0;
// an empty element (a leading ":" or two in a row) is the current
// directory, a trailing ":" adds none. An extension list is separated by
// ":" too, each extension appended as it is (".sh"). mode is access(2)'s.
// Results: 0 found, 2 nothing found (also for a NULL or empty path, a NULL
// name or a first element past the end), 1 on failure with errno.
// Candidates hold 1023 characters; along a search path a candidate or
// result that does not fit (ENAMETOOLONG) counts as a miss.

// The target of the symbolic link path (a relative target after the link's
// directory and "/"), or "" when path is no link; 1 when lstat or readlink
// fails or the result does not fit (ENAMETOOLONG).
int fileutl_resolve_symlink(const char *path, size_t size, char *out);
// The first of name, name + each extension that passes the access test; 1
// with ENAMETOOLONG when a candidate or the result does not fit.
int fileutl_resolve_pathname_by_ext(const char *name, int mode, const char *exts, size_t size, char *out);
// The first element + "/" + name that passes the access test.
int fileutl_resolve_pathname(const char *path, const char *name, int mode, size_t size, char *out);
// The same from element first on; *found (may be NULL) gets the element's number.
int fileutl_resolve_pathname_index(const char *path, const char *name, int first, int mode, size_t size, char *out,
                                   int *found);
// The same, trying on each element the plain name, then each extension.
int fileutl_resolve_pathname_index_with_ext(const char *path, const char *name, int first, int mode,
                                            const char *exts, size_t size, char *out, int *found);
// Every entry matching the wildcard pattern (compared byte for byte when it
// has no wildcard) in the first element from first on that has any; an
// element that is a regular file is matched by its leaf. mode -8 takes
// matches without an access test. *array: the full paths and a NULL,
// allocated in area (STG_AREA_HEAP: free with fileutl_resolve_pattern_free),
// sorted in the locale's collation order when sort is set; *found the
// element's number. 1 with EINVAL for a bad pattern, 1 when memory runs out.
int fileutl_resolve_pattern_index(const char *path, const char *pattern, int first, int mode, stg_area_t area,
                                  int sort, char ***array, int *found);
void fileutl_resolve_pattern_free(char **array);
// strcoll of two strings given by pointers to their pointers (a qsort comparison).
int str_cmp(const void *a, const void *b);
