#pragma once
// Client configuration (vz_client.ini): the default network time-outs, the
// overlay's cache directory and named sessions, so that "///name/path"
// stands for the session's location plus the path.
#include <stddef.h>
#include <stdint.h>

#include "libpal/comm/verr.h"

#define VZ_CLIENT_INI "vz_client.ini"
#define VZ_PROXY_INI "vz_proxy.ini"
#define VZ_CONF_PATH_SIZE 4096

// Session kinds.
#define CONF_CLIENT_LOC 2
#define CONF_CLIENT_NET 3
#define CONF_CLIENT_VZP 4

typedef struct conf_client {
    int prot;
    char name[256];
    uint8_t use_ssl;
    char ip[256];       // '_' stands for ':'
    char port[32];      // or "VZP_DEF_PORT" / "VZPS_DEF_PORT"
    char user[256];
    char pwd[256];      // never logged
    char bs[8];
    char fmod[4];
    char dmod[4];
    char proxy[256];
} conf_client;

typedef struct vz_timeout_def {
    int def;            // seconds
    const char *key;
} vz_timeout_def;

// {6, "connect_timeout"}, {15, "read_timeout"}, {8, "write_timeout"}.
extern const vz_timeout_def vz_timeout_defs[3];

// Discovery, once per process: $VZ_ENV_CONF_DIR, the working directory,
// the executable's directory. 0, or -1 when no vz_client.ini is found.
int vz_conf_init(void);
// Forgets the discovered paths (the exported variables stay set).
void vz_conf_exit(void);
int vz_conf_load_dir(const char *dir);
int vz_conf_set_path(const char *dir);
// Empty text when nothing was found.
const char *vz_conf_client_file(void);
const char *vz_conf_proxy_file(void);

int vz_conf_get_str(const char *key, char *out, size_t size);
int vz_conf_set_str(const char *key, const char *value);
int vz_conf_set_int(const char *key, int value);
int vz_conf_get_timeout(const char *key);
// url is a URL_BUF_SIZE buffer; options it already has stay. 0, or -1 when
// the location cannot hold them.
int vz_conf_url_timeouts(char *url);

int conf_client_get_info(const char *name, conf_client *cc, errp_rec *errp);
void conf_client_build_url(const conf_client *cc, char *out, size_t size);
// out is a URL_BUF_SIZE buffer. The URL may carry the session's password:
// print it only through url_safe_hide_fmt.
int conf_client_get_url(const char *name, char *out, errp_rec *errp);
int conf_client_name_to_url(const char *name, char *out, errp_rec *errp);
// "///name/rest?query" -> the session's URL with rest as path and the
// query added; any other path comes back trimmed. The scheme is kept as
// the session names it, so the block layer refuses what no driver takes.
int conf_client_path_to_url(const char *path, char *out, errp_rec *errp);
int conf_client_path_to_url_inplace(char *text, errp_rec *errp);

int conf_client_set_info(void *unused, const conf_client *cc);
int conf_client_is_exist(const char *name);
int conf_client_delete(const char *name);
int conf_client_copy_move(const char *name, const char *new_name);
typedef int (*conf_walk_fn)(void *user, const char *name, int prot);
int conf_walk_item(conf_walk_fn fn, void *user);
