// Path names as text, unique names, temporary files and directories.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "lib/ks/file/fileutl.h"
#include "lib/ks/mem/stg.h"
#include "lib/ks/mem/strutl.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/date.h"
#include "lib/ks/proc/evutl.h"
#include "lib/ks/proc/pfm.h"

extern const imsg_msg_table_t _ks_ks_msg_table;

// Guards the choice of the process temporary directory and both name counters.
vlthread_mutex_t fileutl_name_crit = VLTHREAD_MUTEX_INITIALIZER;

namespace {

constexpr size_t PN_SIZE = 1024;
// Room kept after a temporary directory for the entry name the makers append.
constexpr size_t TMP_ENTRY_ROOM = 15;
constexpr int KS_MSG_BAD_UNIQUE_CONTROL = 26;

// Length of the character at s (1 for a plain byte, 0 at the NUL). The byte
// of a multibyte character is never taken for "/" or ".".
inline int pn_clen(const char *s)
{
    if (*s == '\0') return 0;
    if (MB_CUR_MAX == 1) return 1;
    int n = strutl_mblen(s, MB_CUR_MAX);
    // An invalid byte counts as one character, so loops that step by this length still move on.
    return n > 0 ? n : 1;
}

// Copies n bytes of src and a NUL into dst of size bytes: false when they do not fit.
bool put(char *dst, size_t size, const char *src, size_t n)
{
    // A size of 0 fails here too. memmove lets src lie in dst itself.
    if (n + 1 > size) return false;
    memmove(dst, src, n);
    dst[n] = '\0';
    return true;
}

bool put(char *dst, size_t size, const std::string &s) { return put(dst, size, s.data(), s.size()); }

// Length of name without its trailing run of "/"; a name made only of "/" keeps it.
size_t end_without_trailing_seps(const char *name)
{
    size_t len = strlen(name);
    size_t e = len;
    while (e > 0 && name[e - 1] == '/') e--;
    // "a//" gives 1, "//" gives 2 and "" gives 0.
    return e == 0 ? len : e;
}

std::string strip_trailing(const char *name) { return std::string(name, end_without_trailing_seps(name)); }

} // namespace

// --- Text operations ------------------------------------------------------------

char *fileutl_find_pname_sep_left(const char *name)
{
    for (const char *p = name; *p != '\0'; p += pn_clen(p))
        if (*p == '/') return const_cast<char *>(p);
    return nullptr;
}

// Walks from the start instead of looking at the last byte, which could be the tail of a multibyte
// character.
char *fileutl_match_trailing_sep(const char *name)
{
    const char *last = nullptr;
    for (const char *p = name; *p != '\0'; p += pn_clen(p)) last = p;
    return last != nullptr && *last == '/' ? const_cast<char *>(last) : nullptr;
}

int fileutl_ends_with_slash_dot(const char *name, int len)
{
    size_t n = len < 0 ? strlen(name) : (size_t)len;
    return n > 2 && name[n - 1] == '.' && name[n - 2] == '/' ? 1 : 0;
}

int fileutl_strip_pname_sep(char *name)
{
    name[end_without_trailing_seps(name)] = '\0';
    return 0;
}

// "/a//b/" gives "/a" and "b", "/a" gives "/" and "a", and "a" gives "" and "a". If only the leaf
// does not fit, dir has already been written when 1 is returned.
int fileutl_strip_leaf(const char *name, size_t dir_size, char *dir, size_t leaf_size, char *leaf)
{
    // One forward pass over whole characters: the last run of non-separators
    // is the leaf, the separator run before it ends the directory.
    long leaf_start = -1, leaf_end = -1, dir_end = -1, run_start = -1;
    bool any_sep = false;
    bool prev_sep = true;
    for (const char *p = name; *p != '\0';) {
        int n = pn_clen(p);
        long pos = p - name;
        if (*p == '/') {
            // Marks only the start of a run, so the directory of "a//b" is "a". A run at offset 0
            // is marked apart, because prev_sep is already true there.
            if (!prev_sep) run_start = pos;
            else if (pos == 0) run_start = 0;
            any_sep = true;
            prev_sep = true;
        } else {
            if (prev_sep) {
                leaf_start = pos;
                dir_end = any_sep ? run_start : -1;
            }
            leaf_end = pos + n;
            prev_sep = false;
        }
        p += n;
    }
    const char *d = "";
    size_t dlen = 0;
    const char *l = "";
    size_t llen = 0;
    if (leaf_start < 0) {
        // Empty, or made only of separators.
        if (name[0] == '/') d = "/", dlen = 1;
    } else {
        l = name + leaf_start;
        llen = (size_t)(leaf_end - leaf_start);
        if (dir_end == 0) d = "/", dlen = 1;
        else if (dir_end > 0) d = name, dlen = (size_t)dir_end;
    }
    if (!put(dir, dir_size, d, dlen) || !put(leaf, leaf_size, l, llen)) {
        errno = ENAMETOOLONG;
        return 1;
    }
    return 0;
}

