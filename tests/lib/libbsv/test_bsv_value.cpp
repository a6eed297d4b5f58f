/*
 * Checks how a text schema such as a-u8,b-u32 becomes a field layout, and how fields are then read
 * out of raw record bytes. A test opens a layout, passes it a record with its length and compares
 * offsets, decoded numbers and strings. Fixed fields have offsets known from the schema alone,
 * while a text behind another text is found by walking the record over the NULs before it. That
 * walk is why the reads take the record length. Messages the library prints are caught by
 * redirecting fd 2.
 */
#include "libbsv/bsv_value.h"

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "libbsv/bsv_type.h"

namespace {

// Sends fd 2 into a temporary file for the life of the object.
struct StderrCapture {
    FILE *tmp = tmpfile();
    // A second descriptor for the real stderr, taken before the constructor body redirects fd 2;
    // the destructor needs it to undo that.
    int saved = dup(2);
    StderrCapture()
    {
        // Text still buffered belongs to the real stderr and has to leave before fd 2 changes its
        // target.
        fflush(stderr);
        dup2(fileno(tmp), 2);
    }
    ~StderrCapture()
    {
        // Buffered text must reach the temporary file before fd 2 points back to the real stderr.
        fflush(stderr);
        dup2(saved, 2);
        close(saved);
        fclose(tmp);
    }
    std::string text()
    {
        fflush(stderr);
        // fd 2 and tmp share one file position after dup2. Seeking to the end gives the size and
        // leaves the position where the next message goes; pread below does not move it, so text()
        // can be called repeatedly.
        std::string s((size_t)lseek(fileno(tmp), 0, SEEK_END), '\0');
        if (!s.empty()) {
            EXPECT_EQ(pread(fileno(tmp), s.data(), s.size(), 0), (ssize_t)s.size());
        }
        return s;
    }
};

// Owns the layout and releases it at scope end. v stays null when the schema is refused, hence the
// test in the destructor.
struct Layout {
    bsv_value *v;
    Layout(const char *schema, int endian) : v(bsv_value_init(schema, endian)) {}
    ~Layout()
    {
        if (v)
            bsv_value_exit(v);
    }
};

} // namespace

TEST(BsvValue, LayoutOffsetsAndNames)
{
    Layout l("a-u8,b-u32,c|d-str", 0);
    ASSERT_NE(l.v, nullptr);
    EXPECT_EQ(bsv_value_get_count(l.v), 4);
    EXPECT_EQ(l.v->val[0].offset, 0);
    EXPECT_EQ(l.v->val[1].offset, 1); // packed, no alignment
    EXPECT_EQ(l.v->val[2].offset, 5);
    // c starts at 1 + 4 = 5, the last offset the schema alone can fix; where d starts depends on
    // the length of c in each record.
    EXPECT_EQ(l.v->first_str, 2);
    EXPECT_STREQ(bsv_value_get_name(l.v, 3), "d");
    // Byte 0 is a, bytes 1 to 4 are b in little-endian order, c takes 5 to 7 with its NUL, d takes
    // 8 to 10.
    const uint8_t rec[] = {7, 1, 0, 0, 0, 'h', 'i', 0, 'y', 'o', 0};
    EXPECT_EQ(bsv_value_get_u8(l.v, rec, sizeof(rec), 0), 7);
    EXPECT_EQ(bsv_value_get_u32(l.v, rec, sizeof(rec), 1), 1u);
    EXPECT_STREQ(bsv_value_get_str(l.v, rec, sizeof(rec), 2), "hi");
    EXPECT_STREQ(bsv_value_get_str(l.v, rec, sizeof(rec), 3), "yo"); // behind the NUL of c
    value2 v;
    ASSERT_EQ(bsv_value_get_by_name(l.v, rec, sizeof(rec), "d", &v), 0);
    EXPECT_EQ(v.type, VALUE_TYPE_STRING);
    EXPECT_STREQ(v.value.str, "yo");
    EXPECT_EQ(bsv_value_get_by_name(l.v, rec, sizeof(rec), "zz", &v), -1);
    // The end lies just behind the NUL of d at index 10, so it is 11, the whole record.
    EXPECT_EQ(bsv_value_end(l.v, rec, sizeof(rec)), (int64_t)sizeof(rec));
}

