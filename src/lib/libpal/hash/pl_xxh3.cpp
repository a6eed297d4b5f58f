#include "libpal/hash/pl_xxh3.h"

#include <cstddef>
#include <cstring>
#include <vector>

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>
#ifdef VZ_XXH_DISPATCH
// The library's own run-time choice of AVX2 or AVX-512 over SSE2.
#include <xxh_x86dispatch.h>
#endif

#include "liblog/log2.h"
#include "libpal/string/str_enc.h"

namespace {

constexpr const char *XXH_TAG = "pal";
constexpr size_t XXH_STRIPE = 64;

void xxh3_canonical(XXH128_hash_t h, uint8_t out[16])
{
    XXH128_canonical_t c;
    XXH128_canonicalFromHash(&c, h);
    std::memcpy(out, c.digest, 16);
}

// What the library relies on when it digests or feeds on from a record.
bool xxh3_counters_ok(const XXH3_state_t &s, const XXH3_state_t &fresh)
{
    if (s.bufferedSize > XXH3_INTERNALBUFFER_SIZE)
        return false;
    if (s.nbStripesSoFar >= fresh.nbStripesPerBlock)
        return false;
    // Up to one internal buffer the input is only buffered; after that
    // some bytes always stay buffered and the rest went in whole stripes.
    if (s.totalLen <= XXH3_INTERNALBUFFER_SIZE)
        return s.bufferedSize == s.totalLen && s.nbStripesSoFar == 0;
    if (s.bufferedSize == 0)
        return false;
    const uint64_t consumed = s.totalLen - s.bufferedSize;
    if (consumed % XXH_STRIPE != 0)
        return false;
    return consumed / XXH_STRIPE % fresh.nbStripesPerBlock == s.nbStripesSoFar;
}

} // namespace

size_t pl_xxh3_128_state_size(void) { return sizeof(XXH3_state_t); }

XXH3_state_t *pl_xxh3_128_new(void)
{
    XXH3_state_t *st = XXH3_createState();
    if (st == nullptr)
        return nullptr;
    std::memset(static_cast<void *>(st), 0, sizeof *st);
    XXH3_128bits_reset(st);
    return st;
}

void pl_xxh3_128_free(XXH3_state_t *st)
{
    if (st)
        XXH3_freeState(st);
}

void pl_xxh3_128_update(XXH3_state_t *st, const void *data, size_t len)
{
    if (len)
        XXH3_128bits_update(st, data, len);
}

void pl_xxh3_128_final(const XXH3_state_t *st, uint8_t digest[16])
{
    xxh3_canonical(XXH3_128bits_digest(st), digest);
}

int pl_xxh3_128_get_ctx(const XXH3_state_t *st, char *text, size_t size)
{
    if (size)
        text[0] = 0;
    if (size < 2 * sizeof *st + 1 || str_bin_encode_hex(st, ssize_t(sizeof *st), text, size) < 0) {
        if (size)
            text[0] = 0;
        log_err(XXH_TAG, "str_bin_encode_hex failed\n");
    }
    return 0;
}

int pl_xxh3_128_set_ctx(XXH3_state_t *st, const char *text)
{
    const size_t n = sizeof(XXH3_state_t);
    if (text == nullptr || std::strlen(text) != 2 * n) {
        log_err(XXH_TAG, "str_hex_decode_bin failed\n");
        return -1;
    }
    // The record is over-aligned; decode into bytes, copy the fields out.
    std::vector<uint8_t> raw(n);
    if (str_hex_decode_bin(text, 0, raw.data(), n) != ssize_t(n)) {
        log_err(XXH_TAG, "str_hex_decode_bin failed\n");
        return -1;
    }
    XXH3_state_t *fresh = pl_xxh3_128_new();
    if (fresh == nullptr)
        return -1;
    auto field = [&](size_t off, void *dst, size_t len) { std::memcpy(dst, raw.data() + off, len); };
    XXH3_state_t got;
    std::memcpy(static_cast<void *>(&got), fresh, n);
    field(offsetof(XXH3_state_t, acc), got.acc, sizeof got.acc);
    field(offsetof(XXH3_state_t, buffer), got.buffer, sizeof got.buffer);
    field(offsetof(XXH3_state_t, bufferedSize), &got.bufferedSize, sizeof got.bufferedSize);
    field(offsetof(XXH3_state_t, nbStripesSoFar), &got.nbStripesSoFar, sizeof got.nbStripesSoFar);
    field(offsetof(XXH3_state_t, totalLen), &got.totalLen, sizeof got.totalLen);
    // Settings the default reset makes: a text that claims others is not
    // one of ours (a seed or own secret would silently change the digest).
    XXH3_state_t claimed;
    std::memcpy(static_cast<void *>(&claimed), raw.data(), n);
    const bool defaults = claimed.useSeed == fresh->useSeed && claimed.seed == fresh->seed &&
                          claimed.nbStripesPerBlock == fresh->nbStripesPerBlock &&
                          claimed.secretLimit == fresh->secretLimit &&
                          std::memcmp(claimed.customSecret, fresh->customSecret,
                                      sizeof fresh->customSecret) == 0;
    const bool ok = defaults && xxh3_counters_ok(got, *fresh);
    if (ok)
        std::memcpy(static_cast<void *>(st), &got, n);
    pl_xxh3_128_free(fresh);
    if (!ok) {
        log_err(XXH_TAG, "xxh3 state text refused\n");
        return -1;
    }
    return 0;
}

void pl_xxh3_128(const void *data, size_t len, uint8_t digest[16])
{
    xxh3_canonical(XXH3_128bits(data, len), digest);
}
