#pragma once
// Line ring: a caller's fixed buffer that keeps the most recent whole lines.

#include <cstddef>
#include <cstdint>

typedef struct str_lines {
    char *buffer;  // caller's storage
    size_t size;   // bytes of storage
    size_t len;    // length of the text (lines each ended by '\n')
} str_lines;

void str_lines_init(str_lines *lines, char *buffer, size_t size);
// Appends text, dropping the oldest whole lines when it would not fit.
// Returns the offset the text was stored at (0 is a valid offset), or -1
// when no room can be made (nothing stored).
int64_t str_lines_add(str_lines *lines, const char *text);
