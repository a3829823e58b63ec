// String utilities: multibyte primitives, search, editing, bounded copies,
// numbers, case conversion and name checks.
#include "lib/ks/mem/strutl.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <wctype.h>

#include "lib/ks/mem/ks_tls.h"
#include "lib/ks/mem/strutl_int.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/pfm.h"

// Works on NUL-terminated strings in the locale's encoding, falling back to plain byte operations
// where characters are single bytes. Walks go forward from character to character with
// strutl_step, so that a trailing byte of a multibyte character isn't taken for a character of its
// own. Searches report byte offsets, while counts and wide conversions work in characters. Copying
// and editing functions take the buffer size or rely on the caller for room, and the number
// parsers build on an extended form that also tells where parsing stopped.
static const char *const strutl_texts[] = {
    "Bad format in control string at or near \"%s\".\n",
    "Supplied buffer too small.\n",
    "No memory available for storage allocation.\n",
    "The string to be converted is null.\n",
    "Invalid multibyte character: %s\n",
    "Error converting string to wide char string: %s\n",
    "Error converting wide char string to string.\n",
};
static const uint16_t strutl_numbers[] = {1, 2, 3, 4, 5, 6, 7};
const imsg_msg_table_t _strutl_ks_msg_table = imsg_catalogue("ks_lib", "ks/strutl", 0, strutl_texts, strutl_numbers);

// Indexes into strutl_texts, so the order must match; entry 0 has no name here.
enum {
    MSG_BUFFER_TOO_SMALL = 1,
    MSG_NO_MEMORY = 2,
    MSG_NULL_STRING = 3,
    MSG_INVALID_MB = 4,
    MSG_TO_WIDE = 5,
    MSG_FROM_WIDE = 6,
};

// Room for a character of up to 5 bytes and its terminator.
#define MB_CHAR_SIZE 6
// The longest result is a 32-bit value in base 2: 32 digits and a terminator.
#define UNSIGNED_TEXT_SIZE 33

// mbrtowc of the character at s with a fresh state: its byte length (> 0) and
// *wc, or -1 when it cannot be read; 0 for NUL.
static int read_wide(const char *s, size_t max, wchar_t *wc)
{
    mbstate_t st;
    memset(&st, 0, sizeof st);
    size_t n = mbrtowc(wc, s, max, &st);
    // mbrtowc returns -1 for an invalid sequence and -2 for one cut off by max; both count as
    // unreadable.
    if (n == (size_t)-1 || n == (size_t)-2) return -1;
    return (int)n;
}

// --- Multibyte primitives --------------------------------------------------------

int strutl_mblen(const char *s, size_t max)
{
    if (*s == '\0') return 0;
    mbstate_t st;
    memset(&st, 0, sizeof st);
    size_t n = mbrlen(s, max, &st);
    // An unreadable byte counts as one character, so that a caller stepping by the result still
    // moves on.
    if (n == (size_t)-1 || n == (size_t)-2) return 1;
    return (int)n;
}

char *strutl_mb_char_from_str(const char *s, char **s_tail)
{
    PFM_ASSERT(s_tail != NULL);
    // The result lives in the buffer kept at mb_char, not in storage of the caller's, so copy it
    // before another call may reuse it.
    char *out = ks_tls_area_buf(&ks_tls_get()->mb_char, MB_CHAR_SIZE);
    if (s == nullptr || *s == '\0') {
        // For empty or null input *s_tail is left untouched.
        out[0] = '\0';
        return out;
    }
    int n = strutl_step(s, strutl_multibyte());
    if (n > MB_CHAR_SIZE - 1) n = MB_CHAR_SIZE - 1;
    memcpy(out, s, (size_t)n);
    out[n] = '\0';
    *s_tail = const_cast<char *>(s) + n;
    return out;
}

int strutl_mb_strlen(const char *s)
{
    PFM_ASSERT(s != NULL);
    const bool mb = strutl_multibyte();
    if (!mb) return (int)strlen(s);
    int count = 0;
    for (const char *p = s; *p != '\0'; p += strutl_step(p, mb)) count++;
    return count;
}

