#pragma once
// pl_map: one key-to-value interface over an open-addressing hash table
// (dict, kind 1) or an AVL tree (avl, kind 2), with an optional mutex that
// makes single operations atomic.
//
// Ownership of keys and values is fixed by the flags at creation:
//   0x1   text keys, the map keeps its own copies
//   0x2   text keys, not copied
//   0x100 text values, copied (NULL stays NULL)
//   0x200 hash table: values released through the release callback
//         (default os_free); tree: values released with os_free
//   0x400 tree only: values released through the release callback
// Without 0x1/0x2 keys are opaque words; in a hash table NULL and the word
// with all bits set are reserved and cannot be keys.

#include <stddef.h>
#include <stdint.h>

#include "libpal/basic/pl_search.h"

#define PL_MAP_KIND_DICT 1
#define PL_MAP_KIND_AVL 2

#define PL_MAP_F_KEY_DUP 0x1
#define PL_MAP_F_KEY_STR 0x2
#define PL_MAP_F_NUM 0x4
#define PL_MAP_F_VAL_DUP 0x100
#define PL_MAP_F_VAL_FREE 0x200
#define PL_MAP_F_VAL_CB 0x400

#define PL_MAP_ITER_STACK 100

// Bytes to hash for a key and their length.
typedef const void *(*pl_map_key_fn)(const void *key, size_t *len);
// Releases a value: (user argument, value).
typedef void (*pl_map_val_free_fn)(void *user, void *value);

typedef struct pl_map_conf {
    int32_t kind;             // 0 or 1 hash table, 2 AVL tree
    uint32_t flags;
    int32_t locked;           // non-zero: the map gets a mutex
    int32_t node_alloc_kind;  // tree only; must be 0
    int32_t pool_alloc_kind;  // tree only; must be 0
    int32_t reserved;
    void *alloc_arg;          // tree only; not examined
    pl_map_key_fn key_bytes;  // hash table only; NULL = dict_key_str
    pl_cmp_fn compare;        // NULL = strcmp (table) / cmp_default_proc (tree)
    pl_map_val_free_fn value_free;
    void *user_arg;           // first argument of value_free
} pl_map_conf;

// Caller storage; callers read only key and value (NULL key: the end).
typedef struct pl_map_iter {
    intptr_t pos;     // hash table: slot to continue from
    void *cur_value;  // tree
    void *node;       // tree: current node
    void *stack[PL_MAP_ITER_STACK];
    int depth;
    int dir;          // 0 ascending, 1 descending
    void *key;
    void *value;
} pl_map_iter;

typedef struct pl_map pl_map;
typedef void (*pl_map_foreach_fn)(void *arg, void *key, void *value);

// NULL for a refused kind or when an allocation fails (a locked map is
// never made without its mutex).
pl_map *pl_map_new(const pl_map_conf *conf);
pl_map *pl_map_new_flags(uint32_t flags);
void pl_map_free(pl_map *m);
void pl_map_lock(pl_map *m);
void pl_map_unlock(pl_map *m);
// A NULL key is refused (-1). Hash table: 0 stored (new or replaced), -1 on
// failure. Tree: 0 new key, -1 key present (value replaced) or failure.
int pl_map_set(pl_map *m, const void *key, void *value);
int pl_map_del(pl_map *m, const void *key);
void *pl_map_get(pl_map *m, const void *key);
void *pl_map_get_def(pl_map *m, const void *key, void *def);
// pl_map_get without the lock.
void *pl_map_find(pl_map *m, const void *key);
// All ones for an unknown kind.
uint64_t pl_map_count(const pl_map *m);
// Iteration takes no lock: bracket a walk of a shared map with
// pl_map_lock/pl_map_unlock.
void pl_map_first(pl_map *m, pl_map_iter *it, int dir);
void pl_map_next(pl_map *m, pl_map_iter *it);
// Calls fn for every entry under the lock; fn must not change the map.
int pl_map_foreach(pl_map *m, pl_map_foreach_fn fn, void *arg);
// Key and value of the entry at 0-based position in iteration order (no
// lock): 0, or -1 past the last entry (outputs untouched).
int pl_map_at(pl_map *m, uint64_t pos, void **key, void **value);
