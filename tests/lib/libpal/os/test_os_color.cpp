/*
 * Checks that os_color_fputs and os_color_fprintf add escape codes only for a terminal. Each test
 * opens its own stream, writes through the library and reads the raw bytes back: from a temporary
 * file, a pipe or the master side of a pseudo-terminal. The terminal test also changes NO_COLOR,
 * which belongs to the whole process, and leaves it unset at the end.
 */
#include "libpal/os/os_color.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace {

// Everything written to a temporary stream, read back whole.
std::string contents(FILE *f) {
    fflush(f);
    // The writes left the position at the end of the file; without the rewind, fread would return
    // 0 at once and the result would be empty.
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
        EXPECT_EQ(contents(f), "text");  // a file gets no colour codes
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
    EXPECT_EQ(contents(f), "error: bad 42");
    fclose(f);

    f = tmpfile();
    ASSERT_NE(f, nullptr);
    std::string big(10000, 'z');
    // Only 8191 of the 10000 characters arrive, yet the call returns 0: cutting long output does
    // not count as a failure.
    EXPECT_EQ(os_color_fprintf(f, 2, "%s", big.c_str()), 0);
    EXPECT_EQ(contents(f), std::string(8191, 'z'));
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
    // Closing flushes the buffered "ok" into the pipe; without it the read below would wait for
    // data that never comes.
    fclose(w);
    char buf[64];
    ssize_t n = read(p[0], buf, sizeof(buf));
    close(p[0]);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, (size_t)n), "ok");  // `| grep '^MD5: '` must match
}

// Colour reaches a terminal only, and never with NO_COLOR set.
TEST(OsColor, TerminalGetsColourUnlessNoColor) {
    int m = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(m, 0);
    ASSERT_EQ(grantpt(m), 0);
    ASSERT_EQ(unlockpt(m), 0);
    int s = open(ptsname(m), O_RDWR | O_NOCTTY);
    ASSERT_GE(s, 0);
    struct termios t;
    ASSERT_EQ(tcgetattr(s, &t), 0);
    // Raw mode turns off output processing, so the master side reads exactly the bytes written.
    cfmakeraw(&t);
    ASSERT_EQ(tcsetattr(s, TCSANOW, &t), 0);
    for (const char *no : {(const char *)nullptr, "1"}) {
        SCOPED_TRACE(no ? no : "unset");
        if (no)
            setenv("NO_COLOR", no, 1);
        else
            unsetenv("NO_COLOR");
        // The stream owns a duplicate, so fclose leaves s open for the second pass.
        FILE *w = fdopen(dup(s), "w");
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(os_color_fputs(w, 3, "ok"), 0);
        fclose(w);
        char buf[64];
        ssize_t n = read(m, buf, sizeof buf);
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(buf, (size_t)n), no ? "ok" : "\x1b[32mok\x1b[0m");
    }
    unsetenv("NO_COLOR");
    close(s);
    close(m);
}
