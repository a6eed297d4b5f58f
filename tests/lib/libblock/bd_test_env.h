#pragma once
// Shared fixtures of the block-layer tests: a scratch directory holding a
// client configuration (read once by bd_init), and file helpers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "libblock/block.h"

inline std::string &bdt_dir()
{
    static std::string dir;
    return dir;
}

inline std::string bdt_path(const std::string &name) { return bdt_dir() + "/" + name; }

inline uint8_t bdt_byte(uint64_t i) { return (uint8_t)((i * 7 + (i >> 9)) % 251); }

inline void bdt_write_pattern(const std::string &path, uint64_t size)
{
    std::vector<uint8_t> v(size);
    for (uint64_t i = 0; i < size; i++)
        v[i] = bdt_byte(i);
    std::ofstream(path, std::ios::binary | std::ios::trunc).write((const char *)v.data(), (std::streamsize)size);
}

inline std::vector<uint8_t> bdt_read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline bool bdt_exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// A configuration with a local, a browsing and a remote session, and a
// read time-out of its own.
class bdt_env : public ::testing::Environment {
public:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vz_blk_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        bdt_dir() = tmpl;
        std::ofstream(bdt_path("vz_client.ini")) << "[conf]\nread_timeout = 20\n\n"
                                                 << "[session/here]\nprot = loc\n\n"
                                                 << "[session/lan]\nprot = net\n\n"
                                                 << "[session/far]\nprot = vzp\nip = 10.0.0.1\n";
        chmod(bdt_path("vz_client.ini").c_str(), 0600);
        setenv("VZ_ENV_CONF_DIR", bdt_dir().c_str(), 1);
        bd_init();
    }
    void TearDown() override
    {
        bd_exit();
        std::string cmd = "rm -rf '" + bdt_dir() + "'";
        (void)!system(cmd.c_str());
    }
};

inline ::testing::Environment *const bdt_env_reg = ::testing::AddGlobalTestEnvironment(new bdt_env);

struct bdt_dev_closer {
    bd_dev *d;
    ~bdt_dev_closer()
    {
        if (d)
            bd_close(d);
    }
};
