/*
 * Converts text and bytes between hex, Base64, percent-encoding, backslash escapes and Unicode
 * encodings. In the first four groups, functions that write into a caller's buffer do the work,
 * and the allocating variants first compute a sufficient size and then call them. The escape
 * writers share one loop that takes a per-byte function, and the C-escape decoders all read
 * through str_unescape_get_chr. The UTF functions go through str_conv, which moves one code point
 * at a time and only counts when it has no output buffer. Return values differ between functions,
 * so check each one before use.
 */
#include "libpal/string/str_enc.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <array>

#include "libpal/env/os_malloc.h"
#include "libpal/os/os_panic.h"
#include "libpal/string/str_safe.h"
#include "liblog/log2.h"

static const char hex_lower[] = "0123456789abcdef";
static const char hex_upper[] = "0123456789ABCDEF";

// ---------------------------------------------------------------- hex

int str_hex_val(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // 255 marks a character that is no digit; str_hex_digit_val tests for it.
    return 255;
}

// Returns 1 or 0 and leaves *val alone when c is no digit; val may be null for a pure test.
int str_hex_digit_val(uint8_t *val, int c)
{
    int v = str_hex_val(c);
    if (v == 255)
        return 0;
    if (val)
        *val = (uint8_t)v;
    return 1;
}

// Built at compile time: same values as a table filled on first use,
// without a race between threads filling it.
static constexpr std::array<int8_t, 256> make_hex_table()
{
    std::array<int8_t, 256> t{};
    for (int i = 0; i < 256; i++) {
        // Entries that are no digits hold -1, so a test for >= 0 tells digits from the rest.
        int v = -1;
        if (i >= '0' && i <= '9')
            v = i - '0';
        else if (i >= 'a' && i <= 'f')
            v = i - 'a' + 10;
        else if (i >= 'A' && i <= 'F')
            v = i - 'A' + 10;
        t[(size_t)i] = (int8_t)v;
    }
    return t;
}
static constexpr std::array<int8_t, 256> hex_table = make_hex_table();

int str_hex_val_table(int c)
{
    // The argument is an int and could index outside the table. Unlike str_hex_val, the answer for
    // no digit is -1.
    if (c < 0 || c > 255)
        return -1;
    return hex_table[(size_t)c];
}

// The cast keeps negative char values out of the index. The terminator is no digit, so testing
// p[0] before p[1] never reads past the end of a string.
static inline bool is_hex(char c) { return hex_table[(unsigned char)c] >= 0; }
// Both characters must have passed is_hex; the -1 of a non-digit would spoil the byte.
static inline uint8_t hex_pair(const char *p)
{
    return (uint8_t)((hex_table[(unsigned char)p[0]] << 4) | hex_table[(unsigned char)p[1]]);
}

// A negative n means bin is a C string. Without out the result is the size needed with terminator,
// otherwise the length without it: three bytes give 7 and then 6.
ssize_t str_bin_encode_hex(const void *bin, ssize_t n, char *out, size_t osize)
{
    if (!bin)
        return -1;
    size_t cnt = n < 0 ? strlen((const char *)bin) : (size_t)n;
    if (!out)
        return (ssize_t)(2 * cnt + 1);
    if (osize < 2 * cnt + 1)
        return -1;
    const uint8_t *b = (const uint8_t *)bin;
    for (size_t i = 0; i < cnt; i++) {
        out[2 * i] = hex_lower[b[i] >> 4];
        out[2 * i + 1] = hex_lower[b[i] & 15];
    }
    out[2 * cnt] = '\0';
    return (ssize_t)(2 * cnt);
}

// The sizing call also catches a null bin, so that case returns before anything is allocated.
char *str_bin_encode_hex_alloc(const void *bin, ssize_t n)
{
    ssize_t need = str_bin_encode_hex(bin, n, NULL, 0);
    if (need < 0)
        return NULL;
    char *out = (char *)os_malloc((size_t)need);
    if (out && str_bin_encode_hex(bin, n, out, (size_t)need) < 0) {
        os_free(out);
        return NULL;
    }
    return out;
}

char *str_encode_hex_alloc(const char *s) { return str_bin_encode_hex_alloc(s, -1); }

int str_bin_to_hex(const void *bin, size_t n, char *out, size_t osize)
{
    if (!out || !osize)
        return 0;
    // Failure leaves an empty string and returns 0, so the buffer can be printed either way.
    if (!bin || osize < 2 * n + 1) {
        out[0] = '\0';
        return 0;
    }
    str_bin_encode_hex(bin, (ssize_t)n, out, osize);
    return 1;
}

// term asks for a zero byte after the data. It counts in the size returned for a null out but not
// in the decoded length: "4142" with term needs 3 bytes and returns 2. A bad digit gives -1 after
// earlier bytes were already written.
ssize_t str_hex_decode_bin(const char *hex, int term, void *out, size_t osize)
{
    if (!hex)
        return -1;
    size_t len = strlen(hex);
    if (len & 1)
        return -1;
    size_t n = len / 2, need = n + (term ? 1 : 0);
    if (!out)
        return (ssize_t)need;
    if (osize < need)
        return -1;
    uint8_t *o = (uint8_t *)out;
    for (size_t i = 0; i < n; i++) {
        if (!is_hex(hex[2 * i]) || !is_hex(hex[2 * i + 1]))
            return -1;
        o[i] = hex_pair(hex + 2 * i);
    }
    if (term)
        o[n] = 0;
    return (ssize_t)n;
}

void *str_hex_decode_bin_alloc(const char *hex, size_t *olen)
{
    // Asks for the extra zero byte, so the result can also be used as a C string; *olen leaves it
    // out. An empty hex text gives a one-byte buffer and length 0.
    ssize_t need = str_hex_decode_bin(hex, 1, NULL, 0);
    if (need < 0)
        return NULL;
    void *out = os_malloc((size_t)need);
    if (!out)
        return NULL;
    ssize_t n = str_hex_decode_bin(hex, 1, out, (size_t)need);
    if (n < 0) {
        os_free(out);
        return NULL;
    }
    if (olen)
        *olen = (size_t)n;
    return out;
}