int fileutl_strip_suffix(const char *name, size_t base_size, char *base, size_t suffix_size, char *suffix)
{
    size_t end = end_without_trailing_seps(name);
    long last_dot = -1, last_sep = -1;
    for (const char *p = name; (size_t)(p - name) < end && *p != '\0'; p += pn_clen(p)) {
        if (*p == '/') last_sep = p - name;
        else if (*p == '.') last_dot = p - name;
    }
    size_t blen = end;
    const char *s = "";
    size_t slen = 0;
    // A dot before the last separator belongs to a directory: "d.x/f" has no suffix. "a/b.tar.gz"
    // splits into "a/b.tar" and ".gz", and ".rc" into "" and ".rc".
    if (last_dot >= 0 && last_dot > last_sep) {
        blen = (size_t)last_dot;
        s = name + last_dot;
        slen = end - (size_t)last_dot;
    }
    if (!put(base, base_size, name, blen) || !put(suffix, suffix_size, s, slen)) {
        errno = ENAMETOOLONG;
        return 1;
    }
    return 0;
}

// The host ends at the first ":" only if no "/" comes before it: "h:/p" gives "h" and "/p", while
// "/a:b" and ":x" go whole to path with an empty host.
int fileutl_strip_hostname(const char *text, size_t host_size, char *host, size_t path_size, char *path)
{
    const char *colon = nullptr;
    for (const char *p = text; *p != '\0'; p += pn_clen(p)) {
        if (*p == '/') break;
        if (*p == ':') {
            colon = p;
            break;
        }
    }
    bool ok;
    if (colon != nullptr && colon != text)
        ok = put(host, host_size, text, (size_t)(colon - text)) && put(path, path_size, colon + 1, strlen(colon + 1));
    else
        ok = put(host, host_size, "", 0) && put(path, path_size, text, strlen(text));
    if (!ok) {
        errno = ENAMETOOLONG;
        return 1;
    }
    return 0;
}

// The first character is dropped unchecked, so name must be absolute: "/a/b" gives "/" and "a/b".
// A buffer that is too small is a failed assertion, not a returned error.
void fileutl_root_split(const char *name, char *root, size_t root_size, char *rest, size_t rest_size)
{
    size_t path_len = strlen(name);
    if (!(root_size >= 1 + 1)) pfm_assert_fail("root_path_size >= 1 + 1", __FILE__, __LINE__);
    if (!(rest_size >= (path_len - 1) + 1))
        pfm_assert_fail("rel_path_size >= (path_len - 1) + 1", __FILE__, __LINE__);
    strcpy(root, "/");
    strcpy(rest, path_len > 0 ? name + 1 : "");
}

int fileutl_pname_equal(const char *a, const char *b) { return strcmp(a, b) == 0 ? 1 : 0; }

// "/a/b" covers "/a/b" and "/a/b/c" but not "/a/bc". dir must come without a trailing separator:
// "/a/" does not cover "/a/b".
int fileutl_pname_equal_or_parent(const char *dir, const char *name)
{
    size_t n = strlen(dir);
    if (strncmp(dir, name, n) != 0) return 0;
    return name[n] == '\0' || name[n] == '/' ? 1 : 0;
}

// Gives the index of the first match, which need not be the longest one, so the order of dirs
// matters.
int fileutl_pname_scoped_by_list(const char *const *dirs, int count, const char *name)
{
    for (int i = 0; i < count; i++)
        if (fileutl_pname_equal_or_parent(dirs[i], name)) return i;
    return -1;
}

