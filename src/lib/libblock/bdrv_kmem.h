/*
 * Declares the driver slots of a disk that stores nothing: open works out a size and keeps it in
 * the device, one sector at offset 0 can be read, and writes fail.
 */
#pragma once
// The size-only disk "dev://kmem_disk?size=...": a size and no contents.
#include "libblock/block.h"

bd_drv *bdrv_kmem_get(void);
void bdrv_kmem_exit(void);

int bdrv_kmem_probe(const char *url, uint32_t flags, void *opaque);
void *bdrv_kmem_open(const char *url, bd_open_args *args);
int bdrv_kmem_close(void *state);
int bdrv_kmem_read(bd_dev *dev, void *state, int64_t off, void *buf, uint32_t len);
int bdrv_kmem_write(bd_dev *dev, void *state, int64_t off, const void *buf, uint32_t len);
int64_t bdrv_kmem_size(bd_dev *dev, void *state);
int bdrv_kmem_ioctl(bd_dev *dev, void *state, int cmd, void *buf, uint32_t len);
