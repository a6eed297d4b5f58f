/*
 * Starts and stops the platform layer and records in g_app who and where the process is. pl_init
 * and pl_exit are paired through g_pl_inited: the first call does the work, a repeated one returns
 * 0, and after pl_exit the layer can be started again. The host id getters all go through
 * os_host_id_get, and os_machine_key builds on the hex text of that id. Several getters return
 * static buffers, so a caller that keeps a result must copy it.
 */
#include "libpal/env/pl_init.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "liblog/log2.h"
#include "libpal/basic/pl_array.h"
#include "libpal/env/g_app.h"
#include "libpal/env/os_clock.h"
#include "libpal/env/os_mutex.h"
#include "libpal/hash/pl_md5.h"
#include "libpal/memory/mem_field.h"
#include "libpal/os/os_env.h"
#include "libpal/os/os_netif.h"
#include "libpal/os/os_panic.h"
#include "libpal/os/os_path.h"
#include "libpal/os/os_priv.h"
#include "libpal/os/os_socket.h"
#include "libpal/os/os_sysinfo.h"
#include "libpal/os/posix/os_file_std.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"
#include "libpal/utils/pl_rand.h"
#include "libpal/vfile/vfile.h"

// main thread only, before any other platform thread starts
static int g_pl_inited;

int pl_is_init(void)
{
    return g_pl_inited;
}

int pl_env_init(void)
{
    os_init_limits();
    time_t now = time(NULL);
    srand((unsigned)now);
    pl_rand_seed((uint64_t)now);
    os_chdir_init();
    os_panic_init();
    return 0;
}

int pl_env_exit(void)
{
    os_chdir_exit();
    return 0;
}

int pl_init(void)
{
    log_verb("pal", "==>\n");
    if (g_pl_inited)
        return 0;
    // Set before the steps run, so a pl_init call made from inside one of them returns at once
    // instead of starting over.
    g_pl_inited = 1;
    // Applied ahead of the remaining steps so that the chosen level is in place while they run.
    const char *lvl = os_getenv("VZ_LOG_LEVEL");
    if (lvl)
        log2_set_level_str(NULL, lvl);
    pl_env_init();
    if (os_socket_init_env() == 0)
        log_err("pal", "os_socket_init_env failed\n");
    mem_init();
    os_std_files_init();
    vzfile_init();
    pl_init_sysinfo();
    return 0;
}

int pl_log_exit(void)
{
    log2_exit(NULL);
    return 1;
}

int pl_exit(void)
{
    if (!g_pl_inited)
        return 0;
    g_pl_inited = 0;
    pl_env_exit();
    os_thread_name_exit();
    log2_exit(NULL);
    vzfile_exit();
    os_std_files_exit();
    pl_log_exit();
    return 0;
}

void pl_exit_code(int status)
{
    // Handlers registered with atexit run inside exit(), after pl_exit, so they find the platform
    // layer already shut down.
    pl_exit();
    exit(status);
}

void os_exit_now(int status)
{
    _exit(status);
}

// Chosen at compile time; a processor added here needs its branch in pl_arch_id too, or the name
// and the id in g_app disagree.
const char *pl_arch_name(void)
{
#if defined(__mips__)
    return "mips";
#elif defined(__x86_64__)
    return "x64";
#elif defined(__i386__)
    return "x86";
#elif defined(__aarch64__)
    return "arm64";
#elif defined(__loongarch64)
    return "loongarch64";
#else
    return "unknown";
#endif
}

uint8_t pl_arch_id(void)
{
#if defined(__mips__)
    return 20;
#elif defined(__x86_64__)
    return 2;
#elif defined(__i386__)
    return 1;
#elif defined(__aarch64__)
    return 10;
#elif defined(__loongarch64)
    return 25;
#else
    return 0;
#endif
}

