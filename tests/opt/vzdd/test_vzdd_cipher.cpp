// End to end with the built tool: devices opened with "alg" and "key" are
// written enciphered and read back clear; every 512-byte unit of what lands
// on disk is checked against mbed TLS's XTS (the one key given twice), and
// the key never reaches the console.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../lib/libcrypt/xts_ref.h"

#include "vzdd_run.h"

namespace {

using vzrun::kBin;
using vzrun::read_file;
using vzrun::sh;

const std::string kKeyHex = "3c1d5e7f90a2b4c6d8e0f1a3b5c7d9eb0d2f4163859a7bcde0f1234567890abc";

std::vector<uint8_t> read_bytes(const std::string &path)
{
    std::string s = read_file(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

void write_bytes(const std::string &path, const std::vector<uint8_t> &v)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc).write((const char *)v.data(), (std::streamsize)v.size());
}

std::vector<uint8_t> key_bytes()
{
    std::vector<uint8_t> k;
    for (size_t i = 0; i < kKeyHex.size(); i += 2)
        k.push_back((uint8_t)std::stoi(kKeyHex.substr(i, 2), nullptr, 16));
    return k;
}

class VzddCipher : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vzdd_cipher_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { sh("rm -rf '" + dir + "'"); }
    std::string p(const std::string &name) const { return dir + "/" + name; }
    std::string enc(const std::string &name, const std::string &more = "") const
    {
        return "'" + name + "?alg=aes&key=" + kKeyHex + more + "'";
    }
    // Runs vzdd; the key must appear in none of its output.
    int vzdd(const std::string &words)
    {
        int st = sh("cd '" + dir + "' && '" + kBin + "' " + words + " >'" + p("stdout") + "' 2>'" + p("stderr") + "'");
        std::string all = read_file(p("stdout")) + read_file(p("stderr"));
        EXPECT_EQ(all.find(kKeyHex), std::string::npos) << words;
        EXPECT_EQ(all.find(kKeyHex.substr(0, 16)), std::string::npos) << words;
        return st;
    }
    std::string dir;
};

}  // namespace

// At several block sizes, skips and seeks, into a whole image and into a
// window of one: the image holds the independent XTS of the data at the
// absolute offsets it was written to, and reading it back through the
// cipher gives the data again.
TEST_F(VzddCipher, RoundTripAtAnyBlockSizeAndOffset)
{
    const auto key = key_bytes();
    const auto src = xts_rand_bytes(2 << 20, 17);
    write_bytes(p("src"), src);
    struct {
        int bs, skip, seek;
        const char *window;  // sector_off of the image, in sectors
    } cases[] = {
        {512, 0, 0, nullptr}, {4096, 3, 5, nullptr}, {65536, 1, 2, nullptr},
        {1 << 20, 1, 3, nullptr}, {3 << 20, 0, 1, nullptr}, {65536, 2, 1, "24"},
    };
    for (auto &c : cases) {
        std::string img = p("img");
        unlink(img.c_str());
        std::string win = c.window ? std::string("&sector_off=") + c.window : "";
        int64_t wbytes = c.window ? 512LL * atoi(c.window) : 0;
        if (c.window)  // the window lies inside what the image holds
            write_bytes(img, std::vector<uint8_t>((size_t)wbytes + 4096, 0));
        std::string what = "bs=" + std::to_string(c.bs) + " skip=" + std::to_string(c.skip) +
                           " seek=" + std::to_string(c.seek) + win;
        ASSERT_EQ(vzdd("if=src of=" + enc("img", win) + " bs=" + std::to_string(c.bs) + " skip=" +
                       std::to_string(c.skip) + " seek=" + std::to_string(c.seek)),
                  0)
            << what << "\n"
            << read_file(p("stderr"));
        const int64_t from = (int64_t)c.skip * c.bs, at = wbytes + (int64_t)c.seek * c.bs;
        std::vector<uint8_t> plain(src.begin() + from, src.end());
        auto disk = read_bytes(img);
        ASSERT_EQ((int64_t)disk.size(), at + (int64_t)plain.size()) << what;
        std::vector<uint8_t> on_disk(disk.begin() + at, disk.end());
        EXPECT_EQ(on_disk, xts_ref(key.data(), at, plain)) << what;
        ASSERT_EQ(vzdd("if=" + enc("img", win) + " of=back bs=65536 iflag=skip_bytes skip=" +
                       std::to_string((int64_t)c.seek * c.bs)),
                  0)
            << what << "\n"
            << read_file(p("stderr"));
        EXPECT_EQ(read_bytes(p("back")), plain) << what;
    }
}

