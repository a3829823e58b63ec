// String services: concatenation, escaped literals, environment-variable
// expansion, whole files, the per-thread tokenizer, separator translation
// and string lists.
#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "lib/ks/file/fileutl.h"
#include "lib/ks/mem/ks_tls.h"
#include "lib/ks/mem/list.h"
#include "lib/ks/mem/strutl.h"
#include "lib/ks/mem/strutl_int.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/evutl.h"
#include "lib/ks/proc/pfm.h"

// Joins strings, decodes escaped literals, expands environment variables, moves whole files to and
// from memory, and splits and rewrites text. Expansion is layered: one pass builds its result in a
// temporary area, a wrapper copies it to the heap, and an iterating form repeats that until no
// variable is found. Reading is layered too, with strutl_read taking the size from the file's
// status and strutl_read_fp filling the buffer. The tokenizer keeps its position in the thread
// record between calls. File functions put errno back last, since messages and cleanup may change
// it.
extern const imsg_msg_table_t _ks_ks_msg_table;

// Base catalogue messages used here.
enum {
    KS_MSG_STRING = 0,
    KS_MSG_NEWLINE = 1,
    KS_MSG_OPERATION = 2,
    KS_MSG_OPERATION_ON = 3,
    KS_MSG_UNABLE_TO_OPEN = 4,
    KS_MSG_CHANGED_SIZE = 33,
};
// Numbered in _strutl_ks_msg_table, a different table from the one above, so this 2 is not
// KS_MSG_OPERATION.
enum { STRUTL_MSG_NO_MEMORY = 2 };

// Bounds the pointer and length arrays that concat_into keeps on the stack; more pieces make it
// return null.
#define CONCAT_MAX_PIECES 32
// First capacity when the stream's size is unknown; the buffer doubles from there.
#define READ_CHUNK 8192

// --- Concatenation -------------------------------------------------------------------

int strutl_concat(char *buf, size_t size, int count, ...)
{
    if (size == 0) return 1;
    buf[0] = count < 1 ? '\0' : buf[0];
    if (count < 1) return 0;
    va_list ap;
    va_start(ap, count);
    size_t used = 0;
    int cut = 0;
    for (int i = 0; i < count && !cut; i++) {
        const char *p = va_arg(ap, const char *);
        if (p == nullptr) continue;
        if (i == 0 && p == buf) {
            // The scan is bounded in case buf has no terminator. It then counts as cut, and the
            // store after the loop terminates it at size - 1.
            used = strnlen(buf, size - 1);
            if (buf[used] != '\0') cut = 1;
            continue;
        }
        while (*p != '\0') {
            // Tested only while a character is waiting, so a piece that exactly fills the buffer
            // is not reported as cut.
            if (used == size - 1) {
                cut = 1;
                break;
            }
            buf[used++] = *p++;
        }
    }
    va_end(ap);
    buf[used] = '\0';
    return cut;
}

// Measures first, then copies into one exact allocation; pointers and lengths are kept because the
// argument list is walked once. A null piece has length 0. Returns null for too many pieces, a
// total too large or no memory, and an allocated empty string when count is below 1.
static char *concat_into(stg_area_t area, int count, va_list ap)
{
    if (count > CONCAT_MAX_PIECES) return nullptr;
    if (count < 1) {
        char *empty = (char *)stg_alloc(area, 1);
        if (empty != nullptr) empty[0] = '\0';
        return empty;
    }
    const char *pieces[CONCAT_MAX_PIECES];
    size_t lens[CONCAT_MAX_PIECES];
    size_t total = 0;
    for (int i = 0; i < count; i++) {
        pieces[i] = va_arg(ap, const char *);
        lens[i] = pieces[i] != nullptr ? strlen(pieces[i]) : 0;
        total += lens[i];
    }
    // The allocator takes an int, and total + 1 must still fit in one.
    if (total >= (size_t)INT32_MAX) return nullptr;
    char *out = (char *)stg_alloc(area, (int)total + 1);
    if (out == nullptr) return nullptr;
    size_t at = 0;
    for (int i = 0; i < count; i++) {
        memcpy(out + at, pieces[i], lens[i]);
        at += lens[i];
    }
    out[at] = '\0';
    return out;
}

