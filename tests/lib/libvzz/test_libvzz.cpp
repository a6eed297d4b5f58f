/*
 * Exercises the VZZ block image library by writing images through it and by feeding it images laid
 * out by hand, then comparing both the data read back and the raw bytes on disk. An image is a
 * 64-byte head followed by one record per block, and a finished one may end with a table of record
 * positions. Until then the positions sit in a side file named with "_off" that starts with the
 * image's GUID. Block length is set before the first write, and vzz_woff_cache_write_to_file comes
 * before vzz_close to finish a copy; closing alone leaves the side file in place.
 */
#include "libvzz/libvzz.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "libvzz/vzz_inter.h"
#include "vzz_test_util.h"

namespace {

// "ABCDEFGHxyz" in blocks of 8: two LZ4 blocks, laid out by hand.
const uint8_t kLittle[] = {
    'V', 'Z', 'Z', '1', 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00,  //
    0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
    0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
    0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF,  //
    0x09, 0x00, 0x00, 0x00, 0x80, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 0x00, 0x00, 0x00,          //
    0x09, 0x00, 0x00, 0x00,                                                                          //
    0x04, 0x00, 0x00, 0x00, 0x30, 'x', 'y', 'z', 0x04, 0x00, 0x00, 0x00,
};
// The same image with each integer byte-swapped at its own width: the field at offset 4 is 16 bits
// wide (01 00 becomes 00 01), the data length at 24 is 64 bits. The GUID at 48 and the packed
// bytes are not integers and stay as they are. A 9-byte block takes 4 + 9 + 3 padding + 4 = 20
// bytes, its length word standing before and after the data.
const uint8_t kBig[] = {
    'V', 'Z', 'Z', '0', 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x08,  //
    0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0B,  //
    0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
    0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF,  //
    0x00, 0x00, 0x00, 0x09, 0x80, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 0x00, 0x00, 0x00,          //
    0x00, 0x00, 0x00, 0x09,                                                                          //
    0x00, 0x00, 0x00, 0x04, 0x30, 'x', 'y', 'z', 0x00, 0x00, 0x00, 0x04,
};

std::string s(const bytes &b) { return std::string(b.begin(), b.end()); }

using VzzFile = VzzDir;

// Writes data through the library in blocks of bl and ends the copy.
void vzt_make(const std::string &path, const bytes &d, uint32_t bl, int threads = -1, bool end = true)
{
    // The ASSERTs below return from this helper only, so a test that calls it goes on after a
    // failure here and meets it again in its own checks.
    errp_rec e = {};
    vzz_file *f = vzz_open(path.c_str(), OS_O_RDWR | OS_O_CREAT | OS_O_TRUNC, &e);
    ASSERT_NE(f, nullptr) << errp_msg(&e);
    ASSERT_EQ(0, vzz_set_block_len(f, bl));
    vzz_set_pack_threads(f, threads);
    // Offset -1 appends. Only the last piece may be shorter than bl, because a short block ends
    // the image: 2500 bytes with bl 1000 go out as 1000, 1000 and 500.
    for (size_t at = 0; at < d.size(); at += bl) {
        uint32_t n = (uint32_t)std::min<size_t>(bl, d.size() - at);
        ASSERT_EQ((int)n, vzz_pwrite(f, -1, d.data() + at, n)) << errp_msg(&e);
    }
    // Finishing writes the position table and removes the side file. It has to come before the
    // close, which does neither.
    if (end) {
        ASSERT_EQ(0, vzz_woff_cache_write_to_file(f)) << errp_msg(&e);
    }
    ASSERT_EQ(0, vzz_close(f)) << errp_msg(&e);
}

}  // namespace

// A file written on any host reads on every host: the magic alone names
// the byte order of every integer.
TEST_F(VzzFile, BothMagicsFromFixedBytes)
{
    for (const auto &img : {bytes(kLittle, kLittle + sizeof kLittle), bytes(kBig, kBig + sizeof kBig)}) {
        SCOPED_TRACE((char)img[3]);
        vzt_write(p("a.vzz"), img);
        errp_rec e = {};
        int64_t size = 0;
        // Steps of 3 bytes cross the boundary at 8 within one read (6 to 9); the 64 below asks for
        // more than the whole image at once.
        EXPECT_EQ("ABCDEFGHxyz", s(vzt_read_all(p("a.vzz"), 3, &e, &size))) << errp_msg(&e);
        EXPECT_EQ(11, size);
        EXPECT_EQ("ABCDEFGHxyz", s(vzt_read_all(p("a.vzz"), 64, &e)));

        vzz_file *f = vzz_open(p("a.vzz").c_str(), OS_O_RDONLY, &e);
        ASSERT_NE(f, nullptr);
        vzt_closer c{f};
        EXPECT_EQ(1u, vzz_get_pack_type(f));
        EXPECT_EQ(8u, vzz_get_block_len(f));
        EXPECT_EQ(512u, vzz_get_sector_size(f));
        uint8_t z[32];
        int32_t zl = 0;
        // The return value counts unpacked bytes, zl the stored ones: "xyz" is 3 bytes of data but
        // 4 stored, the LZ4 token 0x30 (three literals, no match) and the letters.
        EXPECT_EQ(3, vzz_preadz(f, 8, z, 8, &zl)) << "the short last block";
        EXPECT_EQ(4, zl);
        EXPECT_EQ(0, memcmp(z, "\x30xyz", 4));
    }
}

