/*
 * Opens connections from a URL and routes reads, writes and closes to the code for the
 * connection's type. An open splits the URL in a scratch block on the heap, fills in time-outs,
 * resolves the proxy, then connects TCP and, for TLS schemes, shakes hands; a failure ends up in
 * both the caller's error record and the connection's. Sockets with a TLS session transfer through
 * TLS procedures, the connection's own or the process-wide defaults, which must be installed
 * before they are needed.
 */
#include "libnet/libnet.h"

#include <string.h>

#include "liblog/log2.h"
#include "libnet/net_inter.h"
#include "libnet/net_sock.h"
#include "libnet/sock_cli.h"
#include "libnet/sock_event.h"
#include "libpal/env/os_clock.h"
#include "libpal/env/os_malloc.h"
#include "libpal/env/os_mutex.h"
#include "libpal/os/os_panic.h"
#include "libpal/string/str_enc.h"
#include "libpal/string/str_num.h"
#include "libpal/string/url_parser.h"
#include "libssl/polarssl.h"

#define TAG "net"
#define NET_TIMEOUT_MAX_S 600

// Fallbacks for a connection whose own ssl_read or ssl_write is null. No lock guards them, so they
// belong to start-up, before other threads transfer data.
static net_read_proc g_ssl_read_proc;
static net_write_proc g_ssl_write_proc;

// Scratch of one open, off the stack and wiped afterwards: it holds the
// location and the proxy, credentials included.
struct net_open_work {
    url_parser_t u;
    char storage[URL_BUF_SIZE];
    char show[URL_BUF_SIZE];
    char proxy_name[PROXY_NAME_SIZE];
    char proxy_b64[URL_BUF_SIZE];
    char proxy_url[URL_BUF_SIZE];
    // This open's own copy; the caller's options are not written to.
    net_open_opts opts;
};

static int net_open_fail(net_conn *nc, errp_rec *errp, int code, const char *text)
{
    ERRP_SET(errp, code, "%s", text);
    errp_assign(&nc->errp, errp);
    return -1;
}

// Only the Base64 alphabets: the decoder would put a stray character of
// the (secret-bearing) text into the log.
static int net_b64_is_clean(const char *s)
{
    // An empty string passes, as the loop never runs; net_open_proxy tests for that before it
    // calls.
    for (; *s; s++) {
        char c = *s;
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                  c == '/' || c == '-' || c == '_' || c == '=' || c == ',';
        if (!ok)
            return 0;
    }
    return 1;
}

// "proxy" and "proxy_url" of the location into the options' proxy record.
static int net_open_proxy(net_conn *nc, const char *url, net_open_work *w, errp_rec *errp)
{
    if (url_get_query_imp(url, "proxy", "", w->proxy_name, sizeof(w->proxy_name)) < 0)
        return net_open_fail(nc, errp, VERR_INVALID_PARAMETER, "proxy name too long");
    if (url_get_query_imp(url, "proxy_url", "", w->proxy_b64, sizeof(w->proxy_b64)) < 0)
        return net_open_fail(nc, errp, VERR_INVALID_PARAMETER, "proxy_url too long");
    if (w->proxy_b64[0]) {
        // The decoder gets one byte less than the buffer holds, so the terminator written at index
        // n still fits when the text fills that space.
        ssize_t n = net_b64_is_clean(w->proxy_b64)
                        ? str_base64_decode(w->proxy_b64, w->proxy_url, sizeof(w->proxy_url) - 1)
                        : -1;
        if (n < 0)
            return net_open_fail(nc, errp, VERR_INVALID_PARAMETER, "proxy_url is not Base64");
        w->proxy_url[n] = '\0';
    }
    int r = conf_proxy_get(w->proxy_url, w->proxy_name, &w->opts.proxy, errp);
    if (r < 0) {
        log_err(TAG, "conf_proxy_get [%s] error: %s", w->proxy_name, errp_msg(errp));
        // A failure must not reach the caller with code 0; a code that conf_proxy_get did set is
        // kept with its text.
        if (errp->code == 0)
            ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy failed");
        errp_assign(&nc->errp, errp);
        return r;
    }
    return 0;
}

