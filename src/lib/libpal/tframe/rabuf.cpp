/*
 * Serves small sequential reads from one buffer that is refilled by larger reads through the
 * caller's reader. rabuf_pread first hands out buffered bytes, then refills at the offset where
 * they ran out, with rabuf_room cutting each read to the nearer of limit and stop.
 */
#include "libpal/tframe/rabuf.h"

#include <string.h>

#include "libpal/env/os_malloc.h"

namespace {
constexpr uint32_t RABUF_DEFAULT = 2097152;

// With limit 1000 and stop 600, 200 bytes wanted at 500 become 100, and at 600 the result is 0,
// which rabuf_pread treats like the end.
uint32_t rabuf_room(const rabuf *r, int64_t off, uint32_t want)
{
    int64_t end = r->limit;
    if (r->stop > 0 && (end <= 0 || r->stop < end))
        end = r->stop;
    if (end <= 0)
        return want;
    if (off >= end)
        return 0;
    return end - off < int64_t(want) ? uint32_t(end - off) : want;
}
} // namespace

rabuf *rabuf_init(uint32_t size, int64_t limit, void *handle, rabuf_reader_fn reader)
{
    auto *r = static_cast<rabuf *>(os_zalloc(sizeof(rabuf)));
    if (r == NULL)
        return NULL;
    r->size = size ? size : RABUF_DEFAULT;
    r->buf = static_cast<uint8_t *>(os_malloc(r->size));
    if (r->buf == NULL) {
        os_free(r);
        return NULL;
    }
    r->limit = limit;
    r->handle = handle;
    r->reader = reader;
    return r;
}

void rabuf_exit(rabuf *r)
{
    if (r == NULL)
        return;
    os_free(r->buf);
    os_free(r);
}

void rabuf_reset(rabuf *r)
{
    r->pos = 0;
    r->valid = 0;
}

int rabuf_pread(rabuf *r, void *buf, uint32_t len, int64_t off)
{
    auto *out = static_cast<uint8_t *>(buf);
    if (len >= r->size) {
        rabuf_reset(r);
        uint32_t n = rabuf_room(r, off, len);
        return n ? r->reader(r->handle, out, n, off) : 0;
    }
    uint32_t done = 0;
    // With 96 bytes left, a 200-byte read takes those 96 and gets up to 104 more from the refill
    // below.
    if (r->valid && off == r->off + r->pos) {
        uint32_t take = r->valid - r->pos < len ? r->valid - r->pos : len;
        memcpy(out, r->buf + r->pos, take);
        r->pos += take;
        done = take;
        if (r->pos == r->valid)
            rabuf_reset(r);
        if (done == len)
            return int(done);
    } else {
        rabuf_reset(r);
    }
    const int64_t at = off + done;
    const uint32_t want = rabuf_room(r, at, r->size);
    if (want == 0)
        return int(done);
    int n = r->reader(r->handle, r->buf, want, at);
    // Bytes already copied are returned first. The buffer is empty by now, so a next call that
    // continues from there asks the reader again and meets any lasting failure itself.
    if (n < 0)
        return done ? int(done) : n;
    if (n == 0)
        return int(done);
    uint32_t take = uint32_t(n) < len - done ? uint32_t(n) : len - done;
    memcpy(out + done, r->buf, take);
    r->off = at;
    r->valid = uint32_t(n);
    r->pos = take;
    if (r->pos == r->valid)
        rabuf_reset(r);
    return int(done + take);
}
