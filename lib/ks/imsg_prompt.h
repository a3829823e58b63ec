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
