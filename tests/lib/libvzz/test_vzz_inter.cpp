/*
 * Builds images with the vzt_image writer and checks what the library makes of their position
 * tables. Records come first, then perhaps a table or side file, then done() for the head, and the
 * result is written out and opened with vzz_open. The tests look into the open vzz_file, or close
 * it and read the bytes of the file again. The records alone are enough to read the data, so a
 * damaged or unnamed table must not cost any of it.
 */
#include "libvzz/vzz_inter.h"

#include <gtest/gtest.h>

#include "vzz_test_util.h"

namespace {

using VzzTables = VzzDir;

// Nine blocks of 1 KiB, a position every 2 KiB.
vzt_image nine_blocks(const bytes &d)
{
    // The number of blocks follows from d; one test passes only eight. The head is not finished
    // here: the caller may add a table and then needs done() to fill in the length and the table's
    // position.
    vzt_image im;
    im.block_len = 1024;
    im.off_blksize = 2048;
    im.head();
    im.blocks(d);
    return im;
}

}  // namespace

TEST_F(VzzTables, TrailingTableChecks)
{
    const bytes d = vzt_data(9 * 1024, 1);
    vzt_image im = nine_blocks(d);
    // Taken before table() appends, so this is where the table starts. It holds the positions of
    // records 2, 4, 6 and 8: 32 bytes between two words of 0x80000000 + 32.
    const uint64_t at = im.file.size();
    im.table(im.positions());
    const bytes good = im.done();
    struct Case {
        const char *what;
        int32_t word_at;  // offset from the table start, -1 none
        uint32_t word;
        size_t extra;  // bytes added after the table
        int result;
    } cases[] = {
        {"valid", -1, 0, 0, 0},
        {"words differ", 0, 0x80000000u + 40, 0, -2},
        {"no end bit", 0, 32, 0, -2},
        {"length 0", 0, 0x80000000u, 0, -2},
        {"length 4", 0, 0x80000004u, 0, -2},
        {"too long", 0, 0x80000000u + 0x6400008u, 0, -2},
        {"not at the end", -1, 0, 8, -2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        bytes f = good;
        if (c.word_at >= 0) {
            mem_set_u32(MEM_LE, f.data(), (int32_t)at + c.word_at, c.word);
            // With the closing word changed too, the value itself is the reason for refusal and
            // not a mismatch. This has to come before the resize, while the last four bytes still
            // belong to the table.
            if (c.word != 0x80000000u + 40)  // both words alike
                mem_set_u32(MEM_LE, f.data(), (int32_t)f.size() - 4, c.word);
        }
        f.resize(f.size() + c.extra);
        vzt_write(p("t.vzz"), f);
        errp_rec e = {};
        vzz_file *v = vzz_open(p("t.vzz").c_str(), OS_O_RDONLY, &e);
        ASSERT_NE(v, nullptr) << "a table is only a short cut: " << errp_msg(&e);
        vzt_closer cl{v};
        uint32_t tlen = 0;
        EXPECT_EQ(c.result, vzz_table_check(v, at, (uint64_t)f.size(), &tlen));
        EXPECT_EQ(c.result == 0 ? 32u : 0u, tlen);
        EXPECT_EQ(c.result == 0 ? 32u : 0u, v->table_len);
        bytes all(d.size());
        EXPECT_EQ((int)d.size(), vzz_pread(v, 0, all.data(), (uint32_t)all.size())) << errp_msg(&e);
        EXPECT_EQ(d, all);
        EXPECT_EQ(c.result == 0 ? 0 : -2, vzz_off_cache_verify(v));
    }
}

TEST_F(VzzTables, CompareWithKnownPositions)
{
    const bytes d = vzt_data(9 * 1024, 2);
    vzt_image im = nine_blocks(d);
    auto pos = im.positions();
    // Entry 0 is not in the table, so pos[1] belongs to cache entry 2, data offset 4096. The
    // length words stay valid, and the table still counts as present below.
    pos[1] += 4;
    im.table(pos);
    vzt_write(p("t.vzz"), im.done());
    errp_rec e = {};
    vzz_file *v = vzz_open(p("t.vzz").c_str(), OS_O_RDONLY, &e);
    ASSERT_NE(v, nullptr);
    vzt_closer cl{v};
    EXPECT_EQ(1, vzz_has_off_cache(v));
    EXPECT_EQ(5, v->cache.filled) << "the positions before the wrong one, and the rest from the records";
    EXPECT_EQ(-2, vzz_off_cache_verify(v)) << "the table's entry 1 is not where its record is";
    EXPECT_EQ(1024, vzz_off_cache_test(v)) << "the last block read";
}

// Read in order without table or side file: the records give every
// position, one per stride.
TEST_F(VzzTables, PositionsLearnedFromTheRecords)
{
    const bytes d = vzt_data(9 * 1024, 3);
    vzt_image im = nine_blocks(d);
    vzt_write(p("t.vzz"), im.done());
    errp_rec e = {};
    vzz_file *v = vzz_open(p("t.vzz").c_str(), OS_O_RDONLY, &e);
    ASSERT_NE(v, nullptr);
    vzt_closer cl{v};
    auto pos = im.positions();
    ASSERT_EQ(5, v->cache.count);
    // The test has read nothing since the open, so vzz_open itself filled the cache: 9216 / 2048 =
    // 4 whole strides, plus entry 0.
    ASSERT_EQ(5, v->cache.filled);
    for (size_t j = 0; j < pos.size(); j++)
        EXPECT_EQ(pos[j], v->cache.entries[j + 1].foff);
    off_cache_entry near;
    // 7173 lies between entry 3 at 6144 and entry 4 at 8192; the lower one is wanted, and its
    // position is pos[2].
    vzz_nearest(v, 7 * 1024 + 5, &near);
    EXPECT_EQ(6u * 1024, near.off);
    EXPECT_EQ(pos[2], near.foff);
}

TEST_F(VzzTables, EndOfCopyWithoutPositions)
{
    const bytes d = vzt_data(3 * 1024, 4);
    // The default off_blksize of 128 MiB is far beyond 3 KiB of data, so no position falls due and
    // the side file is just its 16 guid bytes.
    vzt_image im;
    im.block_len = 1024;
    im.head();
    im.blocks(d);
    vzt_write(p("e.vzz"), im.done());
    vzt_write(p("e.vzz_off"), im.side({}));
    errp_rec e = {};
    vzz_file *v = vzz_open(p("e.vzz").c_str(), OS_O_RDWR, &e);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(0, vzz_woff_cache_write_to_file(v));
    vzz_close(v);
    EXPECT_FALSE(vzt_exists(p("e.vzz_off")));
    EXPECT_EQ(im.done(), vzt_read(p("e.vzz"))) << "no table, off_cache 0";
}

// A kill between writing the table and naming it in the head: the records
// end in a valid table the head does not know. It reads, and an append
// drops it like any other.
TEST_F(VzzTables, TableTheHeadDoesNotName)
{
    const bytes d = vzt_data(9 * 1024 + 10, 5);
    vzt_image im = nine_blocks(bytes(d.begin(), d.begin() + 8 * 1024));
    const uint64_t end = im.file.size();
    im.table(im.positions());
    // table() has set off_cache, so it is cleared after that call and before done() copies it into
    // the head.
    im.off_cache = 0;
    vzt_write(p("k.vzz"), im.done());
    errp_rec e = {};
    EXPECT_TRUE(bytes(d.begin(), d.begin() + 8 * 1024) == vzt_read_all(p("k.vzz"), 1000, &e));
    vzz_file *v = vzz_open(p("k.vzz").c_str(), OS_O_RDWR, &e);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(end, v->write_pos);
    ASSERT_EQ(1024, vzz_pwrite(v, -1, d.data() + 8 * 1024, 1024));
    ASSERT_EQ(10, vzz_pwrite(v, -1, d.data() + 9 * 1024, 10));
    ASSERT_EQ(0, vzz_woff_cache_write_to_file(v));
    vzz_close(v);
    EXPECT_TRUE(d == vzt_read_all(p("k.vzz"), 1000, &e));
    bytes img = vzt_read(p("k.vzz"));
    // Byte 40 of the head says where the new table starts. Its two 4-byte words and four
    // positions, for offsets 2048, 4096, 6144 and 8192, must reach exactly to the end of the file.
    EXPECT_EQ(img.size(), mem_get_u64(MEM_LE, img.data(), 40) + 8 + 8 * 4);
}

TEST_F(VzzTables, DropTheTable)
{
    const bytes d = vzt_data(9 * 1024, 6);
    vzt_image im = nine_blocks(d);
    const uint64_t end = im.file.size();
    im.table(im.positions());
    vzt_write(p("x.vzz"), im.done());
    errp_rec e = {};
    vzz_file *v = vzz_open(p("x.vzz").c_str(), OS_O_RDONLY, &e);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(-1, vzz_off_cache_fix_del(v)) << "not on a read-only open";
    vzz_close(v);
    v = vzz_open(p("x.vzz").c_str(), OS_O_RDWR, &e);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(0, vzz_off_cache_fix_del(v));
    vzz_close(v);
    bytes img = vzt_read(p("x.vzz"));
    EXPECT_EQ(end, img.size());
    EXPECT_EQ(0u, mem_get_u64(MEM_LE, img.data(), 40));
    EXPECT_TRUE(d == vzt_read_all(p("x.vzz"), 1000, &e));
}
