#pragma once
// In-memory offset cache of a vzz file opened read-only: the file position
// of the block record that starts every stride of data, learned in order,
// so that a random read walks at most one stride of records.
#include <stddef.h>
#include <stdint.h>

typedef struct off_cache_entry {
    uint64_t off;   // data offset, i x stride
    uint64_t foff;  // file position of its record, 0 while unknown
} off_cache_entry;

typedef struct off_cache {
    off_cache_entry *entries;
    int64_t count;   // file_len / stride + 1; 0 means no cache
    int64_t filled;  // entries 0 .. filled - 1 are settled
    uint64_t stride;
} off_cache;

// Modes of off_cache_set_buf.
#define OFF_CACHE_LOAD 1
#define OFF_CACHE_COMPARE 2
#define OFF_CACHE_STORE 3

// The stride: off_blksize rounded down to whole blocks; 0 when a block is
// longer than off_blksize (such heads are refused at open).
uint64_t off_cache_stride(uint32_t off_blksize, uint32_t block_len);

int off_cache_init(off_cache *c, int64_t file_len, uint32_t off_blksize, uint32_t block_len);
int off_cache_free(off_cache *c);
int off_cache_set(off_cache *c, uint64_t off, uint64_t foff);
int off_cache_get(const off_cache *c, uint64_t off, off_cache_entry *out);
// table holds len / 8 positions of entries 1 .. n in the order flag's byte
// order (mem_get_*/mem_set_*).
int off_cache_set_buf(off_cache *c, int mode, int32_t order, void *table, uint32_t len);
