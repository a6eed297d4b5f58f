// The cache file: its head from fixed bytes in both byte orders, the block
// engine through the overlay device (copies, reads from cache and source,
// reopen, read caching and its limit, memory mode, read-only opens), and a
// bounded random mutation of heads and indexes.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>

#include "../libblock/bd_test_env.h"
#include "libblock/bdrv_plugin.h"
#include "liblog/log2.h"
#include "libpal/memory/mem_field.h"
#include "libpal/os/os_file.h"
#include "libvzi/fcache.h"

namespace {

constexpr uint32_t MiB = 1u << 20;

std::string text_of(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<uint8_t> head_bytes(const char *magic, bool be, uint32_t ss, uint32_t bs, uint64_t size)
{
    std::vector<uint8_t> b(24);
    memcpy(b.data(), magic, 4);
    int32_t o = be ? MEM_BE : MEM_LE;
    mem_set_u16(o, b.data(), 4, 1);
    mem_set_u32(o, b.data(), 8, ss);
    mem_set_u32(o, b.data(), 12, bs);
    mem_set_u64(o, b.data(), 16, size);
    return b;
}

TEST(FcacheHead, BothMagicsFromFixedBytes)
{
    // "VZI1": little-endian; "VZI0": big-endian. Sector 512, block 1 MiB,
    // size 0x0102030405.
    const uint8_t le[24] = {'V', 'Z', 'I', '1', 1, 0, 0, 0, 0x00, 0x02, 0, 0, 0, 0, 0x10, 0,
                            0x05, 0x04, 0x03, 0x02, 0x01, 0, 0, 0};
    const uint8_t be[24] = {'V', 'Z', 'I', '0', 0, 1, 0, 0, 0, 0, 0x02, 0x00, 0, 0x10, 0, 0,
                            0, 0, 0, 0x01, 0x02, 0x03, 0x04, 0x05};
    for (auto [bytes, want_endian] : {std::pair{le, 1}, std::pair{be, 0}}) {
        libfcache_head h = {};
        int endian = -1;
        errp_rec e = {};
        ASSERT_EQ(libfcache_head_parse(bytes, &h, &endian, "c", &e), 0) << errp_msg(&e);
        EXPECT_EQ(endian, want_endian);
        EXPECT_EQ(h.ver, 1);
        EXPECT_EQ(h.sector_size, 512u);
        EXPECT_EQ(h.block_size, MiB);
        EXPECT_EQ(h.file_size, 0x0102030405ull);
        uint8_t out[24];
        libfcache_head_build(&h, endian, out);
        EXPECT_EQ(memcmp(out, bytes, 24), 0);
    }
}

TEST(FcacheHead, HeadsNoCacheCanHaveAreRefused)
{
    struct {
        const char *magic;
        uint32_t ss, bs;
        int code;
        const char *why;
    } cases[] = {
        {"VZI2", 512, MiB, VERR_INVALID_MAGIC, "invalid magic"},
        {"vzi1", 512, MiB, VERR_INVALID_MAGIC, "invalid magic"},
        {"VZI1", 0, MiB, VERR_INVALID_FILE_HEAD, "sector size 0"},
        {"VZI1", 3000, MiB, VERR_INVALID_FILE_HEAD, "sector size 3000"},
        {"VZI1", 512, 0, VERR_INVALID_FILE_HEAD, "block size 0"},
        {"VZI1", 512, 3 * MiB, VERR_INVALID_FILE_HEAD, "block size 3145728"},
        {"VZI1", 512, 256, VERR_INVALID_FILE_HEAD, "block size 256"},
        {"VZI1", 4096, 2048, VERR_INVALID_FILE_HEAD, "block size 2048"},
        {"VZI1", 512, 128 * MiB, VERR_INVALID_FILE_HEAD, "block size 134217728"},
        {"VZI1", 512, 0x80000000u, VERR_INVALID_FILE_HEAD, "block size 2147483648"},
        {"VZI0", 4096, 4096, 0, ""},
        {"VZI1", 512, 64 * MiB, 0, ""},
    };
    for (auto &k : cases) {
        for (bool be : {false, true}) {
            auto b = head_bytes(k.magic, be, k.ss, k.bs, 1 << 20);
            libfcache_head h;
            int endian;
            errp_rec e = {};
            int r = libfcache_head_parse(b.data(), &h, &endian, "c", &e);
            // The order comes from the magic: a big-endian field under
            // "VZI1" reads as another number, still refused or sound.
            if (be != (k.magic[3] == '0'))
                continue;
            EXPECT_EQ(r, k.code) << k.magic << " " << k.ss << " " << k.bs;
            EXPECT_NE(strstr(errp_msg(&e), k.why), nullptr) << errp_msg(&e);
        }
    }
}

// ---- the engine through the overlay device ----

class Fcache : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        log2_set_level_str(NULL, "dbg");
        char tmpl[] = "/tmp/vz_fc_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        setenv("VZ_CACHE", dir.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("VZ_CACHE");
        (void)!system(("rm -rf '" + dir + "'").c_str());
    }
    std::string p(const std::string &n) const { return dir + "/" + n; }
    bd_dev *open(const std::string &url, uint32_t flags = OS_O_RDWR, errp_rec *err = nullptr)
    {
        errp_rec e = {};
        bd_dev *d = bd_open2s(url.c_str(), flags | BD_O_PROBE, NULL, err ? err : &e);
        if (err == nullptr) {
            EXPECT_NE(d, nullptr) << url << ": " << errp_msg(&e);
        }
        return d;
    }
    std::vector<uint8_t> read(bd_dev *d, int64_t off, uint32_t len)
    {
        std::vector<uint8_t> v(len);
        EXPECT_EQ(bd_pread(d, v.data(), len, off), (int)len) << off << ": " << bd_last_error(d);
        return v;
    }
    static std::vector<uint8_t> pattern(uint64_t off, uint32_t len)
    {
        std::vector<uint8_t> v(len);
        for (uint32_t i = 0; i < len; i++)
            v[i] = bdt_byte(off + i);
        return v;
    }
    static uint64_t fsize(const std::string &path)
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? (uint64_t)st.st_size : 0;
    }
};

