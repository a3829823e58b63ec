// Prompts: yes/no, proceed, text, password, file and list questions on the
// terminal (a pseudo-terminal) and from a non-terminal standard input,
// through a front end's prompt procedure, through the prompt tool, and in
// daemon mode. Each question runs in a fresh process
// of this program (its main answers to IMSG_PROMPT_TEST_CHILD), so that
// process-wide readings (switches, catalogue, daemon mode) start clean.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/msg/imsg_prompt.h"
#include "lib/ks/proc/pfm.h"
#include "tests/support/testutil.h"

extern char **environ;

namespace {

constexpr const char *PROMPT_CHILD_ENV = "IMSG_PROMPT_TEST_CHILD";

// Writes the answer for the test to read: "S:" and the text, "NULL", or
// the choice numbers each followed by ",".
void write_answer(const std::string &text)
{
    const char *path = getenv("IMSG_PROMPT_TEST_ANSWER");
    if (path == nullptr) return;
    FILE *f = fopen(path, "w");
    if (f == nullptr) return;
    fputs(text.c_str(), f);
    fclose(f);
}

std::string text_answer(const char *s) { return s != nullptr ? std::string("S:") + s : "NULL"; }

std::string list_answer(const int *choices)
{
    if (choices == nullptr) return "NULL";
    std::string s;
    for (const int *c = choices; *c != 0; c++) s += std::to_string(*c) + ",";
    return s;
}

const char *env_or_null(const char *name) { return getenv(name); }

// Child: "<mode> <type> <mask> <default>" in PROMPT_CHILD_ENV, the prompt in
// IMSG_PROMPT_TEST_Q, the kind of question in IMSG_PROMPT_TEST_KIND (yes/no
// when unset). The result is the exit status; a text or list answer goes to
// the file IMSG_PROMPT_TEST_ANSWER.
int prompt_child_main(const char *order)
{
    char mode[64];
    int type = 0, mask = 0, def = 0;
    if (sscanf(order, "%63s %d %d %d", mode, &type, &mask, &def) != 4) return 100;
    const char *q = getenv("IMSG_PROMPT_TEST_Q");
    if (q == nullptr) q = "Go on?";
    if (strcmp(mode, "daemon") == 0 && imsg_init_daemon(getenv("IMSG_PROMPT_TEST_LOG")) != 0) return 101;
    if (strcmp(mode, "framework") == 0) pfm_init(); // SIGINT becomes a raise
    const std::string kind = getenv("IMSG_PROMPT_TEST_KIND") != nullptr ? getenv("IMSG_PROMPT_TEST_KIND") : "";
    const char *dflt = env_or_null("IMSG_PROMPT_TEST_DEFAULT");
    char *answer = nullptr;
    int *choices = nullptr;
    int r;
    if (kind == "text") {
        r = imsg_prompt_text(q, dflt, mask, &answer);
        write_answer(text_answer(answer));
    } else if (kind == "password") {
        r = imsg_prompt_password(q, &answer);
        write_answer(text_answer(answer));
    } else if (kind == "file") {
        r = imsg_prompt_file(q, dflt, env_or_null("IMSG_PROMPT_TEST_DIR"), env_or_null("IMSG_PROMPT_TEST_PATTERN"),
                             &answer);
        write_answer(text_answer(answer));
    } else if (kind == "list" || kind == "txt_list") {
        std::vector<std::string> words;
        std::vector<char *> items;
        const char *all = getenv("IMSG_PROMPT_TEST_ITEMS");
        for (const char *p = all != nullptr ? all : ""; *p != '\0';) {
            const char *bar = strchr(p, '|');
            words.emplace_back(p, bar != nullptr ? (size_t)(bar - p) : strlen(p));
            p = bar != nullptr ? bar + 1 : p + strlen(p);
        }
        for (auto &w : words) items.push_back(w.data());
        items.push_back(nullptr);
        r = kind == "list" ? imsg_prompt_list(q, items.data(), nullptr, mask, &choices)
                           : imsg_prompt_txt_list(q, getenv("IMSG_PROMPT_TEST_ITEMFILE"), mask, &choices);
        write_answer(list_answer(choices));
    } else if (kind == "proceed") {
        r = imsg_prompt_proceed(type, q, mask, def);
    } else {
        r = imsg_prompt_yes_no(type, q, mask, def);
    }
    free(answer);
    free(choices);
    return r;
}

std::string self_path()
{
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

struct Child {
    std::string self = self_path();
    std::vector<std::string> env_strings;
    std::vector<char *> envp;

    Child(const std::string &order, const std::vector<std::string> &extra)
    {
        for (char **e = environ; *e != nullptr; e++) env_strings.emplace_back(*e);
        env_strings.push_back(std::string(PROMPT_CHILD_ENV) + "=" + order);
        for (const auto &x : extra) env_strings.push_back(x);
        for (auto &s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);
    }
    [[noreturn]] void exec()
    {
        char *argv[] = {self.data(), nullptr};
        execve(self.c_str(), argv, envp.data());
        _exit(127);
    }
};

struct Outcome {
    int result = -1;    // the prompt's answer (exit status)
    std::string answer; // the text or list answer, as write_answer wrote it
    std::string out, err;
};

int wait_status(pid_t pid)
{
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Asks with standard input read from a file holding input (not a terminal).
Outcome ask_from_file(const std::string &input, int type, int mask, int def, std::vector<std::string> env = {},
                      const char *mode = "plain")
{
    vlmtest::TempDir t;
    vlmtest::write_file(t / "in", input);
    env.push_back("IMSG_PROMPT_TEST_ANSWER=" + (t / "answer"));
    Child c(std::string(mode) + " " + std::to_string(type) + " " + std::to_string(mask) + " " + std::to_string(def),
            env);
    const std::string in = t / "in", out = t / "out", err = t / "err";
    const pid_t pid = fork();
    if (pid == 0) {
        int fi = open(in.c_str(), O_RDONLY), fo = open(out.c_str(), O_WRONLY | O_CREAT, 0600),
            fe = open(err.c_str(), O_WRONLY | O_CREAT, 0600);
        if (fi < 0 || fo < 0 || fe < 0) _exit(126);
        dup2(fi, 0);
        dup2(fo, 1);
        dup2(fe, 2);
        c.exec();
    }
    Outcome o;
    o.result = wait_status(pid);
    o.out = vlmtest::read_file(out);
    o.err = vlmtest::read_file(err);
    o.answer = vlmtest::read_file(t / "answer");
    return o;
}

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

const std::string LIST_ALL = "Please answer with one of the following: abort, yes, no\n";

TEST(ImsgPrompt, AnswersFromAStandardInputThatIsNotATerminal)
{
    const std::vector<std::string> q = {"IMSG_PROMPT_TEST_Q=Remove it?"};
    struct {
        std::string input;
        int mask, def, result;
        size_t prompts, lists; // times the question and the list of words were written
    } cases[] = {
        {"Y\n", 0, 0, 4, 1, 0},          // mask 0 allows all three, default yes; case does not matter
        {"n\n", 0, 0, 8, 1, 0},
        {" \tNo\n", 13, 4, 8, 1, 0},     // leading blanks and tabs are skipped
        {"ab\n", 13, 4, 1, 1, 0},        // a prefix of the word
        {"\n", 13, 8, 8, 1, 0},          // empty line: the default
        {"  \t\n", 13, 1, 1, 1, 0},      // blanks only: the default
        {"", 13, 4, 4, 1, 0},            // end of input before anything: the default
        {"y", 13, 8, 4, 1, 0},           // text before end of input is an answer
        {"maybe\nyes\n", 13, 8, 4, 2, 1}, // no word fits: the words, then the question again
        {".\nnO\n", 13, 4, 8, 2, 1},      // a dot is an answer like any other
        {"yess\n\n", 13, 8, 8, 2, 1},     // longer than the word fits nothing
        {std::string(300, 'y') + "\nn\n", 13, 4, 8, 2, 1}, // a long line, read in pieces
    };
    for (auto &c : cases) {
        Outcome o = ask_from_file(c.input, 0, c.mask, c.def, q);
        const std::string what = "input \"" + c.input + "\" mask " + std::to_string(c.mask);
        EXPECT_EQ(o.result, c.result) << what;
        const std::string def_word = c.def == 8 ? "no" : c.def == 1 ? "abort" : "yes"; // 0 becomes yes
        EXPECT_EQ(count(o.err, "Remove it? [" + def_word + "] "), c.prompts) << what << ": " << o.err;
        EXPECT_EQ(count(o.err, LIST_ALL), c.lists) << what << ": " << o.err;
        EXPECT_EQ(o.out, "") << what; // the exchange is on standard error only
    }
}

TEST(ImsgPrompt, MaskAndDefaultAreNormalised)
{
    // Mask 4 with default 8 becomes 12: abort is not an answer, empty gives no.
    Outcome o = ask_from_file("a\n\n", 0, 4, 8);
    EXPECT_EQ(o.result, 8);
    EXPECT_NE(o.err.find("Please answer with one of the following: yes, no\n"), std::string::npos) << o.err;
    // A default outside the choices: yes when allowed, else no, else abort.
    EXPECT_EQ(ask_from_file("\n", 0, 13, 5).result, 4);
    EXPECT_EQ(ask_from_file("\n", 0, 8 | 1, 2).result, 8);
    o = ask_from_file("\n", 0, 1, 0);
    EXPECT_EQ(o.result, 1);
    EXPECT_NE(o.err.find("[abort] "), std::string::npos);
    // A proceed bit alone is not a yes/no mask: all three.
    o = ask_from_file("x\nn\n", 0, 2, 4);
    EXPECT_EQ(o.result, 8);
    EXPECT_NE(o.err.find(LIST_ALL), std::string::npos) << o.err;
}

// Reads the pty master until want appears (or the time runs out); all read is appended to seen.
bool read_until(int fd, std::string *seen, const std::string &want, size_t from)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen->find(want, from) == std::string::npos) {
        if (std::chrono::steady_clock::now() > end) return false;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        char buf[512];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        seen->append(buf, (size_t)n);
    }
    return true;
}

// Starts the child on a new pseudo-terminal; *master gets the test's end.
pid_t start_on_pty(Child &c, int *master)
{
    const pid_t pid = forkpty(master, nullptr, nullptr, nullptr);
    if (pid == 0) c.exec();
    return pid;
}

// Reads until the child closes the terminal (appending to seen); its exit status.
int finish_on_pty(pid_t pid, int master, std::string *seen)
{
    read_until(master, seen, "\x01never", 0);
    close(master);
    return wait_status(pid);
}

// A message catalogue in t in which abort reads "yank", so that "y" fits two
// words; the NLSPATH setting that finds it.
std::string yank_catalogue(const vlmtest::TempDir &t)
{
    vlmtest::write_file(t / "ks_lib.msg", "$set 10\n15 yank\n");
    const std::string cmd = "gencat " + (t / "ks_lib.cat") + " " + (t / "ks_lib.msg");
    EXPECT_EQ(system(cmd.c_str()), 0);
    return "NLSPATH=" + t.path() + "/%N.cat";
}

TEST(ImsgPrompt, AsksOnATerminalUntilAnAnswerFits)
{
    Child c("plain 6 0 8", {"IMSG_PROMPT_TEST_Q=Overwrite the file?"});
    int master = -1;
    const pid_t pid = start_on_pty(c, &master);
    ASSERT_GE(pid, 0);
    std::string seen;
    const std::string prompt = "Overwrite the file? [no] ";
    ASSERT_TRUE(read_until(master, &seen, prompt, 0)) << seen;
    // The question is out before anything is typed; a word that fits nothing
    // brings the list and the question again.
    ASSERT_EQ(write(master, "perhaps\n", 8), 8);
    const size_t after = seen.size();
    ASSERT_TRUE(read_until(master, &seen, prompt, after)) << seen;
    EXPECT_NE(seen.find(LIST_ALL.substr(0, LIST_ALL.size() - 1)), std::string::npos) << seen;
    ASSERT_EQ(write(master, "  YE\n", 5), 5);
    EXPECT_EQ(finish_on_pty(pid, master, &seen), 4);
}

TEST(ImsgPrompt, DaemonNeverAsks)
{
    vlmtest::TempDir t;
    const std::string log = t / "view_log";
    Outcome o = ask_from_file("yes\n", 0, 13, 4, {"IMSG_PROMPT_TEST_LOG=" + log}, "daemon");
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(vlmtest::read_file(log).find("Go on?"), std::string::npos);
}

struct ProcCall {
    int calls = 0, type = -1, mask = -1, def = -1;
    std::string prompt;
};

int yes_no_proc(int type, const char *prompt, int mask, int def, void *info)
{
    auto *c = static_cast<ProcCall *>(info);
    c->calls++;
    c->type = type;
    c->prompt = prompt;
    c->mask = mask;
    c->def = def;
    return IMSG_CHOICE_NO;
}

void drop(void *, const char *) {}

TEST(ImsgPrompt, FrontEndProcedureAnswersWhileItHoldsTheOutput)
{
    ProcCall call;
    imsg_src_t procs{};
    procs.yes_no = yes_no_proc;
    imsg_use_prompt_procs(&procs, &call);
    imsg_redirect_output(drop, nullptr, drop, nullptr);
    ASSERT_EQ(imsg_in_gui(), 1);
    // It gets the normalised mask and default, and its answer is the prompt's.
    EXPECT_EQ(imsg_prompt_yes_no(4, "Really?", 4, 8), IMSG_CHOICE_NO);
    EXPECT_EQ(call.calls, 1);
    EXPECT_EQ(call.type, 4);
    EXPECT_EQ(call.prompt, "Really?");
    EXPECT_EQ(call.mask, 12);
    EXPECT_EQ(call.def, 8);
    imsg_redirect_output(nullptr, nullptr, nullptr, nullptr);
    imsg_use_prompt_procs(nullptr, nullptr);
}

TEST(ImsgPrompt, ProcedureIsNotUsedWithoutAFrontEndOrASlot)
{
    // These run in this process with standard input at its end, so the
    // terminal path answers the default without waiting.
    const int saved = dup(0);
    const int null_fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(null_fd, 0);
    dup2(null_fd, 0);
    close(null_fd);
    clearerr(stdin);

    ProcCall call;
    imsg_src_t procs{};
    procs.yes_no = yes_no_proc;
    imsg_use_prompt_procs(&procs, &call);
    ASSERT_EQ(imsg_in_gui(), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(imsg_prompt_yes_no(0, "No front end?", 13, 4), IMSG_CHOICE_YES);
    // A front end without a yes/no slot: the terminal again.
    procs.yes_no = nullptr;
    imsg_redirect_output(drop, nullptr, drop, nullptr);
    EXPECT_EQ(imsg_prompt_yes_no(0, "No slot?", 13, 8), IMSG_CHOICE_NO);
    imsg_redirect_output(nullptr, nullptr, nullptr, nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    imsg_use_prompt_procs(nullptr, nullptr);
    EXPECT_EQ(call.calls, 0);
    EXPECT_NE(err.find("No front end? [yes] "), std::string::npos) << err;
    EXPECT_NE(err.find("No slot? [no] "), std::string::npos) << err;

    dup2(saved, 0);
    close(saved);
    clearerr(stdin);
}

// A stand-in prompt tool. It records its arguments one per line in "args"
// beside it, and for an out-file its path ("outfile") and mode ("mode"),
// copying the file "answer" beside it into the out-file when there is one.
// It ends as told by the file "how": "exit N", "kill" (killed by SIGKILL),
// or "int N" (interrupts its parent with SIGINT, waits until the parent has
// taken the signal, then exits with N).
void make_tool(const vlmtest::TempDir &home)
{
    ASSERT_EQ(mkdir((home / "bin").c_str(), 0755), 0);
    const std::string tool = home / "bin/vellumprompt";
    vlmtest::write_file(tool, R"(#!/bin/sh
d=$(dirname "$0")
for a in "$0" "$@"; do printf '%s\n' "$a"; done > "$d/args"
out= prev=
for a in "$@"; do [ "$prev" = -outfile ] && out=$a; prev=$a; done
if [ -n "$out" ]; then
  printf '%s\n' "$out" > "$d/outfile"
  stat -c %a "$out" > "$d/mode"
  if [ -f "$d/answer" ]; then cat "$d/answer" > "$out"; fi
fi
set -- $(cat "$d/how")
case $1 in
  kill) kill -KILL $$;;
  int) kill -INT $PPID
       while grep -Eq '^ShdPnd:[[:space:]]*[0-9a-f]*[2367abef]$' /proc/$PPID/status; do :; done
       exit $2;;
  *) exit $2;;
esac
)");
    ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
}

