/*
 * Checks six device drivers, for the three standard streams and for the null, zero and random
 * devices, both through the general os_file calls and by calling their functions directly. A test
 * environment first registers a probe that maps "/dev/<name>" to the drivers. Small scope objects
 * then collect log lines, swap process descriptors and close files. Log lines, descriptors 0 to 2
 * and the driver tables are shared by the whole process, so the order in which these objects are
 * created and destroyed matters.
 */
#include "libpal/os/posix/os_file_std.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libpal/utils/pl_rand.h"

namespace {

// Global because the log hook is a plain function pointer and cannot carry an object along.
std::vector<std::string> g_lines;

int capture(int, const char *, const char *line, int len) {
    g_lines.emplace_back(line, static_cast<size_t>(len));
    return 0;
}

// Use one of these at a time: a second one clears the lines of the first, and the end of either
// removes both hooks.
struct LogCapture {
    LogCapture() {
        g_lines.clear();
        log2_set_level(NULL, LOG_L_VERB);
        // The same function goes into both hooks, so a line is collected whichever of the two
        // receives it.
        log2_ioctl(NULL, LOG2_IOC_HOOK_HI, reinterpret_cast<intptr_t>(capture), 0);
        log2_ioctl(NULL, LOG2_IOC_HOOK_LO, reinterpret_cast<intptr_t>(capture), 0);
    }
    ~LogCapture() {
        log2_ioctl(NULL, LOG2_IOC_HOOK_HI, 0, 0);
        log2_ioctl(NULL, LOG2_IOC_HOOK_LO, 0, 0);
    }
    // Looks for a part of a line, among everything logged since the object was made, so text
    // around the message does not matter.
    bool has(const std::string &s) const {
        for (auto &l : g_lines)
            if (l.find(s) != std::string::npos)
                return true;
        return false;
    }
};

os_file_ops *const k_drivers[] = {&g_os_stdin_file_ops, &g_os_stdout_file_ops, &g_os_stderr_file_ops,
                                  &g_os_null_file_ops,  &g_os_zero_file_ops,   &g_os_random_file_ops};

// Reaches these drivers by "/dev/<name>" also while the front end's own
// table does not list them yet.
os_file_ops *std_probe(const char *path) {
    // The prefix is matched without regard to case but the name exactly, so "/DEV/null" finds the
    // null driver and "/dev/NULL" does not. The check also guarantees five characters, which makes
    // path + 5 valid below.
    if (strncasecmp(path, "/dev/", 5) != 0)
        return nullptr;
    for (os_file_ops *d : k_drivers)
        if (strcmp(path + 5, d->name) == 0)
            return d;
    return nullptr;
}

// Environments are set up before the first test runs, so the probe is in place for every open by
// path in this file.
struct ProbeEnv : ::testing::Environment {
    void SetUp() override {
        os_file_drv_probe p = {nullptr, std_probe};
        ASSERT_EQ(os_file_drv_register(&p), 0);
    }
};
::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new ProbeEnv);

// Points a descriptor at another file for the life of the object.
struct FdRedirect {
    int fd, saved;
    FdRedirect(int fd_, int to) : fd(fd_) {
        // Text still buffered by stdio belongs to the old target and has to leave before the
        // descriptor is switched.
        fflush(nullptr);
        saved = dup(fd);
        dup2(to, fd);
    }
    ~FdRedirect() {
        // dup2 closes the redirected file and restores the original in one step; the spare copy
        // can then go.
        dup2(saved, fd);
        close(saved);
    }
};

struct TempFile {
    char path[32] = "/tmp/vz_std_XXXXXX";
    int fd;
    TempFile() { fd = mkstemp(path); }
    ~TempFile() {
        close(fd);
        unlink(path);
    }
    // Reads by explicit offset, because a descriptor duplicated from fd shares its file position,
    // and a plain read would both depend on that position and move it.
    std::string text() const {
        std::string s;
        char buf[256];
        ssize_t n;
        for (off_t off = 0; (n = pread(fd, buf, sizeof(buf), off)) > 0; off += n)
            s.append(buf, (size_t)n);
        return s;
    }
};

