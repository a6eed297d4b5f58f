/*
 * These tests drive the local file driver, mostly through the public bd_* calls. A typical test
 * writes a file whose byte at offset i is bdt_byte(i), opens it with options in the query string,
 * works on it through the device, and then compares the result with the raw file. Because the
 * pattern depends on the absolute file offset, a read through a window also shows where that
 * window starts. Devices sit in a bdt_dev_closer, and where the file is inspected after use, the
 * closer is often in an inner block so that its scope ends first.
 */
#include "libblock/bdrv_file.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "bd_test_env.h"
#include "libpal/os/os_file.h"

namespace {

// A failed open is reported with a non-fatal EXPECT and the null pointer is still returned, so
// callers have to ASSERT on the device before using it. The caller owns the result.
bd_dev *open_ok(const std::string &path, uint32_t flags)
{
    errp_rec e = {};
    bd_dev *d = bd_opens(path.c_str(), flags, &e);
    EXPECT_NE(d, nullptr) << path << ": " << errp_msg(&e);
    return d;
}

// Asks the file system rather than the device, so it can disagree with bd_size on purpose. A
// failed stat gives -1, which keeps a missing file apart from an empty one.
int64_t file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (int64_t)st.st_size : -1;
}

// abs is the offset in the whole file of buf[0], not an offset in the window; a caller reading at
// window offset 4000 passes the window start plus 4000.
bool pattern_at(const uint8_t *buf, size_t n, uint64_t abs)
{
    for (size_t i = 0; i < n; i++)
        if (buf[i] != bdt_byte(abs + i))
            return false;
    // With n of 0 the loop does not run and the answer is true, so callers check the length
    // separately.
    return true;
}

const uint64_t MiB = 1048576;

}  // namespace

// A probe answers 0 to take a URL and -1 to leave it to another driver. Plain paths, with or
// without a query, and the file scheme are taken; other schemes are not.
TEST(BdrvFile, ProbeTakesLocalPathsOnly)
{
    struct {
        const char *url;
        int want;
    } cases[] = {
        {"/tmp/x", 0},          {"relative/x?read_timeout=1", 0}, {"file:///tmp/x", 0},
        {"dev://umem_disk", -1}, {"vzp://h/x", -1},                {"http://h/x", -1},
    };
    for (auto &c : cases)
        EXPECT_EQ(bdrv_file_probe(c.url, OS_O_RDONLY, nullptr), c.want) << c.url;
}

