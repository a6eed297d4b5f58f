/*
 * Puts one map interface over two containers, a hash table and an AVL tree, chosen at creation and
 * kept in kind. Each operation switches on kind, casts impl to the matching type and turns the
 * container's result into the map's own convention. Set, delete, get and foreach hold the mutex
 * through a scope guard; find, count, first, next and at take no lock, so a caller can combine
 * them under pl_map_lock. Iteration has one end signal for both containers, a NULL key.
 */
#include "libpal/basic/pl_map.h"

#include <cstring>

#include "libpal/basic/avl.h"
#include "libpal/basic/dict.h"
#include "libpal/env/os_malloc.h"
#include "libpal/env/os_mutex.h"
#include "libpal/os/os_panic.h"

struct pl_map {
    int32_t kind;
    // Owned by the map; kind alone tells its real type, so the two must be set together and never
    // change apart.
    void *impl;
    os_mutex_t *mutex;  // NULL: locking is a no-op
};

namespace {

dict *as_dict(const pl_map *m)
{
    return static_cast<dict *>(m->impl);
}

avl *as_avl(const pl_map *m)
{
    return static_cast<avl *>(m->impl);
}

// Unlocks in the destructor, so every return path of a locked operation releases the mutex.
// Copying is deleted because a copy would unlock a second time.
struct map_guard {
    pl_map *m;
    explicit map_guard(pl_map *map) : m(map) { mutex_lock(m->mutex); }
    ~map_guard() { mutex_unlock(m->mutex); }
    map_guard(const map_guard &) = delete;
    map_guard &operator=(const map_guard &) = delete;
};

void iter_from_dict(pl_map *m, pl_map_iter *it, ssize_t from)
{
    // dict_next fills key and value and returns the slot to continue from. A negative result means
    // no entry was found, and the outputs are cleared to give the NULL key that ends a walk.
    ssize_t pos = dict_next(as_dict(m), from, &it->key, &it->value);
    it->pos = pos;
    if (pos < 0) {
        it->key = NULL;
        it->value = NULL;
    }
}

} // namespace

pl_map *pl_map_new(const pl_map_conf *conf)
{
    pl_map_conf defaults{};
    if (conf == NULL)
        conf = &defaults;
    int32_t kind = conf->kind == 0 ? PL_MAP_KIND_DICT : conf->kind;
    if (kind != PL_MAP_KIND_DICT && kind != PL_MAP_KIND_AVL)
        return NULL;
    // Zeroed memory leaves mutex NULL until one is made, so pl_map_free can be called on a map
    // that is only partly built.
    pl_map *m = static_cast<pl_map *>(os_zalloc(sizeof(pl_map)));
    if (m == NULL)
        return NULL;
    m->kind = kind;
    if (kind == PL_MAP_KIND_DICT)
        m->impl = dict_new(conf);
    else
        m->impl = avl_new(conf);
    if (m->impl == NULL) {
        os_free(m);
        return NULL;
    }
    if (conf->locked) {
        // A map asked to be shared must not quietly run unlocked.
        m->mutex = mutex_malloc();
        if (m->mutex == NULL) {
            pl_map_free(m);
            return NULL;
        }
    }
    return m;
}

pl_map *pl_map_new_flags(uint32_t flags)
{
    pl_map_conf conf{};
    conf.flags = flags;
    return pl_map_new(&conf);
}

void pl_map_free(pl_map *m)
{
    if (m == NULL)
        return;
    if (m->impl != NULL) {
        if (m->kind == PL_MAP_KIND_DICT)
            dict_exit(as_dict(m));
        else if (m->kind == PL_MAP_KIND_AVL)
            avl_free(as_avl(m));
    }
    mutex_free(m->mutex);
    os_free(m);
}

void pl_map_lock(pl_map *m)
{
    PL_CHK_ASSERT_V(m != NULL);
    mutex_lock(m->mutex);
}

void pl_map_unlock(pl_map *m)
{
    PL_CHK_ASSERT_V(m != NULL);
    mutex_unlock(m->mutex);
}

int pl_map_set(pl_map *m, const void *key, void *value)
{
    PL_CHK_ASSERT(m != NULL, -1);
    // A NULL key could never be found again and ends every iteration.
    if (key == NULL)
        return -1;
    map_guard g(m);
    if (m->kind == PL_MAP_KIND_DICT)
        return dict_set(as_dict(m), key, value);
    // The tree reports 1 for success, which becomes 0 here; any other result becomes -1.
    if (m->kind == PL_MAP_KIND_AVL)
        return avl_set(as_avl(m), key, value) == 1 ? 0 : -1;
    return -1;
}