// Returns the part of name after prefix as a pointer into name, or null. Separator runs of
// different length match: "/a" in "/a//b" gives "b". An empty prefix matches an absolute name,
// giving "x" for "/x", but not a relative one such as "x"; fileutl_make_rel_pn relies on this for
// the root.
const char *is_pn_prefix(const char *prefix, const char *name)
{
    const char *p = prefix;
    const char *n = name;
    bool at_boundary = false; // the prefix's last step was a separator run
    for (;;) {
        if (*p == '\0') {
            if (*n == '\0') return n;
            if (*n == '/') {
                while (*n == '/') n++;
                return n;
            }
            // Without a boundary the match ended inside a component, as "/a" does in "/ab".
            return at_boundary ? n : nullptr;
        }
        if (*n == '\0') {
            while (*p == '/') p++;
            return *p == '\0' ? n : nullptr;
        }
        if (*p == '/' && *n == '/') {
            while (*p == '/') p++;
            while (*n == '/') n++;
            at_boundary = true;
            continue;
        }
        int lp = pn_clen(p), ln = pn_clen(n);
        if (lp != ln || memcmp(p, n, (size_t)lp) != 0) return nullptr;
        p += lp;
        n += ln;
        at_boundary = false;
    }
}

// Works on the text alone and does not look at symbolic links. "/a/./b/../c" becomes "/a/c". A
// ".." stays when no component with a separator before it can be removed, as in "/.." or "a/.."; a
// leading "./" is also kept.
char *fileutl_remove_embedded_dots(const char *name, char *out, size_t size)
{
    std::string r;
    const char *p = name;
    while (*p != '\0') {
        if (*p == '/') {
            if (p[1] == '.' && (p[2] == '/' || p[2] == '\0')) {
                p += 2; // "/." dropped
                continue;
            }
            if (p[1] == '.' && p[2] == '.' && (p[3] == '/' || p[3] == '\0')) {
                size_t slash = r.rfind('/');
                if (slash != std::string::npos) {
                    std::string comp = r.substr(slash + 1);
                    if (!comp.empty() && comp != "..") {
                        // The component goes with its separator; the "/" after ".." brings the
                        // next one.
                        r.erase(slash);
                        p += 3;
                        continue;
                    }
                }
                r.append(p, 3);
                p += 3;
                continue;
            }
            r.push_back('/');
            p++;
            continue;
        }
        int n = pn_clen(p);
        r.append(p, (size_t)n);
        p += n;
    }
    // Everything was folded away, as with "/."; an empty name also ends as "/".
    if (r.empty()) r.push_back('/');
    return put(out, size, r) ? out : nullptr;
}

// Writes name relative to dir, climbing at most max_dotdot levels: "/a/b/c" from "/a/d" gives
// "../b/c". Whatever cannot be expressed so, or does not fit, ends in the fallback, which copies
// name itself, so the result is not null.
char *fileutl_make_rel_pn(char *out, size_t size, const char *name, const char *dir, int dot, int strip,
                          int max_dotdot)
{
    auto fallback = [&]() -> char * {
        strutl_cpy_buf(out, strip ? strip_trailing(name).c_str() : name, size);
        return out;
    };
    std::string n = strip_trailing(name);
    std::string d0 = strip_trailing(dir);
    if (n.size() > PN_SIZE - 1 || d0.size() > PN_SIZE - 1) return fallback();
    char folded[PN_SIZE];
    if (fileutl_remove_embedded_dots(d0.c_str(), folded, sizeof folded) == nullptr) return fallback();
    std::string d = folded;
    // An empty string stands for the root, so the loop below finds no separator there and stops
    // instead of adding a ".." above it.
    if (d == "/") d.clear();

    const char *rest = is_pn_prefix(d.c_str(), n.c_str());
    if (rest != nullptr) {
        if (*rest != '\0') return put(out, size, rest, strlen(rest)) ? out : fallback();
        if (dot) return put(out, size, ".", 1) ? out : fallback();
        return fallback();
    }
    std::string result;
    for (int i = 1; i <= max_dotdot; i++) {
        size_t slash = d.rfind('/');
        if (slash == std::string::npos) return fallback();
        d.erase(slash);
        while (!d.empty() && d.back() == '/') d.pop_back();
        result += i == 1 ? ".." : "/..";
        rest = is_pn_prefix(d.c_str(), n.c_str());
        if (rest != nullptr) {
            if (*rest != '\0') {
                result += "/";
                result += rest;
            }
            return put(out, size, result) ? out : fallback();
        }
        if (result.size() + 1 > size) return fallback();
    }
    return fallback();
}