int strutl_wide_char_from_str(const char *s, char **s_tail)
{
    if (s == nullptr || *s == '\0') return 0;
    const int n = strutl_step(s, strutl_multibyte());
    // The tail is set before the character is decoded, so after an invalid one the caller can
    // still continue behind it. A return of 0 stands for both empty and invalid input.
    if (s_tail != nullptr) *s_tail = const_cast<char *>(s) + n;
    wchar_t wc;
    if (read_wide(s, (size_t)n, &wc) < 0) {
        char text[MB_CHAR_SIZE];
        memcpy(text, s, (size_t)n);
        text[n] = '\0';
        imsg_print(IMSG_ERROR, &_strutl_ks_msg_table, MSG_INVALID_MB, text);
        return 0;
    }
    return (int)wc;
}

int strutl_wide_strlen(const wchar_t *ws)
{
    PFM_ASSERT(ws != NULL);
    return (int)wcslen(ws);
}

wchar_t *strutl_cvt_str_to_wide_str(const char *s, stg_area_t area)
{
    PFM_ASSERT(area != STG_AREA_NULL);
    if (s == nullptr) {
        imsg_print(IMSG_ERROR, &_strutl_ks_msg_table, MSG_NULL_STRING);
        return nullptr;
    }
    const int n = strutl_mb_strlen(s);
    // n counts characters, so the area is asked for n + 1 wide characters including the
    // terminator.
    wchar_t *ws = (wchar_t *)stg_alloc(area, (int)((size_t)(n + 1) * sizeof(wchar_t)));
    if (ws == nullptr) {
        imsg_print(IMSG_ERROR, &_strutl_ks_msg_table, MSG_NO_MEMORY);
        return nullptr;
    }
    mbstate_t st;
    memset(&st, 0, sizeof st);
    const char *src = s;
    size_t done = mbsrtowcs(ws, &src, (size_t)n + 1, &st);
    // An invalid sequence returns (size_t)-1, which differs from n as well. The caller then gets
    // an empty string, not null; null is for a null input or missing memory.
    if (done != (size_t)n) {
        imsg_print(IMSG_ERROR, &_strutl_ks_msg_table, MSG_TO_WIDE, s);
        ws[0] = L'\0';
        return ws;
    }
    ws[n] = L'\0';
    return ws;
}

char *strutl_cvt_wide_str_to_str(const wchar_t *ws, stg_area_t area)
{
    PFM_ASSERT(area != STG_AREA_NULL);
    if (ws == nullptr) {
        imsg_print(IMSG_ERROR, &_strutl_ks_msg_table, MSG_NULL_STRING);
        return nullptr;
    }
    mbstate_t st;
    memset(&st, 0, sizeof st);
    const wchar_t *src = ws;
    // A null destination makes this a measuring pass. It gives the byte length without the
    // terminator, or (size_t)-1 if some character has no multibyte form.
    size_t len = wcsrtombs(nullptr, &src, 0, &st);
    const bool bad = len == (size_t)-1;
    char *s = (char *)stg_alloc(area, bad ? 1 : (int)len + 1);
    if (s == nullptr) {
        imsg_print(IMSG_ERROR, &_strutl_ks_msg_table, MSG_NO_MEMORY);
        return nullptr;
    }
    if (bad) {
        imsg_print(IMSG_ERROR, &_strutl_ks_msg_table, MSG_FROM_WIDE);
        s[0] = '\0';
        return s;
    }
    // The second pass needs a fresh conversion state and must start at the beginning again.
    memset(&st, 0, sizeof st);
    src = ws;
    wcsrtombs(s, &src, len + 1, &st);
    s[len] = '\0';
    return s;
}

int strutl_get_sys_char_type(void) { return strutl_multibyte() ? 0 : 1; }

