// Command history and command stack.
#include <fcntl.h>
#include <stdio.h>
#include <sys/types.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "lib/ks/cred/credutl.h"
#include "lib/ks/cred/sysutl.h"
#include "lib/ks/file/fileutl.h"
#include "lib/ks/mem/ks_tls.h"
#include "lib/ks/mem/strutl.h"
#include "lib/ks/msg/clp.h"
#include "lib/ks/proc/date.h"
#include "lib/ks/proc/ks_product.h"
#include "lib/ks/proc/pfm.h"

namespace {

constexpr const char *MARKER_NAME = "collect_history";
constexpr const char *LOG_NAME = "vellum_history";
constexpr const char *NO_COMMAND = "No command";

// A host without a host-data directory keeps no history: the marker
// cannot be there, and logging must never end the program.
bool marker_exists(void)
{
    char path[KS_PRODUCT_DIR_SIZE];
    // The left operand fills path, so it has to run before the existence test; a null result skips
    // that test and counts as no marker.
    return ks_hostdata_dir_if_any(path, "config", MARKER_NAME) != nullptr && fileutl_exists(path, 1) == 1;
}

// "%Y:%m:%d:%H:%M:%S." of the local time, then the milliseconds.
std::string time_text(void)
{
    struct timeval tv;
    date_get_timeval(&tv);
    struct tm tm;
    const time_t s = tv.tv_sec;
    localtime_r(&s, &tm);
    char t[64], line[96];
    // A zero return leaves the contents of t unspecified, so it is emptied and the line then
    // starts with the milliseconds alone.
    if (strftime(t, sizeof t, "%Y:%m:%d:%H:%M:%S.", &tm) == 0) t[0] = '\0';
    // The division drops the rest of the microseconds: 7999 gives 7, printed as "007".
    snprintf(line, sizeof line, "%s%03d ", t, (int)(tv.tv_usec / 1000));
    return line;
}

// Appends line to the history log with one write, so that lines of
// processes logging at once never interleave. 0 when nothing was written
// (the log cannot be opened), else the result of closing it (-1 also after a
// failed write).
int append_line(const std::string &line)
{
    char path[KS_PRODUCT_DIR_SIZE];
    if (ks_hostdata_dir_if_any(path, "log", LOG_NAME) == nullptr) return 0;
    // O_APPEND makes the kernel place each write at the current end of the log, whichever process
    // wrote last; the mode applies only when the file is created and is narrowed by the umask.
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return 0;
    // A short write counts as a failure too and is not continued, since a second write could land
    // after another process's line.
    const bool written = write(fd, line.data(), line.size()) == (ssize_t)line.size();
    const int closed = close(fd);
    return written ? closed : -1;
}

// The real user's security id text from the character after its first "-".
std::string user_text(void)
{
    const credutl_sid_t sid = sysutl_myusid();
    char buf[CREDUTL_SID_STR_LEN];
    credutl_sid_to_str(&sid, buf);
    const char *dash = strchr(buf, '-');
    return dash != nullptr ? dash + 1 : buf;
}

char *current_command(ks_tls_t *tls) { return ks_tls_area_buf(&tls->current_command, CLP_MAX_COMMAND_STRING + 1); }

// Process-wide answer of one usage-data operation: the marker is looked for once.
struct collect_state_t {
    // Guards both fields below.
    vlthread_mutex_t crit = VLTHREAD_MUTEX_INITIALIZER;
    int unchecked = 1;
    bool marker = false;

    bool enabled()
    {
        // Held across the file lookup, so threads arriving during the first call wait for its
        // answer instead of looking themselves.
        vlthread_locked held(&crit);
        if (unchecked) {
            marker = marker_exists();
            unchecked = 0;
        }
        const bool on = marker;
        return on;
    }
};
// Each operation keeps its own answer, so a marker created between their first calls turns on only
// the later one. After that, creating or removing the marker has no effect on either in this
// process.
collect_state_t collect_strings, collect_numbers;

int collect(const char *name, const std::string &data)
{
    std::string line = time_text();
    line += name != nullptr ? name : "";
    line += " '";
    line += data;
    line += "': \n";
    return append_line(line);
}

} // namespace