TEST(BdrvFile, PositionalAndSequentialIoInAWindow)
{
    std::string f = bdt_path("io_win");
    bdt_write_pattern(f, MiB + 8192);
    // The window starts at 2048 * 512 = 1048576, which is MiB, so 8192 of the file's MiB + 8192
    // bytes are left in it.
    bdt_dev_closer d{open_ok(f + "?sector_off=2048", OS_O_RDWR)};
    ASSERT_NE(d.d, nullptr);
    EXPECT_EQ(bd_size(d.d), 8192);

    std::vector<uint8_t> buf(4096);
    // A positional read must not move the sequential position: the first bd_read below still
    // begins at window offset 0.
    ASSERT_EQ(bd_pread(d.d, buf.data(), 4096, 0), 4096);
    EXPECT_TRUE(pattern_at(buf.data(), 4096, MiB));

    // Sequential reads start at the window and go on from there.
    ASSERT_EQ(bd_read(d.d, buf.data(), 512), 512);
    EXPECT_TRUE(pattern_at(buf.data(), 512, MiB));
    ASSERT_EQ(bd_read(d.d, buf.data(), 512), 512);
    EXPECT_TRUE(pattern_at(buf.data(), 512, MiB + 512));
    EXPECT_EQ(bd_tell(d.d), 1024);
    ASSERT_EQ(bd_seek(d.d, 4000), 0);
    EXPECT_EQ(bd_tell(d.d), 4000);
    ASSERT_EQ(bd_read(d.d, buf.data(), 100), 100);
    EXPECT_TRUE(pattern_at(buf.data(), 100, MiB + 4000));

    // Reads past the end are short, then empty.
    EXPECT_EQ(bd_pread(d.d, buf.data(), 4096, 6144), 2048);
    EXPECT_EQ(bd_pread(d.d, buf.data(), 4096, 8192), 0);

    // bd_pread_buf: any range, a whole sector at a time.
    std::vector<uint8_t> part(600);
    // Bytes 100 to 699 lie in sectors 0 and 1, so the result has to be cut out of two sector
    // reads.
    ASSERT_EQ(bd_pread_buf(d.d, part.data(), 600, 100), 600);
    EXPECT_TRUE(pattern_at(part.data(), 600, MiB + 100));
    // This call is all or nothing. 8000 + 600 = 8600 passes the end at 8192, so it fails where
    // bd_pread would return a short count.
    EXPECT_EQ(bd_pread_buf(d.d, part.data(), 600, 8000), -1);  // runs off the end

    // Writes land at the window's offset, positional and sequential.
    std::vector<uint8_t> w(100, 0xEE);
    // This covers window bytes 10 to 109. It must leave the sequential position alone, just as the
    // positional read does.
    ASSERT_EQ(bd_pwrite(d.d, w.data(), 100, 10), 100);
    ASSERT_EQ(bd_seek(d.d, 200), 0);
    std::vector<uint8_t> w2(50, 0xDD);
    ASSERT_EQ(bd_write(d.d, w2.data(), 50), 50);
    EXPECT_EQ(bd_tell(d.d), 250);
    auto raw = bdt_read_file(f);
    ASSERT_EQ(raw.size(), MiB + 8192);
    // Each written range is checked at its first and last byte and at a neighbour outside it, so a
    // shift by one byte in either direction shows up.
    EXPECT_EQ(raw[MiB + 9], bdt_byte(MiB + 9));
    EXPECT_EQ(raw[MiB + 10], 0xEE);
    EXPECT_EQ(raw[MiB + 109], 0xEE);
    EXPECT_EQ(raw[MiB + 110], bdt_byte(MiB + 110));
    EXPECT_EQ(raw[MiB + 200], 0xDD);
    EXPECT_EQ(raw[MiB + 249], 0xDD);
    EXPECT_EQ(raw[MiB + 250], bdt_byte(MiB + 250));
    EXPECT_TRUE(pattern_at(raw.data(), (size_t)MiB, 0));  // nothing before the window changed
}

// A file that exists at open keeps the size it had then as its window, even when writes make it
// longer. A file created by the open has no such fixed size, and bd_size follows the writes.
TEST(BdrvFile, WindowIsFixedForExistingFilesOnly)
{
    std::string f = bdt_path("fixed1000");
    bdt_write_pattern(f, 1000);
    std::vector<uint8_t> w(500, 1);
    {
        bdt_dev_closer d{open_ok(f, OS_O_RDWR)};
        ASSERT_NE(d.d, nullptr);
        // The write runs over the window's end at 1000 and is not cut: the file grows to 900 + 500
        // = 1400 while the device goes on reporting 1000.
        ASSERT_EQ(bd_pwrite(d.d, w.data(), 500, 900), 500);
        EXPECT_EQ(bd_size(d.d), 1000);
    }
    EXPECT_EQ(file_size(f), 1400);
    std::string g = bdt_path("fresh");
    bdt_dev_closer d{open_ok(g, OS_O_RDWR | OS_O_CREAT)};
    ASSERT_NE(d.d, nullptr);
    EXPECT_EQ(bd_size(d.d), 0);
    // Writing past the end of the empty file leaves a gap in front, and the size becomes 4096 +
    // 500 = 4596.
    ASSERT_EQ(bd_pwrite(d.d, w.data(), 500, 4096), 500);
    EXPECT_EQ(bd_size(d.d), 4596);
}

// BLOCK_SET_END cuts the file at the highest offset written through this device, not at the end of
// the latest write or at the current position.
TEST(BdrvFile, SetEndCutsToHighestByteWritten)
{
    std::string f = bdt_path("setend");
    bdt_write_pattern(f, 20000);
    std::vector<uint8_t> w(4096, 9);
    bdt_dev_closer d{open_ok(f, OS_O_RDWR)};
    ASSERT_NE(d.d, nullptr);
    ASSERT_EQ(bd_pwrite(d.d, w.data(), 4096, 4096), 4096);
    // The lower block is written last on purpose. The latest write ends at 4096 but the highest at
    // 4096 + 4096 = 8192, and the 20000-byte file must be cut to 8192.
    ASSERT_EQ(bd_pwrite(d.d, w.data(), 4096, 0), 4096);
    ASSERT_EQ(bd_ioctl(d.d, BLOCK_SET_END, nullptr, 0), 0);
    EXPECT_EQ(file_size(f), 8192);
    int64_t sz = 12345;
    // The target is larger than the 8192 bytes left, so this shows that truncation can also
    // lengthen a file.
    ASSERT_EQ(bd_truncate(d.d, sz), 0);
    EXPECT_EQ(file_size(f), 12345);
    EXPECT_EQ(bd_sync(d.d), 0);
}

