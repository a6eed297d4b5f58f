// Producers append under the mutex; the consumer takes the whole producer
// list in one step and drains it privately, so it rarely meets the lock.
#include "libpal/basic/queue.h"

#include <atomic>

#include "libpal/env/os_clock.h"
#include "libpal/env/os_malloc.h"
#include "libpal/env/os_mutex.h"
#include "libpal/os/os_panic.h"

namespace {

constexpr uint8_t FALSE = 0;

// The link comes first so that an intrusive item, whose first word is its link, can be cast to
// qnode. For such items the code touches next but not item, since the object may be no larger than
// one pointer.
struct qnode {
    qnode *next;
    void *item;
};

} // namespace

struct queue {
    void *user_data;
    qnode *head;   // producer list, oldest first
    qnode *tail;   // meaningful only while head is set
    // queue_pop_wait reads and changes this list without the mutex, which is why only one thread
    // may pop.
    qnode *clist;  // taken over by the consumer, oldest first
    int32_t max;
    // Covers both lists: it rises after a push has linked its node and falls when an item leaves,
    // so moving head to clist does not change it.
    std::atomic<int32_t> count;
    os_mutex_t *mutex;
    pcond *not_empty;
    pcond *not_full;
    uint8_t not_alloc_node;
    queue_item_fn item_cb;
};

namespace {

// Milliseconds left until deadline: -1 without limit, 0 once it has passed.
int remaining_ms(int timeout_ms, uint64_t deadline)
{
    if (timeout_ms < 0)
        return -1;
    // With deadline 1500 and now 1200, 300 ms are left. A timeout of 0 comes with deadline 0 and
    // so gives 0 at once.
    uint64_t now = os_monotonic_ms();
    return now >= deadline ? 0 : static_cast<int>(deadline - now);
}

void drop_list(queue *q, qnode *n)
{
    while (n != NULL) {
        // The link is read before os_free can take the node away. Intrusive items are only walked
        // past: their memory stays with their owner.
        qnode *next = n->next;
        if (!q->not_alloc_node) {
            if (q->item_cb != NULL)
                q->item_cb(q->user_data, n->item);
            os_free(n);
        }
        n = next;
    }
}

} // namespace

queue *queue_init(const queue_param *param)
{
    // head, tail and clist are not set below, so the code relies on zeroed memory. Without param
    // the same zeros mean an unbounded, wrapped queue with no callback.
    queue *q = static_cast<queue *>(os_zalloc(sizeof(queue)));
    if (q == NULL)
        return NULL;
    // Starts the lifetime of the atomic in raw memory, which allocation alone does not do.
    new (&q->count) std::atomic<int32_t>(0);
    if (param != NULL) {
        q->user_data = param->user_data;
        q->max = param->max;
        q->not_alloc_node = param->not_alloc_node;
        q->item_cb = param->item_cb;
    }
    q->mutex = mutex_malloc();
    q->not_empty = pcond_new();
    q->not_full = pcond_new();
    if (q->mutex == NULL || q->not_empty == NULL || q->not_full == NULL) {
        queue_free(q);
        return NULL;
    }
    return q;
}

// Releases the mutex, the events and the struct, but no nodes. Whatever is still queued has to be
// dropped by queue_clear first, as queue_close does.
void queue_free(queue *hq)
{
    if (hq == NULL)
        return;
    mutex_free(hq->mutex);
    if (hq->not_empty != NULL)
        pcond_free(hq->not_empty);
    if (hq->not_full != NULL)
        pcond_free(hq->not_full);
    os_free(hq);
}

int queue_push_wait(queue *hq, void *item, int timeout_ms)
{
    PL_ASSERT(hq!=NULL);
    void *node = item;
    PL_ASSERT(node!=NULL);

    if (hq->max > 0 && hq->count.load() >= hq->max) {
        // A stale signal from an earlier pop must not end the wait early:
        // wait again while time is left.
        uint64_t deadline = timeout_ms > 0 ? os_monotonic_ms() + static_cast<uint64_t>(timeout_ms) : 0;
        int ms = timeout_ms < 0 ? -1 : timeout_ms;
        for (;;) {
            int rc = pcond_wait(hq->not_full, ms);
            if (rc < 0)
                return rc;
            if (hq->count.load() < hq->max)
                break;
            // With a timeout of 100 ms and a stale wake-up after 30 ms, the next wait gets 70 ms,
            // so the total stays within the limit.
            ms = remaining_ms(timeout_ms, deadline);
            if (ms == 0)
                return -1;
        }
    }

    qnode *n;
    // An intrusive push overwrites the first word of the item, so an item must not be pushed again
    // while it is still queued.
    if (hq->not_alloc_node) {
        n = static_cast<qnode *>(item);
        n->next = NULL;
    } else {
        n = static_cast<qnode *>(os_zalloc(sizeof(qnode)));
        if (n == NULL)
            return -1;
        n->item = item;
    }

    mutex_lock(hq->mutex);
    // The test is on head, not tail: the consumer's takeover clears head alone and leaves tail
    // pointing at a node that may already be freed.
    if (hq->head != NULL)
        hq->tail->next = n;
    else
        hq->head = n;
    hq->tail = n;
    mutex_unlock(hq->mutex);

    // Counted only after the node is reachable, so a consumer that sees
    // count > 0 finds it.
    hq->count.fetch_add(1);
    pcond_signal(hq->not_empty);
    return 0;
}

