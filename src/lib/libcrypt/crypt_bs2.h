#pragma once
// The sector cipher: AES-256 in the XTS mode of IEEE 1619 over 512-byte data
// units, each numbered by the byte offset divided by 512 (little-endian in
// the tweak input). One 256-bit key enciphers both the tweak and the data,
// and a tail of less than 16 bytes is left as it is: disks written through
// it depend on both. Buffers that give two parts of CIPHER_PART_MIN or more
// are cut into whole sectors and spread over the cipher's own pool, the
// rest run in the calling thread; the bytes never depend on the split.
#include <stdint.h>

#include <atomic>

#include "libcrypt/aes.h"
#include "libpal/tframe/thread_pool.h"

struct pcond;
struct str_vector;

#define CIPHER_TYPE_AES 1
#define CIPHER_KEY_SIZE 32
#define CIPHER_INLINE_MAX 65536
#define CIPHER_WAIT_MS 120000
// The smallest part a worker is given: a wake-up costs about what 16 KiB of
// cipher does, so a part pays for its hand-off many times over.
#define CIPHER_PART_MIN (256 * 1024)

typedef struct cipher_bs_ctx cipher_bs_ctx;

// One part of a split buffer: taken by exactly one of its runner, the
// caller or another runner that finished its own part first.
// Jobs, runners and the shared counters each have a cache line of their own:
// the workers write them from many processors at once.
typedef struct alignas(64) cipher_bs_job {
    int64_t off;
    uint8_t *buf;
    uint32_t len;
    cipher_bs_ctx *ctx;
    thread_task_fn task;
    std::atomic<int32_t> taken;
} cipher_bs_job;

// The pool task that serves parts for one worker slot.
typedef struct alignas(64) cipher_runner {
    std::atomic<int32_t> alive;   // its task is queued or running
    std::atomic<int32_t> parked;  // it sleeps on its bell until a call rings it
    std::atomic<uint32_t> bell;
    uint32_t seen;                // the last call it served
    int32_t index;
    cipher_bs_ctx *ctx;
} cipher_runner;

struct cipher_bs_ctx {
    int32_t type;
    // Encryption schedule followed by the decryption one, one allocation.
    aes_key_sched *ks;
    uint8_t key_set;
    int32_t thread_count;
    cipher_bs_job *jobs;
    cipher_runner *runners;
    thread_pool *pool;
    // How long a split call waits for its parts; a call that runs out stops
    // the parts still running and fails.
    int32_t wait_ms;
    // Signalled by whoever finishes the last part of a call; the caller
    // sleeps on it, reset at the start of each call.
    struct pcond *done;
    // Read by every waiting runner: written once per call.
    alignas(64) std::atomic<uint32_t> gen;  // calls split so far
    std::atomic<int32_t> parts;             // parts of the latest call
    std::atomic<int32_t> stop;              // the caller gave up waiting
    std::atomic<int32_t> quit;              // closing: runners end
    // Written by every part that ends.
    alignas(64) std::atomic<int32_t> left;  // parts of the latest call not finished
};

// "aes" only (exact); NULL for any other name or when the pool cannot start.
cipher_bs_ctx *cipher_bs_open(const char *name);
// Uses exactly the first 32 bytes of key: 0, or -1 (wrong type, schedule).
int cipher_setkey(cipher_bs_ctx *ctx, const uint8_t *key);
// In place at the buffer's byte offset. 0, or negative with the buffer in an
// undefined state: -1 before a key is set or for a negative offset, -40
// (VERR_TIMEOUT) when the parts did not finish in time.
int cipher_bs_encrypt(cipher_bs_ctx *ctx, int64_t off, void *buf, uint32_t len);
int cipher_bs_decrypt(cipher_bs_ctx *ctx, int64_t off, void *buf, uint32_t len);
// The same in the calling thread whatever the length, never through the
// pool: it reads only the key schedules, so any number of threads may call
// it at once beside one caller of the two above.
int cipher_bs_encrypt_here(cipher_bs_ctx *ctx, int64_t off, void *buf, uint32_t len);
// Stops the pool and wipes the schedules: 0.
int cipher_bs_close(cipher_bs_ctx *ctx);
// Splits one buffer in whole sectors over the pool and the calling thread,
// each part run by task, and waits.
int cipher_bs(cipher_bs_ctx *ctx, int64_t off, uint8_t *buf, uint32_t len, thread_task_fn task);
str_vector *cipher_bs_names(void);

// XTS over len bytes starting at block first (0-31) of data unit unit. data
// points at an encryption schedule followed by its decryption schedule
// (deciphering uses the second for the data); the tweak is always formed
// with tweak's encryption schedule. Whole 16-byte blocks only: a shorter
// tail is left unchanged. A type other than CIPHER_TYPE_AES leaves the
// buffer unchanged; -1 for a schedule that was never set.
int xts_encrypt_sectors(uint8_t *buf, uint64_t len, uint64_t unit, uint32_t first, const aes_key_sched *data,
                        const aes_key_sched *tweak, int32_t type);
int xts_decrypt_sectors(uint8_t *buf, uint64_t len, uint64_t unit, uint32_t first, const aes_key_sched *data,
                        const aes_key_sched *tweak, int32_t type);
