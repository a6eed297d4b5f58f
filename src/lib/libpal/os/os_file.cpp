/*
 * Puts one file interface over interchangeable drivers. An open prepares the path text, lets it
 * choose a driver and keeps the driver's function table, handle and path in an os_file; later
 * calls go through that table. Files opened for sparse writing also carry a high mark, which close
 * uses to settle the final size, and a switch between punching holes and skipping zeros. Records
 * are freed by close or by a failed open. The conversions at the end translate open flags and
 * error numbers between numbering schemes.
 */
#include "libpal/os/os_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <strings.h>

#include <algorithm>

#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/memory/mem_field.h"
#include "libpal/os/os_panic.h"
#include "libpal/os/os_path.h"
#include "libpal/os/os_xattr.h"
#include "libpal/os/posix/os_dev_info.h"
#include "libpal/os/posix/os_file_posix.h"
#include "libpal/os/posix/os_file_std.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vector.h"

#define OS_FILE_PATH_MAX 4096

// The sources these operations log under.
#define FILE_SRC "src/lib/libpal/os/os_file2"
#define FLAG_SRC "src/lib/libpal/os/os_file_flag"

#define FILE_LOG(word, fmt, ...) log2_printf(NULL, (word), "pal", FILE_SRC, __LINE__, __func__, fmt, ##__VA_ARGS__)

