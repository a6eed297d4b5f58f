/*
 * Checks the log2 library from outside: what a line looks like for given flags, which lines pass
 * the level filters, and which outputs they reach. Most tests build a private context with
 * CtxGuard, send fd 2 into a StderrCapture, log a few lines and compare the captured text with the
 * exact expected bytes or a regex. Hook and plug-in callbacks record what they receive in globals,
 * so a test clears or presets those it depends on. Cases that end the process or close the default
 * context run inside EXPECT_EXIT, whose child process keeps the damage away from the other tests.
 * The ini and file tests work in a fresh directory under /tmp and remove it at the end.
 */
#include "liblog/log2.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "libpal/env/os_malloc.h"
#include "libpal/env/os_mutex.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Sends fd 2 into a temporary file (or a terminal) for the life of the
// object.
class StderrCapture {
public:
    // With tty set, fd 2 becomes the slave side of a pseudo terminal and the output is read back
    // from master_; otherwise fd 2 is the temporary file. The terminal form exists because colour
    // is only expected on a terminal.
    explicit StderrCapture(bool tty = false)
    {
        // Text still buffered from before must go to the old fd 2, or it would show up in the
        // capture.
        fflush(stderr);
        // Created in the terminal form too, since the destructor closes tmp_ without asking which
        // form is in use.
        tmp_ = tmpfile();
        saved_ = dup(2);
        if (tty) {
            master_ = posix_openpt(O_RDWR | O_NOCTTY);
            EXPECT_GE(master_, 0);
            EXPECT_EQ(grantpt(master_), 0);
            EXPECT_EQ(unlockpt(master_), 0);
            int slave = open(ptsname(master_), O_RDWR | O_NOCTTY);
            EXPECT_GE(slave, 0);
            struct termios t;
            tcgetattr(slave, &t);
            // Raw mode switches off output processing. Without it the terminal would turn "\n"
            // into "\r\n" and the exact comparisons in the tests would fail.
            cfmakeraw(&t);
            tcsetattr(slave, TCSANOW, &t);
            dup2(slave, 2);
            // Fd 2 still refers to the slave after the dup2, so the terminal stays open until
            // restore() replaces it.
            close(slave);
        } else {
            dup2(fileno(tmp_), 2);
        }
    }
    // Puts fd 2 back before closing what it pointed to, so stderr is never left on a closed
    // target.
    ~StderrCapture()
    {
        restore();
        fclose(tmp_);
        if (master_ >= 0)
            close(master_);
    }
    // The two forms differ when called repeatedly: the file is read from its start each time and
    // returns everything so far, while reading the terminal consumes the text, so a second call
    // returns only what came later.
    std::string text()
    {
        fflush(stderr);
        std::string s;
        if (master_ >= 0) {
            char buf[4096];
            struct pollfd p = {master_, POLLIN, 0};
            // There is no end of file while the slave is open, so 100 ms without new data counts
            // as the end of the output.
            while (poll(&p, 1, 100) > 0) {
                ssize_t n = read(master_, buf, sizeof buf);
                if (n <= 0)
                    break;
                s.append(buf, (size_t)n);
            }
            return s;
        }
        // Fd 2 shares its file offset with tmp_. Seeking to the end gives the size and leaves the
        // offset where the next write belongs; pread then reads from 0 without moving it, so
        // capturing can go on after text().
        long end = lseek(fileno(tmp_), 0, SEEK_END);
        s.resize((size_t)end);
        if (end > 0) {
            EXPECT_EQ(pread(fileno(tmp_), s.data(), (size_t)end, 0), end);
        }
        return s;
    }
    // May be called early and again by the destructor: saved_ is set to -1 after the first call,
    // which makes later ones do nothing. text() still works afterwards in the file form, because
    // tmp_ stays open.
    void restore()
    {
        if (saved_ >= 0) {
            // Flushed while fd 2 is still redirected, so that buffered text lands in the capture
            // and not on the real stderr.
            fflush(stderr);
            dup2(saved_, 2);
            close(saved_);
            saved_ = -1;
        }
    }

private:
    FILE *tmp_ = nullptr;
    int saved_ = -1;
    int master_ = -1;
};

// Owns a context of its own with exactly the given flags in place of the defaults. Tests declare
// it before the StderrCapture, so on leaving the scope stderr is restored first and the context
// ended after that.
struct CtxGuard {
    log2_ctx *c;
    explicit CtxGuard(uint32_t flags) : c(log2_new())
    {
        log2_ioctl(c, LOG2_IOC_FLAGS, flags, 0);
    }
    ~CtxGuard() { log2_exit(c); }
};

// Logs one message through a fresh context and returns what reached stderr. The level stays at its
// default of 7, so a LOG_L_VERB line would come back empty. The message goes through "%s", so
// percent signs in it are not interpreted.
std::string log_line(uint32_t flags, int word, const char *file, int line, const char *func,
                     const char *msg)
{
    CtxGuard g(flags);
    StderrCapture cap;
    log2_printf(g.c, word, "t", file, line, func, "%s", msg);
    return cap.text();
}

} // namespace

