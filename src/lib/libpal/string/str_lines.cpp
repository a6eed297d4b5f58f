/*
 * Keeps the newest text in a caller's fixed buffer: after init sets the fields, an add that does
 * not fit slides the oldest whole lines out at the front and then appends at the end.
 */
#include "libpal/string/str_lines.h"

#include <cstring>

#include "libpal/os/os_panic.h"

void str_lines_init(str_lines *lines, char *buffer, size_t size)
{
    PL_CHK_ASSERT_V(lines != NULL);
    lines->buffer = buffer;
    lines->size = buffer != NULL ? size : 0;
    lines->len = 0;
    if (buffer != NULL && size > 0)
        buffer[0] = 0;
}

int64_t str_lines_add(str_lines *lines, const char *text)
{
    PL_CHK_ASSERT(lines != NULL && text != NULL, -1);
    if (lines->buffer == NULL || lines->size == 0)
        return -1;
    size_t n = strlen(text);
    // The 1 is the terminating zero. With size 16 and "aaa\nbbbb\n" stored (len 9), adding 7 bytes
    // needs 17, so cut moves to 4, then 9, and the new text lands at offset 0.
    if (lines->len + n + 1 > lines->size) {
        // drop the fewest oldest whole lines that free at least n bytes
        size_t cut = 0;
        bool found = false;
        for (size_t i = 0; i < lines->len; i++) {
            if (lines->buffer[i] != '\n')
                continue;
            cut = i + 1;
            if (cut >= n) {
                found = true;
                break;
            }
        }
        // fewer old bytes than the new text: dropping them all may do
        if (!found && (cut == 0 || lines->len - cut + n + 1 > lines->size))
            return -1;
        memmove(lines->buffer, lines->buffer + cut, lines->len - cut);
        lines->len -= cut;
        lines->buffer[lines->len] = 0;
    }
    size_t off = lines->len;
    memcpy(lines->buffer + off, text, n + 1);
    lines->len += n;
    return static_cast<int64_t>(off);
}
