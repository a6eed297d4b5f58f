// Height-balanced tree; balance = height(right) - height(left). Sides are
// -1 (left) and +1 (right) in the algorithms, index 0 and 1 in link[].
#include "libpal/basic/avl.h"

#include <cstring>

#include "libpal/comm/verr.h"
#include "libpal/env/os_malloc.h"
#include "libpal/os/os_panic.h"

namespace {

constexpr int side_idx(int s)
{
    return s > 0 ? 1 : 0;
}

// Copies up to the NUL, so with the DUP flags keys and values must be strings.
void *pool_copy(avl *t, const void *s)
{
    return mem_pool_mgr_strdup(t->hpool, static_cast<const char *>(s));
}

// Releases in one way at most: a pool copy goes back to the pool even if the other flags are set.
// With none of the three flags the value stays the caller's.
void avl_release_value(avl *t, void *value)
{
    if (value == NULL)
        return;
    if (t->flags & PL_MAP_F_VAL_DUP)
        mem_pool_mgr_free(t->hpool, value);
    else if (t->flags & PL_MAP_F_VAL_FREE)
        os_free(value);
    else if ((t->flags & PL_MAP_F_VAL_CB) && t->value_free != NULL)
        t->value_free(t->user_arg, value);
}

// Called when side d of *link has become one taller than before relative to the other, by an
// insertion there or a removal opposite. Rotates if the balance would reach 2 and returns the
// balance of the new top. After an insertion a non-zero result means the subtree grew; after a
// removal zero means it shrank.
int avl_rebalance(avl_node **link, int d)
{
    avl_node *p = *link;
    int b = p->balance;
    if (b != d) {
        p->balance = b + d;
        return p->balance;
    }
    const int s = d;
    avl_node *h = p->link[side_idx(s)];
    const int c = h->balance;
    // Single rotation. With s = 1 and c = 1 both balances become 0. c = 0 happens just after a
    // removal and gives h -1 and p +1, with the height unchanged.
    if (c != -s) {
        p->link[side_idx(s)] = h->link[side_idx(-s)];
        h->link[side_idx(-s)] = p;
        *link = h;
        h->balance = c - s;
        p->balance = s - c;
        return h->balance;
    }
    // h leans inwards, so its inner child g becomes the top; a single rotation would just move the
    // excess to the other side.
    avl_node *g = h->link[side_idx(-s)];
    p->link[side_idx(s)] = g->link[side_idx(-s)];
    h->link[side_idx(-s)] = g->link[side_idx(s)];
    g->link[side_idx(s)] = h;
    g->link[side_idx(-s)] = p;
    *link = g;
    // p and h each take one subtree of g, and the one given the shorter leans away from it: s = 1
    // with g at +1 gives p -1 and h 0. g is reset last because both lines read it.
    p->balance = g->balance == s ? -s : 0;
    h->balance = g->balance == -s ? s : 0;
    g->balance = 0;
    return 0;
}

// side 0 takes the leftmost node, 1 the rightmost.
int avl_remove_extreme(avl_node **link, int side, avl_node **out)
{
    // The subtree must not be empty. Returns 1 if it became shorter; the node in out keeps its old
    // links, which the caller overwrites.
    avl_node *p = *link;
    if (p->link[side] == NULL) {
        *out = p;
        *link = p->link[1 - side];
        return 1;
    }
    if (!avl_remove_extreme(&p->link[side], side, out))
        return 0;
    // Taking a node from the left weighs like adding one on the right, hence the opposite sign.
    return avl_rebalance(link, side == 0 ? 1 : -1) == 0 ? 1 : 0;
}

void free_nodes(avl *t, avl_node *n)
{
    if (n == NULL)
        return;
    // Children first, as their links are read from the node about to be freed.
    free_nodes(t, n->link[0]);
    free_nodes(t, n->link[1]);
    mem_slab_mgr_free(t->hslab, n);
}

void release_values(avl *t, avl_node *n)
{
    if (n == NULL)
        return;
    // In key order, so a value callback sees the values in ascending order of their keys.
    release_values(t, n->link[0]);
    avl_release_value(t, n->value);
    n->value = NULL;
    release_values(t, n->link[1]);
}

// Height of the subtree, or -1 when a balance is wrong below it.
int check_height(const avl_node *n)
{
    if (n == NULL)
        return 0;
    int l = check_height(n->link[0]);
    int r = check_height(n->link[1]);
    if (l < 0 || r < 0)
        return -1;
    if (n->balance != r - l || n->balance < -1 || n->balance > 1)
        return -1;
    return 1 + (l > r ? l : r);
}

// A NULL node is the end mark that avl_iter_next and the loops over the iterator test.
void iter_set_current(pl_map_iter *it, avl_node *n)
{
    it->node = n;
    it->key = n ? n->key : NULL;
    it->value = n ? n->value : NULL;
    it->cur_value = it->value;
    it->pos = reinterpret_cast<intptr_t>(it->key);
}

// Pushes n and its near-side descendants but the last, which becomes current.
void iter_descend(pl_map_iter *it, avl_node *n)
{
    const int nearside = it->dir ? 1 : 0;
    while (n->link[nearside] != NULL) {
        // The stack holds just the ancestors still to be visited, so its depth stays below the
        // height of the tree.
        PL_ASSERT(it->depth < PL_MAP_ITER_STACK);
        it->stack[it->depth++] = n;
        n = n->link[nearside];
    }
    iter_set_current(it, n);
}

} // namespace

