// Partitions and write caches end to end with the built tool: a partition
// copied by "vol_idx" equals GNU dd's copy at the start and length the
// partitioning tool reports; writes through "wcache" (a cache file, a
// project file, memory) leave the source as it was and read back.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "vzdd_run.h"

namespace {

using vzrun::kBin;
using vzrun::read_file;
using vzrun::sh;
using vzrun::have;

std::string run(const std::string &cmd) { return vzrun::sh_out(cmd); }
std::string random_data(size_t n, uint32_t seed) { return vzrun::rand_bytes(n, seed); }

class VzddOverlay : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        char tmpl[] = "/tmp/vzdd_ovl_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { sh("rm -rf '" + dir + "'"); }
    std::string p(const std::string &n) const { return dir + "/" + n; }
    int vzdd(const std::string &words)
    {
        return sh("cd '" + dir + "' && VZ_CACHE='" + dir + "' '" + kBin + "' " + words + " >'" + p("out.txt") +
                  "' 2>'" + p("err.txt") + "'");
    }
    std::string err() const { return read_file(p("err.txt")); }
    void image(const std::string &name, size_t size, uint32_t seed)
    {
        std::ofstream(p(name), std::ios::binary) << random_data(size, seed);
    }
    // Every partition the tool listed, copied by index and by GNU dd.
    void expect_partitions(const std::string &img, const std::vector<std::pair<long long, long long>> &parts)
    {
        ASSERT_FALSE(parts.empty());
        for (size_t i = 0; i < parts.size(); i++) {
            std::string n = std::to_string(i + 1);
            ASSERT_EQ(vzdd("'if=" + img + "?vol_idx=" + n + "' of=part" + n + ".raw bs=64k"), 0) << err();
            ASSERT_EQ(sh("cd '" + dir + "' && dd if='" + img + "' of=ref" + n + ".raw skip=" +
                         std::to_string(parts[i].first) + " count=" + std::to_string(parts[i].second) +
                         " status=none"),
                      0);
            EXPECT_EQ(sh("cmp -s '" + p("part" + n + ".raw") + "' '" + p("ref" + n + ".raw") + "'"), 0) << img << " " << n;
            EXPECT_EQ(read_file(p("part" + n + ".raw")).size(), (size_t)parts[i].second * 512);
        }
        EXPECT_NE(vzdd("'if=" + img + "?vol_idx=" + std::to_string(parts.size() + 1) + "' of=x.raw"), 0);
        EXPECT_NE(err().find("valid values: 1-" + std::to_string(parts.size())), std::string::npos) << err();
    }
};

TEST_F(VzddOverlay, PartitionsOfAnMbrDiskMatchGnuDd)
{
    if (!have("sfdisk") || !have("dd"))
        GTEST_SKIP() << "no sfdisk or dd";
    image("mbr.img", 8 << 20, 3);
    ASSERT_EQ(sh("printf 'label: dos\\nstart=2048, size=2048, type=83\\nstart=6144, size=8192, type=5\\n"
                 "start=8192, size=1024, type=83\\nstart=12288, size=2048, type=7\\n' | sfdisk -q '" + p("mbr.img") + "'"),
              0);
    std::vector<std::pair<long long, long long>> parts;
    std::regex re(R"(start=\s*(\d+), size=\s*(\d+), type=(\w+))");
    std::istringstream in(run("sfdisk --dump '" + p("mbr.img") + "'"));
    std::smatch m;
    for (std::string line; std::getline(in, line);)
        if (std::regex_search(line, m, re) && m[3] != "5")
            parts.push_back({std::stoll(m[1]), std::stoll(m[2])});
    ASSERT_EQ(parts.size(), 3u);
    expect_partitions("mbr.img", parts);
}

