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

// Lower-case hex of a digest into out (2n + 1 bytes).
void hash_digest_hex(const uint8_t *d, size_t n, char *out, size_t osize);
