#include "libpal/os/os_panic.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>

#include "libpal/env/g_app.h"
#include "libpal/os/os_cmd.h"
#include "libpal/os/os_sig_text.h"
#include "liblog/log2_internal.h"
#include "liblog/log2_sig.h"

static std::atomic<os_panic_hook_fn> g_panic_hook{nullptr};
static char g_dump_dir[4096];
static volatile sig_atomic_t g_core_dump_on = 0;

static constexpr int k_signals[] = {SIGTERM, SIGQUIT, SIGINT, SIGSEGV, SIGBUS,
                                    SIGILL,  SIGFPE,  SIGABRT, SIGUSR1};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OS_PANIC_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OS_PANIC_SANITIZED 1
#endif
#endif

// Under a sanitizer a real fault goes on to the sanitizer's own handler,
// which reports where it happened; ours would only say which signal it was.
static constexpr int k_fault_signals[] = {SIGSEGV, SIGBUS, SIGFPE};
static struct sigaction g_fault_prev[sizeof(k_fault_signals) / sizeof(k_fault_signals[0])];

// ---- signal-safe text: no malloc, no stdio, no locale ----

struct sig_line_buf {
    char buf[512];
};

// A line with its own buffer.
struct sig_line : sig_line_buf, os_sig_text {
    sig_line() : os_sig_text(buf, sizeof(buf)) {}
};

// The C library's descriptions, kept here because strsignal may allocate.
static const char *sig_desc(int signo)
{
    switch (signo) {
    case SIGHUP: return "Hangup";
    case SIGINT: return "Interrupt";
    case SIGQUIT: return "Quit";
    case SIGILL: return "Illegal instruction";
    case SIGTRAP: return "Trace/breakpoint trap";
    case SIGABRT: return "Aborted";
    case SIGBUS: return "Bus error";
    case SIGFPE: return "Floating point exception";
    case SIGKILL: return "Killed";
    case SIGUSR1: return "User defined signal 1";
    case SIGSEGV: return "Segmentation fault";
    case SIGUSR2: return "User defined signal 2";
#ifdef SIGSTKFLT
    case SIGSTKFLT: return "Stack fault";
#endif
#ifdef SIGEMT
    case SIGEMT: return "EMT trap";
#endif
    case SIGPIPE: return "Broken pipe";
    case SIGALRM: return "Alarm clock";
    case SIGTERM: return "Terminated";
    case SIGCHLD: return "Child exited";
    case SIGCONT: return "Continued";
    case SIGSTOP: return "Stopped (signal)";
    case SIGTSTP: return "Stopped";
    case SIGTTIN: return "Stopped (tty input)";
    case SIGTTOU: return "Stopped (tty output)";
    case SIGURG: return "Urgent I/O condition";
    case SIGXCPU: return "CPU time limit exceeded";
    case SIGXFSZ: return "File size limit exceeded";
    case SIGVTALRM: return "Virtual timer expired";
    case SIGPROF: return "Profiling timer expired";
    case SIGWINCH: return "Window changed";
    case SIGIO: return "I/O possible";
    case SIGPWR: return "Power failure";
    case SIGSYS: return "Bad system call";
    default: return "Unknown signal";
    }
}

// NO_COLOR set to anything but empty, read from the environment as it is
// (getenv is not on the list of calls safe here).
static bool sig_no_color(void)
{
    static constexpr char k_name[] = "NO_COLOR=";
    for (char **e = environ; e && *e; e++)
        if (strncmp(*e, k_name, sizeof(k_name) - 1) == 0)
            return (*e)[sizeof(k_name) - 1] != 0;
    return false;
}

// Colour codes only for a terminal, and never with NO_COLOR set, as the log
// itself does; tcgetattr stands in for isatty, which is not safe here.
static bool sig_color_ok(uint32_t flags)
{
    struct termios t;
    return (flags & LOG_LF_COLOR) && !sig_no_color() && tcgetattr(STDERR_FILENO, &t) == 0;
}

