#include "libpal/utils/pl_rand.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstring>
#include <ctime>
#include <set>
#include <string>

namespace {

// A hard assertion traps; with the crash handler installed it exits 254.
bool died_of_assert(int st)
{
    return (WIFEXITED(st) && WEXITSTATUS(st) == 254) || WIFSIGNALED(st);
}

TEST(PlRand, XorshiftFromSeed)
{
    pl_rand_seed(2);
    EXPECT_EQ(pl_rand_xorshift(), 0x00042021u);
    // Only the low 32 bits of the seed count.
    pl_rand_seed(0x100000002ULL);
    EXPECT_EQ(pl_rand_xorshift(), 0x00042021u);

    // Seed 1 would make the state 0, xorshift's fixed point: every value 0.
    pl_rand_seed(1);
    uint32_t any = 0;
    for (int i = 0; i < 4; i++)
        any |= pl_rand_xorshift();
    EXPECT_NE(any, 0u);
}

// Before start-up seeds it, the generator already gives non-zero values
// (the random device draws from it). The threadsafe style runs the check in
// a freshly started copy of this binary, with the state as at start.
TEST(PlRandFresh, UnseededIsNotAllZero)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(pl_rand_xorshift() != 0 ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(PlRand, XorshiftPeriodStartIsNotShort)
{
    pl_rand_seed(12345);
    std::set<uint32_t> seen;
    for (int i = 0; i < 10000; i++)
        seen.insert(pl_rand_xorshift());
    EXPECT_EQ(seen.size(), 10000u);
}

TEST(PlRand, RandStrings)
{
    const std::string alnum = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    char buf[16];
    memset(buf, 'X', sizeof(buf));
    pl_rand_str(buf, 1);
    EXPECT_EQ(buf[0], 'X');
    pl_rand_str(buf, 0);
    EXPECT_EQ(buf[0], 'X');

    pl_rand_seed(99);
    pl_rand_str(buf, 9);
    EXPECT_EQ(strlen(buf), 8u);
    for (int i = 0; i < 8; i++)
        EXPECT_NE(alnum.find(buf[i]), std::string::npos) << buf[i];

    memset(buf, 'X', sizeof(buf));
    EXPECT_EQ(pl_rand_hex_str(buf, 1), 1);
    EXPECT_EQ(buf[0], 'X');
    EXPECT_EQ(pl_rand_hex_str(buf, 13), 0);
    EXPECT_EQ(strlen(buf), 12u);
    EXPECT_EQ(strspn(buf, "0123456789abcdef"), 12u);
}

TEST(PlRand, Range)
{
    srand(7);
    EXPECT_EQ(pl_rand_range(5, 6), 5u);
    for (int i = 0; i < 200; i++) {
        uint32_t v = pl_rand_range(100, 200);
        EXPECT_GE(v, 100u);
        EXPECT_LT(v, 200u);
    }
    // No value can satisfy an empty range; it must not spin forever.
    EXPECT_EQ(pl_rand_range(9, 9), 9u);
    EXPECT_EQ(pl_rand_range(9, 3), 9u);
}

TEST(PlRand, Rand32UsesBothDraws)
{
    srand(3);
    int a = rand(), b = rand();
    srand(3);
    EXPECT_EQ(pl_rand32(), (static_cast<uint32_t>(a) << 16) | (static_cast<uint32_t>(b) & 0xffff));
}

TEST(PlRand, LaggedIsRepeatableAnd31Bit)
{
    uint32_t first[64];
    pl_rand_lagged_seed(42);
    for (auto &v : first) {
        v = pl_rand_lagged();
        EXPECT_LT(v, 0x80000000u);
    }
    pl_rand_lagged_seed(42);
    for (auto v : first)
        EXPECT_EQ(pl_rand_lagged(), v);
}

TEST(PlGuid, FormatIsHostOrder)
{
    uint8_t g[16];
    for (int i = 0; i < 16; i++)
        g[i] = static_cast<uint8_t>(i);
    char out[PL_GUID_MAX_STR];
    EXPECT_EQ(guid_fmt_str(g, out, sizeof(out)), out);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    EXPECT_STREQ(out, "{03020100-0504-0706-0908-0B0A0D0C0F0E}");
#else
    EXPECT_STREQ(out, "{00010203-0405-0607-0809-0A0B0C0D0E0F}");
#endif
    EXPECT_EQ(strlen(out), 38u);
}

TEST(PlGuid, SameSecondSameBytes)
{
    uint8_t a[16], b[16];
    // Retry across a second boundary; the rule holds within one second.
    for (int tries = 0; tries < 5; tries++) {
        time_t t0 = time(nullptr);
        uint32_t wa = guid_get_buf(a, sizeof(a));
        uint32_t wb = guid_get_buf(b, sizeof(b));
        if (time(nullptr) != t0)
            continue;
        EXPECT_EQ(memcmp(a, b, 16), 0);
        EXPECT_EQ(wa, wb);
        uint32_t last;
        memcpy(&last, a + 12, 4);
        EXPECT_EQ(wa, last);
        return;
    }
    FAIL() << "clock kept changing seconds";
}

TEST(PlGuid, GetStrShape)
{
    char out[64];
    guid_get_str(out, sizeof(out));
    ASSERT_EQ(strlen(out), 38u);
    EXPECT_EQ(out[0], '{');
    EXPECT_EQ(out[37], '}');
    for (int i : {9, 14, 19, 24})
        EXPECT_EQ(out[i], '-');
}

TEST(PlGuidDeathTest, BadSizesStop)
{
    uint8_t g[16] = {};
    char out[PL_GUID_MAX_STR];
    EXPECT_EXIT(guid_fmt_str(g, out, PL_GUID_MAX_STR - 1), died_of_assert, "len>=PL_GUID_MAX_STR");
    EXPECT_EXIT(guid_get_buf(g, 15), died_of_assert, "len==16");
}

} // namespace
