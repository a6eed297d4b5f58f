#pragma once
// Shared by the digest tests: random inputs of chosen lengths written to a
// temporary directory and hashed by a peer tool in one run.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace hash_peer {

inline std::string hex(const uint8_t *d, size_t n)
{
    static const char h[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += h[d[i] >> 4];
        s += h[d[i] & 15];
    }
    return s;
}

inline std::vector<uint8_t> random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = uint8_t(rng());
    return v;
}

// Lengths around every block and padding boundary of 64- and 128-byte
// blocks and of XXH3's 16/128/240/256-byte and 1 KiB stripe-block limits.
inline std::vector<size_t> boundary_lengths()
{
    std::vector<size_t> v;
    for (size_t b : {0, 16, 55, 56, 63, 64, 111, 112, 119, 120, 127, 128, 240, 255, 256, 512, 1024,
                     4096, 16384, 65536, 1 << 20})
        for (int d = -1; d <= 1; d++)
            if (b + d <= (1u << 20) + 1 && !(b == 0 && d < 0))
                v.push_back(b + d);
    return v;
}

struct peer_dir {
    std::string dir;
    std::vector<std::string> files;
    std::vector<std::vector<uint8_t>> data;

    explicit peer_dir(const std::vector<size_t> &lens)
    {
        char tmpl[] = "/tmp/vz_hash_peer_XXXXXX";
        dir = mkdtemp(tmpl);
        for (size_t i = 0; i < lens.size(); i++) {
            data.push_back(random_bytes(lens[i], uint32_t(1000 + i)));
            files.push_back(dir + "/f" + std::to_string(i));
            FILE *f = std::fopen(files.back().c_str(), "wb");
            if (!data.back().empty())
                std::fwrite(data.back().data(), 1, data.back().size(), f);
            std::fclose(f);
        }
    }
    ~peer_dir() { std::system(("rm -rf '" + dir + "'").c_str()); }

    // Runs "cmd file..." and gives the first lower-case hex word of each
    // output line that names a file, by file (handles both "HEX  name" and
    // "ALG(name)= HEX").
    std::map<std::string, std::string> run(const std::string &cmd) const
    {
        std::string line = cmd;
        for (auto &f : files)
            line += " " + f;
        std::map<std::string, std::string> out;
        FILE *p = popen((line + " 2>/dev/null").c_str(), "r");
        if (!p)
            return out;
        char buf[4096];
        while (std::fgets(buf, sizeof buf, p)) {
            std::string s(buf);
            for (auto &f : files) {
                size_t at = s.find(f);
                if (at == std::string::npos || (at + f.size() < s.size() && std::isdigit(s[at + f.size()])))
                    continue;
                std::string digest;
                size_t eq = s.find("= ");
                if (eq != std::string::npos)
                    digest = s.substr(eq + 2);
                else
                    digest = s.substr(0, s.find(' '));
                while (!digest.empty() && (digest.back() == '\n' || digest.back() == ' '))
                    digest.pop_back();
                out[f] = digest;
            }
        }
        pclose(p);
        return out;
    }
};

} // namespace hash_peer
