// Log files, daemon output and tracing.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "lib/ks/cred/sysutl.h"
#include "lib/ks/file/fileutl.h"
#include "lib/ks/mem/ks_tls.h"
#include "lib/ks/mem/strutl.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/msg/imsg_int.h"
#include "lib/ks/msg/imsg_state.h"
#include "lib/ks/proc/date.h"
#include "lib/ks/proc/evutl.h"
#include "lib/ks/proc/ks_product.h"
#include "lib/ks/proc/pfm.h"

// Directs message output to a log in progress, to the daemon log or to the error stream, and
// decides which trace messages are wanted. In full daemon mode descriptors 1 and 2 become pipes; a
// detached thread reads them into capture_pending, and complete lines go to the log in progress if
// there is one, else to the daemon streams. The shared state in imsg_st is changed under
// ks_product_crit, which functions here take again while already holding it, so it must be
// recursive. Where capture_mutex is needed as well, it is taken second.
extern const imsg_msg_table_t _ks_ks_msg_table;

static const char imsg_symlink_msg[] = "Unable to open log file \"%s\": pathname must not be a symbolic link.\n";
static const char imsg_separator[] =
    "\n*******************************************************************\n";
static char *imsg_header_fmt = nullptr;

// Daemon logs are never world-writable.
#define IMSG_DAEMON_LOG_MODE 0644

// A log in progress decides by its own stamp flag, set when it was started without a header;
// otherwise daemon lines are stamped. Outside daemon mode, or while it is suspended, the answer is
// no even with a log in progress.
bool imsg_stamps_wanted(void)
{
    if (imsg_st.daemon_name == nullptr || imsg_st.suspended) return false;
    if (imsg_st.log.start_count > 0) return imsg_st.log.stamp != 0;
    return true;
}

// A path that is null, empty or cannot be examined counts as no link; the opens that follow use
// O_NOFOLLOW and report their own errors.
static bool imsg_is_symlink(const char *path)
{
    struct stat64 st;
    return path != nullptr && path[0] != '\0' && fileutl_stat(path, 0, &st) == 0 && S_ISLNK(st.st_mode);
}

void (*imsg_log_open_seam)(const char *path) = nullptr;

// After imsg_init_daemon plain stderr leads into the capture pipe, so complaints about logs go to
// the real stream where one is set.
static FILE *imsg_err_stream(void)
{
    return imsg_st.real_stderr != nullptr ? imsg_st.real_stderr : stderr;
}

// Whether fd, just opened on path, may be written as this user's log: a
// file of the log directory, which several users may share, is written
// only when this user owns it and it has no other name (a hard link
// someone made in the log directory to another of this user's files,
// which the write and the mode set on it would reach); a terminal or other
// device of one name is written as it is. Said when not; errno EACCES then.
static bool imsg_log_is_own(int fd, const char *path)
{
    struct stat st;
    // The open descriptor is examined, not the path, so the answer holds for the very file that
    // will be written.
    if (fstat(fd, &st) != 0) return false;
    const bool kind = S_ISCHR(st.st_mode) || (S_ISREG(st.st_mode) && st.st_uid == geteuid());
    // A regular file of this user with a second hard link has st_nlink 2 and is refused; so is a
    // file already removed from its directory, with 0.
    if (kind && st.st_nlink == 1) return true;
    if (kind)
        fprintf(imsg_err_stream(), "Unable to open log file \"%s\": it has %lu names (a link to another file).\n", path,
                (unsigned long)st.st_nlink);
    else
        fprintf(imsg_err_stream(), "Unable to open log file \"%s\": %s owned by uid %lu, not by this user (uid %lu).\n",
                path, S_ISREG(st.st_mode) ? "a file" : "not a plain file, and", (unsigned long)st.st_uid,
                (unsigned long)geteuid());
    // Set after the printing, which may itself change errno.
    errno = EACCES;
    return false;
}

// --- Log in progress -----------------------------------------------------------------------------

