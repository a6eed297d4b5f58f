// AES-NI and VAES (256- and 512-bit) block runs. Each function carries its own target
// attribute, so the rest of the build stays at the baseline instruction set
// and these run only where the processor reports the instructions.
#include "libcrypt/aes_x86.h"

#if defined(__x86_64__) || defined(__i386__)

// GCC 12's 512-bit intrinsics start from an "undefined" register it then
// reports as maybe-uninitialized.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <cpuid.h>
#include <immintrin.h>

#define AESNI_TGT __attribute__((target("aes,sse2")))
#define VAES_TGT __attribute__((target("aes,sse2,avx,avx2,vaes,vpclmulqdq")))
#define VAES512_TGT __attribute__((target("aes,sse2,avx,avx2,avx512f,avx512bw,vaes,vpclmulqdq")))

namespace {

// ---- AES-NI, eight blocks in flight ----

AESNI_TGT inline __m128i mul_alpha(__m128i t)
{
    // Each dword shifted left by one; the bit each dword lost goes into the
    // next one, the top bit of the last folds back into byte 0 as 0x87.
    const __m128i fold = _mm_set_epi32(1, 1, 1, 0x87);
    __m128i c = _mm_and_si128(_mm_shuffle_epi32(_mm_srai_epi32(t, 31), 0x93), fold);
    return _mm_xor_si128(_mm_add_epi32(t, t), c);
}

template <bool DEC>
AESNI_TGT inline __m128i round1(__m128i b, __m128i k)
{
    return DEC ? _mm_aesdec_si128(b, k) : _mm_aesenc_si128(b, k);
}

template <bool DEC>
AESNI_TGT inline __m128i round_last(__m128i b, __m128i k)
{
    return DEC ? _mm_aesdeclast_si128(b, k) : _mm_aesenclast_si128(b, k);
}

template <bool DEC>
AESNI_TGT inline __m128i crypt1(const __m128i *rk, int rounds, __m128i b)
{
    b = _mm_xor_si128(b, _mm_loadu_si128(rk));
    for (int r = 1; r < rounds; r++)
        b = round1<DEC>(b, _mm_loadu_si128(rk + r));
    return round_last<DEC>(b, _mm_loadu_si128(rk + rounds));
}

template <bool DEC>
AESNI_TGT inline void crypt8(const __m128i *rk, int rounds, __m128i *b)
{
    __m128i k = _mm_loadu_si128(rk);
#pragma GCC unroll 8
    for (int i = 0; i < 8; i++)
        b[i] = _mm_xor_si128(b[i], k);
    for (int r = 1; r < rounds; r++) {
        k = _mm_loadu_si128(rk + r);
#pragma GCC unroll 8
        for (int i = 0; i < 8; i++)
            b[i] = round1<DEC>(b[i], k);
    }
    k = _mm_loadu_si128(rk + rounds);
#pragma GCC unroll 8
    for (int i = 0; i < 8; i++)
        b[i] = round_last<DEC>(b[i], k);
}

template <bool DEC>
AESNI_TGT void ni_xts_run(const aes_key_sched *ks, uint8_t *buf, size_t n, __m128i &t)
{
    const auto *rk = reinterpret_cast<const __m128i *>(ks->rk);
    int rounds = (int)ks->rounds;
    auto *p = reinterpret_cast<__m128i *>(buf);
    for (; n >= 8; n -= 8, p += 8) {
        __m128i tw[8], b[8];
#pragma GCC unroll 8
        for (int i = 0; i < 8; i++) {
            tw[i] = t;
            t = mul_alpha(t);
            b[i] = _mm_xor_si128(_mm_loadu_si128(p + i), tw[i]);
        }
        crypt8<DEC>(rk, rounds, b);
#pragma GCC unroll 8
        for (int i = 0; i < 8; i++)
            _mm_storeu_si128(p + i, _mm_xor_si128(b[i], tw[i]));
    }
    for (; n > 0; n--, p++) {
        __m128i b = crypt1<DEC>(rk, rounds, _mm_xor_si128(_mm_loadu_si128(p), t));
        _mm_storeu_si128(p, _mm_xor_si128(b, t));
        t = mul_alpha(t);
    }
}

// The first tweaks of up to eight consecutive units, enciphered together.
AESNI_TGT void ni_unit_tweaks(const aes_key_sched *tks, uint64_t unit, size_t count, __m128i *tw)
{
    for (size_t i = 0; i < 8; i++)
        tw[i] = _mm_set_epi64x(0, (long long)(unit + (i < count ? i : 0)));
    crypt8<false>(reinterpret_cast<const __m128i *>(tks->rk), (int)tks->rounds, tw);
}

AESNI_TGT void ni_ecb(const aes_key_sched *ks, uint8_t *buf, size_t n, int dec)
{
    const auto *rk = reinterpret_cast<const __m128i *>(ks->rk);
    int rounds = (int)ks->rounds;
    auto *p = reinterpret_cast<__m128i *>(buf);
    for (; n >= 8; n -= 8, p += 8) {
        __m128i b[8];
        for (int i = 0; i < 8; i++)
            b[i] = _mm_loadu_si128(p + i);
        dec ? crypt8<true>(rk, rounds, b) : crypt8<false>(rk, rounds, b);
        for (int i = 0; i < 8; i++)
            _mm_storeu_si128(p + i, b[i]);
    }
    for (; n > 0; n--, p++) {
        __m128i b = _mm_loadu_si128(p);
        _mm_storeu_si128(p, dec ? crypt1<true>(rk, rounds, b) : crypt1<false>(rk, rounds, b));
    }
}

AESNI_TGT void ni_xts_blocks(const aes_key_sched *ks, uint8_t *buf, size_t n, uint8_t *tweak, int dec)
{
    __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i *>(tweak));
    dec ? ni_xts_run<true>(ks, buf, n, t) : ni_xts_run<false>(ks, buf, n, t);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(tweak), t);
}

