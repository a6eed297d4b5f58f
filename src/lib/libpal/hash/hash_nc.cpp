// Non-cryptographic hashes, each as published; words are read with memcpy so
// that unaligned input is fine.
#include "libpal/hash/hash_nc.h"

#include <bit>
#include <cstring>

namespace {

// Reads in the machine's own byte order, as rd64 does, so the hashes built on these two give other
// values on a big-endian machine.
uint32_t rd32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

uint64_t rd64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// Starts from p[7] so that p[0] ends up lowest on any machine; this keeps hash_siphash24
// independent of byte order.
uint64_t rd64_le(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = (v << 8) | p[i];
    return v;
}

// Final mixing of one word. Each step can be undone (the multipliers are odd), so different inputs
// never meet in the same output.
uint32_t fmix32(uint32_t h)
{
    h ^= h >> 16;
    h *= 0x85ebca6bU;
    h ^= h >> 13;
    h *= 0xc2b2ae35U;
    h ^= h >> 16;
    return h;
}

constexpr uint64_t XP1 = 0x9E3779B185EBCA87ULL;
constexpr uint64_t XP2 = 0xC2B2AE3D27D4EB4FULL;
constexpr uint64_t XP3 = 0x165667B19E3779F9ULL;
constexpr uint64_t XP4 = 0x85EBCA77C2B2AE63ULL;
constexpr uint64_t XP5 = 0x27D4EB2F165667C5ULL;

// Mixes one 64-bit word into a lane. Overflow wraps modulo 2^64, and the hash relies on that.
uint64_t xxh_round(uint64_t acc, uint64_t in)
{
    acc += in * XP2;
    acc = std::rotl(acc, 31);
    return acc * XP1;
}

// Folds a finished lane into the hash, after scrambling it with a round that starts from zero.
uint64_t xxh_merge(uint64_t acc, uint64_t v)
{
    acc ^= xxh_round(0, v);
    return acc * XP1 + XP4;
}

struct sip_state {
    uint64_t v0, v1, v2, v3;
    // The statements depend on each other's results, so their order is part of the hash.
    void round()
    {
        v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
        v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
    }
};

} // namespace

