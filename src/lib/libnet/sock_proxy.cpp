/*
 * Connects to a proxy and has it open a tunnel to a target host, by HTTP CONNECT, SOCKS4/4a or
 * SOCKS5. proxy_tcp_connect makes the socket, lends it to a temporary net_conn, runs the handshake
 * that the options name, and returns the bare socket or closes it on failure. The handshakes build
 * a request in a wiped_bytes buffer, send it through proxy_send and read the answer in exact
 * lengths. Exact lengths matter because the net_conn is dropped afterwards: a byte read too many
 * would be missing from the tunnel, and a byte left over would show up as tunnel data.
 */
#include "libnet/sock_proxy.h"

#include <arpa/inet.h>
#include <string.h>

#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libnet/sock_cli.h"
#include "libpal/env/os_malloc.h"
#include "libpal/os/os_panic.h"
#include "libpal/string/str_enc.h"
#include "libpal/string/str_list.h"

#define TAG "net"
#define HTTP_HEAD_MAX 65536
#define SOCKS_FIELD_MAX 255

// Request buffers carry credentials: cleared before they are released.
struct wiped_bytes {
    std::vector<uint8_t> b;
    ~wiped_bytes()
    {
        // explicit_bzero is kept by the compiler, where a plain memset just before the release
        // could be optimised away.
        if (!b.empty())
            explicit_bzero(b.data(), b.size());
    }
    void add(const void *p, size_t n)
    {
        const uint8_t *s = static_cast<const uint8_t *>(p);
        b.insert(b.end(), s, s + n);
    }
    void add_byte(unsigned v) { b.push_back(static_cast<uint8_t>(v)); }
    // High byte first, the network order SOCKS wants for ports: 1080 (0x0438) goes out as 04 38.
    // Bits above the low 16 are dropped.
    void add_u16be(unsigned v)
    {
        add_byte((v >> 8) & 0xff);
        add_byte(v & 0xff);
    }
};

// Anything but a full write is a failure, since the proxy would wait for the rest of a cut
// request. The caller still owns the connection.
static int proxy_send(net_conn *nc, const wiped_bytes &req, errp_rec *errp)
{
    if (net_write(nc, req.b.data(), req.b.size()) != (ssize_t)req.b.size()) {
        ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy send error");
        return -1;
    }
    return 0;
}

// Bytes a reply put into a log line: printable ones only.
static std::string proxy_printable(const uint8_t *p, size_t n)
{
    std::string s;
    // The proxy chooses these bytes, so a CR LF in its answer is shown as two dots and cannot
    // start a new log line.
    for (size_t i = 0; i < n; i++)
        s += (p[i] >= 0x20 && p[i] < 0x7f) ? (char)p[i] : '.';
    return s;
}

// A target that would end a request line or add header lines is refused.
static int proxy_host_is_clean(const char *host)
{
    if (host == nullptr || host[0] == '\0')
        return 0;
    // Read as unsigned, so bytes from 0x80 up, as in a UTF-8 name, pass. As signed chars they
    // would be negative and caught by the first test.
    for (const unsigned char *p = (const unsigned char *)host; *p; p++)
        if (*p <= 0x20 || *p == 0x7f)
            return 0;
    return 1;
}

// ---- HTTP CONNECT ----

int proxy_http_status(const char *head, size_t len)
{
    // Twelve bytes are the shortest usable head, as in "HTTP/1.1 200": seven fixed ones, a minor
    // version that is not compared, a blank at index 8 and the digits at 9 to 11.
    if (head == nullptr || len < 12 || memcmp(head, "HTTP/1.", 7) != 0 || head[8] != ' ')
        return -1;
    int st = 0;
    for (int i = 9; i < 12; i++) {
        if (head[i] < '0' || head[i] > '9')
            return -1;
        st = st * 10 + (head[i] - '0');
    }
    return st;
}

