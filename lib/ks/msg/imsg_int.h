// Message layer internals shared by the core modules (not for other callers).
#pragma once

#include <stdarg.h>

#include "lib/ks/msg/imsg.h"

// imsg_print without the delivery point: for assertions and panics, which
// must print even while a raise is pending.
void imsg_print_nodeliver(int type, const imsg_msg_table_t *catalogue, int index, ...);

// Test seam: when set, called with a log file's path after the check that it
// is no symbolic link and before it is opened (so a test can race the open).
extern void (*imsg_log_open_seam)(const char *path);

#include <stdio.h>

// True when p starts a four-byte style sequence: 0x01 0x01, "0" (off) or
// "1" (on), "B" (bold), "I" (standout) or "U" (underline).
constexpr bool imsg_is_style_seq(const char *p)
{
    return p[0] == '\x01' && p[1] == '\x01' && (p[2] == '0' || p[2] == '1') &&
           (p[3] == 'B' || p[3] == 'I' || p[3] == 'U');
}

// Terminal styles (imsg_term.cpp). Style bits: bold, standout, underline.
#define IMSG_STYLE_BOLD 1
#define IMSG_STYLE_STANDOUT 2
#define IMSG_STYLE_UNDERLINE 4
// Looks up the capabilities for the terminal on descriptor 1 and saves its modes.
void imsg_term_setup(const char *term);
// Writes the exit strings of the styles not in new_set, then the enter
// strings of those in it, on stream. Nothing without capabilities.
void imsg_term_style(FILE *stream, int new_set);
// Restores the terminal modes saved at set-up (once).
void imsg_term_restore(void);