// The result is the caller's to release with stg_free.
char *strutl_concat_heap(int count, ...)
{
    va_list ap;
    va_start(ap, count);
    char *r = concat_into(STG_AREA_HEAP, count, ap);
    va_end(ap);
    return r;
}

// The result lives as long as the area, so it needs no separate release unless area is the heap.
char *strutl_concat_area(stg_area_t area, int count, ...)
{
    va_list ap;
    va_start(ap, count);
    char *r = concat_into(area, count, ap);
    va_end(ap);
    return r;
}

// --- Escaped literals ------------------------------------------------------------------

static int hex_value(int c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes C escapes into a new heap string and returns 0, or returns 1 and leaves *result alone.
// With quoted set, the outer quotes are required and removed, so "ab""cd" yields abcd. A lone
// quote inside the text is an error in both modes.
int strutl_cstr_to_str(const char *literal, int quoted, char **result)
{
    if (literal == nullptr) return 1;
    const size_t len = strlen(literal);
    const char *p = literal, *end = literal + len;
    if (quoted) {
        if (len < 2 || literal[0] != '"' || literal[len - 1] != '"') return 1;
        p++;
        end--;
    }
    // The input length is enough, because an escape takes at least two bytes and produces one.
    char *out = (char *)stg_malloc((int)len + 1);
    if (out == nullptr) return 1;
    const bool mb = strutl_multibyte();
    size_t o = 0;
    bool ok = true;
    while (ok && p < end) {
        const unsigned char c = (unsigned char)*p;
        if (c == '"') {
            // Two adjacent quoted literals join: the pair "" produces nothing.
            if (p + 1 < end && p[1] == '"')
                p += 2;
            else
                ok = false;
            continue;
        }
        if (c != '\\') {
            // Characters are copied whole, so a trailing byte that equals a backslash in some
            // encodings is not taken for an escape.
            int n = strutl_step(p, mb);
            if (p + n > end) {
                // With quotes, a character running past end would have swallowed the closing
                // quote, so the literal is malformed.
                if (quoted) {
                    ok = false;
                    break;
                }
                n = (int)(end - p);
            }
            memcpy(out + o, p, (size_t)n);
            o += (size_t)n;
            p += n;
            continue;
        }
        // A backslash as the last character has nothing to escape. In quoted text this also
        // catches a closing quote that is itself escaped.
        if (p + 1 >= end) {
            ok = false;
            break;
        }
        const char e = p[1];
        p += 2;
        switch (e) {
        case '"': case '\'': case '?': case '\\': out[o++] = e; break;
        case 'a': out[o++] = 7; break;
        case 'b': out[o++] = 8; break;
        case 'f': out[o++] = 12; break;
        case 'n': out[o++] = 10; break;
        case 'r': out[o++] = 13; break;
        case 't': out[o++] = 9; break;
        case 'v': out[o++] = 11; break;
        // The result can therefore hold a zero byte in the middle, and no length is returned to
        // show what lies beyond it.
        case '0': out[o++] = 0; break;
        case 'x': {
            // One or two hex digits are taken: \x4A1 is the byte 0x4A followed by the character 1.
            // No digit at all is an error.
            int v = p < end ? hex_value((unsigned char)*p) : -1;
            if (v < 0) {
                ok = false;
                break;
            }
            p++;
            const int v2 = p < end ? hex_value((unsigned char)*p) : -1;
            if (v2 >= 0) {
                v = v * 16 + v2;
                p++;
            }
            out[o++] = (char)v;
            break;
        }
        default:
            if (e >= '1' && e <= '9') {
                int v = e - '0';
                bool octal = e <= '7';
                // Takes up to two more decimal digits rather than stopping at an 8 or 9, so \18 is
                // rejected instead of read as \1 and an 8. \101 gives 64 + 0 + 1 = 65, and \400 is
                // 256, too large for a byte.
                for (int k = 0; k < 2 && p < end && isdigit((unsigned char)*p); k++, p++) {
                    if (*p > '7') octal = false;
                    v = v * 8 + (*p - '0');
                }
                if (!octal || v >= 256)
                    ok = false;
                else
                    out[o++] = (char)v;
            } else {
                ok = false;
            }
        }
    }
    if (!ok) {
        stg_free(out);
        return 1;
    }
    out[o] = '\0';
    *result = out;
    return 0;
}

// --- Environment-variable expansion ---------------------------------------------------------

namespace {
// The result under construction, in the pass's work area; doubles when full.
struct expand_buf_t {
    stg_area_t area;
    char *text = nullptr;
    size_t len = 0;
    size_t cap = 0;
    // Once set it stays set and append does nothing more, so callers can append freely and test it
    // once at the end.
    bool failed = false;

    void append(const char *p, size_t n)
    {
        if (failed) return;
        // The extra byte is for the terminator. With 200 bytes held in 256, appending 100 needs
        // 301 and grows the buffer to 512.
        if (len + n + 1 > cap) {
            size_t ncap = cap == 0 ? 256 : cap;
            while (len + n + 1 > ncap) ncap *= 2;
            if (ncap > (size_t)INT32_MAX) {
                failed = true;
                return;
            }
            // The old block is not freed here; it goes when the work area is deleted.
            char *nt = (char *)stg_alloc(area, (int)ncap);
            if (nt == nullptr) {
                failed = true;
                return;
            }
            if (len > 0) memcpy(nt, text, len);
            text = nt;
            cap = ncap;
        }
        memcpy(text + len, p, n);
        len += n;
        text[len] = '\0';
    }
};

// Sets *n to the character's byte length. Success implies a positive length, without which the
// name scan in expand_pass would not advance.
bool is_name_char(const char *p, int *n)
{
    if (*p == '_') {
        *n = 1;
        return true;
    }
    return strutl_test_char(p, MB_CUR_MAX, STRUTL_CHAR_ALNUM, n) != 0 && *n > 0;
}

// Appends the value of the variable name[0..n) (nothing when unset).
void append_variable(expand_buf_t &out, const char *name, size_t n)
{
    char small[256];
    // Names of up to 255 bytes use the stack; longer ones go to the work area and are released
    // with it.
    char *key = n < sizeof small ? small : (char *)stg_alloc(out.area, (int)n + 1);
    if (key == nullptr) {
        out.failed = true;
        return;
    }
    memcpy(key, name, n);
    key[n] = '\0';
    // Declared before the lock is taken, so it outlasts the unlock and the lock is not left held
    // by an interruption in between.
    pfm_inhibited inhibited;
    evutl_lock_environ();
    const char *v = getenv(key);
    // The value must be copied before the unlock, because getenv points into the environment,
    // which another thread may then change.
    if (v != nullptr) out.append(v, strlen(v));
    evutl_unlock_environ();
}

// One left-to-right pass. seg marks the start of literal text not yet appended and p scans ahead;
// the run is flushed at an escape, a variable or the end. With A set to 1, x\$A$A gives x$A1.
// Inserted values are not scanned in this pass.
void expand_pass(expand_buf_t &out, const char *s, int *found)
{
    const bool mb = strutl_multibyte();
    const char *seg = s;
    const char *p = s;
    while (*p != '\0') {
        // Flushing up to the backslash and restarting seg after it drops the backslash itself. One
        // at the very end of the text is kept as a literal.
        if (*p == '\\' && p[1] != '\0') {
            out.append(seg, (size_t)(p - seg));
            seg = p + 1;
            p = seg + strutl_step(seg, mb); // the escaped character is not examined
            continue;
        }
        int n = 0;
        if (*p == '$' && (p[1] == '{' || is_name_char(p + 1, &n))) {
            *found = 1;
            out.append(seg, (size_t)(p - seg));
            if (p[1] == '{') {
                const char *name = p + 2;
                int close;
                const int has_close = strutl_find_char(name, 0, '}', &close);
                append_variable(out, name, (size_t)close);
                // Without a closing brace, close is the end of the text: the rest is taken as the
                // name and there is no brace to step over.
                p = name + close + (has_close ? 1 : 0);
            } else {
                const char *name = p + 1;
                const char *q = name;
                while (*q != '\0' && is_name_char(q, &n)) q += n;
                append_variable(out, name, (size_t)(q - name));
                p = q;
            }
            seg = p;
            continue;
        }
        p += strutl_step(p, mb);
    }
    out.append(seg, (size_t)(p - seg));
}
} // namespace

// Runs one expansion pass and returns a heap string for the caller to free, or null when memory
// runs out. *found becomes 1 if a variable reference was seen, even one that is unset; found may
// be null.
char *strutl_expand_evs_status(const char *s, int *found)
{
    int dummy = 0;
    if (found == nullptr) found = &dummy;
    *found = 0;
    // Both variables live outside the scope's body so that the code after it can release them when
    // the body was interrupted.
    stg_area_t work = STG_AREA_NULL;
    char *result = nullptr;
    pfm_cleanup_rec_t rec;
    int st = pfm_cleanup_scope(&rec, 0, [&] {
        work = stg_create_area(1024);
        if (work == STG_AREA_NULL) return;
        char *copy = stg_area_strdup(work, s);
        if (copy == nullptr) return;
        expand_buf_t out{work};
        out.append("", 0);
        expand_pass(out, copy, found);
        if (!out.failed) result = stg_strdup(out.text);
    });
    // Runs on both the normal and the interrupted path. The result is a heap copy, so it survives
    // the area, and an interruption is raised again only after both are released.
    if (work != STG_AREA_NULL) stg_delete_area(&work);
    if (st != 0) {
        stg_free(result);
        pfm_raise(st);
    }
    return result;
}

char *strutl_expand_evs(const char *s) { return strutl_expand_evs_status(s, nullptr); }

// Expands until a pass finds no reference, so values may themselves name variables. Returns null
// with EINVAL for a negative depth or when references remain, and with ENOMEM when a pass fails; a
// depth of 0 means 8.
char *strutl_expand_evs_iterate(const char *s, int depth)
{
    if (depth < 0) {
        errno = EINVAL;
        return nullptr;
    }
    if (depth == 0) depth = 8;
    char *cur = nullptr;
    // The extra pass only confirms that nothing is left. With depth 1, $A holding x succeeds on
    // pass 2, while a variable whose value is its own reference fails there.
    for (int pass = 1; pass <= depth + 1; pass++) {
        int found = 0;
        char *next = strutl_expand_evs_status(cur != nullptr ? cur : s, &found);
        // Freed only after the next pass has read it; on the first pass it is still null.
        stg_free(cur);
        cur = next;
        if (cur == nullptr) {
            errno = ENOMEM;
            return nullptr;
        }
        if (!found) return cur;
    }
    stg_free(cur);
    errno = EINVAL;
    return nullptr;
}

// --- Whole files ---------------------------------------------------------------------

char *strutl_read_fp(stg_area_t area, size_t size, FILE *stream, int quiet, int *cut)
{
    int dummy;
    if (cut == nullptr) cut = &dummy;
    *cut = 0;
    const bool fixed = size != 0;
    size_t cap = fixed ? size : READ_CHUNK;
    if (cap > (size_t)INT32_MAX) cap = INT32_MAX;
    char *buf = (char *)stg_alloc(area, (int)cap);
    if (buf == nullptr) {
        if (!quiet) imsg_print(IMSG_ERROR, &_strutl_ks_msg_table, STRUTL_MSG_NO_MEMORY);
        return nullptr;
    }
    size_t len = 0;
    buf[0] = '\0';
    for (;;) {
        // A fixed buffer counts as cut as soon as it is full, without checking for more data, so a
        // caller who wants to see the end of the stream must allow one spare byte.
        if (len >= cap - 1) {
            if (fixed) {
                *cut = 1;
                break;
            }
            // Doubling keeps copies linear in the size of the stream.
            size_t ncap = cap * 2;
            if (ncap > (size_t)INT32_MAX) ncap = INT32_MAX;
            // Only the heap can grow a block in place; in another area a new block is taken and
            // the text copied below. At the INT32_MAX limit no growth is possible, which is
            // handled as lack of memory.
            char *nb = ncap > cap ? (area == STG_AREA_HEAP ? (char *)stg_realloc(buf, (int)ncap)
                                                           : (char *)stg_alloc(area, (int)ncap))
                                  : nullptr;
            if (nb == nullptr) {
                if (!quiet)
                    imsg_print(area == STG_AREA_HEAP ? IMSG_WARNING : IMSG_ERROR, &_strutl_ks_msg_table,
                               STRUTL_MSG_NO_MEMORY);
                if (area == STG_AREA_HEAP) stg_free(buf);
                return nullptr;
            }
            if (area != STG_AREA_HEAP) memcpy(nb, buf, len + 1);
            buf = nb;
            cap = ncap;
        }
        const size_t got = fread(buf + len, 1, cap - 1 - len, stream);
        len += got;
        buf[len] = '\0';
        if (got == 0 || ferror(stream)) {
            if (ferror(stream)) {
                // Saved at once, because printing the message or freeing the buffer may change
                // errno.
                const int err = errno;
                if (!quiet) imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_OPERATION, "read", imsg_strerror(err));
                if (area == STG_AREA_HEAP) stg_free(buf);
                errno = err;
                return nullptr;
            }
            if (feof(stream)) break;
        }
    }
    return buf; // the text ends at the first zero byte of the stream
}

