/*
 * Computes MD5 over memory, streamed chunks or a file, and can save an unfinished computation as
 * text and load it again. Input goes through pl_md5_update to the shared block helper, which is
 * given md5_blocks to fold 64-byte blocks into the state words. pl_md5_final pads, writes the
 * digest and zeroes the context, so pl_md5_init must come before the first update and again before
 * any reuse. The context holds all there is to a running hash, so the save and load pair moves its
 * fields and nothing else.
 */
#include "libpal/hash/pl_md5.h"

#include <cstring>

#include "libpal/hash/hash_ctx_text.h"

namespace {

// c must be 1 to 31, since a count of 0 would shift right by 32, which is undefined. The steps
// below use 4 to 23.
inline uint32_t rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

// Built from single bytes, so host byte order and alignment do not matter: 01 02 03 04 gives
// 0x04030201.
inline uint32_t le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Takes y's bit where x has a 1 and z's bit where x has a 0. MD5_G makes the same choice with z as
// the selector.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// Expands to two statements with no wrapper, so it cannot be the body of an if or loop without
// braces.
#define MD5_STEP(f, a, b, c, d, x, t, s) \
    (a) += f((b), (c), (d)) + (x) + (t); \
    (a) = rotl((a), (s)) + (b)

void md5_transform(uint32_t st[4], const uint8_t blk[64])
{
    uint32_t x[16];
    for (int i = 0; i < 16; i++)
        x[i] = le32(blk + 4 * i);
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3];

    // The values stay put and the argument names turn by one place per step, coming back to a, b,
    // c, d after four. This round takes the words in order.
    MD5_STEP(MD5_F, a, b, c, d, x[0], 0xd76aa478, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[2], 0x242070db, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22);
    MD5_STEP(MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[5], 0x4787c62a, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[6], 0xa8304613, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[7], 0xfd469501, 22);
    MD5_STEP(MD5_F, a, b, c, d, x[8], 0x698098d8, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[11], 0x895cd7be, 22);
    MD5_STEP(MD5_F, a, b, c, d, x[12], 0x6b901122, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[13], 0xfd987193, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[14], 0xa679438e, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[15], 0x49b40821, 22);

    // Word index starts at 1 and moves on by 5 modulo 16: 1, 6, 11, 0.
    MD5_STEP(MD5_G, a, b, c, d, x[1], 0xf61e2562, 5);
    MD5_STEP(MD5_G, d, a, b, c, x[6], 0xc040b340, 9);
    MD5_STEP(MD5_G, c, d, a, b, x[11], 0x265e5a51, 14);
    MD5_STEP(MD5_G, b, c, d, a, x[0], 0xe9b6c7aa, 20);
    MD5_STEP(MD5_G, a, b, c, d, x[5], 0xd62f105d, 5);
    MD5_STEP(MD5_G, d, a, b, c, x[10], 0x02441453, 9);
    MD5_STEP(MD5_G, c, d, a, b, x[15], 0xd8a1e681, 14);
    MD5_STEP(MD5_G, b, c, d, a, x[4], 0xe7d3fbc8, 20);
    MD5_STEP(MD5_G, a, b, c, d, x[9], 0x21e1cde6, 5);
    MD5_STEP(MD5_G, d, a, b, c, x[14], 0xc33707d6, 9);
    MD5_STEP(MD5_G, c, d, a, b, x[3], 0xf4d50d87, 14);
    MD5_STEP(MD5_G, b, c, d, a, x[8], 0x455a14ed, 20);
    MD5_STEP(MD5_G, a, b, c, d, x[13], 0xa9e3e905, 5);
    MD5_STEP(MD5_G, d, a, b, c, x[2], 0xfcefa3f8, 9);
    MD5_STEP(MD5_G, c, d, a, b, x[7], 0x676f02d9, 14);
    MD5_STEP(MD5_G, b, c, d, a, x[12], 0x8d2a4c8a, 20);

    // Starts at 5 and moves on by 3: 5, 8, 11, 14, 1.
    MD5_STEP(MD5_H, a, b, c, d, x[5], 0xfffa3942, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[8], 0x8771f681, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[14], 0xfde5380c, 23);
    MD5_STEP(MD5_H, a, b, c, d, x[1], 0xa4beea44, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23);
    MD5_STEP(MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[6], 0x04881d05, 23);
    MD5_STEP(MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23);

