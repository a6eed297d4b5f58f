#pragma once
// The block driver "vdi": VDI images read through the VDI reader.
#include "libblock/block.h"

bd_drv *bdrv_vdi_get(void);
void bdrv_vdi_exit(void);

int bdrv_vdi_probe(const char *url, uint32_t flags, void *opaque);
void *bdrv_vdi_open(const char *url, bd_open_args *args);
int bdrv_vdi_close(void *state);
int bdrv_vdi_read(bd_dev *dev, void *state, int64_t off, void *buf, uint32_t len);
int bdrv_vdi_write(bd_dev *dev, void *state, int64_t off, const void *buf, uint32_t len);
int64_t bdrv_vdi_size(bd_dev *dev, void *state);
int bdrv_vdi_ioctl(bd_dev *dev, void *state, int cmd, void *buf, uint32_t len);
