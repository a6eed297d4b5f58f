#pragma once
// Clock readings as text and back: the nine time types, broken-down
// local and UTC time, date words, the current date.
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "libpal/env/os_clock.h"

// The time types shared by the log prefix, the log files and the tools.
enum {
    OS_TIME_DATETIME = 0,      // 2024-05-01 13:45:09
    OS_TIME_DATETIME_MS = 1,   // .123
    OS_TIME_DATETIME_US = 2,   // .123456
    OS_TIME_DATETIME_NS = 3,   // .123456789
    OS_TIME_CLOCK = 4,         // 13:45:09
    OS_TIME_CLOCK_MS = 5,      // 13:45:09.123
    OS_TIME_COMPACT = 6,       // 20240501134509
    OS_TIME_COMPACT_MS = 7,    // 20240501134509123
    OS_TIME_COMPACT_US = 8,    // 20240501134509123456
};

// Calendar record of the current local time.
typedef struct os_systime {
    uint16_t year;    // full year
    uint16_t month;   // 1-12
    uint16_t wday;    // 0 = Sunday
    uint16_t day;     // 1-31
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint16_t msec;
} os_systime;

char *os_get_time_type2(const struct tm *tm, const uint32_t *nsec, int type, char *buf, size_t size);
// Empty text when the seconds cannot be converted.
char *os_time_str(const os_timespec *ts, int type, char *buf, size_t size);
char *os_time_str_utc(const os_timespec *ts, int type, char *buf, size_t size);
char *os_time_str_static(const os_timespec *ts, int type);
char *os_time_now_str(int type, char *buf, size_t size);
char *os_time_now_str_static(int type);
// Type 0 local text; "0000-00-00 00:00:00" when it cannot be converted.
char *os_time_cstr(int64_t sec, char *buf, size_t size);
char *os_time_cstr_static(int64_t sec);
// Formats 0 ("%d-%d-%d %d:%d:%d") and 6 (compact); -1 for any other.
int os_time_parse(const char *s, int format, struct tm *tm);
int64_t os_time_from_str(const char *s, int format);
int64_t os_time_from_str_utc(const char *s, int format);
int64_t os_time_from_cstr(const char *s);
// "today", "last_week", "last_mon", "last_year"; other words leave buf as is.
char *os_date_from_word(const char *word, char *buf, size_t size);
char *os_time_elapsed_str(uint64_t start_us, char *buf, size_t size);
// Per-thread record, or NULL.
struct tm *os_localtime(int64_t sec);
int64_t os_mktime(struct tm *tm);
int64_t os_timegm(struct tm *tm);
// (years since 1900 << 16) | (month 0-11 << 8) | day
uint32_t os_date_packed(void);
int os_systime_get(os_systime *st);
