/*
 * Starts commands with fork and exec, through /bin/sh or directly, with pipes on their stdin or
 * stdout and on their stderr. os_popen_imp works everything out in a child_plan before it forks
 * and returns a context; the caller uses its descriptors, asks for the status with os_perrno_get
 * or os_perrno_wait, and must end with os_pclose, which frees it. os_cmd_output runs that whole
 * sequence for one command. A status can be collected from the kernel just once, so the context
 * keeps it. Children nobody waits for go into g_orphans and are reaped from there on later spawns
 * or by a signal handler.
 */
#include "libpal/os/os_cmd.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/env/os_mutex.h"
#include "libpal/os/os_panic.h"
#include "libpal/string/dstr.h"
#include "libpal/string/str_cmdline.h"

extern char **environ;

namespace {

// A fixed array lets the reaper run in a signal handler without allocating or locking. With all
// 256 slots taken, os_child_abandon refuses the next pid.
constexpr int kOrphanSlots = 256;

// 0 free, a pid waiting to be reaped, or minus the pid while one reaper
// has it claimed: only the claimer calls waitpid, so a pid can never be
// waited for after it was reaped and handed to a new child.
std::atomic<pid_t> g_orphans[kOrphanSlots];

// Everything the child needs, made before fork: only async-signal-safe
// calls run between fork and exec.
struct child_plan {
    std::vector<std::string> paths;  // exec candidates in order
    std::vector<std::string> args;
    // Points into the strings of args, so args must not change once this is filled. Ends with a
    // null pointer, as execve requires.
    std::vector<char *> argv;
    int in_fd = -1, out_fd = -1, err_fd = -1;  // become 0, 1, 2 when >= 0
    long max_fd = 1024;
};

[[noreturn]] void child_exec(const child_plan &p, char **envp)
{
    // dup2 leaves close-on-exec clear on the copy, so 0, 1 and 2 survive the exec. A stream left
    // at -1 is simply inherited from the parent.
    if (p.in_fd >= 0)
        dup2(p.in_fd, 0);
    if (p.out_fd >= 0)
        dup2(p.out_fd, 1);
    if (p.err_fd >= 0)
        dup2(p.err_fd, 2);
    // Closes every descriptor from 3 up in one call, also those opened without close-on-exec.
    // Kernels lacking the call return an error, and the loop does the work instead.
    if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0)
        for (long fd = 3; fd < p.max_fd; fd++)
            close(static_cast<int>(fd));
    // An ignored SIGPIPE and a blocked mask would otherwise reach the program.
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int err = ENOENT;
    bool denied = false;
    // execve returns only on failure. A missing file or an unreadable directory moves on to the
    // next candidate; another error, such as a bad binary format, ends the search.
    for (const auto &path : p.paths) {
        execve(path.c_str(), p.argv.data(), envp);
        err = errno;
        if (err == EACCES)
            denied = true;
        else if (err != ENOENT && err != ENOTDIR)
            break;
    }
    // A program found but not executable says more than one not found later. With /a/x giving
    // EACCES and /b/x giving ENOENT, the child exits with EACCES.
    if (denied && (err == ENOENT || err == ENOTDIR))
        err = EACCES;
    // _exit skips exit handlers and stdio flushing, which would write the parent's buffered output
    // a second time. The parent sees the errno as an ordinary exit code, so a missing program
    // looks like one that exited with 2.
    _exit(err & 0xff);
}

// On failure errno is still fork's own, because the reaping before it restores errno; os_popen_imp
// relies on that.
pid_t child_spawn(const child_plan &p)
{
    char **envp = environ;
    os_child_reap_abandoned();  // also without a SIGCHLD handler
    pid_t pid = fork();
    if (pid == 0)
        child_exec(p, envp);
    return pid;
}