int strutl_test_char(const char *s, size_t max, int classes, int *len)
{
    wchar_t wc;
    // A readable character is classified by the wide functions. An unreadable one is judged as a
    // single byte with a length of 1, and NUL gives length 0.
    int n = read_wide(s, max, &wc);
    int have = 0;
    if (n < 0) {
        n = 1;
        const int c = (unsigned char)*s;
        const bool up = isupper(c), lo = islower(c), dig = isdigit(c), pun = ispunct(c);
        if (up || lo) have |= STRUTL_CHAR_ALPHA;
        if (up) have |= STRUTL_CHAR_UPPER;
        if (lo) have |= STRUTL_CHAR_LOWER;
        if (dig) have |= STRUTL_CHAR_DIGIT;
        if (isxdigit(c)) have |= STRUTL_CHAR_XDIGIT;
        if (up || lo || dig) have |= STRUTL_CHAR_ALNUM;
        if (isspace(c)) have |= STRUTL_CHAR_SPACE;
        if (pun) have |= STRUTL_CHAR_PUNCT;
        if (pun || up || lo || dig || c == ' ') have |= STRUTL_CHAR_PRINT;
        if (pun || up || lo || dig) have |= STRUTL_CHAR_GRAPH;
    } else {
        const wint_t w = (wint_t)wc;
        if (iswalpha(w)) have |= STRUTL_CHAR_ALPHA;
        if (iswupper(w)) have |= STRUTL_CHAR_UPPER;
        if (iswlower(w)) have |= STRUTL_CHAR_LOWER;
        if (iswdigit(w)) have |= STRUTL_CHAR_DIGIT;
        if (iswxdigit(w)) have |= STRUTL_CHAR_XDIGIT;
        if (iswalnum(w)) have |= STRUTL_CHAR_ALNUM;
        if (iswspace(w)) have |= STRUTL_CHAR_SPACE;
        if (iswpunct(w)) have |= STRUTL_CHAR_PUNCT;
        if (iswprint(w)) have |= STRUTL_CHAR_PRINT;
        if (iswgraph(w)) have |= STRUTL_CHAR_GRAPH;
    }
    if (len != nullptr) *len = n;
    // All requested classes must apply: asking for ALPHA and UPPER together fails for a lower-case
    // letter. With classes 0 the answer is 1.
    return (have & classes) == classes ? 1 : 0;
}

// --- Search ------------------------------------------------------------------------

int strutl_find_char(const char *s, int start, char c, int *pos)
{
    const bool mb = strutl_multibyte();
    const char *p = s + start;
    if (!mb) {
        // strchr would find the terminator for a NUL c, so that case is made a miss. A miss
        // reports the end of the string: "abc" from 1 gives 1 + 2 = 3.
        const char *hit = c != '\0' ? strchr(p, c) : nullptr;
        *pos = hit != nullptr ? (int)(hit - s) : start + (int)strlen(p);
        return hit != nullptr;
    }
    for (; *p != '\0'; p += strutl_step(p, mb)) {
        // Just the first byte of each character is compared, so c can't match inside a multibyte
        // character.
        if (*p == c) {
            *pos = (int)(p - s);
            return 1;
        }
    }
    *pos = (int)(p - s);
    return 0;
}

int strutl_find_char_from(const char *s, int start, const char *set, int *pos, int *set_pos)
{
    const bool mb = strutl_multibyte();
    const char *p = s + start;
    for (; *p != '\0';) {
        const int n = strutl_step(p, mb);
        // The result is the position in set, or negative when the character isn't in it; it is
        // handed on through set_pos.
        const int k = strutl_char_in_set(p, n, set, mb);
        if (k >= 0) {
            *pos = (int)(p - s);
            if (set_pos != nullptr) *set_pos = k;
            return 1;
        }
        p += n;
    }
    *pos = (int)(p - s);
    return 0;
}

int strutl_find_str_range(const char *s, int start, int limit, const char *sub, int *pos)
{
    const bool mb = strutl_multibyte();
    const size_t sl = strlen(sub);
    const char *p = s + start;
    // An empty sub matches at start, unless start is at the end of the string or at the limit.
    if (sl == 0) {
        if (*p == '\0' || (limit > 0 && start >= limit)) {
            *pos = start;
            return 0;
        }
        *pos = start;
        return 1;
    }
    for (; *p != '\0'; p += strutl_step(p, mb)) {
        // The limit bounds where a match begins, not where it ends: in "abcdef" with limit 3, "cd"
        // is still found at 2. Limit 0 means none. A miss sets *pos to the string's full length,
        // even when the limit stopped the walk.
        if (limit > 0 && p - s >= limit) break;
        if (*p == *sub && strncmp(p, sub, sl) == 0) {
            *pos = (int)(p - s);
            return 1;
        }
    }
    *pos = (int)(p - s) + (int)strlen(p);
    return 0;
}

int strutl_find_str(const char *s, int start, const char *sub, int *pos)
{
    return strutl_find_str_range(s, start, 0, sub, pos);
}

