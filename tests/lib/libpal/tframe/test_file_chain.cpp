/*
 * Checks how many small ranges are batched into chained reads and writes, using devices kept in
 * memory. A chain fixture builds the range list, a read call fills its items from one memdev, and
 * then a write call sends what was read to another memdev or the diff call compares two sides. The
 * chained callbacks hand the request bytes straight to the library's serving functions, which come
 * back to the plain callbacks through g_ops, so building and serving a request both run in one
 * process. Failures pass through on_error into the shared list g_fails, which each new chain
 * empties.
 */
#include "libpal/tframe/file_chain.h"

#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "liblog/log2.h"
#include "libpal/memory/mem_diff.h"

namespace {

using bytes = std::vector<uint8_t>;

// A device in memory: reads end at its size (or at cut), writes are kept in
// order.
struct memdev {
    bytes d;
    int64_t cut = -1;       // reads stop short here
    int64_t fail_at = -1;   // a read or write covering it fails
    uint32_t max_write = 0;  // writes stop short after this many bytes (0: none)
    std::vector<std::pair<int64_t, uint32_t>> writes;
    // Calls are counted so that tests can tell a batch from a plain piece. A served batch ends in
    // the plain callbacks too: a chained read of one range raises creads by 1 and preads by 1.
    int creads = 0, cwrites = 0, preads = 0, pwrites = 0;
};

// Returns the bytes copied, 0 at or past the end, or a negative code. With 0x1008 bytes held, 16
// asked at 0x1000 gives 8.
int md_pread(void *h, void *buf, uint32_t len, int64_t off)
{
    auto *m = static_cast<memdev *>(h);
    m->preads++;
    if (off < 0)
        return -22;
    // The range is half open: with fail_at 10, a read of 16 at 0 fails, while a read of 10 at 0
    // still succeeds.
    if (m->fail_at >= 0 && off <= m->fail_at && m->fail_at < off + (int64_t)len)
        return -5;
    int64_t end = m->cut >= 0 ? std::min<int64_t>(m->cut, (int64_t)m->d.size()) : (int64_t)m->d.size();
    if (off >= end)
        return 0;
    uint32_t n = (uint32_t)std::min<int64_t>(len, end - off);
    memcpy(buf, m->d.data() + off, n);
    return (int)n;
}

int md_pwrite(void *h, const void *buf, uint32_t len, int64_t off)
{
    auto *m = static_cast<memdev *>(h);
    m->pwrites++;
    // Offsets above 16 MiB are refused before the resize below, so a mutated request cannot make
    // the vector grow to match its offset.
    if (off < 0 || off > (1 << 24))
        return -22;
    if (m->fail_at >= 0 && off <= m->fail_at && m->fail_at < off + (int64_t)len)
        return -6;
    // The length is cut before the resize and the log entry, so the device neither grows by nor
    // records bytes it did not take.
    if (m->max_write && len > m->max_write)
        len = m->max_write;
    if ((size_t)off + len > m->d.size())
        m->d.resize((size_t)off + len);
    memcpy(m->d.data() + off, buf, len);
    m->writes.push_back({off, len});
    return (int)len;
}

int md_vperror(void *, errp_rec *e)
{
    ERRP_SET(e, VERR_DEV_IO_ERROR, "device error");
    return 0;
}

const file_chain_ops g_ops = {md_pread, md_pwrite, md_vperror};

// The chained calls served in memory, as the file driver serves them.
int md_cpread(void *h, const void *req, uint32_t req_len, void *reply, uint32_t size)
{
    static_cast<memdev *>(h)->creads++;
    // This error record is dropped: the caller of a chained callback learns of a refusal from the
    // return value alone.
    errp_rec e = {};
    return file_chain_cpread_buf(h, &g_ops, req, req_len, reply, size, &e);
}

int md_cpwrite(void *h, const void *req, uint32_t req_len, void *reply, uint32_t size)
{
    static_cast<memdev *>(h)->cwrites++;
    errp_rec e = {};
    return file_chain_cpwrite_buf(h, &g_ops, req, req_len, reply, size, &e);
}

struct failure {
    std::string op;
    int64_t off;
    int read;
    int code;
};
// Two sides can be read from two threads on one context, so on_error may run in both at once. The
// tests look at g_fails without the lock, after the calls have returned.
std::mutex g_fail_mu;
std::vector<failure> g_fails;

int on_error(file_chain_ctx *, file_chain_state *st)
{
    std::lock_guard<std::mutex> l(g_fail_mu);
    g_fails.push_back({st->fail_op, st->fail_off, st->fail_read, st->fail_code});
    // The failing read or write returns this value, which is how the tests see -3 from the call
    // while the device's own code, such as -5, is kept in fail_code.
    st->err_code = -3;
    return 0;
}

// Owns one context from init to exit. Callbacks are plain fields, so a test may swap one after
// construction, before the call that uses it. Passing two sets up the second side, whose list is
// st2.
struct chain {
    file_chain_ctx c = {};
    chain(uint32_t max_req, bool chained, bool two = false)
    {
        c.two_dev = two;
        c.chain_read = chained;
        c.chain_write = chained;
        c.pread = md_pread;
        c.pwrite = md_pwrite;
        c.cpread = md_cpread;
        c.cpwrite = md_cpwrite;
        c.on_error = on_error;
        c.max_req = max_req;
        // EXPECT is used because gtest's ASSERT macros cannot stand in a constructor.
        EXPECT_EQ(file_chain_init(&c), 0);
        EXPECT_EQ(file_chain_list_init(&c), 0);
        // A test that builds a chain per loop pass then counts the failures of that pass alone.
        // Two chains alive at once would share the list.
        g_fails.clear();
    }
    ~chain() { file_chain_exit(&c); }
    // Offsets are relative to the base given later to the read or write, and may be negative. The
    // closing call with offset 0 and length 0 is made once, after the last range. A failed ASSERT
    // leaves this helper but not the calling test.
    void add(std::initializer_list<std::pair<int32_t, uint32_t>> r)
    {
        for (auto &x : r)
            ASSERT_EQ(file_chain_add(&c, x.first, x.second), 0);
        ASSERT_EQ(file_chain_add(&c, 0, 0), 0);
    }
    // The index follows the sorted list, not the order of add: for (8, 2) and (0, 4) item 0 is the
    // one of length 2.
    file_chain_item *item(int i, int side = 0)
    {
        return static_cast<file_chain_item *>((side ? c.st2 : c.st1)->items->items[i]);
    }
    uint32_t count() { return c.st1->items->count; }
};

// i * 31 alone repeats every 256 bytes. Adding i >> 8 makes the pages differ, so data read from a
// wrong page shows: byte 0 is 0 and byte 256 is 1, with salt 0.
bytes pattern(size_t n, uint8_t salt = 0)
{
    bytes v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (uint8_t)(i * 31 + (i >> 8) + salt);
    return v;
}

// Spaces may stand between byte pairs but not inside one. Numbers are written as they lie in
// memory, so "10000000" is the little-endian value 16.
bytes hexb(const char *s)
{
    bytes v;
    for (; s[0] && s[1];) {
        if (s[0] == ' ') {
            s++;
            continue;
        }
        v.push_back((uint8_t)std::stoi(std::string(s, 2), nullptr, 16));
        s += 2;
    }
    return v;
}

// A chained call that only records what it is asked and answers with a
// given reply.
bytes g_req;
bytes g_reply;
int capture(void *, const void *req, uint32_t len, void *reply, uint32_t size)
{
    g_req.assign(static_cast<const uint8_t *>(req), static_cast<const uint8_t *>(req) + len);
    // The request is already recorded here, so a test can still examine it when its reply is too
    // big for the buffer.
    if (g_reply.size() > size)
        return -1;
    memcpy(reply, g_reply.data(), g_reply.size());
    return (int)g_reply.size();
}

}  // namespace

