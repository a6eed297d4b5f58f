/*
 * Carries the connections that are not sockets: a memory buffer, the standard streams, named pipes
 * and a serial line. The last three share one read loop and one write loop over descriptors, which
 * try to move the full length and wait in short slices, so that a stop or the time-out is noticed.
 * Each open first resets the connection but keeps its read time-out and abort record, so the
 * caller sets those two beforehand. Pipes and serial lines are switched to non-blocking; the
 * standard streams are not.
 */
#include "libnet/net_inter.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>

#include "liblog/log2.h"
#include "libnet/net_sock.h"
#include "libpal/env/os_clock.h"
#include "libpal/env/os_malloc.h"
#include "libpal/os/os_panic.h"
#include "libpal/os/os_pipe.h"
#include "libpal/os/os_serial.h"

#define TAG "net"
#define NET_MEM_FIRST 4096
// A blocking descriptor that polls writable takes this much without waiting.
#define NET_FD_BLOCKING_CHUNK 4096

// ---- memory buffer ----

net_mem *net_mem_new(void)
{
    auto *m = static_cast<net_mem *>(os_zalloc(sizeof(net_mem)));
    if (m == nullptr)
        return nullptr;
    if (mem_buf_init(&m->buf, NET_MEM_FIRST) != 0) {
        os_free(m);
        return nullptr;
    }
    return m;
}

ssize_t net_mem_read(net_mem *m, void *out, size_t len)
{
    PL_CHK_ASSERT_TAG(TAG, m != nullptr && out != nullptr, -1);
    // The written counter covers the writes since the last read, so a read starts it again.
    m->written = 0;
    // With 10 bytes stored and 4 read, a request for 20 copies the remaining 6 and returns 6; the
    // next returns 0. Nothing here waits for more data.
    size_t left = m->buf.length - m->read_pos;
    size_t n = std::min(len, left);
    if (n > 0)
        memcpy(out, m->buf.data + m->read_pos, n);
    m->read_pos += n;
    return (ssize_t)n;
}

ssize_t net_mem_write(net_mem *m, const void *data, size_t len)
{
    PL_CHK_ASSERT_TAG(TAG, m != nullptr && data != nullptr, -1);
    // What was read before is a finished exchange: start a new one.
    if (m->read_pos != 0) {
        // Drops the whole buffer, unread bytes included: after 10 bytes written and 4 read, a
        // write of 3 leaves a length of 3.
        mem_buf_set_len(&m->buf, 0);
        m->read_pos = 0;
    }
    if (mem_buf_append(&m->buf, data, len) != 0)
        return -1;
    m->written += len;
    return (ssize_t)len;
}

void net_mem_close(net_mem *m)
{
    if (m == nullptr)
        return;
    mem_buf_free(&m->buf);
    os_free(m);
}

// ---- descriptors ----

static int net_fd_is_nonblocking(int fd)
{
    // A failing fcntl counts as blocking, so the transfer polls first and the poll reports the bad
    // descriptor.
    int fl = fcntl(fd, F_GETFL);
    return fl >= 0 && (fl & O_NONBLOCK);
}

static int net_fd_set_nonblocking(int fd)
{
    int fl = fcntl(fd, F_GETFL);
    return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0 ? 0 : -1;
}

