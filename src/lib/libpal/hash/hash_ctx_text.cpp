#include "libpal/hash/hash_ctx_text.h"

#include <cstring>

#include "libpal/env/os_malloc.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_enc.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_vector.h"

namespace {
constexpr uint32_t HASH_FILE_BUF = 0x200000;
constexpr uint32_t HASH_FILE_OPEN_FLAGS = 0x1081; // read-only; the other bits are ignored by the drivers
} // namespace

int hash_ctx_text_put(char *text, size_t size, const uint32_t *words, int nwords,
                      const uint8_t *bytes, int nbytes)
{
    // The longest field with its comma is 9 bytes: check the room up front,
    // since the formatted append stops the process on overflow.
    if (size < size_t(nwords) * 9 + size_t(nbytes) * 3 + 1) {
        if (size)
            text[0] = 0;
        return -1;
    }
    text[0] = 0;
    for (int i = 0; i < nwords; i++)
        strcat_printf(text, size, "%x,", words[i]);
    for (int i = 0; i < nbytes; i++)
        strcat_printf(text, size, "%x,", unsigned(bytes[i]));
    str_set_last_chr(text, 0);
    return 0;
}

int hash_ctx_text_get(const char *text, uint32_t *words, int nwords, uint8_t *bytes, int nbytes)
{
    if (!text)
        return -1;
    str_vector v;
    str_vector_init(&v, STR_VECTOR_F_OWN);
    int n = str_split(text, ",", &v);
    int rc = -1;
    if (n == nwords + nbytes && v.count == n) {
        for (int i = 0; i < nwords; i++)
            words[i] = str_ato32x(v.items[i]);
        for (int i = 0; i < nbytes; i++)
            bytes[i] = str_ato8x(v.items[nwords + i]);
        rc = 0;
    }
    str_vector_exit(&v);
    return rc;
}

int hash_file_feed(const char *path, const std::function<void(const void *, size_t)> &feed)
{
    os_file *f = os_file_open(path, HASH_FILE_OPEN_FLAGS);
    if (!f)
        return -1;
    auto *buf = static_cast<uint8_t *>(os_malloc(HASH_FILE_BUF));
    if (!buf) {
        os_file_close(f);
        return -1;
    }
    int rc = 0;
    // A short read is not the end: pipes and network file systems return
    // less than asked in the middle of a file. Only 0 ends it.
    for (;;) {
        auto n = os_file_read(f, buf, HASH_FILE_BUF);
        if (n < 0) {
            rc = -2;
            break;
        }
        if (n == 0)
            break;
        feed(buf, size_t(n));
    }
    os_free(buf);
    os_file_close(f);
    return rc;
}

void hash_block_update(uint32_t count[2], uint8_t buffer[64], uint32_t *state, hash_blocks_fn blocks,
                       bool via_buffer, const void *data, size_t len)
{
    const auto *p = static_cast<const uint8_t *>(data);
    size_t pos = (count[0] >> 3) & 63;
    uint64_t bits = (uint64_t(count[1]) << 32 | count[0]) + uint64_t(len) * 8;
    count[0] = uint32_t(bits);
    count[1] = uint32_t(bits >> 32);

    if (pos) {
        size_t take = 64 - pos;
        if (len < take) {
            memcpy(buffer + pos, p, len);
            return;
        }
        memcpy(buffer + pos, p, take);
        blocks(state, buffer, 1);
        p += take;
        len -= take;
    }
    if (via_buffer) {
        for (; len >= 64; p += 64, len -= 64) {
            memcpy(buffer, p, 64);
            blocks(state, buffer, 1);
        }
    } else if (len >= 64) {
        blocks(state, p, len / 64);
        p += len & ~size_t(63);
        len &= 63;
    }
    memcpy(buffer, p, len);
}

void hash_block_pad(uint32_t count[2], uint8_t buffer[64], uint32_t *state, hash_blocks_fn blocks,
                    bool via_buffer, bool big_endian)
{
    uint64_t bits = uint64_t(count[1]) << 32 | count[0];
    uint8_t tail[8];
    for (int i = 0; i < 8; i++)
        tail[i] = uint8_t(bits >> (big_endian ? 56 - 8 * i : 8 * i));
    static const uint8_t pad[64] = {0x80};
    size_t pos = (count[0] >> 3) & 63;
    size_t padlen = pos < 56 ? 56 - pos : 120 - pos;
    hash_block_update(count, buffer, state, blocks, via_buffer, pad, padlen);
    hash_block_update(count, buffer, state, blocks, via_buffer, tail, 8);
}

void hash_digest_hex(const uint8_t *d, size_t n, char *out, size_t osize)
{
    str_bin_to_hex(d, n, out, osize);
}
