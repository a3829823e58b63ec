// Child processes and redirected output.
#include "lib/ks/proc/sysutl_invoke.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <initializer_list>

#include "lib/ks/cred/sysutl.h"
#include "lib/ks/file/fileutl.h"
#include "lib/ks/mem/strutl.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/msg/imsg_list.h"
#include "lib/ks/msg/imsg_prompt.h"
#include "lib/ks/proc/date.h"
#include "lib/ks/proc/evutl.h"
#include "lib/ks/proc/ks_fdset.h"
#include "lib/ks/proc/ks_product.h"
#include "lib/ks/proc/pfm.h"

extern const imsg_msg_table_t _ks_ks_msg_table;

namespace {

// Indexes into _sysutl_ks_msg_table, handed to imsg_print and imsg_print_shared. Each number has
// to match that table's entry, so the gaps are deliberate positions and the values cannot be
// renumbered here alone.
enum {
    MSG_CANT_EXEC = 0,
    MSG_SIGMASK = 1,
    MSG_SIGSET = 2,
    MSG_WAIT_FAILED = 3,
    MSG_EXITED_UNEXPECTEDLY = 4,
    MSG_ABORTED_SIGNAL = 5,
    MSG_OUTPUT_DROPPED = 8,
    MSG_EDITOR_STATUS = 30,
    MSG_NO_TMPFILE = 31,
    MSG_WAITER_START = 36,
    MSG_WAITER_WAIT = 37,
};
// Index into _ks_ks_msg_table. Relayed child output goes through it as an argument, so a percent
// sign in the output is not taken as a format.
constexpr int KS_MSG_TEXT = 7; // "%s"

// The status a child exits with when it could not be set up or its exec failed. A program that
// itself exits with 255 looks the same to the parent.
constexpr int EXEC_FAILED = 255;
// Largest single read from a child's pipe; the buffers are one byte longer to hold the terminating
// NUL.
constexpr int RELAY_CHUNK = 4096;

bool has_callback(const sysutl_listener_t *l) { return l != nullptr && l->callback != nullptr; }

// Accepts a null listener or one without a callback and then does nothing, so the callers need no
// test of their own.
void tell(const sysutl_listener_t *l, int event, long arg)
{
    if (has_callback(l)) l->callback(event, l->data, arg);
}

// now + ms as an absolute time for the condition wait.
struct timespec deadline_after(int ms)
{
    // Converts microseconds to the nanoseconds a timespec takes: 250000 us becomes 250000000 ns.
    struct timeval tv;
    date_get_timeval(&tv); // the condition waits on the wall clock
    tv = date_tv_add_ms(tv, ms);
    return {tv.tv_sec, (long)tv.tv_usec * 1000};
}

// Whether the child closes its standard input: the web interface is on and
// VLM_VLWEB_PERLIO_PATCH is not set. Asked before the fork, so the child
// takes no library lock another thread may have held at the fork.
bool child_closes_stdin(void)
{
    if (!ks_web_gui()) return false;
    char buf[256];
    return getenv_safe("VLM_VLWEB_PERLIO_PATCH", buf, sizeof buf, nullptr) == nullptr;
}

// The child side of a run; never returns.
[[noreturn]] void run_child(int flag, const char *path, char *const argv[], bool close_stdin)
{
    // The framework keeps asynchronous signals blocked in every thread; a
    // program we start gets the ordinary, empty mask.
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    if (close_stdin) close(0);
    // With flag set, path is the program file and argv its arguments. Otherwise path is a command
    // line for the shell and argv is unused; a command the shell cannot find then shows as the
    // shell's own 127, not as EXEC_FAILED.
    if (flag)
        execv(path, argv);
    else
        execl("/bin/sh", "/bin/sh", "-c", path, (char *)nullptr);
    // Reached only when exec failed. errno is saved first because printing may change it.
    const int e = errno;
    imsg_print(IMSG_ERROR, &_sysutl_ks_msg_table, MSG_CANT_EXEC, path, imsg_strerror(e));
    // _exit rather than exit: the child holds copies of the parent's stdio buffers and exit
    // handlers, which must not be flushed or run a second time.
    _exit(EXEC_FAILED);
}

} // namespace