AESNI_TGT void ni_xts_units(const aes_key_sched *ks, const aes_key_sched *tks, uint8_t *buf, size_t n,
                            uint64_t unit, int dec)
{
    __m128i tw[8];
    while (n > 0) {
        size_t c = n < 8 ? n : 8;
        ni_unit_tweaks(tks, unit, c, tw);
        for (size_t u = 0; u < c; u++, buf += 512)
            dec ? ni_xts_run<true>(ks, buf, 32, tw[u]) : ni_xts_run<false>(ks, buf, 32, tw[u]);
        n -= c;
        unit += c;
    }
    for (auto &t : tw)
        t = _mm_setzero_si128();
    __asm__ __volatile__("" : : "r"(tw) : "memory");
}

// ---- VAES: two blocks per register, sixteen blocks in flight ----

// t times alpha^k for a k per 64-bit half of every lane (k = 0..63; both
// halves of a lane carry the same k). The bits shifted out of the top,
// at most 63 of them, times 0x87 fold back in one carry-less product, so
// no tweak waits on the one before it.
VAES_TGT inline __m256i mul_alpha_pow(__m256i t, __m256i k, __m256i k_right)
{
    __m256i shifted = _mm256_sllv_epi64(t, k);
    __m256i spill = _mm256_srlv_epi64(t, k_right);  // counts of 64 give 0
    __m256i carry_in = _mm256_bslli_epi128(spill, 8);   // low half's spill into the high half
    __m256i carry_out = _mm256_bsrli_epi128(spill, 8);  // high half's spill, to be folded
    __m256i fold = _mm256_clmulepi64_epi128(carry_out, _mm256_set1_epi64x(0x87), 0x00);
    return _mm256_xor_si256(_mm256_xor_si256(shifted, carry_in), fold);
}

VAES_TGT inline __m256i pow_counts(int lo, int hi)
{
    return _mm256_set_epi64x(hi, hi, lo, lo);
}

template <bool DEC>
VAES_TGT inline __m256i vround(__m256i b, __m256i k)
{
    return DEC ? _mm256_aesdec_epi128(b, k) : _mm256_aesenc_epi128(b, k);
}

