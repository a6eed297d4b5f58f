/*
 * Implements a null-terminated, growable pointer list, plus text checks and sort shortcuts that
 * share its comparators. The flags given at creation decide two things for the list's whole life:
 * whether push copies and truncate frees the items, and which comparator unique uses. Splitting
 * builds an owning list through the same push, so one free call releases the fields and the list
 * together.
 */
#include "libpal/string/str_list.h"

#include <cstring>

#include "libpal/basic/pl_search.h"
#include "libpal/env/os_malloc.h"
#include "libpal/os/os_panic.h"
#include "libpal/string/str_safe.h"

// Reduces the flags to one kind when several bits are set: owned wins over text, text over record,
// and address is the fallback.
static uint32_t str_argv_kind(uint32_t flags)
{
    if (flags & STR_ARGV_F_OWN)
        return STR_ARGV_F_OWN;
    if (flags & STR_ARGV_F_STR)
        return STR_ARGV_F_STR;
    if (flags & STR_ARGV_F_REC)
        return STR_ARGV_F_REC;
    return STR_ARGV_F_PTR;
}

str_argv *str_argv_new(size_t capacity, uint32_t flags)
{
    if ((flags & 0xf) == 0)
        flags |= STR_ARGV_F_PTR;
    if (capacity == 0)
        capacity = 1;
    // Keeps (capacity + 1) * sizeof(char *) from wrapping; the extra slot holds the closing null.
    if (capacity > SIZE_MAX / sizeof(char *) - 1)
        return NULL;
    str_argv *a = (str_argv *)os_zalloc(sizeof(*a));
    if (a == NULL)
        return NULL;
    a->items = (char **)os_zalloc((capacity + 1) * sizeof(char *));
    if (a->items == NULL) {
        os_free(a);
        return NULL;
    }
    a->capacity = capacity;
    a->flags = flags;
    return a;
}

static int str_argv_grow(str_argv *a)
{
    // Fourfold growth while small, doubling from 64001 up: 16 becomes 64, then 256. The list stays
    // as it was when growing fails, since the fields change only after the realloc succeeds.
    size_t cap = a->capacity < 64001 ? a->capacity * 4 : a->capacity * 2;
    if (cap <= a->capacity || cap > SIZE_MAX / sizeof(char *) - 1)
        return -1;
    char **items = (char **)os_realloc(a->items, (cap + 1) * sizeof(char *));
    if (items == NULL)
        return -1;
    // The realloc leaves the new slots undefined, so everything from count through the extra slot
    // is cleared.
    memset(items + a->count, 0, (cap + 1 - a->count) * sizeof(char *));
    a->items = items;
    a->capacity = cap;
    return 0;
}

int str_argv_push(str_argv *a, const char *text)
{
    PL_CHK_ASSERT(a != NULL, -1);
    PL_CHK_ASSERT(text != NULL, -1);  // a null item would end the list early
    if (a->count >= a->capacity && str_argv_grow(a) != 0)
        return -1;
    char *item = (char *)text;
    if (a->flags & STR_ARGV_F_OWN) {
        // The copy is made before count moves, so a failed copy leaves the list unchanged.
        item = os_strdup(text);
        if (item == NULL)
            return -1;
    }
    a->items[a->count++] = item;
    a->items[a->count] = NULL;
    return 0;
}

void str_argv_truncate(str_argv *a, size_t count)
{
    if (a == NULL || count >= a->count)
        return;
    // Capacity is kept, so the list can be refilled without growing. Clearing each slot also keeps
    // the null entry right after the last item.
    for (size_t i = count; i < a->count; i++) {
        if (a->flags & STR_ARGV_F_OWN)
            os_free(a->items[i]);
        a->items[i] = NULL;
    }
    a->count = count;
}

void str_argv_free(str_argv *a)
{
    if (a == NULL)
        return;
    str_argv_truncate(a, 0);
    os_free(a->items);
    os_free(a);
}

static int cmp_text_ptr(const void *x, const void *y)
{
    return strcmp(*(char *const *)x, *(char *const *)y);
}

