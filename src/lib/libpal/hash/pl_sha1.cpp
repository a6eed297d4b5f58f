/*
 * Computes SHA-1 over one buffer or a stream of chunks, with a context that can be saved as text
 * and resumed. pl_sha1_update passes input to the shared block helper, which calls sha1_blocks;
 * that uses the processor's SHA instructions if a cached check finds them and the portable
 * transform if not. Both work on the same five state words in the same order, so a saved context
 * does not depend on the path that made it. pl_sha1_final pads, writes the digest and zeroes the
 * context, so pl_sha1_init is needed before another message.
 */
#include "libpal/hash/pl_sha1.h"

#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "libpal/hash/hash_ctx_text.h"

namespace {

inline uint32_t rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

// High byte first whatever the host order: 61 62 63 80 gives 0x61626380.
inline uint32_t be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// The schedule lives in a 16-word ring; W(i) both reads and extends it.
#define SHA1_W(i) (w[(i) & 15] = rotl(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i) & 15], 1))
// One round: z collects the sum and wv is rotated in place, while the caller shifts the argument
// names instead of moving five values. R0 serves rounds 0 to 15, whose words are already in the
// ring. Like the other round macros it is several statements long and needs braces under an if or
// loop.
#define SHA1_R0(v, wv, x, y, z, i) z += ((wv & (x ^ y)) ^ y) + w[i] + 0x5a827999 + rotl(v, 5); wv = rotl(wv, 30)
// SHA1_W overwrites the slot it computes, so it must run exactly once per round with i rising. At
// i = 16 it mixes slots 13, 8, 2 and 0 and stores into slot 0, which held word 0 and is not needed
// again.
#define SHA1_R1(v, wv, x, y, z, i) z += ((wv & (x ^ y)) ^ y) + SHA1_W(i) + 0x5a827999 + rotl(v, 5); wv = rotl(wv, 30)
#define SHA1_R2(v, wv, x, y, z, i) z += (wv ^ x ^ y) + SHA1_W(i) + 0x6ed9eba1 + rotl(v, 5); wv = rotl(wv, 30)
// The bitwise majority of wv, x and y: a bit is set when at least two of the three have it.
#define SHA1_R3(v, wv, x, y, z, i) z += (((wv | x) & y) | (wv & x)) + SHA1_W(i) + 0x8f1bbcdc + rotl(v, 5); wv = rotl(wv, 30)
#define SHA1_R4(v, wv, x, y, z, i) z += (wv ^ x ^ y) + SHA1_W(i) + 0xca62c1d6 + rotl(v, 5); wv = rotl(wv, 30)

void sha1_transform_sw(uint32_t st[5], const uint8_t blk[64])
{
    uint32_t w[16];
    for (int i = 0; i < 16; i++)
        w[i] = be32(blk + 4 * i);
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4];

