// Message text helpers.
#include "lib/ks/msg/imsg_text.h"

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "lib/ks/mem/strutl_int.h"
#include "lib/ks/msg/imsg_int.h"
#include "lib/ks/proc/evutl.h"
#include "lib/ks/proc/vlthread.h"

namespace {

// Cuts, measures, pads and tab-expands message texts, counting bytes in a single-byte locale and
// whole characters otherwise. The multibyte paths walk a text with strutl_step for the length and
// imsg_disp_width for the columns, so bytes and columns are tracked apart. The only shared state
// is the process tab size, read from the environment once under this mutex.
vlthread_mutex_t imsg_tab_crit = VLTHREAD_MUTEX_INITIALIZER;
int imsg_tab_size = 0; // 0 until first needed

constexpr int DEFAULT_TAB_SIZE = 8;

int process_tab_size(void)
{
    int ts = __atomic_load_n(&imsg_tab_size, __ATOMIC_ACQUIRE);
    if (ts != 0) return ts;
    vlthread_locked held(&imsg_tab_crit);
    // Tested again under the lock, because another thread may have set the size between the first
    // load and the lock.
    if (imsg_tab_size == 0) {
        char buf[64];
        int v = 0;
        // atoi gives 0 for a text that does not start with a number, which ends in the default
        // like an unset variable.
        if (getenv_safe("VELLUM_TAB_SIZE", buf, sizeof buf, nullptr) != nullptr) v = atoi(buf);
        // A negative size would make tab stops run backwards.
        __atomic_store_n(&imsg_tab_size, v > 0 ? v : DEFAULT_TAB_SIZE, __ATOMIC_RELEASE);
    }
    ts = imsg_tab_size;
    return ts;
}

// Byte length and display width of the character at p.
struct char_size_t {
    int len;
    int width;
};

char_size_t char_at(const char *p, bool mb)
{
    if (!mb) return {1, 1};
    const int n = strutl_step(p, mb);
    return {n, imsg_disp_width(p, n)};
}

} // namespace

int imsg_truncate(char *s, int n)
{
    if (s == nullptr || n < 0 || strlen(s) <= (size_t)n) return 0;
    const bool mb = strutl_multibyte();
    if (!mb) {
        s[n] = '\0';
        return 1;
    }
    int end = 0;
    for (;;) {
        // The text is longer than n bytes, so the sum passes n before the NUL is reached. With n 4
        // and characters of 1, 2 and 2 bytes, end goes 1, 3, and the next would make 5, so the cut
        // is at 3.
        const int len = strutl_step(s + end, mb);
        if (end + len > n) break;
        end += len;
    }
    s[end] = '\0';
    return 1;
}

int imsg_disp_width(const char *p, int len)
{
    if (p == nullptr || len <= 0 || *p == '\0') return 0;
    if (!strutl_multibyte()) return len;
    wchar_t wc;
    mbstate_t st;
    memset(&st, 0, sizeof st);
    const size_t r = mbrtowc(&wc, p, (size_t)len, &st);
    // -1 is an invalid sequence and -2 one that is incomplete within len bytes; wc is not set in
    // either case.
    if (r == (size_t)-1 || r == (size_t)-2) return len;
    const int w = wcwidth(wc);
    // A control character has no column width; counting it by its bytes
    // keeps sums of widths from going down.
    return w < 0 ? len : w;
}

int imsg_strwidth(const char *s)
{
    const bool mb = strutl_multibyte();
    if (!mb) return (int)strlen(s);
    int w = 0;
    for (const char *p = s; *p != '\0';) {
        const char_size_t c = char_at(p, mb);
        w += c.width;
        p += c.len;
    }
    return w;
}

int imsg_charcount(const char *s)
{
    const bool mb = strutl_multibyte();
    if (!mb) return (int)strlen(s);
    int n = 0;
    for (const char *p = s; *p != '\0'; p += strutl_step(p, mb)) n++;
    return n;
}

