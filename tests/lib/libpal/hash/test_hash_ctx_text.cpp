/*
 * Checks the comma-separated hex text that stores a hash state, plus the block and file feeding
 * helpers next to it. Writer and loader are tested against each other, on valid texts, on
 * hand-broken ones and on random changes to a valid one. The loader's main rule is all or nothing,
 * so outputs are filled with a marker value before a load that may fail and compared with it
 * afterwards. The last case feeds a file through a pipe while signals interrupt the reader.
 */
#include "libpal/hash/hash_ctx_text.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Fields of one width as the loader must take them or refuse them.
TEST(HashCtxText, FieldsAreStrictHex)
{
    // A field is bare hex of either case, leading zeros allowed, with no sign, prefix or blank.
    // The value must fit the width: ff is the largest for 8 bits, and 1ff is refused.
    struct {
        const char *field;
        int bits;
        int rc;
        uint64_t v;
    } cases[] = {
        {"0", 8, 0, 0},          {"ff", 8, 0, 0xff},     {"Fe", 8, 0, 0xfe},
        {"07", 8, 0, 7},         {"1ff", 8, -1, 0},      {"", 8, -1, 0},
        {"zz", 8, -1, 0},        {"-1", 8, -1, 0},       {" 1", 8, -1, 0},
        {"1 ", 8, -1, 0},        {"+1", 8, -1, 0},       {"0x1", 8, -1, 0},
        {"ffffffff", 32, 0, 0xffffffffu}, {"00000001", 32, 0, 1},
        {"123456789", 32, -1, 0}, {"12g4", 32, -1, 0},   {"\t5", 32, -1, 0},
        {"ffffffffffffffff", 64, 0, ~0ull}, {"DeadBeef00", 64, 0, 0xdeadbeef00ull},
        {"10000000000000000", 64, -1, 0}, {"1\n", 64, -1, 0},
    };
    for (const auto &c : cases) {
        // The marker 0x5555 must survive a refused field, so a caller's value is replaced only on
        // success.
        uint64_t v = 0x5555;
        EXPECT_EQ(hash_text_field(c.field, strlen(c.field), c.bits, &v), c.rc)
            << c.bits << " [" << c.field << "]";
        EXPECT_EQ(v, c.rc == 0 ? c.v : 0x5555u) << c.field;
    }
}

// A whole state text: one bad field anywhere fails the load and leaves
// every output as it was.
TEST(HashCtxText, OneBadFieldLeavesTheOutputsUnchanged)
{
    const uint32_t w[3] = {0x67452301u, 0, 0xffffffffu};
    const uint8_t b[4] = {0, 1, 0x7f, 0xff};
    char text[128];
    ASSERT_EQ(hash_ctx_text_put(text, sizeof text, w, 3, b, 4), 0);
    EXPECT_STREQ(text, "67452301,0,ffffffff,0,1,7f,ff");
    uint32_t w2[3];
    uint8_t b2[4];
    ASSERT_EQ(hash_ctx_text_get(text, w2, 3, b2, 4), 0);
    EXPECT_EQ(0, memcmp(w, w2, sizeof w));
    EXPECT_EQ(0, memcmp(b, b2, sizeof b));

    // Several rows go wrong only in the last fields, after the words have already parsed, so a
    // loader that stored values as it went would be caught.
    const char *bad[] = {
        "67452301,0,ffffffff,0,1,7f,1ff",  // a byte field of 3 digits
        "67452301,0,123456789,0,1,7f,ff",  // a word of 9 digits
        "67452301,,ffffffff,0,1,7f,ff",    // empty
        "67452301,0,ffffffff,0,1,zz,ff",
        "67452301,-1,ffffffff,0,1,7f,ff",
        "67452301, 0,ffffffff,0,1,7f,ff",
        "67452301,0,ffffffff,0,1,7f,ff ",
        "67452301,0,ffffffff,0,1,7f,ff,",  // trailing comma
        "67452301,0,ffffffff,0,1,7f",      // one short
        "67452301;0;ffffffff;0;1;7f;ff",
        "",
    };
    for (const char *t : bad) {
        // No row holds a field with the value 9, so a changed element can only come from a partial
        // load.
        uint32_t wz[3] = {9, 9, 9};
        uint8_t bz[4] = {9, 9, 9, 9};
        EXPECT_EQ(hash_ctx_text_get(t, wz, 3, bz, 4), -1) << t;
        for (uint32_t x : wz)
            EXPECT_EQ(x, 9u) << t;
        for (uint8_t x : bz)
            EXPECT_EQ(x, 9u) << t;
    }
    EXPECT_EQ(hash_ctx_text_get(nullptr, w2, 3, b2, 4), -1);
}