TEST(FileChain, AdjacentRangesMergeAndListsSortByLength)
{
    // The first three ranges touch end to start and become (0, 1536). The range at 4096 stays
    // apart with length 512 and, being shorter, moves to the front. The second side must hold the
    // same list.
    chain ch(65536, false, true);
    ch.add({{0, 512}, {512, 512}, {1024, 512}, {4096, 512}});
    ASSERT_EQ(ch.count(), 2u);
    EXPECT_EQ(ch.item(0)->off, 4096);
    EXPECT_EQ(ch.item(0)->len, 512u);
    EXPECT_EQ(ch.item(1)->off, 0);
    EXPECT_EQ(ch.item(1)->len, 1536u);
    ASSERT_EQ(ch.c.st2->items->count, 2u);
    EXPECT_EQ(ch.item(0, 1)->off, 4096);
    EXPECT_EQ(ch.item(1, 1)->len, 1536u);
}

// The request bytes against fixtures made by hand.
TEST(FileChain, RequestBytesAreTheLittleEndianFormat)
{
    {
        chain ch(4096, true);
        ch.c.cpread = capture;
        ch.add({{0, 16}, {-16, 16}});
        // One reply item is a 4-byte length and then its data, here 16 zero bytes. Two items make
        // 40 bytes, which is what a whole read of both ranges needs.
        g_reply = hexb("10000000") ;
        g_reply.resize(4 + 16);
        bytes r2 = hexb("10000000");
        r2.resize(20);
        g_reply.insert(g_reply.end(), r2.begin(), r2.end());
        memdev dev;
        EXPECT_EQ(file_chain_pread(&dev, &ch.c, 0x1000, nullptr), 0);
        // Both items have length 16: sorted by offset within equal lengths.
        EXPECT_EQ(g_req, hexb("0010000000000000 F0FFFFFF10000000 0000000010000000"));
    }
    {
        chain ch(4096, true);
        ch.c.cpwrite = capture;
        ch.add({{8, 2}, {0, 4}});
        // No read has run, so the test sets rlen itself; the write sends rlen bytes of each item's
        // data.
        ch.item(0)->rlen = 2;
        memcpy(ch.item(0)->data, "xy", 2);
        ch.item(1)->rlen = 4;
        memcpy(ch.item(1)->data, "abcd", 4);
        g_reply = hexb("02000000 04000000");
        memdev dev;
        uint64_t w = 0;
        EXPECT_EQ(file_chain_pwrite(&dev, &ch.c, 0x20, &w), 0);
        EXPECT_EQ(w, 6u);
        // An 8-byte base of 0x20 comes first. Each item then has a 4-byte offset, a 4-byte length
        // and its data: (8, 2) with "xy", then (0, 4) with "abcd".
        EXPECT_EQ(g_req, hexb("2000000000000000 0800000002000000 7879 0000000004000000 61626364"));
        EXPECT_EQ(ch.item(0)->wlen, 2u);
        EXPECT_EQ(ch.item(1)->wlen, 4u);
    }
}

