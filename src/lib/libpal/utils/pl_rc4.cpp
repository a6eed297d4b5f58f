/*
 * Builds a key-dependent permutation of 256 bytes, then XORs data with the bytes drawn from it;
 * the same two calls decrypt.
 */
#include "libpal/utils/pl_rc4.h"

#include <utility>

#include "libpal/os/os_panic.h"

void pl_rc4_init(pl_rc4 *ctx, const void *key, size_t key_len)
{
    PL_CHK_ASSERT_V(ctx != NULL);
    ctx->i = ctx->j = 0;
    for (int n = 0; n < 256; n++)
        ctx->S[n] = static_cast<uint8_t>(n);
    PL_CHK_ASSERT_V(key != NULL && key_len > 0);
    const uint8_t *k = static_cast<const uint8_t *>(key);
    uint8_t j = 0;
    // Key bytes repeat to fill 256 steps: with a 5-byte key, step 7 uses k[2].
    for (size_t n = 0; n < 256; n++) {
        j = static_cast<uint8_t>(j + ctx->S[n] + k[n % key_len]);
        std::swap(ctx->S[n], ctx->S[j]);
    }
}

void pl_rc4_crypt(pl_rc4 *ctx, const void *in, void *out, size_t len)
{
    PL_CHK_ASSERT_V(ctx != NULL);
    PL_CHK_ASSERT_V(len == 0 || (in != NULL && out != NULL));
    const uint8_t *src = static_cast<const uint8_t *>(in);
    uint8_t *dst = static_cast<uint8_t *>(out);
    uint8_t *S = ctx->S;
    // Every message starts the output stage afresh; callers key once per message.
    uint8_t i = 0, j = 0;
    for (size_t n = 0; n < len; n++) {
        i = static_cast<uint8_t>(i + 1);
        j = static_cast<uint8_t>(j + S[i]);
        // Changes ctx->S for good, so decrypting needs a fresh pl_rc4_init with the same key.
        std::swap(S[i], S[j]);
        dst[n] = src[n] ^ S[static_cast<uint8_t>(S[i] + S[j])];
    }
}
