/*
 * Passes records from writers to readers through slots addressed by two running counts, write_idx
 * and read_idx. A write goes through rbuf_alloc_lock, which returns with the mutex held, then the
 * caller's fill, then rbuf_unlock; rbuf_write wraps that sequence. The rbuf_read variants only
 * pick a mode and a wait time for rbuf_read_imp, where records are taken out. pending mirrors the
 * unread bytes so that a reader can test for data without the mutex, while data_ev and space_ev
 * wake a waiting reader or writer.
 */
#include "libpal/memory/rbuf.h"

#include <string.h>

#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/os/os_panic.h"

// stringized here so that NULL and the limits keep their spelling
#define RB_CHK(expr, ret) PL_CHK_ASSERT_IMP("bsv", expr, #expr, ret)

namespace {

// idx is a running count, not a slot number; the modulo is taken only here. With 40 slots of 102
// bytes, idx 41 gives slot 1 at offset 102.
uint8_t *slot_of(const rbuf *h, uint64_t idx)
{
    return h->data + static_cast<size_t>(idx % h->MaxQueueSize) * h->BlockSize;
}

// Slots start at any byte offset, so prefixes go through memcpy.
size_t prefix_get(const rbuf *h, const uint8_t *slot)
{
    if (h->bs_byte == 4) {
        uint32_t v;
        memcpy(&v, slot, sizeof(v));
        return v;
    }
    uint16_t v;
    memcpy(&v, slot, sizeof(v));
    return v;
}

void prefix_set(const rbuf *h, uint8_t *slot, size_t n)
{
    if (h->bs_byte == 4) {
        uint32_t v = static_cast<uint32_t>(n);
        memcpy(slot, &v, sizeof(v));
    } else {
        // The cast loses nothing: 2-byte prefixes are used only when block_size is at most 65535,
        // and rbuf_alloc_lock refuses larger records.
        uint16_t v = static_cast<uint16_t>(n);
        memcpy(slot, &v, sizeof(v));
    }
}

// Both callers hold the mutex; the addition is atomic because rbuf_get_pending loads the value
// without it.
void add_pending(rbuf *h, int64_t n)
{
    __atomic_add_fetch(&h->pending, n, __ATOMIC_ACQ_REL);
}

void set_u64(uint64_t *p, uint64_t v)
{
    __atomic_store_n(p, v, __ATOMIC_RELAXED);
}

void free_parts(rbuf *h)
{
    pcond_free(h->space_ev);
    pcond_free(h->data_ev);
    mutex_free(h->mutex);
    os_free(h->data);
    os_free(h);
}

}  // namespace

rbuf *rbuf_init(size_t all_size, size_t block_size)
{
    RB_CHK(all_size>2, NULL);
    if (block_size <= UINT16_MAX)
        RB_CHK(block_size>2 && block_size<=UINT16_MAX, NULL);
    // the 4-byte prefix must be able to hold every length
    RB_CHK(block_size<=UINT32_MAX, NULL);

    uint8_t *data = static_cast<uint8_t *>(os_malloc(all_size));
    if (data == NULL)
        return NULL;
    // Zeroed memory is already an empty ring: both indices, used, pending and the counters start
    // at 0.
    rbuf *h = static_cast<rbuf *>(os_zalloc(sizeof(rbuf)));
    if (h == NULL) {
        os_free(data);
        return NULL;
    }
    h->data = data;
    h->all_size = all_size;
    h->four_byte = block_size > UINT16_MAX;
    h->bs_byte = h->four_byte ? 4 : 2;
    // For all_size 4096 and block_size 100 the slot is 102 bytes, which gives 40 slots and leaves
    // the last 16 bytes unused.
    h->BlockSize = block_size + static_cast<size_t>(h->bs_byte);
    h->MaxQueueSize = all_size / h->BlockSize;
    // With a single slot rbuf_is_full would be true even for an empty ring (0 + 1 >= 1), and
    // rbuf_write_wait could never write.
    if (h->MaxQueueSize < 2) {
        log_err("bsv", "MaxQueueSize=%d <2 error\n", static_cast<int>(h->MaxQueueSize));
        free_parts(h);
        return NULL;
    }
    h->mutex = mutex_malloc();
    h->data_ev = pcond_new();
    h->space_ev = pcond_new();
    if (h->mutex == NULL || h->data_ev == NULL || h->space_ev == NULL) {
        free_parts(h);
        return NULL;
    }
    return h;
}

// Frees the mutex and both events without locking, so no thread may be inside a call on this ring,
// waits included.
int rbuf_exit(rbuf *h)
{
    RB_CHK(h!=NULL, -1);
    free_parts(h);
    return 0;
}

