// Hashing and wiping through the block layer, on files, memory disks and a
// failing medium.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <random>
#include <string>
#include <vector>

#include "../libpal/hash/hash_peer.h"
#include "bd_test_env.h"
#include "libpal/hash/pl_md5.h"
#include "libpal/hash/pl_sha256.h"
#include "libpal/os/os_file.h"
#include "libpal/tframe/file_hash.h"

namespace {

bd_dev *open_ok(const std::string &path, uint32_t flags = OS_O_RDWR)
{
    errp_rec e = {};
    bd_dev *d = bd_opens(path.c_str(), flags, &e);
    EXPECT_NE(d, nullptr) << path << ": " << errp_msg(&e);
    return d;
}

// A medium of random bytes whose reads fail from one offset on.
struct bad_medium {
    std::vector<uint8_t> data;
    int64_t fail_at = -1;
};
bad_medium g_bad;

int bad_probe(const char *url, uint32_t, void *) { return strncmp(url, "badmed://", 9) == 0 ? 0 : -1; }
void *bad_open(const char *, bd_open_args *a)
{
    a->dev->size = (int64_t)g_bad.data.size();
    return &g_bad;
}
int bad_close(void *) { return 0; }
int bad_pread(bd_dev *dev, void *, int64_t off, void *buf, uint32_t len)
{
    if (g_bad.fail_at >= 0 && off + (int64_t)len > g_bad.fail_at) {
        ERRP_SET(&dev->last_err, -250, "sector %lld unreadable", (long long)(g_bad.fail_at / 512));
        return -1;
    }
    if (off >= (int64_t)g_bad.data.size())
        return 0;
    uint32_t n = (uint32_t)std::min<uint64_t>(len, g_bad.data.size() - (uint64_t)off);
    memcpy(buf, g_bad.data.data() + off, n);
    return (int)n;
}
int64_t bad_size(bd_dev *, void *) { return (int64_t)g_bad.data.size(); }
int bad_ioctl(bd_dev *dev, void *, int cmd, void *buf, uint32_t len)
{
    if (cmd == BLOCK_GET_DRV_INFO && len >= sizeof(struct bd_drv_info)) {
        auto *di = static_cast<struct bd_drv_info *>(buf);
        memset(di, 0, sizeof *di);
        di->kind = BD_KIND_FIXED;
        di->size = g_bad.data.size();
        snprintf(di->text, sizeof di->text, "bd_type=badmed");
        return 0;
    }
    ERRP_SET(&dev->last_err, VERR_NOT_SUPPORTED, NULL);
    return -1;
}
bd_drv g_bad_drv = {95,       nullptr,   "badmed", nullptr, 0,       bad_probe, bad_open,
                    bad_close, bad_pread, nullptr,  nullptr, nullptr, bad_size,  bad_ioctl};

std::string digest(bd_dev *d, uint32_t bit)
{
    uint8_t out[64];
    if (bd_hash_get_digest(d, bit, out, sizeof out) != 0)
        return "";
    return hash_peer::hex(out, file_hash_digest_size(bit));
}

bd_hash_req hash_req(uint32_t mode, uint32_t bs, const std::string &state = "", uint8_t pool = 0)
{
    bd_hash_req r = {};
    r.mode = mode;
    r.block_size = bs;
    r.use_pool = pool;
    strncpy(r.state, state.c_str(), sizeof r.state - 1);
    return r;
}

// Hashes [from, to) of the device in steps; the last state text, or "" on failure.
std::string hash_range(bd_dev *d, int64_t from, int64_t to, uint32_t step)
{
    static char state[8192];
    for (int64_t off = from; off < to; off += step)
        if (bd_hash_cal(d, off, (uint32_t)std::min<int64_t>(step, to - off), state, sizeof state) != 0)
            return "";
    return state;
}

int64_t allocated(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (int64_t)st.st_blocks * 512 : -1;
}

} // namespace

