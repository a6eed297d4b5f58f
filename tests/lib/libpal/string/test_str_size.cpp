/*
 * Checks the parser that turns size text into a 64-bit count and the formatters that turn counts,
 * times, rates and hours back into text. Each table row pairs an input with a literal result, and
 * a loop reports every row that differs. Zero is the parser's answer both for refused text and for
 * a real zero, so the tables cannot tell the two apart. Formatters write into a caller's buffer
 * and return the text, and a buffer that is too small must give an empty string.
 */
#include <gtest/gtest.h>

#include <math.h>

#include <string>

#include "libpal/string/str_size.h"

struct ParseCase {
    const char *text;
    uint64_t want;
};

TEST(StrSize, ParseUnitsAndQuirks)
{
    // One letter selects powers of 1024 and letter plus B powers of 1000: "4k" is 4 * 1024 = 4096,
    // "4kB" is 4 * 1000 = 4000. A lone b counts 512, so "2b" is 1024. Fractions are multiplied
    // before they are cut to a whole number: "1.5k" is 1536, but "1.5" is 1.
    const ParseCase cases[] = {
        {"4k", 4096},
        {"4kB", 4000},
        {"4KB", 4000},
        {"4kb", 4000},
        {"4K", 4096},
        {"1M", 1048576},
        {"1m", 1048576},
        {"1MB", 1000000},
        {"1mb", 1000000},
        {"2b", 1024},
        {"2B", 1024},
        {"3w", 6},
        {"7c", 7},
        {"1.5k", 1536},
        {"0.5", 0},
        {"0.5k", 512},
        {"1.5", 1},
        {"1kk", 1048576},
        {"1P", 1125899906842624ULL},
        {"1PB", 1000000000000000ULL},
        {"2G", 2147483648ULL},
        {"3GD", 3000000000ULL},
        {"1T", 1099511627776ULL},
        {"12 ", 12},
        // the number ends where the decimal conversion stops, as with "12 "
        {"1x2", 1},
        {"12abc3", 12},
        {"010", 10},    // decimal, never octal
        {"1e3", 1000},
        {"512", 512},
        {"16E", 0},     // there is no E row
        {"", 0},
        {"-1", 0},
        {"+1", 0},
        {" 1", 0},
        {"\t1", 0},
        {"5x", 0},
        {"5kBs", 0},    // three trailing letters
        {"k", 0},
        {"kB", 0},
        {"abc", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(str_parse_size(c.text), c.want) << "[" << c.text << "]";
    // Null gives the same 0 as malformed text, so a caller cannot tell them apart from the result.
    EXPECT_EQ(str_parse_size(nullptr), 0u);
}

TEST(StrSize, ParseKeepsLargeWholeCountsExact)
{
    // beyond 2^53 a double would drop the low bits
    EXPECT_EQ(str_parse_size("9007199254740993"), 9007199254740993ULL);
    // This is the largest 64-bit value and still parses; one more is refused in the next test.
    EXPECT_EQ(str_parse_size("18446744073709551615"), 18446744073709551615ULL);
    EXPECT_EQ(str_parse_size("8191P"), 8191ULL << 50);
}

TEST(StrSize, ParseRejectsSizesBeyond64Bits)
{
    // an out-of-range size is refused (0), never wrapped into another count
    const char *cases[] = {"100000P", "16384P", "18446744073709551616", "1e30", "1e999", "99999999999999999999k",
                           "20000000000000000T", "1.5e19k"};
    // "16384P" is 2^14 * 2^50 = 2^64, the first whole P count that no longer fits. In "1.5e19k"
    // the number alone would fit, so the limit has to be checked after multiplying by the unit.
    for (const char *t : cases)
        EXPECT_EQ(str_parse_size(t), 0u) << t;
}

TEST(StrSize, ParseTooLongTextIsNotASize)
{
    // 255 characters is the longest text accepted.
    std::string s(255, '0');
    s.back() = '7';
    EXPECT_EQ(str_parse_size(s.c_str()), 7u);
    // A further leading zero leaves the value at 7, so the 0 expected below can come only from the
    // length.
    s.insert(0, "0");
    EXPECT_EQ(str_parse_size(s.c_str()), 0u);
}

TEST(StrSize, ParseWithCallerTable)
{
    // Units multiply one after another, so "2xx" is 2 * 3 * 3 = 18, and they match in either case.
    // "2k" gives 0 because the built-in units are not consulted when a table is passed.
    const str_size_unit units[] = {{"x", 3}, {"yy", 10}, {"", 0}};
    EXPECT_EQ(str_parse_size_imp("2x", units), 6u);
    EXPECT_EQ(str_parse_size_imp("2YY", units), 20u);
    EXPECT_EQ(str_parse_size_imp("2xx", units), 18u);
    EXPECT_EQ(str_parse_size_imp("2k", units), 0u);
}

TEST(StrSize, FormatSize)
{
    // A div of 0 picks the unit automatically. Any other div divides and rounds half up: 767/512
    // gives 1 and 768/512 gives 2. UINT64_MAX over 1 shows that the rounding must not overflow.
    struct {
        uint64_t count;
        uint32_t div;
        const char *want;
    } cases[] = {
        {0, 0, "0"},
        {1023, 0, "1023"},
        {1024, 0, "1.0K"},
        {1536, 0, "1.5K"},
        {1048575, 0, "1024.0K"},  // the decimal rounds up into the count
        {1048576, 0, "1.0M"},
        {1073741824, 0, "1.0G"},
        {1099511627776ULL * 3, 0, "3.0T"},
        {UINT64_MAX, 0, "16.0E"},
        {1000, 512, "2"},
        {767, 512, "1"},
        {768, 512, "2"},
        {0, 512, "0"},
        {UINT64_MAX, 1, "18446744073709551615"},
        {UINT64_MAX, 2, "9223372036854775808"},
    };
    for (const auto &c : cases) {
        char buf[32];
        EXPECT_STREQ(str_fmt_size_buf(c.count, c.div, buf, sizeof(buf)), c.want) << c.count << "/" << c.div;
        // The call without a buffer must produce the same text.
        EXPECT_STREQ(str_fmt_size(c.count, c.div), c.want);
    }
}

TEST(StrSize, FormatIntoSmallBufferLeavesItEmpty)
{
    // "1.5K" needs five bytes with its terminator, and the result must be empty rather than cut to
    // "1.5".
    char buf[4] = "xyz";
    EXPECT_STREQ(str_fmt_size_buf(1536, 0, buf, sizeof(buf)), "");
    char b2[4] = "xyz";
    EXPECT_STREQ(str_fmt_ns(1500, b2, sizeof(b2)), "");
}

TEST(StrSize, FormatTimings)
{
    char buf[64];
    // Each v is read once as nanoseconds and once as milliseconds. The unit is chosen before
    // rounding, so 999999999 ns prints as "1000.000 ms" and not as one second.
    struct {
        uint64_t v;
        const char *ns, *ms;
    } cases[] = {
        {0, "0 ns", "0 ms"},
        {999, "999 ns", "999 ms"},
        {1000, "1.000 us", "1.000 s"},
        {1500, "1.500 us", "1.500 s"},
        {2000000, "2.000 ms", "2000.000 s"},
        {999999999, "1000.000 ms", "999999.999 s"},
        {1000000000, "1.000 s", "1000000.000 s"},
        {UINT64_MAX, "N/A", "N/A"},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(str_fmt_ns(c.v, buf, sizeof(buf)), c.ns) << c.v;
        EXPECT_STREQ(str_fmt_ms(c.v, buf, sizeof(buf)), c.ms) << c.v;
    }
}

TEST(StrSize, FormatDuration)
{
    // Seconds appear only when the minute part is zero: 90.5 prints "1 minute" and drops the other
    // 30.5. The clamped row adds up to 9e18 seconds.
    struct {
        double s;
        const char *want;
    } cases[] = {
        {59.25, "59.250 seconds"},
        {1.0, "1.000 second"},
        {0.0, "0.000 second"},
        {90.5, "1 minute"},
        {150, "2 minutes"},
        {3725.5, "1 hour 2 minutes"},
        {7200, "2 hours 0.000 second"},
        {86400, "1 day 0.000 second"},
        {172800 + 120, "2 days 2 minutes"},
        {-1.0, ""},
        {NAN, ""},
        {1e300, "104166666666666 days 16 hours 0.000 second"},  // clamped, not undefined
    };
    char buf[64];
    for (const auto &c : cases)
        EXPECT_STREQ(str_fmt_duration(c.s, buf, sizeof(buf)), c.want) << c.s;
}

TEST(StrSize, FormatClock)
{
    // Hours and the day prefix show up only when needed: 90061 is 86400 + 3600 + 60 + 1. Negative
    // and NaN input gives "00:00" without a fraction, which sets it apart from a real zero.
    struct {
        double s;
        const char *want;
    } cases[] = {
        {59.25, "00:59.250"},
        {3725.5, "01:02:05.500"},
        {90061, "1_01:01:01.000"},
        {86400, "1_00:00:00.000"},
        {59.9996, "00:59.000"},  // the rounded fraction does not carry
        {-3, "00:00"},
        {NAN, "00:00"},
        {0, "00:00.000"},
    };
    char buf[64];
    for (const auto &c : cases)
        EXPECT_STREQ(str_fmt_clock(c.s, buf, sizeof(buf)), c.want) << c.s;
}

TEST(StrSize, FormatRateCountHours)
{
    char buf[64];
    // The next unit starts above 1024, not at it, so 1024 stays in bytes while 1536 becomes
    // 1.5KB/S. Each larger unit shows one more decimal.
    struct {
        double v;
        const char *want;
    } rates[] = {
        {0, "0B/S"},
        {1024, "1024B/S"},
        {1536, "1.5KB/S"},
        {1048576, "1024.0KB/S"},
        {1572864, "1.50MB/S"},
        {1073741824, "1024.00MB/S"},
        {3221225472.0, "3.000GB/S"},
    };
    for (const auto &c : rates)
        EXPECT_STREQ(str_fmt_rate(c.v, buf, sizeof(buf)), c.want) << c.v;

    // Q divides by 1000, W by 10000 and Y by 100000000, so 25000 is 2.50 W. 9999 stays in Q and
    // rounds to 10.00.
    struct {
        uint64_t v;
        const char *want;
    } counts[] = {
        {999, "999 B"}, {1500, "1.50 Q"}, {9999, "10.00 Q"}, {25000, "2.50 W"}, {300000000, "3.00 Y"},
    };
    for (const auto &c : counts)
        EXPECT_STREQ(str_fmt_count(c.v, buf, sizeof(buf)), c.want) << c.v;

    // A year counts as 8760 hours and a month as 720. Hours are printed even when zero, other zero
    // parts are left out, and the trailing space belongs to the result.
    struct {
        uint64_t v;
        const char *want;
    } hours[] = {
        {1, "1 hour "},
        {0, "0 hour "},
        {2, "2 hours "},
        {25, "1 day 1 hour "},
        {48, "2 days 0 hour "},
        {8761, "1 year 1 hour "},
        {8760 * 2 + 720 * 3 + 24 + 5, "2 years 3 months 1 day 5 hours "},
    };
    for (const auto &c : hours)
        EXPECT_STREQ(str_fmt_hours(c.v, buf, sizeof(buf)), c.want) << c.v;
}