int pl_map_del(pl_map *m, const void *key)
{
    PL_CHK_ASSERT(m != NULL, -1);
    if (key == NULL)
        return -1;
    map_guard g(m);
    if (m->kind == PL_MAP_KIND_DICT)
        return dict_del(as_dict(m), key);
    if (m->kind == PL_MAP_KIND_AVL)
        return avl_del(as_avl(m), key) == 1 ? 0 : -1;
    return -1;
}

void *pl_map_find(pl_map *m, const void *key)
{
    if (m == NULL || key == NULL || m->impl == NULL)
        return NULL;
    if (m->kind == PL_MAP_KIND_DICT) {
        // This word marks a deleted slot in the table, so looking it up could match a slot that
        // holds no entry.
        if (key == DICT_DELETED)
            return NULL;
        dict_slot *s = dict_lookup(as_dict(m), key, NULL);
        if (s == NULL || s->key == NULL || s->key == DICT_DELETED)
            return NULL;
        return s->value;
    }
    if (m->kind == PL_MAP_KIND_AVL) {
        avl_node *n = avl_lookup(as_avl(m), key);
        return n != NULL ? n->value : NULL;
    }
    return NULL;
}

void *pl_map_get(pl_map *m, const void *key)
{
    PL_CHK_ASSERT(m != NULL, NULL);
    // The lock covers the lookup only, not later use of the returned value. To keep both under one
    // lock, call pl_map_find between pl_map_lock and pl_map_unlock.
    map_guard g(m);
    return pl_map_find(m, key);
}

void *pl_map_get_def(pl_map *m, const void *key, void *def)
{
    void *v = pl_map_get(m, key);
    // A key stored with a NULL value also gives def, since both cases read as NULL.
    return v != NULL ? v : def;
}

uint64_t pl_map_count(const pl_map *m)
{
    PL_CHK_ASSERT(m != NULL, UINT64_MAX);
    if (m->kind == PL_MAP_KIND_DICT)
        return dict_count(as_dict(m));
    if (m->kind == PL_MAP_KIND_AVL)
        return avl_count(as_avl(m));
    return UINT64_MAX;
}

void pl_map_first(pl_map *m, pl_map_iter *it, int dir)
{
    PL_CHK_ASSERT_V(m != NULL && it != NULL);
    // Clearing first means an unknown kind leaves key NULL, so loops over it end at once. For a
    // hash table dir has no effect.
    memset(it, 0, sizeof(*it));
    if (m->kind == PL_MAP_KIND_DICT) {
        iter_from_dict(m, it, 0);
    } else if (m->kind == PL_MAP_KIND_AVL) {
        avl_iter_first(it, as_avl(m), dir);
    }
}

void pl_map_next(pl_map *m, pl_map_iter *it)
{
    PL_CHK_ASSERT_V(m != NULL && it != NULL);
    if (m->kind == PL_MAP_KIND_DICT) {
        // A finished walk stays finished: further calls keep giving a NULL key and do not pass a
        // negative slot to dict_next.
        if (it->pos < 0) {
            it->key = NULL;
            it->value = NULL;
            return;
        }
        iter_from_dict(m, it, it->pos);
    } else if (m->kind == PL_MAP_KIND_AVL) {
        avl_iter_next(it);
    }
}

int pl_map_foreach(pl_map *m, pl_map_foreach_fn fn, void *arg)
{
    PL_CHK_ASSERT(m != NULL && fn != NULL, -1);
    map_guard g(m);
    pl_map_iter it;
    // Uses the lock-free iteration calls because the guard already holds the mutex.
    for (pl_map_first(m, &it, 0); it.key != NULL; pl_map_next(m, &it))
        fn(arg, it.key, it.value);
    return 0;
}

int pl_map_at(pl_map *m, uint64_t pos, void **key, void **value)
{
    PL_CHK_ASSERT(m != NULL, -1);
    pl_map_iter it;
    uint64_t n = 0;
    // Walks from the start on each call, so the cost grows with pos; looping over pos to visit a
    // whole map takes quadratic time.
    for (pl_map_first(m, &it, 0); it.key != NULL; pl_map_next(m, &it), n++) {
        if (n == pos) {
            if (key != NULL)
                *key = it.key;
            if (value != NULL)
                *value = it.value;
            return 0;
        }
    }
    return -1;
}
