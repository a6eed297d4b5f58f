/*
 * Checks a read-ahead buffer that answers small sequential reads from one larger read of its
 * source. The source callback logs each offset and length, which lets the tests tell a buffered
 * answer from a new read.
 */
#include "libpal/tframe/rabuf.h"

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

namespace {

struct src {
    std::vector<uint8_t> data;
    std::vector<std::pair<int64_t, uint32_t>> reads;
};

int src_read(void *h, void *buf, uint32_t len, int64_t off)
{
    auto *s = static_cast<src *>(h);
    s->reads.push_back({off, len});
    if (off >= int64_t(s->data.size()))
        return 0;
    uint32_t n = std::min<uint64_t>(len, s->data.size() - uint64_t(off));
    memcpy(buf, s->data.data() + off, n);
    return int(n);
}

} // namespace

TEST(Rabuf, SequentialReadsAreServedFromOneRead)
{
    src s;
    for (int i = 0; i < 10000; i++)
        s.data.push_back(uint8_t(i * 13));
    rabuf *r = rabuf_init(4096, 0, &s, src_read);
    uint8_t b[1000];
    for (int64_t off = 0; off < 4000; off += 1000) {
        ASSERT_EQ(rabuf_pread(r, b, 1000, off), 1000);
        EXPECT_EQ(memcmp(b, s.data.data() + off, 1000), 0);
    }
    // One 4096-byte fetch covers all four reads up to offset 4000.
    EXPECT_EQ(s.reads.size(), 1u);
    // Crossing the buffer's end: the rest comes from the next read.
    ASSERT_EQ(rabuf_pread(r, b, 1000, 4000), 1000);
    // 96 bytes were left in the buffer, up to offset 4096, and the other 904 needed a second
    // fetch.
    EXPECT_EQ(memcmp(b, s.data.data() + 4000, 1000), 0);
    // A jump drops the buffer; a large read goes straight through.
    ASSERT_EQ(rabuf_pread(r, b, 10, 100), 10);
    EXPECT_EQ(s.reads.back(), (std::pair<int64_t, uint32_t>{100, 4096}));
    std::vector<uint8_t> big(5000);
    ASSERT_EQ(rabuf_pread(r, big.data(), 5000, 2000), 5000);
    EXPECT_EQ(s.reads.back(), (std::pair<int64_t, uint32_t>{2000, 5000}));
    rabuf_exit(r);
}

TEST(Rabuf, LimitAndRangeEndBoundTheReads)
{
    src s;
    s.data.assign(10000, 7);
    rabuf *r = rabuf_init(4096, 3000, &s, src_read);
    uint8_t b[1000];
    // The limit of 3000 leaves 500 bytes after offset 2500, and a read at the limit returns 0 as
    // at end of file.
    EXPECT_EQ(rabuf_pread(r, b, 1000, 2500), 500);
    EXPECT_EQ(rabuf_pread(r, b, 1000, 3000), 0);
    r->limit = 0;
    r->stop = 6000;
    EXPECT_EQ(rabuf_pread(r, b, 1000, 5500), 500);
    // A limit of 0 means none, so stop alone applies here; it shortens the source read itself to
    // 500 bytes instead of a full 4096.
    EXPECT_EQ(s.reads.back(), (std::pair<int64_t, uint32_t>{5500, 500}));
    rabuf_exit(r);
}