// An image that grows keeps its own magic and byte order.
TEST_F(VzzFile, AppendKeepsTheByteOrder)
{
    vzt_image im;
    im.be = 1;
    im.block_len = 16;
    im.head();
    const bytes d = vzt_data(64, 3);
    im.blocks(d);
    vzt_write(p("b.vzz"), im.done());
    errp_rec e = {};
    vzz_file *f = vzz_open(p("b.vzz").c_str(), OS_O_RDWR, &e);
    ASSERT_NE(f, nullptr) << errp_msg(&e);
    const bytes more = vzt_data(16, 4);
    ASSERT_EQ(16, vzz_pwrite(f, -1, more.data(), 16));
    ASSERT_EQ(0, vzz_close(f));
    bytes img = vzt_read(p("b.vzz"));
    ASSERT_EQ(0, memcmp(img.data(), "VZZ0", 4));
    // The hand-made image has no table, so the appended record starts exactly where its last
    // record ended.
    uint64_t at = im.file.size();
    uint32_t zl = mem_get_u32(MEM_BE, img.data(), (int32_t)at);
    ASSERT_GT(zl, 0u);
    // A record holds at most twice the block length, here 2 x 16. A small length written
    // little-endian and read big-endian would come out in the millions, so this bound catches the
    // wrong order.
    ASSERT_LE(zl, 32u) << "a big-endian length word";
    // 64 bytes from the hand-made image plus the 16 appended; closing is enough to bring the
    // head's length up to date.
    EXPECT_EQ(80u, mem_get_u64(MEM_BE, img.data(), 24));
    bytes all = d;
    all.insert(all.end(), more.begin(), more.end());
    EXPECT_EQ(all, vzt_read_all(p("b.vzz"), 7, &e));
}

// Each case spoils one property of an otherwise valid head and expects the open to fail with its
// own code, or to give an empty image that reads as 0 bytes. Where block_len is at or over its
// limit, off_blksize is raised to match, so that the rule that block_len must not exceed
// off_blksize is not what decides the case.
TEST_F(VzzFile, HeadsRefusedOrTaken)
{
    struct Case {
        const char *what;
        size_t size;  // of the file, 0: the head alone
        uint32_t block_len, off_blksize;
        int64_t file_len;
        const char *magic;
        int code;  // 0: opens
    } cases[] = {
        {"valid, empty", 0, 4096, 0x8000000, 0, "VZZ1", 0},
        {"63 bytes", 63, 4096, 0x8000000, 0, "VZZ1", VERR_INVALID_FILE_HEAD},
        {"lower-case magic", 0, 4096, 0x8000000, 0, "vzz1", VERR_INVALID_MAGIC},
        {"other magic", 0, 4096, 0x8000000, 0, "VZI1", VERR_INVALID_MAGIC},
        {"block_len 0", 0, 0, 0x8000000, 0, "VZZ1", VERR_INVALID_FILE_HEAD},
        {"block_len over the limit", 0, 0x40000001, 0x40000001, 0, "VZZ1", VERR_INVALID_FILE_HEAD},
        {"block_len at the limit", 0, 0x40000000, 0x40000000, 0, "VZZ1", 0},
        {"block_len over off_blksize", 0, 0x100000, 0x80000, 0, "VZZ1", VERR_INVALID_FILE_HEAD},
        {"off_blksize 0 is the default", 0, 0x100000, 0, 0, "VZZ0", 0},
        {"negative file_len", 0, 4096, 0x8000000, -5, "VZZ1", VERR_INVALID_FILE_HEAD},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        vzt_image im;
        // The byte order has to follow the magic of the case, or a "VZZ0" head would be refused
        // for its swapped numbers and not tested for off_blksize 0.
        im.be = c.magic[3] == '0';
        im.block_len = c.block_len;
        im.off_blksize = c.off_blksize;
        im.file_len = c.file_len;
        im.head();
        bytes f = im.done();
        // The magic is overwritten in the finished bytes, so that wrong ones can be tried with the
        // rest of the head intact.
        memcpy(f.data(), c.magic, 4);
        if (c.size)
            f.resize(c.size);
        vzt_write(p("h.vzz"), f);
        errp_rec e = {};
        vzz_file *v = vzz_open(p("h.vzz").c_str(), OS_O_RDONLY, &e);
        if (c.code == 0) {
            ASSERT_NE(v, nullptr) << errp_msg(&e);
            EXPECT_EQ(0, vzz_size(v));
            uint8_t b[16];
            EXPECT_EQ(0, vzz_pread(v, 0, b, sizeof b));
            vzz_close(v);
        } else {
            EXPECT_EQ(v, nullptr);
            EXPECT_EQ(c.code, e.code) << errp_msg(&e);
        }
    }
}

// A record is two 4-byte length words around data padded to a multiple of 4: 5 bytes give 4 + 8 +
// 4 = 16, the same as 8 bytes, and 0 bytes still take 8. The top bit counts as length here, so the
// word of a position table, which carries that bit as a mark, can't be passed in as it stands.
TEST_F(VzzFile, RecordSizes)
{
    EXPECT_EQ(16u, vzz_rec_size(5));
    EXPECT_EQ(16u, vzz_rec_size(8));
    EXPECT_EQ(8u, vzz_rec_size(0));
    EXPECT_EQ(0x80000008ull, vzz_rec_size(0x80000000u));
}

