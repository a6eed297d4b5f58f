/*
 * Compiles a schema text into a table of fields and uses it to read single fields out of raw
 * records. bsv_value_init parses the schema twice, first to validate and count, then to fill the
 * table, and indexes the field names. Fixed fields get their offset there, but a text after the
 * first has none, so each text read walks the NUL terminators from the first text on. The number
 * getters and the lookup by name go through bsv_value_get. One layout serves many records until
 * bsv_value_exit, though a text read stores the record pointer in it.
 */
#include "libbsv/bsv_value.h"

#include <string.h>

#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/memory/mem_field.h"
#include "libpal/os/os_panic.h"
#include "libpal/string/str_map.h"

#define BV_TAG "bsv"

namespace {

struct bv_type_row {
    const char *text;
    int32_t code;
    int32_t size;
};

constexpr bv_type_row k_types[] = {
    {"u8", VALUE_TYPE_U8, 1},
    {"u16", VALUE_TYPE_U16, 2},
    {"u32", VALUE_TYPE_U32, 4},
    {"u64", VALUE_TYPE_U64, 8},
    {"str", VALUE_TYPE_STRING, -1},
};

const bv_type_row *bv_type(const char *t)
{
    for (const auto &r : k_types)
        if (strcmp(r.text, t) == 0)
            return &r;
    return nullptr;
}

// dst must hold BSV_NAME_MAX bytes. A longer name is cut to 31 bytes plus the NUL, and the layout
// then knows the field only by the cut name.
void bv_name_copy(char *dst, const char *src, size_t n)
{
    size_t k = n < BSV_NAME_MAX - 1 ? n : BSV_NAME_MAX - 1;
    memcpy(dst, src, k);
    dst[k] = 0;
}

// Walks the schema; with out null only counts. The number of fields, or -1.
int bv_parse(const char *schema, bsv_field *out, int32_t *first_str)
{
    // For "sec-u64,usec-u32,tag|msg-str" the offsets are 0 and 8, tag starts at 12, msg gets -1,
    // and the result is 4 with *first_str set to 2.
    int count = 0;
    int32_t off = 0;
    bool in_str = false;
    if (first_str)
        *first_str = -1;
    const char *p = schema;
    while (*p) {
        const char *e = strchr(p, ',');
        size_t n = e ? (size_t)(e - p) : strlen(p);
        char buf[256];
        // The limit covers one whole item between commas, so a list of text names has at most 255
        // bytes, its type included.
        if (n >= sizeof(buf)) {
            log_err(BV_TAG, "buf=[%.255s] info=[%s] error\n", p, schema);
            return -1;
        }
        memcpy(buf, p, n);
        buf[n] = 0;
        char *dash = strchr(buf, '-');
        if (!dash) {
            log_err(BV_TAG, "buf=[%s] info=[%s] error\n", buf, schema);
            return -1;
        }
        *dash = 0;
        const bv_type_row *t = bv_type(dash + 1);
        if (!t) {
            log_err(BV_TAG, "type=[%s] error\n", dash + 1);
            return -1;
        }
        if (t->code != VALUE_TYPE_STRING) {
            // texts are at the end: a fixed field behind one has no offset
            if (in_str) {
                log_err(BV_TAG, "buf=[%s-%s] info=[%s] error\n", buf, dash + 1, schema);
                return -1;
            }
            if (out) {
                bv_name_copy(out[count].name, buf, strlen(buf));
                out[count].type = t->code;
                out[count].size = t->size;
                out[count].offset = off;
            }
            off += t->size;
            count++;
        } else {
            for (const char *q = buf;;) {
                const char *bar = strchr(q, '|');
                size_t ql = bar ? (size_t)(bar - q) : strlen(q);
                if (out) {
                    bv_name_copy(out[count].name, q, ql);
                    out[count].type = VALUE_TYPE_STRING;
                    out[count].size = -1;
                    // Only the first text starts at a place the schema fixes; a later one depends
                    // on the lengths of the texts before it.
                    out[count].offset = in_str ? -1 : off;
                }
                if (!in_str && first_str)
                    *first_str = count;
                in_str = true;
                count++;
                if (!bar)
                    break;
                q = bar + 1;
            }
        }
        // After a comma at the very end p points to the NUL, so a trailing comma adds no field.
        p = e ? e + 1 : p + n;
    }
    return count;
}

bool bv_fixed_in(const bsv_field *f, size_t len)
{
    // For fixed fields only: the size of -1 that texts carry would wrap in this unsigned sum.
    return f->offset >= 0 && (size_t)f->offset + (size_t)f->size <= len;
}

// Offset of text idx and its length, walking from the first text; false
// when it does not end inside the record.
bool bv_str_at(bsv_value *ctx, const void *rec, size_t len, int idx, size_t *off, size_t *slen)
{
    if (!rec)
        return false;
    ctx->cur = rec;
    const char *b = (const char *)rec;
    size_t o = (size_t)ctx->val[ctx->first_str].offset;
    for (int i = ctx->first_str;; i++) {
        // Even an empty text needs its NUL byte, so a start at or past len means the text is
        // missing. If the first text is "ab" at 21, the next one starts at 24 and needs a len of
        // at least 25.
        if (o >= len)
            return false;
        const void *nul = memchr(b + o, 0, len - o);
        if (!nul)
            return false;
        size_t n = (size_t)((const char *)nul - (b + o));
        if (i == idx) {
            *off = o;
            *slen = n;
            return true;
        }
        o += n + 1;
    }
}

bool bv_index_ok(bsv_value *ctx, int idx)
{
    PL_CHK_ASSERT_TAG(BV_TAG, idx < ctx->count_idx, false);
    return idx >= 0;
}

}  // namespace

