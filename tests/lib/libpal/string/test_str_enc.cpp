/*
 * Checks the text encoders and decoders: hex, Base64, percent escapes, JSON, CSV, tab and C
 * escapes, and UTF conversions. Fixed tables pin down exact output, size limits and failure
 * results, seeded random data goes through encode and decode and must come back unchanged, and
 * some output is compared with xxd, base64 and iconv. Small helpers turn the allocated results
 * into std::string and free them, so the tests can compare by value. The last part hooks the
 * logger and checks that a failed argument check writes its own condition text.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/string/str_enc.h"

namespace {

using bytes = std::string;  // any bytes, NULs included

// Takes ownership of an allocated text and frees it after copying. Null becomes "", so a caller
// that must tell null from empty has to compare the pointer itself. The copy ends at the first
// NUL.
std::string take(char *s)
{
    std::string r = s ? s : "";
    os_free(s);
    return r;
}

// Runs a real tool over the bytes (given as a file) and returns its output.
std::string run_tool(const std::string &cmd_prefix, const bytes &in)
{
    char path[] = "/tmp/test_str_enc_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    // The bytes go through a file, not the command line, because they may hold NULs and quotes.
    EXPECT_EQ(write(fd, in.data(), in.size()), (ssize_t)in.size());
    close(fd);
    std::string cmd = cmd_prefix + " " + path;
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    // If popen failed the loop is skipped and the output stays empty, which then shows as a
    // mismatch in the caller.
    while (p && (n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    if (p)
        pclose(p);
    unlink(path);
    return out;
}

// Tools such as xxd -p break long output into lines, while the encoders return one unbroken text,
// so the line breaks are dropped before comparing.
std::string strip_ws(std::string s)
{
    std::string r;
    for (char c : s)
        if (c != '\n' && c != '\r' && c != ' ')
            r += c;
    return r;
}

bytes all_bytes()
{
    bytes b;
    for (int i = 0; i < 256; i++)
        b += (char)i;
    return b;
}

// Passing lo = 1 gives data without NULs, for functions that take C strings. The fixed seeds in
// the callers make each run use the same generator sequence.
bytes random_bytes(std::mt19937 &rng, size_t n, int lo = 0)
{
    std::uniform_int_distribution<int> d(lo, 255);
    bytes b;
    for (size_t i = 0; i < n; i++)
        b += (char)d(rng);
    return b;
}

// Keeps failure apart from an empty result: null becomes the marker "<null>". The length comes
// from the decoder, so decoded NULs are kept.
bytes hex_decode(const char *hex)
{
    size_t n = 0;
    void *p = str_hex_decode_bin_alloc(hex, &n);
    bytes r = p ? bytes((const char *)p, n) : bytes("<null>");
    os_free(p);
    return r;
}

// Works as hex_decode does: the length is reported by the decoder and a null result turns into
// "<null>".
bytes b64_decode(const char *s)
{
    size_t n = 0;
    void *p = str_base64_decode_alloc(s, &n);
    bytes r = p ? bytes((const char *)p, n) : bytes("<null>");
    os_free(p);
    return r;
}

}  // namespace

// ---------------------------------------------------------------- hex

TEST(StrEncHex, DigitValues)
{
    EXPECT_EQ(str_hex_val('7'), 7);
    EXPECT_EQ(str_hex_val('b'), 11);
    EXPECT_EQ(str_hex_val('F'), 15);
    // The two lookups signal a bad digit differently: 255 here, -1 from the table form, which also
    // takes values beyond a byte, such as 300.
    EXPECT_EQ(str_hex_val('g'), 255);
    EXPECT_EQ(str_hex_val_table('e'), 14);
    EXPECT_EQ(str_hex_val_table('x'), -1);
    EXPECT_EQ(str_hex_val_table(300), -1);
    uint8_t v = 99;
    EXPECT_EQ(str_hex_digit_val(&v, 'A'), 1);
    EXPECT_EQ(v, 10);
    // A bad digit returns 0 and leaves v alone, so it still holds the 10 from the call before.
    EXPECT_EQ(str_hex_digit_val(&v, 'z'), 0);
    EXPECT_EQ(v, 10);
}

TEST(StrEncHex, EncodeSizes)
{
    const uint8_t b[] = {0x00, 0xAB};
    char out[8];
    EXPECT_EQ(str_bin_encode_hex(b, 2, out, sizeof(out)), 4);
    EXPECT_STREQ(out, "00ab");
    // With no buffer the result is the size needed, terminator included: 2 bytes give 4 digits
    // plus a NUL, 5. With a buffer the result is the text length, 4.
    EXPECT_EQ(str_bin_encode_hex(b, 2, nullptr, 0), 5);
    EXPECT_EQ(str_bin_encode_hex(b, 2, out, 4), -1);
    // A length of -1 makes the function measure the text itself.
    EXPECT_EQ(str_bin_encode_hex("AZ", -1, out, sizeof(out)), 4);
    EXPECT_STREQ(out, "415a");
    EXPECT_EQ(take(str_encode_hex_alloc("hi")), "6869");
    EXPECT_EQ(str_bin_to_hex(b, 2, out, 5), 1);
    EXPECT_STREQ(out, "00ab");
    // This form returns 1 or 0 instead of a length, and on failure it leaves an empty text.
    EXPECT_EQ(str_bin_to_hex(b, 2, out, 4), 0);
    EXPECT_STREQ(out, "");
}

TEST(StrEncHex, Decode)
{
    uint8_t out[8];
    // Filled with a nonzero pattern so the zero expected in out[2] can only come from the decoder.
    memset(out, 0x55, sizeof(out));
    // The second argument asks for a NUL after the decoded bytes. It is not counted in the result,
    // 2, but it does count in the needed size, 3, and makes a 2-byte buffer too small.
    EXPECT_EQ(str_hex_decode_bin("0a0B", 1, out, sizeof(out)), 2);
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[1], 0x0B);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(str_hex_decode_bin("0a0B", 1, nullptr, 0), 3);
    EXPECT_EQ(str_hex_decode_bin("0a0B", 0, nullptr, 0), 2);
    EXPECT_EQ(str_hex_decode_bin("0a0B", 1, out, 2), -1);
    EXPECT_EQ(str_hex_decode_bin("abc", 0, out, sizeof(out)), -1);
    EXPECT_EQ(str_hex_decode_bin("", 0, out, sizeof(out)), 0);
    EXPECT_EQ(str_hex_decode_bin("12zz", 0, out, sizeof(out)), -1);
    EXPECT_EQ(out[0], 0x12);  // bytes before the bad digit are written

    EXPECT_EQ(hex_decode("00ff10"), bytes("\x00\xff\x10", 3));
    EXPECT_EQ(hex_decode("0g"), "<null>");
    // Must be a writable array: the trimming form strips the whitespace in the caller's own text
    // before decoding, as the check on trim shows.
    char trim[] = " 41 42\r\n\t43 ";
    size_t n = 0;
    void *p = str_hex_decode_bin_alloc_trim(trim, &n);
    EXPECT_EQ(bytes((const char *)p, n), "ABC");
    EXPECT_STREQ(trim, "414243");
    os_free(p);
    EXPECT_EQ(take(str_hex_decode_str_alloc("616263")), "abc");
}

TEST(StrEncHex, SwapDigits)
{
    // "2143" is the hex of the characters 2, 1, 4, 3
    EXPECT_EQ(take(str_hex_decode_swap_digits("32313433", 0)), "1234");
    // The last argument 1 keeps the decoded order; 0 swaps each pair and therefore demands an even
    // number of decimal digits.
    EXPECT_EQ(take(str_hex_decode_swap_digits("32313433", 1)), "2143");
    EXPECT_EQ(str_hex_decode_swap_digits("323134", 0), nullptr);  // odd decoded length
    EXPECT_EQ(str_hex_decode_swap_digits("3241", 0), nullptr);    // "2A" is not two digits
    EXPECT_EQ(take(str_hex_decode_swap_digits("3241", 1)), "2A");
    // Empty input gives null even when no swap is asked for.
    EXPECT_EQ(str_hex_decode_swap_digits("", 1), nullptr);
}

TEST(StrEncHex, LooseForms)
{
    uint8_t out[16];
    size_t n = 0;
    EXPECT_EQ(str_hex_to_bytes_n("a1b2", 4, out, sizeof(out), &n), 1);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(out[1], 0xb2);
    // An odd digit count fails, yet n reports the one full pair, a1. A bad digit, tried next,
    // leaves n untouched, which the preset 77 shows.
    EXPECT_EQ(str_hex_to_bytes_n("a1b", 3, out, sizeof(out), &n), 0);
    EXPECT_EQ(n, 1u);
    n = 77;
    EXPECT_EQ(str_hex_to_bytes_n("a1x2", 4, out, sizeof(out), &n), 0);
    EXPECT_EQ(n, 77u);
    EXPECT_EQ(str_hex_to_bytes_n("a1b2", 4, out, 1, &n), 0);

    // Success is 0 here and failure 1, the reverse of str_hex_to_bytes_n above. A separator of 0
    // means the pairs follow each other directly.
    EXPECT_EQ(str_hex_to_bytes_sep("00:1a:FF", ':', out), 0);
    EXPECT_EQ(out[1], 0x1a);
    EXPECT_EQ(out[2], 0xff);
    EXPECT_EQ(str_hex_to_bytes_sep("001aff", 0, out), 0);
    EXPECT_EQ(out[2], 0xff);
    EXPECT_EQ(str_hex_to_bytes_sep("00-1a", ':', out), 1);
    EXPECT_EQ(str_hex_to_bytes_sep("0:1a", ':', out), 1);

    // The 16 characters end in a single 2 after a separator, and the expected count is still the
    // five full pairs. A lone digit as the whole input fails below.
    EXPECT_EQ(str_hex_to_bytes_loose("de:ad-be.ef_01 2", 16, out, sizeof(out)), 5);
    EXPECT_EQ(out[0], 0xde);
    EXPECT_EQ(out[4], 0x01);
    EXPECT_EQ(str_hex_to_bytes_loose("d e", 3, out, sizeof(out)), -1);  // never between two digits
    EXPECT_EQ(str_hex_to_bytes_loose("a", 1, out, sizeof(out)), -1);
    EXPECT_EQ(str_hex_to_bytes_loose("aabbcc", 6, out, 2), -1);
    EXPECT_EQ(str_hex_to_bytes_loose("aabbccdd", 8, out, 3), -1);
    EXPECT_EQ(str_hex_to_bytes_loose(nullptr, 8, out, 3), -1);
}

TEST(StrEncHex, SearchPatterns)
{
    uint8_t b[8], m[8];
    EXPECT_EQ(str_hex_pattern_parse("41?43", b, m, sizeof(b)), 3);
    EXPECT_EQ(b[0], 0x41);
    EXPECT_EQ(m[0], 0xff);
    EXPECT_EQ(m[1], 0x00);
    EXPECT_EQ(b[2], 0x43);
    EXPECT_EQ(str_hex_pattern_parse("4 1", b, m, sizeof(b)), -1);
    // A ? cannot replace half a byte: the 4 before it is left without its second digit.
    EXPECT_EQ(str_hex_pattern_parse("4?2", b, m, sizeof(b)), -1);
    EXPECT_EQ(str_hex_pattern_parse("", b, m, sizeof(b)), 0);
    EXPECT_EQ(str_hex_pattern_parse("414243", b, m, 2), -1);
    uint8_t *pb = nullptr, *pm = nullptr;
    EXPECT_EQ(str_hex_pattern_alloc("??ff", &pb, &pm), 3);
    EXPECT_EQ(pb[2], 0xff);
    os_free(pb);
    os_free(pm);
}

TEST(StrEncHex, MatchesXxd)
{
    // The last entry passes its length because it starts with a NUL, which would otherwise end it
    // at once.
    const bytes inputs[] = {"hello", all_bytes(), bytes("\x00\x01\x7f\x80", 4)};
    for (const auto &in : inputs)
        EXPECT_EQ(take(str_bin_encode_hex_alloc(in.data(), (ssize_t)in.size())), strip_ws(run_tool("xxd -p", in)));
}

TEST(StrEncHex, RoundTripRandom)
{
    std::mt19937 rng(1234);
    for (size_t len = 0; len < 200; len += 7) {
        bytes in = random_bytes(rng, len);
        std::string hex = take(str_bin_encode_hex_alloc(in.data(), (ssize_t)in.size()));
        // Checked before decoding so that a wrong length stops the test at the encoder.
        ASSERT_EQ(hex.size(), 2 * len);
        EXPECT_EQ(hex_decode(hex.c_str()), in);
    }
}

// ---------------------------------------------------------------- Base64

TEST(StrEncBase64, EncodeForms)
{
    // The URL form differs in three characters: - for +, _ for /, and a comma instead of = as
    // padding.
    struct {
        bytes in;
        const char *std_form, *url_form;
    } cases[] = {
        {"abc", "YWJj", "YWJj"},
        {"a", "YQ==", "YQ,,"},
        {"ab", "YWI=", "YWI,"},
        {"\xfb\xff", "+/8=", "-_8,"},
        {"", "", ""},
    };
    for (const auto &c : cases) {
        char out[32];
        EXPECT_EQ(str_base64_encode(c.in.data(), c.in.size(), out, sizeof(out)), (ssize_t)strlen(c.std_form));
        EXPECT_STREQ(out, c.std_form);
        EXPECT_EQ(str_base64_encode_url(c.in.data(), c.in.size(), out, sizeof(out)), (ssize_t)strlen(c.url_form));
        EXPECT_STREQ(out, c.url_form);
        EXPECT_EQ(take(str_base64_encode_alloc(c.in.data(), c.in.size())), c.std_form);
        EXPECT_EQ(take(str_base64_encode_url_alloc(c.in.data(), c.in.size())), c.url_form);
    }
    char out[8];
    EXPECT_EQ(str_base64_encode("abc", 3, out, 4), -1);  // no room for the terminator
    EXPECT_EQ(str_base64_encode("abc", 3, out, 5), 4);
    EXPECT_EQ(str_base64_encode(nullptr, 3, out, 8), -1);
    // 1073741823 is UINT32_MAX / 4, the first length refused. The size check rejects it, so the
    // 3-byte text is not read past its end.
    EXPECT_EQ(str_base64_encode("abc", 1073741823, out, 8), -1);

    // Exactly enough for one case: "abc" and its NUL are 4 bytes, which make 8 characters plus a
    // terminator. "abcdef" with its NUL is 7 bytes and needs 12 characters, so the result is
    // empty.
    char nine[9];
    EXPECT_STREQ(str_base64_encode_buf("abc", nine, sizeof(nine)), "YWJjAA==");  // the NUL rides along
    EXPECT_STREQ(str_base64_encode_url_buf("abc", nine, sizeof(nine)), "YWJjAA,,");
    EXPECT_STREQ(str_base64_encode_buf("abcdef", nine, sizeof(nine)), "");
    char basic[16];
    // The terminator is not encoded here: 7 bytes give 12 characters, 13 with the NUL, so a size
    // of 12 yields an empty text.
    EXPECT_STREQ(str_base64_encode_basic("user:pw", basic, sizeof(basic)), "dXNlcjpwdw==");
    EXPECT_STREQ(str_base64_encode_basic("user:pw", basic, 12), "");
}

TEST(StrEncBase64, Decode)
{
    // One decoder reads both alphabets, with either padding or none. Padding ends the input, so
    // "YWJj=ignored" still gives "abc".
    struct {
        const char *in;
        bytes want;
    } cases[] = {
        {"YQ==", "a"}, {"YQ,,", "a"}, {"YQ", "a"}, {"YWJj", "abc"}, {"+/8=", "\xfb\xff"}, {"-_8,", "\xfb\xff"},
        {"YWJjAA==", bytes("abc\0", 4)}, {"", ""}, {"YWJj=ignored", "abc"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(b64_decode(c.in), c.want) << c.in;
    uint8_t out[8];
    EXPECT_EQ(str_base64_decode("YQ!!", out, sizeof(out)), -1);
    // Three decoded bytes do not fit in 2, and the call fails instead of returning part of them.
    EXPECT_EQ(str_base64_decode("YWJj", out, 2), -1);
    EXPECT_EQ(b64_decode("YQ!!"), "<null>");

    char buf[16];
    EXPECT_STREQ(str_base64_decode_buf("YWJjAA==", buf, sizeof(buf)), "abc");
    EXPECT_STREQ(str_base64_decode_buf("YWJj", buf, sizeof(buf)), "abc");
    EXPECT_STREQ(str_base64_decode_buf("YQ!!", buf, sizeof(buf)), "");
    // decoded bytes that fill the buffer without a NUL are not a text
    char four[3];
    EXPECT_STREQ(str_base64_decode_buf("YWJj", four, sizeof(four)), "");
}

TEST(StrEncBase64, MatchesBase64Tool)
{
    const bytes inputs[] = {"", "a", "ab", "abc", "hello world\n", all_bytes(), bytes("\xfb\xff\xfe", 3)};
    for (const auto &in : inputs) {
        std::string want = strip_ws(run_tool("base64 -w0", in));
        EXPECT_EQ(take(str_base64_encode_alloc(in.data(), in.size())), want);
        std::string url = want;
        // Derives the expected URL form from the tool's output by swapping the characters that
        // differ, so both encoders are measured against the same source.
        for (char &c : url)
            c = c == '+' ? '-' : c == '/' ? '_' : c == '=' ? ',' : c;
        EXPECT_EQ(take(str_base64_encode_url_alloc(in.data(), in.size())), url);
        EXPECT_EQ(b64_decode(want.c_str()), in);
    }
}

TEST(StrEncBase64, RoundTripRandom)
{
    std::mt19937 rng(99);
    // Every length is tried, so all three remainders modulo 3, and with them each kind of padding,
    // occur.
    for (size_t len = 0; len < 300; len++) {
        bytes in = random_bytes(rng, len);
        std::string s = take(str_base64_encode_alloc(in.data(), in.size()));
        std::string u = take(str_base64_encode_url_alloc(in.data(), in.size()));
        // The macro gives the text length without the terminator, which is why a buffer needs one
        // byte more than it says.
        ASSERT_EQ(s.size(), PL_BASE64_ENCODE_LEN(len));
        ASSERT_EQ(b64_decode(s.c_str()), in) << len;
        ASSERT_EQ(b64_decode(u.c_str()), in) << len;
    }
}

// ---------------------------------------------------------------- percent

TEST(StrEncPercent, Escape)
{
    char out[64];
    EXPECT_EQ(str_escape_url_args("a=b c&d", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "a%3Db%20c%26d");
    EXPECT_EQ(str_escape_url_args("-._~/:@!*", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "-._~/:@!*");
    EXPECT_EQ(str_escape_url_args("#%+;?\x7f\xe4\x01", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "%23%25%2B%3B%3F%7F%E4%01");
    // "a%20b" is 5 characters, so 6 bytes are just enough and 5 are refused.
    EXPECT_EQ(str_escape_url_args("a b", out, 6), 0);
    EXPECT_STREQ(out, "a%20b");
    EXPECT_EQ(str_escape_url_args("a b", out, 5), -1);
    EXPECT_EQ(take(str_escape_url_args_alloc("k=v v")), "k%3Dv%20v");
}

TEST(StrEncPercent, Unescape)
{
    // Broken escapes are dropped, not reported: a % before a non-digit disappears and the text
    // after it stays, but once a first digit was read, a bad second one is lost too, so "%4z"
    // gives nothing. A plus stays a plus and is not turned into a space.
    struct {
        const char *in;
        bytes want;
    } cases[] = {
        {"a%20b", "a b"},
        {"100%", "100"},
        {"%zz", "zz"},
        {"%4z", ""},
        {"a+b", "a+b"},
        {"%e4%B8%ad", "\xe4\xb8\xad"},
        {"%%41", "%41"},  // the second "%" is the literal after the first
        {"x%4", "x"},
        {"", ""},
    };
    for (const auto &c : cases) {
        char out[32];
        EXPECT_EQ(str_unescape_url_args(c.in, out, sizeof(out)), 0);
        EXPECT_EQ(bytes(out), c.want) << c.in;
    }
    char out[8];
    // Eight characters need 9 bytes with the terminator; seven fit exactly.
    EXPECT_EQ(str_unescape_url_args("abcdefgh", out, 8), -1);
    EXPECT_EQ(str_unescape_url_args("abcdefg", out, 8), 0);

    char uri[32];
    // The URI form stops after the first question mark, which it keeps, and drops the query.
    EXPECT_EQ(str_unescape_uri("/p%20a?x=%41", uri, sizeof(uri)), 0);
    EXPECT_STREQ(uri, "/p a?");
    // An escaped question mark ends the path as well: %3F is decoded first and then treated like a
    // literal one, so the b is lost.
    EXPECT_EQ(str_unescape_uri("/a%3Fb", uri, sizeof(uri)), 0);
    EXPECT_STREQ(uri, "/a?");
}

TEST(StrEncPercent, RoundTripRandom)
{
    std::mt19937 rng(7);
    for (size_t len = 0; len < 200; len += 3) {
        bytes in = random_bytes(rng, len, 1);  // texts: no NUL inside
        std::string enc = take(str_escape_url_args_alloc(in.c_str()));
        // Unescaping never makes a text longer, so the encoded size plus a terminator is enough.
        std::vector<char> out(enc.size() + 1);
        ASSERT_EQ(str_unescape_url_args(enc.c_str(), out.data(), out.size()), 0);
        EXPECT_EQ(bytes(out.data()), in);
    }
}

// ---------------------------------------------------------------- escapes

TEST(StrEncEscape, Json)
{
    struct {
        const char *in, *want;
    } cases[] = {
        {"\t\"\x01", "\\t\\\"\\u0001"},
        {"a\\b", "a\\\\b"},
        {"\b\f\n\r\x1f", "\\b\\f\\n\\r\\u001F"},
        {"\x7f\xe4", "\x7f\xe4"},
        {"", ""},
    };
    for (const auto &c : cases) {
        char out[64];
        EXPECT_STREQ(str_escape_json(c.in, out, sizeof(out)), c.want) << c.in;
        EXPECT_EQ(take(str_escape_json_alloc(c.in)), c.want);
    }
    char small[6];
    // The escaped text is "ab" plus 6 characters; as it does not fit, the result is empty and not
    // cut off in the middle of an escape.
    EXPECT_STREQ(str_escape_json("ab\x01", small, sizeof(small)), "");
    EXPECT_EQ(take(str_escape_json_alloc(nullptr)), "");
}

TEST(StrEncEscape, Csv)
{
    char out[32];
    EXPECT_STREQ(str_escape_csv("a,b", out, sizeof(out)), "\"a,b\"");
    EXPECT_STREQ(str_escape_csv("ab", out, sizeof(out)), "ab");
    // Quotes are added around a text with a comma, but not when it already starts with a quote;
    // then that quote is only escaped.
    EXPECT_STREQ(str_escape_csv("\"a,b", out, sizeof(out)), "\\\"a,b");
    EXPECT_STREQ(str_escape_csv("a,\tb", out, sizeof(out)), "\"a,\\tb\"");
    // The result is 5 characters, so 6 bytes are the smallest size that works.
    EXPECT_STREQ(str_escape_csv("a,b", out, 6), "\"a,b\"");
    EXPECT_STREQ(str_escape_csv("a,b", out, 5), "");
    EXPECT_EQ(take(str_escape_csv_alloc("x,y")), "\"x,y\"");
}

TEST(StrEncEscape, TabFields)
{
    char out[64];
    // A control byte without a letter of its own keeps its raw value and gets a backslash in
    // front, just as the backslash does.
    EXPECT_STREQ(str_escape_tab_buf("\\\x01", out, sizeof(out)), "\\\\\\\x01");
    EXPECT_STREQ(str_escape_tab_buf("\b\t\n\f\r", out, sizeof(out)), "\\b\\t\\n\\f\\r");
    EXPECT_STREQ(str_escape_tab_buf("plain", out, sizeof(out)), "plain");
    EXPECT_STREQ(str_escape_tab_buf("abc\t", out, 5), "");
    EXPECT_EQ(take(str_escape_tab("a\tb")), "a\\tb");
    // The length is given, so the NUL in the middle is escaped as \0 instead of ending the text.
    EXPECT_EQ(take(str_escape_tab_n("a\0b\x02", 4)), "a\\0b\\\x02");
    // every control byte takes two bytes: the allocating form sizes for that
    std::string ctl(100, '\x03');
    EXPECT_EQ(take(str_escape_tab(ctl.c_str())).size(), 200u);
}

TEST(StrEncEscape, TabZeroSeparatedList)
{
    char out[64];
    // The input is a list of NUL-terminated items closed by an empty one. Each NUL is written as
    // \0, the closing one too, and a limit of 0 leaves the search for the end unbounded.
    EXPECT_STREQ(str_escape_tab_zz_buf("aa\0bb\0\0", 0, out, sizeof(out)), "aa\\0bb\\0\\0");
    EXPECT_STREQ(str_escape_tab_zz_buf("\0\0", 0, out, sizeof(out)), "\\0\\0");
    EXPECT_STREQ(str_escape_tab_zz_buf("a\tb\0\0", 0, out, sizeof(out)), "a\\tb\\0\\0");
    // the end must lie within the limit
    EXPECT_STREQ(str_escape_tab_zz_buf("abc\0def\0\0", 5, out, sizeof(out)), "\\0\\0");
}

TEST(StrEncEscape, CUnescape)
{
    struct {
        const char *in;
        bytes want;
    } cases[] = {
        {"\\x41\\101\\n", "A\x41\n"},
        {"\\q", "q"},
        {"\\\"\\'\\?\\\\", "\"'?\\"},
        {"\\a\\b\\e\\f\\n\\r\\t\\v", "\a\b\x1b\f\n\r\t\v"},
        {"\\0x", bytes("\0x", 2)},
        {"\\1234", "S4"},     // three octal digits at most
        {"\\x141", "A"},      // 0x141 keeps its low eight bits
        {"\\u263a", ":"},
        {"\\x", bytes("\0", 1)},
        {"ab\\", "ab"},       // a trailing backslash ends the text
        {"", ""},
    };
    for (const auto &c : cases) {
        char out[32];
        size_t len = 0;
        str_unescape_cstr_buf(c.in, out, sizeof(out), &len);
        // The reported length includes the terminator, so one is taken off. Building from the
        // length also shows decoded NULs that a C string comparison would miss.
        EXPECT_EQ(bytes(out, len - 1), c.want) << c.in;
        size_t len2 = 0;
        char *a = str_unescape_cstr(c.in, &len2);
        EXPECT_EQ(bytes(a, len2 - 1), c.want);
        os_free(a);
    }
    const char *cur = "\\101z";
    // Each call moves the cursor past what it read: first the whole escape \101, then z. At the
    // end it stays put and keeps returning -1.
    EXPECT_EQ(str_unescape_get_chr(&cur), 'A');
    EXPECT_EQ(str_unescape_get_chr(&cur), 'z');
    EXPECT_EQ(str_unescape_get_chr(&cur), -1);
    EXPECT_EQ(str_unescape_get_chr(&cur), -1);

    char small[3];
    size_t len = 0;
    // "abc" needs 4 bytes. On failure the text is empty and the length is 1, the terminator alone;
    // null input gives the same.
    EXPECT_STREQ(str_unescape_cstr_buf("abc", small, sizeof(small), &len), "");
    EXPECT_EQ(len, 1u);
    EXPECT_STREQ(str_unescape_cstr_buf(nullptr, small, sizeof(small), &len), "");
    EXPECT_EQ(len, 1u);

    char in[] = "a\\tb";
    EXPECT_STREQ(str_unescape_cstr_inplace(in, &len), "a\tb");
    EXPECT_EQ(len, 4u);
    // A long text for the in-place form: 10000 letters, one newline made from two characters, and
    // the terminator give 10002.
    std::string big(10000, 'x');
    big += "\\n";
    std::vector<char> bigbuf(big.begin(), big.end());
    bigbuf.push_back('\0');
    str_unescape_cstr_inplace(bigbuf.data(), &len);
    EXPECT_EQ(len, 10002u);
    EXPECT_EQ(bigbuf[10000], '\n');

    EXPECT_EQ(take(str_unescape_cstr_unquote("\"a\\tb\"")), "a\tb");
    EXPECT_EQ(take(str_unescape_cstr_unquote("ab")), "ab");
    // A single quote character is not a pair, so it is kept; only a text with quotes at both ends
    // loses them.
    EXPECT_EQ(take(str_unescape_cstr_unquote("\"")), "\"");
}

// ---------------------------------------------------------------- UTF

TEST(StrEncUtf, Utf16leToUtf8)
{
    // U+00E9, U+4E2D and the terminator, low byte first. In UTF-8 they take 2 + 3 + 1 = 6 bytes,
    // which is the length expected below and the reason why 5 is too small.
    const uint8_t in[] = {0xE9, 0x00, 0x2D, 0x4E, 0x00, 0x00};
    char out[16];
    memset(out, 'x', sizeof(out));
    str_utf16_to_utf8_buf(in, out, sizeof(out));
    EXPECT_EQ(bytes(out, 6), bytes("\xc3\xa9\xe4\xb8\xad\0", 6));
    EXPECT_EQ(str_utf16le_to_utf8_len(in), 6);
    EXPECT_EQ(str_utf16le_to_utf8(in, out, 5), nullptr);  // no room for the terminator
    EXPECT_STREQ(out, "");

    // surrogate pairs are not read: the conversion fails, output empty
    const uint8_t pair[] = {0x3D, 0xD8, 0x00, 0xDE, 0x00, 0x00};
    EXPECT_STREQ(str_utf16_to_utf8_buf(pair, out, sizeof(out)), "");
    EXPECT_EQ(str_utf16le_to_utf8(pair, out, sizeof(out)), nullptr);
    EXPECT_EQ(str_utf16le_to_utf8_len(pair), -1);
    // A low surrogate, 0xDC00, without a high one before it is refused too.
    const uint8_t lone_low[] = {0x00, 0xDC, 0x00, 0x00};
    EXPECT_EQ(str_utf16le_to_utf8_len(lone_low), -1);

    size_t need = 0;
    // A null output asks for the size only. need then carries that size into the second call as
    // the buffer size, so the order matters; without a size pointer the call returns 0.
    EXPECT_EQ(str_utf16le_to_utf8_opt(nullptr, &need, in), 1);
    EXPECT_EQ(need, 6u);
    EXPECT_EQ(str_utf16le_to_utf8_opt(out, &need, in), 1);
    EXPECT_STREQ(out, "\xc3\xa9\xe4\xb8\xad");
    EXPECT_EQ(str_utf16le_to_utf8_opt(out, nullptr, in), 0);
}

TEST(StrEncUtf, Utf8ToUtf16le)
{
    uint8_t out[16];
    // The nonzero fill makes sure the two terminator bytes compared below were really written.
    memset(out, 0xAA, sizeof(out));
    ASSERT_NE(str_utf8_to_utf16le("A\xc3\xa9\xe4\xb8\xad", out, sizeof(out)), nullptr);
    const uint8_t want[] = {0x41, 0, 0xE9, 0, 0x2D, 0x4E, 0, 0};
    EXPECT_EQ(memcmp(out, want, sizeof(want)), 0);
    // Two units and a terminator, two bytes each, make 6.
    EXPECT_EQ(str_utf8_to_utf16le_len("A\xc3\xa9"), 6);
    // C0 80 is an overlong form of NUL, which UTF-8 forbids.
    EXPECT_EQ(str_utf8_to_utf16le_len("\xc0\x80"), -1);
    memset(out, 0xAA, sizeof(out));
    str_utf8_to_utf16_buf("\xff", out, sizeof(out));
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 0);
    // code points beyond the BMP become a surrogate pair
    ASSERT_NE(str_utf8_to_utf16le("\xf0\x9f\x98\x80", out, sizeof(out)), nullptr);
    // U+1F600 less 0x10000 is 0xF600; its upper ten bits, 0x3D, give 0xD83D and its lower ten,
    // 0x200, give 0xDE00, each stored low byte first. Only this direction knows pairs; the way
    // back refuses them.
    const uint8_t pair[] = {0x3D, 0xD8, 0x00, 0xDE, 0, 0};
    EXPECT_EQ(memcmp(out, pair, sizeof(pair)), 0);
}

TEST(StrEncUtf, ConvErrors)
{
    // Malformed input returns -1 with EILSEQ, and the bad sequence is left unread. Input that
    // merely ends too early gives EINVAL and the count written so far: for "a" and two bytes of a
    // three-byte character that is 2, with 2 bytes left. Surrogates, overlong forms, U+FFFE,
    // U+FFFF and values above 0x10FFFF count as malformed. An unsupported encoding gives EBADF.
    struct {
        bytes in;
        int from, to;
        ssize_t ret;
        int err;
        size_t left;  // input bytes not consumed
    } cases[] = {
        {"\xc0\x80", STR_ENC_UTF8, STR_ENC_UTF16LE, -1, EILSEQ, 2},
        {"\xe4\xb8", STR_ENC_UTF8, STR_ENC_UTF16LE, 0, EINVAL, 2},
        {"a\xe4\xb8", STR_ENC_UTF8, STR_ENC_UTF16LE, 2, EINVAL, 2},
        {"\xef\xbf\xbf", STR_ENC_UTF8, STR_ENC_UTF16LE, -1, EILSEQ, 3},
        {"\xef\xbf\xbe", STR_ENC_UTF8, STR_ENC_UTF16LE, -1, EILSEQ, 3},
        {"\xed\xa0\x80", STR_ENC_UTF8, STR_ENC_UTF16LE, -1, EILSEQ, 3},
        {"\xe0\x80\xaf", STR_ENC_UTF8, STR_ENC_UTF16LE, -1, EILSEQ, 3},
        {"\xf0\x8f\xbf\xbf", STR_ENC_UTF8, STR_ENC_UTF16LE, -1, EILSEQ, 4},
        {"\xf4\x90\x80\x80", STR_ENC_UTF8, STR_ENC_UTF16LE, -1, EILSEQ, 4},
        {"\xf8\x88\x80\x80\x80", STR_ENC_UTF8, STR_ENC_UTF16LE, -1, EILSEQ, 5},
        {"\x80", STR_ENC_UTF8, STR_ENC_UTF16LE, -1, EILSEQ, 1},
        {"\xc3\x28", STR_ENC_UTF8, STR_ENC_UTF16LE, -1, EILSEQ, 2},
        {"\xc3\xa9", STR_ENC_UTF8, STR_ENC_UCS4BE, -1, EBADF, 2},
        {"\xc3\xa9", STR_ENC_UTF8, 9, -1, EBADF, 2},
        {"\x80", STR_ENC_ASCII, STR_ENC_UTF8, -1, EILSEQ, 1},
        {bytes("\x00\xd8\x00\xdc", 4), STR_ENC_UTF16LE, STR_ENC_UTF8, -1, EILSEQ, 4},
        {bytes("\x00\xd8", 2), STR_ENC_UTF16LE, STR_ENC_UTF8, 0, EINVAL, 2},
        {bytes("\xd8\x00", 2), STR_ENC_UTF16BE, STR_ENC_UTF8, 0, EINVAL, 2},
        {bytes("\x41", 1), STR_ENC_UTF16LE, STR_ENC_UTF8, 0, EINVAL, 1},
    };
    for (const auto &c : cases) {
        const char *ip = c.in.data();
        size_t il = c.in.size();
        char buf[32];
        char *op = buf;
        size_t ol = sizeof(buf);
        // Cleared first so that a value left by the previous case cannot pass for this one's
        // error.
        errno = 0;
        EXPECT_EQ(str_conv(c.from, c.to, &ip, &il, &op, &ol), c.ret) << c.in;
        EXPECT_EQ(errno, c.err) << c.in;
        EXPECT_EQ(il, c.left) << c.in;
    }
}

TEST(StrEncUtf, ConvOutputs)
{
    // full output
    const char *ip = "abc";
    size_t il = 3;
    char buf[8];
    char *op = buf;
    // Room for two of the three bytes: the call fails with E2BIG, but what fitted is written and
    // the counters show it, one byte unread and no space left.
    size_t ol = 2;
    errno = 0;
    EXPECT_EQ(str_conv(STR_ENC_UTF8, STR_ENC_UTF8, &ip, &il, &op, &ol), -1);
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(il, 1u);
    EXPECT_EQ(ol, 0u);

    // counting only
    ip = "\xe4\xb8\xad\x41";
    il = 4;
    // Null output pointers make this a dry run that still consumes the input: two characters, two
    // bytes each, give 4.
    EXPECT_EQ(str_conv(STR_ENC_UTF8, STR_ENC_UTF16BE, &ip, &il, nullptr, nullptr), 4);
    EXPECT_EQ(il, 0u);

    // With ASCII as the target the expected output is two-byte units, high byte first, and the
    // character outside ASCII becomes U+FFFD, the replacement character.
    struct {
        const char *in;
        int to;
        bytes want;
    } cases[] = {
        {"\xe4\xb8\xad", STR_ENC_UTF16BE, "\x4e\x2d"},
        {"\xe4\xb8\xad", STR_ENC_UTF16LE, "\x2d\x4e"},
        {"A\xc3\xa9", STR_ENC_ASCII, bytes("\x00\x41\xff\xfd", 4)},
    };
    for (const auto &c : cases) {
        ip = c.in;
        il = strlen(c.in);
        op = buf;
        ol = sizeof(buf);
        ssize_t n = str_conv(STR_ENC_UTF8, c.to, &ip, &il, &op, &ol);
        ASSERT_EQ(n, (ssize_t)c.want.size());
        EXPECT_EQ(bytes(buf, (size_t)n), c.want);
        // The output pointer must have moved by exactly the returned count, so that a caller can
        // continue from there.
        EXPECT_EQ(op, buf + n);
    }
    // Read back as uint32_t, so the UTF-32 output is expected in the byte order of the machine.
    uint32_t u32[2];
    ip = "\xc3\xa9";
    il = 2;
    op = (char *)u32;
    ol = sizeof(u32);
    EXPECT_EQ(str_conv(STR_ENC_UTF8, STR_ENC_UTF32, &ip, &il, &op, &ol), 4);
    EXPECT_EQ(u32[0], 0xE9u);
}

TEST(StrEncUtf, MatchesIconv)
{
    // "héllo 中文 Ω" as UTF-16LE, with its terminator
    const uint16_t units[] = {'h', 0xE9, 'l', 'l', 'o', ' ', 0x4E2D, 0x6587, ' ', 0x03A9, 0};
    bytes le;
    // Splits each unit by hand, low byte first, so the input is little-endian on any machine.
    for (uint16_t u : units) {
        le += (char)(u & 0xff);
        le += (char)(u >> 8);
    }
    // The last two bytes, the terminator, are held back because iconv would convert them like any
    // other character.
    std::string want = run_tool("iconv -f UTF-16LE -t UTF-8", le.substr(0, le.size() - 2));
    char out[64];
    ASSERT_NE(str_utf16le_to_utf8(le.data(), out, sizeof(out)), nullptr);
    EXPECT_EQ(std::string(out), want);

    std::string back = run_tool("iconv -f UTF-8 -t UTF-16LE", want);
    uint8_t u16[64];
    ASSERT_NE(str_utf8_to_utf16le(want.c_str(), u16, sizeof(u16)), nullptr);
    // Only as many bytes as iconv produced are compared; its output has no terminator, ours does.
    EXPECT_EQ(bytes((const char *)u16, back.size()), back);
}

TEST(StrEncUtf, RoundTripRandomBmp)
{
    std::mt19937 rng(5);
    // Starts at 1 because NUL would end the text, and stops at 0xFFFD because the converter
    // refuses U+FFFE and U+FFFF.
    std::uniform_int_distribution<uint32_t> d(1, 0xFFFD);
    for (int round = 0; round < 50; round++) {
        std::string utf8;
        for (int i = 0; i < 40; i++) {
            uint32_t cp = d(rng);
            // Surrogates are not characters and the converter rejects them, so a round may hold
            // fewer than 40 characters.
            if (cp >= 0xD800 && cp <= 0xDFFF)
                continue;
            char b[4];
            // The inner call fills b and returns its length before append runs, so the bytes are
            // ready when they are copied.
            utf8.append(b, (size_t)str_utf8_put(b, cp));
        }
        // The worst case is ASCII, where one byte becomes two; the extra 2 are for the terminator.
        std::vector<uint8_t> u16(utf8.size() * 2 + 2);
        ASSERT_NE(str_utf8_to_utf16le(utf8.c_str(), u16.data(), u16.size()), nullptr);
        std::vector<char> back(utf8.size() + 1);
        ASSERT_NE(str_utf16le_to_utf8(u16.data(), back.data(), back.size()), nullptr);
        EXPECT_EQ(std::string(back.data()), utf8);
    }
}

TEST(StrEncUtf, Utf8PutAndUnits)
{
    // Covers each encoded length from one to four bytes and the upper limits 0x7FF and 0x10FFFF.
    // The first value above the Unicode range comes out as "?".
    struct {
        uint32_t cp;
        bytes want;
    } cases[] = {
        {0x41, "A"}, {0xE9, "\xc3\xa9"}, {0x7FF, "\xdf\xbf"}, {0x4E2D, "\xe4\xb8\xad"},
        {0x1F600, "\xf0\x9f\x98\x80"}, {0x10FFFF, "\xf4\x8f\xbf\xbf"}, {0x110000, "?"},
    };
    for (const auto &c : cases) {
        char b[4];
        int n = str_utf8_put(b, c.cp);
        EXPECT_EQ(bytes(b, (size_t)n), c.want) << std::hex << c.cp;
        // A null buffer writes nothing and still returns the length.
        EXPECT_EQ(str_utf8_put(nullptr, c.cp), n);
    }
    uint8_t u[2];
    // The last argument picks the byte order: 0 puts the high byte first, 1 the low byte.
    utf16_put(u, 0x1234, 0);
    EXPECT_EQ(u[0], 0x12);
    utf16_put(u, 0x1234, 1);
    EXPECT_EQ(u[0], 0x34);

    // Sized with spare room, since wstr16_cat gets no buffer size and appends in place.
    uint16_t w[8] = {'a', 'b', 0};
    const uint16_t c[] = {'c', 0};
    EXPECT_EQ(wstr16_len(w), 2u);
    wstr16_cat(w, c);
    EXPECT_EQ(wstr16_len(w), 3u);
    EXPECT_EQ(w[2], 'c');
    uint16_t w2[8];
    wstr16_copy(w2, w);
    EXPECT_EQ(w2[3], 0);
    EXPECT_EQ(str_iconv_to_utf8("GBK", "abc"), nullptr);
}

namespace {

// Shared by the hook and EncLogCapture: the hook is a plain function with no object of its own, so
// it needs a place outside to put the lines.
std::vector<std::string> g_enc_lines;

int enc_capture(int, const char *, const char *line, int len)
{
    // The copy uses the given length and does not depend on a terminator.
    g_enc_lines.emplace_back(line, static_cast<size_t>(len));
    return 0;
}

// Collects log lines while it is in scope. The constructor empties the shared list, raises the
// level so the messages get through, and sets the same function on both hooks; the destructor
// removes them. As there is one list, a second object would wipe what the first has collected.
struct EncLogCapture {
    EncLogCapture()
    {
        g_enc_lines.clear();
        log2_set_level(NULL, LOG_L_VERB);
        log2_ioctl(NULL, LOG2_IOC_HOOK_HI, reinterpret_cast<intptr_t>(enc_capture), 0);
        log2_ioctl(NULL, LOG2_IOC_HOOK_LO, reinterpret_cast<intptr_t>(enc_capture), 0);
    }
    ~EncLogCapture()
    {
        log2_ioctl(NULL, LOG2_IOC_HOOK_HI, 0, 0);
        log2_ioctl(NULL, LOG2_IOC_HOOK_LO, 0, 0);
    }
    bool has(const std::string &s) const
    {
        for (auto &l : g_enc_lines)
            if (l.find(s) != std::string::npos)
                return true;
        return false;
    }
};

}  // namespace

// Callers and operators search logs for these condition texts.
TEST(StrEncChecks, FailedArgumentChecksNameTheirCondition)
{
    char out[8];
    // This must match the logged condition character by character, spaces included. The table
    // keeps pointers into it, so it has to stay alive and unchanged while the cases run.
    const std::string b64 = "ib && ob && !(in >= UINT32_MAX / 4 || on < PL_BASE64_ENCODE_LEN(in))";
    struct {
        const char *name;
        // Each call is wrapped as a function returning long, so functions with different
        // signatures fit in one table and run only once the capture is active.
        std::function<long()> call;
        const char *expr;
    } cases[] = {
        {"escape", [&] { return (long)str_escape_url_args("a b c", out, 8); }, "rlen<=bsize"},
        {"unescape", [&] { return (long)str_unescape_url_args("abcdefgh", out, 8); }, "len<=bsize"},
        {"unescape_uri", [&] { return (long)str_unescape_uri("abcdefgh", out, 8); }, "len<=bsize"},
        {"b64 short", [&] { return (long)str_base64_encode("abcd", 4, out, 7); }, b64.c_str()},
        {"b64 null", [&] { return (long)str_base64_encode(nullptr, 1, out, 8); }, b64.c_str()},
        {"b64 huge", [&] { return (long)str_base64_encode("a", 1073741823, out, 8); }, b64.c_str()},
        // room for the text but not its terminator
        {"b64 no nul", [&] { return (long)str_base64_encode("abc", 3, out, 4); }, "on > PL_BASE64_ENCODE_LEN(in)"},
        {"b64 decode", [&] { return (long)str_base64_decode("YQ==", nullptr, 8); }, "ib && ob"},
    };
    for (auto &c : cases) {
        // Created before the call and anew for each case, so a matching line must come from this
        // call. "abc" with 4 bytes, for instance, passes the first size check, 4 not being less
        // than 4, and fails the second, which wants more than 4.
        EncLogCapture cap;
        EXPECT_EQ(c.call(), -1) << c.name;
        EXPECT_TRUE(cap.has(std::string("expr[") + c.expr + "]: chk_assert failed")) << c.name;
    }
}
