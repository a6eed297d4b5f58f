#pragma once
// Non-cryptographic hashes: for tables and mixing only. None of them resists
// a chosen input, so never use one as a digest of evidence, a MAC or a key.

#include <stddef.h>
#include <stdint.h>

// MurmurHash2 (32-bit) with seed 0xbadcafe, blocks read in host byte order;
// NULL or a length of 0 gives 0. The hash of the dictionary.
uint32_t hash_murmur2(const void *data, size_t len);
// Jenkins one-at-a-time; NULL or a length of 0 gives 0.
uint32_t hash_oaat(const void *data, size_t len);
// SipHash-2-4 under the all-zero key: public, hence no protection at all.
uint64_t hash_siphash24(const void *data, size_t len);
// The second 32-bit word (h2) of MurmurHash3 x86_128 with seed 0.
uint32_t hash_murmur3_128(const void *data, size_t len);
// XXH64 with seed 0, lanes in host byte order.
uint64_t hash_xxh64(const void *data, size_t len);
