/*
 * Answers questions about the running process from /proc, the environment and standard input. The
 * path functions build on one another: the configuration path needs the executable's directory,
 * that is the executable's path cut after its last slash, and that path comes from the
 * /proc/self/exe link or, failing that, from the first command-line word. Callers supply the
 * buffers, except for the processor text, which sits in a static array.
 */
#include "libpal/os/os_env.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/env/os_mutex.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/os_meminfo.h"
#include "libpal/os/os_panic.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_size.h"

#define ENV_VALUE_MAX 255

int os_exe_get_path(char *buf, size_t size) {
    PL_CHK_ASSERT(buf && size, -1);
    // readlink adds no terminator, so size - 1 bytes is the longest result that leaves room for
    // the zero below.
    ssize_t n = readlink("/proc/self/exe", buf, size);
    // A link that fills the buffer may have been cut.
    if (n < 0 || (size_t)n >= size) {
        // readlink itself succeeded here, so errno is set by hand for the fallback's first log
        // line.
        if (n >= 0)
            errno = ENAMETOOLONG;
        return os_exe_get_name(buf, size);
    }
    buf[n] = 0;
    return 0;
}

// The first word of the command line, whatever its length. os_cat cuts
// each piece it reads at its first zero byte, so past 4096 bytes it glues
// a later word onto the first.
static bool env_cmdline_word(std::string &word) {
    FILE *f = fopen("/proc/self/cmdline", "re");
    if (!f)
        return false;
    char *text = nullptr;
    size_t cap = 0;
    // getdelim grows the buffer and stops after the first zero byte; n counts that byte and
    // strnlen leaves it out.
    ssize_t n = getdelim(&text, &cap, '\0', f);
    int e = errno;
    fclose(f);
    if (n > 0)
        word.assign(text, strnlen(text, (size_t)n));
    free(text);
    // fclose and free may change errno, so the read's own number is put back for the caller's log.
    errno = n < 0 ? e : 0;
    return !word.empty();
}

// An absolute first word is copied as it is. A relative one is joined to the working directory and
// only its directory part is resolved, so the last name stays as typed even if it is a link: with
// a plain directory bin, "./bin/../app" started in /srv gives /srv/app.
int os_exe_get_name(char *buf, size_t size) {
    PL_CHK_ASSERT(buf && size, -1);
    log_lvl(LOG_L_VERB | LOG_F_ERRNO, "pal", "readlink /proc/self/exe error: ");
    std::string word;
    if (!env_cmdline_word(word)) {
        log_lvl(LOG_L_VERB | LOG_F_ERRNO, "pal", "os_cat /proc/self/cmdline error: ");
        return -1;
    }
    if (word[0] == '/')
        return str_safecopy(buf, size, word.c_str()) == 0 ? 0 : -1;

    char cwd[4096];
    if (!getcwd(cwd, sizeof(cwd))) {
        log_lvl(LOG_L_VERB | LOG_F_ERRNO, "pal", "getcwd error:");
        return -1;
    }
    std::string full = std::string(cwd) + "/" + word;
    size_t cut = full.rfind('/');
    std::string dir = full.substr(0, cut), last = full.substr(cut + 1);
    char real[PATH_MAX];
    if (!realpath(dir.c_str(), real)) {
        log_lvl(LOG_L_VERB | LOG_F_ERRNO, "pal", "realpath [%s] error:", dir.c_str());
        return -1;
    }
    if (str_safecopy(buf, size, real) != 0)
        return -1;
    // realpath of "/" is "/": no second slash then
    if (strcmp(real, "/") != 0 && str_safecat(buf, size, "/") != 0)
        return -1;
    return str_safecat(buf, size, last.c_str()) == 0 ? 0 : -1;
}

int os_exe_get_dir(char *buf, size_t size) {
    PL_CHK_ASSERT(buf && size, -1);
    if (os_exe_get_path(buf, size) != 0) {
        log_lvl(LOG_L_VERB | LOG_F_ERRNO, "pal", "os_exe_get_name error:");
        return -1;
    }
    char *slash = strrchr(buf, '/');
    if (!slash) {
        buf[0] = 0;
        return -1;
    }
    // Cutting behind the slash keeps the root usable: /opt/tool becomes /opt/ and /tool becomes /.
    slash[1] = 0;
    return 0;
}

