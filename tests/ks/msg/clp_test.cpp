// Command-line parsing: flag tables, groups, aliases, obsolete syntax, the
// command-string tokenizer and joining a vector back into a string.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/ks/mem/stg.h"
#include "lib/ks/msg/clp.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// The values start at 1 and end at 8, so neither the 99 that pull() puts in beforehand nor the -1
// that the parser stores when it stops can be taken for a flag.
enum { F_ALL = 1, F_ALLOCATE, F_X, F_Y, F_V, F_OLD, F_RECURSE, F_Q };

// The brackets enclose the part of a name that may be left out or cut short. Order matters: "-all"
// fits both of the first two entries, and the earlier one wins. "-R" shares the value of
// "-rec[urse]", which is allowed only because it is marked as an alias. The entry with a null name
// ends the table.
const clp_flag_desc_t table[] = {
    {"-a[ll]", F_ALL, 0},
    {"-all[ocate]", F_ALLOCATE, 0},
    {"-rec[urse]", F_RECURSE, 0},
    {"-R", F_RECURSE, CLP_ALIAS_FLAG},
    CLP_START_MUTUAL_EXCLUSION,
    {"-x", F_X, CLP_REPEATABLE_FLAG},
    {"-y", F_Y, 0},
    CLP_END_MUTUAL_EXCLUSION,
    {"-v[erbose]", F_V, CLP_REPEATABLE_FLAG},
    {"-old", F_OLD, CLP_OBSOLETE_FLAG},
    {"-q", F_Q, 0},
    {nullptr, 0, 0},
};

// An argument vector the parser may write into.
struct Argv {
    // Owns the characters that ptrs points into. The strings must not be added to, resized or
    // copied elsewhere while the parser uses them: a copied Argv would still point into the
    // strings of the original.
    std::vector<std::string> store;
    std::vector<char *> ptrs;
    explicit Argv(std::vector<std::string> words) : store(std::move(words))
    {
        for (auto &s : store) ptrs.push_back(s.data());
        // Ends the vector with a null pointer, as main's argv does; argc() does not count it.
        ptrs.push_back(nullptr);
    }
    int argc() const { return (int)store.size(); }
    char **argv() { return ptrs.data(); }
};

// One result of the parser: rc is 0 for a flag, 1 for an error, and 2 when it stops at an operand,
// at "--" or at the end. The value is -1 whenever rc is not 0.
struct Step {
    int rc;
    int value;
};

// Pulls flags until the parser stops; the results in order and what it printed.
std::vector<Step> pull(clp_handle_t *h, std::string *err = nullptr, int quiet = 0)
{
    std::vector<Step> steps;
    // gtest allows one capture of stderr at a time, so a caller must not have one open when it
    // calls this.
    CaptureStderr();
    // The bound keeps a parser that never stops from hanging the test.
    for (int i = 0; i < 20; i++) {
        // A value that is neither a flag nor -1, so a call that fails to store its result is
        // noticed.
        int v = 99;
        int rc = clp_get_next_flag_value(h, quiet, &v);
        // The stopping result is stored too, before the loop ends: two flags followed by the end
        // give three steps.
        steps.push_back({rc, v});
        if (rc != 0) break;
    }
    std::string e = GetCapturedStderr();
    // Hands over the text of all the calls together, and replaces what the string held before.
    if (err != nullptr) *err = e;
    return steps;
}

// Clears the variable that selects how obsolete syntax is treated, both before and after each
// test, so that neither the caller's environment nor a test that ended early affects the next one.
class Clp : public testing::Test {
protected:
    void SetUp() override { unsetenv("VELLUM_OBSO_SYN"); }
    void TearDown() override { unsetenv("VELLUM_OBSO_SYN"); }
};

