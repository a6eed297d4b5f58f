/*
 * Tests the 128-bit XXH3 wrapper, whose state is an allocated library record and whose saved text
 * is that whole record in hex. The shared suite handles the xxhsum comparison and the resume runs
 * through the HXxh3 adapter. The other tests make texts by saving a real state and then
 * overwriting chosen fields or random digits. A text must fit the library's own limits to be
 * loaded, and a refused one must leave the state as it was. The field offsets come from xxhash.h,
 * which shows the record's members only when static linking is asked for.
 */
#include "libpal/hash/pl_xxh3.h"

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <random>
#include <string>

#include "hash_suite.h"

namespace {

// Here the context is a pointer: init() allocates the state and done() frees it, so each init()
// needs its done(). final() does not release anything.
struct HXxh3 {
    using ctx = XXH3_state_t *;
    static constexpr bool stable_text = false;
    static constexpr size_t N = 16;
    static void init(ctx &c) { c = pl_xxh3_128_new(); }
    static void update(ctx &c, const uint8_t *p, size_t n) { pl_xxh3_128_update(c, p, n); }
    static void final(ctx &c, uint8_t *d) { pl_xxh3_128_final(c, d); }
    // Clearing the pointer keeps a freed state from being used again through the same variable.
    static void done(ctx &c) { pl_xxh3_128_free(c), c = nullptr; }
    static int get(ctx &c, char *t, size_t n) { return pl_xxh3_128_get_ctx(c, t, n); }
    static int set(ctx &c, const char *t) { return pl_xxh3_128_set_ctx(c, t); }
    static std::string oneshot(const uint8_t *p, size_t n)
    {
        uint8_t d[16];
        pl_xxh3_128(p, n, d);
        return hash_peer::hex(d, 16);
    }
};

// Saves the state after the first k bytes; k must not exceed data.size().
std::string text_after(const std::vector<uint8_t> &data, size_t k)
{
    XXH3_state_t *s = pl_xxh3_128_new();
    pl_xxh3_128_update(s, data.data(), k);
    // Two digits for each byte of the record, plus one place for the NUL, which is cut off again
    // before returning.
    std::string t(2 * pl_xxh3_128_state_size() + 1, '\0');
    pl_xxh3_128_get_ctx(s, t.data(), t.size());
    pl_xxh3_128_free(s);
    t.resize(t.size() - 1);
    return t;
}

// Overwrites one field of a state text with the given bytes.
std::string patch(std::string text, size_t off, const void *v, size_t n)
{
    // The value is written in host memory order, the order the record itself is dumped in. Byte
    // off of the record sits at character 2 * off, and the text keeps its length.
    std::string h = hash_peer::hex(static_cast<const uint8_t *>(v), n);
    text.replace(2 * off, 2 * n, h);
    return text;
}

} // namespace

TEST(PlXxh3, MatchesXxhsum) { hash_suite::expect_peer<HXxh3>("xxhsum -H2"); }

// Past 1 KiB the library scrambles per block: split points there too.
TEST(PlXxh3, StateRoundTripsAtEverySplit) { hash_suite::expect_round_trips<HXxh3>(2200); }

TEST(PlXxh3, StateTextIsTheWholeRecord)
{
    std::vector<uint8_t> d(10);
    EXPECT_EQ(text_after(d, 10).size(), 2 * sizeof(XXH3_state_t));
    // The fixed number holds for 64-bit pointers and sizes: a record of 576 bytes gives 1152
    // digits.
    if (sizeof(void *) == 8) {
        EXPECT_EQ(text_after(d, 10).size(), 1152u);
    }
}

