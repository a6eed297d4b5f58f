// The stand-in disk server as a program, for runs by hand and by tests
// that need it in a process of its own:
//   vzsd_stub [--tls CERT KEY] [--user NAME:PWD]... [--login pwd|key|none]
//             [--version V] [--fail-count N] [--wait-min M]
//             [--drop-at N --drop request|reply|mid|head [--stay-away]]
//             [--plat NAME]
// Prints the port it listens on (loopback, chosen by the kernel) and
// serves until SIGTERM or SIGINT.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "libnet/libnet.h"
#include "libpal/env/pl_init.h"
#include "vzsd_stub.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

int usage()
{
    fprintf(stderr, "usage: vzsd_stub [--tls CERT KEY] [--user NAME:PWD]... [--login pwd|key|none] [--version V]\n"
                    "                 [--fail-count N] [--wait-min M] [--drop-at N --drop request|reply|mid|head]\n"
                    "                 [--stay-away] [--plat NAME]\n");
    return 1;
}

}  // namespace

int main(int argc, char **argv)
{
    vzsd_stub::conf c;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto next = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        const char *v = nullptr;
        if (a == "--tls" && i + 2 < argc) {
            c.cert_file = argv[++i];
            c.key_file = argv[++i];
        } else if (a == "--user" && (v = next())) {
            const char *colon = strchr(v, ':');
            if (!colon)
                return usage();
            c.users.emplace_back(std::string(v, colon), colon + 1);
        } else if (a == "--login" && (v = next())) {
            std::string m = v;
            c.login = m == "key" ? vzsd_stub::login_kind::key
                      : m == "none" ? vzsd_stub::login_kind::none : vzsd_stub::login_kind::pwd;
        } else if (a == "--version" && (v = next())) {
            c.version = v;
        } else if (a == "--fail-count" && (v = next())) {
            c.login_fail_count = atoi(v);
        } else if (a == "--wait-min" && (v = next())) {
            c.wait_minutes = atoi(v);
        } else if (a == "--drop-at" && (v = next())) {
            c.drop_at = atoi(v);
        } else if (a == "--stay-away") {
            c.stay_away = true;
        } else if (a == "--plat" && (v = next())) {
            c.plat = v;
        } else if (a == "--drop" && (v = next())) {
            std::string m = v;
            c.drop = m == "request" ? vzsd_stub::drop_mode::request_lost
                     : m == "reply" ? vzsd_stub::drop_mode::reply_lost
                     : m == "mid" ? vzsd_stub::drop_mode::mid_reply
                     : m == "head" ? vzsd_stub::drop_mode::short_head : vzsd_stub::drop_mode::none;
        } else {
            return usage();
        }
    }
    pl_init();
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    vzsd_stub::server s(c);
    if (s.start() != 0) {
        fprintf(stderr, "vzsd_stub: cannot start\n");
        return 1;
    }
    printf("%d\n", s.port());
    fflush(stdout);
    while (!g_stop)
        pause();
    s.stop();
    net_exit();
    return 0;
}