int strutl_right_char(const char *s, int n, char c, int *pos)
{
    const bool mb = strutl_multibyte();
    if (!mb) {
        // strnlen keeps the search inside the string when n is larger than its length.
        const void *hit = n > 0 && c != '\0' ? memrchr(s, c, strnlen(s, (size_t)n)) : nullptr;
        // Unlike strutl_find_char, a miss leaves *pos unchanged.
        if (hit == nullptr) return 0;
        *pos = (int)((const char *)hit - s);
        return 1;
    }
    // Character boundaries are found reliably only from the front, so the walk goes forward and
    // keeps the latest hit.
    int found = -1;
    for (const char *p = s; *p != '\0' && p - s < n; p += strutl_step(p, mb))
        if (*p == c) found = (int)(p - s);
    if (found < 0) return 0;
    *pos = found;
    return 1;
}

int strutl_find_last_char(const char *s, int start, int end, int *pos)
{
    const bool mb = strutl_multibyte();
    if ((end >= 0 && end < start) || s[start] == '\0') {
        *pos = 0;
        return 0;
    }
    int last = start;
    for (const char *p = s + start; *p != '\0'; p += strutl_step(p, mb)) {
        // end is inclusive, and a negative one means up to the end of the string. For "abcdef"
        // with start 1 and end 3 the result is 3.
        if (end >= 0 && p - s > end) break;
        last = (int)(p - s);
    }
    *pos = last;
    return 1;
}

int strutl_match_last_char(const char *s, char c)
{
    if (s == nullptr || *s == '\0') return 0;
    const bool mb = strutl_multibyte();
    if (!mb) return s[strlen(s) - 1] == c;
    const char *last = s;
    for (const char *p = s; *p != '\0'; p += strutl_step(p, mb)) last = p;
    return *last == c;
}

int strutl_find_end_delim(const char *s, int start, char open, char close, int *pos)
{
    const bool mb = strutl_multibyte();
    // start must lie behind the opening delimiter. In "a(b)c)d" from 0, the inner pair raises and
    // lowers depth, and the match is at 5. close is tested before open, so with equal delimiters
    // the first one met ends the search.
    int depth = 0;
    const char *p = s + start;
    for (; *p != '\0'; p += strutl_step(p, mb)) {
        if (*p == close) {
            if (depth == 0) {
                *pos = (int)(p - s);
                return 1;
            }
            depth--;
        } else if (*p == open) {
            depth++;
        }
    }
    *pos = (int)(p - s);
    return 0;
}

char *strutl_strrpbrk(const char *s, const char *set)
{
    const bool mb = strutl_multibyte();
    const char *found = nullptr;
    for (const char *p = s; *p != '\0';) {
        const int n = strutl_step(p, mb);
        if (strutl_char_in_set(p, n, set, mb) >= 0) found = p;
        p += n;
    }
    return const_cast<char *>(found);
}

int strutl_match_prefix(const char *a, const char *b, int *len)
{
    const bool mb = strutl_multibyte();
    const char *p = a;
    while (*p != '\0') {
        const int n = strutl_step(p, mb);
        // Whole characters are compared, so the reported length never ends in the middle of one.
        if (memcmp(p, b + (p - a), (size_t)n) != 0) break;
        p += n;
    }
    if (len != nullptr) *len = (int)(p - a);
    // Returns 0 only when both strings end together: "abcd" and "abxy" give 1 with a length of 2.
    return (*p == '\0' && b[p - a] == '\0') ? 0 : 1;
}

int strutl_cmp_ignore_whitespace(const char *a, const char *b)
{
    auto sp = [](char c) { return isspace((unsigned char)c) != 0; };
    while (sp(*a)) a++;
    while (sp(*b)) b++;
    const char *ea = a + strlen(a), *eb = b + strlen(b);
    while (ea > a && sp(ea[-1])) ea--;
    while (eb > b && sp(eb[-1])) eb--;
    while (a < ea && b < eb) {
        // A run of whitespace matches a run of any other length, but not its absence: "a  b"
        // equals " a b ", while "ab" and "a b" differ.
        if (sp(*a) && sp(*b)) {
            while (a < ea && sp(*a)) a++;
            while (b < eb && sp(*b)) b++;
        } else if (*a == *b) {
            a++;
            b++;
        } else {
            return 1;
        }
    }
    return (a == ea && b == eb) ? 0 : 1;
}

// --- Editing in place --------------------------------------------------------------

