#pragma once
// Reader of dynamic and fixed VDI images: the virtual disk's positions go
// through the image's block map, loaded one 4096-byte page at a time as
// reads need it. Writes allocate blocks at the end of the file and write the
// changed map pages back at close. All integers are little-endian.
#include <stdint.h>

#include "libpal/comm/verr.h"

#define VDI_SIGNATURE 0xbeda107fu
#define VDI_HEAD_SIZE 512
#define VDI_PAGE_ENTRIES 1024
// Map entries that hold no data: never written, and discarded.
#define VDI_BLOCK_FREE 0xffffffffu
#define VDI_BLOCK_ZERO 0xfffffffeu

typedef struct vdi_handle vdi_handle;

// The head fields the reader uses, as read.
typedef struct vdi_head_info {
    uint32_t map_offset;
    uint32_t data_offset;
    uint64_t disk_size;
    uint32_t block_size;
    uint32_t block_count;
    uint32_t blocks_allocated;
} vdi_head_info;

// Checks a head against the size of its file: 0, or -1 with the reason in
// errp (-147 for a head that is not a VDI head or is inconsistent).
int vdi_head_parse(const uint8_t head[VDI_HEAD_SIZE], uint64_t file_size, vdi_head_info *out, errp_rec *errp);

vdi_handle *vdi_open(const char *path, uint32_t flags, errp_rec *errp);
int64_t vdi_get_size(const vdi_handle *h);
// whence 0 start, 1 current, else end; -1 (position kept) outside [0, size).
int64_t vdi_seek(vdi_handle *h, int64_t off, int whence);
// Always the length asked, or -1 with the reason in the opener's record.
int64_t vdi_read(vdi_handle *h, void *buf, uint64_t len);
int64_t vdi_write(vdi_handle *h, const void *buf, uint64_t len);
// The file offset of the current position; 0 when it is beyond the disk or
// its block holds no data; -1 when the map cannot be read.
int64_t vdi_block_offset(vdi_handle *h);
// Writes back what writes changed; 0, or -1 when that failed.
int vdi_close(vdi_handle *h);