TEST(Log2Format, PrefixPerLineFlag)
{
    // The expressions must match the whole output, so an extra prefix piece fails as well. 0x10
    // shortens the path that 0x08 prints: 0x18 gives src.cpp in place of /a/b\c/src.cpp. The last
    // case, 0xdf, sets each of the low eight bits except 0x20, the colour bit.
    struct Case {
        uint32_t flags;
        const char *re;
    } cases[] = {
        {0x00, "msg\n"},
        {0x01, "\\[[0-9]+\\] msg\n"},
        {0x02, "[0-9]{2}:[0-9]{2}:[0-9]{2} msg\n"},
        {0x40, "[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} msg\n"},
        {0x42, "[0-9]{2}:[0-9]{2}:[0-9]{2} msg\n"}, // seconds win over milliseconds
        {0x04, "fn\\(\\): msg\n"},
        {0x08, "\\[/a/b\\\\c/src\\.cpp:42\\] msg\n"},
        {0x18, "\\[src\\.cpp:42\\] msg\n"},
        {0x80, "\\[[0-9]+\\] msg\n"},
        // every piece, in its fixed order
        {0xdf, "[0-9]{2}:[0-9]{2}:[0-9]{2} \\[[0-9]+\\] \\[[0-9]+\\] \\[src\\.cpp:42\\] fn\\(\\): msg\n"},
    };
    for (const auto &c : cases) {
        std::string out = log_line(c.flags, LOG_L_INFO, "/a/b\\c/src.cpp", 42, "fn", "msg");
        EXPECT_TRUE(std::regex_match(out, std::regex(c.re))) << std::hex << c.flags << " [" << out << "]";
    }
}

TEST(Log2Format, DefaultFlagsDbgLine)
{
    // Into a file: no colour codes.
    std::string out = log_line(LOG_LF_DEFAULT, LOG_L_DBG, "x.cpp", 1, "f", "x");
    // The default prefix is time, one number in brackets and the function name, with neither file
    // nor milliseconds.
    EXPECT_TRUE(std::regex_match(out, std::regex("[0-9]{2}:[0-9]{2}:[0-9]{2} \\[[0-9]+\\] f\\(\\): x\n"))) << out;
}

TEST(Log2Format, NullFunctionAndNewlineKept)
{
    // A null function name drops the "name(): " piece even with its flag set. A newline is added
    // only when the message does not end in one, so "a\n" stays a single line and an empty message
    // becomes just "\n".
    EXPECT_EQ(log_line(LOG_LF_FUNC, LOG_L_INFO, "f.c", 1, nullptr, "a\n"), "a\n");
    EXPECT_EQ(log_line(0, LOG_L_INFO, "f.c", 1, "g", ""), "\n");
}

TEST(Log2Format, ThreadNameShown)
{
    // The name is set, used and deleted inside the new thread, because it belongs to the calling
    // thread. The shown form is the given name plus four hexadecimal digits and a decimal number,
    // such as wrk_0a1b_7.
    std::string out;
    std::thread t([&] {
        os_thread_name_set("wrk");
        out = log_line(LOG_LF_TNAME, LOG_L_INFO, "f.c", 1, "g", "m");
        os_thread_name_del();
    });
    // The join also makes it correct to read out here, as the thread writes it without a lock.
    t.join();
    EXPECT_TRUE(std::regex_match(out, std::regex("\\[wrk_[0-9a-f]{4}_[0-9]+\\] m\n"))) << out;
}

TEST(Log2Format, ColourPerLevel)
{
    // Info has an empty escape: it is expected without colour even on a terminal.
    struct Case {
        int level;
        const char *esc;
    } cases[] = {
        {LOG_L_CRIT, "\x1b[01;07;31m"}, {LOG_L_ERR, "\x1b[01;31m"}, {LOG_L_WARN, "\x1b[01;33m"},
        {LOG_L_NOTI, "\x1b[07;37m"},    {LOG_L_INFO, ""},           {LOG_L_DBG, "\x1b[36m"},
        {LOG_L_VERB, "\x1b[32m"},
    };
    for (const auto &c : cases) {
        // A terminal gets the colour, unless NO_COLOR is set; a file never.
        for (int form = 0; form < 3; form++) {
            // Form 0 is a plain terminal, form 1 a terminal with NO_COLOR set and form 2 a file.
            // Each round takes a new context, so nothing decided about colour in one round can
            // carry over to the next.
            CtxGuard g(LOG_LF_COLOR);
            // Verb is level 8, above the default of 7, and would be filtered out without this.
            log2_set_level(g.c, LOG_L_VERB);
            if (form == 1)
                setenv("NO_COLOR", "1", 1);
            StderrCapture cap(form != 2);
            // LOG_F_NOEXIT keeps the crit case from ending the test process.
            log2_printf(g.c, c.level | LOG_F_NOEXIT, "t", "f", 1, "fn", "m");
            std::string got = cap.text();
            // Removed before the next round, or form 0 of the next level would lose its colour.
            unsetenv("NO_COLOR");
            // The reset code follows the newline: an err line is the escape, "m\n", then
            // "\x1b[0m". Only form 0 with a non-empty escape expects this.
            std::string want = *c.esc && form == 0 ? std::string(c.esc) + "m\n\x1b[0m" : std::string("m\n");
            EXPECT_EQ(got, want) << c.level << " form " << form;
        }
    }
    // Without the colour flag no escape at all, even for crit.
    EXPECT_EQ(log_line(0, LOG_L_CRIT | LOG_F_NOEXIT, "f", 1, "fn", "m"), "m\n");
}