FILE *imsg_start_log(const char *path, int ignored, int header)
{
    // Output captured so far belongs to the earlier destination, so it is written out before the
    // new log takes over.
    imsg_drain_pipes();
    imsg_initialize();
    vlthread_locked held(&ks_product_crit);
    imsg_log_info_t &log = imsg_st.log;
    // While a log is in progress path is not looked at: the caller gets the current stream, with
    // another header if asked for.
    if (log.start_count <= 0) {
        log.stamp = header == 0;
        FILE *f = nullptr;
        if (imsg_is_symlink(path)) {
            fprintf(imsg_err_stream(), imsg_symlink_msg, path);
        } else if (path != nullptr && path[0] != '\0') {
            // O_NOFOLLOW: a link put in place after the check is refused too.
            if (imsg_log_open_seam != nullptr) imsg_log_open_seam(path);
            // An existing file is tried first, and one is created only when there is none.
            // O_NONBLOCK is meant for the open alone, so that it does not wait on a device.
            int fd = open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0 && errno == ENOENT) fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
            if (fd < 0 && errno == ELOOP) fprintf(imsg_err_stream(), imsg_symlink_msg, path);
            if (fd >= 0 && !imsg_log_is_own(fd, path)) {
                close(fd);
                fd = -1;
            }
            // Later writes must wait for a slow device instead of failing with EAGAIN, so the flag
            // is taken off again.
            if (fd >= 0) (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            if (fd >= 0) {
                // Mode "r+" fits O_RDWR and does not truncate; the seek to the end then makes new
                // text follow what an existing log holds.
                f = fdopen(fd, "r+");
                if (f == nullptr) close(fd);
            }
        }
        if (f != nullptr) {
            fseek(f, 0, SEEK_END);
            if (isatty(fileno(f))) {
                log.is_tty = 1;
            } else {
                log.is_tty = 0;
                struct flock fl;
                memset(&fl, 0, sizeof fl);
                // With start and length zero the lock covers the whole file, however far it grows.
                // F_SETLK does not wait, so a log held by another process fails all 20 tries at
                // once and the error stream is used instead.
                fl.l_type = F_WRLCK;
                fl.l_whence = SEEK_SET;
                bool locked = false;
                for (int i = 0; i < 20 && !locked; i++) locked = fcntl(fileno(f), F_SETLK, &fl) == 0;
                if (!locked) {
                    fclose(f);
                    f = nullptr;
                }
            }
        }
        // The caller gets a stream even when the log could not be opened or locked; the return
        // value does not tell the two apart.
        if (f == nullptr) {
            f = imsg_err_stream();
            log.is_tty = isatty(fileno(f));
        }
        log.stream = f;
        log.start_count = 1;
    }
    if (header) {
        // The header's format is copied on first use and kept for later logs.
        if (imsg_header_fmt == nullptr) {
            imsg_header_fmt = strdup(_imsg_ks_msg_table.texts[71]);
            if (imsg_header_fmt == nullptr) pfm_assert_fail("hdrfmt != NULL", __FILE__, __LINE__);
        }
        const char *login = sysutl_myloginname();
        fputs(imsg_separator, log.stream);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        fprintf(log.stream, imsg_header_fmt, date_fmt_long_date_time(date_wall_seconds()), sysutl_myhostname(), (int)getpid(),
                login != nullptr ? login : "");
#pragma GCC diagnostic pop
        fflush(log.stream);
    }
    FILE *s = log.stream;
    return s;
}

FILE *imsg_start_log_file(const char *path, int ignored)
{
    return imsg_start_log(path, ignored, 1);
}

void imsg_end_log(void)
{
    vlthread_locked held(&ks_product_crit);
    imsg_log_info_t &log = imsg_st.log;
    // An end without a start leaves the count at 0, so that the next start still opens its log.
    if (log.start_count <= 0) {
        log.start_count = 0;
        return;
    }
    // Drained while the log still counts as in progress, so that output captured up to now lands
    // in it.
    imsg_drain_pipes();
    if (--log.start_count == 0) {
        if (!log.is_tty && log.stream != imsg_err_stream()) {
            struct flock fl;
            memset(&fl, 0, sizeof fl);
            fl.l_type = F_UNLCK;
            fl.l_whence = SEEK_SET;
            fcntl(fileno(log.stream), F_SETLK, &fl);
        }
        // The error stream was only borrowed as a fallback, so it is flushed and left open.
        if (log.stream != imsg_err_stream()) fclose(log.stream);
        else fflush(log.stream);
        log.stream = nullptr;
        log.is_tty = 0;
    }
}

