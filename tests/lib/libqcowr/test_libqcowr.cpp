// The qcow reader against qemu-img's images (qcow, qcow2 v2 and v3, plain,
// compressed, subclusters, zero clusters, cluster sizes 512 to 2 MiB), and
// against images damaged to break it: cut short, compressed bits on plain
// clusters, entries pointing at the last byte, refused heads, and random
// mutations of the head and tables.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "libpal/memory/mem_field.h"
#include "libqcowr/libqcowr.h"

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

// Random, zero and text runs of uneven lengths, and an odd tail.
std::string disk_data(size_t n, uint32_t seed)
{
    std::string s(n, '\0');
    std::mt19937 r(seed);
    for (size_t i = 0; i < n; i++) {
        size_t run = (i / 270000) % 3;
        s[i] = run == 0 ? (char)r() : run == 1 ? 0 : (char)('a' + i % 23);
    }
    return s;
}

uint64_t be64_at(const std::string &img, uint64_t at)
{
    return mem_get_u64(MEM_BE, img.data(), (int32_t)at);
}

void set_be64(std::string &img, uint64_t at, uint64_t v) { mem_set_u64(MEM_BE, &img[0], (int32_t)at, v); }

// File offset of the first L1 entry and of the first non-zero entry of the
// L2 table it names (of a compressed cluster, when asked), and the disk
// offset of that cluster.
struct entry_place {
    uint64_t l1, l2, disk;
};
entry_place first_entry(const std::string &img, bool compressed = false)
{
    bool v1 = mem_get_u32(MEM_BE, img.data(), 4) == 1;
    uint64_t flag = v1 ? 1ull << 63 : 1ull << 62;
    uint32_t cluster_bits = v1 ? (uint8_t)img[32] : mem_get_u32(MEM_BE, img.data(), 20);
    uint64_t l1 = be64_at(img, 40);
    uint64_t l2 = be64_at(img, l1) & 0x00fffffffffffe00ull;
    for (uint64_t at = l2; at + 8 <= img.size(); at += 8) {
        uint64_t e = be64_at(img, at);
        if (e != 0 && (!compressed || (e & flag)))
            return {l1, at, (at - l2) / 8 << cluster_bits};
    }
    return {l1, l2, 0};
}

class Qcow : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vz_qcow_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { sh("rm -rf '" + dir + "'"); }
    std::string p(const std::string &n) const { return dir + "/" + n; }
    qcowr_handle *open(const std::string &name)
    {
        err = {};
        return qcowr_open(p(name).c_str(), &err);
    }
    // The whole disk in pieces of the size given, or "" when a read fails.
    std::string read_all(qcowr_handle *h, size_t piece)
    {
        std::string out((size_t)qcowr_get_size(h), '\0');
        for (size_t off = 0; off < out.size(); off += piece) {
            size_t n = std::min(piece, out.size() - off);
            if (qcowr_pread(h, &out[off], n, off) != (int64_t)n)
                return "";
        }
        return out;
    }
    // Opens name and reads it whole: the error code of the read, 0 when it
    // all reads, 1 when the open fails.
    int read_code(const std::string &name)
    {
        qcowr_handle *h = open(name);
        if (h == nullptr)
            return 1;
        std::string got = read_all(h, 1 << 20);
        qcowr_close(h);
        return got.empty() ? err.code : 0;
    }
    std::string dir;
    errp_rec err = {};
};

