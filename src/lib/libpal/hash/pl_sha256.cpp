/*
 * Computes SHA-256 in one call or over a stream, with a context that can be written as text and
 * loaded back. pl_sha256_update counts the bits and lets hash_feed gather 64-byte blocks, which go
 * to a block function picked once per process: SHA instructions if present, portable code if not.
 * pl_sha256_final feeds the padding through that same update path and stores the state as the
 * digest. Unlike the MD5 and SHA-1 versions it does not zero the context, but pl_sha256_init is
 * still needed before a new message.
 */
#include "libpal/hash/pl_sha256.h"

#include <cstring>

#include "libpal/hash/hash_cpu.h"
#include "libpal/hash/hash_ctx_fields.h"
#include "libpal/hash/hash_feed.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PL_SHA256_X86 1
#endif

namespace {

// The alignment is required: the SHA-instruction path reads this table with aligned 16-byte loads,
// which may fault on a misaligned address.
alignas(64) constexpr uint32_t K256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr uint32_t IV256[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// bit count, H0..H7, buffered count, 64 buffer bytes
constexpr int SHA256_FIELDS = 74;
// Width in bits of each saved field, shared by save and load so the two agree: 1 + 9 + 64 = 74
// entries. The array sits in a struct because a lambda cannot return a bare array.
constexpr auto SHA256_BITS = [] {
    struct {
        uint8_t v[SHA256_FIELDS];
    } b{};
    b.v[0] = 64;
    for (int i = 1; i <= 9; i++)
        b.v[i] = 32;
    for (int i = 10; i < SHA256_FIELDS; i++)
        b.v[i] = 8;
    return b;
}();

// n must be 1 to 31; 0 would make the left shift 32, which is undefined.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline uint32_t be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Only d and h are written, becoming the new e and the new a. The caller turns the argument names
// by one place per round instead of moving eight values.
#define S256_ROUND(a, b, c, d, e, f, g, h, k, w)                                       \
    do {                                                                               \
        uint32_t t1 = (h) + (rotr((e), 6) ^ rotr((e), 11) ^ rotr((e), 25)) +           \
                      ((g) ^ ((e) & ((f) ^ (g)))) + (k) + (w);                         \
        uint32_t t2 = (rotr((a), 2) ^ rotr((a), 13) ^ rotr((a), 22)) +                 \
                      (((a) & (b)) | ((c) & ((a) | (b))));                             \
        (d) += t1;                                                                     \
        (h) = t1 + t2;                                                                 \
    } while (0)

#ifdef PL_SHA256_X86
__attribute__((target("sha,sse4.1,ssse3"))) void sha256_blocks_ni(uint32_t st[8], const uint8_t *p,
                                                                   size_t n)
{
    // Reverses the bytes within each word but keeps the word order, so the first word stays in the
    // lowest lane.
    const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&st[0]));
    __m128i s1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&st[4]));
    // The round instruction wants the state split as ABEF and CDGH, not as stored. The letters in
    // these notes run from the highest lane to the lowest.
    tmp = _mm_shuffle_epi32(tmp, 0xb1);        // CDAB
    s1 = _mm_shuffle_epi32(s1, 0x1b);          // EFGH
    __m128i s0 = _mm_alignr_epi8(tmp, s1, 8);  // ABEF
    s1 = _mm_blend_epi16(s1, tmp, 0xf0);       // CDGH
    for (; n; n--, p += 64) {
        const __m128i abef = s0, cdgh = s1;
        __m128i w[4];
#pragma GCC unroll 16
        for (int g = 0; g < 16; g++) {
            __m128i m;
            if (g < 4) {
                m = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * g)),
                                     mask);
            } else {
                // w is a ring of the last four vectors, and slot g & 3 holds the oldest. At g = 4
                // this makes words 16 to 19: msg1 covers words 0 to 4, the alignr picks words 9 to
                // 12, and msg2 adds the part that depends on words 14 and 15 and on the new words
                // themselves.
                m = _mm_sha256msg1_epu32(w[g & 3], w[(g + 1) & 3]);
                m = _mm_add_epi32(m, _mm_alignr_epi8(w[(g + 3) & 3], w[(g + 2) & 3], 4));
                m = _mm_sha256msg2_epu32(m, w[(g + 3) & 3]);
            }
            w[g & 3] = m;
            __m128i k = _mm_add_epi32(m, _mm_load_si128(reinterpret_cast<const __m128i *>(K256 + 4 * g)));
            // Each instruction does two rounds with the two low lanes of k. Its result is the new
            // ABEF while the old ABEF becomes the new CDGH, so writing to s1 and then to s0 puts
            // both halves back in place after four rounds.
            s1 = _mm_sha256rnds2_epu32(s1, s0, k);
            // Brings the upper two lanes down for the second pair of rounds.
            k = _mm_shuffle_epi32(k, 0x0e);
            s0 = _mm_sha256rnds2_epu32(s0, s1, k);
        }
        s0 = _mm_add_epi32(s0, abef);
        s1 = _mm_add_epi32(s1, cdgh);
    }
    // Undoes the repacking, so the state in memory has the same layout as on the portable path.
    tmp = _mm_shuffle_epi32(s0, 0x1b);    // FEBA
    s1 = _mm_shuffle_epi32(s1, 0xb1);     // DCHG
    s0 = _mm_blend_epi16(tmp, s1, 0xf0);  // DCBA
    s1 = _mm_alignr_epi8(s1, tmp, 8);     // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i *>(&st[0]), s0);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(&st[4]), s1);
}

#endif

