// Prompting.
#include "lib/ks/msg/imsg_prompt.h"

#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/ks/file/fileutl.h"
#include "lib/ks/mem/strutl.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/msg/imsg_state.h"
#include "lib/ks/proc/ks_product.h"
#include "lib/ks/proc/pfm.h"
#include "lib/ks/proc/vlthread.h"

namespace {

// Indices of _imsg_ks_msg_table.
constexpr int MSG_DEFAULT = 4;         // "Default:\n"
constexpr int MSG_ACCEPT_DEFAULT = 5;  // "  (\".\" to accept default)\n"
constexpr int MSG_AMBIGUOUS = 8;       // "Ambiguous response\n"
constexpr int MSG_ANSWER_WITH = 9;     // "Please answer with one of the following: "
constexpr int MSG_YES = 10;
constexpr int MSG_NO = 11;
constexpr int MSG_ABORT = 12;
constexpr int MSG_PROCEED = 13;

constexpr int YES_NO_BITS = IMSG_CHOICE_ABORT | IMSG_CHOICE_YES | IMSG_CHOICE_NO;
constexpr int PROCEED_BITS = IMSG_CHOICE_ABORT | IMSG_CHOICE_PROCEED;

constexpr size_t PIECE = 128;      // a read takes at most 127 bytes
constexpr size_t ANSWER_MAX = 128; // the answer is compared in at most 127 characters
constexpr int MAX_TOOL_ITEMS = 100; // item numbers passed to the tool

// Held around the system's password reader, which keeps a static buffer.
vlthread_mutex_t imsg_password_crit = VLTHREAD_MUTEX_INITIALIZER;

// A choice word: its bit and the catalogue text that names it.
struct choice_word_t {
    int bit;
    int index;
};
// The order in which words are listed and matched.
constexpr choice_word_t all_words[] = {
    {IMSG_CHOICE_ABORT, MSG_ABORT},
    {IMSG_CHOICE_PROCEED, MSG_PROCEED},
    {IMSG_CHOICE_YES, MSG_YES},
    {IMSG_CHOICE_NO, MSG_NO},
};
constexpr choice_word_t yes_no_words[] = {
    {IMSG_CHOICE_ABORT, MSG_ABORT},
    {IMSG_CHOICE_YES, MSG_YES},
    {IMSG_CHOICE_NO, MSG_NO},
};
constexpr choice_word_t proceed_words[] = {
    {IMSG_CHOICE_ABORT, MSG_ABORT},
    {IMSG_CHOICE_PROCEED, MSG_PROCEED},
};

int format_plain(char *buf, size_t size, int index, ...)
{
    va_list ap;
    va_start(ap, index);
    const int n = imsg_vsnprintf(buf, size, &_imsg_ks_msg_table, index, ap);
    va_end(ap);
    return n;
}

// A catalogue text of the message module, translated when a catalogue file
// is found; never the tagged form, since these are answer words.
std::string cat_text(int index)
{
    char buf[512];
    return format_plain(buf, sizeof buf, index) >= 0 ? std::string(buf) : std::string();
}

std::string word_of(int bit)
{
    for (const auto &w : all_words)
        if (w.bit == bit) return cat_text(w.index);
    return std::string();
}

// Words of the bits set in mask, in the order abort, proceed, yes, no, joined with ",".
std::string words_of_mask(int mask)
{
    std::string s;
    for (const auto &w : all_words) {
        if ((mask & w.bit) == 0) continue;
        if (!s.empty()) s += ",";
        s += cat_text(w.index);
    }
    return s;
}

const char *tool_kind(int type)
{
    if (type == 4 || type == 5) return "warning";
    if (type >= 6 && type <= 9) return "error";
    return "ok";
}

const char *text_or_empty(const char *s) { return s != nullptr ? s : ""; }

// How a prompt is answered.
enum prompt_route_t { ROUTE_DAEMON, ROUTE_PROC, ROUTE_TOOL, ROUTE_TERMINAL };

// The common course of the prompts: daemon mode, the front end's procedure
// of the kind (slot) while it holds the output, the tool under
// NORVIK_FORCE_GUI, else the terminal. For ROUTE_PROC *fn and *info are set.
template <class Fn>
prompt_route_t prompt_route(Fn imsg_src_t::*slot, Fn *fn, void **info)
{
    imsg_initialize();
    vlthread_locked held(&ks_product_crit);
    if (imsg_st.daemon_name != nullptr) {
        return ROUTE_DAEMON;
    }
    const auto *procs = static_cast<const imsg_src_t *>(imsg_st.prompt_procs);
    if (procs != nullptr && procs->*slot != nullptr && imsg_in_gui()) {
        *fn = procs->*slot;
        *info = imsg_st.prompt_info;
        return ROUTE_PROC;
    }
    held.unlock();
    return ks_force_gui() ? ROUTE_TOOL : ROUTE_TERMINAL;
}

// Runs the prompt tool with args after argument zero and waits for it.
// True with the wait status in *status when it was started and reaped.
bool run_tool(const std::vector<std::string> &args, int *status)
{
    char path[KS_PRODUCT_DIR_SIZE], arg0[KS_PRODUCT_DIR_SIZE];
    ks_product_tool_dir(path, "vellumprompt");
    ks_product_tool_dir_quoted(arg0, "vellumprompt");
    // Everything the child needs is made before the fork: the child only execs.
    std::vector<char *> argv;
    argv.push_back(arg0);
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = vlthread_fork(0);
    if (pid < 0) return false;
    if (pid == 0) {
        // The framework keeps asynchronous signals blocked in its threads; the
        // tool gets the ordinary, empty mask so that it can be interrupted.
        sigset_t none;
        sigemptyset(&none);
        pthread_sigmask(SIG_SETMASK, &none, nullptr);
        execv(path, argv.data());
        // The exit status execv's -1 gives, without the parent's exit
        // handlers, which belong to the parent alone.
        _exit(255);
    }
    int st = 0;
    pid_t r;
    do {
        r = waitpid(pid, &st, 0);
    } while (r < 0 && errno == EINTR);
    if (r != pid) return false;
    *status = st;
    return true;
}

bool exited_zero(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// Runs the tool with the argument vector before, "-outfile" and a new
// out-file, then after; 2 with *content the out-file's text when the tool
// ended with status 0 and the file was read, else 1. A secret answer's file
// is readable by the owner alone. The out-file is removed on every path: a
// raise is let through only after it is gone.
int run_tool_outfile(bool secret, std::vector<std::string> args, const std::vector<std::string> &after,
                     char **content)
{
    *content = nullptr;
    char path[1024] = "";
    char *text = nullptr;
    pfm_cleanup_rec_t rec;
    // The scope is open before the file exists, so no raise can leave it behind.
    const int st = pfm_cleanup_scope(&rec, 0, [&] {
        FILE *f = secret ? fileutl_tmpfile_ext_opt(nullptr, nullptr, nullptr, path, sizeof path, 0, 0600)
                         : fileutl_tmpfile_ext(nullptr, nullptr, nullptr, path, sizeof path);
        if (f == nullptr) {
            path[0] = '\0';
            return;
        }
        fclose(f);
        args.push_back("-outfile");
        args.push_back(path);
        args.insert(args.end(), after.begin(), after.end());
        int status = 0;
        if (run_tool(args, &status) && exited_zero(status)) text = imsg_read_outfile(path);
    });
    if (path[0] != '\0') unlink(path);
    if (st != 0) {
        free(text);
        pfm_raise(st);
    }
    *content = text;
    return text != nullptr ? IMSG_PROMPT_ANSWERED : IMSG_PROMPT_NOT_ANSWERED;
}

// Every run of decimal digits is a chosen number (at most 128); ends with 0.
void parse_list_answer(const char *text, int *choices)
{
    int n = 0;
    for (const char *p = text; *p != '\0' && n < IMSG_PROMPT_MAX_CHOICES;) {
        if (*p < '0' || *p > '9') {
            p++;
            continue;
        }
        char *end;
        choices[n++] = (int)strtol(p, &end, 10);
        p = end;
    }
    choices[n] = 0;
}

// One chosen number per line: the digits at its start, up to ":" or the end
// of the line; lines without leading digits are skipped.
void parse_txt_list_answer(const char *text, int *choices)
{
    int n = 0;
    for (const char *p = text; *p != '\0' && n < IMSG_PROMPT_MAX_CHOICES;) {
        if (*p >= '0' && *p <= '9') choices[n++] = (int)strtol(p, nullptr, 10);
        const char *nl = strchr(p, '\n');
        if (nl == nullptr) break;
        p = nl + 1;
    }
    choices[n] = 0;
}

// The list runners' common part: the tool's list sub-command with the item
// argument (-items or -dfile) and the answer parsed into choices.
int run_tool_list(const char *prompt, const char *item_flag, const std::string &item_arg, int several,
                  int *choices, void (*parse)(const char *, int *))
{
    std::vector<std::string> after = {item_flag, item_arg};
    if (several == 1) after.push_back("-choices");
    after.push_back("-prefer_gui");
    choices[0] = 0;
    char *text = nullptr;
    const int r = run_tool_outfile(false, {"list", "-prompt", text_or_empty(prompt)}, after, &text);
    if (r == IMSG_PROMPT_ANSWERED) parse(text, choices);
    free(text);
    return r;
}

// Reads the next piece of at most 127 bytes (up to a newline) into piece:
// 1, or 0 at the end of input, -1 after a read error. A read interrupted by
// a signal is repeated; the stream's end and error marks are cleared, as a
// terminal can be read again at the next question.
int read_piece(FILE *in, char (&piece)[PIECE])
{
    for (;;) {
        errno = 0;
        if (fgets(piece, sizeof piece, in) != nullptr) return 1;
        const bool interrupted = ferror(in) && errno == EINTR, end = feof(in);
        clearerr(in);
        if (!interrupted) return end ? 0 : -1;
    }
}

// Reads one line of in by pieces, the newline dropped. 0: a line (also text
// ended by end of input); 1: end of input before anything; 2: a read error
// (line holds what came before it).
int read_one_line(FILE *in, std::string *line)
{
    char piece[PIECE];
    for (;;) {
        const int r = read_piece(in, piece);
        if (r == 0) return line->empty() ? 1 : 0;
        if (r < 0) return 2;
        const size_t n = strlen(piece);
        if (n > 0 && piece[n - 1] == '\n') {
            line->append(piece, n - 1);
            return 0;
        }
        line->append(piece, n);
    }
}

char *copy_or_null(const char *s) { return s != nullptr ? strdup(s) : nullptr; }

// Reads an answer from stream: one line (the newline dropped), or with
// multi_line the lines before one holding only "." (newlines kept). Nothing
// typed gives a copy of def (NULL without). 2, or 1 after a read error
// (with what came before it as the answer).
int imsg_get_input(FILE *stream, int multi_line, const char *def, char **answer)
{
    std::string text;
    bool at_line_start = true;
    int result = IMSG_PROMPT_ANSWERED;
    char piece[PIECE];
    for (;;) {
        const int r = read_piece(stream, piece);
        if (r <= 0) {
            if (r < 0) result = IMSG_PROMPT_NOT_ANSWERED;
            break;
        }
        const size_t n = strlen(piece);
        const bool newline = n > 0 && piece[n - 1] == '\n';
        if (!multi_line) {
            text.append(piece, newline ? n - 1 : n);
            if (newline) break;
            continue;
        }
        if (at_line_start && strcmp(piece, ".\n") == 0) break;
        text.append(piece, n);
        at_line_start = newline;
    }
    *answer = text.empty() ? copy_or_null(def) : strdup(text.c_str());
    return result;
}

// Writes a question's text, style sequences turned into terminal attributes.
void put_prompt(const char *text, FILE *err) { imsg_fputs(text_or_empty(text), err); }

void flush_before(FILE *out, FILE *err)
{
    if (!imsg_st.interleave) return;
    fflush(out);
    fflush(err);
}

// The terminal exchange of a choice prompt over words (in listing order);
// mask and default already normalised. Holds ks_product_crit throughout.
int terminal_choice(const char *prompt, const choice_word_t *words, size_t nwords, int mask, int def)
{
    std::vector<std::pair<int, std::string>> allowed;
    for (size_t i = 0; i < nwords; i++)
        if (mask & words[i].bit) allowed.emplace_back(words[i].bit, cat_text(words[i].index));
    const std::string def_word = word_of(def);
    const std::string ambiguous = cat_text(MSG_AMBIGUOUS);
    const std::string answer_with = cat_text(MSG_ANSWER_WITH);

    vlthread_locked held(&ks_product_crit);
    FILE *out = imsg_st.real_stdout, *err = imsg_st.real_stderr;
    int result = def;
    for (;;) {
        flush_before(out, err);
        put_prompt(prompt, err);
        fprintf(err, " [%s] ", def_word.c_str());
        if (imsg_st.interleave) fflush(err);

        std::string line;
        if (read_one_line(stdin, &line) != 0 && line.empty()) break; // end of input or error: the default
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos) break; // empty or blanks only: the default
        char lower[ANSWER_MAX];
        strutl_cvt_case_string(line.c_str() + start, 0, sizeof lower, lower);
        const size_t len = strlen(lower);

        int matches = 0, bit = 0;
        for (const auto &w : allowed) {
            if (w.second.compare(0, len, lower) == 0 && w.second.size() >= len) {
                matches++;
                bit = w.first;
            }
        }
        if (matches == 1) {
            result = bit;
            break;
        }
        if (matches > 1) fputs(ambiguous.c_str(), err);
        fputs(answer_with.c_str(), err);
        for (size_t i = 0; i < allowed.size(); i++) {
            if (i > 0) fputs(", ", err);
            fputs(allowed[i].second.c_str(), err);
        }
        fputs("\n", err);
    }
    return result;
}

// The terminal exchange of the list prompt: 2 with choices filled, 1 when
// cancelled or unanswered. Holds ks_product_crit throughout.
int terminal_list(const char *prompt, char **items, int several, int *choices)
{
    int count = 0;
    while (items != nullptr && items[count] != nullptr) count++;
    vlthread_locked held(&ks_product_crit);
    FILE *out = imsg_st.real_stdout, *err = imsg_st.real_stderr;
    int result = IMSG_PROMPT_NOT_ANSWERED;
    for (;;) {
        flush_before(out, err);
        put_prompt(prompt, err);
        fputs("\n\n", err);
        for (int i = 0; i < count; i++) {
            fprintf(err, "%d)\t", i + 1);
            put_prompt(items[i], err);
            fputs("\n", err);
        }
        fprintf(err, "\nEnter a value from 1-%d, 0 to Cancel: \n", count);
        fflush(err);

        std::string line;
        if (read_one_line(stdin, &line) == 2 || line.empty()) break;
        const char *p = line.c_str();
        char *end;
        const long first = strtol(p, &end, 10);
        if (end != p && first == 0) break; // cancelled
        if (end == p || first < 1 || first > count) {
            fputs("\n\n", err);
            continue;
        }
        if (several != 1) {
            choices[0] = (int)first;
            choices[1] = 0;
            result = IMSG_PROMPT_ANSWERED;
            break;
        }
        // Numbers one after the other, each followed by one separator.
        int n = 0;
        bool again = false;
        for (;;) {
            const long v = strtol(p, &end, 10);
            if (end == p) break;
            if (v < 0 || v > count) {
                again = true;
                break;
            }
            if (n < IMSG_PROMPT_MAX_CHOICES) choices[n++] = (int)v;
            if (v == 0 || *end == '\0') break;
            p = end + 1;
        }
        if (again) {
            fputs("\n\n", err);
            continue;
        }
        choices[n] = 0;
        result = IMSG_PROMPT_ANSWERED;
        break;
    }
    return result;
}

// A new choices array with room for every number and the 0, holding the empty list.
int *new_choices(void)
{
    return static_cast<int *>(calloc(IMSG_PROMPT_MAX_CHOICES + 1, sizeof(int)));
}

int normalise_proceed(int *mask, int default_bit)
{
    if ((*mask & IMSG_CHOICE_ABORT) == 0 && (*mask & IMSG_CHOICE_PROCEED) == 0) *mask = PROCEED_BITS;
    if (default_bit != IMSG_CHOICE_ABORT && default_bit != IMSG_CHOICE_PROCEED)
        default_bit = (*mask & IMSG_CHOICE_ABORT) ? IMSG_CHOICE_ABORT : IMSG_CHOICE_PROCEED;
    *mask |= default_bit;
    return default_bit;
}

int normalise_yes_no(int *mask, int default_bit)
{
    if ((*mask & YES_NO_BITS) == 0) *mask = YES_NO_BITS;
    if (default_bit != IMSG_CHOICE_ABORT && default_bit != IMSG_CHOICE_YES && default_bit != IMSG_CHOICE_NO)
        default_bit = (*mask & IMSG_CHOICE_YES)  ? IMSG_CHOICE_YES
                      : (*mask & IMSG_CHOICE_NO) ? IMSG_CHOICE_NO
                                                 : IMSG_CHOICE_ABORT;
    *mask |= default_bit;
    return default_bit;
}

// The argument vector of the proceed and yes/no sub-commands.
std::vector<std::string> choice_args(const char *sub, int type, const char *prompt, int mask, int default_bit)
{
    return {sub, "-prompt", text_or_empty(prompt), "-type", tool_kind(type), "-default", word_of(default_bit),
            "-mask", words_of_mask(mask)};
}

// The common course of the choice prompts, mask and default normalised:
// the front end's slot, the tool runner, or the terminal over words.
typedef int (*choice_proc_t)(int type, const char *prompt, int mask, int default_bit, void *info);
int choice_prompt(choice_proc_t imsg_src_t::*slot, int (*tool)(int, const char *, int, int),
                  const choice_word_t *words, size_t nwords, int type, const char *prompt, int mask, int default_bit)
{
    choice_proc_t fn = nullptr;
    void *info = nullptr;
    switch (prompt_route(slot, &fn, &info)) {
    case ROUTE_DAEMON: return IMSG_CHOICE_ABORT;
    case ROUTE_PROC: return fn(type, prompt, mask, default_bit, info);
    case ROUTE_TOOL: return tool(type, prompt, mask, default_bit);
    case ROUTE_TERMINAL: break;
    }
    return terminal_choice(prompt, words, nwords, mask, default_bit);
}

} // namespace

