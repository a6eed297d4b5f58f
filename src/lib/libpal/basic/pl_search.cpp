/*
 * Sorts, searches and compares elements of untyped arrays given by base address, count and element
 * size. The searches have an _r form whose compare gets a context argument; the plain forms reuse
 * it by passing pl_cmp_plain as the compare and the caller's function as the context. Sorting is
 * handed on to the routines behind pl_qsort_r in the same way. The compare procedures supply the
 * ordering, in forms that take values, slot addresses, or a key and a slot address, and the
 * selectors near the end pick one by type code or mode bits. No state is kept between calls.
 */
#include "libpal/basic/pl_search.h"

#include <stdint.h>
#include <string.h>

#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/os/os_panic.h"

// The context is the two-argument compare itself, packed by plain_ctx, so one _r implementation
// serves both calling styles.
int pl_cmp_plain(const void *a, const void *b, void *plain_cmp)
{
    return reinterpret_cast<pl_cmp_fn>(plain_cmp)(a, b);
}

static void *plain_ctx(pl_cmp_fn cmp)
{
    return reinterpret_cast<void *>(cmp);
}

// Only the timsort branch can pass on a status of its own; the two quicksorts return nothing and
// count as success. PL_SORT_NONE leaves the array as it is and also gives 0.
int pl_qsort_r(int algorithm, void *base, size_t count, size_t size, pl_cmp_r_fn cmp, void *ctx)
{
    switch (algorithm) {
    case PL_SORT_NONE:
        return 0;
    case PL_SORT_QSORT3:
        pl_qsort3_r(base, count, size, cmp, ctx);
        return 0;
    case PL_SORT_QSORT_STACK:
        pl_qsort_stack_r(base, count, size, cmp, ctx);
        return 0;
    case PL_SORT_TIMSORT:
        return pl_timsort_r(base, count, size, cmp, ctx);
    default:
        log_crit("pal", "type=%d invalid type", algorithm);
        return -1;
    }
}

void pl_qsort_r1(void *base, size_t count, size_t size, pl_cmp_r_fn cmp, void *ctx)
{
    pl_qsort3_r(base, count, size, cmp, ctx);
}

void pl_qsort(void *base, size_t count, size_t size, pl_cmp_fn cmp)
{
    pl_qsort3_r(base, count, size, pl_cmp_plain, plain_ctx(cmp));
}

int pl_is_sorted(const void *base, size_t count, size_t size, pl_cmp_fn cmp)
{
    const char *p = static_cast<const char *>(base);
    bool rising = false, falling = false;
    // p trails the index: at step i it points to element i - 1, so each pass compares one
    // neighbouring pair.
    for (size_t i = 1; i < count; i++, p += size) {
        int c = cmp(p, p + size);
        if (c < 0)
            rising = true;
        else if (c > 0)
            falling = true;
        // Equal neighbours set neither flag, so 1, 2, 2, 3 is ascending. In 2, 1, 3 the first pair
        // falls and the second rises, which settles it. With fewer than two elements, or all
        // equal, neither flag is set and the result is PL_SORTED_EQUAL.
        if (rising && falling)
            return PL_SORTED_NO;
    }
    if (rising)
        return PL_SORTED_ASC;
    if (falling)
        return PL_SORTED_DESC;
    return PL_SORTED_EQUAL;
}

static void elem_swap(char *a, char *b, size_t size, void *scratch)
{
    // The common widths go through locals with memcpy, which works for any alignment. Only the
    // default case uses scratch, which must hold at least size bytes.
    switch (size) {
    case 1: {
        char t = *a;
        *a = *b;
        *b = t;
        break;
    }
    case 2: {
        uint16_t x, y;
        memcpy(&x, a, 2);
        memcpy(&y, b, 2);
        memcpy(a, &y, 2);
        memcpy(b, &x, 2);
        break;
    }
    case 4: {
        uint32_t x, y;
        memcpy(&x, a, 4);
        memcpy(&y, b, 4);
        memcpy(a, &y, 4);
        memcpy(b, &x, 4);
        break;
    }
    case 8: {
        uint64_t x, y;
        memcpy(&x, a, 8);
        memcpy(&y, b, 8);
        memcpy(a, &y, 8);
        memcpy(b, &x, 8);
        break;
    }
    default:
        memcpy(scratch, a, size);
        memcpy(a, b, size);
        memcpy(b, scratch, size);
        break;
    }
}

