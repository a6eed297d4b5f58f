#pragma once
// Integer fields at byte offsets in a chosen byte order, random fill,
// start-up memory facts, packing pieces back to back and byte tests.
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

// Byte-order flag of every field accessor: 0 little-endian, anything else
// big-endian; getters return host order on every host.
#define MEM_LE 0
#define MEM_BE 1

extern int32_t g_mem_page_size;
extern uint64_t g_mem_total_size;

typedef struct mem_piece {
    const void *ptr;
    size_t len;
} mem_piece;

uint16_t mem_get_u16(int32_t be, const void *buf, int32_t off);
uint32_t mem_get_u32(int32_t be, const void *buf, int32_t off);
uint64_t mem_get_u64(int32_t be, const void *buf, int32_t off);
void mem_set_u16(int32_t be, void *buf, int32_t off, uint16_t val);
void mem_set_u32(int32_t be, void *buf, int32_t off, uint32_t val);
void mem_set_u64(int32_t be, void *buf, int32_t off, uint64_t val);

// The byte-order word our own file heads keep ("endian": 1 for the
// little-endian magics "VZZ1"/"VZI1", 0 for "VZZ0"/"VZI0") turned into the
// order flag of the accessors above. The two words read opposite ways, so
// every format converts through here once, where its head is read or made.
int32_t mem_endian_2_order(uint32_t endian);

ssize_t memory_random_imp(int kind, void *buf, size_t len);
ssize_t memory_random(void *buf, size_t len);
ssize_t memory_random_rand(void *buf, size_t len);

int mem_init(void);

ssize_t mem_add_str(void *dst, size_t blen, const void *src, size_t slen);
ssize_t mem_pack_strs(void *buf, size_t size, ...) __attribute__((sentinel));
size_t mem_pack_strs_trunc(void *buf, size_t size, ...) __attribute__((sentinel));
ssize_t mem_pack_iov(void *buf, size_t size, const mem_piece *pieces, int count);
size_t mem_pack_iov_trunc(void *buf, size_t size, const mem_piece *pieces, int count);

int mem_is_all_byte(const void *buf, int value, size_t len);
size_t mem_replace_byte(void *buf, size_t len, int from, int to);
