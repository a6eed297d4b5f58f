/*
 * Exercises the os_file calls against real POSIX objects: regular files, directories, a FIFO, a
 * pseudo terminal, /dev/zero and a loop block device. Each test works in a fresh temporary
 * directory made by the fixture, and sets up or checks its files with plain system calls, so a
 * result is judged by a second route and not by the library alone. Where a call has to wait, race
 * or meet a lock, a thread or a forked child plays the other side. The block device tests build on
 * the same fixture and skip themselves without root or a loop device.
 */
#include "libpal/os/posix/os_file_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "libpal/os/os_file.h"

namespace {

// Every test owns a private directory, so short names such as "p" or "c" can be used again in
// another test or a parallel run without clashing.
class OsLocalFile : public testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vz_local_file_XXXXXX";
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and is copied to dir_ afterwards.
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    // O_TRUNC lets a test call this repeatedly on one path with shorter data. The ASSERT macros
    // return from the function they stand in, so this must stay void, and a failure here does not
    // by itself end the calling test.
    static void put(const std::string &p, const std::string &data) {
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(static_cast<ssize_t>(data.size()), write(fd, data.data(), data.size()));
        close(fd);
    }
    // If the open fails, fd is -1, the first read fails too and the result is an empty string, so
    // a missing file and an empty one look alike.
    static std::string slurp(const std::string &p) {
        std::string s;
        int fd = open(p.c_str(), O_RDONLY);
        char b[65536];
        ssize_t n;
        while ((n = read(fd, b, sizeof(b))) > 0)
            s.append(b, static_cast<size_t>(n));
        close(fd);
        return s;
    }
    // The mask drops the file type bits, so a regular file gives 0644 and not 0100644. 0 stands
    // for a path that cannot be examined.
    static mode_t mode_of(const std::string &p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    std::string dir_;
};

TEST_F(OsLocalFile, CreateMakesMissingParents) {
    // The umask belongs to the whole process. Fixing it at 022 makes the expected modes
    // independent of the caller's environment: 0777 without 022 is 0755, and 0666 without 022 is
    // 0644. It is put back before the first assertion that could leave the test.
    mode_t old = umask(022);
    std::string p = path("a/b/c.img");
    os_file *f = os_file_open(p.c_str(), OS_O_WRONLY | OS_O_CREAT);
    umask(old);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(1, os_file_close(f));
    EXPECT_EQ(0755u, mode_of(path("a")));
    EXPECT_EQ(0755u, mode_of(path("a/b")));
    EXPECT_EQ(0644u, mode_of(p));
}

TEST_F(OsLocalFile, OpenFailuresMakeNothing) {
    // A regular file used as a path component is what yields ENOTDIR in the third case.
    put(path("plain"), "x");
    struct {
        std::string p;
        uint32_t flags;
        int eno;
    } cases[] = {
        {path("x/y/z"), OS_O_RDONLY, ENOENT},            // no create: no directories
        {dir_, OS_O_WRONLY, EISDIR},                     // a directory is not written
        {path("plain/sub/f"), OS_O_WRONLY | OS_O_CREAT, ENOTDIR},
    };
    for (const auto &c : cases) {
        // Successful calls need not reset errno, so a value left by an earlier case could
        // otherwise pass for this one.
        errno = 0;
        EXPECT_EQ(nullptr, os_file_open(c.p.c_str(), c.flags)) << c.p;
        EXPECT_EQ(c.eno, errno) << c.p;
    }
    // The read-only open of x/y/z must not have made even the first directory of its path.
    EXPECT_NE(0, access(path("x").c_str(), F_OK));
}

TEST_F(OsLocalFile, CreateNewRefusesExistingPaths) {
    std::string p = path("new");
    os_file *f = os_file_open2(p.c_str(), OS_GENERIC_WRITE, 0, nullptr, OS_CREATE_NEW, 0);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(3, os_file_write(f, "abc", 3));
    EXPECT_EQ(1, os_file_close(f));
    // The directory is tried as well: an existing path of either kind has to give EEXIST, not
    // EISDIR.
    for (const std::string &q : {p, dir_}) {
        errno = 0;
        EXPECT_EQ(nullptr, os_file_open2(q.c_str(), OS_GENERIC_WRITE, 0, nullptr, OS_CREATE_NEW, 0)) << q;
        EXPECT_EQ(EEXIST, errno);
    }
    // The first content is still there, so the refused second open did not truncate the file.
    EXPECT_EQ("abc", slurp(p));
    // Missing parents are made for a new file too.
    f = os_file_open2(path("d1/d2/n").c_str(), OS_GENERIC_WRITE, 0, nullptr, OS_CREATE_NEW, 0);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(1, os_file_close(f));
}

TEST_F(OsLocalFile, CreateNewHasOneWinner) {
    for (int round = 0; round < 20; round++) {
        // The winner leaves its file behind, so each round needs a new name.
        std::string p = path("race" + std::to_string(round));
        std::atomic<int> winners{0};
        std::vector<std::thread> ts;
        for (int i = 0; i < 8; i++) {
            // Eight threads ask for the same new file at once. Testing for the file and then
            // creating it in two steps could let two of them through; creation has to be one
            // atomic step. The lambda holds references to p and winners, so the threads must be
            // joined before the round ends.
            ts.emplace_back([&] {
                os_file *f = os_file_open2(p.c_str(), OS_GENERIC_WRITE, 0, nullptr, OS_CREATE_NEW, 0);
                if (f) {
                    winners++;
                    os_file_close(f);
                }
            });
        }
        for (auto &t : ts)
            t.join();
        EXPECT_EQ(1, winners.load()) << p;
    }
}

TEST_F(OsLocalFile, InfoOfFilesAndDirectories) {
    put(path("f100"), std::string(100, 'a'));
    put(path("f4k"), std::string(4096, 'a'));
    put(path("empty"), "");
    struct {
        std::string p;
        uint32_t type;
        uint64_t size;
    } cases[] = {
        {path("f100"), 2, 100},
        {path("f4k"), 2, 4096},
        {path("empty"), 2, 0},
        {dir_, 1, 0},
    };
    for (const auto &c : cases) {
        os_file *f = os_file_open(c.p.c_str(), OS_O_RDONLY);
        ASSERT_NE(nullptr, f) << c.p;
        os_file_info info = {};
        EXPECT_EQ(1, os_file_ioctl(f, OS_FILE_GET_INFO, &info, sizeof(info)));
        EXPECT_EQ(c.type, info.type) << c.p;
        // Type 2 is a regular file and type 1 a directory. The size of a directory is left
        // unchecked, so the 0 in its row is just a filler.
        if (c.type == 2) {
            EXPECT_EQ(c.size, info.size) << c.p;
            EXPECT_EQ(static_cast<int64_t>(c.size), os_file_size(f));
        }
        EXPECT_EQ(512u, info.sector_size) << c.p;
        EXPECT_EQ(1, os_file_close(f));
    }
}

TEST_F(OsLocalFile, SizeProbeOfEndlessSourceIsBounded) {
    // Reading /dev/zero never meets an end, so counting bytes up to the end of file would not
    // return. The probe has to give up and answer 0, first on a bare descriptor and then behind
    // os_file_size.
    int fd = open("/dev/zero", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0, os_local_file_size_probe(fd));
    close(fd);
    os_file *f = os_file_open("/dev/zero", OS_O_RDONLY);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(0, os_file_size(f));
    EXPECT_EQ(0, os_file_offset(f)) << "probing moved the position";
    EXPECT_EQ(1, os_file_close(f));
}

TEST_F(OsLocalFile, SizeProbeCountsWholeBlocks) {
    struct {
        size_t len;
        // Only full blocks of 4096 bytes count. 10000 holds two of them, giving 8192 and dropping
        // 1808 bytes; 1000000 holds 244, giving 999424 and dropping 576; 100 holds none and gives
        // 0.
        int64_t want;
    } cases[] = {{0, 0}, {100, 0}, {4096, 4096}, {10000, 8192}, {12288, 12288}, {1000000, 999424}};
    for (const auto &c : cases) {
        put(path("p"), std::string(c.len, 'z'));
        int fd = open(path("p").c_str(), O_RDONLY);
        EXPECT_EQ(c.want, os_local_file_size_probe(fd)) << c.len;
        close(fd);
    }
}

// A FIFO must be described without reading it, and a read waits for data.
TEST_F(OsLocalFile, FifoLosesNoDataAndReadsWait) {
    std::string p = path("fifo");
    ASSERT_EQ(0, mkfifo(p.c_str(), 0600));
    std::string data;
    for (int i = 0; i < 20000; i++)
        data.push_back(static_cast<char>('a' + i % 26));
    int writer_close = -1;
    // The two ends run on separate threads because a blocking open of a FIFO waits until the other
    // end is opened too.
    std::thread writer([&] {
        os_file *w = os_file_open(p.c_str(), OS_O_WRONLY | OS_O_SPARSE);
        if (!w)
            return;
        usleep(100 * 1000);  // the reader is already waiting in read
        size_t done = 0;
        while (done < data.size()) {
            // 20000 bytes go out in pieces of at most 3000, and done advances by what was really
            // taken, so a short write is continued and not lost.
            ssize_t n = os_file_write(w, data.data() + done, std::min<size_t>(3000, data.size() - done));
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        writer_close = os_file_close(w);
    });
    os_file *r = os_file_open(p.c_str(), OS_O_RDONLY | OS_O_SPARSE);
    ASSERT_NE(nullptr, r);
    // These queries run while the writer still sleeps or has just begun. They must be answered
    // without reading, since a byte consumed here would be missing from got at the end.
    os_file_info info = {};
    EXPECT_EQ(1, os_file_ioctl(r, OS_FILE_GET_INFO, &info, sizeof(info)));
    EXPECT_EQ(2u, info.type);
    EXPECT_EQ(0u, info.size);
    EXPECT_EQ(512u, info.sector_size);
    EXPECT_EQ(0, os_file_size(r));
    EXPECT_EQ(0, os_file_is_sparse_support(r));
    std::string got;
    char b[4096];
    for (;;) {
        ssize_t n = os_file_read(r, b, sizeof(b));
        ASSERT_GE(n, 0) << strerror(errno);
        // A read of 0 means that the writer has closed its end and the pipe is drained. Merely
        // having no data yet must make the read wait instead.
        if (n == 0)
            break;
        got.append(b, static_cast<size_t>(n));
    }
    // The join also makes writer_close, a plain int set by the other thread, ready to be read
    // here.
    writer.join();
    EXPECT_EQ(1, os_file_close(r));
    EXPECT_EQ(1, writer_close) << "closing a stream must not report a failed sync";
    EXPECT_EQ(data, got);
}

TEST_F(OsLocalFile, TtyIsDescribedWithoutReadingAndReadsWait) {
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        GTEST_SKIP() << "no pseudo terminal";
    std::string slave = ptsname(master);
    os_file *t = os_file_open(slave.c_str(), OS_O_RDWR);
    ASSERT_NE(nullptr, t);
    // There is no newline yet, and a terminal in its usual line mode hands over input by whole
    // lines. The read below therefore has to wait for the typist, and then returns 5 + 6 = 11
    // bytes in one go. Had a query swallowed the early bytes, the count would be short.
    EXPECT_EQ(5, write(master, "early", 5));  // typed before anyone looks
    os_file_info info = {};
    EXPECT_EQ(1, os_file_ioctl(t, OS_FILE_GET_INFO, &info, sizeof(info)));
    EXPECT_EQ(2u, info.type);
    EXPECT_EQ(512u, info.sector_size);
    EXPECT_EQ(0, os_file_size(t));
    std::thread typist([&] {
        usleep(50 * 1000);
        (void)!write(master, " line\n", 6);
    });
    char b[64] = {};
    // One byte is held back so that the zeroed buffer stays terminated for the string comparison.
    ssize_t n = os_file_read(t, b, sizeof(b) - 1);
    typist.join();
    EXPECT_EQ(11, n) << strerror(errno);
    EXPECT_STREQ("early line\n", b);
    EXPECT_EQ(1, os_file_close(t));
    close(master);
}

TEST_F(OsLocalFile, VectorTransfersKeepPosition) {
    std::string p = path("v");
    os_file *f = os_file_open(p.c_str(), OS_O_RDWR | OS_O_CREAT);
    ASSERT_NE(nullptr, f);
    char a[] = "abc", b[] = "defg";
    struct iovec w[2] = {{a, 3}, {b, 4}};
    // Writing 7 bytes at offset 10 of an empty file makes it 17 bytes long, yet the file position
    // stays at 0. The later writv goes to bytes 0 to 6 and does move the position, without
    // changing the size.
    EXPECT_EQ(7, os_file_pwritv(f, w, 2, 10));
    EXPECT_EQ(0, os_file_offset(f));
    char x[3], y[4];
    struct iovec r[2] = {{x, 3}, {y, 4}};
    EXPECT_EQ(7, os_file_preadv(f, r, 2, 10));
    EXPECT_EQ(0, memcmp(x, "abc", 3));
    EXPECT_EQ(0, memcmp(y, "defg", 4));
    EXPECT_EQ(0, os_file_offset(f));
    EXPECT_EQ(7, os_file_writv(f, w, 2));
    EXPECT_EQ(7, os_file_offset(f));
    EXPECT_EQ(0, os_file_seek(f, 0, SEEK_SET));
    EXPECT_EQ(7, os_file_readv(f, r, 2));
    EXPECT_EQ(17, os_file_size(f));
    // An empty vector is refused with -1 and not treated as a transfer of nothing.
    EXPECT_EQ(-1, os_file_preadv(f, nullptr, 0, 0));
    EXPECT_EQ(1, os_file_ftruncate(f, 5));
    EXPECT_EQ(5, os_file_size(f));
    EXPECT_EQ(1, os_file_fsync(f));
    EXPECT_EQ(1, os_file_close(f));
}

TEST_F(OsLocalFile, VectorTransfersAtMinusOneUseThePosition) {
    std::string p = path("vpos");
    put(p, "0123456789");
    os_file *f = os_file_open(p.c_str(), OS_O_RDWR);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(4, os_file_seek(f, 4, SEEK_SET));
    char a[] = "ab", b[] = "c";
    struct iovec w[2] = {{a, 2}, {b, 1}};
    // With offset -1 the transfer starts at the current position and moves it. From 4, three bytes
    // replace "456" and the position becomes 7; the read then takes "789" and ends at 10.
    EXPECT_EQ(3, os_file_pwritv(f, w, 2, -1));
    EXPECT_EQ(7, os_file_offset(f));
    char x[2], y[1];
    struct iovec r[2] = {{x, 2}, {y, 1}};
    EXPECT_EQ(3, os_file_preadv(f, r, 2, -1));
    EXPECT_EQ(0, memcmp(x, "78", 2));
    EXPECT_EQ('9', y[0]);
    EXPECT_EQ(10, os_file_offset(f));
    EXPECT_EQ(1, os_file_close(f));
    EXPECT_EQ("0123abc789", slurp(p));
}

TEST_F(OsLocalFile, StatModeOwnerAndTimes) {
    std::string p = path("s");
    put(p, "12345");
    os_file *f = os_file_open(p.c_str(), OS_O_RDWR);
    ASSERT_NE(nullptr, f);
    os_file_stat st = {};
    EXPECT_EQ(1, os_file_get_stat(f, &st));
    EXPECT_EQ(2u, st.type);
    EXPECT_EQ(5u, st.size);
    EXPECT_TRUE(S_ISREG(st.mode));
    EXPECT_EQ(1u, st.nlink);
    EXPECT_EQ(1, os_file_chmod(f, 0600));
    EXPECT_EQ(0600u, mode_of(p));
    // Handing a file to its present owner and group is allowed without root.
    EXPECT_EQ(1, os_file_chown(f, getuid(), getgid()));

    struct stat before;
    ASSERT_EQ(0, stat(p.c_str(), &before));
    os_file_times t = {};
    // Entry 1 is the modification time, given as seconds and nanoseconds. Entry 0 stays zero,
    // which means leave unchanged and not set to the epoch; the comparison with before checks
    // this.
    t.t[1] = {1000000000, 500000000};  // access left alone
    EXPECT_EQ(1, os_file_set_times(f, &t));
    struct stat after;
    ASSERT_EQ(0, stat(p.c_str(), &after));
    EXPECT_EQ(before.st_atim.tv_sec, after.st_atim.tv_sec);
    EXPECT_EQ(before.st_atim.tv_nsec, after.st_atim.tv_nsec);
    EXPECT_EQ(1000000000, after.st_mtim.tv_sec);
    EXPECT_EQ(500000000, after.st_mtim.tv_nsec);
    EXPECT_EQ(1, os_file_close(f));
}

TEST_F(OsLocalFile, CommandsWithoutMeaning) {
    std::string p = path("c");
    put(p, "x");
    os_file *f = os_file_open(p.c_str(), OS_O_RDWR);
    ASSERT_NE(nullptr, f);
    for (int cmd : {OS_FILE_RESERVED_10, OS_FILE_RESERVED_11, 14, 99, -1}) {
        errno = 0;
        EXPECT_EQ(0, os_file_ioctl(f, cmd, nullptr, 0)) << cmd;
        EXPECT_EQ(EPERM, errno) << cmd;
    }
    EXPECT_EQ(0, os_file_ioctl10(f, 1, 1));
    EXPECT_EQ(0, os_file_get_sparse_ranges(f, nullptr));
    EXPECT_EQ(1, os_file_is_sparse_support(f));
    // 9 differs from the expected class 1, so the test can tell that the call really filled the
    // variable in. The class is derived from errno, which is set by hand just above the call.
    uint32_t cls = 9;
    errno = EIO;
    EXPECT_EQ(1, os_file_ioctl(f, OS_FILE_GET_LAST_ERR, &cls, 4));
    EXPECT_EQ(1u, cls);
    EXPECT_EQ(1, os_file_ioctl(f, OS_FILE_SET_READ_TIMEOUT, &cls, 4));
    EXPECT_EQ(1, os_file_close(f));
}

TEST_F(OsLocalFile, RangeLockAgainstAnotherProcess) {
    std::string p = path("lock");
    put(p, std::string(1000, 'l'));
    int go[2], done[2];
    ASSERT_EQ(0, pipe(go));
    ASSERT_EQ(0, pipe(done));
    // The holder must be another process, as POSIX record locks do not conflict within one
    // process. The pipe go reports whether the child got its lock, and done keeps the child alive
    // until the parent has tried its own.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        os_file *c = os_file_open(p.c_str(), OS_O_RDWR);
        char x = c && os_file_lock(c, OS_LOCK_EXCL, 0, 100) ? 'y' : 'n';
        (void)!write(go[1], &x, 1);
        (void)!read(done[0], &x, 1);
        // _exit keeps the child from running on into the rest of the test and the fixture's
        // TearDown, which would delete the directory under the parent.
        _exit(0);
    }
    char x = 0;
    ASSERT_EQ(1, read(go[0], &x, 1));
    ASSERT_EQ('y', x);
    os_file *f = os_file_open(p.c_str(), OS_O_RDWR);
    ASSERT_NE(nullptr, f);
    // The child holds bytes 0 to 99. A shared lock on them and an exclusive one on bytes 50 to 59
    // collide, while bytes 100 to 199 start just past the held range and are free.
    EXPECT_EQ(0, os_file_lock(f, OS_LOCK_SHARED | OS_LOCK_F_NOWAIT, 0, 100));
    EXPECT_EQ(0, os_file_lock(f, OS_LOCK_EXCL | OS_LOCK_F_NOWAIT, 50, 10));
    EXPECT_EQ(1, os_file_lock(f, OS_LOCK_EXCL | OS_LOCK_F_NOWAIT, 100, 100));
    EXPECT_EQ(1, os_file_lock(f, OS_LOCK_UNLOCK, 100, 100));
    (void)!write(done[1], "q", 1);
    int status = 0;
    waitpid(child, &status, 0);
    // This request may wait, so it comes after waitpid, when the child's lock has gone with its
    // process.
    EXPECT_EQ(1, os_file_lock(f, OS_LOCK_SHARED, 0, 100)) << "lock free once the holder is gone";
    EXPECT_EQ(1, os_file_close(f));
    for (int fd : {go[0], go[1], done[0], done[1]})
        close(fd);
}

TEST_F(OsLocalFile, DescriptorIsHandleMinusOne) {
    std::string p = path("h");
    put(p, "x");
    os_file *f = os_file_open(p.c_str(), OS_O_RDONLY);
    ASSERT_NE(nullptr, f);
    // The shift by one lets descriptor 0 have the handle 1, which leaves handle 0 free to mean
    // none.
    EXPECT_EQ(static_cast<uintptr_t>(os_file_get_fd(f)) + 1, os_file_get_handle(f));
    EXPECT_EQ(0, fcntl(os_file_get_fd(f), F_GETFL) & O_NONBLOCK) << "reads must wait";
    EXPECT_EQ(1, os_file_close(f));
}

// A real block device through a loop device, where the machine allows it.
class OsLoopDevice : public OsLocalFile {
  protected:
    void SetUp() override {
        OsLocalFile::SetUp();
        // A skip in SetUp bypasses the test body but TearDown still runs, and an empty dev_ then
        // tells it that there is nothing to detach.
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for losetup";
        img_ = path("disk.img");
        // The image is 1 MiB of a nonzero letter, so zeros found later must have been written by
        // the test.
        put(img_, std::string(1 << 20, 'o'));
        std::string cmd = "losetup -f --show " + img_ + " 2>/dev/null";
        FILE *pp = popen(cmd.c_str(), "r");
        char line[256] = {};
        if (!pp || !fgets(line, sizeof(line), pp)) {
            if (pp)
                pclose(pp);
            GTEST_SKIP() << "no loop device";
        }
        pclose(pp);
        dev_ = line;
        // losetup ends the name with a newline, which would spoil both the open and the detach
        // command.
        while (!dev_.empty() && (dev_.back() == '\n' || dev_.back() == ' '))
            dev_.pop_back();
    }
    void TearDown() override {
        // The device is detached before the base class deletes the image that backs it.
        if (!dev_.empty())
            (void)!system(("losetup -d " + dev_).c_str());
        OsLocalFile::TearDown();
    }
    std::string img_, dev_;
};

TEST_F(OsLoopDevice, InfoAndSparseWrite) {
    os_file *f = os_file_open(dev_.c_str(), OS_O_RDWR | OS_O_SPARSE);
    ASSERT_NE(nullptr, f);
    os_file_info info = {};
    EXPECT_EQ(1, os_file_ioctl(f, OS_FILE_GET_INFO, &info, sizeof(info)));
    EXPECT_EQ(5u, info.type);
    EXPECT_EQ(1u << 20, info.size);
    EXPECT_EQ(512u, info.sector_size);
    EXPECT_EQ(1 << 20, os_file_size(f));
    EXPECT_EQ(1, f->sparse);
    std::string d(256 * 1024, 'd');
    // The data is 64 KiB of letters, 128 KiB of zeros and 64 KiB of letters. The zero run may be
    // handled apart from the rest, but reading back through a separate descriptor must still show
    // zeros there and not the old image content.
    memset(&d[64 * 1024], 0, 128 * 1024);
    EXPECT_EQ(static_cast<ssize_t>(d.size()), os_file_pwrit(f, d.data(), d.size(), 4096));
    EXPECT_EQ(1, os_file_close(f)) << "a block device cannot be truncated; close must not try";
    int fd = open(dev_.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string got(d.size(), 'x');
    EXPECT_EQ(static_cast<ssize_t>(got.size()), pread(fd, &got[0], got.size(), 4096));
    close(fd);
    EXPECT_EQ(d, got);
}

TEST_F(OsLoopDevice, ZerosRunningPastTheEndFail) {
    // The device clips such a range and would report it done.
    for (uint32_t extra : {0u, static_cast<uint32_t>(OS_O_TRUNC)}) {
        os_file *f = os_file_open(dev_.c_str(), OS_O_RDWR | OS_O_SPARSE | extra);
        ASSERT_NE(nullptr, f);
        ASSERT_EQ(1, f->sparse);
        std::string zeros(128 * 1024, '\0');
        errno = 0;
        // The range starts 65536 bytes before the end of the device and is 131072 long, so half of
        // it lies outside. It must fail as a whole with ENOSPC.
        EXPECT_EQ(-1, os_file_pwrit(f, zeros.data(), zeros.size(), (1 << 20) - 65536)) << "flags " << extra;
        EXPECT_EQ(ENOSPC, errno);
        EXPECT_EQ(1, os_file_close(f)) << "the mark stays within the device";
    }
    os_file *f = os_file_open(dev_.c_str(), OS_O_RDWR);
    ASSERT_NE(nullptr, f);
    // This hole would run 4096 bytes past the end and is refused; the next one lies wholly inside
    // and succeeds.
    EXPECT_EQ(0, os_file_punch_hole(f, nullptr, (1 << 20) - 4096, 8192));
    EXPECT_EQ(1, os_file_punch_hole(f, nullptr, 0, 4096));
    EXPECT_EQ(1, os_file_close(f));
}

}  // namespace
