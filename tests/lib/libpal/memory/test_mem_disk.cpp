/*
 * Exercises an in-memory disk of a fixed nominal size whose storage is allocated in pages, reached
 * through leaves, only when something is written. The tests create a disk, write and read at
 * chosen offsets, and inspect the public page and leaf fields to see what was really allocated.
 * They cover the page size chosen for each disk size, ranges that cross pages or the end of the
 * disk, and allocation failure in the middle of a write. A flat byte vector serves as the
 * reference for random writes.
 */
#include "libpal/memory/mem_disk.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <vector>

#include "libpal/env/os_malloc.h"

namespace {

constexpr int64_t KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024, TiB = GiB * 1024;

// Lets n more allocations succeed, then fails them all.
long g_allow = -1;
// A negative allowance matches neither test, so every call then goes straight to malloc.
void *count_malloc(size_t n)
{
    if (g_allow == 0)
        return NULL;
    if (g_allow > 0)
        g_allow--;
    return malloc(n);
}
// The destructor puts the normal allocator back even when a failed ASSERT leaves the scope early,
// so the limit cannot leak into later tests.
struct MallocLimitGuard {
    explicit MallocLimitGuard(long allow)
    {
        g_allow = allow;
        pl_malloc_init(count_malloc, realloc, free);
    }
    ~MallocLimitGuard()
    {
        g_allow = -1;
        pl_malloc_init(malloc, realloc, free);
    }
};

TEST(MemDisk, PageSizeFollowsDiskSize)
{
    // The page count is the size rounded up to whole pages: 64 KiB + 1 needs 2 pages. The page
    // size steps up exactly at 1 GiB: one byte less still gives 16384 pages of 64 KiB, while 1 GiB
    // gives 4096 pages of 256 KiB.
    struct { int64_t size; int32_t page; int64_t pages; } cases[] = {
        {1, 64 * KiB, 1},
        {64 * KiB + 1, 64 * KiB, 2},
        {GiB - 1, 64 * KiB, 16384},
        {GiB, 256 * KiB, 4096},
        {TiB, MiB, MiB},
        {int64_t(1) << 50, 16 * MiB, int64_t(1) << 26},
        {int64_t(1) << 55, 128 * MiB, int64_t(1) << 28},
        {(int64_t(1) << 58), GiB, int64_t(1) << 28},
    };
    for (auto c : cases) {
        mem_disk *d = mem_disk_alloc(c.size);
        ASSERT_NE(d, nullptr) << c.size;
        EXPECT_EQ(d->page_size, c.page) << c.size;
        EXPECT_EQ(d->page_count, c.pages) << c.size;
        EXPECT_EQ(d->size, c.size);
        EXPECT_EQ(d->pages_used, 0);
        mem_disk_free(d);
    }
}

TEST(MemDisk, RejectsSizesItCannotMap)
{
    // 2^60 is refused, whereas 2^58 in the table above still maps with 1 GiB pages.
    EXPECT_EQ(mem_disk_alloc(int64_t(1) << 60), nullptr);
    EXPECT_EQ(mem_disk_alloc(INT64_MAX), nullptr);
    EXPECT_EQ(mem_disk_alloc(0), nullptr);
    EXPECT_EQ(mem_disk_alloc(-1), nullptr);
}

TEST(MemDisk, UntouchedRangesReadZeroAndAllocateNothing)
{
    mem_disk *d = mem_disk_alloc(10 * MiB);
    ASSERT_NE(d, nullptr);
    // Filled with a nonzero value so that the zeros found later must have been written by the read
    // itself.
    std::vector<uint8_t> buf(300 * KiB, 0xee);
    EXPECT_EQ(mem_disk_read(d, buf.data(), buf.size(), 100), static_cast<ssize_t>(buf.size()));
    for (uint8_t v : buf)
        ASSERT_EQ(v, 0);
    EXPECT_EQ(d->pages_used, 0);
    // Reading must not create leaves either, not just pages.
    for (int64_t i = 0; i < d->leaf_count; i++)
        EXPECT_EQ(d->leaves[i], nullptr);
    mem_disk_free(d);
}

TEST(MemDisk, WriteAcrossPageBoundaryAllocatesBothPages)
{
    mem_disk *d = mem_disk_alloc(GiB - 1);  // 64 KiB pages
    ASSERT_NE(d, nullptr);
    const char msg[] = "across the boundary";
    // The message is 20 bytes with its terminator, so 5 bytes land in the first page and 15 in the
    // second.
    int64_t off = 64 * KiB - 5;
    EXPECT_EQ(mem_disk_write(d, msg, sizeof(msg), off), static_cast<ssize_t>(sizeof(msg)));
    EXPECT_EQ(d->pages_used, 2);
    char back[sizeof(msg) + 2];
    memset(back, 0x55, sizeof(back));
    // Reads one extra byte on each side of the message; both were never written and must come back
    // as zero.
    EXPECT_EQ(mem_disk_read(d, back, sizeof(back), off - 1), static_cast<ssize_t>(sizeof(back)));
    EXPECT_EQ(back[0], 0);
    EXPECT_EQ(memcmp(back + 1, msg, sizeof(msg)), 0);
    EXPECT_EQ(back[sizeof(back) - 1], 0);
    mem_disk_free(d);
}

TEST(MemDisk, EndOfDiskCutsAndRejects)
{
    // Not a multiple of the page size, so the last page reaches beyond the disk and the cut must
    // follow the size, not the page end.
    const int64_t size = 100 * KiB + 3;
    mem_disk *d = mem_disk_alloc(size);
    ASSERT_NE(d, nullptr);
    const char ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    char out[10] = {};
    // Only what lies inside the disk counts.
    EXPECT_EQ(mem_disk_write(d, ten, 10, size - 4), 4);
    EXPECT_EQ(mem_disk_read(d, out, 10, size - 4), 4);
    EXPECT_EQ(memcmp(out, ten, 4), 0);
    // An offset equal to the size is already outside. The two extreme values check that the range
    // test also holds at the limits of the type.
    struct { int64_t off; } bad[] = {{size}, {size + 1}, {-1}, {INT64_MIN}, {INT64_MAX}};
    for (auto b : bad) {
        EXPECT_EQ(mem_disk_write(d, ten, 10, b.off), -1) << b.off;
        EXPECT_EQ(mem_disk_read(d, out, 10, b.off), -1) << b.off;
    }
    EXPECT_EQ(mem_disk_write(d, ten, 0, 0), 0);
    // The huge length must be cut to the single byte left on the disk, without overflowing when
    // added to the offset.
    EXPECT_EQ(mem_disk_read(d, out, SIZE_MAX, size - 1), 1);
    mem_disk_free(d);
}

TEST(MemDisk, RandomWritesMatchFlatImage)
{
    // Five full 64 KiB pages and a partial one. Chunks of up to 150 KiB can touch several pages
    // and often run past the end.
    const int64_t size = 5 * 64 * KiB + 1234;
    mem_disk *d = mem_disk_alloc(size);
    ASSERT_NE(d, nullptr);
    std::vector<uint8_t> ref(static_cast<size_t>(size), 0);
    std::mt19937_64 rng(7);
    std::vector<uint8_t> chunk;
    for (int round = 0; round < 300; round++) {
        int64_t off = static_cast<int64_t>(rng() % static_cast<uint64_t>(size));
        size_t len = 1 + rng() % (150 * KiB);
        chunk.resize(len);
        for (auto &c : chunk)
            c = static_cast<uint8_t>(rng());
        // Only the part inside the disk is expected in the return value and copied to the
        // reference.
        size_t in = std::min<size_t>(len, static_cast<size_t>(size - off));
        ASSERT_EQ(mem_disk_write(d, chunk.data(), len, off), static_cast<ssize_t>(in));
        memcpy(ref.data() + off, chunk.data(), in);
    }
    std::vector<uint8_t> all(ref.size());
    ASSERT_EQ(mem_disk_read(d, all.data(), all.size(), 0), static_cast<ssize_t>(all.size()));
    EXPECT_EQ(all, ref);
    mem_disk_free(d);
}

TEST(MemDisk, LargeNominalDiskCostsOnlyWhatIsWritten)
{
    // 2^50 bytes: 2^26 pages of 16 MiB; only the touched leaf and page exist.
    mem_disk *d = mem_disk_alloc(int64_t(1) << 50);
    ASSERT_NE(d, nullptr);
    // The last eight bytes of the disk, so the highest page and leaf index are used.
    const int64_t off = (int64_t(1) << 50) - 8;
    EXPECT_EQ(mem_disk_write(d, "tailbyte", 8, off), 8);
    EXPECT_EQ(d->pages_used, 1);
    int leaves = 0;
    for (int64_t i = 0; i < d->leaf_count; i++)
        leaves += d->leaves[i] != nullptr;
    EXPECT_EQ(leaves, 1);
    char out[8];
    EXPECT_EQ(mem_disk_read(d, out, 8, off), 8);
    EXPECT_EQ(memcmp(out, "tailbyte", 8), 0);
    mem_disk_free(d);
}

TEST(MemDisk, FailedPageKeepsEarlierPieces)
{
    mem_disk *d = mem_disk_alloc(MiB);
    ASSERT_NE(d, nullptr);
    std::vector<uint8_t> data(128 * KiB, 0xab);
    {
        MallocLimitGuard guard(2);  // the leaf and the first page only
        // The first 32 KiB fill the rest of page 0. The next piece needs a second page, whose
        // allocation fails, so the call returns -1 although the first piece stays written.
        EXPECT_EQ(mem_disk_write(d, data.data(), data.size(), 32 * KiB), -1);
    }
    EXPECT_EQ(d->pages_used, 1);
    std::vector<uint8_t> out(data.size());
    ASSERT_EQ(mem_disk_read(d, out.data(), out.size(), 32 * KiB), static_cast<ssize_t>(out.size()));
    // Bytes up to 32 KiB hold the data; the rest belongs to the page that was never allocated and
    // reads as zero.
    for (size_t i = 0; i < out.size(); i++)
        ASSERT_EQ(out[i], i < 32 * KiB ? 0xab : 0) << i;
    mem_disk_free(d);
}

}  // namespace
