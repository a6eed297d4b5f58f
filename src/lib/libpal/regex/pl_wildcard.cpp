/*
 * Matches text against shell-style wildcards without recursion. pl_glob_match walks pattern and
 * text together and, on a mismatch, returns to the latest "*" and lets it take one more character;
 * glob_class decides bracket classes for it. The list functions cut a "|" list into single
 * patterns and try them in order until one matches. The dbg flag adds log lines and does not
 * change the result.
 */
#include "libpal/regex/pl_wildcard.h"

#include <cctype>
#include <cstring>
#include <string>

#include "liblog/log2.h"

static inline int glob_fold(int c, int icase)
{
    // Through unsigned char, as tolower requires for bytes from 0x80 up; ranges then also compare
    // in byte order.
    c = (unsigned char)c;
    return icase ? tolower(c) : c;
}

// *pp points at "[". Returns 1 or 0 for a class that does or does not take
// c (and moves *pp past its "]"), -1 when the text is no class at all.
static int glob_class(const char **pp, int c, int icase)
{
    const char *p = *pp + 1;
    int negate = 0;
    if (*p == '!') {
        negate = 1;
        p++;
    }
    // A "]" in the first place is a member, not the end: "[]a]" takes "]" or "a".
    const char *first = p;
    int hit = 0;
    c = glob_fold(c, icase);
    for (;;) {
        if (*p == '\0')
            return -1;
        if (*p == ']' && p != first)
            break;
        int lo = glob_fold(*p, icase);
        // A single character is treated as a range of one.
        int hi = lo;
        // A "-" right before the closing "]" is a plain member, so "[a-]" takes "a" or "-".
        if (p[1] == '-' && p[2] != ']') {
            if (p[2] == '\0')
                return -1;
            hi = glob_fold(p[2], icase);
            p += 3;
        } else {
            p++;
        }
        if (c >= lo && c <= hi)
            hit = 1;
    }
    *pp = p + 1;
    return hit ^ negate;
}

int pl_glob_match(const char *pattern, const char *text, int icase, int dbg)
{
    if (pattern == NULL || text == NULL)
        return 0;
    const char *p = pattern;
    const char *t = text;
    // Remembering only the latest "*" is enough: whatever an earlier one could take in addition,
    // the later one can take instead.
    const char *back_p = NULL;  // pattern after the last "*"
    const char *back_t = NULL;  // text position that "*" stood for
    for (;;) {
        int d = (unsigned char)*p;
        if (d == '*') {
            // A "*" at the end accepts whatever text is left, so nothing more needs comparing.
            p++;
            if (*p == '\0')
                return 1;
            back_p = p;
            back_t = t;
            continue;
        }
        if (d == '?') {
            if (*t == '\0') {
                if (dbg)
                    log_dbg("pal", "Wildcard: anything but nul");
                return 0;
            }
            p++;
            t++;
            continue;
        }
        int step = 1;
        if (d == '[') {
            // Without this test a negated class would accept the terminator and step past the end
            // of the text.
            if (*t == '\0') {
                if (dbg)
                    log_dbg("pal", "Character class: No possible match");
                return 0;
            }
            // Works on a copy, so p still points at the "[" when the class does not match or is
            // not a class.
            const char *q = p;
            int r = glob_class(&q, *t, icase);
            if (r == 1) {
                p = q;
                t++;
                continue;
            }
            if (r == 0)
                goto mismatch;
            // not a class: "[" is a plain character
        } else if (d == '\\' && p[1] != '\0') {
            d = (unsigned char)p[1];
            step = 2;
        }
        if (glob_fold(d, icase) == glob_fold(*t, icase)) {
            // Both sides ended together, which is the only way to a match without a final "*".
            if (d == '\0')
                return 1;
            p += step;
            t++;
            continue;
        }
    mismatch:
        if (*t == '\0' || back_p == NULL) {
            if (dbg)
                log_dbg("pal", "d=[%c] c=[%c] back_pat=%d return false", *p ? *p : '$', *t ? *t : '$',
                        back_p ? (int)(back_p - pattern) : -1);
            return 0;
        }
        // Example: "*ab" on "aab" first tries "ab" at offset 0, fails on the second "a", then
        // restarts at offset 1 and matches.
        p = back_p;
        t = ++back_t;
    }
}

int pl_glob_match_list_imp(const char *text, const char *list, int icase, int dbg)
{
    // An empty list matches nothing, not even an empty text, whereas "a|" does match one.
    if (text == NULL || list == NULL || *list == '\0')
        return 0;
    std::string pat;
    const char *s = list;
    for (;;) {
        // The cut comes before any pattern is read, so a "|" inside brackets or after a backslash
        // still separates.
        const char *bar = strchr(s, '|');
        size_t n = bar ? (size_t)(bar - s) : strlen(s);
        pat.assign(s, n);
        if (pl_glob_match(pat.c_str(), text, icase, dbg))
            return 1;
        if (bar == NULL)
            return 0;
        s = bar + 1;
    }
}

int pl_glob_match_list(const char *text, const char *list)
{
    return pl_glob_match_list_imp(text, list, 0, 0);
}

int pl_glob_match_list_icase(const char *text, const char *list)
{
    return pl_glob_match_list_imp(text, list, 1, 0);
}

int pl_glob_match_list_dbg(const char *text, const char *list)
{
    return pl_glob_match_list_imp(text, list, 0, 1);
}

int pl_glob_match_list_icase_dbg(const char *text, const char *list)
{
    return pl_glob_match_list_imp(text, list, 1, 1);
}
