#pragma once
// Socket event poller for server programs: one thread ("listen") waits on
// many sockets, calls a handler for each ready one, accepts connections on
// listening sockets, and drops (and closes) sockets that stay silent too
// long. Other threads add entries and ask for removals; only the poller
// thread frees them.
#include <stdint.h>

#include "libpal/memory/lbuf.h"
#include "libpal/os/os_poller.h"
#include "libpal/os/os_socket.h"
#include "libpal/os/os_thread.h"

#define SOCKET_TYPE_PLAIN 1
#define SOCKET_TYPE_LISTEN 2
#define SOCKET_TYPE_EVENT 3

#define SOCK_EVENT_WAIT_MS 1000

// Handler of a ready socket; a negative result asks for the entry's removal.
typedef int (*sock_event_fn)(os_socket_t sock, unsigned bits, void *arg);
// Handler of an accepted connection.
typedef int (*sock_accept_fn)(os_socket_t sock, const os_ipaddr *peer, void *arg);
// Work of a connection's own thread; it owns (and closes) the socket.
typedef int32_t (*sock_work_fn)(os_socket_t sock, void *arg);
typedef void (*sock_cycle_fn)(void *arg);

typedef struct sock_ectx {
    int type;           // SOCKET_TYPE_*
    void *handler;      // sock_event_fn, or sock_accept_fn for listening entries
    void *arg;
    os_socket_t sock;
    int64_t last_ms;    // last activity
    uint8_t first_recv; // nothing received yet
    uint8_t req_del;    // removal asked
    // listening entries without a handler
    sock_work_fn work_proc;
    char name[32];
} sock_ectx;

typedef struct poller_event {
    os_poller *poller;
    lbuf *events;
    os_thread *thread;
    int stop;
    int wait_ms;
    int first_recv_timeout; // ms, 0: never
    int idle_timeout;       // ms, 0: never
    sock_cycle_fn cycle_cb;
    void *cycle_arg;
} poller_event;

int sock_env_init(void);
int sock_env_exit(void);
poller_event *sock_env_get(void);
poller_event *poller_event_open(void);
int poller_event_stop(poller_event *pe);
void poller_event_free(poller_event *pe);

// Once it returns, the callback set before is neither running nor called
// again; a callback must not call it.
void sock_event_set_param(int first_recv_timeout, int idle_timeout, sock_cycle_fn cb, void *arg);
sock_ectx *sock_add_event(os_socket_t sock, unsigned bits, sock_event_fn fn, void *arg);
// A listening socket: each accepted connection goes to fn, or without fn
// to a thread of its own named "<name>_work" running work.
sock_ectx *sock_add_listen(os_socket_t sock, sock_accept_fn fn, void *arg, const char *name,
                           sock_work_fn work);
int sock_del_event_proc(sock_ectx *ectx);
void sock_del_event(poller_event *pe, sock_ectx *ectx);
