#pragma once
// Path operations, the status conversion, attributes from a stored record,
// sub-stream paths and the working directory.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "libpal/os/os_file.h"

// os_file_attr.type: low byte kind, then flags.
#define OS_FATTR_DIR 1
#define OS_FATTR_FILE 2
#define OS_FATTR_F_LINK 0x100
#define OS_FATTR_F_JUNCTION 0x200
#define OS_FATTR_F_MODE2 0x800

// Stored attributes of one file-system object.
typedef struct os_file_attr {
    const char *link;  // target of a symbolic link
    uint32_t type;
    uint32_t mode;
    uint32_t mode2;  // used instead of mode with OS_FATTR_F_MODE2
    uint32_t uid;
    uint32_t gid;
    int64_t atime;
    int64_t mtime;
    int64_t ctime;
} os_file_attr;

// Thin wrappers: 0, or -1 with the error number.
int os_rename(const char *oldpath, const char *newpath);
// Without overwrite an existing new path fails with EEXIST.
int os_rename_ex(const char *oldpath, const char *newpath, int overwrite);
int os_unlink(const char *path);
// A file or an empty directory.
int os_remove(const char *path);
int os_link(const char *oldpath, const char *newpath);
int os_symlink(const char *target, const char *path);
int os_mknod(const char *path, uint32_t mode, uint64_t dev);
int os_chmod(const char *path, uint32_t mode);
// Does not follow a final link; a link itself has no mode of its own.
int os_lchmod(const char *path, uint32_t mode);
int os_chown(const char *path, uint32_t uid, uint32_t gid);
int os_lchown(const char *path, uint32_t uid, uint32_t gid);
uint32_t os_umask(uint32_t mask);
int os_truncate(const char *path, int64_t len);
// Access and modify time (entries 0 and 1); an entry with 0 seconds is left.
int os_utimes(const char *path, const os_file_times *times);
int os_lutimes(const char *path, const os_file_times *times);
int os_stat(const char *path, os_file_stat *st);
int os_lstat(const char *path, os_file_stat *st);
// 1 when both can be examined and are the same object, else 0.
int os_is_same_file(const char *a, const char *b);
// out; empty when the path cannot be resolved (or does not fit).
char *os_realpath(const char *path, char *out, size_t size);
char *os_realpath_buf(const char *path, char *out /* 4096 bytes */);
// 0; a link's target made absolute, else a copy of the path; -1 when it
// does not fit.
int os_readlink_or_copy(const char *path, char *out, size_t size);
int os_access(const char *path, int mode);
FILE *os_fopen(const char *path, const char *mode);
FILE *os_fopen3(const char *path, const char *mode, int unused);
char *os_getcwd(char *buf, size_t size);
// chdir without the working-directory lock.
int os_chdir(const char *path);
// The deepest existing ancestor of path (the path itself when it exists).
int os_path_nearest_existing(const char *path, char *out, size_t size);
char *os_path_copy(const char *path, char *out, size_t size);
// Not supported here: "Not supported." and -1.
int os_create_junction(const char *target, const char *path);

void os_stat_2_file_stat(const struct stat *st, os_file_stat *out);
void os_file_stat_2_stat(const os_file_stat *in, struct stat *st);

int os_set_file_lstat(const char *path, const os_file_attr *attr);
int os_create_file_or_dir(const char *path, const os_file_attr *attr);
// path is a zero-separated list: {path} or {path, kind, name}.
int os_create_path(const char *path, const os_file_attr *attr);
int os_remove_path(const char *path, int plain);
int os_remove_substream(const char *list);

// Working directory.
int os_chdir_init(void);
void os_chdir_exit(void);
char *os_realpath_in(const char *name, const char *dir, char *out, size_t size);
// The absolute path of rel seen from base; the process directory is untouched.
char *realpath_mt(const char *base, const char *rel, char *out, size_t size);
// Moves the caller's own current directory (text, ends with '/').
int os_chdir_mt(char *cur, size_t size, const char *rel);
int os_chdir_exe_dir(void);
