/*
 * Runs TLS over net_conn sockets with mbedTLS, as client and as server. A configuration holds the
 * random generator, certificates and suite lists; connections keep pointers into it, so it must
 * outlive them. Connecting sets up an ssl_conn, loops over the handshake and, on success, installs
 * ssl_recv_proc and ssl_send_proc on the net_conn. From then on data passes through mbedTLS to
 * ssl_bio_recv and ssl_bio_send, which report a full or empty socket as a want code, and
 * ssl_wait_for does the waiting. Both layers share the net_conn's error record and its closed
 * flag.
 */
#include "libssl/polarssl.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <strings.h>

#include <limits.h>
#include <mutex>
#include <string>
#include <vector>

#include <mbedtls/aesni.h>
#include <mbedtls/chachapoly.h>
#include <mbedtls/gcm.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl_ciphersuites.h>

#include "liblog/log2.h"
#include "libnet/net_sock.h"
#include "libpal/env/os_clock.h"
#include "libpal/env/os_malloc.h"
#include "libpal/os/os_env.h"
#include "libpal/os/os_panic.h"
#include "libssl/ssl_compat.h"

#define TAG "sslcli"
#define CA_FILE_ENV "VZ_SSL_CA_FILE"
// The handshake loop ended on a wait (time-out, stop, abort): the reason
// is in the connection's record.
#define SSL_HS_WAIT_FAILED 1

// Guards both the shared client configuration and the reason text below it.
static std::mutex g_cli_lock;
static ssl_cli_conf *g_cli_conf;
// Why the last client configuration could not be made.
static char g_cli_reason[ERRP_MSG_SIZE];

static void ssl_err_text(int code, char *buf, size_t size)
{
    mbedtls_strerror(code, buf, size);
}

namespace {

// Best of a few interleaved runs of one AEAD over len bytes, in µs.
template <class Fn> uint64_t ssl_aead_best_us(Fn &&fn)
{
    uint64_t best = UINT64_MAX;
    // The fastest of three runs counts, because interruptions can only make a run longer.
    for (int i = 0; i < 3; i++) {
        uint64_t t0 = os_monotonic_us();
        fn();
        uint64_t d = os_monotonic_us() - t0;
        best = d < best ? d : best;
    }
    return best;
}

// Whether the library's AES-GCM outruns its ChaCha20-Poly1305 here. AES-NI
// and PCLMULQDQ are needed but not enough: Debian's 2.28 multiplies in GCM
// one block per call and runs AES-GCM well below ChaCha20-Poly1305 even
// with them, so the two are timed once (a few ms) on a record-sized buffer.
int ssl_aes_gcm_measure(void)
{
#if defined(MBEDTLS_AESNI_C) && defined(MBEDTLS_AESNI_HAVE_CODE) && defined(MBEDTLS_GCM_C) && \
    defined(MBEDTLS_CHACHAPOLY_C)
    // Without both instruction sets the answer is no, and no time is spent on measuring.
    if (!mbedtls_aesni_has_support(MBEDTLS_AESNI_AES) || !mbedtls_aesni_has_support(MBEDTLS_AESNI_CLMUL))
        return 0;
    // Four TLS records of the largest plaintext size, 16384 bytes.
    constexpr size_t len = 4 * 16384;
    std::vector<unsigned char> in(len, 0x5a), out(len);
    // Fixed key and nonce, repeated on every run: the output is thrown away, and only the time
    // matters.
    unsigned char key[32] = {1}, iv[12] = {2}, tag[16];
    mbedtls_gcm_context g;
    mbedtls_chachapoly_context c;
    mbedtls_gcm_init(&g);
    mbedtls_chachapoly_init(&c);
    int ok = mbedtls_gcm_setkey(&g, MBEDTLS_CIPHER_ID_AES, key, 256) == 0 && mbedtls_chachapoly_setkey(&c, key) == 0;
    uint64_t gcm = ssl_aead_best_us([&] {
        mbedtls_gcm_crypt_and_tag(&g, MBEDTLS_GCM_ENCRYPT, len, iv, sizeof iv, nullptr, 0, in.data(), out.data(),
                                  sizeof tag, tag);
    });
    uint64_t chacha = ssl_aead_best_us(
        [&] { mbedtls_chachapoly_encrypt_and_tag(&c, len, iv, nullptr, 0, in.data(), out.data(), tag); });
    mbedtls_gcm_free(&g);
    mbedtls_chachapoly_free(&c);
    // A tie or a failed key setup gives 0, which keeps the library's own order.
    return ok && gcm < chacha ? 1 : 0;
#else
    return 0;
#endif
}

}  // namespace