void strutl_strip_whitespace(char *s, int leading, int trailing)
{
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    size_t len = strlen(s);
    // Trailing blanks go first, so that len is already right for the move below. Spaces and tabs
    // are removed here; newlines stay.
    if (trailing)
        while (len > 0 && blank(s[len - 1])) s[--len] = '\0';
    if (leading) {
        size_t k = 0;
        while (blank(s[k])) k++;
        if (k > 0) memmove(s, s + k, len - k + 1);
    }
}

void strutl_slide_tail(char *s, int offset, int delta)
{
    // The tail includes the terminator. A positive delta needs that much spare room in the buffer,
    // and a negative one must not reach back beyond the start of s.
    const size_t tail = strlen(s + offset) + 1;
    memmove(s + offset + delta, s + offset, tail);
}

int strutl_replace_substr(char *s, size_t offset, size_t size, size_t n, const char *repl)
{
    const size_t len = strlen(s);
    const size_t rlen = strlen(repl);
    // Clamping offset first keeps len - offset from wrapping below zero in the next line.
    if (offset > len) offset = len;
    if (n > len - offset) n = len - offset;
    // Replacing 5 bytes of an 11-byte string with 3 needs 11 - 5 + 3 + 1 = 10 bytes. If that
    // doesn't fit, s stays unchanged.
    if (len - n + rlen + 1 > size) {
        imsg_print(IMSG_ERROR, &_strutl_ks_msg_table, MSG_BUFFER_TOO_SMALL);
        return 1;
    }
    // The tail has to move before repl is written, since a longer replacement would overwrite it.
    // repl must not point into s.
    memmove(s + offset + rlen, s + offset + n, len - offset - n + 1);
    memcpy(s + offset, repl, rlen);
    return 0;
}

int strutl_find_replace_substr(char *s, size_t size, const char *pattern, const char *repl)
{
    int off;
    // An empty pattern inserts repl at the front of a non-empty string.
    if (pattern[0] == '\0') {
        if (s[0] == '\0') return 0;
        off = 0;
    } else if (!strutl_find_str(s, 0, pattern, &off)) {
        return 0;
    }
    // Turns the status round: 1 means replaced, while 0 covers both no match and too small a
    // buffer.
    return strutl_replace_substr(s, (size_t)off, size, strlen(pattern), repl) == 0 ? 1 : 0;
}

int strutl_prepend(char *buf, int offset, const char *prefix)
{
    const int len = (int)strlen(prefix);
    if (len == 0) return offset;
    const int at = offset - len;
    // Text is built from right to left, with offset as the start of what is already there. A
    // negative result is the number of bytes missing, with buf unchanged: offset 3 and a 5-byte
    // prefix give -2. No terminator is written.
    if (at < 0) return at;
    memcpy(buf + at, prefix, (size_t)len);
    return at;
}

// --- Bounded copies ----------------------------------------------------------------

char *strutl_escape_ctl(char *dst, const char *src, size_t size)
{
    static const char hex[] = "0123456789abcdef";
    size_t n = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(src); *p != 0; p++) {
        char esc[4];
        size_t len = 1;
        esc[0] = (char)*p;
        if (*p == '\\') {
            esc[1] = '\\';
            len = 2;
        } else if (*p < 0x20 || *p > 0x7e) {
            esc[0] = '\\';
            esc[1] = 'x';
            esc[2] = hex[*p >> 4];
            esc[3] = hex[*p & 0xf];
            len = 4;
        }
        // An escape is written whole or not at all: with size 4, "ab" followed by a newline gives
        // just "ab", as the 4-byte escape doesn't fit. size must be at least 1.
        if (n + len > size - 1) break;
        memcpy(dst + n, esc, len);
        n += len;
    }
    dst[n] = '\0';
    return dst;
}

int strutl_cpy_buf(char *dst, const char *src, size_t size)
{
    if (size == 0) return 1;
    size_t len = strlen(src);
    if (len < size) {
        memcpy(dst, src, len + 1);
        return 0;
    }
    // Cut copies are still terminated: "abcd" into 4 bytes leaves "abc" and returns 1.
    memcpy(dst, src, size - 1);
    dst[size - 1] = '\0';
    return 1;
}

