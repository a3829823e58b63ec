// The yes/no prompt: on the terminal (a pseudo-terminal) and from a
// non-terminal standard input, through a front end's prompt procedure, through
// the prompt tool, and in daemon mode. Each question runs in a fresh process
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

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/ks/imsg.h"
#include "lib/ks/imsg_prompt.h"
#include "tests/support/testutil.h"

extern char **environ;

namespace {

constexpr const char *CHILD_ENV = "IMSG_PROMPT_TEST_CHILD";

// Child: "<mode> <type> <mask> <default>" in CHILD_ENV, the prompt in
// IMSG_PROMPT_TEST_Q; the answer is the exit status.
int child_main(const char *order)
{
    char mode[64];
    int type = 0, mask = 0, def = 0;
    if (sscanf(order, "%63s %d %d %d", mode, &type, &mask, &def) != 4) return 100;
    const char *q = getenv("IMSG_PROMPT_TEST_Q");
    if (strcmp(mode, "daemon") == 0 && imsg_init_daemon(getenv("IMSG_PROMPT_TEST_LOG")) != 0) return 101;
    return imsg_prompt_yes_no(type, q != nullptr ? q : "Go on?", mask, def);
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
        env_strings.push_back(std::string(CHILD_ENV) + "=" + order);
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
    int result = -1; // the prompt's answer (exit status)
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

TEST(ImsgPrompt, AsksOnATerminalUntilAnAnswerFits)
{
    Child c("plain 6 0 8", {"IMSG_PROMPT_TEST_Q=Overwrite the file?"});
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) c.exec();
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
    std::string rest;
    read_until(master, &rest, "\x01never", 0); // drain until the child closes the terminal
    EXPECT_EQ(wait_status(pid), 4);
    close(master);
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

// A stand-in prompt tool: records its arguments, one per line, and ends as
// told by the file "how" beside it ("exit N" or "kill").
void make_tool(const vlmtest::TempDir &home)
{
    ASSERT_EQ(mkdir((home / "bin").c_str(), 0755), 0);
    const std::string tool = home / "bin/vellumprompt";
    vlmtest::write_file(tool, "#!/bin/sh\n"
                              "d=$(dirname \"$0\")\n"
                              "for a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > \"$d/args\"\n"
                              "case $(cat \"$d/how\") in kill) kill -KILL $$;; exit*) exit $(cut -d' ' -f2 \"$d/how\");; esac\n");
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
    // A catalogue in which abort reads "yank": "y" now fits two words.
    vlmtest::TempDir t;
    vlmtest::write_file(t / "ks_lib.msg", "$set 10\n15 yank\n");
    const std::string cmd = "gencat " + (t / "ks_lib.cat") + " " + (t / "ks_lib.msg");
    ASSERT_EQ(system(cmd.c_str()), 0);
    Outcome o = ask_from_file("y\nya\n", 0, 13, 8, {"NLSPATH=" + t.path() + "/%N.cat"});
    EXPECT_EQ(o.result, 1);
    EXPECT_NE(o.err.find("Go on? [no] Ambiguous response\n"
                         "Please answer with one of the following: yank, yes, no\nGo on? [no] "),
              std::string::npos)
        << o.err;
}

} // namespace

int main(int argc, char **argv)
{
    if (const char *order = getenv(CHILD_ENV)) return child_main(order);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