int ssl_aes_gcm_fast(void)
{
    // The first call measures. Initialisation of a local static is thread-safe in C++, so callers
    // arriving meanwhile wait for the result instead of measuring again.
    static const int fast = ssl_aes_gcm_measure();
    return fast;
}

// The library's suites in its own order, RC4 never among them, except that
// where its AES-GCM is the faster AEAD, ECDHE with AES-GCM comes before the
// ChaCha20-Poly1305 it puts first: a bulk transfer spends most of its time
// in the record cipher. A forced suite comes last, so it is chosen only by
// a server that takes nothing better.
void ssl_suites_build(int *out, size_t cap, int forced, int aes_fast)
{
    size_t n = 0;
    // Pass 0 collects the ECDHE AES-GCM suites and pass 1 all the others. When AES is not the
    // faster one, pass 0 is skipped and pass 1 takes the whole list in the library's order.
    for (int pass = aes_fast ? 0 : 1; pass < 2; pass++) {
        // Two places stay free, for the forced suite and the terminator. With cap 10 the loop
        // stops at n = 8, the forced suite goes to index 8 and the 0 to index 9.
        for (const int *s = mbedtls_ssl_list_ciphersuites(); *s != 0 && n + 2 < cap; s++) {
            // The forced suite is left out here so that it appears once, at the end.
            if (vz_suite_is_rc4(*s) || *s == forced)
                continue;
            const bool gcm = aes_fast && vz_suite_is_ecdhe_aes_gcm(*s);
            // True for AES-GCM suites in pass 0 and for the rest in pass 1, so a suite is written
            // in one pass and not in both.
            if (gcm == (pass == 0))
                out[n++] = *s;
        }
    }
    // A suite that this build of the library does not know is dropped silently.
    if (forced != 0 && mbedtls_ssl_ciphersuite_from_id(forced) != nullptr)
        out[n++] = forced;
    // mbedTLS reads the list up to a 0.
    out[n] = 0;
}

static void ssl_build_suites(int *out, size_t cap, int forced)
{
    ssl_suites_build(out, cap, forced, ssl_aes_gcm_fast());
}

// ---- client configuration ----

int ssl_cli_conf_free(ssl_cli_conf *cc)
{
    // Null is accepted, so libssl_exit can call this without a configuration.
    if (cc == nullptr)
        return 0;
    // Works on a half-built configuration too, since ssl_cli_conf_new_imp initialises every member
    // before its first failure exit. The two configurations go first because they point to the
    // generator and the CA chain.
    mbedtls_ssl_config_free(&cc->conf);
    mbedtls_ssl_config_free(&cc->conf_forced);
    mbedtls_ctr_drbg_free(&cc->drbg);
    mbedtls_entropy_free(&cc->entropy);
    mbedtls_x509_crt_free(&cc->ca);
    os_free(cc);
    return 0;
}

