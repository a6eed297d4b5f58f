#pragma once
// One fuzz case for the vzz parsers: the input is a side file and an image
// (a 2-byte side-file length first). The image is opened read-only and read
// in every way, then opened for writing, appended to and finished; an image
// that read whole before must read whole after, with the new block behind.
// Shared by the libFuzzer target and the bounded mutation test.
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "libpal/memory/mem_field.h"
#include "libvzz/libvzz.h"
#include "libvzz/vzz_inter.h"

// Blocks above this would only make the case slow, not find more.
#define VZZ_FUZZ_BLOCK_MAX 65536u
#define VZZ_FUZZ_READ_MAX (1u << 20)

inline void vzz_fuzz_put(const std::string &path, const uint8_t *p, size_t n, bool keep)
{
    unlink(path.c_str());
    if (!keep)
        return;
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return;
    if (n)
        fwrite(p, 1, n, f);
    fclose(f);
}

// Every byte that reads, in pieces of step; false when a read failed
// before file_len.
inline bool vzz_fuzz_read(vzz_file *f, uint32_t step, std::vector<uint8_t> *out)
{
    std::vector<uint8_t> buf(step);
    int64_t len = vzz_size(f);
    for (int64_t off = 0; off < len && out->size() < VZZ_FUZZ_READ_MAX;) {
        int n = vzz_pread(f, off, buf.data(), step);
        if (n <= 0)
            return false;
        out->insert(out->end(), buf.begin(), buf.begin() + n);
        off += n;
    }
    return out->size() < VZZ_FUZZ_READ_MAX;
}

inline void vzz_fuzz_one(const uint8_t *data, size_t size, const std::string &dir)
{
    if (size < 3)
        return;
    size_t side_len = (size_t)(data[0] | (data[1] << 8)) % 512;
    uint32_t step = 1 + (uint32_t)data[2] * 97;
    data += 3;
    size -= 3;
    if (side_len > size)
        side_len = size;
    std::vector<uint8_t> img(data + side_len, data + size);
    // Keep crafted block lengths small; the parsers see every other field.
    if (img.size() >= 64 && memcmp(img.data(), "VZZ", 3) == 0) {
        int32_t o = img[3] == '0' ? MEM_BE : MEM_LE;
        uint32_t bl = mem_get_u32(o, img.data(), VZZ_H_BLOCK_LEN);
        if (bl > VZZ_FUZZ_BLOCK_MAX)
            mem_set_u32(o, img.data(), VZZ_H_BLOCK_LEN, 1 + bl % VZZ_FUZZ_BLOCK_MAX);
    }
    const std::string path = dir + "/f.vzz", side = path + "_off";
    vzz_fuzz_put(path, img.data(), img.size(), true);
    vzz_fuzz_put(side, data, side_len, side_len > 0);

    errp_rec e = {};
    std::vector<uint8_t> before;
    bool whole = false;
    uint32_t bl = 0;
    vzz_file *f = vzz_open(path.c_str(), OS_O_RDONLY, &e);
    if (f) {
        bl = vzz_get_block_len(f);
        whole = vzz_fuzz_read(f, step, &before);
        std::vector<uint8_t> pk(2 * (size_t)(bl ? bl : 1));
        int32_t zl = 0;
        for (int64_t off = 0, k = 0; bl && k < 64 && vzz_preadz(f, off, pk.data(), bl, &zl) > 0; k++)
            off += bl;
        vzz_off_cache_verify(f);
        uint8_t b[512];
        vzz_pread(f, (int64_t)(vzz_size(f) / 2), b, sizeof b);
        vzz_pread(f, 1, b, sizeof b);
        vzz_close(f);
    }

    f = vzz_open(path.c_str(), OS_O_RDWR, &e);
    if (f == nullptr)
        return;
    bl = vzz_get_block_len(f);
    int64_t len0 = vzz_size(f);
    std::vector<uint8_t> add(bl ? bl : 100, 0x5A);
    for (size_t i = 0; i < add.size(); i += 7)
        add[i] = (uint8_t)i;
    bool added = vzz_pwrite(f, -1, add.data(), (uint32_t)add.size()) == (int)add.size();
    bool ended = vzz_woff_cache_write_to_file(f) == 0;
    bool closed = vzz_close(f) == 0;
    if (!(whole && added && ended && closed && len0 == (int64_t)before.size()))
        return;
    // Nothing that read before is lost or moved by an append.
    f = vzz_open(path.c_str(), OS_O_RDONLY, &e);
    if (f == nullptr)
        __builtin_trap();
    std::vector<uint8_t> after;
    bool whole2 = vzz_fuzz_read(f, 4096, &after);
    vzz_close(f);
    std::vector<uint8_t> want = before;
    want.insert(want.end(), add.begin(), add.end());
    if (after.size() < VZZ_FUZZ_READ_MAX && (!whole2 || after != want))
        __builtin_trap();
}