// Builds the CONNECT head as text. proxy_http_init calls it twice: without with_auth for the log,
// where the header name stays but its value is left out, and with it for the proxy.
static std::string proxy_http_request(const char *host, int port, const proxy_conf *pc, bool with_auth)
{
    // An IPv6 literal needs brackets, or its colons would run into the one before the port: ::1
    // with port 443 gives "[::1]:443".
    std::string h = str_is_ipv6_addr(host) ? "[" + std::string(host) + "]" : std::string(host);
    std::string req = "CONNECT " + h + ":" + std::to_string(port) + " HTTP/1.1\r\nHost: " + h + ":" +
                      std::to_string(port) + "\r\n";
    // The user name alone decides: when it is empty the header is left out, whatever the password
    // holds.
    if (pc->user[0]) {
        req += "Proxy-Authorization: Basic ";
        if (with_auth) {
            // User "a" with password "b" is joined to "a:b" and encoded as "YTpi".
            std::string cred = std::string(pc->user) + ":" + pc->passwd;
            std::vector<char> b64(PL_BASE64_ENCODE_LEN(cred.size()) + 1);
            if (str_base64_encode(cred.data(), cred.size(), b64.data(), b64.size()) >= 0)
                req += b64.data();
            // The encoded form is cleared as well, because base64 can be turned back without a
            // key.
            explicit_bzero(cred.data(), cred.size());
            explicit_bzero(b64.data(), b64.size());
        }
        req += "\r\n";
    }
    // The empty line that ends the head; the proxy does not answer before it has seen it.
    req += "\r\n";
    return req;
}

// Reads the rest of the response head up to its empty line, one byte at a
// time so that nothing of the tunnel behind it is taken.
static int proxy_http_skip_head(net_conn *nc, errp_rec *errp)
{
    // The two bytes before c, newest first. After "HTTP/1.1 200" the rest " OK\r\n\r\n" ends at
    // the second LF, when prev1 is CR and prev2 is LF; bare LF LF is taken too.
    uint8_t prev1 = 0, prev2 = 0;
    for (size_t n = 0; n < HTTP_HEAD_MAX; n++) {
        uint8_t c;
        // A failed read and an exhausted limit both end at the error below, whose text names both.
        if (net_read(nc, &c, 1) != 1)
            break;
        if (c == '\n' && (prev1 == '\n' || (prev1 == '\r' && prev2 == '\n')))
            return 0;
        prev2 = prev1;
        prev1 = c;
    }
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy answer head does not end (more than %d bytes, or cut short)",
             HTTP_HEAD_MAX);
    return -1;
}

// The reason phrase after the status code, up to the end of its line: what
// the proxy says in words ("Forbidden"), printable and bounded.
static std::string proxy_http_reason(net_conn *nc, char after_code)
{
    std::string why;
    char c = after_code;
    // Stops at 64 bytes or at the end of the line, so a proxy that sends an endless phrase cannot
    // hold the caller here.
    for (size_t n = 0; n < 64 && c != '\n' && c != '\r'; n++) {
        // Drops just the blank between code and phrase: for "HTTP/1.1 403 Forbidden" after_code is
        // that blank and the result is "Forbidden".
        if (n > 0 || c != ' ')
            why += (c >= 0x20 && c < 0x7f) ? c : '.';
        if (net_read(nc, &c, 1) != 1)
            break;
    }
    while (!why.empty() && why.back() == ' ')
        why.pop_back();
    return why;
}

// Sends the CONNECT, judges the first 12 bytes of the answer and, on a 2xx status, reads away the
// rest of the head so that the socket stands at the first tunnel byte. On -1 the connection stays
// open for the caller to close.
int proxy_http_init(net_conn *nc, const char *host, int port, const proxy_conf *pc, errp_rec *errp)
{
    log_verb(TAG, "==>\n");
    if (!proxy_host_is_clean(host)) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy target host invalid");
        return -1;
    }
    log_verb(TAG, "[%s]\n", proxy_http_request(host, port, pc, false).c_str());
    wiped_bytes req;
    {
        // The string is needed just to fill req. It is cleared here by hand, while req clears
        // itself on whichever return is taken.
        std::string text = proxy_http_request(host, port, pc, true);
        req.add(text.data(), text.size());
        explicit_bzero(text.data(), text.size());
    }
    if (proxy_send(nc, req, errp) != 0)
        return -1;
    char head[13];
    ssize_t n = net_read(nc, head, 12);
    log_verb(TAG, "ret=%d\n", (int)n);
    if (n != 12) {
        log_dbg(TAG, "net_read ret=%d !=12 error\n", (int)n);
        if (n <= 0)
            ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy closed the connection without an answer");
        else
            ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy recv len error: its answer ends after %d bytes", (int)n);
        return -1;
    }
    int st = proxy_http_status(head, 12);
    // The -1 for an answer that is not HTTP also falls below 200; the branches inside tell it from
    // a real status.
    if (st < 200 || st > 299) {
        std::string shown = proxy_printable((const uint8_t *)head, 10);
        log_dbg(TAG, "net_read [%s] buf[9]=%c !=2 error\n", shown.c_str(), shown.size() > 9 ? shown[9] : '.');
        if (st == 407 || st == 401) { // tinyproxy answers a wrong password with 401
            ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy user or pwd error");
        } else if (st < 0) {
            ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy answer is not HTTP: it begins [%s]", shown.c_str());
        } else {
            // The 12 bytes read so far end with the code. If the next one cannot be read, a line
            // end stands in for it, so the phrase is empty and the status is reported alone.
            char after = 0;
            if (net_read(nc, &after, 1) != 1)
                after = '\n';
            std::string why = proxy_http_reason(nc, after);
            ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy refused: %d%s%s", st, why.empty() ? "" : " ", why.c_str());
        }
        return -1;
    }
    log_verb(TAG, "read last...\n");
    if (proxy_http_skip_head(nc, errp) != 0)
        return -1;
    log_dbg(TAG, "proxy init ok!!\n");
    return 0;
}

