#pragma once
// The sector cipher computed independently with mbed TLS's XTS, the one
// 256-bit key given for both halves of the 512-bit XTS key: every 512 bytes
// of the buffer are one data unit numbered from offset / 512, the tweak
// input is that number little-endian, a tail of less than 16 bytes stays
// clear.
#include <mbedtls/aes.h>
#include <stdint.h>
#include <string.h>

#include <vector>

inline std::vector<uint8_t> xts_ref(const uint8_t key[32], int64_t off, std::vector<uint8_t> data,
                                    bool dec = false)
{
    uint8_t k2[64];
    memcpy(k2, key, 32);
    memcpy(k2 + 32, key, 32);
    mbedtls_aes_xts_context x;
    mbedtls_aes_xts_init(&x);
    if (dec)
        mbedtls_aes_xts_setkey_dec(&x, k2, 512);
    else
        mbedtls_aes_xts_setkey_enc(&x, k2, 512);
    uint64_t unit = (uint64_t)off / 512;
    for (size_t at = 0; at < data.size(); at += 512, unit++) {
        size_t n = data.size() - at < 512 ? data.size() - at : 512;
        n -= n % 16;
        if (n == 0)
            break;
        uint8_t tw[16] = {};
        for (int i = 0; i < 8; i++)
            tw[i] = (uint8_t)(unit >> (8 * i));
        std::vector<uint8_t> out(n);
        mbedtls_aes_crypt_xts(&x, dec ? MBEDTLS_AES_DECRYPT : MBEDTLS_AES_ENCRYPT, n, tw, data.data() + at,
                              out.data());
        memcpy(data.data() + at, out.data(), n);
    }
    mbedtls_aes_xts_free(&x);
    return data;
}

inline std::vector<uint8_t> xts_rand_bytes(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    uint32_t s = seed * 2654435761u + 1;
    for (auto &b : v) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        b = (uint8_t)(s >> 24);
    }
    return v;
}
