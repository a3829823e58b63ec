// File utilities: directory handles, whole-directory reads and tree walks.
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "lib/ks/cred/sysutl.h"
#include "lib/ks/file/fileutl.h"
#include "lib/ks/mem/garray.h"
#include "lib/ks/mem/stg.h"
#include "lib/ks/msg/imsg.h"

// Wraps directory streams in handles, reads a whole directory into an array, and walks trees depth
// first, calling a linked list of visitors on each entry. fileutl_walk_tree supplies the standard
// operations to fileutl_walk_tree_any, which visits the root itself and leaves everything below it
// to the recursive walk_level. Results come back as failure bits joined with OR, while a separate
// stopped flag unwinds all levels at once. Path buffers come from a free list shared by all walks,
// so fileutl_crit must be held while a walk runs.
extern const imsg_msg_table_t _ks_ks_msg_table;

// Held by fileutl_walk_tree_any from start to return, visitor calls included; it protects
// path_list, which has no lock of its own.
vlthread_mutex_t fileutl_crit = VLTHREAD_MUTEX_INITIALIZER;

struct fileutl_dir_t {
    // Names are folded to lower case only when this is 0 and the caller asks for folding.
    // fileutl_opendir sets 1, so handles from it return names unchanged.
    int case_sensitive;
    DIR *stream;
    // Storage for the result of fileutl_readdir, one per handle.
    fileutl_dirent_t entry;
};

namespace {

constexpr int KS_MSG_PATH_ERROR = 5; // "%s: %s\n"
constexpr size_t WALK_BUF = 1025;     // a walk path buffer; built paths hold at most 1023 characters
constexpr size_t WALK_MAX = 1023;
// Negative, so it cannot be confused with the positive errno values that fileutl_readdir_r also
// returns.
constexpr int READDIR_NAME_TOO_LONG = -8;

// Fills e from a system entry: false when the name has 256 bytes or more.
bool fill_entry(const struct dirent64 *d, int fold, int case_sensitive, fileutl_dirent_t *e)
{
    size_t len = strlen(d->d_name);
    // The terminating NUL needs a byte too: a 255-character name fits, one of 256 is refused
    // rather than cut.
    if (len >= sizeof e->d_name) return false;
    e->d_ino = (uint64_t)d->d_ino;
    e->d_namlen = (uint16_t)len;
    e->d_reclen = (uint16_t)(len + 14);
    memcpy(e->d_name, d->d_name, len + 1);
    if (fold && !case_sensitive)
        for (size_t i = 0; i < len; i++) e->d_name[i] = (char)tolower((unsigned char)e->d_name[i]);
    return true;
}

} // namespace

fileutl_dir_t *fileutl_opendir(const char *path)
{
    DIR *s = opendir(path);
    if (s == nullptr) return nullptr;
    auto *d = static_cast<fileutl_dir_t *>(stg_malloc((int)sizeof(fileutl_dir_t)));
    if (d == nullptr) {
        // closedir may change errno, so the allocation's error is kept across it.
        int err = errno;
        closedir(s);
        errno = err;
        return nullptr;
    }
    d->case_sensitive = 1;
    d->stream = s;
    memset(&d->entry, 0, sizeof d->entry);
    return d;
}

// The entry returned lives in the handle and is overwritten by the next call, so a caller that
// keeps a name must copy it. Null means the end or a failed read; only the return value of
// fileutl_readdir_r tells them apart.
fileutl_dirent_t *fileutl_readdir(fileutl_dir_t *dir, int fold_case)
{
    fileutl_dirent_t *r = nullptr;
    fileutl_readdir_r(dir, fold_case, &dir->entry, &r);
    return r;
}

// Returns 0 with *result set for an entry, and 0 with *result null at the end. An errno value or
// READDIR_NAME_TOO_LONG means failure, also with *result null.
int fileutl_readdir_r(fileutl_dir_t *dir, int fold_case, fileutl_dirent_t *entry, fileutl_dirent_t **result)
{
    *result = nullptr;
    // readdir64 returns null both at the end and on error and leaves errno alone at the end, so
    // only a cleared errno separates the two.
    errno = 0;
    struct dirent64 *d = readdir64(dir->stream);
    if (d == nullptr) return errno;
    if (!fill_entry(d, fold_case, dir->case_sensitive, entry)) return READDIR_NAME_TOO_LONG;
    *result = entry;
    return 0;
}

