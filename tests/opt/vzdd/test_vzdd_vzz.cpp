// vzz images through the built tool: raw to vzz and back against GNU dd,
// vzz to vzz without unpacking, and copies killed part way and resumed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../../lib/libvzz/vzz_test_util.h"

#include "vzdd_run.h"

extern char **environ;

namespace {

using vzrun::kBin;
using vzrun::sh;

class VzddVzz : public VzzDir {
protected:
    int vzdd(const std::string &words)
    {
        return sh("cd '" + dir + "' && '" + kBin + "' " + words + " >'" + p("stdout") + "' 2>'" + p("stderr") + "'");
    }
    std::string err() const
    {
        bytes b = vzt_read(p("stderr"));
        return std::string(b.begin(), b.end());
    }
    // The record bytes of an image: everything after its head, up to its
    // table when it names one.
    bytes records(const std::string &name) const
    {
        bytes b = vzt_read(p(name));
        if (b.size() < 64)
            return {};
        uint64_t end = mem_get_u64(MEM_LE, b.data(), 40);
        return bytes(b.begin() + 64, end ? b.begin() + (long)end : b.end());
    }
};

}  // namespace

// Whatever the words, raw to vzz to raw gives what GNU dd gives, and reading
// the image with skip and count gives what dd gives from the raw copy.
TEST_F(VzddVzz, RoundTripMatchesGnuDd)
{
    bytes in = vzt_data(3 << 20, 1);
    in.resize(in.size() + 777, 0);  // a tail of zeros, a short last block
    vzt_write(p("in"), in);
    const char *cases[] = {
        "bs=1M",          "bs=4096",           "bs=64K count=7",       "bs=64K skip=3",
        "ibs=4096 obs=64K", "ibs=3000 obs=7000 conv=sync", "bs=1M conv=fsync", "bs=512 skip=1 count=300",
    };
    int k = 0;
    for (const char *words : cases) {
        SCOPED_TRACE(words);
        const bool reads = k++ % 2 == 0;  // skip and count on every other image
        sh("rm -f '" + p("x.vzz") + "' '" + p("x.vzz_off") + "'");
        ASSERT_EQ(0, sh("cd '" + dir + "' && dd if=in of=gnu " + words + " status=none"));
        ASSERT_EQ(0, vzdd(std::string("if=in of=x.vzz ") + words)) << err();
        EXPECT_FALSE(vzt_exists(p("x.vzz_off"))) << "the end of the copy removes the side file";
        ASSERT_EQ(0, vzdd("if=x.vzz of=back bs=1M")) << err();
        EXPECT_TRUE(vzt_read(p("back")) == vzt_read(p("gnu")))
            << vzt_size(p("back")) << " vs " << vzt_size(p("gnu"));
        for (const char *rd : {"bs=4096 skip=5 count=10", "bs=100000 skip=1"}) {
            if (!reads)
                break;
            SCOPED_TRACE(rd);
            ASSERT_EQ(0, sh("cd '" + dir + "' && dd if=gnu of=gnu2 " + std::string(rd) + " status=none"));
            ASSERT_EQ(0, vzdd(std::string("if=x.vzz of=back2 ") + rd)) << err();
            EXPECT_TRUE(vzt_read(p("back2")) == vzt_read(p("gnu2")));
        }
    }
}

// A pipe hands out short reads: they still make whole blocks, and only
// the end of the stream a short one.
TEST_F(VzddVzz, PipeIntoImage)
{
    const bytes in = vzt_data((5 << 20) + 999, 4);
    vzt_write(p("in"), in);
    for (const char *words : {"bs=1M", "bs=256K conv=fsync"}) {
        SCOPED_TRACE(words);
        sh("rm -f '" + p("p.vzz") + "'");
        ASSERT_EQ(0, sh("cd '" + dir + "' && cat in | '" + kBin + "' of=p.vzz " + words + " 2>'" + p("stderr") + "'"))
            << err();
        ASSERT_EQ(0, vzdd("if=p.vzz of=p.raw")) << err();
        EXPECT_TRUE(vzt_read(p("p.raw")) == in) << vzt_size(p("p.raw"));
    }
}

