/*
 * Checks the compression layer at two levels: codecs opened by id or name and called directly, and
 * a zcomp_ex record that holds a codec together with a reusable work buffer. A record has to be
 * opened before it packs or unpacks, and closing it releases both. Generated text and noise serve
 * as compressible and incompressible input. Guard bytes behind the destinations show whether a
 * codec writes past the capacity it was given, and one test reads a block made by the lz4 command
 * line tool.
 */
#include "libpack/pack_ex.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "libpal/memory/mem_field.h"

namespace {

std::vector<uint8_t> text_data(size_t n)
{
    static const char words[] = "sector block image rescue evidence offset table copy ";
    std::vector<uint8_t> v(n);
    // Steps through the 53 characters by 7 and shifts by one more every 61 bytes: i = 1 gives
    // index 7, i = 8 gives 56 % 53 = 3, and i = 61 gives 428 % 53 = 4. The data repeats enough to
    // compress well without being one short loop.
    for (size_t i = 0; i < n; i++)
        v[i] = (uint8_t)words[(i * 7 + i / 61) % (sizeof words - 1)];
    return v;
}

std::vector<uint8_t> noise(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    for (auto &b : v) {
        seed = seed * 1664525u + 1013904223u;
        // Takes the top byte because the low bits of such a generator repeat after very short
        // periods, which could give a compressor something to find.
        b = (uint8_t)(seed >> 24);
    }
    return v;
}

// Closes the record when the scope ends, also when an ASSERT leaves the test early. It works for a
// record whose open failed or that is already closed, since a second close returns 0.
struct rec_closer {
    zcomp_ex *r;
    ~rec_closer() { zcomp_close_ex(r); }
};

}  // namespace

// The bound is n + n / 255 + 16, so 4096 gives 4096 + 16 + 16 = 4128. Above LZ4's largest input,
// 0x7E000000, and below zero the result is 0, which a caller must treat as an error and not as a
// buffer size.
TEST(ZcompBound, LimitsOfTheLz4Bound)
{
    EXPECT_EQ(16, zcomp_bound(0));
    EXPECT_EQ(4128, zcomp_bound(4096));
    EXPECT_GT(zcomp_bound(0x7E000000), 0x7E000000);
    EXPECT_EQ(0, zcomp_bound(0x7E000001));
    EXPECT_EQ(0, zcomp_bound(-1));
}

TEST(ZcompOpen, NamesAndIds)
{
    // A name that is not empty wins over the id, and a successful open writes the matching id
    // back: "none" with id 1 ends with id 0. Names are compared with case. A failed open leaves
    // the id as it was and inst null.
    struct Case {
        const char *name;
        int32_t id;
        int result;
        int32_t id_after;
    } cases[] = {
        {"", 1, 0, 1},       {"", 0, 0, 0},        {"none", 1, 0, 0}, {"lz4", 0, 0, 1},
        {"LZ4", 1, -1, 1},   {"", 2, -1, 2},       {"", -1, -1, -1},  {"lz4x", 1, -1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("name=[") + c.name + "] id=" + std::to_string(c.id));
        zcomp_ex rec = {};
        rec_closer rc{&rec};
        snprintf(rec.name, sizeof rec.name, "%s", c.name);
        rec.id = c.id;
        EXPECT_EQ(c.result, zcomp_open_ex(&rec));
        EXPECT_EQ(c.id_after, rec.id);
        EXPECT_EQ(c.result == 0, rec.inst != nullptr);
    }
}

TEST(ZcompOpen, ReopenAndCloseRelease)
{
    zcomp_ex rec = {};
    rec.id = 1;
    ASSERT_EQ(0, zcomp_open_ex(&rec));
    ASSERT_NE(nullptr, zcomp_alloc_align_pagesize(&rec, 100000));
    snprintf(rec.name, sizeof rec.name, "none");
    ASSERT_EQ(0, zcomp_open_ex(&rec));
    EXPECT_EQ(0, rec.id);
    EXPECT_EQ(nullptr, rec.buf) << "reopen frees the old work buffer";
    EXPECT_EQ(0u, rec.buf_size);
    EXPECT_EQ(0, zcomp_close_ex(&rec));
    EXPECT_EQ(nullptr, rec.inst);
    EXPECT_EQ(0, zcomp_close_ex(&rec)) << "a closed record closes again";

    uint8_t src[8] = {1, 2, 3}, dst[64];
    EXPECT_EQ(-1, sdcomp_pack(&rec, src, sizeof src, dst, sizeof dst));
    EXPECT_EQ(-1, sdcomp_unpack(&rec, src, sizeof src, dst, sizeof dst)) << "a closed record never unpacks";
}

