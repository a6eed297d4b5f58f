/*
 * Tests the vzz image driver through the block layer, and in places by calling the driver's own
 * entry points. Images are written from generated data, block by block, then reopened and
 * compared, and one source image is assembled by hand to fix the file layout. That layout is a
 * 64-byte header followed by records, each a length word, the LZ4 data padded to four bytes, and
 * the length word again. The block length must be set before the first write, and BLOCK_SET_END
 * finishes an image.
 */
#include "libblock/bd_vzz.h"

#include <gtest/gtest.h>
#include <lz4hc.h>

#include <string>
#include <vector>

#include "bd_test_env.h"
#include "libpal/memory/mem_field.h"
#include "libpal/os/os_file.h"

namespace {

// Adds BD_O_PROBE, without which a plain path would open as an ordinary file. Returns null on
// failure, with the reason in the record.
bd_dev *open_vzz(const std::string &path, uint32_t flags, errp_rec *e)
{
    return bd_opens(path.c_str(), flags | BD_O_PROBE, e);
}

// Runs of 700 bytes alternate between a repeated 13-character text, which packs well, and
// generator output, which hardly packs. The same seed gives the same bytes, and the 32-bit state
// wraps by design.
std::vector<uint8_t> mixed(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    uint32_t s = seed;
    for (size_t i = 0; i < n; i++) {
        s = s * 1664525u + 1013904223u;
        v[i] = (i / 700) % 2 ? (uint8_t)(s >> 24) : (uint8_t)("offset block "[i % 13]);
    }
    return v;
}

// An image of data in blocks of bl, written through the block layer.
void write_image(const std::string &path, const std::vector<uint8_t> &d, uint32_t bl)
{
    // An ASSERT in this helper returns only from the helper, so a caller carries on after a
    // failure and meets it at its next open.
    errp_rec e = {};
    bdt_dev_closer o{open_vzz(path, OS_O_RDWR | OS_O_CREAT | OS_O_TRUNC, &e)};
    ASSERT_NE(o.d, nullptr) << errp_msg(&e);
    // The current settings are read first so that only the block length changes when they are set
    // again.
    bd_pack_info pi = {};
    ASSERT_EQ(0, bd_get_pack_info(o.d, &pi));
    pi.block_len = bl;
    ASSERT_EQ(0, bd_ioctl(o.d, BLOCK_SET_PACK_INFO, &pi, sizeof pi));
    std::vector<uint8_t> buf(d);
    // Each write is one whole block, except that the last may be short: 5000 bytes in blocks of
    // 4096 go as 4096 at offset 0 and 904 at 4096.
    for (size_t at = 0; at < d.size(); at += bl) {
        uint32_t n = (uint32_t)std::min<size_t>(bl, d.size() - at);
        ASSERT_EQ((int)n, bd_pwrite(o.d, buf.data() + at, n, (int64_t)at)) << bd_last_error(o.d);
    }
    ASSERT_EQ(0, bd_ioctl(o.d, BLOCK_SET_END, NULL, 0)) << bd_last_error(o.d);
}

}  // namespace

TEST(BdVzz, Probe)
{
    struct {
        const char *url;
        int taken;
    } cases[] = {
        {"/tmp/a.vzz", 1},          {"/tmp/A.VZZ", 1},          {"file:///tmp/a.vzz", 1},
        {"/tmp/a.vzz.x", 0},        {"/tmp/avzz", 0},           {"vzp://host/a.vzz", 0},
        {"dev://umem_disk?size=1M", 0}, {"/tmp/a.vzz?sector_size=512", 1},
    };
    for (auto c : cases)
        EXPECT_EQ(c.taken ? 0 : -1, bdrv_vzz_probe(c.url, OS_O_RDONLY, NULL)) << c.url;
}

// A plain path goes to the vzz driver only when the open asks for image
// formats.
TEST(BdVzz, PlainPathNeedsTheProbeFlag)
{
    std::string path = bdt_path("plain.vzz");
    write_image(path, mixed(5000, 1), 4096);
    errp_rec e = {};
    bdt_dev_closer a{bd_opens(path.c_str(), OS_O_RDONLY, &e)};
    ASSERT_NE(a.d, nullptr);
    EXPECT_EQ(BD_DRV_FILE, bd_dev_drv_type(a.d));
    bdt_dev_closer b{open_vzz(path, OS_O_RDONLY, &e)};
    ASSERT_NE(b.d, nullptr) << errp_msg(&e);
    EXPECT_EQ(BD_DRV_VZZ, bd_dev_drv_type(b.d));
    // This is the length of the unpacked data, not of the file on disk.
    EXPECT_EQ(5000, bd_size(b.d));
    bd_dev_info di;
    ASSERT_EQ(0, bd_info(b.d, &di));
    EXPECT_STREQ("vzz", di.drv_type);
    EXPECT_EQ((uint32_t)BLOCK_SIZE_FIXED, di.size_type) << "kind 5 when opened read-only";

    std::string junk = bdt_path("junk.vzz");
    bdt_write_pattern(junk, 4096);
    EXPECT_EQ(nullptr, open_vzz(junk, OS_O_RDONLY, &e));
    EXPECT_EQ(VERR_INVALID_MAGIC, e.code);
}