TEST_F(Clp, PatternMatchAbbreviations)
{
    // The text must contain everything before the bracket and may then stop at any point of the
    // rest: "-rec" and "-recu" match "-rec[urse]", while "-re" is too short and "-recursed" too
    // long. Where nothing precedes the bracket, even an empty text matches.
    struct {
        const char *text, *pattern;
        int match;
    } cases[] = {
        {"-rec", "-rec[urse]", 1},  {"-recu", "-rec[urse]", 1}, {"-recurse", "-rec[urse]", 1},
        {"-re", "-rec[urse]", 0},   {"-recursed", "-rec[urse]", 0}, {"-x", "-x", 1},
        {"-X", "-x", 0},            {"", "[abc]", 1},           {"-", "-x", 0},
        {"-xy", "-x", 0},
    };
    for (auto &c : cases) EXPECT_EQ(clp_match(c.text, c.pattern), c.match) << c.text << " vs " << c.pattern;
}

TEST_F(Clp, EarlierFlagWinsSharedAbbreviation)
{
    // "-all" is the case that both entries accept. "-allo" goes beyond "-a[ll]", so only the
    // second one is left.
    for (auto [arg, want] : std::vector<std::pair<std::string, int>>{{"-al", F_ALL}, {"-all", F_ALL}, {"-allo", F_ALLOCATE}}) {
        Argv a({arg});
        clp_handle_t *h = clp_create_hdl_using_argv(a.argc(), a.argv(), table, nullptr);
        ASSERT_NE(h, nullptr);
        int v = 0;
        EXPECT_EQ(clp_get_next_flag_value(h, 0, &v), 0);
        EXPECT_EQ(v, want) << arg;
        clp_destroy_hdl(&h);
        // Destroying a handle also clears the caller's pointer.
        EXPECT_EQ(h, nullptr);
    }
}

TEST_F(Clp, OperandsDoubleDashAndUnknownFlags)
{
    Argv a({"-q", "file", "-v"});
    clp_handle_t *h = clp_create_hdl_using_argv(a.argc(), a.argv(), table, nullptr);
    auto s = pull(h);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].value, F_Q);
    // An operand stops the flags with 2, even though "-v" follows it.
    EXPECT_EQ(s[1].rc, 2); // operand stays in place
    EXPECT_EQ(s[1].value, -1);
    char *arg = nullptr;
    EXPECT_EQ(clp_get_next_arg(h, &arg), 0);
    EXPECT_STREQ(arg, "file");
    clp_destroy_hdl(&h);

    // The first "--" ends the flags and is used up, so the next argument is "-q", now an ordinary
    // word.
    Argv b({"--", "-q", "--"});
    h = clp_create_hdl_using_argv(b.argc(), b.argv(), table, nullptr);
    s = pull(h);
    EXPECT_EQ(s[0].rc, 2);
    EXPECT_EQ(clp_get_next_flag_value(h, 0, &s[0].value), 2); // stays ended
    EXPECT_EQ(clp_get_next_arg(h, &arg), 0);
    EXPECT_STREQ(arg, "-q");
    EXPECT_EQ(clp_get_next_arg(h, &arg), 0);
    EXPECT_STREQ(arg, "--"); // a second "--" is an ordinary argument
    // At the end of the vector the result is 2 and the argument pointer is cleared.
    EXPECT_EQ(clp_get_next_arg(h, &arg), 2);
    EXPECT_EQ(arg, nullptr);
    // Stepping back works even after the end was reported, and the last word is then delivered
    // again.
    EXPECT_EQ(clp_unget_arg(h), 0);
    EXPECT_EQ(clp_get_next_arg(h, &arg), 0);
    EXPECT_STREQ(arg, "--");
    clp_destroy_hdl(&h);

    // A lone "-" is looked up as a flag and is not taken as an operand, so it is reported as
    // unrecognized.
    Argv c({"-", "-zz"});
    h = clp_create_hdl_using_argv(c.argc(), c.argv(), table, nullptr);
    std::string err;
    s = pull(h, &err);
    EXPECT_EQ(s.back().rc, 1);
    EXPECT_NE(err.find("Error: Unrecognized option \"-\""), std::string::npos) << err;
    s = pull(h, &err, 1); // quiet: no message, position unchanged
    EXPECT_EQ(s.back().rc, 1);
    EXPECT_EQ(err, "");
    // The rejected word was not used up, so it can still be fetched as an argument.
    EXPECT_EQ(clp_get_next_arg(h, &arg), 0);
    EXPECT_STREQ(arg, "-");
    clp_destroy_hdl(&h);
}