avl *avl_new(const pl_map_conf *conf)
{
    // Without a conf the settings are all zero: no flags, no callbacks.
    pl_map_conf defaults{};
    if (conf == NULL)
        conf = &defaults;
    struct avl *avl = static_cast<struct avl *>(os_zalloc(sizeof(struct avl)));
    PL_CHK_ASSERT(avl != NULL, NULL);
    // Releases what was made when a later check returns early.
    struct undo {
        struct avl *t;
        ~undo()
        {
            if (t == NULL)
                return;
            mem_slab_mgr_exit(t->hslab);
            mem_pool_mgr_exit(t->hpool);
            os_free(t);
        }
    } guard{avl};
    avl->flags = conf->flags;
    avl->value_free = conf->value_free;
    avl->user_arg = conf->user_arg;
    avl->compare = cmp_default_proc(conf->flags, conf->compare);
    avl->hslab = mem_slab_mgr_init(conf->node_alloc_kind, conf->alloc_arg, sizeof(avl_node));
    PL_CHK_ASSERT(avl->hslab != NULL, NULL);
    avl->hpool = mem_pool_mgr_init(conf->pool_alloc_kind, conf->alloc_arg);
    PL_CHK_ASSERT(avl->hpool != NULL, NULL);
    avl->root = NULL;
    avl->count = 0;
    // Disarms the guard; from here the caller owns the tree and ends it with avl_free.
    guard.t = NULL;
    return avl;
}