// A failed check logs the expression, dumps the stack and returns ret from the enclosing function,
// so it belongs before anything that would need undoing.
#define FILE_CHK(expr, ret)                                                                   \
    do {                                                                                      \
        if (__builtin_expect(!(expr), 0)) {                                                   \
            FILE_LOG(LOG_L_ERR, "expr[%s]: chk_assert failed\n", #expr);                      \
            pl_dump_stack();                                                                  \
            return ret;                                                                       \
        }                                                                                     \
    } while (0)

// The driver for sub-streams. It is a variable and may be null, in which case opening a sub-stream
// fails as not supported.
os_file_ops *g_os_file_xattr_ops = &g_os_xattr_file_ops;

// Searched by name after "/dev/".
static os_file_ops *const s_drivers[] = {
    &g_os_local_file_ops,  &g_os_stdin_file_ops, &g_os_stdout_file_ops, &g_os_stderr_file_ops,
    &g_os_null_file_ops,   &g_os_zero_file_ops,  &g_os_random_file_ops,
};

// A slot with a null probe is free. Slots fill from the front and are asked in that order. The
// table has no lock, so registering belongs before threads start opening files.
static os_file_drv_probe s_probes[4];

namespace {
// Keeps the caller's error number across our own clean-up.
struct errno_keep {
    // Taken at construction and put back at the end of the scope, so it must be declared before
    // the first call that may change errno.
    int e = errno;
    ~errno_keep() { errno = e; }
};
}  // namespace

// Frees the record but does not close the handle: the driver must have failed to give one, or its
// exit must have been called already.
static void os_file_free(os_file *ctx) {
    errno_keep keep;
    os_free(ctx->path);
    os_free(ctx);
}

// Copies the record, so the caller's may go away afterwards. With four slots taken the next
// registration gets -1; slots are not given back.
int os_file_drv_register(const os_file_drv_probe *probe) {
    if (!probe)
        return -1;
    for (auto &p : s_probes) {
        if (!p.probe) {
            p = *probe;
            return 0;
        }
    }
    return -1;
}

char *os_path_strip_prefix(const char *path, char *out, size_t size) {
    // Only the long form "file:\\\\?\\x" is rewritten; anywhere else a
    // backslash is part of a file's name.
    if (strncmp(path, "file:\\\\", 7) == 0) {
        const char *s = path + 7;
        if (strncmp(s, "\\?\\", 3) == 0)
            s += 3;
        str_safecopy_trunc(out, size, s);
        for (char *p = out; *p; p++)
            if (*p == '\\')
                *p = '/';
        return out;
    }
    str_safecopy_trunc(out, size, path);
    return out;
}

char *os_file_prepare_path(const char *path, int raw, char *out) {
    // A path cut to fit would name another file: refuse it.
    if (strlen(path) >= OS_FILE_PATH_MAX) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    if (strcmp(path, "\\\\.\\PhysicalMemory") == 0) {
        str_safecopy(out, OS_FILE_PATH_MAX, "/dev/pmem");
        return out;
    }
    // Used as given: no trimming, no separator conversion; only the scheme
    // goes, and repeated slashes, which name the same file.
    const char *p = strncmp(path, "file://", 7) == 0 ? path + 7 : path;
    // The length test above bounds this copy: each byte of path adds at most one byte here, so the
    // text and its zero fit.
    char buf[OS_FILE_PATH_MAX];
    size_t n = 0;
    for (; *p; p++) {
        if (!raw && *p == '/' && n > 0 && buf[n - 1] == '/')
            continue;
        buf[n++] = *p;
    }
    buf[n] = '\0';
    os_path_strip_prefix(buf, out, OS_FILE_PATH_MAX);
    return out;
}

// Registered probes come first and can therefore take over a built-in name. The result is never
// null: a path that nobody claims goes to the local file driver, unknown names under /dev/
// included.
os_file_ops *os_file_lookup_drv(const char *path) {
    for (auto &p : s_probes) {
        if (p.probe) {
            os_file_ops *d = p.probe(path);
            if (d)
                return d;
        }
    }
    // The prefix matches in upper or lower case, the driver name only exactly.
    if (strncasecmp(path, "/dev/", 5) == 0) {
        for (os_file_ops *d : s_drivers)
            if (strcmp(path + 5, d->name) == 0)
                return d;
    }
    return &g_os_local_file_ops;
}

// 0 stands for a plain path, 1 to 3 for the kind named by the second word, and -1 for a null,
// empty or unknown list. Of these kinds, os_file_open_sub opens only "X".
int os_file_substream_kind(const char *list) {
    if (!list)
        return -1;
    const char *w[3];
    int n = str_split_zz(list, w, 3, nullptr);
    if (n <= 0)
        return -1;
    if (n == 1)
        return 0;
    if (!strcmp(w[1], "S"))
        return 1;
    if (!strcmp(w[1], "A"))
        return 2;
    if (!strcmp(w[1], "X"))
        return 3;
    return -1;
}

// Takes over ctx: each failure frees it and returns null. A list of one word is no sub-stream, so
// *plain is set and ctx comes back without a driver for os_file_open to finish. When *plain is
// left alone, the returned ctx is complete.
static os_file *os_file_open_sub(os_file *ctx, const char *list, uint32_t flags, const char **plain) {
    const char *w[3];
    size_t total = 0;
    int n = str_split_zz(list, w, 3, &total);
    if (n <= 0) {
        os_file_free(ctx);
        os_set_errno_by_verr(VERR_INVALID_PARAMETER);
        return nullptr;
    }
    if (n == 1) {
        *plain = w[0];
        return ctx;
    }
    if (strcmp(w[1], "X") != 0 || !g_os_file_xattr_ops || !g_os_file_xattr_ops->open_sub) {
        os_file_free(ctx);
        os_set_errno_by_verr(VERR_NOT_SUPPORTED);
        return nullptr;
    }
    ctx->ops = g_os_file_xattr_ops;
    ctx->handle = ctx->ops->open_sub(w[0], "X", n == 3 ? w[2] : "", flags);
    if (!ctx->handle) {
        os_file_free(ctx);
        return nullptr;
    }
    // The words are separated by zero bytes, so the list is copied by its total length; a string
    // copy would keep the first word alone.
    ctx->path = static_cast<char *>(os_memdup(list, total));
    if (!ctx->path) {
        // os_file_free does not close the handle, so the driver must do it first, while ctx still
        // holds both.
        ctx->ops->exit(ctx->handle);
        os_file_free(ctx);
        errno = ENOMEM;
        return nullptr;
    }
    return ctx;
}

// Driver chosen and handle taken: keep the prepared path.
static os_file *os_file_keep_path(os_file *ctx, const char *prep) {
    ctx->path = os_strdup(prep);
    if (!ctx->path) {
        if (ctx->ops->exit)
            ctx->ops->exit(ctx->handle);
        os_file_free(ctx);
        // Set last, because the driver's exit may have changed errno.
        errno = ENOMEM;
        return nullptr;
    }
    return ctx;
}

// Prepares path, has its driver make the handle with open(ops, prep) (0
// when it cannot) and keeps the path: ctx, or null with ctx freed.
template <typename Open>
static os_file *os_file_attach(os_file *ctx, const char *path, bool raw, Open open) {
    char prep[OS_FILE_PATH_MAX];
    if (!os_file_prepare_path(path, raw, prep)) {
        os_file_free(ctx);
        return nullptr;
    }
    // The driver is chosen from the prepared text, so a path written with a scheme or doubled
    // slashes reaches the same driver as its plain form.
    ctx->ops = os_file_lookup_drv(prep);
    ctx->handle = open(ctx->ops, prep);
    // 0 is kept free to mean failure, which is why descriptor drivers store the number plus one:
    // descriptor 0 becomes handle 1.
    if (!ctx->handle) {
        os_file_free(ctx);
        return nullptr;
    }
    return os_file_keep_path(ctx, prep);
}

// With OS_O_SUBSTREAM, path is a list of words rather than one text. Plain paths and lists of one
// word share the second step, and sparse set-up comes last because it questions the opened file.
os_file *os_file_open(const char *path, uint32_t flags) {
    if (!path) {
        errno = EINVAL;
        return nullptr;
    }
    os_file *ctx = static_cast<os_file *>(os_zalloc(sizeof(os_file)));
    if (!ctx)
        return nullptr;
    const char *plain = path;
    if (flags & OS_O_SUBSTREAM) {
        plain = nullptr;
        ctx = os_file_open_sub(ctx, path, flags, &plain);
        if (!ctx)
            return nullptr;
    }
    if (plain) {
        // os_file_attach reports any failure as null, so the lambda notes here that init was
        // missing; errno is then set once the clean-up is over.
        bool no_init = false;
        ctx = os_file_attach(ctx, plain, (flags & OS_O_RAW_PATH) != 0,
                             [&](const os_file_ops *ops, const char *prep) -> uintptr_t {
                                 if (!ops->init) {
                                     no_init = true;
                                     return 0;
                                 }
                                 return ops->init(prep, flags);
                             });
        if (!ctx) {
            if (no_init)
                errno = ENOTSUP;
            return nullptr;
        }
    }
    // A file without hole support still opens; its sparse field stays 0 and its writes go to the
    // driver unchanged.
    if ((flags & OS_O_SPARSE) && (flags & (OS_O_WRONLY | OS_O_RDWR)) && os_file_is_sparse_support(ctx) > 0) {
        int64_t size = os_file_size(ctx);
        if (size < 0) {
            errno_keep keep;
            // sparse is still 0 here, so close just releases the file and does not try to set a
            // size from an unset mark.
            os_file_close(ctx);
            return nullptr;
        }
        // Starting at the present size means that a file which is only rewritten in place is not
        // grown at close.
        ctx->hwm = size;
        ctx->sparse = 1;
        // After truncation no older bytes can lie under a zero run, so skipping it will do;
        // otherwise runs are punched to clear what was there.
        ctx->punch = (flags & OS_O_TRUNC) ? 0 : 1;
    }
    return ctx;
}

// The other open forms: no sub-streams, no sparse writing.
template <typename Open>
static os_file *os_file_open_with(const char *path, Open open) {
    if (!path) {
        errno = EINVAL;
        return nullptr;
    }
    os_file *ctx = static_cast<os_file *>(os_zalloc(sizeof(os_file)));
    if (!ctx)
        return nullptr;
    return os_file_attach(ctx, path, false, open);
}

os_file *os_file_open2(const char *path, uint32_t access, uint32_t share, void *security, uint32_t disposition,
                       uint32_t attrs) {
    (void)security;
    // A driver without open2 is opened through init with translated flags, and share and attrs are
    // then dropped.
    return os_file_open_with(path, [&](const os_file_ops *ops, const char *prep) -> uintptr_t {
        if (ops->open2)
            return ops->open2(prep, access, share, disposition, attrs);
        return ops->init ? ops->init(prep, os_win_flag_2_pf(access, disposition)) : 0;
    });
}

os_file *os_file_open3(const char *path, int pl_flags, int mode) {
    // The two entries take different flag sets: open3 gets the system's flags with the mode, init
    // gets the OS_O_ flags without it.
    return os_file_open_with(path, [&](const os_file_ops *ops, const char *prep) -> uintptr_t {
        if (ops->open3)
            return ops->open3(prep, pl_oflag_2_os(pl_flags), mode);
        return ops->init ? ops->init(prep, pl_oflag_2_pf(pl_flags)) : 0;
    });
}

// Once the checks pass, ctx is freed whatever happens, so it must not be closed again after a
// result of 0. Sizing and syncing come before the driver's exit because they need the open handle,
// and a failure in either makes the result 0 even if the handle closes well.
int os_file_close(os_file *ctx) {
    FILE_CHK(ctx, 0);
    FILE_CHK(ctx->ops->exit, 0);
    int ok = 1;
    // With a mark of 8192, a file of 4096 bytes is grown to 8192, while one of 12288 is left
    // alone.
    if (ctx->sparse) {
        // Grow to the mark only: bytes written past it by other calls stay.
        // Without the size nothing says a cut is safe: report, do not cut.
        int64_t size = os_file_size(ctx);
        if (size < 0) {
            FILE_LOG(LOG_L_ERR | LOG_F_ERRNO, "size [%s] error: ", ctx->path);
            ok = 0;
        } else if (size < ctx->hwm && !os_file_ftruncate(ctx, ctx->hwm)) {
            FILE_LOG(LOG_L_ERR | LOG_F_ERRNO, "truncate [%s] to %lld error: ", ctx->path,
                    static_cast<long long>(ctx->hwm));
            ok = 0;
        }
        if (!os_file_fsync(ctx)) {
            FILE_LOG(LOG_L_ERR | LOG_F_ERRNO, "sync [%s] error: ", ctx->path);
            ok = 0;
        }
    }
    int r = ctx->ops->exit(ctx->handle);
    // Removing and freeing may change errno, so the number left by exit is held for the log line
    // and again for the caller.
    int e = errno;
    // A sub-stream's stored path is the list; its base file is not ours.
    if (ctx->delete_on_close && ctx->ops != g_os_file_xattr_ops)
        os_remove(ctx->path);
    if (r == 0) {
        errno = e;
        FILE_LOG(LOG_L_ERR | LOG_F_ERRNO, "close [%s] error: ", ctx->path);
    }
    os_free(ctx->path);
    os_free(ctx);
    errno = e;
    return ok ? r : 0;
}

// Sets a mark only; the removal happens in os_file_close, after the handle is closed, and can be
// called off until then with on = 0.
int os_file_delete_on_close(os_file *ctx, int on) {
    FILE_CHK(ctx, 0);
    ctx->delete_on_close = on ? 1 : 0;
    return 1;
}

int os_file_get_info_by_path(const char *path, os_file_info *info) {
    os_file *f = os_file_open(path, OS_O_RDONLY);
    if (!f)
        return 0;
    int r = os_file_ioctl(f, OS_FILE_GET_INFO, info, sizeof(*info));
    os_file_close(f);
    return r;
}

// One driver call, which may deliver fewer bytes than asked; os_file_pread_full is the form that
// carries on.
ssize_t os_file_read(os_file *ctx, void *data, size_t len) {
    FILE_CHK(ctx, -1);
    FILE_CHK(ctx->ops->read, -1);
    return ctx->ops->read(ctx->handle, data, len);
}

ssize_t os_file_write(os_file *ctx, const void *data, size_t len) {
    FILE_CHK(ctx, -1);
    FILE_CHK(ctx->ops->writ, -1);
    return ctx->ops->writ(ctx->handle, data, len);
}

ssize_t os_file_pread(os_file *ctx, void *data, size_t len, int64_t off) {
    FILE_CHK(ctx, -1);
    FILE_CHK(ctx->ops->pread, -1);
    return ctx->ops->pread(ctx->handle, data, len, off);
}

ssize_t os_file_pwrit(os_file *ctx, const void *data, size_t len, int64_t off) {
    FILE_CHK(ctx, -1);
    FILE_CHK(ctx->ops->pwrit, -1);
    // Offset -1 goes to the driver untouched, as the sparse path refuses negative offsets. Writes
    // sent this way do not move the mark; close only grows a file, so what they put past the mark
    // stays.
    if (off == -1 || !ctx->sparse || ctx->dense)
        return ctx->ops->pwrit(ctx->handle, data, len, off);
    return os_file_pwrit_sparse(ctx, data, len, off);
}

// A result below len means that the end was reached: asking for 100 bytes with 60 left gives 60.
// An error gives -1 even if earlier rounds delivered bytes.
ssize_t os_file_pread_full(os_file *ctx, void *data, size_t len, int64_t off) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = os_file_pread(ctx, static_cast<uint8_t *>(data) + done, len - done, off + (int64_t)done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += (size_t)n;
    }
    return (ssize_t)done;
}

