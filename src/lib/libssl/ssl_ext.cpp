/*
 * Wraps raw RSA operations in PKCS #1 v1.5 padding and supplies the random bytes they need. The
 * public encrypt and decrypt calls only choose the key half: rsa_encrypt pads a block and then
 * runs the key over it, while rsa_decrypt runs the key first and then strips the padding. Padding
 * bytes and the blinding of private-key operations draw on one generator, seeded on first use. A
 * separate routine logs the names of the library's cipher suites.
 */
#include "libssl/ssl_ext.h"

#include <string.h>

#include <mutex>
#include <vector>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_ciphersuites.h>

#include "liblog/log2.h"

#define TAG "sslcli"
#define PKCS1_MIN_PAD 8
// Two leading bytes, the separator and PKCS1_MIN_PAD: a 256-byte modulus takes at most 245 bytes
// of input.
#define PKCS1_OVERHEAD 11

int mbedtls_ssl_ciphersuite_dump(void)
{
    for (const int *s = mbedtls_ssl_list_ciphersuites(); *s != 0; s++)
        log_dbg("tag", "[%s]", mbedtls_ssl_get_ciphersuite_name(*s));
    return 0;
}

// ---- the generator ----

static std::once_flag g_rng_once;
static mbedtls_entropy_context g_rng_entropy;
static mbedtls_ctr_drbg_context g_rng;
static int g_rng_ok;

// Runs once, under g_rng_once. A failed seeding is remembered in g_rng_ok and not retried, so
// later requests fail too.
static void rsa_rng_seed(void)
{
    mbedtls_entropy_init(&g_rng_entropy);
    mbedtls_ctr_drbg_init(&g_rng);
    static const char pers[] = "vz_rsa";
    g_rng_ok = mbedtls_ctr_drbg_seed(&g_rng, mbedtls_entropy_func, &g_rng_entropy, (const unsigned char *)pers,
                                     sizeof(pers) - 1) == 0;
    if (!g_rng_ok)
        log_err(TAG, "mbedtls_ctr_drbg_seed failed");
}

int rsa_default_rng(void *ctx, unsigned char *out, size_t len)
{
    (void)ctx;
    std::call_once(g_rng_once, rsa_rng_seed);
    if (!g_rng_ok)
        return MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED;
    // The generator hands out at most this much per call.
    while (len > 0) {
        size_t n = len < MBEDTLS_CTR_DRBG_MAX_REQUEST ? len : MBEDTLS_CTR_DRBG_MAX_REQUEST;
        int r = mbedtls_ctr_drbg_random(&g_rng, out, n);
        if (r != 0)
            return r;
        out += n;
        len -= n;
    }
    return 0;
}

// ---- padding ----

struct wiped_block {
    std::vector<uint8_t> b;
    explicit wiped_block(size_t n) : b(n, 0) {}
    // These blocks hold plaintext, so they are wiped on early returns as well; a plain memset here
    // could be optimised away.
    ~wiped_block() { mbedtls_platform_zeroize(b.data(), b.size()); }
};

// 00 02, non-zero random bytes, 00, input.
static int pkcs1_pad_type2(uint8_t *blk, size_t k, const uint8_t *in, size_t ilen)
{
    // rsa_encrypt has checked ilen <= k - 11, so this cannot wrap and is at least 8.
    size_t pad = k - 3 - ilen;
    blk[0] = 0;
    blk[1] = 2;
    uint8_t *p = blk + 2;
    if (rsa_default_rng(nullptr, p, pad) != 0)
        return -1;
    // A zero in the padding would be taken for the separator when unpadding, so each one is drawn
    // again.
    for (size_t i = 0; i < pad; i++) {
        while (p[i] == 0) {
            if (rsa_default_rng(nullptr, p + i, 1) != 0)
                return -1;
        }
    }
    blk[2 + pad] = 0;
    if (ilen > 0)
        memcpy(blk + 3 + pad, in, ilen);
    return 0;
}

// 00 01, FF bytes, 00, input. Nothing here is random, so the same input gives the same block.
static void pkcs1_pad_type1(uint8_t *blk, size_t k, const uint8_t *in, size_t ilen)
{
    size_t pad = k - 3 - ilen;
    blk[0] = 0;
    blk[1] = 1;
    memset(blk + 2, 0xff, pad);
    blk[2 + pad] = 0;
    if (ilen > 0)
        memcpy(blk + 3 + pad, in, ilen);
}