// Data in and the same data out, read in pieces that straddle block
// boundaries, stop inside blocks and cover the short tail, whether blocks
// are packed in the caller or on threads.
TEST_F(VzzFile, RoundTrip)
{
    const uint32_t bl = 65536;
    const bytes d = vzt_data(20 * bl + 1234, 1);
    for (int threads : {0, 3}) {
        SCOPED_TRACE(threads);
        vzt_make(p("r.vzz"), d, bl, threads);
        EXPECT_FALSE(vzt_exists(p("r.vzz_off"))) << "the side file goes once the table is written";
        bytes img = vzt_read(p("r.vzz"));
        EXPECT_EQ(0, memcmp(img.data(), "VZZ1", 4));
        EXPECT_EQ((uint64_t)d.size(), mem_get_u64(MEM_LE, img.data(), 24));
        // 1000 does not divide the block length, bl + 1 moves the start one byte further into a
        // block with each read, 3 * bl - 7 spans several blocks, and 40 * bl is longer than the
        // whole image of 20 blocks and a tail.
        for (uint32_t step : {1000u, bl, bl + 1, 3 * bl - 7, 40 * bl}) {
            errp_rec e = {};
            EXPECT_TRUE(d == vzt_read_all(p("r.vzz"), step, &e)) << "step " << step << ": " << errp_msg(&e);
        }
        errp_rec e = {};
        vzz_file *f = vzz_open(p("r.vzz").c_str(), OS_O_RDONLY, &e);
        ASSERT_NE(f, nullptr);
        vzt_closer c{f};
        bytes buf(3 * bl);
        // In order: across the first boundary, over parts of three blocks (5, 6 and 7), exactly
        // the short tail, from the last full block into the tail, a single byte, and one whole
        // block. The longest is 2 * bl, which buf must hold.
        struct {
            uint64_t off;
            uint32_t len;
        } ranges[] = {{bl - 10, 20}, {5 * bl + 3, 2 * bl}, {20 * bl, 1234}, {20 * bl - 1, 100}, {0, 1}, {7 * bl, bl}};
        for (auto r : ranges) {
            int n = vzz_pread(f, (int64_t)r.off, buf.data(), r.len);
            uint32_t want = (uint32_t)std::min<uint64_t>(r.len, d.size() - r.off);
            ASSERT_EQ((int)want, n) << r.off;
            EXPECT_EQ(0, memcmp(buf.data(), d.data() + r.off, want)) << r.off;
        }
        // Reading at the end gives 0, not an error, which is how a caller's loop knows to stop.
        EXPECT_EQ(0, vzz_pread(f, (int64_t)d.size(), buf.data(), 10));
    }
}

// Packing on threads changes nothing of the file: LZ4 is deterministic and
// records go in order.
TEST_F(VzzFile, ThreadsWriteTheSameFile)
{
    const bytes d = vzt_data(33 * 16384 + 5, 9);
    vzt_make(p("a.vzz"), d, 16384, 0);
    vzt_make(p("b.vzz"), d, 16384, 4);
    bytes a = vzt_read(p("a.vzz")), b = vzt_read(p("b.vzz"));
    ASSERT_EQ(a.size(), b.size());
    // The head is left out because each new image gets its own GUID there; everything after the
    // first 64 bytes must match.
    EXPECT_EQ(0, memcmp(a.data() + 64, b.data() + 64, a.size() - 64));
}

// Walks one new image through its states: the block length can be changed freely while nothing is
// written, the first block fixes both length and codec, and from then on data goes in only at the
// end. The calls build on each other, so their order matters.
TEST_F(VzzFile, NewImageRules)
{
    errp_rec e = {};
    vzz_file *f = vzz_open(p("n.vzz").c_str(), OS_O_RDWR | OS_O_CREAT, &e);
    ASSERT_NE(f, nullptr);
    vzt_closer c{f};
    EXPECT_TRUE(vzz_is_new(f));
    uint8_t b[4096] = {1, 2, 3};
    EXPECT_EQ(0, vzz_pread(f, 0, b, sizeof b)) << "a new image reads as empty";
    EXPECT_EQ(-1, vzz_set_block_len(f, 0));
    EXPECT_EQ(VERR_INVALID_PARAMETER, e.code);
    // The setter is stricter than the open, which accepts a head with a block_len of up to
    // 0x40000000.
    EXPECT_EQ(-1, vzz_set_block_len(f, 0x8000000));
    EXPECT_EQ(0, vzz_set_block_len(f, 0x7FFFFFF));
    EXPECT_EQ(0, vzz_set_block_len(f, 4096));
    EXPECT_EQ(4096, vzz_pwrite(f, -1, b, sizeof b));
    EXPECT_EQ(-1, vzz_set_block_len(f, 8192)) << "blocks are written";
    EXPECT_EQ(-1, vzz_set_pack_type(f, 0)) << "blocks are packed with lz4";
    // Offset 0 was the tail before the first write but now lies inside the data. Offset 4096 below
    // is the current end and works just as -1 does.
    EXPECT_EQ(-1, vzz_pwrite(f, 0, b, sizeof b));
    EXPECT_STREQ("Only supports tail write data", errp_msg(&e));
    EXPECT_EQ(4096, vzz_pwrite(f, 4096, b, sizeof b));
    bytes big(8192);
    EXPECT_EQ(-1, vzz_pwrite(f, -1, big.data(), 4097)) << "longer than a block";
    // The data ends at 2 x 4096 = 8192. That offset is still allowed, being where the next block
    // goes, but one more would leave a gap.
    EXPECT_EQ(-1, vzz_set_offset(f, 8193)) << "beyond the data of a writable image";
    EXPECT_EQ(0, vzz_set_offset(f, 8192));
    // Success is 1 here, not 0 as with most of the other calls.
    ASSERT_EQ(1, vzz_sync(f));
    bytes img = vzt_read(p("n.vzz"));
    ASSERT_GE(img.size(), 64u);
    EXPECT_EQ(0, memcmp(img.data(), "VZZ1", 4));
    EXPECT_EQ(4096u, mem_get_u32(MEM_LE, img.data(), 12));
}

