// Times the sector cipher for the benchmark scripts beside it.
//   bench_cipher cache SECONDS   one 1 MiB buffer enciphered again and again
//                                on the cipher's pool; prints bytes per second
//   bench_cipher mem MIB         one buffer of MIB MiB enciphered once, and the
//                                same buffer copied with memcpy; prints both
//                                times and their ratio
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <vector>

#include "libcrypt/crypt_bs2.h"

namespace {

double now()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

cipher_bs_ctx *open_cipher()
{
    cipher_bs_ctx *c = cipher_bs_open("aes");
    uint8_t key[32];
    for (int i = 0; i < 32; i++)
        key[i] = (uint8_t)(i * 37 + 1);
    if (c == nullptr || cipher_setkey(c, key) != 0) {
        fprintf(stderr, "cipher open failed\n");
        exit(1);
    }
    return c;
}

int bench_cache(double seconds)
{
    cipher_bs_ctx *c = open_cipher();
    std::vector<uint8_t> buf(1 << 20, 0x11);
    for (int i = 0; i < 16; i++)  // workers up, buffer in cache
        cipher_bs_encrypt(c, 0, buf.data(), (uint32_t)buf.size());
    uint64_t bytes = 0;
    double t0 = now(), t;
    do {
        for (int i = 0; i < 64; i++)
            if (cipher_bs_encrypt(c, 0, buf.data(), (uint32_t)buf.size()) != 0)
                return 1;
        bytes += 64ULL * buf.size();
        t = now();
    } while (t - t0 < seconds);
    printf("%s %d threads %.0f bytes/s\n", aes_impl_name(aes_impl_current()), c->thread_count,
           (double)bytes / (t - t0));
    cipher_bs_close(c);
    return 0;
}

int bench_mem(uint64_t mib)
{
    cipher_bs_ctx *c = open_cipher();
    uint64_t size = mib << 20;
    if (size > 0xfffffe00ULL)
        size = 0xfffffe00ULL;
    auto *a = static_cast<uint8_t *>(malloc(size));
    auto *b = static_cast<uint8_t *>(malloc(size));
    if (a == nullptr || b == nullptr)
        return 1;
    memset(a, 0x22, size);  // every page mapped before timing
    memset(b, 0x33, size);
    double best_c = 1e9, best_m = 1e9;
    for (int round = 0; round < 3; round++) {
        double t0 = now();
        if (cipher_bs_encrypt(c, 0, a, (uint32_t)size) != 0)
            return 1;
        double t1 = now();
        memcpy(b, a, size);
        double t2 = now();
        best_c = t1 - t0 < best_c ? t1 - t0 : best_c;
        best_m = t2 - t1 < best_m ? t2 - t1 : best_m;
    }
    printf("cipher %.3fs memcpy %.3fs ratio %.2f (%s, %d threads, %llu MiB)\n", best_c, best_m, best_c / best_m,
           aes_impl_name(aes_impl_current()), c->thread_count, (unsigned long long)(size >> 20));
    cipher_bs_close(c);
    free(a);
    free(b);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "cache") == 0)
        return bench_cache(atof(argv[2]));
    if (argc == 3 && strcmp(argv[1], "mem") == 0)
        return bench_mem(strtoull(argv[2], nullptr, 10));
    fprintf(stderr, "usage: bench_cipher cache SECONDS | mem MIB\n");
    return 2;
}
