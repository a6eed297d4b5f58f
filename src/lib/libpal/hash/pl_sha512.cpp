/*
 * Computes SHA-512 in one call or piece by piece, and turns a hash in progress into text and back.
 * Update advances the 128-bit bit count and passes the bytes to hash_feed with a callback that
 * compresses blocks into the state; final sends its padding down the same path and then stores the
 * state as the digest. The compression exists in one portable and two vector forms with equal
 * results, one of which is picked on first use. A context has to be initialised or restored from
 * text before it is fed.
 */
#include "libpal/hash/pl_sha512.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "libpal/hash/hash_cpu.h"
#include "libpal/hash/hash_ctx_fields.h"
#include "libpal/hash/hash_feed.h"

namespace {

constexpr uint64_t K512[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc,
    0x3956c25bf348b538, 0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118,
    0xd807aa98a3030242, 0x12835b0145706fbe, 0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2,
    0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235, 0xc19bf174cf692694,
    0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5,
    0x983e5152ee66dfab, 0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4,
    0xc6e00bf33da88fc2, 0xd5a79147930aa725, 0x06ca6351e003826f, 0x142929670a0e6e70,
    0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed, 0x53380d139d95b3df,
    0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30,
    0xd192e819d6ef5218, 0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8,
    0x19a4c116b8d2d0c8, 0x1e376c085141ab53, 0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8,
    0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373, 0x682e6ff3d6b2b8a3,
    0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b,
    0xca273eceea26619c, 0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178,
    0x06f067aa72176fba, 0x0a637dc5a2c898a6, 0x113f9804bef90dae, 0x1b710b35131c471b,
    0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc, 0x431d67c49c100d4c,
    0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817};

constexpr uint64_t IV512[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                               0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                               0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};

constexpr int SHA512_FIELDS = 138;
// Width in bits of each field of the state text, in the order pl_sha512_get_ctx fills them: 8
// state words, 2 count halves, 128 buffer bytes. The array sits in a struct because a lambda
// cannot return a bare array.
constexpr auto SHA512_BITS = [] {
    struct {
        uint8_t v[SHA512_FIELDS];
    } b{};
    for (int i = 0; i < 10; i++)
        b.v[i] = 64;
    for (int i = 10; i < SHA512_FIELDS; i++)
        b.v[i] = 8;
    return b;
}();

// n must be 1 to 63: with 0 the left shift would be by 64, which is undefined. The callers pass
// constants from 1 to 61.
inline uint64_t rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// Reads a big-endian word byte by byte, so p needs no alignment and the host's byte order does not
// matter. Bytes 01 02 03 04 05 06 07 08 give 0x0102030405060708.
inline uint64_t be64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = v << 8 | p[i];
    return v;
}

inline uint64_t sig0(uint64_t x) { return rotr(x, 1) ^ rotr(x, 8) ^ (x >> 7); }
inline uint64_t sig1(uint64_t x) { return rotr(x, 19) ^ rotr(x, 61) ^ (x >> 6); }

// Round with KW = K[i] + W[i] already added.
#define S512_RK(a, b, c, d, e, f, g, h, KW)                                                    \
    do {                                                                                       \
        uint64_t t1 = (h) + (rotr((e), 14) ^ rotr((e), 18) ^ rotr((e), 41)) +                  \
                      ((g) ^ ((e) & ((f) ^ (g)))) + (KW);                                      \
        uint64_t t2 = (rotr((a), 28) ^ rotr((a), 34) ^ rotr((a), 39)) +                        \
                      (((a) & (b)) | ((c) & ((a) | (b))));                                     \
        (d) += t1;                                                                             \
        (h) = t1 + t2;                                                                         \
    } while (0)