TEST(FileChain, ServingFixtures)
{
    memdev dev;
    dev.d = pattern(0x1008);
    // base 0x1000, items (0, 16) and (-16, 16): the first reads 8 bytes, the
    // reply ends there.
    bytes req = hexb("0010000000000000 0000000010000000 F0FFFFFF10000000");
    bytes reply(64, 0xee);
    errp_rec e = {};
    int n = file_chain_cpread_buf(&dev, &g_ops, req.data(), (uint32_t)req.size(), reply.data(), 64, &e);
    // 4 bytes of length and 8 of data. The item at -16 has its data on the device, but a short
    // item ends the reply, so that item is not served.
    ASSERT_EQ(n, 12);
    EXPECT_EQ(bytes(reply.begin(), reply.begin() + 4), hexb("08000000"));
    EXPECT_EQ(bytes(reply.begin() + 4, reply.begin() + 12), bytes(dev.d.begin() + 0x1000, dev.d.end()));
    // Without operations the reply is laid out as if every item were whole.
    EXPECT_EQ(file_chain_cpread_buf(nullptr, nullptr, req.data(), (uint32_t)req.size(), reply.data(), 64, &e), 40);
    // In the full layout each item takes 4 + 16 bytes, so the second length starts at byte 20 and
    // the total is 40.
    EXPECT_EQ(bytes(reply.begin() + 20, reply.begin() + 24), hexb("10000000"));

    // A write request of two items, and its reply of counts.
    bytes wreq = hexb("2000000000000000 0800000002000000 7879 0000000004000000 61626364");
    memdev out;
    n = file_chain_cpwrite_buf(&out, &g_ops, wreq.data(), (uint32_t)wreq.size(), reply.data(), 64, &e);
    ASSERT_EQ(n, 8);
    EXPECT_EQ(bytes(reply.begin(), reply.begin() + 8), hexb("02000000 04000000"));
    // The end of the "xy" range is 0x28 + 2 = 0x2a. This must hold before the comparisons below
    // read the vector.
    ASSERT_GE(out.d.size(), 0x2au);
    EXPECT_EQ(memcmp(out.d.data() + 0x28, "xy", 2), 0);
    EXPECT_EQ(memcmp(out.d.data() + 0x20, "abcd", 4), 0);
}

