// Chained I/O: the requesting side and the serving side of the format.
#include "libpal/tframe/file_chain.h"

#include <limits.h>
#include <string.h>

#include <initializer_list>

#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/memory/mem_diff.h"
#include "libpal/memory/mem_field.h"
#include "libpal/os/os_panic.h"

#define FC_TAG "pal"

namespace {

file_chain_item *item_at(const file_chain_state *st, uint32_t i)
{
    return static_cast<file_chain_item *>(st->items->items[i]);
}

// ---- states and items ----

file_chain_state *state_new(uint32_t max_req)
{
    auto *st = static_cast<file_chain_state *>(os_zalloc(sizeof(file_chain_state)));
    if (st == nullptr)
        return nullptr;
    st->req = static_cast<uint8_t *>(os_malloc(max_req));
    st->reply = static_cast<uint8_t *>(os_malloc(max_req));
    if (st->req == nullptr || st->reply == nullptr) {
        os_free(st->req);
        os_free(st->reply);
        os_free(st);
        return nullptr;
    }
    return st;
}

void state_free(file_chain_state *st)
{
    if (st == nullptr)
        return;
    os_free(st->req);
    os_free(st->reply);
    os_free(st);
}

void items_free(file_chain_state *st)
{
    if (st == nullptr || st->items == nullptr)
        return;
    for (uint32_t i = 0; i < st->items->count; i++) {
        file_chain_item *it = item_at(st, i);
        os_free(it->data);
        os_free(it);
    }
    ptr_array_free(st->items);
    st->items = nullptr;
}

void batch_clear(file_chain_state *st)
{
    st->reply_need = 0;
    st->req_len = 0;
    st->first = 0;
    st->count = 0;
}

int item_add(file_chain_state *st, int32_t off, uint32_t len)
{
    if (st == nullptr)
        return 0;
    auto *it = static_cast<file_chain_item *>(os_zalloc(sizeof(file_chain_item)));
    if (it == nullptr)
        return -1;
    it->off = off;
    it->len = len;
    it->data = static_cast<uint8_t *>(os_zalloc(len ? len : 1));
    if (it->data == nullptr || ptr_array_push(st->items, it) != 0) {
        os_free(it->data);
        os_free(it);
        return -1;
    }
    return 0;
}

int pending_to_items(file_chain_ctx *c)
{
    if (c->pend_len == 0)
        return 0;
    int r = item_add(c->st1, c->pend_off, c->pend_len);
    if (r == 0 && c->two_dev)
        r = item_add(c->st2, c->pend_off, c->pend_len);
    c->pend_len = 0;
    return r;
}

int cmp_len(const void *a, const void *b)
{
    auto *x = *static_cast<file_chain_item *const *>(a);
    auto *y = *static_cast<file_chain_item *const *>(b);
    if (x->len != y->len)
        return x->len < y->len ? -1 : 1;
    return x->off < y->off ? -1 : x->off > y->off;
}

int cmp_off(const void *a, const void *b)
{
    auto *x = *static_cast<file_chain_item *const *>(a);
    auto *y = *static_cast<file_chain_item *const *>(b);
    return x->off < y->off ? -1 : x->off > y->off;
}

int64_t abs_off(const file_chain_state *st, const file_chain_item *it, uint32_t pos)
{
    return st->base + it->off + (int64_t)pos;
}

// ---- results and callbacks ----

int progress(file_chain_ctx *c, file_chain_state *st)
{
    if (c->progress == nullptr)
        return 0;
    int r = c->progress(c, st);
    if (r != 0)
        st->prog_result = r;
    return r;
}

int fail(file_chain_ctx *c, file_chain_state *st, const char *op, int read, int64_t off, int code)
{
    st->fail_op = op;
    st->fail_read = (uint8_t)read;
    st->fail_off = off;
    st->fail_code = code;
    if (c->on_error != nullptr)
        c->on_error(c, st);
    return -1;
}

int result(const file_chain_state *st) { return st->err_code ? st->err_code : -1; }

// Puts item i's head (offset, len) into the batch, which it opens at the
// base when empty.
void batch_put_head(file_chain_state *st, uint32_t i, int64_t base, const file_chain_item *it, uint32_t len)
{
    if (st->count == 0) {
        st->first = i;
        mem_set_u64(MEM_LE, st->req, 0, (uint64_t)base);
        st->req_len = FILE_CHAIN_READ_HEAD;
    }
    mem_set_u32(MEM_LE, st->req, (int32_t)st->req_len, (uint32_t)it->off);
    mem_set_u32(MEM_LE, st->req, (int32_t)st->req_len + 4, len);
}

// After an item: false when the progress hook stops the side (a stop it
// asks for now drops the batch).
bool item_done(file_chain_ctx *c, file_chain_state *st, int r)
{
    if (r == 0 && st->prog_result == 0 && progress(c, st) != 0) {
        batch_clear(st);
        return false;
    }
    return st->prog_result == 0;
}

// Sends what is left of the batch; the side's result.
int side_end(file_chain_ctx *c, file_chain_state *st, int r, int (*send)(file_chain_ctx *, file_chain_state *))
{
    if (r == 0 && st->prog_result == 0) {
        r = send(c, st);
        if (r == 0)
            progress(c, st);
    }
    if (r != 0)
        return result(st);
    return st->prog_result != 0 ? st->err_code : 0;
}

// ---- reading ----

int read_item(file_chain_ctx *c, file_chain_state *st, file_chain_item *it)
{
    for (uint32_t pos = 0; pos < it->len;) {
        uint32_t piece = it->len - pos < c->max_req ? it->len - pos : c->max_req;
        st->st_rmax += c->max_req;
        st->st_rsent += piece;
        int64_t at = abs_off(st, it, pos);
        int n = c->simulate ? (int)piece : c->pread(st->dev, it->data + pos, piece, at);
        if (n < 0)
            return fail(c, st, "pread", 1, at, n);
        it->rlen += (uint32_t)n;
        st->rbytes += (uint32_t)n;
        st->call_rbytes += (uint32_t)n;
        // What is not there cannot be compared or copied: an error of this
        // piece, not the quiet end of the item.
        if ((uint32_t)n < piece)
            return fail(c, st, "pread", 1, at, VERR_EOF);
        pos += (uint32_t)n;
        if (pos < it->len && progress(c, st) != 0)
            return 0;
    }
    return 0;
}

int send_read_batch(file_chain_ctx *c, file_chain_state *st)
{
    if (st->count == 0)
        return 0;
    st->st_rmax += c->max_req;
    st->st_rsent += st->reply_need;
    const int64_t first_off = abs_off(st, item_at(st, st->first), 0);
    errp_rec local = {};
    int r = c->simulate ? file_chain_cpread_buf(nullptr, nullptr, st->req, st->req_len, st->reply, c->max_req, &local)
                        : c->cpread(st->dev, st->req, st->req_len, st->reply, c->max_req);
    if (r < 0) {
        batch_clear(st);
        return fail(c, st, "cpread", 1, first_off, r);
    }
    if ((uint32_t)r > c->max_req) {
        log_err(FC_TAG, "len=%d error: Data may be incorrect or incomplete\n", r);
        batch_clear(st);
        return -1;
    }
    uint32_t pos = 0, i = 0;
    const uint32_t count = st->count, first = st->first;
    file_chain_item *short_item = nullptr;
    batch_clear(st);
    while (pos < (uint32_t)r) {
        uint32_t left = (uint32_t)r - pos;
        if (left < 4) {
            log_err(FC_TAG, "blen=%d error: Not Enough Data\n", (int)left);
            return -1;
        }
        if (i >= count || short_item != nullptr) {  // nothing follows a short item
            log_err(FC_TAG, "idx=%d error: Too much Data\n", (int)i);
            return -1;
        }
        uint32_t len = mem_get_u32(MEM_LE, st->reply, (int32_t)pos);
        file_chain_item *it = item_at(st, first + i);
        if (len > it->len || len > left - 4) {
            log_err(FC_TAG, "len=%d error: Data may be incorrect or incomplete\n", (int)len);
            return -1;
        }
        memcpy(it->data, st->reply + pos + 4, len);
        it->rlen = len;
        st->rbytes += len;
        st->call_rbytes += len;
        pos += 4 + len;
        i++;
        if (len < it->len)
            short_item = it;
    }
    // A short item, or items the reply did not reach: an error of the first
    // range not read whole, at its own offset.
    if (short_item != nullptr)
        return fail(c, st, "cpread", 1, abs_off(st, short_item, short_item->rlen), VERR_EOF);
    if (i < count)
        return fail(c, st, "cpread", 1, abs_off(st, item_at(st, first + i), 0), VERR_EOF);
    return 0;
}

int read_side(void *dev, file_chain_ctx *c, file_chain_state *st, int64_t base, uint64_t *nread)
{
    st->dev = dev;
    st->base = base;
    st->call_rbytes = 0;
    st->rbytes = 0;
    st->err_code = 0;
    st->prog_result = 0;
    batch_clear(st);
    int r = 0;
    uint32_t n = st->items ? st->items->count : 0;
    for (uint32_t i = 0; i < n; i++)
        item_at(st, i)->rlen = 0;
    for (uint32_t i = 0; i < n && r == 0; i++) {
        file_chain_item *it = item_at(st, i);
        if (!c->chain_read || it->len + 4 >= c->max_req) {
            r = send_read_batch(c, st);
            if (r == 0)
                r = read_item(c, st, it);
        } else {
            uint32_t head = st->count == 0 ? FILE_CHAIN_READ_HEAD + FILE_CHAIN_ITEM_HEAD : FILE_CHAIN_ITEM_HEAD;
            if (st->req_len + head > c->max_req || st->reply_need + it->len + 4 > c->max_req)
                r = send_read_batch(c, st);
            if (r != 0)
                break;
            batch_put_head(st, i, base, it, it->len);
            st->req_len += FILE_CHAIN_ITEM_HEAD;
            st->reply_need += it->len + 4;
            st->count++;
        }
        if (!item_done(c, st, r))
            break;
    }
    r = side_end(c, st, r, send_read_batch);
    if (nread)
        *nread = st->call_rbytes;
    return r;
}

// ---- writing ----

int write_item(file_chain_ctx *c, file_chain_state *st, file_chain_item *it)
{
    // Only what was read: the rest of the item holds nothing of the source.
    const uint32_t len = it->rlen;
    for (uint32_t pos = 0; pos < len;) {
        uint32_t piece = len - pos < c->max_req ? len - pos : c->max_req;
        st->st_wmax += c->max_req;
        st->st_wsent += piece;
        int64_t at = abs_off(st, it, pos);
        int n = c->simulate ? (int)piece : c->pwrite(st->dev, it->data + pos, piece, at);
        if (n < 0)
            return fail(c, st, "pwrite", 0, at, n);
        it->wlen += (uint32_t)n;
        st->wbytes += (uint32_t)n;
        st->call_wbytes += (uint32_t)n;
        if ((uint32_t)n < piece)
            return fail(c, st, "pwrite", 0, at, VERR_WRITE_ERROR);
        pos += (uint32_t)n;
        if (pos < len && progress(c, st) != 0)
            return 0;
    }
    return 0;
}

int send_write_batch(file_chain_ctx *c, file_chain_state *st)
{
    if (st->count == 0)
        return 0;
    st->st_wmax += c->max_req;
    st->st_wsent += st->req_len;
    const uint32_t count = st->count, first = st->first;
    const int64_t first_off = abs_off(st, item_at(st, first), 0);
    errp_rec local = {};
    int r = c->simulate ? file_chain_cpwrite_buf(nullptr, nullptr, st->req, st->req_len, st->reply, c->max_req, &local)
                        : c->cpwrite(st->dev, st->req, st->req_len, st->reply, c->max_req);
    batch_clear(st);
    if (r < 0)
        return fail(c, st, "cpwrite", 0, first_off, r);
    if ((uint32_t)r > c->max_req) {
        log_err(FC_TAG, "len=%d error: Data may be incorrect or incomplete\n", r);
        return -1;
    }
    uint32_t pos = 0, i = 0;
    while ((uint32_t)r - pos >= 4) {
        if (i >= count) {
            log_err(FC_TAG, "idx=%d error: Too much Data\n", (int)i);
            return -1;
        }
        uint32_t w = mem_get_u32(MEM_LE, st->reply, (int32_t)pos);
        file_chain_item *it = item_at(st, first + i);
        if (w > it->rlen) {
            log_err(FC_TAG, "len=%d error: Data may be incorrect or incomplete\n", (int)w);
            return -1;
        }
        it->wlen = w;
        st->wbytes += w;
        st->call_wbytes += w;
        pos += 4;
        i++;
        if (w < it->rlen)
            return fail(c, st, "cpwrite", 0, abs_off(st, it, w), VERR_WRITE_ERROR);
    }
    if ((uint32_t)r != pos) {
        log_err(FC_TAG, "blen=%d error: Not Enough Data\n", (int)((uint32_t)r - pos));
        return -1;
    }
    if (i < count)  // the reply stopped before these items
        return fail(c, st, "cpwrite", 0, abs_off(st, item_at(st, first + i), 0), VERR_WRITE_ERROR);
    return 0;
}

}  // namespace

