#include "libpal/string/str_lines.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(StrLines, AppendsWhileThereIsRoom)
{
    char buf[16];
    str_lines l;
    str_lines_init(&l, buf, sizeof(buf));
    EXPECT_EQ(str_lines_add(&l, "ab\n"), 0);  // offset 0 is a success
    EXPECT_EQ(str_lines_add(&l, "cd\n"), 3);
    EXPECT_STREQ(buf, "ab\ncd\n");
    EXPECT_EQ(l.len, 6u);
}

TEST(StrLines, DropsOldestWholeLines)
{
    struct {
        const char *fill[4];
        const char *add;
        int64_t off;
        const char *want;
    } cases[] = {
        // 15 bytes of text fit a 16-byte buffer; one more drops a line
        {{"aaaa\n", "bbbb\n", "cccc\n", nullptr}, "d\n", 10, "bbbb\ncccc\nd\n"},
        // needs 7 bytes: the first line alone frees only 5, two lines free 10
        {{"aaaa\n", "bbbb\n", "cccc\n", nullptr}, "dddddd\n", 5, "cccc\ndddddd\n"},
        // dropping everything makes room for a line of 15 bytes
        {{"aaaa\n", "bbbb\n", nullptr, nullptr}, "eeeeeeeeeeeeee\n", 0, "eeeeeeeeeeeeee\n"},
    };
    for (auto &c : cases) {
        char buf[16];
        str_lines l;
        str_lines_init(&l, buf, sizeof(buf));
        for (const char *const *f = c.fill; *f != nullptr; f++)
            ASSERT_GE(str_lines_add(&l, *f), 0);
        EXPECT_EQ(str_lines_add(&l, c.add), c.off) << c.add;
        EXPECT_STREQ(buf, c.want) << c.add;
        EXPECT_EQ(l.len, strlen(c.want));
    }
}

TEST(StrLines, TextThatCannotFitIsRefusedDistinctly)
{
    char buf[16];
    str_lines l;
    str_lines_init(&l, buf, sizeof(buf));
    ASSERT_EQ(str_lines_add(&l, "keep\n"), 0);
    EXPECT_EQ(str_lines_add(&l, "0123456789abcdef\n"), -1);
    EXPECT_STREQ(buf, "keep\n");
    // an empty buffer refuses too, rather than reporting offset 0
    str_lines_init(&l, buf, sizeof(buf));
    EXPECT_EQ(str_lines_add(&l, "0123456789abcdef"), -1);
    EXPECT_EQ(l.len, 0u);
}

}  // namespace
