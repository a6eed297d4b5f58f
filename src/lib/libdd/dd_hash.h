#pragma once
// The hash mode: every selected digest of the input's bytes, hashed where
// the input is (on the server for a remote device) through the block layer,
// step by step, with the running state kept so that a reopened input goes
// on with the same digests. Also the digests of the data a copy writes
// (status=md5, status=sha1), on the same hashing code.
#include "libdd/dd.h"

// Digest area of the record, in this order: MD5 16, PMD5 16, SHA-1 20,
// PSHA1 20, SHA-256 32, PSHA256 32, SM3 32, PSM3 32, XXH3 16, PXXH3 16,
// SHA-512 64, PSHA512 64.
#define DD_HASH_DIGEST_AREA 360
#define DD_HASH_STATE_SIZE 8192

typedef struct dd_hash_rec {
    bd_hash_req req;  // hash_mode, block size, use-pool, force-local, state text
    int32_t bs_count;
    uint8_t digests[DD_HASH_DIGEST_AREA];
    uint8_t have_digests;
} dd_hash_rec;

// The report-address line after a SHA-256: this setting's value, a
// template with one "%s" for the digest; empty: no line.
#define DD_HASH_REPORT_ENV "VZ_HASH_REPORT_URL"
#define DD_HASH_REPORT_DEF "https://www.virustotal.com/gui/file/%s"

int dd_hash_setup(dd_ctx *ctx, const struct dd_opt *opt);
void dd_hash_show(dd_ctx *ctx);
int dd_hash_open(dd_ctx *ctx);
int dd_hash_step(dd_ctx *ctx);
int dd_hash_end(dd_ctx *ctx, int ret);
void dd_hash_report(dd_ctx *ctx, int result, bool final);
void dd_hash_free(dd_ctx *ctx);

// Fetches the final digests of every selected hash from the input device
// into the record's digest area; 0, or the hash class of the failure.
int dd_hash_result_get(dd_ctx *ctx);
// Prints them in the fixed order, then the SHA-256 report-address line.
void dd_hash_result_print(dd_ctx *ctx);
// The digest's place in the area (offset and size), or -1.
int dd_hash_digest_place(uint32_t bit, uint32_t *size);
// The report-address line for a SHA-256 in hexadecimal into out: 0, 1 when
// the setting asks for none. A template that is not exactly one "%s" in
// plain text takes the default.
int dd_hash_report_line(const char *sha256_hex, char *out, size_t size);

// status=md5/sha1 over the data written. Open once per job (use_pool: the
// digests side by side), fed in order, finished at the end.
int dd_wdigest_open(dd_ctx *ctx);
// 0, or -1 when the digest could not take the bytes (the job fails: a
// digest of part of the data must not be shown).
int dd_wdigest_feed(dd_ctx *ctx, const void *buf, uint32_t len);
// The digest of one of HASH_MD5, HASH_SHA1 into out; 0 or -1.
int dd_wdigest_final(dd_ctx *ctx, uint32_t bit, uint8_t *out, uint32_t size);
void dd_wdigest_close(dd_ctx *ctx);
