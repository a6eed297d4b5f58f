/*
 * Waits for socket events with poll() and hands them to a callback. Registrations live in a list
 * sorted by descriptor and guarded by the poller's lock. A wait copies the list into a poll array
 * under the lock, polls without it, then matches the results against the list as it is by then and
 * calls the handler with the lock released, so handlers and other threads may change registrations
 * meanwhile. A socket pair, whose reading end is registered like other sockets, lets another
 * thread end or interrupt the wait. One thread at a time may wait, as the poll array is shared.
 */
#include "libpal/os/posix/os_poller_select.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include "liblog/log2.h"
#include "libpal/env/os_clock.h"
#include "libpal/env/os_malloc.h"
#include "libpal/os/os_panic.h"

namespace {

// Holds the lock until the scope ends, early returns included. The functions named _locked expect
// it to be held already and must not take it again. Copying is barred because each copy would
// unlock once more.
struct PollerLock {
    os_poller *p;
    explicit PollerLock(os_poller *poller) : p(poller) { pthread_mutex_lock(&p->lock); }
    ~PollerLock() { pthread_mutex_unlock(&p->lock); }
    PollerLock(const PollerLock &) = delete;
    PollerLock &operator=(const PollerLock &) = delete;
};

constexpr unsigned kSupport = OS_POLLER_READ | OS_POLLER_WRITE | OS_POLLER_ONESHOT;

// What select() counts as readable and writable, so results match it. poll()
// also reports a hang-up that nobody asked for; counting it as writable (a
// write fails at once) keeps a hung-up write-only socket from spinning the wait.
constexpr short kReadable = POLLIN | POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR;
constexpr short kWritable = POLLOUT | POLLWRNORM | POLLWRBAND | POLLERR | POLLHUP;

// Index of fd in the list, or -(insert position) - 1.
int list_find(const os_poller *p, int fd) {
    int lo = 0, hi = p->list_len;
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        if (p->list[mid].fd < fd)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo < p->list_len && p->list[lo].fd == fd)
        return lo;
    // The extra 1 keeps "insert at 0" apart from "found at 0". With descriptors 3, 5 and 9, a
    // search for 7 ends at position 2 and gives -3; the caller gets 2 back as -(-3) - 1.
    return -lo - 1;
}

// Working entries that watch nothing carry ~fd: poll() skips negative
// descriptors, as select() skips descriptors in no set.
int work_key(const struct pollfd &w) { return w.fd < 0 ? ~w.fd : w.fd; }

// Looks up by descriptor, not by index, because the list may have gained or lost entries since the
// copy was made. The copy keeps the list's order, which the search relies on.
const struct pollfd *work_find(const struct pollfd *work, int n, int fd) {
    int lo = 0, hi = n;
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        if (work_key(work[mid]) < fd)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < n && work_key(work[lo]) == fd ? &work[lo] : nullptr;
}

// The object must not be null. Other kinds of object and empty handles give -1, which insert,
// modify and remove all treat as no registration.
int object_fd(const os_poller_object *object) {
    if (object->type != OS_POLLER_OBJECT_SOCKET || !object->handle)
        return -1;
    return os_socket_fd(object->handle);
}

int insert_locked(os_poller *p, int fd, unsigned bits, void *user) {
    if (fd < 0)
        return 0;
    // A known descriptor is only updated. It must not reach the limit test or the count below, or
    // a full poller would refuse the update and the count would drift from the list.
    if (p->list && list_find(p, fd) >= 0)
        return os_poller_select_list_set(p, fd, bits, user);
    // The wake socket is counted too, so callers have one place fewer than the limit.
    if (p->count >= OS_POLLER_MAX_OBJECTS)
        return 0;
    if (!os_poller_select_list_set(p, fd, bits, user))
        return 0;
    // Removal leaves this as it is: it is the highest descriptor registered so far, not the
    // highest at present.
    if (fd > p->max_fd)
        p->max_fd = fd;
    p->count++;
    return 1;
}

