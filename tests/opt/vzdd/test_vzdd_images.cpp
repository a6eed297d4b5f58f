// Disk images end to end with the built tool: images that qemu-img and
// ewfacquire make read back byte for byte, EWF written with case metadata
// passes ewfverify and shows its metadata and digests in ewfinfo, and the
// stream-optimised VMDK written passes qemu-img check and compare, also
// after an interrupted copy is resumed.
#include <gtest/gtest.h>

#include "libpal/hash/hash_crc.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kBin = VZ_BIN_DIR "/src/opt/vzdd/vzdd";

int sh(const std::string &cmd)
{
    int st = system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Random, zero and repeated-text runs, so images hold allocated, sparse and
// compressible parts.
std::string disk_data(size_t n, uint32_t seed)
{
    std::string s(n, '\0');
    std::mt19937 r(seed);
    for (size_t i = 0; i < n; i++) {
        size_t run = (i / 300000) % 3;
        s[i] = run == 0 ? (char)r() : run == 1 ? 0 : (char)('A' + i % 29);
    }
    return s;
}

class VzddImages : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vzdd_img_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        src = disk_data(3 << 20, 5);
        std::ofstream(p("src.raw"), std::ios::binary) << src;
    }
    void TearDown() override { sh("rm -rf '" + dir + "'"); }
    std::string p(const std::string &name) const { return dir + "/" + name; }
    int in_dir(const std::string &cmd) const { return sh("cd '" + dir + "' && " + cmd); }
    int vzdd(const std::string &words)
    {
        return in_dir("'" + kBin + "' " + words + " >stdout 2>stderr");
    }
    std::string err() const { return slurp(p("stderr")); }
    std::string out_of(const std::string &cmd) const
    {
        in_dir(cmd + " >cmd.out 2>&1");
        return slurp(p("cmd.out"));
    }
    std::string dir, src;
};