TEST_F(Qcow, QemuImagesReadBack)
{
    // Not a whole number of clusters; qemu-img rounds the disk up to sectors.
    std::string src = disk_data(3 * 1048576 + 12345, 7);
    put(p("src.raw"), src);
    struct Case {
        const char *fmt, *opts;
        bool compress;
        uint32_t version;
    };
    const Case cases[] = {
        {"qcow", "", false, 1},
        {"qcow", "", true, 1},
        {"qcow2", "compat=0.10", false, 2},
        {"qcow2", "compat=1.1", false, 3},
        {"qcow2", "compat=0.10,cluster_size=512", false, 2},
        {"qcow2", "cluster_size=2M", false, 3},
        {"qcow2", "compat=0.10", true, 2},
        {"qcow2", "compat=1.1", true, 3},
        {"qcow2", "cluster_size=512", true, 3},
        {"qcow2", "cluster_size=2M", true, 3},
        {"qcow2", "extended_l2=on", false, 3},
        {"qcow2", "extended_l2=on,cluster_size=2M", true, 3},
        {"qcow2", "preallocation=metadata", false, 3},
    };
    for (const Case &c : cases) {
        std::string what = std::string(c.fmt) + " " + c.opts + (c.compress ? " -c" : "");
        SCOPED_TRACE(what);
        sh("rm -f " + p("i.img") + " " + p("q.raw"));
        std::string o = c.opts[0] ? std::string(" -o ") + c.opts : "";
        // qemu-img ends 1 after writing a compressed qcow image that it reads
        // back whole: the read by qemu-img below is the check that counts.
        sh(std::string("qemu-img convert -q ") + (c.compress ? "-c " : "") + "-f raw -O " + c.fmt + o + " " +
           p("src.raw") + " " + p("i.img"));
        ASSERT_EQ(sh("qemu-img convert -q -f " + std::string(c.fmt) + " -O raw " + p("i.img") + " " + p("q.raw")), 0);
        std::string peer = slurp(p("q.raw"));
        ASSERT_EQ(peer.substr(0, src.size()), src);
        qcowr_handle *h = open("i.img");
        ASSERT_NE(h, nullptr) << errp_msg(&err);
        EXPECT_EQ(qcowr_get_info(h)->version, c.version);
        EXPECT_EQ(qcowr_get_size(h), (int64_t)peer.size());
        // Pieces of a sector, of an odd length and across many clusters.
        for (size_t piece : {(size_t)512, (size_t)77777, (size_t)(2 << 20)}) {
            SCOPED_TRACE(piece);
            EXPECT_TRUE(read_all(h, piece) == peer) << errp_msg(&err);
        }
        char b[10];
        EXPECT_EQ(qcowr_pread(h, b, 10, peer.size() - 5), -1);
        qcowr_close(h);
    }
}

// Zero clusters of version 3, with and without the place kept, and clusters
// never written, between data clusters.
TEST_F(Qcow, ZeroAndUnallocatedClusters)
{
    ASSERT_EQ(sh("qemu-img create -q -f qcow2 " + p("z.qcow2") + " 1M"), 0);
    ASSERT_EQ(sh("qemu-io -c 'write -q -P 0x55 0 256k' -c 'write -q -z 64k 64k' -c 'write -q -z -u 128k 64k' "
                 "-c 'write -q -P 0x66 700k 10k' " + p("z.qcow2") + " >/dev/null"), 0);
    ASSERT_EQ(sh("qemu-img convert -q -O raw " + p("z.qcow2") + " " + p("z.raw")), 0);
    std::string want = slurp(p("z.raw"));
    ASSERT_EQ(want[65536], 0);
    ASSERT_EQ(want[200000], 0x55);
    qcowr_handle *h = open("z.qcow2");
    ASSERT_NE(h, nullptr) << errp_msg(&err);
    EXPECT_TRUE(read_all(h, 4096) == want);
    EXPECT_TRUE(read_all(h, 1 << 20) == want);
    qcowr_close(h);
}

