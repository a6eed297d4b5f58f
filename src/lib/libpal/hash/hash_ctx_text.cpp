/*
 * Saves and restores the state of resumable hashes as text, reads files for them, and runs the
 * 64-byte block buffering with its final padding. The put and get wrappers only describe their
 * arrays as two runs, words then bytes, and leave the work to the run functions. For a digest,
 * hash_block_update takes the input in any number of pieces, then hash_block_pad is called once
 * and leaves the result in state.
 */
#include "libpal/hash/hash_ctx_text.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "libpal/env/os_malloc.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_enc.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"

namespace {
constexpr uint32_t HASH_FILE_BUF = 0x200000;
constexpr uint32_t HASH_FILE_OPEN_FLAGS = 0x1081; // read-only; the other bits are ignored by the drivers
} // namespace

int hash_ctx_text_put_runs(char *text, size_t size, const hash_text_run *runs, int nruns)
{
    // Check the room up front (each field at most bits/4 digits and its
    // comma), since the formatted append stops the process on overflow.
    size_t need = 1;
    // This is the worst case, so a buffer that the actual digits would fit can still be refused.
    // Four 32-bit words and 64 bytes need 1 + 4 * 9 + 64 * 3 = 229.
    for (int r = 0; r < nruns; r++)
        need += size_t(runs[r].n) * size_t(runs[r].bits / 4 + 1);
    if (!text || size < need) {
        if (text && size)
            text[0] = 0;
        return -1;
    }
    text[0] = 0;
    for (int r = 0; r < nruns; r++) {
        for (int i = 0; i < runs[r].n; i++) {
            unsigned long long v = runs[r].bits == 64   ? static_cast<const uint64_t *>(runs[r].p)[i]
                                   : runs[r].bits == 32 ? static_cast<const uint32_t *>(runs[r].p)[i]
                                                        : static_cast<const uint8_t *>(runs[r].p)[i];
            strcat_printf(text, size, "%llx,", v);
        }
    }
    // Each field was written with a comma after it; the last one becomes the end of the text.
    str_set_last_chr(text, 0);
    return 0;
}

int hash_text_field(const char *s, size_t n, int bits, uint64_t *v)
{
    // The digit limit also guarantees that the value fits its width, so the narrowing casts in
    // hash_ctx_text_get_runs lose nothing.
    if (n == 0 || n > size_t(bits / 4))
        return -1;
    uint64_t x = 0;
    for (size_t i = 0; i < n; i++) {
        int d = str_hex_val((unsigned char)s[i]);
        if (d > 15)
            return -1;
        x = x << 4 | uint64_t(d);
    }
    *v = x;
    return 0;
}

