/*
 * Checks the conversion between seconds and date text in both directions, mostly against fixed
 * strings for the one instant in kSec. The fixture puts the process in UTC before and after each
 * test, so the local and UTC functions must agree until a test switches the zone itself. A format
 * number picks the layout, and a refused number leaves the caller's buffer or struct as it was.
 * The last test compares several threads' output with text built from gmtime_r.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <thread>
#include <vector>

#include "libpal/env/os_clock.h"
#include "libpal/os/os_time_str.h"

namespace {

void set_tz(const char *tz)
{
    setenv("TZ", tz, 1);
    // localtime_r need not look at TZ again by itself, so the changed variable is loaded here.
    tzset();
}

class OsTimeStr : public ::testing::Test {
protected:
    void SetUp() override { set_tz("UTC"); }
    void TearDown() override { set_tz("UTC"); }
};

// 2024-05-01 13:45:09 UTC
const int64_t kSec = 1714571109;

}  // namespace

TEST_F(OsTimeStr, TheNineTypes)
{
    const char *want[] = {
        "2024-05-01 13:45:09",
        "2024-05-01 13:45:09.123",
        "2024-05-01 13:45:09.123456",
        "2024-05-01 13:45:09.123456789",
        "13:45:09",
        "13:45:09.123",
        "20240501134509",
        "20240501134509123",
        "20240501134509123456",
    };
    os_timespec ts = {kSec, 123456789};
    // The type is also the index of the wanted text. The 123456789 ns appear as .123 for type 1,
    // as .123456 for type 2 and whole for type 3.
    for (int type = 0; type < 9; type++) {
        char buf[64];
        EXPECT_STREQ(os_time_str_utc(&ts, type, buf, sizeof(buf)), want[type]) << type;
        EXPECT_STREQ(os_time_str(&ts, type, buf, sizeof(buf)), want[type]) << type;
        EXPECT_STREQ(os_time_str_static(&ts, type), want[type]);
    }
    // fractions are cut, never rounded
    os_timespec late = {kSec, 999999999};
    char buf[64];
    // Rounding would have carried into the seconds and given 13:45:10.000.
    EXPECT_STREQ(os_time_str_utc(&late, 1, buf, sizeof(buf)), "2024-05-01 13:45:09.999");
    // past a 32-bit time_t: 32-bit builds use 64-bit time too
    os_timespec y2038 = {2147483648LL, 0}, y2100 = {4102444800LL, 0};
    EXPECT_STREQ(os_time_str_utc(&y2038, 0, buf, sizeof(buf)), "2038-01-19 03:14:08");
    EXPECT_STREQ(os_time_str_utc(&y2100, 0, buf, sizeof(buf)), "2100-01-01 00:00:00");
}

TEST_F(OsTimeStr, FormatterEdges)
{
    struct tm tm;
    time_t t = (time_t)kSec;
    gmtime_r(&t, &tm);
    uint32_t ns = 5000000;
    char buf[64];
    for (int type : {9, -1, 100}) {
        strcpy(buf, "untouched");
        EXPECT_STREQ(os_get_time_type2(&tm, &ns, type, buf, sizeof(buf)), "untouched");
    }
    EXPECT_STREQ(os_get_time_type2(&tm, &ns, 5, buf, sizeof(buf)), "13:45:09.005");
    EXPECT_STREQ(os_get_time_type2(&tm, nullptr, 1, buf, sizeof(buf)), "2024-05-01 13:45:09.000");
    char small[8];
    // The text needs 19 characters and a NUL; with 8 bytes the result is empty, not a cut date.
    EXPECT_STREQ(os_get_time_type2(&tm, &ns, 0, small, sizeof(small)), "");
    EXPECT_STREQ(os_get_time_type2(&tm, &ns, 4, buf, 9), "13:45:09");
}

TEST_F(OsTimeStr, UnconvertibleSeconds)
{
    // This many seconds give a year that does not fit the int in struct tm. os_time_str then
    // yields an empty text, os_time_cstr a date of zeros.
    os_timespec huge = {INT64_MAX, 0};
    char buf[64] = "junk";
    EXPECT_STREQ(os_time_str(&huge, 0, buf, sizeof(buf)), "");
    strcpy(buf, "junk");
    EXPECT_STREQ(os_time_str_utc(&huge, 0, buf, sizeof(buf)), "");
    EXPECT_STREQ(os_time_cstr(INT64_MAX, buf, sizeof(buf)), "0000-00-00 00:00:00");
    EXPECT_STREQ(os_time_cstr_static(INT64_MAX), "0000-00-00 00:00:00");
    EXPECT_STREQ(os_time_cstr(kSec, buf, sizeof(buf)), "2024-05-01 13:45:09");
    EXPECT_STREQ(os_time_cstr(0, buf, sizeof(buf)), "1970-01-01 00:00:00");
    EXPECT_STREQ(os_time_cstr(-1, buf, sizeof(buf)), "1969-12-31 23:59:59");
    EXPECT_EQ(os_localtime(INT64_MAX), nullptr);
    struct tm *tm = os_localtime(kSec);
    ASSERT_NE(tm, nullptr);
    EXPECT_EQ(tm->tm_year, 124);
    EXPECT_EQ(tm->tm_hour, 13);
}

TEST_F(OsTimeStr, ParseTextToSeconds)
{
    // Midnight of the day is kSec - 49509, as 13:45:09 is 13 * 3600 + 45 * 60 + 9 seconds; 1:2:3
    // adds 3723 to midnight. Formats 3 and 7 are not parsed and give 0.
    struct {
        const char *text;
        int format;
        int64_t utc;
    } cases[] = {
        {"20240501134509", 6, kSec},
        {"2024-05-01 13:45:09", 0, kSec},
        {"2024-05-01", 0, 1714521600},           // only a date: midnight
        {"2024-5-1 1:2:3", 0, 1714525323},
        {"2024-03-00 00:00:00", 0, 1709164800},  // day 0 is the last day of February
        {"2024-05-01 13:45:09", 3, 0},
        {"2024-05-01 13:45:09", 7, 0},
        {"20240501", 6, 1714521600},             // short compact text: missing fields are 0
        {"2038-01-19 03:14:08", 0, 2147483648LL},  // past a 32-bit time_t
        {"2100-01-01 00:00:00", 0, 4102444800LL},
    };
    for (const auto &c : cases)
        EXPECT_EQ(os_time_from_str_utc(c.text, c.format), c.utc) << c.text << " fmt " << c.format;

    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    tm.tm_mday = 7;
    EXPECT_EQ(os_time_parse("2024-05-01", 3, &tm), -1);
    EXPECT_EQ(tm.tm_mday, 7);  // untouched
    EXPECT_EQ(os_time_parse("2024-05-01 10:11:12", 0, &tm), 0);
    EXPECT_EQ(tm.tm_year, 124);
    EXPECT_EQ(tm.tm_mon, 4);
    // -1 leaves it to mktime to find out whether daylight saving applies.
    EXPECT_EQ(tm.tm_isdst, -1);
    // 10:11:12 is 36672 seconds after the midnight value 1714521600.
    EXPECT_EQ(os_timegm(&tm), 1714558272);
}

TEST_F(OsTimeStr, LocalTimeUsesTheZone)
{
    set_tz("EST5");  // fixed UTC-5, no daylight saving
    // Local midnight is 05:00 UTC in this zone, so the result is 18000 seconds later than the same
    // text read as UTC.
    EXPECT_EQ(os_time_from_cstr("2024-05-01 00:00:00"), 1714521600 + 5 * 3600);
    EXPECT_EQ(os_time_from_str("20240501000000", 6), 1714521600 + 5 * 3600);
    EXPECT_EQ(os_time_from_str_utc("20240501000000", 6), 1714521600);
    char buf[64];
    os_timespec ts = {kSec, 0};
    EXPECT_STREQ(os_time_str(&ts, 0, buf, sizeof(buf)), "2024-05-01 08:45:09");
    EXPECT_STREQ(os_time_str_utc(&ts, 0, buf, sizeof(buf)), "2024-05-01 13:45:09");
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    os_time_parse("2024-05-01 08:45:09", 0, &tm);
    EXPECT_EQ(os_mktime(&tm), kSec);
}

TEST_F(OsTimeStr, DateWords)
{
    // The steps are fixed lengths, not calendar ones: 7, 30 and 365 days of 86400 seconds.
    struct {
        const char *word;
        int64_t back;
    } cases[] = {{"today", 0}, {"last_week", 604800}, {"last_mon", 2592000}, {"last_year", 31536000}};
    for (const auto &c : cases) {
        char want1[32], want2[32], buf[16];
        os_timespec a = {os_time_sec() - c.back, 0};
        os_time_str(&a, 0, want1, sizeof(want1));
        os_date_from_word(c.word, buf, sizeof(buf));
        os_timespec b = {os_time_sec() - c.back, 0};
        os_time_str(&b, 0, want2, sizeof(want2));
        want1[10] = want2[10] = '\0';
        // a day may turn between the readings
        EXPECT_TRUE(strcmp(buf, want1) == 0 || strcmp(buf, want2) == 0) << c.word << " " << buf;
    }
    for (const char *w : {"yesterday", "Today", ""}) {
        char buf[16] = "keep";
        EXPECT_STREQ(os_date_from_word(w, buf, sizeof(buf)), "keep");
    }
}

TEST_F(OsTimeStr, ElapsedText)
{
    char buf[32];
    uint64_t start = os_monotonic_us() - 2500000;
    os_time_elapsed_str(start, buf, sizeof(buf));
    // 2500000 us are 2.5 s; comparing three characters leaves just under 0.1 s for the call
    // itself.
    EXPECT_EQ(strncmp(buf, "2.5", 3), 0) << buf;
    EXPECT_EQ(strlen(buf), 8u);  // "%d.%06u"
    os_time_elapsed_str(os_monotonic_us(), buf, sizeof(buf));
    EXPECT_EQ(strncmp(buf, "0.", 2), 0) << buf;
}

TEST_F(OsTimeStr, CurrentDate)
{
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    uint32_t packed = os_date_packed();
    // The year since 1900 sits above bit 15, the month counted from 0 in bits 8 to 15, the day
    // below: 2024-05-01 is 124 << 16 | 4 << 8 | 1 = 8127489.
    EXPECT_EQ(packed >> 16, (uint32_t)tm.tm_year);
    EXPECT_EQ((packed >> 8) & 0xff, (uint32_t)tm.tm_mon);
    EXPECT_NEAR((double)(packed & 0xff), (double)tm.tm_mday, 1.0);  // midnight may pass

    os_systime st;
    int wday = os_systime_get(&st);
    EXPECT_EQ(wday, st.wday);
    EXPECT_EQ(st.year, tm.tm_year + 1900);
    EXPECT_GE(st.month, 1);
    EXPECT_LE(st.month, 12);
    EXPECT_LT(st.msec, 1000);

    char buf[64];
    EXPECT_EQ(strlen(os_time_now_str(2, buf, sizeof(buf))), 26u);
    EXPECT_EQ(strlen(os_time_now_str_static(6)), 14u);
}

TEST_F(OsTimeStr, ManyThreadsFormatAtOnce)
{
    std::vector<std::thread> th;
    // Sized before the threads start and not resized later, and each thread counts in its own
    // element, so no lock is needed.
    std::vector<int> bad(4, 0);
    for (int t = 0; t < 4; t++) {
        th.emplace_back([t, &bad] {
            for (int i = 0; i < 2000; i++) {
                // The thread number shifts the day, the round shifts the second and the
                // microsecond: t = 1, i = 5 gives 2024-05-02 13:45:14.000005. Text that leaked in
                // from another thread would not match.
                os_timespec ts = {kSec + t * 86400 + i, (uint32_t)i * 1000};
                char buf[64], want[64];
                os_time_str_utc(&ts, 2, buf, sizeof(buf));
                time_t s = (time_t)ts.tv_sec;
                struct tm tm;
                gmtime_r(&s, &tm);
                snprintf(want, sizeof(want), "%04d-%02d-%02d %02d:%02d:%02d.%06d", tm.tm_year + 1900, tm.tm_mon + 1,
                         tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, i);
                if (strcmp(buf, want) != 0)
                    bad[(size_t)t]++;
            }
        });
    }
    for (auto &x : th)
        x.join();
    for (int b : bad)
        EXPECT_EQ(b, 0);
}
