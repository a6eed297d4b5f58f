// Keystreams: RFC 6229 (checked with openssl's rc4 and rc4-40) and the
// classic Key/Plaintext vectors.
#include "libpal/utils/pl_rc4.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Takes the digits in pairs, so "0102" gives {1, 2}. An odd last digit is dropped because a pair
// needs i + 1 < h.size(), and a pair such as "zz" makes std::stoul throw.
std::vector<uint8_t> hex(const std::string &h)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return out;
}

// Sets up a fresh context per call, so the result starts at the first keystream byte whatever ran
// before.
std::vector<uint8_t> crypt(const std::vector<uint8_t> &key, const std::vector<uint8_t> &in)
{
    pl_rc4 ctx;
    pl_rc4_init(&ctx, key.data(), key.size());
    std::vector<uint8_t> out(in.size());
    pl_rc4_crypt(&ctx, in.data(), out.data(), in.size());
    return out;
}

std::vector<uint8_t> bytes(const std::string &s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

TEST(PlRc4, PublishedVectors)
{
    struct c {
        std::vector<uint8_t> key, in, out;
    };
    // XOR with 0 changes nothing, so the two zero-filled rows show the bare keystream; the text
    // rows check that it is combined with the input.
    const std::vector<c> cases = {
        {hex("0102030405"), std::vector<uint8_t>(32, 0),
         hex("b2396305f03dc027ccc3524a0a1118a86982944f18fc82d589c403a47a0d0919")},
        {hex("0102030405060708090a0b0c0d0e0f10"), std::vector<uint8_t>(32, 0),
         hex("9ac7cc9a609d1ef7b2932899cde41b975248c4959014126a6e8a84f11d1a9e1c")},
        {bytes("Key"), bytes("Plaintext"), hex("bbf316e8d940af0ad3")},
        {bytes("Wiki"), bytes("pedia"), hex("1021bf0420")},
        {bytes("Secret"), bytes("Attack at dawn"), hex("4543cb48deea40ac797757fb1333")},
    };
    for (const auto &t : cases)
        EXPECT_EQ(crypt(t.key, t.in), t.out);
}

TEST(PlRc4, InPlaceRoundTrip)
{
    const auto key = bytes("Secret");
    auto msg = bytes("Attack at dawn");
    pl_rc4 ctx;
    pl_rc4_init(&ctx, key.data(), key.size());
    pl_rc4_crypt(&ctx, msg.data(), msg.data(), msg.size());
    EXPECT_EQ(msg, hex("4543cb48deea40ac797757fb1333"));
    // The key is set up again because the first pass has changed the state; only the same
    // keystream from its start undoes the XOR.
    pl_rc4_init(&ctx, key.data(), key.size());
    pl_rc4_crypt(&ctx, msg.data(), msg.data(), msg.size());
    EXPECT_EQ(msg, bytes("Attack at dawn"));
}

TEST(PlRc4, SecondCallRestartsOutputStage)
{
    // The state is left permuted and i, j restart: a second call on the same
    // context is not the continuation of the keystream.
    const auto key = hex("0102030405");
    pl_rc4 ctx;
    pl_rc4_init(&ctx, key.data(), key.size());
    std::vector<uint8_t> z(16, 0), a(16), b(16);
    pl_rc4_crypt(&ctx, z.data(), a.data(), 16);
    pl_rc4_crypt(&ctx, z.data(), b.data(), 16);
    EXPECT_EQ(a, hex("b2396305f03dc027ccc3524a0a1118a8"));
    // These are bytes 16 to 31 of the same key's keystream in PublishedVectors, which a continued
    // stream would have given.
    EXPECT_NE(b, hex("6982944f18fc82d589c403a47a0d0919"));
    EXPECT_EQ(ctx.i, 0u);
    EXPECT_EQ(ctx.j, 0u);
}

} // namespace
