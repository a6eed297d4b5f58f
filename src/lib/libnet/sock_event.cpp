/*
 * Runs one background thread that waits on a poller and hands socket events to registered
 * handlers. sock_add_event and sock_add_listen put an entry on a shared list and into the poller,
 * with the entry itself as the poller's user pointer. After each wait the thread drops entries
 * marked for removal, closes silent ones and runs the cycle callback. sock_env_init must come
 * before any registration, and sock_env_exit stops the thread before it frees what the thread
 * uses. Where both locks are needed, g_env_lock is taken before g_param_lock.
 */
#include "libnet/sock_event.h"

#include <stdio.h>
#include <string.h>

#include <mutex>

#include "liblog/log2.h"
#include "libnet/sock_cli.h"
#include "libpal/env/os_clock.h"
#include "libpal/env/os_malloc.h"
#include "libpal/env/os_mutex.h"
#include "libpal/os/os_panic.h"

#define TAG "net"
#define SOCK_WORK_NAME_SIZE 64

// Held while the shared poller is created, replaced by null or given new parameters, so it cannot
// be freed in the middle of such a change.
static std::mutex g_env_lock;
// The time-outs and the cycle callback of every poller: set from any thread,
// read by the poller. The callback runs under it, so that once a new one is
// set the old one is neither running nor called again.
static std::mutex g_param_lock;
static poller_event *g_poller_event;
static os_poller *g_poller;

static int64_t sock_now(void)
{
    return (int64_t)os_monotonic_ms();
}

// ---- removal ----

void sock_del_event(poller_event *pe, sock_ectx *ectx)
{
    PL_ASSERT_IMP(TAG, ectx->type == SOCKET_TYPE_EVENT || ectx->type == SOCKET_TYPE_LISTEN,
                  "ectx->type == SOCKET_TYPE_EVENT");
    os_poller_object obj = {OS_POLLER_OBJECT_SOCKET, ectx->sock};
    // The poller holds a pointer to the entry, so it has to let go before the entry is freed. The
    // socket is not closed here.
    os_poller_remove(pe->poller, &obj);
    lbuf_free_item(pe->events, ectx);
}

int sock_del_event_proc(sock_ectx *ectx)
{
    PL_ASSERT_IMP(TAG, ectx->type == SOCKET_TYPE_EVENT || ectx->type == SOCKET_TYPE_LISTEN,
                  "ectx->type == SOCKET_TYPE_EVENT");
    // Only a mark: sock_event_check frees the entry later on the poller thread, which lets a
    // handler ask for the removal of its own entry. Until then events may still reach the handler,
    // so its argument must stay valid; the caller must not use the entry afterwards.
    __atomic_store_n(&ectx->req_del, 1, __ATOMIC_RELEASE);
    if (g_poller)
        os_poller_spak(g_poller);
    return 0;
}

// Entries asked away are dropped (their owner keeps the socket); silent
// ones are dropped and their sockets closed, since nobody else holds them.
static void sock_event_check(poller_event *pe)
{
    int first_recv_timeout, idle_timeout;
    {
        // Copied out so that g_param_lock is released before the list is locked.
        std::lock_guard<std::mutex> g(g_param_lock);
        first_recv_timeout = pe->first_recv_timeout;
        idle_timeout = pe->idle_timeout;
    }
    int64_t now = sock_now();
    lbuf_iter it;
    lbuf_lock(pe->events);
    lbuf_iter_init(pe->events, &it);
    for (void *item; (item = lbuf_iter_next(&it)) != nullptr;) {
        auto *e = static_cast<sock_ectx *>(item);
        if (__atomic_load_n(&e->req_del, __ATOMIC_ACQUIRE)) {
            log_verb(TAG, "ectx=%p req_del", (void *)e);
            sock_del_event(pe, e);
            continue;
        }
        // Listening sockets may be quiet for any length of time, so the time-outs skip them.
        if (e->type != SOCKET_TYPE_EVENT)
            continue;
        // The first limit applies until an event arrives, the idle one from then on. With 5000 and
        // 60000, an entry that saw no event goes at the first check 5000 ms after it was added;
        // one that did goes 60000 ms after its last event. A limit of 0 turns the check off.
        int limit = e->first_recv ? first_recv_timeout : idle_timeout;
        if (limit == 0 || now - e->last_ms < limit)
            continue;
        if (e->first_recv)
            log_verb(TAG, "ectx=%p first_recv_timeout=%d kill", (void *)e, limit);
        else
            log_verb(TAG, "ectx=%p, idle_timeout=%d kill", (void *)e, limit);
        // Read out first, because sock_del_event frees the entry. The close comes last, so the
        // poller never watches a closed socket.
        os_socket_t s = e->sock;
        sock_del_event(pe, e);
        sock_tcp_close(s);
    }
    lbuf_unlock(pe->events);
}

