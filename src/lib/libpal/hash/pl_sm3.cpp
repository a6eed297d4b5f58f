/*
 * Computes SM3 in one call or in pieces, and saves and restores a hash in progress as text. Update
 * advances a 64-bit byte count kept in two 32-bit words and hands the data to hash_feed, whose
 * callback compresses blocks into the state; final pads through that same update and then stores
 * the digest. On x86 one inlined compression body is compiled both plainly and for BMI2, and the
 * choice is made on first use. A context must be initialised or restored before it is fed.
 */
#include "libpal/hash/pl_sm3.h"

#include <cstring>

#include "libpal/hash/hash_cpu.h"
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

// The test for 0 is needed: SM3_T rotates by 0 at j = 0 and j = 32, and a shift by 32 is
// undefined, which a constant expression rejects.
constexpr uint32_t rotl(uint32_t x, int n) { return n ? (x << n) | (x >> (32 - n)) : x; }

// T_j rotated left by j mod 32, computed once.
constexpr auto SM3_T = [] {
    struct {
        uint32_t v[64];
    } t{};
    // The constant changes at j = 16 and the rotation starts over at j = 32. For j = 33 this
    // rotates 0x7a879d8a by 1, giving 0xf50f3b14.
    for (int j = 0; j < 64; j++)
        t.v[j] = rotl(j < 16 ? 0x79cc4519u : 0x7a879d8au, j % 32);
    return t;
}();

inline uint32_t p0(uint32_t x) { return x ^ rotl(x, 9) ^ rotl(x, 17); }
inline uint32_t p1(uint32_t x) { return x ^ rotl(x, 15) ^ rotl(x, 23); }