char *imsg_read_outfile(const char *path)
{
    FILE *f = nullptr;
    size_t cap = 128, len = 0;
    char *buf = nullptr, *result = nullptr;
    pfm_cleanup_rec_t rec;
    // Opened and allocated inside the scope: a raise pending at its start
    // goes to the caller's scope before anything is held.
    const int st = pfm_cleanup_scope(&rec, 0, [&] {
        f = fopen(path, "re");
        if (f == nullptr) return;
        buf = static_cast<char *>(malloc(cap));
        int c;
        while (buf != nullptr && (c = getc(f)) != EOF) {
            if (len + 1 >= cap) {
                char *nb = static_cast<char *>(realloc(buf, cap * 2));
                if (nb == nullptr) {
                    free(buf);
                    buf = nullptr;
                    break;
                }
                buf = nb;
                cap *= 2;
            }
            buf[len++] = (char)c;
        }
        const bool ok = buf != nullptr && !ferror(f);
        pfm_inhibited inhibited;
        if (ok) {
            result = static_cast<char *>(malloc(len + 1));
            if (result != nullptr) {
                memcpy(result, buf, len);
                result[len] = '\0';
            }
        }
        free(buf);
        buf = nullptr;
        fclose(f);
        f = nullptr;
    });
    if (st != 0) {
        if (f != nullptr) fclose(f);
        free(buf);
        free(result);
        pfm_raise(st);
    }
    return result;
}

