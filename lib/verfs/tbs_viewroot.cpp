// View roots and version-extended names.
#include "lib/verfs/tbs_viewroot.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>

#include "lib/ks/file/fileutl.h"
#include "lib/ks/mem/stg.h"
#include "lib/ks/mem/strutl.h"
#include "lib/ks/proc/date.h"
#include "lib/ks/proc/evutl.h"
#include "lib/ks/proc/pfm.h"

// Serializes the first computation of the cached values below. It is held while devices are
// opened, which takes verfs_ioctl_crit, so the order is this mutex first and that one second.
vlthread_mutex_t tbs_mfs_mutex = VLTHREAD_MUTEX_INITIALIZER;

namespace {

constexpr size_t PN_SIZE = 1024;
constexpr size_t VIEWTAG_DIR_BUF = 256;
constexpr size_t VXSUFFIX_BUF = 128;
constexpr const char *DEFAULT_SUFFIX = "@@";

// Indexed by vrtype. NULL means not asked yet, while an empty string is a stored answer: there is
// no file system. Once stored, a pointer is not replaced or freed, so readers may use it without
// the lock.
std::atomic<const char *> view_roots[2] = {nullptr, nullptr};
std::atomic<const char *> vxsuffix{nullptr};
std::atomic<const char *> prefix_marker{nullptr};
std::atomic<const char *> strip_marker{nullptr};
// Written before strip_marker is stored, so a reader that sees the pointer also sees the matching
// length.
size_t strip_marker_len = 0;
// -1 means not computed; real flag words are never negative.
std::atomic<int> ws_flags{-1};
std::atomic<int> ws_dyn_flags{-1};

// Opens the device of a type without a message; true when it could.
bool device_opens(int vrtype)
{
    int st = 0;
    verfs_handle_t *h = verfs_view_root_open_type(vrtype, &st);
    if (h == nullptr) return false;
    verfs_view_root_close_type(vrtype, h);
    return true;
}

// Computes the workstation flags once (caller holds tbs_mfs_mutex).
int ws_flags_locked(void)
{
    int f = ws_flags.load();
    if (f >= 0) return f;
    f = 0;
    // The flag needs both devices to fail; one that opens is enough for the file system to count
    // as present.
    if (!device_opens(DYVWROOT) && !device_opens(AUVWROOT)) f |= TBS_VERFS_WS_NO_VERFS;
    char value[256];
    if (getenv_safe("NORVIK_NO_WS", value, sizeof value, nullptr) != nullptr && strcmp(value, "TRUE") == 0)
        f |= TBS_VERFS_WS_NO_WS;
    ws_flags.store(f);
    return f;
}

char *heap_copy(const char *s)
{
    char *c = stg_strdup(s);
    if (c == nullptr) pfm_assert_fail("stg_strdup(text) != NULL", __FILE__, __LINE__);
    return c;
}

void put_cut(char *out, const std::string &s) { strutl_cpy_buf(out, s.c_str(), PN_SIZE); }

} // namespace

int tbs_verfs_ws_flags(void)
{
    int f = ws_flags.load();
    if (f >= 0) return f;
    // Two threads may both get past the unlocked test. The second then finds the value already
    // stored, because ws_flags_locked tests it again under the mutex.
    vlthread_locked held(&tbs_mfs_mutex);
    f = ws_flags_locked();
    return f;
}

int tbs_verfs_ws_dyn_flags(void)
{
    int f = ws_dyn_flags.load();
    if (f >= 0) return f;
    vlthread_locked held(&tbs_mfs_mutex);
    f = ws_dyn_flags.load();
    if (f < 0) {
        // This word depends on the dynamic-view device alone, so NO_DYN can be set on a host where
        // the other device opens and NO_VERFS is clear.
        f = device_opens(DYVWROOT) ? 0 : TBS_VERFS_WS_NO_DYN;
        ws_dyn_flags.store(f);
    }
    return f;
}

