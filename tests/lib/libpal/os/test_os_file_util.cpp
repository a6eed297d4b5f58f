/*
 * Exercises the file helpers of libpal against a real file system: loading, saving, copying,
 * touching, removing, space checks, byte-order marks and sparse files. Each test gets its own
 * directory under /tmp from the fixture, builds its input there with plain C++ streams or system
 * calls, calls the helper, and reads the result back by the same independent means. Buffers handed
 * out by the loaders are released through a small scope guard. The cases also pin down the failure
 * side: the return value, errno where it matters, and what must be left untouched on disk.
 */
#include "libpal/os/os_file_util.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "libpal/env/os_malloc.h"
#include "libpal/os/os_path.h"

namespace fs = std::filesystem;

namespace {

// Tests name files relative to root, which is new for each test, so no test can see what another
// left behind.
class FileUtil : public ::testing::Test {
protected:
    std::string root;
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array, and root
        // can be set only after the call has succeeded.
        char t[] = "/tmp/fsops_fu_XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        root = t;
    }
    // remove_all deletes symbolic links themselves and does not follow them, so tests may leave
    // links, FIFOs and nested directories behind.
    void TearDown() override { fs::remove_all(root); }
    std::string p(const std::string &rel) const { return root + "/" + rel; }
    void put(const std::string &rel, const std::string &data) const {
        // Parent directories are made first, so a test can put "full/x" without preparing "full".
        fs::create_directories(fs::path(p(rel)).parent_path());
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // data is in the file before the helper under test opens it.
        std::ofstream(p(rel), std::ios::binary) << data;
    }
    std::string get(const std::string &rel) const {
        std::ifstream in(p(rel), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Counts direct children only, with a subdirectory as one entry. An empty rel means root
    // itself. Tests use the count to show that no temporary file was left beside the target.
    size_t entries(const std::string &rel = "") const {
        size_t n = 0;
        for (auto &e : fs::directory_iterator(rel.empty() ? root : p(rel))) {
            (void)e;
            n++;
        }
        return n;
    }
};

// Releases a loader's buffer at the end of the scope, also when a failed ASSERT returns early. In
// the ReadSmall failure cases q is null, so os_free is called with null too.
struct Freer {
    void *q;
    ~Freer() { os_free(q); }
};

TEST_F(FileUtil, LoadForms) {
    put("empty", "");
    // The explicit length keeps all four bytes: 'a', NUL, 'b' and 0xff. Built from the literal
    // alone, the string would end after 'a'.
    std::string bin("a\0b\xff", 4);
    put("bin", bin);

    // Starts at a value no case expects, so a 0 afterwards proves that the call itself stored it.
    size_t len = 99;
    EXPECT_EQ(os_file_read_all(p("empty").c_str(), &len), nullptr);
    EXPECT_EQ(len, 0u);
    // The text form differs from os_file_read_all on an empty file: it gives an allocated empty
    // string, not null.
    char *t = os_file_read_text(p("empty").c_str());
    Freer f1{t};
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "");

    char *b = os_file_read_all(p("bin").c_str(), &len);
    Freer f2{b};
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::string(b, len), bin);

    // With 1 as the last argument a zero byte is appended and included in the length: 4 bytes of
    // data give len 5, and the terminator sits at index 4.
    char *z = os_file_load(p("bin").c_str(), &len, 1);
    Freer f3{z};
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(len, 5u);  // the terminator is counted
    EXPECT_EQ(z[4], 0);

    len = 99;
    EXPECT_EQ(os_file_read_all(p("missing").c_str(), &len), nullptr);
    EXPECT_EQ(len, 0u);
}

TEST_F(FileUtil, LoadFailsOnReadError) {
    // A directory opens but every read fails: that is not an empty file.
    fs::create_directory(p("d"));
    // Both loaders must return null here, although opening the path for reading succeeds.
    size_t len = 1;
    EXPECT_EQ(os_file_load(p("d").c_str(), &len, 1), nullptr);
    EXPECT_EQ(os_cat(p("d").c_str()), nullptr);
}

