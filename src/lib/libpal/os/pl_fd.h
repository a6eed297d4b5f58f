#pragma once
// Small descriptor numbers over os_file handles, 0, 1 and 2 bound to the
// standard files, and path functions in the same style. Every call returns
// -1 on failure.
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "libpal/os/os_file.h"

// Portable flags of os_file_open3 (PL_O_*).
int pl_open(const char *path, int flags, int mode);
int pl_close(int fd);
ssize_t pl_read(int fd, void *buf, size_t len);
ssize_t pl_write(int fd, const void *buf, size_t len);
ssize_t pl_pread(int fd, void *buf, size_t len, int64_t off);
ssize_t pl_pwrite(int fd, const void *buf, size_t len, int64_t off);
int64_t pl_lseek(int fd, int64_t off, int whence);
// Moves the file of old to new (closing what new held); old is emptied.
int pl_dup2(int old_fd, int new_fd);

int pl_access(const char *path, int mode);
int pl_mkdir(const char *path, int mode);
int pl_unlink(const char *path);
int pl_remove(const char *path);
int pl_rmdir(const char *path);
int pl_rename(const char *old_path, const char *new_path);
int pl_link(const char *old_path, const char *new_path);
int pl_symlink(const char *target, const char *path);
int pl_stat(const char *path, struct stat *st);
int pl_lstat(const char *path, struct stat *st);

// The descriptor table, made and emptied by the standard files' start-up
// and shut-down.
int pl_fd_table_init(void);
// Enters a file in the lowest free slot: its descriptor, or -1.
int pl_fd_add(os_file *file);
// The file of a descriptor; null when none.
os_file *pl_fd_get(int fd);
// Empties a slot without closing its file; the file, or null.
os_file *pl_fd_take(int fd);
// Closes every file still in the table, in descriptor order, then frees it.
// A current standard file is forgotten rather than closed twice.
void pl_fd_table_exit(void);