// A block shorter than the block length can only be the last, since a block's offset is counted in
// whole blocks. Writing one therefore fixes the size: here 1024 + 1024 + 100 = 2148 bytes, after
// which appends fail but reads and sync still work.
TEST_F(VzzFile, ShortBlockEndsTheImage)
{
    errp_rec e = {};
    vzz_file *f = vzz_open(p("s.vzz").c_str(), OS_O_RDWR | OS_O_CREAT, &e);
    ASSERT_NE(f, nullptr);
    vzt_closer c{f};
    vzz_set_block_len(f, 1024);
    const bytes d = vzt_data(2048 + 100, 2);
    ASSERT_EQ(1024, vzz_pwrite(f, -1, d.data(), 1024));
    ASSERT_EQ(1024, vzz_pwrite(f, -1, d.data() + 1024, 1024));
    ASSERT_EQ(100, vzz_pwrite(f, -1, d.data() + 2048, 100));
    // The file is read by path while f is still open, so neither a sync nor a close can have put
    // the length there.
    EXPECT_EQ(2148u, mem_get_u64(MEM_LE, vzt_read(p("s.vzz")).data(), 24)) << "the head holds the length at once";
    EXPECT_EQ(-1, vzz_pwrite(f, -1, d.data(), 1024));
    EXPECT_EQ(VERR_WRITE_PROTECT, e.code);
    EXPECT_EQ(VZZ_SIZE_FIXED, vzz_get_size_type(f));
    EXPECT_EQ(1, vzz_sync(f)) << "what the image holds still reaches the disk";
    uint8_t b[1024];
    // The room offered is a full block; the return value tells that the last one holds just 100
    // bytes.
    EXPECT_EQ(100, vzz_pread_block(f, 2048, b, sizeof b));
    EXPECT_EQ(0, memcmp(b, d.data() + 2048, 100));
}

TEST_F(VzzFile, PackedReadsAreBounded)
{
    // A generator with a fixed seed, whose 32-bit product wraps around by design, gives the same
    // bytes on each run. They hold no repeats worth packing, which is what makes a packed block
    // longer than its data.
    const bytes noise = [] {
        bytes v(8192);
        uint32_t s = 5;
        for (auto &x : v)
            x = (uint8_t)((s = s * 1664525u + 1013904223u) >> 24);
        return v;
    }();
    vzt_make(p("z.vzz"), noise, 4096, 0);
    errp_rec e = {};
    vzz_file *f = vzz_open(p("z.vzz").c_str(), OS_O_RDONLY, &e);
    ASSERT_NE(f, nullptr);
    vzt_closer c{f};
    // The length passed to vzz_preadz is the room for unpacked data, not for the packed bytes it
    // stores in the buffer. These may be longer, so the buffer must have space for twice the block
    // length.
    bytes buf(2 * 4096);
    int32_t zl = 0;
    EXPECT_EQ(-1, vzz_preadz(f, 100, buf.data(), 4096, &zl));
    EXPECT_EQ(VERR_INVALID_PARAMETER, e.code) << "not a block boundary";
    EXPECT_EQ(0, vzz_preadz(f, 8192, buf.data(), 4096, &zl)) << "the end";
    EXPECT_EQ(0, vzz_preadz(f, 0, buf.data(), 0, &zl));
    EXPECT_EQ(-1, vzz_preadz(f, 0, buf.data(), 4095, &zl)) << "no room for the block's data";
    EXPECT_EQ(VERR_INVALID_PARAMETER, e.code);
    EXPECT_EQ(4096, vzz_preadz(f, 0, buf.data(), 4096, &zl));
    EXPECT_GT(zl, 4096) << "noise packs larger than it is";
    EXPECT_EQ(4096, vzz_preadz(f, -1, buf.data(), 4096, &zl)) << "-1 reads on in order";
}

// A crafted "none" block claiming twice the block's length never writes
// past the buffer it unpacks into.
TEST_F(VzzFile, OversizedBlocksAreRefused)
{
    // Without packing the middle record simply stores 128 bytes for a 64-byte block. With LZ4, 128
    // equal letters shrink to a small record whose length looks harmless, so the excess shows only
    // when it is unpacked.
    for (uint32_t pack : {0u, 1u}) {
        SCOPED_TRACE(pack);
        vzt_image im;
        im.pack_type = pack;
        im.block_len = 64;
        im.head();
        const bytes d = vzt_data(64, 1);
        im.block(d.data(), 64);
        // Twice the block's length of data: as zlen 2 x block_len ("none"),
        // or as a small LZ4 block.
        bytes big = pack == 0 ? vzt_data(128, 2) : im.pack(bytes(128, 'a').data(), 128);
        ASSERT_LE(big.size(), 128u);
        // Both length words agree with the stored bytes, so the chain of records stays intact and
        // the block after this one can still be found.
        im.record(big, (uint32_t)big.size(), (uint32_t)big.size());
        im.block(d.data(), 64);
        im.file_len = 192;
        vzt_write(p("o.vzz"), im.done());
        errp_rec e = {};
        vzz_file *f = vzz_open(p("o.vzz").c_str(), OS_O_RDONLY, &e);
        ASSERT_NE(f, nullptr) << errp_msg(&e);
        vzt_closer c{f};
        // Reads get 64 bytes of this buffer; the 16 bytes of 0xEE behind them must survive the
        // failed read.
        bytes buf(64 + 16, 0xEE);
        EXPECT_EQ(-1, vzz_pread(f, 64, buf.data(), 64));
        EXPECT_EQ(VERR_DEV_IO_ERROR, e.code) << errp_msg(&e);
        for (size_t i = 64; i < buf.size(); i++)
            ASSERT_EQ(0xEE, buf[i]);
        bytes all(192);
        // An error is reported only when nothing could be read. Here block 0 gives 64 good bytes
        // before block 1 fails, so the caller gets 64 and would meet the error on the next read,
        // at offset 64.
        EXPECT_EQ(64, vzz_pread(f, 0, all.data(), 192)) << "the bytes before the damage are a short read";
        EXPECT_EQ(d, bytes(all.begin(), all.begin() + 64));
        EXPECT_EQ(64, vzz_pread(f, 128, all.data(), 64)) << "the block after it reads";
    }
}