// A source of 3 MiB + 512 bytes: four blocks; the last copy takes 512
// bytes of the source and occupies a whole block in the cache.
TEST_F(Fcache, CopiesAndIndexOnDisk)
{
    const uint64_t size = 3 * MiB + 512;
    bdt_write_pattern(p("src.img"), size);
    std::string cache = p("c.cache");
    bd_dev *d = open(p("src.img") + "?wcache=" + cache);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(bd_size(d), (int64_t)size);
    EXPECT_STREQ(bd_dev_drv_name(d), "vzi");
    std::vector<uint8_t> w(512, 0xEE);
    ASSERT_EQ(bd_pwrite(d, w.data(), 512, MiB + 512), 512);
    const uint64_t first = 24 + 8 * 4;
    EXPECT_EQ(fsize(cache), first + MiB);
    ASSERT_EQ(bd_pwrite(d, w.data(), 512, 3 * MiB), 512);
    EXPECT_EQ(fsize(cache), first + 2 * MiB);
    // A second write into a block copies nothing more from the source.
    ASSERT_EQ(bd_pwrite(d, w.data(), 512, MiB), 512);
    EXPECT_EQ(fsize(cache), first + 2 * MiB);
    bd_close(d);

    std::vector<uint8_t> c = bdt_read_file(cache);
    EXPECT_EQ(memcmp(c.data(), "VZI1", 4), 0);
    EXPECT_EQ(mem_get_u32(MEM_LE, c.data(), 8), 512u);
    EXPECT_EQ(mem_get_u32(MEM_LE, c.data(), 12), MiB);
    EXPECT_EQ(mem_get_u64(MEM_LE, c.data(), 16), size);
    EXPECT_EQ(mem_get_u64(MEM_LE, c.data(), 24 + 0), 0u);
    EXPECT_EQ(mem_get_u64(MEM_LE, c.data(), 24 + 8), first);
    EXPECT_EQ(mem_get_u64(MEM_LE, c.data(), 24 + 16), 0u);
    EXPECT_EQ(mem_get_u64(MEM_LE, c.data(), 24 + 24), first + MiB);
    // Block 1: the source's bytes around the written ones.
    std::vector<uint8_t> want = pattern(MiB, MiB);
    memset(want.data(), 0xEE, 1024);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), c.begin() + (long)first));
    // Block 3: 512 bytes written over the source's 512, zeros behind.
    EXPECT_EQ(c[first + MiB], 0xEE);
    EXPECT_EQ(c[first + MiB + 512], 0);
    EXPECT_EQ(bdt_read_file(p("src.img")), pattern(0, (uint32_t)size));  // the source is untouched
}