TEST(BdVzz, ControlCodes)
{
    std::string path = bdt_path("cc.vzz");
    errp_rec e = {};
    bdt_dev_closer o{open_vzz(path, OS_O_RDWR | OS_O_CREAT | OS_O_TRUNC, &e)};
    ASSERT_NE(o.d, nullptr) << errp_msg(&e);
    bd_pack_info pi = {};
    ASSERT_EQ(0, bd_get_pack_info(o.d, &pi));
    EXPECT_EQ(1u, pi.new_image);
    EXPECT_EQ(1u, pi.codec);
    EXPECT_EQ(512u, pi.sector_size);
    // A new image has no block length until one is set or data is written, and 0 stands for that.
    EXPECT_EQ(0u, pi.block_len);
    EXPECT_EQ(1, bd_get_pack_type(o.d));
    // 0x8000000 is 128 MiB, above what the driver accepts. The refusal leaves the image usable, as
    // the valid setting that follows shows.
    pi.block_len = 0x8000000;
    EXPECT_EQ(-1, bd_ioctl(o.d, BLOCK_SET_PACK_INFO, &pi, sizeof pi));
    pi.block_len = 1048576;
    pi.sector_size = 4096;
    EXPECT_EQ(0, bd_ioctl(o.d, BLOCK_SET_PACK_INFO, &pi, sizeof pi));
    EXPECT_EQ(4096, o.d->sector_size);
    std::vector<uint8_t> d = mixed(1048576 + 10, 2);
    ASSERT_EQ(1048576, bd_pwrite(o.d, d.data(), 1048576, 0));
    EXPECT_EQ(0, bd_sync(o.d));
    std::vector<uint8_t> img = bdt_read_file(path);
    ASSERT_GT(img.size(), 64u);
    uint32_t zl = mem_get_u32(MEM_LE, img.data(), 64);
    // The flushed file must hold the header and one record. With a packed length of 1001, for
    // example, the data is padded to 1004 and the file is 64 + 8 + 1004 = 1076 bytes.
    EXPECT_EQ(img.size(), 64 + 8 + ((zl + 3) & ~3u)) << "one record";
    EXPECT_EQ(4096u, mem_get_u32(MEM_LE, img.data(), 16));

    int64_t off = 2 * 1048576;
    EXPECT_EQ(-1, bd_ioctl(o.d, BLOCK_SET_OFFSET, &off, sizeof off)) << "beyond the data of a growing image";
    int64_t size = 4096;
    EXPECT_EQ(-1, bd_ioctl(o.d, BLOCK_SET_SIZE, &size, sizeof size));
    EXPECT_EQ(VERR_NOT_IMPLEMENTED, bd_last_errno(o.d));
    // A block shorter than the block length ends the image, so these 10 bytes are its last, and
    // the position reported below is 1048576 + 10.
    ASSERT_EQ(10, bd_pwrite(o.d, d.data() + 1048576, 10, 1048576));
    EXPECT_EQ(0, bd_sync(o.d)) << "an image that ended still flushes";
    struct bd_drv_info di = {};
    // Calls the driver directly, so the answer is the driver's own and not one the block layer
    // might supply.
    ASSERT_EQ(0, o.d->drv.ioctl(o.d, o.d->state, BLOCK_GET_DRV_INFO, &di, sizeof di));
    EXPECT_EQ(5u, di.kind);
    EXPECT_STREQ("bd_type=vzz", di.text);
    EXPECT_EQ(1048586u, di.pos);
    for (int cmd : {BLOCK_GET_OFFSET, BLOCK_GET_DEV_INFO, BLOCK_CHAIN_PREAD}) {
        uint8_t buf[512];
        EXPECT_EQ(-1, o.d->drv.ioctl(o.d, o.d->state, cmd, buf, sizeof buf)) << cmd;
        EXPECT_EQ(VERR_NOT_SUPPORTED, bd_last_errno(o.d));
    }
    // Size 0 is accepted, though 4096 was refused above. The next check passes if the layer
    // reports 0 or, failing that, if the driver does.
    size = 0;
    EXPECT_EQ(0, bd_ioctl(o.d, BLOCK_SET_SIZE, &size, sizeof size));
    EXPECT_EQ(0, bd_size(o.d) == 0 ? 0 : o.d->drv.size(o.d, o.d->state));
}

