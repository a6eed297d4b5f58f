/*
 * Checks a growable array of string pointers, together with text predicates and sort helpers. An
 * array is created with flags that decide whether an item is a copied text, a bare pointer or a
 * record, and the same flags decide how neighbours are compared when duplicates are removed.
 * Whatever is pushed or cut off, the slot after the last item must stay null. The sort tests pin
 * down the exact ordering used for characters, strings, records and addresses.
 */
#include "libpal/string/str_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

static std::vector<std::string> items(const str_argv *a)
{
    std::vector<std::string> v;
    for (size_t i = 0; i < a->count; i++)
        v.push_back(a->items[i]);
    return v;
}

TEST(StrArgv, PushGrowsAndStaysTerminated)
{
    str_argv *a = str_argv_new(2, STR_ARGV_F_OWN);
    ASSERT_NE(a, nullptr);
    char word[] = "one";
    ASSERT_EQ(str_argv_push(a, word), 0);
    word[0] = 'X';  // owned items are copies
    ASSERT_EQ(str_argv_push(a, "two"), 0);
    ASSERT_EQ(str_argv_push(a, "three"), 0);
    // The array began with room for 2, and the third push raised that to 8.
    EXPECT_EQ(a->capacity, 8u);
    EXPECT_EQ(a->items[3], nullptr);
    EXPECT_EQ(items(a), (std::vector<std::string>{"one", "two", "three"}));
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(str_argv_push(a, "x"), 0);
    EXPECT_EQ(a->count, 103u);
    EXPECT_EQ(a->items[a->count], nullptr);
    str_argv_truncate(a, 1);
    EXPECT_EQ(a->count, 1u);
    EXPECT_EQ(a->items[1], nullptr);
    str_argv_free(a);

    a = str_argv_new(1, 0);
    EXPECT_EQ(a->flags, (uint32_t)STR_ARGV_F_PTR);
    str_argv_free(a);
}

TEST(StrArgv, SplitAndUnique)
{
    str_argv *a = str_argv_split("a,,b", ",");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(items(a), (std::vector<std::string>{"a", "", "b"}));
    str_argv_free(a);

    // Each character of ",;" separates by itself. Only neighbouring duplicates are dropped, so a,
    // a, b, a becomes a, b, a; removing every repeat would need sorted items.
    a = str_argv_split("a,a;b,a", ",;");
    str_argv_unique(a);
    EXPECT_EQ(items(a), (std::vector<std::string>{"a", "b", "a"}));
    str_argv_free(a);

    a = str_argv_split("solo", ",");
    str_argv_unique(a);
    EXPECT_EQ(items(a), (std::vector<std::string>{"solo"}));
    str_argv_free(a);

    // by address: equal texts at different addresses are kept
    static char x1[] = "x", x2[] = "x";
    a = str_argv_new(4, STR_ARGV_F_PTR);
    str_argv_push(a, x1);
    str_argv_push(a, x1);
    str_argv_push(a, x2);
    str_argv_unique(a);
    EXPECT_EQ(a->count, 2u);
    str_argv_free(a);

    // records compare by the text of their first field
    struct rec {
        const char *name;
        int v;
    } r1{"m", 1}, r2{"m", 2}, r3{"n", 3};
    // Records go in through a cast to const char *, and the flag makes the comparison read the
    // name pointer at their start. Of r1 and r2, both named "m", the earlier one stays.
    a = str_argv_new(4, STR_ARGV_F_REC);
    str_argv_push(a, (const char *)&r1);
    str_argv_push(a, (const char *)&r2);
    str_argv_push(a, (const char *)&r3);
    str_argv_unique(a);
    ASSERT_EQ(a->count, 2u);
    EXPECT_EQ((void *)a->items[0], (void *)&r1);
    EXPECT_EQ((void *)a->items[1], (void *)&r3);
    str_argv_free(a);
}

