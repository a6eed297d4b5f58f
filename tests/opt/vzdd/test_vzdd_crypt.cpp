// Encryption of the data read (VZ_CRYPT_NAME, VZ_CRYPT_KEY, VZ_CRYPT_ENC)
// with the built tool: every block of the output equals mbed TLS's XTS of
// the block read (the key's first 32 bytes given twice, units numbered from
// the block's input offset), deciphering with the same key and offsets
// gives the input back, and every way to end up without a usable key is
// refused before anything is written, the key never shown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../lib/libcrypt/xts_ref.h"
#include "vzdd_run.h"

using namespace vzrun;

namespace {

const std::string kKey = "correct horse battery staple 0123456789";  // 39: the first 32 count

class VzddCrypt : public Dir {
protected:
    // The tool with the cipher's environment; the key text in none of its
    // output.
    int run(const std::string &words, const std::string &key, const std::string &more_env = "")
    {
        std::string env = "VZ_CRYPT_NAME=aes VZ_CRYPT_KEY='" + key + "' " + more_env;
        int st = vzdd(words, env);
        std::string all = out() + err();
        if (key.size() >= 8) {
            EXPECT_EQ(all.find(key.substr(0, 8)), std::string::npos) << words;
        }
        return st;
    }
    static std::vector<uint8_t> bytes(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }
    // What the copy must write: each block read at in_off, enciphered at it.
    static std::vector<uint8_t> expect(const std::string &key, const std::string &in, size_t bs, size_t skip_bytes)
    {
        uint8_t k[32] = {};
        memcpy(k, key.data(), std::min<size_t>(32, key.size()));
        std::vector<uint8_t> out;
        for (size_t at = skip_bytes; at < in.size(); at += bs) {
            std::vector<uint8_t> blk(in.begin() + (long)at, in.begin() + (long)std::min(in.size(), at + bs));
            auto e = xts_ref(k, (int64_t)at, blk);
            out.insert(out.end(), e.begin(), e.end());
        }
        return out;
    }
};

// Blocks inline and on the cipher's pool, aligned and not, with a tail of
// less than 16 bytes; then back with VZ_CRYPT_ENC=0.
TEST_F(VzddCrypt, EnciphersAsXtsAndDeciphersBack)
{
    std::string in = rand_bytes((2 << 20) + 1000 + 7, 31);
    write_file(p("A"), in);
    struct {
        size_t bs, skip;
        const char *key;
    } cases[] = {
        {65536, 0, nullptr}, {1 << 20, 0, nullptr}, {512, 0, nullptr}, {1000, 0, nullptr},
        {4096, 3, nullptr},  {65536, 0, "short"},   {3 << 20, 0, nullptr},
    };
    for (const auto &c : cases) {
        std::string key = c.key ? c.key : kKey;
        SCOPED_TRACE(std::to_string(c.bs) + " skip=" + std::to_string(c.skip) + " key=" + key);
        std::string words = "bs=" + std::to_string(c.bs) + " skip=" + std::to_string(c.skip);
        ASSERT_EQ(run("if=A of=B " + words, key), 0) << err();
        EXPECT_TRUE(bytes(read_file(p("B"))) == expect(key, in, c.bs, c.skip * c.bs));
        EXPECT_NE(err().find("VZ_CRYPT_NAME=aes\n"), std::string::npos) << err();
        // The same key and the same input offsets undo it.
        if (c.skip == 0) {
            ASSERT_EQ(run("if=B of=C " + words, key, "VZ_CRYPT_ENC=0"), 0) << err();
            EXPECT_TRUE(read_file(p("C")) == in);
            EXPECT_NE(err().find("VZ_CRYPT_ENC=0\n"), std::string::npos) << err();
        }
    }
    // Keys that agree in their first 32 characters are the same key.
    ASSERT_EQ(run("if=A of=B bs=64k", kKey.substr(0, 32) + "anything else"), 0);
    EXPECT_TRUE(bytes(read_file(p("B"))) == expect(kKey, in, 65536, 0));
    // status=md5 is the digest of what was written: the ciphertext.
    ASSERT_EQ(run("if=A of=B bs=64k status=md5", kKey), 0) << err();
    EXPECT_EQ(value_after(out(), "MD5"), first_word(sh_out("md5sum < '" + p("B") + "'")));
}

// Without a usable key nothing is written and the run ends with status 1:
// never a random key nobody knows, never an all-zero one, never the clear
// data that was meant to be enciphered.
TEST_F(VzddCrypt, RefusalsWriteNothing)
{
    write_file(p("A"), rand_bytes(100000, 32));
    struct {
        const char *env;
        const char *says;
    } cases[] = {
        {"VZ_CRYPT_NAME=aes", "VZ_CRYPT_KEY is not set"},
        {"VZ_CRYPT_NAME=aes VZ_CRYPT_KEY=", "VZ_CRYPT_KEY is empty"},
        {"VZ_CRYPT_NAME=aes VZ_CRYPT_KEY=$(head -c 4096 /dev/zero | tr '\\0' k)", "4096 characters or more"},
        {"VZ_CRYPT_NAME=AES VZ_CRYPT_KEY=abc", "cipher_bs_open [AES] failed"},
        {"VZ_CRYPT_NAME= VZ_CRYPT_KEY=abc", "VZ_CRYPT_NAME is empty"},
        {"VZ_CRYPT_KEY=abcdefghij", "VZ_CRYPT_NAME is not"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.env);
        sh("rm -f '" + p("B") + "'");
        EXPECT_EQ(vzdd("if=A of=B", c.env), 1);
        EXPECT_NE(err().find(c.says), std::string::npos) << err();
        EXPECT_NE(access(p("B").c_str(), F_OK), 0);
        EXPECT_EQ(err().find("abcdefghij"), std::string::npos);
        EXPECT_EQ(err().find("kkkkkkkk"), std::string::npos);
    }
    // A 4095-character key is a key.
    EXPECT_EQ(vzdd("if=A of=B", "VZ_CRYPT_NAME=aes VZ_CRYPT_KEY=$(head -c 4095 /dev/zero | tr '\\0' k)"), 0) << err();
}

// The key reaches no line, also with every debug line on the console.
TEST_F(VzddCrypt, KeyIsNeverShown)
{
    write_file(p("A"), rand_bytes(300000, 33));
    ASSERT_EQ(run("if=A of=B bs=64k level=verb", kKey, "VZ_SH_DBG=1"), 0) << err();
    ASSERT_EQ(run("if=A of=B bs=64k level=verb conv=resume", kKey, "VZ_SH_DBG=1"), 7);
    // Other modes take no part in the cipher and ignore it.
    ASSERT_EQ(run("if=A hash_mode=md5", kKey), 0);
    EXPECT_EQ(value_after(out(), "MD5"), first_word(sh_out("md5sum < '" + p("A") + "'")));
}

// A key text shorter than 32 characters is padded with zero bytes, and
// the console says so; a full-length key gets no warning.
TEST_F(VzddCrypt, ShortKeyTextsAreWarnedOf)
{
    write_file(p("A"), rand_bytes(4096, 33));
    ASSERT_EQ(run("if=A of=B", "short"), 0) << err();
    EXPECT_NE(err().find("VZ_CRYPT_KEY has 5 characters: the key is their bytes padded with zero bytes to 32"),
              std::string::npos)
        << err();
    EXPECT_EQ(err().find("short"), std::string::npos) << err();
    ASSERT_EQ(run("if=A of=B", kKey), 0) << err();
    EXPECT_EQ(err().find("padded"), std::string::npos) << err();
}

// An output written through the device cipher takes whole 512-byte units:
// a copy of known length that is not whole units is refused before it
// writes anything; one that is, passes.
TEST_F(VzddCrypt, DeviceCipherOutputOfAPartialUnitIsRefusedUpFront)
{
    const std::string k64(64, 'a');
    struct {
        size_t size;
        const char *words;
        int status;
    } cases[] = {
        {3000000, "", 1}, {1000, "", 1}, {1000, " bs=512 conv=sync", 0}, {1024, "", 0},
        {1536, " bs=512 count=1", 0}, {1536, " bs=1 seek=3", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + c.words);
        write_file(p("A"), rand_bytes(c.size, 34));
        write_file(p("B"), "PRECIOUS");
        int rc = vzdd("if=A 'of=B?alg=aes&key=" + k64 + "'" + c.words);
        EXPECT_EQ(rc, c.status) << err();
        if (c.status != 0) {
            EXPECT_TRUE(read_file(p("B")) == "PRECIOUS");
            EXPECT_NE(err().find("whole 512-byte units"), std::string::npos) << err();
        }
    }
}

}  // namespace
