/*
 * Turns size texts such as "4k" into byte counts and prints counts, times and rates as short text.
 * Parsing splits off the trailing letters, reads the number both as a double and as an exact
 * 64-bit integer, then multiplies both by each unit found in the table. The formatters pick a unit
 * by threshold, write through str_sprintf_s into the caller's buffer and return that same buffer,
 * so a call can sit in an argument list. str_fmt_size alone brings its own static storage.
 */
#include "libpal/string/str_size.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "libpal/string/str_safe.h"

// Order matters: the parser takes the first row that matches without regard to case, so "kB" has
// to stand before "k". With "k" first, "4kB" would match 1024 and then read the "B" as 512 instead
// of giving 4000.
const str_size_unit str_size_units[] = {
    {"c", 1ULL},
    {"w", 2ULL},
    {"b", 512ULL},
    {"kB", 1000ULL},
    {"kD", 1000ULL},
    {"k", 1024ULL},
    {"KB", 1000ULL},
    {"KD", 1000ULL},
    {"K", 1024ULL},
    {"MB", 1000000ULL},
    {"MD", 1000000ULL},
    {"M", 1048576ULL},
    {"GB", 1000000000ULL},
    {"GD", 1000000000ULL},
    {"G", 1073741824ULL},
    {"TB", 1000000000000ULL},
    {"T", 1099511627776ULL},
    {"PB", 1000000000000000ULL},
    {"P", 1125899906842624ULL},
    {"", 0},
};

static bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Suffix letters chain: "3kw" is 3 * 1024 * 2 = 6144. Since 0 is also the failure result, a caller
// cannot tell the text "0" from a bad one.
uint64_t str_parse_size_imp(const char *s, const str_size_unit *units)
{
    if (!s || !units)
        return 0;
    // strtod would skip leading blanks and accept a sign, so both are turned away before it runs.
    char c0 = s[0];
    if (c0 == '+' || c0 == '-' || c0 == ' ' || (c0 >= '\t' && c0 <= '\r'))
        return 0;
    // At most 255 characters pass, which leaves room for the terminator in num.
    size_t len = strnlen(s, 256);
    if (len > 255)
        return 0;

    // suffix: up to two trailing letters; three or more is not a size
    size_t sfx = 0;
    while (sfx < 3 && sfx < len && is_alpha(s[len - 1 - sfx]))
        sfx++;
    // sfx == len covers the empty string as well as text made of letters alone, such as "k".
    if (sfx >= 3 || sfx == len)
        return 0;

    char num[256];
    memcpy(num, s, len - sfx);
    num[len - sfx] = '\0';
    double v = strtod(num, NULL);

    // Whole numbers are also counted exactly: a double has 53 bits, and a
    // count such as 9007199254740993 must not come back one off.
    bool exact = len > sfx;
    uint64_t iv = 0;
    for (size_t i = 0; exact && i < len - sfx; i++) {
        unsigned d = (unsigned)(num[i] - '0');
        // Tests iv * 10 + d against UINT64_MAX without computing it. A dot, an exponent or a
        // number past 64 bits clears exact, and the double then decides.
        if (d > 9 || iv > (UINT64_MAX - d) / 10)
            exact = false;
        else
            iv = iv * 10 + d;
    }

    const char *p = s + len - sfx;
    while (*p) {
        size_t rest = strlen(p);
        const str_size_unit *u = units;
        for (; u->suffix && u->suffix[0]; u++) {
            size_t n = strlen(u->suffix);
            if (n <= rest && strncasecmp(p, u->suffix, n) == 0)
                break;
        }
        if (!u->suffix || !u->suffix[0])
            return 0;
        v *= (double)u->mult;
        // Dividing the limit avoids an overflowing product, and testing mult first keeps a zero
        // multiplier from dividing by zero.
        if (exact && u->mult && iv > UINT64_MAX / u->mult)
            return 0;
        iv *= u->mult;
        p += strlen(u->suffix);
    }
    if (exact)
        return iv;
    // A size that does not fit (or is not a number) must never turn into
    // some other count: reject it like any text that is not a size.
    if (!(v >= 0.0) || !(v < 18446744073709551616.0))
        return 0;
    // Fractions of a byte are dropped: "0.3k" is 307.2 and returns 307.
    return (uint64_t)v;
}

uint64_t str_parse_size(const char *s) { return str_parse_size_imp(s, str_size_units); }