TEST_F(Clp, DuplicatesAliasesAndExclusiveGroups)
{
    // An alias counts as its target in the duplicate check, but the message names the flag as it
    // was typed. An exclusive group forbids two different flags, not the repetition of one: "-x"
    // may occur twice because it is repeatable. In the last case the parser simply reaches the
    // end, so it stops with 2 and no message is expected.
    struct {
        std::vector<std::string> args;
        std::vector<int> values; // values returned before the stop
        int stop_rc;
        const char *message;
    } cases[] = {
        {{"-q", "-q"}, {F_Q}, 1, "Illegal duplicate use of flag \"-q\""},
        {{"-rec", "-R"}, {F_RECURSE}, 1, "Illegal duplicate use of flag \"-R\""},
        {{"-x", "-y"}, {F_X}, 1, "Illegal use of mutually exclusive flags \"-y\" and \"-x\""},
        {{"-y", "-x"}, {F_Y}, 1, "Illegal use of mutually exclusive flags \"-x\" and \"-y\""},
        {{"-x", "-x", "-v", "-verb"}, {F_X, F_X, F_V, F_V}, 2, nullptr},
    };
    for (auto &c : cases) {
        Argv a(c.args);
        clp_handle_t *h = clp_create_hdl_using_argv(a.argc(), a.argv(), table, nullptr);
        std::string err;
        auto s = pull(h, &err);
        // Must hold before the loop below, which indexes the steps by the expected values.
        ASSERT_EQ(s.size(), c.values.size() + 1) << c.args[0] << err;
        for (size_t i = 0; i < c.values.size(); i++) EXPECT_EQ(s[i].value, c.values[i]);
        EXPECT_EQ(s.back().rc, c.stop_rc);
        EXPECT_EQ(s.back().value, -1);
        if (c.message != nullptr) {
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
            // A failing call leaves the position on the offending argument.
            char *arg = nullptr;
            clp_get_next_arg(h, &arg);
            // Each word here is one flag, so the number of accepted values is also the index of
            // the offending word: "-q -q" gives one value, and args[1] is the one refused.
            EXPECT_EQ(std::string(arg), c.args[c.values.size()]);
        }
        clp_destroy_hdl(&h);
    }
}

TEST_F(Clp, ObsoleteSyntaxModes)
{
    // Without the variable the parser warns, as it does for "warn". The comparison ignores case,
    // as "FaIl" shows. Only "fail" turns the obsolete flag into an error; "quiet" accepts it
    // without a message.
    struct {
        const char *env; // NULL: unset
        int rc;
        const char *prefix;
    } cases[] = {
        {nullptr, 0, "Warning: Obsolete command or flag: \"-old\""},
        {"warn", 0, "Warning: Obsolete command or flag: \"-old\""},
        {"fail", 1, "Error: Obsolete command or flag: \"-old\""},
        {"FaIl", 1, "Error: Obsolete command or flag: \"-old\""},
        {"quiet", 0, nullptr},
    };
    for (auto &c : cases) {
        if (c.env != nullptr)
            setenv("VELLUM_OBSO_SYN", c.env, 1);
        else
            unsetenv("VELLUM_OBSO_SYN");
        Argv a({"-old"});
        clp_handle_t *h = clp_create_hdl_using_argv(a.argc(), a.argv(), table, nullptr);
        CaptureStderr();
        int v = 0;
        int rc = clp_get_next_flag_value(h, 0, &v);
        std::string err = GetCapturedStderr();
        EXPECT_EQ(rc, c.rc) << (c.env ? c.env : "unset");
        // A warning still delivers the flag, while an error stores -1 like any other failure.
        EXPECT_EQ(v, c.rc == 0 ? F_OLD : -1);
        if (c.prefix != nullptr)
            EXPECT_NE(err.find(c.prefix), std::string::npos) << err;
        else
            EXPECT_EQ(err, "");
        clp_destroy_hdl(&h);

        // The separate check for obsolete syntax follows the same setting, with the same return
        // codes and a message of its own.
        CaptureStderr();
        rc = clp_check_obsolete();
        err = GetCapturedStderr();
        EXPECT_EQ(rc, c.rc);
        if (c.prefix != nullptr)
            EXPECT_NE(err.find("Obsolete syntax was used."), std::string::npos);
        else
            EXPECT_EQ(err, "");
    }
}

