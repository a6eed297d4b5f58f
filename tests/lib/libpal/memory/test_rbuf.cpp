/*
 * Drives the rbuf ring of length-prefixed records through its C calls and checks what comes out
 * against records the tests can rebuild. Bytes follow from a record's number, or from writer and
 * sequence in the thread test, so a lost, mixed or misplaced record shows as a mismatch. Ring
 * frees the handle when a test ends, and LogCapture collects log lines so refusals can be matched
 * to their messages. Geometry and refusals come first, then dropping, wrapping, read modes and
 * waits, and finally several threads on one ring. Some tests read or set handle fields directly,
 * so they depend on the struct's layout as well as its calls.
 */
#include "libpal/memory/rbuf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "liblog/log2.h"

namespace {

// Shared between capture, which appends, and LogCapture, which clears and searches. There is no
// lock around it, so use LogCapture only in tests that log from one thread.
std::vector<std::string> g_lines;

// The hook is handed over as a bare function address with no object attached, which is why the
// lines go to a global. The text is taken by its length and needs no terminator.
int capture(int, const char *, const char *line, int len)
{
    g_lines.emplace_back(line, static_cast<size_t>(len));
    return 0;
}

// Keeps both log hooks pointed at capture for the lifetime of the object. The destructor also runs
// when an ASSERT leaves the test early, so the hooks do not stay set for the next test.
struct LogCapture {
    LogCapture()
    {
        // Cleared before the hooks are set, so a message from an earlier test cannot satisfy
        // has().
        g_lines.clear();
        log2_ioctl(NULL, LOG2_IOC_HOOK_HI, reinterpret_cast<intptr_t>(capture), 0);
        log2_ioctl(NULL, LOG2_IOC_HOOK_LO, reinterpret_cast<intptr_t>(capture), 0);
    }
    ~LogCapture()
    {
        log2_ioctl(NULL, LOG2_IOC_HOOK_HI, 0, 0);
        log2_ioctl(NULL, LOG2_IOC_HOOK_LO, 0, 0);
    }
    // Matches a substring, so an expected message may leave out whatever the logger puts before or
    // after it.
    bool has(const std::string &s) const
    {
        for (auto &l : g_lines)
            if (l.find(s) != std::string::npos)
                return true;
        return false;
    }
};

// Owns the handle and releases it on every way out of a test. h is null when rbuf_init refuses the
// sizes, so tests assert on it before they touch a field.
struct Ring {
    rbuf *h;
    Ring(size_t all, size_t rec) : h(rbuf_init(all, rec)) {}
    ~Ring()
    {
        if (h != nullptr)
            rbuf_exit(h);
    }
};

// Record k of a sequence: its length cycles through 1..largest and every
// byte depends on k and its position, so a shifted or mixed record shows.
std::vector<uint8_t> rec(uint64_t k, size_t largest, size_t fixed = 0)
{
    // With largest 8, records 0, 1 and 2 have 1, 8 and 7 bytes: 1 + 0 % 8, 1 + 7 % 8 and 1 + 14 %
    // 8. The result is at least 1, which matters because a write of size 0 is refused. A nonzero
    // fixed overrides this.
    size_t n = fixed != 0 ? fixed : 1 + (k * 7) % largest;
    std::vector<uint8_t> v(n);
    // The sum is cut to a byte: record 1 starts 36, 49, 62. Neighbouring records differ by 31 at
    // the same position and neighbouring bytes by 13, so a shift by one does not go unseen.
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<uint8_t>(k * 31 + i * 13 + 5);
    return v;
}

// BlockSize is the largest record plus its prefix, so the buffer is big enough for whatever record
// is next. An empty ring and a failed read both give an empty vector, which cannot equal a record
// made by rec because those have at least one byte.
std::vector<uint8_t> read_one(rbuf *h)
{
    std::vector<uint8_t> b(h->BlockSize);
    int64_t n = rbuf_read(h, b.data(), b.size());
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return b;
}

// The steady clock is not moved by changes to the system time, so a clock adjustment cannot upset
// the wait tests. The result is cut to whole milliseconds.
int64_t ms_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now() - t0)
        .count();
}

