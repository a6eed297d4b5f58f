// Open addressing in the manner of a perturbed-probe dictionary: the probe
// order i = 5i + perturb + 1 visits every slot once perturb has shifted out.
#include "libpal/basic/dict.h"

#include <cstring>

#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/hash/hash_nc.h"
#include "libpal/os/os_panic.h"

namespace {

bool is_live(const dict_slot *s)
{
    return s->key != NULL && s->key != DICT_DELETED;
}

// Keys are opaque words: hashed over the word's own bytes, found by identity.
bool opaque_keys(const dict *d)
{
    // The default key_bytes is recognised by its address: a caller who supplies another function
    // gets content hashing even with both key flags clear.
    return (d->flags & (PL_MAP_F_KEY_DUP | PL_MAP_F_KEY_STR)) == 0 && d->key_bytes == dict_key_str;
}

int cmp_strcmp(const void *a, const void *b)
{
    return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

// Must give the same result for a key at insertion, lookup and rebuild, since keys_equal compares
// the stored hash before the key itself.
uint32_t key_hash(const dict *d, const void *key)
{
    if (opaque_keys(d)) {
        // The word's low four bytes, so slot order (and thus iteration order)
        // does not depend on the pointer width; identity settles collisions.
        const uint32_t low = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key));
        return hash_murmur2(&low, sizeof(low));
    }
    size_t len = 0;
    const void *bytes = d->key_bytes(key, &len);
    return hash_murmur2(bytes, len);
}

bool keys_equal(const dict *d, const dict_slot *s, uint32_t h, const void *key)
{
    // Equal hashes do not prove equal keys: on a 64-bit build the opaque words 0x5 and 0x100000005
    // share their low four bytes and so their hash, and the next test keeps them apart.
    if (s->hash != h)
        return false;
    // Opaque words are equal only when identical (checked by the caller):
    // strcmp on them would read arbitrary memory.
    if (opaque_keys(d) && d->compare == cmp_strcmp)
        return false;
    return d->compare(key, s->key) == 0;
}

// Gives the slot holding key, else the first deleted slot passed, else the empty slot that ended
// the probe, so the result may not be live. size must be a power of two for the mask to work. NULL
// means the probes met neither the key nor a reusable slot.
dict_slot *lookup_in(const dict *d, dict_slot *slots, size_t size, const void *key, uint32_t h)
{
    const size_t mask = size - 1;
    size_t i = h & mask;
    dict_slot *freeslot = NULL;
    dict_slot *s = &slots[i];
    if (s->key == NULL || s->key == key)
        return s;
    if (s->key == DICT_DELETED)
        freeslot = s;
    else if (keys_equal(d, s, h, key))
        return s;

    size_t perturb = h;
    for (size_t n = 0; n < size; n++) {
        // With size 8 and h 13 the probe starts at 5, goes to (25 + 13 + 1) & 7 = 7, and once
        // perturb has become 0 continues with 4, 5, 2, 3, 0, 1, 6.
        i = (5 * i + perturb + 1) & mask;
        s = &slots[i];
        if (s->key == NULL)
            return freeslot != NULL ? freeslot : s;
        if (s->key == key)
            return s;
        if (s->key != DICT_DELETED) {
            if (keys_equal(d, s, h, key))
                return s;
        } else if (freeslot == NULL) {
            // The key may still sit further along, so the probe goes on; returning here could lead
            // dict_set to store the same key twice.
            freeslot = s;
        }
        perturb >>= 5;
    }
    return freeslot;
}

// dict_new leaves value_free non-NULL even for borrowed values, so callers check releases_values
// first; otherwise values the table does not own would be freed.
void release_value(dict *d, void *value)
{
    if (value == NULL)
        return;
    if (d->flags & PL_MAP_F_VAL_DUP)
        os_free(value);
    else if (d->value_free != NULL)
        d->value_free(d->user_arg, value);
}

bool releases_values(const dict *d)
{
    return (d->flags & (PL_MAP_F_VAL_DUP | PL_MAP_F_VAL_FREE)) != 0;
}

} // namespace

const void *dict_key_str(const void *key, size_t *len)
{
    if (key == NULL) {
        if (len != NULL)
            *len = 0;
        return NULL;
    }
    if (len != NULL)
        *len = strlen(static_cast<const char *>(key));
    return key;
}

void dict_value_free_default(void *user, void *value)
{
    (void)user;
    os_free(value);
}

