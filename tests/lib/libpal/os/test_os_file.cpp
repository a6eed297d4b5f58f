/*
 * Tests the file front end through a driver that sits over the local one, records requests and
 * fails on demand. The fixture copies the local driver's table, replaces five slots and registers
 * a probe that claims paths containing "/spy_"; other names go to the plain driver. Tests steer
 * the spy through the global g_spy, which is reset before each test, then check return values,
 * recorded calls and the bytes on disk. Much of this concerns sparse writing, where zero runs are
 * skipped or punched and a high-water mark (hwm) decides the length the file must have at close.
 */
#include "libpal/os/os_file.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "liblog/log2.h"
#include "libpal/os/posix/os_file_posix.h"

namespace {

// A driver over the local one that records what the front end asks of it
// and can be told to misbehave.
struct Spy {
    // Offset and length of each request as the front end made it, in call order. Only positioned
    // single-buffer writes are recorded, because the spy leaves the sequential and vectored write
    // slots to the local driver.
    std::vector<std::pair<int64_t, size_t>> writes, punches;
    size_t short_max = 0;  // cut every write to this many bytes
    bool punch_unsupported = false;
    bool fail_write = false, fail_truncate = false, fail_sync = false, fail_size = false;
    bool stat_as_device = false;  // describe the file as a block device
    int timeout_cmd = -1;
    int32_t timeout_ms = 0;
};
Spy g_spy;
os_file_ops g_spy_ops;

ssize_t spy_pwrit(uintptr_t f, const void *d, size_t n, int64_t off) {
    // Recorded before any failure or cut, so the list shows what was asked for and not what
    // reached the file.
    g_spy.writes.emplace_back(off, n);
    if (g_spy.fail_write) {
        errno = ENOSPC;
        return -1;
    }
    // A short write is a success with a smaller count, which leaves the caller to send the rest.
    if (g_spy.short_max && n > g_spy.short_max)
        n = g_spy.short_max;
    return os_local_file_pwrit(f, d, n, off);
}

int spy_ioctl(uintptr_t f, int cmd, void *arg, size_t len) {
    if (cmd == OS_FILE_PUNCH_HOLE) {
        auto *p = static_cast<os_file_punch *>(arg);
        g_spy.punches.emplace_back(p->offset, static_cast<size_t>(p->length));
        // The attempt is already in the list at this point, so a test can tell a refused punch
        // from one that was never tried. Failure of an ioctl is 0 here, unlike the -1 of a write.
        if (g_spy.punch_unsupported) {
            errno = EOPNOTSUPP;
            return 0;
        }
    }
    if (cmd == OS_FILE_GET_STAT && g_spy.stat_as_device) {
        int r = os_local_file_ioctl(f, cmd, arg, len);
        auto *st = static_cast<os_file_stat *>(arg);
        // Only the file type bits change; permissions and the other fields stay as the local
        // driver filled them.
        st->mode = (st->mode & ~S_IFMT) | S_IFBLK;
        return r;
    }
    if (cmd == OS_FILE_SET_READ_TIMEOUT || cmd == OS_FILE_SET_WRITE_TIMEOUT) {
        g_spy.timeout_cmd = cmd;
        // Holds the value after the front end has adjusted it, since the request reaches the
        // driver last.
        g_spy.timeout_ms = *static_cast<int32_t *>(arg);
    }
    return os_local_file_ioctl(f, cmd, arg, len);
}

int spy_truncate(uintptr_t f, int64_t len) {
    if (g_spy.fail_truncate) {
        errno = EIO;
        return 0;
    }
    return os_local_file_truncate(f, len);
}

int spy_sync(uintptr_t f) {
    if (g_spy.fail_sync) {
        errno = EIO;
        return 0;
    }
    return os_local_file_sync(f);
}

int64_t spy_size(uintptr_t f) {
    if (g_spy.fail_size) {
        errno = EIO;
        return -1;
    }
    return os_local_file_size(f);
}

// The slash belongs to the match, so a name has to begin with spy_ to get this driver. A null
// result leaves the path to the other drivers.
os_file_ops *spy_probe(const char *path) { return strstr(path, "/spy_") ? &g_spy_ops : nullptr; }

class OsFile : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Start from the whole local table so that slots without a spy version keep working, then
        // override. The copy has to come first, or it would wipe the replacements.
        g_spy_ops = g_os_local_file_ops;
        g_spy_ops.name = "spy";
        g_spy_ops.pwrit = spy_pwrit;
        g_spy_ops.ioctl = spy_ioctl;
        g_spy_ops.truncate = spy_truncate;
        g_spy_ops.sync = spy_sync;
        g_spy_ops.size = spy_size;
        os_file_drv_probe p = {nullptr, spy_probe};
        ASSERT_EQ(0, os_file_drv_register(&p));
    }
    void SetUp() override {
        char tmpl[] = "/tmp/vz_os_file_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        // Clears the recorded calls and the failure switches, so no test inherits a fault from the
        // one before.
        g_spy = Spy{};
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const char *name) const { return dir_ + "/" + name; }

    static std::string slurp(const std::string &p) {
        std::string s;
        int fd = open(p.c_str(), O_RDONLY);
        char b[65536];
        ssize_t n;
        // The loop ends at end of file or on an error, so a file that cannot be opened also comes
        // back as an empty string.
        while ((n = read(fd, b, sizeof(b))) > 0)
            s.append(b, static_cast<size_t>(n));
        close(fd);
        return s;
    }
    static void put(const std::string &p, const std::string &data) {
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_EQ(static_cast<ssize_t>(data.size()), write(fd, data.data(), data.size()));
        close(fd);
    }
    // Bytes actually allocated, in 512-byte blocks.
    static int64_t blocks(const std::string &p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 ? st.st_blocks : -1;
    }
    static bool has_hole_at(const std::string &p, off_t off) {
        int fd = open(p.c_str(), O_RDONLY);
        off_t h = lseek(fd, off, SEEK_HOLE);
        close(fd);
        // SEEK_HOLE returns the first hole at or after the given offset, so getting the same
        // offset back means it already lies in a hole.
        return h == off;
    }

    std::string dir_;
};