int imsg_make_width(const char *s, int min, int max, int keep_tail, int pad_left, int size, char *buf,
                    int *width_out)
{
    const bool mb = strutl_multibyte();
    const size_t len = strlen(s);
    const char *from = s;
    size_t kept = len;
    int width;
    if (!mb) {
        width = (int)len;
        if (max >= 0 && width > max) {
            if (keep_tail) from = s + len - (size_t)max;
            kept = (size_t)max;
            width = max;
        }
    } else if (max < 0) {
        width = imsg_strwidth(s);
    } else if (!keep_tail) {
        // The longest run of leading characters within max columns.
        width = 0;
        kept = 0;
        while (s[kept] != '\0') {
            const char_size_t c = char_at(s + kept, mb);
            // A character two columns wide may not fit in the last column, so the width can end
            // one below max; the fill below makes up for it when min asks for more.
            if (width + c.width > max) break;
            width += c.width;
            kept += (size_t)c.len;
        }
    } else {
        // Drop leading characters until the rest fits.
        width = imsg_strwidth(s);
        // Three characters of two columns with max 5 start at width 6; dropping the first leaves
        // 4, and with min 5 one blank is added.
        while (width > max && *from != '\0') {
            const char_size_t c = char_at(from, mb);
            width -= c.width;
            from += c.len;
        }
        kept = len - (size_t)(from - s);
    }
    const int fill = width < min ? min - width : 0;
    // Tested before anything is written, so a failure leaves buf and *width_out as they were. The
    // 1 is for the NUL, and a negative size is caught before the cast would turn it into a huge
    // one.
    if (size < 0 || kept + (size_t)fill + 1 > (size_t)size) return 0;
    char *w = buf;
    if (pad_left) {
        memset(w, ' ', (size_t)fill);
        w += fill;
    }
    memmove(w, from, kept);
    w += kept;
    if (!pad_left) {
        memset(w, ' ', (size_t)fill);
        w += fill;
    }
    *w = '\0';
    *width_out = width + fill;
    return 1;
}

int imsg_detabify_general(int tab_size, int start_col, const char *line, int max, int size, char *buf,
                          int *width_out, int *bytes_out)
{
    if (tab_size <= 0) tab_size = process_tab_size();
    if (line == nullptr) line = "";
    *width_out = 0;
    *bytes_out = 0;
    // An empty line or a lone newline counts as used up whatever max and size are; other text with
    // a bad max or no room gives 0. With size 0 or less buf is not touched.
    if (line[0] == '\0' || line[0] == '\n' || max < -1 || size <= 0) {
        if (size >= 2 && line[0] == '\n') {
            buf[0] = '\n';
            buf[1] = '\0';
            *bytes_out = 1;
        } else if (size >= 1) {
            buf[0] = '\0';
        }
        return line[0] == '\0' || line[0] == '\n' ? 1 : 0;
    }
    const bool mb = strutl_multibyte();
    int col = 0, used = 0, done = 0;
    const char *p = line;
    for (;;) {
        if (*p == '\0') {
            done = 1;
            break;
        }
        if (*p == '\n') {
            // Without room for the newline and the NUL the newline is left out, but the line still
            // counts as finished. It adds a byte and no column.
            if (used + 2 <= size) buf[used++] = '\n';
            done = 1;
            break;
        }
        if (*p == '\t') {
            // Blanks up to the next tab stop: with tab size 8, start_col 3 and col 0 this is 8 - 3
            // = 5; exactly on a stop it is a full 8.
            const int blanks = tab_size - (int)(((long)start_col + col) % tab_size);
            // A tab is written whole or not at all, so the output stops before one that does not
            // fit.
            if ((max != -1 && col + blanks > max) || used + blanks + 1 > size) break;
            memset(buf + used, ' ', (size_t)blanks);
            used += blanks;
            col += blanks;
            p++;
            continue;
        }
        const char_size_t c = char_at(p, mb);
        if ((max != -1 && col + c.width > max) || used + c.len + 1 > size) break;
        memcpy(buf + used, p, (size_t)c.len);
        used += c.len;
        col += c.width;
        p += c.len;
    }
    buf[used] = '\0';
    *width_out = col;
    *bytes_out = used;
    return done;
}

int imsg_detabify(const char *line, int max, int size, char *buf, int *width_out, int *bytes_out)
{
    return imsg_detabify_general(0, 0, line, max, size, buf, width_out, bytes_out);
}

int imsg_strip_style_chars(char *dst, const char *src)
{
    char *w = dst;
    for (const char *p = src; *p != '\0';) {
        // The write position never passes the read position, so dst may be src itself.
        if (imsg_is_style_seq(p)) {
            p += 4;
            continue;
        }
        *w++ = *p++;
    }
    *w = '\0';
    return 0;
}
