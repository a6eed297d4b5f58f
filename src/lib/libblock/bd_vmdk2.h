#pragma once
// The block driver "vmdk2": the stream-optimised VMDK writer through the
// plug-in frame. It takes ".vmdk" paths opened for writing; read-only opens
// are the image driver's.
#include "libblock/block.h"

bd_drv *bdrv_vmdk2_get(void);
void bdrv_vmdk2_exit(void);
int bdrv_vmdk2_probe(const char *url, uint32_t flags, void *opaque);
