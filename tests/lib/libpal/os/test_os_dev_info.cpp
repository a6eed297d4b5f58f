/*
 * Checks how a file system magic becomes a name, how a device path or descriptor becomes a model
 * string, and how the mount table is searched. Some tests feed fixed buffers and text to the
 * parsers. Others compare the library with what the running machine reports through /sys, /proc
 * and shell commands, and skip when a disk, root rights or loop devices are missing. Files and
 * device nodes are made in a TempDir, which goes away with its test.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "libpal/env/os_malloc.h"
#include "libpal/os/posix/os_dev_info.h"
#include "libpal/os/posix/os_fs_type.h"

namespace {

// Runs a shell command and returns its standard output without trailing newlines and spaces. A
// command that cannot start gives an empty string, the same as one that prints nothing.
std::string run(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// Gives the first line without trailing white space. A file that is missing or unreadable gives an
// empty string, which find_disk_attr takes as "no such attribute". The cast keeps isspace defined
// for bytes above 127.
std::string read_line(const std::string &path) {
    std::ifstream f(path);
    std::string s;
    std::getline(f, s);
    while (!s.empty() && isspace(static_cast<unsigned char>(s.back())))
        s.pop_back();
    return s;
}

struct TempDir {
    std::string path;
    TempDir() {
        char t[] = "/tmp/vz_devinfo_XXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() { run("rm -rf '" + path + "'"); }
    std::string file(const char *name) const {
        std::string p = path + "/" + name;
        // The unnamed stream is closed at the end of this statement, so the bytes are in the file
        // before the caller opens it.
        std::ofstream(p) << "image bytes";
        return p;
    }
};

// First kernel disk that has the attribute; its name and device numbers.
bool find_disk_attr(const char *attr, std::string &name, std::string &value, unsigned &maj, unsigned &min) {
    FILE *p = popen("ls /sys/block", "r");
    if (!p)
        return false;
    char line[256];
    bool found = false;
    while (!found && fgets(line, sizeof(line), p)) {
        // strcspn gives the index of the newline, or the full length if there is none, so a last
        // line without one is left whole.
        line[strcspn(line, "\n")] = 0;
        std::string base = std::string("/sys/block/") + line;
        std::string v = read_line(base + "/device/" + attr);
        std::string dev = read_line(base + "/dev");
        // The numbers are parsed only once a value was found, and both must parse, as in "8:0".
        // The name and value are set only on a full match.
        if (!v.empty() && sscanf(dev.c_str(), "%u:%u", &maj, &min) == 2) {
            name = line;
            value = v;
            found = true;
        }
    }
    pclose(p);
    return found;
}

// Fills the field with spaces and copies the text over its start without a terminator, as
// fixed-width identity fields hold it. The text must not be longer than len.
void set_field(uint8_t *buf, size_t off, size_t len, const char *text) {
    memset(buf + off, ' ', len);
    memcpy(buf + off, text, strlen(text));
}

}  // namespace

TEST(OsFsType, NamesFromTable) {
    // The whole 64-bit number matters: 0x1000000EF53 has 0xEF53 in its low 32 bits and still must
    // not be named EXT4. The one high part accepted here is the sign extension of a 32-bit magic.
    struct {
        uint64_t type;
        const char *name;
    } cases[] = {
        {0xEF53, "EXT4"},          {0x1021994, "TMPFS"},   {0x9FA0, "PROC"},     {0x62656572, "SYSFS"},
        {0x2011BAB0, "exfat"},     {0x5346544E, "ntfs"},   {0x564F4654, "vfat"}, {0x4D44, "MSDOS"},
        {0x65735546, "VMHGFS-FUSE"}, {0x9123683E, "BTRFS"}, {0xF995E849, "HPFS"}, {0x2F, "QNX4"},
        {0x58465342, "UNKOWN"},  // XFS is not in the table
        {0, "UNKOWN"},
        {0x1000000EF53ull, "UNKOWN"},           // not a 32-bit magic
        {0xFFFFFFFFF2F52010ull, "F2FS"},        // sign-extended f_type
    };
    for (auto &c : cases)
        EXPECT_STREQ(os_fs_type(c.type), c.name) << std::hex << c.type;
}

TEST(OsFsType, MountedFileSystems) {
    struct {
        const char *path;
        const char *name;
    } cases[] = {{"/dev/shm", "TMPFS"}, {"/proc", "PROC"}, {"/sys", "SYSFS"}};
    for (auto &c : cases) {
        struct statfs sf;
        ASSERT_EQ(statfs(c.path, &sf), 0) << c.path;
        // The cast drops the copies of the sign bit that a signed f_type can carry above bit 31.
        EXPECT_STREQ(os_fs_type(static_cast<uint32_t>(sf.f_type)), c.name) << c.path;
    }
    struct statfs sf;
    ASSERT_EQ(statfs("/", &sf), 0);
    // `stat -f` names the same number; ext2/3/4 share one magic.
    std::string peer = run("stat -f -c %T /");
    const char *ours = os_fs_type(static_cast<uint32_t>(sf.f_type));
    EXPECT_STRNE(ours, "UNKOWN") << peer;
    // rfind with start 0 matches only at the beginning, so "ext2/ext3" passes and a name with
    // "ext" further in does not.
    if (peer.rfind("ext", 0) == 0) {
        EXPECT_STREQ(ours, "EXT4");
    }
}

TEST(OsDevModel, MemoryPaths) {
    for (const char *p : {"/dev/mem", "/dev/pmem", "/dev/ram"}) {
        char out[128] = "";
        // With descriptor -1 there is nothing to probe; the answer comes from the path alone.
        EXPECT_EQ(os_dev_get_model(-1, out, sizeof(out), p), 0);
        EXPECT_STREQ(out, "PhysicalMemory") << p;
    }
}

TEST(OsDevModel, ImageFileNamedLikeDiskIsNotTheDisk) {
    TempDir dir;
    std::string disk, value;
    unsigned maj = 0, min = 0;
    // Prefer the name of a disk on this machine that really has a model.
    const char *name = find_disk_attr("model", disk, value, maj, min) ? disk.c_str() : "sda";
    for (const char *n : {name, "sda", "mtdblock3", "mmcblk1p2", "bml2"}) {
        std::string p = dir.file(n);
        int fd = open(p.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        char out[128] = "";
        // Return 0 with an empty string means that no model was found, which is not an error. The
        // same is expected with an open descriptor and with -1.
        EXPECT_EQ(os_dev_get_model(fd, out, sizeof(out), p.c_str()), 0);
        EXPECT_STREQ(out, "") << p;
        out[0] = 0;
        EXPECT_EQ(os_dev_get_model(-1, out, sizeof(out), p.c_str()), 0);
        EXPECT_STREQ(out, "") << p;
        EXPECT_EQ(os_dev_sysfs_attr(p.c_str(), "model"), nullptr) << p;
        close(fd);
    }
    // Any attribute the machine's disk has must stay the disk's.
    if (find_disk_attr("vendor", disk, value, maj, min)) {
        std::string p = dir.file(disk.c_str());
        EXPECT_EQ(os_dev_sysfs_attr(p.c_str(), "vendor"), nullptr) << p;
    }
}

TEST(OsDevModel, SysfsAttrByDeviceNumbers) {
    std::string disk, value;
    unsigned maj = 0, min = 0;
    if (!find_disk_attr("vendor", disk, value, maj, min) && !find_disk_attr("model", disk, value, maj, min))
        GTEST_SKIP() << "no disk with kernel attributes";
    // The search may have matched on either attribute. A disk found by vendor has that file
    // filled, so an empty vendor means that value holds the model.
    const char *attr = read_line("/sys/block/" + disk + "/device/vendor").empty() ? "model" : "vendor";
    TempDir dir;
    // A node with another name but the disk's numbers is that disk.
    std::string node = dir.path + "/some_disk";
    if (mknod(node.c_str(), S_IFBLK | 0600, makedev(maj, min)) != 0)
        GTEST_SKIP() << "mknod not allowed";
    char *got = os_dev_sysfs_attr(node.c_str(), attr);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got), value);
    // The attribute text belongs to the caller and is released with os_free.
    os_free(got);
    EXPECT_EQ(os_dev_sysfs_attr(node.c_str(), "no_such_attr"), nullptr);
}

TEST(OsDevModel, LoopDevice) {
    if (geteuid() != 0 || access("/dev/loop-control", F_OK) != 0)
        GTEST_SKIP() << "needs root and loop devices";
    TempDir dir;
    std::string img = dir.path + "/disk.img";
    {
        std::ofstream f(img);
        f << std::string(1 << 20, '\0');
    }
    std::string loop = run("losetup -f --show '" + img + "' 2>/dev/null");
    if (loop.rfind("/dev/loop", 0) != 0)
        GTEST_SKIP() << "losetup not allowed";
    int fd = open(loop.c_str(), O_RDONLY);
    // A plain if is used because a failed ASSERT would leave the test before losetup -d and keep
    // the loop device attached. The descriptor is asserted after the detach.
    if (fd >= 0) {
        // A position other than 0 is needed to notice a probe that seeks to the start and does not
        // come back.
        off_t pos = lseek(fd, 4096, SEEK_SET);
        char out[128] = "";
        EXPECT_EQ(os_dev_get_model(fd, out, sizeof(out), loop.c_str()), 0);
        // loop devices carry no model; the probes must not move the position.
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), pos);
        EXPECT_STREQ(out, "");
        EXPECT_EQ(os_dev_sysfs_attr(loop.c_str(), "model"), nullptr);
        char mnt[256];
        // The device was attached but never mounted, so the mount table has no entry for it.
        EXPECT_EQ(os_dev_get_mount(loop.c_str(), "mnt_dir", mnt, sizeof(mnt)), -1);
        close(fd);
    }
    run("losetup -d '" + loop + "'");
    ASSERT_GE(fd, 0);
}

TEST(OsDevModel, AtaIdentity) {
    // The serial takes bytes 20 to 39 and the model bytes 54 to 93; the result is "model|serial"
    // with the padding removed. A serial that is empty or has a space or dash inside is dropped
    // together with the separator, so "AB 12" leaves just "Disk".
    struct {
        const char *model;
        const char *serial;
        const char *want;
    } cases[] = {
        {"WDC WD10EZEX-08WN4A0", "WDWCC6Y0NKL8CP", "WDC WD10EZEX-08WN4A0|WDWCC6Y0NKL8CP"},
        {"Disk", "ABCDEFGHIJ0123456789", "Disk|ABCDEFGHIJ0123456789"},  // all 20 bytes kept
        {"Disk", "AB 12", "Disk"},
        {"Disk", "AB-12", "Disk"},
        {"Disk", "", "Disk"},
        {"Samsung SSD 870 EVO 1TB                 ", "S6PUNX0R1", "Samsung SSD 870 EVO 1TB|S6PUNX0R1"},
    };
    for (auto &c : cases) {
        uint8_t id[512] = {};
        set_field(id, 20, 20, c.serial);
        set_field(id, 54, 40, c.model);
        char out[128] = "";
        EXPECT_EQ(os_dev_ata_model(id, out, sizeof(out)), 0);
        EXPECT_STREQ(out, c.want) << c.serial;
    }
    // Too long for out: emptied, not cut.
    uint8_t id[512] = {};
    set_field(id, 20, 20, "SERIAL1");
    set_field(id, 54, 40, "MODEL");
    // "MODEL|SERIAL1" needs 14 bytes with its terminator and only 8 are there. "MODEL" alone would
    // fit but is not given as a partial answer.
    char small[8] = "x";
    EXPECT_EQ(os_dev_ata_model(id, small, sizeof(small)), -1);
    EXPECT_STREQ(small, "");
}

TEST(OsDevModel, ScsiInquiry) {
    uint8_t inq[96] = {};
    // Vendor at 8, product at 16 and revision at 32 lie next to each other. The result joins the
    // first two with a dash and leaves the revision out.
    set_field(inq, 8, 8, "ATA");
    set_field(inq, 16, 16, "Samsung SSD 860");
    set_field(inq, 32, 4, "4B6Q");
    char out[128] = "";
    EXPECT_EQ(os_dev_scsi_model(inq, out, sizeof(out)), 0);
    EXPECT_STREQ(out, "ATA-Samsung SSD 860");
    // Full-width fields end at their own length.
    memset(inq + 8, 'V', 8);
    memset(inq + 16, 'P', 16);
    EXPECT_EQ(os_dev_scsi_model(inq, out, sizeof(out)), 0);
    EXPECT_STREQ(out, "VVVVVVVV-PPPPPPPPPPPPPPPP");
}

TEST(OsDevModel, MtdNames) {
    const char *mtd =
        "dev:    size   erasesize  name\n"
        "mtd0: 00040000 00020000 \"boot\"\n"
        "mtd3: 00100000 00020000 \"kernel\"\n"
        "mtd13: 00100000 00020000 \"user data\"\n";
    // The number must match as a whole: mtdblock3 is "kernel", not the "user data" of mtd13, and
    // mtdblock1 finds nothing although mtd13 starts with the same digit. The name runs to the
    // closing quote, so a space inside it is kept.
    struct {
        const char *path;
        int ret;
        const char *want;
    } cases[] = {
        {"/dev/mtdblock3", 0, "kernel"},
        {"/dev/mtdblock0", 0, "boot"},
        {"/dev/mtdblock13", 0, "user data"},
        {"/dev/mtdblock1", -1, ""},
        {"/dev/sda", -1, ""},
    };
    for (auto &c : cases) {
        char out[128] = "";
        EXPECT_EQ(os_dev_mtd_name(c.path, mtd, out, sizeof(out)), c.ret) << c.path;
        EXPECT_STREQ(out, c.want) << c.path;
    }
}

TEST(OsDevModel, CmdlinePartitions) {
    // The number at the end of the path counts from 1, so p2 picks the second name, "rootfs",
    // while p0 and p3 fail. The partition list must be followed by a space or newline; the same
    // text ending right after the bracket gives -1. So does a partition without a bracketed name,
    // and a path on mmcblk0.
    struct {
        const char *path;
        const char *cmdline;
        int ret;
        const char *want;
    } cases[] = {
        {"/dev/mmcblk1p2", "console=ttyS0 mtdparts=m:256k(boot),1m(rootfs) quiet", 0, "rootfs"},
        {"/dev/mmcblk1p1", "mtdparts=m:256k(boot),1m(rootfs) quiet", 0, "boot"},
        {"/dev/mmcblk1p2", "console=ttyS0 mtdparts=m:256k(boot),1m(rootfs)\n", 0, "rootfs"},
        {"/dev/mmcblk1p2", "console=ttyS0 mtdparts=m:256k(boot),1m(rootfs)", -1, ""},
        {"/dev/mmcblk1p3", "mtdparts=m:256k(boot),1m(rootfs) ", -1, ""},
        {"/dev/mmcblk1p0", "mtdparts=m:256k(boot),1m(rootfs) ", -1, ""},
        {"/dev/bml2", "mtdparts=m:256k(boot),1m(rootfs) ", 0, "rootfs"},
        {"/dev/mmcblk1p2", "mtdparts=m:256k(boot),1m ", -1, ""},
        {"/dev/mmcblk1p2", "root=/dev/sda1 ", -1, ""},
        {"/dev/mmcblk0p2", "mtdparts=m:256k(boot),1m(rootfs) ", -1, ""},
    };
    for (auto &c : cases) {
        char out[128] = "";
        EXPECT_EQ(os_dev_cmdline_name(c.path, c.cmdline, out, sizeof(out)), c.ret) << c.path << " " << c.cmdline;
        EXPECT_STREQ(out, c.want) << c.path << " " << c.cmdline;
    }
}

TEST(OsDevMount, FromMountTable) {
    // The first entry of the table, read with the shell as the peer.
    std::string first = run("head -n1 /proc/mounts");
    char dev[256], dir[256], type[64];
    // Each width is one less than its buffer, which leaves room for the terminator.
    ASSERT_EQ(sscanf(first.c_str(), "%255s %255s %63s", dev, dir, type), 3);
    char out[4096] = "";
    // A source name such as "tmpfs" can stand on several lines of the table; the directory
    // expected is that of the first one.
    ASSERT_EQ(os_dev_get_mount(dev, "mnt_dir", out, sizeof(out)), 0);
    EXPECT_STREQ(out, dir);
    ASSERT_EQ(os_dev_get_mount(dev, "mnt_type", out, sizeof(out)), 0);
    EXPECT_STREQ(out, type);
    strcpy(out, "keep");
    EXPECT_EQ(os_dev_get_mount(dev, "mnt_opts", out, sizeof(out)), -1);
    EXPECT_EQ(os_dev_get_mount("/dev/no_such_device", "mnt_dir", out, sizeof(out)), -1);
    char tiny[2];
    // Two bytes hold "/" and its terminator, so the root directory still fits; a longer one must
    // be refused and not cut.
    EXPECT_EQ(os_dev_get_mount(dev, "mnt_dir", tiny, sizeof(tiny)), strlen(dir) < 2 ? 0 : -1);
}