TEST(ImsgPrompt, PromptToolAnswersThroughItsExitStatus)
{
    vlmtest::TempDir home;
    make_tool(home);
    const std::vector<std::string> env = {"NORVIK_FORCE_GUI=1", "VELLUMHOME=" + home.path(),
                                          "IMSG_PROMPT_TEST_Q=Check in the file?"};
    struct {
        const char *how;
        int result;
    } cases[] = {{"exit 0", 4}, {"exit 1", 8}, {"exit 2", 1}, {"kill", 1}};
    for (auto &c : cases) {
        vlmtest::write_file(home / "bin/how", c.how);
        Outcome o = ask_from_file("no\n", 4, 4, 8, env);
        EXPECT_EQ(o.result, c.result) << c.how;
        EXPECT_EQ(o.err, "") << c.how; // nothing asked on the terminal
    }
    EXPECT_EQ(vlmtest::read_file(home / "bin/args"), home / "bin/vellumprompt\n"
                                                          "yes_no\n-prompt\nCheck in the file?\n-type\nwarning\n"
                                                          "-default\nno\n-mask\nyes,no\n");

    // The kind follows the message type; the words keep their order.
    vlmtest::write_file(home / "bin/how", "exit 0");
    struct {
        int type, mask, def;
        const char *kind, *def_word, *mask_words;
    } kinds[] = {
        {0, 13, 4, "ok", "yes", "abort,yes,no"}, {3, 1, 1, "ok", "abort", "abort"},
        {5, 0, 8, "warning", "no", "abort,yes,no"}, {6, 9, 1, "error", "abort", "abort,no"},
        {9, 13, 4, "error", "yes", "abort,yes,no"}, {10, 13, 4, "ok", "yes", "abort,yes,no"},
    };
    for (auto &k : kinds) {
        ask_from_file("", k.type, k.mask, k.def, env);
        const std::string args = vlmtest::read_file(home / "bin/args");
        EXPECT_NE(args.find(std::string("-type\n") + k.kind + "\n-default\n" + k.def_word + "\n-mask\n" +
                            k.mask_words + "\n"),
                  std::string::npos)
            << "type " << k.type << ": " << args;
    }
}