// Every codec stays inside the destination it is given, whatever the
// source claims; a fit gives an exact copy back.
TEST(ZcompCodec, BoundedByTheDestination)
{
    const auto text = text_data(65536);
    const auto rnd = noise(65536, 7);
    for (int32_t id : {ZCOMP_ID_NONE, ZCOMP_ID_LZ4}) {
        for (const auto *data : {&text, &rnd}) {
            SCOPED_TRACE("codec " + std::to_string(id));
            zcomp *z = zcomp_open_id(id);
            ASSERT_NE(nullptr, z);
            const int32_t n = (int32_t)data->size();
            // The 64 extra bytes are filled with a known value, and the codec is told only the
            // bound. For 65536 bytes that is 65809, so the byte at that index must keep its value.
            std::vector<uint8_t> packed((size_t)zcomp_bound(n) + 64, 0xA5);
            int32_t zl = zcomp_compress(z, data->data(), n, packed.data(), zcomp_bound(n));
            ASSERT_GT(zl, 0);
            EXPECT_EQ(0xA5, packed[(size_t)zcomp_bound(n)]) << "wrote past the capacity";

            // Too small a capacity: no fit, nothing written past it.
            std::vector<uint8_t> small(1024 + 16, 0x5A);
            // For compress, 0 means "does not fit" and is no error code, while decompress reports
            // a block that is too big with a negative value.
            EXPECT_EQ(0, zcomp_compress(z, data->data(), n, small.data(), 1024));
            for (size_t i = 1024; i < small.size(); i++)
                ASSERT_EQ(0x5A, small[i]) << "compress wrote past the capacity at " << i;

            std::vector<uint8_t> out((size_t)n + 16, 0x3C);
            EXPECT_EQ(n, zcomp_decompress(z, packed.data(), zl, out.data(), n));
            EXPECT_TRUE(std::equal(data->begin(), data->end(), out.begin()));
            for (size_t i = (size_t)n; i < out.size(); i++)
                ASSERT_EQ(0x3C, out[i]);

            // The block does not fit a smaller destination: refused, bounded.
            std::vector<uint8_t> half((size_t)n / 2 + 16, 0x3C);
            EXPECT_LT(zcomp_decompress(z, packed.data(), zl, half.data(), n / 2), 0);
            for (size_t i = (size_t)n / 2; i < half.size(); i++)
                ASSERT_EQ(0x3C, half[i]) << "decompress wrote past the capacity at " << i;
            zcomp_close(z);
        }
    }
}

TEST(ZcompCodec, NoneCopiesExactly)
{
    zcomp *z = zcomp_open_name("none");
    ASSERT_NE(nullptr, z);
    const auto data = noise(1000, 3);
    std::vector<uint8_t> a(1000), b(1000);
    EXPECT_EQ(1000, zcomp_compress(z, data.data(), 1000, a.data(), 1000));
    EXPECT_EQ(1000, zcomp_decompress(z, a.data(), 1000, b.data(), 1000));
    EXPECT_EQ(data, b);
    // Empty input also gives 0, the same value as a block that does not fit, so a caller has to
    // know the input length to tell the two apart.
    EXPECT_EQ(0, zcomp_compress(z, data.data(), 0, a.data(), 1000));
    zcomp_close(z);
}

TEST(ZcompCodec, Lz4RefusesMalformedBlocks)
{
    zcomp *z = zcomp_open_id(ZCOMP_ID_LZ4);
    ASSERT_NE(nullptr, z);
    const auto text = text_data(8192);
    std::vector<uint8_t> packed(9000);
    int32_t zl = zcomp_compress(z, text.data(), 8192, packed.data(), (int32_t)packed.size());
    ASSERT_GT(zl, 0);
    ASSERT_LT(zl, 8192) << "text compresses";
    std::vector<uint8_t> out(8192);
    EXPECT_LT(zcomp_decompress(z, packed.data(), zl - 5, out.data(), 8192), 0) << "cut block";
    // A match that reaches back before the start of the output.
    const uint8_t bad[] = {0x1F, 'a', 0xFF, 0x7F, 0x00};
    EXPECT_LT(zcomp_decompress(z, bad, sizeof bad, out.data(), 8192), 0);
    zcomp_close(z);
}

