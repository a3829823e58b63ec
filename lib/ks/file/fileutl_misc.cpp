// File utilities: status, links, sizes, line reads with a time-out, unique
// renames, record locks, parent directories and tail patterns.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>

#include "lib/ks/file/fileutl.h"
#include "lib/ks/mem/list.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/ks_fdset.h"
#include "lib/ks/proc/pfm.h"

extern const imsg_msg_table_t _ks_ks_msg_table;

namespace {

constexpr int KS_MSG_UNEXPECTED = 6;
constexpr int KS_MSG_LARGE_FILE = 42;
constexpr size_t PN_SIZE = 1024;
constexpr int FGETS_MAX_EINTR = 100;

} // namespace

// Opens first and checks afterwards through the descriptor, so the type and owner tested are those
// of the opened file even if the name is changed meanwhile. O_NOFOLLOW refuses a link only as the
// last component, and O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
int fileutl_open_dir_owned(const char *path, const char **why)
{
    const char *reason = nullptr;
    int err = 0;
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        reason = err == ELOOP ? "a symbolic link" : strerror(err);
    } else {
        std::string dir = path;
        const size_t slash = dir.find_last_of('/');
        // The containing directory as text: "a/b" gives "a", "/x" gives "/" and "x" gives ".".
        dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
        struct stat st, dst;
        if (fstat(fd, &st) != 0) {
            err = errno;
            reason = strerror(err);
        } else if (!S_ISREG(st.st_mode)) {
            err = EINVAL;
            reason = "not a regular file";
        } else if (stat(dir.c_str(), &dst) != 0) {
            err = errno;
            reason = strerror(err);
        } else if (st.st_uid != dst.st_uid && st.st_uid != 0) {
            // A file owned by root does not get here, whoever owns the directory.
            err = EPERM;
            reason = "not owned by the directory's owner";
        } else {
            // Reads from a regular file never wait: the flag may stay.
            return fd;
        }
        close(fd);
    }
    if (why != nullptr) *why = reason;
    errno = err;
    return -1;
}

// Without follow a dangling symbolic link counts as existing. Any failure, such as a directory
// that may not be searched, also gives 0.
int fileutl_exists(const char *path, int follow)
{
    struct stat64 st;
    return (follow ? stat64(path, &st) : lstat64(path, &st)) == 0 ? 1 : 0;
}

int fileutl_statfs(const char *path, void *rec, size_t size)
{
    struct statvfs64 sv;
    if (statvfs64(path, &sv) != 0) return -1;
    fileutl_statfs_t f;
    f.bsize = (uint32_t)sv.f_bsize;
    f.frsize = (uint32_t)sv.f_frsize;
    f.blocks = sv.f_blocks;
    f.bfree = sv.f_bfree;
    f.bavail = sv.f_bavail;
    f.files = sv.f_files;
    f.ffree = sv.f_ffree;
    memcpy(rec, &f, size < sizeof f ? size : sizeof f);
    return 0;
}

int fileutl_readlink(const char *path, char *buf, size_t size)
{
    ssize_t n = readlink(path, buf, size);
    if (n < 0) return -1;
    // readlink cuts a long target without an error and adds no NUL, so a full buffer is taken as
    // too long. The result counts the NUL: a target "abc" gives 4.
    if ((size_t)n >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    buf[n] = '\0';
    return (int)n + 1;
}

int fileutl_chk_large_file_overflow(int64_t size, const char *path)
{
    // The cast turns a negative size into a huge one, so it counts as too large; 2147483647 is the
    // last size accepted.
    if ((uint64_t)size <= 2147483647u) return 0;
    if (path != nullptr && path[0] != '\0') imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_LARGE_FILE, path);
    return 1;
}

