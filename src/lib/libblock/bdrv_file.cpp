// The file driver over the platform's os_file layer.
#include "libblock/bdrv_file.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "liblog/log2.h"
#include "libnet/net_abort.h"
#include "libpal/env/os_malloc.h"
#include "libpal/os/os_file.h"
#include "libpal/memory/mem_field.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url_parser.h"
#include "libpal/tframe/file_chain.h"

#define BD_TAG "block"

namespace {

// What the chained-request servers read and write through: the file itself,
// at absolute offsets.
int chain_pread(void *f, void *buf, uint32_t len, int64_t off)
{
    ssize_t n = os_file_pread(static_cast<os_file *>(f), buf, len, off);
    return n < 0 ? -1 : (int)n;
}

int chain_pwrit(void *f, const void *buf, uint32_t len, int64_t off)
{
    ssize_t n = os_file_pwrit(static_cast<os_file *>(f), buf, len, off);
    return n < 0 ? -1 : (int)n;
}

int chain_vperror(void *f, errp_rec *errp) { return os_file_last_vperror(static_cast<os_file *>(f), errp); }

struct bdrv_file_state {
    os_file *file;
    os_file_info info;
    file_chain_ops chain;
    int64_t hwm;  // end of the highest byte written
    // Pipes and FIFOs cannot be read at an offset: they are read in order,
    // and an offset is served only where the stream stands.
    bool stream;
    int64_t stream_pos;
    // The same for writes: a non-seekable output is written in order.
    bool wstream;
    int64_t wstream_pos;
    // Pipes, FIFOs, sockets and terminals can block without end: their
    // transfers wait in short slices that consult the owner's abort record.
    bool waits;
    bool fifo;
    // Opened for direct I/O: a transfer that is not whole aligned blocks
    // (the tail of a copy) goes without it.
    bool direct;
    int fd;
    net_abort *abort;
};

// A wait of the owner's abort record is noticed within this.
constexpr int k_wait_slice_ms = 200;

bd_drv g_file_drv = {
    BD_DRV_FILE, NULL, "file", NULL, 0, bdrv_file_probe, bdrv_file_open, bdrv_file_close,
    bdrv_file_read, NULL, bdrv_file_write, NULL, bdrv_file_size, bdrv_file_ioctl,
};

// Fills the record from an error number taken right after the failing call.
void file_errp(errp_rec *errp, int eno) { errp_set_errno(errp, eno, VERR_GENERAL_FAILURE, NULL, NULL); }

// Until fd is ready for ev or the owner stops: 0 ready (or in error, which
// the transfer then reports), -1 stopped.
int file_wait(bd_dev *dev, bdrv_file_state *st, short ev)
{
    for (;;) {
        if (net_abort_is_set(st->abort, 0)) {
            ERRP_SET(&dev->last_err, VERR_USER_CANCELLED, NULL);
            return -1;
        }
        struct pollfd p = {st->fd, ev, 0};
        int r = poll(&p, 1, k_wait_slice_ms);
        if (r > 0 || (r < 0 && errno != EINTR))
            return 0;
    }
}

// How much a write to the stream takes without blocking: a pipe's free
// room, else one page.
size_t file_stream_room(bdrv_file_state *st, size_t len)
{
    size_t room = 4096;
    if (st->fifo) {
        int cap = fcntl(st->fd, F_GETPIPE_SZ);
        int used = 0;
        if (cap > 0 && ioctl(st->fd, FIONREAD, &used) == 0 && used >= 0 && used < cap)
            room = (size_t)(cap - used);
    }
    return std::min(len, room);
}

// A read of a waiting stream.
ssize_t file_stream_read(bd_dev *dev, bdrv_file_state *st, void *buf, uint32_t len)
{
    if (st->waits && file_wait(dev, st, POLLIN) != 0)
        return -2;
    return os_file_read(st->file, buf, len);
}

// A write in order; on a waiting stream in pieces that do not block, so a
// stalled reader cannot hold the writer past a stop.
ssize_t file_stream_write(bd_dev *dev, bdrv_file_state *st, const void *buf, uint32_t len)
{
    if (!st->waits)
        return os_file_write(st->file, buf, len);
    size_t done = 0;
    while (done < len) {
        if (file_wait(dev, st, POLLOUT) != 0)
            return -2;
        ssize_t n = os_file_write(st->file, static_cast<const uint8_t *>(buf) + done,
                                  file_stream_room(st, len - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return done ? (ssize_t)done : -1;
        done += (size_t)n;
    }
    return (ssize_t)done;
}

// Direct I/O wants offset, length and buffer in whole blocks.
bool file_unaligned(int64_t off, const void *buf, uint32_t len)
{
    return ((uint64_t)off | (uint64_t)(uintptr_t)buf | len) & 4095u;
}

// Runs one transfer without O_DIRECT when it is not aligned.
template <typename F>
ssize_t file_direct_guard(bdrv_file_state *st, int64_t off, const void *buf, uint32_t len, F io)
{
    if (!st->direct || !file_unaligned(off, buf, len))
        return io();
    int fl = fcntl(st->fd, F_GETFL);
    if (fl < 0 || fcntl(st->fd, F_SETFL, fl & ~O_DIRECT) != 0)
        return io();
    ssize_t n = io();
    int e = errno;
    fcntl(st->fd, F_SETFL, fl);
    errno = e;
    return n;
}

int32_t timeout_ms(const char *url, const char *key, int def)
{
    int64_t ms = (int64_t)url_get_query_int(url, key, def) * 1000;
    if (ms > INT32_MAX)
        ms = INT32_MAX;
    if (ms < 0)
        ms = 0;
    return (int32_t)ms;
}

}  // namespace

bd_drv *bdrv_file_get(void) { return &g_file_drv; }

void bdrv_file_exit(void) {}

// Plain paths and "file://" only: a scheme no other driver takes must be
// refused, not opened as the local path of the same name.
int bdrv_file_probe(const char *url, uint32_t, void *)
{
    return url && url_get_type(url) == URL_TYPE_FILE ? 0 : -1;
}

void *bdrv_file_open(const char *url, bd_open_args *args)
{
    bd_dev *dev = args->dev;
    char path[URL_BUF_SIZE];
    if (url_get_path(url, path, sizeof path) != 0) {
        ERRP_SET(&dev->last_err, VERR_INVALID_PARAMETER, NULL);
        return NULL;
    }
    args->flags |= OS_O_SPARSE;
    os_errno_reset();
    os_file *f = os_file_open(path, args->flags);
    if (f == NULL) {
        int eno = errno;
        log_lvl(LOG_L_VERB | LOG_F_ERRNO, BD_TAG, "os_file_open [%s] error: ", path);
        file_errp(&dev->last_err, eno);
        return NULL;
    }
    os_file_info info;
    memset(&info, 0, sizeof info);
    if (os_file_ioctl(f, OS_FILE_GET_INFO, &info, sizeof info) == 0) {
        int eno = errno;
        log_lvl(LOG_L_DBG | LOG_F_ERRNO, BD_TAG, "OS_FILE_GET_INFO error: ");
        file_errp(&dev->last_err, eno);
        os_file_close(f);
        return NULL;
    }
    info.name[sizeof info.name - 1] = '\0';
    os_file_set_read_timeout(f, timeout_ms(url, "read_timeout", BD_READ_TIMEOUT_DEF));
    os_file_set_write_timeout(f, timeout_ms(url, "write_timeout", BD_WRITE_TIMEOUT_DEF));

    auto *st = static_cast<bdrv_file_state *>(os_zalloc(sizeof(bdrv_file_state)));
    if (st == NULL) {
        os_file_close(f);
        ERRP_SET(&dev->last_err, VERR_NO_MEMORY, NULL);
        return NULL;
    }
    st->file = f;
    st->info = info;
    st->chain = {chain_pread, chain_pwrit, chain_vperror};
    st->hwm = 0;
    st->abort = args->abort;
    st->fd = os_file_get_fd(f);
    struct stat sb;
    if (st->fd >= 0 && fstat(st->fd, &sb) == 0) {
        st->fifo = S_ISFIFO(sb.st_mode);
        st->waits = st->fifo || S_ISSOCK(sb.st_mode) || isatty(st->fd);
        // Known at open: a positional transfer would only fail on them.
        st->stream = st->wstream = st->waits;
        int fl = fcntl(st->fd, F_GETFL);
        st->direct = fl >= 0 && (fl & O_DIRECT);
    }

    if (dev->sector_size == 0)
        dev->sector_size = (int32_t)info.sector_size;
    dev->size = (int64_t)info.size;
    dev->own_pos = 1;
    return st;
}

int bdrv_file_close(void *state)
{
    auto *st = static_cast<bdrv_file_state *>(state);
    if (st == NULL)
        return 0;
    // The platform's close does the last truncate and sync, where delayed
    // write errors appear.
    int ok = os_file_close(st->file);
    int e = errno;
    os_free(st);
    errno = e;
    return ok ? 0 : -1;
}

int bdrv_file_read(bd_dev *dev, void *state, int64_t off, void *buf, uint32_t len)
{
    auto *st = static_cast<bdrv_file_state *>(state);
    os_errno_reset();
    errno = 0;
    ssize_t n;
    if (off == -1 || st->stream) {
        if (off != -1 && off != st->stream_pos) {
            file_errp(&dev->last_err, ESPIPE);
            return -1;
        }
        n = file_stream_read(dev, st, buf, len);
        if (n == -2)
            return -1;
    } else {
        n = file_direct_guard(st, off, buf, len, [&] { return os_file_pread(st->file, buf, len, off); });
        if (n < 0 && errno == ESPIPE && off == st->stream_pos) {
            st->stream = true;
            errno = 0;
            n = file_stream_read(dev, st, buf, len);
            if (n == -2)
                return -1;
        }
    }
    if (n < 0) {
        file_errp(&dev->last_err, errno);
        return -1;
    }
    if (st->stream)
        st->stream_pos += n;
    return (int)n;
}

int bdrv_file_write(bd_dev *dev, void *state, int64_t off, const void *buf, uint32_t len)
{
    auto *st = static_cast<bdrv_file_state *>(state);
    os_errno_reset();
    errno = 0;
    ssize_t n;
    if (off == -1 || st->wstream) {
        // A stream is written in order: an offset is served only where it
        // stands.
        if (off != -1 && off != st->wstream_pos) {
            file_errp(&dev->last_err, ESPIPE);
            return -1;
        }
        n = file_stream_write(dev, st, buf, len);
    } else {
        n = file_direct_guard(st, off, buf, len, [&] { return os_file_pwrit(st->file, buf, len, off); });
        if (n < 0 && errno == ESPIPE && off == st->wstream_pos) {
            st->wstream = true;
            errno = 0;
            n = file_stream_write(dev, st, buf, len);
        }
    }
    if (n == -2)
        return -1;
    if (n < 0) {
        file_errp(&dev->last_err, errno);
        return -1;
    }
    if (st->wstream) {
        st->wstream_pos += n;
        return (int)n;
    }
    // A write at the file's position counts up to where the position is now.
    int64_t end = off == -1 ? os_file_offset(st->file) : off + n;
    if (end > st->hwm)
        st->hwm = end;
    return (int)n;
}

void bdrv_file_dense(bd_dev *dev)
{
    auto *st = static_cast<bdrv_file_state *>(dev->state);
    if (st != NULL)
        os_file_set_dense(st->file);
}

int64_t bdrv_file_size(bd_dev *dev, void *state)
{
    auto *st = static_cast<bdrv_file_state *>(state);
    errno = 0;
    int64_t size = os_file_size(st->file);
    // A pipe or FIFO has no size to tell: 0, and the copy runs to its end.
    if (size < 0 && errno == ESPIPE)
        return 0;
    if (size < 0) {
        file_errp(&dev->last_err, errno);
        return -1;
    }
    return size;
}

// The high-water mark of a chained write: the end of the highest item the
// reply counts written.
static void chain_note_writes(bdrv_file_state *st, const bd_chain_arg *a, int reply_len)
{
    const auto *q = static_cast<const uint8_t *>(a->req);
    const auto *r = static_cast<const uint8_t *>(a->reply);
    int64_t base = (int64_t)mem_get_u64(MEM_LE, q, 0);
    uint32_t pos = FILE_CHAIN_READ_HEAD;
    for (uint32_t i = 0; pos + FILE_CHAIN_ITEM_HEAD <= a->req_len && 4 * i + 4 <= (uint32_t)reply_len; i++) {
        int32_t off = (int32_t)mem_get_u32(MEM_LE, q, (int32_t)pos);
        uint32_t len = mem_get_u32(MEM_LE, q, (int32_t)pos + 4);
        uint32_t w = mem_get_u32(MEM_LE, r, (int32_t)(4 * i));
        int64_t end = base + off + (int64_t)w;
        if (w > 0 && end > st->hwm)
            st->hwm = end;
        if (w < len)
            break;
        pos += FILE_CHAIN_ITEM_HEAD + len;
    }
}

static bool file_arg_ok(bd_dev *dev, const void *buf, uint32_t len, size_t need)
{
    if (buf != NULL && len >= need)
        return true;
    ERRP_SET(&dev->last_err, VERR_INVALID_PARAMETER, NULL);
    return false;
}

int bdrv_file_ioctl(bd_dev *dev, void *state, int cmd, void *buf, uint32_t len)
{
    auto *st = static_cast<bdrv_file_state *>(state);
    errno = 0;
    switch (cmd) {
    case BLOCK_SYNC:
        if (!os_file_fsync(st->file)) {
            file_errp(&dev->last_err, errno);
            return -1;
        }
        return 0;
    case BLOCK_SET_OFFSET:
        if (!file_arg_ok(dev, buf, len, sizeof(int64_t)))
            return -1;
        if (os_file_seek(st->file, *static_cast<int64_t *>(buf), SEEK_SET) < 0) {
            file_errp(&dev->last_err, errno);
            return -1;
        }
        return 0;
    case BLOCK_SET_SIZE:
        if (!file_arg_ok(dev, buf, len, sizeof(int64_t)))
            return -1;
        if (!os_file_ftruncate(st->file, *static_cast<int64_t *>(buf))) {
            file_errp(&dev->last_err, errno);
            return -1;
        }
        return 0;
    case BLOCK_SET_END:
        if (!os_file_ftruncate(st->file, st->hwm)) {
            file_errp(&dev->last_err, errno);
            return -1;
        }
        return 0;
    case BLOCK_GET_PACK_TYPE:
        if (!file_arg_ok(dev, buf, len, sizeof(uint32_t)))
            return -1;
        *static_cast<uint32_t *>(buf) = 0;
        return 0;
    case BLOCK_GET_DRV_INFO: {
        if (!file_arg_ok(dev, buf, len, sizeof(struct bd_drv_info)))
            return -1;
        auto *di = static_cast<struct bd_drv_info *>(buf);
        int64_t pos = os_file_offset(st->file);
        // Pipes, FIFOs and ttys have no position to tell.
        if (pos < 0 && errno == ESPIPE)
            pos = 0;
        if (pos < 0) {
            file_errp(&dev->last_err, errno);
            return -1;
        }
        int64_t size = bdrv_file_size(dev, st);
        if (size < 0)
            return -1;
        memset(di, 0, sizeof *di);
        // A stream has no size to keep or cut: not a file to the engine.
        di->kind = st->waits ? OS_FILE_TYPE_VDEV : st->info.type;
        struct stat sb;
        if (!st->waits && st->info.type == OS_FILE_TYPE_VDEV && fstat(st->fd, &sb) == 0 && S_ISREG(sb.st_mode))
            di->kind = OS_FILE_TYPE_FILE;  // a standard end redirected to a file
        di->size = (uint64_t)size;
        di->pos = (uint64_t)pos;
        di->sector_size = (uint32_t)dev->sector_size;
        str_safecopy_trunc(di->text, sizeof di->text, st->info.name);
        return 0;
    }
    case BLOCK_CHAIN_PREAD:
    case BLOCK_CHAIN_PWRITE: {
        if (!file_arg_ok(dev, buf, len, sizeof(bd_chain_arg)))
            return -1;
        auto *a = static_cast<bd_chain_arg *>(buf);
        auto serve = cmd == BLOCK_CHAIN_PREAD ? file_chain_cpread_buf : file_chain_cpwrite_buf;
        int n = serve(st->file, &st->chain, a->req, a->req_len, a->reply, a->reply_size, &dev->last_err);
        if (n > 0 && cmd == BLOCK_CHAIN_PWRITE)
            chain_note_writes(st, a, n);
        return n;
    }
    default:
        ERRP_SET(&dev->last_err, VERR_NOT_SUPPORTED, NULL);
        return -1;
    }
}