TEST(HashCtxText, SixtyFourBitWordsAndMixedRuns)
{
    const uint64_t w[2] = {0x6a09e667f3bcc908ull, 0};
    const uint8_t b[2] = {0xab, 0};
    char text[128];
    ASSERT_EQ(hash_ctx_text_put64(text, sizeof text, w, 2, b, 2), 0);
    EXPECT_STREQ(text, "6a09e667f3bcc908,0,ab,0");
    uint64_t w2[2];
    uint8_t b2[2];
    ASSERT_EQ(hash_ctx_text_get64(text, w2, 2, b2, 2), 0);
    EXPECT_EQ(w2[0], w[0]);
    EXPECT_EQ(w2[1], 0u);
    EXPECT_EQ(b2[0], 0xab);
    // Seventeen digits do not fit 64 bits; the refused load leaves w2 as the earlier one filled
    // it.
    EXPECT_EQ(hash_ctx_text_get64("16a09e667f3bcc908,0,ab,0", w2, 2, b2, 2), -1);
    EXPECT_EQ(w2[0], w[0]);

    // the order of a state like SHA-256's: a 64-bit count, 32-bit words, bytes
    uint64_t count = 0x1234567890ull;
    uint32_t words[2] = {0xdeadbeefu, 5};
    uint8_t bytes[3] = {1, 2, 3};
    // Each run gives a width in bits, a pointer and an element count, in text order. The same
    // table serves both directions: the writer reads through the pointers and the loader stores
    // through them.
    const hash_text_run runs[] = {{64, &count, 1}, {32, words, 2}, {8, bytes, 3}};
    ASSERT_EQ(hash_ctx_text_put_runs(text, sizeof text, runs, 3), 0);
    EXPECT_STREQ(text, "1234567890,deadbeef,5,1,2,3");
    // The text needs 27 characters and a terminator. With only 12 bytes the call fails and leaves
    // an empty string, not a cut one that might pass for a state.
    ASSERT_EQ(hash_ctx_text_put_runs(text, 12, runs, 3), -1);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(hash_ctx_text_get_runs("1234567890,DEADBEEF,5,1,2,3", runs, 3), 0);
    EXPECT_EQ(hash_ctx_text_get_runs("1234567890,1deadbeef,5,1,2,3", runs, 3), -1);
}

// Random changes to a valid text: whatever loads must be a text the writer
// could have made from the loaded values; everything else leaves the
// outputs alone.
TEST(HashCtxText, MutatedTextsLoadOnlyWhenExact)
{
    // The fixed seed repeats the same 20000 rounds on each run, so a failure can be reproduced.
    uint32_t seed = 0xc0ffee;
    // The shift drops the low bits, which repeat after short periods in a generator of this kind.
    auto next = [&]() { return (seed = seed * 1103515245u + 12345u) >> 8; };
    const char alphabet[] = "0123456789abcdefABCDEF,- x\t+g";
    const uint32_t w[6] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u, 800, 0};
    uint8_t b[64];
    for (int i = 0; i < 64; i++)
        b[i] = uint8_t(i * 37);
    char text[512];
    ASSERT_EQ(hash_ctx_text_put(text, sizeof text, w, 6, b, 64), 0);
    const std::string good = text;
    for (int round = 0; round < 20000; round++) {
        std::string t = good;
        int edits = 1 + int(next() % 3);
        for (int e = 0; e < edits; e++) {
            // The position may equal the length: insert then appends, while erase and replace skip
            // the edit.
            size_t at = next() % (t.size() + 1);
            char c = alphabet[next() % (sizeof alphabet - 1)];
            switch (next() % 3) {
            case 0: t.insert(at, 1, c); break;
            case 1: if (at < t.size()) t.erase(at, 1); break;
            default: if (at < t.size()) t[at] = c; break;
            }
        }
        uint32_t w2[6];
        uint8_t b2[64];
        // Filling bytes with 0xa5 makes each untouched word read 0xa5a5a5a5.
        memset(w2, 0xa5, sizeof w2);
        memset(b2, 0xa5, sizeof b2);
        // An edit can leave a valid text, for instance by swapping one digit for another, so both
        // outcomes are allowed.
        if (hash_ctx_text_get(t.c_str(), w2, 6, b2, 64) == 0) {
            char again[512];
            ASSERT_EQ(hash_ctx_text_put(again, sizeof again, w2, 6, b2, 64), 0);
            // the same numbers, up to leading zeros and the case of digits
            std::string norm;
            for (size_t i = 0; i < t.size();) {
                size_t j = t.find(',', i);
                if (j == std::string::npos) j = t.size();
                std::string f = t.substr(i, j - i);
                for (char &ch : f) ch = char(tolower(ch));
                while (f.size() > 1 && f[0] == '0') f.erase(0, 1);
                // The comma is kept only where the text had one. A wrongly accepted trailing comma
                // would therefore stay in norm and differ from the rewritten text.
                norm += f + (j < t.size() ? "," : "");
                i = j + 1;
            }
            ASSERT_EQ(norm, again) << t;
        } else {
            for (uint32_t x : w2) ASSERT_EQ(x, 0xa5a5a5a5u) << t;
            for (uint8_t x : b2) ASSERT_EQ(x, 0xa5u) << t;
        }
    }
}

