/*
 * Checks a table that gives small numbers to open files, with 0, 1 and 2 standing for the standard
 * ones. A one-time environment registers a driver probe and then sets up the standard files; after
 * that the tests open, move and close numbers and read files back to see where a write went. New
 * files take the lowest free number, so many tests count on 3 being free at their start. A test
 * that empties or reuses slot 1 has to add the standard output file back, which the fixture checks
 * at the end.
 */
#include "libpal/os/pl_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libpal/os/posix/os_file_std.h"
#include "libpal/vfile/vfile.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> g_lines;

// Adds to the shared list without a lock, so logging under this hook has to stay on one thread.
int capture(int, const char *, const char *line, int len) {
    g_lines.emplace_back(line, static_cast<size_t>(len));
    return 0;
}

// Works by scope: the hooks are set while the object lives. The list is emptied at the start, so
// lines of an earlier capture cannot satisfy a later check.
struct LogCapture {
    LogCapture() {
        g_lines.clear();
        log2_set_level(NULL, LOG_L_VERB);
        log2_ioctl(NULL, LOG2_IOC_HOOK_HI, reinterpret_cast<intptr_t>(capture), 0);
        log2_ioctl(NULL, LOG2_IOC_HOOK_LO, reinterpret_cast<intptr_t>(capture), 0);
    }
    ~LogCapture() {
        log2_ioctl(NULL, LOG2_IOC_HOOK_HI, 0, 0);
        log2_ioctl(NULL, LOG2_IOC_HOOK_LO, 0, 0);
    }
    bool has(const std::string &s) const {
        for (auto &l : g_lines)
            if (l.find(s) != std::string::npos)
                return true;
        return false;
    }
};

os_file_ops *const k_drivers[] = {&g_os_stdin_file_ops, &g_os_stdout_file_ops, &g_os_stderr_file_ops,
                                  &g_os_null_file_ops,  &g_os_zero_file_ops,   &g_os_random_file_ops};

// Reaches the stream drivers by "/dev/<name>" also while the front end's
// own table does not list them yet.
os_file_ops *std_probe(const char *path) {
    // The "/dev/" part is compared without regard to case, the name after it exactly: "/DEV/stdin"
    // is found, "/dev/STDIN" is not.
    if (strncasecmp(path, "/dev/", 5) != 0)
        return nullptr;
    for (os_file_ops *d : k_drivers)
        if (strcmp(path + 5, d->name) == 0)
            return d;
    return nullptr;
}

// gtest deletes the environment itself, so the new below has no matching delete here. The probe is
// registered first, to be in place when the standard files are set up.
struct StdEnv : ::testing::Environment {
    void SetUp() override {
        os_file_drv_probe p = {nullptr, std_probe};
        ASSERT_EQ(os_file_drv_register(&p), 0);
        ASSERT_EQ(os_std_files_init(), 0);
    }
    void TearDown() override { os_std_files_exit(); }
};
::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new StdEnv);

// Points a process descriptor elsewhere for one scope. A duplicate of the old target is kept in
// saved, and dup2 from it puts the descriptor back.
struct FdRedirect {
    int fd, saved;
    FdRedirect(int fd_, int to) : fd(fd_) {
        // Without this, text still buffered for the old target could come out in the new one.
        fflush(nullptr);
        saved = dup(fd);
        dup2(to, fd);
    }
    ~FdRedirect() {
        dup2(saved, fd);
        close(saved);
    }
};

struct TempDir {
    fs::path p;
    TempDir() {
        char t[] = "/tmp/vz_plfd_XXXXXX";
        p = mkdtemp(t);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(p, ec);
    }
    std::string operator/(const char *name) const { return (p / name).string(); }
};

// A file that cannot be opened gives an empty string, just as an empty file does, so a comparison
// with "" does not prove that the file exists.
std::string slurp(const std::string &path) {
    std::string s;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return s;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

// Every test leaves 0, 1 and 2 as they were at start-up.
class PlFd : public ::testing::Test {
  protected:
    void TearDown() override {
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(pl_fd_get(i), os_std_file_get(i)) << "descriptor " << i;
        EXPECT_EQ(pl_fd_get(3), nullptr);
    }
};

}  // namespace

