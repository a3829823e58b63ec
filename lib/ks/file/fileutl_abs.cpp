// Absolute paths and mount points.
//
// The kernel keeps the physical path of every directory, and realpath(3)
// reads it component by component, so a directory's path is resolved there
// instead of walking up through ".." and matching inode numbers: the walk
// gives wrong names for bind mounts of the same file system (readdir shows
// the covered directory's inode). Links at the end of a name are followed
// here, counted, so the 20-link limit holds.
#include "lib/ks/file/fileutl_paths.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "lib/ks/file/fileutl.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/ks_product.h"

// Turns names into absolute paths and matches those paths against the mount table. Names go
// through fileutl_abspn, which follows a final link itself and leaves each directory to dir_abspn;
// the working-directory calls use dir_abspn too. The mount queries take the absolute path to
// fileutl_longest_mount and read the entry it copies out. Failures come back as -1 with errno,
// except in the yes/no queries, which answer 0. The automount prefix is the one piece of state
// kept between calls, loaded once under a lock.
extern const imsg_msg_table_t _ks_ks_msg_table;

vlthread_mutex_t fileutl_autoprefix_crit = VLTHREAD_MUTEX_INITIALIZER;

namespace {

constexpr int KS_MSG_OPERATION_PATH = 3; // "Operation %s, %s: %s\n"
constexpr int KS_MSG_UNABLE_TO_OPEN = 4; // "Unable to open %s: %s\n"
constexpr int KS_MSG_PATH_ERROR = 5;     // "%s: %s\n"

constexpr size_t WORK_PATH_MAX = 2048; // directory working path
constexpr size_t ENTRY_PATH_MAX = 1024;
constexpr size_t NAME_MAX_LEN = 1024;  // the name fileutl_abspn resolves
constexpr int MAX_LINKS = 20;

char automount_prefix[1025];
std::atomic<int> have_automount_prefix{0};

// Takes the error as an argument and sets errno again last, because printing the message may
// change it.
void operation_failed(const char *op, const char *path, int err)
{
    imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_OPERATION_PATH, op, path, imsg_strerror(err));
    errno = err;
}

// Copies text into out: 0, or -1 with ENAMETOOLONG.
int put(const std::string &text, char *out, size_t size)
{
    if (text.size() >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(out, text.c_str(), text.size() + 1);
    return 0;
}

// holds: mount point m holds the absolute path a.
bool holds(const char *m, const char *a)
{
    if (strcmp(m, "/") == 0) return strcmp(a, "/") == 0;
    const size_t n = strlen(m);
    return n > 0 && strncmp(a, m, n) == 0 && (a[n] == '\0' || a[n] == '/');
}

} // namespace

int dir_abspn(const char *dir, char *out, size_t size)
{
    if (strlen(dir) >= WORK_PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    struct stat64 st;
    if (stat64(dir, &st) != 0) {
        operation_failed("stat", dir, errno);
        return -1;
    }
    // realpath also accepts plain files, so the directory test has to be made separately.
    if (!S_ISDIR(st.st_mode)) {
        imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_PATH_ERROR, dir, imsg_strerror(ENOTDIR));
        errno = ENOTDIR;
        return -1;
    }
    char buf[PATH_MAX];
    if (realpath(dir, buf) == nullptr) {
        operation_failed("realpath", dir, errno);
        return -1;
    }
    // Reports a short buffer as ERANGE, the errno getcwd uses for the same case; out is left
    // untouched.
    if (strlen(buf) >= size) {
        errno = ERANGE;
        return -1;
    }
    strcpy(out, buf);
    return 0;
}

// Finds the entry of dir that is obj and prepends "/name" to a path built from right to left in
// out. With *pos 10 and the name "abc", *pos becomes 6, the slash goes to out[6] and the name to 7
// through 9. No NUL is written, so the caller must have ended the text already. *pos moves only on
// success; no match gives ENOENT.
int lookup_obj_by_readdir(const char *dir, const struct stat64 *obj, char *out, int *pos, int use_lstat)
{
    fileutl_dir_t *d = fileutl_opendir(dir);
    if (d == nullptr) {
        operation_failed("fileutl_opendir", dir, errno);
        return -1;
    }
    int stat_err = 0;
    std::string stat_path;
    int rc = -1;
    int err = 0;
    for (;;) {
        fileutl_dirent_t entry, *e = nullptr;
        const int r = fileutl_readdir_r(d, 0, &entry, &e);
        if (r != 0 && r != -8) {
            operation_failed("readdir", dir, r);
            err = r;
            break;
        }
        if (r == -8) continue; // a name too long to be ours
        if (e == nullptr) break;
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        bool same;
        if (!use_lstat) {
            // Compares inode numbers alone, which are unique only within one file system; the
            // lstat branch below compares the device as well.
            same = e->d_ino == (uint64_t)obj->st_ino;
        } else {
            std::string p = std::string(dir) + "/" + e->d_name;
            if (p.size() >= ENTRY_PATH_MAX) {
                err = ENAMETOOLONG;
                break;
            }
            struct stat64 st;
            if (lstat64(p.c_str(), &st) != 0) {
                // An entry that cannot be examined does not end the search. The first such error
                // is kept and reported only if no later entry matches.
                if (stat_err == 0) {
                    stat_err = errno;
                    stat_path = p;
                }
                continue;
            }
            same = st.st_dev == obj->st_dev && st.st_ino == obj->st_ino;
        }
        if (!same) continue;
        const int n = (int)strlen(e->d_name);
        // Checked before anything is written, so a name that does not fit leaves both out and *pos
        // as they were.
        if (*pos - (n + 1) < 0) {
            err = ERANGE;
            break;
        }
        *pos -= n + 1;
        out[*pos] = '/';
        memcpy(out + *pos + 1, e->d_name, (size_t)n);
        rc = 0;
        break;
    }
    fileutl_closedir(d);
    if (rc == 0) return 0;
    if (err == 0 && stat_err != 0) {
        operation_failed("stat", stat_path.c_str(), stat_err);
        return -1;
    }
    errno = err != 0 ? err : ENOENT;
    return -1;
}

