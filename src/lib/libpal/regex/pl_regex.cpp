/*
 * Matches and replaces with POSIX regular expressions, compiling the pattern on each call and
 * freeing it before returning. The two short matchers take the text first and swap the arguments
 * for regmatch_imp, which takes the pattern first.
 */
#include "libpal/regex/pl_regex.h"

#include <regex.h>

#include <cstring>
#include <string>

#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"

int regmatch_imp(const char *pattern, const char *text, int icase)
{
    if (pattern == NULL || text == NULL)
        return 0;
    regex_t re;
    // REG_NEWLINE keeps "." from matching a line break and lets "^" and "$" match at each line's
    // ends. REG_NOSUB fits because only yes or no is wanted.
    int flags = REG_EXTENDED | REG_NEWLINE | REG_NOSUB | (icase ? REG_ICASE : 0);
    if (regcomp(&re, pattern, flags) != 0) {
        log_lvl(LOG_L_ERR | LOG_F_ERRNO, "pal", "regcomp");
        return 0;
    }
    int r = regexec(&re, text, 0, NULL, 0);
    regfree(&re);
    return r == 0 ? 1 : 0;
}

int regmatch(const char *text, const char *pattern)
{
    return regmatch_imp(pattern, text, 0);
}

int regmatch_icase(const char *text, const char *pattern)
{
    return regmatch_imp(pattern, text, 1);
}

char *cns_reg(const char *text, const char *pattern, const char *repl)
{
    if (text == NULL || pattern == NULL || repl == NULL)
        return NULL;
    // Decided before compiling: equal strings give a plain copy, so "a.c" replaced by "a.c" leaves
    // "abc" alone.
    if (strcmp(pattern, repl) == 0)
        return os_strdup(text);
    regex_t re;
    int rc = regcomp(&re, pattern, REG_EXTENDED);
    if (rc != 0) {
        char err[256];
        regerror(rc, &re, err, sizeof(err));
        log_err("pal", "%s: regex '%s'\n", err, pattern);
        return NULL;
    }
    std::string out;
    const char *pos = text;
    for (;;) {
        regmatch_t m;
        rc = regexec(&re, pos, 1, &m, 0);
        if (rc == REG_NOMATCH)
            break;
        if (rc != 0) {
            char err[256];
            regerror(rc, &re, err, sizeof(err));
            log_err("pal", "%s: regcomp('%s')\n", err, pos);
            regfree(&re);
            return NULL;
        }
        // Match offsets count from pos, not from the start of the text.
        out.append(pos, (size_t)m.rm_so);
        out.append(repl);
        pos += m.rm_eo;
        if (m.rm_so == m.rm_eo) {
            // an empty match would be found again: step over one character
            if (*pos == '\0')
                break;
            out.push_back(*pos++);
        }
        // Ends here after a non-empty match, or "a*" would match once more at the end: "aa" gives
        // "x", not "xx". Empty matches do count at the end: "b*" turns "ac" into "xaxcx".
        if (*pos == '\0' && m.rm_so != m.rm_eo)
            break;
    }
    out.append(pos);
    regfree(&re);
    return os_strdup(out.c_str());
}
