#pragma once
// Table-driven CRCs: damage detection and naming, never security.

#include <cstddef>
#include <cstdint>

uint8_t hash_crc8(const void *data, size_t len, uint8_t init);
uint16_t hash_crc16(const void *data, size_t len, uint16_t init);
uint32_t hash_crc32(const void *data, size_t len, uint32_t prev);
uint64_t hash_crc64(const void *data, size_t len, uint64_t init);

// "%x" of hash_crc32(data, len, 0) in one process-wide buffer: not for
// concurrent callers.
const char *hash_crc32_str(const void *data, size_t len);

// CRC-32 of a whole file: 0, or -1 when it cannot be opened or read.
int hash_crc32_file(const char *path, uint32_t *out);
