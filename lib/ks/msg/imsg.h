// Message catalogues and message output, log files, daemon output and tracing.
//
// Every text shown to a user or written to a log is a numbered catalogue
// message printed through imsg_print(type, catalogue, index, ...). Types 0-3
// go to standard output, 4-10 to standard error; even types begin a message
// and get a prefix, odd types continue it. Index -1 means the catalogue
// argument is itself a printf format.
//
// A catalogue is declared in the module that owns it:
//
//     static const char *const stg_texts[] = {"...%s...\n", ...};
//     static const uint16_t stg_numbers[] = {2, 3, ...};
//     const imsg_msg_table_t _stg_ks_msg_table =
//         imsg_catalogue("ks_lib", "ks/stg", 6, stg_texts, stg_numbers);
//
// A trace point is written:
//
//     if (imsg_get_desired_verbosity() > level - 1 && imsg_should_trace("ks/stg", level))
//         imsg_print(IMSG_TRACE, &_stg_ks_msg_table, 5, ...);
//
// or with the IMSG_TRACING(subsys, level) shorthand for the condition.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// Message types.
enum imsg_msg_type {
    IMSG_OUT = 0,       // standard output; "Ok: " with the ok switch
    IMSG_OUT_CONT = 1,
    IMSG_OUT_PLAIN = 2, // standard output, program prefix only with the ok switch
    IMSG_OUT_PLAIN_CONT = 3,
    IMSG_WARNING = 4,   // "prog: Warning: "
    IMSG_WARNING_CONT = 5,
    IMSG_ERROR = 6,     // "prog: Error: "
    IMSG_ERROR_CONT = 7,
    IMSG_TRACE = 8,     // ">>> HH:MM:SS.mmm (prog/subsys): "
    IMSG_TRACE_CONT = 9,
    IMSG_SUPPRESSED = 10, // dropped unless a log is in progress or output is duplicated
};
#define IMSG_NUM_TYPES 11

// A message catalogue: library (catopen name), domain (subsystem), message
// count << 16 | catgets set, built-in texts and catalogue message numbers.
struct imsg_msg_table_t {
    const char *library;
    const char *domain;
    uint32_t count_set;
    const char *const *texts;
    const uint16_t *numbers;
};

constexpr int imsg_msg_count(const imsg_msg_table_t *t) { return (int)(t->count_set >> 16); }
constexpr int imsg_msg_set(const imsg_msg_table_t *t) { return (int)(t->count_set & 0xffff); }

// Builds a catalogue record from two arrays of the same length.
template <size_t N, size_t M>
constexpr imsg_msg_table_t imsg_catalogue(const char *library, const char *domain, unsigned set,
                                          const char *const (&texts)[N], const uint16_t (&numbers)[M])
{
    static_assert(N == M, "one message number per text");
    static_assert(N < 0x10000, "message count fits 16 bits");
    return imsg_msg_table_t{library, domain, (uint32_t)((N << 16) | (set & 0xffff)), texts, numbers};
}

// An output procedure: proc(info, text).
typedef void (*imsg_out_fn_t)(void *info, const char *text);

// The first two fields of a front end's window record.
struct imsg_window_t {
    imsg_out_fn_t proc;
    void *info;
};

#define IMSG_MAX_ERR_LEN 256
#define IMSG_PREFIX_LEN 128
#define IMSG_LINE_BUF_LEN 154624
#define IMSG_PIPE_LINE_LEN 153600

// --- Printing ---------------------------------------------------------------

// A gate for warning and error lines (and their continuations): given the
// line's type and its kind (the catalogue's built-in text, or the format),
// whether the line is written. A continuation follows the fate of the line
// it continues. NULL (the default) writes every line.
typedef bool (*imsg_line_gate_fn_t)(int type, const char *kind);
void imsg_set_line_gate(imsg_line_gate_fn_t gate);
// While on (per thread; set while a client's request is served), every line
// printed shows its control characters (a final newline aside), C1 controls
// and bytes that are not valid UTF-8 as \xNN: a caller's text can neither
// forge a line nor send the terminal that shows the log escapes.
void imsg_set_text_escaping(bool on);