int strutl_ncpy_buf(char *dst, const char *src, size_t n, size_t size)
{
    if (size == 0) return 1;
    // n is taken as given, without looking for a terminator, so src must have the copied bytes
    // readable: n, or size - 1 when cut.
    if (n < size) {
        memcpy(dst, src, n);
        dst[n] = '\0';
        return 0;
    }
    memcpy(dst, src, size - 1);
    dst[size - 1] = '\0';
    return 1;
}

char *strutl_ncpy(char *dst, const char *src, size_t n)
{
    // dst needs n + 1 bytes, and the two ranges must not overlap.
    memcpy(dst, src, n);
    dst[n] = '\0';
    return dst;
}

int strutl_ccpy_buf(char *dst, const char *src, size_t size, const char *stop, char **rest)
{
    if (size == 0) {
        if (rest != nullptr) *rest = const_cast<char *>(src);
        return 1;
    }
    const bool mb = strutl_multibyte();
    const size_t nstop = strlen(stop);
    auto is_stop = [&](char c) {
        if (nstop == 0) return false;
        // Sets of one or two characters are compared directly, longer ones through strchr. The
        // loop below tests for the terminator first, so c is never NUL here.
        if (nstop <= 2) return c == stop[0] || (nstop == 2 && c == stop[1]);
        return strchr(stop, c) != nullptr;
    };
    const char *p = src;
    size_t used = 0;
    int full = 0;
    while (*p != '\0' && !is_stop(*p)) {
        const size_t n = (size_t)strutl_step(p, mb);
        // A multibyte character that doesn't fit completely is left out, not split.
        if (used + n > size - 1) {
            full = 1;
            break;
        }
        memcpy(dst + used, p, n);
        used += n;
        p += n;
    }
    dst[used] = '\0';
    // Points at the stop character, the terminator, or the first character that didn't fit, so the
    // caller can resume there.
    if (rest != nullptr) *rest = const_cast<char *>(p);
    return full;
}

char *strutl_cpy_and_advance(char **cursor, const char *src, size_t n)
{
    char *old = *cursor;
    // Fills a field of exactly n bytes: shorter text is padded with NULs, and text of n or more
    // bytes leaves no terminator. The cursor moves by n either way.
    strncpy(old, src, n);
    *cursor = old + n;
    return old;
}

// --- Numbers -----------------------------------------------------------------------

int strutl_strtol_extended(const char *s, int base, long *value, char **end)
{
    // strtol sets errno on failure but doesn't clear it on success, so an old value would look
    // like an error.
    errno = 0;
    *value = 0;
    char *e;
    long v = strtol(s, &e, base);
    if (end != nullptr) *end = e;
    // Overflow and input without digits are refused with *value left at 0. Trailing text is
    // accepted: "12abc" gives 12 with *end at "abc".
    if (errno != 0 || (v == 0 && e == s)) return 1;
    *value = v;
    return 0;
}

int strutl_strtoul_extended(const char *s, int base, unsigned long *value, char **end)
{
    errno = 0;
    *value = 0;
    char *e;
    // strtoul accepts a minus sign and wraps, so "-1" becomes the largest unsigned long.
    unsigned long v = strtoul(s, &e, base);
    if (end != nullptr) *end = e;
    if (errno != 0 || (v == 0 && e == s)) return 1;
    *value = v;
    return 0;
}

int strutl_strtod_extended(const char *s, double *value, char **end)
{
    errno = 0;
    *value = 0;
    char *e;
    double v = strtod(s, &e);
    if (end != nullptr) *end = e;
    // Results out of range are refused through errno, as in the integer versions.
    if (errno != 0 || (v == 0 && e == s)) return 1;
    *value = v;
    return 0;
}

int strutl_strtol(const char *s, int base, long *value)
{
    char *e;
    if (strutl_strtol_extended(s, base, value, &e) != 0) return 1;
    // The whole string must be used up. For "12abc" the function returns 1, yet *value already
    // holds 12.
    return *e != '\0' ? 1 : 0;
}

int strutl_strtoul(const char *s, int base, unsigned long *value)
{
    char *e;
    if (strutl_strtoul_extended(s, base, value, &e) != 0) return 1;
    return *e != '\0' ? 1 : 0;
}

int strutl_strtod(const char *s, double *value)
{
    char *e;
    if (strutl_strtod_extended(s, value, &e) != 0) return 1;
    return *e != '\0' ? 1 : 0;
}

