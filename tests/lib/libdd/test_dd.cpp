// The copy engine run in-process over a test block driver that can fail
// reads (media errors, other errors), return short reads, stall, and act as
// a fixed-size disk.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libdd/dd_opt.h"
#include "libblock/block.h"
#include "libdd/dd.h"
#include "libdd/dd_hash.h"
#include "libdd/dd_loop.h"
#include "libpal/hash/pl_md5.h"
#include "libpal/tframe/file_hash.h"
#include "libpal/env/os_mutex.h"
#include "libpal/os/os_file.h"
#include "libpal/string/url_parser.h"

namespace {

struct tdisk {
    std::vector<uint8_t> data;
    int64_t size = -1;  // reported size; -1: data.size()
    uint32_t kind = 2;  // 2 file, 5 disk (fixed)
    int64_t bad_from = -1, bad_to = -1;
    int bad_code = VERR_DEV_IO_ERROR;
    int fail_left = 0;  // reads at fail_off that fail with fail_code
    int64_t fail_off = -1;
    int fail_code = VERR_NET_CONNECTION_RESET;
    uint32_t max_read = 0;  // short reads
    int wfail_left = 0;     // writes at wfail_off that fail
    int64_t wfail_off = -1;
    uint32_t max_read_after_wfail = 0;  // reads get shorter once a write failed
    int delay_ms = 0;
    int reads = 0;
    int64_t end_at = -1;
    bool refuse_open = false;
    std::vector<uint32_t> open_flags;
    tdisk *in_peer = nullptr;  // the input, whose reads a failed write shortens  // data size when the end of the copy was set
    std::vector<std::thread::id> readers;  // the thread of every read
};

std::mutex g_mu;
std::map<std::string, tdisk *> g_disks;

tdisk *tdev_find(const char *url)
{
    char host[4096];
    if (url_get_host(url, host, sizeof host) != 0)
        return nullptr;
    std::lock_guard<std::mutex> l(g_mu);
    auto it = g_disks.find(host);
    return it == g_disks.end() ? nullptr : it->second;
}

int tdev_probe(const char *url, uint32_t, void *) { return strncmp(url, "tdev://", 7) == 0 ? 0 : -1; }
int tdev_ra_probe(const char *url, uint32_t, void *) { return strncmp(url, "tdevra://", 9) == 0 ? 0 : -1; }

void *tdev_open(const char *url, bd_open_args *args)
{
    tdisk *d = tdev_find(url);
    if (d == nullptr) {
        ERRP_SET(&args->dev->last_err, VERR_FILE_NOT_FOUND, NULL);
        return nullptr;
    }
    d->open_flags.push_back(args->flags);
    if (d->refuse_open) {
        ERRP_SET(&args->dev->last_err, VERR_ACCESS_DENIED, NULL);
        return nullptr;
    }
    args->dev->size = d->size >= 0 ? d->size : (int64_t)d->data.size();
    return d;
}

int tdev_close(void *) { return 0; }

int tdev_read(bd_dev *dev, void *state, int64_t off, void *buf, uint32_t len)
{
    auto *d = static_cast<tdisk *>(state);
    d->reads++;
    {
        std::lock_guard<std::mutex> l(g_mu);
        d->readers.push_back(std::this_thread::get_id());
    }
    if (d->delay_ms)
        os_msleep(d->delay_ms);
    if (off == d->fail_off && d->fail_left > 0) {
        d->fail_left--;
        ERRP_SET(&dev->last_err, d->fail_code, NULL);
        return -1;
    }
    if (d->bad_from >= 0 && off < d->bad_to && off + (int64_t)len > d->bad_from) {
        ERRP_SET(&dev->last_err, d->bad_code, NULL);
        return -1;
    }
    if (off >= (int64_t)d->data.size())
        return 0;
    uint32_t n = (uint32_t)std::min<int64_t>(len, (int64_t)d->data.size() - off);
    if (d->max_read && n > d->max_read)
        n = d->max_read;
    memcpy(buf, d->data.data() + off, n);
    return (int)n;
}

int tdev_write(bd_dev *dev, void *state, int64_t off, const void *buf, uint32_t len)
{
    auto *d = static_cast<tdisk *>(state);
    if (off == d->wfail_off && d->wfail_left > 0) {
        d->wfail_left--;
        if (d->max_read_after_wfail)
            d->in_peer->max_read = d->max_read_after_wfail;
        ERRP_SET(&dev->last_err, VERR_NET_CONNECTION_RESET, NULL);
        return -1;
    }
    if (d->kind == 5 && off + (int64_t)len > d->size) {
        ERRP_SET(&dev->last_err, VERR_DISK_FULL, NULL);
        return -1;
    }
    if (off + (int64_t)len > (int64_t)d->data.size())
        d->data.resize((size_t)(off + len));
    memcpy(d->data.data() + off, buf, len);
    return (int)len;
}

int64_t tdev_size(bd_dev *, void *state)
{
    auto *d = static_cast<tdisk *>(state);
    return d->size >= 0 ? d->size : (int64_t)d->data.size();
}

int tdev_ioctl(bd_dev *dev, void *state, int cmd, void *buf, uint32_t)
{
    auto *d = static_cast<tdisk *>(state);
    switch (cmd) {
    case BLOCK_GET_PACK_TYPE:
        *static_cast<uint32_t *>(buf) = 0;
        return 0;
    case BLOCK_GET_DRV_INFO: {
        auto *di = static_cast<struct bd_drv_info *>(buf);
        memset(di, 0, sizeof *di);
        di->kind = d->kind;
        di->size = (uint64_t)tdev_size(dev, state);
        return 0;
    }
    case BLOCK_SET_SIZE:
        d->data.resize((size_t)*static_cast<int64_t *>(buf));
        return 0;
    case BLOCK_SET_END:
        d->end_at = (int64_t)d->data.size();
        return 0;
    default:
        ERRP_SET(&dev->last_err, VERR_NOT_SUPPORTED, NULL);
        return -1;
    }
}

bd_drv g_tdev = {100, NULL, "tdev", NULL, 0, tdev_probe, tdev_open, tdev_close, tdev_read, NULL,
                 tdev_write, NULL, tdev_size, tdev_ioctl};
// The same disk through a driver that lets a copy read ahead (an image
// driver's property).
bd_drv g_tdev_ra = {101, NULL, "tdevra", NULL, 0, tdev_ra_probe, tdev_open, tdev_close, tdev_read, NULL,
                    tdev_write, NULL, tdev_size, tdev_ioctl, BD_DRV_CAP_READ_AHEAD};

std::vector<uint8_t> pattern_data(size_t n)
{
    std::vector<uint8_t> v(n);
    uint32_t x = 12345;
    for (auto &b : v) {
        x = x * 1103515245u + 12345u;
        b = (uint8_t)(x >> 16);
    }
    return v;
}

class DdEngine : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dd_global_init();
        bd_drv_register(&g_tdev);
        bd_drv_register(&g_tdev_ra);
    }
    void SetUp() override
    {
        memset(&opt, 0, sizeof opt);
        opt.ibs = opt.obs = 16384;
        opt.retry_kind = 0;
        opt.flags = DD_F_IPROBE | DD_F_OPROBE | DD_F_ST_NONE;
        opt.in_file = (char *)"tdev://in";
        opt.out_file = (char *)"tdev://out";
        add("in", &in);
        add("out", &out);
    }
    void TearDown() override
    {
        std::lock_guard<std::mutex> l(g_mu);
        g_disks.clear();
    }
    static void add(const char *name, tdisk *d)
    {
        std::lock_guard<std::mutex> l(g_mu);
        g_disks[name] = d;
    }
    // The exit status of one job.
    int run(dd_ctx **keep = nullptr, std::function<void(dd_ctx *)> during = nullptr)
    {
        dd_ctx *c = dd_open();
        int r = dd_work(c, &opt);
        if (r == 0) {
            std::thread t;
            if (during)
                t = std::thread(during, c);
            r = dd_wait_stop(c);
            if (t.joinable())
                t.join();
            bad_bytes = c->bad_bytes;
            records_in = c->records_in_full + c->records_in_partial;
            bytes_done = c->bytes_done;
            md5.clear();
            if (c->hash_rec && c->hash_rec->have_digests)
                md5.assign((const char *)c->hash_rec->digests, 16);
        }
        if (keep)
            *keep = nullptr;
        dd_close(c);
        return r;
    }
    dd_opt opt;
    tdisk in, out;
    int64_t bad_bytes = 0;
    int64_t records_in = 0;
    int64_t bytes_done = 0;
    std::string md5;  // the hash job's MD5, when it has one
};

