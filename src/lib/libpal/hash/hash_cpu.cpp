/*
 * Detects with cpuid and xgetbv which instruction sets the digests may use. The constructor of
 * hash_cpu_bits does all the probing, and the four query functions read the one record that
 * hash_cpu() keeps.
 */
#include "libpal/hash/hash_cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>

namespace {

struct hash_cpu_bits {
    bool sha = false;
    bool bmi2 = false;
    bool avx2_bmi2 = false;
    bool avx512vl = false;
    hash_cpu_bits()
    {
        unsigned a, b, c, d;
        // Both early returns leave the flags not yet set at false, so a processor without the leaf
        // gets the portable code.
        if (!__get_cpuid(1, &a, &b, &c, &d))
            return;
        const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
        // AVX registers are usable only when the OS saves them (XCR0 bits 1, 2).
        bool avx = (c & (1u << 27)) && (c & (1u << 28));
        // Stays 0 when AVX is ruled out, which makes the AVX-512 state test fail as well.
        unsigned xcr0 = 0;
        if (avx) {
            unsigned hi;
            // xgetbv is an invalid instruction unless the OS has enabled XSAVE (bit 27), hence the
            // test around it.
            __asm__("xgetbv" : "=a"(xcr0), "=d"(hi) : "c"(0));
            avx = (xcr0 & 6) == 6;
        }
        if (!__get_cpuid_count(7, 0, &a, &b, &c, &d))
            return;
        sha = ssse3 && sse41 && (b & (1u << 29));
        bmi2 = b & (1u << 8);
        avx2_bmi2 = avx && bmi2 && (b & (1u << 5));
        // AVX512F (bit 16) and VL (bit 31); opmask and ZMM state (XCR0 bits 5-7).
        avx512vl = avx2_bmi2 && (b & (1u << 16)) && (b & (1u << 31)) && (xcr0 & 0xe0) == 0xe0;
    }
};

const hash_cpu_bits &hash_cpu()
{
    // Built on the first call; C++ makes that initialisation safe between threads.
    static const hash_cpu_bits bits;
    return bits;
}

} // namespace

int hash_cpu_sha(void) { return hash_cpu().sha; }
int hash_cpu_bmi2(void) { return hash_cpu().bmi2; }
int hash_cpu_avx2_bmi2(void) { return hash_cpu().avx2_bmi2; }
int hash_cpu_avx512vl(void) { return hash_cpu().avx512vl; }
#else
int hash_cpu_sha(void) { return 0; }
int hash_cpu_bmi2(void) { return 0; }
int hash_cpu_avx2_bmi2(void) { return 0; }
int hash_cpu_avx512vl(void) { return 0; }
#endif
