// String primitives: stepping, search, editing, bounded copies, numbers,
// case and names, in a single-byte (C) and a multibyte (C.UTF-8) locale.
#include "lib/ks/mem/strutl.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <stdio.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/ks/mem/stg.h"
#include "tests/support/testutil.h"

namespace {

// "é" in UTF-8, and an invalid byte.
#define E_ACUTE "\xc3\xa9"
// The byte 0xff occurs nowhere in valid UTF-8. Keeping it in a literal of its own also stops a
// following letter such as "b" from being read as part of the hex escape.
#define BAD "\xff"

// Each test runs in its own process, so the locale can be set freely.
class StrutlLocale : public ::testing::TestWithParam<const char *> {
protected:
    // If the locale is not installed, the test stops here instead of comparing results against the
    // wrong expectations.
    void SetUp() override { ASSERT_NE(setlocale(LC_ALL, GetParam()), nullptr) << GetParam(); }
    bool utf8() const { return std::string(GetParam()) != "C"; }
};

// The suffixes are spelled out because googletest allows only letters, digits and underscores in
// test names, and "C.UTF-8" has a dot and a hyphen.
INSTANTIATE_TEST_SUITE_P(Locales, StrutlLocale, ::testing::Values("C", "C.UTF-8"),
                         [](const auto &info) { return std::string(info.param) == "C" ? "C" : "UTF8"; });

TEST_P(StrutlLocale, CharacterCountsFollowTheLocale)
{
    // The text is three bytes long: 61 c3 a9. UTF-8 joins the last two into one character, while
    // the C locale counts each byte.
    EXPECT_EQ(strutl_mb_strlen("a" E_ACUTE), utf8() ? 2 : 3);
    EXPECT_EQ(strutl_mb_strlen("a" BAD "b"), 3); // an invalid byte is one character
    EXPECT_EQ(strutl_mb_strlen(""), 0);
    // The result is 0 in the multibyte locale and 1 in the single-byte one.
    EXPECT_EQ(strutl_get_sys_char_type(), utf8() ? 0 : 1);
    EXPECT_EQ(strutl_mblen(E_ACUTE, 8), utf8() ? 2 : 1);
    EXPECT_EQ(strutl_mblen(BAD, 8), 1);
    EXPECT_EQ(strutl_mblen("", 8), 0);
}

TEST_P(StrutlLocale, NextCharacterAndTail)
{
    char *tail = nullptr;
    const char *s = E_ACUTE "x";
    EXPECT_STREQ(strutl_mb_char_from_str(s, &tail), utf8() ? E_ACUTE : "\xc3");
    EXPECT_EQ(tail, s + (utf8() ? 2 : 1));
    // For empty or null text the tail is not written, so a loop that steps by the tail must test
    // for the end itself.
    char *keep = (char *)"unchanged";
    tail = keep;
    EXPECT_STREQ(strutl_mb_char_from_str("", &tail), "");
    EXPECT_STREQ(strutl_mb_char_from_str(nullptr, &tail), "");
    EXPECT_EQ(tail, keep);
    if (utf8()) {
        // The result is the code point, U+00E9, and not the bytes c3 a9.
        EXPECT_EQ(strutl_wide_char_from_str(s, &tail), 0xe9);
        EXPECT_EQ(tail, s + 2);
    }
    EXPECT_EQ(strutl_wide_char_from_str("", &tail), 0);
}

TEST(Strutl, InvalidWideCharacterIsReported)
{
    ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
    char *tail = nullptr;
    const char *s = BAD "z";
    int v = -1;
    std::string err = vlmtest::stderr_of([&] { v = strutl_wide_char_from_str(s, &tail); });
    // The value 0 is also what an empty text gives, so the result alone does not tell the two
    // apart. The tail still moves on by one byte, which lets a caller step past the bad one.
    EXPECT_EQ(v, 0);
    EXPECT_EQ(tail, s + 1);
    EXPECT_NE(err.find("Invalid multibyte character: \xff"), std::string::npos) << err;
}

TEST(Strutl, WideConversionsRoundTripAndReport)
{
    ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
    stg_area_t area = stg_create_area(1024);
    // The three characters take one, two and three bytes in UTF-8, so each length is converted
    // there and back.
    wchar_t *ws = strutl_cvt_str_to_wide_str("a" E_ACUTE "\xe2\x82\xac", area);
    ASSERT_NE(ws, nullptr);
    EXPECT_EQ(strutl_wide_strlen(ws), 3);
    EXPECT_EQ(ws[1], 0xe9);
    EXPECT_EQ(ws[2], 0x20ac);
    EXPECT_STREQ(strutl_cvt_wide_str_to_str(ws, area), "a" E_ACUTE "\xe2\x82\xac");

    wchar_t *bad = nullptr;
    std::string err = vlmtest::stderr_of([&] { bad = strutl_cvt_str_to_wide_str("a" BAD, area); });
    ASSERT_NE(bad, nullptr);
    // A failed conversion gives an empty wide string, not null, and drops the "a" that was valid.
    // Null comes back only for the null input tested next.
    EXPECT_EQ(bad[0], 0);
    EXPECT_NE(err.find("Error converting string to wide char string: a"), std::string::npos) << err;

    err = vlmtest::stderr_of([&] { EXPECT_EQ(strutl_cvt_str_to_wide_str(nullptr, area), nullptr); });
    EXPECT_NE(err.find("The string to be converted is null."), std::string::npos) << err;

    // UTF-8 has no encoding for a surrogate, so the way back fails at the second character and the
    // valid first one is dropped too.
    const wchar_t unencodable[] = {0x41, 0xd800, 0}; // a lone surrogate
    char *back = nullptr;
    err = vlmtest::stderr_of([&] { back = strutl_cvt_wide_str_to_str(unencodable, area); });
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back, "");
    EXPECT_NE(err.find("Error converting wide char string to string."), std::string::npos) << err;
    stg_delete_area(&area);
}

