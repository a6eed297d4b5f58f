#pragma once
// The image driver "smif": VMDK, VHD and VHDX, EWF, split raw and QCOW
// images read through their libraries; EWF also written, with case
// metadata and the MD5 and SHA-1 of exactly the bytes the image holds.
#include "libblock/block.h"

bd_drv *bdrv_smif_get(void);
void bdrv_smif_exit(void);

int bdrv_smif_probe(const char *url, uint32_t flags, void *opaque);
void *bdrv_smif_open(const char *url, bd_open_args *args);
int bdrv_smif_close(void *state);
int bdrv_smif_read(bd_dev *dev, void *state, int64_t off, void *buf, uint32_t len);
int bdrv_smif_write(bd_dev *dev, void *state, int64_t off, const void *buf, uint32_t len);
int64_t bdrv_smif_size(bd_dev *dev, void *state);
int bdrv_smif_ioctl(bd_dev *dev, void *state, int cmd, void *buf, uint32_t len);
