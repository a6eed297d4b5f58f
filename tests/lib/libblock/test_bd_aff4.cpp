// The AFF4 driver over the stand-in library: loading only from the
// configured absolute path of a file no one else may change, once per
// process even for concurrent opens, read-only opens, clamped reads, and
// the library's errors as the system's codes. The load state lives for the
// process, so each case runs in a child of its own.
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include "bd_test_env.h"
#include "libblock/bd_aff4.h"
#include "libpal/os/os_file.h"

namespace {

// A copy of the stand-in that passes the ownership checks.
std::string safe_lib()
{
    // The directory may be there already, so the result of mkdir is not looked at; a real failure
    // shows up in the cp below.
    std::string dst = bdt_path("lib/libaff4.so");
    mkdir(bdt_path("lib").c_str(), 0755);
    // The chmod fixes the mode at 755 whatever the source file's mode and the umask are, so
    // neither group nor others can write the copy. SettingsThatLoadNothing makes the opposite case
    // from this copy with mode 777.
    std::string cmd = "cp '" VZ_TEST_AFF4_LIB "' '" + dst + "' && chmod 755 '" + dst + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
    return dst;
}

std::string container(const std::string &name, const std::string &data)
{
    std::string out = "AFF4TEST";
    uint64_t n = data.size();
    // Low byte first: 300001 is 0x493E1 and goes out as E1 93 04 and five zero bytes.
    for (int i = 0; i < 8; i++)
        out += (char)(n >> (8 * i));
    std::ofstream(bdt_path(name), std::ios::binary | std::ios::trunc) << out << data;
    return bdt_path(name);
}

// RTLD_NOLOAD gives a handle only when the library is already in the process, so the question
// itself loads nothing.
bool loaded(const std::string &lib) { return dlopen(lib.c_str(), RTLD_NOW | RTLD_NOLOAD) != NULL; }

// 0 when the open fails with text in its reason.
int open_fails_with(const std::string &path, uint32_t flags, const char *text)
{
    // The results 10 (the open worked) and 11 (it failed for another reason) become the exit
    // status of the child process, so a failed case tells which of the two happened.
    errp_rec e = {};
    bd_dev *d = bd_open2s(path.c_str(), flags | BD_O_PROBE, NULL, &e);
    if (d) {
        bd_close(d);
        return 10;
    }
    return strstr(errp_msg(&e), text) ? 0 : 11;
}

TEST(BdAff4, ProbeTakesLocalAff4PathsOnly)
{
    struct Case {
        const char *url;
        int want;
    };
    for (Case c : {Case{"/x/image.aff4", 0}, Case{"/x/IMAGE.AFF4", 0}, Case{"file:///x/a.aff4", 0},
                   Case{"http://h/a.aff4", -1}, Case{"vzp://h/a.aff4", -1}, Case{"/x/a.aff4.txt", -1}})
        EXPECT_EQ(bdrv_aff4_probe(c.url, OS_O_RDONLY, NULL), c.want) << c.url;
    EXPECT_EQ(bd_drv_type("/x/image.aff4"), BD_DRV_AFF4);
}

TEST(BdAff4, SettingsThatLoadNothing)
{
    // In this style the child starts the test program anew and runs the test up to its own
    // EXPECT_EXIT, so it begins with no library loaded. The lines before that point run in the
    // child too and must bear being repeated.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string lib = safe_lib();
    std::string img = container("a.aff4", "data");
    // The same bytes as the good copy with mode 777, so its mode and place are what sets it apart,
    // not its contents.
    std::string loose = bdt_path("loose.so");
    system(("cp '" + lib + "' '" + loose + "' && chmod 777 '" + loose + "'").c_str());
    struct Case {
        const char *why;
        std::string value;
    };
    const Case cases[] = {{"unset", ""}, {"relative", "lib/libaff4.so"}, {"writable by others", loose},
                          {"missing", bdt_path("none.so")}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // The status names the step that went wrong: 10 or 11 from open_fails_with, 12 when a copy
        // of the library is in the process although both opens failed.
        EXPECT_EXIT(
            {
                if (c.value.empty())
                    unsetenv(BD_AFF4_LIB_ENV);
                else
                    setenv(BD_AFF4_LIB_ENV, c.value.c_str(), 1);
                int r = open_fails_with(img, OS_O_RDONLY, "libaff4 init failed");
                // A failed load is never tried again, even once the setting is right.
                setenv(BD_AFF4_LIB_ENV, lib.c_str(), 1);
                r = r ? r : open_fails_with(img, OS_O_RDONLY, "libaff4 init failed");
                _exit(r ? r : loaded(lib) || loaded(loose) ? 12 : 0);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST(BdAff4, WriteOpenRefusedBeforeLoading)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string lib = safe_lib();
    std::string img = container("w.aff4", "data");
    // The setting is right here, so the refusal can't come from a failed load; status 12 means the
    // library was loaded before the flags were looked at.
    EXPECT_EXIT(
        {
            setenv(BD_AFF4_LIB_ENV, lib.c_str(), 1);
            int r = open_fails_with(img, OS_O_RDWR, "Only read-only operations are supported");
            _exit(r ? r : loaded(lib) ? 12 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Runs in the child. Each check has its own result, 20 to 30, which the parent sees as the exit
// status instead of 0. The setting must be made before the first open, because the outcome of the
// load is kept for the process.
int reads_through_library(const std::string &lib)
{
    setenv(BD_AFF4_LIB_ENV, lib.c_str(), 1);
    // The size is no multiple of 512, so the last sector is partial. As 31 is odd, the byte
    // pattern repeats only after 256 bytes, and data shifted by less than that doesn't compare
    // equal.
    std::string data(300001, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)(i * 31 + 7);
    std::string img = container("r.aff4", data);
    // Concurrent first opens load the library once.
    std::atomic<int> opened{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; i++)
        ts.emplace_back([&] {
            errp_rec e = {};
            bd_dev *d = bd_open2s(img.c_str(), OS_O_RDONLY | BD_O_PROBE, NULL, &e);
            if (d) {
                opened++;
                bd_close(d);
            }
        });
    for (auto &t : ts)
        t.join();
    if (opened != 8)
        return 20;
    // Takes a handle to the copy the driver loaded, to ask its own counter; a fresh load here
    // would spoil the count.
    void *h = dlopen(lib.c_str(), RTLD_NOW | RTLD_NOLOAD);
    auto inits = h ? reinterpret_cast<int (*)(void)>(dlsym(h, "aff4_stand_in_inits")) : NULL;
    if (inits == NULL || inits() != 1)
        return 21;

    errp_rec e = {};
    bd_dev *d = bd_open2s(img.c_str(), OS_O_RDONLY | BD_O_PROBE, NULL, &e);
    if (d == NULL || bd_size(d) != (int64_t)data.size() || bd_dev_drv_type(d) != BD_DRV_AFF4)
        return 22;
    std::string got(data.size(), '\0');
    if (bd_pread(d, &got[0], (uint32_t)got.size(), 0) != (int)got.size() || got != data)
        return 23;
    char buf[100];
    // Asks for 100 bytes at offset 299991, where 10 are left: the read is cut to 10, not refused.
    if (bd_pread(d, buf, sizeof buf, (int64_t)data.size() - 10) != 10 || memcmp(buf, &data[data.size() - 10], 10))
        return 24;
    // Exactly at the end a read returns 0, which is no error.
    if (bd_pread(d, buf, sizeof buf, (int64_t)data.size()) != 0)
        return 25;
    bd_dev_info info;
    if (bd_info(d, &info) != 0 || strcmp(info.drv_type, "aff4") != 0 || info.size_type != BLOCK_SIZE_FIXED)
        return 26;
    if (bd_sync(d) != -1 || bd_last_errno(d) != VERR_NOT_SUPPORTED)
        return 27;
    bd_close(d);

    // The library's errno becomes the system's code.
    std::ofstream(bdt_path("bad.aff4")) << "not a container";
    if (open_fails_with(bdt_path("bad.aff4"), OS_O_RDONLY, "") != 0)
        return 28;
    d = bd_open2s(container("ioerr.aff4", "xyz").c_str(), OS_O_RDONLY | BD_O_PROBE, NULL, &e);
    if (d == NULL)
        return 29;
    int n = bd_pread(d, buf, 3, 0);
    // Taken before the close, as the error is kept with the device.
    int code = bd_last_errno(d);
    bd_close(d);
    return n == -1 && code == os_verr_get(EIO) ? 0 : 30;
}

TEST(BdAff4, ReadsThroughTheLibrary)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string lib = safe_lib();
    // _exit ends the child with the result at once, without running exit handlers or static
    // destructors.
    EXPECT_EXIT(_exit(reads_through_library(lib)), ::testing::ExitedWithCode(0), "");
}

}  // namespace