// ---- requesting side ----

int file_chain_init(file_chain_ctx *chain)
{
    if (chain == nullptr || chain->max_req < FILE_CHAIN_READ_HEAD + FILE_CHAIN_ITEM_HEAD + 4 ||
        chain->max_req > (uint32_t)INT_MAX)
        return -1;
    chain->st1 = state_new(chain->max_req);
    chain->st2 = chain->two_dev ? state_new(chain->max_req) : nullptr;
    if (chain->st1 == nullptr || (chain->two_dev && chain->st2 == nullptr)) {
        file_chain_exit(chain);
        return -1;
    }
    return 0;
}

int file_chain_exit(file_chain_ctx *chain)
{
    if (chain == nullptr)
        return 0;
    file_chain_list_free(chain);
    state_free(chain->st1);
    state_free(chain->st2);
    chain->st1 = chain->st2 = nullptr;
    return 0;
}

int file_chain_list_init(file_chain_ctx *chain)
{
    if (chain == nullptr || chain->st1 == nullptr)
        return -1;
    file_chain_list_free(chain);
    chain->pend_len = 0;
    chain->pend_off = 0;
    for (file_chain_state *st : {chain->st1, chain->st2}) {
        if (st == nullptr)
            continue;
        st->err_code = 0;
        st->prog_result = 0;
        batch_clear(st);
        st->items = ptr_array_new(8);
        if (st->items == nullptr)
            return -1;
    }
    return 0;
}

