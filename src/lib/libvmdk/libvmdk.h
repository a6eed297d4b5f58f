#pragma once
// The stream-optimised VMDK writer: data arrives from the front to the back
// and is gathered one grain (64 KiB) at a time; every grain holding a
// non-zero byte is deflated (a batch at a time, on several workers) and
// appended in order with its marker; the grain directory, the tables, the
// descriptor and the head are written when the disk is complete or the
// image is closed. A closed unfinished image ("kdmv") is continued by a
// later open exactly where its data ends. All integers little-endian.
#include <stddef.h>
#include <stdint.h>

#include "libpal/comm/verr.h"

#define VMDK_SECTOR 512
#define VMDK_HEAD_SIZE 512
#define VMDK_DESC_SECTORS 20
#define VMDK_GRAIN_SECTORS 128
#define VMDK_GTE_PER_GT 512

typedef struct vmdk_writer vmdk_writer;

// The head fields the writer uses.
typedef struct vmdk_head {
    char magic[4];  // "KDMV" finished, "kdmv" unfinished
    uint32_t version;
    uint32_t flags;
    uint64_t capacity;  // sectors
    uint64_t grain_size;
    uint64_t desc_offset;
    uint64_t desc_size;
    uint32_t gte_per_gt;
    uint64_t rgd_offset;
    uint64_t gd_offset;
    uint64_t overhead;
    uint16_t compress_alg;
    uint64_t resume_off;  // bytes; unfinished only
    uint32_t next_free;   // sector; unfinished only
    int8_t level;         // unfinished only
} vmdk_head;

typedef struct vmdk_geom {
    uint64_t full_grains;
    uint64_t partial_bytes;
    uint64_t grains;
    uint64_t tables;
    uint64_t table_sectors;
    uint64_t dir_sectors;
    uint64_t meta_bytes;  // directory and tables
} vmdk_geom;

void vmdk_head_pack(const vmdk_head *h, uint8_t out[VMDK_HEAD_SIZE]);
// Reads and checks a head: 0, or -1 with the reason in errp (-147).
int vmdk_head_parse(const uint8_t in[VMDK_HEAD_SIZE], vmdk_head *h, errp_rec *errp);
// 1, or 0 for a head whose geometry is invalid.
int vmdk_init_tables(vmdk_geom *g, const vmdk_head *h);
// The descriptor text of a new image (no newline after the last line).
int vmdk_descriptor(char *buf, size_t size, uint64_t capacity, const char *file_name, const uint32_t ids[4]);

// URL options "fsize" (required), "sector_size" (512 only), "pack_level"
// (deflate level of a new image, -1 to 9).
vmdk_writer *vmdk_open(const char *url, uint32_t flags, errp_rec *errp);
// Bytes taken, 0 at or beyond fsize, -1 on error.
int vmdk_pwrite(vmdk_writer *w, const void *buf, uint32_t len, int64_t off);
// Finishes (or leaves unfinished) and frees: 0, or -1 when the image could
// not be written out.
int vmdk_plug_close(vmdk_writer *w);
int64_t vmdk_plug_fsize(vmdk_writer *w);
int vmdk_plug_is_fixed_size(vmdk_writer *w);
int vmdk_plug_sector_size(vmdk_writer *w);
int vmdk_plug_pread(vmdk_writer *w, void *buf, uint32_t len, int64_t off);
int vmdk_plug_sync(vmdk_writer *w);