// Returns the file's text from area, or null with errno set. With missing_ok, an absent file gives
// an empty string, which the caller cannot tell from an empty file.
char *strutl_read(stg_area_t area, const char *path, int binary, int quiet, int missing_ok)
{
    struct stat64 st;
    if (fileutl_stat(path, 1, &st) != 0) {
        const int err = errno;
        if (missing_ok && err == ENOENT) {
            char *empty = (char *)stg_alloc(area, 1);
            if (empty != nullptr) empty[0] = '\0';
            return empty;
        }
        if (!quiet) imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_UNABLE_TO_OPEN, path, imsg_strerror(err));
        errno = err;
        return nullptr;
    }
    if (fileutl_chk_large_file_overflow((int64_t)st.st_size, path) != 0) {
        errno = EFBIG;
        return nullptr;
    }
    char *text = nullptr;
    int err = 0;
    // Held from before fopen until after fclose so that an interruption cannot leave the stream
    // open.
    pfm_inhibit();
    FILE *fp = fopen(path, binary ? "rb" : "r");
    if (fp == nullptr) {
        err = errno;
        if (!quiet) imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_UNABLE_TO_OPEN, path, imsg_strerror(err));
    } else {
        int cut = 0;
        // The two extra bytes are the terminator and the spare that lets end of file be seen. A
        // 10-byte file gets 12 and ends at 10; if it has grown by a byte, 11 fills the buffer and
        // the read is reported as a changed size.
        text = strutl_read_fp(area, (size_t)st.st_size + 2, fp, quiet, &cut);
        if (text == nullptr) {
            err = errno;
        } else if (cut) {
            if (area == STG_AREA_HEAP) stg_free(text);
            text = nullptr;
            err = EFBIG;
            if (!quiet) imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_CHANGED_SIZE, path);
        }
        fclose(fp);
    }
    try {
        // This can raise a condition held back until now. The caller has not received the text
        // yet, so a heap copy must be freed before the exception goes on.
        pfm_enable();
    } catch (const pfm_raised_t &) {
        if (area == STG_AREA_HEAP) stg_free(text);
        throw;
    }
    if (text == nullptr) errno = err;
    return text;
}