TEST(BlockHash, FileDigestsMatchThePeersAndFollowTheWindow)
{
    const size_t len = 5 * 65536 + 3000;
    hash_peer::peer_dir pd({len, len - 1024});
    // The second file holds the first one's bytes from 1024 on: the
    // window of sector_off=2 on the first.
    {
        FILE *f = fopen(pd.files[1].c_str(), "wb");
        fwrite(pd.data[0].data() + 1024, 1, len - 1024, f);
        fclose(f);
    }
    const char *peers[] = {"md5sum", "sha1sum", "sha256sum", "sha512sum", "openssl dgst -sm3", "xxhsum -H2"};
    const uint32_t bits[] = {HASH_MD5, HASH_SHA1, HASH_SHA256, HASH_SHA512, HASH_SM3, HASH_XXH3};
    for (int a = 0; a < 6; a++) {
        auto want = pd.run(peers[a]);
        for (int w = 0; w < 2; w++) {
            std::string url = pd.files[0] + (w ? "?sector_off=2" : "");
            bdt_dev_closer d{open_ok(url, OS_O_RDONLY)};
            ASSERT_NE(d.d, nullptr);
            bd_hash_req r = hash_req(0x553, 65536);
            ASSERT_EQ(bd_hash_init(d.d, &r), 0) << bd_last_error(d.d);
            std::string st = hash_range(d.d, 0, bd_size(d.d), 65536 * 2);
            ASSERT_FALSE(st.empty()) << bd_last_error(d.d);
            EXPECT_EQ(digest(d.d, bits[a]), want[pd.files[w]]) << peers[a] << (w ? " window" : "");
        }
    }
}

TEST(BlockHash, ResumesOnANewDeviceFromTheStateText)
{
    std::string f = bdt_path("resume.bin");
    bdt_write_pattern(f, 1 << 20);
    std::string whole, resumed;
    {
        bdt_dev_closer d{open_ok(f, OS_O_RDONLY)};
        bd_hash_req r = hash_req(HASH_ALL, 4096);
        ASSERT_EQ(bd_hash_init(d.d, &r), 0);
        ASSERT_FALSE(hash_range(d.d, 0, 1 << 20, 131072).empty());
        for (uint32_t b = 1; b <= 0x800; b <<= 1)
            whole += digest(d.d, b) + "\n";
    }
    std::string st;
    {
        bdt_dev_closer d{open_ok(f, OS_O_RDONLY)};
        bd_hash_req r = hash_req(HASH_ALL, 4096);
        ASSERT_EQ(bd_hash_init(d.d, &r), 0);
        st = hash_range(d.d, 0, 393216, 131072);
        ASSERT_FALSE(st.empty());
    }
    {
        bdt_dev_closer d{open_ok(f, OS_O_RDONLY)};
        bd_hash_req r = hash_req(HASH_ALL, 4096, st);
        ASSERT_EQ(bd_hash_init(d.d, &r), 0);
        ASSERT_FALSE(hash_range(d.d, 393216, 1 << 20, 131072).empty());
        for (uint32_t b = 1; b <= 0x800; b <<= 1)
            resumed += digest(d.d, b) + "\n";
    }
    EXPECT_EQ(resumed, whole);
}

// The per-block lists of a pool run and of a one-thread run are the same.
TEST(BlockHash, PerBlockListsEqualWithAndWithoutThePool)
{
    bdt_dev_closer d{open_ok("dev://umem_disk?size=1M")};
    ASSERT_NE(d.d, nullptr);
    std::vector<uint8_t> v = hash_peer::random_bytes(1 << 20, 17);
    ASSERT_EQ(bd_pwrite(d.d, v.data(), (uint32_t)v.size(), 0), (int)v.size());
    std::string lists[2], combined[2];
    for (uint8_t pool : {0, 1}) {
        bd_hash_req r = hash_req(HASH_PSHA256 | HASH_PXXH3, 65536, "", pool);
        ASSERT_EQ(bd_hash_init(d.d, &r), 0);
        for (int64_t off = 0; off < (1 << 20); off += 262144) {
            char st[8192];
            ASSERT_EQ(bd_hash_cal(d.d, off, 262144, st, sizeof st), 0);
            std::string l(65536, '\0');
            ASSERT_EQ(bd_hash_bs_get(d.d, l.data(), (uint32_t)l.size()), 0);
            lists[pool] += l.c_str() + std::string("\n");
        }
        combined[pool] = digest(d.d, HASH_PSHA256) + digest(d.d, HASH_PXXH3);
    }
    EXPECT_EQ(lists[0], lists[1]);
    EXPECT_EQ(combined[0], combined[1]);
    uint8_t first[32];
    pl_sha256(v.data(), 65536, first);
    EXPECT_EQ(lists[0].substr(8, 64), hash_peer::hex(first, 32));
}