// 1 ready, or -1 with nc->errp: stopped, timed out, or the wait failed.
static int net_fd_wait(net_conn *nc, int fd, short events, uint64_t start_ms, int slice_ms)
{
    for (;;) {
        if (net_conn_check_stop(nc) != 0)
            return -1;
        int slice = slice_ms;
        if (nc->read_timeout >= 0) {
            // start_ms is the start of the whole transfer, so bytes trickling in do not extend the
            // limit. With a limit of 1000 ms, 800 spent and a slice of 300, the poll waits 200 ms;
            // at 1000 spent the wait fails.
            uint64_t spent = os_monotonic_ms() - start_ms;
            if (spent >= (uint64_t)nc->read_timeout) {
                ERRP_SET(&nc->errp, VERR_TIMEOUT, "%s", verr2str(VERR_TIMEOUT));
                return -1;
            }
            slice = (int)std::min<uint64_t>((uint64_t)nc->read_timeout - spent, (uint64_t)slice_ms);
        }
        struct pollfd p = {fd, events, 0};
        int r = poll(&p, 1, slice);
        // Back to the top, where the stop request and the remaining time are checked again, so
        // signals cannot stretch the wait.
        if (r < 0 && errno == EINTR)
            continue;
        // poll reports an invalid descriptor as a ready one with POLLNVAL and sets no errno, so
        // EBADF is put in by hand.
        if (r < 0 || (r > 0 && (p.revents & POLLNVAL))) {
            int e = r < 0 ? errno : EBADF;
            net_errp_set_os(&nc->errp, e);
            log_verb(TAG, "poll error [%d] [%s]\n", e, os_errno_2_str(e));
            return -1;
        }
        // A hang-up or an error is ready too: the transfer then tells which.
        if (r > 0)
            return 1;
    }
}

ssize_t net_fd_read(net_conn *nc, int fd, void *buf, size_t len)
{
    // The read that meets the end of the stream returns its short count; the next call fails here.
    if (nc->closed) {
        ERRP_SET(&nc->errp, VERR_NET_CONNECTION_RESET, "%s", verr2str(VERR_NET_CONNECTION_RESET));
        return -1;
    }
    uint8_t *p = static_cast<uint8_t *>(buf);
    uint64_t start = os_monotonic_ms();
    bool nonblocking = net_fd_is_nonblocking(fd);
    size_t got = 0;
    while (got < len) {
        // A blocking descriptor is read only once it polls readable.
        if (!nonblocking && net_fd_wait(nc, fd, POLLIN, start, NET_READ_SLICE_MS) < 0)
            return -1;
        ssize_t r = read(fd, p + got, len - got);
        if (r > 0) {
            got += (size_t)r;
            continue;
        }
        // EIO: the other side of a terminal went away.
        if (r == 0 || errno == EIO) {
            // End of stream is no failure: the bytes so far are returned, perhaps 0, and closed
            // tells the caller why the count is short. A time-out or a stop returns -1 instead,
            // even if some bytes have arrived.
            nc->closed = 1;
            return (ssize_t)got;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            int e = errno;
            net_errp_set_os(&nc->errp, e);
            log_verb(TAG, "read error [%d] [%s]\n", e, os_errno_2_str(e));
            return -1;
        }
        // A non-blocking descriptor is read first and polled only when it has nothing to give.
        if (net_fd_wait(nc, fd, POLLIN, start, NET_READ_SLICE_MS) < 0)
            return -1;
    }
    return (ssize_t)got;
}

ssize_t net_fd_write(net_conn *nc, int fd, const void *data, size_t len)
{
    if (nc->closed) {
        ERRP_SET(&nc->errp, VERR_NET_CONNECTION_RESET, "%s", verr2str(VERR_NET_CONNECTION_RESET));
        return -1;
    }
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint64_t start = os_monotonic_ms();
    bool nonblocking = net_fd_is_nonblocking(fd);
    size_t sent = 0;
    while (sent < len) {
        size_t n = len - sent;
        if (!nonblocking) {
            if (net_fd_wait(nc, fd, POLLOUT, start, NET_WRITE_SLICE_MS) < 0)
                return -1;
            // A larger write could block past the stop check and the time-out. 10000 bytes go out
            // as 4096, 4096 and 1808 if each write takes its full share, with a poll before each.
            n = std::min<size_t>(n, NET_FD_BLOCKING_CHUNK);
        }
        ssize_t r = write(fd, p + sent, n);
        if (r > 0) {
            sent += (size_t)r;
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            int e = errno;
            // The other side is gone, so later transfers on this connection fail at once.
            if (e == EPIPE || e == EIO)
                nc->closed = 1;
            net_errp_set_os(&nc->errp, e);
            log_verb(TAG, "write error [%d] [%s]\n", e, os_errno_2_str(e));
            return -1;
        }
        // Reached when the descriptor is full, and also when write returned 0, so neither case
        // spins.
        if (net_fd_wait(nc, fd, POLLOUT, start, NET_WRITE_SLICE_MS) < 0)
            return -1;
    }
    return (ssize_t)sent;
}

