/*
 * Compares the CRC functions with fixed check values and the file variant with the one-shot CRC
 * over the same bytes. The file cases share a fixture that makes a temporary directory before each
 * test and removes it afterwards. Between them they cover an empty, a missing and a large file and
 * a slow pipe.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "libpal/hash/hash_crc.h"

namespace {
// The array also holds a terminator, so the tests pass a length of 9.
const char kDigits[] = "123456789";
}

TEST(HashCrc, CheckValuesOverTheNineDigits)
{
    EXPECT_EQ(hash_crc8(kDigits, 9, 0), 0xF4);
    EXPECT_EQ(hash_crc16(kDigits, 9, 0), 0xE8FE);
    EXPECT_EQ(hash_crc16(kDigits, 9, 0xFFFF), 0xE7AE); // CMS check value, bytes exchanged
    EXPECT_EQ(hash_crc32(kDigits, 9, 0), 0xCBF43926u);
    EXPECT_EQ(hash_crc64(kDigits, 9, 0), 0xE9C6D914C4B8D9CAull);
}

TEST(HashCrc, Crc32ChainsAcrossPieces)
{
    uint32_t a = hash_crc32("1234", 4, 0);
    // The last argument carries the CRC of the bytes before, so two pieces give the value of the
    // whole; a piece of length 0 hands it back unchanged.
    EXPECT_EQ(hash_crc32("56789", 5, a), 0xCBF43926u);
    EXPECT_EQ(hash_crc32("x", 0, 0x1234), 0x1234u);
}

TEST(HashCrc, Crc32Text)
{
    EXPECT_STREQ(hash_crc32_str("", 0), "0");
    EXPECT_STREQ(hash_crc32_str(kDigits, 9), "cbf43926");
}

TEST(HashCrc, Crc8OfNullFailsSoftly)
{
    EXPECT_EQ(hash_crc8(nullptr, 5, 0), 0);
}

class HashCrcFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vz_crc_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
    std::string write(const std::string &name, const std::string &data)
    {
        std::string p = dir_ + "/" + name;
        FILE *f = std::fopen(p.c_str(), "wb");
        std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
        return p;
    }
    std::string dir_;
};

TEST_F(HashCrcFile, EmptyFileIsZero)
{
    // The preset 77 shows whether the call wrote a result: success on an empty file stores 0, a
    // failed open leaves 77.
    uint32_t crc = 77;
    EXPECT_EQ(hash_crc32_file(write("e", "").c_str(), &crc), 0);
    EXPECT_EQ(crc, 0u);
}

TEST_F(HashCrcFile, MissingFileLeavesTheValue)
{
    uint32_t crc = 77;
    EXPECT_EQ(hash_crc32_file((dir_ + "/none").c_str(), &crc), -1);
    EXPECT_EQ(crc, 77u);
}

TEST_F(HashCrcFile, LargerThanTheReadBufferMatchesOneShot)
{
    // An odd length, so a read buffer of even size ends on a partial read.
    std::string data(5 * 1024 * 1024 + 17, 0);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = char(i * 2654435761u >> 24);
    uint32_t crc = 0;
    EXPECT_EQ(hash_crc32_file(write("big", data).c_str(), &crc), 0);
    EXPECT_EQ(crc, hash_crc32(data.data(), data.size(), 0));
}

// A pipe hands data over in pieces smaller than the read buffer: every
// piece must be counted, not just the first.
TEST_F(HashCrcFile, FifoWithShortReadsCountsEveryByte)
{
    std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string data(300000, 'z');
    // Opening a FIFO waits for the other end, so the writer needs its own process.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        FILE *f = std::fopen(fifo.c_str(), "wb");
        for (size_t off = 0; off < data.size(); off += 1000) {
            std::fwrite(data.data() + off, 1, 1000, f);
            // Without the flush, stdio would merge the 1000-byte pieces into larger writes.
            std::fflush(f);
            usleep(100);
        }
        std::fclose(f);
        _exit(0);
    }
    uint32_t crc = 0;
    EXPECT_EQ(hash_crc32_file(fifo.c_str(), &crc), 0);
    int st;
    waitpid(pid, &st, 0);
    EXPECT_EQ(crc, hash_crc32(data.data(), data.size(), 0));
}
