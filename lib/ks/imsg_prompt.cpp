// Prompting.
#include "lib/ks/imsg_prompt.h"

#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/ks/imsg.h"
#include "lib/ks/imsg_state.h"
#include "lib/ks/ks_product.h"
#include "lib/ks/strutl.h"
#include "lib/ks/vlthread.h"

namespace {

// Indices of _imsg_ks_msg_table.
constexpr int MSG_AMBIGUOUS = 8;   // "Ambiguous response\n"
constexpr int MSG_ANSWER_WITH = 9; // "Please answer with one of the following: "
constexpr int MSG_YES = 10;
constexpr int MSG_NO = 11;
constexpr int MSG_ABORT = 12;
constexpr int MSG_PROCEED = 13;

constexpr int YES_NO_BITS = IMSG_CHOICE_ABORT | IMSG_CHOICE_YES | IMSG_CHOICE_NO;

constexpr size_t PIECE = 128;     // a read takes at most 127 bytes
constexpr size_t ANSWER_MAX = 128; // the answer is compared in at most 127 characters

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

// Reads one line of in by pieces of at most 127 bytes, the newline dropped.
// 0: a line (also text ended by end of input); 1: end of input before
// anything; 2: a read error (line holds what came before it).
int read_one_line(FILE *in, std::string *line)
{
    char piece[PIECE];
    for (;;) {
        errno = 0;
        if (fgets(piece, sizeof piece, in) == nullptr) {
            if (ferror(in) && errno == EINTR) {
                clearerr(in);
                continue;
            }
            if (feof(in)) {
                // A terminal can be read again at the next question.
                clearerr(in);
                return line->empty() ? 1 : 0;
            }
            clearerr(in);
            return 2;
        }
        const size_t n = strlen(piece);
        if (n > 0 && piece[n - 1] == '\n') {
            line->append(piece, n - 1);
            return 0;
        }
        line->append(piece, n);
    }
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

    vlthread_mutex_lock(&ks_product_crit);
    FILE *out = imsg_st.real_stdout, *err = imsg_st.real_stderr;
    int result = def;
    for (;;) {
        if (imsg_st.interleave) {
            fflush(out);
            fflush(err);
        }
        imsg_fputs(prompt != nullptr ? prompt : "", err);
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
    vlthread_mutex_unlock(&ks_product_crit);
    return result;
}

} // namespace

int imsg_vellumprompt_yes_no(int type, const char *prompt, int mask, int default_bit)
{
    const std::vector<std::string> args = {
        "yes_no", "-prompt", prompt != nullptr ? prompt : "", "-type", tool_kind(type),
        "-default", word_of(default_bit), "-mask", words_of_mask(mask),
    };
    int st = 0;
    if (!run_tool(args, &st) || !WIFEXITED(st)) return IMSG_CHOICE_ABORT;
    switch (WEXITSTATUS(st)) {
    case 0: return IMSG_CHOICE_YES;
    case 1: return IMSG_CHOICE_NO;
    default: return IMSG_CHOICE_ABORT;
    }
}

int imsg_prompt_yes_no(int type, const char *prompt, int mask, int default_bit)
{
    if ((mask & YES_NO_BITS) == 0) mask = YES_NO_BITS;
    if (default_bit != IMSG_CHOICE_ABORT && default_bit != IMSG_CHOICE_YES && default_bit != IMSG_CHOICE_NO)
        default_bit = (mask & IMSG_CHOICE_YES) ? IMSG_CHOICE_YES : (mask & IMSG_CHOICE_NO) ? IMSG_CHOICE_NO : IMSG_CHOICE_ABORT;
    mask |= default_bit;

    imsg_initialize();
    vlthread_mutex_lock(&ks_product_crit);
    if (imsg_st.daemon_name != nullptr) {
        vlthread_mutex_unlock(&ks_product_crit);
        return IMSG_CHOICE_ABORT;
    }
    const auto *procs = static_cast<const imsg_src_t *>(imsg_st.prompt_procs);
    if (procs != nullptr && procs->yes_no != nullptr && imsg_in_gui()) {
        auto *fn = procs->yes_no;
        void *info = imsg_st.prompt_info;
        vlthread_mutex_unlock(&ks_product_crit);
        return fn(type, prompt, mask, default_bit, info);
    }
    vlthread_mutex_unlock(&ks_product_crit);

    if (ks_force_gui()) return imsg_vellumprompt_yes_no(type, prompt, mask, default_bit);
    return terminal_choice(prompt, yes_no_words, sizeof yes_no_words / sizeof yes_no_words[0], mask, default_bit);
}