static void net_open_defaults(net_conn *nc, const char *url, net_open_opts *given, net_open_work *w)
{
    // Zero means not chosen yet; a value set by the caller, including a negative one for no limit,
    // wins over the URL. The URL counts in seconds and the field in ms: read_timeout=20 becomes
    // 20000, and none gives 15000.
    if (nc->read_timeout == 0) {
        int s = url_get_query_int(url, "read_timeout", NET_DEF_READ_TIMEOUT_S);
        nc->read_timeout = var_int_check(s, "read_timeout", 1, NET_TIMEOUT_MAX_S, NET_DEF_READ_TIMEOUT_S) * 1000;
    }
    // The caller's options are copied: a proxy found for this location must
    // not carry over to the next one opened with the same options.
    if (given) {
        w->opts = *given;
    } else {
        int s = url_get_query_int(url, "connect_timeout", NET_DEF_CONNECT_TIMEOUT_S);
        w->opts.connect_timeout =
            var_int_check(s, "connect_timeout", 1, NET_TIMEOUT_MAX_S, NET_DEF_CONNECT_TIMEOUT_S) * 1000;
    }
    // An abort record in the options has precedence; otherwise the connect watches the
    // connection's own.
    if (w->opts.abort == nullptr)
        w->opts.abort = nc->abort;
}

// TCP, then TLS for the TLS schemes; a server that drops the first
// handshake gets one more try.
static int net_open_connect(net_conn *nc, const char *url, net_open_work *w, errp_rec *errp)
{
    uint16_t port = url_get_port(&w->u);
    if (port == 0) {
        log_err(TAG, "needs to specify the port");
        return net_open_fail(nc, errp, VERR_INVALID_PARAMETER, "needs to specify the port");
    }
    bool tls = url_is_ssl_proto(&w->u);
    // TLS copies the name into nc->host, so it must fit with its terminator: 255 characters at
    // most. Plain TCP makes no such copy.
    if (tls && strlen(w->u.host) >= sizeof(nc->host))
        return net_open_fail(nc, errp, VERR_INVALID_PARAMETER, "host name too long");
    for (int attempt = 0; attempt < 2; attempt++) {
        nc->type = NET_SOCK_TYPE;
        nc->handle.sock = sock_tcp_connect(w->u.host, port, &w->opts, errp);
        if (nc->handle.sock == nullptr) {
            log_dbg(TAG, "tcp_connect %s error: %s\n", url_safe_hide_fmt(url, w->show, sizeof(w->show)),
                    errp_msg(errp));
            errp_assign(&nc->errp, errp);
            return -1;
        }
        if (!tls)
            return 0;
        memcpy(nc->host, w->u.host, strlen(w->u.host) + 1);
        int err = -1;
        ssl_conn *sc = ssl_cli_connect2(nullptr, nc, nullptr, &err);
        if (sc != nullptr) {
            // Set once the handshake has succeeded: while ssl is null, net_read and net_write use
            // the bare socket, and from here on the TLS procedures.
            nc->ssl = sc;
            return 0;
        }
        log_dbg(TAG, "ssl_cli_connect failed");
        sock_tcp_close(nc->handle.sock);
        nc->handle.sock = nullptr;
        // One retry, on the first pass and for this code alone. The reset keeps a closed mark of
        // the dropped socket from sticking to the new one.
        if (err == VERR_TRY_AGAIN && attempt == 0) {
            log_dbg(TAG, "ssl_cli_connect aggin ...");
            net_reset_state(nc);
            continue;
        }
        // The text of the failed handshake is taken from nc->errp, so it is read here before the
        // next line overwrites that record.
        ERRP_SET(errp, VERR_GENERAL_FAILURE, "ssl connection failed: %s", errp_msg(&nc->errp));
        errp_assign(&nc->errp, errp);
        return -1;
    }
    // Not reached: the second pass returns on each of its paths, since a retry needs attempt 0.
    return -1;
}

