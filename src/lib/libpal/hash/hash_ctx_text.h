#pragma once
// What the resumable hashes share: the state text ("%x," fields: the
// context's words, then its pending buffer byte by byte) and the whole-file
// feed.

#include <cstddef>
#include <cstdint>
#include <functional>

// Writes nwords words then nbytes bytes as comma-separated hex; 0, or -1
// when the text does not fit (the text is then empty).
int hash_ctx_text_put(char *text, size_t size, const uint32_t *words, int nwords,
                      const uint8_t *bytes, int nbytes);
// Reads a text of exactly nwords + nbytes fields; 0, or -1 (outputs untouched).
int hash_ctx_text_get(const char *text, uint32_t *words, int nwords, uint8_t *bytes, int nbytes);

// Feeds a whole file, 2 MiB at a time, until the read that returns 0; 0,
// -1 when the file cannot be opened, -2 when a read fails part way.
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
