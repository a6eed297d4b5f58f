#pragma once
// The file driver: local files, block devices and the standard streams
// through the platform's os_file layer. It keeps its own position.
#include "libblock/block.h"

bd_drv *bdrv_file_get(void);
void bdrv_file_exit(void);

int bdrv_file_probe(const char *url, uint32_t flags, void *opaque);
void *bdrv_file_open(const char *url, bd_open_args *args);
int bdrv_file_close(void *state);
int bdrv_file_read(bd_dev *dev, void *state, int64_t off, void *buf, uint32_t len);
int bdrv_file_write(bd_dev *dev, void *state, int64_t off, const void *buf, uint32_t len);
int64_t bdrv_file_size(bd_dev *dev, void *state);
int bdrv_file_ioctl(bd_dev *dev, void *state, int cmd, void *buf, uint32_t len);
// Zeros written from now on are data, not holes (the wipe).
void bdrv_file_dense(bd_dev *dev);
