// Expected values: MurmurHash2/3 and SipHash from independent hand-written
// implementations checked against the published verification values
// (SMHasher 0x27864C1E / 0xB3ECE62A, SipHash paper vector); XXH64 from xxhsum.
// MurmurHash2/3 and XXH64 read their words in host order, so a big-endian
// host has its own values (same hand-written code, words read big-endian).
#include "libpal/hash/hash_nc.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include <string>
#include <vector>

namespace {

// The bytes run 0, 1, 2 up to n - 1, so the string starts with a NUL and has to be passed on by
// data() and size(). Past 256 the cast would wrap and the pattern repeat; the callers here ask for
// 256 at most.
std::string seq(int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s.push_back(static_cast<char>(i));
    return s;
}

constexpr bool kBig = std::endian::native == std::endian::big;

// One input with its expected results. SipHash has a single column because its value is the same
// on either byte order, while the _be columns hold what a big-endian host gets. The Murmur columns
// part once a whole word or block is read: at 4 bytes for murmur2 ("abcd"), at 16 for murmur3
// (seq(16)).
struct vec {
    std::string in;
    uint32_t murmur2;
    uint32_t murmur3_h2;
    uint64_t sip;
    uint32_t murmur2_be;
    uint32_t murmur3_h2_be;
};

// 43 bytes long, so it leaves a tail in each block size: ten 4-byte words and 3 bytes over, or two
// 16-byte blocks and 11 over.
const std::string fox = "The quick brown fox jumps over the lazy dog";

TEST(HashNc, KnownVectors)
{
    // Lengths 0..5 and 16/17/31/32/63 walk every tail length and block edge.
    const std::vector<vec> cases = {
        {"", 0x0, 0x0, 0x1e924b9d737700d7ULL, 0x0, 0x0},
        {"a", 0x489c9307, 0x5556b01b, 0x96c20860cd93a249ULL, 0x489c9307, 0x5556b01b},
        {"ab", 0x2ea23509, 0x25be3010, 0xe462470be73b92beULL, 0x2ea23509, 0x25be3010},
        {"abc", 0xada9691c, 0xa2b006a5, 0x3fc884964770eedeULL, 0xada9691c, 0xa2b006a5},
        {"abcd", 0xc40eadaf, 0x45afc62e, 0x88af131d68eb551aULL, 0x88b183a5, 0x45afc62e},
        {"abcde", 0xa38efab0, 0x5d24c5bc, 0x89b57825f980e82bULL, 0xef8a9858, 0x5d24c5bc},
        {"hello world", 0x6742d4b2, 0x14f3c1e1, 0x56f8a94b58ab8b0aULL, 0x34dc26c1, 0x14f3c1e1},
        {seq(16), 0xc87965cf, 0x559180ee, 0xc902632ed88f897fULL, 0x1b7e02ee, 0x07c890d7},
        {seq(17), 0xd7cb8851, 0x359c940b, 0xe05a24800edfeef2ULL, 0xc17b0fc1, 0xae76d98a},
        {seq(31), 0x7ea39677, 0xac1d89ca, 0xa4523dbd26447cd9ULL, 0xf34d3a2d, 0xd64f48d4},
        {seq(32), 0x19b85b4e, 0xa4795780, 0xab631e00063006f5ULL, 0x4c1ee912, 0x80030b5e},
        {seq(63), 0x6b106c86, 0x603d885c, 0x8825b5ec8cfb55c6ULL, 0xe89e0599, 0xc86fe6ae},
        {fox, 0xa2147b8d, 0xecee2c67, 0x590052062570e40dULL, 0x621f998a, 0x8b2261b0},
    };
    for (const auto &c : cases) {
        // The length names the failing case, since the seq() inputs hold control bytes that would
        // print badly.
        SCOPED_TRACE("len " + std::to_string(c.in.size()));
        EXPECT_EQ(hash_murmur2(c.in.data(), c.in.size()), kBig ? c.murmur2_be : c.murmur2);
        EXPECT_EQ(hash_murmur3_128(c.in.data(), c.in.size()), kBig ? c.murmur3_h2_be : c.murmur3_h2);
        EXPECT_EQ(hash_siphash24(c.in.data(), c.in.size()), c.sip);
    }
}

TEST(HashNc, Xxh64MatchesXxhsum)
{
    // Four runs of 256 bytes make 1024, which is 32 full 32-byte stripes with no tail.
    std::string kib;
    for (int r = 0; r < 4; r++)
        kib += seq(256);
    // xxhsum's values; big-endian lanes give the second column
    const struct {
        std::string in;
        uint64_t le, be;
    } cases[] = {
        {"", 0xef46db3751d8e999ULL, 0xef46db3751d8e999ULL},
        {"a", 0xd24ec4f1a98c6e5bULL, 0xd24ec4f1a98c6e5bULL},
        {"abc", 0x44bc2cf5ad770999ULL, 0x44bc2cf5ad770999ULL},
        {"hello world", 0x45ab6734b21e6968ULL, 0x1fc00d7cd9e629a4ULL},
        {fox, 0x0b242d361fda71bcULL, 0xe44202c3036e2cc1ULL},
        {seq(32), 0xcbf59c5116ff32b4ULL, 0x43b5a5369f7d011fULL},
        {seq(63), 0xe26aa9e2a95f8e4fULL, 0x323f2b193d2e535aULL},
        {kib, 0x6f3914f18fe4df57ULL, 0x888bed7aa36bd6b0ULL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("len " + std::to_string(c.in.size()));
        EXPECT_EQ(hash_xxh64(c.in.data(), c.in.size()), kBig ? c.be : c.le);
    }
}

TEST(HashNc, OneAtATime)
{
    // One column is enough here: this hash takes single bytes, so host byte order does not matter.
    const std::vector<std::pair<std::string, uint32_t>> cases = {
        {"a", 0xca2e9442}, {"abc", 0xed131f5b}, {"hello world", 0x3e4a5a57}, {fox, 0x519e91f5}};
    for (const auto &c : cases)
        EXPECT_EQ(hash_oaat(c.first.data(), c.first.size()), c.second) << c.first;
}

TEST(HashNc, NullOrEmptyGivesZero)
{
    const char *p = "abcd";
    // A null pointer gives 0 even with a non-zero length, and a valid pointer gives 0 when the
    // length is zero. Both halves are checked for each function.
    EXPECT_EQ(hash_murmur2(nullptr, 4), 0u);
    EXPECT_EQ(hash_murmur2(p, 0), 0u);
    EXPECT_EQ(hash_oaat(nullptr, 4), 0u);
    EXPECT_EQ(hash_oaat(p, 0), 0u);
}

TEST(HashNc, UnalignedInputHashesAlike)
{
    // The 8-byte alignment makes buf + off miss alignment by exactly off bytes. The furthest copy
    // ends at 7 + 43 = 50, well inside the 80 bytes.
    alignas(8) char buf[80];
    for (int off = 1; off < 8; off++) {
        memcpy(buf + off, fox.data(), fox.size());
        // These constants repeat the fox rows of the tables above, so a changed expectation has to
        // be changed in both places.
        EXPECT_EQ(hash_murmur2(buf + off, fox.size()), kBig ? 0x621f998au : 0xa2147b8du);
        EXPECT_EQ(hash_xxh64(buf + off, fox.size()), kBig ? 0xe44202c3036e2cc1ULL : 0x0b242d361fda71bcULL);
        EXPECT_EQ(hash_murmur3_128(buf + off, fox.size()), kBig ? 0x8b2261b0u : 0xecee2c67u);
    }
}

} // namespace
