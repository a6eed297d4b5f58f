#pragma once
// Comparing the input with the output: by per-block digests (diff_mode=byte
// or bs), by the raw bytes (diff_mode=bin), and, for sync, writing the
// hash blocks that differ. Each step hashes or reads one stretch of both
// ends at once on the "dd_thread_pool". Two ends are equal only where
// their bytes or their per-block digest lists are: never on the strength
// of a combined digest, which does not change when blocks trade places.
// A step whose digests cannot be had or read is compared by its bytes.
#include "libdd/dd.h"
#include "libpal/memory/mem_diff.h"
#include "libpal/tframe/file_chain.h"

#define DD_DIFF_UNIT_BYTE 2
#define DD_DIFF_UNIT_BLOCK 4
// A step waits for its two tasks this many times 1 ms.
#define DD_DIFF_WAIT_TRIES 120000

#define DD_BIN_SLICES 8

// One slice of a diff bin step, read and compared by one task.
typedef struct dd_bin_slice {
    struct dd_ctx *ctx;
    uint32_t off, len;  // within the step
    int32_t a_got, b_got;
    int32_t err;
    uint8_t differs;
} dd_bin_slice;

typedef struct dd_diff_rec {
    int32_t unit;  // DD_DIFF_UNIT_BYTE or DD_DIFF_UNIT_BLOCK
    int32_t max;   // entries the recorder keeps
    file_chain_ctx chain;
    uint8_t chain_on;
    int32_t bs_count;
    int32_t in_rlen, out_rlen;
    int32_t in_err, out_err;
    int32_t step_len;
    int32_t chunk;  // ibs: pieces of range copies and byte comparisons
    uint8_t *buf_a, *buf_b;
    char *list_in, *list_out;
    uint32_t list_size;
    int64_t sync_bytes;
    mem_diff *md;
    uint32_t hash_asked;  // hash_mode of the options; 0 automatic
    uint32_t hash_mode;   // the per-block digests compared; 0: the bytes
    bd_hash_req in_hash, out_hash;
    uint8_t sized;  // the first pass has fixed the stretch to compare
    int64_t common_end;  // input offset up to which both ends hold data
    int64_t byte_steps;  // steps compared by their bytes
    // The thread that prints the progress line (the worker).
    uintptr_t worker_id;
    dd_bin_slice slices[DD_BIN_SLICES];
} dd_diff_rec;

int dd_diff_setup(dd_ctx *ctx, const struct dd_opt *opt);
void dd_diff_show(dd_ctx *ctx);
int dd_diff_open(dd_ctx *ctx);
// One step of diff or sync: the bytes handled, 0 at the end, or a result.
int diff_sync(dd_ctx *ctx);
int dd_diff_verdict(dd_ctx *ctx, int ret);
void dd_diff_report(dd_ctx *ctx, int result, bool final);
void dd_diff_free(dd_ctx *ctx);
// The progress line's addition: the differences or the bytes synced.
void dd_diff_progress_note(dd_ctx *ctx, char *out, size_t size);

// Waits for the step's two tasks: 0, or the first end's failure.
int diff_thread_pool_wait_check(dd_ctx *ctx);
// Compares (diff) or copies (sync) the hash blocks whose digests differ in
// the step's two lists; -100 when the lists cannot be used.
int dd_diff_or_sync(dd_ctx *ctx, uint32_t len);
// The step compared by its bytes, piece by piece: recorded (diff) or the
// differing hash blocks written (sync).
int diff_byte_range(dd_ctx *ctx, int64_t in_off, int64_t out_off, uint32_t len);
// The diff report; the verdict (0, -6, -5) or -8 after a stop.
int dd_diff_print_result(dd_ctx *ctx);
// Compares two per-block digest lists (a line per algorithm: its word, a
// blank, the digests joined by "|"): differs[i] is 1 where block i
// differs in any algorithm. 0, or -1 when the lists are not both exactly
// nblocks digests of the same algorithms.
int dd_diff_lists_cmp(const char *in, const char *out, uint32_t nblocks, uint8_t *differs);
// The per-block hash of an automatic choice from the ends' masks: 0 when
// they share none.
uint32_t dd_diff_hash_choose(uint64_t in_mask, uint64_t out_mask);
// The per-block forms of a hash_mode's digests.
uint32_t dd_diff_hash_per_block(uint32_t mode);
