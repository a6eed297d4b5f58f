#pragma once
// Location texts: plain paths, URLs (scheme://user:passwd@host:port/path
// ?query#hash) and named locations "///name/path"; and the key=value
// options that ride in their query.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "libpal/string/str_kv.h"

#define URL_BUF_SIZE 8192     // a whole location
#define URL_FIELD_SIZE 4096   // a single field

// A whole location's room on the heap, for the frames that opens nest
// through (an overlay over a remote disk through a proxy runs them all on
// one thread's stack of 256 KiB).
struct url_buf {
    std::unique_ptr<char[]> p{new char[URL_BUF_SIZE]{}};
    static constexpr size_t size = URL_BUF_SIZE;
    char *get() const { return p.get(); }
    operator char *() const { return p.get(); }
};

// Location kinds of url_get_type.
#define URL_TYPE_UNKNOWN 0
#define URL_TYPE_FILE 1
#define URL_TYPE_HTTP 3
#define URL_TYPE_VZP 4
#define URL_TYPE_FTP 5
#define URL_TYPE_DEV 8
#define URL_TYPE_NET 9
#define URL_TYPE_NAME 16

// Every field points into the caller's storage; the record owns nothing.
typedef struct url_parser_t {
    char *protocol;   // as written; "file" for a plain path, "name" for "///"
    char *user;
    char *passwd;
    char *host;       // an IPv6 literal without its brackets
    uint16_t port;    // 0 when none was given
    char *path;       // "/" when a scheme was given and the path is empty
    char *query;      // not decoded
    char *hash;
    char *storage;
    size_t storage_size;
} url_parser_t;

// Trims white space and enclosing quotes, turns backslashes into slashes.
char *url_trim(char *url);
// 0, or a negative code for a location that cannot be held (longer than
// 8191 characters or than the storage), whose port (the text between the
// host's ":" and the first "/", "?", "#" or blank) is not empty and not a
// number from 1 to 65535, whose user or password holds "%00", or that is
// ambiguous: a ":" before the first "/", "?" or "#" and an "@" after it
// (password or port?). User and password are percent-decoded ("%XX"; a "%"
// without two hex digits stays). The refusal is logged without the
// location's secrets.
int url_parser(url_parser_t *u, char *storage, size_t storage_size, const char *url);
int url_parser_imp(url_parser_t *u, const char *url);
// 0 when the location parses; else a negative code and, in why, the line
// that tells the user what to mend (no secret in it). Nothing is logged.
int url_check(const char *url, char *why, size_t size);

int url_get_protocol(const char *url, char *buf, size_t size);
char *url_get_protocol_head(const char *url, char *buf, size_t size);
int url_get_type(const char *url);
int url_get_host(const char *url, char *buf, size_t size);
int url_get_path(const char *url, char *buf, size_t size);
char *url_get_path_name(const char *url, char *buf, size_t size);
uint16_t url_get_port(const url_parser_t *u);
// Schemes compared without regard to case.
int url_is_tcp_proto(const url_parser_t *u);
int url_is_ssl_proto(const url_parser_t *u);
int url_is_local_path(const char *url);
int url_is_abs_path(const char *url);
int path_is_vfs_volume(const char *path);
// "///name/rest": name and rest (URL_BUF_SIZE each); 0, or -1 when too long.
int url_get_name_and_path(const char *url, char *name, char *rest, int keep_slash);

// "mem://%p_%zu" names a memory range of this process. Only ranges handed
// out by mem_url_fmt scan back, so a typed-in address is refused.
char *mem_url_fmt(char *buf, size_t size, const void *addr, size_t len);
int mem_url_scan(const char *text, void **addr, size_t *len);
// The owner of a range drops its name when the memory goes away.
void mem_url_forget(const void *addr, size_t len);

// 0, or -1 when the text does not fit. User and password are written
// percent-encoded, so the text parses back to the same record.
int url_build(const url_parser_t *u, char *buf, size_t size);
// Display forms for logs and the console: passwords, the cipher "key",
// password-like options and "proxy_url" never appear; an ambiguous
// location shows "user:pwd@" for everything up to its last "@".
char *url_safe_hide_fmt(const char *url, char *out, size_t size);
char *url_hide_key_fmt(const char *url, char *out, size_t size);
void url_dump(const url_parser_t *u);
// 1 when the option key carries a secret and is hidden in display forms.
int url_query_key_is_secret(const char *key);
// Overwrites, in place, the secrets of a location text: the password of
// its credentials and the values of secret options each become "***"
// (fewer stars for a shorter secret), the rest stays readable and the
// freed tail is zeroed. For texts that others can read while the program
// runs (its arguments). The count of secret bytes hidden.
size_t url_scrub_secrets(char *text);

// Query options. The query is the text after the first "?", or the whole
// text without one. Values are percent-decoded. An item without "=" ends
// the search. url_get_query_imp: 0 found, 1 default copied, -1 the value
// does not fit buf (buf emptied; the value is never logged).
int url_get_query_imp(const char *url, const char *name, const char *def, char *buf,
                      size_t size);
char *url_get_query(const char *url, const char *name, const char *def, char *buf,
                    size_t size);
int url_get_query_int(const char *url, const char *name, int def);
int64_t url_get_query_i64(const char *url, const char *name, int64_t def);
uint64_t url_get_query_size(const char *url, const char *name, uint64_t def);
char *url_get_query_dup(const char *url, const char *name, const char *def);
int url_has_query(const char *url, const char *name);
int url_has_query_strict(const char *url, const char *name);
struct str_map *url_get_query_map(const char *url);

// url is a URL_BUF_SIZE buffer. 0, or -1 with the location unchanged
// (also when the result would not fit). Escaped values have "@" as "%40".
int url_set_query(char *url, const char *key, const char *val, int escape, int mode);
int url_set_query_str_mode(char *url, const char *key, const char *val, int mode);
int url_set_query_str(char *url, const char *key, const char *val);
int url_set_query_s(char *url, const char *key, const char *val);
int url_set_query_raw(char *url, const char *key, const char *val);
int url_set_query_int_mode(char *url, const char *key, int val, int mode);
int url_set_query_int(char *url, const char *key, int val);
int url_set_query_d(char *url, const char *key, int val);
int url_set_query_i64_mode(char *url, const char *key, int64_t val, int mode);
int url_set_query_i64(char *url, const char *key, int64_t val);
int url_set_query_lld(char *url, const char *key, int64_t val);
int url_set_query_base64(char *url, const char *key, const char *text);
int url_set_query_base64_std(char *url, const char *key, const char *text);
int url_set_query_kv(char *url, const char *item);
int url_set_query_kv_raw(char *url, const char *item);
int url_del_query(char *url, const char *key);
int url_add_query_str(char *url, const char *item);
int url_add_path(char *url, const char *path);
