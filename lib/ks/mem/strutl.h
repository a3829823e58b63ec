// String utilities (strutl_): multibyte primitives, search, bounded copies,
// numbers, case and names; concatenation, escaped literals, environment
// expansion, whole files and tokens; flag tables, printf directives, hashing,
// Unicode conversion and bounded formatting.
//
// Texts are NUL-terminated byte strings in the current locale; offsets and
// lengths count bytes. A character is what mblen reads at a place, an invalid
// byte being a character of one byte. Results kept in the calling thread's
// ks block stay valid until the same operation runs again in that thread.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <wchar.h>

#include "lib/ks/mem/stg.h"

struct imsg_msg_table_t;
struct list_t;
extern const imsg_msg_table_t _strutl_ks_msg_table;

// Classes of strutl_test_char (a bit set).
#define STRUTL_CHAR_ALPHA 0x1
#define STRUTL_CHAR_UPPER 0x2
#define STRUTL_CHAR_LOWER 0x4
#define STRUTL_CHAR_DIGIT 0x8
#define STRUTL_CHAR_XDIGIT 0x10
#define STRUTL_CHAR_ALNUM 0x20
#define STRUTL_CHAR_SPACE 0x40
#define STRUTL_CHAR_PUNCT 0x80
#define STRUTL_CHAR_PRINT 0x100
#define STRUTL_CHAR_GRAPH 0x200

// --- Multibyte primitives --------------------------------------------------------

// mblen of s; when mblen fails 1 for a non-NUL byte, else 0.
int strutl_mblen(const char *s, size_t max);
// The next character of s in a per-thread buffer; *s_tail gets the byte after
// it. A NULL or empty s gives "" and leaves *s_tail alone. s_tail is required.
char *strutl_mb_char_from_str(const char *s, char **s_tail);
// Number of characters of s (required).
int strutl_mb_strlen(const char *s);
// Wide value of the next character (tail as strutl_mb_char_from_str); 0 for a
// NULL or empty s, and 0 after "Invalid multibyte character" when unreadable.
int strutl_wide_char_from_str(const char *s, char **s_tail);
// Wide characters of ws (required) before its zero.
int strutl_wide_strlen(const wchar_t *ws);
// Wide copy of s in area (required). NULL after a message for a NULL s or no
// memory; an empty wide string after a message when s does not convert.
wchar_t *strutl_cvt_str_to_wide_str(const char *s, stg_area_t area);
// Multibyte copy of ws in area (required); NULL / "" as above.
char *strutl_cvt_wide_str_to_str(const wchar_t *ws, stg_area_t area);
// 1 in a single-byte locale, else 0.
int strutl_get_sys_char_type(void);
// 1 when the next character of s belongs to every class in classes; *len (may
// be NULL) gets its byte length.
int strutl_test_char(const char *s, size_t max, int classes, int *len);

// --- Search ------------------------------------------------------------------------
// Each returns 1 with the offset in *pos, or 0 with *pos at the terminating
// NUL (unless said otherwise). A byte argument is compared with the first byte
// of each character.

// First character at or after start whose first byte is c.
int strutl_find_char(const char *s, int start, char c, int *pos);
// First character at or after start that is one of the characters of set;
// *set_pos gets its offset within set.
int strutl_find_char_from(const char *s, int start, const char *set, int *pos, int *set_pos);
// First occurrence of sub beginning at a character boundary at or after
// start; an empty sub matches at start unless start is at the end.
int strutl_find_str(const char *s, int start, const char *sub, int *pos);
// As strutl_find_str, only matches that begin before limit (0: no limit).
int strutl_find_str_range(const char *s, int start, int limit, const char *sub, int *pos);
// Last character beginning within the first n bytes whose first byte is c;
// *pos is not written when none is.
int strutl_right_char(const char *s, int n, char c, int *pos);
// Offset of the last character beginning in [start, end] (end -1: to the
// end); 0 with *pos 0 when end < start or s is empty at start.
int strutl_find_last_char(const char *s, int start, int end, int *pos);
// 1 when s is non-empty and the first byte of its last character is c.
int strutl_match_last_char(const char *s, char c);
// From start, open raises a depth and close lowers it; finds the first close
// met at depth 0.
int strutl_find_end_delim(const char *s, int start, char open, char close, int *pos);
// The last character of s that is one of set's characters, or NULL.
char *strutl_strrpbrk(const char *s, const char *set);
// *len gets the byte length of the longest common prefix of whole characters;
// 0 when a and b are equal, else 1.
int strutl_match_prefix(const char *a, const char *b, int *len);
// 0 when a and b are equal apart from leading and trailing whitespace and the
// length of inner whitespace runs, else 1.
int strutl_cmp_ignore_whitespace(const char *a, const char *b);

// --- Editing in place --------------------------------------------------------------