int file_chain_list_free(file_chain_ctx *chain)
{
    if (chain == nullptr)
        return 0;
    items_free(chain->st1);
    items_free(chain->st2);
    return 0;
}

int file_chain_add(file_chain_ctx *chain, int32_t off, uint32_t len)
{
    if (chain == nullptr || chain->st1 == nullptr || chain->st1->items == nullptr)
        return -1;
    if (len > 0) {
        if (chain->pend_len > 0 && (int64_t)off == (int64_t)chain->pend_off + chain->pend_len &&
            chain->pend_len <= UINT32_MAX - len) {
            chain->pend_len += len;
            return 0;
        }
        if (pending_to_items(chain) != 0)
            return -1;
        chain->pend_off = off;
        chain->pend_len = len;
        return 0;
    }
    if (pending_to_items(chain) != 0)
        return -1;
    ptr_array_sort_by(chain->st1->items, cmp_len);
    if (chain->st2 != nullptr)
        ptr_array_sort_by(chain->st2->items, cmp_len);
    return 0;
}

int file_chain_pread(void *dev, file_chain_ctx *chain, int64_t base, uint64_t *nread)
{
    if (chain == nullptr || chain->st1 == nullptr)
        return -1;
    return read_side(dev, chain, chain->st1, base, nread);
}