    // The names turn by one place per round, so they line up with a, b, c, d, e again after every
    // five rounds.
    SHA1_R0(a, b, c, d, e, 0); SHA1_R0(e, a, b, c, d, 1); SHA1_R0(d, e, a, b, c, 2); SHA1_R0(c, d, e, a, b, 3);
    SHA1_R0(b, c, d, e, a, 4); SHA1_R0(a, b, c, d, e, 5); SHA1_R0(e, a, b, c, d, 6); SHA1_R0(d, e, a, b, c, 7);
    SHA1_R0(c, d, e, a, b, 8); SHA1_R0(b, c, d, e, a, 9); SHA1_R0(a, b, c, d, e, 10); SHA1_R0(e, a, b, c, d, 11);
    SHA1_R0(d, e, a, b, c, 12); SHA1_R0(c, d, e, a, b, 13); SHA1_R0(b, c, d, e, a, 14); SHA1_R0(a, b, c, d, e, 15);
    // Same mixing function and constant as before, but from here each word has to be derived from
    // the ring.
    SHA1_R1(e, a, b, c, d, 16); SHA1_R1(d, e, a, b, c, 17); SHA1_R1(c, d, e, a, b, 18); SHA1_R1(b, c, d, e, a, 19);
    SHA1_R2(a, b, c, d, e, 20); SHA1_R2(e, a, b, c, d, 21); SHA1_R2(d, e, a, b, c, 22); SHA1_R2(c, d, e, a, b, 23);
    SHA1_R2(b, c, d, e, a, 24); SHA1_R2(a, b, c, d, e, 25); SHA1_R2(e, a, b, c, d, 26); SHA1_R2(d, e, a, b, c, 27);
    SHA1_R2(c, d, e, a, b, 28); SHA1_R2(b, c, d, e, a, 29); SHA1_R2(a, b, c, d, e, 30); SHA1_R2(e, a, b, c, d, 31);
    SHA1_R2(d, e, a, b, c, 32); SHA1_R2(c, d, e, a, b, 33); SHA1_R2(b, c, d, e, a, 34); SHA1_R2(a, b, c, d, e, 35);
    SHA1_R2(e, a, b, c, d, 36); SHA1_R2(d, e, a, b, c, 37); SHA1_R2(c, d, e, a, b, 38); SHA1_R2(b, c, d, e, a, 39);
    SHA1_R3(a, b, c, d, e, 40); SHA1_R3(e, a, b, c, d, 41); SHA1_R3(d, e, a, b, c, 42); SHA1_R3(c, d, e, a, b, 43);
    SHA1_R3(b, c, d, e, a, 44); SHA1_R3(a, b, c, d, e, 45); SHA1_R3(e, a, b, c, d, 46); SHA1_R3(d, e, a, b, c, 47);
    SHA1_R3(c, d, e, a, b, 48); SHA1_R3(b, c, d, e, a, 49); SHA1_R3(a, b, c, d, e, 50); SHA1_R3(e, a, b, c, d, 51);
    SHA1_R3(d, e, a, b, c, 52); SHA1_R3(c, d, e, a, b, 53); SHA1_R3(b, c, d, e, a, 54); SHA1_R3(a, b, c, d, e, 55);
    SHA1_R3(e, a, b, c, d, 56); SHA1_R3(d, e, a, b, c, 57); SHA1_R3(c, d, e, a, b, 58); SHA1_R3(b, c, d, e, a, 59);
    SHA1_R4(a, b, c, d, e, 60); SHA1_R4(e, a, b, c, d, 61); SHA1_R4(d, e, a, b, c, 62); SHA1_R4(c, d, e, a, b, 63);
    SHA1_R4(b, c, d, e, a, 64); SHA1_R4(a, b, c, d, e, 65); SHA1_R4(e, a, b, c, d, 66); SHA1_R4(d, e, a, b, c, 67);
    SHA1_R4(c, d, e, a, b, 68); SHA1_R4(b, c, d, e, a, 69); SHA1_R4(a, b, c, d, e, 70); SHA1_R4(e, a, b, c, d, 71);
    SHA1_R4(d, e, a, b, c, 72); SHA1_R4(c, d, e, a, b, 73); SHA1_R4(b, c, d, e, a, 74); SHA1_R4(a, b, c, d, e, 75);
    SHA1_R4(e, a, b, c, d, 76); SHA1_R4(d, e, a, b, c, 77); SHA1_R4(c, d, e, a, b, 78); SHA1_R4(b, c, d, e, a, 79);

    st[0] += a;
    st[1] += b;
    st[2] += c;
    st[3] += d;
    st[4] += e;
}