// ---- SOCKS4 and SOCKS4a ----

int proxy_sock4_init(net_conn *nc, const char *host, int port, const proxy_conf *pc, errp_rec *errp)
{
    log_verb(TAG, "==>\n");
    // The request has room for four address bytes, so an IPv6 target is refused before anything is
    // sent.
    if (str_is_ipv6_addr(host)) {
        ERRP_SET(errp, VERR_GENERAL_FAILURE, "SOCK4 does not support IPv6");
        return -1;
    }
    if (host == nullptr || host[0] == '\0' || strlen(host) > SOCKS_FIELD_MAX) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy target host invalid");
        return -1;
    }
    // A name goes to the proxy as it is (SOCKS4a): looked up here it would
    // tell the local resolver where the connection goes.
    struct in_addr v4;
    bool name = inet_pton(AF_INET, host, &v4) != 1;
    wiped_bytes req;
    req.add_byte(4);
    req.add_byte(1);
    req.add_u16be((unsigned)port);
    if (name) {
        log_verb(TAG, "use socks4a\n");
        // An address 0.0.0.x with a non-zero x tells a SOCKS4a proxy to look for a host name
        // behind the user id.
        const uint8_t a[4] = {0, 0, 0, 1};
        req.add(a, 4);
    } else {
        log_verb(TAG, "hostaddr=%x\n", (unsigned)ntohl(v4.s_addr));
        // s_addr is already in network order, so its bytes go out as they lie in memory.
        req.add(&v4.s_addr, 4);
    }
    // The NUL is sent too, as it is what ends the field; an empty user name is a single zero byte.
    req.add(pc->user, strlen(pc->user) + 1);
    if (name)
        req.add(host, strlen(host) + 1);
    if (proxy_send(nc, req, errp) != 0)
        return -1;
    // The answer has a fixed 8 bytes. The first two are judged; the port and address behind them
    // are read just to get them out of the stream.
    uint8_t r[8];
    ssize_t n = net_read(nc, r, 8);
    if (n != 8) {
        log_dbg(TAG, "ret=%d error\n", (int)n);
        ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy read return error: its answer ends after %d bytes",
                 n < 0 ? 0 : (int)n);
        return -1;
    }
    if (r[0] != 0 || r[1] != 90) {
        // 91 refused or failed, 92 and 93: the proxy could not ask identd
        ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy refused: SOCKS4 answer %d%s", r[1],
                 r[0] != 0 ? " (not a SOCKS4 answer)" : r[1] == 91 ? " (request rejected or failed)" : "");
        return -1;
    }
    return 0;
}

// ---- SOCKS5 ----

static const char *proxy_sock5_reply_text(int code)
{
    // Indexed by the reply code itself, so slot 0, the code for success, has to stay in place
    // without a text.
    static constexpr const char *k_texts[] = {
        nullptr,
        "General SOCKS server failure!",
        "Connection not allowed by ruleset!",
        "Network unreachable!",
        "Host unreachable!",
        "Connection refused!",
        "TTL (packet time to live) expired!",
        "SOCKS Command not supported!",
        "Address type not supported!",
    };
    return code >= 1 && code <= 8 ? k_texts[code] : nullptr;
}