// Keeps pipe ends off 0..2 so the child's dup2 calls cannot clobber each other.
int fd_above_std(int fd)
{
    if (fd > 2)
        return fd;
    // Takes the lowest free number from 3 up. The old descriptor is closed even when this fails,
    // so the caller may use only the returned value.
    int n = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return n;
}

int pipe_cloexec(int fds[2])
{
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    fds[0] = fd_above_std(fds[0]);
    fds[1] = fd_above_std(fds[1]);
    // An end that could not be moved is already closed and is now -1, so only the other one needs
    // closing.
    if (fds[0] < 0 || fds[1] < 0) {
        if (fds[0] >= 0)
            close(fds[0]);
        if (fds[1] >= 0)
            close(fds[1]);
        return -1;
    }
    return 0;
}

// Fills paths, args, argv and max_fd; false means the command holds no program name. The pipe
// descriptors are left to the caller.
bool plan_argv(int shell, const char *cmd, child_plan &p)
{
    if (shell) {
        p.paths = {"/bin/sh"};
        p.args = {"sh", "-c", cmd};
    } else {
        size_t nargs = 0, nchars = 0;
        // The first call only measures; the second fills buffers of that size. The last slot is
        // taken as the closing null, so fewer than 2 means no word at all.
        str_cmdline_split(cmd, nullptr, nullptr, &nargs, &nchars);
        if (nargs < 2)
            return false;
        std::vector<char *> av(nargs);
        std::vector<char> chars(nchars + 1);
        str_cmdline_split(cmd, av.data(), chars.data(), &nargs, &nchars);
        // The words are copied into args because chars is gone at the end of this block, while the
        // child needs them later.
        for (size_t i = 0; i + 1 < nargs && av[i]; i++)
            p.args.emplace_back(av[i]);
        if (p.args.empty() || p.args[0].empty())
            return false;
        const std::string &prog = p.args[0];
        if (prog.find('/') != std::string::npos) {
            p.paths = {prog};
        } else {
            const char *path = getenv("PATH");
            std::string dirs = path && *path ? path : "/bin:/usr/bin";
            size_t pos = 0;
            // The <= lets an empty last entry count as the current directory: PATH "/bin:" and
            // program ls give "/bin/ls" and then "./ls".
            while (pos <= dirs.size()) {
                size_t end = dirs.find(':', pos);
                if (end == std::string::npos)
                    end = dirs.size();
                std::string dir = dirs.substr(pos, end - pos);
                p.paths.push_back((dir.empty() ? std::string(".") : dir) + "/" + prog);
                pos = end + 1;
            }
        }
    }
    // Done only when args is complete, since a growing vector moves its strings and would leave
    // these pointers dangling.
    for (auto &a : p.args)
        p.argv.push_back(a.data());
    p.argv.push_back(nullptr);
    // Caps the fallback close loop at 65536 rounds when the limit is unlimited or huge.
    long mx = sysconf(_SC_OPEN_MAX);
    p.max_fd = mx > 0 && mx < 65536 ? mx : 65536;
    return true;
}

}  // namespace

int os_child_abandon(pid_t pid)
{
    // Zero marks a free slot and negative values mark claimed ones, so neither may enter the table
    // as a pid.
    if (pid <= 0)
        return -1;
    for (auto &slot : g_orphans) {
        // Reset for each slot, because a failed exchange overwrites it with the value found there.
        pid_t expect = 0;
        if (slot.compare_exchange_strong(expect, pid))
            return 0;
    }
    return -1;
}

int os_child_reap_abandoned(void)
{
    // As a signal handler this may interrupt code that is about to read errno.
    int saved = errno;
    int n = 0;
    for (auto &slot : g_orphans) {
        pid_t pid = slot.load();
        // Claims the slot: 500 becomes -500 until waitpid has answered. If the exchange fails,
        // another reaper got there first and the slot is left to it.
        if (pid <= 0 || !slot.compare_exchange_strong(pid, -pid))
            continue;
        int st;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            n++;
            slot.store(0);
        } else if (r < 0 && errno == ECHILD) {
            slot.store(0);  // not ours (any more): nothing to wait for
        } else {
            // Still running: the claim is given back so that a later pass tries again.
            slot.store(pid);
        }
    }
    errno = saved;
    return n;
}