TEST_F(VzddImages, QemuImagesReadBack)
{
    struct Case {
        const char *fmt, *opts, *name;
    };
    const Case cases[] = {
        {"vmdk", "subformat=monolithicSparse", "a.vmdk"},
        {"vmdk", "subformat=streamOptimized", "b.vmdk"},
        {"vmdk", "subformat=twoGbMaxExtentSparse", "c.vmdk"},
        {"vpc", "subformat=dynamic,force_size=on", "d.vhd"},
        {"vpc", "subformat=fixed,force_size=on", "e.vhd"},
        {"vhdx", "", "f.vhdx"},
        {"qcow", "", "g.qcow"},
        {"qcow2", "", "h.qcow2"},
        {"vdi", "", "i.vdi"},
        {"vdi", "static=on", "j.vdi"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string o = c.opts[0] ? std::string(" -o ") + c.opts : "";
        ASSERT_EQ(in_dir(std::string("qemu-img convert -f raw -O ") + c.fmt + o + " src.raw " + c.name), 0);
        in_dir("rm -f out.raw");
        EXPECT_EQ(vzdd(std::string("if=") + c.name + " of=out.raw bs=256k"), 0) << err();
        EXPECT_TRUE(slurp(p("out.raw")) == src) << slurp(p("out.raw")).size();
    }
    // The extent file of the split VMDK is found beside its descriptor.
    EXPECT_EQ(in_dir("ls c-s001.vmdk >/dev/null"), 0);
}

// VHD through its own reader: qemu-img's disk geometry sizes read as qemu-img
// reads them; a truncated image fails its reads (status 3) instead of
// giving zeros; a missing image is "not found" (status 1).
TEST_F(VzddImages, VhdReadOrRefused)
{
    for (const char *sub : {"dynamic", "fixed"}) {
        SCOPED_TRACE(sub);
        in_dir("rm -f g.vhd g.raw out.raw");
        ASSERT_EQ(in_dir(std::string("qemu-img convert -f raw -O vpc -o subformat=") + sub + " src.raw g.vhd"), 0);
        ASSERT_EQ(in_dir("qemu-img convert -f vpc -O raw g.vhd g.raw"), 0);
        EXPECT_EQ(vzdd("if=g.vhd of=out.raw bs=1M"), 0) << err();
        EXPECT_EQ(in_dir("cmp -s out.raw g.raw"), 0);
        EXPECT_NE(err().find("dtype=[vhd]"), std::string::npos) << err();
    }
    // Cut in the middle of its blocks (the copy of the footer at the start
    // still opens it).
    ASSERT_EQ(in_dir("qemu-img convert -f raw -O vpc -o subformat=dynamic src.raw d.vhd"), 0);
    ASSERT_EQ(in_dir("head -c 1500000 d.vhd >cut.vhd"), 0);
    in_dir("rm -f out.raw");
    EXPECT_EQ(vzdd("if=cut.vhd of=out.raw"), 3) << err();
    EXPECT_NE(err().find("the image's data ends at 1500000"), std::string::npos) << err();
    EXPECT_EQ(vzdd("if=none.vhd of=out.raw"), 1) << err();
    EXPECT_NE(err().find("none.vhd"), std::string::npos) << err();
    EXPECT_NE(err().find("No such file or directory"), std::string::npos) << err();
}

TEST_F(VzddImages, EwfAcquiredAndSplitRawReadBack)
{
    ASSERT_EQ(in_dir("ewfacquire -u -q -t seg -c none -S 1MiB src.raw >/dev/null 2>&1"), 0);
    ASSERT_EQ(in_dir("ewfacquire -u -q -t smart -f smart -c none -S 1MiB src.raw >/dev/null 2>&1"), 0);
    ASSERT_EQ(in_dir("split -d -a 3 --numeric-suffixes=1 -b 700000 src.raw part."), 0);
    ASSERT_EQ(in_dir("test -f seg.E03 && test -f smart.s02 && test -f part.005"), 0);
    for (const char *in : {"seg.E01", "smart.s01", "part.001"}) {
        SCOPED_TRACE(in);
        in_dir("rm -f out.raw");
        EXPECT_EQ(vzdd(std::string("if=") + in + " of=out.raw bs=64k"), 0) << err();
        EXPECT_TRUE(slurp(p("out.raw")) == src);
    }
    // libewf gives a lone first segment's missing chunks without failing:
    // those reads must fail, never copy what the library made up.
    in_dir("cp seg.E01 lone.E01");
    EXPECT_EQ(in_dir("'" + kBin + "' if=lone.E01 of=out.raw >stdout 2>stderr"), 3)
        << err();
    EXPECT_NE(err().find("damaged or missing chunk"), std::string::npos) << err();
    // Upper or lower case, the extension names the format.
    in_dir("for i in 1 2 3 4 5 6; do test -f seg.E0$i && mv seg.E0$i seg.e0$i; done");
    EXPECT_EQ(vzdd("if=seg.e01 of=out.raw"), 0) << err();
    EXPECT_TRUE(slurp(p("out.raw")) == src);
}

// Image inputs are read ahead on a thread of their own. A read that fails
// there is read again by the copy itself, with every rule: damage is filled
// at the same place at every block size, with the same message, and what
// the copy wrote is the image's data everywhere else. libewf fails only the
// first read of a missing chunk (later ones get its made-up bytes), so the
// second read must fail too; a truncated VDI fails where its data ends.
TEST_F(VzddImages, FailingImagesStopAtTheSameBlockWhenReadAhead)
{
    std::string noise(3 << 20, '\0');
    std::mt19937 r(11);
    for (char &c : noise)
        c = (char)r();
    std::ofstream(p("noise.raw"), std::ios::binary) << noise;
    ASSERT_EQ(in_dir("ewfacquire -u -q -t seg -c none -S 1MiB noise.raw >/dev/null 2>&1 && cp seg.E01 lone.E01"), 0);
    ASSERT_EQ(in_dir("qemu-img convert -f raw -O vdi noise.raw cut.vdi && truncate -s 2000000 cut.vdi"), 0);
    const std::string supp = "LSAN_OPTIONS=suppressions='" VZ_TEST_SRC_DIR "/opt/vzdd/libewf_leaks.supp' ";
    struct {
        const char *image, *why;
    } cases[] = {{"lone.E01", "damaged or missing chunk"}, {"cut.vdi", "bytes in the file"}};
    const size_t unit = 4096;
    for (auto &c : cases) {
        // The damaged 4 KiB blocks: the reference every block size is held to.
        in_dir("rm -f out.raw");
        ASSERT_EQ(in_dir(supp + "'" + kBin + "' if=" + c.image + " of=out.raw bs=4096 >stdout 2>stderr"), 3)
            << c.image << err();
        const std::string ref = slurp(p("out.raw"));
        ASSERT_EQ(ref.size(), noise.size()) << c.image;
        std::vector<bool> damaged(noise.size() / unit);
        for (size_t i = 0; i < damaged.size(); i++)
            damaged[i] = ref.compare(i * unit, unit, noise, i * unit, unit) != 0;
        ASSERT_NE(std::count(damaged.begin(), damaged.end(), true), 0) << c.image;
        ASSERT_NE(std::count(damaged.begin(), damaged.end(), false), 0) << c.image;
        for (size_t bs : {65536u, 262144u, 524288u, 1u << 20, 2u << 20}) {
            SCOPED_TRACE(std::string(c.image) + " bs=" + std::to_string(bs));
            in_dir("rm -f out.raw");
            EXPECT_EQ(in_dir(supp + "'" + kBin + "' if=" + c.image + " of=out.raw bs=" + std::to_string(bs) +
                             " >stdout 2>stderr"),
                      3)
                << err();
            EXPECT_NE(err().find(c.why), std::string::npos) << err();
            const std::string out = slurp(p("out.raw"));
            ASSERT_EQ(out.size(), noise.size());
            // A block is filled exactly when it holds a damaged 4 KiB block.
            for (size_t at = 0; at < noise.size(); at += bs) {
                const size_t n = std::min(bs, noise.size() - at);
                bool holds = false;
                for (size_t i = at / unit; i < (at + n) / unit; i++)
                    holds = holds || damaged[i];
                if (holds)
                    EXPECT_GE(out.find_first_not_of('\0', at), at + n) << "block at " << at << " not filled";
                else
                    EXPECT_EQ(out.compare(at, n, noise, at, n), 0) << "block at " << at;
            }
        }
    }
}

TEST_F(VzddImages, EwfWrittenWithCaseMetadata)
{
    const std::string meta =
        "case_number=C-2024-17&evidence_number=EV%2001&description=seized%20laptop&examiner=J.%20Doe"
        "&ewf_notes=sealed%20bag%2042&acquiry_os_ver=Linux%206.1";
    for (int level : {0, 1, 2}) {
        SCOPED_TRACE(level);
        in_dir("rm -f case.* out.raw*");
        ASSERT_EQ(vzdd("if=src.raw 'of=case.E01?" + meta + "&pack_level=" + std::to_string(level) + "' bs=64k"), 0)
            << err();
        EXPECT_EQ(in_dir("ewfverify -q case.E01 >/dev/null 2>&1"), 0) << out_of("ewfverify case.E01");
        std::string info = out_of("ewfinfo case.E01");
        for (const char *want : {"C-2024-17", "EV 01", "seized laptop", "J. Doe", "sealed bag 42", "Linux 6.1",
                                 "vzdd 1.7.7.0", "Bytes per sector:\t512", "(3145728 bytes)"})
            EXPECT_NE(info.find(want), std::string::npos) << want << "\n" << info;
        std::string md5 = out_of("md5sum src.raw").substr(0, 32);
        std::string sha1 = out_of("sha1sum src.raw").substr(0, 40);
        EXPECT_NE(info.find("MD5:\t\t\t" + md5), std::string::npos) << info;
        EXPECT_NE(info.find("SHA1:\t\t\t" + sha1), std::string::npos) << info;
        ASSERT_EQ(in_dir("ewfexport -q -u -f raw -t out case.E01 >/dev/null 2>&1"), 0);
        EXPECT_TRUE(slurp(p("out.raw")) == src);
    }
}

// Sector sizes and lengths that are no multiple of a chunk; a length that
// is no multiple of a sector is padded and the stored digests say so.
TEST_F(VzddImages, EwfShapes)
{
    struct Case {
        size_t size;
        int sector;
    };
    for (Case c : {Case{1000 * 512, 512}, Case{65536 * 3 + 4096, 4096}, Case{100000, 512}}) {
        SCOPED_TRACE(c.size);
        std::string data = disk_data(c.size, (uint32_t)c.size);
        std::ofstream(p("s.raw"), std::ios::binary | std::ios::trunc) << data;
        in_dir("rm -f s.E01 out.raw*");
        ASSERT_EQ(vzdd("if=s.raw 'of=s.E01?pack_level=1&sector_size=" + std::to_string(c.sector) + "' bs=12345"), 0)
            << err();
        EXPECT_EQ(in_dir("ewfverify -q s.E01 >/dev/null 2>&1"), 0) << out_of("ewfverify s.E01");
        ASSERT_EQ(in_dir("ewfexport -q -u -f raw -t out s.E01 >/dev/null 2>&1"), 0);
        std::string back = slurp(p("out.raw"));
        size_t padded = (c.size + 511) / 512 * 512;
        ASSERT_EQ(back.size(), padded);
        EXPECT_TRUE(back.substr(0, c.size) == data);
        EXPECT_EQ(back.substr(c.size), std::string(padded - c.size, '\0'));
        EXPECT_NE(out_of("ewfinfo s.E01").find("Bytes per sector:\t" + std::to_string(c.sector)), std::string::npos);
    }
}

// An output image is replaced whole, never continued: a resume or a
// no-truncate copy onto it is refused and leaves it as it was, and a new
// copy onto an image of more segments leaves none of the old ones behind.
TEST_F(VzddImages, EwfNeverContinuedOrMixed)
{
    ASSERT_EQ(in_dir("ewfacquire -u -q -t old -c none -S 1MiB src.raw >/dev/null 2>&1"), 0);
    ASSERT_EQ(in_dir("test -f old.E04"), 0);
    std::string before = slurp(p("old.E01"));
    for (const char *conv : {"resume", "notrunc"}) {
        EXPECT_EQ(vzdd(std::string("if=src.raw of=old.E01 conv=") + conv), 1) << conv;
        EXPECT_NE(err().find("never continued"), std::string::npos) << err();
    }
    EXPECT_TRUE(slurp(p("old.E01")) == before);

    std::string small = disk_data(200000 / 512 * 512, 9);
    std::ofstream(p("small.raw"), std::ios::binary) << small;
    ASSERT_EQ(vzdd("if=small.raw of=old.E01"), 0) << err();
    EXPECT_NE(in_dir("test -f old.E02"), 0);
    EXPECT_EQ(in_dir("ewfverify -q old.E01 >/dev/null 2>&1"), 0);
    in_dir("rm -f out.raw*");
    ASSERT_EQ(in_dir("ewfexport -q -u -f raw -t out old.E01 >/dev/null 2>&1"), 0);
    EXPECT_TRUE(slurp(p("out.raw")) == small);
}

TEST_F(VzddImages, StreamOptimisedVmdkWritten)
{
    ASSERT_EQ(vzdd("if=src.raw of=w.vmdk bs=1M"), 0) << err();
    EXPECT_EQ(in_dir("qemu-img check -q w.vmdk"), 0) << out_of("qemu-img check w.vmdk");
    EXPECT_EQ(in_dir("qemu-img compare -q -f vmdk -F raw w.vmdk src.raw"), 0);
    std::string info = out_of("qemu-img info w.vmdk");
    EXPECT_NE(info.find("virtual size: 3 MiB (3145728 bytes)"), std::string::npos) << info;
    EXPECT_NE(info.find("streamOptimized"), std::string::npos) << info;
    // What vzdd wrote, it reads back through the image driver.
    EXPECT_EQ(vzdd("if=w.vmdk of=back.raw"), 0) << err();
    EXPECT_TRUE(slurp(p("back.raw")) == src);
}

// A copy cut short leaves an unfinished image; conv=resume continues at its
// end, for block sizes that are no multiple of a grain, into a whole image.
TEST_F(VzddImages, StreamOptimisedVmdkResumed)
{
    for (const char *bs : {"100k", "64k", "1000"}) {
        SCOPED_TRACE(bs);
        in_dir("rm -f r.vmdk");
        int count = std::string(bs) == "1000" ? 1234 : 7;
        ASSERT_EQ(vzdd(std::string("if=src.raw of=r.vmdk bs=") + bs + " count=" + std::to_string(count)), 0) << err();
        EXPECT_EQ(slurp(p("r.vmdk")).substr(0, 4), "kdmv");
        ASSERT_EQ(vzdd(std::string("if=src.raw of=r.vmdk conv=resume bs=") + bs), 0) << err();
        EXPECT_EQ(slurp(p("r.vmdk")).substr(0, 4), "KDMV");
        EXPECT_EQ(in_dir("qemu-img check -q r.vmdk"), 0) << out_of("qemu-img check r.vmdk");
        EXPECT_EQ(in_dir("qemu-img compare -q -f vmdk -F raw r.vmdk src.raw"), 0);
    }
    // Nothing is left to do on a finished image.
    EXPECT_EQ(vzdd("if=src.raw of=r.vmdk conv=resume"), 7) << err();
}

// A copy into a stream-optimised VMDK from an input that gives part of the
// disk and then blocks, stopped by SIGKILL (nothing written at close) or
// SIGTERM (status 8): conv=resume goes on from what is on disk, its MD5 is
// of the whole disk, and the image passes qemu-img check and compare.
TEST_F(VzddImages, StreamOptimisedVmdkKilledAndResumed)
{
    const std::string disk = disk_data(12 << 20, 9);
    std::ofstream(p("big.raw"), std::ios::binary) << disk;
    const std::string md5 = out_of("md5sum big.raw").substr(0, 32);
    ASSERT_EQ(in_dir("mkfifo feed"), 0);
    for (int sig : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(sig);
        in_dir("rm -f k.vmdk");
        pid_t feeder = fork();
        if (feeder == 0) {
            // 9 MiB and a bit, then the input blocks.
            FILE *f = fopen(p("feed").c_str(), "wb");
            if (f && fwrite(disk.data(), 1, (9 << 20) + 1234, f) > 0)
                fflush(f);
            pause();
            _exit(0);
        }
        pid_t copy = fork();
        if (copy == 0) {
            if (freopen(p("k.err").c_str(), "w", stderr) && freopen(p("k.out").c_str(), "w", stdout))
                execl(kBin.c_str(), "vzdd", ("if=" + p("feed")).c_str(),
                      ("of=" + p("k.vmdk") + "?fsize=" + std::to_string(disk.size())).c_str(), "bs=64k", (char *)NULL);
            _exit(127);
        }
        // Until a head on disk says whole grains are stored.
        uint64_t resume_off = 0;
        for (int i = 0; i < 3000 && resume_off == 0; i++) {
            std::string head = slurp(p("k.vmdk")).substr(0, 512);
            if (head.size() == 512 && head.compare(0, 4, "kdmv") == 0) {
                for (int k = 7; k >= 0; k--)  // little-endian at 79
                    resume_off = resume_off << 8 | (uint8_t)head[79 + k];
            }
            usleep(10000);
        }
        EXPECT_GT(resume_off, 0u);
        kill(copy, sig);
        int st = 0;
        waitpid(copy, &st, 0);
        kill(feeder, SIGKILL);
        waitpid(feeder, NULL, 0);
        if (sig == SIGKILL) {
            EXPECT_TRUE(WIFSIGNALED(st));
        } else {
            EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, 8) << slurp(p("k.err"));
        }
        EXPECT_EQ(slurp(p("k.vmdk")).substr(0, 4), "kdmv");
        EXPECT_EQ(vzdd("if=big.raw of=k.vmdk conv=resume bs=64k status=md5"), 0) << err();
        EXPECT_NE(slurp(p("stdout")).find("MD5: " + md5), std::string::npos) << slurp(p("stdout")) << err();
        EXPECT_EQ(in_dir("qemu-img check -q k.vmdk"), 0) << out_of("qemu-img check k.vmdk");
        EXPECT_EQ(in_dir("qemu-img compare -q -f vmdk -F raw k.vmdk big.raw"), 0);
    }
}

