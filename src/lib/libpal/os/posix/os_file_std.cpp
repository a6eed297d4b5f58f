#include "libpal/os/posix/os_file_std.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include "liblog/log2.h"
#include "libpal/memory/mem_field.h"
#include "libpal/os/os_panic.h"
#include "libpal/os/pl_fd.h"
#include "libpal/string/str_vector.h"

#define SRC_VDEV "src/lib/libpal/os/os_file_vdev"
#define SRC_STDIN "src/lib/libpal/os/posix/os_file_stdin"
#define SRC_STDOUT "src/lib/libpal/os/posix/os_file_stdout"
#define SRC_STDERR "src/lib/libpal/os/posix/os_file_stderr"
#define SRC_FILE2 "src/lib/libpal/os/os_file2"

// The checking assertion under the source these operations log as.
#define STD_CHK(src, expr, ret)                                                          \
    do {                                                                                 \
        if (__builtin_expect(!(expr), 0)) {                                              \
            log2_printf(NULL, LOG_L_ERR, "pal", src, __LINE__, __func__,                 \
                        "expr[%s]: chk_assert failed\n", #expr);                         \
            pl_dump_stack();                                                             \
            return ret;                                                                  \
        }                                                                                \
    } while (0)

static os_file *s_std[3];
static uintptr_t s_std_handle[3];
static bool s_std_ready;

// A device transfer reports its length; no buffer can be longer than this.
static size_t std_cap(size_t len) {
    return len > (size_t)SSIZE_MAX ? (size_t)SSIZE_MAX : len;
}

static ssize_t std_read(int fd, void *data, size_t len) {
    ssize_t n;
    do
        n = read(fd, data, len);
    while (n < 0 && errno == EINTR);
    return n;
}

static ssize_t std_write(int fd, const void *data, size_t len) {
    ssize_t n;
    do
        n = write(fd, data, len);
    while (n < 0 && errno == EINTR);
    return n;
}

static int std_sync(int fd) {
    if (fsync(fd) == 0)
        return 1;
    // A pipe or terminal keeps nothing to flush.
    return errno == EINVAL || errno == EROFS ? 1 : 0;
}

// ---- standard streams ----

// Standard ends that were closed when the process started; they hold
// /dev/null since, so that nothing else takes their numbers.
static unsigned s_std_closed;

int os_std_reserve(void) {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        int n = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (n == fd)
            s_std_closed |= 1u << fd;
        else if (n >= 0)
            close(n);
    }
    return (int)s_std_closed;
}

int os_std_was_closed(int fd) { return fd >= 0 && fd <= 2 && (s_std_closed & (1u << fd)) ? 1 : 0; }

uintptr_t os_stdin_file_init(const char *, uint32_t) {
    if (os_std_was_closed(0)) {
        errno = EBADF;
        return 0;
    }
    return OS_STDIN_HANDLE;
}
uintptr_t os_stdout_file_init(const char *, uint32_t) {
    if (os_std_was_closed(1)) {
        errno = EBADF;
        return 0;
    }
    return OS_STDOUT_HANDLE;
}
uintptr_t os_stderr_file_init(const char *, uint32_t) { return OS_STDERR_HANDLE; }

// The process keeps its descriptors 0, 1 and 2.
int os_stdin_file_exit(uintptr_t) { return 1; }
int os_stdout_file_exit(uintptr_t) { return 1; }
int os_stderr_file_exit(uintptr_t) { return 1; }

// The descriptor follows the handle, so a redirected handle reaches it.
ssize_t os_stdin_file_read(uintptr_t file, void *data, size_t len) {
    STD_CHK(SRC_STDIN, file, -1);
    return std_read((int)(file - 1), data, len);
}

// A seekable end (a redirected file) is read and written at the offset; a
// pipe or terminal in order.
static bool std_seekable(int fd) { return lseek(fd, 0, SEEK_CUR) >= 0; }

ssize_t os_stdin_file_pread(uintptr_t file, void *data, size_t len, int64_t off) {
    STD_CHK(SRC_STDIN, file, -1);
    int fd = (int)(file - 1);
    if (off >= 0 && std_seekable(fd)) {
        ssize_t n;
        do
            n = pread(fd, data, std_cap(len), (off_t)off);
        while (n < 0 && errno == EINTR);
        return n;
    }
    return std_read(fd, data, len);
}

