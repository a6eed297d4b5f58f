#pragma once
// AVL tree behind pl_map kind 2: nodes from a slab allocator manager, key and
// value copies from a pool manager.

#include <stdint.h>

#include "libpal/basic/pl_map.h"
#include "libpal/memory/lbuf.h"

typedef struct avl_node {
    void *key;
    void *value;
    struct avl_node *link[2];  // left, right
    int32_t balance;           // height(right) - height(left)
} avl_node;

typedef struct avl {
    uint32_t flags;
    pl_cmp_fn compare;
    pl_map_val_free_fn value_free;
    void *user_arg;
    mem_alloc_mgr *hslab;  // nodes
    mem_alloc_mgr *hpool;  // key and value copies
    avl_node *root;
    uint64_t count;
} avl;

avl *avl_new(const pl_map_conf *conf);
// 1 added, 0 key present (value replaced), VERR_NO_MEMORY when a node or a
// copy could not be allocated (the tree is unchanged).
int avl_set(avl *t, const void *key, void *value);
// Recursive worker of avl_set: 1 when the subtree grew, 0 when not, a
// negative code on allocation failure.
int mkNode(avl *t, avl_node **link, const void *key, void *value);
// 1 removed, 0 absent.
int avl_del(avl *t, const void *key);
// Recursive worker of avl_del: 1 when the subtree shrank; the removed node
// goes to *out.
int avl_remove(avl *t, avl_node **link, const void *key, avl_node **out);
avl_node *avl_lookup(const avl *t, const void *key);
avl_node *avl_find(const avl *t, avl_node *sub, const void *key);
uint64_t avl_count(const avl *t);
void avl_iter_first(pl_map_iter *it, const avl *t, int dir);
void avl_iter_next(pl_map_iter *it);
void avl_free(avl *t);
// 1 when balances, order and count agree, else 0.
int avl_check(const avl *t);
