// The diff modes of the built tool against cmp: every differing offset
// with both byte values, the exit statuses 0, 5 and 6, the report's
// lines, blocks that trade places or change in ways that cancel out in a
// combined digest, windows, and media errors on either end.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "vzdd_run.h"

using namespace vzrun;

namespace {

// Fixture that turns both reports into lists that can be compared. cmp_l gives the reference,
// entries reads the byte lines of diff_mode=bin and byte, and block_entries reads the bare offsets
// of diff_mode=bs. Each parser picks out its own line shape and skips the rest, so the verdict and
// the totals need no stripping first.
class VzddDiff : public Dir {
protected:
    // cmp -l's differences as (offset from 0, a, b).
    std::vector<std::vector<unsigned>> cmp_l(const std::string &a, const std::string &b)
    {
        std::vector<std::vector<unsigned>> v;
        // cmp -l counts offsets from 1 in decimal and prints the byte values in octal, hence the
        // minus one and the base 8 below: "11 101 33" becomes {10, 65, 27}. When one file is
        // shorter, cmp says so on stderr, which is dropped; only the common part is listed.
        std::istringstream in(sh_out("cmp -l '" + p(a) + "' '" + p(b) + "' 2>/dev/null"));
        std::string off, x, y;
        while (in >> off >> x >> y)
            v.push_back({(unsigned)std::stoul(off) - 1, (unsigned)std::stoul(x, nullptr, 8),
                         (unsigned)std::stoul(y, nullptr, 8)});
        return v;
    }
    // The report's entries "0x..:\t aa bb".
    std::vector<std::vector<unsigned>> entries()
    {
        std::vector<std::vector<unsigned>> v;
        std::istringstream in(out());
        std::string line;
        while (std::getline(in, line)) {
            unsigned long long off;
            unsigned x, y;
            // All three conversions must succeed. "Offsets:" fails at the literal 0x, and a bare
            // block offset stops at the missing colon. The cast to unsigned below is enough for
            // the file sizes used here.
            if (sscanf(line.c_str(), "0x%llx:\t %x %x", &off, &x, &y) == 3)
                v.push_back({(unsigned)off, x, y});
        }
        return v;
    }
    std::vector<unsigned long long> block_entries()
    {
        std::vector<unsigned long long> v;
        std::istringstream in(out());
        std::string line;
        while (std::getline(in, line)) {
            unsigned long long off;
            char rest;
            // The %c is there to fail: getline has removed the newline, so a bare offset converts
            // one item, while "0x3e8:" also fills rest with the colon and returns 2.
            if (sscanf(line.c_str(), "0x%llx%c", &off, &rest) == 1)
                v.push_back(off);
        }
        return v;
    }
};

// Changes the bytes at the given offsets in a copy of s. XOR with a nonzero value always gives a
// different byte, so each offset listed once is a sure difference; listed twice it would cancel
// out. Offsets must lie inside s.
std::string flip(std::string s, std::initializer_list<size_t> at)
{
    for (size_t i : at)
        s[i] = (char)(s[i] ^ 0x5a);
    return s;
}

// Statuses and offsets against cmp, for every mode.
TEST_F(VzddDiff, StatusesAndOffsetsAgreeWithCmp)
{
    std::string a = rand_bytes(1 << 20, 51);
    // A difference in the common part outranks a difference in length: 6 is expected only when the
    // shorter file is a prefix of the longer one. Offsets 70000 and 131071 both lie in the 64 KiB
    // block that starts at 65536, so diff_mode=bs owes one entry for the three bytes.
    struct {
        const char *name;
        std::string b;
        int status;
    } cases[] = {
        {"equal", a, 0},
        {"one byte", flip(a, {123457}), 5},
        {"three bytes of one block", flip(a, {70000, 70001, 131071}), 5},
        {"first and last byte", flip(a, {0, (1 << 20) - 1}), 5},
        {"longer, same start", a + "tail", 6},
        {"shorter, same start", a.substr(0, 777777), 6},
        {"shorter and different", flip(a.substr(0, 777777), {5}), 5},
        {"longer and different", flip(a, {999999}) + "x", 5},
    };
    write_file(p("a"), a);
    for (const auto &c : cases) {
        write_file(p("b"), c.b);
        auto want = cmp_l("a", "b");
        for (const char *mode : {"bin", "byte", "bs"}) {
            SCOPED_TRACE(std::string(c.name) + " diff_mode=" + mode);
            // The limit of 100 is above the largest number of differences in the cases, so no
            // entry is cut and the lists can be compared whole.
            int rc = vzdd(std::string("if=a of=b diff_mode=") + mode + " diff_max_count=100");
            ASSERT_EQ(rc, c.status) << err();
            const char *verdict = c.status == 0 ? "diff_same=[YES]\n"
                                  : c.status == 6 ? "diff_same=[Unequal length]\n"
                                                  : "diff_same=[NO not same!!!]\n";
            // The verdict has to be the very start of the output, not just appear in it.
            EXPECT_EQ(out().compare(0, strlen(verdict), verdict), 0) << out();
            if (std::string(mode) == "bs") {
                std::set<unsigned long long> blocks;
                for (auto &w : want)
                    blocks.insert(w[0] / 65536 * 65536);
                auto got = block_entries();
                EXPECT_EQ(std::set<unsigned long long>(got.begin(), got.end()), blocks) << out();
                // The set above hides repeats; the size check catches a block that is reported
                // twice.
                EXPECT_EQ(got.size(), blocks.size());
            } else {
                EXPECT_EQ(entries(), want) << out();
            }
            // want counts bytes, so its size fits the totals of the byte modes but not those of
            // bs, which count blocks.
            if (std::string(mode) != "bs") {
                EXPECT_NE(out().find(std::to_string(want.size()) + " Show, " + std::to_string(want.size()) + " ("),
                          std::string::npos)
                    << out();
            }
        }
    }
}

// The entries stop at diff_max_count; the differences are still counted.
TEST_F(VzddDiff, TheLimitKeepsCounting)
{
    std::string a = rand_bytes(300000, 52);
    write_file(p("a"), a);
    write_file(p("b"), flip(a, {10, 20, 30}));
    ASSERT_EQ(vzdd("if=a of=b diff_mode=byte diff_max_count=1"), 5);
    char line[64];
    // The casts keep a byte of 0x80 or more from being sign-extended to eight hex digits.
    snprintf(line, sizeof line, "0x%x:\t %02x %02x\n", 10, (unsigned char)a[10], (unsigned char)(a[10] ^ 0x5a));
    EXPECT_EQ(out(), std::string("diff_same=[NO not same!!!]\nOffsets:\n") + line +
                         "1 Show, 3 (3) difference(s) found, 0.001%\n");
    ASSERT_EQ(vzdd("if=a of=b diff_mode=bs"), 5);
    // 300000 bytes make five blocks, the last one partial. The three flipped bytes share block 0,
    // so one block of five is 20.000%; by bytes, 3 of 300000 was 0.001%.
    EXPECT_EQ(out(), "diff_same=[NO not same!!!]\nOffsets:\n0x0\n1 Show, 1 (1) difference(s) found, 20.000%\n");
    ASSERT_EQ(vzdd("if=a of=a diff_mode=bin"), 0) << err();
    EXPECT_EQ(out(), "diff_same=[YES]\n0 Show, 0 (0) difference(s) found, 0.000%\n");
    // The header tells the modes.
    ASSERT_EQ(vzdd("if=a of=b diff_mode=byte"), 5);
    EXPECT_NE(err().find("diff_mode=[auto]\ndiff_real_mode=[hash]\ndiff_hash_mode=[auto]\n"
                         "diff_hash_bs_count=[1024]\ndiff_hash_bs=[65536]\ndiff_max=8\n"),
              std::string::npos)
        << err();
    EXPECT_NE(err().find("real_hash_mode=xxh3_128\n"), std::string::npos) << err();
}

// Blocks that trade places within one step, or that change so that their
// digests still add up to the same sums, are differences.
TEST_F(VzddDiff, SwappedAndCompensatingBlocks)
{
    std::string x = rand_bytes(65536, 1), y = rand_bytes(65536, 2), z = rand_bytes(65536, 3);
    // Both files of a case hold the same blocks in another order, so a sum or XOR over the block
    // digests would agree. Only comparing position by position finds the listed offsets.
    struct {
        const char *name;
        std::string a, b;
        std::vector<unsigned long long> blocks;
    } cases[] = {
        {"two blocks swapped", x + y + z, y + x + z, {0, 65536}},
        {"three in a cycle", x + y + z, y + z + x, {0, 65536, 131072}},
        {"pairs regrouped", x + x + y + y, x + y + x + y, {65536, 131072}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(p("a"), c.a);
        write_file(p("b"), c.b);
        for (const char *more : {"", " conv=cal_one_task"}) {
            SCOPED_TRACE(more);
            ASSERT_EQ(vzdd(std::string("if=a of=b diff_mode=bs") + more), 5) << err();
            EXPECT_EQ(block_entries(), c.blocks) << out();
            ASSERT_EQ(vzdd(std::string("if=a of=b diff_mode=byte diff_max_count=1000000") + more), 5);
            EXPECT_EQ(entries(), cmp_l("a", "b"));
        }
    }
}

// Windows (sector_off) on both ends: only the windows are compared.
TEST_F(VzddDiff, Windows)
{
    std::string body = rand_bytes(200000, 53);
    write_file(p("a"), std::string(4096, 'A') + body);
    write_file(p("b"), std::string(512, 'B') + body);
    EXPECT_EQ(vzdd("'if=a?sector_off=8' 'of=b?sector_off=1' diff_mode=byte"), 0) << err();
    write_file(p("b"), std::string(512, 'B') + flip(body, {1000}));
    EXPECT_EQ(vzdd("'if=a?sector_off=8' 'of=b?sector_off=1' diff_mode=byte"), 5) << err();
    // Offsets count from the start of the window: byte 1000 of body is 0x3e8, though it lies at
    // 5096 in a and 1512 in b.
    EXPECT_NE(out().find("0x3e8:\t "), std::string::npos) << out();
    EXPECT_EQ(vzdd("'if=a?sector_off=8' 'of=b?sector_off=1' diff_mode=bin"), 5) << err();
}

// Unreadable media on either end while hashing or reading: the read-error
// status, no verdict.
TEST_F(VzddDiff, MediaErrorsAreReadErrors)
{
    BadPlug plug;
    std::string a = rand_bytes(1 << 20, 54);
    write_file(p("a"), a);
    // Both ends hold the same bytes, so status 3 can only come from the unreadable sector, not
    // from a difference.
    write_file(p("b"), a);
    std::string bad = "'vzbad://" + p("b") + "?bad=700'";
    for (const char *mode : {"bin", "byte", "bs"}) {
        for (bool bad_out : {true, false}) {
            SCOPED_TRACE(std::string(mode) + (bad_out ? " output" : " input"));
            std::string ends = bad_out ? "if=a of=" + bad : "if=" + bad + " of=a";
            EXPECT_EQ(vzdd(ends + " diff_mode=" + mode + " conv=noerror", "", plug.bin()), 3) << err();
            EXPECT_EQ(out().find("diff_same"), std::string::npos) << out();
        }
    }
}

// An unreadable sector of either end ends a comparison, a digest or a count
// at once (no minute of retries over a damaged medium), with the offset of
// the sector itself and the reason.
TEST_F(VzddDiff, MediaErrorsEndAtOnceSayingWhere)
{
    BadPlug plug;
    std::string a = rand_bytes(8 << 20, 55);
    write_file(p("a"), a);
    write_file(p("b"), a);
    std::string bad = "'vzbad://" + p("b") + "?bad=10241'";
    // Sector 10241 times 512 is 5243392, one sector past the 64 KiB boundary at 5242880. An offset
    // rounded down to its block would therefore not match.
    const std::string where = "offset=5243392";
    for (const char *mode : {"diff_mode=bin", "diff_mode=byte", "diff_mode=bs", "sync_mode=auto"}) {
        for (bool bad_out : {true, false}) {
            SCOPED_TRACE(std::string(mode) + (bad_out ? " output" : " input"));
            if (!bad_out && mode[0] == 's')
                continue;
            std::string ends = bad_out ? "if=a of=" + bad : "if=" + bad + " of=a";
            // A run still retrying after 30 seconds is ended by timeout, whose own status is 124,
            // so it fails the check for 3.
            EXPECT_EQ(vzdd(ends + " " + mode, "timeout 30", plug.bin()), 3) << err();
            EXPECT_NE(err().find(where), std::string::npos) << err();
            EXPECT_NE(err().find("the comparison failed at offset 5243392 of [vzbad://"), std::string::npos) << err();
            EXPECT_EQ(out().find("diff_same"), std::string::npos) << out();
        }
    }
    for (const char *mode : {"hash_mode=md5", "bcount_mode=u8"}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(vzdd("if=" + bad + " " + mode, "timeout 30", plug.bin()), 3) << err();
        EXPECT_NE(err().find(where), std::string::npos) << err();
    }
}

}  // namespace
