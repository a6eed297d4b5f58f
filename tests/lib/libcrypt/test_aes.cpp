/*
 * Checks the AES code block by block and as XTS, once for each implementation the processor
 * offers. The portable path and the faster ones are chosen through a process-wide setting, so
 * tests that switch it hold a guard that puts the earlier choice back. Results are compared with
 * published vectors, with the portable path and with mbed TLS. A decryption schedule is derived
 * from an encryption schedule, so the encryption key has to be set first.
 */
#include "libcrypt/aes.h"

#include <gtest/gtest.h>
#include <mbedtls/aes.h>
#include <string.h>

#include <string>
#include <vector>

#include "xts_ref.h"

namespace {

// Turns each pair of digits into one byte. A single digit left at the end is dropped.
std::vector<uint8_t> hex(const std::string &s)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        v.push_back((uint8_t)std::stoi(s.substr(i, 2), nullptr, 16));
    return v;
}

// Lists the implementations that can run here, so loops over it skip paths the processor lacks.
std::vector<int> impls()
{
    std::vector<int> v;
    for (int i : {AES_IMPL_PORTABLE, AES_IMPL_AESNI, AES_IMPL_VAES, AES_IMPL_VAES512})
        if (aes_impl_available(i))
            v.push_back(i);
    return v;
}

// Puts the choice back however the test ends.
struct impl_guard {
    // Read when the guard is created, so the guard must be declared before the first
    // aes_impl_select of a test.
    int old = aes_impl_current();
    ~impl_guard() { aes_impl_select(old); }
};

}  // namespace

// FIPS-197 appendix C, on every path this processor has.
TEST(Aes, StandardVectorsOnEveryPath)
{
    const auto pt = hex("00112233445566778899aabbccddeeff");
    // The lengths mix two units on purpose, because the key setup accepts both bytes (16, 32) and
    // bits (192).
    struct {
        unsigned len;
        const char *ct;
    } cases[] = {
        {16, "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {192, "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {32, "8ea2b7ca516745bfeafc49904b496089"},
    };
    impl_guard g;
    for (int impl : impls()) {
        ASSERT_GE(aes_impl_select(impl), 0);
        for (auto &c : cases) {
            // Values above 32 can only be bits, so 192 becomes 24 bytes while 16 and 32 stay as
            // they are.
            unsigned bytes = c.len > 32 ? c.len / 8 : c.len;
            std::vector<uint8_t> key(bytes);
            for (unsigned i = 0; i < bytes; i++)
                key[i] = (uint8_t)i;
            aes_key_sched ek, dk;
            ASSERT_EQ(aes_setkey_enc(&ek, key.data(), c.len), 0);
            ASSERT_EQ(aes_setkey_dec(&dk, &ek), 0);
            // AES uses 10, 12 or 14 rounds: 16 / 4 + 6 = 10, 24 / 4 + 6 = 12 and 32 / 4 + 6 = 14.
            EXPECT_EQ(ek.rounds, bytes / 4 + 6);
            // Nine blocks: the eight-wide run and the single one.
            std::vector<uint8_t> buf;
            for (int i = 0; i < 9; i++)
                buf.insert(buf.end(), pt.begin(), pt.end());
            ASSERT_EQ(aes_encrypt_blocks(&ek, buf.data(), 9), 0);
            for (int i = 0; i < 9; i++)
                EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 16 * i, buf.begin() + 16 * i + 16), hex(c.ct))
                    << aes_impl_name(impl) << " key " << c.len << " block " << i;
            ASSERT_EQ(aes_decrypt_blocks(&dk, buf.data(), 9), 0);
            EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 16), pt) << aes_impl_name(impl);
            std::vector<uint8_t> one = pt;
            ASSERT_EQ(aes_encrypt_block(&ek, one.data()), 0);
            EXPECT_EQ(one, hex(c.ct));
            ASSERT_EQ(aes_decrypt_block(&dk, one.data()), 0);
            EXPECT_EQ(one, pt);
        }
    }
}

TEST(Aes, KeyLengthsAndUnsetSchedules)
{
    uint8_t key[32] = {1};
    aes_key_sched ks;
    for (unsigned len : {16u, 24u, 32u, 128u, 192u, 256u})
        EXPECT_EQ(aes_setkey_enc(&ks, key, len), 0) << len;
    // 64 is neither a key size in bytes nor in bits, and 255 shows that a bit length is not
    // rounded up.
    for (unsigned len : {0u, 8u, 20u, 64u, 255u, 512u})
        EXPECT_EQ(aes_setkey_enc(&ks, key, len), 1) << len;
    // An all-zero schedule counts as one whose key was never set, and each call must report 1.
    aes_key_sched zero;
    memset(&zero, 0, sizeof zero);
    uint8_t blk[16] = {9, 8, 7};
    uint8_t was[16];
    memcpy(was, blk, 16);
    uint8_t tw[16] = {};
    EXPECT_EQ(aes_encrypt_block(&zero, blk), 1);
    EXPECT_EQ(aes_decrypt_block(&zero, blk), 1);
    EXPECT_EQ(aes_encrypt_blocks(&zero, blk, 1), 1);
    EXPECT_EQ(aes_xts_blocks(&zero, blk, 1, tw, 0), 1);
    // The schedule is checked even when there are no units to process.
    EXPECT_EQ(aes_xts_units(&zero, &zero, blk, 0, 0, 0), 1);
    EXPECT_EQ(aes_setkey_dec(&ks, &zero), 1);
    // The refused calls must not have touched the caller's block.
    EXPECT_EQ(memcmp(blk, was, 16), 0);
}

