// Message text helpers under C.UTF-8 with wide, narrow, combining and
// undecodable characters and in the C locale, and the tagged message form
// byte for byte.
#include "lib/ks/msg/imsg_text.h"

#include <locale.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/ks/msg/clp.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/msg/imsg_list.h"
#include "tests/support/testutil.h"

namespace {

// "日" is three bytes and two columns, "é" two bytes and one column, a
// combining acute accent two bytes and no column.
const std::string WIDE = "\xe6\x97\xa5";
const std::string E_ACUTE = "\xc3\xa9";
const std::string COMBINING = "\xcc\x81";

class ImsgTextUtf8 : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr); }
    void TearDown() override { setlocale(LC_ALL, "C"); }
};

TEST_F(ImsgTextUtf8, WidthAndCount)
{
    struct {
        std::string s;
        int width, count;
    } cases[] = {
        {"", 0, 0},
        {"abc", 3, 3},
        {WIDE + WIDE, 4, 2},
        {"a" + E_ACUTE + "b", 3, 3},
        {"e" + COMBINING, 1, 2},
        {"\xff" "a", 2, 2},      // an undecodable byte: one column per byte
        {"a\tb", 3, 3},          // a control character counts by its bytes
    };
    for (const auto &c : cases) {
        EXPECT_EQ(imsg_strwidth(c.s.c_str()), c.width) << c.s;
        EXPECT_EQ(imsg_charcount(c.s.c_str()), c.count) << c.s;
    }
    EXPECT_EQ(imsg_disp_width(WIDE.c_str(), 3), 2);
    EXPECT_EQ(imsg_disp_width(WIDE.c_str(), 2), 2); // incomplete: its bytes
    EXPECT_EQ(imsg_disp_width(WIDE.c_str(), 0), 0);
    EXPECT_EQ(imsg_disp_width("", 1), 0);
}

TEST_F(ImsgTextUtf8, TruncateNeverSplitsACharacter)
{
    struct {
        std::string s;
        int n, result;
        std::string after;
    } cases[] = {
        {"0123456789", 10, 0, "0123456789"},
        {"0123456789", 4, 1, "0123"},
        {WIDE + WIDE + WIDE, 4, 1, WIDE},      // 3-byte characters: 3 bytes kept
        {WIDE + WIDE + WIDE, 6, 1, WIDE + WIDE},
        {WIDE + WIDE, 2, 1, ""},
        {"a" + E_ACUTE, 2, 1, "a"},
    };
    for (const auto &c : cases) {
        std::vector<char> buf(c.s.begin(), c.s.end());
        buf.push_back('\0');
        EXPECT_EQ(imsg_truncate(buf.data(), c.n), c.result) << c.s << " to " << c.n;
        EXPECT_EQ(std::string(buf.data()), c.after) << c.s << " to " << c.n;
    }
    EXPECT_EQ(imsg_truncate(nullptr, 3), 0);
}

struct Fitted {
    int rc;
    std::string text;
    int width;
};

Fitted fit(const std::string &s, int min, int max, int keep_tail, int pad_left, int size = 64)
{
    std::vector<char> buf((size_t)size + 1, '#');
    int width = -1;
    const int rc = imsg_make_width(s.c_str(), min, max, keep_tail, pad_left, size, buf.data(), &width);
    return {rc, rc ? std::string(buf.data()) : std::string(buf.data(), (size_t)size), width};
}

TEST_F(ImsgTextUtf8, MakeWidthCutsByColumnsAndPads)
{
    struct {
        std::string s;
        int min, max, keep_tail, pad_left, size;
        int rc;
        std::string text;
        int width;
    } cases[] = {
        {"abcdef", 6, 4, 1, 1, 64, 1, "  cdef", 6},
        {"abcdef", 8, 4, 0, 0, 64, 1, "abcd    ", 8},
        {"abcdef", 8, 4, 0, 0, 9, 1, "abcd    ", 8},
        {"abcdef", 8, 4, 0, 0, 8, 0, "########", -1}, // no room for the NUL: buffer untouched
        {"abc", 0, -1, 0, 0, 64, 1, "abc", 3},
        {"abc", 0, -5, 0, 0, 64, 1, "abc", 3}, // any negative maximum: no limit
        // A wide character that would pass max stays out whole.
        {"a" + WIDE + WIDE, 0, 4, 0, 0, 64, 1, "a" + WIDE, 3},
        {"a" + WIDE + WIDE, 5, 4, 0, 0, 64, 1, "a" + WIDE + "  ", 5},
        // Keeping the tail drops leading characters until the rest fits.
        {WIDE + "a" + WIDE, 0, 3, 1, 0, 64, 1, "a" + WIDE, 3},
        {WIDE + "a" + WIDE, 4, 2, 1, 1, 64, 1, "  " + WIDE, 4},
        {"e" + COMBINING + "x", 0, 1, 0, 0, 64, 1, "e" + COMBINING, 1},
        {WIDE, 0, -1, 0, 0, 3, 0, "###", -1},
    };
    for (const auto &c : cases) {
        const Fitted f = fit(c.s, c.min, c.max, c.keep_tail, c.pad_left, c.size);
        const std::string what = c.s + " min " + std::to_string(c.min) + " max " + std::to_string(c.max);
        EXPECT_EQ(f.rc, c.rc) << what;
        EXPECT_EQ(f.text, c.text) << what;
        EXPECT_EQ(f.width, c.width) << what;
    }
}