ssize_t os_stdout_file_writ(uintptr_t file, const void *data, size_t len) {
    STD_CHK(SRC_STDOUT, file, -1);
    return std_write((int)(file - 1), data, len);
}

ssize_t os_stdout_file_pwrit(uintptr_t file, const void *data, size_t len, int64_t off) {
    STD_CHK(SRC_STDOUT, file, -1);
    int fd = (int)(file - 1);
    if (off >= 0 && std_seekable(fd)) {
        ssize_t n;
        do
            n = pwrite(fd, data, std_cap(len), (off_t)off);
        while (n < 0 && errno == EINTR);
        return n;
    }
    return std_write(fd, data, len);
}

int os_stdout_file_sync(uintptr_t file) {
    STD_CHK(SRC_STDOUT, file, 0);
    return std_sync((int)(file - 1));
}

ssize_t os_stderr_file_writ(uintptr_t file, const void *data, size_t len) {
    STD_CHK(SRC_STDERR, file, -1);
    return std_write((int)(file - 1), data, len);
}

ssize_t os_stderr_file_pwrit(uintptr_t file, const void *data, size_t len, int64_t) {
    STD_CHK(SRC_STDERR, file, -1);
    return std_write((int)(file - 1), data, len);
}

int os_stderr_file_sync(uintptr_t file) {
    STD_CHK(SRC_STDERR, file, 0);
    return std_sync((int)(file - 1));
}

// ---- shared operations of streams and devices ----

uintptr_t os_comm_file_init(const char *, uint32_t) { return OS_VDEV_HANDLE; }
int os_comm_file_exit(uintptr_t) { return 1; }

int os_comm_file_sync(uintptr_t file) {
    STD_CHK(SRC_VDEV, file, 0);
    return 1;
}

int os_comm_file_truncate(uintptr_t file, int64_t) {
    STD_CHK(SRC_VDEV, file, 0);
    return 1;
}

int64_t os_comm_file_seek(uintptr_t file, int64_t, int) {
    STD_CHK(SRC_VDEV, file, -1);
    return 0;
}

int64_t os_comm_file_offset(uintptr_t file) {
    STD_CHK(SRC_VDEV, file, -1);
    return 0;
}

int64_t os_comm_file_size(uintptr_t file) {
    STD_CHK(SRC_VDEV, file, 0);
    return 0;
}

int os_comm_file_ioctl(uintptr_t file, int cmd, void *arg, size_t) {
    STD_CHK(SRC_VDEV, file, 0);
    switch (cmd) {
    case OS_FILE_GET_INFO: {
        if (!arg) {
            errno = EINVAL;
            return 0;
        }
        auto *info = static_cast<os_file_info *>(arg);
        memset(info, 0, sizeof(*info));
        info->type = OS_FILE_TYPE_VDEV;
        info->sector_size = 512;
        return 1;
    }
    case OS_FILE_GET_LAST_ERR:
        if (!arg) {
            errno = EINVAL;
            return 0;
        }
        *static_cast<uint32_t *>(arg) = OS_ERR_CLASS_NONE;
        return 1;
    default:
        return 0;
    }
}

// ---- devices ----

ssize_t os_null_file_writ(uintptr_t file, const void *data, size_t len) {
    STD_CHK(SRC_VDEV, file && data, -1);
    return (ssize_t)std_cap(len);
}

ssize_t os_null_file_pwrit(uintptr_t file, const void *data, size_t len, int64_t) {
    STD_CHK(SRC_VDEV, file && data, -1);
    return (ssize_t)std_cap(len);
}

// Read, the null device is empty: it ends at once.
ssize_t os_null_file_read(uintptr_t file, void *data, size_t) {
    STD_CHK(SRC_VDEV, file && data, -1);
    return 0;
}

ssize_t os_null_file_pread(uintptr_t file, void *data, size_t, int64_t) {
    STD_CHK(SRC_VDEV, file && data, -1);
    return 0;
}

ssize_t os_zero_file_read(uintptr_t file, void *data, size_t len) {
    STD_CHK(SRC_VDEV, file && data, -1);
    len = std_cap(len);
    memset(data, 0, len);
    return (ssize_t)len;
}

ssize_t os_zero_file_pread(uintptr_t file, void *data, size_t len, int64_t) {
    STD_CHK(SRC_VDEV, file && data, -1);
    len = std_cap(len);
    memset(data, 0, len);
    return (ssize_t)len;
}