char *str_fmt_size_buf(uint64_t count, uint32_t div, char *buf, size_t size)
{
    if (count == 0) {
        str_sprintf_s(buf, size, "0");
        return buf;
    }
    if (div) {
        // (count + div / 2) / div without overflowing near the top
        uint64_t q = count / div, r = count % div;
        // With div 1000, a count of 1500 gives q = 1 and r = 500; 500 + 500 reaches 1000, so the
        // result is 2. 1499 stays at 1.
        if (r + div / 2 >= div)
            q++;
        str_sprintf_s(buf, size, "%llu", (unsigned long long)q);
        return buf;
    }
    unsigned n = 0, dec = 0;
    while (count >= 1024 && n < 8) {
        // dec is the rounded tenths digit of the ten bits about to be shifted out. 1536 gives (512
        // * 10 + 512) / 1024 = 5 and prints "1.5K". Each round overwrites it, so just the last
        // division counts.
        dec = (unsigned)(((count & 1023) * 10 + 512) / 1024);
        count >>= 10;
        n++;
    }
    if (n == 0) {
        str_sprintf_s(buf, size, "%llu", (unsigned long long)count);
        return buf;
    }
    // Rounding can yield ten tenths: 2047 gives (1023 * 10 + 512) / 1024 = 10, which carries into
    // "2.0K".
    if (dec == 10) {
        dec = 0;
        count++;
    }
    str_sprintf_s(buf, size, "%llu.%u%c", (unsigned long long)count, dec, "KMGTPEZY"[n - 1]);
    return buf;
}

char *str_fmt_size(uint64_t count, uint32_t div)
{
    // Holds the 20 digits of UINT64_MAX and the terminator.
    static char buf[21];
    return str_fmt_size_buf(count, div, buf, sizeof(buf));
}

char *str_fmt_ns(uint64_t ns, char *buf, size_t size)
{
    // The top value stands for "no value" and is tested first, as it would otherwise print as a
    // huge number of seconds.
    if (ns == UINT64_MAX)
        str_sprintf_s(buf, size, "N/A");
    else if (ns < 1000)
        str_sprintf_s(buf, size, "%u ns", (unsigned)ns);
    else if (ns < 1000000)
        str_sprintf_s(buf, size, "%0.3f us", (double)ns / 1000.0);
    else if (ns <= 999999999)
        str_sprintf_s(buf, size, "%0.3f ms", (double)ns / 1000000.0);
    else
        str_sprintf_s(buf, size, "%0.3f s", (double)ns / 1000000000.0);
    return buf;
}

char *str_fmt_ms(uint64_t ms, char *buf, size_t size)
{
    if (ms == UINT64_MAX)
        str_sprintf_s(buf, size, "N/A");
    else if (ms < 1000)
        str_sprintf_s(buf, size, "%u ms", (unsigned)ms);
    else
        str_sprintf_s(buf, size, "%0.3f s", (double)ms / 1000.0);
    return buf;
}

// Whole seconds of a non-negative input, kept in range for the casts below.
static long long whole_secs(double sec)
{
    // Casting a double beyond the range of long long is undefined, so huge values and infinity
    // stop here. NaN fails this test, so callers must filter it out first.
    if (sec >= 9.0e18)
        return 9000000000000000000LL;
    return (long long)sec;
}

static const char *plural(long long n) { return n > 1 ? "s" : ""; }

char *str_fmt_duration(double sec, char *buf, size_t size)
{
    char tmp[160];
    size_t at = 0;
    tmp[0] = '\0';
    if (sec >= 0.0) {
        long long w = whole_secs(sec);
        double frac = sec - (double)w;
        // When whole_secs has capped the value, the difference is not a fraction and is dropped.
        if (frac < 0.0 || frac >= 1.0)
            frac = 0.0;
        if (w >= 86400) {
            long long d = w / 86400;
            at += (size_t)snprintf(tmp + at, sizeof(tmp) - at, "%lld day%s ", d, plural(d));
            w %= 86400;
        }
        if (w >= 3600) {
            long long h = w / 3600;
            at += (size_t)snprintf(tmp + at, sizeof(tmp) - at, "%lld hour%s ", h, plural(h));
            w %= 3600;
        }
        if (w < 60) {
            double s = (double)w + frac;
            snprintf(tmp + at, sizeof(tmp) - at, "%0.3f second%s", s, s > 1.0 ? "s" : "");
        } else {
            long long m = w / 60;
            snprintf(tmp + at, sizeof(tmp) - at, "%lld minute%s", m, plural(m));
        }
    }
    str_sprintf_s(buf, size, "%s", tmp);
    return buf;
}