struct Detabbed {
    int rc;
    std::string text;
    int width, bytes;
};

Detabbed detab(int tab, int col, const std::string &line, int max, int size = 64)
{
    std::vector<char> buf((size_t)size + 1, '#');
    int width = -1, bytes = -1;
    const int rc = imsg_detabify_general(tab, col, line.c_str(), max, size, buf.data(), &width, &bytes);
    return {rc, std::string(buf.data()), width, bytes};
}

TEST_F(ImsgTextUtf8, DetabifyExpandsToTabStopsAndStopsWhereTold)
{
    struct {
        int tab, col;
        std::string line;
        int max, size;
        Detabbed want;
    } cases[] = {
        {0, 3, "\tx", -1, 64, {1, "     x", 6, 6}},         // process tab size 8 from column 3
        {4, 3, "\tx", -1, 64, {1, " x", 2, 2}},
        {8, 0, "ab\tc\n", -1, 64, {1, "ab      c\n", 9, 10}}, // the newline ends the line and is copied
        {8, 0, "ab\ncd", -1, 64, {1, "ab\n", 2, 3}},
        {8, 0, "abcdefgh", 5, 64, {0, "abcde", 5, 5}},       // cut by max
        {8, 0, "ab\tc", 5, 64, {0, "ab", 2, 2}},             // a tab's blanks do not fit max
        {8, 0, "abcdef", -1, 4, {0, "abc", 3, 3}},           // cut by the buffer
        {8, 0, "abc\n", -1, 4, {1, "abc", 3, 3}},            // the newline does not fit; the line is used up
        {8, 0, WIDE + WIDE + "x", 3, 64, {0, WIDE, 2, 3}},   // widths count, not bytes
        {8, 0, WIDE + "\t" + WIDE, -1, 64, {1, WIDE + "      " + WIDE, 10, 12}},
        {8, 0, "", 5, 64, {1, "", 0, 0}},
        {8, 0, "\nabc", 5, 64, {1, "\n", 0, 1}},
        {8, 0, "abc", -2, 64, {0, "", 0, 0}},               // a max below -1: nothing expanded
    };
    for (const auto &c : cases) {
        const Detabbed d = detab(c.tab, c.col, c.line, c.max, c.size);
        const std::string what = "\"" + c.line + "\" tab " + std::to_string(c.tab) + " max " + std::to_string(c.max);
        EXPECT_EQ(d.rc, c.want.rc) << what;
        EXPECT_EQ(d.text, c.want.text) << what;
        EXPECT_EQ(d.width, c.want.width) << what;
        EXPECT_EQ(d.bytes, c.want.bytes) << what;
    }
    char buf[16];
    int w = 0, b = 0;
    EXPECT_EQ(imsg_detabify("abcdefgh", 5, sizeof buf, buf, &w, &b), 0);
    EXPECT_STREQ(buf, "abcde");
}

