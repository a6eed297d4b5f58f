#pragma once
// The copy engine: one job per run context, run by one worker thread.
// Results are 0 or -1..-9; the tool's exit status is the result negated.
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "libblock/block.h"
#include "libnet/net_abort.h"
#include "libpal/os/os_thread.h"
#include "libpal/string/url_parser.h"

struct dd_opt;
struct dd_mode_step;
struct dd_ahead;
struct dd_wdigest;
struct dd_clear_rec;
struct dd_hash_rec;
struct dd_bcount_rec;
struct dd_diff_rec;
struct thread_pool;
struct cipher_bs_ctx;

#define DD_TAG "dd_a"

// Small blocks of a plain copy are read and written this many bytes at a
// time (whole blocks), and the reader thread runs from this size on.
#define DD_BATCH_BYTES 262144u
// A worker that has not ended this long after a stop is left behind.
#define DD_STOP_GRACE_MS 10000u

// Job results.
#define DD_OK 0
#define DD_ERR_GENERAL -1
#define DD_ERR_OPEN -2
#define DD_ERR_IO -3
#define DD_ERR_WRITE -4
#define DD_ERR_DIFF -5
#define DD_ERR_DIFF_LEN -6
#define DD_ERR_NO_DATA -7
#define DD_ERR_STOP -8
#define DD_ERR_REFUSED -9

typedef struct dd_confirm_rec {
    const char *in_file;
    const char *out_file;
    int64_t in_size;
    int64_t out_size;
} dd_confirm_rec;

typedef int (*dd_confirm_text_fn)(void *arg, const char *text);
typedef int (*dd_confirm_rec_fn)(void *arg, const dd_confirm_rec *rec);

