// Dates: the clock, fixed texts and date tokens, checked against date(1).
#include "lib/ks/proc/date.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/testutil.h"

namespace {

// localtime_r need not look at a changed TZ by itself, so tzset must follow setenv. The zone stays
// in force for later tests; those that depend on one set their own.
void set_tz(const char *tz)
{
    setenv("TZ", tz, 1);
    tzset();
}

// What date(1) prints for each instant in zone tz with format fmt (POSIX
// locale), one run for all of them.
std::vector<std::string> date_prints(const std::vector<time_t> &ts, const char *tz, const char *fmt)
{
    vlmtest::TempDir dir;
    std::string lines;
    // With -f, date reads one text per line, and "@N" means N seconds since the epoch. The answers
    // come back in the same order, so out[i] belongs to ts[i].
    for (time_t t : ts) lines += "@" + std::to_string((long long)t) + "\n";
    vlmtest::write_file(dir / "instants", lines);
    auto r = vlmtest::run_program({"/usr/bin/date", "-f", dir / "instants", fmt}, {std::string("TZ=") + tz, "LC_ALL=C"});
    std::vector<std::string> out;
    std::istringstream in(r.out);
    // If date fails, the list simply comes out short. Callers therefore assert its size before
    // they index it.
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Takes over the heap string that date_fmt_token_general returns and frees it after copying. A
// null result becomes "<NULL>", so a comparison fails with a readable message instead of building
// a std::string from null.
std::string token(time_t t, int kind, int style, long usec, int utc)
{
    char *s = date_fmt_token_general(t, kind, style, usec, utc);
    std::string out = s != nullptr ? s : "<NULL>";
    free(s);
    return out;
}

// Fixed instants: 2017-01-05 09:20:30 UTC, a northern summer day, the epoch,
// a leap day, and a time just after a year boundary.
const std::vector<time_t> instants = {1483608030, 1500000000, 0, 1582977599, 1609459261};
// Both non-UTC zones have offsets that are not whole hours, one east and one west. In St. John's
// the instant 1609459261 (2021-01-01 00:01:01 UTC) is still 31 December 2020, and time 0 falls in
// 1969 although the value is not negative.
const char *zones[] = {"UTC", "Asia/Kathmandu", "America/St_Johns"};

TEST(Date, IsoTokensMatchDate)
{
    setlocale(LC_ALL, "C");
    // Printed once outside the loop, because a token asked for in UTC must not change with the
    // local zone.
    const auto utc = date_prints(instants, "UTC", "+%Y-%m-%dT%H:%M:%SZ");
    for (const char *tz : zones) {
        set_tz(tz);
        auto full = date_prints(instants, tz, "+%Y-%m-%dT%H:%M:%S%:z");
        const auto day = date_prints(instants, tz, "+%Y-%m-%d");
        ASSERT_EQ(full.size(), instants.size());
        ASSERT_EQ(day.size(), instants.size());
        ASSERT_EQ(utc.size(), instants.size());
        for (size_t i = 0; i < instants.size(); i++) {
            const time_t t = instants[i];
            std::string want = full[i];
            // date writes a zero offset as +00:00 where the library writes Z. The length test
            // keeps size() - 6 from wrapping round on a short line.
            if (want.size() > 6 && want.compare(want.size() - 6, 6, "+00:00") == 0) want.replace(want.size() - 6, 6, "Z");
            EXPECT_EQ(token(t, DATE_TOKEN_DATE_TIME, DATE_STYLE_ISO, 0, 0), want) << tz << " " << t;
            EXPECT_EQ(token(t, DATE_TOKEN_DATE, DATE_STYLE_ISO, 0, 0), day[i]) << tz;
            EXPECT_EQ(token(t, DATE_TOKEN_DATE_TIME, DATE_STYLE_ISO, 0, 1), utc[i]) << tz;
            std::string usec = want;
            // "2017-01-05T09:20:30" has 19 characters, so the fraction goes between the seconds
            // and the zone. Seven microseconds must be padded to six digits.
            usec.insert(19, ".000007");
            EXPECT_EQ(token(t, DATE_TOKEN_DATE_TIME_USEC, DATE_STYLE_ISO, 7, 0), usec) << tz;
        }
    }
}

TEST(Date, LegacyTokensMatchDate)
{
    // %b gives month names in the process's locale, so it is pinned to match the LC_ALL=C given to
    // date.
    setlocale(LC_ALL, "C");
    const auto utc = date_prints(instants, "UTC", "+%d-%b-%y.%H:%M:%SUTC");
    for (const char *tz : zones) {
        set_tz(tz);
        const auto full = date_prints(instants, tz, "+%d-%b-%y.%H:%M:%S");
        const auto day = date_prints(instants, tz, "+%d-%b-%y");
        ASSERT_EQ(full.size(), instants.size());
        ASSERT_EQ(day.size(), instants.size());
        ASSERT_EQ(utc.size(), instants.size());
        for (size_t i = 0; i < instants.size(); i++) {
            const time_t t = instants[i];
            EXPECT_EQ(token(t, DATE_TOKEN_DATE_TIME, DATE_STYLE_LEGACY, 0, 0), full[i]) << tz << " " << t;
            // The legacy style has no fraction: the 5 microseconds passed in must leave the text
            // unchanged.
            EXPECT_EQ(token(t, DATE_TOKEN_DATE_TIME_USEC, DATE_STYLE_LEGACY, 5, 0), full[i]) << tz;
            EXPECT_EQ(token(t, DATE_TOKEN_DATE, DATE_STYLE_LEGACY, 0, 0), day[i]) << tz;
            // Legacy tokens carry a zone mark only when UTC is asked for; the local form above has
            // none.
            EXPECT_EQ(token(t, DATE_TOKEN_DATE_TIME, DATE_STYLE_LEGACY, 0, 1), utc[i]) << tz;
        }
    }
}

TEST(Date, ZoneOffsetsAndWorkedExamples)
{
    setlocale(LC_ALL, "C");
    // These expectations are literals, so they hold the format in place independently of date(1).
    // From 09:20:30 UTC, Paris adds one hour, St. John's subtracts 3:30 to give 05:50:30, and
    // Kathmandu adds 5:45 to give 15:05:30.
    const time_t t = 1483608030; // 2017-01-05 09:20:30 UTC
    set_tz("Europe/Paris");
    EXPECT_EQ(token(t, DATE_TOKEN_DATE_TIME, DATE_STYLE_ISO, 0, 0), "2017-01-05T10:20:30+01:00");
    EXPECT_EQ(token(t, DATE_TOKEN_DATE_TIME, DATE_STYLE_LEGACY, 0, 0), "05-Jan-17.10:20:30");
    EXPECT_EQ(token(t, DATE_TOKEN_DATE_TIME, DATE_STYLE_LEGACY, 0, 1), "05-Jan-17.09:20:30UTC");
    set_tz("UTC");
    EXPECT_EQ(token(t, DATE_TOKEN_DATE_TIME, DATE_STYLE_ISO, 0, 0), "2017-01-05T09:20:30Z");
    set_tz("America/St_Johns");
    EXPECT_EQ(token(t, DATE_TOKEN_DATE_TIME, DATE_STYLE_ISO, 0, 0), "2017-01-05T05:50:30-03:30");
    set_tz("Asia/Kathmandu");
    EXPECT_EQ(token(t, DATE_TOKEN_DATE_TIME, DATE_STYLE_ISO, 0, 0), "2017-01-05T15:05:30+05:45");
    // Across the date line: the local day differs from the UTC day.
    set_tz("Pacific/Kiritimati");
    // 1483653600 is 22:00 UTC on 5 January. Fourteen hours more is noon on the 6th; eleven hours
    // less, in the next case, is 11:00 on the 5th.
    EXPECT_EQ(token(1483653600, DATE_TOKEN_DATE_TIME, DATE_STYLE_ISO, 0, 0), "2017-01-06T12:00:00+14:00");
    set_tz("Pacific/Pago_Pago");
    EXPECT_EQ(token(1483653600, DATE_TOKEN_DATE_TIME, DATE_STYLE_ISO, 0, 0), "2017-01-05T11:00:00-11:00");
}

TEST(Date, ShortTokensDependOnAge)
{
    setlocale(LC_ALL, "C");
    set_tz("Asia/Kathmandu");
    const time_t now = time(nullptr);
    // Two hours old is recent enough for the short form to show month, day and time and leave out
    // the year.
    const time_t recent = now - 2 * 3600;
    struct tm tm;
    localtime_r(&recent, &tm);
    char want[64];
    strftime(want, sizeof want, "--%m-%dT%H:%M", &tm);
    EXPECT_EQ(token(recent, DATE_TOKEN_SHORT, DATE_STYLE_ISO, 0, 0), want);
    strftime(want, sizeof want, "%d-%b.%H:%M", &tm);
    EXPECT_EQ(token(recent, DATE_TOKEN_SHORT, DATE_STYLE_LEGACY, 0, 0), want);

    // Three days ahead and 400 days back both lie outside the recent range, so the token gives the
    // year and drops the time. 400 exceeds even a leap year's 366 days.
    for (time_t t : {now + 3 * 86400, now - 400 * 86400}) {
        localtime_r(&t, &tm);
        strftime(want, sizeof want, "%Y-%m-%d", &tm);
        EXPECT_EQ(token(t, DATE_TOKEN_SHORT, DATE_STYLE_ISO, 0, 0), want);
        strftime(want, sizeof want, "%d-%b-%Y", &tm);
        EXPECT_EQ(token(t, DATE_TOKEN_SHORT, DATE_STYLE_LEGACY, 0, 0), want);
    }
}

TEST(Date, NegativeTimesGiveNull)
{
    EXPECT_EQ(date_fmt_token_general(-1, DATE_TOKEN_DATE_TIME, DATE_STYLE_ISO, 0, 0), nullptr);
    const char *kept = date_fmt_token_date(1483608030);
    ASSERT_NE(kept, nullptr);
    // A copy is needed because kept points into the function's own slot. Comparing the pointer's
    // text with itself later would prove nothing.
    const std::string before = kept;
    EXPECT_EQ(date_fmt_token_date(-5), nullptr);
    EXPECT_EQ(date_fmt_token_date_time(-5), nullptr);
    EXPECT_EQ(date_fmt_token_date_time_pname(-5), nullptr);
    EXPECT_EQ(date_fmt_token_utc(-5), nullptr);
    EXPECT_EQ(date_fmt_token_short_date_time(-5), nullptr);
    EXPECT_EQ(std::string(kept), before); // the slot is left as it was
}

TEST(Date, SlotsArePerFunctionAndPerThread)
{
    set_tz("UTC");
    // Sets the style explicitly, since otherwise the environment or an earlier call would decide
    // it. The setting lasts for the rest of the process.
    date_fmt_set_default_style(DATE_STYLE_ISO);
    // All four functions are called before any result is read, so a buffer shared between them
    // would show up as overwritten text.
    const char *a = date_fmt_token_date_time(1483608030);
    const char *p = date_fmt_token_date_time_pname(0);
    const char *u = date_fmt_token_utc(1500000000);
    const char *d = date_fmt_token_date(1483608030);
    std::string other;
    // Calls the same function that produced a, but for time 0; a must still show 2017 afterwards.
    // The text is copied inside the thread, so nothing relies on that thread's slot once it has
    // ended.
    std::thread t([&] { other = date_fmt_token_date_time(0); });
    t.join();
    EXPECT_STREQ(a, "2017-01-05T09:20:30Z");
    EXPECT_STREQ(p, "1970-01-01T00:00:00Z");
    EXPECT_STREQ(u, "2017-07-14T02:40:00Z");
    EXPECT_STREQ(d, "2017-01-05");
    EXPECT_EQ(other, "1970-01-01T00:00:00Z");
    const char *s = date_fmt_token_short_date_time(0);
    EXPECT_STREQ(s, "1970-01-01");
}

TEST(Date, DefaultStyleComesFromTheEnvironmentOnce)
{
    // Each case needs a process that has not read the default yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The value "0" selects the legacy style. The first query fixes the choice, so changing the
    // variable afterwards has no effect. The child reports its checks through the exit code.
    EXPECT_EXIT(
        {
            setenv("VLM_ISO_DATE_FMT", "0", 1);
            set_tz("UTC");
            const bool ok = date_fmt_get_default_date_style() == DATE_STYLE_LEGACY &&
                            std::string(date_fmt_token_date_time(1483608030)) == "05-Jan-17.09:20:30";
            setenv("VLM_ISO_DATE_FMT", "1", 1); // read once: no effect now
            exit(ok && date_fmt_get_default_date_style() == DATE_STYLE_LEGACY ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // Only the exact text counts: "00" is not "0" and leaves the style at ISO.
    EXPECT_EXIT(
        {
            setenv("VLM_ISO_DATE_FMT", "00", 1);
            exit(date_fmt_get_default_date_style() == DATE_STYLE_ISO ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // With the variable unset the default is ISO, which the setter returns as the previous style.
    // Unlike the text slots, the style is shared by all threads, so the new thread already sees
    // the legacy form.
    EXPECT_EXIT(
        {
            unsetenv("VLM_ISO_DATE_FMT");
            set_tz("UTC");
            bool ok = date_fmt_set_default_style(DATE_STYLE_LEGACY) == DATE_STYLE_ISO;
            std::string other;
            std::thread t([&] { other = date_fmt_token_utc(1483608030); });
            t.join();
            ok = ok && other == "05-Jan-17.09:20:30UTC";
            exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Date, FixedTextsAndListing)
{
    setlocale(LC_ALL, "C");
    set_tz("UTC");
    const time_t t = 1483608030;
    // The day is padded with a blank here and there is no newline at the end, unlike the text of
    // ctime.
    EXPECT_STREQ(date_fmt_long_date_time(t), "Thu Jan  5 09:20:30 2017");
    EXPECT_STREQ(date_fmt_short_date_time(t), "01/05/17 09:20:30");
    EXPECT_STREQ(date_fmt_short_date(t), "01/05/17");
    EXPECT_STREQ(date_fmt_short_time(t), "09:20:30");
    // In the listing form an old date shows its year where a recent one shows the time; the two
    // blanks keep both forms 12 characters wide.
    EXPECT_STREQ(date_fmt_ls_date_time(t), "Jan 05  2017");
    const time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    char want[64];
    strftime(want, sizeof want, "%b %d %H:%M", &tm);
    // Both sides format the same saved instant, so a minute that ends between the calls does no
    // harm. gmtime_r serves for local time because the zone is UTC.
    EXPECT_STREQ(date_fmt_ls_date_time(now), want);
    // Two days ahead is not recent either, so the year takes the place of the time.
    const time_t future = now + 86400 * 2;
    gmtime_r(&future, &tm);
    strftime(want, sizeof want, "%b %d  %Y", &tm);
    EXPECT_STREQ(date_fmt_ls_date_time(future), want);
}

TEST(Date, ClockAndBrokenDownTimes)
{
    struct timeval tv;
    for (int i = 0; i < 1000; i++) {
        date_get_timeval(&tv);
        ASSERT_GE(tv.tv_usec, 0);
        ASSERT_LE(tv.tv_usec, 999999);
    }
    // The two clock reads may fall on either side of a second boundary, hence the tolerance of
    // one.
    EXPECT_LE(labs(tv.tv_sec - time(nullptr)), 1);
    set_tz("Asia/Kathmandu");
    const time_t t = 1483608030;
    struct tm tm;
    EXPECT_EQ(date_get_localtime(&t, &tm), &tm);
    EXPECT_EQ(tm.tm_hour, 15);
    EXPECT_EQ(tm.tm_min, 5);
    EXPECT_EQ(date_get_gmtime(&t, &tm), &tm);
    EXPECT_EQ(tm.tm_hour, 9);
    // A null time pointer means the current time. tm_year counts from 1900, so 117 stands for
    // 2017.
    ASSERT_NE(date_get_gmtime(nullptr, &tm), nullptr);
    EXPECT_GE(tm.tm_year, 117);
}

TEST(Date, OneYearAgo)
{
    set_tz("UTC");
    // From 2017-01-05 back to 2016-01-05 the span crosses 29 February 2016, so it is 366 days.
    // When t itself is 2016-02-29, that day is not counted: 365 days lead back to 2015-03-01.
    struct {
        const char *when; // UTC
        int days;
    } cases[] = {
        // 366 exactly when a February 29 lies in the year before t.
        {"2017-01-05", 366}, {"2017-02-28", 366}, {"2017-03-01", 365}, {"2017-04-01", 365},
        {"2016-03-01", 366}, {"2016-02-29", 365}, {"2016-02-28", 365}, {"2016-12-31", 366},
        {"2018-06-01", 365},
    };
    for (const auto &c : cases) {
        // strptime fills only the fields its format names, so the rest must start at zero. timegm
        // then reads the result as UTC, whatever the zone.
        struct tm tm {};
        strptime(c.when, "%Y-%m-%d", &tm);
        const time_t t = timegm(&tm);
        EXPECT_EQ(t - date_one_year_ago(t), (time_t)c.days * 86400) << c.when;
    }
}

TEST(Date, TimevalArithmeticCarriesEveryWay)
{
    // Results keep tv_usec within 0 to 999999 and let the seconds carry the sign. 1.000000 minus
    // 2.000001 is -1.000001, stored as -2 seconds plus 999999 microseconds; an input of {3, -1}
    // likewise becomes 2.999999.
    struct {
        timeval a, b;
        timeval sum, diff;
        int cmp;
    } cases[] = {
        {{1, 999999}, {0, 1}, {2, 0}, {1, 999998}, 1},
        // 1,000,000 microseconds is a whole second, not a microsecond count.
        {{5, 1000000}, {0, 0}, {6, 0}, {6, 0}, 1},
        {{2, 0}, {1, 500000}, {3, 500000}, {0, 500000}, 1},
        {{1, 0}, {2, 1}, {3, 1}, {-2, 999999}, -1},
        {{3, -1}, {0, 0}, {2, 999999}, {2, 999999}, 1},
        {{7, 250}, {7, 250}, {14, 500}, {0, 0}, 0},
    };
    for (const auto &c : cases) {
        const timeval s = date_tv_add(c.a, c.b), d = date_tv_sub(c.a, c.b);
        EXPECT_EQ(s.tv_sec, c.sum.tv_sec) << c.a.tv_sec << "." << c.a.tv_usec;
        EXPECT_EQ(s.tv_usec, c.sum.tv_usec) << c.a.tv_sec << "." << c.a.tv_usec;
        EXPECT_EQ(d.tv_sec, c.diff.tv_sec) << c.a.tv_sec << "." << c.a.tv_usec;
        EXPECT_EQ(d.tv_usec, c.diff.tv_usec) << c.a.tv_sec << "." << c.a.tv_usec;
        // Both values are normalised before the comparison, because the table holds inputs such as
        // {5, 1000000} and {3, -1}.
        EXPECT_EQ(date_tv_cmp(date_tv_norm(c.a), date_tv_norm(c.b)), c.cmp);
    }
    // 10.999500 s plus 1 ms is 11.000500 s, and the conversion drops the remaining 500
    // microseconds. The next two cases borrow from the seconds (9.999 s) and carry 35 whole
    // seconds at once.
    EXPECT_EQ(date_tv_to_ms(date_tv_add_ms({10, 999500}, 1)), 11000);
    EXPECT_EQ(date_tv_to_ms(date_tv_add_ms({10, 0}, -1)), 9999);
    EXPECT_EQ(date_tv_to_ms(date_tv_add_ms({0, 0}, 35000)), 35000);
}

} // namespace
