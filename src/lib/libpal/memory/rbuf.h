#pragma once
// rbuf: a ring of length-prefixed records in fixed slots that never blocks a
// writer: when the ring is full the oldest record is dropped and counted.
// Any number of writers and readers; positions change under the mutex.

#include <stddef.h>
#include <stdint.h>

#include "libpal/env/os_mutex.h"

// Bytes count record data only, never prefixes.
typedef struct rbuf_stat {
    uint64_t write_byte;
    uint64_t read_byte;
    uint64_t drop_byte;
    uint64_t write_count;
    uint64_t read_count;   // read operations
    uint64_t drop_count;
} rbuf_stat;

// A slot holds the record's length in host order (bs_byte wide) and then
// its bytes; slot i lies at data + (i mod MaxQueueSize) * BlockSize, so no
// record ever straddles the end of the area.
typedef struct rbuf {
    size_t all_size;
    size_t BlockSize;      // largest record + bs_byte
    size_t used;           // records in the ring
    size_t MaxQueueSize;   // slots
    uint8_t *data;
    uint64_t read_idx;     // records taken out (read or dropped)
    uint64_t write_idx;    // records put in
    uint64_t write_byte;
    uint64_t write_count;
    uint64_t read_byte;
    uint64_t read_count;
    uint64_t drop_byte;
    uint64_t drop_count;
    int64_t pending;       // data bytes not yet read; read without the mutex
    os_mutex_t *mutex;
    pcond *data_ev;
    pcond *space_ev;
    int four_byte;         // records above 65535 bytes: 4-byte prefixes
    int bs_byte;           // prefix width, 2 or 4
} rbuf;

// Read modes of rbuf_read_imp.
#define RBUF_READ_RECS 0  // records with their prefixes, while a slot fits
#define RBUF_READ_ONE 1   // the data of one record
#define RBUF_READ_CB 2    // every record to a callback, without waiting
#define RBUF_READ_DATA 3  // data of records back to back, while the largest fits

// Gets each record's address in the ring and its length, under the ring's
// mutex: it must not call this ring's locking operations.
typedef void (*rbuf_rec_fn)(const void *rec, size_t len);

rbuf *rbuf_init(size_t all_size, size_t block_size);
int rbuf_exit(rbuf *h);
// For a ring that no other thread is using.
int rbuf_clear(rbuf *h);

// Reserves the next slot for size bytes (dropping the oldest record when
// full) and returns its data address with the mutex held; rbuf_unlock
// releases it and wakes a reader.
void *rbuf_alloc_lock(rbuf *h, size_t size);
void rbuf_unlock(rbuf *h);
int rbuf_write(rbuf *h, const void *block, size_t size);
// 0, -1 when still full after two waits, or the failed wait's result (-2).
int rbuf_write_wait(rbuf *h, const void *block, size_t size, int ms);
int rbuf_is_full(rbuf *h);
int rbuf_is_empty(rbuf *h);
int64_t rbuf_get_pending(rbuf *h);
int rbuf_has_drops(rbuf *h);
uint64_t rbuf_get_drop_count(rbuf *h);
int rbuf_get_stat(rbuf *h, rbuf_stat *st);

// Bytes copied, 0 when nothing came within ms, -1 on a bad argument. cb is
// used by RBUF_READ_CB only, buf by the other modes.
int64_t rbuf_read_imp(rbuf *h, void *buf, rbuf_rec_fn cb, size_t len, int mode, int ms);
int64_t rbuf_read(rbuf *h, void *buf, size_t len);
int64_t rbuf_read_wait(rbuf *h, void *buf, size_t len, int ms);
int64_t rbuf_read_cb(rbuf *h, rbuf_rec_fn cb);
int64_t rbuf_read_recs(rbuf *h, void *buf, size_t len);
int64_t rbuf_read_data(rbuf *h, void *buf, size_t len);
int64_t rbuf_read_data_wait(rbuf *h, void *buf, size_t len, int ms);

// Walks a buffer filled by RBUF_READ_RECS of a ring with 2-byte prefixes.
typedef struct rbuf_walk {
    const uint8_t *buf;
    size_t len;
    size_t off;
} rbuf_walk;

const void *rbuf_rec_next(rbuf_walk *w, size_t *len);