TEST_F(Clp, SubArgumentsSplitTheFlagValue)
{
    // The word after the flag is read piece by piece, and the parser cuts it up in the caller's
    // own memory, so the vector must be writable.
    Argv a({"-q", "a,b,c", "next"});
    clp_handle_t *h = clp_create_hdl_using_argv(a.argc(), a.argv(), table, nullptr);
    int v = 0;
    ASSERT_EQ(clp_get_next_flag_value(h, 0, &v), 0);
    std::vector<std::string> pieces;
    char *t = nullptr;
    while (clp_get_next_subarg(h, &t) == 0) pieces.push_back(t);
    EXPECT_EQ(pieces, (std::vector<std::string>{"a", "b", "c"}));
    // The call that finds no further piece clears the pointer, so it no longer refers to "c".
    EXPECT_EQ(t, nullptr);
    EXPECT_STREQ(a.argv()[1], "a"); // the commas became NULs
    char *arg = nullptr;
    // Reading the pieces used up the whole word, so the next argument is the one after it.
    EXPECT_EQ(clp_get_next_arg(h, &arg), 0);
    EXPECT_STREQ(arg, "next");

    char name[64];
    EXPECT_EQ(clp_get_last_flag_name(h, 0, sizeof name, name), 0);
    EXPECT_STREQ(name, "-q");
    clp_destroy_hdl(&h);
}

TEST_F(Clp, LastFlagNameStripSaveRestoreAndSwitch)
{
    Argv a({"-recu", "-a", "-z"});
    clp_handle_t *h = clp_create_hdl_using_argv(a.argc(), a.argv(), table, nullptr);
    char name[64];
    // No flag has been read yet, which is reported as 2.
    EXPECT_EQ(clp_get_last_flag_name(h, 1, sizeof name, name), 2);
    int v = 0;
    ASSERT_EQ(clp_get_next_flag_value(h, 0, &v), 0);
    EXPECT_EQ(clp_get_last_flag_name(h, 1, sizeof name, name), 0);
    // The name comes from the table and not from the command line: "-recu" was typed, and the full
    // name without its brackets is returned.
    EXPECT_STREQ(name, "-recurse");
    // The size includes the NUL and a longer name is cut without an error: 6 leaves five
    // characters of "-rec[urse]". With stripping, 4 leaves three characters of "-recurse".
    EXPECT_EQ(clp_get_last_flag_name(h, 0, 6, name), 0);
    EXPECT_STREQ(name, "-rec[");
    EXPECT_EQ(clp_get_last_flag_name(h, 1, 4, name), 0);
    EXPECT_STREQ(name, "-re");

    // Keeps a copy of the state after the first flag; the read of "-a" that follows is then undone
    // by the restore.
    clp_handle_t *saved = clp_save_hdl(h);
    ASSERT_NE(saved, nullptr);
    ASSERT_EQ(clp_get_next_flag_value(h, 0, &v), 0);
    EXPECT_EQ(v, F_ALL);
    clp_restore_hdl(h, saved);
    char *arg = nullptr;
    // Fetching "-a" as an argument also moves on to "-z", the word that the second table is meant
    // to read.
    ASSERT_EQ(clp_get_next_arg(h, &arg), 0); // the position came back
    EXPECT_STREQ(arg, "-a");

    // A second table reads the rest of the line from the same position.
    const clp_flag_desc_t other[] = {{"-z", 7, 0}, {nullptr, 0, 0}};
    EXPECT_EQ(clp_switch_flags(h, other, nullptr), 0);
    // Switching tables forgets the last flag, so the answer is 2 again until the new table has
    // matched one.
    EXPECT_EQ(clp_get_last_flag_name(h, 0, sizeof name, name), 2);
    ASSERT_EQ(clp_get_next_flag_value(h, 0, &v), 0);
    EXPECT_EQ(v, 7);
    // Counts all the words of the vector, not just those still unread.
    EXPECT_EQ(clp_get_argc(h), 3);
    char *cmd = nullptr;
    // The command name is simply the first word, here a flag because the vector holds no program
    // name.
    EXPECT_STREQ(clp_get_command_name(h, &cmd), "-recu");
    clp_destroy_hdl(&h);
}