TEST(StrutlDeath, RequiredArgumentsAreInvariants)
{
    // The call runs in a child process that has to die, and the second argument is a pattern
    // looked for in its error output. The patterns quote the failed conditions, so rewording a
    // condition means changing them here as well. Null text is accepted by this first function;
    // only the tail pointer is required.
    EXPECT_DEATH(strutl_mb_char_from_str("a", nullptr), "s_tail != NULL");
    EXPECT_DEATH(strutl_mb_strlen(nullptr), "s != NULL");
    EXPECT_DEATH(strutl_wide_strlen(nullptr), "ws != NULL");
    EXPECT_DEATH(strutl_cvt_str_to_wide_str("a", STG_AREA_NULL), "area != STG_AREA_NULL");
}

TEST_P(StrutlLocale, CharacterClasses)
{
    // The classes are bits joined with |, and a character that is asked for several of them here
    // belongs to all of them. An invalid byte is in no printable class but still has length 1,
    // like the other rows.
    struct {
        const char *s;
        int classes;
        int want;
    } cases[] = {
        {"A", STRUTL_CHAR_ALPHA | STRUTL_CHAR_UPPER | STRUTL_CHAR_ALNUM | STRUTL_CHAR_XDIGIT, 1},
        {"a", STRUTL_CHAR_UPPER, 0},
        {"7", STRUTL_CHAR_DIGIT | STRUTL_CHAR_GRAPH, 1},
        {" ", STRUTL_CHAR_SPACE | STRUTL_CHAR_PRINT, 1},
        {" ", STRUTL_CHAR_GRAPH, 0},
        {"-", STRUTL_CHAR_PUNCT, 1},
        {"\t", STRUTL_CHAR_PRINT, 0},
        {BAD, STRUTL_CHAR_PRINT, 0},
    };
    for (const auto &c : cases) {
        int len = -1;
        EXPECT_EQ(strutl_test_char(c.s, 8, c.classes, &len), c.want) << c.s;
        EXPECT_EQ(len, 1);
    }
    int len = 0;
    // Read as one character, é is a lower-case letter of two bytes. In the C locale its first byte
    // alone is tested and is no letter.
    EXPECT_EQ(strutl_test_char(E_ACUTE, 8, STRUTL_CHAR_ALPHA | STRUTL_CHAR_LOWER, &len), utf8() ? 1 : 0);
    EXPECT_EQ(len, utf8() ? 2 : 1);
}