template <bool DEC>
VAES_TGT inline __m256i vround_last(__m256i b, __m256i k)
{
    return DEC ? _mm256_aesdeclast_epi128(b, k) : _mm256_aesenclast_epi128(b, k);
}

// What every 16-block chunk needs: the round keys in both lanes and the
// tweak powers alpha^0 .. alpha^15 laid out over eight registers.
struct va_setup {
    __m256i rk[15];
    __m256i kl[8], kr[8];
    int rounds;
};

VAES_TGT void va_setup_init(va_setup *v, const aes_key_sched *ks)
{
    v->rounds = (int)ks->rounds;
    for (int r = 0; r <= v->rounds; r++)
        v->rk[r] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(ks->rk) + r));
    for (int i = 0; i < 8; i++) {
        v->kl[i] = pow_counts(2 * i, 2 * i + 1);
        v->kr[i] = _mm256_sub_epi64(_mm256_set1_epi64x(64), v->kl[i]);
    }
}

VAES_TGT void va_setup_wipe(va_setup *v)
{
    for (auto &k : v->rk)
        k = _mm256_setzero_si256();
    __asm__ __volatile__("" : : "r"(v) : "memory");
}

// Sixteen blocks from tweak y (the same tweak in both lanes); y moves on by
// sixteen blocks.
template <bool DEC>
VAES_TGT inline void va_chunk(const va_setup *v, __m256i *p, __m256i &y)
{
    __m256i tw[8], b[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; i++) {
        tw[i] = mul_alpha_pow(y, v->kl[i], v->kr[i]);
        b[i] = _mm256_xor_si256(_mm256_xor_si256(_mm256_loadu_si256(p + i), tw[i]), v->rk[0]);
    }
    y = mul_alpha_pow(y, _mm256_set1_epi64x(16), _mm256_set1_epi64x(48));
    for (int r = 1; r < v->rounds; r++) {
#pragma GCC unroll 8
        for (int i = 0; i < 8; i++)
            b[i] = vround<DEC>(b[i], v->rk[r]);
    }
#pragma GCC unroll 8
    for (int i = 0; i < 8; i++)
        _mm256_storeu_si256(p + i, _mm256_xor_si256(vround_last<DEC>(b[i], v->rk[v->rounds]), tw[i]));
}

// Sixteen blocks at a time, the rest on the AES-NI run; t moves on by the
// blocks done.
template <bool DEC>
VAES_TGT void va_xts_run(const aes_key_sched *ks, uint8_t *buf, size_t n, __m128i &t)
{
    if (n >= 16) {
        va_setup v;
        va_setup_init(&v, ks);
        __m256i y = _mm256_broadcastsi128_si256(t);
        auto *p = reinterpret_cast<__m256i *>(buf);
        for (; n >= 16; n -= 16, p += 8)
            va_chunk<DEC>(&v, p, y);
        t = _mm256_castsi256_si128(y);
        buf = reinterpret_cast<uint8_t *>(p);
        va_setup_wipe(&v);
    }
    ni_xts_run<DEC>(ks, buf, n, t);
}

VAES_TGT void va_xts_blocks(const aes_key_sched *ks, uint8_t *buf, size_t n, uint8_t *tweak, int dec)
{
    __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i *>(tweak));
    dec ? va_xts_run<true>(ks, buf, n, t) : va_xts_run<false>(ks, buf, n, t);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(tweak), t);
}

template <bool DEC>
VAES_TGT void va_units(const aes_key_sched *ks, const aes_key_sched *tks, uint8_t *buf, size_t n, uint64_t unit)
{
    va_setup v;
    va_setup_init(&v, ks);
    __m128i tw[8];
    auto *p = reinterpret_cast<__m256i *>(buf);
    while (n > 0) {
        size_t c = n < 8 ? n : 8;
        ni_unit_tweaks(tks, unit, c, tw);
        for (size_t u = 0; u < c; u++, p += 16) {
            __m256i y = _mm256_broadcastsi128_si256(tw[u]);
            va_chunk<DEC>(&v, p, y);
            va_chunk<DEC>(&v, p + 8, y);
        }
        n -= c;
        unit += c;
    }
    for (auto &t : tw)
        t = _mm_setzero_si128();
    __asm__ __volatile__("" : : "r"(tw) : "memory");
    va_setup_wipe(&v);
}