// The first successful call for a type asks the file system and stores the root; later calls only
// build the name. A failed open or command stores nothing, so the next call asks again. A host
// without the file system stores an empty root, and from then on each call gives TBS_ST_ERROR
// without touching a device.
tbs_status_t tbs_view_root_type(int vrtype, char *dst, const char *name)
{
    if (!((vrtype == DYVWROOT) || (vrtype == AUVWROOT)))
        pfm_assert_fail("(vrtype == DYVWROOT) || (vrtype == AUVWROOT)", __FILE__, __LINE__);
    tbs_status_t status = TBS_ST_OK;
    if (view_roots[vrtype].load() == nullptr) {
        vlthread_locked held(&tbs_mfs_mutex);
        verfs_handle_t *h = nullptr;
        pfm_cleanup_rec_t rec;
        // The work runs in a cleanup scope so that a raised condition can close the handle and
        // release the mutex before it travels on.
        int raised = pfm_cleanup_scope(&rec, 0, [&] {
            // Another thread may have stored the root while this one waited for the mutex.
            if (view_roots[vrtype].load() != nullptr) return;
            if (ws_flags_locked() & TBS_VERFS_WS_NO_VERFS) {
                view_roots[vrtype].store(heap_copy(""));
                return;
            }
            int st = 0;
            h = verfs_view_root_open_sil_type(vrtype, &st, 1);
            if (h == nullptr) {
                status = st;
                return;
            }
            char text[VIEWTAG_DIR_BUF] = "";
            verfs_pn_t data;
            memset(&data, 0, sizeof data);
            data.str.s = text;
            data.str.len = 0;
            // The command gets this descriptor, not the text itself, which is why its length
            // argument is sizeof data; the buffer's own size travels in str.size.
            data.str.size = sizeof text;
            verfs_pn_t none;
            memset(&none, 0, sizeof none);
            int err = 0, cst = 0;
            // A signal can interrupt the call before it has an answer, so EINTR is simply tried
            // again.
            do {
                verfs_cmd(h, &err, &cst, VERFS_CMD_GET_VIEWTAG_DIR, 0, &none, &data, (uint32_t)sizeof data);
            } while (err == EINTR);
            if (err != 0) {
                status = TBS_ST_NOT_FOUND;
            } else {
                // Terminates the text even if the whole buffer was filled, so at most 255
                // characters are kept.
                text[sizeof text - 1] = '\0';
                view_roots[vrtype].store(heap_copy(text));
            }
            verfs_handle_t *open = h;
            // Cleared before the close, so a condition raised inside it does not lead the code
            // below to close the handle a second time.
            h = nullptr;
            verfs_view_root_close_type(vrtype, open);
        });
        if (raised != 0) {
            if (h != nullptr) verfs_view_root_close_type(vrtype, h);
            // Released by hand before raising, so that the mutex is not left held when control
            // goes to an outer handler.
            held.unlock();
            pfm_raise(raised);
        }
    }
    if (status != TBS_ST_OK) return status;
    const char *root = view_roots[vrtype].load();
    // An empty root (no file system) is never a root for a name either.
    if (root == nullptr || root[0] == '\0') return TBS_ST_ERROR;
    if (name != nullptr && name[0] != '\0')
        put_cut(dst, std::string(root) + "/" + name);
    else
        put_cut(dst, root);
    return TBS_ST_OK;
}

tbs_status_t tbs_view_root(char *dst, const char *name) { return tbs_view_root_type(DYVWROOT, dst, name); }

