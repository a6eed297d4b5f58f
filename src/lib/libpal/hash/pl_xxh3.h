#pragma once
// XXH3 with 128-bit output through the xxHash library, behind the same
// calls as the other resumable hashes. The state text is the library's
// streaming record in memory order as hex: only the same build on the same
// kind of host loads it, and a loaded text never sets the record's
// pointers, secret or sizes (see pl_xxh3_128_set_ctx).

#include <cstddef>
#include <cstdint>

typedef struct XXH3_state_s XXH3_state_t;

XXH3_state_t *pl_xxh3_128_new(void);
void pl_xxh3_128_free(XXH3_state_t *st);
void pl_xxh3_128_update(XXH3_state_t *st, const void *data, size_t len);
// Canonical form (high half first, big-endian); the state can go on.
void pl_xxh3_128_final(const XXH3_state_t *st, uint8_t digest[16]);
// Text of 2 * pl_xxh3_128_state_size() hex digits; 0 (an empty text when
// the buffer is too small, which is logged).
int pl_xxh3_128_get_ctx(const XXH3_state_t *st, char *text, size_t size);
// Loads into a fresh record: the counters and buffer come from the text and
// are checked against each other and the library's limits, everything else
// (secret, its pointer, seed, block geometry) is the library's default and
// must match. 0, or -1 with the state unchanged.
int pl_xxh3_128_set_ctx(XXH3_state_t *st, const char *text);
void pl_xxh3_128(const void *data, size_t len, uint8_t digest[16]);
size_t pl_xxh3_128_state_size(void);
