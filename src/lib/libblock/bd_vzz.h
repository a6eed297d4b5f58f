#pragma once
// The vzz driver: a ".vzz" image file as a block device, read at any
// offset, appended to at its end, and able to hand out and take blocks as
// they are stored (packed transfer) so that copies between images do not
// unpack and pack again.
#include "libblock/block.h"

bd_drv *bdrv_vzz_get(void);
void bdrv_vzz_exit(void);

int bdrv_vzz_probe(const char *url, uint32_t flags, void *opaque);
void *bdrv_vzz_open(const char *url, bd_open_args *args);
int bdrv_vzz_close(void *state);
int bdrv_vzz_pread(bd_dev *dev, void *state, int64_t off, void *buf, uint32_t len);
int bdrv_vzz_readz(bd_dev *dev, void *state, int64_t off, void *buf, uint32_t len, int32_t *packed_len);
int bdrv_vzz_pwrite(bd_dev *dev, void *state, int64_t off, const void *buf, uint32_t len);
int bdrv_vzz_writez(bd_dev *dev, void *state, int64_t off, const void *buf, uint32_t len, int32_t packed_len);
int64_t bdrv_vzz_size(bd_dev *dev, void *state);
int bdrv_vzz_ioctl(bd_dev *dev, void *state, int cmd, void *buf, uint32_t len);
