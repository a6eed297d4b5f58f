#include "libcrypt/crypt_bs2.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "libpal/comm/verr.h"
#include "libpal/string/str_vector.h"
#include "xts_ref.h"

namespace {

struct ctx_closer {
    void operator()(cipher_bs_ctx *c) const { cipher_bs_close(c); }
};
using ctx_ptr = std::unique_ptr<cipher_bs_ctx, ctx_closer>;

ctx_ptr open_keyed(const std::vector<uint8_t> &key)
{
    ctx_ptr c(cipher_bs_open("aes"));
    EXPECT_NE(c, nullptr);
    if (c) {
        EXPECT_EQ(cipher_setkey(c.get(), key.data()), 0);
    }
    return c;
}

std::vector<uint8_t> enc(cipher_bs_ctx *c, int64_t off, std::vector<uint8_t> v)
{
    EXPECT_EQ(cipher_bs_encrypt(c, off, v.data(), (uint32_t)v.size()), 0);
    return v;
}

std::string hexs(const uint8_t *p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// AES-256-ECB of whole blocks by the openssl command line.
std::vector<uint8_t> openssl_ecb(const std::vector<uint8_t> &key, const std::vector<uint8_t> &in)
{
    char tmpl[] = "/tmp/vz_xts_ecb_XXXXXX";
    int fd = mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, in.data(), in.size()), (ssize_t)in.size());
    close(fd);
    std::string cmd = "openssl enc -aes-256-ecb -nopad -K " + hexs(key.data(), key.size()) + " -in " + tmpl;
    FILE *p = popen(cmd.c_str(), "r");
    std::vector<uint8_t> out(in.size());
    size_t got = p ? fread(out.data(), 1, out.size(), p) : 0;
    if (p)
        pclose(p);
    unlink(tmpl);
    EXPECT_EQ(got, in.size());
    return out;
}

}  // namespace

TEST(CipherBs, NamesAndOpen)
{
    for (const char *bad : {"AES", "Aes", "aes256", "", "des"})
        EXPECT_EQ(cipher_bs_open(bad), nullptr) << bad;
    EXPECT_EQ(cipher_bs_open(nullptr), nullptr);
    ctx_ptr c(cipher_bs_open("aes"));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->type, CIPHER_TYPE_AES);
    EXPECT_GE(c->thread_count, 1);
    EXPECT_EQ(thread_pool_size(c->pool), c->thread_count);
    str_vector *v = cipher_bs_names();
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(v->count, 1);
    EXPECT_STREQ(v->items[0], "aes");
    str_vector_free(v);
}

// No call may hand data back unchanged for want of a key.
TEST(CipherBs, NothingRunsBeforeTheKey)
{
    ctx_ptr c(cipher_bs_open("aes"));
    ASSERT_NE(c, nullptr);
    for (uint32_t len : {512u, 65536u, 65536u * 4}) {
        auto plain = xts_rand_bytes(len, len);
        auto buf = plain;
        EXPECT_EQ(cipher_bs_encrypt(c.get(), 0, buf.data(), len), -1) << len;
        EXPECT_EQ(cipher_bs_decrypt(c.get(), 0, buf.data(), len), -1) << len;
        EXPECT_EQ(buf, plain);
    }
    auto key = xts_rand_bytes(32, 1);
    EXPECT_EQ(cipher_setkey(c.get(), nullptr), -1);
    c->type = 2;
    EXPECT_EQ(cipher_setkey(c.get(), key.data()), -1);
    c->type = CIPHER_TYPE_AES;
    ASSERT_EQ(cipher_setkey(c.get(), key.data()), 0);
    std::vector<uint8_t> b(512);
    EXPECT_EQ(cipher_bs_encrypt(c.get(), -512, b.data(), 512), -1);
    EXPECT_EQ(cipher_bs_encrypt(c.get(), INT64_MAX - 511, b.data(), 512), -1) << "the end would pass 2^63";
    EXPECT_EQ(cipher_bs_encrypt(c.get(), 0, b.data(), 512), 0);
}

// Every 512-byte unit against mbed TLS's XTS with the key given twice: at
// aligned and unaligned offsets, below and above the pool's 64 KiB, with
// 15- and 17-byte tails (left clear past the last whole block).
TEST(CipherBs, CiphertextMatchesIndependentXts)
{
    auto key = xts_rand_bytes(32, 42);
    auto c = open_keyed(key);
    ASSERT_NE(c, nullptr);
    const int64_t offs[] = {0, 512, 1536, 1000, 0x100000000LL, 0x100000000LL + 100, 0x7fffffffff000000LL};
    const uint32_t lens[] = {16,    20,    512,   520,           528,          4096 + 15,  4096 + 17,
                             65536, 65537, 65536 + 15, (1 << 20) + 17, 3 << 20, (3 << 20) + 512 * 7 + 15};
    for (int64_t off : offs) {
        for (uint32_t len : lens) {
            auto plain = xts_rand_bytes(len, (uint32_t)(len ^ off));
            auto want = xts_ref(key.data(), off, plain);
            auto got = enc(c.get(), off, plain);
            ASSERT_EQ(got, want) << "off=" << off << " len=" << len;
            size_t tail = len % 512 % 16;
            EXPECT_TRUE(std::equal(got.end() - (long)tail, got.end(), plain.end() - (long)tail))
                << "a tail below 16 bytes stays clear: len=" << len;
            EXPECT_EQ(cipher_bs_decrypt(c.get(), off, got.data(), len), 0);
            EXPECT_EQ(got, plain) << "off=" << off << " len=" << len;
        }
    }
}

