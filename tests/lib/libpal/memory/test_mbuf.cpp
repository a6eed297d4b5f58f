/*
 * Checks a block pool (mbuf2) and a bounded queue of blocks (mbuf) that one thread fills and
 * another drains. A writer either copies data in with mbuf_write or fills the block from
 * mbuf_get_write_block and commits it with mbuf_alloc_unref. A reader copies out with
 * mbuf_read_wait, or borrows a block and gives it back with mbuf_read_done. Reading does not make
 * a block writable again: each batch has to begin with mbuf_reset. Refused calls are identified by
 * their log text, caught through log hooks.
 */
#include "libpal/memory/mbuf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "liblog/log2.h"

namespace {

// Filled by the log hook and searched by LogCapture::has. It has no lock; the tests that install
// the hook start no threads.
std::vector<std::string> g_lines;

// Uses the given length rather than relying on a terminator. The function is registered through an
// integer cast, so the compiler does not check its signature against what the logger calls.
int capture(int, const char *, const char *line, int len)
{
    g_lines.emplace_back(line, static_cast<size_t>(len));
    return 0;
}

// Sends both the high and the low log hook to the same list for the life of the object. Do not
// nest it: a second one clears the lines, and its destructor removes the hooks for both.
struct LogCapture {
    LogCapture()
    {
        g_lines.clear();
        log2_ioctl(NULL, LOG2_IOC_HOOK_HI, reinterpret_cast<intptr_t>(capture), 0);
        log2_ioctl(NULL, LOG2_IOC_HOOK_LO, reinterpret_cast<intptr_t>(capture), 0);
    }
    ~LogCapture()
    {
        log2_ioctl(NULL, LOG2_IOC_HOOK_HI, 0, 0);
        log2_ioctl(NULL, LOG2_IOC_HOOK_LO, 0, 0);
    }
    bool has(const std::string &s) const
    {
        for (auto &l : g_lines)
            if (l.find(s) != std::string::npos)
                return true;
        return false;
    }
};

// Owns the queue handle. A null from mbuf_init is allowed and skips the exit call. Do not copy it,
// since both copies would exit the same handle.
struct Queue {
    mbuf *h;
    Queue(size_t all, size_t bs) : h(mbuf_init(all, bs)) {}
    ~Queue()
    {
        if (h != nullptr)
            mbuf_exit(h);
    }
};

// Repeatable test bytes, so reader and writer can each work out the expected data from a seed.
// pattern(3, 1) is 38, 49, 60; the odd step of 11 makes values repeat only after 256 bytes.
std::vector<uint8_t> pattern(size_t n, unsigned seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<uint8_t>(seed * 37 + i * 11 + 1);
    return v;
}

// Uses the steady clock, so a change of the system time cannot disturb the time-out checks.
int64_t ms_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now() - t0)
        .count();
}

TEST(Mbuf2, HandsOutBlocksUpToItsLimit)
{
    struct {
        // The block count is all / bs rounded down: 10 / 4 gives 2 with 2 bytes left over, and
        // 1000 / 3 gives 333.
        size_t all, bs, blocks;
    } cases[] = {{10, 4, 2}, {12, 4, 3}, {3, 1, 3}, {4096, 4096, 1}, {1000, 3, 333}};
    for (auto &c : cases) {
        mbuf2 *p = mbuf2_init(c.all, c.bs);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->max_idx, c.blocks);
        // The second round proves that a reset hands out the same addresses again from the start.
        for (int round = 0; round < 2; round++) {
            std::set<uint8_t *> seen;
            for (size_t k = 0; k < c.blocks; k++) {
                mbuf2_blk *d = mbuf2_get_block(p);
                ASSERT_NE(d, nullptr);
                auto *b = static_cast<uint8_t *>(d->block);
                EXPECT_EQ(b, p->data + k * c.bs);
                memset(b, 0xA5, c.bs);  // the whole block is ours
                d->user[0] = k;
                d->user[2] = reinterpret_cast<uintptr_t>(p);
                seen.insert(b);
            }
            EXPECT_EQ(seen.size(), c.blocks);
            {
                LogCapture cap;
                // One request past the limit returns null and logs the failed check; it does not
                // wrap round to the first block.
                EXPECT_EQ(mbuf2_get_block(p), nullptr);
                EXPECT_TRUE(cap.has("expr[ctx->alloc_idx<ctx->max_idx]: chk_assert failed"));
            }
            mbuf2_reset(p);
        }
        // the caller's words live as long as the pool
        EXPECT_EQ(p->desc[c.blocks - 1].user[0], c.blocks - 1);
        mbuf2_exit(p);
    }
}