TEST(StrCheck, Predicates)
{
    EXPECT_EQ(str_is_digits("0123"), 1);
    // Empty text passes as digits, so a caller that needs a number must check for emptiness
    // itself. A NULL name likewise counts as valid below.
    EXPECT_EQ(str_is_digits(""), 1);
    EXPECT_EQ(str_is_digits("12a"), 0);
    EXPECT_EQ(str_is_ipv6_addr("fe80::1"), 1);
    EXPECT_EQ(str_is_ipv6_addr("host:8080"), 0);
    EXPECT_EQ(str_is_ipv6_addr("host"), 0);
    EXPECT_EQ(str_name_is_valid(NULL), 1);
    EXPECT_EQ(str_name_is_valid("disk_01.img"), 1);
    for (const char *bad : {"a;b", "a/b", "a\\b", "a\"b", "a'b", "a?b", "a:b", "a@b", "a#b", "a b"})
        EXPECT_EQ(str_name_is_valid(bad), 0) << bad;
    EXPECT_EQ(str_key_is_valid("flags"), 1);
    EXPECT_EQ(str_key_is_valid("a&b"), 0);
    EXPECT_EQ(str_key_is_valid("a=b"), 0);
    EXPECT_EQ(str_key_is_valid("a@b"), 0);
    EXPECT_EQ(str_val_is_valid("a=b;c"), 1);
    EXPECT_EQ(str_val_is_valid("a&b"), 0);
}

TEST(StrCheck, CheckValue)
{
    struct {
        const char *text;
        uint32_t flags;
        int ok;
        const char *msg;
    } cases[] = {
        {"", STR_CHECK_NOT_EMPTY, 0, "Can't be empty"},
        {"", STR_CHECK_NAME, 1, ""},
        {"a=b", STR_CHECK_KEY, 0, "Can't Contain [&=]"},
        {"a b", STR_CHECK_NAME, 0, "Can't Contain [;/\\\"'?:@# ]"},
        {"a=b", STR_CHECK_VAL, 1, ""},
        {"a&b", STR_CHECK_VAL, 0, "Can't Contain [&]"},
        {"[x]", STR_CHECK_BRACKET, 0, "Can't Contain [[]]"},
        // the first failing check is reported
        {"a b&", STR_CHECK_NAME | STR_CHECK_VAL, 0, "Can't Contain [;/\\\"'?:@# ]"},
        {"ok", 0x1f, 1, ""},
    };
    for (const auto &c : cases) {
        // The "junk" shows that a passing check also writes the message, setting it to empty.
        char msg[4096] = "junk";
        EXPECT_EQ(str_check_value(c.text, c.flags, msg, sizeof(msg)), c.ok) << c.text;
        EXPECT_STREQ(msg, c.msg) << c.text;
    }
}

TEST(StrSort, Shortcuts)
{
    char bytes[] = {0x01, (char)0xFF, 0x7F};
    // Characters compare as signed values: 0xFF counts as -1 and comes before 0x01.
    str_sort_chars(bytes, 3);
    EXPECT_EQ((unsigned char)bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0x01);
    EXPECT_EQ(bytes[2], 0x7F);

    char s1[] = "pear", s2[] = "apple", s3[] = "Zoo";
    char *strs[] = {s1, s2, s3};
    str_sort_strs(strs, 3);
    // The order is by character code, which puts the capital "Z" ahead of the small letters.
    EXPECT_STREQ(strs[0], "Zoo");
    EXPECT_STREQ(strs[1], "apple");
    EXPECT_STREQ(strs[2], "pear");

    struct rec {
        const char *name;
    } a{"b"}, b{"a"}, c{"c"};
    void *recs[] = {&a, &b, &c};
    // Only the pointers in recs move; the records stay where they are and are compared by the text
    // their first field points to.
    str_sort_recs(recs, 3);
    EXPECT_EQ(recs[0], &b);
    EXPECT_EQ(recs[1], &a);
    EXPECT_EQ(recs[2], &c);

    int arr[3];
    void *ptrs[] = {&arr[2], &arr[0], &arr[1]};
    ptr_sort(ptrs, 3);
    EXPECT_EQ(ptrs[0], &arr[0]);
    EXPECT_EQ(ptrs[2], &arr[2]);
}
