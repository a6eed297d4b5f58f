/*
 * Growable arrays for six element types, written once as templates and exported as plain functions
 * through a macro. The fam traits supply what differs: element and argument types, equality, the
 * type code that selects comparison procedures and the key form for binary search. Pushing and
 * inserting go through arr_grow, which may move the storage, so pointers into items do not outlive
 * them. Operations that shorten an array zero the slots they vacate. Binary search expects
 * elements already in order, which arr_sort provides for types that have a comparison procedure.
 */
#include "libpal/basic/pl_array.h"

#include <stdint.h>
#include <string.h>

#include "libpal/env/os_malloc.h"
#include "libpal/os/os_panic.h"
#include "libpal/value/value2.h"

namespace {

constexpr uint32_t ARRAY_DEFAULT_CAP = 8;

// Family traits: E the element, V the value argument, the compare and find
// type codes, and how a value argument matches an element and becomes a key.
template <typename A>
struct fam;

template <>
struct fam<i8_array> {
    using E = int8_t;
    using V = int;
    static constexpr int cmp_type = VALUE_TYPE_CHAR + 1;
    static bool eq(E e, V v) { return (int)e == v; }
    // The value itself is widened into the pointer word; the result is not an address and must not
    // be dereferenced.
    static const void *key(const V &v) { return reinterpret_cast<const void *>((intptr_t)v); }
};

template <>
struct fam<u16_array> {
    using E = uint16_t;
    using V = int;
    static constexpr int cmp_type = VALUE_TYPE_U16 + 1;
    // The comparison is made in int, without narrowing v: pushing 65537 stores 1, yet a search for
    // 65537 finds nothing, while a search for 1 succeeds.
    static bool eq(E e, V v) { return (int)e == v; }
    static const void *key(const V &v) { return reinterpret_cast<const void *>((intptr_t)v); }
};

template <>
struct fam<i32_array> {
    using E = int32_t;
    using V = int32_t;
    static constexpr int cmp_type = VALUE_TYPE_INT + 1;
    static bool eq(E e, V v) { return e == v; }
    static const void *key(const V &v) { return reinterpret_cast<const void *>((intptr_t)v); }
};

template <>
struct fam<u32_array> {
    using E = uint32_t;
    using V = uint32_t;
    static constexpr int cmp_type = VALUE_TYPE_U32 + 1;
    static bool eq(E e, V v) { return e == v; }
    static const void *key(const V &v) { return reinterpret_cast<const void *>((uintptr_t)v); }
};

template <>
struct fam<u64_array> {
    using E = uint64_t;
    using V = uint64_t;
    static constexpr int cmp_type = VALUE_TYPE_U64 + 1;
    static bool eq(E e, V v) { return e == v; }
    // v is a reference so that &v names arr_bsearch's own parameter, which lives until the search
    // ends; a by-value parameter would be gone on return.
    static const void *key(const V &v) { return pl_find_key_u64(&v); }
};

template <>
struct fam<ptr_array> {
    using E = void *;
    using V = void *;
    static constexpr int cmp_type = VALUE_TYPE_PTR + 1;
    static bool eq(E e, V v) { return e == v; }
    static const void *key(const V &v) { return v; }
};

template <typename A>
using elem_t = typename fam<A>::E;
template <typename A>
using val_t = typename fam<A>::V;

template <typename A>
A *arr_new(uint32_t capacity)
{
    using E = elem_t<A>;
    if (capacity == 0)
        capacity = ARRAY_DEFAULT_CAP;
    if (capacity == UINT32_MAX)
        return nullptr;
    A *a = static_cast<A *>(os_zalloc(sizeof(A)));
    if (!a)
        return nullptr;
    a->items = static_cast<E *>(os_zalloc(((size_t)capacity + 1) * sizeof(E)));
    if (!a->items) {
        os_free(a);
        return nullptr;
    }
    a->capacity = capacity;
    return a;
}

// Room for one more element: storage of 2 x count + 1 slots, the new ones
// zeroed. Also serves records whose storage has exactly capacity slots.
template <typename A>
int arr_grow(A *a)
{
    using E = elem_t<A>;
    if (a->count < a->capacity)
        return 0;
    uint32_t n = a->count;
    // 2 * n must fit in 32 bits: the largest count let through, 2147483647, gives 4294967294.
    if (n > (UINT32_MAX - 1) / 2)
        return -1;
    uint32_t cap = n ? 2 * n : ARRAY_DEFAULT_CAP;
    // The result goes to a local first, so a failed call leaves items and capacity as they were.
    // For 8 full slots cap becomes 16 and 17 slots are requested, of which the last 9 are then
    // zeroed.
    E *items = static_cast<E *>(os_realloc(a->items, ((size_t)cap + 1) * sizeof(E)));
    if (!items)
        return -1;
    memset(static_cast<void *>(items + n), 0, ((size_t)cap + 1 - n) * sizeof(E));
    a->items = items;
    a->capacity = cap;
    return 0;
}

template <typename A>
int arr_push(A *a, val_t<A> v)
{
    PL_CHK_ASSERT(a, -1);
    if (arr_grow(a) < 0)
        return -1;
    a->items[a->count++] = (elem_t<A>)v;
    return 0;
}

// idx runs from 0 to count, where count appends; -1 is refused here, unlike in arr_erase.
template <typename A>
int arr_insert(A *a, ssize_t idx, val_t<A> v)
{
    PL_CHK_ASSERT(a, -1);
    if (idx < 0 || (size_t)idx > a->count)
        return -1;
    if (arr_grow(a) < 0)
        return -1;
    // Computed after arr_grow because growth may move items. With count 5 and idx 2, three
    // elements shift up by one.
    elem_t<A> *p = a->items + idx;
    memmove(static_cast<void *>(p + 1), p, (a->count - (size_t)idx) * sizeof *p);
    *p = (elem_t<A>)v;
    a->count++;
    return 0;
}

template <typename A>
int arr_erase(A *a, ssize_t idx)
{
    PL_CHK_ASSERT(a, -1);
    // An empty array reports success whatever idx is; the range check applies only when there are
    // elements.
    if (a->count == 0)
        return 0;
    if (idx == -1)
        idx = (ssize_t)a->count - 1;
    if (idx < 0 || (size_t)idx >= a->count)
        return -1;
    elem_t<A> *p = a->items + idx;
    memmove(static_cast<void *>(p), p + 1, (a->count - (size_t)idx - 1) * sizeof *p);
    a->count--;
    a->items[a->count] = elem_t<A>{};
    return 0;
}

template <typename A>
int arr_erase_range(A *a, ssize_t idx, ssize_t n)
{
    PL_CHK_ASSERT(a, -1);
    if (a->count == 0)
        return 0;
    if (idx < 0 || (size_t)idx >= a->count)
        return -1;
    // m is the number to remove, at first the whole tail. With count 10 and idx 4 it is 6; n = 3
    // lowers it to 3, so elements 7 to 9 move down to 4 and three slots are zeroed, while n = 100
    // leaves it at 6.
    size_t m = a->count - (size_t)idx;
    if (n >= 0 && (size_t)n < m)  // a negative n runs to the end
        m = (size_t)n;
    elem_t<A> *p = a->items + idx;
    memmove(static_cast<void *>(p), p + m, (a->count - (size_t)idx - m) * sizeof *p);
    a->count -= (uint32_t)m;
    memset(static_cast<void *>(a->items + a->count), 0, m * sizeof *p);
    return 0;
}

template <typename A>
ssize_t arr_index(const A *a, val_t<A> v)
{
    PL_CHK_ASSERT(a, -1);
    for (uint32_t i = 0; i < a->count; i++)
        if (fam<A>::eq(a->items[i], v))
            return i;
    return -1;
}

template <typename A>
ssize_t arr_remove(A *a, val_t<A> v)
{
    ssize_t idx = arr_index(a, v);
    // The test matters: arr_erase takes -1 as the last element, so passing on a failed search
    // would delete an unrelated one. Only the first match goes.
    if (idx >= 0)
        arr_erase(a, idx);
    return idx;
}

template <typename A>
size_t arr_count(const A *a, val_t<A> v)
{
    PL_CHK_ASSERT(a, 0);
    size_t n = 0;
    for (uint32_t i = 0; i < a->count; i++)
        if (fam<A>::eq(a->items[i], v))
            n++;
    return n;
}

// For ptr_array the objects pointed to are not freed; they remain the caller's concern.
template <typename A>
void arr_free(A *a)
{
    if (!a)
        return;
    os_free(a->items);
    os_free(a);
}

template <typename A>
void arr_clear(A *a)
{
    PL_CHK_ASSERT_V(a);
    // Storage and capacity are kept for reuse.
    if (a->count)
        memset(static_cast<void *>(a->items), 0, a->count * sizeof *a->items);
    a->count = 0;
}

// The 16- and 32-bit unsigned families have no compare procedure: the lookup
// reports that and the array stays as it is.
template <typename A>
int arr_sort(A *a, int desc)
{
    PL_CHK_ASSERT(a, -1);
    pl_cmp_fn cmp = cmp_val_get_proc(fam<A>::cmp_type, desc);
    if (!cmp)
        return -1;
    pl_qsort(a->items, a->count, sizeof *a->items, cmp);
    return 0;
}

// Tests ascending order only. A type without a comparison procedure gives -1, which is nonzero
// too, so the result must not be used as a plain truth value.
template <typename A>
int arr_is_sorted(const A *a)
{
    PL_CHK_ASSERT(a, -1);
    pl_cmp_fn cmp = cmp_val_get_proc(fam<A>::cmp_type, 0);
    if (!cmp)
        return -1;
    return pl_is_sorted(a->items, a->count, sizeof *a->items, cmp);
}

template <typename A>
void arr_reverse(A *a)
{
    PL_CHK_ASSERT_V(a);
    // Also protects the loop setup: with count 0, count - 1 would wrap to a huge index.
    if (a->count < 2)
        return;
    for (size_t i = 0, j = a->count - 1; i < j; i++, j--) {
        elem_t<A> t = a->items[i];
        a->items[i] = a->items[j];
        a->items[j] = t;
    }
}

// Compares each element with the last one kept, so only neighbouring duplicates go: 3 3 5 5 3
// becomes 3 5 3 and the two freed slots are zeroed. Sort first to drop all duplicates.
template <typename A>
uint32_t arr_unique(A *a)
{
    PL_CHK_ASSERT(a, 0);
    if (a->count < 2)
        return a->count;
    uint32_t kept = 0;
    for (uint32_t i = 1; i < a->count; i++)
        if (!fam<A>::eq(a->items[i], (val_t<A>)a->items[kept]))
            a->items[++kept] = a->items[i];
    uint32_t n = kept + 1;
    memset(static_cast<void *>(a->items + n), 0, (a->count - n) * sizeof *a->items);
    a->count = n;
    return n;
}

// Nothing here checks the order of the elements. -1 is also the answer when the type has no find
// procedure, so it does not by itself prove that v is absent.
template <typename A>
ssize_t arr_bsearch(const A *a, val_t<A> v)
{
    PL_CHK_ASSERT(a, -1);
    pl_find_fn find = cmp2_val_get_find_proc(fam<A>::cmp_type);
    if (!find)
        return -1;
    return pl_bsearch(fam<A>::key(v), a->items, a->count, sizeof *a->items, find);
}

template <typename A>
int arr_get(const A *a, ssize_t idx, elem_t<A> *out)
{
    PL_CHK_ASSERT(a, -1);
    if (idx < 0 || (size_t)idx >= a->count)
        return -1;
    // out may be NULL, which turns the call into a pure range check.
    if (out)
        *out = a->items[idx];
    return 0;
}

}  // namespace