// The raw argument turns off the merging of doubled slashes: "/a//b" stays as it is with 1 and
// becomes "/a/b" with 0. The file: prefix is removed in both modes. Blanks, quotes and backslashes
// in ordinary names pass through unchanged.
TEST_F(OsFile, PreparePath) {
    struct {
        const char *in;
        int raw;
        const char *want;
    } cases[] = {
        {"file://dir/x", 0, "dir/x"},
        {"file://dir/x", 1, "dir/x"},
        {"/a//b", 1, "/a//b"},
        {"/a//b", 0, "/a/b"},
        {"a\\b", 1, "a\\b"},  // a backslash is part of a name
        {" lead", 0, " lead"},
        {"\"q\"", 0, "\"q\""},
        {"file:\\\\\\?\\c/d", 1, "c/d"},
        {"\\?\\c", 1, "\\?\\c"},
        {"\\\\.\\PhysicalMemory", 0, "/dev/pmem"},
    };
    for (const auto &c : cases) {
        char out[4096];
        ASSERT_NE(nullptr, os_file_prepare_path(c.in, c.raw, out)) << c.in;
        EXPECT_STREQ(c.want, out) << c.in << " raw=" << c.raw;
    }
    std::string too_long(5000, 'a');
    char out[4096];
    // 5000 characters cannot fit in the 4096-byte output; the path is refused with an error, not
    // shortened.
    EXPECT_EQ(nullptr, os_file_prepare_path(too_long.c_str(), 1, out));
    EXPECT_EQ(ENAMETOOLONG, errno);
}

TEST_F(OsFile, LookupDriverByDevName) {
    EXPECT_STREQ("file", os_file_lookup_drv("/tmp/x")->name);
    EXPECT_STREQ("file", os_file_lookup_drv("/dev/urandom")->name);
    EXPECT_STREQ("spy", os_file_lookup_drv("/tmp/spy_x")->name);  // probes come first
}

TEST_F(OsFile, SubstreamKind) {
    struct {
        // The lists contain NUL bytes, so the strings are built with an explicit length; without
        // it each would stop at the first NUL.
        std::string list;
        int want;
    } cases[] = {
        {std::string("f\0", 2), 0},
        {std::string("f\0S\0n\0", 6), 1},
        {std::string("f\0A\0n\0", 6), 2},
        {std::string("f\0X\0", 4), 3},
        {std::string("f\0Q\0n\0", 6), -1},
        {std::string("\0", 1), -1},
        {std::string("f\0X\0n\0m\0", 8), -1},
    };
    for (const auto &c : cases) {
        // An empty string ends the list, so one more NUL goes after the last entry's own. The
        // number of entries matters as well as the letter: f, X is kind 3, but f, X, n, m is -1.
        std::string zz = c.list + std::string(1, '\0');
        EXPECT_EQ(c.want, os_file_substream_kind(zz.c_str())) << testing::PrintToString(c.list);
    }
}

TEST_F(OsFile, SubstreamOpen) {
    std::string f = path("base");
    put(f, "hello");
    // A list with the file name alone opens the file itself, and the handle then reports just that
    // name as its path.
    std::string one = f + std::string("\0\0", 2);
    os_file *h = os_file_open(one.c_str(), OS_O_RDONLY | OS_O_SUBSTREAM);
    ASSERT_NE(nullptr, h);
    char b[8] = {};
    EXPECT_EQ(5, os_file_read(h, b, sizeof(b)));
    EXPECT_STREQ(f.c_str(), os_file_get_path(h));
    EXPECT_EQ(1, os_file_close(h));

    std::string s = f + std::string("\0S\0n\0\0", 6);
    // Cleared first so that the value checked below must come from this open.
    errno = 0;
    EXPECT_EQ(nullptr, os_file_open(s.c_str(), OS_O_RDONLY | OS_O_SUBSTREAM));
    EXPECT_EQ(verr_2_posix(VERR_NOT_SUPPORTED), errno);
    std::string none("\0\0", 2);
    EXPECT_EQ(nullptr, os_file_open(none.c_str(), OS_O_RDONLY | OS_O_SUBSTREAM));
    EXPECT_EQ(verr_2_posix(VERR_INVALID_PARAMETER), errno);
}

