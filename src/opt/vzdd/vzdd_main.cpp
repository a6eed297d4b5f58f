#include <stdio.h>
#include <string.h>

#include "vzdd_opt.h"
#include "libblock/bdrv_plugin.h"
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

int main(int argc, char **argv)
{
    // First of all: a closed standard end must not be taken by our own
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
                    snprintf(ini, sizeof(ini), "%s/vzdd.ini", dir) < (int)sizeof(ini);
    log2_ioctl(NULL, LOG2_IOC_LEVEL_STR, (intptr_t) "dbg", 0);
    log2_ioctl(NULL, LOG2_IOC_FLAGS_STR, (intptr_t) "time|tid|func", 0);
    if (have_ini)
        log2_init_ini_file(ini, NULL);
    log2_ioctl(NULL, LOG2_IOC_STDERR_LEVEL_STR, (intptr_t) "dbg", 0);
    if (os_getenv_int("VZ_SH_DBG") == 0)
        log2_ioctl(NULL, LOG2_IOC_STDERR_LEVEL_STR, (intptr_t) "err", 0);
    // The command line is not logged: locations may carry passwords.
    log_dbg(TAG, "ver=[%s] date=[%s]\n", DD_VER, DD_VER_DATE);

    dd_opt_init(&g_dd_opt);
    int ret;
    if (argc == 2 && strcmp(argv[1], "-v") == 0) {
        printf("%s\n", DD_VER);
        fflush(stdout);
        ret = 0;
    } else {
        dd_opt_parse(&g_dd_opt, argc, argv);
        dd_opt_scrub_args(argc, argv);
        dd_global_init();
        // Disk plug-ins only as the ini beside the tool lists them, and only
        // from places nobody else can write (the loader checks).
        if (have_ini && os_file_exist(ini) == 1)
            bd_load_conf_plugins(ini);
        dd_ctx *ctx = dd_open();
        if (ctx == NULL)
            log_crit(TAG, "dd_open error\n");
        g_dd_ctx.store(ctx);
        ret = dd_work(ctx, &g_dd_opt);
        if (ret == 0)
            ret = dd_wait_stop_req(ctx, &g_dd_req_stop, &g_dd_req_print);
        g_dd_ctx.store(nullptr);
        dd_close(ctx);
        dd_global_exit();
    }

    dd_opt_free(&g_dd_opt);
    log_dbg(TAG, "<== ret=%d\n", ret);
    log2_exit(NULL);
    app_exit();
    return ret;
}