void *str_hex_decode_bin_alloc_trim(char *hex, size_t *olen)
{
    if (!hex)
        return NULL;
    // Squeezes blanks and line breaks out of the caller's own string, which stays changed
    // afterwards. The write position never passes the read position.
    char *w = hex;
    for (char *r = hex; *r; r++)
        if (*r != ' ' && *r != '\t' && *r != '\r' && *r != '\n')
            *w++ = *r;
    *w = '\0';
    return str_hex_decode_bin_alloc(hex, olen);
}

// No length is reported, so a decoded zero byte ends the text for the caller.
char *str_hex_decode_str_alloc(const char *hex) { return (char *)str_hex_decode_bin_alloc(hex, NULL); }

char *str_hex_decode_swap_digits(const char *hex, int keep)
{
    size_t n = 0;
    char *s = (char *)str_hex_decode_bin_alloc(hex, &n);
    if (!s)
        return NULL;
    // Pairs are needed, so an empty or odd decoded length is refused, even with keep set.
    if (n == 0 || (n & 1)) {
        os_free(s);
        return NULL;
    }
    // Without keep, each pair of decimal digits is exchanged: "32313433" decodes to "2143" and
    // becomes "1234". A non-digit fails the whole call. With keep, the decoded text is returned as
    // it is.
    if (!keep) {
        for (size_t i = 0; i < n; i += 2) {
            if (s[i] < '0' || s[i] > '9' || s[i + 1] < '0' || s[i + 1] > '9') {
                os_free(s);
                return NULL;
            }
            char t = s[i];
            s[i] = s[i + 1];
            s[i + 1] = t;
        }
    }
    return s;
}

// Reads n characters and needs no terminator. Returns 1 on success and 0 on failure.
int str_hex_to_bytes_n(const char *hex, size_t n, uint8_t *out, size_t osize, size_t *nbytes)
{
    if (!hex || !out)
        return 0;
    size_t k = 0;
    for (size_t i = 0; i + 1 < n; i += 2) {
        if (k >= osize || !is_hex(hex[i]) || !is_hex(hex[i + 1]))
            return 0;
        out[k++] = hex_pair(hex + i);
    }
    if (nbytes)
        *nbytes = k;
    // With an odd n the full pairs are still stored and counted before 0 is returned: "abc" stores
    // 0xab and sets *nbytes to 1.
    return (n & 1) ? 0 : 1;
}

// Here 0 is success and 1 failure, the reverse of str_hex_to_bytes_n. There is no size argument,
// so the caller must provide room for every pair in s.
int str_hex_to_bytes_sep(const char *s, int sep, uint8_t *out)
{
    if (!s || !out)
        return 1;
    size_t k = 0;
    while (*s) {
        if (!is_hex(s[0]) || !is_hex(s[1]))
            return 1;
        out[k++] = hex_pair(s);
        s += 2;
        if (!*s)
            break;
        // A zero sep means the pairs follow each other directly. A single separator after the last
        // pair is accepted.
        if (sep) {
            if (*s != (char)sep)
                return 1;
            s++;
        }
    }
    return 0;
}

ssize_t str_hex_to_bytes_loose(const char *s, size_t len, uint8_t *out, size_t osize)
{
    // Refuses early when even fully separated text would not fit: "aa:bb:cc" has 8 characters, 8 /
    // 3 is 2, so osize must be at least 3. Undivided pairs are denser, which is why the loop tests
    // k again.
    if (!s || !out || len < 2 || len / 3 >= osize)
        return -1;
    size_t k = 0, i = 0;
    while (i < len) {
        char c = s[i];
        if (c == ' ' || c == '-' || c == '.' || c == ':' || c == '_') {
            i++;
            continue;
        }
        if (i + 1 >= len) {
            // a lone digit at the very end is ignored
            if (!is_hex(c))
                return -1;
            break;
        }
        // Separators may stand between pairs but not inside one: "a:b" is refused.
        if (!is_hex(c) || !is_hex(s[i + 1]) || k >= osize)
            return -1;
        out[k++] = hex_pair(s + i);
        i += 2;
    }
    return (ssize_t)k;
}

// Fills two parallel arrays: a mask of 0xff marks a fixed byte, 0 a free one. Returns the number
// of positions, or -1 for a bad character or too little room.
ssize_t str_hex_pattern_parse(const char *pat, uint8_t *bytes, uint8_t *mask, size_t size)
{
    if (!pat || !bytes || !mask)
        return -1;
    size_t k = 0;
    for (const char *p = pat; *p;) {
        if (k >= size)
            return -1;
        // One "?" stands for a whole byte: "41?1f" gives the bytes 41 00 1f with the mask ff 00
        // ff, while "4?" is refused.
        if (*p == '?') {
            bytes[k] = 0;
            mask[k++] = 0;
            p++;
        } else if (is_hex(p[0]) && is_hex(p[1])) {
            bytes[k] = hex_pair(p);
            mask[k++] = 0xff;
            p += 2;
        } else {
            return -1;
        }
    }
    return (ssize_t)k;
}

ssize_t str_hex_pattern_alloc(const char *pat, uint8_t **bytes, uint8_t **mask)
{
    if (!pat || !bytes || !mask)
        return -1;
    // A position takes at least one character, so the text length is room enough; the extra one
    // keeps the size above zero for an empty pattern.
    size_t n = strlen(pat) + 1;
    uint8_t *b = (uint8_t *)os_malloc(n), *m = (uint8_t *)os_malloc(n);
    ssize_t r = (b && m) ? str_hex_pattern_parse(pat, b, m, n) : -1;
    if (r < 0) {
        os_free(b);
        os_free(m);
        *bytes = *mask = NULL;
        return -1;
    }
    *bytes = b;
    *mask = m;
    return r;
}

// ---------------------------------------------------------------- Base64

