#pragma once
// The coloured console printer: progress, results and errors.
#include <stdio.h>

#define OS_COLOR_NONE 0
#define OS_COLOR_RESULT 2
#define OS_COLOR_ERROR 8
#define OS_COLOR_PRINTF_SIZE 8192

// ESC "[0m"
extern const char OS_COLOR_RESET[];

// The escape text of a colour number (any unknown number is plain white).
const char *os_color_code(int color);
// 0, or -1 when the stream refuses the text. Colour 0 writes no escapes.
int os_color_fputs(FILE *stream, int color, const char *text);
// Formats at most 8191 characters, then as os_color_fputs.
int os_color_fprintf(FILE *stream, int color, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