TEST(ImsgTextTabSize, ReadOnceFromTheEnvironment)
{
    // The tab size is read at its first use: a child of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("VELLUM_TAB_SIZE", "4", 1);
            const Detabbed d = detab(0, 3, "\tx", -1);
            setenv("VELLUM_TAB_SIZE", "2", 1);
            const Detabbed again = detab(0, 0, "\tx", -1);
            exit(d.text == " x" && again.text == "    x" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            setenv("VELLUM_TAB_SIZE", "-3", 1); // no sensible size: the default
            exit(detab(0, 0, "\tx", -1).text == "        x" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ImsgText, SingleByteLocaleCountsBytes)
{
    setlocale(LC_ALL, "C");
    EXPECT_EQ(imsg_strwidth(WIDE.c_str()), 3);
    EXPECT_EQ(imsg_charcount(WIDE.c_str()), 3);
    std::string s = WIDE + WIDE;
    std::vector<char> buf(s.begin(), s.end());
    buf.push_back('\0');
    EXPECT_EQ(imsg_truncate(buf.data(), 4), 1);
    EXPECT_EQ(strlen(buf.data()), 4u);
    const Fitted f = fit("abcdef", 0, 4, 1, 0);
    EXPECT_EQ(f.text, "cdef");
}

TEST(ImsgText, StripStyleCharsKeepsLoneControlBytes)
{
    const std::string src = "\x01\x01" "1Bbold\x01\x01" "0B \x01x \x01\x01" "1U\x01\x01" "2B";
    std::vector<char> dst(src.size() + 1, '#');
    EXPECT_EQ(imsg_strip_style_chars(dst.data(), src.c_str()), 0);
    EXPECT_EQ(std::string(dst.data()), "bold \x01x \x01\x01" "2B");
}

// --- Tagged form -------------------------------------------------------------------------

std::string ate(int size, const void *cat, int index, const char *format, ...)
{
    std::vector<char> buf((size_t)size + 8, '#');
    buf.back() = '\0';
    va_list ap;
    va_start(ap, format);
    const int n = imsg_ate_vsnprintf(buf.data(), size, cat, index, format, ap);
    va_end(ap);
    EXPECT_EQ((size_t)n, size > 0 ? strlen(buf.data()) : 0);
    return buf.data();
}

const std::string UNRECOGNIZED_X = "\nTAG_ID:clp!!14!!15:END_ID\n"
                                   "TAG_RAW:Unrecognized option \"%s\"\\n:END_RAW\n"
                                   "TAG_VALUES:-x:END_VALUES\n";

TEST(ImsgAte, GoldenBytes)
{
    EXPECT_EQ(ate(4096, &_clp_ks_msg_table, 14, "Unrecognized option \"%s\"\n", "-x"), UNRECOGNIZED_X);

    // Raw formats: no subsystem, number -1; every kind of value, separators
    // only between values, a literal percent gives none, control characters
    // escaped in the format and in strings but not in other values.
    char ptr[64];
    snprintf(ptr, sizeof ptr, "%p", (void *)0x1234);
    EXPECT_EQ(ate(4096, nullptr, -1, "%d%%\t%s|%5.1f|%lu|%lld|%c|%x|%p|%s\f\r\v", -7, "a\nb\tc", 2.25,
                  (unsigned long)42, -9000000000LL, 'q', 255u, (void *)0x1234, (const char *)nullptr),
              "\nTAG_ID:no subsys!!-1!!-1:END_ID\n"
              "TAG_RAW:%d%%\\t%s|%5.1f|%lu|%lld|%c|%x|%p|%s\\f\\r\\v:END_RAW\n"
              "TAG_VALUES:-7!!a\\nb\\tc!!  2.2!!42!!-9000000000!!q!!ff!!" +
                  std::string(ptr) + "!!<<<NULL STRING>>>:END_VALUES\n");

    // Widths and precisions from the argument list come before their value;
    // a string with such a width is formatted with it.
    EXPECT_EQ(ate(4096, nullptr, -1, "[%*d][%.*s][%*s]", 4, 7, 2, "abc", 5, "ab"),
              "\nTAG_ID:no subsys!!-1!!-1:END_ID\nTAG_RAW:[%*d][%.*s][%*s]:END_RAW\n"
              "TAG_VALUES:   7!!abc!!   ab:END_VALUES\n");
}

TEST(ImsgAte, CopiesWhileRoomRemains)
{
    for (int size : {1, 2, 10, 30, (int)UNRECOGNIZED_X.size(), (int)UNRECOGNIZED_X.size() + 1}) {
        const std::string got = ate(size, &_clp_ks_msg_table, 14, "Unrecognized option \"%s\"\n", "-x");
        EXPECT_EQ(got, UNRECOGNIZED_X.substr(0, (size_t)size - 1)) << size;
    }
    EXPECT_EQ(ate(0, &_clp_ks_msg_table, 14, "x", "-x"), "#######"); // size 0 writes nothing
}

std::string taggable(int mode, const imsg_msg_table_t *cat, int index, ...)
{
    char buf[4096];
    va_list ap;
    va_start(ap, index);
    imsg_vsnprintf_taggable(mode, buf, sizeof buf, cat, index, ap);
    va_end(ap);
    return buf;
}

std::string plain(const imsg_msg_table_t *cat, int index, ...)
{
    char buf[4096];
    va_list ap;
    va_start(ap, index);
    imsg_vsnprintf(buf, sizeof buf, cat, index, ap);
    va_end(ap);
    return buf;
}

TEST(ImsgAte, FormattersTagOnlyWhereTaggingIsStarted)
{
    const std::string text = "Unrecognized option \"-x\"\n";
    imsg_ate_disable_tagging();
    EXPECT_EQ(taggable(2, &_clp_ks_msg_table, 14, "-x"), text);
    EXPECT_EQ(taggable(3, &_clp_ks_msg_table, 14, "-x"), UNRECOGNIZED_X); // always tagged
    EXPECT_EQ(taggable(2, &_clp_ks_msg_table, 14, "-x"), text);          // mode 3 lasted one call
    imsg_ate_enable_tagging();
    EXPECT_EQ(taggable(2, &_clp_ks_msg_table, 14, "-x"), UNRECOGNIZED_X);
    EXPECT_EQ(taggable(1, &_clp_ks_msg_table, 14, "-x"), text);
    EXPECT_EQ(plain(&_clp_ks_msg_table, 14, "-x"), text); // no mode of its own

    // A print starts it: the tagged text follows the prefix.
    imsg_set_app_name("prog");
    testing::internal::CaptureStderr();
    imsg_print(IMSG_ERROR, &_clp_ks_msg_table, 14, "-x");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: Error: " + UNRECOGNIZED_X);

    // A message list of tag mode 2 follows the switch; 3 always tags; 1 never.
    imsg_list_t l2, l3, l1;
    imsg_list_create_taggable(2, &l2);
    imsg_list_create_taggable(3, &l3);
    imsg_list_create_taggable(7, &l1); // not a mode: 2
    EXPECT_EQ(l1.tag_mode, 2);
    imsg_list_destroy(&l1);
    imsg_list_create(&l1);
    imsg_list_add_msg(&l2, &_clp_ks_msg_table, 14, "-x");
    imsg_list_add_msg(&l1, &_clp_ks_msg_table, 14, "-x");
    imsg_ate_disable_tagging();
    imsg_list_add_msg(&l2, &_clp_ks_msg_table, 14, "-y");
    imsg_list_add_msg(&l3, &_clp_ks_msg_table, 14, "-x");
    EXPECT_EQ(std::string(l2.list_buf), UNRECOGNIZED_X + "Unrecognized option \"-y\"\n");
    EXPECT_EQ(std::string(l3.list_buf), UNRECOGNIZED_X);
    EXPECT_EQ(std::string(l1.list_buf), text);
    imsg_list_destroy(&l1);
    imsg_list_destroy(&l2);
    imsg_list_destroy(&l3);
}

TEST(ImsgAte, OnFromTheEnvironment)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("VELLUM_ENABLE_ATE_MESSAGES", "tRUE", 1);
            imsg_set_app_name("prog");
            imsg_print(IMSG_WARNING, &_clp_ks_msg_table, 14, "-x");
            exit(0);
        },
        ::testing::ExitedWithCode(0), "^prog: Warning: \nTAG_ID:clp!!14!!15:END_ID\n");
}

// Capture follows the same start as tagging: a print or a taggable
// formatter writes the capture line, the plain formatter does not.
bool capture_lines(const std::string &dir)
{
    setenv("VELLUM_IMSG_CAPTURE_LOG", (dir + "/capture").c_str(), 1);
    imsg_set_app_name("prog");
    testing::internal::CaptureStderr();
    imsg_print(IMSG_ERROR, &_clp_ks_msg_table, 14, "-x");
    testing::internal::GetCapturedStderr();
    plain(&_clp_ks_msg_table, 5, "-y");
    taggable(2, &_clp_ks_msg_table, 16);
    const std::string got = vlmtest::read_file(dir + "/capture." + std::to_string(getpid()));
    return got == "## library : subsys : msg ID : msg text\n"
                  "ks_lib : clp : 15 : Unrecognized option \"%s\"\n\n"
                  "ks_lib : clp : 17 : Obsolete syntax was used.\n\n";
}

TEST(ImsgAte, CaptureFollowsTheSameStart)
{
    vlmtest::TempDir t;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit(capture_lines(t.path()) ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

} // namespace
