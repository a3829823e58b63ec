// String services: concatenation, escaped literals, $VAR expansion, whole
// files, the tokenizer and separator translation.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "lib/ks/mem/list.h"
#include "lib/ks/mem/stg.h"
#include "lib/ks/mem/strutl.h"
#include "tests/support/testutil.h"

namespace {

// Captures standard output and error of f.
template <class F>
std::pair<std::string, std::string> capture(F f)
{
    // Text still buffered from before the call must reach the old descriptors now. Otherwise it
    // would be flushed into the files below and show up as output of f.
    fflush(stdout);
    fflush(stderr);
    vlmtest::TempDir dir;
    std::string paths[2] = {dir / "out", dir / "err"};
    int saved[2];
    for (int fd = 1; fd <= 2; fd++) {
        // Descriptor 1 is kept in saved[0] and descriptor 2 in saved[1], so that both can be put
        // back after f.
        saved[fd - 1] = dup(fd);
        int t = open(paths[fd - 1].c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        // After dup2 the standard descriptor itself holds the file open, so t can be closed at
        // once.
        dup2(t, fd);
        close(t);
    }
    // An ASSERT that fails inside f returns from f only, so the restore below still runs.
    f();
    // The flush has to come before the descriptors are switched back, or output still held by
    // stdio would go to the real streams and be lacking in the files.
    fflush(stdout);
    fflush(stderr);
    for (int fd = 1; fd <= 2; fd++) {
        dup2(saved[fd - 1], fd);
        close(saved[fd - 1]);
    }
    return {vlmtest::read_file(paths[0]), vlmtest::read_file(paths[1])};
}

TEST(StrutlSvc, ConcatIntoABoundedBuffer)
{
    char buf[8] = "abc";
    // The target may also be the first source: "abc" plus "x" and "y" makes 5 characters and a
    // terminator, which fits in 8 bytes.
    EXPECT_EQ(strutl_concat(buf, sizeof buf, 3, buf, "x", "y"), 0);
    EXPECT_STREQ(buf, "abcxy");
    strcpy(buf, "abcdef");
    // Six characters plus two need 9 bytes with the terminator. The result is cut to the 7 that
    // fit, and 1 reports the cut.
    EXPECT_EQ(strutl_concat(buf, sizeof buf, 3, buf, "x", "y"), 1);
    EXPECT_STREQ(buf, "abcdefx");
    EXPECT_EQ(strutl_concat(buf, sizeof buf, 2, "12", "34"), 0);
    EXPECT_STREQ(buf, "1234");
    // A count of zero is no error; it leaves an empty string.
    EXPECT_EQ(strutl_concat(buf, sizeof buf, 0), 0);
    EXPECT_STREQ(buf, "");
    // One byte has room for the terminator alone, so even a single character counts as cut.
    EXPECT_EQ(strutl_concat(buf, 1, 1, "x"), 1);
    EXPECT_STREQ(buf, "");
}

TEST(StrutlSvc, ConcatIntoHeapAndArea)
{
    char *s = strutl_concat_heap(3, "dir", "/", "leaf");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "dir/leaf");
    stg_free(s);
    s = strutl_concat_heap(0);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "");
    stg_free(s);
    const char *p = "p";
    // The count has an upper limit: 33 strings are refused with null, while the next call shows
    // that 32 still work.
    EXPECT_EQ(strutl_concat_heap(33, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p,
                                 p, p, p, p, p, p),
              nullptr);
    s = strutl_concat_heap(32, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p,
                           p, p, p);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(strlen(s), 32u);
    stg_free(s);

    stg_area_t area = stg_create_area(256);
    // A string taken from an area is not freed by itself; it goes when the area is deleted.
    EXPECT_STREQ(strutl_concat_area(area, 2, "a", "b"), "ab");
    stg_delete_area(&area);
}

