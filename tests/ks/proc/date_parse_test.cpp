// Date parsing with a fixed "now" (Thursday 2017-01-05 09:15:30 in a zone
// with daylight saving), every expected time cross-checked with `date -d`.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

#include <string>

#include <gtest/gtest.h>

#include "lib/ks/proc/date.h"
#include "tests/support/testutil.h"

namespace {

// Shared by time() below, the DateParse fixture and translated_words. Since 0 selects the real
// clock, the clock cannot be frozen at the epoch itself.
time_t g_now = 0; // 0: the real clock

} // namespace

// The clock the library reads: fixed while a test sets g_now.
extern "C" time_t time(time_t *out)
{
    time_t t = g_now;
    if (t == 0) {
        // Asking time() for the real clock here would call this same function again without end,
        // so the system clock is read another way.
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        t = ts.tv_sec;
    }
    if (out != nullptr) *out = t;
    return t;
}

namespace {

// A POSIX rule: one hour ahead of UTC in winter, two in summer, changing on the last Sundays of
// March and October. 10:20:30 is thus 09:20:30 UTC in January but 08:20:30 UTC in July.
constexpr const char *ZONE = "CET-1CEST,M3.5.0,M10.5.0/3";

// The time `date -d` gives for text in ZONE; -1 when it refuses it.
time_t date_d(const std::string &text)
{
    // The shell sees text between single quotes, so text must not contain one. TZ is set for this
    // command alone, which keeps the answer independent of the test process's zone; a text ending
    // in Z is still read as UTC.
    const std::string cmd = std::string("TZ='") + ZONE + "' date -d '" + text + "' +%s 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    char buf[64] = "";
    const bool got = fgets(buf, sizeof buf, p) != nullptr;
    const int st = pclose(p);
    // pclose returns a wait status, so the exit code means something only after WIFEXITED. A
    // refused text prints nothing on stdout and ends up as -1.
    return got && WIFEXITED(st) && WEXITSTATUS(st) == 0 ? (time_t)strtoll(buf, nullptr, 10) : -1;
}

// Pins both zone and clock, because texts such as "10-Mar" or "T-30" take their missing parts from
// the current local time. Tests that do not use this fixture must set up both themselves.
class DateParse : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("TZ", ZONE, 1);
        tzset();
        now = date_d("2017-01-05 09:15:30");
        // A fatal failure in SetUp skips the test body, and g_now is not yet set at this point, so
        // the clock stays real when `date` cannot be used.
        ASSERT_GT(now, 0) << "date -d is needed to check the results";
        g_now = now;
    }
    // Without this reset, later tests in the same process would still see January 2017. TZ is left
    // as set.
    void TearDown() override { g_now = 0; }
    time_t now = 0;
};

struct Case {
    const char *text;
    // Chooses the year, month or week that the text leaves out: 0 takes the latest match not after
    // today, 1 the earliest not before it. From 2017-01-05, "10-Mar" is 2016-03-10 with 0 and
    // 2017-03-10 with 1. A bare time stays on today either way.
    int direction;
    const char *expect; // a text for `date -d`, or NULL when the text is no date
};

// The parsers return 0 for a date and 1 for a refusal. Without a third argument the combined
// parser date_str_to_time2 runs; the legacy grammar alone has to be named by the caller.
void check(const Case *cases, size_t n, int (*parse)(const char *, int, time_t *) = date_str_to_time2)
{
    for (size_t i = 0; i < n; i++) {
        const Case &c = cases[i];
        // No case expects this value, so a parser that reports success without storing a time
        // fails the comparison below.
        time_t t = -12345;
        const int rc = parse(c.text, c.direction, &t);
        const std::string what = std::string("\"") + c.text + "\" direction " + std::to_string(c.direction);
        if (c.expect == nullptr) {
            EXPECT_EQ(rc, 1) << what << " gave " << t;
            continue;
        }
        const time_t want = date_d(c.expect);
        // A -1 means the table's own expected text is unusable. The assertion leaves check() at
        // once, so the remaining cases of that table are not run.
        ASSERT_NE(want, -1) << "date -d refused " << c.expect;
        EXPECT_EQ(rc, 0) << what;
        EXPECT_EQ(t, want) << what << " should be " << c.expect;
    }
}

TEST_F(DateParse, Words)
{
    time_t t = -1;
    EXPECT_EQ(date_str_to_time("none", &t), 0);
    EXPECT_EQ(t, 0);
    for (const char *text : {"Now", "now   ", "  NOW"}) {
        // Reset for each text, so that the result of the previous round cannot pass for this one.
        t = -1;
        EXPECT_EQ(date_str_to_time(text, &t), 0) << text;
        EXPECT_EQ(t, now) << text;
    }
    for (const char *text : {"now x", "", "nowhere"}) EXPECT_EQ(date_str_to_time(text, &t), 1) << text;
    EXPECT_EQ(date_str_to_time(nullptr, &t), 1);
    // Short runs of leading blanks are accepted above, so here the length of 1103 characters is
    // what gets the text refused.
    EXPECT_EQ(date_str_to_time(std::string(1100, ' ').append("now").c_str(), &t), 1); // too long
}

