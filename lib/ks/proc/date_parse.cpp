// Dates: parsing legacy date tokens, ISO 8601 texts and numeric tokens.
#include <ctype.h>
#include <langinfo.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "lib/ks/mem/ks_tls.h"
#include "lib/ks/mem/strutl.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/date.h"

// --- Catalogue ---------------------------------------------------------------------------

static const char *const date_texts[] = {
    /* 0 */ "TODAY", "YESTERDAY", "TODAY",
    /* 3 */ "JANUARY", "JAN", "FEBRUARY", "FEB", "MARCH", "MAR", "APRIL", "APR", "MAY", "MAY", "JUNE", "JUN",
    /* 15 */ "JULY", "JUL", "AUGUST", "AUG", "SEPTEMBER", "SEP", "OCTOBER", "OCT", "NOVEMBER", "NOV",
    /* 25 */ "DECEMBER", "DEC",
    /* 27 */ "MONDAY", "MON", "TUESDAY", "TUE", "WEDNESDAY", "WED", "THURSDAY", "THU", "FRIDAY", "FRI",
    /* 37 */ "SATURDAY", "SAT", "SUNDAY", "SUN",
    /* 41 */ "-", ":", ".",
    /* 44 */
    "<date-time> = <date>.<time> | <date> | <time> | \"now\" | \"none\"\n"
    "<date>      = d[d]-<month>[-[yy]yy] | <day-of-week> | \"today\" | \"yesterday\"\n"
    "<time>      = h[h]:m[m][:s[s]][UTC[+|-][h[h][:mm]]] (24-hour time)\n",
    /* 45 */ "YESTERDAY", "NOW", "NONE", "UTC",
};
// Runs in parallel with date_texts: the text at index i has number i + 1, so indexes 0 to 48 carry
// numbers 1 to 49. A text added there needs its number here.
static const uint16_t date_numbers[] = {
    1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25,
    26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49,
};
const imsg_msg_table_t _date_ks_msg_table = imsg_catalogue("ks_lib", "ks", 5, date_texts, date_numbers);