// Console line the way the log would write it, minus the time of day
// (localtime is not safe here).
static void sig_write_line(int level, const char *func, const sig_line &msg)
{
    log2_ctx *c = log2_get_ctx_nocreate();
    uint32_t flags = c ? __atomic_load_n(&c->flags, __ATOMIC_RELAXED) : LOG_LF_DEFAULT;
    if (c && (!__atomic_load_n(&c->stderr_on, __ATOMIC_RELAXED) ||
              level > __atomic_load_n(&c->stderr_level, __ATOMIC_RELAXED) ||
              level > __atomic_load_n(&c->level, __ATOMIC_RELAXED)))
        return;
    sig_line l;
    const char *col = sig_color_ok(flags) ? log_level_2_color(level) : "";
    l.put(col);
    if (flags & LOG_LF_TID) {
        l.put("[");
        l.put_u((unsigned long long)syscall(SYS_gettid));
        l.put("] ");
    }
    if (flags & LOG_LF_FUNC) {
        l.put(func);
        l.put("(): ");
    }
    l.put(msg.buf);
    if (l.len == 0 || l.buf[l.len - 1] != '\n') {
        if (l.len + 1 >= sizeof(l.buf))
            l.len--;
        l.buf[l.len++] = '\n';
        l.buf[l.len] = 0;
    }
    if (*col)
        l.put("\x1b[0m");
    ssize_t r = write(STDERR_FILENO, l.buf, l.len);
    (void)r;
}

// The default context's recent lines, copied without its lock (the copy is
// bounded, so a line being rewritten at the same time can only garble it).
static void sig_recent_emit(void)
{
    log2_ctx *c = log2_get_ctx_nocreate();
    if (!c)
        return;
    char text[LOG2_RECENT_SIZE + 3];
    size_t n = 0;
    text[n++] = '[';
    for (size_t k = 0; k < LOG2_RECENT_SIZE - 1 && c->recent.buf[k]; k++)
        text[n++] = c->recent.buf[k];
    text[n++] = ']';
    text[n] = 0;
    log2_sig_emit(LOG_L_CRIT | LOG_F_NOEXIT | LOG_F_BSV_ONLY, "pal", __FILE__, __LINE__, "sig_panic_handler",
                  text);
}

// ---- deferred logging of the signals that continue ----

static int g_sig_pipe[2] = {-1, -1};
static pid_t g_sig_pid = 0;
static pthread_mutex_t g_sig_init_lock = PTHREAD_MUTEX_INITIALIZER;

static void *sig_log_thread(void *arg)
{
    int fd = (int)(intptr_t)arg;
    for (;;) {
        unsigned char b[2];
        ssize_t n = read(fd, b, sizeof(b));
        if (n < 0 && errno == EINTR)
            continue;
        if (n != 2)
            break;
        int signo = b[0];
        if (b[1] == 1)
            log2_printf(NULL, LOG_L_DBG, "pal", __FILE__, __LINE__, "sig_chid_handler", "signo=%d [%s]\n",
                        signo, sig_desc(signo));
        else
            log2_printf(NULL, LOG_L_WARN, "pal", __FILE__, __LINE__, "app_sig_handler",
                        "signo=%d [%s] unprocessed\n", signo, sig_desc(signo));
    }
    return nullptr;
}

// One reader thread per process; a forked child starts its own when it
// initialises again.
static void sig_log_start(void)
{
    pthread_mutex_lock(&g_sig_init_lock);
    pid_t pid = getpid();
    if (g_sig_pid != pid) {
        if (g_sig_pipe[0] >= 0) {
            close(g_sig_pipe[0]);
            close(g_sig_pipe[1]);
            g_sig_pipe[0] = g_sig_pipe[1] = -1;
        }
        int p[2];
        if (pipe2(p, O_CLOEXEC) == 0) {
            fcntl(p[1], F_SETFL, fcntl(p[1], F_GETFL) | O_NONBLOCK);
            pthread_attr_t a;
            pthread_attr_init(&a);
            pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
            pthread_attr_setstacksize(&a, 256 * 1024);
            // The reader takes no signals of its own.
            sigset_t all, old;
            sigfillset(&all);
            pthread_sigmask(SIG_BLOCK, &all, &old);
            pthread_t t;
            int r = pthread_create(&t, &a, sig_log_thread, (void *)(intptr_t)p[0]);
            pthread_sigmask(SIG_SETMASK, &old, nullptr);
            pthread_attr_destroy(&a);
            if (r == 0) {
                g_sig_pipe[0] = p[0];
                g_sig_pipe[1] = p[1];
                g_sig_pid = pid;
            } else {
                close(p[0]);
                close(p[1]);
            }
        }
    }
    pthread_mutex_unlock(&g_sig_init_lock);
}