TEST(FileChain, MalformedRequestsAreRefusedWhole)
{
    std::string logged;
    errp_rec e = {};
    bytes reply(64);
    bytes seven(7, 0);
    // The base alone takes 8 bytes. The handle is null, so the refusal has to come before any
    // device call, since the callbacks use the handle at once.
    EXPECT_EQ(file_chain_cpread_buf(nullptr, &g_ops, seven.data(), 7, reply.data(), 64, &e), -1);
    EXPECT_STREQ(errp_msg(&e), "invalid param lbs=7 <8");
    EXPECT_EQ(file_chain_cpwrite_buf(nullptr, &g_ops, seven.data(), 7, reply.data(), 64, &e), -1);
    // Some of the numbers: 0x40 bytes need a reply of 4 + 64 = 68, over the 64 given. Base 0 with
    // offset -16 lands below zero. The largest signed 64-bit base plus 16 overflows. In the last
    // case the first item is sound and the second claims 9 bytes where 1 follows, so writing item
    // by item would leave the first one on the device.
    struct {
        const char *name;
        bytes req;
        bool write;
    } cases[] = {
        {"item head cut", hexb("0000000000000000 00000000"), false},
        {"reply too small", hexb("0000000000000000 0000000040000000"), false},
        {"negative offset", hexb("0000000000000000 F0FFFFFF04000000"), false},
        {"offset past 2^63", hexb("FFFFFFFFFFFFFF7F 1000000004000000"), false},
        {"data runs past the request", hexb("0000000000000000 0000000008000000 61626364"), true},
        {"second item bad", hexb("0000000000000000 0000000001000000 61 0000000009000000 61"), true},
    };
    for (auto &c : cases) {
        memdev dev;
        dev.d = pattern(256);
        bytes before = dev.d;
        auto fn = c.write ? file_chain_cpwrite_buf : file_chain_cpread_buf;
        EXPECT_EQ(fn(&dev, &g_ops, c.req.data(), (uint32_t)c.req.size(), reply.data(), 64, &e), -1) << c.name;
        EXPECT_EQ(dev.d, before) << "nothing written: " << c.name;
        // No device call at all means that the whole request is checked before its first item is
        // served.
        EXPECT_EQ(dev.pwrites + dev.preads, 0) << c.name;
    }
    // A device failure goes through the error callback.
    memdev dev;
    dev.d = pattern(256);
    // Byte 10 lies inside the 16 bytes asked at 0, so the request is well formed and fails in
    // md_pread. The text then comes from md_vperror.
    dev.fail_at = 10;
    bytes req = hexb("0000000000000000 0000000010000000");
    EXPECT_EQ(file_chain_cpread_buf(&dev, &g_ops, req.data(), (uint32_t)req.size(), reply.data(), 64, &e), -1);
    EXPECT_STREQ(errp_msg(&e), "device error");
}

