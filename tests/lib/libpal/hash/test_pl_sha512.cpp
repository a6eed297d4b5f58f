/*
 * Tests SHA-512 with the same shared suite as its siblings, reached through the H512 adapter, for
 * peer digests and resuming. The local tests pin the number of fields in the state text, the
 * handling of null arguments, and the agreement of two accelerated block functions with the
 * portable one. Paths the processor cannot run are passed over, and the test counts as skipped
 * when neither can run.
 */
#include "libpal/hash/pl_sha512.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hash_suite.h"

namespace {

// Maps the plain C calls to the names the suite templates use; the context is a value, so done()
// has nothing to free.
struct H512 {
    using ctx = pl_sha512_ctx;
    static constexpr bool stable_text = true;
    static constexpr size_t N = 64;
    static void init(ctx &c) { pl_sha512_init(&c); }
    static void update(ctx &c, const uint8_t *p, size_t n) { pl_sha512_update(&c, p, n); }
    static void final(ctx &c, uint8_t *d) { pl_sha512_final(&c, d); }
    static void done(ctx &) {}
    static int get(ctx &c, char *t, size_t n) { return pl_sha512_get_ctx(&c, t, n); }
    static int set(ctx &c, const char *t) { return pl_sha512_set_ctx(&c, t); }
    static std::string oneshot(const uint8_t *p, size_t n)
    {
        uint8_t d[64];
        pl_sha512(p, n, d);
        return hash_peer::hex(d, 64);
    }
};

} // namespace

TEST(PlSha512, KnownVectors)
{
    EXPECT_EQ(H512::oneshot(nullptr, 0),
              "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
              "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e");
}

TEST(PlSha512, MatchesSha512sum) { hash_suite::expect_peer<H512>("sha512sum"); }

TEST(PlSha512, StateRoundTripsAtEverySplit) { hash_suite::expect_round_trips<H512>(400); }

TEST(PlSha512, StateTextFieldCountIsExact)
{
    pl_sha512_ctx c;
    pl_sha512_init(&c);
    pl_sha512_update(&c, "abc", 3);
    char t[PL_SHA512_CTX_TEXT_MAX];
    ASSERT_EQ(pl_sha512_get_ctx(&c, t, sizeof t), 0);
    std::string good = t;
    // 137 commas separate 138 fields: eight state words, two more numbers, and the 128 bytes of
    // the larger block buffer.
    EXPECT_EQ(std::count(good.begin(), good.end(), ','), 137);
    const std::string bad[] = {good + ",0", good.substr(0, good.rfind(',')),
                               "1" + good.substr(good.find(',')) /* H0 changed, still valid */};
    pl_sha512_ctx d = c;
    EXPECT_EQ(pl_sha512_set_ctx(&d, bad[0].c_str()), -1);
    EXPECT_EQ(pl_sha512_set_ctx(&d, bad[1].c_str()), -1);
    // Has to come before the next load, which succeeds and changes d.
    EXPECT_EQ(std::memcmp(&d, &c, sizeof c), 0);
    EXPECT_EQ(pl_sha512_set_ctx(&d, bad[2].c_str()), 0);
    // A changed state word cannot be told from a real one, so the text loads and the new value is
    // taken over.
    EXPECT_EQ(d.state[0], 1u);
    // A bit count that is not whole bytes is not a state of ours.
    std::string odd = good;
    // Steps over eight commas to reach the bit count behind the state words. Three bytes gave 18
    // in hex, or 24 bits; 19 makes it 25.
    size_t f8 = 0;
    for (int i = 0; i < 8; i++)
        f8 = odd.find(',', f8) + 1;
    odd.replace(f8, odd.find(',', f8) - f8, "19");
    EXPECT_EQ(pl_sha512_set_ctx(&d, odd.c_str()), -1);
}

TEST(PlSha512, NullArgumentsDoNothing)
{
    // Passes simply by returning.
    pl_sha512_init(nullptr);
    pl_sha512_ctx c;
    pl_sha512_init(&c);
    pl_sha512_update(&c, "abc", 3);
    pl_sha512_ctx before = c;
    // A null digest leaves the context untouched here, so hashing could go on. The SHA-256
    // counterpart pads the context in the same situation.
    pl_sha512_final(&c, nullptr);
    EXPECT_EQ(std::memcmp(&before, &c, sizeof c), 0);
}

TEST(PlSha512, FastPathsAgreeWithPortableCode)
{
    int tried = 0;
    // The number selects one of two accelerated versions. Each is probed on its own, as a
    // processor may have one and not the other.
    for (int which : {1, 2}) {
        uint64_t probe[8] = {};
        uint8_t blk[128] = {};
        if (pl_sha512_blocks_hw(which, probe, blk, 1) != 0)
            continue;
        tried++;
        for (size_t n : {1, 2, 5, 17}) {
            auto data = hash_peer::random_bytes(128 * n, uint32_t(n));
            uint64_t a[8], b[8];
            for (int i = 0; i < 8; i++)
                a[i] = b[i] = 0x0102030405060708ULL * uint64_t(i + 1) + n;
            pl_sha512_blocks_c(a, data.data(), n);
            ASSERT_EQ(pl_sha512_blocks_hw(which, b, data.data(), n), 0);
            EXPECT_EQ(std::memcmp(a, b, sizeof a), 0) << "path " << which << ", " << n << " blocks";
        }
    }
    // Reached with zero only if both probes refused; one working path is enough for a real result.
    if (!tried)
        GTEST_SKIP() << "no AVX2 on this processor";
}