int file_chain_pread2(void *dev, file_chain_ctx *chain, int64_t base, uint64_t *nread)
{
    PL_ASSERT_IMP(FC_TAG, chain != nullptr && chain->st2 != nullptr, "fctx!=NULL");
    return read_side(dev, chain, chain->st2, base, nread);
}

int file_chain_pwrite(void *dev, file_chain_ctx *chain, int64_t base, uint64_t *nwritten)
{
    if (chain == nullptr || chain->st1 == nullptr)
        return -1;
    file_chain_ctx *c = chain;
    file_chain_state *st = chain->st1;
    st->dev = dev;
    st->base = base;
    st->call_wbytes = 0;
    st->wbytes = 0;
    batch_clear(st);
    int r = 0;
    uint32_t n = st->items ? st->items->count : 0;
    for (uint32_t i = 0; i < n; i++)
        item_at(st, i)->wlen = 0;
    for (uint32_t i = 0; i < n && r == 0; i++) {
        file_chain_item *it = item_at(st, i);
        const uint32_t len = it->rlen;
        if (c->chain_write && (uint64_t)FILE_CHAIN_READ_HEAD + FILE_CHAIN_ITEM_HEAD + len <= c->max_req) {
            if ((uint64_t)st->req_len + FILE_CHAIN_ITEM_HEAD + len > c->max_req)
                r = send_write_batch(c, st);
            if (r != 0)
                break;
            batch_put_head(st, i, base, it, len);
            memcpy(st->req + st->req_len + FILE_CHAIN_ITEM_HEAD, it->data, len);
            st->req_len += FILE_CHAIN_ITEM_HEAD + len;
            st->count++;
        } else {
            r = send_write_batch(c, st);
            if (r == 0)
                r = write_item(c, st, it);
        }
        if (!item_done(c, st, r))
            break;
    }
    r = side_end(c, st, r, send_write_batch);
    if (nwritten)
        *nwritten = st->call_wbytes;
    return r;
}

