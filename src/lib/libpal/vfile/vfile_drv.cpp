/*
 * Gives the stream layer five sources of bytes behind one record of function pointers. Each driver
 * reads the opaque handle word in its own way: as a pointer to an os_file, a drv_mem or a FILE, or
 * as a descriptor plus one. The memory text and the command share drv_mem for seeking and reading,
 * because a command's output is collected in full at open and served from memory afterwards.
 * vzfile_drv_init has to fill the table before vzfile_drv_get can find a row. Driver 0 can be
 * replaced at run time, in place, so pointers to its record stay valid.
 */
#include "libpal/vfile/vfile_drv.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "libpal/env/os_malloc.h"
#include "libpal/os/os_panic.h"

// ---- 0: local files through os_file ----

static uintptr_t drv_file_open(uintptr_t, const char *path, uint32_t flags) {
    return reinterpret_cast<uintptr_t>(os_file_open(path, flags));
}
// os_file reports success as true while the driver slot wants 0 or -1, so the result is converted
// here and in the flush below.
static int drv_file_close(uintptr_t h) {
    return os_file_close(reinterpret_cast<os_file *>(h)) ? 0 : -1;
}
static int64_t drv_file_size(uintptr_t h) { return os_file_size(reinterpret_cast<os_file *>(h)); }
static int64_t drv_file_seek(uintptr_t h, int64_t off, int whence) {
    return os_file_seek(reinterpret_cast<os_file *>(h), off, whence);
}
static ssize_t drv_file_read(uintptr_t h, void *buf, size_t n) {
    return os_file_read(reinterpret_cast<os_file *>(h), buf, n);
}
static ssize_t drv_file_write(uintptr_t h, const void *buf, size_t n) {
    return os_file_write(reinterpret_cast<os_file *>(h), buf, n);
}
static int drv_file_flush(uintptr_t h) {
    return os_file_fsync(reinterpret_cast<os_file *>(h)) ? 0 : -1;
}

// ---- 1: a text in memory; 3: captured command output ----

struct drv_mem {
    // Borrowed from the caller for driver 1; for driver 3 it equals owned, which is the pointer
    // that close frees.
    const char *text;
    char *owned;  // command output
    // Can be negative or past len after a seek, so drv_mem_read checks it before use.
    int64_t pos;
    int64_t len;
    pid_t pid;  // command, reaped at close
};

// No bounds at seek time; a read outside the text reads nothing.
static int64_t drv_mem_seek(uintptr_t h, int64_t off, int whence) {
    drv_mem *m = reinterpret_cast<drv_mem *>(h);
    switch (whence) {
        case 0: m->pos = off; break;
        case 1: m->pos += off; break;
        // With len 10 and off -3 the position becomes 7, and the next read gives at most 3 bytes.
        case 2: m->pos = m->len + off; break;
        default: break;
    }
    return m->pos;
}
static ssize_t drv_mem_read(uintptr_t h, void *buf, size_t n) {
    drv_mem *m = reinterpret_cast<drv_mem *>(h);
    // Has to come before the subtraction below, which would otherwise go negative and turn into a
    // huge size_t.
    if (m->pos < 0 || m->pos >= m->len) return 0;
    size_t left = static_cast<size_t>(m->len - m->pos);
    if (n > left) n = left;
    memcpy(buf, m->text + m->pos, n);
    m->pos += static_cast<int64_t>(n);
    return static_cast<ssize_t>(n);
}
static int64_t drv_mem_size(uintptr_t h) { return reinterpret_cast<drv_mem *>(h)->len; }

// The path argument is the content itself. It is borrowed, not copied, and its length is measured
// once here, so text appended later is not seen.
static uintptr_t drv_str_open(uintptr_t, const char *path, uint32_t) {
    if (!path) return 0;
    drv_mem *m = static_cast<drv_mem *>(os_zalloc(sizeof(drv_mem)));
    if (!m) return 0;
    m->text = path;
    m->len = static_cast<int64_t>(strlen(path));
    return reinterpret_cast<uintptr_t>(m);
}
static int drv_str_close(uintptr_t h) {
    os_free(reinterpret_cast<drv_mem *>(h));
    return 0;
}

