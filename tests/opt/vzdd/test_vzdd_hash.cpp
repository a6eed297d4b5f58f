// The hash mode of the built tool against the peer tools (md5sum, sha1sum,
// sha256sum, sha512sum, openssl's SM3, xxhsum -H2, and Python's hashlib for
// the per-block forms), through skip and count, pipes, retries that resume
// from the saved state, and media errors that must never yield a digest.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vzdd_run.h"

using namespace vzrun;

namespace {

struct peer {
    const char *label;  // the tool's word on its line
    const char *cmd;    // prints the digest first
};

const peer k_peers[] = {
    {"MD5", "md5sum"},       {"SHA1", "sha1sum"}, {"SHA256", "sha256sum"}, {"SHA512", "sha512sum"},
    {"SM3", "openssl dgst -sm3 -r"}, {"XXH3", "xxhsum -H2"},
};

class VzddHash : public Dir {
protected:
    std::string peer_digest(const peer &pr, const std::string &file)
    {
        return first_word(sh_out(std::string(pr.cmd) + " < '" + file + "' 2>/dev/null"));
    }
    // The combined per-block digest: per-block digests added column by
    // column (32-bit sums), each sum's four bytes, most significant first,
    // through CRC-8 (0x07, MSB first, no reflection, no final xor).
    std::string combined(const std::string &algo, const std::string &file, size_t block, size_t from = 0,
                         size_t len = (size_t)-1)
    {
        std::string py = "import hashlib,sys,xxhash\n" + std::string(
            "a,f,bs,off,n=sys.argv[1],sys.argv[2],int(sys.argv[3]),int(sys.argv[4]),int(sys.argv[5])\n"
            "d=open(f,'rb').read()[off:off+n if n>=0 else None]\n"
            "def one(b):\n"
            "  if a=='xxh3': return xxhash.xxh3_128_digest(b)\n"
            "  return hashlib.new(a,b).digest()\n"
            "size=len(one(b''))\n"
            "s=[0]*size\n"
            "for i in range(0,len(d),bs):\n"
            "  for j,x in enumerate(one(d[i:i+bs])): s[j]=(s[j]+x)&0xffffffff\n"
            "def crc8(bs):\n"
            "  c=0\n"
            "  for b in bs:\n"
            "    c^=b\n"
            "    for _ in range(8): c=((c<<1)^7)&0xff if c&0x80 else (c<<1)&0xff\n"
            "  return c\n"
            "print(bytes(crc8(v.to_bytes(4,'big')) for v in s).hex())\n");
        write_file(p("comb.py"), py);
        return first_word(sh_out("/usr/bin/python3 '" + p("comb.py") + "' " + algo + " '" + file + "' " +
                                 std::to_string(block) + " " + std::to_string(from) + " " +
                                 std::to_string(len == (size_t)-1 ? -1 : (long long)len)));
    }
};

const char kAll[] = "hash_mode=md5,sha1,sha256,sha512,sm3,xxh3";

// Every digest equals its peer's for lengths around every block and step
// boundary and the read-ahead's size, from a file and from a pipe.
TEST_F(VzddHash, DigestsEqualThePeerTools)
{
    for (const char *t : {"md5sum", "sha1sum", "sha256sum", "sha512sum", "openssl", "xxhsum"})
        if (!have(t))
            GTEST_SKIP() << t << " missing";
    struct {
        size_t len;
        const char *words;
    } cases[] = {
        {0, "ibs=4096 bs_count=3"},         {1, "ibs=4096 bs_count=3"},     {4095, "ibs=4096 bs_count=3"},
        {4096, "ibs=4096 bs_count=3"},      {4097, "ibs=4096 bs_count=3"},  {12287, "ibs=4096 bs_count=3"},
        {12288, "ibs=4096 bs_count=3"},     {12289, "ibs=4096 bs_count=3"}, {100003, "ibs=4096 bs_count=3"},
        {3 * 1048576 + 7, "ibs=1M bs_count=2"}, {2097152, ""},               {100003, "conv=cal_one_task bs=1000"},
    };
    for (const auto &c : cases) {
        for (bool pipe : {false, true}) {
            SCOPED_TRACE(std::to_string(c.len) + " " + c.words + (pipe ? " pipe" : ""));
            write_file(p("in"), rand_bytes(c.len, (uint32_t)c.len + 1));
            int rc = pipe ? sh("cd '" + dir + "' && cat in | '" + kBin + "' " + kAll + " " + c.words + " >stdout 2>stderr")
                          : vzdd(std::string("if=in ") + kAll + " " + c.words);
            ASSERT_EQ(rc, 0) << err();
            for (const auto &pr : k_peers)
                EXPECT_EQ(value_after(out(), pr.label), peer_digest(pr, p("in"))) << pr.label << "\n" << out();
            EXPECT_NE(err().find("\n" + std::to_string(c.len) + " bytes ("), std::string::npos) << err();
        }
    }
}

// skip and count count steps (ibs x bs_count) unless skip_bytes; a pipe is
// skipped by reading.
TEST_F(VzddHash, SkipAndCount)
{
    write_file(p("in"), rand_bytes(200000, 5));
    struct {
        const char *words;
        const char *dd;  // the same bytes through GNU dd
        bool pipe;
    } cases[] = {
        {"ibs=4096 bs_count=2 skip=1 count=3", "bs=8192 skip=1 count=3", false},
        {"ibs=4096 bs_count=2 skip=1 count=3", "bs=8192 skip=1 count=3", true},
        {"ibs=4096 bs_count=1 iflag=skip_bytes skip=1000 count=2", "iflag=skip_bytes,count_bytes skip=1000 count=8192", false},
        {"ibs=4096 bs_count=1 iflag=skip_bytes skip=1000 count=2", "iflag=skip_bytes,count_bytes skip=1000 count=8192", true},
        {"ibs=4096 bs_count=4 skip=10", "bs=16384 skip=10", false},
        {"ibs=4096 count=1000", "bs=4096 count=1000", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.words) + (c.pipe ? " pipe" : ""));
        std::string words = std::string(" hash_mode=md5,sha256 ") + c.words;
        int rc = c.pipe ? sh("cd '" + dir + "' && cat in | '" + kBin + "'" + words + " >stdout 2>stderr")
                        : vzdd("if=in" + words);
        ASSERT_EQ(rc, 0) << err();
        std::string want = first_word(sh_out("dd if='" + p("in") + "' " + c.dd + " 2>/dev/null | md5sum"));
        EXPECT_EQ(value_after(out(), "MD5"), want);
        want = first_word(sh_out("dd if='" + p("in") + "' " + c.dd + " 2>/dev/null | sha256sum"));
        EXPECT_EQ(value_after(out(), "SHA256"), want);
    }
    // hash_mode sets 32 blocks per step: a bs_count before it is replaced.
    ASSERT_EQ(vzdd("if=in bs_count=1 hash_mode=md5 ibs=1024 skip=2"), 0) << err();
    EXPECT_EQ(value_after(out(), "MD5"),
              first_word(sh_out("dd if='" + p("in") + "' bs=32768 skip=2 2>/dev/null | md5sum")));
    // skip past the end of a file
    EXPECT_EQ(vzdd("if=in hash_mode=md5 ibs=4096 bs_count=1 skip=100"), 7);
    EXPECT_EQ(value_after(out(), "MD5"), "");
}