void imsg_end_log_file(void) { imsg_end_log(); }

// --- Daemon log streams ------------------------------------------------------------------------------

// Opens the daemon log for appending without following a link or waiting on
// a fifo, when it is this user's (imsg_log_is_own); -1 with errno.
static int imsg_open_daemon_fd(const char *path)
{
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK, IMSG_DAEMON_LOG_MODE);
    if (fd >= 0 && !imsg_log_is_own(fd, path)) {
        close(fd);
        return -1;
    }
    if (fd >= 0) {
        (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        // The umask reduces the mode given to open, and an existing file ignores it; this sets the
        // mode in both cases.
        fchmod(fd, IMSG_DAEMON_LOG_MODE);
    }
    return fd;
}

// Seconds of the process's monotonic clock, which the hourly reopen is due on.
static time_t imsg_mono_seconds(void) { return date_clock_mono(&date_system_clock).tv_sec; }

// Opens the out (and with separate opening the err) stream on path. Caller
// holds the lock. False with errno set; the old streams are then kept.
static bool imsg_open_daemon_streams(const char *path, bool cloexec)
{
    if (imsg_is_symlink(path)) {
        fprintf(imsg_err_stream(), imsg_symlink_msg, path);
        // ELOOP tells the callers that the reason has been printed already, so they skip perror.
        errno = ELOOP;
        return false;
    }
    if (imsg_log_open_seam != nullptr) imsg_log_open_seam(path);
    int fd1 = imsg_open_daemon_fd(path);
    if (fd1 < 0) {
        if (errno == ELOOP) fprintf(imsg_err_stream(), imsg_symlink_msg, path);
        return false;
    }
    int fd2 = -1;
    // Separate opening gives errors their own descriptor and buffer on the same file, and O_APPEND
    // makes each write go to its end. Otherwise both names share one stream.
    if (imsg_st.separate_stderr_open) {
        fd2 = imsg_open_daemon_fd(path);
        if (fd2 < 0) {
            // close may change errno, which the caller needs for its message.
            int e = errno;
            close(fd1);
            errno = e;
            return false;
        }
    }
    FILE *out = fdopen(fd1, "a");
    FILE *err = fd2 >= 0 ? fdopen(fd2, "a") : out;
    if (out == nullptr || err == nullptr) {
        int e = errno;
        if (out != nullptr) fclose(out);
        else close(fd1);
        if (fd2 >= 0) close(fd2);
        errno = e;
        return false;
    }
    if (cloexec) {
        sysutl_set_cloexec_file(fd1, 1);
        if (fd2 >= 0) sysutl_set_cloexec_file(fd2, 1);
    }
    // The new streams are in place before the old ones are closed, so the state does not point at
    // a closed stream. A stream shared by both is closed once, and the process's own stdout and
    // stderr are left open.
    FILE *old_out = imsg_st.real_stdout, *old_err = imsg_st.real_stderr;
    imsg_st.real_stdout = out;
    imsg_st.real_stderr = err;
    if (old_err != nullptr && old_err != stderr && old_err != stdout && old_err != old_out) fclose(old_err);
    if (old_out != nullptr && old_out != stdout && old_out != stderr) fclose(old_out);
    imsg_st.next_reopen = imsg_mono_seconds() + 3600;
    return true;
}

// Reopens the daemon log on its name, so that a log renamed aside is
// followed by a fresh file. Caller holds the lock and is in daemon mode.
// False after a failure, which is printed; the old streams stay.
static bool imsg_reopen_now(void)
{
    if (imsg_is_symlink(imsg_st.daemon_name)) {
        fprintf(imsg_err_stream(), imsg_symlink_msg, imsg_st.daemon_name);
        return false;
    }
    // What was captured before the switch still goes to the old file.
    imsg_drain_pipes();
    if (imsg_open_daemon_streams(imsg_st.daemon_name, false)) return true;
    if (errno != ELOOP) perror(imsg_st.daemon_name);
    return false;
}

