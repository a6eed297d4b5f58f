#pragma once
// Open files over pluggable file drivers: the handle, the driver record, the
// open-flag word, the open forms, forwarding with checks, the sparse
// positional write and the control commands.
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "libpal/comm/verr.h"
#include "libpal/env/os_clock.h"

// Open-flag word, shared with the block layer; other bits pass through.
#define OS_O_RDONLY 0x1
#define OS_O_WRONLY 0x2
#define OS_O_RDWR 0x4
#define OS_O_CREAT 0x8
#define OS_O_APPEND 0x10
#define OS_O_TRUNC 0x20
#define OS_O_DIRECT 0x40
#define OS_O_SYNC 0x800
#define OS_O_VSS 0x10000
#define OS_O_SPARSE 0x20000
#define OS_O_SUBSTREAM 0x80000
#define OS_O_RAW_PATH 0x200000

// Portable open flags of os_file_open3 and the descriptor functions.
#define PL_O_RDONLY 0x0
#define PL_O_WRONLY 0x1
#define PL_O_RDWR 0x2
#define PL_O_ACCMODE 0x3
#define PL_O_CREAT 0x4
#define PL_O_APPEND 0x8
#define PL_O_TRUNC 0x10
#define PL_O_DIRECT 0x20
#define PL_O_EXCL 0x40
#define PL_O_NOFOLLOW 0x80
#define PL_O_NONBLOCK 0x100
#define PL_O_SYNC 0x200
#define PL_O_DIRECTORY 0x800
#define PL_O_CLOEXEC 0x1000
#define PL_O_LARGEFILE 0x80000

// Windows-style arguments of os_file_open2.
#define OS_GENERIC_READ 0x80000000u
#define OS_GENERIC_WRITE 0x40000000u
#define OS_GENERIC_EXECUTE 0x20000000u
#define OS_CREATE_NEW 1
#define OS_CREATE_ALWAYS 2
#define OS_OPEN_EXISTING 3
#define OS_OPEN_ALWAYS 4
#define OS_TRUNCATE_EXISTING 5

// Control commands of os_file_ioctl.
#define OS_FILE_GET_INFO 0
#define OS_FILE_GET_LAST_ERR 1
#define OS_FILE_GET_STAT 2
#define OS_FILE_GET_SPARSE_RANGES 3
#define OS_FILE_IS_SPARSE_SUPPORT 4
#define OS_FILE_PUNCH_HOLE 5
#define OS_FILE_SET_TIMES 6
#define OS_FILE_LOCK 7
#define OS_FILE_SET_READ_TIMEOUT 8
#define OS_FILE_SET_WRITE_TIMEOUT 9
#define OS_FILE_RESERVED_10 10
#define OS_FILE_RESERVED_11 11
#define OS_FILE_CHMOD 12
#define OS_FILE_CHOWN 13

// os_file_info.type
#define OS_FILE_TYPE_DIR 1
#define OS_FILE_TYPE_FILE 2
#define OS_FILE_TYPE_VDEV 3
#define OS_FILE_TYPE_BLOCK 5

// os_file_stat.type: low byte kind, then flags.
#define OS_STAT_DIR 1
#define OS_STAT_FILE 2
#define OS_STAT_SPECIAL 3
#define OS_STAT_F_LINK 0x100
#define OS_STAT_F_SPARSE 0x400
#define OS_STAT_F_NOMODE 0x800
#define OS_STAT_F_SUBDIR 0x1000

// Lock types of os_file_range_lock.
#define OS_LOCK_SHARED 1
#define OS_LOCK_EXCL 2
#define OS_LOCK_UNLOCK 3
#define OS_LOCK_F_NOWAIT 0x10

// Error classes of os_errno_2_class.
#define OS_ERR_CLASS_NONE 0
#define OS_ERR_CLASS_MEDIUM 1
#define OS_ERR_CLASS_NODEV 2
#define OS_ERR_CLASS_OTHER 3

