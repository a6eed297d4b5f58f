// Damaged media end to end: the built tool reads through the test disk
// plug-in (loaded from the ini beside a copy of the tool), which fails reads
// at chosen sectors. Checked: the fill of failed blocks and chunks, the bad
// byte count of the summary, the re-reads in chunks, retries of a failing
// pass, and the exit status.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vzdd_run.h"

namespace {

using vzrun::read_file;
using vzrun::sh;

std::string random_data(size_t n, uint32_t seed) { return vzrun::rand_bytes(n, seed); }

// The fill of a damaged chunk: the pattern's first 32 bytes, zero-padded,
// in 32-byte units.
void fill(std::string &s, size_t off, size_t len, const std::string &pat)
{
    std::string unit(32, '\0');
    memcpy(unit.data(), pat.data(), std::min<size_t>(32, pat.size()));
    for (size_t i = 0; i < len; i++)
        s[off + i] = unit[i % 32];
}

class VzddDamaged : public ::testing::Test {
protected:
    static std::string bin_dir;
    std::string dir;

    // A copy of the tool with an ini beside it naming the plug-in.
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/vzdd_bad_bin_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        bin_dir = tmpl;
        ASSERT_EQ(sh("cp '" VZ_BIN_DIR "/src/opt/vzdd/vzdd' '" VZ_TEST_PLUG_DIR "/vz_test_plug.so' '" + bin_dir + "/'"),
                  0);
        std::ofstream(bin_dir + "/vzdd.ini") << "[bd_plugins_load]\n0 = " << bin_dir << "/vz_test_plug.so\n";
    }
    static void TearDownTestSuite() { sh("rm -rf '" + bin_dir + "'"); }
    void SetUp() override
    {
        char tmpl[] = "/tmp/vzdd_bad_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        disk = random_data(1 << 20, 11);
        std::ofstream(p("disk.img"), std::ios::binary) << disk;
    }
    void TearDown() override { sh("rm -rf '" + dir + "'"); }
    std::string p(const std::string &n) const { return dir + "/" + n; }
    std::string bad_url(const std::string &opts) const { return "vzbad://" + p("disk.img") + "?" + opts; }
    int vzdd(const std::string &words)
    {
        return sh("cd '" + dir + "' && '" + bin_dir + "/vzdd' " + words + " >'" + p("out.txt") + "' 2>'" +
                  p("err.txt") + "'");
    }
    std::string err() const { return read_file(p("err.txt")); }
    // The reads the plug-in saw: (offset, length, result).
    std::vector<std::vector<long long>> trace() const
    {
        std::vector<std::vector<long long>> v;
        std::istringstream in(read_file(p("trace.txt")));
        long long a, b, c;
        while (in >> a >> b >> c)
            v.push_back({a, b, c});
        return v;
    }
    std::string disk;
};

std::string VzddDamaged::bin_dir;

// Without bad_read a failing block is written as zeros, counted, and the
// run cannot end as a success.
TEST_F(VzddDamaged, FailedBlocksAreZeroFilledAndCounted)
{
    int rc = vzdd("'if=" + bad_url("bad=100-101,1500") + "' of=out.img bs=64k");
    EXPECT_EQ(rc, 3) << err();
    std::string want = disk;
    memset(want.data(), 0, 65536);
    memset(want.data() + 11 * 65536, 0, 65536);  // sector 1500 lies in block 11
    EXPECT_TRUE(read_file(p("out.img")) == want);
    EXPECT_NE(err().find("bad_bytes: 131072"), std::string::npos) << err();
    EXPECT_NE(err().find("errno=-250"), std::string::npos) << err();
}

