/*
 * Checks how libpal turns text into numbers, by result and by the log lines each call leaves. A
 * LogCapture object hooks the logger, capture() stores the lines in g_lines, and the tests search
 * that shared list after the call. The strict str_ato functions and var_int_check are run through
 * tables of cases, as is the literal parser, which also picks a result type from the value and its
 * suffix. Captures must not overlap in time, because creating one empties the list and destroying
 * one removes the hooks for all.
 */
#include "libpal/string/str_num.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "liblog/log2.h"

namespace {

// Global because the hook is installed as a bare function address, with no argument through which
// capture() could reach a test's own object.
std::vector<std::string> g_lines;

int capture(int, const char *, const char *line, int len)
{
    // The text is taken by length, so the line needs no terminator.
    g_lines.emplace_back(line, static_cast<size_t>(len));
    return 0;
}

struct LogCapture {
    LogCapture()
    {
        // Emptied before the hooks go in, so lines of an earlier test cannot satisfy or spoil a
        // check in this one.
        g_lines.clear();
        log2_set_level(NULL, LOG_L_VERB);
        // Both hook slots get the same function, so lines arriving through either one end up in
        // the same list in order of arrival.
        log2_ioctl(NULL, LOG2_IOC_HOOK_HI, reinterpret_cast<intptr_t>(capture), 0);
        log2_ioctl(NULL, LOG2_IOC_HOOK_LO, reinterpret_cast<intptr_t>(capture), 0);
    }
    ~LogCapture()
    {
        // A zero address takes the hook out. Without this, capture() would go on filling g_lines
        // after the test has ended.
        log2_ioctl(NULL, LOG2_IOC_HOOK_HI, 0, 0);
        log2_ioctl(NULL, LOG2_IOC_HOOK_LO, 0, 0);
    }
    void clear() { g_lines.clear(); }
    // Looks for the text inside one captured line at a time. A text spread over two hook calls is
    // not found.
    bool has(const std::string &s) const
    {
        for (auto &l : g_lines)
            if (l.find(s) != std::string::npos)
                return true;
        return false;
    }
    // Recognises a stack dump by the function name in its output, so renaming pl_dump_stack would
    // break the checks that expect a dump.
    bool dumped() const { return has("pl_dump_stack"); }
};

TEST(StrNum, Atoi)
{
    // Blanks around the number are accepted but one inside is an illegal character, as in "1 2".
    // The limits are tested on both sides: -2147483648 fits, while -2147483649 gives 0, an
    // overflow line and a stack dump. A lone "-" gives 0 without a line, so 0 by itself does not
    // tell a caller that the text was bad.
    struct {
        const char *in;
        int32_t want;
        const char *line;  // nullptr: no line
        bool dump;
    } cases[] = {
        {" 42 \n", 42, nullptr, false},
        {"-17", -17, nullptr, false},
        {"+8", 8, nullptr, false},
        {"007", 7, nullptr, false},
        {"", 0, "null str []", false},
        {"   ", 0, "null str [   ]", false},
        {"-", 0, nullptr, false},
        {"1 2", 0, "illegal char [1 2]", false},
        {"0x10", 0, "illegal char [0x10]", false},
        {"4k", 0, "illegal char [4k]", false},
        {"--1", 0, "illegal char [--1]", false},
        {"-2147483648", INT32_MIN, nullptr, false},
        {"2147483647", INT32_MAX, nullptr, false},
        {"2147483648", 0, "overflow [2147483648]", true},
        {"2147483649", 0, "overflow [2147483649]", true},
        {"5000000000", 0, "overflow [5000000000]", true},
        {"-2147483649", 0, "overflow [-2147483649]", true},
    };
    for (auto &c : cases) {
        // A new capture per case, so the empty-list check and the dump check speak of this input
        // alone.
        LogCapture cap;
        EXPECT_EQ(str_atoi(c.in), c.want) << c.in;
        if (c.line)
            EXPECT_TRUE(cap.has(c.line)) << c.in;
        else
            EXPECT_TRUE(g_lines.empty()) << c.in;
        EXPECT_EQ(cap.dumped(), c.dump) << c.in;
    }
}

TEST(StrNum, Atoll)
{
    LogCapture cap;
    EXPECT_EQ(str_atoll("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(str_atoll("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(str_atoll(" 5000000000 "), 5000000000ll);
    // Must come before the first overflowing call, since one capture serves the whole test.
    EXPECT_TRUE(g_lines.empty());
    EXPECT_EQ(str_atoll("9223372036854775808"), 0);
    EXPECT_TRUE(cap.has("overflow [9223372036854775808]"));
    cap.clear();
    EXPECT_EQ(str_atoll("-9223372036854775809"), 0);
    EXPECT_TRUE(cap.has("overflow [-9223372036854775809]"));
    // Needed for the next check: it searches for the bare word "overflow", which the line of the
    // previous call would already satisfy.
    cap.clear();
    EXPECT_EQ(str_atoll("99999999999999999999999"), 0);
    EXPECT_TRUE(cap.has("overflow"));
}

TEST(StrNum, TooLongTextIsRejected)
{
    // Both lines are expected for one cause. The text "need_size=" is what the bounded copy
    // functions log when a source does not fit, and "null str [" is what an empty text gives in
    // the Atoi table. So overlong text ends up as 0, not as a number cut short.
    LogCapture cap;
    std::string big(4096, '1');
    EXPECT_EQ(str_atoi(big.c_str()), 0);
    EXPECT_EQ(str_ato64u(big.c_str()), 0u);
    EXPECT_TRUE(cap.has("need_size="));
    EXPECT_TRUE(cap.has("null str ["));
}

TEST(StrNum, UnsignedDecimal)
{
    struct {
        // The narrower functions are wrapped in lambdas that widen the result to uint64_t, so one
        // pointer type serves all rows. The 64-bit functions already have this signature.
        uint64_t (*fn)(const char *);
        const char *in;
        // Two kinds of excess are told apart. For 8 bits, "256" is an overflow: 25 * 10 still fits
        // and adding 6 does not, so the result is 0. In "301" already 30 * 10 is past 255; that
        // logs overlimit and leaves just the last digit, 1. A nonzero result therefore does not
        // prove that the text was in range.
        uint64_t want;
        const char *line;
    } cases[] = {
        {[](const char *s) -> uint64_t { return str_ato8u(s); }, "255", 255, nullptr},
        {[](const char *s) -> uint64_t { return str_ato8u(s); }, "256", 0, "overflow [256]"},
        {[](const char *s) -> uint64_t { return str_ato8u(s); }, "300", 0, "overlimit [300]"},
        {[](const char *s) -> uint64_t { return str_ato8u(s); }, "301", 1, "overlimit [301]"},
        {[](const char *s) -> uint64_t { return str_ato8u(s); }, "000000000000000000000000000001", 1, nullptr},
        {[](const char *s) -> uint64_t { return str_ato16u(s); }, "65535", 65535, nullptr},
        {[](const char *s) -> uint64_t { return str_ato16u(s); }, "65536", 0, "overflow [65536]"},
        {[](const char *s) -> uint64_t { return str_ato32u(s); }, " 4294967295\t", 4294967295u, nullptr},
        {[](const char *s) -> uint64_t { return str_ato32u(s); }, "4294967296", 0, "overflow [4294967296]"},
        {str_ato64u, "18446744073709551615", UINT64_MAX, nullptr},
        {str_ato64u, "18446744073709551616", 0, "overflow [18446744073709551616]"},
        {str_ato64u, "-1", 0, "illegal char [-1]"},
        {str_ato64u, "+1", 0, "illegal char [+1]"},
        {str_ato64u, "", 0, "null str []"},
    };
    for (auto &c : cases) {
        LogCapture cap;
        EXPECT_EQ(c.fn(c.in), c.want) << c.in;
        if (c.line)
            EXPECT_TRUE(cap.has(c.line)) << c.in;
        else
            EXPECT_TRUE(g_lines.empty()) << c.in;
    }
}

TEST(StrNum, UnsignedHex)
{
    struct {
        uint64_t (*fn)(const char *);
        const char *in;
        // Excess hex digits are lost at the top and the low bits stay: "1ff" read as 8 bits gives
        // 0xff, and a 1 with sixteen zeros read as 64 bits gives 0. Leading zeros cost nothing, so
        // fourteen digits still pass for 32 bits when the value is small. A 0x prefix is refused
        // because x is no hex digit.
        uint64_t want;
        const char *line;
    } cases[] = {
        {[](const char *s) -> uint64_t { return str_ato32x(s); }, "DeadBeef", 0xdeadbeef, nullptr},
        {[](const char *s) -> uint64_t { return str_ato32x(s); }, "1deadbeef", 0xdeadbeef, "overlimit [1deadbeef]"},
        {[](const char *s) -> uint64_t { return str_ato32x(s); }, "0x10", 0, "illegal char [0x10]"},
        {[](const char *s) -> uint64_t { return str_ato32x(s); }, "000000000000ff", 0xff, nullptr},
        {[](const char *s) -> uint64_t { return str_ato8x(s); }, "ff", 0xff, nullptr},
        {[](const char *s) -> uint64_t { return str_ato8x(s); }, "1ff", 0xff, "overlimit [1ff]"},
        {[](const char *s) -> uint64_t { return str_ato16x(s); }, "fFfF", 0xffff, nullptr},
        {str_ato64x, "ffffffffffffffff", UINT64_MAX, nullptr},
        {str_ato64x, "10000000000000000", 0, "overlimit [10000000000000000]"},
        {str_ato64x, "g1", 0, "illegal char [g1]"},
    };
    for (auto &c : cases) {
        LogCapture cap;
        EXPECT_EQ(c.fn(c.in), c.want) << c.in;
        if (c.line)
            EXPECT_TRUE(cap.has(c.line)) << c.in;
        else
            EXPECT_TRUE(g_lines.empty()) << c.in;
    }
}

TEST(StrNum, NullTextStops)
{
    // The death check runs the call in a child process and matches the child's error output, so
    // the stop does not end the test run.
    EXPECT_DEATH(str_ato64u(NULL), "s!=NULL");
}

TEST(StrNum, ToU64)
{
    // This conversion is more lenient than str_atoi: the base follows the prefix, fractions are
    // cut and "12k" still gives 12. "010" is octal 8, and "08" gives 0 because 8 is no octal
    // digit. A leading minus wraps, so "-1" becomes UINT64_MAX, but a leading plus gives 0.
    struct {
        const char *in;
        uint64_t want;
    } cases[] = {
        {"0x1F", 31}, {"0b101", 5}, {"010", 8}, {"08", 0}, {"1.9", 1}, {"1e3", 1000},
        {"12k", 12}, {"-1", UINT64_MAX}, {"+5", 0}, {"abc", 0}, {"", 0}, {"-", 0},
        {" 77 ", 77}, {"18446744073709551615", UINT64_MAX}, {"0", 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(str_to_u64(c.in), c.want) << c.in;
    EXPECT_EQ(str_to_i64("-42"), -42);
    // 3000000000 is above INT32_MAX but fits 32 unsigned bits, so negating it there gives
    // 4294967296 - 3000000000 = 1294967296.
    EXPECT_EQ(str_to_i64("-3000000000"), 1294967296);  // type 10, modulo 2^32
    EXPECT_DOUBLE_EQ(str_to_double("2.5e-1"), 0.25);
    EXPECT_DOUBLE_EQ(str_to_double("-7"), -7.0);
    EXPECT_EQ(str_hex_to_u64("ff"), 255u);
    EXPECT_EQ(str_hex_to_u64("0xFF"), 255u);
    EXPECT_EQ(str_hex_to_u64("0b3c"), 0xb3cu);  // hex digits, not a binary prefix
}

TEST(StrNum, LiteralTypes)
{
    // Without a suffix the type is the first that holds the value, in the order I32, U32, I64,
    // U64. A suffix raises the lowest choice: "5u" is U32 and "5LL" is I64, while a single l
    // leaves 5 as I32. A prefix is honoured even when the base argument is 10, as "0x" shows.
    struct {
        const char *in;
        int base;
        int type;
        // A negative I32 is compared after sign extension, so -1 reads as UINT64_MAX, whereas the
        // U32 result of "-3000000000" is not extended.
        uint64_t bits;  // integer types: the value as 64 bits
    } cases[] = {
        {"2147483647", 10, VALUE_TYPE_I32, 2147483647},
        {"2147483648", 10, VALUE_TYPE_U32, 2147483648u},
        {"4294967296", 10, VALUE_TYPE_I64, 4294967296ull},
        {"9223372036854775808", 10, VALUE_TYPE_U64, 9223372036854775808ull},
        {"5LL", 10, VALUE_TYPE_I64, 5},
        {"5l", 10, VALUE_TYPE_I32, 5},
        {"5u", 10, VALUE_TYPE_U32, 5},
        {"5ULL", 10, VALUE_TYPE_U64, 5},
        {"5LLu", 10, VALUE_TYPE_U64, 5},
        {"-1", 10, VALUE_TYPE_I32, UINT64_MAX},
        {"-3000000000", 10, VALUE_TYPE_U32, 1294967296},
        {"0x10", 0, VALUE_TYPE_I32, 16},
        {"0b11", 0, VALUE_TYPE_I32, 3},
        {"017", 0, VALUE_TYPE_I32, 15},
        {"17", 8, VALUE_TYPE_I32, 15},
        {"101", 2, VALUE_TYPE_I32, 5},
        {"ffffffff", 16, VALUE_TYPE_U32, 0xffffffffu},
        {"0x", 10, VALUE_TYPE_I32, 0},
    };
    for (auto &c : cases) {
        value2 v;
        // The parser returns the address it was given. A mismatch ends the test here, before the
        // checks below read v.
        ASSERT_EQ(str_parse_all_number_s(&v, c.in, c.base, 1), &v);
        EXPECT_EQ(v.type, c.type) << c.in;
        EXPECT_EQ(value2_get_u64(&v), c.bits) << c.in;
    }
}

TEST(StrNum, LiteralDoubles)
{
    // The exponent after p is a power of two: 0x1.8 is 1.5, and p1 doubles it to 3. ".5" stays a
    // decimal 0.5 even with base 16, and a value too large for a double becomes infinity.
    struct {
        const char *in;
        int base;
        double want;
    } cases[] = {
        {"0x1.8p1", 10, 3.0}, {"0x1p-2", 10, 0.25}, {"0b1.1p0", 10, 1.5}, {".", 10, 0.0},
        {".5", 16, 0.5},      {"1.25", 10, 1.25},   {"2E2", 10, 200.0},   {"-0.5", 10, -0.5},
        {"0.5", 0, 0.5},      {"1e400", 10, HUGE_VAL},
    };
    for (auto &c : cases) {
        value2 v;
        str_parse_all_number_s(&v, c.in, c.base, 1);
        EXPECT_EQ(v.type, VALUE_TYPE_DOUBLE) << c.in;
        EXPECT_DOUBLE_EQ(v.value.d, c.want) << c.in;
    }
}

TEST(StrNum, LiteralFailures)
{
    struct {
        const char *in;
        int base;
        // Here nullptr does not mean silence, unlike in the tables above. It only skips the check
        // for a particular text; the function name and the stack dump are still expected.
        const char *line;
    } cases[] = {
        {"5LLL", 10, nullptr},
        {"5uu", 10, nullptr},
        {"0x1.8", 10, "[0x1.8] exponent\n"},
        {"1e+", 10, "[1e+] exponent digits\n"},
        {"0x1p", 10, "exponent digits"},
        {"0b1.2p1", 10, "invalid digit"},
        {"abc", 10, "[abc] invalid digit\n"},
        {"-x", 10, "[x] invalid digit\n"},
        {"08", 10, "[08] invalid digit\n"},
        {"+5", 10, "invalid digit"},
        {"", 10, nullptr},
        {"-", 10, nullptr},
    };
    for (auto &c : cases) {
        LogCapture cap;
        value2 v;
        // A type the parser is not expected to produce, so returning without filling in v would
        // show up in the checks below.
        v.type = 99;
        str_parse_all_number_s(&v, c.in, c.base, 1);
        EXPECT_EQ(v.type, VALUE_TYPE_U64) << c.in;
        EXPECT_EQ(v.value.u64, 0u) << c.in;
        if (c.line) {
            EXPECT_TRUE(cap.has(c.line)) << c.in;
        }
        EXPECT_TRUE(cap.has("str_parse_all_number_imp")) << c.in;
        EXPECT_TRUE(cap.dumped()) << c.in;
    }
    // without the log flag failures are silent
    LogCapture cap;
    value2 v;
    // The last argument is the log flag, the only difference from the "abc" row above.
    str_parse_all_number_s(&v, "abc", 10, 0);
    EXPECT_TRUE(g_lines.empty());
}

TEST(StrNum, LiteralTokenLimit)
{
    LogCapture cap;
    value2 v;
    // the prefix does not count; 1023 characters fit
    str_parse_all_number_s(&v, ("0x" + std::string(1022, '0') + "1").c_str(), 10, 1);
    EXPECT_EQ(v.type, VALUE_TYPE_I32);
    EXPECT_EQ(v.value.i32, 1);
    EXPECT_FALSE(cap.has("number too long"));
    // One more zero makes 1024 characters after the prefix. The value would still be 1, so it is
    // the length that fails, with the usual failure result of U64 zero.
    str_parse_all_number_s(&v, ("0x" + std::string(1023, '0') + "1").c_str(), 10, 1);
    EXPECT_EQ(v.type, VALUE_TYPE_U64);
    EXPECT_EQ(v.value.u64, 0u);
    EXPECT_TRUE(cap.has("number too long"));
}

TEST(StrNum, LiteralOverflowGoesOn)
{
    LogCapture cap;
    value2 v;
    // This is 2^64, one past UINT64_MAX. The type is chosen from the cut value, so the result is
    // an I32 zero, which differs from the U64 zero of a failed parse.
    str_parse_all_number_s(&v, "18446744073709551616", 10, 1);
    EXPECT_TRUE(cap.has("integer constant overflow"));
    EXPECT_EQ(v.type, VALUE_TYPE_I32);  // cut to 64 bits: 0
    EXPECT_EQ(v.value.i32, 0);
}

TEST(StrNum, ChrClassAndIntCheck)
{
    // Empty text passes for any class, even with no class bit set, because no character breaks the
    // rule. Callers that need at least one character must check for that themselves.
    EXPECT_EQ(str_chr_class_all("", 0), 1);
    EXPECT_EQ(str_chr_class_all("", STR_CHR_CLASS_DIGIT), 1);
    EXPECT_EQ(str_chr_class_all("aF09", STR_CHR_CLASS_XDIGIT), 1);
    EXPECT_EQ(str_chr_class_all("aF09", STR_CHR_CLASS_DIGIT), 0);
    EXPECT_EQ(str_chr_class_all("aZ9", STR_CHR_CLASS_ALPHA | STR_CHR_CLASS_DIGIT), 1);
    // The byte 0xc3 lies outside ASCII and does not count as a letter.
    EXPECT_EQ(str_chr_class_all("a\xc3", STR_CHR_CLASS_ALPHA), 0);

    struct {
        int32_t v;
        const char *name;
        // A maximum of 0 switches the upper limit off, so 700 passes unchanged. The minimum of 1
        // and the replacement 6 are the same for all rows.
        int32_t max;
        int32_t want;
        const char *line;
    } cases[] = {
        {0, "conn_timeout", 600, 6, "[conn_timeout]=0 < min=1 fix=6"},
        {700, "conn_timeout", 600, 6, "[conn_timeout]=700 > max=600 fix=6"},
        {700, "conn_timeout", 0, 700, nullptr},
        {30, "conn_timeout", 600, 30, nullptr},
        {0, NULL, 600, 6, nullptr},
    };
    for (auto &c : cases) {
        LogCapture cap;
        // A null name suppresses the log line but not the correction: 0 still becomes 6 in the
        // last row.
        EXPECT_EQ(var_int_check(c.v, c.name, 1, c.max, 6), c.want) << c.v;
        if (c.line)
            EXPECT_TRUE(cap.has(c.line)) << c.v;
        else
            EXPECT_TRUE(g_lines.empty()) << c.v;
    }
}

}  // namespace
