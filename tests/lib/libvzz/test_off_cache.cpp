/*
 * Checks the cache that maps data offsets to file positions, one entry per stride, without needing
 * an image. Each test calls off_cache_init, which fixes the count from data length and stride,
 * then feeds positions in one by one with off_cache_set or as a table with off_cache_set_buf.
 * Results are read back through off_cache_get or straight from the entries. Entry 0 is settled
 * from the start, so filled begins at 1.
 */
#include "libvzz/off_cache.h"

#include <gtest/gtest.h>

#include <vector>

#include "libpal/memory/mem_field.h"

namespace {

const uint64_t MiB = 1048576;

// A failed ASSERT returns from the test at once, so the destructor does the freeing on that path
// too.
struct cache_guard {
    off_cache c = {};
    ~cache_guard() { off_cache_free(&c); }
};

}  // namespace

TEST(OffCache, EmptyImageHasOneEntry)
{
    cache_guard g;
    ASSERT_EQ(0, off_cache_init(&g.c, 0, 0x8000000, MiB));
    EXPECT_EQ(1, g.c.count);
    EXPECT_EQ(1, g.c.filled);
    off_cache_entry e = {9, 9};
    for (uint64_t off : {(uint64_t)0, (uint64_t)1, 200 * MiB}) {
        off_cache_get(&g.c, off, &e);
        EXPECT_EQ(0u, e.off);
        EXPECT_EQ(0u, e.foff);
    }
}

TEST(OffCache, NearestSettledEntry)
{
    cache_guard g;
    // 400 MiB hold 3 whole strides of 128 MiB; with entry 0 that makes a count of 4.
    ASSERT_EQ(0, off_cache_init(&g.c, (int64_t)(400 * MiB), 0x8000000, MiB));
    ASSERT_EQ(4, g.c.count);
    EXPECT_EQ(128 * MiB, g.c.stride);
    off_cache_set(&g.c, 256 * MiB, 7777);  // out of order: not learned
    EXPECT_EQ(1, g.c.filled);
    off_cache_set(&g.c, 128 * MiB, 1000);
    off_cache_set(&g.c, 256 * MiB, 2000);
    EXPECT_EQ(3, g.c.filled);
    // 390 MiB lies past 384 MiB, where entry 3 belongs, but that entry was never set, so the
    // answer falls back to 256 MiB.
    struct {
        uint64_t off, want_off, want_foff;
    } cases[] = {
        {300 * MiB, 256 * MiB, 2000}, {100 * MiB, 0, 0},          {128 * MiB, 128 * MiB, 1000},
        {390 * MiB, 256 * MiB, 2000}, {5000 * MiB, 256 * MiB, 2000}, {0, 0, 0},
    };
    for (auto c : cases) {
        off_cache_entry e;
        off_cache_get(&g.c, c.off, &e);
        EXPECT_EQ(c.want_off, e.off) << c.off;
        EXPECT_EQ(c.want_foff, e.foff) << c.off;
    }
}

// With 3 MiB blocks the stride is 126 MiB, so 128 MiB steps would count
// too few entries for the data: the cache counts by the stride.
TEST(OffCache, StrideRoundsDownToBlocks)
{
    EXPECT_EQ(126 * MiB, off_cache_stride(0x8000000, 3 * MiB));
    EXPECT_EQ(0u, off_cache_stride(0x80000, MiB)) << "a block longer than off_blksize";
    cache_guard g;
    EXPECT_EQ(-1, off_cache_init(&g.c, (int64_t)MiB, 0x80000, MiB));
    // 64 strides of 126 MiB and one more block need 65 entries. Dividing the same 8067 MiB by 128
    // MiB would give 63 whole steps and 64 entries, one too few for the table below.
    const int64_t len = (int64_t)(64 * 126 * MiB + 3 * MiB);
    ASSERT_EQ(0, off_cache_init(&g.c, len, 0x8000000, 3 * MiB));
    EXPECT_EQ(65, g.c.count);
    std::vector<uint8_t> t(64 * 8);
    for (int j = 0; j < 64; j++)
        mem_set_u64(MEM_LE, t.data(), 8 * j, 1000 + (uint64_t)j);
    EXPECT_EQ(0, off_cache_set_buf(&g.c, OFF_CACHE_LOAD, MEM_LE, t.data(), (uint32_t)t.size()))
        << "a table with a position for every stride of the data loads";
    EXPECT_EQ(1063u, g.c.entries[64].foff);
}

TEST(OffCache, TableModes)
{
    for (int32_t order : {MEM_LE, MEM_BE}) {
        cache_guard g;
        ASSERT_EQ(0, off_cache_init(&g.c, (int64_t)(3 * 128 * MiB), 0x8000000, MiB));
        ASSERT_EQ(4, g.c.count);
        // A table leaves out entry 0, so 24 bytes are the positions of entries 1 to 3, and 0x2222
        // lands in entry 2.
        uint8_t t[32];
        mem_set_u64(order, t, 0, 0x1111);
        mem_set_u64(order, t, 8, 0x2222);
        mem_set_u64(order, t, 16, 0x3333);
        EXPECT_EQ(0, off_cache_set_buf(&g.c, OFF_CACHE_LOAD, order, t, 24));
        EXPECT_EQ(4, g.c.filled);
        EXPECT_EQ(0x2222u, g.c.entries[2].foff);
        EXPECT_EQ(0, off_cache_set_buf(&g.c, OFF_CACHE_COMPARE, order, t, 24));
        mem_set_u64(order, t, 8, 0x2223);
        EXPECT_EQ(-2, off_cache_set_buf(&g.c, OFF_CACHE_COMPARE, order, t, 24));
        uint8_t out[24] = {};
        EXPECT_EQ(0, off_cache_set_buf(&g.c, OFF_CACHE_STORE, order, out, 24));
        EXPECT_EQ(0x3333u, mem_get_u64(order, out, 16));
        EXPECT_EQ(-2, off_cache_set_buf(&g.c, OFF_CACHE_LOAD, order, t, 32))
            << "as many positions as entries: one too many";
    }
}