// NULL comes back both for a NULL string and for a failed allocation, so dict_set checks for a
// NULL value before it calls this.
char *dict_key_dup(const char *s)
{
    if (s == NULL)
        return NULL;
    size_t n = strlen(s) + 1;
    char *p = static_cast<char *>(os_malloc(n));
    if (p != NULL)
        memcpy(p, s, n);
    return p;
}

void dict_key_free(void *p)
{
    os_free(p);
}

// A NULL conf gives opaque keys and borrowed values. The zeroed slot array is already a valid
// empty table because a NULL key marks an empty slot.
dict *dict_new(const pl_map_conf *conf)
{
    pl_map_conf defaults{};
    if (conf == NULL)
        conf = &defaults;
    dict *d = static_cast<dict *>(os_zalloc(sizeof(dict)));
    if (d == NULL)
        return NULL;
    d->slots = static_cast<dict_slot *>(os_calloc(DICT_MIN_SIZE, sizeof(dict_slot)));
    if (d->slots == NULL) {
        os_free(d);
        return NULL;
    }
    d->size = DICT_MIN_SIZE;
    d->flags = conf->flags;
    d->key_bytes = conf->key_bytes != NULL ? conf->key_bytes : dict_key_str;
    d->compare = conf->compare != NULL ? conf->compare : cmp_strcmp;
    d->value_free = conf->value_free != NULL ? conf->value_free : dict_value_free_default;
    d->user_arg = conf->user_arg;
    return d;
}

dict *dict_new_flags(uint32_t flags)
{
    pl_map_conf conf{};
    conf.flags = flags;
    return dict_new(&conf);
}

dict_slot *dict_lookup(dict *d, const void *key, uint32_t *hash)
{
    PL_CHK_ASSERT(d != NULL, NULL);
    uint32_t h = key_hash(d, key);
    if (hash != NULL)
        *hash = h;
    return lookup_in(d, d->slots, d->size, key, h);
}

// Sizes the table from live entries only: with size 8 and used 6 the bound is 4 x 6 = 24, so the
// size goes 8, 16, 32. Returns 0 without rebuilding when size already exceeds the bound.
int dict_resize(dict *d)
{
    PL_CHK_ASSERT(d != NULL, -1);
    const size_t k = d->size < 64001 ? 4 : 2;
    size_t nsize = d->size;
    while (nsize <= k * d->used) {
        if (nsize > SIZE_MAX / 2 / sizeof(dict_slot))
            return -1;
        nsize *= 2;
    }
    if (nsize == d->size)
        return 0;
    dict_slot *nslots = static_cast<dict_slot *>(os_calloc(nsize, sizeof(dict_slot)));
    if (nslots == NULL)
        return -1;
    dict_slot *old = d->slots;
    const size_t osize = d->size;
    size_t used = 0;
    for (size_t i = 0; i < osize; i++) {
        if (!is_live(&old[i]))
            continue;
        // Key and value words move over as they are, so ownership does not change. Deleted marks
        // stay behind, which is why filled can restart at used.
        uint32_t h = key_hash(d, old[i].key);
        dict_slot *s = lookup_in(d, nslots, nsize, old[i].key, h);
        PL_ASSERT(s != NULL);
        s->key = old[i].key;
        s->value = old[i].value;
        s->hash = h;
        used++;
    }
    d->slots = nslots;
    d->size = nsize;
    d->used = used;
    d->filled = used;
    os_free(old);
    return 0;
}

// Looks up the slot, makes the copies the flags ask for, then writes. On replacement the key
// already stored stays, even if the caller's key is a different pointer to equal text. With
// PL_MAP_F_VAL_DUP the value must be a NUL-terminated string.
int dict_set(dict *d, const void *key, void *value)
{
    PL_CHK_ASSERT(d != NULL, -1);
    // Both words mark slot states; storing them would break later lookups.
    if (key == NULL || key == DICT_DELETED)
        return -1;
    uint32_t h;
    dict_slot *s = dict_lookup(d, key, &h);
    if (s == NULL) {
        if (dict_resize(d) != 0)
            return -1;
        s = dict_lookup(d, key, &h);
        if (s == NULL)
            return -1;
    }

    const bool fresh = !is_live(s);
    void *k = s->key;
    if (fresh) {
        k = const_cast<void *>(key);
        if (d->flags & PL_MAP_F_KEY_DUP) {
            k = dict_key_dup(static_cast<const char *>(key));
            if (k == NULL)
                return -1;
        }
    }

    void *v = value;
    if ((d->flags & PL_MAP_F_VAL_DUP) && value != NULL) {
        // Copy before anything changes, so a failure leaves the table as it was.
        v = dict_key_dup(static_cast<const char *>(value));
        if (v == NULL) {
            if (fresh && (d->flags & PL_MAP_F_KEY_DUP))
                os_free(k);
            return -1;
        }
    }

    void *old = fresh ? NULL : s->value;
    s->key = k;
    s->hash = h;
    s->value = v;
    // Storing the value already held must not release it.
    if (old != v) {
        if (d->flags & PL_MAP_F_VAL_DUP)
            os_free(old);
        else if ((d->flags & PL_MAP_F_VAL_FREE) && old != NULL)
            d->value_free(d->user_arg, old);
    }

    if (fresh) {
        // Growth is first tried at six filled slots of eight, as 6 x 3 = 18 reaches 16 while 15
        // does not. s must not be used after the resize, which may free the array it points into.
        d->used++;
        d->filled++;
        // The entry is stored; a failed growth only leaves the table fuller.
        if (d->filled * 3 >= d->size * 2 && dict_resize(d) != 0)
            log_warn("pal", "dict resize failed: size=%zu used=%zu\n", d->size, d->used);
    }
    return 0;
}