uint32_t hash_murmur2(const void *data, size_t len)
{
    // Null and empty input give 0 directly, without the seed and the final mixing.
    if (data == NULL || len == 0)
        return 0;
    const uint32_t m = 0x5bd1e995U;
    const int r = 24;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    // The algorithm mixes a 32-bit length into the seed.
    uint32_t h = 0xbadcafeU ^ static_cast<uint32_t>(len);
    // len counts down from here; the seed above has already taken in the full length.
    while (len >= 4) {
        uint32_t k = rd32(p);
        k *= m;
        k ^= k >> r;
        k *= m;
        h *= m;
        h ^= k;
        p += 4;
        len -= 4;
    }
    // The cases fall through to gather the last bytes little-endian, followed by a single
    // multiply. With 7 bytes the loop takes 4, and p[2], p[1] and p[0] are handled here; with none
    // left even the multiply is skipped.
    switch (len) {
    case 3:
        h ^= static_cast<uint32_t>(p[2]) << 16;
        [[fallthrough]];
    case 2:
        h ^= static_cast<uint32_t>(p[1]) << 8;
        [[fallthrough]];
    case 1:
        h ^= p[0];
        h *= m;
        break;
    default:
        break;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

uint32_t hash_oaat(const void *data, size_t len)
{
    if (data == NULL || len == 0)
        return 0;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint32_t h = 0;
    for (size_t i = 0; i < len; i++) {
        h += p[i];
        h += h << 10;
        h ^= h >> 6;
    }
    // Spreads the last bytes over the word, as they have been through few or no later rounds of
    // the loop.
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}

uint64_t hash_siphash24(const void *data, size_t len)
{
    if (data == NULL)
        len = 0;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    const uint64_t k0 = 0, k1 = 0;
    sip_state s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL,
                k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL};
    size_t left = len;
    for (; left >= 8; left -= 8, p += 8) {
        uint64_t m = rd64_le(p);
        // Each word goes into v3 before the two rounds and into v0 after them; the final word b
        // follows the same pattern.
        s.v3 ^= m;
        s.round();
        s.round();
        s.v0 ^= m;
    }
    // The last word carries the low byte of the length on top and up to 7 leftover bytes below it.
    // For len 10 that is 10 << 56 | p[1] << 8 | p[0]. It is mixed in even when no bytes are left
    // over.
    uint64_t b = static_cast<uint64_t>(len) << 56;
    for (size_t i = 0; i < left; i++)
        b |= static_cast<uint64_t>(p[i]) << (8 * i);
    s.v3 ^= b;
    s.round();
    s.round();
    s.v0 ^= b;
    // Marks the switch from absorbing to finishing, which takes four rounds instead of two.
    s.v2 ^= 0xff;
    for (int i = 0; i < 4; i++)
        s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// Runs the four-lane, 128-bit hash but returns only its second 32-bit word. Null counts as empty
// input.
uint32_t hash_murmur3_128(const void *data, size_t len)
{
    if (data == NULL)
        len = 0;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    const uint32_t c1 = 0x239b961bU, c2 = 0xab0e9789U, c3 = 0x38b34ae5U, c4 = 0xa1e38b93U;
    uint32_t h1 = 0, h2 = 0, h3 = 0, h4 = 0;
    const size_t nblocks = len / 16;
    for (size_t i = 0; i < nblocks; i++, p += 16) {
        uint32_t k1 = rd32(p), k2 = rd32(p + 4), k3 = rd32(p + 8), k4 = rd32(p + 12);
        k1 *= c1; k1 = std::rotl(k1, 15); k1 *= c2; h1 ^= k1;
        // Each lane adds its neighbour as it stands at that moment: h1 takes the old h2, while h4
        // takes the h1 just updated. Reordering the lanes changes the result.
        h1 = std::rotl(h1, 19); h1 += h2; h1 = h1 * 5 + 0x561ccd1bU;
        k2 *= c2; k2 = std::rotl(k2, 16); k2 *= c3; h2 ^= k2;
        h2 = std::rotl(h2, 17); h2 += h3; h2 = h2 * 5 + 0x0bcaa747U;
        k3 *= c3; k3 = std::rotl(k3, 17); k3 *= c4; h3 ^= k3;
        h3 = std::rotl(h3, 15); h3 += h4; h3 = h3 * 5 + 0x96cd1c35U;
        k4 *= c4; k4 = std::rotl(k4, 18); k4 *= c1; h4 ^= k4;
        h4 = std::rotl(h4, 13); h4 += h1; h4 = h4 * 5 + 0x32ac3b17U;
    }
    // Tail: bytes 12..14 feed k4, 8..11 k3, 4..7 k2, 0..3 k1, little-endian.
    const size_t tail = len & 15;
    uint32_t k[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < tail; i++)
        k[i / 4] ^= static_cast<uint32_t>(p[i]) << (8 * (i % 4));
    // The tests are independent, so a tail of 13 passes all four and a tail of 5 only the last
    // two. Each word touches its own lane.
    if (tail > 12) {
        k[3] *= c4; k[3] = std::rotl(k[3], 18); k[3] *= c1; h4 ^= k[3];
    }
    if (tail > 8) {
        k[2] *= c3; k[2] = std::rotl(k[2], 17); k[2] *= c4; h3 ^= k[2];
    }
    if (tail > 4) {
        k[1] *= c2; k[1] = std::rotl(k[1], 16); k[1] *= c3; h2 ^= k[1];
    }
    if (tail > 0) {
        k[0] *= c1; k[0] = std::rotl(k[0], 15); k[0] *= c2; h1 ^= k[0];
    }
    const uint32_t l32 = static_cast<uint32_t>(len);
    h1 ^= l32; h2 ^= l32; h3 ^= l32; h4 ^= l32;
    // Makes each lane depend on the other three, before and again after fmix32; without it the
    // returned word would miss much of the input.
    h1 += h2; h1 += h3; h1 += h4;
    h2 += h1; h3 += h1; h4 += h1;
    h1 = fmix32(h1); h2 = fmix32(h2); h3 = fmix32(h3); h4 = fmix32(h4);
    h1 += h2; h1 += h3; h1 += h4;
    // h1 already holds the sum of the four lanes, so h2 is complete here and h3 and h4 need no
    // last addition.
    h2 += h1;
    return h2;
}

uint64_t hash_xxh64(const void *data, size_t len)
{
    if (data == NULL)
        len = 0;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    const uint8_t *end = p + len;
    const uint64_t seed = 0;
    uint64_t h;
    if (len >= 32) {
        uint64_t v1 = seed + XP1 + XP2, v2 = seed + XP2, v3 = seed, v4 = seed - XP1;
        // The last position where 32 bytes can still be read; it is only computed for len of 32 or
        // more, so it stays inside the data. For len 70 it is 38: stripes are read at 0 and 32,
        // and 6 bytes remain.
        const uint8_t *limit = end - 32;
        do {
            v1 = xxh_round(v1, rd64(p));
            v2 = xxh_round(v2, rd64(p + 8));
            v3 = xxh_round(v3, rd64(p + 16));
            v4 = xxh_round(v4, rd64(p + 24));
            p += 32;
        } while (p <= limit);
        // Different rotations keep the lanes from being interchangeable.
        h = std::rotl(v1, 1) + std::rotl(v2, 7) + std::rotl(v3, 12) + std::rotl(v4, 18);
        h = xxh_merge(h, v1);
        h = xxh_merge(h, v2);
        h = xxh_merge(h, v3);
        h = xxh_merge(h, v4);
    } else {
        h = seed + XP5;
    }
    h += static_cast<uint64_t>(len);
    // The rest is taken in words of 8, then at most one of 4, then single bytes: 6 remaining bytes
    // make one 4-byte step and two single ones.
    for (; end - p >= 8; p += 8) {
        h ^= xxh_round(0, rd64(p));
        h = std::rotl(h, 27) * XP1 + XP4;
    }
    if (end - p >= 4) {
        h ^= static_cast<uint64_t>(rd32(p)) * XP1;
        h = std::rotl(h, 23) * XP2 + XP3;
        p += 4;
    }
    for (; p < end; p++) {
        h ^= *p * XP5;
        h = std::rotl(h, 11) * XP1;
    }
    // Final mixing, so that the last bytes taken in affect the whole result.
    h ^= h >> 33;
    h *= XP2;
    h ^= h >> 29;
    h *= XP3;
    h ^= h >> 32;
    return h;
}
