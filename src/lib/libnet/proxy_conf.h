#pragma once
// Where a connection's proxy comes from: an explicit proxy URL, a named
// entry of the proxy file (vz_proxy.ini, named by $VZ_PROXY_FILE), or
// $http_proxy. The file holds passwords: it is created readable by its
// owner only, and a file that others may read or write is refused.
#include <stddef.h>
#include <stdint.h>

#include "libpal/comm/verr.h"

#define PROXY_NONE 0
#define PROXY_HTTP 1
#define PROXY_SOCKS4 2
#define PROXY_SOCKS5 3

#define PROXY_PROTO_SIZE 32
#define PROXY_HOST_SIZE 1024
#define PROXY_CRED_SIZE 4096
#define PROXY_NAME_SIZE 256
// Stored passwords are hexadecimal in a 255-character value.
#define PROXY_PWD_HEX_MAX 255

typedef struct proxy_conf {
    int32_t protocol;                 // PROXY_*
    char proto_text[PROXY_PROTO_SIZE]; // "proto" of a file entry (conf_proxy_load only)
    char host[PROXY_HOST_SIZE];
    int32_t port;
    char user[PROXY_CRED_SIZE];
    char passwd[PROXY_CRED_SIZE];      // plain; never logged
} proxy_conf;

// 0 a proxy is set, 1 no proxy anywhere (record untouched), -1 with errp.
int conf_proxy_get(const char *proxy_url, const char *proxy_name, proxy_conf *pc, errp_rec *errp);
// url: 8192 bytes; it carries the password, so it is shown only hidden.
int conf_proxy_load(const char *file, const char *name, proxy_conf *pc, char *url, errp_rec *errp);
int conf_proxy_save(const char *file, const char *name, const proxy_conf *pc);
int conf_proxy_2_id(const char *proto, errp_rec *errp);
const char *conf_proxy_id_2_name(int id);

// Operations over the file named by $VZ_PROXY_FILE.
struct str_vector *conf_proxy_list(void);
int conf_proxy_name_at(int index, char *name /* 256 */);
int conf_proxy_url(const char *name, char *url /* 8192 */);
int conf_proxy_load_at(int index, char *name, proxy_conf *pc, char *url);
int conf_proxy_rename_save(const char *old_name, const char *new_name, const proxy_conf *pc);

// 0 when the file may hold secrets (a regular file that only its owner can
// read or write), else -1 with errp.
int conf_proxy_file_check(const char *file, errp_rec *errp);