// 1 when the descriptor was registered.
int remove_locked(os_poller *p, int fd) {
    if (fd < 0 || !p->list)
        return 0;
    int i = list_find(p, fd);
    if (i < 0)
        return 0;
    memmove(&p->list[i], &p->list[i + 1], sizeof(p->list[0]) * static_cast<size_t>(p->list_len - i - 1));
    p->list_len--;
    if (p->count > 0)
        p->count--;
    return 1;
}

void close_pair(os_poller *p) {
    for (auto &end : p->pair) {
        if (end)
            os_socket_exit(end);
        end = nullptr;
    }
}

// The lock keeps the pair from being closed or replaced during the send. The byte 'k' ends the
// wait; other bytes merely interrupt it.
void send_wake(os_poller *p, char byte) {
    PollerLock g(p);
    // a full pair already holds a pending wake-up
    if (p->pair[0])
        os_socket_send(p->pair[0], &byte, 1);
}

// An event is delivered only while its object is still registered with the
// same user value: a handler or another thread may have removed it (and freed
// the user value) since the pass gathered it. One-shot objects go here.
int take_event(os_poller *p, os_poller_event *ev) {
    PollerLock g(p);
    int i = p->list ? list_find(p, ev->fd) : -1;
    if (i < 0 || p->list[i].user != ev->user)
        return 0;
    // Removed before the handler runs, so that the handler can register the same descriptor again
    // without losing it afterwards. The flag is internal to the event and is stripped here.
    if (ev->bits & OS_POLLER_ONESHOT) {
        remove_locked(p, ev->fd);
        ev->bits &= ~static_cast<unsigned>(OS_POLLER_ONESHOT);
    }
    return 1;
}

// How a pass over the results ended. Done and killed still deliver the events gathered so far,
// killed then making the wait return -1. Renewed and bad descriptor drop them, and the wait
// returns 0 or -1.
enum WalkEnd { kWalkDone, kWalkKilled, kWalkRenewed, kWalkBadFd };

