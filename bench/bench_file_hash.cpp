// Hashes one file through the stream hashing context, the way the block
// layer drives it (calls of bs x count bytes), and prints each digest as
// "<word> <hex>". Lets a script time several digests side by side on the
// pools against one thread, and against dc3dd.
// Usage: bench_file_hash WORDS FILE [one]   (WORDS as for hash_mode=)
#include <cstdio>
#include <cstring>

#include "libpal/os/os_file.h"
#include "libpal/tframe/file_hash.h"

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_file_hash md5,sha256,... FILE [one]\n");
        return 2;
    }
    int mode = file_hash_str2flag(argv[1]);
    os_file *f = os_file_open(argv[2], OS_O_RDONLY);
    if (mode <= 0 || f == nullptr) {
        std::fprintf(stderr, "bad words or file\n");
        return 1;
    }
    const uint32_t bs = 1 << 20, count = 32;
    errp_rec e{};
    file_hash_param p{};
    p.hash_mode = uint32_t(mode);
    p.handle = f;
    p.block_size = bs;
    p.blocks_per_call = count;
    p.use_pool = !(argc > 3 && std::strcmp(argv[3], "one") == 0);
    file_hash_ctx *c = file_hash_open(&p, &e);
    if (c == nullptr) {
        std::fprintf(stderr, "%s\n", errp_msg(&e));
        return 1;
    }
    int64_t size = os_file_size(f);
    for (int64_t off = 0; off < size; off += int64_t(bs) * count) {
        int64_t left = size - off;
        if (file_hash_cal(c, off, uint32_t(left < int64_t(bs) * count ? left : int64_t(bs) * count)) != 0) {
            std::fprintf(stderr, "%s\n", errp_msg(&e));
            return 1;
        }
    }
    for (uint32_t bit = 1; bit <= 0x800; bit <<= 1) {
        if (!(uint32_t(mode) & bit))
            continue;
        uint8_t d[64];
        if (file_hash_get_digest(c, bit, d, sizeof d) != 0)
            continue;
        std::printf("%s ", file_hash_flag2str(bit));
        for (uint32_t i = 0; i < file_hash_digest_size(bit); i++)
            std::printf("%02x", d[i]);
        std::printf("\n");
    }
    file_hash_close(c);
    os_file_close(f);
    return 0;
}