// ---- standard streams ----

static void net_conn_init(net_conn *nc, int type)
{
    // These two survive the memset and must hold proper values before an open. The rest is zeroed,
    // an old handle included, so a connection in use has to be closed first. A time-out of 0
    // becomes 15000 ms, while a negative one stays as no limit.
    int timeout = nc->read_timeout;
    net_abort *abort = nc->abort;
    memset(nc, 0, sizeof(*nc));
    nc->type = type;
    nc->read_timeout = timeout ? timeout : NET_DEF_READ_TIMEOUT_S * 1000;
    nc->abort = abort;
}

int net_open_stdio(net_conn *nc)
{
    PL_CHK_ASSERT_TAG(TAG, nc != nullptr, -1);
    net_conn_init(nc, NET_STDIO_TYPE);
    return 0;
}

// The streams are shared with the rest of the process: their descriptors
// stay blocking, and each transfer waits for readiness first.
ssize_t net_stdio_read(net_conn *nc, void *buf, size_t len)
{
    // Without a connection a temporary one stands in, with no time limit; its closed mark and
    // error text are lost on return.
    net_conn tmp;
    if (nc == nullptr) {
        memset(&tmp, 0, sizeof(tmp));
        tmp.read_timeout = -1;
        nc = &tmp;
    }
    return net_fd_read(nc, STDIN_FILENO, buf, len);
}

ssize_t net_stdio_write(net_conn *nc, const void *data, size_t len)
{
    net_conn tmp;
    if (nc == nullptr) {
        memset(&tmp, 0, sizeof(tmp));
        tmp.read_timeout = -1;
        nc = &tmp;
    }
    // Text already buffered for standard output goes first.
    fflush(stdout);
    return net_fd_write(nc, STDOUT_FILENO, data, len);
}

// ---- named pipes ----

int net_open_pipe_srv(net_conn *nc, const char *name)
{
    PL_CHK_ASSERT_TAG(TAG, nc != nullptr && name != nullptr, -1);
    net_conn_init(nc, NET_PIPE_SRV_TYPE);
    os_name_pipe *p = os_name_pipe_srv_open(name);
    if (p == nullptr) {
        net_errp_set_os(&nc->errp, errno);
        return -1;
    }
    if (os_name_pipe_srv_wait_connect(p) != 0 || net_fd_set_nonblocking(p->in_fd) != 0 ||
        net_fd_set_nonblocking(p->out_fd) != 0) {
        // errno is recorded before the close, which could overwrite it. The handle is stored only
        // after all steps succeeded.
        net_errp_set_os(&nc->errp, errno);
        os_name_pipe_srv_close(p);
        return -1;
    }
    nc->handle.psrv = p;
    return 0;
}

int net_open_pipe_cli(net_conn *nc, const char *name)
{
    PL_CHK_ASSERT_TAG(TAG, nc != nullptr && name != nullptr, -1);
    net_conn_init(nc, NET_PIPE_CLI_TYPE);
    os_name_pipe_cli *c = os_name_pipe_cli_open(name);
    if (c == nullptr) {
        net_errp_set_os(&nc->errp, errno);
        return -1;
    }
    if (net_fd_set_nonblocking(c->in_fd) != 0 || net_fd_set_nonblocking(c->out_fd) != 0) {
        net_errp_set_os(&nc->errp, errno);
        os_name_pipe_cli_close(c);
        return -1;
    }
    nc->handle.pcli = c;
    return 0;
}