// A second peer for the construction: the tweak built by hand and every
// block enciphered by openssl's AES-256-ECB.
TEST(CipherBs, OneUnitByHandWithOpensslEcb)
{
    auto key = xts_rand_bytes(32, 8);
    auto c = open_keyed(key);
    ASSERT_NE(c, nullptr);
    const int64_t off = 0x100000000LL + 1536;  // unit 0x800003
    std::vector<uint8_t> tin(16, 0);
    tin[0] = 0x03;
    tin[2] = 0x80;
    auto t = openssl_ecb(key, tin);
    auto plain = xts_rand_bytes(512, 9);
    std::vector<uint8_t> tweaks(512), x(512);
    for (int j = 0; j < 32; j++) {
        memcpy(&tweaks[16 * j], t.data(), 16);
        for (int i = 0; i < 16; i++)
            x[16 * j + i] = plain[16 * j + i] ^ t[i];
        aes_xts_mul_alpha(t.data());
    }
    auto y = openssl_ecb(key, x);
    for (int i = 0; i < 512; i++)
        y[i] ^= tweaks[i];
    EXPECT_EQ(enc(c.get(), off, plain), y);
}

// The split over the pool gives the bytes of one pass in the calling thread,
// whatever the number of parts.
TEST(CipherBs, PoolAndInlineGiveTheSameBytes)
{
    auto key = xts_rand_bytes(32, 3);
    auto c = open_keyed(key);
    ASSERT_NE(c, nullptr);
    const int32_t all = c->thread_count;
    auto one_pass = [&](int64_t off, std::vector<uint8_t> v) {
        EXPECT_EQ(xts_encrypt_sectors(v.data(), v.size(), (uint64_t)off / 512, 0, c->ks, c->ks, c->type), 0);
        return v;
    };
    for (int32_t parts : {1, 2, 3, 4, 6, all}) {
        if (parts > all)
            continue;
        // Set before the first call, while no runner looks at it: fewer
        // parts than workers, the rest idle.
        auto cp = open_keyed(key);
        ASSERT_NE(cp, nullptr);
        cp->thread_count = parts;
        for (uint32_t len : {65536u, 65537u, 1u << 20, (1u << 20) + 300, (3u << 20) + 300}) {
            auto plain = xts_rand_bytes(len, len);
            EXPECT_EQ(enc(cp.get(), 4096, plain), one_pass(4096, plain)) << "len=" << len << " parts=" << parts;
        }
    }
    // A 1 MiB buffer equals its two halves enciphered apart.
    auto mib = xts_rand_bytes(1 << 20, 11);
    std::vector<uint8_t> lo(mib.begin(), mib.begin() + (1 << 19)), hi(mib.begin() + (1 << 19), mib.end());
    auto whole = enc(c.get(), 0, mib);
    auto a = enc(c.get(), 0, lo), b = enc(c.get(), 1 << 19, hi);
    a.insert(a.end(), b.begin(), b.end());
    EXPECT_EQ(whole, a);
}

