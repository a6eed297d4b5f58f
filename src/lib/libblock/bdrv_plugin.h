#pragma once
// The plug-in frame: a small record of plain functions (open, close, size,
// sector size, read, write, sync) becomes a block driver. Two kinds share
// the driver slots comm_plugin_*: an in-program record (bd_plug_ops, kind
// 1), through which the write-cache overlay and the VMDK writer are
// drivers, and a disk plug-in loaded from a shared object (bd_plugin, kind
// 0). The loader is offered here; the tool loads plug-ins only from the
// "bd_plugins_load" section of its own ini file.
#include "libblock/block.h"
#include "libblock/vz_disk_plug.h"

#define BD_PLUG_KIND_LOADED 0
#define BD_PLUG_KIND_OPS 1

// Size kinds of a plug-in device (the driver-information kinds).
#define BD_PLUG_SIZE_FIXED 6
#define BD_PLUG_SIZE_FINISHED 5
#define BD_PLUG_SIZE_GROWABLE 2

// In-program plug-in record. The driver's opaque points back to it.
typedef struct bd_plug_ops {
    int kind;  // BD_PLUG_KIND_OPS
    bd_drv drv;
    // Fills errp itself on failure.
    void *(*open)(const char *url, uint32_t flags, struct net_abort *abort, errp_rec *errp,
                  const char *caller_path);
    int (*close)(void *h);
    int64_t (*fsize)(void *h);
    int (*sector_size)(void *h);
    int (*size_kind)(void *h);  // optional: fixed (6) when absent
    int (*pread)(void *h, void *buf, uint32_t len, int64_t off);
    int (*pwrite)(void *h, const void *buf, uint32_t len, int64_t off);
    int (*sync)(void *h);  // optional
} bd_plug_ops;

// A loaded disk plug-in.
typedef struct bd_plugin {
    int kind;  // BD_PLUG_KIND_LOADED
    char *path;
    const char *name;
    int used;
    vz_disk_plug_name_fn name_fn;
    vz_disk_plug_version_fn version_fn;
    vz_disk_plug_support_exts_fn support_exts_fn;
    vz_disk_plug_support_open_fn support_open_fn;
    vz_disk_plug_init_fn init_fn;
    vz_disk_plug_probe_fn probe_fn;
    vz_disk_plug_open_fn open_fn;
    vz_disk_plug_close_fn close_fn;
    vz_disk_plug_last_errno_fn last_errno_fn;
    vz_disk_plug_fsize_fn fsize_fn;
    vz_disk_plug_sector_size_fn sector_size_fn;
    vz_disk_plug_is_fixed_size_fn is_fixed_size_fn;
    vz_disk_plug_pread_fn pread_fn;
    vz_disk_plug_pwrite_fn pwrite_fn;
    vz_disk_plug_sync_fn sync_fn;
    bd_drv drv;  // the driver record handed to the registry
} bd_plugin;

// The driver state of an open plug-in device.
typedef struct comm_plugin_handle {
    void *h;
    int size_kind;
    void *rec;  // bd_plug_ops or bd_plugin, told apart by the first field
} comm_plugin_handle;

// Fills the frame's open, close, pread, pwrite, size and ioctl slots of a
// driver record; type, name, probe and opaque stay the caller's.
void comm_plugin_fill_drv(bd_drv *drv);

void *comm_plugin_open(const char *url, bd_open_args *args);
int comm_plugin_close(void *state);
int comm_plugin_read(bd_dev *dev, void *state, int64_t off, void *buf, uint32_t len);
int comm_plugin_write(bd_dev *dev, void *state, int64_t off, const void *buf, uint32_t len);
int64_t comm_plugin_size(bd_dev *dev, void *state);
int comm_plugin_ioctl(bd_dev *dev, void *state, int cmd, void *buf, uint32_t len);

// ---- loader ----

// 0 when path may be loaded: absolute, a regular file, and neither the file
// nor its directory writable by anyone but their owner, who is root or this
// user (the directories above may be world-writable only with the sticky
// bit). Otherwise -1 with the reason in why (why_size bytes).
int libplugin_path_check(const char *path, char *real, size_t real_size, char *why, size_t why_size);
// The driver record of a loaded plug-in, or null.
bd_drv *libplugin_init(const char *path);
void libplugin_free(bd_drv *drv);
int bdrv_plugin_probe(const char *url, uint32_t flags, void *opaque);

// "|"-separated paths; each that loads joins the block layer's plug-ins.
int bd_load_plugins(const char *list);
// The array section "bd_plugins_load" of an ini file.
int bd_load_conf_plugins(const char *ini_path);
