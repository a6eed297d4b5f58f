#pragma once
// Blocking FIFO of pointers for any number of producers and exactly one
// consumer, optionally bounded. Wrapped mode allocates a {next, item} node per
// push; intrusive mode (not_alloc_node) links items through their first word.

#include <stdint.h>

typedef void (*queue_item_fn)(void *user_data, void *item);

typedef struct queue_param {
    void *user_data;          // handed to item_cb
    int32_t max;              // 0 = unbounded
    uint8_t not_alloc_node;   // items are intrusive: their first word is the link
    queue_item_fn item_cb;    // gets wrapped items that queue_del/queue_clear drop
} queue_param;

typedef struct queue queue;

queue *queue_init(const queue_param *param);
// Appends item, waiting up to timeout_ms (-1 = no limit) while the queue is
// full. 0; -2 when the time ran out while full; -1 when still full after a
// wake-up with no time left, on a wait failure or when no node can be made.
int queue_push_wait(queue *hq, void *item, int timeout_ms);
int queue_push(queue *hq, void *item);
// The oldest item, waiting up to timeout_ms (-1 = no limit) while empty;
// NULL when none arrived in time or the wait failed. An unlimited wait
// returns only with an item (or on a wait failure), never spuriously.
// Consumer thread only.
void *queue_pop_wait(queue *hq, int timeout_ms);
void *queue_pop(queue *hq);
int queue_size(const queue *hq);
int queue_isfull(const queue *hq);
int queue_empty(const queue *hq);
// Wrapped queues only: removes the first node holding item, 0, else -1.
// For the owner while the consumer is not popping.
int queue_del(queue *hq, void *item);
// Drops every item (item_cb for wrapped ones) and resets both events: 0.
int queue_clear(queue *hq);
// queue_clear, then queue_free: 0.
int queue_close(queue *hq);
void queue_free(queue *hq);