char *os_conf_path(char *buf, const char *name) {
    PL_CHK_ASSERT(buf && name, buf);
    char dir[OS_CONF_PATH_SIZE];
    if (os_exe_get_dir(dir, sizeof(dir)) != 0) {
        // Without the executable's place the name alone is the best guess;
        // a path made up from an empty directory would name the root.
        str_safecopy(buf, OS_CONF_PATH_SIZE, name);
        return buf;
    }
    // dir ends with "/": no doubled separator.
    char conf[OS_CONF_PATH_SIZE];
    // dir may nearly fill its array, so "conf" may not fit; a cut name is not looked up and the
    // file is then taken from beside the executable.
    int n = snprintf(conf, sizeof(conf), "%sconf", dir);
    int m;
    if (n >= 0 && (size_t)n < sizeof(conf) && os_dir_exist(conf) == 1)
        m = snprintf(buf, OS_CONF_PATH_SIZE, "%s/%s", conf, name);
    else
        m = snprintf(buf, OS_CONF_PATH_SIZE, "%s%s", dir, name);
    if (m < 0 || m >= OS_CONF_PATH_SIZE) {
        // A cut path would name another file.
        log_err("pal", "conf path of [%s] too long\n", name);
        buf[0] = 0;
    }
    return buf;
}

// The words cp and "a b" give cp "a b" and a closing blank; a null argv gives an empty line.
char *os_cmdline_join(int argc, char *const argv[], char *buf, size_t size) {
    PL_CHK_ASSERT(buf && size, buf);
    std::string line;
    for (int i = 0; argv && i < argc; i++) {
        const char *a = argv[i] ? argv[i] : "";
        if (strpbrk(a, " \t"))
            line.append("\"").append(a).append("\"");
        else
            line.append(a);
        line.push_back(' ');
    }
    // For display: cut at the working size rather than dropped.
    if (line.size() >= OS_CMDLINE_SIZE)
        line.resize(OS_CMDLINE_SIZE - 1);
    str_safecopy_trunc(buf, size, line.c_str());
    return buf;
}

const char *os_getenv(const char *name) {
    return name ? getenv(name) : nullptr;
}

int os_setenv(const char *name, const char *value, int overwrite) {
    PL_CHK_ASSERT(name && value, -1);
    return setenv(name, value, overwrite);
}

int os_setenv_printf(const char *name, const char *fmt, ...) {
    PL_CHK_ASSERT(name && fmt, -1);
    char val[ENV_VALUE_MAX + 1];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(val, sizeof(val), fmt, ap);
    va_end(ap);
    // vsnprintf returns the full length even when it cuts: 255 passes, 256 is refused and the
    // variable keeps its old value.
    if (n < 0 || n > ENV_VALUE_MAX) {
        // A cut value would be a different setting.
        log_err("pal", "env [%s] value of %d characters too long\n", name, n);
        errno = ERANGE;
        return -1;
    }
    return setenv(name, val, 1);
}

int os_unsetenv(const char *name) {
    PL_CHK_ASSERT(name, -1);
    return unsetenv(name);
}

int32_t os_getenv_int(const char *name) {
    const char *v = os_getenv(name);
    return v ? str_atoi(v) : 0;
}

uint64_t os_getenv_size(const char *name) {
    const char *v = os_getenv(name);
    return v ? str_parse_size(v) : 0;
}

char *os_stdin_gets(char *buf, size_t size) {
    PL_CHK_ASSERT(buf && size, nullptr);
    // fgets takes an int, so a larger size is capped instead of turning negative. A newline that
    // fits stays in buf.
    return fgets(buf, size > INT_MAX ? INT_MAX : (int)size, stdin);
}

int os_wait_key(void) {
    struct termios saved, raw;
    bool tty = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (tty) {
        raw = saved;
        // Without ICANON a key is readable at once instead of after Enter. The saved mode is put
        // back after the loop, on failure too.
        raw.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    int ret = 0;
    for (;;) {
        struct pollfd p = {STDIN_FILENO, POLLIN, 0};
        // A zero timeout returns at once, so the input is looked at about every 10 ms; an
        // interrupted poll counts as no key yet.
        int n = poll(&p, 1, 0);
        if (n < 0 && errno != EINTR) {
            ret = -1;
            break;
        }
        if (n > 0) {
            // A closed descriptor never becomes readable.
            if (p.revents & POLLNVAL)
                ret = -1;
            break;
        }
        os_msleep(10);
    }
    if (tty)
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    return ret;
}

static void env_fill_cpu_model(char *out, size_t size) {
    // At most 223 characters fit here, and " [4294967295 Core]" adds 18, which stays below the 256
    // bytes of s_model.
    char model[OS_CPU_MODEL_SIZE - 32] = "";  // room for the core count
    char *text = os_cat("/proc/cpuinfo");
    if (text)
        str_kv_get_val(text, "\n", ':', "model name", model, sizeof(model));
    os_free(text);
    unsigned cores = (unsigned)os_cpu_count();
    if (model[0])
        snprintf(out, size, "%s [%u Core]", model, cores);
    else
        snprintf(out, size, "unkown cpu [%u Core]", cores);
}

const char *os_cpu_model(void) {
    static char s_model[OS_CPU_MODEL_SIZE];
    // Filled once, also when two threads ask first at the same time.
    static const bool s_filled = (env_fill_cpu_model(s_model, sizeof(s_model)), true);
    (void)s_filled;
    return s_model;
}