TEST(Mbuf2, RejectsBadSizes)
{
    LogCapture cap;
    EXPECT_EQ(mbuf2_init(2, 1), nullptr);
    EXPECT_TRUE(cap.has("expr[all_size>2]: chk_assert failed"));
    EXPECT_EQ(mbuf2_init(10, 0), nullptr);
    EXPECT_TRUE(cap.has("expr[block_size>0]: chk_assert failed"));
    // These sizes pass both checks above, so the refusal has to come from a later step.
    EXPECT_EQ(mbuf2_init(SIZE_MAX, 1), nullptr);
}

TEST(MbufInit, Geometry)
{
    LogCapture cap;
    Queue q(10, 4);
    ASSERT_NE(q.h, nullptr);
    EXPECT_EQ(q.h->max_queue_size, 2u);
    EXPECT_EQ(mbuf_is_empty(q.h), 1);
    EXPECT_EQ(mbuf_is_full(q.h), 0);

    EXPECT_EQ(mbuf_init(2, 1), nullptr);
    EXPECT_EQ(mbuf_init(10, 0), nullptr);
    // A block larger than the area gives 10 / 11 = 0 blocks, which is refused with its own
    // message.
    EXPECT_EQ(mbuf_init(10, 11), nullptr);
    EXPECT_TRUE(cap.has("max_queue_size=0 <=0 error"));
    EXPECT_EQ(mbuf_exit(nullptr), -1);
    EXPECT_TRUE(cap.has("expr[h!=NULL]: chk_assert failed"));
}

// Every block comes back with the length it was committed with, also when a
// batch holds more than one short block.
TEST(Mbuf, BlocksKeepTheirLengths)
{
    // The queue below has 12 / 4 = 3 blocks, so a batch can hold at most three entries.
    const std::vector<std::vector<size_t>> batches = {
        {4, 3},
        {2, 3, 4},
        {1, 1, 1},
        {3, 4, 2},
        {4, 4, 4},
    };
    Queue q(12, 4);
    ASSERT_NE(q.h, nullptr);
    for (auto &lens : batches) {
        mbuf_reset(q.h);
        for (size_t i = 0; i < lens.size(); i++) {
            auto v = pattern(lens[i], static_cast<unsigned>(i));
            ASSERT_EQ(mbuf_write(q.h, v.data(), v.size()), 0);
        }
        for (size_t i = 0; i < lens.size(); i++) {
            size_t n = 0;
            auto *b = static_cast<uint8_t *>(mbuf_get_read_block(q.h, &n));
            ASSERT_NE(b, nullptr);
            ASSERT_EQ(n, lens[i]) << "block " << i;
            // Compare before mbuf_read_done: b points into the queue, and that call gives the
            // block back.
            EXPECT_EQ(std::vector<uint8_t>(b, b + n), pattern(n, static_cast<unsigned>(i)));
            EXPECT_EQ(mbuf_read_done(q.h), 0);
        }
        // The length pointer is optional.
        EXPECT_EQ(mbuf_get_read_block(q.h, nullptr), nullptr);
        EXPECT_EQ(mbuf_is_empty(q.h), 1);
    }
}

