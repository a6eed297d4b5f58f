/*
 * Splices whole lists in constant time and verifies the links of a ring. The splices rewire only
 * the two seams and then reset the source head. The checks follow next and compare each prev on
 * the way, with list_check entering through the head's embedded node.
 */
#include "libpal/basic/pl_list.h"

#include "liblog/log2.h"
#include "libpal/os/os_panic.h"

void list_del_from(list_head *h, list_node *n)
{
    PL_ASSERT(!list_empty(h));
    list_del(n);
}

void list_append_list(list_head *to, list_head *from)
{
    if (list_empty(from))
        return;
    list_node *first = from->n.next;
    list_node *last = from->n.prev;
    list_node *to_last = to->n.prev;
    to_last->next = first;
    first->prev = to_last;
    last->next = &to->n;
    to->n.prev = last;
    // The old head still points into nodes that now belong to the other ring, so it must be reset.
    list_head_init(from);
}

void list_prepend_list(list_head *to, list_head *from)
{
    if (list_empty(from))
        return;
    list_node *first = from->n.next;
    list_node *last = from->n.prev;
    list_node *to_first = to->n.next;
    last->next = to_first;
    to_first->prev = last;
    to->n.next = first;
    first->prev = &to->n;
    list_head_init(from);
}

static list_node *corrupt(list_node *bad, unsigned count, list_node *start, const char *abort_text)
{
    if (abort_text == NULL)
        return NULL;
    log_err("pal", "%s: prev corrupt in node %p (%u) of %p\n", abort_text, (void *)bad, count,
            (void *)start);
    pl_assert_trap();
}

list_node *list_check_node(list_node *n, const char *abort_text)
{
    PL_CHK_ASSERT(n != NULL, NULL);
    list_node *prev = n;
    unsigned k = 1;
    // The walk ends even if next loops back early: in n, A, B, A the second visit finds A's prev
    // is n, not B.
    for (list_node *cur = n->next; cur != n; cur = cur->next, k++) {
        // A null next is as broken as a wrong prev; report the node before it.
        if (cur == NULL)
            return corrupt(prev, k - 1, n, abort_text);
        if (cur->prev != prev)
            return corrupt(cur, k, n, abort_text);
        prev = cur;
    }
    // The loop stops on reaching n before testing n's own prev, the link that closes the ring.
    if (n->prev != prev)
        return corrupt(n, 0, n, abort_text);
    return n;
}

list_head *list_check(list_head *h, const char *abort_text)
{
    PL_CHK_ASSERT(h != NULL, NULL);
    return list_check_node(&h->n, abort_text) ? h : NULL;
}
