// The block layer's I/O: hashing and wiping on files, memory disks and a
// failing medium; the device cipher, byte counting and chained I/O.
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

// A failed open is reported with the driver's text but does not stop the test, because EXPECT_NE
// only records it. The caller gets the null pointer back and has to assert on it before use.
bd_dev *open_ok(const std::string &path, uint32_t flags = OS_O_RDWR)
{
    errp_rec e = {};
    bd_dev *d = bd_opens(path.c_str(), flags, &e);
    EXPECT_NE(d, nullptr) << path << ": " << errp_msg(&e);
    return d;
}

// A medium of random bytes whose reads fail from one offset on.
struct bad_medium {
    // Must be filled before the device is opened, since bad_open() copies its size into the
    // device.
    std::vector<uint8_t> data;
    // Byte offset of the first unreadable byte; a negative value switches the failure off.
    int64_t fail_at = -1;
};
// The driver's state pointer leads here, so a test can change fail_at while the device stays open.
bad_medium g_bad;

// Returning 0 claims the URL and -1 leaves it to other drivers; 9 is the length of the prefix
// compared.
int bad_probe(const char *url, uint32_t, void *) { return strncmp(url, "badmed://", 9) == 0 ? 0 : -1; }
void *bad_open(const char *, bd_open_args *a)
{
    a->dev->size = (int64_t)g_bad.data.size();
    return &g_bad;
}
// The state is the global g_bad, so there is nothing to free.
int bad_close(void *) { return 0; }
int bad_pread(bd_dev *dev, void *, int64_t off, void *buf, uint32_t len)
{
    // The whole request fails if its end lies past fail_at, even when it starts before it; a read
    // ending exactly at fail_at still succeeds. With fail_at 700000, a 65536-byte read at 589824
    // passes (it ends at 655360) and the next one fails.
    if (g_bad.fail_at >= 0 && off + (int64_t)len > g_bad.fail_at) {
        ERRP_SET(&dev->last_err, -250, "sector %lld unreadable", (long long)(g_bad.fail_at / 512));
        return -1;
    }
    // At or past the end a read yields 0 bytes, not an error; the subtraction below relies on off
    // being smaller than the size.
    if (off >= (int64_t)g_bad.data.size())
        return 0;
    // A read that crosses the end is cut short, and the shorter count is returned.
    uint32_t n = (uint32_t)std::min<uint64_t>(len, g_bad.data.size() - (uint64_t)off);
    memcpy(buf, g_bad.data.data() + off, n);
    return (int)n;
}
int64_t bad_size(bd_dev *, void *) { return (int64_t)g_bad.data.size(); }
int bad_ioctl(bd_dev *dev, void *, int cmd, void *buf, uint32_t len)
{
    // The length check comes before the memset, so a smaller buffer is never written to and falls
    // through to the unsupported error.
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
// The initialiser is positional, so its entries must keep the field order of bd_drv. The driver
// supplies no write function.
bd_drv g_bad_drv = {95,       nullptr,   "badmed", nullptr, 0,       bad_probe, bad_open,
                    bad_close, bad_pread, nullptr,  nullptr, nullptr, bad_size,  bad_ioctl};

// An empty string stands for "no digest", which lets a test compare a refusal with "" directly.
// The 64 bytes of out are enough for the longest one used, SHA-512.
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
    // The copy stops one byte short of the field; the zeroed struct supplies the terminator, and a
    // longer state text would be cut.
    strncpy(r.state, state.c_str(), sizeof r.state - 1);
    return r;
}

// Hashes [from, to) of the device in steps; the last state text, or "" on failure.
std::string hash_range(bd_dev *d, int64_t from, int64_t to, uint32_t step)
{
    static char state[8192];
    // The last step is cut to end at the limit: 330680 bytes in steps of 131072 give two full
    // calls and one of 68536. Each call overwrites the state text, so only the last one is
    // returned.
    for (int64_t off = from; off < to; off += step)
        if (bd_hash_cal(d, off, (uint32_t)std::min<int64_t>(step, to - off), state, sizeof state) != 0)
            return "";
    return state;
}

int64_t allocated(const std::string &path)
{
    struct stat st;
    // st_blocks counts 512-byte units whatever the file system's block size is, so holes do not
    // add to the result. A failed stat gives -1, which is below any size compared with it.
    return stat(path.c_str(), &st) == 0 ? (int64_t)st.st_blocks * 512 : -1;
}

} // namespace

