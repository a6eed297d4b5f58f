// The codec table and the instance and record operations.
#include "libpack/pack_ex.h"

#include <lz4.h>
#include <string.h>

#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/memory/mem_field.h"

#define PACK_TAG "pack"

namespace {

// "none" has no state; a non-null token tells success.
void *none_create(void *) { return reinterpret_cast<void *>(static_cast<uintptr_t>(1)); }

void none_free(void *) {}

// Copies, but never past the destination: a source longer than the
// capacity does not fit (0 as LZ4 answers a compression that does not fit).
int32_t none_compress(void *, const void *src, int32_t src_len, void *dst, int32_t cap)
{
    // Negative lengths are turned away before the cast to size_t would make them huge. An empty
    // source answers 0 as well, so 0 means "does not fit" just for a non-empty one.
    if (src_len < 0 || cap < 0 || src_len > cap)
        return 0;
    if (src_len > 0)
        memcpy(dst, src, (size_t)src_len);
    return src_len;
}

// The same copy, but a misfit is -1 here, because 0 is the proper length of an empty block.
int32_t none_decompress(void *, const void *src, int32_t src_len, void *dst, int32_t cap)
{
    if (src_len < 0 || cap < 0 || src_len > cap)
        return -1;
    if (src_len > 0)
        memcpy(dst, src, (size_t)src_len);
    return src_len;
}

void *lz4_create(void *) { return LZ4_createStream(); }

void lz4_free(void *state) { LZ4_freeStream(static_cast<LZ4_stream_t *>(state)); }

// The call sets the state up afresh, so blocks do not depend on one another and can be unpacked in
// any order. The state is written to, so one instance must not compress on two threads at once.
int32_t lz4_compress(void *state, const void *src, int32_t src_len, void *dst, int32_t cap)
{
    if (src_len < 0 || cap <= 0)
        return 0;
    return LZ4_compress_fast_extState(state, static_cast<const char *>(src), static_cast<char *>(dst), src_len,
                                      cap, ZCOMP_LZ4_ACCEL);
}

int32_t lz4_decompress(void *, const void *src, int32_t src_len, void *dst, int32_t cap)
{
    if (src_len < 0 || cap < 0)
        return -1;
    return LZ4_decompress_safe(static_cast<const char *>(src), static_cast<char *>(dst), src_len, cap);
}

const zcomp_codec g_none = {"none", ZCOMP_ID_NONE, none_create, none_free, none_compress, none_decompress};
const zcomp_codec g_lz4 = {"lz4", ZCOMP_ID_LZ4, lz4_create, lz4_free, lz4_compress, lz4_decompress};
// The name lookup walks this list to its NULL. zcomp_open_id compares with the codecs directly, so
// a new codec has to be added in both places.
const zcomp_codec *const g_codecs[] = {&g_none, &g_lz4, NULL};

}  // namespace

int zcomp_env_init(void) { return 0; }

zcomp *zcomp_open_name(const char *name, void *param)
{
    if (name == NULL)
        return NULL;
    for (const zcomp_codec *const *c = g_codecs; *c; c++)
        if (strcmp((*c)->name, name) == 0)
            return zcomp_new(*c, param);
    return NULL;
}

zcomp *zcomp_open_id(int32_t id, void *param)
{
    if (id == (int32_t)g_none.id)
        return zcomp_new(&g_none, param);
    if (id == (int32_t)g_lz4.id)
        return zcomp_new(&g_lz4, param);
    return NULL;
}

// Keeps the codec pointer as it is, so the codec must outlive the instance.
zcomp *zcomp_new(const zcomp_codec *codec, void *param)
{
    if (codec == NULL)
        return NULL;
    auto *z = static_cast<zcomp *>(os_malloc(sizeof(zcomp)));
    if (z == NULL)
        return NULL;
    z->codec = codec;
    z->state = codec->create(param);
    // NULL is the one sign of a failed create, so a codec without state must still return
    // something else.
    if (z->state == NULL) {
        os_free(z);
        return NULL;
    }
    return z;
}

void zcomp_close(zcomp *z)
{
    if (z == NULL)
        return;
    // The state goes first, since the codec that frees it is reached through z.
    z->codec->free(z->state);
    os_free(z);
}

