#pragma once
// Serial ports: a terminal device opened at one of a few baud rates.
#include <stddef.h>
#include <sys/types.h>

// Descriptor of the device, or 0 when it cannot be opened at that rate.
int os_serial_open(const char *path, int baud);
// Bytes read (at most len) until len is reached or the line stays silent for
// ms; 0 on a silent line, -1 when the wait or the first read failed.
ssize_t os_serial_read(int fd, void *buf, size_t len, int ms);
ssize_t os_serial_write(int fd, const void *data, size_t len);
int os_serial_close(int fd);