TEST_F(VzzFile, TruncateToZeroMakesANewImage)
{
    errp_rec e = {};
    vzz_file *f = vzz_open(p("t.vzz").c_str(), OS_O_RDWR | OS_O_CREAT, &e);
    ASSERT_NE(f, nullptr);
    vzt_closer c{f};
    vzz_set_block_len(f, 512);
    const bytes d = vzt_data(1024, 5);
    ASSERT_EQ(512, vzz_pwrite(f, -1, d.data(), 512));
    // The head must be in the file before its GUID, bytes 48 to 63, can be taken from there.
    ASSERT_EQ(1, vzz_sync(f));
    const bytes img0 = vzt_read(p("t.vzz"));
    ASSERT_GE(img0.size(), 64u);
    const bytes guid0(img0.begin() + 48, img0.begin() + 64);
    // The results are the other way round from most calls: 0 is failure and 1 success. Zero is the
    // one length tried here that is accepted.
    EXPECT_EQ(0, vzz_truncate(f, 4096));
    EXPECT_EQ(VERR_NOT_IMPLEMENTED, e.code);
    EXPECT_EQ(1, vzz_truncate(f, 0));
    EXPECT_EQ(0, vzz_size(f));
    // The old head is gone too, and no new one is written until the next block arrives.
    EXPECT_EQ(0, vzt_size(p("t.vzz")));
    ASSERT_EQ(512, vzz_pwrite(f, -1, d.data() + 512, 512));
    ASSERT_EQ(0, vzz_woff_cache_write_to_file(f));
    bytes img = vzt_read(p("t.vzz"));
    ASSERT_GE(img.size(), 64u);
    EXPECT_EQ(0, memcmp(img.data(), "VZZ1", 4)) << "a head before the block";
    EXPECT_NE(guid0, bytes(img.begin() + 48, img.begin() + 64)) << "a new image, a new GUID";
    EXPECT_EQ(bytes(d.begin() + 512, d.end()), vzt_read_all(p("t.vzz"), 100, &e)) << errp_msg(&e);
}

// Without a pack negotiation a new image takes its first block's length.
TEST_F(VzzFile, FirstBlockSetsTheLength)
{
    errp_rec e = {};
    vzz_file *f = vzz_open(p("l.vzz").c_str(), OS_O_RDWR | OS_O_CREAT, &e);
    ASSERT_NE(f, nullptr);
    const bytes d = vzt_data(3000, 5);
    ASSERT_EQ(1000, vzz_pwrite(f, -1, d.data(), 1000));
    EXPECT_EQ(1000u, vzz_get_block_len(f));
    // Having become the block length, 1000 is now a full block. Anything shorter would end the
    // image and make the third write fail.
    ASSERT_EQ(1000, vzz_pwrite(f, -1, d.data() + 1000, 1000));
    ASSERT_EQ(1000, vzz_pwrite(f, -1, d.data() + 2000, 1000));
    ASSERT_EQ(0, vzz_close(f));
    EXPECT_EQ(d, vzt_read_all(p("l.vzz"), 512, &e));
}

// A copy that never closed: the head still says 0 bytes. The records say
// more, and they are all read; an append goes after the last of them.
TEST_F(VzzFile, UnclosedImageIsRecoveredFromItsRecords)
{
    const uint32_t bl = 4096;
    const bytes d = vzt_data(10 * bl + 300, 6);
    for (bool side : {true, false}) {
        for (bool stale_short : {false, true}) {
            SCOPED_TRACE(std::string(side ? "with" : "without") + " side file" + (stale_short ? ", short" : ""));
            vzt_image im;
            im.block_len = bl;
            im.off_blksize = 2 * bl;
            im.head();
            im.blocks(stale_short ? d : bytes(d.begin(), d.begin() + 10 * bl));
            // In the short case the head covers the ten full blocks, 40960 bytes, while the
            // records hold 300 more; in the other it says 0 for ten blocks. Either way the length
            // must come from the records.
            im.file_len = stale_short ? 10 * bl : 0;  // the short block's own update never came
            vzt_write(p("u.vzz"), im.done());
            (void)!system(("rm -f '" + p("u.vzz_off") + "'").c_str());
            // The four rounds share one path, so the side file of an earlier round has just been
            // removed; otherwise the rounds without one would find it.
            if (side) {
                auto pos = im.positions();
                // With a position for every second block, this keeps those of blocks 2 and 4. The
                // blocks from there on have to be found by walking the records.
                pos.resize(2);  // the side file lags behind too
                vzt_write(p("u.vzz_off"), im.side(pos));
            }
            const bytes want = stale_short ? d : bytes(d.begin(), d.begin() + 10 * bl);
            errp_rec e = {};
            int64_t size = 0;
            EXPECT_TRUE(want == vzt_read_all(p("u.vzz"), 1000, &e, &size)) << errp_msg(&e);
            EXPECT_EQ((int64_t)want.size(), size);
            // The short block has already ended this image, so there is nothing to append.
            if (stale_short)
                continue;
            vzz_file *f = vzz_open(p("u.vzz").c_str(), OS_O_RDWR, &e);
            ASSERT_NE(f, nullptr) << errp_msg(&e);
            EXPECT_EQ((int)300, vzz_pwrite(f, -1, d.data() + 10 * bl, 300));
            ASSERT_EQ(0, vzz_close(f));
            EXPECT_TRUE(d == vzt_read_all(p("u.vzz"), bl, &e)) << errp_msg(&e);
            EXPECT_EQ((uint64_t)d.size(), mem_get_u64(MEM_LE, vzt_read(p("u.vzz")).data(), 24));
        }
    }
}