// Words may be separated by commas, hyphens or dots, and case does not matter. Unknown words add
// nothing. Access words do not add up: "rw,readonly" gives read-only.
TEST_F(OsFile, TextFlags) {
    struct {
        const char *text;
        uint32_t want;
    } cases[] = {
        {"rw,direct", 0x44},
        {"readonly-sync.vss", OS_O_RDONLY | OS_O_SYNC | OS_O_VSS},
        {"RW,foo", OS_O_RDWR},
        {"rw,readonly", OS_O_RDONLY},
        {"", 0},
    };
    for (const auto &c : cases) {
        // The parser takes a writable buffer, so it gets a copy and not the literal.
        std::string t = c.text;
        EXPECT_EQ(c.want, os_sflag2pf(t.data())) << c.text;
    }
}

// In the first table execute access counts as reading, so execute plus write becomes read-write.
// OS_CREATE_NEW gives only the create flag, and the unknown disposition 9 adds nothing.
TEST_F(OsFile, FlagConversions) {
    struct {
        uint32_t access, disp, want;
    } win[] = {
        {OS_GENERIC_READ | OS_GENERIC_WRITE, OS_OPEN_EXISTING, OS_O_RDWR},
        {OS_GENERIC_EXECUTE | OS_GENERIC_WRITE, OS_CREATE_NEW, OS_O_RDWR | OS_O_CREAT},
        {OS_GENERIC_READ, OS_TRUNCATE_EXISTING, OS_O_RDONLY | OS_O_TRUNC},
        {OS_GENERIC_WRITE, OS_CREATE_ALWAYS, OS_O_WRONLY | OS_O_CREAT | OS_O_TRUNC},
        {0, OS_OPEN_ALWAYS, OS_O_CREAT},
        {0, 9, 0},
    };
    for (const auto &c : win)
        EXPECT_EQ(c.want, os_win_flag_2_pf(c.access, c.disp)) << c.access << " " << c.disp;

    // 0x80 is expected for all three inputs, so PL_O_EXCL shows no bit of its own in the last one.
    // The invalid access value 3 yields no access flag.
    EXPECT_EQ(OS_O_RDONLY | 0x80u, pl_oflag_2_pf(PL_O_RDONLY));
    EXPECT_EQ(0x80u, pl_oflag_2_pf(3));
    EXPECT_EQ(OS_O_RDWR | OS_O_CREAT | OS_O_TRUNC | OS_O_SYNC | 0x80u,
              pl_oflag_2_pf(PL_O_RDWR | PL_O_CREAT | PL_O_TRUNC | PL_O_SYNC | PL_O_EXCL));
    EXPECT_EQ(O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, pl_oflag_2_os(PL_O_WRONLY | PL_O_CREAT | PL_O_EXCL | PL_O_CLOEXEC));
    EXPECT_EQ(O_RDONLY, pl_oflag_2_os(3));
    int all = PL_O_RDWR | PL_O_CREAT | PL_O_APPEND | PL_O_TRUNC | PL_O_DIRECT | PL_O_EXCL | PL_O_NOFOLLOW |
              PL_O_NONBLOCK | PL_O_SYNC | PL_O_DIRECTORY | PL_O_CLOEXEC;
    // Converting there and back must lose nothing, which catches a flag missing from either
    // direction.
    EXPECT_EQ(all, os_oflag_2_pl(pl_oflag_2_os(all)));
    // On Linux O_SYNC includes the O_DSYNC bit, so the data-only form alone already has to be
    // reported as synchronous.
    EXPECT_EQ(PL_O_SYNC, os_oflag_2_pl(O_DSYNC));
    EXPECT_EQ(0, os_oflag_2_pl(O_ACCMODE));
}

// The first argument selects which set of error numbers the second belongs to. On Linux EIO is 5,
// so the value 5 is class 1 under set 2 but class 3 under set 1. Zero is class 0 in both.
TEST_F(OsFile, ErrorClass) {
    EXPECT_EQ(1, os_errno_2_class(2, EIO));
    EXPECT_EQ(2, os_errno_2_class(2, ENXIO));
    EXPECT_EQ(3, os_errno_2_class(2, ENOSPC));
    EXPECT_EQ(1, os_errno_2_class(1, 1117));
    EXPECT_EQ(1, os_errno_2_class(1, 23));
    EXPECT_EQ(2, os_errno_2_class(1, 2));
    EXPECT_EQ(3, os_errno_2_class(1, 5));
    EXPECT_EQ(0, os_errno_2_class(1, 0));
    EXPECT_EQ(0, os_errno_2_class(2, 0));
}

TEST_F(OsFile, LastVperrorFillsRecord) {
    errp_rec e{};
    errno = ENOSPC;
    EXPECT_EQ(0, os_file_last_vperror(nullptr, &e));
    EXPECT_EQ(os_verr_get(ENOSPC), e.code);
    EXPECT_STREQ(strerror(ENOSPC), errp_msg(&e));
    // Filling the record must leave errno alone, so that the caller can still read the original
    // error.
    EXPECT_EQ(ENOSPC, errno);
    errno = EIO;
    EXPECT_EQ(os_verr_get(EIO), os_file_last_verr());
}