// A new element type needs a fam specialization and its own PL_ARRAY_DEFINE line.
#define PL_ARRAY_DEFINE(A)                                                                         \
    A *A##_new(uint32_t capacity) { return arr_new<A>(capacity); }                                 \
    int A##_push(A *a, val_t<A> v) { return arr_push(a, v); }                                      \
    int A##_insert(A *a, ssize_t idx, val_t<A> v) { return arr_insert(a, idx, v); }                \
    int A##_erase(A *a, ssize_t idx) { return arr_erase(a, idx); }                                 \
    int A##_erase_range(A *a, ssize_t idx, ssize_t n) { return arr_erase_range(a, idx, n); }       \
    ssize_t A##_remove(A *a, val_t<A> v) { return arr_remove(a, v); }                              \
    ssize_t A##_index(const A *a, val_t<A> v) { return arr_index(a, v); }                          \
    size_t A##_count(const A *a, val_t<A> v) { return arr_count(a, v); }                           \
    void A##_free(A *a) { arr_free(a); }                                                           \
    void A##_clear(A *a) { arr_clear(a); }                                                         \
    int A##_sort(A *a, int desc) { return arr_sort(a, desc); }                                     \
    int A##_is_sorted(const A *a) { return arr_is_sorted(a); }                                     \
    void A##_reverse(A *a) { arr_reverse(a); }                                                     \
    uint32_t A##_unique(A *a) { return arr_unique(a); }                                            \
    ssize_t A##_bsearch(const A *a, val_t<A> v) { return arr_bsearch(a, v); }                      \
    int A##_get(const A *a, ssize_t idx, elem_t<A> *out) { return arr_get(a, idx, out); }

PL_ARRAY_DEFINE(i8_array)
PL_ARRAY_DEFINE(u16_array)
PL_ARRAY_DEFINE(i32_array)
PL_ARRAY_DEFINE(u32_array)
PL_ARRAY_DEFINE(u64_array)
PL_ARRAY_DEFINE(ptr_array)

int ptr_array_sort_by(ptr_array *a, pl_cmp_fn cmp)
{
    PL_CHK_ASSERT(a, -1);
    PL_CHK_ASSERT(cmp, -1);
    // The order is the caller's own; ptr_array_bsearch still uses the family's find procedure, so
    // it suits the result only when both orders agree.
    pl_qsort(a->items, a->count, sizeof *a->items, cmp);
    return 0;
}

ssize_t pl_lfind_int(const int *base, size_t count, int v)
{
    // Needs no ordering and stops at the first match; with count 0 base is not read.
    for (size_t i = 0; i < count; i++)
        if (base[i] == v)
            return (ssize_t)i;
    return -1;
}