// bd_extend_test asks whether a range could be provided. Whatever it does to find out, the file's
// size, its content and the device position must be the same afterwards.
TEST(BdrvFile, ExtendTestLeavesTheFileAsItWas)
{
    struct {
        const char *q;
        uint64_t size;      // of the file before
        // When set, 500 bytes are written here before the test call. In the last case 900 + 500 =
        // 1400, past the 1000-byte window.
        int64_t wr_at;      // a write beyond the window first, -1 none
        int64_t off, len;
        int want;
        uint64_t after;     // file size afterwards
    } cases[] = {
        {"", 4096, -1, 0, 8192, 0, 4096},
        {"", 4096, -1, 0, 4096, 0, 4096},
        // The window starts at 4096: sizes are the file's, not the window's.
        {"?sector_off=8", 8192, -1, 0, 6000, 0, 8192},
        // The file grew past the window it was opened with.
        {"", 1000, 900, 0, 2000, 0, 1400},
    };
    std::vector<uint8_t> w(500, 0x3C);
    // In the sector_off=8 case the window starts at 8 * 512 = 4096 and holds 4096 bytes. A length
    // of 6000 exceeds the window but not the 8192-byte file, which must not be cut to 6000 or to
    // the window's size.
    for (auto &c : cases) {
        std::string f = bdt_path("ext");
        bdt_write_pattern(f, c.size);
        {
            bdt_dev_closer d{open_ok(f + c.q, OS_O_RDWR)};
            ASSERT_NE(d.d, nullptr) << c.q;
            if (c.wr_at >= 0) {
                ASSERT_EQ(bd_pwrite(d.d, w.data(), 500, c.wr_at), 500);
            }
            // A position other than 0 is set first, so that a call which moves it and does not put
            // it back is noticed.
            ASSERT_EQ(bd_seek(d.d, 100), 0);
            EXPECT_EQ(bd_extend_test(d.d, c.off, c.len), c.want) << c.q;
            EXPECT_EQ(bd_tell(d.d), 100) << c.q;
        }
        EXPECT_EQ(file_size(f), (int64_t)c.after) << c.q;
        auto raw = bdt_read_file(f);
        // After the extra write the pattern survives only in front of it, so the comparison stops
        // there; otherwise the whole file must match.
        size_t keep = c.wr_at >= 0 ? (size_t)c.wr_at : raw.size();
        EXPECT_TRUE(pattern_at(raw.data(), keep, 0)) << c.q;
    }
}

// Direct I/O generally wants aligned offsets, lengths and buffers, and this request has an odd
// offset and length. It can work only if bd_pread_buf reads whole sectors and copies the wanted
// part out.
TEST(BdrvFile, SectorBufferedReadWithDirectIo)
{
    std::string f = bdt_path("direct");
    bdt_write_pattern(f, 8192);
    errp_rec e = {};
    // Opened without open_ok because some file systems refuse direct I/O; that should skip the
    // test, not fail it.
    bdt_dev_closer d{bd_opens((f + "?flags=direct").c_str(), OS_O_RDONLY, &e)};
    if (d.d == nullptr)
        GTEST_SKIP() << "no direct I/O here: " << errp_msg(&e);
    std::vector<uint8_t> part(600);
    ASSERT_EQ(bd_pread_buf(d.d, part.data(), 600, 100), 600) << bd_last_error(d.d);
    EXPECT_TRUE(pattern_at(part.data(), 600, 100));
}

