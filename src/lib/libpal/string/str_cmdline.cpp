/*
 * Splits command lines into words and does small edits on them. str_cmdline_split is meant to run
 * twice with the same line: once without arrays to get the counts, then with arrays of those
 * sizes; cmd_writer makes both passes take the same path. The remaining functions work on plain
 * text in caller buffers, and those that look for the first word cut at a space.
 */
#include "libpal/string/str_cmdline.h"

#include <cstring>

#include "libpal/string/str_safe.h"

namespace {

// Collects words; with a null buffer it only counts.
struct cmd_writer {
    char **argv;
    char *chars;
    size_t nwords = 0;
    size_t nchars = 0;
    void put(char c)
    {
        // The count rises even without a buffer, which is what makes the sizing pass exact.
        if (chars)
            chars[nchars] = c;
        nchars++;
    }
    void start()
    {
        if (argv)
            argv[nwords] = chars ? chars + nchars : NULL;
        nwords++;
    }
    void end() { put('\0'); }
};

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }
inline bool is_quote(char c) { return c == '"' || c == '\''; }

}  // namespace

void str_cmdline_split(const char *line, char **argv, char *chars, size_t *nargs, size_t *nchars)
{
    cmd_writer w{argv, chars};
    const char *p = line ? line : "";
    while (is_blank(*p))
        p++;
    // A null or blank line has no words: *nargs becomes 1, for the final null alone.
    if (*p != '\0') {
        // the program: quotes group, backslashes are plain
        char quote = 0;
        w.start();
        for (; *p && (quote || !is_blank(*p)); p++) {
            // Inside quotes only the same quote character closes; the other kind is ordinary text.
            // An unclosed quote runs to the end of the line.
            if (quote ? *p == quote : is_quote(*p)) {
                quote = quote ? 0 : *p;
                continue;
            }
            w.put(*p);
        }
        w.end();
    }
    for (;;) {
        while (is_blank(*p))
            p++;
        if (*p == '\0')
            break;
        char quote = 0;
        w.start();
        while (*p && (quote || !is_blank(*p))) {
            // Backslashes are counted first because their meaning depends on what follows the run.
            size_t n = 0;
            while (p[n] == '\\')
                n++;
            char q = p[n];
            // Before a quote that counts, each pair of backslashes gives one, and an odd one left
            // over makes the quote literal: two then a quote give one backslash and toggle
            // quoting, three give one backslash and a literal quote.
            if (is_quote(q) && (!quote || q == quote)) {
                for (size_t i = 0; i < n / 2; i++)
                    w.put('\\');
                p += n;
                if (n % 2) {
                    w.put(q);
                    p++;
                } else if (quote && p[1] == quote) {
                    w.put(q);  // doubled inside quotes: one literal, still quoted
                    p += 2;
                } else {
                    quote = quote ? 0 : q;
                    p++;
                }
                continue;
            }
            // Before anything else backslashes are plain, so a\\b keeps both.
            if (n) {
                for (size_t i = 0; i < n; i++)
                    w.put('\\');
                p += n;
                continue;
            }
            w.put(*p++);
        }
        w.end();
    }
    // The final null takes one entry beyond the words, which *nargs already includes.
    if (argv)
        argv[w.nwords] = NULL;
    if (nargs)
        *nargs = w.nwords + 1;
    if (nchars)
        *nchars = w.nchars;
}

int str_argv_join(size_t count, const char *const *texts, char *out, size_t size)
{
    if (out == NULL || size == 0)
        return -1;
    out[0] = '\0';
    for (size_t i = 0; i < count; i++) {
        const char *t = texts[i] ? texts[i] : "";
        // Only a space brings quotes; quotes already in the text are copied as they are. "a" and
        // "b c" give a "b c" with a space after each, the last included.
        int quoted = strchr(t, ' ') != NULL;
        if ((quoted && str_safecat(out, size, "\"") != 0) || str_safecat(out, size, t) != 0 ||
            (quoted && str_safecat(out, size, "\"") != 0) || str_safecat(out, size, " ") != 0) {
            out[0] = '\0';
            return -1;
        }
    }
    return 0;
}

char *str_cmdline_cut_first(char *line)
{
    if (line == NULL)
        return NULL;
    char *end;
    if (line[0] == '"') {
        end = strchr(line + 1, '"');
        if (end == NULL || end[1] == '\0')
            return NULL;
        // Steps past the closing quote, so the character after it is the one overwritten.
        end++;
    } else {
        end = strchr(line, ' ');
        if (end == NULL)
            return NULL;
    }
    *end = '\0';
    // Points at the terminator just written; the rest of the line starts one byte further on.
    return end;
}

char *str_cmdline_first_word(const char *line, char *out, size_t size)
{
    if (out == NULL || size == 0)
        return out;
    out[0] = '\0';
    if (line == NULL)
        return out;
    // Quotes are not considered here, and a line that starts with a space gives an empty word.
    const char *sp = strchr(line, ' ');
    if (sp == NULL) {
        str_safecopy(out, size, line);
        return out;
    }
    size_t n = (size_t)(sp - line);
    // A longer word is cut to fit with its terminator.
    if (n > size - 1)
        n = size - 1;
    memcpy(out, line, n);
    out[n] = '\0';
    return out;
}

char *str_cmdline_replace_prog(const char *line, const char *prog, char *out, size_t size)
{
    if (out == NULL || size == 0 || prog == NULL)
        return NULL;
    // Keeps the space itself, which then separates the new program from the arguments.
    const char *args = line ? strchr(line, ' ') : NULL;
    if (str_safecopy(out, size, prog) != 0 || (args && str_safecat(out, size, args) != 0))
        return NULL;
    return out;
}