int imsg_vellumprompt_file(const char *prompt, const char *default_name, const char *directory,
                           const char *pattern, char **answer)
{
    std::vector<std::string> after;
    if (pattern != nullptr) after.insert(after.end(), {"-pattern", pattern});
    if (default_name != nullptr) after.insert(after.end(), {"-default", default_name});
    if (directory != nullptr) after.insert(after.end(), {"-directory", directory});
    return run_tool_outfile(false, {"file", "-prompt", text_or_empty(prompt)}, after, answer);
}

int imsg_vellumprompt_list(const char *prompt, char **items, int several, int *choices)
{
    std::string numbers;
    for (int i = 0; items != nullptr && items[i] != nullptr && i < MAX_TOOL_ITEMS; i++) {
        if (i > 0) numbers += ",";
        numbers += std::to_string(i + 1);
    }
    return run_tool_list(prompt, "-items", numbers, several, choices, parse_list_answer);
}

int imsg_vellumprompt_txt_list(const char *prompt, const char *item_file, int several, int *choices)
{
    return run_tool_list(prompt, "-dfile", text_or_empty(item_file), several, choices, parse_txt_list_answer);
}

int imsg_vellumprompt_proceed(int type, const char *prompt, int mask, int default_bit)
{
    int st = 0;
    const bool ran = run_tool(choice_args("proceed", type, prompt, mask, default_bit), &st);
    return ran && exited_zero(st) ? IMSG_CHOICE_PROCEED : IMSG_CHOICE_ABORT;
}