typedef struct dd_ctx {
    int32_t mode;
    char in_path[URL_BUF_SIZE];
    char out_path[URL_BUF_SIZE];
    char *in_file;
    char *out_file;
    uint8_t *in_buf;
    uint8_t *out_buf;
    uint32_t bs;
    int32_t ibs, obs;
    int32_t hash_bs;
    int64_t seek, skip;
    // Bit 30 is set from signal context and polled by the worker.
    std::atomic<uint32_t> flags;
    int32_t out_open_flags;
    int32_t opened;
    uint8_t has_input, has_output;
    // Handed to the devices at open; dd_stop raises them, so a driver
    // blocked in a wait ends by itself.
    net_abort in_abort, out_abort;
    bd_pack_mode pack;
    uint8_t disable_os_hibernate, disable_pack_transport;
    int64_t cool_down_work_ms, cool_down_rest_ms;
    bd_dev_info in_info, out_info;
    int64_t in_off, out_off;
    int64_t in_size, out_size;
    uint32_t in_sector_size, out_sector_size;
    uint32_t out_fill;
    int64_t count;
    int64_t all_count, off_count;
    int64_t bytes_done;
    int64_t records_out_full, records_out_partial;
    int64_t records_in_full, records_in_partial;
    uint64_t start_ms;
    uint64_t progress_ms;
    int32_t retry_kind;
    int32_t retry_count;
    int32_t retry_delay_s;
    int32_t retry_counter;
    int64_t retry_time_ms;
    uint64_t retry_deadline_ms;
    // The pass failed on damage of a local image: a retry reads the same.
    uint8_t fail_lasting;
    uint64_t cool_start_ms;
    int32_t bad_skip_sectors;
    int32_t bad_chunk;
    char bad_fill_str[33];
    int64_t bad_bytes;
    int32_t in_url_kind, out_url_kind;
    int32_t in_size_kind, out_size_kind;
    bd_dev *in_dev, *out_dev;
    os_thread *worker;
    dd_confirm_text_fn confirm_text_hook;
    dd_confirm_rec_fn confirm_rec_hook;
    void *hook_arg;
    std::atomic<int32_t> running;
    // The worker's end, and the condition that wakes the waiting thread.
    std::mutex end_mu;
    std::condition_variable end_cv;
    bool ended;
    // Left behind after a stop (dd_wait_stop_req): never freed.
    uint8_t abandoned;
    int64_t progress_last_bytes;
    uint8_t progress_shown;
    // status=md5/sha1: the digests of the data written.
    struct dd_wdigest *wdigest;
    // The record of the job's mode (one of them), and the pool of diff and
    // sync.
    struct dd_clear_rec *clear_rec;
    struct dd_hash_rec *hash_rec;
    struct dd_bcount_rec *bcount_rec;
    struct dd_diff_rec *diff_rec;
    struct thread_pool *pool;
    // The data cipher of the environment, or none; 1 enciphers, 0 deciphers.
    struct cipher_bs_ctx *cipher;
    int32_t cipher_encrypt;

    // Input offset where the job's input part starts (after skip), and where
    // reading stops (-1: at the input's end).
    int64_t in_start;
    // Reads allowed by a given count; -1: none given (short reads of a
    // known-size input must not end the job early).
    int64_t count_limit;
    int64_t in_end;
    // Bytes the input has to give for a complete copy (-1 unknown): its
    // rest, or count blocks; a fixed output too small for them caps in_end
    // but not this.
    int64_t need_bytes;
    // Bytes the input fell short of need_bytes in a job that otherwise
    // succeeded (the completion rule, dd_job_result).
    int64_t unread_bytes;
    // The mode's step record.
    const struct dd_mode_step *step;
    // Packed length of the block just read (0: plain data).
    int32_t packed_len;
    // What a failed write left of the last block read, in in_buf: written
    // before anything is read again.
    uint32_t pend_off, pend_len;
    int32_t pend_packed;
    // The copy's read-ahead (dd_copy.cpp), or none, and the bytes one read
    // of the pass asks for: bs, or a batch of whole blocks.
    struct dd_ahead *ahead;
    uint32_t rd_unit;
    // conv=swab: the byte waiting for its pair (-1 none).
    int32_t swab_carry;
    // conv=resume: where the output's earlier copy starts and its length.
    int64_t resume_from, resume_bytes;
    // The input reported its end (a read of 0 bytes without an error).
    uint8_t in_eof;
    // The input is a regular file: in_end, when only its size set it, does
    // not end the reads (a read of nothing does).
    uint8_t in_soft_end;
    // Results go to standard error when the data goes to standard output.
    uint8_t result_to_stderr;
    // Every byte the input had to give was written (filled ones counted in
    // bad_bytes): the digests of the data written stand.
    uint8_t data_complete;
    // A medium error that no retry may read again (dd_fail_mark), and the
    // line a failed comparison ends its summary with.
    std::atomic<uint8_t> fail_final;
    char fail_note[URL_BUF_SIZE + 256];
    // A line the summary adds after the digests.
    char digest_note[160];
    // The counters as the worker last published them, for a summary asked
    // for from another thread (SIGUSR1).
    std::mutex pub_mu;
    struct {
        int64_t bytes_done, bad_bytes;
        int64_t records_in_full, records_in_partial, records_out_full, records_out_partial;
    } pub;
} dd_ctx;

int dd_global_init(void);
int dd_global_init0(void);
int dd_global_exit(void);

dd_ctx *dd_open(void);
// 0 when the worker runs, 1 on a set-up error (dd_close frees what was built).
int dd_work(dd_ctx *ctx, const struct dd_opt *opt);
int32_t dd_work_thread(void *ctx);
// Raises the stop flag and the ends' abort records; only stores, safe from
// signal context.
int dd_stop(dd_ctx *ctx);
// The summary so far, printed at once from the counters the worker last
// published; not from signal context.
int dd_req_print(dd_ctx *ctx);
int dd_is_running(dd_ctx *ctx);
int dd_check_stop(dd_ctx *ctx);
// The exit status of the job (the worker's result negated).
int dd_wait_stop(dd_ctx *ctx);
// The same, handing on requests that a signal handler raised in these words
// (either may be null): a stop, and the summary so far.
int dd_wait_stop_req(dd_ctx *ctx, std::atomic<int> *stop_req, std::atomic<int> *print_req);
int dd_close(dd_ctx *ctx);
int dd_close_now(dd_ctx *ctx);
// The completion rule: the job's result from the loop's, given what the
// input gave (sets unread_bytes).
int dd_job_result(dd_ctx *ctx, int ret);
int dd_url_add_proxy(const char *path, const struct dd_opt *opt, char *out /* URL_BUF_SIZE */);

// Printable form of an end's location.
const char *dd_show_path(const char *path, char *buf, size_t size);