// Hourly reopen.
static void imsg_reopen_if_due(void)
{
    if (imsg_st.daemon_name == nullptr || imsg_st.suspended) return;
    // Set at second 1000, the time is 4600, and the reopen is due from 4601 on. A failed reopen
    // leaves the time as it was, so the next call tries again.
    if (imsg_st.next_reopen >= imsg_mono_seconds()) return;
    (void)imsg_reopen_now();
}

// Gives 0 also when there is nothing to reopen, outside daemon mode or while suspended; -1 means
// that the reopen failed.
int imsg_reopen_daemon_log(void)
{
    vlthread_locked held(&ks_product_crit);
    if (imsg_st.daemon_name == nullptr || imsg_st.suspended) return 0;
    return imsg_reopen_now() ? 0 : -1;
}

void imsg_starting_process(void)
{
    vlthread_locked held(&ks_product_crit);
    imsg_reopen_if_due();
}

// --- Capture of standard output and error -----------------------------------------------------------
// The write ends stay blocking so nothing written is lost; a capture thread
// keeps the pipes empty, so a writer waits only until it has run.

static int capture_fd[2] = {-1, -1}; // read ends: standard output, standard error
// Bytes read from the pipes but not yet written to a log, standard output first; an unfinished
// last line waits here for its end.
static std::string capture_pending[2];
// Guards capture_pending. Reading needs this lock alone, so the pipes can be emptied while another
// thread holds ks_product_crit.
static pthread_mutex_t capture_mutex = PTHREAD_MUTEX_INITIALIZER;
static vlthread_t capture_tid = VLTHREAD_INVALID_TID;

