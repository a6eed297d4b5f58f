#pragma once
// The common start and end of the programs on the platform layer: the
// entry fills g_app, calls app_opt_init first and app_exit last; an option
// hook may fill app_opt and so run the set-up stage.
#include "libpal/env/g_app.h"
#include "libpal/os/os_opt.h"

typedef struct app_opt_t {
    os_opt_kv *opt_table;
    char *conf_path;   // default: the executable's directory + app_conf_file
    char *log_level;
    char *log_file;
    char *syslog_url;
    int daemon;
    int quiet;         // no banner on the console
    int conf_dump;
    int need_root;     // warn when not root
    int log_cmdline;
    int log_baner;
    int chdir_exe;
    char *shell_connect;
    int shell_stdio;
    int shell_param;
    char *shell_addr;
    char *dump_dir;    // relative to the executable's directory
    char *extra[5];    // only freed
} app_opt_t;

extern app_opt_t app_opt;

void app_opt_init(int argc, char **argv);
int app_opt_set(void);
int app_init_env(void);
void app_conf_dump(void);
void app_baner(void);
void app_exit(void);
// "%s-%s-%s v%s (%s) - %s" into buf (at most 255 characters).
char *app_baner_line(char *buf, size_t size);
