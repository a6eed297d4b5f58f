#pragma once
// Block hand-off between threads, carved from one area allocated up front:
// mbuf2, a lock-free pool of equal blocks handed out in order until reset;
// mbuf, a queue of equal blocks from one writer thread to one reader thread.

#include <stddef.h>
#include <stdint.h>

#include "libpal/env/os_mutex.h"

// One block of a pool: its address, set when handed out, and three words
// that belong to the caller (wide enough for a length or a pointer).
typedef struct mbuf2_blk {
    void *block;
    uintptr_t user[3];
} mbuf2_blk;

typedef struct mbuf2 {
    size_t block_size;
    size_t max_idx;    // blocks handed out before a reset
    size_t alloc_idx;  // blocks handed out since the last reset
    size_t nblocks;    // descriptors: the area in whole blocks
    uint8_t *data;
    mbuf2_blk *desc;   // lies in the record's allocation
} mbuf2;

mbuf2 *mbuf2_init(size_t all_size, size_t block_size);
void mbuf2_exit(mbuf2 *ctx);
void mbuf2_reset(mbuf2 *ctx);
// NULL once max_idx blocks were handed out since the last reset.
mbuf2_blk *mbuf2_get_block(mbuf2 *ctx);

// Block k committed since the last reset lies at data + k * block_size;
// blocks are not reused before mbuf_reset.
typedef struct mbuf {
    size_t all_size;
    size_t block_size;
    size_t max_queue_size;
    uint8_t *data;
    size_t *lens;         // each committed block's length
    size_t used;          // committed and not yet released
    size_t read_count;    // released since the last reset
    size_t write_count;   // committed since the last reset
    os_mutex_t *mutex;
    pcond *data_ev;       // signalled by a commit
    pcond *space_ev;      // signalled by a release
} mbuf;

mbuf *mbuf_init(size_t all_size, size_t block_size);
int mbuf_exit(mbuf *h);
void mbuf_reset(mbuf *h);

// Writer side. The block to fill, NULL when the queue is full or the area is
// used up until the next reset; mbuf_alloc_unref commits it with its length.
void *mbuf_get_write_block(mbuf *h);
int mbuf_alloc_unref(mbuf *h, size_t size);
int mbuf_write(mbuf *h, const void *block, size_t size);
int mbuf_write_wait(mbuf *h, const void *block, size_t size, int ms);
int mbuf_is_empty(mbuf *h);
int mbuf_is_full(mbuf *h);
// 1 once the reader has released every committed block within ms.
int mbuf_wait_empty(mbuf *h, int ms);

// Reader side. The oldest unread block and its length, NULL when none;
// mbuf_read_done releases it.
void *mbuf_get_read_block(mbuf *h, size_t *len);
int mbuf_read_done(mbuf *h);
void *mbuf_read_block_wait(mbuf *h, size_t *len, int ms);
// Copies the next block into buf: its length, 0 when none came, -1 on error.
int64_t mbuf_read_wait(mbuf *h, void *buf, size_t len, int ms);