// A read error is the job's error: no digest, no state text of partly read data.
TEST(BlockHash, MediaErrorGivesNoDigest)
{
    static bool reg = false;
    if (!reg)
        bd_drv_register(&g_bad_drv), reg = true;
    g_bad.data = hash_peer::random_bytes(1 << 20, 18);
    g_bad.fail_at = 700000;
    bdt_dev_closer d{open_ok("badmed://disk", OS_O_RDONLY | BD_O_PROBE)};
    ASSERT_NE(d.d, nullptr);
    bd_hash_req r = hash_req(HASH_MD5 | HASH_PMD5, 65536);
    ASSERT_EQ(bd_hash_init(d.d, &r), 0);
    char st[8192] = "untouched";
    ASSERT_EQ(bd_hash_cal(d.d, 0, 524288, st, sizeof st), 0);
    std::string good = st;
    EXPECT_EQ(bd_hash_cal(d.d, 524288, 524288, st, sizeof st), -1);
    EXPECT_EQ(bd_last_errno(d.d), -250);
    EXPECT_STREQ(bd_last_error(d.d), "sector 1367 unreadable");
    EXPECT_EQ(digest(d.d, HASH_MD5), "");
    EXPECT_EQ(digest(d.d, HASH_PMD5), "");
    // The retry resumes from the last good text.
    g_bad.fail_at = -1;
    bd_hash_req again = hash_req(HASH_MD5 | HASH_PMD5, 65536, good);
    ASSERT_EQ(bd_hash_init(d.d, &again), 0);
    ASSERT_EQ(bd_hash_cal(d.d, 524288, 524288, st, sizeof st), 0);
    uint8_t md[16];
    pl_md5(g_bad.data.data(), g_bad.data.size(), md);
    EXPECT_EQ(digest(d.d, HASH_MD5), hash_peer::hex(md, 16));
}

