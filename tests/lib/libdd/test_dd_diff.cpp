// The diff and sync engine in-process: digest lists compared block by
// block, the choice of the per-block hash, and the steps that cannot be
// compared by digests (a list that does not parse, one that cannot be had,
// ends without a common per-block hash), which are compared by their
// bytes: over a disk driver that plays a remote end answering the hash
// codes itself.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libblock/block.h"
#include "libdd/dd.h"
#include "libdd/dd_diff.h"
#include "libdd/dd_loop.h"
#include "libdd/dd_opt.h"
#include "libpal/os/os_file.h"
#include "libpal/tframe/file_hash.h"
#include "libpal/string/url_parser.h"

namespace {

TEST(DdDiffLists, ComparedBlockByBlock)
{
    struct {
        const char *name, *in, *out;
        uint32_t n;
        int rc;
        const char *differs;  // one character per block
    } cases[] = {
        {"equal", "pxxh3 aa|bb|cc", "pxxh3 aa|bb|cc", 3, 0, "000"},
        {"swapped blocks", "pxxh3 aa|bb|cc", "pxxh3 bb|aa|cc", 3, 0, "110"},
        {"one differs", "pmd5 00|11", "pmd5 00|12", 2, 0, "01"},
        {"two algorithms, one differs", "pmd5 00|11\npxxh3 aa|bb", "pmd5 00|11\npxxh3 aa|bc", 2, 0, "01"},
        {"fewer digests", "pxxh3 aa|bb", "pxxh3 aa|bb", 3, -1, ""},
        {"more digests", "pxxh3 aa|bb|cc", "pxxh3 aa|bb|cc", 2, -1, ""},
        {"other algorithm", "pxxh3 aa|bb", "pmd5 aa|bb", 2, -1, ""},
        {"empty", "", "", 1, -1, ""},
        {"no blank", "pxxh3", "pxxh3", 1, -1, ""},
        {"trailing bar", "pxxh3 aa|", "pxxh3 aa|", 2, -1, ""},
        {"not hexadecimal", "pxxh3 aZ|bb", "pxxh3 aZ|bb", 2, -1, ""},
        {"uneven widths", "pxxh3 aa|b", "pxxh3 aa|b", 2, -1, ""},
        {"one more line", "pmd5 00\npxxh3 aa", "pmd5 00", 1, -1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> d(c.n, 7);
        ASSERT_EQ(dd_diff_lists_cmp(c.in, c.out, c.n, d.data()), c.rc);
        if (c.rc == 0) {
            for (uint32_t i = 0; i < c.n; i++)
                EXPECT_EQ(d[i], c.differs[i] == '1') << i;
        }
    }
    EXPECT_EQ(dd_diff_lists_cmp(nullptr, "pxxh3 aa", 1, nullptr), -1);
}

// The lists come from the other end (a remote server): random damage to
// them never reads out of bounds, and whatever parses is a verdict per
// block.
TEST(DdDiffLists, MutatedListsNeverBreakTheParser)
{
    const std::string good = "pmd5 0123456789abcdef0123456789abcdef|fedcba9876543210fedcba9876543210\n"
                             "pxxh3 00112233445566778899aabbccddeeff|ffeeddccbbaa99887766554433221100";
    const char alphabet[] = "0123456789abcdef|\n pxmd5Z\0";
    uint32_t seed = 12345;
    auto rnd = [&seed](uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % n;
    };
    for (int i = 0; i < 20000; i++) {
        std::string a = good, b = good;
        for (std::string *t : {&a, &b}) {
            int edits = (int)rnd(4);
            for (int e = 0; e < edits; e++) {
                size_t at = rnd((uint32_t)t->size() + 1);
                switch (rnd(3)) {
                case 0:
                    if (at < t->size())
                        t->erase(at, 1 + rnd(3));
                    break;
                case 1:
                    t->insert(at, 1, alphabet[rnd(sizeof alphabet - 1)]);
                    break;
                default:
                    if (at < t->size())
                        (*t)[at] = alphabet[rnd(sizeof alphabet - 1)];
                }
            }
        }
        uint32_t n = 1 + rnd(3);
        std::vector<uint8_t> d(n, 9);
        int rc = dd_diff_lists_cmp(a.c_str(), b.c_str(), n, d.data());
        ASSERT_TRUE(rc == 0 || rc == -1);
        if (rc == 0) {
            for (uint8_t v : d)
                ASSERT_LE(v, 1);
        }
        if (a == b && rc == 0) {
            for (uint8_t v : d)
                ASSERT_EQ(v, 0);
        }
    }
}

TEST(DdDiffHash, ChoiceAndPerBlockForms)
{
    EXPECT_EQ(dd_diff_hash_choose(0xfff, 0xfff), HASH_PXXH3);
    EXPECT_EQ(dd_diff_hash_choose(0xfff, HASH_PMD5 | HASH_MD5), HASH_PMD5);
    EXPECT_EQ(dd_diff_hash_choose(HASH_PSHA256 | HASH_PSM3, HASH_PSM3 | HASH_PSHA256), HASH_PSHA256);
    // Whole-stream digests give no per-block list: no choice, the bytes.
    EXPECT_EQ(dd_diff_hash_choose(HASH_MD5, 0xfff), 0u);
    EXPECT_EQ(dd_diff_hash_choose(HASH_PMD5, HASH_PXXH3), 0u);
    EXPECT_EQ(dd_diff_hash_per_block(HASH_MD5), HASH_PMD5);
    EXPECT_EQ(dd_diff_hash_per_block(HASH_SHA256 | HASH_PXXH3), HASH_PSHA256 | HASH_PXXH3);
    EXPECT_EQ(dd_diff_hash_per_block(HASH_SHA512 | HASH_SM3 | HASH_SHA1 | HASH_XXH3),
              HASH_PSHA512 | HASH_PSM3 | HASH_PSHA1 | HASH_PXXH3);
}

// ---- a disk in memory, and one that plays a remote end ----

struct mdisk {
    std::vector<uint8_t> data;
    // remote end: its hash mask, what it answers for the per-block list
    uint64_t mask = 0xfff;
    std::string list;       // "" a list of the real digests
    bool list_fails = false;
    int cal_fails = 0;      // error code of every hash call, 0 none
    int delay_ms = 0;
    std::string real_list;  // the last call's real digests
    uint32_t hbs = 0;
};

std::mutex g_mu;
std::map<std::string, mdisk *> g_disks;

mdisk *find(const char *url)
{
    char host[256];
    if (url_get_host(url, host, sizeof host) != 0)
        return nullptr;
    std::lock_guard<std::mutex> l(g_mu);
    auto it = g_disks.find(host);
    return it == g_disks.end() ? nullptr : it->second;
}

int m_probe(const char *url, uint32_t, void *) { return strncmp(url, "mdisk://", 8) == 0 ? 0 : -1; }
int r_probe(const char *url, uint32_t, void *) { return strncmp(url, "rdisk://", 8) == 0 ? 0 : -1; }

void *m_open(const char *url, bd_open_args *a)
{
    mdisk *d = find(url);
    if (d == nullptr) {
        ERRP_SET(&a->dev->last_err, VERR_FILE_NOT_FOUND, NULL);
        return nullptr;
    }
    a->dev->size = (int64_t)d->data.size();
    return d;
}
int m_close(void *) { return 0; }
int m_read(bd_dev *, void *s, int64_t off, void *buf, uint32_t len)
{
    auto *d = static_cast<mdisk *>(s);
    if (d->delay_ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(d->delay_ms));
    if (off >= (int64_t)d->data.size())
        return 0;
    uint32_t n = (uint32_t)std::min<int64_t>(len, (int64_t)d->data.size() - off);
    memcpy(buf, d->data.data() + off, n);
    return (int)n;
}
int m_write(bd_dev *, void *s, int64_t off, const void *buf, uint32_t len)
{
    auto *d = static_cast<mdisk *>(s);
    if ((uint64_t)off + len > d->data.size())
        d->data.resize((size_t)(off + len));
    memcpy(d->data.data() + off, buf, len);
    return (int)len;
}
int64_t m_size(bd_dev *, void *s) { return (int64_t)static_cast<mdisk *>(s)->data.size(); }

std::string hex(const uint8_t *p, size_t n)
{
    static const char k[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += k[p[i] >> 4];
        s += k[p[i] & 15];
    }
    return s;
}

int m_ioctl(bd_dev *dev, void *s, int cmd, void *buf, uint32_t)
{
    auto *d = static_cast<mdisk *>(s);
    switch (cmd) {
    case BLOCK_GET_DRV_INFO: {
        auto *di = static_cast<struct bd_drv_info *>(buf);
        memset(di, 0, sizeof *di);
        di->kind = 2;
        di->size = d->data.size();
        return 0;
    }
    case BLOCK_GET_PACK_TYPE:
        *static_cast<uint32_t *>(buf) = 0;
        return 0;
    case BLOCK_GET_HASH_ALGO:
        *static_cast<uint64_t *>(buf) = d->mask;
        return 0;
    case BLOCK_IS_FILE:
        *static_cast<uint32_t *>(buf) = 0;
        return 0;
    case BLOCK_HASH_INIT:
        d->hbs = static_cast<bd_hash_req *>(buf)->block_size;
        return 0;
    case BLOCK_HASH_CAL: {
        auto *a = static_cast<bd_cal_arg *>(buf);
        if (d->cal_fails) {
            ERRP_SET(&dev->last_err, d->cal_fails, NULL);
            return -1;
        }
        // A per-block list of the bytes' first byte per block: enough to
        // tell blocks apart here.
        d->real_list = "pxxh3 ";
        for (int64_t o = a->off; o < a->off + (int64_t)a->len; o += d->hbs) {
            uint8_t b[16] = {};
            if (o < (int64_t)d->data.size())
                for (uint32_t i = 0; i < d->hbs && (uint64_t)o + i < d->data.size(); i++)
                    b[i % 16] ^= d->data[(size_t)(o + i)] + (uint8_t)i;
            d->real_list += (o == a->off ? "" : "|") + hex(b, 16);
        }
        if (a->out && a->size)
            snprintf(a->out, a->size, "pxxh3 0");
        return 0;
    }
    case BLOCK_HASH_BS_GET: {
        auto *a = static_cast<bd_hash_bs_arg *>(buf);
        if (d->list_fails) {
            ERRP_SET(&dev->last_err, VERR_NET_CONNECTION_RESET, NULL);
            return -1;
        }
        if (a->out)
            snprintf(a->out, a->size, "%s", d->list.empty() ? d->real_list.c_str() : d->list.c_str());
        return 0;
    }
    default:
        ERRP_SET(&dev->last_err, VERR_NOT_SUPPORTED, NULL);
        return -1;
    }
}

bd_drv g_mdisk = {100, NULL, "mdisk", NULL, 0, m_probe, m_open, m_close, m_read, NULL, m_write, NULL, m_size, m_ioctl};
bd_drv g_rdisk = {BD_DRV_VZSD, NULL, "rdisk", NULL, 0, r_probe, m_open, m_close, m_read, NULL, m_write, NULL, m_size,
                  m_ioctl};

std::vector<uint8_t> noise(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    for (auto &b : v) {
        seed = seed * 1103515245u + 12345u;
        b = (uint8_t)(seed >> 16);
    }
    return v;
}

class DdDiff : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dd_global_init();
        bd_drv_register(&g_mdisk);
        bd_drv_register(&g_rdisk);
    }
    void SetUp() override
    {
        dd_opt_init(&opt);
        opt.flags |= DD_F_ST_NONE;
        opt.ibs = opt.obs = 65536;
        opt.mbs = 4096;
        opt.bs_count = 32;
        opt.diff_max_count = 1000;
        opt.retry_kind = 0;
        std::lock_guard<std::mutex> l(g_mu);
        g_disks["a"] = &a;
        g_disks["b"] = &b;
    }
    void TearDown() override
    {
        std::lock_guard<std::mutex> l(g_mu);
        g_disks.clear();
    }
    // The status of one job; offsets recorded, bytes synced.
    int run(int mode, int unit, const char *in, const char *out, std::function<void(dd_ctx *)> during = nullptr)
    {
        opt.mode = mode;
        opt.diff_unit = unit;
        opt.in_file = (char *)in;
        opt.out_file = (char *)out;
        dd_ctx *c = dd_open();
        int r = dd_work(c, &opt);
        offsets.clear();
        if (r == 0) {
            std::thread t;
            if (during)
                t = std::thread(during, c);
            r = dd_wait_stop(c);
            if (t.joinable())
                t.join();
        }
        opt.in_file = opt.out_file = nullptr;
        dd_close(c);
        return r;
    }
    dd_opt opt;
    mdisk a, b;
    std::vector<uint64_t> offsets;
};

