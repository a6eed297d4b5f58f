/*
 * Tests a growable byte buffer that keeps a zero byte after its content and sizes its storage in
 * 4096-byte pages, together with a reader that consumes a block of bytes in order. Appends and
 * writes grow the storage; taking it hands ownership to the caller or to a reader and leaves the
 * buffer empty but usable. Failed growth is provoked through the allocator hooks, and the buffer
 * must then be exactly as it was before the call.
 */
#include "libpal/memory/mem_buf.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "libpal/env/os_malloc.h"

namespace {

// Fails every growth while armed, so the buffer's failure path can be seen.
bool g_fail_realloc = false;
void *fail_realloc(void *p, size_t n)
{
    return g_fail_realloc ? NULL : realloc(p, n);
}
// Only installs the hook; growth fails once g_fail_realloc is set as well. The destructor clears
// both, so a test that returns early on a failed ASSERT does not affect later ones.
struct ReallocFailGuard {
    ReallocFailGuard() { pl_malloc_init(malloc, fail_realloc, free); }
    ~ReallocFailGuard()
    {
        g_fail_realloc = false;
        pl_malloc_init(malloc, realloc, free);
    }
};

TEST(MemBuf, InitRoundsCapacityToPages)
{
    // Sizes round up to whole pages: 12289 is 3 * 4096 + 1 and takes four pages. Asking for 0
    // allocates nothing and leaves data null.
    struct { size_t ask, cap; } cases[] = {{0, 0}, {1, 4096}, {4096, 4096}, {4097, 8192}, {12289, 16384}};
    for (auto c : cases) {
        mem_buf b;
        ASSERT_EQ(mem_buf_init(&b, c.ask), 0);
        EXPECT_EQ(b.capacity, c.cap) << c.ask;
        EXPECT_EQ(b.length, 0u);
        EXPECT_EQ(b.data == NULL, c.cap == 0) << c.ask;
        mem_buf_free(&b);
        EXPECT_EQ(b.data, nullptr);
        EXPECT_EQ(b.capacity, 0u);
    }
}

TEST(MemBuf, AppendGrowsToTwiceNeedAndTerminates)
{
    std::vector<char> src(5000);
    for (size_t i = 0; i < src.size(); i++)
        src[i] = static_cast<char>(i * 7 + 1);
    mem_buf b;
    mem_buf_zero(&b);
    ASSERT_EQ(mem_buf_append(&b, src.data(), src.size()), 0);
    EXPECT_EQ(b.length, 5000u);
    EXPECT_EQ(b.capacity, 12288u);  // 2 * 5001 rounded up
    EXPECT_EQ(memcmp(b.data, src.data(), src.size()), 0);
    EXPECT_EQ(b.data[5000], 0);
    mem_buf_free(&b);
}

TEST(MemBuf, SmallAppendsKeepContentsAndGrowRarely)
{
    mem_buf b;
    mem_buf_zero(&b);
    std::string want;
    int grows = 0;
    size_t cap = 0;
    for (int i = 0; i < 100000; i++) {
        // The second byte is 0 whenever i is a multiple of 256, so the content holds embedded
        // zeros and has to be compared by length, not as a string.
        char piece[3] = {static_cast<char>('a' + i % 26), static_cast<char>(i & 0xff), '\0'};
        ASSERT_EQ(mem_buf_append(&b, piece, 2), 0);
        want.append(piece, 2);
        if (b.capacity != cap) {
            grows++;
            cap = b.capacity;
        }
        ASSERT_EQ(b.data[b.length], 0);
        ASSERT_EQ(b.capacity % 4096, 0u);
    }
    ASSERT_EQ(b.length, want.size());
    EXPECT_EQ(memcmp(b.data, want.data(), want.size()), 0);
    // Growing to twice the need reaches 200001 bytes in six steps: 4096, 12288, 28672, 61440,
    // 126976 and 258048.
    EXPECT_LE(grows, 8);
    // An empty append still leaves text behind.
    ASSERT_EQ(mem_buf_append(&b, "", 0), 0);
    EXPECT_EQ(b.length, want.size());
    mem_buf_free(&b);
}

TEST(MemBuf, FailedGrowthLeavesBufferAsItWas)
{
    mem_buf b;
    ASSERT_EQ(mem_buf_init(&b, 1), 0);
    ASSERT_EQ(mem_buf_append(&b, "hello", 5), 0);
    char *data = b.data;
    ReallocFailGuard guard;
    g_fail_realloc = true;
    std::vector<char> big(10000, 'x');
    // 10000 more bytes cannot fit in the 4096 already held, so each of these three calls has to
    // grow and meets the failing hook.
    EXPECT_EQ(mem_buf_append(&b, big.data(), big.size()), -1);
    EXPECT_EQ(mem_buf_write(&b, big.data(), big.size()), -1);
    EXPECT_EQ(mem_buf_reserve(&b, 100000), -1);
    EXPECT_EQ(b.data, data);
    EXPECT_EQ(b.length, 5u);
    EXPECT_EQ(b.capacity, 4096u);
    EXPECT_STREQ(b.data, "hello");
    g_fail_realloc = false;
    mem_buf_free(&b);

    mem_buf none;
    mem_buf_zero(&none);
    g_fail_realloc = true;
    // The first allocation of a zeroed buffer goes through the realloc hook too, so it fails in
    // the same way.
    EXPECT_EQ(mem_buf_append(&none, "x", 1), -1);
    EXPECT_EQ(none.data, nullptr);
    EXPECT_EQ(none.capacity, 0u);
}

TEST(MemBuf, SetLenClearAndWrite)
{
    mem_buf *b = mem_buf_new();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->capacity, 4096u);
    ASSERT_EQ(mem_buf_set_len(b, 10), 0);
    EXPECT_EQ(b->length, 10u);
    EXPECT_EQ(b->capacity, 4096u);
    ASSERT_EQ(mem_buf_set_len(b, 5000), 0);
    // Setting a length rounds up only what is needed, to two pages, whereas an append of 5000
    // bytes to an empty buffer doubles first and takes 12288.
    EXPECT_EQ(b->capacity, 8192u);
    EXPECT_EQ(mem_buf_clear(b), 0);
    EXPECT_EQ(b->length, 0u);
    EXPECT_EQ(b->data[0], 0);
    // Write returns the number of bytes stored, unlike append, which returns 0 on success.
    EXPECT_EQ(mem_buf_write(b, "abc", 3), 3);
    EXPECT_EQ(mem_buf_write(b, "de", 2), 2);
    EXPECT_STREQ(b->data, "abcde");
    EXPECT_EQ(mem_buf_reset(b), 0);
    EXPECT_STREQ(b->data, "");
    EXPECT_EQ(mem_buf_delete(b), 0);
}

