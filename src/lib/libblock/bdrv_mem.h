#pragma once
// The memory disk "dev://umem_disk?size=...": a sparse disk in memory; a
// size of 1 to 99 is that share of the available memory.
#include "libblock/block.h"

bd_drv *bdrv_mem_get(void);
void bdrv_mem_exit(void);

int bdrv_mem_probe(const char *url, uint32_t flags, void *opaque);
void *bdrv_mem_open(const char *url, bd_open_args *args);
int bdrv_mem_close(void *state);
int bdrv_mem_read(bd_dev *dev, void *state, int64_t off, void *buf, uint32_t len);
int bdrv_mem_write(bd_dev *dev, void *state, int64_t off, const void *buf, uint32_t len);
int64_t bdrv_mem_size(bd_dev *dev, void *state);
int bdrv_mem_ioctl(bd_dev *dev, void *state, int cmd, void *buf, uint32_t len);
// Bytes a transfer of len at off moves on a disk of size bytes.
uint32_t bdrv_mem_clamp(int64_t off, uint32_t len, int64_t size);