int rbuf_clear(rbuf *h)
{
    RB_CHK(h!=NULL, -1);
    mutex_lock(h->mutex);
    h->used = 0;
    h->read_idx = 0;
    h->write_idx = 0;
    h->write_byte = h->write_count = 0;
    h->read_byte = h->read_count = 0;
    h->drop_byte = 0;
    set_u64(&h->drop_count, 0);
    // Must go to 0 together with the indices: a leftover value would make rbuf_read_imp skip its
    // wait on an empty ring.
    __atomic_store_n(&h->pending, 0, __ATOMIC_RELEASE);
    pcond_reset(h->data_ev);
    pcond_reset(h->space_ev);
    mutex_unlock(h->mutex);
    return 0;
}

// On NULL the size was refused before the mutex was taken, so the caller must not call rbuf_unlock
// then.
void *rbuf_alloc_lock(rbuf *h, size_t size)
{
    RB_CHK(h!=NULL, NULL);
    rbuf *ctx = h;
    RB_CHK(size>0 && size<=ctx->BlockSize-ctx->bs_byte, NULL);
    mutex_lock(h->mutex);
    // In the full case used stays as it is, since one record leaves and one enters. The dropped
    // record's length must be read before the new prefix overwrites it, because in a full ring
    // both indices point to the same slot.
    if (h->used >= h->MaxQueueSize) {
        // the oldest record gives way; the writer never waits
        size_t n = prefix_get(h, slot_of(h, h->read_idx));
        h->read_idx++;
        h->drop_byte += n;
        set_u64(&h->drop_count, h->drop_count + 1);
        add_pending(h, -static_cast<int64_t>(n));
    } else {
        h->used++;
    }
    uint8_t *slot = slot_of(h, h->write_idx);
    h->write_idx++;
    prefix_set(h, slot, size);
    h->write_byte += size;
    h->write_count++;
    // Counted here, not by the caller: a reader that tests pending blocks on
    // the mutex until the record is filled.
    add_pending(h, static_cast<int64_t>(size));
    return slot + h->bs_byte;
}

void rbuf_unlock(rbuf *h)
{
    PL_CHK_ASSERT_V_TAG("bsv", h!=NULL);
    mutex_unlock(h->mutex);
    // Signalled after the unlock, so a woken reader does not run straight into a mutex still held
    // here.
    pcond_signal(h->data_ev);
}

int rbuf_write(rbuf *h, const void *block, size_t size)
{
    RB_CHK(h!=NULL, -1);
    RB_CHK(block!=NULL, -1);
    void *dst = rbuf_alloc_lock(h, size);
    if (dst == NULL)
        return -1;
    memcpy(dst, block, size);
    rbuf_unlock(h);
    return 0;
}

int rbuf_write_wait(rbuf *h, const void *block, size_t size, int ms)
{
    RB_CHK(h!=NULL, -1);
    // Fullness is tested up to three times with a wait of ms after the first two, so the call can
    // last about twice ms.
    for (int i = 0; rbuf_is_full(h); i++) {
        if (i == 2)
            return -1;
        int r = pcond_wait(h->space_ev, ms);
        if (r < 0)
            return r;
    }
    return rbuf_write(h, block, size);
}

int rbuf_is_full(rbuf *h)
{
    RB_CHK(h!=NULL, 0);
    mutex_lock(h->mutex);
    // True one slot early: a ring of 40 slots counts as full at 39 records, although
    // rbuf_alloc_lock fills the 40th before it starts dropping.
    int r = h->used + 1 >= h->MaxQueueSize;
    mutex_unlock(h->mutex);
    return r;
}

int rbuf_is_empty(rbuf *h)
{
    RB_CHK(h!=NULL, 1);
    mutex_lock(h->mutex);
    int r = h->read_idx >= h->write_idx;
    mutex_unlock(h->mutex);
    return r;
}

int64_t rbuf_get_pending(rbuf *h)
{
    RB_CHK(h!=NULL, 0);
    return __atomic_load_n(&h->pending, __ATOMIC_ACQUIRE);
}

int rbuf_has_drops(rbuf *h)
{
    return rbuf_get_drop_count(h) != 0;
}

uint64_t rbuf_get_drop_count(rbuf *h)
{
    RB_CHK(h!=NULL, 0);
    return __atomic_load_n(&h->drop_count, __ATOMIC_RELAXED);
}

int rbuf_get_stat(rbuf *h, rbuf_stat *st)
{
    RB_CHK(h!=NULL, -1);
    RB_CHK(st!=NULL, -1);
    mutex_lock(h->mutex);
    st->write_byte = h->write_byte;
    st->read_byte = h->read_byte;
    st->drop_byte = h->drop_byte;
    st->write_count = h->write_count;
    st->read_count = h->read_count;
    st->drop_count = h->drop_count;
    mutex_unlock(h->mutex);
    return 0;
}

