/*
 * Keeps void pointers in two kinds of container, each with an optional mutex that is held for one
 * operation at a time. The vector is a counted array that leaves searching, appending and erasing
 * to the ptr_array functions through a cast. The handle table gives each pointer a slot number
 * that stays valid until the slot is emptied, and fills free slots again. The caller sets the
 * locked field, and flags for a vector, before init, which reads locked but sets neither. Calls
 * that wrap another one leave the locking to it.
 */
#include "libpal/memory/pl_vector.h"

#include <limits.h>
#include <string.h>

#include "libpal/env/os_malloc.h"
#include "libpal/os/os_panic.h"

namespace {

constexpr uint32_t VECTOR_DEFAULT_CAP = 16;
constexpr uint32_t HANDLE_TABLE_CAP = 16;

// Holds the container's mutex for one operation; a null mutex locks nothing.
struct lock_guard {
    os_mutex_t *m;
    explicit lock_guard(os_mutex_t *mx) : m(mx) { mutex_lock(m); }
    ~lock_guard() { mutex_unlock(m); }
    // A copy would unlock the same mutex a second time.
    lock_guard(const lock_guard &) = delete;
    lock_guard &operator=(const lock_guard &) = delete;
};

// the vector's leading fields are a ptr_array
ptr_array *as_array(pl_vector *v)
{
    // The cast holds only while these three fields sit at the same offsets in both structs; a
    // changed layout then fails to compile instead of corrupting the array.
    static_assert(offsetof(pl_vector, items) == offsetof(ptr_array, items));
    static_assert(offsetof(pl_vector, count) == offsetof(ptr_array, count));
    static_assert(offsetof(pl_vector, capacity) == offsetof(ptr_array, capacity));
    return reinterpret_cast<ptr_array *>(v);
}

}  // namespace

// Overwrites items and mutex without releasing them, so a vector in use must go through
// pl_vector_exit first. On failure it is left with no storage and capacity 0.
int pl_vector_init_cap(pl_vector *v, uint32_t capacity)
{
    PL_CHK_ASSERT(v, -1);
    if (capacity == 0)
        capacity = VECTOR_DEFAULT_CAP;
    v->count = 0;
    v->capacity = 0;
    v->mutex = nullptr;
    v->items = static_cast<void **>(os_calloc(capacity, sizeof(void *)));
    if (!v->items)
        return -1;
    v->capacity = capacity;
    if (v->locked) {
        // a vector asked to be shared must not quietly run unlocked
        v->mutex = mutex_malloc();
        if (!v->mutex) {
            os_free(v->items);
            v->items = nullptr;
            v->capacity = 0;
            return -1;
        }
    }
    return 0;
}

int pl_vector_init(pl_vector *v)
{
    return pl_vector_init_cap(v, 0);
}

// Frees the pointer array, not what the pointers refer to. It takes no lock, since the mutex
// itself goes away, so no other thread may still be using the vector. locked and flags survive,
// which lets pl_vector_reset build it anew.
int pl_vector_exit(pl_vector *v)
{
    PL_CHK_ASSERT(v, -1);
    os_free(v->items);
    v->items = nullptr;
    mutex_free(v->mutex);
    v->mutex = nullptr;
    v->count = 0;
    v->capacity = 0;
    return 0;
}

// Ends with the default 16 slots, whatever the capacity was, and with a new mutex if locked is
// set.
int pl_vector_reset(pl_vector *v)
{
    pl_vector_exit(v);
    return pl_vector_init(v);
}

// With the unique flag, a pointer already present gives 0 but leaves *out_idx unwritten, so a
// caller that needs the index must preset it to notice this case.
int pl_vector_push_back_idx(pl_vector *v, void *p, uint32_t *out_idx)
{
    PL_CHK_ASSERT(v, -1);
    lock_guard g(v->mutex);
    // the look-up and the append share one lock hold
    if ((v->flags & PL_VECTOR_F_UNIQUE) && ptr_array_index(as_array(v), p) >= 0)
        return 0;
    if (ptr_array_push(as_array(v), p) < 0)
        return -1;
    // Read while the lock is still held, so another thread's append cannot shift the answer.
    if (out_idx)
        *out_idx = v->count - 1;
    return 0;
}

int pl_vector_push_back(pl_vector *v, void *p)
{
    return pl_vector_push_back_idx(v, p, nullptr);
}

