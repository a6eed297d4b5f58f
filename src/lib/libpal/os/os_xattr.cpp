/*
 * Wraps the extended-attribute system calls and presents one attribute as a small file through a
 * table of driver functions. A handle is the address of an os_xattr_file record cast to an
 * integer. Opening for reading takes a snapshot of the value, and reads, size and info are
 * answered from it; writes go straight to the attribute by path and name and leave the snapshot
 * alone. The listing functions at the end share xattr_read_all with the open, so both cope with
 * data that changes size while being read.
 */
#include "libpal/os/os_xattr.h"

#include <errno.h>
#include <algorithm>
#include <stdio.h>
#include <string.h>
#include <sys/xattr.h>

#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/os/os_panic.h"
#include "libpal/string/dstr.h"

#define TAG "pal"

static os_xattr_file *xf(uintptr_t h) {
    return reinterpret_cast<os_xattr_file *>(h);
}

// Also used on half-built records: os_zalloc leaves the fields not yet filled as null.
static void xattr_file_free(os_xattr_file *f) {
    os_free(f->path);
    os_free(f->name);
    os_free(f->value);
    os_free(f);
}

// Reads a whole value or name list; the size may change between the length
// query and the read, so a too-small buffer is retried.
template <typename Get>
static ssize_t xattr_read_all(Get get, char **out) {
    *out = nullptr;
    for (int tries = 0; tries < 8; tries++) {
        // Size 0 asks the system only for the current length.
        ssize_t n = get(nullptr, 0);
        if (n < 0)
            return -1;
        // The extra byte holds the terminator added below, so values and name lists can be walked
        // as C strings. It is not counted in the returned length.
        char *buf = static_cast<char *>(os_malloc(static_cast<size_t>(n) + 1));
        if (!buf) {
            errno = ENOMEM;
            return -1;
        }
        // With n at 0 a second call would again be a length query, and its answer could exceed
        // what the buffer holds, so it is skipped.
        ssize_t got = n ? get(buf, static_cast<size_t>(n)) : 0;
        if (got >= 0) {
            buf[got] = 0;
            *out = buf;
            return got;
        }
        // errno is kept across os_free, because both the retry test and the caller depend on the
        // error of the read.
        int e = errno;
        os_free(buf);
        errno = e;
        // ERANGE means the data grew after the length query: 10 bytes announced, 12 present.
        // Another round asks for the new length; other errors end the loop at once.
        if (e != ERANGE)
            return -1;
    }
    errno = ERANGE;
    return -1;
}

uintptr_t os_xattr_file_open(const char *path, const char *kind, const char *name, uint32_t flags) {
    (void)kind;
    if (!path || !name || !*name) {
        errno = EINVAL;
        return 0;
    }
    auto *f = static_cast<os_xattr_file *>(os_zalloc(sizeof(os_xattr_file)));
    if (!f) {
        errno = ENOMEM;
        return 0;
    }
    // Without this flag nothing is read: value stays null and value_len 0, so reads report end of
    // data and the size is 0.
    if (flags & OS_O_RDONLY) {
        ssize_t n = xattr_read_all(
            [&](void *b, size_t s) { return lgetxattr(path, name, b, s); }, &f->value);
        if (n < 0) {
            // The cleanup may change errno, so the cause of the failed read is put back for the
            // caller.
            int e = errno;
            xattr_file_free(f);
            errno = e;
            return 0;
        }
        f->value_len = static_cast<size_t>(n);
    }
    f->path = os_strdup(path);
    f->name = os_strdup(name);
    if (!f->path || !f->name) {
        xattr_file_free(f);
        errno = ENOMEM;
        return 0;
    }
    return reinterpret_cast<uintptr_t>(f);
}

// Gives 1 for a zero handle as well, which makes closing a failed open harmless.
int os_xattr_file_exit(uintptr_t h) {
    if (h)
        xattr_file_free(xf(h));
    return 1;
}

