/*
 * Drives the buffered stream layer as a caller would and compares the outcome with the file's real
 * bytes, read and written through plain POSIX calls so that a mistake shared by the stream's
 * reader and writer still shows. A fixture starts the layer and gives a test its own temporary
 * directory. Buffered output is looked for on disk after a flush, a seek, a large write or a
 * close. The standard streams, the buffer size and the cipher hooks belong to the whole process,
 * so the tests that change them put them back before they end.
 */
#include "libpal/vfile/vfile.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/env/pl_init.h"

namespace {

// Tests derived from this get an initialised layer and an empty directory that is removed
// afterwards, so they can reuse short file names.
class VfileTest : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        vzfile_init();
        // A writable array, because mkdtemp replaces the X characters in place with the name it
        // chose.
        char tmpl[] = "/tmp/vfile_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string path(const char *name) const { return dir + "/" + name; }
    // Returns void because the ASSERT macros need it. A failed assertion leaves this helper but
    // not the test that called it.
    static void put_raw(const std::string &p, const std::string &bytes) {
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
    }
    // The "<missing>" marker keeps a file that was not created apart from one that exists but is
    // empty.
    static std::string get_raw(const std::string &p) {
        std::string out;
        int fd = open(p.c_str(), O_RDONLY);
        if (fd < 0) return "<missing>";
        char b[4096];
        ssize_t n;
        while ((n = read(fd, b, sizeof(b))) > 0) out.append(b, static_cast<size_t>(n));
        close(fd);
        return out;
    }
    // Stops at the first read that returns 0, which may mean the end or an error, so a caller who
    // cares must check vzerror.
    static std::string read_all(VFILE *f) {
        std::string out;
        char b[1000];
        size_t n;
        while ((n = vzread(b, 1, sizeof(b), f)) > 0) out.append(b, n);
        return out;
    }
};

TEST(VfileMode, Table) {
    // The first character must be r, w or a, or parsing fails. After it, a character that does not
    // fit ends the parse without an error, and what was read so far counts: "rbt+" stops at "t",
    // so its "+" has no effect and the mode stays read-only.
    struct {
        const char *mode;
        int ok;
        uint32_t of;  // access and create bits only
        uint32_t sf;
    } cases[] = {
        {"r", 1, OS_O_RDONLY, VZ_F_NOWR},
        {"w", 1, OS_O_WRONLY | OS_O_CREAT | OS_O_TRUNC, VZ_F_NORD},
        {"a", 1, OS_O_WRONLY | OS_O_CREAT | OS_O_APPEND, VZ_F_NORD | VZ_F_APP},
        {"r+", 1, OS_O_RDWR, 0},
        {"w+", 1, OS_O_RDWR | OS_O_CREAT | OS_O_TRUNC, 0},
        {"a+", 1, OS_O_RDWR | OS_O_CREAT | OS_O_APPEND, VZ_F_APP},
        {"rb", 1, OS_O_RDONLY, VZ_F_NOWR | VZ_F_BIN},
        {"rb+", 1, OS_O_RDWR, VZ_F_BIN},
        {"r+b", 1, OS_O_RDWR, VZ_F_BIN},
        {"rt", 1, OS_O_RDONLY, VZ_F_NOWR},
        {"rw", 1, OS_O_RDONLY, VZ_F_NOWR},     // stops at "w"
        {"rbt+", 1, OS_O_RDONLY, VZ_F_NOWR | VZ_F_BIN},  // "t" after "b" stops
        {"r++", 1, OS_O_RDWR, 0},
        {"x", 0, 0, 0},
        {"", 0, 0, 0},
        {"+r", 0, 0, 0},
    };
    for (const auto &c : cases) {
        uint32_t of = 0, sf = 0;
        int r = vzfile_parse_mode(c.mode, 16, &of, &sf);
        ASSERT_EQ(r == 0, c.ok == 1) << c.mode;
        if (!c.ok) continue;
        // The mask keeps the low six bits, so other open flags, such as the share bits in 0x700,
        // do not disturb the comparison.
        EXPECT_EQ(of & 0x3f, c.of) << c.mode;
        EXPECT_EQ(sf, c.sf) << c.mode;
    }
}

