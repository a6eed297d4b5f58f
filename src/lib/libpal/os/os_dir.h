#pragma once
// Directories: reading with rich entries, the entry counter, single
// entries, existence and subdirectory tests, making and pruning.
#include <dirent.h>
#include <stdint.h>
#include <sys/types.h>

#include "libpal/os/os_file.h"

// os_dir.flags
#define OS_DIR_F_LINK_ABS 0x2
#define OS_DIR_F_XATTR 0x4
#define OS_DIR_F_SUBDIR 0x20
#define OS_DIR_F_MOUNT 0x10000

#define OS_DIRENT_LINK_SIZE 4096
#define OS_DIRENT_NAME_SIZE 512

// The status part describes the entry itself (for a link, the link);
// its type word describes what a link points to.
typedef struct os_dirent : os_file_stat {
    char *xattr;  // owned listing from the extended attributes, or null
    char link[OS_DIRENT_LINK_SIZE];
    char name[OS_DIRENT_NAME_SIZE];
} os_dirent;

typedef struct os_dir {
    DIR *stream;
    uint32_t flags;
    int fd;
    char *filter;
    os_dirent entry;
    char *path;
    uint64_t dev;
    uint64_t pos;  // entries taken from the stream, filtered ones included
} os_dir;

os_dir *os_opendir_ex(const char *path, const char *filter, uint32_t flags);
os_dir *os_opendir(const char *path);
os_dir *os_opendir_filter(const char *path, const char *filter);
// The current entry, overwritten by the next call; null at the end
// (errno 0) or on failure.
os_dirent *os_readdir(os_dir *dir);
int os_closedir(os_dir *dir);
uint64_t os_dir_tell(os_dir *dir);
int os_dir_seek(os_dir *dir, uint64_t pos);
const char *os_dir_get_path(os_dir *dir);
int get_file_type(os_dir *dir, uint32_t mode);

int os_ldirent(const char *path, uint32_t flags, os_dirent *entry);
// 1 yes, 0 no, -1 the directory cannot be opened. Links do not count.
int os_dir_is_has_subdir(const char *path);
// 1 directory, 0 exists and is not a directory, -1 cannot be examined.
int os_dir_exist(const char *path);

int os_mkdir_owner(const char *path, uint32_t mode, int uid, int gid);
int os_mkdir(const char *path, uint32_t mode);
int os_mkdir_default(const char *path);
int os_mkdirs(const char *path);
int os_mkdirs_parent(const char *path);
int os_rmdir(const char *path);
// Removes the files matching pattern whose names sort first, keeping keep.
int os_dir_keep_newest(const char *dir, const char *pattern, int keep);
