#pragma once
// The block feed of SHA-256, SHA-512 and SM3, and their padding. Whole
// blocks of the input are compressed where they lie, and afterwards the
// buffer holds what it would hold had every block passed through it (the
// last whole block, its start overwritten by the pending bytes). A saved
// state then reads the same however the input was cut.

#include <cstddef>
#include <cstdint>
#include <cstring>

template <size_t B, typename Blocks>
size_t hash_feed(uint8_t (&buffer)[B], size_t pos, const void *data, size_t len, Blocks blocks)
{
    const auto *p = static_cast<const uint8_t *>(data);
    if (pos) {
        size_t take = B - pos < len ? B - pos : len;
        std::memcpy(buffer + pos, p, take);
        pos += take;
        p += take;
        len -= take;
        if (pos < B)
            return pos;
        blocks(buffer, 1);
        pos = 0;
    }
    if (len >= B) {
        size_t n = len / B;
        blocks(p, n);
        std::memcpy(buffer, p + (n - 1) * B, B);
        p += n * B;
        len -= n * B;
    }
    std::memcpy(buffer, p, len);
    return len;
}

// The padding of SHA-256, SHA-512 and SM3 through update: 0x80 and zeros
// up to the last L bytes of a block, then the bit count from before the
// padding big-endian in those L bytes (16: the high word first).
template <size_t B, size_t L, typename Update>
void hash_feed_pad(size_t pos, uint64_t bits_hi, uint64_t bits_lo, Update update)
{
    static_assert(L == 8 || L == 16, "a 64- or 128-bit count");
    static const uint8_t pad[B] = {0x80};
    update(pad, pos < B - L ? B - L - pos : 2 * B - L - pos);
    uint8_t tail[L];
    for (size_t i = 0; i < 8; i++) {
        if (L == 16)
            tail[i] = uint8_t(bits_hi >> (56 - 8 * i));
        tail[L - 8 + i] = uint8_t(bits_lo >> (56 - 8 * i));
    }
    update(tail, L);
}

// The state words big-endian: the digest.
template <typename W, size_t N>
void hash_store_be(const W (&words)[N], uint8_t *out)
{
    for (size_t i = 0; i < N; i++)
        for (size_t k = 0; k < sizeof(W); k++)
            out[sizeof(W) * i + k] = uint8_t(words[i] >> (8 * (sizeof(W) - 1 - k)));
}