TEST(StrutlSvc, EscapedLiterals)
{
    // The backslashes are doubled for the C++ compiler, so "\\x41" reaches the function as the
    // four characters \x41. The quoted field says that the text must carry its own double quotes.
    // The wanted value is a std::string because some results contain a zero byte, and those are
    // split as "\0" "1" so that the compiler does not read \01 as one character. Octal 377 is 255
    // and fits a byte, while 400 is 256 and is refused.
    struct {
        const char *lit;
        int quoted;
        int rc;
        std::string want;
    } cases[] = {
        {"\"a\\nb\"", 1, 0, "a\nb"},
        {"\\x41", 0, 0, "A"},
        {"\\x4", 0, 0, "\x04"},
        {"\\x4g", 0, 0, std::string("\x04g")},
        {"\\101", 0, 0, "A"},
        {"\\01", 0, 0, std::string("\0" "1", 2)},
        {"\\09", 0, 0, std::string("\0" "9", 2)},
        {"\\9", 0, 1, ""},
        {"\\18", 0, 1, ""},
        {"\\400", 0, 1, ""},
        {"\\377", 0, 0, "\xff"},
        {"\\xg", 0, 1, ""},
        {"\\q", 0, 1, ""},
        {"abc\\", 0, 1, ""},
        {"\\a\\b\\f\\r\\t\\v\\\\\\'\\?\\\"", 0, 0, "\a\b\f\r\t\v\\'?\""},
        {"\"ab\"\"cd\"", 1, 0, "abcd"},
        {"\"ab\" \"cd\"", 1, 1, ""},
        {"\"ab", 1, 1, ""},
        {"\"", 1, 1, ""},
        {"\"\"", 1, 0, ""},
        {"a\"b", 0, 1, ""},
        {"plain", 0, 0, "plain"},
    };
    for (const auto &c : cases) {
        char *out = nullptr;
        EXPECT_EQ(strutl_cstr_to_str(c.lit, c.quoted, &out), c.rc) << c.lit;
        if (c.rc == 0 && out != nullptr) {
            // Comparing with an explicit length looks past embedded zero bytes; the next check
            // then finds the terminator right behind them.
            EXPECT_EQ(std::string(out, c.want.size()), c.want) << c.lit;
            EXPECT_EQ(out[c.want.size()], '\0') << c.lit;
        }
        if (c.rc != 0) {
            // A failed conversion leaves the result null, so the stg_free below gets null for
            // those rows.
            EXPECT_EQ(out, nullptr) << c.lit;
        }
        stg_free(out);
    }
    char *out = nullptr;
    EXPECT_EQ(strutl_cstr_to_str(nullptr, 0, &out), 1);
}

class ExpandTest : public ::testing::Test {
protected:
    // The tests need fixed values for these names. "_" is cleared too because shells commonly set
    // it, which would spoil the "$_" row.
    void SetUp() override
    {
        setenv("HOME", "/h", 1);
        unsetenv("X");
        unsetenv("HOMEx");
        unsetenv("_");
    }
    // Copies the expansion into a std::string before freeing it, so callers own nothing. A null
    // result becomes "<NULL>", which keeps it apart from an empty expansion. The flag starts at
    // -1, so a call that never writes it fails the comparison with 0 or 1.
    static std::string expand(const char *s, int *found = nullptr)
    {
        int f = -1;
        char *r = strutl_expand_evs_status(s, &f);
        if (found != nullptr) *found = f;
        std::string out = r != nullptr ? r : "<NULL>";
        stg_free(r);
        return out;
    }
};

TEST_F(ExpandTest, OnePassTable)
{
    // A name without braces takes the longest run of name characters, so "$HOMEx" looks up HOMEx,
    // which is unset, and yields nothing. An unset variable still sets found to 1. A dollar with
    // no name after it stays in the text and does not count. A backslash removes the special
    // meaning of the dollar, a doubled one gives a single backslash and lets the dollar work, and
    // one at the end is kept.
    struct {
        const char *in;
        const char *out;
        int found;
    } cases[] = {
        {"a/$HOME/b", "a//h/b", 1},
        {"${HOME}x", "/hx", 1},
        {"$HOMEx", "", 1},
        {"$X", "", 1},
        {"$", "$", 0},
        {"a$ b", "a$ b", 0},
        {"$-x", "$-x", 0},
        {"\\$HOME", "$HOME", 0},
        {"\\\\$HOME", "\\/h", 1},
        {"${HOME", "/h", 1},
        {"${}", "", 1},
        {"end\\", "end\\", 0},
        {"$_", "", 1},
        {"plain text", "plain text", 0},
        {"", "", 0},
        {"${HOME}${HOME}", "/h/h", 1},
        {"$HOME.$HOME", "/h./h", 1},
    };
    for (const auto &c : cases) {
        int found = -1;
        EXPECT_EQ(expand(c.in, &found), c.out) << c.in;
        EXPECT_EQ(found, c.found) << c.in;
    }
    char *r = strutl_expand_evs("$HOME");
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, "/h");
    stg_free(r);
}

