#pragma once
// Fixtures of the vzz tests: a scratch directory, data that packs and data
// that does not, and a small writer of the format of its own so that crafted
// and damaged images can be laid out byte by byte.
#include <gtest/gtest.h>
#include <lz4.h>
#include <lz4hc.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "libpal/memory/mem_field.h"
#include "libvzz/libvzz.h"

using bytes = std::vector<uint8_t>;

inline bytes vzt_read(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void vzt_write(const std::string &path, const bytes &b)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc).write((const char *)b.data(), (std::streamsize)b.size());
}

inline bool vzt_exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

inline int64_t vzt_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (int64_t)st.st_size : -1;
}

// Half text that packs well, half noise that does not, in runs of 1000.
inline bytes vzt_data(size_t n, uint32_t seed)
{
    static const char words[] = "sector block image rescue evidence offset table copy hash ";
    bytes v(n);
    uint32_t s = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        s = s * 1664525u + 1013904223u;
        v[i] = (i / 1000) % 2 ? (uint8_t)(s >> 24) : (uint8_t)words[(i * 7 + seed) % (sizeof words - 1)];
    }
    return v;
}

class VzzDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vz_vzz_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { (void)!system(("rm -rf '" + dir + "'").c_str()); }
    std::string p(const std::string &name) const { return dir + "/" + name; }
    std::string dir;
};

// ---- a writer of the format, independent of the library ----

struct vzt_image {
    int be = 0;  // "VZZ0" when set
    uint32_t pack_type = 1;
    uint32_t block_len = 4096;
    uint32_t off_blksize = 0x8000000;
    int64_t file_len = INT64_MIN;  // INT64_MIN: the sum of the blocks
    int64_t off_cache = 0;
    uint8_t guid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    bool hc = false;  // pack harder than the library does
    bytes file;
    std::vector<uint64_t> rec_pos;  // position of each block's record
    uint64_t data = 0;

    int32_t order() const { return be ? MEM_BE : MEM_LE; }
    void u32(uint32_t v)
    {
        uint8_t b[4];
        mem_set_u32(order(), b, 0, v);
        file.insert(file.end(), b, b + 4);
    }
    void u64(uint64_t v)
    {
        uint8_t b[8];
        mem_set_u64(order(), b, 0, v);
        file.insert(file.end(), b, b + 8);
    }
    void head()
    {
        file.assign(64, 0);
        memcpy(file.data(), be ? "VZZ0" : "VZZ1", 4);
        uint8_t *b = file.data();
        mem_set_u16(order(), b, 4, 1);
        mem_set_u32(order(), b, 8, pack_type);
        mem_set_u32(order(), b, 12, block_len);
        mem_set_u32(order(), b, 16, 512);
        mem_set_u32(order(), b, 32, off_blksize);
        memcpy(b + 48, guid, 16);
    }
    // The packed form the image's codec gives.
    bytes pack(const uint8_t *d, size_t n) const
    {
        if (pack_type == 0)
            return bytes(d, d + n);
        bytes out((size_t)LZ4_compressBound((int)n));
        int z = hc ? LZ4_compress_HC((const char *)d, (char *)out.data(), (int)n, (int)out.size(), 9)
                   : LZ4_compress_fast((const char *)d, (char *)out.data(), (int)n, (int)out.size(), 17);
        out.resize((size_t)z);
        return out;
    }
    void record(const bytes &packed, uint32_t lead, uint32_t trail)
    {
        rec_pos.push_back(file.size());
        u32(lead);
        file.insert(file.end(), packed.begin(), packed.end());
        while ((file.size() - rec_pos.back() - 4) % 4)
            file.push_back(0);
        u32(trail);
    }
    void block(const uint8_t *d, size_t n)
    {
        bytes z = pack(d, n);
        record(z, (uint32_t)z.size(), (uint32_t)z.size());
        data += n;
    }
    void blocks(const bytes &d)
    {
        for (size_t at = 0; at < d.size(); at += block_len)
            block(d.data() + at, std::min<size_t>(block_len, d.size() - at));
    }
    uint64_t stride() const { return (uint64_t)(off_blksize / block_len) * block_len; }
    // Positions per stride, as the trailing table and the side file hold them.
    std::vector<uint64_t> positions() const
    {
        std::vector<uint64_t> v;
        for (size_t k = 1; k < rec_pos.size(); k++)
            if ((uint64_t)k * block_len % stride() == 0)
                v.push_back(rec_pos[k]);
        return v;
    }
    void table(const std::vector<uint64_t> &pos)
    {
        off_cache = (int64_t)file.size();
        u32(0x80000000u + (uint32_t)(pos.size() * 8));
        for (uint64_t x : pos)
            u64(x);
        u32(0x80000000u + (uint32_t)(pos.size() * 8));
    }
    bytes side(const std::vector<uint64_t> &pos) const
    {
        bytes s(guid, guid + 16);
        for (uint64_t x : pos) {
            uint8_t b[8];
            mem_set_u64(order(), b, 0, x);
            s.insert(s.end(), b, b + 8);
        }
        return s;
    }
    // Head fields that follow the records.
    bytes done() const
    {
        bytes f = file;
        mem_set_u64(order(), f.data(), 24, (uint64_t)(file_len != INT64_MIN ? file_len : (int64_t)data));
        mem_set_u64(order(), f.data(), 40, (uint64_t)off_cache);
        return f;
    }
};

// Opens, reads every byte through vzz_pread in pieces of step, closes.
inline bytes vzt_read_all(const std::string &path, uint32_t step, errp_rec *e, int64_t *size = nullptr)
{
    bytes out;
    vzz_file *f = vzz_open(path.c_str(), OS_O_RDONLY, e);
    if (f == nullptr)
        return out;
    if (size)
        *size = vzz_size(f);
    bytes buf(step);
    for (int64_t off = 0;;) {
        int n = vzz_pread(f, off, buf.data(), step);
        if (n <= 0)
            break;
        out.insert(out.end(), buf.begin(), buf.begin() + n);
        off += n;
    }
    vzz_close(f);
    return out;
}

struct vzt_closer {
    vzz_file *f;
    ~vzt_closer()
    {
        if (f)
            vzz_close(f);
    }
};
