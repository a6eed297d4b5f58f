#pragma once
// The connection kinds that are not sockets: a memory buffer, the standard
// streams, named pipes and a serial line. Their reads and writes wait like
// socket ones: bounded by the read time-out, stopped by the stop word and
// the abort record.
#include <stddef.h>
#include <sys/types.h>

#include "libnet/libnet.h"
#include "libpal/memory/mem_buf.h"

typedef struct net_mem {
    mem_buf buf;
    size_t read_pos;
    size_t written;
} net_mem;

net_mem *net_mem_new(void);
ssize_t net_mem_read(net_mem *m, void *out, size_t len);
ssize_t net_mem_write(net_mem *m, const void *data, size_t len);
void net_mem_close(net_mem *m);

// Standard input and output as a connection (type NET_STDIO_TYPE).
int net_open_stdio(net_conn *nc);
ssize_t net_stdio_read(net_conn *nc, void *buf, size_t len);
ssize_t net_stdio_write(net_conn *nc, const void *data, size_t len);

// Named pipes: the server makes the pair and waits for its client (the
// open blocks until the client opens its ends).
int net_open_pipe_srv(net_conn *nc, const char *name);
int net_open_pipe_cli(net_conn *nc, const char *name);
ssize_t npipe_read(net_conn *nc, void *buf, size_t len);
ssize_t npipe_write(net_conn *nc, const void *data, size_t len);

// A serial line at one of the rates os_serial_open knows.
int net_open_serial(net_conn *nc, const char *path, int baud);
ssize_t net_serial_read(net_conn *nc, void *buf, size_t len);
ssize_t net_serial_write(net_conn *nc, const void *data, size_t len);

// Transfers over a descriptor with the connection's waits: exactly len
// bytes, fewer at the end of the stream (closed flag set), or -1 with
// nc->errp.
ssize_t net_fd_read(net_conn *nc, int fd, void *buf, size_t len);
ssize_t net_fd_write(net_conn *nc, int fd, const void *data, size_t len);

// Closes what the connection holds for the non-socket kinds.
int net_inter_close(net_conn *nc);
