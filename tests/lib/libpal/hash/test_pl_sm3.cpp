/*
 * Tests SM3 against the standard's examples, against the openssl command, and against its own
 * saved states. The HSm3 adapter feeds the shared suite, which does the openssl and resume runs.
 * The tests here fix the start and length of the state text and compare the fast block function
 * with the portable one, or skip that where the processor lacks support.
 */
#include "libpal/hash/pl_sm3.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hash_suite.h"

namespace {

// Same shape as the adapters for the SHA-2 hashes: a context held by value, with an empty done().
struct HSm3 {
    using ctx = pl_sm3_ctx;
    static constexpr bool stable_text = true;
    static constexpr size_t N = 32;
    static void init(ctx &c) { pl_sm3_init(&c); }
    static void update(ctx &c, const uint8_t *p, size_t n) { pl_sm3_update(&c, p, n); }
    static void final(ctx &c, uint8_t *d) { pl_sm3_final(&c, d); }
    static void done(ctx &) {}
    static int get(ctx &c, char *t, size_t n) { return pl_sm3_get_ctx(&c, t, n); }
    static int set(ctx &c, const char *t) { return pl_sm3_set_ctx(&c, t); }
    static std::string oneshot(const uint8_t *p, size_t n)
    {
        uint8_t d[32];
        pl_sm3(p, n, d);
        return hash_peer::hex(d, 32);
    }
};

} // namespace

TEST(PlSm3, KnownVectors)
{
    // GB/T 32905 examples
    EXPECT_EQ(HSm3::oneshot(reinterpret_cast<const uint8_t *>("abc"), 3),
              "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
    // Sixteen times four bytes is exactly one block, so the padding needs a second block to
    // itself.
    std::string abcd;
    for (int i = 0; i < 16; i++)
        abcd += "abcd";
    EXPECT_EQ(HSm3::oneshot(reinterpret_cast<const uint8_t *>(abcd.data()), 64),
              "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732");
    EXPECT_EQ(HSm3::oneshot(nullptr, 0), "1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b");
}

TEST(PlSm3, MatchesOpenssl) { hash_suite::expect_peer<HSm3>("openssl dgst -sm3"); }

TEST(PlSm3, StateRoundTripsAtEverySplit) { hash_suite::expect_round_trips<HSm3>(300); }

TEST(PlSm3, StateTextFieldCountIsExact)
{
    pl_sm3_ctx c;
    pl_sm3_init(&c);
    char t[PL_SM3_CTX_TEXT_MAX];
    ASSERT_EQ(pl_sm3_get_ctx(&c, t, sizeof t), 0);
    std::string good = t;
    // The two numbers come before the state words in this text, unlike in the SHA-512 one. The 22
    // characters are 4 for the zeros and 9 for each word with its comma.
    EXPECT_EQ(good.substr(0, 22), "0,0,7380166f,4914b2b9,");
    // 74 fields in all: two numbers, eight state words and 64 buffer bytes.
    EXPECT_EQ(std::count(good.begin(), good.end(), ','), 73);
    pl_sm3_ctx d = c;
    EXPECT_EQ(pl_sm3_set_ctx(&d, (good + ",0").c_str()), -1);
    EXPECT_EQ(pl_sm3_set_ctx(&d, good.substr(0, good.rfind(',')).c_str()), -1);
    // One comparison covers both refusals above, since neither may write to d.
    EXPECT_EQ(std::memcmp(&d, &c, sizeof c), 0);
}

TEST(PlSm3, FastPathAgreesWithPortableCode)
{
    uint32_t probe[8] = {};
    uint8_t blk[64] = {};
    // The probe state is thrown away; what counts is whether the call reports that it ran.
    if (pl_sm3_blocks_hw(probe, blk, 1) != 0)
        GTEST_SKIP() << "no BMI2 on this processor";
    for (size_t n : {1, 2, 5, 17}) {
        auto data = hash_peer::random_bytes(64 * n, uint32_t(n));
        uint32_t a[8], b[8];
        // The cast keeps the low 32 bits, 0x05060708, and the sum wraps to 32 bits when stored.
        // Both arrays get the same value, so the wrap does no harm.
        for (int i = 0; i < 8; i++)
            a[i] = b[i] = uint32_t(0x0102030405060708ULL) * uint32_t(i + 1) + n;
        pl_sm3_blocks_c(a, data.data(), n);
        ASSERT_EQ(pl_sm3_blocks_hw(b, data.data(), n), 0);
        EXPECT_EQ(std::memcmp(a, b, sizeof a), 0) << n << " blocks";
    }
}
