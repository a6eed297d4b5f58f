#pragma once
// Event poller: one thread waits for readiness on many sockets and hands each
// ready socket to a handler; other threads change the registrations and wake
// it through a socket pair.
#include <poll.h>
#include <pthread.h>
#include <stdint.h>

#include "libpal/os/os_socket.h"

#define OS_POLLER_TYPE_SELECT 5

#define OS_POLLER_OBJECT_SOCKET 1
#define OS_POLLER_OBJECT_PROC 3

// event bits
#define OS_POLLER_READ 0x1
#define OS_POLLER_WRITE 0x2
#define OS_POLLER_ONESHOT 0x20 // removed before its event is delivered
#define OS_POLLER_ERROR 0x200  // reported only: a socket error was pending

#define OS_POLLER_MAX_OBJECTS 1024
#define OS_POLLER_MAX_EVENTS 512

typedef struct os_poller os_poller;

typedef struct os_poller_object {
    uint8_t type;
    os_socket_t handle;
} os_poller_object;

typedef struct os_poller_entry {
    int fd;
    unsigned bits;
    void *user;
} os_poller_entry;

typedef struct os_poller_event {
    int fd;
    void *user;
    unsigned bits;
} os_poller_event;

typedef void (*os_poller_func)(os_poller *poller, const os_poller_object *object, unsigned bits, void *user);

struct os_poller {
    void *priv;
    uint16_t type;
    uint16_t support;
    void (*exit)(os_poller *poller);
    void (*kill)(os_poller *poller);
    void (*spak)(os_poller *poller);
    int (*wait)(os_poller *poller, os_poller_func func, int timeout_ms, intptr_t arg);
    int (*insert)(os_poller *poller, const os_poller_object *object, unsigned bits, void *user);
    int (*remove)(os_poller *poller, const os_poller_object *object);
    int (*modify)(os_poller *poller, const os_poller_object *object, unsigned bits, void *user);
    void (*attach)(os_poller *poller);

    os_socket_t pair[2]; // end 0 written by wakers, end 1 registered for reading
    int max_fd;          // largest descriptor ever inserted
    int count;           // registered objects, wake end included
    os_poller_entry *list; // sorted by descriptor, room for OS_POLLER_MAX_OBJECTS
    int list_len;
    struct pollfd *work; // copy of the list handed to poll() in each pass
    // Guards the list and the wake pair against other threads; never held
    // while blocking or while the handler runs.
    pthread_mutex_t lock;
};

os_poller *os_poller_init(void *priv);
void *os_poller_priv(const os_poller *poller);
int os_poller_type(const os_poller *poller);
int os_poller_support(const os_poller *poller, unsigned bits);
// 1 registered (or updated), 0 refused
int os_poller_insert(os_poller *poller, const os_poller_object *object, unsigned bits, void *user);
int os_poller_remove(os_poller *poller, const os_poller_object *object);
int os_poller_modify(os_poller *poller, const os_poller_object *object, unsigned bits, void *user);
// Events delivered in the last pass; 0 on time-out or wake-up; -1 after a
// kill or an error. timeout_ms < 0 waits without limit, 0 returns at once.
int os_poller_wait(os_poller *poller, os_poller_func func, int timeout_ms, intptr_t arg);
void os_poller_spak(os_poller *poller);
void os_poller_kill(os_poller *poller);
// Kills, then frees; the waiting thread must have returned before.
void os_poller_exit(os_poller *poller);
void os_poller_attach(os_poller *poller);
