// Dates: the clock, broken-down times and date tokens.
#include "lib/ks/proc/date.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>

#include "lib/ks/mem/ks_tls.h"
#include "lib/ks/proc/evutl.h"

// Reads the wall and monotonic clocks and turns times into broken-down form, display texts and
// date tokens. The display and token functions without a caller's buffer keep their result in
// per-thread storage, so a later call of the same function on that thread replaces it;
// date_fmt_token_general instead returns a heap string that the caller frees. Tokens follow a
// process-wide default style, read from the environment on first use and guarded by this mutex.
vlthread_mutex_t default_date_style_crit = VLTHREAD_MUTEX_INITIALIZER;
static int default_date_fmt_style = DATE_STYLE_ISO;
static int default_date_style_read = 0;

void date_get_timeval(struct timeval *tv)
{
    struct timeval t;
    // Microseconds of up to one extra second are carried over: 5 s and 1200000 us become 6 s and
    // 200000 us. Anything further out is dropped for time(), which has whole seconds only.
    if (gettimeofday(&t, nullptr) == 0 && t.tv_usec >= 0 && t.tv_usec <= 1999999) {
        if (t.tv_usec >= 1000000) {
            t.tv_usec -= 1000000;
            t.tv_sec += 1;
        }
        *tv = t;
        return;
    }
    tv->tv_sec = time(nullptr);
    tv->tv_usec = 0;
}

time_t date_wall_seconds(void)
{
    struct timeval tv;
    date_get_timeval(&tv);
    return tv.tv_sec;
}

void date_get_monotonic(struct timeval *tv)
{
    struct timespec ts;
    // CLOCK_MONOTONIC cannot fail on the systems this runs on; the wall
    // clock stands in rather than leaving the reading undefined.
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        date_get_timeval(tv);
        return;
    }
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
}

static void date_system_mono(const date_clock_t *, struct timeval *out) { date_get_monotonic(out); }

static void date_system_wall(const date_clock_t *, struct timeval *out) { date_get_timeval(out); }

// select on no descriptors: the wait the code has always used, which a
// signal may cut short (the caller reads the clock again afterwards).
static void date_system_sleep(const date_clock_t *, long ms)
{
    if (ms <= 0) return;
    // 1500 ms becomes 1 s and 500000 us, as tv_usec has to stay below a million.
    struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
    (void)select(0, nullptr, nullptr, nullptr, &tv);
}

const date_clock_t date_system_clock = {date_system_mono, date_system_wall, date_system_sleep, nullptr};

struct tm *date_get_localtime(const time_t *t, struct tm *out)
{
    // A NULL t means the present time; the copy gives localtime_r an address in both cases.
    time_t now = t != nullptr ? *t : time(nullptr);
    return localtime_r(&now, out);
}

struct tm *date_get_gmtime(const time_t *t, struct tm *out)
{
    time_t now = t != nullptr ? *t : time(nullptr);
    return gmtime_r(&now, out);
}

time_t date_one_year_ago(time_t t)
{
    struct tm tm;
    localtime_r(&t, &tm);
    const int y = tm.tm_year, m = tm.tm_mon;
    // tm_year counts from 1900, a multiple of 4, so y % 4 == 0 marks a leap year. The year back
    // from t holds a 29 February when t is in March or later of a leap year, or in January or
    // February of the year after: 10 March 2024 goes back 366 days to 10 March 2023.
    const bool leap_span = (y % 4 == 0 && m >= 2) || (y % 4 == 1 && m <= 1);
    return t - (time_t)(leap_span ? 366 : 365) * 86400;
}

const char *date_fmt_long_date_time(time_t t)
{
    ks_tls_t *tls = ks_tls_get();
    char *buf = ks_tls_area_buf(&tls->long_date_time, 128);
    struct tm tm;
    localtime_r(&t, &tm);
    // strftime gives 0 when the text does not fit and leaves the buffer undefined, hence the empty
    // string.
    if (strftime(buf, 128, "%c", &tm) == 0) buf[0] = '\0';
    return buf;
}

// strftime of the local time of t into a per-thread member of size bytes.
static const char *fmt_local(char **member, int size, const char *fmt, time_t t)
{
    char *buf = ks_tls_area_buf(member, size);
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr || strftime(buf, (size_t)size, fmt, &tm) == 0) buf[0] = '\0';
    return buf;
}

