/*
 * Turns the file-system number that statfs reports into a static name. The table is built and
 * sorted while compiling, so it costs nothing at start-up and, being constant, can be read from
 * several threads without a lock. A lookup first narrows the 64-bit number to 32 bits, then
 * searches the sorted table; a number that fails either step is logged and gets the fallback name.
 */
#include "libpal/os/posix/os_fs_type.h"

#include <algorithm>
#include <array>
#include <utility>

#include "liblog/log2.h"

namespace {

struct fs_name {
    uint32_t type;
    const char *name;
};

// Sorted by number at compile time so a lookup can binary-search.
constexpr auto fs_table = [] {
    // The size must equal the number of rows. Too few rows would leave zeroed entries with a null
    // name, which sort to the front and would be returned for type 0.
    std::array<fs_name, 74> t{{
        {0x2F, "QNX4"}, {0x187, "AUTOFS"}, {0x137F, "MINIX"}, {0x138F, "MINIX"},
        {0x1CD1, "DEVPTS"}, {0x2468, "MINIX2"}, {0x2478, "MINIX2"}, {0x3434, "NILFS"},
        {0x4D44, "MSDOS"}, {0x4D5A, "MINIX3"}, {0x517B, "SMB"}, {0x564C, "NCP"},
        {0x6969, "NFS"}, {0x72B6, "JFFS2"}, {0x9660, "ISOFS"}, {0x9FA0, "PROC"},
        {0x9FA1, "OPENPROM"}, {0x9FA2, "USBDEVICE"}, {0xADF5, "ADFS"}, {0xADFF, "AFFS"},
        {0xEF53, "EXT4"}, {0xF15F, "ECRYPTFS"}, {0x27E0EB, "CGROUP"}, {0x414A53, "EFS"},
        {0xC0FFEE, "HOSTFS"}, {0x1021994, "TMPFS"}, {0x1021997, "V9FS"}, {0x7655821, "RDTGROUP"},
        {0x9041934, "ANON"}, {0xBAD1DEA, "FUTEXFS"}, {0x11307854, "MTD"}, {0x13661366, "BALLOON"},
        {0x15013346, "UDF"}, {0x2011BAB0, "exfat"}, {0x28CD3D45, "CRAMFS"}, {0x2FC12FC1, "ZFS"},
        {0x42494E4D, "BINFMTFS"}, {0x43415D53, "SMACK"}, {0x453DCD28, "CRAMFS"},
        {0x50495045, "PIPEFS"}, {0x52654973, "REISERFS"}, {0x5346414F, "AFS"},
        {0x5346544E, "ntfs"}, {0x534F434B, "SOCKFS"}, {0x564F4654, "vfat"}, {0x57AC6E9D, "STACK"},
        {0x58295829, "ZSMALLOC"}, {0x5A3C69F0, "AAFS"}, {0x6165676C, "PSTOREFS"},
        {0x62646576, "BDEVFS"}, {0x62656572, "SYSFS"}, {0x63677270, "CGROUP2"},
        {0x64626720, "DEBUGFS"}, {0x64646178, "DAXFS"}, {0x65735546, "VMHGFS-FUSE"},
        {0x68191122, "QNX6"}, {0x6B414653, "AFS"}, {0x6E736673, "NSFS"},
        {0x73636673, "SECURITYFS"}, {0x73717368, "SQUASHFS"}, {0x73727279, "BTRFS"},
        {0x73757245, "CODA"}, {0x7461636F, "OCFS2"}, {0x74726163, "TRACEFS"},
        {0x794C7630, "OVERLAYFS"}, {0x858458F6, "RAMFS"}, {0x9123683E, "BTRFS"},
        {0x958458F6, "HUGETLBFS"}, {0xABBA1974, "XENFS"}, {0xCAFE4A11, "BPF"},
        {0xDE5E81E4, "EFIVARFS"}, {0xF2F52010, "F2FS"}, {0xF97CFF8C, "SELINUX"},
        {0xF995E849, "HPFS"},
    }};
    std::sort(t.begin(), t.end(), [](const fs_name &a, const fs_name &b) { return a.type < b.type; });
    return t;
}();

}  // namespace

const char *os_fs_type(uint64_t type) {
    // statfs reports f_type sign-extended on some ABIs: compare the low 32 bits
    // only when the high half is a plain sign extension.
    uint64_t hi = type >> 32;
    // 0xFFFFFFFF9123683E passes and is looked up as 0x9123683E, BTRFS. 0xFFFFFFFF00006969 does
    // not: bit 31 is clear, so the high half is no sign extension.
    if (hi == 0 || (hi == 0xFFFFFFFFu && (type & 0x80000000u))) {
        uint32_t t32 = static_cast<uint32_t>(type);
        auto it = std::lower_bound(fs_table.begin(), fs_table.end(), t32,
                                   [](const fs_name &e, uint32_t v) { return e.type < v; });
        // The search yields the first entry not below the number, so both tests are needed: 0xEF54
        // lands on 0xF15F, and a number above the last entry lands on the end.
        if (it != fs_table.end() && it->type == t32)
            return it->name;
    }
    log2_printf(nullptr, LOG_L_VERB, "pal", "src/lib/libpal/os/posix/os_fs_type", __LINE__, __func__,
                "unkown fs_type=0x%llx\n", static_cast<unsigned long long>(type));
    return "UNKOWN";
}
