// The byte-count mode of the built tool: its 256-row table against a count
// made by Python's collections.Counter over the same bytes, through skip,
// count, pipes, both engines, a retry that resumes the count, and media
// errors that must never yield a table.
#include <gtest/gtest.h>

#include <string>

#include "vzdd_run.h"

using namespace vzrun;

namespace {

class VzddBcount : public Dir {
protected:
    // The table Counter gives for bytes [from, from + n) of the file.
    std::string table(const std::string &file, size_t from = 0, long long n = -1)
    {
        write_file(p("count.py"),
                   "import collections,sys\n"
                   "d=open(sys.argv[1],'rb').read()[int(sys.argv[2]):]\n"
                   "n=int(sys.argv[3])\n"
                   "d=d if n<0 else d[:n]\n"
                   "c=collections.Counter(d)\n"
                   "t=len(d)\n"
                   "print('Hex\\tDec\\tChr\\tNo\\t%')\n"
                   "for v in range(256):\n"
                   "  ch=chr(v) if 32<=v<=126 else '.'\n"
                   "  pct=0.0 if t==0 else c[v]/t*100.0\n"
                   "  print('%02X\\t%d\\t%s\\t%d\\t%0.2f%%'%(v,v,ch,c[v],pct))\n");
        return sh_out("/usr/bin/python3 '" + p("count.py") + "' '" + file + "' " + std::to_string(from) + " " +
                      std::to_string(n));
    }
};

// All values, one value, nothing; from a file and from a pipe; both
// engines; steps around the input's end.
TEST_F(VzddBcount, TableEqualsAnIndependentCount)
{
    struct {
        const char *name;
        std::string data;
        const char *words;
    } cases[] = {
        {"all values", rand_bytes((3 << 20) + 17, 41), ""},
        {"all values, one thread", rand_bytes((3 << 20) + 17, 42), "conv=cal_one_task"},
        {"small steps", rand_bytes(100000, 43), "ibs=4096 bs_count=3"},
        {"one value", std::string(70000, 'Z'), "ibs=65536"},
        {"nothing", "", ""},
        {"every value once", [] {
             std::string s(256, 0);
             for (int i = 0; i < 256; i++)
                 s[i] = (char)i;
             return s;
         }(), "ibs=100 bs_count=1"},
    };
    for (const auto &c : cases) {
        for (bool pipe : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (pipe ? " pipe" : ""));
            write_file(p("in"), c.data);
            std::string words = std::string(" bcount_mode=u8 ") + c.words;
            int rc = pipe ? sh("cd '" + dir + "' && cat in | '" + kBin + "'" + words + " >stdout 2>stderr")
                          : vzdd("if=in" + words);
            ASSERT_EQ(rc, 0) << err();
            EXPECT_EQ(out(), table(p("in")) + "\n");
            EXPECT_NE(err().find("\n" + std::to_string(c.data.size()) + " bytes ("), std::string::npos) << err();
            EXPECT_NE(err().find(") bcount, "), std::string::npos) << err();
        }
    }
    // No NaN where nothing was counted.
    write_file(p("in"), "");
    ASSERT_EQ(vzdd("if=in bcount_mode=u8"), 0);
    EXPECT_EQ(out().find("nan"), std::string::npos);
    EXPECT_NE(out().find("00\t0\t.\t0\t0.00%\n"), std::string::npos) << out();
}

// skip and count count steps of ibs x bs_count.
TEST_F(VzddBcount, SkipAndCount)
{
    write_file(p("in"), rand_bytes(200000, 44));
    ASSERT_EQ(vzdd("if=in bcount_mode=u8 ibs=4096 bs_count=2 skip=3 count=4"), 0) << err();
    EXPECT_EQ(out(), table(p("in"), 3 * 8192, 4 * 8192) + "\n");
    ASSERT_EQ(sh("cd '" + dir + "' && cat in | '" + kBin + "' bcount_mode=u8 ibs=1000 bs_count=1 skip=7 >stdout 2>stderr"),
              0)
        << err();
    EXPECT_EQ(out(), table(p("in"), 7000) + "\n");
}

// A failed pass reopens the input and goes on with the saved counters; a
// medium that cannot be read gives no table and the read-error status.
TEST_F(VzddBcount, RetryResumesAndMediaErrorsFail)
{
    BadPlug plug;
    write_file(p("disk.img"), rand_bytes(1 << 20, 45));
    std::string want = table(p("disk.img")) + "\n";
    std::string url = "vzbad://" + p("disk.img") + "?bad=900&fail=1&errno=110";
    ASSERT_EQ(vzdd("'if=" + url + "' bcount_mode=u8 ibs=64k bs_count=2 retry_open=2 retry_delay_seconds=0", "",
                   plug.bin()),
              0)
        << err();
    EXPECT_EQ(out(), want);
    url = "vzbad://" + p("disk.img") + "?bad=900";
    EXPECT_EQ(vzdd("'if=" + url + "' bcount_mode=u8 ibs=64k bs_count=2 conv=noerror", "", plug.bin()), 3) << err();
    EXPECT_EQ(out(), "");
}

}  // namespace
