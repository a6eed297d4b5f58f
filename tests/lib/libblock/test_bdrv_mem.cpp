/*
 * These tests cover two devices sized from memory: umem_disk, which stores what is written, and
 * kmem_disk, which has a size but no data. They open them by URL and use the bd_* calls, while the
 * clamp and probe functions are called directly. The size option is read as a percentage or as
 * bytes, and it is checked against the memory available when the device is opened. Refused sizes
 * must give particular codes and messages.
 */
#include "libblock/bdrv_mem.h"

#include <gtest/gtest.h>
#include <string.h>

#include <regex>
#include <string>
#include <vector>

#include "bd_test_env.h"
#include "libblock/bdrv_kmem.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_meminfo.h"

namespace {

// Read-write by default; the kmem tests pass OS_O_RDONLY. Null is returned after a non-fatal
// failure, so callers still have to check.
bd_dev *open_ok(const std::string &path, uint32_t flags = OS_O_RDWR)
{
    errp_rec e = {};
    bd_dev *d = bd_opens(path.c_str(), flags, &e);
    EXPECT_NE(d, nullptr) << path << ": " << errp_msg(&e);
    return d;
}

// The message is compared whole, so a change of wording in the driver breaks these tests. If the
// open succeeds by mistake, the device is closed here so it does not leak.
void expect_open_fails(const std::string &url, int code, const char *msg)
{
    errp_rec e = {};
    bd_dev *d = bd_opens(url.c_str(), OS_O_RDWR, &e);
    EXPECT_EQ(d, nullptr) << url;
    if (d)
        bd_close(d);
    EXPECT_EQ(e.code, code) << url;
    EXPECT_STREQ(errp_msg(&e), msg) << url;
}

}  // namespace

// The clamp gives the number of bytes of a request that lie inside the device, and 0 for a
// negative offset or one at or past the end. For 900, 4096 and size 1000 that is 100. The large
// cases need 64-bit sums: 2 + 0xffffffff would wrap to 1 in 32 bits, while the right answer for a
// 4 GiB device is 0xfffffffe.
TEST(BdrvMem, Clamp)
{
    struct {
        int64_t off;
        uint32_t len;
        int64_t size;
        uint32_t want;
    } cases[] = {
        {0, 100, 1000, 100},  {900, 4096, 1000, 100}, {1000, 1, 1000, 0},
        {5000, 1, 1000, 0},   {-1, 10, 1000, 0},      {0, 0xffffffffu, 0x100000000LL, 0xffffffffu},
        {1, 0xffffffffu, 0x100000000LL, 0xffffffffu}, {2, 0xffffffffu, 0x100000000LL, 0xfffffffeu},
    };
    for (auto &c : cases)
        EXPECT_EQ(bdrv_mem_clamp(c.off, c.len, c.size), c.want) << c.off << " " << c.len;
}

TEST(BdrvMem, ReadWriteAndEnd)
{
    bdt_dev_closer d{open_ok("dev://umem_disk?size=1M")};
    ASSERT_NE(d.d, nullptr);
    EXPECT_EQ(bd_dev_drv_type(d.d), BD_DRV_MEM);
    EXPECT_EQ(bd_size(d.d), 1048576);
    std::vector<uint8_t> buf(4096, 0x55);
    // Only 1000 bytes are left before the end, so the count is short. The buffer was filled with
    // 0x55, so the zeros found below must have been copied in.
    EXPECT_EQ(bd_pread(d.d, buf.data(), 4096, 1048576 - 1000), 1000);
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(buf[i], 0) << "never written reads as zero";
    EXPECT_EQ(bd_pread(d.d, buf.data(), 4096, 1048576), 0);

    std::vector<uint8_t> w(3000);
    for (size_t i = 0; i < w.size(); i++)
        w[i] = (uint8_t)(i * 13);
    ASSERT_EQ(bd_pwrite(d.d, w.data(), 3000, 70000), 3000);
    std::vector<uint8_t> r(3000);
    ASSERT_EQ(bd_pread(d.d, r.data(), 3000, 70000), 3000);
    EXPECT_EQ(r, w);
    // A write across the end is cut at the end; one at the end moves nothing.
    EXPECT_EQ(bd_pwrite(d.d, w.data(), 3000, 1048576 - 100), 100);
    // Writing at the very end is not an error: the result is 0, the same as for a read there.
    EXPECT_EQ(bd_pwrite(d.d, w.data(), 3000, 1048576), 0);
    ASSERT_EQ(bd_pread(d.d, r.data(), 100, 1048576 - 100), 100);
    EXPECT_EQ(memcmp(r.data(), w.data(), 100), 0);
}

