#pragma once
// Read-ahead for positional readers: small sequential reads are served
// from one large read; a read that does not continue the last one, or is
// at least as large as the buffer, goes to the reader.

#include <stddef.h>
#include <stdint.h>

// (handle, buffer, length, offset): bytes read, 0 at the end, < 0 failure.
typedef int (*rabuf_reader_fn)(void *handle, void *buf, uint32_t len, int64_t off);

typedef struct rabuf {
    uint32_t size;
    uint8_t *buf;
    uint32_t pos;     // consumed bytes of buf
    uint32_t valid;   // bytes in buf, 0 = nothing buffered
    int64_t limit;    // no reads at or past it; 0 = none
    // Where the caller's current range ends, 0 = none: read-ahead past it
    // would read (and fail on) sectors nobody asked for yet.
    int64_t stop;
    int64_t off;      // stream offset of buf[0]
    void *handle;
    rabuf_reader_fn reader;
} rabuf;

// size 0 takes 2 MiB.
rabuf *rabuf_init(uint32_t size, int64_t limit, void *handle, rabuf_reader_fn reader);
void rabuf_exit(rabuf *r);
void rabuf_reset(rabuf *r);
// Bytes copied (may be fewer than asked), 0 at the end or the limit, -1
// (or the reader's negative result) on failure.
int rabuf_pread(rabuf *r, void *buf, uint32_t len, int64_t off);