TEST(PlXxh3, TextsThatDoNotFitAreRefused)
{
    auto data = hash_peer::random_bytes(5000, 3);
    const std::string good = text_after(data, 3000);
    XXH3_state_t *st = pl_xxh3_128_new();
    // The unpatched text must load first; otherwise the refusals below could have some other cause
    // than the patch.
    ASSERT_EQ(pl_xxh3_128_set_ctx(st, good.c_str()), 0);
    const std::string loaded = text_after(data, 0); // fresh, to compare "unchanged"
    // Each value breaks one rule: 257 is one more than the library's 256-byte buffer, and a total
    // of 10 is less than what is buffered after 3000 bytes.
    uint32_t big32 = 257, seed_on = 1;
    uint64_t seed = 5, total_small = 10, limit = 100;
    // With the default secret a block has 16 stripes, so a running count of 16 is already past the
    // last valid position.
    size_t stripes = 16, huge = size_t(1) << 20;
    uint8_t secret_byte = 1;
    struct {
        const char *what;
        std::string text;
    } cases[] = {
        {"one digit short", good.substr(0, good.size() - 1)},
        {"one digit long", good + "0"},
        {"not hex", "zz" + good.substr(2)},
        {"buffered past the internal buffer",
         patch(good, offsetof(XXH3_state_t, bufferedSize), &big32, 4)},
        {"stripes past the block", patch(good, offsetof(XXH3_state_t, nbStripesSoFar), &stripes, sizeof stripes)},
        {"total below buffered", patch(good, offsetof(XXH3_state_t, totalLen), &total_small, 8)},
        {"seed in use", patch(good, offsetof(XXH3_state_t, useSeed), &seed_on, 4)},
        {"other seed", patch(good, offsetof(XXH3_state_t, seed), &seed, 8)},
        {"other secret limit", patch(good, offsetof(XXH3_state_t, secretLimit), &limit, sizeof(size_t))},
        {"other block size", patch(good, offsetof(XXH3_state_t, nbStripesPerBlock), &huge, sizeof(size_t))},
        {"own secret", patch(good, offsetof(XXH3_state_t, customSecret) + 7, &secret_byte, 1)},
    };
    for (auto &c : cases) {
        // A new state for each case, so that one wrongly accepted text cannot affect the next.
        XXH3_state_t *fresh = pl_xxh3_128_new();
        EXPECT_EQ(pl_xxh3_128_set_ctx(fresh, c.text.c_str()), -1) << c.what;
        std::string t(2 * pl_xxh3_128_state_size() + 1, '\0');
        pl_xxh3_128_get_ctx(fresh, t.data(), t.size());
        // c_str() drops the NUL that the buffer still holds at its end, which the comparison text
        // no longer has.
        EXPECT_EQ(t.c_str(), loaded) << c.what << ": state changed";
        pl_xxh3_128_free(fresh);
    }
    pl_xxh3_128_free(st);
}

TEST(PlXxh3, PointerInTheTextIsNeverUsed)
{
    auto data = hash_peer::random_bytes(5000, 4);
    const std::string want = hash_suite::digest_of<HXxh3>(data.data(), data.size());
    // An address that must not be read: if the loaded pointer were used as the secret, the run
    // would crash or give another digest.
    const void *bogus = reinterpret_cast<const void *>(uintptr_t(0x1000));
    // The cuts cover a fresh state, input that is still wholly buffered, and one that has gone
    // past the first 1 KiB block.
    for (size_t k : {size_t(0), size_t(100), size_t(3000)}) {
        std::string t = patch(text_after(data, k), offsetof(XXH3_state_t, extSecret), &bogus, sizeof bogus);
        XXH3_state_t *st = pl_xxh3_128_new();
        ASSERT_EQ(pl_xxh3_128_set_ctx(st, t.c_str()), 0);
        pl_xxh3_128_update(st, data.data() + k, data.size() - k);
        uint8_t d[16];
        pl_xxh3_128_final(st, d);
        EXPECT_EQ(hash_peer::hex(d, 16), want) << k;
        pl_xxh3_128_free(st);
    }
}

// Outside texts travel over the network: random damage never crashes and a
// text that loads finishes without touching memory it should not (ASan).
TEST(PlXxh3, MutatedTextsLoadSafelyOrNotAtAll)
{
    auto data = hash_peer::random_bytes(4000, 5);
    // The fixed seed makes the whole series of cuts and damaged digits repeatable.
    std::mt19937 rng(11);
    const char hx[] = "0123456789abcdef";
    int loaded = 0;
    for (int i = 0; i < 3000; i++) {
        std::string t = text_after(data, rng() % 4000);
        // Runs from rng() % 4 down to 0, so one to four digits are written. They stay valid hex,
        // which leaves the checks on field values to do the work.
        for (int m = int(rng() % 4); m >= 0; m--)
            t[rng() % t.size()] = hx[rng() % 16];
        XXH3_state_t *st = pl_xxh3_128_new();
        if (pl_xxh3_128_set_ctx(st, t.c_str()) == 0) {
            // A damaged state has no right digest, so the result is not compared; the point is
            // that update and final run to their end.
            loaded++;
            pl_xxh3_128_update(st, data.data(), rng() % 2000);
            uint8_t d[16];
            pl_xxh3_128_final(st, d);
        }
        pl_xxh3_128_free(st);
    }
    // Guards the test itself: if no text loaded, the update and final calls above would not have
    // been exercised.
    EXPECT_GT(loaded, 0);
}