// Inserts or replaces below *link. Returns 1 if the subtree grew, 0 if its height stayed and a
// negative code on failure. An insertion can return 0 too, so avl_set looks at the count to tell
// it from a replacement.
int mkNode(avl *t, avl_node **link, const void *key, void *value)
{
    avl_node *p = *link;
    if (p == NULL) {
        avl_node *node = static_cast<avl_node *>(mem_slab_mgr_alloc(t->hslab));
        PL_CHK_ASSERT(node != NULL, VERR_NO_MEMORY);
        void *k = const_cast<void *>(key);
        void *v = value;
        if (t->flags & PL_MAP_F_KEY_DUP)
            k = pool_copy(t, key);
        if ((t->flags & PL_MAP_F_VAL_DUP) && value != NULL)
            v = pool_copy(t, value);
        // A NULL value is legal, so a NULL v counts as a failed copy just when there was something
        // to copy.
        if (((t->flags & PL_MAP_F_KEY_DUP) && k == NULL) || (value != NULL && v == NULL)) {
            if (t->flags & PL_MAP_F_KEY_DUP)
                mem_pool_mgr_free(t->hpool, k);
            if (t->flags & PL_MAP_F_VAL_DUP)
                mem_pool_mgr_free(t->hpool, v);
            mem_slab_mgr_free(t->hslab, node);
            return VERR_NO_MEMORY;
        }
        node->key = k;
        node->value = v;
        node->link[0] = node->link[1] = NULL;
        node->balance = 0;
        *link = node;
        t->count++;
        return 1;
    }

    int c = cmp_sign(t->compare(key, p->key));
    if (c != 0) {
        int r = mkNode(t, &p->link[side_idx(c)], key, value);
        // An error or an unchanged height needs no balancing on the way up.
        if (r <= 0)
            return r;
        return avl_rebalance(link, c) != 0 ? 1 : 0;
    }

    // Present: make the copies first so that a failure leaves the node intact.
    void *k = const_cast<void *>(key);
    void *v = value;
    if (t->flags & PL_MAP_F_KEY_DUP) {
        k = pool_copy(t, key);
        if (k == NULL)
            return VERR_NO_MEMORY;
    }
    if ((t->flags & PL_MAP_F_VAL_DUP) && value != NULL) {
        v = pool_copy(t, value);
        if (v == NULL) {
            if (t->flags & PL_MAP_F_KEY_DUP)
                mem_pool_mgr_free(t->hpool, k);
            return VERR_NO_MEMORY;
        }
    }
    // The old key goes after the copy is made, so the caller may pass the key this node already
    // holds.
    if (t->flags & PL_MAP_F_KEY_DUP)
        mem_pool_mgr_free(t->hpool, p->key);
    // The pointer is replaced even though the keys compare equal: without KEY_DUP it is the latest
    // key passed that must stay valid.
    p->key = k;
    // Storing the value already held must not release it.
    if (p->value != v)
        avl_release_value(t, p->value);
    p->value = v;
    return 0;
}

// Returns 1 for a new key, 0 for a replaced value and a negative code on failure. A NULL key is
// refused where keys are strings; otherwise it goes to the compare function like the rest.
int avl_set(avl *t, const void *key, void *value)
{
    PL_CHK_ASSERT(t != NULL, VERR_INVALID_PARAMETER);
    if (key == NULL && (t->flags & (PL_MAP_F_KEY_DUP | PL_MAP_F_KEY_STR)))
        return VERR_INVALID_PARAMETER;
    uint64_t before = t->count;
    int r = mkNode(t, &t->root, key, value);
    if (r < 0)
        return r;
    return t->count != before ? 1 : 0;
}

// Returns whether the subtree shrank, not whether the key was found: that shows in out, which the
// caller must set to NULL before. The node is unlinked here and freed by avl_del.
int avl_remove(avl *t, avl_node **link, const void *key, avl_node **out)
{
    avl_node *p = *link;
    if (p == NULL)
        return 0;
    int c = cmp_sign(t->compare(key, p->key));
    if (c != 0) {
        if (!avl_remove(t, &p->link[side_idx(c)], key, out))
            return 0;
        return avl_rebalance(link, -c) == 0 ? 1 : 0;
    }

    *out = p;
    // The key passed in may be this very copy; nothing compares with it after this point.
    if (t->flags & PL_MAP_F_KEY_DUP) {
        mem_pool_mgr_free(t->hpool, p->key);
        p->key = NULL;
    }
    avl_release_value(t, p->value);
    p->value = NULL;
    t->count--;

    // With one child or none, the child moves up and the subtree is one shorter.
    if (p->link[0] == NULL) {
        *link = p->link[1];
        return 1;
    }
    if (p->link[1] == NULL) {
        *link = p->link[0];
        return 1;
    }
    // Take the replacement from the taller side (left when equal), so no
    // rotation is needed here.
    avl_node *rep = NULL;
    int shrank;
    int delta;
    if (p->balance > 0) {
        // The smallest key on the right, or below the largest on the left, is the neighbour in
        // order, so it can stand in p's place.
        shrank = avl_remove_extreme(&p->link[1], 0, &rep);
        delta = -1;
    } else {
        shrank = avl_remove_extreme(&p->link[0], 1, &rep);
        delta = 1;
    }
    // Copied after the extraction, since that may have rotated the subtree and changed p's link.
    rep->link[0] = p->link[0];
    rep->link[1] = p->link[1];
    rep->balance = p->balance;
    *link = rep;
    if (!shrank)
        return 0;
    // A balance of 1 or -1 becomes 0 and the subtree is shorter; 0 becomes 1 and the height stays.
    rep->balance += delta;
    return rep->balance == 0 ? 1 : 0;
}

