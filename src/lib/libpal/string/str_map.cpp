/*
 * Stores each key and value pair as one packed heap row and keeps an array of row pointers. The
 * flags choose whether key and value sit in the row as text or as pointers, and the row helpers
 * hide that choice from the public calls. Lookups scan linearly, or search by halves once the
 * sorted flag is set, so add must then insert in key order. Set, get and delete go through find.
 * Init reads the capacity field, so it must hold a value before that call.
 */
#include "libpal/string/str_map.h"

#include <string.h>

#include "libpal/basic/pl_search.h"
#include "libpal/env/os_malloc.h"
#include "libpal/os/os_panic.h"

// Rows are packed without padding; pointers inside them are therefore read
// and written with memcpy and sized for the real pointer width.

static inline bool key_inline(const str_map *m) { return (m->flags & STR_MAP_KEY_INLINE) != 0; }
// Without this flag the row holds a pointer to the value, and STR_MAP_VAL_OWNED matters only in
// that case.
static inline bool val_inline(const str_map *m) { return (m->flags & STR_MAP_VAL_INLINE) != 0; }

static inline const void *load_ptr(const void *at)
{
    const void *p;
    memcpy(&p, at, sizeof(p));
    return p;
}

static inline void store_ptr(void *at, const void *p) { memcpy(at, &p, sizeof(p)); }

static const char *row_key(const str_map *m, const void *row)
{
    return key_inline(m) ? (const char *)row : (const char *)load_ptr(row);
}

// Offset of the value part inside a row.
static size_t row_val_off(const str_map *m, const void *row)
{
    // An inline key "ab" puts the value at offset 3, so a pointer stored there can be unaligned.
    return key_inline(m) ? strlen((const char *)row) + 1 : sizeof(void *);
}

static void *row_val(const str_map *m, void *row)
{
    char *v = (char *)row + row_val_off(m, row);
    return val_inline(m) ? (void *)v : (void *)load_ptr(v);
}

// Builds a row without touching the map. Inline "ab" and "xyz" take 3 + 4 = 7 bytes. A null value
// becomes "" when inline and stays null by pointer; a by-pointer key must outlive its row.
static void *row_make(const str_map *m, const char *key, const void *val)
{
    size_t klen = key_inline(m) ? strlen(key) + 1 : sizeof(void *);
    const char *vtxt = val ? (const char *)val : "";
    size_t vlen = val_inline(m) ? strlen(vtxt) + 1 : sizeof(void *);
    char *row = (char *)os_malloc(klen + vlen);
    if (!row)
        return NULL;
    if (key_inline(m))
        memcpy(row, key, klen);
    else
        store_ptr(row, key);
    if (val_inline(m))
        memcpy(row + klen, vtxt, vlen);
    else
        store_ptr(row + klen, val);
    return row;
}

static void row_free(const str_map *m, void *row)
{
    if (!row)
        return;
    if (!val_inline(m) && (m->flags & STR_MAP_VAL_OWNED))
        os_free(row_val(m, row));
    os_free(row);
}

// A nonzero capacity is a request to allocate that many slots now; with 0, the first add allocates
// them. The old rows pointer is overwritten, not freed, so a map in use needs str_map_exit first.
int str_map_init(str_map *m, uint32_t flags)
{
    PL_CHK_ASSERT(m, -1);
    if ((flags & 0xf) == 0)
        flags |= STR_MAP_KEY_PTR;
    m->flags = flags;
    m->count = 0;
    m->rows = NULL;
    if (m->capacity) {
        m->rows = (void **)os_calloc(m->capacity, sizeof(void *));
        if (!m->rows) {
            m->capacity = 0;
            return -1;
        }
    }
    return 0;
}

str_map *str_map_new(uint32_t flags)
{
    str_map *m = (str_map *)os_zalloc(sizeof(*m));
    if (!m)
        return NULL;
    if (str_map_init(m, flags) != 0) {
        os_free(m);
        return NULL;
    }
    return m;
}

// Frees the rows but keeps the slot array, capacity and flags, so the map can be filled again at
// once.
void str_map_clear(str_map *m)
{
    if (!m || !m->rows)
        return;
    for (uint32_t i = 0; i < m->count; i++) {
        row_free(m, m->rows[i]);
        m->rows[i] = NULL;
    }
    m->count = 0;
}

void str_map_exit(str_map *m)
{
    if (!m)
        return;
    str_map_clear(m);
    os_free(m->rows);
    m->rows = NULL;
    m->capacity = 0;
}

void str_map_free(str_map *m)
{
    if (!m)
        return;
    str_map_exit(m);
    os_free(m);
}

static int map_grow(str_map *m)
{
    if (m->rows && m->count < m->capacity)
        return 0;
    uint64_t cap;
    // With no array yet, uses the preset capacity or 16. Later growth is fourfold below 64001
    // slots and double above, computed in 64 bits so the product cannot wrap before it is clamped.
    if (!m->rows || m->capacity == 0)
        cap = m->capacity ? m->capacity : 16;
    else
        cap = (uint64_t)m->capacity * (m->capacity < 64001 ? 4 : 2);
    if (cap > UINT32_MAX)
        cap = UINT32_MAX;
    // True only when the count has reached the 32-bit limit and no larger array is possible.
    if (cap <= m->count)
        return -1;
    void **rows = (void **)os_realloc(m->rows, (size_t)cap * sizeof(void *));
    if (!rows)
        return -1;
    memset(rows + m->count, 0, (size_t)(cap - m->count) * sizeof(void *));
    m->rows = rows;
    m->capacity = (uint32_t)cap;
    return 0;
}