TEST_F(Clp, CallerAreaAndSwitchWithoutArea)
{
    // The handle is built in the caller's area, so own_area stays null and the caller must delete
    // the area itself, after the handle.
    stg_area_t area = stg_create_area(4096);
    Argv a({"-q"});
    clp_handle_t *h = clp_create_hdl_using_argv(a.argc(), a.argv(), table, area);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->own_area, STG_AREA_NULL);
    EXPECT_EQ(clp_save_hdl(h), nullptr); // no own area to hold the copy
    CaptureStderr();
    // Without an area of its own the handle has no place for the new table's data. The switch
    // fails until the caller supplies an area.
    EXPECT_EQ(clp_switch_flags(h, table, nullptr), 1);
    EXPECT_NE(GetCapturedStderr().find("NULL STORAGE AREA: Cannot switch parsing flags"), std::string::npos);
    EXPECT_EQ(clp_switch_flags(h, table, area), 0);
    clp_destroy_hdl(&h);
    stg_delete_area(&area);
}

TEST_F(Clp, BadTables)
{
    // Two flags with one value could not be told apart by the caller. This mistake gives a message
    // and a null handle, whereas wrongly placed group marks and aliases below end the process.
    const clp_flag_desc_t dup[] = {{"-a", 1, 0}, {"-b", 1, 0}, {nullptr, 0, 0}};
    Argv a({"-a"});
    CaptureStderr();
    EXPECT_EQ(clp_create_hdl_using_argv(a.argc(), a.argv(), dup, nullptr), nullptr);
    EXPECT_NE(GetCapturedStderr().find(
                  "Bad flag descriptors: \"-a\" and \"-b\" have the same value. Define one as CLP_ALIAS_FLAG"),
              std::string::npos);

    // EXPECT_DEATH runs the call in a child process and searches its stderr for the text, so the
    // test itself carries on after each of these.
    const clp_flag_desc_t nested[] = {CLP_START_MUTUAL_EXCLUSION, CLP_START_MUTUAL_EXCLUSION, {nullptr, 0, 0}};
    EXPECT_DEATH(clp_create_hdl_using_argv(a.argc(), a.argv(), nested, nullptr), "nested CLP_START_MUTUAL_EXCLUSIONs");
    const clp_flag_desc_t end[] = {CLP_END_MUTUAL_EXCLUSION, {nullptr, 0, 0}};
    EXPECT_DEATH(clp_create_hdl_using_argv(a.argc(), a.argv(), end, nullptr), "without matching");
    // The alias's target must lie in its own group.
    const clp_flag_desc_t orphan[] = {{"-a", 1, 0}, CLP_START_MUTUAL_EXCLUSION, {"-b", 1, CLP_ALIAS_FLAG},
                                      CLP_END_MUTUAL_EXCLUSION, {nullptr, 0, 0}};
    EXPECT_DEATH(clp_create_hdl_using_argv(a.argc(), a.argv(), orphan, nullptr), "alias flag \"-b\" defined");
    EXPECT_DEATH(
        {
            int v;
            clp_get_next_flag_value(nullptr, 0, &v);
        },
        "NULL HANDLE");
    // A zeroed handle does not carry the mark that the create calls leave, which tells it apart
    // from a real one.
    EXPECT_DEATH(
        {
            clp_handle_t fake{};
            int v;
            clp_get_next_flag_value(&fake, 0, &v);
        },
        "BAD MAGIC");
}