bsv_value *bsv_value_init(const char *schema, int endian)
{
    log_verb(BV_TAG, "==>\n");
    if (!schema)
        return nullptr;
    int n = bv_parse(schema, nullptr, nullptr);
    // An empty schema counts 0 fields and is refused too, so bsv_value_end can take the last field
    // without testing for one.
    if (n <= 0) {
        log_dbg(BV_TAG, "value_get_info failed\n");
        return nullptr;
    }
    auto *ctx = (bsv_value *)os_zalloc(sizeof(bsv_value));
    auto *val = (bsv_field *)os_calloc((size_t)n, sizeof(bsv_field));
    str_map *names = str_map_new(STR_MAP_KEY_INLINE | STR_MAP_SORTED);
    if (!ctx || !val || !names) {
        os_free(ctx);
        os_free(val);
        str_map_free(names);
        return nullptr;
    }
    ctx->schema = schema;
    ctx->endian = endian ? 1 : 0;
    ctx->val = val;
    ctx->names = names;
    ctx->count_idx = bv_parse(schema, val, &ctx->first_str);
    // With no texts first_str equals count_idx, which is how bsv_value_end knows that the record
    // ends with its last fixed field.
    if (ctx->first_str < 0)
        ctx->first_str = ctx->count_idx;
    for (int i = 0; i < ctx->count_idx; i++) {
        // Of two fields with the same name the first keeps it. Storing index + 1 keeps field 0
        // distinct from the null that stands for an unknown name.
        if (str_map_find(names, val[i].name) < 0)
            str_map_add(names, val[i].name, (const void *)(intptr_t)(i + 1));
    }
    return ctx;
}

int bsv_value_exit(bsv_value *ctx)
{
    PL_ASSERT_TAG(BV_TAG, ctx!=NULL);
    str_map_free(ctx->names);
    os_free(ctx->val);
    os_free(ctx);
    return 0;
}

int bsv_value_get_count(bsv_value *ctx)
{
    PL_ASSERT_TAG(BV_TAG, ctx!=NULL);
    return ctx->count_idx;
}

const char *bsv_value_get_name(bsv_value *ctx, int idx)
{
    PL_ASSERT_TAG(BV_TAG, ctx!=NULL);
    if (idx < 0 || idx >= ctx->count_idx)
        return nullptr;
    return ctx->val[idx].name;
}

value2 bsv_value_get(bsv_value *ctx, const void *rec, size_t len, int idx)
{
    value2 v;
    // The zeroed v is the answer for each failure below: type 0 says that no field was read.
    memset(&v, 0, sizeof(v));
    PL_CHK_ASSERT_TAG(BV_TAG, ctx!=NULL, v);
    PL_CHK_ASSERT_TAG(BV_TAG, idx<ctx->count_idx, v);
    if (idx < 0 || !rec)
        return v;
    const bsv_field *f = &ctx->val[idx];
    if (f->type == VALUE_TYPE_STRING) {
        size_t off, n;
        if (bv_str_at(ctx, rec, len, idx, &off, &n)) {
            v.type = VALUE_TYPE_STRING;
            v.value.str = (const char *)rec + off;
        }
        return v;
    }
    if (!bv_fixed_in(f, len))
        return v;
    v.type = f->type;
    switch (f->type) {
    case VALUE_TYPE_U8: v.value.u8 = ((const uint8_t *)rec)[f->offset]; break;
    case VALUE_TYPE_U16: v.value.u16 = mem_get_u16(ctx->endian, rec, f->offset); break;
    case VALUE_TYPE_U32: v.value.u32 = mem_get_u32(ctx->endian, rec, f->offset); break;
    // Only u64 is left here, as bv_parse takes its types from k_types and texts have returned
    // above.
    default: v.value.u64 = mem_get_u64(ctx->endian, rec, f->offset); break;
    }
    return v;
}