// Index -1 means the last element; other negative values fail. *out is written only on success.
int pl_vector_erase_get(pl_vector *v, ssize_t idx, void **out)
{
    PL_CHK_ASSERT(v, -1);
    lock_guard g(v->mutex);
    if (v->count == 0)
        return -1;
    if (idx == -1)
        idx = (ssize_t)v->count - 1;
    if (idx < 0 || (size_t)idx >= v->count)
        return -1;
    // Saved first, because the erase changes the array.
    void *p = v->items[idx];
    if (ptr_array_erase(as_array(v), idx) < 0)
        return -1;
    if (out)
        *out = p;
    return 0;
}

int pl_vector_erase(pl_vector *v, ssize_t idx)
{
    return pl_vector_erase_get(v, idx, nullptr);
}

ssize_t pl_vector_remove(pl_vector *v, void *p)
{
    PL_CHK_ASSERT(v, -1);
    lock_guard g(v->mutex);
    return ptr_array_remove(as_array(v), p);
}

int pl_vector_erase_front(pl_vector *v, ssize_t n)
{
    PL_CHK_ASSERT(v, -1);
    lock_guard g(v->mutex);
    if (v->count == 0 || n == 0)
        return 0;
    ptr_array_erase_range(as_array(v), 0, n < 0 ? -1 : n);
    return 0;
}

// NULL means out of range or a stored null pointer. Unlike in pl_vector_erase_get, -1 does not
// mean the last element.
void *pl_vector_get(pl_vector *v, ssize_t idx)
{
    PL_CHK_ASSERT(v, nullptr);
    lock_guard g(v->mutex);
    if (idx < 0 || (size_t)idx >= v->count)
        return nullptr;
    return v->items[idx];
}

// Replaces an existing element and cannot append. The unique flag is not consulted, and the old
// pointer is not handed back.
int pl_vector_set(pl_vector *v, ssize_t idx, void *p)
{
    PL_CHK_ASSERT(v, -1);
    lock_guard g(v->mutex);
    if (idx < 0 || (size_t)idx >= v->count)
        return -1;
    v->items[idx] = p;
    return 0;
}

ssize_t pl_vector_find(pl_vector *v, void *p)
{
    PL_CHK_ASSERT(v, -1);
    lock_guard g(v->mutex);
    return ptr_array_index(as_array(v), p);
}

// Returns 0 only when the array has grown; count stays as it was.
int pl_vector_reserve(pl_vector *v, uint32_t n)
{
    PL_CHK_ASSERT(v, -1);
    lock_guard g(v->mutex);
    if (v->capacity >= n)
        return -1;
    void **items = static_cast<void **>(os_realloc(v->items, (size_t)n * sizeof(void *)));
    if (!items)
        return -1;
    // cleared so the slots behind count stay null, as the array expects
    memset(static_cast<void *>(items + v->capacity), 0, (size_t)(n - v->capacity) * sizeof(void *));
    v->items = items;
    v->capacity = n;
    return 0;
}

int pl_vector_clear(pl_vector *v)
{
    PL_CHK_ASSERT(v, -1);
    lock_guard g(v->mutex);
    ptr_array_clear(as_array(v));
    return 0;
}

// ---------------------------------------------------------------------------
// Handle table

int pl_handle_table_init(pl_handle_table *t)
{
    PL_CHK_ASSERT(t, -1);
    // len is one past the highest slot ever filled, not the number of live handles; emptying a
    // slot does not lower it.
    t->len = 0;
    t->capacity = 0;
    t->mutex = nullptr;
    t->slots = static_cast<void **>(os_calloc(HANDLE_TABLE_CAP, sizeof(void *)));
    if (!t->slots)
        return -1;
    t->capacity = HANDLE_TABLE_CAP;
    if (t->locked) {
        // a table asked to be shared must not quietly run unlocked
        t->mutex = mutex_malloc();
        if (!t->mutex) {
            os_free(t->slots);
            t->slots = nullptr;
            t->capacity = 0;
            return -1;
        }
    }
    return 0;
}

int pl_handle_table_exit(pl_handle_table *t)
{
    PL_CHK_ASSERT(t, -1);
    os_free(t->slots);
    t->slots = nullptr;
    mutex_free(t->mutex);
    t->mutex = nullptr;
    t->len = 0;
    t->capacity = 0;
    return 0;
}