// AFF4 through the stand-in library, loaded only from the configured path.
TEST_F(VzddImages, Aff4ReadThroughConfiguredLibrary)
{
    std::string head = "AFF4TEST";
    for (int i = 0; i < 8; i++)
        head += (char)((uint64_t)src.size() >> (8 * i));
    std::ofstream(p("ev.aff4"), std::ios::binary) << head << src;
    ASSERT_EQ(in_dir("mkdir lib && cp '" VZ_TEST_AFF4_LIB "' lib/ && chmod 755 lib/libaff4.so"), 0);
    EXPECT_EQ(vzdd("if=ev.aff4 of=out.raw"), 2) << err();  // no setting, nothing loaded
    EXPECT_NE(err().find("libaff4 init failed"), std::string::npos) << err();
    EXPECT_EQ(in_dir("VZ_AFF4_LIB=lib/libaff4.so '" + kBin + "' if=ev.aff4 of=out.raw >stdout 2>stderr"), 2);
    EXPECT_EQ(in_dir("VZ_AFF4_LIB=\"$PWD/lib/libaff4.so\" '" + kBin + "' if=ev.aff4 of=out.raw bs=1M >stdout 2>stderr"), 0)
        << err();
    EXPECT_TRUE(slurp(p("out.raw")) == src);
}