int net_open3(net_conn *nc, const char *url, net_open_opts *opts, errp_rec *errp)
{
    PL_ASSERT_IMP(TAG, errp != NULL, "errp!=NULL");
    PL_CHK_ASSERT_TAG(TAG, nc != nullptr && url != nullptr, -1);
    net_reset_state(nc);
    auto *w = static_cast<net_open_work *>(os_zalloc(sizeof(net_open_work)));
    if (w == nullptr)
        return net_open_fail(nc, errp, VERR_NO_MEMORY, verr2str(VERR_NO_MEMORY));
    int r;
    if (url_parser(&w->u, w->storage, sizeof(w->storage), url) != 0) {
        log_err(TAG, "url [%s] syntax error\n", url_safe_hide_fmt(url, w->show, sizeof(w->show)));
        r = net_open_fail(nc, errp, VERR_INVALID_PARAMETER, "url syntax error");
    } else if (strcmp(w->u.protocol, "net") == 0 && strcmp(w->u.host, "mem") == 0) {
        nc->type = NET_MEM_TYPE;
        nc->handle.mem = net_mem_new();
        r = nc->handle.mem ? 0 : net_open_fail(nc, errp, VERR_NO_MEMORY, verr2str(VERR_NO_MEMORY));
    } else {
        // Must run before net_open_proxy: options from the caller overwrite the whole opts record,
        // and a proxy stored earlier would be lost.
        net_open_defaults(nc, url, opts, w);
        if (!url_is_tcp_proto(&w->u)) {
            log_err(TAG, "unkouwn protocol [%s]\n", w->u.protocol);
            r = net_open_fail(nc, errp, VERR_NOT_SUPPORTED, "unkouwn protocol");
        } else {
            r = net_open_proxy(nc, url, w, errp);
            if (r == 0)
                r = net_open_connect(nc, url, w, errp);
        }
    }
    // Success and failure both pass here. A plain memset right before the free could be optimised
    // away.
    explicit_bzero(w, sizeof(*w));
    os_free(w);
    return r;
}

int net_open_timeout(net_conn *nc, const char *url, int connect_timeout_ms)
{
    auto *buf = static_cast<char *>(os_zalloc(URL_BUF_SIZE));
    auto *e = static_cast<errp_rec *>(os_zalloc(sizeof(errp_rec)));
    int r = -1;
    // The memcpy sits in the condition so that it runs after the length check; it returns buf and
    // so never ends the chain. The time-out enters the URL in whole seconds, 2500 ms as 2, where
    // net_open_defaults finds it because no options are passed.
    if (buf && e && url && strlen(url) < URL_BUF_SIZE && memcpy(buf, url, strlen(url) + 1) &&
        url_set_query_int_mode(buf, "connect_timeout", connect_timeout_ms / 1000, STR_SET_ALWAYS) == 0)
        r = net_open3(nc, buf, nullptr, e);
    if (buf)
        explicit_bzero(buf, URL_BUF_SIZE);
    os_free(buf);
    os_free(e);
    return r;
}

ssize_t net_read(net_conn *nc, void *buf, size_t len)
{
    PL_CHK_ASSERT_TAG(TAG, nc != nullptr && (buf != nullptr || len == 0), -1);
    switch (nc->type) {
    case NET_SOCK_TYPE:
    case NET_SOCK2_TYPE:
        return nc->ssl ? net_ssl_read_proc(nc, buf, len) : net_sock_read(nc, buf, len);
    case NET_STDIO_TYPE: return net_stdio_read(nc, buf, len);
    case NET_PIPE_SRV_TYPE:
    case NET_PIPE_CLI_TYPE: return npipe_read(nc, buf, len);
    case NET_SERIAL_TYPE: return net_serial_read(nc, buf, len);
    case NET_MEM_TYPE: return net_mem_read(nc->handle.mem, buf, len);
    default: return -1;
    }
}