TEST(ImsgPrompt, MissingPromptToolIsAnAbort)
{
    vlmtest::TempDir home; // no bin/vellumprompt
    Outcome o = ask_from_file("yes\n", 0, 13, 4, {"NORVIK_FORCE_GUI=1", "VELLUMHOME=" + home.path()});
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.err, "");
}

TEST(ImsgPrompt, AnswerWordsComeFromTheCatalogue)
{
    vlmtest::TempDir t;
    Outcome o = ask_from_file("y\nya\n", 0, 13, 8, {yank_catalogue(t)});
    EXPECT_EQ(o.result, 1);
    EXPECT_NE(o.err.find("Go on? [no] Ambiguous response\n"
                         "Please answer with one of the following: yank, yes, no\nGo on? [no] "),
              std::string::npos)
        << o.err;
}

// --- Text, file, list and proceed questions ----------------------------------------------

std::vector<std::string> with(std::vector<std::string> env, const std::string &kind)
{
    env.push_back("IMSG_PROMPT_TEST_KIND=" + kind);
    return env;
}

TEST(ImsgPrompt, TextAndFileAnswers)
{
    const std::string long_line(300, 'x');
    struct {
        const char *kind;
        std::string input;
        int multi;
        const char *def; // NULL: no default
        int result;
        std::string answer, err, out;
    } cases[] = {
        // The question keeps its final newline, except before a multi-line default.
        {"text", "\n", 0, "d", 2, "S:d", "Name?\n [d] ", ""}, // an empty line: a copy of the default
        {"text", "x\n", 0, "d", 2, "S:x", "Name?\n [d] ", ""},
        {"text", "", 0, "d", 2, "S:d", "Name?\n [d] ", ""},        // end of input before anything
        {"text", "part", 0, "d", 2, "S:part", "Name?\n [d] ", ""}, // what came before the end of input
        {"text", "\n", 0, nullptr, 2, "NULL", "Name?\n", ""},       // no default: none
        {"text", long_line + "\n", 0, nullptr, 2, "S:" + long_line, "Name?\n", ""},
        {"text", "a\nb\n.\nc\n", 1, nullptr, 2, "S:a\nb\n", "Name?\n", ""},
        {"text", ".\n", 1, "d", 2, "S:d", "d\nName?", "Default:\n  (\".\" to accept default)\n"},
        {"text", "a\n.x\n", 1, nullptr, 2, "S:a\n.x\n", "Name?\n", ""}, // a dot not alone on its line
        {"file", "\n", 0, "f.c", 2, "S:f.c", "Name?\n [f.c] ", ""},
        {"file", "g.c\n", 0, nullptr, 2, "S:g.c", "Name?\n ", ""},
    };
    for (const auto &c : cases) {
        std::vector<std::string> env = with({"IMSG_PROMPT_TEST_Q=Name?\n"}, c.kind);
        if (c.def != nullptr) env.push_back(std::string("IMSG_PROMPT_TEST_DEFAULT=") + c.def);
        Outcome o = ask_from_file(c.input, 0, c.multi, 0, env);
        const std::string what = std::string(c.kind) + " input \"" + c.input.substr(0, 20) + "\"";
        EXPECT_EQ(o.result, c.result) << what;
        EXPECT_EQ(o.answer, c.answer) << what;
        EXPECT_EQ(o.err, c.err) << what;
        EXPECT_EQ(o.out, c.out) << what;
    }
}