// Appends what fd gives to *buf; 1 open, 0 at end, -1 on a failure.
static int drain_fd(int fd, char **buf, size_t *len, size_t *cap) {
    // Keeps at least 4096 bytes of room. The first call allocates 8192; once len reaches 4097 only
    // 4095 are left and the buffer doubles to 16384.
    if (*cap - *len < 4096) {
        size_t ncap = *cap ? *cap * 2 : 8192;
        char *nb = static_cast<char *>(os_realloc(*buf, ncap));
        // *buf is replaced only after success, so the caller still holds the old pointer and frees
        // it.
        if (!nb) return -1;
        *buf = nb;
        *cap = ncap;
    }
    // The room kept above means the request is never zero bytes, so a result of 0 can only be the
    // end of the pipe.
    ssize_t r = read(fd, *buf + *len, *cap - *len - 1);
    // An interrupted or not-ready read counts as still open, which sends the caller back to poll.
    if (r < 0) return errno == EINTR || errno == EAGAIN ? 1 : -1;
    if (r == 0) return 0;
    *len += static_cast<size_t>(r);
    return 1;
}

// The -1 start values mark ends that were never opened, so the same cleanup serves a failure of
// either pipe2 call.
static void close_pair(int p[2]) {
    if (p[0] >= 0) close(p[0]);
    if (p[1] >= 0) close(p[1]);
}

