/*
 * Converts arrays of integers with a width per field to comma-separated hex text and back. Writing
 * masks each value to its width, and reading refuses more digits than the width allows, so both
 * directions must be given the same bits array and n. Values 255 and 0 with widths 8 and 32 give
 * "ff,0", which needs a size of 5.
 */
#include "libpal/hash/hash_ctx_fields.h"

#include <vector>

#include "libpal/string/str_enc.h"

int hash_ctx_fields_put(char *text, size_t size, const uint64_t *vals, const uint8_t *bits, int n)
{
    static const char hex[] = "0123456789abcdef";
    size_t at = 0;
    for (int i = 0; i < n; i++) {
        char tmp[16];
        int k = 0;
        uint64_t v = vals[i];
        // A full 64-bit field skips the mask, since shifting by 64 is undefined.
        if (bits[i] < 64)
            v &= (uint64_t(1) << bits[i]) - 1;
        // Digits come out lowest first and are reversed below; the do loop makes a zero print as
        // "0".
        do {
            tmp[k++] = hex[v & 15];
            v >>= 4;
        } while (v);
        // digits, a comma or the final NUL
        if (at + size_t(k) + 1 > size) {
            if (size)
                text[0] = 0;
            return -1;
        }
        while (k)
            text[at++] = tmp[--k];
        text[at++] = i + 1 < n ? ',' : 0;
    }
    // The loop writes the NUL with the last field, so without fields it must be written here.
    if (n == 0) {
        if (!size)
            return -1;
        text[0] = 0;
    }
    return 0;
}

int hash_ctx_fields_get(const char *text, uint64_t *vals, const uint8_t *bits, int n)
{
    if (text == nullptr || n <= 0)
        return -1;
    // Collected aside first, so an error in a late field leaves vals as it was.
    std::vector<uint64_t> out(static_cast<size_t>(n));
    const char *p = text;
    for (int i = 0; i < n; i++) {
        int digits = 0;
        uint64_t v = 0;
        int d;
        while ((d = str_hex_val_table(static_cast<unsigned char>(*p))) >= 0) {
            if (++digits > bits[i] / 4)
                return -1;
            v = v << 4 | uint64_t(d);
            p++;
        }
        if (digits == 0)
            return -1;
        out[size_t(i)] = v;
        if (i + 1 < n && *p++ != ',')
            return -1;
    }
    if (*p != 0)
        return -1;
    for (int i = 0; i < n; i++)
        vals[i] = out[size_t(i)];
    return 0;
}