// Asks the dynamic-view device first and then the other; the first that answers without error
// supplies the suffix. The result is kept for the process, so quiet matters only until a suffix is
// stored.
const char *tbs_get_vxsuffix(int quiet)
{
    const char *s = vxsuffix.load();
    if (s != nullptr) return s;
    vlthread_locked held(&tbs_mfs_mutex);
    if (vxsuffix.load() == nullptr) {
        verfs_handle_t *h = nullptr;
        int htype = 0;
        pfm_cleanup_rec_t rec;
        int raised = pfm_cleanup_scope(&rec, 0, [&] {
            if (ws_flags_locked() & TBS_VERFS_WS_NO_VERFS) return;
            for (int t = DYVWROOT; t <= AUVWROOT; t++) {
                int st = 0;
                h = verfs_view_root_open_sil_type(t, &st, quiet);
                if (h == nullptr) continue;
                htype = t;
                char text[VXSUFFIX_BUF] = "";
                verfs_strbuf_t data = {text, 0, (uint32_t)sizeof text};
                verfs_pn_t none;
                memset(&none, 0, sizeof none);
                int err = 0, cst = 0;
                verfs_cmd(h, &err, &cst, VERFS_CMD_GET_VXSUFFIX, 0, &none, &data, (uint32_t)sizeof data);
                verfs_handle_t *open = h;
                h = nullptr;
                verfs_view_root_close_type(t, open);
                if (err == 0 && cst == 0) {
                    text[sizeof text - 1] = '\0';
                    vxsuffix.store(heap_copy(text));
                    return;
                }
            }
        });
        if (raised != 0) {
            if (h != nullptr) verfs_view_root_close_type(htype, h);
            held.unlock();
            pfm_raise(raised);
        }
        // The default is stored like a real answer, so a file system that becomes available later
        // is not asked. It is a literal and the other values are heap copies, so the pointer must
        // not be freed.
        if (vxsuffix.load() == nullptr) vxsuffix.store(DEFAULT_SUFFIX);
    }
    s = vxsuffix.load();
    return s;
}

namespace {

const char *get_prefix_marker(int quiet)
{
    const char *m = prefix_marker.load();
    if (m != nullptr) return m;
    vlthread_locked held(&tbs_mfs_mutex);
    if (prefix_marker.load() == nullptr) {
        // With the default suffix the marker is "^@@".
        std::string s = std::string("^") + tbs_get_vxsuffix(quiet);
        prefix_marker.store(heap_copy(s.c_str()));
    }
    m = prefix_marker.load();
    return m;
}

const char *get_strip_marker(size_t *len)
{
    const char *m = strip_marker.load();
    if (m == nullptr) {
        vlthread_locked held(&tbs_mfs_mutex);
        if (strip_marker.load() == nullptr) {
            const char *s = tbs_get_vxsuffix(0);
            strip_marker_len = strlen(s);
            strip_marker.store(heap_copy(s));
        }
        m = strip_marker.load();
    }
    *len = strip_marker_len;
    return m;
}

} // namespace

// With the suffix "@@", head "/v/a.c" and tail "/main/3" give "/v/a.c@@/main/3". A NULL head or
// tail counts as empty.
tbs_status_t tbs_version_ext_pname_sil(char *out, const char *head, const char *tail, int quiet)
{
    std::string s = head != nullptr ? head : "";
    s += tbs_get_vxsuffix(quiet);
    if (tail != nullptr) s += tail;
    put_cut(out, s);
    return TBS_ST_OK;
}

tbs_status_t tbs_version_ext_pname(char *out, const char *head, const char *tail)
{
    return tbs_version_ext_pname_sil(out, head, tail, 0);
}

tbs_status_t tbs_version_prefix_pname_sil(char *out, const char *path, const char *tail, int quiet)
{
    char dir[PN_SIZE], leaf[PN_SIZE];
    if (fileutl_strip_leaf(path != nullptr ? path : "", sizeof dir, dir, sizeof leaf, leaf) != 0) return TBS_ST_ERROR;
    std::string s;
    if (dir[0] != '\0') (s += dir) += "/";
    // The marker becomes a path part of its own in front of the leaf: dir "/v/src", leaf "a.c" and
    // tail "/main" give "/v/src/^@@/a.c/main".
    s += get_prefix_marker(quiet);
    if (leaf[0] != '\0') (s += "/") += leaf;
    if (tail != nullptr) s += tail;
    put_cut(out, s);
    return TBS_ST_OK;
}

tbs_status_t tbs_version_prefix_pname(char *out, const char *path, const char *tail)
{
    return tbs_version_prefix_pname_sil(out, path, tail, 0);
}