TEST(RbufInit, Geometry)
{
    // A slot is the record size plus its length prefix, and the slot count is the total divided by
    // that, rounded down. The prefix is 2 bytes up to a record size of 65535 and 4 from 65536 on,
    // so the two rows around that limit give blocks of 65537 and 65540. In the first row 8 + 2 =
    // 10 and 20 / 10 = 2 slots.
    struct {
        size_t all, rec;
        int bs_byte;
        size_t block, slots;
    } cases[] = {
        {20, 8, 2, 10, 2},
        {1 << 20, 70000, 4, 70004, (1 << 20) / 70004},
        {1 << 20, 65535, 2, 65537, (1 << 20) / 65537},
        {1 << 20, 65536, 4, 65540, (1 << 20) / 65540},
        {1 << 20, 1472, 2, 1474, (1 << 20) / 1474},
    };
    for (auto &c : cases) {
        Ring r(c.all, c.rec);
        ASSERT_NE(r.h, nullptr) << c.rec;
        EXPECT_EQ(r.h->bs_byte, c.bs_byte) << c.rec;
        EXPECT_EQ(r.h->four_byte, c.bs_byte == 4) << c.rec;
        EXPECT_EQ(r.h->BlockSize, c.block) << c.rec;
        EXPECT_EQ(r.h->MaxQueueSize, c.slots) << c.rec;
        EXPECT_EQ(rbuf_is_empty(r.h), 1);
        EXPECT_EQ(rbuf_get_pending(r.h), 0);
    }
}

TEST(RbufInit, RejectsBadSizes)
{
    LogCapture cap;
    // The row {20, 10} passes the size checks but gives 20 / 12 = 1 slot, and a ring needs at
    // least 2. The last row is built only where size_t is wider than 32 bits, since UINT32_MAX + 1
    // would otherwise wrap to 0.
    struct {
        size_t all, rec;
        const char *msg;
    } cases[] = {
        {2, 8, "expr[all_size>2]: chk_assert failed"},
        {100, 2, "expr[block_size>2 && block_size<=UINT16_MAX]: chk_assert failed"},
        {100, 0, "expr[block_size>2 && block_size<=UINT16_MAX]: chk_assert failed"},
        {20, 10, "MaxQueueSize=1 <2 error"},
#if SIZE_MAX > UINT32_MAX
        {100, static_cast<size_t>(UINT32_MAX) + 1, "expr[block_size<=UINT32_MAX]"},
#endif
    };
    for (auto &c : cases) {
        // Two rows expect the same text, so the lines of the row before must go or they could
        // satisfy this one.
        g_lines.clear();
        EXPECT_EQ(rbuf_init(c.all, c.rec), nullptr) << c.all << " " << c.rec;
        EXPECT_TRUE(cap.has(c.msg)) << c.msg;
    }
    // A null handle gives -1 where the call returns a status. The drop count has no error value,
    // so there a null handle looks the same as a ring without drops.
    EXPECT_EQ(rbuf_exit(nullptr), -1);
    EXPECT_EQ(rbuf_clear(nullptr), -1);
    EXPECT_EQ(rbuf_get_drop_count(nullptr), 0u);
}

TEST(Rbuf, FullRingDropsOldestFirst)
{
    // 20 bytes at 8 + 2 per slot make two slots, so the third write must push out the first
    // record. That write still returns 0: dropping is reported through the counters and not to the
    // writer.
    Ring r(20, 8);
    ASSERT_NE(r.h, nullptr);
    const std::string a = "first", b = "second", c = "third";
    ASSERT_EQ(rbuf_write(r.h, a.data(), a.size()), 0);
    ASSERT_EQ(rbuf_write(r.h, b.data(), b.size()), 0);
    EXPECT_EQ(rbuf_has_drops(r.h), 0);
    ASSERT_EQ(rbuf_write(r.h, c.data(), c.size()), 0);
    EXPECT_EQ(rbuf_has_drops(r.h), 1);
    EXPECT_EQ(rbuf_get_drop_count(r.h), 1u);
    rbuf_stat st;
    ASSERT_EQ(rbuf_get_stat(r.h, &st), 0);
    // Byte counters hold payload without the 2-byte prefix: dropping "first" adds 5, and the
    // pending count below is 6 + 5 = 11.
    EXPECT_EQ(st.drop_byte, a.size());
    EXPECT_EQ(st.write_count, 3u);
    EXPECT_EQ(rbuf_get_pending(r.h), static_cast<int64_t>(b.size() + c.size()));

    auto got = read_one(r.h);
    EXPECT_EQ(std::string(got.begin(), got.end()), b);
    got = read_one(r.h);
    EXPECT_EQ(std::string(got.begin(), got.end()), c);
    EXPECT_EQ(rbuf_get_pending(r.h), 0);
    EXPECT_EQ(rbuf_read(r.h, got.data(), 8), 0);
}