// Applied to both client configurations, which differ in nothing but their suite list.
static int ssl_cli_conf_setup(ssl_cli_conf *cc, mbedtls_ssl_config *conf, const int *suites)
{
    // The defaults have to come first, because they would overwrite the minimum version, suites
    // and verification mode set below.
    if (mbedtls_ssl_config_defaults(conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
        log_err(TAG, "mbedtls_ssl_config_defaults failed");
        return -1;
    }
    vz_ssl_conf_min_tls12(conf);
    // mbedTLS keeps this pointer instead of copying the list, which is why the arrays are members
    // of ssl_cli_conf.
    mbedtls_ssl_conf_ciphersuites(conf, suites);
    mbedtls_ssl_conf_rng(conf, mbedtls_ctr_drbg_random, &cc->drbg);
    mbedtls_ssl_conf_ca_chain(conf, &cc->ca, nullptr);
    // A chain that does not verify fails the handshake itself; ssl_handshake_reason then turns the
    // flags into text.
    mbedtls_ssl_conf_authmode(conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    return 0;
}

// The CA certificates every server chain must end in. Without them there
// is nothing to verify against, and no connection is made.
static int ssl_cli_load_ca(ssl_cli_conf *cc, char *why, size_t why_size)
{
    const char *path = os_getenv(CA_FILE_ENV);
    // An unset and an empty variable count the same.
    if (path == nullptr || path[0] == '\0') {
        log_err(TAG, "mbedtls_x509_crt_parse_file %s failed", "");
        snprintf(why, why_size, "%s is not set: no CA certificates to verify the server against", CA_FILE_ENV);
        return -1;
    }
    int r = mbedtls_x509_crt_parse_file(&cc->ca, path);
    // The parser returns a negative code when it fails and a positive count when some certificates
    // of a bundle could not be read. A partly readable bundle is therefore accepted, while version
    // 0 shows that not one certificate was loaded.
    if (r < 0 || cc->ca.version == 0) {
        char t[SSL_ERR_TEXT_SIZE];
        // When nothing was loaded without an error code, a format error stands in so that the
        // message still has a text.
        ssl_err_text(r < 0 ? r : MBEDTLS_ERR_X509_CERT_UNKNOWN_FORMAT, t, sizeof(t));
        log_err(TAG, "mbedtls_x509_crt_parse_file %s failed", path);
        snprintf(why, why_size, "CA file [%s] unusable: %s", path, t);
        return -1;
    }
    return 0;
}

// Builds a complete client configuration or returns null with the reason in why.
static ssl_cli_conf *ssl_cli_conf_new_imp(char *why, size_t why_size)
{
    log_verb(TAG, "==>");
    auto *cc = static_cast<ssl_cli_conf *>(os_zalloc(sizeof(ssl_cli_conf)));
    if (cc == nullptr) {
        snprintf(why, why_size, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    // All members are initialised before anything can fail, because ssl_cli_conf_free releases
    // every one of them.
    mbedtls_ssl_config_init(&cc->conf);
    mbedtls_ssl_config_init(&cc->conf_forced);
    mbedtls_ctr_drbg_init(&cc->drbg);
    mbedtls_entropy_init(&cc->entropy);
    mbedtls_x509_crt_init(&cc->ca);
    static const char pers[] = "ssl_client";
    // The generator keeps a pointer to the entropy context for later reseeding, so both live in
    // the same object. The length leaves out the string's terminator.
    if (mbedtls_ctr_drbg_seed(&cc->drbg, mbedtls_entropy_func, &cc->entropy, (const unsigned char *)pers,
                              sizeof(pers) - 1) != 0) {
        log_err(TAG, "mbedtls_ctr_drbg_seed failed");
        snprintf(why, why_size, "random generator could not be seeded");
        ssl_cli_conf_free(cc);
        return nullptr;
    }
    if (ssl_cli_load_ca(cc, why, why_size) != 0) {
        ssl_cli_conf_free(cc);
        return nullptr;
    }
    // One list for ordinary connections and one with the forced suite at its end. Both are built
    // once, so a connection just picks a configuration.
    ssl_build_suites(cc->suites, SSL_MAX_SUITES, 0);
    ssl_build_suites(cc->suites_forced, SSL_MAX_SUITES, SSL_FORCE_CIPHERSUITE);
    if (ssl_cli_conf_setup(cc, &cc->conf, cc->suites) != 0 ||
        ssl_cli_conf_setup(cc, &cc->conf_forced, cc->suites_forced) != 0) {
        snprintf(why, why_size, "TLS defaults could not be set");
        ssl_cli_conf_free(cc);
        return nullptr;
    }
    return cc;
}

// Makes a configuration apart from the shared one; the caller frees it with ssl_cli_conf_free. The
// reason of a failure stays in the log alone.
ssl_cli_conf *ssl_cli_conf_new(void)
{
    char why[ERRP_MSG_SIZE];
    return ssl_cli_conf_new_imp(why, sizeof(why));
}

static ssl_cli_conf *ssl_cli_conf_get(void)
{
    // Held while the configuration is built, so that two first connections do not both build one.
    std::lock_guard<std::mutex> g(g_cli_lock);
    // A failure is not remembered. The next call tries again, so a CA file that becomes available
    // later is picked up.
    if (g_cli_conf == nullptr) {
        g_cli_conf = ssl_cli_conf_new_imp(g_cli_reason, sizeof(g_cli_reason));
        if (g_cli_conf == nullptr)
            log_err(TAG, "ssl_cli_conf_new failed\n");
    }
    // The pointer is used after the lock is released, so the configuration has to stay in place
    // while connections exist.
    return g_cli_conf;
}

// Builds the shared configuration ahead of the first connection. It returns 0 even when that
// fails, since ssl_cli_connect2 tries again and reports the reason to its caller.
int libssl_init(void)
{
    ssl_cli_conf_get();
    return 0;
}

int libssl_exit(void)
{
    // Call this after the last client connection on the shared configuration is closed, because
    // open ones still point into it. Clearing the pointer lets a later connection build a new one.
    std::lock_guard<std::mutex> g(g_cli_lock);
    ssl_cli_conf_free(g_cli_conf);
    g_cli_conf = nullptr;
    return 0;
}

// ---- transport ----

int ssl_bio_recv(void *ctx, unsigned char *buf, size_t len)
{
    auto *nc = static_cast<net_conn *>(ctx);
    // mbedTLS expects the byte count as an int, so longer requests are cut; it asks again for the
    // rest.
    if (len > INT_MAX)
        len = INT_MAX;
    ssize_t r = os_socket_recv(nc->handle.sock, buf, len);
    if (r > 0)
        return (int)r;
    int e = errno;
    // errno tells two kinds of 0 apart: with errno 0 the stream has ended, otherwise there is just
    // no data yet. The 0 returned here reaches mbedTLS as an end of file.
    if (r == 0 && e == 0) {
        nc->closed = 1;
        return 0;
    }
    if (r == 0)
        return MBEDTLS_ERR_SSL_WANT_READ;
    // Lets ssl_cli_connect2 recognise a dropped connection, and makes later reads and writes fail
    // at once.
    if (e == ECONNRESET)
        nc->closed = 1;
    net_errp_set_os(&nc->errp, e);
    return MBEDTLS_ERR_NET_RECV_FAILED;
}

int ssl_bio_send(void *ctx, const unsigned char *buf, size_t len)
{
    auto *nc = static_cast<net_conn *>(ctx);
    if (len > INT_MAX)
        len = INT_MAX;
    ssize_t r = os_socket_send(nc->handle.sock, buf, len);
    if (r > 0)
        return (int)r;
    // No room in the socket. mbedTLS keeps the pending record and is called again once the socket
    // can be written.
    if (r == 0)
        return MBEDTLS_ERR_SSL_WANT_WRITE;
    int e = errno;
    if (e == EPIPE || e == ECONNRESET)
        nc->closed = 1;
    net_errp_set_os(&nc->errp, e);
    return MBEDTLS_ERR_NET_SEND_FAILED;
}

// Waits for what the library asked for; 0 go on, -1 the wait ended it.
static int ssl_wait_for(net_conn *nc, int want, uint64_t start)
{
    // The direction follows what mbedTLS asked for, not what the caller is doing: a handshake
    // waits both ways in turn. start is the beginning of the whole operation, not of this wait.
    if (want == MBEDTLS_ERR_SSL_WANT_READ)
        return net_sock_wait(nc, OS_SOCKET_WAIT_READ, start, NET_READ_SLICE_MS) < 0 ? -1 : 0;
    return net_sock_wait(nc, OS_SOCKET_WAIT_WRITE, start, NET_WRITE_SLICE_MS) < 0 ? -1 : 0;
}

// Returns 0, a negative mbedTLS code, or SSL_HS_WAIT_FAILED, which is positive and so cannot be
// mistaken for a library error.
static int ssl_handshake_run(ssl_conn *sc)
{
    // Taken once, before the loop, so that all waits of the handshake are measured from the same
    // moment.
    uint64_t start = os_monotonic_ms();
    for (;;) {
        int r = mbedtls_ssl_handshake(&sc->ssl);
        if (r == 0)
            return 0;
        if (r != MBEDTLS_ERR_SSL_WANT_READ && r != MBEDTLS_ERR_SSL_WANT_WRITE)
            return r;
        if (ssl_wait_for(sc->nc, r, start) != 0)
            return SSL_HS_WAIT_FAILED;
    }
}

// ---- connections ----

ssl_conn *ssl_context_malloc(const mbedtls_ssl_config *conf, net_conn *nc)
{
    // Zeroed memory, then mbedtls_ssl_init, so that mbedtls_ssl_free is valid on the failure path.
    // Null means either no memory or a failed setup.
    auto *sc = static_cast<ssl_conn *>(os_zalloc(sizeof(ssl_conn)));
    if (sc == nullptr)
        return nullptr;
    mbedtls_ssl_init(&sc->ssl);
    sc->nc = nc;
    if (mbedtls_ssl_setup(&sc->ssl, conf) != 0) {
        log_err(TAG, "mbedtls_ssl_setup failed");
        mbedtls_ssl_free(&sc->ssl);
        os_free(sc);
        return nullptr;
    }
    // nc is handed back as ctx to both socket callbacks, so it must outlive the ssl_conn. No
    // receive callback with a time-out is given; time limits are kept by ssl_wait_for.
    mbedtls_ssl_set_bio(&sc->ssl, nc, ssl_bio_send, ssl_bio_recv, nullptr);
    return sc;
}

// Frees the TLS state alone; the net_conn, with its socket and its ssl pointer, is left to the
// caller.
int ssl_context_free(ssl_conn *sc)
{
    if (sc == nullptr)
        return 0;
    // One attempt: a peer that is gone must not hold the close up.
    mbedtls_ssl_close_notify(&sc->ssl);
    mbedtls_ssl_free(&sc->ssl);
    os_free(sc);
    return 0;
}

int ssl_cli_close(ssl_conn *sc)
{
    return ssl_context_free(sc);
}

const char *ssl_conn_suite(const ssl_conn *sc)
{
    return sc ? mbedtls_ssl_get_ciphersuite(&sc->ssl) : nullptr;
}

// 2.28 compares the expected name with the DNS entries and the CN only; a
// host given as an address must match an IP-address entry, which is done
// here for the end certificate.
static int ssl_verify_ip_san(void *p, mbedtls_x509_crt *crt, int depth, uint32_t *flags)
{
    auto *sc = static_cast<ssl_conn *>(p);
    // Acts on the end certificate alone, and just when the name did not match. Other flags, such
    // as an expired certificate, stay set and still fail the handshake.
    if (depth != 0 || !(*flags & MBEDTLS_X509_BADCERT_CN_MISMATCH) || !vz_crt_has_san(crt))
        return 0;
    uint8_t want[16];
    size_t want_len;
    // The text form of the host decides the length to look for: 4 bytes for IPv4, 16 for IPv6. A
    // host that is a name leaves the flags as the library set them.
    if (inet_pton(AF_INET, sc->nc->host, want) == 1)
        want_len = 4;
    else if (inet_pton(AF_INET6, sc->nc->host, want) == 1)
        want_len = 16;
    else
        return 0;
    for (const mbedtls_x509_sequence *s = vz_crt_san_list(crt); s != nullptr; s = s->next) {
        // Context tag 7 is the iPAddress form of a subject alternative name, which holds the raw
        // address bytes in network order, the same as inet_pton writes.
        if (s->buf.tag == (MBEDTLS_ASN1_CONTEXT_SPECIFIC | 7) && s->buf.len == want_len &&
            s->buf.p != nullptr && memcmp(s->buf.p, want, want_len) == 0) {
            *flags &= ~(uint32_t)MBEDTLS_X509_BADCERT_CN_MISMATCH;
            break;
        }
    }
    // The verdict travels in flags. A non-zero return would abort the verification as an error of
    // its own.
    return 0;
}

// The reason of a failed handshake for the connection's record: the
// library's text, and what was wrong with the certificate when that was it.
static void ssl_handshake_reason(ssl_conn *sc, int r)
{
    net_conn *nc = sc->nc;
    // The wait has already stored its reason, such as a time-out, and must not be overwritten.
    if (r == SSL_HS_WAIT_FAILED)
        return;
    char t[SSL_ERR_TEXT_SIZE];
    ssl_err_text(r, t, sizeof(t));
    uint32_t flags = mbedtls_ssl_get_verify_result(&sc->ssl);
    // All bits set means that no verification result exists, so there are no flags to explain.
    if (r == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED && flags != 0 && flags != (uint32_t)-1) {
        char info[SSL_ERR_TEXT_SIZE];
        mbedtls_x509_crt_verify_info(info, sizeof(info), "", flags);
        std::string s(info);
        // The library ends each finding with a newline. Inner ones become "; " and the last is
        // removed, so "a\nb\n" turns into "a; b" on one line.
        for (size_t i = 0; (i = s.find('\n', i)) != std::string::npos;)
            s.replace(i, 1, i + 1 < s.size() ? "; " : "");
        ERRP_SET(&nc->errp, VERR_AUTHENTICATION_FAILURE, "%s (%s)", t, s.c_str());
        return;
    }
    if (r == MBEDTLS_ERR_SSL_CONN_EOF)
        ERRP_SET(&nc->errp, VERR_TRY_AGAIN, "%s", t);
    else
        ERRP_SET(&nc->errp, VERR_GENERAL_FAILURE, "%s", t);
}

static void ssl_log_session(const ssl_conn *sc, int level)
{
    log_lvl(level, TAG, "Proto=[%s] Cipher=[%s]", mbedtls_ssl_get_version(&sc->ssl),
            mbedtls_ssl_get_ciphersuite(&sc->ssl));
}

// Returns a connection that the caller closes with ssl_cli_close, or null with the reason in
// nc->errp. err may be null and is written just when the handshake fails, so a caller should set
// it beforehand. With conf null the shared configuration is used.
ssl_conn *ssl_cli_connect2(ssl_cli_conf *conf, net_conn *nc, const char *cipher, int *err)
{
    PL_CHK_ASSERT_TAG(TAG, nc != nullptr && nc->handle.sock != nullptr, nullptr);
    if (conf == nullptr && (conf = ssl_cli_conf_get()) == nullptr) {
        // Taken again because another thread may be rewriting the reason. ssl_cli_conf_get has
        // released the lock by now, so this does not block on itself.
        std::lock_guard<std::mutex> g(g_cli_lock);
        ERRP_SET(&nc->errp, VERR_GENERAL_FAILURE, "no TLS client configuration: %s", g_cli_reason);
        return nullptr;
    }
    // Without a name the chain could be verified but not whom it belongs to, so the connection is
    // refused before any byte is sent.
    if (nc->host[0] == '\0') {
        ERRP_SET(&nc->errp, VERR_INVALID_PARAMETER, "no host name to check the server's certificate against");
        return nullptr;
    }
    // Any other cipher name is ignored, and the ordinary suite list is used.
    bool forced = cipher != nullptr && strcasecmp(cipher, SSL_FORCE_CIPHER_NAME) == 0;
    if (forced)
        log_dbg(TAG, "force_ciphersuite=%d", SSL_FORCE_CIPHERSUITE);
    ssl_conn *sc = ssl_context_malloc(forced ? &conf->conf_forced : &conf->conf, nc);
    if (sc == nullptr) {
        ERRP_SET(&nc->errp, VERR_NO_MEMORY, "mbedtls_ssl_setup failed");
        return nullptr;
    }
    // Sets the name that the certificate is compared with; it is also sent to the server in the
    // hello.
    if (mbedtls_ssl_set_hostname(&sc->ssl, nc->host) != 0) {
        ERRP_SET(&nc->errp, VERR_INVALID_PARAMETER, "host name not usable for TLS");
        ssl_context_free(sc);
        return nullptr;
    }
    // Set on the connection, not on the shared configuration, because the callback needs this
    // connection's host.
    mbedtls_ssl_set_verify(&sc->ssl, ssl_verify_ip_san, sc);
    int r = ssl_handshake_run(sc);
    if (r != 0) {
        // A server that drops the connection (an end of stream, or a reset
        // when it went before reading the hello) may be tried again.
        bool dropped = r == MBEDTLS_ERR_SSL_CONN_EOF ||
                       ((r == MBEDTLS_ERR_NET_RECV_FAILED || r == MBEDTLS_ERR_NET_SEND_FAILED ||
                         r == SSL_HS_WAIT_FAILED) &&
                        nc->closed);
        if (err)
            *err = dropped ? VERR_TRY_AGAIN : -1;
        ssl_handshake_reason(sc, r);
        log_dbg(TAG, "mbedtls_ssl_handshake eno=%d err=[%s]", r, errp_msg(&nc->errp));
        // Freed by hand, because ssl_context_free would first call mbedtls_ssl_close_notify. The
        // net_conn keeps its former procedures, as the new ones are installed after success.
        mbedtls_ssl_free(&sc->ssl);
        os_free(sc);
        return nullptr;
    }
    ssl_log_session(sc, LOG_L_DBG);
    // From here on the net_conn's reads and writes go through TLS. Both procedures rely on
    // nc->ssl, which is set together with them.
    net_set_ssl_procs(nc, ssl_recv_proc, ssl_send_proc);
    nc->ssl = sc;
    return sc;
}

ssl_conn *ssl_cli_connect(ssl_cli_conf *conf, net_conn *nc, const char *cipher)
{
    return ssl_cli_connect2(conf, nc, cipher, nullptr);
}

// ---- the connection's procedures ----

static int ssl_io_closed(net_conn *nc)
{
    // Once the flag is set, by the socket callbacks or by a read that met the end, further calls
    // fail without touching the socket.
    if (!nc->closed)
        return 0;
    ERRP_SET(&nc->errp, VERR_NET_CONNECTION_RESET, "%s", verr2str(VERR_NET_CONNECTION_RESET));
    return 1;
}

// Reads until len bytes are there. A smaller count means that the peer closed: asked for 100 with
// 40 sent before the close, it returns 40, and the next call returns -1. After -1 some bytes may
// already have been copied into buf.
ssize_t ssl_recv_proc(net_conn *nc, void *buf, size_t len)
{
    PL_CHK_ASSERT_TAG(TAG, nc != nullptr && nc->ssl != nullptr, -1);
    if (ssl_io_closed(nc))
        return -1;
    auto *p = static_cast<unsigned char *>(buf);
    uint64_t start = os_monotonic_ms();
    size_t got = 0;
    while (got < len) {
        size_t want = len - got > INT_MAX ? INT_MAX : len - got;
        int r = mbedtls_ssl_read(&nc->ssl->ssl, p + got, want);
        if (r > 0) {
            got += (size_t)r;
            continue;
        }
        // A read can also ask for a write, because the protocol may have to send something of its
        // own before more data comes.
        if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) {
            if (ssl_wait_for(nc, r, start) != 0)
                return -1;
            continue;
        }
        // An end with and without the peer's close message is handled alike: what has arrived is
        // returned, and the flag stops the next call.
        if (r == 0 || r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || r == MBEDTLS_ERR_SSL_CONN_EOF) {
            nc->closed = 1;
            return (ssize_t)got;
        }
        log_verb(TAG, "mbedtls_ssl_read = %d\n", r);
        char t[SSL_ERR_TEXT_SIZE];
        ssl_err_text(r, t, sizeof(t));
        ERRP_SET(&nc->errp, VERR_GENERAL_FAILURE, "TLS read failed: %s", t);
        return -1;
    }
    return (ssize_t)got;
}

// Sends everything or returns -1; there is no partial count, so after -1 the caller cannot tell
// how much went out.
ssize_t ssl_send_proc(net_conn *nc, const void *buf, size_t len)
{
    PL_CHK_ASSERT_TAG(TAG, nc != nullptr && nc->ssl != nullptr, -1);
    if (ssl_io_closed(nc))
        return -1;
    auto *p = static_cast<const unsigned char *>(buf);
    uint64_t start = os_monotonic_ms();
    size_t sent = 0;
    while (sent < len) {
        size_t want = len - sent > INT_MAX ? INT_MAX : len - sent;
        // mbedTLS takes at most one record per call. With a limit of 16384 bytes, 40000 bytes go
        // out as 16384, 16384 and 7232. After a want code it must be called again with the same
        // arguments, and it is, because sent has not moved.
        int r = mbedtls_ssl_write(&nc->ssl->ssl, p + sent, want);
        if (r > 0) {
            sent += (size_t)r;
            continue;
        }
        if (r == 0 || r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) {
            // A result of 0 has no direction of its own, so it waits for the socket to become
            // writable.
            if (ssl_wait_for(nc, r == MBEDTLS_ERR_SSL_WANT_READ ? r : MBEDTLS_ERR_SSL_WANT_WRITE, start) != 0)
                return -1;
            continue;
        }
        log_verb(TAG, "mbedtls_ssl_write = %d\n", r);
        char t[SSL_ERR_TEXT_SIZE];
        ssl_err_text(r, t, sizeof(t));
        ERRP_SET(&nc->errp, VERR_GENERAL_FAILURE, "TLS write failed: %s", t);
        return -1;
    }
    return (ssize_t)sent;
}

void my_debug(void *ctx, int level, const char *file, int line, const char *text)
{
    (void)ctx;
    (void)level;
    log_dbg(TAG, "%s:%04d: %s", file, line, text);
}

// ---- server side ----

int ssl_srv_conf_free(ssl_srv_conf *sc)
{
    // Like its client counterpart, it accepts null and half-built configurations.
    if (sc == nullptr)
        return 0;
    mbedtls_ssl_config_free(&sc->conf);
    mbedtls_ctr_drbg_free(&sc->drbg);
    mbedtls_entropy_free(&sc->entropy);
    mbedtls_x509_crt_free(&sc->chain);
    mbedtls_pk_free(&sc->key);
    os_free(sc);
    return 0;
}

// Needs a seeded generator, which the key parser is given, and a configuration that already has
// its defaults, since the chain and key are entered into it.
static int ssl_srv_conf_load(ssl_srv_conf *sc, const char *cert_file, const char *key_file)
{
    if (mbedtls_x509_crt_parse_file(&sc->chain, cert_file) < 0) {
        log_err(TAG, "mbedtls_x509_crt_parse_file %s failed", cert_file);
        return -1;
    }
    if (vz_pk_parse_keyfile(&sc->key, key_file, nullptr, mbedtls_ctr_drbg_random, &sc->drbg) < 0) {
        log_err(TAG, "mbedtls_pk_parse_keyfile %s failed", key_file);
        return -1;
    }
    // The server's own certificate must come first in the file; those after it are entered as the
    // CA chain.
    if (sc->chain.next != nullptr)
        mbedtls_ssl_conf_ca_chain(&sc->conf, sc->chain.next, nullptr);
    // The configuration keeps pointers to the chain and the key, so they live in ssl_srv_conf and
    // are freed along with it.
    int r = mbedtls_ssl_conf_own_cert(&sc->conf, &sc->chain, &sc->key);
    if (r != 0) {
        log_err(TAG, "mbedtls_ssl_conf_own_cert returned %d", r);
        return -1;
    }
    return 0;
}

ssl_srv_conf *ssl_srv_conf_new(const char *cert_file, const char *key_file)
{
    log_verb(TAG, "==>");
    PL_CHK_ASSERT_TAG(TAG, cert_file != nullptr && key_file != nullptr, nullptr);
    auto *sc = static_cast<ssl_srv_conf *>(os_zalloc(sizeof(ssl_srv_conf)));
    if (sc == nullptr)
        return nullptr;
    mbedtls_ssl_config_init(&sc->conf);
    mbedtls_ctr_drbg_init(&sc->drbg);
    mbedtls_entropy_init(&sc->entropy);
    mbedtls_x509_crt_init(&sc->chain);
    mbedtls_pk_init(&sc->key);
    static const char pers[] = "vzsd_srv";
    // Seeded before the key file is loaded, because ssl_srv_conf_load passes the generator on.
    if (mbedtls_ctr_drbg_seed(&sc->drbg, mbedtls_entropy_func, &sc->entropy, (const unsigned char *)pers,
                              sizeof(pers) - 1) != 0) {
        log_err(TAG, "mbedtls_ctr_drbg_seed failed");
        ssl_srv_conf_free(sc);
        return nullptr;
    }
    // Comes before ssl_srv_conf_load, because the defaults must be in place when certificate and
    // key are entered.
    if (mbedtls_ssl_config_defaults(&sc->conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
        log_err(TAG, "mbedtls_ssl_config_defaults failed");
        ssl_srv_conf_free(sc);
        return nullptr;
    }
    if (ssl_srv_conf_load(sc, cert_file, key_file) != 0) {
        ssl_srv_conf_free(sc);
        return nullptr;
    }
    vz_ssl_conf_min_tls12(&sc->conf);
    ssl_build_suites(sc->suites, SSL_MAX_SUITES, 0);
    mbedtls_ssl_conf_ciphersuites(&sc->conf, sc->suites);
    mbedtls_ssl_conf_rng(&sc->conf, mbedtls_ctr_drbg_random, &sc->drbg);
    // Clients are not asked for a certificate.
    mbedtls_ssl_conf_authmode(&sc->conf, MBEDTLS_SSL_VERIFY_NONE);
    return sc;
}

// Runs the server's side of the handshake on an accepted socket and returns when it is done. The
// caller frees the result with ssl_context_free and keeps conf alive until then. A failed
// handshake leaves its reason in nc->errp; a failed setup is just logged.
ssl_conn *ssl_srv_new(ssl_srv_conf *conf, net_conn *nc)
{
    PL_CHK_ASSERT_TAG(TAG, conf != nullptr && nc != nullptr && nc->handle.sock != nullptr, nullptr);
    auto *sc = static_cast<ssl_conn *>(os_zalloc(sizeof(ssl_conn)));
    if (sc == nullptr)
        return nullptr;
    mbedtls_ssl_init(&sc->ssl);
    sc->nc = nc;
    int r = mbedtls_ssl_setup(&sc->ssl, &conf->conf);
    if (r != 0) {
        log_err(TAG, "mbedtls_ssl_setup returned %d", r);
        mbedtls_ssl_free(&sc->ssl);
        os_free(sc);
        return nullptr;
    }
    mbedtls_ssl_session_reset(&sc->ssl);
    mbedtls_ssl_set_bio(&sc->ssl, nc, ssl_bio_send, ssl_bio_recv, nullptr);
    r = ssl_handshake_run(sc);
    if (r != 0) {
        // Fills the connection's record first, since the log line below prints its message.
        ssl_handshake_reason(sc, r);
        log_err(TAG, "mbedtls_ssl_handshake eno=%d err=[%s]", r, errp_msg(&nc->errp));
        mbedtls_ssl_free(&sc->ssl);
        os_free(sc);
        return nullptr;
    }
    ssl_log_session(sc, LOG_L_VERB);
    // Installed after the handshake, as on the client side, so that a failed one leaves the
    // net_conn's procedures unchanged.
    net_set_ssl_procs(nc, ssl_recv_proc, ssl_send_proc);
    nc->ssl = sc;
    return sc;
}