ssize_t os_random_file_read(uintptr_t file, void *buf, size_t len) {
    STD_CHK(SRC_VDEV, file && buf, -1);
    return len ? memory_random(buf, std_cap(len)) : 0;
}

ssize_t os_random_file_pread(uintptr_t file, void *buf, size_t len, int64_t) {
    STD_CHK(SRC_VDEV, file && buf, -1);
    return len ? memory_random(buf, std_cap(len)) : 0;
}

// ---- driver records ----

// Positional: one line per slot, in the record's order.
os_file_ops g_os_stdin_file_ops = {
    "stdin",  // name
    os_stdin_file_init,  // init
    nullptr,  // open2
    nullptr,  // open3
    nullptr,  // open_sub
    os_stdin_file_exit,  // exit
    os_stdin_file_read,  // read
    nullptr,  // writ
    os_stdin_file_pread,  // pread
    nullptr,  // pwrit
    nullptr,  // readv
    nullptr,  // writv
    nullptr,  // preadv
    nullptr,  // pwritv
    os_comm_file_sync,  // sync
    os_comm_file_truncate,  // truncate
    os_comm_file_seek,  // seek
    os_comm_file_offset,  // offset
    os_comm_file_size,  // size
    os_comm_file_ioctl,  // ioctl
};

os_file_ops g_os_stdout_file_ops = {
    "stdout",  // name
    os_stdout_file_init,  // init
    nullptr,  // open2
    nullptr,  // open3
    nullptr,  // open_sub
    os_stdout_file_exit,  // exit
    nullptr,  // read
    os_stdout_file_writ,  // writ
    nullptr,  // pread
    os_stdout_file_pwrit,  // pwrit
    nullptr,  // readv
    nullptr,  // writv
    nullptr,  // preadv
    nullptr,  // pwritv
    os_stdout_file_sync,  // sync
    os_comm_file_truncate,  // truncate
    os_comm_file_seek,  // seek
    os_comm_file_offset,  // offset
    os_comm_file_size,  // size
    os_comm_file_ioctl,  // ioctl
};

os_file_ops g_os_stderr_file_ops = {
    "stderr",  // name
    os_stderr_file_init,  // init
    nullptr,  // open2
    nullptr,  // open3
    nullptr,  // open_sub
    os_stderr_file_exit,  // exit
    nullptr,  // read
    os_stderr_file_writ,  // writ
    nullptr,  // pread
    os_stderr_file_pwrit,  // pwrit
    nullptr,  // readv
    nullptr,  // writv
    nullptr,  // preadv
    nullptr,  // pwritv
    os_stderr_file_sync,  // sync
    os_comm_file_truncate,  // truncate
    os_comm_file_seek,  // seek
    os_comm_file_offset,  // offset
    os_comm_file_size,  // size
    os_comm_file_ioctl,  // ioctl
};

os_file_ops g_os_null_file_ops = {
    "null",  // name
    os_comm_file_init,  // init
    nullptr,  // open2
    nullptr,  // open3
    nullptr,  // open_sub
    os_comm_file_exit,  // exit
    os_null_file_read,  // read
    os_null_file_writ,  // writ
    os_null_file_pread,  // pread
    os_null_file_pwrit,  // pwrit
    nullptr,  // readv
    nullptr,  // writv
    nullptr,  // preadv
    nullptr,  // pwritv
    os_comm_file_sync,  // sync
    os_comm_file_truncate,  // truncate
    os_comm_file_seek,  // seek
    os_comm_file_offset,  // offset
    os_comm_file_size,  // size
    os_comm_file_ioctl,  // ioctl
};

os_file_ops g_os_zero_file_ops = {
    "zero",  // name
    os_comm_file_init,  // init
    nullptr,  // open2
    nullptr,  // open3
    nullptr,  // open_sub
    os_comm_file_exit,  // exit
    os_zero_file_read,  // read
    nullptr,  // writ
    os_zero_file_pread,  // pread
    nullptr,  // pwrit
    nullptr,  // readv
    nullptr,  // writv
    nullptr,  // preadv
    nullptr,  // pwritv
    nullptr,  // sync
    nullptr,  // truncate
    os_comm_file_seek,  // seek
    os_comm_file_offset,  // offset
    os_comm_file_size,  // size
    os_comm_file_ioctl,  // ioctl
};