// Returns 0 on success, or 1 with errno set. Null text is a success that leaves the file
// untouched, while empty text truncates it. A failed write can leave a partial file.
int strutl_write(const char *text, const char *path, int binary, int quiet)
{
    if (text == nullptr) return 0;
    int rc = 0, err = 0;
    pfm_inhibit();
    FILE *fp = fopen(path, binary ? "wb" : "w");
    if (fp == nullptr) {
        err = errno;
        if (!quiet) imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_UNABLE_TO_OPEN, path, imsg_strerror(err));
        rc = 1;
    } else {
        bool bad = fputs(text, fp) == EOF;
        if (bad) err = errno;
        // Buffered data may reach the disk only on closing, so a full disk can show up here. The
        // stream is closed after a failed fputs too, and the first error is the one kept.
        if (fclose(fp) != 0 && !bad) {
            bad = true;
            err = errno;
        }
        if (bad) {
            if (!quiet)
                imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_OPERATION_ON, "write", path, imsg_strerror(err));
            rc = 1;
        }
    }
    pfm_enable();
    if (rc != 0) errno = err;
    return rc;
}

// --- Tokens, separators, string lists ------------------------------------------------------

char *strutl_tokenize(char *s, const char *delims)
{
    ks_tls_t *tls = ks_tls_get();
    char *p = s != nullptr ? s : tls->tokenize_pos;
    if (p == nullptr) return nullptr;
    // strchr finds the terminator too; without the first test, skipping delimiters would run past
    // the end of the text.
    auto is_delim = [delims](char c) { return c != '\0' && strchr(delims, c) != nullptr; };
    while (is_delim(*p)) p++;
    if (*p == '\0') {
        tls->tokenize_pos = nullptr;
        return nullptr;
    }
    const bool mb = strutl_multibyte();
    char *tok = p;
    while (*p != '\0' && !is_delim(*p)) p += strutl_step(p, mb);
    if (*p != '\0') {
        *p = '\0';
        tls->tokenize_pos = p + 1;
    } else {
        tls->tokenize_pos = nullptr;
    }
    return tok;
}