// ---- dispatch ----

struct sock_work_start {
    sock_work_fn work;
    os_socket_t sock;
    void *arg;
};

static int32_t sock_work_thread(void *p)
{
    // Copied and freed before the work begins, so the block is not held for as long as the
    // connection lives.
    sock_work_start st = *static_cast<sock_work_start *>(p);
    os_free(p);
    return st.work(st.sock, st.arg);
}

static void sock_accept_all(sock_ectx *e)
{
    // Takes connections until none is waiting, so one wake-up can serve several.
    for (;;) {
        os_ipaddr peer;
        os_ipaddr_clear(&peer);
        os_socket_t s = os_socket_accept(e->sock, &peer);
        if (s == nullptr)
            return;
        // The handler runs on the poller thread and takes over the socket; while it runs, no other
        // event is served. Without a handler each connection gets a thread of its own.
        if (e->handler) {
            reinterpret_cast<sock_accept_fn>(e->handler)(s, &peer, e->arg);
            continue;
        }
        PL_ASSERT_IMP(TAG, e->work_proc != NULL, "tctx->work_proc!=NULL");
        auto *st = static_cast<sock_work_start *>(os_zalloc(sizeof(sock_work_start)));
        char name[SOCK_WORK_NAME_SIZE];
        snprintf(name, sizeof(name), "%s_work", e->name);
        os_thread *t = nullptr;
        if (st) {
            *st = {e->work_proc, s, e->arg};
            t = os_thread_init2(name, sock_work_thread, st, 0, nullptr);
        }
        // Covers a failed allocation as well as a failed thread start. Nobody has taken over the
        // socket yet, so it is closed here.
        if (t == nullptr) {
            log_lvl(LOG_L_ERR | LOG_F_ERRNO, TAG, "os_thread_init error: ");
            os_free(st);
            sock_tcp_close(s);
            return;
        }
        // Nobody waits for this thread, so its handle is given up at once.
        os_thread_release(t);
    }
}

static void sock_events_callback(os_poller *, const os_poller_object *, unsigned bits, void *user)
{
    PL_ASSERT_IMP(TAG, user != NULL, "ctx!=NULL");
    auto *e = static_cast<sock_ectx *>(user);
    switch (e->type) {
    case SOCKET_TYPE_EVENT:
        // Updated before the handler runs. Any event counts, not just received data, and it moves
        // the entry from the first time-out to the idle one.
        e->first_recv = 0;
        e->last_ms = sock_now();
        // A negative result asks for removal. The entry is still valid at this point even if the
        // handler has marked it itself, since marked entries are freed on this same thread after
        // the wait. The socket stays with its owner.
        if (reinterpret_cast<sock_event_fn>(e->handler)(e->sock, bits, e->arg) < 0)
            sock_del_event_proc(e);
        break;
    case SOCKET_TYPE_PLAIN:
        // The result is ignored: an entry of this type is neither removed by its handler nor
        // subject to time-outs.
        reinterpret_cast<sock_event_fn>(e->handler)(e->sock, bits, e->arg);
        break;
    case SOCKET_TYPE_LISTEN:
        sock_accept_all(e);
        break;
    default:
        log_crit(TAG, "invalid ctx=%p\n", (void *)e);
    }
}