TEST_F(VzddOverlay, PartitionsOfGptAndPartedLabelsMatchGnuDd)
{
    if (!have("sgdisk") || !have("parted") || !have("dd"))
        GTEST_SKIP() << "no sgdisk, parted or dd";
    image("gpt.img", 8 << 20, 4);
    ASSERT_EQ(sh("sgdisk -n 1:2048:4095 -n 2:6000:9999 '" + p("gpt.img") + "' >/dev/null"), 0);
    std::vector<std::pair<long long, long long>> parts;
    std::regex re(R"(^\s+\d+\s+(\d+)\s+(\d+)\s)");
    std::istringstream in(run("sgdisk -p '" + p("gpt.img") + "'"));
    std::smatch m;
    for (std::string line; std::getline(in, line);)
        if (std::regex_search(line, m, re))
            parts.push_back({std::stoll(m[1]), std::stoll(m[2]) - std::stoll(m[1]) + 1});
    expect_partitions("gpt.img", parts);

    for (std::string label : {"amiga", "dvh"}) {
        image(label + ".img", 8 << 20, 5);
        ASSERT_EQ(sh("parted -s '" + p(label + ".img") + "' mklabel " + label +
                     " mkpart primary 3MiB 4MiB mkpart primary 5MiB 7MiB >/dev/null 2>&1"),
                  0);
        std::vector<std::pair<int, std::pair<long long, long long>>> numbered;
        std::regex pre(R"(^\s*(\d+)\s+(\d+)s\s+(\d+)s\s+(\d+)s)");
        std::istringstream pin(run("parted -s '" + p(label + ".img") + "' unit s print"));
        for (std::string line; std::getline(pin, line);)
            if (std::regex_search(line, m, pre))
                numbered.push_back({std::stoi(m[1]), {std::stoll(m[2]), std::stoll(m[4])}});
        std::sort(numbered.begin(), numbered.end());
        parts.clear();
        for (auto &n : numbered)
            parts.push_back(n.second);
        expect_partitions(label + ".img", parts);
    }
}

