// Disk images end to end with the built tool: images that qemu-img and
// ewfacquire make read back byte for byte, EWF written with case metadata
// passes ewfverify and shows its metadata and digests in ewfinfo, and the
// stream-optimised VMDK written passes qemu-img check and compare, also
// after an interrupted copy is resumed.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>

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
    EXPECT_EQ(in_dir("LSAN_OPTIONS=suppressions='" VZ_TEST_SRC_DIR "/opt/vzdd/libewf_leaks.supp' '" + kBin +
                     "' if=lone.E01 of=out.raw >stdout 2>stderr"),
              3)
        << err();
    EXPECT_NE(err().find("damaged or missing chunk"), std::string::npos) << err();
    // Upper or lower case, the extension names the format.
    in_dir("for i in 1 2 3 4 5 6; do test -f seg.E0$i && mv seg.E0$i seg.e0$i; done");
    EXPECT_EQ(vzdd("if=seg.e01 of=out.raw"), 0) << err();
    EXPECT_TRUE(slurp(p("out.raw")) == src);
}

// Image inputs are read ahead on a thread of their own. A read that fails
// there is read again by the copy itself, with every rule: the copy stops
// at the same block, with the same message, at every block size, and what
// it wrote is the image's data up to that block. libewf fails only the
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
    for (auto &c : cases) {
        // The first bad 4 KiB block: where every larger block size stops,
        // rounded down to that size.
        in_dir("rm -f out.raw");
        ASSERT_EQ(in_dir(supp + "'" + kBin + "' if=" + c.image + " of=out.raw bs=4096 retry_open=1 retry_delay_seconds=0 >stdout 2>stderr"), 3)
            << c.image << err();
        const size_t bad = slurp(p("out.raw")).size();
        ASSERT_GT(bad, 0u) << c.image;
        ASSERT_LT(bad, noise.size()) << c.image;
        for (size_t bs : {65536u, 262144u, 524288u, 1u << 20, 2u << 20}) {
            SCOPED_TRACE(std::string(c.image) + " bs=" + std::to_string(bs));
            in_dir("rm -f out.raw");
            EXPECT_EQ(in_dir(supp + "'" + kBin + "' if=" + c.image + " of=out.raw retry_open=1 retry_delay_seconds=0 bs=" + std::to_string(bs) +
                             " >stdout 2>stderr"),
                      3)
                << err();
            EXPECT_NE(err().find(c.why), std::string::npos) << err();
            const std::string out = slurp(p("out.raw"));
            EXPECT_EQ(out.size(), bad / bs * bs);
            EXPECT_TRUE(out == noise.substr(0, out.size()));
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

}  // namespace