std::string md5_of(const std::vector<uint8_t> &v, size_t from = 0, size_t n = (size_t)-1)
{
    uint8_t d[16];
    pl_md5(v.data() + from, std::min(n, v.size() - from), d);
    return std::string((const char *)d, 16);
}

TEST_F(DdEngine, CopiesThroughShortReads)
{
    in.data = pattern_data(100000);
    in.max_read = 3000;
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(out.data, in.data);
}

// Media errors: never replaced unreported; conv=bad_read fills only the
// failing chunks, with the whole chunk covered by the pattern. Either way a
// run with filled bytes ends with the read-error status.
TEST_F(DdEngine, DamagedSectors)
{
    struct {
        const char *name;
        uint32_t conv;
        size_t size;
        int64_t bad_from, bad_to;
        int sectors;
        uint32_t max_read;
        int status;
        int64_t fill_from, fill_to;  // pattern range in the output
        bool zeros;                  // filled with zeros rather than the pattern
    } cases[] = {
        {"zero fill counts and fails", 0, 65536, 8192, 9216, 0, 0, 3, 0, 16384, true},
        {"bad_read fills failing chunks", DD_F_BAD_READ, 65536, 8192, 9216, 1, 0, 3, 8192, 9216, false},
        {"bad_read chunk of 3 sectors", DD_F_BAD_READ, 65536, 8192, 8193, 3, 0, 3, 7680, 9216, false},
        {"bad_read short tail", DD_F_BAD_READ, 16384 + 20, 16384, 16404, 1, 0, 3, 16384, 16404, false},
        // Chunks follow the short reads: the filled range is found, not given.
        {"bad_read with short reads", DD_F_BAD_READ, 65536, 30000, 30001, 1, 300, 3, -1, -1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        in = tdisk();
        out = tdisk();
        in.data = pattern_data(c.size);
        in.bad_from = c.bad_from;
        in.bad_to = c.bad_to;
        in.max_read = c.max_read;
        // Stale bytes of an earlier block must not survive in a filled tail.
        opt.flags = DD_F_IPROBE | DD_F_OPROBE | DD_F_ST_NONE | c.conv;
        opt.bad_skip_sectors = c.sectors;
        memset(opt.bad_fill_str, 0, sizeof opt.bad_fill_str);
        strcpy(opt.bad_fill_str, "BAD");
        EXPECT_EQ(run(), c.status);
        ASSERT_EQ(out.data.size(), in.data.size());
        int64_t fill_from = c.fill_from, fill_to = c.fill_to;
        if (fill_from < 0) {
            fill_from = 0;
            while (fill_from < (int64_t)in.data.size() && out.data[fill_from] == in.data[fill_from])
                fill_from++;
            fill_to = fill_from + bad_bytes;
            // One chunk at most, over the bad byte, wholly covered by the pattern.
            EXPECT_LE(bad_bytes, 512);
            EXPECT_LE(fill_from, c.bad_from);
            EXPECT_GT(fill_to, c.bad_from);
        }
        EXPECT_EQ(bad_bytes, fill_to - fill_from);
        for (size_t i = 0; i < in.data.size(); i++) {
            uint8_t want = in.data[i];
            if ((int64_t)i >= fill_from && (int64_t)i < fill_to) {
                size_t u = (size_t)(i - (size_t)fill_from) % 32;
                want = c.zeros ? 0 : (u < 3 ? (uint8_t)"BAD"[u] : 0);
            }
            if (out.data[i] != want) {
                ADD_FAILURE() << "byte " << i << " is " << (int)out.data[i] << " want " << (int)want;
                break;
            }
        }
    }
}

TEST_F(DdEngine, NoerrorEndsAtTheFirstMediaError)
{
    in.data = pattern_data(65536);
    in.bad_from = 40000;
    in.bad_to = 40001;
    opt.flags |= DD_F_NOERROR;
    EXPECT_EQ(run(), 3);  // not a local file
    EXPECT_EQ(out.data.size(), 32768u);
}

TEST_F(DdEngine, BadReadNeedsSectorAlignedBlocks)
{
    in.data = pattern_data(4096);
    opt.ibs = opt.obs = 1000;
    opt.flags |= DD_F_BAD_READ;
    EXPECT_EQ(run(), 1);
}

// A disk larger than the image: complete once every input byte is written.
// A larger input fills the disk and stops there, and the copy is short.
TEST_F(DdEngine, FixedSizeOutput)
{
    struct {
        size_t in_size;
        int64_t disk;
        int64_t seek;
        size_t written;
        int status;
    } cases[] = {{100000, 1 << 20, 0, 100000, 0},
                 {100000, 65536, 0, 65536, 1},
                 {65536, 65536, 0, 65536, 0},
                 {100000, 65536, 5, 0, 1}};  // seek past the disk's end
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.in_size << " onto " << c.disk << " seek " << c.seek);
        in = tdisk();
        out = tdisk();
        in.data = pattern_data(c.in_size);
        out.kind = 5;
        out.size = c.disk;
        opt.seek = c.seek;
        EXPECT_EQ(run(), c.status);
        ASSERT_EQ(out.data.size(), c.written);
        EXPECT_TRUE(std::equal(out.data.begin(), out.data.end(), in.data.begin()));
    }
}

