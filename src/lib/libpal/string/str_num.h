#pragma once
// Number parsing: strict checked converters (0 for rejected text, with a
// log line), the C-literal scanner into a tagged value, and checks.

#include <cstdint>

#include "libpal/value/value2.h"

int32_t str_atoi(const char *s);
int64_t str_atoll(const char *s);
uint64_t str_ato64u(const char *s);
uint32_t str_ato32u(const char *s);
uint16_t str_ato16u(const char *s);
uint8_t str_ato8u(const char *s);
uint64_t str_ato64x(const char *s);
uint32_t str_ato32x(const char *s);
uint16_t str_ato16x(const char *s);
uint8_t str_ato8x(const char *s);

// base 2, 8, 10, 16 or 0 (by prefix); log non-zero logs failures.
// Failure gives type VALUE_TYPE_U64 with the value 0.
value2 *str_parse_all_number_s(value2 *out, const char *s, int base, int log);
uint64_t str_to_u64(const char *s);
int64_t str_to_i64(const char *s);
double str_to_double(const char *s);
uint64_t str_hex_to_u64(const char *s);

#define STR_CHR_CLASS_ALPHA  0x1
#define STR_CHR_CLASS_DIGIT  0x2
#define STR_CHR_CLASS_XDIGIT 0x4
// 1 when every character is in one of the chosen classes (empty text: 1).
int str_chr_class_all(const char *s, uint32_t flags);
// The value when in [min, max] (max 0: no upper bound), else fix; warns
// when name is given.
int32_t var_int_check(int32_t value, const char *name, int32_t min, int32_t max, int32_t fix);
