#pragma once
// Tagged value and the value type codes shared by the binary records, the
// compare tables, the literal scanner and the rule language. An odd code
// one above a type means the slot holds the address of such a value.

#include <cstddef>
#include <cstdint>

#define VALUE_TYPE_U8     2
#define VALUE_TYPE_U16    6
#define VALUE_TYPE_I32    8
#define VALUE_TYPE_U32    10
#define VALUE_TYPE_I64    12
#define VALUE_TYPE_U64    14
#define VALUE_TYPE_CHAR   16
#define VALUE_TYPE_INT    22
#define VALUE_TYPE_PTR    24
#define VALUE_TYPE_DOUBLE 26
#define VALUE_TYPE_STRING 28

typedef union value2_slot {
    uint8_t u8;
    uint16_t u16;
    int32_t i32;
    uint32_t u32;
    int64_t i64;
    uint64_t u64;
    double d;
    int i;
    int8_t c;
    void *ptr;
    const char *str;
} value2_slot;

typedef struct value2 {
    int32_t type;
    value2_slot value;
    value2_slot other;  // second form for the rule evaluator; 0 when unused
} value2;

// Type 22 / 23 only: 0, else -1.
int value2_set_str(value2 *v, const char *text);
int value2_get_str(const value2 *v, char *buf, size_t size);
// All ones / -1 / -1.0 for an unsupported type.
uint64_t value2_get_u64(const value2 *v);
int64_t value2_get_i64(const value2 *v);
double value2_get_double(const value2 *v);
// 0; -2 when a signed value was already negative; -1 unsupported type.
int value2_minus(value2 *v);