ssize_t npipe_read(net_conn *nc, void *buf, size_t len)
{
    PL_ASSERT_TAG(TAG, nc->type == NET_PIPE_SRV_TYPE || nc->type == NET_PIPE_CLI_TYPE);
    if (nc->type == NET_PIPE_SRV_TYPE) {
        // The server end is asked first whether its pipe is closed; the client end learns of it
        // when read returns 0.
        if (os_name_pipe_srv_is_closed(nc->handle.psrv)) {
            ERRP_SET(&nc->errp, VERR_NET_CONNECTION_RESET, "%s", verr2str(VERR_NET_CONNECTION_RESET));
            return -1;
        }
        return net_fd_read(nc, nc->handle.psrv->in_fd, buf, len);
    }
    return net_fd_read(nc, nc->handle.pcli->in_fd, buf, len);
}

ssize_t npipe_write(net_conn *nc, const void *data, size_t len)
{
    PL_ASSERT_TAG(TAG, nc->type == NET_PIPE_SRV_TYPE || nc->type == NET_PIPE_CLI_TYPE);
    if (nc->type == NET_PIPE_SRV_TYPE)
        return net_fd_write(nc, nc->handle.psrv->out_fd, data, len);
    return net_fd_write(nc, nc->handle.pcli->out_fd, data, len);
}

// ---- serial line ----

int net_open_serial(net_conn *nc, const char *path, int baud)
{
    PL_CHK_ASSERT_TAG(TAG, nc != nullptr && path != nullptr, -1);
    net_conn_init(nc, NET_SERIAL_TYPE);
    int fd = os_serial_open(path, baud);
    if (fd <= 0) {
        net_errp_set_os(&nc->errp, errno);
        return -1;
    }
    // Bytes as they are: no line editing, echo or newline translation.
    struct termios tio;
    // cfmakeraw returns nothing, so the comma slips it in between reading the settings and writing
    // them back. The || chain stops at the first failure, so settings that could not be read are
    // never applied.
    if (tcgetattr(fd, &tio) != 0 || (cfmakeraw(&tio), tcsetattr(fd, TCSANOW, &tio)) != 0 ||
        net_fd_set_nonblocking(fd) != 0) {
        net_errp_set_os(&nc->errp, errno);
        os_serial_close(fd);
        return -1;
    }
    // Stored plus one, so that a zeroed handle means nothing is open: descriptor 5 is kept as 6,
    // and the transfers subtract the one again.
    nc->handle.fd1 = (intptr_t)fd + 1;
    return 0;
}

ssize_t net_serial_read(net_conn *nc, void *buf, size_t len)
{
    return net_fd_read(nc, (int)(nc->handle.fd1 - 1), buf, len);
}

ssize_t net_serial_write(net_conn *nc, const void *data, size_t len)
{
    return net_fd_write(nc, (int)(nc->handle.fd1 - 1), data, len);
}

int net_inter_close(net_conn *nc)
{
    switch (nc->type) {
    // The process still uses its standard streams, so they stay open.
    case NET_STDIO_TYPE:
        return 0;
    case NET_PIPE_SRV_TYPE:
        os_name_pipe_srv_close(nc->handle.psrv);
        break;
    case NET_PIPE_CLI_TYPE:
        os_name_pipe_cli_close(nc->handle.pcli);
        break;
    case NET_SERIAL_TYPE:
        if (nc->handle.fd1 > 0)
            os_serial_close((int)(nc->handle.fd1 - 1));
        break;
    case NET_MEM_TYPE:
        net_mem_close(nc->handle.mem);
        break;
    default:
        return -1;
    }
    // Clears the union for whichever member was in use, so a second close of a serial line or
    // memory buffer finds nothing to release.
    nc->handle.ptr = nullptr;
    return 0;
}