TEST_F(DateParse, LegacyTokens)
{
    // Weekdays count from Thursday 5 January: "sat" goes back five days to 2016-12-31, "mon" with
    // direction 1 goes forward four to the 9th. A UTC offset is subtracted, so 10:00UTC+1 is
    // 09:00Z and 10:00:05utc-1:30 is 11:30:05Z. Two-digit years up to 68 fall in the 2000s; 69
    // means 1969 and is refused. The year is chosen before the day is checked, hence 29-feb works
    // backwards (2016) but not forwards (2017).
    const Case cases[] = {
        {"10-Mar", 0, "2016-03-10 00:00:00"},
        {"10-Mar", 1, "2017-03-10 00:00:00"},
        {"5-jan", 0, "2017-01-05 00:00:00"}, // today is neither after nor before
        {"4-JANUARY", 1, "2018-01-04 00:00:00"},
        {"29-Feb-17", 0, nullptr},
        {"29-Feb-16", 0, "2016-02-29 00:00:00"},
        {"29-feb", 0, "2016-02-29 00:00:00"}, // the previous year is a leap year
        {"29-feb", 1, nullptr},               // 2017 is not
        {"05-Jan-1968", 0, nullptr},
        {"05-Jan-68", 0, "2068-01-05 00:00:00"},
        {"05-Jan-69", 0, nullptr}, // 1969: before 1970
        {"05-Jan-1970", 0, "1970-01-05 00:00:00"},
        {"05-Jan-2017.10:20", 0, "2017-01-05 10:20:00"},
        {"05-Jan-17.10:20:30", 0, "2017-01-05 10:20:30"},
        {"32-Jan", 0, nullptr},
        {"0-Jan", 0, nullptr},
        {"10-Foo", 0, nullptr},
        {"10-Mar-", 0, nullptr},
        {"today", 0, "2017-01-05 00:00:00"},
        {"yesterday.23:59", 0, "2017-01-04 23:59:00"},
        {"thu", 0, "2017-01-05 00:00:00"}, // today's weekday is today
        {"Monday", 0, "2017-01-02 00:00:00"},
        {"mon", 1, "2017-01-09 00:00:00"},
        {"sat", 0, "2016-12-31 00:00:00"},
        {"someday", 0, nullptr},
        {"10:00", 0, "2017-01-05 10:00:00"}, // today even when that lies ahead
        {"10:00", 1, "2017-01-05 10:00:00"},
        {"9:5:7", 0, "2017-01-05 09:05:07"},
        {"10:00UTC", 0, "2017-01-05 10:00:00Z"},
        {"10:00UTC+1", 0, "2017-01-05 09:00:00Z"},
        {"10:00:05utc-1:30", 0, "2017-01-05 11:30:05Z"},
        {"today.10:00UTC+2", 0, "2017-01-05 08:00:00Z"},
        {"24:00", 0, nullptr},
        {"10:60", 0, nullptr},
        {"10:00:60", 0, nullptr},
        {"10:x", 0, nullptr},
        {"10:00UTC+x", 0, nullptr},
        {"10-Mar.", 0, "2016-03-10 00:00:00"}, // an empty time
    };
    check(cases, sizeof cases / sizeof cases[0], date_str_to_time_legacy);
    // Texts the legacy grammar refuses go on to the ISO 8601 reading, where
    // hour 24 and second 60 are allowed.
    const Case both[] = {
        {"24:00", 0, "2017-01-06 00:00:00"},
        {"10:00:60", 0, "2017-01-05 10:01:00"},
        {"10-Mar", 0, "2016-03-10 00:00:00"},
    };
    // Runs through date_str_to_time2: hour 24 becomes midnight of the next day and second 60 the
    // next full minute, while "10-Mar" keeps its legacy meaning.
    check(both, sizeof both / sizeof both[0]);
    time_t t;
    EXPECT_EQ(date_str_to_time_legacy("2017-01-05T10:20:30Z", 0, &t), 1);
}