TEST(Log2Filter, LevelFilterAndReturn)
{
    CtxGuard g(0);
    StderrCapture cap;
    // A filtered line returns 0. A written one returns the length of the formatted message without
    // the added newline: "warn 12" gives 7 and "err" gives 3.
    EXPECT_EQ(log2_printf(g.c, LOG_L_VERB, "t", "f", 1, "fn", "hidden"), 0); // default level 7
    log2_set_level(g.c, LOG_L_WARN);
    EXPECT_EQ(log2_printf(g.c, LOG_L_INFO, "t", "f", 1, "fn", "info"), 0);
    EXPECT_EQ(log2_printf(g.c, LOG_L_WARN, "t", "f", 1, "fn", "warn %d", 12), 7);
    EXPECT_EQ(log2_printf(g.c, LOG_L_ERR, "t", "f", 1, "fn", "err"), 3);
    EXPECT_EQ(cap.text(), "warn 12\nerr\n");
}

TEST(Log2Filter, ConsoleLevelAndSwitch)
{
    CtxGuard g(0);
    StderrCapture cap;
    // This level applies to stderr alone. The context's own level still lets the info line
    // through, which is why "a" is found in the recent lines below although the console never
    // shows it.
    log2_ioctl(g.c, LOG2_IOC_STDERR_LEVEL_STR, (intptr_t)"warn", 0);
    log2_printf(g.c, LOG_L_INFO, "t", "f", 1, "fn", "a");
    log2_printf(g.c, LOG_L_WARN, "t", "f", 1, "fn", "b");
    log2_ioctl(g.c, LOG2_IOC_STDERR_ON, 0, 0);
    log2_printf(g.c, LOG_L_ERR, "t", "f", 1, "fn", "c");
    EXPECT_EQ(cap.text(), "b\n");
    // the line still reached the recent lines
    EXPECT_NE(strstr(log2_get_recent(g.c), "a\n"), nullptr);
    EXPECT_NE(strstr(log2_get_recent(g.c), "c\n"), nullptr);
}

namespace {
std::vector<std::string> g_hook_tags;
std::vector<std::string> g_hook_lines;
int g_hook_lvls[16];
log2_ctx *g_reenter_ctx;
int g_reenter_ret = 99;

// Keeps the tag, the text and a count per level. The line is copied by len, which includes the
// final newline. The mask with 15 keeps the index inside the 16 counters.
int rec_hook(int level, const char *tag, const char *line, int len)
{
    g_hook_tags.push_back(tag);
    g_hook_lines.push_back(std::string(line, (size_t)len));
    g_hook_lvls[level & 15]++;
    return 0;
}

// Logs into the same context from within its own hook, and stores the result for the test to look
// at.
int reenter_hook(int level, const char *tag, const char *line, int len)
{
    (void)level, (void)tag, (void)line, (void)len;
    g_reenter_ret = log2_printf(g_reenter_ctx, LOG_L_ERR, "t", "f", 1, "fn", "inner");
    return 0;
}
} // namespace

TEST(Log2Dispatch, EmptyTagAndHooks)
{
    CtxGuard g(0);
    StderrCapture cap;
    // These globals are shared with the errno test, so what an earlier test recorded must go
    // first.
    g_hook_tags.clear();
    g_hook_lines.clear();
    memset(g_hook_lvls, 0, sizeof(g_hook_lvls));
    log2_ioctl(g.c, LOG2_IOC_HOOK_HI, (intptr_t)rec_hook, 0);
    // one hook alone is not called
    log2_printf(g.c, LOG_L_INFO, "", "f", 1, "fn", "none");
    EXPECT_TRUE(g_hook_tags.empty());
    // With both hooks set each line is handed over once, not twice: two lines give two records,
    // although both slots hold the same function. An empty tag arrives as "tag".
    log2_ioctl(g.c, LOG2_IOC_HOOK_LO, (intptr_t)rec_hook, 0);
    log2_printf(g.c, LOG_L_INFO, "", "f", 1, "fn", "hi");
    log2_printf(g.c, LOG_L_ERR, "mod", "f", 1, "fn", "lo");
    ASSERT_EQ(g_hook_tags.size(), 2u);
    EXPECT_EQ(g_hook_tags[0], "tag");
    EXPECT_EQ(g_hook_tags[1], "mod");
    EXPECT_EQ(g_hook_lines[0], "hi\n");
    EXPECT_EQ(g_hook_lvls[LOG_L_INFO], 1);
    EXPECT_EQ(g_hook_lvls[LOG_L_ERR], 1);
}

TEST(Log2Dispatch, ReentrantCallIsDropped)
{
    CtxGuard g(0);
    StderrCapture cap;
    g_reenter_ctx = g.c;
    // 99 is not an expected result, so the check for 0 below also proves that the hook ran.
    g_reenter_ret = 99;
    log2_ioctl(g.c, LOG2_IOC_HOOK_HI, (intptr_t)reenter_hook, 0);
    log2_ioctl(g.c, LOG2_IOC_HOOK_LO, (intptr_t)reenter_hook, 0);
    // The outer line is written and returns its length 5. The inner call returns 0 and its text
    // appears nowhere; it must neither deadlock nor recurse.
    EXPECT_EQ(log2_printf(g.c, LOG_L_WARN, "t", "f", 1, "fn", "outer"), 5);
    EXPECT_EQ(g_reenter_ret, 0);
    EXPECT_EQ(cap.text(), "outer\n");
    // The busy state has to be cleared once the outer call is done, or later lines from this
    // thread would be dropped too.
    EXPECT_EQ(log2_busy(g.c), 0);
    // another thread is not "inside": it waits and then writes
    std::thread t([&] { log2_printf(g.c, LOG_L_INFO, "t", "f", 1, "fn", "other"); });
    t.join();
    EXPECT_NE(cap.text().find("other\n"), std::string::npos);
}

