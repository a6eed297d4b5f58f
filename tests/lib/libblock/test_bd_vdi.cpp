// The VDI driver: read-only opens of ".vdi" paths, reads cut at the disk's
// end, and the control codes it answers.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "bd_test_env.h"
#include "libblock/bd_vdi.h"
#include "libpal/os/os_file.h"

namespace {

// The image is made by qemu-img from a known raw file, so the driver's output is compared with
// data that never passed through the driver. The upper-case extension also checks that the probe
// ignores case.
TEST(BdVdi, OpensReadsAndRefuses)
{
    bdt_write_pattern(bdt_path("v.raw"), 1 << 20);
    std::string img = bdt_path("v.VDI");
    ASSERT_EQ(system(("qemu-img convert -f raw -O vdi " + bdt_path("v.raw") + " " + img).c_str()), 0);
    EXPECT_EQ(bdrv_vdi_probe(img.c_str(), OS_O_RDONLY, NULL), 0);
    EXPECT_EQ(bdrv_vdi_probe("http://h/v.vdi", OS_O_RDONLY, NULL), -1);

    errp_rec e = {};
    EXPECT_EQ(bd_open2s(img.c_str(), OS_O_RDWR | BD_O_PROBE, NULL, &e), nullptr);
    // The message carries the open flags in hex, so this text must be updated if the value of
    // OS_O_RDWR or BD_O_PROBE changes.
    EXPECT_STREQ(errp_msg(&e), "oflag=0x8004 Only read-only open files are supported");

    bd_dev *d = bd_open2s(img.c_str(), OS_O_RDONLY | BD_O_PROBE, NULL, &e);
    ASSERT_NE(d, nullptr) << errp_msg(&e);
    bdt_dev_closer c{d};
    EXPECT_EQ(bd_dev_drv_type(d), BD_DRV_VDI);
    EXPECT_EQ(bd_size(d), 1 << 20);
    std::vector<uint8_t> want = bdt_read_file(bdt_path("v.raw"));
    std::vector<uint8_t> got(1 << 20);
    EXPECT_EQ(bd_pread(d, got.data(), (uint32_t)got.size(), 0), 1 << 20);
    EXPECT_TRUE(got == want);
    // The read starts at 1048476, 100 bytes before the end, and returns just those 100. At 1048576
    // it returns 0, which callers take as the end and not as a failure.
    EXPECT_EQ(bd_pread(d, got.data(), 4096, (1 << 20) - 100), 100);
    EXPECT_EQ(bd_pread(d, got.data(), 4096, 1 << 20), 0);
    EXPECT_EQ(bd_pwrite(d, got.data(), 512, 0), -1);
    EXPECT_EQ(bd_last_errno(d), VERR_NOT_SUPPORTED);
    bd_dev_info info;
    ASSERT_EQ(bd_info(d, &info), 0);
    EXPECT_STREQ(info.drv_type, "vdi");
    EXPECT_EQ(info.size_type, (uint32_t)BLOCK_SIZE_FIXED);
    EXPECT_EQ(bd_sync(d), -1);
    EXPECT_EQ(bd_last_errno(d), VERR_NOT_SUPPORTED);
}

}  // namespace
