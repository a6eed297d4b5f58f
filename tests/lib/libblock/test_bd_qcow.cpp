// The qcow driver: it takes qcow paths before the image-library driver,
// opens them read-only, cuts reads at the disk's end, and hands a damaged
// image's read error to the caller.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "bd_test_env.h"
#include "libblock/bd_qcow.h"
#include "libpal/memory/mem_field.h"
#include "libpal/os/os_file.h"

namespace {

// The disk is 1 MiB plus 1536 bytes, so with the 64 KiB clusters qemu-img uses by default it ends
// inside a cluster, and the last reads test the cut at the disk's true end.
TEST(BdQcow, OpensReadsAndRefuses)
{
    bdt_write_pattern(bdt_path("q.raw"), (1 << 20) + 1536);
    std::string img = bdt_path("q.QCOW2");
    ASSERT_EQ(system(("qemu-img convert -f raw -O qcow2 " + bdt_path("q.raw") + " " + img).c_str()), 0);
    // The probe returns 0 to take a path and -1 to leave it. The "/a/b" paths need not exist, so
    // the name decides: the extension must come last, its case does not matter, and a URL is left
    // alone even when it ends in ".qcow2".
    EXPECT_EQ(bdrv_qcow_probe(img.c_str(), OS_O_RDONLY, NULL), 0);
    EXPECT_EQ(bdrv_qcow_probe("/a/b.qcow", OS_O_RDONLY, NULL), 0);
    EXPECT_EQ(bdrv_qcow_probe("/a/b.qcow3", OS_O_RDONLY, NULL), 0);
    EXPECT_EQ(bdrv_qcow_probe("/a/b.qcow2.raw", OS_O_RDONLY, NULL), -1);
    EXPECT_EQ(bdrv_qcow_probe("http://h/v.qcow2", OS_O_RDONLY, NULL), -1);

    errp_rec e = {};
    EXPECT_EQ(bd_open2s(img.c_str(), OS_O_RDWR | BD_O_PROBE, NULL, &e), nullptr);
    EXPECT_STREQ(errp_msg(&e), "Only read-only operations are supported");

    bd_dev *d = bd_open2s(img.c_str(), OS_O_RDONLY | BD_O_PROBE, NULL, &e);
    ASSERT_NE(d, nullptr) << errp_msg(&e);
    bdt_dev_closer c{d};
    EXPECT_EQ(bd_dev_drv_type(d), BD_DRV_QCOW);
    const int64_t size = (1 << 20) + 1536;
    EXPECT_EQ(bd_size(d), size);
    std::vector<uint8_t> want = bdt_read_file(bdt_path("q.raw"));
    std::vector<uint8_t> got((size_t)size);
    EXPECT_EQ(bd_pread(d, got.data(), (uint32_t)got.size(), 0), size);
    EXPECT_TRUE(got == want);
    // Only 100 bytes remain at size - 100, so a 4096-byte request returns 100. A read that starts
    // at the end itself returns 0, not an error.
    EXPECT_EQ(bd_pread(d, got.data(), 4096, size - 100), 100);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 100, want.end() - 100));
    EXPECT_EQ(bd_pread(d, got.data(), 4096, size), 0);
    EXPECT_EQ(bd_pwrite(d, got.data(), 512, 0), -1);
    EXPECT_EQ(bd_last_errno(d), VERR_NOT_SUPPORTED);
    bd_dev_info info;
    ASSERT_EQ(bd_info(d, &info), 0);
    EXPECT_STREQ(info.drv_type, "qcow");
    EXPECT_EQ(info.size_type, (uint32_t)BLOCK_SIZE_FIXED);
    EXPECT_EQ(bd_sync(d), -1);
    EXPECT_EQ(bd_last_errno(d), VERR_NOT_SUPPORTED);
}

TEST(BdQcow, DamagedImageFailsTheRead)
{
    bdt_write_pattern(bdt_path("d.raw"), 1 << 20);
    std::string img = bdt_path("d.qcow2");
    ASSERT_EQ(system(("qemu-img convert -f raw -O qcow2 " + bdt_path("d.raw") + " " + img).c_str()), 0);
    // The first L2 entry names the file's last byte.
    std::vector<uint8_t> f = bdt_read_file(img);
    // Offset 40 of the header holds the L1 table's offset, and the first entry there leads to the
    // first L2 table. The mask drops the entry's flag bits and leaves only that offset.
    uint64_t l2 = mem_get_u64(MEM_BE, f.data(), (int32_t)mem_get_u64(MEM_BE, f.data(), 40)) & 0x00fffffffffffe00ull;
    mem_set_u64(MEM_BE, f.data(), (int32_t)l2, (1ull << 63) | (f.size() - 1));
    // The temporary stream is destroyed at the end of this statement, which puts the damaged image
    // on disk before the open below.
    std::ofstream(img, std::ios::binary | std::ios::trunc).write((const char *)f.data(), (std::streamsize)f.size());

    errp_rec e = {};
    bd_dev *d = bd_open2s(img.c_str(), OS_O_RDONLY | BD_O_PROBE, NULL, &e);
    ASSERT_NE(d, nullptr) << errp_msg(&e);
    bdt_dev_closer c{d};
    std::vector<uint8_t> got(65536);
    // Only the first cluster's entry was changed, so the second 64 KiB still reads in full, and
    // the open succeeds because the damage shows only when that entry is used.
    EXPECT_EQ(bd_pread(d, got.data(), (uint32_t)got.size(), 65536), 65536);
    EXPECT_EQ(bd_pread(d, got.data(), (uint32_t)got.size(), 0), -1);
    // Damage of the image is a media error: a copy fills it and goes on.
    EXPECT_EQ(bd_last_errno(d), VERR_DEV_IO_ERROR);
    EXPECT_NE(std::string(bd_last_error(d)).find("reserved bits"), std::string::npos) << bd_last_error(d);

    e = {};
    EXPECT_EQ(bd_open2s(bdt_path("none.qcow2").c_str(), OS_O_RDONLY | BD_O_PROBE, NULL, &e), nullptr);
    EXPECT_EQ(e.code, VERR_FILE_NOT_FOUND);
}

}  // namespace