// Round i with message word W; the caller rotates the roles of a..h.
#define S512_R(a, b, c, d, e, f, g, h, i, W)                                                   \
    do {                                                                                       \
        uint64_t t1 = (h) + (rotr((e), 14) ^ rotr((e), 18) ^ rotr((e), 41)) +                  \
                      ((g) ^ ((e) & ((f) ^ (g)))) + K512[i] + (W);                             \
        uint64_t t2 = (rotr((a), 28) ^ rotr((a), 34) ^ rotr((a), 39)) +                        \
                      (((a) & (b)) | ((c) & ((a) | (b))));                                     \
        (d) += t1;                                                                             \
        (h) = t1 + t2;                                                                         \
    } while (0)

// Message word i >= 16 in a rolling window of 16: w[i & 15] becomes W[i].
#define S512_W(i) (w[(i) & 15] += sig1(w[((i) - 2) & 15]) + w[((i) - 7) & 15] + sig0(w[((i) - 15) & 15]))

// Runs 16 rounds starting at base. With Schedule false, w holds the block's own words and is only
// read; with true, each step first turns one window slot into the word 16 places further on, so
// the groups must run in ascending order on the same w. For base 16 and k 0 that is w[0] +=
// sig1(w[14]) + w[9] + sig0(w[1]).
template <bool Schedule>
inline __attribute__((always_inline)) void sha512_16(uint64_t *w, uint64_t &a, uint64_t &b, uint64_t &c,
                                                     uint64_t &d, uint64_t &e, uint64_t &f, uint64_t &g,
                                                     uint64_t &h, int base)
{
// S512_R uses its W argument exactly once. That matters here, because S512_W changes the window: a
// second evaluation would add the schedule terms twice.
#define S512_STEP(k, A, B, C, D, E, F, G, H)                                      \
    S512_R(A, B, C, D, E, F, G, H, base + (k), Schedule ? S512_W(base + (k)) : w[k])
    // Nothing is moved between rounds: a round leaves the new a in the variable that was h and the
    // new e in the one that was d, so the next step names h first. After 8 steps the names line up
    // again, so after 16 the references are back in their own roles for the next group.
    S512_STEP(0, a, b, c, d, e, f, g, h);
    S512_STEP(1, h, a, b, c, d, e, f, g);
    S512_STEP(2, g, h, a, b, c, d, e, f);
    S512_STEP(3, f, g, h, a, b, c, d, e);
    S512_STEP(4, e, f, g, h, a, b, c, d);
    S512_STEP(5, d, e, f, g, h, a, b, c);
    S512_STEP(6, c, d, e, f, g, h, a, b);
    S512_STEP(7, b, c, d, e, f, g, h, a);
    S512_STEP(8, a, b, c, d, e, f, g, h);
    S512_STEP(9, h, a, b, c, d, e, f, g);
    S512_STEP(10, g, h, a, b, c, d, e, f);
    S512_STEP(11, f, g, h, a, b, c, d, e);
    S512_STEP(12, e, f, g, h, a, b, c, d);
    S512_STEP(13, d, e, f, g, h, a, b, c);
    S512_STEP(14, c, d, e, f, g, h, a, b);
    S512_STEP(15, b, c, d, e, f, g, h, a);
#undef S512_STEP
}

