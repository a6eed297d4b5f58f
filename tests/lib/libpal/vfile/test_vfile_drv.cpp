/*
 * Tests the drivers beneath the stream layer, both by calling their function tables directly and
 * through streams opened on top of them. The direct calls fix each driver's rules for positions,
 * sizes and missing operations. Two substitutes then show what the layer asks of a driver: a
 * modified file driver counts reads, and an in-memory sink records the path, flags and bytes it
 * receives. The sink is one global object, so its write mode must be set back after use.
 */
#include "libpal/vfile/vfile_drv.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

class VfileDrvTest : public ::testing::Test {
protected:
    void SetUp() override { vzfile_init(); }
};

TEST_F(VfileDrvTest, TableLookup) {
    vzfile_drv *seen[VZ_DRV_COUNT] = {};
    for (int id = 0; id < VZ_DRV_COUNT; id++) {
        seen[id] = vzfile_drv_get(id);
        ASSERT_NE(seen[id], nullptr) << id;
        for (int j = 0; j < id; j++) EXPECT_NE(seen[j], seen[id]);
        // The built-in drivers leave some entries null, so code that calls through the table has
        // to test an entry first.
        EXPECT_EQ(seen[id]->mount, nullptr);
        EXPECT_EQ(seen[id]->umount, nullptr);
    }
    EXPECT_EQ(seen[VZ_DRV_FILE], vzfile_drv_file_get());
    EXPECT_EQ(vzfile_drv_get(5), nullptr);
    EXPECT_EQ(vzfile_drv_get(-1), nullptr);
    // Only the drivers with somewhere to put bytes write.
    EXPECT_EQ(seen[VZ_DRV_STR]->write, nullptr);
    EXPECT_EQ(seen[VZ_DRV_POPEN]->write, nullptr);
    EXPECT_NE(seen[VZ_DRV_TMP]->write, nullptr);
}

