/*
 * Reads, writes, lists and removes extended attributes in two ways: as a substream opened through
 * the file front end, and with functions that take a path. Values are prepared or read back with
 * the raw system calls, so the library is checked against the kernel's view. The fixture gives
 * each test a fresh directory with one empty file that has no user attribute, and skips the test
 * where the file system refuses them.
 */
#include "libpal/os/os_xattr.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "libpal/env/os_malloc.h"
#include "libpal/os/os_file.h"

namespace {

class OsXattr : public ::testing::Test {
protected:
    std::string dir, f;
    void SetUp() override {
        char tmpl[] = "/tmp/vz_xattr_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        f = dir + "/f";
        FILE *fp = fopen(f.c_str(), "w");
        ASSERT_NE(nullptr, fp);
        fclose(fp);
        if (setxattr(f.c_str(), "user.probe", "", 0, 0) != 0 && (errno == ENOTSUP || errno == EPERM))
            GTEST_SKIP() << "no user xattrs here";
        // The probe must go, because the listing tests expect a file without attributes.
        removexattr(f.c_str(), "user.probe");
    }
    void TearDown() override {
        // rmdir takes only an empty directory, so the file and the link go first; where no link
        // was made, that unlink just fails.
        unlink(f.c_str());
        unlink((dir + "/l").c_str());
        rmdir(dir.c_str());
    }
    // file NUL "X" NUL name NUL NUL
    std::string sub(const char *name) const {
        // The caller passes c_str(), which carries no length, and a literal with inner NULs would
        // stop at the first one. So the pieces are joined as strings, and the closing NULs mark
        // the end.
        return f + std::string(1, '\0') + "X" + std::string(1, '\0') + name + std::string(2, '\0');
    }
    std::string value(const char *name) const {
        char b[256];
        ssize_t n = lgetxattr(f.c_str(), name, b, sizeof(b));
        return n < 0 ? std::string("<none>") : std::string(b, static_cast<size_t>(n));
    }
};

TEST_F(OsXattr, ReadInPiecesThroughFileFrontEnd) {
    ASSERT_EQ(0, setxattr(f.c_str(), "user.note", "hello world", 11, 0));
    os_file *h = os_file_open(sub("user.note").c_str(), OS_O_RDONLY | OS_O_SUBSTREAM);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(11, os_file_size(h));
    os_file_info info{};
    EXPECT_EQ(1, os_file_ioctl(h, OS_FILE_GET_INFO, &info, sizeof(info)));
    EXPECT_EQ(2u, info.type);
    EXPECT_EQ(11u, info.size);
    EXPECT_EQ(512u, info.sector_size);

    std::string got;
    char b[4];
    ssize_t n;
    // The 11 bytes need at least three rounds of the 4-byte buffer, so the position has to move
    // along between reads.
    while ((n = os_file_read(h, b, sizeof(b))) > 0)
        got.append(b, static_cast<size_t>(n));
    EXPECT_EQ(0, n);
    EXPECT_EQ("hello world", got);
    EXPECT_EQ(11, os_file_offset(h));
    EXPECT_EQ(-1, os_file_seek(h, 0, SEEK_SET));

    // Offset 6 is the "w". A positioned read works although the sequential one has reached the end
    // and seeking is refused.
    EXPECT_EQ(4, os_file_pread(h, b, 4, 6));
    EXPECT_EQ("worl", std::string(b, 4));
    EXPECT_EQ(0, os_file_pread(h, b, 4, 100));
    EXPECT_EQ(1, os_file_close(h));
}

TEST_F(OsXattr, MissingForReadFailsWriteCreatesAndReplaces) {
    // Cleared so that ENODATA can only come from this open.
    errno = 0;
    EXPECT_EQ(nullptr, os_file_open(sub("user.none").c_str(), OS_O_RDONLY | OS_O_SUBSTREAM));
    EXPECT_EQ(ENODATA, errno);

    os_file *h = os_file_open(sub("user.w").c_str(), OS_O_WRONLY | OS_O_SUBSTREAM);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ("<none>", value("user.w"));  // the open alone makes nothing
    EXPECT_EQ(0, os_file_write(h, "x", 0));
    EXPECT_EQ(3, os_file_write(h, "abc", 3));
    EXPECT_EQ("abc", value("user.w"));
    // A second write replaces the value and does not append: "12345", not "abc12345".
    EXPECT_EQ(5, os_file_write(h, "12345", 5));
    EXPECT_EQ("12345", value("user.w"));
    EXPECT_EQ(2, os_file_pwrit(h, "zz", 2, 7));
    EXPECT_EQ("zz", value("user.w"));  // whole value, the offset does not pad
    EXPECT_EQ(1, os_file_close(h));
}

TEST_F(OsXattr, EmptyValueOpensAndReadsNothing) {
    ASSERT_EQ(0, setxattr(f.c_str(), "user.e", "", 0, 0));
    os_file *h = os_file_open(sub("user.e").c_str(), OS_O_RDONLY | OS_O_SUBSTREAM);
    ASSERT_NE(nullptr, h);
    char b[4];
    EXPECT_EQ(0, os_file_read(h, b, sizeof(b)));
    EXPECT_EQ(0, os_file_size(h));
    EXPECT_EQ(1, os_file_close(h));
}

TEST_F(OsXattr, PathFunctionsAndFlags) {
    EXPECT_EQ(0, os_lsetxattr(f.c_str(), "user.a", "1", 1, PL_XATTR_CREATE));
    errno = 0;
    EXPECT_EQ(-1, os_lsetxattr(f.c_str(), "user.a", "2", 1, PL_XATTR_CREATE));
    EXPECT_EQ(EEXIST, errno);
    EXPECT_EQ(-1, os_lsetxattr(f.c_str(), "user.b", "2", 1, PL_XATTR_REPLACE));
    EXPECT_EQ(ENODATA, errno);
    EXPECT_EQ(0, os_lsetxattr(f.c_str(), "user.a", "22", 2, PL_XATTR_REPLACE));
    char b[8];
    EXPECT_EQ(2, os_lgetxattr(f.c_str(), "user.a", b, sizeof(b)));
    EXPECT_EQ(2, os_lgetxattr(f.c_str(), "user.a", nullptr, 0));
    // Six characters and the NUL. The failed REPLACE must not have made "user.b", or the length
    // would be 14.
    EXPECT_EQ(7, os_llistxattr(f.c_str(), nullptr, 0));  // "user.a\0"
    EXPECT_EQ(0, os_lremovexattr(f.c_str(), "user.a"));
    EXPECT_EQ(-1, os_lremovexattr(f.c_str(), "user.a"));

    // A final link is not followed: the value stays on the target only.
    std::string l = dir + "/l";
    ASSERT_EQ(0, symlink(f.c_str(), l.c_str()));
    ASSERT_EQ(0, setxattr(f.c_str(), "user.t", "v", 1, 0));
    EXPECT_EQ(-1, os_lgetxattr(l.c_str(), "user.t", nullptr, 0));

    // Just the single values 1 and 2 pass through; both bits together (3) and the negative value
    // become 0, in both directions.
    struct {
        int in, out;
    } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 0}, {-1, 0}};
    for (auto c : cases) {
        EXPECT_EQ(c.out, pl_setxattr_flag_2_os(c.in)) << c.in;
        EXPECT_EQ(c.out, os_setxattr_flag_2_pl(c.in)) << c.in;
    }
}

