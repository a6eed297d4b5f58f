#include "liblog/log2_net.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "libbsv/bsv_log.h"
#include "libbsv/bsv_net.h"
#include "liblog/log2.h"
#include "liblog/log2_sig.h"
#include "libpal/env/os_malloc.h"
#include "libpal/env/os_mutex.h"
#include "libpal/os/os_thread.h"
#include "libpal/string/url_parser.h"

namespace {

struct sl_row {
    const char *name;
    int code;
};

constexpr sl_row k_facilities[] = {
    {"auth", 32},     {"authpriv", 80}, {"cron", 72},    {"daemon", 24},  {"ftp", 88},     {"kern", 0},
    {"lpr", 48},      {"mail", 16},     {"mark", 192},   {"news", 56},    {"security", 32}, {"syslog", 40},
    {"user", 8},      {"uucp", 64},     {"local0", 128}, {"local1", 136}, {"local2", 144}, {"local3", 152},
    {"local4", 160},  {"local5", 168},  {"local6", 176}, {"local7", 184},
};

constexpr sl_row k_priorities[] = {
    {"alert", 1}, {"crit", 2}, {"debug", 7}, {"emerg", 0},   {"err", 3},  {"error", 3},
    {"info", 6},  {"none", 16}, {"notice", 5}, {"panic", 0}, {"warn", 4}, {"warning", 4},
};

const char *shown(const char *url, char *buf, size_t size)
{
    return url_safe_hide_fmt(url ? url : "", buf, size);
}

// The host name once per process; "unknown" for none.
const char *sl_host(void)
{
    static char host[128];
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] {
        if (gethostname(host, sizeof(host) - 1) != 0)
            host[0] = 0;
        host[sizeof(host) - 1] = 0;
        if (!host[0] || strcmp(host, "(none)") == 0)
            snprintf(host, sizeof(host), "unknown");
    });
    return host;
}

// Connect within the time-out; the socket stays blocking afterwards.
int sl_connect(int fd, const struct sockaddr *sa, socklen_t len, int stream)
{
    if (!stream)
        return connect(fd, sa, len);
    int fl = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    int r = connect(fd, sa, len);
    if (r != 0 && errno == EINPROGRESS) {
        struct pollfd p = {fd, POLLOUT, 0};
        int pr;
        do {
            pr = poll(&p, 1, LOG_NET_TCP_TIMEOUT_MS);
        } while (pr < 0 && errno == EINTR);
        int soerr = 0;
        socklen_t sl = sizeof(soerr);
        if (pr == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) == 0 && soerr == 0)
            r = 0;
        else
            errno = pr == 0 ? ETIMEDOUT : (soerr ? soerr : errno);
    }
    fcntl(fd, F_SETFL, fl);
    if (r == 0) {
        // a server that stops reading must not hold the log for good
        struct timeval tv = {LOG_NET_TCP_TIMEOUT_MS / 1000, (LOG_NET_TCP_TIMEOUT_MS % 1000) * 1000};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    }
    return r;
}

// One resolution and connection attempt; -2 when the name does not resolve.
int sl_attempt(const char *host, const char *service, int stream)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = stream ? SOCK_STREAM : SOCK_DGRAM;
    struct addrinfo *res = nullptr;
    int gr = getaddrinfo(host, service, &hints, &res);
    if (gr != 0 || !res) {
        fprintf(stderr, "getaddrinfo: %s\n", gr == EAI_SYSTEM ? strerror(errno) : gai_strerror(gr));
        fprintf(stderr, "failed to resolve name %s port %s\n", host, service);
        if (res)
            freeaddrinfo(res);
        return -2;
    }
    int fd = socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
    if (fd >= 0 && sl_connect(fd, res->ai_addr, res->ai_addrlen, stream) != 0) {
        close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    return fd;
}

int sl_send(int sock, const char *buf, size_t len)
{
    if (sock <= 0)
        return -1;
    size_t done = 0;
    while (done < len) {
        ssize_t n = send(sock, buf + done, len - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        done += (size_t)n;
    }
    return (int)done;
}

}  // namespace

// ---- syslog ----

int syslog_code_lookup(const char *name, int table)
{
    if (!name || !*name)
        return -1;
    const sl_row *rows = table == SYSLOG_TABLE_FACILITY ? k_facilities : k_priorities;
    const size_t n = table == SYSLOG_TABLE_FACILITY ? sizeof(k_facilities) / sizeof(k_facilities[0])
                                                    : sizeof(k_priorities) / sizeof(k_priorities[0]);
    if (name[0] >= '0' && name[0] <= '9') {
        char *end = nullptr;
        long v = strtol(name, &end, 10);
        if (*end)
            return -1;
        for (size_t i = 0; i < n; i++)
            if (rows[i].code == v)
                return (int)v;
        return -1;
    }
    for (size_t i = 0; i < n; i++)
        if (strcasecmp(rows[i].name, name) == 0)
            return rows[i].code;
    return -1;
}