// --- Waiting ----------------------------------------------------------------------

void *sysutl_pid_waiter(void *record)
{
    // The record lives on the stack of the thread that started the child; that thread joins this
    // one before returning, which keeps the pointer valid.
    auto *w = static_cast<sysutl_wait_rec_t *>(record);
    int status = 0;
    pid_t r;
    do {
        r = waitpid(w->pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    // Saved before the message and the lock can overwrite errno; it is meaningful only when
    // waitpid failed.
    const int e = errno;
    if (r != w->pid) imsg_print(IMSG_ERROR, &_sysutl_ks_msg_table, MSG_WAIT_FAILED, imsg_strerror(e));
    vlthread_locked held(&w->mutex);
    w->status = status;
    w->wait_errno = r == w->pid ? 0 : e;
    w->result = r == w->pid ? 0 : -1;
    // Set after the other fields and under the mutex, so whoever sees done also sees the complete
    // result.
    w->done = 1;
    pthread_cond_signal(&w->cond);
    return nullptr;
}

// Runs a child and waits for it while keeping the listener informed. A helper thread does the
// blocking waitpid, which leaves this thread free to wake at each interval and send a tick.
// Returns the child's exit status, or -1 with the reason in *err; err may be null. For example,
// exit status 3 gives 3 with *err 0, and 255 gives 255 with *err -1.
int sysutl_invoke_general_redirect_with_listener(int flag, const char *path, char *const argv[],
                                                 const sysutl_listener_t *listener, int *err)
{
    int err_dummy = 0;
    if (err == nullptr) err = &err_dummy;
    *err = 0;
    sigset_t chld, old;
    if (sigemptyset(&chld) != 0 || sigaddset(&chld, SIGCHLD) != 0) {
        *err = errno;
        imsg_print(IMSG_ERROR, &_sysutl_ks_msg_table, MSG_SIGSET, imsg_strerror(*err));
        return -1;
    }
    // Blocks SIGCHLD in this thread, and through inheritance in the waiter thread created below.
    // Every return after this point has to restore old; the child is unaffected because run_child
    // empties its mask.
    int rc = pthread_sigmask(SIG_BLOCK, &chld, &old);
    if (rc != 0) {
        *err = rc;
        imsg_print(IMSG_ERROR, &_sysutl_ks_msg_table, MSG_SIGMASK, imsg_strerror(rc));
        return -1;
    }
    tell(listener, SYSUTL_LISTEN_START, 0);

    const bool close_stdin = child_closes_stdin();
    struct timeval work;
    // In the GUI case the call returns in the parent only after the child's output has been
    // relayed, with ticks sent from the select loop. The wait below then mostly collects the exit
    // status. Both kinds of fork leave errno set for the failure branch.
    const pid_t pid = imsg_in_gui() ? sysutl_fork_redirect_with_listener(listener, &work) : vlthread_fork(1);
    if (pid < 0) {
        *err = errno;
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return -1;
    }
    if (pid == 0) run_child(flag, path, argv, close_stdin);

    const bool ticking = has_callback(listener);
    // A listener with no positive interval gets a tick every 1000 ms during the wait.
    const int interval = ticking && listener->interval_ms > 0 ? listener->interval_ms : 1000;
    struct timespec deadline = deadline_after(interval);

    sysutl_wait_rec_t w{};
    w.pid = pid;
    int result = 0;
    bool waited = false;
    // From here rc carries the first failure through the setup steps. Each failing step undoes the
    // earlier ones, so when rc is nonzero after them, neither the condition nor the mutex is left
    // to destroy.
    rc = pthread_cond_init(&w.cond, nullptr);
    if (rc == 0) {
        rc = vlthread_mutex_init(&w.mutex);
        if (rc != 0) pthread_cond_destroy(&w.cond);
    }
    vlthread_t waiter{};
    if (rc == 0) {
        // Taken before the thread exists, so the waiter cannot publish its result until this
        // thread releases the mutex inside the condition wait.
        vlthread_mutex_lock(&w.mutex);
        rc = vlthread_create(&waiter, nullptr, sysutl_pid_waiter, &w);
        if (rc != 0) {
            vlthread_mutex_unlock(&w.mutex);
            vlthread_mutex_destroy(&w.mutex);
            pthread_cond_destroy(&w.cond);
        }
    }
    if (rc != 0) {
        imsg_print(IMSG_ERROR, &_sysutl_ks_msg_table, MSG_WAITER_START, imsg_strerror(rc));
        *err = rc;
        result = -1;
    } else {
        // Tests done again after each wake-up, since a condition wait may return without a signal.
        while (!w.done) {
            if (!ticking) {
                vlthread_cond_wait(&w.cond, &w.mutex);
                continue;
            }
            const int r = vlthread_cond_timedwait(&w.cond, &w.mutex, &deadline);
            if (r == ETIMEDOUT) {
                // The child may have ended just as the time ran out; in that case no further tick
                // is sent.
                if (w.done) break;
                // The callback runs with w.mutex held, so the waiter cannot publish the result
                // until it returns.
                tell(listener, SYSUTL_LISTEN_TICK, 0);
                // Counted from after the callback, not from the previous deadline, so a slow
                // callback does not cause a burst of overdue ticks.
                deadline = deadline_after(interval);
            } else if (r != 0) {
                imsg_print(IMSG_ERROR, &_sysutl_ks_msg_table, MSG_WAITER_WAIT, imsg_strerror(r));
                *err = r;
                result = -1;
                break;
            }
        }
        vlthread_mutex_unlock(&w.mutex);
        // Done after a failed wait as well: the waiter still uses w, which is on this stack. The
        // join therefore lasts until the child has ended. The mutex must be released first or the
        // waiter could not finish.
        vlthread_join(waiter, nullptr);
        vlthread_mutex_destroy(&w.mutex);
        pthread_cond_destroy(&w.cond);
        // After a failed condition wait the child's status is not examined, so *err keeps the
        // wait's own error.
        waited = result == 0;
    }

    if (waited) {
        if (w.result != 0) {
            result = -1;
            *err = w.wait_errno;
        } else if (WIFEXITED(w.status)) {
            result = WEXITSTATUS(w.status);
            *err = result == EXEC_FAILED ? -1 : 0;
        } else if (WIFSIGNALED(w.status)) {
            // A killed child is a failure in the result too, so a caller
            // that checks only the result cannot take it for success.
            imsg_print(IMSG_ERROR, &_sysutl_ks_msg_table, MSG_ABORTED_SIGNAL, WTERMSIG(w.status));
            *err = -1;
            result = -1;
        } else {
            imsg_print(IMSG_ERROR, &_sysutl_ks_msg_table, MSG_EXITED_UNEXPECTEDLY);
            *err = -1;
            result = -1;
        }
    }
    // Sent while SIGCHLD is still blocked; its argument is the final *err, 0 after an ordinary
    // exit.
    tell(listener, SYSUTL_LISTEN_END, *err);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return result;
}

// Runs a program with standard output and error joined in one pipe and relays at most limit bytes
// of it as error text. The rest is read and counted but not printed. Result and *err follow the
// same convention as the listener version.
int sysutl_invoke_capped(const char *path, char *const argv[], size_t limit, int *err)
{
    int err_dummy = 0;
    if (err == nullptr) err = &err_dummy;
    *err = 0;
    int out[2];
    // Close-on-exec keeps both pipe ends out of the program; the copies dup2 makes on 1 and 2 do
    // not carry the flag and so survive the exec.
    if (pipe2(out, O_CLOEXEC) != 0) {
        *err = errno;
        return -1;
    }
    pfm_inhibited inhibited;
    // Taken before the fork. If the parent dies before prctl takes effect, no death signal will
    // come, but getppid then no longer matches and the child exits.
    const pid_t parent = getpid();
    const pid_t pid = vlthread_fork(1);
    if (pid < 0) {
        *err = errno;
        close(out[0]);
        close(out[1]);
        return -1;
    }
    if (pid == 0) {
        // Dies with its caller: a dumper left running would write its files
        // while the next server's dumper writes the same ones.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(EXEC_FAILED);
        if (dup2(out[1], 1) < 0 || dup2(out[1], 2) < 0) _exit(EXEC_FAILED);
        run_child(1, path, argv, false);
    }
    // The parent's copy of the write end must go, or read would not report end of file after the
    // child is done.
    close(out[1]);
    char chunk[RELAY_CHUNK + 1];
    size_t relayed = 0;
    unsigned long dropped = 0;
    // Reading goes on past the limit, because a child writing to a full pipe nobody empties would
    // block and the waitpid below would not return.
    for (;;) {
        const ssize_t got = read(out[0], chunk, RELAY_CHUNK);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        size_t take = (size_t)got;
        // relayed does not exceed limit, so the subtraction cannot wrap. With a limit of 5000 and
        // two reads of 4096, the second relays 904 bytes and drops 3192; later reads relay
        // nothing.
        if (relayed + take > limit) take = limit - relayed;
        dropped += (unsigned long)((size_t)got - take);
        relayed += take;
        if (take > 0) {
            chunk[take] = '\0';
            imsg_print(IMSG_ERROR_CONT, &_ks_ks_msg_table, KS_MSG_TEXT, chunk);
        }
    }
    close(out[0]);
    if (dropped > 0) imsg_print(IMSG_ERROR, &_sysutl_ks_msg_table, MSG_OUTPUT_DROPPED, dropped, path);
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    // Stays -1 for a failed wait, a killed child and any other ending; only a normal exit replaces
    // it.
    int result = -1;
    if (r != pid) {
        *err = errno;
        imsg_print(IMSG_ERROR, &_sysutl_ks_msg_table, MSG_WAIT_FAILED, imsg_strerror(*err));
    } else if (WIFEXITED(status)) {
        result = WEXITSTATUS(status);
        *err = result == EXEC_FAILED ? -1 : 0;
    } else if (WIFSIGNALED(status)) {
        imsg_print(IMSG_ERROR, &_sysutl_ks_msg_table, MSG_ABORTED_SIGNAL, WTERMSIG(status));
        *err = -1;
    } else {
        imsg_print(IMSG_ERROR, &_sysutl_ks_msg_table, MSG_EXITED_UNEXPECTEDLY);
        *err = -1;
    }
    return result;
}

int sysutl_invoke_general_redirect(int flag, const char *path, char *const argv[], int *err)
{
    return sysutl_invoke_general_redirect_with_listener(flag, path, argv, nullptr, err);
}

// path is passed to execv, which does not search PATH, and argv must end with a null pointer.
int sysutl_invokev_redirect(const char *path, char *const argv[], int *err)
{
    return sysutl_invoke_general_redirect_with_listener(1, path, argv, nullptr, err);
}

// The command is interpreted by /bin/sh, so any text from elsewhere put into it must already be
// quoted for the shell.
int sysutl_system_redirect(const char *command, int *err)
{
    return sysutl_invoke_general_redirect_with_listener(0, command, nullptr, nullptr, err);
}

int sysutl_system_redirect_with_listener(const char *command, const sysutl_listener_t *listener, int *err)
{
    return sysutl_invoke_general_redirect_with_listener(0, command, nullptr, listener, err);
}

// Returns the wait status of system() as it is, not the exit code the functions above return: a
// command exiting with 3 gives 768 on Linux.
int sysutl_system_no_window(const char *command) { return system(command); }

// --- Redirected fork ----------------------------------------------------------------

void sysutl_redirect_select_loop(int out_fd, int err_fd, const sysutl_listener_t *listener, struct timeval *work)
{
    // Relays both pipes until each has reached end of file or failed. A negative descriptor stands
    // for a pipe that could not be made and is left out.
    if (out_fd < 0 && err_fd < 0) return;
    ks_fdset_t open_set;
    ks_fdset_zero(&open_set);
    int fds[2] = {out_fd, err_fd};
    for (int fd : fds)
        if (fd >= 0 && fd < KS_FD_SETSIZE) ks_fdset_set(fd, &open_set);
    auto is_open = [&](int fd) { return fd >= 0 && fd < KS_FD_SETSIZE && ks_fdset_isset(fd, &open_set); };
    char chunk[RELAY_CHUNK + 1];
    while (is_open(out_fd) || is_open(err_fd)) {
        // select overwrites the sets it is given, so each turn works on fresh copies while
        // open_set remembers which pipes are still open.
        ks_fdset_t rd = open_set, ex = open_set;
        struct timeval *tmo = nullptr;
        if (has_callback(listener)) {
            // Refilled on each turn because Linux select leaves the remaining time in it. An
            // interval of 2500 ms becomes 2 s and 500000 us.
            work->tv_sec = listener->interval_ms / 1000;
            work->tv_usec = (listener->interval_ms % 1000) * 1000;
            tmo = work;
        }
        const int nfds = (out_fd > err_fd ? out_fd : err_fd) + 1;
        const int n = select(nfds, ks_fdset_sel(&rd), nullptr, ks_fdset_sel(&ex), tmo);
        if (n < 0 && errno != EINTR) break;
        // A timeout and an interrupted select both end here, so a signal can bring a tick early.
        // The ready sets are not looked at in either case.
        if (n <= 0) {
            tell(listener, SYSUTL_LISTEN_TICK, 0);
            continue;
        }
        for (int i = 0; i < 2; i++) {
            const int fd = fds[i];
            if (!is_open(fd)) continue;
            bool drop = ks_fdset_isset(fd, &ex) != 0;
            // End of file also counts as readable: read then returns 0 and the pipe is dropped. An
            // interrupted read keeps it for the next turn.
            if (ks_fdset_isset(fd, &rd)) {
                const ssize_t got = read(fd, chunk, RELAY_CHUNK);
                if (got > 0) {
                    chunk[got] = '\0';
                    imsg_print(i == 0 ? IMSG_OUT : IMSG_ERROR_CONT, &_ks_ks_msg_table, KS_MSG_TEXT, chunk);
                } else if (!(got < 0 && errno == EINTR)) {
                    drop = true;
                }
            }
            if (drop) ks_fdset_clr(fd, &open_set);
        }
    }
}

// Forks with the child's output sent through pipes when the GUI is on, and as a plain fork
// otherwise. The child returns 0 at once with 1 and 2 redirected. The parent returns the pid only
// after relaying the output, and the caller still has to reap the child.
pid_t sysutl_fork_redirect_with_listener(const sysutl_listener_t *listener, struct timeval *work)
{
    if (!imsg_in_gui()) return vlthread_fork(1);
    pfm_inhibit();
    int out[2] = {-1, -1}, errp[2] = {-1, -1};
    // A pipe that cannot be made does not stop the fork; the child then keeps the inherited stream
    // for that output.
    if (pipe(out) != 0) out[0] = out[1] = -1;
    if (pipe(errp) != 0) errp[0] = errp[1] = -1;
    const pid_t pid = vlthread_fork(1);
    if (pid == 0) {
        for (int fd : {out[0], errp[0]})
            if (fd >= 0) close(fd);
        if (out[1] >= 0) {
            dup2(out[1], 1);
            // If descriptor 1 was closed beforehand, the pipe may itself have been given number 1.
            // dup2 then changes nothing, and closing it would lose the output.
            if (out[1] != 1) close(out[1]);
        }
        if (errp[1] >= 0) {
            dup2(errp[1], 2);
            if (errp[1] != 2) close(errp[1]);
        }
        return 0;
    }
    // Keeps the fork's errno for the caller, since the closes and the relay below may change it.
    const int saved = errno;
    // The write ends must be closed before the relay, which otherwise would not see end of file.
    for (int fd : {out[1], errp[1]})
        if (fd >= 0) close(fd);
    if (pid > 0) {
        struct timeval own;
        sysutl_redirect_select_loop(out[0], errp[0], listener, work != nullptr ? work : &own);
    }
    for (int fd : {out[0], errp[0]})
        if (fd >= 0) close(fd);
    errno = saved;
    pfm_enable();
    return pid;
}

pid_t sysutl_fork_redirect(void)
{
    struct timeval work;
    return sysutl_fork_redirect_with_listener(nullptr, &work);
}

// --- Shell, pipes, descriptors ---------------------------------------------------------

namespace {
// Filled once under sysutl_crit and then handed out by address, so callers share these buffers and
// must neither free nor alter them.
char shell_path[1024];
char shell_name[256];
char shell_option[] = "-c";
bool shell_known = false;
int shell_result = 0;
} // namespace

// The first call settles the shell for the life of the process: later calls return the stored
// path, name and result, whatever use_default they pass. Each output pointer may be null.
int sysutl_get_shell_info(char **path, char **name, char **option, int use_default)
{
    vlthread_locked held(&sysutl_crit);
    if (!shell_known) {
        bool have = false;
        if (!use_default) {
            char buf[sizeof shell_path];
            size_t len = 0;
            if (getenv_safe("SHELL", buf, sizeof buf, &len) != nullptr && buf[0] != '\0') {
                if (len > sizeof buf) {
                    shell_result = 1; // longer than 1023 characters: the default
                } else {
                    char dir[sizeof shell_path];
                    strcpy(shell_path, buf);
                    shell_result = fileutl_strip_leaf(shell_path, sizeof dir, dir, sizeof shell_name, shell_name);
                    have = true;
                }
            }
        }
        if (!have) {
            strutl_snprintf(shell_path, sizeof shell_path, "%s%s%s", "/bin", "/", "sh");
            strcpy(shell_name, "sh");
        }
        shell_known = true;
    }
    if (path != nullptr) *path = shell_path;
    if (name != nullptr) *name = shell_name;
    if (option != nullptr) *option = shell_option;
    const int r = shell_result;
    return r;
}

int sysutl_pipe(int parent_reads, int fds[2])
{
    if (pipe(fds) != 0) {
        fds[0] = fds[1] = -1;
        return 1;
    }
    // Only the parent's end is marked close-on-exec, so a program the child starts inherits just
    // its own end. An inherited copy of a write end would keep a reader from seeing end of file.
    const int fd = parent_reads ? fds[0] : fds[1];
    const int flags = fcntl(fd, F_GETFD);
    if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
        close(fds[0]);
        close(fds[1]);
        fds[0] = fds[1] = -1;
        return 1;
    }
    return 0;
}

int sysutl_pipe_close(int fd) { return close(fd) == 0 ? 0 : 1; }

namespace {

void close_retrying(int fd)
{
    while (close(fd) != 0 && errno == EINTR) {
    }
    // read_proc_self_fd uses errno to tell a failed readdir from the end of the directory, so an
    // error from close must not remain in it.
    errno = 0;
}

// Closes fd and above one by one up to the descriptor limit.
void close_up_to_limit(int fd)
{
    long limit = sysutl_get_max_fds();
    // A limit that is unknown or implausibly small is replaced by 20; closing from 3 then covers 3
    // to 19.
    if (limit < 4) limit = 20;
    for (long d = fd; d < limit; d++) close((int)d);
}

} // namespace

// Closes the open descriptors from fd upward, taking them from the directory listing so the cost
// follows those open and not the limit. If the directory cannot be opened or read to its end, it
// goes through the numbers one by one instead.
int read_proc_self_fd(int fd)
{
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) {
        close_up_to_limit(fd);
        return 0;
    }
    const int own = dirfd(d);
    errno = 0;
    struct dirent *e;
    while ((e = readdir(d)) != nullptr) {
        char *end = nullptr;
        const char *n = e->d_name;
        if (n[0] < '0' || n[0] > '9') continue;
        const long v = strtol(n, &end, 10);
        // The listing includes the descriptor it is being read through; closing that one would
        // break the loop, so it is left to closedir.
        if (*end != '\0' || v < fd || v == own) continue;
        close_retrying((int)v);
    }
    const bool failed = errno != 0;
    closedir(d);
    if (failed) close_up_to_limit(fd);
    return 0;
}