static void sig_defer(int signo, int kind)
{
    int fd = g_sig_pipe[1];
    if (fd < 0 || g_sig_pid != getpid())
        return;
    unsigned char b[2] = {(unsigned char)signo, (unsigned char)kind};
    ssize_t r = write(fd, b, sizeof(b));
    (void)r;
}

// ---- the handler ----

static void sig_mkdirs(const char *dir)
{
    char buf[4096];
    size_t n = 0;
    while (dir[n] && n + 1 < sizeof(buf)) {
        buf[n] = dir[n];
        n++;
    }
    buf[n] = 0;
    for (size_t i = 1; i < n; i++) {
        if (buf[i] != '/')
            continue;
        buf[i] = 0;
        mkdir(buf, 0755);
        buf[i] = '/';
    }
    if (n && mkdir(buf, 0755) != 0 && errno != EEXIST) {
        int eno = errno;
        sig_line m;
        m.put("mkdir [");
        m.put(buf);
        m.put("] error:");
        // a constant table, unlike strerror: safe here
        const char *text = strerrordesc_np(eno);
        if (text)
            m.put(text);
        else
            m.put_i(eno);
        m.put("\n");
        sig_write_line(LOG_L_DBG, "sig_panic_handler", m);
    }
}

static int sig_is_crash(int signo)
{
    return signo == SIGILL || signo == SIGABRT || signo == SIGFPE || signo == SIGBUS || signo == SIGSEGV;
}

// A fault the processor raised (not one sent with kill or raise) handed to
// the handler that was there before ours, when there was one. Returns only
// when there is none to hand it to.
static void sig_chain_fault(int signo, siginfo_t *info, void *uctx)
{
#ifdef OS_PANIC_SANITIZED
    if (!info || info->si_code <= 0)
        return;
    for (size_t k = 0; k < sizeof(k_fault_signals) / sizeof(k_fault_signals[0]); k++) {
        const struct sigaction &prev = g_fault_prev[k];
        if (k_fault_signals[k] != signo)
            continue;
        bool has_fn = (prev.sa_flags & SA_SIGINFO) ? prev.sa_sigaction != nullptr
                                                   : prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN;
        if (!has_fn)
            return;
        // Should it return, the fault runs again straight into it.
        sigaction(signo, &prev, nullptr);
        if (prev.sa_flags & SA_SIGINFO)
            prev.sa_sigaction(signo, info, uctx);
        else
            prev.sa_handler(signo);
        return;
    }
#else
    (void)signo, (void)info, (void)uctx;
#endif
}