// An absolute name is copied as it stands, dots included. A relative one is applied to base
// component by component: "../c" on "/a/b" gives "/a/c". The intermediate results must fit in size
// too, not just the last.
char *fileutl_make_abs_pn(char *out, size_t size, const char *name, const char *base)
{
    if (name[0] == '/') return put(out, size, name, strlen(name)) ? out : nullptr;
    if (base == nullptr) return nullptr;
    std::string r = base;
    bool absolute = !r.empty() && r[0] == '/';
    if (r.size() + 1 > size) return nullptr;
    const char *p = name;
    while (*p != '\0') {
        const char *sep = fileutl_find_pname_sep_left(p);
        size_t len = sep != nullptr ? (size_t)(sep - p) : strlen(p);
        std::string comp(p, len);
        p += len;
        while (*p == '/') p++;
        if (comp.empty() || comp == ".") continue;
        if (comp == "..") {
            // A trailing separator of the base is not a component of its own.
            while (r.size() > 1 && r.back() == '/') r.pop_back();
            // ".." at "/" stays at "/", while a relative base with no separator left has nothing
            // to climb to and gives null.
            size_t slash = r.rfind('/');
            if (slash == std::string::npos) return nullptr;
            if (absolute && slash == 0) r.erase(1);
            else r.erase(slash);
            continue;
        }
        if (r.empty() || r.back() != '/') r.push_back('/');
        r += comp;
        if (r.size() + 1 > size) return nullptr;
    }
    return put(out, size, r) ? out : nullptr;
}

// --- Names not yet in use -----------------------------------------------------------

int fileutl_make_unique_pn(const char *base, const char *suffix, int control, size_t size, char *out)
{
    // Only builds a name; nothing is created. Control 0 appends a date and time token without
    // testing for the file. Control 1 tests the plain name first, then ".1" up to ".998", and
    // fails when all are taken.
    std::string cand = base;
    if (suffix != nullptr) cand += suffix;
    if (cand.size() > PN_SIZE - 1) return 1;
    if (control == 0) {
        char *token = date_fmt_token_general(date_wall_seconds(), DATE_TOKEN_DATE_TIME, DATE_STYLE_DEFAULT, 0, 0);
        if (token == nullptr) return 1;
        cand += ".";
        cand += token;
        free(token);
        if (cand.size() > PN_SIZE - 1) return 1;
    } else if (control == 1) {
        std::string stem = cand;
        int n = 1;
        while (access(cand.c_str(), F_OK) == 0) {
            if (n > 998) return 1;
            cand = stem + "." + std::to_string(n++);
            if (cand.size() > PN_SIZE - 1) return 1;
        }
    } else {
        imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_BAD_UNIQUE_CONTROL, control);
        return 1;
    }
    return put(out, size, cand) ? 0 : 1;
}

// --- Temporary files and directories ---------------------------------------------