void pl_init_sysinfo(void)
{
    // Stays 0 until the last field is filled, so code that tests it does not take a half-filled
    // record for a complete one.
    g_app.sys_ready = 0;
    g_app.os_name = "linux";
    g_app.arch_name = pl_arch_name();
    g_app.os_id = 2;
    g_app.arch_id = pl_arch_id();
    g_app.host_id = os_host_id();
    os_host_name(g_app.host_name, sizeof(g_app.host_name));
    g_app.boot_time = os_boot_time();
    // Wall-clock seconds say when the process started; start_ms below is monotonic, so run time
    // can be measured even if the wall clock is set.
    g_app.start_time = (int64_t)time(NULL);
    g_app.start_ms = os_monotonic_ms();
    g_app.flags |= 1;
    g_app.sys_ready = 1;
}

char *os_host_name(char *buf, size_t size)
{
    PL_CHK_ASSERT(buf != NULL && size > 0, buf);
    char name[256] = {0};
    // One byte is held back because gethostname need not terminate a name it cuts; the zeroed
    // array then supplies the NUL.
    if (gethostname(name, sizeof(name) - 1) != 0)
        name[0] = '\0';
    if (name[0] == '\0' || strcmp(name, "(none)") == 0)
        str_safecopy(name, sizeof(name), "none");
    str_safecopy_trunc(buf, size, name);
    return buf;
}

uint64_t os_host_id_get(int mode)
{
    u64_array *list = os_mac_get_all();
    uint64_t id = 0;
    // Sorting puts the wanted address first, so items[0] serves each mode; OS_HOST_ID_FIRST keeps
    // the list's own order. A null or empty list leaves id at 0.
    if (list) {
        if (mode == OS_HOST_ID_MIN)
            u64_array_sort(list, 0);
        else if (mode == OS_HOST_ID_MAX)
            u64_array_sort(list, 1);
        if (list->count > 0)
            id = list->items[0];
        u64_array_free(list);
    }
    return id;
}

uint64_t os_host_id(void)
{
    return os_host_id_get(OS_HOST_ID_FIRST);
}

uint64_t os_host_id2(void)
{
    return os_host_id_get(OS_HOST_ID_FIRST);
}

uint64_t os_host_id_min(void)
{
    return os_host_id_get(OS_HOST_ID_MIN);
}

uint64_t os_host_id_max(void)
{
    return os_host_id_get(OS_HOST_ID_MAX);
}

const char *os_host_id_str(void)
{
    static char buf[256];
    snprintf(buf, sizeof(buf), "%llx", (unsigned long long)os_host_id());
    return buf;
}

const char *os_machine_key(const char *text)
{
    static char key[256];
    char id_md5[33];
    char tmp[512];
    pl_md5_str(os_host_id_str(), id_md5);
    // tmp holds 511 characters and the tab with the 32-digit digest takes 33, so a text of up to
    // 478 characters enters the key whole together with the id.
    snprintf(tmp, sizeof(tmp), "%s\t%s", text ? text : "", id_md5);
    char out[33];
    pl_md5_str(tmp, out);
    str_safecopy(key, sizeof(key), out);
    return key;
}

const char *os_info_cstr(void)
{
    static char buf[256];
    static bool filled;
    // Filled on the first call only; a failed query is kept as an empty string and not tried
    // again.
    if (!filled) {
        if (os_get_info(buf, sizeof(buf)) != 0)
            buf[0] = '\0';
        char *t = str_trim(buf);
        if (t != buf)
            memmove(buf, t, strlen(t) + 1);
        filled = true;
    }
    return buf;
}

double os_pct_above_min(os_pct_min_rec *rec)
{
    PL_CHK_ASSERT(rec != NULL, 0.0);
    uint64_t cur = rec->cur;
    // A zero reading returns before min is touched: it would divide by zero below and would pin
    // the minimum at 0.
    if (cur == 0)
        return 0.0;
    // Lowering min first also keeps the unsigned subtraction from wrapping. With min 80, cur 100
    // gives 20.0; a following cur of 60 sets min to 60 and gives 0.0. Start min high, since a min
    // of 0 never moves.
    if (cur < rec->min)
        rec->min = cur;
    return (double)(cur - rec->min) / (double)cur * 100.0;
}