using blocks_fn = void (*)(uint32_t *, const uint8_t *, size_t);

blocks_fn sha256_pick()
{
#ifdef PL_SHA256_X86
    if (hash_cpu_sha())
        return sha256_blocks_ni;
#endif
    return pl_sha256_blocks_c;
}

// Chosen on first use, so a caller during start-up never finds it unset.
blocks_fn sha256_blocks_best()
{
    static const blocks_fn best = sha256_pick();
    return best;
}

} // namespace

void pl_sha256_blocks_c(uint32_t st[8], const uint8_t *p, size_t n)
{
    for (; n; n--, p += 64) {
        uint32_t w[64];
        for (int i = 0; i < 16; i++)
            w[i] = be32(p + 4 * i);
        for (int i = 16; i < 64; i++) {
            uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
        // Eight rounds per pass, because the turned names come back to their starting places after
        // eight.
        for (int i = 0; i < 64; i += 8) {
            S256_ROUND(a, b, c, d, e, f, g, h, K256[i], w[i]);
            S256_ROUND(h, a, b, c, d, e, f, g, K256[i + 1], w[i + 1]);
            S256_ROUND(g, h, a, b, c, d, e, f, K256[i + 2], w[i + 2]);
            S256_ROUND(f, g, h, a, b, c, d, e, K256[i + 3], w[i + 3]);
            S256_ROUND(e, f, g, h, a, b, c, d, K256[i + 4], w[i + 4]);
            S256_ROUND(d, e, f, g, h, a, b, c, K256[i + 5], w[i + 5]);
            S256_ROUND(c, d, e, f, g, h, a, b, K256[i + 6], w[i + 6]);
            S256_ROUND(b, c, d, e, f, g, h, a, K256[i + 7], w[i + 7]);
        }
        st[0] += a;
        st[1] += b;
        st[2] += c;
        st[3] += d;
        st[4] += e;
        st[5] += f;
        st[6] += g;
        st[7] += h;
    }
}

// Does not fall back to portable code: without the SHA instructions it returns -1 and leaves st
// untouched.
int pl_sha256_blocks_hw(uint32_t st[8], const uint8_t *p, size_t n)
{
#ifdef PL_SHA256_X86
    if (hash_cpu_sha()) {
        sha256_blocks_ni(st, p, n);
        return 0;
    }
#endif
    (void)st;
    (void)p;
    (void)n;
    return -1;
}

void pl_sha256_init(pl_sha256_ctx *ctx)
{
    std::memset(ctx, 0, sizeof *ctx);
    std::memcpy(ctx->state, IV256, sizeof IV256);
}

void pl_sha256_update(pl_sha256_ctx *ctx, const void *data, size_t len)
{
    // With a length of 0, data is not looked at and may be NULL.
    if (len == 0)
        return;
    ctx->bits += uint64_t(len) * 8;
    // hash_feed's result becomes the new fill level, which the next call needs to know where to
    // continue in the buffer.
    ctx->buffered = uint32_t(hash_feed(ctx->buffer, ctx->buffered, data, len,
                                       [ctx](const uint8_t *b, size_t n) { sha256_blocks_best()(ctx->state, b, n); }));
}

void pl_sha256_final(pl_sha256_ctx *ctx, uint8_t digest[32])
{
    // The padding also moves ctx->bits and ctx->buffered on, so afterwards they no longer describe
    // the message alone.
    hash_feed_pad<64, 8>(ctx->buffered, 0, ctx->bits,
                         [ctx](const uint8_t *p, size_t n) { pl_sha256_update(ctx, p, n); });
    // A NULL digest finishes the hash without storing it; the result stays in ctx->state.
    if (digest)
        hash_store_be(ctx->state, digest);
}

int pl_sha256_get_ctx(const pl_sha256_ctx *ctx, char *text, size_t size)
{
    // The order here must match both SHA256_BITS and the unpacking in pl_sha256_set_ctx.
    uint64_t v[SHA256_FIELDS];
    v[0] = ctx->bits;
    for (int i = 0; i < 8; i++)
        v[1 + i] = ctx->state[i];
    v[9] = ctx->buffered;
    for (int i = 0; i < 64; i++)
        v[10 + i] = ctx->buffer[i];
    hash_ctx_fields_put(text, size, v, SHA256_BITS.v, SHA256_FIELDS);
    return 0;
}

// Returns -1 with the context unchanged if the text does not parse or its numbers disagree. A
// count of 800 bits is 100 bytes, one whole block and 36 over, so it is accepted only with a
// buffered count of 36.
int pl_sha256_set_ctx(pl_sha256_ctx *ctx, const char *text)
{
    uint64_t v[SHA256_FIELDS];
    if (hash_ctx_fields_get(text, v, SHA256_BITS.v, SHA256_FIELDS) != 0)
        return -1;
    // The buffer position must be the one the count implies, or the
    // padding would land elsewhere and the digest would lie.
    if (v[9] >= 64 || v[0] % 8 != 0 || (v[0] / 8) % 64 != v[9])
        return -1;
    ctx->bits = v[0];
    for (int i = 0; i < 8; i++)
        ctx->state[i] = uint32_t(v[1 + i]);
    ctx->buffered = uint32_t(v[9]);
    for (int i = 0; i < 64; i++)
        ctx->buffer[i] = uint8_t(v[10 + i]);
    return 0;
}

void pl_sha256(const void *data, size_t len, uint8_t digest[32])
{
    pl_sha256_ctx ctx;
    pl_sha256_init(&ctx);
    pl_sha256_update(&ctx, data, len);
    pl_sha256_final(&ctx, digest);
}
