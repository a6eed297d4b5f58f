#pragma once
// The overlay type "cache_wfile": the cache file and the block engine that
// serves the overlay from the cache or the source.
//
// Cache file, integers in the order its magic names ("VZI1" little-endian,
// "VZI0" big-endian; new files "VZI1"):
//   0 magic, 4 version (1), 6 second version word (0), 8 sector size,
//   12 block size (1 MiB for new files), 16 source size,
//   24 index: one 64-bit file position per block, 0 while it has no copy,
//   then the block copies, block_size bytes each, in the order first copied.
#include <stdint.h>

#include "libpal/os/os_file.h"
#include "libvzi/libvzi.h"

#define FCACHE_HEAD_SIZE 24
#define FCACHE_BLOCK_SIZE 0x100000u
// Larger blocks are no cache anyone made: refused, like 0 and odd sizes.
#define FCACHE_BLOCK_MAX (64u << 20)
#define FCACHE_INDEX_MAX (1ull << 30)  // bytes of index held in memory

typedef struct libfcache_head {
    char magic[4];
    uint16_t ver;
    uint16_t ver2;
    uint32_t sector_size;
    uint32_t block_size;
    uint64_t file_size;
} libfcache_head;

typedef struct libfcache_ctx {
    int cache_read;
    errp_rec *errp;
    bd_dev *src;
    os_file *file;
    libfcache_head head;
    uint8_t memory;
    uint8_t is_new;
    uint8_t read_only;
    int endian;  // -1 unknown, 0 big-endian, 1 little-endian
    uint64_t *index;
    uint64_t read_limit;
    uint64_t read_cached;
    uint64_t blocks;
    uint8_t *block_buf;
    char path[4096];
} libfcache_ctx;

const vzi_type_ops *libfcache_get_ops(void);

void *libfcache_open(const libfcache_param *param);
int libfcache_close(void *h);
int64_t libfcache_fsize(void *h);
int libfcache_sector_size(void *h);
int libfcache_pread(void *h, void *buf, uint32_t len, int64_t off);
int libfcache_pwrite(void *h, const void *buf, uint32_t len, int64_t off);
int libfcache_sync(void *h);

// Head from its 24 bytes: 0, or a negative code with the reason in errp
// (-3 magic, -147 sizes no cache can have). *endian is set from the magic.
int libfcache_head_parse(const uint8_t *b, libfcache_head *h, int *endian, const char *name, errp_rec *errp);
void libfcache_head_build(const libfcache_head *h, int endian, uint8_t *b);
// The source's address from the open parameters: the overlay's own options
// (and the cipher, which acts on the overlay device) taken out.
int libfcache_source_url(const libfcache_param *p, char *out, size_t size);