inline uint32_t be32(const uint8_t *p)
{
    // The casts come before the shifts because a byte would otherwise promote to signed int, where
    // a set top bit does not fit after << 24.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// One round; the caller rotates the roles of the eight words instead of
// moving them, so B and F get their rotations in place. Wi is the message
// word, Wj = Wi ^ W(i+4).
#define SM3_R(j, A, B, C, D, E, F, G, H, FF, GG, Wi, Wj)                           \
    do {                                                                           \
        const uint32_t a12 = rotl(A, 12);                                          \
        const uint32_t ss1 = rotl(a12 + E + SM3_T.v[j], 7);                        \
        const uint32_t tt1 = FF(A, B, C) + D + (ss1 ^ a12) + (Wj);                 \
        const uint32_t tt2 = GG(E, F, G) + H + ss1 + (Wi);                         \
        B = rotl(B, 9);                                                            \
        D = tt1;                                                                   \
        F = rotl(F, 19);                                                           \
        H = p0(tt2);                                                               \
    } while (0)
#define SM3_FF0(x, y, z) ((x) ^ (y) ^ (z))
#define SM3_FF1(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
// Bitwise choice without a NOT: where x is 1 the result is y, where it is 0 the result is z.
#define SM3_GG1(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// The message schedule over a rolling window of 16 words.
#define SM3_EXP(w0, w7, w13, w3, w10) (p1((w0) ^ (w7) ^ rotl((w13), 15)) ^ rotl((w3), 7) ^ (w10))

#define SM3_R1(j, A, B, C, D, E, F, G, H, W0, W4) SM3_R(j, A, B, C, D, E, F, G, H, SM3_FF0, SM3_FF0, W0, (W0) ^ (W4))
#define SM3_R2(j, A, B, C, D, E, F, G, H, W0, W4) SM3_R(j, A, B, C, D, E, F, G, H, SM3_FF1, SM3_GG1, W0, (W0) ^ (W4))

inline __attribute__((always_inline)) void sm3_blocks_body(uint32_t st[8], const uint8_t *p, size_t n)
{
    for (; n; n--, p += 64) {
        uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
        uint32_t w00 = be32(p), w01 = be32(p + 4), w02 = be32(p + 8), w03 = be32(p + 12);
        uint32_t w04 = be32(p + 16), w05 = be32(p + 20), w06 = be32(p + 24), w07 = be32(p + 28);
        uint32_t w08 = be32(p + 32), w09 = be32(p + 36), w10 = be32(p + 40), w11 = be32(p + 44);
        uint32_t w12 = be32(p + 48), w13 = be32(p + 52), w14 = be32(p + 56), w15 = be32(p + 60);
// Each word is replaced as soon as its round has used it, so w00 becomes W16 right after round 0.
// The order matters: round 12 needs W16 as its W(i+4) and finds it in w00. a..d and e..h rotate as
// two separate rings of four, so the names are back in place after every fourth round.
#define SM3_ROUNDS16(R, j)                                                   \
        R(j + 0, a, b, c, d, e, f, g, h, w00, w04);                          \
        w00 = SM3_EXP(w00, w07, w13, w03, w10);                              \
        R(j + 1, d, a, b, c, h, e, f, g, w01, w05);                          \
        w01 = SM3_EXP(w01, w08, w14, w04, w11);                              \
        R(j + 2, c, d, a, b, g, h, e, f, w02, w06);                          \
        w02 = SM3_EXP(w02, w09, w15, w05, w12);                              \
        R(j + 3, b, c, d, a, f, g, h, e, w03, w07);                          \
        w03 = SM3_EXP(w03, w10, w00, w06, w13);                              \
        R(j + 4, a, b, c, d, e, f, g, h, w04, w08);                          \
        w04 = SM3_EXP(w04, w11, w01, w07, w14);                              \
        R(j + 5, d, a, b, c, h, e, f, g, w05, w09);                          \
        w05 = SM3_EXP(w05, w12, w02, w08, w15);                              \
        R(j + 6, c, d, a, b, g, h, e, f, w06, w10);                          \
        w06 = SM3_EXP(w06, w13, w03, w09, w00);                              \
        R(j + 7, b, c, d, a, f, g, h, e, w07, w11);                          \
        w07 = SM3_EXP(w07, w14, w04, w10, w01);                              \
        R(j + 8, a, b, c, d, e, f, g, h, w08, w12);                          \
        w08 = SM3_EXP(w08, w15, w05, w11, w02);                              \
        R(j + 9, d, a, b, c, h, e, f, g, w09, w13);                          \
        w09 = SM3_EXP(w09, w00, w06, w12, w03);                              \
        R(j + 10, c, d, a, b, g, h, e, f, w10, w14);                         \
        w10 = SM3_EXP(w10, w01, w07, w13, w04);                              \
        R(j + 11, b, c, d, a, f, g, h, e, w11, w15);                         \
        w11 = SM3_EXP(w11, w02, w08, w14, w05);                              \
        R(j + 12, a, b, c, d, e, f, g, h, w12, w00);                         \
        w12 = SM3_EXP(w12, w03, w09, w15, w06);                              \
        R(j + 13, d, a, b, c, h, e, f, g, w13, w01);                         \
        w13 = SM3_EXP(w13, w04, w10, w00, w07);                              \
        R(j + 14, c, d, a, b, g, h, e, f, w14, w02);                         \
        w14 = SM3_EXP(w14, w05, w11, w01, w08);                              \
        R(j + 15, b, c, d, a, f, g, h, e, w15, w03);                         \
        w15 = SM3_EXP(w15, w06, w12, w02, w09)
        SM3_ROUNDS16(SM3_R1, 0);
        SM3_ROUNDS16(SM3_R2, 16);
        SM3_ROUNDS16(SM3_R2, 32);
        SM3_ROUNDS16(SM3_R2, 48);
#undef SM3_ROUNDS16
        // The old state is folded in with XOR, not addition; st was left untouched during the
        // rounds for this.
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

#if defined(__x86_64__) || defined(__i386__)
// Being always inlined, the shared body is compiled again here with BMI2 allowed, so the compiler
// may use rorx for the rotations. As an ordinary call it would run the plain build.
__attribute__((target("bmi2"))) void sm3_blocks_bmi2(uint32_t st[8], const uint8_t *p, size_t n)
{
    sm3_blocks_body(st, p, n);
}
#endif

} // namespace

void pl_sm3_blocks_c(uint32_t st[8], const uint8_t *p, size_t n) { sm3_blocks_body(st, p, n); }

int pl_sm3_blocks_hw(uint32_t st[8], const uint8_t *p, size_t n)
{
#if defined(__x86_64__) || defined(__i386__)
    if (hash_cpu_bmi2()) {
        sm3_blocks_bmi2(st, p, n);
        return 0;
    }
#endif
    (void)st;
    (void)p;
    (void)n;
    return -1;
}

namespace {

using blocks_fn = void (*)(uint32_t *, const uint8_t *, size_t);

blocks_fn sm3_pick()
{
#if defined(__x86_64__) || defined(__i386__)
    if (hash_cpu_bmi2())
        return sm3_blocks_bmi2;
#endif
    return pl_sm3_blocks_c;
}

// Chosen on first use, so a caller during start-up never finds it unset.
blocks_fn sm3_blocks_best()
{
    static const blocks_fn best = sm3_pick();
    return best;
}

} // namespace

void pl_sm3_init(pl_sm3_ctx *ctx)
{
    // Zeroing sets the count to 0 and gives the buffer bytes fixed values, which pl_sm3_get_ctx
    // writes out; the state must be set after it. ctx must not be null.
    std::memset(ctx, 0, sizeof *ctx);
    std::memcpy(ctx->state, IV_SM3, sizeof IV_SM3);
}

void pl_sm3_update(pl_sm3_ctx *ctx, const void *data, size_t len)
{
    if (len == 0)
        return;
    // The low word is enough, as 2^32 is a multiple of 64. It is read before the count moves.
    const size_t pos = ctx->count_lo % 64;
    // Joining the halves lets the carry through: 0xfffffff0 plus 32 leaves 0x10 in count_lo and
    // adds one to count_hi.
    uint64_t count = (uint64_t(ctx->count_hi) << 32 | ctx->count_lo) + len;
    ctx->count_lo = uint32_t(count);
    ctx->count_hi = uint32_t(count >> 32);
    hash_feed(ctx->buffer, pos, data, len,
              [ctx](const uint8_t *b, size_t n) { sm3_blocks_best()(ctx->state, b, n); });
}

void pl_sm3_final(pl_sm3_ctx *ctx, uint8_t digest[32])
{
    // Must be computed before the padding, which goes through pl_sm3_update and advances the
    // count. The product is kept modulo 2^64, the size of SM3's length field.
    const uint64_t bits = (uint64_t(ctx->count_hi) << 32 | ctx->count_lo) * 8;
    hash_feed_pad<64, 8>(ctx->count_lo % 64, 0, bits,
                         [ctx](const uint8_t *p, size_t n) { pl_sm3_update(ctx, p, n); });
    if (digest)
        hash_store_be(ctx->state, digest);
}

int pl_sm3_get_ctx(const pl_sm3_ctx *ctx, char *text, size_t size)
{
    uint64_t v[SM3_FIELDS];
    // The count comes first here, unlike in the SHA-512 text; pl_sm3_set_ctx reads the same
    // positions.
    v[0] = ctx->count_lo;
    v[1] = ctx->count_hi;
    for (int i = 0; i < 8; i++)
        v[2 + i] = ctx->state[i];
    for (int i = 0; i < 64; i++)
        v[10 + i] = ctx->buffer[i];
    hash_ctx_fields_put(text, size, v, SM3_BITS.v, SM3_FIELDS);
    return 0;
}

// ctx is written only once the text has parsed, so a refused text leaves it unchanged. No byte
// count needs refusing, since count_lo % 64 always lies within the buffer.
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

// With len 0 the update returns at once, so data may be null, and the digest comes from the
// padding alone.
void pl_sm3(const void *data, size_t len, uint8_t digest[32])
{
    pl_sm3_ctx ctx;
    pl_sm3_init(&ctx);
    pl_sm3_update(&ctx, data, len);
    pl_sm3_final(&ctx, digest);
}
