// Every item carries a small header with its links and size in the same
// allocation, so the whole set can be walked, checked and released at once.
#include "libpal/memory/lbuf.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>

#include "libpal/env/os_malloc.h"
#include "libpal/env/os_mutex.h"
#include "libpal/os/os_panic.h"

// head and count change under mutex, except in lbuf_clear, which relies on the caller being the
// sole user. The list is circular: head.n closes it, so a walk ends on coming back to &head.n, and
// an empty list has it as its own neighbour.
struct lbuf {
    list_head head;
    char *name;
    void *user_data;
    size_t item_size;
    lbuf_item_fn init_cb;
    lbuf_item_fn free_cb;
    uint64_t count;
    os_mutex_t *mutex;
    // Thread holding the mutex through lbuf_lock, 0 when none: only that
    // thread may skip the mutex in lbuf_free_item.
    std::atomic<pid_t> held;
};

namespace {

// Aligned like malloc's own blocks so items can hold any type.
struct alignas(alignof(std::max_align_t)) item_hdr {
    list_node link;
    // Bytes the caller asked for, header excluded. lbuf_realloc uses it both to decide whether to
    // move the item and as the length to copy.
    size_t size;
};

// Steps back over the header, so item must be exactly the pointer an allocation here returned; an
// address inside the item would yield a bogus header.
item_hdr *hdr_of(const void *item)
{
    return reinterpret_cast<item_hdr *>(const_cast<char *>(static_cast<const char *>(item)) -
                                        sizeof(item_hdr));
}

// The alignment on item_hdr also rounds its size up to a multiple of that alignment, so the bytes
// right after it are aligned too.
void *item_of(item_hdr *h)
{
    return reinterpret_cast<char *>(h) + sizeof(item_hdr);
}

item_hdr *hdr_of_node(list_node *n)
{
    return reinterpret_cast<item_hdr *>(list_node_to_off(n, offsetof(item_hdr, link)));
}

// Shared by the plain, zeroed and slab forms. n may be 0, which gives a header-only item that
// still counts and must still be released.
void *alloc_item(lbuf *B, size_t n, bool zero)
{
    PL_CHK_ASSERT(B != NULL, NULL);
    // Without this the sum below would wrap for a huge n and a tiny block would pass for a large
    // one.
    if (n > SIZE_MAX - sizeof(item_hdr))
        return NULL;
    item_hdr *h = static_cast<item_hdr *>(zero ? os_zalloc(sizeof(item_hdr) + n)
                                               : os_malloc(sizeof(item_hdr) + n));
    if (h == NULL)
        return NULL;
    h->size = n;
    void *item = item_of(h);
    // Runs before linking, so no other thread can reach the item through the list while it is
    // still being set up.
    if (B->init_cb != NULL)
        B->init_cb(item, B->user_data);
    mutex_lock(B->mutex);
    list_add_tail(&B->head, &h->link);
    B->count++;
    mutex_unlock(B->mutex);
    return item;
}

// Adapts lbuf_malloc to the allocator signature os_vasprintf_imp takes; ctx is the list.
void *pool_alloc_cb(void *ctx, size_t size)
{
    return lbuf_malloc(static_cast<lbuf *>(ctx), size);
}

} // namespace

// A NULL param gives a nameless list without callbacks or item size, on which the slab forms
// return NULL. Each failure path releases what was acquired so far, so the caller gets a complete
// list or NULL.
lbuf *lbuf_new(const lbuf_param *param)
{
    lbuf *B = static_cast<lbuf *>(os_zalloc(sizeof(lbuf)));
    if (B == NULL)
        return NULL;
    // The record comes from raw zeroed memory, so the atomic has to be constructed in place before
    // its first use.
    new (&B->held) std::atomic<pid_t>(0);
    list_head_init(&B->head);
    if (param != NULL) {
        if (param->name != NULL) {
            B->name = os_strdup(param->name);
            if (B->name == NULL) {
                os_free(B);
                return NULL;
            }
        }
        B->init_cb = param->init_cb;
        B->free_cb = param->free_cb;
        B->user_data = param->user_data;
        B->item_size = param->item_size;
    }
    B->mutex = mutex_malloc();
    if (B->mutex == NULL) {
        os_free(B->name);
        os_free(B);
        return NULL;
    }
    return B;
}

void *lbuf_malloc(lbuf *B, size_t size)
{
    return alloc_item(B, size, false);
}

void *lbuf_malloc0(lbuf *B, size_t size)
{
    return alloc_item(B, size, true);
}

void *lbuf_slab_malloc(lbuf *B)
{
    PL_CHK_ASSERT(B != NULL, NULL);
    PL_CHK_ASSERT(B->item_size != 0, NULL);
    return alloc_item(B, B->item_size, false);
}

