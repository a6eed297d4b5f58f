#pragma once
// SHA-256 (FIPS 180-4) with a resumable state text: the bit count, H0..H7,
// the buffered byte count and the 64 buffer bytes, 74 "%x"/"%llx" fields.
// On x86 the processor's SHA instructions are used when cpuid shows them.

#include <cstddef>
#include <cstdint>

struct pl_sha256_ctx {
    uint64_t bits;      // message bits fed so far
    uint32_t state[8];  // H0..H7
    uint32_t buffered;  // bytes waiting in buffer, 0 to 63
    uint8_t buffer[64];
};

constexpr size_t PL_SHA256_CTX_TEXT_MAX = 284;

void pl_sha256_init(pl_sha256_ctx *ctx);
void pl_sha256_update(pl_sha256_ctx *ctx, const void *data, size_t len);
// With a null digest it pads but writes nothing; the context is spent.
void pl_sha256_final(pl_sha256_ctx *ctx, uint8_t digest[32]);
int pl_sha256_get_ctx(const pl_sha256_ctx *ctx, char *text, size_t size);
// -1 (context unchanged) unless the text has exactly 74 fields and a
// buffered count below 64 that agrees with the bit count.
int pl_sha256_set_ctx(pl_sha256_ctx *ctx, const char *text);
void pl_sha256(const void *data, size_t len, uint8_t digest[32]);

// The compression functions, for tests that pin one against the other.
void pl_sha256_blocks_c(uint32_t state[8], const uint8_t *blocks, size_t n);
// -1 without the SHA instructions (nothing done), else 0.
int pl_sha256_blocks_hw(uint32_t state[8], const uint8_t *blocks, size_t n);
