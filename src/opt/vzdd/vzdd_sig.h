#pragma once
// The tool's signal handling: SIGUSR1 asks for the summary so far, the
// termination signals ask the run to stop. Both only raise a request that
// the run polls, since the callback runs in signal context.
#include <signal.h>

#include <atomic>

// Set between making the run context and freeing it.
extern std::atomic<void *> g_dd_ctx;
extern std::atomic<int> g_dd_req_print;
extern std::atomic<int> g_dd_req_stop;

// 0 when the signal was handled, -1 to leave it to the platform. SIGHUP,
// SIGINT, SIGQUIT and SIGTERM ask for a stop, also before the run exists.
int main_sig_callback(int signo, siginfo_t *info, void *uctx);
// The tool's own handlers, first thing in main: a stop asked for at any
// time ends the tool with its stop status, never by the signal.
void main_sig_install(void);