void os_panic_handler(int signo, siginfo_t *info, void *uctx)
{
    int saved_errno = errno;
    g_app_event_fn cb = g_app.event_cb;
    if (cb && cb(signo, info, uctx) == 0) {
        errno = saved_errno;
        return;
    }

    if (sig_is_crash(signo)) {
        sig_chain_fault(signo, info, uctx);
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = SIG_DFL;
        sigaction(signo, &sa, nullptr);

        // the recent lines go to the binary records only
        sig_recent_emit();

        sig_line m;
        m.put("signo=");
        m.put_i(signo);
        m.put(" [");
        m.put(sig_desc(signo));
        m.put("]\n");
        sig_write_line(LOG_L_CRIT, "sig_panic_handler", m);
        log2_sig_emit(LOG_L_CRIT | LOG_F_NOEXIT | LOG_F_BSV, "pal", __FILE__, __LINE__, "sig_panic_handler", m.buf);

        sig_line i;
        i.put("Info: os=");
        i.put(g_app.os_name ? g_app.os_name : "linux");
        i.put(" app_arch=");
        i.put(g_app.arch_name ? g_app.arch_name : os_panic_arch());
        i.put(" app_ver=");
        i.put(g_app.app_ver ? g_app.app_ver : "");
        i.put("\n");
        sig_write_line(LOG_L_CRIT, "sig_panic_handler", i);
        log2_sig_emit(LOG_L_CRIT | LOG_F_NOEXIT, "pal", __FILE__, __LINE__, "sig_panic_handler", i.buf);

        os_panic_hook_fn hook = g_panic_hook.load();
        if (hook)
            hook();
        if (!g_core_dump_on)
            _exit(254);
        sig_mkdirs(g_dump_dir);
        sa.sa_handler = SIG_IGN;
        sigaction(signo, &sa, nullptr);
        errno = saved_errno;
        return;
    }

    if (os_signal_is_exit(signo)) {
        if (!g_app.sys_ready) {
            errno = saved_errno;
            return;
        }
        sig_line m;
        m.put("signo=");
        m.put_i(signo);
        m.put(" [");
        m.put(sig_desc(signo));
        m.put("] now exit!!");
        sig_write_line(LOG_L_WARN, "app_sig_handler", m);
        log2_sig_emit(LOG_L_WARN, "pal", __FILE__, __LINE__, "app_sig_handler", m.buf);
        _exit(253);
    }

    if (signo == SIGCHLD) {
        // Only children handed over for reaping: every other child's status
        // belongs to whoever waits for it (the command runner, for one).
        int reaped = os_child_reap_abandoned();
        if (!reaped)
            sig_defer(signo, 1);
        errno = saved_errno;
        return;
    }

    sig_defer(signo, 0);
    errno = saved_errno;
}

// Keeps the handler a fault signal had before ours, unless it is ours.
static void sig_keep_prev(int signo, const struct sigaction &old)
{
    for (size_t k = 0; k < sizeof(k_fault_signals) / sizeof(k_fault_signals[0]); k++) {
        if (k_fault_signals[k] != signo)
            continue;
        bool ours = (old.sa_flags & SA_SIGINFO) && old.sa_sigaction == os_panic_handler;
        if (!ours)
            g_fault_prev[k] = old;
    }
}

int os_panic_init(void)
{
    sig_log_start();
    // The calling thread (main, as a rule) keeps its stack for the process.
    (void)os_panic_thread_stack_on();
    for (int s : k_signals) {
        struct sigaction sa, old;
        memset(&sa, 0, sizeof(sa));
        sa.sa_sigaction = os_panic_handler;
        // On the thread's alternate stack, where it has one: an overflow
        // leaves no room on its own.
        sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        if (sigaction(s, &sa, &old) == 0)
            sig_keep_prev(s, old);
    }
    return 0;
}

// ---- alternate signal stacks ----

// Room for the handler and the log lines it writes, below a guard page.
static size_t sig_alt_size(void)
{
    size_t size = 64 * 1024;
    long min = sysconf(_SC_MINSIGSTKSZ);
    if (min > 0 && (size_t)min * 4 > size)
        size = (size_t)min * 4;
    long page = sysconf(_SC_PAGESIZE);
    size_t p = page > 0 ? (size_t)page : 4096;
    return (size + p - 1) / p * p + p;
}

void *os_panic_thread_stack_on(void)
{
    stack_t cur;
    // One the thread has already (a sanitizer's, or from an earlier call) stays.
    if (sigaltstack(nullptr, &cur) == 0 && !(cur.ss_flags & SS_DISABLE))
        return nullptr;
    size_t size = sig_alt_size();
    void *m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (m == MAP_FAILED)
        return nullptr;
    long page = sysconf(_SC_PAGESIZE);
    size_t p = page > 0 ? (size_t)page : 4096;
    (void)mprotect(m, p, PROT_NONE);
    stack_t ss;
    memset(&ss, 0, sizeof(ss));
    ss.ss_sp = (char *)m + p;
    ss.ss_size = size - p;
    if (sigaltstack(&ss, nullptr) != 0) {
        munmap(m, size);
        return nullptr;
    }
    return m;
}

