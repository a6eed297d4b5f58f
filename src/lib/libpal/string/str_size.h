#pragma once
// Sizes, durations, rates and counts as text.
#include <stddef.h>
#include <stdint.h>

// One row of a size unit table; a table ends with an empty suffix.
typedef struct str_size_unit {
    const char *suffix;
    uint64_t mult;
} str_size_unit;

// The system's unit table (19 rows and the end row), matched without case.
extern const str_size_unit str_size_units[];

// Byte count of a size text ("4k", "1.5M", "3w"); 0 for text that is not a
// size, and also 0 when the value does not fit 64 bits.
uint64_t str_parse_size(const char *s);
uint64_t str_parse_size_imp(const char *s, const str_size_unit *units);

// div 0 picks binary units ("1.5K"); else count / div rounded half up.
char *str_fmt_size_buf(uint64_t count, uint32_t div, char *buf, size_t size);
// Into one static buffer, overwritten by the next call (not thread-safe).
char *str_fmt_size(uint64_t count, uint32_t div);

char *str_fmt_ns(uint64_t ns, char *buf, size_t size);
char *str_fmt_ms(uint64_t ms, char *buf, size_t size);
char *str_fmt_duration(double sec, char *buf, size_t size);
char *str_fmt_clock(double sec, char *buf, size_t size);
char *str_fmt_hours(uint64_t hours, char *buf, size_t size);
char *str_fmt_rate(double bytes_per_sec, char *buf, size_t size);
char *str_fmt_count(uint64_t count, char *buf, size_t size);