    // Starts at 0 and moves on by 7: 0, 7, 14, 5.
    MD5_STEP(MD5_I, a, b, c, d, x[0], 0xf4292244, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[7], 0x432aff97, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[14], 0xab9423a7, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[5], 0xfc93a039, 21);
    MD5_STEP(MD5_I, a, b, c, d, x[12], 0x655b59c3, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[10], 0xffeff47d, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[1], 0x85845dd1, 21);
    MD5_STEP(MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[6], 0xa3014314, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21);
    MD5_STEP(MD5_I, a, b, c, d, x[4], 0xf7537e82, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[11], 0xbd3af235, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[9], 0xeb86d391, 21);

    // The block's result is added to the state it started from, which is why the steps ran on
    // copies.
    st[0] += a;
    st[1] += b;
    st[2] += c;
    st[3] += d;
}

// n counts 64-byte blocks, not bytes.
void md5_blocks(uint32_t *st, const uint8_t *p, size_t n)
{
    for (; n; n--, p += 64)
        md5_transform(st, p);
}

} // namespace

void pl_md5_init(pl_md5_ctx *ctx)
{
    std::memset(ctx, 0, sizeof *ctx);
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
}

// Whole blocks pass through the buffer, so what a saved state shows of
// consumed bytes is the same however the input was cut.
void pl_md5_update(pl_md5_ctx *ctx, const void *data, size_t len)
{
    hash_block_update(ctx->bits, ctx->buffer, ctx->state, md5_blocks, true, data, len);
}

void pl_md5_final(pl_md5_ctx *ctx, uint8_t digest[16])
{
    hash_block_pad(ctx->bits, ctx->buffer, ctx->state, md5_blocks, true, false);
    // Low byte first: a state word of 0x67452301 comes out as 01 23 45 67.
    for (int i = 0; i < 4; i++)
        for (int k = 0; k < 4; k++)
            digest[4 * i + k] = uint8_t(ctx->state[i] >> (8 * k));
    std::memset(ctx, 0, sizeof *ctx);
}

// Only reads the context, so hashing can carry on after a checkpoint. The word order must match
// the one pl_md5_set_ctx unpacks.
int pl_md5_get_ctx(const pl_md5_ctx *ctx, char *text, size_t size)
{
    uint32_t words[6] = {ctx->state[0], ctx->state[1], ctx->state[2], ctx->state[3],
                         ctx->bits[0], ctx->bits[1]};
    return hash_ctx_text_put(text, size, words, 6, ctx->buffer, 64);
}

int pl_md5_set_ctx(pl_md5_ctx *ctx, const char *text)
{
    // Parsed into locals first, so rejected text leaves the context as it was. On success each
    // field is overwritten, and no pl_md5_init is needed beforehand.
    uint32_t words[6];
    uint8_t buf[64];
    if (hash_ctx_text_get(text, words, 6, buf, 64) != 0)
        return -1;
    std::memcpy(ctx->state, words, sizeof ctx->state);
    ctx->bits[0] = words[4];
    ctx->bits[1] = words[5];
    std::memcpy(ctx->buffer, buf, 64);
    return 0;
}

void pl_md5(const void *data, size_t len, uint8_t digest[16])
{
    pl_md5_ctx ctx;
    pl_md5_init(&ctx);
    pl_md5_update(&ctx, data, len);
    pl_md5_final(&ctx, digest);
}

// NULL and "" both give an empty string, not the MD5 of an empty message.
char *pl_md5_str(const char *text, char out[33])
{
    out[0] = 0;
    if (!text || !*text)
        return out;
    uint8_t d[16];
    pl_md5(text, std::strlen(text), d);
    hash_digest_hex(d, 16, out, 33);
    return out;
}

int pl_md5_file(const char *path, uint8_t digest[16])
{
    pl_md5_ctx ctx;
    pl_md5_init(&ctx);
    int r = hash_file_feed(path, [&](const void *p, size_t n) { pl_md5_update(&ctx, p, n); });
    if (r != 0)
        return -1;
    // Reached only when the feed reported success, so a failed read leaves digest untouched.
    pl_md5_final(&ctx, digest);
    return 0;
}

int pl_md5_file_str(const char *path, char out[33])
{
    // Emptied first, so a failure leaves a valid empty string.
    out[0] = 0;
    uint8_t d[16];
    if (pl_md5_file(path, d) != 0)
        return -1;
    hash_digest_hex(d, 16, out, 33);
    return 0;
}