int fileutl_fgets_or_timeout(FILE *stream, const struct timeval *timeout, int size, char *buf, int *eof,
                             int *timed_out)
{
    if (size > 0) buf[0] = '\0';
    *eof = 0;
    *timed_out = 0;
    int fd = fileno(stream);
    int interruptions = 0;
    for (;;) {
        ks_fdset_t set;
        ks_fdset_zero(&set);
        ks_fdset_set(fd, &set);
        // Each pass waits on a fresh copy, because select may change its argument. An interrupted
        // wait therefore starts over with the full time.
        struct timeval tv = *timeout;
        int n, err;
        {
            pfm_inhibited inhibited;
            n = pfm_select_inhibited(fd + 1, &set, nullptr, nullptr, &tv);
            // Saved before the end of the block, where the destructor may change errno.
            err = errno;
        }
        if (n == 0) {
            *timed_out = 1;
            return 0;
        }
        if (n == -1) {
            if (err == EINTR) continue;
            return 1;
        }
        if (n < 0 || !ks_fdset_isset(fd, &set)) {
            imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_UNEXPECTED);
            return 1;
        }
        errno = 0;
        if (fgets(buf, size, stream) != nullptr) return 0;
        if (ferror(stream) && errno == EINTR) {
            // The stream's error flag stays set until cleared, so it must be reset before the
            // retry. The hundredth interruption ends the call with 1.
            if (++interruptions >= FGETS_MAX_EINTR) return 1;
            clearerr(stream);
            continue;
        }
        if (feof(stream)) {
            *eof = 1;
            return 0;
        }
        return 1;
    }
}

int fileutl_rename(const char *from, const char *to) { return rename(from, to) == 0 ? 0 : 1; }

int fileutl_rename_unique(const char *from, const char *suffix, size_t size, char *name_out)
{
    return fileutl_rename_unique_ext(from, suffix, '.', size, name_out);
}

// Tries the stem, then numbers after it: "log" with suffix ".old" gives "log.old", then
// "log.old.1", "log.old.2" and so on. Without a suffix the stem is the existing file itself, so
// numbering applies at once.
int fileutl_rename_unique_ext(const char *from, const char *suffix, char sep, size_t size, char *name_out)
{
    if (sep == 0) sep = '.';
    std::string stem = from;
    if (suffix != nullptr) stem += suffix;
    std::string cand = stem;
    bool noreplace = true; // cleared when the file system cannot rename without replacing
    for (int n = 1;; n++) {
        if (cand.size() > PN_SIZE - 1) {
            errno = ENAMETOOLONG;
            return 1;
        }
        if (access(cand.c_str(), F_OK) != 0) {
            if (noreplace) {
                // A name made between the test and the rename is never replaced.
                if (renameat2(AT_FDCWD, from, AT_FDCWD, cand.c_str(), RENAME_NOREPLACE) == 0) break;
                // These errors mean the flag is not supported; the plain rename below then handles
                // the same candidate. EEXIST instead moves on to the next number.
                if (errno == ENOSYS || errno == EINVAL) {
                    noreplace = false;
                } else if (errno != EEXIST) {
                    return 1;
                }
            }
            if (!noreplace) {
                if (rename(from, cand.c_str()) != 0) return 1;
                break;
            }
        }
        cand = stem + sep + std::to_string(n);
    }
    if (cand.size() + 1 > size) {
        errno = ENAMETOOLONG;
        return 1;
    }
    memcpy(name_out, cand.c_str(), cand.size() + 1);
    errno = 0;
    return 0;
}

namespace {

// F_SETLK64 does not wait: a range held by another process returns EAGAIN or EACCES at once. A len
// of 0 reaches to the end of the file however far it grows. These locks belong to the process, and
// closing any of its descriptors for the file drops them.
int lock_range(int fd, int64_t start, int64_t len, short type)
{
    struct flock64 fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    return fcntl(fd, F_SETLK64, &fl) == 0 ? 0 : errno;
}

} // namespace

int fileutl_lockfd(int fd, int64_t start, int64_t len) { return lock_range(fd, start, len, F_WRLCK); }

int fileutl_unlockfd(int fd, int64_t start, int64_t len) { return lock_range(fd, start, len, F_UNLCK); }