// Removes leading and/or trailing blanks and tabs.
void strutl_strip_whitespace(char *s, int leading, int trailing);
// Moves the tail at offset (terminator included) delta bytes right or left;
// the caller guarantees room.
void strutl_slide_tail(char *s, int offset, int delta);
// Replaces the n bytes at offset of s (a buffer of size bytes) by repl,
// moving the tail; 0, or 1 after "Supplied buffer too small." when the result
// would not fit (nothing changed).
int strutl_replace_substr(char *s, size_t offset, size_t size, size_t n, const char *repl);
// Replaces the first occurrence of pattern in s (buffer of size bytes) by
// repl; 1 when replaced, 0 when not found or when it did not fit.
int strutl_find_replace_substr(char *s, size_t size, const char *pattern, const char *repl);
// Copies prefix to end just before offset of buf; returns the new start
// (offset - length), negative (nothing copied) when it does not fit.
int strutl_prepend(char *buf, int offset, const char *prefix);

// --- Bounded copies (size counts the NUL; every form terminates what it wrote) ------

// Copies src into dst of size bytes: 0 when it fitted, 1 when cut to size - 1;
// size 0 writes nothing and gives 1.
int strutl_cpy_buf(char *dst, const char *src, size_t size);
// Copies src into dst of size bytes (> 0) for a message line: every byte
// outside printable ASCII is written as \xNN and a backslash as \\, so that
// no text from a file or a request can break or forge a line; cut to size - 1
// without splitting an escape. Returns dst.
char *strutl_escape_ctl(char *dst, const char *src, size_t size);
// Copies exactly n bytes of src (NULs included) and a NUL when n < size (0);
// else size - 1 bytes (1). Size 0 gives 1.
int strutl_ncpy_buf(char *dst, const char *src, size_t n, size_t size);
// Copies exactly n bytes and a NUL; returns dst. No bound.
char *strutl_ncpy(char *dst, const char *src, size_t n);
// Copies whole characters until the end or a byte of stop; *rest (may be
// NULL) gets where copying ended; 1 when dst filled first, else 0.
int strutl_ccpy_buf(char *dst, const char *src, size_t size, const char *stop, char **rest);
// strncpy of n bytes at *cursor, then advances *cursor by n; the old cursor.
char *strutl_cpy_and_advance(char **cursor, const char *src, size_t n);

// --- Numbers -----------------------------------------------------------------------
// Each clears errno and stores 0 first. Result 1 when errno is set or nothing
// was read; otherwise the value is stored and the result is 1 when characters
// follow the number, 0 when the whole text was the number.

int strutl_strtol(const char *s, int base, long *value);
int strutl_strtoul(const char *s, int base, unsigned long *value);
int strutl_strtod(const char *s, double *value);
// As above, trailing characters allowed: *end gets where the number ended; 0 or 1.
int strutl_strtol_extended(const char *s, int base, long *value, char **end);
int strutl_strtoul_extended(const char *s, int base, unsigned long *value, char **end);
int strutl_strtod_extended(const char *s, double *value, char **end);
// s wholly a decimal integer: its value clamped to [min, max]; else def.
long strutl_process_long_param(const char *s, long def, long min, long max);
// A size with an optional unit K, M or G: in kilobytes (no unit = bytes) or in
// bytes; 0 with the value, 1 for a malformed or out-of-range text.
int strutl_kstr_to_long(const char *s, long *value);
int strutl_kstr_or_str_to_long(const char *s, long *value);
// Digits of value in base 2..36 (else NULL) in a per-thread buffer: width < 0
// no leading zeros, 0..32 exactly the last width digits (above 32 counts as 32).
char *strutl_u32tostr(uint32_t value, int base, int width);

// --- Case and names --------------------------------------------------------------

// One character (len bytes) to upper or lower case into dst (room for
// MB_CUR_MAX bytes); the bytes written.
int strutl_cvt_case_char(const char *c, int len, int upper, char *dst);
// The whole of s converted into dst of size (>= 1) bytes; 1 when whole, 0 when cut.
int strutl_cvt_case_string(const char *s, int upper, size_t size, char *dst);
// strcoll of lower-case copies of a and b.
int strutl_stricoll(const char *a, const char *b);
// 1 when name is acceptable: non-empty, readable, first character not in
// forbidden_first, special characters only from allowed (sets may be NULL).
int strutl_is_ok_name(const char *name, const char *forbidden_first, const char *allowed);
// EUC-JP code of the Shift-JIS pair (s1, s2); its bytes into *e1, *e2 (may be NULL).
int strutl_cvt_sjis_to_euc(unsigned int s1, unsigned int s2, unsigned char *e1, unsigned char *e2);

// --- Concatenation, literals, expansion --------------------------------------------

// Writes count strings one after the other into buf (size >= 1); the first may
// be buf itself. 0, or 1 when cut to size - 1.
int strutl_concat(char *buf, size_t size, int count, ...);
// New heap (stg_free) or area string of count strings; NULL for more than 32
// strings or no memory; "" for a count below 1.
char *strutl_concat_heap(int count, ...);
char *strutl_concat_area(stg_area_t area, int count, ...);
// Decodes a backslash-escaped literal (quoted: between double quotes) into a
// new heap string (stg_free); 0 with *result set, or 1 and nothing.
int strutl_cstr_to_str(const char *literal, int quoted, char **result);
// One pass of $NAME / ${NAME} expansion; a new heap string (stg_free) or NULL.
char *strutl_expand_evs(const char *s);
// The same; *found gets 1 when the pass met a reference.
char *strutl_expand_evs_status(const char *s, int *found);
// Passes until none finds a reference, at most depth + 1 (0 means 8); NULL
// with errno ENOMEM or EINVAL (bad depth, still references after the last pass).
char *strutl_expand_evs_iterate(const char *s, int depth);

