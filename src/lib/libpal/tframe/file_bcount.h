#pragma once
// Byte-value counting: 256 64-bit counters over the bytes a positional
// reader gives, one caller range at a time, kept as text ("%llx" fields
// joined by ",") so a count can move between processes and resume. Three
// engines: a thread pool ("bcount_thread_pool"), one counting thread fed
// through a ring ("bcount_cal"), or inline when the ring cannot be made.
#include <stdint.h>

#include <atomic>

#include "libpal/comm/verr.h"
#include "libpal/env/os_mutex.h"
#include "libpal/memory/mbuf.h"
#include "libpal/os/os_thread.h"
#include "libpal/tframe/thread_pool.h"

#define FILE_BCOUNT_BLOCK_DEF 2097152
#define FILE_BCOUNT_WAIT_MS 120000
// The longest counter text: 256 fields of 16 digits and 255 commas.
#define FILE_BCOUNT_TEXT_MAX 4352

// Bytes read (0 at the end, negative on failure).
typedef int (*file_bcount_read_fn)(void *handle, void *buf, uint32_t len, int64_t off);
// Fills the error record after a failed read.
typedef int (*file_bcount_err_fn)(void *handle, errp_rec *errp);

typedef struct file_bcount_param {
    void *handle;
    file_bcount_read_fn pread;     // NULL: os_file_pread on an os_file handle
    file_bcount_err_fn vperror;    // needed for any other reader
    uint32_t block_size;           // 0: FILE_BCOUNT_BLOCK_DEF
    uint8_t use_pool;
    const char *counters;          // saved text to resume from, or NULL/empty
    const void *attr;              // thread attribute for the pool's workers
} file_bcount_param;

typedef struct file_bcount_ctx {
    void *handle;
    file_bcount_read_fn pread;
    file_bcount_err_fn vperror;
    uint8_t os_reader;  // errors come from errno
    errp_rec *errp;
    uint8_t use_pool;
    uint32_t block_size;
    uint64_t counters[256];
    os_mutex_t *lock;  // pool engine: guards counters
    mbuf2 *area;       // pool engine
    mbuf *ring;        // ring engine
    uint8_t *plain;    // inline engine
    size_t ring_blocks;
    thread_pool *pool;
    const void *attr;
    os_thread *thread;
    std::atomic<int32_t> stop;
    // A wait ran out while blocks were still being counted: the counters
    // can no longer be trusted, every later call fails.
    uint8_t broken;
    int32_t wait_ms;
    uint32_t last_len;  // bytes the latest call counted
} file_bcount_ctx;

// What the two summaries fill besides the 257 numbers (counts and total).
typedef struct file_bcount_stat {
    double pct[256];
    double min_pct;
    double max_pct;
    double max_pct_nonzero;  // over the values 1 to 255
} file_bcount_stat;

// NULL when the pool cannot start, the reader has no error callback, or the
// saved text is not a counter text (errp says which).
file_bcount_ctx *file_bcount_open(const file_bcount_param *param, errp_rec *errp);
// Counts the bytes of [off, off + len): 0, or -1 with the reason in errp.
// Only a read of 0 bytes ends the reader; after some bytes of the range it
// ends the range (file_bcount_last_len tells how many were counted).
int file_bcount_cal(file_bcount_ctx *ctx, int64_t off, uint32_t len);
uint32_t file_bcount_last_len(const file_bcount_ctx *ctx);
// The counter text; 0, or -1 when size cannot hold it.
int file_bcount_get_ctx(file_bcount_ctx *ctx, char *out, uint32_t size);
int file_bcount_close(file_bcount_ctx *ctx);

// Parses a counter text: 0, or -1 unless it is exactly 256 fields of 1 to 16
// hexadecimal digits.
int file_bcount_parse(const char *text, uint64_t counts[256]);
// The table of a counter text (os_free it), NULL for anything else.
char *file_bcount_print(const char *text);
// The table of 256 counts followed by their total.
char *file_bcount_table(const uint64_t counts[257]);
int file_bcount_stat_str(const char *text, uint64_t counts[257], file_bcount_stat *st);
int file_bcount_stat_file(const char *path, uint32_t block_size, uint64_t counts[257], file_bcount_stat *st);

// Adds every byte of buf to counts.
void file_bcount_update(uint64_t counts[256], const uint8_t *buf, size_t len);