// Start the ring at every slot, fill it past its end with records of a few
// lengths and read them back: what comes out is exactly the newest records
// in order, and everything else was counted as dropped.
TEST(Rbuf, WrapAtEverySlot)
{
    // The totals are exact multiples of the slot size, prefix included: 8 + 2 = 10, 5 + 2 = 7,
    // 65536 + 4 = 65540 and 65537 + 4 = 65541. That gives rings of 5, 7, 3 and 4 slots, with both
    // prefix widths covered. A fixed of 0 makes the lengths vary.
    struct {
        size_t all, largest, fixed;
    } cases[] = {
        {5 * 10, 8, 1}, {5 * 10, 8, 8}, {5 * 10, 8, 0},
        {7 * 7, 5, 3}, {3 * 65540, 65536, 0}, {4 * 65541, 65537, 65537},
    };
    for (auto &c : cases) {
        Ring r(c.all, c.largest);
        ASSERT_NE(r.h, nullptr);
        const uint64_t slots = r.h->MaxQueueSize;
        for (uint64_t start = 0; start < slots; start++) {
            for (uint64_t extra = 0; extra <= 2; extra++) {
                // The drop and byte counters are compared exactly below, so each round has to
                // start them from zero.
                rbuf_clear(r.h);
                uint64_t k = 0;
                // Writing and reading one record at a time moves both positions on by start slots
                // and leaves the ring empty, so the fill below begins at that slot.
                for (; k < start; k++) {
                    auto v = rec(k, c.largest, c.fixed);
                    ASSERT_EQ(rbuf_write(r.h, v.data(), v.size()), 0);
                    ASSERT_EQ(read_one(r.h), v);
                }
                // With 5 slots and extra 2, seven records are written, the first two are dropped
                // and records 2 to 6 of the batch are read back.
                uint64_t total = slots + extra;
                uint64_t dropped_bytes = 0;
                for (uint64_t i = 0; i < total; i++) {
                    auto v = rec(k + i, c.largest, c.fixed);
                    // Tallied from the generated records, so the ring's own drop_byte is checked
                    // against an independent sum.
                    if (i < extra)
                        dropped_bytes += v.size();
                    ASSERT_EQ(rbuf_write(r.h, v.data(), v.size()), 0);
                }
                EXPECT_EQ(rbuf_get_drop_count(r.h), extra);
                for (uint64_t i = extra; i < total; i++)
                    ASSERT_EQ(read_one(r.h), rec(k + i, c.largest, c.fixed))
                        << "largest " << c.largest << " start " << start << " i " << i;
                EXPECT_EQ(rbuf_is_empty(r.h), 1);
                EXPECT_EQ(rbuf_get_pending(r.h), 0);
                rbuf_stat st;
                rbuf_get_stat(r.h, &st);
                EXPECT_EQ(st.drop_byte, dropped_bytes);
                // The records used to move the start are part of both sides, so this balance
                // covers the whole round.
                EXPECT_EQ(st.read_byte + st.drop_byte, st.write_byte);
            }
        }
    }
}

