// qcow and qcow2 images through the built tool: what qemu-img makes reads
// back byte for byte as cmp and sha256sum see it, and images cut short or
// with damaged tables end with a clear error and status 3 (never a crash,
// never status 0 with bytes the file does not hold); a missing file or a
// damaged head fails the open.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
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

class VzddQcow : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vzdd_qcow_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // 16 MiB of 1 MiB runs: random, zeros, text, text.
        ASSERT_EQ(in_dir("python3 -c \"import random,sys; r=random.Random(5); t=(b'the quick brown fox jumps "
                         "over the lazy dog\\n'*30000)[:1<<20]; sys.stdout.buffer.write(b''.join("
                         "r.randbytes(1<<20) if i%4==0 else bytes(1<<20) if i%4==1 else t for i in range(16)))\" "
                         ">mixed.raw"),
                  0);
    }
    void TearDown() override { sh("rm -rf '" + dir + "'"); }
    int in_dir(const std::string &cmd) const { return sh("cd '" + dir + "' && " + cmd); }
    // The whole disk in one block, so that a failed read ends the copy at
    // once instead of being retried as a lost connection would be.
    int vzdd(const std::string &in) { return in_dir("'" + kBin + "' if=" + in + " of=out.raw bs=16M >stdout 2>stderr"); }
    std::string err() const { return slurp(dir + "/stderr"); }
    std::string dir;
};

TEST_F(VzddQcow, QemuImagesReadBack)
{
    for (const char *how : {"-O qcow", "-c -O qcow", "-O qcow2 -o compat=0.10", "-O qcow2 -o compat=1.1",
                            "-c -O qcow2", "-O qcow2 -o cluster_size=512", "-c -O qcow2 -o cluster_size=2M",
                            "-O qcow2 -o extended_l2=on"}) {
        SCOPED_TRACE(how);
        in_dir("rm -f i.qcow2 out.raw");
        // qemu-img ends 1 after a compressed qcow it then reads back whole.
        in_dir(std::string("qemu-img convert -q -f raw ") + how + " mixed.raw i.qcow2");
        ASSERT_EQ(in_dir("qemu-img convert -q -O raw i.qcow2 q.raw && cmp q.raw mixed.raw"), 0);
        EXPECT_EQ(in_dir("'" + kBin + "' if=i.qcow2 of=out.raw bs=1M >stdout 2>stderr"), 0) << err();
        EXPECT_EQ(in_dir("cmp out.raw mixed.raw"), 0);
        EXPECT_EQ(in_dir("test \"$(sha256sum <out.raw)\" = \"$(sha256sum <q.raw)\""), 0);
    }
}

// The faults found by outside runs: a qcow2 cut short (plain and
// compressed), a qcow whose L2 entry has the compressed bit on a plain
// cluster, a qcow2 whose L2 entry names the file's last byte.
TEST_F(VzddQcow, DamagedImagesEndClearly)
{
    ASSERT_EQ(in_dir("qemu-img convert -q -f raw -O qcow2 mixed.raw m.qcow2"), 0);
    ASSERT_EQ(in_dir("qemu-img convert -q -c -f raw -O qcow2 mixed.raw c.qcow2"), 0);
    ASSERT_EQ(in_dir("qemu-img convert -q -f raw -O qcow mixed.raw v1.qcow"), 0);
    // Changes the first entry of the first L2 table: e becomes argv[3].
    const char *craft =
        "python3 -c \"import struct,sys; b=bytearray(open(sys.argv[1],'rb').read()); "
        "l2=struct.unpack('>Q',b[struct.unpack('>Q',b[40:48])[0]:][:8])[0]&0x00fffffffffffe00; "
        "i=next(i for i in range(l2,len(b),8) if b[i:i+8]!=bytes(8)); e=struct.unpack('>Q',b[i:i+8])[0]; "
        "e=eval(sys.argv[3]); b[i:i+8]=struct.pack('>Q',e); open(sys.argv[2],'wb').write(b)\" ";
    // Each makes bad.qcow2.
    const std::string makes[] = {
        "cp m.qcow2 bad.qcow2 && truncate -s 7503872 bad.qcow2",
        "cp m.qcow2 bad.qcow2 && truncate -s 7400000 bad.qcow2",
        "cp m.qcow2 bad.qcow2 && truncate -s 5000000 bad.qcow2",
        "cp c.qcow2 bad.qcow2 && truncate -s 3000000 bad.qcow2",
        std::string(craft) + "v1.qcow bad.qcow2 'e|1<<63'",
        std::string(craft) + "m.qcow2 bad.qcow2 '(e&(1<<63))|(len(b)-1)'",
    };
    for (const std::string &make : makes) {
        SCOPED_TRACE(make);
        in_dir("rm -f bad.qcow2 out.raw");
        ASSERT_EQ(in_dir(make), 0);
        // qemu-img reads what a cut file lacks as zeros; it refuses the
        // damaged entries.
        if (make.find("truncate") == std::string::npos) {
            EXPECT_NE(in_dir("qemu-img convert -q -O raw bad.qcow2 q.raw 2>/dev/null"), 0);
        }
        EXPECT_EQ(vzdd("bad.qcow2"), 3) << err();
        EXPECT_NE(err().find("error: disk offset "), std::string::npos) << err();
    }
}

TEST_F(VzddQcow, OpensThatFail)
{
    EXPECT_EQ(vzdd("none.qcow2"), 1) << err();
    EXPECT_NE(err().find("open [none.qcow2] error: No such file or directory"), std::string::npos) << err();
    ASSERT_EQ(in_dir("qemu-img create -q -f qcow2 base.qcow2 1M && qemu-img create -q -f qcow2 -F qcow2 -b base.qcow2 "
                     "top.qcow2 && head -c 100 base.qcow2 >short.qcow2 && "
                     "qemu-img create -q -f qcow2 -o encrypt.format=aes,encrypt.key-secret=s "
                     "--object secret,id=s,data=pw enc.qcow2 1M 2>/dev/null"),
              0);
    struct Case {
        const char *in, *why;
    };
    for (Case c : {Case{"short.qcow2", "Invalid file head data"}, Case{"top.qcow2", "backing file [base.qcow2]"},
                   Case{"enc.qcow2", "encrypted qcow images are not supported"}}) {
        SCOPED_TRACE(c.in);
        int rc = vzdd(c.in);
        EXPECT_TRUE(rc == 1 || rc == 2) << rc << err();
        EXPECT_NE(err().find(c.why), std::string::npos) << err();
    }
}

}  // namespace