int os_file_pwrit_full(os_file *ctx, const void *data, size_t len, int64_t off) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = os_file_pwrit(ctx, static_cast<const uint8_t *>(data) + done, len - done, off + (int64_t)done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write of no bytes need not set errno, so EIO is supplied, and giving up here keeps
            // the loop from spinning. Part of the range may already be written.
            if (n == 0)
                errno = EIO;
            return -1;
        }
        done += (size_t)n;
    }
    return 0;
}

// Later calls to os_file_pwrit write their zeros out like other data. The sparse field stays set,
// so close still grows the file to the mark and syncs it.
void os_file_set_dense(os_file *ctx) {
    if (ctx)
        ctx->dense = 1;
}

// The whole range or -1: a short write is carried on, never left as a gap.
static int os_file_pwrit_all(os_file *ctx, const uint8_t *p, size_t len, int64_t off) {
    while (len) {
        // Calls the driver directly, since os_file_pwrit would lead back into the sparse path that
        // called this.
        ssize_t n = ctx->ops->pwrit(ctx->handle, p, len, off);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0) {
            errno = EIO;
            return -1;
        }
        // If 1000 of 4096 bytes at offset 8192 were taken, the next round asks for 3096 at 9192.
        p += n;
        len -= static_cast<size_t>(n);
        off += n;
    }
    return 0;
}

