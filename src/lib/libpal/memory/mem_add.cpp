/*
 * Adds up equal-length byte records column by column: byte i of each record goes into the 32-bit
 * sum i. mem_add_buf stores the record in its slot and updates the sums and counters in one step
 * under the mutex. The sums can be written out as comma-separated hex and loaded again to go on
 * later, or condensed to one CRC-8 byte per column. Stored records can be dumped as hex. The two
 * resets start a new round of records, with or without clearing the sums.
 */
#include "libpal/memory/mem_add.h"

#include <string.h>

#include "libpal/env/os_malloc.h"
#include "libpal/hash/hash_crc.h"
#include "libpal/os/os_panic.h"
#include "libpal/string/str_enc.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"

namespace {

// Holds the mutex for a scope, so the early returns of the checks inside the locked functions
// release it too.
struct mem_add_lock {
    os_mutex_t *m;
    explicit mem_add_lock(os_mutex_t *mutex) : m(mutex) { mutex_lock(m); }
    ~mem_add_lock() { mutex_unlock(m); }
    mem_add_lock(const mem_add_lock &) = delete;
    mem_add_lock &operator=(const mem_add_lock &) = delete;
};

bool mem_add_is_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Reads exactly n comma-separated fields of 1 to 8 hex digits. A sloppy
// field must not load as 0: the resumed digest would lie.
bool mem_add_parse_sums(const char *text, uint32_t *out, int32_t n)
{
    const char *p = text;
    for (int32_t i = 0; i < n; i++) {
        char field[9];
        size_t k = 0;
        while (mem_add_is_hex(*p)) {
            // A ninth digit would exceed 32 bits and would leave no room in field for the
            // terminator.
            if (k == 8)
                return false;
            field[k++] = *p++;
        }
        if (k == 0)
            return false;
        field[k] = 0;
        out[i] = str_ato32x(field);
        if (i + 1 < n) {
            if (*p != ',')
                return false;
            p++;
        }
    }
    // Text left over is an error too: with n 2, "ff,10" loads 255 and 16, while "ff,10," and
    // "ff,10,3" fail.
    return *p == 0;
}

}  // namespace

// r_count 0 allocates no record store, and mem_add_buf then accepts no index; such an object can
// only load and report sums. A text that does not parse is logged but not fatal: the object is
// returned with all sums 0.
mem_add *mem_add_malloc(int32_t len, int32_t r_count, const char *text)
{
    PL_CHK_ASSERT(len > 0 && r_count >= 0, NULL);
    mem_add *ctx = static_cast<mem_add *>(os_zalloc(sizeof(mem_add)));
    if (ctx == NULL)
        return NULL;
    ctx->len = len;
    ctx->sums_size = 4 * static_cast<size_t>(len);
    ctx->sums = static_cast<uint32_t *>(os_calloc(static_cast<size_t>(len), sizeof(uint32_t)));
    if (ctx->sums == NULL)
        goto fail;
    if (r_count != 0) {
        ctx->r_count = r_count;
        ctx->records = static_cast<uint8_t *>(
            os_calloc(static_cast<size_t>(r_count), static_cast<size_t>(len)));
        ctx->hex_size = 2 * static_cast<size_t>(len) + 1;
        ctx->hex = static_cast<char *>(os_zalloc(ctx->hex_size));
        if (ctx->records == NULL || ctx->hex == NULL)
            goto fail;
    }
    // Must exist before the text is loaded, as mem_add_set_sum locks it.
    ctx->mutex = mutex_malloc();
    if (ctx->mutex == NULL)
        goto fail;
    if (text != NULL && text[0] != 0 && mem_add_set_sum(ctx, text) != 0)
        log_err("pal", "set_sum [%s] failed\n", text);
    return ctx;
fail:
    mem_add_free(ctx);
    return NULL;
}

int mem_add_free(mem_add *ctx)
{
    if (ctx == NULL)
        return 0;
    mutex_free(ctx->mutex);
    os_free(ctx->records);
    os_free(ctx->hex);
    os_free(ctx->sums);
    os_free(ctx);
    return 0;
}

// Slots should be filled from 0 upwards after a reset, since mem_add_get_record dumps the first
// now_r_count slots whatever indexes were used. Filling a slot again adds to the sums without
// taking the old record out.
int mem_add_buf(mem_add *ctx, const void *buf, int32_t r_idx)
{
    PL_ASSERT(ctx != NULL);
    PL_ASSERT(buf != NULL);
    PL_ASSERT(r_idx >= 0 && r_idx < ctx->r_count);
    const auto *rec = static_cast<const uint8_t *>(buf);
    const size_t len = static_cast<size_t>(ctx->len);
    mem_add_lock guard(ctx->mutex);
    memcpy(ctx->records + static_cast<size_t>(r_idx) * len, rec, len);
    // Sums are unsigned and wrap modulo 2^32.
    for (size_t i = 0; i < len; i++)
        ctx->sums[i] += rec[i];
    ctx->now_r_count++;
    ctx->total++;
    return 0;
}

