/*
 * Checks a counter of byte values, along with the text form, printed table and percentage
 * summaries of its counts. The counting tests put an in-memory reader behind a counter opened by
 * open_counter with one of three engines, and feed it ranges through file_bcount_cal. The result
 * goes through the text form in counts_of and is compared with count_by_hand on the same bytes.
 * The counter holds the reader's address, so a reader is declared before its counter and outlives
 * it. With the pool and ring engines, no later call may be longer than the first.
 */
#include "libpal/tframe/file_bcount.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "libpal/env/os_malloc.h"

namespace {

// A memory reader that fails or ends where it is told to.
struct mem_reader {
    std::vector<uint8_t> data;
    int64_t fail_at = -1;  // a read covering this offset fails
    // Counts the failing and empty reads too, so an unchanged value proves that the reader was not
    // called at all.
    int reads = 0;
    uint32_t piece = 0;  // at most this many bytes per read (a pipe), 0 any
};

int mem_pread(void *h, void *buf, uint32_t len, int64_t off)
{
    auto *r = static_cast<mem_reader *>(h);
    r->reads++;
    // The test uses the requested length, before the piece limit shortens it: with fail_at 700000,
    // a read of 65536 bytes at 655360 fails even if only 1000 bytes would have been handed over.
    if (r->fail_at >= 0 && off <= r->fail_at && r->fail_at < off + (int64_t)len)
        return -1;
    if (off >= (int64_t)r->data.size())
        return 0;
    size_t n = std::min<size_t>(len, r->data.size() - (size_t)off);
    if (r->piece && n > r->piece)
        n = r->piece;
    memcpy(buf, r->data.data() + off, n);
    return (int)n;
}

// Gives a fixed code and text, by which FailedReadsCountNothing can tell that the reader's own
// reason reached the error record.
int mem_vperror(void *, errp_rec *e)
{
    ERRP_SET(e, VERR_DEV_IO_ERROR, "bad sector");
    return 0;
}

// RING and INLINE are both opened with use_pool false; what separates them is the size of the
// first call, which open_counter makes for INLINE.
enum engine { POOL, RING, INLINE };
const char *engine_name(engine e) { return e == POOL ? "pool" : e == RING ? "ring" : "inline"; }

struct counter {
    file_bcount_ctx *c = nullptr;
    // Handed over at open and filled by later failing calls as well, so it has to live as long as
    // the context and stay at the same address.
    errp_rec err = {};
    ~counter() { file_bcount_close(c); }
};

// Opens a counter on the reader with the chosen engine. The inline engine
// is what a counter falls back to when its ring cannot be made: a first
// call too small for a ring gives it.
void open_counter(counter &k, mem_reader &r, engine e, uint32_t bs, const char *saved = nullptr)
{
    file_bcount_param p = {};
    p.handle = &r;
    p.pread = mem_pread;
    p.vperror = mem_vperror;
    p.block_size = e == INLINE ? 2 : bs;
    p.use_pool = e == POOL;
    p.counters = saved;
    k.c = file_bcount_open(&p, &k.err);
    ASSERT_NE(k.c, nullptr) << errp_msg(&k.err);
    if (e == INLINE) {
        // A reader of its own for the one-byte call leaves the caller's data and read count
        // untouched. It lives only in this block, so the real handle must be put back before the
        // block ends.
        mem_reader one;
        one.data = {0};
        void *h = k.c->handle;
        k.c->handle = &one;
        ASSERT_EQ(file_bcount_cal(k.c, 0, 1), 0);
        k.c->handle = h;
        // Takes back the single zero byte just counted. With a saved text the count of value 0
        // went from n to n + 1, and this returns it to n.
        k.c->counters[0]--;
        ASSERT_EQ(k.c->ring, nullptr);
        ASSERT_NE(k.c->plain, nullptr);
    }
}

std::string text_of(file_bcount_ctx *c)
{
    std::vector<char> t(FILE_BCOUNT_TEXT_MAX);
    EXPECT_EQ(file_bcount_get_ctx(c, t.data(), (uint32_t)t.size()), 0);
    return t.data();
}

// Counts the half-open range from..to, where both are offsets into v and to is cut to its size;
// the default covers everything to the end.
std::array<uint64_t, 256> count_by_hand(const std::vector<uint8_t> &v, size_t from = 0, size_t to = SIZE_MAX)
{
    std::array<uint64_t, 256> c{};
    for (size_t i = from; i < std::min(to, v.size()); i++)
        c[v[i]]++;
    return c;
}

// Reads the counts back from their text, so each comparison also exercises the writer and the
// parser. The check is an EXPECT because a fatal ASSERT cannot be used in a function that returns
// a value.
std::array<uint64_t, 256> counts_of(file_bcount_ctx *c)
{
    std::array<uint64_t, 256> a{};
    EXPECT_EQ(file_bcount_parse(text_of(c).c_str(), a.data()), 0);
    return a;
}

// Repeatable pseudo-random bytes: the same seed gives the same data. The byte is taken from bits
// 16 to 23 because the low bits of such a generator repeat after short periods. Seed 7 first
// becomes 3429651764, which yields 0x6c.
std::vector<uint8_t> noise(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    for (auto &b : v) {
        seed = seed * 1103515245u + 12345u;
        b = (uint8_t)(seed >> 16);
    }
    return v;
}

// Only a newline completes a line, and an unterminated tail is dropped. A result of 257 lines
// therefore also shows that the last line of a table ends in a newline.
std::vector<std::string> lines(const char *t)
{
    std::vector<std::string> out;
    std::string cur;
    for (; *t; t++) {
        if (*t == '\n') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += *t;
        }
    }
    return out;
}

}  // namespace