// Integers at a byte offset of an image file, in the format's order.
uint64_t get_be(const std::string &b, size_t at, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; i++)
        v = v << 8 | (uint8_t)b[at + i];
    return v;
}
uint64_t get_le(const std::string &b, size_t at, int n)
{
    uint64_t v = 0;
    for (int i = n; i-- > 0;)
        v = v << 8 | (uint8_t)b[at + i];
    return v;
}
void put_be(std::string &b, size_t at, int n, uint64_t v)
{
    for (int i = n; i-- > 0; v >>= 8)
        b[at + i] = (char)v;
}
void put_le(std::string &b, size_t at, int n, uint64_t v)
{
    for (int i = 0; i < n; i++, v >>= 8)
        b[at + i] = (char)v;
}

// Where each format keeps what a crafted fault breaks.
void damage_middle(std::string &b, size_t skip, size_t n)
{
    for (size_t i = 0; i < n; i++)
        b[b.size() / 2 + skip + i] ^= 0x5a;
}
// The L2 entry of the cluster at 4 MiB points far past the file's end.
void damage_qcow2(std::string &b)
{
    uint32_t cbits = (uint32_t)get_be(b, 20, 4);
    uint64_t l1 = get_be(b, 40, 8);
    uint64_t l2 = get_be(b, l1, 8) & 0x00fffffffffffe00ull;
    put_be(b, l2 + 8 * ((4u << 20) >> cbits), 8, 1ull << 63 | 1ull << 40);
}
// The map entry of the block at 4 MiB names a block far past the file's end.
void damage_vdi(std::string &b)
{
    uint64_t map = get_le(b, 0x154, 4), block = get_le(b, 0x178, 4);
    put_le(b, map + 4 * ((4u << 20) / block), 4, 0x00fffff0);
}
// The BAT entry of the 1 MiB block at 4 MiB names a payload block far past
// the file's end.
void damage_vhdx(std::string &b)
{
    static const unsigned char bat_guid[16] = {0x66, 0x77, 0xC2, 0x2D, 0x23, 0xF6, 0x00, 0x42,
                                               0x9D, 0x64, 0x11, 0x5E, 0x9B, 0xFD, 0x4A, 0x08};
    const size_t table = 0x30000;
    for (uint32_t i = 0; i < get_le(b, table + 8, 4); i++) {
        size_t e = table + 16 + 32 * i;
        if (memcmp(b.data() + e, bat_guid, 16) == 0) {
            uint64_t at = get_le(b, e + 16, 8) + 8 * 4;
            put_le(b, at, 8, (get_le(b, at, 8) & 0xfffff) | 0xfffffull << 20);
        }
    }
}
// The length word of the third block record is out of range.
void damage_vzz(std::string &b)
{
    size_t pos = 64;
    for (int k = 0; k < 2; k++)
        pos += 8 + ((get_le(b, pos, 4) + 3) & ~3ull);
    put_le(b, pos, 4, 0x7fffff);
}