// A failed open leaves f null, which tests can assert on and the destructor skips.
struct File {
    os_file *f;
    File(const char *path, uint32_t flags) : f(os_file_open(path, flags)) {}
    ~File() {
        if (f)
            os_file_close(f);
    }
};

}  // namespace

TEST(OsFileStd, PathsOpenTheirDriversWithFixedHandles) {
    struct Case {
        const char *path;
        const char *driver;
        uintptr_t handle;
    } cases[] = {
        {"/dev/stdin", "stdin", 1},  {"/dev/stdout", "stdout", 2}, {"/dev/stderr", "stderr", 3},
        {"/dev/null", "null", 1},    {"/dev/zero", "zero", 1},     {"/dev/random", "random", 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.path);
        // Access mode, create and truncate flags must make no difference to which driver and
        // handle come back.
        for (uint32_t flags : {OS_O_RDONLY, OS_O_WRONLY, OS_O_RDWR | OS_O_CREAT | OS_O_TRUNC}) {
            File f(c.path, flags);
            ASSERT_NE(f.f, nullptr);
            EXPECT_STREQ(f.f->ops->name, c.driver);
            EXPECT_EQ(os_file_get_handle(f.f), c.handle);
            // only the standard streams have a descriptor to wait on
            int fd = os_file_get_fd(f.f);
            // Handle 1 is shared by stdin, null, zero and random, so the handle alone cannot tell
            // a stream apart and the path prefix decides. For stdout, handle 2 gives descriptor 1;
            // for /dev/null the answer is -1.
            EXPECT_EQ(fd, c.handle <= 3 && strncmp(c.path, "/dev/std", 8) == 0 ? (int)c.handle - 1 : -1);
        }
    }
}

TEST(OsFileStd, ZeroDeviceReadsZerosAndRefusesWrites) {
    File z("/dev/zero", OS_O_RDONLY);
    ASSERT_NE(z.f, nullptr);
    std::vector<unsigned char> buf(4096, 0xAA);
    EXPECT_EQ(os_file_read(z.f, buf.data(), buf.size()), 4096);
    EXPECT_EQ(std::vector<unsigned char>(4096, 0), buf);
    std::fill(buf.begin(), buf.end(), 0x55);
    // Exactly 100 bytes are asked for, so index 99 must be cleared while index 100 keeps its 0x55.
    // The large offset has no effect on a device without an end.
    EXPECT_EQ(os_file_pread(z.f, buf.data(), 100, 1 << 30), 100);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[99], 0);
    EXPECT_EQ(buf[100], 0x55);

    LogCapture log;
    // The driver has no write, sync or truncate function. The front end logs the missing pointer
    // as a failed check and returns -1 for the transfer and 0 for the other two.
    EXPECT_EQ(os_file_write(z.f, "x", 1), -1);
    EXPECT_TRUE(log.has("expr[ctx->ops->writ]: chk_assert failed"));
    EXPECT_EQ(os_file_fsync(z.f), 0);
    EXPECT_TRUE(log.has("expr[ctx->ops->sync]: chk_assert failed"));
    EXPECT_EQ(os_file_ftruncate(z.f, 0), 0);
    EXPECT_TRUE(log.has("expr[ctx->ops->truncate]: chk_assert failed"));
}

// Read, the sink is empty (as the system's /dev/null): an input of nothing.
TEST(OsFileStd, NullDeviceSwallowsWritesAndReadsAsEmpty) {
    File n("/dev/null", OS_O_WRONLY);
    ASSERT_NE(n.f, nullptr);
    std::vector<char> buf(70000, 'q');
    EXPECT_EQ(os_file_write(n.f, buf.data(), buf.size()), 70000);
    EXPECT_EQ(os_file_pwrit(n.f, buf.data(), 10, 123), 10);
    EXPECT_EQ(os_file_fsync(n.f), 1);
    EXPECT_EQ(os_file_ftruncate(n.f, 5), 1);
    EXPECT_EQ(os_file_read(n.f, buf.data(), 1), 0);
    EXPECT_EQ(os_file_pread(n.f, buf.data(), 100, 0), 0);
    // Both reads returned 0, so the buffer must still hold the letter it was filled with.
    EXPECT_EQ(buf[0], 'q');
}