long strutl_process_long_param(const char *s, long def, long min, long max)
{
    long v;
    // The default is returned as it is, without being held to min and max.
    if (s == nullptr || strutl_strtol(s, 10, &v) != 0) return def;
    if (v < min) return min;
    if (v > max) return max;
    return v;
}

// A number with an optional one-letter unit, scaled by the unit's factor.
static int kstr_scale(const char *s, double k, double m, double g, double none, long *value)
{
    *value = 0;
    errno = 0;
    char *e;
    double d = strtod(s, &e);
    if (errno != 0 || (d == 0 && e == s)) return 1;
    double f;
    // No unit takes the factor none, exactly one letter selects k, m or g, and longer tails such
    // as "kb" are refused.
    if (*e == '\0') {
        f = none;
    } else if (e[1] != '\0') {
        return 1;
    } else {
        switch (*e) {
        case 'k': case 'K': f = k; break;
        case 'm': case 'M': f = m; break;
        case 'g': case 'G': f = g; break;
        default: return 1;
        }
    }
    const double prod = d * f;
    // Out of the 32-bit range (or not a number) has no truthful value.
    if (!std::isfinite(prod) || prod >= 2147483648.0 || prod <= -2147483649.0) return 1;
    int v = (int)prod;
    // The fraction is cut off, but a product that isn't zero must not turn into 0, so it becomes
    // 1.
    if (v == 0 && prod != 0) v = 1;
    *value = v;
    return 0;
}

int strutl_kstr_to_long(const char *s, long *value)
{
    // The result is in units of 1024: "2m" gives 2048, "2048" gives 2, and "512" gives 0.5, which
    // becomes 1.
    return kstr_scale(s, 1, 1024, 1048576, 1.0 / 1024, value);
}

int strutl_kstr_or_str_to_long(const char *s, long *value)
{
    // Here a plain number stays as it is and "1.5k" gives 1536. "2g" is 2147483648, just past the
    // 32-bit range, and is refused.
    return kstr_scale(s, 1024, 1048576, 1073741824, 1, value);
}

char *strutl_u32tostr(uint32_t value, int base, int width)
{
    if (base < 2 || base > 36) return nullptr;
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    char *out = ks_tls_area_buf(&ks_tls_get()->unsigned_text, UNSIGNED_TEXT_SIZE);
    // Filling with zeros first means that any padded width can be served by choosing the start of
    // the result.
    memset(out, '0', UNSIGNED_TEXT_SIZE - 1);
    out[UNSIGNED_TEXT_SIZE - 1] = '\0';
    int i = UNSIGNED_TEXT_SIZE - 1;
    // Digits are placed from the right: 255 in base 16 puts "ff" into the last two places and
    // leaves i at 30.
    for (uint32_t v = value; v != 0 && i > 0; v /= (uint32_t)base) out[--i] = digits[v % (uint32_t)base];
    if (width < 0) {
        // The loop above writes no digit for 0, so one of the filled-in zeros is returned.
        if (value == 0) return out + UNSIGNED_TEXT_SIZE - 2;
        return out + i;
    }
    if (width > UNSIGNED_TEXT_SIZE - 1) width = UNSIGNED_TEXT_SIZE - 1;
    // Exactly width digits are returned: 255 in base 16 gives "00ff" for width 4, but "f" for
    // width 1. The pointer lies inside the shared buffer, so it must not be freed.
    return out + (UNSIGNED_TEXT_SIZE - 1 - width);
}

// --- Case and names --------------------------------------------------------------

int strutl_cvt_case_char(const char *c, int len, int upper, char *dst)
{
    if (len <= 0) return 0;
    const bool mb = strutl_multibyte();
    if (len == 1) {
        const int b = (unsigned char)*c;
        dst[0] = (char)(upper ? toupper(b) : tolower(b));
        return 1;
    }
    if (mb) {
        wchar_t wc;
        if (read_wide(c, (size_t)len, &wc) == len) {
            wchar_t conv = (wchar_t)(upper ? towupper((wint_t)wc) : towlower((wint_t)wc));
            mbstate_t st;
            memset(&st, 0, sizeof st);
            // The converted character may have another length than the original, so dst needs room
            // for the locale's longest one.
            size_t n = wcrtomb(dst, conv, &st);
            if (n != (size_t)-1) return (int)n;
        }
    }
    // A character that can't be decoded or converted is copied unchanged.
    memcpy(dst, c, (size_t)len);
    return len;
}