// --- Whole files, tokens, separators, string lists --------------------------------------

// The whole file as one string in area, or NULL (after a message unless
// quiet); a missing file with missing_ok gives "".
char *strutl_read(stg_area_t area, const char *path, int binary, int quiet, int missing_ok);
// The rest of stream as one string in area: size bytes at most (0: grows as
// needed), *cut set to 1 when a fixed size filled first; NULL on failure.
char *strutl_read_fp(stg_area_t area, size_t size, FILE *stream, int quiet, int *cut);
// Writes text as the whole content of path; 0, or 1 after a message unless quiet.
int strutl_write(const char *text, const char *path, int binary, int quiet);
// strtok-like tokenizer on s (NULL continues), position kept per thread.
char *strutl_tokenize(char *s, const char *delims);
// Rewrites every character of seps in src as sep into dst (written only when
// a change is needed; *changed tells). 0, or 1 when the copy was cut.
int strutl_xlate_pname_sep(const char *src, const char *seps, char sep, char *dst, size_t size, int *changed);
// Prints each string of list on standard output (trace: standard error) and a newline.
void strutl_list_print(const list_t *list);
void strutl_list_trace_print(const list_t *list);
// 1 when an element of list equals s.
int strutl_str_in_list(const list_t *list, const char *s);

// --- Flag tables, printf directives, hashing, Unicode -------------------------------

struct strutl_flag_name_t {
    const char *name;
    uint32_t mask;
};

// Directive types of strutl_find_printf_directive.
enum strutl_printf_kind_t {
    strutl_printf_kind_null = 0,
    strutl_printf_kind_unknown = 1,
    strutl_printf_kind_percent = 2,
    strutl_printf_kind_pointer = 3,
    strutl_printf_kind_string = 4,
    strutl_printf_kind_double = 5,
    strutl_printf_kind_int = 6,
    strutl_printf_kind_uint = 7,
    strutl_printf_kind_long = 8,
    strutl_printf_kind_ulong = 9,
    strutl_printf_kind_longlong = 10,
    strutl_printf_kind_ulonglong = 11,
    strutl_printf_kind_end_marker = 12,
};

// Names of the set flags in table order joined by sep (NULL/"" = " "), left
// bits as " UNKNOWN(0x%x)"; a per-thread 1024-byte text.
char *strutl_flags_to_str(uint32_t flags, const char *sep, const strutl_flag_name_t *table, int count);
// Mask named by a sep-joined list of names (exact: strcmp, else ignoring case);
// 0 with *bad at the first unknown name, else *bad NULL.
uint32_t strutl_flags_from_str(const char *text, int exact, const char *sep, const strutl_flag_name_t *table,
                               int count, const char **bad);
// Names of entries whose whole mask is set, as a heap array of heap strings:
// stg_free each string, then the block, which starts STRUTL_ARRAY_HEADER_WORDS
// pointer-sized words (capacity, element size, area) before the first element.
void strutl_flags_to_str_list(uint32_t flags, const strutl_flag_name_t *table, int count, char ***array,
                              int *n);
#define STRUTL_ARRAY_HEADER_WORDS 3
// Next printf directive at or after start: 1 with its text in directive (size
// bytes), *next after it and its type; 0 with *next at the end or at a percent
// sign that starts no directive.
int strutl_find_printf_directive(const char *fmt, int start, size_t size, char *directive, int *next, int *type,
                                 int *star_width, int *star_precision);
// Copies s into dst replacing each character of set by strings[k], k its byte
// offset in set; dst unbounded; the length written.
int strutl_xlate_chars_to_strings(char *dst, const char *s, const char *set, const char *const *strings);
// h = rotl(h, 5) + byte over the bytes of s, starting from seed.
uint32_t strutl_str_to_hash32(uint32_t seed, const char *s);
// UTF-16 units (one per wchar_t) to UTF-8 in dst (size bytes plus the NUL);
// 0, or 3 when dst is full.
int strutl_utf16to8(char *dst, const wchar_t *units, int count, int size);
// UTF-8 to UTF-16 units in dst (capacity units plus the zero); 0, 1 for
// incomplete input, 3 when dst is full; *consumed gets the bytes converted.
int strutl_utf8to16(wchar_t *dst, const char *bytes, int count, int capacity, int *consumed);
// vsnprintf that always NUL-terminates within size (size 0 writes nothing);
// returns the length the whole text would have.
int strutl_snprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int strutl_vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
    __attribute__((format(printf, 3, 0)));
// Reversible scrambler: text to a printable form and back; 0, or 1 when the
// result does not fit in size bytes (or, for the tail, a character is foreign).
int strutl_extract_head(const char *text, char *buf, size_t size);
int strutl_extract_tail(const char *text, char *buf, size_t size);