// Damage inside a local image does not heal: the damaged blocks are
// filled and counted, the rest is copied, the run ends with status 3 at
// once. A retry would wait retry_delay_seconds, past the time-out.
TEST_F(VzddImages, DamagedImagesAreFilledNotRetried)
{
    std::string text(8 << 20, '\0');
    std::mt19937 r(3);
    const char *words[] = {"sector ", "cluster ", "evidence ", "chunk ", "grain ", "block "};
    for (size_t i = 0; i < text.size();) {
        for (const char *c = words[r() % 6]; *c && i < text.size(); c++)
            text[i++] = *c;
    }
    std::ofstream(p("t.raw"), std::ios::binary) << text;
    ASSERT_EQ(in_dir("ewfacquire -u -q -t e -c none -S 1GiB t.raw >/dev/null 2>&1"), 0);
    ASSERT_EQ(in_dir("mkdir vm && qemu-img convert -f raw -O vmdk -o subformat=streamOptimized t.raw vm/s.vmdk && "
                     "qemu-img convert -f raw -O qcow2 t.raw u.qcow2 && qemu-img convert -f raw -O vdi t.raw v.vdi && "
                     "qemu-img convert -f raw -O vhdx -o block_size=1M t.raw x.vhdx"),
              0);
    ASSERT_EQ(vzdd("if=t.raw of=z.vzz"), 0) << err();
    struct Case {
        const char *name, *words;
        void (*damage)(std::string &);
        long long bad;  // the bytes filled, when the case fixes them
        bool tail;      // the blocks after the damage can be found
    };
    const Case cases[] = {
        {"e.E01", "", [](std::string &b) { damage_middle(b, 0, 1); }, 2 << 20, true},
        {"e.E01", "conv=bad_read bad_skip_sectors=64", nullptr, 32768, true},
        {"vm/s.vmdk", "", [](std::string &b) { damage_middle(b, 256, 256); }, -1, true},
        {"u.qcow2", "", damage_qcow2, 2 << 20, true},
        {"v.vdi", "", damage_vdi, 2 << 20, true},
        {"x.vhdx", "", damage_vhdx, 2 << 20, true},
        {"x.vhdx", "conv=bad_read bad_skip_sectors=64", nullptr, 1 << 20, true},
        // The records after a broken length word cannot be found.
        {"z.vzz", "", damage_vzz, 4 << 20, false},
        {"z.vzz", "conv=bad_read", nullptr, 4 << 20, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.words);
        if (c.damage) {
            std::string b = slurp(p(c.name));
            c.damage(b);
            std::ofstream(p(c.name), std::ios::binary | std::ios::trunc) << b;
        }
        in_dir("rm -f out.raw");
        EXPECT_EQ(in_dir(std::string("timeout 25 '") + kBin + "' if=" + c.name + " of=out.raw retry_delay_seconds=60 " +
                         c.words + " >stdout 2>stderr"),
                  3)
            << err();
        std::string out = slurp(p("out.raw")), e = err();
        ASSERT_EQ(out.size(), text.size()) << e;
        size_t at = e.find("bad_bytes: ");
        ASSERT_NE(at, std::string::npos) << e;
        long long bad = atoll(e.c_str() + at + 11);
        if (c.bad >= 0) {
            EXPECT_EQ(bad, c.bad) << e;
        }
        EXPECT_GT(bad, 0);
        // What differs is the fill, no more than the count says.
        long long differ = 0;
        for (size_t i = 0; i < out.size(); i++) {
            if (out[i] != text[i]) {
                differ++;
                ASSERT_EQ(out[i], '\0') << i;
            }
        }
        EXPECT_LE(differ, bad);
        if (c.tail) {
            EXPECT_TRUE(out.substr(out.size() - (1 << 20)) == text.substr(text.size() - (1 << 20)));
        }
    }
    // A digest cannot pass over damage: the run ends at once.
    EXPECT_EQ(in_dir("timeout 25 '" + kBin + "' if=e.E01 hash_mode=md5 retry_delay_seconds=60 >stdout 2>stderr"), 3)
        << err();
    EXPECT_NE(err().find("damaged or missing chunk"), std::string::npos) << err();
}