const char *syslog_level_name(int level)
{
    static const char *const k_names[] = {"panic", "alert", "crit", "error", "warn",
                                          "notice", "info", "debug", "debug"};
    if (level < 0 || level > 8)
        return nullptr;
    return k_names[level];
}

int syslog_open(const char *host, const char *service, int mode)
{
    log2_debug_print("syslog_open [%s:%s]==>\n", host ? host : "", service ? service : "");
    if (!host)
        return -1;
    if (mode & LOG_NET_MODE_UDP) {
        int fd = sl_attempt(host, service ? service : "syslog", 0);
        if (fd == -2)
            return -1;
        if (fd >= 0)
            return fd;
    }
    if (mode & LOG_NET_MODE_TCP) {
        int fd = sl_attempt(host, service ? service : "syslog-conn", 1);
        if (fd == -2)
            return -1;
        if (fd >= 0)
            return fd;
    }
    fprintf(stderr, "failed to connect to %s port %s\n", host, service ? service : "");
    return -1;
}

void syslog_close(int sock)
{
    if (sock > 0)
        close(sock);
}

int syslog_format(struct log2_ctx *ctx, int sock, const char *priority, const char *tag, const char *line)
{
    int value;
    const char *dot = priority ? strchr(priority, '.') : nullptr;
    int fac = 8;
    if (dot) {
        char fname[64];
        snprintf(fname, sizeof(fname), "%.*s", (int)(dot - priority), priority);
        fac = syslog_code_lookup(fname, SYSLOG_TABLE_FACILITY);
        if (fac < 0)
            fprintf(stderr, "unknown facility name: %s", fname);
    }
    int pri = syslog_code_lookup(dot ? dot + 1 : priority, SYSLOG_TABLE_PRIORITY);
    if (pri < 0)
        fprintf(stderr, "unknown priority name: %s", priority ? priority : "");
    value = fac < 0 || pri < 0 ? -1 : ((pri & 7) | (fac & 0x3f8));

    char pid[30];
    snprintf(pid, sizeof(pid), "[%d]", (int)getpid());
    time_t now = time(nullptr);
    char ct[64];
    const char *tt = ctime_r(&now, ct) ? ct + 4 : "";
    const char *msg = line ? line : "";
    uint32_t flags = ctx ? ctx->flags : 0;
    size_t skip = (flags & LOG_LF_TIME) ? 9 : (flags & LOG_LF_TIME_MS) ? 13 : 0;
    if (strlen(msg) >= skip)
        msg += skip;
    char buf[1536];
    int n = snprintf(buf, sizeof(buf), "<%d>%.15s %.32s %.64s%s: %.800s", value, tt, sl_host(),
                     tag ? tag : "<someone>", pid, msg);
    if (n < 0)
        return -1;
    size_t len = (size_t)n < sizeof(buf) ? (size_t)n : sizeof(buf) - 1;
    return sl_send(sock, buf, len + 1);
}

log_net_out *log_net_new(struct log2_ctx *ctx)
{
    auto *out = (log_net_out *)os_zalloc(sizeof(log_net_out));
    if (out)
        out->ctx = ctx;
    return out;
}

void log_net_free(log_net_out *out)
{
    if (!out)
        return;
    log_net_close(out);
    os_free(out);
}

int log_net_open(log_net_out *out, const char *url)
{
    if (!out || !url)
        return -1;
    char sh[URL_BUF_SIZE];
    out->state = 0;
    log2_debug_print("log_net_open [%s]\n", shown(url, sh, sizeof(sh)));
    snprintf(out->url, sizeof(out->url), "%s", url);
    char store[URL_BUF_SIZE];
    url_parser_t u;
    if (url_parser(&u, store, sizeof(store), url) != 0 || !u.host || !*u.host) {
        log_dbg("tag", "url_parser %s failed\n", shown(url, sh, sizeof(sh)));
        out->url[0] = 0;
        return -1;
    }
    out->mode = (u.protocol && strcasecmp(u.protocol, "tcp") == 0) ? LOG_NET_MODE_TCP : LOG_NET_MODE_UDP;
    snprintf(out->host, sizeof(out->host), "%s", u.host);
    if (u.port)
        out->port = u.port;
    log_net_close(out);
    out->state = 1;
    return 0;
}

int log_net_connect(log_net_out *out)
{
    char svc[16];
    if (out->port)
        snprintf(svc, sizeof(svc), "%d", out->port);
    out->sock_fd = syslog_open(out->host, out->port ? svc : nullptr, out->mode);
    return out->sock_fd;
}

int log_net_close(log_net_out *out)
{
    if (!out)
        return 0;
    if (out->sock_fd > 0)
        syslog_close(out->sock_fd);
    out->sock_fd = 0;
    out->state = 0;
    return 0;
}

const char *log_net_get_url(log_net_out *out)
{
    return out ? out->url : "";
}

