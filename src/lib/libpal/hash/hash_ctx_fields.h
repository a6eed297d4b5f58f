#pragma once
// State texts with fields of mixed widths (64-bit counters beside 32-bit
// words and single bytes): "%llx" fields joined by commas. Loading is
// strict: every field 1 to width/4 hex digits, nothing else, the exact
// field count; a text from outside never loads as something it is not.

#include <cstddef>
#include <cstdint>

// bits[i] is the width of field i: 8, 32 or 64.
// 0, or -1 when the text does not fit (text then empty).
int hash_ctx_fields_put(char *text, size_t size, const uint64_t *vals, const uint8_t *bits, int n);
// 0, or -1 with vals untouched.
int hash_ctx_fields_get(const char *text, uint64_t *vals, const uint8_t *bits, int n);