TEST_F(Fcache, ReadsComeFromCacheOrSourceAndSurviveReopen)
{
    bdt_write_pattern(p("src.img"), 4 * MiB);
    std::string url = p("src.img") + "?wcache=c.cache";
    bd_dev *d = open(url);
    ASSERT_NE(d, nullptr);
    std::vector<uint8_t> w(4096, 0x5A);
    ASSERT_EQ(bd_pwrite(d, w.data(), 4096, MiB - 2048), 4096);  // across blocks 0 and 1
    bd_close(d);
    for (uint32_t flags : {(uint32_t)OS_O_RDWR, (uint32_t)OS_O_RDONLY}) {
        d = open(url, flags);
        ASSERT_NE(d, nullptr);
        std::vector<uint8_t> got = read(d, MiB - 8192, 3 * MiB);
        std::vector<uint8_t> want = pattern(MiB - 8192, 3 * MiB);
        memset(want.data() + 6144, 0x5A, 4096);
        EXPECT_TRUE(got == want) << flags;
        bd_close(d);
    }
    EXPECT_TRUE(bdt_read_file(p("src.img")) == pattern(0, 4 * MiB));
    // The cache over a source that changed size is refused.
    bdt_write_pattern(p("src.img"), 5 * MiB);
    errp_rec e = {};
    EXPECT_EQ(open(url, OS_O_RDWR, &e), nullptr);
    EXPECT_EQ(e.code, VERR_VERSION_MISMATCH);
    EXPECT_NE(strstr(errp_msg(&e), "mismatch file_size"), nullptr) << errp_msg(&e);
}

TEST_F(Fcache, BigEndianCacheFromFixedBytes)
{
    bdt_write_pattern(p("src.img"), 2 * MiB);
    // Head, a two-entry index naming a copy of block 1, and that copy.
    std::vector<uint8_t> c = head_bytes("VZI0", true, 512, MiB, 2 * MiB);
    c.resize(40 + MiB, 0x77);
    mem_set_u64(MEM_BE, c.data(), 24, 0);
    mem_set_u64(MEM_BE, c.data(), 32, 40);
    std::ofstream(p("be.cache"), std::ios::binary).write((const char *)c.data(), (std::streamsize)c.size());
    bd_dev *d = open(p("src.img") + "?wcache=be.cache", OS_O_RDONLY);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(read(d, 0, 512) == pattern(0, 512));
    EXPECT_EQ(read(d, MiB, 512), std::vector<uint8_t>(512, 0x77));
    bd_close(d);
    // A write keeps the file's byte order.
    d = open(p("src.img") + "?wcache=be.cache");
    ASSERT_NE(d, nullptr);
    std::vector<uint8_t> w(512, 1);
    ASSERT_EQ(bd_pwrite(d, w.data(), 512, 0), 512);
    bd_close(d);
    c = bdt_read_file(p("be.cache"));
    EXPECT_EQ(mem_get_u64(MEM_BE, c.data(), 24), 40u + MiB);
}

TEST_F(Fcache, DamagedIndexesAndHeadsAreRefused)
{
    bdt_write_pattern(p("src.img"), 2 * MiB);
    struct {
        const char *name;
        std::vector<uint8_t> bytes;
        int code;
    } cases[] = {
        {"short head", std::vector<uint8_t>(10, 'V'), VERR_INVALID_FILE_HEAD},
        {"block size 0", head_bytes("VZI1", false, 512, 0, 2 * MiB), VERR_INVALID_FILE_HEAD},
        {"short index", head_bytes("VZI1", false, 512, MiB, 2 * MiB), VERR_INVALID_FILE_HEAD},
        {"entry into the head", {}, VERR_INVALID_FILE_HEAD},
        {"entry past the file", {}, VERR_INVALID_FILE_HEAD},
        {"other magic", head_bytes("QFI\xfb", false, 512, MiB, 2 * MiB), VERR_INVALID_MAGIC},
    };
    cases[3].bytes = head_bytes("VZI1", false, 512, MiB, 2 * MiB);
    cases[3].bytes.resize(40 + MiB);
    mem_set_u64(MEM_LE, cases[3].bytes.data(), 24, 8);
    cases[4].bytes = cases[3].bytes;
    mem_set_u64(MEM_LE, cases[4].bytes.data(), 24, 40 + 512);
    for (auto &k : cases) {
        std::ofstream(p("bad.cache"), std::ios::binary | std::ios::trunc)
            .write((const char *)k.bytes.data(), (std::streamsize)k.bytes.size());
        errp_rec e = {};
        EXPECT_EQ(open(p("src.img") + "?wcache=bad.cache", OS_O_RDWR, &e), nullptr) << k.name;
        EXPECT_EQ(e.code, k.code) << k.name << ": " << errp_msg(&e);
    }
}