void os_panic_thread_stack_off(void *stack)
{
    if (!stack)
        return;
    stack_t ss;
    memset(&ss, 0, sizeof(ss));
    ss.ss_flags = SS_DISABLE;
    if (sigaltstack(&ss, nullptr) != 0)
        return;  // still in use: leave it mapped
    munmap(stack, sig_alt_size());
}

void os_panic_set_hook(os_panic_hook_fn fn)
{
    g_panic_hook.store(fn);
}

int os_signal_is_exit(int signo)
{
    return signo == SIGTERM || signo == SIGINT || signo == SIGQUIT;
}

const char *os_panic_arch(void)
{
#if defined(__mips__)
    return "mips";
#elif defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "arm64";
#elif defined(__arm__)
    return "arm";
#elif defined(__i386__)
    return "x86";
#else
    return "unknown";
#endif
}

// ---- assertions and stack text ----

[[noreturn]] void pl_assert_trap(void)
{
    // Delivered before raise returns, to this thread; no fault to re-run,
    // so a handler that returns cannot spin on it.
    raise(SIGILL);
    // Back here: the application took the signal, or core dumps are on and
    // the handler ignored it. An assertion is not recoverable either way.
    if (g_core_dump_on) {
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = SIG_DFL;
        sigaction(SIGILL, &sa, nullptr);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGILL);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        raise(SIGILL);
    }
    _exit(254);
}

const char *os_stack_text(void)
{
    return "release no stack info";
}

void pl_dump_stack(void)
{
    log2_printf(NULL, LOG_L_ERR, "pal", __FILE__, __LINE__, __func__, "[%s]\n", os_stack_text());
}

// ---- core dumps ----

int os_panic_init_core_dump(const char *dir)
{
    // The kernel runs a pattern that starts with '|' as a program, as root,
    // for every crash on the system; a relative one lands in whatever folder
    // the crashing process is in.
    if (!dir || dir[0] != '/') {
        log_err("pal", "dump dir [%s] error: must be an absolute path\n", dir ? dir : "");
        return -1;
    }
    struct rlimit rl = {RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(RLIMIT_CORE, &rl) != 0) {
        log_lvl(LOG_L_ERR | LOG_F_ERRNO, "pal", "setrlimit error: ");
        return -1;
    }
    snprintf(g_dump_dir, sizeof(g_dump_dir), "%s", dir ? dir : "");
    char buf[1024];
    static constexpr char k_suffix[] = "/%e-%p-%t-%c.core";
    size_t dl = strnlen(g_dump_dir, sizeof(buf) - 1);
    memcpy(buf, g_dump_dir, dl);
    size_t sl = sizeof(k_suffix) - 1 < sizeof(buf) - 1 - dl ? sizeof(k_suffix) - 1 : sizeof(buf) - 1 - dl;
    memcpy(buf + dl, k_suffix, sl);
    buf[dl + sl] = 0;
    log_verb("pal", "buf=%s\n", buf);
    FILE *f = fopen("/proc/sys/kernel/core_pattern", "w");
    bool ok = f && fputs(buf, f) >= 0;
    if (f && fclose(f) != 0)
        ok = false;
    if (!ok) {
        log_lvl(LOG_L_DBG | LOG_F_ERRNO, "pal", "write /proc/sys/kernel/core_pattern error:");
    }
    g_core_dump_on = 1;
    return 0;
}

int os_painc_set_dump_dir(const char *dir, const char *label)
{
    log_verb("pal", "[%s][%s]==>\n", dir ? dir : "", label ? label : "");
    if (geteuid() != 0)
        return -1;
    if (dir && *dir) {
        os_panic_init_core_dump(dir);
        log_keep_newest(dir, "*.core", 10);
    }
    return 0;
}

int os_panic_nop(void)
{
    return 0;
}

void *os_panic_pass(void *arg)
{
    return arg;
}
