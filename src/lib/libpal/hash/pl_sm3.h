#pragma once
// SM3 (GB/T 32905-2016) with a resumable state text: the 64-bit byte count
// as two words (low, high), V0..V7 and the 64 buffer bytes, 74 fields.

#include <cstddef>
#include <cstdint>

struct pl_sm3_ctx {
    uint32_t count_lo;  // message bytes fed, low word; the buffered count is count_lo % 64
    uint32_t count_hi;
    uint32_t state[8];
    uint8_t buffer[64];
};

constexpr size_t PL_SM3_CTX_TEXT_MAX = 282;

void pl_sm3_init(pl_sm3_ctx *ctx);
void pl_sm3_update(pl_sm3_ctx *ctx, const void *data, size_t len);
// A null digest pads without writing; the context is spent.
void pl_sm3_final(pl_sm3_ctx *ctx, uint8_t digest[32]);
int pl_sm3_get_ctx(const pl_sm3_ctx *ctx, char *text, size_t size);
int pl_sm3_set_ctx(pl_sm3_ctx *ctx, const char *text);
void pl_sm3(const void *data, size_t len, uint8_t digest[32]);

// The compression functions, for tests that pin one against the other;
// the second is -1 (nothing done) without BMI2.
void pl_sm3_blocks_c(uint32_t state[8], const uint8_t *blocks, size_t n);
int pl_sm3_blocks_hw(uint32_t state[8], const uint8_t *blocks, size_t n);