TEST(Log2Errno, TextAppendedAndErrnoKept)
{
    // The error text goes after the formatted message, before the newline, and error number 0
    // reads "ok". errno itself must survive the call, so a caller can still act on it after
    // logging.
    CtxGuard g(LOG_LF_FUNC);
    StderrCapture cap;
    g_hook_lines.clear();
    log2_ioctl(g.c, LOG2_IOC_HOOK_HI, (intptr_t)rec_hook, 0);
    log2_ioctl(g.c, LOG2_IOC_HOOK_LO, (intptr_t)rec_hook, 0);
    errno = ENOENT;
    log2_printf(g.c, LOG_L_ERR | LOG_F_ERRNO, "t", "f", 1, "op", "open [%s] failed: ", "x");
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    log2_printf(g.c, LOG_L_ERR | LOG_F_ERRNO, "t", "f", 1, "op", "e: ");
    std::string want = std::string("op(): open [x] failed: ") + strerror(ENOENT) + "\nop(): e: ok\n";
    EXPECT_EQ(cap.text(), want);
}

TEST(Log2Exit, CritEndsWithStatusOne)
{
    // The crit line has to reach stderr before the process ends, since the pattern is matched
    // against the child's stderr.
    EXPECT_EXIT(
        {
            log2_ctx *c = log2_new();
            log2_ioctl(c, LOG2_IOC_FLAGS, 0, 0);
            log2_printf(c, LOG_L_CRIT, "t", "f", 1, "fn", "fatal %d", 7);
        },
        ::testing::ExitedWithCode(1), "fatal 7");
}

TEST(Log2Exit, CritNoExitAndFilteredCritGoOn)
{
    CtxGuard g(0);
    StderrCapture cap;
    // The flag takes away only the exit; the text is still written, and 5 is the length of
    // "still".
    EXPECT_EQ(log2_printf(g.c, LOG_L_CRIT | LOG_F_NOEXIT, "t", "f", 1, "fn", "still"), 5);
    // dropped by the filter: neither written nor fatal
    log2_set_level(g.c, 1);
    // Level 1 lies below crit, which is 2, so even crit is filtered here. Returning at all shows
    // that the exit belongs to lines that pass the filter.
    EXPECT_EQ(log2_printf(g.c, LOG_L_CRIT, "t", "f", 1, "fn", "filtered"), 0);
    // record only: no text and no exit
    log2_set_level(g.c, LOG_L_DBG);
    log2_printf(g.c, LOG_L_CRIT | LOG_F_BSV_ONLY, "t", "f", 1, "fn", "bsv");
    EXPECT_EQ(cap.text(), "still\n");
}

namespace {
int g_plugin_calls;
std::string g_plugin_msg;
// Formats the arguments at once, since ap is valid only during the call, and joins tag, message
// and error number so that one comparison covers the three.
int plugin_cb(int word, const char *tag, const char *file, int line, const char *func, int err,
              const char *fmt, va_list ap)
{
    (void)word, (void)file, (void)line, (void)func;
    char buf[128];
    vsnprintf(buf, sizeof(buf), fmt, ap);
    g_plugin_calls++;
    g_plugin_msg = std::string(tag) + "|" + buf + "|" + std::to_string(err);
    return 0;
}
} // namespace

TEST(Log2Dispatch, PluginCallbackTakesEverything)
{
    CtxGuard g(0);
    StderrCapture cap;
    // From here on the callback replaces the normal outputs: stderr stays empty and the result is
    // 0, not the message length. The empty tag is already "tag" and err carries the errno of the
    // moment, EIO.
    log2_set_plugin_callback(g.c, plugin_cb);
    errno = EIO;
    // even a crit without NOEXIT goes only to the callback
    EXPECT_EQ(log2_printf(g.c, LOG_L_CRIT, "", "f", 1, "fn", "v=%d", 3), 0);
    EXPECT_EQ(g_plugin_calls, 1);
    EXPECT_EQ(g_plugin_msg, "tag|v=3|" + std::to_string(EIO));
    EXPECT_EQ(cap.text(), "");
}

TEST(Log2Dispatch, PutsUsesTextUnformatted)
{
    CtxGuard g(0);
    StderrCapture cap;
    // The text is no format string: "%s" must come out as it is, without an argument being
    // fetched. Unlike log2_printf, success is 0 and not a length.
    EXPECT_EQ(log2_puts(g.c, LOG_L_INFO, "t", "f", 1, "fn", "100% %s"), 0);
    EXPECT_EQ(cap.text(), "100% %s\n");
}

