// The sync mode of the built tool: the target ends byte-identical to the
// source (cmp), only the differing hash blocks are written (the summary's
// sync bytes, and a loop device's own write count), shorter targets grow,
// longer files are cut, a second sync writes nothing; windows on both
// ends, an enciphered target, and blocks that trade places.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../lib/libcrypt/xts_ref.h"
#include "vzdd_run.h"

using namespace vzrun;

namespace {

const std::string kKeyHex = "00112233445566778899aabbccddeeff102132435465768798a9bacbdcedfe0f";

class VzddSync : public Dir {
protected:
    // The bytes the summary says were written.
    long long synced()
    {
        std::string e = err();
        size_t at = e.rfind("Sync ");
        return at == std::string::npos ? -1 : std::stoll(e.substr(at + 5));
    }
    bool same(const std::string &a, const std::string &b) { return sh("cmp -s '" + p(a) + "' '" + p(b) + "'") == 0; }
};

std::string with_blocks_changed(std::string s, std::initializer_list<size_t> blocks)
{
    for (size_t b : blocks)
        s[b * 65536 + 100] = (char)(s[b * 65536 + 100] ^ 1);
    return s;
}

// Shorter, longer, equal and changed targets all end as the source; the
// bytes written are the differing blocks and what the target lacked.
TEST_F(VzddSync, TargetEndsAsTheSource)
{
    std::string a = rand_bytes(5 * 65536 + 1234, 61);
    struct {
        const char *name;
        std::string b;
        long long written;
    } cases[] = {
        {"equal", a, 0},
        {"blocks changed", with_blocks_changed(a, {0, 3, 5}), 2 * 65536 + 1234},
        {"shorter", a.substr(0, 2 * 65536 + 5), 3 * 65536 + 1234 - 5},
        {"shorter and changed", with_blocks_changed(a, {1}).substr(0, 3 * 65536), 65536 + 2 * 65536 + 1234},
        {"longer", a + rand_bytes(100000, 62), 0},
        {"longer and changed", with_blocks_changed(a, {4}) + "more", 65536},
        {"empty", "", (long long)a.size()},
    };
    write_file(p("a"), a);
    for (const auto &c : cases) {
        for (const char *more : {"", " conv=cal_one_task", " mbs=4096 bs_count=3"}) {
            SCOPED_TRACE(std::string(c.name) + more);
            write_file(p("b"), c.b);
            ASSERT_EQ(vzdd(std::string("if=a of=b sync_mode=auto") + more), 0) << err();
            EXPECT_TRUE(same("a", "b"));
            // With 4 KiB hash blocks fewer bytes are written.
            if (std::string(more).find("mbs") == std::string::npos) {
                EXPECT_EQ(synced(), c.written) << err();
            }
            // Nothing left to write.
            ASSERT_EQ(vzdd(std::string("if=a of=b sync_mode=auto") + more), 0) << err();
            EXPECT_EQ(synced(), 0) << err();
            EXPECT_NE(err().find("Check " + std::to_string(a.size()) + " ("), std::string::npos) << err();
        }
    }
    // An empty source empties the target.
    write_file(p("e"), "");
    write_file(p("b"), a);
    ASSERT_EQ(vzdd("if=e of=b sync_mode=auto"), 0) << err();
    EXPECT_EQ(read_file(p("b")), "");
}

// Blocks that trade places are found with every hash the sync may use.
TEST_F(VzddSync, SwappedBlocksWithEveryHash)
{
    std::string x = rand_bytes(65536, 4), y = rand_bytes(65536, 5);
    write_file(p("a"), x + y + x + y);
    for (const char *hash : {"", "hash_mode=md5 ", "hash_mode=pmd5 ", "hash_mode=sha256 ", "hash_mode=psm3,pxxh3 ",
                             "hash_mode=sha512 "}) {
        SCOPED_TRACE(hash);
        write_file(p("b"), y + x + x + y);
        ASSERT_EQ(vzdd("if=a of=b " + std::string(hash) + "sync_mode=auto"), 0) << err();
        EXPECT_TRUE(same("a", "b"));
        EXPECT_EQ(synced(), 2 * 65536) << err();
    }
}

// Windows on both ends: the target's bytes before its window stay, the
// window ends as the source's window.
TEST_F(VzddSync, WindowsOnBothEnds)
{
    std::string body = rand_bytes(300000, 63);
    write_file(p("a"), std::string(4096, 'A') + body);
    write_file(p("b"), std::string(512, 'B') + with_blocks_changed(body, {2}) + "tail to cut");
    ASSERT_EQ(vzdd("'if=a?sector_off=8' 'of=b?sector_off=1' sync_mode=auto"), 0) << err();
    EXPECT_EQ(read_file(p("b")), std::string(512, 'B') + body);
    EXPECT_EQ(synced(), 65536) << err();
    ASSERT_EQ(vzdd("'if=a?sector_off=8' 'of=b?sector_off=1' sync_mode=auto"), 0) << err();
    EXPECT_EQ(synced(), 0);
}

// A target opened with a cipher: compared and written through it, so it
// reads back as the source and holds the source's XTS, unit by unit.
TEST_F(VzddSync, EncipheredTarget)
{
    // Whole sectors: a device cipher writes nothing else.
    std::string a = rand_bytes(6 * 65536 + 3072, 64);
    write_file(p("a"), a);
    write_file(p("old"), with_blocks_changed(a, {1, 4}).substr(0, 5 * 65536));
    std::string enc = "'b?alg=aes&key=" + kKeyHex + "'";
    ASSERT_EQ(vzdd("if=old of=" + enc), 0) << err();
    ASSERT_EQ(vzdd("if=a of=" + enc + " sync_mode=auto"), 0) << err();
    EXPECT_EQ(synced(), 2 * 65536 + 65536 + 3072) << err();
    EXPECT_EQ(err().find(kKeyHex.substr(0, 16)), std::string::npos);
    ASSERT_EQ(vzdd("if=" + enc + " of=back"), 0) << err();
    EXPECT_TRUE(same("a", "back"));
    uint8_t key[32];
    for (int i = 0; i < 32; i++)
        key[i] = (uint8_t)std::stoi(kKeyHex.substr(2 * i, 2), nullptr, 16);
    std::string raw = read_file(p("b"));
    EXPECT_TRUE(std::vector<uint8_t>(raw.begin(), raw.end()) ==
                xts_ref(key, 0, std::vector<uint8_t>(a.begin(), a.end())));
    ASSERT_EQ(vzdd("if=a of=" + enc + " sync_mode=auto"), 0) << err();
    EXPECT_EQ(synced(), 0);
    // And from an enciphered source onto a plain target.
    write_file(p("c"), with_blocks_changed(a, {0}));
    ASSERT_EQ(vzdd("if=" + enc + " of=c sync_mode=auto"), 0) << err();
    EXPECT_TRUE(same("a", "c"));
    EXPECT_EQ(synced(), 65536);
}

// A disk counts what reaches it: the kernel's write count of a loop device
// is the summary's sync bytes.
TEST_F(VzddSync, LoopDeviceWritesOnlyTheDifferingBlocks)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for losetup";
    std::string a = rand_bytes(4 << 20, 65);
    write_file(p("a"), a);
    write_file(p("backing"), with_blocks_changed(a, {3, 17, 40}));
    std::string dev = first_word(sh_out("losetup -f --show '" + p("backing") + "' 2>/dev/null"));
    if (dev.empty())
        GTEST_SKIP() << "losetup not allowed here";
    std::string stat = "/sys/block/" + dev.substr(dev.rfind('/') + 1) + "/stat";
    auto written = [&] {
        std::istringstream in(read_file(stat));
        long long f[7] = {};
        for (auto &v : f)
            in >> v;
        return f[6] * 512;  // sectors written
    };
    long long before = written();
    int rc = vzdd("if=a of=" + dev + " sync_mode=auto");
    long long delta = written() - before;
    EXPECT_EQ(rc, 0) << err();
    EXPECT_EQ(synced(), 3 * 65536) << err();
    EXPECT_EQ(delta, 3 * 65536);
    rc = vzdd("if=a of=" + dev + " sync_mode=auto");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(synced(), 0);
    sh("losetup -d " + dev);
    EXPECT_EQ(read_file(p("backing")), a);
}

// count= syncs that many steps and leaves the rest of the target alone;
// unreadable media stop the sync with the read-error status.
TEST_F(VzddSync, CountAndMediaErrors)
{
    std::string a = rand_bytes(4 * 65536, 66);
    write_file(p("a"), a);
    std::string b = with_blocks_changed(a, {0, 3}) + "tail";
    write_file(p("b"), b);
    ASSERT_EQ(vzdd("if=a of=b sync_mode=auto mbs=65536 bs_count=1 count=2"), 0) << err();
    EXPECT_EQ(read_file(p("b")), a.substr(0, 2 * 65536) + b.substr(2 * 65536));
    BadPlug plug;
    write_file(p("b"), b);
    EXPECT_EQ(vzdd("'if=vzbad://" + p("a") + "?bad=300' of=b sync_mode=auto conv=noerror", "", plug.bin()), 3) << err();
    EXPECT_EQ(read_file(p("b")), b);
}

}  // namespace
