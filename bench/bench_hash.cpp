// Hashes one file with one of our digests and prints it the way the peer
// tools (md5sum, sha1sum, sha256sum, sha512sum, xxhsum) do, so the
// benchmark scripts can time ours beside the peer and check they agree.
#include <cstdio>
#include <cstring>
#include <string>

#include "libpal/hash/pl_md5.h"
#include "libpal/hash/pl_sha1.h"
#include "libpal/hash/pl_sha256.h"
#include "libpal/hash/pl_sha512.h"
#include "libpal/hash/pl_sm3.h"
#include "libpal/hash/pl_xxh3.h"

namespace {

struct any_ctx {
    pl_md5_ctx md5;
    pl_sha1_ctx sha1;
    pl_sha256_ctx sha256;
    pl_sha512_ctx sha512;
    pl_sm3_ctx sm3;
    XXH3_state_t *xxh3 = nullptr;
};

} // namespace

int main(int argc, char **argv)
{
    const std::string alg = argc == 3 ? argv[1] : "";
    const char *algs[] = {"md5", "sha1", "sha256", "sha512", "sm3", "xxh3"};
    const size_t dlen[] = {16, 20, 32, 64, 32, 16};
    int a = -1;
    for (int i = 0; i < 6; i++)
        if (alg == algs[i])
            a = i;
    if (a < 0) {
        std::fprintf(stderr, "usage: bench_hash md5|sha1|sha256|sha512|sm3|xxh3 FILE\n");
        return 2;
    }
    FILE *f = std::fopen(argv[2], "rb");
    if (!f) {
        std::perror(argv[2]);
        return 1;
    }
    // Pieces that stay in the L2 cache, as xxhsum and openssl read.
    static unsigned char buf[1 << 17];
    any_ctx c;
    pl_md5_init(&c.md5);
    pl_sha1_init(&c.sha1);
    pl_sha256_init(&c.sha256);
    pl_sha512_init(&c.sha512);
    pl_sm3_init(&c.sm3);
    c.xxh3 = pl_xxh3_128_new();
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        switch (a) {
        case 0: pl_md5_update(&c.md5, buf, n); break;
        case 1: pl_sha1_update(&c.sha1, buf, n); break;
        case 2: pl_sha256_update(&c.sha256, buf, n); break;
        case 3: pl_sha512_update(&c.sha512, buf, n); break;
        case 4: pl_sm3_update(&c.sm3, buf, n); break;
        default: pl_xxh3_128_update(c.xxh3, buf, n); break;
        }
    }
    std::fclose(f);
    unsigned char d[64];
    switch (a) {
    case 0: pl_md5_final(&c.md5, d); break;
    case 1: pl_sha1_final(&c.sha1, d); break;
    case 2: pl_sha256_final(&c.sha256, d); break;
    case 3: pl_sha512_final(&c.sha512, d); break;
    case 4: pl_sm3_final(&c.sm3, d); break;
    default: pl_xxh3_128_final(c.xxh3, d); break;
    }
    pl_xxh3_128_free(c.xxh3);
    for (size_t i = 0; i < dlen[a]; i++)
        std::printf("%02x", d[i]);
    std::printf("  %s\n", argv[2]);
    return 0;
}
