// Hashes one file with the platform's MD5 or SHA-1 and prints the digest the
// way md5sum/sha1sum do, so the benchmark script can time both side by side
// and check that they agree.
#include <cstdio>
#include <cstring>

#include "libpal/hash/pl_md5.h"
#include "libpal/hash/pl_sha1.h"

int main(int argc, char **argv)
{
    if (argc != 3 || (std::strcmp(argv[1], "md5") && std::strcmp(argv[1], "sha1"))) {
        std::fprintf(stderr, "usage: bench_hash md5|sha1 FILE\n");
        return 2;
    }
    FILE *f = std::fopen(argv[2], "rb");
    if (!f) {
        std::perror(argv[2]);
        return 1;
    }
    static unsigned char buf[1 << 21];
    bool md5 = argv[1][0] == 'm';
    pl_md5_ctx m;
    pl_sha1_ctx s;
    pl_md5_init(&m);
    pl_sha1_init(&s);
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        if (md5)
            pl_md5_update(&m, buf, n);
        else
            pl_sha1_update(&s, buf, n);
    }
    std::fclose(f);
    unsigned char d[20];
    size_t dl = md5 ? 16 : 20;
    if (md5)
        pl_md5_final(&m, d);
    else
        pl_sha1_final(&s, d);
    for (size_t i = 0; i < dl; i++)
        std::printf("%02x", d[i]);
    std::printf("  %s\n", argv[2]);
    return 0;
}