// A failed stat counts as no, which makes os_file_settle_zero write the zeros out. errno is kept
// because this is a question, not a step that may fail.
static bool os_file_can_grow(os_file *ctx) {
    errno_keep keep;
    os_file_stat st = {};
    return os_file_get_stat(ctx, &st) == 1 && S_ISREG(st.mode);
}

// A zero run skipped or punched past the end leaves a regular file short
// until close: the block layer reads the size meanwhile, and a crash before
// close would leave an image shorter than what was written.
static int os_file_extend_to(os_file *ctx, int64_t end, int64_t size) {
    // A negative size asks for a fresh reading; a caller that has just read the size passes it on.
    if (size < 0)
        size = os_file_size(ctx);
    if (size < 0)
        return -1;
    if (size >= end || !os_file_can_grow(ctx))
        return 0;
    // Goes to the driver, because os_file_ftruncate would also set the mark, possibly below where
    // earlier writes left it.
    return ctx->ops->truncate && ctx->ops->truncate(ctx->handle, end) ? 0 : -1;
}

// Settles one run of zeros by hole, by skipping or by writing. p points at the zeros themselves,
// which are needed whenever they have to be written after all.
static int os_file_settle_zero(os_file *ctx, const uint8_t *p, size_t len, int64_t off) {
    const int64_t run_end = off + static_cast<int64_t>(len);
    if (ctx->punch) {
        if (os_file_punch_hole(ctx, p, off, static_cast<int64_t>(len)))
            return os_file_extend_to(ctx, run_end, -1);
        // These two numbers rule out holes for the whole file, so later runs take the skipping
        // path below. After another error this run is written and the next one tries a hole again.
        if (errno == EOPNOTSUPP || errno == ENOSYS) {
            // This file system keeps no holes: zeros are written from now on.
            FILE_LOG(LOG_L_DBG, "punch hole [%s] not supported, writing zeros", ctx->path);
            ctx->punch = 0;
        }
        // A refused punch is no failure: the zeros themselves still serve.
        return os_file_pwrit_all(ctx, p, len, off);
    }
    // Skipping is only safe past the end of the file; whatever lies below
    // may hold older bytes that must turn into zeros.
    int64_t end = os_file_size(ctx);
    size_t wlen = len;
    // For 8192 zeros at offset 8192 in a file of 12288 bytes, wlen is 4096: that half is written,
    // the rest is skipped and the file is extended to 16384. An unknown size leaves wlen at len,
    // so everything is written.
    if (end >= 0)
        wlen = end <= off ? 0 : static_cast<size_t>(std::min<int64_t>(end - off, static_cast<int64_t>(len)));
    // Only a regular file grows to the mark at close; past the end of a
    // device the zeros must be written, so that running out of room shows.
    if (wlen < len && !os_file_can_grow(ctx))
        wlen = len;
    if (wlen && os_file_pwrit_all(ctx, p, wlen, off) != 0)
        return -1;
    // end still serves as the size, since the bytes written below it stopped there.
    return wlen < len ? os_file_extend_to(ctx, run_end, end) : 0;
}

