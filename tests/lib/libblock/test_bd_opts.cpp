// The check of a location's options: the names each driver knows, the
// form of their values, the drivers that hand other names on; and a
// bounded mutation run over the option text.
#include "libblock/bd_opts.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "libblock/block.h"
#include "libpal/os/os_file.h"

namespace {

// Each test hands a location string to check(), which runs the library's option check and returns
// its result. Cases are plain tables of strings, so a new rule is covered by adding a row.
class BdOpts : public ::testing::Test {
protected:
    // Runs once before the suite's first test, not per test, so the tests share one initialised
    // library until bd_exit() closes it after the last.
    static void SetUpTestSuite() { bd_init(); }
    static void TearDownTestSuite() { bd_exit(); }
    int check(const std::string &path, uint32_t flags = OS_O_RDONLY, std::string *why = nullptr)
    {
        // A fresh zeroed record per call keeps a reason from an earlier check out of this one.
        errp_rec err = {};
        int r = bd_opts_check(path.c_str(), flags, &err);
        if (why)
            *why = errp_msg(&err);
        return r;
    }
};

TEST_F(BdOpts, KnownNamesWithGoodValuesPass)
{
    // These cover the edges of the form too: no option text, an empty text after the question
    // mark, a comma list in flags, and %32, the percent-encoded digit 2, as a volume index.
    const char *ok[] = {
        "/tmp/x",
        "/tmp/x?",
        "/tmp/x?sector_size=4096",
        "/tmp/x?sector_size=512&vol_idx=2&sector_off=63",
        "/tmp/x?flags=rw,direct",
        "/tmp/x?alg=aes&key=0011",
        "/tmp/x?connect_timeout=1&read_timeout=600&write_timeout=8",
        "/tmp/x?wcache=memory&wcache_read=1&wcache_max_size=64M",
        "/tmp/x?vol_idx=%32",
        "dev://umem_disk?size=64M",
        "dev://umem_disk?size=50",
        "vzp://u:p@127.0.0.1:1/dev/sdb?pack=none&login=key&proxy=office",
        "vzps://127.0.0.1/dev/sdb?pack=lz4&login=pwd",
        // options a URL's server gets, besides the driver's own
        "https://127.0.0.1:1/a.img?token=abc&username=u&debug=1",
    };
    // EXPECT rather than ASSERT lets the loop go on after a failure, so one run reports every
    // refused row with its path and reason.
    for (const char *p : ok) {
        std::string why;
        EXPECT_EQ(check(p, OS_O_RDONLY, &why), 0) << p << ": " << why;
    }
    // Image writers' options on the images they write.
    EXPECT_EQ(check("/tmp/c.E01?case_number=C1&examiner=Ann&pack_level=2",
                    OS_O_RDWR | OS_O_CREAT | BD_O_PROBE),
              0);
    // The accepted level depends on the image type: 6 passes here, while the next test expects 5
    // to be refused for an E01 path.
    EXPECT_EQ(check("/tmp/c.vmdk?pack_level=6", OS_O_RDWR | OS_O_CREAT | BD_O_PROBE), 0);
}

TEST_F(BdOpts, UnknownNamesAndBadValuesAreRefusedByName)
{
    struct {
        const char *path;
        uint32_t flags;
        const char *named;
    } bad[] = {
        {"/tmp/x?bogus=1", OS_O_RDONLY, "unknown option [bogus]"},
        {"/tmp/q?mark", OS_O_RDONLY, "unknown option [mark]"},
        {"/tmp/x?vol_ix=1", OS_O_RDONLY, "unknown option [vol_ix]"},
        {"/tmp/x?size=1M", OS_O_RDONLY, "unknown option [size]"},
        {"/tmp/x?pack=lz4", OS_O_RDONLY, "unknown option [pack]"},
        {"/tmp/x?sector_size=abc", OS_O_RDONLY, "[sector_size]"},
        {"/tmp/x?sector_size=1000", OS_O_RDONLY, "[sector_size]"},
        {"/tmp/x?sector_size=", OS_O_RDONLY, "[sector_size]"},
        {"/tmp/x?sector_size", OS_O_RDONLY, "[sector_size]"},
        {"/tmp/x?vol_idx=-1", OS_O_RDONLY, "[vol_idx]"},
        {"/tmp/x?sector_off=1k", OS_O_RDONLY, "[sector_off]"},
        {"/tmp/x?read_timeout=0", OS_O_RDONLY, "[read_timeout]"},
        {"/tmp/x?flags=rw,fast", OS_O_RDONLY, "[flags]"},
        {"/tmp/x?alg=des", OS_O_RDONLY, "[alg]"},
        {"/tmp/x?wcache_read=2", OS_O_RDONLY, "[wcache_read]"},
        {"/tmp/x?wcache_max_size=lots", OS_O_RDONLY, "[wcache_max_size]"},
        {"/tmp/x?sector_size=512&bogus=1", OS_O_RDONLY, "unknown option [bogus]"},
        {"dev://umem_disk?size=big", OS_O_RDONLY, "[size]"},
        {"vzp://127.0.0.1/dev/sdb?pack=zstd", OS_O_RDONLY, "[pack]"},
        {"vzp://127.0.0.1/dev/sdb?login=maybe", OS_O_RDONLY, "[login]"},
        {"vzp://127.0.0.1/dev/sdb?token=1", OS_O_RDONLY, "unknown option [token]"},
        {"https://127.0.0.1/a?debug=yes", OS_O_RDONLY, "[debug]"},
        {"/tmp/c.E01?pack_level=5", OS_O_RDWR | OS_O_CREAT | BD_O_PROBE, "[pack_level]"},
        {"/tmp/c.E01?case=C1", OS_O_RDWR | OS_O_CREAT | BD_O_PROBE, "unknown option [case]"},
    };
    for (const auto &b : bad) {
        std::string why;
        EXPECT_EQ(check(b.path, b.flags, &why), -1) << b.path;
        // A substring search leaves the rest of the wording free to change, as long as the option
        // is still named.
        EXPECT_NE(why.find(b.named), std::string::npos) << b.path << ": " << why;
    }
}

// The reason names the option, never its value: a key stays off the
// console.
TEST_F(BdOpts, TheValueIsNeverShown)
{
    std::string why;
    EXPECT_EQ(check("/tmp/x?alg=SECRETWORD", OS_O_RDONLY, &why), -1);
    EXPECT_EQ(why.find("SECRETWORD"), std::string::npos) << why;
}

// Random bytes and edits over option texts: every answer is 0 or -1, and
// a known name with a good value still passes after the noise is gone.
TEST_F(BdOpts, MutatedOptionTextsAreAnsweredSafely)
{
    // The constant seed gives the same sequence on each run, so a failing text can be reproduced.
    std::mt19937 rng(32);
    const std::string seeds[] = {"/tmp/x?sector_size=4096&vol_idx=1", "vzp://h/d?pack=lz4&login=key",
                                 "dev://umem_disk?size=1M", "https://h/a?x=%41&debug=0"};
    const char alphabet[] = "=&?%#,.-_ aZ09\x01\xff";
    for (int i = 0; i < 4000; i++) {
        // A copy is edited, so the seeds stay intact for later rounds and for the last check. The
        // 4 must match the number of seeds.
        std::string s = seeds[i % 4];
        int edits = 1 + (int)(rng() % 6);
        for (int e = 0; e < edits; e++) {
            // The extra 1 allows an insert at the very end and avoids a modulo by zero once the
            // text is empty. Erase and overwrite need an existing character, hence their bounds
            // tests.
            size_t at = rng() % (s.size() + 1);
            switch (rng() % 3) {
            case 0:
                // Subtracting 1 leaves the literal's terminating zero out of the draw.
                s.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]);
                break;
            case 1:
                if (at < s.size())
                    s.erase(at, 1);
                break;
            default:
                if (at < s.size())
                    s[at] = (char)(rng() & 0xff ? rng() & 0xff : 1);
            }
        }
        int r = check(s);
        // ASSERT ends the test at the first wrong answer and prints the text that caused it.
        ASSERT_TRUE(r == 0 || r == -1) << s;
    }
    EXPECT_EQ(check(seeds[0]), 0);
}

}  // namespace
