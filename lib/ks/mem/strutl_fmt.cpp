// String formats: flag tables, printf directives, character substitution,
// the string hash, UTF-8/UTF-16 conversion, bounded formatting and the
// reversible scrambler.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "lib/ks/mem/garray.h"
#include "lib/ks/mem/ks_tls.h"
#include "lib/ks/mem/strutl.h"
#include "lib/ks/mem/strutl_int.h"
#include "lib/ks/proc/date.h"

// Renders flag words as text and parses them back, picks printf directives out of a format, and
// converts, hashes, formats and scrambles strings. The functions are independent apart from pairs
// that mirror each other: flags to and from names, UTF-16 to and from UTF-8, and the two scrambler
// directions, which must share one alphabet and one mask function. Most write into a buffer the
// caller supplies and report a lack of room through the return code. The flag text instead goes to
// a buffer reached through the thread record, so a later call overwrites an earlier result.
#define FLAGS_TEXT_SIZE 1024
#define FLAGS_FROM_MAX 1022

// --- Flag tables ---------------------------------------------------------------------

char *strutl_flags_to_str(uint32_t flags, const char *sep, const strutl_flag_name_t *table, int count)
{
    // A null or empty separator means one space, here and in strutl_flags_from_str, so default
    // output of known flags can be parsed back.
    if (sep == nullptr || *sep == '\0') sep = " ";
    char *text = ks_tls_area_buf(&ks_tls_get()->flags_text, FLAGS_TEXT_SIZE);
    text[0] = '\0';
    bool first = true;
    for (int i = 0; i < count; i++) {
        // One shared bit is enough to print a name. The bits of a printed entry are then cleared,
        // so table order matters: a wide mask placed first hides the narrower ones it covers.
        if ((flags & table[i].mask) == 0) continue;
        if (first)
            strutl_concat(text, FLAGS_TEXT_SIZE, 2, text, table[i].name);
        else
            strutl_concat(text, FLAGS_TEXT_SIZE, 3, text, sep, table[i].name);
        first = false;
        flags &= ~table[i].mask;
    }
    // Bits no entry claimed are shown in hex. With only 0x1 named A, flags 0x5 gives "A
    // UNKNOWN(0x4)"; the space is part of the format and sep is not used here.
    if (flags != 0) {
        char unknown[32];
        snprintf(unknown, sizeof unknown, " UNKNOWN(0x%x)", flags);
        strutl_concat(text, FLAGS_TEXT_SIZE, 2, text, unknown);
    }
    return text;
}

// Returns the OR of the masks for the names in text. Zero is ambiguous on its own: *bad stays null
// for empty text and points at the offending name, inside the caller's text, when a name is not in
// the table.
uint32_t strutl_flags_from_str(const char *text, int exact, const char *sep, const strutl_flag_name_t *table,
                               int count, const char **bad)
{
    if (sep == nullptr || *sep == '\0') sep = " ";
    *bad = nullptr;
    char buf[FLAGS_FROM_MAX + 1];
    // Works on a copy because separators are overwritten with terminators below. Offsets in the
    // copy equal offsets in text, which is what lets *bad be computed from start.
    strutl_cpy_buf(buf, text, sizeof buf);
    if (buf[0] == '\0') return 0;
    const int seplen = (int)strlen(sep);
    uint32_t mask = 0;
    int start = 0;
    for (;;) {
        int at;
        const int more = strutl_find_str(buf, start, sep, &at);
        // Relies on strutl_find_str setting at to the end of the text when no separator is left,
        // so the last name is terminated by the same store.
        buf[at] = '\0';
        const char *name = buf + start;
        int i = 0;
        for (; i < count; i++) {
            const char *tn = table[i].name != nullptr ? table[i].name : "";
            if (exact ? strcmp(tn, name) == 0 : strutl_stricoll(tn, name) == 0) break;
        }
        if (i == count) {
            *bad = text + start;
            return 0;
        }
        mask |= table[i].mask;
        if (!more) break;
        start = at + seplen;
        if (buf[start] == '\0') break; // a separator at the very end ends the list
    }
    return mask;
}

