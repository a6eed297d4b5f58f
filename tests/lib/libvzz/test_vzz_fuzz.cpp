// Bounded random mutation of vzz images and side files for a few seconds:
// no crash, no sanitizer report, and an append never loses what read
// before (vzz_fuzz_one.h). The same cases seed the libFuzzer target:
// VZ_FUZZ_SEEDS=dir writes them there (scripts/fuzz.sh).
#include <gtest/gtest.h>
#include <stdio.h>

#include <chrono>
#include <random>

#include "liblog/log2.h"
#include "vzz_fuzz_one.h"
#include "vzz_test_util.h"

namespace {

// A fuzz input: side-file length, step byte, side file, image.
bytes fuzz_input(const bytes &side, const bytes &img, uint8_t step)
{
    // The length goes low byte first, as vzz_fuzz_one reads it. It is taken modulo 512 there,
    // which leaves the seeds' side files of at most 40 bytes whole.
    bytes in = {(uint8_t)(side.size() & 0xff), (uint8_t)(side.size() >> 8), step};
    in.insert(in.end(), side.begin(), side.end());
    in.insert(in.end(), img.begin(), img.end());
    return in;
}

std::vector<bytes> seeds()
{
    std::vector<bytes> out;
    for (int be : {0, 1}) {
        for (uint32_t pack : {0u, 1u}) {
            vzt_image im;
            im.be = be;
            im.pack_type = pack;
            im.block_len = 64;
            im.off_blksize = 128;
            im.head();
            // 461 bytes make seven full blocks and one of 13; with a stride of 128 the positions
            // are those of records 2, 4 and 6.
            const bytes d = vzt_data(64 * 7 + 13, (uint32_t)(be * 2 + pack));
            im.blocks(d);
            const auto pos = im.positions();
            bytes plain = im.done();
            out.push_back(fuzz_input({}, plain, 3));
            out.push_back(fuzz_input(im.side(pos), plain, 40));
            // The head claims 64 bytes while the records hold 461, and the side file has just the
            // first of the three positions.
            vzt_image stale = im;
            stale.file_len = 64;
            out.push_back(fuzz_input(im.side({pos[0]}), stale.done(), 0));
            vzt_image tab = im;
            tab.table(pos);
            out.push_back(fuzz_input({}, tab.done(), 7));
            // Five bytes take away the last record's closing length word and one byte of its
            // padded payload.
            bytes torn = plain;
            torn.resize(torn.size() - 5);
            out.push_back(fuzz_input({}, torn, 1));
        }
    }
    vzt_image empty;
    empty.head();
    out.push_back(fuzz_input({}, empty.done(), 0));
    out.push_back(fuzz_input({}, {}, 0));
    return out;
}

// Works on the whole input, so a hit in the first three bytes can move the border between side
// file and image or change the read step. It stops once the input is empty, because the modulo
// that picks the place needs a size above 0.
void mutate(bytes *b, std::mt19937 &rng)
{
    static const uint32_t words[] = {0, 1, 2, 3, 4, 7, 8, 63, 64, 65, 127, 128, 129, 0x7fffffff,
                                     0x80000000u, 0x80000008u, 0xffffffffu, 0x6400000, 0x40000000};
    int n = 1 + (int)(rng() % 6);
    for (int i = 0; i < n && !b->empty(); i++) {
        size_t at = rng() % b->size();
        switch (rng() % 6) {
        case 0:
            (*b)[at] ^= (uint8_t)(1u << (rng() % 8));
            break;
        case 1:
            (*b)[at] = (uint8_t)rng();
            break;
        case 2:
            // Rounding down to a multiple of 4 cannot pass the end: with at 7 and size 11 the word
            // covers bytes 4 to 7.
            if (at + 4 <= b->size())
                mem_set_u32(rng() % 2 ? MEM_LE : MEM_BE, b->data(), (int32_t)at & ~3,
                            words[rng() % (sizeof words / sizeof words[0])]);
            break;
        case 3:
            b->resize(at);
            break;
        case 4:
            b->insert(b->begin() + (long)at, (size_t)(1 + rng() % 16), (uint8_t)rng());
            break;
        default:
            if (at + 8 <= b->size())
                mem_set_u64(rng() % 2 ? MEM_LE : MEM_BE, b->data(), (int32_t)at & ~7, (uint64_t)rng() % 4096);
            break;
        }
    }
}

class VzzFuzz : public VzzDir {
protected:
    void SetUp() override
    {
        // Memory-backed when the machine has it: the cases sync their files.
        char tmpl[] = "/dev/shm/vz_vzz_XXXXXX";
        if (mkdtemp(tmpl) != nullptr)
            dir = tmpl;
        else
            VzzDir::SetUp();
        // The old level is read before it is changed, so TearDown can put it back for later tests
        // in the same process.
        level = log2_get_level(NULL);
        log2_set_level(NULL, LOG_L_CRIT);
    }
    void TearDown() override
    {
        log2_set_level(NULL, level);
        VzzDir::TearDown();
    }
    int level = 0;
};

}  // namespace

// Runs each seed unchanged. There is no EXPECT here: vzz_fuzz_one traps when an append loses data,
// which ends the process.
TEST_F(VzzFuzz, SeedsHoldTheirData)
{
    // The directory must exist already, since vzt_write neither creates it nor reports a failure.
    if (const char *out = getenv("VZ_FUZZ_SEEDS")) {
        int i = 0;
        for (const auto &s : seeds())
            vzt_write(std::string(out) + "/seed_" + std::to_string(i++), s);
    }
    for (const auto &s : seeds())
        vzz_fuzz_one(s.data(), s.size(), dir);
}

TEST_F(VzzFuzz, BoundedMutation)
{
    const auto base = seeds();
    std::mt19937 rng(20);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    long runs = 0;
    while (std::chrono::steady_clock::now() < end || runs < 200) {
        // A fresh copy of a seed for each case, so mutations do not pile up from one case to the
        // next.
        bytes in = base[rng() % base.size()];
        mutate(&in, rng);
        vzz_fuzz_one(in.data(), in.size(), dir);
        runs++;
    }
    RecordProperty("runs", (int)runs);
    EXPECT_GT(runs, 200);
}