static const char b64_std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static const char b64_url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Returns the length without the terminator. The input limit in the first check keeps the length
// arithmetic within range.
ssize_t str_base64_encode_imp(const void *ib, size_t in, char *ob, size_t on, int url)
{
    PL_CHK_ASSERT(ib && ob && !(in >= UINT32_MAX / 4 || on < PL_BASE64_ENCODE_LEN(in)), -1);
    // the output needs room for the terminator too
    PL_CHK_ASSERT(on > PL_BASE64_ENCODE_LEN(in), -1);
    const char *abc = url ? b64_url : b64_std;
    // The URL form pads with "," instead of "="; str_base64_decode stops at either.
    const char pad = url ? ',' : '=';
    const uint8_t *b = (const uint8_t *)ib;
    size_t o = 0, i = 0;
    for (; i + 3 <= in; i += 3) {
        // Three bytes form one 24-bit number that is cut into four 6-bit indexes: "Man" becomes
        // "TWFu".
        uint32_t v = ((uint32_t)b[i] << 16) | ((uint32_t)b[i + 1] << 8) | b[i + 2];
        ob[o++] = abc[(v >> 18) & 63];
        ob[o++] = abc[(v >> 12) & 63];
        ob[o++] = abc[(v >> 6) & 63];
        ob[o++] = abc[v & 63];
    }
    // One byte left over fills two characters, the second with four zero bits, and two pads
    // follow: "M" becomes "TQ==". Two bytes left over give three characters and one pad.
    if (in - i == 1) {
        uint32_t v = (uint32_t)b[i] << 16;
        ob[o++] = abc[(v >> 18) & 63];
        ob[o++] = abc[(v >> 12) & 63];
        ob[o++] = pad;
        ob[o++] = pad;
    } else if (in - i == 2) {
        uint32_t v = ((uint32_t)b[i] << 16) | ((uint32_t)b[i + 1] << 8);
        ob[o++] = abc[(v >> 18) & 63];
        ob[o++] = abc[(v >> 12) & 63];
        ob[o++] = abc[(v >> 6) & 63];
        ob[o++] = pad;
    }
    ob[o] = '\0';
    return (ssize_t)o;
}

ssize_t str_base64_encode(const void *in, size_t n, char *out, size_t osize)
{
    return str_base64_encode_imp(in, n, out, osize, 0);
}

ssize_t str_base64_encode_url(const void *in, size_t n, char *out, size_t osize)
{
    return str_base64_encode_imp(in, n, out, osize, 1);
}

static char *b64_encode_alloc(const void *in, size_t n, int url)
{
    // Tested before the size is computed, so the length macro is not applied to an oversized n.
    if (!in || n >= UINT32_MAX / 4)
        return NULL;
    size_t need = PL_BASE64_ENCODE_LEN(n) + 1;
    char *out = (char *)os_malloc(need);
    if (out && str_base64_encode_imp(in, n, out, need, url) < 0) {
        os_free(out);
        return NULL;
    }
    return out;
}

char *str_base64_encode_alloc(const void *in, size_t n) { return b64_encode_alloc(in, n, 0); }
char *str_base64_encode_url_alloc(const void *in, size_t n) { return b64_encode_alloc(in, n, 1); }

char *str_base64_encode_buf_imp(const char *s, char *out, size_t osize, int url)
{
    // The terminator is encoded along with the text, so decoding yields a terminated string: "a"
    // becomes "YQA=". On failure the problem is logged and an empty string is left where there is
    // room.
    if (!s || !out || str_base64_encode_imp(s, strlen(s) + 1, out, osize, url) < 0) {
        log_err("pal", "str_base64_encode ib=[%s] failed", s ? s : "");
        pl_dump_stack();
        if (out && osize)
            out[0] = '\0';
    }
    return out;
}

char *str_base64_encode_buf(const char *s, char *out, size_t osize) { return str_base64_encode_buf_imp(s, out, osize, 0); }
char *str_base64_encode_url_buf(const char *s, char *out, size_t osize)
{
    return str_base64_encode_buf_imp(s, out, osize, 1);
}

// Unlike str_base64_encode_buf, this encodes the text without its terminator.
char *str_base64_encode_basic(const char *s, char *out, size_t osize)
{
    PL_ASSERT(out != NULL && osize > 0);
    out[0] = '\0';
    if (!s)
        return out;
    size_t n = strlen(s), pos = 0;
    for (size_t i = 0; i < n; i += 3) {
        // Holds four characters and a terminator. Only the last group can be shorter than three
        // bytes and carry padding, so the joined groups equal a single encoding of the whole text.
        char grp[5];
        str_base64_encode_imp(s + i, n - i < 3 ? n - i : 3, grp, sizeof(grp), 0);
        // append through the checking form only when it would overflow,
        // so the overflow is reported the usual way without O(n^2) appends
        if (pos + 4 + 1 > osize) {
            str_safecat(out, osize, grp);
            return out;
        }
        memcpy(out + pos, grp, 5);
        pos += 4;
    }
    return out;
}

// Accepts the characters of both alphabets, so the decoder needs no flag for the URL form.
static int b64_val(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+' || c == '-')
        return 62;
    if (c == '/' || c == '_')
        return 63;
    return -1;
}

// Returns the number of bytes, or -1 for a bad character or a full buffer. The output is not
// terminated.
ssize_t str_base64_decode(const char *ib, void *ob, size_t on)
{
    PL_CHK_ASSERT(ib && ob, -1);
    uint8_t *o = (uint8_t *)ob;
    size_t k = 0;
    uint32_t acc = 0;
    int bits = 0;
    // Whatever follows the first pad character is ignored.
    for (const char *p = ib; *p && *p != ',' && *p != '='; p++) {
        int v = b64_val((unsigned char)*p);
        if (v < 0) {
            log_err("pal", "invalid chr=0x%x [%c]", (unsigned char)*p, *p);
            pl_dump_stack();
            return -1;
        }
        // Each character adds six bits, and a byte leaves as soon as eight are there. For "TW" the
        // values 19 and 22 give 1238 in 12 bits; shifted right by 4 that is 77, "M", and four bits
        // stay for the next round.
        acc = (acc << 6) | (uint32_t)v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            if (k >= on)
                return -1;
            o[k++] = (uint8_t)(acc >> bits);
            // Drops the bits already written, so the accumulator stays small however long the
            // input is.
            acc &= (1U << bits) - 1;
        }
    }
    // Fewer than eight remaining bits are the encoder's fill and are discarded.
    return (ssize_t)k;
}