// OS_O_TRUNC is honoured only when there is no window, since cutting the file would also destroy
// the data in front of the window. With sector_off=4 the window starts at 2048 and 8192 - 2048 =
// 6144 bytes stay visible.
TEST(BdrvFile, WindowedOpenNeverTruncates)
{
    struct {
        const char *q;
        bool opens;
        int64_t size;  // of the window
    } cases[] = {
        {"?sector_off=4", true, 6144},
        {"?sector_off=16", false, 0},  // beyond the end: refused, file kept
        {"?sector_off=0", true, 0},    // no window: truncation as asked
    };
    for (auto &c : cases) {
        std::string f = bdt_path("wintrunc");
        bdt_write_pattern(f, 8192);
        errp_rec e = {};
        // One case has to fail here, so open_ok cannot be used. For sector_off=16 the start is 16
        // * 512 = 8192, which leaves nothing of the file to open.
        bdt_dev_closer d{bd_opens((f + c.q).c_str(), OS_O_RDWR | OS_O_TRUNC, &e)};
        EXPECT_EQ(d.d != nullptr, c.opens) << c.q << ": " << errp_msg(&e);
        if (d.d) {
            EXPECT_EQ(bd_size(d.d), c.size) << c.q;
        }
        bool window = strcmp(c.q, "?sector_off=0") != 0;
        // Checked for the refused open as well: a failure must not come after the file has already
        // been cut.
        EXPECT_EQ(file_size(f), window ? 8192 : 0) << c.q;
        if (window) {
            auto raw = bdt_read_file(f);
            EXPECT_TRUE(pattern_at(raw.data(), raw.size(), 0)) << c.q;
        }
    }
}

// The size given to bd_truncate counts from the window's start. With the window at 4096, 1000
// makes a file of 5096 bytes and 0 keeps exactly the 4096 bytes in front. A negative size is
// refused and changes nothing.
TEST(BdrvFile, TruncateSizesTheWindow)
{
    struct {
        const char *q;
        int64_t size;
        int want;
        int64_t after;  // file size afterwards
    } cases[] = {
        {"", 1000, 0, 1000},
        {"?sector_off=8", 1000, 0, 5096},  // window at 4096
        {"?sector_off=8", 0, 0, 4096},
        {"?sector_off=8", 9000, 0, 13096},
        {"?sector_off=8", -1, -1, 8192},
    };
    for (auto &c : cases) {
        std::string f = bdt_path("trunc");
        bdt_write_pattern(f, 8192);
        {
            bdt_dev_closer d{open_ok(f + c.q, OS_O_RDWR)};
            ASSERT_NE(d.d, nullptr) << c.q;
            EXPECT_EQ(bd_truncate(d.d, c.size), c.want) << c.q << " " << c.size;
        }
        EXPECT_EQ(file_size(f), c.after) << c.q << " " << c.size;
        auto raw = bdt_read_file(f);
        // When the file grew to 13096 only its first 8192 bytes came from the pattern, so the
        // comparison stops there.
        EXPECT_TRUE(pattern_at(raw.data(), (size_t)std::min<int64_t>(c.after, 8192), 0)) << c.q;
    }
}

