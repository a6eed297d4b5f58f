#pragma once
// The block feed of SHA-256, SHA-512 and SM3: whole blocks of the input are
// compressed where they lie, and afterwards the buffer holds what it would
// hold had every block passed through it (the last whole block, its start
// overwritten by the pending bytes). A saved state then reads the same
// however the input was cut.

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