void *str_base64_decode_alloc(const char *ib, size_t *on)
{
    PL_ASSERT(ib!=NULL);
    PL_ASSERT(on!=NULL);
    // Three bytes for each full group of four characters, plus four that cover an incomplete
    // group: 7 characters give 7, and at most 5 are used.
    size_t cap = strlen(ib) / 4 * 3 + 4;
    void *out = os_malloc(cap);
    if (!out)
        return NULL;
    ssize_t n = str_base64_decode(ib, out, cap);
    if (n < 0) {
        os_free(out);
        return NULL;
    }
    *on = (size_t)n;
    return out;
}

// Gives back out in every case, with an empty string on failure, so a caller cannot tell a failure
// from an empty result by the return value.
char *str_base64_decode_buf(const char *s, char *out, size_t osize)
{
    if (!out || !osize)
        return out;
    out[0] = '\0';
    ssize_t n = s ? str_base64_decode(s, out, osize) : -1;
    // a result that fills the buffer with no NUL would be an unterminated text
    if (n >= 0 && (size_t)n < osize) {
        out[n] = '\0';
        return out;
    }
    // The decoded bytes fill the buffer exactly, which is fine if they contain their own
    // terminator, as text from str_base64_encode_buf does.
    if (n >= 0 && memchr(out, 0, (size_t)n))
        return out;
    log_err("pal", "str_base64_decode ib=[%s] failed", s ? s : "");
    pl_dump_stack();
    out[0] = '\0';
    return out;
}

// ---------------------------------------------------------------- percent

static inline bool url_needs_escape(unsigned char c)
{
    // Control characters, the space and everything from 0x7f up are escaped, along with the listed
    // signs. "/" and ":" pass unchanged.
    return c <= 0x20 || c >= 0x7f || c == '#' || c == '%' || c == '&' || c == '+' || c == ';' || c == '=' ||
           c == '?';
}

static size_t url_escaped_len(const char *s)
{
    size_t n = 0;
    // Must use the same test as url_escape_into, which writes without a bounds check and relies on
    // this length.
    for (const unsigned char *p = (const unsigned char *)s; *p; p++)
        n += url_needs_escape(*p) ? 3 : 1;
    return n;
}

static void url_escape_into(const char *s, char *out)
{
    for (const unsigned char *p = (const unsigned char *)s; *p; p++) {
        if (url_needs_escape(*p)) {
            *out++ = '%';
            *out++ = hex_upper[*p >> 4];
            *out++ = hex_upper[*p & 15];
        } else {
            *out++ = (char)*p;
        }
    }
    *out = '\0';
}

int str_escape_url_args(const char *s, char *out, size_t bsize)
{
    if (!s)
        s = "";
    // Counts the terminator: "a b" becomes "a%20b" and needs 6 bytes.
    size_t rlen = url_escaped_len(s) + 1;
    // Emptied before the checks, so a text that does not fit leaves an empty string. For the same
    // reason out must not be the buffer s is in.
    if (out && bsize)
        out[0] = '\0';
    PL_CHK_ASSERT(out != NULL, -1);
    PL_CHK_ASSERT(rlen<=bsize, -1);
    url_escape_into(s, out);
    return 0;
}

char *str_escape_url_args_alloc(const char *s)
{
    // Null is treated as an empty text, so a null result means only that memory ran out.
    if (!s)
        s = "";
    char *out = (char *)os_malloc(url_escaped_len(s) + 1);
    if (out)
        url_escape_into(s, out);
    return out;
}

static int url_unescape_imp(const char *s, char *out, size_t bsize, bool uri)
{
    if (!s)
        s = "";
    // The buffer must hold the undecoded length plus a terminator even when the result is shorter;
    // the loop can then write without checking, since decoding never lengthens.
    size_t len = strlen(s) + 1;
    if (out && bsize)
        out[0] = '\0';
    PL_CHK_ASSERT(out != NULL, -1);
    PL_CHK_ASSERT(len<=bsize, -1);
    char *o = out;
    for (const char *p = s; *p;) {
        char c;
        if (*p != '%') {
            // Other characters are copied as they are; "+" does not become a space.
            c = *p++;
        } else if (!is_hex(p[1])) {
            // "%" before a non-digit is dropped; "%" at the end too
            if (!p[1])
                break;
            c = p[1];
            p += 2;
        } else if (!is_hex(p[2])) {
            // "%", one digit and a non-digit: all dropped
            if (!p[2])
                break;
            p += 3;
            continue;
        } else {
            c = (char)hex_pair(p + 1);
            p += 3;
        }
        *o++ = c;
        // In URI form the output ends with the first "?", which is kept: "/a%20b?x=1" gives "/a
        // b?". A "?" written as %3F ends it as well.
        if (uri && c == '?')
            break;
    }
    *o = '\0';
    return 0;
}

int str_unescape_url_args(const char *s, char *out, size_t osize) { return url_unescape_imp(s, out, osize, false); }
int str_unescape_uri(const char *s, char *out, size_t osize) { return url_unescape_imp(s, out, osize, true); }

// ---------------------------------------------------------------- escapes

// Escaped form of one byte for JSON; returns its length (at most 6).
static size_t json_piece(unsigned char c, char *p)
{
    // The characters with a short JSON form. "/" is not among them.
    switch (c) {
    case '\b': p[0] = '\\'; p[1] = 'b'; return 2;
    case '\t': p[0] = '\\'; p[1] = 't'; return 2;
    case '\n': p[0] = '\\'; p[1] = 'n'; return 2;
    case '\f': p[0] = '\\'; p[1] = 'f'; return 2;
    case '\r': p[0] = '\\'; p[1] = 'r'; return 2;
    case '"': p[0] = '\\'; p[1] = '"'; return 2;
    case '\\': p[0] = '\\'; p[1] = '\\'; return 2;
    default: break;
    }
    if (c < 0x20) {
        p[0] = '\\'; p[1] = 'u'; p[2] = '0'; p[3] = '0';
        p[4] = hex_upper[c >> 4];
        p[5] = hex_upper[c & 15];
        return 6;
    }
    p[0] = (char)c;
    return 1;
}