TEST(Log2Ioctl, CommandsAndErrors)
{
    CtxGuard g(0);
    StderrCapture cap;
    EXPECT_EQ(log2_ioctl(g.c, 9, 0, 0), -1);
    int32_t lvl = 0;
    // The last argument is the size of the caller's buffer. Two bytes cannot hold the int32_t
    // level, so the call fails; with 4 it succeeds.
    EXPECT_EQ(log2_ioctl(g.c, LOG2_IOC_GET_LEVEL, (intptr_t)&lvl, 2), -1);
    EXPECT_EQ(log2_ioctl(g.c, LOG2_IOC_LEVEL, 5, 0), 0);
    EXPECT_EQ(log2_ioctl(g.c, LOG2_IOC_GET_LEVEL, (intptr_t)&lvl, 4), 0);
    EXPECT_EQ(lvl, 5);
    // An unknown level word is reported on stderr and leaves the level at 5, yet the ioctl form
    // returns 0. Only log2_set_level_str reports it through its result, -1.
    EXPECT_EQ(log2_ioctl(g.c, LOG2_IOC_LEVEL_STR, (intptr_t)"loud", 0), 0);
    EXPECT_EQ(log2_get_level(g.c), 5);
    EXPECT_EQ(log2_set_level_str(g.c, "loud"), -1);
    EXPECT_EQ(log2_set_level_str(g.c, "verb"), 0);
    EXPECT_EQ(log2_get_level(g.c), 8);
    EXPECT_STREQ(log2_get_level_str(g.c), "verb");
    EXPECT_EQ(log2_ioctl(g.c, LOG2_IOC_FLAGS_STR, (intptr_t)"time|func", 0), 0);
    // 0x02 for time, 0x04 for func and 0x20 for colour, which is on unless no_colour is given.
    EXPECT_EQ(g.c->flags, 0x26u);
    std::string err = cap.text();
    EXPECT_NE(err.find("Invalid command code=9\n"), std::string::npos);
    EXPECT_NE(err.find("error: invalid level [loud]\n"), std::string::npos);
}

TEST(Log2Words, FlagWords)
{
    StderrCapture cap;
    // Words are applied from left to right on top of the colour bit 0x20. time_ms clears an
    // earlier time, so "time|time_ms" gives 0x60, while time leaves an earlier time_ms in place,
    // so the reverse order gives 0x62. The word file sets both path bits: 0x40 + 0x18 + 0x20 is
    // 0x78. An unknown word is reported and adds nothing.
    struct Case {
        const char *words;
        uint32_t flags;
    } cases[] = {
        {"time_ms|file", 0x78}, {"no_colour|tid", 0x01}, {"bogus", 0x20}, {"", 0x20},
        {"time|time_ms", 0x60}, {"tid_name|func", 0xa4}, {"time_ms|time", 0x62},
    };
    for (const auto &c : cases)
        EXPECT_EQ(log_flags_2_int(c.words), c.flags) << c.words;
    EXPECT_NE(cap.text().find("Invalid tags: [bogus]\n"), std::string::npos);
}

TEST(Log2Words, LevelTables)
{
    StderrCapture cap;
    const char *words[] = {"crit", "err", "warn", "noti", "info", "dbg", "verb"};
    const char *prefixes[] = {"CRIT", "ERROR", "WARN", "NOTI", "INFO", "DEBUG", "VERB"};
    const char *sev[] = {"error", "error", "warning", "warning", "info", "debug", "debug"};
    // Levels run from 2 (crit) to 8 (verb), so level l sits at index l - 2. Words and prefixes
    // must convert back to the same level. Severities have no such way back, as several levels
    // share one.
    for (int l = 2; l <= 8; l++) {
        EXPECT_STREQ(log_level_2_str(l), words[l - 2]);
        EXPECT_EQ(log_level_2_int(words[l - 2]), l);
        EXPECT_STREQ(log_level_2_prefix(l), prefixes[l - 2]);
        EXPECT_EQ(log_prefix_2_int(prefixes[l - 2]), l);
        EXPECT_STREQ(log_level_2_severity(l), sev[l - 2]);
    }
    // Numbers outside the range produce a text carrying the number, never a null pointer, so the
    // result can be printed directly.
    EXPECT_STREQ(log_level_2_str(9), "unkown(9)");
    EXPECT_STREQ(log_level_2_prefix(1), "unkown(1)");
    EXPECT_EQ(log_level_2_int(nullptr), -1);
    EXPECT_EQ(log_level_2_int("loud"), -1);
    EXPECT_EQ(log_prefix_2_int("LOUD"), -1);
    EXPECT_STREQ(log2_level_words(), "verb|dbg|info|noti|warn|err|crit");
    EXPECT_STREQ(log2_level_help(),
                 "log.verb=8\nlog.dbg=7\nlog.info=6\nlog.noti=5\nlog.warn=4\nlog.err=3\nlog.crit=2");
    std::string err = cap.text();
    EXPECT_NE(err.find("error: invalid level [loud]\n"), std::string::npos);
    EXPECT_NE(err.find("error: invalid prefix [LOUD]\n"), std::string::npos);
}

TEST(Log2Words, LevelByResultAndTime)
{
    // A first argument of 0 selects the last level, 7. With 1 the second argument decides: set, it
    // gives 3 (err), otherwise the third argument, 6.
    EXPECT_EQ(log2_level_by_result(1, 1, 6, 7), 3);
    EXPECT_EQ(log2_level_by_result(1, 0, 6, 7), 6);
    EXPECT_EQ(log2_level_by_result(0, 0, 6, 7), 7);
    uint64_t slot = 0; // long ago
    // With a slot from long ago the result is 4 (warn) and the slot moves forward. With a first
    // argument of 0 the slot must stay as it is.
    EXPECT_EQ(log2_level_by_time(1, 0, &slot, 6, 7), 4);
    EXPECT_GE(slot, 3000u);
    uint64_t untouched = 5;
    EXPECT_EQ(log2_level_by_time(0, 0, &untouched, 6, 7), 7);
    EXPECT_EQ(untouched, 5u);
}