// Offset of the data after the separator, or 0 for a bad block. The scan
// takes the same steps whatever the block holds: a decrypting side must
// not tell by its timing where the padding went wrong.
static size_t pkcs1_unpad(const uint8_t *blk, size_t k, uint8_t type)
{
    unsigned bad = blk[0] | (unsigned)(blk[1] ^ type);
    size_t sep = 0;
    unsigned found = 0;
    for (size_t i = 2; i < k; i++) {
        // Only 0 wraps when 1 is subtracted and so has bit 8 set: 0 gives 1, while 1 to 255 give
        // 0.
        unsigned is_zero = ((unsigned)blk[i] - 1U) >> 8 & 1U;
        unsigned first = is_zero & (found ^ 1U);
        // The mask is all ones at the first zero and 0 elsewhere, so zeros inside the data do not
        // move sep.
        sep |= i & ((size_t)0 - (size_t)first);
        found |= is_zero;
        // type 1 pads with FF only
        if (type == 1)
            bad |= (found ^ 1U) & (unsigned)(blk[i] != 0xff && blk[i] != 0);
    }
    bad |= found ^ 1U;
    // Padding starts at index 2, so a separator at 10 leaves the 8 bytes required and one at 9 is
    // refused.
    bad |= (unsigned)(sep < 2 + PKCS1_MIN_PAD);
    return bad ? 0 : sep + 1;
}

// ---- the operations ----

static int rsa_encrypt(mbedtls_rsa_context *rsa, uint8_t *out, size_t *olen, const uint8_t *in, size_t ilen,
                       int priv)
{
    if (rsa == nullptr || out == nullptr || olen == nullptr || (in == nullptr && ilen > 0))
        return -1;
    size_t k = mbedtls_rsa_get_len(rsa);
    // *olen comes in as the room in out, which must hold k bytes because the result is as long as
    // the modulus. The first test keeps k - PKCS1_OVERHEAD from wrapping.
    if (k < PKCS1_OVERHEAD || ilen > k - PKCS1_OVERHEAD || *olen < k)
        return -1;
    wiped_block blk(k);
    if (priv)
        pkcs1_pad_type1(blk.b.data(), k, in, ilen);
    else if (pkcs1_pad_type2(blk.b.data(), k, in, ilen) != 0)
        return -1;
    int r = priv ? mbedtls_rsa_private(rsa, rsa_default_rng, nullptr, blk.b.data(), out)
                 : mbedtls_rsa_public(rsa, blk.b.data(), out);
    if (r != 0)
        return r;
    *olen = k;
    return 0;
}

static int rsa_decrypt(mbedtls_rsa_context *rsa, uint8_t *out, size_t *olen, const uint8_t *in, size_t ilen,
                       int priv)
{
    if (rsa == nullptr || out == nullptr || olen == nullptr || in == nullptr)
        return -1;
    size_t k = mbedtls_rsa_get_len(rsa);
    if (k < PKCS1_OVERHEAD || ilen > k || *olen < k)
        return -1;
    // The operation reads k bytes: a shorter input is the same number.
    wiped_block src(k), blk(k);
    memcpy(src.b.data() + (k - ilen), in, ilen);
    int r = priv ? mbedtls_rsa_private(rsa, rsa_default_rng, nullptr, src.b.data(), blk.b.data())
                 : mbedtls_rsa_public(rsa, src.b.data(), blk.b.data());
    if (r != 0)
        return r;
    // Type 2 blocks are made with the public key and type 1 with the private one, so each is
    // undone by the other half. A good block starts its data at 11 or later, which frees 0 to mean
    // a fault.
    size_t start = pkcs1_unpad(blk.b.data(), k, priv ? 2 : 1);
    if (start == 0)
        return -1;
    memcpy(out, blk.b.data() + start, k - start);
    *olen = k - start;
    return 0;
}

int rsa_public_encrypt_pkcs1(mbedtls_rsa_context *rsa, uint8_t *out, size_t *olen, const uint8_t *in, size_t ilen)
{
    return rsa_encrypt(rsa, out, olen, in, ilen, 0);
}

int rsa_private_encrypt_pkcs1(mbedtls_rsa_context *rsa, uint8_t *out, size_t *olen, const uint8_t *in, size_t ilen)
{
    return rsa_encrypt(rsa, out, olen, in, ilen, 1);
}

int rsa_public_decrypt_pkcs1(mbedtls_rsa_context *rsa, uint8_t *out, size_t *olen, const uint8_t *in, size_t ilen)
{
    return rsa_decrypt(rsa, out, olen, in, ilen, 0);
}

int rsa_private_decrypt_pkcs1(mbedtls_rsa_context *rsa, uint8_t *out, size_t *olen, const uint8_t *in, size_t ilen)
{
    return rsa_decrypt(rsa, out, olen, in, ilen, 1);
}
