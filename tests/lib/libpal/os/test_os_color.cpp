#include "libpal/os/os_color.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

namespace {

// Everything written to a temporary stream, read back whole.
std::string contents(FILE *f) {
    fflush(f);
    rewind(f);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        s.append(buf, n);
    return s;
}

}  // namespace

TEST(OsColor, EscapeBytesPerColour) {
    struct Case {
        int color;
        const char *esc;
    } cases[] = {
        {2, "\x1b[07;37m"},    {3, "\x1b[32m"},     {5, "\x1b[36m"},  {7, "\x1b[01;33m"},
        {8, "\x1b[01;31m"},    {9, "\x1b[01;07;31m"}, {1, "\x1b[37m"}, {4, "\x1b[37m"},
        {6, "\x1b[37m"},       {10, "\x1b[37m"},    {-1, "\x1b[37m"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.color);
        EXPECT_STREQ(os_color_code(c.color), c.esc);
        FILE *f = tmpfile();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(os_color_fputs(f, c.color, "text"), 0);
        EXPECT_EQ(contents(f), std::string(c.esc) + "text\x1b[0m");
        fclose(f);
    }
}

TEST(OsColor, ColourZeroWritesNoEscapes) {
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_color_fputs(f, 0, "plain\n"), 0);
    EXPECT_EQ(os_color_fprintf(f, 0, "%d-%s\n", 7, "x"), 0);
    EXPECT_EQ(contents(f), "plain\n7-x\n");
    fclose(f);
}

TEST(OsColor, PrintfFormatsAndCutsLongOutput) {
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_color_fprintf(f, 8, "error: %s %d", "bad", 42), 0);
    EXPECT_EQ(contents(f), "\x1b[01;31merror: bad 42\x1b[0m");
    fclose(f);

    f = tmpfile();
    ASSERT_NE(f, nullptr);
    std::string big(10000, 'z');
    EXPECT_EQ(os_color_fprintf(f, 2, "%s", big.c_str()), 0);
    EXPECT_EQ(contents(f), "\x1b[07;37m" + std::string(8191, 'z') + "\x1b[0m");
    fclose(f);
}

TEST(OsColor, RefusedWriteIsReported) {
    // A stream that takes no output: the result text is lost, so the
    // caller must hear it.
    FILE *f = fopen("/dev/null", "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_color_fputs(f, 0, "x"), -1);
    EXPECT_EQ(os_color_fputs(f, 2, "x"), -1);
    EXPECT_EQ(os_color_fprintf(f, 8, "%s", "x"), -1);
    fclose(f);
}

TEST(OsColor, PipeSeesExactBytes) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    FILE *w = fdopen(p[1], "w");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(os_color_fputs(w, 3, "ok"), 0);
    fclose(w);
    char buf[64];
    ssize_t n = read(p[0], buf, sizeof(buf));
    close(p[0]);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, (size_t)n), "\x1b[32mok\x1b[0m");
}