// Reads what waits in the pipes. capture_mutex held.
static void capture_pull(void)
{
    char buf[8192];
    for (int i = 0; i < 2; i++) {
        if (capture_fd[i] < 0) continue;
        for (;;) {
            // The read ends do not block, so the loop runs until the pipe is empty, which read
            // reports as EAGAIN; that is no error.
            ssize_t n = read(capture_fd[i], buf, sizeof buf);
            if (n > 0) {
                capture_pending[i].append(buf, (size_t)n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && imsg_st.real_stdout != nullptr)
                fprintf(imsg_st.real_stdout, "Error while reading pipe: %s\n", imsg_strerror(errno));
            break;
        }
    }
}

// Writes the captured lines to the log; with all, an unfinished last line too.
// ks_product_crit and capture_mutex held.
static void capture_push(bool all)
{
    ks_tls_t *tls = ks_tls_get();
    char *line = ks_tls_area_buf(&tls->line_buf, IMSG_LINE_BUF_LEN);
    for (int i = 0; i < 2; i++) {
        std::string &p = capture_pending[i];
        size_t pos = 0;
        while (pos < p.size()) {
            // For "ab\ncd" the first turn takes the 3 bytes up to the newline, and "cd" stays
            // unless all is set. A line longer than IMSG_PIPE_LINE_LEN - 1 goes out in pieces of
            // that length, so a writer that sends no newline cannot make the text wait forever.
            size_t nl = p.find('\n', pos);
            size_t len;
            if (nl != std::string::npos && nl - pos + 1 <= IMSG_PIPE_LINE_LEN - 1) {
                len = nl - pos + 1;
            } else if (p.size() - pos >= IMSG_PIPE_LINE_LEN - 1) {
                len = IMSG_PIPE_LINE_LEN - 1;
            } else if (all) {
                len = p.size() - pos;
            } else {
                break;
            }
            std::string piece = p.substr(pos, len);
            pos += len;
            // A log in progress gets the bare text without stamp or prefix, with a newline added
            // to a piece that lacks one.
            if (imsg_st.log.start_count > 0) {
                fputs(piece.c_str(), imsg_st.log.stream);
                if (piece.back() != '\n') fputc('\n', imsg_st.log.stream);
                fflush(imsg_st.log.stream);
                continue;
            }
            const int type = i == 0 ? IMSG_OUT : IMSG_ERROR;
            FILE *stream = i == 0 ? imsg_st.real_stdout : imsg_st.real_stderr;
            line[0] = '\0';
            // Captured errors get the application's name and a word in front; captured output does
            // only while ok_switch is set.
            if (type == IMSG_ERROR)
                snprintf(line, IMSG_LINE_BUF_LEN, "%s: %s", imsg_st.app_name, imsg_st.words[2]);
            else if (imsg_st.ok_switch)
                snprintf(line, IMSG_LINE_BUF_LEN, "%s: %s", imsg_st.app_name, imsg_st.words[0]);
            size_t used = strlen(line);
            strutl_cpy_buf(line + used, piece.c_str(), IMSG_LINE_BUF_LEN - used);
            if (imsg_stamps_wanted()) imsg_write_stamp(stream);
            if (imsg_fputs(line, stream) != 0) {
                // After a failed write the rest of this stream's text is dropped instead of piling
                // up in memory.
                pos = p.size();
                break;
            }
        }
        p.erase(0, pos);
    }
}

void imsg_drain_pipes(void)
{
    vlthread_locked held(&ks_product_crit);
    if (imsg_st.am_daemon_flag && capture_fd[0] >= 0) {
        // Text in the stdio buffers must reach the pipes before they are read. The flush may have
        // to wait on a full pipe while this thread holds ks_product_crit; the capture thread can
        // still empty it because capture_mutex is taken only afterwards.
        fflush(stdout);
        fflush(stderr);
        vlthread_locked capture(&capture_mutex);
        capture_pull();
        capture_push(true);
    }
}

// Gives -1 for a number other than 0 or 1 and when nothing is captured, as in tally mode.
int imsg_capture_fd(int which)
{
    if (which < 0 || which > 1) return -1;
    vlthread_locked held(&ks_product_crit);
    return imsg_st.am_daemon_flag ? capture_fd[which] : -1;
}

static void *imsg_capture_thread(void *)
{
    for (;;) {
        struct pollfd pfd[2] = {{capture_fd[0], POLLIN, 0}, {capture_fd[1], POLLIN, 0}};
        bool waiting;
        {
            vlthread_locked capture(&capture_mutex);
            waiting = !capture_pending[0].empty() || !capture_pending[1].empty();
        }
        // Text may be left over because its line is unfinished or the lock was busy, so the thread
        // looks again after 200 ms; with nothing left it sleeps until output comes.
        int r = poll(pfd, 2, waiting ? 200 : -1);
        if (r < 0 && errno != EINTR) break;
        // A pipe that has hung up or failed with nothing left to read ends the thread; without
        // this, poll would return at once in every turn.
        for (int i = 0; i < 2; i++)
            if (pfd[i].revents & (POLLHUP | POLLERR | POLLNVAL) && !(pfd[i].revents & POLLIN)) return nullptr;
        {
            vlthread_locked capture(&capture_mutex);
            capture_pull();
        }
        // Waiting for this lock could deadlock, since its holder may itself be blocked writing
        // into a full pipe that only this thread empties. When it is busy, the text stays pending
        // for a later turn.
        if (vlthread_mutex_trylock(&ks_product_crit) == 0) {
            {
                vlthread_locked capture(&capture_mutex);
                capture_push(false);
            }
            vlthread_mutex_unlock(&ks_product_crit);
        }
    }
    return nullptr;
}

static void imsg_drain_at_exit(void)
{
    imsg_drain_pipes();
}

// Draining before the message keeps the log in order: what was printed to the pipes earlier comes
// first. The reopen comes before both, so they reach the fresh file.
void imsg_daemon_before_message(void)
{
    if (imsg_st.daemon_name == nullptr) return;
    {
        vlthread_locked held(&ks_product_crit);
        imsg_reopen_if_due();
    }
    imsg_drain_pipes();
}

static int imsg_daemon_common(const char *path, bool tally)
{
    imsg_initialize();
    vlthread_locked held(&ks_product_crit);
    imsg_st.ok_switch = 1;
    // open returns the lowest free descriptor. If standard input was closed, this yields 0 and
    // stays open, so that no log or pipe ends up as standard input; otherwise the extra descriptor
    // is closed.
    int fd0 = open("/dev/null", O_RDONLY);
    if (fd0 < 0)
        imsg_print(IMSG_ERROR, &_imsg_ks_msg_table, 3, "/dev/null", imsg_strerror(errno));
    else if (fd0 > 0)
        close(fd0);
    imsg_term_restore();
    // Already in daemon mode: only the streams are opened again, and pipes set up before stay in
    // use.
    if (imsg_st.daemon_name != nullptr) {
        bool ok = imsg_open_daemon_streams(path, tally);
        if (!ok && errno != ELOOP) perror(path);
        return ok ? 0 : -1;
    }
    if (tally) imsg_st.separate_stderr_open = 0;
    // With the process's own streams recorded as the old ones, imsg_open_daemon_streams does not
    // close them.
    imsg_st.real_stdout = stdout;
    imsg_st.real_stderr = stderr;
    if (!imsg_open_daemon_streams(path, tally)) {
        if (errno != ELOOP) perror(path);
        imsg_st.real_stdout = stdout;
        imsg_st.real_stderr = stderr;
        return -1;
    }
    imsg_st.daemon_name = strdup(path);
    // Tally mode ends here without pipes or a thread, so direct writes to descriptors 1 and 2 go
    // where they went before.
    if (tally) {
        imsg_st.am_daemon_flag = 1;
        return 0;
    }
    int out_pipe[2], err_pipe[2];
    // The pipe descriptors close on exec, but the copies dup2 puts on 1 and 2 do not, so the
    // output of child programs is captured too.
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        perror("Can't create pipe");
        return -1;
    }
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        perror("Can't create pipe");
        close(out_pipe[0]);
        close(out_pipe[1]);
        return -1;
    }
    // Text still buffered belongs to the old destination and must leave before the descriptors are
    // replaced.
    fflush(stdout);
    fflush(stderr);
    // The old descriptors are kept at 3 or above, clear of the standard ones, so that a failure
    // can put them back.
    int keep1 = fcntl(1, F_DUPFD_CLOEXEC, 3);
    int keep2 = fcntl(2, F_DUPFD_CLOEXEC, 3);
    const char *failed = nullptr;
    if (dup2(out_pipe[1], 1) < 0 || dup2(err_pipe[1], 2) < 0) failed = "Can't dup pipes to stdout/err";
    // Only the read ends stop blocking; otherwise capture_pull would hang on an empty pipe with
    // capture_mutex held.
    if (failed == nullptr && fcntl(out_pipe[0], F_SETFL, fcntl(out_pipe[0], F_GETFL) | O_NONBLOCK) < 0)
        failed = "Unable to set stdout read pipe non-blocking";
    if (failed == nullptr && fcntl(err_pipe[0], F_SETFL, fcntl(err_pipe[0], F_GETFL) | O_NONBLOCK) < 0)
        failed = "Unable to set stderr read pipe non-blocking";
    if (failed == nullptr) {
        // Filled in before the thread starts, since it polls these descriptors without a lock.
        capture_fd[0] = out_pipe[0];
        capture_fd[1] = err_pipe[0];
        if (vlthread_create(&capture_tid, nullptr, imsg_capture_thread, nullptr) != 0) failed = "Can't create pipe";
    }
    if (failed != nullptr) {
        capture_fd[0] = capture_fd[1] = -1;
        close(out_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[0]);
        close(err_pipe[1]);
        // Put back before perror, so that the message reaches the original standard error and not
        // the closed pipe.
        if (keep1 >= 0) dup2(keep1, 1);
        if (keep2 >= 0) dup2(keep2, 2);
        perror(failed);
        return -1;
    }
    // From here on descriptors 1 and 2 alone hold the write ends in this process; a spare one left
    // open would hide the hang-up from the capture thread.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (keep1 >= 0) close(keep1);
    // The old standard error stays open for imsg_daemon_tell_terminal, until
    // imsg_daemon_release_terminal closes it.
    imsg_st.terminal_fd = keep2;
    // The capture thread is never joined; it lives as long as daemon mode.
    pthread_detach(capture_tid);
    // Without this, text printed shortly before exit could be left in the pipes.
    atexit(imsg_drain_at_exit);
    imsg_st.am_daemon_flag = 1;
    return 0;
}