// Writes land at their offsets: the output is never opened for appending,
// and only a copy from its start drops its old contents at open.
TEST_F(DdEngine, OutputOpenFlags)
{
    struct {
        uint32_t conv;
        int64_t seek;
        bool refuse;
        int status;
        uint32_t want;
    } cases[] = {
        {0, 0, false, 0, OS_O_RDWR | OS_O_CREAT | OS_O_TRUNC},
        {0, 2, false, 0, OS_O_RDWR | OS_O_CREAT},
        {DD_F_NOTRUNC, 0, false, 0, OS_O_RDWR | OS_O_CREAT},
        {DD_F_RESUME, 0, false, 0, OS_O_RDWR | OS_O_CREAT},
        {DD_F_RESUME, 0, true, 1, OS_O_RDWR | OS_O_CREAT},  // no second try with truncation
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.conv);
        in = tdisk();
        out = tdisk();
        in.data = pattern_data(50000);
        out.refuse_open = c.refuse;
        opt.flags = DD_F_IPROBE | DD_F_OPROBE | DD_F_ST_NONE | c.conv;
        opt.seek = c.seek;
        EXPECT_EQ(run(), c.status);
        ASSERT_GE(out.open_flags.size(), 1u);
        EXPECT_EQ(out.open_flags[0] & (OS_O_RDWR | OS_O_CREAT | OS_O_TRUNC | OS_O_APPEND), c.want);
        // A refused read-write open is tried write-only, never truncating.
        for (uint32_t f : out.open_flags)
            EXPECT_EQ(f & OS_O_TRUNC, c.want & OS_O_TRUNC);
    }
}