int64_t rbuf_read_imp(rbuf *h, void *buf, rbuf_rec_fn cb, size_t len, int mode, int ms)
{
    RB_CHK(h!=NULL, -1);
    rbuf *ctx = h;
    RB_CHK(mode>=RBUF_READ_RECS && mode<=RBUF_READ_DATA, -1);
    if (mode == RBUF_READ_CB) {
        RB_CHK(cb!=NULL, -1);
    } else {
        RB_CHK(buf!=NULL, -1);
    }
    if (mode == RBUF_READ_RECS)
        RB_CHK(len>=ctx->BlockSize, -1);
    // written as a subtraction: len + bs_byte could wrap
    if (mode == RBUF_READ_ONE || mode == RBUF_READ_DATA)
        PL_CHK_ASSERT_IMP("bsv", len >= ctx->BlockSize - ctx->bs_byte,
                          "len+ctx->bs_byte>=ctx->BlockSize", -1);

    // Waits at most twice, testing pending again after each wake-up. Giving up here returns before
    // read_count grows, so a fruitless wait is not counted as a read operation.
    if (mode != RBUF_READ_CB) {
        for (int i = 0; rbuf_get_pending(h) == 0; i++) {
            if (i == 2 || pcond_wait(h->data_ev, ms) < 0)
                return 0;
        }
    }

    const size_t largest = h->BlockSize - h->bs_byte;
    uint8_t *out = static_cast<uint8_t *>(buf);
    size_t room = len;
    int64_t copied = 0;
    // Another reader may have emptied the ring since the pending test; the loop then does not run
    // and the result is 0.
    mutex_lock(h->mutex);
    h->read_count++;
    while (h->read_idx < h->write_idx) {
        // The test assumes a full slot whatever the next record's size. With 102-byte slots, len
        // 250 and 10-byte records, each copy takes 12 bytes; after 13 of them 94 bytes remain and
        // reading stops at 156.
        if (mode == RBUF_READ_RECS && room < h->BlockSize)
            break;
        if ((mode == RBUF_READ_ONE || mode == RBUF_READ_DATA) && room < largest)
            break;
        const uint8_t *slot = slot_of(h, h->read_idx);
        h->read_idx++;
        size_t n = prefix_get(h, slot);
        h->read_byte += n;
        size_t c = 0;
        switch (mode) {
        case RBUF_READ_RECS:
            c = h->bs_byte + n;
            memcpy(out, slot, c);
            break;
        case RBUF_READ_ONE:
        case RBUF_READ_DATA:
            c = n;
            memcpy(out, slot + h->bs_byte, c);
            break;
        default:
            // c stays 0 in this mode, so the function returns 0 however many records the callback
            // received.
            cb(slot + h->bs_byte, n);
            break;
        }
        h->used--;
        add_pending(h, -static_cast<int64_t>(n));
        out += c;
        room -= c;
        copied += static_cast<int64_t>(c);
        if (mode == RBUF_READ_ONE)
            break;
    }
    mutex_unlock(h->mutex);
    pcond_signal(h->space_ev);
    return copied;
}

int64_t rbuf_read(rbuf *h, void *buf, size_t len)
{
    return rbuf_read_imp(h, buf, NULL, len, RBUF_READ_ONE, 0);
}

int64_t rbuf_read_wait(rbuf *h, void *buf, size_t len, int ms)
{
    return rbuf_read_imp(h, buf, NULL, len, RBUF_READ_ONE, ms);
}

int64_t rbuf_read_cb(rbuf *h, rbuf_rec_fn cb)
{
    return rbuf_read_imp(h, NULL, cb, 0, RBUF_READ_CB, 0);
}

int64_t rbuf_read_recs(rbuf *h, void *buf, size_t len)
{
    return rbuf_read_imp(h, buf, NULL, len, RBUF_READ_RECS, 0);
}

int64_t rbuf_read_data(rbuf *h, void *buf, size_t len)
{
    return rbuf_read_imp(h, buf, NULL, len, RBUF_READ_DATA, 0);
}

int64_t rbuf_read_data_wait(rbuf *h, void *buf, size_t len, int ms)
{
    return rbuf_read_imp(h, buf, NULL, len, RBUF_READ_DATA, ms);
}

const void *rbuf_rec_next(rbuf_walk *w, size_t *len)
{
    PL_CHK_ASSERT_TAG("bsv", w!=NULL, NULL);
    // Lengths are compared by subtraction so that no sum can wrap. A record cut short leaves off
    // unchanged, so further calls keep returning NULL. For 12 bytes holding one 10-byte record,
    // the first call returns buf + 2 and moves off to 12, and the second returns NULL.
    if (w->buf == NULL || w->off >= w->len || w->len - w->off < 2)
        return NULL;
    uint16_t n;
    memcpy(&n, w->buf + w->off, sizeof(n));
    if (w->len - w->off - 2 < n)
        return NULL;
    const uint8_t *rec = w->buf + w->off + 2;
    w->off += 2 + static_cast<size_t>(n);
    if (len != NULL)
        *len = n;
    return rec;
}