int fileutl_closedir(fileutl_dir_t *dir)
{
    if (closedir(dir->stream) != 0) return 1;
    stg_free(dir);
    return 0;
}

// --- Whole directory ---------------------------------------------------------------

int fileutl_read_whole_dir(const char *path, stg_area_t area, char ***names)
{
    *names = garray_create<char *>(area, 512);
    if (*names == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    fileutl_dir_t *d = fileutl_opendir(path);
    if (d == nullptr) {
        // A heap array the caller would get back empty is not left behind.
        if (area == STG_AREA_HEAP) {
            // Saved because freeing the array could overwrite the reason the open failed.
            int err = errno;
            garray_free(*names);
            *names = nullptr;
            errno = err;
        }
        return -1;
    }
    int count = 0;
    // Kept apart from errno, which closing the directory below may change.
    int err = 0;
    for (;;) {
        // Nothing is filtered here: "." and ".." are stored and counted when the system reports
        // them.
        fileutl_dirent_t *e = fileutl_readdir(d, 0);
        if (e == nullptr) break;
        if (garray_reserve(names, (size_t)count) != 0) {
            err = ENOMEM;
            break;
        }
        // The copy is required, as e points into the handle and the next read replaces it.
        char *copy = stg_area_strdup(area, e->d_name);
        if (copy == nullptr) {
            err = ENOMEM;
            break;
        }
        (*names)[count++] = copy;
    }
    if (fileutl_closedir(d) != 0) return -1;
    if (err != 0) {
        // Out of memory: the names read so far stay, and the caller is told.
        errno = err;
        return -1;
    }
    return count;
}

// --- Tree walks ------------------------------------------------------------------

namespace {

// Each level of a walk takes three buffers and gives them back on return, so sibling directories
// reuse them and the number allocated follows the depth, not the count of directories.
void *path_list = nullptr; // free path buffers; the first word links the next

char *path_take(void)
{
    if (path_list != nullptr) {
        char *b = static_cast<char *>(path_list);
        // The link must be read out before b[0] is cleared, since both occupy the start of the
        // buffer. memcpy avoids accessing the char buffer through a pointer of another type.
        memcpy(&path_list, b, sizeof(void *));
        b[0] = '\0';
        return b;
    }
    char *b = static_cast<char *>(stg_malloc((int)WALK_BUF));
    if (b != nullptr) b[0] = '\0';
    return b;
}

void path_give(char *b)
{
    if (b == nullptr) return;
    // Overwrites the start of the text, so a path must not be used once its buffer is given back.
    memcpy(b, &path_list, sizeof(void *));
    path_list = b;
}

void path_free_all(void)
{
    while (path_list != nullptr) {
        char *b = static_cast<char *>(path_list);
        memcpy(&path_list, b, sizeof(void *));
        stg_free(b);
    }
}

// a + "/" + b (no second "/" after a trailing one) into out: false when it
// would be longer than the walk's buffers.
bool join(char *out, const char *a, const char *b)
{
    size_t la = strlen(a), lb = strlen(b);
    // "/a" and "b" give "/a/b" with total 2 + 1 + 1 = 4; "/" and "b" give "/b" with total 2. An
    // empty a also gets the slash.
    bool slash = la == 0 || a[la - 1] != '/';
    size_t total = la + (slash ? 1 : 0) + lb;
    if (total > WALK_MAX) return false;
    memmove(out, a, la);
    if (slash) out[la++] = '/';
    memcpy(out + la, b, lb + 1);
    return true;
}

void report(int flags, const char *path, int err)
{
    if (!(flags & FILEUTL_WALK_QUIET))
        imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_PATH_ERROR, path, imsg_strerror(err));
}

// A path that does not fit the walk's buffers: reported whole, never cut.
void report_too_long(int flags, const char *a, const char *b)
{
    std::string full = a;
    if (full.empty() || full.back() != '/') full += "/";
    full += b;
    report(flags, full.c_str(), ENAMETOOLONG);
}

// An object with a link count of 0 is not taken for a directory: it is visited like a file and
// never descended into.
bool is_dir(const struct stat64 *st) { return st->st_nlink != 0 && S_ISDIR(st->st_mode); }

// Outcome of calling the visitors of one phase.
struct visit_t {
    // Failure bits of all visitors called so far, joined with OR.
    int fail = 0;
    bool stop = false;
    // Before a directory's contents are read, this prevents both the descent and the second-phase
    // visit; in phase 2 the walk does not look at it.
    bool skip = false;
};

visit_t run_visitors(fileutl_walk_visitor_t *visitors, int phase, bool dir, int flags, const char *path,
                     const char *root, const char *rel, const char *leaf, const struct stat64 *st, int depth)
{
    visit_t v;
    for (fileutl_walk_visitor_t *w = visitors; w != nullptr; w = w->next) {
        // Phase 1 comes before a directory's contents and phase 2 after. Non-directories reach
        // every visitor in phase 1, whatever its flags; directories reach only those that asked
        // with FILEUTL_VISIT_PRE or FILEUTL_VISIT_POST.
        bool call = phase == 1 ? (!dir || (w->flags & FILEUTL_VISIT_PRE)) : (w->flags & FILEUTL_VISIT_POST) != 0;
        if (!call) continue;
        int r = w->callback(w->data, path, root, rel, leaf, st, phase, depth);
        // The low two bits are kept out of the failure bits: a return of 7 leaves 7 & ~3 = 4.
        int fail = r & ~3;
        v.fail |= fail;
        if (r & FILEUTL_VISIT_STOP) {
            v.stop = true;
            return v;
        }
        // Tests this visitor's own result for exactly FILEUTL_WALK_FAILED; other failure bits are
        // recorded without ending the walk.
        if ((flags & FILEUTL_WALK_STOP_ON_ERROR) && fail == FILEUTL_WALK_FAILED) {
            v.stop = true;
            return v;
        }
        // Ends the list as well, so visitors further along are not called for this entry in this
        // phase.
        if (r & FILEUTL_VISIT_SKIP) {
            v.skip = true;
            return v;
        }
    }
    return v;
}

int walk_level(const char *root, const char *rel, fileutl_walk_visitor_t *visitors, const fileutl_walk_ops_t *ops,
               int flags, int depth, bool *stopped);

} // namespace