// Escaped form of one byte for the tab-field form (at most 2).
static size_t tab_piece(unsigned char c, char *p)
{
    // Pairs of a control byte and the letter that stands for it, hence the step of two in the loop
    // below.
    static const char ctl[] = {0, '0', '\b', 'b', '\t', 't', '\n', 'n', '\f', 'f', '\r', 'r'};
    if (c == '\\') {
        p[0] = p[1] = '\\';
        return 2;
    }
    if (c >= 0x20) {
        p[0] = (char)c;
        return 1;
    }
    // A control byte missing from the table keeps its own value behind the backslash.
    p[0] = '\\';
    p[1] = (char)c;
    for (size_t i = 0; i < sizeof(ctl); i += 2)
        if ((unsigned char)ctl[i] == c)
            p[1] = ctl[i + 1];
    return 2;
}

// Writes the form of one byte into p without a terminator and returns its length. Callers give 8
// bytes, which covers the longest form, six, and a terminator.
typedef size_t (*piece_fn)(unsigned char c, char *p);

// Appends escaped bytes to out (which holds pos bytes). On overflow the
// checking append reports it and empties out; returns false then.
static bool esc_append(piece_fn fn, const unsigned char *s, size_t n, char *out, size_t osize, size_t *pos)
{
    for (size_t i = 0; i < n; i++) {
        char p[8];
        size_t k = fn(s[i], p);
        // The piece and a terminator must fit together, so an escape is never split.
        if (*pos + k + 1 > osize) {
            p[k] = '\0';
            str_safecat(out, osize, p);
            out[0] = '\0';
            return false;
        }
        memcpy(out + *pos, p, k);
        *pos += k;
        // Terminated after each piece, so out is a valid string at any point.
        out[*pos] = '\0';
    }
    return true;
}

// Runs the same per-byte function as the writer, so the measured and the written length agree.
static size_t esc_len(piece_fn fn, const unsigned char *s, size_t n)
{
    size_t len = 0;
    char p[8];
    for (size_t i = 0; i < n; i++)
        len += fn(s[i], p);
    return len;
}

// The whole text escaped into dst; empty for none.
static char *esc_into(piece_fn fn, const char *s, char *dst, size_t osize)
{
    PL_ASSERT(dst!=NULL);
    PL_ASSERT(osize > 0);
    // Cleared before s is read, so dst and s must be different buffers.
    dst[0] = '\0';
    if (!s || !*s)
        return dst;
    size_t pos = 0;
    esc_append(fn, (const unsigned char *)s, strlen(s), dst, osize, &pos);
    return dst;
}

char *str_escape_json(const char *s, char *dst, size_t osize) { return esc_into(json_piece, s, dst, osize); }

char *str_escape_json_alloc(const char *s)
{
    if (!s)
        s = "";
    // Exactly the escaped length and the terminator.
    size_t need = esc_len(json_piece, (const unsigned char *)s, strlen(s)) + 1;
    char *out = (char *)os_malloc(need);
    if (out)
        str_escape_json(s, out, need);
    return out;
}

// Quotes are added only for a text that holds a comma and does not already begin with a quote.
static bool csv_wrap(const char *s) { return strchr(s, ',') != NULL && s[0] != '"'; }

char *str_escape_csv(const char *s, char *dst, size_t dsize)
{
    PL_ASSERT(dst!=NULL);
    PL_ASSERT(dsize > 0);
    dst[0] = '\0';
    if (!s || !*s)
        return dst;
    // nsize counts the terminator; two more bytes leave room for the quotes
    size_t nsize = esc_len(json_piece, (const unsigned char *)s, strlen(s)) + 1;
    // Room for the quotes is demanded whether or not they are used: "a,b" has an nsize of 4 and
    // needs 6 bytes, five characters and the terminator.
    PL_CHK_ASSERT(dsize >= (nsize + 2), dst);
    size_t pos = 0;
    bool wrap = csv_wrap(s);
    if (wrap)
        dst[pos++] = '"';
    // Moves pos to the end of the escaped text, where the closing quote goes.
    esc_append(json_piece, (const unsigned char *)s, strlen(s), dst, dsize, &pos);
    if (wrap) {
        dst[pos++] = '"';
        dst[pos] = '\0';
    }
    return dst;
}

char *str_escape_csv_alloc(const char *s)
{
    if (!s)
        s = "";
    // Terminator plus two quotes, matching what str_escape_csv asks for even when it adds none.
    size_t need = esc_len(json_piece, (const unsigned char *)s, strlen(s)) + 3;
    char *out = (char *)os_malloc(need);
    if (out)
        str_escape_csv(s, out, need);
    return out;
}

char *str_escape_tab_buf(const char *s, char *dst, size_t osize) { return esc_into(tab_piece, s, dst, osize); }

char *str_escape_tab_n(const char *s, size_t n)
{
    if (!s)
        n = 0;
    // An escaped byte takes at most two characters, so this bound needs no measuring pass. The n
    // bytes may include zeros, which come out as \0; a null s gives an allocated empty string.
    char *out = (char *)os_malloc(2 * n + 1);
    if (!out)
        return NULL;
    out[0] = '\0';
    size_t pos = 0;
    if (n)
        esc_append(tab_piece, (const unsigned char *)s, n, out, 2 * n + 1, &pos);
    return out;
}

char *str_escape_tab(const char *s) { return str_escape_tab_n(s, s ? strlen(s) : 0); }

