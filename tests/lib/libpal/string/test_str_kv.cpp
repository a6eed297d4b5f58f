/*
 * Checks the helpers that read, change, split, scan and print delimited text such as "a=1&b=2".
 * The tests share a fixture that sends the library's log lines to one string, so a test can assert
 * on a call's result and also on what it logged. SetUp empties that string and installs the hook
 * before each test, and TearDown takes it out again. Output buffers are often just large enough or
 * just too small, because much of what is fixed here is the result when a value does not fit.
 */
#include "libpal/string/str_kv.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"

namespace {

std::string g_log;

// Takes the length from the caller instead of relying on a terminator, and appends, so a search in
// g_log covers every line captured since the last clear.
int capture(int, const char *, const char *line, int len)
{
    g_log.append(line, (size_t)len);
    return 0;
}

class StrKv : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_log.clear();
        // The hook travels as an integer argument, hence the cast. Both hooks get the same
        // function, so a test need not know which of the two a message goes through.
        log2_ioctl(NULL, LOG2_IOC_HOOK_HI, reinterpret_cast<intptr_t>(capture), 0);
        log2_ioctl(NULL, LOG2_IOC_HOOK_LO, reinterpret_cast<intptr_t>(capture), 0);
    }
    void TearDown() override
    {
        log2_ioctl(NULL, LOG2_IOC_HOOK_HI, 0, 0);
        log2_ioctl(NULL, LOG2_IOC_HOOK_LO, 0, 0);
    }
};

