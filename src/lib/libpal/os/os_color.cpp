/*
 * Prints text to a stdio stream, wrapped in a colour escape and a reset when the stream is a
 * terminal and NO_COLOR is unset or empty. os_color_fprintf formats into a fixed buffer and passes
 * the result to os_color_fputs, which makes the colour decision afresh on each call.
 */
#include "libpal/os/os_color.h"

#include <stdarg.h>
#include <stdlib.h>
#include <unistd.h>

#include "libpal/os/os_panic.h"

const char OS_COLOR_RESET[] = "\x1b[0m";

const char *os_color_code(int color) {
    switch (color) {
    case 2: return "\x1b[07;37m";
    case 3: return "\x1b[32m";
    case 5: return "\x1b[36m";
    case 7: return "\x1b[01;33m";
    case 8: return "\x1b[01;31m";
    case 9: return "\x1b[01;07;31m";
    default: return "\x1b[37m";
    }
}

// Colour codes only reach a terminal, and never one whose user set NO_COLOR.
static bool os_color_wanted(FILE *stream) {
    const char *no = getenv("NO_COLOR");
    if (no && no[0])
        return false;
    int fd = fileno(stream);
    return fd >= 0 && isatty(fd);
}

int os_color_fputs(FILE *stream, int color, const char *text) {
    PL_CHK_ASSERT(stream && text, -1);
    if (color != 0 && !os_color_wanted(stream))
        color = 0;
    // Results go out through here: a refused write must not pass as done.
    if (color == 0)
        return fputs(text, stream) < 0 ? -1 : 0;
    return fprintf(stream, "%s%s%s", os_color_code(color), text, OS_COLOR_RESET) < 0 ? -1 : 0;
}

int os_color_fprintf(FILE *stream, int color, const char *fmt, ...) {
    PL_CHK_ASSERT(stream && fmt, -1);
    char buf[OS_COLOR_PRINTF_SIZE];
    va_list ap;
    va_start(ap, fmt);
    // Cutting happens here, before the escapes are added, so an overlong message still ends with
    // its reset and cannot leave the terminal coloured.
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    if (n < 0)
        return -1;
    return os_color_fputs(stream, color, buf);
}
