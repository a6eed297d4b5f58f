// The wipe of the built tool: files and a loop device checked byte for
// byte, the zero wipe written (not punched) as st_blocks shows, random
// wipes, seek and count, and the refusals.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "vzdd_run.h"

using namespace vzrun;

namespace {

using VzddClear = Dir;

bool all_are(const std::string &s, size_t from, size_t to, unsigned char v)
{
    for (size_t i = from; i < to; i++)
        if ((unsigned char)s[i] != v)
            return false;
    return true;
}

// Every byte of the file takes the value; the length stays.
TEST_F(VzddClear, WipesFilesByteForByte)
{
    struct {
        const char *word;
        int value;  // -1 random
        size_t len;
        const char *words;
    } cases[] = {
        {"00", 0, 100000, "bs=4096 bs_count=3"}, {"ff", 0xff, 100000, "bs=4096"},
        {"5A", 0x5a, 12288, "bs=4096 bs_count=3"}, {"1", 1, 1, ""},
        {"00", 0, 0, ""},                          {"a5", 0xa5, 5 << 20, ""},
        {"100", -1, 1 << 20, "bs=64k"},            {"100", -1, 777, "bs=512"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.word) + " " + std::to_string(c.len) + " " + c.words);
        std::string old = rand_bytes(c.len, (uint32_t)c.len + 3);
        write_file(p("disk"), old);
        ASSERT_EQ(vzdd("of=disk clear_mode=" + std::string(c.word) + " " + c.words), 0) << err();
        std::string now = read_file(p("disk"));
        ASSERT_EQ(now.size(), c.len);
        if (c.value >= 0) {
            EXPECT_TRUE(all_are(now, 0, now.size(), (unsigned char)c.value));
        } else {
            // Random bytes: nothing of the old data stays in place, and
            // every value turns up about as often as the others.
            size_t same = 0, seen[256] = {};
            for (size_t i = 0; i < now.size(); i++) {
                same += now[i] == old[i];
                seen[(unsigned char)now[i]]++;
            }
            EXPECT_LT(same, now.size() / 64 + 8);
            if (c.len >= (1 << 20)) {
                for (size_t v = 0; v < 256; v++)
                    EXPECT_NEAR((double)seen[v], c.len / 256.0, c.len / 256.0 * 0.2) << v;
            }
        }
        EXPECT_NE(err().find(std::to_string(c.len) + " bytes ("), std::string::npos) << err();
        EXPECT_NE(err().find(") clear, "), std::string::npos) << err();
    }
    // The header names the value.
    write_file(p("disk"), "xyz");
    ASSERT_EQ(vzdd("of=disk clear_mode=5a bs_count=3"), 0);
    EXPECT_NE(err().find("clear_chr=[5A]\nclear_bs_count=[3]\n"), std::string::npos) << err();
    ASSERT_EQ(vzdd("of=disk clear_mode=100"), 0);
    EXPECT_NE(err().find("clear_chr=[RANDOM]\n"), std::string::npos) << err();
    // Two random wipes differ.
    write_file(p("disk"), std::string(65536, 'x'));
    ASSERT_EQ(vzdd("of=disk clear_mode=100"), 0);
    std::string first = read_file(p("disk"));
    ASSERT_EQ(vzdd("of=disk clear_mode=100"), 0);
    EXPECT_NE(read_file(p("disk")), first);
}

// seek and count choose the blocks (bs = ibs x bs_count); the rest of the
// file stays, and a wipe never makes a file longer.
TEST_F(VzddClear, SeekAndCount)
{
    std::string old = rand_bytes(100000, 7);
    struct {
        const char *words;
        size_t from, to;
    } cases[] = {
        {"bs=4096 seek=2 count=3", 8192, 20480},
        {"bs=4096 bs_count=2 seek=1 count=2", 8192, 8192 + 16384},
        {"bs=4096 seek=20", 81920, 100000},
        {"bs=4096 count=1000", 0, 100000},
        {"bs=1000 oflag=seek_bytes seek=99999", 99999, 100000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.words);
        write_file(p("disk"), old);
        ASSERT_EQ(vzdd("of=disk clear_mode=ff " + std::string(c.words)), 0) << err();
        std::string now = read_file(p("disk"));
        ASSERT_EQ(now.size(), old.size());
        EXPECT_EQ(now.substr(0, c.from), old.substr(0, c.from));
        EXPECT_TRUE(all_are(now, c.from, c.to, 0xff));
        EXPECT_EQ(now.substr(c.to), old.substr(c.to));
    }
}

// A zero wipe writes its zeros: a sparse file ends fully allocated, and the
// blocks of a written file stay allocated.
TEST_F(VzddClear, ZeroWipeIsWrittenNotPunched)
{
    const off_t size = 4 << 20;
    ASSERT_EQ(sh("truncate -s " + std::to_string(size) + " '" + p("sparse") + "'"), 0);
    struct stat st;
    ASSERT_EQ(stat(p("sparse").c_str(), &st), 0);
    if ((off_t)st.st_blocks * 512 >= size)
        GTEST_SKIP() << "this file system does not make sparse files";
    ASSERT_EQ(vzdd("of=sparse clear_mode=00 bs=1M"), 0) << err();
    ASSERT_EQ(stat(p("sparse").c_str(), &st), 0);
    EXPECT_GE((off_t)st.st_blocks * 512, size);
    EXPECT_EQ(st.st_size, size);

    write_file(p("full"), rand_bytes((size_t)size, 8));
    ASSERT_EQ(vzdd("of=full clear_mode=00"), 0) << err();
    ASSERT_EQ(stat(p("full").c_str(), &st), 0);
    EXPECT_GE((off_t)st.st_blocks * 512, size);
    EXPECT_TRUE(all_are(read_file(p("full")), 0, (size_t)size, 0));
}

// A disk: the whole device is wiped, through its own size.
TEST_F(VzddClear, WipesALoopDevice)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for losetup";
    write_file(p("backing"), rand_bytes(3 << 20, 9));
    std::string dev = first_word(sh_out("losetup -f --show '" + p("backing") + "' 2>/dev/null"));
    if (dev.empty())
        GTEST_SKIP() << "losetup not allowed here";
    for (const char *v : {"5a", "00", "100"}) {
        SCOPED_TRACE(v);
        std::string before = read_file(p("backing"));
        int rc = vzdd("of=" + dev + " clear_mode=" + std::string(v) + " bs=256k");
        sh("blockdev --flushbufs " + dev + " 2>/dev/null");
        EXPECT_EQ(rc, 0) << err();
        std::string now = read_file(p("backing"));
        ASSERT_EQ(now.size(), (size_t)(3 << 20));
        if (std::string(v) == "100")
            EXPECT_NE(now, before);
        else
            EXPECT_TRUE(all_are(now, 0, now.size(), (unsigned char)std::stoi(v, nullptr, 16)));
        EXPECT_NE(err().find("3145728 bytes ("), std::string::npos) << err();
    }
    sh("losetup -d " + dev);
}

// Refused: a target that is not there (none is made), values out of range.
TEST_F(VzddClear, Refusals)
{
    EXPECT_EQ(vzdd("of=missing clear_mode=00"), 1);
    EXPECT_NE(access(p("missing").c_str(), F_OK), 0);
    for (const char *bad : {"101", "zz", "-1", "+5", ""}) {
        SCOPED_TRACE(bad);
        write_file(p("disk"), "keep");
        EXPECT_EQ(vzdd("of=disk clear_mode=" + std::string(bad)), 1);
        EXPECT_EQ(read_file(p("disk")), "keep");
    }
}

}  // namespace