TEST(Log2Recent, BoundedAndStartsAtLine)
{
    CtxGuard g(0);
    log2_ioctl(g.c, LOG2_IOC_STDERR_ON, 0, 0);
    for (int i = 0; i < 200; i++) {
        // The padding of 0 to 36 characters varies the line length, so old lines are dropped at
        // many different positions in the buffer.
        log2_printf(g.c, LOG_L_INFO, "t", "f", 1, "fn", "line %03d %.*s", i, i % 37, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx");
        const char *r = log2_get_recent(g.c);
        // The text holds at most 1023 characters and starts at the beginning of a line: making
        // room removes whole lines, never part of one.
        ASSERT_LE(strlen(r), 1023u);
        ASSERT_EQ(strncmp(r, "line ", 5), 0) << r;
    }
    EXPECT_NE(strstr(log2_get_recent(g.c), "line 199"), nullptr);
    // a line that can never fit leaves the buffer as it was
    std::string before = log2_get_recent(g.c);
    // 1500 characters exceed the 1023 the buffer can return, so dropping old lines could not make
    // it fit.
    std::string big(1500, 'b');
    log2_printf(g.c, LOG_L_INFO, "t", "f", 1, "fn", "%s", big.c_str());
    EXPECT_EQ(before, log2_get_recent(g.c));
}

TEST(Log2Ini, KeysApplied)
{
    StderrCapture cap;
    const char *ini =
        "; comment\n[other]\nlevel=crit\n[log_t1]\nlevel = warn\nflags=no_colour|func\nfile_size=1k\n";
    // The name t1 selects the section [log_t1]; the crit in [other] must have no effect. 1k is
    // 1024, below the minimum of 2048, so the size stays at 0x200000 while the valid keys of the
    // same section still apply.
    log2_ctx *c = log2_init_ini_str(ini, "t1");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->level, LOG_L_WARN);
    EXPECT_EQ(c->flags, (uint32_t)LOG_LF_FUNC);
    EXPECT_EQ(c->file.max_size, 0x200000);
    EXPECT_NE(cap.text().find("log2_ioctl log.file_size=1024 (must>=2048 error)\n"), std::string::npos);

    log2_ctx *d = log2_init_ini_str("[log]\nlevel=loud\nfile_size=4k\n", nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->level, LOG_L_DBG);
    EXPECT_EQ(d->file.max_size, 4096);
    EXPECT_NE(cap.text().find("error: invalid level [loud]\n"), std::string::npos);
    // The returned context may be the default one. That must not be ended here, because once
    // closed it cannot be had again in this process.
    if (c != log2_get_ctx(nullptr))
        log2_exit(c);
    if (d != log2_get_ctx(nullptr))
        log2_exit(d);
}

// Every malformed value is told and counted, none is put in range or
// wrapped, and with any of them the log file is not opened (mode "w" would
// empty it).
TEST(Log2Ini, MalformedValuesAreCountedAndOpenNothing)
{
    char tmpl[] = "/tmp/log2_bad_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl, log = dir + "/kept.log";
    // Some values would look valid if they wrapped in 32 bits: 4294967299 is 2^32 + 3 and would
    // become 3, and 5G would become 1073741824. Both must be refused, not shortened. The last case
    // is the valid counterpart, with a count of 0.
    struct Case {
        const char *line;
        int bad;
        const char *told;
    } cases[] = {
        {"level=loud", 1, "error: invalid level [loud]\n"},
        {"level=", 1, "error: invalid level []\n"},
        {"file_mode=x", 1, "error: invalid value [x] for [log.file_mode] (a or w)\n"},
        {"max_num_file=4294967299", 1, "error: invalid value [4294967299] for [log.max_num_file] (2 to 65535)\n"},
        {"max_num_file=1", 1, "[log.max_num_file]"},
        {"max_num_file=3x", 1, "[log.max_num_file]"},
        {"file_size=5G", 1, "error: invalid value [5G] for [log.file_size] (2048 to 2147483647 bytes)\n"},
        {"file_size=1k", 1, "(must>=2048 error)"},
        {"file_size=lots", 1, "(must>=2048 error)"},
        {"level=info\nfile_mode=a\nmax_num_file=3\nfile_size=4k", 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        {
            // Rewritten for each case, so that an unchanged "keep\n" proves the log was not opened
            // for writing in this very round.
            std::ofstream(log) << "keep\n";
        }
        StderrCapture cap;
        std::string ini = std::string("[log]\n") + c.line + "\nfile=" + log + "\n";
        log2_ctx *x = log2_init_ini_str(ini.c_str(), nullptr);
        ASSERT_NE(x, nullptr);
        EXPECT_EQ(log2_conf_bad(x), c.bad);
        // Stderr is given back before the remaining checks; the captured text can still be read
        // from the temporary file.
        cap.restore();
        EXPECT_NE(cap.text().find(c.told), std::string::npos) << cap.text();
        if (c.bad) {
            EXPECT_EQ(x->file_on, 0);
            std::ifstream in(log);
            std::string text((std::istreambuf_iterator<char>(in)), {});
            EXPECT_EQ(text, "keep\n");
        } else {
            EXPECT_EQ(x->file.max_num, 3);
            EXPECT_EQ(x->file.max_size, 4096);
        }
        // The default context is kept and only its file output switched off, so a file opened in
        // one case does not stay on.
        if (x != log2_get_ctx(nullptr))
            log2_exit(x);
        else
            log2_ioctl(x, LOG2_IOC_FILE_ON, 0, 0);
    }
    (void)!system(("rm -rf '" + dir + "'").c_str());
}

TEST(Log2Ini, FileKeysOpenLog)
{
    char dir[] = "/tmp/log2_ini_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // file_dir and file are joined with a slash to form the path.
    std::string ini = std::string("[log]\nfile_dir=") + dir + "\nfile=a.log\nfile_mode=a\nlevel=info\n";
    log2_ctx *c = log2_init_ini_str(ini.c_str(), nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->file_on, 1);
    EXPECT_EQ(std::string(c->file.path), std::string(dir) + "/a.log");
    EXPECT_STREQ(c->file.mode, "a");
    {
        // The line goes to stderr as well; the capture just keeps it out of the test's own output.
        StderrCapture cap;
        log2_printf(c, LOG_L_INFO, "tg", "f", 1, "fn", "to file");
    }
    FILE *f = fopen(c->file.path, "r");
    ASSERT_NE(f, nullptr);
    char buf[512] = {0};
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    ASSERT_GT(n, 0u);
    // The file has a fixed layout of its own, with date, microseconds, level and tag.
    EXPECT_TRUE(std::regex_match(
        buf, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} INFO  [0-9]+ --- "
                        "\\[[0-9]+\\] tg fn\\(\\): to file\n")))
        << buf;
    char *conf = log2_dump_conf(c);
    ASSERT_NE(conf, nullptr);
    EXPECT_NE(strstr(conf, "log_level=info\n"), nullptr);
    EXPECT_NE(strstr(conf, "log_file_enale_out=1\n"), nullptr);
    EXPECT_NE(strstr(conf, (std::string("log_file_name=") + dir + "/a.log\n").c_str()), nullptr);
    // The dump is allocated for the caller, who has to release it with os_free.
    os_free(conf);
    // Copied first, because c and the path inside it are gone after log2_exit.
    std::string p = c->file.path;
    if (c != log2_get_ctx(nullptr))
        log2_exit(c);
    else
        log2_ioctl(c, LOG2_IOC_FILE_ON, 0, 0);
    unlink(p.c_str());
    rmdir(dir);
}