void imsg_daemon_keep_error(const char *text)
{
    constexpr size_t KEEP = 8192;
    if (imsg_st.daemon_name == nullptr || text == nullptr) return;
    size_t n = strlen(text);
    // Of a text longer than the whole store only the last 8192 bytes are kept.
    if (n > KEEP) {
        text += n - KEEP;
        n = KEEP;
    }
    if (imsg_st.errors == nullptr) {
        imsg_st.errors = static_cast<char *>(malloc(KEEP + 1));
        if (imsg_st.errors == nullptr) return;
        imsg_st.errors_len = 0;
    }
    // The oldest messages make room, whole lines where a line ends in time.
    if (imsg_st.errors_len + n > KEEP) {
        // With 8000 bytes kept and 500 to add, at least 308 must go; the cut then moves just past
        // the next newline from there on. Without one it falls in the middle of a line.
        size_t drop = imsg_st.errors_len + n - KEEP;
        const char *nl = static_cast<const char *>(memchr(imsg_st.errors + drop, '\n', imsg_st.errors_len - drop));
        if (nl != nullptr) drop = (size_t)(nl - imsg_st.errors) + 1;
        memmove(imsg_st.errors, imsg_st.errors + drop, imsg_st.errors_len - drop);
        imsg_st.errors_len -= drop;
    }
    memcpy(imsg_st.errors + imsg_st.errors_len, text, n);
    // The store has no terminator; errors_len alone says how much of it counts.
    imsg_st.errors_len += n;
}