#if defined(__x86_64__)
// The processor's SHA instructions, when it has them: same digest, a few
// times faster over a whole disk.
__attribute__((target("sha,sse4.1")))
void sha1_blocks_ni(uint32_t st[5], const uint8_t *p, size_t nblk)
{
    // Reverses all 16 bytes, which both decodes the big-endian words and puts the first word in
    // the top lane, where the SHA-1 instructions expect it.
    const __m128i mask = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
    __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i *>(st));
    // The instructions take E from the top lane; the other lanes are zero so that adding the
    // message words leaves those unchanged.
    __m128i e0 = _mm_set_epi32(int(st[4]), 0, 0, 0);
    // Reverses the four lanes so that a sits at the top; the same shuffle undoes it after the
    // loop.
    abcd = _mm_shuffle_epi32(abcd, 0x1B);

    for (; nblk; nblk--, p += 64) {
        __m128i abcd_save = abcd, e_save = e0, e1;
        __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 0)), mask);
        __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16)), mask);
        __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 32)), mask);
        __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 48)), mask);

        // 0-3
        e0 = _mm_add_epi32(e0, m0);
        // The state before four rounds supplies the E for the next four: sha1nexte rotates its top
        // lane by 30 and adds it to the message words. The copy must therefore be taken before
        // sha1rnds4 replaces abcd.
        e1 = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
        // 4-7
        e1 = _mm_sha1nexte_epu32(e1, m1);
        e0 = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e1, 0);
        // A new schedule vector takes three steps: msg1 with the next vector, xor with the one
        // after, msg2 with the last. For m0 these use m1, m2 and m3 in turn, after which it holds
        // words 16 to 19.
        m0 = _mm_sha1msg1_epu32(m0, m1);
        // 8-11
        e0 = _mm_sha1nexte_epu32(e0, m2);
        e1 = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
        m1 = _mm_sha1msg1_epu32(m1, m2);
        m0 = _mm_xor_si128(m0, m2);
        // 12-15
        e1 = _mm_sha1nexte_epu32(e1, m3);
        e0 = abcd;
        m0 = _mm_sha1msg2_epu32(m0, m3);
        abcd = _mm_sha1rnds4_epu32(abcd, e1, 0);
        m2 = _mm_sha1msg1_epu32(m2, m3);
        m1 = _mm_xor_si128(m1, m3);

// Four rounds, with three later schedule vectors each moved on one step: mb is finished for the
// next group, md gets its xor and mc is started. ma must already be finished.
#define SHA1_NI_4(ea, eb, ma, mb, mc, md, f)          \
        ea = _mm_sha1nexte_epu32(ea, ma);             \
        eb = abcd;                                    \
        mb = _mm_sha1msg2_epu32(mb, ma);              \
        abcd = _mm_sha1rnds4_epu32(abcd, ea, f);      \
        mc = _mm_sha1msg1_epu32(mc, ma);              \
        md = _mm_xor_si128(md, ma)

        // The vector roles turn by one place per group and e0 and e1 swap. The last argument picks
        // the round function and constant, changing at rounds 20, 40 and 60.
        SHA1_NI_4(e0, e1, m0, m1, m3, m2, 0); // 16-19
        SHA1_NI_4(e1, e0, m1, m2, m0, m3, 1); // 20-23
        SHA1_NI_4(e0, e1, m2, m3, m1, m0, 1); // 24-27
        SHA1_NI_4(e1, e0, m3, m0, m2, m1, 1); // 28-31
        SHA1_NI_4(e0, e1, m0, m1, m3, m2, 1); // 32-35
        SHA1_NI_4(e1, e0, m1, m2, m0, m3, 1); // 36-39
        SHA1_NI_4(e0, e1, m2, m3, m1, m0, 2); // 40-43
        SHA1_NI_4(e1, e0, m3, m0, m2, m1, 2); // 44-47
        SHA1_NI_4(e0, e1, m0, m1, m3, m2, 2); // 48-51
        SHA1_NI_4(e1, e0, m1, m2, m0, m3, 2); // 52-55
        SHA1_NI_4(e0, e1, m2, m3, m1, m0, 2); // 56-59
        SHA1_NI_4(e1, e0, m3, m0, m2, m1, 3); // 60-63
        SHA1_NI_4(e0, e1, m0, m1, m3, m2, 3); // 64-67
#undef SHA1_NI_4
        // 68-71
        e1 = _mm_sha1nexte_epu32(e1, m1);
        e0 = abcd;
        // The last groups are written out because no words past 79 are needed, so the steps that
        // would start further vectors drop away.
        m2 = _mm_sha1msg2_epu32(m2, m1);
        abcd = _mm_sha1rnds4_epu32(abcd, e1, 3);
        m3 = _mm_xor_si128(m3, m1);
        // 72-75
        e0 = _mm_sha1nexte_epu32(e0, m2);
        e1 = abcd;
        m3 = _mm_sha1msg2_epu32(m3, m2);
        abcd = _mm_sha1rnds4_epu32(abcd, e0, 3);
        // 76-79
        e1 = _mm_sha1nexte_epu32(e1, m3);
        e0 = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e1, 3);

        // Gives the final E, rotated from the state before the last four rounds, and adds the
        // saved E to it in the same instruction.
        e0 = _mm_sha1nexte_epu32(e0, e_save);
        abcd = _mm_add_epi32(abcd, abcd_save);
    }

    abcd = _mm_shuffle_epi32(abcd, 0x1B);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(st), abcd);
    st[4] = uint32_t(_mm_extract_epi32(e0, 3));
}