// Positions are 64-bit counts: passing 2^32 with a slot count that does not
// divide it must not jump to another slot.
TEST(Rbuf, PositionsPast32Bits)
{
    Ring r(3 * 10, 8);
    ASSERT_NE(r.h, nullptr);
    ASSERT_EQ(r.h->MaxQueueSize, 3u);
    // Both positions get the same value, so the ring is still empty. The third write then lands on
    // position 2^32. Since 2^32 leaves remainder 1 when divided by 3, a count that wrapped to 0
    // there would use slot 0 twice in a row.
    r.h->read_idx = r.h->write_idx = (uint64_t{1} << 32) - 2;
    for (uint64_t k = 0; k < 8; k++) {
        auto v = rec(k, 8);
        ASSERT_EQ(rbuf_write(r.h, v.data(), v.size()), 0);
    }
    // Eight writes into three slots drop records 0 to 4 and leave 5, 6 and 7.
    EXPECT_EQ(rbuf_get_drop_count(r.h), 5u);
    for (uint64_t k = 5; k < 8; k++)
        EXPECT_EQ(read_one(r.h), rec(k, 8)) << k;
    EXPECT_EQ(rbuf_is_empty(r.h), 1);
}

TEST(Rbuf, ReadRecsFillsWhileASlotFits)
{
    Ring r(100, 8);
    ASSERT_NE(r.h, nullptr);
    ASSERT_EQ(r.h->BlockSize, 10u);
    for (int i = 0; i < 5; i++) {
        uint8_t b = static_cast<uint8_t>('a' + i);
        ASSERT_EQ(rbuf_write(r.h, &b, 1), 0);
    }
    std::vector<uint8_t> buf(20);
    // Each record takes 3 bytes here, a 2-byte prefix and one of data. Another is copied while a
    // whole slot of 10 still fits: the room goes 20, 17, 14, 11, and after the fourth record 8 is
    // too little. So 4 * 3 = 12 bytes come back and "e" stays in the ring.
    ASSERT_EQ(rbuf_read_recs(r.h, buf.data(), buf.size()), 12);
    // The walk starts at offset 0 and is bounded by the 12 bytes returned, not by the buffer size,
    // so it does not run into the unused tail.
    rbuf_walk w{buf.data(), 12, 0};
    std::string seen;
    size_t n = 0;
    while (const void *p = rbuf_rec_next(&w, &n)) {
        EXPECT_EQ(n, 1u);
        seen += *static_cast<const char *>(p);
    }
    EXPECT_EQ(seen, "abcd");

    // exactly one slot of room: one record with its prefix
    ASSERT_EQ(rbuf_read_recs(r.h, buf.data(), 10), 3);
    uint16_t len;
    // memcpy reads the prefix in host order, the way it was stored, without needing the buffer to
    // be aligned.
    memcpy(&len, buf.data(), 2);
    EXPECT_EQ(len, 1);
    EXPECT_EQ(buf[2], 'e');
    EXPECT_EQ(rbuf_is_empty(r.h), 1);
}

TEST(Rbuf, ReadModes)
{
    Ring r(200, 8);
    ASSERT_NE(r.h, nullptr);
    const char *words[] = {"one", "two", "three", "four", "x"};
    // The clear also resets the counters, so the figures at the end cover only what happened after
    // the second fill. The five words add up to 3 + 3 + 5 + 4 + 1 = 16 bytes.
    auto fill = [&] {
        rbuf_clear(r.h);
        for (const char *w : words)
            ASSERT_EQ(rbuf_write(r.h, w, strlen(w)), 0);
    };

    fill();
    std::vector<char> buf(64);
    // data back to back while the largest record still fits: 16 bytes of
    // room stop after "onetwothree" (11) leaves 5 < 8
    ASSERT_EQ(rbuf_read_data(r.h, buf.data(), 16), 11);
    EXPECT_EQ(std::string(buf.data(), 11), "onetwothree");
    ASSERT_EQ(rbuf_read_data(r.h, buf.data(), buf.size()), 5);
    EXPECT_EQ(std::string(buf.data(), 5), "fourx");

    fill();
    // The callback lambda captures nothing, so it can only reach static storage. The vector
    // outlives the test, hence the clear when the test is run again.
    static std::vector<std::string> got;
    got.clear();
    EXPECT_EQ(rbuf_read_cb(r.h, [](const void *p, size_t n) {
                  got.emplace_back(static_cast<const char *>(p), n);
              }),
              0);
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three", "four", "x"}));
    EXPECT_EQ(rbuf_is_empty(r.h), 1);
    EXPECT_EQ(rbuf_get_pending(r.h), 0);

    rbuf_stat st;
    rbuf_get_stat(r.h, &st);
    // Draining the ring through the callback counts as one read however many records it delivers,
    // while read_byte adds up all 16 payload bytes.
    EXPECT_EQ(st.read_count, 1u);
    EXPECT_EQ(st.read_byte, 16u);
}

