// Dates: the clock, broken-down times and date tokens.
#pragma once

#include <sys/time.h>
#include <time.h>

#include "lib/ks/proc/vlthread.h"

// Date styles (0 passed as a style means the process default).
#define DATE_STYLE_DEFAULT 0
#define DATE_STYLE_LEGACY 1
#define DATE_STYLE_ISO 2

// Token kinds.
#define DATE_TOKEN_DATE_TIME 0
#define DATE_TOKEN_DATE 1
#define DATE_TOKEN_SHORT 2
#define DATE_TOKEN_DATE_TIME_USEC 3

extern vlthread_mutex_t default_date_style_crit;

// Fills tv with the current time, microseconds always in 0..999999.
void date_get_timeval(struct timeval *tv);
// The current time's whole seconds, for a time that is stored or shown.
time_t date_wall_seconds(void);
// Fills tv with the monotonic time (CLOCK_MONOTONIC): it never steps with the
// wall clock, and only differences between two readings mean anything.
void date_get_monotonic(struct timeval *tv);

// A clock as the modules that measure time take it: monotonic time for due
// times and ages, wall time for dates that are shown or stored, and a wait.
// Each module reads the process clock (date_system_clock) unless it was given
// another; a test gives a record of its own to move time by hand. Readings
// keep microseconds in 0..999999.
struct date_clock_t {
    void (*mono)(const date_clock_t *clock, struct timeval *out);
    void (*wall)(const date_clock_t *clock, struct timeval *out);
    // Waits ms milliseconds; nothing for ms <= 0.
    void (*sleep_ms)(const date_clock_t *clock, long ms);
    void *data; // the clock's own state
};

// CLOCK_MONOTONIC, gettimeofday and a select on no descriptors.
extern const date_clock_t date_system_clock;

// --- Timevals -------------------------------------------------------------------------
// The one set of timeval arithmetic: every result keeps microseconds in
// 0..999999 (seconds carry), whatever the inputs' microseconds were.

// tv with its microseconds carried into seconds.
constexpr struct timeval date_tv_norm(struct timeval tv)
{
    tv.tv_sec += tv.tv_usec / 1000000;
    tv.tv_usec %= 1000000;
    if (tv.tv_usec < 0) {
        tv.tv_usec += 1000000;
        tv.tv_sec--;
    }
    return tv;
}
constexpr struct timeval date_tv_add(struct timeval a, struct timeval b)
{
    return date_tv_norm({a.tv_sec + b.tv_sec, a.tv_usec + b.tv_usec});
}
// a - b (negative when b is later).
constexpr struct timeval date_tv_sub(struct timeval a, struct timeval b)
{
    return date_tv_norm({a.tv_sec - b.tv_sec, a.tv_usec - b.tv_usec});
}
constexpr struct timeval date_tv_add_ms(struct timeval tv, long long ms)
{
    return date_tv_norm({static_cast<time_t>(tv.tv_sec + ms / 1000),
                         static_cast<suseconds_t>(tv.tv_usec + (ms % 1000) * 1000)});
}
// -1, 0 or 1 as a is before, at or after b (both normalised).
constexpr int date_tv_cmp(struct timeval a, struct timeval b)
{
    if (a.tv_sec != b.tv_sec)
        return a.tv_sec < b.tv_sec ? -1 : 1;
    return a.tv_usec < b.tv_usec ? -1 : a.tv_usec > b.tv_usec ? 1 : 0;
}
// Whole milliseconds of tv, rounded towards the past.
constexpr long long date_tv_to_ms(struct timeval tv)
{
    tv = date_tv_norm(tv);
    return static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}
// Microseconds of tv.
constexpr long long date_tv_to_us(struct timeval tv)
{
    return static_cast<long long>(tv.tv_sec) * 1000000 + tv.tv_usec;
}
// The clock's monotonic reading, for due times and ages.
inline struct timeval date_clock_mono(const date_clock_t *clock)
{
    struct timeval tv;
    clock->mono(clock, &tv);
    return tv;
}
// The same in milliseconds.
inline long long date_clock_mono_ms(const date_clock_t *clock) { return date_tv_to_ms(date_clock_mono(clock)); }
// Broken-down local (UTC) time of *t, or of now when t is NULL; returns out.
struct tm *date_get_localtime(const time_t *t, struct tm *out);
struct tm *date_get_gmtime(const time_t *t, struct tm *out);
// t minus 365 or 366 days.
time_t date_one_year_ago(time_t t);
// Per-thread text of the local time formatted with "%c".
const char *date_fmt_long_date_time(time_t t);
// Per-thread texts of the local time: "%x %X", "%x" (at most 31 characters),
// "%H:%M:%S", and the listing form ("%b %d %H:%M" within the last year, else
// "%b %d  %Y").
const char *date_fmt_short_date_time(time_t t);
const char *date_fmt_short_date(time_t t);
const char *date_fmt_short_time(time_t t);
const char *date_fmt_ls_date_time(time_t t);
// The process default style (VLM_ISO_DATE_FMT "0" selects legacy), 1 or 2.
int date_fmt_get_default_date_style(void);
// Sets the process default style; returns the previous one.
int date_fmt_set_default_style(int style);
// A date token as a new heap string (free with free); NULL for a negative time.
char *date_fmt_token_general(time_t t, int kind, int style, long usec, int utc);
// Tokens in the default style kept in per-thread slots (valid until the same
// function runs again in the thread); NULL for a negative time, the slot
// left as it was. Date and time, date, date and time for path names (a slot
// of its own), UTC date and time, short.
const char *date_fmt_token_date_time(time_t t);
const char *date_fmt_token_date(time_t t);
const char *date_fmt_token_date_time_pname(time_t t);
const char *date_fmt_token_utc(time_t t);
const char *date_fmt_token_short_date_time(time_t t);

// --- Parsing ---------------------------------------------------------------------------
// Words and separators come from the date catalogue (so a translation
// applies), month and weekday names also from the process locale; both are
// read once, at the first parse or numeric token.

struct imsg_msg_table_t;
extern const imsg_msg_table_t _date_ks_msg_table;

// A legacy date token (05-Jan-17.10:20, yesterday, mon, 10:00UTC+1, now,
// none; any case) or an ISO 8601 text (2017-01-05T10:20:30Z, --01-05,
// T10:20): 0 with the time, 1 when the text is not a date. Missing fields
// are completed towards the past (direction 0) or the future (1).
int date_str_to_time(const char *text, time_t *out);
int date_str_to_time2(const char *text, int direction, time_t *out);
// The legacy grammar alone: 0 or 1.
int date_str_to_time_legacy(const char *text, int direction, time_t *out);
// The text describing the accepted grammar; per-thread.
const char *date_usage_date_time(void);
// Numeric token of type 0-8 (170105.102030, 20170105.102030, 170105.1020,
// 20170105.1020, 170105, 20170105, decimal time, hexadecimal time,
// 170105.10:20) of the local time; per-thread, NULL for another type.
const char *date_fmt_token_numeric(int type, time_t t);
// Reads a numeric token of type: 1 with *out set, 0 when it cannot be read
// (1 is success here).
int date_numeric_str_to_time(int type, const char *text, time_t *out);