// Hours and days appear when they are needed: 61.5 gives "01:01.500", 3661.5 gives "01:01:01.500"
// and 90061 gives "1_01:01:01.000".
char *str_fmt_clock(double sec, char *buf, size_t size)
{
    if (!(sec >= 0.0)) {  // negative, or not a number
        str_sprintf_s(buf, size, "00:00");
        return buf;
    }
    long long w = whole_secs(sec);
    double frac = sec - (double)w;
    if (frac < 0.0 || frac >= 1.0)
        frac = 0.0;
    long long d = w / 86400, h = w % 86400 / 3600, m = w % 3600 / 60, s = w % 60;
    char ftxt[32];
    snprintf(ftxt, sizeof(ftxt), "%.3f", (double)s + frac);
    // the fraction never carries into the seconds: 59.9996 shows as 59.000
    const char *dot = strchr(ftxt, '.');
    // A locale with another decimal mark leaves no dot to find; the fraction is then left out.
    if (!dot)
        dot = "";
    if (d)
        str_sprintf_s(buf, size, "%lld_%02lld:%02lld:%02lld%s", d, h, m, s, dot);
    else if (!h)
        str_sprintf_s(buf, size, "%02lld:%02lld%s", m, s, dot);
    else
        str_sprintf_s(buf, size, "%02lld:%02lld:%02lld%s", h, m, s, dot);
    return buf;
}

// A year counts as 365 days (8760 hours) and a month as 30 days (720 hours), so 8700 hours reads
// "12 months 2 days 12 hours ". The hours are printed even when 0, and the text ends in a space.
char *str_fmt_hours(uint64_t hours, char *buf, size_t size)
{
    char tmp[160];
    size_t at = 0;
    unsigned long long h = hours;
    if (h >= 8760) {
        unsigned long long y = h / 8760;
        at += (size_t)snprintf(tmp + at, sizeof(tmp) - at, "%llu year%s ", y, y > 1 ? "s" : "");
        h %= 8760;
    }
    if (h >= 720) {
        unsigned long long mo = h / 720;
        at += (size_t)snprintf(tmp + at, sizeof(tmp) - at, "%llu month%s ", mo, mo > 1 ? "s" : "");
        h %= 720;
    }
    if (h >= 24) {
        unsigned long long d = h / 24;
        at += (size_t)snprintf(tmp + at, sizeof(tmp) - at, "%llu day%s ", d, d > 1 ? "s" : "");
        h %= 24;
    }
    snprintf(tmp + at, sizeof(tmp) - at, "%llu hour%s ", h, h >= 2 ? "s" : "");
    str_sprintf_s(buf, size, "%s", tmp);
    return buf;
}

// The limits are exclusive: exactly 1024.0 prints "1024B/S", while 1536.0 prints "1.5KB/S".
char *str_fmt_rate(double bps, char *buf, size_t size)
{
    if (bps > 1073741824.0)
        str_sprintf_s(buf, size, "%0.3fGB/S", bps / 1073741824.0);
    else if (bps > 1048576.0)
        str_sprintf_s(buf, size, "%0.2fMB/S", bps / 1048576.0);
    else if (bps > 1024.0)
        str_sprintf_s(buf, size, "%0.1fKB/S", bps / 1024.0);
    else
        str_sprintf_s(buf, size, "%0.0fB/S", bps);
    return buf;
}

// Units change at 1,000, 10,000 and 100,000,000: 1234 prints "1.23 Q" and 25000 prints "2.50 W".
char *str_fmt_count(uint64_t count, char *buf, size_t size)
{
    if (count < 1000)
        str_sprintf_s(buf, size, "%d B", (int)count);
    else if (count < 10000)
        str_sprintf_s(buf, size, "%0.2f Q", (double)count / 1000.0);
    else if (count < 100000000)
        str_sprintf_s(buf, size, "%0.2f W", (double)count / 10000.0);
    else
        str_sprintf_s(buf, size, "%0.2f Y", (double)count / 100000000.0);
    return buf;
}
