// The VDI reader against qemu-img's images, and against heads and maps made
// to break it: bad block sizes, maps and data beyond the file, entries far
// out in the file, partial map pages, and random mutations.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "libpal/memory/mem_field.h"
#include "libpal/os/os_file.h"
#include "libvdi/libvdi.h"

namespace {

// Drives the reader and writer on VDI files placed in a temporary directory, some produced by
// qemu-img through the shell and others assembled in memory as strings. A test builds or damages
// such a string, writes it out, opens it and compares the bytes read, or the error code, with what
// it knows the image should hold. Reads and writes carry no offset of their own: they go on from
// the position that the last seek or read left. The error record given at open also receives the
// errors of later reads on that handle.
int sh(const std::string &cmd)
{
    int st = system(cmd.c_str());
    // A command killed by a signal, or one that system() could not start, gives 128, so comparing
    // with 0 catches those cases too.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

void put(const std::string &path, const std::string &data)
{
    // The temporary stream closes at the end of this statement, so the data is written out before
    // the file is opened again or handed to qemu-img.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// A VDI of our own: head, map, then the blocks the map names.
std::string make_vdi(uint64_t disk, uint32_t bs, uint32_t count, const std::vector<uint32_t> &map,
                     const std::string &blocks)
{
    std::string img(512, '\0');
    auto *h = reinterpret_cast<uint8_t *>(&img[0]);
    mem_set_u32(MEM_LE, h, 64, VDI_SIGNATURE);
    // The map is padded to whole sectors and the data follows directly. With 4 entries, 16 bytes
    // round up to 512 and data starts at 1024; with 1500 entries, 6000 bytes round up to 6144 and
    // data starts at 6656.
    uint32_t map_off = 512, data_off = 512 + (count * 4 + 511) / 512 * 512;
    mem_set_u32(MEM_LE, h, 340, map_off);
    mem_set_u32(MEM_LE, h, 344, data_off);
    mem_set_u64(MEM_LE, h, 368, disk);
    mem_set_u32(MEM_LE, h, 376, bs);
    mem_set_u32(MEM_LE, h, 384, count);
    mem_set_u32(MEM_LE, h, 388, (uint32_t)(blocks.size() / bs));
    std::string m(data_off - map_off, '\0');
    // A map shorter than count is filled up with free entries, so callers list only the leading
    // blocks they care about.
    for (uint32_t i = 0; i < count; i++)
        mem_set_u32(MEM_LE, &m[0], (int32_t)(i * 4), i < map.size() ? map[i] : VDI_BLOCK_FREE);
    return img + m + blocks;
}

class Vdi : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/vz_vdi_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { sh("rm -rf '" + dir + "'"); }
    std::string p(const std::string &n) const { return dir + "/" + n; }
    vdi_handle *open(const std::string &name)
    {
        // Cleared before each open so that a code left by an earlier failure cannot satisfy a
        // later check.
        err = {};
        return vdi_open(p(name).c_str(), OS_O_RDONLY, &err);
    }
    // The whole disk, or "" when a read fails.
    std::string read_all(vdi_handle *h, size_t piece)
    {
        std::string out((size_t)vdi_get_size(h), '\0');
        for (size_t off = 0; off < out.size(); off += piece) {
            size_t n = std::min(piece, out.size() - off);
            if (vdi_seek(h, (int64_t)off, 0) != (int64_t)off || vdi_read(h, &out[off], n) != (int64_t)n)
                return "";
        }
        return out;
    }
    std::string dir;
    // Handles keep reporting into this record after the open, so it has to outlive them.
    errp_rec err = {};
};

TEST_F(Vdi, QemuImagesReadBack)
{
    // 5 MiB: random, zeros (left unallocated), text, an odd tail.
    std::string src(5 * 1048576 + 12345, '\0');
    std::mt19937 r(3);
    // The zeros run from 1500000 to 3200000 and so cover the 1 MiB block 2, bytes 2097152 to
    // 3145727, completely.
    for (size_t i = 0; i < src.size(); i++)
        src[i] = i < 1500000 ? (char)r() : i < 3200000 ? 0 : (char)('a' + i % 17);
    put(p("src.raw"), src);
    for (const char *opt : {"", "-o static=on"}) {
        SCOPED_TRACE(opt);
        sh("rm -f " + p("q.vdi"));
        ASSERT_EQ(sh(std::string("qemu-img convert -f raw -O vdi ") + opt + " " + p("src.raw") + " " + p("q.vdi")), 0);
        vdi_handle *h = open("q.vdi");
        ASSERT_NE(h, nullptr) << errp_msg(&err);
        // The disk size is rounded up to whole sectors: 5255225 source bytes become 5255680.
        EXPECT_EQ(vdi_get_size(h), (int64_t)((src.size() + 511) / 512 * 512));
        // 300000 is no multiple of a sector or a block, so pieces start inside sectors and some
        // cross a block border, as the one from 900000 to 1200000 does at 1048576.
        std::string got = read_all(h, 300000);
        EXPECT_TRUE(got.substr(0, src.size()) == src);
        // Block 2 lies wholly in the zeros: unallocated in the dynamic image.
        ASSERT_EQ(vdi_seek(h, 2 * 1048576 + 5, 0), 2 * 1048576 + 5);
        if (opt[0] == '\0') {
            EXPECT_EQ(vdi_block_offset(h), 0);
        }
        // The end of the disk is not a valid position; the last one accepted is size - 1.
        EXPECT_EQ(vdi_seek(h, vdi_get_size(h), 0), -1);
        EXPECT_EQ(vdi_seek(h, -1, 0), -1);
        EXPECT_EQ(vdi_seek(h, -10, 2), vdi_get_size(h) - 10);
        vdi_close(h);
    }
}

TEST_F(Vdi, HeadsRefused)
{
    std::string blocks(2048, 'd');
    std::string good = make_vdi(4096, 1024, 4, {0, VDI_BLOCK_FREE, 1}, blocks);
    put(p("good.vdi"), good);
    vdi_handle *h = open("good.vdi");
    ASSERT_NE(h, nullptr) << errp_msg(&err);
    vdi_close(h);
    struct Case {
        const char *why;
        int off, width;
        uint64_t value;
    };
    // Each value breaks one rule against the good image of 3072 bytes: a disk of 4097 exceeds the
    // 4 * 1024 bytes its map covers, and 100000 entries need 400000 bytes of map.
    const Case cases[] = {
        {"big-endian signature", 64, 4, 0x7f10dabe},  // bytes be da 10 7f
        {"block size 0", 376, 4, 0},
        {"block size not of sectors", 376, 4, 1000},
        {"block size huge", 376, 4, 0x80000000u},
        {"disk beyond the map", 368, 8, 4097},
        {"map beyond the file", 384, 4, 100000},
        {"map inside the head", 340, 4, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::string bad = good;
        if (c.width == 4)
            mem_set_u32(MEM_LE, &bad[0], c.off, (uint32_t)c.value);
        else
            mem_set_u64(MEM_LE, &bad[0], c.off, c.value);
        put(p("bad.vdi"), bad);
        EXPECT_EQ(open("bad.vdi"), nullptr);
        EXPECT_EQ(err.code, VERR_INVALID_FILE_HEAD);
    }
    put(p("short.vdi"), good.substr(0, 300));
    EXPECT_EQ(open("short.vdi"), nullptr);
    EXPECT_EQ(err.code, VERR_INVALID_FILE_HEAD);
    EXPECT_EQ(open("none.vdi"), nullptr);
    EXPECT_EQ(err.code, VERR_FILE_NOT_FOUND);
}

TEST_F(Vdi, MapsAndDataTheFileDoesNotHold)
{
    // Block 1 names data past the end of the file: an error, never zeros.
    std::string blocks(1024, 'a');
    // Data starts at 1024 and only one block is stored, so block 1 would begin at 2048, exactly
    // where the file ends.
    put(p("t.vdi"), make_vdi(3072, 1024, 3, {0, 1, VDI_BLOCK_ZERO}, blocks));
    vdi_handle *h = open("t.vdi");
    ASSERT_NE(h, nullptr) << errp_msg(&err);
    char buf[3072];
    ASSERT_EQ(vdi_seek(h, 0, 0), 0);
    EXPECT_EQ(vdi_read(h, buf, 1024), 1024);
    EXPECT_EQ(buf[1023], 'a');
    // There is no seek here: the read before it moved the position to 1024, the start of block 1.
    EXPECT_EQ(vdi_read(h, buf, 1024), -1);
    EXPECT_EQ(err.code, VERR_EOF);
    // A discarded block reads as zeros.
    ASSERT_EQ(vdi_seek(h, 2048, 0), 2048);
    // The buffer still holds data from block 0; the marker makes sure the zero checked below comes
    // from this read.
    buf[0] = 1;
    EXPECT_EQ(vdi_read(h, buf, 1024), 1024);
    EXPECT_EQ(buf[0], 0);
    vdi_close(h);
}

// A read across an allocated and an unallocated block; the last map page
// holding fewer entries than a page; an entry whose data lies past 4 GiB.
TEST_F(Vdi, MapPagesAndFarEntries)
{
    const uint32_t bs = 1048576, count = 1500;  // two map pages, the second partial
    std::vector<uint32_t> map(count, VDI_BLOCK_FREE);
    map[0] = 5000;     // 5000 MiB into the data area
    map[1499] = 0;
    std::string blocks(bs, 'z');
    put(p("far.vdi"), make_vdi((uint64_t)count * bs, bs, count, map, blocks));
    os_file *f = os_file_open(p("far.vdi").c_str(), OS_O_RDWR);
    ASSERT_NE(f, nullptr);
    // Must stay the same formula as in make_vdi, or the bytes written below miss the place that
    // entry 5000 names.
    uint32_t data_off = 512 + (count * 4 + 511) / 512 * 512;
    std::string far(4096, 'F');
    // The ll suffix keeps the product in 64 bits; 5000 * 1048576 is 5242880000 and would wrap in
    // 32. Only 4096 bytes of the block are stored, so the read below asks for no more.
    ASSERT_EQ(os_file_pwrit(f, far.data(), far.size(), (int64_t)data_off + 5000ll * bs), (ssize_t)far.size());
    os_file_close(f);

    vdi_handle *h = open("far.vdi");
    ASSERT_NE(h, nullptr) << errp_msg(&err);
    std::string buf(8192, '?');
    ASSERT_EQ(vdi_seek(h, 0, 0), 0);
    EXPECT_EQ(vdi_read(h, &buf[0], 4096), 4096);
    EXPECT_EQ(buf.substr(0, 4096), far);
    ASSERT_EQ(vdi_seek(h, 1499ll * bs - 4096, 0), 1499ll * bs - 4096);
    EXPECT_EQ(vdi_read(h, &buf[0], 8192), 8192);  // free block, then block 1499
    EXPECT_EQ(buf.substr(0, 4096), std::string(4096, '\0'));
    EXPECT_EQ(buf.substr(4096), std::string(4096, 'z'));
    vdi_close(h);
}

TEST_F(Vdi, WritesReachQemu)
{
    ASSERT_EQ(sh("qemu-img create -q -f vdi " + p("w.vdi") + " 4M"), 0);
    err = {};
    vdi_handle *h = vdi_open(p("w.vdi").c_str(), OS_O_RDWR, &err);
    ASSERT_NE(h, nullptr) << errp_msg(&err);
    std::string raw(4 << 20, '\0');
    // The second write puts 100 bytes in block 0 and 4900 in block 1, the third starts unaligned
    // in block 3, and block 2 is never written. The fill letters come out as A, C and F, so
    // swapped pieces would show.
    for (int64_t at : {0ll, 1048576ll - 100, 3ll * 1048576 + 7}) {
        std::string piece(5000, (char)('A' + at % 7));
        raw.replace((size_t)at, piece.size(), piece);
        ASSERT_EQ(vdi_seek(h, at, 0), at);
        ASSERT_EQ(vdi_write(h, piece.data(), piece.size()), (int64_t)piece.size());
    }
    ASSERT_EQ(vdi_close(h), 0);
    put(p("w.raw"), raw);
    EXPECT_EQ(sh("qemu-img check -q " + p("w.vdi")), 0);
    EXPECT_EQ(sh("qemu-img compare -q -f vdi -F raw " + p("w.vdi") + " " + p("w.raw")), 0);
}

// Bounded random mutation of a small image's head and map: every image is
// refused or read without reading outside what the reader holds.
TEST_F(Vdi, HeadAndMapMutations)
{
    std::string blocks(4 * 512, '\0');
    for (size_t i = 0; i < blocks.size(); i++)
        blocks[i] = (char)i;
    const std::string good = make_vdi(8 * 512, 512, 8, {0, 1, VDI_BLOCK_FREE, 2, 3}, blocks);
    static const int fields[] = {64, 65, 66, 67, 340, 341, 344, 345, 368, 369, 370, 375, 376, 377, 378, 379,
                                 384, 385, 386, 387, 388};
    // The fixed seed gives the same mutants on every run, so a failure can be repeated.
    std::mt19937 r(11);
    int accepted = 0;
    for (int i = 0; i < 3000; i++) {
        std::string m = good;
        int flips = 1 + (int)(r() % 4);
        for (int f = 0; f < flips; f++) {
            // About half of the changes hit a listed head byte, the others one of the 32 bytes
            // that hold the 8 map entries.
            size_t at = r() % 2 ? (size_t)fields[r() % (sizeof fields / sizeof *fields)] : 512 + r() % 32;
            m[at] = (char)r();
        }
        put(p("m.vdi"), m);
        vdi_handle *h = open("m.vdi");
        if (h == NULL)
            continue;
        accepted++;
        int64_t size = vdi_get_size(h);
        char buf[1024];
        for (int k = 0; k < 8; k++) {
            int64_t at = size > 0 ? (int64_t)(r() % (uint64_t)size) : 0;
            // Results are ignored because a mutant may fail its reads; the length is cut so that
            // no request runs past the disk's end.
            if (vdi_seek(h, at, 0) == at)
                vdi_read(h, buf, (uint64_t)std::min<int64_t>((int64_t)sizeof buf, size - at));
        }
        vdi_close(h);
    }
    // Guards against a loop that proves nothing because nearly all mutants were refused at open.
    EXPECT_GT(accepted, 100);
}

}  // namespace