ssize_t os_xattr_file_read(uintptr_t h, void *buf, size_t len) {
    os_xattr_file *f = xf(h);
    PL_CHK_ASSERT(f && buf, -1);
    // This test also covers a handle without a snapshot: value_len is 0 there, so the null value
    // is never copied from.
    if (f->pos < 0 || static_cast<uint64_t>(f->pos) >= f->value_len)
        return 0;
    // Shortens the read to what is left: with 10 bytes, position 8 and len 4, it copies 2, and the
    // next read returns 0.
    size_t n = std::min(len, f->value_len - static_cast<size_t>(f->pos));
    memcpy(buf, f->value + f->pos, n);
    f->pos += static_cast<int64_t>(n);
    return static_cast<ssize_t>(n);
}

ssize_t os_xattr_file_writ(uintptr_t h, const void *buf, size_t len) {
    os_xattr_file *f = xf(h);
    PL_CHK_ASSERT(f && buf, -1);
    // An empty write leaves the attribute as it was instead of setting an empty value.
    if (len == 0)
        return 0;
    // Every write replaces the whole value.
    if (os_lsetxattr(f->path, f->name, buf, len, PL_XATTR_SET) != 0)
        return -1;
    return static_cast<ssize_t>(len);
}

ssize_t os_xattr_file_pread(uintptr_t h, void *buf, size_t len, int64_t off) {
    os_xattr_file *f = xf(h);
    PL_CHK_ASSERT(f && buf, -1);
    if (off < 0) {
        errno = EINVAL;
        return -1;
    }
    // Unlike the system's pread this moves the handle's position, so a plain read afterwards
    // carries on behind the bytes returned here.
    f->pos = off;
    return os_xattr_file_read(h, buf, len);
}

ssize_t os_xattr_file_pwrit(uintptr_t h, const void *buf, size_t len, int64_t off) {
    os_xattr_file *f = xf(h);
    PL_CHK_ASSERT(f && buf, -1);
    if (off < 0) {
        errno = EINVAL;
        return -1;
    }
    // The offset is only recorded as the position; it does not place the data inside the value.
    f->pos = off;
    return os_xattr_file_writ(h, buf, len);
}

int os_xattr_file_sync(uintptr_t) {
    // Nothing is buffered here, as a write has already reached lsetxattr when it returns.
    return 0;
}

int os_xattr_file_truncate(uintptr_t, int64_t) {
    return 0;
}

int64_t os_xattr_file_seek(uintptr_t, int64_t, int) {
    errno = ESPIPE;
    return -1;
}

int64_t os_xattr_file_offset(uintptr_t h) {
    PL_CHK_ASSERT(h, -1);
    return xf(h)->pos;
}

int64_t os_xattr_file_size(uintptr_t h) {
    PL_CHK_ASSERT(h, -1);
    return static_cast<int64_t>(xf(h)->value_len);
}

int os_xattr_file_ioctl(uintptr_t h, int cmd, void *arg, size_t len) {
    os_xattr_file *f = xf(h);
    // Results here are 1 for success and 0 for failure or an unknown command, not the 0 and -1 of
    // the calls above.
    PL_CHK_ASSERT(f, 0);
    switch (cmd) {
    case OS_FILE_GET_INFO: {
        PL_CHK_ASSERT(arg && len >= sizeof(os_file_info), 0);
        auto *info = static_cast<os_file_info *>(arg);
        memset(info, 0, sizeof(*info));
        info->type = OS_FILE_TYPE_FILE;
        info->size = f->value_len;
        info->offset = static_cast<uint64_t>(f->pos);
        info->sector_size = 512;
        return 1;
    }
    case OS_FILE_GET_LAST_ERR:
        // Reads the calling thread's present errno, so it has to be asked before another call
        // changes it.
        PL_CHK_ASSERT(arg && len >= sizeof(uint32_t), 0);
        *static_cast<uint32_t *>(arg) = static_cast<uint32_t>(os_errno_2_class(2, errno));
        return 1;
    default:
        return 0;
    }
}