// Splits the data into pieces, joins neighbours of the same kind into runs and settles each run as
// a hole or as data. The result is len or -1, not a short count; after -1 earlier runs may already
// be in the file.
ssize_t os_file_pwrit_sparse(os_file *ctx, const void *data, size_t len, int64_t off) {
    FILE_CHK(ctx && data, -1);
    FILE_CHK(ctx->ops->pwrit, -1);
    // Below the start nothing can be written, and skipped or punched zeros
    // must not count as if it could.
    if (off < 0) {
        errno = EINVAL;
        return -1;
    }
    if (len == 0)
        return 0;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    enum { NONE, DATA, ZERO } run = NONE;
    size_t start = 0;
    auto settle = [&](size_t end) {
        size_t n = end - start;
        int64_t at = off + static_cast<int64_t>(start);
        return run == ZERO ? os_file_settle_zero(ctx, p + start, n, at) : os_file_pwrit_all(ctx, p + start, n, at);
    };
    for (size_t pos = 0; pos < len; pos += OS_FILE_SPARSE_PIECE) {
        size_t n = std::min<size_t>(OS_FILE_SPARSE_PIECE, len - pos);
        // Pieces are counted from the start of the data, not from a file boundary, and the last
        // one may be shorter.
        auto kind = mem_is_all_byte(p + pos, 0, n) ? ZERO : DATA;
        // A run is settled when the kind changes. Pieces of data, data, zero, zero, data make
        // three runs, the last of them settled after the loop.
        if (run != NONE && kind != run) {
            if (settle(pos) != 0)
                return -1;
            start = pos;
        }
        run = kind;
    }
    if (run != NONE && settle(len) != 0)
        return -1;
    int64_t end = off + static_cast<int64_t>(len);
    // Moved once all runs are in place, and only upwards, so rewriting an earlier part leaves the
    // mark alone.
    if (end > ctx->hwm)
        ctx->hwm = end;
    return static_cast<ssize_t>(len);
}

