#pragma once
// Socket reads and writes of a connection: non-blocking transfers with
// bounded waits between them. The read time-out runs from the start of the
// call; the stop word and the abort record are polled between waits.
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "libnet/libnet.h"

#define NET_READ_SLICE_MS 300
#define NET_WRITE_SLICE_MS 500

// Exactly len bytes, or fewer when the peer closed (closed flag set);
// -1 with nc->errp on an error, a time-out (-40), a stop or an abort (-70).
ssize_t net_sock_read(net_conn *nc, void *buf, size_t len);
ssize_t net_sock_write(net_conn *nc, const void *data, size_t len);

// -70 when the stop word is set or the abort record asks to stop, else 0;
// the reason goes to nc->errp.
int net_conn_check_stop(net_conn *nc);
// Waits for readiness (OS_SOCKET_WAIT_READ / _WRITE) of the connection's
// socket in slices of at most slice_ms, within the read time-out counted
// from start_ms: 1 ready, or -1 with nc->errp (-70, -40 or the OS error).
int net_sock_wait(net_conn *nc, int bits, uint64_t start_ms, int slice_ms);
// Puts an OS error number into the record: its code and its text.
void net_errp_set_os(errp_rec *errp, int eno);