int sysutl_close_fds(int fd)
{
    void *self = dlopen(nullptr, RTLD_LAZY);
    if (self == nullptr) return read_proc_self_fd(fd);
    // Looked up at run time, so the program also links and runs with a C library that lacks
    // closefrom.
    auto closefrom_fn = reinterpret_cast<void (*)(int)>(dlsym(self, "closefrom"));
    dlclose(self);
    if (closefrom_fn != nullptr) {
        closefrom_fn(fd);
        return 0;
    }
    return read_proc_self_fd(fd);
}

// --- Editor command --------------------------------------------------------------------

void sysutl_format_edit_cmd(char *buf, const char *editor, const char *file)
{
    // The file name goes to the shell: anything but plain path characters
    // is single-quoted so that a name can never run a command.
    bool plain = file[0] != '\0';
    for (const char *p = file; *p != '\0' && plain; p++)
        plain = strchr("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-+,:@%=", *p) != nullptr;
    if (plain) {
        // The command changes to /tmp first, so a relative file name is taken from there. The
        // editor is left unquoted, which lets its setting carry arguments. buf must hold
        // SYSUTL_EDIT_CMD_SIZE bytes.
        strutl_snprintf(buf, SYSUTL_EDIT_CMD_SIZE, "cd /tmp; %s %s", editor, file);
        return;
    }
    char quoted[SYSUTL_EDIT_CMD_SIZE];
    size_t q = 0;
    quoted[q++] = '\'';
    // The margin covers the longest step, a four-byte escape, plus the closing quote and the NUL.
    // Nothing is special inside single quotes except the quote itself, which is written by
    // closing, escaping and reopening: a'b becomes 'a'\''b'.
    for (const char *p = file; *p != '\0' && q + 5 < sizeof quoted; p++) {
        if (*p == '\'') {
            memcpy(quoted + q, "'\\''", 4);
            q += 4;
        } else {
            quoted[q++] = *p;
        }
    }
    quoted[q++] = '\'';
    quoted[q] = '\0';
    strutl_snprintf(buf, SYSUTL_EDIT_CMD_SIZE, "cd /tmp; %s %s", editor, quoted);
}