// Does not look for an existing key, so duplicates are possible. On failure nothing is stored, and
// an owned value stays with the caller.
int str_map_add(str_map *m, const char *key, const void *val)
{
    PL_CHK_ASSERT(m && key, -1);
    if (map_grow(m) != 0)
        return -1;
    void *p = row_make(m, key, val);
    PL_CHK_ASSERT(p, -1);
    uint32_t at = m->count;
    if (m->flags & STR_MAP_SORTED) {
        // a sorted map stays sorted, or its binary search would miss keys;
        // equal keys keep their insertion order
        uint32_t lo = 0, hi = m->count;
        // Finds the first row greater than key. Adding "b" to a, b, b, c probes index 2, then 3,
        // and inserts at 3, after the equal keys.
        while (lo < hi) {
            uint32_t mid = lo + (hi - lo) / 2;
            if (strcmp(key, row_key(m, m->rows[mid])) < 0)
                hi = mid;
            else
                lo = mid + 1;
        }
        at = lo;
        memmove(m->rows + at + 1, m->rows + at, (size_t)(m->count - at) * sizeof(void *));
    }
    m->rows[at] = p;
    m->count++;
    return 0;
}

static int cmp_key_row(const void *key, const void *elem, void *ctx)
{
    const str_map *m = (const str_map *)ctx;
    return strcmp((const char *)key, row_key(m, *(void *const *)elem));
}

int64_t str_map_find(const str_map *m, const char *key)
{
    if (!m || !key || !m->rows)
        return -1;
    if (m->flags & STR_MAP_SORTED)
        return pl_bsearch_r(key, m->rows, m->count, sizeof(void *), cmp_key_row, (void *)m);
    for (uint32_t i = 0; i < m->count; i++)
        if (strcmp(key, row_key(m, m->rows[i])) == 0)
            return i;
    return -1;
}

void str_map_sort(str_map *m)
{
    if (!m)
        return;
    // Set even for an empty map, so later adds insert in order.
    m->flags |= STR_MAP_SORTED;
    if (m->count)
        pl_qsort(m->rows, m->count, sizeof(void *), cmp_array_get_proc(key_inline(m) ? STR_MAP_KEY_INLINE : STR_MAP_KEY_PTR, NULL, 0));
}

int str_map_set(str_map *m, const char *key, const void *val)
{
    PL_CHK_ASSERT(m && key, -1);
    int64_t i = str_map_find(m, key);
    if (i < 0)
        return str_map_add(m, key, val);  // keeps a sorted map in key order
    void *row = m->rows[i];
    char *vat = (char *)row + row_val_off(m, row);
    if (!val_inline(m)) {
        // setting the value a row already holds must not free it
        const void *old = load_ptr(vat);
        if ((m->flags & STR_MAP_VAL_OWNED) && old != val)
            os_free((void *)old);
        store_ptr(vat, val);
        return 0;
    }
    const char *vtxt = val ? (const char *)val : "";
    size_t nlen = strlen(vtxt);
    // Room is judged by the current text, not by the row's allocation: after "hello" is replaced
    // by "hi", setting "hello" again builds a new row. The memmove allows val to point into this
    // same row.
    if (nlen <= strlen(vat)) {
        memmove(vat, vtxt, nlen + 1);
        return 0;
    }
    // The old row is freed only after the new one is built, because an inline key, and possibly
    // the value, is read from it. Addresses handed out earlier for this row's inline text end
    // here.
    void *nval = row_make(m, row_key(m, row), vtxt);
    PL_CHK_ASSERT(nval, -1);
    m->rows[i] = nval;
    os_free(row);
    return 0;
}

// For by-pointer values, null means either a missing key or a stored null; str_map_find tells them
// apart.
void *str_map_get(const str_map *m, const char *key)
{
    int64_t i = str_map_find(m, key);
    return i < 0 ? NULL : row_val(m, m->rows[i]);
}

int str_map_del(str_map *m, const char *key)
{
    int64_t i = str_map_find(m, key);
    if (i < 0)
        return -1;
    // Also frees an owned value, so a pointer got from this row must not be used afterwards.
    row_free(m, m->rows[i]);
    memmove(m->rows + i, m->rows + i + 1, (size_t)(m->count - i - 1) * sizeof(void *));
    m->count--;
    m->rows[m->count] = NULL;
    return 0;
}

const char *str_map_key_at(const str_map *m, uint32_t row)
{
    if (!m || row >= m->count)
        return NULL;
    return row_key(m, m->rows[row]);
}

void *str_map_val_at(const str_map *m, uint32_t row)
{
    if (!m || row >= m->count)
        return NULL;
    return row_val(m, m->rows[row]);
}
