// The stream-optimised VMDK writer, checked by qemu-img (check, compare,
// info) and by the layout of its head and tables.
#include <gtest/gtest.h>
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
#include "libvmdk/libvmdk.h"

namespace {

int sh(const std::string &cmd)
{
    int st = system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Random, zero and text runs: grains that deflate, that vanish and that do not.
std::string disk_data(size_t n, uint32_t seed)
{
    std::string s(n, '\0');
    std::mt19937 r(seed);
    for (size_t i = 0; i < n; i++) {
        size_t run = (i / 40000) % 3;
        s[i] = run == 0 ? (char)r() : run == 1 ? 0 : (char)('a' + i % 23);
    }
    return s;
}

class VmdkWriter : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vz_vmdk_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { sh("rm -rf '" + dir + "'"); }
    std::string p(const std::string &n) const { return dir + "/" + n; }
    std::string url(const std::string &n, uint64_t fsize, const std::string &more = "") const
    {
        return p(n) + "?fsize=" + std::to_string(fsize) + more;
    }
    vmdk_writer *open(const std::string &u, uint32_t flags = OS_O_RDWR | OS_O_CREAT)
    {
        err = {};
        return vmdk_open(u.c_str(), flags, &err);
    }
    // Writes data in pieces of bs at their offsets.
    void write_all(vmdk_writer *w, const std::string &data, size_t bs, size_t from = 0)
    {
        for (size_t off = from; off < data.size(); off += bs) {
            size_t n = std::min(bs, data.size() - off);
            ASSERT_EQ(vmdk_pwrite(w, data.data() + off, (uint32_t)n, (int64_t)off), (int)n) << errp_msg(&err);
        }
    }
    // qemu-img finds no error and the same bytes as the raw file.
    void expect_qemu_same(const std::string &img, const std::string &raw)
    {
        EXPECT_EQ(sh("qemu-img check -q '" + p(img) + "' >/dev/null 2>&1"), 0) << "check " << img;
        EXPECT_EQ(sh("qemu-img compare -q -f vmdk -F raw '" + p(img) + "' '" + p(raw) + "'"), 0) << "compare";
    }
    std::string dir;
    errp_rec err = {};
};

TEST_F(VmdkWriter, WholeDiskLayoutAndPeer)
{
    std::string data = disk_data(1 << 20, 1);
    std::ofstream(p("src.raw"), std::ios::binary) << data;
    vmdk_writer *w = open(url("a.vmdk", data.size()));
    ASSERT_NE(w, nullptr) << errp_msg(&err);
    EXPECT_EQ(vmdk_plug_fsize(w), 0);
    EXPECT_EQ(vmdk_plug_is_fixed_size(w), 2);
    EXPECT_EQ(vmdk_plug_sector_size(w), 512);
    write_all(w, data, 65536);
    ASSERT_EQ(vmdk_plug_close(w), 0);

    std::string img = slurp(p("a.vmdk"));
    ASSERT_GE(img.size(), 26u * 512);
    const auto *h = reinterpret_cast<const uint8_t *>(img.data());
    EXPECT_EQ(img.substr(0, 4), "KDMV");
    EXPECT_EQ(mem_get_u32(MEM_LE, h, 8), 0x30001u);
    EXPECT_EQ(mem_get_u64(MEM_LE, h, 12), 2048u);
    EXPECT_EQ(mem_get_u64(MEM_LE, h, 56), 21u);
    EXPECT_EQ(mem_get_u64(MEM_LE, h, 64), 26u);  // 21 + 1 directory + 4 table sectors
    EXPECT_EQ(mem_get_u32(MEM_LE, h, 21 * 512), 22u);  // the one table follows the directory
    uint32_t first = mem_get_u32(MEM_LE, h, 22 * 512);
    EXPECT_EQ(first, 26u);  // grain 0 holds random data: written first, at the overhead
    // An end-of-stream sector closes the grains.
    EXPECT_EQ(img.substr(img.size() - 512), std::string(512, '\0'));
    EXPECT_NE(img.find("createType=\"streamOptimized\""), std::string::npos);
    EXPECT_NE(img.find("RW 2048 SPARSE \"a.vmdk\""), std::string::npos);
    expect_qemu_same("a.vmdk", "src.raw");
    EXPECT_EQ(sh("qemu-img info '" + p("a.vmdk") + "' | grep -q 'virtual size: 1 MiB (1048576 bytes)'"), 0);
}

// Sizes that are no multiple of the grain, zero regions, skips inside a
// grain and odd write sizes.
TEST_F(VmdkWriter, ShapesOfData)
{
    struct Case {
        size_t size, bs;
        int level;
    };
    const Case cases[] = {{1000000, 65536, 0}, {3 * 65536 + 512, 4096, 1}, {200000, 1000, 6}, {512, 512, 9},
                          {5 << 20, 1 << 20, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bs=" + std::to_string(c.bs));
        std::string data = disk_data(c.size, (uint32_t)c.size);
        std::ofstream(p("src.raw"), std::ios::binary | std::ios::trunc) << data;
        sh("rm -f '" + p("b.vmdk") + "'");
        vmdk_writer *w = open(url("b.vmdk", c.size, "&pack_level=" + std::to_string(c.level)));
        ASSERT_NE(w, nullptr) << errp_msg(&err);
        write_all(w, data, c.bs);
        ASSERT_EQ(vmdk_plug_close(w), 0);
        expect_qemu_same("b.vmdk", "src.raw");
    }
}

TEST_F(VmdkWriter, GapsAreZerosAndZeroGrainsCostNothing)
{
    std::string data(1 << 20, '\0');
    for (size_t i = 300000; i < 300100; i++)
        data[i] = 'x';
    for (size_t i = 310000; i < 310050; i++)  // same grain, after a gap
        data[i] = 'y';
    std::ofstream(p("src.raw"), std::ios::binary) << data;
    vmdk_writer *w = open(url("g.vmdk", data.size()));
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(vmdk_pwrite(w, data.data() + 300000, 100, 300000), 100);
    ASSERT_EQ(vmdk_pwrite(w, data.data() + 310000, 50, 310000), 50);
    ASSERT_EQ(vmdk_pwrite(w, data.data() + 1048000, 576, 1048000), 576);
    ASSERT_EQ(vmdk_plug_close(w), 0);
    expect_qemu_same("g.vmdk", "src.raw");
    // Only the one grain with data is stored.
    std::string img = slurp(p("g.vmdk"));
    int stored = 0;
    for (int g = 0; g < 16; g++)
        stored += mem_get_u32(MEM_LE, img.data(), 22 * 512 + 4 * g) != 0;
    EXPECT_EQ(stored, 1);
}

TEST_F(VmdkWriter, RefusesWhatItCannotWrite)
{
    EXPECT_EQ(open(p("x.vmdk")), nullptr);
    EXPECT_EQ(err.code, VERR_INVALID_PARAMETER);
    EXPECT_NE(std::string(errp_msg(&err)).find("fsize"), std::string::npos) << errp_msg(&err);
    EXPECT_EQ(open(url("x.vmdk", 1000, "&pack_level=12")), nullptr);
    EXPECT_NE(std::string(errp_msg(&err)).find("pack_level=12"), std::string::npos);

    std::string data = disk_data(300000, 2);
    vmdk_writer *w = open(url("x.vmdk", data.size()));
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(vmdk_pwrite(w, data.data(), 70000, 0), 70000);
    EXPECT_EQ(vmdk_pwrite(w, data.data(), 100, 1000), -1);
    EXPECT_STREQ(errp_msg(&err), "Only supports tail write data");
    EXPECT_EQ(vmdk_pwrite(w, data.data(), 100, 400000), 0);                          // beyond fsize
    EXPECT_EQ(vmdk_pwrite(w, data.data() + 70000, 300000, 70000), 300000 - 70000);  // cut at fsize
    EXPECT_EQ(vmdk_plug_close(w), 0);

    std::ofstream(p("short.vmdk"), std::ios::binary) << std::string(100, 'k');
    EXPECT_EQ(open(url("short.vmdk", 1000)), nullptr);
    EXPECT_EQ(err.code, VERR_INVALID_FILE_HEAD);
    std::ofstream(p("junk.vmdk"), std::ios::binary) << std::string(4096, 'k');
    EXPECT_EQ(open(url("junk.vmdk", 1000)), nullptr);
    EXPECT_EQ(err.code, VERR_INVALID_FILE_HEAD);
}

// A close before the end leaves "kdmv"; a later open with the same size
// continues exactly where the data ends, also inside a grain.
TEST_F(VmdkWriter, ResumesWhereTheDataEnds)
{
    const size_t size = 1 << 20;
    std::string data = disk_data(size, 3);
    std::ofstream(p("src.raw"), std::ios::binary) << data;
    for (size_t stop : {100000u, 131072u, 5000u}) {
        SCOPED_TRACE(stop);
        sh("rm -f '" + p("r.vmdk") + "'");
        vmdk_writer *w = open(url("r.vmdk", size));
        ASSERT_NE(w, nullptr);
        ASSERT_EQ(vmdk_pwrite(w, data.data(), (uint32_t)stop, 0), (int)stop);
        ASSERT_EQ(vmdk_plug_close(w), 0);
        std::string img = slurp(p("r.vmdk"));
        EXPECT_EQ(img.substr(0, 4), "kdmv");
        EXPECT_EQ(mem_get_u64(MEM_LE, img.data(), 79), stop);

        EXPECT_EQ(open(url("r.vmdk", size + 512)), nullptr);  // another disk
        w = open(url("r.vmdk", size));
        ASSERT_NE(w, nullptr) << errp_msg(&err);
        EXPECT_EQ(vmdk_plug_fsize(w), (int64_t)stop);
        std::string back(stop, '?');
        EXPECT_EQ(vmdk_plug_pread(w, &back[0], (uint32_t)stop, 0), (int)stop) << errp_msg(&err);
        EXPECT_TRUE(back == data.substr(0, stop));
        write_all(w, data, 65536 + 1000, stop);
        ASSERT_EQ(vmdk_plug_close(w), 0);
        expect_qemu_same("r.vmdk", "src.raw");

        // A finished image opens finished and stays untouched.
        std::string before = slurp(p("r.vmdk"));
        w = open(url("r.vmdk", size));
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(vmdk_plug_fsize(w), (int64_t)size);
        EXPECT_EQ(vmdk_plug_is_fixed_size(w), 2);  // growable, all its data there
        EXPECT_EQ(vmdk_plug_close(w), 0);
        EXPECT_TRUE(slurp(p("r.vmdk")) == before);
    }
}

// What a copy killed at any moment leaves on disk (the file as it is
// between two writes) resumes from its last head: all its data reads back,
// and the rest written after it gives the whole disk. A kill right after a
// resume that took up a grain stored incomplete resumes as well.
TEST_F(VmdkWriter, KilledCopiesResumeFromTheirLastHead)
{
    const size_t size = (20 << 20) + 3000;
    std::string data = disk_data(size, 4);
    std::ofstream(p("src.raw"), std::ios::binary) << data;
    std::vector<std::string> snaps;
    vmdk_writer *w = open(url("k.vmdk", size));
    ASSERT_NE(w, nullptr) << errp_msg(&err);
    snaps.push_back(slurp(p("k.vmdk")));
    for (size_t off = 0; off < size; off += 1 << 20) {
        uint32_t n = (uint32_t)std::min<size_t>(1 << 20, size - off);
        ASSERT_EQ(vmdk_pwrite(w, data.data() + off, n, (int64_t)off), (int)n) << errp_msg(&err);
        if (off % (3 << 20) == 0 && off + n < size)
            snaps.push_back(slurp(p("k.vmdk")));
    }
    ASSERT_EQ(vmdk_plug_close(w), 0);
    // A close inside a grain, then a resume that is killed at once.
    sh("rm -f '" + p("k.vmdk") + "'");
    w = open(url("k.vmdk", size));
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(vmdk_pwrite(w, data.data(), 5040000, 0), 5040000);  // grain 76 holds text
    ASSERT_EQ(vmdk_plug_close(w), 0);
    w = open(url("k.vmdk", size));
    ASSERT_NE(w, nullptr) << errp_msg(&err);
    snaps.push_back(slurp(p("k.vmdk")));
    vmdk_plug_close(w);

    int64_t last = -1;
    for (size_t i = 0; i < snaps.size(); i++) {
        SCOPED_TRACE(i);
        std::ofstream(p("s.vmdk"), std::ios::binary | std::ios::trunc) << snaps[i];
        ASSERT_EQ(snaps[i].substr(0, 4), "kdmv");
        w = open(url("s.vmdk", size));
        ASSERT_NE(w, nullptr) << errp_msg(&err);
        int64_t at = vmdk_plug_fsize(w);
        EXPECT_EQ(at % 65536, 0);
        if (i + 1 < snaps.size()) {
            EXPECT_GE(at, last);  // later snapshots hold more
            last = at;
        }
        std::string back((size_t)at, '?');
        for (int64_t off = 0; off < at; off += 300000) {
            uint32_t n = (uint32_t)std::min<int64_t>(300000, at - off);
            ASSERT_EQ(vmdk_plug_pread(w, &back[(size_t)off], n, off), (int)n) << errp_msg(&err);
        }
        EXPECT_TRUE(back == data.substr(0, (size_t)at));
        write_all(w, data, 1 << 20, (size_t)at);
        ASSERT_EQ(vmdk_plug_close(w), 0);
        expect_qemu_same("s.vmdk", "src.raw");
    }
    EXPECT_GT(last, 8 << 20);
}

// Bounded random mutation of an unfinished image's head, tables and last
// grain: a resume refuses it or reads back and continues without touching
// memory it does not own (the sanitizer build checks that).
TEST_F(VmdkWriter, UnfinishedImageMutations)
{
    const size_t size = 3 << 20;
    std::string data = disk_data(size, 6);
    vmdk_writer *w = open(url("u.vmdk", size));
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(vmdk_pwrite(w, data.data(), 1500000, 0), 1500000);
    ASSERT_EQ(vmdk_plug_close(w), 0);
    const std::string good = slurp(p("u.vmdk"));
    const uint8_t *h = reinterpret_cast<const uint8_t *>(good.data());
    const size_t tables = mem_get_u64(MEM_LE, h, 56) * 512 + 512;  // after the one directory sector
    const size_t last = (size_t)mem_get_u32(MEM_LE, h, 87) * 512;
    std::mt19937 r(23);
    int resumed = 0;
    for (int i = 0; i < 1000; i++) {
        std::string m = good;
        int flips = 1 + (int)(r() % 2);
        for (int f = 0; f < flips; f++) {
            size_t at;
            switch (r() % 3) {
            case 0: at = 79 + r() % 13; break;          // resume offset, next free, level
            case 1: at = tables + r() % 96; break;      // the first entries
            default: at = last - 512 * (1 + r() % 4) + r() % 16; break;  // markers near the end
            }
            m[at] = (char)r();
        }
        std::ofstream(p("m.vmdk"), std::ios::binary | std::ios::trunc) << m;
        w = open(url("m.vmdk", size));
        if (w == NULL)
            continue;
        int64_t at = vmdk_plug_fsize(w);
        std::string back(70000, '\0');
        for (int64_t off = 0; off < at; off += 70000)
            vmdk_plug_pread(w, &back[0], (uint32_t)std::min<int64_t>(70000, at - off), off);
        if (at >= 0 && (size_t)at < size)
            vmdk_pwrite(w, data.data() + at, (uint32_t)std::min<size_t>(200000, size - (size_t)at), at);
        vmdk_plug_close(w);
        resumed++;
    }
    EXPECT_GT(resumed, 50);
}

// Bounded random mutation of heads: the parser refuses or accepts, and
// whatever it accepts has a geometry the writer can hold.
TEST_F(VmdkWriter, HeadMutations)
{
    vmdk_head h = {};
    memcpy(h.magic, "kdmv", 4);
    h.version = 3;
    h.flags = 0x30001;
    h.capacity = 4096;
    h.grain_size = 128;
    h.desc_offset = 1;
    h.desc_size = 20;
    h.gte_per_gt = 512;
    h.gd_offset = 21;
    h.overhead = 26;
    h.compress_alg = 1;
    h.resume_off = 65536;
    h.next_free = 40;
    uint8_t good[VMDK_HEAD_SIZE];
    vmdk_head_pack(&h, good);
    vmdk_head out;
    errp_rec e = {};
    ASSERT_EQ(vmdk_head_parse(good, &out, &e), 0) << errp_msg(&e);
    std::mt19937 r(7);
    for (int i = 0; i < 200000; i++) {
        uint8_t m[VMDK_HEAD_SIZE];
        memcpy(m, good, sizeof m);
        int flips = 1 + (int)(r() % 6);
        for (int f = 0; f < flips; f++)
            m[r() % 96] = (uint8_t)r();
        if (vmdk_head_parse(m, &out, &e) != 0)
            continue;
        vmdk_geom g;
        ASSERT_EQ(vmdk_init_tables(&g, &out), 1);
        EXPECT_LE(g.meta_bytes, 1ull << 30);
        EXPECT_LE(out.grain_size, 128u);
    }
}

}  // namespace
