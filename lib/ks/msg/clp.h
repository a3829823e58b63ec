// Command-line parsing: flag tables with abbreviations, aliases, repeatable
// flags, mutually exclusive groups and obsolete syntax; splitting a command
// string into words and joining words back into a command string.
//
// Results of the parsing operations: 0 done, 1 error (a message has been
// printed unless said otherwise), 2 nothing more.
#pragma once

#include <stdint.h>

#include "lib/ks/mem/stg.h"

struct imsg_msg_table_t;
extern const imsg_msg_table_t _clp_ks_msg_table;

// Flag bits of a descriptor.
#define CLP_REPEATABLE_FLAG 0x1 // may be given more than once
#define CLP_ALIAS_FLAG 0x2      // another name for the non-alias flag of the same value
#define CLP_OBSOLETE_FLAG 0x4   // using this name is obsolete syntax

#define CLP_START_MUTEX_VALUE (-2)
#define CLP_END_MUTEX_VALUE (-3)

// One flag of a program's table. The name pattern holds one "[" where an
// abbreviation may stop (-rec[urse]); a table ends with a NULL name.
struct clp_flag_desc_t {
    const char *name;
    int value;
    uint16_t flags;
};

// Markers bracketing a mutually exclusive group.
#define CLP_START_MUTUAL_EXCLUSION {"Start Mutual Exclusion", CLP_START_MUTEX_VALUE, 0}
#define CLP_END_MUTUAL_EXCLUSION {"End Mutual Exclusion", CLP_END_MUTEX_VALUE, 0}
extern const clp_flag_desc_t start_mutex_list;
extern const clp_flag_desc_t end_mutex_list;

// Per-descriptor parsing state.
struct clp_flag_state_t {
    int used;  // the flag (for a start marker: a flag of its group) has been used
    int index; // alias: its target; start marker: the group's flag used; else -1
};

#define CLP_HANDLE_MAGIC 0x17171717u

// A parsing handle over an argument vector (not copied).
struct clp_handle_t {
    uint32_t magic;
    stg_area_t own_area;            // area made for the handle, STG_AREA_NULL when the caller's
    int argc;
    char **argv;
    int position;                   // next argument to look at
    char *pending;                  // where clp_get_next_subarg goes on
    int end_of_flags;               // "--" has been met
    int ndesc;                      // descriptors before the NULL entry
    const clp_flag_desc_t *flags;
    clp_flag_state_t *state;
    int obso_mode;                  // 0 accept, 1 warn, 2 fail (VELLUM_OBSO_SYN)
    const char *last_flag_name;     // pattern last matched, NULL until one matches
};

// A handle in area (NULL: an area of its own); NULL for a table with two
// flags of one value (after a message) or without memory. A malformed group
// or an alias without target ends the process after its message.
clp_handle_t *clp_create_hdl_using_argv(int argc, char **argv, const clp_flag_desc_t *flags, stg_area_t area);
// As above over the words of command (split as clp_parse_string does, in the
// handle's area); NULL also after a tokenizer error.
clp_handle_t *clp_create_hdl_using_string(const char *command, const clp_flag_desc_t *flags, stg_area_t area);
// Deletes the handle's own area; *handle becomes NULL. NULL is ignored.
void clp_destroy_hdl(clp_handle_t **handle);
// A copy of the handle in its own area, or NULL (no own area, no memory).
clp_handle_t *clp_save_hdl(clp_handle_t *handle);
// Puts the saved state back into the handle; 0.
int clp_restore_hdl(clp_handle_t *handle, const clp_handle_t *saved);
// Installs another table (fresh state) at the current position: 0, or 1.
int clp_switch_flags(clp_handle_t *handle, const clp_flag_desc_t *flags, stg_area_t area);

// The next flag: 0 with its value; 1 with -1 (message unless quiet for an
// unknown flag); 2 with -1 at an operand, at the end or after "--".
int clp_get_next_flag_value(clp_handle_t *handle, int quiet, int *value);
// The next argument: 0, or 2 with NULL at the end.
int clp_get_next_arg(clp_handle_t *handle, char **arg);
// Steps back one argument: 0, or 2 at the start.
int clp_unget_arg(clp_handle_t *handle);
// The next comma-separated piece of the pending argument (the comma is
// overwritten with a NUL): 0, or 2 with NULL.
int clp_get_next_subarg(clp_handle_t *handle, char **text);
// Pattern of the flag last matched into buf (without "[" and "]" when
// strip): 0, or 2 when none has matched.
int clp_get_last_flag_name(clp_handle_t *handle, int strip, int size, char *buf);
// argv[0], also stored in *name.
char *clp_get_command_name(clp_handle_t *handle, char **name);
int clp_get_argc(clp_handle_t *handle);

// 1 when text matches the flag pattern (exact bytes, abbreviation at "[").
int clp_match(const char *text, const char *pattern);
// Splits command into words allocated in area: 0 with the count and the
// vector (NULL when there are none; the vector holds exactly the words found
// and one NULL after them), or 1 after a message.
int clp_parse_string(const char *command, stg_area_t area, int *count, char ***vector);
// Joins argv into one command string in area (see the module for quoting):
// 0, or 1 after a message for an unterminated quoted argument.
int clp_argv_to_string(int argc, char *const *argv, stg_area_t area, char escape, char **out);
// For a program that found obsolete syntax of its own: 0 (accepted, maybe
// with a warning), or 1 when VELLUM_OBSO_SYN is "FAIL".
int clp_check_obsolete(void);

// --- Command history and command stack --------------------------------------------
// While the marker file "collect_history" exists in the host configuration
// directory, every logged command is appended as one line to the log
// "vellum_history" in the host log directory: time, user, process, command
// and working directory. Each append opens, writes one line with one write
// and closes, so lines of several processes do not mix.

#define CLP_MAX_COMMAND_STRING 256 // characters of the current command
#define CLP_MAX_STACK_DEPTH 10     // names the command stack records
#define CLP_MAX_STACK_STRING 250   // the stack text stays below this

// Makes the thread's current command from name (cut to 256 characters) and
// as many arguments as fit, each as " '%s'", and logs it when the marker
// exists. 0 when nothing was written, else the result of closing the log.
int clp_log_cl_args(const char *name, int argc, char *const *argv);
// clp_log_cl_args with the handle's argument count and vector.
int clp_log_command(const char *name, clp_handle_t *handle);
// The thread's current command; "No command" before one was made.
const char *clp_get_command(void);
// Usage data: a line with the name and the data text, when the marker
// existed at the operation's first call in the process. The number form's
// text is the name and the number in 20 columns, or the name alone for 0.
int clp_collectdatas(const char *name, const char *text);
int clp_collectdatai(const char *name, int number);
void clp_collectdata_cleanup(void);
// The thread's stack of nested command names (not copied): ten are
// recorded, deeper pushes are only counted.
void clp_push_cmd(const char *name);
void clp_pop_cmd(void);
// The names in push order, each followed by ":"; NULL when nothing changed
// since *counter, which is then brought up to date. Valid until the next call
// in the thread. A text that would reach 250 characters is an internal error.
const char *clp_get_cmd_stack(int *counter);