TEST_P(StrutlLocale, FindCharacterAndSets)
{
    int pos = -1, setpos = -1;
    // The search starts at offset 2, so the slash at 1 is passed over.
    EXPECT_EQ(strutl_find_char("a/b/c", 2, '/', &pos), 1);
    EXPECT_EQ(pos, 3);
    EXPECT_EQ(strutl_find_char("abc", 0, '/', &pos), 0);
    EXPECT_EQ(pos, 3); // the terminating NUL

    // 0xA9 is the second byte of é: a byte within a character never matches
    // in a multibyte locale.
    EXPECT_EQ(strutl_find_char("x" E_ACUTE, 0, '\xa9', &pos), utf8() ? 0 : 1);
    if (!utf8()) {
        EXPECT_EQ(pos, 2);
    }

    // The first hit in the text wins, whatever the order of the set: the backslash at 2 comes
    // before the slash at 4. The last output is the byte offset of the match within the set.
    EXPECT_EQ(strutl_find_char_from("ab\\c/d", 0, "/\\", &pos, &setpos), 1);
    EXPECT_EQ(pos, 2);
    EXPECT_EQ(setpos, 1);
    EXPECT_EQ(strutl_find_char_from("x" E_ACUTE "y", 0, "y" E_ACUTE, &pos, &setpos), 1);
    EXPECT_EQ(pos, 1);
    EXPECT_EQ(setpos, 1);
    EXPECT_EQ(strutl_find_char_from("abc", 1, "xyz", &pos, &setpos), 0);
    EXPECT_EQ(pos, 3);

    // Returns a pointer to the last character that is in the set, here the backslash behind the
    // slash.
    char *r = strutl_strrpbrk("a/b\\c", "/\\");
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, "\\c");
    EXPECT_EQ(strutl_strrpbrk("abc", "/"), nullptr);
}

TEST_P(StrutlLocale, FindSubstrings)
{
    int pos = -1;
    EXPECT_EQ(strutl_find_str("abcabc", 1, "abc", &pos), 1);
    EXPECT_EQ(pos, 3);
    EXPECT_EQ(strutl_find_str("abc", 0, "x", &pos), 0);
    EXPECT_EQ(pos, 3);
    // An empty search text matches at the start offset, but not when that offset is already the
    // end of the string, as the call with 3 shows.
    EXPECT_EQ(strutl_find_str("abc", 1, "", &pos), 1);
    EXPECT_EQ(pos, 1);
    EXPECT_EQ(strutl_find_str("abc", 3, "", &pos), 0);
    // A match must begin at a character boundary.
    EXPECT_EQ(strutl_find_str(E_ACUTE "\xa9x", 0, "\xa9", &pos), 1);
    EXPECT_EQ(pos, utf8() ? 2 : 1);
    // The range limits where a match may begin, not where it ends. "ca" begins at 2 and runs over
    // the end at 3, which is allowed, while "abc" at 3 begins outside. An end of 0 means no limit.
    EXPECT_EQ(strutl_find_str_range("abcabc", 0, 3, "ca", &pos), 1);
    EXPECT_EQ(pos, 2);
    EXPECT_EQ(strutl_find_str_range("abcabc", 1, 3, "abc", &pos), 0);
    EXPECT_EQ(strutl_find_str_range("abcabc", 1, 0, "abc", &pos), 1);
    EXPECT_EQ(pos, 3);
}

TEST_P(StrutlLocale, LastCharacters)
{
    int pos = -1;
    EXPECT_EQ(strutl_find_last_char("abc", 0, -1, &pos), 1);
    EXPECT_EQ(pos, 2);
    // The third argument is the last offset that may be used, itself included, and -1 means up to
    // the end of the string. A start of 2 with an end of 1 is therefore an empty range.
    EXPECT_EQ(strutl_find_last_char("abc", 1, 1, &pos), 1);
    EXPECT_EQ(pos, 1);
    EXPECT_EQ(strutl_find_last_char("abc", 2, 1, &pos), 0);
    EXPECT_EQ(pos, 0);
    EXPECT_EQ(strutl_find_last_char("", 0, -1, &pos), 0);
    EXPECT_EQ(strutl_find_last_char("a" E_ACUTE, 0, -1, &pos), 1);
    EXPECT_EQ(pos, utf8() ? 1 : 2);

    EXPECT_EQ(strutl_match_last_char("a/", '/'), 1);
    EXPECT_EQ(strutl_match_last_char("", '/'), 0);
    // The comparison is with the first byte of the last character, which is c3 when é is read
    // whole and a9 when it is read as two.
    EXPECT_EQ(strutl_match_last_char("a" E_ACUTE, '\xc3'), utf8() ? 1 : 0);

    pos = 77;
    // The offset itself is left out of the search, so passing a found position back in moves on to
    // the next match on the left: 5 gives 3, then 3 gives 1.
    EXPECT_EQ(strutl_right_char("a/b/c", 5, '/', &pos), 1);
    EXPECT_EQ(pos, 3);
    EXPECT_EQ(strutl_right_char("a/b/c", 3, '/', &pos), 1);
    EXPECT_EQ(pos, 1);
    pos = 77;
    EXPECT_EQ(strutl_right_char("abc", 3, '/', &pos), 0);
    EXPECT_EQ(pos, 77); // not written when not found
}

