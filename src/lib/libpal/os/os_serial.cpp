/*
 * Opens a terminal device at a fixed rate and moves bytes over it with bounded waits for input.
 * os_serial_open returns a blocking descriptor, so os_serial_read calls serial_wait before each
 * read to keep the timeout in force. os_serial_write has no time limit and repeats until the whole
 * buffer is written or an error occurs.
 */
#include "libpal/os/os_serial.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "liblog/log2.h"
#include "libpal/env/os_mutex.h"

#define TAG "pal"

static const struct {
    int rate;
    speed_t speed;
} s_bauds[] = {
    {38400, B38400}, {19200, B19200}, {9600, B9600}, {4800, B4800},
    {2400, B2400},   {1200, B1200},   {300, B300},
};

// Keeps the errno of the failed step, which close could overwrite, and returns the 0 that
// os_serial_open uses for failure.
static int serial_fail(int fd) {
    int e = errno;
    close(fd);
    errno = e;
    return 0;
}

int os_serial_open(const char *path, int baud) {
    // O_NONBLOCK keeps open from waiting for a carrier signal and is removed again below. O_NOCTTY
    // stops the device from becoming the controlling terminal.
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        log_lvl(LOG_L_ERR | LOG_F_ERRNO, TAG, "open %s error: ", path);
        return 0;
    }
    // 0 means failure to callers: never hand out descriptor 0.
    if (fd == 0) {
        int d = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        close(fd);
        if (d < 0) {
            log_lvl(LOG_L_ERR | LOG_F_ERRNO, TAG, "open %s error: ", path);
            return 0;
        }
        fd = d;
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0) {
        log_lvl(LOG_L_ERR | LOG_F_ERRNO, TAG, "fcntl %s error: ", path);
        return serial_fail(fd);
    }
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0) {
        log_lvl(LOG_L_ERR | LOG_F_ERRNO, TAG, "tcgetattr error: ");
        return serial_fail(fd);
    }
    // Only the listed rates match; 115200, for instance, ends in EINVAL. Apart from the speed, the
    // settings stay as tcgetattr read them.
    for (const auto &b : s_bauds) {
        if (b.rate != baud)
            continue;
        cfsetispeed(&tio, b.speed);
        cfsetospeed(&tio, b.speed);
        // The chosen speed only takes effect once applied to the device.
        if (tcsetattr(fd, TCSANOW, &tio) != 0) {
            log_lvl(LOG_L_ERR | LOG_F_ERRNO, TAG, "tcsetattr error: ");
            return serial_fail(fd);
        }
        return fd;
    }
    log_err(TAG, "BaudRate=%d invaild\n", baud);
    close(fd);
    errno = EINVAL;
    return 0;
}

// 1 readable, 0 time-out, -1 failed.
static int serial_wait(int fd, int ms) {
    if (fd < 0) {
        errno = EBADF;
        log_lvl(LOG_L_ERR | LOG_F_ERRNO, TAG, "select error: ");
        return -1;
    }
    struct pollfd p = {fd, POLLIN, 0};
    for (;;) {
        // A negative time is treated as 0, since poll would take it as a wait without end.
        int r = poll(&p, 1, ms < 0 ? 0 : ms);
        if (r < 0 && errno == EINTR)
            continue;
        // poll reports a closed descriptor as an event and not as a failure, so it is turned into
        // EBADF here.
        if (r > 0 && (p.revents & POLLNVAL)) {
            errno = EBADF;
            r = -1;
        }
        if (r < 0) {
            log_lvl(LOG_L_ERR | LOG_F_ERRNO, TAG, "select error: ");
            return -1;
        }
        return r > 0;
    }
}

// The time limit applies to each silence and not to the whole transfer. With len 10 and ms 100,
// four bytes followed by silence return 4 about 100 ms after the last one.
ssize_t os_serial_read(int fd, void *buf, size_t len, int ms) {
    int w = serial_wait(fd, ms);
    if (w <= 0)
        return w;
    auto *p = static_cast<char *>(buf);
    size_t got = 0;
    while (got < len) {
        // Later reads are bounded too: a line that goes silent must not hang us.
        if (got > 0 && serial_wait(fd, ms) <= 0)
            break;
        ssize_t r = read(fd, p + got, len - got);
        if (r > 0) {
            got += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        // An error after some bytes have arrived does not discard them: the count so far is
        // returned.
        if (r < 0 && got == 0)
            return -1;
        break;
    }
    return static_cast<ssize_t>(got);
}

// Returns either len or -1; after -1 part of the data may have gone out already.
ssize_t os_serial_write(int fd, const void *data, size_t len) {
    const auto *p = static_cast<const char *>(data);
    size_t done = 0;
    while (done < len) {
        ssize_t r = write(fd, p + done, len - done);
        if (r > 0) {
            done += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            os_sleep(1);
            continue;
        }
        return -1;
    }
    return static_cast<ssize_t>(len);
}

int os_serial_close(int fd) {
    return close(fd);
}