int syslog_write(log_net_out *out, int level, const char *tag, const char *line, int len)
{
    (void)len;
    if (!out || out->state == 0)
        return 0;
    if (out->state == 1) {
        log_net_connect(out);
        out->state = 2;
    }
    char prio[32];
    const char *ln = syslog_level_name(level);
    snprintf(prio, sizeof(prio), "user.%s", ln ? ln : "debug");
    int r = syslog_format(out->ctx, out->sock_fd, prio, tag, line);
    if (r < 0) {
        if (out->sock_fd > 0)
            syslog_close(out->sock_fd);
        out->sock_fd = 0;
        if (log_net_connect(out) > 0)
            r = syslog_format(out->ctx, out->sock_fd, prio, tag, line);
        if (r < 0) {
            char sh[URL_BUF_SIZE];
            fprintf(stderr, "syslog_write %s err\n", shown(out->url, sh, sizeof(sh)));
        }
    }
    return r;
}

// ---- binary records over UDP ----

namespace {

void bsv_out_unref(log_bsv_out *out)
{
    if (__atomic_sub_fetch(&out->refs, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    mutex_free(out->mutex);
    os_free(out);
}

}  // namespace

log_bsv_out *log_bsv_new(void)
{
    auto *out = (log_bsv_out *)os_zalloc(sizeof(log_bsv_out));
    if (!out)
        return nullptr;
    out->mutex = mutex_malloc();
    if (!out->mutex) {
        os_free(out);
        return nullptr;
    }
    out->refs = 1;
    log_bsv_init(out);
    return out;
}

int log_bsv_init(log_bsv_out *out)
{
    if (out)
        out->port = LOG_BSV_DEF_PORT;
    return 0;
}

int32_t log_bsv_udp_thread(void *arg)
{
    auto *out = (log_bsv_out *)arg;
    os_socket_t s = os_udp_open(out->host, out->port);
    mutex_lock(out->mutex);
    if (s && out->closed) {
        os_udp_close(s);
        s = nullptr;
    }
    if (s) {
        out->udp = s;
        log2_sig_set_bsv_fd(out, os_socket_fd(s));
        if (out->pending_len > 0)
            os_udp_send(s, out->pending, (size_t)out->pending_len);
    }
    out->pending_len = 0;
    os_thread *t = out->thread;
    out->thread = nullptr;
    mutex_unlock(out->mutex);
    if (t)
        os_thread_release(t);
    bsv_out_unref(out);
    return 0;
}

int log_bsv_udp_open(log_bsv_out *out, const char *url)
{
    if (!out || !url)
        return -1;
    char sh[URL_BUF_SIZE];
    char store[URL_BUF_SIZE];
    url_parser_t u;
    if (url_parser(&u, store, sizeof(store), url) != 0 || !u.host || !*u.host) {
        log_dbg("bsv", "url_parser%s failed\n", shown(url, sh, sizeof(sh)));
        return -1;
    }
    if (u.port)
        out->port = u.port;
    snprintf(out->host, sizeof(out->host), "%s", u.host);
    const bool udps = u.protocol && strcasecmp(u.protocol, "udps") == 0;
    bsv_net_set_crypt(udps);
    snprintf(out->url, sizeof(out->url), "%s", url);
    bsv_net_prepare();
    // the thread's own reference, taken before it can run
    __atomic_add_fetch(&out->refs, 1, __ATOMIC_ACQ_REL);
    mutex_lock(out->mutex);
    out->thread = os_thread_init("bsvnet", log_bsv_udp_thread, out, 0);
    bool started = out->thread != nullptr;
    mutex_unlock(out->mutex);
    if (!started) {
        bsv_out_unref(out);
        log_dbg("bsv", "bsvnet thread for [%s] not started\n", shown(url, sh, sizeof(sh)));
        return -1;
    }
    bsv_set_net_send_hook(log_bsv_udp_send, out);
    return 0;
}

int log_bsv_udp_send(int word, const void *pkt, size_t len, void *arg)
{
    auto *out = (log_bsv_out *)arg;
    if (!out || !pkt)
        return 0;
    if (len == 0)
        return 0;
    int r = 0;
    mutex_lock(out->mutex);
    if (out->thread && out->pending_len == 0) {
        size_t n = len < sizeof(out->pending) ? len : sizeof(out->pending);
        memcpy(out->pending, pkt, n);
        out->pending_len = (int32_t)n;
        out->pending_word = word;
    } else if (out->udp) {
        r = (int)os_udp_send(out->udp, pkt, len);
    }
    mutex_unlock(out->mutex);
    return r;
}

int log_bsv_udp_close(log_bsv_out *out)
{
    if (!out)
        return 0;
    // no sender call is running or will run once this returns
    bsv_unset_net_send_hook(out);
    mutex_lock(out->mutex);
    out->closed = 1;
    log2_sig_set_bsv_fd(out, -1);
    if (out->udp)
        os_udp_close(out->udp);
    out->udp = nullptr;
    out->url[0] = 0;
    mutex_unlock(out->mutex);
    bsv_out_unref(out);
    return 0;
}

const char *log_bsv_get_url(log_bsv_out *out)
{
    return out ? out->url : "";
}