// Builds a heap array of separately allocated names; the caller owns both the array and the
// strings. *n counts only entries already stored, so it is valid after a failure too.
void strutl_flags_to_str_list(uint32_t flags, const strutl_flag_name_t *table, int count, char ***array, int *n)
{
    *array = garray_create<char *>(STG_AREA_HEAP, 1);
    *n = 0;
    if (*array == nullptr) return;
    // Out of memory: the names gathered so far are what the caller gets.
    auto push = [&](const char *name) -> bool {
        char *copy = stg_strdup(name);
        if (copy == nullptr) return false;
        // Room is made before the store and before *n moves. The copy has no owner until then, so
        // it is freed here if the array cannot grow.
        if (garray_reserve(array, (size_t)*n) != 0) {
            stg_free(copy);
            return false;
        }
        (*array)[(*n)++] = copy;
        return true;
    };
    bool ok = true;
    for (int i = 0; i < count && ok; i++) {
        // Needs the entry's whole mask to be set, unlike strutl_flags_to_str, which accepts one
        // shared bit.
        if ((flags & table[i].mask) == table[i].mask) ok = push(table[i].name);
        flags &= ~table[i].mask;
    }
    if (ok && flags != 0) {
        char unknown[32];
        snprintf(unknown, sizeof unknown, " UNKNOWN(0x%x)", flags);
        push(unknown);
    }
}

// --- printf directives -----------------------------------------------------------------

int strutl_find_printf_directive(const char *fmt, int start, size_t size, char *directive, int *next, int *type,
                                 int *star_width, int *star_precision)
{
    *type = strutl_printf_kind_unknown;
    *star_width = 0;
    *star_precision = 0;
    int pct;
    if (!strutl_find_char(fmt, start, '%', &pct)) {
        *next = pct;
        return 0;
    }
    const char *p = fmt + pct + 1;
    // strchr also matches the terminator, so without the first test a format ending in a percent
    // sign would be read past its end.
    if (*p != '\0' && strchr(" #'+-0", *p) != nullptr) p++;
    if (*p == '*') {
        *star_width = 1;
        p++;
    } else {
        while (*p >= '0' && *p <= '9') p++;
    }
    bool ok = true;
    if (*p == '.') {
        p++;
        if (*p == '*') {
            *star_precision = 1;
            p++;
        } else if (*p >= '0' && *p <= '9') {
            while (*p >= '0' && *p <= '9') p++;
        } else {
            ok = false;
        }
    }
    int mod = 0;
    if (ok) {
        // The double l must be tested before the single one, or the second l would be taken for
        // the conversion letter.
        if (p[0] == 'l' && p[1] == 'l') {
            mod = strutl_printf_kind_longlong;
            p += 2;
        } else if (*p == 'h') {
            // h leaves mod at 0 because a short argument is promoted to int when passed, so the
            // caller fetches an int.
            p++;
        } else if (*p == 'l') {
            mod = strutl_printf_kind_long;
            p++;
        }
        switch (*p) {
        case '%': *type = strutl_printf_kind_percent; break;
        case 'p': *type = strutl_printf_kind_pointer; break;
        case 's': *type = strutl_printf_kind_string; break;
        case 'e': case 'E': case 'f': case 'g': case 'G': *type = strutl_printf_kind_double; break;
        case 'd': case 'i': *type = mod != 0 ? mod : strutl_printf_kind_int; break;
        case 'c': case 'o': case 'u': case 'x': case 'X':
            *type = mod == strutl_printf_kind_long       ? strutl_printf_kind_ulong
                    : mod == strutl_printf_kind_longlong ? strutl_printf_kind_ulonglong
                                                         : strutl_printf_kind_uint;
            break;
        default: ok = false;
        }
    }
    if (!ok) {
        *type = strutl_printf_kind_unknown;
        *next = pct;
        return 0;
    }
    p++;
    *next = (int)(p - fmt);
    // A size of 0 means the caller does not want the directive's text, and directive is then not
    // touched.
    if (size > 0) strutl_ncpy_buf(directive, fmt + pct, (size_t)(p - (fmt + pct)), size);
    return 1;
}

// --- Substitution and hashing ------------------------------------------------------------

int strutl_xlate_chars_to_strings(char *dst, const char *s, const char *set, const char *const *strings)
{
    const bool mb = strutl_multibyte();
    char *w = dst;
    for (const char *p = s; *p != '\0';) {
        const int n = strutl_step(p, mb);
        // k is a byte offset, not a character count. After a two-byte character at the start of
        // set, the next character uses strings[2].
        const int k = strutl_char_in_set(p, n, set, mb);
        if (k >= 0) {
            const size_t l = strlen(strings[k]);
            memcpy(w, strings[k], l);
            w += l;
        } else {
            memcpy(w, p, (size_t)n);
            w += n;
        }
        p += n;
    }
    *w = '\0';
    return (int)(w - dst);
}

// Rotates the hash left by 5 and adds the next byte: with seed 0, "ab" gives 97, then 97 * 32 + 98
// = 3202. Passing one result as the next seed hashes the strings as if joined.
uint32_t strutl_str_to_hash32(uint32_t seed, const char *s)
{
    uint32_t h = seed;
    // Bytes are read as unsigned so that values from 0x80 up hash alike whether or not char is
    // signed.
    for (const unsigned char *p = (const unsigned char *)s; *p != 0; p++) h = ((h << 5) | (h >> 27)) + *p;
    return h;
}