int file_chain_diff(file_chain_ctx *chain, mem_diff *md)
{
    if (chain == nullptr || chain->st1 == nullptr || chain->st2 == nullptr || md == nullptr)
        return -1;
    file_chain_state *a = chain->st1, *b = chain->st2;
    if (a->items == nullptr || b->items == nullptr)
        return -1;
    ptr_array_sort_by(a->items, cmp_off);
    ptr_array_sort_by(b->items, cmp_off);
    uint32_t n = a->items->count < b->items->count ? a->items->count : b->items->count;
    for (uint32_t i = 0; i < n; i++) {
        file_chain_item *x = item_at(a, i), *y = item_at(b, i);
        mem_diff_add_buf(md, (uint64_t)abs_off(a, x, 0), x->data, x->rlen, y->data, y->rlen);
    }
    return 0;
}

int file_chain_buf_dump(file_chain_ctx *chain, int side)
{
    if (chain == nullptr)
        return -1;
    file_chain_state *st = side == 1 ? chain->st2 : chain->st1;
    if (st == nullptr || st->items == nullptr)
        return -1;
    log_dbg(FC_TAG, "[%d]===========================\n", side);
    for (uint32_t i = 0; i < st->items->count; i++) {
        file_chain_item *it = item_at(st, i);
        log_dbg(FC_TAG, "off=%d len=%d rlen=%d wlen=%d\n", it->off, (int)it->len, (int)it->rlen, (int)it->wlen);
    }
    log_dbg(FC_TAG, "===========================\n");
    return 0;
}

// ---- serving side ----