int imsg_vellumprompt_yes_no(int type, const char *prompt, int mask, int default_bit)
{
    int st = 0;
    if (!run_tool(choice_args("yes_no", type, prompt, mask, default_bit), &st) || !WIFEXITED(st))
        return IMSG_CHOICE_ABORT;
    switch (WEXITSTATUS(st)) {
    case 0: return IMSG_CHOICE_YES;
    case 1: return IMSG_CHOICE_NO;
    default: return IMSG_CHOICE_ABORT;
    }
}

int imsg_prompt_text(const char *prompt, const char *default_text, int multi_line, char **answer)
{
    decltype(imsg_src_t::text) fn = nullptr;
    void *info = nullptr;
    switch (prompt_route(&imsg_src_t::text, &fn, &info)) {
    case ROUTE_DAEMON: return IMSG_PROMPT_NOT_ANSWERED;
    case ROUTE_PROC: return fn(prompt, default_text, multi_line, answer, info);
    case ROUTE_TOOL: {
        std::vector<std::string> after;
        if (multi_line) after.push_back("-multi_line");
        if (default_text != nullptr) after.insert(after.end(), {"-default", default_text});
        return run_tool_outfile(false, {"text", "-prompt", text_or_empty(prompt)}, after, answer);
    }
    case ROUTE_TERMINAL: break;
    }
    vlthread_locked held(&ks_product_crit);
    FILE *err = imsg_st.real_stderr;
    flush_before(imsg_st.real_stdout, err);
    if (multi_line && default_text != nullptr) {
        const char *p = text_or_empty(prompt);
        const size_t n = strlen(p);
        imsg_print(IMSG_OUT, &_imsg_ks_msg_table, MSG_DEFAULT);
        fprintf(err, "%s\n", default_text);
        fprintf(err, "%.*s", (int)(n > 0 && p[n - 1] == '\n' ? n - 1 : n), p);
        imsg_print(IMSG_OUT, &_imsg_ks_msg_table, MSG_ACCEPT_DEFAULT);
    } else {
        put_prompt(prompt, err);
        if (!multi_line && default_text != nullptr) fprintf(err, " [%s] ", default_text);
    }
    fflush(err);
    const int r = imsg_get_input(stdin, multi_line, default_text, answer);
    return r;
}

