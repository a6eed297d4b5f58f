/*
 * Reads, converts, formats and negates a tagged value, choosing the union member by v->type. Text
 * goes in and out for the int tags, numbers come out as 64-bit integers or doubles for the numeric
 * tags, and an unsupported tag is logged and answered with a failure value. The type is not
 * changed here, so it must be set before the first call.
 */
#include "libpal/value/value2.h"

#include <cmath>

#include "libpal/os/os_panic.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"

static void value2_unsupported(int type, bool dump)
{
    log_err("pal", "unsupport type=%d\n", type);
    // The numeric calls ask for this stack dump; the text calls just log.
    if (dump)
        pl_dump_stack();
}

int value2_set_str(value2 *v, const char *text)
{
    PL_CHK_ASSERT(v != NULL && text != NULL, -1);
    switch (v->type) {
    case VALUE_TYPE_INT:
        v->value.i = str_atoi(text);
        return 0;
    case VALUE_TYPE_INT + 1:
        // This tag holds a pointer to an int kept elsewhere, so the result is written through it.
        PL_CHK_ASSERT(v->value.ptr != NULL, -1);
        *static_cast<int *>(v->value.ptr) = str_atoi(text);
        return 0;
    default:
        value2_unsupported(v->type, false);
        return -1;
    }
}

int value2_get_str(const value2 *v, char *buf, size_t size)
{
    PL_CHK_ASSERT(v != NULL, -1);
    switch (v->type) {
    case VALUE_TYPE_INT:
        str_sprintf_s(buf, size, "%d", v->value.i);
        return 0;
    case VALUE_TYPE_INT + 1:
        PL_CHK_ASSERT(v->value.ptr != NULL, -1);
        str_sprintf_s(buf, size, "%d", *static_cast<const int *>(v->value.ptr));
        return 0;
    default:
        value2_unsupported(v->type, false);
        return -1;
    }
}

// Doubles outside the target range (and NaN) would be undefined to cast:
// saturate instead, negative values reaching the unsigned form through
// the signed one as negative integers do.
static int64_t value2_double_to_i64(double d)
{
    // NaN goes first: it fails both range tests and would otherwise reach the cast.
    if (std::isnan(d))
        return 0;
    // 2^63 itself is out of range, hence >=; -2^63 still fits, hence the strict < below.
    if (d >= 9223372036854775808.0)
        return INT64_MAX;
    if (d < -9223372036854775808.0)
        return INT64_MIN;
    return static_cast<int64_t>(d);
}

static uint64_t value2_double_to_u64(double d)
{
    if (std::isnan(d))
        return 0;
    if (d >= 18446744073709551616.0)
        return UINT64_MAX;
    if (d >= 0.0)
        return static_cast<uint64_t>(d);
    // -1.5 truncates to -1 and becomes 2^64 - 1; -0.5 becomes 0.
    return static_cast<uint64_t>(value2_double_to_i64(d));
}

uint64_t value2_get_u64(const value2 *v)
{
    PL_CHK_ASSERT(v != NULL, UINT64_MAX);
    switch (v->type) {
    case VALUE_TYPE_I32:
        // Sign-extended first: -1 gives UINT64_MAX, the same value as a failure.
        return static_cast<uint64_t>(static_cast<int64_t>(v->value.i32));
    case VALUE_TYPE_U32:
        return v->value.u32;
    case VALUE_TYPE_I64:
        return static_cast<uint64_t>(v->value.i64);
    case VALUE_TYPE_U64:
        return v->value.u64;
    case VALUE_TYPE_DOUBLE:
        return value2_double_to_u64(v->value.d);
    default:
        value2_unsupported(v->type, true);
        return UINT64_MAX;
    }
}

int64_t value2_get_i64(const value2 *v)
{
    PL_CHK_ASSERT(v != NULL, -1);
    switch (v->type) {
    case VALUE_TYPE_I32:
        return v->value.i32;
    case VALUE_TYPE_U32:
        return v->value.u32;
    case VALUE_TYPE_I64:
        return v->value.i64;
    case VALUE_TYPE_U64:
        // Values above INT64_MAX turn negative; UINT64_MAX reads as -1, just as a failure does.
        return static_cast<int64_t>(v->value.u64);
    case VALUE_TYPE_DOUBLE:
        return value2_double_to_i64(v->value.d);
    default:
        value2_unsupported(v->type, true);
        return -1;
    }
}

double value2_get_double(const value2 *v)
{
    PL_CHK_ASSERT(v != NULL, -1.0);
    switch (v->type) {
    case VALUE_TYPE_I32:
        return v->value.i32;
    case VALUE_TYPE_U32:
        return v->value.u32;
    case VALUE_TYPE_I64:
        // Beyond 2^53 a double cannot hold every integer: with the usual rounding 9007199254740993
        // becomes 9007199254740992.
        return static_cast<double>(v->value.i64);
    case VALUE_TYPE_U64:
        return static_cast<double>(v->value.u64);
    case VALUE_TYPE_DOUBLE:
        return v->value.d;
    default:
        value2_unsupported(v->type, true);
        return -1.0;
    }
}

// Negates in place. A result of -2 still means the negation was done: it reports that the signed
// or double value was negative before, so -5 becomes 5 with -2, and 5 becomes -5 with 0.
int value2_minus(value2 *v)
{
    PL_CHK_ASSERT(v != NULL, -1);
    int ret = 0;
    switch (v->type) {
    case VALUE_TYPE_I32:
        ret = v->value.i32 < 0 ? -2 : 0;
        // through unsigned so the most negative value wraps to itself
        v->value.i32 = static_cast<int32_t>(0u - static_cast<uint32_t>(v->value.i32));
        return ret;
    case VALUE_TYPE_I64:
        ret = v->value.i64 < 0 ? -2 : 0;
        v->value.i64 = static_cast<int64_t>(0ull - static_cast<uint64_t>(v->value.i64));
        return ret;
    case VALUE_TYPE_U32:
        // Works modulo 2^32: 1 becomes 4294967295 and 0 stays 0.
        v->value.u32 = 0u - v->value.u32;
        return 0;
    case VALUE_TYPE_U64:
        v->value.u64 = 0ull - v->value.u64;
        return 0;
    case VALUE_TYPE_DOUBLE:
        // -0.0 and NaN do not compare below zero, so both return 0.
        ret = v->value.d < 0.0 ? -2 : 0;
        v->value.d = -v->value.d;
        return ret;
    default:
        value2_unsupported(v->type, true);
        return -1;
    }
}