// Packed transfer between two images: the blocks go across as stored, so
// the target's records are the source's bytes, packed harder than this
// system packs (a block unpacked and packed again would differ).
TEST(BdVzz, PackedTransferBetweenImages)
{
    const uint32_t bl = 16384;
    // Seven full blocks and one of 99 bytes make 114787 bytes in eight records, so the transfer
    // also covers a short last block.
    std::vector<uint8_t> d = mixed(7 * bl + 99, 3);
    std::vector<uint8_t> img(64, 0);
    memcpy(img.data(), "VZZ1", 4);
    mem_set_u32(MEM_LE, img.data(), 8, 1);
    mem_set_u32(MEM_LE, img.data(), 12, bl);
    mem_set_u32(MEM_LE, img.data(), 16, 512);
    mem_set_u64(MEM_LE, img.data(), 24, d.size());
    mem_set_u32(MEM_LE, img.data(), 32, 0x8000000);
    for (size_t at = 0; at < d.size(); at += bl) {
        int n = (int)std::min<size_t>(bl, d.size() - at);
        std::vector<uint8_t> z((size_t)LZ4_compressBound(n));
        int zl = LZ4_compress_HC((const char *)d.data() + at, (char *)z.data(), n, (int)z.size(), 12);
        ASSERT_GT(zl, 0);
        uint8_t w[4];
        mem_set_u32(MEM_LE, w, 0, (uint32_t)zl);
        img.insert(img.end(), w, w + 4);
        img.insert(img.end(), z.begin(), z.begin() + zl);
        // The header and all earlier records are multiples of four, so rounding the whole length
        // pads just this record. The closing length word goes after the padding.
        img.resize((img.size() + 3) & ~(size_t)3);
        img.insert(img.end(), w, w + 4);
    }
    std::string src = bdt_path("src.vzz"), dst = bdt_path("dst.vzz"), raw = bdt_path("dst.raw");
    std::ofstream(src, std::ios::binary).write((const char *)img.data(), (std::streamsize)img.size());

    errp_rec e = {};
    bdt_dev_closer in{open_vzz(src, OS_O_RDONLY | BD_O_INPUT, &e)};
    bdt_dev_closer out{open_vzz(dst, OS_O_RDWR | OS_O_CREAT | OS_O_TRUNC, &e)};
    ASSERT_NE(in.d, nullptr);
    ASSERT_NE(out.d, nullptr);
    // None of these starting values is 16384, so the block length checked below can only have come
    // from the source image.
    bd_pack_mode pm = {0, 512, 65536};
    ASSERT_EQ(0, bd_set_best_pack_mode(in.d, out.d, &pm));
    EXPECT_EQ(1u, pm.on);
    EXPECT_EQ(bl, pm.block_len) << "the source's block length";
    // A packed block can be longer than its data: LZ4's bound for 16384 bytes is 16464. The buffer
    // therefore needs more than one block length.
    std::vector<uint8_t> buf(2 * bl);
    for (int64_t off = 0;;) {
        int32_t zl = 0;
        // The return value n counts unpacked bytes and zl the packed ones. The offset moves by n,
        // since positions refer to the unpacked data, and the last round carries 99 bytes before a
        // 0 ends the loop.
        int n = bd_preadz(in.d, buf.data(), pm.block_len, &zl, off);
        if (n == 0)
            break;
        ASSERT_GT(n, 0) << bd_last_error(in.d);
        ASSERT_GT(zl, 0);
        ASSERT_EQ(n, bd_pwritez(out.d, buf.data(), (uint32_t)n, zl, off)) << bd_last_error(out.d);
        off += n;
    }
    ASSERT_EQ(0, bd_ioctl(out.d, BLOCK_SET_END, NULL, 0));
    bd_close(out.d);
    // The device was closed by hand so that the file is complete before it is read, and clearing
    // the pointer keeps the closer from closing it twice.
    out.d = nullptr;
    std::vector<uint8_t> got = bdt_read_file(dst);
    ASSERT_GE(got.size(), img.size());
    // The comparison starts after the 64-byte header, whose fields may differ between the two
    // images.
    EXPECT_EQ(0, memcmp(got.data() + 64, img.data() + 64, img.size() - 64)) << "records byte for byte";

    // Into an existing image of another block length the records cannot go.
    write_image(raw + ".vzz", mixed(bl, 4), bl / 2);
    bdt_dev_closer other{open_vzz(raw + ".vzz", OS_O_RDWR, &e)};
    ASSERT_NE(other.d, nullptr);
    // An unsuitable target is not an error: the call returns 0 and turns the mode off. Here pm
    // still has the mode on from the first pair, so the call must clear it.
    ASSERT_EQ(0, bd_set_best_pack_mode(in.d, other.d, &pm));
    EXPECT_EQ(0u, pm.on);
    // And not into a plain file.
    bdt_dev_closer file{bd_opens(raw.c_str(), OS_O_RDWR | OS_O_CREAT, &e)};
    ASSERT_NE(file.d, nullptr);
    pm = {0, 512, 65536};
    ASSERT_EQ(0, bd_set_best_pack_mode(in.d, file.d, &pm));
    EXPECT_EQ(0u, pm.on);
    // Read unpacked through the layer, the source gives the data back.
    bd_clear_pack_mode(in.d, file.d);
    std::vector<uint8_t> all(d.size());
    // One read crosses all eight blocks, including the short last one, and must return the 114787
    // original bytes.
    EXPECT_EQ((int)d.size(), bd_pread(in.d, all.data(), (uint32_t)all.size(), 0));
    EXPECT_EQ(d, all);
}