TEST(Rbuf, BadArgumentsChangeNothing)
{
    LogCapture cap;
    Ring r(100, 8);
    ASSERT_NE(r.h, nullptr);
    char b[16] = "abcdefghijklmno";
    EXPECT_EQ(rbuf_write(r.h, nullptr, 3), -1);
    EXPECT_TRUE(cap.has("expr[block!=NULL]: chk_assert failed"));
    EXPECT_EQ(rbuf_write(r.h, b, 0), -1);
    // 9 is one more than the 8 payload bytes a slot of this ring holds.
    EXPECT_EQ(rbuf_write(r.h, b, 9), -1);
    EXPECT_TRUE(cap.has("expr[size>0 && size<=ctx->BlockSize-ctx->bs_byte]: chk_assert failed"));
    // No rbuf_unlock follows a refused rbuf_alloc_lock, so it must return without holding the lock
    // or the calls below would be stuck.
    EXPECT_EQ(rbuf_alloc_lock(r.h, 9), nullptr);
    EXPECT_EQ(rbuf_write(nullptr, b, 3), -1);
    EXPECT_EQ(rbuf_is_empty(r.h), 1);
    EXPECT_EQ(rbuf_get_pending(r.h), 0);

    ASSERT_EQ(rbuf_write(r.h, b, 8), 0);
    // The two reads need different room. Reading with prefixes needs a whole slot of 10, so 9 is
    // refused; a plain read needs only the 8 payload bytes, so 7 is refused and the 8 further down
    // is enough.
    EXPECT_EQ(rbuf_read_recs(r.h, b, 9), -1);
    EXPECT_TRUE(cap.has("expr[len>=ctx->BlockSize]: chk_assert failed"));
    EXPECT_EQ(rbuf_read(r.h, b, 7), -1);
    EXPECT_TRUE(cap.has("expr[len+ctx->bs_byte>=ctx->BlockSize]: chk_assert failed"));
    EXPECT_EQ(rbuf_read(r.h, nullptr, 8), -1);
    EXPECT_EQ(rbuf_read_cb(r.h, nullptr), -1);
    EXPECT_EQ(rbuf_read_imp(r.h, b, nullptr, 8, 4, 0), -1);
    EXPECT_EQ(rbuf_read(nullptr, b, 8), -1);
    // the record is still there, whole
    EXPECT_EQ(rbuf_read(r.h, b, 8), 8);
    EXPECT_EQ(std::string(b, 8), "abcdefgh");
}

TEST(RbufWalk, StopsAtTruncatedRecords)
{
    // two records "ab" and "c", then a prefix claiming 5 bytes with only 2
    uint8_t buf[] = {0, 0, 'a', 'b', 0, 0, 'c', 0, 0, 'x', 'y'};
    // prefixes are in host order
    auto put = [&](size_t at, uint16_t v) { memcpy(buf + at, &v, 2); };
    put(0, 2);
    put(4, 1);
    put(7, 5);
    // The records take bytes 0 to 3 and 4 to 6, and the false prefix takes 7 and 8. A record
    // counts only when its prefix and all of its data lie within len: 3 cuts the data of "ab", 6
    // holds the second prefix without its byte, and 11 still has only 2 of the 5 bytes claimed.
    struct {
        size_t len;
        size_t records;
    } cases[] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 1}, {6, 1}, {7, 2}, {8, 2}, {11, 2}};
    for (auto &c : cases) {
        rbuf_walk w{buf, c.len, 0};
        size_t n = 0, count = 0;
        while (rbuf_rec_next(&w, &n) != nullptr)
            count++;
        EXPECT_EQ(count, c.records) << c.len;
    }
}

