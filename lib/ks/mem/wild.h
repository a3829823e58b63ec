// Wildcard patterns: "*", "?", bracket sets, backslash escapes and "..." for
// any number of directory levels; their compiled byte form, the matcher, and
// the expansion of a command-line text into the paths that match.
//
// Compiled form: ordinary characters stand for themselves; 0x01 introduces a
// code: 0x01 0x01 a literal 0x01, 0x01 0x02 "*", 0x01 0x03 "?",
// 0x01 0x04 <members> 0x01 a set, 0x01 0x05 "...". It ends with a NUL byte.
#pragma once

#define WILD_CODE 0x01
#define WILD_LITERAL_CODE 0x01
#define WILD_ANY_STRING 0x02
#define WILD_ANY_CHAR 0x03
#define WILD_SET 0x04
#define WILD_ANY_LEVELS 0x05

// Expansion status.
#define WILD_OK 0
#define WILD_BAD_SYNTAX (-1)
#define WILD_NO_ROOM (-3)     // out of memory, name too long, or more than 4095 matches in one directory
#define WILD_NO_HOME (-4)
#define WILD_NO_DIR (-5)
#define WILD_NO_MATCH (-6)

#define WILD_MAX_DIR_MATCHES 4095

// Compiles pattern into buf of size bytes: the compiled length including its
// NUL byte, -1 for bad set syntax, -3 when buf is too small (4 bytes of it
// are held back). *has_wildcards is set when the pattern holds "*", "?", a
// set or "...".
int wild_compile_pattern(const char *pattern, int size, char *buf, int *has_wildcards);
// 1 when name matches the compiled pattern, else 0. In path mode "*" stays
// within one component and runs of "/" count as one. Time is bounded by the
// product of the two lengths: no exponential back-tracking.
int wild_match(const char *compiled, const char *name, int path_mode);
// 1 when the compiled pattern is exactly "*".
int wild_is_any_pat(const char *compiled);
// 1 when text (may be NULL) holds "[", "?", "*", "~" or "...".
int wild_contains_wildcard_symbols(const char *text);

// Expands text into one new heap string (stg_free) of blank-separated paths,
// relative words from dir, absolute ones from root (NULL or empty: "/").
// Status above; *result is NULL after a failure.
int wild_glob(const char *text, const char *dir, const char *root, char **result);
// As wild_glob, the whole text one word.
int wild_glob_single(const char *text, const char *dir, const char *root, char **result);
// words 1: split the text at blanks outside quotes; 0: one word.
int wild_glob_ext(const char *text, const char *dir, const char *root, int words, char **result);