TEST_P(StrutlLocale, DelimitersPrefixesAndWhitespace)
{
    int pos = -1;
    // The search begins just behind the opening bracket at 1. The inner pair at 3 and 5 is counted
    // and skipped, so the partner is at 7 and the stray bracket at 9 is not reached.
    EXPECT_EQ(strutl_find_end_delim("a(b(c)d)e)", 2, '(', ')', &pos), 1);
    EXPECT_EQ(pos, 7);
    EXPECT_EQ(strutl_find_end_delim("(x", 1, '(', ')', &pos), 0);

    int len = -1;
    // As with strcmp, 0 means equal. The length tells how much both strings share even when they
    // differ.
    EXPECT_EQ(strutl_match_prefix("abc", "abc", &len), 0);
    EXPECT_EQ(len, 3);
    EXPECT_EQ(strutl_match_prefix("ab" E_ACUTE, "ab\xc3\xa8", &len), 1);
    EXPECT_EQ(len, utf8() ? 2 : 3); // only whole characters count

    // A run of blanks equals any other run, and blanks at either end do not count. Whether there
    // is a gap at all still matters, so "ab" and "a b" differ.
    EXPECT_EQ(strutl_cmp_ignore_whitespace("  a  b ", "a\tb"), 0);
    EXPECT_EQ(strutl_cmp_ignore_whitespace("ab", "a b"), 1);
    EXPECT_EQ(strutl_cmp_ignore_whitespace("a b", "a  b  c"), 1);
    EXPECT_EQ(strutl_cmp_ignore_whitespace(" ", ""), 0);
}

// Stripping removes spaces and tabs but leaves line feeds, as the last row shows. Each row is
// copied into an array first because the functions change the text where it lies.
TEST_P(StrutlLocale, EditingInPlace)
{
    struct {
        const char *in;
        int lead, trail;
        const char *out;
    } strip[] = {
        {" \t a b \t", 1, 1, "a b"}, {"  a ", 1, 0, "a "}, {"  a ", 0, 1, "  a"},
        {" \t ", 1, 0, ""},          {" \t ", 0, 1, ""},   {"\na\n", 1, 1, "\na\n"},
    };
    for (const auto &c : strip) {
        char buf[32];
        strcpy(buf, c.in);
        strutl_strip_whitespace(buf, c.lead, c.trail);
        EXPECT_STREQ(buf, c.out) << "'" << c.in << "'";
    }

    char buf[16] = "abcdef";
    // Moves the tail at offset 2, with its terminator, three places to the right. The caller must
    // provide the room: the tail then ends at byte 9 of 16. The old and new places overlap in both
    // directions.
    strutl_slide_tail(buf, 2, 3);
    EXPECT_STREQ(buf + 5, "cdef");
    strutl_slide_tail(buf, 5, -3);
    EXPECT_STREQ(buf, "abcdef");

    char p[16] = "xxxxxxxxxx";
    // The text is written directly before offset 5 without a terminator, and its new start, 5 - 2
    // = 3, is returned.
    EXPECT_EQ(strutl_prepend(p, 5, "ab"), 3);
    EXPECT_STREQ(p, "xxxabxxxxx");
    // A negative result, here 1 - 3 = -2, tells how many bytes were lacking in front, and nothing
    // has been written.
    EXPECT_EQ(strutl_prepend(p, 1, "abc"), -2);
    EXPECT_STREQ(p, "xxxabxxxxx");
    EXPECT_EQ(strutl_prepend(p, 4, ""), 4);
}

// Character starts found by calling mblen at every character, with no fast path.
std::vector<int> reference_starts(const std::string &s)
{
    std::vector<int> starts;
    for (size_t i = 0; i < s.size();) {
        starts.push_back((int)i);
        // mblen returns -1 for an invalid or cut-off sequence. Such a byte counts as one
        // character, the same rule the library functions are held to.
        int n = mblen(s.c_str() + i, MB_CUR_MAX);
        i += n > 0 ? (size_t)n : 1;
    }
    return starts;
}

