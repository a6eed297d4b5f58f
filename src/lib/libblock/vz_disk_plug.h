#pragma once
// The interface a disk plug-in exports (C linkage) and the host hands it.
// A plug-in is a shared object; the block layer loads it only when asked
// (bd_load_plugins, bd_load_conf_plugins) and only from a safe directory.
#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The host's log function: (level word, tag, source file, line, function,
// error number, format, arguments); it writes into the host's default log.
typedef int (*vz_disk_plug_log_fn)(int word, const char *tag, const char *file, int line,
                                   const char *func, int err, const char *fmt, ...);

// Handed to vz_disk_plug_init; size is sizeof the record (8 on 32-bit hosts).
typedef struct vz_disk_plug_init_rec {
    uint32_t size;
    vz_disk_plug_log_fn log;
} vz_disk_plug_init_rec;

#define VZ_DISK_PLUG_ERR_SIZE 4096

// The fifteen entry points, in the order the host looks them up.
typedef const char *(*vz_disk_plug_name_fn)(void);
typedef const char *(*vz_disk_plug_version_fn)(void);
typedef const char *(*vz_disk_plug_support_exts_fn)(void);
typedef int (*vz_disk_plug_support_open_fn)(void);
typedef void (*vz_disk_plug_init_fn)(const vz_disk_plug_init_rec *rec);
// 0 takes the URL; host_rec is the host's record of this plug-in.
typedef int (*vz_disk_plug_probe_fn)(const char *url, uint32_t flags, void *host_rec);
// Null on failure with the reason in err (VZ_DISK_PLUG_ERR_SIZE bytes).
typedef void *(*vz_disk_plug_open_fn)(const char *url, uint32_t flags, char *err);
typedef int (*vz_disk_plug_close_fn)(void *h);
// POSIX error number of the handle's last failure.
typedef int (*vz_disk_plug_last_errno_fn)(void *h);
typedef int64_t (*vz_disk_plug_fsize_fn)(void *h);
typedef int (*vz_disk_plug_sector_size_fn)(void *h);
typedef int (*vz_disk_plug_is_fixed_size_fn)(void *h);
typedef int (*vz_disk_plug_pread_fn)(void *h, void *buf, uint32_t len, int64_t off);
typedef int (*vz_disk_plug_pwrite_fn)(void *h, const void *buf, uint32_t len, int64_t off);
typedef int (*vz_disk_plug_sync_fn)(void *h);  // optional

#ifdef __cplusplus
}
#endif
