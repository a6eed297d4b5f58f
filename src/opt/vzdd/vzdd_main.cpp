#include <stdio.h>
#include <string.h>

#include "vzdd_opt.h"
#include "libblock/bdrv_plugin.h"
#include "libconf/conf.h"
#include "libdd/dd.h"
#include "liblog/log2.h"
#include "libpal/env/g_app.h"
#include "libpal/os/os_env.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/posix/os_file_std.h"
#include "libpal/tframe/tf_app.h"
#include "vzdd_sig.h"

#define TAG "tag"

static dd_opt g_dd_opt;

// The ini beside the tool names the log file (which mode "w" empties) and
// the plug-ins to load: it is read only where a plug-in could be, from a
// regular file that only its owner, root or us, can write.
static bool ini_usable(const char *ini)
{
    char why[1024];
    int r = conf_file_check(ini, CONF_CHECK_FOLDERS, why, sizeof(why));
    // (the console only: the log is not set up without it)
    if (r < 0)
        fprintf(stderr, "%s refused: %s\n", ini, why);
    return r == 0;
}

// A stop that came during the set-up: the job is not started, nothing is
// opened or touched.
static bool main_stop_asked(void)
{
    if (!g_dd_req_stop.load())
        return false;
    fprintf(stderr, "stopped by a signal before the job started\n");
    return true;
}

// The one job, from the block layer's start to its end; the exit status.
static int main_run(const char *ini)
{
    dd_global_init();
    // Disk plug-ins only as the ini beside the tool lists them, and only
    // from places nobody else can write (the loader checks).
    if (ini && os_file_exist(ini) == 1)
        bd_load_conf_plugins(ini);
    dd_ctx *ctx = dd_open();
    if (ctx == NULL)
        log_crit(TAG, "dd_open error\n");
    g_dd_ctx.store(ctx);
    int ret = main_stop_asked() ? -DD_ERR_STOP : dd_work(ctx, &g_dd_opt);
    if (ret == 0)
        ret = dd_wait_stop_req(ctx, &g_dd_req_stop, &g_dd_req_print);
    g_dd_ctx.store(nullptr);
    dd_close(ctx);
    dd_global_exit();
    return ret;
}

int main(int argc, char **argv)
{
    main_sig_install();
    // Then: a closed standard end must not be taken by our own
    // pipes or files.
    os_std_reserve();
    g_app.app_name = "vzdd";
    g_app.app_ver = DD_VER;
    g_app.app_ver_date = DD_VER_DATE;
    g_app.app_desc = DD_DESC;
    g_app.app_notice = DD_NOTICE;
    g_app.app_ver_num = DD_VER_NUM;
    g_app.event_cb = main_sig_callback;
    app_opt_init(argc, argv);

    char dir[4096], ini[8192];
    // Without the executable's folder there is no ini beside it: never fall
    // back to "/vzdd.ini".
    bool have_ini = os_exe_get_dir(dir, sizeof(dir)) == 0 && dir[0] &&
                    snprintf(ini, sizeof(ini), "%s%svzdd.ini", dir, dir[strlen(dir) - 1] == '/' ? "" : "/") < (int)sizeof(ini);
    log2_ioctl(NULL, LOG2_IOC_LEVEL_STR, (intptr_t) "dbg", 0);
    log2_ioctl(NULL, LOG2_IOC_FLAGS_STR, (intptr_t) "time|tid|func", 0);
    if (have_ini)
        have_ini = ini_usable(ini);
    // A malformed log setting ends the run before it starts, like a
    // malformed word.
    bool conf_bad = false;
    if (have_ini) {
        log2_ctx *lc = log2_init_ini_file(ini, NULL);
        conf_bad = lc != NULL && log2_conf_bad(lc) > 0;
    }
    log2_ioctl(NULL, LOG2_IOC_STDERR_LEVEL_STR, (intptr_t) "dbg", 0);
    if (os_getenv_int("VZ_SH_DBG") == 0)
        log2_ioctl(NULL, LOG2_IOC_STDERR_LEVEL_STR, (intptr_t) "err", 0);
    // The command line is not logged: locations may carry passwords.
    log_dbg(TAG, "ver=[%s] date=[%s]\n", DD_VER, DD_VER_DATE);

    dd_opt_init(&g_dd_opt);
    int ret;
    if (conf_bad) {
        fprintf(stderr, "%s: malformed [log] settings, nothing done\n", ini);
        ret = 1;
    } else if (argc == 2 && strcmp(argv[1], "-v") == 0) {
        printf("%s\n", DD_VER);
        fflush(stdout);
        ret = 0;
    } else {
        dd_opt_parse(&g_dd_opt, argc, argv);
        dd_opt_scrub_args(argc, argv);
        ret = main_stop_asked() ? -DD_ERR_STOP : main_run(have_ini ? ini : NULL);
    }

    dd_opt_free(&g_dd_opt);
    log_dbg(TAG, "<== ret=%d\n", ret);
    log2_exit(NULL);
    app_exit();
    return ret;
}