// Adds the count it is handed to the state, so a call with a non-zero count shows up there.
void blocks_count(uint32_t *state, const uint8_t *, size_t n)
{
    state[0] += uint32_t(n);
}

TEST(HashCtxText, EmptyFeedWithoutDataIsANoOp)
{
    // The count is in bits, so 80 stands for ten buffered bytes: an empty feed must leave a partly
    // filled buffer alone too.
    uint32_t count[2] = {8 * 10, 0};
    uint8_t buffer[64] = {1, 2, 3};
    uint32_t state[1] = {0};
    hash_block_update(count, buffer, state, blocks_count, true, nullptr, 0);
    hash_block_update(count, buffer, state, blocks_count, false, nullptr, 0);
    EXPECT_EQ(count[0], 80u);
    EXPECT_EQ(state[0], 0u);
    EXPECT_EQ(buffer[0], 1);
}

std::atomic<int> g_signals{0};
// Does no more than an atomic add, because it runs in the middle of the interrupted read.
void on_signal(int) { g_signals++; }

// A signal that lands in a blocking read of a pipe must not end the file
// feed: the read is tried again and every byte still counts.
TEST(HashCtxText, FileFeedRetriesInterruptedReads)
{
    char dir[] = "/tmp/vz_hctx_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string fifo = std::string(dir) + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    // no SA_RESTART: the read comes back with EINTR
    struct sigaction sa = {}, old = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

    const std::string data(100000, 'q');
    // Forked before the poking thread exists, so the child starts from a single-threaded process.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        FILE *f = fopen(fifo.c_str(), "wb");
        usleep(400000);  // the reader blocks on an empty pipe meanwhile
        fwrite(data.data(), 1, data.size(), f);
        fclose(f);
        _exit(0);
    }
    pthread_t reader = pthread_self();
    std::atomic<bool> done{false};
    std::thread poke([&] {
        // Thirty signals 10 ms apart take about 300 ms, which falls within the writer's 400 ms of
        // silence, when the reader is blocked.
        for (int i = 0; i < 30 && !done; i++) {
            usleep(10000);
            // Aimed at the reading thread; a signal to the process could be delivered to this one
            // and interrupt nothing.
            pthread_kill(reader, SIGUSR1);
        }
    });
    size_t got = 0;
    int rc = hash_file_feed(fifo.c_str(), [&](const void *, size_t n) { got += n; });
    done = true;
    // The poking thread must be finished before the old action is restored, since a late SIGUSR1
    // under the default action would end the process.
    poke.join();
    int st = 0;
    waitpid(pid, &st, 0);
    sigaction(SIGUSR1, &old, nullptr);
    std::system((std::string("rm -rf ") + dir).c_str());
    // Without at least one delivered signal, a full byte count would prove nothing about retries.
    EXPECT_GT(g_signals.load(), 0);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(got, data.size());
}

}  // namespace