TEST(Mbuf, FullAndUsedUpUntilReset)
{
    Queue q(10, 4);
    ASSERT_NE(q.h, nullptr);
    ASSERT_EQ(mbuf_write(q.h, "abcd", 4), 0);
    ASSERT_EQ(mbuf_write(q.h, "efgh", 4), 0);
    EXPECT_EQ(mbuf_is_full(q.h), 1);
    // Two conditions refuse a write. Full means that every block is unread; used up means that
    // every block has been handed out since the reset. Reading one block below ends the first but
    // not the second.
    EXPECT_EQ(mbuf_write(q.h, "ijkl", 4), -1);
    EXPECT_EQ(mbuf_get_write_block(q.h), nullptr);

    char out[4];
    EXPECT_EQ(mbuf_read_wait(q.h, out, sizeof out, 0), 4);
    EXPECT_EQ(memcmp(out, "abcd", 4), 0);
    EXPECT_EQ(mbuf_is_full(q.h), 0);
    // the area is used up: no block until the next reset
    EXPECT_EQ(mbuf_get_write_block(q.h), nullptr);
    EXPECT_EQ(mbuf_write(q.h, "ijkl", 4), -1);
    // nothing was overwritten
    EXPECT_EQ(mbuf_read_wait(q.h, out, sizeof out, 0), 4);
    EXPECT_EQ(memcmp(out, "efgh", 4), 0);

    mbuf_reset(q.h);
    void *b = mbuf_get_write_block(q.h);
    ASSERT_EQ(b, q.h->data);
    memcpy(b, "mn", 2);
    // Commits 2 of the 4 bytes, and the reader must be given that length rather than the block
    // size.
    mbuf_alloc_unref(q.h, 2);
    size_t n = 0;
    EXPECT_EQ(mbuf_get_read_block(q.h, &n), q.h->data);
    EXPECT_EQ(n, 2u);
}

TEST(Mbuf, BadArgumentsChangeNothing)
{
    LogCapture cap;
    Queue q(10, 4);
    ASSERT_NE(q.h, nullptr);
    EXPECT_EQ(mbuf_write(q.h, nullptr, 2), -1);
    EXPECT_TRUE(cap.has("expr[block!=NULL]: chk_assert failed"));
    // With 4-byte blocks the valid sizes are 1 to 4, so 0 and 5 fail the same check.
    EXPECT_EQ(mbuf_write(q.h, "abcde", 0), -1);
    EXPECT_EQ(mbuf_write(q.h, "abcde", 5), -1);
    EXPECT_TRUE(cap.has("expr[size>0 && size<=ctx->block_size]: chk_assert failed"));
    EXPECT_EQ(mbuf_alloc_unref(q.h, 5), -1);
    EXPECT_EQ(mbuf_is_empty(q.h), 1);
    // a release with nothing unread must not unbalance the counts
    EXPECT_EQ(mbuf_read_done(q.h), -1);
    EXPECT_EQ(q.h->used, 0u);

    ASSERT_EQ(mbuf_write(q.h, "ab", 2), 0);
    char out[8];
    // The buffer must hold a whole block, even though the waiting one has only 2 bytes: 3 < 4 is
    // refused. The block stays queued, and the later read with 8 bytes of room returns 2.
    EXPECT_EQ(mbuf_read_wait(q.h, out, 3, 0), -1);
    EXPECT_TRUE(cap.has("expr[len>=ctx->block_size]: chk_assert failed"));
    EXPECT_EQ(mbuf_read_wait(q.h, nullptr, 8, 0), -1);
    EXPECT_EQ(mbuf_read_wait(nullptr, out, 8, 0), -1);
    EXPECT_EQ(mbuf_read_wait(q.h, out, 8, 0), 2);

    // a commit with every block handed out is refused
    ASSERT_EQ(mbuf_write(q.h, "cd", 2), 0);
    EXPECT_EQ(mbuf_alloc_unref(q.h, 2), -1);
    EXPECT_EQ(q.h->write_count, 2u);
}

TEST(MbufWait, TimeOuts)
{
    Queue q(8, 4);
    ASSERT_NE(q.h, nullptr);
    size_t n = 0;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(mbuf_read_block_wait(q.h, &n, 60), nullptr);
    // The wait is 60 ms; the lower bound of 50 leaves room for timer rounding.
    EXPECT_GE(ms_since(t0), 50);

    // a stale data event (block read without waiting) must not cut the
    // next wait short
    ASSERT_EQ(mbuf_write(q.h, "abcd", 4), 0);
    ASSERT_NE(mbuf_get_read_block(q.h, &n), nullptr);
    mbuf_read_done(q.h);
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(mbuf_read_block_wait(q.h, &n, 60), nullptr);
    EXPECT_GE(ms_since(t0), 50);

    ASSERT_EQ(mbuf_write(q.h, "efgh", 4), 0);
    // One of the two blocks has been read, so only one is unread and the queue is not full.
    EXPECT_EQ(mbuf_is_full(q.h), 0);
    mbuf_reset(q.h);
    ASSERT_EQ(mbuf_write(q.h, "abcd", 4), 0);
    ASSERT_EQ(mbuf_write(q.h, "efgh", 4), 0);
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(mbuf_write_wait(q.h, "ijkl", 4, 60), -1);
    EXPECT_GE(ms_since(t0), 50);
    t0 = std::chrono::steady_clock::now();
    // Nobody reads here, so the wait runs out and returns 0; a drained queue returns 1.
    EXPECT_EQ(mbuf_wait_empty(q.h, 60), 0);
    EXPECT_GE(ms_since(t0), 50);
}

