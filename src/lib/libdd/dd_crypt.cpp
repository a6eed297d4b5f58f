// Encryption of the data read.
#include "libdd/dd_crypt.h"

#include <stdio.h>
#include <string.h>

#include "libcrypt/crypt_bs2.h"
#include "libdd/dd_show.h"
#include "liblog/log2.h"
#include "libpal/os/os_color.h"
#include "libpal/os/os_env.h"
#include "libpal/string/str_num.h"

namespace {

// The key's text, wiped whatever way the set-up ends.
struct dd_key_buf {
    char text[DD_CRYPT_KEY_MAX];
    dd_key_buf() { memset(text, 0, sizeof text); }
    ~dd_key_buf() { explicit_bzero(text, sizeof text); }
};

int dd_crypt_refuse(const char *why)
{
    os_color_fprintf(stderr, 8, "error: %s\n", why);
    return 1;
}

}  // namespace

int dd_crypt_init(dd_ctx *ctx)
{
    ctx->cipher_encrypt = 1;
    const char *name = os_getenv(DD_CRYPT_NAME_ENV);
    const char *key = os_getenv(DD_CRYPT_KEY_ENV);
    if (name == NULL) {
        // A key without a cipher name would copy in the clear what the user
        // meant to encipher.
        if (key != NULL)
            return dd_crypt_refuse(DD_CRYPT_KEY_ENV " is set but " DD_CRYPT_NAME_ENV " is not: nothing is copied");
        return 0;
    }
    char nm[256];
    if (strnlen(name, sizeof nm) >= sizeof nm || name[0] == '\0')
        return dd_crypt_refuse(DD_CRYPT_NAME_ENV " is empty or too long");
    memcpy(nm, name, strlen(name) + 1);
    dd_info_line(ctx, "VZ_CRYPT_NAME=%s\n", nm);
    // Never a key nobody knows (the data would be lost) nor an all-zero
    // one: without a usable key nothing is copied.
    if (key == NULL)
        return dd_crypt_refuse(DD_CRYPT_KEY_ENV " is not set: a data cipher needs its key");
    size_t kl = strnlen(key, DD_CRYPT_KEY_MAX);
    if (kl == 0)
        return dd_crypt_refuse(DD_CRYPT_KEY_ENV " is empty: a data cipher needs its key");
    if (kl >= DD_CRYPT_KEY_MAX)
        return dd_crypt_refuse(DD_CRYPT_KEY_ENV " has 4096 characters or more");
    // The key is the text's first 32 bytes; a shorter text is padded with
    // zero bytes, which makes a weaker key than the user may think.
    if (kl < 32)
        os_color_fprintf(stderr, 8,
                         "warn: " DD_CRYPT_KEY_ENV " has %zu characters: the key is their bytes padded with zero "
                         "bytes to 32\n",
                         kl);
    dd_key_buf kb;
    memcpy(kb.text, key, kl);
    const char *enc = os_getenv(DD_CRYPT_ENC_ENV);
    if (enc != NULL) {
        ctx->cipher_encrypt = str_atoi(enc);
        dd_info_line(ctx, "VZ_CRYPT_ENC=%d\n", ctx->cipher_encrypt);
    }
    ctx->cipher = cipher_bs_open(nm);
    if (ctx->cipher == NULL) {
        os_color_fprintf(stderr, 8, "error: cipher_bs_open [%s] failed\n", nm);
        return 1;
    }
    if (cipher_setkey(ctx->cipher, reinterpret_cast<const uint8_t *>(kb.text)) != 0) {
        os_color_fprintf(stderr, 8, "error: cipher_setkey failed\n");
        dd_crypt_exit(ctx);
        return 1;
    }
    return 0;
}

int dd_crypt_data(dd_ctx *ctx, int64_t off, void *buf, uint32_t len)
{
    if (ctx->cipher == NULL || len == 0)
        return 0;
    int r = ctx->cipher_encrypt ? cipher_bs_encrypt(ctx->cipher, off, buf, len)
                                : cipher_bs_decrypt(ctx->cipher, off, buf, len);
    if (r != 0) {
        // The buffer is in no known state: nothing of it may be written.
        os_color_fprintf(stderr, 8, "%s offset=%lli len=%u error: %s\n",
                         ctx->cipher_encrypt ? "encrypt" : "decrypt", (long long)off, len,
                         verr2str(r < -1 ? r : VERR_GENERAL_FAILURE));
        return DD_ERR_GENERAL;
    }
    return 0;
}

void dd_crypt_exit(dd_ctx *ctx)
{
    if (ctx->cipher == NULL)
        return;
    cipher_bs_close(ctx->cipher);
    ctx->cipher = NULL;
}