// A non-null result means only that the fork worked. A program that cannot be executed shows up
// later, as the exit code set by child_exec.
os_popen_ctx *os_popen_imp(int shell, const char *cmd, const char *mode)
{
    PL_CHK_ASSERT(cmd != NULL, nullptr);
    if (!mode || (strcmp(mode, "r") != 0 && strcmp(mode, "w") != 0)) {
        errno = EINVAL;
        return nullptr;
    }
    bool rd = mode[0] == 'r';
    child_plan plan;
    if (!plan_argv(shell, cmd, plan)) {
        errno = EINVAL;
        return nullptr;
    }
    auto *ctx = static_cast<os_popen_ctx *>(os_zalloc(sizeof(os_popen_ctx)));
    char *copy = os_strdup(cmd);
    if (!ctx || !copy) {
        os_free(ctx);
        os_free(copy);
        errno = ENOMEM;
        return nullptr;
    }
    int data[2], errp[2];
    if (pipe_cloexec(data) != 0) {
        os_free(ctx);
        os_free(copy);
        return nullptr;
    }
    if (pipe_cloexec(errp) != 0) {
        // Kept because the closes and frees below may change errno.
        int e = errno;
        close(data[0]);
        close(data[1]);
        os_free(ctx);
        os_free(copy);
        errno = e;
        return nullptr;
    }
    if (rd)
        plan.out_fd = data[1];
    else
        plan.in_fd = data[0];
    plan.err_fd = errp[1];
    pid_t pid = child_spawn(plan);
    int e = errno;
    // The parent must drop its copies of the child's ends: while it held a write end itself, its
    // reads would never reach end of file.
    close(rd ? data[1] : data[0]);
    close(errp[1]);
    if (pid < 0) {
        close(rd ? data[0] : data[1]);
        close(errp[0]);
        os_free(ctx);
        os_free(copy);
        errno = e;
        return nullptr;
    }
    ctx->cmd = copy;
    ctx->pid = pid;
    ctx->fd = rd ? data[0] : data[1];
    ctx->err_fd = errp[0];
    return ctx;
}

os_popen_ctx *os_popen(const char *cmd, const char *mode) { return os_popen_imp(1, cmd, mode); }

os_popen_ctx *os_popen_noshell(const char *cmd, const char *mode) { return os_popen_imp(0, cmd, mode); }

// Returns a string the caller owns, or null when nothing was read. A read error or a failed append
// ends the loop like end of file, giving the text so far.
char *os_fd_read_all(int fd)
{
    dstr *d = dstr_new();
    if (!d)
        return nullptr;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (dstr_append_mem(d, buf, static_cast<size_t>(n)) != 0)
            break;
    }
    char *s = dstr_get(d);
    if (!s || !*s) {
        dstr_free(d);
        return nullptr;
    }
    return dstr_detach(d);
}

// Blocks until every holder of the write end has closed it. A child that fills the stderr pipe
// meanwhile stalls, so os_cmd_output suits commands that write much to both.
char *os_popen_read_all(os_popen_ctx *ctx)
{
    PL_CHK_ASSERT(ctx != NULL, nullptr);
    return ctx->fd >= 0 ? os_fd_read_all(ctx->fd) : nullptr;
}

char *os_popen_read_err(os_popen_ctx *ctx)
{
    PL_CHK_ASSERT(ctx != NULL, nullptr);
    return ctx->err_fd >= 0 ? os_fd_read_all(ctx->err_fd) : nullptr;
}

