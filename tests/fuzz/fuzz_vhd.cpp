// libFuzzer target over the VHD reader: the input is the image file; every
// image it opens is read in part, within a bound.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "liblog/log2.h"
#include "libpal/os/os_file.h"
#include "libvhd/libvhd.h"

static std::string dir;

static void fuzz_vhd_clean(void)
{
    unlink((dir + "/f.vhd").c_str());
    rmdir(dir.c_str());
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (dir.empty()) {
        log2_set_level(NULL, LOG_L_CRIT);
        char tmpl[] = "/dev/shm/vz_fuzz_vhd_XXXXXX";
        char tmpl2[] = "/tmp/vz_fuzz_vhd_XXXXXX";
        const char *d = mkdtemp(tmpl);
        if (d == nullptr)
            d = mkdtemp(tmpl2);
        if (d == nullptr)
            abort();
        dir = d;
        atexit(fuzz_vhd_clean);
    }
    const std::string path = dir + "/f.vhd";
    os_file *f = os_file_open(path.c_str(), OS_O_RDWR | OS_O_CREAT | OS_O_TRUNC);
    if (f == nullptr)
        abort();
    if (size > 0 && os_file_pwrit(f, data, size, 0) != (ssize_t)size)
        abort();
    os_file_close(f);
    errp_rec err = {};
    vhd_handle *h = vhd_open(path.c_str(), OS_O_RDONLY, &err);
    if (h == nullptr)
        return 0;
    static uint8_t buf[65536];
    uint64_t disk = (uint64_t)vhd_get_size(h);
    // The first and the last 1 MiB: tables, bitmaps and the partial tail.
    for (uint64_t off = 0; off < std::min<uint64_t>(disk, 1 << 20); off += sizeof buf)
        vhd_pread(h, buf, std::min<uint64_t>(sizeof buf, disk - off), off);
    for (uint64_t off = disk > (1 << 20) ? disk - (1 << 20) : disk; off < disk; off += sizeof buf - 7)
        vhd_pread(h, buf, std::min<uint64_t>(sizeof buf - 7, disk - off), off);
    vhd_close(h);
    return 0;
}