// Prints message index of catalogue as type; the subsystem is the catalogue's domain.
void imsg_print(int type, const imsg_msg_table_t *catalogue, int index, ...);
// Prints a printf format (index must be -1); no subsystem.
void imsg_print(int type, const char *format, int index, ...) __attribute__((format(printf, 2, 4)));
// As imsg_print with the caller's subsystem (the domain when subsys is NULL).
void imsg_print_shared(int type, const char *subsys, const imsg_msg_table_t *catalogue, int index, ...);
void imsg_print_sharedv(int type, const char *subsys, const imsg_msg_table_t *catalogue, int index,
                        va_list args);
// Raw forms where the catalogue argument may be a format (index -1).
void imsg_print_raw(int type, const char *subsys, const void *catalogue, int index, ...);
void imsg_print_rawv(int type, const char *subsys, const void *catalogue, int index, va_list args);

// --- Formatting into a buffer ------------------------------------------------
// Each returns the length of the full text (as vsnprintf), or -1 after an
// internal-error message for a bad catalogue or index. A size of 0 means no limit.

int imsg_sprintf(char *buf, const void *catalogue, int index, ...);
int imsg_vsprintf(char *buf, const void *catalogue, int index, va_list args);
int imsg_snprintf(char *buf, size_t size, const void *catalogue, int index, ...);
int imsg_vsnprintf(char *buf, size_t size, const void *catalogue, int index, va_list args);
// mode 2: tagged when tagging is on; 3: always tagged; others: plain.
int imsg_snprintf_taggable(int mode, char *buf, size_t size, const void *catalogue, int index, ...);
int imsg_vsnprintf_taggable(int mode, char *buf, size_t size, const void *catalogue, int index,
                            va_list args);
// The tagged form for test tools: "\n" "TAG_ID:" domain "!!" index "!!" number
// ":END_ID\n" "TAG_RAW:" format ":END_RAW\n" "TAG_VALUES:" values joined by
// "!!" ":END_VALUES\n", control characters of the format and of string values
// written as \f \n \r \t \v. catalogue is the catalogue record, or NULL with
// index -1 (domain "no subsys", number -1). At most size - 1 characters and
// a NUL; returns the characters written.
int imsg_ate_vsnprintf(char *buf, int size, const void *catalogue, int index, const char *format, va_list args);
// Formats into a heap buffer grown from start up to max bytes; *out is freed with free.
int imsg_dynamic_len_snprintf(char **out, int start, int max, const void *catalogue, int index, ...);
int imsg_dynamic_len_vsnprintf(char **out, int start, int max, const void *catalogue, int index,
                               va_list args);
// Prefix of type (no subsystem) then the message; returns the message's length
// without the prefix, -1 when the prefix does not fit.
int imsg_snprintf_type(char *buf, size_t size, int type, const void *catalogue, int index, ...);

// --- Other operations ----------------------------------------------------------

// Initialises message output once (done lazily by every printing function).
void imsg_initialize(void);
// The host's text of an errno value, else the value in decimal; per-thread.
const char *imsg_strerror(int err);
// Application name = the part after the last "/"; NULL restores "noname".
// With "ks/imsg" traced at level 1 the name is also logged to the command
// history.
void imsg_set_app_name(const char *name);
// Per-thread copy of the application name.
const char *imsg_get_app_name(void);
void imsg_ate_enable_tagging(void);
void imsg_ate_disable_tagging(void);
int imsg_ate_tagging_is_enabled(void);
// Writes text, turning style sequences into terminal attributes; 0 or -1.
int imsg_fputs(const char *text, FILE *stream);
// 1 when a front end has taken the type-0 output.
int imsg_in_gui(void);
// Set the switches, return the old value.
int imsg_output_subsys(int on);
int imsg_suppress_prefix(int on);

// Output procedures: the default writer and the one that drops the text.
void imsg_append_proc_default(void *info, const char *text);
void imsg_append_proc_suppress(void *info, const char *text);
void imsg_set_redirect_procs(const imsg_out_fn_t procs[], int count, void *info);
void imsg_get_redirect_procs(int count, imsg_out_fn_t procs[], void **info);
// A procedure for the out types 0 and 1 and one for the err types 4 to 9.
// The procedure is called with a copy of the text of its own.
void imsg_redirect_output(imsg_out_fn_t out_proc, void *out_info, imsg_out_fn_t err_proc, void *err_info);
void imsg_use_window(const imsg_window_t *window);
void imsg_get_redirect_info(imsg_out_fn_t *out_proc, void **out_info, imsg_out_fn_t *err_proc,
                            void **err_info);
