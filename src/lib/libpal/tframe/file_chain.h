#pragma once
// Chained I/O: the differing ranges of one group, kept as items relative to
// a base offset per device, moved item by item with plain positional reads
// and writes or many items at a time in one chained request. The chained
// format, all integers little-endian:
//   read request   base offset (8), then per item: signed offset from the
//                  base (4), length (4)
//   read reply     per item: bytes read (4) and the bytes; it ends after
//                  the first item read short
//   write request  base offset (8), then per item: offset (4), length (4)
//                  and the bytes
//   write reply    per item: bytes written (4); it ends after the first
//                  item written short
// The requesting side (file_chain_*) is the copy engine's; the serving side
// (file_chain_cp*_buf) answers a request on a device.
#include <stdint.h>

#include "libpal/basic/pl_array.h"
#include "libpal/comm/verr.h"

struct mem_diff;

#define FILE_CHAIN_READ_HEAD 8  // base offset
#define FILE_CHAIN_ITEM_HEAD 8  // offset and length

typedef struct file_chain_item {
    int32_t off;  // from the group's base
    uint32_t len;
    uint32_t rlen;  // bytes read
    uint32_t wlen;  // bytes written
    uint8_t *data;
} file_chain_item;

// One device side of a chain.
typedef struct file_chain_state {
    uint8_t *req;
    uint8_t *reply;
    int64_t base;
    // the batch being built
    uint32_t reply_need;
    uint32_t req_len;
    uint32_t first;
    uint32_t count;
    // what failed: its operation ("pread", "pwrite", "cpread", "cpwrite"),
    // device, offset (the failed piece's own), read flag and code
    const char *fail_op;
    void *dev;
    int64_t fail_off;
    uint8_t fail_read;
    int32_t fail_code;
    // bytes since the progress callback last took them, and in this call
    uint64_t rbytes, wbytes;
    uint64_t call_rbytes, call_wbytes;
    // per request or plain piece sent: the request size, and the bytes asked
    uint64_t st_rmax, st_rsent, st_wmax, st_wsent;
    ptr_array *items;
    // Set by the callbacks: each side has its own, so that the two sides of
    // a diff, read at the same time, never clear each other's.
    int32_t err_code;
    int32_t prog_result;
} file_chain_state;

typedef struct file_chain_ctx file_chain_ctx;

typedef int (*file_chain_read_fn)(void *dev, void *buf, uint32_t len, int64_t off);
typedef int (*file_chain_write_fn)(void *dev, const void *buf, uint32_t len, int64_t off);
// The reply length, or negative.
typedef int (*file_chain_cio_fn)(void *dev, const void *req, uint32_t req_len, void *reply, uint32_t reply_size);
// Progress: 0 goes on, anything else stops the call (with the side's
// err_code as its result). Error: after a failure, with the report filled.
typedef int (*file_chain_cb_fn)(file_chain_ctx *chain, file_chain_state *st);

struct file_chain_ctx {
    uint8_t two_dev;
    uint8_t simulate;  // move nothing: plain pieces count as done, chained ones are answered here
    uint8_t chain_read;
    uint8_t chain_write;
    file_chain_read_fn pread;
    file_chain_write_fn pwrite;
    file_chain_cio_fn cpread;
    file_chain_cio_fn cpwrite;
    file_chain_cb_fn progress;
    file_chain_cb_fn on_error;
    void *user;
    uint32_t max_req;  // every request and reply buffer, and the largest plain piece
    int32_t pend_off;
    uint32_t pend_len;
    file_chain_state *st1;  // primary: reads the source and writes the target
    file_chain_state *st2;  // secondary: the other device of a diff
};

// What the serving side needs of the device it serves.
typedef struct file_chain_ops {
    file_chain_read_fn pread;
    file_chain_write_fn pwrite;
    int (*vperror)(void *handle, errp_rec *errp);
} file_chain_ops;

int file_chain_init(file_chain_ctx *chain);
int file_chain_exit(file_chain_ctx *chain);
int file_chain_list_init(file_chain_ctx *chain);
int file_chain_list_free(file_chain_ctx *chain);
// A length of 0 ends the group: the pending range becomes an item and the
// lists are sorted by length.
int file_chain_add(file_chain_ctx *chain, int32_t off, uint32_t len);
// 0, or the side's error code (-1 when none was set). A range read short is
// an error of that range.
int file_chain_pread(void *dev, file_chain_ctx *chain, int64_t base, uint64_t *nread);
int file_chain_pread2(void *dev, file_chain_ctx *chain, int64_t base, uint64_t *nread);
// Writes each item's bytes read, no more.
int file_chain_pwrite(void *dev, file_chain_ctx *chain, int64_t base, uint64_t *nwritten);
int file_chain_diff(file_chain_ctx *chain, struct mem_diff *md);
int file_chain_buf_dump(file_chain_ctx *chain, int side);

// Serving: the reply length, or -1 with errp filled. A request is checked
// whole before anything is read or written. ops NULL lays the reply out
// without touching a device.
int file_chain_cpread_buf(void *handle, const file_chain_ops *ops, const void *req, uint32_t req_len, void *reply,
                          uint32_t reply_size, errp_rec *errp);
int file_chain_cpwrite_buf(void *handle, const file_chain_ops *ops, const void *req, uint32_t req_len, void *reply,
                           uint32_t reply_size, errp_rec *errp);