TEST(BsvValue, ByteOrderOfTheSchema)
{
    const uint8_t rec[] = {0, 0, 0, 1, 0, 2};
    // The same bytes read both ways: 00 00 00 01 is 1 or 0x01000000 = 16777216, and 00 02 is 2 or
    // 0x0200 = 512.
    Layout be("x-u32,y-u16", 1), le("x-u32,y-u16", 0);
    EXPECT_EQ(bsv_value_get_u32(be.v, rec, sizeof(rec), 0), 1u);
    EXPECT_EQ(bsv_value_get_u32(le.v, rec, sizeof(rec), 0), 16777216u);
    EXPECT_EQ(bsv_value_get_u16(be.v, rec, sizeof(rec), 1), 2);
    EXPECT_EQ(bsv_value_get_u16(le.v, rec, sizeof(rec), 1), 512);
}

TEST(BsvValue, BadSchemasAreRefused)
{
    struct Case {
        const char *schema;
        const char *log;
    } cases[] = {
        {"a-u8,bu32", "buf=[bu32] info=[a-u8,bu32] error"},
        {"a-u24", "type=[u24] error"},
        {"s-str,a-u8", "error"}, // a fixed field behind a text has no offset
        {"", ""},
    };
    for (const Case &c : cases) {
        // Made anew for each case, so a message from an earlier schema cannot satisfy a later
        // search.
        StderrCapture cap;
        EXPECT_EQ(bsv_value_init(c.schema, 0), nullptr) << c.schema;
        EXPECT_NE(cap.text().find(c.log), std::string::npos) << cap.text();
    }
    std::string longname = std::string(300, 'n') + "-u8";
    EXPECT_EQ(bsv_value_init(longname.c_str(), 0), nullptr);
}

// Records cut short or without their NULs: every read stays inside.
TEST(BsvValue, FieldsBoundedByTheRecordLength)
{
    // b fills bytes 1 to 4 and needs a length of 5. c has its NUL at index 7 and needs 8, d has
    // its NUL at index 10 and needs 11; the table below steps around these limits.
    Layout l("a-u8,b-u32,c|d-str", 1);
    const uint8_t full[] = {7, 0, 0, 0, 9, 'h', 'i', 0, 'y', 'o', 0};
    struct Case {
        size_t len;
        bool b, c, d;
    } cases[] = {
        {0, false, false, false}, {1, false, false, false}, {4, false, false, false},
        {5, true, false, false},  {7, true, false, false},   {8, true, true, false},
        {10, true, true, false},  {11, true, true, true},
    };
    for (const Case &k : cases) {
        // an exact-size copy: a read past it shows under the sanitizer
        std::vector<uint8_t> rec(full, full + k.len);
        // data() of an empty vector may be null, so length 0 is tested with a valid pointer
        // instead.
        const uint8_t *p = rec.empty() ? full : rec.data();
        EXPECT_EQ(bsv_value_get_u32(l.v, p, k.len, 1), k.b ? 9u : 0u) << k.len;
        EXPECT_EQ(bsv_value_get_str(l.v, p, k.len, 2) != nullptr, k.c) << k.len;
        EXPECT_EQ(bsv_value_get_str(l.v, p, k.len, 3) != nullptr, k.d) << k.len;
        value2 v;
        EXPECT_EQ(bsv_value_get_by_name(l.v, p, k.len, "d", &v), k.d ? 0 : -1) << k.len;
        // The check passes only for a record that holds the last field whole, so it agrees with
        // the read of d.
        EXPECT_EQ(bsv_value_check(l.v, p, k.len), k.d ? 0 : -1) << k.len;
    }
    // a text running to the end without its NUL
    const uint8_t open[] = {7, 0, 0, 0, 9, 'h', 'i', 'y', 'o'};
    std::vector<uint8_t> o(open, open + sizeof(open));
    EXPECT_EQ(bsv_value_get_str(l.v, o.data(), o.size(), 2), nullptr);
    // Without the NUL of c the start of d cannot be found, so the result has type 0, meaning no
    // value.
    EXPECT_EQ(bsv_value_get(l.v, o.data(), o.size(), 3).type, 0);
}