// The wipe: every byte of the range holds the pattern afterwards, the bytes
// outside it are untouched, and zeros are written, not punched.
TEST(BlockWipe, FilesAndMemoryDisksHoldThePattern)
{
    const uint64_t size = 4 << 20;
    struct {
        const char *where;
        uint32_t fill;
        int64_t from, to;
    } cases[] = {
        {"file", 0x00, 0, (int64_t)size},       {"file", 0xab, 0, (int64_t)size},
        {"file", 256, 0, (int64_t)size},        {"file", 0x00, 4096, 1000000},
        {"window", 0x00, 0, (int64_t)size - 1024}, {"mem", 0x5a, 0, (int64_t)size},
        {"mem", 256, 512, 3000000},
    };
    for (auto &c : cases) {
        std::string f = bdt_path("wipe.bin");
        std::vector<uint8_t> before;
        std::string url;
        if (strcmp(c.where, "mem") == 0) {
            url = "dev://umem_disk?size=4M";
        } else {
            bdt_write_pattern(f, size);
            before = bdt_read_file(f);
            url = f + (strcmp(c.where, "window") == 0 ? "?sector_off=2" : "");
        }
        bdt_dev_closer d{open_ok(url)};
        ASSERT_NE(d.d, nullptr);
        if (before.empty()) {
            before = hash_peer::random_bytes(size, 3);
            ASSERT_EQ(bd_pwrite(d.d, before.data(), (uint32_t)size, 0), (int)size);
        }
        const uint32_t piece = 65536 * 4;
        ASSERT_EQ(bd_pwritex_init(d.d, c.fill, piece), 0);
        for (int64_t off = c.from; off < c.to; off += piece * 3) {
            uint32_t n = (uint32_t)std::min<int64_t>(piece * 3, c.to - off);
            ASSERT_EQ(bd_pwritex(d.d, c.fill, n, off), (int)n) << bd_last_error(d.d);
        }
        std::vector<uint8_t> after(size);
        if (strcmp(c.where, "mem") == 0) {
            ASSERT_EQ(bd_pread(d.d, after.data(), (uint32_t)size, 0), (int)size);
        } else {
            bd_close(d.d);
            d.d = nullptr;
            after = bdt_read_file(f);
        }
        const int64_t base = strcmp(c.where, "window") == 0 ? 1024 : 0;
        ASSERT_EQ(after.size(), size);
        size_t wrong = 0, changed = 0;
        for (int64_t i = 0; i < (int64_t)size; i++) {
            bool inside = i >= base + c.from && i < base + c.to;
            if (!inside)
                wrong += after[i] != before[i];
            else if (c.fill < 256)
                wrong += after[i] != c.fill;
            else
                changed += after[i] != before[i];
        }
        EXPECT_EQ(wrong, 0u) << c.where << " fill " << c.fill;
        if (c.fill == 256) {
            EXPECT_GT(changed, size_t(c.to - c.from) * 99 / 100) << c.where;
            // Every piece gets bytes of its own.
            EXPECT_NE(memcmp(after.data() + base + c.from, after.data() + base + c.from + piece, 4096), 0);
        }
        if (strcmp(c.where, "mem") != 0 && c.fill == 0) {
            EXPECT_GE(allocated(f), (int64_t)size) << "zeros were punched, not written";
        }
    }
}

// A loop device (root only; skipped elsewhere): the wipe reaches the
// backing file byte for byte, the bytes outside the range stay.
TEST(BlockWipe, LoopDevice)
{
    const uint64_t size = 4 << 20;
    std::string img = bdt_path("loop.img");
    bdt_write_pattern(img, size);
    FILE *p = popen(("losetup -f --show '" + img + "' 2>/dev/null").c_str(), "r");
    char dev[64] = "";
    if (p == nullptr || fgets(dev, sizeof dev, p) == nullptr) {
        if (p)
            pclose(p);
        GTEST_SKIP() << "no loop device here";
    }
    pclose(p);
    dev[strcspn(dev, "\n")] = 0;
    const std::vector<uint8_t> before = bdt_read_file(img);
    for (uint32_t fill : {0x00u, 0x5au}) {
        bdt_dev_closer d{open_ok(dev)};
        ASSERT_NE(d.d, nullptr);
        ASSERT_EQ(bd_pwritex_init(d.d, fill, 65536), 0);
        ASSERT_EQ(bd_pwritex(d.d, fill, 3 << 20, 512 * 1024), 3 << 20) << bd_last_error(d.d);
        ASSERT_EQ(bd_sync(d.d), 0);
        bd_close(d.d);
        d.d = nullptr;
        (void)!system(("blockdev --flushbufs " + std::string(dev) + " 2>/dev/null").c_str());
        // Read the device back, past the page cache of the device node.
        std::vector<uint8_t> after = bdt_read_file(dev);
        ASSERT_GE(after.size(), size);
        size_t wrong = 0;
        for (uint64_t i = 0; i < size; i++) {
            bool inside = i >= 512 * 1024 && i < 512 * 1024 + (3 << 20);
            wrong += after[i] != (inside ? uint8_t(fill) : before[i]);
        }
        EXPECT_EQ(wrong, 0u) << "fill " << fill;
    }
    (void)!system(("losetup -d " + std::string(dev)).c_str());
    const std::vector<uint8_t> file = bdt_read_file(img);
    EXPECT_EQ(file[512 * 1024], 0x5a);
    EXPECT_EQ(file[0], before[0]);
}