TEST_F(OsFile, NullFileIoctlIsQuietFailure) { EXPECT_EQ(0, os_file_ioctl(nullptr, OS_FILE_GET_INFO, nullptr, 0)); }

// Times are held between 1000 and 600000 ms: 500 is raised to 1000 and 700000 is lowered to
// 600000. A negative value is also raised to 1000, so it does not mean waiting without limit.
TEST_F(OsFile, TimeoutsAreClamped) {
    std::string p = path("spy_t");
    os_file *f = os_file_open(p.c_str(), OS_O_RDWR | OS_O_CREAT);
    ASSERT_NE(nullptr, f);
    struct {
        int is_read;
        int32_t ms, want;
        int cmd;
    } cases[] = {
        {1, 500, 1000, OS_FILE_SET_READ_TIMEOUT},
        {0, 700000, 600000, OS_FILE_SET_WRITE_TIMEOUT},
        {1, 5000, 5000, OS_FILE_SET_READ_TIMEOUT},
        {0, -1, 1000, OS_FILE_SET_WRITE_TIMEOUT},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(1, os_file_read_write_timeout(f, c.is_read, c.ms));
        EXPECT_EQ(c.cmd, g_spy.timeout_cmd);
        EXPECT_EQ(c.want, g_spy.timeout_ms) << c.ms;
    }
    EXPECT_EQ(1, os_file_close(f));
}

TEST_F(OsFile, MissingSlotFailsChecked) {
    // All slots are null, so each call has to notice that and return its own failure value: -1
    // where a count or size is expected, 0 where the result is a success flag.
    os_file_ops empty = {};
    empty.name = "empty";
    os_file fake = {};
    fake.handle = 1;
    fake.ops = &empty;
    char b[4];
    EXPECT_EQ(-1, os_file_read(&fake, b, 4));
    EXPECT_EQ(-1, os_file_write(&fake, b, 4));
    EXPECT_EQ(-1, os_file_pwrit(&fake, b, 4, 0));
    EXPECT_EQ(0, os_file_fsync(&fake));
    EXPECT_EQ(-1, os_file_size(&fake));
    EXPECT_EQ(0, os_file_ioctl(&fake, OS_FILE_GET_INFO, nullptr, 0));
    EXPECT_EQ(0, os_file_close(&fake));  // the record stays the caller's
}

// 200 KiB whose second 64 KiB piece is zero, the rest data.
std::string mixed_200k() {
    std::string d(200 * 1024, 'd');
    memset(&d[64 * 1024], 0, 64 * 1024);
    return d;
}

// The buffer is examined in 64 KiB pieces counted from its own start, not from the file's. Piece 0
// is written, piece 1 is punched, and piece 2 is joined with the 8 KiB rest into one write of
// 65536 + 8192 = 73728 bytes.
TEST_F(OsFile, SparseWriteCoalescesAndPunches) {
    std::string p = path("spy_mixed");
    put(p, std::string(300 * 1024, 'o'));  // old bytes under the zero piece
    os_file *f = os_file_open(p.c_str(), OS_O_RDWR | OS_O_SPARSE);
    ASSERT_NE(nullptr, f);
    std::string d = mixed_200k();
    // A multiple of 4096 lets the zero piece cover whole blocks on a file system with 4 KiB
    // blocks; partly covered blocks would be zeroed but not released.
    const int64_t off = 4096;
    EXPECT_EQ(static_cast<ssize_t>(d.size()), os_file_pwrit(f, d.data(), d.size(), off));
    using W = std::vector<std::pair<int64_t, size_t>>;
    EXPECT_EQ((W{{off, 65536}, {off + 131072, 73728}}), g_spy.writes);
    EXPECT_EQ((W{{off + 65536, 65536}}), g_spy.punches);
    EXPECT_EQ(1, os_file_close(f));
    std::string got = slurp(p);
    ASSERT_EQ(300u * 1024, got.size());
    EXPECT_EQ(d, got.substr(off, d.size()));
    EXPECT_TRUE(has_hole_at(p, off + 65536));
}

TEST_F(OsFile, SparseZeroRunOverFreshDataIsWrittenWithoutPunch) {
    // Opened with truncation: no punching, yet zeros over bytes written in
    // this same open must not leave those bytes behind.
    std::string p = path("spy_trunc");
    os_file *f = os_file_open(p.c_str(), OS_O_RDWR | OS_O_CREAT | OS_O_TRUNC | OS_O_SPARSE);
    ASSERT_NE(nullptr, f);
    std::string data(128 * 1024, 'x'), zeros(128 * 1024, '\0');
    EXPECT_EQ(131072, os_file_pwrit(f, data.data(), data.size(), 0));
    // Starts at 64 KiB, so its first half lies over the x bytes just written and its second half
    // past the end at 128 KiB. The file must finish at 65536 + 131072 = 196608 bytes.
    EXPECT_EQ(131072, os_file_pwrit(f, zeros.data(), zeros.size(), 65536));
    EXPECT_TRUE(g_spy.punches.empty());
    EXPECT_EQ(1, os_file_close(f));
    std::string got = slurp(p);
    ASSERT_EQ(196608u, got.size());
    EXPECT_EQ(std::string(65536, 'x'), got.substr(0, 65536));
    EXPECT_EQ(std::string(131072, '\0'), got.substr(65536));
}