TEST(VfileMode, ShareWords) {
    // The share word selects bits inside 0x700. With 128 they depend on the access mode: 0x100 for
    // "r" but 0 for "w". Values outside the known set, such as 20 or 0, are refused.
    struct {
        int share;
        const char *mode;
        int ok;
        uint32_t bits;
    } cases[] = {
        {16, "r", 1, 0},      {32, "r", 1, 0x500}, {48, "w", 1, 0x600}, {64, "r+", 1, 0x700},
        {128, "r", 1, 0x100}, {128, "w", 1, 0},    {20, "r", 0, 0},     {0, "r", 0, 0},
    };
    for (const auto &c : cases) {
        uint32_t of = 0, sf = 0;
        // Cleared so that a value left by an earlier row cannot satisfy the errno check.
        errno = 0;
        int r = vzfile_parse_mode(c.mode, c.share, &of, &sf);
        ASSERT_EQ(r == 0, c.ok == 1) << c.share;
        if (c.ok)
            EXPECT_EQ(of & 0x700, c.bits) << c.share;
        else
            EXPECT_EQ(errno, verr_2_posix(VERR_INVALID_PARAMETER));
    }
}

TEST_F(VfileTest, WriteThenReadBack) {
    std::string p = path("a.txt");
    VFILE *f = vzopen(p.c_str(), "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(vzputc('x', f), 'x');
    // vzputs adds the line feed itself and returns it, which is why the file later holds "line\n".
    EXPECT_EQ(vzputs("line", f), '\n');
    // The result counts the characters produced: "42-z" and the line feed make 5.
    EXPECT_EQ(vzfprintf(f, "%d-%s\n", 42, "z"), 5);
    EXPECT_EQ(vzwrite("abc", 1, 3, f), 3u);
    // Nothing reaches the file before a flush or close.
    EXPECT_EQ(get_raw(p), "");
    EXPECT_EQ(vzclose(f), 0);
    EXPECT_EQ(get_raw(p), "xline\n42-z\nabc");

    f = vzopen(p.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[64];
    ASSERT_NE(vzgets(line, sizeof(line), f), nullptr);
    EXPECT_STREQ(line, "xline\n");
    EXPECT_EQ(vzgetc(f), '4');
    // The pushed-back byte need not be the one that was read. Q takes the place of the 4 in the
    // stream, and the file is not changed.
    EXPECT_EQ(vzungetc('Q', f), 'Q');
    ASSERT_NE(vzgets(line, sizeof(line), f), nullptr);
    EXPECT_STREQ(line, "Q2-z\n");
    ASSERT_NE(vzgets(line, sizeof(line), f), nullptr);
    // A last line without a line feed is still delivered; the end is reported by the next call,
    // which returns null.
    EXPECT_STREQ(line, "abc");
    EXPECT_EQ(vzgets(line, sizeof(line), f), nullptr);
    EXPECT_EQ(vzeof(f), 1);
    EXPECT_EQ(vzerror(f), 0);
    EXPECT_EQ(vzclose(f), 0);
}

TEST_F(VfileTest, OpenFailures) {
    EXPECT_EQ(vzopen(path("missing").c_str(), "r"), nullptr);
    EXPECT_EQ(vzopen(path("x").c_str(), "q"), nullptr);
    // Both the bad mode and the bad share word must be rejected before anything is created. "w"
    // would otherwise leave an empty file behind, which the next check would see.
    EXPECT_EQ(vzopen_share(path("x").c_str(), "w", 20), nullptr);
    EXPECT_EQ(get_raw(path("x")), "<missing>");
    // "rw" is read-only: the file is not created.
    EXPECT_EQ(vzopen(path("y").c_str(), "rw"), nullptr);
}

TEST_F(VfileTest, WrongDirectionSetsError) {
    std::string p = path("d.txt");
    put_raw(p, "hello");
    VFILE *f = vzopen(p.c_str(), "r");
    ASSERT_NE(f, nullptr);
    // A refused write sets the error flag and consumes nothing, so after vzclearerr the reader
    // still gets all of "hello".
    EXPECT_EQ(vzwrite("x", 1, 1, f), 0u);
    EXPECT_EQ(vzputc('x', f), -1);
    EXPECT_EQ(vzerror(f), 1);
    vzclearerr(f);
    EXPECT_EQ(vzerror(f), 0);
    EXPECT_EQ(read_all(f), "hello");
    vzclose(f);
    EXPECT_EQ(get_raw(p), "hello");

    f = vzopen(p.c_str(), "w");
    ASSERT_NE(f, nullptr);
    char b[4];
    EXPECT_EQ(vzread(b, 1, 4, f), 0u);
    EXPECT_EQ(vzgetc(f), -1);
    EXPECT_EQ(vzerror(f), 1);
    vzclose(f);
}

TEST_F(VfileTest, TextModeDropsCarriageReturns) {
    std::string p = path("crlf.txt");
    put_raw(p, "a\r\nb\r\nc\r");
    VFILE *f = vzopen(p.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[16];
    // The trailing lone "\r" disappears too: the third line is "c", and no extra empty line
    // follows it.
    const char *want[] = {"a\n", "b\n", "c"};
    for (const char *w : want) {
        ASSERT_NE(vzgets(line, sizeof(line), f), nullptr);
        EXPECT_STREQ(line, w);
    }
    EXPECT_EQ(vzgets(line, sizeof(line), f), nullptr);
    vzclose(f);

    f = vzopen(p.c_str(), "r");
    EXPECT_EQ(read_all(f), "a\nb\nc");
    vzclose(f);
    f = vzopen(p.c_str(), "rb");
    EXPECT_EQ(read_all(f), "a\r\nb\r\nc\r");
    vzclose(f);
}

TEST_F(VfileTest, ByteOrderMark) {
    // In text mode a complete three-byte UTF-8 mark is skipped, and vztell then gives 3 because it
    // reports the real file offset. Binary mode keeps the mark, and the two-byte beginning of one
    // is ordinary data.
    struct {
        const char *bytes;
        const char *mode;
        const char *want;
        int64_t tell;
    } cases[] = {
        {"\xEF\xBB\xBFhi", "r", "hi", 3},
        {"\xEF\xBB\xBFhi", "rb", "\xEF\xBB\xBFhi", 0},
        {"hi", "r", "hi", 0},
        {"\xEF\xBB", "r", "\xEF\xBB", 0},
        {"", "r", "", 0},
    };
    for (const auto &c : cases) {
        std::string p = path("bom");
        put_raw(p, c.bytes);
        VFILE *f = vzopen(p.c_str(), c.mode);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(vztell(f), c.tell) << c.mode;
        EXPECT_EQ(read_all(f), c.want) << c.mode;
        // Holds for all rows, so the code page does not depend on finding a mark or on text mode.
        EXPECT_EQ(f->cp, VZ_CP_UTF8);
        vzclose(f);
    }
    // A text stream over a descriptor that cannot seek keeps its first bytes.
    int pfd[2];
    ASSERT_EQ(pipe(pfd), 0);
    ASSERT_EQ(write(pfd[1], "xyz!", 4), 4);
    // With the write end still open, read_all would wait for more bytes instead of seeing the end.
    close(pfd[1]);
    VFILE *f = vzfdopen(pfd[0], "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_all(f), "xyz!");
    vzclose(f);
}

// The size includes the terminator. Size 0 returns null and size 1 an empty string, both without
// consuming input; size 4 takes "abc", and the next call carries on in the same line with "def\n".
TEST_F(VfileTest, GetsLimits) {
    VFILE *f = vzopen_str("abcdef\nxy");
    ASSERT_NE(f, nullptr);
    char b[8] = "zzzzzzz";
    EXPECT_EQ(vzgets(b, 0, f), nullptr);
    ASSERT_EQ(vzgets(b, 1, f), b);
    EXPECT_STREQ(b, "");
    ASSERT_NE(vzgets(b, 4, f), nullptr);
    EXPECT_STREQ(b, "abc");
    ASSERT_NE(vzgets(b, 8, f), nullptr);
    EXPECT_STREQ(b, "def\n");
    ASSERT_NE(vzgets(b, 8, f), nullptr);
    EXPECT_STREQ(b, "xy");
    vzclose(f);
}

TEST_F(VfileTest, Getline) {
    VFILE *f = vzopen_str("first line\n\nlast");
    // Starting from null and size 0 leaves the allocation to vzgetline. Later calls get the same
    // pointer and size back, and the buffer is released once with os_free.
    char *line = nullptr;
    size_t size = 0;
    EXPECT_EQ(vzgetline(&line, &size, f), 11);
    EXPECT_STREQ(line, "first line\n");
    // The length includes the line feed, so an empty line gives 1 and cannot be mistaken for the
    // end, which is -1.
    EXPECT_EQ(vzgetline(&line, &size, f), 1);
    EXPECT_STREQ(line, "\n");
    EXPECT_EQ(vzgetline(&line, &size, f), 4);
    EXPECT_STREQ(line, "last");
    EXPECT_EQ(vzgetline(&line, &size, f), -1);
    os_free(line);
    vzclose(f);
}

TEST_F(VfileTest, WriteExpandsLineFeeds) {
    std::string big(10000, '\n');  // crosses the 8190-byte work pieces
    // A line feed gains a carriage return unless one already stands before it, so "b\r\n" is not
    // doubled.
    struct {
        std::string in, want;
    } cases[] = {
        {"a\nb\r\nc\n", "a\r\nb\r\nc\r\n"},
        {"\n", "\r\n"},
        {"\r\n\r\n", "\r\n\r\n"},
        {big, [] {
             std::string s;
             for (int i = 0; i < 10000; i++) s += "\r\n";
             return s;
         }()},
    };
    for (const auto &c : cases) {
        std::string p = path("lf");
        VFILE *f = vzopen(p.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // The expansion is switched on by hand, after the open and before the first write, so that
        // the whole output goes through it.
        f->flags |= VZ_F_CRLF;
        // The result counts the caller's bytes, not the expanded ones: the big row returns 10000
        // although 20000 bytes reach the file.
        EXPECT_EQ(vzwrite(c.in.data(), 1, c.in.size(), f), c.in.size());
        EXPECT_EQ(vzclose(f), 0);
        EXPECT_EQ(get_raw(p), c.want);
        // and back through a text stream
        f = vzopen(p.c_str(), "r");
        std::string back = read_all(f);
        vzclose(f);
        // Text reading drops the carriage returns, so the expected text is the input without them,
        // including those the caller wrote.
        std::string plain;
        for (char ch : c.in)
            if (ch != '\r') plain += ch;
        EXPECT_EQ(back, plain);
    }
}

TEST_F(VfileTest, SeekAndTell) {
    std::string p = path("s.bin");
    std::string data;
    // Neighbouring bytes differ, so a position that is off by one reads a different letter.
    for (int i = 0; i < 100; i++) data += static_cast<char>('A' + i % 26);
    put_raw(p, data);

    VFILE *f = vzopen(p.c_str(), "rb");
    char b[16];
    ASSERT_EQ(vzread(b, 1, 10, f), 10u);
    EXPECT_EQ(vztell(f), 10);  // though the buffer holds all 100
    // Whence 1 counts from the reader's position, not from where the buffer filling stopped: 10 +
    // 5 gives 15.
    ASSERT_EQ(vzseek(f, 5, 1), 0);
    EXPECT_EQ(vztell(f), 15);
    EXPECT_EQ(vzgetc(f), data[15]);
    // Whence 2 counts from the end, so 100 - 2 gives 98; reading that byte moves the position to
    // the 99 checked below.
    ASSERT_EQ(vzseek(f, -2, 2), 0);
    EXPECT_EQ(vzgetc(f), data[98]);
    int64_t pos = -1;
    EXPECT_EQ(vzgetpos(f, &pos), 0);
    EXPECT_EQ(pos, 99);
    EXPECT_EQ(vzseek(f, 0, 7), -1);
    EXPECT_EQ(vzfile_size(f), 100);
    vzclose(f);

    // Buffered output reaches the file before the position moves.
    f = vzopen(p.c_str(), "r+b");
    ASSERT_EQ(vzwrite("xyz", 1, 3, f), 3u);
    EXPECT_EQ(vztell(f), 3);
    // The three buffered bytes must go out at offset 0 before the move, or they would land at 50
    // together with the "!".
    ASSERT_EQ(vzseek(f, 50, 0), 0);
    ASSERT_EQ(vzwrite("!", 1, 1, f), 1u);
    vzrewind(f);
    ASSERT_EQ(vzread(b, 1, 4, f), 4u);
    // The first three bytes come from the write, and D is the untouched fourth byte of the
    // original data.
    EXPECT_EQ(std::string(b, 4), "xyzD");
    vzclose(f);
    std::string want = data;
    want.replace(0, 3, "xyz");
    want[50] = '!';
    EXPECT_EQ(get_raw(p), want);
}

TEST_F(VfileTest, WriteAfterReadLandsAtReader) {
    std::string p = path("rw.txt");
    put_raw(p, "0123456789");
    VFILE *f = vzopen(p.c_str(), "r+b");
    char b[4];
    ASSERT_EQ(vzread(b, 1, 4, f), 4u);
    // The stream has read ahead of its caller, so switching to writing must first return to offset
    // 4. No seek by the caller is needed in between; the two bytes replace "45" and the position
    // becomes 6.
    ASSERT_EQ(vzwrite("AB", 1, 2, f), 2u);
    EXPECT_EQ(vztell(f), 6);
    vzclose(f);
    EXPECT_EQ(get_raw(p), "0123AB6789");
}

TEST_F(VfileTest, AppendMode) {
    std::string p = path("ap.txt");
    put_raw(p, "head;");
    VFILE *f = vzopen(p.c_str(), "a");
    ASSERT_NE(f, nullptr);
    vzfprintf(f, "%s", "one;");
    // The position counts from the existing end, with buffered bytes included: 5 for "head;" plus
    // 4 for "one;".
    EXPECT_EQ(vztell(f), 9);
    vzclose(f);
    f = vzopen(p.c_str(), "a+");
    vzputs("two", f);
    // Writes out the pending "two\n" at the end of the file before the position returns to 0 for
    // reading.
    vzrewind(f);
    EXPECT_EQ(read_all(f), "head;one;two\n");
    vzclose(f);
    EXPECT_EQ(get_raw(p), "head;one;two\n");
}

TEST_F(VfileTest, LargeTransfersBypassTheBuffer) {
    // The size applies to streams opened afterwards, as buf_size shows below, and it is set back
    // to VFILE_DEF_BSIZE at the end for later tests.
    ASSERT_EQ(vzfile_set_rw_bsize(4096), 0);
    std::string p = path("big");
    std::string data;
    for (int i = 0; i < 50000; i++) data += static_cast<char>(i * 7);
    VFILE *f = vzopen(p.c_str(), "wb");
    ASSERT_EQ(f->buf_size, 4096u);
    ASSERT_EQ(vzwrite("x", 1, 1, f), 1u);
    // Both the argument and the result count items: 5000 items of 10 bytes are 50000 bytes, far
    // more than the 4096-byte buffer.
    ASSERT_EQ(vzwrite(data.data(), 10, 5000, f), 5000u);
    // The buffered byte went first, then the big piece, straight through.
    EXPECT_EQ(get_raw(p).size(), 50001u);
    vzclose(f);
    f = vzopen(p.c_str(), "rb");
    std::string back(50001, '\0');
    ASSERT_EQ(vzread(back.data(), 1, back.size(), f), back.size());
    EXPECT_EQ(back, "x" + data);
    EXPECT_EQ(vzgetc(f), -1);
    EXPECT_EQ(vzeof(f), 1);
    vzclose(f);
    ASSERT_EQ(vzfile_set_rw_bsize(VFILE_DEF_BSIZE), 0);
    EXPECT_EQ(vzfile_set_rw_bsize(0), -1);
}

TEST_F(VfileTest, ReadItemsAreWhole) {
    VFILE *f = vzopen_str("abcdefg");
    char b[8];
    EXPECT_EQ(vzread(b, 3, 3, f), 2u);  // 7 bytes: two whole items
    EXPECT_EQ(vzread(b, 0, 3, f), 0u);
    vzclose(f);
}

TEST_F(VfileTest, TempStreamIsWritableAndReadable) {
    VFILE *f = vztmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(vzwrite("hello", 1, 5, f), 5u);
    EXPECT_EQ(vztell(f), 5);
    EXPECT_EQ(vzerror(f), 0);
    // After the write the position is 5, at the end of the data, so without this the read would
    // find nothing.
    vzrewind(f);
    EXPECT_EQ(read_all(f), "hello");
    EXPECT_EQ(vzclose(f), 0);
}

TEST_F(VfileTest, CommandOutput) {
    VFILE *f = vzpopen("printf 'a\\nb\\n'", "r");
    ASSERT_NE(f, nullptr);
    char line[16];
    ASSERT_NE(vzgets(line, sizeof(line), f), nullptr);
    EXPECT_STREQ(line, "a\n");
    ASSERT_NE(vzgets(line, sizeof(line), f), nullptr);
    EXPECT_STREQ(line, "b\n");
    EXPECT_EQ(vzgets(line, sizeof(line), f), nullptr);
    EXPECT_EQ(vzclose(f), 0);

    // Standard error is delivered when standard output stays empty. A command that prints nothing
    // still gives a valid stream, which ends at once.
    f = vzpopen("printf oops >&2", "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_all(f), "oops");
    vzclose(f);
    f = vzpopen("true", "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_all(f), "");
    vzclose(f);
}

TEST_F(VfileTest, DescriptorStreams) {
    std::string p = path("fd.txt");
    int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    VFILE *f = vzfdopen(fd, "w+");
    ASSERT_NE(f, nullptr);
    // The stream takes over this descriptor rather than a duplicate, so vzclose closes it and the
    // test must not close it again.
    EXPECT_EQ(vzfileno(f), fd);
    vzfprintf(f, "n=%d\n", 7);
    ASSERT_EQ(vzflush(f), 0);
    EXPECT_EQ(get_raw(p), "n=7\n");
    EXPECT_EQ(vzfile_size(f), 4);
    vzrewind(f);
    char line[16];
    ASSERT_NE(vzgets(line, sizeof(line), f), nullptr);
    EXPECT_STREQ(line, "n=7\n");
    EXPECT_EQ(vzclose(f), 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed with the stream
    EXPECT_EQ(vzfdopen(-1, "r"), nullptr);
}

TEST_F(VfileTest, FlushAllReachesEveryWritableStream) {
    std::string p1 = path("f1"), p2 = path("f2");
    VFILE *a = vzopen(p1.c_str(), "w");
    VFILE *b = vzopen(p2.c_str(), "w");
    vzputs("one", a);
    vzputs("two", b);
    // A null stream means every open writable stream. Both files are checked while their streams
    // are still open, so the bytes cannot have come from a close.
    EXPECT_EQ(vzflush(nullptr), 0);
    EXPECT_EQ(get_raw(p1), "one\n");
    EXPECT_EQ(get_raw(p2), "two\n");
    vzclose(a);
    vzclose(b);
}

// Streams come and go on several threads while another flushes them all.
TEST_F(VfileTest, WritableTableUnderThreads) {
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++) {
        // The thread number is captured by value because the loop variable changes while the
        // thread runs. Its own file per thread makes the end result predictable: the last round
        // leaves "199".
        ts.emplace_back([this, t] {
            std::string p = path(("t" + std::to_string(t)).c_str());
            for (int i = 0; i < 200; i++) {
                VFILE *f = vzopen(p.c_str(), "w");
                if (!f) continue;
                vzfprintf(f, "%d", i);
                vzclose(f);
            }
        });
    }
    ts.emplace_back([] {
        // Runs while the other threads open and close, so the flush meets streams that enter and
        // leave the table during its walk.
        for (int i = 0; i < 400; i++) vzflush(nullptr);
    });
    for (auto &t : ts) t.join();
    for (int t = 0; t < 4; t++) EXPECT_EQ(get_raw(path(("t" + std::to_string(t)).c_str())), "199");
}

TEST_F(VfileTest, Reopen) {
    std::string p1 = path("r1"), p2 = path("r2");
    put_raw(p2, "second");
    VFILE *f = vzopen(p1.c_str(), "w");
    vzputs("first", f);
    VFILE *g = vzreopen(p2.c_str(), "r", f);
    // The stream object is reused, so pointers held elsewhere keep working. The old file's
    // buffered text must be written out before the switch.
    ASSERT_EQ(g, f);
    EXPECT_EQ(get_raw(p1), "first\n");
    EXPECT_EQ(read_all(f), "second");
    EXPECT_EQ(vzwrite("x", 1, 1, f), 0u);  // now read-only
    vzclose(f);
    f = vzopen(p1.c_str(), "r");
    EXPECT_EQ(vzreopen(path("none").c_str(), "r", f), nullptr);
}

TEST_F(VfileTest, KeyWithoutCipherIsRefused) {
    std::string p = path("secret.txt");
    std::string url = p + "?key=hunter2";
    // Options follow the "?" and are not part of the file name. A key with no cipher installed
    // must fail the open, since the data would otherwise be stored as plain text.
    EXPECT_EQ(vzopen(url.c_str(), "w"), nullptr);
    EXPECT_EQ(get_raw(p), "<missing>");  // not even created
    const char *recent = log2_get_recent(nullptr);
    ASSERT_NE(recent, nullptr);
    EXPECT_NE(strstr(recent, "no cipher"), nullptr);
    // The refusal is logged, but the key itself must not appear in the log.
    EXPECT_EQ(strstr(recent, "hunter2"), nullptr);
    // Without a key the same path opens plain.
    url = p + "?alg=x";
    VFILE *f = vzopen(url.c_str(), "w");
    ASSERT_NE(f, nullptr);
    vzclose(f);
    EXPECT_EQ(get_raw(p), "");
}

// A position-keyed XOR stands in for a cipher: a byte's mask depends on its
// file offset, so the wrong position shows.
static int g_opened = 0, g_closed = 0;
// A return of 0 means refusal, so a usable key must not begin with a zero byte. Refused opens are
// not counted, which lets the test compare g_opened with g_closed.
static uintptr_t xor_open(const char *alg, const char *key) {
    if (strcmp(alg, "refuse") == 0) return 0;
    g_opened++;
    return static_cast<uintptr_t>(static_cast<unsigned char>(key[0]));
}
static void xor_close(uintptr_t) { g_closed++; }
// XOR is its own inverse, so the same code encrypts and decrypts. The mask is the sum of key byte,
// offset and index modulo 256: with 'K' (75), the byte at offset 6 is combined with 81.
static int xor_crypt(uintptr_t ctx, int, void *data, size_t n, int64_t pos) {
    unsigned char *p = static_cast<unsigned char *>(data);
    for (size_t i = 0; i < n; i++) p[i] ^= static_cast<unsigned char>(ctx + pos + i);
    return 0;
}

TEST_F(VfileTest, CipherHooksTransformAtPosition) {
    g_opened = g_closed = 0;
    vzfile_set_crypt_func(xor_open, xor_close, xor_crypt);
    std::string p = path("enc.bin");
    std::string url = p + "?key=K&alg=xor";
    char data[] = "plain text here";
    VFILE *f = vzopen(url.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(g_opened, 1);
    ASSERT_EQ(vzwrite(data, 1, 5, f), 5u);
    // Splits the output into two pieces, so the second must reach the cipher with position 5 and
    // not start again at 0.
    ASSERT_EQ(vzflush(f), 0);
    ASSERT_EQ(vzwrite(data + 5, 1, strlen(data) - 5, f), strlen(data) - 5);
    EXPECT_EQ(vzclose(f), 0);
    EXPECT_EQ(g_closed, 1);
    EXPECT_STREQ(data, "plain text here");  // caller's bytes untouched

    std::string raw = get_raw(p);
    ASSERT_EQ(raw.size(), strlen(data));
    for (size_t i = 0; i < raw.size(); i++)
        EXPECT_EQ(static_cast<unsigned char>(raw[i]),
                  static_cast<unsigned char>(data[i] ^ static_cast<unsigned char>('K' + i)));

    f = vzopen(url.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // Reading from the middle works only if the cipher is given the file offset 6 and not a count
    // of the bytes read so far.
    ASSERT_EQ(vzseek(f, 6, 0), 0);
    EXPECT_EQ(read_all(f), "text here");
    vzclose(f);

    // A refused key leaves the file as it was.
    url = p + "?key=K&alg=refuse";
    // "wb" truncates, so the cipher has to be opened before the file is touched; otherwise a
    // refusal would already have emptied it.
    EXPECT_EQ(vzopen(url.c_str(), "wb"), nullptr);
    EXPECT_EQ(get_raw(p), raw);
    url = path("never") + "?key=K&alg=refuse";
    EXPECT_EQ(vzopen(url.c_str(), "w"), nullptr);
    EXPECT_EQ(get_raw(path("never")), "<missing>");
    EXPECT_EQ(g_opened, 2);  // the write and the read stream
    EXPECT_EQ(g_closed, 2);
    // With the hooks left in place, KeyWithoutCipherIsRefused would find a cipher if it ran later.
    vzfile_exit();  // forgets the hooks
    vzfile_init();
}

TEST_F(VfileTest, StandardStreams) {
    ASSERT_NE(vz_stdin, nullptr);
    ASSERT_NE(vz_stdout, nullptr);
    ASSERT_NE(vz_stderr, nullptr);
    EXPECT_EQ(vz_stdout->flags & VZ_F_NORD, VZ_F_NORD);
    EXPECT_EQ(vz_stdin->flags & VZ_F_NOWR, VZ_F_NOWR);
    EXPECT_GE(vzfileno(vz_stderr), 0);
    // Rebinding vz_stdout sends the standard writers elsewhere.
    std::string p = path("out.txt");
    os_file *of = os_file_open(p.c_str(), OS_O_WRONLY | OS_O_CREAT | OS_O_TRUNC);
    ASSERT_NE(of, nullptr);
    // Kept so that the original handle can be put back; vzfile_set_std exchanges the file behind
    // the stream and leaves the VFILE in place.
    uintptr_t old = vz_stdout->handle;
    ASSERT_EQ(vzfile_set_std(1, of), 0);
    vzprintf("%s=%d\n", "k", 1);
    vzputs_stdout("end");
    vzputchar('!');
    vzflush(vz_stdout);
    EXPECT_EQ(get_raw(p), "k=1\nend\n!");
    // The old handle has to return before of is closed, or vz_stdout would be left pointing at a
    // closed file.
    ASSERT_EQ(vzfile_set_std(1, reinterpret_cast<os_file *>(old)), 0);
    os_file_close(of);
    EXPECT_EQ(vzfile_set_std(3, nullptr), -1);
}

TEST_F(VfileTest, AttachedWithoutCloseFlagKeepsHandleAndData) {
    std::string p = path("att");
    os_file *of = os_file_open(p.c_str(), OS_O_WRONLY | OS_O_CREAT | OS_O_TRUNC);
    ASSERT_NE(of, nullptr);
    // With flags 0 the stream borrows the handle: vzclose writes out the buffered text but leaves
    // the file open, so the caller still has to close it.
    VFILE *f = vzfile_attach(reinterpret_cast<uintptr_t>(of), VZ_DRV_FILE, 0, "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->cp, VZ_CP_DEFAULT);
    vzputs("via stream", f);
    EXPECT_EQ(vzclose(f), 0);
    EXPECT_EQ(os_file_write(of, "+", 1), 1);  // still open
    os_file_close(of);
    EXPECT_EQ(get_raw(p), "via stream\n+");
}

TEST_F(VfileTest, OpenBeforeInitStartsTheLayer) {
    vzfile_exit();
    EXPECT_EQ(vzfile_is_inited(), 0);
    // An open on a stopped layer starts it and leaves a reminder in the log instead of failing.
    VFILE *f = vzopen_str("x");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(vzfile_is_inited(), 1);
    EXPECT_NE(strstr(log2_get_recent(nullptr), "pl_init must call.."), nullptr);
    vzclose(f);
}

// An open before start-up starts the whole platform, not the stream layer
// alone.
TEST(VfileStart, OpenBeforeInitRunsPlatformInit) {
    // The statement runs in a child process, so stopping the platform does not disturb the other
    // tests. The status is 0 only if the platform was down before and the open brought up the
    // platform, the stream layer and vz_stdout.
    EXPECT_EXIT(
        {
            pl_exit();
            vzfile_exit();
            bool before = pl_is_init() != 0;
            VFILE *f = vzopen_str("x");
            _exit(!before && f && pl_is_init() && vzfile_is_inited() && vz_stdout ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(VfileLock, BadStreamStops) {
    // A null stream ends the process with the failed condition as its message, rather than
    // returning an error the caller could handle.
    EXPECT_DEATH(vzgetc(nullptr), "f!=NULL");
}

}  // namespace
