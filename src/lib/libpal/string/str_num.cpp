/*
 * Turns text into numbers in two ways. The checked converters accept plain decimal or hex digits,
 * work on a trimmed copy and log bad or oversized input, with overflow tested before each step.
 * The literal scanner reads C-like constants with prefixes, fractions, exponents and suffixes: it
 * collects digits into a token, then hands over to a decimal, binary-float or integer routine that
 * picks the result type. Its public entry turns every failure into an unsigned zero, and the short
 * wrappers at the end call it with logging off.
 */
#include "libpal/string/str_num.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "libpal/os/os_panic.h"
#include "libpal/string/str_enc.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"

enum { STR_NUM_BUF = 4096, STR_LIT_BUF = 8192, STR_LIT_TOKEN = 1024 };

// A character passes if it is in at least one of the flagged classes. Null and empty texts pass
// too, so callers that need a digit must test for emptiness themselves.
int str_chr_class_all(const char *s, uint32_t flags)
{
    if (s == NULL)
        return 1;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; p++) {
        unsigned c = *p;
        bool ok = false;
        if ((flags & STR_CHR_CLASS_ALPHA) && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
            ok = true;
        if ((flags & STR_CHR_CLASS_DIGIT) && c >= '0' && c <= '9')
            ok = true;
        if ((flags & STR_CHR_CLASS_XDIGIT) &&
            ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')))
            ok = true;
        if (!ok)
            return 0;
    }
    return 1;
}

// A max of 0 means no upper limit, so a range cannot end at 0. The fix value is returned as given,
// without being checked against the range, and a null name silences the log.
int32_t var_int_check(int32_t value, const char *name, int32_t min, int32_t max, int32_t fix)
{
    if (value < min) {
        if (name != NULL)
            log_warn("pal", "[%s]=%d < min=%d fix=%d", name, value, min, fix);
        return fix;
    }
    if (max != 0 && value > max) {
        if (name != NULL)
            log_warn("pal", "[%s]=%d > max=%d fix=%d", name, value, max, fix);
        return fix;
    }
    return value;
}

// ---- checked converters ----

template <typename T>
static T str_ato_signed(const char *s)
{
    char buf[STR_NUM_BUF];
    str_safecopy(buf, sizeof(buf), s);
    str_trim(buf);
    if (buf[0] == 0) {
        log_warn("pal", "null str [%s]", s);
        return 0;
    }
    const char *p = buf;
    bool neg = false;
    if (*p == '+' || *p == '-') {
        neg = *p == '-';
        p++;
    }
    if (!str_chr_class_all(p, STR_CHR_CLASS_DIGIT)) {
        log_warn("pal", "illegal char [%s]", buf);
        return 0;
    }
    // accumulate negatively so the most negative value is reachable
    constexpr T lo = std::numeric_limits<T>::min();
    T v = 0;
    bool over = false;
    for (; *p; p++) {
        T d = static_cast<T>(*p - '0');
        // The first test keeps v * 10 in range for the second. For int32, with v at -214748364, a
        // digit 8 gives exactly -2147483648 and passes, while 9 is over.
        if (v < lo / 10 || v * 10 < lo + d) {
            over = true;
            break;
        }
        v = static_cast<T>(v * 10 - d);
    }
    // The lowest value has no positive counterpart: "-2147483648" is fine for int32, but
    // "2147483648" without the minus is an overflow.
    if (!over && !neg && v == lo)
        over = true;
    if (over) {
        log_err("pal", "overflow [%s]", buf);
        pl_dump_stack();
        return 0;
    }
    return neg ? v : static_cast<T>(-v);
}

int32_t str_atoi(const char *s)
{
    return str_ato_signed<int32_t>(s);
}

int64_t str_atoll(const char *s)
{
    return str_ato_signed<int64_t>(s);
}

// Takes digits only: a sign or a "0x" prefix is an illegal character and gives 0. The result never
// exceeds max, so the narrowing casts in the wrappers lose nothing.
static uint64_t str_ato_unsigned(const char *s, uint64_t max, bool hex)
{
    PL_ASSERT(s!=NULL);
    char buf[STR_NUM_BUF];
    str_safecopy(buf, sizeof(buf), s);
    str_trim(buf);
    if (!str_chr_class_all(buf, hex ? STR_CHR_CLASS_XDIGIT : STR_CHR_CLASS_DIGIT)) {
        log_warn("pal", "illegal char [%s]", buf);
        return 0;
    }
    if (buf[0] == 0) {
        log_warn("pal", "null str [%s]", s);
        return 0;
    }
    if (hex)
        str_tolower(buf);
    const uint64_t base = hex ? 16 : 10;
    uint64_t sum = 0;
    uint64_t place = 1;
    bool place_over = false;  // place value already beyond max
    // Runs from the last digit to the first, with place as the weight of the current digit. Zeros
    // skip the limit checks, so leading zeros of any number are accepted even when place can no
    // longer grow.
    for (size_t i = strlen(buf); i-- > 0;) {
        uint64_t d = static_cast<uint64_t>(str_hex_val(buf[i]));
        if (d != 0) {
            // Catches a single digit whose term alone passes max. The lower digits already summed
            // are returned: "999" against 255 gives 99.
            if (place_over || d > max / place) {
                log_err("pal", "overlimit [%s]", buf);
                pl_dump_stack();
                return sum;
            }
            uint64_t term = d * place;
            // Catches terms that fit alone but not together: "256" against 255 has sum 56 and term
            // 200, and 56 is more than 255 - 200. This case returns 0.
            if (sum > max - term) {
                log_err("pal", "overflow [%s]", buf);
                pl_dump_stack();
                return 0;
            }
            sum += term;
        }
        if (!place_over) {
            // Tested before multiplying, so place itself cannot wrap. With max 255, place stops at
            // 100, since 100 is more than 25.
            if (place > max / base)
                place_over = true;
            else
                place *= base;
        }
    }
    return sum;
}

uint64_t str_ato64u(const char *s)
{
    return str_ato_unsigned(s, UINT64_MAX, false);
}

uint32_t str_ato32u(const char *s)
{
    return static_cast<uint32_t>(str_ato_unsigned(s, UINT32_MAX, false));
}

uint16_t str_ato16u(const char *s)
{
    return static_cast<uint16_t>(str_ato_unsigned(s, UINT16_MAX, false));
}

uint8_t str_ato8u(const char *s)
{
    return static_cast<uint8_t>(str_ato_unsigned(s, UINT8_MAX, false));
}

uint64_t str_ato64x(const char *s)
{
    return str_ato_unsigned(s, UINT64_MAX, true);
}

uint32_t str_ato32x(const char *s)
{
    return static_cast<uint32_t>(str_ato_unsigned(s, UINT32_MAX, true));
}

uint16_t str_ato16x(const char *s)
{
    return static_cast<uint16_t>(str_ato_unsigned(s, UINT16_MAX, true));
}

uint8_t str_ato8x(const char *s)
{
    return static_cast<uint8_t>(str_ato_unsigned(s, UINT8_MAX, true));
}

// ---- literal scanner ----

static bool is_ddigit(char c)
{
    return c >= '0' && c <= '9';
}

// Relies on str_hex_val giving a value of at least 16 for anything that is not a hex digit,
// including the closing zero; that is what ends the digit loops.
static bool is_base_digit(char c, int base)
{
    return str_hex_val(c) < base;
}

namespace {
// Shared state of one scan: p moves through the input while tok collects the accepted characters.
// Since p points into the caller's local buffer, the state must not outlive that call.
struct lit_scan {
    const char *text;  // the text after the sign, for messages
    const char *p;
    char tok[STR_LIT_TOKEN];
    size_t n = 0;
    int log;

    bool put(char c)
    {
        // Leaves room for the closing zero, so tok holds at most 1023 characters and stays
        // terminated after each put.
        if (n + 1 >= sizeof(tok))
            return false;
        tok[n++] = c;
        tok[n] = 0;
        return true;
    }
};
}  // namespace

// Every failure of the scanner is reported under its engine's name.
#define LIT_LOG(sc, msg)                                                           \
    log2_printf(NULL, LOG_L_ERR, "pal", __FILE__, __LINE__, "str_parse_all_number_imp", \
                msg, (sc).text)

// Returns from the enclosing function, so it fits only in functions returning bool. With log at 0
// the failure is silent.
#define LIT_FAIL(sc, msg)                                                          \
    do {                                                                           \
        if ((sc).log) {                                                            \
            LIT_LOG(sc, msg);                                                      \
            pl_dump_stack();                                                       \
        }                                                                          \
        return false;                                                              \
    } while (0)

// Optional exponent after a decimal mantissa: e, optional sign, digits.
static bool lit_dec_exponent(lit_scan &sc)
{
    if (*sc.p != 'e' && *sc.p != 'E')
        return true;
    if (!sc.put(*sc.p++))
        LIT_FAIL(sc, "[%s] number too long\n");
    if (*sc.p == '+' || *sc.p == '-') {
        if (!sc.put(*sc.p++))
            LIT_FAIL(sc, "[%s] number too long\n");
    }
    // Once an e is seen, digits are required: "1e" and "1e+" fail instead of being read as 1.
    if (!is_ddigit(*sc.p))
        LIT_FAIL(sc, "[%s] exponent digits\n");
    while (is_ddigit(*sc.p)) {
        if (!sc.put(*sc.p++))
            LIT_FAIL(sc, "[%s] number too long\n");
    }
    return true;
}

// Goes on from the integer digits already in tok, so strtod sees the whole number. It is read as
// decimal even if it began with 0: "010.5" is 10.5.
static bool lit_decimal(lit_scan &sc, value2 *out)
{
    if (*sc.p == '.') {
        if (!sc.put(*sc.p++))
            LIT_FAIL(sc, "[%s] number too long\n");
        while (is_ddigit(*sc.p)) {
            if (!sc.put(*sc.p++))
                LIT_FAIL(sc, "[%s] number too long\n");
        }
    }
    if (!lit_dec_exponent(sc))
        return false;
    out->type = VALUE_TYPE_DOUBLE;
    out->value.d = strtod(sc.tok, NULL);
    return true;
}

// Reads all digits as one integer and moves the point through the exponent. For "0x1.8p3" mant is
// 0x18 = 24, frac_bits 4 and e 3, so the result is 24 * 2^-1 = 12.
static bool lit_binary_float(lit_scan &sc, int base, value2 *out)
{
    const int bits = base == 16 ? 4 : 1;
    uint64_t mant = 0;
    for (size_t i = 0; i < sc.n; i++)
        mant = (mant << bits) | static_cast<uint64_t>(str_hex_val(sc.tok[i]));
    int64_t frac_bits = 0;
    if (*sc.p == '.') {
        sc.p++;
        for (;; sc.p++) {
            int d = str_hex_val(*sc.p);
            if (d >= 16)
                break;
            // A hex digit too large for the base is an error, not the end of the number: "0b1.2p0"
            // fails.
            if (d >= base)
                LIT_FAIL(sc, "[%s] invalid digit\n");
            mant = (mant << bits) | static_cast<uint64_t>(d);
            frac_bits += bits;
        }
    }
    // The exponent is mandatory once there is a point: "0x1.8" fails.
    if (*sc.p != 'p' && *sc.p != 'P')
        LIT_FAIL(sc, "[%s] exponent\n");
    sc.p++;
    bool eneg = false;
    if (*sc.p == '+' || *sc.p == '-')
        eneg = *sc.p++ == '-';
    if (!is_ddigit(*sc.p))
        LIT_FAIL(sc, "[%s] exponent digits\n");
    int64_t e = 0;
    for (; is_ddigit(*sc.p); sc.p++) {
        // Further digits are consumed but ignored, so e stays at or below 999999 and the later
        // cast to int fits.
        if (e < 100000)  // far beyond any double's range already
            e = e * 10 + (*sc.p - '0');
    }
    if (eneg)
        e = -e;
    // Each 32-bit half converts exactly, so rounding happens only in the addition.
    double v = static_cast<double>(mant >> 32) * 4294967296.0 + static_cast<double>(mant & 0xffffffffu);
    out->type = VALUE_TYPE_DOUBLE;
    out->value.d = ldexp(v, static_cast<int>(e - frac_bits));
    return true;
}

static bool lit_integer(lit_scan &sc, int base, value2 *out)
{
    const char *t = sc.tok;
    // A leading 0 means octal even when the caller asked for base 10: "010" is 8, and "09" fails
    // on the 9. A lone "0" leaves no digits and gives 0.
    if (base == 10 && t[0] == '0') {
        base = 8;
        t++;
    }
    uint64_t v = 0;
    bool over_logged = false;
    for (; *t; t++) {
        int d = str_hex_val(*t);
        if (d >= base)
            LIT_FAIL(sc, "[%s] invalid digit\n");
        uint64_t nv = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        // Below 2^60 no step can wrap, as the base is at most 16. Past that, dividing back exposes
        // a wrap. It is logged once and scanning goes on with the value modulo 2^64.
        if (v >= (1ull << 60) && nv / static_cast<uint64_t>(base) != v && !over_logged) {
            if (sc.log)
                LIT_LOG(sc, "[%s] integer constant overflow");
            over_logged = true;
        }
        v = nv;
    }
    int type;
    // Picks the smallest fitting type, signed first: 2147483647 is I32, 2147483648 is U32, and
    // 4294967296 is I64.
    if ((v >> 32) == 0)
        type = v <= 2147483647u ? VALUE_TYPE_I32 : VALUE_TYPE_U32;
    else
        type = (v >> 63) ? VALUE_TYPE_U64 : VALUE_TYPE_I64;
    int nl = 0, nu = 0;
    // Suffixes only adjust the type and may come in either order: "5ull" and "5llu" both end as
    // U64. A single l changes nothing, and the first other character ends the number without an
    // error.
    for (;; sc.p++) {
        char c = *sc.p;
        if (c == 'l' || c == 'L') {
            if (++nl == 3)
                LIT_FAIL(sc, "[%s] invalid suffix\n");
            if (nl == 2)
                type = type == VALUE_TYPE_I32 ? VALUE_TYPE_I64 : (type == VALUE_TYPE_U32 ? VALUE_TYPE_U64 : type);
        } else if (c == 'u' || c == 'U') {
            if (++nu == 2)
                LIT_FAIL(sc, "[%s] invalid suffix\n");
            type = type == VALUE_TYPE_I32 ? VALUE_TYPE_U32 : (type == VALUE_TYPE_I64 ? VALUE_TYPE_U64 : type);
        } else {
            break;
        }
    }
    out->type = type;
    switch (type) {
    case VALUE_TYPE_I32:
        out->value.i32 = static_cast<int32_t>(v);
        break;
    case VALUE_TYPE_U32:
        out->value.u32 = static_cast<uint32_t>(v);
        break;
    case VALUE_TYPE_I64:
        out->value.i64 = static_cast<int64_t>(v);
        break;
    default:
        out->value.u64 = v;
        break;
    }
    return true;
}

static bool str_parse_all_number_imp(value2 *out, const char *text, int base, int log)
{
    char buf[STR_LIT_BUF];
    size_t len = strnlen(text, sizeof(buf));
    if (len >= sizeof(buf))
        len = 0;  // too long: read as the empty text
    memcpy(buf, text, len);
    buf[len] = 0;
    str_trim(buf);

    char *p = buf;
    if (base == 0) {
        // Looks at the text before the sign is skipped, so "-0x10" is first taken as base 10. The
        // prefix test below then switches it to 16, and lit_integer does the same for "-010" as
        // octal.
        if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
            base = 16;
        else if (p[0] == '0' && (p[1] == 'b' || p[1] == 'B'))
            base = 2;
        else if (p[0] == '0')
            base = 8;
        else
            base = 10;
    }
    bool neg = false;
    if (*p == '-') {
        neg = true;
        p++;
    }
    lit_scan sc;
    sc.text = p;
    sc.p = p;
    // "0x" with no digits after it reaches lit_integer with an empty token and gives 0, so tok
    // must be terminated from the start.
    sc.tok[0] = 0;
    sc.log = log;
    if (*sc.p == 0)
        LIT_FAIL(sc, "[%s] empty\n");

    if (*sc.p == '.') {
        if (!lit_decimal(sc, out))
            return false;
    } else {
        // A prefix overrides the base the caller asked for, so "0x1F" is 31 even in base 10.
        if (sc.p[0] == '0' && (sc.p[1] == 'x' || sc.p[1] == 'X')) {
            base = 16;
            sc.p += 2;
        } else if (sc.p[0] == '0' && (sc.p[1] == 'b' || sc.p[1] == 'B') && base != 16) {
            // in base 16 "0b" is two hex digits, not a prefix
            base = 2;
            sc.p += 2;
        } else {
            if (!is_base_digit(*sc.p, base))
                LIT_FAIL(sc, "[%s] invalid digit\n");
        }
        while (is_base_digit(*sc.p, base)) {
            if (!sc.put(*sc.p++))
                LIT_FAIL(sc, "[%s] number too long\n");
        }
        char c = *sc.p;
        bool ok;
        if ((base == 10 || base == 8) && (c == '.' || c == 'e' || c == 'E'))
            ok = lit_decimal(sc, out);
        else if ((base == 16 || base == 2) && (c == '.' || c == 'p' || c == 'P'))
            ok = lit_binary_float(sc, base, out);
        else
            ok = lit_integer(sc, base, out);
        if (!ok)
            return false;
    }
    // The type was chosen from the magnitude, so "-2147483648" reaches value2_minus as a U32.
    if (neg)
        value2_minus(out);
    return true;
}

// Returns out even on failure, with a U64 zero in it. An unsuffixed "0" that was parsed has type
// I32, which tells the two apart; "0ull" does not.
value2 *str_parse_all_number_s(value2 *out, const char *s, int base, int log)
{
    PL_CHK_ASSERT(out != NULL, NULL);
    memset(out, 0, sizeof(*out));
    if (s == NULL || !(base == 0 || base == 2 || base == 8 || base == 10 || base == 16) ||
        !str_parse_all_number_imp(out, s, base, log)) {
        memset(out, 0, sizeof(*out));
        out->type = VALUE_TYPE_U64;
    }
    return out;
}

// Base 10 is only the default: "0x1F" gives 31, "010" gives 8, and text that cannot be parsed
// gives 0 without a log line.
uint64_t str_to_u64(const char *s)
{
    value2 v;
    return value2_get_u64(str_parse_all_number_s(&v, s, 10, 0));
}

int64_t str_to_i64(const char *s)
{
    value2 v;
    return value2_get_i64(str_parse_all_number_s(&v, s, 10, 0));
}

double str_to_double(const char *s)
{
    value2 v;
    return value2_get_double(str_parse_all_number_s(&v, s, 10, 0));
}

// In base 16 a leading 0 is not octal and "0b" is not a prefix: "010" is 16 and "0b1" is 177. An
// "0x" prefix is optional.
uint64_t str_hex_to_u64(const char *s)
{
    value2 v;
    return value2_get_u64(str_parse_all_number_s(&v, s, 16, 0));
}