TEST_P(StrutlLocale, FastPathAgreesWithPlainStepping)
{
    // Neighbouring pieces can join into something new: the cut-off e2 82 followed by the stray a9
    // is a valid character, U+20A9. The random strings thus cover good, broken and accidentally
    // good sequences.
    const char *pieces[] = {"a", "/", "\\", E_ACUTE, BAD, "\xa9", "\xe2\x82\xac", "\xe2\x82", "z"};
    // The fixed seed gives the same strings in each run, so a failure can be repeated. Between 0
    // and 11 pieces are joined, which includes the empty string.
    std::mt19937 rng(113);
    for (int round = 0; round < 400; round++) {
        std::string s;
        for (int k = (int)(rng() % 12); k > 0; k--) s += pieces[rng() % 9];
        const std::vector<int> starts = reference_starts(s);
        ASSERT_EQ(strutl_mb_strlen(s.c_str()), (int)starts.size()) << s;
        // The bytes a9, c3 and e2 are searched for on purpose. They may match only where a
        // character starts, which is what the loop over the starts works out.
        for (char c : {'/', '\\', '\xa9', '\xc3', '\xe2', 'z'}) {
            int want = -1, wantlast = -1;
            for (int st : starts) {
                if (s[st] == c && want < 0) want = st;
                if (s[st] == c) wantlast = st;
            }
            int pos = -1;
            EXPECT_EQ(strutl_find_char(s.c_str(), 0, c, &pos), want >= 0 ? 1 : 0) << s;
            EXPECT_EQ(pos, want >= 0 ? want : (int)s.size()) << s;
            pos = -1;
            EXPECT_EQ(strutl_right_char(s.c_str(), (int)s.size(), c, &pos), wantlast >= 0 ? 1 : 0) << s;
            // The position is compared only after a hit, because strutl_right_char leaves it
            // unwritten otherwise.
            if (wantlast >= 0) {
                EXPECT_EQ(pos, wantlast) << s;
            }
            EXPECT_EQ(strutl_match_last_char(s.c_str(), c), !starts.empty() && s[starts.back()] == c ? 1 : 0) << s;
        }
        int pos = -1;
        EXPECT_EQ(strutl_find_last_char(s.c_str(), 0, -1, &pos), starts.empty() ? 0 : 1);
        EXPECT_EQ(pos, starts.empty() ? 0 : starts.back()) << s;
    }
}

TEST(Strutl, ReplaceSubstrings)
{
    char buf[16] = "0123456789";
    // Taking 1 of 10 characters away and adding 6 leaves 15, plus the terminator. A size of 15 is
    // refused with the buffer unchanged, and 16 is just enough.
    std::string err = vlmtest::stderr_of([&] { EXPECT_EQ(strutl_replace_substr(buf, 2, 15, 1, "ABCDEF"), 1); });
    EXPECT_STREQ(buf, "0123456789"); // 16 bytes would be needed
    EXPECT_NE(err.find("Supplied buffer too small."), std::string::npos) << err;
    EXPECT_EQ(strutl_replace_substr(buf, 2, 16, 1, "ABCDEF"), 0);
    EXPECT_STREQ(buf, "01ABCDEF3456789");
    // An empty replacement deletes: the six characters ABCDEF go and the tail closes up.
    EXPECT_EQ(strutl_replace_substr(buf, 2, 16, 6, ""), 0);
    EXPECT_STREQ(buf, "013456789");

    char s[16] = "a-b-c";
    // Only the first match is replaced, so the second hyphen stays.
    EXPECT_EQ(strutl_find_replace_substr(s, sizeof s, "-", "::"), 1);
    EXPECT_STREQ(s, "a::b-c");
    EXPECT_EQ(strutl_find_replace_substr(s, sizeof s, "x", "y"), 0);
    // An empty search text matches at the start, so the replacement is put in front. In an empty
    // string it finds nothing, and the result is 0.
    EXPECT_EQ(strutl_find_replace_substr(s, sizeof s, "", "<"), 1);
    EXPECT_STREQ(s, "<a::b-c");
    char e[4] = "";
    EXPECT_EQ(strutl_find_replace_substr(e, sizeof e, "", "<"), 0);
    // The result would need 13 bytes of the 8 allowed. The return value 0 is the same as for no
    // match; only the message on standard error tells them apart.
    vlmtest::stderr_of([&] { EXPECT_EQ(strutl_find_replace_substr(s, 8, "b", "LONGER"), 0); });
    EXPECT_STREQ(s, "<a::b-c");
}