TEST(ImsgPrompt, ListAsksUntilAChoiceFits)
{
    const std::string menu = "Pick\n\n1)\ta\n2)\tb\n3)\tc\n\nEnter a value from 1-3, 0 to Cancel: \n";
    struct {
        std::string input;
        int several, result;
        std::string answer;
        size_t asked;
    } cases[] = {
        {"2\n", 0, 2, "2,", 1},
        {"0\n", 0, 1, "NULL", 1},          // cancelled
        {"4\n-1\nx\n3\n", 0, 2, "3,", 4},  // out of range, negative, no digits: asked again
        {"\n", 0, 1, "NULL", 1},           // no answer
        {"", 0, 1, "NULL", 1},             // end of input
        {"2", 0, 2, "2,", 1},              // text before the end of input is an answer
        {"1,3\n", 1, 2, "1,3,", 1},
        {"1 2 3\n", 1, 2, "1,2,3,", 1},
        {"2,0,3\n", 1, 2, "2,", 1},        // a 0 ends the list
        {"1,4\n2\n", 1, 2, "2,", 2},       // one choice out of range asks the whole question again
    };
    for (const auto &c : cases) {
        Outcome o = ask_from_file(c.input, 0, c.several, 0,
                                  with({"IMSG_PROMPT_TEST_Q=Pick", "IMSG_PROMPT_TEST_ITEMS=a|b|c"}, "list"));
        EXPECT_EQ(o.result, c.result) << c.input;
        EXPECT_EQ(o.answer, c.answer) << c.input;
        EXPECT_EQ(count(o.err, menu), c.asked) << c.input << ": " << o.err;
        EXPECT_EQ(count(o.err, "\n\n\nPick"), c.asked - 1) << c.input; // a blank line pair before asking again
    }
}