// A disk far larger than its file, and data clusters moved past 4 GiB into
// a sparse file: offsets are kept in 64 bits all the way.
TEST_F(Qcow, FarOffsets)
{
    ASSERT_EQ(sh("qemu-img create -q -f qcow2 " + p("far.qcow2") + " 10G"), 0);
    ASSERT_EQ(sh("qemu-io -c 'write -q -P 0x77 9G 64k' -c 'write -q -P 0x78 64k 64k' " + p("far.qcow2") +
                 " >/dev/null"), 0);
    std::string img = slurp(p("far.qcow2"));
    // The L2 entry of disk cluster 1 now names 5 GiB + 64 KiB in the file.
    entry_place at = first_entry(img);
    ASSERT_EQ(at.disk, 65536u);
    const uint64_t far = (5ull << 30) + 65536;
    std::string moved = img.substr(be64_at(img, at.l2) & 0x00fffffffffffe00ull, 65536);
    set_be64(img, at.l2, (1ull << 63) | far);
    put(p("far.qcow2"), img);
    ASSERT_EQ(truncate(p("far.qcow2").c_str(), (off_t)(far + 65536)), 0);
    {
        std::fstream f(p("far.qcow2"), std::ios::binary | std::ios::in | std::ios::out);
        f.seekp((std::streamoff)far);
        f.write(moved.data(), (std::streamsize)moved.size());
    }
    qcowr_handle *h = open("far.qcow2");
    ASSERT_NE(h, nullptr) << errp_msg(&err);
    EXPECT_EQ(qcowr_get_size(h), 10ll << 30);
    std::string got(3 * 65536, '?');
    ASSERT_EQ(qcowr_pread(h, &got[0], got.size(), 0), (int64_t)got.size()) << errp_msg(&err);
    EXPECT_EQ(got.substr(0, 65536), std::string(65536, '\0'));
    EXPECT_EQ(got.substr(65536, 65536), std::string(65536, 0x78));
    EXPECT_EQ(got.substr(131072), std::string(65536, '\0'));
    ASSERT_EQ(qcowr_pread(h, &got[0], 65536, 9ull << 30), 65536) << errp_msg(&err);
    EXPECT_EQ(got.substr(0, 65536), std::string(65536, 0x77));
    qcowr_close(h);
}

TEST_F(Qcow, HeadsRefused)
{
    ASSERT_EQ(sh("qemu-img create -q -f qcow2 " + p("good.qcow2") + " 4M"), 0);
    ASSERT_EQ(sh("qemu-img create -q -f qcow " + p("good.qcow") + " 4M"), 0);
    const std::string v3 = slurp(p("good.qcow2")), v1 = slurp(p("good.qcow"));
    struct Case {
        const char *why;
        const std::string *img;
        int off, width;
        uint64_t value;
        int code;
    };
    const Case cases[] = {
        {"magic", &v3, 0, 4, 0x514649fa, VERR_INVALID_FILE_HEAD},
        {"version 4", &v3, 4, 4, 4, VERR_NOT_SUPPORTED},
        {"version 0", &v3, 4, 4, 0, VERR_NOT_SUPPORTED},
        {"cluster bits 8", &v3, 20, 4, 8, VERR_INVALID_FILE_HEAD},
        {"cluster bits 22", &v3, 20, 4, 22, VERR_INVALID_FILE_HEAD},
        {"encrypted", &v3, 32, 4, 1, VERR_NOT_SUPPORTED},
        {"disk beyond the L1 table", &v3, 24, 8, 1ull << 40, VERR_INVALID_FILE_HEAD},
        {"L1 table past the file", &v3, 40, 8, 1ull << 30, VERR_INVALID_FILE_HEAD},
        {"L1 table unaligned", &v3, 40, 8, 0x30008, VERR_INVALID_FILE_HEAD},
        {"L1 table huge", &v3, 36, 4, 0x10000000, VERR_INVALID_FILE_HEAD},
        {"unknown incompatible feature", &v3, 72, 8, 1ull << 7, VERR_NOT_SUPPORTED},
        {"external data file", &v3, 72, 8, 1ull << 2, VERR_NOT_SUPPORTED},
        {"subclusters of 512-byte clusters", &v3, 72, 8, 1ull << 4, VERR_INVALID_FILE_HEAD},
        {"head length short", &v3, 100, 4, 100, VERR_INVALID_FILE_HEAD},
        {"v1 cluster bits 17", &v1, 32, 1, 17, VERR_INVALID_FILE_HEAD},
        {"v1 L2 bits 5", &v1, 33, 1, 5, VERR_INVALID_FILE_HEAD},
        {"v1 encrypted", &v1, 36, 4, 1, VERR_NOT_SUPPORTED},
        {"v1 L1 table past the file", &v1, 40, 8, 1ull << 32, VERR_INVALID_FILE_HEAD},
        {"v1 disk huge", &v1, 24, 8, 1ull << 62, VERR_INVALID_FILE_HEAD},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::string bad = *c.img;
        if (c.width == 1)
            bad[c.off] = (char)c.value;
        else if (c.width == 4)
            mem_set_u32(MEM_BE, &bad[0], c.off, (uint32_t)c.value);
        else
            set_be64(bad, c.off, c.value);
        // A 512-byte cluster cannot hold subclusters.
        if (std::string(c.why).find("subclusters") != std::string::npos)
            mem_set_u32(MEM_BE, &bad[0], 20, 9);
        put(p("bad.qcow2"), bad);
        EXPECT_EQ(open("bad.qcow2"), nullptr);
        EXPECT_EQ(err.code, c.code) << errp_msg(&err);
    }
    // zstd, a backing file, a head cut short, no file.
    if (sh("qemu-img create -q -f qcow2 -o compression_type=zstd " + p("zstd.qcow2") + " 1M 2>/dev/null") == 0) {
        EXPECT_EQ(open("zstd.qcow2"), nullptr);
        EXPECT_EQ(err.code, VERR_NOT_SUPPORTED);
        EXPECT_NE(std::string(errp_msg(&err)).find("zstd"), std::string::npos) << errp_msg(&err);
    }
    ASSERT_EQ(sh("qemu-img create -q -f qcow2 -F qcow2 -b " + p("good.qcow2") + " " + p("over.qcow2")), 0);
    EXPECT_EQ(open("over.qcow2"), nullptr);
    EXPECT_EQ(err.code, VERR_NOT_SUPPORTED);
    EXPECT_NE(std::string(errp_msg(&err)).find("backing file [" + p("good.qcow2") + "]"), std::string::npos)
        << errp_msg(&err);
    put(p("short.qcow2"), v3.substr(0, 90));
    EXPECT_EQ(open("short.qcow2"), nullptr);
    EXPECT_EQ(err.code, VERR_INVALID_FILE_HEAD);
    EXPECT_EQ(open("none.qcow2"), nullptr);
    EXPECT_EQ(err.code, VERR_FILE_NOT_FOUND);
    EXPECT_NE(std::string(errp_msg(&err)).find("none.qcow2: No such file or directory"), std::string::npos)
        << errp_msg(&err);
    // The dirty bit only says the counts of references may be stale.
    std::string dirty = v3;
    set_be64(dirty, 72, 1);
    put(p("dirty.qcow2"), dirty);
    qcowr_handle *h = open("dirty.qcow2");
    EXPECT_NE(h, nullptr) << errp_msg(&err);
    qcowr_close(h);
}

