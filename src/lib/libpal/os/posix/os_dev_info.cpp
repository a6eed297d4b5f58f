/*
 * Finds a model or partition name for a storage device and looks up where a device is mounted.
 * os_dev_get_model answers a few memory devices itself and passes the rest to
 * os_dev_get_model_imp, which tries the ATA identity, a SCSI inquiry, sysfs, /proc/mtd and the
 * kernel command line in turn. Each source is asked only while the output is still empty, so the
 * order sets the priority. The functions that pick a name out of raw bytes or text take that data
 * as an argument and touch no device.
 */
#include "libpal/os/posix/os_dev_info.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/hdreg.h>
#include <mntent.h>
#include <scsi/sg.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include "liblog/log2.h"
#include "libpal/comm/verr.h"
#include "libpal/env/os_malloc.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/os_panic.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"

#define DEV_TAG "pal"
#define DEV_SRC "src/lib/libpal/os/posix/os_dev_info"
#define dev_verb(fn, fmt, ...) \
    log2_printf(nullptr, LOG_L_VERB, DEV_TAG, DEV_SRC, __LINE__, fn, fmt, ##__VA_ARGS__)

namespace {

// Whole text of a small system file (/proc files report size 0, so read to EOF).
bool dev_read_text(const char *path, std::string &out) {
    size_t n = 0;
    char *text = os_file_read_small(path, 16u << 20, &n);  // more is not a table we know
    if (!text)
        return false;
    out.assign(text, n);
    os_free(text);
    return true;
}

// Copies n bytes of a space-padded field, terminated and trimmed.
void dev_field(char *dst, size_t dst_size, const uint8_t *src, size_t n) {
    // One byte stays free for the terminator. The buffers used here are one larger than their
    // field, so a field without padding is kept whole.
    size_t k = n < dst_size - 1 ? n : dst_size - 1;
    memcpy(dst, src, k);
    dst[k] = 0;
    str_trim(dst);
}

// Only a block device stands for a disk; an image file that happens to be
// called "sda" must not borrow the model of the machine's sda.
bool dev_is_block(int fd, const char *path, struct stat *st) {
    // A path that can be examined decides alone, even if fd refers to something else; fd counts
    // only when the path is missing or stat fails.
    if (path && path[0] && stat(path, st) == 0)
        return S_ISBLK(st->st_mode);
    if (fd >= 0 && fstat(fd, st) == 0)
        return S_ISBLK(st->st_mode);
    return false;
}

// The kernel's name of a block device (sda, nvme0n1, sda1), from its numbers.
bool dev_kernel_name(dev_t rdev, char *out, size_t size) {
    char link[64];
    char target[4096];
    // The link is named after the device numbers and its target ends in the kernel's name: 8:1
    // leads to a path ending in sda1. This works whatever the device node itself is called.
    snprintf(link, sizeof(link), "/sys/dev/block/%u:%u", major(rdev), minor(rdev));
    // readlink adds no terminator, hence the byte held back and the zero written at target[n].
    ssize_t n = readlink(link, target, sizeof(target) - 1);
    if (n <= 0)
        return false;
    target[n] = 0;
    const char *name = strrchr(target, '/');
    name = name ? name + 1 : target;
    return name[0] && str_safecopy(out, size, name) == 0;
}

void scsi_query_product_info(int fd, char *out, size_t size) {
    const char *fn = __func__;
    char etext[256];
    int ver = 0;
    int r = ioctl(fd, SG_GET_VERSION_NUM, &ver);
    dev_verb(fn, "SG_GET_VERSION_NUM ret=%d [%s]\n", r, r < 0 ? os_errno_str_r(errno, etext, sizeof(etext)) : "");
    // The SG_IO request with sg_io_hdr_t belongs to version 3 of the sg interface, which reports
    // itself as 30000 or more. A device that does not know the query is no SCSI candidate either.
    if (r < 0 || ver < 30000)
        return;
    // A standard INQUIRY command. Its fifth byte is the reply length the device may send, so it
    // has to agree with the size of answer.
    uint8_t cmd[6] = {0x12, 0, 0, 0, 96, 0};
    uint8_t answer[96] = {};
    uint8_t sense[32] = {};
    sg_io_hdr_t io = {};
    io.interface_id = 'S';
    io.dxfer_direction = SG_DXFER_FROM_DEV;
    io.cmd_len = sizeof(cmd);
    io.mx_sb_len = sizeof(sense);
    io.dxfer_len = sizeof(answer);
    io.dxferp = answer;
    io.cmdp = cmd;
    io.sbp = sense;
    // In milliseconds, so an unresponsive device can hold the caller for up to 20 seconds.
    io.timeout = 20000;
    r = ioctl(fd, SG_IO, &io);
    // The ioctl can succeed although the device refused the command, so the status in info has to
    // be checked as well.
    if (r < 0 || (io.info & SG_INFO_OK_MASK) != SG_INFO_OK)
        return;
    os_dev_scsi_model(answer, out, size);
}

}  // namespace

int os_dev_ata_model(const uint8_t *id, char *out, size_t size) {
    if (!id || !out || size == 0)
        return -1;
    char model[41];
    char serial[21];  // the whole 20-byte field: a full serial keeps its last character
    // In the identity block the serial number is the 20 bytes from offset 20 and the model the 40
    // bytes from offset 54.
    dev_field(model, sizeof(model), id + 54, 40);
    dev_field(serial, sizeof(serial), id + 20, 20);
    // A serial with other characters than letters and digits is dropped, and the model then stands
    // alone without the "|".
    if (!str_chr_class_all(serial, STR_CHR_CLASS_ALPHA | STR_CHR_CLASS_DIGIT))
        serial[0] = 0;
    int r = serial[0] ? str_sprintf_s(out, size, "%s|%s", model, serial) : str_sprintf_s(out, size, "%s", model);
    // Text cut short for lack of room and an empty result both count as failure.
    return r >= 0 && static_cast<size_t>(r) < size && out[0] ? 0 : -1;
}

int os_dev_scsi_model(const uint8_t *inq, char *out, size_t size) {
    if (!inq || !out || size == 0)
        return -1;
    const char *fn = "scsi_query_product_info";
    char vendor[9], product[17], rev[5];
    // Fixed places in the inquiry reply: vendor in bytes 8 to 15, product in 16 to 31, revision in
    // 32 to 35. The revision is only logged; vendor "ABC" and product "DISK1" give "ABC-DISK1".
    dev_field(vendor, sizeof(vendor), inq + 8, 8);
    dev_field(product, sizeof(product), inq + 16, 16);
    dev_field(rev, sizeof(rev), inq + 32, 4);
    dev_verb(fn, "1: %s\n", vendor);
    dev_verb(fn, "2: %s\n", product);
    dev_verb(fn, "3: %s\n", rev);
    int r = str_sprintf_s(out, size, "%s-%s", vendor, product);
    return r >= 0 && static_cast<size_t>(r) < size ? 0 : -1;
}

int os_dev_mtd_name(const char *path, const char *mtd_text, char *out, size_t size) {
    if (!path || !mtd_text || !out || size == 0)
        return -1;
    const char *p = nullptr;
    // Keeps the last match, so a directory earlier in the path that contains the same word does
    // not decide the number.
    for (const char *q = strstr(path, "mtdblock"); q; q = strstr(q + 1, "mtdblock"))
        p = q;
    if (!p)
        return -1;
    char key[256];
    // /dev/mtdblock3 becomes "mtd3:", the first field of its line in the table. As whole fields
    // are compared, mtd1 does not match mtd10.
    int r = str_sprintf_s(key, sizeof(key), "mtd%s:", p + strlen("mtdblock"));
    if (r < 0 || static_cast<size_t>(r) >= sizeof(key))
        return -1;
    dev_verb(__func__, "/dev/mtd dev_name=[%s]\n", key);
    std::string_view text(mtd_text);
    while (!text.empty()) {
        size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        // A last line without a line feed is still handled: the text then becomes empty and the
        // loop ends after it.
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        // fields: "mtd3: 00040000 00020000 "name""
        size_t pos = 0;
        std::string_view fields[4];
        int nf = 0;
        while (nf < 4) {
            while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t'))
                pos++;
            if (pos >= line.size())
                break;
            // The fourth field runs to the end of the line, so a partition name containing blanks
            // stays in one piece.
            size_t end = nf == 3 ? line.size() : line.find_first_of(" \t", pos);
            if (end == std::string_view::npos)
                end = line.size();
            fields[nf++] = line.substr(pos, end - pos);
            pos = end;
        }
        if (nf < 1 || fields[0] != key)
            continue;
        // The right line was found but has no name, so searching on would be pointless.
        if (nf < 4)
            return -1;
        std::string name(fields[3]);
        // Both calls edit the characters in place and do not change name.size(), which is why the
        // copy below goes through c_str() and stops at the new terminator.
        str_trim(name.data());
        str_del_chr(name.data(), '"');
        if (str_safecopy(out, size, name.c_str()) != 0)
            return -1;
        return 0;
    }
    return -1;
}

int os_dev_cmdline_name(const char *path, const char *cmdline, char *out, size_t size) {
    if (!path || !cmdline || !out || size == 0)
        return -1;
    const char *hit = nullptr;
    const char *pattern = nullptr;
    // The patterns are tried in order, and the first one present in the path wins, with its last
    // occurrence.
    for (const char *pat : {"/mmcblk1p", "/bml"}) {
        for (const char *q = strstr(path, pat); q; q = strstr(q + 1, pat))
            hit = q;
        if (hit) {
            pattern = pat;
            break;
        }
    }
    if (!hit)
        return -1;
    // Partition numbers start at 1 and list positions at 0, so /dev/mmcblk1p3 means position 2. A
    // number of 0 gives -1 and is refused below.
    int idx = str_atoi(hit + strlen(pattern)) - 1;
    dev_verb(__func__, "/proc/cmdline idx=[%d]\n", idx);
    if (idx < 0)
        return -1;
    const char *start = strstr(cmdline, "mtdparts=");
    if (!start)
        return -1;
    // The kernel ends its command line with a line feed, so any white space
    // ends the list; a list that runs to the end of the text is not trusted.
    size_t len = strcspn(start, " \t\r\n");
    if (!start[len])
        return -1;
    std::string_view list(start, len);
    // Drops one entry per round until the wanted one is in front. With
    // "mtdparts=x:1m(boot),2m(env),8m(root)" and idx 2, two entries go and "8m(root)" yields
    // "root". The prefix before the first entry does no harm, since only the text in parentheses
    // is used.
    for (int i = 0; i <= idx; i++) {
        size_t comma = list.find(',');
        if (i == idx) {
            std::string_view item = list.substr(0, comma);
            size_t open = item.find('(');
            // A missing "(" is carried over into close, so the single test below catches either
            // bracket being absent.
            size_t close = open == std::string_view::npos ? open : item.find(')', open + 1);
            if (close == std::string_view::npos)
                return -1;
            std::string name(item.substr(open + 1, close - open - 1));
            return str_safecopy(out, size, name.c_str()) == 0 ? 0 : -1;
        }
        if (comma == std::string_view::npos)
            return -1;
        list = list.substr(comma + 1);
    }
    return -1;
}

int os_dev_get_model(int fd, char *out, size_t size, const char *path) {
    PL_CHK_ASSERT(out && size > 0, 0);
    // These are matched by their exact path and answered without any request to fd.
    if (path && (!strcmp(path, "/dev/mem") || !strcmp(path, "/dev/pmem") || !strcmp(path, "/dev/ram"))) {
        str_safecopy(out, size, "PhysicalMemory");
        return 0;
    }
    return os_dev_get_model_imp(fd, out, size, path);
}

char *os_dev_sysfs_attr(const char *path, const char *attr) {
    if (!path || !attr)
        return nullptr;
    struct stat st;
    char name[256];
    // stat follows symbolic links, so a link to a disk works too. The kernel's name is needed
    // because the directories under /sys/block are named by it.
    if (!dev_is_block(-1, path, &st) || !dev_kernel_name(st.st_rdev, name, sizeof(name)))
        return nullptr;
    char fn[4095];
    // /sys/block lists whole disks, so a partition such as sda1 finds no file here and ends as
    // null.
    int r = str_sprintf_s(fn, sizeof(fn), "/sys/block/%s/device/%s", name, attr);
    if (r < 0 || static_cast<size_t>(r) >= sizeof(fn))
        return nullptr;
    FILE *fp = fopen(fn, "re");
    if (!fp)
        return nullptr;
    char line[255];
    char *got = fgets(line, sizeof(line), fp);
    fclose(fp);
    if (!got)
        return nullptr;
    str_trim(line);
    if (!line[0])
        return nullptr;
    // The caller owns the copy and releases it with os_free.
    return os_strdup(line);
}

int os_dev_get_model_imp(int fd, char *out, size_t size, const char *path) {
    const char *fn = __func__;
    // out must hold an empty string on entry, as text already there makes the function skip all
    // sources. The result is 0 even when nothing was found, so callers have to look at out[0].
    PL_CHK_ASSERT(out && size > 0, 0);
    char etext[256];
    dev_verb(fn, "fd=%d name=%s\n", fd, path ? path : "");

    if (!out[0] && fd >= 0) {
        // HDIO_GET_IDENTITY fills struct hd_driveid, 512 bytes.
        uint8_t id[512] = {};
        int r = ioctl(fd, HDIO_GET_IDENTITY, id);
        dev_verb(fn, "HDIO_GET_IDENTITY ret=%d [%s]\n", r, r < 0 ? os_errno_str_r(errno, etext, sizeof(etext)) : "");
        if (r == 0) {
            os_dev_ata_model(id, out, size);
            dev_verb(fn, "tmp1=%s\n", out);
        }
    }
    if (!out[0] && fd >= 0)
        scsi_query_product_info(fd, out, size);

    struct stat st;
    // The remaining sources go by name rather than by an open device, so they are used only if a
    // real block device is behind it.
    bool blk = dev_is_block(fd, path, &st);
    if (!out[0] && path && blk) {
        dev_verb(fn, "read_device_sysfs_file ==>\n");
        char *vendor = os_dev_sysfs_attr(path, "vendor");
        char *model = os_dev_sysfs_attr(path, "model");
        char *rev = os_dev_sysfs_attr(path, "rev");
        if (model)
            str_safecopy(out, size, model);
        os_free(vendor);
        os_free(model);
        os_free(rev);
    }
    if (!out[0] && path && blk) {
        dev_verb(fn, "/proc/mtd ==>\n");
        // The table is read only for paths that can have an entry in it.
        if (strstr(path, "mtdblock")) {
            std::string text;
            if (!dev_read_text("/proc/mtd", text))
                dev_verb(fn, "open /proc/mtd failed\n");
            else
                os_dev_mtd_name(path, text.c_str(), out, size);
        }
    }
    if (!out[0] && path && blk) {
        dev_verb(fn, "/proc/cmdline ==>\n");
        if (strstr(path, "/mmcblk1p") || strstr(path, "/bml")) {
            std::string text;
            if (!dev_read_text("/proc/cmdline", text)) {
                dev_verb(fn, "open /proc/cmdline failed\n");
            } else {
                dev_verb(fn, "/proc/cmdline 1==>\n");
                os_dev_cmdline_name(path, text.c_str(), out, size);
            }
        }
    }
    return 0;
}

int os_dev_get_mount(const char *dev, const char *key, char *out, size_t size) {
    PL_CHK_ASSERT(dev && key && out && size > 0, -1);
    bool want_dir = !strcmp(key, "mnt_dir");
    bool want_type = !strcmp(key, "mnt_type");
    FILE *fp = setmntent("/etc/mtab", "re");
    // /proc/mounts stands in where /etc/mtab cannot be opened.
    if (!fp)
        fp = setmntent("/proc/mounts", "re");
    if (!fp) {
        log2_printf(nullptr, LOG_L_ERR, DEV_TAG, DEV_SRC, __LINE__, __func__, "setmntent failed\n");
        return -1;
    }
    int ret = -1;
    struct mntent ent;
    char buf[8192];
    while (getmntent_r(fp, &ent, buf, sizeof(buf))) {
        // The comparison is on the exact text, so dev must be spelled as in the table; a link to
        // the same device does not match.
        if (strcmp(ent.mnt_fsname, dev) != 0)
            continue;
        // The strings of ent lie in buf, so the wanted one is copied out before anything else is
        // read. With a key other than the two known ones ret stays -1.
        if (want_dir || want_type)
            ret = str_safecopy(out, size, want_dir ? ent.mnt_dir : ent.mnt_type) == 0 ? 0 : -1;
        // The first entry for the device settles the answer, even if it is mounted in several
        // places.
        break;
    }
    endmntent(fp);
    return ret;
}