// Splits a command string and copies the words out before the area that holds them is deleted. The
// list is also empty on failure, so tests of failing input look at rc.
std::vector<std::string> split(const std::string &cmd, int *rc = nullptr, std::string *err = nullptr)
{
    stg_area_t area = stg_create_area(1024);
    int count = -1;
    char **vec = nullptr;
    CaptureStderr();
    int r = clp_parse_string(cmd.c_str(), area, &count, &vec);
    std::string e = GetCapturedStderr();
    if (rc != nullptr) *rc = r;
    if (err != nullptr) *err = e;
    std::vector<std::string> words;
    // The vector is read only after success, since a failed call need not have set it.
    for (int i = 0; r == 0 && i < count; i++) words.emplace_back(vec[i]);
    // No words means a null vector and not one that holds just the terminator, so callers must
    // check the count first.
    if (r == 0 && count == 0) {
        EXPECT_EQ(vec, nullptr);
    }
    // Otherwise the vector ends with a null pointer after the last word, like argv.
    if (r == 0 && count > 0) {
        EXPECT_EQ(vec[count], nullptr);
    }
    stg_delete_area(&area);
    return words;
}

using W = std::vector<std::string>;

TEST_F(Clp, ParseStringWords)
{
    // An opening quote continues the current word, and the closing one ends it: "x'y z'w" gives
    // "xy z" and "w". Outside quotes a backslash is dropped before a quote or another backslash,
    // but kept before other characters such as "x".
    struct {
        std::string cmd;
        W words;
    } cases[] = {
        {"a \"b c\" d", {"a", "b c", "d"}},
        {"x'y z'w", {"xy z", "w"}},          // a closed quote ends the word at once
        {"abc\\", {"abc\\"}},                // a final backslash stays
        {"'", {}},                           // a lone quote gives no word
        {"", {}},
        {"   \t ", {}},
        {"''", {""}},                        // an empty quoted section is an empty word
        {"\\'a\\' \\\\ \\x", {"'a'", "\\", "\\x"}},
        {"'a \\' b' c", {"a \\' b", "c"}},   // escaped quote inside quotes is kept with its backslash
        {"'it\"s'", {"it\"s"}},
        // More words than runs of non-blanks: none may be dropped.
        {"'a'b'c'd 'e'f", {"a", "bc", "d", "e", "f"}},
        {"\"\"\"\"\"\"", {"", "", ""}},
    };
    for (auto &c : cases) {
        int rc = -1;
        EXPECT_EQ(split(c.cmd, &rc), c.words) << c.cmd;
        EXPECT_EQ(rc, 0) << c.cmd;
    }
}

TEST_F(Clp, ParseStringErrorsAndWordLimit)
{
    int rc = 0;
    std::string err;
    // The blanks after the quote make this an error, whereas a quote that is the very last
    // character gives no word and succeeds.
    split("'   ", &rc, &err);
    EXPECT_EQ(rc, 1);
    EXPECT_NE(err.find("Bad command line: unterminated quoted string"), std::string::npos);

    // The limit of 8192 includes the NUL, so 8191 characters are the longest word that fits. The
    // short words around it show that its neighbours are not disturbed.
    std::string w8191(8191, 'k');
    EXPECT_EQ(split("a " + w8191 + " b", &rc), (W{"a", w8191, "b"}));
    EXPECT_EQ(rc, 0);
    split(std::string(8192, 'k'), &rc, &err);
    EXPECT_EQ(rc, 1);
    EXPECT_NE(err.find("Token buffer overflow, max size is 8192."), std::string::npos);

    // Heap words are freed on failure (checked by the leak sanitizer).
    int count = 0;
    char **vec = nullptr;
    CaptureStderr();
    // The words "a" and "b" are complete when the open quote is found, and there is no area whose
    // deletion would release them.
    EXPECT_EQ(clp_parse_string("a b 'c", STG_AREA_HEAP, &count, &vec), 1);
    GetCapturedStderr();
}

