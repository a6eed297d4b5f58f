#pragma once
// The "file" driver: local regular files and block devices.
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "libpal/os/os_file.h"

#define OS_LOCAL_SIZE_PROBE_BLOCK 4096
#define OS_LOCAL_SIZE_PROBE_MAX 102401
#define OS_LOCAL_SECTOR_DEFAULT 512

extern os_file_ops g_os_local_file_ops;

uintptr_t os_local_file_init(const char *path, uint32_t flags);
uintptr_t os_local_file_open2(const char *path, uint32_t access, uint32_t share,
                              uint32_t disposition, uint32_t attrs);
uintptr_t os_local_file_open3(const char *path, int sys_flags, int mode);
int os_local_file_exit(uintptr_t file);
ssize_t os_local_file_read(uintptr_t file, void *data, size_t len);
ssize_t os_local_file_writ(uintptr_t file, const void *data, size_t len);
ssize_t os_local_file_pread(uintptr_t file, void *data, size_t len, int64_t off);
ssize_t os_local_file_pwrit(uintptr_t file, const void *data, size_t len, int64_t off);
ssize_t os_local_file_readv(uintptr_t file, const struct iovec *list, int size);
ssize_t os_local_file_writv(uintptr_t file, const struct iovec *list, int size);
ssize_t os_local_file_preadv(uintptr_t file, const struct iovec *list, int size, int64_t off);
ssize_t os_local_file_pwritv(uintptr_t file, const struct iovec *list, int size, int64_t off);
int os_local_file_sync(uintptr_t file);
int os_local_file_truncate(uintptr_t file, int64_t len);
int64_t os_local_file_seek(uintptr_t file, int64_t off, int whence);
int64_t os_local_file_offset(uintptr_t file);
int64_t os_local_file_size(uintptr_t file);
int os_local_file_ioctl(uintptr_t file, int cmd, void *arg, size_t len);

// Smallest of 512..4096 that a read at the start returns in full; 0 if none.
uint32_t os_local_file_sector_probe(uintptr_t file);
// Readable size in whole 4096-byte blocks; 0 when unknown or endless.
int64_t os_local_file_size_probe(int fd);
// 1 when reading the descriptor at an offset leaves stream data alone.
int os_local_file_is_seekable(int fd);

int os_file_lock_range(int fd, uint32_t type, int64_t off, int64_t len);
int os_file_unlock_range(int fd, int64_t off, int64_t len);
