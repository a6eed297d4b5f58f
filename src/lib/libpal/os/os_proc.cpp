/*
 * Finds, describes and ends processes by way of /proc, and resolves program names and symbolic
 * links. os_which is the shared core: it turns a name into a canonical path, which
 * os_proc_find_by_exe compares with the exe link of each process and os_cmd_resolve puts at the
 * front of a command line. Link reading goes through os_readlink, which adds the terminator that
 * readlink leaves out. Path buffers without a size argument must hold OS_PROC_PATH_SIZE bytes.
 */
#include "libpal/os/os_proc.h"

#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "libpal/env/os_malloc.h"
#include "libpal/os/os_cmd.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/os_panic.h"
#include "libpal/os/os_path.h"
#include "libpal/string/str_cmdline.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"

namespace {

bool realpath_into(const char *path, char *buf)
{
    char tmp[OS_PROC_PATH_SIZE];
    // Emptied first so that an untouched buffer reads as failure.
    tmp[0] = 0;
    os_realpath_buf(path, tmp);
    if (!tmp[0])
        return false;
    return str_safecopy(buf, OS_PROC_PATH_SIZE, tmp) == 0;
}

bool all_digits(const char *s)
{
    if (!*s)
        return false;
    for (; *s; s++)
        if (*s < '0' || *s > '9')
            return false;
    return true;
}

}  // namespace

int os_proc_getpid(void) { return static_cast<int>(getpid()); }

// A zombie still counts as alive, because its /proc directory stays until the parent has waited
// for it.
int os_proc_is_alive(uint32_t pid)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%u/", pid);
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

// Fails for kernel threads, which have no executable, and for processes whose link the caller may
// not read. If the program file was deleted, Linux appends " (deleted)" to the path.
int os_proc_exe_path(uint32_t pid, char *buf)
{
    PL_CHK_ASSERT(buf != NULL, -1);
    char path[64];
    snprintf(path, sizeof(path), "/proc/%u/exe", pid);
    return os_readlink(path, buf, OS_PROC_PATH_SIZE) > 0 ? 0 : -1;
}

// An empty list means that the program exists but no process was found running it. Processes whose
// exe link cannot be read or resolved are left out.
u32_array *os_proc_find_by_exe(const char *prog)
{
    PL_CHK_ASSERT(prog != NULL, nullptr);
    char found[OS_PROC_PATH_SIZE];
    if (os_which(prog, found, sizeof(found)) != 0)
        return nullptr;
    DIR *d = opendir("/proc/");
    if (!d)
        return nullptr;
    u32_array *list = u32_array_new(8);
    if (!list) {
        closedir(d);
        return nullptr;
    }
    while (struct dirent *e = readdir(d)) {
        // Some file systems report DT_UNKNOWN, so that type is let through and the digits in the
        // name decide.
        if ((e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) || !all_digits(e->d_name))
            continue;
        char link[64], target[OS_PROC_PATH_SIZE], canon[OS_PROC_PATH_SIZE];
        if (snprintf(link, sizeof(link), "/proc/%s/exe", e->d_name) >= static_cast<int>(sizeof(link)))
            continue;
        if (os_readlink(link, target, sizeof(target)) < 1 || !realpath_into(target, canon))
            continue;
        if (os_is_same_file(canon, found))
            u32_array_push(list, static_cast<uint32_t>(str_atoi(e->d_name)));
    }
    closedir(d);
    return list;
}

// Rebuilds one readable line from the zero-separated arguments: "ls", "a b" becomes ls "a b".
// Empty arguments are dropped, so the result does not always give back the exact argument list.
int os_proc_cmdline(uint32_t pid, char *buf, size_t size)
{
    PL_CHK_ASSERT(buf != NULL && size > 0, -1);
    char path[64];
    snprintf(path, sizeof(path), "/proc/%u/cmdline", pid);
    size_t len = 0;
    char *data = os_file_read_all(path, &len);
    if (!data)
        return -1;
    std::string out;
    size_t pos = 0;
    while (pos < len) {
        // strnlen keeps the scan inside the data when the last argument has no terminator. pos may
        // then end one past len, which the loop condition tolerates.
        std::string_view arg(data + pos, strnlen(data + pos, len - pos));
        pos += arg.size() + 1;
        if (arg.empty())
            continue;
        if (!out.empty())
            out += ' ';
        if (arg.find_first_of(" \t'\"") == std::string_view::npos) {
            out += arg;
            continue;
        }
        // Inside the quotes, a quote or backslash gets a backslash in front: say "hi" is written
        // as "say \"hi\"". Arguments without blanks or quotes are copied as they are, backslashes
        // included.
        out += '"';
        for (char c : arg) {
            if (c == '"' || c == '\\')
                out += '\\';
            out += c;
        }
        out += '"';
    }
    os_free(data);
    str_safecopy(buf, size, out.c_str());
    return 0;
}

// 1 means that the signal was sent, not that the process is gone already.
int os_proc_kill(uint32_t pid)
{
    // 0 and ids that read as negative would signal whole groups.
    if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX))
        return 0;
    return kill(static_cast<pid_t>(pid), SIGKILL) == 0 ? 1 : 0;
}

