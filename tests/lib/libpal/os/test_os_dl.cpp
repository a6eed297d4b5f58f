/*
 * Checks the wrappers for loading shared libraries: opening, symbol lookup, closing, and the text
 * that explains a failure. The DlTest suite compiles a small plug-in once and its tests load that
 * file, or names that do not exist beside it; the plain OsDl tests use the C library. Tests that
 * care about logging keep a LogCapture alive, which sends the log lines to g_lines through a hook.
 */
#include "libpal/os/os_dl.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "liblog/log2.h"

namespace fs = std::filesystem;

namespace {

// Global because the hook is a plain function with no argument through which an object could be
// handed in.
std::vector<std::string> g_lines;

int capture(int, const char *, const char *line, int len) {
    // The string is built from the given length, so the line need not end in a terminator.
    g_lines.emplace_back(line, static_cast<size_t>(len));
    return 0;
}

// Starts with an empty list and hooks both log outputs; the destructor removes the hooks. The list
// is shared, so two of these must not overlap.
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

// A plug-in built for this test: one function and one datum.
class DlTest : public ::testing::Test {
  protected:
    // Static, since the plug-in is built once and shared by the tests of the suite.
    static fs::path dir_, so_;

    static void SetUpTestSuite() {
        char t[] = "/tmp/vz_dl_XXXXXX";
        dir_ = mkdtemp(t);
        fs::path src = dir_ / "plug.c";
        std::ofstream(src) << "int vz_plug_add(int a, int b) { return a + b; }\n"
                              "const char vz_plug_name[] = \"plug\";\n";
        so_ = dir_ / "libplug.so";
        // the target's compiler: a cross build loads objects of its own kind
        std::string cmd = std::string(VZ_TEST_CC) + " -shared -fPIC -o '" + so_.string() + "' '" + src.string() +
                          "' >/dev/null 2>&1";
        if (system(cmd.c_str()) != 0)
            so_.clear();
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void SetUp() override {
        if (so_.empty())
            GTEST_SKIP() << "no C compiler to build the test plug-in";
    }
};
fs::path DlTest::dir_, DlTest::so_;

}  // namespace

TEST_F(DlTest, LoadLookUpCallClose) {
    void *h = os_dlopen(so_.c_str());
    ASSERT_NE(h, nullptr) << os_dlerror();
    auto add = reinterpret_cast<int (*)(int, int)>(os_dlsym(h, "vz_plug_add"));
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add(40, 2), 42);
    auto name = static_cast<const char *>(os_dlsym(h, "vz_plug_name"));
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "plug");
    os_dlclose(h);
}

TEST_F(DlTest, MissingSymbolFailsAndCloseStillWorks) {
    void *h = os_dlopen(so_.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(os_dlsym(h, "vz_no_such_symbol"), nullptr);
    // The lookup's reason is still pending here; closing must not take it
    // for a failed close.
    os_dlclose(h);
    // The close has also used up the reason left by the failed lookup, so a later caller does not
    // get a stale one.
    EXPECT_EQ(os_dlerror(), nullptr);
}

TEST_F(DlTest, MissingLibraryFailsWithReason) {
    LogCapture log;
    std::string missing = (dir_ / "libnone.so").string();
    EXPECT_EQ(os_dlopen2(missing.c_str()), nullptr);
    EXPECT_TRUE(log.has("dll=" + missing));
    EXPECT_TRUE(log.has("os_dlopen " + missing + " error: "));
    // Opened again with the plain call, so that the reason read next belongs to os_dlopen itself.
    EXPECT_EQ(os_dlopen(missing.c_str()), nullptr);
    const char *why = os_dlerror();
    ASSERT_NE(why, nullptr);
    EXPECT_NE(std::string(why).find("libnone.so"), std::string::npos);
}

TEST_F(DlTest, Open2KeepsReasonForDlerror) {
    LogCapture log;
    std::string missing = (dir_ / "libgone.so").string();
    ASSERT_EQ(os_dlopen2(missing.c_str()), nullptr);
    // Logging the reason must not take it from the caller.
    const char *why = os_dlerror();
    ASSERT_NE(why, nullptr);
    EXPECT_NE(std::string(why).find("libgone.so"), std::string::npos);
    // The log and the caller get the same text.
    EXPECT_TRUE(log.has(why));
    // Read once, like the loader's own.
    EXPECT_EQ(os_dlerror(), nullptr);
}

TEST_F(DlTest, Open2LoadsAndLogs) {
    LogCapture log;
    void *h = os_dlopen2(so_.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(log.has("dll=" + so_.string()));
    EXPECT_FALSE(log.has("error"));
    os_dlclose(h);
}

// A null argument does not end the process: the failed expression is logged, and the calls that
// return a pointer give null.
TEST(OsDl, NullArgumentsAreCheckedAssertions) {
    LogCapture log;
    EXPECT_EQ(os_dlopen(nullptr), nullptr);
    EXPECT_TRUE(log.has("expr[name]: chk_assert failed"));
    EXPECT_EQ(os_dlsym(nullptr, "x"), nullptr);
    EXPECT_TRUE(log.has("expr[h && name]: chk_assert failed"));
    void *self = os_dlopen("libc.so.6");
    ASSERT_NE(self, nullptr);
    // The same text was already logged for the null handle above; without clearing, the next check
    // would pass on that old line.
    g_lines.clear();
    EXPECT_EQ(os_dlsym(self, nullptr), nullptr);
    EXPECT_TRUE(log.has("expr[h && name]: chk_assert failed"));
    os_dlclose(self);
    g_lines.clear();
    os_dlclose(nullptr);
    EXPECT_TRUE(log.has("expr[h]: chk_assert failed"));
}

TEST(OsDl, SystemLibrarySymbol) {
    void *h = os_dlopen("libc.so.6");
    ASSERT_NE(h, nullptr);
    auto my_strlen = reinterpret_cast<size_t (*)(const char *)>(os_dlsym(h, "strlen"));
    ASSERT_NE(my_strlen, nullptr);
    // Calling through the pointer shows that the address is the real function and not merely
    // non-null.
    EXPECT_EQ(my_strlen("abcd"), 4u);
    os_dlclose(h);
}
