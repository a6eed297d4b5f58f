#pragma once
// Block codecs behind one interface: "none" (a copy) and "lz4", chosen by
// name or by the id a vzz head stores. No global state: an instance holds
// its codec's state, a record (zcomp_ex) holds an instance and a work
// buffer for its owner (a vzz file, a remote connection).
//
// Every compress and decompress is bounded by the destination's capacity:
// a compression that does not fit answers 0, a decompression that does not
// fit (or malformed input) answers a negative value.
#include <stddef.h>
#include <stdint.h>

#define ZCOMP_ID_NONE 0
#define ZCOMP_ID_LZ4 1
#define ZCOMP_NAME_SIZE 16
// Fast setting: vzz blocks and remote transfers trade ratio for speed.
#define ZCOMP_LZ4_ACCEL 17
#define ZCOMP_BOUND_MAX 0x7E000000u

typedef struct zcomp_codec {
    const char *name;
    uint32_t id;
    void *(*create)(void *param);
    void (*free)(void *state);
    int32_t (*compress)(void *state, const void *src, int32_t src_len, void *dst, int32_t cap);
    int32_t (*decompress)(void *state, const void *src, int32_t src_len, void *dst, int32_t cap);
} zcomp_codec;

typedef struct zcomp {
    const zcomp_codec *codec;
    void *state;
} zcomp;

typedef struct zcomp_ex {
    zcomp *inst;
    void *buf;  // page-aligned work buffer
    uint32_t buf_size;
    char name[ZCOMP_NAME_SIZE];  // a non-empty name wins over the id
    int32_t id;
    uintptr_t param;
} zcomp_ex;

int zcomp_env_init(void);

zcomp *zcomp_open_name(const char *name, void *param = NULL);
zcomp *zcomp_open_id(int32_t id, void *param = NULL);
zcomp *zcomp_new(const zcomp_codec *codec, void *param);
void zcomp_close(zcomp *z);
uint32_t zcomp_get_id(const zcomp *z);
int32_t zcomp_compress(zcomp *z, const void *src, int32_t src_len, void *dst, int32_t cap);
int32_t zcomp_decompress(zcomp *z, const void *src, int32_t src_len, void *dst, int32_t cap);
int32_t zcomp_bound(int32_t n);

int zcomp_open_ex(zcomp_ex *rec);
int zcomp_close_ex(zcomp_ex *rec);
int32_t sdcomp_pack(zcomp_ex *rec, const void *src, int32_t src_len, void *dst, int32_t cap);
int32_t sdcomp_unpack(zcomp_ex *rec, const void *src, int32_t src_len, void *dst, int32_t cap);
void *zcomp_alloc_align_pagesize(zcomp_ex *rec, uint32_t size);
int sdcomp_unpack_align(zcomp_ex *rec, const void *src, int32_t src_len, void **out, int32_t expect);