TEST(BlockHash, FileDigestsMatchThePeersAndFollowTheWindow)
{
    // The length is no multiple of the 65536-byte block: the last block holds 3000 bytes, or 1976
    // when the window drops the first 1024.
    const size_t len = 5 * 65536 + 3000;
    hash_peer::peer_dir pd({len, len - 1024});
    // The second file holds the first one's bytes from 1024 on: the
    // window of sector_off=2 on the first.
    {
        FILE *f = fopen(pd.files[1].c_str(), "wb");
        fwrite(pd.data[0].data() + 1024, 1, len - 1024, f);
        fclose(f);
    }
    // The two arrays run in parallel: the peer command at an index computes the digest named by
    // the bit at the same index.
    const char *peers[] = {"md5sum", "sha1sum", "sha256sum", "sha512sum", "openssl dgst -sm3", "xxhsum -H2"};
    const uint32_t bits[] = {HASH_MD5, HASH_SHA1, HASH_SHA256, HASH_SHA512, HASH_SM3, HASH_XXH3};
    for (int a = 0; a < 6; a++) {
        // One run of the peer yields the digests of both files keyed by path, so the inner loop
        // picks the plain file's for w = 0 and the shifted copy's for w = 1.
        auto want = pd.run(peers[a]);
        for (int w = 0; w < 2; w++) {
            std::string url = pd.files[0] + (w ? "?sector_off=2" : "");
            bdt_dev_closer d{open_ok(url, OS_O_RDONLY)};
            ASSERT_NE(d.d, nullptr);
            // The same mode serves each of the six algorithms; only the bit asked for at the end
            // differs.
            bd_hash_req r = hash_req(0x553, 65536);
            ASSERT_EQ(bd_hash_init(d.d, &r), 0) << bd_last_error(d.d);
            // bd_size() is taken from the opened device, so with the window the range has to end
            // at 329656, not 330680, for the digest to match the shorter file.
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
    // Only the state text and these two strings outlive the scopes below; each scope closes its
    // device, so nothing can be carried over in memory of the device.
    std::string whole, resumed;
    {
        bdt_dev_closer d{open_ok(f, OS_O_RDONLY)};
        bd_hash_req r = hash_req(HASH_ALL, 4096);
        ASSERT_EQ(bd_hash_init(d.d, &r), 0);
        ASSERT_FALSE(hash_range(d.d, 0, 1 << 20, 131072).empty());
        // Walks the twelve single bits from 1 to 0x800. The newline after each digest keeps them
        // apart, so a difference cannot hide in the joined text.
        for (uint32_t b = 1; b <= 0x800; b <<= 1)
            whole += digest(d.d, b) + "\n";
    }
    std::string st;
    {
        bdt_dev_closer d{open_ok(f, OS_O_RDONLY)};
        bd_hash_req r = hash_req(HASH_ALL, 4096);
        ASSERT_EQ(bd_hash_init(d.d, &r), 0);
        // Stops after three steps of 131072 bytes. The returned string is a copy, so it survives
        // both the close and later calls of hash_range().
        st = hash_range(d.d, 0, 393216, 131072);
        ASSERT_FALSE(st.empty());
    }
    {
        bdt_dev_closer d{open_ok(f, OS_O_RDONLY)};
        // Mode and block size repeat those of the interrupted run; only the saved text is added.
        bd_hash_req r = hash_req(HASH_ALL, 4096, st);
        ASSERT_EQ(bd_hash_init(d.d, &r), 0);
        // Hashing goes on exactly where the text was taken, at 393216. The first 393216 bytes are
        // not read again, so their share of the digests can come only from the text.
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
    // The disk is filled once and both runs hash the same device, so a difference in the lists can
    // come only from the pool setting.
    ASSERT_EQ(bd_pwrite(d.d, v.data(), (uint32_t)v.size(), 0), (int)v.size());
    std::string lists[2], combined[2];
    // The loop value is both the request's pool flag and the index into the result arrays.
    for (uint8_t pool : {0, 1}) {
        bd_hash_req r = hash_req(HASH_PSHA256 | HASH_PXXH3, 65536, "", pool);
        ASSERT_EQ(bd_hash_init(d.d, &r), 0);
        // Each call covers 262144 bytes, four blocks of 65536, and the list is fetched after every
        // call to collect all four parts.
        for (int64_t off = 0; off < (1 << 20); off += 262144) {
            char st[8192];
            ASSERT_EQ(bd_hash_cal(d.d, off, 262144, st, sizeof st), 0);
            std::string l(65536, '\0');
            ASSERT_EQ(bd_hash_bs_get(d.d, l.data(), (uint32_t)l.size()), 0);
            // Going through c_str() drops the zero padding behind the text; appending l itself
            // would add all 65536 characters.
            lists[pool] += l.c_str() + std::string("\n");
        }
        combined[pool] = digest(d.d, HASH_PSHA256) + digest(d.d, HASH_PXXH3);
    }
    EXPECT_EQ(lists[0], lists[1]);
    EXPECT_EQ(combined[0], combined[1]);
    uint8_t first[32];
    pl_sha256(v.data(), 65536, first);
    // Ties the lists to an independent SHA-256, since two equal lists could both be wrong. The
    // first block's digest begins 8 characters into the text and takes 64 hex digits for 32 bytes.
    EXPECT_EQ(lists[0].substr(8, 64), hash_peer::hex(first, 32));
}

// A read error is the job's error: no digest, no state text of partly read data.
TEST(BlockHash, MediaErrorGivesNoDigest)
{
    // Static, so the driver is registered once per process even if the test is run repeatedly.
    static bool reg = false;
    if (!reg)
        bd_drv_register(&g_bad_drv), reg = true;
    g_bad.data = hash_peer::random_bytes(1 << 20, 18);
    // Lies in the second half of the medium: the first call, ending at 524288, succeeds and the
    // second one meets the error. 700000 / 512 rounds down to 1367, the sector in the expected
    // message.
    g_bad.fail_at = 700000;
    bdt_dev_closer d{open_ok("badmed://disk", OS_O_RDONLY | BD_O_PROBE)};
    ASSERT_NE(d.d, nullptr);
    bd_hash_req r = hash_req(HASH_MD5 | HASH_PMD5, 65536);
    ASSERT_EQ(bd_hash_init(d.d, &r), 0);
    char st[8192] = "untouched";
    ASSERT_EQ(bd_hash_cal(d.d, 0, 524288, st, sizeof st), 0);
    // Saved before the failing call, which is handed the same buffer.
    std::string good = st;
    EXPECT_EQ(bd_hash_cal(d.d, 524288, 524288, st, sizeof st), -1);
    EXPECT_EQ(bd_last_errno(d.d), -250);
    EXPECT_STREQ(bd_last_error(d.d), "sector 1367 unreadable");
    // The first half was hashed without error, yet after the failure neither the whole digest nor
    // the per-block one may be given out.
    EXPECT_EQ(digest(d.d, HASH_MD5), "");
    EXPECT_EQ(digest(d.d, HASH_PMD5), "");
    // The retry resumes from the last good text.
    g_bad.fail_at = -1;
    // A new init on the same open device ends the failed state; the saved text stands for the
    // first 524288 bytes.
    bd_hash_req again = hash_req(HASH_MD5 | HASH_PMD5, 65536, good);
    ASSERT_EQ(bd_hash_init(d.d, &again), 0);
    ASSERT_EQ(bd_hash_cal(d.d, 524288, 524288, st, sizeof st), 0);
    uint8_t md[16];
    // The reference covers the whole medium although the retry read only its second half, so a
    // match proves that the resumed state held the first half.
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
        // Values below 256 are the byte to write. With 256 the data must instead differ from what
        // was there and from piece to piece.
        uint32_t fill;
        // The range is half open and counted in device offsets. The window case ends at size -
        // 1024 because its device starts 1024 bytes into the file.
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
            // There is no backing file here, so before stays empty, and that is what makes the
            // test fill the disk through the device further down.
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
        // Each call is three pieces long, so a single bd_pwritex() has to cross piece boundaries.
        // The size given to bd_pwritex_init() is that of one piece.
        const uint32_t piece = 65536 * 4;
        ASSERT_EQ(bd_pwritex_init(d.d, c.fill, piece), 0);
        for (int64_t off = c.from; off < c.to; off += piece * 3) {
            // The last call is cut to the range. From 4096 to 1000000 that gives 786432 and then
            // 209472 bytes, ending inside a sector.
            uint32_t n = (uint32_t)std::min<int64_t>(piece * 3, c.to - off);
            ASSERT_EQ(bd_pwritex(d.d, c.fill, n, off), (int)n) << bd_last_error(d.d);
        }
        std::vector<uint8_t> after(size);
        if (strcmp(c.where, "mem") == 0) {
            // Read through the device while it is open, since there is no file to look at.
            ASSERT_EQ(bd_pread(d.d, after.data(), (uint32_t)size, 0), (int)size);
        } else {
            // The file is read only after the device is closed; the null pointer keeps the closer
            // from closing it again.
            bd_close(d.d);
            d.d = nullptr;
            after = bdt_read_file(f);
        }
        // The snapshots cover the whole file, so a window's device offsets have to be moved by its
        // start, two sectors or 1024 bytes.
        const int64_t base = strcmp(c.where, "window") == 0 ? 1024 : 0;
        ASSERT_EQ(after.size(), size);
        size_t wrong = 0, changed = 0;
        for (int64_t i = 0; i < (int64_t)size; i++) {
            // For the window case this is true from 1024 to the end, so the 1024 bytes ahead of
            // the window are checked as untouched.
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
            // A random byte equals the old one about once in 256, so some 99.6 percent should
            // change; the limit of 99 percent leaves room for chance. For 4194304 bytes about
            // 4177920 are expected and 4152360 is the limit.
            EXPECT_GT(changed, size_t(c.to - c.from) * 99 / 100) << c.where;
            // Every piece gets bytes of its own.
            EXPECT_NE(memcmp(after.data() + base + c.from, after.data() + base + c.from + piece, 4096), 0);
        }
        if (strcmp(c.where, "mem") != 0 && c.fill == 0) {
            // Holes would lower the allocated block count below the file size. The pattern file
            // was written in full first, so this also holds where only a part was wiped.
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
    // The command prints the path of the device it attached. Its errors are discarded, so a
    // failure shows as missing output and leads to the skip.
    FILE *p = popen(("losetup -f --show '" + img + "' 2>/dev/null").c_str(), "r");
    char dev[64] = "";
    if (p == nullptr || fgets(dev, sizeof dev, p) == nullptr) {
        if (p)
            pclose(p);
        GTEST_SKIP() << "no loop device here";
    }
    pclose(p);
    // fgets keeps the line end, which would otherwise become part of the path.
    dev[strcspn(dev, "\n")] = 0;
    // Taken before the first wipe and used for both fills: they cover the same range, so the bytes
    // outside must still match it after the second.
    const std::vector<uint8_t> before = bdt_read_file(img);
    for (uint32_t fill : {0x00u, 0x5au}) {
        bdt_dev_closer d{open_ok(dev)};
        ASSERT_NE(d.d, nullptr);
        ASSERT_EQ(bd_pwritex_init(d.d, fill, 65536), 0);
        // Covers 3 MiB from 512 KiB on, which leaves 512 KiB untouched on either side to be
        // checked.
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
    // Read from the image after the loop device is detached: the second fill must have replaced
    // the zeros of the first.
    EXPECT_EQ(file[512 * 1024], 0x5a);
    EXPECT_EQ(file[0], before[0]);
}

// ---- the device cipher, byte counting and chained I/O ----
#include <gtest/gtest.h>
#include <string.h>

#include <array>
#include <string>
#include <vector>

#include "../libcrypt/xts_ref.h"
#include "bd_test_env.h"
#include "libblock/block.h"
#include "libcrypt/crypt_bs2.h"
#include "libpal/memory/mem_field.h"
#include "libpal/os/os_file.h"
#include "libpal/string/url_parser.h"
#include "libpal/tframe/file_bcount.h"

namespace bio_cipher {

using bytes = std::vector<uint8_t>;

// The 64 digits give 32 bytes. The device gets the text in its URL and the reference cipher gets
// key_bytes(), so both must come from this one constant.
const char *KEY_HEX = "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0";

bytes key_bytes()
{
    bytes k;
    for (size_t i = 0; i < 64; i += 2)
        k.push_back((uint8_t)std::stoi(std::string(KEY_HEX + i, 2), nullptr, 16));
    return k;
}

bd_dev *open_dev(const std::string &url, uint32_t flags = OS_O_RDWR)
{
    errp_rec e = {};
    bd_dev *d = bd_opens(url.c_str(), flags, &e);
    EXPECT_NE(d, nullptr) << url << ": " << errp_msg(&e);
    return d;
}

// The cipher options open the query, so more is joined with '&' and must carry no separator of its
// own.
std::string enc_url(const std::string &f, const std::string &more = "")
{
    return f + "?alg=aes&key=" + KEY_HEX + (more.empty() ? "" : "&" + more);
}

bytes file_bytes(const std::string &f) { return bdt_read_file(f); }

// ---- a remote-typed driver that records what reaches it ----

struct remote_state {
    // Base offset of the last chained request as the driver saw it; -1 until one arrives.
    int64_t last_base = -1;
    int chain_calls = 0;
};

int remote_probe(const char *url, uint32_t, void *) { return strncmp(url, "fakevz://", 9) == 0 ? 0 : -1; }

void *remote_open(const char *, bd_open_args *args)
{
    args->dev->size = 1 << 20;
    // The state belongs to the open device and is freed in remote_close(), so a test may look at
    // it only before the device is closed.
    return new remote_state();
}

int remote_close(void *s)
{
    delete static_cast<remote_state *>(s);
    return 0;
}

int remote_pread(bd_dev *, void *, int64_t, void *buf, uint32_t len)
{
    memset(buf, 0, len);
    return (int)len;
}

int remote_ioctl(bd_dev *dev, void *s, int cmd, void *buf, uint32_t)
{
    auto *st = static_cast<remote_state *>(s);
    // Chained commands are recorded, not carried out. The base is the first 8 bytes of the
    // request, little-endian, and the returned 0 is what the caller of bd_chain_pread() sees.
    if (cmd == BLOCK_CHAIN_PREAD || cmd == BLOCK_CHAIN_PWRITE) {
        auto *a = static_cast<bd_chain_arg *>(buf);
        st->last_base = (int64_t)mem_get_u64(MEM_LE, a->req, 0);
        st->chain_calls++;
        return 0;
    }
    if (cmd == BLOCK_GET_DRV_INFO) {
        auto *di = static_cast<struct bd_drv_info *>(buf);
        di->kind = BD_KIND_FIXED;
        snprintf(di->text, sizeof di->text, "bd_type=fakevz");
        return 0;
    }
    ERRP_SET(&dev->last_err, VERR_NOT_SUPPORTED, NULL);
    return -1;
}

// The type BD_DRV_VZSD is what makes the layer treat this as a remote device. The size function is
// left out, as remote_open() sets the size itself.
bd_drv g_remote = {BD_DRV_VZSD, nullptr,     "fakevz",     nullptr, 0,           remote_probe, remote_open,
                   remote_close, remote_pread, nullptr, nullptr, nullptr, nullptr, remote_ioctl};

class BlockIo : public ::testing::Test {
protected:
    void SetUp() override
    {
        // SetUp() runs before each test, but the driver is registered only the first time.
        static bool done = false;
        if (!done) {
            bd_drv_register(&g_remote);
            done = true;
        }
    }
};

// Builds an 8-byte base followed by 8 bytes per item: a signed offset relative to the base and a
// length, all little-endian. Three items make 32 bytes.
bytes chain_read_req(int64_t base, std::initializer_list<std::pair<int32_t, uint32_t>> items)
{
    bytes r(8 + 8 * items.size());
    mem_set_u64(MEM_LE, r.data(), 0, (uint64_t)base);
    int at = 8;
    for (auto &i : items) {
        mem_set_u32(MEM_LE, r.data(), at, (uint32_t)i.first);
        mem_set_u32(MEM_LE, r.data(), at + 4, i.second);
        at += 8;
    }
    return r;
}

// Like the read request, but each item's data follows its own header. Items of 1024 and 512 bytes
// make 8 + 1032 + 520 = 1560 bytes.
bytes chain_write_req(int64_t base, const std::vector<std::pair<int32_t, bytes>> &items)
{
    bytes r(8);
    mem_set_u64(MEM_LE, r.data(), 0, (uint64_t)base);
    for (auto &i : items) {
        // The item's position is taken before the resize, and r.data() is fetched afresh
        // afterwards because growing may move the buffer.
        size_t at = r.size();
        r.resize(at + 8 + i.second.size());
        mem_set_u32(MEM_LE, r.data(), (int32_t)at, (uint32_t)i.first);
        mem_set_u32(MEM_LE, r.data(), (int32_t)at + 4, (uint32_t)i.second.size());
        memcpy(r.data() + at + 8, i.second.data(), i.second.size());
    }
    return r;
}

}  // namespace bio_cipher

using namespace bio_cipher;

// Written through the cipher at any offset and length (whole sectors), the
// file holds in every 512-byte unit what an independent XTS gives for that
// unit's absolute offset, reads back clear, and the caller's buffer is
// never touched; with a window the units are numbered from the device's
// start, not the window's.
TEST_F(BlockIo, CipherWritesXtsUnitsAndReadsBackClear)
{
    const bytes key = key_bytes();
    struct {
        const char *name;
        std::string opts;
        int64_t window;
    } cases[] = {{"whole device", "", 0}, {"sector_off=24", "sector_off=24", 24 * 512}};
    for (auto &c : cases) {
        std::string f = bdt_path(std::string("xts_") + (c.window ? "win" : "all"));
        bdt_write_pattern(f, 8 << 20);  // the window needs bytes before it
        bdt_dev_closer d{open_dev(enc_url(f, c.opts))};
        ASSERT_NE(d.d, nullptr);
        struct {
            // Offsets within the window. The ranges do not overlap, so each can be read back after
            // all have been written.
            int64_t off;
            uint32_t len;
        } writes[] = {{0, 512}, {1536, 4096}, {65536 + 512, 65536}, {1 << 20, (1 << 20) + 512}, {5 << 20, 3 << 19}};
        // Starts as the file's present contents and is patched per write, so the final comparison
        // also catches bytes changed between or outside the writes.
        bytes want = file_bytes(f);
        for (auto &w : writes) {
            // The offset is the seed, so the read-back loop can make the same clear bytes again
            // without keeping them.
            bytes plain = xts_rand_bytes(w.len, (uint32_t)w.off);
            bytes copy = plain;
            ASSERT_EQ(bd_pwrite(d.d, copy.data(), w.len, w.off), (int)w.len) << c.name;
            EXPECT_EQ(copy, plain) << "the caller's buffer stays clear";
            // With sector_off=24 a write at 0 lands at byte 12288 and is enciphered as unit 24,
            // not unit 0.
            int64_t abs = w.off + c.window;
            bytes ct = xts_ref(key.data(), abs, plain);
            memcpy(want.data() + abs, ct.data(), ct.size());
        }
        EXPECT_EQ(file_bytes(f), want) << c.name;
        for (auto &w : writes) {
            bytes back(w.len);
            ASSERT_EQ(bd_pread(d.d, back.data(), w.len, w.off), (int)w.len);
            EXPECT_EQ(back, xts_rand_bytes(w.len, (uint32_t)w.off)) << c.name << " off=" << w.off;
        }
    }
}

TEST_F(BlockIo, CipherRefusesWhatItCannotEncipher)
{
    std::string f = bdt_path("xts_align");
    bdt_write_pattern(f, 65536);
    bytes before = file_bytes(f);
    bdt_dev_closer d{open_dev(enc_url(f))};
    ASSERT_NE(d.d, nullptr);
    bytes buf(4096, 7);
    // Only the length is wrong here, then only the offset, so each check is met by itself and
    // names its own value.
    EXPECT_EQ(bd_pwrite(d.d, buf.data(), 1000, 0), -1);
    EXPECT_STREQ(bd_last_error(d.d), "len=1000 crypt must 512 alignment");
    EXPECT_EQ(bd_pwrite(d.d, buf.data(), 512, 100), -1);
    EXPECT_STREQ(bd_last_error(d.d), "offset=100 crypt must 512 alignment");
    EXPECT_EQ(bd_pread(d.d, buf.data(), 512, 100), -1);
    EXPECT_STREQ(bd_last_error(d.d), "offset=100 crypt must 512 alignment");
    EXPECT_EQ(file_bytes(f), before) << "nothing written";
    // A short read that ends inside a sector cannot be deciphered.
    std::string g = bdt_path("xts_tail");
    bdt_write_pattern(g, 1000);
    bdt_dev_closer t{open_dev(enc_url(g), OS_O_RDONLY)};
    ASSERT_NE(t.d, nullptr);
    // The request itself is aligned; it is the 1000 bytes the file delivers that fail, which is
    // why the message names 1000 and not 1024.
    EXPECT_EQ(bd_pread(t.d, buf.data(), 1024, 0), -1);
    EXPECT_STREQ(bd_last_error(t.d), "len=1000 crypt must 512 alignment");
}

// Packed blocks would pass the cipher by: a device with a cipher never
// negotiates packed transfer.
TEST_F(BlockIo, NoPackedTransferWithACipher)
{
    std::string a = bdt_path("pk_a"), b = bdt_path("pk_b");
    bdt_write_pattern(a, 4096);
    bdt_dev_closer in{open_dev(enc_url(a), OS_O_RDONLY)};
    bdt_dev_closer out{open_dev(b, OS_O_RDWR | OS_O_CREAT)};
    ASSERT_TRUE(in.d && out.d);
    // Even packed slots and flags set by hand go plain through the cipher.
    in.d->packed_read = 1;
    bytes buf(512);
    int32_t word = 0;
    ASSERT_EQ(bd_preadz(in.d, buf.data(), 512, &word, 0), 512);
    bd_pack_mode m = {1, 512, 65536};
    // Refusing to pack is no error: the call returns 0 and shows the result in m.on and the flags.
    // The flag set by hand above must be cleared, and the output stays unpacked although it has no
    // cipher itself.
    ASSERT_EQ(bd_set_best_pack_mode(in.d, out.d, &m), 0);
    EXPECT_EQ(m.on, 0u);
    EXPECT_EQ(in.d->packed_read, 0);
    EXPECT_EQ(out.d->packed_write, 0);
}

// Counted on the device: through the window and the cipher, equal to a count
// of the same clear bytes made by hand; with the pool and without.
TEST_F(BlockIo, ByteCountThroughWindowAndCipher)
{
    std::string f = bdt_path("bc_dev");
    bdt_write_pattern(f, 4 << 20);
    bytes plain = xts_rand_bytes(3 << 20, 21);
    {
        bdt_dev_closer w{open_dev(enc_url(f, "sector_off=8"))};
        ASSERT_NE(w.d, nullptr);
        ASSERT_EQ(bd_pwrite(w.d, plain.data(), (uint32_t)plain.size(), 0), (int)plain.size());
    }
    std::array<uint64_t, 256> want{};
    for (uint8_t b : plain)
        want[b]++;
    for (uint8_t pool : {0, 1}) {
        bdt_dev_closer d{open_dev(enc_url(f, "sector_off=8"), OS_O_RDONLY)};
        ASSERT_NE(d.d, nullptr);
        bd_count_req req = {};
        req.block_size = 1 << 20;
        req.use_pool = pool;
        ASSERT_EQ(bd_count_init(d.d, &req), 0) << bd_last_error(d.d);
        std::vector<char> text(FILE_BCOUNT_TEXT_MAX);
        // The counters run on from call to call, so the text of the third call holds the total and
        // is the only one parsed.
        for (uint32_t off = 0; off < plain.size(); off += 1 << 20)
            ASSERT_EQ(bd_count_cal(d.d, off, 1 << 20, text.data(), (uint32_t)text.size()), 0) << bd_last_error(d.d);
        std::array<uint64_t, 256> got{};
        ASSERT_EQ(file_bcount_parse(text.data(), got.data()), 0);
        EXPECT_EQ(got, want) << "pool=" << (int)pool;
        EXPECT_EQ(bd_count_cal(d.d, -1, 512, text.data(), (uint32_t)text.size()), -1);
        EXPECT_EQ(bd_count_cal(d.d, 0, 512, text.data(), 16), -1) << "the text does not fit";
    }
    // Resumed from a saved text, on a plain device.
    bdt_dev_closer d{open_dev(f, OS_O_RDONLY)};
    bd_count_req req = {};
    // A saved text has 256 numbers, one per byte value; this one says that value 0 was seen five
    // times.
    std::string saved = "5";
    for (int i = 1; i < 256; i++)
        saved += ",0";
    snprintf(req.counters, sizeof req.counters, "%s", saved.c_str());
    ASSERT_EQ(bd_count_init(d.d, &req), 0);
    std::vector<char> text(FILE_BCOUNT_TEXT_MAX);
    // Counting zero bytes adds nothing, so the text handed back must equal the one loaded.
    ASSERT_EQ(bd_count_cal(d.d, 0, 0, text.data(), (uint32_t)text.size()), 0);
    EXPECT_EQ(std::string(text.data()), saved);
    snprintf(req.counters, sizeof req.counters, "1,2,3");
    EXPECT_EQ(bd_count_init(d.d, &req), -1) << "a saved count that cannot be read";
}

// The file driver serves chained requests from its file; with a window or
// a cipher the layer serves them through bd_pread and bd_pwrite, so the
// offsets are the window's and the bytes pass the cipher.
TEST_F(BlockIo, ChainedIoHonoursWindowAndCipher)
{
    const bytes key = key_bytes();
    struct {
        const char *name;
        std::string opts;
        int64_t window;
        bool cipher;
    } cases[] = {
        {"plain", "", 0, false},
        {"window", "sector_off=16", 16 * 512, false},
        {"cipher", "", 0, true},
        {"window and cipher", "sector_off=16", 16 * 512, true},
    };
    for (auto &c : cases) {
        std::string f = bdt_path(std::string("chain_") + (c.cipher ? "c" : "p") + (c.window ? "w" : ""));
        bdt_write_pattern(f, 1 << 20);
        // A query is added only if there is something to put in it; the plain case opens the bare
        // path.
        std::string url = c.cipher ? enc_url(f, c.opts) : (c.opts.empty() ? f : f + "?" + c.opts);
        bdt_dev_closer d{open_dev(url)};
        ASSERT_NE(d.d, nullptr) << c.name;
        // Write two items chained, then read them and a third chained.
        bytes a = xts_rand_bytes(1024, 1), b = xts_rand_bytes(512, 2);
        // Relative offsets may be negative: from base 8192 the items land at 8192 and 4096.
        bytes wreq = chain_write_req(8192, {{0, a}, {-4096, b}});
        bytes reply(64);
        // The reply to a write is one 4-byte length per item, 8 bytes for two.
        ASSERT_EQ(bd_chain_pwrite(d.d, wreq.data(), (uint32_t)wreq.size(), reply.data(), 64), 8) << c.name;
        EXPECT_EQ(mem_get_u32(MEM_LE, reply.data(), 0), 1024u);
        EXPECT_EQ(mem_get_u32(MEM_LE, reply.data(), 4), 512u);
        bytes disk = file_bytes(f);
        bytes wa = c.cipher ? xts_ref(key.data(), c.window + 8192, a) : a;
        bytes wb = c.cipher ? xts_ref(key.data(), c.window + 4096, b) : b;
        EXPECT_TRUE(std::equal(wa.begin(), wa.end(), disk.begin() + c.window + 8192)) << c.name;
        EXPECT_TRUE(std::equal(wb.begin(), wb.end(), disk.begin() + c.window + 4096)) << c.name;
        // From base 4096 the items lie at 8192, 4096 and 12288: the two just written, in the same
        // order, and one never written.
        bytes rreq = chain_read_req(4096, {{4096, 1024}, {0, 512}, {8192, 512}});
        bytes rep(4096);
        int n = bd_chain_pread(d.d, rreq.data(), (uint32_t)rreq.size(), rep.data(), (uint32_t)rep.size());
        // Each item's data follows a 4-byte length, so the data starts at 4, 1032 and 1548.
        ASSERT_EQ(n, 12 + 1024 + 512 + 512) << c.name;
        EXPECT_TRUE(std::equal(a.begin(), a.end(), rep.begin() + 4)) << c.name;
        EXPECT_TRUE(std::equal(b.begin(), b.end(), rep.begin() + 4 + 1024 + 4)) << c.name;
        bytes third(512);
        ASSERT_EQ(bd_pread(d.d, third.data(), 512, 12288), 512);
        EXPECT_TRUE(std::equal(third.begin(), third.end(), rep.begin() + 12 + 1536)) << c.name;
        if (c.cipher) {
            bytes odd = chain_read_req(0, {{100, 512}});
            EXPECT_EQ(bd_chain_pread(d.d, odd.data(), (uint32_t)odd.size(), rep.data(), (uint32_t)rep.size()), -1);
            // The offset in the message is the device's own, with the window added: 8292 for the
            // last case, 100 without a window.
            EXPECT_EQ(std::string(bd_last_error(d.d)),
                      "offset=" + std::to_string(c.window + 100) + " crypt must 512 alignment");
            bytes oddw = chain_write_req(0, {{0, bytes(100, 1)}});
            bytes before = file_bytes(f);
            EXPECT_EQ(bd_chain_pwrite(d.d, oddw.data(), (uint32_t)oddw.size(), rep.data(), 64), -1);
            EXPECT_EQ(file_bytes(f), before) << "nothing written in the clear";
        }
    }
}

// A chained write moves the file's end of copy like any write.
TEST_F(BlockIo, ChainedWritesCountForTheEndOfCopy)
{
    std::string f = bdt_path("chain_end");
    bdt_write_pattern(f, 1 << 16);
    bdt_dev_closer d{open_dev(f)};
    ASSERT_NE(d.d, nullptr);
    bytes wreq = chain_write_req(1000, {{0, bytes(10, 1)}, {3000, bytes(24, 2)}});
    bytes reply(16);
    ASSERT_EQ(bd_chain_pwrite(d.d, wreq.data(), (uint32_t)wreq.size(), reply.data(), 16), 8);
    ASSERT_EQ(bd_ioctl(d.d, BLOCK_SET_END, nullptr, 0), 0);
    // The second item starts at 1000 + 3000 and is 24 bytes long, so the file is cut from 65536 to
    // 4024, the end of the furthest chained write.
    EXPECT_EQ(file_bytes(f).size(), 4024u);
}

// A remote device gets the request moved into its window, and none at all
// through a cipher: its server would read and write past it.
TEST_F(BlockIo, RemoteChainsMoveIntoTheWindowOrAreRefused)
{
    bdt_dev_closer d{open_dev("fakevz://h/p?sector_off=4", OS_O_RDONLY)};
    ASSERT_NE(d.d, nullptr);
    bytes req = chain_read_req(1000, {{0, 16}});
    bytes reply(64);
    ASSERT_EQ(bd_chain_pread(d.d, req.data(), (uint32_t)req.size(), reply.data(), 64), 0);
    auto *st = static_cast<remote_state *>(d.d->state);
    // Four sectors are added to the base, so the driver sees 3048.
    EXPECT_EQ(st->last_base, 1000 + 4 * 512);
    EXPECT_EQ(mem_get_u64(MEM_LE, req.data(), 0), 1000u) << "the caller's request is not changed";
    bdt_dev_closer e{open_dev(enc_url("fakevz://h/p"), OS_O_RDONLY)};
    ASSERT_NE(e.d, nullptr);
    EXPECT_EQ(bd_chain_pread(e.d, req.data(), (uint32_t)req.size(), reply.data(), 64), -1);
    EXPECT_EQ(bd_last_errno(e.d), VERR_NOT_SUPPORTED);
    // The fake driver would have accepted the request with 0, so the refusal came from the layer
    // before the driver was asked.
    EXPECT_EQ(static_cast<remote_state *>(e.d->state)->chain_calls, 0);
}
