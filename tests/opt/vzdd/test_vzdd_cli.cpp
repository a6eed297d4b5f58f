#include <gtest/gtest.h>

#include <cstdio>
#include <string>

// The tool's binary sits beside the test binaries in the build tree.
static std::string vzdd_run(const std::string &args, int *status)
{
    std::string cmd = std::string(VZ_BIN_DIR) + "/src/opt/vzdd/vzdd " + args + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (p && fgets(buf, sizeof buf, p))
        out += buf;
    int st = p ? pclose(p) : -1;
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

TEST(VzddCli, VersionFlagPrintsVersionAndSucceeds)
{
    int st;
    std::string out = vzdd_run("-v", &st);
    EXPECT_EQ(st, 0);
    EXPECT_NE(out.find("vzdd"), std::string::npos);
}

TEST(VzddCli, UnknownWordFailsWithStatusOne)
{
    int st;
    vzdd_run("nosuchword", &st);
    EXPECT_EQ(st, 1);
}