TEST(BdrvFile, ControlCodes)
{
    std::string f = bdt_path("codes");
    bdt_write_pattern(f, 4096);
    // The window is 4096 - 2 * 512 = 3072 bytes. The read-only open matters for the end of the
    // test, where a truncate has to fail.
    bdt_dev_closer d{open_ok(f + "?sector_off=2", OS_O_RDONLY)};
    ASSERT_NE(d.d, nullptr);

    int64_t pos = -1;
    ASSERT_EQ(bd_ioctl(d.d, BLOCK_GET_OFFSET, &pos, sizeof pos), 0);
    EXPECT_EQ(pos, 0);
    int64_t to = 300;
    ASSERT_EQ(bd_ioctl(d.d, BLOCK_SET_OFFSET, &to, sizeof to), 0);
    ASSERT_EQ(bd_ioctl(d.d, BLOCK_GET_OFFSET, &pos, sizeof pos), 0);
    EXPECT_EQ(pos, 300);

    uint32_t v = 0;
    ASSERT_EQ(bd_ioctl(d.d, BLOCK_GET_SECTOR_SIZE, &v, sizeof v), 0);
    EXPECT_EQ(v, 512u);
    ASSERT_EQ(bd_ioctl(d.d, BLOCK_GET_SIZE_TYPE, &v, sizeof v), 0);
    EXPECT_EQ(v, (uint32_t)BLOCK_SIZE_EXTENSIBLE);
    ASSERT_EQ(bd_ioctl(d.d, BLOCK_IS_FILE, &v, sizeof v), 0);
    EXPECT_EQ(v, 1u);
    // Set to a value that is not the expected one, so that the 0 below proves the call wrote its
    // answer.
    v = 99;
    ASSERT_EQ(bd_ioctl(d.d, BLOCK_GET_PACK_TYPE, &v, sizeof v), 0);
    EXPECT_EQ(v, 0u);
    uint64_t mask = 0;
    ASSERT_EQ(bd_ioctl(d.d, BLOCK_GET_HASH_ALGO, &mask, sizeof mask), 0);
    EXPECT_EQ(mask, 4095u); // every algorithm is computed here

    const char *p = nullptr;
    // This code returns a pointer through the argument, so the size passed is that of a pointer.
    // The path comes back as it was opened, with its query.
    ASSERT_EQ(bd_ioctl(d.d, BLOCK_GET_PATH, &p, sizeof p), 0);
    EXPECT_EQ(std::string(p), f + "?sector_off=2");

    struct bd_drv_info di;
    ASSERT_EQ(bd_drv_info(d.d, &di), 0);
    EXPECT_EQ(di.kind, (uint32_t)OS_FILE_TYPE_FILE);
    EXPECT_EQ(di.size, 3072u);  // the window, not the file
    EXPECT_EQ(di.pos, 300u);
    bd_dev_info info;
    ASSERT_EQ(bd_ioctl(d.d, BLOCK_GET_DEV_INFO, &info, sizeof info), 0);
    EXPECT_STREQ(info.drv_type, "file");
    // vol_start is in bytes, not sectors: 2 * 512 = 1024.
    EXPECT_EQ(info.vol_start, 1024u);
    EXPECT_EQ(info.size, 3072u);
    EXPECT_EQ(info.pos, 300u);
    EXPECT_EQ(info.sector_size, 512u);
    EXPECT_STREQ(info.size_type_name, "extensible size type");

    // Unknown codes: "Not supported."; a chained request too short for its
    // base offset is refused.
    EXPECT_EQ(bd_ioctl(d.d, 99, nullptr, 0), -1);
    EXPECT_EQ(bd_last_errno(d.d), VERR_NOT_SUPPORTED);
    EXPECT_STREQ(bd_last_error(d.d), "Not supported.");
    uint8_t reply[64];
    EXPECT_EQ(bd_chain_pread(d.d, "x", 1, reply, sizeof reply), -1);

    // A failure of the system call carries its error; code 30 reads it back.
    int64_t sz = 10;
    // The device was opened read-only, so the system refuses to change the size.
    EXPECT_EQ(bd_truncate(d.d, sz), -1);
    errp_rec e = {};
    ASSERT_EQ(bd_ioctl(d.d, BLOCK_GET_LAST_ERROR, &e, sizeof e), 0);
    EXPECT_LT(e.code, 0);
    // The previous recorded error was VERR_NOT_SUPPORTED; a different code shows that the failed
    // truncate replaced it.
    EXPECT_NE(e.code, VERR_NOT_SUPPORTED);
    EXPECT_GT(strlen(errp_msg(&e)), 0u);
    EXPECT_EQ(file_size(f), 4096);
}

TEST(BdrvFile, SectorSizeOption)
{
    std::string f = bdt_path("ss");
    bdt_write_pattern(f, 8192);
    // The sizes tried are the powers of two from one 512-byte sector up to 4096.
    for (int ss : {512, 1024, 2048, 4096}) {
        bdt_dev_closer d{open_ok(f + "?sector_size=" + std::to_string(ss), OS_O_RDONLY)};
        ASSERT_NE(d.d, nullptr);
        EXPECT_EQ(d.d->sector_size, ss);
    }
}

// The reason for a failed open goes to the caller's record, because there is no device left to
// ask. A null path is refused with an error code too.
TEST(BdrvFile, OpenFailuresCarryTheSystemError)
{
    errp_rec e = {};
    std::string missing = bdt_path("no/such/file");
    EXPECT_EQ(bd_opens(missing.c_str(), OS_O_RDONLY, &e), nullptr);
    EXPECT_LT(e.code, 0);
    // Matches the system's own text for a missing file, so it depends on messages being in
    // English.
    EXPECT_NE(strstr(errp_msg(&e), "No such file"), nullptr) << errp_msg(&e);
    EXPECT_EQ(bd_opens(nullptr, OS_O_RDONLY, &e), nullptr);
    EXPECT_EQ(e.code, VERR_INVALID_PARAMETER);
}