VAES_TGT void va_xts_units(const aes_key_sched *ks, const aes_key_sched *tks, uint8_t *buf, size_t n,
                           uint64_t unit, int dec)
{
    dec ? va_units<true>(ks, tks, buf, n, unit) : va_units<false>(ks, tks, buf, n, unit);
}

// ---- VAES on 512-bit registers: four blocks each, a whole data unit in
// eight registers ----

VAES512_TGT inline __m512i z_mul_alpha_pow(__m512i t, __m512i k, __m512i k_right)
{
    __m512i shifted = _mm512_sllv_epi64(t, k);
    __m512i spill = _mm512_srlv_epi64(t, k_right);
    __m512i carry_in = _mm512_bslli_epi128(spill, 8);
    __m512i carry_out = _mm512_bsrli_epi128(spill, 8);
    __m512i fold = _mm512_clmulepi64_epi128(carry_out, _mm512_set1_epi64(0x87), 0x00);
    return _mm512_xor_si512(_mm512_xor_si512(shifted, carry_in), fold);
}

template <bool DEC>
VAES512_TGT inline __m512i zround(__m512i b, __m512i k)
{
    return DEC ? _mm512_aesdec_epi128(b, k) : _mm512_aesenc_epi128(b, k);
}

template <bool DEC>
VAES512_TGT inline __m512i zround_last(__m512i b, __m512i k)
{
    return DEC ? _mm512_aesdeclast_epi128(b, k) : _mm512_aesenclast_epi128(b, k);
}

// What every 32-block chunk needs: the round keys in every lane and the
// tweak powers alpha^0 .. alpha^31 laid out over eight registers.
struct z_setup {
    __m512i rk[15];
    __m512i kl[8], kr[8];
    int rounds;
};

VAES512_TGT void z_setup_init(z_setup *z, const aes_key_sched *ks)
{
    z->rounds = (int)ks->rounds;
    for (int r = 0; r <= z->rounds; r++)
        z->rk[r] = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i *>(ks->rk) + r));
    for (int i = 0; i < 8; i++) {
        long long k = 4 * i;
        z->kl[i] = _mm512_set_epi64(k + 3, k + 3, k + 2, k + 2, k + 1, k + 1, k, k);
        z->kr[i] = _mm512_sub_epi64(_mm512_set1_epi64(64), z->kl[i]);
    }
}

VAES512_TGT void z_setup_wipe(z_setup *z)
{
    for (auto &k : z->rk)
        k = _mm512_setzero_si512();
    __asm__ __volatile__("" : : "r"(z) : "memory");
}

// U chunks of 32 blocks side by side, chunk u starting from tweak t[u].
template <bool DEC, int U>
VAES512_TGT inline void z_chunks(const z_setup *z, __m512i *p, const __m128i *t)
{
    __m512i tw[8 * U], b[8 * U];
#pragma GCC unroll 16
    for (int j = 0; j < 8 * U; j++) {
        __m512i y = _mm512_broadcast_i32x4(t[j / 8]);
        tw[j] = z_mul_alpha_pow(y, z->kl[j % 8], z->kr[j % 8]);
        b[j] = _mm512_xor_si512(_mm512_xor_si512(_mm512_loadu_si512(p + j), tw[j]), z->rk[0]);
    }
    for (int r = 1; r < z->rounds; r++) {
#pragma GCC unroll 16
        for (int j = 0; j < 8 * U; j++)
            b[j] = zround<DEC>(b[j], z->rk[r]);
    }
#pragma GCC unroll 16
    for (int j = 0; j < 8 * U; j++)
        _mm512_storeu_si512(p + j, _mm512_xor_si512(zround_last<DEC>(b[j], z->rk[z->rounds]), tw[j]));
}

