#pragma once
// The worker's passes: one step per mode inside the shared loop (stop,
// count, progress, cool-down), reads with the damaged-sector rules, writes,
// and the retry of a failed pass.
#include "libdd/dd.h"

typedef struct dd_side {
    bd_dev *dev;
    uint32_t sector_size;
    int32_t url_kind;
    const char *path;
} dd_side;

// What a mode does inside the shared loop: the loop itself (stop, count,
// progress, cool-down, retries) is the same for every mode. A mode without
// a step is refused before anything is opened. Hooks left null do nothing.
typedef struct dd_mode_step {
    int32_t mode;
    const char *word;       // named in the refusal
    const char *done_word;  // the summary's word for what was done
    uint8_t has_input, has_output;
    // The output's open flags (direct I/O and probing added); 0: those of a
    // copy's target (created, truncated unless notrunc).
    uint32_t out_open;
    uint8_t data_buf;  // reads data into in_buf (and out_buf)
    // dd_work: the mode's record and block sizes; 0, or 1 (refused).
    int (*setup)(dd_ctx *ctx, const struct dd_opt *opt);
    // The mode's lines of the job's header.
    void (*show)(dd_ctx *ctx);
    // Every pass, once both ends are open: the mode's set-up on the
    // devices; 0 or a result.
    int (*open)(dd_ctx *ctx);
    // One step: the bytes it moved (> 0), 0 at the end, or a negative result.
    int (*step)(dd_ctx *ctx);
    // The pass reached its end (count, stop, end of input): finish the
    // target; the pass's result.
    int (*end)(dd_ctx *ctx, int ret);
    // The job's result from the loop's (diff: the verdict).
    int (*verdict)(dd_ctx *ctx, int ret);
    // Results with the summary (digests, table, report); final: the job
    // has ended.
    void (*report)(dd_ctx *ctx, int result, bool final);
    // The line the summary ends with instead of the plain one, or none;
    // dur and rate are null under status=noxfer.
    bool (*last_line)(dd_ctx *ctx, int64_t bytes, const char *bad_text, const char *dur, const char *rate);
    void (*free)(dd_ctx *ctx);
    // What the progress line adds (differences, bytes synced).
    void (*progress_note)(dd_ctx *ctx, char *out, size_t size);
} dd_mode_step;

// The step record of a mode; null for an unknown mode.
const dd_mode_step *dd_mode_find(int mode);

// Passes until one ends the job; the job's result before the end checks.
int dd_work_imp(dd_ctx *ctx);
int dd_work_pass(dd_ctx *ctx);
// Closes both ends, each once; a failed close of the output is the result.
int dd_close_ends(dd_ctx *ctx);
int dd_preadz_imp(dd_ctx *ctx, const dd_side *side, void *buf, uint32_t len, int64_t off,
                  int32_t *packed_len);
int dd_pread_imp(dd_ctx *ctx, const dd_side *side, void *buf, uint32_t len, int64_t off);
int dd_write_block(dd_ctx *ctx, void *buf, uint32_t len, int32_t packed_len);
int dd_cool_down(dd_ctx *ctx);
// Accounts for count bytes written at out_off (or only moved through, in
// modes without data): offset, records, bytes_done.
void dd_account_out(dd_ctx *ctx, uint32_t count);
// conv=fsync after a write; 0 or the write class.
int dd_fsync_out(dd_ctx *ctx);
// Bytes the next step of the input covers: bs, no more than the input's
// end and the blocks count= leaves; rd_unit instead of bs when set.
uint32_t dd_read_len(const dd_ctx *ctx);
// The step of a mode that moves bs_count blocks of ibs at a time: 0 with
// *per and *step, or 1 (refused: more than 2 GiB a step; what names it).
int dd_step_size(const dd_ctx *ctx, const struct dd_opt *opt, const char *what, int32_t *per, uint32_t *step);
// A failed digest or count step (what names the call; done: the bytes of
// the step before the failure, -1 unknown): 0 at the end of an input that
// may end before its size (in_eof set), else the step's result.
int dd_cal_failed(dd_ctx *ctx, const char *what, int64_t done);
// A medium error of a comparison, digest or count ends the job without a
// retry: there is nothing to fill, and a damaged sector stays damaged.
void dd_fail_mark(dd_ctx *ctx, int code);
// The first sector of [from, from + len) of dev that cannot be read (from
// when none is found): where a failed read of a larger range failed.
int64_t dd_find_bad(dd_ctx *ctx, bd_dev *dev, int64_t from, int64_t len);
// Accounts for a digest or count step that covered got of its n bytes;
// a short one ends the input. The bytes it moved, or 0.
int dd_cal_done(dd_ctx *ctx, int64_t got, uint32_t n);
void dd_side_info(dd_ctx *ctx, int is_input, dd_side *side);

int dd_read_errno(int code);
int dd_noerror_errno(int code, int url_kind);
int dd_write_errno(int code, int url_kind);
int dd_cal_errno(int code);

// Fills len bytes with the 32-byte unit of a zero-padded pattern, the tail
// with the unit's head.
void dd_fill_pattern(uint8_t *buf, uint32_t len, const char *pattern);
// Sleeps ms in short steps; -8 as soon as a stop is asked, else 0.
int dd_sleep_ms(dd_ctx *ctx, int64_t ms);