// --- UTF-16 and UTF-8 ----------------------------------------------------------------------

int strutl_utf16to8(char *dst, const wchar_t *units, int count, int size)
{
    int o = 0;
    for (int i = 0; i < count; i++) {
        uint32_t v = (uint32_t)units[i];
        if (v >= 0xd800 && v <= 0xdbff && i + 1 < count) {
            const uint32_t lo = (uint32_t)units[i + 1];
            if (lo >= 0xdc00 && lo <= 0xdfff) {
                // Joins a surrogate pair: 0xd83d 0xde00 gives 0x3d * 1024 + 0x200 + 0x10000 =
                // 0x1f600. A surrogate without its partner is encoded by itself in three bytes.
                v = (v - 0xd800) * 1024 + (lo - 0xdc00) + 0x10000;
                i++;
            }
        }
        // The four-byte form carries 21 bits; a larger value would spill into the lead byte's tag,
        // so it becomes U+FFFD.
        if (v >= 0x200000) v = 0xfffd;
        unsigned char b[4];
        int n;
        if (v < 0x80) {
            b[0] = (unsigned char)v;
            n = 1;
        } else if (v < 0x800) {
            b[0] = (unsigned char)(0xc0 | (v >> 6));
            b[1] = (unsigned char)(0x80 | (v & 0x3f));
            n = 2;
        } else if (v < 0x10000) {
            b[0] = (unsigned char)(0xe0 | (v >> 12));
            b[1] = (unsigned char)(0x80 | ((v >> 6) & 0x3f));
            b[2] = (unsigned char)(0x80 | (v & 0x3f));
            n = 3;
        } else {
            b[0] = (unsigned char)(0xf0 | (v >> 18));
            b[1] = (unsigned char)(0x80 | ((v >> 12) & 0x3f));
            b[2] = (unsigned char)(0x80 | ((v >> 6) & 0x3f));
            b[3] = (unsigned char)(0x80 | (v & 0x3f));
            n = 4;
        }
        if (o + n > size) {
            dst[o] = '\0';
            return 3;
        }
        memcpy(dst + o, b, (size_t)n);
        o += n;
    }
    dst[o] = '\0';
    return 0;
}

// Returns 0, 1 when the input ends inside a character, or 3 when dst is full. *consumed covers
// only converted characters, so the caller can keep the rest and resume there. dst needs capacity
// + 1 units for the terminator.
int strutl_utf8to16(wchar_t *dst, const char *bytes, int count, int capacity, int *consumed)
{
    // Tag bits of lead and trailing bytes, summed as the loop below shifts them in, so one
    // subtraction removes them. For two bytes that is (0xc0 << 6) + 0x80 = 0x3080: C3 A9 sums to
    // 0x3169 and leaves 0xe9.
    static const uint32_t offsets[6] = {0x00000000u, 0x00003080u, 0x000e2080u,
                                        0x03c82080u, 0xfa082080u, 0x82082080u};
    const unsigned char *b = (const unsigned char *)bytes;
    *consumed = 0;
    int i = 0, o = 0, rc = 0;
    while (i < count) {
        const unsigned char lead = b[i];
        const int trail = lead < 0xc0 ? 0 : lead < 0xe0 ? 1 : lead < 0xf0 ? 2 : lead < 0xf8 ? 3 : lead < 0xfc ? 4 : 5;
        if (i + trail >= count) {
            rc = 1;
            break;
        }
        uint32_t v = 0;
        for (int k = 0; k <= trail; k++) v = (v << 6) + b[i + k];
        v -= offsets[trail];
        // Forms of five and six bytes lie outside Unicode and become one U+FFFD. A subtraction
        // that wraps below zero gives a huge value and ends here as well.
        if (trail >= 4 || v > 0x10ffff) v = 0xfffd;
        const int need = v > 0xffff ? 2 : 1;
        // Tested for both halves at once so that a surrogate pair is not split by a full buffer.
        if (o + need > capacity) {
            rc = 3;
            break;
        }
        if (need == 2) {
            dst[o++] = (wchar_t)(0xd800 + ((v - 0x10000) >> 10));
            dst[o++] = (wchar_t)(0xdc00 + ((v - 0x10000) & 0x3ff));
        } else {
            dst[o++] = (wchar_t)v;
        }
        i += trail + 1;
    }
    dst[o] = 0;
    *consumed = i;
    return rc;
}

// --- Bounded formatting -------------------------------------------------------------------

