// Small process-wide generators. Shared state is atomic words and no lock:
// callers only need "some" value, never distinct or secret ones.
#include "libpal/utils/pl_rand.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "libpal/os/os_panic.h"
#include "libpal/string/str_safe.h"

namespace {

// Zero is xorshift's fixed point: a "random" wipe would write zeros. The
// state starts non-zero and a seed never lands on zero.
constexpr uint32_t XORSHIFT_NONZERO = 2463534242u;
std::atomic<uint32_t> g_xorshift{XORSHIFT_NONZERO};

constexpr int LAGGED_N = 31;
std::atomic<uint32_t> g_lagged[LAGGED_N];
// The front index runs three slots ahead of the rear one; both advance by one per draw and wrap at
// 31.
std::atomic<uint32_t> g_lagged_front{3};
std::atomic<uint32_t> g_lagged_rear{0};

constexpr char ALNUM[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr char HEXDIG[] = "0123456789abcdef";

void fill_from(char *buf, size_t size, const char *alphabet, uint32_t n)
{
    // Needs size >= 1, since size - 1 would wrap for 0; both callers return early for 0 and 1.
    for (size_t i = 0; i + 1 < size; i++)
        buf[i] = alphabet[pl_rand_xorshift() % n];
    buf[size - 1] = '\0';
}

} // namespace

void pl_rand_seed(uint64_t seed)
{
    // Just the low 32 bits of seed count. Seed 1 would give state 0 and takes XORSHIFT_NONZERO
    // instead; seed 0 gives 0xFFFFFFFF.
    uint32_t s = static_cast<uint32_t>(seed) - 1U;
    g_xorshift.store(s != 0 ? s : XORSHIFT_NONZERO);
}

uint32_t pl_rand_xorshift(void)
{
    uint32_t s = g_xorshift.load(std::memory_order_relaxed);
    uint32_t n;
    do {
        // A failed exchange reloads s, and the step is computed again from it. State 1 steps to
        // 270369: 1 ^ 8192 = 8193, the right shift contributes 0, then 8193 ^ 262176.
        n = s;
        n ^= n << 13;
        n ^= n >> 17;
        n ^= n << 5;
    } while (!g_xorshift.compare_exchange_weak(s, n, std::memory_order_relaxed));
    return n;
}

uint32_t pl_rand32(void)
{
    uint32_t a = static_cast<uint32_t>(rand());
    uint32_t b = static_cast<uint32_t>(rand());
    // Each draw supplies its low 16 bits, as rand() need not cover 32: 0x12345678 and 0x0000ABCD
    // give 0x5678ABCD.
    return (a << 16) | (b & 0xffffU);
}

uint32_t pl_rand_range(uint32_t low, uint32_t high)
{
    if (low >= high)
        return low;
    for (;;) {
        uint32_t v = pl_rand32();
        if (low <= v && v < high)
            return v;
        // The low half gives narrow ranges near zero a second chance: for low 10 and high 20, v =
        // 0x0003000C fails but w = 12 passes.
        uint32_t w = v & 0xffffU;
        if (low <= w && w < high)
            return w;
    }
}

void pl_rand_str(char *buf, size_t size)
{
    PL_CHK_ASSERT_V(buf != NULL || size == 0);
    if (size <= 1)
        return;
    fill_from(buf, size, ALNUM, sizeof(ALNUM) - 1);
}

int pl_rand_hex_str(char *buf, size_t size)
{
    PL_CHK_ASSERT(buf != NULL || size == 0, 1);
    if (size <= 1)
        return 1;
    fill_from(buf, size, HEXDIG, sizeof(HEXDIG) - 1);
    return 0;
}

void pl_rand_lagged_seed(uint64_t seed)
{
    uint64_t s = seed;
    for (int k = 0; k < LAGGED_N; k++) {
        s = s * 6364136223846793005ULL + 1;
        // Takes the high half, because the low bits of such a multiply-and-add sequence repeat
        // with short periods.
        g_lagged[k].store(static_cast<uint32_t>(s >> 32));
    }
    // Ensures one odd word; if all were even, the sums would stay even for ever.
    g_lagged[0].fetch_or(1U);
    g_lagged_front.store(3);
    g_lagged_rear.store(0);
}

uint32_t pl_rand_lagged(void)
{
    // Indexes are only ever stored wrapped, so a racing caller may repeat a
    // value but never reads outside the table.
    uint32_t f = g_lagged_front.load() % LAGGED_N;
    uint32_t r = g_lagged_rear.load() % LAGGED_N;
    uint32_t add = g_lagged[r].load();
    // fetch_add returns the old word, so add is added again to get the stored sum. The final shift
    // drops the lowest bit and leaves 31.
    uint32_t v = g_lagged[f].fetch_add(add) + add;
    g_lagged_front.store((f + 1) % LAGGED_N);
    g_lagged_rear.store((r + 1) % LAGGED_N);
    return v >> 1;
}

uint32_t guid_get_buf(void *buf, size_t len)
{
    PL_ASSERT(len==16);
    PL_ASSERT(buf != NULL);
    // Reseeds the process-wide rand(), so later pl_rand32 and pl_rand_range draws follow this
    // second's sequence too.
    srand(static_cast<unsigned>(time(NULL)));
    uint32_t w = 0;
    uint8_t *p = static_cast<uint8_t *>(buf);
    for (int i = 0; i < 4; i++) {
        w = pl_rand32();
        memcpy(p + 4 * i, &w, sizeof(w));
    }
    return w;
}

char *guid_fmt_str(const void *guid, char *out, size_t len)
{
    PL_ASSERT(len>=PL_GUID_MAX_STR);
    PL_ASSERT(guid != NULL && out != NULL);
    const uint8_t *p = static_cast<const uint8_t *>(guid);
    uint32_t a;
    uint16_t w[6];
    // Copied out because guid may be unaligned. On a little-endian host the bytes 01 02 03 04
    // print as 04030201.
    memcpy(&a, p, sizeof(a));
    memcpy(w, p + 4, sizeof(w));
    str_sprintf_s(out, len, "{%08X-%04X-%04X-%04X-%04X%04X%04X}", a, w[0], w[1], w[2], w[3],
                  w[4], w[5]);
    return out;
}

char *guid_get_str(char *out, size_t size)
{
    uint8_t g[PL_GUID_LEN];
    guid_get_buf(g, sizeof(g));
    return guid_fmt_str(g, out, size);
}
