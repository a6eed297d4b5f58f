#pragma once
// Process-wide pseudo-random numbers and GUIDs.
//
// NOT CRYPTOGRAPHIC. Every generator here is predictable from a few outputs
// or from the time it was seeded with (the wall-clock second). Never use them
// for keys, passwords, nonces, salts, login challenges or anything an
// attacker must not guess; take such bytes from the kernel (getrandom).

#include <stddef.h>
#include <stdint.h>

// Smallest buffer guid_fmt_str accepts (the text has 38 characters).
#define PL_GUID_MAX_STR 40
#define PL_GUID_LEN 16

// xorshift32 state = low 32 bits of the seed minus 1 (seed 1 gives state 0,
// after which every value is 0). Not cryptographic.
void pl_rand_seed(uint64_t seed);
// Next xorshift32 value (13, 17, 5); lock-free, concurrent callers may see
// equal values. Not cryptographic.
uint32_t pl_rand_xorshift(void);
// Two rand() draws: (a << 16) | (b & 0xffff). Not cryptographic.
uint32_t pl_rand32(void);
// A value v with low <= v < high drawn from pl_rand32 (or its low 16 bits);
// low >= high has no such value and gives low. Not cryptographic.
uint32_t pl_rand_range(uint32_t low, uint32_t high);
// size - 1 characters from [0-9a-zA-Z] and a NUL; size 0 or 1 writes nothing.
// Not cryptographic: never a key or a password.
void pl_rand_str(char *buf, size_t size);
// size - 1 lower-case hex digits and a NUL: 0; size 0 or 1 writes nothing: 1.
// Not cryptographic.
int pl_rand_hex_str(char *buf, size_t size);
// Additive lagged generator (31 words); nothing relies on it. Not cryptographic.
void pl_rand_lagged_seed(uint64_t seed);
uint32_t pl_rand_lagged(void);

// 16 GUID bytes from pl_rand32 after reseeding rand() with the wall-clock
// second: two calls within one second give equal bytes, so a GUID names a
// thing, it never protects one. len must be 16. Result: the last word drawn.
uint32_t guid_get_buf(void *buf, size_t len);
// "{%08X-%04X-%04X-%04X-%04X%04X%04X}" over the words in host order;
// size must be at least PL_GUID_MAX_STR. Result: out.
char *guid_fmt_str(const void *guid, char *out, size_t size);
// A new GUID as text (guid_get_buf, then guid_fmt_str).
char *guid_get_str(char *out, size_t size);
