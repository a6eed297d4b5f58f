/*
 * Drives a program from process entry to exit through the callbacks in g_app and the options in
 * app_opt. Start-up sets the process basics, lets the option hook fill app_opt, then app_opt_set
 * prepares logging and configuration, shows the banner and either ends in a one-shot mode
 * (configuration dump, shell) or goes on to the run checks and the daemon step. Later settings act
 * on top of earlier ones, so the order of the stages matters. Text fields of app_opt belong to it
 * until app_exit frees them.
 */
#include "libpal/tframe/tf_app.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/env/os_mutex.h"
#include "libpal/env/pl_init.h"
#include "libpal/os/os_env.h"
#include "libpal/os/os_panic.h"
#include "libpal/os/os_path.h"
#include "libpal/os/os_priv.h"
#include "libpal/os/os_proc.h"
#include "libpal/os/os_time_str.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"

#define TAG "pal"

app_opt_t app_opt;

void app_opt_init(int argc, char **argv)
{
    log_verb(TAG, "==>\n");
    pl_init();
    os_thread_name_set("main");
    char now[64];
    os_time_now_str(OS_TIME_COMPACT, now, sizeof(now));
    os_setenv("proc_start_time", now, 1);
    os_setenv_printf("pid", "%u", (unsigned)os_proc_getpid());
    // Runs before cmd_line is filled and before options are parsed, so the hook cannot rely on
    // either.
    if (g_app.pre_init_hook)
        g_app.pre_init_hook();
    if (argv)
        os_cmdline_join(argc, argv, g_app.cmd_line, sizeof(g_app.cmd_line));
    // Without an opt_hook, app_opt_set is not called from here and no logging or configuration
    // set-up happens.
    if (g_app.opt_hook) {
        g_app.opt_hook(argc, argv);
        app_opt_set();
    }
    log_verb(TAG, "<==\n");
}

static char *exe_dir(char *buf, size_t size)
{
    // A failed lookup gives an empty string rather than an error, so callers can use the result
    // without a check.
    if (os_exe_get_dir(buf, size) != 0)
        buf[0] = '\0';
    return buf;
}

int app_init_env(void)
{
    log_verb(TAG, "==>\n");
    char dir[4096];
    exe_dir(dir, sizeof(dir));
    if (app_opt.chdir_exe && os_chdir(dir) < 0)
        log_lvl(LOG_L_ERR | LOG_F_ERRNO, TAG, "os_chdir(%s) error: ", dir);
    // Start of the log level order: info here, then whatever the ini file sets, then VZ_LOG_LEVEL;
    // app_opt_set applies app_opt.log_level after this function returns, so the option wins.
    log2_ioctl(NULL, LOG2_IOC_LEVEL_STR, (intptr_t) "info", 0);
    log2_ioctl(NULL, LOG2_IOC_FLAGS_STR, (intptr_t) "time|tid|func", 0);
    if (app_opt.conf_path == NULL) {
        PL_ASSERT(g_app.app_conf_file!=NULL);
        char path[8192];
        path_join(path, sizeof(path), dir, g_app.app_conf_file);
        // A heap copy, because path lives on this stack while conf_path is kept until app_exit.
        app_opt.conf_path = os_strdup(path);
    }
    log2_init_ini_file(app_opt.conf_path, NULL);
    const char *lvl = os_getenv("VZ_LOG_LEVEL");
    if (lvl)
        log2_set_level_str(NULL, lvl);
    log_verb(TAG, "<==\n");
    return 0;
}

// Never returns: both branches end in exit(0). The hook hands over a heap text, which is released
// here with os_free.
void app_conf_dump(void)
{
    if (g_app.conf_dump_proc) {
        char *text = g_app.conf_dump_proc();
        if (text) {
            printf("%s", text);
            fflush(stdout);
            os_free(text);
        }
    } else {
        log_err(TAG, "g_app.conf_dump_proc = NULL!\n");
    }
    exit(0);
}

char *app_baner_line(char *buf, size_t size)
{
    snprintf(buf, size < 256 ? size : 256, "%s-%s-%s v%s (%s) - %s", g_app.app_name ? g_app.app_name : "",
             g_app.os_name ? g_app.os_name : "", g_app.arch_name ? g_app.arch_name : "",
             g_app.app_ver ? g_app.app_ver : "", g_app.app_ver_date ? g_app.app_ver_date : "",
             g_app.app_desc ? g_app.app_desc : "");
    return buf;
}

void app_baner(void)
{
    char line[256];
    app_baner_line(line, sizeof(line));
    // A daemon's banner goes to the log even when quiet is set; quiet silences just the console
    // part below.
    if (app_opt.daemon || app_opt.log_baner) {
        log_dbg(TAG, "%s\n", line);
        // The command line itself stays out: it may carry keys and passwords.
        if (app_opt.log_cmdline)
            log_dbg(TAG, "%s\n", os_info_cstr());
    }
    if (app_opt.quiet)
        return;
    printf("%s\n", line);
    if (g_app.app_notice)
        printf("%s\n", g_app.app_notice);
    if (app_opt.daemon)
        printf("daemon startup is complete, press any key to continue\n");
    fflush(stdout);
}