// A plain number below 100 is a percentage of the available memory and 100 or more is a byte
// count, so size=50 means half the memory and size=100 means 100 bytes. Suffixes such as M scale
// the number.
TEST(BdrvMem, Sizes)
{
    {
        bdt_dev_closer d{open_ok("dev://umem_disk?size=100")};
        ASSERT_NE(d.d, nullptr);
        EXPECT_EQ(bd_size(d.d), 100);  // 100 and above are bytes
        std::vector<uint8_t> buf(4096);
        EXPECT_EQ(bd_pread(d.d, buf.data(), 4096, 0), 100);
    }
    {
        uint64_t avail = os_mem_available();
        ASSERT_GT(avail, 0u);
        bdt_dev_closer d{open_ok("dev://umem_disk?size=50")};
        ASSERT_NE(d.d, nullptr);
        double half = (double)avail / 2;
        EXPECT_NEAR((double)bd_size(d.d), half, half * 0.2);  // memory moves a little
    }
    {
        bdt_dev_closer d{open_ok("dev://umem_disk?size=4M&sector_size=4096&sector_off=1")};
        // sector_off counts in sectors of the size given, not of 512 bytes: 4194304 - 1 * 4096 =
        // 4190208.
        ASSERT_NE(d.d, nullptr);
        EXPECT_EQ(d.d->sector_size, 4096);
        EXPECT_EQ(bd_size(d.d), 4 * 1048576 - 4096);
    }
    expect_open_fails("dev://umem_disk", VERR_GENERAL_FAILURE, "failed to get mem disk size");
    expect_open_fails("dev://umem_disk?size=0", VERR_GENERAL_FAILURE, "failed to get mem disk size");
    // more than the memory there is: refused with both numbers, as kmem is
    for (const char *big : {"1P", "100T"}) {
        SCOPED_TRACE(big);
        errp_rec e{};
        bd_dev *d = bd_opens((std::string("dev://umem_disk?size=") + big).c_str(), OS_O_RDWR, &e);
        EXPECT_EQ(d, nullptr);
        EXPECT_EQ(e.code, VERR_NO_MEMORY);
        // Both numbers depend on the machine, so only the shape of the message is checked.
        std::regex want("mem disk size=[0-9]+ is more than the memory available \\([0-9]+\\)");
        EXPECT_TRUE(std::regex_search(errp_msg(&e), want)) << errp_msg(&e);
        if (d)
            bd_close(d);
    }
}