os_file_ops g_os_random_file_ops = {
    "random",  // name
    os_comm_file_init,  // init
    nullptr,  // open2
    nullptr,  // open3
    nullptr,  // open_sub
    os_comm_file_exit,  // exit
    os_random_file_read,  // read
    nullptr,  // writ
    os_random_file_pread,  // pread
    nullptr,  // pwrit
    nullptr,  // readv
    nullptr,  // writv
    nullptr,  // preadv
    nullptr,  // pwritv
    nullptr,  // sync
    nullptr,  // truncate
    os_comm_file_seek,  // seek
    os_comm_file_offset,  // offset
    os_comm_file_size,  // size
    os_comm_file_ioctl,  // ioctl
};

// ---- the standard files ----

os_file *os_std_file_get(int which) {
    return which >= 0 && which < 3 ? s_std[which] : nullptr;
}

int os_std_file_which(const os_file *file) {
    if (!file)
        return -1;
    for (int i = 0; i < 3; i++)
        if (s_std[i] == file)
            return i;
    return -1;
}

void os_std_file_forget(int which) {
    if (which >= 0 && which < 3)
        s_std[which] = nullptr;
}

int os_std_files_init(void) {
    if (s_std_ready)
        return 0;
    static const char *const paths[3] = {"/dev/stdin", "/dev/stdout", "/dev/stderr"};
    static const uint32_t flags[3] = {OS_O_RDONLY, OS_O_WRONLY, OS_O_WRONLY};
    // Holds the number of a standard file that could not be opened, so the
    // others keep theirs; the slot is freed again at once.
    static os_file s_hole;

    if (pl_fd_table_init() != 0)
        return -1;
    for (int i = 0; i < 3; i++) {
        s_std[i] = os_file_open(paths[i], flags[i]);
        if (!s_std[i]) {
            log_lvl(LOG_L_ERR | LOG_F_ERRNO, "pal", "open std file [%s] error: ", paths[i]);
            continue;
        }
        s_std_handle[i] = s_std[i]->handle;
    }
    for (int i = 0; i < 3; i++)
        pl_fd_add(s_std[i] ? s_std[i] : &s_hole);
    for (int i = 0; i < 3; i++)
        if (pl_fd_get(i) == &s_hole)
            pl_fd_take(i);
    s_std_ready = true;
    return 0;
}

int os_std_files_exit(void) {
    if (!s_std_ready)
        return 0;
    pl_fd_table_exit();
    for (int i = 0; i < 3; i++) {
        if (s_std[i]) {
            os_file_close(s_std[i]);
            s_std[i] = nullptr;
        }
        s_std_handle[i] = 0;
    }
    s_std_ready = false;
    return 0;
}

int os_file_set_std_fd_proc(os_file *file, uintptr_t handle, os_file_read_fn rd, os_file_writ_fn wr) {
    PL_CHK_ASSERT(file && file->ops, 0);
    if (!file->ops->name || str_in_list(file->ops->name, "stdin|stdout|stderr", '|') != 0) {
        log2_printf(NULL, LOG_L_ERR, "pal", SRC_FILE2, __LINE__, __func__,
                    "error: only support stdin|stdout|stderr");
        return 0;
    }
    file->handle = handle;
    if (rd)
        file->ops->read = rd;
    if (wr)
        file->ops->writ = wr;
    return 1;
}

int os_file_reset_std_fd_proc(void) {
    // The stream drivers get back both transfer slots they started with,
    // whichever of them a redirection replaced.
    g_os_stdin_file_ops.read = os_stdin_file_read;
    g_os_stdin_file_ops.writ = nullptr;
    g_os_stdout_file_ops.read = nullptr;
    g_os_stdout_file_ops.writ = os_stdout_file_writ;
    g_os_stderr_file_ops.read = nullptr;
    g_os_stderr_file_ops.writ = os_stderr_file_writ;
    if (s_std[0])
        os_file_set_std_fd_proc(s_std[0], s_std_handle[0], os_stdin_file_read, nullptr);
    if (s_std[1])
        os_file_set_std_fd_proc(s_std[1], s_std_handle[1], nullptr, os_stdout_file_writ);
    if (s_std[2] && !os_file_set_std_fd_proc(s_std[2], s_std_handle[2], nullptr, os_stderr_file_writ))
        return 0;
    return 1;
}
