#include "libpal/hash/pl_sm3.h"

#include <cstring>

#include "libpal/hash/hash_ctx_fields.h"
#include "libpal/hash/hash_feed.h"

namespace {

constexpr uint32_t IV_SM3[8] = {0x7380166f, 0x4914b2b9, 0x172442d7, 0xda8a0600,
                                0xa96f30bc, 0x163138aa, 0xe38dee4d, 0xb0fb0e4e};

constexpr int SM3_FIELDS = 74;
constexpr auto SM3_BITS = [] {
    struct {
        uint8_t v[SM3_FIELDS];
    } b{};
    for (int i = 0; i < 10; i++)
        b.v[i] = 32;
    for (int i = 10; i < SM3_FIELDS; i++)
        b.v[i] = 8;
    return b;
}();

constexpr uint32_t rotl(uint32_t x, int n) { return n ? (x << n) | (x >> (32 - n)) : x; }

// T_j rotated left by j mod 32, computed once.
constexpr auto SM3_T = [] {
    struct {
        uint32_t v[64];
    } t{};
    for (int j = 0; j < 64; j++)
        t.v[j] = rotl(j < 16 ? 0x79cc4519u : 0x7a879d8au, j % 32);
    return t;
}();

inline uint32_t p0(uint32_t x) { return x ^ rotl(x, 9) ^ rotl(x, 17); }
inline uint32_t p1(uint32_t x) { return x ^ rotl(x, 15) ^ rotl(x, 23); }

inline uint32_t be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// One round; the caller rotates the roles of the eight words instead of
// moving them, so B and F get their rotations in place.
#define SM3_R(j, A, B, C, D, E, F, G, H, FF, GG)                                   \
    do {                                                                           \
        uint32_t a12 = rotl(A, 12);                                                \
        uint32_t ss1 = rotl((a12 + SM3_T.v[j]) + E, 7);                            \
        uint32_t ss2 = ss1 ^ a12;                                                  \
        uint32_t tt1 = (FF(A, B, C) + (D + (w[j] ^ w[(j) + 4]))) + ss2;            \
        uint32_t tt2 = (GG(E, F, G) + (H + w[j])) + ss1;                           \
        B = rotl(B, 9);                                                            \
        F = rotl(F, 19);                                                           \
        D = tt1;                                                                   \
        H = p0(tt2);                                                               \
    } while (0)
#define SM3_FF0(x, y, z) ((x) ^ (y) ^ (z))
#define SM3_FF1(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
#define SM3_GG1(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))

#define SM3_R8(j, FF, GG)                                  \
    SM3_R(j, a, b, c, d, e, f, g, h, FF, GG);              \
    SM3_R(j + 1, d, a, b, c, h, e, f, g, FF, GG);          \
    SM3_R(j + 2, c, d, a, b, g, h, e, f, FF, GG);          \
    SM3_R(j + 3, b, c, d, a, f, g, h, e, FF, GG);          \
    SM3_R(j + 4, a, b, c, d, e, f, g, h, FF, GG);          \
    SM3_R(j + 5, d, a, b, c, h, e, f, g, FF, GG);          \
    SM3_R(j + 6, c, d, a, b, g, h, e, f, FF, GG);          \
    SM3_R(j + 7, b, c, d, a, f, g, h, e, FF, GG)

void sm3_blocks(uint32_t st[8], const uint8_t *p, size_t n)
{
    for (; n; n--, p += 64) {
        uint32_t w[68];
        for (int i = 0; i < 16; i++)
            w[i] = be32(p + 4 * i);
        for (int i = 16; i < 68; i++)
            w[i] = p1(w[i - 16] ^ w[i - 9] ^ rotl(w[i - 3], 15)) ^ rotl(w[i - 13], 7) ^ w[i - 6];
        uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
        SM3_R8(0, SM3_FF0, SM3_FF0);
        SM3_R8(8, SM3_FF0, SM3_FF0);
        SM3_R8(16, SM3_FF1, SM3_GG1);
        SM3_R8(24, SM3_FF1, SM3_GG1);
        SM3_R8(32, SM3_FF1, SM3_GG1);
        SM3_R8(40, SM3_FF1, SM3_GG1);
        SM3_R8(48, SM3_FF1, SM3_GG1);
        SM3_R8(56, SM3_FF1, SM3_GG1);
        st[0] ^= a;
        st[1] ^= b;
        st[2] ^= c;
        st[3] ^= d;
        st[4] ^= e;
        st[5] ^= f;
        st[6] ^= g;
        st[7] ^= h;
    }
}

} // namespace

void pl_sm3_init(pl_sm3_ctx *ctx)
{
    std::memset(ctx, 0, sizeof *ctx);
    std::memcpy(ctx->state, IV_SM3, sizeof IV_SM3);
}

void pl_sm3_update(pl_sm3_ctx *ctx, const void *data, size_t len)
{
    if (len == 0)
        return;
    const size_t pos = ctx->count_lo % 64;
    uint64_t count = (uint64_t(ctx->count_hi) << 32 | ctx->count_lo) + len;
    ctx->count_lo = uint32_t(count);
    ctx->count_hi = uint32_t(count >> 32);
    hash_feed(ctx->buffer, pos, data, len,
              [ctx](const uint8_t *b, size_t n) { sm3_blocks(ctx->state, b, n); });
}

void pl_sm3_final(pl_sm3_ctx *ctx, uint8_t digest[32])
{
    const uint64_t bits = (uint64_t(ctx->count_hi) << 32 | ctx->count_lo) * 8;
    static const uint8_t pad[64] = {0x80};
    size_t pos = ctx->count_lo % 64;
    pl_sm3_update(ctx, pad, pos < 56 ? 56 - pos : 120 - pos);
    uint8_t tail[8];
    for (int i = 0; i < 8; i++)
        tail[i] = uint8_t(bits >> (56 - 8 * i));
    pl_sm3_update(ctx, tail, 8);
    if (digest)
        for (int i = 0; i < 8; i++)
            for (int k = 0; k < 4; k++)
                digest[4 * i + k] = uint8_t(ctx->state[i] >> (24 - 8 * k));
}

int pl_sm3_get_ctx(const pl_sm3_ctx *ctx, char *text, size_t size)
{
    uint64_t v[SM3_FIELDS];
    v[0] = ctx->count_lo;
    v[1] = ctx->count_hi;
    for (int i = 0; i < 8; i++)
        v[2 + i] = ctx->state[i];
    for (int i = 0; i < 64; i++)
        v[10 + i] = ctx->buffer[i];
    hash_ctx_fields_put(text, size, v, SM3_BITS.v, SM3_FIELDS);
    return 0;
}

int pl_sm3_set_ctx(pl_sm3_ctx *ctx, const char *text)
{
    uint64_t v[SM3_FIELDS];
    if (hash_ctx_fields_get(text, v, SM3_BITS.v, SM3_FIELDS) != 0)
        return -1;
    ctx->count_lo = uint32_t(v[0]);
    ctx->count_hi = uint32_t(v[1]);
    for (int i = 0; i < 8; i++)
        ctx->state[i] = uint32_t(v[2 + i]);
    for (int i = 0; i < 64; i++)
        ctx->buffer[i] = uint8_t(v[10 + i]);
    return 0;
}

void pl_sm3(const void *data, size_t len, uint8_t digest[32])
{
    pl_sm3_ctx ctx;
    pl_sm3_init(&ctx);
    pl_sm3_update(&ctx, data, len);
    pl_sm3_final(&ctx, digest);
}
