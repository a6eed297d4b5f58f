// Reads a file from a disk server through the remote protocol into a local
// file, in blocks of a given size, the data packed by the named codec:
//   bench_vzsd_read PORT USER PWD REMOTE_PATH LOCAL_OUT [BLOCK] [CODEC]
// The login is the full probe and login; the password comes from the
// command line only because this is a benchmark against a test server.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libpal/env/pl_init.h"
#include "libvzsd/sd_client.h"
#include "libvzsd/sd_cmd.h"
#include "libvzsd/sd_file.h"
#include "libvzsd/sd_login.h"
#include "libvzsd/sd_proto.h"

int main(int argc, char **argv)
{
    if (argc < 6) {
        fprintf(stderr, "usage: bench_vzsd_read PORT USER PWD REMOTE_PATH LOCAL_OUT [BLOCK] [CODEC]\n");
        return 2;
    }
    pl_init();
    log2_set_level(NULL, LOG_L_WARN);
    int32_t bs = argc > 6 ? atoi(argv[6]) : 0x200000;
    const char *codec = argc > 7 ? argv[7] : "lz4";
    vzsd_cli_ctx *c = vzsd_cli_ctx_alloc();
    errp_rec e = {};
    c->errp = &e;
    c->conn.read_timeout = 30000;
    std::string url = std::string("vzp://127.0.0.1:") + argv[1] + "/";
    net_open_opts o = {};
    o.connect_timeout = 5000;
    o.sock_buf_size = 0x200000;
    int st = net_open3(&c->conn, url.c_str(), &o, &e) == 0 ? 0 : -1;
    if (st == 0)
        st = cli_init(c, argv[2], argv[3]);
    if (st == 0)
        st = cli_file_ioctl(c, 0, VZSD_IOCTL_SET_PACK, codec, -1);
    uint64_t fd = 0;
    if (st == 0)
        st = cli_open(c, argv[4], OS_O_RDONLY, &fd);
    int out = open(argv[5], O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<uint8_t> buf((size_t)bs);
    int64_t off = 0;
    while (st == 0 && out >= 0) {
        int32_t got = 0;
        st = cli_pread(c, fd, buf.data(), bs, &got, off);
        if (st != 0 || got == 0)
            break;
        if (write(out, buf.data(), (size_t)got) != got) {
            st = -1;
            break;
        }
        off += got;
    }
    if (st != 0)
        fprintf(stderr, "bench_vzsd_read: status %d (%s) %s\n", st, vzsd_status_str(st), c->last_srv_errstr);
    if (out >= 0)
        close(out);
    cli_exit(c);
    vzsd_cli_ctx_free(c);
    return st == 0 ? 0 : 1;
}