// The overlay stands for the file it covers: reads and writes at any byte,
// a tail that is no whole sector included, land as on the file itself, in
// memory and in a cache file, and after a reopen.
TEST_F(Fcache, AnyByteRangeLandsAsOnTheFile)
{
    const uint64_t size = 2 * MiB + 1234;
    bdt_write_pattern(p("src.img"), size);
    const std::pair<uint64_t, uint32_t> writes[] = {
        {12345, 1000}, {0, 1}, {MiB - 3, 7}, {size - 5, 5}, {511, 2}, {2 * MiB + 1000, 234}, {MiB + 100, MiB - 50},
    };
    for (const char *cache : {"memory", "any.cache"}) {
        SCOPED_TRACE(cache);
        std::vector<uint8_t> model = pattern(0, (uint32_t)size);
        std::string url = p("src.img") + "?wcache=" + cache;
        bd_dev *d = open(url);
        ASSERT_NE(d, nullptr);
        uint8_t v = 0x80;
        for (auto [off, len] : writes) {
            std::vector<uint8_t> w(len, v++);
            ASSERT_EQ(bd_pwrite(d, w.data(), len, (int64_t)off), (int)len) << off << "+" << len << ": "
                                                                            << bd_last_error(d);
            std::copy(w.begin(), w.end(), model.begin() + (long)off);
        }
        for (int pass = 0; pass < 2; pass++) {
            EXPECT_TRUE(read(d, 0, (uint32_t)size) == model);
            // the tail as the plain file reads it, and pieces across blocks
            EXPECT_TRUE(read(d, 2 * MiB, 1234) == std::vector<uint8_t>(model.begin() + 2 * MiB, model.end()));
            for (auto [off, len] : {std::pair<uint64_t, uint32_t>{100, 512}, {MiB - 700, 1400}, {size - 999, 999}})
                EXPECT_TRUE(read(d, (int64_t)off, len) ==
                            std::vector<uint8_t>(model.begin() + (long)off, model.begin() + (long)(off + len)))
                    << off << "+" << len;
            if (strcmp(cache, "memory") == 0)
                break;
            bd_close(d);
            d = open(url, OS_O_RDONLY);
            ASSERT_NE(d, nullptr);
        }
        bd_close(d);
    }
    EXPECT_TRUE(bdt_read_file(p("src.img")) == pattern(0, (uint32_t)size));  // the source is untouched
}

// Over a disk of 4096-byte sectors (the test plug-in), pieces that start or
// end inside a sector reach the source only as whole sectors.
TEST_F(Fcache, SectorSourcesAreReadInWholeSectors)
{
    std::string so = p("plug/vz_test_plug.so");
    ASSERT_EQ(system(("mkdir -p '" + p("plug") + "' && cp '" VZ_TEST_PLUG_DIR "/vz_test_plug.so' '" + so + "'").c_str()),
              0);
    static bool loaded = false;
    if (!loaded) {
        bd_load_plugins(so.c_str());
        loaded = true;
    }
    bdt_write_pattern(p("src.img"), 4 * MiB);
    bd_dev *d = open("vzbad://" + p("src.img") + "?ss=4096&trace=" + p("trace.txt") + "&wcache=memory");
    ASSERT_NE(d, nullptr);
    std::vector<uint8_t> model = pattern(0, 4 * MiB);
    std::vector<uint8_t> w(1000, 0x21);
    ASSERT_EQ(bd_pwrite(d, w.data(), 1000, 12345), 1000) << bd_last_error(d);
    std::copy(w.begin(), w.end(), model.begin() + 12345);
    for (auto [off, len] : {std::pair<uint64_t, uint32_t>{100, 5000}, {12000, 2000}, {3 * MiB + 4095, 2}, {MiB - 1, 2}})
        EXPECT_TRUE(read(d, (int64_t)off, len) ==
                    std::vector<uint8_t>(model.begin() + (long)off, model.begin() + (long)(off + len)))
            << off << "+" << len;
    bd_close(d);
    std::istringstream t(text_of(p("trace.txt")));
    int lines = 0;
    for (long long off, len, res; t >> off >> len >> res; lines++) {
        EXPECT_EQ(off % 4096, 0) << off;
        EXPECT_EQ(len % 4096, 0) << len;
    }
    EXPECT_GT(lines, 0);
}