// With bad_read a failing block is read again in chunks of
// bad_skip_sectors; only the failing chunks take the fill pattern.
TEST_F(VzddDamaged, BadReadFillsOnlyTheFailingChunks)
{
    struct {
        int skip;
        const char *fill_str;
    } cases[] = {{4, "BAD"}, {1, "0123456789abcdef0123456789abcdef"}, {16, ""}};
    for (auto &k : cases) {
        sh("rm -f '" + p("trace.txt") + "' '" + p("out.img") + "'");
        std::string words = "'if=" + bad_url("bad=100-101,1000&trace=" + p("trace.txt")) +
                            "' of=out.img bs=64k conv=bad_read bad_skip_sectors=" + std::to_string(k.skip);
        if (k.fill_str[0])
            words += " bad_fill_str=" + std::string(k.fill_str);
        int rc = vzdd(words);
        // The run reports its damaged bytes and fails with the read-error
        // status: the user asked to pass over damaged sectors, but the copy
        // is not the medium's.
        EXPECT_EQ(rc, 3) << err();
        size_t chunk = 512u * k.skip;
        std::string want = disk;
        for (size_t s : {100, 101, 1000}) {
            size_t at = s * 512 / chunk * chunk;
            fill(want, at, chunk, k.fill_str);
        }
        size_t chunks = k.skip >= 2 ? 2 : 3;  // 100 and 101 share a chunk unless chunks are one sector
        EXPECT_TRUE(read_file(p("out.img")) == want) << k.skip;
        EXPECT_NE(err().find("bad_bytes: " + std::to_string(chunks * chunk) + " "), std::string::npos)
            << k.skip << ": " << err();
        // The failing 64 KiB blocks are read again chunk by chunk, the
        // others once.
        int whole = 0, pieces = 0;
        for (auto &t : trace()) {
            if (t[1] == 65536)
                whole++;
            else {
                EXPECT_EQ(t[1], (long long)chunk);
                EXPECT_TRUE(t[0] / 65536 == 0 || t[0] / 65536 == 7) << t[0];
                pieces++;
            }
        }
        EXPECT_EQ(whole, 16);
        EXPECT_EQ(pieces, (int)(2 * 65536 / chunk));
    }
}

// A copy with filled sectors prints the digests of what it wrote, fill
// included, and says how many bytes are fill; the status stays 3.
TEST_F(VzddDamaged, DigestsOfAFilledCopyCoverTheFill)
{
    for (const char *extra : {"", " conv=bad_read bad_skip_sectors=1 bad_fill_str=BAD"}) {
        SCOPED_TRACE(extra);
        sh("rm -f '" + p("out.img") + "'");
        int rc = vzdd("'if=" + bad_url("bad=100,1500") + "' of=out.img bs=64k status=md5,sha1" + extra);
        EXPECT_EQ(rc, 3) << err();
        std::string out = read_file(p("out.txt"));
        std::string md5 = vzrun::first_word(vzrun::sh_out("md5sum '" + p("out.img") + "'"));
        std::string sha1 = vzrun::first_word(vzrun::sh_out("sha1sum '" + p("out.img") + "'"));
        long long filled = extra[0] ? 2 * 512 : 2 * 65536;
        EXPECT_NE(out.find("MD5: " + md5 + " (covers " + std::to_string(filled) + " filled bytes)\n"),
                  std::string::npos) << out;
        EXPECT_NE(out.find("SHA1: " + sha1 + " (covers " + std::to_string(filled) + " filled bytes)\n"),
                  std::string::npos) << out;
    }
}

// Errors that are not media errors fail the pass; the next pass reopens
// and goes on where it stopped, within the retry limit.
TEST_F(VzddDamaged, FailingPassesAreRetried)
{
    int rc = vzdd("'if=" + bad_url("bad=300&fail=2&errno=110&trace=" + p("trace.txt")) +
                  "' of=out.img bs=64k retry_open=3 retry_delay_seconds=0");
    EXPECT_EQ(rc, 0) << err();
    EXPECT_TRUE(read_file(p("out.img")) == disk);
    int at_block2 = 0;
    for (auto &t : trace())
        at_block2 += t[0] == 131072;
    EXPECT_EQ(at_block2, 3);  // two failures, then the read that worked

    rc = vzdd("'if=" + bad_url("bad=300&fail=9&errno=110") + "' of=out2.img bs=64k retry_open=1 retry_delay_seconds=0");
    EXPECT_EQ(rc, 3) << err();
    EXPECT_EQ(read_file(p("out2.img")), disk.substr(0, 131072));
}

// A plug-in the ini names from a folder others can write is not loaded:
// its locations find no driver.
TEST_F(VzddDamaged, PlugInFromAnOpenFolderIsRefused)
{
    std::string open_dir = p("open");
    ASSERT_EQ(sh("mkdir -p '" + open_dir + "/bin' && cp '" + bin_dir + "/vzdd' '" + bin_dir +
                 "/vz_test_plug.so' '" + open_dir + "/bin/' && chmod 0777 '" + open_dir + "/bin'"),
              0);
    std::ofstream(open_dir + "/bin/vzdd.ini") << "[bd_plugins_load]\n0 = " << open_dir << "/bin/vz_test_plug.so\n";
    int rc = sh("'" + open_dir + "/bin/vzdd' 'if=" + bad_url("bad=1") + "' of='" + p("o.img") + "' 2>'" + p("err.txt") +
                "'");
    EXPECT_EQ(rc, 2) << err();
    EXPECT_NE(err().find("no driver for"), std::string::npos) << err();
}

}  // namespace
