// Process-wide state of the message layer, shared by its source files and
// guarded by ks_product_crit.
#pragma once

#include <stdio.h>
#include <time.h>

#include "lib/ks/msg/imsg.h"

struct imsg_log_info_t {
    int start_count;  // a log is in progress when >= 1
    int is_tty;
    FILE *stream;
    int stamp;        // daemon time stamps in this log (started without a header)
};

struct imsg_state_t {
    FILE *real_stdout;
    FILE *real_stderr;
    char *app_name;
    int show_subsys;
    int ok_switch;
    int suppress_prefix;
    int interleave;
    int tagging;
    char *capture_path;
    char *words[4]; // "Ok: ", "Warning: ", "Error: ", "System message: "
    char *out_buf;
    size_t out_buf_size;
    int cur_type;
    imsg_out_fn_t out_fns[IMSG_NUM_TYPES];
    void *redirect_info;
    imsg_out_fn_t redir_out_proc, redir_err_proc;
    void *redir_out_info, *redir_err_info;
    int dup_output = -1; // -1 until IMSG_DUP_OUTPUT is read
    void *prompt_procs;
    void *prompt_info;
    imsg_clock_fn_t clock_fn;
    void *clock_data;

    imsg_log_info_t log;

    // daemon mode
    char *daemon_name;
    int am_daemon_flag;
    int separate_stderr_open = 1;
    FILE *suspended_stdout, *suspended_stderr;
    int suspended;
    time_t next_reopen; // on the monotonic clock
    char *line_tag;     // after the date on each line, or NULL
    bool line_open;     // the last dated message left its line unended: a continuation goes on it
    // The standard error the process had before daemon mode (-1 without one),
    // and the error messages printed since, the latest 8 KiB of them: what a
    // program that fails to start tells the person who started it.
    int terminal_fd = -1;
    char *errors;
    size_t errors_len;
};

extern imsg_state_t imsg_st;

// Writes the date token and a blank; false when it cannot be made.
bool imsg_write_stamp(FILE *stream);
// Writes a message of type to stream, dated when messages are (a line it
// starts, continuations among them, names its time; a continuation of a line
// left unended goes on without). Caller holds ks_product_crit.
void imsg_write_dated(int type, const char *text, FILE *stream);
// True when a message written now gets the daemon time stamp.
bool imsg_stamps_wanted(void);
// Daemon mode, before a message: hourly reopen, then the pipes drained.
void imsg_daemon_before_message(void);
// Daemon mode: keeps an error or warning message (types 4 to 7) for
// imsg_daemon_tell_terminal. Caller holds ks_product_crit.
void imsg_daemon_keep_error(const char *text);