int imsg_prompt_password(const char *prompt, char **answer)
{
    *answer = nullptr;
    decltype(imsg_src_t::password) fn = nullptr;
    void *info = nullptr;
    switch (prompt_route(&imsg_src_t::password, &fn, &info)) {
    case ROUTE_DAEMON: return IMSG_PROMPT_NOT_ANSWERED;
    case ROUTE_PROC: return fn(prompt, answer, info);
    case ROUTE_TOOL: return run_tool_outfile(true, {"password", "-prompt", text_or_empty(prompt)}, {}, answer);
    case ROUTE_TERMINAL: break;
    }
    {
        vlthread_locked held(&ks_product_crit);
        flush_before(imsg_st.real_stdout, imsg_st.real_stderr);
    }
    vlthread_locked held(&imsg_password_crit);
    char *typed = getpass(text_or_empty(prompt));
    if (typed != nullptr) {
        *answer = strdup(typed);
        // The reader's own buffer must not keep the password.
        explicit_bzero(typed, strlen(typed));
    }
    return *answer != nullptr ? IMSG_PROMPT_ANSWERED : IMSG_PROMPT_NOT_ANSWERED;
}

int imsg_prompt_file(const char *prompt, const char *default_name, const char *directory, const char *pattern,
                     char **answer)
{
    decltype(imsg_src_t::file) fn = nullptr;
    void *info = nullptr;
    switch (prompt_route(&imsg_src_t::file, &fn, &info)) {
    case ROUTE_DAEMON: return IMSG_PROMPT_NOT_ANSWERED;
    case ROUTE_PROC: return fn(prompt, default_name, directory, pattern, answer, info);
    case ROUTE_TOOL: return imsg_vellumprompt_file(prompt, default_name, directory, pattern, answer);
    case ROUTE_TERMINAL: break;
    }
    vlthread_locked held(&ks_product_crit);
    FILE *err = imsg_st.real_stderr;
    flush_before(imsg_st.real_stdout, err);
    put_prompt(prompt, err);
    if (default_name != nullptr) fprintf(err, " [%s]", default_name);
    fputs(" ", err);
    fflush(err);
    const int r = imsg_get_input(stdin, 0, default_name, answer);
    return r;
}