int dict_del(dict *d, const void *key)
{
    PL_CHK_ASSERT(d != NULL, -1);
    if (key == NULL || key == DICT_DELETED)
        return -1;
    dict_slot *s = dict_lookup(d, key, NULL);
    if (s == NULL || !is_live(s))
        return -1;
    if (d->flags & PL_MAP_F_KEY_DUP)
        os_free(s->key);
    // The mark must not be NULL: a probe stops at an empty slot and would miss keys stored beyond
    // this one.
    s->key = DICT_DELETED;
    if (releases_values(d))
        release_value(d, s->value);
    s->value = NULL;
    d->used--;
    return 0;
}

size_t dict_count(const dict *d)
{
    PL_CHK_ASSERT(d != NULL, 0);
    return d->used;
}

// Start with pos 0 and pass each result back: with live slots 2 and 5 of 8 the calls give 3, 6 and
// -1. Deleting entries during the walk moves no others, but an insertion may rebuild the table and
// change the order. A negative pos leaves the outputs untouched.
ssize_t dict_next(const dict *d, ssize_t pos, void **key, void **value)
{
    if (d == NULL || key == NULL || value == NULL)
        return -1;
    if (pos < 0)
        return -1;
    for (size_t i = static_cast<size_t>(pos); i < d->size; i++) {
        if (is_live(&d->slots[i])) {
            *key = d->slots[i].key;
            *value = d->slots[i].value;
            return static_cast<ssize_t>(i + 1);
        }
    }
    *key = NULL;
    *value = NULL;
    return -1;
}

void dict_exit(dict *d)
{
    PL_ASSERT(d!=NULL);
    for (size_t i = 0; i < d->size; i++) {
        dict_slot *s = &d->slots[i];
        if (!is_live(s))
            continue;
        if (d->flags & PL_MAP_F_KEY_DUP)
            os_free(s->key);
        if (releases_values(d))
            release_value(d, s->value);
    }
    os_free(d->slots);
    os_free(d);
}

int dict_get_key_list(const dict *d, dict_key_node **head)
{
    PL_ASSERT(d!=NULL);
    PL_CHK_ASSERT(head != NULL, -1);
    *head = NULL;
    // Only text keys can be copied.
    if ((d->flags & (PL_MAP_F_KEY_DUP | PL_MAP_F_KEY_STR)) == 0)
        return -1;
    // tail points at the link to fill next, so nodes are appended in slot order without walking
    // the list; the zeroed next field ends it.
    dict_key_node **tail = head;
    for (size_t i = 0; i < d->size; i++) {
        if (!is_live(&d->slots[i]))
            continue;
        dict_key_node *n = static_cast<dict_key_node *>(os_calloc(1, sizeof(dict_key_node)));
        char *k = dict_key_dup(static_cast<const char *>(d->slots[i].key));
        if (n == NULL || k == NULL) {
            // A partial list would pass for the whole key set: give none.
            os_free(n);
            os_free(k);
            while (*head != NULL) {
                dict_key_node *next = (*head)->next;
                os_free((*head)->key);
                os_free(*head);
                *head = next;
            }
            log_err("pal", "dict key list: out of memory\n");
            return -1;
        }
        n->key = k;
        *tail = n;
        tail = &n->next;
    }
    return -1;
}

void dict_dump(const dict *d, int flag)
{
    if (d == NULL || !flag)
        return;
    size_t live = 0;
    for (size_t i = 0; i < d->size; i++)
        live += is_live(&d->slots[i]) ? 1 : 0;
    (void)live;
}