TEST(OsFileStd, RandomDeviceFillsWithChangingBytes) {
    pl_rand_seed(0x5eed);  // as start-up seeds the generator
    File r("/dev/random", OS_O_RDONLY);
    ASSERT_NE(r.f, nullptr);
    std::vector<unsigned char> a(4096, 0), b(4096, 0);
    EXPECT_EQ(os_file_read(r.f, a.data(), a.size()), 4096);
    EXPECT_EQ(os_file_pread(r.f, b.data(), b.size(), 0), 4096);
    // The generator moves on between the calls, so even a pread at offset 0 does not repeat the
    // earlier bytes.
    EXPECT_NE(a, b);
    EXPECT_NE(a, std::vector<unsigned char>(4096, 0));
    // An odd length is filled to its last byte.
    std::vector<unsigned char> c(7, 0);
    // This byte sits right behind the 7 requested ones and would show a fill that rounds the
    // length up to a whole word.
    unsigned char guard = 0xEE;
    c.push_back(guard);
    int tries = 0;
    // A random byte can be 0 by chance, so up to eight reads are tried before a zero last byte
    // counts as left unfilled.
    while (c[6] == 0 && tries++ < 8)
        EXPECT_EQ(os_file_read(r.f, c.data(), 7), 7);
    EXPECT_NE(c[6], 0);
    EXPECT_EQ(c[7], guard);
}

