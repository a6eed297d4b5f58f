/*
 * Exercises helpers on raw bytes: reading and writing 16, 32 and 64 bit fields in a chosen byte
 * order, random filling, recording of page and memory size, packing of strings and pieces, and
 * byte scans and replacement. The tests surround their data with known filler bytes to catch
 * writes outside the intended range. The packing helpers come in a form that fails when the space
 * is short and one that cuts and terminates the output.
 */
#include "libpal/memory/mem_field.h"
#include "libpal/utils/pl_rand.h"

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <vector>

namespace {

// One value and the exact bytes it must occupy in memory. The width is 2, 4 or 8 bytes and picks
// the accessor.
struct FieldCase {
    int width;
    int32_t flag;
    uint64_t value;
    std::vector<uint8_t> bytes;
};

// Stored bytes are fixed by the flag alone, whatever the host.
const FieldCase kFields[] = {
    {2, 0, 0x1122, {0x22, 0x11}},
    {2, 1, 0x1122, {0x11, 0x22}},
    {4, 0, 0x11223344, {0x44, 0x33, 0x22, 0x11}},
    {4, 1, 0x11223344, {0x11, 0x22, 0x33, 0x44}},
    {4, -1, 0x11223344, {0x11, 0x22, 0x33, 0x44}},
    {4, 7, 0xA1B2C3D4, {0xA1, 0xB2, 0xC3, 0xD4}},
    {8, 0, 0x0807060504030201ull, {1, 2, 3, 4, 5, 6, 7, 8}},
    {8, 1, 0x0102030405060708ull, {1, 2, 3, 4, 5, 6, 7, 8}},
    {8, 1, 0xFFEEDDCCBBAA9988ull, {0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x99, 0x88}},
};

// Picks the setter by width, narrowing the value to fit. Any width other than 2 or 4 is treated as
// 8.
void set_field(const FieldCase &c, uint8_t *b, int32_t off) {
    switch (c.width) {
    case 2: mem_set_u16(c.flag, b, off, static_cast<uint16_t>(c.value)); break;
    case 4: mem_set_u32(c.flag, b, off, static_cast<uint32_t>(c.value)); break;
    default: mem_set_u64(c.flag, b, off, c.value); break;
    }
}

uint64_t get_field(const FieldCase &c, const uint8_t *b, int32_t off) {
    switch (c.width) {
    case 2: return mem_get_u16(c.flag, b, off);
    case 4: return mem_get_u32(c.flag, b, off);
    default: return mem_get_u64(c.flag, b, off);
    }
}

// Flag 0 stores the low byte first, so 0x1122 becomes 22 11. The nonzero flags tried, 1, 7 and -1,
// all store the high byte first.
TEST(MemField, SetStoresFlaggedOrderAndGetReturnsValue) {
    for (const auto &c : kFields) {
        for (int32_t off : {0, 1, 3}) {  // odd offsets are ordinary
            SCOPED_TRACE(testing::Message() << "width " << c.width << " flag " << c.flag << " off " << off);
            // Large enough for the worst case: offset 3 plus width 8 leaves index 11 as the filler
            // byte checked after the field.
            uint8_t b[16];
            memset(b, 0xEE, sizeof(b));
            set_field(c, b, off);
            EXPECT_EQ(0, memcmp(b + off, c.bytes.data(), c.bytes.size()));
            EXPECT_EQ(0xEE, b[off + c.width]) << "wrote past the field";
            if (off > 0) {
                EXPECT_EQ(0xEE, b[off - 1]) << "wrote before the field";
            }
            EXPECT_EQ(c.value, get_field(c, b, off));
        }
    }
}

TEST(MemField, GetReadsFixedBytes) {
    const uint8_t b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(0x0102030405060708ull, mem_get_u64(1, b, 0));
    EXPECT_EQ(0x0807060504030201ull, mem_get_u64(0, b, 0));
    // Starts at the second byte, so the field is 02 03, giving 0x0203 high byte first and 0x0302
    // low byte first.
    EXPECT_EQ(0x0203u, mem_get_u16(1, b, 1));
    EXPECT_EQ(0x0302u, mem_get_u16(0, b, 1));
    EXPECT_EQ(0x05040302u, mem_get_u32(0, b, 1));
}

// A head's "endian" word 1 (magic ending in '1') reads little-endian, 0
// big-endian: the opposite sense of the accessors' own flag.
TEST(MemField, FormatEndianWordPicksTheOrder) {
    const uint8_t b[4] = {0x11, 0x22, 0x33, 0x44};
    EXPECT_EQ(MEM_LE, mem_endian_2_order(1));
    EXPECT_EQ(MEM_BE, mem_endian_2_order(0));
    // The format word has to pass through mem_endian_2_order first; handing it directly to the
    // accessor would select the opposite order.
    EXPECT_EQ(0x44332211u, mem_get_u32(mem_endian_2_order(1), b, 0));
    EXPECT_EQ(0x11223344u, mem_get_u32(mem_endian_2_order(0), b, 0));
}

TEST(MemRandom, FillsExactlyTheLength) {
    pl_rand_seed(99);
    uint8_t b[16];
    memset(b, 0xAB, sizeof(b));
    // A zero length returns 0 and must leave the whole buffer as it was.
    EXPECT_EQ(0, memory_random(b, 0));
    for (uint8_t x : b)
        EXPECT_EQ(0xAB, x);
    // Seven bytes can hardly all stay 0xAB; the eighth must.
    for (int tries = 0; tries < 4; tries++) {
        EXPECT_EQ(7, memory_random(b, 7));
        EXPECT_EQ(0xAB, b[7]);
    }
    // A null buffer is reported as -1, while successful fills return the number of bytes written.
    EXPECT_EQ(-1, memory_random(nullptr, 4));
    EXPECT_EQ(5, memory_random_rand(b, 5));
    EXPECT_EQ(0xAB, b[7]);
}

TEST(MemRandom, SuccessiveFillsDiffer) {
    pl_rand_seed(12345);  // start-up seeds it; a zero state stays zero
    uint8_t a[64], b[64];
    memory_random(a, sizeof(a));
    memory_random(b, sizeof(b));
    EXPECT_NE(0, memcmp(a, b, sizeof(a)));
}

TEST(MemInit, RecordsPageAndMemorySize) {
    // The globals are read only after mem_init has filled them.
    EXPECT_EQ(0, mem_init());
    EXPECT_EQ(sysconf(_SC_PAGESIZE), g_mem_page_size);
    EXPECT_GT(g_mem_total_size, 0u);
}

// Each string keeps its terminator and the result counts them: 3 bytes for "ab" and 4 for "cde"
// make 7. A size of 7 is just enough, and with 6 the second string no longer fits.
TEST(MemPack, StringsBackToBack) {
    struct Case {
        size_t size;
        ssize_t want;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {8, 7, {'a', 'b', 0, 'c', 'd', 'e', 0}},
        {7, 7, {'a', 'b', 0, 'c', 'd', 'e', 0}},
        {6, -1, {'a', 'b', 0}},  // what fit before the failure stays
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        uint8_t b[8];
        memset(b, 'x', sizeof(b));
        // The variable argument list ends at the null pointer, which is cast so that it is passed
        // as a char pointer.
        EXPECT_EQ(c.want, mem_pack_strs(b, c.size, "ab", "cde", (char *)nullptr));
        EXPECT_EQ(0, memcmp(b, c.bytes.data(), c.bytes.size()));
    }
}

TEST(MemPack, TruncatingFormsStayTerminated) {
    uint8_t b[8];
    memset(b, 'x', sizeof(b));
    // "ab" and its terminator take 3 of the 5 bytes, which leaves room for one character of "cde"
    // and a terminator. The result counts the bytes used, including terminators.
    EXPECT_EQ(5u, mem_pack_strs_trunc(b, 5, "ab", "cde", (char *)nullptr));
    const uint8_t want[] = {'a', 'b', 0, 'c', 0};
    EXPECT_EQ(0, memcmp(b, want, 5));
    EXPECT_EQ('x', b[5]);

    memset(b, 'x', sizeof(b));
    EXPECT_EQ(7u, mem_pack_strs_trunc(b, 8, "ab", "cde", (char *)nullptr));
    EXPECT_EQ('x', b[7]);

    const mem_piece pieces[] = {{"abc", 3}, {"defg", 4}};
    memset(b, 'x', sizeof(b));
    // Pieces are joined by their lengths with no terminators, so 3 + 4 bytes give 7, and a size of
    // 6 fails.
    EXPECT_EQ(7, mem_pack_iov(b, 8, pieces, 2));
    EXPECT_EQ(0, memcmp(b, "abcdefg", 7));
    EXPECT_EQ(-1, mem_pack_iov(b, 6, pieces, 2));
    memset(b, 'x', sizeof(b));
    // The cutting form reserves the last byte for a terminator, so only four data bytes fit into
    // 5.
    EXPECT_EQ(5u, mem_pack_iov_trunc(b, 5, pieces, 2));
    EXPECT_EQ(0, memcmp(b, "abcd\0", 5));
}

TEST(MemBytes, AllByte) {
    struct Case {
        std::vector<uint8_t> buf;
        int value;
        int want;
    } cases[] = {
        {{0}, 0, 1},
        {{1}, 0, 0},
        {{0xFF}, 0xFF, 1},
        {{0, 0, 0, 0}, 0, 1},
        {{0, 0, 0, 1}, 0, 0},  // only the last byte differs
        {{1, 0, 0, 0}, 0, 0},
        {{7, 7, 7}, 7, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.want, mem_is_all_byte(c.buf.data(), c.value, c.buf.size()));
    // A long buffer with a single odd byte far from both ends checks that the scan covers the
    // middle too.
    std::vector<uint8_t> big(65536, 0);
    EXPECT_EQ(1, mem_is_all_byte(big.data(), 0, big.size()));
    big[40000] = 1;
    EXPECT_EQ(0, mem_is_all_byte(big.data(), 0, big.size()));
}

TEST(MemBytes, ReplaceByte) {
    char s[] = "a-b-c";
    // Returns the number of replaced bytes, so a second pass over the changed string finds none.
    EXPECT_EQ(2u, mem_replace_byte(s, strlen(s), '-', '_'));
    EXPECT_STREQ("a_b_c", s);
    EXPECT_EQ(0u, mem_replace_byte(s, strlen(s), '-', '_'));
}

}  // namespace