// What cannot be enciphered is refused, and nothing is written in the clear.
TEST_F(VzddCipher, RefusalsWriteNothing)
{
    write_bytes(p("src"), xts_rand_bytes(1 << 16, 3));
    const std::string bad[] = {
        "'img?alg=aes&key=zz'",
        "'img?alg=aes'",
        "'img?alg=aes&key=" + std::string(64, '0') + "'",
        "'img?alg=AES&key=" + kKeyHex + "'",
        "'img?alg=des&key=" + kKeyHex + "'",
    };
    for (auto &o : bad) {
        EXPECT_NE(vzdd("if=src of=" + o), 0) << o;
        EXPECT_NE(access(p("img").c_str(), F_OK), 0) << "no output file for " << o;
    }
    // A length the cipher cannot take ends the copy as a failure; the whole
    // sectors before it are enciphered, the tail is never written.
    write_bytes(p("odd"), xts_rand_bytes(1000, 4));
    EXPECT_NE(vzdd("if=odd of=" + enc("img")), 0);
    auto disk = read_bytes(p("img"));
    auto plain = read_bytes(p("odd"));
    EXPECT_LE(disk.size(), 512u);
    if (disk.size() == 512) {
        std::vector<uint8_t> head(plain.begin(), plain.begin() + 512);
        EXPECT_EQ(disk, xts_ref(key_bytes().data(), 0, head));
    }
}

// A standard 512-bit XTS key (128 hex digits) is refused, with the line that
// tells the tool takes one 256-bit key for both halves; a key shorter than
// 64 hex digits enciphers with zeros after it, and the run warns of that.
TEST_F(VzddCipher, KeyLengthRefusedOrWarned)
{
    const auto src = xts_rand_bytes(1 << 16, 9);
    write_bytes(p("src"), src);
    const std::string xts512 = kKeyHex + "0123456789abcdeffedcba98765432100123456789abcdeffedcba9876543210";
    for (const std::string &k : {xts512, kKeyHex + "00"}) {
        EXPECT_NE(vzdd("if=src 'of=img?alg=aes&key=" + k + "'"), 0) << k.size();
        EXPECT_NE(access(p("img").c_str(), F_OK), 0) << "no output file for " << k.size() << " digits";
        EXPECT_NE(read_file(p("stderr")).find("one 256-bit key (64 hex digits) for both XTS halves"),
                  std::string::npos)
            << read_file(p("stderr"));
    }
    ASSERT_EQ(vzdd("if=src of=" + enc("img")), 0) << read_file(p("stderr"));
    EXPECT_EQ(read_file(p("stderr")).find("warning"), std::string::npos) << read_file(p("stderr"));

    const std::string half = kKeyHex.substr(0, 40);
    std::vector<uint8_t> padded = key_bytes();
    std::fill(padded.begin() + 20, padded.end(), 0);
    const std::string warn = "fewer than 64 hex digits; the rest of its 256-bit key is zeros";
    ASSERT_EQ(vzdd("if=src 'of=short?alg=aes&key=" + half + "'"), 0) << read_file(p("stderr"));
    EXPECT_NE(read_file(p("stderr")).find(warn), std::string::npos) << read_file(p("stderr"));
    EXPECT_EQ(read_bytes(p("short")), xts_ref(padded.data(), 0, src));
    ASSERT_EQ(vzdd("'if=short?alg=aes&key=" + half + "' of=back"), 0) << read_file(p("stderr"));
    EXPECT_NE(read_file(p("stderr")).find(warn), std::string::npos);
    EXPECT_EQ(read_bytes(p("back")), src);
}