TEST(FileBcount, FreshTextAndTheSmallExample)
{
    mem_reader r;
    r.data = {0x41, 0x41, 0x42, 0x00};
    counter k;
    open_counter(k, r, RING, 0);
    std::string fresh = text_of(k.c);
    // 256 fields of one digit and 255 commas between them.
    EXPECT_EQ(fresh.size(), 511u);
    EXPECT_EQ(fresh.substr(0, 6), "0,0,0,");
    ASSERT_EQ(file_bcount_cal(k.c, 0, 4), 0);
    std::string t = text_of(k.c);
    uint64_t c[256];
    ASSERT_EQ(file_bcount_parse(t.c_str(), c), 0);
    EXPECT_EQ(c[0x41], 2u);
    EXPECT_EQ(c[0x42], 1u);
    EXPECT_EQ(c[0], 1u);
    char *table = file_bcount_print(t.c_str());
    ASSERT_NE(table, nullptr);
    auto l = lines(table);
    os_free(table);
    ASSERT_EQ(l.size(), 257u);
    EXPECT_EQ(l[0], "Hex\tDec\tChr\tNo\t%");
    EXPECT_EQ(l[1 + 0x41], "41\t65\tA\t2\t50.00%");
    EXPECT_EQ(l[1 + 0x42], "42\t66\tB\t1\t25.00%");
    // Control characters and 0x7f show as a dot, while the space below is printed as itself.
    EXPECT_EQ(l[1 + 0x0a], "0A\t10\t.\t0\t0.00%");
    EXPECT_EQ(l[1 + 0x7f], "7F\t127\t.\t0\t0.00%");
    EXPECT_EQ(l[1 + 0x20], "20\t32\t \t0\t0.00%");
}

// Every engine against a count made by hand, over all 256 values, an empty
// input and a one-value input, in calls whose last block is short.
TEST(FileBcount, EnginesMatchAnIndependentCount)
{
    struct {
        const char *name;
        std::vector<uint8_t> data;
    } inputs[] = {
        {"all values", noise(3 << 20, 7)},
        {"one value", std::vector<uint8_t>(100000, 0x5a)},
        {"every value once", [] {
             std::vector<uint8_t> v(256);
             for (int i = 0; i < 256; i++)
                 v[i] = (uint8_t)i;
             return v;
         }()},
    };
    for (engine e : {POOL, RING, INLINE}) {
        for (auto &in : inputs) {
            mem_reader r;
            r.data = in.data;
            counter k;
            open_counter(k, r, e, 65536);
            // Calls of 1 MiB + 1000 bytes: every call ends on a short block.
            const uint32_t step = e == INLINE ? 65536 : (1u << 20) + 1000;
            for (size_t off = 0; off < r.data.size(); off += step) {
                // Only the last call may be shorter, which keeps the first one the longest. The 3
                // MiB input is counted as 1049576, 1049576 and 1046576 bytes.
                uint32_t n = (uint32_t)std::min<size_t>(step, r.data.size() - off);
                ASSERT_EQ(file_bcount_cal(k.c, (int64_t)off, n), 0) << engine_name(e) << " " << in.name;
            }
            EXPECT_EQ(counts_of(k.c), count_by_hand(r.data)) << engine_name(e) << " " << in.name;
        }
        // Nothing to count.
        mem_reader r;
        counter k;
        open_counter(k, r, e, 4096);
        // A range of length 0 succeeds even though the reader is empty, whereas a longer range
        // starting at the end fails with VERR_EOF.
        EXPECT_EQ(file_bcount_cal(k.c, 0, 0), 0);
        EXPECT_EQ(counts_of(k.c), (std::array<uint64_t, 256>{}));
    }
}