// Zeros past the end are neither written nor left out of the length: the
// file has its size as soon as the write returns, skipped or punched.
TEST_F(OsFile, SparseZerosBeyondEndAreSkippedAndTheFileGrowsAtOnce) {
    for (uint32_t trunc : {uint32_t{OS_O_TRUNC}, uint32_t{0}}) {
        std::string p = path("spy_tail");
        g_spy = Spy{};
        put(p, "head");
        os_file *f = os_file_open(p.c_str(), OS_O_RDWR | OS_O_CREAT | trunc | OS_O_SPARSE);
        ASSERT_NE(nullptr, f);
        // Truncation leaves no old bytes to remove, so punching is off for that open and on for
        // the other.
        EXPECT_EQ(trunc ? 0 : 1, f->punch);
        std::string zeros(256 * 1024, '\0');
        EXPECT_EQ(262144, os_file_pwrit(f, zeros.data(), zeros.size(), 1 << 20));
        EXPECT_TRUE(g_spy.writes.empty());
        EXPECT_EQ(trunc ? 0u : 1u, g_spy.punches.size());
        struct stat st;
        ASSERT_EQ(0, stat(p.c_str(), &st));
        // Checked while the file is still open, because close could also set the length and hide a
        // late extension.
        EXPECT_EQ((1 << 20) + 262144, st.st_size) << "trunc=" << trunc;
        // a later zero run inside the file changes nothing of the length
        EXPECT_EQ(65536, os_file_pwrit(f, zeros.data(), 65536, 4096));
        ASSERT_EQ(0, stat(p.c_str(), &st));
        EXPECT_EQ((1 << 20) + 262144, st.st_size);
        EXPECT_EQ(1, os_file_close(f));
        ASSERT_EQ(0, stat(p.c_str(), &st));
        EXPECT_EQ((1 << 20) + 262144, st.st_size);
        // without punching, zeros inside the file are written
        EXPECT_LE(blocks(p), trunc ? 8 + 128 : 8) << "only what was written is allocated";
        EXPECT_EQ(trunc ? std::string(4, '\0') : std::string("head"), slurp(p).substr(0, 4));
    }
}

TEST_F(OsFile, SparseFallsBackToZerosWithoutHolePunching) {
    std::string p = path("spy_nopunch");
    put(p, std::string(200 * 1024, 'o'));
    g_spy.punch_unsupported = true;
    os_file *f = os_file_open(p.c_str(), OS_O_RDWR | OS_O_SPARSE);
    ASSERT_NE(nullptr, f);
    std::string d = mixed_200k();
    EXPECT_EQ(static_cast<ssize_t>(d.size()), os_file_pwrit(f, d.data(), d.size(), 0));
    // The single zero piece is tried once as a punch; after the refusal it has to be written, or
    // the old o bytes would remain.
    EXPECT_EQ(1u, g_spy.punches.size());
    EXPECT_EQ(1, os_file_close(f));
    EXPECT_EQ(d, slurp(p));
}

TEST_F(OsFile, SparseShortWritesAreCarriedOn) {
    std::string p = path("spy_short");
    g_spy.short_max = 1000;
    os_file *f = os_file_open(p.c_str(), OS_O_RDWR | OS_O_CREAT | OS_O_SPARSE);
    ASSERT_NE(nullptr, f);
    std::string d = mixed_200k();
    EXPECT_EQ(static_cast<ssize_t>(d.size()), os_file_pwrit(f, d.data(), d.size(), 0));
    // The two data runs hold 65536 + 73728 bytes, so at 1000 bytes a call they take at least 66 +
    // 74 = 140 writes.
    EXPECT_GT(g_spy.writes.size(), 2u);
    EXPECT_EQ(1, os_file_close(f));
    EXPECT_EQ(d, slurp(p));
}

TEST_F(OsFile, SparseWriteFailureIsReported) {
    std::string p = path("spy_fail");
    g_spy.fail_write = true;
    os_file *f = os_file_open(p.c_str(), OS_O_RDWR | OS_O_CREAT | OS_O_SPARSE);
    ASSERT_NE(nullptr, f);
    std::string d(1000, 'a');
    EXPECT_EQ(-1, os_file_pwrit(f, d.data(), d.size(), 0));
    EXPECT_EQ(ENOSPC, errno);
    // Cleared before the close so that the size check below depends only on the mark: a mark of
    // 1000 would make close extend the empty file.
    g_spy.fail_write = false;
    EXPECT_EQ(1, os_file_close(f));
    EXPECT_EQ(0u, slurp(p).size()) << "a failed write must not raise the mark";
}