// The size limits of batching, for reads and writes.
TEST(FileChain, WhatGoesInABatch)
{
    memdev src;
    src.d = pattern(1 << 16);
    {
        // A read is limited by its reply: 4 + 4091 = 4095 stays below max_req of 4096 and is
        // batched, while 4 + 4092 = 4096 is not.
        chain ch(4096, true);
        ch.add({{0, 4092}, {8192, 4091}});
        ASSERT_EQ(file_chain_pread(&src, &ch.c, 0, nullptr), 0);
        EXPECT_EQ(src.creads, 1) << "4091 bytes go in a chained read";
        EXPECT_EQ(src.preads, 1 + 1) << "4092 bytes are read plainly (one in the batch)";
    }
    {
        memdev dst;
        chain ch(4096, true);
        // A write is limited by its request: 8 for the base, 8 for the item head and 4080 of data
        // make exactly 4096, which still fits. One byte more does not.
        ch.add({{0, 4080}, {8192, 4081}});
        ASSERT_EQ(file_chain_pread(&src, &ch.c, 0, nullptr), 0);
        ASSERT_EQ(file_chain_pwrite(&dst, &ch.c, 0, nullptr), 0);
        EXPECT_EQ(dst.cwrites, 1);
        EXPECT_EQ(dst.pwrites, 2) << "4080 bytes batched (served as one write), 4081 plainly";
    }
}

// Small items, a large one written plainly, and small ones again: every
// count lands on its own item, nothing is sent twice, and the target holds
// the source's bytes in those ranges and nothing else.
TEST(FileChain, RoundTripThroughBatchesAndPlainPieces)
{
    memdev src, dst;
    src.d = pattern(1 << 20, 3);
    dst.d.assign(1 << 20, 0);
    for (bool chained : {true, false}) {
        // Cleared for each pass, or the bytes left by the first pass would hide a write missing
        // from the second.
        dst.d.assign(1 << 20, 0);
        dst.writes.clear();
        chain ch(4096, chained);
        // The five shorter ranges hold 4061 bytes. With 8 for the base and 5 * 8 for heads that is
        // 4109, more than max_req, so they cannot share one write request; the 9000-byte range
        // does not fit in any.
        ch.add({{100, 10}, {300, 20}, {5000, 9000}, {20000, 30}, {30000, 1}, {70000, 4000}});
        uint64_t nr = 0, nw = 0;
        ASSERT_EQ(file_chain_pread(&src, &ch.c, 4096, &nr), 0);
        ASSERT_EQ(file_chain_pwrite(&dst, &ch.c, 4096, &nw), 0);
        EXPECT_EQ(nr, 13061u);
        EXPECT_EQ(nw, 13061u);
        bytes want(1 << 20, 0);
        for (auto r : {std::pair<int, int>{100, 10}, {300, 20}, {5000, 9000}, {20000, 30}, {30000, 1}, {70000, 4000}})
            memcpy(want.data() + 4096 + r.first, src.d.data() + 4096 + r.first, (size_t)r.second);
        EXPECT_EQ(dst.d, want) << "chained=" << chained;
        for (uint32_t i = 0; i < ch.count(); i++)
            EXPECT_EQ(ch.item(i)->wlen, ch.item(i)->len);
        // Writing the same bytes twice leaves the target looking right, so the lengths that the
        // device logged are summed as well.
        uint64_t written = 0;
        for (auto &w : dst.writes)
            written += w.second;
        EXPECT_EQ(written, 13061u) << "nothing written twice";
    }
}

