// Message text helpers: measuring and fitting texts on a terminal (display
// width, character count, cutting, filling with blanks, tab expansion) and
// removing style sequences.
//
// All work in the process's locale. In a single-byte locale (largest
// character below 2 bytes) a byte is a character of width 1; otherwise
// characters are stepped over whole and measured with the standard column
// width. A character that cannot be converted, or that has no column width
// (a control character), counts as many columns as it has bytes.
#pragma once

// Cuts s in place to at most n bytes, never in the middle of a character:
// 1 when cut, 0 when it already fits (or s is NULL).
int imsg_truncate(char *s, int n);
// Display width of the one character at p of len bytes; 0 for an empty
// string or len 0.
int imsg_disp_width(const char *p, int len);
// Display width of s.
int imsg_strwidth(const char *s);
// Number of characters of s.
int imsg_charcount(const char *s);
// Fits s to at least min and at most max columns (max negative: no limit):
// keeps the head, or the tail with keep_tail; blanks fill up to min, before
// the text with pad_left. 1 with the text in buf and its width (fill
// included) in *width_out; 0, buf untouched, when it does not fit size bytes.
int imsg_make_width(const char *s, int min, int max, int keep_tail, int pad_left, int size, char *buf,
                    int *width_out);
// Expands the tabs of one line from start_col (tab stops every tab_size
// columns; 0 means the process tab size, VELLUM_TAB_SIZE or 8), copying up to
// and including a newline. Stops before a character that would take the
// column past max (-1: no limit) or leave no room for the NUL. *width_out:
// columns written; *bytes_out: bytes written. 1 when the line was used up
// to its end or newline, else 0.
int imsg_detabify_general(int tab_size, int start_col, const char *line, int max, int size, char *buf,
                          int *width_out, int *bytes_out);
// imsg_detabify_general with the process tab size from column 0.
int imsg_detabify(const char *line, int max, int size, char *buf, int *width_out, int *bytes_out);
// Copies src into dst (at least as large) without the four-byte style
// sequences (0x01 0x01, "0" or "1", "B", "I" or "U"); 0.
int imsg_strip_style_chars(char *dst, const char *src);
