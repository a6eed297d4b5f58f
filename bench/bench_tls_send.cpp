// Sends a file over TLS to a server and closes: the client side of the TLS
// benchmark, timed against openssl s_client sending the same file.
// Usage: bench_tls_send URL FILE   ($VZ_SSL_CA_FILE names the CA)
#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "liblog/log2.h"
#include "libnet/libnet.h"
#include "libpal/env/pl_init.h"

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s URL FILE\n", argv[0]);
        return 2;
    }
    pl_init();
    log2_set_level(NULL, LOG_L_INFO);
    FILE *f = fopen(argv[2], "rb");
    if (!f) {
        perror(argv[2]);
        return 1;
    }
    net_conn nc{};
    errp_rec e{};
    if (net_open3(&nc, argv[1], nullptr, &e) != 0) {
        fprintf(stderr, "open: %s\n", errp_msg(&e));
        return 1;
    }
    std::vector<char> buf(1 << 20);
    size_t n, total = 0;
    while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) {
        if (net_write(&nc, buf.data(), n) != (ssize_t)n) {
            fprintf(stderr, "write: %s\n", net_last_error_str(&nc));
            return 1;
        }
        total += n;
    }
    fclose(f);
    net_close(&nc);
    net_exit();
    return total > 0 ? 0 : 1;
}