const char *date_fmt_short_date_time(time_t t) { return fmt_local(&ks_tls_get()->short_date_time, 128, "%x %X", t); }

const char *date_fmt_short_date(time_t t) { return fmt_local(&ks_tls_get()->short_date, 32, "%x", t); }

const char *date_fmt_short_time(time_t t) { return fmt_local(&ks_tls_get()->short_time, 128, "%H:%M:%S", t); }

const char *date_fmt_ls_date_time(time_t t)
{
    const time_t now = time(nullptr);
    // As in ls, a time within the last year shows hour and minute; an older or a future one shows
    // the year. The second blank in the other format keeps both equally wide.
    const bool recent = t > date_one_year_ago(now) && t <= now;
    return fmt_local(&ks_tls_get()->ls_date_time, 128, recent ? "%b %d %H:%M" : "%b %d  %Y", t);
}

int date_fmt_get_default_date_style(void)
{
    // The flag is stored with release order after the style, so a thread that sees it set also
    // sees the style from the environment and can skip the lock.
    if (!__atomic_load_n(&default_date_style_read, __ATOMIC_ACQUIRE)) {
        vlthread_mutex_lock(&default_date_style_crit);
        if (!default_date_style_read) {
            char buf[256];
            // Only the exact value "0" chooses the legacy style; every other value leaves ISO.
            if (getenv_safe("VLM_ISO_DATE_FMT", buf, sizeof buf, nullptr) != nullptr && strcmp(buf, "0") == 0)
                default_date_fmt_style = DATE_STYLE_LEGACY;
            __atomic_store_n(&default_date_style_read, 1, __ATOMIC_RELEASE);
        }
        vlthread_mutex_unlock(&default_date_style_crit);
    }
    return default_date_fmt_style;
}

int date_fmt_set_default_style(int style)
{
    (void)date_fmt_get_default_date_style();
    // The environment has been read by now, so old is the real default and a later first read
    // cannot overwrite the new style.
    vlthread_mutex_lock(&default_date_style_crit);
    int old = default_date_fmt_style;
    default_date_fmt_style = style;
    vlthread_mutex_unlock(&default_date_style_crit);
    return old;
}