TEST(ImsgPrompt, ProceedPrompt)
{
    const std::string words = "Please answer with one of the following: abort, proceed\n";
    struct {
        std::string input;
        int mask, def, result;
        const char *shown_default;
        size_t lists;
    } cases[] = {
        {"\n", 3, 5, 1, "abort", 0},     // a default outside the choices: abort when allowed
        {"\n", 2, 5, 2, "proceed", 0},   // else proceed
        {"P\n", 0, 1, 2, "abort", 0},    // mask 0 allows both
        {"x\na\n", 3, 2, 1, "proceed", 1},
        {"yes\n\n", 3, 2, 2, "proceed", 1},
    };
    for (const auto &c : cases) {
        Outcome o = ask_from_file(c.input, 0, c.mask, c.def, with({"IMSG_PROMPT_TEST_Q=Continue?"}, "proceed"));
        EXPECT_EQ(o.result, c.result) << c.input;
        EXPECT_NE(o.err.find(std::string("Continue? [") + c.shown_default + "] "), std::string::npos) << o.err;
        EXPECT_EQ(count(o.err, words), c.lists) << c.input << ": " << o.err;
    }
}

TEST(ImsgPrompt, DaemonAsksNothingOfAnyKind)
{
    vlmtest::TempDir t;
    const std::string log = t / "view_log";
    for (const char *kind : {"text", "password", "file", "list", "proceed"}) {
        Outcome o = ask_from_file("yes\n", 0, 0, 0,
                                  with({"IMSG_PROMPT_TEST_LOG=" + log, "IMSG_PROMPT_TEST_ITEMS=a"}, kind), "daemon");
        EXPECT_EQ(o.result, 1) << kind;
        EXPECT_EQ(o.err + o.out, "") << kind;
    }
    EXPECT_EQ(vlmtest::read_file(log).find("Go on?"), std::string::npos);
}