int os_proc_shutdown(int how)
{
    // Indexed by how, so the order of the entries is part of the interface.
    static const char *const cmds[] = {"halt", "poweroff", "reboot"};
    if (how < 0 || how > 2)
        return 0;
    return os_system(cmds[how]) == 0 ? 1 : 0;
}

ssize_t os_readlink(const char *path, char *buf, size_t size)
{
    PL_CHK_ASSERT(path != NULL && buf != NULL && size > 0, -1);
    // One byte is held back for the terminator. readlink cuts a long target silently, so a result
    // of size - 1 may be incomplete.
    ssize_t n = readlink(path, buf, size - 1);
    if (n < 0) {
        buf[0] = 0;
        return n;
    }
    buf[n] = 0;
    return n;
}

ssize_t os_readlink2(const char *path, char *buf, size_t size, int flags)
{
    (void)flags;
    return os_readlink(path, buf, size);
}

// Follows a single link. A relative target counts from the directory of the link, not from the
// current one: /usr/bin/cc pointing to gcc gives /usr/bin/gcc.
int os_readlink_abs2(const char *path, char *buf, size_t size, int flags)
{
    PL_CHK_ASSERT(path != NULL && buf != NULL && size > 0, -1);
    char target[OS_PROC_PATH_SIZE];
    if (os_readlink2(path, target, sizeof(target), flags) < 0)
        return -1;
    if (target[0] == '/')
        return str_safecopy(buf, size, target) == 0 ? 0 : -1;
    char dir[OS_PROC_PATH_SIZE];
    if (str_safecopy(dir, sizeof(dir), path) != 0)
        return -1;
    path_cut_name(dir);
    if (!dir[0])
        return str_safecopy(buf, size, target) == 0 ? 0 : -1;
    return path_join(buf, size, dir, target) ? 0 : -1;
}

int os_readlink_abs(const char *path, char *buf, size_t size) { return os_readlink_abs2(path, buf, size, 0); }

// Searches PATH in order and returns the canonical path of the first executable regular file. An
// absolute name is only resolved, without a test for execute permission. When the search finds
// nothing, buf receives the bare name and the result is still -1.
int os_which(const char *name, char *buf, size_t size)
{
    PL_CHK_ASSERT(name != NULL && buf != NULL && size >= OS_PROC_PATH_SIZE, -1);
    if (path_is_absolute(name))
        return realpath_into(name, buf) ? 0 : -1;
    const char *env = getenv("PATH");
    if (env && *name) {
        std::string_view dirs(env);
        while (!dirs.empty()) {
            size_t end = dirs.find(':');
            std::string_view dir = dirs.substr(0, end);
            dirs = end == std::string_view::npos ? std::string_view() : dirs.substr(end + 1);
            // Empty entries are skipped, where a shell would take them as the current directory:
            // "/usr/bin::/bin" yields two directories.
            if (dir.empty())
                continue;
            std::string cand(dir);
            cand += '/';
            cand += name;
            struct stat st;
            // Directories can pass the X_OK test too, so the file type is checked as well.
            if (access(cand.c_str(), X_OK) == 0 && stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                return realpath_into(cand.c_str(), buf) ? 0 : -1;
        }
    }
    str_safecopy(buf, size, name);
    return -1;
}

// Replaces the first word of a command line by its full path and keeps the arguments. A line that
// already starts with an absolute program is copied unchanged, quotes included.
int os_cmd_resolve(const char *cmdline, char *buf, size_t size)
{
    PL_CHK_ASSERT(cmdline != NULL && buf != NULL && size > 0, -1);
    char line[OS_PROC_PATH_SIZE];
    if (str_safecopy(line, sizeof(line), cmdline) != 0)
        return -1;
    char *args = str_cmdline_cut_first(line);
    if (args)
        args++;
    char prog[OS_PROC_PATH_SIZE];
    str_safecopy(prog, sizeof(prog), line);
    size_t plen = strlen(prog);
    if (plen >= 2 && prog[0] == '"' && prog[plen - 1] == '"') {
        // For "my tool" with its quotes, plen is 9: seven characters move down and the terminator
        // goes to index 7.
        memmove(prog, prog + 1, plen - 2);
        prog[plen - 2] = 0;
    }
    if (path_is_absolute(prog))
        return str_safecopy(buf, size, cmdline) == 0 ? 0 : -1;
    char found[OS_PROC_PATH_SIZE];
    if (os_which(prog, found, sizeof(found)) != 0)
        return -1;
    std::string out;
    // The canonical path can contain blanks even if the typed name had none, so the quotes are
    // decided from the result.
    if (strpbrk(found, " \t;")) {
        out = '"';
        out += found;
        out += '"';
    } else {
        out = found;
    }
    if (args && *args) {
        out += ' ';
        out += args;
    }
    return str_safecopy(buf, size, out.c_str()) == 0 ? 0 : -1;
}