TEST_F(Clp, HandleOverString)
{
    clp_handle_t *h = clp_create_hdl_using_string("-x 'in put' -- -y", table, nullptr);
    ASSERT_NE(h, nullptr);
    // The quoted text counts as one word, which makes four with "-x", "--" and "-y".
    EXPECT_EQ(clp_get_argc(h), 4);
    auto s = pull(h);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].value, F_X);
    char *arg = nullptr;
    clp_get_next_arg(h, &arg);
    EXPECT_STREQ(arg, "in put");
    clp_destroy_hdl(&h);

    CaptureStderr();
    // A string that cannot be split gives no handle at all.
    EXPECT_EQ(clp_create_hdl_using_string("-x 'open", table, nullptr), nullptr);
    GetCapturedStderr();
    // An empty string is valid, though: it gives a handle without words, whose first read reports
    // the end.
    h = clp_create_hdl_using_string("", table, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(pull(h)[0].rc, 2);
    clp_destroy_hdl(&h);
}

// Joins the words into a string, or gives "<null>" when the call produced none. The result is
// copied before its area is deleted.
std::string join(W words, char escape, int *rc = nullptr)
{
    Argv a(words);
    stg_area_t area = stg_create_area(1024);
    char *out = nullptr;
    CaptureStderr();
    int r = clp_argv_to_string(a.argc(), a.argv(), area, escape, &out);
    GetCapturedStderr();
    if (rc != nullptr) *rc = r;
    std::string s = out != nullptr ? out : "<null>";
    stg_delete_area(&area);
    return s;
}

TEST_F(Clp, ArgvToStringAndRoundTrip)
{
    // With an escape character the quotes inside words are escaped, and words with blanks or
    // wildcard characters are put in double quotes; "y" needs neither.
    EXPECT_EQ(join({"'abc'", "a b", "x*", "y"}, '\\'), "\\'abc\\' \"a b\" \"x*\" y");
    // A NUL as the escape character turns escaping off, and words that bring their own pair of
    // quotes are passed through as they are.
    EXPECT_EQ(join({"'abc'", "\"q\""}, '\0'), "'abc' \"q\"");
    EXPECT_EQ(join({}, '\\'), "");
    int rc = 0;
    // An unpaired quote fails the whole join, even though the first word was fine.
    EXPECT_EQ(join({"ok", "'open"}, '\\', &rc), "<null>");
    EXPECT_EQ(rc, 1);
    char *heap_out = nullptr;
    char *bad[] = {const_cast<char *>("'"), nullptr};
    CaptureStderr();
    EXPECT_EQ(clp_argv_to_string(1, bad, STG_AREA_HEAP, '\\', &heap_out), 1);
    GetCapturedStderr();

    // Words that need quoting survive a join and a split unchanged.
    std::vector<W> vectors = {
        {"cmd", "a b", "*.c", "~user", "[x]", "tab\there", "plain"},
        {"'sq'", "\"dq\"", "q?", "line\nbreak"},
        {"-x", "a]b", "z"},
    };
    // The join has finished before the split begins, so their captures of stderr do not overlap.
    // The vectors hold blanks, a tab, a line break, both kinds of quotes and wildcard characters,
    // each of which would change the words if it were not quoted or escaped in a way that the
    // splitter undoes.
    for (auto &v : vectors) EXPECT_EQ(split(join(v, '\\')), v);
}

} // namespace
