// The VHD driver: which ".vhd" paths it takes (differencing images with a
// sound head go to libvhdi, one with a block size VHD does not allow is
// refused before libvhdi sees it), read-only opens, reads cut at the disk's
// end, and the control codes it answers.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "bd_test_env.h"
#include "libblock/bd_vhd.h"
#include "libpal/memory/mem_field.h"
#include "libpal/os/os_file.h"
#include "libvhd/libvhd.h"

namespace {

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The dynamic image at from, its disk type and block size changed in both
// footers and the header, the checksums made right.
void retype(const std::string &from, const std::string &to, uint32_t type, uint32_t block_size)
{
    std::string img = slurp(from);
    auto *b = reinterpret_cast<uint8_t *>(&img[0]);
    for (size_t at : {(size_t)0, img.size() - VHD_FOOTER_SIZE}) {
        mem_set_u32(MEM_BE, b + at, 60, type);
        mem_set_u32(MEM_BE, b + at, 64, vhd_checksum(b + at, VHD_FOOTER_SIZE, 64));
    }
    mem_set_u32(MEM_BE, b + 512, 32, block_size);
    mem_set_u32(MEM_BE, b + 512, 36, vhd_checksum(b + 512, VHD_DYN_HEAD_SIZE, 36));
    std::ofstream(to, std::ios::binary | std::ios::trunc) << img;
}

TEST(BdVhd, OpensReadsAndRefuses)
{
    bdt_write_pattern(bdt_path("h.raw"), (3 << 20) + 512);
    std::string img = bdt_path("h.VHD");
    ASSERT_EQ(system(("qemu-img convert -f raw -O vpc -o subformat=dynamic,force_size=on " + bdt_path("h.raw") +
                      " " + img)
                         .c_str()),
              0);
    EXPECT_EQ(bdrv_vhd_probe(img.c_str(), OS_O_RDONLY, NULL), 0);
    EXPECT_EQ(bdrv_vhd_probe("http://h/v.vhd", OS_O_RDONLY, NULL), -1);
    EXPECT_EQ(bdrv_vhd_probe(bdt_path("h.vhdx").c_str(), OS_O_RDONLY, NULL), -1);

    errp_rec e = {};
    EXPECT_EQ(bd_open2s(img.c_str(), OS_O_RDWR | BD_O_PROBE, NULL, &e), nullptr);
    EXPECT_STREQ(errp_msg(&e), "Only read-only operations are supported");

    bd_dev *d = bd_open2s(img.c_str(), OS_O_RDONLY | BD_O_PROBE, NULL, &e);
    ASSERT_NE(d, nullptr) << errp_msg(&e);
    bdt_dev_closer c{d};
    EXPECT_EQ(bd_dev_drv_type(d), BD_DRV_VHD);
    const int64_t size = (3 << 20) + 512;
    EXPECT_EQ(bd_size(d), size);
    std::vector<uint8_t> want = bdt_read_file(bdt_path("h.raw"));
    std::vector<uint8_t> got((size_t)size);
    EXPECT_EQ(bd_pread(d, got.data(), (uint32_t)got.size(), 0), size);
    EXPECT_TRUE(got == want);
    EXPECT_EQ(bd_pread(d, got.data(), 4096, size - 100), 100);
    EXPECT_EQ(bd_pread(d, got.data(), 4096, size), 0);
    EXPECT_EQ(bd_pwrite(d, got.data(), 512, 0), -1);
    EXPECT_EQ(bd_last_errno(d), VERR_NOT_SUPPORTED);
    bd_dev_info info;
    ASSERT_EQ(bd_info(d, &info), 0);
    EXPECT_STREQ(info.drv_type, "vhd");
    EXPECT_EQ(info.size_type, (uint32_t)BLOCK_SIZE_FIXED);

    EXPECT_EQ(bd_open2s(bdt_path("none.vhd").c_str(), OS_O_RDONLY | BD_O_PROBE, NULL, &e), nullptr);
    EXPECT_EQ(e.code, VERR_FILE_NOT_FOUND);
    EXPECT_NE(std::string(errp_msg(&e)).find("No such file or directory"), std::string::npos) << errp_msg(&e);
}

// A differencing image is libvhdi's to read, once its dynamic header has
// passed our checks: block sizes of 512 MiB to 2 GiB would have it build a
// sector bitmap of gigabytes.
TEST(BdVhd, DifferencingImagesCheckedBeforeLibvhdi)
{
    bdt_write_pattern(bdt_path("p.raw"), 1 << 20);
    std::string dyn = bdt_path("p.vhd");
    ASSERT_EQ(system(("qemu-img convert -f raw -O vpc -o subformat=dynamic " + bdt_path("p.raw") + " " + dyn).c_str()),
              0);
    retype(dyn, bdt_path("diff.vhd"), VHD_TYPE_DIFF, 1u << 21);
    bd_drv *drv = bd_drv_probe(bdt_path("diff.vhd").c_str(), OS_O_RDONLY);
    EXPECT_EQ(drv ? drv->type : 0, BD_DRV_SMIF);
    struct Case {
        uint32_t type, block_size;
    };
    for (Case c : {Case{VHD_TYPE_DIFF, 0x20000000u}, Case{VHD_TYPE_DIFF, 0x80000000u}, Case{VHD_TYPE_DIFF, 3 * 512},
                   Case{VHD_TYPE_DYNAMIC, 0x40000000u}}) {
        SCOPED_TRACE(c.block_size);
        retype(dyn, bdt_path("bad.vhd"), c.type, c.block_size);
        drv = bd_drv_probe(bdt_path("bad.vhd").c_str(), OS_O_RDONLY);
        EXPECT_EQ(drv ? drv->type : 0, BD_DRV_VHD);
        errp_rec e = {};
        EXPECT_EQ(bd_open2s(bdt_path("bad.vhd").c_str(), OS_O_RDONLY | BD_O_PROBE, NULL, &e), nullptr);
        EXPECT_EQ(e.code, VERR_INVALID_FILE_HEAD);
        EXPECT_NE(std::string(errp_msg(&e)).find("block size"), std::string::npos) << errp_msg(&e);
    }
}

}  // namespace
