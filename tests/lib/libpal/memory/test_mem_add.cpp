/*
 * Tests an accumulator that adds fixed-length records byte by byte into one 32-bit sum per
 * position and can also keep the records by index. Records go in through mem_add_buf, in any order
 * and from several threads, and the state comes out as hex sums, hex record text or a digest with
 * one CRC-8 byte per sum. The sums text can be loaded again to continue a run. Rejected text and
 * short output buffers return -1, while a bad index or a null record ends the process.
 */
#include "libpal/memory/mem_add.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libpal/os/os_panic.h"

namespace {

// Uses EXPECT because gtest's ASSERT macros need a function returning void. The return copies the
// local array into a string.
std::string sums_text(mem_add *ctx)
{
    char buf[4096];
    EXPECT_EQ(mem_add_get_sum(ctx, buf, sizeof(buf)), 0);
    return buf;
}

// Fits small contexts only. 64 records of 32 bytes need 64 * (2 * 32 + 1) + 1 = 4161 bytes, so the
// threaded test brings its own buffer.
std::string record_text(mem_add *ctx)
{
    char buf[4096];
    EXPECT_EQ(mem_add_get_record(ctx, buf, sizeof(buf)), 0);
    return buf;
}

TEST(MemAdd, SumsBytePositionsAndPrintsThem)
{
    mem_add *ctx = mem_add_malloc(2, 2, NULL);
    ASSERT_NE(ctx, nullptr);
    const uint8_t r1[2] = {0xff, 0x01}, r2[2] = {0xff, 0x02};
    EXPECT_EQ(sums_text(ctx), "0,0");
    mem_add_buf(ctx, r1, 0);
    mem_add_buf(ctx, r2, 1);
    // 0xff + 0xff = 0x1fe and 1 + 2 = 3, printed as lower-case hex without leading zeros.
    EXPECT_EQ(sums_text(ctx), "1fe,3");
    EXPECT_EQ(mem_add_get_total(ctx), 2u);
    mem_add_free(ctx);
}

TEST(MemAdd, ResumesFromSavedSums)
{
    mem_add *ctx = mem_add_malloc(2, 1, "1fe,3");
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(sums_text(ctx), "1fe,3");
    const uint8_t r[2] = {0x02, 0xfd};
    mem_add_buf(ctx, r, 0);
    // The new record adds to the loaded values: 0x1fe + 0x02 = 0x200 and 0x03 + 0xfd = 0x100.
    EXPECT_EQ(sums_text(ctx), "200,100");
    // Sums wrap at 32 bits.
    ASSERT_EQ(mem_add_set_sum(ctx, "ffffffff,0"), 0);
    mem_add_buf(ctx, r, 0);
    EXPECT_EQ(sums_text(ctx), "1,fd");
    mem_add_free(ctx);
}

TEST(MemAdd, RejectsSumsTextThatDoesNotFit)
{
    // Covers wrong field counts, empty fields, digits that are not hex, a 0x prefix, more than 8
    // digits, a leading space, another separator and a sign.
    const char *bad[] = {"1,2,3", "1", "", "1fe,", ",3", "1fe,,3", "1fe,zz", "0x1fe,3",
                         "123456789,3", "1fe,3,", " 1fe,3", "1fe;3", "-1,3"};
    mem_add *ctx = mem_add_malloc(2, 1, "a,b");
    ASSERT_NE(ctx, nullptr);
    for (const char *t : bad) {
        EXPECT_EQ(mem_add_set_sum(ctx, t), -1) << t;
        // A refused text must change nothing, even when its first field is valid as in "1fe,zz",
        // so no field may be stored before the whole text has been checked.
        EXPECT_EQ(sums_text(ctx), "a,b") << t;
    }
    EXPECT_EQ(mem_add_set_sum(ctx, "DEADBEEF,0"), 0);
    EXPECT_EQ(sums_text(ctx), "deadbeef,0");
    mem_add_free(ctx);

    // A bad saved state starts from zero sums.
    ctx = mem_add_malloc(2, 1, "1,2,3");
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(sums_text(ctx), "0,0");
    mem_add_free(ctx);
}

TEST(MemAdd, RecordTextInIndexOrder)
{
    mem_add *ctx = mem_add_malloc(2, 2, NULL);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(record_text(ctx), "");
    const uint8_t hi[2] = {0xab, 0xcd}, lo[2] = {0x01, 0x02};
    // Index 1 is stored before index 0, yet the text below follows the index.
    mem_add_buf(ctx, hi, 1);
    mem_add_buf(ctx, lo, 0);
    EXPECT_EQ(record_text(ctx), "0102|abcd");
    // The room needed is 11 bytes, because a separator is counted for each record. These 9 bytes
    // would hold the characters but no terminator.
    char small[9];  // needs 2 * (2 * 2 + 1) + 1
    EXPECT_EQ(mem_add_get_record(ctx, small, sizeof(small)), -1);
    mem_add_reset_records(ctx);
    EXPECT_EQ(record_text(ctx), "");
    // Dropping the records keeps the sums: 0x01 + 0xab = 0xac and 0x02 + 0xcd = 0xcf.
    EXPECT_EQ(sums_text(ctx), "ac,cf");
    mem_add_reset(ctx);
    EXPECT_EQ(sums_text(ctx), "0,0");
    // The running total survives both kinds of reset.
    EXPECT_EQ(mem_add_get_total(ctx), 2u);
    mem_add_free(ctx);

    ctx = mem_add_malloc(2, 0, NULL);  // no record area
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(record_text(ctx), "");
    mem_add_free(ctx);
}

TEST(MemAdd, SumsTextNeedsRoomForEveryField)
{
    mem_add *ctx = mem_add_malloc(4, 1, "ffffffff,ffffffff,ffffffff,ffffffff");
    ASSERT_NE(ctx, nullptr);
    // Four fields of 8 digits plus a comma, and a terminator: 4 * 9 + 1 = 37. The text itself
    // needs only 36, so the check goes by this bound and not by the actual length.
    char buf[37];
    EXPECT_EQ(mem_add_get_sum(ctx, buf, sizeof(buf) - 1), -1);
    EXPECT_EQ(mem_add_get_sum(ctx, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "ffffffff,ffffffff,ffffffff,ffffffff");
    mem_add_free(ctx);
}

TEST(MemAdd, OrderAndThreadsDoNotChangeSums)
{
    const int len = 32, n = 64;
    // A fixed seed gives the same records on every run.
    std::mt19937 rng(99);
    std::vector<std::vector<uint8_t>> recs(n, std::vector<uint8_t>(len));
    for (auto &r : recs)
        for (auto &b : r)
            b = static_cast<uint8_t>(rng());

    mem_add *seq = mem_add_malloc(len, n, NULL);
    ASSERT_NE(seq, nullptr);
    for (int i = 0; i < n; i++)
        mem_add_buf(seq, recs[i].data(), i);

    std::vector<int> order(n);
    for (int i = 0; i < n; i++)
        order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    mem_add *shuf = mem_add_malloc(len, n, NULL);
    ASSERT_NE(shuf, nullptr);
    for (int i : order)
        mem_add_buf(shuf, recs[i].data(), i);

    mem_add *par = mem_add_malloc(len, n, NULL);
    ASSERT_NE(par, nullptr);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
        ts.emplace_back([&, t] {
            // Thread t takes t, t + 4, t + 8 and so on, so no two threads write the same record
            // slot. The sums are shared by all four.
            for (int i = t; i < n; i += 4)
                mem_add_buf(par, recs[i].data(), i);
        });
    for (auto &t : ts)
        t.join();

    EXPECT_EQ(sums_text(seq), sums_text(shuf));
    EXPECT_EQ(sums_text(seq), sums_text(par));
    EXPECT_EQ(mem_add_get_total(par), static_cast<uint64_t>(n));
    std::vector<char> a(n * (2 * len + 1) + 1), b(a.size());
    ASSERT_EQ(mem_add_get_record(seq, a.data(), a.size()), 0);
    ASSERT_EQ(mem_add_get_record(par, b.data(), b.size()), 0);
    EXPECT_STREQ(a.data(), b.data());
    mem_add_free(seq);
    mem_add_free(shuf);
    mem_add_free(par);
}

// The folded digest takes each sum's bytes most significant first, so these
// bytes hold on every host (CRC-8, polynomial 7, initial 0).
TEST(MemAdd, FoldedDigestHasFixedBytes)
{
    // Each sum folds to one byte. For the sum 3 the leading zero bytes leave the CRC at 0, and the
    // last byte 0x03 gives 0x09.
    struct { const char *sums; std::vector<uint8_t> want; } cases[] = {
        {"12345678,1fe,3,0", {0x1c, 0xe1, 0x09, 0x00}},
        {"ffffffff,deadbeef,0,3", {0xde, 0xca, 0x00, 0x09}},
        {"0,0,0,0", {0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        mem_add *ctx = mem_add_malloc(4, 1, c.sums);
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(sums_text(ctx), c.sums);
        std::vector<uint8_t> out(6, 0x77);
        EXPECT_EQ(mem_add_get_crc8(ctx, out.data(), out.size()), 0);
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 4), c.want) << c.sums;
        EXPECT_EQ(out[4], 0x77);  // nothing past len
        std::vector<uint8_t> small(3, 0x55);
        // Four sums need four bytes. With room for three the call fails before writing, so the
        // fill value must survive.
        EXPECT_EQ(mem_add_get_crc8(ctx, small.data(), small.size()), -1);
        EXPECT_EQ(small, std::vector<uint8_t>(3, 0x55));
        mem_add_free(ctx);
    }
}

TEST(MemAdd, FreeIgnoresNull)
{
    EXPECT_EQ(mem_add_free(NULL), 0);
    EXPECT_EQ(mem_add_malloc(0, 1, NULL), nullptr);
    EXPECT_EQ(mem_add_malloc(4, -1, NULL), nullptr);
}

TEST(MemAddDeath, BadIndexOrRecordStops)
{
    mem_add *ctx = mem_add_malloc(2, 2, NULL);
    ASSERT_NE(ctx, nullptr);
    const uint8_t r[2] = {1, 2};
    // os_panic_init runs inside the child, just before the failing call, so this process is not
    // changed. With two slots the valid indexes are 0 and 1.
    EXPECT_EXIT((os_panic_init(), mem_add_buf(ctx, r, 2)), ::testing::ExitedWithCode(254),
                "r_idx >= 0 && r_idx < ctx->r_count");
    EXPECT_EXIT((os_panic_init(), mem_add_buf(ctx, r, -1)), ::testing::ExitedWithCode(254),
                "assert failed");
    EXPECT_EXIT((os_panic_init(), mem_add_buf(ctx, NULL, 0)), ::testing::ExitedWithCode(254),
                "buf != NULL");
    mem_add_free(ctx);
    mem_add *none = mem_add_malloc(2, 0, NULL);
    ASSERT_NE(none, nullptr);
    // A context without a record area has no valid index, so even 0 stops.
    EXPECT_EXIT((os_panic_init(), mem_add_buf(none, r, 0)), ::testing::ExitedWithCode(254),
                "assert failed");
    mem_add_free(none);
}

}  // namespace