// The target is finished after the last partial output block is written.
TEST_F(DdEngine, EndOfCopyAfterTheLastWrite)
{
    struct {
        int32_t ibs, obs;
        uint32_t count;
        int64_t end_at;
    } cases[] = {{16384, 65536, 0, 100000}, {65536, 16384, 0, 100000}, {16384, 16384, 0, 100000},
                 {16384, 65536, 2, 32768}};  // the count is the whole job
    for (const auto &c : cases) {
        SCOPED_TRACE(c.obs);
        in = tdisk();
        out = tdisk();
        in.data = pattern_data(100000);
        opt.ibs = c.ibs;
        opt.obs = c.obs;
        if (c.count) {
            opt.count = c.count;
            opt.flags |= DD_F_COUNT;
        }
        EXPECT_EQ(run(), 0);
        EXPECT_EQ(out.end_at, c.end_at);
        EXPECT_TRUE(std::equal(out.data.begin(), out.data.end(), in.data.begin()));
    }
}

// A disk that ends before its size is a short copy; a regular file ends
// where a read gives nothing (/proc and /sys files report more).
TEST_F(DdEngine, InputEndingBeforeItsSize)
{
    for (uint32_t kind : {5u, 2u}) {
        SCOPED_TRACE(kind);
        in = tdisk();
        out = tdisk();
        in.data = pattern_data(32768);
        in.size = 65536;
        in.kind = kind;
        EXPECT_EQ(run(), kind == 5 ? 1 : 0);
        EXPECT_EQ(out.data.size(), 32768u);
    }
}

