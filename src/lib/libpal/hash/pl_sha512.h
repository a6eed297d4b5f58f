#pragma once
// SHA-512 (FIPS 180-4) with a resumable state text: H0..H7, the 128-bit
// bit count (low, high) and the 128 buffer bytes, 138 fields.

#include <cstddef>
#include <cstdint>

struct pl_sha512_ctx {
    uint64_t state[8];
    uint64_t bits_lo;  // the buffered byte count is (bits_lo / 8) % 128
    uint64_t bits_hi;
    uint8_t buffer[128];
};

constexpr size_t PL_SHA512_CTX_TEXT_MAX = 554;

// A null context is ignored.
void pl_sha512_init(pl_sha512_ctx *ctx);
void pl_sha512_update(pl_sha512_ctx *ctx, const void *data, size_t len);
// A null digest does nothing; otherwise the context is spent.
void pl_sha512_final(pl_sha512_ctx *ctx, uint8_t digest[64]);
int pl_sha512_get_ctx(const pl_sha512_ctx *ctx, char *text, size_t size);
int pl_sha512_set_ctx(pl_sha512_ctx *ctx, const char *text);
void pl_sha512(const void *data, size_t len, uint8_t digest[64]);

// The compression functions, for tests that pin one against the other.
// which: 1 the AVX2 schedule, 2 the AVX-512VL one; -1 (nothing done) when
// the processor lacks it.
void pl_sha512_blocks_c(uint64_t state[8], const uint8_t *blocks, size_t n);
int pl_sha512_blocks_hw(int which, uint64_t state[8], const uint8_t *blocks, size_t n);
