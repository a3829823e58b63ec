// Wildcard patterns: compiled form, matcher (path mode, sets, "..."),
// bounded matching time, and expansion over a real directory tree.
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/ks/mem/stg.h"
#include "lib/ks/mem/wild.h"
#include "tests/support/testutil.h"

namespace {

// Compiles a pattern into a buffer of exactly the given size, so size sets both the memory and the
// limit passed on. A positive result counts the closing NUL, which is dropped here: "abc" returns
// 4 and yields three characters. Every failure yields an empty string, so a caller that must tell
// failures apart passes rc.
std::string compile(const std::string &pat, int *rc = nullptr, int *has = nullptr, int size = 256)
{
    std::vector<char> buf((size_t)size);
    // Starts at a value that no expected result uses, so a call that leaves the wildcard flag
    // unset shows up in the comparison.
    int h = -1;
    int r = wild_compile_pattern(pat.c_str(), size, buf.data(), &h);
    if (rc != nullptr) *rc = r;
    if (has != nullptr) *has = h;
    return r > 0 ? std::string(buf.data(), (size_t)r - 1) : std::string();
}

// Compiles and matches in one step. A pattern that fails to compile is recorded as a test failure,
// but the match still runs, against an empty compiled pattern.
int match(const std::string &pat, const std::string &name, int path)
{
    int rc = 0;
    std::string c = compile(pat, &rc);
    EXPECT_GT(rc, 0) << pat;
    return wild_match(c.c_str(), name.c_str(), path);
}

TEST(Wild, CompiledForm)
{
    // The byte 0x01 introduces each special code and also ends a set, so a literal 0x01 is doubled
    // and does not count as a wildcard. Some literals are split, as in "\x03" "b", because a hex
    // escape takes every hex digit that follows: "\x03b" would be the single byte 0x3b.
    struct {
        std::string pat, compiled;
        int has;
    } cases[] = {
        {"abc", "abc", 0},
        {"*.c", "\x01\x02.c", 1},
        {"a?b", "a\x01\x03" "b", 1},
        {"[a-c]x", "\x01\x04" "a-c\x01x", 1},
        {".../x", "\x01\x05/x", 1},
        {"...", "\x01\x05", 1},
        {"a/.../b", "a/\x01\x05/b", 1},
        {"a/...", "a/\x01\x05", 1},
        {"a...b", "a...b", 0},
        {"a/...b", "a/...b", 0},
        {"\\*", "*", 0},
        {"a\\/...", "a/\x01\x05", 1},  // an escaped "/" behaves as "/"
        {"x\\", "x\\", 0},              // a final backslash stands for itself
        {"[*?]", "\x01\x04*?\x01", 1},  // inside a set they are members
        {"[\\]]", "\x01\x04]\x01", 1},
        {"\x01", "\x01\x01", 0},
    };
    for (auto &c : cases) {
        int rc = 0, has = -1;
        EXPECT_EQ(compile(c.pat, &rc, &has), c.compiled) << c.pat;
        // The return value includes the NUL: "a/..." compiles to four characters and returns 5.
        EXPECT_EQ(rc, (int)c.compiled.size() + 1) << c.pat;
        EXPECT_EQ(has, c.has) << c.pat;
    }
    // Rejected are a set without its end, a "]" without a start, a "[" inside a set, and the byte
    // 0x01 as a member, which could not be told from the end of the set in the compiled form.
    for (const char *bad : {"[ab", "a]", "[a[b]", "x[", "[\x01]"}) {
        int rc = 0;
        compile(bad, &rc);
        EXPECT_EQ(rc, -1) << bad;
    }
    // The compiled form plus its NUL must fit in size - 4 bytes.
    int rc = 0;
    // With size 8 there is room for 4 bytes: "abc" and its NUL fit exactly, while "abcd" needs 5.
    compile("abc", &rc, nullptr, 8);
    EXPECT_EQ(rc, 4);
    compile("abcd", &rc, nullptr, 8);
    EXPECT_EQ(rc, -3);
    // It is the compiled length that counts: "*" becomes two bytes, three with the NUL, and size 6
    // leaves only two.
    compile("*", &rc, nullptr, 6);
    EXPECT_EQ(rc, -3);
    // Even an empty pattern needs a byte for its NUL, and size 4 leaves none.
    compile("", &rc, nullptr, 4);
    EXPECT_EQ(rc, -3);
}

TEST(Wild, MatchTable)
{
    // In path mode "*" stops at a "/", repeated slashes count as one and a trailing slash is
    // ignored, but "?" still matches a slash. "..." stands for zero or more whole components, so
    // "a/.../c" matches "a/c" and not "a/x/yc". A set has no negation: "[!a]" holds the two
    // members "!" and "a". An empty set matches nothing.
    struct {
        const char *pat, *name;
        int path, want;
    } cases[] = {
        {"*", "", 1, 1},          {"*", "", 0, 1},          {"?", "", 0, 0},
        {"a/*", "a/b/c", 1, 0},   {"a/*", "a/b/c", 0, 1},   {"a/*", "a/b", 1, 1},
        {"a/*", "a/", 1, 0},      {"a/*", "a", 1, 0},       {"a*", "a", 1, 1},
        {"a/...", "a", 1, 1},     {"a/...", "a/", 1, 1},    {"a/...", "a/b", 1, 1},
        {"a/...", "a/b/c", 1, 1}, {"a/...", "ab", 1, 0},
        {"a/.../c", "a/c", 1, 1}, {"a/.../c", "a/b/c", 1, 1}, {"a/.../c", "a/x/y/c", 1, 1},
        {"a/.../c", "a/x/yc", 1, 0}, {"a/.../c", "a/c/d", 1, 0},
        {".../c", "c", 1, 1},     {".../c", "x/y/c", 1, 1}, {".../c", "x/yc", 1, 0},
        {"...", "", 1, 1},        {"...", "any/thing", 1, 1},
        {".../*.c", "src/lib/foo.c", 1, 1}, {".../*.c", "src/lib/foo.h", 1, 0}, {".../*.c", "src", 1, 0},
        {"a/b", "a//b", 1, 1},    {"a/b", "a/b/", 1, 1},    {"a/b", "a/b/", 0, 0},
        {"a/b", "a//b", 0, 0},    {"a//b", "a/b", 1, 1},    {"a/", "a", 1, 1},
        {"a/?", "a//", 1, 0},     {"a?b", "a/b", 1, 1},     {"?", "/", 1, 1},
        {"[a-c]x", "bx", 1, 1},   {"[a-c]x", "dx", 1, 0},   {"[!a]", "!", 1, 1},
        {"[!a]", "b", 1, 0},      {"[-a]", "-", 1, 1},      {"[a-]", "-", 1, 1},
        {"[ab]*", "bcd", 1, 1},   {"[]", "a", 0, 0},        {"[\\]]", "]", 0, 1},
        {"\\*", "*", 1, 1},       {"\\*", "x", 1, 0},       {"\\*", "", 1, 0},
        {"*.c", "x.c", 1, 1},     {"*.c", ".c", 1, 1},      {"*.c", "x.cc", 1, 0},
        {"*x*y*z", "axbyc/z", 0, 1}, {"*x*y*z", "axbyc/z", 1, 0},
        {"a*b*c", "abbbc", 1, 1}, {"a*b*c", "abbb", 1, 0},
        {"\x01", "\x01", 1, 1},   {"/vobs/src/*.c", "/vobs/src/main.c", 1, 1},
        {"/vobs/src/*.c", "/vobs/src/sub/main.c", 1, 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(match(c.pat, c.name, c.path), c.want) << "'" << c.pat << "' vs '" << c.name << "' path " << c.path;
}

// Patterns that take a backtracking matcher exponential time: a forked child
// matches them under a 30 s alarm, a generous "did not hang" bound that any
// polynomial matcher meets at once and an exponential one never does
// (200 characters against 12 stars is beyond any machine's reach).
TEST(Wild, NoExponentialBacktracking)
{
    // Empties the stdio buffers before the fork, so that the child does not inherit a second copy
    // of pending output.
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // SIGALRM keeps its default action and kills the child, which the parent sees as death by
        // signal.
        alarm(30);
        const std::string name(200, 'a');
        // Sixty nested components, so each "..." has many places where it could end.
        std::string deep;
        for (int i = 0; i < 60; i++) deep += "a/";
        // Only the exit status reaches the parent, so the answers are folded into one flag. All
        // but the fourth must fail, which makes the matcher rule out every way of dividing the
        // name; the fourth checks that a match is still found at that depth.
        const bool ok = match("*a*a*a*a*a*a*a*a*a*a*a*a*b", name, 0) == 0 &&
                        match("*a*a*a*a*a*a*a*a*a*a*a*a*b", name, 1) == 0 &&
                        match(".../.../.../.../.../.../b", deep + "c", 1) == 0 &&
                        match(".../.../.../.../.../.../c", deep + "c", 1) == 1 &&
                        match("*?*?*?*?*?*?*?*?*?*?*?*?!", name, 0) == 0;
        // Leaves at once, so the child neither runs the remaining tests nor the parent's exit
        // handlers.
        _exit(ok ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    // Comes before the exit status is read, since WEXITSTATUS has a meaning only for a child that
    // exited by itself.
    ASSERT_FALSE(WIFSIGNALED(st)) << "no answer within 30 s (signal " << WTERMSIG(st) << ")";
    EXPECT_EQ(WEXITSTATUS(st), 0) << "a wrong answer";
}

TEST(Wild, Predicates)
{
    // This predicate takes the compiled form and holds for a single star. "**" does not qualify,
    // and an escaped star has become an ordinary character.
    EXPECT_EQ(wild_is_any_pat(compile("*").c_str()), 1);
    EXPECT_EQ(wild_is_any_pat(compile("**").c_str()), 0);
    EXPECT_EQ(wild_is_any_pat(compile("\\*").c_str()), 0);
    struct {
        const char *text;
        int want;
    } cases[] = {{"a[b", 1}, {"a?", 1}, {"*", 1}, {"~u", 1}, {"a/.../b", 1}, {"a..b", 0}, {"plain/path", 0}, {"", 0}};
    // This one takes the raw text instead. A leading "~" counts as a wildcard symbol, as does an
    // unfinished set; two dots do not.
    for (auto &c : cases) EXPECT_EQ(wild_contains_wildcard_symbols(c.text), c.want) << c.text;
    EXPECT_EQ(wild_contains_wildcard_symbols(nullptr), 0);
}

// A tree of files and directories under a temporary directory.
void make_tree(const std::string &root)
{
    // Parents are listed before their children, because mkdir makes one level at a time. A failed
    // assertion returns from this helper only, and the calling test goes on.
    for (const char *d : {"src", "src/lib", "src/lib/deep", "src/app", "doc", ".hidden", "src/.git", "with space"})
        ASSERT_EQ(mkdir((root + "/" + d).c_str(), 0755), 0) << d;
    for (const char *f : {"top.c", "README", "src/a.c", "src/b.h", "src/lib/x.c", "src/lib/deep/y.c",
                          "src/lib/deep/z.txt", "src/app/main.c", "doc/guide.txt", ".hidden/h.c", ".dot.c",
                          "src/.git/cfg.c", "with space/s.c", "quo\"te.c"})
        vlmtest::write_file(root + "/" + f, "x");
    // The target is relative, so it is resolved from the directory that holds the link, which is
    // the root of the tree.
    ASSERT_EQ(symlink("src/lib", (root + "/liblink").c_str()), 0);
}

// Splits at blanks and knows nothing of quotes, so it suits only results whose names contain no
// blanks.
std::vector<std::string> words_of(const std::string &s)
{
    std::vector<std::string> w;
    std::istringstream in(s);
    std::string x;
    while (in >> x) w.push_back(x);
    return w;
}

// Takes a copy to sort. The order is bytewise, the same as that of the sorted names from
// find_names.
std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

// Runs one expansion and copies the result before freeing it. A null result becomes "<null>",
// which keeps it apart from an empty expansion.
std::string glob(const std::string &text, const std::string &dir, int *rc, const char *root = nullptr, int words = 1)
{
    // Starts as a non-null pointer, so "<null>" in a test proves that the call itself cleared the
    // output.
    char *out = reinterpret_cast<char *>(1);
    *rc = wild_glob_ext(text.c_str(), dir.c_str(), root, words, &out);
    std::string s = out != nullptr ? out : "<null>";
    stg_free(out);
    return s;
}

// The names find(1) gives for a tree (find options, then tests), relative
// to it, sorted bytewise.
std::vector<std::string> find_names(const std::string &root, const std::string &args)
{
    // The sed step drops the leading "./", so names come out alike for either starting point.
    // LC_ALL=C makes the order bytewise, whatever the locale of the machine.
    auto r = vlmtest::run_program(
        {"/bin/sh", "-c", "cd '" + root + "' && find " + args + " | sed 's|^\\./||' | LC_ALL=C sort"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> v;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) v.push_back(line);
    return v;
}

TEST(WildGlob, MatchesFindOverARealTree)
{
    vlmtest::TempDir t;
    make_tree(t.path());
    // The expected lists are compared word by word, and words_of would cut a name with a blank in
    // two.
    vlmtest::run_program({"/bin/rm", "-rf", t / "with space"});
    int rc = -9;
    // One level of wildcards; the link to a directory is followed.
    std::vector<std::string> want;
    for (auto &n : find_names(t.path(), "-L . -mindepth 2 -maxdepth 2 -name '*.c' -not -path '*/.*'"))
        want.push_back(t.path() + "/" + n);
    EXPECT_EQ(sorted(words_of(glob("*/*.c", t.path(), &rc))), want);
    EXPECT_EQ(rc, 0);
    // These are src/a.c and liblink/x.c; the count makes sure that two empty lists are not
    // compared.
    EXPECT_EQ(want.size(), 2u);

    // Any depth under src, relative to the current directory. "..." is a
    // component that begins with ".", so it enters .git as well.
    want = find_names(t.path(), ". -path './src/*' -name '*.c'");
    // With "." as the directory the results carry no prefix, so they can be compared with find's
    // relative names directly.
    ASSERT_EQ(chdir(t.path().c_str()), 0);
    EXPECT_EQ(sorted(words_of(glob("src/.../*.c", ".", &rc))), want);
    EXPECT_EQ(rc, 0);
    // One file each in src, src/lib, src/lib/deep, src/app and src/.git.
    EXPECT_EQ(want.size(), 5u);
    // Every directory at any depth.
    want = find_names(t.path(), "src -type d");
    // A final "..." yields directories and no files, with src itself among them as the match of
    // zero components.
    EXPECT_EQ(sorted(words_of(glob("src/...", ".", &rc))), want);
    // Leaves the temporary tree, so that later tests do not run with their working directory
    // inside it.
    ASSERT_EQ(chdir("/"), 0);
}

TEST(WildGlob, WordsQuotesDotsAndErrors)
{
    vlmtest::TempDir t;
    make_tree(t.path());
    const std::string &d = t.path();
    int rc = 0;
    // Empty text succeeds with an empty string, unlike a pattern without matches, which gives null
    // and -6.
    EXPECT_EQ(glob("", d, &rc), "");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(glob("  plain  \"*.q\" ", d, &rc), "plain \"*.q\""); // literal and quoted words as they are
    // The matches come sorted, a quote inside a name is escaped, and .dot.c is left out because
    // "*" does not match a leading dot.
    EXPECT_EQ(glob("*.c", d, &rc), d + "/quo\\\"te.c " + d + "/top.c");
    EXPECT_EQ(glob(".*.c", d, &rc), d + "/.dot.c");
    // A name with a blank is quoted as a whole, so that it stays one word in the result.
    EXPECT_EQ(glob("w*/*.c", d, &rc), "\"" + d + "/with space/s.c\"");
    EXPECT_EQ(glob("lib*/x.?", d, &rc), d + "/liblink/x.c");
    EXPECT_EQ(glob("*.zzz", d, &rc), "<null>");
    EXPECT_EQ(rc, -6);
    EXPECT_EQ(glob("a[b", d, &rc), "<null>");
    EXPECT_EQ(rc, -1);
    glob("*", d + "/no/such/dir", &rc);
    EXPECT_EQ(rc, -5);
    glob("~no_such_user_i7q/x", d, &rc);
    EXPECT_EQ(rc, -4);
    // The user name alone is 300 characters, too long to be looked up, which gives another code
    // than an unknown user.
    std::string long_user = "~";
    long_user.append(300, 'u').append("/x");
    glob(long_user, d, &rc);
    EXPECT_EQ(rc, -3);
    // Absolute words walk from the root directory argument.
    EXPECT_EQ(glob("/src/*.h", "/nowhere", &rc, d.c_str()), d + "/src/b.h");
    EXPECT_EQ(rc, 0);
    // The whole text as one word.
    EXPECT_EQ(glob("with space/*.c", d, &rc, nullptr, 0), "\"" + d + "/with space/s.c\"");
    // A tilde word with the home directory of a known user.
    struct passwd *pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    std::string tilde = "~";
    tilde += pw->pw_name;
    std::string home = glob(tilde, d, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(home, pw->pw_dir);
}

TEST(WildGlob, MatchLimitPerDirectory)
{
    vlmtest::TempDir t;
    // Each descriptor is closed at once, so the loop does not run into the limit on open files.
    for (int i = 0; i < 4095; i++) {
        int fd = open((t.path() + "/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    int rc = 0;
    EXPECT_EQ(words_of(glob("f*", t.path(), &rc)).size(), 4095u);
    EXPECT_EQ(rc, 0);
    // This is the 4096th match, one more than a directory may give; the whole expansion then fails
    // and no partial list is returned.
    vlmtest::write_file(t.path() + "/f4095", "");
    EXPECT_EQ(glob("f*", t.path(), &rc), "<null>");
    EXPECT_EQ(rc, -3);
    EXPECT_EQ(rc, WILD_NO_ROOM);
}

} // namespace
