// AES key schedules, the portable table path and the run-time choice of
// the block-run implementation.
#include "libcrypt/aes.h"

#include <string.h>

#include <atomic>

#include "libcrypt/aes_x86.h"

namespace {

// ---- tables, computed at compile time from the field arithmetic ----

constexpr uint8_t xtime(uint8_t x) { return (uint8_t)((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }

// Multiplies in the AES field by shift and add: a is doubled once per bit of b and added where
// that bit is set. gmul(0x80, 3) takes 0x80, then xtime(0x80) = 0x1b, giving 0x9b.
constexpr uint8_t gmul(uint8_t a, uint8_t b)
{
    uint8_t r = 0;
    for (int i = 0; i < 8; i++) {
        if (b & 1)
            r ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return r;
}

constexpr uint32_t ror8(uint32_t w) { return (w >> 8) | (w << 24); }

struct aes_tables {
    uint8_t sb[256];
    uint8_t isb[256];
    uint32_t te[4][256];
    uint32_t td[4][256];
};

constexpr aes_tables make_tables()
{
    aes_tables t = {};
    uint8_t exp[256] = {}, log[256] = {};
    uint8_t x = 1;
    // Stops at 254 because the powers repeat after 255 steps. log[0] is never set, so zero needs
    // its own case below.
    for (int i = 0; i < 255; i++) {  // 3 generates the multiplicative group
        exp[i] = x;
        log[x] = (uint8_t)i;
        x = (uint8_t)(x ^ xtime(x));
    }
    for (int a = 0; a < 256; a++) {
        // The inverse of 3^k is 3^(255-k). The modulus matters for a = 1, where log is 0: without
        // it exp[255] would be read, which the loop above never fills.
        uint8_t inv = a == 0 ? 0 : exp[(255 - log[a]) % 255];
        uint8_t s = inv;
        for (int k = 1; k <= 4; k++)
            s ^= (uint8_t)((inv << k) | (inv >> (8 - k)));
        s ^= 0x63;
        t.sb[a] = s;
        t.isb[s] = (uint8_t)a;
    }
    // A separate pass, since isb is filled in the order of the S-box values and is complete only
    // when the first loop has ended.
    for (int a = 0; a < 256; a++) {
        uint8_t s = t.sb[a];
        // One table word joins the S-box with a MixColumns column (2, 1, 1, 3 from the top byte).
        // For a = 0, s is 0x63, so te[0][0] is 0xc66363a5 and te[1][0], one byte rotated, is
        // 0xa5c66363.
        uint32_t e = ((uint32_t)gmul(s, 2) << 24) | ((uint32_t)s << 16) | ((uint32_t)s << 8) | gmul(s, 3);
        uint8_t is = t.isb[a];
        uint32_t d = ((uint32_t)gmul(is, 14) << 24) | ((uint32_t)gmul(is, 9) << 16) |
                     ((uint32_t)gmul(is, 13) << 8) | gmul(is, 11);
        for (int k = 0; k < 4; k++) {
            t.te[k][a] = e;
            t.td[k][a] = d;
            e = ror8(e);
            d = ror8(d);
        }
    }
    return t;
}

constexpr aes_tables T = make_tables();
static_assert(T.sb[0] == 0x63 && T.sb[0x53] == 0xed && T.isb[0x63] == 0, "FIPS-197 S-box");

inline uint32_t load_be32(const uint8_t *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

inline void store_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

inline uint32_t sub_word(uint32_t w)
{
    return ((uint32_t)T.sb[w >> 24] << 24) | ((uint32_t)T.sb[(w >> 16) & 0xff] << 16) |
           ((uint32_t)T.sb[(w >> 8) & 0xff] << 8) | T.sb[w & 0xff];
}

// A zeroed or wiped schedule has 0 rounds and fails here, and the accepted values also bound how
// far the block loops walk through the round keys.
bool rounds_ok(uint32_t r) { return r == 10 || r == 12 || r == 14; }

// Keeps the byte form rk in step with the word form rw, big-endian; 10 rounds give 44 words, 176
// bytes. Must run after rounds is set, which fixes the loop count.
void sched_bytes_from_words(aes_key_sched *ks)
{
    for (uint32_t i = 0; i < 4 * (ks->rounds + 1); i++)
        store_be32(ks->rk + 4 * i, ks->rw[i]);
}

// nk is the key length in 32-bit words: 4, 6 or 8 give 10, 12 or 14 rounds and 44, 52 or 60
// schedule words. Each new word is the one nk places back, XORed with a value made from its
// predecessor.
int setkey_enc(aes_key_sched *ks, const uint8_t *key, int nk)
{
    memset(ks, 0, sizeof *ks);
    uint32_t rounds = (uint32_t)nk + 6;
    uint32_t *w = ks->rw;
    for (int i = 0; i < nk; i++)
        w[i] = load_be32(key + 4 * i);
    uint8_t rcon = 1;
    for (uint32_t i = (uint32_t)nk; i < 4 * (rounds + 1); i++) {
        uint32_t t = w[i - 1];
        if (i % (uint32_t)nk == 0) {
            // Rotates left by one byte, substitutes, then adds the round constant to the top byte.
            // Only a 4-word key takes ten constants, so only there does xtime wrap from 0x80 to
            // 0x1b and 0x36.
            t = sub_word((t << 8) | (t >> 24)) ^ ((uint32_t)rcon << 24);
            rcon = xtime(rcon);
        } else if (nk > 6 && i % (uint32_t)nk == 4) {
            // 8-word keys get an extra substitution halfway through each group, at i = 12, 20 and
            // so on, without rotation or constant.
            t = sub_word(t);
        }
        w[i] = w[i - (uint32_t)nk] ^ t;
    }
    ks->rounds = rounds;
    sched_bytes_from_words(ks);
    return 0;
}

// ---- the table path ----

void enc_block(const aes_key_sched *ks, uint8_t *b)
{
    const uint32_t *rk = ks->rw;
    uint32_t s0 = load_be32(b) ^ rk[0], s1 = load_be32(b + 4) ^ rk[1];
    uint32_t s2 = load_be32(b + 8) ^ rk[2], s3 = load_be32(b + 12) ^ rk[3];
    // Runs rounds - 1 full rounds; the last one stands apart below because it has no column mixing
    // and so uses the plain S-box.
    for (uint32_t r = 1; r < ks->rounds; r++) {
        rk += 4;
        uint32_t t0 = T.te[0][s0 >> 24] ^ T.te[1][(s1 >> 16) & 0xff] ^ T.te[2][(s2 >> 8) & 0xff] ^
                      T.te[3][s3 & 0xff] ^ rk[0];
        uint32_t t1 = T.te[0][s1 >> 24] ^ T.te[1][(s2 >> 16) & 0xff] ^ T.te[2][(s3 >> 8) & 0xff] ^
                      T.te[3][s0 & 0xff] ^ rk[1];
        uint32_t t2 = T.te[0][s2 >> 24] ^ T.te[1][(s3 >> 16) & 0xff] ^ T.te[2][(s0 >> 8) & 0xff] ^
                      T.te[3][s1 & 0xff] ^ rk[2];
        uint32_t t3 = T.te[0][s3 >> 24] ^ T.te[1][(s0 >> 16) & 0xff] ^ T.te[2][(s1 >> 8) & 0xff] ^
                      T.te[3][s2 & 0xff] ^ rk[3];
        // The state is replaced only after all four new columns exist, since each of them reads a
        // byte from every old column.
        s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    }
    rk += 4;
    auto last = [](uint32_t a, uint32_t b1, uint32_t c, uint32_t d, uint32_t k) {
        return (((uint32_t)T.sb[a >> 24] << 24) | ((uint32_t)T.sb[(b1 >> 16) & 0xff] << 16) |
                ((uint32_t)T.sb[(c >> 8) & 0xff] << 8) | T.sb[d & 0xff]) ^
               k;
    };
    store_be32(b, last(s0, s1, s2, s3, rk[0]));
    store_be32(b + 4, last(s1, s2, s3, s0, rk[1]));
    store_be32(b + 8, last(s2, s3, s0, s1, rk[2]));
    store_be32(b + 12, last(s3, s0, s1, s2, rk[3]));
}

// Expects a schedule from aes_setkey_dec, whose round keys are already in reverse order, so rk
// walks forward as in enc_block. The columns are picked the other way round (s0, s3, s2, s1) to
// undo ShiftRows.
void dec_block(const aes_key_sched *dk, uint8_t *b)
{
    const uint32_t *rk = dk->rw;
    uint32_t s0 = load_be32(b) ^ rk[0], s1 = load_be32(b + 4) ^ rk[1];
    uint32_t s2 = load_be32(b + 8) ^ rk[2], s3 = load_be32(b + 12) ^ rk[3];
    for (uint32_t r = 1; r < dk->rounds; r++) {
        rk += 4;
        uint32_t t0 = T.td[0][s0 >> 24] ^ T.td[1][(s3 >> 16) & 0xff] ^ T.td[2][(s2 >> 8) & 0xff] ^
                      T.td[3][s1 & 0xff] ^ rk[0];
        uint32_t t1 = T.td[0][s1 >> 24] ^ T.td[1][(s0 >> 16) & 0xff] ^ T.td[2][(s3 >> 8) & 0xff] ^
                      T.td[3][s2 & 0xff] ^ rk[1];
        uint32_t t2 = T.td[0][s2 >> 24] ^ T.td[1][(s1 >> 16) & 0xff] ^ T.td[2][(s0 >> 8) & 0xff] ^
                      T.td[3][s3 & 0xff] ^ rk[2];
        uint32_t t3 = T.td[0][s3 >> 24] ^ T.td[1][(s2 >> 16) & 0xff] ^ T.td[2][(s1 >> 8) & 0xff] ^
                      T.td[3][s0 & 0xff] ^ rk[3];
        s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    }
    rk += 4;
    auto last = [](uint32_t a, uint32_t b1, uint32_t c, uint32_t d, uint32_t k) {
        return (((uint32_t)T.isb[a >> 24] << 24) | ((uint32_t)T.isb[(b1 >> 16) & 0xff] << 16) |
                ((uint32_t)T.isb[(c >> 8) & 0xff] << 8) | T.isb[d & 0xff]) ^
               k;
    };
    store_be32(b, last(s0, s3, s2, s1, rk[0]));
    store_be32(b + 4, last(s1, s0, s3, s2, rk[1]));
    store_be32(b + 8, last(s2, s1, s0, s3, rk[2]));
    store_be32(b + 12, last(s3, s2, s1, s0, rk[3]));
}

inline void xor16(uint8_t *d, const uint8_t *s)
{
    for (int i = 0; i < 16; i++)
        d[i] ^= s[i];
}

void port_ecb(const aes_key_sched *ks, uint8_t *buf, size_t n, int dec)
{
    for (size_t i = 0; i < n; i++, buf += 16)
        dec ? dec_block(ks, buf) : enc_block(ks, buf);
}

// tw must already be encrypted. It is left advanced past the last block, so two calls with 16
// blocks each give the same result as one with 32.
void port_xts_blocks(const aes_key_sched *ks, uint8_t *buf, size_t n, uint8_t *tw, int dec)
{
    for (size_t i = 0; i < n; i++, buf += 16) {
        xor16(buf, tw);
        dec ? dec_block(ks, buf) : enc_block(ks, buf);
        xor16(buf, tw);
        aes_xts_mul_alpha(tw);
    }
}

// Each unit is 512 bytes, or 32 blocks, with a tweak of its own made from the unit number in
// little-endian order: unit 0x0102 starts with bytes 02 01. The tweak is encrypted even when dec
// is set, so tks must be an encryption schedule in both directions.
void port_xts_units(const aes_key_sched *ks, const aes_key_sched *tks, uint8_t *buf, size_t n, uint64_t unit,
                    int dec)
{
    uint8_t tw[16];
    for (size_t u = 0; u < n; u++, buf += 512, unit++) {
        memset(tw, 0, sizeof tw);
        for (int i = 0; i < 8; i++)
            tw[i] = (uint8_t)(unit >> (8 * i));
        enc_block(tks, tw);
        port_xts_blocks(ks, buf, 32, tw, dec);
    }
    memset(tw, 0, sizeof tw);
    // Tells the compiler that the memory is read here; otherwise it could drop the memset of a
    // local that is about to go out of scope.
    __asm__ __volatile__("" : : "r"(tw) : "memory");
}

const aes_ops g_portable = {port_ecb, port_xts_blocks, port_xts_units};

// A null result means the implementation can't be used; best_ops, aes_impl_available and
// aes_impl_select all rely on that.
const aes_ops *impl_ops(int impl)
{
    if (impl == AES_IMPL_PORTABLE)
        return &g_portable;
    return aes_x86_ops(impl);
}

// The fastest path this processor has, chosen once.
const aes_ops *best_ops()
{
    for (int impl : {AES_IMPL_VAES512, AES_IMPL_VAES, AES_IMPL_AESNI})
        if (const aes_ops *o = impl_ops(impl))
            return o;
    return &g_portable;
}

// Null until the first block-run call or an explicit selection; shared by the whole process.
std::atomic<const aes_ops *> g_ops{nullptr};

// Takes no lock: threads that meet at the first call may each run best_ops and store its result.
const aes_ops *ops()
{
    const aes_ops *o = g_ops.load(std::memory_order_acquire);
    if (o == nullptr) {
        o = best_ops();
        g_ops.store(o, std::memory_order_release);
    }
    return o;
}

}  // namespace

// ---- schedules ----

int aes_setkey_enc128(aes_key_sched *ks, const uint8_t key[16]) { return setkey_enc(ks, key, 4); }
int aes_setkey_enc192(aes_key_sched *ks, const uint8_t key[24]) { return setkey_enc(ks, key, 6); }
int aes_setkey_enc256(aes_key_sched *ks, const uint8_t key[32]) { return setkey_enc(ks, key, 8); }

// keylen may be in bytes or in bits, as the two sets of values don't overlap. Any other length
// returns 1 and leaves ks untouched.
int aes_setkey_enc(aes_key_sched *ks, const uint8_t *key, unsigned keylen)
{
    if (ks == nullptr || key == nullptr)
        return 1;
    switch (keylen) {
    case 16:
    case 128:
        return aes_setkey_enc128(ks, key);
    case 24:
    case 192:
        return aes_setkey_enc192(ks, key);
    case 32:
    case 256:
        return aes_setkey_enc256(ks, key);
    default:
        return 1;
    }
}

// Reverses the round keys: with 10 rounds, words 40 to 43 of ek become words 0 to 3. The result is
// built in t and copied at the end, so dk and ek may be the same object.
int aes_setkey_dec(aes_key_sched *dk, const aes_key_sched *ek)
{
    if (dk == nullptr || ek == nullptr || !rounds_ok(ek->rounds))
        return 1;
    uint32_t r = ek->rounds;
    aes_key_sched t;
    memset(&t, 0, sizeof t);
    t.rounds = r;
    for (uint32_t i = 0; i <= r; i++) {
        const uint32_t *src = ek->rw + 4 * (r - i);
        uint32_t *dst = t.rw + 4 * i;
        for (int j = 0; j < 4; j++) {
            // dec_block mixes the columns before it adds a round key, so the inner keys must be
            // mixed too. The first and last keys are added where no mixing takes place and stay as
            // they are.
            uint32_t w = src[j];
            if (i != 0 && i != r)  // InvMixColumns: Td undoes the S-box the lookup adds
                w = T.td[0][T.sb[w >> 24]] ^ T.td[1][T.sb[(w >> 16) & 0xff]] ^
                    T.td[2][T.sb[(w >> 8) & 0xff]] ^ T.td[3][T.sb[w & 0xff]];
            dst[j] = w;
        }
    }
    sched_bytes_from_words(&t);
    *dk = t;
    // The temporary holds a full set of round keys, so it is cleared before the stack frame is
    // released.
    aes_sched_wipe(&t);
    return 0;
}

void aes_sched_wipe(aes_key_sched *ks)
{
    if (ks == nullptr)
        return;
    memset(ks, 0, sizeof *ks);
    __asm__ __volatile__("" : : "r"(ks) : "memory");
}

// ---- block operations ----

int aes_encrypt_block(const aes_key_sched *ks, uint8_t blk[16])
{
    if (ks == nullptr || !rounds_ok(ks->rounds))
        return 1;
    // A single block always takes the table path, whatever aes_impl_select has chosen.
    enc_block(ks, blk);
    return 0;
}

int aes_decrypt_block(const aes_key_sched *dk, uint8_t blk[16])
{
    if (dk == nullptr || !rounds_ok(dk->rounds))
        return 1;
    dec_block(dk, blk);
    return 0;
}

int aes_encrypt_blocks(const aes_key_sched *ks, uint8_t *buf, size_t n)
{
    if (ks == nullptr || !rounds_ok(ks->rounds))
        return 1;
    ops()->ecb(ks, buf, n, 0);
    return 0;
}

int aes_decrypt_blocks(const aes_key_sched *dk, uint8_t *buf, size_t n)
{
    // Only the round count is checked, which can't tell the two kinds of schedule apart; the
    // caller must pass one from aes_setkey_dec.
    if (dk == nullptr || !rounds_ok(dk->rounds))
        return 1;
    ops()->ecb(dk, buf, n, 1);
    return 0;
}

// Doubles the tweak as a 128-bit little-endian number. With t[15] = 0x80 and the rest zero, the
// top bit falls out and t[0] becomes 0x87.
void aes_xts_mul_alpha(uint8_t t[16])
{
    uint8_t carry = (uint8_t)(t[15] >> 7);
    // Goes from the top down because each byte takes in the high bit of the lower neighbour before
    // that one is shifted.
    for (int i = 15; i > 0; i--)
        t[i] = (uint8_t)((t[i] << 1) | (t[i - 1] >> 7));
    // 0 - carry is either all ones or zero, so the reduction is applied without a branch on the
    // tweak.
    t[0] = (uint8_t)((t[0] << 1) ^ (0x87 & (0 - carry)));
}

// The tweak is passed already encrypted, unlike in aes_xts_units, which derives it from the unit
// number. dec must match the kind of schedule in ks.
int aes_xts_blocks(const aes_key_sched *ks, uint8_t *buf, size_t n, uint8_t tweak[16], int dec)
{
    if (ks == nullptr || !rounds_ok(ks->rounds))
        return 1;
    ops()->xts_blocks(ks, buf, n, tweak, dec);
    return 0;
}

int aes_xts_units(const aes_key_sched *ks, const aes_key_sched *tks, uint8_t *buf, size_t n, uint64_t unit,
                  int dec)
{
    if (ks == nullptr || tks == nullptr || !rounds_ok(ks->rounds) || !rounds_ok(tks->rounds))
        return 1;
    ops()->xts_units(ks, tks, buf, n, unit, dec);
    return 0;
}

// ---- choice ----

int aes_impl_available(int impl) { return impl_ops(impl) != nullptr; }

// Recognises the active choice by comparing operation table pointers; if none has been made yet,
// ops() makes it here.
int aes_impl_current(void)
{
    const aes_ops *o = ops();
    for (int impl : {AES_IMPL_PORTABLE, AES_IMPL_AESNI, AES_IMPL_VAES, AES_IMPL_VAES512})
        if (impl_ops(impl) == o)
            return impl;
    return AES_IMPL_PORTABLE;
}

// Returns the previous implementation so that a caller can restore it later, or -1 with the choice
// unchanged. The old value has to be read before the store.
int aes_impl_select(int impl)
{
    const aes_ops *o = impl_ops(impl);
    if (o == nullptr)
        return -1;
    int old = aes_impl_current();
    g_ops.store(o, std::memory_order_release);
    return old;
}

const char *aes_impl_name(int impl)
{
    switch (impl) {
    case AES_IMPL_PORTABLE:
        return "portable";
    case AES_IMPL_AESNI:
        return "aes-ni";
    case AES_IMPL_VAES:
        return "vaes";
    case AES_IMPL_VAES512:
        return "vaes-512";
    default:
        return "unknown";
    }
}