TEST_F(OsXattr, ListingText) {
    EXPECT_EQ(nullptr, os_get_file_xattr_info(f.c_str()));
    EXPECT_EQ(nullptr, os_get_file_xattr_info((dir + "/missing").c_str()));
    ASSERT_EQ(0, setxattr(f.c_str(), "user.a", "abcd", 4, 0));
    ASSERT_EQ(0, setxattr(f.c_str(), "user.b", "", 0, 0));
    char *t = os_get_file_xattr_info(f.c_str());
    ASSERT_NE(nullptr, t);
    // Copied, so that the buffer, which the caller has to free, can go before the check.
    std::string s = t;
    os_free(t);
    // the system's order is not ours to fix
    EXPECT_TRUE(s == "user.a\tX\t4\nuser.b\tX\t0\n" || s == "user.b\tX\t0\nuser.a\tX\t4\n") << s;
}

TEST_F(OsXattr, PrintedListing) {
    EXPECT_EQ(-1, os_llistxattr2((dir + "/missing").c_str()));
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, os_llistxattr2(f.c_str()));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    ASSERT_EQ(0, setxattr(f.c_str(), "user.a", "abcd", 4, 0));
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, os_llistxattr2(f.c_str()));
    fflush(stdout);
    // Name and value, with no newline at the end.
    EXPECT_EQ("user.a: abcd", testing::internal::GetCapturedStdout());
}

}  // namespace