TEST_F(StrKv, Lookups)
{
    // A value starts after the first "=", so "k=a=b" gives "a=b". An empty token, as in
    // "a=1&&b=2&", is passed over, but a token without "=" ends the search: "x&b=2" fails although
    // b follows.
    struct {
        const char *text, *seps, *key;
        int rc;
        const char *want;
    } cases[] = {
        {"a=1&b=2", "&", "b", 0, "2"},
        {"x&b=2", "&", "b", -1, ""},
        {"b = 2", "&", "b", 0, "2"},
        {"k=a=b", "&", "k", 0, "a=b"},
        {"a=1&&b=2&", "&", "b", 0, "2"},
        {"a=1\r\nb=two words\r\n", "\r\n", "b", 0, "two words"},
        {"a=1&b=2", "&", "c", -1, ""},
        {"", "&", "a", -1, ""},
    };
    for (const auto &c : cases) {
        char out[64] = "";
        EXPECT_EQ(str_kv_get(c.text, c.seps, c.key, out, sizeof(out)), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_STREQ(out, c.want) << c.text;
        }
    }
    char out[64];
    EXPECT_EQ(str_kv_get_val("name: vzsd\nver: 1.2", "\n", ':', "ver", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "1.2");
    EXPECT_EQ(str_kv_get_line("user=bob\npasswd=x\n", "passwd", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "x");
    // The lookup runs backwards here, from the value "2" to its key "b". Unlike str_kv_get, it
    // passes over a line without a separator and goes on.
    EXPECT_EQ(str_kv_get_key("a=1\nnoval\nb=2", "\n", '=', "2", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "b");
    EXPECT_EQ(str_kv_get_key("a=1", "\n", '=', "9", out, sizeof(out)), -1);
    EXPECT_EQ(str_kv_get_query("a=1&b=x%20y%26", "b", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "x y&");
    // the buffer has to hold the decoded value, not its encoded text
    char small[4];
    EXPECT_EQ(str_kv_get_query("a=%41%42%43", "a", small, sizeof(small)), 0);
    EXPECT_STREQ(small, "ABC");
    // Four decoded characters need five bytes with the terminator. The call fails and empties the
    // buffer instead of leaving the "ABC" that would fit.
    EXPECT_EQ(str_kv_get_query("a=%41%42%43%44", "a", small, sizeof(small)), -1);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(str_kv_get_bracket("name=x\nver=[1.2.3]\n", "ver", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "1.2.3");
    EXPECT_EQ(str_kv_get_bracket("ver=1.2.3", "ver", out, sizeof(out)), -1);
    // "1.2.3" needs six bytes with its terminator, so a size of 5 is one short.
    EXPECT_EQ(str_kv_get_bracket("ver=[1.2.3]", "ver", out, 5), -1);
    EXPECT_EQ(str_kv_get_unquote("a='q v'\nb=\"w\"\nc=[z]\nd='x", "a", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "q v");
    EXPECT_EQ(str_kv_get_unquote("a='q v'\nb=\"w\"\nc=[z]\nd='x", "b", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "w");
    EXPECT_EQ(str_kv_get_unquote("a='q v'\nb=\"w\"\nc=[z]\nd='x", "c", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "z");
    // The opening quote has no partner, so nothing is stripped and the value comes back with the
    // quote still on it.
    EXPECT_EQ(str_kv_get_unquote("a='q v'\nb=\"w\"\nc=[z]\nd='x", "d", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "'x");
}

TEST_F(StrKv, ValueThatDoesNotFitIsAFailureAndStaysOutOfTheLog)
{
    // Starting from "junk" proves that the failing call itself empties the buffer. The value has
    // 15 characters and the buffer room for 7.
    char out[8] = "junk";
    EXPECT_EQ(str_kv_get("user=bob&passwd=S3CRET-PASSWORD", "&", "passwd", out, sizeof(out)), -1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(g_log.find("S3CRET"), std::string::npos) << g_log;
    // a token too big for the walk ends it
    std::string big = std::string(9000, 'x') + "=1&a=2";
    EXPECT_EQ(str_kv_get(big.c_str(), "&", "a", out, sizeof(out)), -1);
}

TEST_F(StrKv, HasWord)
{
    // Success is 0 here, not a true value. Items are trimmed before comparing, an empty word is
    // not found even if the list has an empty item, and a mere prefix does not match.
    EXPECT_EQ(str_list_has_word("a, b ,c", ",", "b"), 0);
    EXPECT_EQ(str_list_has_word("a,,c", ",", ""), -1);
    EXPECT_EQ(str_list_has_word("ab,c", ",", "a"), -1);
}

TEST_F(StrKv, Set)
{
    // Changing the text also tidies it: "a=1&&b=2" loses its empty token and "a=1\r\nb=2\r\n" its
    // trailing separator.
    struct {
        const char *start, *sep;
        int mode;
        const char *key, *val, *want;
    } cases[] = {
        {"user=bob\npasswd=old", "\n", STR_SET_EXIST, "passwd", "new", "user=bob\npasswd=new"},
        {"user=bob\npasswd=old", "\n", STR_SET_EXIST, "home", "/h", "user=bob\npasswd=old"},
        {"user=bob\npasswd=old", "\n", STR_SET_ALWAYS, "home", "/h", "user=bob\npasswd=old\nhome=/h"},
        {"user=bob\npasswd=old", "\n", STR_SET_NOT_EXIST, "user", "x", "user=bob\npasswd=old"},
        {"user=bob\npasswd=old", "\n", STR_DEL_EXIST, "user", "", "passwd=old"},
        {"a=1&&b=2", "&", STR_SET_ALWAYS, "b", "3", "a=1&b=3"},
        {"", "&", STR_SET_ALWAYS, "a", "1", "a=1"},
        {"a=1\r\nb=2\r\n", "\r\n", STR_SET_ALWAYS, "b", "9", "a=1\r\nb=9"},
    };
    for (const auto &c : cases) {
        char buf[256];
        strcpy(buf, c.start);
        // The result is 0 even where the mode leaves the text alone, such as STR_SET_EXIST with an
        // absent key, so it does not tell whether anything changed.
        EXPECT_EQ(str_kv_set(buf, sizeof(buf), c.sep, c.mode, c.key, c.val), 0);
        EXPECT_STREQ(buf, c.want) << c.start;
    }
    char small[16] = "a=1&b=2";
    // The new text would be 7 + 13 = 20 characters in a 16-byte buffer. The old text must survive
    // the failure intact.
    EXPECT_EQ(str_kv_set(small, sizeof(small), "&", STR_SET_ALWAYS, "c", "0123456789"), -1);
    EXPECT_STREQ(small, "a=1&b=2");

    char q[32] = "";
    EXPECT_STREQ(str_kv_add_query(q, sizeof(q), "a", "x y"), "a=x%20y");
    EXPECT_STREQ(str_kv_add_query(q, sizeof(q), "b", "&"), "a=x%20y&b=%26");
    // The text already holds 13 characters and "&c=0123456789abcdef" adds 19. That makes 32, which
    // leaves no byte for the terminator in a 32-byte buffer.
    EXPECT_EQ(str_kv_add_query(q, sizeof(q), "c", "0123456789abcdef"), nullptr);
    EXPECT_STREQ(q, "a=x%20y&b=%26");

    EXPECT_STREQ(str_set_mode_name(STR_SET_ALWAYS), "set_always");
    EXPECT_STREQ(str_set_mode_name(STR_SET_NOT_EXIST), "set_not_exist");
    EXPECT_STREQ(str_set_mode_name(STR_SET_EXIST), "set_exist");
    EXPECT_STREQ(str_set_mode_name(STR_DEL_EXIST), "del_exist");
    EXPECT_STREQ(str_set_mode_name(7), "unkown(7)");
}

TEST_F(StrKv, Fields)
{
    // The two field readers count differently: str_get_field_buf keeps empty fields, so "b" is
    // field 2 of "a,,b", while str_get_field_n skips them and finds it at 1.
    char buf[16];
    EXPECT_STREQ(str_get_field_buf("a,,b", ",", 1, buf, sizeof(buf)), "");
    EXPECT_STREQ(str_get_field_buf("a,,b", ",", 2, buf, sizeof(buf)), "b");
    EXPECT_EQ(str_get_field_buf("a,,b", ",", 3, buf, sizeof(buf)), nullptr);
    EXPECT_EQ(str_get_field_buf("abcdef", ",", 0, buf, 4), nullptr);
    char t[] = "a,,b";
    EXPECT_STREQ(str_get_field_n(t, ",", 1), "b");
    char t2[] = "  MemTotal:   123 kB";
    EXPECT_STREQ(str_get_field_n(t2, " :", 1), "123");
    char t3[] = "a b";
    EXPECT_EQ(str_get_field_n(t3, " ", 2), nullptr);
    char *d = str_get_field_n_dup("x y z", " ", 2);
    EXPECT_STREQ(d, "z");
    os_free(d);

    char k[8], v[8];
    // Here the value stops at the second "=", giving "a", where str_kv_get returns "a=b" for the
    // same text.
    EXPECT_EQ(str_get_key_and_val("k=a=b", "=", k, sizeof(k), v, sizeof(v)), 0);
    EXPECT_STREQ(k, "k");
    EXPECT_STREQ(v, "a");
    EXPECT_EQ(str_get_key_and_val("novalue", "=", k, sizeof(k), v, sizeof(v)), -1);
    EXPECT_EQ(str_get_key_and_val("k=toolongvalue", "=", k, sizeof(k), v, sizeof(v)), -1);

    const char *mounts = "/dev/sda1 / ext4 rw 0 0\r\n/dev/sdb1 /data xfs ro 0 0\nnone\n";
    // The numbers are the field to compare and the field to return, both from 0. The first line
    // has "/" in field 1, so the second line matches and yields its field 2, "xfs".
    char *f = str_lines_find_field(mounts, " ", "/data", 1, 2);
    EXPECT_STREQ(f, "xfs");
    os_free(f);
    EXPECT_EQ(str_lines_find_field(mounts, " ", "none", 1, 0), nullptr);
    f = str_lines_find_field(mounts, " ", "/dev/sda1", 0, 5);
    EXPECT_STREQ(f, "0");
    os_free(f);
    const char *cpu = "processor\t: 0\nmodel name\t: Some CPU @ 2GHz\n";
    f = str_lines_find_substr_field(cpu, "model name", ":", 1);
    EXPECT_STREQ(f, "Some CPU @ 2GHz");
    os_free(f);
    EXPECT_EQ(str_lines_find_substr_field(cpu, "absent", ":", 0), nullptr);
}

TEST_F(StrKv, Substrings)
{
    char buf[8];
    // Whole items are kept while they fit: "aa,bb" takes 5 of the 7 usable characters and
    // "aa,bb,cc" would take 8. Text without a separator is simply cut.
    EXPECT_STREQ(str_get_sep_max_substr_buf("aa,bb,cc,dd", ',', buf, sizeof(buf)), "aa,bb");
    EXPECT_STREQ(str_get_sep_max_substr_buf("abcdefghij", ',', buf, sizeof(buf)), "abcdefg");
    EXPECT_STREQ(str_get_sep_max_substr_buf("a,b", ',', buf, sizeof(buf)), "a,b");
    EXPECT_STREQ(str_substr_buf("hello world", 6, 100, buf, sizeof(buf)), "world");
    EXPECT_STREQ(str_substr_buf("hello world", 0, 100, buf, sizeof(buf)), "hello w");
    EXPECT_STREQ(str_substr_buf("hello", 5, 1, buf, sizeof(buf)), "");
    char *s = str_substr("hello", 1, 3);
    EXPECT_STREQ(s, "ell");
    os_free(s);
    EXPECT_EQ(str_substr("hello", 9, 1), nullptr);
    // A death test runs the statement in a child process and matches its error output, so the
    // wording of the library's assertion is part of what is tested.
    EXPECT_DEATH(str_substr_buf("x", 0, 0, buf, sizeof(buf)), "length > 0");
    EXPECT_DEATH(str_get_sep_max_substr_buf("x", ',', buf, 1), "blen>=2");
}

TEST_F(StrKv, Bool)
{
    for (const char *t : {"true", "T", "Yes", "y", "on", "UP", "running", "Enabled", "available"})
        EXPECT_EQ(str_to_bool(t), 1) << t;
    for (const char *f : {"false", "f", "No", "n", "off", "down", "unused", "disabled", "unavailable"})
        EXPECT_EQ(str_to_bool(f), 0) << f;
    // Unknown words give -1, which C treats as true, so callers must compare with 1 instead of
    // testing for nonzero.
    for (const char *o : {"maybe", "", "1", "enabledenabledenabled"})
        EXPECT_EQ(str_to_bool(o), -1) << o;
}

TEST_F(StrKv, ScanTypedFields)
{
    uint64_t a = 0;
    uint32_t b = 0;
    char *c = NULL;
    EXPECT_EQ(str_scanf_sep_val("12|ff|abc", "|", 0, "u64|x32|str", &a, &b, &c), 3);
    EXPECT_EQ(a, 12u);
    EXPECT_EQ(b, 255u);
    EXPECT_STREQ(c, "abc");
    os_free(c);

    // With the flag set to 1, each pointer is followed by its size. A size of 4 for a u64 is
    // rejected and the failed check is logged. The size_t cast matters because variadic arguments
    // are not converted.
    EXPECT_EQ(str_scanf_sep_val("12|ff", "|", 1, "u64|x32", &a, (size_t)4, &b, sizeof(b)), -1);
    EXPECT_NE(g_log.find("vlen==sizeof(uint64_t)"), std::string::npos) << g_log;

    int i = 0;
    uint64_t x = 0;
    EXPECT_EQ(str_scanf_sep_val("-5,DEADbeef00", ",", 1, "int|x64", &i, sizeof(i), &x, sizeof(x)), 2);
    EXPECT_EQ(i, -5);
    EXPECT_EQ(x, 0xdeadbeef00ull);

    // fewer types than fields: only the typed ones
    uint32_t u = 0;
    EXPECT_EQ(str_scanf_sep_val("7 8 9", " ", 0, "u32", &u), 1);
    EXPECT_EQ(u, 7u);

    char line[] = "name\tline\\n2";
    char *n1 = NULL, *n2 = NULL;
    // The in-place form hands out pointers into line itself, so n1 is not freed. The "estr" type
    // also turns the backslash and "n" into a real newline.
    EXPECT_EQ(str_scanf_sep_val_inplace(line, "\t", 0, "str|estr", &n1, &n2), 2);
    EXPECT_EQ(n1, line);
    EXPECT_STREQ(n1, "name");
    EXPECT_STREQ(n2, "line\n2");

    errno = 0;
    EXPECT_EQ(str_scanf_sep_val("1", "|", 0, "u32", (void *)NULL), -1);
    EXPECT_EQ(errno, EINVAL);
    g_log.clear();
    EXPECT_EQ(str_scanf_sep_val("1", "|", 0, "float", &u), -1);
    EXPECT_NE(g_log.find("invalid param [float]"), std::string::npos);
}

TEST_F(StrKv, PrintTypedFields)
{
    char buf[64];
    // The result counts fields written, not characters.
    EXPECT_EQ(str_sprintf_sep_val(buf, sizeof(buf), ",", "u32|str", 7u, "abc"), 2);
    EXPECT_STREQ(buf, "7,abc");
    EXPECT_EQ(str_sprintf_sep_val(buf, sizeof(buf), "\t", "u64|x64|x32|int", (uint64_t)1 << 40,
                                  (uint64_t)255, 16u, -3),
              4);
    EXPECT_STREQ(buf, "1099511627776\tff\t10\t-3");
    EXPECT_EQ(str_sprintf_sep_val(buf, 4, ",", "str", "toolong"), -1);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(str_sprintf_sep_val(buf, sizeof(buf), ",", "bad", 1), -1);

    // written fields read back
    uint64_t a = 0;
    uint32_t b = 0;
    char *s = NULL;
    str_sprintf_sep_val(buf, sizeof(buf), "|", "u64|x32|str", (uint64_t)99, 0xabcu, "zz");
    EXPECT_EQ(str_scanf_sep_val(buf, "|", 0, "u64|x32|str", &a, &b, &s), 3);
    EXPECT_EQ(a, 99u);
    EXPECT_EQ(b, 0xabcu);
    EXPECT_STREQ(s, "zz");
    os_free(s);
}

}  // namespace