static int32_t sock_events_thread(void *arg)
{
    auto *pe = static_cast<poller_event *>(arg);
    log_verb(TAG, "==>\n");
    for (;;) {
        int r = os_poller_wait(pe->poller, sock_events_callback, pe->wait_ms, (intptr_t)pe);
        // Tested straight after the wait, so once a stop is seen no further check or cycle
        // callback runs.
        if (__atomic_load_n(&pe->stop, __ATOMIC_ACQUIRE)) {
            log_verb(TAG, "<==\n");
            return 0;
        }
        if (r < 0)
            log_lvl(LOG_L_DBG | LOG_F_ERRNO, TAG, "os_poller_wait error: ");
        sock_event_check(pe);
        std::lock_guard<std::mutex> g(g_param_lock);
        // The callback must not call sock_event_set_param: that would lock g_param_lock, a
        // non-recursive mutex, a second time on this thread.
        if (pe->cycle_cb)
            pe->cycle_cb(pe->cycle_arg);
    }
}

// ---- the record ----

poller_event *poller_event_open(void)
{
    // Zeroed memory means no stop request, no cycle callback and both time-outs off until
    // sock_event_set_param is called.
    auto *pe = static_cast<poller_event *>(os_zalloc(sizeof(poller_event)));
    if (pe == nullptr) {
        log_crit(TAG, "os_poller_init failed\n");
        return nullptr;
    }
    pe->wait_ms = SOCK_EVENT_WAIT_MS;
    pe->poller = os_poller_init(pe);
    if (pe->poller == nullptr)
        log_crit(TAG, "os_poller_init failed\n");
    os_poller_attach(pe->poller);
    // The list exists before the thread that walks it.
    lbuf_param lp = {"events", nullptr, nullptr, nullptr, 0};
    pe->events = lbuf_new(&lp);
    if (pe->events == nullptr)
        log_crit(TAG, "lbuf_init failed");
    pe->thread = os_thread_init2("listen", sock_events_thread, pe, 0, nullptr);
    if (pe->thread == nullptr)
        log_crit(TAG, "os_thread_init failed");
    return pe;
}