TEST_P(StrutlLocale, BoundedCopies)
{
    char buf[8];
    // The size includes the terminator, and 1 reports that the text was cut.
    EXPECT_EQ(strutl_cpy_buf(buf, "abcd", 4), 1);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(strutl_cpy_buf(buf, "abc", 4), 0);
    EXPECT_STREQ(buf, "abc");
    buf[0] = 'Q';
    // With a size of 0 not even a terminator may be written, which the Q left in place proves.
    EXPECT_EQ(strutl_cpy_buf(buf, "abc", 0), 1);
    EXPECT_EQ(buf[0], 'Q');

    // The length rules here and not the terminator, so the zero byte in the middle is copied like
    // the rest and a terminator is added after the fifth byte.
    EXPECT_EQ(strutl_ncpy_buf(buf, "ab\0cd", 5, 8), 0);
    EXPECT_EQ(memcmp(buf, "ab\0cd\0", 6), 0);
    EXPECT_EQ(strutl_ncpy_buf(buf, "abcdefghij", 9, 4), 1);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(strutl_ncpy_buf(buf, "abc", 2, 0), 1);
    // Unlike strncpy, this ends the copy with a terminator, so the target needs one byte more than
    // the count.
    EXPECT_STREQ(strutl_ncpy(buf, "abcdef", 3), "abc");

    char *rest = nullptr;
    const char *src = "key=value";
    // Copying stops at the first character from the set, and the rest pointer is left on that
    // delimiter, not behind it. When the size ends the copy, the rest begins with the first
    // character that was not copied.
    EXPECT_EQ(strutl_ccpy_buf(buf, src, sizeof buf, "=", &rest), 0);
    EXPECT_STREQ(buf, "key");
    EXPECT_EQ(rest, src + 3);
    EXPECT_EQ(strutl_ccpy_buf(buf, "abcdefghij", 4, ":;,", &rest), 1);
    EXPECT_STREQ(buf, "abc");
    EXPECT_STREQ(rest, "defghij");
    EXPECT_EQ(strutl_ccpy_buf(buf, "ab", 3, "", &rest), 0);
    EXPECT_STREQ(buf, "ab");
    // A character that does not fit whole is not split.
    EXPECT_EQ(strutl_ccpy_buf(buf, "ab" E_ACUTE, 4, ":", &rest), 1);
    EXPECT_STREQ(buf, utf8() ? "ab" : "ab\xc3");

    char area[16];
    char *cur = area;
    EXPECT_EQ(strutl_cpy_and_advance(&cur, "abc", 3), area);
    // The cursor moves by the count and not by the text length. "de" with a count of 3 brings its
    // terminator along and takes the cursor from 3 to 6.
    EXPECT_EQ(strutl_cpy_and_advance(&cur, "de", 3), area + 3);
    EXPECT_EQ(cur, area + 6);
    EXPECT_STREQ(area, "abcde");
}

TEST(Strutl, NumberParsing)
{
    // Parsing succeeds only if the whole string is a number. Trailing text fails but still stores
    // what was read, 12 for "12x", whereas overflow stores 0. Base 0 takes the base from the
    // prefix, so 0x1f is 31. The value starts at 99 to show that it is written on failure too.
    struct {
        const char *s;
        int base;
        int rc;
        long v;
    } longs[] = {
        {"12x", 10, 1, 12}, {"", 10, 1, 0}, {"0", 10, 0, 0}, {"-42", 10, 0, -42}, {"0x1f", 0, 0, 31},
        {"zz", 10, 1, 0},   {"99999999999999999999", 10, 1, 0},
    };
    for (const auto &c : longs) {
        long v = 99;
        EXPECT_EQ(strutl_strtol(c.s, c.base, &v), c.rc) << c.s;
        EXPECT_EQ(v, c.v) << c.s;
    }
    unsigned long u = 9;
    EXPECT_EQ(strutl_strtoul("4294967296", 10, &u), 0);
    EXPECT_EQ(u, 4294967296ul);
    double d = 1;
    EXPECT_EQ(strutl_strtod("2.5", &d), 0);
    EXPECT_EQ(d, 2.5);
    EXPECT_EQ(strutl_strtod("2.5s", &d), 1);
    EXPECT_EQ(d, 2.5);

    char *end = nullptr;
    long v = 0;
    const char *s = "17 apples";
    // The extended forms accept text behind the number and return where it begins; they fail only
    // when there is no number at all.
    EXPECT_EQ(strutl_strtol_extended(s, 10, &v, &end), 0);
    EXPECT_EQ(v, 17);
    EXPECT_EQ(end, s + 2);
    EXPECT_EQ(strutl_strtol_extended("apples", 10, &v, &end), 1);
    EXPECT_EQ(strutl_strtod_extended("1e3x", &d, &end), 0);
    EXPECT_EQ(d, 1000.0);
    EXPECT_EQ(strutl_strtoul_extended("7z", 10, &u, &end), 0);
    EXPECT_EQ(u, 7u);

    // The arguments after the text are the default, the minimum and the maximum. A number out of
    // range is moved to the nearer limit, while null or text that is not wholly a number gives the
    // default: "5x" yields 7, not 5.
    EXPECT_EQ(strutl_process_long_param("50", 5, 1, 100), 50);
    EXPECT_EQ(strutl_process_long_param("500", 5, 1, 100), 100);
    EXPECT_EQ(strutl_process_long_param("-3", 5, 1, 100), 1);
    EXPECT_EQ(strutl_process_long_param("5x", 7, 1, 100), 7);
    EXPECT_EQ(strutl_process_long_param(nullptr, 7, 1, 100), 7);
}

