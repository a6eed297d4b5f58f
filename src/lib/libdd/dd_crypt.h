#pragma once
// Encryption of the data a copy reads, with the AES-256-XTS sector cipher
// set up from the environment: VZ_CRYPT_NAME ("aes"), VZ_CRYPT_KEY (its
// first 32 bytes, zero-padded), VZ_CRYPT_ENC (1 encipher, the default; 0
// decipher). The 512-byte data units are numbered from the input's offset
// of each block read, so a copy with the same key and the same input
// offsets undoes another. The key never leaves the key buffers, which are
// wiped once the cipher holds it.
#include "libdd/dd.h"

#define DD_CRYPT_NAME_ENV "VZ_CRYPT_NAME"
#define DD_CRYPT_KEY_ENV "VZ_CRYPT_KEY"
#define DD_CRYPT_ENC_ENV "VZ_CRYPT_ENC"
#define DD_CRYPT_KEY_MAX 4096

// 0 (also with no cipher asked for), or 1: refused with its reason on the
// standard error stream (no key, an empty or too long key, an unknown
// cipher, a key that cannot be set).
int dd_crypt_init(dd_ctx *ctx);
// Enciphers or deciphers len bytes of buf in place, buf being the input's
// bytes from off; 0, or a result of the job on failure.
int dd_crypt_data(dd_ctx *ctx, int64_t off, void *buf, uint32_t len);
void dd_crypt_exit(dd_ctx *ctx);