namespace {

uint64_t bv_get_num(bsv_value *ctx, const void *rec, size_t len, int idx)
{
    PL_CHK_ASSERT_TAG(BV_TAG, ctx!=NULL, 0);
    if (!bv_index_ok(ctx, idx))
        return 0;
    PL_CHK_ASSERT_TAG(BV_TAG, ctx->val[idx].type!=VALUE_TYPE_STRING, 0);
    value2 v = bsv_value_get(ctx, rec, len, idx);
    switch (v.type) {
    case VALUE_TYPE_U8: return v.value.u8;
    case VALUE_TYPE_U16: return v.value.u16;
    case VALUE_TYPE_U32: return v.value.u32;
    case VALUE_TYPE_U64: return v.value.u64;
    // A field outside the record reads as 0, just like a stored 0. bsv_value_get and
    // bsv_value_get_by_name tell the two apart.
    default: return 0;
    }
}

}  // namespace

// A wider number field may be read too, with its high bits dropped: a u32 of 0x1234 gives 0x34.
uint8_t bsv_value_get_u8(bsv_value *ctx, const void *rec, size_t len, int idx)
{
    return (uint8_t)bv_get_num(ctx, rec, len, idx);
}

uint16_t bsv_value_get_u16(bsv_value *ctx, const void *rec, size_t len, int idx)
{
    return (uint16_t)bv_get_num(ctx, rec, len, idx);
}

uint32_t bsv_value_get_u32(bsv_value *ctx, const void *rec, size_t len, int idx)
{
    return (uint32_t)bv_get_num(ctx, rec, len, idx);
}

uint64_t bsv_value_get_u64(bsv_value *ctx, const void *rec, size_t len, int idx)
{
    return bv_get_num(ctx, rec, len, idx);
}

const char *bsv_value_get_str(bsv_value *ctx, const void *rec, size_t len, int idx)
{
    PL_CHK_ASSERT_TAG(BV_TAG, ctx!=NULL, nullptr);
    if (!bv_index_ok(ctx, idx))
        return nullptr;
    PL_CHK_ASSERT_TAG(BV_TAG, ctx->val[idx].type==VALUE_TYPE_STRING, nullptr);
    size_t off, n;
    if (!bv_str_at(ctx, rec, len, idx, &off, &n))
        return nullptr;
    return (const char *)rec + off;
}

int bsv_value_get_by_name(bsv_value *ctx, const void *rec, size_t len, const char *name, value2 *out)
{
    PL_CHK_ASSERT_TAG(BV_TAG, ctx!=NULL && name!=NULL && out!=NULL, -1);
    intptr_t i = (intptr_t)str_map_get(ctx->names, name);
    if (i <= 0)
        return -1;
    value2 v = bsv_value_get(ctx, rec, len, (int)(i - 1));
    // out is written only on success, so a default that the caller put there survives a failure.
    if (v.type == 0)
        return -1;
    *out = v;
    return 0;
}

int64_t bsv_value_end(bsv_value *ctx, const void *rec, size_t len)
{
    PL_CHK_ASSERT_TAG(BV_TAG, ctx!=NULL, -1);
    if (!rec)
        return -1;
    if (ctx->first_str >= ctx->count_idx) {
        const bsv_field *last = &ctx->val[ctx->count_idx - 1];
        return bv_fixed_in(last, len) ? last->offset + last->size : -1;
    }
    size_t off, n;
    if (!bv_str_at(ctx, rec, len, ctx->count_idx - 1, &off, &n))
        return -1;
    // The + 1 counts the last text's NUL. A BSV_SCHEMA_LOG record with six empty texts has them at
    // 21 to 26 and ends at 27.
    return (int64_t)(off + n + 1);
}

int bsv_value_check(bsv_value *ctx, const void *rec, size_t len)
{
    // the fixed part ends where the first text starts, and every text
    // ends inside the record once the last one does
    return bsv_value_end(ctx, rec, len) < 0 ? -1 : 0;
}

int bsv_value_clear(uint64_t *word)
{
    if (word)
        *word = 0;
    return 0;
}
