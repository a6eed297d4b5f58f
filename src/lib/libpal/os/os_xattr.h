#pragma once
// Extended attributes on paths, and the "xattr" sub-stream driver that opens
// one attribute like a small file.
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "libpal/os/os_file.h"

// Platform set-attribute flags (equal to the system's).
#define PL_XATTR_SET 0
#define PL_XATTR_CREATE 1
#define PL_XATTR_REPLACE 2

typedef struct os_xattr_file {
    char *path;
    char *name;
    char *value;    // snapshot taken at a read-only open, else null
    size_t value_len;
    int64_t pos;
} os_xattr_file;

// Not in the driver registry; os_file_open reaches it for kind "X".
extern os_file_ops g_os_xattr_file_ops;

uintptr_t os_xattr_file_open(const char *path, const char *kind, const char *name, uint32_t flags);
int os_xattr_file_exit(uintptr_t h);
ssize_t os_xattr_file_read(uintptr_t h, void *buf, size_t len);
ssize_t os_xattr_file_writ(uintptr_t h, const void *buf, size_t len);
ssize_t os_xattr_file_pread(uintptr_t h, void *buf, size_t len, int64_t off);
ssize_t os_xattr_file_pwrit(uintptr_t h, const void *buf, size_t len, int64_t off);
int os_xattr_file_sync(uintptr_t h);
int os_xattr_file_truncate(uintptr_t h, int64_t len);
int64_t os_xattr_file_seek(uintptr_t h, int64_t off, int whence);
int64_t os_xattr_file_offset(uintptr_t h);
int64_t os_xattr_file_size(uintptr_t h);
int os_xattr_file_ioctl(uintptr_t h, int cmd, void *arg, size_t len);

// None of these follows a final symbolic link; results and errno as the system's.
ssize_t os_lgetxattr(const char *path, const char *name, void *buf, size_t size);
int os_lsetxattr(const char *path, const char *name, const void *value, size_t size, int pl_flag);
int os_lremovexattr(const char *path, const char *name);
ssize_t os_llistxattr(const char *path, char *buf, size_t size);

int os_setxattr_flag_2_pl(int sys_flag);
int pl_setxattr_flag_2_os(int pl_flag);

// Prints "name: value" for every attribute to standard output; 0, or -1
// when the names cannot be listed.
int os_llistxattr2(const char *path);
// "name\tX\tsize\n" per attribute (os_free it), or null when there are none.
char *os_get_file_xattr_info(const char *path);