int fileutl_walk_tree(const char *root, fileutl_walk_visitor_t *visitors, int flags)
{
    // The initialisers are positional and must stay in the order of the fields of
    // fileutl_walk_ops_t.
    static const fileutl_walk_ops_t ops = {fileutl_stat, fileutl_opendir, fileutl_readdir_r, fileutl_closedir};
    return fileutl_walk_tree_any(root, visitors, &ops, flags);
}

int fileutl_walk_tree_any(const char *root, fileutl_walk_visitor_t *visitors, const fileutl_walk_ops_t *ops,
                          int flags)
{
    vlthread_locked held(&fileutl_crit);
    int result = 0;
    char rootbuf[WALK_BUF];
    if (strlen(root) > WALK_MAX) {
        report(flags, root, ENAMETOOLONG);
        return FILEUTL_WALK_FAILED;
    }
    strcpy(rootbuf, root);
    sysutl_nfs_flush(rootbuf);
    struct stat64 st;
    memset(&st, 0, sizeof st);
    // Either flag follows a link given as the root; links found below it are followed only with
    // FILEUTL_WALK_FOLLOW_ALL.
    int follow = (flags & (FILEUTL_WALK_FOLLOW_ROOT | FILEUTL_WALK_FOLLOW_ALL)) != 0;
    if (ops->stat(rootbuf, follow, &st) != 0) {
        report(flags, rootbuf, errno);
        return FILEUTL_WALK_FAILED;
    }
    bool dir = is_dir(&st);
    visit_t v = run_visitors(visitors, 1, dir, flags, rootbuf, root, nullptr, nullptr, &st, 0);
    result |= v.fail;
    if (v.stop || v.skip) {
        return result;
    }
    if (dir && (flags & FILEUTL_WALK_DESCEND)) {
        bool stopped = false;
        int r = walk_level(rootbuf, nullptr, visitors, ops, flags, 1, &stopped);
        // All levels have returned their buffers by now, even after a stop, so this empties the
        // list while the lock is still held.
        path_free_all();
        result |= r;
        if (stopped || ((flags & FILEUTL_WALK_STOP_ON_ERROR) && r == FILEUTL_WALK_FAILED)) {
            return result;
        }
    }
    // Runs even without FILEUTL_WALK_DESCEND, so a post visitor sees a root directory that was not
    // entered.
    if (dir) {
        v = run_visitors(visitors, 2, dir, flags, rootbuf, root, nullptr, nullptr, &st, 0);
        result |= v.fail;
    }
    return result;
}

