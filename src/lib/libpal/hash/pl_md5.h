#pragma once
// MD5 with a resumable state: a context can be written out as one line of
// comma-separated hex fields and loaded back, so a whole-disk hash can stop
// and go on later exactly where it stopped.

#include <cstddef>
#include <cstdint>

struct pl_md5_ctx {
    uint32_t state[4];
    uint32_t bits[2]; // message bits mod 2^64, low word first
    uint8_t buffer[64];
};

// Longest state text with its trailing comma and NUL before the comma is cut.
constexpr size_t PL_MD5_CTX_TEXT_MAX = 247;

void pl_md5_init(pl_md5_ctx *ctx);
void pl_md5_update(pl_md5_ctx *ctx, const void *data, size_t len);
void pl_md5_final(pl_md5_ctx *ctx, uint8_t digest[16]);
int pl_md5_get_ctx(const pl_md5_ctx *ctx, char *text, size_t size);
int pl_md5_set_ctx(pl_md5_ctx *ctx, const char *text);
void pl_md5(const void *data, size_t len, uint8_t digest[16]);
char *pl_md5_str(const char *text, char out[33]);
int pl_md5_file(const char *path, uint8_t digest[16]);
int pl_md5_file_str(const char *path, char out[33]);