void *lbuf_slab_malloc0(lbuf *B)
{
    PL_CHK_ASSERT(B != NULL, NULL);
    PL_CHK_ASSERT(B->item_size != 0, NULL);
    return alloc_item(B, B->item_size, true);
}

char *lbuf_strdup(lbuf *B, const char *s)
{
    PL_CHK_ASSERT(s != NULL, NULL);
    size_t n = strlen(s) + 1;
    char *p = static_cast<char *>(lbuf_malloc(B, n));
    if (p != NULL)
        memcpy(p, s, n);
    return p;
}

// Copies at most n characters and always terminates: "hello" with n 3 allocates 4 bytes and holds
// "hel". s needs no terminator within its first n bytes.
char *lbuf_strndup(lbuf *B, const char *s, size_t n)
{
    PL_CHK_ASSERT(s != NULL, NULL);
    size_t len = os_strnlen(s, n);
    char *p = static_cast<char *>(lbuf_malloc(B, len + 1));
    if (p != NULL) {
        memcpy(p, s, len);
        p[len] = '\0';
    }
    return p;
}

// The text is allocated through lbuf_malloc, which makes it an ordinary item of B: release it with
// lbuf_free_item or with the whole list, not with os_free.
int lbuf_vasprintf(lbuf *B, char **strp, const char *fmt, va_list ap)
{
    PL_CHK_ASSERT(B != NULL && strp != NULL, -1);
    return os_vasprintf_imp(strp, fmt, ap, pool_alloc_cb, B);
}

char *lbuf_asprintf(lbuf *B, const char *fmt, ...)
{
    char *s = NULL;
    va_list ap;
    va_start(ap, fmt);
    int rc = lbuf_vasprintf(B, &s, fmt, ap);
    va_end(ap);
    return rc < 0 ? NULL : s;
}

// An item of 16 bytes asked for 10 comes back as it is and its recorded size stays 16, so a later
// request for 12 also fits in place. Asked for 40, it moves: 16 bytes are copied and the other 24
// are not set here. A move runs init_cb on the new item before the copy and free_cb on the old one
// after it.
void *lbuf_realloc(lbuf *B, void *item, size_t size)
{
    if (item == NULL)
        return lbuf_malloc(B, size);
    if (size == 0) {
        lbuf_free_item(B, item);
        return NULL;
    }
    size_t old = hdr_of(item)->size;
    if (size <= old)
        return item;
    void *n = lbuf_malloc(B, size);
    if (n == NULL)
        return NULL;
    memcpy(n, item, old);
    lbuf_free_item(B, item);
    return n;
}

// free_cb sees the item still linked and intact. The item must belong to B, since its links are
// cut under B's mutex and B's count drops.
void lbuf_free_item(lbuf *B, void *item)
{
    if (item == NULL)
        return;
    PL_CHK_ASSERT_V(B != NULL);
    if (B->free_cb != NULL)
        B->free_cb(item, B->user_data);
    // Reading held without the mutex is enough: it can equal this thread's id only if this thread
    // stored it in lbuf_lock, and other threads can only put other values there.
    bool holder = B->held.load() == os_gettid();
    if (!holder)
        mutex_lock(B->mutex);
    item_hdr *h = hdr_of(item);
    list_del(&h->link);
    B->count--;
    if (!holder)
        mutex_unlock(B->mutex);
    os_free(h);
}

void lbuf_clear(lbuf *B)
{
    PL_CHK_ASSERT_V(B != NULL);
    list_node *n = B->head.n.next;
    while (n != &B->head.n) {
        // Taken before the release, because the node lies inside the block about to be freed.
        list_node *next = n->next;
        item_hdr *h = hdr_of_node(n);
        if (B->free_cb != NULL)
            B->free_cb(item_of(h), B->user_data);
        os_free(h);
        n = next;
    }
    list_head_init(&B->head);
    B->count = 0;
}

// Clearing comes first, since it walks the items and hands user_data to free_cb while the record
// is still whole.
void lbuf_free(lbuf *B)
{
    if (B == NULL)
        return;
    lbuf_clear(B);
    mutex_free(B->mutex);
    os_free(B->name);
    os_free(B);
}

uint64_t lbuf_get_count(const lbuf *B)
{
    PL_CHK_ASSERT(B != NULL, 0);
    return B->count;
}

// Matches only the start address of an item, by a linear walk; a pointer into the middle of one
// gives 0. addr is compared, not dereferenced, so it may point anywhere.
int lbuf_contains(lbuf *B, const void *addr)
{
    PL_CHK_ASSERT(B != NULL, 0);
    int found = 0;
    mutex_lock(B->mutex);
    for (list_node *n = B->head.n.next; n != &B->head.n; n = n->next) {
        if (item_of(hdr_of_node(n)) == addr) {
            found = 1;
            break;
        }
    }
    mutex_unlock(B->mutex);
    return found;
}