// Filled by position, so the entries must keep the member order of os_file_ops; a null marks an
// operation without a function here.
os_file_ops g_os_xattr_file_ops = {
    "xattr",
    nullptr,
    nullptr,
    nullptr,
    os_xattr_file_open,
    os_xattr_file_exit,
    os_xattr_file_read,
    os_xattr_file_writ,
    os_xattr_file_pread,
    os_xattr_file_pwrit,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    os_xattr_file_sync,
    os_xattr_file_truncate,
    os_xattr_file_seek,
    os_xattr_file_offset,
    os_xattr_file_size,
    os_xattr_file_ioctl,
};

ssize_t os_lgetxattr(const char *path, const char *name, void *buf, size_t size) {
    return lgetxattr(path, name, buf, size);
}

int os_lsetxattr(const char *path, const char *name, const void *value, size_t size, int pl_flag) {
    return lsetxattr(path, name, value, size, pl_setxattr_flag_2_os(pl_flag));
}

int os_lremovexattr(const char *path, const char *name) {
    return lremovexattr(path, name);
}

ssize_t os_llistxattr(const char *path, char *buf, size_t size) {
    return llistxattr(path, buf, size);
}

// An unknown flag is logged and becomes 0, the plain set that creates or replaces.
static int xattr_flag_conv(int flag) {
    if (flag == 0 || flag == 1 || flag == 2)
        return flag;
    log_err(TAG, "flag=%d error: unspport\n", flag);
    return 0;
}

int os_setxattr_flag_2_pl(int sys_flag) {
    // Both directions pass the numbers through unchanged, which is right only while the two sets
    // of constants agree; a platform where they differ fails to build.
    static_assert(XATTR_CREATE == PL_XATTR_CREATE && XATTR_REPLACE == PL_XATTR_REPLACE);
    return xattr_flag_conv(sys_flag);
}

int pl_setxattr_flag_2_os(int pl_flag) {
    return xattr_flag_conv(pl_flag);
}

static ssize_t xattr_names(const char *path, char **out) {
    return xattr_read_all([&](void *b, size_t s) { return llistxattr(path, static_cast<char *>(b), s); },
                          out);
}

int os_llistxattr2(const char *path) {
    char *list = nullptr;
    ssize_t n = xattr_names(path, &list);
    if (n < 0)
        return -1;
    // Names lie end to end, each with its own zero byte. "user.a" and "user.bc" take 7 + 8 = 15
    // bytes, so p visits offsets 0 and 7 and stops at 15.
    for (const char *p = list; p < list + n; p += strlen(p) + 1) {
        if (!*p)
            continue;
        printf("%s: ", p);
        char *val = nullptr;
        if (xattr_read_all([&](void *b, size_t s) { return getxattr(path, p, b, s); }, &val) < 0) {
            log_lvl(LOG_L_ERR | LOG_F_ERRNO, TAG, "getxattr");
            continue;
        }
        printf("%s", val);
        os_free(val);
    }
    os_free(list);
    return 0;
}

char *os_get_file_xattr_info(const char *path) {
    char *list = nullptr;
    ssize_t n = xattr_names(path, &list);
    // A failed listing and a file without attributes both end as null; in the second case list is
    // still an allocated buffer to free.
    if (n <= 0) {
        os_free(list);
        return nullptr;
    }
    dstr *d = dstr_new();
    if (!d) {
        os_free(list);
        return nullptr;
    }
    for (const char *p = list; p < list + n; p += strlen(p) + 1) {
        if (!*p)
            continue;
        // Only the length is asked for, as the value itself is not part of the line. An attribute
        // that fails here is logged and left out, and the rest still appear.
        ssize_t len = lgetxattr(path, p, nullptr, 0);
        if (len < 0) {
            log_lvl(LOG_L_ERR | LOG_F_ERRNO, TAG, "getxattr");
            continue;
        }
        dstr_printf(d, "%s\t%s\t%lld\n", p, "X", static_cast<long long>(len));
    }
    os_free(list);
    return dstr_detach(d);
}
