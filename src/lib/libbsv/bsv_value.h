#pragma once
// Binary record layouts read by schema text: "name-type" fields joined by
// ",", types u8, u16, u32, u64 and str ("a|b-str" names several string
// fields). Fixed fields come first, packed in the schema's byte order, then
// the NUL-terminated texts back to back. Every read is bounded by the
// record's length: a field that does not lie wholly inside it reads as
// missing, never past the end.
#include <stddef.h>
#include <stdint.h>

#include "libpal/value/value2.h"

struct str_map;

#define BSV_NAME_MAX 32

typedef struct bsv_field {
    char name[BSV_NAME_MAX];
    int32_t type;    // VALUE_TYPE_*
    int32_t size;    // bytes; -1 for a text
    int32_t offset;  // -1 for texts after the first: found per record
} bsv_field;

typedef struct bsv_value {
    const void *cur;       // the record the last text read referred to
    const char *schema;    // not copied: it must outlive the layout
    int32_t count_idx;
    int32_t first_str;     // index of the first text, count_idx when none
    int32_t endian;        // 0 little-endian, 1 big-endian
    bsv_field *val;
    struct str_map *names; // name -> index + 1
} bsv_value;

bsv_value *bsv_value_init(const char *schema, int endian);
int bsv_value_exit(bsv_value *ctx);
int bsv_value_get_count(bsv_value *ctx);
const char *bsv_value_get_name(bsv_value *ctx, int idx);
// Type 0 when the index is bad or the field is not inside the record.
value2 bsv_value_get(bsv_value *ctx, const void *rec, size_t len, int idx);
uint8_t bsv_value_get_u8(bsv_value *ctx, const void *rec, size_t len, int idx);
uint16_t bsv_value_get_u16(bsv_value *ctx, const void *rec, size_t len, int idx);
uint32_t bsv_value_get_u32(bsv_value *ctx, const void *rec, size_t len, int idx);
uint64_t bsv_value_get_u64(bsv_value *ctx, const void *rec, size_t len, int idx);
// NULL when the text is not NUL-terminated inside the record.
const char *bsv_value_get_str(bsv_value *ctx, const void *rec, size_t len, int idx);
// 0, or -1 for an unknown name or a field outside the record.
int bsv_value_get_by_name(bsv_value *ctx, const void *rec, size_t len, const char *name, value2 *out);
// 0 when every field of the schema lies inside the record, else -1.
int bsv_value_check(bsv_value *ctx, const void *rec, size_t len);
// Offset just past the last text (the bytes a packed record uses), or -1.
int64_t bsv_value_end(bsv_value *ctx, const void *rec, size_t len);
int bsv_value_clear(uint64_t *word);
