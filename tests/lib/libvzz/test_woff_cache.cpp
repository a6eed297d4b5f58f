/*
 * Tests the side file of positions: 16 guid bytes, then one 8-byte position per stride in the
 * chosen byte order. write_cache_info_init creates or reopens it, write_cache_info_set appends to
 * it until write_cache_info_close, and write_cache_info_get reads the positions back in one piece.
 * Reopening and reading back both refuse a file with another guid or with a length that is not
 * whole positions.
 */
#include "libvzz/woff_cache.h"

#include <gtest/gtest.h>

#include "libpal/env/os_malloc.h"
#include "vzz_test_util.h"

namespace {

const uint8_t kGuid[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

using WoffCache = VzzDir;

bytes side_of(size_t n)
{
    bytes b(kGuid, kGuid + 16);
    b.resize(16 + n, 0x11);
    return b;
}

}  // namespace

TEST_F(WoffCache, ReadBackByLength)
{
    struct Case {
        size_t extra;
        int result;
        uint32_t len;
    } cases[] = {{0, 0, 0}, {8, 0, 8}, {4, -1, 0}, {16, 0, 16}};
    for (auto c : cases) {
        SCOPED_TRACE(c.extra);
        vzt_write(p("s_off"), side_of(c.extra));
        void *t = nullptr;
        // Preset to 99, so the 0 expected for a refused file must be written by the call.
        uint32_t len = 99;
        EXPECT_EQ(c.result, write_cache_info_get(p("s_off").c_str(), kGuid, 1 << 20, &t, &len));
        EXPECT_EQ(c.len, len);
        os_free(t);
    }
    vzt_write(p("s_off"), bytes(10, 1));
    void *t = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(-1, write_cache_info_get(p("s_off").c_str(), kGuid, 1 << 20, &t, &len)) << "below 16 bytes";
    // 64 bytes are eight positions, while the limit of 56 allows seven.
    vzt_write(p("s_off"), side_of(64));
    EXPECT_EQ(-1, write_cache_info_get(p("s_off").c_str(), kGuid, 56, &t, &len)) << "more than the image can use";
    uint8_t other[16] = {};
    EXPECT_EQ(-1, write_cache_info_get(p("s_off").c_str(), other, 1 << 20, &t, &len)) << "another image's";
    EXPECT_EQ(-1, write_cache_info_get(p("none_off").c_str(), kGuid, 1 << 20, &t, &len));
}

TEST_F(WoffCache, WritesOnePositionPerStride)
{
    for (int32_t order : {MEM_LE, MEM_BE}) {
        write_cache_info w;
        // In the second round the file left by the first is 20 bytes long and malformed. The last
        // argument 1 must start it afresh, where the 0 further down goes on with what is there.
        ASSERT_EQ(0, write_cache_info_init(&w, p("w_off").c_str(), kGuid, order, 4096, 1024, 1));
        EXPECT_EQ(0u, w.count);
        EXPECT_EQ(4096u, w.stride);
        // The next offset due is (count + 1) * 4096. 1024 and 5120 are no multiples, the first
        // 12288 comes before 8192 and the second 8192 is a repeat; these are passed over and still
        // return 0.
        const uint64_t offs[] = {1024, 4096, 5120, 12288, 8192, 8192, 12288};
        for (uint64_t off : offs)
            EXPECT_EQ(0, write_cache_info_set(&w, off, off * 10));
        EXPECT_EQ(3u, w.count) << "4096, 8192 and 12288, each once, in order";
        write_cache_info_close(&w);
        EXPECT_EQ(-1, write_cache_info_set(&w, 16384, 1));
        bytes b = vzt_read(p("w_off"));
        ASSERT_EQ(16u + 24, b.size());
        EXPECT_EQ(0, memcmp(b.data(), kGuid, 16));
        EXPECT_EQ(40960u, mem_get_u64(order, b.data(), 16));
        EXPECT_EQ(81920u, mem_get_u64(order, b.data(), 24));
        EXPECT_EQ(122880u, mem_get_u64(order, b.data(), 32));

        // Reopened as it is: goes on after its entries.
        ASSERT_EQ(0, write_cache_info_init(&w, p("w_off").c_str(), kGuid, order, 4096, 1024, 0));
        // The file holds (40 - 16) / 8 = 3 positions, so 16384 is the next offset due and is
        // appended.
        EXPECT_EQ(3u, w.count);
        EXPECT_EQ(0, write_cache_info_set(&w, 16384, 5));
        write_cache_info_close(&w);
        EXPECT_EQ(48u, vzt_read(p("w_off")).size());
        uint8_t other[16] = {1};
        EXPECT_EQ(-1, write_cache_info_init(&w, p("w_off").c_str(), other, order, 4096, 1024, 0));
        EXPECT_EQ(nullptr, w.file);
        vzt_write(p("w_off"), side_of(4));
        EXPECT_EQ(-1, write_cache_info_init(&w, p("w_off").c_str(), kGuid, order, 4096, 1024, 0));
    }
}