// A partition that runs past the disk's end (MBR size 0xffffffff, a GPT
// entry ending at sector 2^40) is said at open; a copy of it gives what
// the disk holds of it, as GNU dd does, and ends with status 3; a copy
// that asks only for what is there ends with 0.
TEST_F(VzddImages, PartitionsPastTheDiskEnd)
{
    std::string disk = disk_data(8 << 20, 21);
    std::ofstream(p("m.img"), std::ios::binary) << disk;
    std::ofstream(p("g.img"), std::ios::binary) << disk;
    ASSERT_EQ(in_dir("printf 'label: dos\\nstart=2048, size=4096, type=83\\nstart=6144, size=10240, type=83\\n' | "
                     "sfdisk -q m.img && sgdisk -n 1:2048:6143 -n 2:6144:16000 g.img >/dev/null"),
              0);
    std::string m = slurp(p("m.img"));
    put_le(m, 446 + 16 + 12, 4, 0xffffffff);
    std::ofstream(p("m.img"), std::ios::binary | std::ios::trunc) << m;
    std::string g = slurp(p("g.img"));
    put_le(g, 1024 + 128 + 40, 8, (1ull << 40) - 1);  // entry 2's last sector
    put_le(g, 512 + 88, 4, hash_crc32((const uint8_t *)g.data() + 1024, 128 * 128, 0));
    put_le(g, 512 + 16, 4, 0);
    put_le(g, 512 + 16, 4, hash_crc32((const uint8_t *)g.data() + 512, 92, 0));
    std::ofstream(p("g.img"), std::ios::binary | std::ios::trunc) << g;
    std::ofstream(p("t8.raw"), std::ios::binary) << disk_data(8 << 20, 23);
    struct Case {
        const char *img;
        long long end;
    } cases[] = {{"m.img", (6144ll + 0xffffffffll) * 512}, {"g.img", (1ll << 40) * 512}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.img);
        in_dir("rm -f out.raw");
        EXPECT_EQ(in_dir(std::string("timeout 25 '") + kBin + "' 'if=" + c.img +
                         "?vol_idx=2' of=out.raw retry_delay_seconds=60 >stdout 2>stderr"),
                  3)
            << err();
        std::string e = err();
        EXPECT_NE(e.find("warning: [" + std::string(c.img) + "?vol_idx=2] the partition ends at byte " +
                         std::to_string(c.end) + ", past the disk's end at byte 8388608"),
                  std::string::npos)
            << e;
        ASSERT_EQ(in_dir(std::string("dd if=") + c.img + " of=gnu.raw bs=512 skip=6144 status=none"), 0);
        EXPECT_TRUE(slurp(p("out.raw")) == slurp(p("gnu.raw")));
        EXPECT_EQ(slurp(p("out.raw")).size(), (size_t)(16384 - 6144) * 512);
        EXPECT_EQ(vzdd(std::string("'if=") + c.img + "?vol_idx=2' of=part.raw bs=1M count=2"), 0) << err();
        EXPECT_TRUE(slurp(p("part.raw")) == disk.substr(6144 * 512, 2 << 20));
        // Written, the disk does not grow past its end: the copy stops
        // there at once.
        EXPECT_EQ(in_dir(std::string("timeout 25 '") + kBin + "' if=t8.raw 'of=" + c.img +
                         "?vol_idx=2' conv=notrunc retry_delay_seconds=60 >stdout 2>stderr"),
                  1)
            << err();
        EXPECT_NE(err().find("past the disk's end at byte 8388608"), std::string::npos) << err();
        EXPECT_EQ(slurp(p(c.img)).size(), disk.size());
    }
}

