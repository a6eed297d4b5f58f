#pragma once
// Fills a range of a target with one byte value or with random bytes,
// writing one prepared buffer over and over (the wipe).

#include <stdint.h>

#include "libpal/comm/verr.h"

#define PWRITEX_RANDOM 256

// (handle, buffer, length, offset): bytes written or < 0. The buffer is
// not const: a writer with a cipher enciphers it in place.
typedef int (*pwritex_write_fn)(void *handle, void *buf, uint32_t len, int64_t off);
typedef int (*pwritex_error_fn)(void *handle, errp_rec *errp);

typedef struct pwritex_ctx {
    int32_t fill;  // 0-255 that byte, PWRITEX_RANDOM random bytes
    void *handle;  // handed to write; an os_file when write is NULL
    uint8_t *buf;
    uint32_t buf_size;
    pwritex_write_fn write;     // NULL: os_file_pwrit
    pwritex_error_fn vperror;   // fills errp after a failed write; needed with write
    errp_rec *errp;
    // Set by the owner when write changes the buffer it is given (a
    // cipher): every piece is then written from a fresh copy, so each is
    // enciphered from the pattern and not from the last piece's result.
    uint8_t write_changes_buf;
    uint8_t *copy;
    int32_t held;  // value buf holds for pwritex_write1, -1 unknown
} pwritex_ctx;

// 0, or -1 with -8 in errp (-2 for a buffer size of 0).
int pwritex_init(pwritex_ctx *ctx, void *handle, int32_t fill, uint32_t buf_size);
// Bytes written (fewer after a short write), or -1 with errp filled.
int64_t pwritex_exec(pwritex_ctx *ctx, uint32_t len, int64_t off);
int pwritex_exit(pwritex_ctx *ctx);
// One buffer-full of fill at off through handle, growing the buffer.
int pwritex_write1(pwritex_ctx *ctx, void *handle, int32_t fill, uint32_t len, int64_t off);