// A side file whose last position names the wrong record (block 2 where
// block 3 starts) must not set the length: the records after it would be
// counted one block off, and a cut record would pass for data.
TEST_F(VzzFile, WrongPositionIsNotTrusted)
{
    // Unpacked blocks of 64 bytes make each record 4 + 64 + 4 = 72 bytes, so the start of block 3
    // is at 64 + 3 x 72 = 280. The side file says 208, where block 2 starts. Counting from there
    // would take the four records of blocks 2 to 5 for blocks 3 to 6 and give 7 x 64 = 448 bytes
    // where there are 384.
    const uint32_t bl = 64;
    const bytes d = vzt_data(7 * bl, 14);
    vzt_image im;
    im.pack_type = 0;
    im.block_len = bl;
    im.off_blksize = 3 * bl;
    im.head();
    im.blocks(bytes(d.begin(), d.begin() + 6 * bl));
    // The head admits to one block only, so it can't correct a length wrongly taken from the side
    // file.
    im.file_len = bl;
    bytes f = im.done();
    const bytes cut = {0x40, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};  // a record begun, never ended
    f.insert(f.end(), cut.begin(), cut.end());
    // With the 12 bytes above this fills exactly the 72 bytes of a whole record. Only its closing
    // word, 0x20202020 where 64 should be, shows that it was never completed.
    f.resize(f.size() + 60, 0x20);
    vzt_write(p("p.vzz"), f);
    vzt_write(p("p.vzz_off"), im.side({im.rec_pos[2]}));
    errp_rec e = {};
    int64_t size = 0;
    EXPECT_TRUE(bytes(d.begin(), d.begin() + 6 * bl) == vzt_read_all(p("p.vzz"), 50, &e, &size)) << errp_msg(&e);
    EXPECT_EQ(6 * bl, size);
    vzz_file *v = vzz_open(p("p.vzz").c_str(), OS_O_RDWR, &e);
    ASSERT_NE(v, nullptr);
    ASSERT_EQ((int)bl, vzz_pwrite(v, -1, d.data() + 6 * bl, bl));
    ASSERT_EQ(0, vzz_woff_cache_write_to_file(v));
    vzz_close(v);
    EXPECT_TRUE(d == vzt_read_all(p("p.vzz"), 50, &e)) << errp_msg(&e);
}

// An append cut by a kill leaves part of a record: it is no data, and the
// next append replaces it.
TEST_F(VzzFile, CutRecordAtTheEnd)
{
    const uint32_t bl = 1024;
    const bytes d = vzt_data(4 * bl, 7);
    vzt_image im;
    im.block_len = bl;
    im.head();
    im.blocks(bytes(d.begin(), d.begin() + 3 * bl));
    im.file_len = 0;
    bytes f0 = im.done();
    // The whole record of block 3, as the image would have it.
    vzt_image one = im;
    // Adding the block to a copy and taking what the copy grew by gives the exact bytes of its
    // record without changing im.
    one.block(d.data() + 3 * bl, bl);
    const bytes rec(one.file.begin() + (long)im.file.size(), one.file.end());
    const size_t zsize = rec.size() - 8;
    // The cuts fall inside the first length word, right after it, in the middle of the data, and
    // two bytes before the end, inside the closing word. The last one has all its data but is
    // still no record.
    for (size_t cut : {(size_t)2, (size_t)4, 4 + zsize / 2, zsize + 6}) {
        SCOPED_TRACE(cut);
        bytes f = f0;
        f.insert(f.end(), rec.begin(), rec.begin() + (long)std::min(cut, rec.size() - 1));
        vzt_write(p("c.vzz"), f);
        errp_rec e = {};
        int64_t size = 0;
        EXPECT_TRUE(bytes(d.begin(), d.begin() + 3 * bl) == vzt_read_all(p("c.vzz"), 700, &e, &size));
        EXPECT_EQ(3 * bl, size);
        vzz_file *v = vzz_open(p("c.vzz").c_str(), OS_O_RDWR, &e);
        // Opening for writing must accept the leftover; the append then goes at the end of block
        // 2, so the result reads as four whole blocks.
        ASSERT_NE(v, nullptr) << errp_msg(&e);
        ASSERT_EQ((int)bl, vzz_pwrite(v, -1, d.data() + 3 * bl, bl)) << errp_msg(&e);
        ASSERT_EQ(0, vzz_close(v));
        EXPECT_TRUE(d == vzt_read_all(p("c.vzz"), 700, &e)) << errp_msg(&e);
    }
}

// More than a record's worth of bytes that are no record: damage, which an
// append must not cut away.
TEST_F(VzzFile, DamagedTailTakesNoAppend)
{
    vzt_image im;
    im.block_len = 512;
    im.head();
    const bytes d = vzt_data(1024, 8);
    im.blocks(d);
    bytes f = im.done();
    // The longest record for this block length is 2 x 512 + 8 = 1032 bytes, so 4096 bytes can't be
    // what one interrupted append left behind. As a length word, 0x41414141 is far over the limit
    // as well.
    bytes junk(4096, 0x41);
    f.insert(f.end(), junk.begin(), junk.end());
    vzt_write(p("d.vzz"), f);
    errp_rec e = {};
    EXPECT_TRUE(d == vzt_read_all(p("d.vzz"), 100, &e));
    // The open succeeds and only the append is refused, so the blocks before the damage stay
    // readable.
    vzz_file *v = vzz_open(p("d.vzz").c_str(), OS_O_RDWR, &e);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(-1, vzz_pwrite(v, -1, d.data(), 512));
    EXPECT_EQ(VERR_WRITE_PROTECT, e.code);
    vzz_close(v);
    EXPECT_EQ(f, vzt_read(p("d.vzz"))) << "nothing touched";
}