TEST_F(DdEngine, FailedStepIsRetriedAtTheSameOffsets)
{
    struct {
        int fails;
        int retry_open;
        int status;
    } cases[] = {{1, 1, 0}, {5, 1, 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fails);
        in = tdisk();
        out = tdisk();
        in.data = pattern_data(65536);
        in.fail_off = 32768;
        in.fail_left = c.fails;
        opt.retry_kind = 2;
        opt.retry_open = c.retry_open;
        opt.retry_delay_seconds = 0;  // the engine's minimum of one second
        EXPECT_EQ(run(), c.status);
        if (c.status == 0)
            EXPECT_EQ(out.data, in.data);
        else
            EXPECT_EQ(in.fail_left, 5 - 3);  // first try and two retries
    }
}

// A driver that says so is read ahead on a thread of its own, every block
// after the first; a read that fails there is read again by the copy with
// every rule, so the job ends as it does without read-ahead: same status,
// same output, same counts.
TEST_F(DdEngine, ReadAheadDriverKeepsEveryRuleOnFailure)
{
    opt.ibs = opt.obs = 1 << 20;
    opt.in_file = (char *)"tdevra://in";
    in.data = pattern_data(8 << 20);
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(out.data, in.data);
    ASSERT_EQ(in.readers.size(), 8u);
    size_t aside = (size_t)std::count_if(in.readers.begin(), in.readers.end(),
                                         [&](const std::thread::id &t) { return t != in.readers[0]; });
    EXPECT_EQ(aside, 7u) << "blocks read ahead";

    struct {
        int fails;
        int64_t at;
        uint32_t short_read;
    } cases[] = {{1, 3 << 20, 0}, {5, 7 << 20, 0}, {0, -1, 300000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.fails) + " at " + std::to_string(c.at));
        int status[2];
        std::vector<uint8_t> data[2];
        int64_t recs[2], bytes[2];
        for (int ahead = 0; ahead < 2; ahead++) {
            in = tdisk();
            out = tdisk();
            in.data = pattern_data((8 << 20) + 4096);
            in.fail_off = c.at;
            in.fail_left = c.fails;
            in.max_read = c.short_read;
            opt.in_file = (char *)(ahead ? "tdevra://in" : "tdev://in");
            opt.retry_kind = 2;
            opt.retry_open = 1;
            opt.retry_delay_seconds = 0;
            status[ahead] = run();
            data[ahead] = out.data;
            recs[ahead] = records_in;
            bytes[ahead] = bytes_done;
        }
        EXPECT_EQ(status[1], status[0]);
        EXPECT_TRUE(data[1] == data[0]) << data[1].size() << " vs " << data[0].size();
        EXPECT_EQ(recs[1], recs[0]);
        EXPECT_EQ(bytes[1], bytes[0]);
        if (status[0] == 0) {
            EXPECT_EQ(data[1], in.data);
        }
    }
}

