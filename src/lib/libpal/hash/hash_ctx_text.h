#pragma once
// What the resumable hashes share: the state text ("%x," fields: the
// context's words, then its pending buffer byte by byte) and the whole-file
// feed.

#include <cstddef>
#include <cstdint>
#include <functional>

// A run of n fields of one width (8, 32 or 64 bits) stored at p as
// uint8_t, uint32_t or uint64_t.
struct hash_text_run {
    int bits;
    void *p;
    int n;
};

// Writes the runs in order as comma-separated lower-case hex without
// leading zeros; 0, or -1 when the text does not fit (it is then empty).
int hash_ctx_text_put_runs(char *text, size_t size, const hash_text_run *runs, int nruns);
// Reads a text of exactly the runs' fields. A state text may come from
// outside (an earlier run, a peer), and a field read loosely would resume
// into a wrong digest that passes for good: every field is 1 to bits/4 hex
// digits of either case, nothing else (no blanks, sign or prefix). 0, or
// -1 with every output untouched.
int hash_ctx_text_get_runs(const char *text, const hash_text_run *runs, int nruns);
// One field of n characters under the same rule; 0 and *v, or -1.
int hash_text_field(const char *s, size_t n, int bits, uint64_t *v);

// Writes nwords words then nbytes bytes as comma-separated hex; 0, or -1
// when the text does not fit (the text is then empty).
int hash_ctx_text_put(char *text, size_t size, const uint32_t *words, int nwords,
                      const uint8_t *bytes, int nbytes);
// Reads a text of exactly nwords + nbytes fields; 0, or -1 (outputs untouched).
int hash_ctx_text_get(const char *text, uint32_t *words, int nwords, uint8_t *bytes, int nbytes);
// The same with 64-bit words ("%llx", 1 to 16 digits).
int hash_ctx_text_put64(char *text, size_t size, const uint64_t *words, int nwords,
                        const uint8_t *bytes, int nbytes);
int hash_ctx_text_get64(const char *text, uint64_t *words, int nwords, uint8_t *bytes, int nbytes);

// Feeds a whole file, 2 MiB at a time, until the read that returns 0 (an
// interrupted read is retried); 0, -1 when the file cannot be opened, -2
// when a read fails part way.
int hash_file_feed(const char *path, const std::function<void(const void *, size_t)> &feed);

// The 64-byte block feed of MD5 and SHA-1: count[2] is the bit count mod
// 2^64 (low word first), buffer holds the pending bytes as fed. blocks()
// transforms n whole blocks; with via_buffer each whole input block is first
// copied into the buffer and transformed there.
typedef void (*hash_blocks_fn)(uint32_t *state, const uint8_t *blk, size_t n);
void hash_block_update(uint32_t count[2], uint8_t buffer[64], uint32_t *state, hash_blocks_fn blocks,
                       bool via_buffer, const void *data, size_t len);
// Pads with 0x80 and zeros to 56 and appends the bit count from before the
// padding, big-endian or little-endian.
void hash_block_pad(uint32_t count[2], uint8_t buffer[64], uint32_t *state, hash_blocks_fn blocks,
                    bool via_buffer, bool big_endian);

// Lower-case hex of a digest into out (2n + 1 bytes).
void hash_digest_hex(const uint8_t *d, size_t n, char *out, size_t osize);