TEST(MemBuf, TakeHandsOverOrFreesStorage)
{
    mem_buf b;
    ASSERT_EQ(mem_buf_init(&b, 100), 0);
    // Starts as a non-null address, so the null seen below must have been stored by the call.
    char *out = reinterpret_cast<char *>(&b);
    // With no content there is nothing to hand over: the reserved page is released and the caller
    // gets null.
    EXPECT_EQ(mem_buf_take(&b, &out), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.capacity, 0u);

    // The emptied buffer can be used again without another init.
    ASSERT_EQ(mem_buf_append(&b, "data", 4), 0);
    char *storage = b.data;
    EXPECT_EQ(mem_buf_take(&b, &out), 0);
    EXPECT_EQ(out, storage);
    EXPECT_STREQ(out, "data");
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.length, 0u);
    EXPECT_EQ(b.capacity, 0u);
    // The storage now belongs to the caller, who must release it.
    os_free(out);
}

TEST(MemReader, ReadsInPiecesThenStops)
{
    char src[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    mem_reader *r = mem_reader_new(src, sizeof(src));
    ASSERT_NE(r, nullptr);
    src[0] = 'X';  // the reader keeps its own copy
    char out[16] = {};
    EXPECT_EQ(mem_reader_read(r, out, 4), 4u);
    EXPECT_EQ(std::string(out, 4), "0123");
    // Asks for more than is left and gets the remaining 6 bytes. Later reads return 0.
    EXPECT_EQ(mem_reader_read(r, out, 100), 6u);
    EXPECT_EQ(std::string(out, 6), "456789");
    EXPECT_EQ(mem_reader_read(r, out, 100), 0u);
    EXPECT_EQ(mem_reader_read(r, out, 0), 0u);
    mem_reader_free(r);

    r = mem_reader_new("", 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(mem_reader_read(r, out, 5), 0u);
    mem_reader_free(r);
}

TEST(MemReader, TakesOverBufferStorage)
{
    mem_reader *r = mem_reader_new("old", 3);
    ASSERT_NE(r, nullptr);
    char tmp[2];
    // Moves the read position off the start. Taking over the new storage must set it back to 0, or
    // the read below would miss the first bytes of "new body".
    EXPECT_EQ(mem_reader_read(r, tmp, 2), 2u);
    mem_buf b;
    mem_buf_zero(&b);
    ASSERT_EQ(mem_buf_append(&b, "new body", 8), 0);
    EXPECT_EQ(mem_reader_take_buf(r, &b), 0);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.capacity, 0u);
    char out[16] = {};
    EXPECT_EQ(mem_reader_read(r, out, sizeof(out)), 8u);
    EXPECT_EQ(std::string(out, 8), "new body");
    mem_reader_free(r);
}

}  // namespace