TEST(ImsgPrompt, TextAndAmbiguousWordOnATerminal)
{
    // "y" fits two words; then the empty answer takes the default.
    vlmtest::TempDir t;
    Child c("plain 0 13 8", {yank_catalogue(t), "IMSG_PROMPT_TEST_Q=Keep?"});
    int master = -1;
    const pid_t pid = start_on_pty(c, &master);
    ASSERT_GE(pid, 0);
    std::string seen;
    ASSERT_TRUE(read_until(master, &seen, "Keep? [no] ", 0)) << seen;
    ASSERT_EQ(write(master, "y\n", 2), 2);
    ASSERT_TRUE(read_until(master, &seen, "Ambiguous response", 0)) << seen;
    ASSERT_TRUE(read_until(master, &seen, "yank, yes, no", 0)) << seen;
    const size_t after = seen.find("yank, yes, no");
    ASSERT_TRUE(read_until(master, &seen, "Keep? [no] ", after)) << seen;
    ASSERT_EQ(write(master, "\n", 1), 1);
    EXPECT_EQ(finish_on_pty(pid, master, &seen), 8);
}

TEST(ImsgPrompt, PasswordOnATerminalIsNotEchoed)
{
    vlmtest::TempDir t;
    Child c("plain 0 0 0", {"IMSG_PROMPT_TEST_KIND=password", "IMSG_PROMPT_TEST_Q=Password: ",
                            "IMSG_PROMPT_TEST_ANSWER=" + (t / "answer")});
    int master = -1;
    const pid_t pid = start_on_pty(c, &master);
    ASSERT_GE(pid, 0);
    std::string seen;
    ASSERT_TRUE(read_until(master, &seen, "Password: ", 0)) << seen;
    ASSERT_EQ(write(master, "s3cr3t-word\n", 12), 12);
    EXPECT_EQ(finish_on_pty(pid, master, &seen), 2);
    EXPECT_EQ(vlmtest::read_file(t / "answer"), "S:s3cr3t-word");
    EXPECT_EQ(seen.find("s3cr3t"), std::string::npos) << seen;
}

// Runs one question through the stand-in tool: the tool's home, its answer
// file and ending; TMPDIR is a directory of its own, which must be left
// empty (the out-file removed).
struct ToolRun {
    Outcome o;
    std::string args, mode;
    bool tmp_left_empty = false;
    bool outfile_was_in_tmp = false;
};

ToolRun ask_tool(const vlmtest::TempDir &home, const char *kind, const std::string &how, const char *answer,
                 int mask, std::vector<std::string> env, const char *mode = "plain")
{
    vlmtest::TempDir tmp;
    unlink((home / "bin/answer").c_str());
    unlink((home / "bin/args").c_str());
    unlink((home / "bin/outfile").c_str());
    unlink((home / "bin/mode").c_str());
    if (answer != nullptr) vlmtest::write_file(home / "bin/answer", answer);
    vlmtest::write_file(home / "bin/how", how);
    env.push_back("VELLUMHOME=" + home.path());
    env.push_back("NORVIK_FORCE_GUI=1");
    env.push_back("TMPDIR=" + tmp.path());
    ToolRun r;
    r.o = ask_from_file("typed\n", 0, mask, 0, with(env, kind), mode);
    r.args = vlmtest::read_file(home / "bin/args");
    r.mode = vlmtest::read_file(home / "bin/mode");
    r.outfile_was_in_tmp = vlmtest::read_file(home / "bin/outfile").rfind(tmp.path() + "/", 0) == 0;
    int entries = 0;
    if (DIR *d = opendir(tmp.path().c_str())) {
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) entries++;
        closedir(d);
    }
    r.tmp_left_empty = entries == 0;
    return r;
}