// Runs the command through the shell and keeps its whole output; when it
// printed nothing on standard output, its standard error is served instead.
static uintptr_t drv_popen_open(uintptr_t, const char *cmd, uint32_t) {
    if (!cmd) return 0;
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    // Close-on-exec keeps the original pipe ends out of the command; it inherits the dup2 copies
    // on 1 and 2, which do not carry that mark.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        close_pair(out);
        close_pair(err);
        return 0;
    }
    pid_t pid = fork();
    if (pid < 0) {
        close_pair(out);
        close_pair(err);
        return 0;
    }
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        execl("/bin/sh", "sh", "-c", cmd, static_cast<char *>(nullptr));
        // Reached when the shell could not be started. _exit skips the parent's exit handlers and
        // stdio buffers, which the child holds as copies.
        _exit(127);
    }
    // The parent must drop its write ends, or the reads below would never see the end of the
    // output.
    close(out[1]);
    close(err[1]);
    char *ob = nullptr, *eb = nullptr;
    size_t ol = 0, oc = 0, el = 0, ec = 0;
    int oopen = 1, eopen = 1, failed = 0;
    // Both pipes are drained in the same loop. Reading one to its end first could hang, with the
    // command blocked on the other pipe once that is full.
    while ((oopen || eopen) && !failed) {
        struct pollfd pf[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        // poll ignores a negative descriptor and reports no events for it, so a finished pipe does
        // not wake the loop again.
        if (!oopen) pf[0].fd = -1;
        if (!eopen) pf[1].fd = -1;
        int n = poll(pf, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            failed = 1;
            break;
        }
        // A hang-up is read too: data may still be waiting, and only a read of 0 marks the pipe as
        // finished.
        if (oopen && (pf[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            int r = drain_fd(out[0], &ob, &ol, &oc);
            if (r < 0) failed = 1;
            if (r == 0) oopen = 0;
        }
        if (eopen && (pf[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            int r = drain_fd(err[0], &eb, &el, &ec);
            if (r < 0) failed = 1;
            if (r == 0) eopen = 0;
        }
    }
    // Closed before any wait for the child, so that after a failure a command still writing gets
    // an error or SIGPIPE instead of blocking forever on a full pipe.
    close(out[0]);
    close(err[0]);
    drv_mem *m = failed ? nullptr : static_cast<drv_mem *>(os_zalloc(sizeof(drv_mem)));
    if (!m) {
        os_free(ob);
        os_free(eb);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return 0;
    }
    // Ownership of the error text moves to ob, and eb is cleared so that the free below does not
    // release what is about to be served.
    if (ol == 0 && el > 0) {
        os_free(ob);
        ob = eb;
        ol = el;
        eb = nullptr;
    }
    os_free(eb);
    if (!ob) ob = static_cast<char *>(os_zalloc(1));
    m->owned = ob;
    m->text = ob;
    m->len = static_cast<int64_t>(ol);
    // The command may still be running after it has closed its outputs, so the wait is left to
    // drv_popen_close, which can block until it ends.
    m->pid = pid;
    return reinterpret_cast<uintptr_t>(m);
}
static int drv_popen_close(uintptr_t h) {
    drv_mem *m = reinterpret_cast<drv_mem *>(h);
    if (m->pid > 0) {
        while (waitpid(m->pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    os_free(m->owned);
    os_free(m);
    return 0;
}

// ---- 2: anonymous temporary file ----

static uintptr_t drv_tmp_open(uintptr_t, const char *, uint32_t) {
    // The path and flags are ignored; the C library removes the file when it is closed.
    return reinterpret_cast<uintptr_t>(tmpfile());
}
static int drv_tmp_close(uintptr_t h) { return fclose(reinterpret_cast<FILE *>(h)) == 0 ? 0 : -1; }
static int64_t drv_tmp_size(uintptr_t) { return 0; }
static int64_t drv_tmp_seek(uintptr_t h, int64_t off, int whence) {
    FILE *fp = reinterpret_cast<FILE *>(h);
    // fseeko reports only success or failure, so the resulting position is asked for separately to
    // meet the seek slot's contract.
    if (fseeko(fp, static_cast<off_t>(off), whence) != 0) return -1;
    return static_cast<int64_t>(ftello(fp));
}
static ssize_t drv_tmp_read(uintptr_t h, void *buf, size_t n) {
    FILE *fp = reinterpret_cast<FILE *>(h);
    size_t r = fread(buf, 1, n, fp);
    // Bytes that did arrive are returned even when an error cut the read short; -1 is for a read
    // that gave nothing. The error mark is cleared so that it does not colour later calls.
    if (r == 0 && ferror(fp)) {
        clearerr(fp);
        return -1;
    }
    return static_cast<ssize_t>(r);
}
static ssize_t drv_tmp_write(uintptr_t h, const void *buf, size_t n) {
    FILE *fp = reinterpret_cast<FILE *>(h);
    size_t r = fwrite(buf, 1, n, fp);
    if (r == 0 && n > 0) {
        clearerr(fp);
        return -1;
    }
    return static_cast<ssize_t>(r);
}
static int drv_tmp_flush(uintptr_t h) { return fflush(reinterpret_cast<FILE *>(h)) == 0 ? 0 : -1; }

// ---- 4: raw descriptor; the handle is the descriptor plus one ----

static int fd_of(uintptr_t h) { return static_cast<int>(h - 1); }
static int drv_fd_close(uintptr_t h) { return close(fd_of(h)) == 0 ? 0 : -1; }
static int64_t drv_fd_size(uintptr_t h) {
    struct stat st;
    if (fstat(fd_of(h), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}
static int64_t drv_fd_seek(uintptr_t h, int64_t off, int whence) {
    return static_cast<int64_t>(lseek(fd_of(h), static_cast<off_t>(off), whence));
}
static ssize_t drv_fd_read(uintptr_t h, void *buf, size_t n) {
    ssize_t r;
    // Repeats only calls that a signal interrupted before any byte moved; short counts go back to
    // the stream as they are.
    do {
        r = read(fd_of(h), buf, n);
    } while (r < 0 && errno == EINTR);
    return r;
}
static ssize_t drv_fd_write(uintptr_t h, const void *buf, size_t n) {
    ssize_t r;
    do {
        r = write(fd_of(h), buf, n);
    } while (r < 0 && errno == EINTR);
    return r;
}
static int drv_fd_flush(uintptr_t h) { return fsync(fd_of(h)) == 0 ? 0 : -1; }

// ---- the table ----

static constexpr vzfile_drv k_file_ops = {nullptr,        nullptr,       drv_file_open,
                                          drv_file_close, drv_file_size, drv_file_seek,
                                          drv_file_read,  drv_file_write, drv_file_flush,
                                          0};

// A writable copy, so that vzfile_drv_file_set(NULL) can restore the constant record.
static vzfile_drv g_drv_file = k_file_ops;
static vzfile_drv g_drv_str = {nullptr,      nullptr,      drv_str_open, drv_str_close,
                               drv_mem_size, drv_mem_seek, drv_mem_read, nullptr,
                               nullptr,      0};
static vzfile_drv g_drv_tmp = {nullptr,      nullptr,      drv_tmp_open,  drv_tmp_close,
                               drv_tmp_size, drv_tmp_seek, drv_tmp_read,  drv_tmp_write,
                               drv_tmp_flush, 0};
static vzfile_drv g_drv_popen = {nullptr,      nullptr,      drv_popen_open, drv_popen_close,
                                 drv_mem_size, drv_mem_seek, drv_mem_read,   nullptr,
                                 nullptr,      0};
// The open slot is empty because the descriptor exists already and is passed in as the handle.
static vzfile_drv g_drv_fd = {nullptr,     nullptr,     nullptr,      drv_fd_close,
                              drv_fd_size, drv_fd_seek, drv_fd_read,  drv_fd_write,
                              drv_fd_flush, 0};

struct drv_row {
    int id;
    vzfile_drv *drv;
};
static drv_row g_drv_table[VZ_DRV_COUNT];

int vzfile_drv_init(void) {
    const drv_row rows[VZ_DRV_COUNT] = {{VZ_DRV_FILE, &g_drv_file},
                                        {VZ_DRV_TMP, &g_drv_tmp},
                                        {VZ_DRV_STR, &g_drv_str},
                                        {VZ_DRV_POPEN, &g_drv_popen},
                                        {VZ_DRV_FD, &g_drv_fd}};
    for (int i = 0; i < VZ_DRV_COUNT; i++) g_drv_table[i] = rows[i];
    vzfile_drv_file_get();
    return 0;
}

vzfile_drv *vzfile_drv_get(int id) {
    // Tries the slot with the same number first. Ids 1 and 2 sit in each other's slots, so asking
    // for 1 finds id 2 there and falls through to the scan, which finds it in slot 2.
    if (id >= 0 && id < VZ_DRV_COUNT && g_drv_table[id].drv && g_drv_table[id].id == id)
        return g_drv_table[id].drv;
    for (const drv_row &r : g_drv_table)
        if (r.drv && r.id == id) return r.drv;
    return nullptr;
}

void vzfile_drv_file_set(const vzfile_drv *drv) {
    if (!drv) {
        g_drv_file = k_file_ops;
        return;
    }
    // Copied into the existing record, so the table row and pointers already handed out see the
    // new operations at once.
    g_drv_file.open = drv->open;
    g_drv_file.close = drv->close;
    g_drv_file.seek = drv->seek;
    g_drv_file.read = drv->read;
    g_drv_file.write = drv->write;
    g_drv_file.flush = drv->flush;
    g_drv_file.user = drv->user;
}

vzfile_drv *vzfile_drv_file_get(void) {
    // A replacement set with an empty open slot is dropped as a whole here, not merged with the
    // built-in operations.
    if (!g_drv_file.open) g_drv_file = k_file_ops;
    return &g_drv_file;
}