WalkEnd walk(os_poller *p, int nwork, os_poller_event *events, int *nev, int *woken) {
    PollerLock g(p);
    PL_ASSERT(p->list!=NULL);
    // With no pair this is -1, which equals no listed descriptor, since negative ones are refused
    // on insertion.
    int wake_fd = p->pair[1] ? os_socket_fd(p->pair[1]) : -1;
    for (int i = 0; i < p->list_len; i++) {
        const os_poller_entry &e = p->list[i];
        const struct pollfd *w = work_find(p->work, nwork, e.fd);
        if (!w || !w->revents)
            continue; // inserted after the copy, or idle
        if (w->revents & POLLNVAL) {
            errno = EBADF;
            return kWalkBadFd;
        }
        if (e.fd == wake_fd) {
            if (!(w->revents & kReadable))
                continue;
            char c = 0;
            // One byte is taken per pass. Further wake bytes stay in the socket and make a later
            // poll() return at once.
            ssize_t r = os_socket_recv(p->pair[1], &c, 1);
            if (r == 1) {
                if (c == 'k')
                    return kWalkKilled;
                *woken = 1;
                continue;
            }
            if (r == 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                continue; // nothing there after all
            log_lvl(LOG_L_ERR | LOG_F_ERRNO, "pal", "recv ret=%d error: ", static_cast<int>(r));
            // The reset removes and inserts list entries, so e and i no longer hold afterwards and
            // the loop must not go on. If no new pair can be made, the wait ends as if killed,
            // because nothing could wake it any more.
            return os_poller_reset_pair(p) == 0 ? kWalkRenewed : kWalkKilled;
        }
        unsigned bits = 0;
        // Tested against the bits registered now, which may have been modified since the copy was
        // polled.
        if ((e.bits & OS_POLLER_READ) && (w->revents & kReadable))
            bits |= OS_POLLER_READ;
        if ((e.bits & OS_POLLER_WRITE) && (w->revents & kWritable))
            bits |= OS_POLLER_WRITE;
        if (!bits)
            continue;
        int err = 0;
        socklen_t len = sizeof(err);
        // Reading SO_ERROR also clears it, so a handler that queries it again may find 0 and
        // should rely on the error bit.
        if (getsockopt(e.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err)
            bits |= OS_POLLER_ERROR;
        events[*nev] = {e.fd, e.user, bits | (e.bits & OS_POLLER_ONESHOT)};
        if (++*nev == OS_POLLER_MAX_EVENTS)
            break; // the rest stay ready for the next pass
    }
    return kWalkDone;
}

} // namespace

os_poller *os_poller_select_init(void *priv) {
    os_poller *poller = static_cast<os_poller *>(os_zalloc(sizeof(os_poller)));
    PL_CHK_ASSERT(poller, nullptr);
    pthread_mutex_init(&poller->lock, nullptr);
    poller->type = OS_POLLER_TYPE_SELECT;
    poller->support = kSupport;
    poller->exit = os_poller_select_exit;
    poller->kill = os_poller_select_kill;
    poller->spak = os_poller_select_spak;
    poller->wait = os_poller_select_wait;
    poller->insert = os_poller_select_insert;
    poller->remove = os_poller_select_remove;
    poller->modify = os_poller_select_modify;
    poller->attach = nullptr;
    poller->max_fd = -1;
    // The record starts zeroed and the lock already exists, so the exit function can clean up from
    // here on, whether or not the pair or the list was made.
    if (!os_socket_pair(OS_SOCKET_TYPE_TCP, poller->pair)) {
        log_lvl(LOG_L_ERR | LOG_F_ERRNO, "pal", "os_socket_pair error: ");
        os_poller_select_exit(poller);
        return nullptr;
    }
    if (!insert_locked(poller, os_socket_fd(poller->pair[1]), OS_POLLER_READ, nullptr)) {
        log_lvl(LOG_L_ERR | LOG_F_ERRNO, "pal", "os_poller_select_insert error: ");
        os_poller_select_exit(poller);
        return nullptr;
    }
    poller->priv = priv;
    return poller;
}

void os_poller_select_exit(os_poller *poller) {
    if (!poller)
        return;
    {
        // The guard has its own scope because it must unlock before the mutex is destroyed and the
        // record freed. No other thread may still be waiting on this poller or using it.
        PollerLock g(poller);
        close_pair(poller);
        os_free(poller->list);
        os_free(poller->work);
        poller->list = nullptr;
        poller->work = nullptr;
        poller->list_len = 0;
        poller->count = 0;
    }
    pthread_mutex_destroy(&poller->lock);
    os_free(poller);
}

void os_poller_select_kill(os_poller *poller) { send_wake(poller, 'k'); }

void os_poller_select_spak(os_poller *poller) { send_wake(poller, 'p'); }

int os_poller_select_list_set(os_poller *poller, int fd, unsigned bits, void *user) {
    if (!poller->list) {
        // Both arrays get their full size at once and are never moved, so the copy stays valid
        // while poll() uses it without the lock.
        poller->list = static_cast<os_poller_entry *>(os_calloc(OS_POLLER_MAX_OBJECTS, sizeof(os_poller_entry)));
        poller->work = static_cast<struct pollfd *>(os_calloc(OS_POLLER_MAX_OBJECTS, sizeof(struct pollfd)));
        // Both or neither: the wait checks only the list before it writes to the copy.
        if (!poller->list || !poller->work) {
            os_free(poller->list);
            os_free(poller->work);
            poller->list = nullptr;
            poller->work = nullptr;
        }
        PL_CHK_ASSERT(poller->list, 0);
    }
    int i = list_find(poller, fd);
    if (i >= 0) {
        poller->list[i].bits = bits;
        poller->list[i].user = user;
        return 1;
    }
    PL_CHK_ASSERT(poller->list_len < OS_POLLER_MAX_OBJECTS, 0);
    // Back from the coded result to the insert position; the entries from there on move up one to
    // keep the order.
    i = -i - 1;
    memmove(&poller->list[i + 1], &poller->list[i],
            sizeof(poller->list[0]) * static_cast<size_t>(poller->list_len - i));
    poller->list[i] = {fd, bits, user};
    poller->list_len++;
    return 1;
}

int os_poller_select_insert(os_poller *poller, const os_poller_object *object, unsigned bits, void *user) {
    PollerLock g(poller);
    return insert_locked(poller, object_fd(object), bits, user);
}

// Returns 1 even when the object was not registered, so the result does not tell whether anything
// was removed.
int os_poller_select_remove(os_poller *poller, const os_poller_object *object) {
    PollerLock g(poller);
    remove_locked(poller, object_fd(object));
    return 1;
}

int os_poller_select_modify(os_poller *poller, const os_poller_object *object, unsigned bits, void *user) {
    PollerLock g(poller);
    int fd = object_fd(object);
    // changing an unregistered object would register it behind the count
    if (fd < 0 || !poller->list || list_find(poller, fd) < 0)
        return 0;
    return os_poller_select_list_set(poller, fd, bits, user);
}

int os_poller_reset_pair(os_poller *poller) {
    // Must come before the close: the descriptor is read from the handle, and a closed descriptor
    // left in the list would make poll() report it as invalid.
    if (poller->pair[1])
        remove_locked(poller, os_socket_fd(poller->pair[1]));
    close_pair(poller);
    if (!os_socket_pair(OS_SOCKET_TYPE_TCP, poller->pair)) {
        log_lvl(LOG_L_ERR | LOG_F_ERRNO, "pal", "os_socket_pair error: ");
        poller->pair[0] = poller->pair[1] = nullptr;
        return -1;
    }
    if (!insert_locked(poller, os_socket_fd(poller->pair[1]), OS_POLLER_READ, nullptr)) {
        log_lvl(LOG_L_ERR | LOG_F_ERRNO, "pal", "os_poller_select_insert error: ");
        close_pair(poller);
        return -1;
    }
    return 0;
}

int os_poller_select_wait(os_poller *poller, os_poller_func func, int timeout_ms, intptr_t arg) {
    (void)arg;
    // Fixed once, so that repeated rounds share one time-out: with 100 ms, a round that ends after
    // 30 without result leaves 70 for the next.
    const uint64_t deadline = timeout_ms > 0 ? os_monotonic_ms() + static_cast<uint64_t>(timeout_ms) : 0;
    os_poller_event events[OS_POLLER_MAX_EVENTS];
    for (;;) {
        int wait_ms = -1;
        if (timeout_ms >= 0) {
            uint64_t now = os_monotonic_ms();
            if (timeout_ms == 0 || now >= deadline)
                return 0;
            wait_ms = static_cast<int>(deadline - now);
        }
        int nwork = 0;
        {
            PollerLock g(poller);
            PL_ASSERT(poller->list!=NULL);
            nwork = poller->list_len;
            for (int i = 0; i < nwork; i++) {
                const os_poller_entry &e = poller->list[i];
                short want = 0;
                if (e.bits & OS_POLLER_READ)
                    want |= POLLIN;
                if (e.bits & OS_POLLER_WRITE)
                    want |= POLLOUT;
                // An entry with neither read nor write, say descriptor 5, is stored as -6. The
                // complement also works for 0, which becomes -1, where a minus sign would leave it
                // 0 and still polled.
                poller->work[i] = {want ? e.fd : ~e.fd, want, 0};
            }
        }
        // The working copy is only touched by this thread; inserts from others
        // change the list, never the copy.
        int rc = poll(poller->work, static_cast<nfds_t>(nwork), wait_ms);
        if (rc == 0)
            return 0;
        if (rc < 0) {
            if (errno == EINTR)
                continue; // a signal: go on with what is left of the time-out
            return -1;
        }
        int nev = 0, woken = 0;
        WalkEnd end = walk(poller, nwork, events, &nev, &woken);
        if (end == kWalkRenewed || end == kWalkBadFd)
            return end == kWalkRenewed ? 0 : -1;
        int delivered = 0;
        for (int i = 0; i < nev; i++) {
            os_poller_event &ev = events[i];
            if (!take_event(poller, &ev))
                continue;
            // The object lives only for this call, so a handler must not keep its address.
            os_poller_object obj = {OS_POLLER_OBJECT_SOCKET, os_socket_of_fd(ev.fd)};
            func(poller, &obj, ev.bits, ev.user);
            delivered++;
        }
        if (end == kWalkKilled)
            return -1;
        // Events go before a plain wake-up: when both came, the count is returned. If all gathered
        // events were dropped and nobody woke the wait, it goes round again.
        if (delivered)
            return delivered;
        if (woken)
            return 0;
    }
}