// --- Editor loop -----------------------------------------------------------------------

int sysutl_edit_and_apply_until_ok(const char *file, const char *subsystem, const char *confirm_prompt,
                                   int confirm_default, const char *again_prompt, int again_default, void *arg,
                                   sysutl_edit_apply_fn_t apply)
{
    char editor[SYSUTL_EDIT_CMD_SIZE];
    // The first variable that can be read wins, in this order, and vi is the fallback.
    if (getenv_safe("WINEDITOR", editor, sizeof editor, nullptr) == nullptr &&
        getenv_safe("VISUAL", editor, sizeof editor, nullptr) == nullptr &&
        getenv_safe("EDITOR", editor, sizeof editor, nullptr) == nullptr)
        strutl_cpy_buf(editor, "vi", sizeof editor);
    char cmd[SYSUTL_EDIT_CMD_SIZE];
    sysutl_format_edit_cmd(cmd, editor, file);

    for (;;) {
        int err = 0;
        const int code = sysutl_invoke_general_redirect_with_listener(0, cmd, nullptr, nullptr, &err);
        if (err != 0) {
            imsg_print_shared(IMSG_ERROR, subsystem, &_sysutl_ks_msg_table, MSG_CANT_EXEC, cmd, imsg_strerror(err));
            return 1;
        }
        // A nonzero editor status only warns and the file is still offered for applying; err
        // covers the cases where the run itself failed.
        if (code != 0) imsg_print_shared(IMSG_WARNING, subsystem, &_sysutl_ks_msg_table, MSG_EDITOR_STATUS, editor, code);
        if (confirm_prompt != nullptr &&
            imsg_prompt_yes_no(IMSG_OUT, confirm_prompt, IMSG_CHOICE_ABORT | IMSG_CHOICE_YES | IMSG_CHOICE_NO,
                               confirm_default) != IMSG_CHOICE_YES)
            return 1;
        // Zero from apply ends the loop. Any other value is returned unless the user agrees to
        // edit again, and the next round opens the same file with the earlier changes still in it.
        const int r = apply(arg, file);
        if (r == 0) return 0;
        if (again_prompt == nullptr ||
            imsg_prompt_yes_no(IMSG_OUT, again_prompt, IMSG_CHOICE_YES | IMSG_CHOICE_NO, again_default) !=
                IMSG_CHOICE_YES)
            return r;
    }
}