TEST(CipherBs, UnitsBlocksAndTails)
{
    auto key = xts_rand_bytes(32, 4);
    auto c = open_keyed(key);
    ASSERT_NE(c, nullptr);
    // 528 bytes: the second unit's block is under that unit's own first
    // tweak, as if it started a buffer at 512.
    auto p = xts_rand_bytes(528, 1);
    auto whole = enc(c.get(), 0, p);
    auto second = enc(c.get(), 512, std::vector<uint8_t>(p.begin() + 512, p.end()));
    EXPECT_TRUE(std::equal(second.begin(), second.end(), whole.begin() + 512));
    // 520 and 20 bytes: the bytes past the last whole block stay.
    for (uint32_t len : {520u, 20u}) {
        auto q = xts_rand_bytes(len, len);
        auto e = enc(c.get(), 0, q);
        long tail = len % 16;
        EXPECT_TRUE(std::equal(e.end() - tail, e.end(), q.end() - tail));
        EXPECT_FALSE(std::equal(e.begin(), e.begin() + 16, q.begin()));
    }
    // 30 blocks from block 3: blocks 3-31 of unit 5, then block 0 of unit 6.
    auto r = xts_rand_bytes(30 * 16, 7);
    auto run = r;
    ASSERT_EQ(xts_encrypt_sectors(run.data(), run.size(), 5, 3, c->ks, c->ks, c->type), 0);
    std::vector<uint8_t> units(1024, 0);
    std::copy(r.begin(), r.end(), units.begin() + 3 * 16);
    auto ref = xts_ref(key.data(), 5 * 512, units);
    EXPECT_TRUE(std::equal(run.begin(), run.end(), ref.begin() + 3 * 16));
    ASSERT_EQ(xts_decrypt_sectors(run.data(), run.size(), 5, 3, c->ks, c->ks, c->type), 0);
    EXPECT_EQ(run, r);
    EXPECT_EQ(xts_encrypt_sectors(run.data(), run.size(), 5, 32, c->ks, c->ks, c->type), -1);
    // Another type leaves the data as it is.
    EXPECT_EQ(xts_encrypt_sectors(run.data(), run.size(), 5, 0, c->ks, c->ks, 7), 0);
    EXPECT_EQ(run, r);
    // Each block of a unit has its own tweak.
    auto z = enc(c.get(), 0, std::vector<uint8_t>(512, 0));
    for (int j = 1; j < 32; j++)
        EXPECT_FALSE(std::equal(z.begin(), z.begin() + 16, z.begin() + 16 * j)) << j;
    // Deciphering at another offset does not give the plain bytes back.
    auto plain = xts_rand_bytes(4096, 5);
    auto e = enc(c.get(), 8192, plain);
    auto wrong = e;
    ASSERT_EQ(cipher_bs_decrypt(c.get(), 8704, wrong.data(), 4096), 0);
    EXPECT_NE(wrong, plain);
}

TEST(CipherBs, KeyChangesAndOnlyThirtyTwoBytesCount)
{
    auto k1 = xts_rand_bytes(64, 1), k2 = k1;
    k2[40] ^= 1;  // past the 32 bytes used
    auto a = open_keyed(k1), b = open_keyed(k2);
    ASSERT_TRUE(a && b);
    auto p = xts_rand_bytes(4096, 2);
    EXPECT_EQ(enc(a.get(), 0, p), enc(b.get(), 0, p));
    k2[31] ^= 1;
    ASSERT_EQ(cipher_setkey(b.get(), k2.data()), 0);
    EXPECT_NE(enc(a.get(), 0, p), enc(b.get(), 0, p));
}

// A split call that runs out of time fails and leaves the process and the
// cipher working.
TEST(CipherBs, PoolTimeoutIsReportedNotFatal)
{
    auto key = xts_rand_bytes(32, 6);
    auto c = open_keyed(key);
    ASSERT_NE(c, nullptr);
    std::vector<uint8_t> big(64 << 20, 0x5a);
    int timeouts = 0;
    c->wait_ms = 0;
    for (int i = 0; i < 5 && timeouts == 0; i++)
        timeouts += cipher_bs_encrypt(c.get(), 0, big.data(), (uint32_t)big.size()) == VERR_TIMEOUT;
    EXPECT_GT(timeouts, 0);
    EXPECT_EQ(c->left.load(), 0) << "parts stopped before the call returned";
    c->wait_ms = CIPHER_WAIT_MS;
    auto p = xts_rand_bytes(1 << 20, 1);
    EXPECT_EQ(enc(c.get(), 0, p), xts_ref(key.data(), 0, p));
}

// Calls in quick succession and with pauses between them, so runners are
// caught serving, parking and asleep: each call's bytes are its own.
TEST(CipherBs, BackToBackCallsKeepTheirBytes)
{
    auto key = xts_rand_bytes(32, 12);
    auto c = open_keyed(key);
    ASSERT_NE(c, nullptr);
    uint32_t seed = 1;
    auto next = [&seed] {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        return seed;
    };
    // Calls right after each other (runners still serving the last one)
    // and after a pause (runners asleep on their bells).
    for (int32_t spin : {0, 200}) {
        for (int i = 0; i < 60; i++) {
            if (spin != 0)
                usleep((useconds_t)spin);
            uint32_t len = 65536 + next() % (2u << 20);
            int64_t off = (int64_t)(next() % 100000) * 512 + (i % 3 == 0 ? 77 : 0);
            auto plain = xts_rand_bytes(len, next());
            auto buf = plain;
            ASSERT_EQ(cipher_bs_encrypt(c.get(), off, buf.data(), len), 0);
            ASSERT_EQ(buf, xts_ref(key.data(), off, plain)) << "spin=" << spin << " call " << i;
            ASSERT_EQ(cipher_bs_decrypt(c.get(), off, buf.data(), len), 0);
            ASSERT_EQ(buf, plain) << "spin=" << spin << " call " << i;
        }
    }
}
