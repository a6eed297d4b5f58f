/*
 * Checks the helpers for executable paths, command lines, environment variables, CPU model and
 * standard input, comparing their results with fixed values or with facts read directly from
 * /proc. Results that depend on where the binary lives need a second process: one test copies the
 * running binary, starts the copy with a filter for EnvChild.Print, and reads back the three lines
 * that child writes. Descriptor 0, the log hooks and the environment belong to the whole process,
 * so small scope objects put the input back and remove the hooks, and tests unset the variables
 * they set themselves.
 */
#include "libpal/os/os_env.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libpal/os/os_meminfo.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> g_lines;

int capture(int, const char *, const char *line, int len) {
    // The length is passed explicitly, so the string is built from pointer and length and does not
    // rely on a terminator.
    g_lines.emplace_back(line, static_cast<size_t>(len));
    return 0;
}

// Collects log lines for as long as it lives. The hooks and g_lines are global, so two objects
// must not overlap: the second would clear the lines of the first, and its destructor would unhook
// both.
struct LogCapture {
    LogCapture() {
        g_lines.clear();
        log2_set_level(NULL, LOG_L_VERB);
        log2_ioctl(NULL, LOG2_IOC_HOOK_HI, reinterpret_cast<intptr_t>(capture), 0);
        log2_ioctl(NULL, LOG2_IOC_HOOK_LO, reinterpret_cast<intptr_t>(capture), 0);
    }
    ~LogCapture() {
        log2_ioctl(NULL, LOG2_IOC_HOOK_HI, 0, 0);
        log2_ioctl(NULL, LOG2_IOC_HOOK_LO, 0, 0);
    }
    bool has(const std::string &s) const {
        for (auto &l : g_lines)
            if (l.find(s) != std::string::npos)
                return true;
        return false;
    }
};

struct TempDir {
    fs::path p;
    TempDir() {
        // mkdtemp writes the final name over the X characters, so the template has to be a
        // writable array, not a pointer to a literal.
        char t[] = "/tmp/vz_env_XXXXXX";
        p = mkdtemp(t);
    }
    ~TempDir() {
        std::error_code ec;
        // The overload with an error code reports a failed removal without throwing, which a
        // destructor must not do.
        fs::remove_all(p, ec);
    }
};

// Puts a pipe with the given bytes (writer closed) on descriptor 0 for
// the life of the object.
struct StdinPipe {
    int saved;
    // The bytes are written before anyone reads, so the data must fit in the pipe's buffer; a
    // larger string would block here for good.
    explicit StdinPipe(const std::string &data) {
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        EXPECT_EQ(write(p[1], data.data(), data.size()), (ssize_t)data.size());
        // Once the last writer is closed, a reader gets the bytes and then end of input instead of
        // waiting for more.
        close(p[1]);
        saved = dup(0);
        dup2(p[0], 0);
        close(p[0]);
        // The end-of-file flag of stdin outlives a change of the descriptor below it, so it is
        // cleared both on entry and on exit; otherwise one test's end of input could show up in
        // the next.
        clearerr(stdin);
    }
    ~StdinPipe() {
        dup2(saved, 0);
        close(saved);
        clearerr(stdin);
    }
};

std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

}  // namespace

// Runs only inside a copy of this binary started by the test below: prints
// what the executable-relative functions see from there.
TEST(EnvChild, Print) {
    // The variable doubles as the switch and as the output path. In a normal run it is unset and
    // the test skips itself.
    const char *out = getenv("VZ_ENV_CHILD_OUT");
    if (!out)
        GTEST_SKIP() << "helper for the copied-executable test";
    char dir[4096], conf[OS_CONF_PATH_SIZE], name[4096];
    ASSERT_EQ(os_exe_get_dir(dir, sizeof(dir)), 0);
    os_conf_path(conf, "x.ini");
    ASSERT_EQ(os_exe_get_name(name, sizeof(name)), 0);
    std::ofstream(out) << dir << "\n" << conf << "\n" << name << "\n";
}

TEST(OsEnv, ExePathIsTheRunningBinary) {
    char buf[4096];
    ASSERT_EQ(os_exe_get_path(buf, sizeof(buf)), 0);
    EXPECT_EQ(std::string(buf), self_exe());

    char dir[4096];
    ASSERT_EQ(os_exe_get_dir(dir, sizeof(dir)), 0);
    // The directory is expected with its trailing slash, so a file name can be appended to it
    // directly.
    EXPECT_EQ(std::string(dir), fs::path(self_exe()).parent_path().string() + "/");
}

TEST(OsEnv, ExeNameFromCommandLineIsAbsolute) {
    // ctest starts us by an absolute path, gtest discovery too; either way
    // the result names this binary.
    char buf[4096];
    ASSERT_EQ(os_exe_get_name(buf, sizeof(buf)), 0);
    EXPECT_EQ(buf[0], '/');
    EXPECT_EQ(fs::weakly_canonical(buf), fs::weakly_canonical(self_exe()));
}