// The recorded arguments with the out-file's path written as OUT.
std::string args_with_out(const ToolRun &r, const vlmtest::TempDir &home)
{
    std::string a = r.args;
    const std::string prefix = home / "bin/vellumprompt\n";
    if (a.rfind(prefix, 0) == 0) a = "TOOL\n" + a.substr(prefix.size());
    const size_t o = a.find("-outfile\n");
    if (o != std::string::npos) {
        const size_t from = o + 9, to = a.find('\n', from);
        a.replace(from, to - from, "OUT");
    }
    return a;
}

TEST(ImsgPrompt, PromptToolArgumentsAndOutFiles)
{
    vlmtest::TempDir home;
    make_tool(home);
    vlmtest::write_file(home / "items", "1: a\n2: b\n");
    struct {
        const char *kind;
        int mask;
        std::vector<std::string> env;
        const char *answer;
        std::string args, result_answer;
    } cases[] = {
        {"text", 0, {"IMSG_PROMPT_TEST_Q=Name?"}, "tool text\n", "TOOL\ntext\n-prompt\nName?\n-outfile\nOUT\n",
         "S:tool text\n"},
        {"text", 1, {"IMSG_PROMPT_TEST_Q=Name?", "IMSG_PROMPT_TEST_DEFAULT=d"}, "", // an empty answer is an answer
         "TOOL\ntext\n-prompt\nName?\n-outfile\nOUT\n-multi_line\n-default\nd\n", "S:"},
        {"password", 0, {"IMSG_PROMPT_TEST_Q=Password:"}, "pw",
         "TOOL\npassword\n-prompt\nPassword:\n-outfile\nOUT\n", "S:pw"},
        {"file", 0,
         {"IMSG_PROMPT_TEST_Q=File?", "IMSG_PROMPT_TEST_DEFAULT=a.c", "IMSG_PROMPT_TEST_DIR=/src",
          "IMSG_PROMPT_TEST_PATTERN=*.c"},
         "b.c",
         "TOOL\nfile\n-prompt\nFile?\n-outfile\nOUT\n-pattern\n*.c\n-default\na.c\n-directory\n/src\n", "S:b.c"},
        {"file", 0, {"IMSG_PROMPT_TEST_Q=File?"}, "b.c", "TOOL\nfile\n-prompt\nFile?\n-outfile\nOUT\n", "S:b.c"},
        {"list", 0, {"IMSG_PROMPT_TEST_Q=Pick", "IMSG_PROMPT_TEST_ITEMS=a|b|c"}, "2\n",
         "TOOL\nlist\n-prompt\nPick\n-outfile\nOUT\n-items\n1,2,3\n-prefer_gui\n", "2,"},
        {"list", 1, {"IMSG_PROMPT_TEST_Q=Pick", "IMSG_PROMPT_TEST_ITEMS=a|b|c"}, "1 and 3, x12\n",
         "TOOL\nlist\n-prompt\nPick\n-outfile\nOUT\n-items\n1,2,3\n-choices\n-prefer_gui\n", "1,3,12,"},
        {"txt_list", 1, {"IMSG_PROMPT_TEST_Q=Pick", "IMSG_PROMPT_TEST_ITEMFILE=" + (home / "items")},
         "2: b\nno number\n1\n7:x 9\n",
         "TOOL\nlist\n-prompt\nPick\n-outfile\nOUT\n-dfile\n" + (home / "items") + "\n-choices\n-prefer_gui\n",
         "2,1,7,"},
    };
    for (const auto &c : cases) {
        const std::string what = std::string(c.kind) + " " + std::to_string(c.mask);
        ToolRun r = ask_tool(home, c.kind, "exit 0", c.answer, c.mask, c.env);
        EXPECT_EQ(r.o.result, 2) << what;
        EXPECT_EQ(r.o.answer, c.result_answer) << what;
        EXPECT_EQ(args_with_out(r, home), c.args) << what;
        EXPECT_TRUE(r.outfile_was_in_tmp) << what;
        EXPECT_TRUE(r.tmp_left_empty) << what;
        EXPECT_EQ(r.o.err, "") << what; // nothing asked on the terminal
        // A password's out-file is the owner's alone; others follow the umask.
        const mode_t mask = umask(022);
        umask(mask);
        char mode[16];
        snprintf(mode, sizeof mode, "%o\n", (unsigned)(std::string(c.kind) == "password" ? 0600 : 0666 & ~mask));
        EXPECT_EQ(r.mode, mode) << what;

        // A failing or killed tool: no answer, the out-file removed all the same.
        for (const char *how : {"exit 3", "kill"}) {
            ToolRun f = ask_tool(home, c.kind, how, c.answer, c.mask, c.env);
            EXPECT_EQ(f.o.result, 1) << what << " " << how;
            EXPECT_TRUE(f.tmp_left_empty) << what << " " << how;
        }
    }

    // Proceed answers with the exit status alone.
    for (auto [how, result] : {std::pair{"exit 0", 2}, {"exit 1", 1}, {"kill", 1}}) {
        ToolRun r = ask_tool(home, "proceed", how, nullptr, 0, {"IMSG_PROMPT_TEST_Q=Go?"});
        EXPECT_EQ(r.o.result, result) << how;
        EXPECT_EQ(args_with_out(r, home), "TOOL\nproceed\n-prompt\nGo?\n-type\nok\n-default\nabort\n-mask\n"
                                          "abort,proceed\n");
    }
}

