#include "vzdd_sig.h"

#include <string.h>

#include "libpal/os/os_panic.h"

std::atomic<void *> g_dd_ctx{nullptr};
std::atomic<int> g_dd_req_print{0};
std::atomic<int> g_dd_req_stop{0};

static_assert(std::atomic<int>::is_always_lock_free, "signal-safe flags");

// The signals the tool answers itself.
static constexpr int k_tool_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1};

static bool main_sig_is_stop(int signo) { return os_signal_is_exit(signo) || signo == SIGHUP; }

int main_sig_callback(int signo, siginfo_t *info, void *uctx)
{
    (void)info;
    (void)uctx;
    // A stop asked for before the run exists is kept: the run is then
    // never started, and the tool still ends with its own status.
    if (main_sig_is_stop(signo)) {
        g_dd_req_stop.store(1);
        return 0;
    }
    if (signo == SIGUSR1 && g_dd_ctx.load() != nullptr) {
        g_dd_req_print.store(1);
        return 0;
    }
    return -1;
}

// Until the platform puts its own handlers in, and for the signals it
// leaves alone (SIGHUP): a summary asked for with no run is dropped, never
// the default action (which ends the process).
static void main_sig_early(int signo, siginfo_t *info, void *uctx) { main_sig_callback(signo, info, uctx); }

void main_sig_install(void)
{
    for (int s : k_tool_signals) {
        // What the caller ignores stays ignored (nohup, a background job).
        struct sigaction cur;
        if (sigaction(s, nullptr, &cur) == 0 && !(cur.sa_flags & SA_SIGINFO) && cur.sa_handler == SIG_IGN)
            continue;
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = main_sig_early;
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&sa.sa_mask);
        sigaction(s, &sa, nullptr);
        // A mask handed on by the caller would hold a stop back for good;
        // one that came before the handler was in arrives now.
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, s);
        sigprocmask(SIG_UNBLOCK, &one, nullptr);
    }
}
