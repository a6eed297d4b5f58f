#pragma once
// TLS over a connected net_conn, by mbed TLS. The client verifies the
// server's chain against the CA certificates of $VZ_SSL_CA_FILE and the
// name the connection asked for (net_conn.host); without either no TLS
// connection is made. After the handshake the connection's read and write
// procedures are TLS ones. A server side is offered for server programs.
#include <stddef.h>
#include <sys/types.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include "libnet/libnet.h"

#define SSL_FORCE_CIPHER_NAME "aes_256_ecb"
#define SSL_FORCE_CIPHERSUITE 0x35 // TLS-RSA-WITH-AES-256-CBC-SHA
#define SSL_ERR_TEXT_SIZE 512
#define SSL_MAX_SUITES 256

typedef struct ssl_cli_conf {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_x509_crt ca;
    // Two configurations over one generator and CA chain, so a connect
    // never rewrites what another handshake may be reading.
    mbedtls_ssl_config conf;        // the default suites
    mbedtls_ssl_config conf_forced; // the default suites, then the forced one
    int suites[SSL_MAX_SUITES];
    int suites_forced[SSL_MAX_SUITES];
} ssl_cli_conf;

typedef struct ssl_srv_conf {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_ssl_config conf;
    mbedtls_x509_crt chain;
    mbedtls_pk_context key;
    int suites[SSL_MAX_SUITES];
} ssl_srv_conf;

typedef struct ssl_conn {
    mbedtls_ssl_context ssl;
    net_conn *nc;
} ssl_conn;

int libssl_init(void);
int libssl_exit(void);
ssl_cli_conf *ssl_cli_conf_new(void);
int ssl_cli_conf_free(ssl_cli_conf *cc);

// The TLS state, or null; *err (when given) gets -52 when the server
// closed the stream during the handshake, else -1. The reason is in
// nc->errp. conf null: the process-wide configuration.
ssl_conn *ssl_cli_connect2(ssl_cli_conf *conf, net_conn *nc, const char *cipher, int *err);
ssl_conn *ssl_cli_connect(ssl_cli_conf *conf, net_conn *nc, const char *cipher);
int ssl_cli_close(ssl_conn *sc);
int ssl_context_free(ssl_conn *sc);
ssl_conn *ssl_context_malloc(const mbedtls_ssl_config *conf, net_conn *nc);

// The connection's procedures after the handshake: exactly len bytes,
// fewer only when the peer closed; -1 with nc->errp.
ssize_t ssl_recv_proc(net_conn *nc, void *buf, size_t len);
ssize_t ssl_send_proc(net_conn *nc, const void *buf, size_t len);
// Transport callbacks: one non-blocking transfer on the socket.
int ssl_bio_recv(void *ctx, unsigned char *buf, size_t len);
int ssl_bio_send(void *ctx, const unsigned char *buf, size_t len);
void my_debug(void *ctx, int level, const char *file, int line, const char *text);

ssl_srv_conf *ssl_srv_conf_new(const char *cert_file, const char *key_file);
int ssl_srv_conf_free(ssl_srv_conf *sc);
// Handshake on an accepted connection (bounded by nc->read_timeout).
ssl_conn *ssl_srv_new(ssl_srv_conf *sc, net_conn *nc);

// 1 where the library's AES-GCM runs on AES-NI and PCLMULQDQ and outruns
// its ChaCha20-Poly1305 (timed once per process).
int ssl_aes_gcm_fast(void);
// The suites offered (client) or preferred (server), 0-terminated, at most
// cap entries with the 0: ECDHE with AES-GCM first when aes_fast, else the
// library's order; never RC4; forced (when not 0) last.
void ssl_suites_build(int *out, size_t cap, int forced, int aes_fast);

// The suite a handshake settled on, for logs and tests.
const char *ssl_conn_suite(const ssl_conn *sc);