TEST(OsEnv, ExePathTooSmallBufferFails) {
    LogCapture log;
    // Neither the link nor the command-line word fits in 4 bytes: a cut
    // path must not pass as the executable's.
    char buf[4];
    EXPECT_EQ(os_exe_get_path(buf, sizeof(buf)), -1);
    EXPECT_TRUE(log.has("readlink /proc/self/exe error: "));
    char dir[4];
    EXPECT_EQ(os_exe_get_dir(dir, sizeof(dir)), -1);
    EXPECT_TRUE(log.has("os_exe_get_name error:"));
}

TEST(OsEnv, ConfPathBesideCopiedExecutable) {
    TempDir t;
    fs::path exe = t.p / "bin" / "tool";
    fs::create_directories(exe.parent_path());
    fs::copy_file(self_exe(), exe);
    fs::permissions(exe, fs::perms::owner_all);
    std::string out = (t.p / "out.txt").string();

    struct Seen {
        std::string dir, conf, name;
    };
    // how: the command that starts the copy, run from its own directory.
    auto run = [&](const std::string &how) {
        // The filter comes after whatever arguments are in how, and the child's own output is
        // discarded because its results travel through the file. A status of 0 needs both the cd
        // and the child to succeed. The child truncates the file on opening it, so each run
        // replaces the lines of the one before.
        std::string cmd = "cd '" + exe.parent_path().string() + "' && VZ_ENV_CHILD_OUT='" + out +
                          "' " + how + " --gtest_filter=EnvChild.Print >/dev/null 2>&1";
        EXPECT_EQ(system(cmd.c_str()), 0);
        std::ifstream in(out);
        Seen s;
        std::getline(in, s.dir);
        std::getline(in, s.conf);
        std::getline(in, s.name);
        return s;
    };

    // The child reports resolved paths, so the expected directory is resolved too; a symbolic link
    // in the temporary path would otherwise make equal places compare as different.
    std::string bindir = fs::canonical(exe.parent_path()).string();
    Seen a = run("'" + exe.string() + "'");
    EXPECT_EQ(a.dir, bindir + "/");
    EXPECT_EQ(a.conf, bindir + "/x.ini");
    EXPECT_EQ(a.name, bindir + "/tool");
    // A relative first word is resolved against the working directory.
    Seen b = run("./tool");
    EXPECT_EQ(b.name, bindir + "/tool");
    Seen c = run("../bin/tool");
    EXPECT_EQ(c.name, bindir + "/tool");
    // A command line longer than one read keeps its first word whole.
    Seen l = run("./tool " + std::string(5000, 'a'));
    EXPECT_EQ(l.name, bindir + "/tool");

    // With a conf directory beside the executable, the configuration path moves into it, while the
    // executable's directory stays as it was.
    fs::create_directory(exe.parent_path() / "conf");
    Seen d = run("./tool");
    EXPECT_EQ(d.dir, bindir + "/");
    EXPECT_EQ(d.conf, bindir + "/conf/x.ini");
}

// Each argument is followed by one space, the last included. A space or tab inside an argument
// brings quotes, while an empty argument adds only its space. No arguments give an empty string.
TEST(OsEnv, CmdlineJoin) {
    struct Case {
        std::vector<const char *> args;
        const char *want;
    } cases[] = {
        {{"vzdd", "if=a", "of=b"}, "vzdd if=a of=b "},
        {{"vzdd", "if=my disk.img"}, "vzdd \"if=my disk.img\" "},
        {{"a\tb"}, "\"a\tb\" "},
        {{""}, " "},
        {{}, ""},
    };
    for (auto &c : cases) {
        char buf[64];
        std::vector<char *> argv;
        for (auto *a : c.args)
            argv.push_back(const_cast<char *>(a));
        EXPECT_STREQ(os_cmdline_join((int)argv.size(), argv.data(), buf, sizeof(buf)), c.want);
    }
    // A line longer than the buffer is cut to fit, still terminated.
    char small[8];
    char *argv[] = {const_cast<char *>("abcdef"), const_cast<char *>("ghij")};
    // The seven characters of "abcdef " and the terminator fill the 8 bytes exactly, so nothing of
    // "ghij" is left.
    EXPECT_STREQ(os_cmdline_join(2, argv, small, sizeof(small)), "abcdef ");
}