TEST_F(OsFile, FullTransfersCarryOnOverShortOnes) {
    std::string p = path("spy_full");
    g_spy.short_max = 7;
    os_file *f = os_file_open(p.c_str(), OS_O_RDWR | OS_O_CREAT);
    ASSERT_NE(nullptr, f);
    std::string d(100, '\0');
    for (size_t i = 0; i < d.size(); i++)
        d[i] = char('a' + i % 26);
    // The full write returns 0 for success and not a count, whereas the full read below returns
    // the number of bytes. At 7 bytes a call, 100 bytes take 15 writes.
    EXPECT_EQ(0, os_file_pwrit_full(f, d.data(), d.size(), 10));
    EXPECT_GT(g_spy.writes.size(), 10u);
    std::string got(200, 'x');
    // A read past the end gives what there is.
    EXPECT_EQ(60, os_file_pread_full(f, got.data(), got.size(), 50));
    EXPECT_EQ(d.substr(40), got.substr(0, 60));
    EXPECT_EQ(0, os_file_pread_full(f, got.data(), got.size(), 500));
    g_spy.fail_write = true;
    EXPECT_EQ(-1, os_file_pwrit_full(f, d.data(), d.size(), 0));
    EXPECT_EQ(ENOSPC, errno);
    g_spy.fail_write = false;
    EXPECT_EQ(1, os_file_close(f));
    EXPECT_EQ(std::string(10, '\0') + d, slurp(p));
}

TEST_F(OsFile, SparseWriteBelowTheStartFails) {
    std::string p = path("spy_neg");
    os_file *f = os_file_open(p.c_str(), OS_O_RDWR | OS_O_CREAT | OS_O_TRUNC | OS_O_SPARSE);
    ASSERT_NE(nullptr, f);
    std::string zeros(65536, '\0');
    // -1 is left out because it has a meaning of its own. For -2 the end would be 65534, a valid
    // position, so checking the end alone would let it through; INT64_MIN covers the extreme of
    // the range.
    for (int64_t off : {int64_t{-2}, int64_t{-65536}, INT64_MIN}) {
        errno = 0;
        EXPECT_EQ(-1, os_file_pwrit(f, zeros.data(), zeros.size(), off)) << off;
        EXPECT_EQ(EINVAL, errno) << off;
    }
    EXPECT_EQ(0, f->hwm);
    EXPECT_EQ(1, os_file_close(f));
}

TEST_F(OsFile, OffsetMinusOneBypassesSparseTracking) {
    std::string p = path("spy_seq");
    os_file *f = os_file_open(p.c_str(), OS_O_RDWR | OS_O_CREAT | OS_O_SPARSE);
    ASSERT_NE(nullptr, f);
    std::string zeros(70000, '\0');
    // Offset -1 hands the buffer to the driver whole, zeros included, and leaves the mark alone.
    // Without this the 70000 zeros would be treated as a run to skip.
    EXPECT_EQ(70000, os_file_pwrit(f, zeros.data(), zeros.size(), -1));
    EXPECT_EQ(1u, g_spy.writes.size());
    EXPECT_TRUE(g_spy.punches.empty());
    EXPECT_EQ(0, f->hwm);
    EXPECT_EQ(1, os_file_close(f));
}

TEST_F(OsFile, CloseKeepsBytesWrittenPastTheMark) {
    std::string p = path("spy_keep");
    os_file *f = os_file_open(p.c_str(), OS_O_RDWR | OS_O_CREAT | OS_O_TRUNC | OS_O_SPARSE);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(5, os_file_pwrit(f, "hello", 5, 0));
    // The positioned write did not move the file position, so these six bytes land at 0, over
    // "hello". The mark is still 5 while the file is longer, and close must not cut it back to the
    // mark.
    EXPECT_EQ(6, os_file_write(f, "world!", 6));  // sequential: not tracked
    struct iovec v = {const_cast<char *>("tail"), 4};
    EXPECT_EQ(4, os_file_pwritv(f, &v, 1, 100));
    EXPECT_EQ(1, os_file_close(f));
    std::string got = slurp(p);
    ASSERT_EQ(104u, got.size());
    EXPECT_EQ("world!", got.substr(0, 6)) << "sequential write at position 0 overwrote";
    EXPECT_EQ("tail", got.substr(100));
}

TEST_F(OsFile, CloseReportsFailedTruncateOrSync) {
    struct {
        bool trunc, sync;
    } cases[] = {{true, false}, {false, true}};
    for (const auto &c : cases) {
        std::string p = path("spy_close");
        g_spy = Spy{};
        os_file *f = os_file_open(p.c_str(), OS_O_RDWR | OS_O_CREAT | OS_O_TRUNC | OS_O_SPARSE);
        ASSERT_NE(nullptr, f);
        std::string zeros(4096, '\0');
        // Raises the mark to 8192 + 4096 = 12288.
        EXPECT_EQ(4096, os_file_pwrit(f, zeros.data(), zeros.size(), 8192));
        ASSERT_EQ(0, truncate(p.c_str(), 100));  // cut behind our back: close must grow it again
        // The failures are switched on only now, because the write above may itself need to set
        // the length.
        g_spy.fail_truncate = c.trunc;
        g_spy.fail_sync = c.sync;
        EXPECT_EQ(0, os_file_close(f)) << "trunc=" << c.trunc << " sync=" << c.sync;
    }
}