namespace {

// Places in date_texts, not message numbers. Months and weekdays are stored as full name then
// short name, so a name is found by stepping two from its first index; moving a text means
// changing these values too.
enum {
    MSG_TODAY = 0,
    MSG_YESTERDAY = 1,
    MSG_TODAY_SHORT = 2,
    MSG_FIRST_MONTH = 3,
    MSG_FIRST_WEEKDAY = 27, // Monday
    MSG_DATESEP = 41,
    MSG_TIMESEP = 42,
    MSG_FIELDSEP = 43,
    MSG_USAGE = 44,
    MSG_YESTERDAY_SHORT = 45,
    MSG_NOW = 46,
    MSG_NONE = 47,
    MSG_UTC = 48,
};

constexpr size_t TEXT_MAX = 1024; // texts up to 1023 characters are parsed

// One named value: a month (its day count), a weekday (0 Sunday) or a
// special day (its offset from today), under its locale and catalogue names.
struct date_name_t {
    int value;
    char locale_full[40];
    char locale_abbr[20];
    char cat_full[40];
    char cat_short[20];
};

// The indexes follow struct tm: months count from 0 for January and weekdays from 0 for Sunday, so
// a found index goes straight into tm_mon or is compared with tm_wday.
date_name_t date_months[12];
date_name_t date_weekdays[7];
date_name_t date_specialdays[2];
// Each holds four characters and the terminator, which "NONE" fills exactly. date_tzsep holds the
// word that introduces a zone ("UTC").
char date_now_str[5], date_none_str[5], date_datesep[5], date_timesep[5], date_fieldsep[5], date_tzsep[5];
// Guards the tables above: date_init fills them once and the parsers afterwards read them without
// a lock, so nothing may write to them later.
vlthread_once_t date_init_once_control = VLTHREAD_ONCE_INIT;

// Variadic only to obtain the va_list that imsg_vsnprintf takes; the callers pass no extra
// arguments. A failed lookup leaves an empty text, which eq refuses to match.
void cat_text(int index, char *out, size_t size, ...)
{
    va_list ap;
    va_start(ap, size);
    if (imsg_vsnprintf(out, size, &_date_ks_msg_table, index, ap) < 0) out[0] = '\0';
    va_end(ap);
}

// A locale item upper-cased, without leading and trailing blanks and tabs.
void locale_name(nl_item item, char *out, size_t size)
{
    // The result is copied out because nl_langinfo may reuse its storage on a later call or after
    // setlocale.
    const char *s = nl_langinfo(item);
    out[0] = '\0';
    if (s == nullptr) return;
    while (*s == ' ' || *s == '\t') s++;
    strutl_cvt_case_string(s, 1, size, out);
    size_t n = strlen(out);
    while (n > 0 && (out[n - 1] == ' ' || out[n - 1] == '\t')) out[--n] = '\0';
}

// Builds the name tables from the locale and the catalogue. Locale names are upper-cased here but
// catalogue texts are stored as they come, and the legacy parser compares against an upper-cased
// token, so a translated word matches only if the catalogue has it in upper case.
void date_init(void)
{
    static const int days[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    static const nl_item mon[12] = {MON_1, MON_2, MON_3, MON_4, MON_5, MON_6,
                                    MON_7, MON_8, MON_9, MON_10, MON_11, MON_12};
    static const nl_item abmon[12] = {ABMON_1, ABMON_2, ABMON_3, ABMON_4, ABMON_5, ABMON_6,
                                      ABMON_7, ABMON_8, ABMON_9, ABMON_10, ABMON_11, ABMON_12};
    static const nl_item day[7] = {DAY_1, DAY_2, DAY_3, DAY_4, DAY_5, DAY_6, DAY_7};
    static const nl_item abday[7] = {ABDAY_1, ABDAY_2, ABDAY_3, ABDAY_4, ABDAY_5, ABDAY_6, ABDAY_7};
    for (int m = 0; m < 12; m++) {
        date_name_t &e = date_months[m];
        // The day count is the upper limit for a day of that month. February has 29 so that
        // legacy_day_month can decide on the 29th once the year is known.
        e.value = days[m];
        locale_name(mon[m], e.locale_full, sizeof e.locale_full);
        locale_name(abmon[m], e.locale_abbr, sizeof e.locale_abbr);
        // For May, m is 4 and the index 3 + 8 = 11, the full name; 12 is the short one.
        cat_text(MSG_FIRST_MONTH + 2 * m, e.cat_full, sizeof e.cat_full);
        cat_text(MSG_FIRST_MONTH + 2 * m + 1, e.cat_short, sizeof e.cat_short);
    }
    // DAY_1 and ABDAY_1 are Sunday, so w equals tm_wday. For Sunday the catalogue index below
    // becomes 27 + 2 * 6 = 39, for Monday 27.
    for (int w = 0; w < 7; w++) {
        date_name_t &e = date_weekdays[w];
        e.value = w;
        locale_name(day[w], e.locale_full, sizeof e.locale_full);
        locale_name(abday[w], e.locale_abbr, sizeof e.locale_abbr);
        // The catalogue lists Monday first, the table Sunday first.
        const int index = MSG_FIRST_WEEKDAY + 2 * ((w + 6) % 7);
        cat_text(index, e.cat_full, sizeof e.cat_full);
        cat_text(index + 1, e.cat_short, sizeof e.cat_short);
    }
    // Special days have no locale names; legacy_word looks at their catalogue names alone.
    date_specialdays[0] = date_name_t{0, "", "", "", ""};
    date_specialdays[1] = date_name_t{-1, "", "", "", ""};
    cat_text(MSG_TODAY, date_specialdays[0].cat_full, sizeof date_specialdays[0].cat_full);
    cat_text(MSG_TODAY_SHORT, date_specialdays[0].cat_short, sizeof date_specialdays[0].cat_short);
    cat_text(MSG_YESTERDAY, date_specialdays[1].cat_full, sizeof date_specialdays[1].cat_full);
    cat_text(MSG_YESTERDAY_SHORT, date_specialdays[1].cat_short, sizeof date_specialdays[1].cat_short);
    cat_text(MSG_NOW, date_now_str, sizeof date_now_str);
    cat_text(MSG_NONE, date_none_str, sizeof date_none_str);
    cat_text(MSG_DATESEP, date_datesep, sizeof date_datesep);
    cat_text(MSG_TIMESEP, date_timesep, sizeof date_timesep);
    cat_text(MSG_FIELDSEP, date_fieldsep, sizeof date_fieldsep);
    cat_text(MSG_UTC, date_tzsep, sizeof date_tzsep);
}

// Has to run before anything that reads the name tables or separators. The ISO parser uses neither
// and does without it.
void date_ensure_init(void) { vlthread_once(&date_init_once_control, date_init); }

// An empty name stands for a missing one and matches nothing, not even an empty token.
bool eq(const std::string &s, const char *name) { return name[0] != '\0' && s == name; }

// A whole, unsigned decimal number (at least one digit, nothing else).
bool whole_number(const std::string &s, long *v)
{
    // Nine digits at most keep the value below 999999999, so it fits an int and the casts in the
    // callers lose nothing. *v is left alone on failure.
    if (s.empty() || s.size() > 9) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    *v = strtol(s.c_str(), nullptr, 10);
    return true;
}

// A whole decimal number with an optional sign.
bool signed_number(const std::string &s, long *v)
{
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        // The rest must be a bare number, so a second sign, as in "+-1", is refused.
        if (!whole_number(s.substr(1), v)) return false;
        if (s[0] == '-') *v = -*v;
        return true;
    }
    return whole_number(s, v);
}

bool leap(int year) { return year % 4 == 0; }

// Local conversion with the daylight-saving flag left to be determined.
time_t local_time(struct tm tm)
{
    // tm is a copy, so the changes mktime makes do not reach the caller. Callers rely on mktime
    // carrying fields that are out of range: day 0 becomes the last day of the month before.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// --- Legacy grammar -------------------------------------------------------------------

// The time part: hour, minute, second, and a zone when "UTC" is present
// (*utc, with the offset east of UTC in seconds).
bool legacy_time(const std::string &t, struct tm *tm, bool *utc, long *offset)
{
    const std::string tsep = date_timesep, zsep = date_tzsep;
    const size_t c1 = t.find(tsep);
    const std::string hour = t.substr(0, c1);
    if (c1 == std::string::npos) return false;
    const std::string rest = t.substr(c1 + tsep.size());
    const size_t z = zsep.empty() ? std::string::npos : rest.find(zsep);
    // A zone may contain the time separator too, so its place relative to "UTC" matters. In
    // "10:20UTC+1:30" the rest is "20UTC+1:30", with UTC at 2 and the separator at 7: it belongs
    // to the zone, and there are no seconds.
    const size_t c2 = rest.find(tsep);
    std::string minute, second, zone;
    // Seconds only when a second ":" comes before "UTC".
    const bool has_seconds = c2 != std::string::npos && (z == std::string::npos || c2 < z);
    if (!has_seconds) {
        minute = rest.substr(0, z);
    } else {
        minute = rest.substr(0, c2);
        const size_t from = c2 + tsep.size();
        second = rest.substr(from, z == std::string::npos ? std::string::npos : z - from);
    }
    long h, m, s = 0;
    if (!whole_number(hour, &h) || h > 23 || !whole_number(minute, &m) || m > 59) return false;
    if (has_seconds && (!whole_number(second, &s) || s > 59)) return false;
    // The fields are stored before the zone is read, so a false return can leave tm changed; the
    // caller gives up in that case.
    tm->tm_hour = (int)h;
    tm->tm_min = (int)m;
    tm->tm_sec = (int)s;
    *utc = z != std::string::npos;
    *offset = 0;
    if (*utc) {
        // A bare "UTC" leaves the offset at 0. "+1" gives 3600 and "+1:30" gives 3600 + 1800 =
        // 5400.
        zone = rest.substr(z + zsep.size());
        if (!zone.empty()) {
            const size_t zc = zone.find(tsep);
            long zh, zm = 0;
            if (zc == std::string::npos) {
                if (!signed_number(zone, &zh)) return false;
            } else {
                if (!signed_number(zone.substr(0, zc), &zh) || !whole_number(zone.substr(zc + tsep.size()), &zm))
                    return false;
                // The sign is taken from the text and not from zh, because "-0:30" gives zh = 0,
                // which has lost it; this way the offset is -1800.
                if (zone[0] == '-') zm = -zm;
            }
            *offset = zh * 3600 + zm * 60;
        }
    }
    return true;
}

// day-month[-year]; the year completed by direction when absent.
bool legacy_day_month(const std::string &d, int direction, const struct tm &now, struct tm *tm)
{
    const std::string sep = date_datesep;
    // The caller has already found a separator in d, so s1 is a valid position. In "05-JAN-17" s1
    // is 2 and s2 is 6, which gives "05", "JAN" and "17"; without a second separator the month
    // runs to the end.
    const size_t s1 = d.find(sep);
    const std::string day = d.substr(0, s1);
    const size_t s2 = d.find(sep, s1 + sep.size());
    const std::string month = d.substr(s1 + sep.size(), s2 == std::string::npos ? std::string::npos : s2 - s1 - sep.size());
    int mon = -1;
    for (int m = 0; m < 12 && mon < 0; m++)
        if (eq(month, date_months[m].locale_full) || eq(month, date_months[m].locale_abbr)) mon = m;
    // Catalogue names are tried after the locale names have failed, so the catalogue's words work
    // under any locale, while a name known to both takes the locale's meaning.
    for (int m = 0; m < 12 && mon < 0; m++)
        if (eq(month, date_months[m].cat_full) || eq(month, date_months[m].cat_short)) mon = m;
    long mday;
    if (mon < 0 || !whole_number(day, &mday) || mday < 1 || mday > date_months[mon].value) return false;
    int year;
    if (s2 != std::string::npos) {
        long y;
        if (!whole_number(d.substr(s2 + sep.size()), &y)) return false;
        // 0 to 68 means 2000 to 2068 and 69 to 99 means 1969 to 1999; 100 to 1968 is refused and
        // larger numbers are taken as they stand. iso_encode and date_numeric_str_to_time split
        // two-digit years at other points.
        if (y <= 68) year = 2000 + (int)y;
        else if (y <= 99) year = 1900 + (int)y;
        else if (y < 1969) return false;
        else year = (int)y;
    } else {
        year = now.tm_year + 1900;
        // Today is neither after nor before, so it stays in the current year in both directions.
        // Read on 5 January 2017, "25-DEC" is in 2016 with direction 0 and in 2017 with direction
        // 1.
        const bool after_today = mon > now.tm_mon || (mon == now.tm_mon && mday > now.tm_mday);
        const bool before_today = mon < now.tm_mon || (mon == now.tm_mon && mday < now.tm_mday);
        if (direction == 0 && after_today) year--;
        if (direction == 1 && before_today) year++;
    }
    // Has to follow the completion of the year. The year is not searched further: "29-FEB" read in
    // March 2017 with direction 0 stays in 2017 and fails.
    if (mon == 1 && mday == 29 && !leap(year)) return false;
    tm->tm_year = year - 1900;
    tm->tm_mon = mon;
    tm->tm_mday = (int)mday;
    return true;
}

// A special day or a weekday, as days from today.
bool legacy_word(const std::string &d, int direction, const struct tm &now, int *days)
{
    // Special days come first, so a weekday name that happens to be the same word cannot hide
    // them.
    for (const auto &s : date_specialdays) {
        if (eq(d, s.cat_full) || eq(d, s.cat_short)) {
            *days = s.value;
            return true;
        }
    }
    int wday = -1;
    for (const auto &w : date_weekdays)
        if (wday < 0 && (eq(d, w.locale_full) || eq(d, w.locale_abbr))) wday = w.value;
    for (const auto &w : date_weekdays)
        if (wday < 0 && (eq(d, w.cat_full) || eq(d, w.cat_short))) wday = w.value;
    if (wday < 0) return false;
    // Today's own weekday means today, not a week away. On a Wednesday (3), "FRI" (5) gives (5 - 3
    // + 7) % 7 = 2 with direction 1 and -((3 - 5 + 7) % 7) = -5 with direction 0.
    if (wday == now.tm_wday) *days = 0;
    else if (direction == 1) *days = (wday - now.tm_wday + 7) % 7;
    else *days = -((now.tm_wday - wday + 7) % 7);
    return true;
}

// --- ISO 8601 --------------------------------------------------------------------------

// Fields given by an ISO 8601 text; -1 when absent.
struct iso_fields_t {
    // Digits cannot yield a negative value, so a test for < 0 is enough to find a missing field.
    // century and year hold two digits each: 2017 is century 20 and year 17.
    int century = -1, year = -1, month = -1, day = -1, yday = -1, week = -1, wday = -1;
    int hour = -1, minute = -1, second = -1;
    bool zone = false;
    long offset = 0; // seconds east of UTC
};

// A cursor over the text: runs of digits of exact lengths and single characters.
struct iso_scan_t {
    const char *p;

    // Looks ahead without moving the cursor. The terminator is not a digit, so the count stops at
    // the end of the text. The parsers choose a form by this length before they consume it.
    size_t run() const
    {
        size_t n = 0;
        while (p[n] >= '0' && p[n] <= '9') n++;
        return n;
    }
    bool at(char c) const { return *p == c; }
    // The ISO parser works on the text as given, not on an upper-cased copy, so letters are tested
    // in both cases.
    bool at_week() const { return *p == 'W' || *p == 'w'; }
    bool take(char c)
    {
        if (*p != c) return false;
        p++;
        return true;
    }
    // Takes exactly n digits as one field (the run must be n long when whole).
    bool digits(size_t n, int *v)
    {
        // The digits are checked before anything is stored, so on failure neither the cursor nor
        // *v has changed. Digits beyond n stay for the next field, which is how "20170105" is cut
        // into parts.
        for (size_t i = 0; i < n; i++)
            if (p[i] < '0' || p[i] > '9') return false;
        int x = 0;
        for (size_t i = 0; i < n; i++) x = x * 10 + (p[i] - '0');
        *v = x;
        p += n;
        return true;
    }
    bool end() const { return *p == '\0'; }
};

// Week forms after the year part (at "W"): Www, Www-D, WwwD, or "W-D" when
// alone is set (no week number).
bool iso_week(iso_scan_t &s, iso_fields_t *f, bool alone)
{
    s.p++; // "W"
    // "-W-3" sets the weekday alone. The other forms also set a week number, which iso_valid later
    // refuses.
    if (alone && s.at('-')) {
        s.p++;
        return s.run() == 1 && s.digits(1, &f->wday);
    }
    const size_t n = s.run();
    if (n == 3) return s.digits(2, &f->week) && s.digits(1, &f->wday);
    if (n != 2 || !s.digits(2, &f->week)) return false;
    if (s.at('-') && s.p[1] >= '0' && s.p[1] <= '9') {
        s.p++;
        return s.run() == 1 && s.digits(1, &f->wday);
    }
    return true;
}

// After a year (YYYY or -YY): -MM[-DD], -DDD, -Www..., Www...; *must_end for forms stopping at the month.
bool iso_after_year(iso_scan_t &s, iso_fields_t *f, bool *must_end)
{
    // Separates the forms by the length of the digit run after the hyphen: three digits are a day
    // of the year ("2017-005"), two are a month. A year alone sets *must_end as well.
    if (s.at_week()) return iso_week(s, f, false);
    if (!s.at('-')) {
        *must_end = true;
        return true;
    }
    s.p++;
    if (s.at_week()) return iso_week(s, f, false);
    const size_t n = s.run();
    if (n == 3) return s.digits(3, &f->yday);
    if (n != 2 || !s.digits(2, &f->month)) return false;
    if (s.at('-')) {
        s.p++;
        return s.run() == 2 && s.digits(2, &f->day);
    }
    *must_end = true;
    return true;
}

// The time part at s: hh, hhmm, hhmmss, hh:mm, hh:mm:ss, hh:mm:ss.ffffff,
// or after a "T" the truncated -mm, -mm:ss, -mmss, --ss.
bool iso_time(iso_scan_t &s, iso_fields_t *f, bool after_t)
{
    // A hyphen stands for each omitted leading field, which iso_encode fills from the current
    // time: "T-20:30" gives minute 20 and second 30, "T--30" the second alone.
    if (after_t && s.at('-')) {
        s.p++;
        if (s.take('-')) return s.run() == 2 && s.digits(2, &f->second);
        const size_t n = s.run();
        if (n == 4) return s.digits(2, &f->minute) && s.digits(2, &f->second);
        if (n != 2 || !s.digits(2, &f->minute)) return false;
        if (s.take(':')) return s.run() == 2 && s.digits(2, &f->second);
        return true;
    }
    // The compact forms must be one unbroken run: "1020" is hour and minute, "102030" adds
    // seconds. With separators, each further field needs exactly two digits.
    const size_t n = s.run();
    if (n == 4) return s.digits(2, &f->hour) && s.digits(2, &f->minute);
    if (n == 6) return s.digits(2, &f->hour) && s.digits(2, &f->minute) && s.digits(2, &f->second);
    if (n != 2 || !s.digits(2, &f->hour)) return false;
    if (!s.take(':')) return true;
    if (s.run() != 2 || !s.digits(2, &f->minute)) return false;
    if (!s.take(':')) return true;
    if (s.run() != 2 || !s.digits(2, &f->second)) return false;
    if (s.take('.')) {
        int fraction; // accepted, then disregarded
        return s.run() == 6 && s.digits(6, &fraction);
    }
    return true;
}

// Without a zone this succeeds and consumes nothing; f->zone stays false and the time is then
// taken as local. A lone "Z" sets the flag with offset 0, which is not the same as no zone.
bool iso_zone(iso_scan_t &s, iso_fields_t *f)
{
    if (s.take('Z') || s.take('z')) {
        f->zone = true;
        return true;
    }
    if (!s.at('+') && !s.at('-')) return true;
    const long sign = *s.p == '-' ? -1 : 1;
    s.p++;
    int zh, zm = 0;
    const size_t n = s.run();
    if (n == 4) {
        if (!s.digits(2, &zh) || !s.digits(2, &zm)) return false;
    } else {
        if (n != 2 || !s.digits(2, &zh)) return false;
        if (s.take(':') && (s.run() != 2 || !s.digits(2, &zm))) return false;
    }
    if (zh > 23 || zm > 59) return false;
    f->zone = true;
    // The sign covers hours and minutes together: "-0130" gives -(3600 + 1800) = -5400.
    f->offset = sign * (zh * 3600L + zm * 60L);
    return true;
}

// Parses the text into fields; false when it is no ISO 8601 text.
bool iso_parse(const char *text, iso_fields_t *f)
{
    iso_scan_t s{text};
    bool must_end = false, time_first = false;
    if (s.at('T') || s.at('t')) {
        // no date part
    } else if (s.run() > 0) {
        // The length of the first digit run selects the date form, and the character after it
        // tells a time from a date: "1020Z" is 10:20, while "1020" is read as a year. A compact
        // time with neither ":" nor "Z" after it needs a leading "T".
        const size_t n = s.run();
        const char after = s.p[n];
        if (after == ':' || after == 'Z' || after == 'z') {
            time_first = true;
        } else if (n == 2 && after == '\0') {
            s.digits(2, &f->century);
        } else if (n == 4) {
            s.digits(2, &f->century);
            s.digits(2, &f->year);
            if (!iso_after_year(s, f, &must_end)) return false;
        } else if (n == 8) {
            // The results of digits are not tested here because the run length has already shown
            // that the digits are there.
            s.digits(2, &f->century);
            s.digits(2, &f->year);
            s.digits(2, &f->month);
            s.digits(2, &f->day);
        } else if (n == 7) {
            s.digits(2, &f->century);
            s.digits(2, &f->year);
            s.digits(3, &f->yday);
        } else if (n == 6) {
            s.digits(2, &f->year);
            s.digits(2, &f->month);
            s.digits(2, &f->day);
        } else if (n == 5) {
            s.digits(2, &f->year);
            s.digits(3, &f->yday);
        } else {
            return false;
        }
    } else if (s.take('-')) {
        // Each leading hyphen stands for an omitted part: two leave out the year, three the year
        // and the month. iso_encode fills them in from today.
        if (s.take('-')) {
            if (s.take('-')) {
                if (s.run() != 2 || !s.digits(2, &f->day)) return false; // ---DD
            } else {
                const size_t n = s.run(); // --MM, --MM-DD, --MMDD
                if (n == 4) {
                    s.digits(2, &f->month);
                    s.digits(2, &f->day);
                } else if (n == 2) {
                    s.digits(2, &f->month);
                    if (s.take('-')) {
                        if (s.run() != 2 || !s.digits(2, &f->day)) return false;
                    } else {
                        must_end = true;
                    }
                } else {
                    return false;
                }
            }
        } else if (s.at_week()) {
            if (!iso_week(s, f, true)) return false; // -Www, -Www-D, -WwwD, -W-D
        } else {
            // After a single hyphen the length decides again: "-005" is a day of the year, "-1701"
            // is year 17 and month 1, and two digits are a year that may go on with a month, a day
            // or a week.
            const size_t n = s.run();
            if (n == 3) {
                s.digits(3, &f->yday); // -DDD
            } else if (n == 4) {
                s.digits(2, &f->year); // -YYMM
                s.digits(2, &f->month);
                must_end = true;
            } else if (n == 2) {
                s.digits(2, &f->year); // -YY...
                if (!iso_after_year(s, f, &must_end)) return false;
            } else {
                return false;
            }
        }
    } else {
        return false;
    }
    // Forms that stop at a year or month have no day for a time to belong to, so neither a time
    // nor a zone may follow.
    if (must_end) return s.end();
    if (time_first) {
        if (!iso_time(s, f, false)) return false;
    } else if (s.take('T') || s.take('t')) {
        if (!iso_time(s, f, true)) return false;
    }
    return iso_zone(s, f) && s.end();
}

// A missing field (-1) passes the range check.
bool in(int v, int lo, int hi) { return v < 0 || (v >= lo && v <= hi); }

bool iso_valid(const iso_fields_t &f)
{
    if (f.century >= 0 && f.century != 19 && f.century != 20) return false;
    if (!in(f.month, 1, 12) || !in(f.day, 1, 31) || !in(f.wday, 1, 7) || !in(f.yday, 1, 366)) return false;
    // Hour 24 and second 60 are accepted and carried on by mktime or timegm: 24:00 becomes 00:00
    // of the next day.
    if (!in(f.hour, 0, 24) || !in(f.minute, 0, 59) || !in(f.second, 0, 60)) return false;
    // A day of the year already fixes the date, so it cannot be combined with a month, day, week
    // or weekday.
    if (f.yday >= 0 && (f.month >= 0 || f.day >= 0 || f.week >= 0 || f.wday >= 0)) return false;
    // Week numbers are not taken; a weekday only without a week and a day.
    if (f.week >= 0) return false;
    if (f.wday >= 0 && f.day >= 0) return false;
    return true;
}

// The week of the year used for -W-D: (d + 11 - ((d - w + 9) mod 7)) div 7.
int current_week(const struct tm &t) { return (t.tm_yday + 11 - ((t.tm_yday - t.tm_wday + 9) % 7)) / 7; }

// ISO texts number the weekdays 1 (Monday) to 7 (Sunday), struct tm has Sunday as 0.
int iso_weekday(const struct tm &t) { return t.tm_wday == 0 ? 7 : t.tm_wday; }

// Completes the fields by direction and encodes them; false when the result is negative.
bool iso_encode(iso_fields_t f, int direction, time_t *out)
{
    const time_t now_t = time(nullptr);
    struct tm now;
    if (f.zone) {
        // Shifts now into the given zone, so that missing fields come from the date there. At
        // 23:30 UTC a text with "+01" is completed from the next day, where it is 00:30.
        const time_t shifted = now_t + f.offset;
        gmtime_r(&shifted, &now);
    } else {
        localtime_r(&now_t, &now);
    }
    const int today_month = now.tm_mon + 1;
    // 1. Time fields.
    if (f.second >= 0 && f.minute < 0) f.minute = now.tm_min;
    // Has to come after the minute: "T--30" read at 10:20 first gets minute 20 and then hour 10.
    // Step 2 in turn relies on the hour being set to recognise a time alone.
    if (f.minute >= 0 && f.hour < 0) f.hour = now.tm_hour;
    // 2. A time alone is today.
    if (f.hour >= 0 && f.day < 0 && f.wday < 0 && f.yday < 0 && f.month < 0 && f.week < 0) f.yday = now.tm_yday + 1;
    // 3. A day without a month.
    if (f.day >= 0 && f.month < 0) {
        // The month may leave 1 to 12 here. "---20" read on 5 January with direction 0 gives month
        // 0, so tm_mon is -1 and the conversion makes it December of the year before. Step 5 sees
        // that month as earlier than today's and leaves the year alone, so the year is not taken
        // back twice.
        f.month = today_month;
        if (direction == 0 && f.day > now.tm_mday) f.month--;
        if (direction == 1 && f.day < now.tm_mday) f.month++;
    }
    // 4. A weekday without a week.
    if (f.wday >= 0 && f.week < 0) {
        f.week = current_week(now);
        if (direction == 0 && f.wday > iso_weekday(now)) f.week--;
        if (direction == 1 && f.wday < iso_weekday(now)) f.week++;
    }
    // 5. Year and century.
    if (f.year >= 0 && f.century < 0) f.century = f.year >= 51 ? 19 : 20;
    // A century alone means its first year: "20" becomes 2000, and step 6 makes that 1 January.
    if (f.century >= 0 && f.year < 0) {
        f.year = 0;
    } else if (f.year < 0 && (f.yday >= 0 || f.month >= 0 || f.week >= 0)) {
        // The year is moved by one at most, depending on the side of today the given fields fall
        // on. "--12-25" read on 5 January 2017 with direction 0 lies after today and becomes 2016,
        // stored as century 20 and year 16.
        const int cur = now.tm_year + 1900;
        int year = cur;
        bool after, before;
        if (f.yday >= 0) {
            after = f.yday > now.tm_yday + 1;
            before = f.yday < now.tm_yday + 1;
        } else if (f.week >= 0) {
            const int cw = current_week(now), wd = f.wday >= 0 ? f.wday : 1;
            after = f.week > cw || (f.week == cw && wd > iso_weekday(now));
            before = f.week < cw || (f.week == cw && wd < iso_weekday(now));
        } else {
            const int d = f.day >= 0 ? f.day : 1;
            after = f.month > today_month || (f.month == today_month && d > now.tm_mday);
            before = f.month < today_month || (f.month == today_month && d < now.tm_mday);
        }
        if (direction == 0 && after) year--;
        if (direction == 1 && before) year++;
        f.century = year / 100;
        f.year = year % 100;
    }
    // 6. Lower fields take their first value.
    if (f.yday < 0 && f.month < 0 && f.week < 0) f.yday = 1;
    // Waits until the year is settled, because before that a missing day still has to be
    // recognisable as missing.
    if (f.month >= 0 && f.day < 0) f.day = 1;
    if (f.week >= 0 && f.wday < 0) f.wday = 1;
    if (f.hour < 0) f.hour = 0;
    if (f.minute < 0) f.minute = 0;
    if (f.second < 0) f.second = 0;

    struct tm tm{};
    tm.tm_year = f.century * 100 + f.year - 1900;
    tm.tm_hour = f.hour;
    tm.tm_min = f.minute;
    tm.tm_sec = f.second;
    if (f.week >= 0) {
        // ISO weeks: week 1 holds January 4.
        struct tm jan3{};
        // timegm followed by gmtime_r is used to learn the weekday of 3 January in that year; the
        // local zone plays no part.
        jan3.tm_year = tm.tm_year;
        jan3.tm_mday = 3;
        jan3.tm_hour = 12;
        time_t j = timegm(&jan3);
        gmtime_r(&j, &jan3);
        tm.tm_mon = 0;
        // Counts from 3 January's weekday to a day of January, which may be below 1 or above 31
        // and is then normalised. For week 1, weekday 4 of 2017, 3 January is a Tuesday (2): 7 + 4
        // - 2 - 4 = 5, the 5th.
        tm.tm_mday = f.week * 7 + f.wday - jan3.tm_wday - 4;
    } else if (f.month >= 0) {
        // Months out of range (a day taken into the month before or after) normalise.
        tm.tm_mon = f.month - 1;
        tm.tm_mday = f.day;
    } else {
        tm.tm_mon = 0;
        tm.tm_mday = f.yday;
    }
    // An offset east of UTC is ahead of it, so it is subtracted: 10:20+01:00 is 09:20 UTC. Without
    // a zone the fields are local time.
    const time_t t = f.zone ? timegm(&tm) - f.offset : local_time(tm);
    // Refuses times before 1970 and also catches the -1 that mktime and timegm return on failure.
    if (t < 0) return false;
    *out = t;
    return true;
}

// --- Numeric tokens ----------------------------------------------------------------------

// strftime formats of the numeric token types; "." and ":" stand for the
// catalogue's field and time separators. Types 6 and 7 are the time itself.
constexpr const char *numeric_formats[9] = {
    "%y%m%d.%H%M%S", "%Y%m%d.%H%M%S", "%y%m%d.%H%M", "%Y%m%d.%H%M", "%y%m%d", "%Y%m%d", nullptr, nullptr,
    "%y%m%d.%H:%M",
};

// The type's format with the separators of the catalogue.
std::string numeric_format(int type)
{
    // Must not be called for types 6 and 7, whose entry is a null pointer; both callers deal with
    // those types first. Writer and reader share this format, so their separators agree.
    std::string f;
    for (const char *p = numeric_formats[type]; *p != '\0'; p++) {
        if (*p == '.') f += date_fieldsep;
        else if (*p == ':') f += date_timesep;
        else f += *p;
    }
    return f;
}

} // namespace

// Takes a single word, upper-cases it and handles "none" and "now" first. Otherwise it splits the
// word into date and time, writes the parts over a copy of the current local time and converts
// that. *out is written on success only.
int date_str_to_time_legacy(const char *text, int direction, time_t *out)
{
    date_ensure_init();
    if (text == nullptr || text[0] == '\0') return 1;
    char upper[TEXT_MAX];
    // A failed conversion, such as for a text that does not fit the buffer, ends the parse.
    if (!strutl_cvt_case_string(text, 1, sizeof upper, upper)) return 1;
    const char *p = upper;
    while (isspace((unsigned char)*p)) p++;
    const char *e = p;
    while (*e != '\0' && !isspace((unsigned char)*e)) e++;
    // Blanks around the word are allowed, but anything else after it is refused, so the date and
    // time cannot be separated by a blank.
    for (const char *q = e; *q != '\0'; q++)
        if (!isspace((unsigned char)*q)) return 1;
    const std::string token(p, (size_t)(e - p));
    if (eq(token, date_none_str)) {
        *out = 0;
        return 0;
    }
    const time_t now_t = time(nullptr);
    if (eq(token, date_now_str)) {
        *out = now_t;
        return 0;
    }
    struct tm now, tm;
    localtime_r(&now_t, &now);
    // Starting from now means that a time alone, such as "10:20", falls on today.
    tm = now;
    tm.tm_isdst = -1;

    const std::string fsep = date_fieldsep, tsep = date_timesep, dsep = date_datesep;
    std::string date, time_text;
    bool has_date = true, has_time = true;
    size_t f1 = fsep.empty() ? std::string::npos : token.find(fsep);
    if (f1 == std::string::npos) {
        // Without a field separator the time separator decides: "10:20" is a time, "MON" a date.
        if (token.find(tsep) != std::string::npos) {
            has_date = false;
            time_text = token;
        } else {
            has_time = false;
            date = token;
        }
    } else {
        // With two periods the split is at the second, so that a period inside the date stays
        // there: "05-JAN.-17.10:20" becomes "05-JAN.-17" and "10:20".
        if (fsep == ".") {
            const size_t f2 = token.find(fsep, f1 + 1);
            if (f2 != std::string::npos) f1 = f2;
        }
        date = token.substr(0, f1);
        time_text = token.substr(f1 + fsep.size());
        // A separator at the end, as in "05-JAN-17.", counts as no time and gives midnight.
        if (time_text.empty()) has_time = false;
    }

    bool utc = false;
    long offset = 0;
    if (has_time) {
        if (!legacy_time(time_text, &tm, &utc, &offset)) return 1;
    } else {
        tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    }
    if (has_date) {
        // The date separator marks the day-month form; a date without one has to be a known word.
        if (!dsep.empty() && date.find(dsep) != std::string::npos) {
            if (!legacy_day_month(date, direction, now, &tm)) return 1;
        } else {
            int days;
            if (!legacy_word(date, direction, now, &days)) return 1;
            // The day may drop below 1: "yesterday" on the 1st gives 0, which the conversion turns
            // into the last day of the month before.
            tm.tm_mday += days;
        }
    }
    const time_t t = utc ? timegm(&tm) - offset : local_time(tm);
    if (t < 0) return 1;
    *out = t;
    return 0;
}

// The legacy grammar goes first, so a text that both grammars accept has its legacy meaning.
// "10:20" is settled there, while "10:20Z" fails on the minute and is read as ISO. When both fail,
// *out is untouched.
int date_str_to_time2(const char *text, int direction, time_t *out)
{
    if (date_str_to_time_legacy(text, direction, out) == 0) return 0;
    // The legacy parser merely reports failure for a null text, and iso_parse would read through
    // the pointer.
    if (text == nullptr) return 1;
    iso_fields_t f;
    if (!iso_parse(text, &f) || !iso_valid(f)) return 1;
    return iso_encode(f, direction, out) ? 0 : 1;
}

int date_str_to_time(const char *text, time_t *out) { return date_str_to_time2(text, 0, out); }

// Needs no date_ensure_init, because it reads the catalogue directly and not the tables. The text
// is fetched again at each call.
const char *date_usage_date_time(void)
{
    char *buf = ks_tls_area_buf(&ks_tls_get()->date_usage, 1024);
    cat_text(MSG_USAGE, buf, 1024);
    return buf;
}

const char *date_fmt_token_numeric(int type, time_t t)
{
    if (type < 0 || type > 8) return nullptr;
    date_ensure_init();
    char *buf = ks_tls_area_buf(&ks_tls_get()->numeric_token_date, 128);
    // Types 6 and 7 print the number itself, without the local zone: 255 gives "255" and "ff".
    if (type == 6) {
        snprintf(buf, 128, "%lu", (unsigned long)t);
    } else if (type == 7) {
        snprintf(buf, 128, "%lx", (unsigned long)t);
    } else {
        struct tm tm;
        // A time that localtime_r cannot break down, or a text too long for the buffer, gives an
        // empty string and not NULL.
        if (localtime_r(&t, &tm) == nullptr || strftime(buf, 128, numeric_format(type).c_str(), &tm) == 0)
            buf[0] = '\0';
    }
    return buf;
}

// Reads the number directly for types 6 and 7, otherwise follows the format that
// date_fmt_token_numeric writes with. *out is set only when 1 is returned.
int date_numeric_str_to_time(int type, const char *text, time_t *out)
{
    if (text == nullptr || out == nullptr || type < 0 || type > 8) return 0;
    date_ensure_init();
    if (type == 6 || type == 7) {
        // strtoul would itself skip blanks and accept a sign, so the first character has to be a
        // digit of the base.
        if (!isxdigit((unsigned char)text[0]) || (type == 6 && !isdigit((unsigned char)text[0]))) return 0;
        *out = (time_t)strtoul(text, nullptr, type == 6 ? 10 : 16);
        return 1;
    }
    // Walk the format: each conversion takes its field's characters, the
    // separators must match literally.
    const std::string fmt = numeric_format(type);
    // Fields the format does not contain stay 0, so types 4 and 5 give local midnight.
    struct tm tm{};
    const char *p = text;
    for (size_t i = 0; i < fmt.size(); i++) {
        if (fmt[i] != '%') {
            if (*p != fmt[i]) return 0;
            p++;
            continue;
        }
        const char conv = fmt[++i];
        const size_t width = conv == 'Y' ? 4 : 2;
        // The length is checked first, so that a short text cannot move p past its terminator.
        if (strnlen(p, width) < width || !isdigit((unsigned char)*p)) return 0;
        const std::string field(p, width);
        const int v = atoi(field.c_str());
        p += width;
        switch (conv) {
        case 'y':
        // Two-digit years up to 69 are in the 2000s and 70 to 99 in the 1900s; larger values,
        // which only the four-digit form can hold, are the year itself.
        case 'Y': tm.tm_year = (v <= 69 ? 2000 + v : v <= 99 ? 1900 + v : v) - 1900; break;
        case 'm': tm.tm_mon = v - 1; break;
        case 'd': tm.tm_mday = v; break;
        case 'H': tm.tm_hour = v; break;
        case 'M': tm.tm_min = v; break;
        default: tm.tm_sec = v; break;
        }
    }
    const time_t t = local_time(tm);
    // Only mktime's error value is refused here; other negative times are accepted, unlike in the
    // text parsers.
    if (t == (time_t)-1) return 0;
    *out = t;
    return 1;
}
