/*
 * Turns clock readings into text and text back into seconds. The text calls end in
 * os_get_time_type2, which picks a format by type number; time_str_imp feeds it after breaking the
 * seconds down as local time or UTC. The way back runs from os_time_parse, which fills a struct
 * tm, to os_mktime or os_timegm. Callers pass their own buffer, except in the _static variants,
 * whose function-local buffers are shared by all threads and overwritten by the next call.
 */
#include "libpal/os/os_time_str.h"

#include <stdio.h>
#include <string.h>

#include "libpal/os/os_panic.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "liblog/log2.h"

// Indexed directly by the time type, so the order here, the range check and the switch in
// os_get_time_type2 must change together.
static const char *const time_fmts[] = {
    "%04d-%02d-%02d %02d:%02d:%02d",
    "%04d-%02d-%02d %02d:%02d:%02d.%03d",
    "%04d-%02d-%02d %02d:%02d:%02d.%06d",
    "%04d-%02d-%02d %02d:%02d:%02d.%09d",
    "%02d:%02d:%02d",
    "%02d:%02d:%02d.%03d",
    "%04d%02d%02d%02d%02d%02d",
    "%04d%02d%02d%02d%02d%02d%03d",
    "%04d%02d%02d%02d%02d%02d%06d",
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
char *os_get_time_type2(const struct tm *tm, const uint32_t *nsec, int type, char *buf, size_t size)
{
    PL_CHK_ASSERT(tm && buf && size, buf);
    if (type < 0 || type > 8) {
        log_err("pal", "invalid type=%d", type);
        return buf;
    }
    uint32_t ns = nsec ? *nsec : 0;
    // The fraction is cut, not rounded, to the digits its format prints: 123456789 ns gives 123
    // for types 1, 5 and 7, 123456 for 2 and 8, and the full number for 3.
    int frac = 0;
    switch (type) {
    case 1: case 5: case 7: frac = (int)(ns / 1000000U); break;
    case 2: case 8: frac = (int)(ns / 1000U); break;
    case 3: frac = (int)ns; break;
    default: break;
    }
    const char *fmt = time_fmts[type];
    // struct tm counts years from 1900 and months from 0, so 124 and 4 print as 2024 and 05.
    int Y = tm->tm_year + 1900, M = tm->tm_mon + 1;
    // The clock formats take no date, so they need their own argument list. A format without a
    // fraction simply leaves the trailing frac unused, as printf rules allow.
    if (type == 4 || type == 5)
        str_sprintf_s(buf, size, fmt, tm->tm_hour, tm->tm_min, tm->tm_sec, frac);
    else
        str_sprintf_s(buf, size, fmt, Y, M, tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec, frac);
    return buf;
}
#pragma GCC diagnostic pop

static char *time_str_imp(const os_timespec *ts, int type, char *buf, size_t size, bool utc)
{
    PL_CHK_ASSERT(ts && buf && size, buf);
    // Emptied first so that a failed conversion or a refused type leaves empty text; os_time_cstr
    // tests for exactly that.
    buf[0] = '\0';
    time_t t = (time_t)ts->tv_sec;
    struct tm tm;
    if ((utc ? gmtime_r(&t, &tm) : localtime_r(&t, &tm)) == NULL)
        return buf;
    return os_get_time_type2(&tm, &ts->tv_nsec, type, buf, size);
}

char *os_time_str(const os_timespec *ts, int type, char *buf, size_t size)
{
    return time_str_imp(ts, type, buf, size, false);
}

char *os_time_str_utc(const os_timespec *ts, int type, char *buf, size_t size)
{
    return time_str_imp(ts, type, buf, size, true);
}

char *os_time_str_static(const os_timespec *ts, int type)
{
    static char buf[64];
    return os_time_str(ts, type, buf, sizeof(buf));
}

char *os_time_now_str(int type, char *buf, size_t size)
{
    os_timespec ts = {0, 0};
    os_time_now(&ts);
    return os_time_str(&ts, type, buf, size);
}

char *os_time_now_str_static(int type)
{
    static char buf[64];
    return os_time_now_str(type, buf, sizeof(buf));
}

char *os_time_cstr(int64_t sec, char *buf, size_t size)
{
    os_timespec ts = {sec, 0};
    os_time_str(&ts, 0, buf, size);
    if (size && !buf[0])
        str_safecopy(buf, size, "0000-00-00 00:00:00");
    return buf;
}

char *os_time_cstr_static(int64_t sec)
{
    // Type 0 with a four-digit year takes 19 characters plus the terminator, 20 bytes in all.
    static char buf[24];
    return os_time_cstr(sec, buf, sizeof(buf));
}

int os_time_parse(const char *s, int format, struct tm *tm)
{
    PL_CHK_ASSERT(s && tm, -1);
    if (format == 0) {
        sscanf(s, "%d-%d-%d %d:%d:%d", &tm->tm_year, &tm->tm_mon, &tm->tm_mday, &tm->tm_hour,
               &tm->tm_min, &tm->tm_sec);
    } else if (format == 6) {
        // Offset and length of each field: 20240501134509 is cut into 2024, 05, 01, 13, 45 and 09.
        static const struct { size_t off, len; } pos[6] = {{0, 4}, {4, 2}, {6, 2}, {8, 2}, {10, 2}, {12, 2}};
        int *field[6] = {&tm->tm_year, &tm->tm_mon, &tm->tm_mday, &tm->tm_hour, &tm->tm_min, &tm->tm_sec};
        for (int i = 0; i < 6; i++) {
            char piece[8];
            str_substr_buf(s, pos[i].off, pos[i].len, piece, sizeof(piece));
            *field[i] = str_atoi(piece);
        }
    } else {
        return -1;
    }
    // The text holds a full year and a month from 1; struct tm wants years since 1900 and months
    // from 0.
    tm->tm_year -= 1900;
    tm->tm_mon -= 1;
    // A negative value makes mktime work out for itself whether daylight saving time applies on
    // that date.
    tm->tm_isdst = -1;
    return 0;
}

static int64_t from_str_imp(const char *s, int format, bool utc)
{
    struct tm tm;
    // Fields the text does not supply keep these zeros, so in format 0 a bare "2024-05-01" means
    // midnight of that day.
    memset(&tm, 0, sizeof(tm));
    // An unsupported format yields 0, which is also the value of the epoch itself.
    if (os_time_parse(s, format, &tm) != 0)
        return 0;
    return utc ? os_timegm(&tm) : os_mktime(&tm);
}

int64_t os_time_from_str(const char *s, int format) { return from_str_imp(s, format, false); }
int64_t os_time_from_str_utc(const char *s, int format) { return from_str_imp(s, format, true); }
int64_t os_time_from_cstr(const char *s) { return from_str_imp(s, 0, false); }

char *os_date_from_word(const char *word, char *buf, size_t size)
{
    // Steps back are fixed lengths in seconds, 7, 30 and 365 days, not calendar months or years;
    // from 31 March, "last_mon" gives 1 March.
    static const struct { const char *word; int64_t back; } words[] = {
        {"today", 0}, {"last_week", 604800}, {"last_mon", 2592000}, {"last_year", 31536000},
    };
    if (!word || !buf || !size)
        return buf;
    int64_t now = os_time_sec();
    for (const auto &w : words) {
        if (strcmp(word, w.word) != 0)
            continue;
        time_t t = (time_t)(now - w.back);
        struct tm tm;
        if (localtime_r(&t, &tm))
            str_sprintf_s(buf, size, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
        else
            str_safecopy(buf, size, "0000-00-00");
        break;
    }
    return buf;
}

char *os_time_elapsed_str(uint64_t start_us, char *buf, size_t size)
{
    // start_us has to come from os_monotonic_us too, since only the difference of two such
    // readings means anything. A gap of 1050000 prints as "1.050000"; the padding to six digits
    // keeps the zero after the point.
    uint64_t d = os_monotonic_us() - start_us;
    str_sprintf_s(buf, size, "%llu.%06u", (unsigned long long)(d / 1000000U), (unsigned)(d % 1000000U));
    return buf;
}

struct tm *os_localtime(int64_t sec)
{
    // One record per thread: the returned pointer stays usable, but the thread's next call
    // overwrites what it points to.
    static thread_local struct tm tm;
    time_t t = (time_t)sec;
    return localtime_r(&t, &tm);
}

int64_t os_mktime(struct tm *tm)
{
    PL_CHK_ASSERT(tm, -1);
    // mktime also normalises the caller's record in place, for example turning 32 January into 1
    // February. A result of -1 can mean failure or the second before the epoch.
    time_t t = mktime(tm);
    return t == (time_t)-1 ? -1 : (int64_t)t;
}

int64_t os_timegm(struct tm *tm)
{
    PL_CHK_ASSERT(tm, -1);
    time_t t = timegm(tm);
    return t == (time_t)-1 ? -1 : (int64_t)t;
}

uint32_t os_date_packed(void)
{
    time_t t = (time_t)os_time_sec();
    struct tm tm;
    if (!localtime_r(&t, &tm))
        return 0;
    // For 2024-05-01 this is 124 << 16 | 4 << 8 | 1, or 0x7C0401. Since the day is at least 1, a
    // real date never equals the 0 returned on failure.
    return ((uint32_t)tm.tm_year << 16) | ((uint32_t)tm.tm_mon << 8) | (uint32_t)tm.tm_mday;
}

int os_systime_get(os_systime *st)
{
    PL_CHK_ASSERT(st, -1);
    os_timespec ts = {0, 0};
    os_time_now(&ts);
    time_t t = (time_t)ts.tv_sec;
    struct tm tm;
    // Cleared before the conversion, so a failed call leaves zeros rather than old values.
    memset(st, 0, sizeof(*st));
    if (!localtime_r(&t, &tm))
        return -1;
    st->year = (uint16_t)(tm.tm_year + 1900);
    st->month = (uint16_t)(tm.tm_mon + 1);
    st->wday = (uint16_t)tm.tm_wday;
    st->day = (uint16_t)tm.tm_mday;
    st->hour = (uint16_t)tm.tm_hour;
    st->minute = (uint16_t)tm.tm_min;
    st->second = (uint16_t)tm.tm_sec;
    st->msec = (uint16_t)(ts.tv_nsec / 1000000U);
    // Success returns the weekday, 0 to 6, so a caller must test for a negative result, not for
    // nonzero: Sunday gives 0.
    return st->wday;
}