// A zero run past the end that cannot extend the file is a failed write.
TEST_F(OsFile, SparseWriteFailsWhenTheFileCannotGrow) {
    std::string p = path("spy_nogrow");
    os_file *f = os_file_open(p.c_str(), OS_O_RDWR | OS_O_CREAT | OS_O_TRUNC | OS_O_SPARSE);
    ASSERT_NE(nullptr, f);
    std::string zeros(65536, '\0');
    g_spy.fail_truncate = true;
    // The zeros are not written, so extending the file is the only trace they leave; when that
    // fails, the write has no result to report.
    EXPECT_EQ(-1, os_file_pwrit(f, zeros.data(), zeros.size(), 8192));
    EXPECT_EQ(0, f->hwm) << "a failed write must not raise the mark";
    g_spy.fail_truncate = false;
    EXPECT_EQ(1, os_file_close(f));
    EXPECT_EQ(0u, slurp(p).size());
}

// Without the size close cannot know whether a cut is safe: bytes written
// by the untracked calls past the mark stay, and the close reports it.
TEST_F(OsFile, CloseWithUnknownSizeReportsAndDoesNotCut) {
    std::string p = path("spy_nosize");
    os_file *f = os_file_open(p.c_str(), OS_O_RDWR | OS_O_CREAT | OS_O_TRUNC | OS_O_SPARSE);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(5, os_file_pwrit(f, "hello", 5, 0));
    std::string tail(100, 't');
    EXPECT_EQ(100, os_file_write(f, tail.data(), tail.size()));
    // Set after the writes so that the query made by close is the one that fails. The mark is 5
    // and the file holds 100 bytes, so a cut to the mark would lose 95.
    g_spy.fail_size = true;
    EXPECT_EQ(0, os_file_close(f));
    EXPECT_EQ(tail, slurp(p));
}

TEST_F(OsFile, SparseNeedsWriteAccess) {
    std::string p = path("ro");
    put(p, "abc");
    os_file *f = os_file_open(p.c_str(), OS_O_RDONLY | OS_O_SPARSE);
    ASSERT_NE(nullptr, f);
    // The request is dropped without an error: the open succeeds and the handle simply works
    // without sparse handling.
    EXPECT_EQ(0, f->sparse);
    EXPECT_EQ(1, os_file_close(f));
    f = os_file_open(p.c_str(), OS_O_RDWR | OS_O_SPARSE);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(1, f->sparse);
    EXPECT_EQ(1, f->punch);
    // Opened without truncation, the mark starts at the existing length of 3 bytes.
    EXPECT_EQ(3, f->hwm);
    EXPECT_EQ(0, os_file_pwrit(f, "", 0, 1 << 20));
    EXPECT_EQ(3, f->hwm) << "an empty write must not grow the file";
    EXPECT_EQ(1, os_file_close(f));
}

TEST_F(OsFile, DeleteOnClose) {
    std::string p = path("gone");
    os_file *f = os_file_open(p.c_str(), OS_O_RDWR | OS_O_CREAT);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(1, os_file_delete_on_close(f, 1));
    EXPECT_EQ(1, os_file_close(f));
    EXPECT_NE(0, access(p.c_str(), F_OK));
}

