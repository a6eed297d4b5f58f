/*
 * Opens TCP and UDP sockets to a host and port and passes plain transfers on to the platform
 * layer. A TCP connect goes to the proxy code when the options name a protocol; otherwise the host
 * is resolved, the socket created and its options set, and then it is either tried once or driven
 * by sock_connect_loop until it connects, fails, times out or is aborted. Failing paths after
 * creation go through sock_fail_close, so the caller gets either an open socket or null.
 */
#include "libnet/sock_cli.h"

#include <errno.h>
#include <string.h>

#include "liblog/log2.h"
#include "libnet/net_sock.h"
#include "libnet/sock_proxy.h"
#include "libpal/env/os_clock.h"
#include "libpal/os/os_panic.h"

#define TAG "net"
#define CONNECT_SLICE_MS 200

static os_socket_t sock_fail_close(os_socket_t s)
{
    // Closing may change errno, so the reason for the failure is kept across it. The null result
    // lets callers clean up and return in one statement.
    int e = errno;
    sock_tcp_close(s);
    errno = e;
    return nullptr;
}

// A connect that call failed with errno e: refused, or the system's reason.
static os_socket_t sock_connect_failed(os_socket_t s, int e, const char *call, const char *where, errp_rec *errp)
{
    // A refusal is an ordinary answer from the peer, so it goes only into errp; other errors are
    // logged as well.
    if (os_verr_get(e) == VERR_NET_CONNECTION_REFUSED) {
        ERRP_SET(errp, VERR_NET_CONNECTION_REFUSED, "connection refused");
    } else {
        log_lvl(LOG_L_ERR | LOG_F_ERRNO, TAG, "%s %s error: ", call, where);
        net_errp_set_os(errp, e);
    }
    return sock_fail_close(s);
}

static bool sock_resolve(const char *host, int port, os_ipaddr *addr, errp_rec *errp)
{
    os_ipaddr_clear(addr);
    if (os_addrinfo_addr(host, addr) <= 0) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "addrinfo_addr %s failed", host);
        return false;
    }
    // Set after the lookup, which fills in the address for the host alone.
    os_ipaddr_port_set(addr, (uint16_t)port);
    return true;
}

static void sock_set_options(os_socket_t s, const net_open_opts *opts)
{
    // Done before the connect because TCP settles its window scaling in the handshake. A size of 0
    // or less keeps the system's defaults, and an option that fails costs a warning, not the
    // connection.
    if (opts->sock_buf_size > 0) {
        if (os_socket_ctrl(s, OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE, opts->sock_buf_size) != 1)
            log_warn(TAG, "OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE %d error\n", opts->sock_buf_size);
        if (os_socket_ctrl(s, OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE, opts->sock_buf_size) != 1)
            log_warn(TAG, "OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE %d error\n", opts->sock_buf_size);
    }
    if (os_socket_ctrl(s, OS_SOCKET_CTRL_SET_TCP_NODELAY, 1) != 1)
        log_warn(TAG, "OS_SOCKET_CTRL_SET_TCP_NODELAY error\n");
}

// Waits in short slices so a time-out or an abort is noticed promptly.
static os_socket_t sock_connect_loop(os_socket_t s, const os_ipaddr *addr, const net_open_opts *opts,
                                     errp_rec *errp)
{
    char where[OS_IPADDR_CSTR_MAXN];
    os_ipaddr_cstr(addr, where, sizeof(where));
    uint64_t start = os_monotonic_ms();
    for (;;) {
        // 1 means connected, a negative value failed, and 0 still in progress. Once the socket
        // turns writable the call is repeated to learn how the attempt ended, since writability
        // alone also follows a failed connect.
        int c = os_socket_connect(s, addr);
        if (c == 1)
            return s;
        if (c < 0)
            return sock_connect_failed(s, errno, "os_socket_connect", where, errp);
        for (;;) {
            // A negative limit waits without end. The slice is not shortened to the time left, so
            // a limit of 500 is noticed after the third 200 ms wait, at about 600.
            if (opts->connect_timeout >= 0 &&
                os_monotonic_ms() - start >= (uint64_t)opts->connect_timeout) {
                ERRP_SET(errp, VERR_TIMEOUT, "connection timeout");
                return sock_fail_close(s);
            }
            if (net_abort_is_set(opts->abort, opts->connect_timeout)) {
                ERRP_SET(errp, VERR_CANCELLED, "connection aborted");
                return sock_fail_close(s);
            }
            int w = os_socket_wait(s, OS_SOCKET_WAIT_WRITE, CONNECT_SLICE_MS);
            if (w > 0)
                break;
            if (w < 0)
                return sock_connect_failed(s, errno, "os_socket_wait", where, errp);
        }
    }
}

