/*
 * Tests SHA-256 through its C interface, partly by way of shared suite templates that see the hash
 * through the H256 adapter. Those templates do the comparison with sha256sum and the
 * save-and-resume runs. The tests written out here cover the layout of the state text, the refusal
 * of bad texts, and agreement between the portable block function and the one using processor
 * instructions. Where those instructions are missing, that last test is skipped.
 */
#include "libpal/hash/pl_sha256.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hash_suite.h"

namespace {

// Gives the suite templates one set of names for a hash. The context is held by value.
struct H256 {
    using ctx = pl_sha256_ctx;
    static constexpr bool stable_text = true;
    static constexpr size_t N = 32;
    static void init(ctx &c) { pl_sha256_init(&c); }
    static void update(ctx &c, const uint8_t *p, size_t n) { pl_sha256_update(&c, p, n); }
    static void final(ctx &c, uint8_t *d) { pl_sha256_final(&c, d); }
    // Nothing to release here; the hook exists because other adapters own an allocated state.
    static void done(ctx &) {}
    static int get(ctx &c, char *t, size_t n) { return pl_sha256_get_ctx(&c, t, n); }
    static int set(ctx &c, const char *t) { return pl_sha256_set_ctx(&c, t); }
    static std::string oneshot(const uint8_t *p, size_t n)
    {
        uint8_t d[32];
        pl_sha256(p, n, d);
        return hash_peer::hex(d, 32);
    }
};

std::string text_of(const pl_sha256_ctx &c)
{
    char t[PL_SHA256_CTX_TEXT_MAX];
    pl_sha256_get_ctx(&c, t, sizeof t);
    return t;
}

} // namespace

TEST(PlSha256, KnownVectors)
{
    // A null pointer is accepted when the length is zero and gives the digest of the empty
    // message.
    EXPECT_EQ(H256::oneshot(nullptr, 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(H256::oneshot(reinterpret_cast<const uint8_t *>("abc"), 3),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(PlSha256, MatchesSha256sum) { hash_suite::expect_peer<H256>("sha256sum"); }

TEST(PlSha256, StateRoundTripsAtEverySplit) { hash_suite::expect_round_trips<H256>(300); }

TEST(PlSha256, ProcessorInstructionsAgreeWithPortableCode)
{
    uint32_t probe[8] = {};
    uint8_t blk[64] = {};
    // A trial block on throwaway data: a non-zero return means the fast path cannot run on this
    // machine.
    if (pl_sha256_blocks_hw(probe, blk, 1) != 0)
        GTEST_SKIP() << "no SHA instructions on this processor";
    for (size_t n : {1, 2, 3, 7, 16, 33}) {
        auto data = hash_peer::random_bytes(64 * n, uint32_t(n));
        uint32_t a[8], b[8];
        // Any start state will do as long as both sides share it. This one differs by word and by
        // n, so swapped words would show.
        for (int i = 0; i < 8; i++)
            a[i] = b[i] = 0x01020304u * uint32_t(i + 1) + uint32_t(n);
        pl_sha256_blocks_c(a, data.data(), n);
        ASSERT_EQ(pl_sha256_blocks_hw(b, data.data(), n), 0);
        EXPECT_EQ(std::memcmp(a, b, sizeof a), 0) << n << " blocks";
    }
}

TEST(PlSha256, FreshStateText)
{
    pl_sha256_ctx c;
    pl_sha256_init(&c);
    // 74 fields: the bit count, eight state words, the number of buffered bytes, and the 64 buffer
    // bytes.
    std::string want = "0,6a09e667,bb67ae85,3c6ef372,a54ff53a,510e527f,9b05688c,1f83d9ab,5be0cd19,0";
    for (int i = 0; i < 64; i++)
        want += ",0";
    EXPECT_EQ(text_of(c), want);
}

TEST(PlSha256, BadStateTextsAreRefusedAndChangeNothing)
{
    pl_sha256_ctx c;
    pl_sha256_init(&c);
    // Eleven bytes are 88 bits, so the good text has 58 in field 0 and b in field 9. The bad
    // values below are picked against these: 59 is not a multiple of 8, and c would mean 12 bytes.
    pl_sha256_update(&c, "hello world", 11);
    const std::string good = text_of(c);
    // Splits the good text at its commas, swaps one field and joins it again, so each bad text is
    // wrong in one place only.
    auto with_field = [&](int idx, const std::string &v) {
        std::vector<std::string> f;
        size_t at = 0, comma;
        while ((comma = good.find(',', at)) != std::string::npos) {
            f.push_back(good.substr(at, comma - at));
            at = comma + 1;
        }
        f.push_back(good.substr(at));
        f[size_t(idx)] = v;
        std::string s;
        for (auto &x : f)
            s += (s.empty() ? "" : ",") + x;
        return s;
    };
    const std::string bad[] = {
        "",
        good + ",0",                        // 75 fields
        good.substr(0, good.rfind(',')),    // 73 fields
        with_field(9, "40"),                // buffered count 64
        with_field(9, "c"),                 // count disagrees with the bit count
        with_field(0, "59"),                // bits not whole bytes
        with_field(1, "16a09e667"),         // 33-bit word
        with_field(20, "100"),              // byte field of 3 digits
        with_field(20, "-1"),
        with_field(20, " 1"),
        with_field(20, ""),
        good + " ",
    };
    for (auto &t : bad) {
        // Starting from a copy of a context in use lets the memcmp catch a change in any field.
        pl_sha256_ctx d = c;
        EXPECT_EQ(pl_sha256_set_ctx(&d, t.c_str()), -1) << t;
        EXPECT_EQ(std::memcmp(&d, &c, sizeof c), 0) << t;
    }
    pl_sha256_ctx d;
    pl_sha256_init(&d);
    EXPECT_EQ(pl_sha256_set_ctx(&d, good.c_str()), 0);
    std::string upper = good;
    for (auto &ch : upper)
        ch = char(std::toupper(ch));
    EXPECT_EQ(pl_sha256_set_ctx(&d, upper.c_str()), 0);
    // Upper-case digits load as the same numbers, and saving writes them in lower case again.
    EXPECT_EQ(text_of(d), good);
}

TEST(PlSha256, NullDigestPadsWithoutWriting)
{
    pl_sha256_ctx c;
    pl_sha256_init(&c);
    pl_sha256_update(&c, "abc", 3);
    pl_sha256_final(&c, nullptr);
    // Without a digest to fill, the padding still runs: it completes the pending block, so the
    // count falls from 3 to 0.
    EXPECT_EQ(c.buffered, 0u);
}