// Each pass of the loop either finishes or replaces n with the target of a link and looks again.
// For a link /a/l with the text ../b/f, n becomes "/a/../b/f"; the next pass resolves its
// directory to "/b" and returns "/b/f". If the target does not exist, the joined name is returned
// with its dots still in it.
int fileutl_abspn(const char *name, char *out, size_t size)
{
    if (strlen(name) >= NAME_MAX_LEN) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::string n = name;
    int links = 0;
    for (;;) {
        struct stat64 st;
        if (lstat64(n.c_str(), &st) != 0) {
            // Not there: only made absolute.
            if (n[0] == '/') return put(n, out, size);
            char cwd[1024];
            if (fileutl_getcwd(cwd, sizeof cwd) != 0) return -1;
            std::string joined = strcmp(cwd, "/") == 0 ? "/" + n : std::string(cwd) + "/" + n;
            if (joined.size() >= sizeof cwd) {
                errno = ENAMETOOLONG;
                return -1;
            }
            return put(joined, out, size);
        }
        if (S_ISDIR(st.st_mode)) {
            // Cleared so that a failure which sets no errno can be told apart; that case alone is
            // tried a second time.
            errno = 0;
            int r = dir_abspn(n.c_str(), out, size);
            if (r != 0 && errno == 0) r = dir_abspn(n.c_str(), out, size);
            return r;
        }
        const bool link = S_ISLNK(st.st_mode);
        std::string leaf;
        if (link) {
            // Twenty links are followed and the next one fails, which also ends a cycle. Links
            // inside the directory part are resolved by realpath and not counted here.
            if (links == MAX_LINKS) {
                errno = ELOOP;
                return -1;
            }
            links++;
            char text[NAME_MAX_LEN + 2];
            // Asks for one byte more than the limit, so a result of 1025 reveals a text that is
            // too long instead of cutting it silently. The array has one further byte for the NUL,
            // which readlink does not write.
            const ssize_t k = readlink(n.c_str(), text, NAME_MAX_LEN + 1);
            if (k < 0) {
                operation_failed("readlink", n.c_str(), errno);
                return -1;
            }
            if (k > (ssize_t)NAME_MAX_LEN) {
                errno = ENAMETOOLONG;
                return -1;
            }
            text[k] = '\0';
            if (text[0] == '/') {
                n = text;
                continue;
            }
            leaf = text;
        }
        const size_t slash = n.rfind('/');
        if (!link) leaf = slash == std::string::npos ? n : n.substr(slash + 1);
        // The slash stays on the directory part, so "/f" gives "/" and not an empty name.
        const std::string dir = slash == std::string::npos ? std::string(".") : n.substr(0, slash + 1);
        char resolved[1024];
        if (dir_abspn(dir.c_str(), resolved, sizeof resolved) != 0) return -1;
        // A resolved "/" is dropped before joining, otherwise the result would start with "//".
        n = (strcmp(resolved, "/") == 0 ? std::string() : std::string(resolved)) + "/" + leaf;
        if (n.size() >= NAME_MAX_LEN + 1) {
            errno = ENAMETOOLONG;
            return -1;
        }
        if (!link) return put(n, out, size);
    }
}

int fileutl_getcwd(char *out, size_t size)
{
    if (getcwd(out, size) != nullptr) return 0;
    return dir_abspn(".", out, size);
}