// Blocks the lz4 tool writes unpack here: the frame's data block is a plain
// LZ4 block.
TEST(ZcompCodec, UnpacksBlocksOfTheLz4Tool)
{
    if (system("command -v lz4 >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no lz4";
    char dir[] = "/tmp/vz_pack_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string in = std::string(dir) + "/in", out = in + ".lz4";
    const auto text = text_data(50000);
    std::ofstream(in, std::ios::binary).write((const char *)text.data(), (std::streamsize)text.size());
    // The options keep the frame simple: -B4 allows blocks of 64 KB, so the 50000 bytes fit into
    // one, and -BI makes blocks independent of each other.
    ASSERT_EQ(0, system(("lz4 -q -f --no-frame-crc -B4 -BI '" + in + "' '" + out + "'").c_str()));
    std::ifstream f(out, std::ios::binary);
    std::vector<uint8_t> frame((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    (void)!system((std::string("rm -rf '") + dir + "'").c_str());
    ASSERT_GT(frame.size(), 11u);
    ASSERT_EQ(0x184D2204u, mem_get_u32(MEM_LE, frame.data(), 0));
    // With no content size the head is 7 bytes long: magic 4, flags 1, block descriptor 1,
    // checksum 1. The block length is then at offset 7 and the data at 11. A content size would
    // move both by 8 bytes. The top bit of the length marks a block stored without compression,
    // which sdcomp_unpack could not read as LZ4.
    ASSERT_EQ(0u, frame[4] & 0x08u) << "no content size in the frame head";
    uint32_t blk = mem_get_u32(MEM_LE, frame.data(), 7);
    ASSERT_EQ(0u, blk & 0x80000000u) << "the block is compressed";
    ASSERT_LE(11u + blk, frame.size());
    zcomp_ex rec = {};
    rec_closer rc{&rec};
    snprintf(rec.name, sizeof rec.name, "lz4");
    ASSERT_EQ(0, zcomp_open_ex(&rec));
    std::vector<uint8_t> got(50000);
    EXPECT_EQ(50000, sdcomp_unpack(&rec, frame.data() + 11, (int32_t)blk, got.data(), 50000));
    EXPECT_EQ(text, got);
}

TEST(ZcompBuffer, AlignedAndReused)
{
    zcomp_ex rec = {};
    rec_closer rc{&rec};
    rec.id = 1;
    ASSERT_EQ(0, zcomp_open_ex(&rec));
    auto *a = static_cast<uint8_t *>(zcomp_alloc_align_pagesize(&rec, 10000));
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(0u, (uintptr_t)a % (uintptr_t)g_mem_page_size);
    a[0] = 9;
    EXPECT_EQ(a, zcomp_alloc_align_pagesize(&rec, 5000)) << "a big enough buffer is given again";
    EXPECT_EQ(0, a[0]) << "with its first byte cleared";
    EXPECT_EQ(10000u, rec.buf_size);
    // 20000 is more than the 10000 the record holds, so the buffer has to grow. The pointer a must
    // not be used from here on.
    auto *b = static_cast<uint8_t *>(zcomp_alloc_align_pagesize(&rec, 20000));
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(20000u, rec.buf_size);

    const auto text = text_data(4096);
    std::vector<uint8_t> packed(5000);
    int32_t zl = sdcomp_pack(&rec, text.data(), 4096, packed.data(), 5000);
    ASSERT_GT(zl, 0);
    void *out = nullptr;
    EXPECT_EQ(0, sdcomp_unpack_align(&rec, packed.data(), zl, &out, 4096));
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(0, memcmp(out, text.data(), 4096));
    // The length passed in is an exact expectation, not just a capacity: the block holds 4096
    // bytes, so both 4000 and 5000 fail.
    EXPECT_EQ(-1, sdcomp_unpack_align(&rec, packed.data(), zl, &out, 4000)) << "more than expected";
    EXPECT_EQ(-1, sdcomp_unpack_align(&rec, packed.data(), zl, &out, 5000)) << "less than expected";
}
