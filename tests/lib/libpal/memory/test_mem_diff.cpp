/*
 * Exercises a recorder that compares two buffers and keeps a list of where they differ, either
 * byte by byte or as whole blocks. The tests create a recorder from flags and a limit, feed it
 * ranges, then read back its result code, difference count, end offset and kept items before
 * freeing it. The limit bounds how many items are kept, and the stop flag turns reaching it into a
 * -4 return. Two helpers copy the kept items into vectors so a list can be compared whole, and a
 * random test checks the same outputs against its own model.
 */
#include "libpal/memory/mem_diff.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <vector>

#include "libpal/env/os_malloc.h"
#include "libpal/os/os_panic.h"

namespace {

struct ByteEntry {
    uint64_t offset;
    uint8_t a, b;
    bool operator==(const ByteEntry &o) const { return offset == o.offset && a == o.a && b == o.b; }
};

// Valid only on a recorder made without MDIFF_BS_MODE, because the list items are cast to the byte
// item type unchecked. The iterator returns null at the end of the list, which ends the loop.
std::vector<ByteEntry> byte_entries(mem_diff *ctx)
{
    std::vector<ByteEntry> v;
    lbuf_iter it;
    lbuf_iter_init(mem_diff_get_lbuf(ctx), &it);
    while (auto *e = static_cast<mem_diff_byte_item *>(lbuf_iter_next(&it)))
        v.push_back({e->offset, e->a, e->b});
    return v;
}

// Counterpart for recorders made with MDIFF_BS_MODE. Only the offset of each item is compared by
// the tests, so nothing else is copied.
std::vector<uint64_t> block_entries(mem_diff *ctx)
{
    std::vector<uint64_t> v;
    lbuf_iter it;
    lbuf_iter_init(mem_diff_get_lbuf(ctx), &it);
    while (auto *e = static_cast<mem_diff_bs_item *>(lbuf_iter_next(&it)))
        v.push_back(e->offset);
    return v;
}

// The first byte matches B4 and the other three differ, so a compare at base offset 100 finds
// differences at 101, 102 and 103.
const uint8_t A4[4] = {0x00, 0x11, 0x22, 0x33};
const uint8_t B4[4] = {0x00, 0x10, 0x20, 0x30};

// Without the stop flag a full list only ends the keeping: limit 2 keeps 101 and 102, still counts
// 3 and ends at 104. With the flag the second difference returns -4 at once, so the count stays 2
// and the end offset stays 0 because the range was not finished. Limits of zero or less behave
// like a limit of 1.
TEST(MemDiff, ByteModeLimitWithAndWithoutStop)
{
    struct Case {
        uint32_t flag;
        int32_t limit;
        int first_rc;
        int32_t ret;
        uint64_t count, end;
        std::vector<ByteEntry> entries;
    } cases[] = {
        {0, 2, 0, -3, 3, 104, {{101, 0x11, 0x10}, {102, 0x22, 0x20}}},
        {MDIFF_STOP_AT_LIMIT, 2, -4, -4, 2, 0, {{101, 0x11, 0x10}, {102, 0x22, 0x20}}},
        {0, 1, 0, -3, 3, 104, {{101, 0x11, 0x10}}},
        {0, 0, 0, -3, 3, 104, {{101, 0x11, 0x10}}},
        {0, -5, 0, -3, 3, 104, {{101, 0x11, 0x10}}},
        {MDIFF_STOP_AT_LIMIT, 0, -4, -4, 1, 0, {{101, 0x11, 0x10}}},
        {0, 100, 0, -3, 3, 104, {{101, 0x11, 0x10}, {102, 0x22, 0x20}, {103, 0x33, 0x30}}},
    };
    for (const auto &c : cases) {
        // In byte mode both entry points must give identical results, so each case runs once
        // through the compare call and once through the add call, on a fresh recorder.
        for (int known = 0; known < 2; known++) {
            mem_diff *ctx = mem_diff_new(c.flag, c.limit);
            ASSERT_NE(ctx, nullptr);
            int rc = known ? mem_diff_add_buf(ctx, 100, A4, 4, B4, 4)
                           : mem_diff_cmp_buf(ctx, 100, A4, 4, B4, 4);
            SCOPED_TRACE(testing::Message() << "flag " << c.flag << " limit " << c.limit << " known " << known);
            EXPECT_EQ(rc, c.first_rc);
            EXPECT_EQ(mem_diff_get_ret(ctx), c.ret);
            EXPECT_EQ(mem_diff_get_count(ctx), c.count);
            EXPECT_EQ(mem_diff_get_end_offset(ctx), c.end);
            EXPECT_EQ(mem_diff_get_item_count(ctx), static_cast<int32_t>(c.entries.size()));
            EXPECT_EQ(byte_entries(ctx), c.entries);
            // The data holds three differences, so fewer than three kept entries means that the
            // limit was reached. Only the case with limit 100 keeps all three and leaves the
            // recorder not full.
            EXPECT_EQ(ctx->full, c.entries.size() < 3 ? 1 : 0);
            mem_diff_free(ctx);
        }
    }
}

TEST(MemDiff, FullRecorderKeepsCountingOnly)
{
    mem_diff *ctx = mem_diff_new(0, 1);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(mem_diff_cmp_buf(ctx, 0, A4, 4, B4, 4), 0);
    EXPECT_EQ(mem_diff_cmp_buf(ctx, 4, A4, 4, B4, 4), 0);
    // Each range has three differing bytes. The list was full after the first of them, yet the
    // second range still adds 3 to the count and moves the end offset to 8.
    EXPECT_EQ(mem_diff_get_count(ctx), 6u);
    EXPECT_EQ(mem_diff_get_item_count(ctx), 1);
    EXPECT_EQ(mem_diff_get_end_offset(ctx), 8u);
    EXPECT_EQ(mem_diff_get_ret(ctx), -3);
    mem_diff_free(ctx);
}

TEST(MemDiff, BlockModeRecordsDifferingBlocks)
{
    std::vector<uint8_t> a(4096, 7), b(4096, 7);
    mem_diff *ctx = mem_diff_new(MDIFF_BS_MODE, 10);
    ASSERT_NE(ctx, nullptr);
    // Equal blocks add no item and leave the result at 0, but the end offset still advances to
    // 4096 + 4096.
    EXPECT_EQ(mem_diff_cmp_buf(ctx, 4096, a.data(), a.size(), b.data(), b.size()), 0);
    EXPECT_EQ(mem_diff_get_ret(ctx), 0);
    EXPECT_EQ(mem_diff_get_end_offset(ctx), 8192u);
    EXPECT_EQ(mem_diff_get_item_count(ctx), 0);
    // One differing byte at the very end is enough to mark the block. The item carries the start
    // of the range, 8192, not the position of the byte, and the count rises by one per block.
    b[4095] = 8;
    EXPECT_EQ(mem_diff_cmp_buf(ctx, 8192, a.data(), a.size(), b.data(), b.size()), 0);
    EXPECT_EQ(mem_diff_get_ret(ctx), -3);
    EXPECT_EQ(mem_diff_get_end_offset(ctx), 12288u);
    EXPECT_EQ(mem_diff_get_count(ctx), 1u);
    EXPECT_EQ(block_entries(ctx), std::vector<uint64_t>{8192});
    // In block mode even a "known" range is checked: equal blocks add nothing.
    b[4095] = 7;
    EXPECT_EQ(mem_diff_add_buf(ctx, 12288, a.data(), a.size(), b.data(), b.size()), 0);
    EXPECT_EQ(mem_diff_get_count(ctx), 1u);
    EXPECT_EQ(mem_diff_get_end_offset(ctx), 16384u);
    mem_diff_free(ctx);
}

TEST(MemDiff, BlockModeLimit)
{
    // rcs holds the expected return of four successive calls. Only the call that reaches the limit
    // returns -4; the later ones return 0 again and still raise the count and the end offset, so
    // all cases finish with 4 and 2048.
    struct { uint32_t flag; int32_t limit; std::vector<int> rcs; int32_t ret; size_t kept; } cases[] = {
        {MDIFF_BS_MODE, 2, {0, 0, 0, 0}, -3, 2},
        {MDIFF_BS_MODE | MDIFF_STOP_AT_LIMIT, 2, {0, -4, 0, 0}, -4, 2},
        {MDIFF_BS_MODE | MDIFF_STOP_AT_LIMIT, 0, {-4, 0, 0, 0}, -4, 1},
    };
    for (const auto &c : cases) {
        mem_diff *ctx = mem_diff_new(c.flag, c.limit);
        ASSERT_NE(ctx, nullptr);
        std::vector<uint64_t> want;
        for (size_t i = 0; i < c.rcs.size(); i++) {
            EXPECT_EQ(mem_diff_add_bs(ctx, i * 512, 512), c.rcs[i]) << i;
            // The expected list is the first kept offsets, for example 0 and 512 when kept is 2.
            if (want.size() < c.kept)
                want.push_back(i * 512);
        }
        EXPECT_EQ(mem_diff_get_ret(ctx), c.ret);
        EXPECT_EQ(mem_diff_get_count(ctx), 4u);
        EXPECT_EQ(mem_diff_get_end_offset(ctx), 2048u);
        EXPECT_EQ(block_entries(ctx), want);
        mem_diff_free(ctx);
    }
}

// A length mismatch is refused before any comparison: it sets the result to -2 but leaves the
// count, items and end offset alone, in both modes.
TEST(MemDiff, UnequalLengthsChangeNothingElse)
{
    for (uint32_t flag : {0u, static_cast<uint32_t>(MDIFF_BS_MODE)}) {
        mem_diff *ctx = mem_diff_new(flag, 10);
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(mem_diff_cmp_buf(ctx, 0, A4, 4, B4, 3), -2);
        EXPECT_EQ(mem_diff_add_buf(ctx, 0, A4, 3, B4, 4), -2);
        EXPECT_EQ(mem_diff_get_ret(ctx), -2);
        EXPECT_EQ(mem_diff_get_count(ctx), 0u);
        EXPECT_EQ(mem_diff_get_item_count(ctx), 0);
        EXPECT_EQ(mem_diff_get_end_offset(ctx), 0u);
        // The stored -2 can be overwritten by the caller, which gives back a recorder that reads
        // as having no difference.
        EXPECT_EQ(mem_diff_set_ret(ctx, 0), 0);
        EXPECT_EQ(mem_diff_get_ret(ctx), 0);
        mem_diff_free(ctx);
    }
}

bool g_fail_malloc = false;
// Stands in for malloc through pl_malloc_init, so a test can make allocations fail for just the
// stretch where the flag is set.
void *fail_malloc(size_t n)
{
    return g_fail_malloc ? NULL : malloc(n);
}

// An entry that could not be kept leaves the list incomplete: the result
// must keep saying so after later differences are recorded.
TEST(MemDiff, LostEntryStaysVisible)
{
    for (uint32_t flag : {0u, static_cast<uint32_t>(MDIFF_BS_MODE)}) {
        mem_diff *ctx = mem_diff_new(flag, 10);
        ASSERT_NE(ctx, nullptr);
        // The hook goes in after the recorder exists, so the failure hits the storing of an entry
        // and not mem_diff_new. The normal functions are put back before the checks so that the
        // second compare can store its entries.
        pl_malloc_init(fail_malloc, realloc, free);
        g_fail_malloc = true;
        int rc = mem_diff_cmp_buf(ctx, 0, A4, 4, B4, 4);
        g_fail_malloc = false;
        pl_malloc_init(malloc, realloc, free);
        EXPECT_EQ(rc, -1) << flag;
        EXPECT_EQ(mem_diff_get_ret(ctx), -1) << flag;
        EXPECT_EQ(mem_diff_get_item_count(ctx), 0);
        EXPECT_EQ(mem_diff_cmp_buf(ctx, 4, A4, 4, B4, 4), 0);
        EXPECT_EQ(mem_diff_get_ret(ctx), -1) << flag;
        // Only the second range contributes items: one block in block mode, or its three differing
        // bytes in byte mode.
        EXPECT_EQ(mem_diff_get_item_count(ctx), flag ? 1 : 3);
        mem_diff_free(ctx);
    }
}

// Plants differences in random ranges and checks every recorder output
// against a plain byte-by-byte walk.
TEST(MemDiff, MatchesBruteForceOnRandomRanges)
{
    std::mt19937_64 rng(12345);
    for (int trial = 0; trial < 200; trial++) {
        // The two lowest bits of the trial number select mode and stop flag, so every four
        // consecutive trials cover all four combinations.
        const bool bs = trial % 2;
        const bool stop = (trial / 2) % 2;
        // Gives limits from -2 to 37, so zero and negative limits are covered as well.
        const int32_t limit = static_cast<int32_t>(rng() % 40) - 2;
        const uint32_t flag = (bs ? MDIFF_BS_MODE : 0) | (stop ? MDIFF_STOP_AT_LIMIT : 0);
        mem_diff *ctx = mem_diff_new(flag, limit);
        ASSERT_NE(ctx, nullptr);
        // The model's own form of the rule that a limit of zero or less keeps one item.
        const int64_t keep = limit <= 0 ? 1 : limit;

        std::vector<ByteEntry> want_bytes;
        std::vector<uint64_t> want_blocks;
        uint64_t count = 0, end = 0;
        int32_t ret = 0;
        bool stopped = false;
        uint64_t off = rng() % 100000;
        for (int r = 0; r < 12 && !stopped; r++) {
            // A length of 0 is possible and must be accepted as a range without differences.
            size_t len = rng() % 300;
            std::vector<uint8_t> a(len), b;
            for (auto &x : a)
                x = static_cast<uint8_t>(rng());
            b = a;
            int plants = static_cast<int>(rng() % 6);
            // The mask is between 1 and 255, so one plant always changes its byte, but a later
            // plant may hit the same byte and undo it. The model therefore compares a with b
            // instead of relying on the number of plants.
            for (int p = 0; p < plants && len > 0; p++)
                b[rng() % len] ^= static_cast<uint8_t>(1 + rng() % 255);

            int want_rc = 0;
            if (bs) {
                if (a != b) {
                    count++;
                    if (static_cast<int64_t>(want_blocks.size()) < keep) {
                        want_blocks.push_back(off);
                        if (static_cast<int64_t>(count) >= keep && stop)
                            ret = want_rc = -4;
                        else
                            ret = -3;
                    }
                }
                // In block mode the end offset moves even when the call returns -4, unlike byte
                // mode below, where a stopped range leaves it unchanged.
                end = off + len;
            } else {
                // The walk ends at the difference that triggers the stop, so differences after it
                // in the same range must not be counted.
                for (size_t i = 0; i < len && want_rc == 0; i++) {
                    if (a[i] == b[i])
                        continue;
                    count++;
                    // Past the limit a difference is counted but neither kept nor able to change
                    // the result.
                    if (static_cast<int64_t>(want_bytes.size()) >= keep)
                        continue;
                    want_bytes.push_back({off + i, a[i], b[i]});
                    ret = -3;
                    if (static_cast<int64_t>(count) >= keep && stop)
                        ret = want_rc = -4;
                }
                if (want_rc == 0)
                    end = off + len;
            }
            const bool known = rng() % 2;
            int rc = known ? mem_diff_add_buf(ctx, off, a.data(), len, b.data(), len)
                           : mem_diff_cmp_buf(ctx, off, a.data(), len, b.data(), len);
            ASSERT_EQ(rc, want_rc) << "trial " << trial << " range " << r;
            stopped = rc == -4;
            off += len;
        }
        EXPECT_EQ(mem_diff_get_count(ctx), count) << trial;
        EXPECT_EQ(mem_diff_get_ret(ctx), ret) << trial;
        EXPECT_EQ(mem_diff_get_end_offset(ctx), end) << trial;
        if (bs) {
            EXPECT_EQ(block_entries(ctx), want_blocks) << trial;
        } else {
            EXPECT_EQ(byte_entries(ctx), want_bytes) << trial;
        }
        mem_diff_free(ctx);
    }
}

TEST(MemDiffDeath, BlockCallOnByteRecorderStops)
{
    mem_diff *ctx = mem_diff_new(0, 10);
    ASSERT_NE(ctx, nullptr);
    // The statement runs in a child process, which must exit with code 254 and print the failed
    // condition. os_panic_init comes first in that child, and the parent's ctx is untouched, so it
    // is still freed below.
    EXPECT_EXIT((os_panic_init(), mem_diff_add_bs(ctx, 0, 512)), ::testing::ExitedWithCode(254),
                "ctx->flag & MDIFF_BS_MODE");
    mem_diff_free(ctx);
}

}  // namespace
