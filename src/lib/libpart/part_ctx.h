#pragma once
// The working state the table readers share, and their entry points.
#include <stdint.h>

#include "libblock/block.h"
#include "libpart/libpart.h"

#define PART_TAG "part"

// Reader results.
#define PART_FOUND 0
#define PART_NONE -1     // nothing of this kind: the next reader runs
#define PART_IO -2       // a read failed: the search ends
#define PART_DAMAGED -3  // a table of this kind that fails its checks: refused

#define PART_SECTOR_MAX 4096

typedef struct part_ctx {
    bd_dev *dev;
    uint32_t sector_bytes;
    unsigned sector_shift;
    uint64_t size;     // bytes
    uint64_t sectors;  // whole device sectors
    uint8_t *sec;      // one device sector
    libpart_entry **entries;
    int count;
    int cap;
    int kind;
    int ext_reads;
    int64_t last_table;
    uint64_t ext_seen[128];  // extended tables read, against loops
    int ext_seen_n;
    char *err;  // the caller's error text (4096 bytes)
} part_ctx;

// Adds one entry (device sectors); -1 when the list is full or on no memory.
int part_add(part_ctx *ctx, uint64_t start, uint64_t len, const char *name);
// Reads len bytes at a byte offset: 0, or PART_IO. A range past the device
// is not read and gives PART_NONE.
int part_read(part_ctx *ctx, uint64_t off, void *buf, uint32_t len);
// Sets the caller's error text for a refused table and logs it.
void part_damaged(part_ctx *ctx, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

int dvh_get_parts(part_ctx *ctx);
int amiga_get_parts(part_ctx *ctx);
uint32_t amiga_checksum(const uint8_t *block);
int apple_get_parts(part_ctx *ctx);
int dos_get_parts(part_ctx *ctx);
int get_extended_parts(part_ctx *ctx, uint64_t sector, uint64_t base);
int gpt_get_parts(part_ctx *ctx);