// A failed write is retried without moving any input byte twice or losing
// one: mid-block with re-blocking, and the last partial output block.
TEST_F(DdEngine, FailedWriteIsRetriedAtTheSameOffsets)
{
    struct {
        int32_t ibs, obs;
        int64_t fail_off;
    } cases[] = {
        {16384, 16384, 32768},
        {16384, 4096, 8192},   // second piece of the first read
        {4096, 16384, 16384},  // a full output buffer
        {4096, 16384, 98304},  // the tail written at the end of the copy
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.ibs << "/" << c.obs << "@" << c.fail_off);
        in = tdisk();
        out = tdisk();
        in.data = pattern_data(100000);
        out.wfail_off = c.fail_off;
        out.wfail_left = 1;
        opt.ibs = c.ibs;
        opt.obs = c.obs;
        opt.retry_kind = 2;
        opt.retry_open = 1;
        opt.retry_delay_seconds = 0;
        EXPECT_EQ(run(), 0);
        EXPECT_EQ(out.wfail_left, 0);
        EXPECT_EQ(out.data, in.data);
    }
}

// A write that fails after taking part of a block, then shorter reads: the
// retry goes on after what was taken, never duplicating or losing bytes.
TEST_F(DdEngine, FailedWriteWithShorterRereads)
{
    struct {
        int32_t ibs, obs;
        int64_t fail_off;
        uint32_t short_read;
    } cases[] = {
        {16384, 49152, 98304, 1000},   // the third output block: part of a read taken
        {16384, 49152, 49152, 7},      // the second output block
        {16384, 16384, 32768, 100},    // one buffer: the whole block is pending
        {49152, 16384, 16384, 4096},   // a piece of the first read
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.ibs << "/" << c.obs << "@" << c.fail_off);
        in = tdisk();
        out = tdisk();
        in.data = pattern_data(200000);
        out.wfail_off = c.fail_off;
        out.wfail_left = 1;
        out.max_read_after_wfail = c.short_read;
        out.in_peer = &in;
        opt.ibs = c.ibs;
        opt.obs = c.obs;
        opt.retry_kind = 2;
        opt.retry_open = 1;
        opt.retry_delay_seconds = 0;
        EXPECT_EQ(run(), 0);
        EXPECT_EQ(out.wfail_left, 0);
        EXPECT_EQ(out.data.size(), in.data.size());
        EXPECT_TRUE(out.data == in.data);
    }
}

// Damaged bytes of a block whose write failed are counted once.
TEST_F(DdEngine, DamagedBlockWithFailedWriteCountsOnce)
{
    in.data = pattern_data(65536);
    in.bad_from = 16384 + 8192;
    in.bad_to = in.bad_from + 512;
    out.wfail_off = 16384;
    out.wfail_left = 1;
    opt.ibs = opt.obs = 16384;
    opt.flags |= DD_F_BAD_READ;
    opt.bad_skip_sectors = 1;
    opt.retry_kind = 2;
    opt.retry_open = 1;
    opt.retry_delay_seconds = 0;
    EXPECT_EQ(run(), 3);  // filled bytes: never a success
    EXPECT_EQ(out.wfail_left, 0);
    EXPECT_EQ(bad_bytes, 512);
}

