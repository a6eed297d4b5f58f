#pragma once
// Hashing of a stream pulled through a positional reader, one range per
// call, with any set of twelve digests: six over the whole stream and their
// per-block ("p") forms, where every block of block_size bytes gets its own
// digest. Between calls the running state of every digest is a text that a
// new context resumes from (also on another machine), and the per-block
// digests of the latest call can be listed.
//
// The combined per-block digest (what file_hash_get_digest gives for a p
// form) adds the block digests column by column, so it is the same whatever
// order the blocks were hashed in: by design, so blocks can be hashed on a
// pool. It is therefore no way to find where two streams differ (swapped
// blocks give the same value); compare the per-block lists for that.
//
// With use_pool the digests run side by side: every whole-stream digest on
// a worker of its own (fed the blocks in order), the per-block digests of
// each block on a pool; without it one thread hashes what the caller's
// thread reads (conv=cal_one_task).
//
// A read failure or a time-out spoils the context: the call fails and
// every later call, state text and digest is refused, so a partly read
// medium never yields a digest. Resume from the last state text of a call
// that succeeded. Only a read of 0 bytes ends the stream; a short read is
// read on from.

#include <stdint.h>

#include "libpal/comm/verr.h"
#include "libpal/tframe/rabuf.h"
#include "libpal/tframe/thread_pool.h"

#define HASH_MD5 0x1u
#define HASH_SHA1 0x2u
#define HASH_PMD5 0x4u
#define HASH_PSHA1 0x8u
#define HASH_SHA256 0x10u
#define HASH_PSHA256 0x20u
#define HASH_SHA512 0x40u
#define HASH_PSHA512 0x80u
#define HASH_SM3 0x100u
#define HASH_PSM3 0x200u
#define HASH_XXH3 0x400u
#define HASH_PXXH3 0x800u
#define HASH_ALL 0xfffu

#define FILE_HASH_TEXT_SIZE 4096

typedef int (*file_hash_reader_fn)(void *handle, void *buf, uint32_t len, int64_t off);
typedef int (*file_hash_error_fn)(void *handle, errp_rec *errp);

typedef struct file_hash_param {
    uint32_t hash_mode;
    void *handle;
    file_hash_reader_fn reader;   // NULL: os_file_pread on an os_file handle
    file_hash_error_fn vperror;   // fills errp after a failed read; needed with a reader
    int32_t timeout_ms;           // per call; 0 = 120000
    int64_t size_limit;           // never read at or past it; 0 = none
    uint32_t rabuf_size;          // 0 = 2 MiB
    uint32_t block_size;
    uint32_t blocks_per_call;     // 0: the first call decides
    uint8_t use_pool;             // hash on pools, digests side by side
    const char *saved;            // state text to resume from, or NULL
    thread_pool *pool;            // shared pool, or NULL for one of our own
    const void *attr;             // 8-byte thread attribute for our own pool
} file_hash_param;

typedef struct file_hash_ctx file_hash_ctx;

file_hash_ctx *file_hash_open(const file_hash_param *param, errp_rec *errp);
// 0 when the range was hashed (or the stream ended inside it after at
// least one byte), -1 otherwise (reason in the error record; -110 when
// the stream ended before it).
int file_hash_cal(file_hash_ctx *ctx, int64_t off, uint32_t len);
// Bytes the latest successful call hashed: its length, or less where the
// stream ended inside it.
uint32_t file_hash_last_len(const file_hash_ctx *ctx);
// The first algorithm in canonical order that is selected and in sel.
// A whole-stream digest finishes that algorithm. 0, or -1.
int file_hash_get_digest(file_hash_ctx *ctx, uint32_t sel, void *out, uint32_t size);
int file_hash_get_ctx(file_hash_ctx *ctx, char *text, uint32_t size);
// Lists the latest call's per-block digests and forgets them; text NULL
// only forgets. 0, or -1 (text empty) when it does not fit.
int file_hash_bs_get(file_hash_ctx *ctx, char *text, uint32_t size);
int file_hash_set_ctx(file_hash_ctx *ctx, const char *text);
int file_hash_close(file_hash_ctx *ctx);

struct str_vector;
int file_hash_bs_parse(char *line, struct str_vector *v);
int file_hash_str2flag(const char *text);
const char *file_hash_flag2str(uint32_t mode);
// Digest bytes of one algorithm bit, 0 for none.
uint32_t file_hash_digest_size(uint32_t bit);
