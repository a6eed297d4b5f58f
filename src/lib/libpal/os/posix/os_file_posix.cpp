/*
 * Carries out file operations with Linux system calls on opaque integer handles and gathers them
 * in g_os_local_file_ops. os_local_file_init and os_local_file_open2 translate portable flags and
 * share one open path that can create missing parent directories; os_local_file_open3 hands system
 * flags straight to open. Later calls turn the handle back into a descriptor, and the position
 * lives in the kernel, not here. Where the kernel reports no size or sector size, reads at chosen
 * offsets measure it. Opens return 0 on failure, transfers and seeks -1; close, sync, truncate and
 * ioctl return 1 or 0, while the two lock helpers take a bare descriptor and return 0 or -1.
 */
#include "libpal/os/posix/os_file_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdint.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "liblog/log2.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_panic.h"
#include "libpal/os/os_path.h"

// The source these operations log under.
#define LOCAL_SRC "src/lib/libpal/os/posix/os_file2"

// A macro rather than a function, so that __LINE__ and __func__ name the place that logs.
#define LOCAL_LOG(word, fmt, ...) log2_printf(NULL, (word), "pal", LOCAL_SRC, __LINE__, __func__, fmt, ##__VA_ARGS__)

// Logs the failed expression, dumps the stack and returns ret from the enclosing function; the
// process goes on. ret must therefore be that function's own failure value: 0 for opens and 1/0
// results, -1 for byte counts and positions.
#define LOCAL_CHK(expr, ret)                                                                  \
    do {                                                                                      \
        if (__builtin_expect(!(expr), 0)) {                                                   \
            LOCAL_LOG(LOG_L_ERR, "expr[%s]: chk_assert failed\n", #expr);                     \
            pl_dump_stack();                                                                  \
            return ret;                                                                       \
        }                                                                                     \
    } while (0)

// The handle is the descriptor plus one, so descriptor 0 is a valid handle.
static inline int fd_of(uintptr_t file) { return static_cast<int>(file - 1); }
// Descriptor 0 becomes handle 1 and descriptor 3 becomes handle 4, which leaves handle 0 free to
// mean "not open".
static inline uintptr_t handle_of(int fd) { return static_cast<uintptr_t>(fd) + 1; }

// Builds the open(2) flags and stores the creation mode in *mode. The access bits are tested in
// order, so read-only wins if several are set, and no access bit at all also means read-only.
static int os_local_map_flags(uint32_t flags, int *mode) {
    int f;
    if (flags & OS_O_RDONLY)
        f = O_RDONLY;
    else if (flags & OS_O_WRONLY)
        f = O_WRONLY;
    else if (flags & OS_O_RDWR)
        f = O_RDWR;
    else
        f = O_RDONLY;
    *mode = 0;
    // The mode stays 0 unless a file may be created; open ignores it in that case. The process
    // umask still narrows 0644.
    if (flags & OS_O_CREAT) {
        f |= O_CREAT;
        *mode = 0644;
    }
    if (flags & OS_O_APPEND)
        f |= O_APPEND;
    if (flags & OS_O_TRUNC)
        f |= O_TRUNC;
    if (flags & OS_O_SYNC)
        f |= O_SYNC;
    if (flags & OS_O_DIRECT)
        f |= O_DIRECT;
    return f | O_LARGEFILE;
}

// Devices open non-blocking so that open itself never hangs on a line or
// a drive without medium; the flag is dropped afterwards so reads and
// writes wait for data. A FIFO opens blocking: a reader that came before
// its writer would otherwise see end of data at once.
static int os_local_open_fd(const char *path, int sys_flags, int mode) {
    // If stat fails, as for a file about to be created, nb keeps O_NONBLOCK.
    struct stat st;
    int nb = O_NONBLOCK;
    if (stat(path, &st) == 0 && S_ISFIFO(st.st_mode))
        nb = 0;
    int fd;
    do {
        fd = open(path, sys_flags | nb, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 && nb) {
        // F_SETFL replaces the whole set of status flags, so the current ones are read first;
        // writing a bare 0 would also drop O_APPEND or O_DIRECT.
        int fl = fcntl(fd, F_GETFL);
        if (fl >= 0 && (fl & O_NONBLOCK))
            fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    }
    return fd;
}

// Tries the open, and after a missing-directory failure makes the parents and tries exactly once
// more. Returns a handle, or 0 with errno telling why.
static uintptr_t os_local_file_open_imp(const char *path, int sys_flags, int mode) {
    int fd = os_local_open_fd(path, sys_flags, mode);
    if (fd >= 0)
        return handle_of(fd);
    // Only a missing parent can be helped by making directories.
    if (!(sys_flags & O_CREAT) || errno != ENOENT)
        return 0;
    // os_mkdirs_parent may change errno; when it fails, the caller gets the error of the open
    // itself.
    int e = errno;
    if (os_mkdirs_parent(path) != 0) {
        errno = e;
        return 0;
    }
    fd = os_local_open_fd(path, sys_flags, mode);
    return fd >= 0 ? handle_of(fd) : 0;
}

uintptr_t os_local_file_init(const char *path, uint32_t flags) {
    LOCAL_CHK(path, 0);
    int mode;
    int f = os_local_map_flags(flags, &mode);
    return os_local_file_open_imp(path, f, mode);
}

// Takes Windows-style access and disposition values, which os_win_flag_2_pf turns into the
// portable flags that os_local_map_flags understands. share and attrs have no effect here.
uintptr_t os_local_file_open2(const char *path, uint32_t access, uint32_t share, uint32_t disposition,
                              uint32_t attrs) {
    (void)share;
    (void)attrs;
    LOCAL_CHK(path, 0);
    int mode;
    int f = os_local_map_flags(os_win_flag_2_pf(access, disposition), &mode);
    // Create-new must not race with another creator: let the kernel decide.
    if (disposition == OS_CREATE_NEW)
        f |= O_CREAT | O_EXCL;
    // O_CREAT may have been added just above, after the mapping chose the mode, so the mode is set
    // again from the final flags.
    if (f & O_CREAT)
        mode = 0644;
    return os_local_file_open_imp(path, f, mode);
}

// Passes flags and mode through unchanged: no temporary O_NONBLOCK and no making of parent
// directories, so opening a FIFO or device may block unless the caller asks otherwise.
uintptr_t os_local_file_open3(const char *path, int sys_flags, int mode) {
    LOCAL_CHK(path, 0);
    int fd;
    do {
        fd = open(path, sys_flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd >= 0 ? handle_of(fd) : 0;
}

int os_local_file_exit(uintptr_t file) {
    LOCAL_CHK(file, 0);
    return close(fd_of(file)) == 0 ? 1 : 0;
}

// One system call without a loop: fewer bytes than len may come back, 0 means end of data, and -1
// leaves the reason in errno.
ssize_t os_local_file_read(uintptr_t file, void *data, size_t len) {
    LOCAL_CHK(file && data, -1);
    return read(fd_of(file), data, len);
}

ssize_t os_local_file_writ(uintptr_t file, const void *data, size_t len) {
    LOCAL_CHK(file && data, -1);
    return write(fd_of(file), data, len);
}

// An offset of -1 means the current position.
ssize_t os_local_file_pread(uintptr_t file, void *data, size_t len, int64_t off) {
    LOCAL_CHK(file, -1);
    // This branch moves the file position by the bytes read, while pread below leaves it
    // untouched.
    if (off == -1)
        return read(fd_of(file), data, len);
    return pread(fd_of(file), data, len, static_cast<off_t>(off));
}

ssize_t os_local_file_pwrit(uintptr_t file, const void *data, size_t len, int64_t off) {
    LOCAL_CHK(file, -1);
    if (off == -1)
        return write(fd_of(file), data, len);
    return pwrite(fd_of(file), data, len, static_cast<off_t>(off));
}

ssize_t os_local_file_readv(uintptr_t file, const struct iovec *list, int size) {
    // An empty list (size 0) is refused with -1 instead of counting as a transfer of 0 bytes.
    LOCAL_CHK(file && list && size, -1);
    return readv(fd_of(file), list, size);
}

ssize_t os_local_file_writv(uintptr_t file, const struct iovec *list, int size) {
    LOCAL_CHK(file && list && size, -1);
    return writev(fd_of(file), list, size);
}

// The positional vector calls leave the file position alone, so no seek
// and seek-back is needed. As with pread, -1 is the current position.
ssize_t os_local_file_preadv(uintptr_t file, const struct iovec *list, int size, int64_t off) {
    LOCAL_CHK(file && list && size, -1);
    if (off == -1)
        return readv(fd_of(file), list, size);
    return preadv(fd_of(file), list, size, static_cast<off_t>(off));
}

ssize_t os_local_file_pwritv(uintptr_t file, const struct iovec *list, int size, int64_t off) {
    LOCAL_CHK(file && list && size, -1);
    if (off == -1)
        return writev(fd_of(file), list, size);
    return pwritev(fd_of(file), list, size, static_cast<off_t>(off));
}

int os_local_file_sync(uintptr_t file) {
    LOCAL_CHK(file, 0);
    return fsync(fd_of(file)) == 0 ? 1 : 0;
}

// Cuts the file at len or extends it with zero bytes; the file position does not move.
int os_local_file_truncate(uintptr_t file, int64_t len) {
    LOCAL_CHK(file, 0);
    return ftruncate(fd_of(file), static_cast<off_t>(len)) == 0 ? 1 : 0;
}

int64_t os_local_file_seek(uintptr_t file, int64_t off, int whence) {
    LOCAL_CHK(file, -1);
    return lseek(fd_of(file), static_cast<off_t>(off), whence);
}

int64_t os_local_file_offset(uintptr_t file) {
    LOCAL_CHK(file, -1);
    return lseek(fd_of(file), 0, SEEK_CUR);
}

// File types are ruled out before lseek is asked, so a terminal is refused whatever lseek would
// report. Both the size probe and the sector probe in os_local_get_info depend on this answer.
int os_local_file_is_seekable(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0)
        return 0;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
        return 0;
    if (S_ISCHR(st.st_mode) && isatty(fd))
        return 0;
    return lseek(fd, 0, SEEK_CUR) >= 0 ? 1 : 0;
}

// Finds the end by reading whole blocks: the offset doubles until a read falls short, then a
// binary search narrows the gap. For 10000 bytes the block at 4096 is full and the one at 8192 is
// short; the search then returns 8192, leaving out the last 1808 bytes.
int64_t os_local_file_size_probe(int fd) {
    // Aligned to 4096 so that the reads also work on a descriptor opened with O_DIRECT.
    alignas(4096) uint8_t buf[OS_LOCAL_SIZE_PROBE_BLOCK];
    const int64_t blk = OS_LOCAL_SIZE_PROBE_BLOCK;
    // A short read, an error and end of data all count as "not full".
    auto full = [&](int64_t at) {
        return pread(fd, buf, sizeof(buf), static_cast<off_t>(at)) == static_cast<ssize_t>(sizeof(buf));
    };
    // Doubling stays far below the largest offset, so an endless source
    // gives up instead of overflowing.
    const int64_t p_max = INT64_C(1) << 61;
    int64_t p = blk, g = 0;
    int n = 0;
    for (;;) {
        if (!full(p))
            break;
        g = p;
        // Starting at 4096, p reaches p_max on the 50th full read, and the source is then reported
        // as 0, size unknown.
        if (++n >= OS_LOCAL_SIZE_PROBE_MAX || p >= p_max)
            return 0;
        p *= 2;
    }
    // g is the last offset that read in full, or 0 if none did, and p is the first that failed, so
    // the end lies between them.
    int64_t lo = g, hi = p;
    while (lo <= hi) {
        // Halves the sum and rounds down to a block boundary in one step: lo 4096 and hi 12288
        // give 16384 / 8192 * 4096 = 8192.
        int64_t mid = ((lo + hi) / 8192) * 4096;
        if (full(mid)) {
            lo = mid + blk;
        } else {
            // Not even the first block is full; stopping here keeps hi from going negative and lo
            // stays 0.
            if (mid == 0)
                break;
            hi = mid - blk;
        }
    }
    if (full(lo))
        lo += blk;
    return lo;
}

// Asks the cheapest source first: seek to the end, then the block device ioctls, then st_size, and
// last the reading probe. Returns -1 only for a bad handle or a failed fstat; 0 can mean either
// empty or unknown.
int64_t os_local_file_size(uintptr_t file) {
    LOCAL_CHK(file, -1);
    int fd = fd_of(file);
    off_t cur = lseek(fd, 0, SEEK_CUR);
    off_t end = -1;
    if (cur >= 0) {
        end = lseek(fd, 0, SEEK_END);
        // Puts the position back, so that measuring does not disturb the caller's next sequential
        // read or write.
        lseek(fd, cur, SEEK_SET);
    }
    // An end of 0 is not trusted yet: files such as those under /proc report no size although they
    // have content.
    if (end != 0 && end != -1)
        return end;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        LOCAL_LOG(LOG_L_ERR | LOG_F_ERRNO, "fstat error: ");
        return -1;
    }
    if (S_ISBLK(st.st_mode)) {
        uint64_t bytes = 0;
        if (ioctl(fd, BLKGETSIZE64, &bytes) == 0)
            return static_cast<int64_t>(bytes);
        unsigned long sectors = 0;
        // BLKGETSIZE counts 512-byte units whatever the device's sector size. Widening comes
        // before the multiplication because 8388608 units are 2^32 bytes, which would wrap to 0 in
        // a 32-bit long.
        if (ioctl(fd, BLKGETSIZE, &sectors) == 0)
            return static_cast<int64_t>(static_cast<uint64_t>(sectors) * 512);
        return 0;
    }
    if (st.st_size != 0)
        return st.st_size;
    // Reading a stream to measure it would eat its data.
    if (!os_local_file_is_seekable(fd))
        return 0;
    return os_local_file_size_probe(fd);
}

// Tries 512, 1024, 2048 and 4096 bytes at offset 0. Direct I/O on a device with 4096-byte sectors
// rejects the smaller reads and yields 4096; a 100-byte file never fills a read and yields 0.
uint32_t os_local_file_sector_probe(uintptr_t file) {
    // Aligned, so that a file opened for direct I/O can answer too.
    alignas(4096) uint8_t buf[4096];
    int fd = fd_of(file);
    for (uint32_t n = 512; n <= 4096; n *= 2) {
        if (pread(fd, buf, n, 0) == static_cast<ssize_t>(n))
            return n;
    }
    return 0;
}

// Locks len bytes from off, where a len of 0 reaches to the end of the file however far it grows.
// The low four bits of type choose the kind, and any kind but shared is taken as exclusive. These
// are POSIX record locks: they belong to the process and vanish when it closes any descriptor of
// that file.
int os_file_lock_range(int fd, uint32_t type, int64_t off, int64_t len) {
    struct flock fl;
    memset(&fl, 0, sizeof(fl));
    fl.l_type = (type & 0xf) == OS_LOCK_SHARED ? F_RDLCK : F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(off);
    fl.l_len = static_cast<off_t>(len);
    // With OS_LOCK_F_NOWAIT a conflicting lock gives -1 at once; otherwise the call sleeps until
    // the range is free, and the loop resumes after a signal.
    int cmd = (type & OS_LOCK_F_NOWAIT) ? F_SETLK : F_SETLKW;
    int r;
    do {
        r = fcntl(fd, cmd, &fl);
    } while (r != 0 && errno == EINTR);
    return r == 0 ? 0 : -1;
}

int os_file_unlock_range(int fd, int64_t off, int64_t len) {
    struct flock fl;
    memset(&fl, 0, sizeof(fl));
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(off);
    fl.l_len = static_cast<off_t>(len);
    int r;
    do {
        r = fcntl(fd, F_SETLKW, &fl);
    } while (r != 0 && errno == EINTR);
    return r == 0 ? 0 : -1;
}

// Fills in type, sector size, size and current offset. The sector size comes from the device if it
// has one, then from the probe, then from OS_LOCAL_SECTOR_DEFAULT, so a 100-byte file ends up with
// 512.
static int os_local_get_info(uintptr_t file, os_file_info *info) {
    int fd = fd_of(file);
    struct stat st;
    if (fstat(fd, &st) != 0)
        return 0;
    if (S_ISDIR(st.st_mode)) {
        info->type = OS_FILE_TYPE_DIR;
        info->sector_size = 512;
    } else if (S_ISBLK(st.st_mode)) {
        info->type = OS_FILE_TYPE_BLOCK;
        int ss = 0;
        if (ioctl(fd, BLKSSZGET, &ss) == 0 && ss > 0)
            info->sector_size = static_cast<uint32_t>(ss);
    } else {
        info->type = OS_FILE_TYPE_FILE;
        info->sector_size = 0;
    }
    // Probing reads; never read a stream to describe it.
    int seekable = os_local_file_is_seekable(fd);
    if (info->sector_size == 0 && seekable)
        info->sector_size = os_local_file_sector_probe(file);
    if (info->sector_size == 0)
        info->sector_size = OS_LOCAL_SECTOR_DEFAULT;
    int64_t size = st.st_size;
    // Block devices have an st_size of 0, so the fuller measurement is needed for them; a failure
    // there is reported as size 0.
    if (size == 0) {
        size = os_local_file_size(file);
        if (size < 0)
            size = 0;
    }
    info->size = static_cast<uint64_t>(size);
    off_t pos = lseek(fd, 0, SEEK_CUR);
    // lseek gives -1 on a pipe or socket, which becomes offset 0 instead of a huge unsigned
    // number.
    info->offset = pos > 0 ? static_cast<uint64_t>(pos) : 0;
    return 1;
}

// Entry 0 is the access time and entry 1 the modification time, the order futimens expects.
static int os_local_set_times(int fd, const os_file_times *t) {
    struct timespec ts[2];
    for (int i = 0; i < 2; i++) {
        // A seconds value of 0 means "leave this time alone", and UTIME_OMIT tells the kernel so.
        if (t->t[i].tv_sec == 0) {
            ts[i].tv_sec = 0;
            ts[i].tv_nsec = UTIME_OMIT;
        } else {
            ts[i].tv_sec = static_cast<time_t>(t->t[i].tv_sec);
            ts[i].tv_nsec = static_cast<long>(t->t[i].tv_nsec);
        }
    }
    if (futimens(fd, ts) == 0)
        return 1;
    struct timeval tv[2];
    for (int i = 0; i < 2; i++) {
        tv[i].tv_sec = static_cast<time_t>(t->t[i].tv_sec);
        // Microseconds are the finest unit here, so 1999 ns becomes 1.
        tv[i].tv_usec = static_cast<suseconds_t>(t->t[i].tv_nsec / 1000);
    }
    return futimes(fd, tv) == 0 ? 1 : 0;
}

// Answers 1 for success and 0 for failure. The type behind arg depends on cmd, and len is not
// checked, so the caller must pass the structure that belongs to the command.
int os_local_file_ioctl(uintptr_t file, int cmd, void *arg, size_t len) {
    (void)len;
    LOCAL_CHK(file, 0);
    int fd = fd_of(file);
    struct stat st;
    switch (cmd) {
    case OS_FILE_GET_INFO:
        return arg ? os_local_get_info(file, static_cast<os_file_info *>(arg)) : 0;
    // Translates the errno of the calling thread, not anything stored with the handle, so it must
    // be asked right after the failed call, before another one overwrites errno.
    case OS_FILE_GET_LAST_ERR:
        if (arg)
            *static_cast<uint32_t *>(arg) = static_cast<uint32_t>(os_errno_2_class(2, errno));
        return 1;
    case OS_FILE_GET_STAT:
        if (!arg || fstat(fd, &st) != 0)
            return 0;
        os_stat_2_file_stat(&st, static_cast<os_file_stat *>(arg));
        return 1;
    case OS_FILE_GET_SPARSE_RANGES:
        LOCAL_LOG(LOG_L_ERR, "OS_FILE_GET_SPARSE_RANGES not imp!");
        return 0;
    case OS_FILE_IS_SPARSE_SUPPORT:
        // Streams and character devices cannot keep holes.
        if (fstat(fd, &st) != 0)
            return 0;
        return S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) ? 1 : 0;
    // Accepted without effect: success is reported and no timeout is set.
    case OS_FILE_SET_READ_TIMEOUT:
    case OS_FILE_SET_WRITE_TIMEOUT:
        return 1;
    case OS_FILE_PUNCH_HOLE: {
        const os_file_punch *p = static_cast<const os_file_punch *>(arg);
        if (!p)
            return 0;
        // A device clips a range that runs past its end and still reports
        // success; the bytes beyond would be taken as written.
        if (fstat(fd, &st) == 0 && S_ISBLK(st.st_mode)) {
            int64_t dev_size = os_local_file_size(file);
            // Comparing length with the space left avoids overflow in offset + length. On a device
            // of 1048576 bytes, offset 1044480 leaves 4096, so a length of 8192 fails with ENOSPC.
            // A device whose size came back as 0 refuses every positive length.
            if (dev_size >= 0 && (p->offset < 0 || p->length > dev_size - p->offset)) {
                errno = ENOSPC;
                return 0;
            }
        }
        // Linux accepts PUNCH_HOLE only together with KEEP_SIZE; the range then reads as zeros and
        // the file length stays the same.
        return fallocate(fd, FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE, static_cast<off_t>(p->offset),
                         static_cast<off_t>(p->length)) == 0
                   ? 1
                   : 0;
    }
    case OS_FILE_SET_TIMES:
        return arg ? os_local_set_times(fd, static_cast<const os_file_times *>(arg)) : 0;
    case OS_FILE_LOCK: {
        const os_file_range_lock *l = static_cast<const os_file_range_lock *>(arg);
        if (!l)
            return 0;
        // The low four bits tell unlock from lock; the helpers' 0 or -1 is turned into this
        // function's 1 or 0.
        int r = (l->type & 0xf) == OS_LOCK_UNLOCK ? os_file_unlock_range(fd, l->offset, l->length)
                                                  : os_file_lock_range(fd, l->type, l->offset, l->length);
        return r == 0 ? 1 : 0;
    }
    case OS_FILE_CHMOD:
        // The mode travels in the pointer value itself and arg is never dereferenced, so a null
        // arg is mode 0, not a missing argument.
        return fchmod(fd, static_cast<mode_t>(reinterpret_cast<uintptr_t>(arg))) == 0 ? 1 : 0;
    case OS_FILE_CHOWN: {
        const os_file_owner *o = static_cast<const os_file_owner *>(arg);
        if (!o)
            return 0;
        // An id that becomes -1 after the cast leaves that owner or group unchanged.
        return fchown(fd, static_cast<uid_t>(o->uid), static_cast<gid_t>(o->gid)) == 0 ? 1 : 0;
    }
    default:
        errno = EPERM;
        return 0;
    }
}

// Entries are matched by position, so their order must follow the fields of os_file_ops. The
// nullptr stands in the open_sub slot, which this driver does not provide.
os_file_ops g_os_local_file_ops = {
    "file",
    os_local_file_init,
    os_local_file_open2,
    os_local_file_open3,
    nullptr,
    os_local_file_exit,
    os_local_file_read,
    os_local_file_writ,
    os_local_file_pread,
    os_local_file_pwrit,
    os_local_file_readv,
    os_local_file_writv,
    os_local_file_preadv,
    os_local_file_pwritv,
    os_local_file_sync,
    os_local_file_truncate,
    os_local_file_seek,
    os_local_file_offset,
    os_local_file_size,
    os_local_file_ioctl,
};