TEST(Strutl, SizesWithUnits)
{
    // With kilo set the result is in units of 1024 bytes, so "2M" is 2 * 1024 = 2048 and a bare
    // "100" bytes is rounded up to 1. Otherwise it is in bytes: "1.5k" is 1536. There "2G", which
    // is 2147483648 and one more than a signed 32-bit number can hold, is refused. A failure
    // stores 0. Only one unit letter is taken, in either case, and "nan" is refused although
    // strtod would read it.
    struct {
        const char *s;
        int kilo; // 1: strutl_kstr_to_long, 0: strutl_kstr_or_str_to_long
        int rc;
        long v;
    } cases[] = {
        {"2M", 1, 0, 2048},  {"100", 1, 0, 1},        {"1g", 1, 0, 1048576}, {"3k", 1, 0, 3},
        {"2048", 1, 0, 2},   {"1.5k", 0, 0, 1536},    {"1M", 0, 0, 1048576}, {"2G", 0, 1, 0},
        {"1G", 0, 0, 1073741824}, {"10", 0, 0, 10},   {"2MB", 1, 1, 0},      {"2X", 1, 1, 0},
        {"", 1, 1, 0},       {"M", 1, 1, 0},          {"0", 0, 0, 0},        {"nan", 0, 1, 0},
        {"0.1", 0, 0, 1},
    };
    for (const auto &c : cases) {
        long v = 99;
        int rc = c.kilo ? strutl_kstr_to_long(c.s, &v) : strutl_kstr_or_str_to_long(c.s, &v);
        EXPECT_EQ(rc, c.rc) << c.s;
        EXPECT_EQ(v, c.v) << c.s;
    }
}

TEST(Strutl, UnsignedText)
{
    // A width of -1 gives as many digits as the number needs. Other widths pad with zeros or keep
    // only the lowest digits, so 300 with a width of 2 becomes "00". The width is held to 32
    // digits, enough for the largest value in base 2.
    struct {
        uint32_t v;
        int base, width;
        const char *want;
    } cases[] = {
        {255, 16, -1, "ff"}, {255, 16, 4, "00ff"}, {0, 10, -1, "0"},   {300, 10, 2, "00"},
        {300, 10, 0, ""},    {7, 2, -1, "111"},    {35, 36, 2, "0z"}, {4294967295u, 2, -1, "11111111111111111111111111111111"},
        {5, 10, 40, "00000000000000000000000000000005"},
    };
    for (const auto &c : cases) {
        const char *r = strutl_u32tostr(c.v, c.base, c.width);
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r, c.want) << c.v << " base " << c.base << " width " << c.width;
    }
    // Bases 1 and 37 lie just outside what the digits 0 to 9 and a to z can express.
    EXPECT_EQ(strutl_u32tostr(5, 1, -1), nullptr);
    EXPECT_EQ(strutl_u32tostr(5, 37, -1), nullptr);
}

TEST(Strutl, UnsignedTextIsPerThread)
{
    const char *mine = strutl_u32tostr(1234, 10, -1);
    std::string theirs;
    // The text is copied into a std::string while the thread is still running, since its buffer
    // belongs to that thread. The pointer held by the main thread must still read 1234 afterwards.
    std::thread t([&] { theirs = strutl_u32tostr(99, 16, -1); });
    t.join();
    EXPECT_STREQ(mine, "1234");
    EXPECT_EQ(theirs, "63");
}

TEST_P(StrutlLocale, CaseConversion)
{
    char out[16];
    EXPECT_EQ(strutl_cvt_case_char("a", 1, 1, out), 1);
    EXPECT_EQ(out[0], 'A');
    // The second argument is the number of bytes available, so with 0 there is nothing to convert.
    // The return value is the number of bytes written.
    EXPECT_EQ(strutl_cvt_case_char("a", 0, 1, out), 0);
    int n = strutl_cvt_case_char(E_ACUTE, 2, 1, out);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(std::string(out, 2), utf8() ? "\xc3\x89" : E_ACUTE);

    // Here 1 means that everything fitted and 0 that the text was cut, the reverse of
    // strutl_cpy_buf. The invalid byte is passed through unchanged and the letters after it are
    // still converted.
    EXPECT_EQ(strutl_cvt_case_string("Ab" E_ACUTE BAD "z", 1, sizeof out, out), 1);
    EXPECT_STREQ(out, utf8() ? "AB\xc3\x89" BAD "Z" : "AB" E_ACUTE BAD "Z");
    EXPECT_EQ(strutl_cvt_case_string("ABCDEF", 0, 4, out), 0);
    EXPECT_STREQ(out, "abc");
    // Three bytes are free for text. In UTF-8 the é would need two after "ab", so it is left out
    // whole.
    EXPECT_EQ(strutl_cvt_case_string("ab" E_ACUTE, 1, 4, out), 0);
    EXPECT_STREQ(out, utf8() ? "AB" : "AB\xc3");

    EXPECT_EQ(strutl_stricoll("-Version", "-VERSION"), 0);
    // By plain byte values "a" comes after "A", so this result holds only because case is ignored
    // and c is compared with d.
    EXPECT_LT(strutl_stricoll("abc", "ABD"), 0);
    EXPECT_GT(strutl_stricoll("b", "A"), 0);
}