// The caller holds the lock and passes a cap of at least the current capacity, or the subtraction
// below would wrap. New slots are cleared because pl_handle_table_add_idx takes NULL as free.
static int ht_grow_to(pl_handle_table *t, uint32_t cap, bool from_add)
{
    size_t bytes = (size_t)cap * sizeof(void *);
    void **slots = static_cast<void **>(from_add ? os_realloc0(t->slots, bytes) : os_realloc(t->slots, bytes));
    if (!slots)
        return -1;
    memset(static_cast<void *>(slots + t->capacity), 0, (size_t)(cap - t->capacity) * sizeof(void *));
    t->slots = slots;
    t->capacity = cap;
    return 0;
}

// Hands out the lowest free slot: with 0, 1 and 2 in use and 1 then erased, the next add returns
// 1. A handle kept after its erase may therefore name a different pointer later.
int pl_handle_table_add_idx(pl_handle_table *t, void *p, int *out_idx)
{
    PL_CHK_ASSERT(t, -1);
    // a null pointer would read as a free slot and be handed out again
    if (!p)
        return -1;
    lock_guard g(t->mutex);
    uint32_t idx = 0;
    while (idx < t->capacity && t->slots[idx])
        idx++;
    if (idx == t->capacity) {
        // handles are ints: never grow past what an index can hold
        if (t->capacity == 0 || t->capacity > (uint32_t)INT_MAX / 2 + 1)
            return -1;
        if (ht_grow_to(t, t->capacity * 2, true) < 0)
            return -1;
    }
    t->slots[idx] = p;
    if (t->len < idx + 1)
        t->len = idx + 1;
    if (out_idx)
        *out_idx = (int)idx;
    return 0;
}

int pl_handle_table_add(pl_handle_table *t, void *p)
{
    return pl_handle_table_add_idx(t, p, nullptr);
}

// Reads and empties the slot under one lock, so two threads cannot both take the same pointer. A
// slot below len that is already empty still gives 0, with *out set to NULL.
int pl_handle_table_take(pl_handle_table *t, int idx, void **out)
{
    PL_CHK_ASSERT(t, -1);
    lock_guard g(t->mutex);
    if (idx < 0 || (uint32_t)idx >= t->len)
        return -1;
    if (out)
        *out = t->slots[idx];
    t->slots[idx] = nullptr;
    return 0;
}

int pl_handle_table_erase(pl_handle_table *t, int idx)
{
    return pl_handle_table_take(t, idx, nullptr);
}

// Empties the first match only; a pointer added twice needs two calls.
int pl_handle_table_remove(pl_handle_table *t, void *p)
{
    PL_CHK_ASSERT(t, -1);
    if (!p)
        return -1;
    lock_guard g(t->mutex);
    for (uint32_t i = 0; i < t->len; i++) {
        if (t->slots[i] == p) {
            t->slots[i] = nullptr;
            return 0;
        }
    }
    return -1;
}

void *pl_handle_table_get(pl_handle_table *t, int idx)
{
    PL_CHK_ASSERT(t, nullptr);
    lock_guard g(t->mutex);
    if (idx < 0 || (uint32_t)idx >= t->len)
        return nullptr;
    return t->slots[idx];
}

// Works on any slot below len, free ones included; storing NULL frees the slot for the next add.
int pl_handle_table_set(pl_handle_table *t, int idx, void *p)
{
    PL_CHK_ASSERT(t, -1);
    lock_guard g(t->mutex);
    if (idx < 0 || (uint32_t)idx >= t->len)
        return -1;
    t->slots[idx] = p;
    return 0;
}

int pl_handle_table_find(pl_handle_table *t, void *p)
{
    PL_CHK_ASSERT(t, -1);
    // NULL would match a free slot.
    if (!p)
        return -1;
    lock_guard g(t->mutex);
    for (uint32_t i = 0; i < t->len; i++)
        if (t->slots[i] == p)
            return (int)i;
    return -1;
}

int pl_handle_table_reserve(pl_handle_table *t, uint32_t n)
{
    PL_CHK_ASSERT(t, -1);
    lock_guard g(t->mutex);
    // At most 2^31 slots, so that the highest index still fits an int.
    if (t->capacity >= n || n > (uint32_t)INT_MAX + 1)
        return -1;
    return ht_grow_to(t, n, false);
}