// BD_O_PROBE lets image formats be tried. The file holds only pattern bytes, so despite its
// extension it must end up with the plain file driver, with the flag or without it.
TEST(BdrvFile, ImageProbeFlagStillOpensPlainFiles)
{
    std::string f = bdt_path("img.vzz");
    bdt_write_pattern(f, 2048);
    for (uint32_t fl : {0u, (uint32_t)BD_O_PROBE}) {
        bdt_dev_closer d{open_ok(f, OS_O_RDONLY | fl)};
        ASSERT_NE(d.d, nullptr);
        EXPECT_EQ(bd_dev_drv_type(d.d), BD_DRV_FILE);
        EXPECT_EQ(bd_is_cd_image(f.c_str()), 0);
    }
}

TEST(BdrvFile, CdImageSignatures)
{
    std::string f = bdt_path("cd.iso");
    // ISO 9660 puts its first volume descriptor in sector 16 of 2048 bytes each, at 0x8000. The
    // image ends right after that one sector.
    std::vector<uint8_t> img(0x8000 + 2048, 0);
    const uint8_t iso[7] = {0x01, 'C', 'D', '0', '0', '1', 0x01};
    memcpy(img.data() + 0x8000, iso, 7);
    std::ofstream(f, std::ios::binary).write((const char *)img.data(), (std::streamsize)img.size());
    EXPECT_EQ(bd_is_cd_image(f.c_str()), 1);
    // A file that cannot be opened counts as no CD image; the call has no separate error result
    // here.
    EXPECT_EQ(bd_is_cd_image(bdt_path("none").c_str()), 0);
}

// A real block device: a loop device over a scratch file, where root may
// attach one.
TEST(BdrvFile, LoopDevice)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    std::string f = bdt_path("loop.img");
    bdt_write_pattern(f, MiB);
    std::string cmd = "losetup -f --show '" + f + "' 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        GTEST_SKIP() << "no losetup";
    char dev[128] = {};
    // The output is read before pclose, which then gives the exit status. Both are needed, as
    // losetup may fail without printing anything.
    bool got = fgets(dev, sizeof dev, p) != nullptr;
    int rc = pclose(p);
    if (!got || rc != 0 || strncmp(dev, "/dev/loop", 9) != 0)
        GTEST_SKIP() << "cannot attach a loop device here";
    // fgets keeps the newline, which would otherwise become part of the device path.
    dev[strcspn(dev, "\n")] = '\0';
    // Detaches the loop device on every way out of the test, failed assertions included. It is
    // declared before the bdt_dev_closer, and locals are destroyed in reverse order, so the closer
    // goes first and the detach comes after it.
    struct detach {
        std::string d;
        ~detach() { (void)!system(("losetup -d '" + d + "'").c_str()); }
    } guard{dev};

    bdt_dev_closer d{open_ok(std::string(dev) + "?sector_off=1", OS_O_RDONLY)};
    ASSERT_NE(d.d, nullptr);
    EXPECT_EQ(bd_size(d.d), (int64_t)(MiB - 512));
    bd_dev_info info;
    ASSERT_EQ(bd_info(d.d, &info), 0);
    // Only the low byte of kind is compared with the file type; higher bits may be set as well.
    EXPECT_EQ(info.kind & 0xff, (uint32_t)OS_FILE_TYPE_BLOCK);
    EXPECT_STREQ(info.drv_type, "disk");
    EXPECT_EQ(info.size_type, (uint32_t)BLOCK_SIZE_FIXED);
    std::vector<uint8_t> buf(4096);
    ASSERT_EQ(bd_pread(d.d, buf.data(), 4096, 0), 4096);
    // Window offset 0 is byte 512 of the scratch file, one sector in.
    EXPECT_TRUE(pattern_at(buf.data(), 4096, 512));
}