// Makes the missing parents of path, and path itself only with make_leaf. For "/a/b/c" where only
// "/" exists, the parent "/a/b" and its parent "/a" are missing, so the recursion makes "/a" and
// then this call makes "/a/b". Directories made before a failure stay.
int fileutl_mkpath(const char *path, int mode, int make_leaf)
{
    char parent[PN_SIZE], leaf[256];
    if (fileutl_strip_leaf(path, sizeof parent, parent, sizeof leaf, leaf) != 0) return 1;
    if (parent[0] == '\0') strcpy(parent, ".");
    if (access(parent, F_OK) != 0) {
        if (strcmp(parent, "/") == 0) {
            errno = ENOENT;
            return 1;
        }
        char grand[PN_SIZE], leaf2[256];
        if (fileutl_strip_leaf(parent, sizeof grand, grand, sizeof leaf2, leaf2) != 0) return 1;
        if (grand[0] == '\0') strcpy(grand, ".");
        if (access(grand, F_OK) != 0) {
            if (strcmp(grand, "/") == 0) {
                errno = ENOENT;
                return 1;
            }
            if (fileutl_mkpath(grand, mode, 1) != 0) return 1;
        }
        if (mkdir(parent, (mode_t)mode) != 0) return 1;
    }
    if (make_leaf) return mkdir(path, (mode_t)mode) != 0 ? 1 : 0;
    return 0;
}

namespace {

int count_seps(const char *s)
{
    int k = 0;
    for (const char *p = fileutl_find_pname_sep_left(s); p != nullptr; p = fileutl_find_pname_sep_left(p + 1)) k++;
    return k;
}

bool pattern_matches(const char *pattern, const char *name, int k, int *exact)
{
    int n = count_seps(pattern);
    if (n > k) return false;
    const char *tail = name;
    // Drops leading components until tail has as many separators as the pattern: "/a/b/c" has
    // three and "b/c" one, so two are skipped and "b/c" is left.
    for (int i = 0; i < k - n; i++) tail = fileutl_find_pname_sep_left(tail) + 1;
    const char *pct = strchr(pattern, '%');
    if (pct != nullptr) {
        std::string prefix(pattern, (size_t)(pct - pattern));
        const char *suffix = pct + 1;
        // From here the prefix holds all the pattern's separators, so "%" can only stand for text
        // within the last component: "lib%.a" matches "x/libc.a".
        if (strchr(suffix, '/') != nullptr) return false;
        size_t tl = strlen(tail), sl = strlen(suffix);
        return strncmp(tail, prefix.c_str(), prefix.size()) == 0 && tl >= sl && strcmp(tail + tl - sl, suffix) == 0;
    }
    if (fileutl_pname_equal(tail, pattern)) {
        *exact = 1;
        return true;
    }
    return false;
}

} // namespace

// The first matching element in list order wins and is left in *cursor. *exact is set only by a
// match without "%", and a null list matches nothing.
int fileutl_patt_list_matched_cell(const list_t *patterns, const char *name, list_elem_t **cursor, int *exact)
{
    if (name == nullptr) pfm_assert_fail("name != NULL", __FILE__, __LINE__);
    if (exact == nullptr) pfm_assert_fail("exact != NULL", __FILE__, __LINE__);
    if (cursor == nullptr) pfm_assert_fail("match_cursor_p != NULL", __FILE__, __LINE__);
    *exact = 0;
    *cursor = nullptr;
    if (patterns == nullptr) return 0;
    int k = count_seps(name);
    void *data = nullptr;
    for (list_elem_t *e = list_next(patterns, nullptr, &data); e != nullptr; e = list_next(patterns, e, &data)) {
        if (data != nullptr && pattern_matches(static_cast<const char *>(data), name, k, exact)) {
            *cursor = e;
            return 1;
        }
    }
    return 0;
}

int fileutl_patt_list_match(const list_t *patterns, const char *name, int *exact)
{
    if (name == nullptr) pfm_assert_fail("name != NULL", __FILE__, __LINE__);
    if (exact == nullptr) pfm_assert_fail("exact != NULL", __FILE__, __LINE__);
    list_elem_t *cursor = nullptr;
    return fileutl_patt_list_matched_cell(patterns, name, &cursor, exact);
}