// The integer form takes the whole text or gives 0, so "12abc" and "4k" are both 0. The size form
// knows binary suffixes and fractions: "1.5k" is 1.5 * 1024 = 1536.
TEST(OsEnv, IntegerAndSizeValues) {
    LogCapture log;
    struct Case {
        const char *value;  // null: unset
        int32_t as_int;
        uint64_t as_size;
    } cases[] = {
        {"42", 42, 42},
        {"-7", -7, 0},
        {nullptr, 0, 0},
        {"12abc", 0, 0},
        {"4k", 0, 4096},
        {"2M", 0, 2u << 20},
        {"1.5k", 0, 1536},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value) {
            ASSERT_EQ(os_setenv("VZ_TEST_ENV", c.value, 1), 0);
        } else {
            ASSERT_EQ(os_unsetenv("VZ_TEST_ENV"), 0);
        }
        EXPECT_EQ(os_getenv_int("VZ_TEST_ENV"), c.as_int);
        // A size of 0 beside a set value marks a case that is not compared, here "-7" and "12abc";
        // for the unset variable 0 is a real expectation.
        if (c.as_size || !c.value) {
            EXPECT_EQ(os_getenv_size("VZ_TEST_ENV"), c.as_size);
        }
    }
    os_unsetenv("VZ_TEST_ENV");
    EXPECT_EQ(os_getenv("VZ_TEST_ENV"), nullptr);
}

TEST(OsEnv, SetenvOverwriteAndPrintf) {
    os_unsetenv("VZ_TEST_ENV2");
    EXPECT_EQ(os_setenv("VZ_TEST_ENV2", "one", 0), 0);
    // With overwrite 0 a second set still returns 0, but the first value stays.
    EXPECT_EQ(os_setenv("VZ_TEST_ENV2", "two", 0), 0);
    EXPECT_STREQ(os_getenv("VZ_TEST_ENV2"), "one");
    EXPECT_EQ(os_setenv_printf("VZ_TEST_ENV2", "%s-%d", "x", 5), 0);
    EXPECT_STREQ(os_getenv("VZ_TEST_ENV2"), "x-5");

    // 255 characters fit; one more would be cut, so it is refused and the
    // old value stays.
    std::string v255(255, 'a');
    EXPECT_EQ(os_setenv_printf("VZ_TEST_ENV2", "%s", v255.c_str()), 0);
    EXPECT_EQ(std::string(os_getenv("VZ_TEST_ENV2")), v255);
    {
        LogCapture log;
        EXPECT_EQ(os_setenv_printf("VZ_TEST_ENV2", "%sb", v255.c_str()), -1);
    }
    EXPECT_EQ(std::string(os_getenv("VZ_TEST_ENV2")), v255);
    os_unsetenv("VZ_TEST_ENV2");
}

TEST(OsEnv, CpuModelNamesModelAndCores) {
    std::string want;
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);) {
        // rfind with position 0 matches only at the start of the line, so this is a prefix test.
        // The first match is enough, since the file repeats the line for each processor.
        if (line.rfind("model name", 0) == 0) {
            auto v = line.substr(line.find(':') + 1);
            v.erase(0, v.find_first_not_of(" \t"));
            v.erase(v.find_last_not_of(" \t") + 1);
            want = v;
            break;
        }
    }
    std::string tail = " [" + std::to_string(os_cpu_count()) + " Core]";
    // The fallback covers systems whose cpuinfo has no model line; its spelling has to match the
    // library's text exactly.
    want = (want.empty() ? "unkown cpu" : want) + tail;
    EXPECT_EQ(std::string(os_cpu_model()), want);
    // Compares pointers, not text: repeated calls must hand out the same string.
    EXPECT_EQ(os_cpu_model(), os_cpu_model());
}

TEST(OsEnv, StdinGetsReadsLines) {
    StdinPipe in("first\nsecond");
    char buf[64];
    ASSERT_NE(os_stdin_gets(buf, sizeof(buf)), nullptr);
    EXPECT_STREQ(buf, "first\n");
    ASSERT_NE(os_stdin_gets(buf, sizeof(buf)), nullptr);
    EXPECT_STREQ(buf, "second");
    // The newline is kept when there is one, and a last line without it still counts as a line;
    // only the call after that returns null.
    EXPECT_EQ(os_stdin_gets(buf, sizeof(buf)), nullptr);
}

TEST(OsEnv, WaitKeyLeavesTheKeyInInput) {
    {
        StdinPipe in("k");
        EXPECT_EQ(os_wait_key(), 0);
        char c = 0;
        // Reads the descriptor directly, past stdio's buffer, so it would find nothing if the wait
        // had consumed the key.
        EXPECT_EQ(read(0, &c, 1), 1);
        EXPECT_EQ(c, 'k');
    }
    {
        // A closed writer ends the wait too, no endless loop.
        StdinPipe in("");
        EXPECT_EQ(os_wait_key(), 0);
    }
    {
        // No standard input at all: fails rather than waiting forever.
        int saved = dup(0);
        close(0);
        EXPECT_EQ(os_wait_key(), -1);
        dup2(saved, 0);
        close(saved);
    }
}