ssize_t net_write(net_conn *nc, const void *buf, size_t len)
{
    PL_CHK_ASSERT_TAG(TAG, nc != nullptr, -1);
    // Tested before buf, so an empty write may come with a null buffer.
    if (len == 0)
        return 0;
    PL_CHK_ASSERT_TAG(TAG, buf != nullptr, -1);
    switch (nc->type) {
    case NET_SOCK_TYPE:
    case NET_SOCK2_TYPE:
        return nc->ssl ? net_ssl_write_proc(nc, buf, len) : net_sock_write(nc, buf, len);
    case NET_STDIO_TYPE: return net_stdio_write(nc, buf, len);
    case NET_PIPE_SRV_TYPE:
    case NET_PIPE_CLI_TYPE: return npipe_write(nc, buf, len);
    case NET_SERIAL_TYPE: return net_serial_write(nc, buf, len);
    case NET_MEM_TYPE: return net_mem_write(nc->handle.mem, buf, len);
    default: return -1;
    }
}

int net_close(net_conn *nc)
{
    PL_CHK_ASSERT_TAG(TAG, nc != nullptr, -1);
    net_reset_state(nc);
    switch (nc->type) {
    case NET_SOCK_TYPE:
    case NET_SOCK2_TYPE:
        // TLS closes first because it runs over the socket. The pointers are cleared after their
        // closes, so a second net_close finds nothing left and returns 0.
        if (nc->ssl) {
            ssl_cli_close(nc->ssl);
            nc->ssl = nullptr;
        }
        nc->ssl_read = nullptr;
        nc->ssl_write = nullptr;
        if (nc->handle.sock) {
            sock_tcp_close(nc->handle.sock);
            nc->handle.sock = nullptr;
        }
        return 0;
    default:
        return net_inter_close(nc);
    }
}

void net_reset_state(net_conn *nc)
{
    nc->closed = 0;
    // Atomic because another thread may set this word, while closed belongs to the connection's
    // own thread. The owner's abort record is left as it is.
    __atomic_store_n(&nc->stop, 0, __ATOMIC_RELEASE);
}

const char *net_last_error_str(const net_conn *nc)
{
    return errp_msg(&nc->errp);
}

ssize_t net_ssl_read_proc(net_conn *nc, void *buf, size_t len)
{
    if (nc->ssl_read)
        return nc->ssl_read(nc, buf, len);
    PL_ASSERT_IMP(TAG, g_ssl_read_proc != NULL, "g_ssl_read_proc!=NULL");
    return g_ssl_read_proc(nc, buf, len);
}

ssize_t net_ssl_write_proc(net_conn *nc, const void *buf, size_t len)
{
    if (nc->ssl_write)
        return nc->ssl_write(nc, buf, len);
    PL_ASSERT_IMP(TAG, g_ssl_write_proc != NULL, "g_ssl_write_proc!=NULL");
    return g_ssl_write_proc(nc, buf, len);
}

void net_set_ssl_procs(net_conn *nc, net_read_proc rd, net_write_proc wr)
{
    // Null puts the connection back on the process-wide defaults.
    nc->ssl_read = rd;
    nc->ssl_write = wr;
}

void net_set_default_ssl_procs(net_read_proc rd, net_write_proc wr)
{
    g_ssl_read_proc = rd;
    g_ssl_write_proc = wr;
}

int net_measure_rtt_bs(net_ping_fn ping, void *arg, double *mean_ms)
{
    double sum = 0.0;
    // The 100 ms pauses between pings are not part of the measured time. Pings of 1, 2 and 1 ms
    // have a mean of 1.33 and give 2 MiB; a mean of exactly 2 already gives 64 KiB, and exactly
    // 100 still does.
    for (int i = 0; i < 3; i++) {
        uint64_t t0 = os_monotonic_ms();
        if (ping(arg) < 0)
            return -1;
        sum += (double)(os_monotonic_ms() - t0);
        if (i < 2)
            os_usleep(100000);
    }
    double mean = sum / 3.0;
    if (mean < 0.0)
        return -1;
    if (mean_ms)
        *mean_ms = mean;
    if (mean < 2.0)
        return 0x200000;
    return mean <= 100.0 ? 0x10000 : 0x4000;
}

int net_init(void)
{
    return libssl_init();
}

int net_exit(void)
{
    // TLS goes down before the socket layer beneath it.
    libssl_exit();
    sock_env_exit();
    return 0;
}