// Appending to a finished image: its table goes first, so the records stay
// one chain a walk from the head follows, and the next table holds every
// position.
TEST_F(VzzFile, AppendAfterTheTable)
{
    const uint32_t bl = 2048;
    const bytes d = vzt_data(12 * bl, 10);
    vzt_image im;
    im.block_len = bl;
    im.off_blksize = 3 * bl;
    im.head();
    im.blocks(bytes(d.begin(), d.begin() + 7 * bl));
    im.table(im.positions());
    vzt_write(p("t.vzz"), im.done());
    errp_rec e = {};
    vzz_file *f = vzz_open(p("t.vzz").c_str(), OS_O_RDWR, &e);
    ASSERT_NE(f, nullptr) << errp_msg(&e);
    for (int k = 7; k < 12; k++)
        ASSERT_EQ((int)bl, vzz_pwrite(f, -1, d.data() + k * bl, bl));
    ASSERT_EQ(0, vzz_close(f));
    // Not finished: no table, the head points at none, the side file has
    // the old positions and the new.
    bytes img = vzt_read(p("t.vzz"));
    // Offset 40 of the head holds where the table starts. It must be 0 now, as the new records lie
    // where the table was.
    EXPECT_EQ(0u, mem_get_u64(MEM_LE, img.data(), 40));
    bytes side = vzt_read(p("t.vzz_off"));
    ASSERT_EQ(16u + 8 * 3, side.size()) << "positions of 3, 6 and 9 blocks";
    (void)!system(("rm -f '" + p("t.vzz_off") + "'").c_str());
    EXPECT_TRUE(d == vzt_read_all(p("t.vzz"), 5000, &e)) << "a walk from the head reaches every block";

    // The side file was just removed, so the three positions have to be found again from the
    // records before the table can be written.
    f = vzz_open(p("t.vzz").c_str(), OS_O_RDWR, &e);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(0, vzz_woff_cache_write_to_file(f)) << errp_msg(&e);
    vzz_close(f);
    img = vzt_read(p("t.vzz"));
    uint64_t at = mem_get_u64(MEM_LE, img.data(), 40);
    // The table is the last thing in the file: a length word, three 8-byte positions and the word
    // again, 32 bytes in all.
    ASSERT_EQ(img.size(), at + 4 + 3 * 8 + 4);
    // The top bit tells the table from a block's record; the rest is the length of the positions,
    // 3 x 8.
    EXPECT_EQ(0x80000000u + 24, mem_get_u32(MEM_LE, img.data(), (int32_t)at));
    // Positions of the walk itself.
    uint64_t pos = 64;
    // Follows the chain as a reader without a table would, from the end of the head and by each
    // record's length word. Blocks 3, 6 and 9 must start at entries 0, 1 and 2, and after twelve
    // records the walk must land on the table.
    for (int k = 0; k < 12; k++) {
        if (k && k % 3 == 0) {
            EXPECT_EQ(pos, mem_get_u64(MEM_LE, img.data(), (int32_t)(at + 4 + 8 * (k / 3 - 1)))) << k;
        }
        pos += vzz_rec_size(mem_get_u32(MEM_LE, img.data(), (int32_t)pos));
    }
    EXPECT_EQ(pos, at);
    EXPECT_TRUE(d == vzt_read_all(p("t.vzz"), 3000, &e));
}

// A reopen for writing (a retried pass, a resumed copy) keeps recording
// positions: the side file has them all, the old and the new.
TEST_F(VzzFile, ReopenKeepsRecordingPositions)
{
    const uint32_t bl = 1024;
    const bytes d = vzt_data(16 * bl, 11);
    vzt_image im;
    im.block_len = bl;
    im.off_blksize = 4 * bl;
    im.head();
    im.blocks(bytes(d.begin(), d.begin() + 10 * bl));
    vzt_write(p("w.vzz"), im.done());
    vzt_write(p("w.vzz_off"), im.side(im.positions()));
    // The first pass adds blocks 10 to 12 and with them the position of block 12; the second adds
    // 13 to 15 and passes no new one. It must still keep the three it found. Block 16 does not
    // exist, so it has no entry.
    for (int pass = 0; pass < 2; pass++) {
        errp_rec e = {};
        vzz_file *f = vzz_open(p("w.vzz").c_str(), OS_O_RDWR, &e);
        ASSERT_NE(f, nullptr) << errp_msg(&e);
        for (int k = 10 + 3 * pass; k < 13 + 3 * pass; k++)
            ASSERT_EQ((int)bl, vzz_pwrite(f, -1, d.data() + k * bl, bl));
        ASSERT_EQ(0, vzz_close(f));
    }
    bytes img = vzt_read(p("w.vzz")), side = vzt_read(p("w.vzz_off"));
    ASSERT_EQ(16u + 8 * 3, side.size()) << "4, 8 and 12 blocks";
    // The GUID ties the side file to its image, so it must still be that of the original head.
    EXPECT_EQ(0, memcmp(side.data(), im.guid, 16));
    uint64_t pos = 64;
    for (int k = 0; k < 16; k++) {
        if (k && k % 4 == 0) {
            EXPECT_EQ(pos, mem_get_u64(MEM_LE, side.data(), 16 + 8 * (k / 4 - 1))) << k;
        }
        pos += vzz_rec_size(mem_get_u32(MEM_LE, img.data(), (int32_t)pos));
    }
    errp_rec e = {};
    EXPECT_TRUE(d == vzt_read_all(p("w.vzz"), 999, &e));
}