// Escapes a list of words, each ended by a zero byte, with an empty word as the end of the list.
char *str_escape_tab_zz_buf(const char *zz, size_t maxlen, char *dst, size_t osize)
{
    PL_ASSERT(dst!=NULL);
    PL_ASSERT(osize > 0);
    dst[0] = '\0';
    if (maxlen == 0)
        maxlen = 65536;
    // find the empty word that ends the list, never reading past maxlen
    size_t end = 0;
    bool found = false;
    if (zz) {
        // Each round begins at the start of a word, so a zero byte here is the empty word. For a,
        // 0, b, 0, 0 the rounds start at 0, 2 and 4, and end stays at 4.
        while (end < maxlen) {
            if (!zz[end]) {
                found = true;
                break;
            }
            while (end < maxlen && zz[end])
                end++;
            end++;
        }
    }
    size_t pos = 0;
    if (!found) {
        log_err("pal", "[%s] error: not zz end", zz ? zz : "");
        pl_dump_stack();
        // The literal has two zero bytes, its own and its terminator, so a list without an end is
        // written like an empty one.
        esc_append(tab_piece, (const unsigned char *)"\0", 2, dst, osize, &pos);
        return dst;
    }
    // An empty list is written with both zero bytes, though only the first was looked at in zz.
    if (end == 0)
        esc_append(tab_piece, (const unsigned char *)"\0", 2, dst, osize, &pos);
    else
        esc_append(tab_piece, (const unsigned char *)zz, end + 1, dst, osize, &pos);
    return dst;
}

// Returns the next decoded character and moves the cursor past it, or -1 at the end. The value can
// exceed 255; unescape_imp keeps only its low byte.
int str_unescape_get_chr(const char **cursor)
{
    if (!cursor || !*cursor)
        return -1;
    const char *p = *cursor;
    if (!*p)
        return -1;
    if (*p != '\\') {
        *cursor = p + 1;
        return (unsigned char)*p;
    }
    p++;
    unsigned char c = (unsigned char)*p;
    // A lone backslash at the end counts as the end of the text; the cursor stops on the
    // terminator, so another call also returns -1.
    if (!c) {
        log_err("pal", "unknown escape sequence: '\\x%x'", 0);
        pl_dump_stack();
        *cursor = p;
        return -1;
    }
    p++;
    int v;
    switch (c) {
    case '"': case '\'': case '?': case '\\':
        v = c;
        break;
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7':
        v = c - '0';
        // Up to three octal digits in all: \101 gives 65.
        for (int i = 0; i < 2 && *p >= '0' && *p <= '7'; i++, p++)
            v = v * 8 + (*p - '0');
        break;
    case 'x': case 'u': case 'U': {
        uint32_t acc = 0;
        while (is_hex(*p))
            acc = (acc << 4) | (uint32_t)hex_table[(unsigned char)*p++];
        // Clears the sign bit, so a long run of digits cannot look like the -1 that means the end.
        v = (int)(acc & 0x7fffffff);
        break;
    }
    case 'a': v = 7; break;
    case 'b': v = 8; break;
    case 'e': v = 27; break;
    case 'f': v = 12; break;
    case 'n': v = 10; break;
    case 'r': v = 13; break;
    case 't': v = 9; break;
    case 'v': v = 11; break;
    // An unknown escape is logged and stands for the character itself: \q gives "q".
    default:
        if (c >= '!' && c <= '~')
            log_err("pal", "unknown escape sequence: '\\%c'\n", c);
        else
            log_err("pal", "unknown escape sequence: '\\x%x'", c);
        pl_dump_stack();
        v = c;
        break;
    }
    *cursor = p;
    return v;
}

// Decodes s into out; returns the decoded length, or -1 when out is too small.
static ssize_t unescape_imp(const char *s, char *out, size_t osize)
{
    size_t n = 0;
    const char *p = s;
    for (;;) {
        int v = str_unescape_get_chr(&p);
        if (v < 0)
            break;
        // Keeps one byte back for the terminator.
        if (n + 1 >= osize)
            return -1;
        out[n++] = (char)(v & 0xff);
    }
    out[n] = '\0';
    return (ssize_t)n;
}

// *olen includes the terminator and is at least 1: the three characters a\n decode to two bytes
// and give 3. The count matters because decoded text may contain zero bytes.
char *str_unescape_cstr_buf(const char *s, char *out, size_t osize, size_t *olen)
{
    PL_ASSERT(out != NULL && osize > 0);
    out[0] = '\0';
    if (olen)
        *olen = 1;
    if (!s)
        return out;
    ssize_t n = unescape_imp(s, out, osize);
    if (n < 0) {
        log_err("pal", "blen=%d error: too small", (int)osize);
        pl_dump_stack();
        out[0] = '\0';
        return out;
    }
    if (olen)
        *olen = (size_t)n + 1;
    return out;
}

char *str_unescape_cstr(const char *s, size_t *olen)
{
    // Enough for any input, since an escape takes at least two characters for the one byte it
    // gives.
    size_t size = (s ? strlen(s) : 0) + 1;
    char *out = (char *)os_malloc(size);
    if (!out)
        return NULL;
    return str_unescape_cstr_buf(s, out, size, olen);
}

// Returns s, or null with the text untouched when memory runs out.
char *str_unescape_cstr_inplace(char *s, size_t *olen)
{
    if (!s) {
        if (olen)
            *olen = 1;
        return s;
    }
    size_t size = strlen(s) + 1;
    // Decoding needs a second buffer because str_unescape_cstr_buf clears its output before
    // reading the input. Texts of up to 8192 bytes with terminator avoid an allocation.
    char stackbuf[8192];
    char *tmp = size <= sizeof(stackbuf) ? stackbuf : (char *)os_malloc(size);
    if (!tmp)
        return NULL;
    size_t len = 1;
    str_unescape_cstr_buf(s, tmp, size, &len);
    // len counts the terminator, so this copies it too.
    memcpy(s, tmp, len);
    if (olen)
        *olen = len;
    if (tmp != stackbuf)
        os_free(tmp);
    return s;
}

char *str_unescape_cstr_unquote(const char *s)
{
    size_t len = 0;
    char *out = str_unescape_cstr(s, &len);
    if (!out)
        return NULL;
    // Without the terminator. The quotes are looked for after decoding, so escaped quotes at both
    // ends are removed as well; a single quote character alone stays.
    size_t n = len - 1;
    if (n >= 2 && out[0] == '"' && out[n - 1] == '"') {
        memmove(out, out + 1, n - 2);
        out[n - 2] = '\0';
    }
    return out;
}

// ---------------------------------------------------------------- UTF

static inline uint16_t rd16(const uint8_t *p, bool le)
{
    // Put together from bytes, so neither alignment nor the host's byte order matters.
    return le ? (uint16_t)(p[0] | (p[1] << 8)) : (uint16_t)((p[0] << 8) | p[1]);
}