uint32_t zcomp_get_id(const zcomp *z) { return z->codec->id; }

int32_t zcomp_compress(zcomp *z, const void *src, int32_t src_len, void *dst, int32_t cap)
{
    return z->codec->compress(z->state, src, src_len, dst, cap);
}

int32_t zcomp_decompress(zcomp *z, const void *src, int32_t src_len, void *dst, int32_t cap)
{
    return z->codec->decompress(z->state, src, src_len, dst, cap);
}

// Worst-case compressed size, or 0 when n is out of range. The cast makes a negative n larger than
// the limit, so one test covers both ends. 65536 gives 65536 + 257 + 16 = 65809.
int32_t zcomp_bound(int32_t n)
{
    if ((uint32_t)n > ZCOMP_BOUND_MAX)
        return 0;
    return n + n / 255 + 16;
}

// Closes what the record holds before opening, so a new record must be zeroed first; stray
// pointers in it would be freed.
int zcomp_open_ex(zcomp_ex *rec)
{
    zcomp_close_ex(rec);
    void *param = &rec->param;
    // A name that fills all 16 bytes would otherwise run on into the next field.
    rec->name[sizeof rec->name - 1] = '\0';
    rec->inst = rec->name[0] ? zcomp_open_name(rec->name, param) : zcomp_open_id(rec->id, param);
    if (rec->inst == NULL)
        return -1;
    // Opening by name fills in the id too: "lz4" leaves 1 here.
    rec->id = (int32_t)zcomp_get_id(rec->inst);
    return 0;
}

// Clears the pointers, so a second call does nothing. Name, id and param stay, and the record can
// be opened again.
int zcomp_close_ex(zcomp_ex *rec)
{
    if (rec->inst) {
        zcomp_close(rec->inst);
        rec->inst = NULL;
    }
    if (rec->buf) {
        os_free_align(rec->buf);
        rec->buf = NULL;
        rec->buf_size = 0;
    }
    return 0;
}

int32_t sdcomp_pack(zcomp_ex *rec, const void *src, int32_t src_len, void *dst, int32_t cap)
{
    if (rec == NULL || rec->inst == NULL)
        return -1;
    return zcomp_compress(rec->inst, src, src_len, dst, cap);
}

int32_t sdcomp_unpack(zcomp_ex *rec, const void *src, int32_t src_len, void *dst, int32_t cap)
{
    if (rec == NULL || rec->inst == NULL)
        return -1;
    return zcomp_decompress(rec->inst, src, src_len, dst, cap);
}

// Returns the record's buffer and replaces it just when it is too small, without keeping its
// contents. The record owns it; a larger request or a close makes the old pointer invalid.
void *zcomp_alloc_align_pagesize(zcomp_ex *rec, uint32_t size)
{
    int32_t page = g_mem_page_size;
    if (page < 2) {
        log_warn(PACK_TAG, "align must >=2\n");
        return NULL;
    }
    if (rec->buf == NULL || rec->buf_size < size) {
        void *buf = os_malloc_align(size, (size_t)page);
        if (rec->buf)
            os_free_align(rec->buf);
        // If the new buffer could not be had, the record is left with none rather than with a
        // pointer to freed memory.
        rec->buf = NULL;
        rec->buf_size = 0;
        if (buf == NULL)
            return NULL;
        rec->buf = buf;
        rec->buf_size = size;
    }
    if (rec->buf_size > 0)
        static_cast<uint8_t *>(rec->buf)[0] = 0;
    return rec->buf;
}

// expect is the exact unpacked size; a shorter result fails too. out is set before unpacking, so
// after a failure it may point at partial data.
int sdcomp_unpack_align(zcomp_ex *rec, const void *src, int32_t src_len, void **out, int32_t expect)
{
    if (expect < 0)
        return -1;
    void *buf = zcomp_alloc_align_pagesize(rec, (uint32_t)expect);
    if (buf == NULL)
        return -1;
    *out = buf;
    int32_t n = sdcomp_unpack(rec, src, src_len, buf, expect);
    return n == expect ? 0 : -1;
}