// Steps whose digests cannot be compared are compared by their bytes: the
// difference is found, or fixed, wherever the lists fail.
TEST_F(DdDiff, UnusableListsAreComparedByTheBytes)
{
    struct {
        const char *name;
        uint64_t mask;
        const char *list;
        bool list_fails;
    } cases[] = {
        {"no common per-block hash", HASH_MD5, "", false},
        {"a list that does not parse", 0xfff, "nonsense", false},
        {"a list of too few digests", 0xfff, "pxxh3 00|11", false},
        {"a list that cannot be had", 0xfff, "", true},
        // The lying list says the blocks are equal: this end's bytes
        // differ from its list, but a list that parses is taken.
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (int mode : {DD_MODE_DIFF_AUTO, DD_MODE_SYNC}) {
            a = mdisk();
            b = mdisk();
            a.data = noise(300000, 1);
            b.data = a.data;
            b.data[70000] ^= 1;
            b.data[299999] ^= 0x80;
            b.mask = c.mask;
            b.list = c.list;
            b.list_fails = c.list_fails;
            int st = run(mode, 2, "mdisk://a", "rdisk://b");
            if (mode == DD_MODE_SYNC) {
                EXPECT_EQ(st, 0);
                EXPECT_TRUE(b.data == a.data);
            } else {
                EXPECT_EQ(st, 5);
            }
        }
    }
}