// Reads one code point; returns bytes consumed, 0 when the input is cut
// short (EINVAL), -1 on invalid input (EILSEQ).
static int utf_read(int from, const uint8_t *p, size_t left, uint32_t *cp)
{
    switch (from) {
    case STR_ENC_UTF16BE:
    case STR_ENC_UTF16LE: {
        if (left < 2)
            return 0;
        uint16_t u = rd16(p, from == STR_ENC_UTF16LE);
        if (u >= 0xDC00 && u <= 0xDFFF)
            return -1;
        if (u >= 0xD800 && u <= 0xDBFF)
            return left >= 4 ? -1 : 0;
        *cp = u;
        return 2;
    }
    case STR_ENC_UTF32: {
        if (left < 4)
            return 0;
        uint32_t v;
        // UTF-32 is read in the host's byte order; str_conv checks the range afterwards.
        memcpy(&v, p, 4);
        *cp = v;
        return 4;
    }
    case STR_ENC_UTF8: {
        uint8_t b0 = p[0];
        if (b0 < 0x80) {
            *cp = b0;
            return 1;
        }
        size_t n;
        // The lead byte gives the length. The five- and six-byte forms get one too, so a cut one
        // is reported as cut short before the test below rejects it as invalid.
        if (b0 >= 0xC0 && b0 <= 0xDF)
            n = 2;
        else if (b0 >= 0xE0 && b0 <= 0xEF)
            n = 3;
        else if (b0 >= 0xF0 && b0 <= 0xF7)
            n = 4;
        else if (b0 >= 0xF8 && b0 <= 0xFB)
            n = 5;
        else if (b0 >= 0xFC && b0 <= 0xFD)
            n = 6;
        else
            return -1;
        if (left < n)
            return 0;
        if (n > 4 || b0 == 0xC0 || b0 == 0xC1)
            return -1;
        for (size_t i = 1; i < n; i++)
            if (p[i] < 0x80 || p[i] > 0xBF)
                return -1;
        // Refuses longer forms than needed (E0 and F0 with a low second byte), surrogates (ED with
        // A0 or more) and U+FFFE and U+FFFF. Codes above 0x10FFFF are left to str_conv.
        if ((b0 == 0xE0 && p[1] <= 0x9F) || (b0 == 0xF0 && p[1] <= 0x8F) || (b0 == 0xED && p[1] >= 0xA0) ||
            (b0 == 0xEF && p[1] == 0xBF && (p[2] == 0xBE || p[2] == 0xBF)))
            return -1;
        // Keeps the payload bits of the lead byte: for n = 3 the mask is 0x0F, so E2 82 AC gives
        // 2, 2 and 0x2C, which make 0x20AC.
        uint32_t v = b0 & (0x7F >> n);
        for (size_t i = 1; i < n; i++)
            v = (v << 6) | (p[i] & 0x3F);
        *cp = v;
        return (int)n;
    }
    case STR_ENC_ASCII:
        if (p[0] > 0x7F)
            return -1;
        *cp = p[0];
        return 1;
    default:
        *cp = p[0];
        return 1;
    }
}

// Writes one code point into tmp; returns its length, -1 for a bad code.
static int utf_write(int to, uint32_t cp, uint8_t *tmp)
{
    switch (to) {
    case STR_ENC_UTF16BE:
    case STR_ENC_UTF16LE: {
        bool le = to == STR_ENC_UTF16LE;
        if (cp < 0x10000) {
            utf16_put(tmp, (uint16_t)cp, le);
            return 2;
        }
        // Splits the code into two units of ten bits each: 0x1F600 less 0x10000 is 0xF600, which
        // gives D83D and DE00.
        cp -= 0x10000;
        utf16_put(tmp, (uint16_t)(0xD800 | (cp >> 10)), le);
        utf16_put(tmp + 2, (uint16_t)(0xDC00 | (cp & 0x3FF)), le);
        return 4;
    }
    case STR_ENC_UTF32:
        memcpy(tmp, &cp, 4);
        return 4;
    case STR_ENC_UTF8:
        return str_utf8_put((char *)tmp, cp);
    case STR_ENC_ASCII:
        utf16_put(tmp, (uint16_t)(cp > 0x7F ? 0xFFFD : cp), 0);
        return 2;
    default:
        return -1;
    }
}

// Advances *in, *inleft, *out and *outleft as it goes and returns the bytes produced. Without an
// output buffer it only counts, but still moves the input on.
ssize_t str_conv(int from, int to, const char **in, size_t *inleft, char **out, size_t *outleft)
{
    if (!in || !*in || !inleft) {
        errno = EINVAL;
        return -1;
    }
    bool have_out = out && *out && outleft;
    ssize_t count = 0;
    while (*inleft > 0) {
        uint32_t cp = 0;
        int n = utf_read(from, (const uint8_t *)*in, *inleft, &cp);
        if (n == 0) {
            // Input cut inside a character is not a -1: the count so far is returned, and the
            // non-zero *inleft shows what remains.
            errno = EINVAL;
            return count;
        }
        // Catches surrogate values and codes above the Unicode range from any source encoding,
        // UTF-32 in particular.
        if (n < 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
            errno = EILSEQ;
            return -1;
        }
        uint8_t tmp[8];
        int w = utf_write(to, cp, tmp);
        if (w < 0) {
            errno = EBADF;
            return -1;
        }
        if (have_out) {
            // A character is written whole or not at all, and the input is not advanced past one
            // that did not fit.
            if (*outleft < (size_t)w) {
                errno = E2BIG;
                return -1;
            }
            memcpy(*out, tmp, (size_t)w);
            *out += w;
            *outleft -= (size_t)w;
        }
        count += w;
        *in += n;
        *inleft -= (size_t)n;
    }
    return count;
}

static size_t utf16_bytes(const void *s)
{
    const uint8_t *p = (const uint8_t *)s;
    size_t n = 0;
    // Counts up to a unit whose two bytes are both zero, so the input must have one; the result
    // includes it.
    while (p[n] || p[n + 1])
        n += 2;
    return n + 2;
}

