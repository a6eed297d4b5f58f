#pragma once
// The poller's back end. It keeps the classic select back end's record and
// results but waits with poll(2), so descriptors of 1024 and above work.
#include "libpal/os/os_poller.h"

os_poller *os_poller_select_init(void *priv);
void os_poller_select_exit(os_poller *poller);
void os_poller_select_kill(os_poller *poller);
void os_poller_select_spak(os_poller *poller);
int os_poller_select_wait(os_poller *poller, os_poller_func func, int timeout_ms, intptr_t arg);
int os_poller_select_insert(os_poller *poller, const os_poller_object *object, unsigned bits, void *user);
int os_poller_select_remove(os_poller *poller, const os_poller_object *object);
int os_poller_select_modify(os_poller *poller, const os_poller_object *object, unsigned bits, void *user);
// Stores {fd, bits, user}, updating an entry with the same descriptor; the
// caller holds the lock. 1 stored, 0 when the list cannot be made.
int os_poller_select_list_set(os_poller *poller, int fd, unsigned bits, void *user);
// Replaces a broken wake pair; the caller holds the lock. 0 or -1.
int os_poller_reset_pair(os_poller *poller);