namespace {

char *tmp_process_dir = nullptr; // chosen once, never changed
size_t tmp_process_dir_len = 0;
// A negative counter has not been seeded yet.
int tmp_file_counter = -1;
int tmp_dir_counter = -1;

bool tmp_usable(const char *dir, size_t limit)
{
    // Null and empty names fail here, so makers may pass their argument unchecked.
    return dir != nullptr && dir[0] != '\0' && strlen(dir) + TMP_ENTRY_ROOM < limit && access(dir, W_OK) == 0;
}

// The process temporary directory, chosen on first use.
void tmp_choose_process_dir(void)
{
    // The acquire load pairs with the release store below: a thread that sees the pointer also
    // sees the text behind it. The second test under the mutex keeps two first callers from both
    // choosing.
    if (__atomic_load_n(&tmp_process_dir, __ATOMIC_ACQUIRE) != nullptr) return;
    vlthread_locked held(&fileutl_name_crit);
    if (tmp_process_dir == nullptr) {
        char env[PN_SIZE];
        // TMPDIR comes first, then /var/tmp/ and /tmp, then the current directory. The choice may
        // point into env, a local buffer, hence the heap copy.
        const char *chosen = ".";
        if (getenv_safe("TMPDIR", env, sizeof env, nullptr) != nullptr && tmp_usable(env, PN_SIZE - 1))
            chosen = env;
        else if (tmp_usable("/var/tmp/", PN_SIZE - 1))
            chosen = "/var/tmp/";
        else if (tmp_usable("/tmp", PN_SIZE - 1))
            chosen = "/tmp";
        std::string d = strip_trailing(chosen);
        char *copy = strdup(d.c_str());
        // Without a copy the pointer stays null: callers use "." and the next call chooses again.
        if (copy != nullptr) {
            tmp_process_dir_len = d.size();
            __atomic_store_n(&tmp_process_dir, copy, __ATOMIC_RELEASE);
        }
    }
}

const char *tmp_dir_text(void)
{
    tmp_choose_process_dir();
    return tmp_process_dir != nullptr ? tmp_process_dir : ".";
}

// Seeds a counter on its first use (caller holds fileutl_name_crit).
void tmp_seed(int *counter)
{
    if (*counter < 0) {
        // Seeding by process id makes concurrent processes tend to start at different numbers and
        // collide less.
        srand((unsigned)getpid());
        *counter = rand() % 100000;
    }
}

int tmp_advance(int *counter)
{
    *counter = (*counter + 1) % 100000;
    return *counter;
}

// dir + "/" (unless already there) + prefix + five digits + ".suffix", with
// the prefix shortened by whole characters to fit limit bytes with the NUL.
// False when even an empty prefix does not fit.
bool tmp_build_name(const std::string &dir, const char *prefix, const char *suffix, int number, size_t limit,
                    std::string *out)
{
    char digits[16];
    // Zero-padded: 42 gives "00042".
    snprintf(digits, sizeof digits, "%5.5d", number);
    std::string tail = digits;
    if (suffix != nullptr && suffix[0] != '\0') {
        tail += ".";
        tail += suffix;
    }
    std::string head = dir;
    if (head.empty() || head.back() != '/') head += "/";
    if (head.size() + tail.size() + 1 > limit) return false;
    // Bytes left for the prefix: with limit 20, "/tmp/" and "00042" take 10 and the NUL 1, so up
    // to 9 remain.
    size_t room = limit - 1 - head.size() - tail.size();
    size_t plen = 0;
    for (const char *p = prefix; *p != '\0';) {
        size_t n = (size_t)pn_clen(p);
        if (plen + n > room) break;
        plen += n;
        p += n;
    }
    *out = head + std::string(prefix, plen) + tail;
    return true;
}

// Picks the directory of one maker call: dir when usable, else the process one.
bool tmp_pick_dir(const char *dir, std::string *out)
{
    if (tmp_usable(dir, PN_SIZE - 1)) {
        *out = dir;
        return true;
    }
    const char *pd = tmp_dir_text();
    if (strlen(pd) >= PN_SIZE - TMP_ENTRY_ROOM - 1) {
        errno = ENAMETOOLONG;
        return false;
    }
    *out = pd;
    return true;
}

// Tries the names the counter gives, from the one after its current value,
// until `make(name)` creates one exclusively; the whole round of numbers is
// tried at most once. `make` returns false with errno set; EEXIST moves to the
// next number, EINTR retries the same one. Returns 0 with the name in *name,
// or the errno of the failure (ENAMETOOLONG when no name fits in limit).
template <class Make>
int tmp_create_unique(int *counter, const std::string &dir, const char *prefix, const char *suffix, size_t limit,
                      std::string *name, Make make)
{
    int err = 0;
    // Held for the whole round, so threads of this process do not try the same numbers. The
    // directory must be picked before this call, since tmp_choose_process_dir takes the same
    // mutex, and make must not take it either.
    vlthread_locked held(&fileutl_name_crit);
    tmp_seed(counter);
    // The start number is tried last: from 41 the round runs 42 to 99999, then 0 to 41.
    const int start = *counter;
    int number = tmp_advance(counter);
    for (;;) {
        if (!tmp_build_name(dir, prefix, suffix, number, limit, name)) {
            err = ENAMETOOLONG;
            break;
        }
        if (make(*name)) break;
        if (errno == EINTR) continue;
        if (errno != EEXIST) {
            err = errno;
            break;
        }
        if (number == start) {
            err = EEXIST;
            break;
        }
        number = tmp_advance(counter);
    }
    return err;
}

} // namespace

