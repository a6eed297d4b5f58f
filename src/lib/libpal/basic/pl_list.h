#pragma once
// Intrusive circular doubly linked list: nodes live inside the caller's
// records; "off" is the node's offset within its record (offsetof). No locking.

#include <stddef.h>

typedef struct list_node {
    struct list_node *next;
    struct list_node *prev;
} list_node;

// The anchor of a circular list; empty when it points to itself.
typedef struct list_head {
    list_node n;
} list_head;

static inline void list_head_init(list_head *h)
{
    h->n.next = &h->n;
    h->n.prev = &h->n;
}

static inline int list_empty(const list_head *h)
{
    return h->n.next == &h->n;
}

static inline void list_link_between(list_node *n, list_node *prev, list_node *next)
{
    n->next = next;
    n->prev = prev;
    prev->next = n;
    next->prev = n;
}

static inline void list_add(list_head *h, list_node *n)
{
    list_link_between(n, &h->n, h->n.next);
}

static inline void list_add_tail(list_head *h, list_node *n)
{
    list_link_between(n, h->n.prev, &h->n);
}

static inline void list_add_after(list_head *h, list_node *p, list_node *n)
{
    (void)h;
    list_link_between(n, p, p->next);
}

static inline void list_add_before(list_head *h, list_node *p, list_node *n)
{
    (void)h;
    list_link_between(n, p->prev, p);
}

// Unlinks n; n's own links keep their old values.
static inline void list_del(list_node *n)
{
    n->prev->next = n->next;
    n->next->prev = n->prev;
}

static inline void list_del_init(list_node *n)
{
    list_del(n);
    n->next = n;
    n->prev = n;
}

// Stops the process when h is empty, then unlinks n.
void list_del_from(list_head *h, list_node *n);

// n takes o's place; o's links keep their old values.
static inline void list_swap(list_node *o, list_node *n)
{
    n->next = o->next;
    n->prev = o->prev;
    n->next->prev = n;
    n->prev->next = n;
}

static inline void *list_node_to_off(list_node *n, size_t off)
{
    return (char *)n - off;
}

static inline list_node *list_node_from_off(void *record, size_t off)
{
    return (list_node *)((char *)record + off);
}

static inline void *list_entry_or_null(const list_head *h, list_node *n, size_t off)
{
    return n == &h->n ? NULL : list_node_to_off(n, off);
}

static inline void *list_top(const list_head *h, size_t off)
{
    return list_entry_or_null(h, h->n.next, off);
}

static inline void *list_tail(const list_head *h, size_t off)
{
    return list_entry_or_null(h, h->n.prev, off);
}

static inline void *list_pop(list_head *h, size_t off)
{
    if (list_empty(h))
        return NULL;
    list_node *n = h->n.next;
    list_del(n);
    return list_node_to_off(n, off);
}

// All nodes of from move, in order, to the end (append) or the front
// (prepend) of to; from is left empty.
void list_append_list(list_head *to, list_head *from);
void list_prepend_list(list_head *to, list_head *from);

// Walks the ring from n checking every prev link. A broken link stops the
// process when abort_text is given, else gives NULL; a sound ring gives n.
list_node *list_check_node(list_node *n, const char *abort_text);
list_head *list_check(list_head *h, const char *abort_text);