// Images cut short anywhere, plain and compressed: a read error where the
// file ends, never zeros; the bytes before it read as they were.
TEST_F(Qcow, TruncatedImagesFail)
{
    std::string src = disk_data(16 << 20, 3);
    put(p("src.raw"), src);
    for (const char *c : {"", "-c "}) {
        SCOPED_TRACE(c);
        sh("rm -f " + p("full.qcow2"));
        ASSERT_EQ(sh(std::string("qemu-img convert -q ") + c + "-f raw -O qcow2 " + p("src.raw") + " " + p("full.qcow2")), 0);
        const std::string full = slurp(p("full.qcow2"));
        for (double part : {0.93, 0.6, 0.45, 0.1, 0.02}) {
            size_t cut = (size_t)((double)full.size() * part);
            SCOPED_TRACE(cut);
            put(p("cut.qcow2"), full.substr(0, cut));
            int code = read_code("cut.qcow2");
            EXPECT_TRUE(code == VERR_EOF || code == VERR_INVALID_FILE_BODY || code == 1) << code << errp_msg(&err);
        }
    }
    // The cuts of the outside runs, on the same kind of image.
    ASSERT_EQ(sh("qemu-img convert -q -f raw -O qcow2 " + p("src.raw") + " " + p("full.qcow2")), 0);
    for (size_t cut : {7503872u, 5000000u, 7400000u}) {
        SCOPED_TRACE(cut);
        ASSERT_EQ(sh("cp " + p("full.qcow2") + " " + p("cut.qcow2") + " && truncate -s " + std::to_string(cut) + " " +
                     p("cut.qcow2")), 0);
        qcowr_handle *h = open("cut.qcow2");
        ASSERT_NE(h, nullptr) << errp_msg(&err);
        // Read cluster by cluster: what the file holds reads as the source,
        // the first cluster it does not hold fails.
        std::string got(65536, '\0');
        size_t off = 0;
        for (; off < src.size(); off += got.size()) {
            if (qcowr_pread(h, &got[0], got.size(), off) != (int64_t)got.size())
                break;
            ASSERT_TRUE(got == src.substr(off, got.size())) << off;
        }
        EXPECT_LT(off, src.size());
        EXPECT_EQ(err.code, VERR_EOF) << errp_msg(&err);
        EXPECT_NE(std::string(errp_msg(&err)).find("disk offset " + std::to_string(off)), std::string::npos)
            << errp_msg(&err);
        qcowr_close(h);
    }
}