TEST_F(DateParse, IsoTexts)
{
    // Without separators the number of digits picks the form: eight are year, month, day; seven
    // are year and day of year; six and five are the same with a two-digit year. Leading hyphens
    // stand for omitted parts: "-1701" is year and month, "-010" a day of the year, "--02" a
    // month, "---10" a day. Day 036 is 31 + 5, so 5 February. A bare "20" is a century, but the
    // zone letter in "10Z" makes the digits an hour.
    const Case cases[] = {
        {"2017-01-05T10:20:30Z", 0, "2017-01-05 10:20:30Z"},
        {"2017-01-05t10:20:30z", 0, "2017-01-05 10:20:30Z"},
        {"2017-01-05T10:20:30+0100", 0, "2017-01-05 09:20:30Z"},
        {"2017-01-05T10:20:30-05:30", 0, "2017-01-05 15:50:30Z"},
        {"2017-01-05T10:20:30+01", 0, "2017-01-05 09:20:30Z"},
        {"2017-07-05T10:20:30", 0, "2017-07-05 10:20:30"}, // local summer time
        {"2017-01-05T10:20:30.5", 0, nullptr},             // the fraction needs six digits
        {"2017-01-05T10:20:30.500000", 0, "2017-01-05 10:20:30"},
        {"2017-01T10:00", 0, nullptr}, // a date ending at the month must end the text
        {"2017-01", 0, "2017-01-01 00:00:00"},
        {"2017", 0, "2017-01-01 00:00:00"},
        {"20", 0, "2000-01-01 00:00:00"},
        {"19", 0, nullptr}, // 1900-01-01: before 1970
        {"1899-12-31", 0, nullptr},
        {"2017-W05-3", 0, nullptr}, // week numbers parse but are not taken
        {"2017-036", 0, "2017-02-05 00:00:00"},
        {"20170105", 0, "2017-01-05 00:00:00"},
        {"20170105T1020", 0, "2017-01-05 10:20:00"},
        {"2017005", 0, "2017-01-05 00:00:00"},
        {"170105", 0, "2017-01-05 00:00:00"},
        {"17005T10", 0, "2017-01-05 10:00:00"},
        {"-17-01-05", 0, "2017-01-05 00:00:00"},
        {"-1701", 0, "2017-01-01 00:00:00"},
        {"-71-03", 0, "1971-03-01 00:00:00"}, // 51 and above: the 1900s
        {"-005", 0, "2017-01-05 00:00:00"},
        {"-010", 0, "2016-01-10 00:00:00"},
        {"-010", 1, "2017-01-10 00:00:00"},
        {"--12-25", 0, "2016-12-25 00:00:00"},
        {"--12-25", 1, "2017-12-25 00:00:00"},
        {"--0104", 0, "2017-01-04 00:00:00"},
        {"--0104", 1, "2018-01-04 00:00:00"},
        {"--02", 0, "2016-02-01 00:00:00"},
        {"---10", 0, "2016-12-10 00:00:00"},
        {"---10", 1, "2017-01-10 00:00:00"},
        {"---03", 1, "2017-02-03 00:00:00"},
        {"-W-1", 0, "2017-01-02 00:00:00"},
        {"-W-5", 0, "2016-12-30 00:00:00"},
        {"-W-5", 1, "2017-01-06 00:00:00"},
        {"-W-3T08", 1, "2017-01-11 08:00:00"},
        {"T10", 0, "2017-01-05 10:00:00"},
        {"t10:20", 0, "2017-01-05 10:20:00"},
        {"T102030", 0, "2017-01-05 10:20:30"},
        {"T-30", 0, "2017-01-05 09:30:00"},  // the hour is the current one
        {"T--45", 0, "2017-01-05 09:15:45"}, // and the minute too
        {"T-3005", 0, "2017-01-05 09:30:05"},
        {"10Z", 0, "2017-01-05 10:00:00Z"},
        {"1020z", 0, "2017-01-05 10:20:00Z"},
        {"2017-01-05T24:00", 0, "2017-01-06 00:00:00"},
        {"2017-01-05T25:00", 0, nullptr},
        {"2017-13-05", 0, nullptr},
        {"2017-01-05T10:20:30+24", 0, nullptr},
        {"2017-01-05 10:20", 0, nullptr},
        {"2017-01-05T10:20:30Zx", 0, nullptr},
    };
    check(cases, sizeof cases / sizeof cases[0]);
}