TEST_F(Fcache, MemoryModeKeepsNoFile)
{
    bdt_write_pattern(p("src.img"), 2 * MiB);
    bd_dev *d = open(p("src.img") + "?wcache=memory");
    ASSERT_NE(d, nullptr);
    std::vector<uint8_t> w(8192, 0x42);
    ASSERT_EQ(bd_pwrite(d, w.data(), 8192, MiB - 4096), 8192);
    std::vector<uint8_t> want = pattern(MiB - 16384, 32768);
    memset(want.data() + 12288, 0x42, 8192);
    EXPECT_TRUE(read(d, MiB - 16384, 32768) == want);
    EXPECT_EQ(bd_sync(d), 0);
    bd_close(d);
    // Only the source and nothing else in the folder.
    EXPECT_EQ(system(("test $(ls -A '" + dir + "' | wc -l) -eq 1").c_str()), 0);
    EXPECT_TRUE(bdt_read_file(p("src.img")) == pattern(0, 2 * MiB));
    d = open(p("src.img") + "?wcache=memory");
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(read(d, MiB - 4096, 512) == pattern(MiB - 4096, 512));
    bd_close(d);
}

TEST_F(Fcache, ReadCachingStopsAtItsLimit)
{
    bdt_write_pattern(p("src.img"), 6 * MiB);
    std::string cache = p("r.cache");
    bd_dev *d = open(p("src.img") + "?wcache=" + cache + "&wcache_read=1&wcache_max_size=1M");
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(read(d, 0, 512) == pattern(0, 512));  // block 0 copied, 512 bytes counted
    const uint64_t first = 24 + 8 * 6;
    EXPECT_EQ(fsize(cache), first + MiB);
    EXPECT_TRUE(read(d, 2 * MiB, MiB) == pattern(2 * MiB, MiB));  // block 2: the counter passes 1 MiB
    EXPECT_EQ(fsize(cache), first + 2 * MiB);
    EXPECT_TRUE(read(d, 4 * MiB, MiB) == pattern(4 * MiB, MiB));  // past the limit: not kept
    EXPECT_EQ(fsize(cache), first + 2 * MiB);
    std::vector<uint8_t> w(512, 9);
    ASSERT_EQ(bd_pwrite(d, w.data(), 512, 5 * MiB), 512);  // writes have no limit
    EXPECT_EQ(fsize(cache), first + 3 * MiB);
    bd_close(d);
    // The kept blocks are the source's bytes.
    std::vector<uint8_t> c = bdt_read_file(cache);
    EXPECT_TRUE(std::equal(c.begin() + (long)first, c.begin() + (long)(first + MiB), pattern(0, MiB).begin()));
    // Without the option nothing read is kept.
    d = open(p("src.img") + "?wcache=n.cache");
    ASSERT_NE(d, nullptr);
    read(d, 0, MiB);
    bd_close(d);
    EXPECT_EQ(fsize(p("n.cache")), 0u);
}

// A read-only open keeps nothing: no cache file, no project, no writes.
TEST_F(Fcache, ReadOnlyOpenCreatesNothing)
{
    bdt_write_pattern(p("src.img"), 2 * MiB);
    bd_dev *d = open(p("src.img") + "?wcache=ro.cache&wcache_read=1", OS_O_RDONLY);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(read(d, 0, MiB) == pattern(0, MiB));
    std::vector<uint8_t> w(512);
    EXPECT_EQ(d->drv.pwrite(d, d->state, 0, w.data(), 512), -1);
    EXPECT_EQ(bd_last_errno(d), VERR_WRITE_PROTECT);
    bd_close(d);
    EXPECT_FALSE(bdt_exists(p("ro.cache")));
    EXPECT_FALSE(bdt_exists(p("ro.vzi")));
}