// "Z" or "+hh:mm" / "-hh:mm" for the local offset of t.
static void date_iso_zone(time_t t, int utc, char *z, size_t zsize)
{
    if (utc) {
        snprintf(z, zsize, "Z");
        return;
    }
    struct tm g, l;
    gmtime_r(&t, &g);
    localtime_r(&t, &l);
    // The weekdays tell whether the two times fall on different days: 1 means UTC is a day ahead,
    // 6 that local time is. For UTC Monday 20:00 and local Tuesday 05:00, d is 6, the local hour
    // becomes 29 and the offset is 9 hours, "+09:00".
    int d = (g.tm_wday - l.tm_wday + 7) % 7;
    if (d == 1) g.tm_hour += 24;
    if (d == 6) l.tm_hour += 24;
    long off = (long)(l.tm_hour - g.tm_hour) * 3600 + (long)(l.tm_min - g.tm_min) * 60 + (l.tm_sec - g.tm_sec);
    if (off == 0) {
        snprintf(z, zsize, "Z");
        return;
    }
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off before dividing, so that -12600 seconds gives "-03:30" without a
    // second minus in the minutes.
    if (off < 0) off = -off;
    snprintf(z, zsize, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
}

// The result is a heap string, or NULL for a negative time or when memory runs out. usec is used
// only by the ISO style's DATE_TOKEN_DATE_TIME_USEC; the legacy style treats that kind as a plain
// date and time.
char *date_fmt_token_general(time_t t, int kind, int style, long usec, int utc)
{
    if (style == DATE_STYLE_DEFAULT) style = date_fmt_get_default_date_style();
    if (t < 0) return nullptr;
    struct tm tm;
    if (utc)
        gmtime_r(&t, &tm);
    else
        localtime_r(&t, &tm);
    char out[128];
    out[0] = '\0';
    const time_t now = time(nullptr);
    // A short token drops the time of day for a future time or one a year old or more, and
    // otherwise drops the year.
    const bool date_only_short = t > now || t <= date_one_year_ago(now);
    if (style == DATE_STYLE_LEGACY) {
        const char *z = utc ? "UTC" : "";
        char fmt[64];
        switch (kind) {
        case DATE_TOKEN_DATE:
            // Percent signs are doubled because snprintf builds the format that strftime then
            // reads: "%%d" arrives there as "%d".
            snprintf(fmt, sizeof fmt, "%%d-%%b-%%y");
            break;
        case DATE_TOKEN_SHORT:
            if (date_only_short)
                snprintf(fmt, sizeof fmt, "%%d-%%b-%%Y");
            else
                snprintf(fmt, sizeof fmt, "%%d-%%b.%%H:%%M%s", z);
            break;
        default:
            snprintf(fmt, sizeof fmt, "%%d-%%b-%%y.%%H:%%M:%%S%s", z);
            break;
        }
        char raw[128];
        if (strftime(raw, sizeof raw, fmt, &tm) == 0) raw[0] = '\0';
        size_t j = 0;
        // Blanks that strftime may produce, as from a locale's month name, are left out so that
        // the token stays one word.
        for (size_t i = 0; raw[i] != '\0' && j + 1 < sizeof out; i++)
            if (raw[i] != ' ') out[j++] = raw[i];
        out[j] = '\0';
    } else {
        char z[16];
        date_iso_zone(t, utc, z, sizeof z);
        const int Y = tm.tm_year + 1900, M = tm.tm_mon + 1;
        switch (kind) {
        case DATE_TOKEN_DATE:
            snprintf(out, sizeof out, "%04d-%02d-%02d", Y, M, tm.tm_mday);
            break;
        case DATE_TOKEN_SHORT:
            if (date_only_short)
                snprintf(out, sizeof out, "%04d-%02d-%02d", Y, M, tm.tm_mday);
            else
                snprintf(out, sizeof out, "--%02d-%02dT%02d:%02d", M, tm.tm_mday, tm.tm_hour, tm.tm_min);
            break;
        case DATE_TOKEN_DATE_TIME_USEC:
            snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%06d%s", Y, M, tm.tm_mday, tm.tm_hour, tm.tm_min,
                     tm.tm_sec, (int)usec, z);
            break;
        default:
            snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d%s", Y, M, tm.tm_mday, tm.tm_hour, tm.tm_min,
                     tm.tm_sec, z);
            break;
        }
    }
    return strdup(out);
}

// Replaces the slot's text with a new token; NULL (slot kept) for a negative time.
static const char *token_slot(char **slot, time_t t, int kind, int utc)
{
    // The new token is made before the old one is freed, so a failure leaves the earlier result
    // valid. After a success, pointers from earlier calls on the same slot are dead.
    char *tok = date_fmt_token_general(t, kind, DATE_STYLE_DEFAULT, 0, utc);
    if (tok == nullptr) return nullptr;
    free(*slot);
    *slot = tok;
    return tok;
}

const char *date_fmt_token_date_time(time_t t)
{
    return token_slot(&ks_tls_get()->token_date_time, t, DATE_TOKEN_DATE_TIME, 0);
}

const char *date_fmt_token_date(time_t t) { return token_slot(&ks_tls_get()->token_date, t, DATE_TOKEN_DATE, 0); }

// Same text as date_fmt_token_date_time but in a slot of its own, so one thread can hold both
// results at once.
const char *date_fmt_token_date_time_pname(time_t t)
{
    return token_slot(&ks_tls_get()->token_date_time_pname, t, DATE_TOKEN_DATE_TIME, 0);
}

const char *date_fmt_token_utc(time_t t) { return token_slot(&ks_tls_get()->token_utc, t, DATE_TOKEN_DATE_TIME, 1); }

const char *date_fmt_token_short_date_time(time_t t)
{
    return token_slot(&ks_tls_get()->token_short_date_time, t, DATE_TOKEN_SHORT, 0);
}

void date_token_tls_destructor(ks_tls_t *tls)
{
    // Each slot that token_slot fills has to be listed here, or its last token leaks when the
    // thread's storage goes. Setting it to NULL makes a second run harmless.
    char **slots[] = {&tls->token_date_time, &tls->token_date, &tls->token_date_time_pname, &tls->token_utc,
                      &tls->token_short_date_time};
    for (char **s : slots) {
        free(*s);
        *s = nullptr;
    }
}