// The flag is tested again under the lock so that one thread loads the text. Without a readable
// file the prefix is "/tmp_mnt"; an empty file gives an empty prefix.
const char *fileutl_automount_prefix(void)
{
    if (!have_automount_prefix.load(std::memory_order_acquire)) {
        vlthread_locked held(&fileutl_autoprefix_crit);
        if (!have_automount_prefix.load(std::memory_order_relaxed)) {
            char path[KS_PRODUCT_DIR_SIZE];
            ks_host_config_dir(path, "automount_prefix");
            FILE *f = fopen(path, "re");
            if (f == nullptr) {
                strcpy(automount_prefix, "/tmp_mnt");
            } else {
                if (fgets(automount_prefix, 1025, f) == nullptr) automount_prefix[0] = '\0';
                const size_t n = strlen(automount_prefix);
                if (n > 0 && automount_prefix[n - 1] == '\n') automount_prefix[n - 1] = '\0';
                fclose(f);
            }
            // Stored after the text is complete; the release pairs with the acquire load above, so
            // a reader that sees 1 also sees the whole prefix.
            have_automount_prefix.store(1, std::memory_order_release);
        }
    }
    return automount_prefix;
}

// With the prefix "/tmp_mnt", "/tmp_mnt/home/u" becomes "/home/u", while "/tmp_mnt2" stays as it
// is. An empty prefix removes nothing.
int fileutl_getcwd_noauto(char *out, size_t size)
{
    const char *prefix = fileutl_automount_prefix();
    if (dir_abspn(".", out, size) != 0) return -1;
    const size_t n = strlen(prefix);
    if (n > 0 && strncmp(out, prefix, n) == 0 && (out[n] == '\0' || out[n] == '/')) {
        if (out[n] == '\0')
            strcpy(out, "/"); // the prefix itself: the root, never an empty name
        else
            memmove(out, out + n, strlen(out + n) + 1);
    }
    return 0;
}

// Compares whole elements between commas, so "soft" is not found in "softerr,rw", where a
// substring search would find it. NULL or empty opts give 0.
int fileutl_has_whole_option(const char *opts, const char *option)
{
    const size_t n = strlen(option);
    for (const char *p = opts; p != nullptr && *p != '\0';) {
        const char *comma = strchr(p, ',');
        const size_t len = comma != nullptr ? (size_t)(comma - p) : strlen(p);
        if (len == n && strncmp(p, option, n) == 0) return 1;
        p = comma != nullptr ? comma + 1 : nullptr;
    }
    return 0;
}

int fileutl_longest_mount(const char *abs_path, fileutl_mount_info_t *info)
{
    fileutl_mnt_handle_t *h = fileutl_setmntent();
    if (h == nullptr) {
        // Callers print errno after -1, so it must not be 0.
        if (errno == 0) errno = ENOENT;
        return -1;
    }
    size_t best = 0;
    bool found = false;
    fileutl_mntent_t *e;
    while ((e = fileutl_getmntent(h)) != nullptr) {
        if (!holds(e->mnt_dir, abs_path)) continue;
        const size_t n = strlen(e->mnt_dir);
        // Equal lengths do not skip: two mount points of the same length that hold one path are
        // the same directory, and the later table entry wins.
        if (found && n < best) continue;
        found = true;
        best = n;
        // The texts are copied while the handle is open, since they belong to the cache. When
        // nothing matches, info is left unset and 0 is returned.
        info->special = e->mnt_special;
        info->dir = e->mnt_dir;
        info->type = e->mnt_type;
        info->opts = e->mnt_opts;
    }
    fileutl_endmntent(h);
    return found ? 1 : 0;
}

int fileutl_mount_pname(const char *name, char *out, size_t size)
{
    char abs[1024];
    if (fileutl_abspn(name, abs, sizeof abs) != 0) return -1;
    fileutl_mount_info_t m;
    const int r = fileutl_longest_mount(abs, &m);
    if (r < 0) {
        imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_UNABLE_TO_OPEN, "mount table", imsg_strerror(errno));
        return -1;
    }
    // No match means that only the root can hold the path, as a "/" entry matches nothing but "/"
    // itself.
    return put(r == 1 ? m.dir : std::string("/"), out, size);
}

// Compares text only: path must be spelled as in the table, so "/home/" does not match "/home". An
// unreadable table also answers 0.
int fileutl_is_mount_point(const char *path)
{
    fileutl_mnt_handle_t *h = fileutl_setmntent();
    if (h == nullptr) return 0;
    int found = 0;
    fileutl_mntent_t *e;
    while (found == 0 && (e = fileutl_getmntent(h)) != nullptr) found = strcmp(e->mnt_dir, path) == 0;
    fileutl_endmntent(h);
    return found;
}

int fileutl_is_softmnt(const char *name)
{
    char abs[1024];
    if (fileutl_abspn(name, abs, sizeof abs) != 0) return 0;
    fileutl_mount_info_t m;
    const int r = fileutl_longest_mount(abs, &m);
    if (r < 0) {
        imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_UNABLE_TO_OPEN, "mount table", imsg_strerror(errno));
        return 0;
    }
    // Needs both a ":" in the mounted resource, as in host:path, and the whole option "soft".
    return r == 1 && m.special.find(':') != std::string::npos &&
                   fileutl_has_whole_option(m.opts.c_str(), "soft")
               ? 1
               : 0;
}