TEST_F(VfileDrvTest, TextPositionRule) {
    vzfile_drv *d = vzfile_drv_get(VZ_DRV_STR);
    uintptr_t h = d->open(0, "abc", 0);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(d->size(h), 3);
    // An absolute seek is stored unchecked, so 10 and -5 come back as given, and reading outside
    // the text yields nothing. Whence 2 counts from the length: 3 - 1 gives 2, which reads "c".
    struct {
        int64_t off;
        int whence;
        int64_t pos;
        const char *reads;
    } cases[] = {
        {0, 0, 0, "abc"}, {1, 0, 1, "bc"},  {10, 0, 10, ""}, {-5, 0, -5, ""},
        {-1, 2, 2, "c"},  {0, 2, 3, ""},    {-3, 2, 0, "abc"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(d->seek(h, c.off, c.whence), c.pos);
        char b[8] = {};
        ssize_t n = d->read(h, b, sizeof(b));
        EXPECT_EQ(std::string(b, n > 0 ? n : 0), c.reads) << c.off << "/" << c.whence;
    }
    d->seek(h, 1, 0);
    EXPECT_EQ(d->seek(h, 1, 1), 2);
    EXPECT_EQ(d->seek(h, 99, 5), 2);  // an unknown whence leaves it
    EXPECT_EQ(d->close(h), 0);
}

TEST_F(VfileDrvTest, TextStreamReadsThenEnds) {
    VFILE *f = vzopen_str("abc");
    char b[8];
    EXPECT_EQ(vzread(b, 1, 8, f), 3u);
    EXPECT_EQ(vzeof(f), 1);
    // The end flag set by the short read does not block the stream: after the seek it delivers
    // bytes again.
    ASSERT_EQ(vzseek(f, 1, 0), 0);
    EXPECT_EQ(vzread(b, 1, 8, f), 2u);
    EXPECT_EQ(std::string(b, 2), "bc");
    ASSERT_EQ(vzseek(f, 10, 0), 0);
    EXPECT_EQ(vzread(b, 1, 8, f), 0u);
    EXPECT_EQ(vzfile_size(f), 3);
    EXPECT_EQ(vzclose(f), 0);
}

TEST_F(VfileDrvTest, TemporaryFile) {
    vzfile_drv *d = vzfile_drv_get(VZ_DRV_TMP);
    uintptr_t h = d->open(0, nullptr, 0);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(d->write(h, "12345", 5), 5);
    // A move by 0 from the current place is how the position is asked for.
    EXPECT_EQ(d->seek(h, 0, 1), 5);
    EXPECT_EQ(d->size(h), 0);  // never known
    EXPECT_EQ(d->seek(h, 1, 0), 1);
    char b[8];
    EXPECT_EQ(d->read(h, b, 8), 4);
    EXPECT_EQ(d->read(h, b, 8), 0);
    // A negative target is an error here, whereas the text driver accepts and stores it.
    EXPECT_EQ(d->seek(h, -1, 0), -1);
    EXPECT_EQ(d->flush(h), 0);
    EXPECT_EQ(d->close(h), 0);
}

// The same bytes as the shell gives them, also when the command writes more
// than a pipe holds and uses standard error too.
TEST_F(VfileDrvTest, CommandCapture) {
    // Standard error counts only when standard output is empty, and a non-zero exit status does
    // not fail the open. In the last row, a reader that drained standard output to its end first
    // would hang: the command would block on a full error pipe and never close its output.
    struct {
        const char *cmd;
        std::string want;
    } cases[] = {
        {"printf 'a\\nb\\n'", "a\nb\n"},
        {"printf only-err >&2", "only-err"},
        {"printf out; printf err >&2", "out"},
        {"exit 3", ""},
        {"head -c 200000 /dev/zero; head -c 100000 /dev/zero >&2", std::string(200000, '\0')},
    };
    vzfile_drv *d = vzfile_drv_get(VZ_DRV_POPEN);
    for (const auto &c : cases) {
        uintptr_t h = d->open(0, c.cmd, 0);
        ASSERT_NE(h, 0u) << c.cmd;
        // The full size is known before the first read, so the output has been collected by the
        // time open returns.
        EXPECT_EQ(d->size(h), static_cast<int64_t>(c.want.size())) << c.cmd;
        // The 16 spare bytes let surplus output show up as a longer result instead of being cut
        // off.
        std::string got(c.want.size() + 16, 'x');
        ssize_t n = d->read(h, got.data(), got.size());
        got.resize(n > 0 ? n : 0);
        EXPECT_EQ(got, c.want) << c.cmd;
        EXPECT_EQ(d->close(h), 0);
    }
}

TEST_F(VfileDrvTest, Descriptor) {
    vzfile_drv *d = vzfile_drv_get(VZ_DRV_FD);
    EXPECT_EQ(d->open, nullptr);  // descriptors are attached
    char tmpl[] = "/tmp/vfile_fd_XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    // The name goes at once; the file itself lives until the descriptor is closed, so nothing is
    // left behind.
    unlink(tmpl);
    // The handle is the descriptor plus 1, which keeps descriptor 0 apart from the handle value 0
    // that means failure.
    uintptr_t h = static_cast<uintptr_t>(fd) + 1;
    EXPECT_EQ(d->write(h, "abcd", 4), 4);
    EXPECT_EQ(d->size(h), 4);
    EXPECT_EQ(d->seek(h, 1, 0), 1);
    char b[8];
    EXPECT_EQ(d->read(h, b, 8), 3);
    EXPECT_EQ(d->flush(h), 0);
    EXPECT_EQ(d->close(h), 0);
    EXPECT_EQ(d->size(h), -1);  // fstat fails on a closed descriptor
}

// A replacement driver 0 for vzopen; its size must never be used.
static int g_repl_reads = 0;
static int64_t repl_size(uintptr_t) { return 12345; }
// The cast fits because the test replaces read and size but keeps the built-in open, whose handles
// are os_file pointers.
static ssize_t repl_read(uintptr_t h, void *buf, size_t n) {
    g_repl_reads++;
    return os_file_read(reinterpret_cast<os_file *>(h), buf, n);
}

TEST_F(VfileDrvTest, ReplaceFileDriverKeepsSize) {
    char tmpl[] = "/tmp/vfile_rp_XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "hello", 5), 5);
    close(fd);

    // Starts from a copy of the built-in table, so the operations that are not replaced still work
    // on the same handles.
    vzfile_drv repl = *vzfile_drv_file_get();
    auto builtin_read = repl.read;
    repl.read = repl_read;
    repl.size = repl_size;
    vzfile_drv_file_set(&repl);
    VFILE *f = vzopen(tmpl, "rb");
    ASSERT_NE(f, nullptr);
    char b[8];
    EXPECT_EQ(vzread(b, 1, 8, f), 5u);
    EXPECT_GT(g_repl_reads, 0);
    // The result is the real 5 and not 12345: the replacement's read is used, but its size is
    // ignored.
    EXPECT_EQ(vzfile_size(f), 5);
    vzclose(f);

    // Null brings the built-in driver back. Without it, later opens would still go through
    // repl_read.
    vzfile_drv_file_set(nullptr);
    EXPECT_EQ(vzfile_drv_file_get()->read, builtin_read);
    g_repl_reads = 0;
    f = vzopen(tmpl, "rb");
    EXPECT_EQ(vzread(b, 1, 8, f), 5u);
    EXPECT_EQ(g_repl_reads, 0);
    vzclose(f);
    unlink(tmpl);
}

// A driver over a string sink, with a write behaviour chosen per test.
struct sink {
    std::string path;
    uint32_t flags = 0;
    std::string data;
    int mode = 0;  // 0 whole, 1 one byte a call, 2 fail, 3 always 0
};
static sink g_sink;
static uintptr_t sink_open(uintptr_t, const char *path, uint32_t flags) {
    g_sink.path = path;
    g_sink.flags = flags;
    // Clears what an earlier stream stored but leaves mode alone, so a test that changes mode has
    // to reset it.
    g_sink.data.clear();
    return reinterpret_cast<uintptr_t>(&g_sink);
}
static int sink_close(uintptr_t) { return 0; }
// Ignores the request and reports the amount stored, because the sink can do nothing but append.
static int64_t sink_seek(uintptr_t, int64_t, int) { return static_cast<int64_t>(g_sink.data.size()); }
static ssize_t sink_write(uintptr_t, const void *buf, size_t n) {
    switch (g_sink.mode) {
        case 1: n = n ? 1 : 0; break;
        case 2: return -1;
        case 3: return 0;
        default: break;
    }
    g_sink.data.append(static_cast<const char *>(buf), n);
    return static_cast<ssize_t>(n);
}
// The entries are filled by position, so their order must match the members of vzfile_drv.
static vzfile_drv g_sink_drv = {nullptr,   nullptr,   sink_open, sink_close, nullptr,
                                sink_seek, nullptr,   sink_write, nullptr,   0};

TEST_F(VfileDrvTest, ExplicitDriverGetsTypeAndCodePage) {
    // The cp option is taken out of the path and ends up in the stream's code page, while type
    // stays in the path for the driver and is announced by a flag. Without cp the code page is
    // UTF-8.
    VFILE *f = vzopen_drv("/x/y?type=raw&cp=936", "w", &g_sink_drv);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(g_sink.path, "/x/y?type=raw");
    EXPECT_TRUE(g_sink.flags & VZ_O_TYPE_OPT);
    EXPECT_EQ(f->cp, 936);
    vzclose(f);
    f = vzopen_drv("/x/z", "w", &g_sink_drv);
    EXPECT_EQ(g_sink.path, "/x/z");
    EXPECT_FALSE(g_sink.flags & VZ_O_TYPE_OPT);
    EXPECT_EQ(f->cp, VZ_CP_UTF8);
    vzclose(f);
}

TEST_F(VfileDrvTest, GatherWriteOutcomes) {
    struct {
        int mode;
        int close_ret;
        const char *stored;
        int err;
    } cases[] = {
        {0, 0, "buffered+direct", 0},
        {1, 0, "buffered+direct", 0},  // short writes are retried
        // the failure is told by the write and the error flag; nothing is
        // left for the close to write
        {2, 0, "", 1},
        {3, 0, "", 1},  // no progress ends, it does not spin
    };
    for (const auto &c : cases) {
        VFILE *f = vzopen_drv("/sink", "wb", &g_sink_drv);
        ASSERT_NE(f, nullptr);
        g_sink.mode = c.mode;
        // Eight bytes fit in the buffer, so the driver sees nothing yet and the outcome depends on
        // the larger write that follows.
        vzwrite("buffered", 1, 8, f);
        std::string big = "+direct";
        // larger than the free room: goes out with the buffered bytes
        std::string pad(f->buf_size, 'p');
        size_t n = vzwrite((big + pad).data(), 1, big.size() + pad.size(), f);
        // A failure reports 0 items for the whole call. In mode 1 the layer has to keep calling
        // until the last byte is taken.
        EXPECT_EQ(n, c.err ? 0u : big.size() + pad.size()) << c.mode;
        EXPECT_EQ(vzerror(f), c.err) << c.mode;
        EXPECT_EQ(vzclose(f), c.close_ret) << c.mode;
        // "buffered" and "+direct" are 8 + 7 = 15 bytes; comparing just those proves the order and
        // leaves out the padding.
        EXPECT_EQ(g_sink.data.substr(0, 15), c.stored) << c.mode;
        g_sink.mode = 0;
    }
}

// Buffered bytes reach a driver that has no close of its own.
TEST_F(VfileDrvTest, CloseWritesOutWithoutDriverClose) {
    static vzfile_drv no_close = {nullptr,   nullptr, sink_open,  nullptr, nullptr,
                                  sink_seek, nullptr, sink_write, nullptr, 0};
    VFILE *f = vzopen_drv("/sink", "wb", &no_close);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(vzwrite("kept", 1, 4, f), 4u);
    // Still empty, so the bytes checked after vzclose were written by the close itself, although
    // this driver has no close entry.
    EXPECT_EQ(g_sink.data, "");
    EXPECT_EQ(vzclose(f), 0);
    EXPECT_EQ(g_sink.data, "kept");
}

TEST_F(VfileDrvTest, LineBufferedOutput) {
    VFILE *f = vzopen_drv("/sink", "w", &g_sink_drv);
    // Makes a line feed trigger output. A block goes out up to its last line feed, so "ef" stays
    // buffered, is joined by "g", and leaves as "efg\n" when the next line feed arrives.
    f->lbf = '\n';
    vzwrite("ab\ncd\nef", 1, 8, f);
    EXPECT_EQ(g_sink.data, "ab\ncd\n");
    vzputc('g', f);
    EXPECT_EQ(g_sink.data, "ab\ncd\n");
    vzputc('\n', f);
    EXPECT_EQ(g_sink.data, "ab\ncd\nefg\n");
    vzclose(f);
}

}  // namespace