// Folds a wait status into one number: the exit code, or the signal number. Exit code 9 and a kill
// by signal 9 both give 9; only the log line tells them apart.
int os_waitpid_status_2_eno(int pid, int status, const char *name)
{
    if (!name)
        name = "";
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) {
        log_err("pal", "[%s] pid=%d killed by the %d signal", name, pid, WTERMSIG(status));
        return WTERMSIG(status);
    }
    if (WIFSTOPPED(status)) {
        log_err("pal", "[%s] pid=%d stop by the %d signal", name, pid, WSTOPSIG(status));
        return WSTOPSIG(status);
    }
    log_err("pal", "[%s] pid=%d wait_ret status=0x%x", name, pid, static_cast<unsigned>(status));
    return -1;
}

// Never blocks. A result of 0 means either still running or ended with 0, so callers must check
// ctx->reaped to know which.
int os_perrno_get(os_popen_ctx *ctx)
{
    PL_CHK_ASSERT(ctx != NULL, -1);
    if (ctx->reaped)
        return ctx->result;
    int st = 0;
    pid_t r;
    do {
        r = waitpid(ctx->pid, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0)
        return 0;
    if (r < 0) {
        log_lvl(LOG_L_DBG | LOG_F_ERRNO, "pal", "waitpid pid=%d error: ", ctx->pid);
        return -1;
    }
    ctx->result = os_waitpid_status_2_eno(ctx->pid, st, ctx->cmd);
    ctx->reaped = 1;
    return ctx->result;
}

int os_perrno_wait(os_popen_ctx *ctx, int timeout_ms)
{
    PL_CHK_ASSERT(ctx != NULL, -1);
    if (ctx->reaped)
        return ctx->result;
    // waitpid has no time-out, so the child is polled about once a millisecond. The sleeps can
    // overrun, which makes the real limit somewhat longer than timeout_ms.
    for (int i = 0; i < timeout_ms; i++) {
        int r = os_perrno_get(ctx);
        // With reaped unset, -1 means waitpid itself failed, which further polling would not cure.
        if (r == -1 && !ctx->reaped)
            return -1;
        if (ctx->reaped)
            return ctx->result;
        os_msleep(1);
    }
    // One last look: the child may have ended during the final sleep.
    if (timeout_ms > 0 && os_perrno_get(ctx) >= 0 && ctx->reaped)
        return ctx->result;
    log_err("pal", "waitpid pid=%d timeout_ms=%u...", ctx->pid, static_cast<unsigned>(timeout_ms));
    return -1;
}

int os_pclose(os_popen_ctx *ctx)
{
    if (!ctx)
        return 0;
    // Closed before the wait so that a child reading its stdin sees end of file and can finish,
    // and one still writing is stopped by SIGPIPE instead of blocking.
    if (ctx->fd >= 0)
        close(ctx->fd);
    if (ctx->err_fd >= 0)
        close(ctx->err_fd);
    os_perrno_wait(ctx, 1000);
    if (!ctx->reaped)
        os_child_abandon(ctx->pid);  // left running; reaped once it ends
    os_free(ctx->cmd);
    os_free(ctx);
    return 0;
}

int os_cmd_output(const char *cmd, int mode, char **out, char **err)
{
    // Cleared first so that the caller finds null, not garbage, on every failure path.
    if (out)
        *out = nullptr;
    if (err)
        *err = nullptr;
    os_popen_ctx *ctx = mode == 1 ? os_popen(cmd, "r") : os_popen_noshell(cmd, "r");
    if (!ctx)
        return -1;
    // Drain both pipes together: a child that fills one must never block
    // while we sit on the other.
    dstr *bufs[2] = {dstr_new(), dstr_new()};
    int fds[2] = {ctx->fd, ctx->err_fd};
    bool open_[2] = {true, true};
    bool ok = bufs[0] && bufs[1];
    char chunk[4096];
    while (ok && (open_[0] || open_[1])) {
        // Only open streams are polled, and map leads from the poll slot back to the stream. Once
        // stdout has ended, stderr sits in slot 0 and map[0] is 1.
        struct pollfd pf[2];
        int n = 0, map[2];
        for (int i = 0; i < 2; i++)
            if (open_[i]) {
                pf[n].fd = fds[i];
                pf[n].events = POLLIN;
                pf[n].revents = 0;
                map[n++] = i;
            }
        int pr = poll(pf, static_cast<nfds_t>(n), -1);
        if (pr < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        for (int k = 0; k < n; k++) {
            // A hang-up without data also sets revents; the read then returns 0 and marks the
            // stream as ended.
            if (!pf[k].revents)
                continue;
            int i = map[k];
            ssize_t got = read(fds[i], chunk, sizeof(chunk));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                open_[i] = false;
            else if (dstr_append_mem(bufs[i], chunk, static_cast<size_t>(got)) != 0)
                ok = false;
        }
    }
    if (!ok) {
        // Cut output must not pass for the command's whole answer.
        dstr_free(bufs[0]);
        dstr_free(bufs[1]);
        os_pclose(ctx);
        return -1;
    }
    char **places[2] = {out, err};
    for (int i = 0; i < 2; i++) {
        if (!bufs[i])
            continue;
        char *s = dstr_get(bufs[i]);
        // Empty output is handed over as null. A stream the caller did not ask for was still
        // drained, and is freed here.
        if (places[i] && s && *s)
            *places[i] = dstr_detach(bufs[i]);
        else
            dstr_free(bufs[i]);
    }
    // Taken before os_pclose, which frees the context. If the child closed its pipes but runs on
    // for over a second, this is -1 although the output is set.
    int r = os_perrno_wait(ctx, 1000);
    os_pclose(ctx);
    return r;
}

int os_cmd_output_sh(const char *cmd, char **out, char **err) { return os_cmd_output(cmd, 1, out, err); }

int os_cmd_output_noshell(const char *cmd, char **out, char **err) { return os_cmd_output(cmd, 2, out, err); }

// Returns the raw wait status, where exit code 3 is 0x300 on Linux; os_system decodes it.
int os_system1(const char *cmd)
{
    PL_CHK_ASSERT(cmd != NULL, -1);
    os_child_reap_abandoned();
    int st = system(cmd);
    if (st == -1)
        log_lvl(LOG_L_ERR | LOG_F_ERRNO, "pal", "system [%s] error: ", cmd);
    return st;
}

int os_system(const char *cmd)
{
    int st = os_system1(cmd);
    if (st < 0)
        return st;
    return os_waitpid_status_2_eno(0, st, cmd);
}

// Reads errno on entry, so it must be called straight after the failed call it reports.
int os_fork_stub(void)
{
    // The text is made before fork; the child only writes and exits.
    std::string msg = "execl failed: ";
    msg += strerrordesc_np(errno) ? strerrordesc_np(errno) : "unknown error";
    msg += "\n";
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        ssize_t w = write(2, msg.data(), msg.size());
        (void)w;
        _exit(1);
    }
    os_child_abandon(pid);  // nobody waits for it
    return 0;
}

int os_ulimit(int resource)
{
    struct rlimit rl;
    auto res = static_cast<__rlimit_resource_t>(resource);
    if (getrlimit(res, &rl) != 0) {
        log_lvl(LOG_L_ERR | LOG_F_ERRNO, "pal", "getrlimit [%d] error:", resource);
        return -1;
    }
    // Raising the hard limit takes privilege, so this may be refused. The fallback lifts the soft
    // limit to the present hard one, which needs none: soft 1024 with hard 4096 becomes 4096.
    struct rlimit un = {RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(res, &un) == 0)
        return 0;
    log_verb("pal", "rlim.rlim_max=%d\n", static_cast<int>(rl.rlim_max));
    rl.rlim_cur = rl.rlim_max;
    if (setrlimit(res, &rl) == 0)
        return 0;
    log_lvl(LOG_L_ERR | LOG_F_ERRNO, "pal", "setrlimit [%d] error:", resource);
    return -1;
}