TEST_F(FileUtil, ReadSmall) {
    put("empty", "");
    std::string bin("a\0b\xff", 4);
    put("bin", bin);
    put("big", std::string(10000, 'x'));
    fs::create_directory(p("d"));
    // The two "big" rows sit on either side of the limit: a 10000-byte file passes with max 10000
    // and is refused whole with max 9999, so max is inclusive and nothing is cut short.
    const struct {
        std::string path;
        size_t max;
        bool ok;
        std::string text;
    } cases[] = {
        {p("empty"), 100, true, ""},
        {p("bin"), 4, true, bin},
        {p("big"), 10000, true, std::string(10000, 'x')},
        {p("big"), 9999, false, ""},  // more than asked for: none of it
        {p("missing"), 100, false, ""},
        {p("d"), 100, false, ""},  // opens, but no read succeeds
    };
    for (const auto &c : cases) {
        // A nonzero start shows that a failing call resets the length to 0.
        size_t len = 7;
        char *t = os_file_read_small(c.path.c_str(), c.max, &len);
        Freer f{t};
        ASSERT_EQ(t != nullptr, c.ok) << c.path << " " << c.max;
        if (t) {
            EXPECT_EQ(std::string(t, len), c.text);
            // The byte after the data is a terminator that len does not count, unlike os_file_load
            // with its last argument set to 1.
            EXPECT_EQ(t[len], 0);
        } else {
            EXPECT_EQ(len, 0u);
        }
    }
    // A file the kernel says is empty is read to its end all the same.
    size_t len = 0;
    // Files under /proc report a size of 0 in stat, so a reader that sized its buffer from stat
    // alone would return nothing here.
    char *t = os_file_read_small("/proc/self/stat", 1 << 16, &len);
    Freer f{t};
    ASSERT_NE(t, nullptr);
    EXPECT_GT(len, 0u);
}

TEST_F(FileUtil, CatPieces) {
    put("f8k", std::string(8192, 'q'));
    char *t = os_cat(p("f8k").c_str());
    Freer f{t};
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(strlen(t), 8192u);

    // Five bytes are written, but the comparison below stops at the first NUL, so it checks just
    // the "ab" that a C string reader would see.
    put("nul", std::string("ab\0cd", 5));
    char *u = os_cat(p("nul").c_str());
    Freer g{u};
    EXPECT_STREQ(u, "ab");
    put("e", "");
    EXPECT_EQ(os_cat(p("e").c_str()), nullptr);
}

TEST_F(FileUtil, SaveMakesDirsAndReplaces) {
    std::string f = p("x/y/z.txt");
    // Neither x nor x/y exists yet; the save has to create both.
    ASSERT_EQ(os_file_save_str(f.c_str(), "first"), 0);
    EXPECT_EQ(get("x/y/z.txt"), "first");
    // A mode set by hand between the two saves shows whether replacing the file carries the old
    // permission bits over.
    ASSERT_EQ(chmod(f.c_str(), 0640), 0);
    // The length is passed because the data has a NUL in the middle; the string form would stop
    // after "2".
    ASSERT_EQ(os_file_save(f.c_str(), "2\0x", 3), 0);
    EXPECT_EQ(get("x/y/z.txt"), std::string("2\0x", 3));
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);  // the old mode stays
    EXPECT_EQ(entries("x/y"), 1u);         // no temporary left
    ASSERT_EQ(os_file_save_str(f.c_str(), ""), 0);
    EXPECT_EQ(get("x/y/z.txt"), "");
}