// A reader that hands its data over in pieces (a pipe, a remote reader) is
// read on: only a read of 0 ends it, and where that is inside a range the
// range ends there, counted, with the bytes counted told.
TEST(FileBcount, PiecesAreReadOnAndTheEndInsideARangeCounts)
{
    for (engine e : {POOL, RING, INLINE}) {
        SCOPED_TRACE(engine_name(e));
        mem_reader r;
        r.data = noise(300000, 3);
        r.piece = 1000;
        counter k;
        open_counter(k, r, e, 65536);
        const uint32_t step = e == INLINE ? 65536 : 4 * 65536;
        int64_t off = 0;
        for (;;) {
            int rc = file_bcount_cal(k.c, off, step);
            // Reached only if the data ends exactly where a call ended, since the next call then
            // finds nothing at its start.
            if (rc != 0) {
                EXPECT_EQ(k.err.code, VERR_EOF);
                break;
            }
            uint32_t got = file_bcount_last_len(k.c);
            ASSERT_GT(got, 0u);
            ASSERT_LE(got, step);
            off += got;
            // A short count marks the end of the data. With a step of 262144 the second call gets
            // the remaining 37856 bytes; with 65536 it is the fifth call that does.
            if (got < step)
                break;
        }
        EXPECT_EQ(off, 300000);
        EXPECT_EQ(counts_of(k.c), count_by_hand(r.data));
    }
}

TEST(FileBcount, TablesOfEmptyAndOneValueCounts)
{
    std::string zeros = "0";
    for (int i = 1; i < 256; i++)
        zeros += ",0";
    char *t = file_bcount_print(zeros.c_str());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(strstr(t, "nan"), nullptr) << "an empty count has 0 percentages";
    auto l = lines(t);
    os_free(t);
    ASSERT_EQ(l.size(), 257u);
    // The last six characters include the tab, so a value such as 10.00% cannot pass for 0.00%.
    for (int v = 0; v < 256; v++)
        EXPECT_EQ(l[1 + v].substr(l[1 + v].size() - 6), "\t0.00%") << v;
    std::string one = zeros;
    // The text is hexadecimal and the table decimal: ff is printed as 255.
    one.replace(0, 1, "ff");
    t = file_bcount_print(one.c_str());
    ASSERT_NE(t, nullptr);
    l = lines(t);
    os_free(t);
    EXPECT_EQ(l[1], "00\t0\t.\t255\t100.00%");
    EXPECT_EQ(l[2], "01\t1\t.\t0\t0.00%");
}

TEST(FileBcount, BadCounterTextsAreRefused)
{
    std::string ok = "1";
    for (int i = 1; i < 256; i++)
        ok += ",0";
    uint64_t c[256];
    EXPECT_EQ(file_bcount_parse(ok.c_str(), c), 0);
    // ok.substr(1) starts at the comma after the first field, so putting x, -1 or a space and 1
    // before it keeps 256 fields and leaves the first one as the sole reason to refuse. The sign
    // and the leading space matter because strtoull would take both.
    const std::string bad[] = {
        "",
        ok.substr(0, ok.size() - 2),  // 255 fields
        ok + ",0",                    // 257
        ok + ",",
        "," + ok.substr(1),
        "x" + ok.substr(1),
        "12345678901234567" + ok.substr(1),  // 17 digits
        "-1" + ok.substr(1),
        " 1" + ok.substr(1),
        ok + "\n",
    };
    for (auto &b : bad) {
        EXPECT_EQ(file_bcount_parse(b.c_str(), c), -1) << b.substr(0, 20);
        EXPECT_EQ(file_bcount_print(b.c_str()), nullptr);
    }
    EXPECT_EQ(file_bcount_print(nullptr), nullptr);
    // A saved count that cannot be read is not silently restarted at 0.
    mem_reader r;
    file_bcount_param p = {};
    p.handle = &r;
    p.pread = mem_pread;
    p.vperror = mem_vperror;
    p.counters = bad[1].c_str();
    errp_rec e = {};
    EXPECT_EQ(file_bcount_open(&p, &e), nullptr);
    EXPECT_STREQ(errp_msg(&e), "invalid byte-count state");
    // Another reader needs its error callback.
    p.counters = nullptr;
    p.vperror = nullptr;
    EXPECT_EQ(file_bcount_open(&p, &e), nullptr);
    // The largest values fit and survive.
    std::string big = "ffffffffffffffff";
    for (int i = 1; i < 256; i++)
        big += ",FFFFFFFFFFFFFFFF";
    ASSERT_EQ(file_bcount_parse(big.c_str(), c), 0);
    EXPECT_EQ(c[255], UINT64_MAX);
}