// Sends version 1 and both fields with a length byte in front: "bob" and "pw" give 01 03 62 6f 62
// 02 70 77. The casts lose nothing because proxy_sock5_init has refused fields over 255 bytes.
static int proxy_sock5_auth(net_conn *nc, const proxy_conf *pc, errp_rec *errp)
{
    size_t ul = strlen(pc->user), pl = strlen(pc->passwd);
    wiped_bytes req;
    req.add_byte(1);
    req.add_byte((unsigned)ul);
    req.add(pc->user, ul);
    req.add_byte((unsigned)pl);
    req.add(pc->passwd, pl);
    if (proxy_send(nc, req, errp) != 0)
        return -1;
    uint8_t r[2];
    // A proxy that hangs up instead of answering is reported as a refusal too.
    if (net_read(nc, r, 2) != 2 || r[1] != 0) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "Proxy password or user name error");
        return -1;
    }
    return 0;
}

// Appends the connect request, with address type 1 for IPv4, 4 for IPv6 and 3 for a name, which
// the proxy then looks up. "ab.c" with port 443 gives 05 01 00 03 04 61 62 2e 63 01 bb.
static int proxy_sock5_target(wiped_bytes &req, const char *host, int port, errp_rec *errp)
{
    uint8_t a6[16];
    struct in_addr v4;
    req.add_byte(5);
    req.add_byte(1);
    req.add_byte(0);
    if (inet_pton(AF_INET, host, &v4) == 1) {
        req.add_byte(1);
        req.add(&v4.s_addr, 4);
    } else if (inet_pton(AF_INET6, host, a6) == 1) {
        req.add_byte(4);
        req.add(a6, 16);
    } else {
        size_t hl = strlen(host);
        if (hl == 0 || hl > SOCKS_FIELD_MAX) {
            ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy target host invalid");
            return -1;
        }
        req.add_byte(3);
        req.add_byte((unsigned)hl);
        req.add(host, hl);
    }
    req.add_u16be((unsigned)port);
    return 0;
}

// The bound address after a granted connect, by its type.
static int proxy_sock5_skip_bound(net_conn *nc, int atyp, errp_rec *errp)
{
    size_t rest;
    // Holds the longest case, a 255-byte name and its port: 257 bytes.
    uint8_t buf[258];
    switch (atyp) {
    // The counts are the address plus two port bytes: 4 + 2 here, 16 + 2 for IPv6. A name brings
    // its own length byte first.
    case 1: rest = 6; break;
    case 4: rest = 18; break;
    case 3:
        if (net_read(nc, buf, 1) != 1) {
            ERRP_SET(errp, VERR_INVALID_PARAMETER, "Proxy read return error");
            return -1;
        }
        rest = (size_t)buf[0] + 2;
        break;
    default:
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy unkown address type: %d", atyp);
        return -1;
    }
    // The address is not used, but left unread it would reach the owner as the first bytes of the
    // tunnel.
    if (net_read(nc, buf, rest) != (ssize_t)rest) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "Proxy read return error");
        return -1;
    }
    return 0;
}

