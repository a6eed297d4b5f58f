#pragma once
// Byte-pattern searches behind the rule language's "findhex" operator.
#include <stddef.h>
#include <stdint.h>

// Sunday search of pat in data; the first match or NULL. Never reads past
// data + len.
const void *mem_find_sunday(const void *data, size_t len, const void *pat, size_t plen);
// Masked search: a mask byte of 0 matches any byte, 0xff its byte exactly.
const void *mem_find_wild(const void *data, size_t len, const uint8_t *pat, const uint8_t *mask,
                          size_t plen);
// The same without wildcards.
const void *mem_find_exact(const void *data, size_t len, const uint8_t *pat, size_t plen);
// Sunday search for a text (its length taken from its terminator).
const void *mem_find_str(const void *data, size_t len, const char *text);
// Pattern text: hex pairs ("4142"), or pairs and single "?" for any byte
// ("41?43"). A bad or empty pattern finds nothing.
const void *mem_find_hex(const void *data, size_t len, const char *pattern);