TEST_F(DateParse, NumericTokens)
{
    // The seconds are not zero, so formats that drop them can be told from those that keep them.
    const time_t t = date_d("2017-01-05 10:20:30");
    const char *want[9] = {"170105.102030", "20170105.102030", "170105.1020", "20170105.1020", "170105",
                           "20170105", nullptr, nullptr, "170105.10:20"};
    for (int type = 0; type <= 8; type++) {
        const char *tok = date_fmt_token_numeric(type, t);
        ASSERT_NE(tok, nullptr) << type;
        if (want[type] != nullptr) {
            EXPECT_STREQ(tok, want[type]) << type;
        }
        // Every token reads back to the time it shows.
        time_t back = 0;
        // The return value is the reverse of date_str_to_time: 1 means success here and 0 a
        // refusal.
        EXPECT_EQ(date_numeric_str_to_time(type, tok, &back), 1) << type;
        // Types 2, 3 and 8 stop at the minute, so 10:20:30 reads back as 10:20:00; types 4 and 5
        // hold only the day and read back as local midnight.
        const time_t shown = type == 2 || type == 3 || type == 8 ? t - 30 : type == 4 || type == 5 ? date_d("2017-01-05") : t;
        EXPECT_EQ(back, shown) << type << " " << tok;
    }
    char dec[32], hex[32];
    // Types 6 and 7 are the plain count of seconds: 1483608030 in decimal and 586e0fde in
    // lowercase hex, without a prefix.
    snprintf(dec, sizeof dec, "%lu", (unsigned long)t);
    snprintf(hex, sizeof hex, "%lx", (unsigned long)t);
    EXPECT_STREQ(date_fmt_token_numeric(6, t), dec);
    EXPECT_STREQ(date_fmt_token_numeric(7, t), hex);
    EXPECT_EQ(date_fmt_token_numeric(9, t), nullptr);

    time_t r = 0;
    EXPECT_EQ(date_numeric_str_to_time(4, "170105", &r), 1);
    EXPECT_EQ(r, date_d("2017-01-05 00:00:00"));
    EXPECT_EQ(date_numeric_str_to_time(4, "700105", &r), 1);
    EXPECT_EQ(r, date_d("1970-01-05 00:00:00"));
    EXPECT_EQ(date_numeric_str_to_time(5, "00010105", &r), 1); // a four-digit year below 100 counts like two
    EXPECT_EQ(r, date_d("2001-01-05 00:00:00"));
    // Each text breaks its type's layout by length, separator or a character that is no digit; the
    // last names a type that does not exist. Spelling out std::pair once fixes the element type
    // for the bare braces after it.
    for (auto [type, text] : {std::pair{4, "1701"}, {0, "170105-102030"}, {8, "170105.1020"}, {4, "x70105"},
                              {6, "zz"}, {11, "170105"}}) {
        // A marker value: a refusal must leave the caller's time untouched.
        r = 77;
        EXPECT_EQ(date_numeric_str_to_time(type, text, &r), 0) << type << " " << text;
        EXPECT_EQ(r, 77);
    }
    EXPECT_EQ(date_numeric_str_to_time(4, nullptr, &r), 0);
    EXPECT_EQ(date_numeric_str_to_time(4, "170105", nullptr), 0);
}

TEST(DateUsage, TextOfTheGrammar)
{
    EXPECT_STREQ(date_usage_date_time(),
                 "<date-time> = <date>.<time> | <date> | <time> | \"now\" | \"none\"\n"
                 "<date>      = d[d]-<month>[-[yy]yy] | <day-of-week> | \"today\" | \"yesterday\"\n"
                 "<time>      = h[h]:m[m][:s[s]][UTC[+|-][h[h][:mm]]] (24-hour time)\n");
}

// Runs in a child process, so it reports through its result instead of EXPECT macros. NLSPATH has
// to be set before the first parse, because the word tables are built once; %N stands for the
// catalogue's name.
bool translated_words(const std::string &catalogue_dir)
{
    setenv("NLSPATH", (catalogue_dir + "/%N.cat").c_str(), 1);
    setenv("TZ", ZONE, 1);
    tzset();
    g_now = date_d("2017-01-05 09:15:30");
    time_t a = 0, b = 0;
    // The translation replaces the built-in word: "jetz" matches in lower case and "now" is
    // refused.
    return date_str_to_time("jetz", &a) == 0 && a == g_now && date_str_to_time("now", &b) == 1 &&
           date_str_to_time("10/Mar", &b) == 0 && b == date_d("2016-03-10");
}

TEST(DateCatalogue, TranslatedWordsAndSeparators)
{
    // A catalogue that says JETZ for now (words hold 4 bytes) and "/" between day and month.
    vlmtest::TempDir t;
    // In set 5, message 42 is the day-month separator and message 47 the word for now. gencat
    // takes the output file first, then this source.
    vlmtest::write_file(t / "ks_lib.msg", "$set 5\n42 /\n47 JETZ\n");
    ASSERT_EQ(system(("gencat " + (t / "ks_lib.cat") + " " + (t / "ks_lib.msg")).c_str()), 0);
    // The threadsafe style starts the test binary afresh for the child, so tables already built by
    // earlier tests are not inherited.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The tables are built once: a process of its own.
    EXPECT_EXIT(exit(translated_words(t.path()) ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

} // namespace
