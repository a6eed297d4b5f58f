#pragma once
// The block driver "aff4": AFF4 images read through an outside AFF4
// library loaded at run time. The library is loaded only from the absolute
// path that the setting VZ_AFF4_LIB names, once per process.
#include "libblock/block.h"

#define BD_AFF4_LIB_ENV "VZ_AFF4_LIB"

bd_drv *bdrv_aff4_get(void);
void bdrv_aff4_exit(void);

int bdrv_aff4_probe(const char *url, uint32_t flags, void *opaque);
void *bdrv_aff4_open(const char *url, bd_open_args *args);
int bdrv_aff4_close(void *state);
int bdrv_aff4_read(bd_dev *dev, void *state, int64_t off, void *buf, uint32_t len);
int64_t bdrv_aff4_size(bd_dev *dev, void *state);
int bdrv_aff4_ioctl(bd_dev *dev, void *state, int cmd, void *buf, uint32_t len);

// Loads the library on the first call; 0 when it is loaded, -1 when it is
// not (then for the life of the process). Safe from several threads.
int libaff4_init(void);
// Why a library file may not be loaded: null when it may.
const char *libaff4_path_refusal(const char *path);