// Removes only neighbouring duplicates, so equal elements must already be adjacent, as after a
// sort. Elements are swapped rather than overwritten, so the dropped ones survive past the
// returned length: 1, 1, 2, 2, 3 becomes 1, 2, 3, 2, 1 and the result is 3. If scratch cannot be
// allocated the array is untouched and count is returned, the same result as for an array without
// duplicates.
size_t pl_unique(void *base, size_t count, size_t size, pl_cmp_fn cmp)
{
    if (count < 2)
        return count;
    void *scratch = os_malloc(size);
    if (!scratch)
        return count;
    char *a = static_cast<char *>(base);
    size_t kept = 0;
    for (size_t i = 1; i < count; i++) {
        if (cmp(a + kept * size, a + i * size) != 0) {
            kept++;
            // When nothing has been dropped yet both positions are the same element, and memcpy
            // must not be given overlapping memory.
            if (kept != i)
                elem_swap(a + kept * size, a + i * size, size, scratch);
        }
    }
    os_free(scratch);
    return kept + 1;
}

// Sorts a private copy so that duplicates become neighbours while the caller's order is kept. A
// result of 0 means a duplicate was found, the byte size would overflow, or the copy could not be
// allocated.
int pl_is_unique(const void *base, size_t count, size_t size, pl_cmp_fn cmp)
{
    if (count < 2)
        return 1;
    if (size && count > SIZE_MAX / size)
        return 0;
    char *copy = static_cast<char *>(os_malloc(count * size));
    if (!copy)
        return 0;
    memcpy(copy, base, count * size);
    pl_qsort(copy, count, size, cmp);
    int rc = 1;
    for (size_t i = 1; i < count; i++) {
        if (cmp(copy + (i - 1) * size, copy + i * size) == 0) {
            rc = 0;
            break;
        }
    }
    os_free(copy);
    return rc;
}

// Needs elements in ascending order under cmp, which always gets the key first. With several
// matches it returns whichever is probed first, not the lowest: in 2, 2, 2 the key 2 gives index
// 1.
ssize_t pl_bsearch_r(const void *key, const void *base, size_t count, size_t size, pl_find_r_fn cmp, void *ctx)
{
    const char *const start = static_cast<const char *>(base);
    const char *b = start;
    size_t n = count;
    while (n) {
        size_t half = n / 2;
        const char *p = b + half * size;
        int c = cmp(key, p, ctx);
        if (c < 0) {
            n = half;
        } else if (c == 0) {
            return (ssize_t)((size_t)(p - start) / size);
        } else {
            b = p + size;
            // Drops the lower half and the probed element, so the range shrinks on every pass. For
            // 7 in 1, 3, 5, 7 the first probe is 5 at index 2, leaving n = 4 - 3 = 1, and the next
            // probe finds index 3.
            n -= half + 1;
        }
    }
    return -1;
}

ssize_t pl_bsearch(const void *key, const void *base, size_t count, size_t size, pl_find_fn cmp)
{
    return pl_bsearch_r(key, base, count, size, pl_cmp_plain, plain_ctx(cmp));
}

// Needs no ordering and returns the lowest matching index, unlike pl_bsearch_r.
ssize_t pl_lfind_r(const void *key, const void *base, size_t count, size_t size, pl_find_r_fn cmp, void *ctx)
{
    const char *p = static_cast<const char *>(base);
    for (size_t i = 0; i < count; i++, p += size)
        if (cmp(key, p, ctx) == 0)
            return (ssize_t)i;
    return -1;
}

ssize_t pl_lfind(const void *key, const void *base, size_t count, size_t size, pl_find_fn cmp)
{
    return pl_lfind_r(key, base, count, size, pl_cmp_plain, plain_ctx(cmp));
}

// Visits every element without stopping at a match, so duplicates need not be adjacent.
size_t pl_lcount_r(const void *key, const void *base, size_t count, size_t size, pl_find_r_fn cmp, void *ctx)
{
    const char *p = static_cast<const char *>(base);
    size_t n = 0;
    for (size_t i = 0; i < count; i++, p += size)
        if (cmp(key, p, ctx) == 0)
            n++;
    return n;
}

size_t pl_lcount(const void *key, const void *base, size_t count, size_t size, pl_find_fn cmp)
{
    return pl_lcount_r(key, base, count, size, pl_cmp_plain, plain_ctx(cmp));
}

// ---------------------------------------------------------------------------
// Compare procedures

int cmp_sign(int v)
{
    return (v > 0) - (v < 0);
}

template <typename T>
static int order(T a, T b)
{
    // Avoids a - b, which can overflow: for INT_MIN and 1 this gives 0 - 1 = -1, while the
    // subtraction would leave the range of int.
    return (a > b) - (a < b);
}

// 0 stays 0, positive becomes -1, negative becomes 1
static int negated(int c)
{
    // Reduces to a sign first because strcmp may return any int, and negating INT_MIN would
    // overflow.
    return -cmp_sign(c);
}