// Replaces the characters of seps with sep: for a backslash and a slash with sep a slash, a\b/c
// becomes a/b/c. dst may be src. Returns 1 when the copy does not fit.
int strutl_xlate_pname_sep(const char *src, const char *seps, char sep, char *dst, size_t size, int *changed)
{
    if (changed != nullptr) *changed = 0;
    const bool mb = strutl_multibyte();
    // Is any separator character other than sep itself present?
    bool needed = false;
    for (const char *p = src; *p != '\0' && !needed;) {
        const int n = strutl_step(p, mb);
        if (strutl_char_in_set(p, n, seps, mb) >= 0 && !(n == 1 && *p == sep)) needed = true;
        p += n;
    }
    // dst is not written in this case, so the caller must check *changed and go on using src when
    // it is 0.
    if (!needed) return 0;
    if (dst != src && strutl_cpy_buf(dst, src, size) != 0) return 1;
    // Rewrite in place; a separator of several bytes shrinks the text.
    char *w = dst;
    for (const char *r = dst; *r != '\0';) {
        const int n = strutl_step(r, mb);
        if (strutl_char_in_set(r, n, seps, mb) >= 0) {
            *w++ = sep;
        } else {
            // Source and target overlap once a multi-byte separator has shrunk the text; w never
            // gets ahead of r, so unread text is not overwritten.
            memmove(w, r, (size_t)n);
            w += n;
        }
        r += n;
    }
    *w = '\0';
    if (changed != nullptr) *changed = 1;
    return 0;
}

// Prints the entries as strings, then a newline; type selects the output. A null list prints
// nothing, while an empty one still prints the newline.
static void list_print_as(const list_t *list, int type)
{
    if (list == nullptr) return;
    void *data = nullptr;
    for (const list_elem_t *e = list_next(list, nullptr, &data); e != nullptr; e = list_next(list, e, &data))
        imsg_print(type, &_ks_ks_msg_table, KS_MSG_STRING, (const char *)data);
    imsg_print(type, &_ks_ks_msg_table, KS_MSG_NEWLINE);
}

void strutl_list_print(const list_t *list) { list_print_as(list, IMSG_OUT_CONT); }

void strutl_list_trace_print(const list_t *list) { list_print_as(list, IMSG_TRACE_CONT); }

// Linear search by exact comparison. A null list holds nothing and entries without data are
// skipped, but s itself must not be null.
int strutl_str_in_list(const list_t *list, const char *s)
{
    if (list == nullptr) return 0;
    void *data = nullptr;
    for (const list_elem_t *e = list_next(list, nullptr, &data); e != nullptr; e = list_next(list, e, &data))
        if (data != nullptr && strcmp((const char *)data, s) == 0) return 1;
    return 0;
}
