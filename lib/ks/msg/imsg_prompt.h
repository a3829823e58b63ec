// Prompting: questions to the user, answered by a prompt procedure that a
// graphical front end installed in message output, by the product's prompt
// tool "vellumprompt" when NORVIK_FORCE_GUI is on, or on the terminal (the
// real standard error of message output for the question, standard input
// for the answer). A daemon never prompts.
#pragma once

// Answers of the choice prompts; a choices mask is an OR of these bits.
#define IMSG_CHOICE_ABORT 1
#define IMSG_CHOICE_PROCEED 2
#define IMSG_CHOICE_YES 4
#define IMSG_CHOICE_NO 8

// The six prompt procedures a front end installs with
// imsg_use_prompt_procs(procs, info). Each gets its prompt's own arguments
// followed by the info, and its result is the prompt's result. A slot is used
// only while a front end has taken the type-0 output (imsg_in_gui) and the
// slot is not NULL.
struct imsg_src_t {
    int (*text)(const char *prompt, const char *default_text, int multi_line, char **answer, void *info);
    int (*file)(const char *prompt, const char *default_name, const char *directory, const char *pattern,
                char **answer, void *info);
    int (*list)(const char *prompt, char **items, void *third, int several, int **choices, void *info);
    int (*proceed)(int type, const char *prompt, int mask, int default_bit, void *info);
    int (*yes_no)(int type, const char *prompt, int mask, int default_bit, void *info);
    int (*password)(const char *prompt, char **answer, void *info);
};

// Results of the text, password, file and list prompts.
#define IMSG_PROMPT_ANSWERED 2
#define IMSG_PROMPT_NOT_ANSWERED 1
// A choices array holds at most this many item numbers (1-based) and a 0.
#define IMSG_PROMPT_MAX_CHOICES 128

// Answers are new heap strings and arrays (malloc): the caller frees them.
// Prompts on the terminal write on the real standard error of message
// output and read standard input, holding the message lock for the whole
// exchange. A daemon never prompts (result 1, abort for the choices).

// Asks for a text. On the terminal one line, or with multi_line several up
// to a line holding only "."; an empty answer gives a copy of default_text
// (NULL without one), end of input what was typed so far. 2 with *answer
// (possibly NULL), or 1 (daemon, tool failure, read error).
int imsg_prompt_text(const char *prompt, const char *default_text, int multi_line, char **answer);
// Asks for a password, on the terminal with echo off through the system's
// password reader. The password is never echoed, logged or traced, and a
// file it passes through is removed on every path. 2 with *answer, or 1.
int imsg_prompt_password(const char *prompt, char **answer);
// Asks for a file name (one line; empty gives a copy of default_name).
// directory and pattern are only for the prompt tool and front ends.
int imsg_prompt_file(const char *prompt, const char *default_name, const char *directory, const char *pattern,
                     char **answer);
// Asks for one (several 0) or more (several 1) items of the NULL-terminated
// list. 2 with *choices a new array of item numbers ended by 0; 1 with
// *choices NULL when cancelled (0), unanswered or at end of input. third is
// only passed to a front end's procedure.
int imsg_prompt_list(const char *prompt, char **items, void *third, int several, int **choices);
// Asks for items listed in item_file, through the prompt tool only (with
// NORVIK_FORCE_GUI or NORVIK_QUILL_DYNAMIC on); without either nothing is
// asked and the answer is the empty choice list. 2 or 1 with *choices a new
// array ended by 0 (NULL when it cannot be had).
int imsg_prompt_txt_list(const char *prompt, const char *item_file, int several, int **choices);
// Asks proceed or abort. A mask without bit 1 or 2 allows both; a default
// that is neither becomes abort when allowed, else proceed; the default is
// always allowed. The terminal rules are those of imsg_prompt_yes_no.
// Returns 2 (proceed) or 1 (abort; also in daemon mode).
int imsg_prompt_proceed(int type, const char *prompt, int mask, int default_bit);

// Asks yes, no or abort. A mask without any of the bits 1, 4 and 8 allows all
// three; a default that is not one of them becomes yes when allowed, else no
// when allowed, else abort; the default is always allowed. On the terminal
// an empty answer, blanks only, end of input or a read error give the
// default; any other answer is matched, ignoring case, as a prefix of the
// allowed words, and the question is asked again until exactly one fits.
// Returns 4 (yes), 8 (no) or 1 (abort; also in daemon mode, where nothing is
// written).
int imsg_prompt_yes_no(int type, const char *prompt, int mask, int default_bit);

// Asks through the prompt tool ("yes_no" sub-command); the exit status is the
// answer: 0 yes (4), 1 no (8), anything else, a killed tool or one that could
// not be run, abort (1). type gives the tool's kind: "ok" for 0-3 and above
// 9, "warning" for 4 and 5, "error" for 6-9.
int imsg_vellumprompt_yes_no(int type, const char *prompt, int mask, int default_bit);

// The prompt tool runners: the tool "vellumprompt" of the product's tool
// directory, run without a shell. The file and list runners read the answer
// from an out-file, a new temporary file removed afterwards on every path;
// their result is 2 only when the tool ended with status 0 and the out-file
// was read. Every digit run of a list answer is a chosen number; a text-list
// answer has one chosen number per line, at the start, up to ":". choices
// must have room for IMSG_PROMPT_MAX_CHOICES numbers and the 0.
int imsg_vellumprompt_file(const char *prompt, const char *default_name, const char *directory,
                           const char *pattern, char **answer);
int imsg_vellumprompt_list(const char *prompt, char **items, int several, int *choices);
int imsg_vellumprompt_txt_list(const char *prompt, const char *item_file, int several, int *choices);
// The exit status is the answer: 0 proceed (2), anything else abort (1).
int imsg_vellumprompt_proceed(int type, const char *prompt, int mask, int default_bit);

// The whole file at path as a new heap string, or NULL when it cannot be
// opened or read. A raise passing through closes the file and frees the
// buffers before it goes on.
char *imsg_read_outfile(const char *path);