// A range read short is an error of that range at its own offset, and a
// write afterwards writes only what was read: never the zeros of items the
// reply did not reach.
TEST(FileChain, ShortReadsAreErrorsAndNothingUnreadIsWritten)
{
    for (bool chained : {true, false}) {
        memdev src, dst;
        src.d = pattern(1 << 16, 9);
        src.cut = 4096 + 1000 + 5;  // the item at 1000 gets 5 of its 10 bytes
        // Filled with 0xaa rather than 0, so zeros written from an unread buffer would show in the
        // comparison.
        dst.d.assign(1 << 16, 0xaa);
        bytes before = dst.d;
        chain ch(4096, chained);
        ch.add({{100, 10}, {1000, 10}, {2000, 10}});
        EXPECT_EQ(file_chain_pread(&src, &ch.c, 4096, nullptr), -3) << "chained=" << chained;
        // One failure, not two: the call stops at the range at 1000, and the range at 2000, wholly
        // past the cut, is not reported.
        ASSERT_EQ(g_fails.size(), 1u);
        EXPECT_EQ(g_fails[0].op, chained ? "cpread" : "pread");
        EXPECT_EQ(g_fails[0].read, 1);
        // A chained read reports where the data stopped, 5 bytes into the range; a plain read
        // reports the start of the range.
        EXPECT_EQ(g_fails[0].off, chained ? 4096 + 1005 : 4096 + 1000) << "the range's own offset, not the base";
        EXPECT_EQ(g_fails[0].code, VERR_EOF);
        // The write still succeeds after the failed read and goes by each item's rlen: 10 bytes, 5
        // bytes and none.
        ASSERT_EQ(file_chain_pwrite(&dst, &ch.c, 4096, nullptr), 0);
        bytes want = before;
        memcpy(want.data() + 4096 + 100, src.d.data() + 4096 + 100, 10);
        memcpy(want.data() + 4096 + 1000, src.d.data() + 4096 + 1000, 5);
        EXPECT_EQ(dst.d, want) << "chained=" << chained;
    }
    // A failing device: its code through the error callback, at the piece.
    memdev src;
    src.d = pattern(1 << 16);
    // The byte lies within the range at 2000, which covers 2000 to 2009, so the range at 100 is
    // read before the failure.
    src.fail_at = 4096 + 2003;
    chain ch(4096, false);
    ch.add({{100, 10}, {2000, 10}});
    EXPECT_EQ(file_chain_pread(&src, &ch.c, 4096, nullptr), -3);
    ASSERT_EQ(g_fails.size(), 1u);
    EXPECT_EQ(g_fails[0].off, 4096 + 2000);
    EXPECT_EQ(g_fails[0].code, -5);
}

TEST(FileChain, ShortWritesAreErrors)
{
    for (bool chained : {true, false}) {
        memdev src, dst;
        src.d = pattern(1 << 16);
        // The 2-byte range passes whole and the 8-byte one stops after 3. The chained write
        // reports the point reached, 100 + 3, and the plain write the start of the range.
        dst.max_write = 3;
        chain ch(4096, chained);
        ch.add({{0, 2}, {100, 8}});
        ASSERT_EQ(file_chain_pread(&src, &ch.c, 0, nullptr), 0);
        EXPECT_EQ(file_chain_pwrite(&dst, &ch.c, 0, nullptr), -3) << chained;
        ASSERT_EQ(g_fails.size(), 1u);
        EXPECT_EQ(g_fails[0].op, chained ? "cpwrite" : "pwrite");
        EXPECT_EQ(g_fails[0].read, 0);
        EXPECT_EQ(g_fails[0].off, chained ? 103 : 100);
    }
}

