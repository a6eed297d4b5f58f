#pragma once
// Byte/text converters: hexadecimal, Base64 (standard and URL-safe),
// percent encoding of query values, escape dialects, UTF-16 and UTF-8.
// Allocating forms return memory the caller releases with os_free.
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

// ---- hexadecimal ----
int str_hex_val(int c);                       // 0-15, or 255
int str_hex_digit_val(uint8_t *val, int c);   // 1 and *val, or 0
int str_hex_val_table(int c);                 // 0-15, or -1
// n < 0: strlen(bin). 2n; 2n + 1 when out is NULL; -1 when osize is too small.
ssize_t str_bin_encode_hex(const void *bin, ssize_t n, char *out, size_t osize);
char *str_bin_encode_hex_alloc(const void *bin, ssize_t n);
char *str_encode_hex_alloc(const char *s);
int str_bin_to_hex(const void *bin, size_t n, char *out, size_t osize);
// Byte count; needed size when out is NULL; -1 on odd length, bad digit, small out.
ssize_t str_hex_decode_bin(const char *hex, int term, void *out, size_t osize);
void *str_hex_decode_bin_alloc(const char *hex, size_t *olen);
void *str_hex_decode_bin_alloc_trim(char *hex, size_t *olen);
char *str_hex_decode_str_alloc(const char *hex);
char *str_hex_decode_swap_digits(const char *hex, int keep);
int str_hex_to_bytes_n(const char *hex, size_t n, uint8_t *out, size_t osize, size_t *nbytes);
// sep 0: pairs follow each other directly.
int str_hex_to_bytes_sep(const char *s, int sep, uint8_t *out);
ssize_t str_hex_to_bytes_loose(const char *s, size_t len, uint8_t *out, size_t osize);
// Search pattern of byte items ("41?43"): mask 0xff for a byte, 0 for "?".
// Item count, or -1 for a bad character or a full output.
ssize_t str_hex_pattern_parse(const char *pat, uint8_t *bytes, uint8_t *mask, size_t size);
// Same with allocated arrays (both released with os_free).
ssize_t str_hex_pattern_alloc(const char *pat, uint8_t **bytes, uint8_t **mask);

// ---- Base64 ----
#define PL_BASE64_ENCODE_LEN(n) ((((size_t)(n) + 2) / 3) * 4)
ssize_t str_base64_encode_imp(const void *in, size_t n, char *out, size_t osize, int url);
ssize_t str_base64_encode(const void *in, size_t n, char *out, size_t osize);
ssize_t str_base64_encode_url(const void *in, size_t n, char *out, size_t osize);
char *str_base64_encode_alloc(const void *in, size_t n);
char *str_base64_encode_url_alloc(const void *in, size_t n);
// Encodes the text and its terminating NUL.
char *str_base64_encode_buf_imp(const char *s, char *out, size_t osize, int url);
char *str_base64_encode_buf(const char *s, char *out, size_t osize);
char *str_base64_encode_url_buf(const char *s, char *out, size_t osize);
char *str_base64_encode_basic(const char *s, char *out, size_t osize);
// Reads both alphabets; the output is not terminated.
ssize_t str_base64_decode(const char *s, void *out, size_t osize);
void *str_base64_decode_alloc(const char *s, size_t *olen);
char *str_base64_decode_buf(const char *s, char *out, size_t osize);

// ---- percent encoding of query values ----
int str_escape_url_args(const char *s, char *out, size_t osize);
char *str_escape_url_args_alloc(const char *s);
int str_unescape_url_args(const char *s, char *out, size_t osize);
int str_unescape_uri(const char *s, char *out, size_t osize);

// ---- escapes ----
char *str_escape_json(const char *s, char *out, size_t osize);
char *str_escape_json_alloc(const char *s);
char *str_escape_csv(const char *s, char *out, size_t osize);
char *str_escape_csv_alloc(const char *s);
char *str_escape_tab_buf(const char *s, char *out, size_t osize);
char *str_escape_tab(const char *s);
char *str_escape_tab_n(const char *s, size_t n);
// maxlen 0 means 65536.
char *str_escape_tab_zz_buf(const char *zz, size_t maxlen, char *out, size_t osize);
int str_unescape_get_chr(const char **cursor);
// *olen gets the decoded length + 1.
char *str_unescape_cstr_buf(const char *s, char *out, size_t osize, size_t *olen);
char *str_unescape_cstr(const char *s, size_t *olen);
char *str_unescape_cstr_inplace(char *s, size_t *olen);
char *str_unescape_cstr_unquote(const char *s);

// ---- UTF-16 and UTF-8 ----
enum {
    STR_ENC_UTF16BE = 0,
    STR_ENC_UTF16LE = 1,
    STR_ENC_UCS4BE = 2,   // reserved
    STR_ENC_UCS4LE = 3,   // reserved
    STR_ENC_UTF32 = 4,    // host byte order
    STR_ENC_UTF8 = 5,
    STR_ENC_ASCII = 6,
};
// Output byte count, or -1 with errno (EINVAL cut short, EILSEQ invalid,
// E2BIG full, EBADF bad code). out may be NULL to count only.
ssize_t str_conv(int from, int to, const char **in, size_t *inleft, char **out, size_t *outleft);
// UTF-16LE texts are byte data in little-endian order, ended by a zero unit.
char *str_utf16_to_utf8_buf(const void *s, char *out, size_t osize);
void *str_utf8_to_utf16_buf(const char *s, void *out, size_t osize);
char *str_utf16le_to_utf8(const void *s, char *out, size_t osize);
void *str_utf8_to_utf16le(const char *s, void *out, size_t osize);
ssize_t str_utf16le_to_utf8_len(const void *s);
ssize_t str_utf8_to_utf16le_len(const char *s);
int str_utf16le_to_utf8_opt(char *out, size_t *size, const void *s);
int str_utf8_put(char *out, uint32_t cp);
void utf16_put(void *out, uint16_t unit, int little_endian);
size_t wstr16_len(const uint16_t *s);
uint16_t *wstr16_copy(uint16_t *dst, const uint16_t *src);
uint16_t *wstr16_cat(uint16_t *dst, const uint16_t *src);
char *str_iconv_to_utf8(const char *codepage, const char *s);
