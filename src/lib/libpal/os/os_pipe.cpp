/*
 * Joins a server and a client through two one-way FIFOs whose paths are built from a shared
 * directory, a name and an end number. The server first makes the FIFOs with
 * os_name_pipe_srv_open, then blocks in os_name_pipe_srv_wait_connect until a client opens the
 * same name. Both sides must use the same directory and open the FIFOs in the same order, or they
 * wait for each other. Reads and writes then go straight to the descriptors.
 */
#include "libpal/os/os_pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/os/os_panic.h"

#define TAG "pal"
#define PIPE_PATH_MAX 4096

// Read when a path is built, so a change affects later opens only; an opened server keeps its own
// copies of its paths. No lock guards it.
static char s_dir[PIPE_PATH_MAX] = "/tmp";

const char *os_name_pipe_dir(void) {
    return s_dir;
}

void os_name_pipe_set_dir(const char *dir) {
    snprintf(s_dir, sizeof(s_dir), "%s", dir && *dir ? dir : "/tmp");
}

// The name becomes part of a path in a shared directory: no separators, no dot names.
static int pipe_path(char *buf, const char *name, int end) {
    if (!name || !*name || strchr(name, '/') || !strcmp(name, ".") || !strcmp(name, "..")) {
        errno = EINVAL;
        return -1;
    }
    // The name "job" with end 0 gives "/tmp/job_0" in the default directory. snprintf does not
    // count the end zero, so a result equal to PIPE_PATH_MAX is already cut.
    int n = snprintf(buf, PIPE_PATH_MAX, "%s/%s_%d", os_name_pipe_dir(), name, end);
    if (n < 0 || n >= PIPE_PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

// Only a FIFO of our own that nobody else may open counts; a file planted in
// a shared directory is never used.
static int pipe_fifo_ok(const struct stat *st) {
    // The mask 077 covers the group and other bits: 0600 passes, 0620 is refused.
    if (!S_ISFIFO(st->st_mode) || st->st_uid != geteuid() || (st->st_mode & 077)) {
        errno = EPERM;
        return 0;
    }
    return 1;
}

static int pipe_make(const char *path) {
    if (mkfifo(path, 0600) == 0)
        return 0;
    if (errno != EEXIST)
        return -1;
    struct stat st;
    // A FIFO left from an earlier run is used again if it passes the check. lstat examines a link
    // itself, so a link is refused even when it leads to a proper FIFO.
    if (lstat(path, &st) != 0)
        return -1;
    return pipe_fifo_ok(&st) ? 0 : -1;
}

// Without O_NONBLOCK, opening a FIFO waits until the other end is opened. The check uses fstat on
// the descriptor, so it judges the object really opened, whatever happens to the path.
static int pipe_open(const char *path, int flags) {
    int fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !pipe_fifo_ok(&st)) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

os_name_pipe *os_name_pipe_srv_open(const char *name) {
    char in[PIPE_PATH_MAX], out[PIPE_PATH_MAX];
    if (pipe_path(in, name, 0) != 0 || pipe_path(out, name, 1) != 0)
        return nullptr;
    if (pipe_make(in) != 0 || pipe_make(out) != 0) {
        log_lvl(LOG_L_ERR | LOG_F_ERRNO, TAG, "mkfifo [%s] error: ", name);
        return nullptr;
    }
    auto *p = static_cast<os_name_pipe *>(os_zalloc(sizeof(os_name_pipe)));
    if (!p)
        return nullptr;
    // Set before the first possible os_name_pipe_srv_close, which would take a zeroed field for
    // descriptor 0 and close it.
    p->in_fd = p->out_fd = -1;
    p->in_path = os_strdup(in);
    p->out_path = os_strdup(out);
    if (!p->in_path || !p->out_path) {
        os_name_pipe_srv_close(p);
        return nullptr;
    }
    return p;
}

int os_name_pipe_srv_wait_connect(os_name_pipe *p) {
    PL_CHK_ASSERT(p, -1);
    if (p->in_fd >= 0 && p->out_fd >= 0)
        return 0;
    // Read end first: the client opens its write end first, so neither waits forever.
    int in = pipe_open(p->in_path, O_RDONLY);
    if (in < 0) {
        log_lvl(LOG_L_ERR | LOG_F_ERRNO, TAG, "open [%s] error: ", p->in_path);
        return -1;
    }
    int out = pipe_open(p->out_path, O_WRONLY);
    if (out < 0) {
        log_lvl(LOG_L_ERR | LOG_F_ERRNO, TAG, "open [%s] error: ", p->out_path);
        close(in);
        return -1;
    }
    // Stored only when both ends are open, so the server never appears half connected and a failed
    // call can be repeated.
    p->in_fd = in;
    p->out_fd = out;
    return 0;
}

int os_name_pipe_srv_is_connected(os_name_pipe *p) {
    PL_CHK_ASSERT(p, 0);
    if (p->in_fd < 0 || p->out_fd < 0)
        os_name_pipe_srv_wait_connect(p);
    return p->in_fd >= 0 && p->out_fd >= 0;
}

int os_name_pipe_srv_is_closed(os_name_pipe *) {
    return 0;
}

// Follows read(): the count may be short, and 0 means that the client has closed its write end.
ssize_t os_name_pipe_srv_read(os_name_pipe *p, void *buf, size_t len) {
    PL_CHK_ASSERT(p && buf, -1);
    return read(p->in_fd, buf, len);
}

ssize_t os_name_pipe_srv_write(os_name_pipe *p, const void *data, size_t len) {
    PL_CHK_ASSERT(p && data, -1);
    return write(p->out_fd, data, len);
}

int os_name_pipe_srv_flush(os_name_pipe *) {
    return -1;
}

int os_name_pipe_srv_close(os_name_pipe *p) {
    if (!p)
        return 0;
    if (p->in_fd >= 0)
        close(p->in_fd);
    if (p->out_fd >= 0)
        close(p->out_fd);
    os_free(p->in_path);
    os_free(p->out_path);
    os_free(p);
    return 0;
}

os_name_pipe_cli *os_name_pipe_cli_open(const char *name) {
    char out[PIPE_PATH_MAX], in[PIPE_PATH_MAX];
    if (pipe_path(out, name, 0) != 0 || pipe_path(in, name, 1) != 0)
        return nullptr;
    // The client's output is the server's input, N_0. If the client opened N_1 first, both sides
    // would wait for a writer.
    int ofd = pipe_open(out, O_WRONLY);
    if (ofd < 0) {
        log_lvl(LOG_L_DBG | LOG_F_ERRNO, TAG, "open [%s] error: ", out);
        return nullptr;
    }
    int ifd = pipe_open(in, O_RDONLY);
    if (ifd < 0) {
        log_lvl(LOG_L_DBG | LOG_F_ERRNO, TAG, "open [%s] error: ", in);
        close(ofd);
        return nullptr;
    }
    auto *c = static_cast<os_name_pipe_cli *>(os_zalloc(sizeof(os_name_pipe_cli)));
    if (!c) {
        close(ofd);
        close(ifd);
        return nullptr;
    }
    c->out_fd = ofd;
    c->in_fd = ifd;
    return c;
}

ssize_t os_name_pipe_cli_read(os_name_pipe_cli *c, void *buf, size_t len) {
    PL_CHK_ASSERT(c && buf, -1);
    return read(c->in_fd, buf, len);
}

ssize_t os_name_pipe_cli_write(os_name_pipe_cli *c, const void *data, size_t len) {
    PL_CHK_ASSERT(c && data, -1);
    return write(c->out_fd, data, len);
}

int os_name_pipe_cli_close(os_name_pipe_cli *c) {
    if (!c)
        return 0;
    // Needs no test for -1, as os_name_pipe_cli_open returns an object only with both descriptors
    // open.
    close(c->out_fd);
    close(c->in_fd);
    os_free(c);
    return 0;
}