TEST_P(StrutlLocale, NameChecks)
{
    // The second field lists characters that may not begin the name, and this overrides the third,
    // which lists special characters that are allowed. Without that list a hyphen, blank or
    // invalid byte makes the name bad. Empty and null names are bad as well.
    struct {
        const char *name, *first, *allowed;
        int want;
    } cases[] = {
        {"a-b", nullptr, nullptr, 0}, {"a-b", nullptr, "-", 1}, {"-ab", "-", "-", 0}, {"ab", "-", nullptr, 1},
        {"", nullptr, nullptr, 0},    {"a b", nullptr, "-", 0}, {"a\tb", nullptr, "\t", 1},
        {"a" BAD, nullptr, nullptr, 0},
    };
    for (const auto &c : cases) EXPECT_EQ(strutl_is_ok_name(c.name, c.first, c.allowed), c.want) << c.name;
    EXPECT_EQ(strutl_is_ok_name(nullptr, nullptr, nullptr), 0);
    // A letter outside ASCII is not special where the locale can read it.
    EXPECT_EQ(strutl_is_ok_name("caf" E_ACUTE, nullptr, nullptr), utf8() ? 1 : 0);
}

TEST(Strutl, ShiftJisToEuc)
{
    unsigned char a = 0, b = 0;
    // The result holds both bytes, the lead byte in the high half. Each Shift-JIS lead byte covers
    // two EUC rows, and a trail byte of 0x9f or more selects the second: 0x82 gives (0x82 - 0x81)
    // * 2 + 1 = 3, so a1 + 3 = a4, and a0 - 9f = 1 gives a2.
    EXPECT_EQ(strutl_cvt_sjis_to_euc(0x82, 0xa0, &a, &b), 0xa4a2);
    EXPECT_EQ(a, 0xa4);
    EXPECT_EQ(b, 0xa2);
    // Both output pointers may be null when only the combined value is wanted.
    EXPECT_EQ(strutl_cvt_sjis_to_euc(0x88, 0x9f, nullptr, nullptr), 0xb0a1); // first kanji
    EXPECT_EQ(strutl_cvt_sjis_to_euc(0x81, 0x40, nullptr, nullptr), 0xa1a1); // ideographic space
    EXPECT_EQ(strutl_cvt_sjis_to_euc(0xe0, 0x40, nullptr, nullptr), 0xdfa1); // second lead range
    EXPECT_EQ(strutl_cvt_sjis_to_euc(0x81, 0x80, nullptr, nullptr), 0xa1e0); // column skips 0x7f
}

} // namespace

TEST(Strutl, EscapeCtlKeepsTextOnOneLine)
{
    char buf[64];
    // A control byte becomes four characters, a backslash, an x and two hex digits, and bytes 7f
    // and ff are treated alike. A backslash in the text is doubled so that it cannot be mistaken
    // for the start of an escape. "ab" and one escape make 6 characters, so they need a size of 7.
    const struct {
        const char *in;
        size_t size;
        const char *out;
    } cases[] = {
        {"plain text-1.2", sizeof buf, "plain text-1.2"},
        {"a\nb\rc\x1b[31m", sizeof buf, "a\\x0ab\\x0dc\\x1b[31m"},
        {"back\\slash \x7f\xff", sizeof buf, "back\\\\slash \\x7f\\xff"},
        {"ab\ncd", 6, "ab"},   // the escape does not fit whole: cut before it
        {"ab\ncd", 7, "ab\\x0a"},
        {"", 1, ""},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(c.out, strutl_escape_ctl(buf, c.in, c.size)) << c.in;
        // The terminator must lie within the size passed in, which may be smaller than the array.
        EXPECT_LT(strlen(buf), c.size);
    }
}

#undef BAD
#undef E_ACUTE
