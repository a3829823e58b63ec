// Child processes: running a program or a shell command and waiting for it
// (a waiter thread reaps the child while an optional listener ticks), the
// redirected fork that relays a child's output as messages when output goes
// to a graphical front end, the user's shell, pipes, closing descriptors, and
// the editor loop that lets a user edit a text until it is accepted.
#pragma once

#include <sys/time.h>
#include <sys/types.h>

#include "lib/ks/proc/vlthread.h"

struct imsg_list_t;

// Listener events.
#define SYSUTL_LISTEN_START 1 // just before the fork; argument 0
#define SYSUTL_LISTEN_TICK 2  // once per interval while the child runs; argument 0
#define SYSUTL_LISTEN_END 3   // after the child has been reaped; argument: the error result

typedef void (*sysutl_listen_fn_t)(int event, void *data, long argument);

// A listener with a NULL callback counts as none.
struct sysutl_listener_t {
    sysutl_listen_fn_t callback;
    void *data;
    int interval_ms;
};

// Shared by the calling thread and the waiter thread of one run.
struct sysutl_wait_rec_t {
    pid_t pid;
    vlthread_mutex_t mutex;
    vlthread_cond_t cond;
    int status;     // wait status
    int wait_errno; // errno after waiting
    int result;     // 0, or -1 when waiting failed
    int done;
};

// Runs a child and waits for it. flag non-zero: execv(path, argv); flag 0:
// /bin/sh -c path (path is a command line). Results:
//   normal exit with code c < 255: c, *err 0;
//   exit code 255 (also a failed exec): 255, *err -1;
//   killed by a signal, stopped or any other end: -1, *err -1 (message);
//   the child could not be started or waited for: -1, *err its errno.
// So a child that did not exit normally is never reported as success.
int sysutl_invoke_general_redirect_with_listener(int flag, const char *path, char *const argv[],
                                                 const sysutl_listener_t *listener, int *err);
int sysutl_invoke_general_redirect(int flag, const char *path, char *const argv[], int *err);
int sysutl_invokev_redirect(const char *path, char *const argv[], int *err);
int sysutl_system_redirect(const char *command, int *err);
int sysutl_system_redirect_with_listener(const char *command, const sysutl_listener_t *listener, int *err);
// Runs path with argv (no shell) as sysutl_invoke_general_redirect with
// flag 1 and the same results, its standard output and error relayed as this
// process's error output: at most limit bytes of it, then one line giving how
// many more were not relayed. The child is killed when the calling thread
// ends first, so it never outlives its caller. Asynchronous signals stay
// deferred until the child has ended.
int sysutl_invoke_capped(const char *path, char *const argv[], size_t limit, int *err);
// system(command).
int sysutl_system_no_window(const char *command);

// Forks (vlthread_fork mode 1) and returns its result. With a graphical
// front end the child's standard output and error go through pipes that the
// parent relays as its own messages before it returns; work holds the
// relay's select time-out.
pid_t sysutl_fork_redirect_with_listener(const sysutl_listener_t *listener, struct timeval *work);
pid_t sysutl_fork_redirect(void);
// Relays out_fd (as plain output) and err_fd (on the error stream) until both
// have closed; -1 for a descriptor not in use.
void sysutl_redirect_select_loop(int out_fd, int err_fd, const sysutl_listener_t *listener, struct timeval *work);
// The waiter thread's routine: reaps the record's child.
void *sysutl_pid_waiter(void *record);

// The cached shell path, shell name and "-c" (non-NULL pointers filled):
// 0, or 1 when SHELL was too long (the default is used) or its leaf did not
// fit. Computed once per process.
int sysutl_get_shell_info(char **path, char **name, char **option, int use_default);

// pipe(), with FD_CLOEXEC on fds[0] when parent_reads, else on fds[1]: 0, or
// 1 with both ends closed and set to -1.
int sysutl_pipe(int parent_reads, int fds[2]);
// 0, or 1 when close fails.
int sysutl_pipe_close(int fd);
// Closes every descriptor numbered fd or higher; 0.
int sysutl_close_fds(int fd);
// As sysutl_close_fds without closefrom: lists /proc/self/fd.
int read_proc_self_fd(int fd);

#define SYSUTL_EDIT_CMD_SIZE 1024
// "cd /tmp; <editor> <file>" into buf (1024 bytes); the file name is quoted
// for the shell when it holds anything but plain path characters.
void sysutl_format_edit_cmd(char *buf, const char *editor, const char *file);

// Applies an edited file: 0 when its text was accepted, else a result of the
// caller's own that ends the editor loop unless the user edits again.
typedef int (*sysutl_edit_apply_fn_t)(void *arg, const char *file);

// The editor loop on file. The editor is the first of WINEDITOR, VISUAL and
// EDITOR that is set, else "vi"; it runs as "cd /tmp; <editor> <file>"
// through the shell. A non-zero exit code of the editor is a warning. Then,
// when confirm_prompt is not NULL, the user is asked yes/no/abort (default
// confirm_default) and anything but yes ends the loop with 1; apply(arg, file)
// runs, and when it fails the user is asked again_prompt yes/no (default
// again_default; without an again prompt the loop ends) and yes edits again.
// Returns 0 when the text was accepted, the last result of apply when the
// user stopped, or 1 when the user declined or the editor could not be run
// (an error printed under subsystem, NULL meaning the sysutl domain).
int sysutl_edit_and_apply_until_ok(const char *file, const char *subsystem, const char *confirm_prompt,
                                   int confirm_default, const char *again_prompt, int again_default, void *arg,
                                   sysutl_edit_apply_fn_t apply);

// Writes the text of list into a new temporary file, runs the editor loop on
// it with both defaults yes, and removes the file. Returns the editor loop's
// result, or 1 when the file could not be made or written (message printed).
// A raise that passes through removes the file and goes on.
int sysutl_edit_content_from_imsg_list_and_apply_until_ok(imsg_list_t *list, const char *subsystem,
                                                          const char *confirm_prompt, const char *again_prompt,
                                                          void *arg, sysutl_edit_apply_fn_t apply);