// An image copied to a new image keeps its records byte for byte: they are
// packed harder than this system packs, so any block unpacked and packed
// again would show.
TEST_F(VzddVzz, ImageToImagePassesBlocksThrough)
{
    const bytes d = vzt_data(2 * 1048576 + 4321, 2);
    vzt_image im;
    im.block_len = 262144;
    im.hc = true;
    im.head();
    im.blocks(d);
    vzt_write(p("src.vzz"), im.done());
    ASSERT_EQ(0, vzdd("if=src.vzz of=dst.vzz bs=64K")) << err();
    EXPECT_TRUE(records("dst.vzz") == records("src.vzz"));
    ASSERT_EQ(0, vzdd("if=dst.vzz of=dst.raw")) << err();
    EXPECT_TRUE(vzt_read(p("dst.raw")) == d);

    // Without packed transfer the blocks are packed again: other bytes,
    // same data.
    ASSERT_EQ(0, vzdd("if=src.vzz of=re.vzz bs=262144 disable_pack_transport=1")) << err();
    EXPECT_FALSE(records("re.vzz") == records("src.vzz"));
    ASSERT_EQ(0, vzdd("if=re.vzz of=re.raw")) << err();
    EXPECT_TRUE(vzt_read(p("re.raw")) == d);

    // A digest asked of the copy is taken of the data: no pass-through then.
    vzt_write(p("d.raw"), d);
    ASSERT_EQ(0, sh("cd '" + dir + "' && md5sum d.raw | cut -c1-32 > want"));
    ASSERT_EQ(0, vzdd("if=src.vzz of=md.vzz bs=262144 status=md5")) << err();
    bytes want = vzt_read(p("want")), out = vzt_read(p("stdout"));
    std::string w(want.begin(), want.end() - 1), o(out.begin(), out.end());
    EXPECT_NE(o.find("MD5: " + w), std::string::npos) << o << err();
    ASSERT_EQ(0, vzdd("if=md.vzz of=md.raw")) << err();
    EXPECT_TRUE(vzt_read(p("md.raw")) == d);
}

