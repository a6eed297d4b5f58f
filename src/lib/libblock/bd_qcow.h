#pragma once
// The block driver "qcow": qcow and qcow2 images read through the project's
// own qcow reader.
#include "libblock/block.h"

bd_drv *bdrv_qcow_get(void);
void bdrv_qcow_exit(void);

int bdrv_qcow_probe(const char *url, uint32_t flags, void *opaque);
void *bdrv_qcow_open(const char *url, bd_open_args *args);
int bdrv_qcow_close(void *state);
int bdrv_qcow_read(bd_dev *dev, void *state, int64_t off, void *buf, uint32_t len);
int bdrv_qcow_write(bd_dev *dev, void *state, int64_t off, const void *buf, uint32_t len);
int64_t bdrv_qcow_size(bd_dev *dev, void *state);
int bdrv_qcow_ioctl(bd_dev *dev, void *state, int cmd, void *buf, uint32_t len);