// Compares instead of subtracting, because the difference of two addresses may not fit in an int.
static int cmp_addr(const void *x, const void *y)
{
    uintptr_t a = (uintptr_t) * (void *const *)x;
    uintptr_t b = (uintptr_t) * (void *const *)y;
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Each element is a pointer to a record whose first field is a text pointer, hence one more
// dereference than in cmp_text_ptr. Neither the record nor that field may be null.
static int cmp_rec(const void *x, const void *y)
{
    const char *a = **(char **const *)x;
    const char *b = **(char **const *)y;
    return strcmp(a, b);
}

static pl_cmp_fn str_argv_cmp(uint32_t flags)
{
    switch (str_argv_kind(flags)) {
    case STR_ARGV_F_OWN:
    case STR_ARGV_F_STR:
        return cmp_text_ptr;
    case STR_ARGV_F_REC:
        return cmp_rec;
    default:
        return cmp_addr;
    }
}

// Only neighbours are compared, so equal items that lie apart both stay: a, b, a keeps three
// items. Sort by the same kind of comparison first to remove them.
int str_argv_unique(str_argv *a)
{
    if (a == NULL || a->count < 2)
        return 0;
    // dropped items are moved behind the kept ones, so truncate frees them
    size_t n = pl_unique(a->items, a->count, sizeof(char *), str_argv_cmp(a->flags));
    str_argv_truncate(a, n);
    return 0;
}

str_argv *str_argv_split(const char *text, const char *seps)
{
    if (text == NULL || seps == NULL)
        return NULL;
    str_argv *a = str_argv_new(16, STR_ARGV_F_OWN);
    if (a == NULL)
        return NULL;
    char *copy = os_strdup(text);
    if (copy == NULL) {
        str_argv_free(a);
        return NULL;
    }
    char *s = copy;
    for (;;) {
        // Cuts the copy in place at each separator. "a,,b" with "," gives "a", "" and "b"; an
        // empty text gives one empty field, and a trailing separator adds an empty last one.
        char *e = s + strcspn(s, seps);
        // Must be read before the zero is written over *e, or every field would look like the
        // last.
        int last = (*e == '\0');
        *e = '\0';
        if (str_argv_push(a, s) != 0) {
            os_free(copy);
            str_argv_free(a);
            return NULL;
        }
        if (last)
            break;
        s = e + 1;
    }
    os_free(copy);
    return a;
}

int str_is_digits(const char *s)
{
    if (s == NULL)
        return 0;
    for (; *s; s++)
        if (*s < '0' || *s > '9')
            return 0;
    return 1;
}

int str_is_ipv6_addr(const char *host)
{
    if (host == NULL)
        return 0;
    const char *c = strchr(host, ':');
    return c != NULL && strchr(c + 1, ':') != NULL;
}

int str_name_is_valid(const char *name)
{
    return name == NULL || strpbrk(name, STR_NAME_BAD_CHARS) == NULL;
}

int str_key_is_valid(const char *key)
{
    return key != NULL && strpbrk(key, STR_NAME_BAD_CHARS "&=") == NULL;
}

int str_val_is_valid(const char *val)
{
    return val != NULL && strchr(val, '&') == NULL;
}

int str_check_value(const char *text, uint32_t flags, char *msg, size_t msg_size)
{
    // Checked in this order, and the first broken rule supplies the message: "a b&" with the name
    // and value flags reports the name set because of the space. A null text counts as empty, so
    // it fails only under the not-empty flag.
    static const struct {
        uint32_t flag;
        const char *set;
    } rules[] = {
        {STR_CHECK_NAME, STR_NAME_BAD_CHARS},
        {STR_CHECK_KEY, "&="},
        {STR_CHECK_VAL, "&"},
        {STR_CHECK_BRACKET, "[]"},
    };
    if (msg && msg_size)
        msg[0] = '\0';
    if (text == NULL)
        text = "";
    if ((flags & STR_CHECK_NOT_EMPTY) && *text == '\0') {
        if (msg && msg_size)
            str_safecopy(msg, msg_size, "Can't be empty");
        return 0;
    }
    for (const auto &r : rules) {
        if ((flags & r.flag) && strpbrk(text, r.set) != NULL) {
            if (msg && msg_size)
                str_sprintf_s(msg, msg_size, "Can't Contain [%s]", r.set);
            return 0;
        }
    }
    return 1;
}

// Bytes from 0x80 up count as negative and sort before ASCII: 0x80 is -128. The int difference
// cannot overflow.
static int cmp_schar(const void *x, const void *y)
{
    return (int)*(const signed char *)x - (int)*(const signed char *)y;
}

int str_sort_chars(char *bytes, size_t count)
{
    if (bytes && count > 1)
        pl_qsort(bytes, count, 1, cmp_schar);
    return 0;
}

int str_sort_strs(char **strs, size_t count)
{
    if (strs && count > 1)
        pl_qsort(strs, count, sizeof(char *), cmp_text_ptr);
    return 0;
}

int str_sort_recs(void **recs, size_t count)
{
    if (recs && count > 1)
        pl_qsort(recs, count, sizeof(void *), cmp_rec);
    return 0;
}

int ptr_sort(void **ptrs, size_t count)
{
    if (ptrs && count > 1)
        pl_qsort(ptrs, count, sizeof(void *), cmp_addr);
    return 0;
}