// Folds n blocks of 128 bytes into st, each starting from the state the one before left. With n
// zero, st and p are not touched.
inline __attribute__((always_inline)) void sha512_blocks_body(uint64_t st[8], const uint8_t *p, size_t n)
{
    for (; n; n--, p += 128) {
        uint64_t w[16];
        for (int i = 0; i < 16; i++)
            w[i] = be64(p + 8 * i);
        uint64_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
        sha512_16<false>(w, a, b, c, d, e, f, g, h, 0);
        for (int base = 16; base < 80; base += 16)
            sha512_16<true>(w, a, b, c, d, e, f, g, h, base);
        // The rounds worked on copies, so st still holds the state from before the block, which is
        // added in here modulo 2^64.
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

#if defined(__x86_64__) || defined(__i386__)
// The message schedule two words at a time in vector registers, each group
// of 16 words computed while the scalar rounds of the group before run:
// the rounds are then left with one load per round.
#define S512V_ROR(x, n) _mm_or_si128(_mm_srli_epi64((x), (n)), _mm_slli_epi64((x), 64 - (n)))
#define S512V_SIG(x, r1, r2, sh, ROR) _mm_xor_si128(_mm_xor_si128(ROR(x, r1), ROR(x, r2)), _mm_srli_epi64(x, sh))
// Same amounts as sig0 and sig1, applied to two 64-bit lanes at once; if they differed, the vector
// results would no longer match the portable ones.
#define S512V_SIG0(x) S512V_SIG(x, 1, 8, 7, S512V_ROR)
#define S512V_SIG1(x) S512V_SIG(x, 19, 61, 6, S512V_ROR)
// AVX-512VL rotates a vector in one instruction.
#define S512V_SIG0_VL(x) S512V_SIG(x, 1, 8, 7, _mm_ror_epi64)
#define S512V_SIG1_VL(x) S512V_SIG(x, 19, 61, 6, _mm_ror_epi64)

// Defines one compression function for target TGT. swap reverses the bytes inside each 64-bit
// lane, and x[m] holds words 2m and 2m+1 of the window. For m = 0 in group 0 the lanes become W16
// = W0 + sig0(W1) + W9 + sig1(W14) and W17 = W1 + sig0(W2) + W10 + sig1(W15); alignr fetches the
// pairs that straddle two vectors. Two words at a time is the limit, since W18 needs W16. The
// rounds read wk, where K is already added; group 4 only runs rounds, as wk is then full.
#define S512V_BLOCKS(NAME, TGT, SIG0, SIG1) \
__attribute__((target(TGT))) void NAME(uint64_t st[8], const uint8_t *p, size_t n)                                       \
{                                                                                                                        \
    const __m128i swap = _mm_set_epi64x(0x08090a0b0c0d0e0fULL, 0x0001020304050607ULL);                                   \
    alignas(16) uint64_t wk[80];                                                                                         \
    for (; n; n--, p += 128) {                                                                                           \
        __m128i x[8];                                                                                                    \
        for (int j = 0; j < 8; j++) {                                                                                    \
            x[j] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * j)), swap);               \
            _mm_store_si128(reinterpret_cast<__m128i *>(wk + 2 * j),                                                     \
                            _mm_add_epi64(x[j], _mm_loadu_si128(reinterpret_cast<const __m128i *>(K512 + 2 * j))));      \
        }                                                                                                                \
        uint64_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];                 \
_Pragma("GCC unroll 5")                                                                                                     \
        for (int grp = 0; grp < 5; grp++) {                                                                              \
            const int base = 16 * grp;                                                                                   \
_Pragma("GCC unroll 8")                                                                                                     \
            for (int m = 0; m < 8; m++) {                                                                                \
                if (grp < 4) {                                                                                           \
                    __m128i s0 = SIG0(_mm_alignr_epi8(x[(m + 1) & 7], x[m], 8));                                         \
                    __m128i w7 = _mm_alignr_epi8(x[(m + 5) & 7], x[(m + 4) & 7], 8);                                     \
                    __m128i s1 = SIG1(x[(m + 7) & 7]);                                                                   \
                    x[m] = _mm_add_epi64(_mm_add_epi64(x[m], s0), _mm_add_epi64(w7, s1));                                \
                    const int i = base + 16 + 2 * m;                                                                     \
                    _mm_store_si128(reinterpret_cast<__m128i *>(wk + i),                                                 \
                                    _mm_add_epi64(x[m], _mm_loadu_si128(reinterpret_cast<const __m128i *>(K512 + i))));  \
                }                                                                                                        \
                const int r = base + 2 * m;                                                                              \
                /* roles rotate by two rounds a step */                                      \
                switch (m & 3) {                                                                                         \
                case 0:                                                                                                  \
                    S512_RK(a, b, c, d, e, f, g, h, wk[r]);                                                              \
                    S512_RK(h, a, b, c, d, e, f, g, wk[r + 1]);                                                          \
                    break;                                                                                               \
                case 1:                                                                                                  \
                    S512_RK(g, h, a, b, c, d, e, f, wk[r]);                                                              \
                    S512_RK(f, g, h, a, b, c, d, e, wk[r + 1]);                                                          \
                    break;                                                                                               \
                case 2:                                                                                                  \
                    S512_RK(e, f, g, h, a, b, c, d, wk[r]);                                                              \
                    S512_RK(d, e, f, g, h, a, b, c, wk[r + 1]);                                                          \
                    break;                                                                                               \
                default:                                                                                                 \
                    S512_RK(c, d, e, f, g, h, a, b, wk[r]);                                                              \
                    S512_RK(b, c, d, e, f, g, h, a, wk[r + 1]);                                                          \
                    break;                                                                                               \
                }                                                                                                        \
            }                                                                                                            \
        }                                                                                                                \
        st[0] += a;                                                                                                      \
        st[1] += b;                                                                                                      \
        st[2] += c;                                                                                                      \
        st[3] += d;                                                                                                      \
        st[4] += e;                                                                                                      \
        st[5] += f;                                                                                                      \
        st[6] += g;                                                                                                      \
        st[7] += h;                                                                                                      \
    }                                                                                                                    \
}