ssize_t os_file_readv(os_file *ctx, const struct iovec *list, int size) {
    FILE_CHK(ctx, -1);
    FILE_CHK(ctx->ops->readv, -1);
    return ctx->ops->readv(ctx->handle, list, size);
}

// Vector writes go straight to the driver even on a sparse file: zeros are written out and the
// mark does not move.
ssize_t os_file_writv(os_file *ctx, const struct iovec *list, int size) {
    FILE_CHK(ctx, -1);
    FILE_CHK(ctx->ops->writv, -1);
    return ctx->ops->writv(ctx->handle, list, size);
}

ssize_t os_file_preadv(os_file *ctx, const struct iovec *list, int size, int64_t off) {
    FILE_CHK(ctx, -1);
    FILE_CHK(ctx->ops->preadv, -1);
    return ctx->ops->preadv(ctx->handle, list, size, off);
}

ssize_t os_file_pwritv(os_file *ctx, const struct iovec *list, int size, int64_t off) {
    FILE_CHK(ctx, -1);
    FILE_CHK(ctx->ops->pwritv, -1);
    return ctx->ops->pwritv(ctx->handle, list, size, off);
}

// As with close and truncate, 0 means failure here, whereas the transfer calls use -1.
int os_file_fsync(os_file *ctx) {
    FILE_CHK(ctx, 0);
    FILE_CHK(ctx->ops->sync, 0);
    return ctx->ops->sync(ctx->handle);
}

int os_file_ftruncate(os_file *ctx, int64_t len) {
    FILE_CHK(ctx, 0);
    FILE_CHK(ctx->ops->truncate, 0);
    int ok = ctx->ops->truncate(ctx->handle, len);
    // The mark follows a cut: close must not grow the file back to its
    // old size with zeros.
    if (ok && ctx->sparse)
        ctx->hwm = len;
    return ok;
}

int64_t os_file_seek(os_file *ctx, int64_t off, int whence) {
    FILE_CHK(ctx, -1);
    FILE_CHK(ctx->ops->seek, -1);
    return ctx->ops->seek(ctx->handle, off, whence);
}

int64_t os_file_offset(os_file *ctx) {
    FILE_CHK(ctx, -1);
    FILE_CHK(ctx->ops->offset, -1);
    return ctx->ops->offset(ctx->handle);
}

int64_t os_file_size(os_file *ctx) {
    FILE_CHK(ctx, -1);
    FILE_CHK(ctx->ops->size, -1);
    return ctx->ops->size(ctx->handle);
}

// The driver's name tells what its handle is: for these four it is a descriptor plus one. Another
// driver that holds a descriptor must be added here, or os_file_get_fd answers -1 for it.
static int os_file_has_fd(const os_file *ctx) {
    const char *n = ctx->ops->name;
    return n && (!strcmp(n, "file") || !strcmp(n, "stdin") || !strcmp(n, "stdout") || !strcmp(n, "stderr"));
}

int os_file_ioctl(os_file *ctx, int cmd, void *arg, size_t len) {
    if (!ctx)
        return 0;
    FILE_CHK(ctx->ops->ioctl, 0);
    int r = ctx->ops->ioctl(ctx->handle, cmd, arg, len);
    // The model name is added on top of the driver's answer, because it may need the stored path.
    // This happens whatever r is and without looking at len, so arg must be a whole os_file_info.
    if (cmd == OS_FILE_GET_INFO && arg) {
        errno_keep keep;
        os_file_info *info = static_cast<os_file_info *>(arg);
        info->name[0] = 0;
        os_dev_get_model(os_file_has_fd(ctx) ? static_cast<int>(ctx->handle - 1) : -1, info->name,
                         sizeof(info->name), ctx->path);
    }
    return r;
}

int os_file_get_stat(os_file *ctx, os_file_stat *st) { return os_file_ioctl(ctx, OS_FILE_GET_STAT, st, sizeof(*st)); }

int os_file_get_sparse_ranges(os_file *ctx, void *buf) { return os_file_ioctl(ctx, OS_FILE_GET_SPARSE_RANGES, buf, 0); }

int os_file_is_sparse_support(os_file *ctx) { return os_file_ioctl(ctx, OS_FILE_IS_SPARSE_SUPPORT, nullptr, 0); }

// On 0, os_file_settle_zero reads errno to tell missing support from the refusal of one range, so
// errno must arrive there unchanged.
int os_file_punch_hole(os_file *ctx, const void *data, int64_t off, int64_t len) {
    os_file_punch p = {data, off, len};
    return os_file_ioctl(ctx, OS_FILE_PUNCH_HOLE, &p, 0);
}