// The per-block forms: the same combined digest with the pool and with one
// thread, whatever the step, equal to an independent computation.
TEST_F(VzddHash, PerBlockFormsAgreeAcrossEnginesAndSteps)
{
    if (sh("/usr/bin/python3 -c 'import xxhash' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-xxhash missing";
    write_file(p("in"), rand_bytes(1000000 + 333, 9));
    const char *algos[][2] = {{"PMD5", "md5"},       {"PSHA1", "sha1"}, {"PSHA256", "sha256"},
                              {"PSHA512", "sha512"}, {"PSM3", "sm3"},   {"PXXH3", "xxh3"}};
    std::string want[6];
    for (int i = 0; i < 6; i++)
        want[i] = combined(algos[i][1], p("in"), 65536);
    if (want[4].empty())
        GTEST_SKIP() << "hashlib without sm3";
    for (const char *words : {"", "conv=cal_one_task", "bs_count=1", "bs_count=7 conv=cal_one_task", "bs_count=100"}) {
        SCOPED_TRACE(words);
        ASSERT_EQ(vzdd(std::string("if=in ibs=64k hash_mode=pmd5,psha1,psha256,psha512,psm3,pxxh3 ") + words), 0)
            << err();
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(value_after(out(), algos[i][0]), want[i]) << algos[i][0];
    }
    // Also through skip: only the bytes after it.
    ASSERT_EQ(vzdd("if=in hash_mode=pmd5 ibs=64k bs_count=2 skip=1"), 0) << err();
    EXPECT_EQ(value_after(out(), "PMD5"), combined("md5", p("in"), 65536, 131072));
}

// The lines come in a fixed order, whatever the order of the words; the
// report address follows a SHA-256, from its setting.
TEST_F(VzddHash, FixedOrderAndTheReportAddress)
{
    write_file(p("in"), "abc");
    const std::string sha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    ASSERT_EQ(vzdd("if=in hash_mode=sha512,psha1,sha256,xxh3,md5"), 0) << err();
    std::string o = out();
    size_t md5 = o.find("MD5: "), xxh = o.find("XXH3: "), psha1 = o.find("PSHA1: "), s256 = o.find("SHA256: "),
           s512 = o.find("SHA512: "), url = o.find("https://www.virustotal.com/gui/file/" + sha + "\n");
    EXPECT_TRUE(md5 < xxh && xxh < psha1 && psha1 < s256 && s256 < s512 && s512 < url && url != std::string::npos) << o;
    EXPECT_EQ(value_after(o, "MD5"), "900150983cd24fb0d6963f7d28e17f72");

    struct {
        const char *env;
        const char *line;  // expected last line, "" none
        bool warned;
    } cases[] = {
        {"VZ_HASH_REPORT_URL='https://scan.example/f/%s?x=1'", "https://scan.example/f/SHA?x=1", false},
        {"VZ_HASH_REPORT_URL=", "", false},
        {"VZ_HASH_REPORT_URL='%n%s'", "https://www.virustotal.com/gui/file/SHA", true},
        {"VZ_HASH_REPORT_URL='a%sb%s'", "https://www.virustotal.com/gui/file/SHA", true},
        {"VZ_HASH_REPORT_URL='no place'", "https://www.virustotal.com/gui/file/SHA", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.env);
        ASSERT_EQ(vzdd("if=in hash_mode=sha256", c.env), 0) << err();
        std::string line = c.line;
        if (line.find("SHA") != std::string::npos)
            line.replace(line.find("SHA"), 3, sha);
        std::string want = "SHA256: " + sha + "\n" + (line.empty() ? "" : line + "\n");
        // colour codes only on a terminal: plain text here
        EXPECT_EQ(out(), want);
        EXPECT_EQ(err().find("VZ_HASH_REPORT_URL: not a template") != std::string::npos, c.warned) << err();
    }
    // status=none keeps the digests: they are what the job was run for.
    ASSERT_EQ(vzdd("if=in hash_mode=md5 status=none"), 0);
    EXPECT_EQ(out(), "MD5: 900150983cd24fb0d6963f7d28e17f72\n");
    EXPECT_EQ(err(), "");
}

// A pass that fails on a read is retried: the input is reopened and
// hashing resumes from the last saved state, so the digests are those of
// the whole input, with every block read once more only where it failed.
TEST_F(VzddHash, RetryResumesFromTheSavedState)
{
    BadPlug plug;
    std::string disk = rand_bytes(1 << 20, 21);
    write_file(p("disk.img"), disk);
    std::string md5 = first_word(sh_out("md5sum < '" + p("disk.img") + "'"));
    std::string sha = first_word(sh_out("sha256sum < '" + p("disk.img") + "'"));
    std::string pmd5 = combined("md5", p("disk.img"), 65536);
    for (const char *engine : {"", "conv=cal_one_task"}) {
        SCOPED_TRACE(engine);
        sh("rm -f '" + p("trace.txt") + "'");
        // sector 700 lies in the second step of 256 KiB
        std::string url = "vzbad://" + p("disk.img") + "?bad=700&fail=1&errno=110&trace=" + p("trace.txt");
        int rc = vzdd("'if=" + url + "' hash_mode=md5,sha256,pmd5 ibs=64k bs_count=4 retry_open=3 retry_delay_seconds=0 " +
                          engine,
                      "", plug.bin());
        ASSERT_EQ(rc, 0) << err();
        EXPECT_EQ(value_after(out(), "MD5"), md5);
        EXPECT_EQ(value_after(out(), "SHA256"), sha);
        EXPECT_EQ(value_after(out(), "PMD5"), pmd5);
        EXPECT_NE(err().find("bd_hash_cal"), std::string::npos) << err();
        // Reads of the first step happen once: the retry starts at the step
        // that failed.
        std::istringstream tr(read_file(p("trace.txt")));
        long long off, len, res;
        int first_step = 0, failed = 0;
        while (tr >> off >> len >> res) {
            first_step += off < 262144;
            failed += res < 0;
        }
        EXPECT_EQ(failed, 1);
        EXPECT_GE(first_step, 1);
        EXPECT_LE(first_step, 4);
    }
}

// A medium that cannot be read ends the job with the read-error status and
// no digest: never the digest of what could be read.
TEST_F(VzddHash, MediaErrorEndsWithoutDigest)
{
    BadPlug plug;
    write_file(p("disk.img"), rand_bytes(1 << 20, 22));
    std::string url = "vzbad://" + p("disk.img") + "?bad=1500";
    struct {
        const char *words;
        int status;
    } cases[] = {
        {"retry_open=1 retry_delay_seconds=0", 3},
        {"conv=noerror", 3},
        {"conv=cal_one_task,noerror", 3},
        {"conv=bad_read,noerror", 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.words);
        int rc = vzdd("'if=" + url + "' hash_mode=md5,pmd5,sha1 ibs=64k bs_count=2 " + std::string(c.words), "",
                      plug.bin());
        EXPECT_EQ(rc, c.status) << err();
        EXPECT_EQ(out(), "");
        EXPECT_NE(err().find("Device i/o error"), std::string::npos) << err();
    }
    // The first step fails: nothing hashed, nothing retried, still status 3.
    url = "vzbad://" + p("disk.img") + "?bad=3";
    EXPECT_EQ(vzdd("'if=" + url + "' ibs=64k hash_mode=md5", "", plug.bin()), 3) << err();
    EXPECT_EQ(out(), "");
}

}  // namespace
