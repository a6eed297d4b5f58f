#pragma once
// Named pipes: a server and a client joined by two FIFOs, N_0 (client to
// server) and N_1 (server to client), in one directory.
#include <stddef.h>
#include <sys/types.h>

typedef struct os_name_pipe {
    char *in_path;   // N_0
    char *out_path;  // N_1
    int in_fd;       // -1 while not connected
    int out_fd;
} os_name_pipe;

typedef struct os_name_pipe_cli {
    int out_fd;  // write end of N_0
    int in_fd;   // read end of N_1
} os_name_pipe_cli;

const char *os_name_pipe_dir(void);
// Tests put the FIFOs elsewhere; null goes back to "/tmp".
void os_name_pipe_set_dir(const char *dir);

os_name_pipe *os_name_pipe_srv_open(const char *name);
int os_name_pipe_srv_wait_connect(os_name_pipe *p);
int os_name_pipe_srv_is_connected(os_name_pipe *p);
int os_name_pipe_srv_is_closed(os_name_pipe *p);
ssize_t os_name_pipe_srv_read(os_name_pipe *p, void *buf, size_t len);
ssize_t os_name_pipe_srv_write(os_name_pipe *p, const void *data, size_t len);
int os_name_pipe_srv_flush(os_name_pipe *p);
int os_name_pipe_srv_close(os_name_pipe *p);

os_name_pipe_cli *os_name_pipe_cli_open(const char *name);
ssize_t os_name_pipe_cli_read(os_name_pipe_cli *c, void *buf, size_t len);
ssize_t os_name_pipe_cli_write(os_name_pipe_cli *c, const void *data, size_t len);
int os_name_pipe_cli_close(os_name_pipe_cli *c);
