#pragma once
// Facts about the machine: kernel identification, distribution, processor
// architecture, mount points and the volume that holds a path.
#include <stddef.h>
#include <stdint.h>

typedef struct os_vol_info {
    uint32_t reserved;      // 0
    uint32_t name_len;      // longest file name; 255 when the system reports 0
    uint64_t spare;         // not filled here
    uint64_t avail_bytes;   // available to unprivileged users
    uint64_t free_bytes;
    uint64_t total_bytes;
    char type_name[16];     // os_fs_type name
    char label[256];        // empty when none is found
} os_vol_info;

typedef struct os_statvfs_info {
    uint64_t bsize;
    uint64_t frsize;
    uint64_t blocks;
    uint64_t bfree;
    uint64_t bavail;
    uint64_t files;
    uint64_t ffree;
    uint64_t favail;
    uint64_t fsid;
    uint64_t flag;
    uint64_t namemax;
} os_statvfs_info;

// "sysname nodename release version machine domainname"; 0, or -1.
int os_get_info(char *buf, size_t size);
// Cached after the first call.
const char *os_get_distro(void);
// Cached after the first successful call; "unkown" when uname fails.
const char *os_get_arch(void);
// 0 with the mount point of the file system that holds path in buf; -1
// when none is found (buf then holds the nearest existing ancestor).
int os_get_mount_point(const char *path, char *buf, size_t size);
// Sizes, type name and label of the volume that holds path; 0, or -1 when
// the file system cannot be asked. A missing label is not a failure.
int get_popen_val(const char *path, os_vol_info *info);
// 0, or the system's negative result.
int os_statvfs(const char *path, os_statvfs_info *info);

// The description from the texts of /etc/lsb-release, /etc/redhat-release
// and /etc/os-release (any may be NULL), tried in that order; out gets
// "unkown linux" when none gives one. Descriptions of 64 characters or more
// are refused (the cache is 64 bytes).
void os_distro_from_texts(const char *lsb, const char *redhat, const char *osrel, char *out, size_t size);
// The reported architecture for a uname machine name ("i686" -> "x86").
void os_arch_from_machine(const char *machine, char *out, size_t size);