// Calls the driver functions directly with length 0: they must return 0, not an error, and leave
// the buffer alone.
TEST(OsFileStd, EmptyTransfersTouchNothing) {
    char buf[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(os_zero_file_read(1, buf, 0), 0);
    EXPECT_EQ(os_zero_file_pread(1, buf, 0, 0), 0);
    EXPECT_EQ(os_random_file_read(1, buf, 0), 0);
    EXPECT_EQ(os_random_file_pread(1, buf, 0, 0), 0);
    EXPECT_EQ(os_null_file_writ(1, buf, 0), 0);
    EXPECT_EQ(os_null_file_pwrit(1, buf, 0, 0), 0);
    EXPECT_EQ(std::string(buf, 4), "abcd");
}

TEST(OsFileStd, SharedOperationsDescribeAVirtualDevice) {
    for (const char *path : {"/dev/stdin", "/dev/stdout", "/dev/null", "/dev/zero", "/dev/random"}) {
        SCOPED_TRACE(path);
        File f(path, OS_O_RDONLY);
        ASSERT_NE(f.f, nullptr);
        EXPECT_EQ(os_file_size(f.f), 0);
        // The position is fixed at 0: seeking to 4096 succeeds but reports 0.
        EXPECT_EQ(os_file_seek(f.f, 4096, SEEK_SET), 0);
        EXPECT_EQ(os_file_offset(f.f), 0);
        os_file_info info;
        // The structure starts out as garbage so that a field the call forgets to fill would show.
        // The name, too, must come back with its terminating zero.
        memset(&info, 0x5A, sizeof(info));
        EXPECT_EQ(os_file_ioctl(f.f, OS_FILE_GET_INFO, &info, sizeof(info)), 1);
        EXPECT_EQ(info.type, (uint32_t)OS_FILE_TYPE_VDEV);
        EXPECT_EQ(info.size, 0u);
        EXPECT_EQ(info.offset, 0u);
        EXPECT_EQ(info.sector_size, 512u);
        EXPECT_LT(strnlen(info.name, sizeof(info.name)), sizeof(info.name));
        uint32_t cls = 99;
        EXPECT_EQ(os_file_ioctl(f.f, OS_FILE_GET_LAST_ERR, &cls, sizeof(cls)), 1);
        EXPECT_EQ(cls, 0u);
        os_file_stat st;
        // Neither status nor hole punching is supported here; both answer 0 and must leave errno
        // untouched.
        errno = 0;
        EXPECT_EQ(os_file_get_stat(f.f, &st), 0);
        EXPECT_EQ(os_file_punch_hole(f.f, nullptr, 0, 512), 0);
        EXPECT_EQ(errno, 0);
    }
}

TEST(OsFileStd, NullHandlesAndBuffersAreCheckedAssertions) {
    // The calls in the table below run while the array is being built, so the capture has to exist
    // before it.
    LogCapture log;
    char buf[4];
    struct Case {
        // Casting to long lets functions with different return types share a table. Transfers and
        // position calls report -1 for bad arguments, while size, sync, truncate and ioctl report
        // 0.
        long got, want;
        const char *expr;
    } cases[] = {
        {(long)os_comm_file_seek(0, 0, 0), -1, "expr[file]"},
        {(long)os_comm_file_offset(0), -1, "expr[file]"},
        {(long)os_comm_file_size(0), 0, "expr[file]"},
        {(long)os_comm_file_sync(0), 0, "expr[file]"},
        {(long)os_comm_file_truncate(0, 0), 0, "expr[file]"},
        {(long)os_comm_file_ioctl(0, OS_FILE_GET_INFO, nullptr, 0), 0, "expr[file]"},
        {(long)os_stdin_file_read(0, buf, 1), -1, "expr[file]"},
        {(long)os_stdout_file_writ(0, buf, 1), -1, "expr[file]"},
        {(long)os_stderr_file_pwrit(0, buf, 1, 0), -1, "expr[file]"},
        {(long)os_stdout_file_sync(0), 0, "expr[file]"},
        {(long)os_null_file_writ(1, nullptr, 1), -1, "expr[file && data]"},
        {(long)os_zero_file_read(0, buf, 1), -1, "expr[file && data]"},
        {(long)os_zero_file_pread(1, nullptr, 1, 0), -1, "expr[file && data]"},
        {(long)os_random_file_read(1, nullptr, 4), -1, "expr[file && buf]"},
        {(long)os_random_file_pread(0, buf, 4, 0), -1, "expr[file && buf]"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.expr);
        EXPECT_EQ(c.got, c.want);
        EXPECT_TRUE(log.has(std::string(c.expr) + ": chk_assert failed"));
    }
}

TEST(OsFileStd, StreamsReachTheProcessDescriptors) {
    // Declared outside the inner block so that the files can be examined after the descriptors are
    // restored.
    TempFile out, err;
    {
        File so("/dev/stdout", OS_O_WRONLY), se("/dev/stderr", OS_O_WRONLY);
        ASSERT_NE(so.f, nullptr);
        ASSERT_NE(se.f, nullptr);
        // The streams were opened before this redirection, so the writes show that descriptors 1
        // and 2 are used as they stand at the time of the call. Being declared last, the
        // redirections are undone before the streams close.
        FdRedirect r1(1, out.fd), r2(2, err.fd);
        EXPECT_EQ(os_file_write(so.f, "hello ", 6), 6);
        EXPECT_EQ(os_file_pwrit(so.f, "world", 5, 6), 5);  // a redirected file is written at the offset
        EXPECT_EQ(os_file_fsync(so.f), 1);
        EXPECT_EQ(os_file_write(se.f, "oops", 4), 4);
        EXPECT_EQ(os_file_fsync(se.f), 1);
    }
    EXPECT_EQ(out.text(), "hello world");
    EXPECT_EQ(err.text(), "oops");

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "abcdef", 6), 6);
    // With the only write end closed, the reader meets the end of data instead of waiting. Of the
    // six bytes, 2 and 3 are taken first, then a request for 8 gets the single one left, and the
    // next gets 0.
    close(p[1]);
    {
        File si("/dev/stdin", OS_O_RDONLY);
        ASSERT_NE(si.f, nullptr);
        FdRedirect r0(0, p[0]);
        char buf[8] = {};
        EXPECT_EQ(os_file_read(si.f, buf, 2), 2);
        EXPECT_EQ(os_file_pread(si.f, buf + 2, 3, 0), 3);  // goes on, offset ignored
        EXPECT_STREQ(buf, "abcde");
        EXPECT_EQ(os_file_read(si.f, buf, 8), 1);
        EXPECT_EQ(os_file_read(si.f, buf, 8), 0);
    }
    close(p[0]);
}