// A preferred directory that is null, not writable or too long is passed over without an error.
// The result has no trailing separators, and size must leave more than TMP_ENTRY_ROOM bytes beyond
// it for an entry name; 2 is returned when not even the process directory fits so.
int fileutl_get_tmpdir(const char *preferred, char *out, size_t size, size_t *len_out)
{
    if (tmp_usable(preferred, size)) {
        std::string d = strip_trailing(preferred);
        put(out, size, d);
        if (len_out != nullptr) *len_out = d.size();
        return 0;
    }
    const char *pd = tmp_dir_text();
    size_t len = strlen(pd);
    if (len + TMP_ENTRY_ROOM >= size) {
        errno = ENAMETOOLONG;
        return 2;
    }
    put(out, size, pd, len);
    if (len_out != nullptr) *len_out = len;
    return 0;
}

// The caller closes the stream. With a null name_out the file is unlinked at once and its data
// lasts until that close; otherwise the caller also removes the file. A mode of -1 means 0666,
// narrowed by the umask.
FILE *fileutl_tmpfile_ext_opt(const char *dir, const char *prefix, const char *suffix, char *name_out,
                              size_t name_size, int binary, int mode)
{
    if (mode == -1) mode = 0666;
    if (prefix == nullptr) prefix = "tmp";
    std::string d;
    if (!tmp_pick_dir(dir, &d)) return nullptr;
    // The name is built within the caller's buffer size, so the copy at the end fits.
    size_t limit = name_out != nullptr && name_size < PN_SIZE ? name_size : PN_SIZE;

    std::string name;
    int fd = -1;
    int err = tmp_create_unique(&tmp_file_counter, d, prefix, suffix, limit, &name, [&](const std::string &n) {
        // O_EXCL makes the test for the name and its creation one step; EEXIST then sends the
        // maker to the next number.
        fd = open(n.c_str(), O_RDWR | O_CREAT | O_EXCL, (mode_t)mode);
        return fd >= 0;
    });
    if (err != 0) {
        errno = err;
        return nullptr;
    }
    FILE *f = fdopen(fd, "w+");
    if (f == nullptr) {
        // Kept because close and unlink may change errno.
        err = errno;
        close(fd);
        unlink(name.c_str());
        errno = err;
        return nullptr;
    }
    if (name_out != nullptr) put(name_out, name_size, name);
    else unlink(name.c_str());
    return f;
}

FILE *fileutl_tmpfile_ext(const char *dir, const char *prefix, const char *suffix, char *name_out, size_t name_size)
{
    return fileutl_tmpfile_ext_opt(dir, prefix, suffix, name_out, name_size, 0, 0666);
}

FILE *fileutl_tmpfile_ext_binary(const char *dir, const char *prefix, const char *suffix, char *name_out,
                                 size_t name_size)
{
    return fileutl_tmpfile_ext_opt(dir, prefix, suffix, name_out, name_size, 1, 0666);
}

// Makes the directory and leaves its removal to the caller. Its counter is separate from the one
// for files.
int fileutl_tmpdir(const char *dir, const char *prefix, char *name_out, size_t name_size, int mode)
{
    if (mode == -1) mode = 0777;
    if (prefix == nullptr) prefix = "tmp";
    char dbuf[PN_SIZE];
    if (fileutl_get_tmpdir(dir != nullptr && dir[0] != '\0' ? dir : nullptr, dbuf, PN_SIZE - 1, nullptr) != 0)
        return 1;
    size_t limit = name_size < PN_SIZE ? name_size : PN_SIZE;
    std::string name;
    // mkdir fails with EEXIST on an existing name, so like O_EXCL it creates exclusively.
    const int err = tmp_create_unique(&tmp_dir_counter, dbuf, prefix, nullptr, limit, &name,
                                      [&](const std::string &n) { return mkdir(n.c_str(), (mode_t)mode) == 0; });
    if (err != 0) {
        errno = err;
        return 1;
    }
    put(name_out, name_size, name);
    return 0;
}