TEST_F(ExpandTest, ValuesAreNotRescannedInOnePass)
{
    setenv("A", "$B", 1);
    setenv("B", "done", 1);
    // The value of A is inserted as it is. Following the dollar inside it is the work of
    // strutl_expand_evs_iterate.
    EXPECT_EQ(expand("$A"), "$B");
}

TEST_F(ExpandTest, MultibyteNamesInAUtf8Locale)
{
    ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
    setenv("CAF\xc3\x89", "coffee", 1);
    // In UTF-8 the two bytes c3 89 form one letter, so they belong to the name and the exclamation
    // mark ends it.
    EXPECT_EQ(expand("$CAF\xc3\x89!"), "coffee!");
    setlocale(LC_ALL, "C");
    EXPECT_EQ(expand("$CAF\xc3\x89!"), "\xc3\x89!"); // the name stops at the first byte that is no letter
}

TEST_F(ExpandTest, IterationFollowsChainsAndStopsOnCycles)
{
    setenv("A", "$B", 1);
    setenv("B", "done", 1);
    // The passes give "<$B>", then "<done>", and a last one that finds nothing more to expand.
    char *r = strutl_expand_evs_iterate("<$A>", 0);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, "<done>");
    stg_free(r);

    // Three passes are needed: a depth of 2 allows exactly three.
    r = strutl_expand_evs_iterate("$A", 2);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, "done");
    stg_free(r);
    // Clearing errno before each failing call keeps an EINVAL left by an earlier one from
    // satisfying the check.
    errno = 0;
    // With a depth of 1 the second pass still replaces $B, so the text is not known to be settled
    // and the call fails instead of returning "done".
    EXPECT_EQ(strutl_expand_evs_iterate("$A", 1), nullptr);
    EXPECT_EQ(errno, EINVAL);

    // Each pass turns x$SELF into xx$SELF and so on, so the text never settles. A depth of 0 must
    // therefore still end the loop by itself.
    setenv("SELF", "x$SELF", 1);
    errno = 0;
    EXPECT_EQ(strutl_expand_evs_iterate("$SELF", 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(strutl_expand_evs_iterate("$SELF", 3), nullptr);
    EXPECT_EQ(errno, EINVAL);

    errno = 0;
    // A negative depth is refused even though "x" has nothing to expand.
    EXPECT_EQ(strutl_expand_evs_iterate("x", -1), nullptr);
    EXPECT_EQ(errno, EINVAL);

    // An escaped dollar stays literal only when its pass found nothing else.
    r = strutl_expand_evs_iterate("\\$HOME", 0);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, "$HOME");
    stg_free(r);
    // The first pass drops the backslash and also replaces $B, giving "$HOME/done". Because it
    // found a variable, another pass runs and now expands $HOME as well.
    r = strutl_expand_evs_iterate("\\$HOME/$B", 0);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, "/h/done");
    stg_free(r);
}

TEST(StrutlSvc, ReadWholeFiles)
{
    vlmtest::TempDir dir;
    const std::string missing = dir / "missing";
    auto [out, err] = capture([&] {
        // With the last argument set to 1, a missing file reads as an empty string that the caller
        // still has to free.
        char *r = strutl_read(STG_AREA_HEAP, missing.c_str(), 0, 0, 1);
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r, "");
        stg_free(r);
    });
    EXPECT_EQ(err, "");

    std::tie(out, err) = capture([&] { EXPECT_EQ(strutl_read(STG_AREA_HEAP, missing.c_str(), 0, 0, 0), nullptr); });
    EXPECT_NE(err.find("Unable to open " + missing + ": "), std::string::npos) << err;
    // The fourth argument silences the message only; the result is still null.
    std::tie(out, err) = capture([&] { EXPECT_EQ(strutl_read(STG_AREA_HEAP, missing.c_str(), 0, 1, 0), nullptr); });
    EXPECT_EQ(err, "");

    vlmtest::write_file(dir / "empty", "");
    // An existing empty file gives an empty string, so null is left to mean failure.
    char *r = strutl_read(STG_AREA_HEAP, (dir / "empty").c_str(), 0, 0, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, "");
    stg_free(r);

    vlmtest::write_file(dir / "lines", "one\ntwo\nno newline");
    stg_area_t area = stg_create_area(64);
    r = strutl_read(area, (dir / "lines").c_str(), 1, 0, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, "one\ntwo\nno newline");
    stg_delete_area(&area);

    // The text ends at the first zero byte of the file.
    vlmtest::write_file(dir / "nul", std::string("ab\0cd\nef\n", 9));
    r = strutl_read(STG_AREA_HEAP, (dir / "nul").c_str(), 0, 0, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, "ab");
    stg_free(r);
}