TEST_F(FileUtil, SaveThroughLinkKeepsLink) {
    put("real", "old");
    // The link target is relative, so it resolves against the directory holding the link, not the
    // working directory of the test.
    ASSERT_EQ(symlink("real", p("ln").c_str()), 0);
    ASSERT_EQ(os_file_save_str(p("ln").c_str(), "new"), 0);
    EXPECT_TRUE(fs::is_symlink(p("ln")));
    EXPECT_EQ(get("real"), "new");
}

TEST_F(FileUtil, SaveIntoSpecialFileWritesInPlace) {
    std::string fifo = p("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The reader comes first: a non-blocking open for reading returns at once without a writer,
    // while opening a FIFO for writing would normally block until a reader exists.
    int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(rd, 0);
    ASSERT_EQ(os_file_save_str(fifo.c_str(), "via fifo"), 0);
    char buf[32] = {};
    // "via fifo" is 8 bytes, and they wait in the pipe until this read. Had the save renamed a new
    // file over the FIFO, nothing would arrive here.
    EXPECT_EQ(read(rd, buf, sizeof(buf)), 8);
    close(rd);
    EXPECT_TRUE(fs::is_fifo(fifo));
    // Writes that fail at the device are reported.
    EXPECT_EQ(os_file_save_str("/dev/full", "x"), -1);
    EXPECT_EQ(errno, ENOSPC);
}

// In a child: a file-size limit makes the write fail part way.
void save_under_size_limit(const std::string &f, const std::string &dir) {
    // Exceeding the limit raises SIGXFSZ, which by default kills the process. Ignored, it lets the
    // write fail with an error that os_file_save can report.
    signal(SIGXFSZ, SIG_IGN);
    // 4096 bytes may be written out of 65536, so the failure comes after some data has already
    // gone out.
    struct rlimit rl = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &rl);
    std::string big(65536, 'z');
    int r = os_file_save(f.c_str(), big.data(), big.size());
    std::ifstream in(f);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t n = 0;
    for (auto &e : fs::directory_iterator(dir)) {
        (void)e;
        n++;
    }
    // Exit code 0 needs all three: the save reported failure, the old text is intact, and the
    // directory holds a single entry, so no partial temporary remains. _exit ends the child at
    // once, without running destructors or exit handlers.
    _exit(r == -1 && now == "precious" && n == 1 ? 0 : 1);
}