// A wrong field kind or index does not end the process: the getter logs the failed expression and
// returns 0, null or type 0.
TEST(BsvValue, WrongKindAndIndexAreSoftAsserts)
{
    Layout l("a-u8,s-str", 0);
    const uint8_t rec[] = {1, 'x', 0};
    StderrCapture cap;
    EXPECT_EQ(bsv_value_get_u8(l.v, rec, sizeof(rec), 1), 0);
    EXPECT_EQ(bsv_value_get_str(l.v, rec, sizeof(rec), 0), nullptr);
    // The layout has two fields, so index 2 is the first one out of range.
    EXPECT_EQ(bsv_value_get_u8(l.v, rec, sizeof(rec), 2), 0);
    EXPECT_EQ(bsv_value_get(l.v, rec, sizeof(rec), 5).type, 0);
    std::string e = cap.text();
    EXPECT_NE(e.find("expr[ctx->val[idx].type!=VALUE_TYPE_STRING]: chk_assert failed"), std::string::npos) << e;
    EXPECT_NE(e.find("expr[ctx->val[idx].type==VALUE_TYPE_STRING]: chk_assert failed"), std::string::npos);
    // This search and the next differ only in the spaces around the less-than sign; they depend on
    // the exact spelling of the library's expressions.
    EXPECT_NE(e.find("expr[idx < ctx->count_idx]: chk_assert failed"), std::string::npos);
    EXPECT_NE(e.find("expr[idx<ctx->count_idx]: chk_assert failed"), std::string::npos);
}

TEST(BsvType, PredefinedSchemasAndIds)
{
    struct Case {
        int type;
        int count;
        int endian;
        int first_str;
    } cases[] = {{1, 11, 0, 5}, {2, 11, 1, 5}, {3, 13, 0, 7}, {5, 10, 0, 8}, {6, 10, 1, 8}};
    // Types 1 and 2, like 5 and 6, have the same count and first text index and differ in byte
    // order. The caller owns each opened layout and has to release it.
    for (const Case &c : cases) {
        bsv_value *v = bsv_type_open_value(c.type);
        ASSERT_NE(v, nullptr) << c.type;
        EXPECT_EQ(bsv_value_get_count(v), c.count);
        EXPECT_EQ(v->endian, c.endian);
        EXPECT_EQ(v->first_str, c.first_str);
        bsv_value_exit(v);
    }
    bsv_value *log = bsv_type_open_value(2);
    // The first text starts where the packed fixed fields end, so this one offset covers their
    // total width: five fields in 21 bytes here, seven in 24 and eight in 34 below.
    EXPECT_EQ(log->val[5].offset, 21);
    bsv_value_exit(log);
    bsv_value *ex = bsv_type_open_value(3);
    EXPECT_EQ(ex->val[7].offset, 24);
    bsv_value_exit(ex);
    bsv_value *ses = bsv_type_open_value(6);
    EXPECT_EQ(ses->val[8].offset, 34);
    bsv_value_exit(ses);
    {
        StderrCapture cap;
        EXPECT_EQ(bsv_type_open_value(4), nullptr);
        EXPECT_NE(cap.text().find("type=4 error: not found"), std::string::npos);
    }
    EXPECT_EQ(bsv_type_get_os_endian(1), 0);
    EXPECT_EQ(bsv_type_get_os_endian(2), 1);
    EXPECT_EQ(bsv_type_get_os_endian(3), 0);
    EXPECT_EQ(bsv_app_name_2_id("vzdd"), 11);
    EXPECT_EQ(bsv_app_name_2_id(""), 0);
    EXPECT_EQ(bsv_app_name_2_id("nope"), 0);
    EXPECT_STREQ(bsv_app_id_2_name("11"), "vzdd");
    EXPECT_STREQ(bsv_os_id_2_name("2"), "linux");
    EXPECT_STREQ(bsv_arch_id_2_name("20"), "mips");
    // An id without a name still gives printable text that carries the id.
    EXPECT_STREQ(bsv_arch_id_2_name("3"), "unkown(3)");
}
