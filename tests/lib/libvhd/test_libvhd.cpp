// The VHD reader against qemu-img's images and libvhdi's reading of sector
// bitmaps, and against heads and tables made to break it: block sizes the
// format does not allow, tables and blocks beyond the file or over the
// image's own tables, truncated images, and random mutations that keep the
// checksums right so that they reach the tables.
#include <gtest/gtest.h>
#include <libvhdi.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "libpal/memory/mem_field.h"
#include "libpal/os/os_file.h"
#include "libvhd/libvhd.h"

namespace {

int sh(const std::string &cmd)
{
    int st = system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

void put(const std::string &path, const std::string &data)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

uint8_t *u8(std::string &s) { return reinterpret_cast<uint8_t *>(&s[0]); }

std::string footer(uint64_t size, uint32_t type, uint64_t dyn_off)
{
    std::string f(VHD_FOOTER_SIZE, '\0');
    memcpy(&f[0], "conectix", 8);
    mem_set_u32(MEM_BE, u8(f), 8, 2);
    mem_set_u32(MEM_BE, u8(f), 12, 0x00010000);
    mem_set_u64(MEM_BE, u8(f), 16, dyn_off);
    memcpy(&f[28], "vzt ", 4);
    mem_set_u64(MEM_BE, u8(f), 40, size);
    mem_set_u64(MEM_BE, u8(f), 48, size);
    mem_set_u32(MEM_BE, u8(f), 56, 0x04000411);
    mem_set_u32(MEM_BE, u8(f), 60, type);
    mem_set_u32(MEM_BE, u8(f), 64, vhd_checksum(u8(f), VHD_FOOTER_SIZE, 64));
    return f;
}

// Puts the checksums of both footers and the dynamic header right again.
void fix_sums(std::string &img, bool dynamic)
{
    size_t end = img.size() - VHD_FOOTER_SIZE;
    mem_set_u32(MEM_BE, u8(img), (int32_t)end + 64, vhd_checksum(u8(img) + end, VHD_FOOTER_SIZE, 64));
    if (!dynamic)
        return;
    mem_set_u32(MEM_BE, u8(img), 64, vhd_checksum(u8(img), VHD_FOOTER_SIZE, 64));
    mem_set_u32(MEM_BE, u8(img), 512 + 36, vhd_checksum(u8(img) + 512, VHD_DYN_HEAD_SIZE, 36));
}

// An allocated block: its data, and its sector bitmap ("" for all present).
struct Blk {
    uint32_t idx;
    std::string data;
    std::string bitmap;
};

uint32_t bitmap_bytes(uint32_t bs) { return (std::max(bs / 512 / 8, 1u) + 511) / 512 * 512; }

// A dynamic VHD of our own: footer copy, dynamic header, table, the blocks
// in the order given, footer.
std::string make_dyn(uint64_t size, uint32_t bs, const std::vector<Blk> &blocks, uint32_t type = VHD_TYPE_DYNAMIC)
{
    uint32_t entries = (uint32_t)((size + bs - 1) / bs);
    std::string dyn(VHD_DYN_HEAD_SIZE, '\0');
    memcpy(&dyn[0], "cxsparse", 8);
    mem_set_u64(MEM_BE, u8(dyn), 8, ~0ull);
    mem_set_u64(MEM_BE, u8(dyn), 16, 1536);
    mem_set_u32(MEM_BE, u8(dyn), 24, 0x00010000);
    mem_set_u32(MEM_BE, u8(dyn), 28, entries);
    mem_set_u32(MEM_BE, u8(dyn), 32, bs);
    std::string bat((entries * 4 + 511) / 512 * 512, '\xff');
    std::string data;
    uint64_t at = 1536 + bat.size();
    for (const Blk &b : blocks) {
        mem_set_u32(MEM_BE, u8(bat), (int32_t)b.idx * 4, (uint32_t)(at / 512));
        std::string bm = b.bitmap.empty() ? std::string(bitmap_bytes(bs), '\xff') : b.bitmap;
        bm.resize(bitmap_bytes(bs), '\0');
        std::string d = b.data;
        d.resize(bs, '\0');
        data += bm + d;
        at += bm.size() + d.size();
    }
    std::string img = footer(size, type, 512) + dyn + bat + data + footer(size, type, 512);
    fix_sums(img, true);
    return img;
}

std::string pattern(size_t n, uint32_t seed)
{
    std::string s(n, '\0');
    std::mt19937 r(seed);
    for (char &c : s)
        c = (char)r();
    return s;
}

class Vhd : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vz_vhd_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { sh("rm -rf '" + dir + "'"); }
    std::string p(const std::string &n) const { return dir + "/" + n; }
    vhd_handle *open(const std::string &name)
    {
        err = {};
        return vhd_open(p(name).c_str(), OS_O_RDONLY, &err);
    }
    // The whole disk in pieces of the size given, or "" when a read fails.
    std::string read_all(vhd_handle *h, size_t piece)
    {
        std::string out((size_t)vhd_get_size(h), '\0');
        for (size_t off = 0; off < out.size(); off += piece) {
            size_t n = std::min(piece, out.size() - off);
            if (vhd_pread(h, &out[off], n, off) != (int64_t)n)
                return "";
        }
        return out;
    }
    // The whole disk as libvhdi reads it.
    std::string libvhdi_read(const std::string &name)
    {
        libvhdi_file_t *f = NULL;
        libvhdi_error_t *e = NULL;
        std::string out;
        size64_t size = 0;
        if (libvhdi_file_initialize(&f, &e) == 1 && libvhdi_file_open(f, p(name).c_str(), 1, &e) == 1 &&
            libvhdi_file_get_media_size(f, &size, &e) == 1) {
            out.resize((size_t)size);
            if (libvhdi_file_read_buffer_at_offset(f, &out[0], out.size(), 0, &e) != (ssize_t)size) {
                char text[2048];
                libvhdi_error_backtrace_sprint(e, text, sizeof text);
                out = text;
            }
            libvhdi_file_close(f, &e);
        }
        libvhdi_error_free(&e);
        libvhdi_file_free(&f, &e);
        return out;
    }
    std::string dir;
    errp_rec err = {};
};

TEST_F(Vhd, QemuImagesReadBack)
{
    // Random, zeros (left unallocated in 2 MiB blocks), text; the size is
    // not whole blocks, and without force_size qemu rounds it to a disk
    // geometry of its own.
    std::string src(7 * 1048576 + 12345, '\0');
    std::mt19937 r(3);
    for (size_t i = 0; i < src.size(); i++)
        src[i] = i < 1500000 ? (char)r() : i < 4200000 ? 0 : (char)('a' + i % 17);
    put(p("src.raw"), src);
    for (const char *opt : {"subformat=dynamic,force_size=on", "subformat=fixed,force_size=on",
                            "subformat=dynamic", "subformat=fixed"}) {
        SCOPED_TRACE(opt);
        sh("rm -f " + p("q.vhd") + " " + p("q.raw"));
        ASSERT_EQ(sh("qemu-img convert -f raw -O vpc -o " + std::string(opt) + " " + p("src.raw") + " " + p("q.vhd")),
                  0);
        ASSERT_EQ(sh("qemu-img convert -f vpc -O raw " + p("q.vhd") + " " + p("q.raw")), 0);
        const std::string want = slurp(p("q.raw"));
        vhd_handle *h = open("q.vhd");
        ASSERT_NE(h, nullptr) << errp_msg(&err);
        EXPECT_EQ(vhd_get_size(h), (int64_t)want.size());
        EXPECT_TRUE(vhd_info(h)->footer_at_end);
        for (size_t piece : {300000ul, 1048576ul, 4096ul * 1024 + 512}) {
            std::string got = read_all(h, piece);
            ASSERT_EQ(got.size(), want.size()) << errp_msg(&err);
            EXPECT_TRUE(got == want) << piece;
            EXPECT_TRUE(got.substr(0, src.size()) == src);
        }
        if (vhd_info(h)->disk_type == VHD_TYPE_DYNAMIC) {
            // Block 1 lies wholly in the zeros: the table leaves it free.
            std::string img = slurp(p("q.vhd"));
            EXPECT_EQ(mem_get_u32(MEM_BE, img.data(), (int32_t)vhd_info(h)->table_offset + 4), VHD_BLOCK_FREE);
        }
        char c;
        EXPECT_EQ(vhd_pread(h, &c, 1, (uint64_t)vhd_get_size(h)), -1);
        EXPECT_EQ(err.code, VERR_INVALID_PARAMETER);
        vhd_close(h);
    }
}

// The disk a made image holds: sectors of allocated blocks whose bitmap bit
// (sector 0 in the high bit of byte 0) is set, zeros elsewhere.
std::string disk_of(uint64_t size, uint32_t bs, const std::vector<Blk> &blocks)
{
    std::string d((size_t)size, '\0');
    for (const Blk &b : blocks) {
        for (uint32_t s = 0; s < bs / 512 && (uint64_t)b.idx * bs + s * 512 < size; s++) {
            bool present =
                b.bitmap.empty() || (s / 8 < b.bitmap.size() && ((uint8_t)b.bitmap[s / 8] >> (7 - s % 8)) & 1);
            if (present)
                d.replace((size_t)b.idx * bs + s * 512, std::min<size_t>(512, size - ((uint64_t)b.idx * bs + s * 512)),
                          b.data.substr(s * 512, 512));
        }
    }
    return d;
}

// Sectors whose bitmap bit is clear read as zeros; block sizes from one
// sector (which libvhdi refuses) up. libvhdi 20210425 agrees on images of
// whole bitmaps only: after a clear bit it reads present sectors as zeros
// too, so partial bitmaps are checked against their meaning alone.
TEST_F(Vhd, SectorBitmaps)
{
    for (uint32_t bs : {512u, 4096u, 65536u, 1u << 21}) {
        for (bool whole : {true, false}) {
            SCOPED_TRACE(std::to_string(bs) + (whole ? " whole bitmaps" : " partial bitmaps"));
            const uint64_t size = 5ull * bs - 1024;  // the last block used in part
            const std::string bytes = whole ? "\xff" : "\xa5\xff\x00\x80\x0f\x01";
            std::string some(bitmap_bytes(bs), '\0');
            for (size_t i = 0; i < some.size(); i++)
                some[i] = bytes[i % bytes.size()];
            std::vector<Blk> blocks = {{3, pattern(bs, 1), ""}, {0, pattern(bs, 2), some}, {4, pattern(bs, 3), ""}};
            if (!whole) {
                blocks[2].bitmap = "\x7f";
                if (bs > 512)
                    blocks.push_back({1, pattern(bs, 4), std::string(bitmap_bytes(bs), '\0')});
            }
            put(p("b.vhd"), make_dyn(size, bs, blocks));
            const std::string want = disk_of(size, bs, blocks);
            if (bs > 512 && whole) {
                EXPECT_TRUE(libvhdi_read("b.vhd") == want);
            }
            vhd_handle *h = open("b.vhd");
            ASSERT_NE(h, nullptr) << errp_msg(&err);
            for (size_t piece : {(size_t)size, (size_t)1000, (size_t)512 * 3 + 7}) {
                std::string got = read_all(h, piece);
                EXPECT_TRUE(got == want) << piece << " " << errp_msg(&err);
            }
            vhd_close(h);
        }
    }
}

TEST_F(Vhd, HeadsRefused)
{
    const uint32_t bs = 4096;
    const std::string good = make_dyn(4 * bs, bs, {{0, pattern(bs, 5), ""}, {2, pattern(bs, 6), ""}});
    put(p("good.vhd"), good);
    vhd_handle *h = open("good.vhd");
    ASSERT_NE(h, nullptr) << errp_msg(&err);
    vhd_close(h);
    const int end = (int)good.size() - VHD_FOOTER_SIZE;
    struct Case {
        const char *why;
        int off, width;  // width 0: the byte is flipped and the sums kept wrong
        uint64_t value;
    };
    const Case cases[] = {
        {"footer checksum", end + 50, 0, 0},
        {"disk type 5", end + 60, 4, 5},
        {"disk size beyond int64", end + 48, 8, 1ull << 63},
        {"dynamic header checksum", 512 + 40, 0, 0},
        {"dynamic header cookie", 512, 1, 'X'},
        {"block size 0", 512 + 32, 4, 0},
        {"block size not a power of two", 512 + 32, 4, 3 * 512},
        {"block size under a sector", 512 + 32, 4, 256},
        {"block size 512 MiB", 512 + 32, 4, 0x20000000},
        {"block size 1 GiB", 512 + 32, 4, 0x40000000},
        {"block size 2 GiB", 512 + 32, 4, 0x80000000},
        {"table too small", 512 + 28, 4, 3},
        {"table beyond the file", 512 + 16, 8, good.size() - 8},
        {"table over the footer copy", 512 + 16, 8, 0},
        {"dynamic header beyond the file", end + 16, 8, good.size() - 100},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::string bad = good;
        if (c.width == 0) {
            bad[(size_t)c.off] ^= 1;
            if (c.off >= end)
                bad[(size_t)(c.off - end)] ^= 1;
        }
        else if (c.width == 1)
            bad[(size_t)c.off] = (char)c.value;
        else if (c.width == 4)
            mem_set_u32(MEM_BE, u8(bad), c.off, (uint32_t)c.value);
        else
            mem_set_u64(MEM_BE, u8(bad), c.off, c.value);
        if (c.width != 0) {
            // The copy at the start says the same: neither footer helps.
            if (c.off >= end)
                memcpy(&bad[0], &bad[(size_t)end], VHD_FOOTER_SIZE);
            fix_sums(bad, true);
        }
        put(p("bad.vhd"), bad);
        EXPECT_EQ(open("bad.vhd"), nullptr);
        EXPECT_EQ(err.code, VERR_INVALID_FILE_HEAD) << errp_msg(&err);
        vhd_head_info hi;
        EXPECT_EQ(vhd_head_load(p("bad.vhd").c_str(), &hi, &err), -1);
    }
    // A fixed image whose footer claims more than the file holds.
    std::string fixed = pattern(8192, 7) + footer(8192 + 512, VHD_TYPE_FIXED, ~0ull);
    put(p("fixed.vhd"), fixed);
    EXPECT_EQ(open("fixed.vhd"), nullptr);
    EXPECT_EQ(err.code, VERR_INVALID_FILE_HEAD);
    put(p("short.vhd"), good.substr(0, 300));
    EXPECT_EQ(open("short.vhd"), nullptr);
    EXPECT_EQ(err.code, VERR_INVALID_FILE_HEAD);
    EXPECT_EQ(open("none.vhd"), nullptr);
    EXPECT_EQ(err.code, VERR_FILE_NOT_FOUND);
    EXPECT_NE(std::string(errp_msg(&err)).find("No such file or directory"), std::string::npos) << errp_msg(&err);
    // A differencing image: its head is checked, but only libvhdi reads it.
    put(p("diff.vhd"), make_dyn(4 * bs, bs, {}, VHD_TYPE_DIFF));
    vhd_head_info hi;
    EXPECT_EQ(vhd_head_load(p("diff.vhd").c_str(), &hi, &err), 0) << errp_msg(&err);
    EXPECT_EQ(hi.disk_type, (uint32_t)VHD_TYPE_DIFF);
    EXPECT_EQ(hi.block_size, bs);
    EXPECT_EQ(open("diff.vhd"), nullptr);
    EXPECT_EQ(err.code, VERR_NOT_SUPPORTED);
}

// Blocks the file does not hold, or that the table puts over the image's
// own tables, fail their reads; free blocks beside them still read.
TEST_F(Vhd, DamagedDataIsAnError)
{
    const uint32_t bs = 4096;
    const std::string img = make_dyn(4 * bs, bs, {{0, pattern(bs, 8), ""}, {1, pattern(bs, 9), ""}});
    const int bat = 1536;
    struct Case {
        const char *why;
        uint32_t entry1;
        int code;
    };
    const Case cases[] = {
        {"past the end of the file", (uint32_t)(img.size() / 512 + 10), VERR_READ_ERROR},
        {"over the footer at the end", (uint32_t)(img.size() / 512 - 2), VERR_READ_ERROR},
        {"over the table", 3, VERR_INVALID_FILE_HEAD},
        {"over the footer copy", 0, VERR_INVALID_FILE_HEAD},
        {"far past 2 TiB", 0xfffffff0u, VERR_READ_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::string bad = img;
        mem_set_u32(MEM_BE, u8(bad), bat + 4, c.entry1);
        put(p("d.vhd"), bad);
        vhd_handle *h = open("d.vhd");
        ASSERT_NE(h, nullptr) << errp_msg(&err);
        std::string buf(bs, '?');
        EXPECT_EQ(vhd_pread(h, &buf[0], bs, 0), bs);
        EXPECT_EQ(buf, pattern(bs, 8));
        EXPECT_EQ(vhd_pread(h, &buf[0], 512, bs + 512), -1);
        EXPECT_EQ(err.code, c.code) << errp_msg(&err);
        EXPECT_EQ(vhd_pread(h, &buf[0], bs, 2 * bs), bs);
        EXPECT_EQ(buf, std::string(bs, '\0'));
        vhd_close(h);
    }
    // Cut inside block 1: the copy of the footer at the start opens it, and
    // block 1 is a read error, never zeros.
    put(p("cut.vhd"), img.substr(0, img.size() - 512 - 1000));
    vhd_handle *h = open("cut.vhd");
    ASSERT_NE(h, nullptr) << errp_msg(&err);
    EXPECT_FALSE(vhd_info(h)->footer_at_end);
    std::string buf(bs, '?');
    EXPECT_EQ(vhd_pread(h, &buf[0], bs, 0), bs);
    EXPECT_EQ(buf, pattern(bs, 8));
    EXPECT_EQ(vhd_pread(h, &buf[0], bs, bs), -1);
    EXPECT_EQ(err.code, VERR_READ_ERROR);
    EXPECT_EQ(vhd_pread(h, &buf[0], 512, 3 * bs), 512);
    vhd_close(h);
    // A fixed image is its disk and its footer; without the footer at the
    // end it is no image at all.
    std::string fixed = pattern(8192, 10) + footer(8192, VHD_TYPE_FIXED, ~0ull);
    put(p("f.vhd"), fixed);
    h = open("f.vhd");
    ASSERT_NE(h, nullptr) << errp_msg(&err);
    EXPECT_EQ(read_all(h, 3000), fixed.substr(0, 8192));
    vhd_close(h);
    put(p("f.vhd"), fixed.substr(0, 8192 + 100));
    EXPECT_EQ(open("f.vhd"), nullptr);
    EXPECT_EQ(err.code, VERR_INVALID_FILE_HEAD);
}

// Bounded random mutation of a small image's footers, dynamic header and
// table, the checksums made right again most of the time so the mutants
// reach the tables: every image is refused or read without reading outside
// what the reader holds (the sanitizer build checks that).
TEST_F(Vhd, HeadAndTableMutations)
{
    const uint32_t bs = 2048;
    std::string half(bitmap_bytes(bs), '\0');
    half[0] = (char)0x5a;
    const std::string good = make_dyn(6 * bs, bs, {{0, pattern(bs, 11), ""}, {2, pattern(bs, 12), half},
                                                   {5, pattern(bs, 13), ""}});
    const int end = (int)good.size() - VHD_FOOTER_SIZE;
    // Fields: footer type, data offset, sizes; dynamic header table offset,
    // entries, block size; the table.
    static const int fields[] = {16, 17, 22, 23, 47, 48, 53, 54, 55, 60, 63, 512 + 16, 512 + 22, 512 + 23,
                                 512 + 28, 512 + 30, 512 + 31, 512 + 32, 512 + 33, 512 + 34, 512 + 35};
    std::mt19937 r(17);
    int accepted = 0;
    for (int i = 0; i < 3000; i++) {
        std::string m = good;
        int flips = 1 + (int)(r() % 4);
        for (int f = 0; f < flips; f++) {
            size_t at;
            switch (r() % 3) {
            case 0: at = (size_t)fields[r() % (sizeof fields / sizeof *fields)]; break;
            case 1: at = (size_t)end + (size_t)fields[r() % 11]; break;
            default: at = 1536 + r() % 24; break;
            }
            m[at] = (char)r();
        }
        if (r() % 8 != 0)
            fix_sums(m, true);
        put(p("m.vhd"), m);
        vhd_handle *h = open("m.vhd");
        if (h == NULL)
            continue;
        accepted++;
        auto size = (uint64_t)vhd_get_size(h);
        char buf[5000];
        for (int k = 0; k < 8; k++) {
            uint64_t at = size > 0 ? r() % size : 0;
            vhd_pread(h, buf, std::min<uint64_t>(sizeof buf, size - at), at);
        }
        vhd_close(h);
    }
    EXPECT_GT(accepted, 300);
}

}  // namespace
