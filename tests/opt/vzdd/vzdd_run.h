#pragma once
// Running the built tool in a temporary folder, for the end-to-end tests of
// its modes: files, shell commands and their output, the damaged-media
// plug-in beside a copy of the tool.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace vzrun {

inline const std::string kBin = VZ_BIN_DIR "/src/opt/vzdd/vzdd";

inline std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void write_file(const std::string &path, const std::string &data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
}

inline std::string rand_bytes(size_t n, uint32_t seed)
{
    std::string s(n, '\0');
    for (auto &c : s) {
        seed = seed * 1664525u + 1013904223u;
        c = (char)(seed >> 24);
    }
    return s;
}

// Exit status of a shell command line (128 + signal when killed).
inline int sh(const std::string &cmd)
{
    int st = system(cmd.c_str());
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    return 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
}

// What a command printed on its standard output.
inline std::string sh_out(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

inline bool have(const char *tool) { return sh(std::string("command -v ") + tool + " >/dev/null 2>&1") == 0; }

// The first word of a peer tool's line (its digest).
inline std::string first_word(const std::string &s) { return s.substr(0, s.find_first_of(" \t\n")); }

// The hexadecimal after "TAG: " at a line's start.
inline std::string value_after(const std::string &text, const std::string &tag)
{
    size_t p = text.rfind("\n" + tag + ": ");
    size_t skip = tag.size() + 3;
    if (p == std::string::npos) {
        if (text.compare(0, tag.size() + 2, tag + ": ") != 0)
            return "";
        p = 0;
        skip = tag.size() + 2;
    }
    size_t b = p + skip;
    size_t e = text.find_first_not_of("0123456789abcdef", b);
    return text.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

class Dir : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vzdd_mode_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { sh("rm -rf '" + dir + "'"); }
    std::string p(const std::string &name) const { return dir + "/" + name; }
    // The tool (bin, else the built one) with the words, in the folder;
    // standard output and error into files.
    int vzdd(const std::string &words, const std::string &env = "", const std::string &bin = "")
    {
        return sh("cd '" + dir + "' && " + env + " '" + (bin.empty() ? kBin : bin) + "' " + words + " >'" +
                  p("stdout") + "' 2>'" + p("stderr") + "'");
    }
    std::string out() const { return read_file(p("stdout")); }
    std::string err() const { return read_file(p("stderr")); }
    std::string dir;
};

// A copy of the tool with the damaged-media plug-in named by the ini beside
// it: locations "vzbad:///abs/file?bad=SECTORS&fail=N&errno=E&trace=FILE".
class BadPlug {
public:
    BadPlug()
    {
        char tmpl[] = "/tmp/vzdd_plug_bin_XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            return;
        dir_ = tmpl;
        sh("cp '" + kBin + "' '" VZ_TEST_PLUG_DIR "/vz_test_plug.so' '" + dir_ + "/'");
        std::ofstream(dir_ + "/vzdd.ini") << "[bd_plugins_load]\n0 = " << dir_ << "/vz_test_plug.so\n";
    }
    ~BadPlug() { sh("rm -rf '" + dir_ + "'"); }
    std::string bin() const { return dir_ + "/vzdd"; }

private:
    std::string dir_;
};

}  // namespace vzrun