int os_file_set_times(os_file *ctx, os_file_times *times) {
    return os_file_ioctl(ctx, OS_FILE_SET_TIMES, times, sizeof(*times));
}

int os_file_lock(os_file *ctx, uint32_t type, int64_t off, int64_t len) {
    os_file_range_lock l = {type, off, len};
    return os_file_ioctl(ctx, OS_FILE_LOCK, &l, sizeof(l));
}

int os_file_ioctl10(os_file *ctx, uint32_t value, uint8_t flag) {
    os_file_ioctl10_arg a = {value, flag};
    return os_file_ioctl(ctx, OS_FILE_RESERVED_10, &a, sizeof(a));
}

int os_file_ioctl11(os_file *ctx, void *buf) { return os_file_ioctl(ctx, OS_FILE_RESERVED_11, buf, 0); }

int os_file_chmod(os_file *ctx, uint32_t mode) {
    // The mode travels as the pointer's value, so a driver must convert it back and not read
    // through it.
    return os_file_ioctl(ctx, OS_FILE_CHMOD, reinterpret_cast<void *>(static_cast<uintptr_t>(mode)), 0);
}

int os_file_chown(os_file *ctx, uint32_t uid, uint32_t gid) {
    os_file_owner o = {uid, gid};
    return os_file_ioctl(ctx, OS_FILE_CHOWN, &o, sizeof(o));
}

// Keeps the time between 1 and 600 seconds: 999 becomes 1000 and 600001 becomes 600000. Zero and
// negative values therefore mean one second, not an endless wait.
int os_file_read_write_timeout(os_file *ctx, int is_read, int32_t ms) {
    if (ms <= 999) {
        FILE_LOG(LOG_L_WARN, "timeout=%ds fix=%ds error: too short\n", ms / 1000, 1);
        ms = 1000;
    } else if (ms > 600000) {
        FILE_LOG(LOG_L_WARN, "timeout=%ds fix=%ds error: too long\n", ms / 1000, 600);
        ms = 600000;
    }
    return os_file_ioctl(ctx, is_read ? OS_FILE_SET_READ_TIMEOUT : OS_FILE_SET_WRITE_TIMEOUT, &ms, 4);
}

void os_file_set_read_timeout(os_file *ctx, int32_t ms) { (void)os_file_read_write_timeout(ctx, 1, ms); }

void os_file_set_write_timeout(os_file *ctx, int32_t ms) { (void)os_file_read_write_timeout(ctx, 0, ms); }

// For descriptor drivers this is still the number plus one; os_file_get_fd gives the descriptor
// itself.
uintptr_t os_file_get_handle(os_file *ctx) { return ctx ? ctx->handle : 0; }

// The built-in devices (null, zero, random) have no descriptor: their
// handle is no descriptor number, and 0 would be standard input's.
int os_file_get_fd(os_file *ctx) { return ctx && os_file_has_fd(ctx) ? static_cast<int>(ctx->handle - 1) : -1; }

// The text belongs to ctx and ends with it. For a sub-stream it is the stored list, so read as a
// plain string it shows the base path alone.
const char *os_file_get_path(os_file *ctx) { return ctx ? ctx->path : nullptr; }

int os_file_last_verr(void) { return os_verr_get(errno); }

int os_file_last_vperror(os_file *ctx, errp_rec *errp) {
    (void)ctx;
    int e = errno;
    int code = os_verr_get(e);
    // Put back before os_errno_str has to describe it, since the lookup above may have changed it,
    // and once more at the end for the caller.
    errno = e;
    errp_set(errp, FILE_SRC, __LINE__, "os_file_last_vperror", code, "%s", os_errno_str());
    errno = e;
    return 0;
}

// strtok_r cuts the text in place, so it must be writable and is spent afterwards. The last access
// word wins while the others add up: "readonly,rw,direct" gives OS_O_RDWR with OS_O_DIRECT.
// Unknown words are logged and skipped.
uint32_t os_sflag2pf(char *text) {
    uint32_t add = 0, acc = 0;
    if (!text)
        return 0;
    char *save = nullptr;
    for (char *t = strtok_r(text, ",.-", &save); t; t = strtok_r(nullptr, ",.-", &save)) {
        if (!strcasecmp(t, "rw"))
            acc = OS_O_RDWR;
        else if (!strcasecmp(t, "readonly"))
            acc = OS_O_RDONLY;
        else if (!strcasecmp(t, "direct"))
            add |= OS_O_DIRECT;
        else if (!strcasecmp(t, "sync"))
            add |= OS_O_SYNC;
        else if (!strcasecmp(t, "vss"))
            add |= OS_O_VSS;
        else
            log2_printf(NULL, LOG_L_WARN, "pal", FLAG_SRC, __LINE__, __func__, "flags=[%s] not support\n", t);
    }
    return add | acc;
}