TEST(MbufWait, WaitsEndWhenThePeerActs)
{
    Queue q(8, 4);
    ASSERT_NE(q.h, nullptr);
    // reader with a long time-out returns on the commit
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(mbuf_write(q.h, "wxyz", 4), 0);
    });
    size_t n = 0;
    // The 20 s limit is reached only if the wake-up is lost; the writer commits after about 20 ms.
    void *b = mbuf_read_block_wait(q.h, &n, 20000);
    writer.join();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(memcmp(b, "wxyz", 4), 0);

    // wait_empty returns once the reader drains the queue
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Gives back the block that the main thread obtained above and has not released.
        mbuf_read_done(q.h);
    });
    EXPECT_EQ(mbuf_wait_empty(q.h, 20000), 1);
    reader.join();
}

// One writer thread and one reader thread, the way the hashing engines use
// the queue: a batch per reset, ending with a short block; every byte and
// every length comes back in order.
TEST(MbufThreads, BatchesArriveExactly)
{
    const size_t bs = 64, blocks = 16;
    Queue q(bs * blocks, bs);
    ASSERT_NE(q.h, nullptr);
    for (unsigned batch = 0; batch < 40; batch++) {
        // The previous reader has been joined and the next one is not yet running, so no other
        // thread uses the queue during the reset.
        mbuf_reset(q.h);
        std::vector<size_t> lens;
        for (size_t i = 0; i + 1 < blocks; i++)
            lens.push_back((i + batch) % 5 == 0 ? 1 + (i * 13 + batch) % (bs - 1) : bs);
        lens.push_back(1 + batch % (bs - 1));  // the last one is short
        std::atomic<bool> ok{true};
        std::thread reader([&] {
            std::vector<uint8_t> buf(bs);
            for (size_t i = 0; i < lens.size();) {
                int64_t n = mbuf_read_wait(q.h, buf.data(), buf.size(), 1);
                // 0 means the 1 ms wait ran out. The index moves only after a real block, so a
                // slow writer is not taken for an error.
                if (n == 0)
                    continue;
                // The seed combines batch and index, so a block that is stale or out of order
                // differs from the expected bytes.
                auto want = pattern(lens[i], batch * 100 + static_cast<unsigned>(i));
                if (n != static_cast<int64_t>(lens[i]) ||
                    memcmp(buf.data(), want.data(), want.size()) != 0)
                    ok = false;
                i++;
            }
        });
        for (size_t i = 0; i < lens.size(); i++) {
            // Every third block uses the copying call and the rest are filled in place, so both
            // write paths have to keep one common order.
            if (i % 3 == 0) {
                auto v = pattern(lens[i], batch * 100 + static_cast<unsigned>(i));
                ASSERT_EQ(mbuf_write_wait(q.h, v.data(), v.size(), 1000), 0);
            } else {
                // fill in place, then commit
                auto *b = static_cast<uint8_t *>(mbuf_get_write_block(q.h));
                ASSERT_NE(b, nullptr);
                auto v = pattern(lens[i], batch * 100 + static_cast<unsigned>(i));
                memcpy(b, v.data(), v.size());
                mbuf_alloc_unref(q.h, v.size());
            }
        }
        EXPECT_EQ(mbuf_wait_empty(q.h, 10000), 1);
        // Join before reading ok and before lens goes out of scope, since the reader uses both by
        // reference.
        reader.join();
        EXPECT_TRUE(ok.load()) << "batch " << batch;
    }
}

}  // namespace
