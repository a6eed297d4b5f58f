#pragma once
// mem_buf: a growable byte buffer that always keeps a NUL after its
// contents, so it collects binary data and text alike; mem_reader: hands a
// private copy of some bytes out piece by piece, shaped for read callbacks.

#include <stddef.h>
#include <sys/types.h>

typedef struct mem_buf {
    char *data;       // NULL while no storage is allocated
    size_t length;
    size_t capacity;  // a multiple of 4096 once storage exists
} mem_buf;

typedef struct mem_reader {
    char *data;  // owned by the reader
    size_t pos;
    size_t size;
} mem_reader;

// Forgets the storage without freeing it.
void mem_buf_zero(mem_buf *b);
// Grows to n rounded up to 4096 when smaller; 0, or -1 with the buffer as it was.
int mem_buf_reserve(mem_buf *b, size_t n);
int mem_buf_init(mem_buf *b, size_t capacity);
int mem_buf_append(mem_buf *b, const void *bytes, size_t n);
// Reserves n and sets the length; writes no byte.
int mem_buf_set_len(mem_buf *b, size_t n);
int mem_buf_clear(mem_buf *b);
int mem_buf_free(mem_buf *b);
mem_buf *mem_buf_new(void);
int mem_buf_delete(mem_buf *b);
// Append as a write callback: n, or -1.
ssize_t mem_buf_write(mem_buf *b, const void *bytes, size_t n);
// Hands the storage over (release with os_free); NULL when empty.
int mem_buf_take(mem_buf *b, char **out);
int mem_buf_reset(mem_buf *b);

mem_reader *mem_reader_new(const void *bytes, size_t size);
int mem_reader_free(mem_reader *r);
// Count copied; 0 at the end.
size_t mem_reader_read(mem_reader *r, void *out, size_t n);
// Drops the reader's bytes and takes over the buffer's storage.
int mem_reader_take_buf(mem_reader *r, mem_buf *b);