// The six prompt procedures of the prompting module and their info (NULL clears).
void imsg_use_prompt_procs(void *procs, void *info);
void *imsg_get_prompt_procs(void **info);
typedef int (*imsg_clock_fn_t)(void *data);
void imsg_set_clock_callback(imsg_clock_fn_t fn, void *data);
int imsg_clock(void);
// The message type being written (for output procedures).
int imsg_cur_imsg_type(void);
// The interleave switch (IMSG_IO_INTERLEAVE).
int imsg_io_interleave(void);

// --- Logs, daemon mode ------------------------------------------------------------

// Starts a log on path (messages go there until imsg_end_log); with header
// writes the separator and header line. Returns the log stream.
FILE *imsg_start_log(const char *path, int ignored, int header);
FILE *imsg_start_log_file(const char *path, int ignored);
void imsg_end_log(void);
void imsg_end_log_file(void);
// Daemon mode: messages go to path (mode 0644, opened without following
// links), reopened hourly, each line dated; standard output and error are
// captured through pipes and copied into it. 0 or -1.
int imsg_init_daemon(const char *path);
// Daemon mode with one stream for out and err and no capture; 0 or -1.
int imsg_init_tally(const char *path);
int imsg_am_daemon(void);
// Daemon mode: what follows the date on each line of the log (a server's
// name, pid and view, so that the lines of servers sharing a log file can be
// told apart), replacing what was set before; NULL or "" for nothing.
void imsg_set_daemon_line_tag(const char *tag);
// Copies the captured standard output and error into the log.
void imsg_drain_pipes(void);
// Daemon mode with capture: the read end of the pipe that captures standard
// output (which 0) or standard error (1), so that an event loop can drain
// them when they hold something; -1 otherwise.
int imsg_capture_fd(int which);
// Daemon mode: writes the error and warning messages printed since daemon
// mode began (the latest 8 KiB of them) and a line naming the log to the
// standard error the process had before daemon mode, so that a program that
// cannot start, or starts only in part, says why where it was started and not
// only in its log. Does nothing outside
// daemon mode or when that standard error was closed; write failures are
// ignored (the log has the messages).
void imsg_daemon_tell_terminal(void);
// Daemon mode: closes the standard error the process had before daemon mode,
// once there is nothing more to tell there (a server that serves), so that
// the daemon does not keep its starter's terminal or pipe open.
void imsg_daemon_release_terminal(void);
// Daemon mode: the bytes in the log messages are written to now (a log
// reopened after rotation counts afresh); -1 outside daemon mode or when its
// size cannot be read.
long long imsg_daemon_log_size(void);
// Reopens the daemon log when the hour has passed.
void imsg_starting_process(void);
// Daemon mode: reopens the daemon log now, as the hourly reopen does, so that
// a log renamed aside (rotated) is followed by a fresh file under its name;
// what the pipes hold goes into the old file first. 0, or -1 with the reason
// printed when the log cannot be opened (the old file then stays in use).
// Does nothing and returns 0 outside daemon mode or while it is suspended.
int imsg_reopen_daemon_log(void);
void imsg_suspend_daemon_logging(void);
void imsg_resume_daemon_logging(void);

// --- Tracing ----------------------------------------------------------------------

// 1 when tracing of subsys at level is on (TRACE_VERBOSITY, TRACE_SUBSYS).
int imsg_should_trace(const char *subsys, int level);
// The cached verbosity, 32767 until read (inline: trace points test it first).
extern int imsg_desired_verbosity_v;
inline int imsg_get_desired_verbosity(void) { return __atomic_load_n(&imsg_desired_verbosity_v, __ATOMIC_RELAXED); }
// TRACE_VERBOSITY read afresh (0 when unset).
int imsg_get_verbosity_ev(void);
void imsg_set_trace_verbosity(int verbosity);
// The caller's string itself becomes the list (not copied).
void imsg_set_trace_subsys(const char *subsys);

#define IMSG_TRACING(subsys, level) \
    (imsg_get_desired_verbosity() > (level) - 1 && imsg_should_trace((subsys), (level)))

extern const imsg_msg_table_t _imsg_ks_msg_table;
