#pragma once
// The EWF writer's chunk pipeline: data arrives in order, is cut into the
// image's chunks, and each batch of chunks is deflated (or kept with its
// Adler-32) on a group of workers while MD5 and SHA-1 run over the same
// bytes; the chunks then go to libewf's write_chunk strictly in order.
#include <stdint.h>

#include "libblock/bd_smif2.h"
#include "libpal/comm/verr.h"

typedef struct ewfw ewfw;

// level: 0 none (only chunks of one repeated byte are deflated), 1 fast,
// 2 best. Null with the reason in errp.
ewfw *ewfw_new(const smif_ops *ops, void *handle, uint32_t chunk_size, uint32_t sector_size, int level,
               errp_rec *errp);
// Takes len bytes that follow the ones taken so far. 0, or -1 once any
// chunk failed to reach the library (the reason in errp, also later).
int ewfw_write(ewfw *w, const void *buf, uint32_t len, errp_rec *errp);
// Bytes taken so far.
int64_t ewfw_taken(const ewfw *w);
// Writes what is left, the last chunk padded with zeros to a whole sector
// (the image holds whole sectors only), and gives the digests of exactly
// the bytes the image holds. 0, or -1 when any chunk failed: then the
// digests describe nothing and must not be stored.
int ewfw_finish(ewfw *w, uint8_t md5[16], uint8_t sha1[20], uint64_t *stored, uint32_t *pad, errp_rec *errp);
void ewfw_free(ewfw *w);