// Execute access counts as reading. Read and write access with OS_CREATE_ALWAYS gives OS_O_RDWR,
// OS_O_CREAT and OS_O_TRUNC together.
uint32_t os_win_flag_2_pf(uint32_t access, uint32_t disposition) {
    uint32_t f = 0;
    bool rd = access & (OS_GENERIC_READ | OS_GENERIC_EXECUTE);
    bool wr = access & OS_GENERIC_WRITE;
    if (rd && wr)
        f = OS_O_RDWR;
    else if (rd)
        f = OS_O_RDONLY;
    else if (wr)
        f = OS_O_WRONLY;
    switch (disposition) {
    case OS_CREATE_NEW:
    case OS_OPEN_ALWAYS:
        f |= OS_O_CREAT;
        break;
    case OS_CREATE_ALWAYS:
        f |= OS_O_CREAT | OS_O_TRUNC;
        break;
    case OS_TRUNCATE_EXISTING:
        f |= OS_O_TRUNC;
        break;
    default:
        break;
    }
    return f;
}

uint32_t pl_oflag_2_pf(int pl_flags) {
    static constexpr uint32_t acc[4] = {OS_O_RDONLY, OS_O_WRONLY, OS_O_RDWR, 0};
    // The access bits serve as the index, so the table's order must follow the values of the PL_O_
    // access flags.
    uint32_t f = acc[pl_flags & PL_O_ACCMODE];
    if (pl_flags & PL_O_CREAT)
        f |= OS_O_CREAT;
    if (pl_flags & PL_O_APPEND)
        f |= OS_O_APPEND;
    if (pl_flags & PL_O_TRUNC)
        f |= OS_O_TRUNC;
    if (pl_flags & PL_O_DIRECT)
        f |= OS_O_DIRECT;
    if (pl_flags & PL_O_SYNC)
        f |= OS_O_SYNC;
    return f | 0x80;
}

// One table serves both directions, so a pair added here is translated both ways; os_oflag_2_pl
// treats the sync entry apart.
static constexpr struct {
    int pl;
    int os;
} s_oflag_map[] = {
    {PL_O_CREAT, O_CREAT},       {PL_O_APPEND, O_APPEND},       {PL_O_TRUNC, O_TRUNC},
    {PL_O_DIRECT, O_DIRECT},     {PL_O_EXCL, O_EXCL},           {PL_O_NOFOLLOW, O_NOFOLLOW},
    {PL_O_NONBLOCK, O_NONBLOCK}, {PL_O_SYNC, O_SYNC},           {PL_O_DIRECTORY, O_DIRECTORY},
    {PL_O_CLOEXEC, O_CLOEXEC},   {PL_O_LARGEFILE, O_LARGEFILE},
};

int pl_oflag_2_os(int pl_flags) {
    // Index 3, with both access bits set, falls back to reading.
    static constexpr int acc[4] = {O_RDONLY, O_WRONLY, O_RDWR, O_RDONLY};
    int f = acc[pl_flags & PL_O_ACCMODE];
    for (const auto &m : s_oflag_map)
        if (pl_flags & m.pl)
            f |= m.os;
    return f;
}

int os_oflag_2_pl(int sys_flags) {
    int f = 0;
    switch (sys_flags & O_ACCMODE) {
    case O_WRONLY:
        f = PL_O_WRONLY;
        break;
    case O_RDWR:
        f = PL_O_RDWR;
        break;
    default:
        break;
    }
    for (const auto &m : s_oflag_map) {
        // On Linux O_SYNC contains the O_DSYNC bit, so one test finds both.
        if (m.pl == PL_O_SYNC) {
            if (sys_flags & O_DSYNC)  // synchronous and data-synchronous alike
                f |= PL_O_SYNC;
        } else if (m.os && (sys_flags & m.os) == m.os) {
            f |= m.pl;
        }
    }
    return f;
}

// sys chooses the numbering of code, since the same number differs between them: 2 is
// OS_ERR_CLASS_NODEV when sys is 1 but OS_ERR_CLASS_OTHER as an errno value.
int os_errno_2_class(int sys, int code) {
    if (code == 0)
        return OS_ERR_CLASS_NONE;
    if (sys == 1) {
        if (code == 23 || code == 1117)
            return OS_ERR_CLASS_MEDIUM;
        if (code == 2 || code == 55)
            return OS_ERR_CLASS_NODEV;
        return OS_ERR_CLASS_OTHER;
    }
    if (code == EIO)
        return OS_ERR_CLASS_MEDIUM;
    if (code == ENXIO)
        return OS_ERR_CLASS_NODEV;
    return OS_ERR_CLASS_OTHER;
}
