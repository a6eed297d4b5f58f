/*
 * Checks how a typed value is read as a 64-bit or floating number, negated, and converted to and
 * from text. Small builders fill a zeroed value2 with a type tag and the matching member, and
 * tables run those values through the library. Some failures return a number that is also a valid
 * result, or even success, so the tests hook the log and search the captured lines for the
 * message.
 */
#include "libpal/value/value2.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "liblog/log2.h"

namespace {

// Shared by capture and LogCapture. Captures must not overlap: a second one clears these lines,
// and its destructor removes the hooks of the first.
std::vector<std::string> g_lines;

int capture(int, const char *, const char *line, int len)
{
    g_lines.emplace_back(line, static_cast<size_t>(len));
    return 0;
}

// The destructor undoes the two hooks but not the log level, which stays at LOG_L_VERB for later
// tests.
struct LogCapture {
    LogCapture()
    {
        g_lines.clear();
        log2_set_level(NULL, LOG_L_VERB);
        log2_ioctl(NULL, LOG2_IOC_HOOK_HI, reinterpret_cast<intptr_t>(capture), 0);
        log2_ioctl(NULL, LOG2_IOC_HOOK_LO, reinterpret_cast<intptr_t>(capture), 0);
    }
    ~LogCapture()
    {
        log2_ioctl(NULL, LOG2_IOC_HOOK_HI, 0, 0);
        log2_ioctl(NULL, LOG2_IOC_HOOK_LO, 0, 0);
    }
    bool has(const std::string &s) const
    {
        for (auto &l : g_lines)
            if (l.find(s) != std::string::npos)
                return true;
        return false;
    }
    bool dumped() const { return has("pl_dump_stack"); }
};

value2 mk(int type)
{
    value2 v;
    memset(&v, 0, sizeof(v));
    v.type = type;
    return v;
}

value2 mk_i32(int32_t x)
{
    value2 v = mk(VALUE_TYPE_I32);
    v.value.i32 = x;
    return v;
}

value2 mk_u32(uint32_t x)
{
    value2 v = mk(VALUE_TYPE_U32);
    v.value.u32 = x;
    return v;
}

value2 mk_i64(int64_t x)
{
    value2 v = mk(VALUE_TYPE_I64);
    v.value.i64 = x;
    return v;
}

value2 mk_u64(uint64_t x)
{
    value2 v = mk(VALUE_TYPE_U64);
    v.value.u64 = x;
    return v;
}

value2 mk_d(double x)
{
    value2 v = mk(VALUE_TYPE_DOUBLE);
    v.value.d = x;
    return v;
}

TEST(Value2, Getters)
{
    // Integers widen first and are then reinterpreted: i32 -1 reads as UINT64_MAX, u32 4294967295
    // stays positive as i64, and u64 2^63 turns into INT64_MIN. Doubles drop the fraction toward
    // zero, so -2.9 gives -2.
    struct {
        value2 v;
        uint64_t u;
        int64_t i;
        double d;
    } cases[] = {
        {mk_i32(-1), UINT64_MAX, -1, -1.0},
        {mk_u32(4294967295u), 4294967295u, 4294967295ll, 4294967295.0},
        {mk_i64(-5), static_cast<uint64_t>(-5ll), -5, -5.0},
        {mk_u64(1ull << 63), 1ull << 63, INT64_MIN, 9223372036854775808.0},
        {mk_d(2.9), 2, 2, 2.9},
        {mk_d(-2.9), static_cast<uint64_t>(-2ll), -2, -2.9},
        // out-of-range doubles saturate instead of being undefined
        {mk_d(1e30), UINT64_MAX, INT64_MAX, 1e30},
        {mk_d(-1e30), static_cast<uint64_t>(INT64_MIN), INT64_MIN, -1e30},
    };
    for (auto &c : cases) {
        EXPECT_EQ(value2_get_u64(&c.v), c.u) << c.v.type;
        EXPECT_EQ(value2_get_i64(&c.v), c.i) << c.v.type;
        EXPECT_DOUBLE_EQ(value2_get_double(&c.v), c.d) << c.v.type;
    }
    // NaN is neither above nor below a limit, so saturation cannot place it; both integer getters
    // give 0.
    value2 nan = mk_d(NAN);
    EXPECT_EQ(value2_get_u64(&nan), 0u);
    EXPECT_EQ(value2_get_i64(&nan), 0);
}

TEST(Value2, UnsupportedTypes)
{
    for (int type : {VALUE_TYPE_STRING, VALUE_TYPE_U8, VALUE_TYPE_PTR, 99}) {
        value2 v = mk(type);
        LogCapture cap;
        // The failure values equal what a real i32 of -1 returns, so the log checks below are what
        // tells the two apart.
        EXPECT_EQ(value2_get_u64(&v), UINT64_MAX);
        EXPECT_EQ(value2_get_i64(&v), -1);
        EXPECT_EQ(value2_get_double(&v), -1.0);
        EXPECT_EQ(value2_minus(&v), -1);
        EXPECT_TRUE(cap.has("unsupport type=" + std::to_string(type)));
        EXPECT_TRUE(cap.dumped());
    }
}

TEST(Value2, Minus)
{
    struct {
        value2 v;
        int ret;
        // Read back through value2_get_u64, so a negative i32 shows sign-extended. The return
        // value is -2 when the input was negative and 0 otherwise; INT32_MIN and INT64_MIN have no
        // positive counterpart and stay as they are.
        uint64_t after;  // integer types: the result as 64 bits
    } cases[] = {
        {mk_i32(5), 0, static_cast<uint64_t>(-5ll)},
        {mk_i32(-5), -2, 5},
        {mk_i32(INT32_MIN), -2, static_cast<uint64_t>(static_cast<int64_t>(INT32_MIN))},
        {mk_u32(1), 0, 4294967295u},
        {mk_u32(0), 0, 0},
        {mk_i64(-7), -2, 7},
        {mk_i64(INT64_MIN), -2, 1ull << 63},
        {mk_u64(1), 0, UINT64_MAX},
    };
    for (auto &c : cases) {
        int type = c.v.type;
        EXPECT_EQ(value2_minus(&c.v), c.ret) << type;
        EXPECT_EQ(c.v.type, type);
        EXPECT_EQ(value2_get_u64(&c.v), c.after) << type;
    }
    value2 z = mk_d(0.0);
    EXPECT_EQ(value2_minus(&z), 0);
    // 0.0 == -0.0 is true, so the sign bit is the proof that zero was negated.
    EXPECT_TRUE(std::signbit(z.value.d));
    value2 n = mk_d(-1.5);
    EXPECT_EQ(value2_minus(&n), -2);
    EXPECT_EQ(n.value.d, 1.5);
}

TEST(Value2, IntText)
{
    value2 v = mk(VALUE_TYPE_INT);
    EXPECT_EQ(value2_set_str(&v, " 12 "), 0);
    EXPECT_EQ(v.value.i, 12);
    {
        LogCapture cap;
        // Empty text counts as success and overwrites the earlier 12 with 0; the log line is the
        // one sign that there was nothing to parse.
        EXPECT_EQ(value2_set_str(&v, ""), 0);
        EXPECT_EQ(v.value.i, 0);
        EXPECT_TRUE(cap.has("null str []"));
    }
    char buf[16];
    v.value.i = -345;
    EXPECT_EQ(value2_get_str(&v, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "-345");
    {
        LogCapture cap;
        // "-345" needs 5 bytes with its terminator. The call still returns 0 but leaves an empty
        // string, which the "xx" filling makes visible.
        char small[3] = "xx";
        EXPECT_EQ(value2_get_str(&v, small, sizeof(small)), 0);
        EXPECT_STREQ(small, "");
        EXPECT_TRUE(cap.has("need_size="));
    }

    int target = 0;
    // For this type the number lives behind value.ptr: setting parses into target and getting
    // formats from it, so target must outlive r.
    value2 r = mk(VALUE_TYPE_INT + 1);
    r.value.ptr = &target;
    EXPECT_EQ(value2_set_str(&r, "77"), 0);
    EXPECT_EQ(target, 77);
    EXPECT_EQ(value2_get_str(&r, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "77");

    LogCapture cap;
    value2 s = mk(VALUE_TYPE_STRING);
    EXPECT_EQ(value2_set_str(&s, "1"), -1);
    EXPECT_EQ(value2_get_str(&s, buf, sizeof(buf)), -1);
    // The literal ties the test to VALUE_TYPE_STRING being 28. Unlike the numeric getters, the
    // text functions log without dumping the stack.
    EXPECT_TRUE(cap.has("unsupport type=28"));
    EXPECT_FALSE(cap.dumped());
}

}  // namespace