int app_opt_set(void)
{
    log_verb(TAG, "==>\n");
    PL_ASSERT(g_app.app_name!=NULL);
    PL_ASSERT(g_app.app_desc!=NULL);
    PL_ASSERT(g_app.app_ver!=NULL);
    PL_ASSERT(g_app.app_ver_date!=NULL);
    app_init_env();
    if (app_opt.log_file) {
        log2_ioctl(NULL, LOG2_IOC_FILE_OPEN, (intptr_t)app_opt.log_file, 0);
        log2_ioctl(NULL, LOG2_IOC_FILE_ON, 1, 0);
    }
    if (app_opt.syslog_url) {
        log2_ioctl(NULL, LOG2_IOC_SYSLOG_URL, (intptr_t)app_opt.syslog_url, 0);
        log2_ioctl(NULL, LOG2_IOC_SYSLOG_ON, 1, 0);
    }
    if (app_opt.log_level)
        log2_ioctl(NULL, LOG2_IOC_LEVEL_STR, (intptr_t)app_opt.log_level, 0);
    // When the file is missing, conf_path becomes app_conf_file as it stands, so a plain name
    // there is relative to the current directory.
    if (access(app_opt.conf_path, F_OK) != 0 && g_app.app_conf_file) {
        log_verb(TAG, "Load default %s\n", g_app.app_conf_file);
        os_free(app_opt.conf_path);
        app_opt.conf_path = os_strdup(g_app.app_conf_file);
    }
    if (g_app.conf_hook)
        g_app.conf_hook(app_opt.conf_path);
    // Applied after conf_hook, so these pairs come on top of what it loaded. Clearing the pointer
    // keeps app_exit from freeing the table twice.
    if (app_opt.opt_table) {
        os_opt_kv_apply(app_opt.opt_table);
        os_opt_kv_free(app_opt.opt_table);
        app_opt.opt_table = NULL;
    }
    app_baner();
    if (app_opt.conf_dump)
        app_conf_dump();
    // Both shell modes end the process, so the run hook, the start check and the daemon step below
    // do not happen for them.
    if (app_opt.shell_stdio) {
        PL_ASSERT(g_app.shell_stdio_loop!=NULL);
        g_app.shell_stdio_loop(app_opt.shell_stdio);
        exit(0);
    }
    if (app_opt.shell_connect) {
        if (os_getenv_int("VZ_SH_DBG") == 0)
            log2_ioctl(NULL, LOG2_IOC_STDERR_ON, 0, 0);
        PL_ASSERT(g_app.shell_connet_cmd!=NULL);
        g_app.shell_connet_cmd(app_opt.shell_addr, app_opt.shell_param, app_opt.shell_connect);
        exit(0);
    }
    if (g_app.pre_run_hook)
        g_app.pre_run_hook();
    if (g_app.start_check && g_app.start_check() < 0)
        exit(1);
    if (app_opt.need_root && !os_is_root())
        log_warn(TAG, "%s privileges are required to run the program\n", "root");
    if (app_opt.dump_dir) {
        char dir[4096], full[8192];
        const char *d = app_opt.dump_dir;
        // A relative directory is anchored at the executable, not the current directory: with the
        // program in /opt/app, "dump" becomes /opt/app/dump. full sits in the outer block because
        // d points into it.
        if (d[0] != '/') {
            path_join(full, sizeof(full), exe_dir(dir, sizeof(dir)), d);
            d = full;
        }
        os_painc_set_dump_dir(d, g_app.app_name);
    }
    if (app_opt.daemon) {
        if (os_daemonize() != 0)
            log_lvl(LOG_L_ERR | LOG_F_ERRNO, TAG, "daemon error: ");
        os_thread_name_set("main");
    }
    return 0;
}

void app_exit(void)
{
    // Cleared before the call, so an app_exit made from inside the hook cannot run it again.
    void (*hook)(void) = g_app.exit_hook;
    g_app.exit_hook = NULL;
    if (hook)
        hook();
    // A text set in any of these fields must come from the os_malloc family; a string literal
    // would reach os_free.
    char **texts[] = {&app_opt.conf_path,     &app_opt.log_level,  &app_opt.log_file,
                      &app_opt.syslog_url,    &app_opt.shell_connect, &app_opt.shell_addr,
                      &app_opt.dump_dir,      &app_opt.extra[0],   &app_opt.extra[1],
                      &app_opt.extra[2],      &app_opt.extra[3],   &app_opt.extra[4]};
    for (char **t : texts)
        os_free(*t);
    if (app_opt.opt_table)
        os_opt_kv_free(app_opt.opt_table);
    memset(&app_opt, 0, sizeof(app_opt));
    os_thread_name_del();
    pl_exit();
}