// A copy killed at a random point: what it wrote reads back (from the side
// file, or walking the records from the head without it), and conv=resume
// finishes the image byte for byte.
TEST_F(VzddVzz, KilledCopyReadsBackAndResumes)
{
    const bytes in = vzt_data(12 << 20, 3);
    vzt_write(p("in"), in);
    // The kill falls inside a copy as long as this build's takes.
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(0, vzdd("if=in of=whole.vzz bs=1M")) << err();
    long full_us = (long)std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
    std::mt19937 rng((unsigned)time(nullptr));
    int cut = 0;
    for (int round = 0; round < 3; round++) {
        long us = full_us / 10 + (long)(rng() % (uint32_t)(full_us * 8 / 10 + 1));
        SCOPED_TRACE("killed after " + std::to_string(us) + " us of " + std::to_string(full_us));
        sh("rm -f '" + p("k.vzz") + "' '" + p("k.vzz_off") + "'");
        std::vector<std::string> args = {kBin, "if=" + p("in"), "of=" + p("k.vzz"), "bs=1M"};
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, p("kill.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = 0;
        ASSERT_EQ(0, posix_spawn(&pid, kBin.c_str(), &fa, nullptr, argv.data(), environ));
        posix_spawn_file_actions_destroy(&fa);
        usleep((useconds_t)us);
        kill(pid, SIGKILL);
        int st = 0;
        waitpid(pid, &st, 0);
        bool killed = WIFSIGNALED(st);
        cut += killed;

        bytes part;
        // Nothing to read when killed before the file or its head was made.
        if (vzt_exists(p("k.vzz")) && vzt_size(p("k.vzz")) >= 64) {
            ASSERT_EQ(0, vzdd("if=k.vzz of=part bs=1M")) << err();
            part = vzt_read(p("part"));
        }
        ASSERT_LE(part.size(), in.size());
        EXPECT_TRUE(std::equal(part.begin(), part.end(), in.begin())) << "a prefix of the input";
        bytes img = vzt_read(p("k.vzz"));
        if (killed && img.size() >= 64) {
            EXPECT_EQ(0u, mem_get_u64(MEM_LE, img.data(), 40)) << "no table yet";
            // Every whole record the killed copy wrote is data.
            uint64_t pos = 64, blocks = 0;
            while (pos + 4 <= img.size()) {
                uint32_t z = mem_get_u32(MEM_LE, img.data(), (int32_t)pos);
                if (z == 0 || (z & 0x80000000u) || pos + vzz_rec_size(z) > img.size())
                    break;
                pos += vzz_rec_size(z);
                blocks++;
            }
            EXPECT_EQ(blocks << 20, part.size());
            sh("cp '" + p("k.vzz") + "' '" + p("h.vzz") + "'");
            ASSERT_EQ(0, vzdd("if=h.vzz of=part2 bs=64K")) << err();
            EXPECT_TRUE(vzt_read(p("part2")) == part) << "walked from the head, no side file";
        } else if (killed) {
            EXPECT_TRUE(part.empty()) << "killed before its first block";
        }
        int r = vzdd("if=in of=k.vzz bs=1M conv=resume");
        EXPECT_TRUE(r == 0 || (r == 7 && part.size() == in.size())) << r << " " << err();
        ASSERT_EQ(0, vzdd("if=k.vzz of=full bs=4M")) << err();
        EXPECT_TRUE(vzt_read(p("full")) == in);
        if (r == 0) {
            EXPECT_FALSE(vzt_exists(p("k.vzz_off")));
        }
    }
    if (cut == 0)
        std::cerr << "note: every copy ended before its kill\n";
}

// A window that does not start and end on the image's blocks (skip inside
// a block, count or skip in smaller blocks) is unpacked and gives what GNU
// dd gives from the raw data; a window on whole blocks still moves the
// records as they are.
TEST_F(VzddVzz, ImageToImageWindowsMatchGnuDd)
{
    const bytes d = vzt_data(2 * 1048576 + 4321, 5);
    vzt_write(p("d.raw"), d);
    vzt_image im;
    im.block_len = 262144;
    im.hc = true;
    im.head();
    im.blocks(d);
    vzt_write(p("src.vzz"), im.done());
    const bytes src_recs = records("src.vzz");
    struct Case {
        const char *words;
        bool whole_blocks;
    } cases[] = {
        {"skip=1000 iflag=skip_bytes", false}, {"bs=64K skip=1", false},      {"bs=64K count=5", false},
        {"bs=1M count=1 skip=1000 iflag=skip_bytes", false},                  {"bs=256K skip=2", true},
        {"bs=256K count=3", true},              {"bs=64K skip=4 count=8", true}, {"bs=1M skip=1", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.words);
        sh("rm -f '" + p("dst.vzz") + "' '" + p("dst.vzz_off") + "'");
        ASSERT_EQ(0, sh("cd '" + dir + "' && dd if=d.raw of=gnu " + std::string(c.words) + " status=none"));
        ASSERT_EQ(0, vzdd(std::string("if=src.vzz of=dst.vzz ") + c.words)) << err();
        ASSERT_EQ(0, vzdd("if=dst.vzz of=dst.raw")) << err();
        EXPECT_TRUE(vzt_read(p("dst.raw")) == vzt_read(p("gnu")))
            << vzt_size(p("dst.raw")) << " vs " << vzt_size(p("gnu"));
        if (c.whole_blocks) {
            bytes r = records("dst.vzz");
            EXPECT_NE(std::search(src_recs.begin(), src_recs.end(), r.begin(), r.end()), src_recs.end())
                << "the records passed through";
        }
    }
}

// A head that claims more than the records hold, and a cut image: the copy
// gives what the records hold and stops at their end with status 3 and a
// line that names both lengths; nothing is made up past it.
TEST_F(VzddVzz, RecordsEndingBeforeTheHeadStopTheCopy)
{
    const bytes d = vzt_data(8 * 65536, 6);
    vzt_image im;
    im.block_len = 65536;
    im.head();
    im.blocks(d);
    im.file_len = 1ll << 34;
    vzt_write(p("big.vzz"), im.done());
    bytes cut = vzt_read(p("big.vzz"));
    mem_set_u64(MEM_LE, cut.data(), 24, d.size());
    cut.resize(im.rec_pos[5] + 10);  // block 5 is cut inside its record
    vzt_write(p("cut.vzz"), cut);
    struct Case {
        const char *in, *words;
        size_t good, filled;
        const char *claims;
    } cases[] = {
        {"big.vzz", "", d.size(), 0, "its head claims 17179869184 bytes"},
        {"big.vzz", "conv=bad_read hash_mode=md5", 0, 0, "its head claims 17179869184 bytes"},
        {"cut.vzz", "bs=64K", 5 * 65536, 65536, "its head claims 524288 bytes"},
        {"cut.vzz", "bs=64K conv=bad_read", 5 * 65536, 65536, "its head claims 524288 bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.in) + " " + c.words);
        sh("rm -f '" + p("out.raw") + "'");
        bool hash = strstr(c.words, "hash_mode") != nullptr;
        std::string words = std::string("if=") + c.in + (hash ? " " : " of=out.raw ") + c.words;
        EXPECT_EQ(3, sh("cd '" + dir + "' && timeout 25 '" + kBin + "' " + words +
                        " retry_delay_seconds=60 >'" + p("stdout") + "' 2>'" + p("stderr") + "'"))
            << err();
        EXPECT_NE(err().find(c.claims), std::string::npos) << err();
        if (hash)
            continue;
        bytes out = vzt_read(p("out.raw"));
        ASSERT_EQ(out.size(), c.good + c.filled);
        EXPECT_TRUE(bytes(out.begin(), out.begin() + (long)c.good) == bytes(d.begin(), d.begin() + (long)c.good));
        EXPECT_EQ(out.end() - out.begin() - (long)c.good, std::count(out.begin() + (long)c.good, out.end(), 0));
    }
}