// Entries a library once crashed on or read past its buffer for.
TEST_F(Qcow, DamagedEntriesFail)
{
    std::string src = disk_data(1 << 20, 9);
    put(p("src.raw"), src);
    ASSERT_EQ(sh("qemu-img convert -q -f raw -O qcow " + p("src.raw") + " " + p("v1.qcow")), 0);
    ASSERT_EQ(sh("qemu-img convert -q -f raw -O qcow2 " + p("src.raw") + " " + p("v3.qcow2")), 0);
    ASSERT_EQ(sh("qemu-img convert -q -f raw -O qcow2 -o compat=0.10 " + p("src.raw") + " " + p("v2.qcow2")), 0);
    const std::string v1 = slurp(p("v1.qcow")), v3 = slurp(p("v3.qcow2")), v2 = slurp(p("v2.qcow2"));
    struct Case {
        const char *why;
        const std::string *img;
        // Applied to the entry's value: (value, file size) -> new value.
        uint64_t (*change)(uint64_t, uint64_t);
        bool l1;
        int code;
    };
    const Case cases[] = {
        {"v1 compressed bit on a plain cluster", &v1, [](uint64_t e, uint64_t) -> uint64_t { return e | 1ull << 63; }, false,
         VERR_INVALID_FILE_BODY},
        {"v1 cluster at the last byte", &v1, [](uint64_t, uint64_t n) { return n - 1; }, false, VERR_INVALID_FILE_BODY},
        {"v1 cluster past the file", &v1, [](uint64_t, uint64_t n) { return (n + 4095) / 4096 * 4096 + 4096; }, false,
         VERR_EOF},
        {"v1 L2 table at the last byte", &v1, [](uint64_t, uint64_t n) { return n - 1; }, true, VERR_INVALID_FILE_BODY},
        {"v3 compressed bit on a plain cluster", &v3, [](uint64_t e, uint64_t) -> uint64_t { return e | 1ull << 62; }, false,
         VERR_INVALID_FILE_BODY},
        {"v3 cluster at the last byte", &v3,
         [](uint64_t e, uint64_t n) -> uint64_t { return (e & ~0x00fffffffffffe00ull) | (n - 1); }, false, VERR_INVALID_FILE_BODY},
        {"v3 cluster at the last sector", &v3,
         [](uint64_t e, uint64_t n) -> uint64_t { return (e & ~0x00fffffffffffe00ull) | ((n - 1) & ~511ull); }, false,
         VERR_INVALID_FILE_BODY},
        {"v3 cluster past the file", &v3,
         [](uint64_t e, uint64_t n) -> uint64_t { return (e & ~0x00fffffffffffe00ull) | ((n + 65535) / 65536 * 65536); }, false,
         VERR_EOF},
        {"v3 reserved bits", &v3, [](uint64_t e, uint64_t) -> uint64_t { return e | 1ull << 57; }, false, VERR_INVALID_FILE_BODY},
        {"v3 L2 table at the last byte", &v3, [](uint64_t e, uint64_t n) -> uint64_t { return (e & 1ull << 63) | (n - 1); }, true,
         VERR_INVALID_FILE_BODY},
        {"v3 L2 table unaligned", &v3, [](uint64_t e, uint64_t) -> uint64_t { return e + 512; }, true, VERR_INVALID_FILE_BODY},
        {"v3 L2 table past the file", &v3, [](uint64_t, uint64_t n) { return (n + 65535) / 65536 * 65536; }, true,
         VERR_INVALID_FILE_BODY},
        {"v2 zero flag", &v2, [](uint64_t e, uint64_t) -> uint64_t { return e | 1; }, false, VERR_INVALID_FILE_BODY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::string bad = *c.img;
        entry_place at = first_entry(bad);
        uint64_t where = c.l1 ? at.l1 : at.l2;
        set_be64(bad, where, c.change(be64_at(bad, where), bad.size()));
        put(p("bad.img"), bad);
        EXPECT_EQ(read_code("bad.img"), c.code) << errp_msg(&err);
    }
}

// A compressed cluster whose data is damaged, or cut off by the file's end,
// fails; its neighbours still read.
TEST_F(Qcow, DamagedCompressedData)
{
    std::string src = disk_data(1 << 20, 4);
    put(p("src.raw"), src);
    for (const char *fmt : {"qcow", "qcow2"}) {
        SCOPED_TRACE(fmt);
        sh("rm -f " + p("c.img"));
        sh(std::string("qemu-img convert -q -c -f raw -O ") + fmt + " " + p("src.raw") + " " + p("c.img"));
        std::string img = slurp(p("c.img"));
        entry_place at = first_entry(img, true);
        uint64_t e = be64_at(img, at.l2);
        ASSERT_NE(e & (std::string(fmt) == "qcow" ? 1ull << 63 : 1ull << 62), 0u);
        uint64_t data = std::string(fmt) == "qcow" ? e & ((1ull << 51) - 1) : e & ((1ull << 54) - 1);
        std::string bad = img;
        for (int i = 0; i < 64; i++)
            bad[data + 8 + i] = (char)~bad[data + 8 + i];
        put(p("bad.img"), bad);
        qcowr_handle *h = open("bad.img");
        ASSERT_NE(h, nullptr) << errp_msg(&err);
        char buf[4096];
        ASSERT_GT(at.disk, 0u);
        EXPECT_EQ(qcowr_pread(h, buf, sizeof buf, at.disk - sizeof buf), (int64_t)sizeof buf);
        EXPECT_EQ(qcowr_pread(h, buf, sizeof buf, at.disk), -1);
        EXPECT_EQ(err.code, VERR_INVALID_FILE_BODY) << errp_msg(&err);
        qcowr_close(h);
        // The file ends inside the first compressed cluster.
        put(p("cut.img"), img.substr(0, data + 20));
        EXPECT_NE(read_code("cut.img"), 0);
    }
}

// Bounded random mutation of small images' heads and tables: every image
// is refused, or read without touching memory the reader does not hold.
TEST_F(Qcow, HeadAndTableMutations)
{
    std::string src = disk_data(300000, 12);
    put(p("src.raw"), src);
    std::vector<std::string> seeds;
    for (const char *how : {"-O qcow", "-c -O qcow", "-O qcow2 -o cluster_size=4096", "-c -O qcow2 -o cluster_size=4096",
                            "-O qcow2 -o compat=0.10,cluster_size=1024", "-O qcow2 -o extended_l2=on,cluster_size=16384"}) {
        sh("rm -f " + p("seed.img"));
        sh(std::string("qemu-img convert -q -f raw ") + how + " " + p("src.raw") + " " + p("seed.img"));
        seeds.push_back(slurp(p("seed.img")));
        ASSERT_GT(seeds.back().size(), 1000u) << how;
    }
    std::mt19937 r(21);
    int accepted = 0;
    for (int i = 0; i < 2500; i++) {
        std::string m = seeds[r() % seeds.size()];
        uint64_t l1 = be64_at(m, 40);
        entry_place at = first_entry(m);
        int flips = 1 + (int)(r() % 4);
        for (int f = 0; f < flips; f++) {
            uint64_t where;
            switch (r() % 4) {
            case 0: where = r() % 112; break;
            case 1: where = l1 + r() % 32; break;
            default: where = at.l2 - at.l2 % 8 + r() % 256; break;
            }
            if (where < m.size())
                m[where] = (char)(r() % 3 == 0 ? m[where] ^ (1 << (r() % 8)) : r());
        }
        if (r() % 16 == 0)
            m.resize(r() % m.size());
        put(p("m.img"), m);
        qcowr_handle *h = open("m.img");
        if (h == nullptr)
            continue;
        accepted++;
        int64_t size = qcowr_get_size(h);
        std::string buf(70000, '\0');
        for (int k = 0; k < 6 && size > 0; k++) {
            uint64_t off = r() % (uint64_t)size;
            uint64_t n = std::min<uint64_t>(buf.size(), (uint64_t)size - off);
            qcowr_pread(h, &buf[0], n, off);
        }
        qcowr_close(h);
    }
    EXPECT_GT(accepted, 500);
}

}  // namespace