TEST(OsFileStd, SyncOnAPipeHasNothingToFlush) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    {
        File so("/dev/stdout", OS_O_WRONLY);
        ASSERT_NE(so.f, nullptr);
        FdRedirect r1(1, p[1]);
        // The system's fsync rejects a pipe with EINVAL; the driver is expected to count that as
        // success.
        EXPECT_EQ(os_file_fsync(so.f), 1);
    }
    close(p[0]);
    close(p[1]);
}

TEST(OsFileStd, StreamWriteFailureIsReported) {
    // A stream descriptor open only for reading refuses writes.
    int ro = open("/dev/null", O_RDONLY);
    ASSERT_GE(ro, 0);
    File so("/dev/stdout", OS_O_WRONLY);
    ASSERT_NE(so.f, nullptr);
    {
        FdRedirect r1(1, ro);
        errno = 0;
        EXPECT_EQ(os_file_write(so.f, "x", 1), -1);
        EXPECT_EQ(errno, EBADF);
    }
    close(ro);
}

namespace {
std::string g_caught;
// Claims to have taken the full length, so the caller sees a complete write. The data has no
// terminator and is appended by length.
ssize_t catch_writ(uintptr_t, const void *data, size_t len) {
    g_caught.append(static_cast<const char *>(data), len);
    return (ssize_t)len;
}
}  // namespace

TEST(OsFileStd, RedirectAndResetStandardProcedures) {
    ASSERT_EQ(os_std_files_init(), 0);
    os_file *so = os_std_file_get(1);
    ASSERT_NE(so, nullptr);
    ASSERT_STREQ(so->ops->name, "stdout");

    {
        LogCapture log;
        TempFile t;
        File plain(t.path, OS_O_RDWR);
        ASSERT_NE(plain.f, nullptr);
        // A file on any other driver is refused with 0 and a log line.
        EXPECT_EQ(os_file_set_std_fd_proc(plain.f, 5, nullptr, catch_writ), 0);
        EXPECT_TRUE(log.has("error: only support stdin|stdout|stderr"));
    }

    // Another handle: the stream writes to that descriptor.
    TempFile t;
    // The handle is the descriptor plus one. Null procedures leave the driver's own write function
    // at work, so the text lands in the temporary file.
    EXPECT_EQ(os_file_set_std_fd_proc(so, (uintptr_t)t.fd + 1, nullptr, nullptr), 1);
    EXPECT_EQ(os_file_write(so, "to-file", 7), 7);
    EXPECT_EQ(t.text(), "to-file");

    // Another procedure: every file on the driver uses it.
    g_caught.clear();
    // The procedure is stored in the driver's table and not in the one file, so a stream opened
    // afterwards is caught as well: "ab" and "cd" arrive in the same string.
    EXPECT_EQ(os_file_set_std_fd_proc(so, 2, nullptr, catch_writ), 1);
    File other("/dev/stdout", OS_O_WRONLY);
    ASSERT_NE(other.f, nullptr);
    EXPECT_EQ(os_file_write(so, "ab", 2), 2);
    EXPECT_EQ(os_file_write(other.f, "cd", 2), 2);
    EXPECT_EQ(g_caught, "abcd");

    // Undoes both kinds of change, the handle and the procedure. The write to descriptor 1 and the
    // table checks below confirm it, including that stdin again has no write function.
    EXPECT_EQ(os_file_reset_std_fd_proc(), 1);
    EXPECT_EQ(os_file_get_handle(so), (uintptr_t)OS_STDOUT_HANDLE);
    TempFile out;
    {
        FdRedirect r1(1, out.fd);
        EXPECT_EQ(os_file_write(so, "back", 4), 4);
    }
    EXPECT_EQ(out.text(), "back");
    EXPECT_EQ(g_os_stdin_file_ops.writ, nullptr);
    EXPECT_EQ(g_os_stdout_file_ops.writ, os_stdout_file_writ);
    // The tables are restored by now, and after this call the standard files can no longer be
    // fetched.
    EXPECT_EQ(os_std_files_exit(), 0);
    EXPECT_EQ(os_std_file_get(1), nullptr);
}