int strutl_cvt_case_string(const char *s, int upper, size_t size, char *dst)
{
    const bool mb = strutl_multibyte();
    size_t used = 0;
    const char *p = s;
    while (*p != '\0') {
        char tmp[MB_LEN_MAX];
        int out;
        const int n = strutl_step(p, mb);
        wchar_t wc;
        if (mb && read_wide(p, (size_t)n, &wc) < 0) {
            memcpy(tmp, p, (size_t)n); // invalid byte: as it is
            out = n;
        } else {
            out = strutl_cvt_case_char(p, n, upper, tmp);
        }
        // One byte stays reserved for the terminator, and a character that doesn't fit ends the
        // copy, which then returns 0.
        if (used + (size_t)out + 1 > size) break;
        memcpy(dst + used, tmp, (size_t)out);
        used += (size_t)out;
        p += n;
    }
    if (size > 0) dst[used] = '\0';
    return *p == '\0' ? 1 : 0;
}

int strutl_stricoll(const char *a, const char *b)
{
    // Twice the length leaves room for characters that grow when their case changes.
    const size_t la = strlen(a) * 2 + 1, lb = strlen(b) * 2 + 1;
    char *ca = (char *)malloc(la);
    char *cb = (char *)malloc(lb);
    int r;
    // If memory is missing or a lowered copy doesn't fit, the originals are compared with strcoll,
    // so the order then depends on case.
    if (ca != nullptr && cb != nullptr && strutl_cvt_case_string(a, 0, la, ca) && strutl_cvt_case_string(b, 0, lb, cb))
        r = strcoll(ca, cb);
    else
        r = strcoll(a, b);
    free(ca);
    free(cb);
    return r;
}

int strutl_is_ok_name(const char *name, const char *forbidden_first, const char *allowed)
{
    if (name == nullptr || *name == '\0') return 0;
    const bool mb = strutl_multibyte();
    for (const char *p = name; *p != '\0';) {
        wchar_t wc;
        const int n = read_wide(p, MB_CUR_MAX, &wc);
        // An unreadable character makes the name invalid, whatever the allowed set says.
        if (n <= 0) return 0;
        // This test applies to the first character alone and can't be overridden by allowed.
        if (p == name && forbidden_first != nullptr && strutl_char_in_set(p, n, forbidden_first, mb) >= 0) return 0;
        const int b = (unsigned char)*p;
        bool special;
        if (mb) {
            const wint_t w = (wint_t)wc;
            // ASCII punctuation is special in both branches; a multibyte character is special just
            // when it is a control, a space or unprintable.
            special = iswcntrl(w) || iswspace(w) || !iswprint(w) || (n == 1 && b < 0x80 && ispunct(b));
        } else {
            special = (b < 0x80 && ispunct(b)) || iscntrl(b) || isspace(b) || !isprint(b);
        }
        // Special characters pass only if listed: "a_b" is accepted when allowed contains the
        // underscore.
        if (special && (allowed == nullptr || strutl_char_in_set(p, n, allowed, mb) < 0)) return 0;
        p += n;
    }
    return 1;
}

int strutl_cvt_sjis_to_euc(unsigned int s1, unsigned int s2, unsigned char *e1, unsigned char *e2)
{
    s1 &= 0xff;
    s2 &= 0xff;
    unsigned int row, col;
    // One lead byte covers two rows, and the second byte picks which: from 0x9f on it is the even
    // one. The pair 0x88 0x9f gives row 0x30 and column 0x21, and so the code 0xB0A1.
    if (s2 >= 0x9f) {
        row = s1 <= 0x9f ? 2 * s1 - 0xe0 : 2 * s1 - 0x160;
        col = s2 - 0x7e;
    } else {
        // Lead bytes above 0x9f resume after a gap of 64 values, or 128 rows, hence the larger
        // constant.
        row = s1 <= 0x9f ? 2 * s1 - 0xe1 : 2 * s1 - 0x161;
        // Second bytes skip 0x7f, so those above it are shifted by one more.
        col = s2 < 0x7f ? s2 - 0x1f : s2 - 0x20;
    }
    const unsigned int code = ((row * 256 + col) | 0x8080) & 0xffff;
    if (e1 != nullptr) *e1 = (unsigned char)(code >> 8);
    if (e2 != nullptr) *e2 = (unsigned char)(code & 0xff);
    return (int)code;
}