// The end of a copy deletes the side file only once the table is on the
// disk: a table that cannot be written leaves the positions where they were.
TEST_F(VzzFile, SideFileStaysWhenTheTableFails)
{
    const uint32_t bl = 1024;
    const bytes d = vzt_data(9 * bl, 12);
    vzt_image im;
    im.block_len = bl;
    im.off_blksize = 2 * bl;
    im.head();
    im.blocks(d);
    vzt_write(p("f.vzz"), im.done());
    vzt_write(p("f.vzz_off"), im.side(im.positions()));
    // A file size limit holds for the whole process, so it is set in a child and can't disturb the
    // tests that follow.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // By default this signal would kill the child at the first write over the limit. Ignored,
        // it lets the write fail with an error, which is the case to be tested.
        signal(SIGXFSZ, SIG_IGN);
        errp_rec e = {};
        vzz_file *f = vzz_open(p("f.vzz").c_str(), OS_O_RDWR, &e);
        if (f == nullptr)
            _exit(10);
        // The limit is the present size of the image: writes inside it, such as to the head, still
        // work, but the table behind the last record does not fit.
        struct rlimit rl = {(rlim_t)vzt_size(p("f.vzz")), RLIM_INFINITY};
        setrlimit(RLIMIT_FSIZE, &rl);
        int r = vzz_woff_cache_write_to_file(f);
        vzz_close(f);
        // Leaves without running the test framework's own exit work a second time. The code 10
        // means the image did not open, 11 that the table was written after all, and 0 that it
        // failed as wanted.
        _exit(r == 0 ? 11 : 0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    ASSERT_EQ(0, WEXITSTATUS(st)) << "the table write must fail";
    ASSERT_TRUE(vzt_exists(p("f.vzz_off")));
    EXPECT_EQ(im.side(im.positions()), vzt_read(p("f.vzz_off")));
    errp_rec e = {};
    EXPECT_TRUE(d == vzt_read_all(p("f.vzz"), 4000, &e));

    // The same with room: table written, side file gone.
    vzz_file *f = vzz_open(p("f.vzz").c_str(), OS_O_RDWR, &e);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(0, vzz_woff_cache_write_to_file(f));
    vzz_close(f);
    EXPECT_FALSE(vzt_exists(p("f.vzz_off")));
    bytes img = vzt_read(p("f.vzz"));
    EXPECT_EQ(im.file.size(), mem_get_u64(MEM_LE, img.data(), 40));
    // Nine blocks with a position for every second one give four entries, for blocks 2, 4, 6 and
    // 8, between two 4-byte length words.
    EXPECT_EQ(im.file.size() + 8 + 8 * 4, img.size());
}

// Blocks taken as stored from one image and appended to another: the
// records are the same bytes; a block that does not hold what it claims is
// refused.
TEST_F(VzzFile, PackedBlocksPassThrough)
{
    const uint32_t bl = 8192;
    const bytes d = vzt_data(5 * bl + 17, 13);
    vzt_image im;
    im.block_len = bl;
    im.hc = true;  // not what the library's own packing gives
    im.head();
    im.blocks(d);
    vzt_write(p("in.vzz"), im.done());
    errp_rec ei = {}, eo = {};
    vzz_file *in = vzz_open(p("in.vzz").c_str(), OS_O_RDONLY, &ei);
    vzz_file *out = vzz_open(p("out.vzz").c_str(), OS_O_RDWR | OS_O_CREAT | OS_O_TRUNC, &eo);
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(0, vzz_set_block_len(out, bl));
    // Packed blocks may be longer than their data, so there is room for the longest, twice the
    // block length.
    bytes buf(2 * bl);
    int32_t zl = 0;
    bytes bad(buf.size());
    int n = vzz_preadz(in, 0, bad.data(), bl, &zl);
    ASSERT_EQ((int)bl, n);
    // Passing packed blocks on skips the packing but not the check: a cut block and one that
    // unpacks to 8192 bytes while claiming 4096 are both refused.
    EXPECT_EQ(-1, vzz_pwritez(out, -1, bad.data(), bl, zl - 3)) << "a cut block";
    EXPECT_EQ(VERR_DEV_IO_ERROR, eo.code);
    EXPECT_EQ(-1, vzz_pwritez(out, -1, bad.data(), bl / 2, zl)) << "more data than it claims";
    EXPECT_EQ(-1, vzz_pwritez(out, -1, buf.data(), bl, (int32_t)(2 * bl + 1))) << "longer than any record";
    // Starting at offset 0 also proves that the refused blocks left nothing behind, since a write
    // is taken only at the end of the data. The last block gives n = 17; the next offset, 6 * bl,
    // lies past the end and reads as 0, which ends the loop.
    for (int64_t off = 0;; off += bl) {
        n = vzz_preadz(in, off, buf.data(), bl, &zl);
        if (n == 0)
            break;
        ASSERT_GT(n, 0) << errp_msg(&ei);
        ASSERT_EQ(n, vzz_pwritez(out, off, buf.data(), (uint32_t)n, zl)) << errp_msg(&eo);
    }
    ASSERT_EQ(0, vzz_woff_cache_write_to_file(out));
    vzz_close(in);
    vzz_close(out);
    bytes a = vzt_read(p("in.vzz")), b = vzt_read(p("out.vzz"));
    // The copy was finished and may have a table behind its records, which the hand-made input
    // lacks, so the comparison covers only the length of the input.
    ASSERT_GE(b.size(), a.size());
    EXPECT_EQ(0, memcmp(a.data() + 64, b.data() + 64, a.size() - 64)) << "the same records";
    EXPECT_EQ(0, memcmp(a.data() + 8, b.data() + 8, 8)) << "the same codec and block length";
    EXPECT_TRUE(d == vzt_read_all(p("out.vzz"), 5000, &ei));
}
