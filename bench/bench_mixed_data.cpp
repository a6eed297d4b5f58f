// Writes N MiB of mixed data to standard output: 1 MiB pieces of noise
// (incompressible) and of word text (compressible) in turn, the disk-image
// mix the vzz benchmark packs. "sparse" writes zeros (a disk's free space)
// and text instead, ZEROS MiB of zeros (default 3) for every MiB of text:
// data that packs well.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 4 || (argc >= 3 && std::strcmp(argv[2], "sparse") != 0)) {
        std::fprintf(stderr, "usage: bench_mixed_data MIB [sparse [ZEROS]]\n");
        return 2;
    }
    const bool sparse = argc >= 3;
    const long zeros = argc == 4 ? std::atol(argv[3]) : 3;
    long mib = std::atol(argv[1]);
    static const char *words[] = {"sector", "block",   "image", "rescue",  "evidence", "offset", "table",
                                  "copy",   "hash",    "disk",  "partition", "volume", "the",    "of",
                                  "and",    "to",      "read",  "write",   "error",  "retry",  "cluster"};
    const size_t nwords = sizeof words / sizeof words[0];
    std::vector<unsigned char> buf(1 << 20);
    uint64_t s = 0x9E3779B97F4A7C15ull;
    auto next = [&s] {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    };
    for (long m = 0; m < mib; m++) {
        if (sparse && m % (zeros + 1) != zeros) {
            std::memset(buf.data(), 0, buf.size());
        } else if (!sparse && m % 2 == 0) {
            for (size_t i = 0; i < buf.size(); i += 8) {
                uint64_t v = next();
                std::memcpy(&buf[i], &v, 8);
            }
        } else {
            size_t i = 0;
            while (i < buf.size()) {
                uint64_t v = next();
                const char *w = words[v % nwords];
                size_t n = std::strlen(w);
                for (size_t k = 0; k < n && i < buf.size(); k++)
                    buf[i++] = (unsigned char)w[k];
                if (i < buf.size())
                    buf[i++] = (v >> 32) % 11 == 0 ? '\n' : ' ';
                if ((v >> 40) % 23 == 0 && i + 6 < buf.size())
                    i += (size_t)std::snprintf((char *)&buf[i], 7, "%05u ", (unsigned)((v >> 20) % 100000));
            }
        }
        if (std::fwrite(buf.data(), 1, buf.size(), stdout) != buf.size())
            return 1;
    }
    return 0;
}
