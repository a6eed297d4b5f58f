#pragma once
// The block driver "vzsd": a disk or file on a machine that runs the disk
// server, named by "vzp://" (TCP) or "vzps://" (TLS) locations. Each open
// device owns one client connection and one remote file on it; the block
// control codes go to the server's own requests, so sizes, sync, pattern
// writes, chained I/O, hashing and byte counting happen on the server.
#include <stddef.h>
#include <stdint.h>

#include "libblock/block.h"

bd_drv *bdrv_vzsd_get(void);
void bdrv_vzsd_exit(void);

// 0 for a location that starts with exactly "vzp://" or "vzps://".
int bdrv_vzsd_probe(const char *url, uint32_t flags, void *opaque);
void *bdrv_vzsd_open(const char *url, bd_open_args *args);
int bdrv_vzsd_close(void *state);
int bdrv_vzsd_read(bd_dev *dev, void *state, int64_t off, void *buf, uint32_t len);
int bdrv_vzsd_readz(bd_dev *dev, void *state, int64_t off, void *buf, uint32_t len, int32_t *packed_len);
int bdrv_vzsd_write(bd_dev *dev, void *state, int64_t off, const void *buf, uint32_t len);
int bdrv_vzsd_writez(bd_dev *dev, void *state, int64_t off, const void *buf, uint32_t len, int32_t packed_len);
int64_t bdrv_vzsd_size(bd_dev *dev, void *state);
int bdrv_vzsd_ioctl(bd_dev *dev, void *state, int cmd, void *buf, uint32_t len);