// conv=resume onto a fixed-size output: its size says nothing about what was
// written, so seek= must say where to go on.
TEST_F(DdEngine, ResumeOntoAFixedSizeOutput)
{
    in.data = pattern_data(65536);
    out.kind = 5;
    out.size = 131072;
    out.data.assign(131072, 0);
    opt.ibs = opt.obs = 4096;
    opt.flags |= DD_F_RESUME;
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(records_in, 0);
    opt.seek = opt.skip = 4;
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(std::equal(in.data.begin() + 16384, in.data.end(), out.data.begin() + 16384));
}

// A damaged block whose reading fails and is retried counts its bad bytes once.
TEST_F(DdEngine, RetriedDamagedBlockCountsOnce)
{
    in.data = pattern_data(65536);
    in.bad_from = 16384 + 8192;
    in.bad_to = in.bad_from + 512;
    in.fail_off = 16384 + 12288;
    in.fail_left = 1;
    opt.flags |= DD_F_BAD_READ;
    opt.bad_skip_sectors = 1;
    opt.retry_kind = 2;
    opt.retry_open = 1;
    opt.retry_delay_seconds = 0;
    EXPECT_EQ(run(), 3);
    EXPECT_EQ(in.fail_left, 0);
    EXPECT_EQ(bad_bytes, 512);
}

TEST_F(DdEngine, FirstFailureIsFinal)
{
    in.data = pattern_data(65536);
    in.fail_off = 0;
    in.fail_left = 100;
    opt.retry_kind = 2;
    opt.retry_open = 5;
    EXPECT_EQ(run(), 3);
    EXPECT_EQ(in.fail_left, 99);
}