TEST(Log2Ctx, DefaultClosedForGood)
{
    // The first exit of the default context returns 0 and a second one 1. After that no call may
    // bring the context back: printing gives -1, the level reads 0 and the recent text is empty,
    // not null. Each step has its own exit code, which names the one that failed.
    EXPECT_EXIT(
        {
            log2_ctx *d = log2_get_ctx(nullptr);
            if (!d || log2_exit(nullptr) != 0 || log2_exit(nullptr) != 1)
                _exit(2);
            if (log2_get_ctx(nullptr) != nullptr)
                _exit(3);
            if (log2_printf(nullptr, LOG_L_ERR, "t", "f", 1, "fn", "x") != -1)
                _exit(4);
            if (log2_get_level(nullptr) != 0 || strcmp(log2_get_recent(nullptr), "") != 0)
                _exit(5);
            log2_set_level(nullptr, 3);
            if (log2_get_ctx(nullptr) != nullptr)
                _exit(6);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Log2Ctx, ThreadsWriteWholeLines)
{
    CtxGuard g(0);
    StderrCapture cap;
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
        ts.emplace_back([&, t] {
            for (int i = 0; i < 200; i++)
                log2_printf(g.c, LOG_L_INFO, "t", "f", 1, "fn", "T%d-%03d-%s", t, i, "payload");
        });
    for (auto &t : ts)
        t.join();
    std::string out = cap.text();
    size_t lines = 0, pos = 0;
    std::regex one("T[0-3]-[0-9]{3}-payload");
    // Each piece up to a newline must be one complete message. Two lines mixed together would fail
    // the expression, and a lost line would make the total fall short of 4 x 200 = 800.
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        ASSERT_TRUE(std::regex_match(out.substr(pos, nl - pos), one)) << out.substr(pos, nl - pos);
        lines++;
        pos = nl + 1;
    }
    EXPECT_EQ(lines, 800u);
}

namespace {
// Stands for a plug-in's variadic log function: it turns its arguments into a va_list for
// log2_plugin_vlog and passes on the plug-in's error number.
int plugin_entry(int word, const char *tag, const char *file, int line, const char *func, int err,
                 const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = log2_plugin_vlog(word, tag, file, line, func, err, fmt, ap);
    va_end(ap);
    return r;
}
} // namespace

// errno is 0 in the child, so a text for EACCES can only come from the err argument. The second
// line lacks LOG_F_ERRNO and must end without an error text although err is passed.
TEST(Log2Dispatch, PluginEntryShowsPluginErrno)
{
    // the plug-in's own error number is the one printed
    EXPECT_EXIT(
        {
            log2_ioctl(nullptr, LOG2_IOC_FLAGS, 0, 0);
            errno = 0;
            plugin_entry(LOG_L_ERR | LOG_F_ERRNO, "plug", "p.c", 3, "pf", EACCES, "open %s: ", "d");
            log2_plugin_log(LOG_L_ERR, "plug", "p.c", 4, "pf", EACCES, "plain %d", 1);
            _exit(0);
        },
        ::testing::ExitedWithCode(0),
        std::string("^open d: ") + strerror(EACCES) + "\nplain 1\n$");
}

TEST(Log2Dispatch, WriteLineGoesToEveryOutput)
{
    char dir[] = "/tmp/log2_wl_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string p = std::string(dir) + "/w.log";
    CtxGuard g(0);
    StderrCapture cap;
    EXPECT_EQ(log2_set_file(g.c, p.c_str()), 0);
    EXPECT_GE(log2_get_file_fd(g.c), 0);
    EXPECT_EQ(log2_get_file_sink(g.c), &g.c->file);
    // A length of -1 means the whole string. log2_dispatch takes separate texts for console and
    // file: of "line part" only the first 4 characters reach stderr, while the file receives "file
    // text".
    log2_write_line(g.c, LOG_L_WARN, "wl", "ready-made\n", -1);
    log2_dispatch(g.c, LOG_L_INFO, "wl", "line part", 4, "file text\n");
    EXPECT_EQ(cap.text(), "ready-made\nline");
    FILE *f = fopen(p.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[512] = {0};
    EXPECT_GT(fread(buf, 1, sizeof(buf) - 1, f), 0u);
    fclose(f);
    EXPECT_NE(strstr(buf, " WARN  "), nullptr);
    EXPECT_NE(strstr(buf, " wl ready-made\n"), nullptr);
    EXPECT_NE(strstr(buf, " wl file text\n"), nullptr);
    log_file_close(&g.c->file);
    unlink(p.c_str());
    rmdir(dir);
}

TEST(Log2Ctx, FileSwitchedWhileOthersWrite)
{
    // the file output is replaced under the writers' lock: no writer is left
    // inside a closed stream, and every line lands whole in one of the files
    char dir[] = "/tmp/log2_sw_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string paths[2] = {std::string(dir) + "/a.log", std::string(dir) + "/b.log"};
    CtxGuard g(0);
    log2_ioctl(g.c, LOG2_IOC_STDERR_ON, 0, 0);
    // 64 MiB is far more than 1600 short lines need, so the size limit plays no part in the count.
    log2_ioctl(g.c, LOG2_IOC_FILE_SIZE, 64 << 20, 0);
    // Each switch opens a file that may already hold lines. Append mode keeps them; with "w" every
    // return to a path would empty it.
    ASSERT_EQ(log_file_set_mode(&g.c->file, "a"), 0);
    ASSERT_EQ(log2_set_file(g.c, paths[0].c_str()), 0);
    std::vector<std::thread> ts;
    for (int t = 0; t < 3; t++)
        ts.emplace_back([&, t] {
            for (int i = 0; i < 400; i++)
                log2_printf(g.c, LOG_L_INFO, "t", "f", 1, "fn", "T%d-%03d-payload", t, i);
        });
    // a ready-made line takes the same lock
    ts.emplace_back([&] {
        char l[64];
        for (int i = 0; i < 400; i++) {
            snprintf(l, sizeof(l), "T3-%03d-payload\n", i);
            log2_write_line(g.c, LOG_L_INFO, "t", l, -1);
        }
    });
    // The switching runs in this thread while the four writers are busy, alternating between the
    // two paths.
    for (int i = 0; i < 200; i++)
        log2_set_file(g.c, paths[i % 2].c_str());
    for (auto &t : ts)
        t.join();
    // Closed only after the writers have been joined, and before the files are read back.
    log_file_close(&g.c->file);

    size_t lines = 0;
    std::regex one(".* t T[0-3]-[0-9]{3}-payload");
    for (const auto &p : paths) {
        FILE *f = fopen(p.c_str(), "r");
        ASSERT_NE(f, nullptr);
        char buf[512];
        while (fgets(buf, sizeof(buf), f)) {
            std::string l(buf);
            ASSERT_FALSE(l.empty());
            // A missing newline would mean a line cut off by a switch; the 512-byte buffer is
            // larger than these lines, so fgets does not split them itself.
            ASSERT_EQ(l.back(), '\n') << l;
            l.pop_back();
            ASSERT_TRUE(std::regex_match(l, one)) << l << " (" << l.size() << " bytes)";
            lines++;
        }
        fclose(f);
        unlink(p.c_str());
    }
    rmdir(dir);
    // Three formatting threads and one with ready-made lines write 400 each. Both files together
    // must hold all 1600, so no line is lost or doubled by a switch.
    EXPECT_EQ(lines, 1600u);
}

namespace {
// 7 when the debug print showed the ini text without the key's value
int conf_debug_child()
{
    // Runs in the child of EXPECT_EXIT, so the variable does not turn the debug print on for other
    // tests.
    setenv("VZ_LOG_DBG", "1", 1);
    std::string out;
    {
        StderrCapture cap;
        log2_ctx *c = log2_init_ini_str("[log]\nlevel=info\n key = s3cret-1\nkey='s3cret-2'\n", "none");
        if (!c)
            return 3;
        // Taken inside the block, as the capture and its temporary file end with it.
        out = cap.text();
    }
    // The two values share the part "s3cret", so one search covers the plain and the quoted form.
    if (out.find("s3cret") != std::string::npos)
        return 4;
    // The print must still be there, with both values replaced by "_" and the other lines intact;
    // otherwise printing nothing would pass as hiding the key.
    if (out.find("conf=[[log]\nlevel=info\n key =_\nkey=_\n]") == std::string::npos)
        return 5;
    return 7;
}
} // namespace

TEST(Log2Ini, DebugPrintHidesTheKey)
{
    // Besides 7, the codes tell the failures apart: 3 for no context, 4 for a visible value, 5 for
    // a missing or different print.
    EXPECT_EXIT(_exit(conf_debug_child()), ::testing::ExitedWithCode(7), "");
}