// Random changes to a valid text: each one is either refused or read as 256
// numbers, and its table has the header and 256 lines.
TEST(FileBcount, MutatedTextsNeverBreakTheParser)
{
    std::string base;
    // The decimal digits are read as hexadecimal, which does no harm here: the test looks at
    // acceptance and line count, not at values.
    for (int i = 0; i < 256; i++)
        base += (i ? "," : "") + std::to_string(i * 977);
    // Must not be 0, as the xorshift steps below would then return 0 for ever.
    uint32_t s = 99;
    auto rnd = [&s] {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    };
    const char alphabet[] = "0123456789abcdefABCDEF,,,xX- \n";
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int accepted = 0;
    for (int i = 0; i < 200000 && std::chrono::steady_clock::now() < until; i++) {
        std::string t = base;
        for (int m = 1 + rnd() % 4; m > 0; m--) {
            size_t at = t.empty() ? 0 : rnd() % t.size();
            switch (rnd() % 3) {
            case 0:
                // The size less one leaves out the terminating NUL, which would cut the text
                // short. 22 of the 30 characters are hex digits, so part of the changed texts stay
                // valid.
                if (!t.empty())
                    t[at] = alphabet[rnd() % (sizeof alphabet - 1)];
                break;
            case 1:
                t.insert(at, 1, alphabet[rnd() % (sizeof alphabet - 1)]);
                break;
            default:
                if (!t.empty())
                    t.erase(at, 1 + rnd() % 3);
            }
        }
        uint64_t c[256];
        int r = file_bcount_parse(t.c_str(), c);
        char *table = file_bcount_print(t.c_str());
        // The parser and the table printer must agree on which texts are valid.
        ASSERT_EQ(r == 0, table != nullptr) << t;
        if (table) {
            accepted++;
            EXPECT_EQ(lines(table).size(), 257u);
            os_free(table);
        }
    }
    // Without an accepted text the table check above would never have run.
    EXPECT_GT(accepted, 0);
}

TEST(FileBcount, ResumesFromASavedText)
{
    auto data = noise(1 << 20, 3);
    mem_reader r;
    r.data = data;
    std::string half;
    {
        counter k;
        open_counter(k, r, POOL, 65536);
        ASSERT_EQ(file_bcount_cal(k.c, 0, 1 << 19), 0);
        half = text_of(k.c);
    }
    for (engine e : {POOL, RING, INLINE}) {
        counter k;
        // Each engine takes up the text written by the pool engine. Matching the count of the
        // whole input shows that the second half is added to the saved numbers and does not
        // replace them.
        open_counter(k, r, e, 65536, half.c_str());
        for (uint32_t off = 1 << 19; off < (1u << 20); off += 65536)
            ASSERT_EQ(file_bcount_cal(k.c, off, 65536), 0);
        EXPECT_EQ(counts_of(k.c), count_by_hand(data)) << engine_name(e);
    }
}

// A failed read fails the call with the reader's reason and counts none of
// the range, so that it can be counted again; the end of the reader before
// the range ends is a failure too.
TEST(FileBcount, FailedReadsCountNothing)
{
    auto data = noise(1 << 20, 5);
    for (engine e : {POOL, RING, INLINE}) {
        mem_reader r;
        r.data = data;
        counter k;
        open_counter(k, r, e, 65536);
        ASSERT_EQ(file_bcount_cal(k.c, 0, 1 << 19), 0);
        auto before = counts_of(k.c);
        // Lies 175712 bytes into the second half, so there is good data before it in the range
        // that must not remain counted.
        r.fail_at = 700000;
        EXPECT_EQ(file_bcount_cal(k.c, 1 << 19, 1 << 19), -1) << engine_name(e);
        EXPECT_EQ(k.err.code, VERR_DEV_IO_ERROR);
        EXPECT_STREQ(errp_msg(&k.err), "bad sector");
        EXPECT_EQ(counts_of(k.c), before) << engine_name(e);
        r.fail_at = -1;
        // Repeats the same range after the failure; any bytes left over from the failed call would
        // make the totals too high.
        ASSERT_EQ(file_bcount_cal(k.c, 1 << 19, 1 << 19), 0);
        EXPECT_EQ(counts_of(k.c), count_by_hand(data)) << engine_name(e);
        // The range starts exactly at the end of the data, so not one byte can be read.
        EXPECT_EQ(file_bcount_cal(k.c, 1 << 20, 4096), -1) << "past the end: " << engine_name(e);
        EXPECT_EQ(k.err.code, VERR_EOF);
        EXPECT_EQ(counts_of(k.c), count_by_hand(data));
    }
}

