#pragma once
// mem_disk: a sparse disk held in memory. Pages are allocated (cleared) on
// first write; untouched pages read as zeros. The page table is two-level
// and its leaves also appear on first write, so a large nominal disk costs
// only what is written.

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#define MEM_DISK_LEAF_PAGES 4096  // page pointers per leaf table

typedef struct mem_disk {
    uint8_t ***leaves;   // leaf_count leaf tables, each NULL until touched
    int64_t leaf_count;
    int64_t page_count;
    int64_t size;        // bytes, above 0
    int32_t page_size;   // a power of two, 64 KiB to 1 GiB
    int64_t pages_used;  // pages allocated so far
} mem_disk;

mem_disk *mem_disk_alloc(int64_t size);
// Bytes copied (the length cut at the disk's end), or -1 for an offset
// outside the disk or a page that cannot be allocated.
ssize_t mem_disk_write(mem_disk *disk, const void *data, size_t length, int64_t offset);
ssize_t mem_disk_read(mem_disk *disk, void *buf, size_t length, int64_t offset);
void mem_disk_free(mem_disk *disk);
