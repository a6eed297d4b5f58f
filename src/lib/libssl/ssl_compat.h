#pragma once
// The few mbed TLS calls whose form differs between the 2.28 line (what
// Debian ships) and 3.x, behind one form each, so the rest of the TLS
// module reads the same on either.
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <mbedtls/ssl.h>
#include <mbedtls/version.h>
#include <mbedtls/oid.h>
#include <mbedtls/ssl_ciphersuites.h>
#include <mbedtls/x509_crt.h>

#if MBEDTLS_VERSION_MAJOR >= 3
#define VZ_MBEDTLS_FIELD(f) MBEDTLS_PRIVATE(f)
#else
#define VZ_MBEDTLS_FIELD(f) f
#endif

// 3.x takes a generator for the key's blinding; 2.28 has none to take.
static inline int vz_pk_parse_keyfile(mbedtls_pk_context *pk, const char *path, const char *pwd,
                                      int (*f_rng)(void *, unsigned char *, size_t), void *p_rng)
{
#if MBEDTLS_VERSION_MAJOR >= 3
    return mbedtls_pk_parse_keyfile(pk, path, pwd, f_rng, p_rng);
#else
    (void)f_rng;
    (void)p_rng;
    return mbedtls_pk_parse_keyfile(pk, path, pwd);
#endif
}

// TLS 1.2 at least: 3.x has nothing older, 2.28 would still offer 1.0.
static inline void vz_ssl_conf_min_tls12(mbedtls_ssl_config *conf)
{
#if MBEDTLS_VERSION_MAJOR >= 3
    mbedtls_ssl_conf_min_tls_version(conf, MBEDTLS_SSL_VERSION_TLS1_2);
#else
    mbedtls_ssl_conf_min_version(conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
#endif
}

// The raw subjectAltName entries of a parsed certificate: 2.28 keeps every
// entry here with its context tag (0x87 for an IP address) but compares
// only the DNS ones with the expected name.
static inline const mbedtls_x509_sequence *vz_crt_san_list(const mbedtls_x509_crt *crt)
{
    return &crt->VZ_MBEDTLS_FIELD(subject_alt_names);
}

static inline int vz_crt_has_san(const mbedtls_x509_crt *crt)
{
#if MBEDTLS_VERSION_MAJOR >= 3
    return mbedtls_x509_crt_has_ext_type(crt, MBEDTLS_X509_EXT_SUBJECT_ALT_NAME);
#else
    return (crt->ext_types & MBEDTLS_X509_EXT_SUBJECT_ALT_NAME) != 0;
#endif
}

// Cipher of a suite: 2.28 exposes the record, 3.x has getters.
static inline int vz_suite_is_rc4(int id)
{
    const mbedtls_ssl_ciphersuite_t *cs = mbedtls_ssl_ciphersuite_from_id(id);
    if (cs == nullptr)
        return 0;
#if MBEDTLS_VERSION_MAJOR >= 3
    (void)cs;
    return 0; // 3.x has no RC4
#else
    return cs->cipher == MBEDTLS_CIPHER_ARC4_128;
#endif
}

// ECDHE (ECDSA or RSA) with AES-GCM: forward secrecy with the suite that
// AES-NI and PCLMULQDQ speed up in the library.
static inline int vz_suite_is_ecdhe_aes_gcm(int id)
{
    const mbedtls_ssl_ciphersuite_t *cs = mbedtls_ssl_ciphersuite_from_id(id);
    if (cs == nullptr)
        return 0;
    const int kx = cs->VZ_MBEDTLS_FIELD(key_exchange);
    const int c = cs->VZ_MBEDTLS_FIELD(cipher);
    return (kx == MBEDTLS_KEY_EXCHANGE_ECDHE_ECDSA || kx == MBEDTLS_KEY_EXCHANGE_ECDHE_RSA) &&
           (c == MBEDTLS_CIPHER_AES_128_GCM || c == MBEDTLS_CIPHER_AES_256_GCM);
}
