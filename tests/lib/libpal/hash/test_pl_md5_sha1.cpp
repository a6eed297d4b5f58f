/*
 * Checks the MD5 and SHA-1 code three ways: against published digests, against the system's md5sum
 * and sha1sum, and against itself when a running hash is saved as text and resumed. The saved text
 * is a comma-separated list of hex fields: state words, two count words, then the 64 bytes of the
 * block buffer. The tests take a context through init, update and get_ctx, load the text into a
 * second context with set_ctx, and finish there. Bad texts must be refused with -1 and leave the
 * target context as it was. Comparing with the tools needs a writable /tmp and both programs on
 * the path.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "libpal/hash/pl_md5.h"
#include "libpal/hash/pl_sha1.h"

// Advances the state by one 64-byte block, while the function below takes n blocks in a row. The
// test that compares them has to loop over this one.
void pl_sha1_transform_portable(uint32_t st[5], const uint8_t blk[64]);
void pl_sha1_transform_best(uint32_t st[5], const uint8_t *blks, size_t n);

namespace {

std::string hex(const uint8_t *d, size_t n)
{
    std::string s;
    // Two digits and the terminating NUL; d[i] is unsigned, so "%02x" cannot print more than two
    // digits.
    char b[3];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(b, sizeof b, "%02x", d[i]);
        s += b;
    }
    return s;
}

std::string md5_hex(const std::string &s)
{
    uint8_t d[16];
    pl_md5(s.data(), s.size(), d);
    return hex(d, 16);
}

std::string sha1_hex(const std::string &s)
{
    uint8_t d[20];
    pl_sha1(s.data(), s.size(), d);
    return hex(d, 20);
}

std::string random_bytes(size_t n, unsigned seed)
{
    // The output of mt19937 is fixed by the C++ standard, so the same length and seed give the
    // same bytes on each run and a failure can be repeated.
    std::mt19937 g(seed);
    std::string s(n, 0);
    for (auto &c : s)
        c = char(g());
    return s;
}

// The first word of `tool`'s output for a file holding data.
std::string peer_digest(const char *tool, const std::string &data)
{
    // Must be a writable array: mkstemp replaces the X's in place, and the finished name is then
    // used for the command and for unlink.
    char path[] = "/tmp/vz_hash_XXXXXX";
    int fd = mkstemp(path);
    // An empty result stands for "no digest". The callers compare it with a hex string that is not
    // empty, so a failed setup shows up as a failed test.
    if (fd < 0)
        return "";
    if (write(fd, data.data(), data.size()) != ssize_t(data.size()))
        return "";
    close(fd);
    std::string cmd = std::string(tool) + " " + path;
    FILE *p = popen(cmd.c_str(), "r");
    char buf[256] = {0};
    if (p) {
        // With no output from the tool fgets returns null, and the buffer is cut to an empty
        // string.
        if (!fgets(buf, sizeof buf, p))
            buf[0] = 0;
        pclose(p);
    }
    unlink(path);
    std::string out(buf);
    // The tools print the digest, then spaces and the file name. If there is no space, find gives
    // npos and the whole text is returned.
    return out.substr(0, out.find(' '));
}

std::string fresh_buffer_fields()
{
    // Each field brings its own leading comma, so the result can be appended straight after the
    // count fields.
    std::string s;
    for (int i = 0; i < 64; i++)
        s += ",0";
    return s;
}

} // namespace

TEST(PlMd5Sha1, PublishedVectors)
{
    struct {
        const char *in, *md5, *sha1;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0", "c12252ceda8be8994d5fa0290a47231c1d16aae3"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "8215ef0796a20bcaaae116d3876c664a",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a", "50abf5706a150990a08b2c5ea40fa0e585554732"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(md5_hex(c.in), c.md5) << c.in;
        EXPECT_EQ(sha1_hex(c.in), c.sha1) << c.in;
    }
    // A million bytes are exactly 15625 blocks, so the padding ends up in a block of its own.
    EXPECT_EQ(sha1_hex(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

// Padding adds a 0x80 byte and an 8-byte length. With 55 bytes that makes 55 + 1 + 8 = 64 and fits
// one block; with 56 it spills into a second. 119 and 120 are the same edge one block later.
TEST(PlMd5Sha1, AgreeWithCoreutilsOverManyLengths)
{
    // Lengths around the block and padding boundaries, and a few large ones.
    std::vector<size_t> lens = {1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 65537, 1 << 20};
    for (size_t n : lens) {
        std::string d = random_bytes(n, unsigned(n));
        EXPECT_EQ(md5_hex(d), peer_digest("md5sum", d)) << n;
        EXPECT_EQ(sha1_hex(d), peer_digest("sha1sum", d)) << n;
    }
}

TEST(PlMd5Sha1, FastSha1TransformMatchesPortable)
{
    std::string d = random_bytes(64 * 50, 7);
    uint32_t a[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    uint32_t b[5];
    // Both runs must start from the same state, so b is copied before a is advanced.
    std::memcpy(b, a, sizeof a);
    for (int i = 0; i < 50; i++)
        pl_sha1_transform_portable(a, reinterpret_cast<const uint8_t *>(d.data()) + 64 * i);
    // All 50 blocks go in one call, so carrying the state from block to block is compared as well
    // as the rounds.
    pl_sha1_transform_best(b, reinterpret_cast<const uint8_t *>(d.data()), 50);
    EXPECT_EQ(0, std::memcmp(a, b, sizeof a));
}

TEST(PlMd5Sha1, FreshStateTexts)
{
    char t[4096];
    pl_md5_ctx m;
    pl_md5_init(&m);
    ASSERT_EQ(pl_md5_get_ctx(&m, t, sizeof t), 0);
    // Four state words, two count words and 64 buffer bytes make 70 fields. SHA-1 has a fifth
    // state word and so 71.
    EXPECT_EQ(std::string(t), "67452301,efcdab89,98badcfe,10325476,0,0" + fresh_buffer_fields());
    pl_sha1_ctx s;
    pl_sha1_init(&s);
    ASSERT_EQ(pl_sha1_get_ctx(&s, t, sizeof t), 0);
    EXPECT_EQ(std::string(t), "67452301,efcdab89,98badcfe,10325476,c3d2e1f0,0,0" + fresh_buffer_fields());
}

TEST(PlMd5Sha1, StateTextShowsCountAndPendingBytes)
{
    char t[PL_MD5_CTX_TEXT_MAX];
    pl_md5_ctx m;
    pl_md5_init(&m);
    pl_md5_update(&m, "abc", 3);
    ASSERT_EQ(pl_md5_get_ctx(&m, t, sizeof t), 0);
    // The count is in bits and in hex: 3 bytes are 24 bits, written 18, low word first. rfind with
    // position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(std::string(t).rfind("67452301,efcdab89,98badcfe,10325476,18,0,61,62,63,0,", 0), 0u) << t;
}

TEST(PlMd5Sha1, ResumeAtEverySplitPointGivesTheWholeDigest)
{
    std::string d = random_bytes(200, 3);
    std::string want_md5 = md5_hex(d), want_sha1 = sha1_hex(d);
    char t[4096];
    // Both ends are included: cut 0 resumes a fresh state, and cut 200 resumes with nothing left
    // to add.
    for (size_t cut = 0; cut <= d.size(); cut++) {
        pl_md5_ctx a, b;
        pl_md5_init(&a);
        pl_md5_update(&a, d.data(), cut);
        ASSERT_EQ(pl_md5_get_ctx(&a, t, sizeof t), 0);
        // The junk fill makes sure that a field set_ctx failed to write would spoil the digest
        // instead of passing as a lucky zero.
        std::memset(&b, 0xAA, sizeof b);
        ASSERT_EQ(pl_md5_set_ctx(&b, t), 0);
        pl_md5_update(&b, d.data() + cut, d.size() - cut);
        // Sized for SHA-1 and shared; MD5 fills the first 16 bytes.
        uint8_t dg[20];
        pl_md5_final(&b, dg);
        EXPECT_EQ(hex(dg, 16), want_md5) << cut;

        pl_sha1_ctx x, y;
        pl_sha1_init(&x);
        pl_sha1_update(&x, d.data(), cut);
        ASSERT_EQ(pl_sha1_get_ctx(&x, t, sizeof t), 0);
        std::memset(&y, 0x55, sizeof y);
        ASSERT_EQ(pl_sha1_set_ctx(&y, t), 0);
        pl_sha1_update(&y, d.data() + cut, d.size() - cut);
        pl_sha1_final(&y, dg);
        EXPECT_EQ(hex(dg, 20), want_sha1) << cut;
    }
}

TEST(PlMd5Sha1, WrongFieldCountsAreRejectedAndLeaveTheContext)
{
    char t[4096];
    pl_md5_ctx m;
    pl_md5_init(&m);
    pl_md5_get_ctx(&m, t, sizeof t);
    std::string good = t;
    std::string cases[] = {
        good.substr(0, good.rfind(',')), // 69 fields
        good + ",0",                      // 71
        good + ",",                       // trailing comma: an empty 71st field
        "",
    };
    for (auto &c : cases) {
        pl_md5_ctx z;
        // A known pattern lets the check below see whether a refused text wrote to the state.
        std::memset(&z, 0x11, sizeof z);
        EXPECT_EQ(pl_md5_set_ctx(&z, c.c_str()), -1) << c;
        EXPECT_EQ(z.state[0], 0x11111111u);
    }
    pl_sha1_ctx s;
    EXPECT_EQ(pl_sha1_set_ctx(&s, good.c_str()), -1); // 70 fields is MD5's, not SHA-1's
}

// A resume state from outside with a field that is no exact hex number
// must fail the load: read loosely it would resume into a wrong digest.
TEST(PlMd5Sha1, MalformedFieldsAreRejectedAndLeaveTheContext)
{
    // 100 bytes leave a state in mid-block: one block hashed, 36 bytes pending, and a bit count of
    // 800, which is 320 in hex.
    const std::string data = random_bytes(100, 7);
    char t[4096];
    pl_md5_ctx m;
    pl_md5_init(&m);
    pl_md5_update(&m, data.data(), 100);
    pl_md5_get_ctx(&m, t, sizeof t);
    const std::string md5_text = t;
    pl_sha1_ctx s;
    pl_sha1_init(&s);
    pl_sha1_update(&s, data.data(), 100);
    pl_sha1_get_ctx(&s, t, sizeof t);
    const std::string sha1_text = t;

    // field index (0-based) and its replacement
    struct {
        int field;
        const char *with;
    } cases[] = {{0, "123456789"}, {1, ""}, {4, "-1"}, {10, "zz"}, {10, "1ff"},
                 {11, " 1"}, {12, "0x1"}, {69, "1 "}, {3, "ffffffff0"}};
    // Steps over `field` commas to find where the field begins. The last field has no comma after
    // it, so e is npos and nothing is appended.
    auto replace = [](const std::string &text, int field, const char *with) {
        size_t b = 0;
        for (int i = 0; i < field; i++)
            b = text.find(',', b) + 1;
        size_t e = text.find(',', b);
        return text.substr(0, b) + with + (e == std::string::npos ? "" : text.substr(e));
    };
    for (const auto &c : cases) {
        std::string bad = replace(md5_text, c.field, c.with);
        pl_md5_ctx z;
        std::memset(&z, 0x11, sizeof z);
        EXPECT_EQ(pl_md5_set_ctx(&z, bad.c_str()), -1) << bad;
        EXPECT_EQ(z.state[0], 0x11111111u);
        // The first and the last field are both checked. With the fault in field 69, a loader that
        // stored values while still parsing would already have changed state[0].
        EXPECT_EQ(z.buffer[63], 0x11);

        // SHA-1 has one more state word in front, so adding 1 lands on the same kind of field:
        // count 4 becomes 5, buffer byte 10 becomes 11.
        bad = replace(sha1_text, c.field + 1, c.with);
        pl_sha1_ctx y;
        std::memset(&y, 0x22, sizeof y);
        EXPECT_EQ(pl_sha1_set_ctx(&y, bad.c_str()), -1) << bad;
        EXPECT_EQ(y.state[0], 0x22222222u);
        EXPECT_EQ(y.buffer[63], 0x22);
    }
    // upper-case digits and leading zeros are still the same numbers
    std::string upper = md5_text;
    for (char &ch : upper)
        ch = char(toupper(ch));
    // The same 800 bits as before, padded to the full eight digits a 32-bit word may have.
    upper = replace(upper, 4, "00000320");
    pl_md5_ctx z;
    ASSERT_EQ(pl_md5_set_ctx(&z, upper.c_str()), 0);
    uint8_t d1[16], d2[16];
    pl_md5_final(&z, d1);
    pl_md5(data.data(), 100, d2);
    EXPECT_EQ(hex(d1, 16), hex(d2, 16));
}

TEST(PlMd5Sha1, TooSmallTextBufferFailsWithoutStoppingTheProcess)
{
    // Exactly room for the first six fields of a fresh state, 39 characters and a NUL. A cut-off
    // text would look well formed, so the call must fail and leave an empty string.
    char t[40];
    pl_md5_ctx m;
    pl_md5_init(&m);
    EXPECT_EQ(pl_md5_get_ctx(&m, t, sizeof t), -1);
    EXPECT_STREQ(t, "");
}

TEST(PlMd5Sha1, TextAndFileForms)
{
    char out[33];
    // The string form maps empty text to empty text, not to the digest of no bytes. The file form
    // below does give that digest for an empty file.
    EXPECT_STREQ(pl_md5_str("", out), "");
    EXPECT_STREQ(pl_md5_str("abc", out), "900150983cd24fb0d6963f7d28e17f72");

    char path[] = "/tmp/vz_md5f_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(pl_md5_file_str(path, out), 0);
    EXPECT_STREQ(out, "d41d8cd98f00b204e9800998ecf8427e");
    // The odd 5 bytes keep the size off a block boundary, so the file reader must also handle a
    // short last piece.
    std::string d = random_bytes(3 * 1024 * 1024 + 5, 9);
    FILE *f = std::fopen(path, "wb");
    std::fwrite(d.data(), 1, d.size(), f);
    std::fclose(f);
    uint8_t dg[16];
    EXPECT_EQ(pl_md5_file(path, dg), 0);
    EXPECT_EQ(hex(dg, 16), peer_digest("md5sum", d));
    unlink(path);
    // Old content in the buffer shows that the failing call itself empties it.
    std::strcpy(out, "junk");
    EXPECT_EQ(pl_md5_file_str("/nonexistent/vz", out), -1);
    EXPECT_STREQ(out, "");
}
