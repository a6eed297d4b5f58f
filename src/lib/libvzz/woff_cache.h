#pragma once
// The offset side file ("%s_off" beside the image): the image's 16-byte
// GUID, then one 64-bit file position per stride of data, in the image's
// byte order, written as the blocks are appended so that an interrupted
// copy leaves its positions behind.
#include <stdint.h>

#include "libpal/os/os_file.h"

#define WOFF_GUID_LEN 16

typedef struct write_cache_info {
    os_file *file;
    uint32_t count;  // positions stored
    int32_t order;   // the image's order flag (mem_get_*/mem_set_*)
    uint64_t stride;
} write_cache_info;

// afresh: create or empty the file; else open it as it is (created when it
// cannot be opened) and go on after its entries.
int write_cache_info_init(write_cache_info *w, const char *name, const uint8_t *guid, int32_t order,
                          uint32_t off_blksize, uint32_t block_len, int afresh);
int write_cache_info_set(write_cache_info *w, uint64_t off, uint64_t foff);
int write_cache_info_close(write_cache_info *w);
// Reads the positions back into a table the caller frees with os_free. A
// side file of more than max_len bytes of positions is refused: an image
// cannot have more positions than records.
int write_cache_info_get(const char *name, const uint8_t *guid, uint64_t max_len, void **table, uint32_t *len);
