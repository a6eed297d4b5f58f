/*
 * Exercises a writer that fills a range of a target with a byte pattern or random data.
 * pwritex_init takes the target, pattern and buffer size; pwritex_exec then writes a length at an
 * offset in pieces of at most that size and returns the bytes written or -1. Most cases plug in a
 * memory target that logs each call and can shorten writes or alter the buffer, while the last one
 * leaves the write callback unset and passes an open os_file.
 */
#include "libpal/tframe/pwritex.h"

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "libpal/os/os_file.h"

namespace {

// A target in memory that records every write; it may write less than
// asked, and may change the buffer it is given as a cipher does.
struct target {
    // The 0xee prefill differs from the zero pattern, so a byte that was skipped shows up in the
    // content check.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(1 << 16, 0xee);
    std::vector<std::pair<int64_t, uint32_t>> writes;
    // Negative means no cap; zero or more caps the bytes accepted by each call.
    int short_to = -1;
    bool cipher = false;
};

// The key depends on the absolute offset, so a test can recompute it without knowing the piece
// borders.
uint8_t key_at(int64_t off) { return uint8_t(0x5a ^ (off * 31)); }

int tgt_write(void *h, void *buf, uint32_t len, int64_t off)
{
    auto *t = static_cast<target *>(h);
    t->writes.push_back({off, len});
    auto *b = static_cast<uint8_t *>(buf);
    if (t->cipher)
        for (uint32_t i = 0; i < len; i++)
            b[i] ^= key_at(off + i); // in place, as bd_pwrite does
    // The cap applies after the cipher loop, so a short write has still changed all len bytes of
    // the caller's buffer.
    uint32_t n = t->short_to >= 0 && uint32_t(t->short_to) < len ? uint32_t(t->short_to) : len;
    if (uint64_t(off) + n > t->bytes.size())
        t->bytes.resize(size_t(off + n));
    memcpy(t->bytes.data() + off, b, n);
    return int(n);
}

int tgt_error(void *, errp_rec *e)
{
    ERRP_SET(e, -250, "write failed");
    return 0;
}

struct writer {
    pwritex_ctx w{};
    errp_rec err{};
    target t;
    writer()
    {
        w.write = tgt_write;
        w.vperror = tgt_error;
        w.errp = &err;
    }
    ~writer() { pwritex_exit(&w); }
};

} // namespace

TEST(Pwritex, PiecesOfTheBufferSize)
{
    // 10000 splits as 4096 + 4096 + 1808, and a length of 0 still makes one write call of 0 bytes.
    struct {
        uint32_t len;
        std::vector<uint32_t> pieces;
    } cases[] = {{10000, {4096, 4096, 1808}}, {8192, {4096, 4096}}, {0, {0}}, {1, {1}}};
    for (auto &c : cases) {
        writer x;
        ASSERT_EQ(pwritex_init(&x.w, &x.t, 0, 4096), 0);
        EXPECT_EQ(pwritex_exec(&x.w, c.len, 100), int64_t(c.len));
        std::vector<uint32_t> got;
        int64_t at = 100;
        for (auto &wr : x.t.writes) {
            got.push_back(wr.second);
            EXPECT_EQ(wr.first, at);
            at += wr.second;
        }
        EXPECT_EQ(got, c.pieces) << c.len;
        for (uint32_t i = 0; i < c.len; i++)
            ASSERT_EQ(x.t.bytes[100 + i], 0) << i;
    }
}

TEST(Pwritex, RandomPiecesDifferAndShortWritesStop)
{
    writer x;
    ASSERT_EQ(pwritex_init(&x.w, &x.t, PWRITEX_RANDOM, 4096), 0);
    ASSERT_EQ(pwritex_exec(&x.w, 8192, 0), 8192);
    EXPECT_NE(memcmp(x.t.bytes.data(), x.t.bytes.data() + 4096, 4096), 0);
    writer s;
    s.t.short_to = 100;
    ASSERT_EQ(pwritex_init(&s.w, &s.t, 7, 4096), 0);
    // The first piece offers 4096 bytes and 100 are taken; exec returns that count and does not
    // retry the remainder.
    EXPECT_EQ(pwritex_exec(&s.w, 10000, 0), 100);
    EXPECT_EQ(s.t.writes.size(), 1u);
}

// With a target that enciphers in place, every piece must be the pattern
// enciphered once: each is written from a fresh copy.
TEST(Pwritex, TargetThatChangesTheBufferGetsThePatternEachTime)
{
    for (bool copy : {true, false}) {
        writer x;
        x.t.cipher = true;
        x.w.write_changes_buf = copy;
        ASSERT_EQ(pwritex_init(&x.w, &x.t, 0x33, 1024), 0);
        ASSERT_EQ(pwritex_exec(&x.w, 4096, 0), 4096);
        size_t wrong = 0;
        for (int64_t i = 0; i < 4096; i++)
            wrong += x.t.bytes[size_t(i)] != uint8_t(0x33 ^ key_at(i));
        // With 1024-byte pieces the key repeats in each piece, as 1024 * 31 is a multiple of 256.
        // Enciphering a reused buffer again therefore cancels the key, and the second piece lands
        // as plain 0x33.
        if (copy)
            EXPECT_EQ(wrong, 0u);
        else
            EXPECT_GT(wrong, 0u); // what the seam is for
    }
}

TEST(Pwritex, FailuresAndSetUp)
{
    writer x;
    EXPECT_EQ(pwritex_init(&x.w, &x.t, 0, 0), -1);
    EXPECT_EQ(x.err.code, -2);
    // After a refused init, exec must fail by itself instead of writing.
    EXPECT_EQ(pwritex_exec(&x.w, 10, 0), -1);
    ASSERT_EQ(pwritex_init(&x.w, &x.t, 0, 4096), 0);
    x.w.write = [](void *, void *, uint32_t, int64_t) { return -1; };
    EXPECT_EQ(pwritex_exec(&x.w, 10000, 0), -1);
    EXPECT_EQ(x.err.code, -250);

    // The platform file as target: bytes on disk; a read-only file fails
    // with the system's reason.
    char path[] = "/tmp/vz_pwx_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    pwritex_ctx w{};
    errp_rec e{};
    w.errp = &e;
    os_file *f = os_file_open(path, OS_O_RDWR);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(pwritex_init(&w, f, 0xc3, 3000), 0);
    // 7000 bytes go out as 3000 + 3000 + 1000 from offset 10, so the file ends at 7010. The first
    // ten bytes are never written, which is why the check below starts at 10.
    EXPECT_EQ(pwritex_exec(&w, 7000, 10), 7000);
    os_file_close(f);
    f = os_file_open(path, OS_O_RDONLY);
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> back(7010);
    EXPECT_EQ(os_file_pread(f, back.data(), back.size(), 0), 7010);
    for (size_t i = 10; i < back.size(); i++)
        ASSERT_EQ(back[i], 0xc3) << i;
    ASSERT_EQ(pwritex_init(&w, f, 0xc3, 3000), 0);
    EXPECT_EQ(pwritex_exec(&w, 100, 0), -1);
    EXPECT_NE(e.code, 0);
    os_file_close(f);
    pwritex_exit(&w);
    unlink(path);
}