// Whole text including its terminator; false when anything is left over.
static bool conv_all(int from, int to, const void *s, size_t inbytes, void *out, size_t osize, ssize_t *count)
{
    // Works on copies, because str_conv moves the pointers and sizes it is given.
    const char *ip = (const char *)s;
    size_t il = inbytes;
    char *op = (char *)out;
    size_t ol = osize;
    ssize_t r = str_conv(from, to, &ip, &il, out ? &op : NULL, out ? &ol : NULL);
    // str_conv returns a count for cut input, so the leftover bytes have to be checked as well.
    if (r < 0 || il != 0)
        return false;
    if (count)
        *count = r;
    return true;
}

char *str_utf16le_to_utf8(const void *s, char *out, size_t osize)
{
    if (!s || !out || !osize)
        return NULL;
    // The terminator is part of the input and is converted with the text, so the output needs no
    // separate one.
    if (!conv_all(STR_ENC_UTF16LE, STR_ENC_UTF8, s, utf16_bytes(s), out, osize, NULL)) {
        out[0] = '\0';
        return NULL;
    }
    return out;
}

char *str_utf16_to_utf8_buf(const void *s, char *out, size_t osize)
{
    // Returns out whatever happens, with an empty string in place of a failed conversion.
    if (out && osize && !str_utf16le_to_utf8(s, out, osize))
        out[0] = '\0';
    return out;
}

void *str_utf8_to_utf16le(const char *s, void *out, size_t osize)
{
    // Two bytes are the least that can hold the 16-bit terminator written on failure.
    if (!s || !out || osize < 2)
        return NULL;
    if (!conv_all(STR_ENC_UTF8, STR_ENC_UTF16LE, s, strlen(s) + 1, out, osize, NULL)) {
        memset(out, 0, 2);
        return NULL;
    }
    return out;
}

void *str_utf8_to_utf16_buf(const char *s, void *out, size_t osize)
{
    if (out && osize >= 2 && !str_utf8_to_utf16le(s, out, osize))
        memset(out, 0, 2);
    else if (out && osize == 1)
        *(uint8_t *)out = 0;
    return out;
}

// Bytes needed including the terminator, or -1 for null or invalid text.
ssize_t str_utf16le_to_utf8_len(const void *s)
{
    ssize_t n = 0;
    if (!s || !conv_all(STR_ENC_UTF16LE, STR_ENC_UTF8, s, utf16_bytes(s), NULL, 0, &n))
        return -1;
    return n;
}

// In bytes, not 16-bit units, and with the terminator: "A" gives 4.
ssize_t str_utf8_to_utf16le_len(const char *s)
{
    ssize_t n = 0;
    if (!s || !conv_all(STR_ENC_UTF8, STR_ENC_UTF16LE, s, strlen(s) + 1, NULL, 0, &n))
        return -1;
    return n;
}

int str_utf16le_to_utf8_opt(char *out, size_t *size, const void *s)
{
    if (!size || !s)
        return 0;
    // First call with a null out to get the size, then again with a buffer of that size. The
    // second call reads *size as the capacity and does not update it.
    if (!out) {
        ssize_t n = str_utf16le_to_utf8_len(s);
        if (n < 0)
            return 0;
        *size = (size_t)n;
        return 1;
    }
    return str_utf16le_to_utf8(s, out, *size) ? 1 : 0;
}

// Returns the length, 1 to 4, and writes no terminator; out may be null to get the length alone.
// 0x20AC gives E2 82 AC. Surrogate values are not refused here, so callers have to filter them as
// str_conv does.
int str_utf8_put(char *out, uint32_t cp)
{
    uint8_t b[4];
    int n;
    if (cp < 0x80) {
        b[0] = (uint8_t)cp;
        n = 1;
    } else if (cp < 0x800) {
        b[0] = (uint8_t)(0xC0 | (cp >> 6));
        b[1] = (uint8_t)(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        b[0] = (uint8_t)(0xE0 | (cp >> 12));
        b[1] = (uint8_t)(0x80 | ((cp >> 6) & 0x3F));
        b[2] = (uint8_t)(0x80 | (cp & 0x3F));
        n = 3;
    } else if (cp < 0x110000) {
        b[0] = (uint8_t)(0xF0 | (cp >> 18));
        b[1] = (uint8_t)(0x80 | ((cp >> 12) & 0x3F));
        b[2] = (uint8_t)(0x80 | ((cp >> 6) & 0x3F));
        b[3] = (uint8_t)(0x80 | (cp & 0x3F));
        n = 4;
    } else {
        // A code above the Unicode range is replaced by a question mark.
        b[0] = '?';
        n = 1;
    }
    if (out)
        memcpy(out, b, (size_t)n);
    return n;
}

void utf16_put(void *out, uint16_t unit, int little_endian)
{
    // Written byte by byte, so out need not be aligned.
    uint8_t *p = (uint8_t *)out;
    if (little_endian) {
        p[0] = (uint8_t)unit;
        p[1] = (uint8_t)(unit >> 8);
    } else {
        p[0] = (uint8_t)(unit >> 8);
        p[1] = (uint8_t)unit;
    }
}

// Counts 16-bit units without the terminator; null counts as empty.
size_t wstr16_len(const uint16_t *s)
{
    size_t n = 0;
    if (s)
        while (s[n])
            n++;
    return n;
}

uint16_t *wstr16_copy(uint16_t *dst, const uint16_t *src)
{
    if (!src) {
        dst[0] = 0;
        return dst;
    }
    size_t n = wstr16_len(src);
    // Includes the terminator, and memmove allows the two to overlap. The size of dst is not known
    // here, so the caller must ensure there is room.
    memmove(dst, src, (n + 1) * sizeof(uint16_t));
    return dst;
}

uint16_t *wstr16_cat(uint16_t *dst, const uint16_t *src)
{
    // Starts on dst's own terminator; a null src just writes that zero again.
    wstr16_copy(dst + wstr16_len(dst), src);
    return dst;
}

char *str_iconv_to_utf8(const char *codepage, const char *s)
{
    (void)codepage;
    (void)s;
    return NULL;
}
