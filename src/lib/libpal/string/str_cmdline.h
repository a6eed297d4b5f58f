#pragma once
// Command lines split into argument vectors (the Windows C runtime's rules,
// with "'" quoting like a double quote) and joined back.
//
// None of these escape anything for a shell: a joined line must never reach
// /bin/sh when any word comes from outside input. Build shell text with
// str_quote_sh (libpal/string/str_tool.h) instead.
#include <cstddef>

// Splits line into words. argv (when given) gets a pointer per word and a
// final null; chars (when given) holds the words, each ended by a NUL.
// *nargs is the number of words plus one, *nchars the bytes the words take.
// With both arrays null only the counts are made, to size them.
void str_cmdline_split(const char *line, char **argv, char *chars, size_t *nargs, size_t *nchars);
// Each text, in double quotes when it holds a space, followed by a space.
// 0, or -1 (out emptied) when it does not fit.
int str_argv_join(size_t count, const char *const *texts, char *out, size_t size);
// Ends the line after its first word; the new end, or NULL for one word.
char *str_cmdline_cut_first(char *line);
char *str_cmdline_first_word(const char *line, char *out, size_t size);
// The new program followed by the line's arguments; NULL when it does not fit.
char *str_cmdline_replace_prog(const char *line, const char *prog, char *out, size_t size);