// vol_idx counts the tool's own way (the extended container skipped, empty
// GPT slots skipped), so it differs from sfdisk's and sgdisk's numbers;
// level=verb lists every partition with the one opened marked.
TEST_F(VzddImages, VolIdxNumbersAreListed)
{
    std::string disk = disk_data(8 << 20, 22);
    std::ofstream(p("m.img"), std::ios::binary) << disk;
    std::ofstream(p("g.img"), std::ios::binary) << disk;
    ASSERT_EQ(in_dir("printf 'label: dos\\nstart=2048, size=2048, type=83\\nstart=4096, size=12288, type=5\\n"
                     "start=6144, size=2048, type=7\\nstart=10240, size=2048, type=82\\n' | sfdisk -q m.img && "
                     "sgdisk -n 1:2048:4095 -n 3:6144:8191 -t 3:8200 g.img >/dev/null"),
              0);
    // sfdisk's m.img5 and sgdisk's partition 3 are vzdd's vol_idx=2.
    struct Case {
        const char *img;
        std::vector<std::string> lines;
    } cases[] = {
        {"m.img",
         {"MBR vol_idx=1 start=2048 len=2048 (sectors of 512 bytes) type=0x83",
          "MBR vol_idx=2 start=6144 len=2048 (sectors of 512 bytes) type=0x07 name=[HPFS, NTFS] <- opened",
          "MBR vol_idx=3 start=10240 len=2048 (sectors of 512 bytes) type=0x82"}},
        {"g.img",
         {"GPT vol_idx=1 start=2048 len=2048 (sectors of 512 bytes) type=0FC63DAF-8483-4772-8E79-3D69D8477DE4",
          "GPT vol_idx=2 start=6144 len=2048 (sectors of 512 bytes) type=0657FD6D-A4AB-43C4-84E5-0933C84B4F4F name=[] "
          "<- opened"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.img);
        ASSERT_EQ(vzdd(std::string("level=verb 'if=") + c.img + "?vol_idx=2' of=out.raw"), 0) << err();
        for (const std::string &l : c.lines)
            EXPECT_NE(err().find(l), std::string::npos) << l << "\n" << err();
        EXPECT_TRUE(slurp(p("out.raw")) == disk.substr(6144 * 512, 2048 * 512));
        EXPECT_EQ(vzdd(std::string("'if=") + c.img + "?vol_idx=2' of=out.raw"), 0) << err();
        EXPECT_EQ(err().find("vol_idx=1"), std::string::npos) << "listed only at level=verb";
    }
}

// A local file that is not there gets one answer, whatever format its
// name asks for: status 1, the path and the system's text.
TEST_F(VzddImages, MissingImagesAnswerAsMissingFiles)
{
    for (const char *in : {"nope.E01", "nope.vmdk", "nope.qcow2", "nope.vhd", "nope.vhdx", "nope.001", "nope.raw",
                           "nope.vzz", "nope.vdi", "nope.aff4", "no/dir.E01", "nope.E01?vol_idx=1"}) {
        SCOPED_TRACE(in);
        for (const char *mode : {"of=out.raw", "hash_mode=md5"}) {
            EXPECT_EQ(vzdd(std::string("'if=") + in + "' " + mode), 1) << err();
            EXPECT_NE(err().find(std::string("open [") + in + "] error: No such file or directory\n"),
                      std::string::npos)
                << err();
        }
    }
}

// libewf loses the buffer it makes up for every missing chunk it is asked
// to read: the driver asks first whether each chunk is there, so a set
// with missing or cut segments loses nothing (checked where the tool is
// built with the leak checker), and what it fills is what ewfexport finds
// missing.
TEST_F(VzddImages, MissingSegmentsLoseNothing)
{
    // No zero runs: a zero chunk would look alike filled or not.
    std::string src(3 << 20, '\0');
    std::mt19937 r(8);
    for (char &c : src)
        c = (char)(r() | 1);
    std::ofstream(p("nz.raw"), std::ios::binary) << src;
    ASSERT_EQ(in_dir("ewfacquire -u -q -t seg -c none -S 1MiB nz.raw >/dev/null 2>&1 && mkdir lone cut && "
                     "cp seg.E01 lone/ && cp seg.E0* cut/ && truncate -s 500000 cut/seg.E02"),
              0);
    for (const char *set : {"lone", "cut"}) {
        for (const char *words : {"", "conv=bad_read bad_skip_sectors=64 retry_open=3 retry_delay_seconds=0"}) {
            SCOPED_TRACE(std::string(set) + " " + words);
            in_dir(std::string("rm -f out.raw ex.raw; ewfexport -q -u -f raw -t ex ") + set +
                   "/seg.E01 >/dev/null 2>&1");
            EXPECT_EQ(in_dir(std::string("ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=exitcode=0 timeout 25 '") + kBin +
                             "' if=" + set + "/seg.E01 of=out.raw " + words + " >stdout 2>stderr"),
                      3)
                << err();
            std::string out = slurp(p("out.raw")), ex = slurp(p("ex.raw")), e = err();
            ASSERT_EQ(out.size(), src.size()) << e;
            ASSERT_EQ(ex.size(), src.size());
            // Chunk by chunk: what ewfexport reads as it was is copied;
            // what it finds missing (zeros here) is filled.
            long long missing = 0;
            for (size_t c = 0; c < src.size(); c += 32768) {
                bool lost = ex.compare(c, 32768, src, c, 32768) != 0;
                missing += lost ? 32768 : 0;
                if (*words && !lost) {
                    EXPECT_EQ(out.compare(c, 32768, src, c, 32768), 0) << c;
                }
                EXPECT_TRUE(out.compare(c, 32768, src, c, 32768) == 0 || out.compare(c, 32768, std::string(32768, 0)) == 0)
                    << c;
            }
            EXPECT_GT(missing, 0);
            size_t at = e.find("bad_bytes: ");
            ASSERT_NE(at, std::string::npos) << e;
            if (*words) {
                EXPECT_EQ(atoll(e.c_str() + at + 11), missing) << e;
            }
            EXPECT_EQ(e.find("LeakSanitizer"), std::string::npos) << e;
        }
    }
}

// diff_mode=bin reads each end in slices on several threads; an image
// driver keeps one reader, so an image compares with its source as cmp
// compares the raw bytes (it crashed, or saw differences that are not).
TEST_F(VzddImages, ImagesCompareWithDiffBin)
{
    ASSERT_EQ(in_dir("qemu-img convert -f raw -O vdi src.raw i.vdi && qemu-img convert -f raw -O qcow2 src.raw "
                     "h.qcow2 && ewfacquire -u -q -t n -c none -S 1GiB src.raw >/dev/null 2>&1 && "
                     "ewfacquire -u -q -t c -c best -S 1GiB src.raw >/dev/null 2>&1"),
              0);
    ASSERT_EQ(vzdd("if=src.raw of=z.vzz bs=256k"), 0) << err();
    std::string changed = src;
    changed[2000001] ^= 0x40;
    std::ofstream(p("changed.raw"), std::ios::binary) << changed;
    for (const char *img : {"z.vzz", "i.vdi", "h.qcow2", "n.E01", "c.E01"}) {
        SCOPED_TRACE(img);
        EXPECT_EQ(vzdd(std::string("if=") + img + " of=src.raw diff_mode=bin"), 0) << err();
        EXPECT_EQ(vzdd(std::string("if=") + img + " of=changed.raw diff_mode=bin"), 5) << err();
        std::string out = slurp(p("stdout"));
        EXPECT_NE(out.find("0x1e8481:"), std::string::npos) << out;
        EXPECT_NE(out.find("1 (1) difference(s) found"), std::string::npos) << out;
    }
}

}  // namespace