namespace {

constexpr int KS_MSG_SEE_LOG = 45; // "%s: see the log %s\n"

// Goes on after a short write or an interrupted call; on any other failure the rest is given up
// without notice.
void write_whole(int fd, const char *text, size_t n)
{
    while (n > 0) {
        const ssize_t w = write(fd, text, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        text += w;
        n -= (size_t)w;
    }
}

} // namespace

// Writes the kept errors and then the note naming the log to the old standard error. The kept
// errors are not cleared, so a second call writes them again.
void imsg_daemon_tell_terminal(void)
{
    if (imsg_st.daemon_name == nullptr) return;
    char note[IMSG_PREFIX_LEN + 1100];
    if (imsg_snprintf(note, sizeof note, &_ks_ks_msg_table, KS_MSG_SEE_LOG, imsg_get_app_name(), imsg_st.daemon_name) < 0)
        note[0] = '\0';
    vlthread_locked held(&ks_product_crit);
    const int fd = imsg_st.terminal_fd;
    if (fd >= 0) {
        if (imsg_st.errors != nullptr) write_whole(fd, imsg_st.errors, imsg_st.errors_len);
        write_whole(fd, note, strlen(note));
    }
}

void imsg_daemon_release_terminal(void)
{
    vlthread_locked held(&ks_product_crit);
    if (imsg_st.terminal_fd >= 0) {
        close(imsg_st.terminal_fd);
        // Marks the descriptor as gone, so that later calls neither write to nor close a file that
        // has since got the same number.
        imsg_st.terminal_fd = -1;
    }
}

int imsg_init_daemon(const char *path) { return imsg_daemon_common(path, false); }
int imsg_init_tally(const char *path) { return imsg_daemon_common(path, true); }

int imsg_am_daemon(void) { return imsg_st.daemon_name != nullptr ? 1 : 0; }

void imsg_suspend_daemon_logging(void)
{
    vlthread_locked held(&ks_product_crit);
    if (imsg_st.daemon_name == nullptr) {
        perror("Can't suspend daemon logging, process not a daemon");
    } else if (!imsg_st.suspended) {
        imsg_st.ok_switch = 0;
        // The daemon streams are put aside, not closed, so resuming needs no new open. A second
        // suspend must not get here, or it would overwrite them with the process's own streams.
        imsg_st.suspended_stdout = imsg_st.real_stdout;
        imsg_st.suspended_stderr = imsg_st.real_stderr;
        imsg_st.real_stdout = stdout;
        imsg_st.real_stderr = stderr;
        imsg_st.suspended = 1;
    }
}

void imsg_resume_daemon_logging(void)
{
    vlthread_locked held(&ks_product_crit);
    if (imsg_st.daemon_name == nullptr) {
        perror("Can't resume daemon logging, process not a daemon");
    } else if (imsg_st.suspended) {
        imsg_st.ok_switch = 1;
        imsg_st.real_stdout = imsg_st.suspended_stdout;
        imsg_st.real_stderr = imsg_st.suspended_stderr;
        imsg_st.suspended_stdout = imsg_st.suspended_stderr = nullptr;
        imsg_st.suspended = 0;
    }
}

// Measures the open stream, not the name, so after a rename it still tells the size of the file
// being written. It gives -1 while no daemon log is in use or when that log is no regular file.
long long imsg_daemon_log_size(void)
{
    vlthread_locked held(&ks_product_crit);
    if (imsg_st.daemon_name == nullptr || imsg_st.suspended || imsg_st.real_stderr == nullptr) return -1;
    struct stat64 sb;
    if (fstat64(fileno(imsg_st.real_stderr), &sb) != 0 || !S_ISREG(sb.st_mode)) return -1;
    return (long long)sb.st_size;
}

// --- Tracing -----------------------------------------------------------------------------------------------

#define IMSG_VERBOSITY_UNREAD 0x7fff
// The start value lies above ordinary trace levels, so the first check in imsg_should_trace lets
// the call through to where the environment is read.
int imsg_desired_verbosity_v = IMSG_VERBOSITY_UNREAD;
static const char *imsg_desired_tsubsys = nullptr;

int imsg_get_verbosity_ev(void)
{
    char buf[256];
    int v = 0;
    // An unset variable or one that does not start with a number gives 0; "3x" gives 3.
    if (getenv_safe("TRACE_VERBOSITY", buf, sizeof buf, nullptr) == nullptr || sscanf(buf, "%d", &v) != 1) v = 0;
    return v;
}

// Once a level is set here, imsg_should_trace reads neither TRACE_VERBOSITY nor TRACE_SUBSYS,
// since it looks at both only while the level is unread.
void imsg_set_trace_verbosity(int verbosity)
{
    __atomic_store_n(&imsg_desired_verbosity_v, verbosity, __ATOMIC_RELAXED);
}

void imsg_set_trace_subsys(const char *subsys)
{
    vlthread_locked held(&ks_product_crit);
    // Only the pointer is kept, so the text must outlive its use; a list set here takes precedence
    // over TRACE_SUBSYS.
    imsg_desired_tsubsys = subsys;
}

int imsg_should_trace(const char *subsys, int level)
{
    int v = imsg_get_desired_verbosity();
    // The usual case, tracing off, ends here without taking the lock.
    if (v < level) return 0;
    if (v == IMSG_VERBOSITY_UNREAD) {
        {
            vlthread_locked held(&ks_product_crit);
            // Checked again under the lock, since another thread may have read the environment in
            // the meantime.
            if (imsg_get_desired_verbosity() == IMSG_VERBOSITY_UNREAD) {
                int nv = imsg_get_verbosity_ev();
                if (imsg_desired_tsubsys == nullptr) {
                    char buf[1024];
                    // A plain heap copy: the storage wrappers ask this function
                    // whether to guard their blocks.
                    if (getenv_safe("TRACE_SUBSYS", buf, sizeof buf, nullptr) != nullptr) imsg_desired_tsubsys = strdup(buf);
                }
                // Stored after the subsystem list, so a thread that sees the new level and then
                // takes the lock finds the list in place.
                __atomic_store_n(&imsg_desired_verbosity_v, nv, __ATOMIC_RELAXED);
            }
            v = imsg_get_desired_verbosity();
        }
        if (v < level) return 0;
    }
    vlthread_locked held(&ks_product_crit);
    int result = 0;
    const char *list = imsg_desired_tsubsys;
    // Without a list nothing is traced, however high the level.
    if (list != nullptr && list[0] != '\0' && subsys != nullptr) {
        if (strcmp(list, "*") == 0) {
            result = 1;
        } else {
            const size_t n = strlen(subsys);
            for (const char *p = list; *p != '\0';) {
                const char *end = strchr(p, ':');
                size_t len = end != nullptr ? (size_t)(end - p) : strlen(p);
                // Whole entries must match: in "ks/imsg:ks/mem" the name "ks/mem" is found at the
                // second entry, while "ks" is not found. "*" counts only when it is the entire
                // list.
                if (len == n && strncmp(p, subsys, n) == 0) {
                    result = 1;
                    break;
                }
                if (end == nullptr) break;
                p = end + 1;
            }
        }
    }
    return result;
}