os_socket_t sock_tcp_connect(const char *host, int port, net_open_opts *opts, errp_rec *errp)
{
    PL_CHK_ASSERT_TAG(TAG, host != nullptr && opts != nullptr, nullptr);
    if (opts->proxy.protocol != PROXY_NONE)
        return proxy_tcp_connect(host, port, opts, errp);
    os_ipaddr addr;
    if (!sock_resolve(host, port, &addr, errp))
        return nullptr;
    os_socket_t s = os_socket_init(OS_SOCKET_TYPE_TCP, os_ipaddr_family(&addr));
    if (s == nullptr) {
        // Saved before logging, which may overwrite errno.
        int e = errno;
        log_lvl(LOG_L_ERR | LOG_F_ERRNO, TAG, "os_socket_init failed: ");
        net_errp_set_os(errp, e);
        return nullptr;
    }
    sock_set_options(s, opts);
    // One attempt without waiting: the socket is returned even while the connect is in progress,
    // so the caller must wait for it to finish. connect_timeout and the abort record are not
    // consulted here.
    if (opts->single_try) {
        if (os_socket_connect(s, &addr) >= 0)
            return s;
        net_errp_set_os(errp, errno);
        return sock_fail_close(s);
    }
    return sock_connect_loop(s, &addr, opts, errp);
}

int sock_tcp_close(os_socket_t sock)
{
    // Null is accepted, so cleanup code can call this without a test of its own.
    if (sock == nullptr)
        return 0;
    os_socket_kill(sock, 2);
    os_socket_exit(sock);
    return 0;
}

os_socket_t sock_udp_open(const char *host, int port, errp_rec *errp)
{
    PL_CHK_ASSERT_TAG(TAG, host != nullptr, nullptr);
    os_ipaddr addr;
    if (!sock_resolve(host, port, &addr, errp))
        return nullptr;
    os_socket_t s = os_socket_init(OS_SOCKET_TYPE_UDP, os_ipaddr_family(&addr));
    if (s == nullptr) {
        net_errp_set_os(errp, errno);
        return nullptr;
    }
    // Connecting a UDP socket sends nothing. It fixes the peer, so sock_send and sock_recv work
    // without an address.
    if (os_socket_connect(s, &addr) < 0) {
        net_errp_set_os(errp, errno);
        return sock_fail_close(s);
    }
    return s;
}

int sock_kill(os_socket_t sock, int how)
{
    // The platform call reports success as 1; callers here get the usual 0 or -1.
    return os_socket_kill(sock, how) == 1 ? 0 : -1;
}

ssize_t sock_send(os_socket_t sock, const void *data, size_t len)
{
    return os_socket_send(sock, data, len);
}

ssize_t sock_recv(os_socket_t sock, void *data, size_t len)
{
    // The platform's result passes through unchanged: 0 may mean the end of the stream or nothing
    // to read yet, and errno tells which.
    return os_socket_recv(sock, data, len);
}

ssize_t sock_urecv(os_socket_t sock, os_ipaddr *from, void *data, size_t len)
{
    return os_socket_urecv(sock, from, data, len);
}

ssize_t sock_usend(os_socket_t sock, const os_ipaddr *to, const void *data, size_t len)
{
    return os_socket_usend(sock, to, data, len);
}
