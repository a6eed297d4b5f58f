#include "liblog/log2_out.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "liblog/flog.h"
#include "liblog/log2.h"

namespace {

struct TmpDir {
    std::string path;
    TmpDir()
    {
        char t[] = "/tmp/log2_out_XXXXXX";
        path = mkdtemp(t);
    }
    ~TmpDir()
    {
        std::string cmd = "rm -rf '" + path + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
};

std::string slurp(const std::string &p)
{
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

off_t fsize(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

} // namespace

TEST(LogFile, OpenExpandsVariablesBelowDir)
{
    TmpDir d;
    log_file f;
    log_file_init(&f);
    EXPECT_EQ(f.max_size, 0x200000);
    EXPECT_STREQ(f.mode, "w");
    ASSERT_EQ(mkdir((d.path + "/logs").c_str(), 0755), 0);
    setenv("LOG2_T_NAME", "v", 1);
    EXPECT_EQ(log_file_set_dir(&f, d.path.c_str()), 0);
    ASSERT_EQ(log_file_open(&f, "logs/${LOG2_T_NAME}.log"), 0);
    EXPECT_EQ(std::string(log_file_get_path(&f)), d.path + "/logs/v.log");
    EXPECT_STREQ(f.pattern, "logs/?*.log");
    EXPECT_GE(log_file_get_fd(&f), 0);
    log_file_close(&f);
    EXPECT_EQ(log_file_get_fd(&f), -1);
}

TEST(LogFile, EntryHeadAndRecreateAfterDelete)
{
    TmpDir d;
    log_file f;
    log_file_init(&f);
    std::string p = d.path + "/./sub/../e.log";
    ASSERT_EQ(mkdir((d.path + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(log_file_open(&f, p.c_str()), 0);
    EXPECT_EQ(std::string(f.path), d.path + "/e.log"); // normalised
    EXPECT_EQ(log_file_write(&f, LOG_L_VERB, "pal", "pl_init(): ==>\n", -1), 0);
    std::string want_re = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} VERB  " +
                          std::to_string(getpid()) + " --- \\[[0-9]+\\] pal pl_init\\(\\): ==>\n";
    EXPECT_TRUE(std::regex_match(slurp(f.path), std::regex(want_re))) << slurp(f.path);

    unlink(f.path);
    EXPECT_EQ(log_file_write(&f, LOG_L_ERR, "x", "again\n", -1), 0);
    std::string s = slurp(f.path);
    EXPECT_NE(s.find(" ERROR "), std::string::npos);
    EXPECT_NE(s.find(" x again\n"), std::string::npos);
    EXPECT_EQ(s.find("==>"), std::string::npos);
    log_file_close(&f);
}

TEST(LogFile, SizeCapRotatesToOneOlderFile)
{
    TmpDir d;
    log_file f;
    log_file_init(&f);
    log_file_set_size(&f, 4096);
    std::string p = d.path + "/cap.log";
    ASSERT_EQ(log_file_open(&f, p.c_str()), 0);
    for (int i = 0; i < 300; i++) {
        char line[64];
        snprintf(line, sizeof(line), "entry %04d\n", i);
        ASSERT_EQ(log_file_write(&f, LOG_L_INFO, "t", line, -1), 0);
        ASSERT_LE(fsize(p), 4096);
        ASSERT_LE(fsize(p + ".1"), 4096);
    }
    // without a count: the current file and one older copy
    EXPECT_EQ(fsize(p + ".2"), -1);
    std::string older = slurp(p + ".1"), cur = slurp(p);
    EXPECT_GE(older.size(), 3500u);
    for (const std::string &s : {older, cur})
        EXPECT_TRUE(std::regex_search(s.substr(0, 30), std::regex("^[0-9]{4}-[0-9]{2}-[0-9]{2} ")));
    EXPECT_NE(cur.find("entry 0299\n"), std::string::npos);
    EXPECT_EQ((older + cur).find("entry 0000\n"), std::string::npos);
    // the two files hold one unbroken run of entries
    std::regex num("entry ([0-9]{4})\n");
    int prev = -1;
    std::string all = older + cur;
    for (auto it = std::sregex_iterator(all.begin(), all.end(), num); it != std::sregex_iterator(); ++it) {
        int v = std::stoi((*it)[1]);
        if (prev >= 0) {
            EXPECT_EQ(v, prev + 1);
        }
        prev = v;
    }
    EXPECT_EQ(prev, 299);
    log_file_close(&f);
}

TEST(LogFile, ModeAppendKeepsOldText)
{
    TmpDir d;
    std::string p = d.path + "/m.log";
    {
        std::ofstream o(p);
        o << "old\n";
    }
    log_file f;
    log_file_init(&f);
    EXPECT_EQ(log_file_set_mode(&f, "x"), -1);
    EXPECT_EQ(log_file_set_mode(&f, "a"), 0);
    ASSERT_EQ(log_file_open(&f, p.c_str()), 0);
    log_file_write(&f, LOG_L_INFO, "t", "new\n", -1);
    log_file_close(&f);
    EXPECT_EQ(slurp(p).rfind("old\n", 0), 0u);

    log_file_set_mode(&f, "w");
    ASSERT_EQ(log_file_open(&f, p.c_str()), 0);
    log_file_close(&f);
    EXPECT_EQ(slurp(p), "");
}

TEST(LogFile, SettersAndLimits)
{
    log_file f;
    log_file_init(&f);
    log_file_set_size(&f, 300);
    EXPECT_EQ(log_file_get_max_size(&f), 1024);
    log_file_set_size(&f, 5000);
    EXPECT_EQ(log_file_get_max_size(&f), 5000);
    std::string longkey(128, 'k');
    log_file_set_key(&f, "secret");
    EXPECT_STREQ(f.key, "secret");
    log_file_set_key(&f, longkey.c_str());
    EXPECT_STREQ(f.key, "");
    // no file open: nothing to write, not an error
    EXPECT_EQ(log_file_write(&f, LOG_L_INFO, "t", "x\n", -1), 0);
}

TEST(LogFile, KeepNewestFiles)
{
    TmpDir d;
    for (const char *n : {"a-1.log", "a-2.log", "a-3.log", "a-4.log", "other.txt"})
        std::ofstream(d.path + "/" + n) << "x";
    log_file f;
    log_file_init(&f);
    log_file_set_dir(&f, d.path.c_str());
    setenv("LOG2_T_N", "4", 1);
    ASSERT_EQ(log_file_open(&f, "a-${LOG2_T_N}.log"), 0);
    log_file_set_max_num(&f, 1); // below 2: nothing
    EXPECT_GE(fsize(d.path + "/a-1.log"), 0);
    log_file_set_max_num(&f, 2);
    EXPECT_EQ(fsize(d.path + "/a-1.log"), -1);
    EXPECT_EQ(fsize(d.path + "/a-2.log"), -1);
    EXPECT_GE(fsize(d.path + "/a-3.log"), 0);
    EXPECT_GE(fsize(d.path + "/a-4.log"), 0);
    EXPECT_GE(fsize(d.path + "/other.txt"), 0);
    log_file_close(&f);

    log_file g;
    log_file_init(&g); // without a directory nothing is removed
    EXPECT_EQ(log_file_set_max_num(&g, 2), 0);
    EXPECT_GE(fsize(d.path + "/a-3.log"), 0);
}

TEST(LogFile, CaptureNameNotWrittenAsText)
{
    TmpDir d;
    log_file f;
    log_file_init(&f);
    std::string p = d.path + "/r.pcap";
    log_file_open(&f, p.c_str());
    EXPECT_EQ(f.kind, LOG_FILE_KIND_PCAP);
    EXPECT_EQ(log_file_write(&f, LOG_L_INFO, "t", "x\n", -1), 0);
    // the capture file's header only: messages reach it as records
    EXPECT_EQ(fsize(p), 24);
    log_file_close(&f);
}

TEST(LogFile, NullNameIsHardAssert)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    log_file f;
    log_file_init(&f);
    EXPECT_DEATH(log_file_open(&f, nullptr), "expr\\[name!=NULL\\]: assert failed");
}

TEST(Flog, WriteTimeAndCap)
{
    TmpDir d;
    std::string p = d.path + "/f.log";
    EXPECT_EQ(flog_write(nullptr, "x", 1), -1);
    EXPECT_EQ(flog_close(nullptr), -1);
    EXPECT_EQ(flog_open((d.path + "/no/such/dir/f.log").c_str(), nullptr), nullptr);

    flog_conf cf = {0, FLOG_F_TIME};
    flog *lg = flog_open(p.c_str(), &cf);
    ASSERT_NE(lg, nullptr);
    EXPECT_EQ(flog_printf(lg, "hello %d\n", 5), 0);
    EXPECT_EQ(flog_last_result(lg), 0);
    EXPECT_TRUE(std::regex_match(slurp(p), std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} hello 5\n")))
        << slurp(p);
    // deleted under the logger: the next write goes to the same path again
    unlink(p.c_str());
    EXPECT_EQ(flog_close(lg), 0);

    flog_conf capped = {2048, 0};
    lg = flog_open(p.c_str(), &capped);
    ASSERT_NE(lg, nullptr);
    for (int i = 0; i < 400; i++) {
        ASSERT_EQ(flog_printf(lg, "row %04d\n", i), 0);
        ASSERT_LE(fsize(p), 2048);
    }
    // a full file moves to .1; rows run on into the current file
    std::string s = slurp(p), older = slurp(p + ".1");
    EXPECT_EQ(s.rfind("row ", 0), 0u);
    EXPECT_NE(s.find("row 0399\n"), std::string::npos);
    EXPECT_GE(older.size(), 2000u);
    EXPECT_EQ(older.rfind("row ", 0), 0u);
    int last_old = std::stoi(older.substr(older.size() - 5, 4));
    EXPECT_EQ(s.substr(0, 9), "row " + std::to_string(10000 + last_old + 1).substr(1) + "\n");
    EXPECT_EQ(fsize(p + ".2"), -1);
    std::string big(5000, 'z');
    EXPECT_EQ(flog_printf(lg, "%s", big.c_str()), 0); // cut to 4095
    EXPECT_EQ(flog_close(lg), 0);
}
