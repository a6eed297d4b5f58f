#pragma once
// The block driver "vhd": fixed and dynamic VHD images read through the VHD
// reader. Differencing images whose heads pass the reader's checks are left
// to the image driver over libvhdi.
#include "libblock/block.h"

bd_drv *bdrv_vhd_get(void);
void bdrv_vhd_exit(void);

int bdrv_vhd_probe(const char *url, uint32_t flags, void *opaque);
void *bdrv_vhd_open(const char *url, bd_open_args *args);
int bdrv_vhd_close(void *state);
int bdrv_vhd_read(bd_dev *dev, void *state, int64_t off, void *buf, uint32_t len);
int bdrv_vhd_write(bd_dev *dev, void *state, int64_t off, const void *buf, uint32_t len);
int64_t bdrv_vhd_size(bd_dev *dev, void *state);
int bdrv_vhd_ioctl(bd_dev *dev, void *state, int cmd, void *buf, uint32_t len);
