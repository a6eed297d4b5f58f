/*
 * Finds a byte pattern in a buffer, either by skipping ahead on a shift table, by trying each
 * offset in turn, or through a mask. Text and hex patterns are first turned into bytes and a
 * length, then handed to one of those searches. Nothing is kept between calls, and a result points
 * into the caller's buffer.
 */
#include "libpal/qexpr/mem_find.h"

#include <string.h>

#include <vector>

#include "libpal/string/str_enc.h"

const void *mem_find_sunday(const void *data, size_t len, const void *pat, size_t plen)
{
    if (!data || !pat || plen == 0 || plen > len)
        return nullptr;
    const uint8_t *d = static_cast<const uint8_t *>(data);
    const uint8_t *p = static_cast<const uint8_t *>(pat);
    size_t shift[256];
    // A byte that isn't in the pattern can't be part of a match, so the window jumps past it.
    for (size_t &s : shift)
        s = plen + 1;
    // Later positions overwrite earlier ones, so a byte keeps its smallest shift and no match is
    // jumped over. "abcab" gives a 2, b 1, c 3 and other bytes 6.
    for (size_t i = 0; i < plen; i++)
        shift[p[i]] = plen - i;
    size_t pos = 0;
    while (pos + plen <= len) {
        if (memcmp(d + pos, p, plen) == 0)
            return d + pos;
        // the byte after the window decides; there is none after the last one
        if (pos + plen == len)
            break;
        pos += shift[d[pos + plen]];
    }
    return nullptr;
}

const void *mem_find_wild(const void *data, size_t len, const uint8_t *pat, const uint8_t *mask,
                          size_t plen)
{
    if (!data || !pat || !mask || plen == 0 || plen > len)
        return nullptr;
    const uint8_t *d = static_cast<const uint8_t *>(data);
    for (size_t pos = 0; pos + plen <= len; pos++) {
        size_t i = 0;
        while (i < plen && (d[pos + i] & mask[i]) == (pat[i] & mask[i]))
            i++;
        if (i == plen)
            return d + pos;
    }
    return nullptr;
}

const void *mem_find_exact(const void *data, size_t len, const uint8_t *pat, size_t plen)
{
    if (!data || !pat || plen == 0 || plen > len)
        return nullptr;
    const uint8_t *d = static_cast<const uint8_t *>(data);
    for (size_t pos = 0; pos + plen <= len; pos++)
        if (memcmp(d + pos, pat, plen) == 0)
            return d + pos;
    return nullptr;
}

const void *mem_find_str(const void *data, size_t len, const char *text)
{
    if (!text)
        return nullptr;
    return mem_find_sunday(data, len, text, strlen(text));
}

const void *mem_find_hex(const void *data, size_t len, const char *pattern)
{
    if (!data || !pattern || !*pattern)
        return nullptr;
    size_t n = strlen(pattern);
    std::vector<uint8_t> bytes(n), mask(n);
    // Without a "?" no mask is needed, so the skipping search serves; an odd digit count leaves
    // half a byte and is refused.
    if (!strchr(pattern, '?')) {
        if (n % 2 != 0)
            return nullptr;
        for (size_t i = 0; i < n; i += 2) {
            int hi = str_hex_val_table((unsigned char)pattern[i]);
            int lo = str_hex_val_table((unsigned char)pattern[i + 1]);
            if (hi < 0 || lo < 0)
                return nullptr;
            bytes[i / 2] = (uint8_t)(hi << 4 | lo);
        }
        return mem_find_sunday(data, len, bytes.data(), n / 2);
    }
    ssize_t k = str_hex_pattern_parse(pattern, bytes.data(), mask.data(), n);
    if (k <= 0)
        return nullptr;
    return mem_find_wild(data, len, bytes.data(), mask.data(), (size_t)k);
}
