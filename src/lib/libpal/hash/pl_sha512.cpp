#include "libpal/hash/pl_sha512.h"

#include <cstring>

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

inline uint64_t rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

inline uint64_t be64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = v << 8 | p[i];
    return v;
}

#define S512_ROUND(a, b, c, d, e, f, g, h, i)                                                   \
    do {                                                                                        \
        uint64_t t1 = (h) + (rotr((e), 14) ^ rotr((e), 18) ^ rotr((e), 41)) +                   \
                      ((g) ^ ((e) & ((f) ^ (g)))) + K512[i] + w[i];                             \
        uint64_t t2 = (rotr((a), 28) ^ rotr((a), 34) ^ rotr((a), 39)) +                         \
                      (((a) & (b)) | ((c) & ((a) | (b))));                                      \
        (d) += t1;                                                                              \
        (h) = t1 + t2;                                                                          \
    } while (0)

void sha512_blocks(uint64_t st[8], const uint8_t *p, size_t n)
{
    for (; n; n--, p += 128) {
        uint64_t w[80];
        for (int i = 0; i < 16; i++)
            w[i] = be64(p + 8 * i);
        for (int i = 16; i < 80; i++) {
            uint64_t s0 = rotr(w[i - 15], 1) ^ rotr(w[i - 15], 8) ^ (w[i - 15] >> 7);
            uint64_t s1 = rotr(w[i - 2], 19) ^ rotr(w[i - 2], 61) ^ (w[i - 2] >> 6);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint64_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
        for (int i = 0; i < 80; i += 8) {
            S512_ROUND(a, b, c, d, e, f, g, h, i);
            S512_ROUND(h, a, b, c, d, e, f, g, i + 1);
            S512_ROUND(g, h, a, b, c, d, e, f, i + 2);
            S512_ROUND(f, g, h, a, b, c, d, e, i + 3);
            S512_ROUND(e, f, g, h, a, b, c, d, i + 4);
            S512_ROUND(d, e, f, g, h, a, b, c, i + 5);
            S512_ROUND(c, d, e, f, g, h, a, b, i + 6);
            S512_ROUND(b, c, d, e, f, g, h, a, i + 7);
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

} // namespace

void pl_sha512_init(pl_sha512_ctx *ctx)
{
    if (ctx == nullptr)
        return;
    std::memset(ctx, 0, sizeof *ctx);
    std::memcpy(ctx->state, IV512, sizeof IV512);
}

void pl_sha512_update(pl_sha512_ctx *ctx, const void *data, size_t len)
{
    if (len == 0)
        return;
    const size_t pos = size_t(ctx->bits_lo / 8 % 128);
    // len * 8 may pass 2^64 on no host this runs on, but the sum may wrap.
    const uint64_t add = uint64_t(len) * 8;
    ctx->bits_lo += add;
    if (ctx->bits_lo < add)
        ctx->bits_hi++;
    hash_feed(ctx->buffer, pos, data, len,
              [ctx](const uint8_t *b, size_t n) { sha512_blocks(ctx->state, b, n); });
}

void pl_sha512_final(pl_sha512_ctx *ctx, uint8_t digest[64])
{
    if (digest == nullptr)
        return;
    const uint64_t lo = ctx->bits_lo, hi = ctx->bits_hi;
    static const uint8_t pad[128] = {0x80};
    size_t pos = size_t(lo / 8 % 128);
    pl_sha512_update(ctx, pad, pos < 112 ? 112 - pos : 240 - pos);
    uint8_t tail[16];
    for (int i = 0; i < 8; i++) {
        tail[i] = uint8_t(hi >> (56 - 8 * i));
        tail[8 + i] = uint8_t(lo >> (56 - 8 * i));
    }
    pl_sha512_update(ctx, tail, 16);
    for (int i = 0; i < 8; i++)
        for (int k = 0; k < 8; k++)
            digest[8 * i + k] = uint8_t(ctx->state[i] >> (56 - 8 * k));
}

int pl_sha512_get_ctx(const pl_sha512_ctx *ctx, char *text, size_t size)
{
    uint64_t v[SHA512_FIELDS];
    for (int i = 0; i < 8; i++)
        v[i] = ctx->state[i];
    v[8] = ctx->bits_lo;
    v[9] = ctx->bits_hi;
    for (int i = 0; i < 128; i++)
        v[10 + i] = ctx->buffer[i];
    hash_ctx_fields_put(text, size, v, SHA512_BITS.v, SHA512_FIELDS);
    return 0;
}

int pl_sha512_set_ctx(pl_sha512_ctx *ctx, const char *text)
{
    uint64_t v[SHA512_FIELDS];
    if (hash_ctx_fields_get(text, v, SHA512_BITS.v, SHA512_FIELDS) != 0)
        return -1;
    if (v[8] % 8 != 0) // whole bytes only
        return -1;
    for (int i = 0; i < 8; i++)
        ctx->state[i] = v[i];
    ctx->bits_lo = v[8];
    ctx->bits_hi = v[9];
    for (int i = 0; i < 128; i++)
        ctx->buffer[i] = uint8_t(v[10 + i]);
    return 0;
}

void pl_sha512(const void *data, size_t len, uint8_t digest[64])
{
    pl_sha512_ctx ctx;
    pl_sha512_init(&ctx);
    pl_sha512_update(&ctx, data, len);
    pl_sha512_final(&ctx, digest);
}
