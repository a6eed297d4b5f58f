#include "vzdd_sig.h"

#include "libpal/os/os_panic.h"

std::atomic<void *> g_dd_ctx{nullptr};
std::atomic<int> g_dd_req_print{0};
std::atomic<int> g_dd_req_stop{0};

static_assert(std::atomic<int>::is_always_lock_free, "signal-safe flags");

int main_sig_callback(int signo, siginfo_t *info, void *uctx)
{
    (void)info;
    (void)uctx;
    if (g_dd_ctx.load() == nullptr)
        return -1;
    if (signo == SIGUSR1) {
        g_dd_req_print.store(1);
        return 0;
    }
    if (os_signal_is_exit(signo)) {
        g_dd_req_stop.store(1);
        return 0;
    }
    return -1;
}