int imsg_prompt_list(const char *prompt, char **items, void *third, int several, int **choices)
{
    *choices = nullptr;
    decltype(imsg_src_t::list) fn = nullptr;
    void *info = nullptr;
    const prompt_route_t route = prompt_route(&imsg_src_t::list, &fn, &info);
    if (route == ROUTE_DAEMON) return IMSG_PROMPT_NOT_ANSWERED;
    if (route == ROUTE_PROC) return fn(prompt, items, third, several, choices, info);
    int *arr = new_choices();
    if (arr == nullptr) return IMSG_PROMPT_NOT_ANSWERED;
    const int r = route == ROUTE_TOOL ? imsg_vellumprompt_list(prompt, items, several, arr)
                                      : terminal_list(prompt, items, several, arr);
    if (r != IMSG_PROMPT_ANSWERED) {
        free(arr);
        return IMSG_PROMPT_NOT_ANSWERED;
    }
    *choices = arr;
    return r;
}

int imsg_prompt_txt_list(const char *prompt, const char *item_file, int several, int **choices)
{
    *choices = new_choices();
    if (*choices == nullptr) return IMSG_PROMPT_NOT_ANSWERED;
    // Nothing is asked without the tool; the answer is then the empty list,
    // never an array left unset.
    if (!ks_force_gui() && !ks_quill_dynamic()) return IMSG_PROMPT_ANSWERED;
    return imsg_vellumprompt_txt_list(prompt, item_file, several, *choices);
}

int imsg_prompt_proceed(int type, const char *prompt, int mask, int default_bit)
{
    default_bit = normalise_proceed(&mask, default_bit);
    return choice_prompt(&imsg_src_t::proceed, imsg_vellumprompt_proceed, proceed_words,
                         sizeof proceed_words / sizeof proceed_words[0], type, prompt, mask, default_bit);
}

int imsg_prompt_yes_no(int type, const char *prompt, int mask, int default_bit)
{
    default_bit = normalise_yes_no(&mask, default_bit);
    return choice_prompt(&imsg_src_t::yes_no, imsg_vellumprompt_yes_no, yes_no_words,
                         sizeof yes_no_words / sizeof yes_no_words[0], type, prompt, mask, default_bit);
}