// of=disk.img?wcache=cache.vzi: the image keeps its bytes, the written
// blocks come back through the cache (and through the project file written
// beside it), the others from the image; a second run sees the first.
TEST_F(VzddOverlay, WritesThroughACacheLeaveTheSourceAsItWas)
{
    image("disk.img", 4 << 20, 6);
    image("new.img", 3 * 65536, 7);
    std::string disk = read_file(p("disk.img")), fresh = read_file(p("new.img"));
    ASSERT_EQ(vzdd("if=new.img 'of=disk.img?wcache=cache.vzi' bs=64k seek=10"), 0) << err();
    EXPECT_TRUE(read_file(p("disk.img")) == disk);
    std::string want = disk;
    want.replace(10 * 65536, fresh.size(), fresh);
    for (const std::string &src : {std::string("disk.img?wcache=cache.vzi"), std::string("cache.vzi.vzi")}) {
        ASSERT_EQ(vzdd("'if=" + src + "' of=back.img bs=64k"), 0) << src << ": " << err();
        EXPECT_TRUE(read_file(p("back.img")) == want) << src;
    }
    struct stat st;
    ASSERT_EQ(stat(p("cache.vzi.vzi").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A second write, then both show.
    ASSERT_EQ(vzdd("if=new.img 'of=cache.vzi.vzi' bs=64k count=1"), 0) << err();
    want.replace(0, 65536, fresh.substr(0, 65536));
    ASSERT_EQ(vzdd("'if=disk.img?wcache=cache.vzi' of=back.img bs=64k"), 0) << err();
    EXPECT_TRUE(read_file(p("back.img")) == want);
    EXPECT_TRUE(read_file(p("disk.img")) == disk);
    // The cache belongs to disk.img: another source is refused.
    image("other.img", 4 << 20, 8);
    EXPECT_NE(vzdd("'if=other.img?wcache=cache.vzi' of=x.img"), 0);
    EXPECT_NE(err().find("belongs to another source"), std::string::npos) << err();
}

TEST_F(VzddOverlay, MemoryCacheAndReadCaching)
{
    image("disk.img", 2 << 20, 9);
    image("new.img", 65536, 10);
    std::string disk = read_file(p("disk.img"));
    ASSERT_EQ(vzdd("if=new.img 'of=disk.img?wcache=memory' bs=64k"), 0) << err();
    EXPECT_TRUE(read_file(p("disk.img")) == disk);
    EXPECT_EQ(sh("test $(ls -A '" + dir + "' | grep -v -e disk.img -e new.img -e .txt | wc -l) -eq 0"), 0);
    // Reading with read caching keeps what was read, up to its limit; the
    // input is opened read-only, so the cache needs "flags=rw".
    ASSERT_EQ(vzdd("'if=disk.img?wcache=rc.cache&wcache_read=1&wcache_max_size=1M&flags=rw' of=back.img bs=1M"), 0)
        << err();
    EXPECT_TRUE(read_file(p("back.img")) == disk);
    struct stat st;
    ASSERT_EQ(stat(p("rc.cache").c_str(), &st), 0);
    EXPECT_EQ((uint64_t)st.st_size, 24u + 2 * 8 + (1u << 20));
}

// A source whose length is no multiple of 512 reads through a write cache
// to its last byte, as the plain source reads it; writes of any length at
// any byte land as GNU dd puts them on the file itself.
TEST_F(VzddOverlay, AnyLengthAndAnyByteThroughACache)
{
    image("src", 6283004, 11);
    std::string src = read_file(p("src"));
    for (const char *bs : {"1M", "64k", "1000"}) {
        SCOPED_TRACE(bs);
        unlink(p("back").c_str());
        ASSERT_EQ(vzdd(std::string("'if=src?wcache=t.cache&flags=rw' of=back bs=") + bs), 0) << err();
        EXPECT_TRUE(read_file(p("back")) == src);
    }
    if (!have("dd"))
        GTEST_SKIP() << "no dd";
    image("small", 3000, 12);
    ASSERT_EQ(sh("cp '" + p("src") + "' '" + p("ref") + "'"), 0);
    const struct {
        const char *words;  // the same for both tools
    } writes[] = {
        {"bs=1000 count=1 seek=12345 oflag=seek_bytes"},
        {"bs=1 count=7 seek=1048573 oflag=seek_bytes"},
        {"bs=3000 seek=6280004 oflag=seek_bytes"},
        {"bs=1000 count=2 skip=1 seek=3"},
    };
    for (const auto &w : writes) {
        SCOPED_TRACE(w.words);
        ASSERT_EQ(vzdd(std::string("if=small 'of=src?wcache=w.cache' conv=notrunc ") + w.words), 0) << err();
        ASSERT_EQ(sh("cd '" + dir + "' && dd if=small of=ref conv=notrunc status=none " + w.words), 0);
    }
    EXPECT_TRUE(read_file(p("src")) == src);
    ASSERT_EQ(vzdd("'if=src?wcache=w.cache' of=view bs=64k"), 0) << err();
    EXPECT_EQ(sh("cmp -s '" + p("view") + "' '" + p("ref") + "'"), 0);
}

// A request the device refuses as invalid fails the same way every time:
// the job ends at once (status 1) and is not retried for minutes. Here the
// cipher cannot take the source's last 1040124 bytes, no whole sectors.
TEST_F(VzddOverlay, AnInvalidRequestIsNotRetried)
{
    image("src", 6283004, 13);
    const std::string key(64, 'a');
    ASSERT_EQ(vzdd("'if=src?alg=aes&key=" + key + "' of=o bs=1M retry_timeout_minutes=1 retry_delay_seconds=1"), 1)
        << err();
    std::string e = err();
    size_t first = e.find("crypt must 512 alignment");
    ASSERT_NE(first, std::string::npos) << e;
    EXPECT_EQ(e.find("crypt must 512 alignment", first + 1), std::string::npos) << e;
    EXPECT_EQ(e.find(key), std::string::npos);
}

// A link planted at the name of the project the cache writes beside it
// refuses the run; what the link names keeps its bytes and its mode.
TEST_F(VzddOverlay, APlantedLinkIsNeverWrittenThrough)
{
    image("base.img", 1 << 20, 14);
    image("victim", 4096, 15);
    std::string victim = read_file(p("victim"));
    ASSERT_EQ(chmod(p("victim").c_str(), 0644), 0);
    ASSERT_EQ(symlink(p("victim").c_str(), p("new.vzi").c_str()), 0);
    EXPECT_EQ(vzdd("if=/dev/zero 'of=base.img?wcache=new.file' bs=512 count=1 conv=notrunc"), 1);
    EXPECT_NE(err().find("project=[" + p("new.vzi") + "] exists and is not a regular file of this user"),
              std::string::npos)
        << err();
    EXPECT_TRUE(read_file(p("victim")) == victim);
    struct stat st;
    ASSERT_EQ(stat(p("victim").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_NE(access(p("new.file").c_str(), F_OK), 0);
}

}  // namespace