int clp_log_cl_args(const char *name, int argc, char *const *argv)
{
    char *cmd = current_command(ks_tls_get());
    std::string text(name != nullptr ? name : "");
    if (text.size() > CLP_MAX_COMMAND_STRING) text.resize(CLP_MAX_COMMAND_STRING);
    for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; i++) {
        // With name "ls" and arguments "-l" and "a", the size grows from 2 to 7 to 11, giving: ls
        // '-l' 'a'.
        const size_t add = strlen(argv[i]) + 3; // " '" and "'"
        // Stops at the first argument that does not fit, even if a later one would, so the
        // recorded arguments are an unbroken run from the start.
        if (text.size() + add > CLP_MAX_COMMAND_STRING) break;
        ((text += " '") += argv[i]) += "'";
    }
    // Stored before the marker is tested, so clp_get_command works with history off. At most 256
    // characters and the NUL are copied, which fills the buffer exactly.
    memcpy(cmd, text.c_str(), text.size() + 1);

    if (!marker_exists()) return 0;
    std::string line = time_text();
    char pid[64];
    snprintf(pid, sizeof pid, ") (pid=%d) ", (int)getpid());
    ((((line += "(uid=") += user_text()) += pid) += cmd) += " ";
    char cwd[1024];
    // When the directory cannot be obtained, the line is still logged, without its "in" part.
    if (getcwd(cwd, sizeof cwd) != nullptr) ((line += "in ") += cwd) += " ";
    line += "\n";
    return append_line(line);
}

int clp_log_command(const char *name, clp_handle_t *handle)
{
    return clp_log_cl_args(name, handle->argc, handle->argv);
}

const char *clp_get_command(void)
{
    char *cmd = current_command(ks_tls_get());
    // An empty name without arguments also leaves an empty command and so reads as "No command".
    if (cmd[0] == '\0') strcpy(cmd, NO_COMMAND);
    return cmd;
}

int clp_collectdatas(const char *name, const char *text)
{
    if (!collect_strings.enabled()) return 0;
    return collect(name, text != nullptr ? text : "");
}

int clp_collectdatai(const char *name, int number)
{
    if (!collect_numbers.enabled()) return 0;
    // Holds the longer form: at most 1000 characters of name, a space, 20 columns and the NUL make
    // 1022 bytes.
    char data[1100];
    if (name == nullptr) name = "";
    if (number != 0) snprintf(data, sizeof data, "%.1000s %20d", name, number);
    else snprintf(data, sizeof data, "%.1023s", name);
    return collect(name, data);
}

void clp_collectdata_cleanup(void) {}

void clp_push_cmd(const char *name)
{
    ks_tls_t *tls = ks_tls_get();
    auto **stack = reinterpret_cast<const char **>(
        ks_tls_area_buf(reinterpret_cast<char **>(&tls->cmd_stack), CLP_MAX_STACK_DEPTH * (int)sizeof(char *)));
    // Counts unrecorded pushes too, which lets clp_pop_cmd tell them apart.
    tls->cmd_total_depth++;
    if (tls->cmd_stack_depth < CLP_MAX_STACK_DEPTH) {
        // Only the pointer is kept and clp_get_cmd_stack reads through it later, so the name must
        // stay valid until it is popped.
        stack[tls->cmd_stack_depth++] = name;
        tls->cmd_change_count++;
    }
}

void clp_pop_cmd(void)
{
    ks_tls_t *tls = ks_tls_get();
    // Pops of unrecorded pushes only bring the depth back.
    if (tls->cmd_total_depth <= CLP_MAX_STACK_DEPTH && tls->cmd_stack_depth > 0) {
        tls->cmd_stack_depth--;
        tls->cmd_change_count++;
    }
    tls->cmd_total_depth--;
}

const char *clp_get_cmd_stack(int *counter)
{
    ks_tls_t *tls = ks_tls_get();
    // The count rises on recorded pushes and on their pops, so a push followed by its pop still
    // reports a change.
    if (tls->cmd_change_count == *counter) return nullptr;
    char *text = ks_tls_area_buf(&tls->cmd_stack_text, CLP_MAX_STACK_STRING + 1);
    // The text is kept per thread and rebuilt only after a change, so callers with different
    // counters share it. An empty text is always rebuilt, which costs nothing for an empty stack.
    if (tls->cmd_text_built_at != tls->cmd_change_count || text[0] == '\0') {
        size_t ptr = 0;
        for (int i = 0; i < tls->cmd_stack_depth; i++) {
            const char *name = tls->cmd_stack[i] != nullptr ? tls->cmd_stack[i] : "";
            const size_t n = strlen(name);
            // Counts the ":" as well: at ptr 200 a name of 48 characters ends at 249 and passes,
            // while one of 49 reaches 250 and fails.
            if (ptr + n + 1 >= CLP_MAX_STACK_STRING) pfm_assert_fail("ptr < CLP_MAX_STACK_STRING", __FILE__, __LINE__);
            memcpy(text + ptr, name, n);
            ptr += n;
            text[ptr++] = ':';
        }
        text[ptr] = '\0';
        tls->cmd_text_built_at = tls->cmd_change_count;
    }
    *counter = tls->cmd_change_count;
    return text;
}