// t times alpha^32: the tweak after one chunk.
VAES512_TGT inline __m128i z_next32(__m128i t)
{
    __m512i y = _mm512_broadcast_i32x4(t);
    y = z_mul_alpha_pow(y, _mm512_set1_epi64(32), _mm512_set1_epi64(32));
    return _mm512_castsi512_si128(y);
}

template <bool DEC>
VAES512_TGT void z_xts_run(const aes_key_sched *ks, uint8_t *buf, size_t n, __m128i &t)
{
    if (n >= 32) {
        z_setup z;
        z_setup_init(&z, ks);
        auto *p = reinterpret_cast<__m512i *>(buf);
        for (; n >= 32; n -= 32, p += 8) {
            z_chunks<DEC, 1>(&z, p, &t);
            t = z_next32(t);
        }
        buf = reinterpret_cast<uint8_t *>(p);
        z_setup_wipe(&z);
    }
    va_xts_run<DEC>(ks, buf, n, t);
}

VAES512_TGT void z_xts_blocks(const aes_key_sched *ks, uint8_t *buf, size_t n, uint8_t *tweak, int dec)
{
    __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i *>(tweak));
    dec ? z_xts_run<true>(ks, buf, n, t) : z_xts_run<false>(ks, buf, n, t);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(tweak), t);
}

template <bool DEC>
VAES512_TGT void z_units(const aes_key_sched *ks, const aes_key_sched *tks, uint8_t *buf, size_t n, uint64_t unit)
{
    z_setup z;
    z_setup_init(&z, ks);
    __m128i tw[8];
    auto *p = reinterpret_cast<__m512i *>(buf);
    while (n > 0) {
        size_t c = n < 8 ? n : 8;
        ni_unit_tweaks(tks, unit, c, tw);
        size_t u = 0;
        for (; u + 2 <= c; u += 2, p += 16)  // two units: sixteen registers in flight
            z_chunks<DEC, 2>(&z, p, tw + u);
        if (u < c) {
            z_chunks<DEC, 1>(&z, p, tw + u);
            p += 8;
        }
        n -= c;
        unit += c;
    }
    for (auto &t : tw)
        t = _mm_setzero_si128();
    __asm__ __volatile__("" : : "r"(tw) : "memory");
    z_setup_wipe(&z);
}

VAES512_TGT void z_xts_units(const aes_key_sched *ks, const aes_key_sched *tks, uint8_t *buf, size_t n,
                             uint64_t unit, int dec)
{
    dec ? z_units<true>(ks, tks, buf, n, unit) : z_units<false>(ks, tks, buf, n, unit);
}

const aes_ops g_aesni = {ni_ecb, ni_xts_blocks, ni_xts_units};
const aes_ops g_vaes = {ni_ecb, va_xts_blocks, va_xts_units};
const aes_ops g_vaes512 = {ni_ecb, z_xts_blocks, z_xts_units};

bool has_aesni()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse2");
}

// VAES and VPCLMULQDQ: CPUID leaf 7, ECX bits 9 and 10 (not every
// compiler's __builtin_cpu_supports knows their names).
bool has_vaes_bits()
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    const unsigned want = (1u << 9) | (1u << 10);
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (c & want) == want;
}

bool has_vaes()
{
    return has_aesni() && __builtin_cpu_supports("avx2") && has_vaes_bits();
}

bool has_vaes512()
{
    return has_vaes() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
}

}  // namespace

const aes_ops *aes_x86_ops(int impl)
{
    if (impl == AES_IMPL_AESNI)
        return has_aesni() ? &g_aesni : nullptr;
    if (impl == AES_IMPL_VAES)
        return has_vaes() ? &g_vaes : nullptr;
    if (impl == AES_IMPL_VAES512)
        return has_vaes512() ? &g_vaes512 : nullptr;
    return nullptr;
}

#else

const aes_ops *aes_x86_ops(int) { return nullptr; }

#endif