static uintptr_t word(const void *p)
{
    return reinterpret_cast<uintptr_t>(p);
}

template <typename T>
static T load(const void *p)
{
    // Copying the bytes reads a slot of any alignment without breaking the aliasing rules.
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

int cmp_u64(uint64_t a, uint64_t b) { return order(a, b); }
int cmp_u64_desc(uint64_t a, uint64_t b) { return order(b, a); }
// Both arguments are cut to 8 signed bits first, so 200 compares as -56 and sorts below 0.
int cmp_char(int a, int b) { return order((int8_t)a, (int8_t)b); }
int cmp_char_desc(int a, int b) { return order((int8_t)b, (int8_t)a); }
int cmp_int(int a, int b) { return order(a, b); }
int cmp_int_desc(int a, int b) { return order(b, a); }
int cmp_i64(int64_t a, int64_t b) { return order(a, b); }
int cmp_i64_desc(int64_t a, int64_t b) { return order(b, a); }
int cmp_double(double a, double b)
{
    if (a == b)
        return 0;
    return a > b ? 1 : -1;
}
// Compares the addresses as integers, since relational operators on pointers into different
// objects have no specified order.
int cmp_ptr(const void *a, const void *b) { return order(word(a), word(b)); }
int cmp_ptr_desc(const void *a, const void *b) { return order(word(b), word(a)); }
int cmp_str(const void *a, const void *b) { return strcmp(static_cast<const char *>(a), static_cast<const char *>(b)); }
int cmp_str_desc(const void *a, const void *b) { return negated(cmp_str(a, b)); }

// In the _p forms the arguments are addresses of array slots, as the sort routines pass them; the
// forms without _p take the values themselves.
int cmp_u64_p(const void *a, const void *b) { return order(load<uint64_t>(a), load<uint64_t>(b)); }
int cmp_u64_p_desc(const void *a, const void *b) { return negated(cmp_u64_p(a, b)); }
int cmp_char_p(const void *a, const void *b) { return order(load<int8_t>(a), load<int8_t>(b)); }
int cmp_char_p_desc(const void *a, const void *b) { return negated(cmp_char_p(a, b)); }
int cmp_int_p(const void *a, const void *b) { return order(load<int>(a), load<int>(b)); }
int cmp_int_p_desc(const void *a, const void *b) { return negated(cmp_int_p(a, b)); }
int cmp_i64_p(const void *a, const void *b) { return order(load<int64_t>(a), load<int64_t>(b)); }
int cmp_i64_p_desc(const void *a, const void *b) { return negated(cmp_i64_p(a, b)); }
int cmp_ptr_p(const void *a, const void *b) { return order(load<uintptr_t>(a), load<uintptr_t>(b)); }
int cmp_ptr_p_desc(const void *a, const void *b) { return negated(cmp_ptr_p(a, b)); }
int cmp_str_p(const void *a, const void *b) { return strcmp(load<const char *>(a), load<const char *>(b)); }
int cmp_str_p_desc(const void *a, const void *b) { return negated(cmp_str_p(a, b)); }

static const char *rec_text(const void *elem)
{
    // Follows two pointers: the slot holds a record's address, and the first field of that record
    // must be a pointer to text. Neither pointer may be NULL, as the result goes straight to
    // strcmp.
    return load<const char *>(load<const void *>(elem));
}

int cmp_rec_str_p(const void *a, const void *b) { return strcmp(rec_text(a), rec_text(b)); }
int cmp_rec_str_p_desc(const void *a, const void *b) { return negated(cmp_rec_str_p(a, b)); }

int find_str_p(const void *key, const void *elem) { return strcmp(static_cast<const char *>(key), load<const char *>(elem)); }
// For the number and pointer searches the key argument is the value itself carried in a pointer,
// not an address: to find 5, pass 5 cast to a pointer. Only the element is read through memory.
int find_char_p(const void *key, const void *elem) { return order((int8_t)word(key), load<int8_t>(elem)); }
int find_int_p(const void *key, const void *elem) { return order((int)(intptr_t)word(key), load<int>(elem)); }
int find_ptr_p(const void *key, const void *elem) { return order(word(key), load<uintptr_t>(elem)); }
int find_rec_str_p(const void *key, const void *elem) { return strcmp(static_cast<const char *>(key), rec_text(elem)); }

#if UINTPTR_MAX >= UINT64_MAX
// A 64-bit value fits in the key pointer here. In the other branch pointers are too narrow, so the
// key must be the address of the 64-bit value; callers have to follow the same split.
int find_u64_p(const void *key, const void *elem) { return order((uint64_t)word(key), load<uint64_t>(elem)); }
int find_i64_p(const void *key, const void *elem) { return order((int64_t)(uint64_t)word(key), load<int64_t>(elem)); }
#else
int find_u64_p(const void *key, const void *elem) { return order(load<uint64_t>(key), load<uint64_t>(elem)); }
int find_i64_p(const void *key, const void *elem) { return order(load<int64_t>(key), load<int64_t>(elem)); }
#endif

namespace {
struct cmp_row {
    int type;
    pl_cmp_fn fn;
};
struct find_row {
    int type;
    pl_find_fn fn;
};
}  // namespace

// the by-value rows are stored in the common form; callers cast back by code
template <typename F>
static pl_cmp_fn as_cmp(F f)
{
    // Only the pointer type changes. A function whose real parameters are ints or 64-bit values
    // must be cast back to its own type before it is called.
    return reinterpret_cast<pl_cmp_fn>(reinterpret_cast<void (*)(void)>(f));
}

// Codes come in pairs: the even one selects a compare of values, and the odd one above it a
// compare of slot addresses, as with 22 and 23 for int.
static const cmp_row cmp_asc[] = {
    {28, cmp_str},         {29, cmp_str_p},  {16, as_cmp(cmp_char)}, {17, cmp_char_p},
    {22, as_cmp(cmp_int)}, {23, cmp_int_p},  {14, as_cmp(cmp_u64)},  {15, cmp_u64_p},
    {24, cmp_ptr},         {25, cmp_ptr_p},
};

static const cmp_row cmp_desc[] = {
    {28, cmp_str_desc},         {29, cmp_str_p_desc},  {16, as_cmp(cmp_char_desc)}, {17, cmp_char_p_desc},
    {22, as_cmp(cmp_int_desc)}, {23, cmp_int_p_desc},  {14, as_cmp(cmp_u64_desc)},  {15, cmp_u64_p_desc},
    {24, cmp_ptr_desc},         {25, cmp_ptr_p_desc},
};

// Holds only odd codes, because the element side of a search is always a slot address; an even
// code such as 22 ends in the error path.
static const find_row find_tab[] = {
    {29, find_str_p}, {17, find_char_p}, {23, find_int_p}, {15, find_u64_p}, {25, find_ptr_p},
};

pl_cmp_fn cmp_val_get_proc(int val_type, int desc)
{
    // The two tables must have the same number of rows. With different lengths the conditional
    // would yield a pointer instead of an array, and the range loop would not compile.
    for (const cmp_row &r : desc ? cmp_desc : cmp_asc)
        if (r.type == val_type)
            return r.fn;
    log_err("pal", "val_type=%d not support\n", val_type);
    pl_dump_stack();
    return nullptr;
}

pl_find_fn cmp2_val_get_find_proc(int val_type)
{
    for (const find_row &r : find_tab)
        if (r.type == val_type)
            return r.fn;
    log_err("pal", "val_type=%d not support\n", val_type);
    pl_dump_stack();
    return nullptr;
}

pl_cmp_fn cmp_array_get_proc(unsigned mode, pl_cmp_fn cmp, int desc)
{
    // The caller's compare is returned as it is and desc is then ignored, so it must already
    // encode the wanted direction.
    if (cmp)
        return cmp;
    // The bits are tested in this order, so a mode of 0x5 selects text and not pointers. Whatever
    // is picked takes slot addresses.
    if (mode & 0x3)
        return desc ? cmp_str_p_desc : cmp_str_p;
    if (mode & 0x4)
        return desc ? cmp_ptr_p_desc : cmp_ptr_p;
    if (mode & 0x8)
        return desc ? cmp_rec_str_p_desc : cmp_rec_str_p;
    log_err("pal", "mode=0x%x not support\n", mode);
    pl_dump_stack();
    return nullptr;
}

pl_cmp_fn cmp_default_proc(unsigned flags, pl_cmp_fn cmp)
{
    if (cmp)
        return cmp;
    // Unlike cmp_array_get_proc, this returns compares that take the keys themselves, and it has a
    // result for every flag value: without bits 0x1 or 0x2 keys are ordered by address.
    return (flags & 0x3) ? cmp_str : cmp_ptr;
}

unsigned pl_log2_u32(uint32_t v)
{
    unsigned n = 0;
    // Counts the shifts needed to reach 1, which is the logarithm rounded down: 8 and 9 both give
    // 3. Zero has no logarithm but skips the loop and gives 0, just like 1.
    while (v > 1) {
        v >>= 1;
        n++;
    }
    return n;
}

unsigned pl_log2_u64(uint64_t v)
{
    unsigned n = 0;
    // Same rounding and zero handling as pl_log2_u32, with results up to 63.
    while (v > 1) {
        v >>= 1;
        n++;
    }
    return n;
}