#define OS_FILE_SPARSE_PIECE 65536

typedef struct os_file_info {
    uint32_t type;
    uint64_t size;
    uint64_t offset;
    uint32_t sector_size;
    char name[128];
} os_file_info;
static_assert(sizeof(os_file_info) == 160, "device description is 160 bytes");

typedef struct os_file_stat {
    uint32_t type;
    uint32_t mode;
    uint32_t uid;
    uint32_t gid;
    uint64_t size;
    os_timespec atime;
    os_timespec mtime;
    os_timespec ctime;
    uint64_t nlink;
    uint64_t dev;
    uint64_t rdev;
    uint64_t ino;
    int64_t blksize;
    uint64_t blocks;
} os_file_stat;

typedef struct os_file_range_lock {
    uint32_t type;
    int64_t offset;
    int64_t length;
} os_file_range_lock;

typedef struct os_file_punch {
    const void *data;  // the bytes of the range, informative only
    int64_t offset;
    int64_t length;
} os_file_punch;

// Access, modify and change time; an entry with 0 seconds is left as it is.
typedef struct os_file_times {
    os_timespec t[3];
} os_file_times;

typedef struct os_file_owner {
    uint32_t uid;
    uint32_t gid;
} os_file_owner;

typedef struct os_file_ioctl10_arg {
    uint32_t value;
    uint8_t flag;
} os_file_ioctl10_arg;

// A file driver. Handles are opaque non-zero words.
typedef struct os_file_ops {
    const char *name;
    uintptr_t (*init)(const char *path, uint32_t flags);
    uintptr_t (*open2)(const char *path, uint32_t access, uint32_t share, uint32_t disposition,
                       uint32_t attrs);
    uintptr_t (*open3)(const char *path, int sys_flags, int mode);
    uintptr_t (*open_sub)(const char *path, const char *kind, const char *stream, uint32_t flags);
    int (*exit)(uintptr_t file);
    ssize_t (*read)(uintptr_t file, void *data, size_t len);
    ssize_t (*writ)(uintptr_t file, const void *data, size_t len);
    ssize_t (*pread)(uintptr_t file, void *data, size_t len, int64_t off);
    ssize_t (*pwrit)(uintptr_t file, const void *data, size_t len, int64_t off);
    ssize_t (*readv)(uintptr_t file, const struct iovec *list, int size);
    ssize_t (*writv)(uintptr_t file, const struct iovec *list, int size);
    ssize_t (*preadv)(uintptr_t file, const struct iovec *list, int size, int64_t off);
    ssize_t (*pwritv)(uintptr_t file, const struct iovec *list, int size, int64_t off);
    int (*sync)(uintptr_t file);
    int (*truncate)(uintptr_t file, int64_t len);
    int64_t (*seek)(uintptr_t file, int64_t off, int whence);
    int64_t (*offset)(uintptr_t file);
    int64_t (*size)(uintptr_t file);
    int (*ioctl)(uintptr_t file, int cmd, void *arg, size_t len);
} os_file_ops;

typedef struct os_file {
    uintptr_t handle;
    os_file_ops *ops;  // shared driver record, never owned
    char *path;
    int64_t hwm;  // sparse high-water mark
    uint8_t delete_on_close;
    uint8_t sparse;
    uint8_t punch;
    uint8_t dense;  // zeros are written as data, never skipped or punched
} os_file;

typedef struct os_file_drv_probe {
    void *opaque;
    os_file_ops *(*probe)(const char *path);
} os_file_drv_probe;

// Extended-attribute streams register their driver here; without one a
// sub-stream open fails with "Not supported.".
extern os_file_ops *g_os_file_xattr_ops;

os_file *os_file_open(const char *path, uint32_t flags);
os_file *os_file_open2(const char *path, uint32_t access, uint32_t share, void *security,
                       uint32_t disposition, uint32_t attrs);