int lbuf_lock(lbuf *B)
{
    PL_CHK_ASSERT(B != NULL, 0);
    mutex_lock(B->mutex);
    B->held.store(os_gettid());
    return 1;
}

void lbuf_unlock(lbuf *B)
{
    PL_CHK_ASSERT_V(B != NULL);
    // Cleared while the mutex is still held. Done after the unlock, it could wipe the id the next
    // holder has just stored.
    B->held.store(0);
    mutex_unlock(B->mutex);
}

void lbuf_iter_init(lbuf *B, lbuf_iter *iter)
{
    PL_ASSERT(iter != NULL);
    PL_ASSERT(B != NULL);
    iter->list = B;
    iter->next = B->head.n.next;
}

// The record already points at the following item when this returns, so that one must stay linked
// until the next call, while the returned one may go.
void *lbuf_iter_next(lbuf_iter *iter)
{
    PL_ASSERT(iter != NULL);
    if (iter->next == &iter->list->head.n)
        return NULL;
    list_node *n = iter->next;
    iter->next = n->next;
    return item_of(hdr_of_node(n));
}

// Allocator managers.

namespace {

void check_kind(int kind)
{
    if (kind != 0)
        PL_ASSERT(0);
}

// The parts common to both managers; the init functions then set just one of alloc_item and
// alloc_size. The list gets no callbacks.
mem_alloc_mgr *mgr_new(size_t item_size)
{
    mem_alloc_mgr *m = static_cast<mem_alloc_mgr *>(os_zalloc(sizeof(mem_alloc_mgr)));
    if (m == NULL)
        return NULL;
    lbuf_param p{};
    p.item_size = item_size;
    m->list = lbuf_new(&p);
    if (m->list == NULL) {
        os_free(m);
        return NULL;
    }
    m->kind = 0;
    m->item_size = item_size;
    m->free_item = lbuf_free_item;
    m->clear = lbuf_clear;
    m->destroy = lbuf_free;
    return m;
}

void mgr_exit(mem_alloc_mgr *m)
{
    if (m == NULL)
        return;
    if (m->destroy != NULL)
        m->destroy(m->list);
    os_free(m);
}

} // namespace

mem_alloc_mgr *mem_slab_mgr_init(int kind, void *arg, size_t item_size)
{
    (void)arg;
    check_kind(kind);
    PL_CHK_ASSERT(item_size != 0, NULL);
    mem_alloc_mgr *m = mgr_new(item_size);
    if (m != NULL)
        m->alloc_item = lbuf_slab_malloc;
    return m;
}

void *mem_slab_mgr_alloc(mem_alloc_mgr *m)
{
    PL_CHK_ASSERT(m != NULL && m->alloc_item != NULL, NULL);
    return m->alloc_item(m->list);
}

void *mem_slab_mgr_calloc(mem_alloc_mgr *m)
{
    // The manager's allocator is the non-zeroing slab form, so the item is cleared here over the
    // same item_size the list uses.
    void *p = mem_slab_mgr_alloc(m);
    if (p != NULL)
        memset(p, 0, m->item_size);
    return p;
}

void mem_slab_mgr_free(mem_alloc_mgr *m, void *item)
{
    if (m != NULL && m->free_item != NULL)
        m->free_item(m->list, item);
}

void mem_slab_mgr_clear(mem_alloc_mgr *m)
{
    if (m != NULL && m->clear != NULL)
        m->clear(m->list);
}

void mem_slab_mgr_exit(mem_alloc_mgr *m)
{
    mgr_exit(m);
}

mem_alloc_mgr *mem_pool_mgr_init(int kind, void *arg)
{
    (void)arg;
    check_kind(kind);
    mem_alloc_mgr *m = mgr_new(0);
    if (m != NULL)
        m->alloc_size = lbuf_malloc;
    return m;
}

void *mem_pool_mgr_alloc(mem_alloc_mgr *m, size_t size)
{
    PL_CHK_ASSERT(m != NULL && m->alloc_size != NULL, NULL);
    return m->alloc_size(m->list, size);
}

char *mem_pool_mgr_strdup(mem_alloc_mgr *m, const char *s)
{
    PL_CHK_ASSERT(s != NULL, NULL);
    size_t n = strlen(s) + 1;
    char *p = static_cast<char *>(mem_pool_mgr_alloc(m, n));
    if (p != NULL)
        memcpy(p, s, n);
    return p;
}

void mem_pool_mgr_free(mem_alloc_mgr *m, void *block)
{
    if (m != NULL && m->free_item != NULL)
        m->free_item(m->list, block);
}

void mem_pool_mgr_clear(mem_alloc_mgr *m)
{
    if (m != NULL && m->clear != NULL)
        m->clear(m->list);
}

void mem_pool_mgr_exit(mem_alloc_mgr *m)
{
    mgr_exit(m);
}