// Each step of a group computes two schedule words; the roles of a..h
// rotate by two rounds a step, so four steps bring them back.
S512V_BLOCKS(sha512_blocks_avx2, "avx2,bmi2", S512V_SIG0, S512V_SIG1)
S512V_BLOCKS(sha512_blocks_avx512, "avx512vl,avx2,bmi2", S512V_SIG0_VL, S512V_SIG1_VL)
#endif

using blocks_fn = void (*)(uint64_t *, const uint8_t *, size_t);

// Asks about AVX-512VL first, because a processor with it would normally pass the AVX2 test as
// well and stop there. Each vector version is returned only after its own check, since its
// instructions fault on a processor without them.
blocks_fn sha512_pick()
{
#if defined(__x86_64__) || defined(__i386__)
    if (hash_cpu_avx512vl())
        return sha512_blocks_avx512;
    if (hash_cpu_avx2_bmi2())
        return sha512_blocks_avx2;
#endif
    return pl_sha512_blocks_c;
}

// Chosen on first use, so a caller during start-up never finds it unset.
blocks_fn sha512_blocks_best()
{
    static const blocks_fn best = sha512_pick();
    return best;
}

} // namespace

void pl_sha512_blocks_c(uint64_t st[8], const uint8_t *p, size_t n) { sha512_blocks_body(st, p, n); }

int pl_sha512_blocks_hw(int which, uint64_t st[8], const uint8_t *p, size_t n)
{
#if defined(__x86_64__) || defined(__i386__)
    if (which == 2 && hash_cpu_avx512vl()) {
        sha512_blocks_avx512(st, p, n);
        return 0;
    }
    if (which == 1 && hash_cpu_avx2_bmi2()) {
        sha512_blocks_avx2(st, p, n);
        return 0;
    }
#endif
    (void)which;
    (void)st;
    (void)p;
    (void)n;
    // Reached for a which other than 1 or 2, for a version the processor cannot run, and on other
    // architectures. There is no fallback, so a 0 tells the caller that the requested version
    // itself ran.
    return -1;
}

void pl_sha512_init(pl_sha512_ctx *ctx)
{
    if (ctx == nullptr)
        return;
    // Zeroing gives a bit count of 0, hence an empty buffer, and fixed values for the unused
    // buffer bytes, which pl_sha512_get_ctx writes out too. The state has to be set after it.
    std::memset(ctx, 0, sizeof *ctx);
    std::memcpy(ctx->state, IV512, sizeof IV512);
}