os_file *os_file_open3(const char *path, int pl_flags, int mode);
int os_file_close(os_file *ctx);
int os_file_delete_on_close(os_file *ctx, int on);
int os_file_get_info_by_path(const char *path, os_file_info *info);

ssize_t os_file_read(os_file *ctx, void *data, size_t len);
ssize_t os_file_write(os_file *ctx, const void *data, size_t len);
ssize_t os_file_pread(os_file *ctx, void *data, size_t len, int64_t off);
ssize_t os_file_pwrit(os_file *ctx, const void *data, size_t len, int64_t off);
ssize_t os_file_pwrit_sparse(os_file *ctx, const void *data, size_t len, int64_t off);
// The whole range, over interrupted and short transfers: the bytes read
// (fewer only where the file ends), or -1.
ssize_t os_file_pread_full(os_file *ctx, void *data, size_t len, int64_t off);
// 0 once all of it is written, or -1 (errno EIO where a write takes nothing).
int os_file_pwrit_full(os_file *ctx, const void *data, size_t len, int64_t off);
ssize_t os_file_readv(os_file *ctx, const struct iovec *list, int size);
ssize_t os_file_writv(os_file *ctx, const struct iovec *list, int size);
ssize_t os_file_preadv(os_file *ctx, const struct iovec *list, int size, int64_t off);
ssize_t os_file_pwritv(os_file *ctx, const struct iovec *list, int size, int64_t off);
int os_file_fsync(os_file *ctx);
int os_file_ftruncate(os_file *ctx, int64_t len);
int64_t os_file_seek(os_file *ctx, int64_t off, int whence);
int64_t os_file_offset(os_file *ctx);
int64_t os_file_size(os_file *ctx);

int os_file_ioctl(os_file *ctx, int cmd, void *arg, size_t len);
int os_file_get_stat(os_file *ctx, os_file_stat *st);
int os_file_get_sparse_ranges(os_file *ctx, void *buf);
int os_file_is_sparse_support(os_file *ctx);
int os_file_punch_hole(os_file *ctx, const void *data, int64_t off, int64_t len);
// From now on zeros are written like any data: a wipe must overwrite what
// was there, not free it.
void os_file_set_dense(os_file *ctx);
int os_file_set_times(os_file *ctx, os_file_times *times);
int os_file_lock(os_file *ctx, uint32_t type, int64_t off, int64_t len);
int os_file_ioctl10(os_file *ctx, uint32_t value, uint8_t flag);
int os_file_ioctl11(os_file *ctx, void *buf);
int os_file_chmod(os_file *ctx, uint32_t mode);
int os_file_chown(os_file *ctx, uint32_t uid, uint32_t gid);
int os_file_read_write_timeout(os_file *ctx, int is_read, int32_t ms);
void os_file_set_read_timeout(os_file *ctx, int32_t ms);
void os_file_set_write_timeout(os_file *ctx, int32_t ms);

uintptr_t os_file_get_handle(os_file *ctx);
int os_file_get_fd(os_file *ctx);
const char *os_file_get_path(os_file *ctx);
int os_file_last_verr(void);
int os_file_last_vperror(os_file *ctx, errp_rec *errp);
int os_file_drv_register(const os_file_drv_probe *probe);

int os_file_substream_kind(const char *list);
char *os_file_prepare_path(const char *path, int raw, char *out /* 4096 bytes */);
os_file_ops *os_file_lookup_drv(const char *path);
char *os_path_strip_prefix(const char *path, char *out, size_t size);

uint32_t os_sflag2pf(char *text);
uint32_t os_win_flag_2_pf(uint32_t access, uint32_t disposition);
uint32_t pl_oflag_2_pf(int pl_flags);
int pl_oflag_2_os(int pl_flags);
int os_oflag_2_pl(int sys_flags);
int os_errno_2_class(int sys, int code);