TEST(StrutlSvc, ReadLargeFileInOneGo)
{
    vlmtest::TempDir dir;
    std::string big;
    // Numbered lines make a lost, repeated or misplaced block show up in the comparison, which a
    // run of equal bytes would hide.
    for (int i = 0; big.size() < 3u * 1024 * 1024; i++) big += "line " + std::to_string(i) + "\n";
    vlmtest::write_file(dir / "big", big);
    char *r = strutl_read(STG_AREA_HEAP, (dir / "big").c_str(), 0, 0, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(strlen(r), big.size());
    EXPECT_EQ(std::string(r), big);
    stg_free(r);
}

TEST(StrutlSvc, ReadStreamGrowsOrCuts)
{
    vlmtest::TempDir dir;
    std::string text(20000, 'x');
    // A different last character shows that the end of the text really arrived.
    text[19999] = 'y';
    vlmtest::write_file(dir / "f", text);
    // The area is created with 1024 bytes, far less than the 20000 to be read, so reading has to
    // go beyond that size.
    for (stg_area_t area : {STG_AREA_HEAP, stg_create_area(1024)}) {
        FILE *fp = fopen((dir / "f").c_str(), "r");
        ASSERT_NE(fp, nullptr);
        int cut = -1;
        char *r = strutl_read_fp(area, 0, fp, 0, &cut);
        fclose(fp);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(cut, 0);
        EXPECT_EQ(std::string(r), text);
        // A heap string is freed alone, whereas the other one is released together with its area.
        if (area == STG_AREA_HEAP)
            stg_free(r);
        else
            stg_delete_area(&area);
    }
    FILE *fp = fopen((dir / "f").c_str(), "r");
    int cut = 0;
    // The limit counts the terminator: 101 bytes keep 100 characters. The 0 passed in the loop
    // above means no limit.
    char *r = strutl_read_fp(STG_AREA_HEAP, 101, fp, 0, &cut);
    fclose(fp);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(cut, 1);
    EXPECT_EQ(strlen(r), 100u);
    stg_free(r);
}

TEST(StrutlSvc, ReadRefusesAFileThatGrows)
{
    // A FIFO stats as size 0 but delivers more: the stream holds more than the stat said.
    vlmtest::TempDir dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for writing waits until a reader opens it, so the writer needs a thread of
    // its own.
    std::thread writer([&] {
        FILE *w = fopen(fifo.c_str(), "w");
        if (w != nullptr) {
            fputs("grown", w);
            fclose(w);
        }
    });
    // A start value that is not null proves that the call really returned null.
    char *r = reinterpret_cast<char *>(1);
    auto [out, err] = capture([&] {
        errno = 0;
        r = strutl_read(STG_AREA_HEAP, fifo.c_str(), 0, 0, 0);
        // The check sits inside the lambda because the flushing and descriptor calls in capture
        // could change errno afterwards.
        EXPECT_EQ(errno, EFBIG);
    });
    // Joining before the read would hang, as the writer would still be waiting for a reader.
    writer.join();
    EXPECT_EQ(r, nullptr);
    EXPECT_NE(err.find("File \"" + fifo + "\" changed size during read."), std::string::npos) << err;
}

TEST(StrutlSvc, WriteWholeFiles)
{
    vlmtest::TempDir dir;
    const std::string p = dir / "w";
    // The old text is longer than the new one, so any remainder left behind by the write would be
    // seen.
    vlmtest::write_file(p, "old content that is longer");
    EXPECT_EQ(strutl_write("new\n", p.c_str(), 0, 0), 0);
    EXPECT_EQ(vlmtest::read_file(p), "new\n");
    // Null text succeeds without touching the file; it does not empty it.
    EXPECT_EQ(strutl_write(nullptr, p.c_str(), 0, 0), 0);
    EXPECT_EQ(vlmtest::read_file(p), "new\n");
    const std::string bad = dir / "no/such/dir";
    auto [out, err] = capture([&] { EXPECT_EQ(strutl_write("x", bad.c_str(), 1, 0), 1); });
    EXPECT_NE(err.find("Unable to open " + bad), std::string::npos) << err;
    // On Linux /dev/full can be opened but fails each write for lack of space. Where it does not
    // exist, this part is skipped.
    if (access("/dev/full", W_OK) == 0) {
        std::tie(out, err) = capture([&] { EXPECT_EQ(strutl_write("x", "/dev/full", 0, 0), 1); });
        EXPECT_NE(err.find("Operation write, /dev/full: "), std::string::npos) << err;
    }
}

TEST(StrutlSvc, TokenizerKeepsItsPlacePerThread)
{
    char text[] = ",,a,b,";
    // Leading separators are skipped rather than giving empty tokens. The first call passes the
    // text, and later calls pass null to go on from the saved place.
    EXPECT_STREQ(strutl_tokenize(text, ","), "a");
    std::string other;
    // This thread tokenizes its own text between two calls of the main thread. If the saved place
    // were shared, the next call there would not return "b".
    std::thread t([&] {
        char mine[] = "x y";
        other = strutl_tokenize(mine, " ");
        other += strutl_tokenize(nullptr, " ");
    });
    t.join();
    EXPECT_EQ(other, "xy");
    EXPECT_STREQ(strutl_tokenize(nullptr, ","), "b");
    // The trailing comma yields no empty token, and asking again after the end keeps giving null.
    EXPECT_EQ(strutl_tokenize(nullptr, ","), nullptr);
    EXPECT_EQ(strutl_tokenize(nullptr, ","), nullptr);
    char empty[] = ",,,";
    EXPECT_EQ(strutl_tokenize(empty, ","), nullptr);
    // Each character of the separator string counts by itself, so a space and a tab both split the
    // text.
    char multi[] = "a b\tc";
    EXPECT_STREQ(strutl_tokenize(multi, " \t"), "a");
    EXPECT_STREQ(strutl_tokenize(nullptr, " \t"), "b");
    EXPECT_STREQ(strutl_tokenize(nullptr, " \t"), "c");
    EXPECT_EQ(strutl_tokenize(nullptr, " \t"), nullptr);
}

TEST(StrutlSvc, PathSeparatorTranslation)
{
    char dst[16] = "untouched";
    int changed = -1;
    EXPECT_EQ(strutl_xlate_pname_sep("a\\b/c", "\\/", '/', dst, sizeof dst, &changed), 0);
    EXPECT_STREQ(dst, "a/b/c");
    EXPECT_EQ(changed, 1);

    strcpy(dst, "untouched");
    // With nothing to replace, the destination is not written at all, so a caller must look at
    // changed before using it. A slash that is already the wanted separator does not count as a
    // change.
    EXPECT_EQ(strutl_xlate_pname_sep("a/b/c", "\\/", '/', dst, sizeof dst, &changed), 0);
    EXPECT_STREQ(dst, "untouched");
    EXPECT_EQ(changed, 0);

    // Nine characters cannot fit in 4 bytes, and the call reports this with 1.
    EXPECT_EQ(strutl_xlate_pname_sep("a\\bcdefgh", "\\/", '/', dst, 4, &changed), 1);
    EXPECT_EQ(strutl_xlate_pname_sep("a\\b", "\\/", '/', dst, 0, &changed), 1);

    char inplace[] = "x\\y\\z";
    // Source and destination may be the same buffer, since each separator is replaced by exactly
    // one character.
    EXPECT_EQ(strutl_xlate_pname_sep(inplace, "\\", '/', inplace, sizeof inplace, &changed), 0);
    EXPECT_STREQ(inplace, "x/y/z");
    EXPECT_EQ(changed, 1);
}

TEST(StrutlSvc, StringLists)
{
    list_t *l = list_create(STG_AREA_HEAP, 0);
    list_append(l, (void *)"alpha");
    list_append(l, (void *)"beta");
    EXPECT_EQ(strutl_str_in_list(l, "beta"), 1);
    EXPECT_EQ(strutl_str_in_list(l, "gamma"), 0);
    // A null list is treated as one without entries.
    EXPECT_EQ(strutl_str_in_list(nullptr, "beta"), 0);
    auto [out, err] = capture([&] { strutl_list_print(l); });
    // Each entry gets its own line, and one empty line closes the list. A null list prints not
    // even that line.
    EXPECT_EQ(out, "alpha\nbeta\n\n");
    std::tie(out, err) = capture([&] { strutl_list_trace_print(l); });
    EXPECT_EQ(err, "alpha\nbeta\n\n");
    std::tie(out, err) = capture([&] { strutl_list_print(nullptr); });
    EXPECT_EQ(out, "");
    list_destroy(l);
}

} // namespace
