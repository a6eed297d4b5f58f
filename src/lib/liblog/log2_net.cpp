/*
 * Sends log text to a remote syslog receiver over UDP or TCP, and ready-made binary packets over
 * UDP. On the syslog path log_net_open only stores the target; the first syslog_write connects,
 * syslog_format builds the message head, and sl_send_text splits the text into messages and hands
 * them to the socket. A failed receiver is retried on a timer kept in log_net_out, which has no
 * lock of its own, so its callers must not run these functions on one output at the same time. On
 * the binary path log_bsv_udp_open starts a thread that opens the socket while log_bsv_udp_send
 * keeps one early packet. There a mutex guards the shared state and a reference count decides who
 * frees the record.
 */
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
#include "libpal/env/os_clock.h"
#include "libpal/env/os_malloc.h"
#include "libpal/env/os_mutex.h"
#include "libpal/os/os_thread.h"
#include "libpal/string/url_parser.h"

namespace {

// One name and its number. Facility codes are stored already shifted left by three bits, so they
// combine with a priority by a plain OR: local0 is 16 << 3 = 128.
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

// Several names may share a code, such as err and error. A lookup by name returns the code of the
// first match, so the order of such rows does not matter.
constexpr sl_row k_priorities[] = {
    {"alert", 1}, {"crit", 2}, {"debug", 7}, {"emerg", 0},   {"err", 3},  {"error", 3},
    {"info", 6},  {"none", 16}, {"notice", 5}, {"panic", 0}, {"warn", 4}, {"warning", 4},
};

// URLs printed by this code go through here, so that their hidden form is what appears. A null URL
// is shown as an empty one; buf belongs to the caller and must outlive the use of the result.
const char *shown(const char *url, char *buf, size_t size)
{
    return url_safe_hide_fmt(url ? url : "", buf, size);
}

// The host name once per process; "unknown" for none.
const char *sl_host(void)
{
    static char host[128];
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    // pthread_once makes concurrent first callers wait until the name is complete; later calls
    // only read the buffer.
    pthread_once(&once, [] {
        if (gethostname(host, sizeof(host) - 1) != 0)
            host[0] = 0;
        // gethostname may leave a truncated name without its terminator, so the last byte is set
        // by hand.
        host[sizeof(host) - 1] = 0;
        if (!host[0] || strcmp(host, "(none)") == 0)
            snprintf(host, sizeof(host), "unknown");
    });
    return host;
}

// Connect within the time-out; the socket stays blocking afterwards.
int sl_connect(int fd, const struct sockaddr *sa, socklen_t len, int stream)
{
    // Connecting a datagram socket only records the peer address and does not wait for an answer,
    // so it needs no time-out.
    if (!stream)
        return connect(fd, sa, len);
    int fl = fcntl(fd, F_GETFL);
    // Non-blocking mode makes connect return at once with EINPROGRESS, so that poll can bound the
    // wait instead of the much longer system limit.
    fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    int r = connect(fd, sa, len);
    if (r != 0 && errno == EINPROGRESS) {
        struct pollfd p = {fd, POLLOUT, 0};
        int pr;
        do {
            pr = poll(&p, 1, LOG_NET_TCP_TIMEOUT_MS);
        } while (pr < 0 && errno == EINTR);
        // POLLOUT says only that the attempt has ended, not that it succeeded; SO_ERROR holds the
        // outcome. A poll result of 0 becomes ETIMEDOUT, so the caller can print a useful reason
        // from errno.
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
        // With 2000 ms the value is 2 s and 0 us. A send that runs into this limit fails, sl_send
        // returns -1, and syslog_write then treats the connection as lost.
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    }
    return r;
}

// One resolution and connection attempt; -2 when the name does not resolve.
// The reason of a failure goes to why.
int sl_attempt(const char *host, const char *service, int stream, char *why, size_t why_size)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = stream ? SOCK_STREAM : SOCK_DGRAM;
    struct addrinfo *res = nullptr;
    int gr = getaddrinfo(host, service, &hints, &res);
    if (gr != 0 || !res) {
        // EAI_SYSTEM means the real cause is in errno; the other codes have their own texts from
        // gai_strerror.
        snprintf(why, why_size, "failed to resolve name %s port %s: %s", host, service,
                 gr == EAI_SYSTEM ? strerror(errno) : gai_strerror(gr));
        if (res)
            freeaddrinfo(res);
        return -2;
    }
    // Only the first resolved address is tried. SOCK_CLOEXEC keeps the descriptor from being
    // inherited by programs the process executes.
    int fd = socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
    if (fd < 0 || sl_connect(fd, res->ai_addr, res->ai_addrlen, stream) != 0) {
        // The reason is formatted before close, which could overwrite errno.
        snprintf(why, why_size, "failed to connect to %s port %s: %s", host, service, strerror(errno));
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    return fd;
}

// Loops until the whole buffer is out, because a stream socket may accept only part of it. Returns
// len, or -1 on an error or when there is no socket; 0 counts as none, matching the sock_fd
// convention of log_net_out.
int sl_send(int sock, const char *buf, size_t len)
{
    if (sock <= 0)
        return -1;
    size_t done = 0;
    while (done < len) {
        // Without MSG_NOSIGNAL, writing to a stream the peer has closed would raise SIGPIPE, which
        // by default ends the process.
        ssize_t n = send(sock, buf + done, len - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        done += (size_t)n;
    }
    return (int)done;
}

// Pieces end on a character, not inside a UTF-8 sequence.
size_t sl_cut(const char *p, size_t len, size_t room)
{
    if (len <= room)
        return len;
    // p[n] is the first byte left out. While it is a continuation byte the cut moves back, so the
    // whole character goes to the next piece: with room 4 and the bytes a b c C3 A9, p[4] is A9,
    // p[3] is C3, and the piece is 3 bytes long.
    size_t n = room;
    while (n > 0 && ((unsigned char)p[n] & 0xC0) == 0x80)
        n--;
    // A run of nothing but continuation bytes would give 0 and the callers' loops would never
    // advance, so such input is cut at room.
    return n ? n : room;
}

// One message: the head, the text, and on a stream the LF that ends it
// (RFC 6587 framing); no NUL either way.
int sl_send_piece(int sock, bool stream, const char *head, size_t hl, const char *mark, const char *text,
                  size_t len)
{
    char buf[LOG_NET_SYSLOG_MAX + 2];
    size_t ml = strlen(mark);
    // The one extra byte is reserved for the LF of a stream, whether or not it is used.
    if (hl + ml + len + 1 > sizeof(buf))
        return -1;
    memcpy(buf, head, hl);
    memcpy(buf + hl, mark, ml);
    memcpy(buf + hl + ml, text, len);
    size_t n = hl + ml + len;
    if (stream)
        buf[n++] = '\n';
    return sl_send(sock, buf, n);
}

// Each line of the text as its own message (a stream's receiver splits on
// LF); a line too long for one message goes in pieces marked "(i/n) ", so
// nothing is cut off unseen. The bytes sent, or -1.
int sl_send_text(int sock, bool stream, const char *head, size_t hl, const char *text)
{
    constexpr size_t k_mark_max = 16;  // "(iiii/nnnn) "
    if (hl + k_mark_max + 1 >= LOG_NET_SYSLOG_MAX)
        return -1;
    // One byte is held back for the LF. A head of 60 bytes leaves 1024 - 60 - 1 = 963 for text, or
    // 947 per piece once 16 are set aside for the mark.
    const size_t room = LOG_NET_SYSLOG_MAX - hl - 1;
    int total = 0;
    bool any = false;
    for (const char *p = text; *p || !any;) {
        const char *e = strchr(p, '\n');
        size_t len = e ? (size_t)(e - p) : strlen(p);
        while (len && p[len - 1] == '\r')
            len--;
        // Empty lines are skipped, except the first one: an empty text still sends one message
        // with just the head.
        if (len > 0 || !any) {
            size_t pieces = 0;
            // A dry run that counts the pieces, since each mark names the total. It must use the
            // same room as the sending loop below, or the counts and cuts would disagree. With
            // room 963, a line of 2000 ASCII bytes gives 947 + 947 + 106, so 3 pieces. For an
            // empty line the step of 1 only ends the loop after one piece.
            for (size_t at = 0; at < len || pieces == 0; pieces++)
                at += len ? sl_cut(p + at, len - at, len <= room ? room : room - k_mark_max) : 1;
            size_t at = 0;
            for (size_t i = 1; i <= pieces; i++) {
                char mark[48] = "";
                if (pieces > 1)
                    snprintf(mark, sizeof mark, "(%zu/%zu) ", i, pieces);
                size_t n = len ? sl_cut(p + at, len - at, pieces > 1 ? room - k_mark_max : room) : 0;
                int r = sl_send_piece(sock, stream, head, hl, mark, p + at, n);
                if (r < 0)
                    return -1;
                // The total includes heads, marks and line ends, not just text.
                total += r;
                at += n;
            }
        }
        any = true;
        if (!e)
            break;
        p = e + 1;
    }
    return total;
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
    // A number is accepted only if it is one of the table's codes, with nothing after the digits.
    // For facilities that is the shifted code: "8" is user, while "1" gives -1.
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

// Maps a log level to a name that syslog_code_lookup knows. Level 8 (verb) has no syslog severity
// of its own and shares "debug" with 7; outside 0 to 8 the result is null.
const char *syslog_level_name(int level)
{
    static const char *const k_names[] = {"panic", "alert", "crit", "error", "warn",
                                          "notice", "info", "debug", "debug"};
    if (level < 0 || level > 8)
        return nullptr;
    return k_names[level];
}

// Tries UDP first and TCP second when mode has both bits. A name that does not resolve ends the
// search at once, but a failed connection lets the next mode try. Returns the socket or -1; why
// holds the reason of the last failure.
int syslog_open_why(const char *host, const char *service, int mode, char *why, size_t why_size)
{
    log2_debug_print("syslog_open [%s:%s]==>\n", host ? host : "", service ? service : "");
    char scratch[8];
    // The scratch buffer lets the code below write a reason without checking for a missing one
    // each time.
    if (!why || !why_size) {
        why = scratch;
        why_size = sizeof scratch;
    }
    snprintf(why, why_size, "no host");
    if (!host)
        return -1;
    if (mode & LOG_NET_MODE_UDP) {
        int fd = sl_attempt(host, service ? service : "syslog", 0, why, why_size);
        if (fd == -2 || fd >= 0)
            return fd < 0 ? -1 : fd;
    }
    if (mode & LOG_NET_MODE_TCP) {
        int fd = sl_attempt(host, service ? service : "syslog-conn", 1, why, why_size);
        if (fd == -2 || fd >= 0)
            return fd < 0 ? -1 : fd;
    }
    return -1;
}

int syslog_open(const char *host, const char *service, int mode)
{
    char why[1024];
    int fd = syslog_open_why(host, service, mode, why, sizeof why);
    if (fd < 0)
        fprintf(stderr, "%s\n", why);
    return fd;
}

void syslog_close(int sock)
{
    if (sock > 0)
        close(sock);
}

// Builds the head and sends the line through sl_send_text, returning the bytes sent or -1.
// Priority is "facility.priority"; without a dot the whole word is the priority and the facility
// is user (8).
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
    // The low three bits carry the priority and the rest the facility: "user.err" gives 3 | 8 =
    // 11, so the head starts with <11>.
    value = fac < 0 || pri < 0 ? -1 : ((pri & 7) | (fac & 0x3f8));

    char pid[30];
    snprintf(pid, sizeof(pid), "[%d]", (int)getpid());
    time_t now = time(nullptr);
    char ct[64];
    // ctime_r yields text like "Wed Jun 30 21:49:08 1993"; skipping 4 characters drops the
    // weekday, and %.15s below stops before the year.
    const char *tt = ctime_r(&now, ct) ? ct + 4 : "";
    const char *msg = line ? line : "";
    uint32_t flags = ctx ? ctx->flags : 0;
    // The head has its own time, so the line's leading time is dropped: 9 characters with
    // LOG_LF_TIME, 13 with LOG_LF_TIME_MS alone. The default flags 0x27 contain 0x02 and so drop
    // 9.
    size_t skip = (flags & LOG_LF_TIME) ? 9 : (flags & LOG_LF_TIME_MS) ? 13 : 0;
    if (strlen(msg) >= skip)
        msg += skip;
    char head[256];
    int hl = snprintf(head, sizeof(head), "<%d>%.15s %.32s %.64s%s: ", value, tt, sl_host(),
                      tag ? tag : "<someone>", pid);
    if (hl < 0 || (size_t)hl >= sizeof(head))
        return -1;
    int type = SOCK_DGRAM;
    socklen_t tl = sizeof(type);
    // The socket itself tells whether messages need a closing LF, so callers need not pass the
    // mode; if it cannot be asked, datagram is assumed.
    if (getsockopt(sock, SOL_SOCKET, SO_TYPE, &type, &tl) != 0)
        type = SOCK_DGRAM;
    return sl_send_text(sock, type == SOCK_STREAM, head, (size_t)hl, msg);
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

// Stores the target without connecting, so a slow or absent receiver does not delay the set-up.
// Returns -1 and leaves the output off when the URL has no usable host.
int log_net_open(log_net_out *out, const char *url)
{
    if (!out || !url)
        return -1;
    char sh[URL_BUF_SIZE];
    // State 0 makes syslog_write return at once while the target is being replaced.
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
    // Only the scheme tcp selects TCP; another scheme, or none, means UDP.
    out->mode = (u.protocol && strcasecmp(u.protocol, "tcp") == 0) ? LOG_NET_MODE_TCP : LOG_NET_MODE_UDP;
    snprintf(out->host, sizeof(out->host), "%s", u.host);
    if (u.port)
        out->port = u.port;
    // Must come before state becomes 1, because closing resets it to 0.
    log_net_close(out);
    out->state = 1;
    return 0;
}

int log_net_connect(log_net_out *out)
{
    char svc[16];
    if (out->port)
        snprintf(svc, sizeof(svc), "%d", out->port);
    char why[1024];
    out->sock_fd = syslog_open_why(out->host, out->port ? svc : nullptr, out->mode, why, sizeof why);
    char sh[URL_BUF_SIZE];
    if (out->sock_fd < 0) {
        // Arms the retry timer that syslog_write checks. The reported flag limits the message to
        // one per outage, however many attempts fail.
        out->retry_at = os_monotonic_ms() + LOG_NET_RETRY_MS;
        if (!out->reported)
            fprintf(stderr, "syslog [%s] unreachable (%s): its messages are dropped, tried again every %d s\n",
                    shown(out->url, sh, sizeof(sh)), why, LOG_NET_RETRY_MS / 1000);
        out->reported = 1;
    }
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

// Returns 0 when the output is off, -1 when the line was not delivered to the socket, and
// otherwise the bytes sent. May block for name resolution and for the TCP time-outs.
int syslog_write(log_net_out *out, int level, const char *tag, const char *line, int len)
{
    (void)len;
    if (!out || out->state == 0)
        return 0;
    if (out->state == 1) {
        // Set before the attempt, so that if it fails, later lines take the timed branch below
        // instead of connecting again each time.
        out->state = 2;
        log_net_connect(out);
    } else if (out->sock_fd <= 0 && os_monotonic_ms() >= out->retry_at) {
        log_net_connect(out);
    }
    // an unreachable receiver costs nothing until its next attempt
    if (out->sock_fd <= 0)
        return -1;
    char prio[32];
    const char *ln = syslog_level_name(level);
    snprintf(prio, sizeof(prio), "user.%s", ln ? ln : "debug");
    int r = syslog_format(out->ctx, out->sock_fd, prio, tag, line);
    if (r < 0) {
        // the receiver went away: one new connection for this line
        int e = errno;
        syslog_close(out->sock_fd);
        out->sock_fd = 0;
        // The new connection gets the whole line again, from its first piece. If connecting fails,
        // log_net_connect has already set the timer and told the reason, so the block below
        // handles only a send that failed twice.
        if (log_net_connect(out) > 0)
            r = syslog_format(out->ctx, out->sock_fd, prio, tag, line);
        if (r < 0 && out->sock_fd > 0) {
            e = errno;
            syslog_close(out->sock_fd);
            out->sock_fd = 0;
            out->retry_at = os_monotonic_ms() + LOG_NET_RETRY_MS;
            char sh[URL_BUF_SIZE];
            if (!out->reported)
                fprintf(stderr, "syslog [%s] send failed (%s): its messages are dropped, tried again every %d s\n",
                        shown(out->url, sh, sizeof(sh)), strerror(e), LOG_NET_RETRY_MS / 1000);
            out->reported = 1;
        }
    }
    // back once a message has gone out (a UDP socket connects to anything)
    if (r >= 0 && out->reported) {
        char sh[URL_BUF_SIZE];
        fprintf(stderr, "syslog [%s] reached again\n", shown(out->url, sh, sizeof(sh)));
        out->reported = 0;
    }
    return r;
}

// ---- binary records over UDP ----

namespace {

// Drops one reference; the last holder frees the record, so out must not be touched after this
// call. The mutex must be unlocked by then. The socket is not closed here: log_bsv_udp_close does
// that.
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

// Opens the socket without holding the mutex, so that senders and log_bsv_udp_close are not held
// up meanwhile. It then publishes the socket, sends the kept packet and gives up its own
// reference.
int32_t log_bsv_udp_thread(void *arg)
{
    auto *out = (log_bsv_out *)arg;
    os_socket_t s = os_udp_open(out->host, out->port);
    mutex_lock(out->mutex);
    // The owner closed the output while the socket was being opened; nobody else would close this
    // one.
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
    // Clearing thread under the mutex switches log_bsv_udp_send from keeping a packet to sending
    // directly.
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
    // Only the scheme udps turns this on. The call names no output, and it is made before the
    // thread starts and the send hook is registered.
    bsv_net_set_crypt(udps);
    snprintf(out->url, sizeof(out->url), "%s", url);
    bsv_net_prepare();
    // the thread's own reference, taken before it can run
    __atomic_add_fetch(&out->refs, 1, __ATOMIC_ACQ_REL);
    // Held across the start so that the thread, which takes the same mutex, cannot read and clear
    // out->thread before the handle is stored there.
    mutex_lock(out->mutex);
    out->thread = os_thread_init("bsvnet", log_bsv_udp_thread, out, 0);
    bool started = out->thread != nullptr;
    mutex_unlock(out->mutex);
    if (!started) {
        // The thread never ran, so the reference taken for it is given back here; the owner's
        // remains.
        bsv_out_unref(out);
        log_dbg("bsv", "bsvnet thread for [%s] not started\n", shown(url, sh, sizeof(sh)));
        return -1;
    }
    bsv_set_net_send_hook(log_bsv_udp_send, out);
    return 0;
}

// While the thread is still opening the socket, the first packet is kept and later ones are
// dropped. Returns the send result, or 0 for a packet that was kept or dropped.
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
        // A packet longer than the 8192-byte buffer is kept only up to that size.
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

// Gives up the owner's reference, so the caller must not use out afterwards, even if the thread
// still holds the record. Null is accepted.
int log_bsv_udp_close(log_bsv_out *out)
{
    if (!out)
        return 0;
    // no sender call is running or will run once this returns
    bsv_unset_net_send_hook(out);
    // Taken only after the hook is gone: a sender call may itself be waiting for this mutex, and
    // waiting for that call while holding it would block both.
    mutex_lock(out->mutex);
    // Tells a thread that is still opening its socket to close it instead of publishing it.
    out->closed = 1;
    // The descriptor is withdrawn before the socket closes, since the system may soon give the
    // same number to another file.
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