TEST_F(PlFd, StandardFilesAreZeroOneTwo) {
    for (int i = 0; i < 3; i++) {
        ASSERT_NE(pl_fd_get(i), nullptr);
        EXPECT_EQ(pl_fd_get(i), os_std_file_get(i));
    }
    EXPECT_STREQ(pl_fd_get(0)->ops->name, "stdin");
    EXPECT_STREQ(pl_fd_get(1)->ops->name, "stdout");
    EXPECT_STREQ(pl_fd_get(2)->ops->name, "stderr");
}

TEST_F(PlFd, WriteToOneReachesStandardOutput) {
    TempDir d;
    std::string out = d / "out";
    int fd = open(out.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    {
        // The inner block gives descriptor 1 back before the file is checked, so that test reports
        // do not land in it.
        FdRedirect r(1, fd);
        EXPECT_EQ(pl_write(1, "x", 1), 1);
    }
    close(fd);
    EXPECT_EQ(slurp(out), "x");
}

TEST_F(PlFd, ClosingAStandardNumberKeepsTheStreamOpen) {
    os_file *so = os_std_file_get(1);
    EXPECT_EQ(pl_close(1), 0);
    EXPECT_EQ(pl_fd_get(1), nullptr);
    EXPECT_EQ(pl_write(1, "x", 1), -1);
    EXPECT_EQ(pl_close(1), 0);  // empty slot
    // The process descriptor and the standard file are still there.
    EXPECT_NE(fcntl(1, F_GETFD), -1);
    EXPECT_EQ(os_std_file_get(1), so);
    // Put it back as it was for the next test.
    EXPECT_EQ(pl_fd_add(so), 1);
}

TEST_F(PlFd, OpenGivesLowestFreeNumber) {
    TempDir d;
    std::string a = d / "a", b = d / "b";
    int fa = pl_open(a.c_str(), PL_O_RDWR | PL_O_CREAT, 0644);
    EXPECT_EQ(fa, 3);
    int fb = pl_open(b.c_str(), PL_O_RDWR | PL_O_CREAT, 0644);
    EXPECT_EQ(fb, 4);
    EXPECT_EQ(pl_close(fa), 0);
    // Closing 3 left a gap below 4, and the next open fills it.
    EXPECT_EQ(pl_open(a.c_str(), PL_O_RDONLY, 0), 3);
    EXPECT_EQ(pl_close(3), 0);
    EXPECT_EQ(pl_close(fb), 0);
    EXPECT_EQ(pl_open((d / "missing").c_str(), PL_O_RDONLY, 0), -1);
    EXPECT_EQ(pl_open(nullptr, PL_O_RDONLY, 0), -1);
}

TEST_F(PlFd, TransfersForwardToTheFile) {
    TempDir d;
    std::string a = d / "a";
    int fd = pl_open(a.c_str(), PL_O_RDWR | PL_O_CREAT | PL_O_TRUNC, 0644);
    ASSERT_EQ(fd, 3);
    EXPECT_EQ(pl_write(fd, "hello world", 11), 11);
    EXPECT_EQ(pl_pwrite(fd, "W", 1, 6), 1);
    char buf[16] = {};
    EXPECT_EQ(pl_pread(fd, buf, 5, 6), 5);
    EXPECT_STREQ(buf, "World");
    EXPECT_EQ(pl_lseek(fd, 0, SEEK_SET), 0);
    memset(buf, 0, sizeof(buf));
    EXPECT_EQ(pl_read(fd, buf, 5), 5);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(pl_lseek(fd, 0, SEEK_END), 11);
    EXPECT_EQ(pl_read(fd, buf, 5), 0);
    EXPECT_EQ(pl_close(fd), 0);
    EXPECT_EQ(slurp(a), "hello World");

    struct {
        int fd;
    } bad[] = {{-1}, {3}, {99}, {1 << 30}};
    for (auto &b : bad) {
        SCOPED_TRACE(b.fd);
        EXPECT_EQ(pl_read(b.fd, buf, 1), -1);
        EXPECT_EQ(pl_write(b.fd, buf, 1), -1);
        EXPECT_EQ(pl_pread(b.fd, buf, 1, 0), -1);
        EXPECT_EQ(pl_pwrite(b.fd, buf, 1, 0), -1);
        EXPECT_EQ(pl_lseek(b.fd, 0, SEEK_SET), -1);
    }
    // Closing tells two cases apart that the transfers treat alike: a number outside the table
    // gives -1, an empty slot inside it gives 0.
    EXPECT_EQ(pl_close(-1), -1);
    EXPECT_EQ(pl_close(1 << 20), -1);
}

TEST_F(PlFd, ReadOnWriteOnlyFileFails) {
    TempDir d;
    std::string a = d / "a";
    int fd = pl_open(a.c_str(), PL_O_WRONLY | PL_O_CREAT, 0644);
    ASSERT_EQ(fd, 3);
    char c;
    EXPECT_EQ(pl_read(fd, &c, 1), -1);
    EXPECT_EQ(pl_close(fd), 0);
}

TEST_F(PlFd, Dup2MovesFileOntoStandardOutput) {
    TempDir d;
    std::string a = d / "a";
    os_file *so = os_std_file_get(1);
    int fd = pl_open(a.c_str(), PL_O_RDWR | PL_O_CREAT, 0644);
    ASSERT_EQ(fd, 3);
    os_file *fa = pl_fd_get(3);
    // Unlike the POSIX dup2, this moves the file: 3 is empty afterwards, and the two numbers do
    // not share it.
    EXPECT_EQ(pl_dup2(3, 1), 1);
    EXPECT_EQ(pl_fd_get(1), fa);
    EXPECT_EQ(pl_fd_get(3), nullptr);
    EXPECT_EQ(pl_write(1, "moved", 5), 5);
    EXPECT_EQ(slurp(a), "moved");
    // The standard output file was not closed: it still writes.
    EXPECT_EQ(os_std_file_get(1), so);
    EXPECT_EQ(os_file_write(so, "", 0), 0);
    // Closing 1 now closes the moved file, then standard output comes back.
    EXPECT_EQ(pl_close(1), 0);
    EXPECT_EQ(pl_fd_add(so), 1);
}

TEST_F(PlFd, Dup2ClosesWhatTheTargetHeld) {
    TempDir d;
    std::string a = d / "a", b = d / "b";
    ASSERT_EQ(pl_open(a.c_str(), PL_O_RDWR | PL_O_CREAT, 0644), 3);
    ASSERT_EQ(pl_open(b.c_str(), PL_O_RDWR | PL_O_CREAT, 0644), 4);
    // Slot 3 held a, which is closed to make room; b moves in and 4 becomes empty. So one close at
    // the end is enough.
    EXPECT_EQ(pl_dup2(4, 3), 3);
    EXPECT_EQ(pl_fd_get(4), nullptr);
    EXPECT_EQ(pl_write(3, "b", 1), 1);
    EXPECT_EQ(slurp(b), "b");
    EXPECT_EQ(slurp(a), "");
    EXPECT_EQ(pl_close(3), 0);
}

TEST_F(PlFd, Dup2OntoItselfChangesNothing) {
    TempDir d;
    std::string a = d / "a";
    ASSERT_EQ(pl_open(a.c_str(), PL_O_RDWR | PL_O_CREAT, 0644), 3);
    os_file *f = pl_fd_get(3);
    for (int fd : {3, 1, 0}) {
        SCOPED_TRACE(fd);
        os_file *before = pl_fd_get(fd);
        // A move closes what the target held. Done onto the same number, it would close the very
        // file being moved, so this case has to change nothing.
        EXPECT_EQ(pl_dup2(fd, fd), fd);
        EXPECT_EQ(pl_fd_get(fd), before);
    }
    EXPECT_EQ(pl_write(3, "still", 5), 5);
    EXPECT_EQ(pl_fd_get(3), f);
    EXPECT_EQ(slurp(a), "still");
    EXPECT_EQ(pl_close(3), 0);
    // An empty number stays invalid, also onto itself.
    EXPECT_EQ(pl_dup2(3, 3), -1);
}

TEST_F(PlFd, Dup2NeedsFilesInBothSlots) {
    TempDir d;
    std::string a = d / "a";
    ASSERT_EQ(pl_open(a.c_str(), PL_O_RDWR | PL_O_CREAT, 0644), 3);
    os_file *f = pl_fd_get(3);
    // The target must already hold a file. 7 is empty, so the move is refused, where the POSIX
    // call would accept a free number. A refused move must leave the source in its slot.
    EXPECT_EQ(pl_dup2(3, 7), -1);
    EXPECT_EQ(pl_dup2(7, 3), -1);
    EXPECT_EQ(pl_dup2(-1, 3), -1);
    EXPECT_EQ(pl_fd_get(3), f);
    EXPECT_EQ(pl_close(3), 0);
}

// The steps run in a child process, so shutting down the table there leaves the parent's alone.
// Each failed step ends with its own exit code, 2 to 8, which tells where it stopped. After 3 is
// closed, slot 1 is still empty, so the next open gets 1; the move from 0 to 5 fails because 5 is
// empty.
TEST_F(PlFd, StandardFileMovedAwayIsNeverClosedTwice) {
    // Standard output moved to another number and closed there, then the
    // whole table shut down: each file is closed exactly once (a double
    // close would be caught by the allocator checks of the build).
    EXPECT_EXIT(
        {
            TempDir d;
            std::string a = d / "a";
            if (pl_open(a.c_str(), PL_O_RDWR | PL_O_CREAT, 0644) != 3)
                _exit(2);
            os_file *so = os_std_file_get(1);
            if (pl_dup2(1, 3) != 3 || pl_fd_get(3) != so || pl_fd_get(1) != nullptr)
                _exit(3);
            if (pl_close(3) != 0 || os_std_file_get(1) != so)
                _exit(4);
            // Still usable: it was not closed.
            if (os_file_write(so, "", 0) != 0)
                _exit(5);
            if (pl_open(a.c_str(), PL_O_RDONLY, 0) != 1)
                _exit(6);
            if (pl_dup2(0, 5) != -1)
                _exit(7);
            os_std_files_exit();
            if (os_std_file_get(0) || os_std_file_get(1) || os_std_file_get(2) || pl_fd_get(0))
                _exit(8);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(PlFd, BufferedStandardOutputFollowsDescriptorOne) {
    ASSERT_EQ(vzfile_init(), 0);
    TempDir d;
    std::string a = d / "a", out = d / "out";
    os_file *so = os_std_file_get(1);
    ASSERT_EQ(pl_close(1), 0);
    // With 1 closed and 0 taken, the open gets 1, the number that the buffered stream follows.
    ASSERT_EQ(pl_open(a.c_str(), PL_O_RDWR | PL_O_CREAT, 0644), 1);
    EXPECT_GE(vzputs("to-a", vz_stdout), 0);
    EXPECT_EQ(vzflush(vz_stdout), 0);
    EXPECT_EQ(slurp(a), "to-a\n");

    // Closing 1 frees that file: the stream goes back to standard output
    // instead of keeping the freed one.
    EXPECT_EQ(pl_close(1), 0);
    int fd = open(out.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    {
        FdRedirect r(1, fd);
        EXPECT_GE(vzputs("back", vz_stdout), 0);
        // The flush has to happen inside this block, or buffered text would go to the restored
        // descriptor instead.
        EXPECT_EQ(vzflush(vz_stdout), 0);
    }
    close(fd);
    EXPECT_EQ(slurp(out), "back\n");
    EXPECT_EQ(slurp(a), "to-a\n");

    // Moved away from 1 and closed there: the stream is back on standard
    // output, not on the closed file.
    ASSERT_EQ(pl_open(a.c_str(), PL_O_RDWR | PL_O_CREAT | PL_O_TRUNC, 0644), 1);
    // Opened to fill slot 3, because a move needs a file in its target. The move below closes this
    // one.
    ASSERT_EQ(pl_open(a.c_str(), PL_O_RDONLY, 0), 3);
    EXPECT_EQ(pl_dup2(1, 3), 3);
    EXPECT_EQ(pl_close(3), 0);
    fd = open(out.c_str(), O_RDWR | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    {
        FdRedirect r(1, fd);
        EXPECT_GE(vzputs("again", vz_stdout), 0);
        EXPECT_EQ(vzflush(vz_stdout), 0);
    }
    close(fd);
    EXPECT_EQ(slurp(out), "again\n");
    EXPECT_EQ(slurp(a), "");
    EXPECT_EQ(pl_fd_add(so), 1);
}

TEST_F(PlFd, PathFunctions) {
    TempDir d;
    std::string dir = d / "dir", f = d / "f", g = d / "g", h = d / "h", s = d / "s";
    EXPECT_EQ(pl_mkdir(dir.c_str(), 0755), 0);
    EXPECT_EQ(pl_access(dir.c_str(), F_OK), 0);
    EXPECT_EQ(pl_rmdir(dir.c_str()), 0);
    EXPECT_EQ(pl_access(dir.c_str(), F_OK), -1);

    int fd = pl_open(f.c_str(), PL_O_WRONLY | PL_O_CREAT, 0644);
    ASSERT_EQ(fd, 3);
    EXPECT_EQ(pl_close(fd), 0);
    EXPECT_EQ(pl_rename(f.c_str(), g.c_str()), 0);
    EXPECT_EQ(pl_access(f.c_str(), F_OK), -1);
    EXPECT_EQ(pl_link(g.c_str(), h.c_str()), 0);
    EXPECT_EQ(pl_symlink(g.c_str(), s.c_str()), 0);
    EXPECT_TRUE(fs::is_symlink(s));
    // The two are g and h; a symbolic link does not count as a hard link.
    EXPECT_EQ(fs::hard_link_count(g), 2u);
    EXPECT_EQ(pl_unlink(h.c_str()), 0);
    // Removes the link and not its target, so g is still there for the next call.
    EXPECT_EQ(pl_remove(s.c_str()), 0);
    EXPECT_EQ(pl_remove(g.c_str()), 0);
    EXPECT_FALSE(fs::exists(g));

    // Failures of every kind come back as -1.
    std::string none = d / "none";
    // The calls run while the list is built, and the index in the message tells which one did not
    // fail. Neither none nor g exists at this point; the symlink case fails because its new path
    // is the existing directory.
    std::vector<int> fails = {
        pl_access(none.c_str(), F_OK), pl_rmdir(none.c_str()),  pl_unlink(none.c_str()),
        pl_remove(none.c_str()),       pl_rename(none.c_str(), g.c_str()),
        pl_link(none.c_str(), g.c_str()), pl_mkdir((none + "/x/y").c_str(), 0755),
        pl_symlink("t", d.p.c_str()),  pl_access(nullptr, F_OK), pl_unlink(nullptr),
    };
    for (size_t i = 0; i < fails.size(); i++)
        EXPECT_EQ(fails[i], -1) << "case " << i;
}

TEST_F(PlFd, StatIsNotImplemented) {
    // Has to exist before the calls, or their log line would be missed.
    LogCapture log;
    struct stat st;
    EXPECT_EQ(pl_stat("/", &st), -1);
    EXPECT_EQ(pl_lstat("/", &st), -1);
    EXPECT_TRUE(log.has("no imp!"));
}