// The processor is asked once and the answer kept in a static. If either CPUID leaf is unavailable
// the answer is false and the portable path is taken.
bool sha1_have_ni()
{
    static const bool have = [] {
        unsigned a, b, c, d;
        if (!__get_cpuid_count(7, 0, &a, &b, &c, &d))
            return false;
        // Saved now because the next query overwrites b.
        bool sha = b & (1u << 29);
        if (!__get_cpuid(1, &a, &b, &c, &d))
            return false;
        return sha && (c & (1u << 19)) && (c & (1u << 9)); // SSE4.1, SSSE3
    }();
    return have;
}
#endif

void sha1_blocks(uint32_t *st, const uint8_t *p, size_t nblk)
{
#if defined(__x86_64__)
    if (sha1_have_ni()) {
        sha1_blocks_ni(st, p, nblk);
        return;
    }
#endif
    // Through a local copy: the caller's buffer keeps the bytes as fed.
    uint8_t blk[64];
    for (; nblk; nblk--, p += 64) {
        std::memcpy(blk, p, 64);
        sha1_transform_sw(st, blk);
    }
}

} // namespace

// Exposed for tests that pin the portable transform against the fast one.
void pl_sha1_transform_portable(uint32_t st[5], const uint8_t blk[64]) { sha1_transform_sw(st, blk); }
// n counts 64-byte blocks, and st is updated in place without being initialised here.
void pl_sha1_transform_best(uint32_t st[5], const uint8_t *blks, size_t n) { sha1_blocks(st, blks, n); }

void pl_sha1_init(pl_sha1_ctx *ctx)
{
    std::memset(ctx, 0, sizeof *ctx);
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->state[4] = 0xc3d2e1f0;
}

void pl_sha1_update(pl_sha1_ctx *ctx, const void *data, size_t len)
{
    hash_block_update(ctx->count, ctx->buffer, ctx->state, sha1_blocks, false, data, len);
}

void pl_sha1_final(pl_sha1_ctx *ctx, uint8_t digest[20])
{
    hash_block_pad(ctx->count, ctx->buffer, ctx->state, sha1_blocks, false, true);
    // High byte first, the reverse of MD5: 0x67452301 comes out as 67 45 23 01.
    for (int i = 0; i < 5; i++)
        for (int k = 0; k < 4; k++)
            digest[4 * i + k] = uint8_t(ctx->state[i] >> (24 - 8 * k));
    std::memset(ctx, 0, sizeof *ctx);
}

int pl_sha1_get_ctx(const pl_sha1_ctx *ctx, char *text, size_t size)
{
    // Five state words, then the bit count with its low word first; pl_sha1_set_ctx relies on this
    // order.
    uint32_t words[7] = {ctx->state[0], ctx->state[1], ctx->state[2], ctx->state[3],
                         ctx->state[4], ctx->count[0], ctx->count[1]};
    return hash_ctx_text_put(text, size, words, 7, ctx->buffer, 64);
}

int pl_sha1_set_ctx(pl_sha1_ctx *ctx, const char *text)
{
    // Locals take the parsed values, so the context changes only once the whole text has been
    // accepted.
    uint32_t words[7];
    uint8_t buf[64];
    if (hash_ctx_text_get(text, words, 7, buf, 64) != 0)
        return -1;
    std::memcpy(ctx->state, words, sizeof ctx->state);
    ctx->count[0] = words[5];
    ctx->count[1] = words[6];
    std::memcpy(ctx->buffer, buf, 64);
    return 0;
}

void pl_sha1(const void *data, size_t len, uint8_t digest[20])
{
    pl_sha1_ctx ctx;
    pl_sha1_init(&ctx);
    pl_sha1_update(&ctx, data, len);
    pl_sha1_final(&ctx, digest);
}