int hash_ctx_text_get_runs(const char *text, const hash_text_run *runs, int nruns)
{
    if (!text)
        return -1;
    size_t total = 0;
    for (int r = 0; r < nruns; r++)
        total += size_t(runs[r].n);
    // Everything is read before anything is stored: a bad field leaves the
    // context as it was.
    std::vector<uint64_t> vals;
    try {
        vals.resize(total);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    const char *p = text;
    size_t k = 0;
    for (int r = 0; r < nruns; r++) {
        for (int i = 0; i < runs[r].n; i++, k++) {
            // An empty field, as in "1,,2", has length 0 here and is refused by hash_text_field.
            size_t len = strcspn(p, ",");
            if (hash_text_field(p, len, runs[r].bits, &vals[k]) != 0)
                return -1;
            p += len;
            // a comma between fields, the end after the last
            if (*p != (k + 1 < total ? ',' : '\0'))
                return -1;
            if (*p)
                p++;
        }
    }
    // Without fields the loop never looks at the text, so anything but an empty one is refused
    // here.
    if (total == 0 && *text)
        return -1;
    k = 0;
    for (int r = 0; r < nruns; r++) {
        for (int i = 0; i < runs[r].n; i++, k++) {
            if (runs[r].bits == 64)
                static_cast<uint64_t *>(runs[r].p)[i] = vals[k];
            else if (runs[r].bits == 32)
                static_cast<uint32_t *>(runs[r].p)[i] = uint32_t(vals[k]);
            else
                static_cast<uint8_t *>(runs[r].p)[i] = uint8_t(vals[k]);
        }
    }
    return 0;
}

int hash_ctx_text_put(char *text, size_t size, const uint32_t *words, int nwords,
                      const uint8_t *bytes, int nbytes)
{
    // The cast is only there because hash_text_run also serves loading; the put side reads through
    // p and does not write.
    const hash_text_run runs[] = {{32, const_cast<uint32_t *>(words), nwords},
                                  {8, const_cast<uint8_t *>(bytes), nbytes}};
    return hash_ctx_text_put_runs(text, size, runs, 2);
}

int hash_ctx_text_get(const char *text, uint32_t *words, int nwords, uint8_t *bytes, int nbytes)
{
    const hash_text_run runs[] = {{32, words, nwords}, {8, bytes, nbytes}};
    return hash_ctx_text_get_runs(text, runs, 2);
}

int hash_ctx_text_put64(char *text, size_t size, const uint64_t *words, int nwords,
                        const uint8_t *bytes, int nbytes)
{
    const hash_text_run runs[] = {{64, const_cast<uint64_t *>(words), nwords},
                                  {8, const_cast<uint8_t *>(bytes), nbytes}};
    return hash_ctx_text_put_runs(text, size, runs, 2);
}

int hash_ctx_text_get64(const char *text, uint64_t *words, int nwords, uint8_t *bytes, int nbytes)
{
    const hash_text_run runs[] = {{64, words, nwords}, {8, bytes, nbytes}};
    return hash_ctx_text_get_runs(text, runs, 2);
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
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // feed has already had the bytes before the failure, so the caller has to discard what
            // it computed from them.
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
    // nothing to feed: data may then be null, which memcpy must not see
    if (len == 0)
        return;
    const auto *p = static_cast<const uint8_t *>(data);
    // Taken before count changes: the byte position inside the current block. After 70 bytes
    // count[0] is 560, and 560 >> 3 & 63 is 6.
    size_t pos = (count[0] >> 3) & 63;
    // Adding in 64 bits carries from the low word into the high one.
    uint64_t bits = (uint64_t(count[1]) << 32 | count[0]) + uint64_t(len) * 8;
    count[0] = uint32_t(bits);
    count[1] = uint32_t(bits >> 32);

    // Pending bytes come first, or the blocks would be hashed out of order. With pos 60 and len
    // 10, four bytes complete the block and six go on to the end of the function.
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
        // These blocks bypass the buffer, so its bytes beyond the pending ones keep older content,
        // whereas via_buffer leaves the last block there. A state text that includes the whole
        // buffer therefore depends on the mode.
        blocks(state, p, len / 64);
        p += len & ~size_t(63);
        len &= 63;
    }
    // Fewer than 64 bytes are left, and they start a fresh block at position 0.
    memcpy(buffer, p, len);
}

void hash_block_pad(uint32_t count[2], uint8_t buffer[64], uint32_t *state, hash_blocks_fn blocks,
                    bool via_buffer, bool big_endian)
{
    // The count must be saved first, because the padding goes through hash_block_update and is
    // added to it.
    uint64_t bits = uint64_t(count[1]) << 32 | count[0];
    uint8_t tail[8];
    for (int i = 0; i < 8; i++)
        tail[i] = uint8_t(bits >> (big_endian ? 56 - 8 * i : 8 * i));
    static const uint8_t pad[64] = {0x80};
    size_t pos = (count[0] >> 3) & 63;
    // Leaves exactly 8 bytes free in a block: pos 3 pads 53, while pos 60 pads 60 and ends in the
    // next block. At least one byte is added, and pos 56 needs the full 64 of pad.
    size_t padlen = pos < 56 ? 56 - pos : 120 - pos;
    hash_block_update(count, buffer, state, blocks, via_buffer, pad, padlen);
    // These 8 bytes complete the block and trigger the last transform. The count now includes the
    // padding, so the context must be set up anew before another message.
    hash_block_update(count, buffer, state, blocks, via_buffer, tail, 8);
}

void hash_digest_hex(const uint8_t *d, size_t n, char *out, size_t osize)
{
    str_bin_to_hex(d, n, out, osize);
}