// Unlike in pl_sha512_init, ctx must not be null when there is data. An empty call returns before
// data is used, so data may be null then.
void pl_sha512_update(pl_sha512_ctx *ctx, const void *data, size_t len)
{
    if (len == 0)
        return;
    // Taken before the count moves, because hash_feed needs the fill level from before this call.
    // After 200 bytes bits_lo is 1600 and pos is 200 % 128 = 72. bits_hi can be left out: 2^64
    // bits are a whole number of 1024-bit blocks.
    const size_t pos = size_t(ctx->bits_lo / 8 % 128);
    // len * 8 may pass 2^64 on no host this runs on, but the sum may wrap.
    const uint64_t add = uint64_t(len) * 8;
    // An unsigned sum that wrapped is smaller than what was added: 2^64 - 8 plus 16 gives 8, which
    // is below 16, so one is carried into bits_hi.
    ctx->bits_lo += add;
    if (ctx->bits_lo < add)
        ctx->bits_hi++;
    hash_feed(ctx->buffer, pos, data, len,
              [ctx](const uint8_t *b, size_t n) { sha512_blocks_best()(ctx->state, b, n); });
}

// With a null digest this returns before padding, so the context can still be fed.
void pl_sha512_final(pl_sha512_ctx *ctx, uint8_t digest[64])
{
    if (digest == nullptr)
        return;
    // SHA-512 padding is a 0x80 byte, zeros and the 16-byte bit length, up to a block boundary: a
    // 3-byte message takes 1 + 108 + 16 bytes to reach 128. The padding goes through
    // pl_sha512_update, which moves the bit count on as well, so the context no longer describes
    // the message afterwards.
    hash_feed_pad<128, 16>(size_t(ctx->bits_lo / 8 % 128), ctx->bits_hi, ctx->bits_lo,
                           [ctx](const uint8_t *p, size_t n) { pl_sha512_update(ctx, p, n); });
    hash_store_be(ctx->state, digest);
}

int pl_sha512_get_ctx(const pl_sha512_ctx *ctx, char *text, size_t size)
{
    uint64_t v[SHA512_FIELDS];
    for (int i = 0; i < 8; i++)
        v[i] = ctx->state[i];
    // Low half before high half; pl_sha512_set_ctx reads the same positions, so a change of order
    // has to be made in both, and in SHA512_BITS if widths move.
    v[8] = ctx->bits_lo;
    v[9] = ctx->bits_hi;
    for (int i = 0; i < 128; i++)
        v[10 + i] = ctx->buffer[i];
    hash_ctx_fields_put(text, size, v, SHA512_BITS.v, SHA512_FIELDS);
    return 0;
}

// Everything is parsed into v and checked before ctx is written, so a refused text leaves ctx as
// it was.
int pl_sha512_set_ctx(pl_sha512_ctx *ctx, const char *text)
{
    uint64_t v[SHA512_FIELDS];
    if (hash_ctx_fields_get(text, v, SHA512_BITS.v, SHA512_FIELDS) != 0)
        return -1;
    // The buffer position is derived from bits_lo / 8: a count of 12 would be taken as 1 byte and
    // lose 4 bits. v[9] needs no such test, since it counts multiples of 2^64.
    if (v[8] % 8 != 0) // whole bytes only
        return -1;
    for (int i = 0; i < 8; i++)
        ctx->state[i] = v[i];
    // There is no separate fill level to restore or check: it follows from bits_lo and lies
    // between 0 and 127 for any value.
    ctx->bits_lo = v[8];
    ctx->bits_hi = v[9];
    for (int i = 0; i < 128; i++)
        ctx->buffer[i] = uint8_t(v[10 + i]);
    return 0;
}

// One-shot form on a local context. With len 0 the update does nothing and the digest comes from
// the padding alone.
void pl_sha512(const void *data, size_t len, uint8_t digest[64])
{
    pl_sha512_ctx ctx;
    pl_sha512_init(&ctx);
    pl_sha512_update(&ctx, data, len);
    pl_sha512_final(&ctx, digest);
}