int queue_push(queue *hq, void *item)
{
    return queue_push_wait(hq, item, 0);
}

void *queue_pop_wait(queue *hq, int timeout_ms)
{
    PL_ASSERT(hq!=NULL);

    if (hq->count.load() == 0) {
        // The event is auto-reset and may hold a signal whose item was
        // already taken; loop on the count until the deadline.
        uint64_t deadline = timeout_ms > 0 ? os_monotonic_ms() + static_cast<uint64_t>(timeout_ms) : 0;
        int ms = timeout_ms < 0 ? -1 : timeout_ms;
        for (;;) {
            if (pcond_wait(hq->not_empty, ms) == -1)
                return NULL;
            if (hq->count.load() > 0)
                break;
            ms = remaining_ms(timeout_ms, deadline);
            if (ms == 0)
                return NULL;
        }
    }

    // Refilling only when clist is empty keeps the order. Push A and B, and the first pop takes
    // both and returns A; C, pushed now, goes to head; the second pop returns B without locking,
    // and the third fetches C.
    if (hq->clist == NULL) {
        mutex_lock(hq->mutex);
        hq->clist = hq->head;
        hq->head = NULL;
        mutex_unlock(hq->mutex);
        // count and the lists are not updated in one step, so the list is checked before n->next
        // is read.
        if (hq->clist == NULL)
            return NULL;
    }

    qnode *n = hq->clist;
    hq->clist = n->next;
    void *item;
    if (hq->not_alloc_node) {
        item = n;
    } else {
        item = n->item;
        os_free(n);
    }

    hq->count.fetch_sub(1);
    pcond_signal(hq->not_full);
    return item;
}

void *queue_pop(queue *hq)
{
    return queue_pop_wait(hq, 0);
}

int queue_size(const queue *hq)
{
    PL_ASSERT(hq!=NULL);
    return hq->count.load();
}

int queue_isfull(const queue *hq)
{
    PL_ASSERT(hq!=NULL);
    return hq->max > 0 && hq->count.load() >= hq->max ? 1 : 0;
}

int queue_empty(const queue *hq)
{
    PL_ASSERT(hq!=NULL);
    return hq->count.load() == 0 ? 1 : 0;
}

int queue_del(queue *hq, void *item)
{
    PL_ASSERT(hq!=NULL);
    queue *ctx = hq;
    // The search compares n->item, a field that exists only in wrapped nodes; in an intrusive item
    // the same offset holds the item's own data.
    PL_ASSERT(ctx->not_alloc_node == FALSE);

    qnode *found = NULL;
    mutex_lock(hq->mutex);
    qnode *prev = NULL;
    for (qnode *n = hq->head; n != NULL; prev = n, n = n->next) {
        if (n->item == item) {
            if (prev != NULL)
                prev->next = n->next;
            else
                hq->head = n->next;
            // Removing the newest node moves tail back to its predecessor. If it was the only
            // node, both head and tail become null.
            if (hq->tail == n)
                hq->tail = prev;
            found = n;
            break;
        }
    }
    if (found == NULL) {
        prev = NULL;
        for (qnode *n = hq->clist; n != NULL; prev = n, n = n->next) {
            if (n->item == item) {
                if (prev != NULL)
                    prev->next = n->next;
                else
                    hq->clist = n->next;
                found = n;
                break;
            }
        }
    }
    if (found != NULL) {
        // The callback runs with the mutex held, so producers wait until it returns.
        if (hq->item_cb != NULL)
            hq->item_cb(hq->user_data, found->item);
        os_free(found);
    }
    mutex_unlock(hq->mutex);

    if (found == NULL)
        return -1;
    hq->count.fetch_sub(1);
    return 0;
}

int queue_clear(queue *hq)
{
    PL_ASSERT(hq!=NULL);
    mutex_lock(hq->mutex);
    drop_list(hq, hq->head);
    drop_list(hq, hq->clist);
    hq->head = hq->tail = hq->clist = NULL;
    mutex_unlock(hq->mutex);
    hq->count.store(0);
    pcond_reset(hq->not_empty);
    pcond_reset(hq->not_full);
    return 0;
}

int queue_close(queue *hq)
{
    PL_ASSERT(hq!=NULL);
    // Clearing locks the mutex and resets the events, so it has to come before queue_free destroys
    // them.
    queue_clear(hq);
    queue_free(hq);
    return 0;
}