// Runs the greeting, the password exchange if the proxy picks it, and the connect request, in that
// order; each waits for the answer to the one before.
int proxy_sock5_init(net_conn *nc, const char *host, int port, const proxy_conf *pc, errp_rec *errp)
{
    log_verb(TAG, "=>\n");
    bool with_user = pc->user[0] != '\0';
    // The lengths travel in one byte each.
    if (with_user && (strlen(pc->user) > SOCKS_FIELD_MAX || strlen(pc->passwd) > SOCKS_FIELD_MAX)) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy user or password longer than 255 bytes");
        return -1;
    }
    // Built before the greeting, so that an unusable host fails without a byte sent.
    wiped_bytes conn_req;
    if (host == nullptr || proxy_sock5_target(conn_req, host, port, errp) != 0)
        return -1;

    wiped_bytes hello;
    hello.add_byte(5);
    if (with_user) {
        // A count, then the methods: 0 is no authentication, 2 is user and password. Both are
        // offered, so a proxy that needs no password can say so.
        const uint8_t m[3] = {2, 0, 2};
        hello.add(m, 3);
    } else {
        const uint8_t m[2] = {1, 0};
        hello.add(m, 2);
    }
    if (proxy_send(nc, hello, errp) != 0)
        return -1;
    uint8_t r[4];
    ssize_t n = net_read(nc, r, 2);
    // 0xff is the protocol's own answer for "no acceptable method", so a short read joins that
    // case.
    int method = n == 2 ? r[1] : 0xff;
    // Only a method that was offered is taken.
    if (method != 0 && !(with_user && method == 2))
        method = 0xff;
    if (n != 2 || r[0] != 5 || method == 0xff) {
        log_dbg(TAG, "nrbytes=%d buf[0]=0x%x buf[1]=0x%x error\n", (int)n, n > 0 ? r[0] : 0, n > 1 ? r[1] : 0);
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "Proxy read return error");
        return -1;
    }
    if (method == 2 && proxy_sock5_auth(nc, pc, errp) != 0)
        return -1;

    if (proxy_send(nc, conn_req, errp) != 0)
        return -1;
    // Version, reply code, a reserved byte and the type of the bound address, which decides how
    // much is still to be read.
    n = net_read(nc, r, 4);
    if (n != 4 || r[0] != 5) {
        log_dbg(TAG, "nrbytes=%d error\n", (int)n);
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "Proxy read return error");
        return -1;
    }
    if (r[1] != 0) {
        const char *t = proxy_sock5_reply_text(r[1]);
        if (t)
            ERRP_SET(errp, VERR_GENERAL_FAILURE, "%s", t);
        else
            ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy unkown error: %d", r[1]);
        return -1;
    }
    return proxy_sock5_skip_bound(nc, r[3], errp);
}

// ---- the tunnel ----

os_socket_t proxy_tcp_connect(const char *host, int port, net_open_opts *opts, errp_rec *errp)
{
    log_verb(TAG, "==>\n");
    PL_CHK_ASSERT_TAG(TAG, host != nullptr && opts != nullptr, nullptr);
    int proto = opts->proxy.protocol;
    // While the proxy itself is being connected the options must not name a proxy, or that connect
    // would be asked to go through it as well. The value is put back on success and failure alike.
    // As opts is written here, no other thread may use it during the call.
    opts->proxy.protocol = PROXY_NONE;
    os_socket_t s = sock_tcp_connect(opts->proxy.host, opts->proxy.port, opts, errp);
    opts->proxy.protocol = proto;
    if (s == nullptr) {
        log_dbg(TAG, "connect proxy server %s:%d failed\n", opts->proxy.host, opts->proxy.port);
        return nullptr;
    }
    log_dbg(TAG, "connect proxy ip=%s port=%d ok!\n", opts->proxy.host, opts->proxy.port);

    // Each step of the handshake is bounded by the connect time-out; the
    // owner's abort record stops it as it stops the connect.
    net_conn *nc = static_cast<net_conn *>(os_zalloc(sizeof(net_conn)));
    if (nc == nullptr) {
        sock_tcp_close(s);
        ERRP_SET(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    // The net_conn just borrows the socket: os_free below releases the wrapper and leaves s open.
    nc->type = NET_SOCK_TYPE;
    nc->handle.sock = s;
    nc->read_timeout = opts->connect_timeout;
    nc->abort = opts->abort;
    int r;
    switch (proto) {
    case PROXY_HTTP: r = proxy_http_init(nc, host, port, &opts->proxy, errp); break;
    case PROXY_SOCKS4: r = proxy_sock4_init(nc, host, port, &opts->proxy, errp); break;
    case PROXY_SOCKS5: r = proxy_sock5_init(nc, host, port, &opts->proxy, errp); break;
    default:
        ERRP_SET(errp, VERR_GENERAL_FAILURE, "Unsupported proxy type=%d", proto);
        r = -1;
        break;
    }
    // A wait that ended the handshake left its reason in the connection.
    if (r != 0 && nc->errp.code != 0 && errp != nullptr &&
        (nc->errp.code == VERR_TIMEOUT || nc->errp.code == VERR_USER_CANCELLED)) {
        // Copied first, because ERRP_SET overwrites the message it is built from. "proxy send
        // error" becomes "proxy send error: " plus the connection's own text, and the code becomes
        // that of the time-out or the cancel.
        std::string what = errp->msg;
        ERRP_SET(errp, nc->errp.code, "%s: %s", what.c_str(), errp_msg(&nc->errp));
    }
    os_free(nc);
    if (r != 0) {
        sock_tcp_close(s);
        return nullptr;
    }
    return s;
}
