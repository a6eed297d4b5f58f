#pragma once
// Operations beside the TLS layer: a log dump of the library's cipher
// suites, and RSA with PKCS #1 v1.5 padding (block type 2 for encryption,
// type 1 without a DigestInfo for the private-key form). Their randomness
// comes from a CTR-DRBG seeded from the entropy collector.
#include <stddef.h>
#include <stdint.h>

#include <mbedtls/rsa.h>

int mbedtls_ssl_ciphersuite_dump(void);

// A generator callback over the process-wide CTR-DRBG (the context is not
// used): 0, or the generator's error.
int rsa_default_rng(void *ctx, unsigned char *out, size_t len);

// (key, output, output room in / length out, input, input length): 0, -1
// for a size or padding fault, or the RSA operation's error.
int rsa_public_encrypt_pkcs1(mbedtls_rsa_context *rsa, uint8_t *out, size_t *olen, const uint8_t *in,
                             size_t ilen);
int rsa_private_encrypt_pkcs1(mbedtls_rsa_context *rsa, uint8_t *out, size_t *olen, const uint8_t *in,
                              size_t ilen);
int rsa_public_decrypt_pkcs1(mbedtls_rsa_context *rsa, uint8_t *out, size_t *olen, const uint8_t *in,
                             size_t ilen);
int rsa_private_decrypt_pkcs1(mbedtls_rsa_context *rsa, uint8_t *out, size_t *olen, const uint8_t *in,
                              size_t ilen);
