/*
 * Moves a connection's bytes over a non-blocking socket: net_sock_read and net_sock_write transfer
 * what the socket takes at once and turn to net_sock_wait when it would block. The wait is cut
 * into slices, and the stop word, the abort record and the read time-out are looked at before each
 * one. A call takes its start time once, so all its waits share a single limit. A set closed flag
 * makes later socket transfers fail at once.
 */
#include "libnet/net_sock.h"

#include <errno.h>
#include <string.h>

#include <algorithm>

#include "liblog/log2.h"
#include "libnet/net_inter.h"
#include "libpal/env/os_clock.h"
#include "libpal/os/os_panic.h"

#define TAG "net"

void net_errp_set_os(errp_rec *errp, int eno)
{
    ERRP_SET(errp, os_verr_get(eno), "%s", os_errno_2_str(eno));
}

int net_conn_check_stop(net_conn *nc)
{
    if (__atomic_load_n(&nc->stop, __ATOMIC_ACQUIRE) ||
        net_abort_is_set(nc->abort, nc->read_timeout)) {
        ERRP_SET(&nc->errp, VERR_USER_CANCELLED, "%s", verr2str(VERR_USER_CANCELLED));
        return VERR_USER_CANCELLED;
    }
    return 0;
}

// Milliseconds left of the read time-out counted from start_ms; -1 when
// there is no limit, 0 when it has run out.
static int64_t net_time_left(const net_conn *nc, uint64_t start_ms)
{
    if (nc->read_timeout < 0)
        return -1;
    // A spent time of 900 against a limit of 1000 leaves 100. From 1000 on the result is held at
    // 0, because a negative one would read as "no limit".
    uint64_t spent = os_monotonic_ms() - start_ms;
    return spent >= (uint64_t)nc->read_timeout ? 0 : (int64_t)nc->read_timeout - (int64_t)spent;
}

int net_sock_wait(net_conn *nc, int bits, uint64_t start_ms, int slice_ms)
{
    for (;;) {
        // Looked at before the time-out, so a cancelled call reports the cancel even when its time
        // has run out as well.
        if (net_conn_check_stop(nc) != 0)
            return -1;
        int64_t left = net_time_left(nc, start_ms);
        if (left == 0) {
            ERRP_SET(&nc->errp, VERR_TIMEOUT, "%s", verr2str(VERR_TIMEOUT));
            return -1;
        }
        // With a limit of 1000 and slices of 300 the waits are 300, 300, 300 and 100, and the next
        // turn reports the time-out.
        int slice = left < 0 ? slice_ms : (int)std::min<int64_t>(left, slice_ms);
        int w = os_socket_wait(nc->handle.sock, bits, slice);
        if (w > 0)
            return 1;
        if (w < 0) {
            int e = errno;
            if (e == ECONNRESET || e == EPIPE)
                nc->closed = 1;
            net_errp_set_os(&nc->errp, e);
            log_verb(TAG, "socket_wait error [%d] [%s]\n", e, os_errno_2_str(e));
            return -1;
        }
    }
}

ssize_t net_sock_read(net_conn *nc, void *buf, size_t len)
{
    if (nc->type == NET_STDIO_TYPE)
        return net_stdio_read(nc, buf, len);
    if (nc->closed) {
        ERRP_SET(&nc->errp, VERR_NET_CONNECTION_RESET, "%s", verr2str(VERR_NET_CONNECTION_RESET));
        return -1;
    }
    PL_CHK_ASSERT_TAG(TAG, nc->handle.sock != NULL, -1);
    uint8_t *p = static_cast<uint8_t *>(buf);
    uint64_t start = os_monotonic_ms();
    size_t got = 0;
    while (got < len) {
        ssize_t r = os_socket_recv(nc->handle.sock, p + got, len - got);
        if (r > 0) {
            got += (size_t)r;
            continue;
        }
        // Taken before the log call can change it. When r is 0, errno tells an ended stream (0)
        // from a socket that has nothing to read yet.
        int e = errno;
        if (r < 0) {
            net_errp_set_os(&nc->errp, e);
            log_verb(TAG, "socket_recv error [%d] [%s]\n", e, os_errno_2_str(e));
            return -1;
        }
        if (e == 0) { // the end of the stream
            nc->closed = 1;
            return (ssize_t)got;
        }
        // A time-out or a stop gives -1 even after part of the data has arrived; the count in got
        // is then not reported.
        if (net_sock_wait(nc, OS_SOCKET_WAIT_READ, start, NET_READ_SLICE_MS) < 0)
            return -1;
    }
    return (ssize_t)got;
}

ssize_t net_sock_write(net_conn *nc, const void *data, size_t len)
{
    if (nc->type == NET_STDIO_TYPE)
        return net_stdio_write(nc, data, len);
    if (nc->closed) {
        ERRP_SET(&nc->errp, VERR_NET_CONNECTION_RESET, "%s", verr2str(VERR_NET_CONNECTION_RESET));
        return -1;
    }
    PL_CHK_ASSERT_TAG(TAG, nc->handle.sock != NULL, -1);
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint64_t start = os_monotonic_ms();
    size_t sent = 0;
    while (sent < len) {
        ssize_t r = os_socket_send(nc->handle.sock, p + sent, len - sent);
        if (r > 0) {
            sent += (size_t)r;
            continue;
        }
        if (r < 0) {
            int e = errno;
            if (e == EPIPE || e == ECONNRESET)
                nc->closed = 1;
            net_errp_set_os(&nc->errp, e);
            log_verb(TAG, "socket_send error [%d] [%s]\n", e, os_errno_2_str(e));
            return -1;
        }
        if (net_sock_wait(nc, OS_SOCKET_WAIT_WRITE, start, NET_WRITE_SLICE_MS) < 0)
            return -1;
    }
    return (ssize_t)sent;
}