TEST_F(OsFile, Open3AndOpen2) {
    std::string p = path("o3");
    os_file *f = os_file_open3(p.c_str(), PL_O_RDWR | PL_O_CREAT | PL_O_EXCL, 0600);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(3, os_file_write(f, "abc", 3));
    EXPECT_EQ(1, os_file_close(f));
    struct stat st;
    ASSERT_EQ(0, stat(p.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    // The file exists by now, so the exclusive flag has to reach the system call for this to fail
    // with EEXIST.
    EXPECT_EQ(nullptr, os_file_open3(p.c_str(), PL_O_RDWR | PL_O_CREAT | PL_O_EXCL, 0600));
    EXPECT_EQ(EEXIST, errno);

    f = os_file_open2(p.c_str(), OS_GENERIC_READ, 0, nullptr, OS_OPEN_EXISTING, 0);
    ASSERT_NE(nullptr, f);
    char b[4] = {};
    EXPECT_EQ(3, os_file_read(f, b, 3));
    EXPECT_STREQ("abc", b);
    EXPECT_EQ(1, os_file_close(f));
}

TEST_F(OsFile, GetInfoByPath) {
    std::string p = path("info");
    put(p, std::string(100, 'a'));
    os_file_info info;
    // Filled with non-zero bytes first, so that the zero offset and the empty name below prove
    // these fields were really set.
    memset(&info, 0x5A, sizeof(info));
    EXPECT_EQ(1, os_file_get_info_by_path(p.c_str(), &info));
    EXPECT_EQ(2u, info.type);
    EXPECT_EQ(100u, info.size);
    EXPECT_EQ(512u, info.sector_size);
    EXPECT_EQ(0u, info.offset);
    EXPECT_STREQ("", info.name);
    EXPECT_EQ(0, os_file_get_info_by_path(path("missing").c_str(), &info));
}

// Every log line as "source|text", taken instead of the outputs.
struct LogCapture {
    static std::vector<std::string> &lines() {
        static std::vector<std::string> v;
        return v;
    }
    // The callback receives the format and its arguments separately, so the text is put together
    // here; anything beyond 511 characters is cut.
    static int cb(int, const char *, const char *file, int, const char *, int, const char *fmt, va_list ap) {
        char buf[512];
        vsnprintf(buf, sizeof(buf), fmt, ap);
        lines().push_back(std::string(file ? file : "") + "|" + buf);
        return 0;
    }
    LogCapture() {
        lines().clear();
        log2_set_plugin_callback(nullptr, cb);
    }
    // The callback is global and must be removed when the object goes, or later tests would keep
    // adding lines.
    ~LogCapture() { log2_set_plugin_callback(nullptr, nullptr); }
    bool has(const std::string &line) const {
        for (const auto &l : lines())
            if (l == line)
                return true;
        return false;
    }
};

TEST_F(OsFile, LogLinesCarryTheirSourceAndText) {
    std::string p = path("spy_log");
    os_file *f = os_file_open(p.c_str(), OS_O_RDWR | OS_O_CREAT);
    ASSERT_NE(nullptr, f);
    os_file_ops empty = {};
    os_file fake = {};
    fake.handle = 1;
    fake.ops = &empty;
    char b[4];
    struct {
        std::function<void()> act;
        // Seconds are printed by whole division, so 500 ms appears as 0s and its correction to
        // 1000 ms as 1s. For the flags only the unknown word is named, not the full text.
        std::string line;
    } cases[] = {
        {[&] { os_file_set_read_timeout(f, 500); }, "src/lib/libpal/os/os_file2|timeout=0s fix=1s error: too short\n"},
        {[&] { os_file_set_write_timeout(f, 700000); },
         "src/lib/libpal/os/os_file2|timeout=700s fix=600s error: too long\n"},
        {[&] {
             char t[] = "RW,foo";
             os_sflag2pf(t);
         },
         "src/lib/libpal/os/os_file_flag|flags=[foo] not support\n"},
        {[&] { os_file_read(&fake, b, 4); }, "src/lib/libpal/os/os_file2|expr[ctx->ops->read]: chk_assert failed\n"},
        {[&] { os_file_close(&fake); }, "src/lib/libpal/os/os_file2|expr[ctx->ops->exit]: chk_assert failed\n"},
        {[&] { os_local_file_read(0, b, 4); },
         "src/lib/libpal/os/posix/os_file2|expr[file && data]: chk_assert failed\n"},
    };
    for (const auto &c : cases) {
        // One capture for each case starts with an empty list, so a line from an earlier case
        // cannot satisfy a later one.
        LogCapture cap;
        c.act();
        EXPECT_TRUE(cap.has(c.line)) << c.line;
    }
    EXPECT_EQ(1, os_file_close(f));
}

TEST_F(OsFile, TruncateLowersTheMark) {
    // A length set by the caller stays: close must not grow the file back.
    std::string p = path("spy_cut");
    os_file *f = os_file_open(p.c_str(), OS_O_RDWR | OS_O_CREAT | OS_O_TRUNC | OS_O_SPARSE);
    ASSERT_NE(nullptr, f);
    std::string d = mixed_200k();
    EXPECT_EQ(static_cast<ssize_t>(d.size()), os_file_pwrit(f, d.data(), d.size(), 0));
    std::string zeros(65536, '\0');
    EXPECT_EQ(65536, os_file_pwrit(f, zeros.data(), zeros.size(), 1 << 20));  // mark past the end
    // The mark stood at 1048576 + 65536 = 1114112. Unless the truncation lowers it to 1000, close
    // would take the file for too short and extend it again.
    EXPECT_EQ(1, os_file_ftruncate(f, 1000));
    EXPECT_EQ(1, os_file_close(f));
    EXPECT_EQ(d.substr(0, 1000), slurp(p));
}

TEST_F(OsFile, ZerosPastTheEndOfADeviceAreWritten) {
    // A device keeps its size at close, so skipped zeros past its end would
    // be reported as written while nothing holds them.
    struct {
        bool device;
        size_t want_writes;
    } cases[] = {{false, 0}, {true, 1}};
    for (const auto &c : cases) {
        std::string p = path("spy_dev");
        g_spy = Spy{};
        // Set before the open so that the front end sees a block device from the start. The file
        // underneath remains a regular one, which is why its length can be checked at the end.
        g_spy.stat_as_device = c.device;
        os_file *f = os_file_open(p.c_str(), OS_O_RDWR | OS_O_CREAT | OS_O_TRUNC | OS_O_SPARSE);
        ASSERT_NE(nullptr, f);
        std::string zeros(65536, '\0');
        EXPECT_EQ(65536, os_file_pwrit(f, zeros.data(), zeros.size(), 4096));
        EXPECT_EQ(c.want_writes, g_spy.writes.size()) << "device=" << c.device;
        EXPECT_EQ(1, os_file_close(f));
        struct stat st;
        ASSERT_EQ(0, stat(p.c_str(), &st));
        // Both ways end at 69632 bytes: the regular file is extended without a write, while the
        // supposed device gets there through the one real write.
        EXPECT_EQ(4096 + 65536, st.st_size);
    }
}

}  // namespace