namespace {

int bad_head(errp_rec *errp, uint32_t n)
{
    log_err(FC_TAG, "lbs=%d <8\n", (int)n);
    if (errp)
        ERRP_SET(errp, VERR_GENERAL_FAILURE, "invalid param lbs=%d <8", (int)n);
    return -1;
}

int bad_data(errp_rec *errp, const char *what, int64_t n)
{
    log_err(FC_TAG, "%s=%lld error: Data may be incorrect\n", what, (long long)n);
    if (errp)
        ERRP_SET(errp, VERR_GENERAL_FAILURE, "Data may be incorrect");
    return -1;
}

// base + off as a device offset, when it is one (no overflow, not negative,
// and the range's end fits too).
bool item_offset(int64_t base, int32_t off, uint32_t len, int64_t *at)
{
    if (base < 0 || (off < 0 && base < -(int64_t)off) || (off > 0 && base > INT64_MAX - off))
        return false;
    int64_t a = base + off;
    if (a > INT64_MAX - (int64_t)len)
        return false;
    *at = a;
    return true;
}

// One walk over a request: checking it (run false) or serving it.
int serve(void *handle, const file_chain_ops *ops, const uint8_t *req, uint32_t req_len, uint8_t *reply,
          uint32_t reply_size, errp_rec *errp, bool write, bool run)
{
    if (req_len < FILE_CHAIN_READ_HEAD)
        return bad_head(errp, req_len);
    const int64_t base = (int64_t)mem_get_u64(MEM_LE, req, 0);
    uint32_t pos = FILE_CHAIN_READ_HEAD, out = 0;
    while (pos < req_len) {
        uint32_t left = req_len - pos;
        if (left < FILE_CHAIN_ITEM_HEAD)
            return bad_head(errp, left);
        int32_t off = (int32_t)mem_get_u32(MEM_LE, req, (int32_t)pos);
        uint32_t len = mem_get_u32(MEM_LE, req, (int32_t)pos + 4);
        pos += FILE_CHAIN_ITEM_HEAD;
        int64_t at = 0;
        if (write) {
            if (reply_size - out < 4)
                return bad_data(errp, "olen", out);
            if (len > req_len - pos || len > (uint32_t)INT_MAX || !item_offset(base, off, len, &at))
                return bad_data(errp, "len", len);
        } else if (reply_size - out < 4 || len > reply_size - out - 4 || len > (uint32_t)INT_MAX ||
                   !item_offset(base, off, len, &at)) {
            return bad_data(errp, "len", len);
        }
        uint32_t done = len;
        if (run && ops != nullptr) {
            int n = write ? ops->pwrite(handle, req + pos, len, at) : ops->pread(handle, reply + out + 4, len, at);
            if (n < 0) {
                if (ops->vperror != nullptr && errp != nullptr)
                    ops->vperror(handle, errp);
                return -1;
            }
            done = (uint32_t)n < len ? (uint32_t)n : len;
        }
        if (run)
            mem_set_u32(MEM_LE, reply, (int32_t)out, done);
        out += 4 + (write ? 0 : done);
        if (write)
            pos += len;
        if (done < len)
            return (int)out;
    }
    return (int)out;
}

}  // namespace

int file_chain_cpread_buf(void *handle, const file_chain_ops *ops, const void *req, uint32_t req_len, void *reply,
                          uint32_t reply_size, errp_rec *errp)
{
    if (req == nullptr || reply == nullptr || reply_size > (uint32_t)INT_MAX)
        return bad_head(errp, req ? req_len : 0);
    auto *q = static_cast<const uint8_t *>(req);
    auto *p = static_cast<uint8_t *>(reply);
    if (serve(handle, ops, q, req_len, p, reply_size, errp, false, false) < 0)
        return -1;
    return serve(handle, ops, q, req_len, p, reply_size, errp, false, true);
}

int file_chain_cpwrite_buf(void *handle, const file_chain_ops *ops, const void *req, uint32_t req_len, void *reply,
                           uint32_t reply_size, errp_rec *errp)
{
    if (req == nullptr || reply == nullptr || reply_size > (uint32_t)INT_MAX)
        return bad_head(errp, req ? req_len : 0);
    auto *q = static_cast<const uint8_t *>(req);
    auto *p = static_cast<uint8_t *>(reply);
    // Nothing is written from a request that is wrong anywhere.
    if (serve(handle, ops, q, req_len, p, reply_size, errp, true, false) < 0)
        return -1;
    return serve(handle, ops, q, req_len, p, reply_size, errp, true, true);
}
