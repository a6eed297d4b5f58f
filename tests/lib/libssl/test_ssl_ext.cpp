// RSA with PKCS #1 v1.5 padding, checked against openssl pkeyutl, and the
// cipher-suite dump.
#include "libssl/ssl_ext.h"

#include <mbedtls/pk.h>

#include "libssl/ssl_compat.h"
#include "../libnet/net_test_env.h"

namespace {

// Owns the key context: the destructor frees it, so keys are handed on by reference. rsa() is of
// use only after an RSA key has been parsed into pk.
struct rsa_key {
    mbedtls_pk_context pk;
    rsa_key() { mbedtls_pk_init(&pk); }
    ~rsa_key() { mbedtls_pk_free(&pk); }
    mbedtls_rsa_context *rsa() { return mbedtls_pk_rsa(pk); }
};

// The private key, and its public half as a key of its own.
struct key_pair {
    rsa_key priv, pub;
    bool ok = false;
    // A constructor cannot return a result, so it leaves it in ok, which each test asserts first.
    // The steps are joined with && because each one needs the last: the public file is made from
    // the private key and then parsed. That file stays on disk for the openssl commands.
    key_pair()
    {
        const std::string key = nt::pki().rsa_key;
        std::string pubf = nt::path("rsa_pub.pem");
        ok = vz_pk_parse_keyfile(&priv.pk, key.c_str(), nullptr, rsa_default_rng, nullptr) == 0 &&
             nt::sh("openssl pkey -in '" + key + "' -pubout -out '" + pubf + "'") &&
             mbedtls_pk_parse_public_keyfile(&pub.pk, pubf.c_str()) == 0;
    }
};

// Makes a failed comparison print readable hex.
std::string hexdump(const std::vector<uint8_t> &v)
{
    return nt::hex(std::string(v.begin(), v.end()));
}

std::vector<uint8_t> file_bytes(const std::string &p)
{
    std::string s = nt::read_file(p);
    return std::vector<uint8_t>(s.begin(), s.end());
}

void put_file(const std::string &p, const std::vector<uint8_t> &v)
{
    nt::write_file(p, std::string(v.begin(), v.end()));
}

TEST(SslRsa, SizesAtTheLimit)
{
    key_pair k;
    ASSERT_TRUE(k.ok);
    // All sizes below rest on a modulus of 256 bytes. PKCS #1 v1.5 takes 11 of them: two leading
    // bytes, at least eight of padding and a separator. That leaves 256 - 11 = 245 for the
    // message, so 246 must fail.
    ASSERT_EQ(mbedtls_rsa_get_len(k.pub.rsa()), 256u);
    std::vector<uint8_t> out(256), in(246, 0x41);
    // olen goes in as the room in the output buffer and comes back as the length written, so it is
    // set again before each call.
    size_t olen = out.size();
    EXPECT_EQ(rsa_public_encrypt_pkcs1(k.pub.rsa(), out.data(), &olen, in.data(), 245), 0);
    EXPECT_EQ(olen, 256u);
    olen = out.size();
    EXPECT_EQ(rsa_public_encrypt_pkcs1(k.pub.rsa(), out.data(), &olen, in.data(), 246), -1);
    olen = out.size();
    EXPECT_EQ(rsa_private_encrypt_pkcs1(k.priv.rsa(), out.data(), &olen, in.data(), 245), 0);
    olen = out.size();
    EXPECT_EQ(rsa_private_encrypt_pkcs1(k.priv.rsa(), out.data(), &olen, in.data(), 246), -1);
    // The ten-byte message would fit easily; the refusal comes from the output, which is always as
    // long as the modulus.
    olen = 255; // less room than the modulus
    EXPECT_EQ(rsa_public_encrypt_pkcs1(k.pub.rsa(), out.data(), &olen, in.data(), 10), -1);
}

TEST(SslRsa, RoundTripsAndRandomPadding)
{
    key_pair k;
    ASSERT_TRUE(k.ok);
    // Covers the empty message and the longest one that fits, 245 bytes.
    for (size_t n : {0u, 1u, 100u, 245u}) {
        SCOPED_TRACE(n);
        auto m = nt::pattern(n, (uint32_t)n + 1);
        std::vector<uint8_t> c1(256), c2(256), back(256);
        size_t l1 = 256, l2 = 256, lb = 256;
        ASSERT_EQ(rsa_public_encrypt_pkcs1(k.pub.rsa(), c1.data(), &l1, m.data(), n), 0);
        ASSERT_EQ(rsa_public_encrypt_pkcs1(k.pub.rsa(), c2.data(), &l2, m.data(), n), 0);
        EXPECT_NE(c1, c2); // fresh padding every time
        ASSERT_EQ(rsa_private_decrypt_pkcs1(k.priv.rsa(), back.data(), &lb, c1.data(), l1), 0);
        EXPECT_EQ(lb, n);
        EXPECT_TRUE(std::equal(m.begin(), m.end(), back.begin()));

        size_t ls = 256;
        lb = 256;
        // The other direction: the private key encrypts and the public key recovers. c1 is used
        // again, and both lengths were set back to the full room first.
        ASSERT_EQ(rsa_private_encrypt_pkcs1(k.priv.rsa(), c1.data(), &ls, m.data(), n), 0);
        ASSERT_EQ(rsa_public_decrypt_pkcs1(k.pub.rsa(), back.data(), &lb, c1.data(), ls), 0);
        EXPECT_EQ(lb, n);
        EXPECT_TRUE(std::equal(m.begin(), m.end(), back.begin()));
    }
}

TEST(SslRsa, InteroperatesWithOpenssl)
{
    key_pair k;
    ASSERT_TRUE(k.ok);
    // The public file is written by the key_pair constructor, so k has to exist before the
    // commands below use it.
    const std::string key = nt::pki().rsa_key, pub = nt::path("rsa_pub.pem");
    auto m = nt::pattern(200, 77);
    put_file(nt::path("m.bin"), m);

    // ours encrypts, openssl decrypts
    std::vector<uint8_t> c(256);
    size_t cl = 256;
    ASSERT_EQ(rsa_public_encrypt_pkcs1(k.pub.rsa(), c.data(), &cl, m.data(), m.size()), 0);
    put_file(nt::path("c.bin"), c);
    ASSERT_TRUE(nt::sh("openssl pkeyutl -decrypt -inkey '" + key + "' -pkeyopt rsa_padding_mode:pkcs1 -in '" +
                       nt::path("c.bin") + "' -out '" + nt::path("m2.bin") + "'"));
    EXPECT_EQ(file_bytes(nt::path("m2.bin")), m);

    // openssl encrypts, ours decrypts
    ASSERT_TRUE(nt::sh("openssl pkeyutl -encrypt -pubin -inkey '" + pub + "' -pkeyopt rsa_padding_mode:pkcs1 -in '" +
                       nt::path("m.bin") + "' -out '" + nt::path("c2.bin") + "'"));
    auto c2 = file_bytes(nt::path("c2.bin"));
    std::vector<uint8_t> back(256);
    size_t bl = 256;
    ASSERT_EQ(rsa_private_decrypt_pkcs1(k.priv.rsa(), back.data(), &bl, c2.data(), c2.size()), 0);
    // Cuts the buffer to the length reported, as the vectors are compared whole.
    back.resize(bl);
    EXPECT_EQ(back, m);

    // the private-key form is openssl's raw PKCS #1 signature (no
    // DigestInfo); pkeyutl signs inputs of hash size only
    auto h = nt::pattern(36, 36);
    put_file(nt::path("h.bin"), h);
    std::vector<uint8_t> s(256);
    size_t sl = 256;
    ASSERT_EQ(rsa_private_encrypt_pkcs1(k.priv.rsa(), s.data(), &sl, h.data(), h.size()), 0);
    ASSERT_TRUE(nt::sh("openssl pkeyutl -sign -inkey '" + key + "' -pkeyopt rsa_padding_mode:pkcs1 -in '" +
                       nt::path("h.bin") + "' -out '" + nt::path("s.bin") + "'"));
    EXPECT_EQ(hexdump(file_bytes(nt::path("s.bin"))), hexdump(s)); // type 1 padding is deterministic
    put_file(nt::path("s2.bin"), s);
    // verifyrecover returns the signed bytes themselves, so the result can be compared with h
    // directly.
    ASSERT_TRUE(nt::sh("openssl pkeyutl -verifyrecover -pubin -inkey '" + pub + "' -pkeyopt rsa_padding_mode:pkcs1 -in '" +
                       nt::path("s2.bin") + "' -out '" + nt::path("h2.bin") + "'"));
    EXPECT_EQ(file_bytes(nt::path("h2.bin")), h);
}

// Raw blocks through the bare RSA operation, so the padding checks see
// exactly what the test built.
std::vector<uint8_t> raw_public(key_pair &k, const std::vector<uint8_t> &blk)
{
    // The block is taken as one number, which must lie below the modulus; this is why the test
    // blocks start with 0 or 1.
    std::vector<uint8_t> c(256);
    EXPECT_EQ(mbedtls_rsa_public(k.pub.rsa(), blk.data(), c.data()), 0);
    return c;
}

std::vector<uint8_t> raw_private(key_pair &k, const std::vector<uint8_t> &blk)
{
    std::vector<uint8_t> c(256);
    // The random generator is needed for blinding inside the library and does not change the
    // result.
    EXPECT_EQ(mbedtls_rsa_private(k.priv.rsa(), rsa_default_rng, nullptr, blk.data(), c.data()), 0);
    return c;
}

// Builds a 256-byte block: two leading bytes, padding, an optional zero separator, filler up to
// the data, then the data. A negative fill gives padding of 1 to 250 in turn, never zero, so it
// cannot be mistaken for the separator. With 8 padding bytes and 245 of data, 2 + 8 + 1 = 11 = 256
// - 245, and the data follows the separator at once.
std::vector<uint8_t> block(int b0, int type, size_t pad, int fill, bool sep, size_t data)
{
    std::vector<uint8_t> v = {(uint8_t)b0, (uint8_t)type};
    for (size_t i = 0; i < pad; i++)
        v.push_back(fill < 0 ? (uint8_t)(1 + i % 250) : (uint8_t)fill);
    if (sep)
        v.push_back(0);
    while (v.size() < 256 - data)
        v.push_back(fill < 0 ? 0x77 : (uint8_t)fill);
    while (v.size() < 256)
        v.push_back(0x42);
    return v;
}

TEST(SslRsa, BadPaddingIsRefused)
{
    key_pair k;
    ASSERT_TRUE(k.ok);
    // Each refused row breaks one rule of the accepted first row. With seven padding bytes the
    // data grows to 246, so that the block keeps its 256 bytes and only the padding is too short.
    struct {
        const char *name;
        std::vector<uint8_t> blk;
        bool ok;
    } type2[] = {
        {"eight padding bytes", block(0, 2, 8, -1, true, 245), true},
        {"seven padding bytes", block(0, 2, 7, -1, true, 246), false},
        {"no separator", block(0, 2, 254, -1, false, 0), false},
        {"wrong type", block(0, 1, 8, 0xff, true, 245), false},
        {"wrong first byte", block(1, 2, 8, -1, true, 245), false},
    };
    for (const auto &c : type2) {
        SCOPED_TRACE(c.name);
        auto ct = raw_public(k, c.blk);
        std::vector<uint8_t> out(256);
        size_t ol = 256;
        EXPECT_EQ(rsa_private_decrypt_pkcs1(k.priv.rsa(), out.data(), &ol, ct.data(), ct.size()) == 0, c.ok);
    }
    struct {
        const char *name;
        std::vector<uint8_t> blk;
        bool ok;
    } type1[] = {
        {"eight FF bytes", block(0, 1, 8, 0xff, true, 245), true},
        {"seven FF bytes", block(0, 1, 7, 0xff, true, 246), false},
        {"padding not FF", block(0, 1, 8, 0xfe, true, 245), false},
        {"no separator", block(0, 1, 254, 0xff, false, 0), false},
        {"wrong type", block(0, 2, 8, -1, true, 245), false},
    };
    // The keys change places here: type 1 blocks are made with the private key and checked with
    // the public one.
    for (const auto &c : type1) {
        SCOPED_TRACE(c.name);
        auto ct = raw_private(k, c.blk);
        std::vector<uint8_t> out(256);
        size_t ol = 256;
        EXPECT_EQ(rsa_public_decrypt_pkcs1(k.pub.rsa(), out.data(), &ol, ct.data(), ct.size()) == 0, c.ok);
    }
    // an input longer than the modulus, and too little room
    std::vector<uint8_t> big(257, 1), out(256);
    size_t ol = 256;
    EXPECT_EQ(rsa_private_decrypt_pkcs1(k.priv.rsa(), out.data(), &ol, big.data(), big.size()), -1);
    ol = 100;
    EXPECT_EQ(rsa_public_decrypt_pkcs1(k.pub.rsa(), out.data(), &ol, big.data(), 256), -1);
}

TEST(SslRsa, GeneratorFillsExactlyWhatIsAsked)
{
    // Only 6 of the 14 bytes are asked for; the 8 after them are guards and must keep their 0xee.
    std::vector<uint8_t> a(6 + 8, 0xee), b(6 + 8, 0xee);
    ASSERT_EQ(rsa_default_rng(nullptr, a.data(), 6), 0);
    ASSERT_EQ(rsa_default_rng(nullptr, b.data(), 6), 0);
    for (size_t i = 6; i < a.size(); i++)
        EXPECT_EQ(a[i], 0xee);
    // Two draws of 6 random bytes are equal by chance once in 2^48, so a match means the generator
    // repeats itself.
    EXPECT_NE(std::vector<uint8_t>(a.begin(), a.begin() + 6), std::vector<uint8_t>(b.begin(), b.begin() + 6));
    std::vector<uint8_t> big(100000);
    EXPECT_EQ(rsa_default_rng(nullptr, big.data(), big.size()), 0);
}

TEST(SslSuites, DumpLogsEverySuiteByName)
{
    std::string before = nt::log_snapshot();
    EXPECT_EQ(mbedtls_ssl_ciphersuite_dump(), 0);
    // Takes what was added to the log after the first snapshot, so that suite names logged by
    // earlier tests do not count. This relies on the log only growing in between.
    std::string added = nt::log_snapshot().substr(before.size());
    EXPECT_NE(added.find("[TLS-ECDHE-ECDSA-WITH-AES-256-GCM-SHA384]"), std::string::npos);
    EXPECT_EQ(added.find("RC4"), std::string::npos);
}

} // namespace
