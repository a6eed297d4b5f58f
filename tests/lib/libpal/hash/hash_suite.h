#pragma once
// Checks every resumable hash shares: digests equal the peer tool's on
// boundary lengths, fed whole and in random pieces; a state saved at any
// split point and loaded into a fresh context finishes to the same digest.
// H wraps one algorithm: type ctx, N digest bytes, init/update/final/get/set.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "hash_peer.h"

namespace hash_suite {

template <class H>
std::string digest_of(const uint8_t *p, size_t n, const std::vector<size_t> &cuts = {})
{
    typename H::ctx c;
    H::init(c);
    size_t at = 0;
    for (size_t cut : cuts) {
        if (cut > n)
            break;
        H::update(c, p + at, cut - at);
        at = cut;
    }
    H::update(c, p + at, n - at);
    uint8_t d[H::N];
    H::final(c, d);
    H::done(c);
    return hash_peer::hex(d, H::N);
}

template <class H>
void expect_peer(const std::string &cmd)
{
    hash_peer::peer_dir pd(hash_peer::boundary_lengths());
    auto peer = pd.run(cmd);
    ASSERT_EQ(peer.size(), pd.files.size()) << cmd << " did not answer for every file";
    std::mt19937 rng(7);
    for (size_t i = 0; i < pd.files.size(); i++) {
        const auto &d = pd.data[i];
        const std::string want = peer[pd.files[i]];
        EXPECT_EQ(digest_of<H>(d.data(), d.size()), want) << "length " << d.size();
        std::vector<size_t> cuts;
        for (size_t at = 0; at < d.size();) {
            at += rng() % 300;
            cuts.push_back(at);
        }
        EXPECT_EQ(digest_of<H>(d.data(), d.size(), cuts), want) << "pieces, length " << d.size();
        EXPECT_EQ(H::oneshot(d.data(), d.size()), want) << "one-shot, length " << d.size();
    }
}

// Saved after k bytes, loaded into a fresh context, finished: every k.
template <class H>
void expect_round_trips(size_t n)
{
    auto data = hash_peer::random_bytes(n, 99);
    const std::string want = digest_of<H>(data.data(), n);
    std::string prev_text;
    for (size_t k = 0; k <= n; k++) {
        typename H::ctx a;
        H::init(a);
        H::update(a, data.data(), k);
        std::string text(8192, '\0');
        ASSERT_EQ(H::get(a, text.data(), text.size()), 0);
        text.resize(std::strlen(text.c_str()));
        ASSERT_FALSE(text.empty());
        typename H::ctx b;
        H::init(b);
        ASSERT_EQ(H::set(b, text.c_str()), 0) << "split " << k;
        H::update(b, data.data() + k, n - k);
        uint8_t d[H::N];
        H::final(b, d);
        EXPECT_EQ(hash_peer::hex(d, H::N), want) << "split " << k;
        // The same bytes cut elsewhere give the same text (the library's
        // XXH3 record keeps stale buffer bytes: not for it).
        if (!H::stable_text) {
            H::done(a);
            H::done(b);
            continue;
        }
        typename H::ctx c;
        H::init(c);
        H::update(c, data.data(), k / 3);
        H::update(c, data.data() + k / 3, k - k / 3);
        std::string text2(8192, '\0');
        H::get(c, text2.data(), text2.size());
        EXPECT_EQ(std::string(text2.c_str()), text) << "split " << k;
        H::done(a);
        H::done(b);
        H::done(c);
    }
}

} // namespace hash_suite
