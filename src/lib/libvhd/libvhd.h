#pragma once
// Reader of fixed and dynamic VHD images. A fixed image is its disk followed
// by a 512-byte footer; a dynamic one holds a copy of the footer, a dynamic
// header, a block allocation table and blocks, each a sector bitmap and the
// block's data: a sector whose bit is clear reads as zeros, a block the
// table leaves free reads as zeros. All integers are big-endian.
// Differencing images (whose sectors may live in a parent) are only
// recognised here: vhd_open refuses them, vhd_head_load checks their heads.
#include <stdint.h>

#include "libpal/comm/verr.h"

#define VHD_FOOTER_SIZE 512
#define VHD_DYN_HEAD_SIZE 1024
#define VHD_TYPE_FIXED 2
#define VHD_TYPE_DYNAMIC 3
#define VHD_TYPE_DIFF 4
#define VHD_BLOCK_FREE 0xffffffffu
// Block sizes allowed: powers of two from one sector to this.
#define VHD_MAX_BLOCK (256u << 20)

typedef struct vhd_handle vhd_handle;

// The head fields the reader uses, as checked.
typedef struct vhd_head_info {
    uint32_t disk_type;
    uint64_t disk_size;     // the footer's current size
    uint64_t dyn_offset;    // dynamic header (dynamic and differencing)
    uint64_t table_offset;  // block allocation table
    uint32_t table_entries; // the table's entries the disk uses
    uint32_t block_size;
    uint32_t bitmap_size;   // sector bitmap ahead of each block's data
    uint64_t data_end;      // file bytes that blocks may use (the footer at
                            // the end excluded)
    bool footer_at_end;     // false: the end was damaged, the copy at 0 used
} vhd_head_info;

// The checksum of a footer or dynamic header: the complement of the sum of
// its bytes, the checksum's four (at off) counted as zeros.
uint32_t vhd_checksum(const uint8_t *buf, uint32_t len, uint32_t off);

// Checks a footer (cookie, checksum, disk type, size): 0, or -1 with -147
// in errp.
int vhd_footer_parse(const uint8_t foot[VHD_FOOTER_SIZE], vhd_head_info *out, errp_rec *errp);
// Checks a dynamic header against the footer's fields in io and the file's
// size, and completes io: 0, or -1 with -147 in errp.
int vhd_dyn_parse(const uint8_t dyn[VHD_DYN_HEAD_SIZE], uint64_t file_size, vhd_head_info *io, errp_rec *errp);
// Reads and checks the footer (the one at the end, else the copy at 0) and,
// for dynamic and differencing images, the dynamic header: 0, or -1 with
// the reason in errp (the open's errno, or -147).
int vhd_head_load(const char *path, vhd_head_info *out, errp_rec *errp);

// Fixed and dynamic images only; the handle keeps errp for later reasons.
vhd_handle *vhd_open(const char *path, uint32_t flags, errp_rec *errp);
int64_t vhd_get_size(const vhd_handle *h);
const vhd_head_info *vhd_info(const vhd_handle *h);
// len bytes at off, all inside the disk; len, or -1 with the reason in the
// opener's record: -111 for data the file does not hold (not -110, which a
// copy takes for the input's end), -147 for a table entry that points into
// the image's own tables.
int64_t vhd_pread(vhd_handle *h, void *buf, uint64_t len, uint64_t off);
void vhd_close(vhd_handle *h);