int sysutl_edit_content_from_imsg_list_and_apply_until_ok(imsg_list_t *list, const char *subsystem,
                                                          const char *confirm_prompt, const char *again_prompt,
                                                          void *arg, sysutl_edit_apply_fn_t apply)
{
    // name, f and created are declared outside the scope below so that the cleanup after it can
    // see how far the work got, even when a raise cut it short.
    char name[SYSUTL_EDIT_CMD_SIZE];
    name[0] = '\0';
    FILE *f = nullptr;
    bool created = false;
    int result = 0;
    auto refuse = [&](int e) {
        imsg_print_shared(IMSG_ERROR, subsystem, &_sysutl_ks_msg_table, MSG_NO_TMPFILE, imsg_strerror(e));
        result = 1;
    };
    pfm_cleanup_rec_t rec;
    // The scope returns a nonzero value when the work was ended by a raise, which lets the file be
    // closed and removed before the raise is passed on.
    const int raised = pfm_cleanup_scope(&rec, 0, [&] {
        f = fileutl_tmpfile_ext(nullptr, nullptr, nullptr, name, sizeof name);
        if (f == nullptr) {
            refuse(errno);
            return;
        }
        created = true;
        // A text that did not reach the file whole is not handed to the
        // editor: applying a cut copy would lose the rest.
        errno = 0;
        int e = imsg_list_fprint(list, f) != 0 ? (errno != 0 ? errno : EIO) : 0;
        FILE *closing = f;
        // Cleared before fclose, so a raise during the close cannot lead the cleanup to close the
        // same stream again.
        f = nullptr;
        // Buffered text may fail to be written only at this point, so the close counts as part of
        // the write. An earlier error is kept in preference to this one.
        if (fclose(closing) != 0 && e == 0) e = errno != 0 ? errno : EIO;
        if (e != 0) {
            refuse(e);
            return;
        }
        result = sysutl_edit_and_apply_until_ok(name, subsystem, confirm_prompt, IMSG_CHOICE_YES, again_prompt,
                                                IMSG_CHOICE_YES, arg, apply);
    });
    if (f != nullptr) fclose(f);
    // Removes the temporary file after success, refusal and raise alike, but only if it was made;
    // otherwise name does not refer to a file of ours.
    if (created) unlink(name);
    if (raised != 0) pfm_raise(raised);
    return result;
}