int poller_event_stop(poller_event *pe)
{
    // A second call does nothing, because the thread pointer is cleared at the end of the first.
    if (pe == nullptr || pe->thread == nullptr)
        return 0;
    int expected = 0;
    // Set before the poller is killed, so that the thread finds the flag when its wait returns.
    __atomic_compare_exchange_n(&pe->stop, &expected, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    os_poller_kill(pe->poller);
    int32_t res = 0;
    int r = os_thread_wait_kill_exit(pe->thread, 1000, &res);
    if (r != 0)
        log_err(TAG, "os_thread_wait_kill_exit ret=%d error=%d\n", r, res);
    pe->thread = nullptr;
    return 0;
}

void poller_event_free(poller_event *pe)
{
    if (pe == nullptr)
        return;
    // Call only after poller_event_stop: the thread uses both the poller and the list.
    os_poller_exit(pe->poller);
    lbuf_free(pe->events);
    os_free(pe);
}

int sock_env_init(void)
{
    {
        std::lock_guard<std::mutex> g(g_env_lock);
        // Repeated calls share the one poller. There is no count of users, so a single
        // sock_env_exit ends it for all of them.
        if (g_poller_event != nullptr)
            return 0;
        g_poller_event = poller_event_open();
        g_poller = g_poller_event->poller;
    }
    os_sleep(1);
    return 0;
}

poller_event *sock_env_get(void)
{
    // The pointer stays owned by this code and is valid until sock_env_exit.
    return g_poller_event;
}

int sock_env_exit(void)
{
    log_verb(TAG, "==>\n");
    std::lock_guard<std::mutex> g(g_env_lock);
    if (g_poller_event == nullptr)
        return 0;
    // The lock is held while the thread is waited for, so a handler that calls
    // sock_event_set_param at that moment delays the stop.
    poller_event_stop(g_poller_event);
    poller_event_free(g_poller_event);
    g_poller_event = nullptr;
    g_poller = nullptr;
    log_verb(TAG, "<==\n");
    return 0;
}

void sock_event_set_param(int first_recv_timeout, int idle_timeout, sock_cycle_fn cb, void *arg)
{
    std::lock_guard<std::mutex> e(g_env_lock);
    poller_event *pe = g_poller_event;
    // Without a poller the settings are dropped, not kept for later, so this has to follow
    // sock_env_init.
    if (pe == nullptr)
        return;
    // Waits for a running cycle callback to finish; after the return the old callback's argument
    // may be freed.
    std::lock_guard<std::mutex> g(g_param_lock);
    pe->first_recv_timeout = first_recv_timeout;
    pe->idle_timeout = idle_timeout;
    pe->cycle_arg = arg;
    pe->cycle_cb = cb;
}

static sock_ectx *sock_add_entry(os_socket_t sock, int type, void *handler, void *arg)
{
    poller_event *pe = g_poller_event;
    PL_CHK_ASSERT_TAG(TAG, pe != nullptr && sock != nullptr, nullptr);
    auto *e = static_cast<sock_ectx *>(lbuf_malloc0(pe->events, sizeof(sock_ectx)));
    if (e == nullptr) {
        // The socket is taken over on registration and closed when that fails, so the caller must
        // not close it again after this.
        sock_tcp_close(sock);
        return nullptr;
    }
    // The poller thread may already walk past it: fill it under the list's lock.
    lbuf_lock(pe->events);
    e->type = type;
    e->handler = handler;
    e->arg = arg;
    e->sock = sock;
    // The first time-out counts from the moment of registration.
    e->last_ms = sock_now();
    e->first_recv = 1;
    lbuf_unlock(pe->events);
    return e;
}

static sock_ectx *sock_insert_entry(sock_ectx *e, unsigned bits)
{
    poller_event *pe = g_poller_event;
    // The extra bit is requested only from a poller that reports support for it.
    if (os_poller_support(pe->poller, 0x10))
        bits |= 0x10;
    os_poller_object obj = {OS_POLLER_OBJECT_SOCKET, e->sock};
    // An event can arrive as soon as this succeeds, so the entry must be complete before the call.
    // On failure the socket is closed and the entry freed.
    if (!os_poller_insert(pe->poller, &obj, bits, e)) {
        sock_tcp_close(e->sock);
        lbuf_free_item(pe->events, e);
        return nullptr;
    }
    os_poller_spak(pe->poller);
    return e;
}

sock_ectx *sock_add_event(os_socket_t sock, unsigned bits, sock_event_fn fn, void *arg)
{
    sock_ectx *e = sock_add_entry(sock, SOCKET_TYPE_EVENT, reinterpret_cast<void *>(fn), arg);
    return e ? sock_insert_entry(e, bits) : nullptr;
}

sock_ectx *sock_add_listen(os_socket_t sock, sock_accept_fn fn, void *arg, const char *name, sock_work_fn work)
{
    sock_ectx *e = sock_add_entry(sock, SOCKET_TYPE_LISTEN, reinterpret_cast<void *>(fn), arg);
    if (e == nullptr)
        return nullptr;
    // Filled in before the insert, since the first connection may be accepted on the poller thread
    // before this function returns. When fn is given as well, it is used and work is not.
    e->work_proc = work;
    snprintf(e->name, sizeof(e->name), "%s", name ? name : "sock");
    // A waiting connection shows up as readability of the listening socket.
    return sock_insert_entry(e, OS_POLLER_READ);
}
