#pragma once
// RC4 stream cipher. Kept for the formats and peers that use it (binary log
// packets, the remote login's option texts); RC4 is broken and gives
// obfuscation, not secrecy.

#include <stddef.h>
#include <stdint.h>

typedef struct pl_rc4 {
    uint8_t S[256];
    uint32_t i;
    uint32_t j;
} pl_rc4;

// Key schedule; a key of at least one byte (none leaves the identity
// permutation, which a caller must not rely on).
void pl_rc4_init(pl_rc4 *ctx, const void *key, size_t key_len);
// XOR with the keystream from its start (i = j = 0 on every call); in and out
// may be the same buffer. One message per key schedule.
void pl_rc4_crypt(pl_rc4 *ctx, const void *in, void *out, size_t len);