TEST(RbufWait, EmptyRingReadsReturnZero)
{
    Ring r(100, 8);
    ASSERT_NE(r.h, nullptr);
    char b[8];
    EXPECT_EQ(rbuf_read(r.h, b, 8), 0);
    EXPECT_EQ(rbuf_read_recs(r.h, b, 10), 0);
    auto t0 = std::chrono::steady_clock::now();
    // A wait that runs out returns 0, the same as a plain read of an empty ring. The check below
    // asks for 50 of the 60 ms, which leaves room for timer rounding.
    EXPECT_EQ(rbuf_read_wait(r.h, b, 8, 60), 0);
    EXPECT_GE(ms_since(t0), 50);
}

TEST(RbufWait, ReaderWaitsAgainAfterDrops)
{
    Ring r(20, 8);
    ASSERT_NE(r.h, nullptr);
    char b[8] = "1234567";
    // Records of 1 to 5 bytes go into two slots, so the first three are dropped and the lengths 4
    // and 5 read below identify the survivors.
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(rbuf_write(r.h, b, 1 + i), 0);
    EXPECT_EQ(rbuf_get_drop_count(r.h), 3u);
    EXPECT_EQ(rbuf_read(r.h, b, 8), 4);
    EXPECT_EQ(rbuf_read(r.h, b, 8), 5);
    EXPECT_EQ(rbuf_get_pending(r.h), 0);
    auto t0 = std::chrono::steady_clock::now();
    // A wake-up left over from one of the dropped records would end this wait early, and the time
    // check would catch it.
    EXPECT_EQ(rbuf_read_wait(r.h, b, 8, 60), 0);
    EXPECT_GE(ms_since(t0), 50);
}

TEST(RbufWait, WriterWaitsOnTheLastFreeSlot)
{
    Ring r(30, 8);
    ASSERT_NE(r.h, nullptr);
    ASSERT_EQ(r.h->MaxQueueSize, 3u);
    char b[8] = "abcdefg";
    ASSERT_EQ(rbuf_write(r.h, b, 1), 0);
    ASSERT_EQ(rbuf_write(r.h, b, 2), 0);
    EXPECT_EQ(rbuf_is_full(r.h), 1);

    // one free slot left counts as full: the wait times out
    auto t0 = std::chrono::steady_clock::now();
    // -2 is the timeout and differs from the -1 of a bad argument. The record is not stored, so
    // used stays at 2.
    EXPECT_EQ(rbuf_write_wait(r.h, b, 3, 60), -2);
    EXPECT_GE(ms_since(t0), 50);
    EXPECT_EQ(r.h->used, 2u);

    // a reader frees a slot during the wait: the record goes in
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        char o[8];
        EXPECT_EQ(rbuf_read(r.h, o, 8), 1);
    });
    // The long limit is only an upper bound for slow machines, since the reader ends the wait
    // after about 20 ms.
    EXPECT_EQ(rbuf_write_wait(r.h, b, 3, 10000), 0);
    reader.join();
    EXPECT_EQ(rbuf_get_drop_count(r.h), 0u);
    EXPECT_EQ(rbuf_read(r.h, b, 8), 2);
    EXPECT_EQ(rbuf_read(r.h, b, 8), 3);
}

