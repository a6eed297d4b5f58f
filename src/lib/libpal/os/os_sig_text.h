#pragma once
// Text put together inside a signal handler: no allocation, no stdio, no
// locale. The buffer stays terminated; what does not fit is dropped.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

struct os_sig_text {
    char *p;
    size_t size;  // at least 1
    size_t len = 0;

    os_sig_text(char *b, size_t n) : p(b), size(n) { p[0] = 0; }
    os_sig_text(const os_sig_text &) = delete;
    os_sig_text &operator=(const os_sig_text &) = delete;

    void put(const char *s)
    {
        while (s && *s && len + 1 < size)
            p[len++] = *s++;
        p[len] = 0;
    }
    void put_n(const char *s, size_t n)
    {
        for (size_t i = 0; i < n && s[i] && len + 1 < size; i++)
            p[len++] = s[i];
        p[len] = 0;
    }
    // Decimal, zero-padded to width digits.
    void put_u(uint64_t v, int width = 0)
    {
        char d[24];
        int n = 0;
        do {
            d[n++] = (char)('0' + v % 10);
            v /= 10;
        } while (v);
        while (n < width)
            d[n++] = '0';
        while (n && len + 1 < size)
            p[len++] = d[--n];
        p[len] = 0;
    }
    void put_i(int64_t v)
    {
        if (v < 0) {
            put("-");
            put_u((uint64_t)(-(v + 1)) + 1);
        } else {
            put_u((uint64_t)v);
        }
    }
    // s, then blanks up to width characters.
    void put_pad(const char *s, size_t width)
    {
        size_t n = strlen(s);
        put(s);
        while (n++ < width && len + 1 < size)
            p[len++] = ' ';
        p[len] = 0;
    }
};