// A medium that cannot be read while hashing, on either end, is a read
// error of the job: no verdict.
TEST_F(DdDiff, MediaErrorWhileHashingFailsTheJob)
{
    for (bool on_out : {false, true}) {
        SCOPED_TRACE(on_out ? "output" : "input");
        a = mdisk();
        b = mdisk();
        a.data = noise(300000, 2);
        b.data = a.data;
        (on_out ? b : a).cal_fails = VERR_DEV_IO_ERROR;
        int st = on_out ? run(DD_MODE_DIFF_AUTO, 2, "mdisk://a", "rdisk://b")
                        : run(DD_MODE_DIFF_AUTO, 2, "rdisk://a", "mdisk://b");
        EXPECT_EQ(st, 3);
    }
}

// A stop while the step's tasks run ends the job with 8 once they ended.
TEST_F(DdDiff, StopDuringTheStep)
{
    a.data = noise(4 << 20, 3);
    b.data = a.data;
    a.delay_ms = 20;
    opt.mbs = 65536;
    opt.ibs = 65536;
    opt.bs_count = 1;
    for (int mode : {DD_MODE_DIFF_BIN, DD_MODE_DIFF_AUTO, DD_MODE_SYNC})
        EXPECT_EQ(run(mode, 2, "mdisk://a", "mdisk://b",
                      [](dd_ctx *c) {
                          std::this_thread::sleep_for(std::chrono::milliseconds(100));
                          dd_stop(c);
                      }),
                  8);
}

// Ends of unknown size are refused; so are hash blocks that do not divide
// the block size.
TEST_F(DdDiff, Refusals)
{
    a.data = noise(1000, 4);
    b.data = a.data;
    opt.mbs = 3000;
    opt.mode = DD_MODE_DIFF_AUTO;
    opt.in_file = (char *)"mdisk://a";
    opt.out_file = (char *)"mdisk://b";
    dd_ctx *c = dd_open();
    EXPECT_EQ(dd_work(c, &opt), 1);
    dd_close(c);
    opt.mbs = 0;
    c = dd_open();
    EXPECT_EQ(dd_work(c, &opt), 1);
    dd_close(c);
    opt.in_file = opt.out_file = nullptr;
}

}  // namespace