TEST(BdrvMem, ControlCodes)
{
    bdt_dev_closer d{open_ok("dev://umem_disk?size=64k")};
    ASSERT_NE(d.d, nullptr);
    bd_dev_info info;
    ASSERT_EQ(bd_info(d.d, &info), 0);
    EXPECT_EQ(info.kind, (uint32_t)BD_KIND_FIXED);
    EXPECT_EQ(info.size_type, (uint32_t)BLOCK_SIZE_FIXED);
    EXPECT_STREQ(info.drv_type, "mem");
    EXPECT_STREQ(info.dev_text, "");
    EXPECT_EQ(info.size, 65536u);
    uint32_t v = 7;
    EXPECT_EQ(bd_ioctl(d.d, BLOCK_GET_PACK_TYPE, &v, sizeof v), 0);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(bd_is_file(d.d), 0);
    // A memory disk has nothing to sync and cannot be resized. These codes must fail in the same
    // way as the unknown code 99, not quietly succeed.
    for (int cmd : {BLOCK_SYNC, BLOCK_SET_SIZE, BLOCK_SET_END, 99}) {
        int64_t arg = 0;
        EXPECT_EQ(bd_ioctl(d.d, cmd, &arg, sizeof arg), -1) << cmd;
        EXPECT_EQ(bd_last_errno(d.d), VERR_NOT_SUPPORTED) << cmd;
    }
    // The layer keeps the position for drivers that have none.
    ASSERT_EQ(bd_seek(d.d, 1000), 0);
    EXPECT_EQ(bd_tell(d.d), 1000);
    uint8_t b[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // The sequential write goes to position 1000 and moves it on to 1010; the positional read
    // below confirms where the bytes landed.
    ASSERT_EQ(bd_write(d.d, b, 10), 10);
    EXPECT_EQ(bd_tell(d.d), 1010);
    uint8_t r[10] = {};
    ASSERT_EQ(bd_pread(d.d, r, 10, 1000), 10);
    EXPECT_EQ(memcmp(r, b, 10), 0);
}

// kmem_disk accepts just one kind of read here, 512 bytes at offset 0, and reports success without
// filling the buffer. Another offset, another length or a write fails.
TEST(BdrvKmem, SizeOnly)
{
    bdt_dev_closer d{open_ok("dev://kmem_disk?size=1M", OS_O_RDONLY)};
    ASSERT_NE(d.d, nullptr);
    EXPECT_EQ(bd_dev_drv_type(d.d), BD_DRV_KMEM);
    EXPECT_EQ(bd_size(d.d), 1048576);
    std::vector<uint8_t> buf(1024, 0xAB);
    EXPECT_EQ(bd_pread(d.d, buf.data(), 512, 0), 512);
    EXPECT_EQ(buf[0], 0xAB);  // no data: the buffer is left alone
    EXPECT_EQ(bd_pread(d.d, buf.data(), 512, 512), -1);
    EXPECT_EQ(bd_pread(d.d, buf.data(), 1024, 0), -1);
    EXPECT_EQ(bd_pwrite(d.d, buf.data(), 512, 0), -1);
    bd_dev_info info;
    ASSERT_EQ(bd_info(d.d, &info), 0);
    EXPECT_STREQ(info.drv_type, "kmem");
    EXPECT_EQ(info.size_type, (uint32_t)BLOCK_SIZE_FIXED);
    EXPECT_EQ(bd_ioctl(d.d, BLOCK_SYNC, nullptr, 0), -1);
    EXPECT_EQ(bd_last_errno(d.d), VERR_NOT_SUPPORTED);
}

TEST(BdrvKmem, Sizes)
{
    uint64_t avail = os_mem_available();
    ASSERT_GT(avail, 0u);
    {
        bdt_dev_closer d{open_ok("dev://kmem_disk?size=10", OS_O_RDONLY)};
        ASSERT_NE(d.d, nullptr);
        // size=10 is a percentage, as for umem_disk. The tolerance is 2% of the available memory,
        // because that amount changes between the two readings.
        EXPECT_NEAR((double)bd_size(d.d), (double)avail / 10, (double)avail * 0.02);
    }
    expect_open_fails("dev://kmem_disk", VERR_GENERAL_FAILURE, "failed to get mem disk size");
    // Four times the available memory, given as plain bytes. Unlike umem_disk, this driver answers
    // with a fixed message without numbers.
    expect_open_fails("dev://kmem_disk?size=" + std::to_string(avail * 4), VERR_NO_MEMORY,
                      "Memory allocation failed.");
}

TEST(BdrvMem, ProbeTakesOnlyItsOwnHost)
{
    struct {
        const char *url;
        int mem, kmem;
    } cases[] = {
        {"dev://umem_disk?size=1M", 0, -1},
        {"dev://UMEM_Disk?size=1M", 0, -1},
        {"dev://kmem_disk?size=1M", -1, 0},
        {"dev://KMEM_DISK", -1, 0},
        {"dev://umem_disk2?size=1M", -1, -1},
        {"file://umem_disk?size=1M", -1, -1},
        {"/tmp/umem_disk", -1, -1},
        {"", -1, -1},
    };
    for (auto &c : cases) {
        EXPECT_EQ(bdrv_mem_probe(c.url, 0, NULL), c.mem) << c.url;
        EXPECT_EQ(bdrv_kmem_probe(c.url, 0, NULL), c.kmem) << c.url;
    }
    // A null URL is declined like any foreign one.
    EXPECT_EQ(bdrv_mem_probe(NULL, 0, NULL), -1);
    EXPECT_EQ(bdrv_kmem_probe(NULL, 0, NULL), -1);
}
