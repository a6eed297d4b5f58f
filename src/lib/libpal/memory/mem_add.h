#pragma once
// mem_add: adds fixed-length records together byte position by byte
// position into 32-bit sums, independent of the order the records arrive
// in, and keeps a copy of each record of the current batch. Per-block
// digests are built on it: one record per block digest, folded at the end
// to one byte per position with CRC-8.

#include <stddef.h>
#include <stdint.h>

#include "libpal/env/os_mutex.h"

typedef struct mem_add {
    int32_t len;          // record length = number of sums
    int32_t r_count;      // records a batch can keep; bound of the index
    uint32_t *sums;
    uint8_t *records;     // r_count * len bytes; NULL when r_count is 0
    char *hex;            // 2 * len + 1 bytes, with the record area
    size_t hex_size;
    size_t sums_size;     // 4 * len
    int32_t now_r_count;  // records added since the last reset of the records
    uint64_t total;       // records ever added
    os_mutex_t *mutex;
} mem_add;

// text: saved sums ("%x" fields joined by commas) to resume from, or NULL.
mem_add *mem_add_malloc(int32_t len, int32_t r_count, const char *text);
int mem_add_free(mem_add *ctx);
// May be called from several threads at once.
int mem_add_buf(mem_add *ctx, const void *buf, int32_t r_idx);
void mem_add_reset(mem_add *ctx);
void mem_add_reset_records(mem_add *ctx);
uint64_t mem_add_get_total(mem_add *ctx);
// size must hold 9 * len + 1 bytes; 0, or -1 when it does not.
int mem_add_get_sum(mem_add *ctx, char *text, size_t size);
// 0, or -1 (sums unchanged) unless the text has exactly len hex fields.
int mem_add_set_sum(mem_add *ctx, const char *text);
// Records of the batch as hex joined by "|"; size must hold
// now_r_count * (2 * len + 1) + 1 bytes; 0, or -1 when it does not.
int mem_add_get_record(mem_add *ctx, char *text, size_t size);
// out[i] = CRC-8 of sum i as four little-endian bytes, so the digest is
// the same on every host; -1 when size < len.
int mem_add_get_crc8(mem_add *ctx, uint8_t *out, size_t size);