// A record made through alloc_lock/unlock counts as pending and wakes a
// waiting reader, like one made by rbuf_write.
TEST(RbufWait, AllocLockWakesReader)
{
    Ring r(100, 8);
    ASSERT_NE(r.h, nullptr);
    // Starts at a value no read is expected to return, so a reader that never stored its result
    // would be noticed.
    std::atomic<int64_t> got{-5};
    char out[8] = {};
    std::thread reader([&] { got = rbuf_read_wait(r.h, out, 8, 10000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The ring stays locked from here until rbuf_unlock, so the four bytes have to be copied in
    // between. After the unlock a reader may take the record at once.
    void *p = rbuf_alloc_lock(r.h, 4);
    ASSERT_NE(p, nullptr);
    memcpy(p, "wxyz", 4);
    rbuf_unlock(r.h);
    // Joined before out is looked at, because the reader thread writes to it.
    reader.join();
    EXPECT_EQ(got.load(), 4);
    EXPECT_EQ(std::string(out, 4), "wxyz");
    EXPECT_EQ(rbuf_get_pending(r.h), 0);
}

TEST(Rbuf, ClearEmptiesRingAndCounters)
{
    Ring r(20, 8);
    ASSERT_NE(r.h, nullptr);
    // Four writes into two slots followed by one read leave drops, reads and one unread record
    // behind, so the clear has something to reset in each.
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(rbuf_write(r.h, "abc", 3), 0);
    char b[8];
    ASSERT_EQ(rbuf_read(r.h, b, 8), 3);
    ASSERT_EQ(rbuf_clear(r.h), 0);
    rbuf_stat st;
    rbuf_get_stat(r.h, &st);
    rbuf_stat zero{};
    // Compares the whole struct, so a counter added to rbuf_stat later must be zeroed by the clear
    // too.
    EXPECT_EQ(memcmp(&st, &zero, sizeof st), 0);
    EXPECT_EQ(rbuf_is_empty(r.h), 1);
    EXPECT_EQ(rbuf_get_pending(r.h), 0);
    EXPECT_EQ(rbuf_has_drops(r.h), 0);
    ASSERT_EQ(rbuf_write(r.h, "z", 1), 0);
    EXPECT_EQ(read_one(r.h), std::vector<uint8_t>{'z'});
}

// Record header for the thread tests: writer id, sequence, then bytes that
// depend on both.
std::vector<uint8_t> tagged(uint32_t writer, uint32_t seq, size_t largest)
{
    // With largest 40 the lengths run from 8 to 40: writer 1, sequence 3 gives 8 + (33 + 5) % 33 =
    // 13. largest must be above 7, or the modulus is zero or wraps.
    size_t n = 8 + (seq * 11 + writer * 5) % (largest - 7);
    std::vector<uint8_t> v(n);
    memcpy(v.data(), &writer, 4);
    memcpy(v.data() + 4, &seq, 4);
    for (size_t i = 8; i < n; i++)
        v[i] = static_cast<uint8_t>(writer * 131 + seq * 7 + i);
    return v;
}

// What one reader thread saw. Each reader fills its own, so no lock is needed, and the main thread
// looks at them only after the joins.
struct Seen {
    std::vector<std::vector<uint32_t>> seqs;  // per writer, in read order
    bool intact = true;
};

// Takes writer and sequence from the first 8 bytes, rebuilds the record they name and compares it
// in full, so a wrong length fails as well as a wrong byte. Only intact records enter seqs.
void check_record(const uint8_t *p, size_t n, size_t largest, Seen &s)
{
    uint32_t w, q;
    if (n < 8) {
        s.intact = false;
        return;
    }
    memcpy(&w, p, 4);
    memcpy(&q, p + 4, 4);
    // w comes from the ring and is used as an index further down, so its range is tested before
    // anything else.
    if (w >= s.seqs.size() || tagged(w, q, largest) != std::vector<uint8_t>(p, p + n)) {
        s.intact = false;
        return;
    }
    s.seqs[w].push_back(q);
}

// Writers and readers at once on a small ring: every record read is exact,
// each writer's records come out in order, and what was not read was counted
// as dropped.
TEST(RbufThreads, WritersAndReaders)
{
    // A slot takes 40 + 2 bytes, so 600 bytes give 14 slots and fast writers can overrun the
    // readers, while 1 << 20 bytes give 24966, more than the 4000 records written there.
    struct {
        int writers, readers;
        size_t all;
        int mode;
    } cases[] = {
        {1, 1, 1 << 20, RBUF_READ_ONE},  // room for everything: nothing dropped
        {1, 1, 600, RBUF_READ_RECS},
        {4, 1, 600, RBUF_READ_DATA},
        {4, 3, 600, RBUF_READ_ONE},
        {3, 2, 600, RBUF_READ_RECS},
    };
    const size_t largest = 40;
    const uint32_t per_writer = 4000;
    for (auto &c : cases) {
        Ring r(c.all, largest);
        ASSERT_NE(r.h, nullptr);
        std::atomic<int> writing{c.writers};
        // Sized before the threads start, because each reader keeps a reference to its element.
        std::vector<Seen> seen(c.readers);
        std::vector<std::thread> th;
        for (int w = 0; w < c.writers; w++)
            th.emplace_back([&, w] {
                for (uint32_t q = 0; q < per_writer; q++) {
                    auto v = tagged(static_cast<uint32_t>(w), q, largest);
                    if (rbuf_write(r.h, v.data(), v.size()) != 0)
                        ADD_FAILURE();
                    if (q % 64 == 0)
                        std::this_thread::yield();
                }
                // Lowered after the writer's last record, so 0 means that nothing more will be
                // added.
                writing--;
            });
        for (int i = 0; i < c.readers; i++)
            th.emplace_back([&, i] {
                Seen &s = seen[i];
                s.seqs.resize(c.writers);
                std::vector<uint8_t> buf(256);
                for (;;) {
                    // Read before the ring is tested for emptiness. Once no writer is left an
                    // empty ring stays empty, so the reader can stop without missing a record.
                    bool done = writing.load() == 0;
                    if (c.mode == RBUF_READ_DATA) {
                        // one record per read keeps the records apart
                        int64_t n = rbuf_read_data_wait(r.h, buf.data(), largest, 5);
                        if (n > 0)
                            check_record(buf.data(), static_cast<size_t>(n), largest, s);
                        else if (n < 0)
                            s.intact = false;
                        else if (done && rbuf_is_empty(r.h))
                            break;
                    } else if (c.mode == RBUF_READ_RECS) {
                        int64_t n = rbuf_read_imp(r.h, buf.data(), nullptr, buf.size(),
                                                  RBUF_READ_RECS, 5);
                        // An empty or failed read gives a walk of length 0, so the loop below is
                        // skipped and the offset check still holds.
                        rbuf_walk wk{buf.data(), n > 0 ? static_cast<size_t>(n) : 0, 0};
                        size_t len = 0;
                        while (const void *p = rbuf_rec_next(&wk, &len))
                            check_record(static_cast<const uint8_t *>(p), len, largest, s);
                        // The walk stops at a cut record, so an offset short of the length means
                        // the read returned an incomplete one.
                        if (wk.off != wk.len || n < 0)
                            s.intact = false;
                        if (n == 0 && done && rbuf_is_empty(r.h))
                            break;
                    } else {
                        int64_t n = rbuf_read_wait(r.h, buf.data(), buf.size(), 5);
                        if (n > 0)
                            check_record(buf.data(), static_cast<size_t>(n), largest, s);
                        else if (n < 0)
                            s.intact = false;
                        else if (done && rbuf_is_empty(r.h))
                            break;
                    }
                }
            });
        for (auto &t : th)
            t.join();

        uint64_t read = 0;
        for (auto &s : seen) {
            EXPECT_TRUE(s.intact);
            for (auto &q : s.seqs) {
                read += q.size();
                // Drops and other readers leave gaps, so a reader's numbers for one writer need
                // only rise and not follow one another.
                for (size_t i = 1; i < q.size(); i++)
                    ASSERT_LT(q[i - 1], q[i]) << "records out of order";
            }
        }
        rbuf_stat st;
        rbuf_get_stat(r.h, &st);
        const uint64_t written = uint64_t(c.writers) * per_writer;
        EXPECT_EQ(st.write_count, written);
        // A record is either read once or dropped once; one delivered to two readers would push
        // the sum above the number written.
        EXPECT_EQ(read + st.drop_count, written);
        EXPECT_EQ(st.read_byte + st.drop_byte, st.write_byte);
        EXPECT_EQ(rbuf_get_pending(r.h), 0);
        if (c.all == (1 << 20)) {
            EXPECT_EQ(st.drop_count, 0u);
        }
    }
}

}  // namespace