// Every stop ends with 8: in the loop, in a damaged-area read, in a rest.
TEST_F(DdEngine, StopEndsWithEight)
{
    struct {
        const char *name;
        uint32_t conv;
        int64_t work_ms, rest_ms;
        int delay_ms;
        int64_t bad_from;
    } cases[] = {
        {"loop", 0, 0, 0, 20, -1},
        {"damaged area", DD_F_BAD_READ, 0, 0, 20, 0},
        {"cool-down rest", 0, 1, 600000, 0, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        in = tdisk();
        out = tdisk();
        in.data = pattern_data(1 << 22);
        in.delay_ms = c.delay_ms;
        in.bad_from = c.bad_from;
        in.bad_to = c.bad_from >= 0 ? (int64_t)in.data.size() : -1;
        opt.flags = DD_F_IPROBE | DD_F_OPROBE | DD_F_ST_NONE | c.conv;
        opt.bad_skip_sectors = 1;
        opt.cool_down_work_ms = c.work_ms;
        opt.cool_down_rest_ms = c.rest_ms;
        EXPECT_EQ(run(nullptr,
                      [](dd_ctx *ctx) {
                          os_msleep(150);
                          dd_stop(ctx);
                      }),
                  8);
        EXPECT_LT(out.data.size(), in.data.size());
    }
}

TEST_F(DdEngine, RefusedModesAndBadSizes)
{
    in.data = pattern_data(100);
    struct {
        int mode;
        int32_t ibs, obs;
    } cases[] = {{DD_MODE_BCOUNT, 0, 512}, {DD_MODE_DIFF_AUTO, 512, 512}, {DD_MODE_SYNC, 512, 512},
                 {DD_MODE_COPY, 0, 512}, {DD_MODE_COPY, 512, -1}, {DD_MODE_HASH, 512, 512}, {DD_MODE_CLEAR, 0, 512}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        opt.mode = c.mode;
        opt.ibs = c.ibs;
        opt.obs = c.obs;
        dd_ctx *ctx = dd_open();
        EXPECT_EQ(dd_work(ctx, &opt), 1);
        dd_close(ctx);
    }
    EXPECT_TRUE(out.data.empty());
}

// The hash mode over devices that hand data in pieces, end early, fail
// once, or fail for good.
TEST_F(DdEngine, HashJobs)
{
    struct {
        const char *name;
        size_t size;
        int64_t reported;  // -1: the data's size
        uint32_t kind;
        uint32_t max_read;
        int64_t fail_off;
        int fail_code, fail_left;
        int status;
        bool digest;
    } cases[] = {
        {"short reads", 300000, -1, 2, 1000, -1, 0, 0, 0, true},
        {"disk ending before its size", 100000, 200000, 5, 0, -1, 0, 0, 7, false},
        {"file ending before its size", 100000, 200000, 2, 0, -1, 0, 0, 0, true},
        {"failure retried, then resumed", 300000, -1, 2, 0, 2 * 49152, VERR_NET_CONNECTION_RESET, 1, 0, true},
        {"media error", 300000, -1, 2, 0, 2 * 49152, VERR_DEV_IO_ERROR, 9, 3, false},
        {"missing device", 300000, -1, 2, 0, 2 * 49152, VERR_IO_NO_DEVICE, 1, 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        in = tdisk();
        in.data = pattern_data(c.size);
        in.size = c.reported;
        in.kind = c.kind;
        in.max_read = c.max_read;
        in.fail_off = c.fail_off;
        in.fail_code = c.fail_code;
        in.fail_left = c.fail_left;
        opt.mode = DD_MODE_HASH;
        opt.hash_mode = HASH_MD5 | HASH_PMD5;
        opt.ibs = 16384;
        opt.bs_count = 3;
        // One retry for the reset; the media error gets none (the tool's
        // tests retry it) and still ends as a read error.
        opt.retry_kind = c.fail_code == VERR_NET_CONNECTION_RESET ? 2 : 0;
        opt.retry_open = 1;
        opt.retry_delay_seconds = 0;
        EXPECT_EQ(run(), c.status);
        EXPECT_EQ(md5, c.digest ? md5_of(in.data) : "");
        if (c.status == 0) {
            EXPECT_EQ(bytes_done, (int64_t)c.size);
        }
    }
}

TEST(DdRunControl, WaitWithoutWorkerIsAFailure)
{
    dd_ctx *ctx = dd_open();
    EXPECT_NE(dd_wait_stop(ctx), 0);
    dd_close(ctx);
}

TEST(DdErrorClasses, Table)
{
    struct {
        int code, kind, rd, noerr, wr, cal;
    } cases[] = {
        {VERR_IO_NO_DEVICE, 0, -1, -1, -1, -1}, {VERR_FILE_NOT_FOUND, 4, -1, -1, -1, -1},
        {VERR_IO_CRC, 4, 0, -3, -4, -3},        {VERR_DEV_IO_ERROR, 1, 0, -1, -1, -3},
        {VERR_DISK_FULL, 4, -3, -3, -1, -3},    {VERR_NO_MEMORY, 4, -3, -3, -1, -3},
        {VERR_NOT_IMPLEMENTED, 4, -3, -1, -1, -3}, {VERR_EOF, 4, -3, -3, -4, -7},
        {VERR_TIMEOUT, 1, -3, -1, -1, -3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(dd_read_errno(c.code), c.rd);
        EXPECT_EQ(dd_noerror_errno(c.code, c.kind), c.noerr);
        EXPECT_EQ(dd_write_errno(c.code, c.kind), c.wr);
        EXPECT_EQ(dd_cal_errno(c.code), c.cal);
    }
}

TEST(DdFill, PatternCoversEveryByte)
{
    uint8_t buf[70];
    memset(buf, 0xee, sizeof buf);
    dd_fill_pattern(buf, sizeof buf, "AB");
    for (size_t i = 0; i < sizeof buf; i++)
        EXPECT_EQ(buf[i], i % 32 == 0 ? 'A' : i % 32 == 1 ? 'B' : 0) << i;
}

}  // namespace