// Starts a new sum; total and the stored record bytes stay.
void mem_add_reset(mem_add *ctx)
{
    PL_CHK_ASSERT_V(ctx != NULL);
    mem_add_lock guard(ctx->mutex);
    memset(ctx->sums, 0, ctx->sums_size);
    ctx->now_r_count = 0;
}

// Starts a new round of records while the sums keep growing.
void mem_add_reset_records(mem_add *ctx)
{
    PL_CHK_ASSERT_V(ctx != NULL);
    mem_add_lock guard(ctx->mutex);
    ctx->now_r_count = 0;
}

uint64_t mem_add_get_total(mem_add *ctx)
{
    PL_CHK_ASSERT(ctx != NULL, 0);
    mem_add_lock guard(ctx->mutex);
    return ctx->total;
}

int mem_add_get_sum(mem_add *ctx, char *text, size_t size)
{
    PL_CHK_ASSERT(ctx != NULL && text != NULL, -1);
    // Worst case per sum is 8 digits and a comma, plus one terminator: 2 columns need 19 bytes
    // even if the text is just "ff,10".
    PL_CHK_ASSERT(size >= 9 * static_cast<size_t>(ctx->len) + 1, -1);
    mem_add_lock guard(ctx->mutex);
    text[0] = 0;
    for (int32_t i = 0; i < ctx->len; i++)
        strcat_printf(text, size, "%x,", ctx->sums[i]);
    str_set_last_chr(text, 0);
    return 0;
}

int mem_add_set_sum(mem_add *ctx, const char *text)
{
    PL_CHK_ASSERT(ctx != NULL && text != NULL, -1);
    // Parsed into a scratch array first, so a bad field halfway through leaves the current sums
    // untouched.
    uint32_t *tmp = static_cast<uint32_t *>(os_calloc(static_cast<size_t>(ctx->len),
                                                      sizeof(uint32_t)));
    if (tmp == NULL)
        return -1;
    bool ok = mem_add_parse_sums(text, tmp, ctx->len);
    {
        mem_add_lock guard(ctx->mutex);
        if (ok)
            memcpy(ctx->sums, tmp, ctx->sums_size);
        // The record round restarts even when the text was rejected.
        ctx->now_r_count = 0;
    }
    os_free(tmp);
    return ok ? 0 : -1;
}

int mem_add_get_record(mem_add *ctx, char *text, size_t size)
{
    PL_CHK_ASSERT(ctx != NULL && text != NULL && size > 0, -1);
    mem_add_lock guard(ctx->mutex);
    PL_ASSERT(ctx->now_r_count <= ctx->r_count);
    text[0] = 0;
    if (ctx->records == NULL || ctx->now_r_count == 0)
        return 0;
    const size_t len = static_cast<size_t>(ctx->len);
    // Each record takes two digits per byte and a separator: 2 records of 2 bytes need 2 * 5 + 1 =
    // 11 bytes.
    PL_CHK_ASSERT(size >= static_cast<size_t>(ctx->now_r_count) * (2 * len + 1) + 1, -1);
    for (int32_t i = 0; i < ctx->now_r_count; i++) {
        // ctx->hex is one scratch buffer per object, which is why the encoding happens under the
        // mutex.
        str_bin_encode_hex(ctx->records + static_cast<size_t>(i) * len,
                           static_cast<ssize_t>(len), ctx->hex, ctx->hex_size);
        strcat_printf(text, size, "%s|", ctx->hex);
    }
    str_set_last_chr(text, 0);
    return 0;
}

int mem_add_get_crc8(mem_add *ctx, uint8_t *out, size_t size)
{
    PL_CHK_ASSERT(ctx != NULL && out != NULL, -1);
    if (size < static_cast<size_t>(ctx->len))
        return -1;
    mem_add_lock guard(ctx->mutex);
    for (int32_t i = 0; i < ctx->len; i++) {
        // Most significant byte first, as the big-endian target lays a sum
        // out in memory, so every host prints the same per-block digest.
        const uint32_t s = ctx->sums[i];
        const uint8_t be[4] = {static_cast<uint8_t>(s >> 24), static_cast<uint8_t>(s >> 16),
                               static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s)};
        // Each column starts from 0 again, so out[i] depends on sum i alone. A sum of 0x1ff is fed
        // in as 00 00 01 ff.
        out[i] = hash_crc8(be, sizeof(be), 0);
    }
    return 0;
}