TEST(BdrvFile, ZeroPiecesStillCountTowardTheSize)
{
    // Sparse writes leave zero pieces as holes; the file must still be as
    // long as what was written.
    std::string f = bdt_path("sparse");
    std::vector<uint8_t> zero(3 * 65536, 0), data(65536, 0x5A);
    {
        bdt_dev_closer d{open_ok(f, OS_O_RDWR | OS_O_CREAT)};
        ASSERT_NE(d.d, nullptr);
        ASSERT_EQ(bd_pwrite(d.d, data.data(), 65536, 0), 65536);
        // The reported count must include the zero bytes, all 196608 of them, even if no data
        // blocks are stored for them.
        ASSERT_EQ(bd_pwrite(d.d, zero.data(), (uint32_t)zero.size(), 65536), (int)zero.size());
    }
    auto raw = bdt_read_file(f);
    ASSERT_EQ(raw.size(), 4u * 65536);
    EXPECT_EQ(raw[65535], 0x5A);
    EXPECT_EQ(raw[65536], 0);
}

// Character devices with no real size: reads from /dev/zero fill the buffer, and writes to
// /dev/null report the full length.
TEST(BdrvFile, VirtualDevices)
{
    bdt_dev_closer z{open_ok("/dev/zero", OS_O_RDONLY)};
    ASSERT_NE(z.d, nullptr);
    // Filled with a value other than 0, so that the zero checked below must have come from the
    // device.
    std::vector<uint8_t> buf(4096, 0x77);
    ASSERT_EQ(bd_pread(z.d, buf.data(), 4096, 0), 4096);
    EXPECT_EQ(buf[4095], 0);
    bd_dev_info info;
    ASSERT_EQ(bd_info(z.d, &info), 0);
    EXPECT_STREQ(info.drv_type, "dev");
    EXPECT_EQ(info.size_type, (uint32_t)BLOCK_SIZE_UNLIMITED);
    bdt_dev_closer n{open_ok("/dev/null", OS_O_WRONLY)};
    ASSERT_NE(n.d, nullptr);
    EXPECT_EQ(bd_pwrite(n.d, buf.data(), 4096, 0), 4096);
}

// The scheme is stripped and the query still applies: the window starts at byte 512 and 2048 - 512
// = 1536 bytes remain.
TEST(BdrvFile, FileSchemeOpensTheLocalPath)
{
    std::string f = bdt_path("scheme");
    bdt_write_pattern(f, 2048);
    bdt_dev_closer d{open_ok("file://" + f + "?sector_off=1", OS_O_RDONLY)};
    ASSERT_NE(d.d, nullptr);
    EXPECT_EQ(bd_dev_drv_type(d.d), BD_DRV_FILE);
    EXPECT_EQ(bd_size(d.d), 1536);
    uint8_t b = 0;
    ASSERT_EQ(bd_pread(d.d, &b, 1, 0), 1);
    EXPECT_EQ(b, bdt_byte(512));
}

// Writing is allowed only if neither the URL nor the caller asks for read-only. With flags 0 the
// caller names no access mode, and the URL's rw decides.
TEST(BdrvFile, FlagsAndTimeoutOptions)
{
    std::string f = bdt_path("flags");
    struct {
        std::string q;
        uint32_t flags;
        bool writes;
    } cases[] = {
        {"", OS_O_RDWR, true},
        {"flags=readonly", OS_O_RDWR, false},  // the user's read-only wins
        {"flags=rw", OS_O_RDONLY, false},      // and so does the caller's
        {"flags=rw", 0, true},
        {"flags=sync&read_timeout=1&write_timeout=600", OS_O_RDWR, true},
    };
    std::vector<uint8_t> w(512, 0x42);
    for (auto &c : cases) {
        // Written anew for each case, since an earlier case may have overwritten the first 512
        // bytes.
        bdt_write_pattern(f, 4096);
        bdt_dev_closer d{open_ok(f + "?" + c.q, c.flags)};
        ASSERT_NE(d.d, nullptr) << c.q;
        int n = bd_pwrite(d.d, w.data(), 512, 0);
        EXPECT_EQ(n == 512, c.writes) << c.q << " flags=" << c.flags;
        if (!c.writes) {
            EXPECT_LT(n, 0) << c.q;
            // A refused write must also leave the data alone, not just return an error.
            EXPECT_EQ(bdt_read_file(f)[0], bdt_byte(0)) << c.q;
        }
    }
}
