/*
 * Computes CRCs of 8, 16, 32 and 64 bits one byte at a time, from tables worked out at compile
 * time. Data can be fed in pieces by passing each result on as the next call's init or prev, which
 * is how hash_crc32_file sums a file. The 32-bit CRC inverts its register on entry and exit; the
 * others take and return it as it is.
 */
#include "libpal/hash/hash_crc.h"

#include <array>

#include "libpal/hash/hash_ctx_text.h"
#include "libpal/os/os_panic.h"
#include "libpal/string/str_safe.h"

namespace {

// Bits shifted past bit 7 are left in r and dropped by the cast. For i = 1 seven shifts give 0x80,
// the eighth gives 0x107, and 0x07 is stored.
constexpr std::array<uint8_t, 256> crc8_table = [] {
    std::array<uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; i++) {
        unsigned r = i;
        for (int k = 0; k < 8; k++)
            r = (r & 0x80) ? ((r << 1) ^ 0x07) : (r << 1);
        t[i] = static_cast<uint8_t>(r);
    }
    return t;
}();

// MSB-first CRC of i << 8 with polynomial 0x8005, bytes exchanged, so the
// register can shift right like the reflected CRCs.
constexpr std::array<uint16_t, 256> crc16_table = [] {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; i++) {
        unsigned r = i << 8;
        for (int k = 0; k < 8; k++)
            r = (r & 0x8000) ? ((r << 1) ^ 0x8005) : (r << 1);
        // The overflow bits must go before the swap, or r >> 8 would bring them back in. For i =
        // 1, r ends as 0x18005, is masked to 0x8005 and stored as 0x0580.
        r &= 0xffff;
        t[i] = static_cast<uint16_t>(((r & 0xff) << 8) | (r >> 8));
    }
    return t;
}();

constexpr std::array<uint32_t, 256> crc32_table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t r = i;
        for (int k = 0; k < 8; k++)
            r = (r & 1) ? ((r >> 1) ^ 0xEDB88320u) : (r >> 1);
        t[i] = r;
    }
    return t;
}();

constexpr std::array<uint64_t, 256> crc64_table = [] {
    std::array<uint64_t, 256> t{};
    for (uint64_t i = 0; i < 256; i++) {
        uint64_t r = i;
        for (int k = 0; k < 8; k++)
            r = (r & 1) ? ((r >> 1) ^ 0x95AC9329AC4BC9B5ull) : (r >> 1);
        t[i] = r;
    }
    return t;
}();

} // namespace

uint8_t hash_crc8(const void *data, size_t len, uint8_t init)
{
    PL_CHK_ASSERT(data, 0);
    const auto *p = static_cast<const uint8_t *>(data);
    uint8_t r = init;
    for (size_t i = 0; i < len; i++)
        r = crc8_table[r ^ p[i]];
    return r;
}

uint16_t hash_crc16(const void *data, size_t len, uint16_t init)
{
    const auto *p = static_cast<const uint8_t *>(data);
    // Both init and the result have their two bytes exchanged compared with the MSB-first
    // register, as the table entries do.
    uint32_t r = init;
    for (size_t i = 0; i < len; i++)
        r = crc16_table[(r ^ p[i]) & 0xff] ^ (r >> 8);
    return static_cast<uint16_t>(r);
}

uint32_t hash_crc32(const void *data, size_t len, uint32_t prev)
{
    const auto *p = static_cast<const uint8_t *>(data);
    // A prev of 0 starts the register at all ones; an earlier result is turned back into the
    // register it came from, so the pieces join up.
    uint32_t r = ~prev;
    for (size_t i = 0; i < len; i++)
        r = crc32_table[(r ^ p[i]) & 0xff] ^ (r >> 8);
    return ~r;
}

uint64_t hash_crc64(const void *data, size_t len, uint64_t init)
{
    const auto *p = static_cast<const uint8_t *>(data);
    uint64_t r = init;
    for (size_t i = 0; i < len; i++)
        r = crc64_table[(r ^ p[i]) & 0xff] ^ (r >> 8);
    return r;
}

const char *hash_crc32_str(const void *data, size_t len)
{
    // Eight hex digits and the NUL; a CRC with leading zeros gives a shorter text.
    static char buf[9];
    str_sprintf_s(buf, sizeof buf, "%x", hash_crc32(data, len, 0));
    return buf;
}

int hash_crc32_file(const char *path, uint32_t *out)
{
    uint32_t crc = 0;
    int r = hash_file_feed(path, [&](const void *p, size_t n) { crc = hash_crc32(p, n, crc); });
    // A file that cannot be opened leaves *out alone. A read failing part way still stores the CRC
    // of the bytes seen, but returns -1.
    if (r == -1)
        return -1;
    *out = crc;
    return r == 0 ? 0 : -1;
}