// Takes no lock although it uses the shared buffer list, so the caller must already hold
// fileutl_crit, as is the case inside a visitor called by fileutl_walk_tree_any. Buffers stay on
// the list for the outer walk to free.
int fileutl_walk_recurse(const char *root, const char *rel, fileutl_walk_visitor_t *visitors,
                         const fileutl_walk_ops_t *ops, int flags, int depth)
{
    bool stopped = false;
    return walk_level(root, rel, visitors, ops, flags, depth, &stopped);
}

namespace {

// One directory level; *stopped is set when a visitor ended the whole walk.
int walk_level(const char *root, const char *rel, fileutl_walk_visitor_t *visitors, const fileutl_walk_ops_t *ops,
               int flags, int depth, bool *stopped)
{
    // With root "/r", rel "a" and an entry "b", dirpath is "/r/a", full is "/r/a/b" and next_rel
    // is "a/b". The level below receives next_rel as its rel.
    char *dirpath = path_take();
    char *full = path_take();
    char *next_rel = path_take();
    // Every exit after the takes must call this; path_give ignores null, so a partly failed set is
    // handled too.
    auto give_back = [&] {
        path_give(dirpath);
        path_give(full);
        path_give(next_rel);
    };
    if (dirpath == nullptr || full == nullptr || next_rel == nullptr) {
        give_back();
        return FILEUTL_WALK_FAILED;
    }
    if (rel == nullptr) {
        strcpy(dirpath, root);
    } else if (!join(dirpath, root, rel)) {
        report_too_long(flags, root, rel);
        give_back();
        return FILEUTL_WALK_FAILED;
    }
    fileutl_dir_t *d = ops->opendir(dirpath);
    if (d == nullptr) {
        report(flags, dirpath, errno);
        give_back();
        return FILEUTL_WALK_FAILED;
    }
    int result = 0;
    // Local to the level, so that name stays valid through the sub-walk and can be passed to the
    // phase 2 visitors.
    fileutl_dirent_t entry;
    for (;;) {
        fileutl_dirent_t *e = nullptr;
        if (ops->readdir_r(d, 1, &entry, &e) != 0 || e == nullptr) break;
        const char *name = e->d_name;
        // Descending into these would walk the same directory again or leave the tree.
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        // The relative directory is never longer than the full path, so one test covers both.
        if (!join(full, dirpath, name) || (rel != nullptr && !join(next_rel, rel, name))) {
            report_too_long(flags, dirpath, name);
            result |= FILEUTL_WALK_FAILED;
            continue;
        }
        // Directly under the root the relative path is the bare name; join would need a rel and
        // would add a slash.
        if (rel == nullptr) strcpy(next_rel, name);
        struct stat64 st;
        memset(&st, 0, sizeof st);
        if (ops->stat(full, (flags & FILEUTL_WALK_FOLLOW_ALL) != 0, &st) != 0) {
            report(flags, full, errno);
            result |= FILEUTL_WALK_FAILED;
            continue;
        }
        bool dir = is_dir(&st);
        visit_t v = run_visitors(visitors, 1, dir, flags, full, root, rel, name, &st, depth);
        result |= v.fail;
        if (v.stop) {
            *stopped = true;
            break;
        }
        if (v.skip) continue;
        if (dir) {
            // This level's directory stays open meanwhile, so a walk holds one open handle per
            // level.
            int r = walk_level(root, next_rel, visitors, ops, flags, depth + 1, stopped);
            result |= r;
            // Setting *stopped here makes each level above break too, skipping the phase 2 visits
            // of all enclosing directories.
            if (*stopped || ((flags & FILEUTL_WALK_STOP_ON_ERROR) && r == FILEUTL_WALK_FAILED)) {
                *stopped = true;
                break;
            }
            // The sub-walk used the buffers of its own level; ours still hold this entry.
            v = run_visitors(visitors, 2, dir, flags, full, root, rel, name, &st, depth);
            result |= v.fail;
            if (v.stop) {
                *stopped = true;
                break;
            }
        }
    }
    // Stops leave the loop by break, not return, so that the handle and the buffers are released
    // here.
    ops->closedir(d);
    give_back();
    return result;
}

} // namespace