TEST(FileBcount, RangesLongerThanTheFirstAreRefused)
{
    auto data = noise(1 << 20, 9);
    for (engine e : {POOL, RING}) {
        mem_reader r;
        r.data = data;
        counter k;
        open_counter(k, r, e, 4096);
        ASSERT_EQ(file_bcount_cal(k.c, 0, 8192), 0);
        int reads = r.reads;
        // One byte more than the 8192 of the first call; the call after it, of exactly 8192, is
        // accepted.
        EXPECT_EQ(file_bcount_cal(k.c, 8192, 8193), -1) << engine_name(e);
        EXPECT_EQ(r.reads, reads) << "refused before reading";
        EXPECT_EQ(counts_of(k.c), count_by_hand(data, 0, 8192));
        ASSERT_EQ(file_bcount_cal(k.c, 8192, 8192), 0);
        if (e == POOL) {  // the same range twice counts twice
            ASSERT_EQ(file_bcount_cal(k.c, 8192, 8192), 0);
            auto want = count_by_hand(data, 0, 8192);
            auto again = count_by_hand(data, 8192, 16384);
            for (int i = 0; i < 256; i++)
                want[i] += 2 * again[i];
            EXPECT_EQ(counts_of(k.c), want);
        }
    }
}

// A wait that runs out is a failure of the call, and of every later call:
// the counters may still be changing.
TEST(FileBcount, WaitsAreBoundedAndReported)
{
    auto data = noise(64 << 20, 1);
    for (engine e : {POOL, RING}) {
        mem_reader r;
        r.data = data;
        counter k;
        open_counter(k, r, e, 32 << 20);  // two blocks that take a while each
        // Set before the first call, so that call has practically no time for its two blocks.
        k.c->wait_ms = 0;
        int r1 = file_bcount_cal(k.c, 0, (uint32_t)data.size());
        if (r1 == 0)
            GTEST_SKIP() << "counted 64 MiB within the first millisecond";
        EXPECT_EQ(k.err.code, VERR_TIMEOUT) << engine_name(e);
        k.c->wait_ms = FILE_BCOUNT_WAIT_MS;
        // Shorter than the first call, so its length is no ground for refusal, and the normal wait
        // is back: it fails because of the earlier timeout.
        EXPECT_EQ(file_bcount_cal(k.c, 0, 1 << 20), -1);
        EXPECT_EQ(k.err.code, VERR_TIMEOUT);
    }
}

TEST(FileBcount, SummariesOfTextAndFile)
{
    char path[] = "/tmp/vz_bcount_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // One slot for each value and a last one, c[256], for the total.
    uint64_t c[257];
    file_bcount_stat st;
    ASSERT_EQ(file_bcount_stat_file(path, 4096, c, &st), 0);
    EXPECT_EQ(c[256], 0u);
    EXPECT_EQ(st.max_pct, 0.0) << "an empty file has 0 percentages";
    auto data = noise(100000, 4);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is counted.
    std::ofstream(path, std::ios::binary).write((const char *)data.data(), (std::streamsize)data.size());
    ASSERT_EQ(file_bcount_stat_file(path, 4096, c, &st), 0);
    auto want = count_by_hand(data);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), c));
    EXPECT_EQ(c[256], data.size());
    double sum = 0;
    for (double p : st.pct)
        sum += p;
    EXPECT_NEAR(sum, 100.0, 1e-9);
    EXPECT_LE(st.min_pct, st.max_pct_nonzero);
    EXPECT_LE(st.max_pct_nonzero, st.max_pct);
    unlink(path);
    EXPECT_EQ(file_bcount_stat_file(path, 4096, c, &st), -1);

    std::string t = "0,3";
    for (int i = 2; i < 256; i++)
        t += i == 200 ? ",1" : ",0";
    ASSERT_EQ(file_bcount_stat_str(t.c_str(), c, &st), 0);
    EXPECT_EQ(c[256], 4u);
    EXPECT_DOUBLE_EQ(st.pct[1], 75.0);
    EXPECT_DOUBLE_EQ(st.max_pct, 75.0);
    // The minimum takes in values that do not occur, so it is 0 and not the 25 percent of value
    // 200.
    EXPECT_DOUBLE_EQ(st.min_pct, 0.0);
    EXPECT_DOUBLE_EQ(st.max_pct_nonzero, 75.0);
    EXPECT_EQ(file_bcount_stat_str("1,2", c, &st), -1);
}