int tbs_pname_contains_version_suffix_at_index(const char *path, int *index)
{
    const char *suffix = tbs_get_vxsuffix(1);
    size_t slen = strlen(suffix);
    char work[PN_SIZE];
    strutl_cpy_buf(work, path, sizeof work);
    // Tests the end of the path, then drops the last part and tests again, so the rightmost match
    // wins. "/v/a.c@@/main/3" shrinks to "/v/a.c@@", and the index is 8 - 2 = 6. Without a match
    // *index is left alone.
    for (;;) {
        size_t len = strlen(work);
        if (len >= slen && strcmp(work + len - slen, suffix) == 0) {
            if (index != nullptr) *index = (int)(len - slen);
            return 1;
        }
        char dir[PN_SIZE], leaf[256];
        // The length test stops the walk when splitting no longer shortens the path, as could
        // happen at the root; without it the loop might not end.
        if (fileutl_strip_leaf(work, sizeof dir, dir, sizeof leaf, leaf) != 0 || dir[0] == '\0' ||
            strlen(dir) >= len)
            return 0;
        strcpy(work, dir);
    }
}

int tbs_pname_contains_version_suffix(const char *path)
{
    int index = 0;
    return tbs_pname_contains_version_suffix_at_index(path, &index);
}

void tbs_strip_ver_ext_chars(char *s)
{
    if (s == nullptr || s[0] == '\0') return;
    size_t mlen = 0;
    const char *m = get_strip_marker(&mlen);
    size_t len = strlen(s);
    // Cuts one suffix, in place: "a.c@@" becomes "a.c", while "a.c@@/main/3" stays as it is
    // because the suffix is not at the end.
    if (len >= mlen && strcmp(s + len - mlen, m) == 0) s[len - mlen] = '\0';
}

tbs_status_t tbs_format_do_idstr(char *buf, time_t when, unsigned long number)
{
    char *token = date_fmt_token_general(when, DATE_TOKEN_SHORT, DATE_STYLE_DEFAULT, 0, 0);
    if (token == nullptr) return TBS_ST_ERROR;
    int n = strutl_snprintf(buf, PN_SIZE, "%s.%lu", token, number);
    free(token);
    // A text that did not fit counts as an error, since a cut number would name another object.
    return n < 0 || (size_t)n >= PN_SIZE ? TBS_ST_ERROR : TBS_ST_OK;
}

// Takes names such as "/v/a.o@@05-Mar.417", which gives index 6 and number 417. A slash after the
// last suffix means a version path and not a derived-object id, so it is refused. Both outputs are
// written only on success.
tbs_status_t tbs_decode_do_pname(const char *path, int *index, unsigned long *number)
{
    const char *suffix = tbs_get_vxsuffix(1);
    size_t slen = strlen(suffix);
    // An empty suffix would match at every position without advancing, and the search below would
    // never end.
    if (slen == 0) return TBS_ST_ERROR;
    const char *last = nullptr;
    for (const char *p = strstr(path, suffix); p != nullptr; p = strstr(p + slen, suffix)) last = p;
    if (last == nullptr) return TBS_ST_ERROR;
    const char *rest = last + slen;
    if (strchr(rest, '/') != nullptr) return TBS_ST_ERROR;
    const char *dot = strrchr(rest, '.');
    if (dot == nullptr) return TBS_ST_ERROR;
    const char *digits = dot + 1;
    // strtoul would also accept leading white space or a sign; requiring a digit first rules both
    // out.
    if (!isdigit((unsigned char)digits[0])) return TBS_ST_ERROR;
    char *end = nullptr;
    errno = 0;
    // Base 0 reads a leading "0x" as hexadecimal and a leading 0 as octal. Numbers written by
    // tbs_format_do_idstr are plain decimal without leading zeros and read back unchanged.
    unsigned long v = strtoul(digits, &end, 0);
    if (end == digits || *end != '\0' || errno == ERANGE) return TBS_ST_ERROR;
    if (index != nullptr) *index = (int)(last - path);
    if (number != nullptr) *number = v;
    return TBS_ST_OK;
}