TEST(FileChain, RepliesThatDoNotFitTheBatchAreRefused)
{
    // The batch asks for two items of 2 bytes. In the last case the first item claims 1 byte; a
    // short item must end the reply, so data after it cannot be placed.
    struct {
        const char *name;
        bytes reply;
    } cases[] = {
        {"one more item", hexb("02000000 6162 02000000 6364 01000000 65")},
        {"length beyond the item", hexb("03000000 616263 02000000 6364")},
        {"length beyond the reply", hexb("02000000 6162 02000000 63")},
        {"two stray bytes", hexb("02000000 6162 02000000 6364 0000")},
        {"data after a short item", hexb("01000000 61 02000000 6364")},
    };
    for (auto &c : cases) {
        chain ch(4096, true);
        ch.c.cpread = capture;
        ch.add({{0, 2}, {10, 2}});
        g_reply = c.reply;
        memdev dev;
        // The result is -1 and not the -3 set by on_error: a reply of the wrong shape is told
        // apart from a range that came back short.
        EXPECT_EQ(file_chain_pread(&dev, &ch.c, 0, nullptr), -1) << c.name;
    }
    chain ch(4096, true);
    ch.c.cpwrite = capture;
    ch.add({{0, 2}, {10, 2}});
    ch.item(0)->rlen = ch.item(1)->rlen = 2;
    // Replies to a write are bare 4-byte counts. These hold a third count, half a count, and a
    // count of 3 for an item that sent 2 bytes.
    for (const char *r : {"02000000 02000000 02000000", "02000000 0200", "03000000 02000000"}) {
        g_reply = hexb(r);
        memdev dev;
        EXPECT_EQ(file_chain_pwrite(&dev, &ch.c, 0, nullptr), -1) << r;
    }
}

// Both sides of a diff read at once; the recorder gets each range at its
// absolute offset with both sides' bytes.
TEST(FileChain, TwoSidesReadTogetherAndCompare)
{
    memdev a, b;
    a.d = pattern(1 << 16, 1);
    b.d = a.d;
    b.d[8192 + 600] ^= 0xff;
    b.d[8192 + 3000] ^= 0x01;
    chain ch(4096, true, true);
    ch.add({{512, 512}, {2560, 1024}});
    // Started at 1, so a thread that never stored its result could not pass for success.
    int ra = 1, rb = 1;
    std::thread t1([&] { ra = file_chain_pread(&a, &ch.c, 8192, nullptr); });
    std::thread t2([&] { rb = file_chain_pread2(&b, &ch.c, 8192, nullptr); });
    // Both sides must be complete before the diff, which compares the buffers that the two threads
    // fill.
    t1.join();
    t2.join();
    ASSERT_EQ(ra, 0);
    ASSERT_EQ(rb, 0);
    mem_diff *md = mem_diff_new(0, 100);
    ASSERT_EQ(file_chain_diff(&ch.c, md), 0);
    EXPECT_EQ(mem_diff_get_count(md), 2u);
    lbuf_iter it;
    lbuf_iter_init(mem_diff_get_lbuf(md), &it);
    // The 512-byte range sorts before the 1024-byte one, so the difference at 600 comes first and
    // the one at 3000 second.
    auto *d1 = static_cast<mem_diff_byte_item *>(lbuf_iter_next(&it));
    auto *d2 = static_cast<mem_diff_byte_item *>(lbuf_iter_next(&it));
    ASSERT_TRUE(d1 && d2);
    EXPECT_EQ(d1->offset, 8192u + 600);
    EXPECT_EQ(d1->a, a.d[8192 + 600]);
    EXPECT_EQ(d1->b, b.d[8192 + 600]);
    EXPECT_EQ(d2->offset, 8192u + 3000);
    mem_diff_free(md);
}