TEST_F(FileUtil, FailedSaveKeepsOldContents) {
    put("keep", "precious");
    std::string f = p("keep");
    std::string dir = root;
    // The limit and the ignored signal are process-wide, and a lowered hard limit cannot be raised
    // again without privilege, so they are confined to the child that EXPECT_EXIT starts.
    EXPECT_EXIT(save_under_size_limit(f, dir), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(os_file_save_str(root.c_str(), "x"), -1);  // a directory
}

// A private file is private from its first byte, new or replacing one.
TEST_F(FileUtil, SaveWithAModeEndsWithExactlyIt) {
    // With an empty umask nothing masks the mode of a new file, so 0600 below must come from the
    // argument. The umask belongs to the whole process and is put back at the end.
    mode_t old = umask(0);
    std::string f = p("private.ini");
    ASSERT_EQ(os_file_save_str_mode(f.c_str(), "a=1\n", 0600), 0);
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Widened on purpose: the plain save keeps the mode of the file it replaces, while the form
    // with a mode must narrow it back to 0600.
    chmod(f.c_str(), 0666);
    ASSERT_EQ(os_file_save_str_mode(f.c_str(), "a=2\n", 0600), 0);
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(get("private.ini"), "a=2\n");
    umask(old);
}

// A side file of the program's own: written beside and renamed over a
// regular file of this user; a link (dangling or not), a folder or a
// device at its name is refused and whatever it names stays as it was.
TEST_F(FileUtil, SaveOwnNeverWritesThroughALink) {
    std::string f = p("side.vzi");
    // The three answers are 0 for a name not in use, 1 for a regular file as created below, and -1
    // for a link, directory or FIFO.
    ASSERT_EQ(os_file_is_own(f.c_str()), 0);
    ASSERT_EQ(os_file_save_own(f.c_str(), "one\n", 0600), 0);
    EXPECT_EQ(os_file_is_own(f.c_str()), 1);
    ASSERT_EQ(os_file_save_own(f.c_str(), "two\n", 0600), 0);
    EXPECT_EQ(get("side.vzi"), "two\n");
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    put("victim", "keep me");
    // Mode 0644 differs from the 0600 passed to the save, so a permission change that went through
    // the link would show up below.
    ASSERT_EQ(chmod(p("victim").c_str(), 0644), 0);
    ASSERT_EQ(symlink(p("victim").c_str(), p("ln.vzi").c_str()), 0);
    // The target's parent directory does not exist either. If the save followed the link and made
    // directories, "nowhere" would appear.
    ASSERT_EQ(symlink(p("nowhere/new").c_str(), p("dangling.vzi").c_str()), 0);
    ASSERT_EQ(mkdir(p("dir.vzi").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(p("fifo.vzi").c_str(), 0600), 0);
    for (const char *name : {"ln.vzi", "dangling.vzi", "dir.vzi", "fifo.vzi"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(os_file_is_own(p(name).c_str()), -1);
        // Cleared in each round, so EEXIST cannot be left over from the previous name.
        errno = 0;
        EXPECT_EQ(os_file_save_own(p(name).c_str(), "project text", 0600), -1);
        EXPECT_EQ(errno, EEXIST);
    }
    EXPECT_EQ(get("victim"), "keep me");
    ASSERT_EQ(stat(p("victim").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_FALSE(fs::exists(p("nowhere")));
    EXPECT_TRUE(fs::is_symlink(p("ln.vzi")));
    // The six are side.vzi, victim, ln.vzi, dangling.vzi, dir.vzi and fifo.vzi. Adding a file to
    // this test means changing the number.
    EXPECT_EQ(entries(), 6u);  // no temporary left
}

TEST_F(FileUtil, CopyFiles) {
    std::string data(10000, '\0');
    // Since 7 is odd, i * 7 taken modulo 256 runs through all 256 byte values before repeating, so
    // NUL, newline and high bytes all pass through the copy.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<char>(i * 7);
    put("src.bin", data);
    // The directory "out" is missing at this point and is made by the copy.
    ASSERT_EQ(os_file_copy(p("src.bin").c_str(), p("out/dst.bin").c_str()), 0);
    std::string cmd = "cmp -s " + p("src.bin") + " " + p("out/dst.bin");
    EXPECT_EQ(system(cmd.c_str()), 0);

    // A trailing separator names a directory, made when missing.
    ASSERT_EQ(os_file_copy(p("src.bin").c_str(), (p("newdir") + "/").c_str()), 0);
    EXPECT_EQ(get("newdir/src.bin"), data);

    put("empty", "");
    ASSERT_EQ(os_file_copy(p("empty").c_str(), p("empty2").c_str()), 0);
    EXPECT_EQ(get("empty2"), "");
}

TEST_F(FileUtil, CopyReportsFailures) {
    put("src", "payload");
    EXPECT_EQ(os_file_copy(p("missing").c_str(), p("d").c_str()), -1);
    // Onto itself (also through a link): refused, the source survives.
    ASSERT_EQ(symlink("src", p("alias").c_str()), 0);
    // Opening the destination for writing would truncate the source through the link, so the two
    // names have to be recognised as one file first.
    EXPECT_EQ(os_file_copy(p("src").c_str(), p("alias").c_str()), -1);
    EXPECT_EQ(os_file_copy(p("src").c_str(), p("src").c_str()), -1);
    EXPECT_EQ(get("src"), "payload");
    // A read error is no end of file.
    fs::create_directory(p("dir"));
    EXPECT_EQ(os_file_copy(p("dir").c_str(), p("from_dir").c_str()), -1);
    // A short file fits the stdio buffer: the failure shows only at close.
    EXPECT_EQ(os_file_copy(p("src").c_str(), "/dev/full"), -1);
    EXPECT_EQ(errno, ENOSPC);
}

TEST_F(FileUtil, ExistTouchCreate) {
    put("f", "abc");
    fs::create_directory(p("d"));
    // The answer tells the kinds apart: 1 for a regular file, 0 for a directory, -1 for a missing
    // name. A plain truth test on it would take a missing file for an existing one.
    struct {
        const char *rel;
        int want;
    } cases[] = {{"f", 1}, {"d", 0}, {"none", -1}};
    for (auto &c : cases)
        EXPECT_EQ(os_file_exist(p(c.rel).c_str()), c.want) << c.rel;

    // Both times are set to 1000000 seconds after the epoch, far enough back that a touch which
    // updated the time would be noticed.
    struct timespec old[2] = {{1000000, 0}, {1000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, p("f").c_str(), old, 0), 0);
    EXPECT_EQ(os_file_touch(p("f").c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(p("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000);  // left as it is
    EXPECT_EQ(get("f"), "abc");

    errno = 0;
    EXPECT_EQ(os_file_touch(p("d").c_str()), -1);
    EXPECT_EQ(errno, EACCES);

    // Touch creates the missing file together with its parents n and n/e.
    EXPECT_EQ(os_file_touch(p("n/e/w").c_str()), 0);
    EXPECT_EQ(os_file_exist(p("n/e/w").c_str()), 1);

    // Create on an existing file succeeds and empties it, whereas touch above left "abc" in place.
    EXPECT_EQ(os_file_create(p("f").c_str()), 0);
    EXPECT_EQ(get("f"), "");
    EXPECT_EQ(os_file_create(p("d").c_str()), -1);
}

TEST_F(FileUtil, SetTimeNow) {
    put("f", "x");
    struct timespec old[2] = {{1000000, 0}, {1000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, p("f").c_str(), old, 0), 0);
    // Taken before the call as a lower bound. It is in whole seconds, and so is the time being
    // set, as the zero nanoseconds below show; the comparison holds even within the same second.
    time_t before = time(nullptr);
    ASSERT_EQ(os_file_set_time_now(p("f").c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(p("f").c_str(), &st), 0);
    EXPECT_GE(st.st_mtim.tv_sec, before);
    EXPECT_EQ(st.st_mtim.tv_nsec, 0);
    EXPECT_EQ(os_file_set_time_now(p("none").c_str()), -1);
}

TEST_F(FileUtil, RemoveOrRmdir) {
    put("f", "x");
    put("full/x", "x");
    fs::create_directory(p("empty"));
    EXPECT_EQ(os_remove_or_rmdir(p("f").c_str()), 0);
    EXPECT_EQ(os_remove_or_rmdir(p("empty").c_str()), 0);
    // A directory with something in it is refused, not emptied.
    EXPECT_EQ(os_remove_or_rmdir(p("full").c_str()), -1);
    EXPECT_EQ(os_file_exist(p("full/x").c_str()), 1);
}

TEST_F(FileUtil, SaveSpaceCheck) {
    put("f", "0123456789");
    // Asks for 1 MiB on a 10-byte file. Any growth during the check has to be undone, so both
    // length and contents are compared afterwards.
    EXPECT_EQ(os_file_save_space_check(p("f").c_str(), 1 << 20), 0);
    EXPECT_EQ(fs::file_size(p("f")), 10u);  // length restored
    EXPECT_EQ(get("f"), "0123456789");
    // A size below the current length passes, and the file must not be cut to 5 bytes; the last
    // check of this test still finds 10.
    EXPECT_EQ(os_file_save_space_check(p("f").c_str(), 5), 0);
    // Checking a name that does not exist leaves an empty file behind.
    EXPECT_EQ(os_file_save_space_check(p("new").c_str(), 4096), 0);
    EXPECT_EQ(fs::file_size(p("new")), 0u);
    // Parents are not created here, unlike with the save functions.
    EXPECT_EQ(os_file_save_space_check(p("no/dir/f").c_str(), 1), -1);
    // Beyond what the file system allows.
    EXPECT_EQ(os_file_save_space_check(p("f").c_str(), INT64_MAX), -1);
    EXPECT_EQ(fs::file_size(p("f")), 10u);
}

TEST_F(FileUtil, FreeSpaceCheck) {
    // The preset text shows that a successful check does not write to the buffer; it is filled
    // when space is short.
    char text[OS_FILE_SPACE_TEXT_SIZE] = "untouched";
    std::string f = p("f");
    EXPECT_EQ(os_file_free_space_check(f.c_str(), 1, text), 0);
    EXPECT_STREQ(text, "untouched");
    // Directories still to be made count as their nearest existing parent.
    EXPECT_EQ(os_file_free_space_check(p("a/b/f").c_str(), 1, text), 0);

    struct statvfs vs;
    ASSERT_EQ(statvfs(root.c_str(), &vs), 0);
    uint64_t avail = uint64_t(vs.f_bavail) * vs.f_frsize;
    // The request must exceed the free space even if that changes after statvfs. The factor of 4
    // covers growth, and the added 2^40 bytes (1 TiB) keep the request large when avail is close
    // to 0.
    EXPECT_EQ(os_file_free_space_check(f.c_str(), avail * 4 + (1ull << 40), text), 1);
    std::string s = text;
    // Position 0 means the message opens with the directory and not with the file name that was
    // passed in.
    EXPECT_EQ(s.find(root + "/ free=["), 0u) << s;
    EXPECT_NE(s.find("need=["), std::string::npos) << s;
    EXPECT_NE(s.find("not enough space"), std::string::npos) << s;
}

TEST_F(FileUtil, Utf8Bom) {
    // Position 3 means the mark was skipped; otherwise the stream must be back at 0, also for
    // files shorter than three bytes and for a mark cut after two. The literals are split because
    // a hex escape takes in all hex digits that follow, so "\xBFabc" would be read as one
    // character.
    struct {
        std::string data;
        long pos;
    } cases[] = {{"\xEF\xBB\xBF" "abc", 3}, {"ab", 0}, {"abcd", 0}, {"", 0}, {"\xEF\xBB" "x", 0}};
    for (auto &c : cases) {
        put("b", c.data);
        FILE *fp = fopen(p("b").c_str(), "rb");
        ASSERT_NE(fp, nullptr);
        EXPECT_EQ(os_fskip_utf8_bom(fp), 0);
        EXPECT_EQ(ftell(fp), c.pos) << c.data;
        fclose(fp);
    }
    FILE *w = fopen(p("w").c_str(), "wb");
    // The result is 1 although three bytes are written, so it is not a byte count.
    EXPECT_EQ(os_fwrite_utf8_bom(w), 1u);
    fclose(w);
    EXPECT_EQ(get("w"), "\xEF\xBB\xBF");
}

TEST_F(FileUtil, SparseSupport) {
    put("dense", std::string(8192, 'd'));
    // Either answer is accepted because it depends on the file system behind /tmp; what is fixed
    // is that both functions agree.
    int r = os_fs_is_sparse_supported(p("dense").c_str());
    EXPECT_TRUE(r == 0 || r == 1);
    EXPECT_EQ(os_fs_sparse_check(p("dense").c_str()), r);
    EXPECT_EQ(entries(), 1u);  // the probe file is gone

    int fd = open(p("holey").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // Extending the empty file by 1 MiB without writing leaves a hole and no data.
    ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
    close(fd);
    EXPECT_EQ(os_fs_is_sparse_supported(p("holey").c_str()), 1);
    EXPECT_EQ(os_fs_is_sparse_supported(p("no/such/dir/f").c_str()), -1);
}

}  // namespace