TEST(Aes, TweakStepIsTheFieldDoubling)
{
    // Byte 0 is the lowest, so a carry moves to the right: 80 in byte 0 becomes 01 in byte 1, and
    // the third case carries from the lower eight bytes into the upper ones. A bit shifted out of
    // byte 15 comes back as 87 in byte 0. In the last case ff doubles to fe, and fe XOR 87 gives
    // 79.
    struct {
        const char *in, *out;
    } cases[] = {
        {"01000000000000000000000000000000", "02000000000000000000000000000000"},
        {"80000000000000000000000000000000", "00010000000000000000000000000000"},
        {"00000000000000800000000000000000", "00000000000000000100000000000000"},
        {"00000000000000000000000000000080", "87000000000000000000000000000000"},
        {"ff0000000000000000000000000000ff", "790100000000000000000000000000fe"},
    };
    for (auto &c : cases) {
        auto t = hex(c.in);
        aes_xts_mul_alpha(t.data());
        EXPECT_EQ(t, hex(c.out)) << c.in;
    }
}

// The processor's paths give the portable path's bytes, run for run, at
// lengths around their eight- and sixteen-block strides.
TEST(Aes, FastPathsPinnedToPortable)
{
    impl_guard g;
    auto key = xts_rand_bytes(32, 5);
    // Index 0 encrypts and index 1 decrypts, so the dec flag also picks the schedule.
    aes_key_sched ks[2];
    ASSERT_EQ(aes_setkey_enc256(&ks[0], key.data()), 0);
    ASSERT_EQ(aes_setkey_dec(&ks[1], &ks[0]), 0);
    std::vector<size_t> blocks = {1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 63, 64, 65, 100, 257};
    for (int impl : impls()) {
        if (impl == AES_IMPL_PORTABLE)
            continue;
        for (int dec = 0; dec < 2; dec++) {
            for (size_t n : blocks) {
                auto data = xts_rand_bytes(16 * n, (uint32_t)n);
                auto tw0 = xts_rand_bytes(16, (uint32_t)(n + 99));
                // Both paths start from copies of the same data and tweak, as the calls change
                // both in place.
                auto a = data, b = data, ta = tw0, tb = tw0;
                aes_impl_select(AES_IMPL_PORTABLE);
                aes_xts_blocks(&ks[dec], a.data(), n, ta.data(), dec);
                aes_impl_select(impl);
                aes_xts_blocks(&ks[dec], b.data(), n, tb.data(), dec);
                EXPECT_EQ(a, b) << aes_impl_name(impl) << " dec=" << dec << " n=" << n;
                // The tweak must be left ready for the next block, or a run split over several
                // calls would go wrong at the seam.
                EXPECT_EQ(ta, tb) << "tweak carried on: " << aes_impl_name(impl) << " n=" << n;
            }
            for (size_t units : {1u, 7u, 8u, 9u, 17u}) {
                auto data = xts_rand_bytes(512 * units, (uint32_t)units);
                auto a = data, b = data;
                // With 9 units the run starts at 0xfffffffffffffff9 and reaches number 0 after
                // seven of them, so the wrap falls inside one call.
                uint64_t first = 0xfffffffffffffff0ULL + units;  // unit numbers wrap
                aes_impl_select(AES_IMPL_PORTABLE);
                // The second schedule is for the tweak. XTS encrypts the tweak in both directions,
                // so it stays ks[0] when the data is decrypted.
                aes_xts_units(&ks[dec], &ks[0], a.data(), units, first, dec);
                aes_impl_select(impl);
                aes_xts_units(&ks[dec], &ks[0], b.data(), units, first, dec);
                EXPECT_EQ(a, b) << aes_impl_name(impl) << " dec=" << dec << " units=" << units;
            }
        }
    }
}

// Whole data units against mbed TLS, on every path.
TEST(Aes, UnitsMatchMbedTlsXts)
{
    impl_guard g;
    auto key = xts_rand_bytes(32, 77);
    aes_key_sched ks[2];
    ASSERT_EQ(aes_setkey_enc256(&ks[0], key.data()), 0);
    ASSERT_EQ(aes_setkey_dec(&ks[1], &ks[0]), 0);
    // Eleven units are one group of eight and three more.
    auto plain = xts_rand_bytes(512 * 11, 3);
    const uint64_t unit = 0x1234567890ULL;
    // The reference is given a byte offset, so the unit number is multiplied by the unit size of
    // 512.
    auto want = xts_ref(key.data(), (int64_t)(unit * 512), plain);
    for (int impl : impls()) {
        aes_impl_select(impl);
        auto buf = plain;
        aes_xts_units(&ks[0], &ks[0], buf.data(), 11, unit, 0);
        EXPECT_EQ(buf, want) << aes_impl_name(impl);
        // Decrypting the same buffer with the same unit number must bring the plain text back.
        aes_xts_units(&ks[1], &ks[0], buf.data(), 11, unit, 1);
        EXPECT_EQ(buf, plain) << aes_impl_name(impl);
    }
}