// Random changes to valid requests and replies: the servers and the reply
// readers either refuse them or stay within their buffers, and nothing is
// written from a refused request.
TEST(FileChain, MutatedRequestsAndRepliesStayBounded)
{
    const bytes rreq = hexb("0010000000000000 0000000010000000 F0FFFFFF10000000 2000000008000000");
    const bytes wreq = hexb("2000000000000000 0800000002000000 7879 0000000004000000 61626364");
    const bytes rep = hexb("02000000 6162 02000000 6364");
    // A fixed seed repeats the same mutations in each run. It must not be 0, since the shifts and
    // xors below would then give 0 forever.
    uint32_t s = 7;
    auto rnd = [&s] {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    };
    auto mutate = [&](bytes v) {
        for (int m = 1 + rnd() % 3; m > 0; m--) {
            // An insertion can still grow an empty vector, at position 0; the other three edits
            // test for emptiness, and the modulo here must not divide by 0.
            size_t at = v.empty() ? 0 : rnd() % v.size();
            switch (rnd() % 4) {
            case 0:
                if (!v.empty())
                    v[at] = (uint8_t)rnd();
                break;
            case 1:
                if (!v.empty())
                    v[at] ^= (uint8_t)(1u << (rnd() % 8));
                break;
            case 2:
                v.insert(v.begin() + (long)at, (uint8_t)rnd());
                break;
            default:
                if (!v.empty())
                    v.erase(v.begin() + (long)at);
            }
        }
        return v;
    };
    log2_set_level_str(nullptr, "crit");  // the refusals log at err
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (int i = 0; i < 100000 && std::chrono::steady_clock::now() < until; i++) {
        errp_rec e = {};
        bytes reply(96, 0);
        memdev dev;
        dev.d = pattern(0x2000);
        bytes q = mutate(rreq);
        int n = file_chain_cpread_buf(&dev, &g_ops, q.data(), (uint32_t)q.size(), reply.data(), 96, &e);
        ASSERT_LE(n, 96);
        bytes w = mutate(wreq);
        bytes before = dev.d;
        // Run without operations, the server only judges the shape of the request. The same bytes
        // then go to the device: if the shape was refused, that call has to fail and leave the
        // device as it was.
        int layout = file_chain_cpwrite_buf(nullptr, nullptr, w.data(), (uint32_t)w.size(), reply.data(), 16, &e);
        n = file_chain_cpwrite_buf(&dev, &g_ops, w.data(), (uint32_t)w.size(), reply.data(), 16, &e);
        ASSERT_LE(n, 16);
        if (layout < 0) {  // a malformed request writes nothing (a device may still fail part way)
            ASSERT_LT(n, 0);
            ASSERT_EQ(dev.d, before);
        }
        chain ch(64, true);
        ch.c.cpread = capture;
        ch.add({{0, 2}, {10, 2}});
        g_reply = mutate(rep);
        int r = file_chain_pread(&dev, &ch.c, 0, nullptr);
        // Checked whatever the read returned: a length taken from a damaged reply must not exceed
        // the item that holds the data.
        for (uint32_t k = 0; k < ch.count(); k++)
            ASSERT_LE(ch.item(k)->rlen, ch.item(k)->len);
        if (r == 0) {  // only a reply of the right shape reads whole (its data may differ)
            // A whole reply is 12 bytes, with lengths at 0 to 3 and 6 to 9. The mutation may have
            // changed bytes 4, 5, 10 and 11, which are data, so they are not compared.
            ASSERT_EQ(g_reply.size(), rep.size());
            ASSERT_EQ(bytes(g_reply.begin(), g_reply.begin() + 4), bytes(rep.begin(), rep.begin() + 4));
            ASSERT_EQ(bytes(g_reply.begin() + 6, g_reply.begin() + 10), bytes(rep.begin() + 6, rep.begin() + 10));
        }
    }
    log2_set_level_str(nullptr, "info");
}

TEST(FileChain, ProgressStopsACall)
{
    memdev src;
    src.d = pattern(1 << 16);
    // Not chained, so each range costs one pread and the count shows where the call stopped.
    chain ch(4096, false);
    // A nonzero return stops the call, which then gives back the err_code set here.
    ch.c.progress = [](file_chain_ctx *, file_chain_state *st) {
        st->err_code = -8;
        return 1;
    };
    ch.add({{0, 10}, {100, 20}, {200, 30}});
    EXPECT_EQ(file_chain_pread(&src, &ch.c, 0, nullptr), -8);
    EXPECT_EQ(src.preads, 1) << "stopped after the first item";
}