int avl_del(avl *t, const void *key)
{
    PL_CHK_ASSERT(t != NULL, 0);
    if (key == NULL && (t->flags & (PL_MAP_F_KEY_DUP | PL_MAP_F_KEY_STR)))
        return 0;
    avl_node *out = NULL;
    avl_remove(t, &t->root, key, &out);
    if (out == NULL)
        return 0;
    mem_slab_mgr_free(t->hslab, out);
    return 1;
}

// Searches from sub down, which need not be the root; a NULL sub finds nothing.
avl_node *avl_find(const avl *t, avl_node *sub, const void *key)
{
    PL_CHK_ASSERT(t != NULL, NULL);
    if (key == NULL && (t->flags & (PL_MAP_F_KEY_DUP | PL_MAP_F_KEY_STR)))
        return NULL;
    avl_node *n = sub;
    while (n != NULL) {
        int c = t->compare(key, n->key);
        if (c == 0)
            return n;
        n = n->link[c < 0 ? 0 : 1];
    }
    return NULL;
}

avl_node *avl_lookup(const avl *t, const void *key)
{
    PL_CHK_ASSERT(t != NULL, NULL);
    return avl_find(t, t->root, key);
}

uint64_t avl_count(const avl *t)
{
    PL_CHK_ASSERT(t != NULL, 0);
    return t->count;
}

// dir 0 walks upwards through the keys, anything else downwards. The iterator holds plain node
// pointers, so the tree must not change during the walk.
void avl_iter_first(pl_map_iter *it, const avl *t, int dir)
{
    PL_CHK_ASSERT_V(it != NULL && t != NULL);
    it->dir = dir ? 1 : 0;
    it->depth = 0;
    if (t->root == NULL) {
        iter_set_current(it, NULL);
        return;
    }
    iter_descend(it, t->root);
}

void avl_iter_next(pl_map_iter *it)
{
    PL_CHK_ASSERT_V(it != NULL);
    avl_node *cur = static_cast<avl_node *>(it->node);
    if (cur == NULL)
        return;
    // The next node is the near end of the far subtree, or without one the ancestor pushed last;
    // with an empty stack the walk is over.
    const int farside = it->dir ? 0 : 1;
    if (cur->link[farside] != NULL) {
        iter_descend(it, cur->link[farside]);
        return;
    }
    if (it->depth == 0) {
        iter_set_current(it, NULL);
        return;
    }
    iter_set_current(it, static_cast<avl_node *>(it->stack[--it->depth]));
}

void avl_free(avl *t)
{
    if (t == NULL)
        return;
    // Values go first: releasing them needs the nodes that hold them and the pool their copies
    // came from.
    release_values(t, t->root);
    free_nodes(t, t->root);
    t->root = NULL;
    mem_slab_mgr_exit(t->hslab);
    mem_pool_mgr_exit(t->hpool);
    os_free(t);
}

// Returns 1 if heights, key order and count all agree, for use in tests and assertions.
int avl_check(const avl *t)
{
    PL_CHK_ASSERT(t != NULL, 0);
    if (check_height(t->root) < 0)
        return 0;
    pl_map_iter it;
    memset(&it, 0, sizeof(it));
    uint64_t n = 0;
    const void *prev = NULL;
    for (avl_iter_first(&it, t, 0); it.node != NULL; avl_iter_next(&it)) {
        // Equal neighbours fail too, as keys are unique. The test is on n and not on prev because
        // NULL can be a key.
        if (n > 0 && t->compare(prev, it.key) >= 0)
            return 0;
        prev = it.key;
        n++;
    }
    return n == t->count ? 1 : 0;
}