TEST(ImsgPrompt, PasswordOutFileIsRemovedWhenARaiseComes)
{
    // The tool interrupts the asking process: the quit raise is taken while
    // the answer is read, and the out-file must be gone before it ends the process.
    vlmtest::TempDir home;
    make_tool(home);
    ToolRun r = ask_tool(home, "password", "int 0", "pw", 0, {"IMSG_PROMPT_TEST_Q=Password:"}, "framework");
    EXPECT_EQ(r.o.result, 4); // raise 4 ended it
    EXPECT_TRUE(r.outfile_was_in_tmp);
    EXPECT_TRUE(r.tmp_left_empty);
    EXPECT_EQ(r.o.answer, "");
}

TEST(ImsgPrompt, TextListWithoutTheToolIsTheEmptyAnswer)
{
    Outcome o = ask_from_file("1\n", 0, 1, 0, with({"IMSG_PROMPT_TEST_ITEMFILE=/nonexistent"}, "txt_list"));
    EXPECT_EQ(o.result, 2);
    EXPECT_EQ(o.answer, ""); // an array that holds just its 0
    EXPECT_EQ(o.err, "");
}

int text_proc(const char *prompt, const char *def, int multi, char **answer, void *info)
{
    *answer = strdup((std::string(prompt) + "|" + (def ? def : "-") + "|" + std::to_string(multi)).c_str());
    return *static_cast<int *>(info);
}
int file_proc(const char *prompt, const char *def, const char *dir, const char *pat, char **answer, void *info)
{
    *answer = strdup((std::string(prompt) + "|" + def + "|" + dir + "|" + pat).c_str());
    return *static_cast<int *>(info);
}
int list_proc(const char *prompt, char **items, void *third, int several, int **choices, void *info)
{
    *choices = static_cast<int *>(calloc(3, sizeof(int)));
    (*choices)[0] = several ? 2 : 1;
    return third == items ? *static_cast<int *>(info) : 0;
}
int proceed_proc(int type, const char *prompt, int mask, int def, void *info) { return mask * 16 + def; }
int password_proc(const char *prompt, char **answer, void *info)
{
    *answer = strdup("from front end");
    return *static_cast<int *>(info);
}

TEST(ImsgPrompt, FrontEndProceduresOfEveryKind)
{
    int result = 2;
    imsg_src_t procs{};
    procs.text = text_proc;
    procs.file = file_proc;
    procs.list = list_proc;
    procs.proceed = proceed_proc;
    procs.password = password_proc;
    imsg_use_prompt_procs(&procs, &result);
    imsg_redirect_output(drop, nullptr, drop, nullptr);
    char *a = nullptr;
    EXPECT_EQ(imsg_prompt_text("T", nullptr, 1, &a), 2);
    EXPECT_STREQ(a, "T|-|1");
    free(a);
    EXPECT_EQ(imsg_prompt_file("F", "d", "/dir", "*.x", &a), 2);
    EXPECT_STREQ(a, "F|d|/dir|*.x");
    free(a);
    EXPECT_EQ(imsg_prompt_password("P", &a), 2);
    EXPECT_STREQ(a, "from front end");
    free(a);
    char item[] = "a";
    char *items[] = {item, nullptr};
    int *choices = nullptr;
    EXPECT_EQ(imsg_prompt_list("L", items, items, 1, &choices), 2); // the third argument passes through
    ASSERT_NE(choices, nullptr);
    EXPECT_EQ(choices[0], 2);
    free(choices);
    // Proceed gets the normalised mask (1 | 2) and default (abort).
    EXPECT_EQ(imsg_prompt_proceed(6, "Go?", 0, 9), 3 * 16 + 1);
    imsg_redirect_output(nullptr, nullptr, nullptr, nullptr);
    imsg_use_prompt_procs(nullptr, nullptr);
}

const vlmtest::ChildMain prompt_child_mode(PROMPT_CHILD_ENV, prompt_child_main);

} // namespace