int strutl_vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
    if (size == 0) {
        va_list cp;
        va_copy(cp, args);
        int n = vsnprintf(nullptr, 0, fmt, cp);
        va_end(cp);
        return n;
    }
    int n = vsnprintf(buf, size, fmt, args);
    // Puts the terminator at the smaller of size - 1 and the length, with a failed call counted as
    // length 0. For size 8, a length of 20 ends at buf[7], and a failure leaves an empty string.
    buf[size - 1 < (size_t)(n < 0 ? 0 : n) ? size - 1 : (size_t)(n < 0 ? 0 : n)] = '\0';
    return n;
}

int strutl_snprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = strutl_vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

// --- Scrambler ----------------------------------------------------------------------------
// Form: the text's bytes mixed with a key stream, written 6 bits per
// character (4 characters per 3 bytes, 2 or 3 for a last partial group), then
// one key character chosen from the clock.

static const char scramble_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";

// Key stream byte for position i, reduced to 8 bits. XOR undoes itself, so both directions call
// this with the same key and index; changing a constant makes text scrambled earlier unreadable.
static unsigned char scramble_mask(unsigned key, size_t i)
{
    return (unsigned char)((key * 167u + (unsigned)i * 29u + 0x5bu) ^ ((unsigned)i >> 3) * 101u);
}

static int alphabet_index(char c)
{
    // strchr would find the terminator for a zero byte and yield index 64, hence the test.
    const char *p = c != '\0' ? strchr(scramble_alphabet, c) : nullptr;
    return p != nullptr ? (int)(p - scramble_alphabet) : -1;
}

// Scrambles text into buf and returns 1, before writing, when it does not fit. With key 0, "A" is
// 0x41 ^ 0x5b = 0x1a, which splits into 6 and 32 and gives "GgA", the last A being the key. Empty
// text stays empty and gets no key character.
int strutl_extract_head(const char *text, char *buf, size_t size)
{
    const size_t n = strlen(text);
    if (n == 0) {
        if (size == 0) return 1;
        buf[0] = '\0';
        return 0;
    }
    // Length with the key character but without the terminator: 5 bytes take 4 + 3 + 1 = 8, so buf
    // needs 9.
    const size_t out_len = n / 3 * 4 + (n % 3 != 0 ? n % 3 + 1 : 0) + 1;
    if (out_len + 1 > size) return 1;
    struct timeval now;
    date_get_timeval(&now);
    // Six bits, so the key is a valid alphabet index. The same text can scramble differently from
    // one call to the next, so compare texts only after unscrambling.
    const unsigned key = (unsigned)((now.tv_sec ^ ((long)now.tv_usec * 1000 >> 10)) & 63);
    size_t o = 0;
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < n; i++) {
        acc = (acc << 8) | (unsigned char)((unsigned char)text[i] ^ scramble_mask(key, i));
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            buf[o++] = scramble_alphabet[(acc >> bits) & 63];
        }
    }
    // The 2 or 4 bits left over are padded with zeros on the right; strutl_extract_tail drops that
    // padding.
    if (bits > 0) buf[o++] = scramble_alphabet[(acc << (6 - bits)) & 63];
    buf[o++] = scramble_alphabet[key];
    buf[o] = '\0';
    return 0;
}

// Reverses strutl_extract_head, taking the key from the last character. It returns 1 for a foreign
// character, an impossible length or a small buffer; a foreign character can be met after bytes
// were written, so buf must not be used after a 1.
int strutl_extract_tail(const char *text, char *buf, size_t size)
{
    const size_t m = strlen(text);
    if (m == 0) {
        if (size == 0) return 1;
        buf[0] = '\0';
        return 0;
    }
    const int key = alphabet_index(text[m - 1]);
    const size_t chars = m - 1;
    // A last group of one character holds 6 bits, too few for a byte, so no valid text has that
    // length.
    if (key < 0 || chars % 4 == 1) return 1;
    // Inverse of the length formula above: 7 characters give 3 + 2 = 5 bytes.
    const size_t n = chars / 4 * 3 + (chars % 4 != 0 ? chars % 4 - 1 : 0);
    if (n + 1 > size) return 1;
    uint32_t acc = 0;
    int bits = 0;
    size_t o = 0;
    for (size_t i = 0; i < chars; i++) {
        const int v = alphabet_index(text[i]);
        if (v < 0) return 1;
        acc = (acc << 6) | (uint32_t)v;
        bits += 6;
        if (bits >= 8 && o < n) {
            bits -= 8;
            buf[o] = (char)((unsigned char)((acc >> bits) & 0xff) ^ scramble_mask((unsigned)key, o));
            o++;
        }
    }
    buf[o] = '\0';
    return 0;
}