// Blocks past 4 GiB: a source that is a multiple of 4 GiB gets the block
// 4 GiB below its end filled in full from the source.
TEST_F(Fcache, SixtyFourBitBlockSizes)
{
    const uint64_t size = 8ull << 30;
    std::string src = p("big.img");
    std::ofstream(src).close();
    ASSERT_EQ(truncate(src.c_str(), (off_t)size), 0);
    std::vector<uint8_t> mark(MiB, 0x33);
    {
        std::fstream f(src, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp((std::streamoff)(4ull << 30));
        f.write((const char *)mark.data(), MiB);
    }
    bd_dev *d = open(src + "?wcache=big.cache");
    ASSERT_NE(d, nullptr);
    std::vector<uint8_t> w(512, 0x44);
    ASSERT_EQ(bd_pwrite(d, w.data(), 512, (int64_t)(4ull << 30)), 512);
    std::vector<uint8_t> got = read(d, (int64_t)(4ull << 30), MiB);
    std::vector<uint8_t> want = mark;
    memset(want.data(), 0x44, 512);
    EXPECT_TRUE(got == want);
    bd_close(d);
    EXPECT_EQ(fsize(p("big.cache")), 24 + 8 * 8192 + MiB);
}

// Over damaged media (the test plug-in): reads keep the source's media
// error; a write over a whole damaged block needs nothing of it, a partial
// one fails with the source's error.
TEST_F(Fcache, DamagedSourceBlocks)
{
    std::string so = p("plug/vz_test_plug.so");
    ASSERT_EQ(system(("mkdir -p '" + p("plug") + "' && cp '" VZ_TEST_PLUG_DIR "/vz_test_plug.so' '" + so + "'").c_str()),
              0);
    static bool loaded = false;
    if (!loaded) {
        bd_load_plugins(so.c_str());
        loaded = true;
    }
    bdt_write_pattern(p("src.img"), 4 * MiB);
    std::string url = "vzbad://" + p("src.img") + "?bad=2048,6200&wcache=memory";
    bd_dev *d = open(url);
    ASSERT_NE(d, nullptr);
    bdt_dev_closer c{d};
    std::vector<uint8_t> b(MiB, 0x11);
    EXPECT_EQ(bd_pread(d, b.data(), 512, MiB), -1);
    EXPECT_EQ(bd_last_errno(d), VERR_DEV_IO_ERROR);
    EXPECT_EQ(bd_pwrite(d, b.data(), MiB, MiB), (int)MiB);  // block 1 whole
    EXPECT_EQ(read(d, MiB, MiB), b);
    EXPECT_EQ(bd_pwrite(d, b.data(), 512, 3 * MiB), -1);  // block 3 holds sector 6200
    EXPECT_EQ(bd_last_errno(d), VERR_DEV_IO_ERROR);
    EXPECT_TRUE(read(d, 0, MiB) == pattern(0, MiB));
}

// Random heads and indexes: every open ends, refused or sound, and a
// sound one reads within its size.
TEST_F(Fcache, RandomMutationsOfHeadAndIndex)
{
    bdt_write_pattern(p("src.img"), 3 * MiB);
    bd_dev *d = open(p("src.img") + "?wcache=seed.cache");
    ASSERT_NE(d, nullptr);
    std::vector<uint8_t> w(512, 1);
    bd_pwrite(d, w.data(), 512, MiB);
    bd_pwrite(d, w.data(), 512, 0);
    bd_close(d);
    std::vector<uint8_t> seed = bdt_read_file(p("seed.cache"));
    log2_set_level_str(NULL, "crit");
    std::mt19937 rng(7);
    static const uint32_t kValues[] = {0, 1, 24, 48, 512, 4096, MiB, 0x7FFFFFFF, 0xFFFFFFFF};
    auto t0 = std::chrono::steady_clock::now();
    int runs = 0;
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(2) && runs < 1500) {
        std::vector<uint8_t> b = seed;
        for (int i = 0, n = 1 + (int)(rng() % 4); i < n; i++) {
            uint32_t off = rng() % 48;
            if (rng() % 2)
                mem_set_u32(MEM_LE, b.data(), (int32_t)(off & ~3u), kValues[rng() % 9]);
            else
                b[off] ^= (uint8_t)(1u << (rng() % 8));
        }
        if (rng() % 8 == 0)
            b.resize(rng() % 64);
        std::ofstream(p("m.cache"), std::ios::binary | std::ios::trunc)
            .write((const char *)b.data(), (std::streamsize)b.size());
        errp_rec e = {};
        bd_dev *m = bd_open2s((p("src.img") + "?wcache=m.cache").c_str(), OS_O_RDONLY | BD_O_PROBE, NULL, &e);
        if (m) {
            std::vector<uint8_t> r(4096);
            int64_t sz = bd_size(m);
            ASSERT_LE(sz, 3 * (int64_t)MiB);
            bd_pread(m, r.data(), 4096, 0);
            bd_close(m);
        }
        runs++;
    }
    log2_set_level_str(NULL, "dbg");
    EXPECT_GT(runs, 100);
}

}  // namespace
