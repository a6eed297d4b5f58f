#pragma once
// SHA-1 (FIPS 180-4) with the same resumable text state as MD5.

#include <cstddef>
#include <cstdint>

struct pl_sha1_ctx {
    uint32_t state[5];
    uint32_t count[2]; // message bits mod 2^64, low word first
    uint8_t buffer[64];
};

constexpr size_t PL_SHA1_CTX_TEXT_MAX = 256;

void pl_sha1_init(pl_sha1_ctx *ctx);
void pl_sha1_update(pl_sha1_ctx *ctx, const void *data, size_t len);
void pl_sha1_final(pl_sha1_ctx *ctx, uint8_t digest[20]);
int pl_sha1_get_ctx(const pl_sha1_ctx *ctx, char *text, size_t size);
int pl_sha1_set_ctx(pl_sha1_ctx *ctx, const char *text);
void pl_sha1(const void *data, size_t len, uint8_t digest[20]);
